/*
 * Turns one report directory into the bytes of a single protobuf message. Construction does the
 * disk work: it merges the metadata lines, cuts them into three sections and loads the carried
 * files into memory. `transportBytes` then encodes from those copies alone, so files changed or
 * deleted after construction do not alter the message. Bad input costs only its own part: a line
 * that does not parse is skipped, a missing section gives absent fields, and an unreadable file
 * keeps its name with empty contents.
 */
#include "services/crash/upload/report_adapter.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "services/crash/console/console.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/upload/report.pb.h"
#include "services/transport/nanopb_fields.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLineFailed = "Failed to read JSON from file (%@) line (%d) with error: %@";
constexpr const char* kListFailed = "Failed to find .crsrecords from %@ with error: %@";
constexpr const char* kReadFailed = "Failed to read from %@ with error: %@";
constexpr const char* kSizeFailed = "Error in nanopb encoding for size: %s";
constexpr const char* kBytesFailed = "Error in nanopb encoding for bytes: %s";
constexpr const char* kNullString =
    "Expected encodable string, but found NSNull instead. Set a symbolic breakpoint at CRSEncodeString to debug.";
constexpr const char* kRecordExtension = "crsrecord";
constexpr const char* kSymbolicatedExtension = "symbolicated";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for a byte above 127, as in UTF-8 names.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A bytes field with a copy of the bytes; one too long for a block fails the encoding (logged there).
pb_callback_t encodeBytes(const std::string& bytes) {
  return services::TLMCBytesField(bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

// A text value of a record: null is said and sent empty; missing is sent empty.
pb_callback_t encodeString(const std::optional<nlohmann::json>& value) {
  if (value && value->is_null()) {
    CRSLogErrorMessage(kNullString);
    return encodeBytes("");
  }
  // Other JSON types are sent empty without a log line: a build_version of 42 is a number, and
  // get<std::string> would throw on it.
  if (value && value->is_string()) return encodeBytes(value->get<std::string>());
  return encodeBytes("");
}

}  // namespace

CRSRecordBase::CRSRecordBase(const nlohmann::json&) {}

// Returns a copy, so a record does not point into the dictionary it was built from. A missing key
// gives nullopt while a JSON null gives a value holding null; `encodeString` relies on that
// difference.
std::optional<nlohmann::json> CRSRecordBase::valueForKey(const nlohmann::json& dict, const char* key) {
  const auto found = dict.find(key);
  if (found == dict.end()) return std::nullopt;
  return *found;
}

CRSRecordIdentity::CRSRecordIdentity(const nlohmann::json& dict)
    : CRSRecordBase(dict), build_version_(valueForKey(dict, "build_version")) {}

CRSRecordHost::CRSRecordHost(const nlohmann::json& dict)
    : CRSRecordBase(dict), platform_(valueForKey(dict, "platform")) {}

CRSRecordApplication::CRSRecordApplication(const nlohmann::json& dict)
    : CRSRecordBase(dict),
      display_version_(valueForKey(dict, "display_version")),
      build_version_(valueForKey(dict, "build_version")) {}

// The install ID is read here once, and a null model leaves it empty. `folderPath_` has to be set
// before the body runs, because both the metadata and the file listing start from it.
CRSReportAdapter::CRSReportAdapter(std::string folderPath, std::string zuderuAppID,
                                   std::shared_ptr<CRSInstallIdentifierModel> installIDModel)
    : folderPath_(std::move(folderPath)),
      zuderuAppID_(std::move(zuderuAppID)),
      installID_(installIDModel ? installIDModel->installID() : std::string()) {
  loadMetaDataFile();
  for (const auto& path : duvRecordFilePaths()) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    if (in) contents << in.rdbuf();
    // Tests `in`, not `contents`: streaming an empty file sets the fail bit on `contents` only, so
    // an empty file is not reported as unreadable.
    if (!in) CRSLogErrorMessage(kReadFailed, path, std::string("unreadable"));
    files_.push_back({fs::path(path).filename().string(), in ? contents.str() : std::string()});
  }
}

void CRSReportAdapter::loadMetaDataFile() {
  const nlohmann::json combined = combinedDictionariesFromFilePath((fs::path(folderPath_) / "metadata.crsrecord").string());
  // A section that is missing or not an object becomes an empty object, so the record constructors
  // can look up keys without checking the type.
  auto section = [&combined](const char* name) {
    const auto found = combined.find(name);
    return found != combined.end() && found->is_object() ? *found : nlohmann::json::object();
  };
  identity_ = CRSRecordIdentity(section("identity"));
  host_ = CRSRecordHost(section("host"));
  application_ = CRSRecordApplication(section("application"));
}

// Parses each line as its own JSON document, so one cut-off line does not lose the others. A file
// that cannot be opened gives an empty list.
std::vector<nlohmann::json> CRSReportAdapter::dictionariesFromEachLineOfFile(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path, std::ios::binary);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (line.empty()) continue;
    try {
      lines.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception& e) {
      CRSLogErrorMessage(kLineFailed, path, number, std::string(e.what()));
    }
  }
  return lines;
}

nlohmann::json CRSReportAdapter::combinedDictionariesFromFilePath(const std::string& path) {
  nlohmann::json combined = nlohmann::json::object();
  for (const auto& line : dictionariesFromEachLineOfFile(path)) {
    if (!line.is_object()) continue;
    // Replaces whole top-level values and does not merge nested ones: {"host":{"platform":"ios"}}
    // followed by {"host":{}} leaves "host" empty.
    for (const auto& [key, value] : line.items()) combined[key] = value;
  }
  return combined;
}

std::vector<std::string> CRSReportAdapter::recordFilePathsInDirectory(const std::string& folderPath) {
  std::vector<std::string> paths;
  std::error_code code;
  fs::directory_iterator it(folderPath, code);
  if (code) {
    CRSLogErrorMessage(kListFailed, folderPath, code.message());
    return paths;
  }
  for (const auto& entry : it) {
    // Only the last extension counts, so "signal.crsrecord.symbolicated" is taken as
    // "symbolicated" and is listed beside its raw file.
    std::string extension = entry.path().extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    extension = lower(extension);
    if (extension == kRecordExtension || extension == kSymbolicatedExtension) paths.push_back(entry.path().string());
  }
  // Directory iteration has no defined order; sorting makes the order of files in the message
  // repeatable.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  return paths;
}

// Matches the whole name after lowering it: "iOS" gives IOS, while an empty or longer text gives
// UNKNOWN_PLATFORM.
std::uint32_t CRSReportAdapter::protoPlatformFromString(const std::string& platform) {
  const std::string name = lower(platform);
  if (name == "ios") return zuderu_vadizeridar_Platform_IOS;
  if (name == "tvos") return zuderu_vadizeridar_Platform_TVOS;
  if (name == "mac") return zuderu_vadizeridar_Platform_MAC_OS_X;
  return zuderu_vadizeridar_Platform_UNKNOWN_PLATFORM;
}

// Nothing when the message cannot be encoded whole (a value refused, memory): a cut report must not be
// stored as if it were the report.
std::optional<platform::Data> CRSReportAdapter::transportBytes() const {
  zuderu_vadizeridar_Report report = zuderu_vadizeridar_Report_init_zero;
  report.sdk_version = encodeString(identity_.build_version());
  report.vov_app_id = encodeBytes(zuderuAppID_);
  // nanopb writes an optional field only when its has_ flag is set; without this line the platform
  // would be left out. The same holds for has_apple_payload below.
  report.has_platform = true;
  const auto& platformValue = host_.platform();
  report.platform = static_cast<zuderu_vadizeridar_Platform>(
      protoPlatformFromString(platformValue && platformValue->is_string() ? platformValue->get<std::string>() : ""));
  report.installation_uuid = encodeBytes(installID_);
  report.build_version = encodeString(application_.build_version());
  report.display_version = encodeString(application_.display_version());
  report.has_apple_payload = true;
  // A reference, because the field inside `report` itself must be filled; a copy would leave the
  // message without files.
  auto& files = report.apple_payload.files;
  files = services::TLMCRepeatedField(zuderu_vadizeridar_FilesPayload_File_fields,
                                      sizeof(zuderu_vadizeridar_FilesPayload_File), files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    auto* file = services::TLMCRepeatedElement<zuderu_vadizeridar_FilesPayload_File>(files, i);
    if (file == nullptr) break;  // refused: the encoding fails below
    file->filename = encodeBytes(files_[i].name);
    file->contents = encodeBytes(files_[i].contents);
    (void)services::TLMCRepeatedAppend(files);
  }
  std::optional<platform::Data> result;
  // Encodes twice: a sizing stream has no buffer and only counts bytes, then the real pass writes
  // into a buffer of exactly that size. `report` must not change in between, or the second pass
  // could overrun the count and fail.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!pb_encode(&sizing, zuderu_vadizeridar_Report_fields, &report)) {
    const char* error = PB_GET_ERROR(&sizing);
    CRSLogErrorMessage(kSizeFailed, std::string(error != nullptr ? error : "(none)"));
  } else {
    platform::Data bytes(sizing.bytes_written);
    pb_ostream_t stream = pb_ostream_from_buffer(bytes.data(), bytes.size());
    if (!pb_encode(&stream, zuderu_vadizeridar_Report_fields, &report)) {
      const char* error = PB_GET_ERROR(&stream);
      CRSLogErrorMessage(kBytesFailed, std::string(error != nullptr ? error : "(none)"));
    } else {
      result = std::move(bytes);
    }
  }
  // Reached after success and after either encoding failure, which is why the branches above set
  // `result` instead of returning early.
  services::TLMCReleaseMessage(zuderu_vadizeridar_Report_fields, &report);
  return result;
}

}  // namespace crash
