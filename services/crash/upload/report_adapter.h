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

// A metadata section's values ("build_version", "platform", "display_version"); a JSON null stays
// null so the encoder can say so.
struct CRSRecordValues {
  nlohmann::json section = nlohmann::json::object();
  std::optional<nlohmann::json> value(const char* key) const;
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

  const CRSRecordValues& identity() const { return identity_; }
  const CRSRecordValues& host() const { return host_; }
  const CRSRecordValues& application() const { return application_; }

 private:
  struct File {
    std::string name;
    std::string contents;
  };
  void loadMetaDataFile();

  std::string folderPath_;
  std::string zuderuAppID_;
  std::string installID_;
  CRSRecordValues identity_;
  CRSRecordValues host_;
  CRSRecordValues application_;
  std::vector<File> files_;
};

}  // namespace crash
