/*
 * Checks the base layer of the analytics code: log levels, error helpers, exact decimals, the
 * worker queue, the thread check and the replaceable hooks. The Base fixture puts a recording sink
 * into the shared monitor, so a test runs some code, takes the recorded lines and compares their
 * codes and texts. The console test goes without the fixture and reads the system log instead.
 * Monitor sink and hooks are shared by the whole process, so whatever a test installs has to be
 * removed again before the next one runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "analytics/base/decimal.h"
#include "analytics/base/errors.h"
#include "analytics/base/exception_context.h"
#include "analytics/base/hooks.h"
#include "foundation/utilities/console_logger.h"
#include "platform/system/system_log.h"
#include "analytics/base/monitor.h"
#include "analytics/base/scheduler.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"

using utilities::UTLLoggerFilterMask;

namespace analytics {
namespace {

struct Line {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  platform::Array contexts;
  bool console;
  bool monitorable;
};

class RecordingSink : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts,
           bool console, bool monitorable) override {
    // The worker queue can log from its own thread while the test thread takes the lines, so both
    // sides lock.
    std::lock_guard lock(mutex);
    lines.push_back({level, code, message, contexts, console, monitorable});
  }
  std::vector<Line> take() {
    std::lock_guard lock(mutex);
    // Leaves the list empty, so in a loop each case sees just the lines it caused.
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<Line> lines;
};

class Base : public testing::Test {
 protected:
  void SetUp() override { MSRMonitor::shared().setSink(sink); }
  // Without this the console test would find its lines in a recording sink and not in the system
  // log.
  void TearDown() override { MSRMonitor::shared().setSink(nullptr); }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(Base, MonitorLevelRules) {
  struct Case {
    std::int64_t level;
    const char* name;
    bool silent;
    bool monitorable;
  };
  // Levels 0 to 2 are errors and 3 to 5 warnings; within each three the second is monitorable and
  // the third is silent as well. An unknown level such as 9 counts as both silent and monitorable.
  for (const Case& c : {Case{0, "ERROR", false, false}, Case{1, "ERROR", false, true}, Case{2, "ERROR", true, true},
                        Case{3, "WARNING", false, false}, Case{4, "WARNING", false, true}, Case{5, "WARNING", true, true},
                        Case{6, "NOTICE", false, false}, Case{7, "DEBUG", false, false}, Case{9, "UNKNOWN", true, true}}) {
    SCOPED_TRACE(c.level);
    EXPECT_STREQ(MSRMonitor::levelName(c.level), c.name);
    EXPECT_EQ(MSRMonitor::isSilent(c.level), c.silent);
    EXPECT_EQ(MSRMonitor::isMonitorable(c.level), c.monitorable);
  }
  // The number is padded to six digits: 30001 gives 030001, and 12 gives 000012 in the console
  // test.
  EXPECT_EQ(MSRMonitor::codeText(30001), "I-ACS030001");
  MSRMonitor::shared().logWithLevel(2, 7, "m", platform::Value(), "x");
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].console);
  EXPECT_TRUE(lines[0].monitorable);
  // A null first context keeps its place as a null object, so "x" stays second.
  ASSERT_EQ(lines[0].contexts.size(), 2u);
  EXPECT_TRUE(lines[0].contexts[0].isNullObject());
}

TEST_F(Base, ErrorsAndChecks) {
  platform::Error error;
  EXPECT_TRUE(MSRCheckOrSetError(true, &error, 1, "no") && MSRCheckCountOrSetError(2, &error, 1, "no"));
  // The first check passes, since the pointer is not null, and lets the second one run; code 2 and
  // its message below prove which of them filled the error.
  EXPECT_FALSE(MSRCheckPointerOrSetError(&error, &error, 1, "p") && MSRCheckObjectOrSetError(platform::Value(), &error, 2, "object missing"));
  EXPECT_EQ(error.domain, kMSRErrorDomain);
  EXPECT_EQ(error.code, 2);
  EXPECT_EQ(error.localizedDescription(), "object missing");
  // The caller may pass no error to fill and still gets the answer.
  EXPECT_FALSE(MSRCheckCountOrSetError(0, nullptr, 3, "ignored"));
  auto plain = msr_errorWithCode(5, "");
  EXPECT_TRUE(plain.userInfo.empty());
  // Only two of the five contribute a context: the plain text, the error of another domain
  // (although it has the key) and the error without a context are left out.
  platform::Array contexts{platform::Value(msr_errorWithCode(1, "a", "ctx1")), platform::Value("x"),
                           platform::Value(platform::Error("other", 1, {{kMSRMonitorContextKey, "no"}})),
                           platform::Value(msr_errorWithCode(2, "b")), platform::Value(msr_errorWithCode(3, "", "ctx2"))};
  EXPECT_EQ(MSRJoinErrorMonitorContexts(contexts), "ctx1,ctx2");
}

TEST_F(Base, DecimalTexts) {
  struct Case {
    const char* text;
    std::int64_t code;  // 0: accepted
    const char* canonical;
  };
  // Accepted texts come back in one canonical form, without a plus sign, needless zeros or a
  // negative zero. Forty digits are well formed but too long and have their own code, 26003;
  // malformed texts, the exponent form among them, give 26001.
  for (const Case& c : {Case{"+.5", 0, "0.5"}, Case{"-.5", 0, "-0.5"}, Case{"1.", 0, "1"}, Case{"1.50", 0, "1.5"},
                        Case{"007", 0, "7"}, Case{"-0", 0, "0"}, Case{"1234567890123456789012345678901234567890", 26003, ""},
                        Case{"abc", 26001, ""}, Case{"1e5", 26001, ""}, Case{"", 26001, ""}, Case{".", 26001, ""},
                        Case{"+", 26001, ""}, Case{"1.2.3", 26001, ""}}) {
    SCOPED_TRACE(c.text);
    auto d = MSRDecimalNumberFromString(c.text);
    // Taken before the branch, so an accepted text is also proved to log nothing.
    auto lines = sink->take();
    if (c.code == 0) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->canonicalText(), c.canonical);
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_FALSE(d);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].code, c.code);
      EXPECT_EQ(lines[0].level, 2);
    }
  }
  EXPECT_EQ(*Decimal::parse("-0"), Decimal::fromInt64(0));
  EXPECT_LT(*Decimal::parse("2"), *Decimal::parse("2.5"));
  // The sign turns the order round: 2.5 is the larger magnitude, yet -2.5 is the smaller number.
  EXPECT_LT(*Decimal::parse("-2.5"), *Decimal::parse("-2"));
  EXPECT_EQ(*Decimal::parse("2.50"), *Decimal::parse("2.5"));
  EXPECT_GT(*Decimal::parse("10"), *Decimal::parse("9.99"));
  // Money to micros, exactly.
  EXPECT_EQ(Decimal::parse("2.01")->scaledToInt64(6), 2010000);
  EXPECT_EQ(Decimal::parse("0.29")->scaledToInt64(6), 290000);
  EXPECT_EQ(Decimal::parse("19.99")->scaledToInt64(6), 19990000);
  EXPECT_EQ(Decimal::parse("-19.99")->scaledToInt64(6), -19990000);
  // 10^13 times 10^6 is 10^19, above the int64 limit of about 9.22 * 10^18, so the result is empty
  // and not a wrapped number.
  EXPECT_EQ(Decimal::parse("10000000000000")->scaledToInt64(6), std::nullopt);
  // The magnitude of INT64_MIN is one more than INT64_MAX, so code that simply negates it would
  // overflow.
  EXPECT_EQ(Decimal::fromInt64(INT64_MIN).scaledToInt64(0), INT64_MIN);
  EXPECT_EQ(Decimal::fromInt64(INT64_MIN).canonicalText(), "-9223372036854775808");
}

TEST_F(Base, WorkerQueueGuardsAndOrder) {
  MSRScheduler scheduler(kMSRWorkerQueueLabel);
  EXPECT_EQ(scheduler.workerQueue()->label(), kMSRWorkerQueueLabel);
  std::mutex m;
  std::vector<int> order;
  scheduler.scheduleOnWorkerQueueBlockID("empty", nullptr);
  // The exception must stay inside the queue: the five blocks queued after it still have to run.
  scheduler.scheduleOnWorkerQueueBlockID("thrower", [] { throw platform::Exception("RuntimeException", "bad"); });
  for (int i = 0; i < 5; ++i) {
    // The index is captured by value because the loop moves on before the block runs; the
    // references hold because the sync call below waits for these blocks.
    scheduler.scheduleOnWorkerQueueBlockID("n", [&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    });
  }
  // A sync call returns after everything queued before it.
  bool inline_ran = false;
  scheduler.dispatchSyncOnWorkerQueueBlockID("outer", [&] {
    // Called from the worker queue itself, so it has to run in place; waiting for its turn would
    // block the queue on itself.
    scheduler.dispatchSyncOnWorkerQueueBlockID("inner", [&] { inline_ran = true; });
  });
  EXPECT_TRUE(inline_ran);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  scheduler.dispatchSyncOnWorkerQueueBlockID("sync-empty", nullptr);
  // The caller sees no exception; the failure shows as two lines, 30003 for the exception and
  // 30004 for the failed task.
  scheduler.dispatchSyncOnWorkerQueueBlockID("sync-thrower", [] { throw std::runtime_error("boom"); });
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].code, 30005);
  EXPECT_EQ(lines[0].message, "Nil block dispatched asynchronously on worker queue. Block ID=empty.");
  EXPECT_EQ(lines[1].code, 30000);
  EXPECT_EQ(lines[1].message, "Exception on worker queue. Block ID=thrower. Exception");
  // The exception travels as itself: name and reason, for the monitor to print or hide.
  ASSERT_EQ(lines[1].contexts.size(), 1u);
  auto exception = lines[1].contexts[0].objectAs<MSRExceptionContext>();
  ASSERT_TRUE(exception);
  EXPECT_EQ(exception->name(), "RuntimeException");
  EXPECT_EQ(exception->reason(), "bad");
  EXPECT_TRUE(exception->callStackSymbols().empty());
  EXPECT_EQ(lines[2].code, 30002);
  EXPECT_EQ(lines[3].code, 30003);
  EXPECT_EQ(lines[3].message, "Exception on worker queue when processing sync block. Block ID=sync-thrower. Exception");
  EXPECT_EQ(lines[4].code, 30004);
  EXPECT_EQ(lines[4].level, 4);
  EXPECT_EQ(lines[4].message, "Synchronous task failed. Block ID=sync-thrower");
}

TEST_F(Base, MainThreadCheck) {
  ASSERT_TRUE(platform::isMainThread());
  EXPECT_FALSE(MSRScheduler::checkOnBackgroundThreadWithMethodName(""));
  EXPECT_FALSE(MSRScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:"));
  bool offMain = false;
  // The join comes before the result is read. This call adds no line, which is why two are
  // expected below.
  std::thread([&] { offMain = MSRScheduler::checkOnBackgroundThreadWithMethodName("x"); }).join();
  EXPECT_TRUE(offMain);
  auto lines = sink->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Method <empty method name> should execute on background thread");
  EXPECT_EQ(lines[1].message, "Method updateMeasurementConfig: should execute on background thread");
  EXPECT_EQ(lines[0].code, 30001);
}

TEST(Monitor, ConsoleLinesOfTheDefaultSink) {
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  MSRMonitor& monitor = MSRMonitor::shared();
  // Five calls but two console lines: levels 1 and 4 print, while 2, 5 and 9 are silent.
  monitor.logWithLevel(1, 30001, "Method x should execute on background thread");
  monitor.logWithLevel(4, 12, "Warn", "a", 5);
  monitor.logWithLevel(2, 1, "silent");
  monitor.logWithLevel(5, 2, "silent too");
  monitor.logWithLevel(9, 3, "silent as well");
  (void)UTLLoggerFilterMask();  // waits for the queued lines
  std::vector<std::string> lines;
  for (const auto& l : platform::SystemLog::capturedLines()) lines.push_back(l.text);
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[Measurement][I-ACS030001] ERROR Method x should execute on background thread"), std::string::npos)
      << lines[0];
  // Contexts follow the message after a colon, separated by commas.
  EXPECT_NE(lines[1].find("[Measurement][I-ACS000012] WARNING Warn: a, 5"), std::string::npos) << lines[1];
}

TEST(Hooks, DefaultsUntilInstalled) {
  auto hooks = MSRAnalyticsHooks::current();
  EXPECT_FALSE(hooks->isAnalyticsInterfacePresent());
  EXPECT_EQ(hooks->consentSignals(), "");
  EXPECT_FALSE(hooks->isAnalyticsStorageDenied());
  EXPECT_EQ(hooks->loadTimestamp(), 0);
  // Overrides a single hook; the others keep the defaults of the base class.
  struct Installed : MSRAnalyticsHooks {
    std::string consentSignals() const override { return "G1--"; }
  };
  MSRAnalyticsHooks::install(std::make_shared<Installed>());
  EXPECT_EQ(MSRAnalyticsHooks::current()->consentSignals(), "G1--");
  // Installing null brings the defaults back, which also cleans up for later tests.
  MSRAnalyticsHooks::install(nullptr);
  EXPECT_EQ(MSRAnalyticsHooks::current()->consentSignals(), "");
}

}  // namespace
}  // namespace analytics
