/*
 * Drives the experiment manager together with its task manager, clients, snapshots and SDK
 * properties. Tests register SDKs and hand the manager snapshots through the calls the task
 * manager makes, then read flag values, experiment IDs and log codes. The manager works on a
 * serial queue and the task manager on a worker queue, so a test drains the queue concerned before
 * it looks at results. Flags are looked up in the activated snapshot, then the launched one, then
 * the registered defaults. Further tests cover the stored bytes of snapshots, the restart on an
 * existing database and the refusal of bad arguments.
 */
#include "analytics/experiments/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/messages/accessors.h"
#include "tests/analytics/experiments/experiments_fixture.h"
#include "tests/support/run_loop_wait.h"

namespace analytics::test {
namespace {

using Method = MSREExperimentObserverDelegate::Method;
using Snapshots = std::vector<std::shared_ptr<MSRESnapshot>>;

// A client delegate with a chosen set of methods.
class Delegate final : public MSREExperimentObserverDelegate {
 public:
  explicit Delegate(std::set<Method> methods, bool shouldFetch = true)
      : methods_(std::move(methods)), shouldFetch_(shouldFetch) {}
  // The set given at construction decides, not the overrides below, so a test can act as a
  // delegate that lacks a method.
  bool respondsTo(Method method) const override { return methods_.count(method) > 0; }
  void clientDidReceiveNewSnapshot(MSREClient& client) override {
    onMain = platform::DispatchQueue::main()->isCurrent();
    lastClient = client.SDKName();
    // Counted last, so a test that waits for the count finds the queue flag and the client name
    // already set.
    ++newSnapshots;
  }
  void clientDidReceiveFetchError(MSREClient& client, const platform::Error& error) override {
    errors.push_back(error);
    // Runs inside the callback, which lets a test call back into the client from the queue that
    // delivers the error.
    if (onFetchError) onFetchError(client);
  }
  bool shouldFetchExperimentsForClient(MSREClient&) override { return shouldFetch_; }

  std::atomic<int> newSnapshots{0};
  std::atomic<bool> onMain{false};
  std::string lastClient;
  std::vector<platform::Error> errors;
  std::function<void(MSREClient&)> onFetchError;

 private:
  std::set<Method> methods_;
  bool shouldFetch_;
};

// Builds a manager on a real task manager whose database lies in the test's container. The task
// manager is not started here; tests that need the database start it themselves.
class ManagerTest : public ExperimentsTest {
 protected:
  ManagerTest() {
    MSRETaskManager::Parts parts;
    parts.databasePath = root + "/exp/" + kMSREDatabaseFileName;
    parts.initTimestamp = now();
    // The fixture keeps a reference to the builder, so a test can look at the request that
    // registrations lead to.
    parts.requestBuilder = builder;
    taskManager = MSRETaskManager::initWithParts(std::move(parts));
    manager = MSREManager::initWithTaskManager(taskManager);
  }
  ~ManagerTest() override {
    // Work queued for the worker queue finishes before the environment goes.
    taskManager->dispatchSyncOnWorkerQueue([] {});
    // Drained after the worker queue, so that blocks the worker has handed to this queue are
    // waited for as well.
    manager->dispatchSyncOnSerialQueue([] {});
  }
  std::shared_ptr<MSREClient> registerSDK(const std::string& name, platform::Dictionary defaults,
                                          const std::string& diversionKey = "") {
    auto property = MSRESDKProperty::initWithName(platform::Value(name));
    // An empty key is the default and matters: the experiment IDs the manager reports leave out
    // SDKs that have a key.
    property->setDiversionKey(diversionKey);
    return manager->registerSDKProperty(property, platform::Value(std::move(defaults)));
  }
  // What the task manager hands over at start.
  void load(Snapshots activated, Snapshots pending, Snapshots launched) {
    // Stands in for a real start and works without a database. The empty block that follows waits
    // until the queue has taken the snapshots in.
    manager->taskManagerDidStart(*taskManager, activated, pending, launched);
    manager->dispatchSyncOnSerialQueue([] {});
  }
  // An empty block run synchronously returns once the work queued before it is done.
  void drainWorker() { taskManager->dispatchSyncOnWorkerQueue([] {}); }

  std::shared_ptr<MSREExperimentRequestBuilder> builder = std::make_shared<MSREExperimentRequestBuilder>();
  std::shared_ptr<MSRETaskManager> taskManager;
  std::shared_ptr<MSREManager> manager;
};

// An experiment keeps one flag per name, the later of two with the same name, and lists them by name,
// whether the flags come at creation or are added one by one.
TEST(ExperimentFlags, OnePerNameTheLaterWinsListedByName) {
  auto flag = [](const char* name, int value) {
    return platform::Value(MSRPBFlagWithNameAndValue(platform::Value(name), platform::Value(value)));
  };
  // "c" is given twice, with 2 and then 4. One flag "c" with 4 is left, and the list comes out as
  // c, m, x, not in the order given.
  auto experiment = MSREExperiment::initWithExperimentID(
      platform::Value(3), platform::Value(platform::Array{flag("m", 1), flag("c", 2), flag("x", 3), flag("c", 4)}));
  ASSERT_TRUE(experiment);
  // Writes the flags in list order as "name=value ", so one comparison covers names, values, order
  // and duplicates.
  auto names = [&] {
    std::string out;
    for (const auto& f : experiment->flags()) {
      out += MSRPBGetString(*f, kMSRPBFlagName).value_or("?") + "=" + MSRPBFlagValue(f.get()).description() + " ";
    }
    return out;
  };
  EXPECT_EQ(names(), "c=4 m=1 x=3 ");
  // The three additions cover the front of the list, the replacement of an existing flag and the
  // end.
  experiment->addFlag(flag("a", 5));
  experiment->addFlag(flag("m", 6));
  experiment->addFlag(flag("z", 7));
  EXPECT_EQ(names(), "a=5 c=4 m=6 x=3 z=7 ");
  EXPECT_EQ(experiment->flagCount(), 5u);
  EXPECT_EQ(MSRPBFlagValue(experiment->flagWithName("m").get()), platform::Value(6));
  // "b" would lie between two flags and "zz" after the last, so a search by position must not
  // return a neighbour.
  EXPECT_FALSE(experiment->flagWithName("b"));
  EXPECT_FALSE(experiment->flagWithName("zz"));
  // A copy carries the same flags; the snapshot finds a flag in the lowest experiment ID that has it.
  auto other = MSREExperiment::initWithExperimentID(platform::Value(1), platform::Value(platform::Array{flag("x", 9)}));
  auto snapshot = MSRESnapshot::initWithSDKName(platform::Value("sdk"),
                                                platform::Value(platform::Array{platform::Value(experiment->copy()),
                                                                                platform::Value(other)}));
  ASSERT_TRUE(snapshot);
  // Experiments 3 and 1 both have "x", and 3 was given first. The value is 9 because ID 1 is
  // lower; "z" exists in 3 alone and is found there.
  EXPECT_EQ(MSRPBFlagValue(snapshot->flagByName("x").get()), platform::Value(9));
  EXPECT_EQ(MSRPBFlagValue(snapshot->flagByName("z").get()), platform::Value(7));
}

// The lookup goes flag by flag: a snapshot that lacks a flag does not hide the next source.
TEST_F(ManagerTest, FlagValuesComeFromActivatedThenLaunchedThenDefault) {
  struct Case {
    bool activated;
    bool launched;
    platform::Value expected;
  };
  // Activated holds 7, launched 9 and the default is 5. The expected value is that of the first
  // source present, for example 9 when only the launched snapshot is there.
  const Case cases[] = {{true, true, platform::Value(7)},
                        {false, true, platform::Value(9)},
                        {true, false, platform::Value(7)},
                        {false, false, platform::Value(5)}};
  for (const auto& c : cases) {
    // A fresh manager per case, so that no snapshot of the case before is still in memory.
    manager = MSREManager::initWithTaskManager(taskManager);
    auto client = registerSDK("sdk", {{"f", platform::Value(5)}, {"g", platform::Value("dflt")}});
    Snapshots activated, launched;
    if (c.activated) activated.push_back(makeSnapshot("sdk", {{12, {{"f", std::int64_t{7}}}}}));
    if (c.launched) launched.push_back(makeSnapshot("sdk", {{0, {{"f", std::int64_t{9}}, {"g", "launch"}}}}));
    load(activated, {}, launched);
    EXPECT_EQ((*client).objectForKeyedSubscript(platform::Value("f")), c.expected)
        << c.activated << c.launched;
    // "g" is not in the activated snapshot, so even with both snapshots present it comes from the
    // launched one.
    EXPECT_EQ(client->valueForFlag("g"), platform::Value(c.launched ? "launch" : "dflt"));
  }
  // Reset to defaults drops the activated snapshot only.
  manager = MSREManager::initWithTaskManager(taskManager);
  auto client = registerSDK("sdk", {{"f", platform::Value(5)}});
  load({makeSnapshot("sdk", {{12, {{"f", std::int64_t{7}}}}})}, {}, {makeSnapshot("sdk", {{0, {{"f", std::int64_t{9}}}}})});
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(7));
  client->resetToDefaults();
  EXPECT_TRUE(sink->logged(800027));
  // Falls back to the launched 9 and not to the default 5, since the launched snapshot stays.
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(9));
  client->resetToDefaults();
  // The second call finds no activated snapshot to drop and logs another code than the first.
  EXPECT_TRUE(sink->logged(800026));
}

// A flag that the server sends but the SDK did not register is treated as unknown, even though the
// activated snapshot holds it.
TEST_F(ManagerTest, OnlyFlagsWithADefaultCanBeReadAndArgumentsAreChecked) {
  auto client = registerSDK("sdk", {{"known", platform::Value(1)}});
  load({makeSnapshot("sdk", {{3, {{"known", std::int64_t{2}}, {"server_only", "x"}}}})}, {}, {});
  EXPECT_EQ(client->valueForFlag("known"), platform::Value(2));
  struct Case {
    platform::Value flag;
    platform::Value sdk;
    std::int64_t code;
  };
  // Each row breaks one argument. Wrong type, empty text, unknown SDK and unknown flag have codes
  // of their own, so the log tells which check refused the read.
  const Case cases[] = {
      {platform::Value("server_only"), platform::Value("sdk"), 800014},
      {platform::Value("known"), platform::Value("other"), 800012},
      {platform::Value("known"), platform::Value(3), 800008},
      {platform::Value(3), platform::Value("sdk"), 800009},
      {platform::Value("known"), platform::Value(""), 800010},
      {platform::Value(""), platform::Value("sdk"), 800011},
  };
  for (const auto& c : cases) {
    // Without this, a code logged by an earlier row could satisfy the check.
    sink->clear();
    EXPECT_TRUE(manager->flagValueForFlagName(c.flag, c.sdk).isNil()) << c.code;
    EXPECT_TRUE(sink->logged(c.code)) << c.code;
  }
  sink->clear();
  // The client checks its arguments itself and logs its own codes, in the 830000 range, instead of
  // the manager's.
  EXPECT_TRUE(client->valueForFlag("").isNil());
  EXPECT_TRUE(client->objectForKeyedSubscript(platform::Value(4)).isNil());
  EXPECT_TRUE(sink->logged(830002));
  EXPECT_TRUE(sink->logged(830003));
}

TEST_F(ManagerTest, RegistrationRefusalsAndReRegistration) {
  EXPECT_FALSE(manager->registerSDKProperty(nullptr, platform::Value()));
  EXPECT_FALSE(registerSDK("", {}));
  // An array is not accepted as a default value, and one bad default refuses the whole
  // registration.
  EXPECT_FALSE(registerSDK("sdk", {{"bad", platform::Value(platform::Array{})}}));
  EXPECT_FALSE(MSRESDKProperty::initWithName(platform::Value(1)));
  for (std::int64_t code : {800000, 800001, 800002, 860000}) EXPECT_TRUE(sink->logged(code)) << code;

  auto first = registerSDK("sdk", {{"a", platform::Value(1)}}, "key1");
  EXPECT_EQ(manager->clientForSDKName(platform::Value("sdk")), first);
  // Registering the name again replaces the client together with its defaults; they are not
  // merged, so "a" is unknown to the second client.
  auto second = registerSDK("sdk", {{"b", platform::Value(2.5)}}, "key2");
  EXPECT_EQ(manager->clientForSDKName(platform::Value("sdk")), second);
  EXPECT_TRUE(sink->logged(800003));
  EXPECT_TRUE(second->valueForFlag("a").isNil());
  EXPECT_EQ(second->valueForFlag("b"), platform::Value(2.5));
  // The request carries the later property only.
  auto request = builder->request();
  auto clients = MSRPBGetArray<MSRPBClientProperty>(*request, kMSRPBRequestClientProperties).value_or(platform::Array{});
  ASSERT_EQ(clients.size(), 1u);
  // The ID is derived from "key2", so the first property with "key1" has left the request and was
  // not joined by the second.
  EXPECT_EQ(MSRPBGetString(*clients[0].objectAs<MSRPBClientProperty>(), kMSRPBClientDiversionID),
            MSRDiversionID("key2", "sdk"));
  EXPECT_FALSE(manager->clientForSDKName(platform::Value(2)));
  EXPECT_FALSE(manager->clientForSDKName(platform::Value("")));
  EXPECT_TRUE(sink->logged(800006));
  EXPECT_TRUE(sink->logged(800007));
}

// Follows one snapshot from fetch to activation, first in memory and then in the database.
TEST_F(ManagerTest, ActivationMovesPendingToActivatedAndLaunchedAndPersistsIt) {
  auto client = registerSDK("sdk", {{"f", platform::Value(1)}, {"g", platform::Value(1)}});
  platform::Error error;
  // Nothing is pending yet. That is answered with false and a log line, but it does not count as
  // an error.
  EXPECT_FALSE(client->activateLatestSnapshot(&error));
  EXPECT_FALSE(error.isSet());
  EXPECT_TRUE(sink->logged(800023));

  // Started and drained, so that the worker's start is over before the fetch result arrives.
  taskManager->startTaskManager();
  drainWorker();
  manager->taskManagerDidFinishFetchingExperimentSnapshots(
      *taskManager, {makeSnapshot("sdk", {{0, {{"f", std::int64_t{10}}, {"g", std::int64_t{20}}}}, {12, {{"f", std::int64_t{12}}}}})},
      {});
  manager->dispatchSyncOnSerialQueue([] {});
  ASSERT_TRUE(manager->pendingSnapshot("sdk"));
  // Separates the activation time from the fetch time, so the timestamp checks below can tell
  // which one was used.
  clock->advance(60);
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_TRUE(sink->logged(800028));
  // Experiment 0 is launched for everyone in this snapshot and is not reported as an assignment.
  EXPECT_EQ(manager->experimentIDs(), (std::vector<std::int32_t>{12}));
  // Both experiments set "f": 12 from the activated part wins over 10 from the launched part. "g"
  // is in experiment 0 alone and gives 20.
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(12));
  EXPECT_EQ(client->valueForFlag("g"), platform::Value(20));
  EXPECT_FALSE(manager->pendingSnapshot("sdk"));
  EXPECT_EQ(manager->activatedSnapshot("sdk")->timestamp(), now());
  // Experiment 0 alone is launched, the others activated.
  EXPECT_EQ(experimentIDsOf(manager->activatedSnapshot("sdk")), (std::vector<std::int32_t>{12}));
  ASSERT_TRUE(manager->launchedSnapshot("sdk"));
  EXPECT_EQ(experimentIDsOf(manager->launchedSnapshot("sdk")), (std::vector<std::int32_t>{0}));
  EXPECT_FALSE(manager->activatedSnapshot("sdk")->manuallyActivated());

  // The activation has changed the memory state already; the write runs on the worker queue and
  // has to finish before the tables are read.
  drainWorker();
  auto db = taskManager->database();
  ASSERT_TRUE(db);
  auto activated = db->fetchAllActivatedSnapshots(&error);
  auto launched = db->fetchAllLaunchedSnapshots(&error);
  ASSERT_TRUE(activated && launched);
  ASSERT_EQ(activated->size(), 1u);
  EXPECT_EQ(experimentIDsOf((*activated)[0]), (std::vector<std::int32_t>{12}));
  EXPECT_EQ((*activated)[0]->timestamp(), now());
  EXPECT_EQ(experimentIDsOf((*launched)[0]), (std::vector<std::int32_t>{0}));

  struct Case {
    std::optional<std::string> name;
    std::string description;
    std::int64_t code;
  };
  // A missing name and an empty one share error code 1 and differ in text and log code.
  for (const Case& c : {Case{std::nullopt, "SDK name cannot be nil", 800021}, Case{"", "SDK name cannot be empty", 800022}}) {
    platform::Error e;
    EXPECT_FALSE(manager->activateSnapshotOfSDK(c.name, &e));
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.localizedDescription(), c.description);
    EXPECT_EQ(sink->line(c.code).level, 3);
  }
}

// An experiment without flags is assigned all the same: the activating process reports it, as does the
// next one, which reads the stored activation.
TEST_F(ManagerTest, AnExperimentWithoutFlagsIsReportedBeforeAndAfterARestart) {
  auto client = registerSDK("sdk", {{"f", platform::Value(1)}});
  taskManager->startTaskManager();
  drainWorker();
  // Experiment 15 has no flags, so no flag lookup can lead to it; it must be kept for its ID
  // alone.
  manager->taskManagerDidFinishFetchingExperimentSnapshots(
      *taskManager, {makeSnapshot("sdk", {{0, {{"f", std::int64_t{10}}}}, {12, {{"f", std::int64_t{12}}}}, {15, {}}})},
      {});
  manager->dispatchSyncOnSerialQueue([] {});
  platform::Error error;
  ASSERT_TRUE(client->activateLatestSnapshot(&error));
  EXPECT_EQ(manager->experimentIDs(), (std::vector<std::int32_t>{12, 15}));
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(12));
  // The activation must be in the file before a second task manager opens the same path.
  drainWorker();

  // A second set of parts on the same database path plays the next process, with a request builder
  // of its own and no snapshots in memory.
  MSRETaskManager::Parts parts;
  parts.databasePath = root + "/exp/" + kMSREDatabaseFileName;
  parts.initTimestamp = now();
  parts.requestBuilder = std::make_shared<MSREExperimentRequestBuilder>();
  auto nextTaskManager = MSRETaskManager::initWithParts(std::move(parts));
  auto next = MSREManager::initWithTaskManager(nextTaskManager);
  // The SDK is registered before the start, as the reported IDs cover registered SDKs and not
  // every stored snapshot.
  auto nextClient = next->registerSDKProperty(MSRESDKProperty::initWithName(platform::Value("sdk")),
                                              platform::Value(platform::Dictionary{{"f", platform::Value(1)}}));
  nextTaskManager->startTaskManager();
  nextTaskManager->dispatchSyncOnWorkerQueue([] {});
  // Keeps the alarm set by the start from firing during the rest of the test.
  nextTaskManager->alarm()->cancel();
  next->dispatchSyncOnSerialQueue([] {});
  EXPECT_EQ(next->experimentIDs(), (std::vector<std::int32_t>{12, 15}));
  EXPECT_EQ(nextClient->valueForFlag("f"), platform::Value(12));
  // The fixture's destructor drains its own task manager and not this one, so the second worker is
  // emptied before the local objects go.
  nextTaskManager->dispatchSyncOnWorkerQueue([] {});
}

// Stored snapshots are put together from each experiment's kept encoding: the bytes equal the message's
// own encoding (lengths of one and two bytes, a negative ID, an empty experiment), a copy shares the kept
// bytes, and a flag added later is in the next encoding.
TEST_F(ManagerTest, SnapshotBytesPutTogetherFromExperimentsEqualTheMessageEncoding) {
  // Protobuf lengths of 128 and more take two bytes; 200 here and the 300 characters below force
  // that, while the other fields stay at one byte.
  const std::string longName(200, 'n');
  auto snapshot = makeSnapshot(longName, {{-7, {{"a", std::int64_t{-1}}}},
                                          {0, {}},
                                          {3, {{"s", std::string(300, 'x')}, {"d", 2.5}}}});
  auto experiments = snapshot->experiments();
  ASSERT_EQ(experiments.size(), 3u);
  // The left side joins the encodings kept by the experiments, the right side encodes the whole
  // message. They must agree byte for byte.
  EXPECT_EQ(MSRESnapshot::encodedProto(longName, experiments), snapshot->proto()->protoBuffer());
  EXPECT_EQ(MSRESnapshot::encodedProto("sdk", {}), makeSnapshot("sdk", {})->proto()->protoBuffer());
  // One null experiment makes the whole encoding fail; it is not skipped.
  EXPECT_FALSE(MSRESnapshot::encodedProto("sdk", {nullptr}));

  // Taken before the flag is added: the copy must keep the old bytes while the changed experiment
  // gives up its kept encoding.
  auto copy = experiments[2]->copy();
  EXPECT_EQ(copy->encodedProto(), experiments[2]->encodedProto());
  experiments[2]->addFlag(platform::Value(makeFlag("late", std::int64_t{1})));
  ASSERT_TRUE(experiments[2]->encodedProto());
  EXPECT_EQ(*experiments[2]->encodedProto(), *experiments[2]->proto()->protoBuffer());
  EXPECT_NE(*experiments[2]->encodedProto(), *copy->encodedProto());
  // The flag was added through the list, yet the snapshot's own message has it too, because the
  // list holds the snapshot's experiments themselves and not copies.
  EXPECT_EQ(MSRESnapshot::encodedProto(longName, experiments), snapshot->proto()->protoBuffer());

  // Read back from bytes, the experiments keep their stretches: put together again, the same bytes.
  auto decoded = MSRESnapshot::initWithEncodedProtobuf(*snapshot->proto()->protoBuffer());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(MSRESnapshot::encodedProto(longName, decoded->experiments()), snapshot->proto()->protoBuffer());
  // A byte with the high bit set announces another byte of the number, and none follows.
  EXPECT_FALSE(MSRESnapshot::initWithEncodedProtobuf({0xff}));
}

// Bytes written by another encoder (flags out of name order, the same experiment ID twice): the
// experiment that wins keeps exactly its own stretch, which reads back as the same flags.
TEST_F(ManagerTest, AnExperimentReadFromBytesKeepsItsOwnStretch) {
  // Snapshot: 1 = name, 2 = experiments; experiment: 1 = ID, 2 = flags (length-delimited, tag << 3 | 2).
  auto field = [](std::uint8_t key, const platform::Data& payload) {
    // Sized once and filled in place: growing a two-byte vector here trips an -O3 array-bounds false alarm.
    platform::Data out(payload.size() + 2);
    out[0] = key;
    // The length is written as one byte, so the helper fits payloads below 128 bytes.
    out[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 2);
    return out;
  };
  // Uses the real flag encoder for each flag, so only the order of flags and experiments is made
  // by hand.
  auto flagBytes = [](const std::string& name, std::int64_t value) { return *makeFlag(name, value)->protoBuffer(); };
  // Both experiments start with the same two bytes, field 1 with the number 4, which gives them
  // the same ID.
  platform::Data first{0x08, 0x04};
  for (const auto& f : {field(0x12, flagBytes("b", 2)), field(0x12, flagBytes("a", 1))}) first.insert(first.end(), f.begin(), f.end());
  platform::Data second{0x08, 0x04};
  for (const auto& f : {field(0x12, flagBytes("d", 4)), field(0x12, flagBytes("c", 3))}) second.insert(second.end(), f.begin(), f.end());
  platform::Data bytes = field(0x0a, platform::Data{'s', 'd', 'k'});
  for (const auto& e : {field(0x12, first), field(0x12, second)}) bytes.insert(bytes.end(), e.begin(), e.end());

  auto snapshot = MSRESnapshot::initWithEncodedProtobuf(bytes);
  ASSERT_TRUE(snapshot);
  // The two stretches with ID 4 come back as one experiment.
  ASSERT_EQ(experimentIDsOf(snapshot), (std::vector<std::int32_t>{4}));
  auto experiment = snapshot->experiments()[0];
  ASSERT_TRUE(experiment->encodedProto());
  // The later one wins, and its kept bytes are exactly the stretch it was read from, without a
  // piece of the first.
  EXPECT_EQ(*experiment->encodedProto(), second);
  // Encoding it afresh would list "c" before "d", while the input has "d" first. The difference
  // shows that the kept bytes were not rebuilt.
  EXPECT_NE(experiment->proto()->protoBuffer(), second);
  auto stored = MSRESnapshot::encodedProto("sdk", snapshot->experiments());
  ASSERT_TRUE(stored);
  auto again = MSRESnapshot::initWithEncodedProtobuf(*stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(MSRPBFlagValue(again->flagByName("c").get()), platform::Value(3));
  EXPECT_EQ(MSRPBFlagValue(again->flagByName("d").get()), platform::Value(4));
  // "a" was in the losing experiment; flags of two experiments with one ID are not merged.
  EXPECT_FALSE(again->flagByName("a"));
}

// The status is -1 for an empty or unregistered name, -2 for an SDK without an activated snapshot,
// 0 for a fresh one and 1 for a stale one.
TEST_F(ManagerTest, FreshnessOfTheActivatedSnapshot) {
  EXPECT_EQ(manager->activatedSnapshotStatusOfSDKName(""), -1);
  EXPECT_TRUE(sink->logged(800024));
  EXPECT_EQ(manager->activatedSnapshotStatusOfSDKName("sdk"), -1);
  auto client = registerSDK("sdk", {});
  EXPECT_EQ(manager->activatedSnapshotStatusOfSDKName("sdk"), -2);
  load({makeSnapshot("sdk", {{1, {}}})}, {}, {});
  // The timestamp is read back because the builder was given none; the ages below count from it.
  const double loaded = manager->activatedSnapshot("sdk")->timestamp();
  struct Case {
    double age;
    std::int64_t status;
  };
  // 259200 seconds, three days, still count as fresh here, and one second more is stale. The
  // database's clean-up already deletes at 259200.
  for (const Case& c : {Case{0, 0}, Case{259200, 0}, Case{259201, 1}}) {
    // Moves on by the difference to the wanted age: first 0, then 259200, then 1 second, so the
    // clock does not go back.
    clock->advance(loaded + c.age - now());
    EXPECT_EQ(manager->activatedSnapshotStatusOfSDKName("sdk"), c.status) << c.age;
    EXPECT_EQ(client->hasStaleSnapshot(), c.status == 1);
  }
}

TEST_F(ManagerTest, ExperimentIDsOfSDKsWithoutDiversionKeySortedWithRepeats) {
  registerSDK("a", {});
  registerSDK("b", {});
  registerSDK("keyed", {}, "key");
  // Experiment 5 is active for "a" and "b" and appears twice. Left out are 1, whose SDK has a
  // diversion key, 2, whose SDK is not registered, and the launched 0.
  load({makeSnapshot("a", {{30, {}}, {5, {}}}), makeSnapshot("b", {{5, {}}, {-2, {}}}), makeSnapshot("keyed", {{1, {}}}),
        makeSnapshot("unregistered", {{2, {}}})},
       {}, {makeSnapshot("a", {{0, {}}})});
  EXPECT_EQ(manager->experimentIDs(), (std::vector<std::int32_t>{-2, 5, 5, 30}));
}

// A delegate that takes the new-snapshot notice means that the SDK activates by itself, so its
// snapshots get the manual mark. The other SDK's snapshot stays unmarked.
TEST_F(ManagerTest, FetchResultsBecomePendingMarkedForSDKsThatActivateThemselves) {
  auto notified = std::make_shared<Delegate>(std::set<Method>{Method::ClientDidReceiveNewSnapshot, Method::ClientDidReceiveFetchError});
  auto silent = std::make_shared<Delegate>(std::set<Method>{});
  auto a = registerSDK("a", {{"f", platform::Value(0)}});
  auto b = registerSDK("b", {{"f", platform::Value(0)}});
  a->setDelegate(notified);
  b->setDelegate(silent);
  taskManager->startTaskManager();
  drainWorker();

  // Snapshots and errors arrive in one call; an error for an SDK does not keep its snapshot from
  // becoming pending.
  manager->taskManagerDidFinishFetchingExperimentSnapshots(
      *taskManager, {makeSnapshot("a", {{1, {{"f", std::int64_t{1}}}}}), makeSnapshot("b", {{2, {{"f", std::int64_t{2}}}}})},
      {{"a", platform::Error(kMSRExperimentErrorDomain, -3)}, {"b", platform::Error(kMSRExperimentErrorDomain, -1)}});
  manager->dispatchSyncOnSerialQueue([] {});
  EXPECT_TRUE(manager->pendingSnapshot("a")->manuallyActivated());
  EXPECT_FALSE(manager->pendingSnapshot("b")->manuallyActivated());
  // The delegate of "a" hears of the error of "a" alone, and the silent one is not called although
  // "b" has an error too.
  ASSERT_EQ(notified->errors.size(), 1u);
  EXPECT_EQ(notified->errors[0].code, -3);
  EXPECT_TRUE(silent->errors.empty());

  // The manual mark is stored, then the SDK hears of its snapshot on the main queue.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return notified->newSnapshots.load() == 1; }));
  EXPECT_TRUE(notified->onMain);
  EXPECT_EQ(notified->lastClient, "a");
  // The notice came after the write, so the table can be read now without draining the worker.
  platform::Error error;
  auto stored = taskManager->database()->fetchAllPendingSnapshots(&error);
  ASSERT_TRUE(stored);
  // The manager took in both snapshots, but the table holds just the marked one of "a".
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0]->SDKName(), "a");
  EXPECT_TRUE((*stored)[0]->manuallyActivated());

  // A delegate without the notice is told nothing and the gap is logged.
  manager->taskManagerDidUpsertPendingSnapshots(*taskManager, {makeSnapshot("b", {{2, {}}})});
  // The message is checked as well as the level, since a missing line would also read as level 0.
  EXPECT_EQ(sink->line(800021).message,
            "Cannot notify new snapshot for SDK because the delegate does not implement -clientDidReceiveNewSnapshot:");
  EXPECT_EQ(sink->line(800021).level, 0);

  manager->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager, {}, {});
  EXPECT_TRUE(sink->logged(800020));
}

// One client that wants a fetch is enough. A client without a delegate, or whose delegate lacks
// the method, counts as wanting it; with no clients at all the answer is no.
TEST_F(ManagerTest, ShouldFetchAsksEveryClientDelegate) {
  EXPECT_FALSE(manager->taskManagerShouldFetchExperiments(*taskManager));
  struct Case {
    std::vector<std::shared_ptr<Delegate>> delegates;  // null: no delegate
    bool expected;
  };
  auto no = [] { return std::make_shared<Delegate>(std::set<Method>{Method::ShouldFetchExperiments}, false); };
  auto yes = [] { return std::make_shared<Delegate>(std::set<Method>{Method::ShouldFetchExperiments}, true); };
  // Built with false as its answer, so the expected true shows that the answer is not asked for
  // when the method is missing.
  auto without = [] { return std::make_shared<Delegate>(std::set<Method>{}, false); };
  const Case cases[] = {{{no(), no()}, false}, {{no(), yes()}, true}, {{no(), without()}, true}, {{no(), nullptr}, true}};
  for (const auto& c : cases) {
    manager = MSREManager::initWithTaskManager(taskManager);
    int i = 0;
    for (const auto& d : c.delegates) {
      auto client = registerSDK("sdk" + std::to_string(i++), {});
      if (d) client->setDelegate(d);
    }
    // Waits for the work that registration and setting the delegates may have queued before the
    // question is put.
    manager->dispatchSyncOnSerialQueue([] {});
    EXPECT_EQ(manager->taskManagerShouldFetchExperiments(*taskManager), c.expected);
  }
}

// The flag read waits for its result, so called from the manager's own serial queue it must not
// wait for that same queue, or it would hang.
TEST_F(ManagerTest, ACallbackOnTheSerialQueueReadsAFlagSynchronously) {
  auto delegate = std::make_shared<Delegate>(std::set<Method>{Method::ClientDidReceiveFetchError});
  auto client = registerSDK("sdk", {{"f", platform::Value(5)}});
  client->setDelegate(delegate);
  std::atomic<bool> read{false};
  platform::Value seen;
  delegate->onFetchError = [&](MSREClient& c) {
    seen = c.valueForFlag("f");
    // Set after the value is stored; the waiting test reads the value once it sees this flag.
    read = true;
  };
  manager->taskManagerDidFinishFetchingExperimentSnapshots(*taskManager, {},
                                                           {{"sdk", platform::Error(kMSRExperimentErrorDomain, -2)}});
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return read.load(); }));
  EXPECT_EQ(seen, platform::Value(5));
}

// After a reset the same client object still works and falls back to its default, since the
// activated 7 and the launched 9 are both gone.
TEST_F(ManagerTest, ResetDropsSnapshotsAndKeepsRegistrations) {
  auto client = registerSDK("sdk", {{"f", platform::Value(5)}});
  taskManager->startTaskManager();
  load({makeSnapshot("sdk", {{1, {{"f", std::int64_t{7}}}}})}, {makeSnapshot("sdk", {{2, {}}})},
       {makeSnapshot("sdk", {{0, {{"f", std::int64_t{9}}}}})});
  manager->reset();
  manager->dispatchSyncOnSerialQueue([] {});
  EXPECT_FALSE(manager->activatedSnapshot("sdk") || manager->pendingSnapshot("sdk") || manager->launchedSnapshot("sdk"));
  EXPECT_EQ(client->valueForFlag("f"), platform::Value(5));
  EXPECT_EQ(manager->clientForSDKName(platform::Value("sdk")), client);
}

TEST_F(ManagerTest, ExceptionsInQueuedBlocksAreLoggedAndOnlyTheWorkersSyncPassesThemOn) {
  // The same throwing block goes to both queues, synchronously and asynchronously, which gives
  // four log codes.
  auto fail = [] { throw std::runtime_error("boom"); };
  std::atomic<bool> after{false};
  manager->dispatchAsyncOnSerialQueue(fail);
  manager->dispatchAsyncOnSerialQueue([&] { after = true; });
  // The serial queue swallows the exception even for a synchronous caller. The call also waits for
  // the two blocks before it, so the check on the next line needs no other wait.
  EXPECT_NO_THROW(manager->dispatchSyncOnSerialQueue(fail));
  EXPECT_TRUE(after);
  taskManager->dispatchAsyncOnWorkerQueue(fail);
  // The worker queue logs the exception as well, but then passes it on to the synchronous caller.
  EXPECT_THROW(taskManager->dispatchSyncOnWorkerQueue(fail), std::runtime_error);
  for (std::int64_t code : {800017, 800018, 820026, 820027}) {
    // The line is logged at level 1 with the text of the exception as its first context.
    EXPECT_EQ(sink->line(code).level, 1) << code;
    EXPECT_EQ(sink->line(code).contexts.at(0), platform::Value("boom")) << code;
  }
  // Clients need a property and a flag list.
  EXPECT_FALSE(MSREClient::initWithSDKProperty(nullptr, std::vector<std::shared_ptr<MSRPBFlag>>{}, manager));
  // A missing flag list is refused.
  EXPECT_FALSE(MSREClient::initWithSDKProperty(MSRESDKProperty::initWithName(platform::Value("x")), std::nullopt, manager));
  EXPECT_TRUE(sink->logged(830000));
  EXPECT_TRUE(sink->logged(830001));
}

TEST_F(ManagerTest, SDKPropertyProtoCarriesTheDiversionMD5) {
  // Supplies one property that the SDK also sets itself and one that is new, to show which side
  // wins on the same name.
  struct Provider final : MSRESDKPropertyProviderDelegate {
    platform::Dictionary dynamicCustomPropertiesForSDKProperty(const MSRESDKProperty&) override {
      return {{"tier", platform::Value("gold")}, {"extra", platform::Value("1")}};
    }
  };
  auto provider = std::make_shared<Provider>();
  auto property = MSRESDKProperty::initWithName(platform::Value("sdk"));
  property->setDiversionKey("key");
  property->setVersion(42);
  property->setAppID("1:2:ios:3");
  property->setCustomProperties({{"tier", platform::Value("silver")}, {"lang", platform::Value("de")}});
  property->setDelegate(provider);
  auto proto = property->proto();
  ASSERT_TRUE(proto);
  // The key itself is not sent; the field holds a digest of 32 hex digits.
  EXPECT_EQ(MSRPBGetString(*proto, kMSRPBClientDiversionID), "f753f3c26f6ff30b559a722e4afc0ff4");
  EXPECT_EQ(MSRPBGetInt64(*proto, kMSRPBClientSdkVersion), 42);
  EXPECT_EQ(MSRPBGetString(*proto, kMSRPBClientAppID), "1:2:ios:3");
  std::map<std::string, std::string> custom;
  for (const auto& v : MSRPBGetArray<MSRPBCustomProperty>(*proto, kMSRPBClientCustomProperties).value_or(platform::Array{})) {
    auto p = v.objectAs<MSRPBCustomProperty>();
    custom[*MSRPBGetString(*p, kMSRPBCustomName)] = *MSRPBGetString(*p, kMSRPBCustomValue);
  }
  // "tier" is set to silver on the property and to gold by the provider, and gold is sent. "lang"
  // and "extra" each come from one side, so the two sets are merged.
  EXPECT_EQ(custom, (std::map<std::string, std::string>{{"extra", "1"}, {"lang", "de"}, {"tier", "gold"}}));

  // Without a key the app instance ID is used once it exists.
  auto plain = MSRESDKProperty::initWithName(platform::Value("app_measurement"));
  MSRESDKProperty::setAppInstanceIDProvider([] { return std::optional<std::string>(); });
  // The provider is shared by all properties, so it is cleared again for the tests that follow.
  env.addRestorer([] { MSRESDKProperty::setAppInstanceIDProvider(nullptr); });
  // With neither a key nor an app instance ID there is no value to derive the diversion ID from,
  // and no message is made.
  EXPECT_FALSE(plain->proto());
  EXPECT_EQ(sink->line(860001).message, "Diversion key is empty");
  // The provider is asked when the message is built, so the property created earlier picks up the
  // ID without being changed.
  MSRESDKProperty::setAppInstanceIDProvider([] { return std::optional<std::string>("ABCDEF0123456789ABCDEF0123456789"); });
  ASSERT_TRUE(plain->proto());
  EXPECT_EQ(MSRPBGetString(*plain->proto(), kMSRPBClientDiversionID), "7d49fed242fb4b7df5652419dd148f9e");
}

TEST_F(ManagerTest, ExperimentsAndSnapshotsRefuseBadParts) {
  auto flag = makeFlag("f", std::int64_t{1});
  // A valid message of the wrong type, for the checks that look at what kind of message they are
  // given.
  auto other = MSRPBEvent::initWithMessageInfo();
  // The right type but without a name, under which a flag could not be filed.
  auto nameless = MSRPBFlag::initWithMessageInfo();
  struct Case {
    std::function<bool()> refused;
    std::int64_t code;
  };
  // Shared by the refusal cases below. Each one also checks that the object is still empty, so a
  // part accepted by mistake would show.
  auto experiment = makeExperiment(4, {});
  auto snapshot = makeSnapshot("s", {});
  const Case cases[] = {
      {[&] { return !MSREExperiment::initWithExperimentID(platform::Value(), platform::Value(platform::Array{})); }, 870000},
      {[&] { return !MSREExperiment::initWithExperimentID(platform::Value("1"), platform::Value(platform::Array{})); }, 870001},
      {[&] { return !MSREExperiment::initWithExperimentID(platform::Value(1), platform::Value()); }, 870002},
      {[&] { return !MSREExperiment::initWithExperimentID(platform::Value(1), platform::Value(platform::Array{platform::Value(other)})); }, 870003},
      {[&] { experiment->addFlag(platform::Value()); return experiment->flags().empty(); }, 870004},
      {[&] { experiment->addFlag(platform::Value(other)); return experiment->flags().empty(); }, 870005},
      {[&] { experiment->addFlag(platform::Value(nameless)); return experiment->flags().empty(); }, 870006},
      {[&] { return !experiment->flagWithName(""); }, 870007},
      {[&] { return !MSRESnapshot::initWithSDKName(platform::Value(""), platform::Value(platform::Array{})); }, 840000},
      {[&] { return !MSRESnapshot::initWithSDKName(platform::Value("s"), platform::Value()); }, 840001},
      {[&] { return !MSRESnapshot::initWithSDKName(platform::Value("s"), platform::Value(platform::Array{platform::Value(flag)})); }, 840002},
      {[&] { snapshot->addFlag(platform::Value(flag), platform::Value()); return snapshot->experiments().empty(); }, 840003},
      {[&] { snapshot->addFlag(platform::Value(other), platform::Value(1)); return snapshot->experiments().empty(); }, 840004},
  };
  for (const auto& c : cases) {
    // Ties the code to this case alone.
    sink->clear();
    EXPECT_TRUE(c.refused()) << c.code;
    EXPECT_TRUE(sink->logged(c.code)) << c.code;
  }
  // A copy is made now and is not manual; flags join the experiment of their ID.
  auto s = makeSnapshot("s", {{3, {{"a", "x"}}}}, now() - 100, true);
  // There is no experiment 8 yet, so adding the flags creates it, and both flags join it.
  s->addFlags({platform::Value(makeFlag("b", 2.0)), platform::Value(makeFlag("c", "z"))}, platform::Value(8));
  auto copy = s->copy();
  EXPECT_EQ(copy->timestamp(), now());
  EXPECT_FALSE(copy->manuallyActivated());
  EXPECT_EQ(experimentIDsOf(copy), (std::vector<std::int32_t>{3, 8}));
  EXPECT_EQ(MSRPBFlagValue(copy->flagByName("b").get()), platform::Value(2.0));
  // The message form keeps the experiments and their order, so the IDs survive the way there and
  // back.
  auto back = MSRESnapshot::initWithProtobuf(*copy->proto());
  EXPECT_EQ(experimentIDsOf(back), (std::vector<std::int32_t>{3, 8}));
  EXPECT_EQ(MSREManager::version(), 10000);
}

// The remote configuration is itself a client of the manager: a flag in its activated snapshot
// changes the setting it reports.
TEST_F(ManagerTest, TheRemoteConfigurationReadsAnOverriddenFlagFromTheActivatedSnapshot) {
  auto database = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                                    MSRPersistedConfig::initWithSuiteName("com.example.exp"), nullptr);
  ASSERT_TRUE(database);
  MSRRemoteConfigFacts facts;
  facts.isEnabled = [] { return true; };
  auto config = MSRRemoteConfig::init("1:123:ios:abc", database, manager, facts);
  ASSERT_TRUE(config);
  // The value without any snapshot, which has to differ from the overridden one for the later
  // check to mean something.
  EXPECT_FALSE(config->nonBlockingAppInstanceIDEnabled());
  // No SDK was registered by the test; creating the configuration did it, under its own SDK name.
  auto client = manager->clientForSDKName(platform::Value(kMSRRemoteConfigSDKName));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->SDKProperty()->version(), 0);
  // The integer 1 reads as true once the snapshot is activated, and the configuration object
  // created earlier sees it without being rebuilt.
  load({makeSnapshot(kMSRRemoteConfigSDKName, {{77, {{"non_blocking_app_instance_id_enabled", std::int64_t{1}}}}})}, {}, {});
  EXPECT_TRUE(config->nonBlockingAppInstanceIDEnabled());
  EXPECT_EQ(config->experimentIDs(), (std::vector<std::uint32_t>{77}));
  // Its observer implements the new-snapshot notice, so its snapshots wait for its own activation.
  EXPECT_TRUE(client->delegate()->respondsTo(Method::ClientDidReceiveNewSnapshot));
  // The configuration is the only client here, so this answer comes from it.
  EXPECT_TRUE(manager->taskManagerShouldFetchExperiments(*taskManager));
}

}  // namespace
}  // namespace analytics::test
