#pragma once
// The crash report message that 1206 events carry, read with the server's own wire reader: the report
// fields (SDK version 1, app ID 3, platform 4, installation UUID 5, build 6, display version 7) and the
// files payload (10: repeated file 1 with file name 1 and contents 2). `writeCrashReport` puts one
// report in a new folder for a person to look at: "report.txt" with the fields and every file under its
// base name (names that are not plain base names are skipped). Any thread; failures are answered with
// nullopt or false.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serviceserver {

inline constexpr std::int64_t kCrashReportLogSource = 1206;

struct ReceivedCrashFile {
  std::string filename;  // as sent (a full path on the device)
  std::string contents;
  std::string baseName() const;
};

struct ReceivedCrashReport {
  std::string sdkVersion;
  std::string appID;
  std::optional<std::int64_t> platform;
  std::string installationUUID;
  std::string buildVersion;
  std::string displayVersion;
  std::vector<ReceivedCrashFile> files;
  // The file whose base name is `name` (null when absent).
  const ReceivedCrashFile* file(std::string_view name) const;
};

std::optional<ReceivedCrashReport> readCrashReport(std::string_view message);
// Writes into `folder`/report-<sequence>; false when anything could not be written.
bool writeCrashReport(const ReceivedCrashReport& report, const std::filesystem::path& folder, int sequence);

}  // namespace serviceserver
