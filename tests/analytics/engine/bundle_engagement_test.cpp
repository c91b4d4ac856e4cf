// The session and engagement step of bundling over a real store: "_lte" adds up "_et" over groups
// with "_fr" events left out, a session start rewrites "_se" and clears the session counts, and the
// bundle's user properties are checked through protoc's own decoder.
#include "analytics/engine/bundle_engagement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/event.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kNow = 1'700'000'000.0;
// The same moment as kNow, in milliseconds. Stored properties use seconds and bundle entries
// milliseconds, so the two constants must change together.
constexpr std::int64_t kNowMillis = 1'700'000'000'000;

// The engine's property store: writes straight to the table, or fails when told to.
struct StoringEngine final : MSRBundleEngagementEngine {
  explicit StoringEngine(MSRDatabase& db) : db(db) {}
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& attribute) override {
    // Recorded even when the store is told to fail, so a test can tell a failed attempt from no
    // attempt at all.
    stored.push_back(attribute);
    return !fail && updateUserAttribute(db, attribute.get(), nullptr);
  }
  MSRDatabase& db;
  bool fail = false;
  std::vector<std::shared_ptr<MSRUserAttribute>> stored;
};

// Runs the engagement step against a real database. A test places earlier totals with store(),
// builds a group of raw events and a bundle, runs the step, and then compares both the stored
// totals and the bundle's entries. The clock stands at kNow, so an entry written by the step
// carries kNowMillis and is easy to tell from an older one.
class BundleEngagementTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.engagement"), nullptr);
    ASSERT_TRUE(db);
    auto rc = test::remoteConfigFromText(db, "", kAppID);
    ASSERT_TRUE(rc);
    MSRRemoteConfig::setCurrent(rc);
    audience = std::make_unique<MSRAudience>(db);
    engine = std::make_unique<StoringEngine>(*db);
  }
  void TearDown() override {
    MSRRemoteConfig::setCurrent(nullptr);
    platform::Clock::setCurrent(nullptr);
  }

  std::shared_ptr<MSRRawEventData> raw(const std::string& name, platform::Dictionary params = {}) {
    // Built in memory and never inserted, because the step receives its group as an argument. The
    // rising row ID keeps the events of a test apart.
    auto e = MSREvent::init("app", false, name, kNow - 10, 0, params);
    EXPECT_TRUE(e);
    return MSRRawEventData::init(e, ++rowID, 7);
  }
  void store(const std::string& name, std::shared_ptr<MSRValue> value) {
    // Dated 100 s before kNow, so a property that the step rewrites shows a newer time.
    auto a = MSRUserAttribute::init("auto", name, std::move(value), kNow - 100);
    ASSERT_TRUE(a);
    ASSERT_TRUE(updateUserAttribute(*db, a.get(), nullptr));
  }
  std::optional<std::int64_t> storedInt(const std::string& name) {
    auto a = userAttributeWithName(*db, name, nullptr);
    // A missing property, one without a value and one that is not an integer all give nullopt.
    if (!a || !a->value() || !a->value()->isInt64()) return std::nullopt;
    return a->value()->int64Value();
  }
  static std::shared_ptr<MSRPBMeasurementBundle> bundle(const std::string& text) {
    return MSRPBMeasurementBundle::initWithBuffer(test::protocEncode("MeasurementBundle", text));
  }
  // protoc's reading of the bundle next to its reading of the expected text.
  static void expectBundle(const MSRPBMeasurementBundle& actual, const std::string& expected) {
    auto bytes = actual.protoBuffer();
    ASSERT_TRUE(bytes);
    // The expected text is encoded and decoded again, so both sides have the same layout. The
    // order of repeated entries still counts, which lets tests tell an entry rewritten in place
    // from one added at the end.
    EXPECT_EQ(test::protocDecode("MeasurementBundle", *bytes),
              test::protocDecode("MeasurementBundle", test::protocEncode("MeasurementBundle", expected)));
  }

  // First member, so that the directory exists before the database opens and is removed after the
  // database is released.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kNow, 5'000.0);
  std::shared_ptr<MSRDatabase> db;
  std::unique_ptr<MSRAudience> audience;
  std::unique_ptr<StoringEngine> engine;
  std::int64_t rowID = 0;
};

// With firstRun the event also carries "_fr", which keeps its "_et" out of the total.
platform::Dictionary et(std::int64_t ms, bool firstRun = false) {
  platform::Dictionary d;
  d.set("_et", platform::Value(static_cast<long long>(ms)));
  if (firstRun) d.set("_fr", platform::Value(1LL));
  return d;
}

std::string attribute(const std::string& name, std::int64_t value, std::int64_t setMillis) {
  return "user_attributes { set_timestamp_millis: " + std::to_string(setMillis) + " name: \"" + name +
         "\" int_value: " + std::to_string(value) + " }\n";
}
// Its set time of 2 differs from kNowMillis, so a comparison fails if the step touches this entry.
const std::string kColor = "user_attributes { set_timestamp_millis: 2 name: \"color\" string_value: \"red\" }\n";

TEST_F(BundleEngagementTest, LifetimeEngagementAddsUpEngagementTimeWithoutFirstRunEvents) {
  store("_lte", MSRValue::initWithInt64(1000));
  store("_se", MSRValue::initWithInt64(7));
  // The bundle already lists "_lte": its entry is rewritten in place, other properties untouched.
  auto b = bundle(attribute("_lte", 1000, 1) + kColor);
  ASSERT_TRUE(b);
  // 100 + 25 = 125 is added to the stored 1000. The 50 ms are skipped because of "_fr", and "shop"
  // has no "_et" to add.
  MSREvaluationTimeFromRawEvents(*db, *audience, *engine,
                                 {raw("_e", et(100)), raw("_e", et(50, true)), raw("shop"), raw("_e", et(25))}, *b);
  EXPECT_EQ(storedInt("_lte"), 1125);
  EXPECT_EQ(storedInt("_se"), 7);  // no session start: the session total is left alone
  // A single write, for "_lte"; without "_s" in the group nothing is written to "_se".
  ASSERT_EQ(engine->stored.size(), 1u);
  EXPECT_EQ(engine->stored[0]->origin(), "auto");
  EXPECT_EQ(engine->stored[0]->lastSetTimestamp(), kNow);
  expectBundle(*b, attribute("_lte", 1125, kNowMillis) + kColor);

  // The next group adds on top of what the first stored.
  auto next = bundle(kColor);
  MSREvaluationTimeFromRawEvents(*db, *audience, *engine, {raw("_e", et(5))}, *next);
  EXPECT_EQ(storedInt("_lte"), 1130);
  // This bundle had no "_lte" entry, so one is added after the existing property. Its value is
  // 1125 + 5.
  expectBundle(*next, kColor + attribute("_lte", 1130, kNowMillis));
}

TEST_F(BundleEngagementTest, SessionStartRewritesSessionEngagementAndClearsSessionCounts) {
  store("_lte", MSRValue::initWithInt64(5));
  store("_se", MSRValue::initWithInt64(99));
  // The numbers are the lifetime, current bundle and current session counts, all different so that
  // the checks below show which one was cleared.
  auto counts = MSREventAggregates::init("shop", 4, 2, 3, kNow - 50);
  ASSERT_TRUE(counts);
  ASSERT_TRUE(updateEventAggregates(*db, counts.get(), nullptr));

  auto b = bundle(attribute("_se", 99, 1));
  ASSERT_TRUE(b);
  // "_s" marks the session start. The 30 ms go into both totals: 5 + 30 = 35 for "_lte", and 30
  // for "_se", which starts again from nothing.
  MSREvaluationTimeFromRawEvents(*db, *audience, *engine, {raw("_s"), raw("_e", et(30))}, *b);
  EXPECT_EQ(storedInt("_lte"), 35);
  EXPECT_EQ(storedInt("_se"), 30);  // deleted first, so the old 99 is not added
  // "_se" was already listed and keeps its place, while "_lte" is new and goes to the end.
  expectBundle(*b, attribute("_se", 30, kNowMillis) + attribute("_lte", 35, kNowMillis));
  auto after = eventAggregatesWithName(*db, "shop", nullptr);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->currentSessionCount(), 0);
  EXPECT_EQ(after->lifetimeCount(), 4);
  EXPECT_EQ(after->currentBundleCount(), 2);
}

TEST_F(BundleEngagementTest, StoredValueAndEngagementEdgeCases) {
  struct Case {
    const char* what;
    std::shared_ptr<MSRValue> storedLifetime;  // nullptr: none stored
    std::vector<std::int64_t> engagement;
    std::optional<std::int64_t> expected;     // nullopt: "_lte" stays absent
  };
  const std::vector<Case> cases = {
      {"a stored string counts as nothing", MSRValue::initWithString(platform::Value("x")), {40}, 40},
      {"a stored double counts as nothing", MSRValue::initWithDouble(3.5), {40}, 40},
      {"nothing stored", nullptr, {10, 20}, 30},
      {"no engagement stores nothing", nullptr, {}, std::nullopt},
      {"zero engagement stores nothing", nullptr, {0}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Error ignored;
    // The cases share one database, so the total left by the case before has to go first.
    ASSERT_TRUE(deleteUserAttributeWithName(*db, "_lte", &ignored));
    if (c.storedLifetime) store("_lte", c.storedLifetime);
    // "shop" keeps the group from being empty in the case without engagement.
    std::vector<std::shared_ptr<MSRRawEventData>> group = {raw("shop")};
    for (auto ms : c.engagement) group.push_back(raw("_e", et(ms)));
    auto b = bundle(kColor);
    MSREvaluationTimeFromRawEvents(*db, *audience, *engine, group, *b);
    EXPECT_EQ(storedInt("_lte"), c.expected);
    // When nothing is stored the bundle must not change either, so the expected text is then
    // "color" alone.
    expectBundle(*b, c.expected ? kColor + attribute("_lte", *c.expected, kNowMillis) : kColor);
  }
}

TEST_F(BundleEngagementTest, NegativeEngagementAndAFailedStoreEndTheStep) {
  store("_se", MSRValue::initWithInt64(99));
  auto b = bundle(kColor);
  // A negative total is refused with its line and leaves both properties as they were.
  MSREvaluationTimeFromRawEvents(*db, *audience, *engine, {raw("_s"), raw("_e", et(-40))}, *b);
  auto codes = capture.sink->codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 23186), codes.end());
  EXPECT_EQ(storedInt("_se"), 99);
  EXPECT_FALSE(storedInt("_lte"));
  expectBundle(*b, kColor);
  // Called directly, -1 fails and 0 succeeds, yet neither stores a property, even with the session
  // start flag set.
  EXPECT_FALSE(MSRUpdateUserEngagement(*db, *engine, *b, -1, true));
  EXPECT_TRUE(MSRUpdateUserEngagement(*db, *engine, *b, 0, true));
  EXPECT_TRUE(engine->stored.empty());

  // The lifetime total cannot be stored: the session total is not deleted and the bundle not changed.
  engine->fail = true;
  MSREvaluationTimeFromRawEvents(*db, *audience, *engine, {raw("_s"), raw("_e", et(40))}, *b);
  // The one attempt is the failed "_lte" write; the step stops there and never tries to store
  // "_se".
  EXPECT_EQ(engine->stored.size(), 1u);
  EXPECT_EQ(storedInt("_se"), 99);
  expectBundle(*b, kColor);
}

}  // namespace
}  // namespace analytics
