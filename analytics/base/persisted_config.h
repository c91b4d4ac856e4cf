// Persisted measurement settings. `MSRPersistentDictionary` keeps a property-list file under the
// measurement folder and writes it at most once per second (from the first change), on its own queue,
// atomically, owner-only; pending changes are written when it goes away. `MSRPersistedConfig` is the
// engine's typed store over a back end chosen at creation (that file, or the user-defaults suite),
// every access serialised on its queue "MSRPersistedConfig", with writes flushed one second after the
// last change on the current clock; pending writes are flushed when it goes away. Thread-safe; a
// setter must not be called from a block running on the config's own queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/base/config_store.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"

namespace analytics {

class MSRPersistentDictionary final : public MSRConfigStore,
                                      public std::enable_shared_from_this<MSRPersistentDictionary> {
 public:
  // nullptr for an empty name or when the folder cannot be made (console 43004).
  static std::shared_ptr<MSRPersistentDictionary> initWithFileName(const std::string& fileName);
  ~MSRPersistentDictionary() override;

  platform::Value objectForKey(const std::string& key) override;
  void setObject(const platform::Value& value, const std::string& key) override;
  void removeObjectForKey(const std::string& key) override { setObject(platform::Value(), key); }
  void clearAllData() override;
  bool synchronize() override { return true; }  // writes happen through the delayed persistence only

  void schedulePersistToDisk();
  void persistToDisk();
  bool hasPendingPersistence() const;
  const std::string& path() const { return path_; }

 private:
  MSRPersistentDictionary(std::string path, platform::Dictionary content);
  void schedulePersistToDiskLocked() PL_REQUIRES(mutex_);
  std::string path_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  mutable platform::Mutex mutex_;
  platform::Dictionary content_ PL_GUARDED_BY(mutex_);
  bool hasPendingPersistence_ PL_GUARDED_BY(mutex_) = false;
};

class MSRPersistedConfig : public std::enable_shared_from_this<MSRPersistedConfig> {
 public:
  static constexpr const char* kSuiteName = "com.zuderu.vov.measurement";

  // The application-support switch of the remote configuration, read when a config is created. The
  // remote configuration installs its reader; until then the switch is off (its default).
  static void setApplicationSupportSwitch(std::function<bool()> reader);
  // Source of the midnight offset's random draw: a uniform integer in [0, 86,400,000). Tests inject one.
  static void setRandomSource(std::function<std::uint64_t()> source);

  static std::shared_ptr<MSRPersistedConfig> sharedInstance();
  // nullptr for an empty name.
  static std::shared_ptr<MSRPersistedConfig> initWithSuiteName(const std::string& suiteName);
  ~MSRPersistedConfig();

  const std::string& name() const { return name_; }
  const std::shared_ptr<MSRConfigStore>& backEnd() const { return store_; }

  bool boolForKey(const std::string& key);
  std::int64_t int64ForKey(const std::string& key);
  std::int64_t int64ForKeyUserDefault(const std::string& key, MSRConfigStore& store);
  double doubleForKey(const std::string& key);
  std::optional<std::string> stringForKey(const std::string& key);
  std::optional<platform::Dictionary> dictionaryForKey(const std::string& key);
  void setBool(bool value, const std::string& key);
  void setInt64(std::int64_t value, const std::string& key);
  void setDouble(double value, const std::string& key);
  void setString(const std::optional<std::string>& value, const std::string& key);
  void setDictionary(const std::optional<platform::Dictionary>& value, const std::string& key);

  void clearValues();
  void synchronizeToDisk();
  void scheduleSynchronizeToDisk();  // on the queue
  void cancelScheduledSynchronize();
  // How many flushes ran (for tests of the write-behind).
  std::uint64_t flushCount() const;

  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double v);
  platform::Value searchAdCampaignValue();
  void setSearchAdCampaignValue(const platform::Value& v);
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double v);
  std::int64_t searchAdRetryCount();
  void setSearchAdRetryCount(std::int64_t v);
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& v);
  std::optional<std::string> appIDFromVOV();
  void setAppIDFromVOV(const std::optional<std::string>& v);
  std::optional<std::string> appIDFromDuDid();
  void setAppIDFromDuDid(const std::optional<std::string>& v);
  std::optional<std::string> hashedResettableDeviceID();
  void setHashedResettableDeviceID(const std::optional<std::string>& v);
  std::int64_t measurementEnabledState();
  void setMeasurementEnabledState(std::int64_t v);
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double v);
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double v);
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double v);
  std::optional<std::string> appVersion();
  void setAppVersion(const std::optional<std::string>& v);
  std::optional<std::string> osVersion();
  void setOSVersion(const std::optional<std::string>& v);
  double midnightOffset();
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double v);
  std::int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(std::int64_t v);
  platform::Value configServerLastModifiedString();
  void setConfigServerLastModifiedString(const std::optional<std::string>& v);
  platform::Value loadTimestampValue();
  void setLoadTimestampValue(const platform::Value& v);
  platform::Value allowPersonalizedAds();
  void setAllowPersonalizedAds(const platform::Value& v);
  std::optional<std::string> didezidiFeatureRollouts();
  void setDidezidiFeatureRollouts(const std::optional<std::string>& v);
  platform::Value deferredDeepLinkRetrievalComplete();
  void setDeferredDeepLinkRetrievalComplete(const platform::Value& v);
  std::int64_t deferredDeepLinkRetryCount();
  void setDeferredDeepLinkRetryCount(std::int64_t v);
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool v);
  bool unmatchedFirstOpenWithoutIDFA();
  void setUnmatchedFirstOpenWithoutIDFA(bool v);
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double v);
  std::int64_t sessionNumber();
  void setSessionNumber(std::int64_t v);
  std::optional<platform::Dictionary> defaultEventParameters();
  void setDefaultEventParameters(const std::optional<platform::Dictionary>& v);

 private:
  MSRPersistedConfig(std::string name, std::shared_ptr<MSRConfigStore> store);
  platform::Value objectOnQueue(const std::string& key);
  void setObjectWithoutFlush(const platform::Value& value, const std::string& key);
  std::string name_;
  std::shared_ptr<MSRConfigStore> store_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  // Touched only on the queue.
  std::uint64_t generation_ = 0;
  bool pending_ = false;
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace analytics
