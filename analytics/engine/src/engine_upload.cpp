// The engine's upload road: the bridge that answers the uploader's and the bundler's needs from the
// engine's store, configuration, identity, monitor and lifecycle reporter, the uploader and the
// configuration fetch made at component start-up, and the engine operations that run them on the
// worker queue.
#include <memory>
#include <utility>

#include "analytics/base/monitor.h"
#include "analytics/engine/bundle_assembly.h"
#include "analytics/engine/config_fetcher.h"
#include "analytics/engine/engine_upload.h"
#include "analytics/engine/event_sampler.h"
#include "analytics/engine/lifecycle.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/raw_event_metadata.h"
#include "analytics/engine/uploader.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/support/consent_settings.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "services/core/endpoints/service_endpoints.h"

namespace analytics {

namespace {

constexpr const char* kRefusedOrigin = "Measurement origin is neither https nor a loopback address. Origin";

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

bool isAcceptableOrigin(const std::string& origin) {
  auto url = platform::URL::URLWithString(origin);
  if (!url || url->host().empty()) return false;
  if (url->scheme() == "https") return true;
  return url->scheme() == "http" && isLoopbackHost(url->host());
}

}  // namespace

std::string MSRDefaultMeasurementOrigin() { return services::ServiceEndpoints::current().measurementOrigin; }

std::string MSRAcceptedMeasurementOrigin(const std::string& origin) {
  std::string trimmed = origin;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  if (isAcceptableOrigin(trimmed)) return trimmed;
  MSRMonitor::shared().logWithLevel(1, 23225, kRefusedOrigin, platform::Value(origin));
  return kMSRMeasurementDefaultOrigin;
}

// An origin that does not parse gives an empty string rather than an error.
std::string MSRMeasurementOriginHost(const std::string& origin) {
  auto url = platform::URL::URLWithString(origin);
  return url ? url->host() : std::string();
}

// Holds the engine weakly: the engine owns the bridge, the uploader and the fetch.
class MSRMeasurementUploadBridge final : public MSRUploaderEngine, public MSRBundlingEngine {
 public:
  // Each call that needs the engine locks this weak pointer for its own duration, so the engine
  // cannot be destroyed halfway through. Once the engine is gone, those calls return false,
  // nullopt or an empty value, or do nothing.
  explicit MSRMeasurementUploadBridge(std::weak_ptr<MSRMeasurement> engine) : engine_(std::move(engine)) {}

  // MSRUploaderEngine
  bool hasDataToUpload() override {
    auto engine = engine_.lock();
    return engine && engine->hasDataToUpload();
  }
  bool bundleRawEvents() override {
    auto engine = engine_.lock();
    return engine && engine->bundleRawEvents();
  }
  // A missing database gives nullopt with the error untouched, so a caller cannot take an unset
  // error as proof that the query ran.
  std::optional<double> queryLatestRawEventTime(platform::Error* error) override {
    auto database = this->database();
    if (!database) return std::nullopt;
    // The namespace qualifier is needed: inside the class the plain name finds this method, which
    // hides the free function.
    return analytics::queryLatestRawEventTime(*database, error);
  }
  std::optional<bool> containsRealtimeRawEvents(platform::Error* error) override {
    auto database = this->database();
    if (!database) return std::nullopt;
    return containsRealtimeRawEventsWithError(*database, error);
  }
  MSRBundleIdentityFacts uploadIdentityFacts() override {
    auto engine = engine_.lock();
    auto identity = engine ? engine->identity() : nullptr;
    if (!identity) return {};
    // The engine pointer needs no second check here, because an identity can only have come from
    // an engine that locked.
    return MSRBundleIdentityFactsFromIdentity(*identity, MSRConsentSettingsUtil::consentSignals(),
                                              engine->configInForce()->gateIDFAOnATTMASEnabled());
  }
  void fetchRemoteConfig() override {
    if (auto engine = engine_.lock()) engine->fetchRemoteConfig();
  }
  void terminateBackgroundTask() override {
    if (auto reporter = lifecycleReporter()) reporter->terminateBackgroundTask();
  }
  // Without a reporter the answer is false, the same as for a reporter whose task is invalid.
  bool hasBackgroundTask() override {
    auto reporter = lifecycleReporter();
    return reporter && reporter->backgroundTask() != platform::kBackgroundTaskInvalid;
  }
  bool removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) override {
    auto engine = engine_.lock();
    return engine && engine->removeBundlesFromDatabaseWithIDs(rowIDs);
  }

  // MSRBundlingEngine
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute) override {
    auto engine = engine_.lock();
    return engine && engine->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  }
  bool isDebugMode() override { return MSRMonitor::shared().isDebugModeEnabled(); }
  // Builds a new sampler for each batch, so nothing carries over between batches except what the
  // sampler writes to the database. The random source is copied into it and stays usable here for
  // the next batch. A missing database or configuration gives nullopt without setting the error.
  std::optional<std::vector<std::shared_ptr<MSRPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<MSRPBEvent>>& events, platform::Error* error) override {
    auto engine = engine_.lock();
    auto database = engine ? engine->database() : nullptr;
    auto config = engine ? engine->remoteConfigInstance() : nullptr;
    if (!database || !config) return std::nullopt;
    MSREventSampler sampler(database, config, random_);
    return sampler.sampleEvents(events, error);
  }
  std::string monitoringDataForDispatch() override {
    auto engine = engine_.lock();
    auto backend = MSRMeasurement::existingMonitorBackend();
    if (!engine || !backend) return "";
    auto& persisted = *engine->persistedConfig();
    auto data = backend->monitoringDataForDispatch(engine->configInForce()->monitoringSamplePeriod(),
                                                   persisted.lastMonitorDataSampledTimestamp());
    if (!data || data->empty()) return "";
    // The timestamp moves only when there is data to hand over, so an empty answer does not start
    // a new sampling period. It marks when the data was taken, not when an upload succeeded.
    persisted.setLastMonitorDataSampledTimestamp(platform::Clock::current()->now());
    return *data;
  }
  std::string identityAppID() override {
    auto engine = engine_.lock();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appID() : "";
  }
  std::string mainBundleIdentifier() override {
    auto bundle = platform::Bundle::mainBundle();
    return bundle ? bundle->bundleIdentifier() : "";
  }
  // Goes through the engine, whose setter passes the value on to the uploader; bundling thereby
  // reaches the uploader's state without knowing about it.
  void setSuspendedUploadTimestamp(double uptime) override {
    if (auto engine = engine_.lock()) engine->setSuspendedUploadTimestamp(uptime);
  }

  // No lock guards this field, so it has to be set before the bridge is shared with others. An
  // empty function is allowed, since the sampler then uses the system random source.
  void setRandom(MSRUniformRandom random) { random_ = std::move(random); }

 private:
  std::shared_ptr<MSRDatabase> database() {
    auto engine = engine_.lock();
    return engine ? engine->database() : nullptr;
  }
  std::shared_ptr<MSRLifecycleReporter> lifecycleReporter() {
    auto engine = engine_.lock();
    return engine ? engine->lifecycleReporter() : nullptr;
  }

  std::weak_ptr<MSRMeasurement> engine_;
  MSRUniformRandom random_;
};

// Builds all parts in local variables and takes the mutex just for the assignments at the end. The
// engine must already be owned by a shared_ptr: otherwise weak_from_this gives empty pointers, and
// the bridge and the lambdas would behave as if the engine were gone.
void MSRMeasurement::makeUploadComponentsOnWorkerQueue() {
  // Without a network component (23010 at construction) nothing is ever uploaded or fetched.
  if (!network_) return;
  // The explicit this is required, because the new local variable hides the method of the same
  // name within its own initializer.
  auto database = this->database();
  auto config = remoteConfigInstance();
  auto audience = this->audience();
  auto bridge = std::make_shared<MSRMeasurementUploadBridge>(weak_from_this());
  bridge->setRandom(samplingRandom_);

  MSRUploader::Parts parts;
  parts.database = database;
  parts.remoteConfig = config;
  parts.persistedConfig = persistedConfig_;
  parts.network = network_;
  parts.workerQueue = scheduler_->workerQueue();
  parts.measurementOrigin = measurementOrigin_;
  parts.engine = std::static_pointer_cast<MSRUploaderEngine>(bridge);
  // Reads the monitor at each call instead of copying the flag, so a later change of debug mode is
  // seen.
  parts.isDebugModeEnabled = [] { return MSRMonitor::shared().isDebugModeEnabled(); };
  parts.alarm = alarm_;
  // The uploader has to exist before the fetcher's parts are filled in, because the fetcher
  // receives it as its engine below.
  auto uploader = MSRUploader::create(std::move(parts));

  MSRConfigFetcherParts fetchParts;
  fetchParts.database = database;
  fetchParts.remoteConfig = config;
  fetchParts.persistedConfig = persistedConfig_;
  fetchParts.audience = audience;
  fetchParts.network = network_;
  fetchParts.workerQueue = scheduler_->workerQueue();
  // The engine owns the fetcher and the fetcher owns these lambdas, so a strong capture would form
  // a cycle and none of them would be freed.
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  // Looks the identity up at each call, so a changed app instance ID is picked up. A lost engine,
  // a missing identity and a missing ID all give nullopt.
  fetchParts.appInstanceID = [weak]() -> std::optional<std::string> {
    auto engine = weak.lock();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appInstanceID() : std::nullopt;
  };
  fetchParts.appIDFromVOV = [weak]() -> std::optional<std::string> {
    auto engine = weak.lock();
    auto identity = engine ? engine->identity() : nullptr;
    return identity ? identity->appIDFromVOV() : std::nullopt;
  };
  // Closes the loop between the components: the uploader asks for a fetch through the bridge and
  // the engine, and the fetcher talks back to the uploader directly.
  fetchParts.engine = std::static_pointer_cast<MSRConfigFetcherEngine>(uploader);
  auto fetcher = std::make_shared<MSRConfigFetcher>(std::move(fetchParts));

  // One lock covers the three assignments, so no reader holding the mutex sees only some of them
  // set.
  platform::MutexLock lock(mutex_);
  uploadBridge_ = std::move(bridge);
  uploader_ = std::move(uploader);
  configFetcher_ = std::move(fetcher);
}

// Fills the hook only when it is empty, so one supplied earlier wins. The weak capture lets the
// reports outlive the engine; the hook then does nothing.
void MSRMeasurement::addUploadReports(MSRMeasurementReports& reports) {
  if (reports.updateSchedule) return;
  std::weak_ptr<MSRMeasurement> weak = weak_from_this();
  reports.updateSchedule = [weak] {
    if (auto engine = weak.lock()) engine->updateSchedule();
  };
}

// Returns a copy taken under the lock. Callers use it after the lock is released, so uploader work
// does not run under the mutex, and the copy keeps the uploader alive meanwhile.
std::shared_ptr<MSRUploader> MSRMeasurement::uploader() const {
  platform::MutexLock lock(mutex_);
  return uploader_;
}

std::shared_ptr<MSRConfigFetcher> MSRMeasurement::configFetcher() const {
  platform::MutexLock lock(mutex_);
  return configFetcher_;
}

bool MSRMeasurement::isNetworkRequestPending() const {
  auto uploader = this->uploader();
  return uploader && uploader->isNetworkRequestPending();
}

void MSRMeasurement::setIsNetworkRequestPending(bool v) {
  if (auto uploader = this->uploader()) uploader->setNetworkRequestPending(v);
}

// Without an uploader the value is dropped, and the getter below reports 0.
void MSRMeasurement::setSuspendedUploadTimestamp(double v) {
  if (auto uploader = this->uploader()) uploader->setSuspendedUploadTimestamp(v);
}

double MSRMeasurement::suspendedUploadTimestamp() const {
  auto uploader = this->uploader();
  return uploader ? uploader->suspendedUploadTimestamp() : 0;
}

void MSRMeasurement::updateSchedule() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  if (auto uploader = this->uploader()) uploader->updateSchedule();
}

double MSRMeasurement::nextUploadingTime() {
  auto uploader = this->uploader();
  return uploader ? uploader->nextUploadingTime() : 0;
}

void MSRMeasurement::uploadData() {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  if (auto uploader = this->uploader()) uploader->uploadData();
}

void MSRMeasurement::uploadDataOrRegisterAlarm() {
  if (auto uploader = this->uploader()) uploader->uploadDataOrRegisterAlarm();
}

bool MSRMeasurement::isNetworkReadyForRequest() {
  auto uploader = this->uploader();
  return uploader && uploader->isNetworkReadyForRequest();
}

// The uploader arrives here through the bridge, and the same bridge is then handed to the bundling
// code to answer its questions. False covers a missing component as well as a false result from
// bundling itself.
bool MSRMeasurement::bundleRawEvents() {
  std::shared_ptr<MSRMeasurementUploadBridge> bridge;
  {
    // The inner scope ends the lock before bundling starts. Bundling can call
    // setSuspendedUploadTimestamp through the bridge, which takes this same mutex on the same
    // thread.
    platform::MutexLock lock(mutex_);
    bridge = uploadBridge_;
  }
  auto database = this->database();
  auto config = remoteConfigInstance();
  auto audience = this->audience();
  if (!bridge || !database || !config || !audience) return false;
  return MSRBundleRawEvents(*database, *config, *audience, *bridge);
}

void MSRMeasurement::fetchRemoteConfig() {
  if (auto fetcher = configFetcher()) fetcher->fetchRemoteConfig();
}

}  // namespace analytics
