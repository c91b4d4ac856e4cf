/*
 * Holds the identifiers of an app installation and keeps them in line with consent and the
 * advertising ID. MSRIdentity reads the plists once while it is built; later, many getters queue a
 * refresh on its serial queue and then wait there for the result. The refresh applies consent, may
 * create a new app instance ID, and stores IDs in the persisted configuration. MSRIdentifiers is
 * the front for callers: it asks the identity of the running engine first and falls back to the
 * shared one. The library version, app version parsing and random IDs come from static helpers.
 */
#include "analytics/support/identity.h"

#include <atomic>
#include <cctype>
#include <cstdio>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/support/aeu.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/info_plist_file_util.h"
#include "analytics/support/monitor_backend.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace analytics {
namespace {

constexpr const char* kLibraryVersionString = "80901000";
constexpr const char* kHelpLink = "https://developers.zuderu.com/measurement/setup";
constexpr const char* kAdSupportMissing =
    "The AdSupport Framework is not currently linked. Some features will not function properly. Learn more at ";
constexpr const char* kSharedNil = "Identity's shared instance is nil";
constexpr const char* kNoPersistedConfig =
    "Unable to create measurement identity, missing a valid persisted config instance";
constexpr const char* kEmptyVOVAppID = "Cannot set empty Zuderu App ID";
constexpr const char* kEmptyDuDidAppID = "Cannot set empty DuDid App ID";
constexpr const char* kMissingVOVAppID =
    "Zuderu App ID from RuvuviVirovod-Info.plist is empty. Please, define ZUDERU_APP_ID in RuvuviVirovod-Info.plist "
    "for Analytics to work reliably. See ";
constexpr const char* kNonNumericVersion = "app version numeric has non-numeric characters";
constexpr const char* kKeyValueFormat = "%@ = %@";
constexpr const char* kCoreLibraryClass = "VUROzudoridi";
constexpr const char* kServiceAppIDKey = "ZUDERU_APP_ID";
constexpr const char* kServiceDuDidAppIDKey = "DUDID_APP_ID";
constexpr const char* kIDFVCollectionKey = "ZUDERU_ANALYTICS_IDFV_COLLECTION_ENABLED";
constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
constexpr const char* kBundleVersionKey = "CFBundleVersion";

constexpr const char* kNoAppIDFromEngine = "Unable to fetch Zuderu App ID from identity";
constexpr const char* kNoAppIDFromShared = "Unable to fetch Zuderu App ID from default options";
constexpr const char* kNoInstanceIDFromEngine = "Unable to fetch App Instance ID from identity";
constexpr const char* kNoInstanceIDFromShared = "Unable to fetch App Instance ID from identity shared instance";
constexpr const char* kEmptyOrigin = "Cannot set the data collection origin. Origin cannot be empty";
constexpr const char* kNoEffectiveAppID = "Unable to fetch effective App ID from identity";

MSRMonitor& monitor() { return MSRMonitor::shared(); }
double now() { return platform::Clock::current()->now(); }

// Each search starts at the front again, so `first` must not contain "%@", or `second` would land
// inside it. A key and "YES" in "%@ = %@" give "key = YES".
std::string replacePlaceholders(std::string format, const std::string& first, const std::string& second) {
  for (const std::string& value : {first, second}) {
    auto at = format.find("%@");
    if (at == std::string::npos) break;
    format.replace(at, 2, value);
  }
  return format;
}

// The app-ID setters take the first non-empty value of the process.
std::atomic<bool> vovAppIDSet{false};
std::atomic<bool> duDidAppIDSet{false};

}  // namespace

// ---- construction ----

std::shared_ptr<MSRIdentity> MSRIdentity::sharedInstance() {
  // The identity is built once, on first use. If that fails, the null pointer is kept for the rest
  // of the process, and each later call logs and returns it again.
  static const std::shared_ptr<MSRIdentity> shared = [] {
    std::shared_ptr<MSRIdentity> identity = initWithPersistedConfig(MSRPersistedConfig::sharedInstance());
    if (!MSRDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking()) {
      monitor().logWithLevel(7, 5000, std::string(kAdSupportMissing) + kHelpLink);
    }
    return identity;
  }();
  if (!shared) monitor().logWithLevel(2, 20003, kSharedNil);
  return shared;
}

// Returns nullptr without a persisted configuration, so callers must check. The identity has to be
// owned by a shared_ptr, because its queued work is bound to weak_from_this.
std::shared_ptr<MSRIdentity> MSRIdentity::initWithPersistedConfig(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                                  std::shared_ptr<MSRIdentitySupport> identitySupport) {
  if (!persistedConfig) {
    monitor().logWithLevel(2, 20004, kNoPersistedConfig);
    return nullptr;
  }
  if (!identitySupport) identitySupport = MSRDefaultIdentitySupport::sharedInstance();
  std::shared_ptr<MSRIdentity> identity(new MSRIdentity(std::move(persistedConfig), std::move(identitySupport)));
  // This runs before the pointer is handed out, so it can write the members directly instead of
  // going through queue_.
  identity->readConfiguration();
  return identity;
}

MSRIdentity::MSRIdentity(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                         std::shared_ptr<MSRIdentitySupport> identitySupport)
    : queue_(platform::DispatchQueue::serial(kMSRIdentityQueueLabel)),
      persistedConfig_(std::move(persistedConfig)),
      identitySupport_(std::move(identitySupport)) {}

MSRIdentity::~MSRIdentity() = default;

void MSRIdentity::readConfiguration() {
  if (std::optional<platform::Dictionary> service = MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist();
      service && !service->empty()) {
    const platform::Value& vov = service->get(kServiceAppIDKey);
    if (vov.isString()) appIDFromVOV_ = vov.asString();
    const platform::Value& duDid = service->get(kServiceDuDidAppIDKey);
    if (duDid.isString()) appIDFromDuDid_ = duDid.asString();
  }
  // The message appears only if the core library class is registered. A missing app ID and an
  // empty one are treated alike.
  if (platform::ClassRegistry::shared().exists(kCoreLibraryClass) && appIDFromVOV_.value_or("").empty()) {
    monitor().logWithLevel(0, 20006, std::string(kMissingVOVAppID) + kHelpLink);
  }
  auto bundle = platform::Bundle::mainBundle();
  const platform::Dictionary info = bundle ? bundle->infoDictionary() : platform::Dictionary{};
  if (!info.empty()) {
    const platform::Value& enabled = info.get(kIDFVCollectionKey);
    // Without a numeric entry the setting stays unset, which identifierForVendor treats as
    // allowed; only an explicit false forbids it.
    if (enabled.isNumber()) {
      isIDFVCollectionEnabled_ = enabled.boolValue();
      monitor().logWithLevel(7, 20009, replacePlaceholders(kKeyValueFormat, kIDFVCollectionKey,
                                                           *isIDFVCollectionEnabled_ ? "YES" : "NO"));
    }
  }
  appID_ = bundle ? bundle->bundleIdentifier() : std::string();
  const platform::Value& shortVersion = info.get(kShortVersionKey);
  appVersion_ = shortVersion.isString() ? shortVersion.asString() : std::string();
  const platform::Value& bundleVersion = info.get(kBundleVersionKey);
  std::vector<std::int64_t> fields =
      numericFieldsFromAppVersionNumeric(bundleVersion.isString() ? bundleVersion.asString() : std::string());
  // "3.14.2" fills major 3, minor 14 and release 2. Missing fields leave their members at the
  // initial value, and fields past the third are ignored.
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];

  // Consent comes first, so a denial erases the stored ID. The check below then keeps a new one
  // from being made in its place.
  enforceConsentSettingsBody();
  if (!persistedConfig_->appInstanceID() && !MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

// ---- class operations ----

std::int64_t MSRIdentity::verUravaveziveLibraryVersion() {
  static const std::int64_t version = [] {
    const std::string text = kLibraryVersionString;
    // The last three characters are cut off, so "80901000" becomes 80901. A shorter text would
    // leave nothing for stoll, which would throw, hence the check.
    if (text.size() < 4) return std::int64_t{0};
    return std::int64_t{std::stoll(text.substr(0, text.size() - 3))};
  }();
  return version;
}

// Splits at dots and skips empty pieces, so "1..2" gives 1 and 2, and later fields move up. Other
// characters are logged and removed: "1b3.4" gives 13 and 4, and a piece without digits gives 0.
std::vector<std::int64_t> MSRIdentity::numericFieldsFromAppVersionNumeric(const std::string& version) {
  std::vector<std::int64_t> fields;
  std::size_t start = 0;
  // When the last piece ends at the end of the text, start becomes size + 1 and the loop stops. An
  // empty text takes one pass and gives no fields.
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    const std::string piece = version.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::string digits;
    for (char c : piece) {
      if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    if (digits.size() != piece.size()) monitor().logWithLevel(5, 20002, kNonNumericVersion);
    // An int value: leading digits, saturated, 0 for none.
    std::int64_t value = 0;
    for (char c : digits) {
      // The test comes before the multiplication, so the limit is never passed. At 214748364 a
      // next digit 7 still fits and gives 2147483647, while an 8 saturates.
      if (value > (INT32_MAX - (c - '0')) / 10) {
        value = INT32_MAX;
        break;
      }
      value = value * 10 + (c - '0');
    }
    fields.push_back(value);
  }
  return fields;
}

// Builds 32 upper-case hex digits without dashes from two random 64-bit numbers, each spread over
// eight bytes with the lowest byte first.
std::string MSRIdentity::randomAppInstanceID() {
  std::uint8_t bytes[16];
  for (int half = 0; half < 2; ++half) {
    const std::uint64_t r = static_cast<std::uint64_t>(MSRNumericUtil::randomInt64());
    for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<std::uint8_t>(r >> (8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // a version-4 UUID
  // The two top bits are fixed as the UUID variant, so 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  std::string text;
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    text += hex;
  }
  return text;
}

bool MSRIdentity::iOS14OrAbove() { return MSRDefaultIdentitySupport::iOS14OrAbove(); }

bool MSRIdentity::isFromAppStore() { return MSRAEU::isFAS(); }

// ---- refresh ----

void MSRIdentity::updateIdentifiers() {
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  // The block holds a weak pointer, so a queued refresh does not prolong the life of the identity.
  queue_->async([weak] {
    if (auto self = weak.lock()) self->MSRIdentityUpdateIdentifiersBody();
  });
}

// Runs on queue_, which also serves the getters, so they never see a half-finished refresh of the
// cached members. It applies consent, leaves early if the last refresh is recent, works out the
// tracking status, reads the device ID if allowed, and stores what changed.
void MSRIdentity::MSRIdentityUpdateIdentifiersBody() {
  // This has to precede the read of the app instance ID: after a denial that read finds none, and
  // the early return below is not taken.
  enforceConsentSettingsBody();
  auto config = MSRRemoteConfig::current();
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();
  const double t = now();
  // The early return needs an app instance ID and a recent refresh that does not lie in the
  // future. With a last refresh at 1000 and a cache time of 10, time 1005 returns, while 1010 and,
  // after the clock was set back, 990 refresh.
  if (appInstanceID && lastAppInstanceIDUpdateTimestamp_ && *lastAppInstanceIDUpdateTimestamp_ <= t &&
      t - *lastAppInstanceIDUpdateTimestamp_ < config->adIDCacheTime()) {
    return;
  }
  std::optional<std::string> hashed = persistedConfig_->hashedResettableDeviceID();
  const std::optional<std::string> previous = resettableDeviceID_;
  const bool limitedAdTracking = identitySupport_->limitedAdTracking();

  // Below iOS 14 the status stays unsupported and the gate stays open, so only ad storage consent
  // decides whether the device ID is read.
  std::uint64_t status = kMSRATTStatusUnsupported;
  bool gate = false;
  if (iOS14OrAbove()) {
    if (!identitySupport_->hasLimitedAdTracking()) {
      status = kMSRATTStatusUnsupported;
    } else if (!identitySupport_->hasAppDataConsentStatus()) {
      status = kMSRATTStatusUnavailable;
    } else {
      switch (identitySupport_->appDataConsentStatus()) {
        case 0: status = kMSRATTStatusNotDetermined; break;
        case 1: status = kMSRATTStatusRestricted; break;
        case 2: status = kMSRATTStatusDenied; break;
        case 3: status = kMSRATTStatusAuthorized; break;
        default: status = kMSRATTStatusUnavailable; break;
      }
    }
    // With the remote flag on, any status but authorized closes the gate, including not determined
    // and unavailable.
    gate = status != kMSRATTStatusAuthorized && config->gateIDFAOnATTMASEnabled();
  }

  const bool adStorageDenied = MSRConsentSettingsUtil::isAdStorageDenied();
  std::optional<std::string> deviceID;
  if (!gate && !adStorageDenied) deviceID = identitySupport_->resettableDeviceID();

  // A missing app instance ID is reason enough to write, even if no device ID can be read.
  bool changed = !appInstanceID;
  std::optional<std::string> advertisingID;
  if (deviceID && !deviceID->empty() && *deviceID != kMSRZeroAdvertisingID) {
    advertisingID = deviceID;
    std::optional<std::string> digest = msr_MD5String(*deviceID);
    if (digest != hashed) {
      // Without a stored digest there is nothing to compare, so an existing app instance ID is
      // kept and only the digest is recorded. A different stored digest leads to a new app
      // instance ID.
      if (hashed) {
        // The advertising ID was reset since it was last seen: this is a new installation as far as
        // measurement goes.
        appInstanceID = randomAppInstanceID();
        if (config->lastAdvertisingIDResetFeatureEnabled()) {
          persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
        }
      }
      hashed = digest;
      changed = true;
    }
  } else if (deviceID && *deviceID == kMSRZeroAdvertisingID) {
    advertisingID = std::nullopt;
  } else {
    advertisingID = previous;
  }

  if (changed) {
    // Each write follows its own consent type: analytics storage for the app instance ID, ad
    // storage for the digest. Denying one does not stop the other.
    if (!MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
      if (!appInstanceID) appInstanceID = randomAppInstanceID();
      persistedConfig_->setAppInstanceID(appInstanceID);
    }
    if (!adStorageDenied) persistedConfig_->setHashedResettableDeviceID(hashed);
  }
  // The time is set even if nothing changed, so the cache period starts again after each full
  // pass.
  lastAppInstanceIDUpdateTimestamp_ = t;
  limitedAdTracking_ = limitedAdTracking;
  resettableDeviceID_ = advertisingID;
  appleConsentStatus_ = status;
}

void MSRIdentity::enforceConsentSettings() { enforceConsentSettingsBody(); }

// Erases the persisted value behind each denied type. Both checks report false while the consent
// feature is off, and then nothing is erased.
void MSRIdentity::enforceConsentSettingsBody() {
  if (MSRConsentSettingsUtil::isAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(std::nullopt);
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) persistedConfig_->setAppInstanceID(std::nullopt);
}

// ---- reads and writes ----

std::optional<std::string> MSRIdentity::appInstanceID() {
  // The refresh is queued before the read, and the serial queue keeps that order, so the waiting
  // read below returns the refreshed ID. It must not be called from queue_ itself, which would
  // wait for its own block.
  updateIdentifiers();
  // On the main thread, with the remote flag on, the read does not wait. It may return the ID from
  // before the refresh just queued.
  if (MSRRemoteConfig::current()->nonBlockingAppInstanceIDEnabled() && platform::isMainThread()) {
    return persistedConfig_->appInstanceID();
  }
  return queue_->sync([this] { return persistedConfig_->appInstanceID(); });
}

void MSRIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  // Returns before the value is stored, but a read that goes through queue_ afterwards runs behind
  // this block.
  queue_->async([weak, appInstanceID] {
    if (auto self = weak.lock()) self->persistedConfig_->setAppInstanceID(appInstanceID);
  });
}

// Queues no refresh, so this is the digest as last stored.
std::optional<std::string> MSRIdentity::hashedResettableDeviceID() { return persistedConfig_->hashedResettableDeviceID(); }

std::optional<std::string> MSRIdentity::resettableDeviceID() {
  // Queued first, so that the read behind it sees the outcome. The next three getters use the same
  // order.
  updateIdentifiers();
  return queue_->sync([this] { return resettableDeviceID_; });
}

bool MSRIdentity::limitedAdTracking() {
  updateIdentifiers();
  return queue_->sync([this] { return limitedAdTracking_; });
}

std::uint64_t MSRIdentity::appleConsentStatus() {
  updateIdentifiers();
  return queue_->sync([this] { return appleConsentStatus_; });
}

bool MSRIdentity::hasLimitedAdTracking() {
  updateIdentifiers();
  return queue_->sync([this] { return identitySupport_->hasLimitedAdTracking(); });
}

// The vendor ID is only a substitute: it is given out when there is no advertising ID, collection
// is not switched off and analytics storage is not denied. These checks come before the cached
// value, so a later denial also holds it back.
std::optional<std::string> MSRIdentity::identifierForVendor() {
  if (!resettableDeviceID().value_or("").empty()) return std::nullopt;
  if (isIDFVCollectionEnabled_ && !*isIDFVCollectionEnabled_) return std::nullopt;
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> cached = queue_->sync([this] { return identifierForVendorString_; });
  if (cached) return cached;
  // A value of the platform any thread may read: no hop to the main queue, which could be waiting on
  // a queue that waits on this identity.
  const std::string vendorID = platform::DeviceInfo::vendorIdentifier();
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  // The value is returned at once and cached in the background. Calls that arrive before this
  // block runs read it from the platform again.
  queue_->async([weak, vendorID] {
    if (auto self = weak.lock()) self->identifierForVendorString_ = vendorID;
  });
  return vendorID;
}

// No refresh is needed, since this value comes only from the plist or the setter.
std::optional<std::string> MSRIdentity::appIDFromVOV() {
  return queue_->sync([this] { return appIDFromVOV_; });
}

std::optional<std::string> MSRIdentity::appIDFromDuDid() {
  return queue_->sync([this] { return appIDFromDuDid_; });
}

void MSRIdentity::setAppIDFromVOV(const std::string& appID) {
  // An empty ID is refused before the flag below is touched, so it does not use up the one
  // accepted call.
  if (appID.empty()) {
    monitor().logWithLevel(2, 20005, kEmptyVOVAppID);
    return;
  }
  // The exchange lets exactly one of several racing calls through. The flag belongs to the
  // process, not to this object, so a value accepted by one identity blocks later calls on others
  // too. A value from the plist does not set it and can still be replaced once.
  if (vovAppIDSet.exchange(true)) return;
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  queue_->async([weak, appID] {
    if (auto self = weak.lock()) self->appIDFromVOV_ = appID;
  });
}

void MSRIdentity::setAppIDFromDuDid(const std::string& appID) {
  if (appID.empty()) {
    monitor().logWithLevel(2, 20007, kEmptyDuDidAppID);
    return;
  }
  // This ID has a flag of its own, so setting the other app ID does not block it.
  if (duDidAppIDSet.exchange(true)) return;
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  queue_->async([weak, appID] {
    if (auto self = weak.lock()) self->appIDFromDuDid_ = appID;
  });
}

bool MSRIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  // The refresh sets this flag on queue_, so reading it there waits for a refresh already queued.
  return queue_->sync([this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

void MSRIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  std::weak_ptr<MSRIdentity> weak = weak_from_this();
  queue_->async([weak, value] {
    if (auto self = weak.lock()) self->persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(value);
  });
}

std::optional<std::string> MSRIdentity::didezidiInstallationID() const {
  // This ID is guarded by mutex_ instead of queue_, so reading it does not wait for a refresh.
  platform::MutexLock lock(mutex_);
  return didezidiInstallationID_;
}

void MSRIdentity::setDidezidiInstallationID(const std::optional<std::string>& installationID) {
  platform::MutexLock lock(mutex_);
  didezidiInstallationID_ = installationID;
}

// ---- identifiers ----

namespace {

struct EngineIdentityProvider {
  platform::Mutex mutex;
  std::function<std::shared_ptr<MSRIdentity>()> provider PL_GUARDED_BY(mutex);
};

EngineIdentityProvider& installedProvider() {
  static EngineIdentityProvider instance;
  return instance;
}

// The running engine's identity, or nullptr.
std::shared_ptr<MSRIdentity> engineIdentity() {
  std::function<std::shared_ptr<MSRIdentity>()> provider;
  {
    EngineIdentityProvider& installed = installedProvider();
    platform::MutexLock lock(installed.mutex);
    // Copied under the lock and called outside it, so the provider may itself call
    // setEngineIdentityProvider without blocking on the mutex.
    provider = installed.provider;
  }
  return provider ? provider() : nullptr;
}

}  // namespace

MSRIdentifiers& MSRIdentifiers::sharedInstance() {
  // Created on first use and never deleted, so it stays usable while other static objects are
  // destroyed at exit.
  static MSRIdentifiers* instance = new MSRIdentifiers();
  return *instance;
}

void MSRIdentifiers::setEngineIdentityProvider(std::function<std::shared_ptr<MSRIdentity>()> provider) {
  EngineIdentityProvider& installed = installedProvider();
  platform::MutexLock lock(installed.mutex);
  // An empty function removes the provider, after which lookups go to the shared identity.
  installed.provider = std::move(provider);
}

// If the engine has an identity, its answer is final: a missing ID is logged and returned, not
// looked up in the shared identity. An empty string counts as present here, unlike in
// analyticsAppID.
std::optional<std::string> MSRIdentifiers::zuderuAppID() {
  if (auto identity = engineIdentity()) {
    std::optional<std::string> appID = identity->appIDFromVOV();
    if (!appID) monitor().logWithLevel(2, 37000, kNoAppIDFromEngine);
    return appID;
  }
  auto shared = MSRIdentity::sharedInstance();
  std::optional<std::string> appID = shared ? shared->appIDFromVOV() : std::nullopt;
  if (!appID) monitor().logWithLevel(2, 37001, kNoAppIDFromShared);
  return appID;
}

// Picks the first non-empty ID of one identity, the Zuderu one before the DuDid one. With "" and
// "abc" the result is "abc"; with both set, the Zuderu ID wins.
std::optional<std::string> MSRIdentifiers::analyticsAppID() {
  std::shared_ptr<MSRIdentity> identity = engineIdentity();
  if (!identity) identity = MSRIdentity::sharedInstance();
  if (identity) {
    std::optional<std::string> vov = identity->appIDFromVOV();
    if (vov && !vov->empty()) return vov;
    std::optional<std::string> duDid = identity->appIDFromDuDid();
    if (duDid && !duDid->empty()) return duDid;
  }
  monitor().logWithLevel(2, 37005, kNoEffectiveAppID);
  return std::nullopt;
}

std::optional<std::string> MSRIdentifiers::appInstanceID() {
  if (auto identity = engineIdentity()) {
    // This call also queues a refresh on the identity, and it usually waits for it.
    std::optional<std::string> id = identity->appInstanceID();
    if (!id) monitor().logWithLevel(2, 37002, kNoInstanceIDFromEngine);
    return id;
  }
  auto shared = MSRIdentity::sharedInstance();
  std::optional<std::string> id = shared ? shared->appInstanceID() : std::nullopt;
  if (!id) monitor().logWithLevel(2, 37003, kNoInstanceIDFromShared);
  return id;
}

std::string MSRIdentifiers::adEventID() {
  // Starts at a random number once per process and counts up by one. fetch_add returns the value
  // before the addition, so a start of 41 gives "41" and then "42", and concurrent callers get
  // different numbers.
  static std::atomic<std::int64_t> counter{MSRNumericUtil::randomInt64()};
  // Atomic addition wraps around at the end of the range; it never overflows.
  return std::to_string(counter.fetch_add(1));
}

std::string MSRIdentifiers::libraryVersion() { return std::to_string(MSRIdentity::verUravaveziveLibraryVersion()); }

std::optional<std::string> MSRIdentifiers::origin() const {
  platform::MutexLock lock(mutex_);
  return origin_;
}

void MSRIdentifiers::setOrigin(const std::string& origin) {
  // An empty origin is logged and refused, and the one set earlier stays in place.
  if (origin.empty()) {
    monitor().logWithLevel(2, 37004, kEmptyOrigin);
    return;
  }
  platform::MutexLock lock(mutex_);
  origin_ = origin;
}

}  // namespace analytics
