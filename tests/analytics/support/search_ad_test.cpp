/*
 * Drives the search ad reporter through whole look-ups against a fake attribution service, a
 * manual clock and recording hooks. Advancing the clock to the reporter's alarm sends a request to
 * the fake, whose reply ends up in the persisted configuration and, for an accepted attribution,
 * in one "_cmp" event. The tests therefore advance the clock, drain the worker queue and then spin
 * the main loop until the expected state shows. The service has to be installed before the
 * reporter starts, or no look-up is scheduled.
 */
#include "analytics/support/search_ad.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "analytics/base/hooks.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/container.h"
#include "tests/analytics/support/support_fixture.h"
#include "tests/support/run_loop_wait.h"

namespace analytics {
namespace {

using supporttest::RecordingSink;

struct RecordedEvent {
  std::string origin;
  std::string name;
  platform::Dictionary parameters;
};

// Keeps a copy of each internal event under a lock. The trailing optional number is dropped, so no
// test here can check it.
class RecordingHooks final : public MSRAnalyticsHooks {
 public:
  void logInternalEvent(const std::string& origin, const std::string& name, const platform::Dictionary& parameters,
                        std::optional<double>) override {
    platform::MutexLock lock(mutex_);
    events_.push_back({origin, name, parameters});
  }
  std::vector<RecordedEvent> events() const {
    platform::MutexLock lock(mutex_);
    return events_;
  }

 private:
  mutable platform::Mutex mutex_;
  std::vector<RecordedEvent> events_ PL_GUARDED_BY(mutex_);
};

struct FakeClient : platform::Object {
  std::string description() const override { return "<FakeClient>"; }
};

// The attribution service as a platform that has it would register it; `answer` decides each reply.
struct FakeAttributionService {
  using Answer = std::function<void(const MSRAttributionBlock&)>;
  // Made on first use and not deleted, because the registered implementation keeps a raw `this`
  // for the rest of the program.
  static FakeAttributionService& shared() {
    static FakeAttributionService* service = new FakeAttributionService();
    return *service;
  }
  // Sets the answer and resets the count before registering the class, so a look-up that finds the
  // class meets the new answer.
  void install(Answer a) {
    {
      platform::MutexLock lock(mutex);
      answer = std::move(a);
      requests = 0;
    }
    platform::RuntimeClass c{.name = kMSRAttributionClientClass};
    c.classOperations["sharedClient"] = [client = client](const platform::Array&) {
      return platform::Value(std::static_pointer_cast<platform::Object>(client));
    };
    platform::ClassRegistry::shared().registerClass(std::move(c));
  }
  // Removes the class alone; the implementation and the last answer stay in place until the next
  // install.
  void uninstall() { platform::ClassRegistry::shared().unregisterClass(kMSRAttributionClientClass); }
  int requestCount() {
    platform::MutexLock lock(mutex);
    return requests;
  }

  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  platform::Mutex mutex;
  Answer answer PL_GUARDED_BY(mutex);
  int requests PL_GUARDED_BY(mutex) = 0;

 private:
  FakeAttributionService() {
    platform::ImplementationTable::shared().registerOriginal(
        {kMSRAttributionClientClass, kMSRAttributionRequestSelector, false},
        platform::makeImplementation([this](void*, const platform::Array& arguments) {
          auto block = arguments.at(0).objectAs<MSRAttributionBlock>();
          Answer a;
          {
            // The answer is copied under the lock and run after its release, so it may itself call
            // into the service, for instance `requestCount()`, without waiting on a lock its own
            // thread holds.
            platform::MutexLock lock(mutex);
            ++requests;
            a = answer;
          }
          if (block && a) a(*block);
          return platform::Value();
        }));
  }
};

// Builds a reply with the details nested under "Version3.1". An empty name or keyword leaves its
// key out, while the id is set even when empty.
platform::Value attribution(bool attributed, const std::string& name, const std::string& keyword,
                            const std::string& id) {
  platform::Dictionary details;
  details.set("iad-attribution", platform::Value(attributed));
  if (!name.empty()) details.set("iad-campaign-name", platform::Value(name));
  if (!keyword.empty()) details.set("iad-keyword", platform::Value(keyword));
  details.set("iad-campaign-id", platform::Value(id));
  platform::Dictionary outer;
  outer.set("Version3.1", platform::Value(details));
  return platform::Value(outer);
}

class SearchAdTest : public testing::Test {
 protected:
  void SetUp() override {
    // One directory for the whole test program, made by the first test. Stored settings can
    // outlive a test, so each test takes a numbered suite of its own below.
    static const std::string home = [] {
      char tmpl[] = "/tmp/msr-searchad-XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }();
    platform::Container::setRoot(home);
    platform::Clock::setCurrent(clock_);
    MSRMonitor::shared().setSink(sink_);
    MSRAnalyticsHooks::install(hooks_);
    static int suiteNumber = 0;
    suite_ = "searchad.suite." + std::to_string(++suiteNumber);
    config_ = MSRPersistedConfig::initWithSuiteName(suite_);
  }
  void TearDown() override {
    FakeAttributionService::shared().uninstall();
    MSRAnalyticsHooks::install(nullptr);
    MSRMonitor::shared().setSink(nullptr);
    // Lets work already queued finish while the manual clock is still installed.
    onWorker([] {});
    platform::Clock::setCurrent(nullptr);
  }
  void onWorker(const std::function<void()>& fn) { worker_->sync(fn); }
  // Creates, enables and starts the reporter in one block on the worker. Returns null when
  // `create` refuses, and then nothing is started.
  std::shared_ptr<MSRSearchAdReporter> startReporter() {
    std::shared_ptr<MSRSearchAdReporter> reporter;
    onWorker([&] {
      reporter = MSRSearchAdReporter::create(worker_, config_);
      if (!reporter) return;
      reporter->setSearchAdReporterEnabled(true);
      reporter->start();
    });
    return reporter;
  }
  // Looks through everything since the last `clear()`, so a code logged earlier in the test also
  // matches.
  bool logged(std::int64_t code) const {
    for (const auto& l : sink_->lines()) {
      if (l.code == code) return true;
    }
    return false;
  }
  // Lets the due alarm fire and the worker finish what it queued.
  void fireAfter(double seconds) {
    clock_->advance(seconds);
    // The first wait covers blocks already queued when the alarm fires, the second those that they
    // queued in turn.
    onWorker([] {});
    onWorker([] {});
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'700'000'000.0);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<RecordingHooks> hooks_ = std::make_shared<RecordingHooks>();
  std::shared_ptr<platform::DispatchQueue> worker_ = platform::DispatchQueue::serial("search ad worker");
  std::string suite_;
  std::shared_ptr<MSRPersistedConfig> config_;
};

TEST_F(SearchAdTest, WithoutThePlatformServiceTheReporterNeverStarts) {
  auto reporter = startReporter();
  ASSERT_NE(reporter, nullptr);
  EXPECT_TRUE(logged(32003));
  // The alarm object exists but has no time set, and the retry count stays 0 as no look-up was
  // made.
  EXPECT_FALSE(reporter->alarm()->scheduledTimestamp());
  EXPECT_EQ(config_->searchAdRetryCount(), 0);
}

TEST_F(SearchAdTest, AnAttributedAnswerIsRecordedAndLoggedOnce) {
  FakeAttributionService::shared().install(
      [](const MSRAttributionBlock& reply) { reply(attribution(true, "Spring", "audio books", "42"), {}); });
  // A first open at 5000 ms gives the click_timestamp 4999 expected below, one millisecond
  // earlier.
  config_->setFirstOpenTimestampMilliseconds(5000);
  auto reporter = startReporter();
  ASSERT_NE(reporter, nullptr);
  EXPECT_TRUE(logged(32006));
  fireAfter(0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !hooks_->events().empty() && !reporter->alarm(); }));
  auto events = hooks_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].origin, "auto");
  EXPECT_EQ(events[0].name, "_cmp");
  platform::Dictionary expected;
  expected.set("source", platform::Value("Apple"));
  expected.set("medium", platform::Value("search"));
  expected.set("campaign", platform::Value("Spring"));
  expected.set("term", platform::Value("audio books"));
  expected.set("click_timestamp", platform::Value(std::int64_t{4999}));
  EXPECT_EQ(events[0].parameters, expected);
  EXPECT_EQ(config_->searchAdCampaignValue(), platform::Value(true));
  // A successful look-up counts too, hence 1. The look-up time is the clock's start, because
  // `fireAfter(0)` did not move it.
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  EXPECT_EQ(config_->lastSearchAdLookUpTimestamp(), 1'700'000'000.0);

  // A second answer records nothing more.
  reporter->logCampaignEvent(true, "Other", "");
  EXPECT_TRUE(logged(32008));
  EXPECT_EQ(hooks_->events().size(), 1u);
  // The next launch makes no reporter.
  EXPECT_EQ(startReporter(), nullptr);
  EXPECT_TRUE(logged(32002));
}

TEST_F(SearchAdTest, ANoAnswerStopsWithoutAnEventAndClickTimeNeedsAFirstOpen) {
  FakeAttributionService::shared().install(
      [](const MSRAttributionBlock& reply) { reply(attribution(false, "", "", "7"), {}); });
  auto reporter = startReporter();
  fireAfter(0);
  // Nil means no answer yet; a negative answer is stored as false, which ends the wait.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !config_->searchAdCampaignValue().isNil(); }));
  EXPECT_EQ(config_->searchAdCampaignValue(), platform::Value(false));
  EXPECT_TRUE(hooks_->events().empty());
  sink_->clear();
  EXPECT_EQ(startReporter(), nullptr);
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_EQ(sink_->lines()[0].code, 32002);

  // Attributed without a name, keyword or first open: source and medium only.
  auto other = MSRPersistedConfig::initWithSuiteName(suite_ + ".other");
  std::shared_ptr<MSRSearchAdReporter> second;
  onWorker([&] { second = MSRSearchAdReporter::create(worker_, other); });
  // The fresh suite holds no answer, so this reporter could be made. No first open means no
  // click_timestamp, and the empty strings leave out campaign and term.
  second->logCampaignEvent(true, "", "");
  EXPECT_TRUE(logged(32009));
  ASSERT_EQ(hooks_->events().size(), 1u);
  EXPECT_EQ(hooks_->events()[0].parameters.size(), 2u);
}

TEST_F(SearchAdTest, TenFailedDaysStopTheLookUpsForGood) {
  FakeAttributionService::shared().install([](const MSRAttributionBlock& reply) {
    reply({}, platform::Value(platform::Error("attribution", 1)));
  });
  auto reporter = startReporter();
  fireAfter(0);
  for (int day = 1; day <= 10; ++day) {
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return config_->searchAdRetryCount() == day; })) << day;
    // The new count can show before the worker has set the next alarm, so the worker is drained
    // before the alarm's time is read.
    onWorker([] {});
    // Days 1 to 9 each fire the following look-up; with the first one before the loop that makes
    // 10 requests.
    if (day < 10) {
      EXPECT_EQ(reporter->alarm()->scheduledTimestamp()->secondsSince1970, clock_->now() + 86400) << day;
      fireAfter(86400);
    }
  }
  onWorker([] {});
  EXPECT_TRUE(logged(32010));
  EXPECT_TRUE(logged(32007));
  EXPECT_EQ(reporter->alarm(), nullptr);
  EXPECT_EQ(FakeAttributionService::shared().requestCount(), 10);

  // The count survives a new configuration over the same suite; no reporter on the next launch.
  clock_->advance(5);  // lets the write-behind flush
  auto reloaded = MSRPersistedConfig::initWithSuiteName(suite_);
  EXPECT_EQ(reloaded->searchAdRetryCount(), 10);
  // `startReporter` uses `config_`, so the refusal rests on the count read back and not on the old
  // object.
  config_ = reloaded;
  EXPECT_EQ(startReporter(), nullptr);
}

// The reply says attributed, yet the name "CampaignName" with the id "1234567890" is not taken as
// a result: no event is logged and the stored value stays nil, so look-ups go on.
TEST_F(SearchAdTest, ThePlaceholderAnswerIsRetriedADayLater) {
  FakeAttributionService::shared().install([](const MSRAttributionBlock& reply) {
    reply(attribution(true, "CampaignName", "", "1234567890"), {});
  });
  auto reporter = startReporter();
  fireAfter(0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return logged(32012); }));
  onWorker([] {});
  EXPECT_TRUE(hooks_->events().empty());
  EXPECT_TRUE(config_->searchAdCampaignValue().isNil());
  EXPECT_EQ(reporter->alarm()->scheduledTimestamp()->secondsSince1970, clock_->now() + 86400);
  // 86399 seconds is one short of the day, so the count is still 1; one more second makes 86400
  // and brings the second request.
  fireAfter(86399);
  EXPECT_EQ(FakeAttributionService::shared().requestCount(), 1);
  fireAfter(1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([] { return FakeAttributionService::shared().requestCount() == 2; }));
  onWorker([] {});
  EXPECT_EQ(config_->searchAdRetryCount(), 2);
}

TEST_F(SearchAdTest, ALookUpThreeHoursAfterTheLastWaitsTheRestOfTheDay) {
  FakeAttributionService::shared().install([](const MSRAttributionBlock&) {});
  // Three hours are 10800 seconds, and 86400 - 10800 = 75600 remain of the day.
  config_->setLastSearchAdLookUpTimestamp(clock_->now() - 3 * 3600);
  auto reporter = startReporter();
  EXPECT_EQ(reporter->alarm()->scheduledTimestamp()->secondsSince1970, clock_->now() + 75600);
  // Scheduling again while pending changes nothing; disabling cancels.
  onWorker([&] { reporter->scheduleSearchAdReport(); });
  EXPECT_TRUE(logged(32005));
  onWorker([&] {
    reporter->setSearchAdReporterEnabled(false);
    reporter->scheduleSearchAdReport();
  });
  EXPECT_FALSE(reporter->alarm()->scheduledTimestamp());
  onWorker([&] { reporter->cancelScheduling(); });
  // Cleared so that 32013 must come from the next call, which schedules while the reporter is
  // still disabled.
  sink_->clear();
  onWorker([&] { reporter->scheduleSearchAdReport(); });
  EXPECT_TRUE(logged(32013));
}

TEST_F(SearchAdTest, MissingQueueOrConfigurationMakesNoReporter) {
  // A null argument gives a null reporter and a logged code, so callers have to check the result.
  EXPECT_EQ(MSRSearchAdReporter::create(nullptr, config_), nullptr);
  EXPECT_EQ(MSRSearchAdReporter::create(worker_, nullptr), nullptr);
  EXPECT_TRUE(logged(32000));
  EXPECT_TRUE(logged(32001));
}

}  // namespace
}  // namespace analytics
