/*
 * Stores settings by key in the platform's preferences and reports refused keys and values to the
 * console. One mutex guards the mode, the current store object and the backup flag; reads and
 * writes fetch the store pointer under it and then work on the store unlocked. Writing nil and
 * removing a key share one path. Synchronising flushes the store, then tries to exclude the
 * preference file from backups until that has succeeded once.
 */
#include "analytics/base/user_defaults.h"

#include <cstdio>

#include "analytics/base/files.h"
#include "foundation/utilities/console_logger.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"

using utilities::UTLLoggerWrite;

namespace analytics {
namespace {

constexpr std::string_view kConsoleService = "<VerUravavezive>";
constexpr const char* kUsePreferencesLibraryKey = "UseCFPreferencesLibrary";
constexpr std::int64_t kCodeExcludeFailed = 41000;
constexpr std::int64_t kCodeInvalidGetKey = 41001;
constexpr std::int64_t kCodeInvalidSetKey = 41002;
constexpr std::int64_t kCodeInvalidValue = 41003;
constexpr std::int64_t kCodeSyncFailed = 41004;
constexpr const char* kExcludeFailedText = "Failed to exclude preferences file from backup. Error code %@";
constexpr const char* kInvalidGetKeyText = "Cannot get object for invalid user default key.";
constexpr const char* kInvalidSetKeyText = "Cannot set object for invalid user default key.";
constexpr const char* kInvalidValueText =
    "Cannot set invalid object to user defaults. Must be a string or number or an array. Value %@";
constexpr const char* kSyncFailedText = "Cannot synchronize user defaults to disk";

// Pads to six digits, so 41000 gives "I-ACS041000". The cast makes the argument match %ld whatever
// type std::int64_t is.
std::string codeText(std::int64_t code) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "I-ACS%06ld", static_cast<long>(code));
  return buf;
}

void console(std::int64_t level, std::int64_t code, std::string text) {
  UTLLoggerWrite(level, kConsoleService, false, codeText(code), text, std::nullopt);
}

std::string withValue(const char* format, const std::string& value) {
  std::string text(format);
  auto at = text.find("%@");
  if (at != std::string::npos) text.replace(at, 2, value);
  return text;
}

// Dictionaries, dates and data pass as well as strings, numbers and arrays. Only the outer type is
// tested, not the elements of a collection.
bool isStorable(const platform::Value& v) {
  return v.isString() || v.isNumber() || v.isArray() || v.isDictionary() || v.isDate() || v.isData();
}

}  // namespace

bool MSRUserDefaults::userPreferenceEnabled() {
  static const bool enabled = [] {
    platform::Value v = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(kUsePreferencesLibraryKey);
    // A value of another type, such as the string "NO", counts as not set and gives true.
    return v.isNumber() ? v.boolValue() : true;
  }();
  return enabled;
}

std::shared_ptr<MSRUserDefaults> MSRUserDefaults::standardUserDefaults() {
  static const std::shared_ptr<MSRUserDefaults> store = [] {
    auto s = std::make_shared<MSRUserDefaults>();
    // With the flag already true, synchronize() skips the exclusion step for this store.
    s->setIsPreferenceFileExcluded(true);
    return s;
  }();
  return store;
}

MSRUserDefaults::MSRUserDefaults(const std::string& suiteName)
    : MSRUserDefaults(suiteName, userPreferenceEnabled()) {}

MSRUserDefaults::MSRUserDefaults(const std::string& suiteName, bool useCFPreferencesLibrary)
    : suiteName_(suiteName), appNameRef_(suiteName) {
  platform::MutexLock lock(mutex_);
  useCFPreferencesLibrary_ = useCFPreferencesLibrary;
  store_ = storeForMode(useCFPreferencesLibrary);
}

// Both modes address the same per-name preferences here: the named domain (or the application's own
// for an empty name), or the suite object of that name (or the standard one).
std::shared_ptr<platform::UserDefaults> MSRUserDefaults::storeForMode(bool useLibrary) const {
  // The mode matters only without a suite name: "" gives the application's domain in library mode
  // and the standard object otherwise, while "x" gives the same named store in both. No lock is
  // taken here, since the callers already hold the mutex.
  if (useLibrary || !suiteName_.empty()) return std::make_shared<platform::UserDefaults>(appNameRef_);
  return platform::UserDefaults::standardUserDefaults();
}

// The returned pointer keeps the store alive even if a mode switch replaces it while the caller is
// using it.
std::shared_ptr<platform::UserDefaults> MSRUserDefaults::store() const {
  platform::MutexLock lock(mutex_);
  return store_;
}

bool MSRUserDefaults::useCFPreferencesLibrary() const {
  platform::MutexLock lock(mutex_);
  return useCFPreferencesLibrary_;
}

void MSRUserDefaults::setUseCFPreferencesLibrary(bool use) {
  platform::MutexLock lock(mutex_);
  // Setting the current mode again keeps the store object. A real switch synchronises the old
  // object first, so that its pending writes are flushed before the new one takes over.
  if (use == useCFPreferencesLibrary_) return;
  (void)store_->synchronize();
  useCFPreferencesLibrary_ = use;
  store_ = storeForMode(use);
}

bool MSRUserDefaults::isPreferenceFileExcluded() const {
  platform::MutexLock lock(mutex_);
  return isPreferenceFileExcluded_;
}

void MSRUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  platform::MutexLock lock(mutex_);
  isPreferenceFileExcluded_ = excluded;
}

platform::Value MSRUserDefaults::objectForKey(const std::string& key) {
  if (key.empty()) {
    console(4, kCodeInvalidGetKey, kInvalidGetKeyText);
    return {};
  }
  return store()->objectForKey(key);
}

void MSRUserDefaults::setObject(const platform::Value& value, const std::string& key) {
  if (key.empty()) {
    console(4, kCodeInvalidSetKey, kInvalidSetKeyText);
    return;
  }
  // Nil means removal, which removeObjectForKey() relies on. An empty key has been refused by now,
  // so a removal with one is logged as 41002 too.
  if (value.isNil()) {
    store()->removeObjectForKey(key);
    return;
  }
  if (!isStorable(value)) {
    console(4, kCodeInvalidValue, withValue(kInvalidValueText, value.description()));
    return;
  }
  store()->setObject(value, key);
}

void MSRUserDefaults::removeObjectForKey(const std::string& key) { setObject(platform::Value(), key); }

void MSRUserDefaults::clearAllData() {
  if (!useCFPreferencesLibrary()) {
    std::string domain = suiteName_.empty() ? platform::Bundle::mainBundle()->bundleIdentifier() : suiteName_;
    platform::UserDefaults::standardUserDefaults()->removePersistentDomainForName(domain);
    (void)store()->synchronize();  // picks up the removal
    return;
  }
  for (const std::string& key : store()->dictionaryRepresentation().keys()) store()->removeObjectForKey(key);
}

bool MSRUserDefaults::synchronize() {
  bool ok = store()->synchronize();
  if (!ok && useCFPreferencesLibrary()) console(3, kCodeSyncFailed, kSyncFailedText);
  std::string path = MSRPreferencesPlistPath(suiteName_);
  // Locked only at this point, because store() and useCFPreferencesLibrary() above take the same
  // mutex themselves.
  platform::MutexLock lock(mutex_);
  // While the file does not exist yet the flag stays false and the next call tries again. A failed
  // exclusion does the same and leaves the returned result unchanged.
  if (!isPreferenceFileExcluded_ && !path.empty() && platform::files::exists(path)) {
    platform::Error error;
    if (MSRExcludePathFromBackup(path, &error)) {
      isPreferenceFileExcluded_ = true;
    } else {
      console(4, kCodeExcludeFailed, withValue(kExcludeFailedText, std::to_string(error.code)));
    }
  }
  return ok;
}

}  // namespace analytics
