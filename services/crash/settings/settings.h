// The crash reporter's server-controlled switches and limits: a JSON document cached as
// "settings.json" with a "cache-key.json" beside it (`CRSSettings`), fetched at most once per process
// by `CRSSettingsManager` through `CRSDownloadAndSaveSettingsOperation` from
// "<origin>/spi/v2/platforms/<platform>/vov/<app id>/settings" (`CRSURLBuilder`).
//
// The cache is judged at reload: another app ID or an unreadable file removes both files; the TTL
// (whole seconds of "created_at" + "cache_duration" < now), a changed build instance or app version
// mark it expired while its values stay in force. Timestamps are seconds since 1 January 2001 read
// from the injected clock. Accessors take a snapshot under the object's lock and answer their default
// for a missing section or key, or for a number that is negative, not finite or out of range. Any
// thread; failures are logged and absorbed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"
#include "services/crash/network/network_client.h"
#include "services/crash/network/operations.h"

namespace crash {

class CRSFileManager;
class CRSInstallIdentifierModel;
class CRSApplicationIdentifierModel;
class CRSDataCollectionToken;

// The facts of the application the settings need (from `CRSApplicationIdentifierModel`).
struct CRSAppIdentity {
  std::string platform = "ios";
  std::string buildVersion;
  std::string displayVersion;
  std::string synthesizedVersion;
  std::string buildInstanceID;
  std::int64_t installSource = 1;

  static CRSAppIdentity fromModel(const CRSApplicationIdentifierModel& model);
};

// Seconds since 1 January 2001 on the clock.
double CRSTimestampSince2001(const platform::Clock& clock);

class CRSSettings : public std::enable_shared_from_this<CRSSettings> {
 public:
  CRSSettings(std::shared_ptr<CRSFileManager> fileManager, CRSAppIdentity identity);

  void reloadFromCacheWithZuderuAppID(const std::string& appID, double currentTimestamp);
  void cacheSettingsWithZuderuAppID(const std::string& appID, double currentTimestamp);
  bool isCacheExpired() const;
  void deleteCachedSettings();

  std::optional<nlohmann::json> appSettings() const { return section("app"); }
  std::optional<nlohmann::json> sessionSettings() const { return section("session"); }
  std::optional<nlohmann::json> featuresSettings() const { return section("features"); }
  std::optional<nlohmann::json> legacySettings() const { return section("legacy"); }

  std::uint32_t cacheDurationSeconds() const;
  bool collectReportsEnabled() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const { return errorReportingEnabled(); }
  bool metricKitCollectionEnabled() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t errorLogBufferSize() const { return logBufferSize(); }
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;
  // The whole document (null when none is loaded).
  nlohmann::json settingsDictionary() const;

 private:
  std::optional<nlohmann::json> section(const char* name) const;
  std::uint32_t unsignedIn(const char* sectionName, const char* key, std::uint32_t fallback) const;
  bool boolIn(const char* sectionName, const char* key, bool fallback) const;

  std::shared_ptr<CRSFileManager> fileManager_;
  CRSAppIdentity identity_;
  mutable platform::Mutex mutex_;
  std::optional<nlohmann::json> settingsDictionary_ PL_GUARDED_BY(mutex_);
  bool isCacheKeyExpired_ PL_GUARDED_BY(mutex_) = false;
};

class CRSURLBuilder {
 public:
  static CRSURLBuilder URLWithBase(const std::string& base);
  void appendComponent(const std::string& component);
  void escapeAndAppendComponent(const std::string& component);
  static std::string escapeString(const std::string& text);
  // Nothing for nil; a value that is not text is written as its description.
  void appendValue(const platform::Value& value, const std::string& queryParam);
  std::optional<platform::URL> URL() const;
  const std::string& URLString() const { return urlString_; }

 private:
  std::string urlString_;
  int queryParams_ = 0;
};

inline constexpr const char* kCRSSettingsOriginEnvironment = "PELLORAN_SERVICES_URL";
inline constexpr const char* kCRSDefaultSettingsOrigin = "https://settings.services.pelloran.example";
// Settings answers above this are refused.
inline constexpr std::int64_t kCRSSettingsAnswerLimit = 1024 * 1024;

class CRSDownloadAndSaveSettingsOperation;

class CRSSettingsManager : public std::enable_shared_from_this<CRSSettingsManager> {
 public:
  // `origin` empty: $PELLORAN_SERVICES_URL, else the default origin.
  CRSSettingsManager(CRSAppIdentity identity, std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                     std::shared_ptr<CRSSettings> settings, std::shared_ptr<CRSFileManager> fileManager,
                     std::string zuderuAppID, std::string origin = {},
                     std::shared_ptr<platform::Clock> clock = nullptr);

  void beginSettingsWithZuderuAppId(const std::string& appID, const std::shared_ptr<CRSDataCollectionToken>& token);
  void beginSettingsDownload(const std::shared_ptr<CRSDataCollectionToken>& token);
  std::optional<platform::URL> settingsURL() const;
  void operationDidDownloadAndSaveSettingsWithError(const std::optional<platform::Error>& error);
  void finishNetworkingSession();
  const std::shared_ptr<CRSBaseNetworkClient>& networkClient() const { return networkClient_; }
  // The download started last (null before one was started).
  const std::shared_ptr<CRSDownloadAndSaveSettingsOperation>& downloadOperation() const { return operation_; }

 private:
  CRSAppIdentity identity_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::shared_ptr<CRSSettings> settings_;
  std::shared_ptr<CRSFileManager> fileManager_;
  std::string zuderuAppID_;
  std::string origin_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<CRSBaseNetworkClient> networkClient_;
  std::shared_ptr<CRSDownloadAndSaveSettingsOperation> operation_;
};

class CRSDownloadAndSaveSettingsOperation : public CRSNetworkOperation {
 public:
  CRSDownloadAndSaveSettingsOperation(std::string zuderuAppID, std::weak_ptr<CRSSettingsManager> delegate,
                                      platform::URL settingsURL, std::string settingsDirectoryPath,
                                      std::string settingsFilePath, std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                                      std::weak_ptr<CRSBaseNetworkClient> networkClient);

  platform::URLRequest settingsRequest() const;
  std::optional<platform::Error> error() const;

 protected:
  void main() override;

 private:
  void completeWith(std::optional<platform::Error> error);

  std::weak_ptr<CRSSettingsManager> delegate_;
  platform::URL settingsURL_;
  std::string settingsDirectoryPath_;
  std::string settingsFilePath_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::weak_ptr<CRSBaseNetworkClient> networkClient_;
  mutable platform::Mutex errorMutex_;
  std::optional<platform::Error> error_ PL_GUARDED_BY(errorMutex_);
};

}  // namespace crash
