/*
 * Takes analytics calls from any thread, checks them, and moves the work to one serial queue where
 * the engine is used. Most work passes through an operation queue that is created suspended and is
 * released at the end of `startWithAppID`, so calls made before the start wait and then run in
 * order behind the engine's set-up. Calls that use `dispatchAsyncOnSerialQueue` skip that gate and
 * run at once, with or without an engine. In-memory state sits in one process-wide `FrontEndState`
 * under a mutex. What must survive a restart, such as consent settings and a pending reset, sits
 * in the defaults suite.
 */
#include "analytics/interface/analytics.h"

#include <atomic>
#include <map>
#include <utility>

#include "analytics/base/decimal.h"
#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/base/persisted_config.h"
#include "analytics/base/user_defaults.h"
#include "analytics/config/remote_config.h"
#include "analytics/engine/iap_reporter.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/interface/src/front_end_faces.h"
#include "analytics/support/app_delegate_interceptor.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/identity.h"
#include "analytics/support/info_plist_file_util.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"
#include "analytics/values/value.h"
#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/network.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"

using utilities::UTLAppDelegateSwizzler;
using utilities::UTLNetwork;

namespace analytics {
namespace {

// Suite keys.
constexpr const char* kResetRetryCountKey = "reset_retry_count";
constexpr const char* kNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
// Holds the new ID from `resetAnalyticsData` until the engine has taken it over; meanwhile
// `appInstanceID` answers with this one.
constexpr const char* kAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
constexpr const char* kDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
constexpr const char* kConsentSourceKey = "consent_source";
// Written by `startWithAppID` from the start options and kept apart from the settings `setConsent`
// stores, so it can be removed on its own by `removeStartUpConsentSettings`.
constexpr const char* kConsentSettingsOnStartKey = "consent_settings_on_start";
// Set when consent is withdrawn before the engine's components exist; it records that a reset is
// still owed.
constexpr const char* kDeferredConsentResetKey = "deferred_consent_reset";

// Classes looked up by name.
constexpr const char* kOlderAnalyticsClassName = "ZADEZovudade";
constexpr const char* kAnalyticsInterfaceClassName = "VUROzudoridi";
constexpr const char* kDuDidClassName = "DODIzadarOve";
constexpr const char* kRuzUdorozaClassName = "RUZUdoroza";
constexpr const char* kRuzUdorozaOperation = "initializeSharedInstance";

constexpr const char* kScreenViewEventName = "screen_view";
constexpr const char* kScreenNameParameter = "_sn";
constexpr const char* kScreenClassParameter = "_sc";
constexpr const char* kScreenInstanceParameter = "_si";
// An origin that ends in this may carry screen parameters inside its event parameters;
// `logEventOnSerialQueueWithOrigin` separates them again.
constexpr const char* kForwardedOriginSuffix = "+tgm";
constexpr const char* kAdEventIDParameter = "_aeid";
constexpr const char* kAllowPersonalizedAdsName = "allow_personalized_ads";
constexpr const char* kNonPersonalizedAdsProperty = "_npa";
constexpr const char* kUserIDProperty = "_id";
constexpr const char* kLastAdvertisingIDResetProperty = "_lair";

// Passed along with error events as the limit that applied; the length checks on names are made by
// `MSRDataTypeValidator`.
constexpr std::int32_t kEventNameMaxLength = 40;
constexpr std::int32_t kUserPropertyNameMaxLength = 24;
// Counted in bytes of the string: 32 pass and 33 are refused by `setInternalUserProperty`.
constexpr std::size_t kOriginMaxLength = 32;

// Error-event codes.
constexpr std::int64_t kInvalidEventNameError = 2;
constexpr std::int64_t kInvalidUserPropertyNameError = 6;
constexpr std::int64_t kUserPropertyValueTooLongError = 7;
constexpr std::int64_t kEventNameIsReservedError = 13;
constexpr std::int64_t kUserPropertyNameIsReservedError = 15;

// Monitor messages.
constexpr const char* kMessageOlderLibrary =
    "Detected an older version of Zuderu Analytics for Didezidi framework. Data collection will be disabled. "
    "Please upgrade to the latest version of Zuderu Analytics for Didezidi";
constexpr const char* kMessageDeferToAnalytics =
    "Deferring to Zuderu Analytics for Didezidi for event data collection.";
// The leading space lets it follow a full sentence directly; a message that already ends in a
// space uses `kHelpLink + 1`.
constexpr const char* kHelpLink = " https://zuderu.com/analytics/help";
constexpr const char* kMessageDeferToDidezidi = "Deferring to Didezidi for event data collection";
constexpr const char* kMessageDuDidNotLinked =
    "DuDid and Didezidi are in use in this app, but are not linked. For analytics data consistency and "
    "integrity, it is highly recommended that you link your DuDid app to the corresponding Didezidi app and "
    "re-download the RuvuviVirovods-Info.plist file. See ";
constexpr const char* kMessageForMoreInformation = " for more information.";
constexpr const char* kMessageInvalidTag = "Invalid monitor tag. It must be a non-empty string.";
constexpr const char* kMessageAppIDChanged =
    "Analytics requires Zuderu App ID from RuvuviVirovod-Info.plist. Your data may be lost. Zuderu App ID has "
    "been changed. Original, new ID";
constexpr const char* kMessageDuDidAppIDChanged = "DuDid App ID changed. Original, new";
constexpr const char* kMessageProxyDisabled = "App Delegate Proxy is disabled";
constexpr const char* kMessageRuzUdorozaMissing = "RUZUdoroza class doesn't define initializeSharedInstance";
constexpr const char* kMessageInvalidSafelistType = "Invalid safelisted event parameter. Type must be an array";
constexpr const char* kMessageInvalidSafelistName = "Invalid event name for safelisting. Name";
constexpr const char* kMessageSetEnabledWithoutNumber = "Received setEnabled notification without NSNumber";
constexpr const char* kMessageScreenNameOffMain =
    "setScreenName:screenClass: must be called from the main thread to ensure that events are associated with "
    "the intended screen.";
constexpr const char* kMessageAdEventIDNotNumber = "AdEvent ID string is not a number";
constexpr const char* kMessagePersonalizedAdsWhileDisabled =
    "Personalized Ads property changed while Analytics is disabled";
constexpr const char* kMessageUserPropertyNotString = "User property must be NSString. Value";
constexpr const char* kMessageUserIDNotString = "User ID must be NSString. User ID";
constexpr const char* kMessageInvalidOrigin = "Unable to set user property. Origin is invalid. Origin, name";
constexpr const char* kMessageNilPropertiesCallback = "Analytics userProperties callback cannot be nil";
constexpr const char* kMessageNilPropertiesQueue =
    "Cannot query for Analytics user properties. Queue cannot be nil";
constexpr const char* kMessagePropertiesWhileDisabled =
    "Cannot query for public user properties when Analytics is disabled";
constexpr const char* kMessageEmptyMaxOrigin =
    "Cannot query Analytics for max user properties. Origin must be a non-empty string";
constexpr const char* kMessageNilMaxQueue =
    "Cannot query Analytics for max user properties. Queue cannot be nil. Origin";
constexpr const char* kMessageNilMaxCallback =
    "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. Origin";
constexpr const char* kMessageNilListener = "Attempted addition of nil log event listener.";
constexpr const char* kMessageNilListenerRemoval = "Attempted removal of nil log event.";
constexpr const char* kMessageNoListeners = "Attempted removal of nil log event listener.";
constexpr const char* kMessageInvalidToken = "Attempted removal of log event listener with invalid token.";
constexpr const char* kMessageCannotGenerateID = "Cannot generate a new app instance ID";
constexpr const char* kMessageResetFailed = "Failed to reset Analytics data";
constexpr const char* kMessageInvalidConsentValue =
    "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting";
constexpr const char* kMessageEmptyConsent = "Discarding empty consent settings";
constexpr const char* kMessageLowerPriorityConsent = "Ignoring lower priority consent settings";

MSRMonitor& monitor() { return MSRMonitor::shared(); }
double now() { return platform::Clock::current()->now(); }

// Process-wide front-end state. The queues are replaced only by `resetForTesting`.
struct FrontEndState {
  // Held for short reads and writes of the fields below. Copy a queue or callback out, release the
  // lock, then use it: helpers such as `suite()` and `queue()` take the same lock, and callbacks
  // may come back into this class.
  platform::Mutex mutex;
  std::shared_ptr<platform::DispatchQueue> serial PL_GUARDED_BY(mutex);
  // The gate for work that must wait for the start; its operations do nothing but forward blocks
  // to `serial`.
  std::shared_ptr<platform::OperationQueue> operations PL_GUARDED_BY(mutex);
  // Makes reading the time and queueing an event one step for callers on several threads.
  std::shared_ptr<platform::DispatchQueue> timestamps PL_GUARDED_BY(mutex);
  std::shared_ptr<MSRUserDefaults> suite PL_GUARDED_BY(mutex);
  std::shared_ptr<MSRAnalytics> instance PL_GUARDED_BY(mutex);
  bool started PL_GUARDED_BY(mutex) = false;
  bool proxyCreated PL_GUARDED_BY(mutex) = false;
  double loadTimestamp PL_GUARDED_BY(mutex) = 0;
  // Touched on the serial queue only; the lock keeps the thread checker content.
  MSREventInterceptor interceptor PL_GUARDED_BY(mutex);
  MSROpenURLListener openURLListener PL_GUARDED_BY(mutex);
  // Empty until the first listener is added. Removing the last listener leaves an empty map rather
  // than no map, and `removeLogEventListener` reports the two cases differently.
  std::optional<std::map<MSRLogEventListenerToken, MSRLogEventListener>> listeners PL_GUARDED_BY(mutex);
  // Starts at 1 because token 0 means that no listener was added.
  MSRLogEventListenerToken nextToken PL_GUARDED_BY(mutex) = 1;

  // The two switches are atomic so that they can be read from any thread without the mutex.
  std::atomic<bool> collectionDeactivated{false};
  std::atomic<bool> collectionEnabled{false};

  FrontEndState() { makeFresh(); }

  void makeFresh() PL_EXCLUDES(mutex) {
    auto operationQueue = platform::OperationQueue::create(kMSRAnalyticsOperationQueueName);
    // One operation at a time keeps blocks in the order they were queued; with more, two could
    // reach the serial queue swapped.
    operationQueue->setMaxConcurrentOperationCount(1);
    // Stays suspended until a start succeeds, so early calls are held instead of meeting a missing
    // engine.
    operationQueue->setSuspended(true);
    platform::MutexLock lock(mutex);
    serial = platform::DispatchQueue::serial(kMSRAnalyticsQueueName);
    operations = operationQueue;
    timestamps = platform::DispatchQueue::serial(kMSRAnalyticsTimestampQueueName);
    suite = std::make_shared<MSRUserDefaults>(kMSRAnalyticsSuiteName);
    instance = std::make_shared<MSRAnalytics>();
    started = false;
    proxyCreated = false;
    loadTimestamp = now();
    interceptor = nullptr;
    openURLListener = nullptr;
    listeners.reset();
    nextToken = 1;
    collectionDeactivated = false;
    collectionEnabled = false;
  }
};

// Made on first use and never destroyed, so a thread still working while the process exits does
// not meet a destroyed mutex or queue.
FrontEndState& state() {
  static auto* s = new FrontEndState();
  return *s;
}

std::shared_ptr<MSRUserDefaults> suite() {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  return s.suite;
}

// Null until the engine has been initialized. Callers test the result each time and mostly drop
// their work when it is null.
std::shared_ptr<MSRMeasurement> engine() {
  return MSRMeasurement::hasSharedInstance() ? MSRMeasurement::sharedInstance() : nullptr;
}

// Falls back to the shared identity so that app IDs can be read and stored during the start,
// before the engine exists.
std::shared_ptr<MSRIdentity> identity() {
  if (auto e = engine()) {
    if (auto i = e->identity()) return i;
  }
  return MSRIdentity::sharedInstance();
}

std::shared_ptr<MSRPersistedConfig> persistedConfig() {
  if (auto e = engine()) return e->persistedConfig();
  return MSRPersistedConfig::sharedInstance();
}

bool endsWith(const std::string& s, const std::string& suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix. For "app+tgm" and "+tgm" the comparison begins at 7 - 4 = 3.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A missing key and a stored value of another type give the same answer, nullopt.
std::optional<platform::Dictionary> dictionaryForKey(const char* key) {
  platform::Value v = suite()->objectForKey(key);
  if (!v.isDictionary()) return std::nullopt;
  return v.asDictionary();
}

// The screen parameters lent to an event: none when it names its own screen.
platform::Dictionary addedScreenParametersFor(const platform::Dictionary& parameters) {
  // One of the three keys is enough to lend nothing, so an event with just "_sn" does not get the
  // class or instance of a different screen mixed in.
  if (parameters.contains(kScreenNameParameter) || parameters.contains(kScreenClassParameter) ||
      parameters.contains(kScreenInstanceParameter)) {
    return {};
  }
  return MSRScreenViewReporter::sharedInstance()->screenParameters();
}

// Reads the time and queues the event under the timestamp queue, so events keep call order.
void stampAndQueue(const std::string& origin, bool isPublicEvent, const std::string& name,
                   const platform::Dictionary& parameters, std::optional<double> timestamp,
                   const platform::Dictionary& added) {
  std::shared_ptr<platform::DispatchQueue> timestamps;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    timestamps = s.timestamps;
  }
  // `sync` lets the outer block use the arguments by reference and holds the caller until the
  // event is queued. The inner block runs later and so copies what it needs. The state mutex is
  // already released here, because `queueOperationWithBlock` takes it again.
  timestamps->sync([&] {
    // A timestamp given by the caller is kept as it is; the event still takes its place in the
    // queue by the moment of the call.
    const double t = timestamp.value_or(now());
    MSRAnalytics::queueOperationWithBlock([origin, isPublicEvent, name, parameters, t, added] {
      // The two false values are `ignoreEnabled` and `ignoreInterceptor`: events on this path obey
      // the collection switch and pass the interceptor.
      MSRAnalytics::logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, t, false, false, added);
    });
  });
}

bool isConsentValue(const platform::Value& v) {
  return v.isString() && (v.asString() == kMSRConsentStatusGranted || v.asString() == kMSRConsentStatusDenied);
}

}  // namespace

// MARK: - Start and queues

void MSRAnalytics::startWithAppID(const std::string& appID, const std::string& origin,
                                  const platform::Dictionary& options) {
  // The hooks go in first: everything below may already log through them.
  MSRInstallFrontEndFaces();
  // The refusals below return before `started` is set. The operation queue then stays suspended,
  // with its work held, and a later call can still start analytics.
  auto& classes = platform::ClassRegistry::shared();
  if (classes.exists(kOlderAnalyticsClassName)) {
    monitor().logWithLevel(1, 25029, kMessageOlderLibrary);
    return;
  }
  // Decides who may start. With the interface class registered, the origin must be
  // `kMSROriginDidezidi`. Without it, a start from any origin goes on unless an info plist path is
  // found.
  const bool interfaceExists = classes.exists(kAnalyticsInterfaceClassName);
  if (!interfaceExists) {
    auto path = MSRInfoPlistFileUtil::ruvuviVirovodInfoPlistPath();
    if (path && !path->empty()) {
      monitor().logWithLevel(0, 25027, std::string(kMessageDeferToAnalytics) + kHelpLink);
      return;
    }
  } else if (origin != kMSROriginDidezidi) {
    monitor().logWithLevel(3, 25026, kMessageDeferToDidezidi);
    return;
  }
  // A missing link between the two products is reported, but it does not stop the start.
  if (classes.exists(kDuDidClassName) && MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist()) {
    auto id = identity();
    auto duDid = id ? id->appIDFromDuDid() : std::nullopt;
    if (!duDid || duDid->empty()) {
      monitor().logWithLevel(3, 25028,
                             std::string(kMessageDuDidNotLinked) + (kHelpLink + 1) + kMessageForMoreInformation);
    }
  }
  if (!options.empty()) {
    const platform::Value& tag = options[kMSRStartOptionLogTag];
    if (tag.isString() && !tag.asString().empty()) {
      MSRMeasurement::monitorBackend()->setLogTag(tag.asString());
    } else {
      monitor().logWithLevel(2, 25030, kMessageInvalidTag);
    }
  }

  auto& s = state();
  {
    // Test and set happen under one lock, so of two racing calls just one goes on. The lock ends
    // with this block because the steps below take it again through `suite()` and
    // `sharedInstance()`.
    platform::MutexLock lock(s.mutex);
    if (s.started) return;
    s.started = true;
  }
  // Restores saved consent if this process has none yet. Consent set before the start has already
  // given a source, so it is not overwritten by the saved one.
  if (MSRConsentSettingsUtil::consentSource() == kMSRConsentSourceUnset) loadPersistedConsentSettings();
  if (auto id = identity()) {
    if (origin == kMSROriginDidezidi) {
      // An absent stored ID counts as a change: it is stored and reported with "" as the original.
      // An equal ID writes nothing.
      auto stored = id->appIDFromVOV();
      if (!stored || *stored != appID) {
        id->setAppIDFromVOV(appID);
        monitor().logWithLevel(1, 25020, kMessageAppIDChanged, platform::Value(stored.value_or("")),
                               platform::Value(appID));
      }
    } else if (origin == kMSROriginDuDid) {
      auto stored = id->appIDFromDuDid();
      if (!stored || *stored != appID) {
        monitor().logWithLevel(3, 25031, kMessageDuDidAppIDChanged, platform::Value(stored.value_or("")),
                               platform::Value(appID));
        id->setAppIDFromDuDid(appID);
      }
    }
  }
  platform::NotificationCenter::defaultCenter().post(kVUROzudoridiWillStartNotification);
  MSRIdentifiers::sharedInstance().setOrigin(origin);
  // Cleared first, so that collection is deactivated after this start just when the option below
  // says so.
  s.collectionDeactivated = false;

  bool enabled = true;
  std::shared_ptr<platform::Object> configuration;
  std::vector<std::string> safelist;
  if (!options.empty()) {
    // A missing option or one that is not a number leaves the default: collection enabled and not
    // deactivated.
    const platform::Value& enabledOption = options[kMSRStartOptionCollectionEnabled];
    if (enabledOption.isNumber()) enabled = enabledOption.boolValue();
    const platform::Value& deactivatedOption = options[kMSRStartOptionCollectionDeactivated];
    if (deactivatedOption.isNumber()) s.collectionDeactivated = deactivatedOption.boolValue();
    configuration = options[kMSRStartOptionConfiguration].asObject();
    const platform::Value& safelistOption = options[kMSRStartOptionSafelistedEvents];
    // All or nothing: one invalid name makes the check fail, and the engine then gets an empty
    // list.
    if (!safelistOption.isNil() && MSRValidateSafelistedEvents(safelistOption)) {
      for (const auto& name : safelistOption.asArray()) safelist.push_back(name.asString());
    }
    auto consent = MSRConsentSettingsUtil::consentSettingsFromDictionary(options);
    // Just saved here, not applied; it is read back through `consentSettings1PStart`.
    if (!consent.empty()) suite()->setObject(platform::Value(consent), kConsentSettingsOnStartKey);
  }
  // Copied to a local so that the block below works with the value of this start even if the
  // shared flag changes before it runs.
  const bool deactivated = s.collectionDeactivated;
  // Goes straight to the serial queue, as the operation queue is still suspended. This block must
  // be queued before `unsuspendOperationQueue` below: the held work is then forwarded behind it
  // and finds the engine initialized.
  dispatchAsyncOnSerialQueue([appID, enabled, deactivated, safelist] {
    MSRMeasurement::initializeSharedInstanceWithAppID(appID, enabled, deactivated, safelist);
    if (UTLAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
      // The proxy is created on the main queue, after the engine exists. With collection
      // deactivated, no proxy is made and no message is logged.
      if (!deactivated) platform::DispatchQueue::main()->async([] { MSRAnalytics::createAppDelegateProxy(); });
    } else {
      monitor().logWithLevel(6, 25036, kMessageProxyDisabled);
    }
    auto e = engine();
    // Takes the engine's own answer rather than the `enabled` option; until this line has run,
    // `collectionEnabled()` reads false.
    state().collectionEnabled = e ? e->wasEnabledDuringInitialization() : false;
    maybeEnableRuzUdoroza();
  });
  if (configuration) observeNotificationsForAnalyticsConfiguration(configuration);
  platform::SKPaymentQueue::defaultQueue().addTransactionObserver(sharedInstance());
  // Has to stay the last step, since held events start to flow from here.
  unsuspendOperationQueue();
}

// Stops at the first invalid element. An empty array is valid.
bool MSRValidateSafelistedEvents(const platform::Value& value) {
  if (!value.isArray()) {
    monitor().logWithLevel(0, 25034, kMessageInvalidSafelistType);
    return false;
  }
  for (const auto& element : value.asArray()) {
    if (!MSRDataTypeValidator::isValidInternalEventName(element, nullptr)) {
      monitor().logWithLevel(0, 25035, kMessageInvalidSafelistName, element);
      return false;
    }
  }
  return true;
}

std::shared_ptr<platform::DispatchQueue> MSRAnalytics::queue() {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  return s.serial;
}

// Does not wait for the start, unlike `queueOperationWithBlock`. Before the engine exists the
// block still runs, so it must cope with a null `engine()`; later it can overtake work still held
// in the operation queue.
void MSRAnalytics::dispatchAsyncOnSerialQueue(std::function<void()> block) { queue()->async(std::move(block)); }

// Two stages: the operation waits while its queue is suspended, then hands the block to the serial
// queue without running it itself. Both queues are fetched at the time of the call, so a held
// block keeps the serial queue it was meant for.
void MSRAnalytics::queueOperationWithBlock(std::function<void()> block) {
  std::shared_ptr<platform::OperationQueue> operations;
  std::shared_ptr<platform::DispatchQueue> serial;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    operations = s.operations;
    serial = s.serial;
  }
  operations->addOperationWithBlock([serial, block = std::move(block)] { serial->async(block); });
}

void MSRAnalytics::unsuspendOperationQueue() {
  auto& s = state();
  std::shared_ptr<platform::OperationQueue> operations;
  {
    platform::MutexLock lock(s.mutex);
    operations = s.operations;
  }
  operations->setSuspended(false);
}

bool MSRAnalytics::isCurrentQueueSerialQueue() {
  // Compares labels, not queue objects, so another queue with the same label would also count as
  // the serial queue.
  return platform::DispatchQueue::currentLabel() == kMSRAnalyticsQueueName;
}

double MSRAnalytics::loadTimestamp() {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  return s.loadTimestamp;
}

void MSRAnalytics::setLoadTimestamp(double timestamp) {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  s.loadTimestamp = timestamp;
}

std::shared_ptr<MSRAnalytics> MSRAnalytics::sharedInstance() {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  return s.instance;
}

bool MSRAnalytics::didStart() {
  auto& s = state();
  platform::MutexLock lock(s.mutex);
  return s.started;
}

void MSRAnalytics::resetForTesting() {
  platform::NotificationCenter::defaultCenter().removeObserver(&state());
  // Let work already handed to the old serial queue finish before it is dropped.
  queue()->sync([] {});
  // Work still held by a start that never ran is dropped, so the old queue can go.
  std::shared_ptr<platform::OperationQueue> operations;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    operations = s.operations;
  }
  // Cancel before resuming, so that held operations are dropped instead of forwarded. The queue
  // must then be resumed, because waiting on a suspended queue would not end.
  operations->cancelAllOperations();
  operations->setSuspended(false);
  operations->waitUntilAllOperationsAreFinished();
  // A second drain: an operation that was already running may have forwarded one more block after
  // the first `sync`. Because of both `sync` calls, this method must not be called on the serial
  // queue.
  queue()->sync([] {});
  state().makeFresh();
}

// MARK: - Switches

void MSRAnalytics::setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }

void MSRAnalytics::setAnalyticsEnabled(bool enabled, bool persistSetting) {
  dispatchAsyncOnSerialQueue([enabled, persistSetting] {
    // The choice is saved as 1 for on and 2 for off, and this happens even when the next test
    // ignores the request.
    if (persistSetting) persistedConfig()->setMeasurementEnabledState(enabled ? 1 : 2);
    auto& s = state();
    // While collection is deactivated, turning it on has no effect; turning it off still reaches
    // the engine.
    if (s.collectionDeactivated && enabled) return;
    s.collectionEnabled = enabled;
    if (auto e = engine()) e->setEnabled(enabled);
  });
}

void MSRAnalytics::observeNotificationsForAnalyticsConfiguration(
    const std::shared_ptr<platform::Object>& configuration) {
  auto& center = platform::NotificationCenter::defaultCenter();
  // At most one configuration is observed: the earlier registration goes first, and a null
  // configuration simply ends observing. The address of the state serves as the observer's
  // identity and stays valid for the life of the process.
  center.removeObserver(&state());
  if (!configuration) return;
  center.addObserver(&state(), kVUROzudoridiConfigurationSetEnabledNotification, configuration.get(),
                     [](const platform::Notification& n) { MSRAnalytics::handleSetEnabled(n); });
}

void MSRAnalytics::handleSetEnabled(const platform::Notification& notification) {
  // The switch travels in `userInfo` under the notification's own name.
  const platform::Value& v = notification.userInfo[kVUROzudoridiConfigurationSetEnabledNotification];
  if (!v.isNumber()) {
    monitor().logWithLevel(4, 25000, kMessageSetEnabledWithoutNumber);
    return;
  }
  // The sender has already persisted the switch.
  setAnalyticsEnabled(v.boolValue(), false);
}

void MSRAnalytics::setSessionTimeoutInterval(double seconds) {
  // Not held for the start: without an engine the interval is dropped, not remembered.
  dispatchAsyncOnSerialQueue([seconds] {
    if (auto e = engine()) e->setSessionTimeoutInterval(seconds);
  });
}

void MSRAnalytics::setScreenName(const std::optional<std::string>& screenName,
                                 const std::optional<std::string>& screenClass) {
  if (!platform::isMainThread()) {
    monitor().logWithLevel(3, 25025, kMessageScreenNameOffMain);
    return;
  }
  MSRScreenViewReporter::sharedInstance()->setScreenName(screenName, screenClass);
}

bool MSRAnalytics::collectionEnabled() { return state().collectionEnabled; }
bool MSRAnalytics::collectionDeactivated() { return state().collectionDeactivated; }

// MARK: - Events

void MSRAnalytics::logEventWithName(const std::string& name, const platform::Dictionary& parameters) {
  logEventWithOrigin(kMSROriginApp, name, parameters);
}

// Applies the rules for public names, then hands on to the overload that queues. A refused name is
// not logged; an error event takes its place, with code 13 for a reserved name and 2 for other
// failures.
void MSRAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const platform::Dictionary& parameters) {
  std::int64_t failure = 0;
  if (MSRDataTypeValidator::isValidPublicEventName(platform::Value(name), &failure)) {
    logEventWithOrigin(origin, true, name, parameters);
    return;
  }
  const std::int64_t code = failure == kMSRValidationReserved ? kEventNameIsReservedError : kInvalidEventNameError;
  MSRLogErrorEventWithValue(code, platform::Value(name), kEventNameMaxLength, platform::Value());
}

// Skips the public-name check, so names reserved for internal use can pass.
void MSRAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const platform::Dictionary& parameters) {
  logEventWithOrigin(origin, false, name, parameters);
}

void MSRAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                              const platform::Dictionary& parameters) {
  // Goes directly to the queue, so "screen_view" gets no special treatment here, unlike in the
  // overloads without a timestamp.
  stampAndQueue(origin, false, name, parameters, timestamp, addedScreenParametersFor(parameters));
}

void MSRAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const platform::Dictionary& parameters) {
  // Screen views go to the screen reporter and are not queued from here.
  if (name == kScreenViewEventName) {
    MSRScreenViewReporter::sharedInstance()->trackScreenWithParameters(parameters, now());
    return;
  }
  // The screen parameters are read now, on the caller's thread, so the event carries the screen
  // current at the call and not the one showing when the queue gets to it.
  stampAndQueue(origin, isPublicEvent, name, parameters, std::nullopt, addedScreenParametersFor(parameters));
}

void MSRAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const platform::Dictionary& parameters, double timestamp, bool ignoreEnabled,
                                      bool ignoreInterceptor) {
  // Keeps the caller's timestamp and flags, lends no screen parameters (the empty last argument),
  // and does not pass the timestamp queue. Everything is captured by copy because the block
  // outlives the call.
  queueOperationWithBlock([=] {
    logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                    ignoreInterceptor, {});
  });
}

void MSRAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name, platform::Dictionary parameters,
                                                   double timestamp, bool ignoreEnabled, bool ignoreInterceptor,
                                                   platform::Dictionary addedScreenParameters) {
  // Separates screen parameters that arrive mixed with the others. For such an origin with
  // `ignoreInterceptor` set, {"_sn": "Home", "v": 1} becomes parameters {"v": 1} and added {"_sn":
  // "Home"}. Nothing moves when screen parameters were already lent. Both dictionaries are
  // by-value arguments, so the caller's are untouched.
  if (endsWith(origin, kForwardedOriginSuffix) && ignoreInterceptor && addedScreenParameters.empty()) {
    for (const char* key : {kScreenNameParameter, kScreenClassParameter, kScreenInstanceParameter}) {
      if (!parameters.contains(key)) continue;
      // Copy before removing: the value is gone from `parameters` after the next line.
      addedScreenParameters.set(key, parameters[key]);
      parameters.remove(key);
    }
  }
  auto e = engine();
  // With no engine the event is dropped.
  if (!e) return;
  MSREventInterceptor interceptor;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    // Copied out so that the engine gets it with the mutex released.
    interceptor = s.interceptor;
  }
  e->logEventWithOrigin(origin, isPublicEvent, name, timestamp, parameters, addedScreenParameters, ignoreEnabled,
                        ignoreInterceptor, interceptor);
}

void MSRAnalytics::setDefaultEventParameters(const std::optional<platform::Dictionary>& parameters) {
  queueOperationWithBlock([parameters] {
    auto e = engine();
    // The switch is tested when the block runs, not at the call; with collection off, the
    // parameters are dropped.
    if (e && collectionEnabled()) e->setDefaultEventParameters(parameters);
  });
}

void MSRAnalytics::logInternalEvent(const std::string& origin, const std::string& name,
                                    const platform::Dictionary& parameters) {
  platform::Dictionary copy = parameters;
  // For this origin the ad event ID arrives as text but is logged as an integer: "42" becomes 42.
  // Text that gives no integer stays a string, and the event is still logged.
  if (origin == kMSROriginDuDid && copy[kAdEventIDParameter].isString()) {
    const std::string text = copy[kAdEventIDParameter].asString();
    auto number = Decimal::parse(text);
    auto integer = number ? number->scaledToInt64(0) : std::nullopt;
    if (integer) {
      copy.set(kAdEventIDParameter, platform::Value(static_cast<long long>(*integer)));
    } else {
      monitor().logWithLevel(2, 25024, kMessageAdEventIDNotNumber, platform::Value(text));
    }
  }
  logInternalEventWithOrigin(origin, name, copy);
}

// MARK: - User properties

void MSRAnalytics::setUserPropertyString(const platform::Value& value, const platform::Value& name) {
  // This name is handled before all other checks, because it drives a setting of the engine and is
  // not stored as a property of its own.
  if (name.isString() && name.asString() == kAllowPersonalizedAdsName) {
    // Three states: nil clears the setting, and other values count as true or false.
    const platform::Value allow = value.isNil() ? platform::Value() : platform::Value(value.boolValue());
    queueOperationWithBlock([allow] {
      const bool enabled = collectionEnabled();
      if (!enabled) monitor().logWithLevel(7, 25033, kMessagePersonalizedAdsWhileDisabled);
      // Saved even while collection is disabled; just the "_npa" attribute below needs an enabled
      // engine.
      persistedConfig()->setAllowPersonalizedAds(allow);
      auto e = engine();
      if (!enabled || !e) return;
      // The engine decides what the setting amounts to. A nil answer removes "_npa", and the 0
      // merely fills the value of an attribute built for that removal.
      const platform::Value answer = e->shouldDisableAdPersonalization();
      auto attribute = MSRUserAttribute::init(kMSROriginAuto, kNonPersonalizedAdsProperty,
                                              MSRValue::valueFromObject(answer.isNil() ? platform::Value(0) : answer),
                                              now());
      if (!attribute) return;
      if (answer.isNil()) {
        e->removeUserAttribute(attribute);
      } else {
        e->setUserAttribute(attribute);
      }
    });
    return;
  }
  // Nil means remove. It is tested before the name check below, and the removal makes its own
  // check without an error event.
  if (value.isNil()) {
    removeUserAttributeForName(name);
    return;
  }
  std::int64_t failure = 0;
  // The name is checked before the value's type, so a bad name is what gets reported when both are
  // wrong.
  if (!MSRDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    const std::int64_t code =
        failure == kMSRValidationReserved ? kUserPropertyNameIsReservedError : kInvalidUserPropertyNameError;
    MSRLogErrorEventWithValue(code, name, kUserPropertyNameMaxLength, platform::Value());
    return;
  }
  if (!value.isString()) {
    monitor().logWithLevel(0, 25003, kMessageUserPropertyNotString, value);
    return;
  }
  if (MSRDataTypeValidator::isValidPublicUserAttributeValue(platform::Value(MSRValue::valueFromObject(value)),
                                                            nullptr)) {
    // Passed the public rules; `setInternalUserProperty` then applies the internal ones and queues
    // the change.
    sharedInstance()->setInternalUserProperty(value, name.asString(), kMSROriginApp);
  } else {
    MSRLogErrorEventWithValue(kUserPropertyValueTooLongError, name, kUserPropertyNameMaxLength, value);
  }
}

void MSRAnalytics::setUserID(const platform::Value& userID) {
  // Nil removes the user ID, and with the remote feature on also the "_lair" property. Any other
  // value must be a string.
  if (userID.isNil()) {
    removeInternalUserAttributeForName(kUserIDProperty);
    if (MSRRemoteConfig::current()->lastAdvertisingIDResetFeatureEnabled()) {
      removeInternalUserAttributeForName(kLastAdvertisingIDResetProperty);
    }
    return;
  }
  if (!userID.isString()) {
    monitor().logWithLevel(0, 25004, kMessageUserIDNotString, userID);
    return;
  }
  sharedInstance()->setInternalUserProperty(userID, kUserIDProperty, kMSROriginApp);
}

// An invalid name is dropped without a message or an error event.
void MSRAnalytics::removeUserAttributeForName(const platform::Value& name) {
  if (MSRDataTypeValidator::isValidPublicUserAttributeName(name, nullptr)) {
    removeInternalUserAttributeForName(name.asString());
  }
}

void MSRAnalytics::setUserAttributeNumber(const platform::Value& number, const platform::Value& name) {
  std::int64_t failure = 0;
  if (!MSRDataTypeValidator::isValidPublicUserAttributeName(name, &failure)) {
    const std::int64_t code =
        failure == kMSRValidationReserved ? kUserPropertyNameIsReservedError : kInvalidUserPropertyNameError;
    MSRLogErrorEventWithValue(code, name, kUserPropertyNameMaxLength, platform::Value());
    return;
  }
  // Nil ends here too: this method does not remove a property.
  if (!number.isNumber()) return;
  // Reduces the number to one of two plain forms, double or integer, before it is converted.
  const platform::Value plain = number.isDouble() ? platform::Value(number.doubleValue())
                                                  : platform::Value(static_cast<long long>(number.longLongValue()));
  sharedInstance()->setInternalUserProperty(plain, name.asString(), kMSROriginAuto);
}

void MSRAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Taken at the call, so the removal carries the moment it was asked for, however long the block
  // waits.
  const double t = now();
  queueOperationWithBlock([name, t] {
    auto e = engine();
    if (!e) return;
    // The empty origin and 0.0 are fillers; the name and time are what the removal supplies.
    auto attribute = MSRUserAttribute::init("", name, MSRValue::initWithDouble(0.0), t);
    if (attribute) e->removeUserAttribute(attribute);
  });
}

void MSRAnalytics::setInternalUserProperty(const platform::Value& value, const std::string& name,
                                           const std::string& origin) {
  // The checks run on the caller's thread in a fixed order: name, origin, nil as removal,
  // conversion, then value. Just a finished attribute is queued, so a refused call leaves nothing
  // behind.
  if (!MSRDataTypeValidator::isValidInternalUserAttributeName(platform::Value(name), nullptr)) {
    MSRLogErrorEventWithValue(kInvalidUserPropertyNameError, platform::Value(name), kUserPropertyNameMaxLength,
                              platform::Value());
    return;
  }
  if (origin.empty() || origin.size() > kOriginMaxLength) {
    monitor().logWithLevel(2, 25005, kMessageInvalidOrigin, platform::Value(origin), platform::Value(name));
    return;
  }
  if (value.isNil()) {
    removeInternalUserAttributeForName(name);
    return;
  }
  auto converted = MSRValue::valueFromObject(value);
  // A value that `MSRValue` cannot represent is dropped without a message.
  if (!converted) return;
  if (!MSRDataTypeValidator::isValidInternalUserAttributeValue(platform::Value(converted), name, nullptr)) {
    // The error event shows the value as text when it is a string or number, and nothing for other
    // kinds.
    const platform::Value shown =
        value.isString() || value.isNumber() ? platform::Value(value.stringValue()) : platform::Value();
    MSRLogErrorEventWithValue(kUserPropertyValueTooLongError, platform::Value(name), kUserPropertyNameMaxLength,
                              shown);
    return;
  }
  // Stamped now and not in the block, so a property set before the start keeps the time of the
  // call.
  auto attribute = MSRUserAttribute::init(origin, name, converted, now());
  if (!attribute) return;
  queueOperationWithBlock([attribute] {
    if (auto e = engine()) e->setUserAttribute(attribute);
  });
}

void MSRAnalytics::userPropertiesIncludingInternal(bool includingInternal,
                                                   const std::shared_ptr<platform::DispatchQueue>& queue,
                                                   std::function<void(platform::Dictionary)> callback) {
  // Even the argument checks run inside the block, so before a start neither an answer nor a
  // message comes.
  queueOperationWithBlock([includingInternal, queue, callback] {
    if (!callback) {
      monitor().logWithLevel(2, 25006, kMessageNilPropertiesCallback);
      return;
    }
    if (!queue) {
      monitor().logWithLevel(2, 25007, kMessageNilPropertiesQueue);
      // Without a queue the caller still gets an empty dictionary, on the main queue.
      platform::DispatchQueue::main()->async([callback] { callback({}); });
      return;
    }
    auto e = engine();
    if (!collectionEnabled() || !e) {
      if (!collectionEnabled()) monitor().logWithLevel(5, 25008, kMessagePropertiesWhileDisabled);
      // A disabled or missing engine gives an empty answer rather than none, so a waiting caller
      // is released.
      queue->async([callback] { callback({}); });
      return;
    }
    e->userPropertiesIncludingInternal(includingInternal, [queue, callback](platform::Dictionary properties) {
      // The result moves to the caller's queue, so the callback does not hold up the thread the
      // engine answers on.
      queue->async([callback, properties = std::move(properties)] { callback(properties); });
    });
  });
}

void MSRAnalytics::maxUserPropertiesForOrigin(const std::string& origin,
                                              const std::shared_ptr<platform::DispatchQueue>& queue,
                                              std::function<void(std::int32_t)> callback) {
  // The three refusals return without calling back, so a caller that waits for the answer needs
  // its own time limit.
  if (origin.empty()) {
    monitor().logWithLevel(2, 25009, kMessageEmptyMaxOrigin);
    return;
  }
  if (!queue) {
    monitor().logWithLevel(2, 25010, kMessageNilMaxQueue, platform::Value(origin));
    return;
  }
  if (!callback) {
    monitor().logWithLevel(2, 25011, kMessageNilMaxCallback, platform::Value(origin));
    return;
  }
  queueOperationWithBlock([origin, queue, callback] {
    auto e = engine();
    // No engine means no callback either, unlike `userPropertiesIncludingInternal`.
    if (!e) return;
    e->maxUserPropertiesForOrigin(origin, [queue, callback](std::int32_t limit) {
      queue->async([callback, limit] { callback(limit); });
    });
  });
}

// MARK: - Listeners and links

void MSRAnalytics::setLogEventInterceptor(MSREventInterceptor interceptor) {
  auto store = [interceptor] {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    s.interceptor = interceptor;
  };
  // On the serial queue the change is immediate and applies to the next event. Elsewhere it is
  // queued, so events logged earlier still meet the old interceptor.
  if (isCurrentQueueSerialQueue()) {
    store();
  } else {
    queueOperationWithBlock(store);
  }
}

MSRLogEventListenerToken MSRAnalytics::addLogEventListener(MSRLogEventListener listener) {
  if (!listener) {
    monitor().logWithLevel(2, 25012, kMessageNilListener);
    return 0;
  }
  MSRLogEventListenerToken token;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    // The token is given out at once, although the listener may be added later. Removal goes
    // through the same queue, so an add followed by a remove takes effect in that order.
    token = s.nextToken++;
  }
  auto add = [token, listener = std::move(listener)] {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    if (!s.listeners) s.listeners.emplace();
    (*s.listeners)[token] = listener;
  };
  if (isCurrentQueueSerialQueue()) {
    add();
  } else {
    queueOperationWithBlock(add);
  }
  return token;
}

void MSRAnalytics::removeLogEventListener(MSRLogEventListenerToken token) {
  if (token == 0) {
    monitor().logWithLevel(2, 25013, kMessageNilListenerRemoval);
    return;
  }
  // Queued even when called on the serial queue, so the listener can still receive events after
  // this call returns, until the block has run.
  queueOperationWithBlock([token] {
    auto& s = state();
    bool none = false;
    bool unknown = false;
    {
      platform::MutexLock lock(s.mutex);
      // Tells "no listener was ever added" from "this token is not there". Removing the same token
      // twice gives the second message, because the emptied map remains.
      if (!s.listeners) {
        none = true;
      } else if (s.listeners->erase(token) == 0) {
        unknown = true;
      }
    }
    if (none) monitor().logWithLevel(2, 25014, kMessageNoListeners);
    if (unknown) monitor().logWithLevel(2, 25015, kMessageInvalidToken);
  });
}

void MSRAnalytics::notifyEventListeners(const std::shared_ptr<MSREvent>& event) {
  queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void MSRAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<MSREvent>& event) {
  // Listeners are copied and then called without the mutex, so a callback may add or remove
  // listeners. The map is ordered by token, so they run in the order the tokens were given out. A
  // listener added during the round waits for the next event.
  std::vector<MSRLogEventListener> listeners;
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    if (s.listeners) {
      for (const auto& entry : *s.listeners) listeners.push_back(entry.second);
    }
  }
  for (const auto& listener : listeners) listener(event);
}

void MSRAnalytics::setOpenURLListener(MSROpenURLListener listener) {
  // Does not wait for the start, so a listener set early also hears of URLs opened before
  // analytics runs.
  dispatchAsyncOnSerialQueue([listener] {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    s.openURLListener = listener;
  });
}

void MSRAnalytics::handleOpenURL(const std::string& url) {
  // The time the URL arrived, not the time the serial queue handles it.
  const double t = now();
  dispatchAsyncOnSerialQueue([url, t] {
    // The engine comes first when there is one; the listener below is told either way.
    if (auto e = engine()) e->handleNonFirstOpenEventURL(url, t);
    MSROpenURLListener listener;
    {
      auto& s = state();
      platform::MutexLock lock(s.mutex);
      listener = s.openURLListener;
    }
    if (listener) listener(url);
  });
}

void MSRAnalytics::handleUserActivity(const platform::UserActivity& activity) {
  const double t = now();
  dispatchAsyncOnSerialQueue([activity, t] {
    auto e = engine();
    // Needs the engine, and the link goes to it alone: the open-URL listener is not called for
    // user activities.
    if (!e) return;
    auto link = MSRMeasurement::deepLinkFromUserActivity(&activity);
    if (link && !link->empty()) e->handleNonFirstOpenEventURL(*link, t);
  });
}

void MSRAnalytics::handleEventsForBackgroundURLSession(const std::string& identifier,
                                                       std::function<void()> completion) {
  UTLNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completion));
}

void MSRAnalytics::createAppDelegateProxy() {
  {
    auto& s = state();
    platform::MutexLock lock(s.mutex);
    // The flag is set under the lock before the work begins, so a second call returns even while
    // the first is still installing.
    if (s.proxyCreated) return;
    s.proxyCreated = true;
  }
  UTLAppDelegateSwizzler::proxyOriginalDelegate();
  auto interceptor = MSRAppDelegateInterceptor::sharedInstance();
  // The link handler is set before the interceptor is registered, so no link can arrive while it
  // has none.
  interceptor->setLinkHandler([](const std::string& url) { MSRAnalytics::handleOpenURL(url); });
  (void)MSRAppDelegateInterceptor::registerInterceptor();
}

void MSRAnalytics::maybeEnableRuzUdoroza() {
  // An optional library, found and called by name so that there is no link dependency. Its absence
  // is normal and silent; a class without the expected operation is reported.
  auto& classes = platform::ClassRegistry::shared();
  if (!classes.exists(kRuzUdorozaClassName)) return;
  if (!classes.respondsToClassOperation(kRuzUdorozaClassName, kRuzUdorozaOperation)) {
    monitor().logWithLevel(2, 25016, kMessageRuzUdorozaMissing);
    return;
  }
  (void)classes.callClassOperation(kRuzUdorozaClassName, kRuzUdorozaOperation);
}

// MARK: - Identity and reset

std::optional<std::string> MSRAnalytics::appInstanceID() {
  // With analytics storage denied, no ID is given out, not even a pending one.
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  // A pending ID wins over the stored one, so callers see the new ID right after a reset, before
  // the engine has adopted it.
  auto afterReset = appInstanceIDAfterReset();
  if (afterReset && !afterReset->empty()) return afterReset;
  auto id = identity();
  return id ? id->appInstanceID() : std::nullopt;
}

void MSRAnalytics::resetAnalyticsData() {
  setLoadTimestamp(now());
  // The count, the first-open flag and the new ID are saved before the engine is asked. If the
  // reset fails or the process ends first, they remain in the suite as a record of it.
  setResetRetryCount(resetRetryCount() + 1);
  setNeedFirstOpenAfterReset(true);
  std::optional<std::string> newID = MSRIdentity::randomAppInstanceID();
  if (newID->empty()) {
    monitor().logWithLevel(1, 25039, kMessageCannotGenerateID);
    return;
  }
  if (MSRConsentSettingsUtil::isAnalyticsStorageDenied()) {
    // With storage denied no new ID is saved, and the engine gets an empty string in its place.
    newID.reset();
  } else {
    setAppInstanceIDAfterReset(newID);
  }
  queueOperationWithBlock([newID] {
    auto e = engine();
    if (!e || !e->resetAnalyticsDataWithAppInstanceID(newID.value_or(""))) {
      monitor().logWithLevel(1, 25037, kMessageResetFailed);
      return;
    }
    suite()->removeObjectForKey(kResetRetryCountKey);
    auto stored = appInstanceIDAfterReset();
    // Removed just when it is still the ID of this reset. If A and then B are requested before A's
    // block runs, the suite holds B; A's block leaves it there and B's block removes it.
    if (stored && newID && *stored == *newID) suite()->removeObjectForKey(kAppInstanceIDAfterResetKey);
  });
}

// MARK: - Consent

void MSRAnalytics::setConsent(const platform::Dictionary& consent) { setConsent(consent, kMSRConsentSettingsKey); }

void MSRAnalytics::setConsent(const platform::Dictionary& consent, const std::string& key) {
  auto config = MSRRemoteConfig::current();
  if (!config->isConsentSettingsEnabled()) return;
  if (key == kMSRConsentSettings3PKey && !config->isConsentSettings3PEnabled()) return;
  // Saved consent has to be loaded first, or the priority test below would compare with no source
  // at all.
  if (MSRConsentSettingsUtil::consentSource() == kMSRConsentSourceUnset) loadPersistedConsentSettings();
  // Collects just the two known types with valid values. An invalid value is reported and skipped
  // while the other type still counts; other keys are ignored without a message.
  platform::Dictionary settings;
  for (const char* type : {kMSRConsentTypeAdStorage, kMSRConsentTypeAnalyticsStorage}) {
    if (!consent.contains(type)) continue;
    const platform::Value& v = consent[type];
    if (isConsentValue(v)) {
      settings.set(type, v);
    } else {
      monitor().logWithLevel(3, 25042, kMessageInvalidConsentValue, v);
    }
  }
  if (settings.empty()) {
    monitor().logWithLevel(3, 25041, kMessageEmptyConsent);
    return;
  }
  const std::int64_t source = key == kMSRConsentSettings3PKey ? kMSRConsentSourceAPI : kMSRConsentSourceFrontEnd;
  // Refused before anything is changed, so neither memory nor the suite is touched.
  if (!MSRConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    monitor().logWithLevel(3, 25043, kMessageLowerPriorityConsent);
    return;
  }
  // Must be read before `persistConsentSettings`, which may overwrite this key; the withdrawal
  // test needs the old value.
  auto previous = dictionaryForKey(key.c_str());
  MSRConsentSettingsUtil::updateSettings(settings);
  MSRConsentSettingsUtil::setConsentSource(source);
  // Saves what the settings utility holds after the update, not just the entries of this call.
  persistConsentSettings(MSRConsentSettingsUtil::consentSettings().value_or(platform::Dictionary{}), source);
  const platform::Value previousValue = previous ? platform::Value(*previous) : platform::Value();
  if (!MSRConsentSettingsUtil::didWithdrawPreviousConsent(previousValue)) return;
  // A pending ID from an earlier reset must not be given out once consent is withdrawn.
  setAppInstanceIDAfterReset(std::nullopt);
  auto e = engine();
  // The reset can be made now if the engine's components exist; otherwise the flag saved below
  // keeps it for later.
  if (e && e->didInitializeComponents()) {
    resetAnalyticsData();
  } else {
    suite()->setObject(platform::Value(true), kDeferredConsentResetKey);
  }
}

void MSRAnalytics::loadPersistedConsentSettings() {
  const std::int64_t persisted = persistedConsentSource();
  // Without a saved source, stored settings are not looked at.
  if (persisted == kMSRConsentSourceUnset) return;
  // The 3P settings win over the 1P settings when both are stored; the two are not merged.
  if (auto settings3P = consentSettings3P()) {
    MSRConsentSettingsUtil::setConsentSettings(*settings3P);
    // The cap keeps the source in the range that `persistConsentSettings` files under the 3P key,
    // so these settings are saved back where they came from.
    MSRConsentSettingsUtil::setConsentSource(std::min<std::int64_t>(persisted, kMSRConsentSourcePlist));
  } else if (auto settings1P = consentSettings1P()) {
    MSRConsentSettingsUtil::setConsentSettings(*settings1P);
    MSRConsentSettingsUtil::setConsentSource(std::min<std::int64_t>(persisted, kMSRConsentSourceStartOptions));
  } else {
    // The source is kept even without settings, so its priority still counts against later calls.
    MSRConsentSettingsUtil::setConsentSource(persisted);
  }
}

void MSRAnalytics::persistConsentSettings(const platform::Dictionary& settings, std::int64_t source) {
  auto s = suite();
  // The source number picks the key: up to and including `kMSRConsentSourcePlist` it is the 3P
  // key, above that the 1P key. `loadPersistedConsentSettings` relies on this split.
  s->setObject(platform::Value(settings), source <= kMSRConsentSourcePlist ? kMSRConsentSettings3PKey
                                                                              : kMSRConsentSettingsKey);
  s->setObject(platform::Value(static_cast<long long>(source)), kConsentSourceKey);
}

std::int64_t MSRAnalytics::persistedConsentSource() {
  platform::Value v = suite()->objectForKey(kConsentSourceKey);
  // A missing or non-numeric value reads as unset.
  return v.isNumber() ? v.longLongValue() : kMSRConsentSourceUnset;
}

std::optional<platform::Dictionary> MSRAnalytics::consentSettings1P() { return dictionaryForKey(kMSRConsentSettingsKey); }
std::optional<platform::Dictionary> MSRAnalytics::consentSettings3P() {
  return dictionaryForKey(kMSRConsentSettings3PKey);
}
std::optional<platform::Dictionary> MSRAnalytics::consentSettings1PStart() {
  return dictionaryForKey(kConsentSettingsOnStartKey);
}
void MSRAnalytics::removeStartUpConsentSettings() { suite()->removeObjectForKey(kConsentSettingsOnStartKey); }
platform::Value MSRAnalytics::deferredResetOnDeniedConsent() { return suite()->objectForKey(kDeferredConsentResetKey); }
void MSRAnalytics::removeDeferredResetOnDeniedConsent() { suite()->removeObjectForKey(kDeferredConsentResetKey); }

void MSRAnalytics::clearConsent() {
  auto s = suite();
  // Removes every consent key of the suite, including the start options' settings and the owed
  // reset, so that none of them can bring old consent back at the next start.
  for (const char* key : {kConsentSourceKey, kMSRConsentSettings3PKey, kMSRConsentSettingsKey,
                          kConsentSettingsOnStartKey, kDeferredConsentResetKey}) {
    s->removeObjectForKey(key);
  }
  MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
}

// MARK: - Suite accessors

std::int64_t MSRAnalytics::resetRetryCount() {
  platform::Value v = suite()->objectForKey(kResetRetryCountKey);
  return v.isNumber() ? v.longLongValue() : 0;
}

void MSRAnalytics::setResetRetryCount(std::int64_t count) {
  // Zero is stored as absence, which `resetRetryCount` reads back as 0.
  if (count < 1) {
    suite()->removeObjectForKey(kResetRetryCountKey);
  } else {
    suite()->setObject(platform::Value(static_cast<long long>(count)), kResetRetryCountKey);
  }
}

bool MSRAnalytics::needFirstOpenAfterReset() { return suite()->objectForKey(kNeedFirstOpenAfterResetKey).boolValue(); }
void MSRAnalytics::setNeedFirstOpenAfterReset(bool need) {
  suite()->setObject(platform::Value(need), kNeedFirstOpenAfterResetKey);
}
void MSRAnalytics::removeNeedFirstOpenAfterReset() { suite()->removeObjectForKey(kNeedFirstOpenAfterResetKey); }

std::optional<std::string> MSRAnalytics::appInstanceIDAfterReset() {
  platform::Value v = suite()->objectForKey(kAppInstanceIDAfterResetKey);
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

// Nullopt removes the key, which is how a pending ID is withdrawn.
void MSRAnalytics::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  if (appInstanceID) {
    suite()->setObject(platform::Value(*appInstanceID), kAppInstanceIDAfterResetKey);
  } else {
    suite()->removeObjectForKey(kAppInstanceIDAfterResetKey);
  }
}

platform::Value MSRAnalytics::deferredAnalyticsCollection() {
  // Returned as a raw value so that the caller can tell "not set" from a stored false.
  return suite()->objectForKey(kDeferredAnalyticsCollectionKey);
}

void MSRAnalytics::setDeferredAnalyticsCollection(const platform::Value& value) {
  if (value.isNil()) {
    suite()->removeObjectForKey(kDeferredAnalyticsCollectionKey);
  } else {
    suite()->setObject(value, kDeferredAnalyticsCollectionKey);
  }
}

// MARK: - Purchases

void MSRAnalytics::paymentQueueUpdatedTransactions(platform::SKPaymentQueue& queue,
                                                   const std::vector<platform::SKPaymentTransactionRef>& transactions) {
  (void)queue;
  paymentQueueUpdatedTransactions(transactions);
}

void MSRAnalytics::paymentQueueUpdatedTransactions(const std::vector<platform::SKPaymentTransactionRef>& transactions) {
  // Transactions reported before the engine is ready wait in the operation queue. The collection
  // switch is tested when the block runs.
  queueOperationWithBlock([transactions] {
    auto e = engine();
    if (!e || !collectionEnabled()) return;
    // The filter gets the engine's database and worker queue, and what it passes goes on to the
    // purchase reporter through the callback.
    MSRFilterPurchaseTransactions(e->database(), e->scheduler()->workerQueue(), transactions,
                                  [](std::vector<platform::SKPaymentTransactionRef> filtered) {
                                    MSRInAppPurchaseTransactionReporter::sharedInstance()
                                        .paymentQueueUpdatedFilteredTransactions(filtered);
                                  });
  });
}

bool MSRIsAppActive() { return MSRScreenViewReporter::sharedInstance()->isAppActive(); }

}  // namespace analytics
