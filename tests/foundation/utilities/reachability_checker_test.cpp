/*
 * Exercises the reachability checker without depending on the real network. A test provider
 * supplies the flags, the checker turns them into a status, and a recording delegate collects the
 * statuses that are reported. Reports arrive through the main run loop, so tests that start a
 * checker run that loop before they compare. For the start and stop paths the checker's table of
 * platform functions is swapped for one that counts calls and can fail on request, which has to
 * happen before start. The captured log lines are compared as complete lists, so an additional
 * line fails a test as well.
 */
#include "foundation/utilities/reachability_checker.h"

#include <gtest/gtest.h>

#include "logger_capture.h"
#include "platform/dispatch/run_loop.h"

using utilities::UTLLoggerSetLevel;
using utilities::UTLReachabilityApi;
using utilities::UTLReachabilityCallback;
using utilities::UTLReachabilityChecker;
using utilities::UTLReachabilityDelegate;
using utilities::UTLReachabilityHandle;
using utilities::UTLReachabilityStatus;

namespace {

using platform::ReachabilityFlags;
using Status = UTLReachabilityStatus;

constexpr ReachabilityFlags kReachable = platform::kReachabilityFlagsReachable;
constexpr ReachabilityFlags kCellular = platform::kReachabilityFlagsIsWWAN;
constexpr ReachabilityFlags kConnectionRequired = platform::kReachabilityFlagsConnectionRequired;
constexpr ReachabilityFlags kOnTraffic = platform::kReachabilityFlagsConnectionOnTraffic;
constexpr ReachabilityFlags kOnDemand = platform::kReachabilityFlagsConnectionOnDemand;
constexpr ReachabilityFlags kIntervention = platform::kReachabilityFlagsInterventionRequired;
constexpr ReachabilityFlags kLocal = platform::kReachabilityFlagsIsLocalAddress;

constexpr const char* kHost = "upload.example.test";
// An upper limit and not a delay: the loop stops as soon as its condition holds.
constexpr double kWaitSeconds = 10.0;

// Without the reachable flag the status is NotReachable whatever else is set. If a connection is
// required, it must be able to come up on traffic or on demand and without intervention. Once that
// holds, the cellular flag decides between cellular and WiFi.
TEST(ReachabilityStatusTest, FlagsClassify) {
  struct Case {
    ReachabilityFlags flags;
    Status status;
  };
  const std::vector<Case> cases = {
      {0, Status::NotReachable},
      {kCellular, Status::NotReachable},
      {kReachable, Status::ReachableViaWiFi},
      {kReachable | kLocal, Status::ReachableViaWiFi},
      {kReachable | kCellular, Status::ReachableViaCellular},
      {kReachable | kConnectionRequired, Status::NotReachable},
      {kReachable | kConnectionRequired | kOnTraffic, Status::ReachableViaWiFi},
      {kReachable | kConnectionRequired | kOnDemand, Status::ReachableViaWiFi},
      {kReachable | kConnectionRequired | kOnDemand | kCellular, Status::ReachableViaCellular},
      {kReachable | kConnectionRequired | kOnDemand | kIntervention, Status::NotReachable},
      {kReachable | kConnectionRequired | kOnTraffic | kIntervention, Status::NotReachable},
      // Intervention matters only when a connection is required.
      {kReachable | kIntervention, Status::ReachableViaWiFi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTLReachabilityChecker::statusForFlags(c.flags), c.status) << std::hex << c.flags;
  }
}

class RecordingDelegate : public UTLReachabilityDelegate {
 public:
  // The thread flag can only go from true to false, so a single report off the main thread is
  // remembered until the end of the test.
  void reachability(UTLReachabilityChecker&, UTLReachabilityStatus status) override {
    statuses.push_back(status);
    allOnMainThread = allOnMainThread && platform::isMainThread();
  }
  std::vector<Status> statuses;
  bool allOnMainThread = true;
};

// The platform's operations, counted, with failures to order.
struct ApiCalls {
  int created = 0;
  int unscheduled = 0;
  int released = 0;
  bool createFails = false;
  bool setCallbackFails = false;
  bool scheduleFails = false;
};

// Wraps the system's functions so that calls are counted and chosen steps can be made to fail. The
// functions keep a reference to the counters, so these have to outlive the checker. The tests
// declare them first, which means they are destroyed last.
UTLReachabilityApi countingApi(ApiCalls& calls) {
  const UTLReachabilityApi& system = UTLReachabilityApi::systemApi();
  return {
      .createWithNameFn =
          [&calls, &system](const std::string& host) {
            // The attempt is counted before the outcome is decided, so a failed creation counts
            // too.
            ++calls.created;
            return calls.createFails ? nullptr : system.createWithNameFn(host);
          },
      .setCallbackFn =
          [&calls, &system](const UTLReachabilityHandle& handle, UTLReachabilityCallback callback) {
            // When failure is requested the system function is not called at all, so no callback
            // is installed on the handle.
            return !calls.setCallbackFails && system.setCallbackFn(handle, std::move(callback));
          },
      .scheduleWithRunLoopFn =
          [&calls, &system](const UTLReachabilityHandle& handle) {
            return !calls.scheduleFails && system.scheduleWithRunLoopFn(handle);
          },
      .unscheduleFromRunLoopFn =
          [&calls, &system](const UTLReachabilityHandle& handle) {
            ++calls.unscheduled;
            return system.unscheduleFromRunLoopFn(handle);
          },
      .releaseFn =
          [&calls, &system](UTLReachabilityHandle& handle) {
            ++calls.released;
            system.releaseFn(handle);
          },
  };
}

class ReachabilityCheckerTest : public ::testing::Test {
 protected:
  // The log level is raised so that the lines the tests compare are let through, and the provider
  // is installed before a checker is created. Both settings are static, so TearDown changes them
  // again.
  void SetUp() override {
    UTLLoggerSetLevel(7);
    platform::Reachability::setProvider(provider_);
  }
  void TearDown() override {
    platform::Reachability::setProvider(nullptr);
    UTLLoggerSetLevel(5);
  }

  // Returns false if the time runs out. It accepts more reports than asked for, so tests that need
  // an exact number compare the whole list afterwards.
  bool waitForStatuses(std::size_t count) {
    return platform::RunLoop::main().runUntil([&] { return delegate_->statuses.size() >= count; }, kWaitSeconds);
  }

  // Runs the main queue until everything queued on it so far has run.
  static void drainMainQueue() {
    // The block is queued behind everything already waiting, so reports queued earlier have been
    // delivered once it runs.
    bool reached = false;
    platform::DispatchQueue::main()->async([&] { reached = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reached; }, kWaitSeconds));
  }

  // Starts out reachable and not cellular, so the first report after a start is ReachableViaWiFi.
  std::shared_ptr<platform::TestReachabilityProvider> provider_ =
      std::make_shared<platform::TestReachabilityProvider>(kReachable);
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  utilities_test::LoggerCapture capture_;
};

// Starting reports the current status, then the flags change three times but the status only
// twice. Waiting after each change of status keeps the next one from overtaking a report that is
// still on its way.
TEST_F(ReachabilityCheckerTest, ReportsEachChangeOfStatusOnTheMainThread) {
  auto checker = UTLReachabilityChecker::create(delegate_, kHost);
  ASSERT_TRUE(checker);
  EXPECT_EQ(checker->reachabilityStatus(), Status::Unknown);
  EXPECT_TRUE(checker->start());
  EXPECT_TRUE(checker->isActive());
  ASSERT_TRUE(waitForStatuses(1));

  provider_->setFlags(kReachable | kLocal);  // the same status: not reported
  provider_->setFlags(kReachable | kCellular);
  ASSERT_TRUE(waitForStatuses(2));
  provider_->setFlags(0);
  ASSERT_TRUE(waitForStatuses(3));
  // The wait above is satisfied by three reports. Draining the queue would bring out a fourth
  // before the lists are compared.
  drainMainQueue();

  EXPECT_EQ(delegate_->statuses,
            (std::vector<Status>{Status::ReachableViaWiFi, Status::ReachableViaCellular, Status::NotReachable}));
  EXPECT_TRUE(delegate_->allOnMainThread);
  EXPECT_EQ(checker->reachabilityStatus(), Status::NotReachable);
  // The code in each line is the number of the status: 2 for WiFi, 3 for cellular and 1 for not
  // reachable. The change of flags that left the status alone has no line.
  EXPECT_EQ(capture_.texts(),
            (std::vector<std::string>{
                " - [UTLReachability][I-REA902003] Monitoring the network status",
                " - [UTLReachability][I-REA902004] Network status has changed. Code:2, status:Connected",
                " - [UTLReachability][I-REA902004] Network status has changed. Code:3, status:Connected",
                " - [UTLReachability][I-REA902004] Network status has changed. Code:1, status:Disconnected",
            }));
}

// The flags are passed in directly, so neither a start nor the run loop is needed. The second set
// requires a connection but can make it on traffic, which is WiFi again and therefore no change.
TEST_F(ReachabilityCheckerTest, TheSameStatusTwiceIsReportedOnce) {
  auto checker = UTLReachabilityChecker::create(delegate_, kHost);
  checker->reachabilityFlagsChanged(kReachable);
  checker->reachabilityFlagsChanged(kReachable | kLocal | kConnectionRequired | kOnTraffic);
  EXPECT_EQ(delegate_->statuses, std::vector<Status>{Status::ReachableViaWiFi});
}

// Stopping puts the status back to Unknown. The WiFi status found after the restart then differs
// from the stored one and is reported again, although the network has not changed in between.
TEST_F(ReachabilityCheckerTest, StopResetsTheStatusSoARestartReportsAgain) {
  ApiCalls calls;
  auto checker = UTLReachabilityChecker::create(delegate_, kHost);
  checker->setReachabilityApi(countingApi(calls));
  ASSERT_TRUE(checker->start());
  ASSERT_TRUE(waitForStatuses(1));

  checker->stop();
  EXPECT_FALSE(checker->isActive());
  EXPECT_EQ(checker->reachabilityStatus(), Status::Unknown);
  EXPECT_EQ(calls.unscheduled, 1);
  EXPECT_EQ(calls.released, 1);
  // With no handle left, a second stop must not release anything, so the count stays at 1.
  checker->stop();  // stopped already: nothing to do
  EXPECT_EQ(calls.released, 1);

  ASSERT_TRUE(checker->start());
  ASSERT_TRUE(waitForStatuses(2));
  EXPECT_EQ(delegate_->statuses, (std::vector<Status>{Status::ReachableViaWiFi, Status::ReachableViaWiFi}));
  EXPECT_EQ(calls.created, 2);

  // Destroying a running checker has to unschedule and release the second handle just as an
  // explicit stop does.
  checker.reset();  // teardown stops
  EXPECT_EQ(calls.unscheduled, 2);
  EXPECT_EQ(calls.released, 2);
}

// The second start succeeds without creating another handle, which would leave the first one with
// no owner to release it.
TEST_F(ReachabilityCheckerTest, StartingTwiceKeepsOneHandle) {
  ApiCalls calls;
  auto checker = UTLReachabilityChecker::create(delegate_, kHost);
  checker->setReachabilityApi(countingApi(calls));
  EXPECT_TRUE(checker->start());
  EXPECT_TRUE(checker->start());
  EXPECT_EQ(calls.created, 1);
}

// Fails each of the three start steps in turn. If no handle was created there is nothing to
// release and nothing is logged. If a later step fails, the handle that already exists has to be
// released once and one line is logged. In all three cases the checker stays inactive.
TEST_F(ReachabilityCheckerTest, FailuresToStart) {
  struct Case {
    const char* name;
    bool createFails, setCallbackFails, scheduleFails;
    int released;
    std::vector<std::string> lines;
  };
  const std::string failed = " - [UTLReachability][I-REA902002] Failed to start reachability handle";
  const std::vector<Case> cases = {
      {"no handle", true, false, false, 0, {}},
      {"no callback", false, true, false, 1, {failed}},
      {"not scheduled", false, false, true, 1, {failed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the lines of the previous one out of the comparison.
    utilities_test::LoggerCapture capture;
    // The counters not named here start at zero.
    ApiCalls calls{
        .createFails = c.createFails, .setCallbackFails = c.setCallbackFails, .scheduleFails = c.scheduleFails};
    auto checker = UTLReachabilityChecker::create(delegate_, kHost);
    checker->setReachabilityApi(countingApi(calls));
    EXPECT_FALSE(checker->start());
    EXPECT_FALSE(checker->isActive());
    EXPECT_EQ(calls.released, c.released);
    EXPECT_EQ(capture.texts(), c.lines);
  }
}

// Replacing the table while a handle is live would release that handle through different functions
// from those that created it. The change is refused with a log line, and the counting table sees
// no release on stop.
TEST_F(ReachabilityCheckerTest, TheApiIsReplacedOnlyWhileStopped) {
  ApiCalls calls;
  auto checker = UTLReachabilityChecker::create(delegate_, kHost);
  ASSERT_TRUE(checker->start());
  checker->setReachabilityApi(countingApi(calls));
  checker->stop();
  EXPECT_EQ(calls.released, 0);  // the table in use stayed the system's
  EXPECT_EQ(capture_.texts(),
            (std::vector<std::string>{
                " - [UTLReachability][I-REA902003] Monitoring the network status",
                " - [UTLReachability][I-REA902000] Cannot change reachability API while reachability is running. "
                "Call stop first.",
            }));
}

// Creation returns null and logs the reason, so a caller has to check the pointer before starting
// the checker.
TEST_F(ReachabilityCheckerTest, AnEmptyHostGivesNoChecker) {
  EXPECT_EQ(UTLReachabilityChecker::create(delegate_, ""), nullptr);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{" - [UTLReachability][I-REA902001] Invalid host specified"});
}

}  // namespace
