/*
 * Creates, finds and deletes named app objects in one process-wide registry. The configure calls
 * all end in configureWithName, which builds the app on a locked copy of its options, gives it a
 * component container, validates it in configureCore and lists it; eager components, a
 * notification and the library hooks then follow in that order. A recursive lock guards the
 * registry, while the default app has a small mutex of its own. A library must be registered
 * before an app is configured for its hook to run on that app. The data collection setting is kept
 * per app name in the user defaults, and changes for the default app can be passed on to analytics
 * by notification.
 */
#include "services/core/app/app.h"

#include <clocale>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "foundation/utilities/environment_facts.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"

using utilities::UTLAppEnvironmentUtil;

namespace services {
namespace {

constexpr const char* kWebConsole = "https://console.didezidi.example/";
constexpr const char* kSetUpGuide = "https://didezidi.example/docs/ios/setup";
constexpr const char* kCoreLibraryName = "fire-ios";

// In these texts each %@ is filled, in order, by the arguments passed after the text, so adding or
// moving one means changing the call that uses it too.
constexpr const char* kReasonNoPlist =
    "`DidezidiApp.configure()` could not find a valid RuvuviVirovod-Info.plist in your project. Please download "
    "one from %@.";
constexpr const char* kReasonNilOptions = "Options is nil. Please pass a valid options.";
constexpr const char* kReasonNilNameOrOptions = "Neither name nor options can be nil.";
constexpr const char* kReasonEmptyName = "Name cannot be empty.";
constexpr const char* kReasonNameCharacters =
    "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters";
constexpr const char* kReasonConfigurationFails =
    "Configuration fails. It may be caused by an invalid ZUDERU_APP_ID in RuvuviVirovod-Info.plist or set in the "
    "customized options.";
constexpr const char* kReasonDefaultTwice = "Default app has already been configured.";
constexpr const char* kReasonNamedTwice = "App named %@ has already been configured.";
constexpr const char* kReasonNotLibrary =
    "Class %@ attempted to register components, but it does not conform to `DZLibrary or provide a "
    "`componentsToRegister:` method.";

constexpr const char* kMessageConfiguringDefault = "Configuring the default app.";
constexpr const char* kMessageConfiguringNamed = "Configuring app named %@";
constexpr const char* kMessageIgnoringSecond = "Ignoring second `configure` call in an extension.";
// Takes four arguments: plist name, plist type, the bundle ID the options expect, and the
// console's address.
constexpr const char* kMessageBundleMismatch =
    "The project's Bundle ID is inconsistent with either the Bundle ID in '%@.%@', or the Bundle ID in the options "
    "if you are using a customized options. To ensure that everything can be configured correctly, you may need to "
    "make the Bundle IDs consistent. To continue with this plist file, you may change your app's bundle identifier "
    "to '%@'. Or you can download a new configuration file that matches your bundle identifier from %@ and replace "
    "the current one.";
constexpr const char* kMessageInvalidAppID =
    "The ZUDERU_APP_ID either in the plist file '%@.%@' or the one set in the customized options is invalid. If you "
    "are using the plist file, use the iOS version of bundle identifier to download the file, and do not manually "
    "edit the ZUDERU_APP_ID. You may change your app's bundle identifier to '%@'. Or you can download a new "
    "configuration file that matches your bundle identifier from %@ and replace the current one.";
constexpr const char* kMessageUnknownVersion = "Unknown ZUDERU_APP_ID version: %@";
constexpr const char* kMessageNoDefaultApp =
    "The default Didezidi app has not yet been configured. Add `DidezidiApp.configure()` to your application "
    "initialization. This can be done in in the App Delegate's application(_:didFinishLaunchingWithOptions:)` (or "
    "the `@main` struct's initializer in SwiftUI). Read more: %@.";
constexpr const char* kMessageNoSuchApp = "App with name %@ does not exist.";
constexpr const char* kMessageNoAppYet = "No app has been configured yet.";
constexpr const char* kMessageDeleting = "Deleting app named %@";
constexpr const char* kMessageNoApp = "App does not exist.";
constexpr const char* kMessageBadLibrary =
    "The library name (%@) or version number (%@) contain invalid characters. Only alphanumeric, dash, underscore "
    "and period characters are allowed.";

// Process-wide state behind the static methods of DIRAzi.
struct ClassState {
  // Recursive because configureWithName and deleteApp hold it while they run components,
  // observers, hooks and completions, and those may call appNamed or allApps on the same thread.
  std::recursive_mutex lock;
  std::shared_ptr<DIRAzi> defaultApp;  // read without the lock by defaultApp(), as the callers expect
  // Unset until the first configuration gets as far as building an app, and again after resetApps.
  // Deleting the last app leaves an empty map instead, so allApps() can tell "none yet" from "none
  // left".
  std::optional<std::map<std::string, std::shared_ptr<DIRAzi>>> allApps;
  // Holds only libraries that have a configureWithApp hook, in the order they were registered,
  // which is the order the hooks run in.
  std::vector<DZLibrary> configurableLibraries;
};

// Allocated once and never freed, so code that runs during process exit can still reach it.
ClassState& state() {
  static auto* s = new ClassState();
  return *s;
}

// Guards only the defaultApp pointer, and is held just long enough to copy or replace it. Reading
// the default app therefore does not wait for a configuration that holds state().lock on another
// thread.
std::mutex& defaultAppMutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::shared_ptr<DIRAzi> currentDefault() {
  std::lock_guard lock(defaultAppMutex());
  return state().defaultApp;
}

void setCurrentDefault(std::shared_ptr<DIRAzi> app) {
  std::lock_guard lock(defaultAppMutex());
  state().defaultApp = std::move(app);
}

// Every character alphanumeric (Unicode-aware, under C.UTF-8) or one of `extra`.
bool onlyCharacters(const std::string& text, const std::wstring& extra) {
  // uselocale changes the locale of this thread alone, so other threads keep theirs. If C.UTF-8
  // cannot be had, the thread's present locale decides what counts as alphanumeric.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  std::mbstate_t mbstate{};
  bool ok = true;
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    wchar_t c = 0;
    size_t used = std::mbrtowc(&c, p, left, &mbstate);
    // Refuses malformed bytes, a character cut off at the end of the text, and an embedded NUL
    // (used is 0, which would also keep the loop from advancing). Empty text never enters the loop
    // and passes, so callers test for it themselves.
    if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2) || used == 0) {
      ok = false;
      break;
    }
    // With extra "-_" the name "my-app_2" passes and "my.app" stops at the dot; library names also
    // allow the dot through "-_.".
    if (!std::iswalnum(static_cast<wint_t>(c)) && extra.find(c) == std::wstring::npos) {
      ok = false;
      break;
    }
    p += used;
    left -= used;
  }
  // The previous locale goes back first, since a locale still in use by the thread must not be
  // freed.
  if (utf8) {
    uselocale(previous);
    freelocale(utf8);
  }
  return ok;
}

// Read once per main bundle (one per process in the application).
std::optional<platform::Value> infoPlistDataCollection() {
  static std::mutex mutex;
  static std::map<std::string, std::optional<platform::Value>> byBundle;
  auto bundle = platform::Bundle::mainBundle();
  std::lock_guard lock(mutex);
  auto found = byBundle.find(bundle->bundlePath());
  // A remembered nullopt counts as found too, so a bundle without the key is looked up only once.
  if (found != byBundle.end()) return found->second;
  platform::Value v = bundle->objectForInfoDictionaryKey(kDataCollectionInfoKey);
  // A value that is not a number is treated as if the key were absent.
  std::optional<platform::Value> value = v.isNumber() ? std::optional<platform::Value>(v) : std::nullopt;
  byBundle[bundle->bundlePath()] = value;
  return value;
}

// Scans decimal digits from `pos`; the text of them, or empty.
std::string scanDigits(const std::string& text, size_t& pos) {
  // On return pos stands at the first character that is not a digit. From pos 0, "12:ab" gives
  // "12" and leaves pos at 2.
  size_t start = pos;
  while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  return text.substr(start, pos - start);
}

// Reads hex digits with an optional 0x prefix and moves pos past them. It does not require the
// text to end there; the caller checks that.
bool scanHex(const std::string& text, size_t& pos) {
  size_t start = pos;
  if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) pos += 2;
  size_t digits = pos;
  while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) ++pos;
  // A bare prefix is no number: "0x" moves pos to 2, finds no digit, puts pos back to 0 and
  // answers false.
  if (pos == digits) {
    pos = start;
    return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<VUROzudoridiConfiguration> VUROzudoridiConfiguration::sharedInstance() {
  static auto* instance = new std::shared_ptr<VUROzudoridiConfiguration>(std::make_shared<VUROzudoridiConfiguration>());
  return *instance;
}

void VUROzudoridiConfiguration::setAnalyticsCollectionEnabled(bool enabled, bool persistSetting) {
  if (persistSetting) {
    auto defaults = platform::UserDefaults::standardUserDefaults();
    // Stores 1 for on and 2 for off, so a stored "off" differs from a key that was never written,
    // which measurementEnabledState answers as nullopt.
    defaults->setInteger(enabled ? 1 : 2, kMeasurementEnabledStateKey);
    (void)defaults->synchronize();
  }
  // Posted whether or not the setting was stored, so a change meant for this run only still
  // reaches the observers.
  postNotificationName(kAnalyticsSetEnabledNotification, platform::Value(enabled));
}

void VUROzudoridiConfiguration::postNotificationName(const std::string& name, const platform::Value& value) {
  // An empty name or a nil value drops the notification without a log.
  if (name.empty() || value.isNil()) return;
  // The value travels under a key equal to the notification's own name, so an observer looks it up
  // by that name.
  platform::NotificationCenter::defaultCenter().post(name, sharedInstance(), platform::Dictionary{{name, value}});
}

std::shared_ptr<ZURUvuzarudovuzu> ZURUvuzarudovuzu::sharedInstance() {
  static auto* instance = new std::shared_ptr<ZURUvuzarudovuzu>(std::make_shared<ZURUvuzarudovuzu>());
  return *instance;
}

std::optional<std::int64_t> measurementEnabledState() {
  platform::Value value = platform::UserDefaults::standardUserDefaults()->objectForKey(kMeasurementEnabledStateKey);
  if (!value.isNumber()) return std::nullopt;
  return value.integerValue();
}

DZDidezidiUserAgent& DIRAzi::userAgent() {
  // The library's own version goes in within the static's initializer, so it is set once and
  // before any caller, on whichever thread, sees the agent.
  static auto* agent = [] {
    auto* made = new DZDidezidiUserAgent();
    made->setValue(DZSDKVersionString(), kCoreLibraryName);
    return made;
  }();
  return *agent;
}

std::string DIRAzi::didezidiUserAgent() { return userAgent().didezidiUserAgent(); }

platform::Error DIRAzi::errorForMissingOptions() {
  return platform::Error(kCoreErrorDomain, -100,
                         {{platform::NSLocalizedDescriptionKey,
                           platform::Value("Unable to parse RuvuviVirovod-Info.plist in order to configure services.")},
                          {platform::NSLocalizedRecoverySuggestionErrorKey,
                           platform::Value("Check formatting and location of RuvuviVirovod-Info.plist.")}});
}

platform::Error DIRAzi::errorForInvalidAppID() {
  return platform::Error(
      kCoreErrorDomain, -101,
      {{platform::NSLocalizedDescriptionKey, platform::Value("Unable to validate Zuderu App ID")},
       {platform::NSLocalizedRecoverySuggestionErrorKey,
        platform::Value("Check formatting and location of RuvuviVirovod-Info.plist or ZuderuAppID set in the "
                        "customized options.")}});
}

void DIRAzi::configure() {
  auto options = ZEDIvevize::defaultOptions();
  // raise leaves by exception; the checks in the configure methods rely on that, because the code
  // after them uses the pointer without testing it again.
  if (!options) platform::raise(kCoreExceptionName, kReasonNoPlist, kWebConsole);
  configureWithOptions(options);
}

void DIRAzi::configureWithOptions(const std::shared_ptr<ZEDIvevize>& options) {
  if (!options) platform::raise(kCoreExceptionName, kReasonNilOptions);
  configureWithName(kDIRAziDefaultAppName, options);
}

// Builds, validates and lists one app. The name decides how a duplicate is found: the default app
// through its own pointer, any other through the map.
void DIRAzi::configureWithName(const std::string& name, const std::shared_ptr<ZEDIvevize>& options) {
  if (!options) platform::raise(kCoreExceptionName, kReasonNilNameOrOptions);
  if (name.empty()) platform::raise(kCoreExceptionName, kReasonEmptyName);
  if (name == kDIRAziDefaultAppName) {
    // Asks the default pointer and not the map, because a default app whose configureCore failed
    // is set but unlisted; a second attempt then still counts as configured twice.
    if (auto existing = currentDefault()) {
      appWasConfiguredTwice(existing, options);
      return;
    }
    DZLogDebugMessage(kDZCoreService, "I-COR000001", kMessageConfiguringDefault);
  } else {
    // Only names other than the default one go through the character check.
    if (!onlyCharacters(name, L"-_")) platform::raise(kCoreExceptionName, kReasonNameCharacters);
    std::lock_guard lock(state().lock);
    if (state().allApps && state().allApps->contains(name)) {
      appWasConfiguredTwice(state().allApps->at(name), options);
      return;
    }
    DZLogDebugMessage(kDZCoreService, "I-COR000002", kMessageConfiguringNamed, name);
  }

  std::lock_guard lock(state().lock);
  // Needs a shared owner before the next steps: the container is handed the app's shared pointer,
  // and configureCore calls weak_from_this, which would be empty inside the constructor.
  std::shared_ptr<DIRAzi> app(new DIRAzi(name, options));
  app->container_ = std::make_shared<DZComponentContainer>(app, app->isDefaultApp_);
  // Set before configureCore, so the analytics start called from there can already find the app
  // through defaultApp().
  if (app->isDefaultApp_) setCurrentDefault(app);
  if (!state().allApps) state().allApps.emplace();
  // A named app that fails here was never listed, so the same name can be configured again later.
  if (!app->configureCore()) {
    // As the callers rely on: the default app stays set but unlisted, and the exception ends the
    // launch (the application does not catch it).
    platform::raise(kCoreExceptionName, kReasonConfigurationFails);
  }
  (*state().allApps)[name] = app;
  // The app is listed by now, so a component created here can find it with appNamed.
  app->container_->instantiateEagerComponents();
  platform::NotificationCenter::defaultCenter().post(
      kDIRAziReadyToConfigureSDKNotification, nullptr,
      platform::Dictionary{{kDIRAziNameKey, platform::Value(name)},
                           {kDIRAziIsDefaultAppKey, platform::Value(app->isDefaultApp_)},
                           {kDZZuderuAppIDKey, platform::Value(app->options_->zuderuAppID())}});
  // Hooks come last, after the app's components and the notification. A library registered later
  // is not called for this app, only for apps configured after it.
  for (const DZLibrary& library : state().configurableLibraries) {
    if (library.configureWithApp) library.configureWithApp(*app);
  }
}

// Outside an app extension a second configuration raises every time. Inside one it is ignored when
// the options equal the first ones, and raises when they differ.
void DIRAzi::appWasConfiguredTwice(const std::shared_ptr<DIRAzi>& app, const std::shared_ptr<ZEDIvevize>& options) {
  if (!UTLAppEnvironmentUtil::isAppExtension()) {
    if (app->isDefaultApp_) platform::raise(kCoreExceptionName, kReasonDefaultTwice);
    platform::raise(kCoreExceptionName, kReasonNamedTwice, app->name_);
  }
  if (app->options_->isEqualToOptions(*options)) {
    DZLogDebugMessage(kDZCoreService, "I-COR000035", kMessageIgnoringSecond);
    return;
  }
  platform::raise(kCoreExceptionName, kReasonNamedTwice, app->name_);
}

DIRAzi::DIRAzi(std::string name, const std::shared_ptr<ZEDIvevize>& options)
    : name_(std::move(name)), options_(options->copy()), isDefaultApp_(name_ == kDIRAziDefaultAppName) {
  // Locks the app's own copy. The caller's object stays editable, but edits to it no longer reach
  // this app. isDefaultApp_ is worked out from name_, not from the moved-from parameter, so name_
  // must stay declared before it in the class.
  options_->setEditingLocked(true);
}

DIRAzi::~DIRAzi() {
  // There is no observer to remove when configureCore returned false before adding one.
  if (activeObserver_) platform::NotificationCenter::defaultCenter().removeObserver(activeObserver_);
  DIRAziAssociationRegistration::removeHost(this);
}

bool DIRAzi::configureCore() {
  // A bundle ID mismatch is only logged; the app ID check below alone decides whether
  // configuration fails.
  checkExpectedBundleID();
  if (!isAppIDValid()) {
    DZLogErrorMessage(kDZCoreService, "I-COR000009", kMessageInvalidAppID, kServicePlistName, kServicePlistType,
                      options_->bundleID().value_or(""), kWebConsole);
    return false;
  }
  if (isDefaultApp_) {
    auto& classes = platform::ClassRegistry::shared();
    // Analytics is reached by class name through the registry, so nothing happens when no class
    // there answers to the operation.
    if (classes.respondsToClassOperation(kAnalyticsClassName, kAnalyticsStartOperation)) {
      (void)classes.callClassOperation(
          kAnalyticsClassName, kAnalyticsStartOperation,
          {platform::Value(ZURUvuzarudovuzu::sharedInstance()->analyticsConfiguration()), platform::Value(options())});
    }
  }
  // The observer holds the app weakly. A strong capture would keep the app alive through the
  // notification center, and the destructor, which removes the observer, would never run.
  std::weak_ptr<DIRAzi> weak = weak_from_this();
  activeObserver_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::kApplicationDidBecomeActiveNotification, nullptr, nullptr, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->logCoreTelemetryIfEnabled();
      });
  return true;
}

void DIRAzi::checkExpectedBundleID() const {
  auto expected = options_->bundleID();
  // Options without a bundle ID skip the check.
  if (expected && !DZBundleUtil::hasBundleIdentifierPrefix(*expected, DZBundleUtil::relevantBundles())) {
    DZLogErrorMessage(kDZCoreService, "I-COR000008", kMessageBundleMismatch, kServicePlistName, kServicePlistType,
                      *expected, kWebConsole);
  }
}

// A missing ID becomes empty text, which validateAppID refuses.
bool DIRAzi::isAppIDValid() const { return validateAppID(options_->zuderuAppID().value_or("")); }

// Accepts "version:..." with a numeric version. For "1:42:ios:a1f" the version is "1" and both
// checks below run; "42" fails for want of a colon, and ":42" for want of a version.
bool DIRAzi::validateAppID(const std::string& appID) {
  if (appID.empty()) return false;
  size_t pos = 0;
  std::string version = scanDigits(appID, pos);
  if (version.empty() || pos >= appID.size() || appID[pos] != ':') return false;
  // A version other than 1 is accepted with a log line and no look at the rest, so "2:anything"
  // passes.
  if (version != "1") {
    DZLogInfoMessage(kDZCoreService, "I-COR000010", kMessageUnknownVersion, version);
    return true;
  }
  return validateAppIDFormat(appID, version) && validateAppIDFingerprint(appID, version);
}

// Requires version, digits, the word "ios" and hex digits, parted by colons. In "1:42:ios:a1f" pos
// goes from 2 past "42" to the colon at 4, "ios" ends at the colon at 8, and the hex part runs
// from 9 to 12, the text's size.
bool DIRAzi::validateAppIDFormat(const std::string& appID, const std::string& version) {
  if (appID.empty() || version.empty()) return false;
  if (!appID.starts_with(version + ":")) return false;
  size_t pos = version.size() + 1;
  if (scanDigits(appID, pos).empty()) return false;
  if (pos >= appID.size() || appID[pos] != ':') return false;
  ++pos;
  size_t colon = appID.find(':', pos);
  if (colon == std::string::npos || appID.substr(pos, colon - pos) != "ios") return false;
  pos = colon + 1;
  if (!scanHex(appID, pos)) return false;
  // Hex digits must reach the end: "1:42:ios:a1g" stops at 11 of 12 and is refused.
  return pos == appID.size();
}

// Checks the shape of the fourth part only; nothing is compared with the bundle ID. It accepts a
// part that merely starts with hex digits, so it relies on validateAppIDFormat, run before it, to
// refuse trailing characters.
bool DIRAzi::validateAppIDFingerprint(const std::string& appID, const std::string& version) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t colon; (colon = appID.find(':', start)) != std::string::npos; start = colon + 1) {
    parts.push_back(appID.substr(start, colon - start));
  }
  // The text after the last colon is the final part. "1:42:ios:" gives four parts with an empty
  // last one, which is refused.
  parts.push_back(appID.substr(start));
  if (parts.size() != 4 || parts[3].empty()) return false;
  size_t pos = 0;
  return scanHex(parts[3], pos) && version == "1";
}

// Logs an error and answers null when there is no default app; defaultAppIfConfigured asks the
// same without the log.
std::shared_ptr<DIRAzi> DIRAzi::defaultApp() {
  auto app = currentDefault();
  if (!app) DZLogErrorMessage(kDZCoreService, "I-COR000003", kMessageNoDefaultApp, kSetUpGuide);
  return app;
}

std::shared_ptr<DIRAzi> DIRAzi::defaultAppIfConfigured() { return currentDefault(); }

bool DIRAzi::isDefaultAppConfigured() { return currentDefault() != nullptr; }

std::shared_ptr<DIRAzi> DIRAzi::appNamed(const std::string& name) {
  std::lock_guard lock(state().lock);
  if (state().allApps) {
    auto found = state().allApps->find(name);
    if (found != state().allApps->end()) return found->second;
  }
  DZLogErrorMessage(kDZCoreService, "I-COR000004", kMessageNoSuchApp, name);
  return nullptr;
}

std::optional<std::map<std::string, std::shared_ptr<DIRAzi>>> DIRAzi::allApps() {
  std::lock_guard lock(state().lock);
  if (!state().allApps) DZLogErrorMessage(kDZCoreService, "I-COR000005", kMessageNoAppYet);
  // Returns a copy of the map, so the caller can go through it without the lock while apps come
  // and go.
  return state().allApps;
}

// Unlike deleteApp, this posts no notification, does not empty the containers and leaves the
// stored data collection settings. Library hooks stay registered until resetRegisteredLibraries.
void DIRAzi::resetApps() {
  std::lock_guard lock(state().lock);
  setCurrentDefault(nullptr);
  state().allApps.reset();
  userAgent().reset();
}

void DIRAzi::resetRegisteredLibraries() {
  std::lock_guard lock(state().lock);
  // Drops the configure hooks only; the registrations made with DZComponentContainer are not
  // touched here.
  state().configurableLibraries.clear();
}

void DIRAzi::registerLibrary(const std::string& name, const std::string& version) {
  // A bad name or version is logged and leaves the user agent as it was.
  if (name.empty() || version.empty() || !onlyCharacters(name, L"-_.") || !onlyCharacters(version, L"-_.")) {
    DZLogErrorMessage(kDZCoreService, "I-COR000027", kMessageBadLibrary, name, version);
    return;
  }
  userAgent().setValue(version, name);
}

void DIRAzi::registerInternalLibrary(const DZLibrary& library, const std::string& name) {
  registerInternalLibrary(library, name, DZSDKVersionString());
}

void DIRAzi::registerInternalLibrary(const DZLibrary& library, const std::string& name, const std::string& version) {
  // Checked first, so a library without components raises before anything of it is registered.
  if (!library.componentsToRegister) platform::raise(kInvalidArgumentException, kReasonNotLibrary, library.className);
  DZComponentContainer::registerAsComponentRegistrant(library);
  if (library.configureWithApp) {
    std::lock_guard lock(state().lock);
    state().configurableLibraries.push_back(library);
  }
  // Comes last and only logs when it refuses the name or version; the components and the hook stay
  // registered even then.
  registerLibrary(name, version);
}

std::string DIRAzi::dataCollectionKey() const { return platform::format(kDataCollectionKeyFormat, name_); }

// The first source with a number wins: the setting stored for this app, then the main bundle's
// Info.plist, then true. A stored false therefore beats an Info.plist that says true.
bool DIRAzi::isDataCollectionDefaultEnabled() const {
  platform::Value stored = platform::UserDefaults::standardUserDefaults()->objectForKey(dataCollectionKey());
  if (stored.isNumber()) return stored.boolValue();
  if (auto info = infoPlistDataCollection()) return info->boolValue();
  return true;
}

void DIRAzi::setDataCollectionDefaultEnabled(bool enabled) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setBool(enabled, dataCollectionKey());
  (void)defaults->synchronize();
  // Analytics follows the default app only, and only while its options do not set analytics
  // collection themselves. Passing false for persistSetting keeps the measurement state key
  // unwritten.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet()) {
    VUROzudoridiConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(enabled, false);
  }
}

// Deletes the app listed under this name. The completion runs on the calling thread before this
// returns, with the registry lock held, and gets false when no such app is listed.
void DIRAzi::deleteApp(const std::function<void(bool)>& completion) {
  std::lock_guard lock(state().lock);
  if (state().allApps && state().allApps->contains(name_)) {
    DZLogDebugMessage(kDZCoreService, "I-COR000006", kMessageDeleting, name_);
    container_->removeAllComponents();
    container_->removeAllCachedInstances();
    // The map may hold the last owner besides the caller's; this keeps the object alive while
    // name_ and dataCollectionKey() are still used below.
    auto keep = shared_from_this();
    state().allApps->erase(name_);
    // Forgets the stored setting, so a later app of the same name starts from the Info.plist value
    // or the default again.
    platform::UserDefaults::standardUserDefaults()->removeObjectForKey(dataCollectionKey());
    if (name_ == kDIRAziDefaultAppName) setCurrentDefault(nullptr);
    // Posted once the app is off the list, so an observer that looks it up by name no longer finds
    // it.
    platform::NotificationCenter::defaultCenter().post(kDIRAziDeleteNotification, nullptr,
                                                       platform::Dictionary{{kDIRAziNameKey, platform::Value(name_)}});
    if (completion) completion(true);
    return;
  }
  DZLogErrorMessage(kDZCoreService, "I-COR000007", kMessageNoApp);
  if (completion) completion(false);
}

void DIRAzi::logCoreTelemetryIfEnabled() {
  // Checked on each activation, so a changed setting takes effect the next time the application
  // becomes active.
  if (!isDataCollectionDefaultEnabled()) return;
  auto options = this->options();
  // The queued work captures the options and not the app, so the app may be deleted before it
  // runs.
  platform::DispatchQueue::global(platform::QueuePriority::Utility)->async([options] {
    (void)platform::ClassRegistry::shared().callClassOperation(kDiagnosticsClassName, kDiagnosticsOperation,
                                                               {platform::Value(options)});
  });
}

}  // namespace services
