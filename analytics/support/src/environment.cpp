/*
 * Reads facts about the device, keeps the time stamp of a stored deep link, and switches off an
 * older library at run time. The device readers log and return an empty result when the model or
 * language is missing. The deep link functions work on two store keys, link and time, that are
 * written and removed together. MSRExpireStoredDeepLink joins the age check and the removal for
 * the standard user defaults.
 */
#include "analytics/support/environment.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "analytics/base/monitor.h"
#include "analytics/base/user_defaults.h"
#include "analytics/support/aeu.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/device.h"

namespace analytics {
namespace {

constexpr const char* kNoDeviceModel = "Failed to get device model";
constexpr const char* kNoLanguage = "Failed to get preferred language";
constexpr const char* kOldLibraryClass = "DORArovuvavodi";
constexpr const char* kSharedInstance = "sharedInstance";
constexpr const char* kSetIsEnabled = "setIsEnabled:";

}  // namespace

MSREnvironmentInfo& MSREnvironmentInfo::sharedInstance() {
  static MSREnvironmentInfo* info = new MSREnvironmentInfo();
  return *info;
}

std::string MSREnvironmentInfo::deviceModel() {
  static std::once_flag once;
  static std::string model;
  // The lookup runs once per process, so an empty result is kept too and logged a single time.
  std::call_once(once, [] {
    model = MSRAEU::deviceModel();
    if (model.empty()) {
      MSRMonitor::shared().logWithLevel(2, 14000, kNoDeviceModel, platform::Value(std::string(std::strerror(errno))));
    }
  });
  return model;
}

std::string MSREnvironmentInfo::deviceOSVersion() const { return MSRAEU::systemVersion(); }

std::optional<std::string> MSREnvironmentInfo::userDefaultLanguage() const {
  std::vector<std::string> languages = platform::DeviceInfo::current().preferredLanguages;
  if (languages.empty() || languages.front().empty()) {
    MSRMonitor::shared().logWithLevel(2, 14001, kNoLanguage);
    return std::nullopt;
  }
  std::string language = languages.front();
  // Lower-casing turns "en-US" into "en-us".
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

std::int32_t MSREnvironmentInfo::timeZoneOffsetMinutes() const {
  // An offset of 19,800 seconds gives 330 minutes; zones west of GMT give negative values.
  return static_cast<std::int32_t>(platform::DeviceInfo::current().secondsFromGMT / 60);
}

void MSRStoreDeepLink(MSRConfigStore& store, const std::string& link) {
  store.setObject(platform::Value(link), kMSRDeepLinkKey);
  store.setObject(platform::Value(platform::Clock::current()->now()), kMSRDeepLinkTimestampKey);
}

void MSRClearStoredDeepLink(MSRConfigStore& store) {
  store.removeObjectForKey(kMSRDeepLinkKey);
  store.removeObjectForKey(kMSRDeepLinkTimestampKey);
}

bool MSRIsStoredDeepLinkOlderThan(MSRConfigStore& store, double ttl) {
  platform::Value stored = store.objectForKey(kMSRDeepLinkTimestampKey);
  // Without a numeric time stamp the age is unknown, and the link does not count as old.
  if (!stored.isNumber()) return false;
  // The absolute difference also catches a clock that was set back: stored at 1000, now 400 and a
  // ttl of 500 gives 600, which is too old.
  return std::fabs(platform::Clock::current()->now() - stored.doubleValue()) > ttl;
}

bool MSRExpireStoredDeepLink(MSRRemoteConfig& remoteConfig) {
  auto store = MSRUserDefaults::standardUserDefaults();
  if (!MSRIsStoredDeepLinkOlderThan(*store, remoteConfig.attributionCacheTTLInterval())) return false;
  MSRClearStoredDeepLink(*store);
  return true;
}

bool MSRBackwardCompatibilityUtil::disableDORArovuvavodi() {
  auto& registry = platform::ClassRegistry::shared();
  if (!registry.respondsToClassOperation(kOldLibraryClass, kSharedInstance)) return false;
  platform::SelectorKey setter{kOldLibraryClass, kSetIsEnabled, false};
  auto& table = platform::ImplementationTable::shared();
  // The setter is looked up before the shared instance is requested, so a class without it is left
  // untouched.
  if (!table.exists(setter)) return false;
  std::optional<platform::Value> shared = registry.callClassOperation(kOldLibraryClass, kSharedInstance);
  std::shared_ptr<platform::Object> instance = shared ? shared->asObject() : nullptr;
  if (!instance) return false;
  (void)table.call(setter, instance.get(), {platform::Value(false)});
  // True means the setter was called, not that its effect was checked.
  return true;
}

}  // namespace analytics
