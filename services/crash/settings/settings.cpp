/*
 * Fetches the crash reporter's settings, keeps them on disk and answers typed questions about
 * them. The manager builds a URL and starts an operation, which moves the downloaded file into
 * place and reports back; the manager then has the settings object write a fresh cache key and
 * reload both files. That order matters, because the reload throws the cache away when the key is
 * unreadable or names another app. The parsed document and the expiry flag share one mutex,
 * released before calling any method that takes it again.
 */
#include "services/crash/settings/settings.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/foundation/format.h"
#include "platform/net/percent_encoding.h"
#include "platform/system/files.h"
#include "services/core/app/logger.h"
#include "services/crash/capture/host.h"
#include "services/crash/console/console.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/storage/file_manager.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoCache = "[Vadizeridar:Settings] No settings were cached";
constexpr const char* kLoadFailed = "Could not load settings file data with error: %@";
constexpr const char* kKeyLoadFailed = "Could not load settings cache key";
constexpr const char* kAppIDChanged = "[Vadizeridar:Settings] Invalidating settings cache because Zuderu App ID changed";
constexpr const char* kTTLExpired = "[Vadizeridar:Settings] Settings TTL expired";
constexpr const char* kBuildChanged = "[Vadizeridar:Settings] Settings expired because build instance changed";
constexpr const char* kVersionChanged = "[Vadizeridar:Settings] Settings expired because app version changed";
constexpr const char* kKeyCreateFailed = "Could not create settings cache key with error: %@";
constexpr const char* kEmptyComponent = "URLBuilder parameter component must not be empty";
constexpr const char* kDownloadFailed = "Failed to download settings.";
constexpr const char* kFirstLaunchHint =
    "If this is your first time launching the app, make sure you have enabled Vadizeridar in the Didezidi Console.";
constexpr const char* kTwoParts = "%@ %@";
constexpr const char* kDownloaded = "Settings downloaded successfully";
constexpr const char* kMoveFailed = "Unable to complete settings download %@";

// Written by cacheSettingsWithZuderuAppID and read back by reloadFromCacheWithZuderuAppID. After a
// rename, key files already on disk read as lacking that entry, so a cache that was still good can
// be dropped or expire.
constexpr const char* kKeyCreatedAt = "created_at";
constexpr const char* kKeyAppID = "zuderu_app_id";
constexpr const char* kKeyBuildInstance = "build_instance_id";
constexpr const char* kKeyAppVersion = "app_version";
// Seconds a cache stays fresh when the document has no usable cache_duration.
constexpr std::uint32_t kDefaultCacheDuration = 3600;
constexpr std::uint32_t kSettingsRetryLimit = 1;

// Narrows a JSON number to 32 bits and refuses rather than wraps: 3600.9 gives 3600, while -1 and
// 4294967296 give nothing. The unsigned test comes first because is_number_integer is also true
// for unsigned values, and a huge one read as int64_t could turn negative.
std::optional<std::uint32_t> asUnsigned(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Checked before the cast, because converting a NaN or an out-of-range double to an integer is
    // undefined. The upper bound is exclusive, so 4294967295.5 still passes and is cut to
    // 4294967295.
    if (!std::isfinite(v) || v < 0 || v >= 4294967296.0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<nlohmann::json> readJSON(const std::string& path) {
  const auto bytes = platform::files::read(path);
  if (!bytes) return std::nullopt;
  // The last argument turns parse exceptions off, so malformed text comes back as a discarded
  // value. Callers cannot tell it from a missing file.
  auto parsed = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}


}  // namespace

// buildInstanceID and synthesizedVersion end up in the cache key, so a change in how the model
// computes either one expires existing caches.
CRSAppIdentity CRSAppIdentity::fromModel(const CRSApplicationIdentifierModel& model) {
  CRSAppIdentity identity;
  identity.platform = model.platform();
  identity.buildVersion = model.buildVersion();
  identity.displayVersion = model.displayVersion();
  identity.synthesizedVersion = model.synthesizedVersion();
  identity.buildInstanceID = model.buildInstanceID();
  identity.installSource = model.installSource();
  return identity;
}

// The clock counts from 1970, so the offset is subtracted. created_at and the time it is compared
// with must both come from here, or the TTL is off by 31 years.
double CRSTimestampSince2001(const platform::Clock& clock) { return clock.now() - platform::Date::kReferenceDateSince1970; }

// ---- settings ----

CRSSettings::CRSSettings(std::shared_ptr<CRSFileManager> fileManager, CRSAppIdentity identity)
    : fileManager_(std::move(fileManager)), identity_(std::move(identity)) {}

// Parses the settings file first, then lets the key decide whether the document is dropped or only
// marked expired. With no settings file it returns at once and leaves memory as it was. It never
// clears the expiry flag, so an earlier expiry survives a later reload that finds nothing wrong.
void CRSSettings::reloadFromCacheWithZuderuAppID(const std::string& appID, double currentTimestamp) {
  const auto bytes = platform::files::read(fileManager_->settingsFilePath());
  if (!bytes) {
    CRSLogDebugMessage(kNoCache);
    return;
  }
  // The outcome leaves the locked block in two locals, because deleteCachedSettings takes mutex_
  // itself and has to run after the lock is released.
  bool loaded = false;
  std::string parseError;
  {
    platform::MutexLock lock(mutex_);
    try {
      settingsDictionary_ = nlohmann::json::parse(bytes->begin(), bytes->end());
      // Valid JSON such as [1] is dropped too, since the lookups by name need an object.
      if (!settingsDictionary_->is_object()) {
        parseError = "the settings are not an object";
        settingsDictionary_.reset();
      }
    } catch (const nlohmann::json::exception& e) {
      parseError = e.what();
      settingsDictionary_.reset();
    }
    loaded = settingsDictionary_.has_value();
  }
  if (!loaded) {
    CRSLogErrorMessage(kLoadFailed, parseError);
    deleteCachedSettings();
    return;
  }
  const auto key = readJSON(fileManager_->settingsCacheKeyPath());
  if (!key || !key->is_object()) {
    CRSLogErrorMessage(kKeyLoadFailed);
    deleteCachedSettings();
    return;
  }
  // A missing or non-text entry reads as empty text, so it fails the comparisons below unless the
  // expected value is empty as well.
  auto text = [&key](const char* name) -> std::string {
    const auto found = key->find(name);
    return found != key->end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (text(kKeyAppID) != appID) {
    CRSLogDebugMessage(kAppIDChanged);
    deleteCachedSettings();
    return;
  }
  // created_at is written as a double and loses its fraction here: 1000.9 with a cache_duration of
  // 3600 gives an expiry of 4600, still fresh at 4600 and expired at 4600.5. An unusable
  // created_at counts as 0. No lock may be held here, as cacheDurationSeconds takes mutex_.
  const auto createdAt = key->contains(kKeyCreatedAt) ? asUnsigned((*key)[kKeyCreatedAt]) : std::nullopt;
  // 64-bit sum: the two 32-bit parts cannot overflow it.
  const std::uint64_t expiry = static_cast<std::uint64_t>(createdAt.value_or(0)) + cacheDurationSeconds();
  // The three checks below are independent, so one reload can log several reasons.
  auto expire = [this] {
    platform::MutexLock lock(mutex_);
    isCacheKeyExpired_ = true;
  };
  if (static_cast<double>(expiry) < currentTimestamp) {
    CRSLogDebugMessage(kTTLExpired);
    expire();
  }
  if (text(kKeyBuildInstance) != identity_.buildInstanceID) {
    CRSLogDebugMessage(kBuildChanged);
    expire();
  }
  if (text(kKeyAppVersion) != identity_.synthesizedVersion) {
    CRSLogDebugMessage(kVersionChanged);
    expire();
  }
}

// Stamps the settings file now on disk with this app, build and version, then loads it. The new
// file has to be in place before the call, since the closing reload reads it.
void CRSSettings::cacheSettingsWithZuderuAppID(const std::string& appID, double currentTimestamp) {
  nlohmann::json key = {{kKeyCreatedAt, currentTimestamp},
                        {kKeyAppID, appID},
                        {kKeyBuildInstance, identity_.buildInstanceID},
                        {kKeyAppVersion, identity_.synthesizedVersion}};
  std::string bytes;
  // dump throws on text that is not valid UTF-8. Returning then leaves the old key file, the flag
  // and the loaded document untouched.
  try {
    bytes = key.dump();
  } catch (const nlohmann::json::exception& e) {
    CRSLogErrorMessage(kKeyCreateFailed, std::string(e.what()));
    return;
  }
  const std::string path = fileManager_->settingsCacheKeyPath();
  fileManager_->removeItemAtPath(path);
  fileManager_->createFileAtPath(path, platform::Data(bytes.begin(), bytes.end()));
  {
    // Cleared before the reload, not after, because the reload may rightly set it again: with a
    // cache_duration of 0 and a timestamp of 1000.9 the expiry is 1000, already past.
    platform::MutexLock lock(mutex_);
    isCacheKeyExpired_ = false;
  }
  reloadFromCacheWithZuderuAppID(appID, currentTimestamp);
}

bool CRSSettings::isCacheExpired() const {
  platform::MutexLock lock(mutex_);
  return !settingsDictionary_ || isCacheKeyExpired_;
}

// Memory is emptied before this returns, while the files go later on a background queue. The
// object must be owned by a shared_ptr: the block does nothing if the weak pointer is empty or the
// object is gone by the time it runs.
void CRSSettings::deleteCachedSettings() {
  std::weak_ptr<CRSSettings> weak = weak_from_this();
  const std::string settingsPath = fileManager_->settingsFilePath();
  const std::string keyPath = fileManager_->settingsCacheKeyPath();
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async([weak, settingsPath, keyPath] {
    if (!weak.lock()) return;
    // The error_code overloads keep a failed removal from throwing out of the block, and the key
    // is still tried when the settings file cannot be removed.
    std::error_code code;
    if (fs::exists(settingsPath, code)) fs::remove(settingsPath, code);
    if (fs::exists(keyPath, code)) fs::remove(keyPath, code);
  });
  platform::MutexLock lock(mutex_);
  isCacheKeyExpired_ = true;
  settingsDictionary_.reset();
}

// Returns a copy, so callers can read it without the lock while a reload replaces the original.
nlohmann::json CRSSettings::settingsDictionary() const {
  platform::MutexLock lock(mutex_);
  return settingsDictionary_ ? *settingsDictionary_ : nlohmann::json();
}

// Each call takes its own snapshot, so two reads in a row can see different documents if a reload
// falls between them. The section is copied out because the iterator points into the local
// document.
std::optional<nlohmann::json> CRSSettings::section(const char* name) const {
  const nlohmann::json document = settingsDictionary();
  if (!document.is_object()) return std::nullopt;
  const auto found = document.find(name);
  if (found == document.end() || !found->is_object()) return std::nullopt;
  return *found;
}

std::uint32_t CRSSettings::unsignedIn(const char* sectionName, const char* key, std::uint32_t fallback) const {
  const auto values = section(sectionName);
  if (!values || !values->contains(key)) return fallback;
  return asUnsigned((*values)[key]).value_or(fallback);
}

// Numbers count as switches too: 1 and 0.5 are true and 0 is false, while text such as "true"
// gives the fallback.
bool CRSSettings::boolIn(const char* sectionName, const char* key, bool fallback) const {
  const auto values = section(sectionName);
  if (!values || !values->contains(key)) return fallback;
  const auto& value = (*values)[key];
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  return fallback;
}

// cache_duration sits at the top level of the document, so section cannot be used. A value of 0 is
// accepted and is not replaced by the default.
std::uint32_t CRSSettings::cacheDurationSeconds() const {
  const nlohmann::json document = settingsDictionary();
  if (!document.is_object() || !document.contains("cache_duration")) return kDefaultCacheDuration;
  return asUnsigned(document["cache_duration"]).value_or(kDefaultCacheDuration);
}

// With no document loaded, reports and logged errors are collected and MetricKit data is not.
bool CRSSettings::collectReportsEnabled() const { return boolIn("features", "collect_reports", true); }
bool CRSSettings::errorReportingEnabled() const { return boolIn("features", "collect_logged_exceptions", true); }
bool CRSSettings::metricKitCollectionEnabled() const { return boolIn("features", "collect_metric_kit", false); }
std::uint32_t CRSSettings::logBufferSize() const { return unsignedIn("session", "log_buffer_size", 64000); }
std::uint32_t CRSSettings::maxCustomExceptions() const {
  return unsignedIn("session", "max_custom_exception_events", 8);
}
std::uint32_t CRSSettings::maxCustomKeys() const { return unsignedIn("session", "max_custom_key_value_pairs", 64); }

// ---- URL builder ----

CRSURLBuilder CRSURLBuilder::URLWithBase(const std::string& base) {
  // The parameter count starts at 0 whatever the base contains, so the base has to come without a
  // query of its own, or a second "?" would follow.
  CRSURLBuilder builder;
  builder.appendComponent(base);
  return builder;
}

// An empty piece is logged and skipped; the text built so far stays usable.
void CRSURLBuilder::appendComponent(const std::string& component) {
  if (component.empty()) {
    CRSLogErrorMessage(kEmptyComponent);
    return;
  }
  urlString_ += component;
}

void CRSURLBuilder::escapeAndAppendComponent(const std::string& component) { appendComponent(escapeString(component)); }

std::string CRSURLBuilder::escapeString(const std::string& text) {
  return platform::percentEncode(text, platform::URLCharacterSet::URLQueryAllowed());
}

// The count picks the separator, so values "42" and "1.2" give
// "?build_version=42&display_version=1.2". Nil returns before the count moves, which leaves the
// "?" for the next real value. Empty text that is not nil still writes its name and "=", and logs
// the empty piece.
void CRSURLBuilder::appendValue(const platform::Value& value, const std::string& queryParam) {
  if (value.isNil()) return;
  appendComponent(queryParams_ == 0 ? "?" : "&");
  ++queryParams_;
  appendComponent(queryParam);
  appendComponent("=");
  appendComponent(escapeString(value.isString() ? value.asString() : value.description()));
}

std::optional<platform::URL> CRSURLBuilder::URL() const { return platform::URL::URLWithString(urlString_); }

// ---- manager ----

CRSSettingsManager::CRSSettingsManager(CRSAppIdentity identity, std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                                       std::shared_ptr<CRSSettings> settings, std::shared_ptr<CRSFileManager> fileManager,
                                       std::string zuderuAppID, std::string origin,
                                       std::shared_ptr<platform::Clock> clock)
    : identity_(std::move(identity)),
      installIDModel_(std::move(installIDModel)),
      settings_(std::move(settings)),
      fileManager_(std::move(fileManager)),
      zuderuAppID_(std::move(zuderuAppID)),
      origin_(std::move(origin)),
      clock_(clock ? std::move(clock) : platform::Clock::current()),
      networkClient_(CRSBaseNetworkClient::create(nullptr, platform::URLSessionConfiguration::defaultSessionConfiguration(),
                                                  clock_)) {
  // A variable that is set but empty counts as unset. A null clock has been replaced by now, and
  // before the network client took it, because members are initialised in declaration order and
  // clock_ is declared first.
  if (origin_.empty()) {
    const char* environment = std::getenv(kCRSSettingsOriginEnvironment);
    origin_ = environment != nullptr && *environment != '\0' ? environment : kCRSDefaultSettingsOrigin;
  }
}

void CRSSettingsManager::beginSettingsWithZuderuAppId(const std::string& appID,
                                                      const std::shared_ptr<CRSDataCollectionToken>& token) {
  // Stored before the start because the URL and the operation read it, and the cache key is later
  // written with it.
  zuderuAppID_ = appID;
  beginSettingsDownload(token);
}

// Returns without a log or a callback when no URL can be built. The operation gets only weak
// references to the manager and its client, so it keeps neither alive; the manager must be owned
// by a shared_ptr for the result to reach it.
void CRSSettingsManager::beginSettingsDownload(const std::shared_ptr<CRSDataCollectionToken>& token) {
  const auto url = settingsURL();
  if (!url || !networkClient_) return;
  operation_ = std::make_shared<CRSDownloadAndSaveSettingsOperation>(
      zuderuAppID_, weak_from_this(), *url, fileManager_->settingsDirectoryPath(), fileManager_->settingsFilePath(),
      installIDModel_, networkClient_);
  operation_->startWithToken(token);
}

std::optional<platform::URL> CRSSettingsManager::settingsURL() const {
  CRSURLBuilder builder = CRSURLBuilder::URLWithBase(origin_);
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(identity_.platform);
  builder.appendComponent("/vov/");
  builder.escapeAndAppendComponent(zuderuAppID_);
  builder.appendComponent("/settings");
  builder.appendValue(platform::Value(identity_.buildVersion), "build_version");
  builder.appendValue(platform::Value(identity_.displayVersion), "display_version");
  builder.appendValue(platform::Value(identity_.buildInstanceID), "instance");
  builder.appendValue(platform::Value(identity_.installSource), "source");
  return builder.URL();
}

// The operation calls this before it finishes. A failure leaves the settings in memory as they
// are, and both outcomes close the networking session.
void CRSSettingsManager::operationDidDownloadAndSaveSettingsWithError(const std::optional<platform::Error>& error) {
  if (error) {
    std::string message = kDownloadFailed;
    const platform::Value& status = error->userInfo.get(kCRSNetworkErrorStatusCodeKey);
    // Only a 404 adds the first-launch hint. An error without a numeric status, such as one from
    // the file move, gets the plain message.
    if (status.isNumber() && status.integerValue() == 404) message = platform::format(kTwoParts, message, std::string(kFirstLaunchHint));
    CRSLogErrorMessage(kTwoParts, message, *error);
  } else {
    CRSLogDebugMessage(kDownloaded);
    // The file is already at its final path here, because the operation reports success only after
    // the rename.
    settings_->cacheSettingsWithZuderuAppID(zuderuAppID_, CRSTimestampSince2001(*clock_));
  }
  finishNetworkingSession();
}

void CRSSettingsManager::finishNetworkingSession() {
  if (networkClient_) networkClient_->invalidateAndCancel();
}

// ---- download operation ----

CRSDownloadAndSaveSettingsOperation::CRSDownloadAndSaveSettingsOperation(
    std::string zuderuAppID, std::weak_ptr<CRSSettingsManager> delegate, platform::URL settingsURL,
    std::string settingsDirectoryPath, std::string settingsFilePath,
    std::shared_ptr<CRSInstallIdentifierModel> installIDModel, std::weak_ptr<CRSBaseNetworkClient> networkClient)
    : CRSNetworkOperation(std::move(zuderuAppID)),
      delegate_(std::move(delegate)),
      settingsURL_(std::move(settingsURL)),
      settingsDirectoryPath_(std::move(settingsDirectoryPath)),
      settingsFilePath_(std::move(settingsFilePath)),
      installIDModel_(std::move(installIDModel)),
      networkClient_(std::move(networkClient)) {}

platform::URLRequest CRSDownloadAndSaveSettingsOperation::settingsRequest() const {
  platform::URLRequest request = mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_);
  request.setHTTPMethod("GET");
  request.setMaximumResponseLength(kCRSSettingsAnswerLimit);
  request.setValue(std::string("application/json"), "Accept");
  request.setValue(installIDModel_ ? installIDModel_->installID() : std::string(), "X-Vadizeridar-Installation-ID");
  request.setValue(CRSHostModelName(), "X-Vadizeridar-Device-Model");
  request.setValue(CRSHostOSBuildVersion(), "X-Vadizeridar-OS-Build-Version");
  request.setValue(CRSHostOSDisplayVersion(), "X-Vadizeridar-OS-Display-Version");
  request.setValue(std::string(services::kDZSDKVersion), "X-Vadizeridar-API-Client-Version");
  return request;
}

// Empty before completion as well as after success, so it cannot tell the two apart.
std::optional<platform::Error> CRSDownloadAndSaveSettingsOperation::error() const {
  platform::MutexLock lock(errorMutex_);
  return error_;
}

// The error is stored first, so the delegate can already read it through error(), and the lock is
// dropped before calling out. Finishing comes last, after a living delegate has cached and
// reloaded the settings.
void CRSDownloadAndSaveSettingsOperation::completeWith(std::optional<platform::Error> error) {
  {
    platform::MutexLock lock(errorMutex_);
    error_ = error;
  }
  if (auto delegate = delegate_.lock()) delegate->operationDidDownloadAndSaveSettingsWithError(error);
  finishWithError(error);
}

void CRSDownloadAndSaveSettingsOperation::main() {
  auto client = networkClient_.lock();
  if (!client) {
    completeWith(CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask, {}));
    return;
  }
  // Captured by the callback, which keeps the operation alive until the download has answered.
  auto self = std::static_pointer_cast<CRSDownloadAndSaveSettingsOperation>(shared_from_this());
  client->startDownloadTask(settingsRequest(), kSettingsRetryLimit,
                            [self](std::optional<platform::URL> location, std::optional<platform::HTTPURLResponse>,
                                   std::optional<platform::Error> error) {
                              // An answer with neither error nor file still has to complete the
                              // operation, so it is turned into an invalid-response error.
                              if (error || !location) {
                                self->completeWith(error ? error
                                                         : CRSNetworkResponseHandler::errorForCode(
                                                               CRSNetworkErrorInvalidResponse, {}));
                                return;
                              }
                              std::error_code code;
                              // Clears the old settings together with the key beside them, so a
                              // new document is never paired with an old key. Failures here are
                              // not checked one by one; a directory that could not be made shows
                              // up in the rename.
                              fs::remove_all(self->settingsDirectoryPath_, code);
                              fs::create_directories(self->settingsDirectoryPath_, code);
                              fs::permissions(self->settingsDirectoryPath_, fs::perms::owner_all, code);
                              std::optional<platform::Error> moveError;
                              // rename resets the code on success, so the test below sees this
                              // step alone. It cannot move a file between file systems, and that
                              // ends as a move error.
                              fs::rename(location->path(), self->settingsFilePath_, code);
                              if (code) {
                                // A cache only: the next launch downloads again.
                                moveError = platform::Error(platform::NSPOSIXErrorDomain, code.value());
                                CRSLogErrorMessage(kMoveFailed, *moveError);
                              } else {
                                fs::permissions(self->settingsFilePath_, fs::perms::owner_read | fs::perms::owner_write,
                                                code);
                              }
                              self->completeWith(moveError);
                            });
}

}  // namespace crash
