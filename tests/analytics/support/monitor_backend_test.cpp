/*
 * Tests MSRMonitorBackend, which turns log calls into console lines, calls to an optional logger
 * and a health sample kept in user defaults. The fixture pins what the backend depends on: one
 * container for the whole program, a clock moved by hand, fixed launch arguments and a captured
 * system log. Work can finish after the log call has returned, so tests flush the backend before
 * looking at the logger, and run the main loop until an awaited console line is captured. What
 * must survive a restart is checked in child processes, which leave their findings in a result
 * file for the parent.
 */
#include "analytics/support/monitor_backend.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "analytics/base/scheduler.h"
#include "foundation/utilities/console_logger.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exception.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "tests/analytics/support/support_fixture.h"
#include "tests/support/run_loop_wait.h"

using utilities::UTLLoggerFilterMask;
using utilities::UTLLoggerSetLevel;

namespace analytics {
namespace {

using supporttest::runChild;

// The sample and the migration state live in this suite, while the debug and verbose switches live
// in the standard store. The health key is used in both: the standard store is the old place that
// the migration empties.
constexpr const char* kSuite = "com.zuderu.vov.measurement.monitor";
constexpr const char* kDebugKey = "/zuderu/measurement/debug_mode";
constexpr const char* kVerboseKey = "/zuderu/measurement/verbose_logging";
constexpr const char* kHealthKey = "/zuderu/measurement/health_monitor";
constexpr const char* kMigrationKey = "/zuderu/measurement/monitor_migration_state";
constexpr const char* kResultFile = "monitor-result.txt";

// A child has its container root at the home that its parent passes to runChild, so readResult()
// finds the file there. The temporary stream closes with the statement, before the child exits.
void writeResult(const std::string& text) {
  std::ofstream(platform::Container::root() + "/" + kResultFile) << text;
}

std::string readResult(const std::string& home) {
  std::ifstream in(home + "/" + kResultFile);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Child: a new monitor after a restart hands out the sample the earlier run persisted.
int healthReloadMode() {
  auto backend = MSRMonitorBackend::create(80901);
  // The arguments are the period in seconds and the time of the last dispatch. The first call
  // hands the sample out and so empties it; the second finds nothing left but has a last dispatch
  // time long past, which gives "0:" instead of no answer.
  std::optional<std::string> first = backend->monitoringDataForDispatch(3600, 0);
  std::optional<std::string> second = backend->monitoringDataForDispatch(3600, 1.0);
  writeResult(first.value_or("(none)") + "|" + second.value_or("(none)"));
  return 0;
}

// Child: the switches as the launch arguments and the stored values leave them.
int switchesMode() {
  auto backend = MSRMonitorBackend::create(1);
  auto standard = MSRUserDefaults::standardUserDefaults();
  // Reports each switch as the live flag and as the presence of its key, so the parent can tell a
  // flag that was merely cleared from one whose key was removed too.
  std::string text = std::string("debug=") + (backend->isDebugModeEnabled() ? "1" : "0") +
                     " stored=" + (standard->objectForKey(kDebugKey).isNil() ? "0" : "1") +
                     " verbose=" + (backend->isVerboseLoggingEnabled() ? "1" : "0") +
                     " storedVerbose=" + (standard->objectForKey(kVerboseKey).isNil() ? "0" : "1");
  (void)standard->synchronize();
  backend->flush();
  writeResult(text);
  return 0;
}

class ChildModeStart : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    const char* mode = std::getenv(supporttest::kModeVariable);
    if (!mode) return;
    std::string m = mode;
    if (m == "health-reload") std::exit(healthReloadMode());
    if (m == "switches") std::exit(switchesMode());
  }
};
const bool kChildModes = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ChildModeStart);
  return true;
}();

class MonitorBackendTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)kChildModes;
    // One container for the whole program: the shared standard store keeps the container it first saw.
    static const std::string home = [] {
      char tmpl[] = "/tmp/msr-monitor-XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }();
    home_ = home;
    // The root has to be set before clearStores(), which touches the standard store and would
    // otherwise tie it to another container.
    platform::Container::setRoot(home_);
    clearStores();
    platform::ProcessInfo info = platform::ProcessInfo::fromHost();
    // Replaces the arguments the test program was started with, so none of them can act as a
    // logging switch.
    info.arguments = {"test"};
    platform::ProcessInfo::setCurrent(info);
    MSRAEU::resetForTesting();
    // Time stands still unless a test calls advance(), so stored dates can be compared exactly and
    // periods ended to the second.
    clock_ = std::make_shared<platform::ManualClock>(1'700'000'000.0);
    platform::Clock::setCurrent(clock_);
    UTLLoggerSetLevel(5);
    (void)UTLLoggerFilterMask();
    platform::SystemLog::setWritesToStandardError(false);
    platform::SystemLog::startCapture();
  }
  // The clock, process info, log capture and console level are process-wide and would leak into
  // later tests. The container stays, so the stores have to be emptied key by key.
  void TearDown() override {
    platform::SystemLog::stopCapture();
    platform::SystemLog::setWritesToStandardError(true);
    platform::Clock::setCurrent(nullptr);
    platform::ProcessInfo::reset();
    clearStores();
    UTLLoggerSetLevel(5);
    (void)UTLLoggerFilterMask();
  }
  // Removing the migration state as well makes the next backend start its migration from the
  // beginning.
  void clearStores() {
    auto standard = MSRUserDefaults::standardUserDefaults();
    for (const char* key : {kDebugKey, kVerboseKey, kHealthKey}) standard->removeObjectForKey(key);
    MSRUserDefaults suite(kSuite);
    suite.removeObjectForKey(kHealthKey);
    suite.removeObjectForKey(kMigrationKey);
    (void)standard->synchronize();
    (void)suite.synchronize();
  }
  static bool captured(const std::string& piece) {
    for (const platform::LogLine& line : platform::SystemLog::capturedLines()) {
      if (line.text.find(piece) != std::string::npos) return true;
    }
    return false;
  }
  static std::optional<platform::LogLevel> capturedLevel(const std::string& piece) {
    for (const platform::LogLine& line : platform::SystemLog::capturedLines()) {
      if (line.text.find(piece) != std::string::npos) return line.level;
    }
    return std::nullopt;
  }
  // Logs "m<level>" at every level 0-8 and a final sentinel, waits for the sentinel's line and answers
  // the levels whose lines were printed.
  std::set<std::int64_t> printedLevels(MSRMonitorBackend& backend, int round) {
    // Captured lines pile up over a test, so the round number is part of the text: the level 7
    // line of round 2 is "[I-ACS024907] m2-7" and cannot be mistaken for that of round 1.
    for (std::int64_t level = 0; level <= 8; ++level) {
      backend.logWithLevel(level, 24900 + level, "m" + std::to_string(round) + "-" + std::to_string(level));
    }
    std::string sentinel = "sentinel" + std::to_string(round);
    // Level 0 is printed under every switch setting used here, and the sentinel is logged last. As
    // lines are expected in the order logged, a level without a line by then was filtered out and
    // is not just late.
    backend.logWithLevel(0, 24999, sentinel);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return captured("[I-ACS024999] " + sentinel); }));
    std::set<std::int64_t> printed;
    for (std::int64_t level = 0; level <= 8; ++level) {
      char code[32];
      std::snprintf(code, sizeof code, "%06ld", static_cast<long>(24900 + level));
      if (captured(std::string("[I-ACS") + code + "] m" + std::to_string(round) + "-" + std::to_string(level))) {
        printed.insert(level);
      }
    }
    return printed;
  }

  std::string home_;
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(MonitorBackendTest, PrintedLevelsFollowTheLevelTableAndTheSwitches) {
  auto backend = MSRMonitorBackend::create(1);
  // Levels 2 and 5 are missing here and stay missing in every later round, whatever the switches;
  // the reservoir test shows that they are sampled all the same.
  EXPECT_EQ(printedLevels(*backend, 1), (std::set<std::int64_t>{0, 1, 3, 4, 6}));
  EXPECT_EQ(capturedLevel("m1-0"), platform::LogLevel::Error);
  EXPECT_EQ(capturedLevel("m1-1"), platform::LogLevel::Error);
  EXPECT_EQ(capturedLevel("m1-3"), platform::LogLevel::Warning);
  EXPECT_EQ(capturedLevel("m1-4"), platform::LogLevel::Warning);
  EXPECT_EQ(capturedLevel("m1-6"), platform::LogLevel::Notice);
  EXPECT_TRUE(captured("<VerUravavezive>[I-ACS024900] m1-0"));

  backend->setDebugModeEnabled(true);
  EXPECT_TRUE(backend->isDebugModeEnabled());
  (void)UTLLoggerFilterMask();  // the console level change has landed
  EXPECT_EQ(backend->logLevel(), 7);
  EXPECT_EQ(printedLevels(*backend, 2), (std::set<std::int64_t>{0, 1, 3, 4, 6, 7}));
  EXPECT_EQ(capturedLevel("m2-7"), platform::LogLevel::Debug);
  EXPECT_TRUE(captured("[I-ACS024000] Debug mode is on"));

  // Verbose raises the level from 7 to 8. Turning it off later falls back to 7 and not 6, because
  // debug mode is still on; the level returns to 6 once that goes too.
  backend->setVerboseLoggingEnabled(true);
  EXPECT_EQ(backend->logLevel(), 8);
  (void)UTLLoggerFilterMask();  // the console level change has landed
  EXPECT_EQ(printedLevels(*backend, 3), (std::set<std::int64_t>{0, 1, 3, 4, 6, 7, 8}));
  EXPECT_EQ(capturedLevel("m3-8"), platform::LogLevel::Debug);

  backend->setVerboseLoggingEnabled(false);
  EXPECT_EQ(backend->logLevel(), 7);
  backend->setDebugModeEnabled(false);
  EXPECT_EQ(backend->logLevel(), 6);
  (void)UTLLoggerFilterMask();  // the console level change has landed
  EXPECT_EQ(printedLevels(*backend, 4), (std::set<std::int64_t>{0, 1, 3, 4, 6}));
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->objectForKey(kDebugKey).isNil());
}

// Messages may arrive on another thread than the one that reads them, so both sides take the lock
// and lines() returns a copy. A line such as "7/24000 Debug mode is on" puts the level before the
// code.
class RecordingLogger final : public MSRASLLogger {
 public:
  void logMessage(const std::string& message, const std::string&, std::int64_t code, std::int64_t level) override {
    platform::MutexLock lock(mutex_);
    lines_.push_back(std::to_string(level) + "/" + std::to_string(code) + " " + message);
  }
  std::vector<std::string> lines() const {
    platform::MutexLock lock(mutex_);
    return lines_;
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::string> lines_ PL_GUARDED_BY(mutex_);
};

TEST_F(MonitorBackendTest, VerboseNoticesFollowTheFlagOrder) {
  auto logger = std::make_shared<RecordingLogger>();
  auto backend = MSRMonitorBackend::create(6, logger, 1);
  backend->setDebugModeEnabled(true);
  backend->setVerboseLoggingEnabled(true);
  (void)UTLLoggerFilterMask();  // the console level change has landed
  backend->logWithLevel(8, 24990, "detail");
  backend->setVerboseLoggingEnabled(false);
  backend->logWithLevel(8, 24991, "hidden");
  backend->flush();
  // The "on" notice is logged before the flag rises and the "off" notice before it drops.
  EXPECT_EQ(logger->lines(), (std::vector<std::string>{"7/24000 Debug mode is on", "8/24990 detail",
                                                       "8/24004 Verbose logging is off"}));
  EXPECT_FALSE(backend->isVerboseLoggingEnabled());
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->objectForKey(kVerboseKey).isNil());
}

TEST_F(MonitorBackendTest, MessagesAndContextsAreDataNotFormats) {
  auto backend = MSRMonitorBackend::create(1);
  backend->setLogTag("<tag>");
  // The percent signs must come out as they went in. Contexts follow the message after a colon,
  // separated by commas, and a nil one is printed as "(nil)". The encoding switch is set after
  // this call, so the text "abc" is still shown here and hidden in the next message.
  backend->logWithLevel(0, 24950, "100%s %n done", {platform::Value("abc"), platform::Value(), platform::Value(7)});
  backend->setEncodeContexts(true);
  backend->logWithLevel(0, 24951, "", {platform::Value("abc"), platform::Value(12345)});
  EXPECT_TRUE(testsupport::runMainLoopUntil([] { return captured("[I-ACS024951]"); }));
  EXPECT_TRUE(captured("<tag>[I-ACS024950] 100%s %n done: abc, (nil), 7"));
  EXPECT_TRUE(captured("[I-ACS024951] (Message was empty): -, 10000...99999"));
  EXPECT_EQ(MSRMonitorBackend::stringWithLogMessage(std::nullopt, 0, {}, false), "(Message was nil)");
}

TEST(MonitorEncoding, HiddenFormsOfContexts) {
  struct Case {
    platform::Value value;
    std::string expected;
  };
  // Numbers of one or two digits are shown as they are; a longer one gives the range of its digit
  // count, lower bound first, so -250 becomes "-999...-100". At the limits of int64_t the outer
  // bound, 9999999999999999999, no longer fits the type, and INT64_MIN has no positive counterpart
  // in it. Text is hidden, an error keeps its domain and drops its code, and a date, having no
  // form of its own, gives "?".
  const Case cases[] = {
      {platform::Value(std::int64_t{-99}), "-99"},
      {platform::Value(std::int64_t{99}), "99"},
      {platform::Value(std::int64_t{100}), "100...999"},
      {platform::Value(std::int64_t{12345}), "10000...99999"},
      {platform::Value(std::int64_t{-250}), "-999...-100"},
      {platform::Value(std::int64_t{INT64_MIN}), "-9999999999999999999...-1000000000000000000"},
      {platform::Value(std::int64_t{INT64_MAX}), "1000000000000000000...9999999999999999999"},
      {platform::Value("secret text"), "-"},
      {platform::Value(), ""},
      {platform::Value::null(), ""},
      {platform::Value(platform::Error("some.domain", 3)), "some.domain"},
      {platform::Value(platform::Date{5}), "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MSRMonitorBackend::encodedStringWithContextObject(c.value), c.expected) << c.value.description();
  }
  EXPECT_EQ(MSRMonitorBackend::encodedStringWithContextArray({}, true), "");
  // The letter comes from the level: 4 gives W, while 6 has none and gives "?". The number after
  // the underscore is the one a backend is created with in the tests below.
  EXPECT_EQ(MSRMonitorBackend::monitoringDataKey("msg", 4, 7), "1W_7:msg");
  EXPECT_EQ(MSRMonitorBackend::monitoringDataKey("msg", 6, 7), "1?_7:msg");
  EXPECT_EQ(MSRMonitorBackend::logLevelDescription(6), std::string("NOTICE"));
  EXPECT_EQ(MSRMonitorBackend::logLevelDescription(8), nullptr);
  EXPECT_EQ(MSRMonitoringSampledData::monitoringURLParam("k", 2, ""), "2:k");
}

TEST_F(MonitorBackendTest, HealthSampleIsPersistedReloadedAfterRestartAndDispatchedOnce) {
  {
    auto backend = MSRMonitorBackend::create(80901);
    backend->logWithLevel(1, 1, "msg", {platform::Value("abc"), platform::Value(7), platform::Value(12345),
                                        platform::Value()});
    backend->logWithLevel(3, 2, "printed only");  // not monitorable
    backend->flush();
    MSRUserDefaults suite(kSuite);
    platform::Value stored = suite.objectForKey(kHealthKey);
    ASSERT_TRUE(stored.isArray());
    // The stored array is laid out as encoded contexts, count, key and date. The contexts are
    // joined by commas, so the nil at the end leaves a trailing comma.
    EXPECT_EQ(stored[0].asString(), "-,7,10000...99999,");
    EXPECT_EQ(stored[1].integerValue(), 1);
    EXPECT_EQ(stored[2].asString(), "1E_80901:msg");
    EXPECT_EQ(stored[3].asDate().secondsSince1970, 1'700'000'000.0);
    // With a last dispatch of 0 the period is counted from the sample's own date: counted from 0,
    // the clock's 1.7 billion seconds would long have passed 3600.
    EXPECT_EQ(backend->monitoringDataForDispatch(3600, 0), std::nullopt);  // the period is not over
  }
  platform::UserDefaults::resetStandardUserDefaults();
  // The child exits before SetUp() and so runs on the default clock, not on the one pinned here at
  // the sample's date.
  ASSERT_EQ(runChild("health-reload", home_, {}), 0);
  EXPECT_EQ(readResult(home_), "1:1E_80901:msg:-,7,10000...99999,|0:");
}

TEST_F(MonitorBackendTest, ReservoirCountsEveryMessageAndKeepsTheFirstTime) {
  auto backend = MSRMonitorBackend::create(3);
  // Levels 2, 4 and 5 are all sampled; 2 gives the letter E and 5 gives W. The sample keeps one
  // message, and any of the three may be the one, so the test accepts each of their keys.
  backend->logWithLevel(2, 1, "a");
  clock_->advance(10);
  backend->logWithLevel(4, 1, "b");
  backend->logWithLevel(5, 1, "c", {platform::Value(platform::Error(kSuite, 1))});
  backend->flush();
  platform::Value stored = MSRUserDefaults(kSuite).objectForKey(kHealthKey);
  EXPECT_EQ(stored[1].integerValue(), 3);
  EXPECT_EQ(stored[3].asDate().secondsSince1970, 1'700'000'000.0);
  const std::set<std::string> keys = {"1E_3:a", "1W_3:b", "1W_3:c"};
  EXPECT_TRUE(keys.count(stored[2].asString())) << stored[2].asString();

  clock_->advance(3600);
  std::optional<std::string> sent = backend->monitoringDataForDispatch(3600, 0);
  ASSERT_TRUE(sent);
  // A search anchored at position 0 is a prefix test: the count 3, a colon, then the 1 with which
  // all three keys begin.
  EXPECT_EQ(sent->rfind("3:1", 0), 0u) << *sent;
  EXPECT_TRUE(MSRUserDefaults(kSuite).objectForKey(kHealthKey).isNil());
  // The sample is now empty. With no earlier dispatch there is nothing to report, 3599 seconds
  // after one it is too early, and after 3601 an empty sample is reported as "0:".
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, 0), std::nullopt);
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, clock_->now() - 3599), std::nullopt);
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, clock_->now() - 3601), "0:");
}

TEST_F(MonitorBackendTest, ClearMonitoringDataEmptiesTheSample) {
  auto backend = MSRMonitorBackend::create(3);
  backend->setDebugModeEnabled(true);
  backend->logWithLevel(1, 1, "a");
  // The store is looked at without a flush, so the pending message and the clearing have to be
  // finished when this returns. The stored debug switch goes as well.
  backend->clearMonitoringData();
  EXPECT_TRUE(MSRUserDefaults(kSuite).objectForKey(kHealthKey).isNil());
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->objectForKey(kDebugKey).isNil());
  // Goes well past the period, so the missing answer comes from the empty sample and not from the
  // waiting time.
  clock_->advance(7200);
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, 0), std::nullopt);
}

TEST_F(MonitorBackendTest, MigrationMovesTheOldSampleOnceAndEndsInStateTwo) {
  const platform::Array old = MSRMonitoringSampledData::sampledDataEntry("1E_1:old", platform::Date{5}, "-", 4);
  auto standard = MSRUserDefaults::standardUserDefaults();
  standard->setObject(platform::Value(old), kHealthKey);
  MSRMonitorBackend::create(1)->flush();
  MSRUserDefaults suite(kSuite);
  EXPECT_EQ(suite.objectForKey(kMigrationKey).integerValue(), 2);
  EXPECT_EQ(suite.objectForKey(kHealthKey), platform::Value(old));
  EXPECT_TRUE(standard->objectForKey(kHealthKey).isNil());

  // Done once: a later value in the old place stays untouched.
  standard->setObject(platform::Value(old), kHealthKey);
  MSRMonitorBackend::create(1)->flush();
  EXPECT_FALSE(standard->objectForKey(kHealthKey).isNil());

  // State 1 (copied, not yet removed) only removes the old key.
  suite.setObject(platform::Value(std::int64_t{1}), kMigrationKey);
  // With the copy taken out of the suite, a repeated copy step would show up as the sample coming
  // back.
  suite.removeObjectForKey(kHealthKey);
  MSRMonitorBackend::create(1)->flush();
  EXPECT_TRUE(standard->objectForKey(kHealthKey).isNil());
  EXPECT_TRUE(suite.objectForKey(kHealthKey).isNil());
  EXPECT_EQ(suite.objectForKey(kMigrationKey).integerValue(), 2);

  // A malformed stored sample reads as an empty one.
  suite.setObject(platform::Value(platform::Array{platform::Value("x")}), kHealthKey);
  auto backend = MSRMonitorBackend::create(1);
  clock_->advance(7200);
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, 0), std::nullopt);
}

TEST_F(MonitorBackendTest, SwitchesPersistAcrossLaunchesUntilADisablingArgument) {
  platform::UserDefaults::resetStandardUserDefaults();
  ASSERT_EQ(runChild("switches", home_, {"-MSRAnalyticsDebugEnabled", "-MSRAnalyticsVerboseLoggingEnabled"}), 0);
  EXPECT_EQ(readResult(home_), "debug=1 stored=1 verbose=1 storedVerbose=1");
  // Started without arguments, so both switches have to come from the stored values.
  ASSERT_EQ(runChild("switches", home_, {}), 0);
  EXPECT_EQ(readResult(home_), "debug=1 stored=1 verbose=1 storedVerbose=1");
  // The disabling argument beats the stored value and an enabling argument.
  ASSERT_EQ(runChild("switches", home_,
                     {"-VUROzudoridiDebugEnabled", "-noMSRAnalyticsDebugEnabled", "-VUROzudoridiVerboseLoggingDisabled"}),
            0);
  EXPECT_EQ(readResult(home_), "debug=0 stored=0 verbose=0 storedVerbose=0");
  // The disabling arguments removed the stored keys too, so the switches stay off once those
  // arguments are gone.
  ASSERT_EQ(runChild("switches", home_, {}), 0);
  EXPECT_EQ(readResult(home_), "debug=0 stored=0 verbose=0 storedVerbose=0");
}

TEST_F(MonitorBackendTest, CoreLoggerSwitchDefersTheConsoleLevel) {
  // This class and the -DZDebugEnabled argument together make the backend turn debug mode on yet
  // leave the console level alone.
  platform::ClassRegistry::shared().registerClass({.name = "ZURUvuzarudovuzu"});
  platform::ProcessInfo info = platform::ProcessInfo::current();
  info.arguments = {"test", "-DZDebugEnabled"};
  platform::ProcessInfo::setCurrent(info);
  const std::int64_t mask = UTLLoggerFilterMask();
  auto backend = MSRMonitorBackend::create(1);
  EXPECT_TRUE(backend->deferToDZLogger());
  EXPECT_TRUE(backend->isDebugModeEnabled());
  EXPECT_EQ(UTLLoggerFilterMask(), mask);
  // The registry is shared by the whole process, so the class has to go before the second half and
  // before other tests.
  platform::ClassRegistry::shared().unregisterClass("ZURUvuzarudovuzu");

  // Without the class the switch is an ordinary enabling argument that sets the console level.
  auto plain = MSRMonitorBackend::create(1);
  EXPECT_FALSE(plain->deferToDZLogger());
  EXPECT_TRUE(plain->isDebugModeEnabled());
  EXPECT_NE(UTLLoggerFilterMask(), mask);
}

TEST_F(MonitorBackendTest, AStoreInstallationReadsNoSwitchesAndRefusesThem) {
  namespace fs = std::filesystem;
  fs::path bundle = fs::path(home_) / "Store.app";
  fs::create_directories(bundle / "StoreKit");
  // A receipt inside the bundle's StoreKit directory is what this test relies on to make isFAS()
  // true; the reset after the path change lets the answer be determined anew.
  std::ofstream(bundle / "StoreKit" / "receipt") << "receipt";
  platform::Bundle::setMainBundlePath(bundle.string());
  MSRAEU::resetForTesting();
  ASSERT_TRUE(MSRAEU::isFAS());
  // Debug mode is asked for in three ways, by the stored value, by argument and by setter, and
  // each has to fail. The stored value is deleted in the process.
  MSRUserDefaults::standardUserDefaults()->setObject(platform::Value(true), kDebugKey);
  platform::ProcessInfo info = platform::ProcessInfo::current();
  info.arguments = {"test", "-MSRAnalyticsDebugEnabled", "-MSRAnalyticsVerboseLoggingEnabled"};
  platform::ProcessInfo::setCurrent(info);

  auto backend = MSRMonitorBackend::create(1);
  EXPECT_FALSE(backend->isDebugModeEnabled());
  EXPECT_FALSE(backend->isVerboseLoggingEnabled());
  backend->setDebugModeEnabled(true);
  backend->setVerboseLoggingEnabled(true);
  EXPECT_FALSE(backend->isDebugModeEnabled());
  EXPECT_FALSE(backend->isVerboseLoggingEnabled());
  EXPECT_EQ(backend->logLevel(), 6);
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->objectForKey(kDebugKey).isNil());

  // Neither SetUp() nor TearDown() touches the bundle path, so it has to be changed back here.
  platform::Bundle::setMainBundlePath("");
  MSRAEU::resetForTesting();
}

TEST_F(MonitorBackendTest, InstalledAsTheSharedMonitorsSinkItSamplesEveryLayersMessages) {
  auto backend = MSRMonitorBackend::create(4);
  MSRMonitor::shared().setSink(backend);
  // The shared monitor passes the call on to its sink: level 4 becomes W in the key and 250
  // becomes "100...999".
  MSRMonitor::shared().logWithLevel(4, 12001, "from below", platform::Value(std::int64_t{250}));
  backend->setDebugModeEnabled(true);
  EXPECT_TRUE(MSRMonitor::shared().isDebugModeEnabled());
  backend->flush();
  // The shared monitor outlives the test and would go on sending messages to this backend.
  MSRMonitor::shared().setSink(nullptr);
  platform::Value stored = MSRUserDefaults(kSuite).objectForKey(kHealthKey);
  EXPECT_EQ(stored[2].asString(), "1W_4:from below");
  EXPECT_EQ(stored[0].asString(), "100...999");
}

TEST(MonitorExceptions, LastFrameworkSymbolWalksFromTheThirdFrame) {
  using Frames = std::vector<std::string>;
  const std::string raise = "0   CoreLib   0x0000000100001000 __exceptionPreprocess + 164";
  const std::string thrown = "1   libobjc   0x0000000100002000 objc_exception_throw + 60";
  struct Case {
    const char* what;
    Frames frames;
    std::string expected;
  };
  // A frame is split at runs of spaces into index, library, address and the symbol up to the plus
  // sign. The first symbol from frame 2 on that contains MSR in any case wins, so MSRStoreInsert
  // is returned and MSROther is not reached. "2 MSRShort + 1" has four pieces and is passed over.
  // When nothing matches, the exception's name is the answer.
  const Case cases[] = {
      {"no stack: the exception's name", {}, "BadThing"},
      {"fewer than three frames, even with a symbol", {raise, "1 App 0x1 MSRTrap + 4"}, "BadThing"},
      {"a symbol in the first two frames is not looked at",
       {"0 App 0x1 MSRRaise + 4", "1 App 0x2 MSRThrow + 8", "2 App 0x3 main + 12"},
       "BadThing"},
      {"plain symbol followed by +", {raise, thrown, "2 App 0x3 MSRStoreInsert + 12", "3 App 0x4 MSROther + 1"},
       "MSRStoreInsert"},
      {"method name with a space", {raise, thrown, "2 App 0x3 -[MSRDatabase performTransaction:] + 40"},
       "-[MSRDatabase performTransaction:]"},
      {"any case, after frames without one",
       {raise, thrown, "2 App 0x3 main + 1", "3  App   0x4   msr_write_event   +   9"},
       "msr_write_event"},
      {"frames with fewer than five pieces are skipped", {raise, thrown, "2 MSRShort + 1", "3 App 0x5 start + 2"},
       "BadThing"},
  };
  for (const Case& c : cases) {
    MSRExceptionContext exception("BadThing", "it broke", c.frames);
    EXPECT_EQ(MSRMonitorBackend::lastMSRSymbolFromException(&exception), c.expected) << c.what;
  }
  EXPECT_EQ(MSRMonitorBackend::lastMSRSymbolFromException(nullptr), std::nullopt);
}

TEST(MonitorExceptions, CaughtExceptionsPrintAndEncodeByName) {
  auto caught = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      // Has to be called inside the handler, while the exception is still being handled; the
      // shared context it returns stays usable afterwards.
      return MSRExceptionContext::current();
    }
    return std::shared_ptr<MSRExceptionContext>();
  };
  auto named = caught([] { platform::raise("IllegalStateException", "state %d", 3); });
  auto standard = caught([] { throw std::runtime_error("disk gone"); });
  auto other = caught([] { throw 42; });
  ASSERT_TRUE(named && standard && other);
  EXPECT_EQ(MSRExceptionContext::current(), nullptr);  // outside a handler

  struct Case {
    std::shared_ptr<MSRExceptionContext> exception;
    std::string encoded;
    std::string printed;
  };
  // The encoded form leaves the reason out. A thrown int has no reason, so nothing follows its
  // name; without a name the encoded form is "-" and just the reason is printed. With a stack, the
  // symbol found from the third frame on takes the place of the name in both forms.
  const Case cases[] = {
      {named, "IllegalStateException", "m: IllegalStateException: state 3"},
      {standard, "std::runtime_error", "m: std::runtime_error: disk gone"},
      {other, "int", "m: int: "},
      {std::make_shared<MSRExceptionContext>("", "quiet"), "-", "m: quiet"},
      {std::make_shared<MSRExceptionContext>(
           "Bad", "why", std::vector<std::string>{"0 a 0x1 x + 1", "1 a 0x2 y + 1", "2 a 0x3 MSRWrite + 1"}),
       "MSRWrite", "m: MSRWrite: why"},
  };
  for (const Case& c : cases) {
    platform::Value value(c.exception);
    EXPECT_EQ(MSRMonitorBackend::encodedStringWithContextObject(value), c.encoded);
    EXPECT_EQ(MSRMonitorBackend::stringWithLogMessage("m", 1, {value}, false), c.printed);
    EXPECT_EQ(MSRMonitorBackend::stringWithLogMessage("m", 1, {value}, true), "m: " + c.encoded);
  }
}

TEST_F(MonitorBackendTest, AnExceptionOnTheWorkerQueueReachesTheHealthSampleByName) {
  auto logger = std::make_shared<RecordingLogger>();
  auto backend = MSRMonitorBackend::create(6, logger, 80901);
  backend->setEncodeContexts(true);
  MSRMonitor::shared().setSink(backend);
  MSRScheduler scheduler("msr.test.worker");
  scheduler.scheduleOnWorkerQueueBlockID("b1", [] { throw std::out_of_range("index 9"); });
  // The empty block waits its turn behind b1, so the exception has been caught and reported before
  // the flush.
  scheduler.dispatchSyncOnWorkerQueueBlockID("after", [] {});
  backend->flush();
  MSRMonitor::shared().setSink(nullptr);
  EXPECT_EQ(logger->lines(), (std::vector<std::string>{
                                 "1/30000 Exception on worker queue. Block ID=b1. Exception: std::out_of_range"}));
  clock_->advance(3601);
  // The sample joins message and context with a bare colon, where the logger's line has a colon
  // and a space. Both leave out "index 9".
  EXPECT_EQ(backend->monitoringDataForDispatch(3600, 0),
            "1:1E_80901:Exception on worker queue. Block ID=b1. Exception:std::out_of_range");
}

TEST(MonitorRandom, RandomInt64VariesAcrossCalls) {
  std::set<std::int64_t> seen;
  // Eight uniform 64-bit draws practically never all agree, so a single distinct value means a
  // generator that does not advance.
  for (int i = 0; i < 8; ++i) seen.insert(MSRNumericUtil::randomInt64());
  EXPECT_GT(seen.size(), 1u);
}

}  // namespace
}  // namespace analytics
