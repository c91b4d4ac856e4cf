// Event sampling over a real measurement store and a remote configuration built from configuration
// bytes; the random source is scripted so each roll's outcome is chosen by the test, and the kept
// events are checked through protoc's own decoder.
#include "analytics/engine/event_sampler.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/base/persisted_config.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

constexpr const char* kAppID = "1:123:ios:abc";
constexpr std::int64_t kDay = 86'400'000;                     // one day in ms
constexpr std::int64_t kDay20000 = 20'000 * kDay;             // midnight starting day index 20000

class EventSamplerTest : public testing::Test {
 protected:
  void SetUp() override {
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.sampling"), nullptr);
    ASSERT_TRUE(db);
  }

  // Sampling on, with these extra configuration lines (text format).
  void configure(const std::string& lines, bool samplingOn = true) {
    rc = test::remoteConfigFromText(
        db, (samplingOn ? test::setting("measurement.event_sampling_enabled", "1") : std::string()) + lines, kAppID);
    ASSERT_TRUE(rc);
  }
  static std::string rate(const std::string& name, std::int64_t r) {
    return "event_config { name: \"" + name + "\" sampling_rate: " + std::to_string(r) + " }\n";
  }

  void addAggregates(const std::string& name, std::int32_t lastBundledDay = 0, double lastBundledTimestamp = 0) {
    auto a = MSREventAggregates::init(name, 0, 0, 0, 0);
    ASSERT_TRUE(a);
    a->setLastBundledDay(lastBundledDay);
    a->setLastBundledTimestamp(lastBundledTimestamp);
    ASSERT_TRUE(updateEventAggregates(*db, a.get(), nullptr));
  }
  std::shared_ptr<MSREventAggregates> aggregates(const std::string& name) {
    return eventAggregatesWithName(*db, name, nullptr);
  }

  // A sampler whose rolls come from `rolls` (fails the test when it runs out).
  MSREventSampler sampler() {
    return MSREventSampler(db, rc, [this](std::uint32_t bound) -> std::uint32_t {
      bounds.push_back(bound);
      if (rolls.empty()) {
        ADD_FAILURE() << "unexpected roll";
        return 1;
      }
      auto r = rolls.front();
      rolls.pop_front();
      return r;
    });
  }

  static std::shared_ptr<MSRPBEvent> event(const std::string& name, std::int64_t ms,
                                           std::optional<std::int64_t> previousMs = std::nullopt,
                                           platform::Array params = {}) {
    return MSRPBMakeEvent(name, ms, previousMs, params);
  }
  static platform::Value intParam(const std::string& name, std::int64_t v) {
    auto p = MSRPBEventParam::initWithMessageInfo();
    MSRPBSetString(*p, kMSRPBParamName, name);
    MSRPBSetInt64(*p, kMSRPBParamInt, v);
    return platform::Value(std::move(p));
  }
  // The event as protoc reads it.
  static std::string decoded(const MSRPBEvent& e) {
    auto bytes = e.protoBuffer();
    EXPECT_TRUE(bytes);
    return test::protocDecode("Event", bytes.value_or(std::vector<std::uint8_t>{}));
  }
  static std::string paramText(const std::string& name, std::int64_t v) {
    return "params {\n  name: \"" + name + "\"\n  int_value: " + std::to_string(v) + "\n}";
  }
  static int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
    return n;
  }

  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRRemoteConfig> rc;
  std::deque<std::uint32_t> rolls;
  std::vector<std::uint32_t> bounds;
};

TEST(EventSamplerDayIndex, TruncatesTowardZeroWithTheAccountOffset) {
  struct Case {
    double seconds;
    std::int32_t tzMinutes;
    std::int32_t day;
  };
  const Case cases[] = {
      {0, 0, 0},
      {86'399.9, 0, 0},
      {86'400, 0, 1},
      {-1, 0, 0},  // toward zero, not down
      {-86'400.5, 0, -1},
      {86'400 - 3'600, 60, 1},       // +60 min moves 23:00 into the next day
      {86'400 + 100, -900, 0},       // -15 h moves it back
      {1e300, 0, std::numeric_limits<std::int32_t>::max()},
      {-1e300, 0, std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MSREventSampler::dayIndex(c.seconds, c.tzMinutes), c.day) << c.seconds << " " << c.tzMinutes;
  }
}

TEST(EventSamplerRandom, SystemSourceStaysBelowItsBound) {
  EXPECT_EQ(MSRSystemUniformRandom(1), 0u);
  bool sawZero = false, sawTop = false;
  for (int i = 0; i < 2000; ++i) {
    auto r = MSRSystemUniformRandom(4);
    ASSERT_LT(r, 4u);
    sawZero |= r == 0;
    sawTop |= r == 3;
  }
  EXPECT_TRUE(sawZero && sawTop);
}

// Rate 10: the first of a day stays (with "_efs" when its roll lost), later ones only when they win;
// a lost roll records the complex event ID; the aggregates row keeps the sampling state.
TEST_F(EventSamplerTest, FirstOfTheDayAlwaysStaysAndLaterOnesOnlyOnAWonRoll) {
  configure(rate("level_up", 10));
  addAggregates("level_up");
  const std::int64_t t0 = kDay20000 + 1000;
  std::vector<std::shared_ptr<MSRPBEvent>> in = {
      event("level_up", t0, t0 - 2 * kDay),                                    // lost, first of day 20000
      event("level_up", t0 + 1000, t0, platform::Array{intParam("_eid", 77)}),  // lost, same day: dropped
      event("level_up", t0 + 2000, t0 + 1000),                                 // won
      event("level_up", t0 + 3000, t0 + 2000, platform::Array{intParam("_eid", 78)}),  // lost: dropped
      event("level_up", t0 + kDay, t0 + 3000),                                 // lost, first of day 20001
  };
  rolls = {3, 9, 0, 5, 1};
  platform::Error error;
  auto kept = sampler().sampleEvents(in, &error);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(rolls.empty());
  EXPECT_EQ(bounds, (std::vector<std::uint32_t>(5, 10)));
  ASSERT_EQ(kept->size(), 3u);
  EXPECT_EQ((*kept)[0], in[0]);
  EXPECT_EQ((*kept)[1], in[2]);
  EXPECT_EQ((*kept)[2], in[4]);

  const std::string first = decoded(*(*kept)[0]);
  EXPECT_NE(first.find(paramText("_sr", 10)), std::string::npos) << first;
  EXPECT_NE(first.find(paramText("_efs", 1)), std::string::npos) << first;
  const std::string won = decoded(*(*kept)[1]);
  EXPECT_NE(won.find(paramText("_sr", 10)), std::string::npos) << won;
  EXPECT_EQ(won.find("_efs"), std::string::npos) << won;
  const std::string nextDay = decoded(*(*kept)[2]);
  EXPECT_NE(nextDay.find(paramText("_efs", 1)), std::string::npos) << nextDay;

  auto a = aggregates("level_up");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->lastBundledDay(), 20001);
  EXPECT_DOUBLE_EQ(a->lastBundledTimestamp(), static_cast<double>(t0 + kDay) / 1000.0);
  EXPECT_EQ(a->lastSamplingRate(), 10);
  EXPECT_TRUE(a->lastExemptFromSampling());
  // 77 was cleared by the won roll; 78 stays, as the exempt event does not clear it.
  EXPECT_EQ(a->lastSampledComplexEventID(), std::optional<std::int64_t>(78));
}

// A stored day of 0 is replaced by the day of the event's previous timestamp.
TEST_F(EventSamplerTest, StoredDayZeroFallsBackToThePreviousTimestampsDay) {
  configure(rate("level_up", 10));
  struct Case {
    std::optional<std::int64_t> previousMs;
    bool kept;
  };
  const std::int64_t t = kDay20000 + 5000;
  const Case cases[] = {
      {kDay20000 + 10, false},   // previous on the same day: not the first of the day
      {kDay20000 - 10, true},    // previous the day before: exempt
      {std::nullopt, true},      // no previous: day 0 differs
  };
  for (const auto& c : cases) {
    addAggregates("level_up", 0, 0);
    rolls = {4};
    auto kept = sampler().sampleEvents({event("level_up", t, c.previousMs)}, nullptr);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), c.kept ? 1u : 0u);
    auto a = aggregates("level_up");
    EXPECT_EQ(a->lastBundledDay(), c.kept ? 20000 : 0);
    EXPECT_EQ(a->lastExemptFromSampling(), c.kept);
    ASSERT_TRUE(updateEventAggregates(*db, MSREventAggregates::init("level_up", 0, 0, 0, 0).get(), nullptr));
  }
}

// Rates outside 2-65535, a missing rate or sampling switched off: every event stays untouched and
// no roll is made; the bundled time and day are still recorded.
TEST_F(EventSamplerTest, NoSamplingWithoutAUsableRate) {
  struct Case {
    std::string config;
    bool samplingOn;
    bool logsInvalidRate;
  };
  const Case cases[] = {
      {rate("level_up", 1), true, true},
      {rate("level_up", 0), true, true},
      {rate("level_up", 70000), true, true},
      {"event_config { name: \"level_up\" }\n", true, false},
      {rate("level_up", 10), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    configure(c.config, c.samplingOn);
    addAggregates("level_up", 19'000, 1.0);
    (void)capture.sink->take();
    auto e = event("level_up", kDay20000 + 1);
    const std::string before = decoded(*e);
    auto kept = sampler().sampleEvents({e}, nullptr);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(decoded(*(*kept)[0]), before);
    EXPECT_TRUE(bounds.empty());
    auto codes = capture.sink->codes();
    EXPECT_EQ(std::find(codes.begin(), codes.end(), 23154) != codes.end(), c.logsInvalidRate);
    auto a = aggregates("level_up");
    EXPECT_EQ(a->lastBundledDay(), 20000);
    EXPECT_DOUBLE_EQ(a->lastBundledTimestamp(), static_cast<double>(kDay20000 + 1) / 1000.0);
  }
}

TEST_F(EventSamplerTest, NamelessEventsAreDroppedAndExistingParametersKept) {
  configure(rate("level_up", 10));
  addAggregates("level_up");
  (void)capture.sink->take();
  auto nameless = event("", kDay20000);
  auto withRate = event("level_up", kDay20000 + 1, std::nullopt, platform::Array{intParam("_sr", 3)});
  rolls = {0};
  auto kept = sampler().sampleEvents({nameless, withRate}, nullptr);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  const std::string text = decoded(*(*kept)[0]);
  EXPECT_EQ(countOf(text, "\"_sr\""), 1) << text;
  EXPECT_NE(text.find(paramText("_sr", 3)), std::string::npos) << text;
  auto lines = capture.sink->take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].code, 23155);
  EXPECT_EQ(lines[0].message, "Dropping event at sampling. Event has no name");
  EXPECT_EQ(lines[1].code, 23156);
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[1].contexts, platform::Array{platform::Value("_sr")});
}

// Events without an aggregates row are sampled all the same (their stored day counts as 0); no row
// is created for them.
TEST_F(EventSamplerTest, EventsWithoutARowAreSampledWithoutState) {
  configure(rate("level_up", 2));
  rolls = {1, 1};
  auto sameDay = event("level_up", kDay20000 + 10, kDay20000 + 5);
  auto dayBefore = event("level_up", kDay20000 + 20, kDay20000 - 5);
  auto kept = sampler().sampleEvents({sameDay, dayBefore}, nullptr);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0], dayBefore);
  EXPECT_NE(decoded(*dayBefore).find(paramText("_efs", 1)), std::string::npos);
  EXPECT_FALSE(aggregates("level_up"));
}

TEST_F(EventSamplerTest, AStoreFailureAnswersNothingWithTheError) {
  configure(rate("level_up", 10));
  addAggregates("level_up");
  {
    test::Connection other(MSRApplicationSupportPath(kMSRDatabaseFileName));
    ASSERT_EQ(other.exec("CREATE TRIGGER keep_events BEFORE UPDATE ON events BEGIN SELECT RAISE(ABORT, 'kept'); END"), 0);
    ASSERT_EQ(other.exec("CREATE TRIGGER keep_new_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'kept'); END"),
              0);
  }
  (void)capture.sink->take();
  rolls = {0};
  platform::Error error;
  auto kept = sampler().sampleEvents({event("level_up", kDay20000)}, &error);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(error.isSet());
  auto codes = capture.sink->codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 23152), codes.end());
}

}  // namespace
}  // namespace analytics
