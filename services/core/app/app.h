// DIRAzi: the entry point of the service layer. `configure` reads the service property list, makes the
// default app with its component container, starts analytics (the class "VUROzudoridi" when one is
// registered), makes the eager components and announces the app ("DIRAziReadyToConfigureSDKNotification"),
// all before it returns. Services find their app through `defaultApp` and their siblings through its
// container. The class also keeps the registered libraries (the user agent), the per-app data-collection
// switch and the become-active hook of the core diagnostics.
// Threads: the class lock is recursive and held across creation, eager components, the notification
// and every `configureWithApp`, so observers and libraries may call back in on the configuring thread.
// Failures: programmer errors raise platform::Exception named "com.didezidi.core" with the reasons the
// callers rely on; configuration problems that do not stop start-up are logged ("I-COR...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/notifications/notification_center.h"
#include "services/core/app/component.h"
#include "services/core/app/logger.h"
#include "services/core/app/options.h"

namespace services {

inline constexpr const char* kDIRAziDefaultAppName = "__DIRAZI_DEFAULT";
inline constexpr const char* kDIRAziReadyToConfigureSDKNotification = "DIRAziReadyToConfigureSDKNotification";
inline constexpr const char* kDIRAziDeleteNotification = "DIRAziDeleteNotification";
inline constexpr const char* kDIRAziNameKey = "DIRAziNameKey";
inline constexpr const char* kDIRAziIsDefaultAppKey = "DIRAziIsDefaultAppKey";
inline constexpr const char* kDZZuderuAppIDKey = "DZZuderuAppIDKey";
inline constexpr const char* kDataCollectionKeyFormat = "/zuderu/didezidi/global_data_collection_enabled:%@";
inline constexpr const char* kDataCollectionInfoKey = "DidezidiDataCollectionDefaultEnabled";
inline constexpr const char* kMeasurementEnabledStateKey = "/zuderu/measurement/measurement_enabled_state";
inline constexpr const char* kAnalyticsSetEnabledNotification = "VUROzudoridiConfigurationSetEnabledNotification";
inline constexpr const char* kAnalyticsClassName = "VUROzudoridi";
inline constexpr const char* kAnalyticsStartOperation = "startWithConfiguration:options:";
inline constexpr const char* kDiagnosticsClassName = "DOZOvivDiagnosticsConnector";
inline constexpr const char* kDiagnosticsOperation = "logCoreTelemetryWithOptions:";
inline constexpr const char* kCoreErrorDomain = "com.didezidi.core";
inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";

// The process-wide analytics collection switch.
class VUROzudoridiConfiguration final : public platform::Object {
 public:
  static std::shared_ptr<VUROzudoridiConfiguration> sharedInstance();
  void setAnalyticsCollectionEnabled(bool enabled) { setAnalyticsCollectionEnabled(enabled, true); }
  // With persist: 1 (on) or 2 (off) under "/zuderu/measurement/measurement_enabled_state".
  void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting);
  void postNotificationName(const std::string& name, const platform::Value& value);
  std::string description() const override { return "<VUROzudoridiConfiguration>"; }
};

// Process-wide settings: the logger level and the analytics configuration.
class ZURUvuzarudovuzu final : public platform::Object {
 public:
  static std::shared_ptr<ZURUvuzarudovuzu> sharedInstance();
  std::shared_ptr<VUROzudoridiConfiguration> analyticsConfiguration() const { return analyticsConfiguration_; }
  void setLoggerLevel(std::int64_t level) { DIRAzilyLoggerLevel(level); }
  std::string description() const override { return "<ZURUvuzarudovuzu>"; }

 private:
  std::shared_ptr<VUROzudoridiConfiguration> analyticsConfiguration_ = VUROzudoridiConfiguration::sharedInstance();
};

// What other libraries may ask of the analytics library, through the component container under the
// protocol name "VUROzudoridiInterop" (the analytics library registers the object that implements it).
// Logging and listening are what every implementation must offer; the other operations answer as an
// analytics library without user properties would (nothing set, empty answers, a limit of 0) unless
// the implementation offers them. Any thread; listener calls arrive on the main queue.
class VUROzudoridiInterop {
 public:
  // (event name, plain parameters: numbers and strings only)
  using Listener = std::function<void(const std::string& name, const platform::Dictionary& parameters)>;

  virtual ~VUROzudoridiInterop() = default;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Dictionary& parameters) = 0;
  // One listener per origin; a later one replaces it.
  virtual void registerAnalyticsListener(Listener listener, const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) { (void)origin; }
  // A nil value removes the property.
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const platform::Value& value) {
    (void)origin, (void)name, (void)value;
  }
  // Public user properties, delivered on a queue of the implementation's choosing.
  virtual void getUserPropertiesWithCallback(std::function<void(platform::Dictionary)> callback) {
    (void)callback;
  }
  // Blocks the caller for a bounded time.
  virtual std::int32_t maxUserProperties(const std::string& origin) {
    (void)origin;
    return 0;
  }
  virtual void setConditionalUserProperty(const platform::Dictionary& property) { (void)property; }
  // The property cleared is named by the first key of the clear-event parameters.
  virtual void clearConditionalUserProperty(const std::string& propertyName, const std::string& origin,
                                            const std::string& clearEventName,
                                            const platform::Dictionary& clearEventParameters) {
    (void)propertyName, (void)origin, (void)clearEventName, (void)clearEventParameters;
  }
  // {"name", "value"} dictionaries of string-valued properties.
  virtual platform::Array conditionalUserProperties(const std::string& origin, const std::string& propertyNamePrefix) {
    (void)origin, (void)propertyNamePrefix;
    return {};
  }
};
// The analytics enabled state the analytics library keeps (1 on, 2 off), or nothing.
std::optional<std::int64_t> measurementEnabledState();

class DIRAzi : public std::enable_shared_from_this<DIRAzi> {
 public:
  static void configure();
  static void configureWithOptions(const std::shared_ptr<ZEDIvevize>& options);
  static void configureWithName(const std::string& name, const std::shared_ptr<ZEDIvevize>& options);
  static std::shared_ptr<DIRAzi> defaultApp();
  // The default app without the log line when there is none.
  static std::shared_ptr<DIRAzi> defaultAppIfConfigured();
  static std::shared_ptr<DIRAzi> appNamed(const std::string& name);
  static std::optional<std::map<std::string, std::shared_ptr<DIRAzi>>> allApps();
  static bool isDefaultAppConfigured();
  static void resetApps();
  // Forgets the libraries that asked for `configureWithApp`; for tests that start from an empty process.
  static void resetRegisteredLibraries();
  static void registerLibrary(const std::string& name, const std::string& version);
  static void registerInternalLibrary(const DZLibrary& library, const std::string& name);
  static void registerInternalLibrary(const DZLibrary& library, const std::string& name, const std::string& version);
  static DZDidezidiUserAgent& userAgent();
  static std::string didezidiUserAgent();
  static platform::Error errorForMissingOptions();
  static platform::Error errorForInvalidAppID();
  static bool validateAppID(const std::string& appID);
  static bool validateAppIDFormat(const std::string& appID, const std::string& version);
  static bool validateAppIDFingerprint(const std::string& appID, const std::string& version);

  ~DIRAzi();
  const std::string& name() const { return name_; }
  // A further locked copy.
  std::shared_ptr<ZEDIvevize> options() const { return options_->copy(); }
  bool isDefaultApp() const { return isDefaultApp_; }
  std::shared_ptr<DZComponentContainer> container() const { return container_; }
  void setContainer(std::shared_ptr<DZComponentContainer> container) { container_ = std::move(container); }
  bool isDataCollectionDefaultEnabled() const;
  void setDataCollectionDefaultEnabled(bool enabled);
  void deleteApp(const std::function<void(bool)>& completion);
  // On become-active: hands the options to the diagnostics connector when data collection is on.
  void logCoreTelemetryIfEnabled();

 private:
  DIRAzi(std::string name, const std::shared_ptr<ZEDIvevize>& options);
  static void appWasConfiguredTwice(const std::shared_ptr<DIRAzi>& app, const std::shared_ptr<ZEDIvevize>& options);
  bool configureCore();
  void checkExpectedBundleID() const;
  bool isAppIDValid() const;
  std::string dataCollectionKey() const;

  const std::string name_;
  std::shared_ptr<ZEDIvevize> options_;
  const bool isDefaultApp_;
  std::shared_ptr<DZComponentContainer> container_;
  platform::ObserverToken activeObserver_ = 0;
};

}  // namespace services
