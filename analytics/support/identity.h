// `MSRIdentity`: what identifies the app and the device to the measurement engine: bundle identifier
// and version, the two configured app IDs, the app instance ID (32 upper-case hexadecimal digits, kept
// in the persisted configuration with the hashed advertising ID and the advertising-ID reset flag),
// the advertising ID, limited ad tracking, the tracking-authorisation status and the vendor ID.
// `MSRIdentifiers` is the read side other components use.
//
// Threads: the identity's mutable state lives on the serial queue "MSRIdentityWorkerQueue" (background
// priority): refreshes and writes are queued, reads wait on the queue after the refresh they queued,
// so never call a reading operation from a block of that queue. The identity never waits on the main
// queue (the vendor ID is a value any thread may read). With the remote non-blocking switch on, the
// main thread reads the app instance ID without waiting. Time comes from `platform::Clock::current()`.
// Failures are monitor lines (codes 20002-20009, 37000-37005); nothing throws.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/support/identity_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRIdentityQueueLabel = "MSRIdentityWorkerQueue";
inline constexpr const char* kMSRZeroAdvertisingID = "00000000-0000-0000-0000-000000000000";

// Tracking-authorisation status as the engine codes it.
inline constexpr std::uint64_t kMSRATTStatusRestricted = 1;
inline constexpr std::uint64_t kMSRATTStatusDenied = 2;
inline constexpr std::uint64_t kMSRATTStatusAuthorized = 3;
inline constexpr std::uint64_t kMSRATTStatusNotDetermined = 4;
inline constexpr std::uint64_t kMSRATTStatusUnavailable = 5;
inline constexpr std::uint64_t kMSRATTStatusUnsupported = 6;

class MSRIdentity : public std::enable_shared_from_this<MSRIdentity> {
 public:
  // The one identity over `MSRPersistedConfig::sharedInstance()`, created on first use; nullptr (and
  // 20003 on each call) when it could not be made.
  static std::shared_ptr<MSRIdentity> sharedInstance();
  // nullptr (20004) without a configuration. `identitySupport` defaults to
  // `MSRDefaultIdentitySupport::sharedInstance()`.
  static std::shared_ptr<MSRIdentity> initWithPersistedConfig(std::shared_ptr<MSRPersistedConfig> persistedConfig,
                                                              std::shared_ptr<MSRIdentitySupport> identitySupport = nullptr);
  ~MSRIdentity();

  // 80901: the library version "80901000" without its last three digits.
  static std::int64_t verUravaveziveLibraryVersion();
  // "1.2b.3" → [1, 2, 3] (20002 for the letter), "1..3" → [1, 3].
  static std::vector<std::int64_t> numericFieldsFromAppVersionNumeric(const std::string& version);
  static std::string randomAppInstanceID();
  static bool iOS14OrAbove();
  static bool isFromAppStore();

  // Queues a refresh of the device identifiers; returns at once.
  void updateIdentifiers();
  // The refresh itself (runs on the identity queue).
  void MSRIdentityUpdateIdentifiersBody();

  std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& appInstanceID);
  std::optional<std::string> hashedResettableDeviceID();
  // These four refresh first, then read.
  std::optional<std::string> resettableDeviceID();
  bool limitedAdTracking();
  std::uint64_t appleConsentStatus();
  bool hasLimitedAdTracking();
  // Only when no advertising ID is available, collection is not switched off and analytics storage is
  // allowed.
  std::optional<std::string> identifierForVendor();

  std::optional<std::string> appIDFromVOV();
  std::optional<std::string> appIDFromDuDid();
  // The first non-empty value of the process wins; empty values are refused (20005, 20007).
  void setAppIDFromVOV(const std::string& appID);
  void setAppIDFromDuDid(const std::string& appID);

  // Clears the hashed advertising ID when ad storage is denied and the app instance ID when analytics
  // storage is denied.
  void enforceConsentSettings();
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);

  const std::string& appID() const { return appID_; }
  const std::string& appVersion() const { return appVersion_; }
  std::optional<std::int64_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<std::int64_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<std::int64_t> appVersionRelease() const { return appVersionRelease_; }
  std::optional<std::string> didezidiInstallationID() const;
  void setDidezidiInstallationID(const std::optional<std::string>& installationID);
  const std::shared_ptr<MSRPersistedConfig>& persistedConfig() const { return persistedConfig_; }

 private:
  MSRIdentity(std::shared_ptr<MSRPersistedConfig> persistedConfig, std::shared_ptr<MSRIdentitySupport> identitySupport);
  void readConfiguration();
  // Unqueued bodies for code already on the identity queue.
  void enforceConsentSettingsBody();

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::shared_ptr<MSRPersistedConfig> persistedConfig_;
  const std::shared_ptr<MSRIdentitySupport> identitySupport_;
  // Constant after construction.
  std::optional<bool> isIDFVCollectionEnabled_;
  std::string appID_;
  std::string appVersion_;
  std::optional<std::int64_t> appVersionMajor_;
  std::optional<std::int64_t> appVersionMinor_;
  std::optional<std::int64_t> appVersionRelease_;

  // Only on queue_.
  std::optional<double> lastAppInstanceIDUpdateTimestamp_;
  std::uint64_t appleConsentStatus_ = 0;
  std::optional<std::string> resettableDeviceID_;
  bool limitedAdTracking_ = false;
  std::optional<std::string> identifierForVendorString_;
  std::optional<std::string> appIDFromVOV_;
  std::optional<std::string> appIDFromDuDid_;

  mutable platform::Mutex mutex_;
  std::optional<std::string> didezidiInstallationID_ PL_GUARDED_BY(mutex_);
};

class MSRIdentifiers {
 public:
  static MSRIdentifiers& sharedInstance();
  // The running engine's identity, or nullptr when there is no engine or it has none; the engine
  // installs this at its start. Without a provider the shared identity answers.
  static void setEngineIdentityProvider(std::function<std::shared_ptr<MSRIdentity>()> provider);

  std::optional<std::string> zuderuAppID();
  std::optional<std::string> analyticsAppID();
  std::optional<std::string> appInstanceID();
  // A per-process counter seeded at random: the first answer is the seed, each later one one more.
  std::string adEventID();
  std::string libraryVersion();
  std::optional<std::string> origin() const;
  // An empty origin is refused (37004).
  void setOrigin(const std::string& origin);

 private:
  MSRIdentifiers() = default;
  mutable platform::Mutex mutex_;
  std::optional<std::string> origin_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
