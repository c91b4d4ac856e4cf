// The raw events that make one bundle, read from a real store: hour and row-ID splits, the
// events-per-bundle and batch-size limits, and a first event that alone reaches the size limit.
#include "analytics/engine/bundle_bookkeeping.h"
#include "analytics/engine/bundle_group.h"
#include "analytics/engine/bundle_rejection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "analytics/base/persisted_config.h"
#include "analytics/measurement/event.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/accessors.h"
#include "analytics/base/categories.h"
#include "analytics/database/app_metadata.h"
#include "analytics/measurement/aggregates.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics {
namespace {

using test::setting;

// The remote config is built for this app ID, and the all-rejected test writes the same ID into
// its metadata message, so both sides name one app.
constexpr const char* kAppID = "1:123:ios:abc";
constexpr std::int64_t kF = 11, kG = 22;  // two metadata fingerprints
constexpr int kMSRBundleAppIDForTest = 13;  // MeasurementBundle app_id (field 14)
constexpr double kHour = 1'699'999'200.0;  // 472222 × 3600: the start of an hour

// Each test gets its own database under a temporary root. A test calls configure() before group(),
// because group() dereferences rc, and then inserts rows with raw() in the order their row IDs
// should follow.
class BundleGroupTest : public testing::Test {
 protected:
  // The database is opened here and not in a constructor because ASSERT_TRUE needs a function it
  // can return from; a fatal failure in SetUp also makes gtest skip the test body.
  void SetUp() override {
    db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                           MSRPersistedConfig::initWithSuiteName("com.example.groups"), nullptr);
    ASSERT_TRUE(db);
  }
  // Replaces the whole remote config, so settings of an earlier case do not linger. The ASSERT
  // leaves only this helper; the calling test goes on.
  void configure(const std::string& lines) {
    rc = test::remoteConfigFromText(db, lines, kAppID);
    ASSERT_TRUE(rc);
  }
  // Every event gets an "_o" parameter of "app" on top of the given ones, and a previous timestamp
  // of 0. The fingerprint decides which group the row can belong to.
  void raw(const std::string& name, double t, std::int64_t fingerprint, platform::Dictionary params = {}) {
    params.set("_o", platform::Value("app"));
    auto e = MSREvent::init("app", false, name, t, 0, params);
    ASSERT_TRUE(e);
    ASSERT_TRUE(insertRawEvent(*db, e, fingerprint, false, nullptr));
  }
  // Reads the next group without deleting it, so a repeated call sees the same rows. As a side
  // effect lastRowID is left at the last row read, which callers then use as the upper bound of a
  // delete; an empty group leaves it unchanged.
  std::vector<std::string> group(std::int64_t fingerprint) {
    auto rows = MSRRawEventsOfBundleGroup(*db, *rc, fingerprint, nullptr);
    EXPECT_TRUE(rows);
    std::vector<std::string> names;
    // A failed read has already been recorded by the EXPECT; falling back to an empty list lets
    // the test go on without dereferencing an empty result.
    for (const auto& r : rows.value_or(std::vector<std::shared_ptr<MSRRawEventData>>{})) {
      names.push_back(r->rawEvent()->name());
      lastRowID = r->rowID();
    }
    return names;
  }

  // Members are destroyed in reverse order, so the root, declared first, goes last, after db and
  // rc have dropped their references.
  test::TempRoot root;
  test::MonitorCapture capture;
  std::shared_ptr<MSRDatabase> db;
  std::shared_ptr<MSRRemoteConfig> rc;
  std::int64_t lastRowID = 0;
};

using Names = std::vector<std::string>;

TEST_F(BundleGroupTest, GroupsEndAtAnHourAGapOrTheEventLimit) {
  struct Case {
    std::string name;
    std::string settings;
    std::vector<std::tuple<std::string, double, std::int64_t>> rows;
    Names expected;
  };
  // Traced: 3599.9 seconds past kHour is still the same hour, while 3600 starts the next one, so
  // "b" waits. In the gap case "x" is inserted between "a" and "b" under kG and takes the row ID
  // between them, which ends the kF group at "a". With a limit of 40, "a" joins as the first row
  // and "b" no longer fits.
  const Case cases[] = {
      {"one run", "", {{"a", kHour + 1, kF}, {"b", kHour + 2, kF}, {"c", kHour + 3599.9, kF}}, {"a", "b", "c"}},
      {"hour boundary", "", {{"a", kHour + 3599.9, kF}, {"b", kHour + 3600, kF}}, {"a"}},
      {"row-ID gap", "", {{"a", kHour + 1, kF}, {"x", kHour + 2, kG}, {"b", kHour + 3, kF}}, {"a"}},
      {"events per bundle", setting("measurement.upload.max_events_per_bundle", "2"),
       {{"a", kHour + 1, kF}, {"b", kHour + 2, kF}, {"c", kHour + 3, kF}}, {"a", "b"}},
      {"batch size", setting("measurement.upload.max_batch_size", "40"),
       {{"a", kHour + 1, kF}, {"b", kHour + 2, kF}}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // INT64_MAX as the upper bound clears rows of every fingerprint. Otherwise the rows of the
    // previous case would come first in the group and change the expected names.
    ASSERT_TRUE(deleteRawEventsWithMaxRowID(*db, INT64_MAX, nullptr));
    configure(c.settings);
    for (const auto& [name, t, fp] : c.rows) raw(name, t, fp);
    EXPECT_EQ(group(kF), c.expected);
  }
}

// With a size limit every event reaches (0 bytes), each event still leaves, alone, and the events
// behind it follow in later groups; nothing is dropped because of the limit.
TEST_F(BundleGroupTest, AnOversizedFirstEventLeavesAlone) {
  configure(setting("measurement.upload.max_batch_size", "0"));
  raw("a", kHour + 1, kF);
  raw("b", kHour + 2, kF);
  raw("c", kHour + 3, kF);
  Names seen;
  // Each round reads the group and then deletes up to the lastRowID that group() has just set.
  // Without the delete, "a" would come back in every round.
  for (int i = 0; i < 3; ++i) {
    auto names = group(kF);
    // This must be fatal, since names[0] is read on the next line.
    ASSERT_EQ(names.size(), 1u);
    seen.push_back(names[0]);
    ASSERT_TRUE(deleteRawEventsWithMaxRowID(*db, lastRowID, nullptr));
  }
  EXPECT_EQ(seen, (Names{"a", "b", "c"}));
  EXPECT_TRUE(group(kF).empty());
}

// Blocklisted names, "_ai" for "ad_impression" (unless only internal names are blocklisted) and
// redundant engagement are rejected; everything else stays.
TEST_F(BundleGroupTest, RejectedEventsLeaveTheGroup) {
  // The list names "_ai", while the stored event is called "ad_impression", so the cases also
  // check that the public name is matched through its internal one.
  const std::string blocklist = "event_config { name: \"banned\" blocklisted: true }\n"
                                "event_config { name: \"_ai\" blocklisted: true }\n";
  struct Case {
    std::string name;
    std::string settings;
    Names expected;
  };
  // In the first case "banned" and "ad_impression" go and both "_e" rows stay. The last case has
  // no blocklist, so "banned" stays and just one of the two "_e" rows goes; the expected names do
  // not show which one.
  const Case cases[] = {
      {"blocklist", blocklist, {"kept", "_e", "_e"}},
      // Blocking internal names blocks "_e" too, yet keeps "ad_impression" while public names pass.
      {"internal-only blocklist keeps ad_impression",
       blocklist + setting("measurement.upload.blacklist_internal", "1"), {"kept", "ad_impression"}},
      {"both blocklists", blocklist + setting("measurement.upload.blacklist_internal", "1") +
                              setting("measurement.upload.blacklist_public", "1"), {}},
      {"redundant engagement", setting("measurement.collection.redundant_engagement_removal_enabled", "1"),
       {"banned", "kept", "ad_impression", "_e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(deleteRawEventsWithMaxRowID(*db, INT64_MAX, nullptr));
    configure(c.settings);
    raw("banned", kHour + 1, kF);
    raw("kept", kHour + 2, kF);
    raw("ad_impression", kHour + 3, kF);
    // The two engagement rows differ in "_fr", 1 and then 0, and follow each other directly, which
    // gives the redundant-engagement case a pair to reduce.
    raw("_e", kHour + 4, kF, platform::Dictionary{{"_fr", platform::Value(std::int64_t{1})}});
    raw("_e", kHour + 5, kF, platform::Dictionary{{"_fr", platform::Value(std::int64_t{0})}});
    auto rows = MSRRawEventsOfBundleGroup(*db, *rc, kF, nullptr);
    ASSERT_TRUE(rows);
    auto kept = MSRRemoveRejectedRawEvents(*db, *rc, *rows, kF);
    ASSERT_TRUE(kept);
    Names names;
    for (const auto& r : *kept) names.push_back(r->rawEvent()->name());
    EXPECT_EQ(names, c.expected);
  }
}

// Only the name may change in the conversion: origin, both timestamps and the parameters have to
// arrive as they were.
TEST_F(BundleGroupTest, AdImpressionBecomesInternal) {
  auto e = MSREvent::init("app", true, "ad_impression", kHour + 1, kHour - 5,
                          platform::Dictionary{{"slot", platform::Value("banner")}});
  ASSERT_TRUE(e);
  auto internal = MSRInternalEventFromPublicEvent(e);
  EXPECT_EQ(internal->name(), "_ai");
  EXPECT_EQ(internal->origin(), "app");
  EXPECT_DOUBLE_EQ(internal->timestamp(), kHour + 1);
  EXPECT_DOUBLE_EQ(internal->previousTimestamp(), kHour - 5);
  EXPECT_TRUE(internal->parameters().contains("slot"));
  // Together with the check for "slot", the equal size shows that no parameter was added or lost.
  EXPECT_EQ(internal->parameters().size(), e->parameters().size());
  // "level_up" has no internal name to change to, so the event that went in is expected back.
  auto other = MSREvent::init("app", true, "level_up", kHour, 0, {});
  EXPECT_EQ(MSRInternalEventFromPublicEvent(other), other);
}

// A group whose events are all rejected is consumed: its raw events leave (23100), and the metadata
// row once no raw event refers to it.
TEST_F(BundleGroupTest, AnAllRejectedGroupIsConsumed) {
  configure("event_config { name: \"banned\" blocklisted: true }\n");
  auto metadata = MSRPBMeasurementBundle::initWithMessageInfo();
  MSRPBSetString(*metadata, kMSRBundleAppIDForTest, kAppID);
  ASSERT_TRUE(insertIfNotExistsRawEventMetadata(*db, *metadata, nullptr));
  // The fingerprint is taken from the serialized metadata. The raw events must carry this value
  // and not kF, or the metadata row would have no events referring to it and its removal could not
  // be checked.
  const std::int64_t fp = msr_64LSBMD5(*metadata->protoBuffer());
  raw("banned", kHour + 1, fp);
  raw("banned", kHour + 2, fp);
  raw("later", kHour + 7200, fp);  // another hour: not in this group
  auto rows = MSRRawEventsOfBundleGroup(*db, *rc, fp, nullptr);
  ASSERT_TRUE(rows);
  // "later" lies 7200 seconds past kHour, two hours on, so the group holds just the two "banned"
  // rows.
  ASSERT_EQ(rows->size(), 2u);
  (void)capture.sink->take();
  auto kept = MSRRemoveRejectedRawEvents(*db, *rc, *rows, fp);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  auto codes = capture.sink->codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 23100), codes.end());
  // This call does more than compare names: it moves lastRowID to the row of "later", and the
  // delete below relies on that.
  EXPECT_EQ(group(fp), (Names{"later"}));
  // The metadata must survive here, because "later" still refers to it.
  EXPECT_TRUE(queryRawEventsMetadataWithFingerprint(*db, fp, nullptr));
  // Removes the last row with this fingerprint, after which the metadata row has to go too.
  ASSERT_TRUE(MSRMeasurementDeleteProcessedRawEvents(*db, lastRowID, fp));
  EXPECT_TRUE(group(fp).empty());
  EXPECT_FALSE(queryRawEventsMetadataWithFingerprint(*db, fp, nullptr));
}

// Conversions and real-time marks are capped per day through the stored daily counters; "_iap" is
// marked validated; "ad_impression" leaves as "_ai".
TEST_F(BundleGroupTest, ProcessingCapsConversionsAndRealtimeAndValidatesPurchases) {
  struct Case {
    std::string name;
    std::string settings;
    std::vector<bool> conversion;  // per "buy" event
    std::vector<bool> realtime;
    std::int64_t code;
  };
  const std::string buy = "event_config { name: \"buy\" custom_conversion: true }\n";
  // With a conversion cap of 1 the second "buy" loses its real-time mark along with its conversion
  // mark. With a real-time cap of 1 both stay conversions and only the first is real-time.
  const Case cases[] = {
      {"conversion cap", buy + setting("measurement.upload.max_conversions_per_day", "1"), {true, false}, {true, false}, 23102},
      {"real-time cap", buy + setting("measurement.upload.max_realtime_events_per_day", "1"), {true, true}, {true, false},
       23104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(deleteRawEventsWithMaxRowID(*db, INT64_MAX, nullptr));
    // The daily counters are stored apart from the raw events, so deleting those does not reset
    // them. Without this step the second case would start with one real-time event already
    // counted, and its cap of 1 would refuse even the first "buy".
    auto counts = db->dailyCounts(nullptr);
    ASSERT_TRUE(counts);
    counts->resetWithNewDay(db->currentDay());
    ASSERT_TRUE(db->updateDailyCounts(counts, nullptr));
    configure(c.settings);
    raw("buy", kHour + 1, kF);
    raw("buy", kHour + 2, kF);
    raw("ad_impression", kHour + 3, kF);
    raw("_iap", kHour + 4, kF);
    (void)capture.sink->take();
    auto rows = MSRRawEventsOfBundleGroup(*db, *rc, kF, nullptr);
    ASSERT_TRUE(rows);
    auto events = MSRProcessRawEvents(*db, *rc, *rows, kF, false);
    ASSERT_TRUE(events);
    // The caps take away marks, not events: all four rows come out, in the order they were
    // inserted, which the indexes below depend on.
    ASSERT_EQ(events->size(), 4u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ((*events)[i]->isConversion(), c.conversion[i]) << i;
      EXPECT_EQ((*events)[i]->isRealtime(), c.realtime[i]) << i;
    }
    EXPECT_EQ((*events)[2]->name(), "_ai");
    EXPECT_TRUE((*events)[3]->parameters().contains("validated"));
    auto codes = capture.sink->codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), c.code), codes.end());
    auto stored = db->dailyCounts(nullptr);
    ASSERT_TRUE(stored);
    // An event over the cap is not counted either: conversions stop at 1 under the conversion cap
    // and reach 2 when only real-time is capped. The real-time count is 1 in both cases.
    EXPECT_EQ(stored->conversionsCount(), c.code == 23102 ? 1 : 2);
    EXPECT_EQ(stored->realtimeCount(), 1);
  }
}

// Each bundled event counts in its aggregates row and carries the previous fire time of its name.
TEST_F(BundleGroupTest, BundledEventsCountInTheirAggregates) {
  configure("");
  MSRAudience audience(db);
  auto first = MSREvent::init("app", false, "level_up", kHour + 10, 0, {});
  auto second = MSREvent::init("app", false, "level_up", kHour + 20, 0, {});
  auto out = MSREventsAfterUpdatingEventAggregates(*db, audience, {first}, nullptr);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 1u);
  auto row = eventAggregatesWithName(*db, "level_up", nullptr);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->lifetimeCount(), 1);
  EXPECT_EQ(row->currentBundleCount(), 1);
  EXPECT_EQ(row->currentSessionCount(), 1);
  EXPECT_DOUBLE_EQ(row->lastFireTimestamp(), kHour + 10);

  // "level_up" was created with a previous timestamp of 0. The value of kHour + 10 checked below
  // can therefore only come from the aggregates row that the first call stored.
  out = MSREventsAfterUpdatingEventAggregates(*db, audience, {second}, nullptr);
  ASSERT_TRUE(out);
  EXPECT_DOUBLE_EQ((*out)[0]->previousTimestamp(), kHour + 10);
  row = eventAggregatesWithName(*db, "level_up", nullptr);
  EXPECT_EQ(row->lifetimeCount(), 2);
  EXPECT_EQ(row->currentSessionCount(), 2);
  EXPECT_DOUBLE_EQ(row->lastFireTimestamp(), kHour + 20);
}

// The first bundle ever has no previous bundle times; each later one gets the one before.
TEST_F(BundleGroupTest, AppMetadataHandsOnThePreviousBundle) {
  auto first = MSRUpdateAppMetadataForBundle(*db, kHour + 1, kHour + 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->previousBundleStartSeconds, 0);
  EXPECT_EQ(first->previousBundleEndSeconds, 0);
  auto second = MSRUpdateAppMetadataForBundle(*db, kHour + 3, kHour + 4);
  ASSERT_TRUE(second);
  // The index is compared with the one before it, so the test does not depend on where numbering
  // starts.
  EXPECT_EQ(second->bundleIndex, first->bundleIndex + 1);
  EXPECT_DOUBLE_EQ(second->previousBundleStartSeconds, kHour + 1);
  EXPECT_DOUBLE_EQ(second->previousBundleEndSeconds, kHour + 2);
}

TEST(BundleRowFilter, FirstRowAlwaysJoins) {
  // The second constructor argument is the size limit, and the last argument of accept() is the
  // size of the row. Size 50 is let in against a limit of 10 because it is the first row; after
  // that even size 1 is refused.
  MSRBundleRowFilter filter(1000, 10);
  EXPECT_TRUE(filter.accept(5, kHour, 50));   // alone above the limit
  EXPECT_FALSE(filter.accept(6, kHour, 1));   // the group is already full
  // A filter carries the running total of one group, so each scenario needs a new one. Here 60 +
  // 40 = 100 reaches the limit and is refused.
  MSRBundleRowFilter sized(1000, 100);
  EXPECT_TRUE(sized.accept(1, kHour, 60));
  EXPECT_FALSE(sized.accept(2, kHour, 40));   // 100 is not below 100
  // 60 + 39 = 99 stays below 100, so both rows join.
  MSRBundleRowFilter fits(1000, 100);
  EXPECT_TRUE(fits.accept(1, kHour, 60));
  EXPECT_TRUE(fits.accept(2, kHour, 39));
  EXPECT_EQ(fits.acceptedCount(), 2);
}

}  // namespace
}  // namespace analytics
