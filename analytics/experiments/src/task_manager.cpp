/*
 * Keeps the app's experiment snapshots current by planning the next fetch, posting the request,
 * decoding the answer and storing it. Callers' requests become blocks on one worker queue, where
 * the store, the persisted timestamps and the alarm are used; mutex_ covers the fields that other
 * threads read. Starting opens the store, tidies and reports what it holds, then plans a fetch.
 * The alarm runs the fetch, the response handler records success or failure as timestamps, and the
 * planner turns those into the next alarm, so the cycle keeps itself going until the retries run
 * out.
 */
#include "analytics/experiments/task_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "analytics/base/files.h"
#include "analytics/base/user_defaults.h"
#include "analytics/bundle/experiments.h"
#include "analytics/messages/accessors.h"
#include "foundation/utilities/environment_facts.h"
#include "foundation/utilities/gzip.h"
#include "platform/dispatch/run_now.h"
#include "platform/net/url.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

using utilities::utl_dataByInflatingGzippedData;
using utilities::UTLAppEnvironmentUtil;
using utilities::UTLNetwork;

namespace analytics {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr double kMinimumDelay = 0.001;

constexpr const char* kFetching = "Fetching new experiments. Request";
constexpr const char* kFetchFailed = "Network fetch failed. Will retry later. Code, error";
constexpr const char* kFetchSucceeded = "Successful fetch. Got network response. Code, data";
constexpr const char* kCannotDeleteStale = "Cannot delete stale activated snapshots. Error";
constexpr const char* kCannotActivateAutomatically = "Cannot activate pending snapshots automatically. Error";
constexpr const char* kStartFailed = "Failed to start the task manager";
constexpr const char* kStarted = "Successfully start the task manager";
constexpr const char* kCannotFetchActivated = "Error in fetching all activated snapshots. Error";
constexpr const char* kCannotFetchPending = "Error in fetching all pending snapshots. Error";
constexpr const char* kCannotFetchLaunched = "Error in fetching all launched snapshots. Error";
constexpr const char* kEmptySnapshot = "Cannot activate an empty snapshot";
constexpr const char* kCannotActivate = "Cannot activate snapshot for SDK Name. Error";
constexpr const char* kNilResponse = "Cannot create experiment snapshots from nil response";
constexpr const char* kBadSnapshotProto = "Cannot create a snapshot from the proto";
constexpr const char* kTaskExists = "Do not schedule a fetch task. Task already exists. Will be executed in seconds";
constexpr const char* kResetEmptyName = "Cannot reset to defaults for empty SDK name";
constexpr const char* kCannotReset = "Cannot reset to defaults in the database. SDK Name, error";
constexpr const char* kEmptyUpsert = "Cannot upsert empty pending snapshot list";
constexpr const char* kCannotUpsertRequested = "Cannot upsert pending snapshots into the database. Error";
constexpr const char* kCannotUpsertFetched = "Cannot upsert pending snapshots. Error, snapshots";
constexpr const char* kCannotInflate = "Cannot inflate downloaded experiment data. Error";
constexpr const char* kTooManyAttempts = "Network attempted too many times. Will not schedule new network.";
constexpr const char* kEmptyData = "Cannot create experiment snapshots from empty data";
constexpr const char* kAsyncException = "Exception on async worker queue";
constexpr const char* kSyncException = "Exception on sync worker queue";
constexpr const char* kEmptyProperty = "Cannot add an empty SDK property.";

constexpr const char* kRefusedOrigin = "Experiment origin is neither https nor a loopback address. Origin";

bool isLoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

platform::Array snapshotValues(const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots) {
  platform::Array values;
  for (const auto& s : snapshots) values.push_back(platform::Value(s));
  return values;
}

std::string hostOf(const std::string& origin) {
  auto url = platform::URL::URLWithString(origin);
  return url ? url->host() : std::string();
}

}  // namespace

// ---- request builder ----

std::shared_ptr<MSREExperimentRequestBuilder> MSREExperimentRequestBuilder::sharedInstance() {
  static const auto instance = std::make_shared<MSREExperimentRequestBuilder>();
  return instance;
}

// A property with the same name replaces the earlier one. The pointer is kept rather than a copy,
// so later changes to the property show in the next request.
void MSREExperimentRequestBuilder::addSDKProperty(const std::shared_ptr<MSRESDKProperty>& property) {
  if (!property) {
    MSREMonitorShared().logWithLevel(2, 880000, kEmptyProperty);
    return;
  }
  platform::MutexLock lock(mutex_);
  clientPropertyBySDKName_[property->name()] = property;
}

std::shared_ptr<MSRPBAppProperty> MSREExperimentRequestBuilder::appPropertyProto() const {
  auto bundle = platform::Bundle::mainBundle();
  return MSRMakeAppProperty(platform::DeviceInfo::current(), bundle ? bundle->bundleIdentifier() : std::string(),
                            UTLAppEnvironmentUtil::isFromAppStore());
}

std::shared_ptr<MSRPBExperimentRequest> MSREExperimentRequestBuilder::request() const {
  std::vector<std::shared_ptr<MSRESDKProperty>> properties;
  {
    platform::MutexLock lock(mutex_);
    for (const auto& entry : clientPropertyBySDKName_) properties.push_back(entry.second);
  }
  // Built outside the lock: a property's delegate may call back into the client.
  std::vector<std::shared_ptr<MSRPBClientProperty>> clients;
  for (const auto& property : properties) {
    if (auto proto = property->proto()) clients.push_back(proto);
  }
  return MSRMakeExperimentRequest(*appPropertyProto(), clients);
}

// ---- construction ----

bool MSRETaskManager::isAcceptableOrigin(const std::string& origin) {
  // https is accepted for any host that is not empty, plain http only for a loopback host: http to
  // localhost passes, http to another host name does not. Text that does not parse as a URL is
  // refused.
  auto url = platform::URL::URLWithString(origin);
  if (!url || url->host().empty()) return false;
  if (url->scheme() == "https") return true;
  return url->scheme() == "http" && isLoopbackHost(url->host());
}

std::shared_ptr<MSRETaskManager> MSRETaskManager::init() {
  Parts parts;
  parts.origin = services::ServiceEndpoints::current().experimentsOrigin;
  parts.queue = platform::DispatchQueue::serial(kMSRExperimentWorkerQueueName);
  parts.alarm = MSRAlarm::create(parts.queue, kMSRExperimentAlarmName);
  parts.network = UTLNetwork::create(hostOf(parts.origin));
  parts.persistedStorage = std::make_shared<MSRUserDefaults>(kMSRExperimentSuiteName);
  parts.databasePath = MSRApplicationSupportPath(kMSREDatabaseFileName);
  parts.initTimestamp = MSRENow();
  return initWithParts(std::move(parts));
}

std::shared_ptr<MSRETaskManager> MSRETaskManager::initWithParts(Parts parts) {
  // Fills in what the caller left out. The queue comes first because the default alarm is built on
  // it. The network is not filled in: without one, a fetch is handled as a failed one.
  if (!parts.queue) parts.queue = platform::DispatchQueue::serial(kMSRExperimentWorkerQueueName);
  if (!parts.alarm) parts.alarm = MSRAlarm::create(parts.queue, kMSRExperimentAlarmName);
  if (!parts.persistedStorage) parts.persistedStorage = std::make_shared<MSRUserDefaults>(kMSRExperimentSuiteName);
  if (!parts.requestBuilder) parts.requestBuilder = MSREExperimentRequestBuilder::sharedInstance();
  // An origin that is not https (or http on loopback) is never contacted.
  if (!isAcceptableOrigin(parts.origin)) {
    MSREMonitorShared().logWithLevel(1, 820028, kRefusedOrigin, platform::Value(parts.origin));
    parts.origin = kMSRExperimentDefaultOrigin;
  }
  return std::shared_ptr<MSRETaskManager>(new MSRETaskManager(std::move(parts)));
}

// Each std::move takes a single member of parts, so origin is still intact when endpointURL_ is
// built. The origin must already have been through initWithParts, which replaces an unacceptable
// one.
MSRETaskManager::MSRETaskManager(Parts parts)
    : alarm_(std::move(parts.alarm)),
      network_(std::move(parts.network)),
      persistedStorage_(std::move(parts.persistedStorage)),
      workerQueue_(std::move(parts.queue)),
      databasePath_(std::move(parts.databasePath)),
      initializationTimestamp_(parts.initTimestamp),
      endpointURL_(parts.origin + kMSRExperimentPath),
      requestBuilder_(std::move(parts.requestBuilder)) {}

// Returns a strong reference, which keeps the delegate alive during the call made on it. mutex_ is
// released before that call, so the delegate may call back into this object.
std::shared_ptr<MSRETaskManagerDelegate> MSRETaskManager::delegate() const {
  platform::MutexLock lock(mutex_);
  return delegate_.lock();
}

void MSRETaskManager::setDelegate(std::weak_ptr<MSRETaskManagerDelegate> delegate) {
  platform::MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

// Becomes true when the first fetch is planned, not when a response arrives.
bool MSRETaskManager::hasMadeInitialFetch() const {
  platform::MutexLock lock(mutex_);
  return hasMadeInitialFetch_;
}

// Null until the start block has opened the store, so a caller must test the result.
std::shared_ptr<MSREDatabase> MSRETaskManager::database() const {
  platform::MutexLock lock(mutex_);
  return database_;
}

// ---- queue wrappers ----

void MSRETaskManager::dispatchAsyncOnWorkerQueue(std::function<void()> block) {
  // Stops a std::exception at the edge of the queue, where no caller is left to handle it. Other
  // thrown types are not caught.
  workerQueue_->async([block = std::move(block)] {
    try {
      block();
    } catch (const std::exception& e) {
      MSREMonitorShared().logWithLevel(1, 820026, kAsyncException, platform::Value(e.what()));
    }
  });
}

// The block may run on the caller's thread before this returns, so the caller must not hold
// mutex_, which the block can take through database().
void MSRETaskManager::dispatchOnWorkerQueueNowIfIdle(std::function<void()> block) {
  (void)platform::runNowIfIdle(workerQueue_, [block = std::move(block)] {
    try {
      block();
    } catch (const std::exception& e) {
      MSREMonitorShared().logWithLevel(1, 820026, kAsyncException, platform::Value(e.what()));
    }
  });
}

// The block can be captured by reference because sync returns only after it has run. The exception
// is thrown on after logging since, unlike in the async form, a caller is waiting for the outcome.
void MSRETaskManager::dispatchSyncOnWorkerQueue(const std::function<void()>& block) {
  workerQueue_->sync([&block] {
    try {
      block();
    } catch (const std::exception& e) {
      MSREMonitorShared().logWithLevel(1, 820027, kSyncException, platform::Value(e.what()));
      throw;
    }
  });
}

// ---- persistence requests ----

void MSRETaskManager::startTaskManager() {
  // The queued block holds a weak pointer, so waiting work does not keep the manager alive; if the
  // manager is gone by then, the block does nothing. The other requests below follow the same
  // pattern.
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    if (auto self = weak.lock()) self->startTaskManagerOnWorkerQueue();
  });
}

void MSRETaskManager::activatePendingSnapshot(const std::shared_ptr<MSRESnapshot>& snapshot, double timestamp) {
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  // Only a store transaction, which waits on no other queue: when the worker queue is idle it runs on
  // the caller's thread (the activating SDK's), sparing two thread hand-offs per activation.
  dispatchOnWorkerQueueNowIfIdle([weak, snapshot, timestamp] {
    auto self = weak.lock();
    if (!self) return;
    if (!snapshot) {
      MSREMonitorShared().logWithLevel(0, 820013, kEmptySnapshot);
      return;
    }
    auto database = self->database();
    if (!database) return;
    (void)database->performTransaction([&] {
      platform::Error error;
      if (database->activateSnapshot(snapshot, timestamp, &error)) return true;
      if (error.isSet()) {
        MSREMonitorShared().logWithLevel(1, 820014, kCannotActivate, platform::Value(snapshot->SDKName()),
                                         platform::Value(error));
      }
      return false;
    });
  });
}

void MSRETaskManager::resetToDefaultsForSDKName(const std::string& sdkName) {
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, sdkName] {
    auto self = weak.lock();
    if (!self) return;
    if (sdkName.empty()) {
      MSREMonitorShared().logWithLevel(1, 820018, kResetEmptyName);
      return;
    }
    auto database = self->database();
    if (!database) return;
    platform::Error error;
    if (!database->deleteActivatedExperimentsOfSDKName(sdkName, &error) && error.isSet()) {
      MSREMonitorShared().logWithLevel(1, 820019, kCannotReset, platform::Value(sdkName), platform::Value(error));
    }
  });
}

void MSRETaskManager::upsertPendingSnapshots(const std::vector<std::shared_ptr<MSRESnapshot>>& snapshots) {
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak, snapshots] {
    auto self = weak.lock();
    if (!self) return;
    if (snapshots.empty()) {
      MSREMonitorShared().logWithLevel(2, 820020, kEmptyUpsert);
      return;
    }
    auto database = self->database();
    platform::Error error;
    // The delegate hears of the snapshots only once the store has taken them. A missing store ends
    // in the same error log, with an error that was never set.
    if (database && database->upsertPendingExperimentSnapshots(snapshots, &error)) {
      if (auto delegate = self->delegate()) delegate->taskManagerDidUpsertPendingSnapshots(*self, snapshots);
    } else {
      MSREMonitorShared().logWithLevel(1, 820021, kCannotUpsertRequested, platform::Value(error));
    }
  });
}

void MSRETaskManager::reset() {
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  dispatchAsyncOnWorkerQueue([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto database = self->database();
    // Without a store this process never fetches (see start).
    if (!database) return;
    // The success, failure and backoff times must go before planning, because the planner reads
    // them. Without a success time the regular fetch time is the bare interval counted from 0, so
    // the next fetch normally falls due at once.
    database->reset();
    self->persistedStorage_->removeObjectForKey(kMSRExperimentFetchSuccessTimestampKey);
    self->persistedStorage_->removeObjectForKey(kMSRExperimentFetchFailureTimestampKey);
    self->persistedStorage_->removeObjectForKey(kMSRExperimentFetchBackoffTimestampKey);
    self->scheduleFetchingExperimentsOnWorkerQueue();
  });
}

// ---- start ----

void MSRETaskManager::startTaskManagerOnWorkerQueue() {
  // If the store cannot be opened, no fetch is planned. The stored snapshots are reported before
  // planning, so a delegate has them by the time the planner asks it whether to fetch.
  auto database = MSREDatabase::initWithPath(databasePath_);
  if (!database) return;
  {
    platform::MutexLock lock(mutex_);
    database_ = database;
  }
  fetchAllSnapshotsOnWorkerQueue();
  scheduleFetchingExperimentsOnWorkerQueue();
}

void MSRETaskManager::fetchAllSnapshotsOnWorkerQueue() {
  MSREMonitor& monitor = MSREMonitorShared();
  auto database = this->database();
  if (!database) return;
  // Both steps share one transaction, so a failure in the second also undoes the first. After a
  // failure the delegate gets no start call, yet startTaskManagerOnWorkerQueue still goes on to
  // plan a fetch.
  const bool committed = database->performTransaction([&] {
    platform::Error error;
    if (!database->deleteStaleActivatedSnapshots(&error)) {
      if (error.isSet()) monitor.logWithLevel(1, 820006, kCannotDeleteStale, platform::Value(error));
      return false;
    }
    if (!database->activatePendingSnapshotsAutomatically(&error)) {
      if (error.isSet()) monitor.logWithLevel(1, 820007, kCannotActivateAutomatically, platform::Value(error));
      return false;
    }
    return true;
  });
  if (!committed) {
    monitor.logWithLevel(2, 820008, kStartFailed);
    return;
  }
  monitor.logWithLevel(8, 820009, kStarted);
  auto delegate = this->delegate();
  if (!delegate) return;
  // Pairs a read with its own error code and text. The order of the table must match the arguments
  // of taskManagerDidStart: activated, pending, launched. The reads come after the commit, so
  // snapshots activated a moment ago already count as activated.
  struct Read {
    std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> (MSREDatabase::*fetch)(platform::Error*);
    std::int64_t code;
    const char* message;
  };
  const Read reads[] = {{&MSREDatabase::fetchAllActivatedSnapshots, 820010, kCannotFetchActivated},
                        {&MSREDatabase::fetchAllPendingSnapshots, 820011, kCannotFetchPending},
                        {&MSREDatabase::fetchAllLaunchedSnapshots, 820012, kCannotFetchLaunched}};
  std::vector<std::shared_ptr<MSRESnapshot>> lists[3];
  for (int i = 0; i < 3; ++i) {
    platform::Error error;
    auto snapshots = ((*database).*(reads[i].fetch))(&error);
    // A failed read is logged and leaves its list empty; the other lists still reach the delegate.
    if (!snapshots && error.isSet()) monitor.logWithLevel(2, reads[i].code, reads[i].message, platform::Value(error));
    if (snapshots) lists[i] = std::move(*snapshots);
  }
  delegate->taskManagerDidStart(*this, lists[0], lists[1], lists[2]);
}

// ---- schedule ----

double MSRETaskManager::storedTime(const char* key) { return persistedStorage_->objectForKey(key).doubleValue(); }

// Returns the time of the next fetch on the MSRENow clock, or 0 when the retries are used up. The
// first call ignores failures and waits at least the initial delay. After that, no recorded
// failure means one interval after the last success, and a failure means the first retry slot that
// lies after it.
double MSRETaskManager::fetchTimeFromLastSuccessfulTimestamp(double lastSuccess, double lastFailure) {
  const double now = MSRENow();
  // Equals lastSuccess when that lies in the past and mirrors it when it lies in the future: with
  // now at 1000, a success at 1300 gives 700. A clock that was set back therefore cannot push the
  // next fetch far ahead. A lastSuccess of 0 gives exactly 0, which is tested below.
  const double base = now - std::fabs(lastSuccess - now);
  const double regular = base + kMSRExperimentFetchInterval;
  {
    platform::MutexLock lock(mutex_);
    if (!hasMadeInitialFetch_) {
      hasMadeInitialFetch_ = true;
      return std::max(regular, now + kMSRExperimentInitialDelay);
    }
  }
  if (lastFailure <= 0) return regular;
  // Without a recorded success there is no regular time to count from, so the slots start at the
  // initialization time. The gaps double: with a unit of u the slots lie 1u, 3u, 7u and so on
  // after the start, up to kMSRExperimentRetryCount of them. A failure at 2u gives 3u; one at or
  // after the last slot gives 0.
  double t = base != 0 ? regular : initializationTimestamp_;
  for (int k = 0; k < kMSRExperimentRetryCount; ++k) {
    t += kMSRExperimentRetryUnit * static_cast<double>(1 << k);
    if (t > lastFailure) return t;
  }
  return 0;
}

void MSRETaskManager::scheduleFetchingExperimentsOnWorkerQueue() {
  MSREMonitor& monitor = MSREMonitorShared();
  double t = fetchTimeFromLastSuccessfulTimestamp(storedTime(kMSRExperimentFetchSuccessTimestampKey),
                                                  storedTime(kMSRExperimentFetchFailureTimestampKey));
  // A time of 0 means giving up, so no alarm is set. Dropping the success time makes a later plan
  // count its retry slots from the initialization time.
  if (std::fabs(t) < kEpsilon) {
    persistedStorage_->removeObjectForKey(kMSRExperimentFetchSuccessTimestampKey);
    monitor.logWithLevel(2, 820024, kTooManyAttempts);
    return;
  }
  const double now = MSRENow();
  const auto scheduled = alarm_->scheduledTimestamp();
  const double pending = scheduled ? scheduled->secondsSince1970 : 0;
  if (pending != 0 && pending <= t) {
    monitor.logWithLevel(8, 820017, kTaskExists, platform::Value(pending - now));
    return;
  }
  const double backoff = storedTime(kMSRExperimentFetchBackoffTimestampKey);
  if (backoff != 0 && now - backoff < kMSRExperimentBackoffInterval) {
    // After a 503 or 429 the fetch waits until a full backoff interval has passed since that
    // answer. max leaves a plan alone that is already later.
    t = std::max(t, backoff + kMSRExperimentBackoffInterval);
  }
  double delay = t - now;
  if (std::fabs(delay) < kEpsilon || delay < 0) delay = kMinimumDelay;
  // The delegate is asked now and its answer is carried into the alarm block, so a change of mind
  // before the alarm fires has no effect. Without a delegate the fetch goes ahead.
  bool shouldFetch = true;
  if (auto delegate = this->delegate()) shouldFetch = delegate->taskManagerShouldFetchExperiments(*this);
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak, shouldFetch] {
    auto self = weak.lock();
    if (!self) return;
    if (shouldFetch) {
      self->fetchExperiments();
    } else {
      self->postponeFetchExperiments();
    }
  });
}

// Records a declined fetch as a success at this moment, so the next plan lies one interval ahead
// instead of falling due at once and asking again.
void MSRETaskManager::postponeFetchExperiments() {
  persistedStorage_->setObject(platform::Value(MSRENow()), kMSRExperimentFetchSuccessTimestampKey);
  persistedStorage_->removeObjectForKey(kMSRExperimentFetchFailureTimestampKey);
  persistedStorage_->removeObjectForKey(kMSRExperimentFetchBackoffTimestampKey);
  scheduleFetchingExperimentsOnWorkerQueue();
}

// ---- fetch ----

void MSRETaskManager::fetchExperiments() {
  auto request = requestBuilder_->request();
  auto body = request->protoBuffer().value_or(platform::Data{});
  MSREMonitorShared().logWithLevel(8, 820001, kFetching, platform::Value(request));
  std::weak_ptr<MSRETaskManager> weak = weak_from_this();
  // postURL is given workerQueue_ along with this block, because the handler writes the timestamps
  // and sets the alarm, which belong on that queue. The block runs later, so it captures the
  // manager weakly.
  auto completion = [weak](std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data> data,
                           std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<platform::Data> body;
    if (data && !data->empty()) {
      platform::Error inflateError;
      // The limit keeps a small compressed body from growing without bound in memory. When
      // inflating fails the body stays unset, and the handler still goes by the status code.
      body = utl_dataByInflatingGzippedData(*data, kMSRExperimentMaxInflatedBytes, &inflateError);
      if (!body && inflateError.isSet()) {
        MSREMonitorShared().logWithLevel(2, 820023, kCannotInflate, platform::Value(inflateError));
      }
    }
    self->handleFetchingExperimentsResponse(response, body, error);
  };
  if (!network_) {
    // No network object in this process: the plan goes on as after a failed fetch.
    handleFetchingExperimentsResponse(std::nullopt, std::nullopt, std::nullopt);
    return;
  }
  (void)network_->postURL(endpointURL_, body, workerQueue_, false, std::move(completion));
}

// The status alone decides: 200 and 204 count as success, and everything else, including no
// response (status 0), as failure. Both branches plan again only after writing the timestamps,
// since the plan is computed from them.
void MSRETaskManager::handleFetchingExperimentsResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                        const std::optional<platform::Data>& data,
                                                        const std::optional<platform::Error>& error) {
  MSREMonitor& monitor = MSREMonitorShared();
  const int status = response ? static_cast<int>(response->statusCode()) : 0;
  const double now = MSRENow();
  if (status == 200 || status == 204) {
    auto message = MSRPBExperimentResponse::initWithBuffer(data);
    monitor.logWithLevel(8, 820003, kFetchSucceeded, platform::Value(status), platform::Value(message));
    persistedStorage_->setObject(platform::Value(now), kMSRExperimentFetchSuccessTimestampKey);
    persistedStorage_->removeObjectForKey(kMSRExperimentFetchFailureTimestampKey);
    persistedStorage_->removeObjectForKey(kMSRExperimentFetchBackoffTimestampKey);
    auto snapshots = experimentSnapshotsFromExperimentResponse(message.get());
    std::map<std::string, platform::Error> errors;
    if (message) errors = errorsFromExperimentResponse(*message).value_or(errors);
    if (snapshots && !snapshots->empty()) {
      auto database = this->database();
      platform::Error upsertError;
      // A store failure is only logged; the delegate below gets the snapshots all the same, so
      // delivery does not depend on the store.
      if (!database || !database->upsertPendingExperimentSnapshots(*snapshots, &upsertError)) {
        monitor.logWithLevel(1, 820022, kCannotUpsertFetched, platform::Value(upsertError),
                             platform::Value(snapshotValues(*snapshots)));
      }
    }
    if (auto delegate = this->delegate()) {
      delegate->taskManagerDidFinishFetchingExperimentSnapshots(
          *this, snapshots.value_or(std::vector<std::shared_ptr<MSRESnapshot>>{}), errors);
    }
    scheduleFetchingExperimentsOnWorkerQueue();
    return;
  }
  // The last success time stays in place, because the retry slots are counted from it.
  persistedStorage_->setObject(platform::Value(now), kMSRExperimentFetchFailureTimestampKey);
  if (status == 503 || status == 429) {
    persistedStorage_->setObject(platform::Value(now), kMSRExperimentFetchBackoffTimestampKey);
  }
  monitor.logWithLevel(1, 820002, kFetchFailed, platform::Value(status), error ? platform::Value(*error) : platform::Value());
  scheduleFetchingExperimentsOnWorkerQueue();
}

std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSRETaskManager::experimentSnapshotsFromExperimentResponse(
    const MSRPBExperimentResponse* response) {
  MSREMonitor& monitor = MSREMonitorShared();
  // nullopt is kept for a missing message; a message without usable snapshots gives an empty list
  // instead.
  if (!response) {
    monitor.logWithLevel(2, 820015, kNilResponse);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<MSRPBSnapshot>> protos;
  for (const auto& v : MSRPBGetArray<MSRPBSnapshot>(*response, kMSRPBResponseSnapshots).value_or(platform::Array{})) {
    if (auto s = v.objectAs<MSRPBSnapshot>()) protos.push_back(s);
  }
  // The snapshots inside the SDK answers are read only when the top-level list gave none, so the
  // two sources are never mixed.
  if (protos.empty()) {
    for (const auto& v :
         MSRPBGetArray<MSRPBSdkResponse>(*response, kMSRPBResponseSdkResponses).value_or(platform::Array{})) {
      auto answer = v.objectAs<MSRPBSdkResponse>();
      if (!answer || !MSRPBHasField(*answer, kMSRPBSdkResponseSnapshot)) continue;
      auto snapshot = MSRPBGetMessage<MSRPBSnapshot>(*answer, kMSRPBSdkResponseSnapshot);
      if (!snapshot) continue;
      auto name = MSRPBGetString(*answer, kMSRPBSdkResponseName);
      // The answer's own name replaces the one in the snapshot, but a missing or empty name leaves
      // it alone.
      if (name && !name->empty()) MSRPBSetString(*snapshot, kMSRPBSnapshotSdkName, *name);
      protos.push_back(snapshot);
    }
  }
  std::vector<std::shared_ptr<MSRESnapshot>> snapshots;
  for (const auto& proto : protos) {
    auto snapshot = MSRESnapshot::initWithProtobuf(*proto);
    if (!snapshot) {
      monitor.logWithLevel(2, 820016, kBadSnapshotProto);
      continue;
    }
    snapshots.push_back(std::move(snapshot));
  }
  return snapshots;
}

std::optional<std::map<std::string, platform::Error>> MSRETaskManager::errorsFromExperimentResponse(
    const MSRPBExperimentResponse& response) {
  auto answers = MSRPBGetArray<MSRPBSdkResponse>(response, kMSRPBResponseSdkResponses).value_or(platform::Array{});
  // nullopt means there were no SDK answers at all, an empty map that no named answer had a
  // nonzero status.
  if (answers.empty()) return std::nullopt;
  std::map<std::string, platform::Error> errors;
  for (const auto& v : answers) {
    auto answer = v.objectAs<MSRPBSdkResponse>();
    if (!answer || !MSRPBHasField(*answer, kMSRPBSdkResponseStatus)) continue;
    const auto status = static_cast<std::uint32_t>(MSRPBGetInt32(*answer, kMSRPBSdkResponseStatus));
    auto name = MSRPBGetString(*answer, kMSRPBSdkResponseName);
    if (status == 0 || !name || name->empty()) continue;
    // Statuses 1, 2 and 3 become -2, -3 and -4, and any other nonzero one becomes -1. The cast to
    // unsigned above turns a negative status into a large number, which therefore also ends as -1.
    const std::int64_t code = status >= 1 && status <= 3 ? -(static_cast<std::int64_t>(status) + 1) : -1;
    errors[*name] = platform::Error(kMSRExperimentErrorDomain, code);
  }
  return errors;
}

std::optional<std::vector<std::shared_ptr<MSRESnapshot>>> MSRETaskManager::experimentSnapshotsFromData(
    const platform::Data& data) {
  // Expects data that is already inflated, a step fetchExperiments does itself for downloads. A
  // null message from the decoder is caught and logged by
  // experimentSnapshotsFromExperimentResponse.
  if (data.empty()) {
    MSREMonitorShared().logWithLevel(2, 820025, kEmptyData);
    return std::nullopt;
  }
  auto message = MSRPBExperimentResponse::initWithBuffer(data);
  return experimentSnapshotsFromExperimentResponse(message.get());
}

}  // namespace analytics
