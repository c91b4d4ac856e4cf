/*
 * Checks the traffic between the crash reporter and an analytics component in both directions:
 * analytics events become lines in the session log, and a crash becomes an analytics event. The
 * fixture starts a crash context in a temporary directory, because breadcrumbs go through its
 * logging queue into the log file there. A test plays the analytics side by calling the recorded
 * listener itself, drains the queue, and only then decodes the file; reading sooner could miss a
 * line still waiting to be written.
 */
#include "services/crash/reports/analytics_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/dispatch/queue.h"
#include "services/core/app/app.h"
#include "services/core/app/logger.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/record_file.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// The analytics component as the crash reporter sees it: records what it is asked.
class RecordingAnalytics final : public services::VUROzudoridiInterop {
 public:
  struct Event {
    std::string origin;
    std::string name;
    platform::Dictionary parameters;
  };
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Dictionary& parameters) override {
    events.push_back({origin, name, parameters});
  }
  void registerAnalyticsListener(std::function<void(const std::string&, const platform::Dictionary&)> listener,
                                 const std::string& origin) override {
    // The listener is kept and not called, so a test decides when an event arrives by invoking it
    // directly.
    listeners.emplace_back(origin, std::move(listener));
  }
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::function<void(const std::string&, const platform::Dictionary&)>>> listeners;
};

class CRSAnalyticsManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the trailing X characters in place.
    char pattern[] = "/tmp/crs-analytics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "report");
    CRSContextInitData data;
    data.reportPath = (root_ / "report").string();
    data.rootPath = root_.string();
    data.sessionId = "0123456789abcdef0123456789abcdef";
    data.documentsPath = root_.string();
    CRSContextSetup setup;
    setup.userLoggingInit = CRSUserLoggingInitFromContext;
    ASSERT_TRUE(CRSContextInitialize(data, setup));
    // The context may become ready after the call above has returned, so the main loop turns until
    // it says so.
    ASSERT_TRUE(testsupport::runMainLoopUntil([] { return CRSContextIsInitialized(); }));
  }
  void TearDown() override {
    // The empty synchronous block returns once the blocks queued before it have run, so no log
    // write is still under way when the directory is deleted.
    CRSContextLoggingQueue()->sync([] {});
    fs::remove_all(root_);
  }
  // Answers the log messages in file order, or nothing when the file cannot be read. Sections of
  // other kinds are skipped.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    const auto all = CRSFileReadSections((root_ / "report" / kCRSLogAFile).c_str(), false);
    if (!all) return lines;
    for (const auto& section : *all) {
      if (section.contains(kCRSSectionLog)) {
        // Messages are stored as hex text, so they are decoded before a test compares them.
        lines.push_back(*CRSFileHexDecodeString(section[kCRSSectionLog]["msg"].get<std::string>().c_str()));
      }
    }
    return lines;
  }

  fs::path root_;
};

TEST_F(CRSAnalyticsManagerTest, EventsFromTheListenerBecomeBreadcrumbLines) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  auto manager = std::make_shared<CRSAnalyticsManager>(analytics);
  manager->registerAnalyticsListener();
  // Registering twice must leave one listener; with two, each event would be logged twice.
  manager->registerAnalyticsListener();
  ASSERT_EQ(analytics->listeners.size(), 1u);
  EXPECT_EQ(analytics->listeners[0].first, "clx");
  analytics->listeners[0].second("screen_view", platform::Dictionary{{"screen", "Library"}});
  analytics->listeners[0].second("play", platform::Dictionary{});
  CRSContextLoggingQueue()->sync([] {});
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            R"($A$:{"name":"screen_view","parameters":{"screen":"Library"}})",
                            R"($A$:{"name":"play","parameters":{}})",
                        }));
  // A value JSON cannot carry: nothing written.
  analytics->listeners[0].second("bad", platform::Dictionary{{"when", platform::Value(platform::Date{1})}});
  // Without this second drain the unchanged count could just mean that the line had not been
  // written yet.
  CRSContextLoggingQueue()->sync([] {});
  EXPECT_EQ(logLines().size(), 2u);
}

TEST_F(CRSAnalyticsManagerTest, ACrashIsLoggedAsAppExceptionWithMilliseconds) {
  auto analytics = std::make_shared<RecordingAnalytics>();
  CRSAnalyticsManager::logCrashWithTimeStamp(1700000000.5, analytics);
  ASSERT_EQ(analytics->events.size(), 1u);
  EXPECT_EQ(analytics->events[0].origin, "clx");
  EXPECT_EQ(analytics->events[0].name, "_ae");
  // Seconds become whole milliseconds with the fraction kept: 1700000000.5 * 1000 is
  // 1700000000500. Cutting to whole seconds first would end in 000.
  EXPECT_EQ(analytics->events[0].parameters.get("timestamp").integerValue(), 1700000000500);
  EXPECT_EQ(analytics->events[0].parameters.get("fatal").integerValue(), 1);
}

TEST_F(CRSAnalyticsManagerTest, WithoutAnalyticsTheRegistrationSaysSo) {
  services::DIRAzilyLoggerLevel(7);  // the line is a debug line
  utilities_test::LoggerCapture capture;
  auto manager = std::make_shared<CRSAnalyticsManager>(nullptr);
  manager->registerAnalyticsListener();
  // A null component has to be accepted here too; the call only needs to return.
  CRSAnalyticsManager::logCrashWithTimeStamp(1.0, nullptr);
  const auto lines = capture.texts();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("[Vadizeridar:Crash:Reports:Event] Didezidi Analytics SDK not detected. Crash-free "
                          "statistics and breadcrumbs will not be reported");
  }));
  EXPECT_TRUE(logLines().empty());
  // The level is not tied to the fixture, so it is lowered again to keep debug lines out of later
  // tests.
  services::DIRAzilyLoggerLevel(5);
}

}  // namespace
