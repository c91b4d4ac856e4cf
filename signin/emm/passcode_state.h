// Whether the device has a passcode, as a managed-device token request describes it: a status word
// ("YES", "NO", "UNCHECKED") and an information string (the measurements as sorted-key JSON in base64
// with "/" → "_" and "+" → "-", padding kept; "e30=" when there is nothing to encode).
//
// `MDMPasscodeCache` measures two ways: the local-authentication check of the device facts, valid until
// the application enters the background, and a keychain probe item that can only be stored while a
// passcode is set, valid for 5 seconds (on the current clock). A state built from both is reused while
// neither needs measuring. Any thread: callers take turns on the cache's lock; a call that measures both
// ways runs the probe on the work queue and waits for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/notifications/notification_center.h"

namespace signin {

inline constexpr const char* kMDMPasscodeStatusYes = "YES";
inline constexpr const char* kMDMPasscodeStatusNo = "NO";
inline constexpr const char* kMDMPasscodeStatusUnchecked = "UNCHECKED";
inline constexpr const char* kMDMPasscodeEmptyInfo = "e30=";
inline constexpr double kMDMPasscodeKeychainValiditySeconds = 5;

class MDMPasscodeState {
 public:
  MDMPasscodeState(std::string status, std::string info) : status_(std::move(status)), info_(std::move(info)) {}
  // The shared cache's current state.
  static std::shared_ptr<MDMPasscodeState> passcodeState();
  const std::string& status() const { return status_; }
  const std::string& info() const { return info_; }

 private:
  std::string status_;
  std::string info_;
};

class MDMPasscodeCache : public std::enable_shared_from_this<MDMPasscodeCache> {
 public:
  static std::shared_ptr<MDMPasscodeCache> sharedInstance();
  // A cache of its own (tests); it observes the background notification until released.
  static std::shared_ptr<MDMPasscodeCache> create();
  ~MDMPasscodeCache();

  std::shared_ptr<MDMPasscodeState> passcodeState();

  // The status word and information string of these measurements (either may be missing).
  static std::string statusForMeasurements(const std::optional<platform::Dictionary>& localAuthentication,
                                           const std::optional<platform::Dictionary>& keychain);
  static std::string infoForMeasurements(const std::optional<platform::Dictionary>& localAuthentication,
                                         const std::optional<platform::Dictionary>& keychain);

  // The measurements as they stand (nothing before the first).
  std::optional<platform::Dictionary> localAuthenticationInfo() const;
  std::optional<platform::Dictionary> keychainInfo() const;

 private:
  MDMPasscodeCache();
  void applicationDidEnterBackground();
  std::optional<platform::Dictionary> measureLocalAuthentication();
  platform::Dictionary measureKeychain();

  // Constant after construction.
  bool hasLocalAuthentication_ = false;
  bool hasKeychain_ = true;
  platform::ObserverToken backgroundObserver_ = 0;

  mutable platform::Mutex mutex_;
  std::optional<platform::Dictionary> localAuthenticationInfo_ PL_GUARDED_BY(mutex_);
  bool hasEnteredBackground_ PL_GUARDED_BY(mutex_) = false;
  std::optional<platform::Dictionary> keychainInfo_ PL_GUARDED_BY(mutex_);
  double keychainExpireTime_ PL_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<MDMPasscodeState> cachedState_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> workQueue_ PL_GUARDED_BY(mutex_);
};

}  // namespace signin
