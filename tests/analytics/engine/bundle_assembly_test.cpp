// Whole bundles made from a real store: the bundle's tags read back by protoc's raw decoder, the
// previous-bundle times and index over two bundles, the queue row and the consumed raw events, the
// sampler asked only when sampling is on and debug mode off, a fully sampled-out group, and a failed
// insert that rolls every change of the bundle back.
#include "analytics/engine/bundle_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/base/categories.h"
#include "analytics/base/persisted_config.h"
#include "analytics/bundle/upload.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/event.h"
#include "analytics/measurement/queue.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using test::setting;

constexpr const char* kAppID = "1:123:ios:abc";
// Wire tags of the bundle fields checked here.
constexpr int kPreviousEnd = 7, kAppIDTag = 14, kIndex = 23, kMonitor = 24, kPreviousStart = 26,
              kAudienceResults = 29;
// Offsets from here show the hour at once: +10 and +20 share a group, while +3700 lies 100 s into
// the next hour.
constexpr double kHour = 1'699'999'200.0;  // 472222 × 3600: the start of an hour

// Answers the calls that bundling makes back into its engine. User properties go to the real
// table, while sampler calls and suspension times are recorded for the tests to check. The public
// fields steer debug mode, sampling and the app ID. It holds only a reference to the database,
// which must outlive it.
struct FakeEngine final : MSRBundlingEngine {
  explicit FakeEngine(MSRDatabase& db) : db(db) {}
  bool setUserPropertyInDatabaseOnWorkerQueue(const std::shared_ptr<MSRUserAttribute>& a) override {
    // Writes through the same database object that bundling uses, so a rollback of the bundle
    // takes this write back as well.
    return updateUserAttribute(db, a.get(), nullptr);
  }
  bool isDebugMode() override { return debug; }
  std::optional<std::vector<std::shared_ptr<MSRPBEvent>>> sampleEvents(
      const std::vector<std::shared_ptr<MSRPBEvent>>& events, platform::Error*) override {
    // Counted before the drop check, so a call that keeps no event is counted too.
    ++sampled;
    // An empty list rather than nullopt: the sampler has answered, and it kept nothing.
    if (dropAll) return std::vector<std::shared_ptr<MSRPBEvent>>{};
    return events;
  }
  std::string monitoringDataForDispatch() override { return monitorData; }
  std::string identityAppID() override { return identity; }
  std::string mainBundleIdentifier() override { return bundleID; }
  void setSuspendedUploadTimestamp(double t) override { suspensions.push_back(t); }

  MSRDatabase& db;
  bool debug = false;
  bool dropAll = false;
  int sampled = 0;
  std::string monitorData;
  std::string identity;
  std::string bundleID;
  std::vector<double> suspensions;
};

// protoc's raw reading of a message, top-level fields only: tag → values ("{" for a nested message).
std::multimap<int, std::string> topLevel(const std::vector<std::uint8_t>& bytes) {
  std::multimap<int, std::string> out;
  // Reads the printed text line by line: a plain field is "14: value", a nested message opens with
  // "2 {" and ends with a line holding "}". Depth is counted from these braces, so the string
  // values in test data must not contain any.
  std::istringstream in(test::protocDecodeRaw(bytes));
  std::string line;
  int depth = 0;
  while (std::getline(in, line)) {
    if (line.find('}') != std::string::npos) {
      --depth;
      continue;
    }
    const auto colon = line.find(':');
    const bool opens = line.find('{') != std::string::npos;
    if (depth == 0) {
      // stoi stops at the first character that is not a digit, so "14: ..." gives 14 and "2 {"
      // gives 2.
      const int tag = std::stoi(line);
      // Skips the colon and the space after it. Strings keep their quotes, which is why the tests
      // compare the app ID with quotes around it.
      out.emplace(tag, opens ? "{" : line.substr(colon + 2));
    }
    // Raised only after the line has been handled, so the opening line of a nested message still
    // counts as a field of the level above.
    if (opens) ++depth;
  }
  return out;
}
// An absent tag gives "", which cannot be mistaken for an empty string field, since that one
// prints as two quotes.
std::string one(const std::multimap<int, std::string>& fields, int tag) {
  auto it = fields.find(tag);
  return it == fields.end() ? "" : it->second;
}
// Matches the way the decoder prints a millisecond field: kHour + 10 becomes "1699999210000".
std::string ms(double seconds) { return std::to_string(static_cast<std::int64_t>(seconds * 1000)); }

// Gives each test its own database, config, audience and engine. A test writes a metadata row and
// raw events, calls bundle() once for each group it expects, and then looks at the queue, the raw
// events table and the log codes. The clock and the current config are shared by the whole
// process, so TearDown resets both.
class BundleAssemblyTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock);
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.assembly"), nullptr);
    ASSERT_TRUE(db);
    configure("");
    audience = std::make_unique<MSRAudience>(db);
    engine = std::make_unique<FakeEngine>(*db);
  }
  void TearDown() override {
    MSRRemoteConfig::setCurrent(nullptr);
    platform::Clock::setCurrent(nullptr);
  }
  void configure(const std::string& lines) {
    // Replaces both the config handed to bundling and the process-wide current one, so the two
    // stay the same when a test changes settings midway.
    rc = test::remoteConfigFromText(db, lines, kAppID);
    ASSERT_TRUE(rc);
    MSRRemoteConfig::setCurrent(rc);
  }
  // The metadata row the raw events point at (app ID given or left empty).
  std::int64_t metadata(const std::string& appID) {
    // The row is removed once its raw events are consumed, so a test that adds events after a
    // bundle calls this again. Equal contents encode to the same bytes and so give the same
    // fingerprint.
    auto m = MSRPBMeasurementBundle::initWithMessageInfo();
    if (!appID.empty()) MSRPBSetString(*m, kMSRBundleAppID, appID);
    auto color = MSRPBMakeUserAttribute("color", platform::Value("red"), 2);
    MSRPBSetArray(*m, kMSRBundleUserAttributes, platform::Array{platform::Value(color)});
    EXPECT_TRUE(insertIfNotExistsRawEventMetadata(*db, *m, nullptr));
    return msr_64LSBMD5(*m->protoBuffer());
  }
  void raw(const std::string& name, double t, std::int64_t fp, platform::Dictionary params = {},
           bool realtime = false) {
    auto e = MSREvent::init("app", false, name, t, 0, params);
    ASSERT_TRUE(e);
    // The flag is set on the event and also passed to the insert below; both have to agree.
    if (realtime) e->setRealtime(true);
    ASSERT_TRUE(insertRawEvent(*db, e, fp, realtime, nullptr));
  }
  std::vector<MSRQueuedBundle> queue() {
    auto rows = queryBundlesWithCountLimit(*db, 100, 10'000'000, nullptr);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<MSRQueuedBundle>{});
  }
  bool logged(std::int64_t code) {
    // Adds to the codes kept since the last bundle() call, so several checks in a row can look at
    // the same pass.
    for (auto c : capture.sink->codes()) codes.push_back(c);
    return std::find(codes.begin(), codes.end(), code) != codes.end();
  }
  // Handles at most one group per call. The result is true when a group was dealt with, even if
  // sampling left none of its events. It is false when no raw events are left, when every event of
  // the group was rejected, or when the insert failed.
  bool bundle() {
    codes.clear();
    (void)capture.sink->take();
    return MSRBundleRawEvents(*db, *rc, *audience, *engine);
  }

  // Has to be the first member: the container root is then set before the database opens, and the
  // directory is removed after the members below have let go of it.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::vector<std::int64_t> codes;
  // Two hours past kHour, so every event offset used here, up to +3700, lies in the past.
  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>(kHour + 7200, 5'000.0);
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRRemoteConfig> rc;
  std::unique_ptr<MSRAudience> audience;
  // Declared after db, so it is destroyed while the database it refers to still exists.
  std::unique_ptr<FakeEngine> engine;
};

platform::Dictionary et(long long ms) {
  platform::Dictionary d;
  d.set("_et", platform::Value(ms));
  return d;
}

TEST_F(BundleAssemblyTest, EachGroupBecomesOneQueuedBundleWithItsTags) {
  const auto fp = metadata(kAppID);
  raw("shop", kHour + 10, fp);
  raw("ad_impression", kHour + 20, fp, et(100));
  raw("shop", kHour + 3700, fp);  // the next hour: a second bundle
  engine->monitorData = "health";

  ASSERT_TRUE(bundle());
  EXPECT_TRUE(logged(23221));
  EXPECT_TRUE(logged(23116));
  // A pass that queues a bundle reports 0 once; the failed pass in the rollback test reports
  // nothing.
  EXPECT_EQ(engine->suspensions, std::vector<double>{0});
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  auto first = topLevel(*rows[0].bundle->protoBuffer());
  EXPECT_EQ(first.count(2), 2u);  // both events of the first hour
  EXPECT_EQ(first.count(3), 2u);  // "color" and the new "_lte"
  // Tags 5 and 6 hold the times of the group's first and last events.
  EXPECT_EQ(one(first, 5), ms(kHour + 10));
  EXPECT_EQ(one(first, 6), ms(kHour + 20));
  EXPECT_EQ(first.count(kPreviousStart), 0u);  // the first bundle ever has no previous times
  EXPECT_EQ(first.count(kPreviousEnd), 0u);
  EXPECT_EQ(one(first, kAppIDTag), "\"" + std::string(kAppID) + "\"");
  EXPECT_EQ(one(first, kIndex), "1");
  EXPECT_EQ(one(first, kMonitor), "\"health\"");
  const std::string decoded = test::protocDecodeRaw(*rows[0].bundle->protoBuffer());
  // The event was stored as "ad_impression", but the bundle carries it under the short name "_ai".
  EXPECT_NE(decoded.find("\"_ai\""), std::string::npos);
  EXPECT_EQ(decoded.find("\"ad_impression\""), std::string::npos);
  auto lte = userAttributeWithName(*db, "_lte", nullptr);
  ASSERT_TRUE(lte);
  EXPECT_EQ(lte->value()->int64Value(), 100);

  // One call took only the first hour, so the +3700 event is still waiting for this one.
  ASSERT_TRUE(bundle());
  rows = queue();
  ASSERT_EQ(rows.size(), 2u);
  auto second = topLevel(*rows[1].bundle->protoBuffer());
  EXPECT_EQ(second.count(2), 1u);
  EXPECT_EQ(one(second, kPreviousStart), ms(kHour + 10));  // the previous bundle's start
  EXPECT_EQ(one(second, kPreviousEnd), ms(kHour + 20));  // and end
  EXPECT_EQ(one(second, kIndex), "2");
  EXPECT_EQ(second.count(3), 1u);  // no engagement: "color" alone

  // Nothing left: the pass ends.
  EXPECT_FALSE(bundle());
  EXPECT_EQ(isRawEventsTableEmpty(*db, nullptr), std::optional<bool>(true));
  // The metadata row leaves together with the last raw events that point at it.
  EXPECT_FALSE(queryRawEventsMetadataWithFingerprint(*db, fp, nullptr));
}

TEST_F(BundleAssemblyTest, SamplingRunsOnlyWhenOnAndNotInDebugMode) {
  struct Case {
    const char* what;
    bool samplingOn;
    bool debug;
    int expectedSamplerCalls;
  };
  const std::vector<Case> cases = {
      {"off", false, false, 0}, {"on", true, false, 1}, {"on in debug mode", true, true, 0}};
  // All cases share one database. Each adds a single event and bundles it, so no group is left
  // over to disturb the sampler count of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.samplingOn ? setting("measurement.event_sampling_enabled", "1") : "");
    engine->debug = c.debug;
    engine->sampled = 0;
    raw("shop", kHour + 10, metadata(kAppID));
    ASSERT_TRUE(bundle());
    EXPECT_EQ(engine->sampled, c.expectedSamplerCalls);
  }
}

TEST_F(BundleAssemblyTest, AFullySampledOutGroupIsConsumedWithoutABundle) {
  configure(setting("measurement.event_sampling_enabled", "1") + setting("measurement.api.consent_settings", "0"));
  const auto fp = metadata(kAppID);
  raw("shop", kHour + 10, fp);
  engine->dropAll = true;
  // True although nothing is queued: the raw events are gone, so the caller can go on to the next
  // group.
  ASSERT_TRUE(bundle());
  EXPECT_TRUE(logged(23159));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(isRawEventsTableEmpty(*db, nullptr), std::optional<bool>(true));

  // The index did not move; with the consent line switched off it is not logged.
  engine->dropAll = false;
  raw("shop", kHour + 20, metadata(kAppID));
  ASSERT_TRUE(bundle());
  EXPECT_FALSE(logged(23221));
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  // Only a queued bundle uses up an index, so the first one to be queued is still number 1.
  EXPECT_EQ(one(topLevel(*rows[0].bundle->protoBuffer()), kIndex), "1");
}

TEST_F(BundleAssemblyTest, AFailedInsertRollsTheWholeBundleBack) {
  // No app ID anywhere: the queue refuses the bundle.
  const auto fp = metadata("");
  // The 50 ms of engagement gives the pass an "_lte" total and an "_e" count to write, so the
  // rollback has more than the raw events to restore.
  raw("_e", kHour + 10, fp, et(50));
  EXPECT_FALSE(bundle());
  EXPECT_TRUE(logged(23115));
  EXPECT_TRUE(queue().empty());
  // The raw event is still there, which is what lets the later pass retry it.
  EXPECT_EQ(isRawEventsTableEmpty(*db, nullptr), std::optional<bool>(false));
  EXPECT_FALSE(userAttributeWithName(*db, "_lte", nullptr));
  EXPECT_FALSE(eventAggregatesWithName(*db, "_e", nullptr));
  EXPECT_TRUE(engine->suspensions.empty());

  // With an identity app ID the same group goes through as the first bundle.
  engine->identity = kAppID;
  // No raw event is added for this pass. It picks up the group that the rollback kept, and index 1
  // shows that the failed attempt did not use up a number.
  ASSERT_TRUE(bundle());
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  auto fields = topLevel(*rows[0].bundle->protoBuffer());
  EXPECT_EQ(one(fields, kIndex), "1");
  EXPECT_EQ(one(fields, kAppIDTag), "\"" + std::string(kAppID) + "\"");
}

TEST_F(BundleAssemblyTest, ARealtimeEventMakesARealtimeBundle) {
  const auto fp = metadata(kAppID);
  raw("shop", kHour + 10, fp);
  ASSERT_TRUE(bundle());
  // Checked after an ordinary bundle first, so the later true can only come from "buy".
  EXPECT_EQ(containsRealtimeBundlesWithError(*db, nullptr), std::optional<bool>(false));
  raw("buy", kHour + 20, metadata(kAppID), {}, true);
  ASSERT_TRUE(bundle());
  EXPECT_EQ(containsRealtimeBundlesWithError(*db, nullptr), std::optional<bool>(true));
}

TEST_F(BundleAssemblyTest, AudienceResultsTravelInTheBundle) {
  // The filter names "shop", the event stored below, so this audience has something to evaluate
  // when the bundle is made.
  ASSERT_TRUE(audience->updateAudiences({MSRPBAudience::initWithBuffer(
      test::protocEncode("Audience", "audience_id: 9 event_filters { filter_id: 0 event_name: \"shop\" }"))}));
  raw("shop", kHour + 10, metadata(kAppID));
  ASSERT_TRUE(bundle());
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  auto fields = topLevel(*rows[0].bundle->protoBuffer());
  ASSERT_EQ(fields.count(kAudienceResults), 1u);
  // Compares with the decoder's text layout, so the line break and the two spaces before
  // audience_id are part of the match.
  EXPECT_NE(test::protocDecode("MeasurementBundle", *rows[0].bundle->protoBuffer())
                .find("audience_evaluation_results {\n  audience_id: 9"),
            std::string::npos);
}

TEST_F(BundleAssemblyTest, RejectedEventsStillSpanTheBundleAndAnAllRejectedGroupIsConsumed) {
  configure("event_config { name: \"banned\" blocklisted: true }\n");
  const auto fp = metadata(kAppID);
  raw("banned", kHour + 5, fp);
  raw("shop", kHour + 10, fp);
  raw("banned", kHour + 30, fp);
  ASSERT_TRUE(bundle());
  auto rows = queue();
  ASSERT_EQ(rows.size(), 1u);
  auto fields = topLevel(*rows[0].bundle->protoBuffer());
  EXPECT_EQ(fields.count(2), 1u);
  // The span comes from the rejected events at +5 and +30; "shop" alone would give +10 for both
  // start and end.
  EXPECT_EQ(one(fields, 5), ms(kHour + 5));
  EXPECT_EQ(one(fields, 6), ms(kHour + 30));

  // Nothing left after rejection: the rows leave (23100), no bundle is made and the pass ends.
  raw("banned", kHour + 40, metadata(kAppID));
  EXPECT_FALSE(bundle());
  EXPECT_TRUE(logged(23100));
  // Still the one bundle from the first pass.
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(isRawEventsTableEmpty(*db, nullptr), std::optional<bool>(true));
}

}  // namespace
}  // namespace analytics
