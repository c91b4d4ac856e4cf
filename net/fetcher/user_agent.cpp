/*
 * Builds the default "User-Agent" by joining an application identifier and a device description
 * with a space. Both halves go through the same sanitiser, and both are remembered: the device
 * text in a function-local static, the identifiers in a map that is read and filled under the
 * process-wide fetcher lock.
 */
#include "net/fetcher/user_agent.h"

#include <cctype>
#include <map>
#include <mutex>

#include "net/fetcher/fetcher_lock.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace fetcher {
namespace {

constexpr std::string_view kUserAgentIDKey = "HFUserAgentID";
constexpr std::string_view kUserAgentVersionKey = "HFUserAgentVersion";
constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kBundleVersionKey = "CFBundleVersion";
constexpr std::string_view kProcessNamePrefix = "proc_";
constexpr std::string_view kUnknownMachine = "unk";
constexpr std::string_view kRemovedCharacters = "()<>@;:\\\"/[]?={}";

// Takes an unsigned char because std::isspace is undefined for negative values, which the bytes of
// non-ASCII text would be where char is signed.
bool isRemoved(unsigned char c) {
  return std::isspace(c) || kRemovedCharacters.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string infoString(const platform::Bundle& bundle, std::string_view key) {
  return bundle.objectForInfoDictionaryKey(std::string(key)).stringValue();
}

}  // namespace

std::string HFSanitizeUserAgentComponent(const std::optional<std::string>& component) {
  if (!component) return {};
  std::string out;
  out.reserve(component->size());
  for (char c : *component) {
    // Replacing comes before the removal test, which would otherwise drop the space as white
    // space: "Reader Pro" becomes "Reader_Pro", while a tab disappears.
    const char replaced = (c == ' ' || c == ',') ? '_' : c;
    if (!isRemoved(static_cast<unsigned char>(replaced))) out += replaced;
  }
  return out;
}

std::string HFDeviceSystemDescription() {
  static const std::string description = [] {
    const auto device = platform::DeviceInfo::current();
    // The device's machine name as the platform's system identification answers it.
    std::string machine = HFSanitizeUserAgentComponent(device.hardwareModel);
    // Tested after cleaning, so a name made up entirely of removed characters falls back as well.
    if (machine.empty()) machine = kUnknownMachine;
    return HFSanitizeUserAgentComponent(device.model) + "/" + device.systemVersion + " hw/" + machine;
  }();
  return description;
}

std::string HFBundleUserAgentIdentifier(const std::shared_ptr<platform::Bundle>& given) {
  // Held until return, so lookup, computation and insertion are one step for other threads.
  std::lock_guard lock(processWideFetcherLock());
  static std::map<std::string, std::string> cache;
  const auto bundle = given ? given : platform::Bundle::mainBundle();
  // With no bundle at all the key is "", and the result is cached under that.
  const std::string key = bundle ? bundle->bundleIdentifier() : std::string();
  if (const auto it = cache.find(key); it != cache.end()) return it->second;

  // The name comes from the bundle's own user agent entry, then its identifier, then the prefixed
  // process name.
  std::string name = bundle ? infoString(*bundle, kUserAgentIDKey) : std::string();
  if (name.empty()) name = key;
  if (name.empty()) name = std::string(kProcessNamePrefix) + platform::ProcessInfo::current().processName;
  name = HFSanitizeUserAgentComponent(name);

  std::string version;
  if (bundle) {
    version = infoString(*bundle, kUserAgentVersionKey);
    if (version.empty()) version = infoString(*bundle, kShortVersionKey);
    if (version.empty()) version = infoString(*bundle, kBundleVersionKey);
  }
  version = HFSanitizeUserAgentComponent(version);
  // A version that is empty after cleaning adds no "/", leaving the bare name.
  if (!version.empty()) name += "/" + version;
  cache[key] = name;
  return name;
}

std::string HFDefaultUserAgent(const std::shared_ptr<platform::Bundle>& bundle) {
  return HFBundleUserAgentIdentifier(bundle) + " " + HFDeviceSystemDescription();
}

}  // namespace fetcher
