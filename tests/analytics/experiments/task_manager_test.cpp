// The fetch machinery against the stand-in service server on loopback, with the manual clock: the plan
// of fetches, the gzip request as the server reads it, the answers and their failures.
#include "analytics/experiments/task_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <cmath>
#include <limits>

#include "analytics/base/user_defaults.h"
#include "analytics/experiments/manager.h"
#include "analytics/messages/accessors.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/bundle.h"
#include "tests/analytics/experiments/experiments_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/wire_tools.h"
#include "tools/service-server/service_server.h"

using utilities::UTLNetwork;

namespace analytics::test {
namespace {

using Method = MSREExperimentObserverDelegate::Method;
using serviceserver::ExperimentBehaviour;
using serviceserver::FixtureSnapshot;

// The fixture hands this out as the app instance ID. The request test recomputes a diversion ID
// from the same string, so changing it in one place only would break that comparison.
constexpr const char* kInstanceID = "0123456789ABCDEF0123456789ABCDEF";

// A delegate double: respondsTo() answers from the set given to the constructor, so each test
// picks which callbacks the client is said to implement. The callbacks only record what arrived.
class Observer final : public MSREExperimentObserverDelegate {
 public:
  Observer(std::set<Method> methods, bool shouldFetch) : methods_(std::move(methods)), shouldFetch_(shouldFetch) {}
  bool respondsTo(Method method) const override { return methods_.count(method) > 0; }
  void clientDidReceiveNewSnapshot(MSREClient&) override { ++newSnapshots; }
  // Only the code is kept. The lock lets this run on a different thread from the test that reads
  // the list.
  void clientDidReceiveFetchError(MSREClient&, const platform::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error.code);
  }
  bool shouldFetchExperimentsForClient(MSREClient&) override { return shouldFetch_; }
  // Returns a copy made under the lock, so a test compares a list that can no longer change.
  std::vector<std::int64_t> errorCodes() {
    std::lock_guard lock(mutex);
    return errors;
  }
  // Atomic because a test polls it while the callback may still be on its way.
  std::atomic<int> newSnapshots{0};

 private:
  std::set<Method> methods_;
  bool shouldFetch_;
  std::mutex mutex;
  std::vector<std::int64_t> errors;
};

// One process of the app: a task manager and its manager over the same store and suite.
struct Process {
  // Members are destroyed in reverse order, so the manager declared below goes before the task
  // manager it was built on, the same order that quit() uses.
  std::shared_ptr<MSRETaskManager> taskManager;
  std::shared_ptr<MSREManager> manager;
};

// Drives whole app processes by hand. A test launches one, registers its SDKs, starts it, fires
// the planned fetches and may quit it and launch the next. Storage, network and server outlive the
// single process, so a second launch with the same folder finds the timestamps and rows that the
// first one left.
class TaskManagerTest : public ExperimentsTest {
 protected:
  TaskManagerTest() {
    // This setting and the instance ID provider are static and would leak into other tests, so
    // each change is paired at once with a restorer.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    env.addRestorer([] { platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {}); });
    MSRESDKProperty::setAppInstanceIDProvider([] { return std::optional<std::string>(kInstanceID); });
    env.addRestorer([] { MSRESDKProperty::setAppInstanceIDProvider(nullptr); });
    server.start();
    storage = std::make_shared<MSRUserDefaults>(kMSRExperimentSuiteName);
    network = UTLNetwork::create("127.0.0.1");
  }
  ~TaskManagerTest() override {
    // Processes end before the server stops, so no fetch is left running against a closed port.
    // Those a test has already quit are passed over by the null check in quit().
    for (auto& p : processes) quit(p);
    server.stop();
  }
  // Ends a process: its plan is dropped, its queued work finishes and its store closes.
  static void quit(Process& p) {
    // The resets at the end leave null pointers behind, which makes a second call on the same
    // process harmless.
    if (!p.taskManager) return;
    // The alarm goes first: if it fired during the draining below, it would queue new work behind
    // the barriers.
    p.taskManager->alarm()->cancel();
    // An empty synchronous block returns once the work queued before it has run. The worker is
    // drained again after the manager's queue, because work on one queue can hand a follow-up to
    // the other.
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
    p.manager->dispatchSyncOnSerialQueue([] {});
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
    p.manager.reset();
    p.taskManager.reset();
  }

  // Pass false for start when SDKs must be registered first. A different folder gives the process
  // a database of its own, while the user defaults suite stays shared by all processes of the
  // test.
  Process& launch(bool start = true, const std::string& folder = "exp") {
    MSRETaskManager::Parts parts;
    parts.network = network;
    parts.persistedStorage = storage;
    parts.databasePath = root + "/" + folder + "/" + kMSREDatabaseFileName;
    // Read from the manual clock. Plans made without any stored success count from this moment, so
    // tests can state them exactly.
    parts.initTimestamp = now();
    parts.origin = server.baseURL();
    parts.requestBuilder = std::make_shared<MSREExperimentRequestBuilder>();
    Process p;
    p.taskManager = MSRETaskManager::initWithParts(std::move(parts));
    p.manager = MSREManager::initWithTaskManager(p.taskManager);
    // The deque shares ownership and the local copy dies on return, so quit() on the returned
    // reference drops the fixture's last hold on both objects.
    processes.push_back(p);
    // The explicit this-> is needed because the bool parameter hides the method of the same name.
    if (start) this->start(processes.back());
    return processes.back();
  }
  // The decision to fetch is taken when a fetch is planned: SDKs register before the start.
  void start(Process& p) {
    p.taskManager->startTaskManager();
    // Waits for the work the start has put on the worker queue, so the first plan exists when this
    // returns.
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
  }
  // Registers an SDK and returns once the manager's queue has handled it. The delegate is attached
  // after the registration, and the observers list keeps it alive for the whole test whatever the
  // client holds.
  std::shared_ptr<MSREClient> registerSDK(Process& p, const std::string& name, platform::Dictionary defaults,
                                          std::shared_ptr<Observer> observer = nullptr) {
    auto property = MSRESDKProperty::initWithName(platform::Value(name));
    auto client = p.manager->registerSDKProperty(property, platform::Value(std::move(defaults)));
    if (observer) {
      observers.push_back(observer);
      client->setDelegate(observer);
    }
    p.manager->dispatchSyncOnSerialQueue([] {});
    return client;
  }
  // When the alarm fires (0 when idle).
  double planned(Process& p) {
    // Drained first, so that a plan still being made on the worker is seen rather than the one
    // before it.
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
    auto t = p.taskManager->alarm()->scheduledTimestamp();
    return t ? t->secondsSince1970 : 0;
  }
  // Moves the clock to the plan and waits until the fetch it starts was handled.
  void fire(Process& p) {
    const double at = planned(p);
    // A failed ASSERT leaves only this helper, not the calling test, which then runs on and
    // reports its own mismatches.
    ASSERT_NE(at, 0);
    // The baselines are taken before the clock moves, since the fetch may be handled quickly.
    // Counts are compared instead of mere presence because tests fire several times without
    // clearing the sink.
    const std::size_t before = sink->count(820003) + sink->count(820002);
    // The third sign of completion: when no client wants a fetch, nothing is sent, but the stored
    // success time still moves. A fetch that leaves this value unchanged must log one of the two
    // lines, or the wait runs out.
    const double success = storedS();
    // Clamped at zero so that a plan already in the past cannot turn the clock back.
    clock->advance(std::max(0.0, at - now()));
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
      return sink->count(820003) + sink->count(820002) > before || storedS() != success;
    }));
    // The result passes from the worker to the manager and may come back to be stored, so both
    // queues are drained in that order and the worker once more.
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
    p.manager->dispatchSyncOnSerialQueue([] {});
    p.taskManager->dispatchSyncOnWorkerQueue([] {});
  }
  double stored(const char* key) { return storage->objectForKey(key).doubleValue(); }
  double storedS() { return stored(kMSRExperimentFetchSuccessTimestampKey); }

  testsupport::TestEnvironment& environment() { return env; }
  serviceserver::ServiceServer server;
  std::shared_ptr<MSRUserDefaults> storage;
  std::shared_ptr<UTLNetwork> network;
  // A deque because push_back leaves references to its elements valid: a test can keep the process
  // it launched first while launching another. A vector could move them.
  std::deque<Process> processes;
  std::vector<std::shared_ptr<Observer>> observers;
};

// Checks the planning arithmetic directly, with no alarm or server involved. The regular time c is
// the last success plus 14400 s, and a failure moves the plan to the next retry point counted from
// c.
TEST_F(TaskManagerTest, NextFetchTimeFollowsTheSuccessTheFailuresAndTheFirstCall) {
  auto& p = launch(false);
  const double n = now();
  auto& tm = *p.taskManager;
  struct Case {
    const char* name;
    double success;  // relative to now; NaN: none (0)
    double failure;  // absolute offset from the regular time c; NaN: none
    bool first;
    double expected;  // relative to now; NaN: 0 (give up)
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  // The regular time for a success 3 h ago, relative to now: -10800 + 14400 = 3600, so one hour
  // ahead.
  const double c3h = -3 * 3600.0 + 14400;
  // A success 5 h ago puts c at -18000 + 14400 = -3600, already past, so the first call answers 10
  // s from now. A success 3600 s in the future is treated as 3600 s ago, giving 10800. A failure
  // 6000 s after c lies between the retry points 5400 and 12600, so the later one is next.
  const Case cases[] = {
      {"first launch ever", none, none, true, 10},
      {"last success 3 h ago", -3 * 3600.0, none, true, c3h},
      {"last success 5 h ago", -5 * 3600.0, none, true, 10},
      {"later call, no failure", -3 * 3600.0, none, false, c3h},
      {"future success is mirrored", 3600, none, false, -3600 + 14400},
      {"failed at c", -3 * 3600.0, 0, false, c3h + 1800},
      {"failed at first retry", -3 * 3600.0, 1800, false, c3h + 5400},
      {"failed between retries", -3 * 3600.0, 6000, false, c3h + 12600},
      {"failed at fifth retry", -3 * 3600.0, 55800, false, c3h + 113400},
      {"failed at last retry", -3 * 3600.0, 113400, false, none},
  };
  for (const auto& c : cases) {
    // A new manager for each row, because the first call can be made only once per manager. Rows
    // for later calls use the fixture's manager instead.
    auto fresh = MSRETaskManager::initWithParts({.databasePath = "", .initTimestamp = n});
    MSRETaskManager& t = c.first ? *fresh : tm;
    // Uses up the first call on the shared manager, so that the rows marked as later calls do not
    // get the treatment of a first one.
    if (!c.first && !tm.hasMadeInitialFetch()) (void)tm.fetchTimeFromLastSuccessfulTimestamp(0, 0);
    const double s = std::isnan(c.success) ? 0 : n + c.success;
    const double f = std::isnan(c.failure) ? 0 : n + c3h + c.failure;
    const double got = t.fetchTimeFromLastSuccessfulTimestamp(s, f);
    if (std::isnan(c.expected)) {
      // Giving up is the plain value 0, not a time, so it is compared without subtracting now.
      EXPECT_EQ(got, 0) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(got - n, c.expected) << c.name;
    }
  }
  // Without any success the failure retries count from the task manager's creation.
  EXPECT_DOUBLE_EQ(tm.fetchTimeFromLastSuccessfulTimestamp(0, n + 100) - n, 1800);
}

// Follows one fetch from registration to activation, then into the next process. The observer that
// takes new snapshots is what marks manual_sdk as activating itself; auto_sdk has none and gets
// its snapshot activated at the next start.
TEST_F(TaskManagerTest, ARegisteredSDKFetchesAndActivates) {
  auto& p = launch(false);
  auto observer = std::make_shared<Observer>(std::set<Method>{Method::ClientDidReceiveNewSnapshot}, true);
  auto manual = registerSDK(p, "manual_sdk", {{"color", platform::Value("blue")}, {"size", platform::Value(1)}}, observer);
  auto automatic = registerSDK(p, "auto_sdk", {{"speed", platform::Value(1.5)}});
  // The size flag comes under experiment 0, which gives the client its value but is absent from
  // experimentIDs() further down, where only 41 is listed.
  server.experiments().setSnapshot("manual_sdk", FixtureSnapshot{.experiments = {{0, {{"size", std::int64_t{3}}}},
                                                                                 {41, {{"color", std::string("red")}}}}});
  server.experiments().setSnapshot("auto_sdk", FixtureSnapshot{.experiments = {{8, {{"speed", 2.25}}}}});
  const double started = now();
  p.taskManager->startTaskManager();
  EXPECT_DOUBLE_EQ(planned(p) - started, 10);
  fire(p);

  // What the server read from the gzip request.
  auto requests = server.experiments().requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.contentEncoding, "gzip");
  EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
  EXPECT_TRUE(request.decoded);
  EXPECT_EQ(request.appProperty.at(1), "ios");
  EXPECT_EQ(request.appProperty.at(2), platform::DeviceInfo::current().systemVersion);
  EXPECT_EQ(request.appProperty.at(3), platform::DeviceInfo::current().hardwareModel);
  EXPECT_EQ(request.appProperty.at(7), "10000");
  ASSERT_EQ(request.clients.size(), 2u);
  // auto_sdk comes first although manual_sdk was registered before it, so the order in the request
  // is not that of registration.
  EXPECT_EQ(request.clients[0].sdkName, "auto_sdk");
  EXPECT_EQ(request.clients[1].sdkName, "manual_sdk");
  EXPECT_EQ(request.clients[1].diversionID, MSRDiversionID(kInstanceID, "manual_sdk"));

  // The answer became pending: marked manual for the SDK that activates itself.
  EXPECT_DOUBLE_EQ(storedS(), now());
  EXPECT_DOUBLE_EQ(planned(p), now() + 14400);
  // The delegate hears of the snapshot asynchronously, so the main loop has to run until the call
  // has come in.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return observer->newSnapshots.load() == 1; }));
  platform::Error error;
  auto pending = p.taskManager->database()->fetchAllPendingSnapshots(&error);
  ASSERT_TRUE(pending);
  std::map<std::string, bool> marks;
  for (const auto& s : *pending) marks[s->SDKName()] = s->manuallyActivated();
  EXPECT_EQ(marks, (std::map<std::string, bool>{{"auto_sdk", false}, {"manual_sdk", true}}));
  // A pending snapshot changes no values: the registered default still holds until the activation
  // below.
  EXPECT_EQ(manual->valueForFlag("color"), platform::Value("blue"));

  // The SDK activates on request.
  ASSERT_TRUE(manual->activateLatestSnapshot(&error));
  EXPECT_EQ(manual->valueForFlag("color"), platform::Value("red"));
  EXPECT_EQ(manual->valueForFlag("size"), platform::Value(3));
  // The other SDK also has a pending snapshot, but it keeps its default for the rest of this
  // process.
  EXPECT_EQ(automatic->valueForFlag("speed"), platform::Value(1.5));
  EXPECT_EQ(p.manager->experimentIDs(), (std::vector<std::int32_t>{41}));

  // The next process activates the other SDK's snapshot at its start.
  clock->advance(100);
  // Closes the store before the next process opens the same database file. From here on p is an
  // emptied entry in the deque.
  quit(p);
  auto& next = launch(false);
  auto nextAutomatic = registerSDK(next, "auto_sdk", {{"speed", platform::Value(1.5)}});
  auto nextManual = registerSDK(next, "manual_sdk", {{"color", platform::Value("blue")}, {"size", platform::Value(1)}});
  next.taskManager->startTaskManager();
  // The start reads the store on the worker and hands the lists to the manager's queue. Without
  // both waits the flags could be read before the snapshots arrive.
  next.taskManager->dispatchSyncOnWorkerQueue([] {});
  next.manager->dispatchSyncOnSerialQueue([] {});
  EXPECT_EQ(nextAutomatic->valueForFlag("speed"), platform::Value(2.25));
  EXPECT_EQ(nextManual->valueForFlag("color"), platform::Value("red"));
  // 8 comes from the snapshot activated at this start, 41 from the activation the previous process
  // stored.
  EXPECT_EQ(next.manager->experimentIDs(), (std::vector<std::int32_t>{8, 41}));
  EXPECT_TRUE(next.taskManager->database()->fetchAllPendingSnapshots(&error)->empty());
  // Within the first 14400 s after the success the next process waits for the regular time.
  EXPECT_DOUBLE_EQ(planned(next), storedS() + 14400);
}

// Storing a success by hand fixes c at s + 14400, so every retry in the series can be stated as an
// offset from one anchor.
TEST_F(TaskManagerTest, AFailureSeriesHitsTheRetryPointsAndThenStops) {
  const double s = now();
  storage->setObject(platform::Value(s), kMSRExperimentFetchSuccessTimestampKey);
  server.experiments().setBehaviour(ExperimentBehaviour{.status = 500});
  auto& p = launch(false);
  registerSDK(p, "sdk", {});
  start(p);
  const double c = s + 14400;
  EXPECT_DOUBLE_EQ(planned(p), c);
  // The offsets count from c, not from the previous failure. The gaps between them double: 1800,
  // 3600, 7200, 14400, 28800 and 57600 s, which add up to 113400.
  for (double offset : {1800.0, 5400.0, 12600.0, 27000.0, 55800.0, 113400.0}) {
    fire(p);
    EXPECT_DOUBLE_EQ(stored(kMSRExperimentFetchFailureTimestampKey), now());
    EXPECT_DOUBLE_EQ(planned(p), c + offset) << offset;
  }
  EXPECT_FALSE(sink->logged(820024));
  // The fetch at c + 113400 fails as well and no retry point is left. That makes seven requests,
  // the regular one and six retries. The alarm stays idle and the success time is erased, so the
  // next process plans as if there had never been a success.
  fire(p);
  EXPECT_EQ(server.experiments().requestCount(), 7);
  EXPECT_TRUE(sink->logged(820024));
  EXPECT_EQ(planned(p), 0);
  EXPECT_TRUE(storage->objectForKey(kMSRExperimentFetchSuccessTimestampKey).isNil());
  EXPECT_EQ(sink->line(820002).contexts.at(0), platform::Value(500));

  // The next process starts again 10 s after its start.
  quit(p);
  auto& next = launch();
  EXPECT_DOUBLE_EQ(planned(next), now() + 10);
}

// A 503 or 429 waits 43200 s from the moment of the answer, in place of the 1800 s that another
// failure at c would get. The second half checks when a new computation may replace a plan already
// set.
TEST_F(TaskManagerTest, BackOffAfter503AndAnEarlierPlanIsKept) {
  const double s = now();
  storage->setObject(platform::Value(s), kMSRExperimentFetchSuccessTimestampKey);
  server.experiments().setBehaviour(ExperimentBehaviour{.status = 503});
  auto& p = launch(false);
  registerSDK(p, "sdk", {});
  start(p);
  fire(p);
  const double b = now();
  EXPECT_DOUBLE_EQ(stored(kMSRExperimentFetchBackoffTimestampKey), b);
  EXPECT_DOUBLE_EQ(planned(p), b + 43200);

  // A 429 backs off too; a success clears both marks.
  server.experiments().setBehaviour(ExperimentBehaviour{.status = 429});
  fire(p);
  EXPECT_DOUBLE_EQ(stored(kMSRExperimentFetchBackoffTimestampKey), now());
  // An answer without a body counts as a success here, which is enough to clear the failure and
  // back-off marks.
  server.experiments().setBehaviour(ExperimentBehaviour{.status = 204});
  fire(p);
  EXPECT_TRUE(storage->objectForKey(kMSRExperimentFetchBackoffTimestampKey).isNil());
  EXPECT_TRUE(storage->objectForKey(kMSRExperimentFetchFailureTimestampKey).isNil());
  EXPECT_DOUBLE_EQ(storedS(), now());

  // A plan earlier than the one computed now is kept; a later one is replaced.
  const double regular = planned(p);
  clock->advance(2000);
  // The success moves forward by 2000 s, so the computed time is regular + 2000. That is later
  // than the plan already set, which therefore stays.
  storage->setObject(platform::Value(now()), kMSRExperimentFetchSuccessTimestampKey);
  sink->clear();
  p.taskManager->dispatchSyncOnWorkerQueue([&] { p.taskManager->scheduleFetchingExperimentsOnWorkerQueue(); });
  EXPECT_TRUE(sink->logged(820017));
  EXPECT_DOUBLE_EQ(planned(p), regular);
  // Now the computed time is now + 9400, while the standing plan lies at now + 12400 because 2000
  // of its 14400 s have passed. The earlier time wins.
  storage->setObject(platform::Value(now() - 5000), kMSRExperimentFetchSuccessTimestampKey);
  p.taskManager->dispatchSyncOnWorkerQueue([&] { p.taskManager->scheduleFetchingExperimentsOnWorkerQueue(); });
  EXPECT_DOUBLE_EQ(planned(p), now() - 5000 + 14400);
}

// In each case the server has a snapshot on offer, so an empty pending table shows that the failed
// answer was not used.
TEST_F(TaskManagerTest, AnswersThatCountAsFailures) {
  struct Case {
    const char* name;
    ExperimentBehaviour behaviour;
    int loggedStatus;
  };
  const Case cases[] = {
      {"304", ExperimentBehaviour{.status = 304}, 304},
      {"404", ExperimentBehaviour{.status = 404}, 404},
      {"dropped connection", ExperimentBehaviour{.dropConnection = true}, 0},
  };
  for (const auto& c : cases) {
    // The cases share one suite. Without a cleared failure and a fresh success, the plan would be
    // computed from what the previous case left behind.
    storage->removeObjectForKey(kMSRExperimentFetchFailureTimestampKey);
    storage->setObject(platform::Value(now()), kMSRExperimentFetchSuccessTimestampKey);
    server.experiments().setBehaviour(c.behaviour);
    server.experiments().setSnapshot("sdk", FixtureSnapshot{.experiments = {{1, {{"f", std::int64_t{1}}}}}});
    auto& p = launch(false);
    registerSDK(p, "sdk", {{"f", platform::Value(0)}});
    start(p);
    const double s = storedS();
    sink->clear();
    fire(p);
    EXPECT_TRUE(sink->logged(820002)) << c.name;
    EXPECT_EQ(sink->line(820002).contexts.at(0), platform::Value(c.loggedStatus)) << c.name;
    EXPECT_DOUBLE_EQ(stored(kMSRExperimentFetchFailureTimestampKey), now()) << c.name;
    EXPECT_DOUBLE_EQ(storedS(), s) << c.name;
    // The fetch ran at c = s + 14400 and failed there, so the first retry point follows: s +
    // 16200.
    EXPECT_DOUBLE_EQ(planned(p), s + 14400 + 1800) << c.name;
    platform::Error error;
    EXPECT_TRUE(p.taskManager->database()->fetchAllPendingSnapshots(&error)->empty()) << c.name;
    quit(p);
  }
}

TEST_F(TaskManagerTest, BodiesThatDoNotInflateStillCountAsSuccess) {
  // One byte over the cap, all of the same value, so it compresses to a small body and only the
  // inflated size goes past the limit.
  const std::string bomb = testsupport::gzipBytes(std::string(kMSRExperimentMaxInflatedBytes + 1, '\0'));
  struct Case {
    const char* name;
    ExperimentBehaviour behaviour;
  };
  const Case cases[] = {
      {"plain message", ExperimentBehaviour{.plainBody = true}},
      {"inflates past the cap", ExperimentBehaviour{.rawBody = bomb}},
  };
  server.experiments().setSnapshot("sdk", FixtureSnapshot{.experiments = {{1, {{"f", std::int64_t{1}}}}}});
  for (const auto& c : cases) {
    server.experiments().setBehaviour(c.behaviour);
    auto& p = launch(false);
    registerSDK(p, "sdk", {{"f", platform::Value(0)}});
    start(p);
    sink->clear();
    // The unreadable body is logged, yet the fetch still ends on the success line and moves the
    // success time: the server did answer, so no retry series begins.
    fire(p);
    EXPECT_TRUE(sink->logged(820023)) << c.name;
    EXPECT_TRUE(sink->logged(820003)) << c.name;
    EXPECT_DOUBLE_EQ(storedS(), now()) << c.name;
    platform::Error error;
    EXPECT_TRUE(p.taskManager->database()->fetchAllPendingSnapshots(&error)->empty()) << c.name;
    quit(p);
  }
}

// The status inside the response belongs to one SDK and is turned into an error code for that
// client's delegate alone: 2 arrives as -3 and 7 as -1. Each observer holds exactly one error, so
// neither saw the other's.
TEST_F(TaskManagerTest, SDKResponseCodesReachTheClientDelegates) {
  auto& p = launch(false);
  auto two = std::make_shared<Observer>(std::set<Method>{Method::ClientDidReceiveFetchError}, true);
  auto seven = std::make_shared<Observer>(std::set<Method>{Method::ClientDidReceiveFetchError}, true);
  auto client = registerSDK(p, "two", {{"f", platform::Value(0)}}, two);
  registerSDK(p, "seven", {{"f", platform::Value(0)}}, seven);
  server.experiments().setSnapshot("two", FixtureSnapshot{.experiments = {{5, {{"f", std::int64_t{5}}}}}, .sdkStatus = 2});
  server.experiments().setSnapshot("seven", FixtureSnapshot{.experiments = {}, .sdkStatus = 7});
  p.taskManager->startTaskManager();
  fire(p);
  EXPECT_EQ(two->errorCodes(), (std::vector<std::int64_t>{-3}));
  EXPECT_EQ(seven->errorCodes(), (std::vector<std::int64_t>{-1}));
  // The snapshot inside the SDK response is taken under the response's name.
  platform::Error error;
  // The error status does not discard the snapshot that came with it, which can still be
  // activated.
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(5));
}

TEST_F(TaskManagerTest, WhenNoClientWantsAFetchNothingIsSentAndTheSuccessTimeMoves) {
  auto& p = launch(false);
  // The observer must both claim the method and answer false. Both SDKs refuse, so no client is
  // left to ask for.
  registerSDK(p, "a", {}, std::make_shared<Observer>(std::set<Method>{Method::ShouldFetchExperiments}, false));
  registerSDK(p, "b", {}, std::make_shared<Observer>(std::set<Method>{Method::ShouldFetchExperiments}, false));
  // A failure mark is planted so that its removal can be seen: a skipped fetch is booked like a
  // successful one.
  storage->setObject(platform::Value(now() - 100), kMSRExperimentFetchFailureTimestampKey);
  p.taskManager->startTaskManager();
  fire(p);
  EXPECT_EQ(server.experiments().requestCount(), 0);
  EXPECT_DOUBLE_EQ(storedS(), now());
  EXPECT_TRUE(storage->objectForKey(kMSRExperimentFetchFailureTimestampKey).isNil());
  EXPECT_DOUBLE_EQ(planned(p), now() + 14400);
}

TEST_F(TaskManagerTest, ResetEmptiesTheStoreAndPlansAtOnce) {
  auto& p = launch(false);
  registerSDK(p, "sdk", {{"f", platform::Value(0)}});
  start(p);
  server.experiments().setSnapshot("sdk", FixtureSnapshot{.experiments = {{1, {{"f", std::int64_t{1}}}}}});
  fire(p);
  platform::Error error;
  ASSERT_EQ(p.taskManager->database()->fetchAllPendingSnapshots(&error)->size(), 1u);
  p.manager->reset();
  // The reset passes through the manager's queue and then the worker, so the waits follow in the
  // same order before the store is read.
  p.manager->dispatchSyncOnSerialQueue([] {});
  p.taskManager->dispatchSyncOnWorkerQueue([] {});
  EXPECT_TRUE(p.taskManager->database()->fetchAllPendingSnapshots(&error)->empty());
  EXPECT_TRUE(storage->objectForKey(kMSRExperimentFetchSuccessTimestampKey).isNil());
  // Planned a millisecond ahead. Subtracting two large absolute times leaves a rounding error in
  // the small difference, hence the tolerance in place of an exact comparison.
  EXPECT_NEAR(planned(p) - now(), 0.001, 1e-6);
}

TEST_F(TaskManagerTest, AFailedStartTransactionHandsNothingOver) {
  auto& p = launch(false);
  auto client = registerSDK(p, "sdk", {{"f", platform::Value(0)}});
  start(p);
  platform::Error error;
  auto db = p.taskManager->database();
  // Not marked manual, so the start will try to activate this row, which means writing to the
  // table dropped on the next line. That makes the transaction fail partway.
  ASSERT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{4, {{"f", std::int64_t{4}}}}}, now() - 10)}, &error));
  ASSERT_TRUE(db->sqliteStore()->executeSQL("DROP TABLE activated_snapshot_table", &error));
  sink->clear();
  // Runs the reading step of a start again, now that the store is broken; the start above went
  // through with the tables intact.
  p.taskManager->dispatchSyncOnWorkerQueue([&] { p.taskManager->fetchAllSnapshotsOnWorkerQueue(); });
  p.manager->dispatchSyncOnSerialQueue([] {});
  EXPECT_EQ(sink->line(820006).level, 1);
  EXPECT_EQ(sink->line(820008).level, 2);
  EXPECT_FALSE(sink->logged(820009));
  // Rolled back: the pending row stays, and the manager was given nothing.
  EXPECT_EQ(db->fetchAllPendingSnapshots(&error)->size(), 1u);
  EXPECT_FALSE(p.manager->pendingSnapshot("sdk"));
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(0));
}

// After a committed start each table is read on its own. A stored row whose column SQLite cannot compute
// fails that one read with SQLite's error: it is logged, and the manager gets the other two lists.
TEST_F(TaskManagerTest, AReadFailingAfterACommittedStartLeavesOutOnlyThatList) {
  struct Case {
    const char* table;
    std::int64_t code;
  };
  const Case cases[] = {{kMSREActivatedSnapshotTable, 820010},
                        {kMSREPendingSnapshotTable, 820011},
                        {kMSRELaunchedSnapshotTable, 820012}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // The table name serves as the folder, so each case damages a database of its own and the
    // unreadable column does not carry over to the next one.
    auto& p = launch(false, c.table);
    registerSDK(p, "sdk", {{"f", platform::Value(0)}});
    start(p);
    platform::Error error;
    {
      auto db = p.taskManager->database();
      ASSERT_TRUE(db);
      // One fresh row per table; the pending one is marked manual, so the start's automatic activation
      // leaves it and the start's transaction touches none of them.
      auto activated = makeSnapshot("sdk", {{3, {{"f", std::int64_t{3}}}}});
      auto launched = makeSnapshot("sdk", {{0, {{"f", std::int64_t{9}}}}});
      ASSERT_TRUE(db->upsertSnapshot(*activated->proto(), kMSREActivatedSnapshotTable, now(), std::nullopt, &error));
      ASSERT_TRUE(db->upsertSnapshot(*launched->proto(), kMSRELaunchedSnapshotTable, now(), std::nullopt, &error));
      ASSERT_TRUE(db->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{4, {{"f", std::int64_t{4}}}}}, now(), true)},
                                                       &error));
      // Computed on every read of the row: the smallest integer's absolute value overflows.
      ASSERT_TRUE(db->sqliteStore()->executeSQL(
          std::string("ALTER TABLE ") + c.table + " ADD COLUMN unreadable INTEGER AS (abs(-9223372036854775807 - 1))",
          &error));
    }
    sink->clear();
    p.taskManager->dispatchSyncOnWorkerQueue([&] { p.taskManager->fetchAllSnapshotsOnWorkerQueue(); });
    p.manager->dispatchSyncOnSerialQueue([] {});
    EXPECT_TRUE(sink->logged(820009));
    EXPECT_FALSE(sink->logged(820008));
    // Exactly one of the three read errors may appear, the one for the damaged table.
    for (std::int64_t code : {820010, 820011, 820012}) EXPECT_EQ(sink->logged(code), code == c.code) << code;
    const LoggedLine line = sink->line(c.code);
    EXPECT_EQ(line.level, 2);
    ASSERT_EQ(line.contexts.size(), 1u);
    ASSERT_TRUE(line.contexts[0].isError());
    EXPECT_TRUE(line.contexts[0].asError()->isSet());
    // The manager has no snapshot only for the list that failed. The other two were read and
    // handed over.
    EXPECT_EQ(p.manager->activatedSnapshot("sdk") != nullptr, c.code != 820010);
    EXPECT_EQ(p.manager->pendingSnapshot("sdk") != nullptr, c.code != 820011);
    EXPECT_EQ(p.manager->launchedSnapshot("sdk") != nullptr, c.code != 820012);
    quit(p);
  }
}

// The store refuses the fetched rows (a trigger raising under it): the fetch is logged with the error
// and the snapshots, still counts as a success, and the manager still holds them pending in memory.
TEST_F(TaskManagerTest, FetchedSnapshotsTheStoreRefusesAreLoggedAndStillReachTheManager) {
  auto& p = launch(false);
  auto client = registerSDK(p, "sdk", {{"f", platform::Value(0)}});
  start(p);
  server.experiments().setSnapshot("sdk", FixtureSnapshot{.experiments = {{5, {{"f", std::int64_t{5}}}}}});
  platform::Error error;
  // Added after the start, so only the rows of the coming fetch meet it. ABORT undoes the insert
  // and hands its message back as the statement's error.
  ASSERT_TRUE(p.taskManager->database()->sqliteStore()->executeSQL(
      "CREATE TRIGGER refuse_pending BEFORE INSERT ON pending_snapshot_table "
      "BEGIN SELECT RAISE(ABORT, 'pending rows refused'); END",
      &error));
  sink->clear();
  fire(p);
  const LoggedLine line = sink->line(820022);
  EXPECT_EQ(line.level, 1);
  ASSERT_EQ(line.contexts.size(), 2u);
  ASSERT_TRUE(line.contexts[0].isError());
  EXPECT_TRUE(line.contexts[0].asError()->isSet());
  ASSERT_TRUE(line.contexts[1].isArray());
  ASSERT_EQ(line.contexts[1].asArray().size(), 1u);
  // The log carries the snapshot objects themselves, so their contents can be checked and not just
  // their number.
  auto logged = line.contexts[1].asArray()[0].objectAs<MSRESnapshot>();
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->SDKName(), "sdk");
  EXPECT_TRUE(p.taskManager->database()->fetchAllPendingSnapshots(&error)->empty());
  EXPECT_DOUBLE_EQ(storedS(), now());
  EXPECT_DOUBLE_EQ(planned(p), now() + 14400);
  ASSERT_TRUE(p.manager->pendingSnapshot("sdk"));
  // Activating it works from memory; the store keeps the activation.
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(5));
  // The activation takes effect in memory first and is written on the worker, so the table is read
  // only after that queue has drained.
  p.taskManager->dispatchSyncOnWorkerQueue([] {});
  auto activated = p.taskManager->database()->fetchAllActivatedSnapshots(&error);
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->size(), 1u);
}

TEST_F(TaskManagerTest, PersistenceRequestsAndAnswersWithoutSnapshots) {
  auto& p = launch();
  auto& tm = *p.taskManager;
  sink->clear();
  // Null, an empty name and an empty list are each turned down with a log line of their own, at
  // the levels 0, 1 and 2 checked below.
  tm.activatePendingSnapshot(nullptr, now());
  tm.resetToDefaultsForSDKName("");
  tm.upsertPendingSnapshots({});
  tm.dispatchSyncOnWorkerQueue([] {});
  EXPECT_EQ(sink->line(820013).level, 0);
  EXPECT_EQ(sink->line(820018).level, 1);
  EXPECT_EQ(sink->line(820020).level, 2);
  // No data and no response give no list at all. That differs from the nameless case below, where
  // the response is readable and the list exists but is empty.
  EXPECT_FALSE(tm.experimentSnapshotsFromData({}));
  EXPECT_TRUE(sink->logged(820025));
  EXPECT_FALSE(tm.experimentSnapshotsFromExperimentResponse(nullptr));
  EXPECT_TRUE(sink->logged(820015));
  // A nameless snapshot is skipped with its own line.
  auto response = MSRPBExperimentResponse::initWithMessageInfo();
  auto nameless = makeSnapshot("x", {{1, {}}})->proto();
  MSRPBSetString(*nameless, kMSRPBSnapshotSdkName, std::nullopt);
  MSRPBSetArray(*response, kMSRPBResponseSnapshots, platform::Array{platform::Value(nameless)});
  auto snapshots = tm.experimentSnapshotsFromData(*response->protoBuffer());
  ASSERT_TRUE(snapshots);
  EXPECT_TRUE(snapshots->empty());
  EXPECT_TRUE(sink->logged(820016));
  // This response carries no status for an SDK, so there is no error collection rather than an
  // empty one.
  EXPECT_FALSE(tm.errorsFromExperimentResponse(*response));
  // Plain HTTP is refused for an outside host but accepted for the loopback address, which is what
  // lets this fixture use its local server. HTTPS is accepted for an outside host.
  EXPECT_FALSE(MSRETaskManager::isAcceptableOrigin("http://example.com"));
  EXPECT_TRUE(MSRETaskManager::isAcceptableOrigin("http://127.0.0.1:8080"));
  EXPECT_TRUE(MSRETaskManager::isAcceptableOrigin("https://example.com"));
  // A refused origin does not make the creation fail: the manager logs it and falls back to the
  // default origin.
  EXPECT_EQ(MSRETaskManager::initWithParts({.origin = "http://example.com"})->endpointURL(),
            std::string(kMSRExperimentDefaultOrigin) + "/sdk-exp");
  EXPECT_TRUE(sink->logged(820028));
  // The process's task manager posts to the experiments origin of the service endpoints.
  services::ServiceEndpoints endpoints;
  // The trailing slash is deliberate: the expected endpoint has a single slash before the path, so
  // joining the two must not double it.
  endpoints.experimentsOrigin = server.baseURL() + "/";
  services::ServiceEndpoints::setCurrent(endpoints);
  env.addRestorer([] { services::ServiceEndpoints::setCurrent(std::nullopt); });
  EXPECT_EQ(MSRETaskManager::init()->endpointURL(), server.baseURL() + "/sdk-exp");
}

}  // namespace
}  // namespace analytics::test
