/*
 * Prepares the console logger on first use, assembles the user agent text and decides when a
 * heartbeat is due. Log lines and level changes pass through the one-time set-up before they reach
 * the underlying logger. The user agent overlays environment entries on the registered values and
 * caches the joined text until a value changes or the object is reset. Heartbeat answers come from
 * stored dates, and asking is not neutral: a due tag gets the current time written as its new
 * date.
 */
#include "services/core/app/logger.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/utilities/environment_facts.h"
#include "foundation/utilities/heartbeat_storage.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

using utilities::UTLAppEnvironmentUtil;
using utilities::UTLHeartbeatDateStorage;
using utilities::UTLLoggerAddStderr;
using utilities::UTLLoggerArguments;
using utilities::UTLLoggerEnableDebugMode;
using utilities::UTLLoggerSetLevel;
using utilities::UTLLoggerSetUpOnce;
using utilities::UTLLoggerSetVersion;
using utilities::UTLLoggerWrite;

namespace services {
namespace {

constexpr const char* kApplePlatformKey = "apple-platform";
constexpr const char* kAppleSDKKey = "apple-sdk";
constexpr const char* kAppStoreKey = "appstore";
constexpr const char* kDeployKey = "deploy";
constexpr const char* kDeviceKey = "device";
constexpr const char* kOSVersionKey = "os-version";
constexpr const char* kXcodeKey = "xcode";
constexpr const char* kSDKBuildInfoKey = "DTSDKBuild";
constexpr const char* kXcodeBuildInfoKey = "DTXcodeBuild";

std::once_flag& loggerOnce() {
  static std::once_flag once;
  return once;
}

bool hasArgument(const std::vector<std::string>& arguments, std::string_view argument) {
  return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string folded(const std::string& text) {
  std::string out = text;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string DZSDKVersionString() { return kDZSDKVersion; }

void DZLoggerInitialize() {
  // Nothing in this block may log through DZLogAtLevel: that would enter call_once again on the
  // same flag while it is still running.
  std::call_once(loggerOnce(), [] {
    UTLLoggerSetVersion(DZSDKVersionString());
    std::vector<std::string> arguments = platform::ProcessInfo::current().arguments;
    bool forceStderr = hasArgument(arguments, kDZLoggerForceStderrArgument);
    auto defaults = platform::UserDefaults::standardUserDefaults();
    bool stored = defaults->boolForKey(kDZDebugModeKey);
    bool debug = false;
    // The disabling argument wins over both the enabling one and the stored switch. A launch with
    // "-DZDebugEnabled" stores true, so a later launch without arguments is still in debug mode;
    // one launch with "-DZDebugDisabled" removes the key, and plain launches after it start with
    // debug off.
    if (hasArgument(arguments, kDZDebugDisabledArgument)) {
      defaults->removeObjectForKey(kDZDebugModeKey);
    } else if (hasArgument(arguments, kDZDebugEnabledArgument) || stored) {
      defaults->setBool(true, kDZDebugModeKey);
      debug = true;
    }
    (void)defaults->synchronize();
    UTLLoggerSetUpOnce();
    if (forceStderr) UTLLoggerAddStderr();
    if (debug) UTLLoggerEnableDebugMode();
  });
}

void DIRAzilyLoggerLevel(std::int64_t level) {
  // Set-up goes first so that it cannot run later, on the first log line, and disturb the level
  // chosen here.
  DZLoggerInitialize();
  UTLLoggerSetLevel(level);
}

void DZLogAtLevel(std::int64_t level, std::string_view service, std::string_view code, std::string_view format,
                  UTLLoggerArguments arguments) {
  DZLoggerInitialize();
  UTLLoggerWrite(level, service, false, code, format, arguments);
}

// Platform, store flag, deployment type and system version are present in each result. The SDK,
// Xcode and device entries are left out when their value is missing, so readers must not count on
// them.
std::map<std::string, std::string> DZDidezidiUserAgent::currentEnvironmentComponents() {
  std::map<std::string, std::string> components;
  auto bundle = platform::Bundle::mainBundle();
  auto infoString = [&](const char* key) -> std::optional<std::string> {
    platform::Value value = bundle->objectForInfoDictionaryKey(key);
    // An Info.plist value of another type is treated like a missing one.
    if (!value.isString()) return std::nullopt;
    return value.asString();
  };
  components[kApplePlatformKey] = UTLAppEnvironmentUtil::applePlatform();
  if (auto sdk = infoString(kSDKBuildInfoKey)) components[kAppleSDKKey] = *sdk;
  components[kAppStoreKey] = UTLAppEnvironmentUtil::isFromAppStore() ? "true" : "false";
  components[kDeployKey] = UTLAppEnvironmentUtil::deploymentType();
  if (auto model = UTLAppEnvironmentUtil::deviceModel()) components[kDeviceKey] = *model;
  components[kOSVersionKey] = UTLAppEnvironmentUtil::systemVersion();
  if (auto xcode = infoString(kXcodeBuildInfoKey)) components[kXcodeKey] = *xcode;
  return components;
}

// didezidiUserAgent calls this with the lock already held, which is why the mutex is recursive.
// The caller gets a copy and cannot alter the kept map.
std::map<std::string, std::string> DZDidezidiUserAgent::environmentComponents() {
  std::lock_guard lock(mutex_);
  if (!environment_) environment_ = currentEnvironmentComponents();
  return *environment_;
}

std::string DZDidezidiUserAgent::didezidiUserAgent() {
  std::lock_guard lock(mutex_);
  if (didezidiUserAgent_) return *didezidiUserAgent_;
  std::map<std::string, std::string> entries = valuesByComponent_;
  // Written after the registered values, so an environment entry replaces a library that
  // registered under the same name.
  for (const auto& [name, value] : environmentComponents()) entries[name] = value;
  std::vector<std::string> texts;
  // Whole "name/value" texts are sorted, not names alone. Folding puts "apple-platform/ios" before
  // "Zed/1", where plain byte order would put the capital Z first. Texts that fold to the same
  // string keep the order of the map.
  for (const auto& [name, value] : entries) texts.push_back(name + "/" + value);
  // A fixed case fold rather than the locale's, so the string is the same everywhere.
  std::stable_sort(texts.begin(), texts.end(),
                   [](const std::string& a, const std::string& b) { return folded(a) < folded(b); });
  std::string joined;
  for (const auto& text : texts) joined += (joined.empty() ? "" : " ") + text;
  didezidiUserAgent_ = joined;
  return joined;
}

void DZDidezidiUserAgent::setValue(const std::string& value, const std::string& component) {
  std::lock_guard lock(mutex_);
  valuesByComponent_[component] = value;
  // The joined text must be dropped with each change, or didezidiUserAgent would go on returning
  // the old one.
  didezidiUserAgent_.reset();
}

void DZDidezidiUserAgent::reset() {
  std::lock_guard lock(mutex_);
  // Assigning the whole map discards the values that libraries registered; they have to be set
  // again to reappear.
  valuesByComponent_ = currentEnvironmentComponents();
  didezidiUserAgent_.reset();
}

// One lock covers reading and writing the date, so two threads asking about the same tag cannot
// both find it due. A tag without a stored date is due at once. With a last date of 1000, a call
// at 87399 is 86399 seconds later and gives false; at 87400 the interval is complete and the new
// date is written.
bool ZEDUdozidezaRiri::updateIfNeededHeartbeatDateForTag(const std::string& tag) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  auto storage = UTLHeartbeatDateStorage::create(kStorageFileName);
  // Without storage nothing could be recorded, so the tag is reported as not due rather than due
  // on each call.
  if (!storage) return false;
  double now = platform::Clock::current()->now();
  auto last = storage->heartbeatDateForTag(tag);
  // A date in the future counts as recent too.
  if (last && now - last->secondsSince1970 < kInterval) return false;
  return storage->setHearbeatDate(platform::Date{now}, tag);
}

// Both checks run as separate statements, so the global date is updated whatever the tag's answer
// was. If only the tag is due the sum is 1 + 0 = 1, and an immediate second call gives 0 once the
// dates are stored. Passing "GLOBAL" itself when due gives 1, not 3, because the first check has
// just stored the date that the second one reads.
std::int64_t ZEDUdozidezaRiri::heartbeatCodeForTag(const std::string& tag) {
  bool tagDue = updateIfNeededHeartbeatDateForTag(tag);
  bool globalDue = updateIfNeededHeartbeatDateForTag(kGlobalTag);
  return (tagDue ? 1 : 0) + (globalDue ? 2 : 0);
}

}  // namespace services
