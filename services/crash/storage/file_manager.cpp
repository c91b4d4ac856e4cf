/*
 * Builds the folder and file paths of the crash reporter, does the file work on them, and reads
 * back what a report folder holds. The path getters all derive from the root fixed in the
 * constructor and touch no disk, so the folders must have been created before a report can be
 * moved into them or the launch marker written. A report object takes its identifier from the
 * first section of its metadata, tells crashes and events by which files exist, and parses records
 * only for dates. The launch marker is an empty file: finding it at the next launch means that
 * nothing removed it after the last one.
 */
#include "services/crash/storage/file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/console/console.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateDirectoryFailed = "Unable to create directory %@";
constexpr const char* kRemoveFailed = "Failed to remove file %@: %@";
constexpr const char* kMoveInputsInvalid = "Failed to move file, inputs invalid";
constexpr const char* kMoveFailed = "Failed to move file: %@";
constexpr const char* kNoIdentifier = "Unable to read identifier at path %@";
constexpr const char* kLastLaunchFailed =
    "[Vadizeridar:Crash] Last launch failed: this may indicate a crash shortly after app launch.";
// Equal to kCRSMetricKitFatalFile and kCRSMetricKitNonFatalFile in the header. Change each pair
// together, or code using the header's names and the checks below will look for different files.
constexpr const char* kMetricKitFatalFile = "metric_kit_fatal.crsrecord";
constexpr const char* kMetricKitNonFatalFile = "metric_kit_nonfatal.crsrecord";

// Joins with exactly one separator. As with any fs::path append, an absolute second part would
// replace the first, so pass only relative names.
std::string join(const std::string& a, const char* b) { return (fs::path(a) / b).string(); }

// Searches the sections in order and returns the first numeric value stored as section → key.
// Sections of another kind, or with a value that is not a number, are passed over rather than
// ending the search. Integers are accepted too and come back as double.
std::optional<double> numberIn(const nlohmann::json& sections, const char* section, const char* key) {
  for (const auto& item : sections) {
    if (!item.is_object()) continue;
    const auto found = item.find(section);
    if (found == item.end() || !found->is_object()) continue;
    const auto value = found->find(key);
    if (value != found->end() && value->is_number()) return value->get<double>();
  }
  return std::nullopt;
}

}  // namespace

// The identifier becomes a folder name, so the strict alphabet also keeps out separators, dots and
// the empty string. Upper-case hex is refused: "AB…" fails even at the right length.
bool CRSIsValidReportIdentifier(const std::string& identifier) {
  return identifier.size() == 32 && std::all_of(identifier.begin(), identifier.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- file manager ----

CRSFileManager::CRSFileManager()
    : CRSFileManager(platform::Container::cachesDirectory(), platform::Bundle::mainBundle()->bundleIdentifier()) {}

CRSFileManager::CRSFileManager(std::string cachesPath, const std::string& bundleIdentifier)
    : cachesPath_(std::move(cachesPath)), pathNamespace_(bundleIdentifier) {
  // Keeps the namespace a single path component: "a/b" becomes "a_b" instead of a folder "b"
  // nested inside "a". This must happen before rootPath_ is put together.
  std::replace(pathNamespace_.begin(), pathNamespace_.end(), '/', '_');
  rootPath_ = (fs::path(cachesPath_) / kCRSRootDirectoryName / pathNamespace_).string();
}

std::string CRSFileManager::versionedPath() const { return join(rootPath_, kCRSVersionedDirectoryName); }
std::string CRSFileManager::settingsDirectoryPath() const { return join(versionedPath(), kCRSSettingsDirectoryName); }
std::string CRSFileManager::settingsFilePath() const { return join(settingsDirectoryPath(), kCRSSettingsFileName); }
std::string CRSFileManager::settingsCacheKeyPath() const {
  return join(settingsDirectoryPath(), kCRSSettingsCacheKeyFileName);
}
std::string CRSFileManager::structurePath() const { return join(versionedPath(), kCRSReportsDirectoryName); }
std::string CRSFileManager::activePath() const { return join(structurePath(), kCRSActiveDirectoryName); }
std::string CRSFileManager::processingPath() const { return join(structurePath(), kCRSProcessingDirectoryName); }
std::string CRSFileManager::preparedPath() const { return join(structurePath(), kCRSPreparedDirectoryName); }

std::vector<std::string> CRSFileManager::activePathContents() const { return contentsOfDirectory(activePath()); }
std::vector<std::string> CRSFileManager::processingPathContents() const {
  return contentsOfDirectory(processingPath());
}
std::vector<std::string> CRSFileManager::preparedPathContents() const { return contentsOfDirectory(preparedPath()); }

// Directory iteration has no defined order, so the full paths are sorted to give callers the same
// list for the same contents. A folder that is missing or cannot be opened gives an empty list,
// the same as an empty folder.
std::vector<std::string> CRSFileManager::contentsOfDirectory(const std::string& path) const {
  std::vector<std::string> paths;
  enumerateFilesInDirectory(path, [&paths](const std::string& entry, const std::string&) { paths.push_back(entry); });
  std::sort(paths.begin(), paths.end());
  return paths;
}

void CRSFileManager::enumerateFilesInDirectory(
    const std::string& path, const std::function<void(const std::string&, const std::string&)>& block) const {
  std::error_code code;
  fs::directory_iterator it(path, code);
  if (code) return;
  // The entries are gathered before the first callback, so a block may delete or move what it is
  // handed without disturbing a running directory iteration. Subfolders are listed as well as
  // files, but not descended into.
  std::vector<fs::path> entries;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    entries.push_back(entry.path());
  }
  for (const auto& entry : entries) {
    std::string extension = entry.extension().string();
    // extension() includes the dot; the block receives "crsrecord", not ".crsrecord", and an empty
    // string when there is none.
    if (!extension.empty()) extension.erase(0, 1);
    block(entry.string(), extension);
  }
}

// Stops at the first folder that fails, so false can leave some of the three in place. Calling it
// again is harmless, because existing folders count as success.
bool CRSFileManager::createReportDirectories() const {
  return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
         createDirectoryAtPath(preparedPath());
}

bool CRSFileManager::createDirectoryAtPath(const std::string& path) const {
  std::error_code code;
  // Creates missing parents too. An existing folder is no error, which is why the error code is
  // tested and not the return value; the permissions are then set again on that folder as well.
  fs::create_directories(path, code);
  if (!code) fs::permissions(path, fs::perms::owner_all, code);
  if (code) {
    CRSLogErrorMessage(kCreateDirectoryFailed, code.message());
    return false;
  }
  return true;
}

// Returns the run's folder under "active", or nullopt when the identifier is malformed or the
// folder cannot be made. The identifier is checked before it is joined into a path, so a bad one
// creates nothing.
std::optional<std::string> CRSFileManager::setupNewPathForExecutionIdentifier(const std::string& executionID) const {
  if (!CRSIsValidReportIdentifier(executionID)) return std::nullopt;
  const std::string path = join(activePath(), executionID.c_str());
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

bool CRSFileManager::removeItemAtPath(const std::optional<std::string>& path) const {
  std::error_code code;
  if (!path) {
    CRSLogErrorMessage(kRemoveFailed, platform::Value(), std::string("no path"));
    return false;
  }
  // Removes a folder with everything in it, or a single file. A path that does not exist is not an
  // error for remove_all, so removing something twice answers true both times.
  fs::remove_all(*path, code);
  if (code) {
    CRSLogErrorMessage(kRemoveFailed, *path, code.message());
    return false;
  }
  return true;
}

// Moves the item into the directory under its own last component: "active/X" moved to "processing"
// becomes "processing/X". The directory must already exist, since a rename does not create it.
bool CRSFileManager::moveItemAtPath(const std::optional<std::string>& path,
                                    const std::optional<std::string>& directory) const {
  if (!path || !directory) {
    CRSLogErrorMessage(kMoveInputsInvalid);
    return false;
  }
  platform::Error error;
  if (!moveItemAtPathToPath(*path, (fs::path(*directory) / fs::path(*path).filename()).string(), &error)) {
    CRSLogErrorMessage(kMoveFailed, error.description());
    return false;
  }
  return true;
}

bool CRSFileManager::moveItemAtPathToPath(const std::string& from, const std::string& to, platform::Error* error) const {
  std::error_code code;
  // A rename changes the name without copying the contents, so both paths must be on the same file
  // system. An existing file at the target is replaced, but a folder that is not empty makes the
  // call fail. The error is filled in only on failure, and only if the caller passed one.
  fs::rename(from, to, code);
  if (code) {
    if (error != nullptr) *error = platform::Error(platform::NSPOSIXErrorDomain, code.value());
    return false;
  }
  return true;
}

bool CRSFileManager::fileExistsAtPath(const std::string& path) const { return platform::files::exists(path); }

bool CRSFileManager::createFileAtPath(const std::string& path, const platform::Data& contents) const {
  return platform::files::writeAtomically(path, std::span<const std::uint8_t>(contents));
}

std::optional<platform::Data> CRSFileManager::dataWithContentsOfFile(const std::string& path) const {
  return platform::files::read(path);
}

// The marker is looked up once and the answer kept, so a marker written or deleted later in this
// run does not change what callers are told. To describe the previous run, the first call has to
// come before anything in this run touches the marker.
bool CRSFileManager::didCrashOnPreviousExecution() {
  std::call_once(crashMarkerOnce_,
                 [this] { crashFileMarkerExists_ = fileExistsAtPath(join(rootPath_, kCRSPreviouslyCrashedFile)); });
  return crashFileMarkerExists_;
}

bool CRSFileManager::metricKitDiagnosticFileExists() const {
  // Plain concatenation is needed here: the constant starts with "/", and join would treat it as
  // absolute and drop the caches path.
  return !contentsOfDirectory(cachesPath_ + kCRSMetricKitDiagnosticsDirectory).empty();
}

// The file carries no data; its existence alone makes isCrash and hasAnyEvents true for the
// report.
void CRSFileManager::createEmptyMetricKitFile(const std::string& reportPath) const {
  createFileAtPath(join(reportPath, kMetricKitFatalFile), {});
}

// ---- internal report ----

std::shared_ptr<CRSInternalReport> CRSInternalReport::reportWithPath(const std::string& path) {
  // The identifier comes from "session_id" in the metadata's first section, not from the folder's
  // name. Unreadable metadata, a missing field and a malformed value all leave it empty or invalid
  // and end in the same logged null.
  const auto sections = readCRSFileAtPath(join(path, kCRSMetadataFile));
  std::string identifier;
  if (sections && !sections->empty()) {
    const auto& first = (*sections)[0];
    // The contains test must come first: operator[] on a const json object requires the key to
    // exist.
    if (first.is_object() && first.contains(kCRSSectionIdentity) && first[kCRSSectionIdentity].is_object()) {
      const auto& identity = first[kCRSSectionIdentity];
      const auto found = identity.find("session_id");
      if (found != identity.end() && found->is_string()) identifier = found->get<std::string>();
    }
  }
  if (!CRSIsValidReportIdentifier(identifier)) {
    CRSLogErrorMessage(kNoIdentifier, path);
    return nullptr;
  }
  auto report = reportWithPath(path, identifier);
  // The sections just parsed are handed to the report, so metadataSections() need not read the
  // file again.
  if (report) report->metadataSections_ = sections;
  return report;
}

// Checks only that both strings are non-empty; the 32-character rule is applied by the other
// overload, not here. The constructor is private, so make_shared cannot reach it and new is used
// directly.
std::shared_ptr<CRSInternalReport> CRSInternalReport::reportWithPath(const std::string& path,
                                                                     const std::string& executionID) {
  if (path.empty() || executionID.empty()) return nullptr;
  return std::shared_ptr<CRSInternalReport>(new CRSInternalReport(path, executionID));
}

std::string CRSInternalReport::directoryName() const { return fs::path(path_).filename().string(); }
std::string CRSInternalReport::pathForContentFile(const std::string& name) const { return join(path_, name.c_str()); }
std::string CRSInternalReport::metadataPath() const { return pathForContentFile(kCRSMetadataFile); }
std::string CRSInternalReport::binaryImagePath() const { return pathForContentFile(kCRSBinaryImagesFile); }

// The files whose presence makes a run a crash. The symbolication step also walks this list, so a
// name added here is symbolicated too; hasAnyEvents keeps a list of its own that must be extended
// separately.
const std::vector<std::string>& CRSInternalReport::crashFileNames() {
  static const std::vector<std::string> names{kCRSExceptionFile, kCRSMachExceptionFile, kCRSSignalFile,
                                              kMetricKitFatalFile};
  return names;
}

// Covers the crash files plus custom exceptions, errors and the non-fatal MetricKit file. Only
// existence is tested, so an empty file counts as an event.
bool CRSInternalReport::hasAnyEvents() const {
  static const std::vector<std::string> events{kCRSExceptionFile,         kCRSMachExceptionFile, kCRSSignalFile,
                                               kMetricKitFatalFile,       kCRSCustomExceptionAFile,
                                               kCRSCustomExceptionBFile,  kMetricKitNonFatalFile,
                                               kCRSErrorsAFile,           kCRSErrorsBFile};
  return std::any_of(events.begin(), events.end(),
                     [this](const std::string& name) { return platform::files::exists(pathForContentFile(name)); });
}

bool CRSInternalReport::isCrash() const {
  const auto& names = crashFileNames();
  return std::any_of(names.begin(), names.end(),
                     [this](const std::string& name) { return platform::files::exists(pathForContentFile(name)); });
}

// Hands over a path for each crash file name whether or not the file exists, so the block has to
// cope with missing files.
void CRSInternalReport::enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const {
  for (const auto& name : crashFileNames()) block(pathForContentFile(name));
}

std::optional<std::vector<nlohmann::json>> CRSInternalReport::readCRSFileAtPath(const std::string& path) {
  auto sections = CRSFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) return std::nullopt;
  return sections;
}

const std::vector<nlohmann::json>& CRSInternalReport::metadataSections() {
  // A failed read is stored as an empty list, so the file is tried once per report object and not
  // on each call. The returned reference lives as long as the report.
  if (!metadataSections_) metadataSections_ = readCRSFileAtPath(metadataPath()).value_or(std::vector<nlohmann::json>{});
  return *metadataSections_;
}

std::optional<platform::Date> CRSInternalReport::dateCreated() {
  const auto& sections = metadataSections();
  if (sections.empty()) return std::nullopt;
  // Only the first section is wrapped in the array, so a "started_at" in a later section is not
  // considered.
  const auto started = numberIn(nlohmann::json::array({sections[0]}), kCRSSectionIdentity, "started_at");
  if (!started) return std::nullopt;
  return platform::Date{*started};
}

// Nullopt does not mean there was no crash: a report with only the exception or MetricKit file is
// a crash, yet neither of those is read for a time here. A Mach record without a usable time falls
// through to the signal record.
std::optional<platform::Date> CRSInternalReport::crashedOnDate() const {
  if (!isCrash()) return std::nullopt;
  // The exception port's record comes before the signal's.
  if (const auto sections = readCRSFileAtPath(pathForContentFile(kCRSMachExceptionFile))) {
    if (const auto time = numberIn(nlohmann::json(*sections), kCRSSectionMachException, "time")) {
      return platform::Date{*time};
    }
  }
  if (const auto sections = readCRSFileAtPath(pathForContentFile(kCRSSignalFile))) {
    if (const auto time = numberIn(nlohmann::json(*sections), kCRSSectionSignal, "time")) return platform::Date{*time};
  }
  return std::nullopt;
}

// ---- launch marker ----

std::string CRSLaunchMarkerModel::launchFailureMarkerPath() const {
  return join(fileManager_->structurePath(), kCRSLaunchMarkerFileName);
}

// A marker already present is left in place, so each later launch also answers true until
// removeLaunchFailureMarker is called. A failed creation is ignored and still answers false, since
// it says nothing about the last launch.
bool CRSLaunchMarkerModel::checkForAndCreateLaunchMarker() {
  if (launchFailureMarkerPresent()) {
    CRSLogDebugMessage(kLastLaunchFailed);
    return true;
  }
  (void)createLaunchFailureMarker();
  return false;
}

bool CRSLaunchMarkerModel::createLaunchFailureMarker() {
  // Only presence matters, so the file is left empty. open does not create parents: without the
  // reports folder this fails and no marker is left.
  const int fd = ::open(launchFailureMarkerPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  return ::close(fd) == 0;
}

bool CRSLaunchMarkerModel::launchFailureMarkerPresent() const {
  return fileManager_->fileExistsAtPath(launchFailureMarkerPath());
}

bool CRSLaunchMarkerModel::removeLaunchFailureMarker() {
  return fileManager_->removeItemAtPath(launchFailureMarkerPath());
}

}  // namespace crash
