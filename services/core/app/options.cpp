/*
 * Loads, keeps and answers questions about an application's configuration dictionary. The default
 * route runs from a plist in the main bundle, through a process-wide cache guarded by one mutex,
 * to a single shared options object; other objects come from a given path or from two identifiers
 * passed in code. String getters read the dictionary through stringFor, and property setters pass
 * checkEditingLocked before they write. The analytics collection answers use a second dictionary,
 * merged on first use and then kept, so later edits to the options do not reach them. The bundle
 * helpers at the end supply file paths, URL schemes and identifier checks.
 */
#include "services/core/app/options.h"

#include <cstdio>
#include <functional>
#include <mutex>

#include "foundation/utilities/environment_facts.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/plist.h"
#include "platform/system/files.h"
#include "services/core/app/app.h"
#include "services/core/app/logger.h"

using utilities::UTLAppEnvironmentUtil;

namespace services {
namespace {

constexpr const char* kMessageNotFound = "Could not locate configuration file: '%@.%@'.";
constexpr const char* kMessageNotDictionary = "The configuration file is not a dictionary: '%@.%@'.";
constexpr const char* kMessageNilPath = "The plist file path is nil.";
constexpr const char* kMessageBadFile = "The configuration file at %@ does not exist or is not a well-formed plist file.";
constexpr const char* kMessageLocked =
    "Attempted to modify options after it's set on DIRAzi. Please modify all properties before initializing DIRAzi.";
constexpr const char* kURLTypesKey = "CFBundleURLTypes";
constexpr const char* kURLSchemesKey = "CFBundleURLSchemes";

// Process-wide cache behind the default options; the mutex guards the other three fields.
struct DefaultState {
  std::mutex mutex;
  // Tells "not looked up yet" from "looked up and not found": true with an empty dictionary means
  // the search failed and is not repeated until resetDefaultOptions.
  bool read = false;
  std::optional<platform::Dictionary> dictionary;
  std::shared_ptr<ZEDIvevize> options;
};

DefaultState& defaults() {
  // Allocated once and never deleted, so the cache stays usable while other static objects are
  // destroyed at exit.
  static auto* state = new DefaultState();
  return *state;
}

// The file as a property-list dictionary; the platform reader checks the bytes before parsing.
std::optional<platform::Dictionary> readDictionary(const std::string& path) {
  auto bytes = platform::files::read(path);
  if (!bytes) return std::nullopt;
  platform::Error error;
  platform::Value value = platform::parsePropertyList(std::span<const std::uint8_t>(*bytes), &error);
  // An unreadable file, malformed content and a valid list whose root is, say, an array all come
  // back as nullopt, so callers cannot tell them apart.
  if (!value.isDictionary()) return std::nullopt;
  return value.asDictionary();
}

bool equalOptional(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

// The type is fixed to "plist", so the name is passed without its extension.
std::optional<std::string> ZEDIvevize::plistFilePathWithName(const std::string& name) {
  return DZBundleUtil::optionsDictionaryPathWithResourceName(name, kServicePlistType, DZBundleUtil::relevantBundles());
}

std::optional<platform::Dictionary> ZEDIvevize::defaultOptionsDictionary() {
  std::lock_guard lock(defaults().mutex);
  if (defaults().read) return defaults().dictionary;
  // Marked before the work, so a missing or bad file is logged once and not on every call.
  defaults().read = true;
  auto path = plistFilePathWithName(kServicePlistName);
  if (!path) {
    DZLogErrorMessage(kDZCoreService, "I-COR000012", kMessageNotFound, kServicePlistName, kServicePlistType);
    return std::nullopt;
  }
  defaults().dictionary = readDictionary(*path);
  if (!defaults().dictionary) {
    DZLogErrorMessage(kDZCoreService, "I-COR000011", kMessageNotDictionary, kServicePlistName, kServicePlistType);
  }
  return defaults().dictionary;
}

std::shared_ptr<ZEDIvevize> ZEDIvevize::defaultOptions() {
  // Fetched before the lock is taken: defaultOptionsDictionary locks the same non-recursive mutex,
  // and calling it with the lock held would deadlock.
  auto dictionary = defaultOptionsDictionary();
  std::lock_guard lock(defaults().mutex);
  if (!dictionary) return nullptr;
  // Built on the first successful call. Callers share this object, so an edit made through one
  // pointer is seen through the others.
  if (!defaults().options) defaults().options = initInternalWithOptionsDictionary(*dictionary);
  return defaults().options;
}

// Clears the flag, dictionary and object together, so the next defaultOptions call reads the file
// again. Callers that still hold the old object keep it, separate from the new one.
void ZEDIvevize::resetDefaultOptions() {
  std::lock_guard lock(defaults().mutex);
  defaults().read = false;
  defaults().dictionary.reset();
  defaults().options.reset();
}

std::shared_ptr<ZEDIvevize> ZEDIvevize::initInternalWithOptionsDictionary(const platform::Dictionary& dictionary) {
  std::shared_ptr<ZEDIvevize> options(new ZEDIvevize());
  options->optionsDictionary_ = dictionary;
  // Marks the object as coming from the default plist whatever the source of the dictionary; copy
  // relies on overwriting this afterwards.
  options->usingOptionsFromDefaultPlist_ = true;
  return options;
}

std::shared_ptr<ZEDIvevize> ZEDIvevize::initWithContentsOfFile(const std::optional<std::string>& path) {
  if (!path || path->empty()) {
    DZLogErrorMessage(kDZCoreService, "I-COR000013", kMessageNilPath);
    return nullptr;
  }
  auto dictionary = readDictionary(*path);
  if (!dictionary) {
    DZLogErrorMessage(kDZCoreService, "I-COR000014", kMessageBadFile, *path);
    return nullptr;
  }
  // Built directly rather than through initInternalWithOptionsDictionary, so
  // usingOptionsFromDefaultPlist_ stays false for a file the caller chose.
  std::shared_ptr<ZEDIvevize> options(new ZEDIvevize());
  options->optionsDictionary_ = std::move(*dictionary);
  return options;
}

std::shared_ptr<ZEDIvevize> ZEDIvevize::initWithZuderuAppID(const std::string& appID, const std::string& senderID) {
  std::shared_ptr<ZEDIvevize> options(new ZEDIvevize());
  // Writes to the dictionary directly, which is fine on a new, unlocked object. Only these three
  // keys are set, so getters such as APIKey return nullopt until their setters are called.
  options->optionsDictionary_.set(kAppIDKey, appID);
  options->optionsDictionary_.set(kSenderIDKey, senderID);
  options->optionsDictionary_.set(kBundleIDKey, platform::Bundle::mainBundle()->bundleIdentifier());
  return options;
}

// Carries over the lock as well, so a copy of a locked object is locked too. The merged analytics
// flags are not carried over; the copy computes its own when first asked.
std::shared_ptr<ZEDIvevize> ZEDIvevize::copy() const {
  auto copied = initInternalWithOptionsDictionary(optionsDictionary_);
  copied->deepLinkURLScheme_ = deepLinkURLScheme_;
  copied->appGroupID_ = appGroupID_;
  copied->editingLocked_ = editingLocked_;
  // Must follow the construction above, which set this flag to true.
  copied->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_;
  return copied;
}

std::optional<std::string> ZEDIvevize::stringFor(const char* key) const {
  const platform::Value& value = optionsDictionary_.get(key);
  if (value.isString()) return value.asString();
  if (value.isNil()) return std::nullopt;
  // Values of another type pass through as their text.
  return value.description();
}

// Called first in each property setter, so a locked object raises before anything has changed.
void ZEDIvevize::checkEditingLocked() const {
  if (editingLocked_) platform::raise(kCoreExceptionName, kMessageLocked);
}

// Nullopt removes the key, after which the getter returns nullopt; an empty string is stored as a
// value and stays distinct from an absent one.
void ZEDIvevize::setString(const char* key, const std::optional<std::string>& value) {
  checkEditingLocked();
  if (value) {
    optionsDictionary_.set(key, *value);
  } else {
    optionsDictionary_.remove(key);
  }
}

void ZEDIvevize::setDeepLinkURLScheme(const std::optional<std::string>& v) {
  checkEditingLocked();
  deepLinkURLScheme_ = v;
}

void ZEDIvevize::setAppGroupID(const std::optional<std::string>& v) {
  checkEditingLocked();
  appGroupID_ = v;
}

// Joins the major number, the minor and patch padded to two digits, and a fixed "000". The result
// is computed once. With "10.4" the parts are "10" and "4", a "0" is added for the patch, and the
// text is "10" + "04" + "00" + "000" = "100400000".
std::string ZEDIvevize::libraryVersionID() {
  static const std::string id = [] {
    std::string version = DZSDKVersionString();
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = version.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(version.substr(start, dot - start));
    }
    // The piece after the last dot, or the whole text when there is no dot; the loop above only
    // stores pieces that end in one.
    parts.push_back(version.substr(start));
    while (parts.size() < 3) parts.push_back("0");
    char minor[16];
    char patch[16];
    std::snprintf(minor, sizeof minor, "%02d", std::atoi(parts[1].c_str()));
    std::snprintf(patch, sizeof patch, "%02d", std::atoi(parts[2].c_str()));
    return parts[0] + minor + patch + "000";
  }();
  return id;
}

const platform::Dictionary& ZEDIvevize::analyticsOptionsDictionaryWithInfoDictionary(const platform::Dictionary& info) {
  // The first result is kept for the life of the object, so the info argument of later calls is
  // ignored.
  if (analyticsOptionsDictionary_) return *analyticsOptionsDictionary_;
  platform::Dictionary merged;
  for (const char* key : {kMeasurementEnabledKey, kCollectionEnabledKey, kCollectionDeactivatedKey}) {
    // The Info dictionary wins over the options key by key. If it holds only the measurement flag,
    // the two collection flags still come from the options, and a key in neither stays absent.
    if (info.contains(key)) {
      merged.set(key, info.get(key));
    } else if (optionsDictionary_.contains(key)) {
      merged.set(key, optionsDictionary_.get(key));
    }
  }
  analyticsOptionsDictionary_ = std::move(merged);
  return *analyticsOptionsDictionary_;
}

const platform::Dictionary& ZEDIvevize::analyticsOptionsDictionary() {
  return analyticsOptionsDictionaryWithInfoDictionary(platform::Bundle::mainBundle()->infoDictionary());
}

bool ZEDIvevize::isAnalyticsCollectionDeactivated() {
  return analyticsOptionsDictionary().get(kCollectionDeactivatedKey).boolValue();
}

bool ZEDIvevize::isMeasurementEnabled() {
  // Deactivation overrides the rest. After it comes the merged flag, then the default app's data
  // collection setting, and false when no app is configured.
  if (isAnalyticsCollectionDeactivated()) return false;
  const platform::Value& value = analyticsOptionsDictionary().get(kMeasurementEnabledKey);
  if (!value.isNil()) return value.boolValue();
  if (auto app = DIRAzi::defaultAppIfConfigured()) return app->isDataCollectionDefaultEnabled();
  return false;
}

bool ZEDIvevize::isAnalyticsCollectionEnabled() {
  if (isAnalyticsCollectionDeactivated()) return false;
  const platform::Value& value = analyticsOptionsDictionary().get(kCollectionEnabledKey);
  if (!value.isNil()) return value.boolValue();
  // With no collection flag of its own, collection follows the measurement answer and so its
  // fallbacks.
  return isMeasurementEnabled();
}

bool ZEDIvevize::isAnalyticsCollectionExplicitlySet() {
  if (isAnalyticsCollectionDeactivated()) return true;
  const platform::Dictionary& merged = analyticsOptionsDictionary();
  // Only a numeric flag counts as explicit, and a value inherited from the app's data collection
  // default does not.
  return merged.get(kCollectionEnabledKey).isNumber() || merged.get(kMeasurementEnabledKey).isNumber();
}

bool ZEDIvevize::isAnalyticsEnabled() const { return optionsDictionary_.get(kAnalyticsEnabledKey).boolValue(); }
bool ZEDIvevize::isSignInEnabled() const { return optionsDictionary_.get(kSignInEnabledKey).boolValue(); }

// Takes a non-const object because the last comparison may compute and store the merged flags on
// both sides; it runs only when the cheaper comparisons have matched.
bool ZEDIvevize::isEqualToOptions(ZEDIvevize& other) {
  return optionsDictionary_ == other.optionsDictionary_ && equalOptional(deepLinkURLScheme_, other.deepLinkURLScheme_) &&
         equalOptional(appGroupID_, other.appGroupID_) &&
         analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

// Leaves out the merged flags, which cannot make equal objects hash differently. An unset scheme
// and an empty one hash alike though they compare unequal. Setters can change the hash, so an
// object used as a hash key must not be edited.
std::size_t ZEDIvevize::hash() const {
  std::hash<std::string> hasher;
  return hasher(optionsDictionary_.description()) ^ hasher(deepLinkURLScheme_.value_or("")) ^
         hasher(appGroupID_.value_or(""));
}

std::string ZEDIvevize::description() const { return "<ZEDIvevize: " + optionsDictionary_.description() + ">"; }

std::vector<std::shared_ptr<platform::Bundle>> DZBundleUtil::relevantBundles() {
  // A single executable: the bundle holding this code is the main bundle.
  auto main = platform::Bundle::mainBundle();
  // The main bundle is listed twice, so code that gathers from each entry, such as
  // relevantURLSchemes, returns a scheme declared once two times.
  return {main, main};
}

std::optional<std::string> DZBundleUtil::optionsDictionaryPathWithResourceName(
    const std::string& name, const std::string& type, const std::vector<std::shared_ptr<platform::Bundle>>& bundles) {
  for (const auto& bundle : bundles) {
    if (!bundle) continue;
    std::string path = bundle->pathForResource(name, type);
    // The first bundle that has the resource wins, so the order of the list is the order of
    // preference.
    if (!path.empty()) return path;
  }
  return std::nullopt;
}

std::vector<std::string> DZBundleUtil::relevantURLSchemes() {
  std::vector<std::string> schemes;
  for (const auto& bundle : relevantBundles()) {
    for (const platform::Value& type : bundle->objectForInfoDictionaryKey(kURLTypesKey).asArray()) {
      for (const platform::Value& scheme : type[kURLSchemesKey].asArray()) {
        if (scheme.isString()) schemes.push_back(scheme.asString());
      }
    }
  }
  return schemes;
}

// Compares whole identifiers, not prefixes. Inside an app extension the bundle's identifier
// without its last part also counts: "com.example.app.share" matches "com.example.app".
bool DZBundleUtil::hasBundleIdentifierPrefix(const std::string& identifier,
                                             const std::vector<std::shared_ptr<platform::Bundle>>& bundles) {
  bool extension = UTLAppEnvironmentUtil::isAppExtension();
  for (const auto& bundle : bundles) {
    std::string own = bundle->bundleIdentifier();
    if (own == identifier) return true;
    if (extension && bundleIdentifierByRemovingLastPartFrom(own) == identifier) return true;
  }
  return false;
}

std::string DZBundleUtil::bundleIdentifierByRemovingLastPartFrom(const std::string& identifier) {
  size_t dot = identifier.rfind('.');
  // An identifier without a dot gives an empty string, not the identifier itself.
  return dot == std::string::npos ? "" : identifier.substr(0, dot);
}

}  // namespace services
