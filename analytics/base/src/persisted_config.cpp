/*
 * Keeps measurement settings under string keys and writes them to disk shortly after they change.
 * MSRPersistedConfig chooses its store when it is created, either MSRPersistentDictionary, a plist
 * in application support, or MSRUserDefaults, and first moves existing data to that side. Its
 * keyed getters and setters, such as boolForKey and setInt64, run on its serial queue; blocks
 * already on that queue use store_ directly. MSRPersistentDictionary guards its content with a
 * mutex of its own and schedules its own writes.
 */
#include "analytics/base/persisted_config.h"

#include <cstdio>
#include <random>

#include "analytics/base/files.h"
#include "analytics/base/monitor.h"
#include "analytics/base/user_defaults.h"
#include "foundation/utilities/console_logger.h"
#include "platform/foundation/plist.h"
#include "platform/system/files.h"

using utilities::UTLLoggerWrite;

namespace analytics {
namespace {

constexpr std::string_view kConsoleService = "<VerUravavezive>";
constexpr const char* kDictionaryQueueLabel = "MSRPersistentDictionary";
constexpr const char* kConfigQueueLabel = "MSRPersistedConfig";
// Used by both classes with different effect: the dictionary counts from the first unsaved change,
// the config from the latest one.
constexpr double kWriteDelaySeconds = 1.0;
constexpr std::int64_t kCodePersistFailed = 43000;
constexpr std::int64_t kCodeInvalidGetKey = 43001;
constexpr std::int64_t kCodeInvalidSetKey = 43002;
constexpr std::int64_t kCodeInvalidValue = 43003;
constexpr std::int64_t kCodeNoFolder = 43004;
constexpr const char* kPersistFailedText = "Cannot persist configs to disk";
constexpr const char* kInvalidGetKeyText = "Cannot get object for invalid config key.";
constexpr const char* kInvalidSetKeyText = "Cannot set object for invalid config key.";
constexpr const char* kInvalidValueText =
    "Cannot set invalid object to config. Must be a string, number, array, dictionary, date, or data. Value %@";
constexpr const char* kNoFolderText = "Cannot create subdirectories for config plist files.";
constexpr std::int64_t kCodeSharedNil = 27001;
constexpr std::int64_t kCodeUnsupportedDictionary = 27002;
constexpr const char* kSharedNilText = "PersistedConfig's shared instance is nil";
constexpr const char* kUnsupportedDictionaryText = "Unsupported value passed in dictionary";

// These strings are the keys inside the stored data, so changing one leaves values saved under the
// old key unread.
constexpr const char* kKeyLastDeleteStale = "/zuderu/measurement/last_delete_stale";
constexpr const char* kKeySearchAdCampaign = "/zuderu/measurement/is_search_ad_campaign";
constexpr const char* kKeySearchAdLastAttempt = "/zuderu/measurement/search_ad_last_attempt_timestamp";
constexpr const char* kKeySearchAdRetries = "/zuderu/measurement/search_ad_number_of_retries";
constexpr const char* kKeyAppInstanceID = "/zuderu/measurement/app_instance_id";
constexpr const char* kKeyVOVAppID = "/zuderu/measurement/vov_app_id";
constexpr const char* kKeyDuDidAppID = "/zuderu/measurement/dudid_app_id";
constexpr const char* kKeyHashedIDFA = "/zuderu/measurement/hashed_idfa";
constexpr const char* kKeyEnabledState = "/zuderu/measurement/measurement_enabled_state";
constexpr const char* kKeyLastBackoff = "/zuderu/measurement/last_backoff";
constexpr const char* kKeyLastSuccessfulUpload = "/zuderu/measurement/last_successful_upload";
constexpr const char* kKeyLastFailedUpload = "/zuderu/measurement/last_failed_upload";
constexpr const char* kKeyAppVersion = "/zuderu/measurement/app_version";
constexpr const char* kKeyOSVersion = "/zuderu/measurement/os_version";
constexpr const char* kKeyMidnightOffset = "/zuderu/measurement/midnight_offset";
constexpr const char* kKeyLastMonitorSample = "/zuderu/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* kKeyFirstOpen = "/zuderu/measurement/first_open_timestamp_ms";
constexpr const char* kKeyLastModified = "/zuderu/measurement/last_modified_since_key";
constexpr const char* kKeyLoadTimestamp = "/zuderu/measurement/load_timestamp";
constexpr const char* kKeyPersonalizedAds = "/zuderu/measurement/allow_personalized_ads";
constexpr const char* kKeyFeatureRollouts = "/zuderu/measurement/didezidi_feature_rollouts";
constexpr const char* kKeyDeepLinkComplete = "/zuderu/measurement/deep_link_retrieval_complete";
constexpr const char* kKeyDeepLinkRetries = "/zuderu/measurement/deep_link_retry_count";
constexpr const char* kKeyLastAdIDReset = "/zuderu/measurement/set_last_advertising_id_reset";
constexpr const char* kKeyUnmatchedFirstOpen = "/zuderu/measurement/unmatched_first_open";
constexpr const char* kKeyLastEngagementEnd = "/zuderu/measurement/last_engagement_end";
constexpr const char* kKeySessionNumber = "/zuderu/measurement/session_number";
constexpr const char* kKeyDefaultEventParameters = "/zuderu/measurement/default_event_parameters";

std::string codeText(std::int64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "I-ACS%06ld", static_cast<long>(code));
  return buf;
}

// Goes straight to the console logger, not through MSRMonitor and its sink. The level is therefore
// the console's own, where 3 is an error and 4 a warning.
void console(std::int64_t level, std::int64_t code, const std::string& text) {
  UTLLoggerWrite(level, kConsoleService, false, codeText(code), text, std::nullopt);
}

bool isStorable(const platform::Value& v) {
  return v.isString() || v.isNumber() || v.isArray() || v.isDictionary() || v.isDate() || v.isData();
}

// Checks containers to their full depth: one unsupported element deep inside an array or
// dictionary rejects the whole value.
bool isStorableTree(const platform::Value& v) {
  if (!isStorable(v)) return false;
  if (v.isArray()) {
    for (const auto& e : v.asArray()) {
      if (!isStorableTree(e)) return false;
    }
  }
  if (v.isDictionary()) {
    for (const auto& [k, e] : v.asDictionary()) {
      if (!isStorableTree(e)) return false;
    }
  }
  return true;
}

// Guards the two hooks below. Readers copy the function under the lock and call it after
// releasing, so a hook may take its time or install another hook.
std::mutex gHooksMutex;
std::function<bool()> gApplicationSupportSwitch;
std::function<std::uint64_t()> gRandomSource;

}  // namespace

// ---------- persistent dictionary ----------

std::shared_ptr<MSRPersistentDictionary> MSRPersistentDictionary::initWithFileName(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  std::string path = MSRApplicationSupportPlistPath(fileName);
  if (path.empty()) return nullptr;
  // The folder is made up front because later writes go to this path. The support path always has
  // a folder part, so a slash is found.
  if (!platform::files::createDirectory(path.substr(0, path.find_last_of('/')), true)) {
    console(3, kCodeNoFolder, kNoFolderText);
    return nullptr;
  }
  // A file that is missing, unreadable or not a dictionary is no error; the dictionary starts
  // empty.
  platform::Dictionary content;
  if (auto bytes = platform::files::read(path)) {
    platform::Value v = platform::parsePropertyList(std::span<const std::uint8_t>(*bytes));
    if (v.isDictionary()) content = v.asDictionary();
  }
  // The object must be owned by a shared_ptr, since scheduling relies on weak_from_this.
  return std::shared_ptr<MSRPersistentDictionary>(new MSRPersistentDictionary(path, std::move(content)));
}

MSRPersistentDictionary::MSRPersistentDictionary(std::string path, platform::Dictionary content)
    : path_(std::move(path)), queue_(platform::DispatchQueue::serial(kDictionaryQueueLabel)), content_(std::move(content)) {}

// The delayed block holds only a weak pointer and finds nothing once destruction has begun, so a
// pending write is done here. The lock is released first because persistToDisk takes it again.
MSRPersistentDictionary::~MSRPersistentDictionary() {
  bool pending;
  {
    platform::MutexLock lock(mutex_);
    pending = hasPendingPersistence_;
  }
  if (pending) persistToDisk();
}

platform::Value MSRPersistentDictionary::objectForKey(const std::string& key) {
  if (key.empty()) {
    console(4, kCodeInvalidGetKey, kInvalidGetKeyText);
    return {};
  }
  platform::MutexLock lock(mutex_);
  return content_.get(key);
}

void MSRPersistentDictionary::setObject(const platform::Value& value, const std::string& key) {
  if (key.empty()) {
    console(4, kCodeInvalidSetKey, kInvalidSetKeyText);
    return;
  }
  // A nil value means removal, and a write is scheduled only if something was removed.
  if (value.isNil()) {
    platform::MutexLock lock(mutex_);
    if (content_.remove(key)) schedulePersistToDiskLocked();
    return;
  }
  // Checked before the lock is taken; a refused value leaves the old one in place.
  if (!isStorableTree(value)) {
    std::string text(kInvalidValueText);
    // The text must keep its %@ marker: without it find returns npos and replace throws.
    text.replace(text.find("%@"), 2, value.description());
    console(4, kCodeInvalidValue, text);
    return;
  }
  platform::MutexLock lock(mutex_);
  const platform::Value* old = content_.find(key);
  // Storing an equal value causes no disk write.
  if (old && *old == value) return;
  content_.set(key, value);
  schedulePersistToDiskLocked();
}

void MSRPersistentDictionary::clearAllData() {
  platform::MutexLock lock(mutex_);
  // Clearing an already empty dictionary schedules nothing.
  if (content_.empty()) return;
  content_.clear();
  schedulePersistToDiskLocked();
}

void MSRPersistentDictionary::schedulePersistToDisk() {
  platform::MutexLock lock(mutex_);
  schedulePersistToDiskLocked();
}

// The caller must hold mutex_. Changes at 0 s and 0.5 s share the one write due at 1 s, as the
// second finds the flag already set.
void MSRPersistentDictionary::schedulePersistToDiskLocked() {
  if (hasPendingPersistence_) return;  // the first change fixes the time
  hasPendingPersistence_ = true;
  // Weak, so that a waiting write does not keep the dictionary alive.
  std::weak_ptr<MSRPersistentDictionary> weak = weak_from_this();
  queue_->after(kWriteDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->persistToDisk();
  });
}

// Copies the content under the lock, then encodes and writes without it, so readers and setters
// don't wait for the disk. A failed write is only logged; the values stay in memory and go out
// with the next write.
void MSRPersistentDictionary::persistToDisk() {
  platform::Dictionary copy;
  {
    platform::MutexLock lock(mutex_);
    copy = content_;
    // Cleared together with the copy: a change arriving during the write finds the flag down and
    // schedules a write of its own.
    hasPendingPersistence_ = false;
  }
  auto bytes = platform::writePropertyList(platform::Value(std::move(copy)), platform::PropertyListFormat::Binary);
  if (!bytes || !platform::files::writeAtomically(path_, *bytes)) console(3, kCodePersistFailed, kPersistFailedText);
}

bool MSRPersistentDictionary::hasPendingPersistence() const {
  platform::MutexLock lock(mutex_);
  return hasPendingPersistence_;
}

// ---------- persisted config ----------

void MSRPersistedConfig::setApplicationSupportSwitch(std::function<bool()> reader) {
  std::lock_guard lock(gHooksMutex);
  gApplicationSupportSwitch = std::move(reader);
}

void MSRPersistedConfig::setRandomSource(std::function<std::uint64_t()> source) {
  std::lock_guard lock(gHooksMutex);
  gRandomSource = std::move(source);
}

std::shared_ptr<MSRPersistedConfig> MSRPersistedConfig::sharedInstance() {
  // The back end is chosen here, once: before the remote configuration installs its switch this is the
  // user-defaults suite, the switch's default.
  static const std::shared_ptr<MSRPersistedConfig> shared = initWithSuiteName(kSuiteName);
  // The static is set once, so a null result stays for the life of the process and each call logs
  // it again.
  if (!shared) MSRMonitor::shared().logWithLevel(1, kCodeSharedNil, kSharedNilText);
  return shared;
}

// Picks the store by asking the installed switch; with no switch installed, the answer is user
// defaults. Returns null for an empty name or when the dictionary store can't be created.
std::shared_ptr<MSRPersistedConfig> MSRPersistedConfig::initWithSuiteName(const std::string& suiteName) {
  if (suiteName.empty()) return nullptr;
  std::function<bool()> reader;
  {
    std::lock_guard lock(gHooksMutex);
    reader = gApplicationSupportSwitch;
  }
  std::shared_ptr<MSRConfigStore> store;
  // Existing data is moved before the store is opened, because the store reads what is there at
  // that moment. The result of the move is ignored, so a failed one does not prevent the config
  // from being created.
  if (reader && reader()) {
    (void)MSRMigrateUserDefaultsSuite(suiteName);
    store = MSRPersistentDictionary::initWithFileName(suiteName);
  } else {
    (void)MSRRestoreUserDefaultsSuite(suiteName);
    store = std::make_shared<MSRUserDefaults>(suiteName);
  }
  if (!store) return nullptr;
  return std::shared_ptr<MSRPersistedConfig>(new MSRPersistedConfig(suiteName, std::move(store)));
}

MSRPersistedConfig::MSRPersistedConfig(std::string name, std::shared_ptr<MSRConfigStore> store)
    : name_(std::move(name)), store_(std::move(store)), queue_(platform::DispatchQueue::serial(kConfigQueueLabel)) {}

// Pending changes are written now rather than dropped with the cancelled flush.
MSRPersistedConfig::~MSRPersistedConfig() {
  // A waiting flush can no longer lock its weak pointer, so nothing else would write these
  // changes.
  if (pending_) (void)store_->synchronize();
}

std::uint64_t MSRPersistedConfig::flushCount() const { return flushes_.load(); }

platform::Value MSRPersistedConfig::objectOnQueue(const std::string& key) {
  if (key.empty()) return {};
  return queue_->sync([&] { return store_->objectForKey(key); });
}

bool MSRPersistedConfig::boolForKey(const std::string& key) {
  if (key.empty()) return false;
  return queue_->sync([&] { return store_->boolForKey(key); });
}

std::int64_t MSRPersistedConfig::int64ForKey(const std::string& key) { return int64ForKeyUserDefault(key, *store_); }

// Takes the store as an argument so that measurementEnabledState can read the standard defaults on
// this same queue. Missing or non-numeric values give 0, so the result can't tell a stored 0 from
// an absent key.
std::int64_t MSRPersistedConfig::int64ForKeyUserDefault(const std::string& key, MSRConfigStore& store) {
  if (key.empty()) return 0;
  platform::Value v = queue_->sync([&] { return store.objectForKey(key); });
  return v.isNumber() ? v.longLongValue() : 0;
}

double MSRPersistedConfig::doubleForKey(const std::string& key) {
  if (key.empty()) return 0;
  return queue_->sync([&] { return store_->doubleForKey(key); });
}

std::optional<std::string> MSRPersistedConfig::stringForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  return queue_->sync([&] { return store_->stringForKey(key); });
}

std::optional<platform::Dictionary> MSRPersistedConfig::dictionaryForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  return queue_->sync([&] { return store_->dictionaryForKey(key); });
}

void MSRPersistedConfig::setBool(bool value, const std::string& key) {
  // The change and its flush are scheduled in one block, so no other queued access comes between
  // them.
  queue_->sync([&] {
    store_->setBool(value, key);
    scheduleSynchronizeToDisk();
  });
}

void MSRPersistedConfig::setInt64(std::int64_t value, const std::string& key) {
  queue_->sync([&] {
    store_->setObject(platform::Value(static_cast<long long>(value)), key);
    scheduleSynchronizeToDisk();
  });
}

void MSRPersistedConfig::setDouble(double value, const std::string& key) {
  queue_->sync([&] {
    store_->setDouble(value, key);
    scheduleSynchronizeToDisk();
  });
}

void MSRPersistedConfig::setString(const std::optional<std::string>& value, const std::string& key) {
  queue_->sync([&] {
    // No value is passed on as a nil object, which MSRPersistentDictionary treats as removal of
    // the key.
    store_->setObject(value ? platform::Value(*value) : platform::Value(), key);
    scheduleSynchronizeToDisk();
  });
}

void MSRPersistedConfig::setDictionary(const std::optional<platform::Dictionary>& value, const std::string& key) {
  queue_->sync([&] {
    // The whole dictionary is checked first: one unsupported value refuses it all, and the
    // previous dictionary stays. The caller learns of this only through the log.
    if (value && !isStorableTree(platform::Value(*value))) {
      MSRMonitor::shared().logWithLevel(1, kCodeUnsupportedDictionary, kUnsupportedDictionaryText);
      return;
    }
    store_->setObject(value ? platform::Value(*value) : platform::Value(), key);
    scheduleSynchronizeToDisk();
  });
}

// Leaves pending_ and the flush timer alone, so this change by itself causes no flush from the
// config. MSRPersistentDictionary still schedules its own write when the value differs.
void MSRPersistedConfig::setObjectWithoutFlush(const platform::Value& value, const std::string& key) {
  queue_->sync([&] { store_->setObject(value, key); });
}

void MSRPersistedConfig::clearValues() {
  // As with setObjectWithoutFlush, no flush is scheduled here.
  queue_->sync([&] { store_->clearAllData(); });
}

void MSRPersistedConfig::synchronizeToDisk() {
  // Cleared before writing, so the destructor does not synchronize again without a newer change.
  pending_ = false;
  ++flushes_;
  (void)store_->synchronize();
}

// Each change restarts the delay. With changes at 0 s and 0.4 s, the first block wakes at 1 s
// holding generation 1, sees 2 and does nothing; the second flushes at 1.4 s.
void MSRPersistedConfig::scheduleSynchronizeToDisk() {
  std::uint64_t generation = ++generation_;  // a newer change supersedes the pending flush
  pending_ = true;
  // A waiting flush must not keep the config alive; the destructor covers what is pending.
  std::weak_ptr<MSRPersistedConfig> weak = weak_from_this();
  queue_->after(kWriteDelaySeconds, [weak, generation] {
    auto self = weak.lock();
    if (self && self->generation_ == generation) self->synchronizeToDisk();
  });
}

void MSRPersistedConfig::cancelScheduledSynchronize() {
  queue_->sync([&] {
    // The delayed block can't be withdrawn, but the new number makes it do nothing when it wakes.
    ++generation_;
    // Also stops the destructor from flushing. The changed values themselves stay in the store.
    pending_ = false;
  });
}

double MSRPersistedConfig::midnightOffset() {
  // Read, draw and store in one block, so two first readers agree.
  return queue_->sync([&] {
    platform::Value v = store_->objectForKey(kKeyMidnightOffset);
    // Once drawn, the offset is stored and returned by later calls; a missing or non-numeric entry
    // leads to a new draw.
    if (v.isNumber()) return v.doubleValue();
    std::function<std::uint64_t()> source;
    {
      std::lock_guard lock(gHooksMutex);
      source = gRandomSource;
    }
    std::uint64_t draw;
    if (source) {
      // Brings a value from the installed source into the same range as the distribution below, 0
      // to 86399999.
      draw = source() % 86400000;
    } else {
      std::random_device device;
      draw = std::uniform_int_distribution<std::uint64_t>(0, 86399999)(device);
    }
    // Milliseconds to seconds: a draw of 3600500 gives 3600.5, and the result stays below one day,
    // 86400.
    double offset = static_cast<double>(draw) / 1000.0;
    store_->setDouble(offset, kKeyMidnightOffset);
    // Called directly since this block is already on the queue; setDouble would enter the queue a
    // second time.
    scheduleSynchronizeToDisk();
    return offset;
  });
}

// Kept in the standard user defaults, whichever store the config itself uses.
std::int64_t MSRPersistedConfig::measurementEnabledState() {
  return int64ForKeyUserDefault(kKeyEnabledState, *MSRUserDefaults::standardUserDefaults());
}

void MSRPersistedConfig::setMeasurementEnabledState(std::int64_t v) {
  queue_->sync([&] {
    auto standard = MSRUserDefaults::standardUserDefaults();
    standard->setObject(platform::Value(static_cast<long long>(v)), kKeyEnabledState);
    (void)standard->synchronize();
  });
}

platform::Value MSRPersistedConfig::searchAdCampaignValue() { return store_->objectForKey(kKeySearchAdCampaign); }
void MSRPersistedConfig::setSearchAdCampaignValue(const platform::Value& v) {
  // Values that aren't numbers, nil included, are ignored, so this setter can't clear the entry.
  if (v.isNumber()) store_->setObject(v, kKeySearchAdCampaign);
}

// Each macro defines a getter and setter pair for one key; both members must also be declared in
// the class. The double, int64 and string setters schedule a flush.
#define MSR_DOUBLE_KEY(getter, setter, key) \
  double MSRPersistedConfig::getter() { return doubleForKey(key); } \
  void MSRPersistedConfig::setter(double v) { setDouble(v, key); }
#define MSR_INT64_KEY(getter, setter, key) \
  std::int64_t MSRPersistedConfig::getter() { return int64ForKey(key); } \
  void MSRPersistedConfig::setter(std::int64_t v) { setInt64(v, key); }
#define MSR_STRING_KEY(getter, setter, key) \
  std::optional<std::string> MSRPersistedConfig::getter() { return stringForKey(key); } \
  void MSRPersistedConfig::setter(const std::optional<std::string>& v) { setString(v, key); }
// Stored as the number 1 or 0, and an absent key reads as false.
#define MSR_BOOL_AS_INT64_KEY(getter, setter, key) \
  bool MSRPersistedConfig::getter() { return int64ForKey(key) != 0; } \
  void MSRPersistedConfig::setter(bool v) { setInt64(v ? 1 : 0, key); }
// The getter returns the raw value, so a caller can tell an absent key from 0 or false. The setter
// goes through setObjectWithoutFlush and schedules no flush.
#define MSR_OBJECT_KEY(getter, setter, key) \
  platform::Value MSRPersistedConfig::getter() { return objectOnQueue(key); } \
  void MSRPersistedConfig::setter(const platform::Value& v) { setObjectWithoutFlush(v, key); }

MSR_DOUBLE_KEY(lastDeleteStaleBundlesTimestamp, setLastDeleteStaleBundlesTimestamp, kKeyLastDeleteStale)
MSR_DOUBLE_KEY(lastSearchAdLookUpTimestamp, setLastSearchAdLookUpTimestamp, kKeySearchAdLastAttempt)
MSR_INT64_KEY(searchAdRetryCount, setSearchAdRetryCount, kKeySearchAdRetries)
MSR_STRING_KEY(appInstanceID, setAppInstanceID, kKeyAppInstanceID)
MSR_STRING_KEY(appIDFromVOV, setAppIDFromVOV, kKeyVOVAppID)
MSR_STRING_KEY(appIDFromDuDid, setAppIDFromDuDid, kKeyDuDidAppID)
MSR_STRING_KEY(hashedResettableDeviceID, setHashedResettableDeviceID, kKeyHashedIDFA)
MSR_DOUBLE_KEY(lastBackoffTimestamp, setLastBackoffTimestamp, kKeyLastBackoff)
MSR_DOUBLE_KEY(lastSuccessfulUploadTimestamp, setLastSuccessfulUploadTimestamp, kKeyLastSuccessfulUpload)
MSR_DOUBLE_KEY(lastFailedUploadTimestamp, setLastFailedUploadTimestamp, kKeyLastFailedUpload)
MSR_STRING_KEY(appVersion, setAppVersion, kKeyAppVersion)
MSR_STRING_KEY(osVersion, setOSVersion, kKeyOSVersion)
MSR_DOUBLE_KEY(lastMonitorDataSampledTimestamp, setLastMonitorDataSampledTimestamp, kKeyLastMonitorSample)
MSR_INT64_KEY(firstOpenTimestampMilliseconds, setFirstOpenTimestampMilliseconds, kKeyFirstOpen)
MSR_OBJECT_KEY(loadTimestampValue, setLoadTimestampValue, kKeyLoadTimestamp)
MSR_OBJECT_KEY(allowPersonalizedAds, setAllowPersonalizedAds, kKeyPersonalizedAds)
MSR_STRING_KEY(didezidiFeatureRollouts, setDidezidiFeatureRollouts, kKeyFeatureRollouts)
MSR_OBJECT_KEY(deferredDeepLinkRetrievalComplete, setDeferredDeepLinkRetrievalComplete, kKeyDeepLinkComplete)
MSR_INT64_KEY(deferredDeepLinkRetryCount, setDeferredDeepLinkRetryCount, kKeyDeepLinkRetries)
MSR_BOOL_AS_INT64_KEY(shouldSetLastAdvertisingIDResetUserProperty, setShouldSetLastAdvertisingIDResetUserProperty, kKeyLastAdIDReset)
MSR_BOOL_AS_INT64_KEY(unmatchedFirstOpenWithoutIDFA, setUnmatchedFirstOpenWithoutIDFA, kKeyUnmatchedFirstOpen)
MSR_DOUBLE_KEY(lastSessionActivityClockTime, setLastSessionActivityClockTime, kKeyLastEngagementEnd)
MSR_INT64_KEY(sessionNumber, setSessionNumber, kKeySessionNumber)

platform::Value MSRPersistedConfig::configServerLastModifiedString() { return objectOnQueue(kKeyLastModified); }
// Differs from the MSR_OBJECT_KEY setters in that it takes a string and, through setString,
// schedules a flush.
void MSRPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& v) {
  setString(v, kKeyLastModified);
}

std::optional<platform::Dictionary> MSRPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(kKeyDefaultEventParameters);
}
// The rules of setDictionary apply: no value clears the entry, and a dictionary with an
// unsupported value leaves the earlier parameters in force.
void MSRPersistedConfig::setDefaultEventParameters(const std::optional<platform::Dictionary>& v) {
  setDictionary(v, kKeyDefaultEventParameters);
}

}  // namespace analytics
