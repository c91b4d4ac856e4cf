/*
 * Decodes a crash report message into plain structs and writes a report to disk. readCrashReport
 * walks the outer fields, opens the files payload and passes each file entry to readFile;
 * writeCrashReport then makes a folder with a summary and the files. An unreadable nested message
 * makes the whole report nullopt, while unknown fields are passed over.
 */
#include "tools/service-server/crash_reports.h"

#include <fstream>

#include "tools/service-server/wire_reader.h"

namespace serviceserver {

namespace {

// Lets through only ASCII letters, digits, ".", "_" and "-", and refuses "", "." and "..", so an
// accepted name cannot lead out of the report's folder.
bool plainBaseName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Fields that are missing stay empty, and if one is repeated the last one counts. Only bytes that
// cannot be split into fields give nullopt.
std::optional<ReceivedCrashFile> readFile(std::string_view message) {
  auto fields = readWireFields(message);
  if (!fields) return std::nullopt;
  ReceivedCrashFile file;
  for (const auto& field : *fields) {
    if (field.wireType != 2) continue;
    if (field.number == 1) file.filename = field.bytes;
    if (field.number == 2) file.contents = field.bytes;
  }
  return file;
}

}  // namespace

// "/var/a/x.log" gives "x.log", a name without a slash is returned whole, and one that ends in a
// slash gives "".
std::string ReceivedCrashFile::baseName() const {
  const auto slash = filename.find_last_of('/');
  return slash == std::string::npos ? filename : filename.substr(slash + 1);
}

// Returns the first match in the order received. The pointer leads into files, so it is valid only
// while the report lives and that vector is unchanged.
const ReceivedCrashFile* ReceivedCrashReport::file(std::string_view name) const {
  for (const auto& f : files) {
    if (f.baseName() == name) return &f;
  }
  return nullptr;
}

std::optional<ReceivedCrashReport> readCrashReport(std::string_view message) {
  auto fields = readWireFields(message);
  // A message without a single field counts as no report, not as an empty one.
  if (!fields || fields->empty()) return std::nullopt;
  ReceivedCrashReport report;
  for (const auto& field : *fields) {
    // The one field read as a number, so it is handled before the filter below drops whatever does
    // not carry bytes. It stays empty when absent, which the summary shows as "-".
    if (field.number == 4 && field.wireType == 0) {
      report.platform = static_cast<std::int64_t>(field.value);
      continue;
    }
    if (field.wireType != 2) continue;
    switch (field.number) {
      case 1: report.sdkVersion = field.bytes; break;
      case 3: report.appID = field.bytes; break;
      case 5: report.installationUUID = field.bytes; break;
      case 6: report.buildVersion = field.bytes; break;
      case 7: report.displayVersion = field.bytes; break;
      case 10: {
        auto payload = readWireFields(field.bytes);
        if (!payload) return std::nullopt;
        for (const auto& entry : *payload) {
          if (entry.number != 1 || entry.wireType != 2) continue;
          auto file = readFile(entry.bytes);
          if (!file) return std::nullopt;
          // Appends, so files from a repeated payload field are gathered together.
          report.files.push_back(std::move(*file));
        }
        break;
      }
      default: break;
    }
  }
  return report;
}

bool writeCrashReport(const ReceivedCrashReport& report, const std::filesystem::path& folder, int sequence) {
  const auto directory = folder / ("report-" + std::to_string(sequence));
  std::error_code error;
  // The overload with error does not throw, and an existing folder is no error: using a sequence
  // number again writes into the same folder.
  std::filesystem::create_directories(directory, error);
  if (error) return false;
  bool ok = true;
  {
    std::ofstream summary(directory / "report.txt");
    summary << "sdk_version: " << report.sdkVersion << "\napp_id: " << report.appID
            << "\nplatform: " << (report.platform ? std::to_string(*report.platform) : "-")
            << "\ninstallation_uuid: " << report.installationUUID << "\nbuild_version: " << report.buildVersion
            << "\ndisplay_version: " << report.displayVersion << "\nfiles:\n";
    for (const auto& file : report.files) summary << "  " << file.filename << " (" << file.contents.size() << " bytes)\n";
    // A failure is remembered in ok, but the remaining files are still tried, so as much of the
    // report as possible reaches the disk.
    ok = ok && summary.good();
  }
  for (const auto& file : report.files) {
    const std::string name = file.baseName();
    // A skipped file does not make the result false; its name and size are still listed in
    // report.txt.
    if (!plainBaseName(name)) continue;
    std::ofstream out(directory / name, std::ios::binary);
    out.write(file.contents.data(), static_cast<std::streamsize>(file.contents.size()));
    ok = ok && out.good();
  }
  return ok;
}

}  // namespace serviceserver
