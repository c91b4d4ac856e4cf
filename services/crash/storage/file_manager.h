// Where the crash reporter keeps its files: Caches/"com.vadizeridar.data"/<bundle id, "/" → "_">, with
// the "previously-crashed" marker, the versioned "v5" folder holding the settings cache and the
// reports in "active" (one folder per run, named by its execution ID), "processing" and "prepared",
// plus the launch marker. Folders are created owner-only (0700). Any thread; failures are logged
// through the console logger and answered with false or nil. Entries starting with "." are never
// listed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace crash {

inline constexpr const char* kCRSRootDirectoryName = "com.vadizeridar.data";
inline constexpr const char* kCRSVersionedDirectoryName = "v5";
inline constexpr const char* kCRSSettingsDirectoryName = "settings";
inline constexpr const char* kCRSSettingsFileName = "settings.json";
inline constexpr const char* kCRSSettingsCacheKeyFileName = "cache-key.json";
inline constexpr const char* kCRSReportsDirectoryName = "reports";
inline constexpr const char* kCRSLaunchMarkerFileName = "launchmarker";
inline constexpr const char* kCRSActiveDirectoryName = "active";
inline constexpr const char* kCRSProcessingDirectoryName = "processing";
inline constexpr const char* kCRSPreparedDirectoryName = "prepared";
inline constexpr const char* kCRSMetricKitDiagnosticsDirectory = "/MetricKit/Diagnostics/";
inline constexpr const char* kCRSMetricKitFatalFile = "metric_kit_fatal.crsrecord";
inline constexpr const char* kCRSMetricKitNonFatalFile = "metric_kit_nonfatal.crsrecord";

class CRSFileManager {
 public:
  // Over the container's caches folder and the main bundle's identifier.
  CRSFileManager();
  // Over explicit places (tests, tools).
  CRSFileManager(std::string cachesPath, const std::string& bundleIdentifier);

  const std::string& rootPath() const { return rootPath_; }
  const std::string& cachesPath() const { return cachesPath_; }
  const std::string& pathNamespace() const { return pathNamespace_; }
  std::string versionedPath() const;
  std::string settingsDirectoryPath() const;
  std::string settingsFilePath() const;
  std::string settingsCacheKeyPath() const;
  std::string structurePath() const;
  std::string activePath() const;
  std::string processingPath() const;
  std::string preparedPath() const;

  std::vector<std::string> activePathContents() const;
  std::vector<std::string> processingPathContents() const;
  std::vector<std::string> preparedPathContents() const;
  std::vector<std::string> contentsOfDirectory(const std::string& path) const;
  void enumerateFilesInDirectory(const std::string& path,
                                 const std::function<void(const std::string& path, const std::string& extension)>& block) const;

  [[nodiscard]] bool createReportDirectories() const;
  [[nodiscard]] bool createDirectoryAtPath(const std::string& path) const;
  std::optional<std::string> setupNewPathForExecutionIdentifier(const std::string& executionID) const;
  bool removeItemAtPath(const std::optional<std::string>& path) const;
  bool moveItemAtPath(const std::optional<std::string>& path, const std::optional<std::string>& directory) const;
  bool moveItemAtPathToPath(const std::string& from, const std::string& to, platform::Error* error) const;
  bool fileExistsAtPath(const std::string& path) const;
  bool createFileAtPath(const std::string& path, const platform::Data& contents) const;
  std::optional<platform::Data> dataWithContentsOfFile(const std::string& path) const;

  // Fixed at the first call per process (per file manager).
  bool didCrashOnPreviousExecution();
  bool metricKitDiagnosticFileExists() const;
  void createEmptyMetricKitFile(const std::string& reportPath) const;

 private:
  std::string cachesPath_;
  std::string pathNamespace_;
  std::string rootPath_;
  std::once_flag crashMarkerOnce_;
  bool crashFileMarkerExists_ = false;
};

// A report directory's identifier (the run's execution ID, which names paths): 32 lower-case hex
// characters, anything else counts as no identifier.
bool CRSIsValidReportIdentifier(const std::string& identifier);

class CRSInternalReport {
 public:
  // Null when the metadata gives no valid identifier ("Unable to read identifier at path %@").
  static std::shared_ptr<CRSInternalReport> reportWithPath(const std::string& path);
  // Null unless both are given.
  static std::shared_ptr<CRSInternalReport> reportWithPath(const std::string& path, const std::string& executionID);

  const std::string& identifier() const { return identifier_; }
  const std::string& path() const { return path_; }
  void setPath(std::string path) { path_ = std::move(path); }
  std::string directoryName() const;
  std::string pathForContentFile(const std::string& name) const;
  std::string metadataPath() const;
  std::string binaryImagePath() const;
  bool hasAnyEvents() const;
  static const std::vector<std::string>& crashFileNames();
  bool isCrash() const;
  void enumerateSymbolicatableFilesInContent(const std::function<void(const std::string&)>& block) const;
  // The file's sections (not deleted on failure); nullopt when there are none.
  static std::optional<std::vector<nlohmann::json>> readCRSFileAtPath(const std::string& path);
  const std::vector<nlohmann::json>& metadataSections();
  // "identity" → "started_at" (seconds since 1970).
  std::optional<platform::Date> dateCreated();
  std::optional<platform::Date> crashedOnDate() const;

 private:
  CRSInternalReport(std::string path, std::string identifier) : identifier_(std::move(identifier)), path_(std::move(path)) {}
  std::string identifier_;
  std::string path_;
  std::optional<std::vector<nlohmann::json>> metadataSections_;
};

class CRSLaunchMarkerModel {
 public:
  explicit CRSLaunchMarkerModel(std::shared_ptr<CRSFileManager> fileManager) : fileManager_(std::move(fileManager)) {}
  std::string launchFailureMarkerPath() const;
  // Whether the marker was present; creates it when it was not.
  bool checkForAndCreateLaunchMarker();
  bool createLaunchFailureMarker();
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker();

 private:
  std::shared_ptr<CRSFileManager> fileManager_;
};

}  // namespace crash
