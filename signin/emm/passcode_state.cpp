/*
 * Works out the passcode status by two separate measurements and folds them into one cached state
 * object. passcodeState() decides under mutex_ which measurements are stale, refreshes those, and
 * hands both dictionaries to statusForMeasurements and infoForMeasurements to build the new state.
 * The background observer does no measuring; it raises a flag that the next passcodeState() call
 * acts on. Both measurements keep their raw results, so the information string can carry more
 * detail than the status word.
 */
#include "signin/emm/passcode_state.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "platform/dispatch/clock.h"
#include "platform/foundation/json.h"
#include "platform/keychain/keychain.h"
#include "platform/system/application.h"
#include "platform/system/device.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kWorkQueueLabel = "com.zuderu.MDM.PasscodeWorkQueue";
// Service and account together name the probe item; the add and the remove in measureKeychain must
// use the same pair, or the item stays behind.
constexpr const char* kProbeService = "com.zuderu.MDM.PasscodeKeychainService";
constexpr const char* kProbeAccount = "com.zuderu.MDM.PasscodeKeychainAccount";
constexpr const char* kProbeValue = "Has passcode set?";
// These keys end up inside the encoded information string, so renaming one changes what the
// receiver of the token request reads.
constexpr const char* kResultKey = "result";
constexpr const char* kErrorDomainKey = "error_domain";
constexpr const char* kErrorCodeKey = "error_code";
constexpr const char* kLocalAuthenticationKey = "LocalAuthentication";
constexpr const char* kKeychainKey = "Keychain";
constexpr int kLocalAuthenticationMajorVersion = 9;

// atoi stops at the first character that is not a digit: "10.3.1" gives 10 and passes for 9, "8.4"
// gives 8 and does not. Text without a leading number gives 0 and fails.
bool versionAtLeast(const std::string& version, int major) { return std::atoi(version.c_str()) >= major; }

std::string webSafeBase64(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a closing NUL,
  // hence the extra byte. For the two bytes "{}" that is 4 * 1 + 1 = 5: "e30=" and the NUL, which
  // the resize to the returned 4 cuts off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  for (char& c : out) {
    if (c == '/') c = '_';
    if (c == '+') c = '-';
  }
  return out;
}

}  // namespace

std::shared_ptr<MDMPasscodeState> MDMPasscodeState::passcodeState() { return MDMPasscodeCache::sharedInstance()->passcodeState(); }

std::shared_ptr<MDMPasscodeCache> MDMPasscodeCache::sharedInstance() {
  static const std::shared_ptr<MDMPasscodeCache> shared = create();
  return shared;
}

std::shared_ptr<MDMPasscodeCache> MDMPasscodeCache::create() {
  std::shared_ptr<MDMPasscodeCache> cache(new MDMPasscodeCache());
  // The observer holds the cache weakly, so the notification centre does not keep it alive; the
  // destructor can then run and remove the observer.
  std::weak_ptr<MDMPasscodeCache> weak = cache;
  cache->backgroundObserver_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::kApplicationDidEnterBackgroundNotification, nullptr, nullptr, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->applicationDidEnterBackground();
      });
  return cache;
}

MDMPasscodeCache::MDMPasscodeCache()
    : hasLocalAuthentication_(versionAtLeast(platform::DeviceInfo::current().systemVersion, kLocalAuthenticationMajorVersion)) {}

MDMPasscodeCache::~MDMPasscodeCache() { platform::NotificationCenter::defaultCenter().removeObserver(backgroundObserver_); }

void MDMPasscodeCache::applicationDidEnterBackground() {
  platform::MutexLock lock(mutex_);
  hasEnteredBackground_ = true;
}

std::optional<Dictionary> MDMPasscodeCache::localAuthenticationInfo() const {
  platform::MutexLock lock(mutex_);
  return localAuthenticationInfo_;
}

std::optional<Dictionary> MDMPasscodeCache::keychainInfo() const {
  platform::MutexLock lock(mutex_);
  return keychainInfo_;
}

std::shared_ptr<MDMPasscodeState> MDMPasscodeCache::passcodeState() {
  // The lock is held through the measuring as well, so a second caller waits and then finds the
  // fresh state instead of measuring again.
  platform::MutexLock lock(mutex_);
  const double now = platform::Clock::current()->now();
  // On a system below the required major version this stays false, localAuthenticationInfo_ stays
  // empty, and the status rests on the keychain probe alone.
  const bool measureLocal = hasLocalAuthentication_ && (!localAuthenticationInfo_ || hasEnteredBackground_);
  // The comparison is strict: a probe made at 100 expires at 105, is still used at exactly 105,
  // and is repeated after that.
  const bool measureKeychainNow = hasKeychain_ && (!keychainInfo_ || keychainExpireTime_ < now);
  if (!measureLocal && !measureKeychainNow && cachedState_) return cachedState_;

  if (measureKeychainNow && measureLocal) {
    if (!workQueue_) workQueue_ = platform::DispatchQueue::serial(kWorkQueueLabel);
    auto done = std::make_shared<platform::DispatchSemaphore>(0);
    // The block fills this dictionary before it signals and the caller reads it only after the
    // wait, so it needs no lock. The block must not touch members guarded by mutex_: the waiting
    // caller holds that lock, and both would stand still.
    auto probe = std::make_shared<Dictionary>();
    auto self = shared_from_this();
    keychainExpireTime_ = now + kMDMPasscodeKeychainValiditySeconds;
    workQueue_->async([self, probe, done] {
      *probe = self->measureKeychain();
      done->signal();
    });
    // A background notification arriving during the measurement blocks on mutex_ and sets the flag
    // again afterwards, so clearing it here does not lose that event.
    hasEnteredBackground_ = false;
    if (auto local = measureLocalAuthentication()) localAuthenticationInfo_ = std::move(local);
    done->wait();
    keychainInfo_ = *probe;
  } else if (measureKeychainNow) {
    keychainExpireTime_ = now + kMDMPasscodeKeychainValiditySeconds;
    keychainInfo_ = measureKeychain();
  } else if (measureLocal) {
    hasEnteredBackground_ = false;
    if (auto local = measureLocalAuthentication()) localAuthenticationInfo_ = std::move(local);
  }
  // A new object is built rather than the old one changed, so states handed out earlier keep their
  // values.
  cachedState_ = std::make_shared<MDMPasscodeState>(statusForMeasurements(localAuthenticationInfo_, keychainInfo_),
                                                    infoForMeasurements(localAuthenticationInfo_, keychainInfo_));
  return cachedState_;
}

// Records 1 or 0 as the result. The error domain and code are added only when the check is refused
// and a domain is given, so their absence does not mean success.
std::optional<Dictionary> MDMPasscodeCache::measureLocalAuthentication() {
  const platform::DeviceInfo device = platform::DeviceInfo::current();
  Dictionary info{{kResultKey, Value(device.canEvaluateDeviceOwnerAuthentication ? 1 : 0)}};
  if (!device.canEvaluateDeviceOwnerAuthentication && !device.deviceOwnerAuthenticationErrorDomain.empty()) {
    info.set(kErrorDomainKey, Value(device.deviceOwnerAuthenticationErrorDomain));
    info.set(kErrorCodeKey, Value(device.deviceOwnerAuthenticationErrorCode));
  }
  return info;
}

Dictionary MDMPasscodeCache::measureKeychain() {
  const platform::Keychain keychain = platform::Keychain::standard();
  platform::KeychainAttributes add;
  add.itemClass = platform::kSecClassGenericPassword;
  add.service = kProbeService;
  add.account = kProbeAccount;
  add.accessible = platform::kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly;
  platform::KeychainAttributes remove;
  remove.itemClass = platform::kSecClassGenericPassword;
  remove.service = kProbeService;
  remove.account = kProbeAccount;
  const std::string value = kProbeValue;
  const platform::Data data(value.begin(), value.end());
  // The raw status is what gets recorded: success means the item could be stored. If the retry
  // after a duplicate fails too, that second status is the result.
  std::int32_t status = keychain.add(add, data);
  if (status == platform::errSecDuplicateItem) {
    // A probe left by an interrupted earlier measurement.
    (void)keychain.remove(remove);
    status = keychain.add(add, data);
  }
  // The result of the removal is ignored because a leftover item is dealt with by the duplicate
  // branch of the next probe.
  if (status == platform::errSecSuccess) (void)keychain.remove(remove);
  return Dictionary{{kResultKey, Value(static_cast<std::int64_t>(status))}};
}

// The local-authentication result decides alone whenever it is present, even if the keychain probe
// says otherwise. The probe counts only without it, and a status outside the listed ones gives
// "UNCHECKED" rather than a guess.
std::string MDMPasscodeCache::statusForMeasurements(const std::optional<Dictionary>& localAuthentication,
                                                    const std::optional<Dictionary>& keychain) {
  if (localAuthentication) {
    return localAuthentication->get(kResultKey).boolValue() ? kMDMPasscodeStatusYes : kMDMPasscodeStatusNo;
  }
  if (!keychain) return kMDMPasscodeStatusUnchecked;
  const std::int64_t status = keychain->get(kResultKey).integerValue();
  if (status == platform::errSecSuccess) return kMDMPasscodeStatusYes;
  if (status == platform::errSecNotAvailable || status == platform::errSecAuthFailed || status == platform::errSecDecode) {
    return kMDMPasscodeStatusNo;
  }
  return kMDMPasscodeStatusUnchecked;
}

// Sorted keys make equal measurements give equal strings. With neither measurement the JSON is
// "{}", which encodes to the same "e30=" that the failure paths return.
std::string MDMPasscodeCache::infoForMeasurements(const std::optional<Dictionary>& localAuthentication,
                                                  const std::optional<Dictionary>& keychain) {
  Dictionary info;
  if (localAuthentication) info.set(kLocalAuthenticationKey, Value(*localAuthentication));
  if (keychain) info.set(kKeychainKey, Value(*keychain));
  auto json = platform::writeJSON(Value(info), platform::JSONWritingSortedKeys);
  if (!json || json->empty()) return kMDMPasscodeEmptyInfo;
  std::string encoded = webSafeBase64(*json);
  return encoded.empty() ? kMDMPasscodeEmptyInfo : encoded;
}

}  // namespace signin
