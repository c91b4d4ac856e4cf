// One report directory as the crash report message: the metadata's identity, host and application
// facts (lines merged, later keys winning), the app ID, the install UUID at sending time, and every
// ".crsrecord" and ".symbolicated" file of the directory (sorted by path without regard to letter case)
// as (name, contents). Everything is read at construction; `transportBytes` encodes with nanopb.
// Any thread; failures are logged and leave a field empty.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/transport/event.h"

namespace crash {

class CRSInstallIdentifierModel;

inline constexpr const char* kCRSReportMappingID = "1206";
inline constexpr std::int64_t kCRSReportTarget = 1002;
inline constexpr std::int64_t kCRSReportQosTier = 4;

// The metadata sections the message carries fields of, each built from its section's dictionary. A
// value is absent when the key is missing; a JSON null stays null so the encoder can say so.
class CRSRecordBase {
 public:
  explicit CRSRecordBase(const nlohmann::json& dict);

 protected:
  static std::optional<nlohmann::json> valueForKey(const nlohmann::json& dict, const char* key);
};

// Section "identity": the reporter's version.
class CRSRecordIdentity : public CRSRecordBase {
 public:
  explicit CRSRecordIdentity(const nlohmann::json& dict = nlohmann::json::object());
  const std::optional<nlohmann::json>& build_version() const { return build_version_; }

 private:
  std::optional<nlohmann::json> build_version_;
};

// Section "host": the platform the report was made on.
class CRSRecordHost : public CRSRecordBase {
 public:
  explicit CRSRecordHost(const nlohmann::json& dict = nlohmann::json::object());
  const std::optional<nlohmann::json>& platform() const { return platform_; }

 private:
  std::optional<nlohmann::json> platform_;
};

// Section "application": the application's versions.
class CRSRecordApplication : public CRSRecordBase {
 public:
  explicit CRSRecordApplication(const nlohmann::json& dict = nlohmann::json::object());
  const std::optional<nlohmann::json>& display_version() const { return display_version_; }
  const std::optional<nlohmann::json>& build_version() const { return build_version_; }

 private:
  std::optional<nlohmann::json> display_version_;
  std::optional<nlohmann::json> build_version_;
};

class CRSReportAdapter final : public services::TLMEventDataObject {
 public:
  CRSReportAdapter(std::string folderPath, std::string zuderuAppID, std::shared_ptr<CRSInstallIdentifierModel> installIDModel);

  std::optional<platform::Data> transportBytes() const override;

  static nlohmann::json combinedDictionariesFromFilePath(const std::string& path);
  static std::vector<nlohmann::json> dictionariesFromEachLineOfFile(const std::string& path);
  std::vector<std::string> duvRecordFilePaths() const { return recordFilePathsInDirectory(folderPath_); }
  // The files a report directory's message carries ("crsrecord" and "symbolicated", any case), in
  // case-insensitive path order; empty (and an error line) when it cannot be listed.
  static std::vector<std::string> recordFilePathsInDirectory(const std::string& folderPath);
  static std::uint32_t protoPlatformFromString(const std::string& platform);

  const CRSRecordIdentity& identity() const { return identity_; }
  const CRSRecordHost& host() const { return host_; }
  const CRSRecordApplication& application() const { return application_; }

 private:
  struct File {
    std::string name;
    std::string contents;
  };
  void loadMetaDataFile();

  std::string folderPath_;
  std::string zuderuAppID_;
  std::string installID_;
  CRSRecordIdentity identity_;
  CRSRecordHost host_;
  CRSRecordApplication application_;
  std::vector<File> files_;
};

}  // namespace crash
