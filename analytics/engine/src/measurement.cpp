/*
 * Builds the measurement engine, starts and stops it on a worker queue, and holds the process-wide
 * instance with its report callbacks and front end. Construction fills in missing parts, decides
 * whether collection is on and posts that decision, so the engine is returned before its
 * components exist. The first enabling on the worker queue then settles consent, wipes old data if
 * the app changed, and opens the database, configuration and reporters; later enablings reuse
 * them. Class-wide state sits behind one mutex, the log backend behind a second, and an engine's
 * components behind its own. Callbacks are copied out of the shared state and run after its lock
 * is released.
 */
#include "analytics/engine/measurement.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "analytics/base/files.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/engine_upload.h"
#include "analytics/engine/lifetime_value.h"
#include "analytics/engine/raw_event_metadata.h"
#include "analytics/experiments/manager.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/queue.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/measurement/sanitizer.h"
#include "analytics/messages/accessors.h"
#include "analytics/script/editing.h"
#include "analytics/support/app_delegate_interceptor.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/keychain_wrapper.h"
#include "analytics/support/monitor_backend.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"

using utilities::UTLNetwork;
using utilities::UTLNetworkLogLevel;

namespace analytics {

using platform::Array;
using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

constexpr const char* kDocumentationLink = "https://zuderu.com/docs/analytics/debugging";
constexpr const char* kInterfaceDebugEnabled = "-VUROzudoridiDebugEnabled";
constexpr const char* kInterfaceDebugDisabled = "-noVUROzudoridiDebugEnabled";
constexpr const char* kInterfaceVerboseEnabled = "-VUROzudoridiVerboseLoggingEnabled";
constexpr const char* kInterfaceVerboseDisabled = "-VUROzudoridiVerboseLoggingDisabled";
constexpr const char* kEngineDebugEnabled = "-MSRAnalyticsDebugEnabled";
constexpr const char* kEngineDebugDisabled = "-noMSRAnalyticsDebugEnabled";
constexpr const char* kEngineVerboseEnabled = "-MSRAnalyticsVerboseLoggingEnabled";
constexpr const char* kEngineVerboseDisabled = "-MSRAnalyticsVerboseLoggingDisabled";

// Process-wide state of the class.
struct SharedState {
  platform::Mutex mutex;
  // Set by the first attempt to initialise, even one that yields no engine, so true doesn't imply
  // that engine is set.
  bool initialized PL_GUARDED_BY(mutex) = false;
  std::shared_ptr<MSRMeasurement> engine PL_GUARDED_BY(mutex);
  MSRMeasurementReports reports PL_GUARDED_BY(mutex);
  std::shared_ptr<MSRMeasurementFrontEnd> frontEnd PL_GUARDED_BY(mutex);
};

SharedState& shared() {
  // Allocated once and not deleted, so threads still running while the process exits don't meet a
  // destroyed mutex.
  static SharedState* state = new SharedState();
  return *state;
}

// The monitor's backend, once made (the monitor has one sink for the process).
struct BackendSlot {
  // Separate from the shared state's mutex because monitorBackend() runs while that one is held.
  // The order is shared state first, then this slot; taking them the other way round could
  // deadlock.
  platform::Mutex mutex;
  std::shared_ptr<MSRMonitorBackend> backend PL_GUARDED_BY(mutex);
};

BackendSlot& backendSlot() {
  static BackendSlot* slot = new BackendSlot();
  return *slot;
}

MSRMonitor& log() { return MSRMonitor::shared(); }

Value errorText(const Error& error) { return Value(error.description()); }

bool interfacePresent() { return MSRAnalyticsHooks::current()->isAnalyticsInterfacePresent(); }

double now() { return platform::Clock::current()->now(); }

// An empty callback is skipped, so a report that nobody set costs nothing and needs no check at
// the call.
template <class F>
void runReport(const F& report) {
  if (report) report();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// The front end's marks (in-memory default)

Value MSRMeasurementFrontEnd::deferredAnalyticsCollection() {
  // The value is copied out under the lock, so the caller's copy doesn't change when another
  // thread stores a new one.
  platform::MutexLock lock(mutex_);
  return deferredCollection_;
}
void MSRMeasurementFrontEnd::setDeferredAnalyticsCollection(const Value& value) {
  platform::MutexLock lock(mutex_);
  // A nil value stands for "nothing stored"; storeDeferredCollectionIfAbsent relies on that to
  // keep the first mark.
  deferredCollection_ = value;
}
bool MSRMeasurementFrontEnd::needFirstOpenAfterReset() {
  platform::MutexLock lock(mutex_);
  return needFirstOpen_;
}
// Removing the mark is the same as storing false, so a reader can't tell "removed" from "not
// needed".
void MSRMeasurementFrontEnd::removeNeedFirstOpenAfterReset() { setNeedFirstOpenAfterReset(false); }
void MSRMeasurementFrontEnd::setNeedFirstOpenAfterReset(bool need) {
  platform::MutexLock lock(mutex_);
  needFirstOpen_ = need;
}
std::optional<Dictionary> MSRMeasurementFrontEnd::consentSettings1PStart() {
  platform::MutexLock lock(mutex_);
  return consent1PStart_;
}
void MSRMeasurementFrontEnd::removeConsentSettings1PStart() { setConsentSettings1PStart(std::nullopt); }
void MSRMeasurementFrontEnd::setConsentSettings1PStart(std::optional<Dictionary> settings) {
  platform::MutexLock lock(mutex_);
  consent1PStart_ = std::move(settings);
}
Value MSRMeasurementFrontEnd::deferredResetOnDeniedConsent() {
  platform::MutexLock lock(mutex_);
  return deferredReset_;
}
// Absence is a nil Value, which the start-up code tells from a stored number with isNumber().
void MSRMeasurementFrontEnd::removeDeferredResetOnDeniedConsent() { setDeferredResetOnDeniedConsent(Value()); }
void MSRMeasurementFrontEnd::setDeferredResetOnDeniedConsent(const Value& value) {
  platform::MutexLock lock(mutex_);
  deferredReset_ = value;
}
std::int64_t MSRMeasurementFrontEnd::resetRetryCount() {
  platform::MutexLock lock(mutex_);
  // Start-up raises this count before a wipe and sets it back to 0 on success;
  // shouldWipeDataWithAppID reads 1 to 9 as a wipe still owed.
  return resetRetryCount_;
}
void MSRMeasurementFrontEnd::setResetRetryCount(std::int64_t count) {
  platform::MutexLock lock(mutex_);
  resetRetryCount_ = count;
}
std::optional<std::string> MSRMeasurementFrontEnd::appInstanceIDAfterReset() {
  platform::MutexLock lock(mutex_);
  return appInstanceIDAfterReset_;
}
void MSRMeasurementFrontEnd::setAppInstanceIDAfterReset(const std::optional<std::string>& appInstanceID) {
  platform::MutexLock lock(mutex_);
  appInstanceIDAfterReset_ = appInstanceID;
}
std::optional<Dictionary> MSRMeasurementFrontEnd::consentSettings3P() {
  platform::MutexLock lock(mutex_);
  return consent3P_;
}
void MSRMeasurementFrontEnd::setConsentSettings3P(std::optional<Dictionary> settings) {
  platform::MutexLock lock(mutex_);
  consent3P_ = std::move(settings);
}
// Clears the consent held by the settings utility; the 1P and 3P marks kept here stay as they are.
void MSRMeasurementFrontEnd::clearConsent() { MSRConsentSettingsUtil::setConsentSettings(std::nullopt); }
void MSRMeasurementFrontEnd::persistConsentSettings(const Dictionary& settings, std::int64_t source) {
  (void)settings, (void)source;  // the front end keeps them in its suite; memory holds nothing across runs
}
double MSRMeasurementFrontEnd::loadTimestamp() {
  platform::MutexLock lock(mutex_);
  // A timestamp set here wins over the hooks' one. value_or evaluates its argument in both cases,
  // so the hooks are asked even when the result isn't used.
  return loadTimestamp_.value_or(MSRAnalyticsHooks::current()->loadTimestamp());
}
void MSRMeasurementFrontEnd::setLoadTimestamp(double timestamp) {
  platform::MutexLock lock(mutex_);
  loadTimestamp_ = timestamp;
}
void MSRMeasurementFrontEnd::notifyEventListeners(const std::shared_ptr<MSREvent>& event) { (void)event; }
// Runs the operation at once on the calling thread, so it has finished when this returns; an empty
// function is ignored.
void MSRMeasurementFrontEnd::queueOperation(std::function<void()> operation) {
  if (operation) operation();
}

// ---------------------------------------------------------------------------------------------------
// Class operations

void MSRMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::vector<std::string>& safelistedEvents) {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  // The first call decides: later calls return here, even with another app ID or other flags.
  if (state.initialized) return;
  state.initialized = true;
  if (appID.empty()) {
    log().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return;
  }
  (void)monitorBackend();
  MSRMeasurementParts parts;
  parts.frontEnd = state.frontEnd;
  // The process's experiment manager feeds the configuration's experiment-driven settings.
  state.engine = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated, safelistedEvents,
                               MSREManager::sharedInstance(), std::move(parts));
}

std::shared_ptr<MSRMeasurement> MSRMeasurement::sharedInstance() {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  // The hint is logged only when nobody has tried to initialise; after an attempt that gave no
  // engine, null is returned silently.
  if (!state.initialized && interfacePresent()) {
    char code[16];
    // Pads the number to six digits, so 23147 gives "I-ACS023147".
    std::snprintf(code, sizeof code, "I-ACS%06ld", 23147L);
    log().logWithLevelContexts(
        4, 23147,
        std::string(MSRMonitorBackend::kDefaultLogTag) + " " + code +
            " Zuderu Analytics for Didezidi has not been created. Please, configure Didezidi by calling [DIRAzi configure]",
        {});
  }
  return state.engine;
}

// A quiet check, without the log message of sharedInstance(). Both conditions matter, since an
// attempt with an empty app ID leaves no engine.
bool MSRMeasurement::hasSharedInstance() {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  return state.initialized && state.engine != nullptr;
}

// Makes sure the sink is in place first, so messages logged through the returned monitor reach the
// backend.
MSRMonitor& MSRMeasurement::monitor() {
  (void)monitorBackend();
  return MSRMonitor::shared();
}

// Creates the backend on first use. The lock is held until the sink is set, so two threads
// arriving together can't create two backends.
std::shared_ptr<MSRMonitorBackend> MSRMeasurement::monitorBackend() {
  auto& slot = backendSlot();
  platform::MutexLock lock(slot.mutex);
  if (!slot.backend) {
    slot.backend = MSRMonitorBackend::create(MSRIdentity::verUravaveziveLibraryVersion());
    MSRMonitor::shared().setSink(slot.backend);
  }
  return slot.backend;
}

// Doesn't create anything: the result is null until monitorBackend() has run.
std::shared_ptr<MSRMonitorBackend> MSRMeasurement::existingMonitorBackend() {
  auto& slot = backendSlot();
  platform::MutexLock lock(slot.mutex);
  return slot.backend;
}

std::shared_ptr<MSRRemoteConfig> MSRMeasurement::remoteConfig() {
  std::shared_ptr<MSRMeasurement> engine;
  {
    auto& state = shared();
    platform::MutexLock lock(state.mutex);
    // Only the pointer is copied under the shared lock; the engine is queried after it is
    // released, so this lock and the engine's own are not held together.
    engine = state.engine;
  }
  if (engine) {
    if (auto config = engine->remoteConfigInstance()) return config;
  }
  // Reached when there is no engine, or when its components haven't been initialised yet.
  return MSRRemoteConfig::defaultInstance();
}

// Prefers this engine's configuration. During the first start remoteConfig_ is still null, so the
// process's current one answers instead.
std::shared_ptr<MSRRemoteConfig> MSRMeasurement::configInForce() const {
  if (auto config = remoteConfigInstance()) return config;
  return MSRRemoteConfig::current();
}

void MSRMeasurement::install() {
  // A callback set through setReports replaces the built-in subscription; the two don't both run.
  if (auto subscribe = reports().subscribeForAppDidFinishLaunchingNotifications) {
    subscribe();
  } else {
    subscribeForAppDidFinishLaunchingNotifications();
  }
  // The resolver captures no engine, so a deep link can be read before an engine exists.
  MSRAppDelegateInterceptor::sharedInstance()->setUserActivityResolver(
      [](const platform::UserActivity& activity) { return deepLinkFromUserActivity(&activity); });
}

void MSRMeasurement::setReports(MSRMeasurementReports reports) {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  // Replaces the whole set, so a caller that wants to change one callback must start from a copy
  // of the others.
  state.reports = std::move(reports);
}

// Returns a copy, so callbacks run without the shared lock and may themselves call functions that
// take it.
MSRMeasurementReports MSRMeasurement::reports() {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  return state.reports;
}

void MSRMeasurement::setDefaultFrontEnd(std::shared_ptr<MSRMeasurementFrontEnd> frontEnd) {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  // Applies to engines built afterwards; an engine takes its front end pointer at construction.
  state.frontEnd = std::move(frontEnd);
}

std::shared_ptr<MSRMeasurementFrontEnd> MSRMeasurement::defaultFrontEnd() {
  auto& state = shared();
  platform::MutexLock lock(state.mutex);
  // Made on first use and then shared, so engines built without a front end of their own see the
  // same marks.
  if (!state.frontEnd) state.frontEnd = std::make_shared<MSRMeasurementFrontEnd>();
  return state.frontEnd;
}

// Lets the next initialise call build a new engine. The report callbacks, the default front end
// and the monitor backend stay as they were.
void MSRMeasurement::resetSharedInstanceForTesting() {
  auto& state = shared();
  std::shared_ptr<MSRMeasurement> old;
  {
    platform::MutexLock lock(state.mutex);
    state.initialized = false;
    old = std::move(state.engine);
  }
  // Drained after the lock is released, because queued work may call reports(), which needs that
  // same lock.
  if (old) old->drainWorkerQueue();
}

// The numbers don't map by a fixed offset: 3 becomes 1 and 5 becomes 3, while 4, 6 and 7 stay the
// same. A level outside 3 to 7 is logged as 3.
std::int64_t MSRMeasurement::monitorLevelForNetworkLevel(std::int64_t networkLevel) {
  switch (networkLevel) {
    case 3: return 1;
    case 4: return 4;
    case 5: return 3;
    case 6: return 6;
    case 7: return 7;
    default: return 3;
  }
}

// Decides from the current and the persisted app IDs whether stored data belongs to another app.
// An empty string means that the ID is absent, and the order of the tests matters because later
// ones rely on the cases already returned.
bool MSRMeasurement::shouldWipeDataWithAppID(const std::string& appID, const std::string& appIDFromVOV,
                                             const std::string& appIDFromDuDid,
                                             const std::string& persistedAppIDFromVOV,
                                             const std::string& persistedAppIDFromDuDid,
                                             std::int64_t resetRetryCount) {
  // A wipe that failed earlier is retried for a bounded number of starts.
  if (resetRetryCount >= 1 && resetRetryCount <= 9) return true;
  const std::string& A = appID;
  const std::string& G = appIDFromVOV;
  const std::string& M = appIDFromDuDid;
  const std::string& PG = persistedAppIDFromVOV;
  const std::string& PM = persistedAppIDFromDuDid;
  // With a VOV ID on both sides, that comparison alone settles it and the other IDs are ignored.
  if (!PG.empty() && !G.empty()) return PG != G;
  // Only a DuDid ID was persisted and only a VOV ID is present now, so the two can't be matched
  // and the data is wiped.
  if (PG.empty() && !PM.empty() && M.empty() && !G.empty()) return true;
  // Gaining a VOV ID beside the DuDid one is no change of app in itself; a different DuDid ID is.
  if (PG.empty() && !PM.empty() && !M.empty() && !G.empty() && PM != M) return true;
  // The reverse switch: only a VOV ID was persisted, and now only a DuDid ID is present.
  if (PM.empty() && G.empty() && !PG.empty() && !M.empty() && !A.empty()) return true;
  // Beyond this point there is no current VOV ID and a persisted DuDid ID exists. With nothing
  // persisted, as on a first run, the answer is false.
  if (!G.empty() || PM.empty()) return false;
  if (A.empty()) return false;
  // The app ID itself is compared with the persisted DuDid ID: persisted "x" with app ID "x" keeps
  // the data, with "y" wipes it.
  return A != PM;
}

// ---------------------------------------------------------------------------------------------------
// Construction

std::shared_ptr<MSRMeasurement> MSRMeasurement::initWithAppID(const std::string& appID,
                                                              bool isAnalyticsCollectionEnabled,
                                                              bool isAnalyticsCollectionDeactivated,
                                                              const std::vector<std::string>& safelistedEvents,
                                                              std::shared_ptr<MSRExperimentManager> experimentManager,
                                                              MSRMeasurementParts parts) {
  // Checked here as well as in initializeSharedInstanceWithAppID, since this can be called
  // directly. Callers must expect null.
  if (appID.empty()) {
    log().logWithLevel(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // Chooses which family of launch arguments the log messages below name.
  const bool present = interfacePresent();
  log().logWithLevel(6, 23007, std::string("Analytics v.") + kMSRMeasurementVersionBanner + " started");
  if (present) {
    log().logWithLevel(8, 23222, "Build " + std::to_string(MSRIdentity::verUravaveziveLibraryVersion()));
  }
  const std::string link = std::string(" (see ") + kDocumentationLink + ")";
  const bool debug = log().isDebugModeEnabled();
  if (debug) {
    log().logWithLevel(6, 23008, "To disable debug logging set the following application argument: " +
                                     std::string(present ? kInterfaceDebugDisabled : kEngineDebugDisabled) + link);
  } else {
    log().logWithLevel(6, 23008, "To enable debug logging set the following application argument: " +
                                     std::string(present ? kInterfaceDebugEnabled : kEngineDebugEnabled) + link);
  }
  log().logWithLevel(7, 23009, "Debug logging enabled");
  // Only the installed backend knows the verbose switch.
  auto backend = existingMonitorBackend();
  const bool verbose = backend && backend->isVerboseLoggingEnabled();
  if (verbose) {
    log().logWithLevel(7, 23207, "To disable verbose logging set the following application argument: " +
                                     std::string(present ? kInterfaceVerboseDisabled : kEngineVerboseDisabled) + link);
  } else {
    log().logWithLevel(7, 23207, "To enable verbose logging set the following application argument: " +
                                     std::string(present ? kInterfaceVerboseEnabled : kEngineVerboseEnabled) + link);
  }
  // Settled before the network is created, because the network's host is derived from it.
  if (parts.measurementOrigin.empty()) parts.measurementOrigin = MSRDefaultMeasurementOrigin();
  if (!parts.network) parts.network = UTLNetwork::create(MSRMeasurementOriginHost(parts.measurementOrigin));
  // A missing network is logged but doesn't stop construction; initWithParts tests network_ before
  // attaching the delegates.
  if (parts.network) {
    parts.network->setDebugModeEnabled(debug);
  } else {
    log().logWithLevel(1, 23010, "Failed to initialize network component");
  }
  if (!parts.scheduler) parts.scheduler = std::make_shared<MSRScheduler>(kMSRWorkerQueueLabel);
  // The alarm is bound to the scheduler's worker queue, so the scheduler must exist first.
  if (!parts.alarm) parts.alarm = MSRAlarm::create(parts.scheduler->workerQueue(), kMSRMeasurementTimerName);
  // Overwrites the name in the parts; a caller that wants another database has to use
  // initWithParts.
  parts.databaseName = kMSRMeasurementDatabaseName;
  // A manager already present in the parts wins over the argument.
  if (!parts.experimentManager) parts.experimentManager = std::move(experimentManager);
  return initWithParts(std::move(parts), appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                       safelistedEvents);
}

std::shared_ptr<MSRMeasurement> MSRMeasurement::initWithParts(MSRMeasurementParts parts, const std::string& appID,
                                                              bool isAnalyticsCollectionEnabled,
                                                              bool isAnalyticsCollectionDeactivated,
                                                              const std::vector<std::string>& safelistedEvents) {
  // Fills in what the caller left out and keeps what it supplied, so an engine can be built from
  // chosen parts. The network has no default here: without one, the engine has none.
  if (!parts.persistedConfig) parts.persistedConfig = MSRPersistedConfig::sharedInstance();
  if (!parts.scheduler) parts.scheduler = std::make_shared<MSRScheduler>(kMSRWorkerQueueLabel);
  if (!parts.alarm) parts.alarm = MSRAlarm::create(parts.scheduler->workerQueue(), kMSRMeasurementTimerName);
  // Only a function is stored; the identity is fetched when the components are initialised on the
  // worker queue.
  if (!parts.identityProvider) parts.identityProvider = [] { return MSRIdentity::sharedInstance(); };
  if (!parts.frontEnd) parts.frontEnd = defaultFrontEnd();
  if (parts.measurementOrigin.empty()) parts.measurementOrigin = MSRDefaultMeasurementOrigin();
  std::shared_ptr<MSRMeasurement> engine(new MSRMeasurement(std::move(parts), appID, isAnalyticsCollectionEnabled,
                                                            isAnalyticsCollectionDeactivated, safelistedEvents));
  if (engine->network_) {
    // The delegates need the shared pointer to the engine, which doesn't exist inside the
    // constructor, so they are attached here.
    engine->network_->setLoggerDelegate(engine);
    engine->network_->setReachabilityDelegate(engine);
  }
  // The configuration's event-editing programs run in the script runtime.
  MSRRemoteConfig::setEventEditingFactory(MSRPEventEditing::factory());
  MSRScreenViewReporter::sharedInstance()->setEngine(engine);
  // Load timestamp: kept until the first open has been written.
  Value stored = engine->persistedConfig_->loadTimestampValue();
  if (stored.isNumber()) {
    engine->initTimestamp_ = stored.doubleValue();
  } else {
    double loaded = engine->frontEnd_->loadTimestamp();
    engine->initTimestamp_ = loaded;
    // Saved at once, so a later run reads this timestamp back instead of taking its own load time.
    engine->persistedConfig_->setLoadTimestampValue(Value(loaded));
  }
  bool enable = engine->shouldEnableMeasurement();
  // Only posts the change: the database, configuration and reporters may still be null when this
  // function returns.
  engine->setEnabled(enable);
  // Records the decision, not its outcome; the start can still fail later on the worker queue.
  engine->wasEnabledDuringInitialization_ = enable;
  engine->backgroundUpdateTask_ = kMSRBackgroundTaskInvalid;
  return engine;
}

// Only stores its arguments. Work that needs a shared or weak pointer to the engine has to wait
// until the shared_ptr owns it, since weak_from_this() is empty before that.
MSRMeasurement::MSRMeasurement(MSRMeasurementParts parts, const std::string& appID, bool enabled, bool deactivated,
                               std::vector<std::string> safelistedEvents)
    : databaseName_(parts.databaseName),
      persistedConfig_(std::move(parts.persistedConfig)),
      network_(std::move(parts.network)),
      scheduler_(std::move(parts.scheduler)),
      alarm_(std::move(parts.alarm)),
      experimentManager_(std::move(parts.experimentManager)),
      identityProvider_(std::move(parts.identityProvider)),
      frontEnd_(std::move(parts.frontEnd)),
      appID_(appID),
      safelistedEvents_(std::move(safelistedEvents)),
      measurementOrigin_(MSRAcceptedMeasurementOrigin(parts.measurementOrigin)),
      samplingRandom_(std::move(parts.samplingRandom)),
      deferredDeepLinkOrigin_(std::move(parts.deferredDeepLinkOrigin)),
      isAnalyticsCollectionEnabled_(enabled),
      isAnalyticsCollectionDeactivated_(deactivated) {}

MSRMeasurement::~MSRMeasurement() = default;

// Null until the components are initialised. The caller gets a shared pointer of its own, so the
// object stays alive after the lock is released; the accessors below work the same way.
std::shared_ptr<MSRAudience> MSRMeasurement::audience() const {
  platform::MutexLock lock(mutex_);
  return audience_;
}
std::shared_ptr<MSRDatabase> MSRMeasurement::database() const {
  platform::MutexLock lock(mutex_);
  return database_;
}
std::shared_ptr<MSRIdentity> MSRMeasurement::identity() const {
  platform::MutexLock lock(mutex_);
  return identity_;
}
std::shared_ptr<MSRRemoteConfig> MSRMeasurement::remoteConfigInstance() const {
  platform::MutexLock lock(mutex_);
  return remoteConfig_;
}
std::shared_ptr<MSRSessionReporter> MSRMeasurement::sessionReporter() const {
  platform::MutexLock lock(mutex_);
  return sessionReporter_;
}
std::shared_ptr<MSRSearchAdReporter> MSRMeasurement::searchAdReporter() const {
  platform::MutexLock lock(mutex_);
  return searchAdReporter_;
}
std::optional<std::string> MSRMeasurement::previousVOVAppID() const {
  platform::MutexLock lock(mutex_);
  return previousVOVAppID_;
}
bool MSRMeasurement::didInitializeComponents() const {
  // The start holds this lock for the whole initialisation, so a call from another thread waits
  // until a running start has finished.
  platform::MutexLock lock(initializeComponentsLock_);
  return didInitializeComponents_;
}

void MSRMeasurement::drainWorkerQueue() {
  // The empty block is dispatched synchronously, so the caller waits for it behind the work
  // already queued.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("MSRMeasurement:drain", [] {});
}

// ---------------------------------------------------------------------------------------------------
// Enablement and start

bool MSRMeasurement::shouldEnableMeasurement() const {
  // Deactivation outranks both the persisted choice and the constructor's flag.
  if (isAnalyticsCollectionDeactivated_) return false;
  // States 1 and 2 are a stored choice for on and off; other values fall back to the flag given at
  // construction.
  switch (persistedConfig_->measurementEnabledState()) {
    case 1: return true;
    case 2: return false;
    default: return isAnalyticsCollectionEnabled_;
  }
}

// Returns before the change takes effect, and can be called from other threads because the work
// runs on the worker queue.
void MSRMeasurement::setEnabled(bool enabled) {
  post("MSRMeasurement:556", [enabled](MSRMeasurement& engine) { engine.setEnabledOnWorkerQueue(enabled); });
}

// The stored number is 1 for disabled and 0 for enabled. The first mark is kept: a later call
// finds it non-nil and leaves it alone.
void MSRMeasurement::storeDeferredCollectionIfAbsent(bool disabled) {
  if (isAnalyticsCollectionDeactivated_) return;
  if (!frontEnd_->deferredAnalyticsCollection().isNil()) return;
  frontEnd_->setDeferredAnalyticsCollection(Value(std::int64_t{disabled ? 1 : 0}));
}

void MSRMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  // Only enabling is refused on a deactivated engine; disabling still goes through and cancels the
  // alarm.
  if (isAnalyticsCollectionDeactivated_ && enabled) {
    log().logWithLevel(6, 23206, "Analytics collection deactivated");
    return;
  }
  storeDeferredCollectionIfAbsent(!enabled);
  // Set before the start, so code that runs during the start and reads this flag already finds it
  // on.
  enabled_ = enabled;
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      log().logWithLevel(0, 23011, "Failed to start Analytics. Analytics is disabled");
      // Posts a separate disable, which takes the lower branch and cancels the alarm and turns the
      // reporters off.
      setEnabled(false);
      return;
    }
    // After a disable, this turns the reporters back on; the start reuses them and doesn't create
    // new ones.
    if (auto reporter = sessionReporter()) reporter->setReportingEnabled(true);
    if (auto searchAd = searchAdReporter()) searchAd->setSearchAdReporterEnabled(true);
    log().logWithLevel(6, 23012, "Analytics collection enabled");
    if (MSRIsScreenReportingEnabled() && interfacePresent()) {
      log().logWithLevel(6, 23220,
                         std::string("Analytics screen reporting is enabled. Call +[VUROzudoridi logEventWithName:"
                                     "DZEventScreenView parameters:] to log a screen view event. To disable automatic "
                                     "screen reporting, set the flag ") +
                             kMSRAutomaticScreenReportingEnabledKey + " to NO (boolean) in the Info.plist");
    }
    return;
  }
  // A stored deep link older than the attribution time to live is not reported any more.
  auto defaults = platform::UserDefaults::standardUserDefaults();
  Value linkTime = defaults->objectForKey(kMSRDeepLinkTimestampKey);
  if (!defaults->objectForKey(kMSRDeepLinkKey).isNil() || linkTime.isNumber()) {
    // A link without a readable time counts as infinitely old and is removed. The absolute value
    // makes a stamp 50 seconds in the future, as after the clock was set back, count as 50 seconds
    // old.
    double age = linkTime.isNumber() ? std::fabs(now() - linkTime.doubleValue()) : std::numeric_limits<double>::infinity();
    if (age > configInForce()->attributionCacheTTLInterval()) {
      defaults->removeObjectForKey(kMSRDeepLinkKey);
      defaults->removeObjectForKey(kMSRDeepLinkTimestampKey);
    }
  }
  // Stops an alarm set while collection was on from firing afterwards. The components themselves
  // stay in place for the next enable.
  alarm_->cancel();
  if (auto reporter = sessionReporter()) reporter->setReportingEnabled(false);
  if (auto searchAd = searchAdReporter()) searchAd->setSearchAdReporterEnabled(false);
  log().logWithLevel(6, 23013, "Analytics collection disabled");
}

bool MSRMeasurement::startMeasurementOnWorkerQueue() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    platform::MutexLock lock(initializeComponentsLock_);
    // Runs once per engine when it succeeds. A failure leaves the flag false, so the next enable
    // tries the whole initialisation again.
    if (!didInitializeComponents_) {
      didInitializeComponents_ = initializeComponentsOnWorkerQueue();
      if (!didInitializeComponents_) return false;
    }
  }
  const auto reports = effectiveReports();
  runReport(reports.setPersonalizedAdsUserProperty);
  // After a reset the first open is reported again. The mark goes away only after the report, so
  // an interruption between the two repeats the report and doesn't lose it.
  if (frontEnd_->needFirstOpenAfterReset()) {
    runReport(reports.reportFirstOpen);
    frontEnd_->removeNeedFirstOpenAfterReset();
  }
  // Comes last, so the schedule is worked out after the reports above have had the chance to write
  // their events.
  runReport(reports.updateSchedule);
  return true;
}

bool MSRMeasurement::initializeComponentsOnWorkerQueue() {
  const auto reports = effectiveReports();
  auto identity = identityProvider_ ? identityProvider_() : nullptr;
  // Without an identity the start fails before consent or stored data is touched.
  if (!identity) return false;
  {
    platform::MutexLock lock(mutex_);
    identity_ = identity;
  }
  // The weak pointer keeps this process-wide provider from holding the identity alive; once it is
  // gone, the provider returns null.
  MSRIdentifiers::setEngineIdentityProvider([weak = std::weak_ptr<MSRIdentity>(identity)] { return weak.lock(); });

  // Consent in force before adopting what was given before start.
  auto kept = MSRConsentSettingsUtil::consentSettings();
  // May replace the settings in force, which is why they were copied first; the next line compares
  // the old with the new.
  setProspectiveConsentSettings();
  bool consentWithdrawn = MSRConsentSettingsUtil::didWithdrawPreviousConsent(kept ? Value(*kept) : Value());
  if (!consentWithdrawn) {
    // A true mark left by the front end counts as withdrawn consent even if the settings
    // themselves didn't change.
    Value deferred = frontEnd_->deferredResetOnDeniedConsent();
    consentWithdrawn = deferred.isNumber() && deferred.boolValue();
  }
  // Both marks have been read by now, so they are cleared and the next start doesn't act on them
  // again. Clearing them earlier would lose them.
  frontEnd_->removeConsentSettings1PStart();
  frontEnd_->removeDeferredResetOnDeniedConsent();

  // Must run before the current IDs are persisted further down; otherwise the stored and current
  // IDs would match and a change of app would go unnoticed.
  bool wipe = shouldWipeDataWithAppID(appID_, identity->appIDFromVOV().value_or(""),
                                      identity->appIDFromDuDid().value_or(""),
                                      persistedConfig_->appIDFromVOV().value_or(""),
                                      persistedConfig_->appIDFromDuDid().value_or(""), frontEnd_->resetRetryCount());
  if (consentWithdrawn || wipe) {
    // Drops the app instance ID kept for after the reset, so the block below doesn't bring it back
    // once consent is withdrawn.
    if (consentWithdrawn) frontEnd_->setAppInstanceIDAfterReset(std::nullopt);
    // Raised before the wipe, so with a front end that keeps it across runs, an interrupted wipe
    // is retried at the next start.
    frontEnd_->setResetRetryCount(frontEnd_->resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      frontEnd_->setResetRetryCount(0);
    } else {
      // The start goes on with the old data; the raised count makes the next start try again.
      log().logWithLevel(4, 23208, "Failed to wipe out Analytics data");
    }
  }

  identity->updateIdentifiers();
  if (auto afterReset = frontEnd_->appInstanceIDAfterReset(); afterReset && !afterReset->empty()) {
    // Applied after the identifiers are updated, then cleared, so the ID is used for one start
    // only.
    identity->setAppInstanceID(std::string(*afterReset));
    frontEnd_->setAppInstanceIDAfterReset(std::nullopt);
  }

  auto vov = identity->appIDFromVOV();
  auto dudid = identity->appIDFromDuDid();
  // Written only when different. From here on, the stored IDs are what the next start compares
  // with.
  if (vov != persistedConfig_->appIDFromVOV()) persistedConfig_->setAppIDFromVOV(vov);
  if (dudid != persistedConfig_->appIDFromDuDid()) persistedConfig_->setAppIDFromDuDid(dudid);
  auto origin = MSRIdentifiers::sharedInstance().origin();
  // For these two origins the app ID itself is stored as the matching persisted ID, replacing what
  // was written just above.
  if (origin == "fa") persistedConfig_->setAppIDFromVOV(appID_);
  if (origin == "am") persistedConfig_->setAppIDFromDuDid(appID_);

  Error error;
  auto database = MSRDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error);
  // One immediate second try with the same arguments; a second failure ends the start.
  if (!database) database = MSRDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error);
  if (!database) return false;

  MSRRemoteConfigFacts facts;
  facts.origin = origin.value_or("");
  facts.bundleIdentifier = mainBundleIdentifier().value_or("");
  facts.libraryVersion = MSRIdentity::verUravaveziveLibraryVersion();
  facts.appVersion = identity->appVersion();
  facts.configurationOrigin = measurementOrigin_;
  // The engine owns the configuration, so a strong pointer here would form a cycle and keep both
  // alive. Once the engine is gone, the answer is false.
  facts.isEnabled = [weak = weak_from_this()] {
    auto engine = weak.lock();
    return engine && engine->isEnabled();
  };
  auto config = MSRRemoteConfig::init(appID_, database, experimentManager_, facts);
  if (!config) return false;
  auto audience = std::make_shared<MSRAudience>(database);
  {
    // Published together once all three exist, so an early return above leaves the accessors null
    // and not half filled.
    platform::MutexLock lock(mutex_);
    database_ = database;
    remoteConfig_ = config;
    audience_ = audience;
  }
  // Makes it the process's current configuration, the one the lifetime value recorder reads its
  // currency limit from.
  MSRRemoteConfig::setCurrent(config);
  makeLifecycleReporterOnWorkerQueue();
  makeUploadComponentsOnWorkerQueue();

  // The folder that holds the database is excluded, not just the file. A failure is logged and the
  // start goes on.
  const std::string folder = std::filesystem::path(MSRApplicationSupportPath(databaseName_)).parent_path().string();
  Error backupError;
  if (folder.empty() || !MSRExcludePathFromBackup(folder, &backupError)) {
    log().logWithLevel(5, 23015, "Failed to exclude directory from backup. Error", errorText(backupError));
  }
  log().logWithLevel(7, 23016, "Analytics is ready to receive events");
  if (auto backend = existingMonitorBackend()) backend->setEncodeContexts(true);

  Error staleError;
  // A false result without an error code isn't logged, and neither outcome stops the start.
  if (!maybeDeleteStaleData(*database, &staleError) && staleError.code != 0) {
    log().logWithLevel(5, 23018, "Unable to delete stale data. Error", errorText(staleError));
  }
  // Conditional user properties read this engine's store and write their events through its road. In
  // place before the start-up's own events (first open, updates), which pass through them too.
  MSRConditionalUserPropertyEngine cupEngine;
  cupEngine.scheduler = scheduler_;
  // The controller is a process-wide singleton, so its callbacks hold the engine weakly. After the
  // engine is gone they report disabled, give no database and drop the event.
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  cupEngine.isEnabled = [weak] {
    auto engine = weak.lock();
    return engine && engine->isEnabled();
  };
  cupEngine.database = [weak]() -> std::shared_ptr<MSRDatabase> {
    auto engine = weak.lock();
    return engine ? engine->database() : nullptr;
  };
  cupEngine.writeEvent = [weak](const std::shared_ptr<MSREvent>& event) {
    if (auto engine = weak.lock()) engine->writeEventOnWorkerQueue(event);
  };
  MSRConditionalUserPropertyController::sharedInstance()->setEngine(std::move(cupEngine));
  runReport(reports.setPersonalizedAdsUserProperty);
  runReport(reports.backfillSessionNumber);
  auto sessions = MSRSessionReporter::initWithPersistedConfig(persistedConfig_);
  {
    platform::MutexLock lock(mutex_);
    sessionReporter_ = sessions;
  }
  runReport(reports.reportFirstOpen);
  if (reports.reportStoredCampaignOrRequestDeferredDeepLink) {
    // Tells the callback whether a deep link is already in the user defaults, so it can choose
    // between reporting that and requesting one.
    bool stored = !platform::UserDefaults::standardUserDefaults()->objectForKey(kMSRDeepLinkKey).isNil();
    reports.reportStoredCampaignOrRequestDeferredDeepLink(stored);
  }
  runReport(reports.reportAppUpdate);
  runReport(reports.reportOSUpdate);
  auto searchAd = MSRSearchAdReporter::create(scheduler_->workerQueue(), persistedConfig_);
  {
    platform::MutexLock lock(mutex_);
    searchAdReporter_ = searchAd;
  }
  if (searchAd) {
    // Switched on before start(), so the reporter is already enabled when it begins.
    searchAd->setSearchAdReporterEnabled(true);
    searchAd->start();
  }
  // Stored rollouts are kept only while the class that goes with them is present in the process.
  // The check is by name at run time, so no link-time dependency is needed.
  if (persistedConfig_->didezidiFeatureRollouts() &&
      !platform::ClassRegistry::shared().exists(kMSRRemoteConfigSDKClassName)) {
    persistedConfig_->setDidezidiFeatureRollouts(std::nullopt);
  }
  // Comes last, when the components that handle these changes are in place. It runs once per
  // engine, because a successful initialisation isn't repeated.
  runReport(reports.subscribeForAppForegroundBackgroundNotifications);
  return true;
}

// Picks one candidate and its source from the places consent can come from, then adopts it only if
// that source outranks the one in force.
void MSRMeasurement::setProspectiveConsentSettings() {
  std::optional<Dictionary> candidate = MSRConsentSettingsUtil::consentSettings();
  std::int64_t source = MSRConsentSettingsUtil::consentSource();
  const std::optional<Dictionary> startSettings = frontEnd_->consentSettings1PStart();
  const bool hasStart = startSettings && !startSettings->empty();
  if (configInForce()->isConsentSettings3PEnabled()) {
    // With 3P consent on, the front end's 3P settings are the starting candidate, and the plist or
    // the start options can replace them.
    candidate = frontEnd_->consentSettings3P();
    source = kMSRConsentSourceAPI;
    Dictionary plist = MSRConsentSettingsUtil::consentSettingsFromPlist();
    const std::int64_t current = MSRConsentSettingsUtil::consentSource();
    // The plist is tried before the start options, so when both outrank the current source, the
    // plist wins.
    if (!plist.empty() && MSRConsentSettingsUtil::isConsentSourceHigherPriority(kMSRConsentSourcePlist)) {
      candidate = plist;
      source = kMSRConsentSourcePlist;
    } else if (interfacePresent() && (current == kMSRConsentSourceFrontEnd || current == kMSRConsentSourceStartOptions)) {
      // Consent from the front end or the start options is dropped here and nothing takes its
      // place in this pass; the start settings aren't considered in this branch.
      frontEnd_->clearConsent();
      candidate.reset();
    } else if (hasStart && MSRConsentSettingsUtil::isConsentSourceHigherPriority(kMSRConsentSourceStartOptions)) {
      candidate = startSettings;
      source = kMSRConsentSourceStartOptions;
    }
  } else if (hasStart && MSRConsentSettingsUtil::isConsentSourceHigherPriority(kMSRConsentSourceStartOptions)) {
    candidate = startSettings;
    source = kMSRConsentSourceStartOptions;
  }
  // The final gate for all the paths above. An empty dictionary counts as no consent given and
  // leaves the current settings alone.
  if (candidate && !candidate->empty() && MSRConsentSettingsUtil::isConsentSourceHigherPriority(source)) {
    MSRConsentSettingsUtil::setConsentSettings(candidate);
    MSRConsentSettingsUtil::setConsentSource(source);
    frontEnd_->persistConsentSettings(*candidate, source);
  }
}

void MSRMeasurement::reachabilityDidChange() {
  // Moves to the worker queue before working out the schedule, so the callback can arrive on
  // another thread.
  post("MSRMeasurement:965", [](MSRMeasurement& engine) { runReport(engine.effectiveReports().updateSchedule); });
}

void MSRMeasurement::UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message, const Array& contexts) {
  // The other two overloads end up here, so levels are translated in one place.
  log().logWithLevelContexts(monitorLevelForNetworkLevel(static_cast<std::int64_t>(level)), messageCode, message,
                             contexts);
}
void MSRMeasurement::UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message, const Value& context) {
  UTLNetwork_logWithLevel(level, messageCode, message, Array{context});
}
void MSRMeasurement::UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode,
                                             const std::string& message) {
  UTLNetwork_logWithLevel(level, messageCode, message, Array{});
}

// A missing bundle and an empty identifier both give nullopt, which the start-up code turns into
// an empty string for the configuration.
std::optional<std::string> MSRMeasurement::mainBundleIdentifier() const {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle || bundle->bundleIdentifier().empty()) return std::nullopt;
  return bundle->bundleIdentifier();
}

}  // namespace analytics
