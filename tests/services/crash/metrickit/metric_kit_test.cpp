/*
 * Feeds hand-built diagnostic payloads to the crash reporter's metric manager and reads back the
 * JSON-lines records it writes below a temporary directory. The fixture ties together a file
 * manager rooted there, a directory for the current run, a manual clock and a serial queue, so a
 * record's target and the passing of a timeout are checked without real waiting. Call stack trees
 * are also parsed on their own, since their output ends up in the records. The promise for
 * incoming data depends on order: a manager registers first, then either a delivery or the clock
 * settles it.
 */
#include "services/crash/metrickit/metric_kit_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "services/crash/storage/file_manager.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Both identifiers are 32 hex digits and name report directories below the active path. They
// differ, so a test can tell which of the two directories received a record.
const std::string kCurrent = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kNewest = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Two roots; the first branches: only the first root and the first sub-frame at each level count.
constexpr const char* kTree = R"({
  "callStackPerThread": true,
  "callStacks": [
    {"threadAttributed": false, "callStackRootFrames": [{"address": 10, "offsetIntoBinaryTextSegment": 1,
        "binaryName": "Listen", "binaryUUID": "U", "sampleCount": 1}]},
    {"threadAttributed": true, "callStackRootFrames": [
      {"address": 100, "offsetIntoBinaryTextSegment": 5, "binaryName": "Listen", "sampleCount": 1, "subFrames": [
        {"address": 200, "offsetIntoBinaryTextSegment": 6, "subFrames": [{"address": 300, "offsetIntoBinaryTextSegment": 7}]},
        {"address": 999}]},
      {"address": 888}]}
  ]})";

// Parses one JSON document per line. A missing file gives an empty vector, because getline fails
// at once, so callers notice it through their size checks. A line that is not valid JSON, even a
// blank one, throws and fails the test.
std::vector<nlohmann::json> lines(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

class CRSMetricKitTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-metrickit-XXXXXX";
    // mkdtemp writes the generated name over the X's, so the pattern has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<CRSFileManager>((root_ / "Caches").string(), "org.example.listen");
    ASSERT_TRUE(files_->createReportDirectories());
    current_ = fs::path(files_->activePath()) / kCurrent;
    fs::create_directories(current_);
    // The fraction shows how times are written: 1700000000.75 must appear as 1700000000 in a
    // record, where rounding would give 1700000001.
    clock_ = std::make_shared<platform::ManualClock>(1700000000.75);
    queue_ = platform::DispatchQueue::serial("metrickit-test");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The lookup for the newest report is a callback, not a fixed value. It captures the identifier
  // by copy, so the manager may call it long after this function has returned.
  std::shared_ptr<CRSMetricKitManager> manager(std::optional<std::string> newest = std::nullopt) {
    return std::make_shared<CRSMetricKitManager>(queue_, kCurrent, [newest] { return newest; }, files_, clock_);
  }
  // The exception type stays 6 whatever signal is passed. A record made with signal 11 that still
  // says SIGABRT therefore took its name from the type and not from the signal.
  static std::shared_ptr<DiagnosticPayload> crashPayload(std::int64_t signal) {
    auto payload = std::make_shared<DiagnosticPayload>();
    CrashDiagnostic crash;
    crash.exceptionType = 6;
    crash.exceptionCode = 0;
    crash.signal = signal;
    crash.applicationVersion = "1.2";
    crash.terminationReason = "killed";
    crash.metaData.dictionary = {{"osVersion", "17.5"}};
    crash.callStackTree.json = kTree;
    payload->crashDiagnostics.push_back(crash);
    payload->timeStampEnd = 1699999999.9;
    return payload;
  }
  // Looks at the promise as it stands, without running the main loop, so true means the work was
  // already done when the test asked.
  static bool fulfilled(const std::shared_ptr<CRSMetricKitManager>& m) {
    return m->waitForMetricKitDataAvailable()->isFulfilled();
  }
  // The conditions under which diagnostics of this launch are awaited.
  void expectDiagnostics() {
    // Opening the stream is enough to create the file. It stays empty, so its presence alone is
    // the marker.
    std::ofstream(fs::path(files_->rootPath()) / "previously-crashed");
    fs::create_directories(fs::path(files_->cachesPath()) / "MetricKit/Diagnostics");
    std::ofstream(fs::path(files_->cachesPath()) / "MetricKit/Diagnostics/one");
  }

  fs::path root_;
  fs::path current_;
  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

// In the second stack the chain runs 100, 200, 300. Address 999 is a second sub-frame and 888 a
// second root, so neither may show up in the results.
TEST_F(CRSMetricKitTest, CallStackTreeFlattensTheFirstChain) {
  auto tree = CRSCallStackTree::initWithMXCallStackTree({kTree});
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->callStackPerThread);
  EXPECT_EQ(tree->getArrayRepresentation(), nlohmann::json::parse(R"([
      {"registers": {}, "stacktrace": [10], "crashed": false},
      {"registers": {}, "stacktrace": [100, 200, 300], "crashed": true}])"));
  // Frames of the blamed thread carry their offset as well. The tree holds no line numbers, so
  // each line is 0.
  EXPECT_EQ(tree->getFramesOfBlamedThread(), nlohmann::json::parse(R"([
      {"pc": 100, "offset": 5, "line": 0}, {"pc": 200, "offset": 6, "line": 0}, {"pc": 300, "offset": 7, "line": 0}])"));
  EXPECT_EQ(CRSCallStackTree::initWithMXCallStackTree({""}), nullptr);
  // Values of another kind count as absent instead of failing the payload.
  auto odd = CRSCallStackTree::initWithMXCallStackTree(
      {R"({"callStackPerThread":"yes","callStacks":[{"threadAttributed":1,"callStackRootFrames":[
          {"address":1e300,"binaryName":7,"subFrames":{"a":1}}]}]})"});
  // This text is well-formed JSON, so a tree is still built and each unusable value falls back
  // alone: the string "yes" and the number 1 both read as false, 1e300 fits no 64-bit integer and
  // becomes 0, and sub-frames given as an object end the chain after one frame.
  ASSERT_NE(odd, nullptr);
  EXPECT_FALSE(odd->callStackPerThread);
  ASSERT_EQ(odd->threads.size(), 1u);
  EXPECT_FALSE(odd->threads[0].threadBlamed);
  ASSERT_EQ(odd->threads[0].frames.size(), 1u);
  EXPECT_EQ(odd->threads[0].frames[0].address, 0);
  EXPECT_EQ(CRSCallStackTree::initWithMXCallStackTree({"{broken"}), nullptr);
}

TEST_F(CRSMetricKitTest, TheFirstCrashGoesToTheNewestUnsentReportOnce) {
  const fs::path newest = fs::path(files_->activePath()) / kNewest;
  fs::create_directories(newest);
  auto m = manager(kNewest);
  // Two crashes go in and two lines come out, but these are one crash record followed by its
  // threads. The signal checked below is 11, that of the first crash; the second, with 6, is
  // dropped.
  m->didReceiveDiagnosticPayloads({crashPayload(11), crashPayload(6)});
  EXPECT_FALSE(fs::exists(current_ / "metric_kit_fatal.crsrecord"));
  const auto written = lines(newest / "metric_kit_fatal.crsrecord");
  ASSERT_EQ(written.size(), 2u);
  const auto& fatal = written[0]["metric_kit_fatal"];
  // The exact count makes the test fail when a field is added or lost, even one that has no check
  // of its own below.
  EXPECT_EQ(fatal.size(), 11u);
  EXPECT_EQ(fatal["time"], 1700000000);
  EXPECT_EQ(fatal["end_time"], 1699999999);
  EXPECT_EQ(fatal["signal"], 11);
  EXPECT_EQ(fatal["code_name"], "ABORT");
  EXPECT_EQ(fatal["name"], "SIGABRT");
  EXPECT_EQ(fatal["termination_reason"], "killed");
  // The payload never sets this value; it is written as an empty string and not left out.
  EXPECT_EQ(fatal["virtual_memory_region_info"], "");
  EXPECT_EQ(fatal["metadata"]["osVersion"], "17.5");
  EXPECT_EQ(written[1]["threads"][1]["stacktrace"], nlohmann::json::parse("[100,200,300]"));
  EXPECT_TRUE(fulfilled(m));
}

TEST_F(CRSMetricKitTest, WithoutTheNewestDirectoryOrAWellFormedIDTheCurrentRunGetsTheCrash) {
  // The rows are a well-formed identifier whose directory does not exist, a relative path that
  // would lead out of the active directory, and no identifier at all. All three must fall back to
  // the current run.
  for (const std::optional<std::string>& newest : {std::optional<std::string>(kNewest),
                                                   std::optional<std::string>("../../x"),
                                                   std::optional<std::string>()}) {
    // Without this, the file left by the previous row could satisfy the check even if this row
    // wrote nothing.
    fs::remove(current_ / "metric_kit_fatal.crsrecord");
    manager(newest)->didReceiveDiagnosticPayloads({crashPayload(11)});
    EXPECT_EQ(lines(current_ / "metric_kit_fatal.crsrecord").size(), 2u);
  }
}

TEST_F(CRSMetricKitTest, NonFatalLinesTakeTheFirstOfEachKind) {
  auto payload = std::make_shared<DiagnosticPayload>();
  payload->timeStampEnd = 1699999000;
  HangDiagnostic hang;
  hang.hangDuration = 2.5;
  hang.callStackTree.json = kTree;
  hang.applicationVersion = "1.2";
  // The hang is listed twice, yet the file must have three lines: one each for the hang, the CPU
  // exception and the disk write.
  payload->hangDiagnostics = {hang, hang};
  CPUExceptionDiagnostic cpu;
  cpu.totalCPUTime = 90;
  cpu.totalSampledTime = 120;
  payload->cpuExceptionDiagnostics = {cpu};
  DiskWriteExceptionDiagnostic disk;
  disk.totalWritesCaused = 1e9;
  payload->diskWriteExceptionDiagnostics = {disk};
  auto m = manager();
  EXPECT_TRUE(m->processMetricKitPayload(*payload, false));
  const auto written = lines(current_ / "metric_kit_nonfatal.crsrecord");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]["exception"]["type"], "metrickit_nonfatal");
  EXPECT_EQ(written[0]["exception"]["name"], "hang_event");
  EXPECT_EQ(written[0]["exception"]["hang_duration"], 2.5);
  // Here "threads" is the flat frame list of the blamed thread, so element 0 is its first frame,
  // unlike the fatal record, where each element is a whole thread.
  EXPECT_EQ(written[0]["exception"]["threads"][0]["pc"], 100);
  EXPECT_EQ(written[1]["exception"]["name"], "cpu_exception_event");
  EXPECT_EQ(written[1]["exception"]["total_sampled_time"], 120);
  EXPECT_EQ(written[2]["exception"]["name"], "disk_write_exception_event");
  EXPECT_EQ(written[2]["exception"]["total_writes_caused"], 1e9);
  EXPECT_FALSE(fs::exists(current_ / "metric_kit_fatal.crsrecord"));
  // A payload without diagnostics returns false, in contrast to the true above.
  EXPECT_FALSE(m->processMetricKitPayload(DiagnosticPayload{}, false));
  EXPECT_EQ(CRSMetricKitManager::getExceptionName(10), "SIGBUS");
  EXPECT_EQ(CRSMetricKitManager::getExceptionName(99), "UNKNOWN");
}

TEST_F(CRSMetricKitTest, ThePromiseIsFulfilledOnceAtOnceOnDeliveryOrAfterThreeSeconds) {
  // Nothing expected: at once.
  auto atOnce = manager();
  // The fresh directory has neither the crash marker nor stored diagnostics, so registering
  // settles the promise without any timer.
  atOnce->registerMetricKitManager();
  EXPECT_TRUE(fulfilled(atOnce));

  expectDiagnostics();
  auto files = std::make_shared<CRSFileManager>(files_->cachesPath(), "org.example.listen");
  auto waiting = std::make_shared<CRSMetricKitManager>(queue_, kCurrent, [] { return std::nullopt; }, files, clock_);
  waiting->registerMetricKitManager();
  auto promise = waiting->waitForMetricKitDataAvailable();
  EXPECT_TRUE(promise->isPending());
  clock_->advance(2.9);
  // An empty block run synchronously on the serial queue returns only after the blocks queued
  // before it. The promise is thus still pending because of the clock, not because a block has yet
  // to run.
  queue_->sync([] {});
  EXPECT_TRUE(promise->isPending());
  // The total is now 2.9 + 0.2 = 3.1 seconds, just past the limit of three.
  clock_->advance(0.2);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return promise->isFulfilled(); }));

  // Delivery through the metric manager fulfils a waiting one; the timer afterwards changes nothing.
  auto delivered = std::make_shared<CRSMetricKitManager>(queue_, kCurrent, [] { return std::nullopt; }, files, clock_);
  delivered->registerMetricKitManager();
  auto second = delivered->waitForMetricKitDataAvailable();
  EXPECT_TRUE(second->isPending());
  // The payload goes through the shared manager and not to this object directly, so it arrives
  // only because of the registration above.
  MetricManager::sharedManager().deliverDiagnosticPayloads({crashPayload(11)});
  EXPECT_TRUE(second->isFulfilled());
  clock_->advance(3.1);
  queue_->sync([] {});
  // Asking again must return the same promise object, not a fresh one that happens to be
  // fulfilled.
  EXPECT_EQ(delivered->waitForMetricKitDataAvailable(), second);
  EXPECT_TRUE(second->isFulfilled());
}

TEST_F(CRSMetricKitTest, TheConfiguredOSVersionDecidesAvailability) {
  // Starts from the current device and changes only the version. The setting is shared by the
  // whole process, so the reset at the end matters to later tests; the checks between are EXPECTs,
  // which let the test reach it even when one fails.
  platform::DeviceInfo info = platform::DeviceInfo::current();
  info.systemVersion = "14.8";
  platform::DeviceInfo::setCurrent(info);
  EXPECT_FALSE(MetricManager::isAvailable());
  info.systemVersion = "15.0";
  platform::DeviceInfo::setCurrent(info);
  EXPECT_TRUE(MetricManager::isAvailable());
  platform::DeviceInfo::reset();
}

}  // namespace
