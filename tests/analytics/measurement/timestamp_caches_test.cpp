/*
 * Checks how evaluation times of audience filters are recorded, replaced and loaded from stored
 * results. MSRSequenceTimestampsCache is tested alone first, then MSRAudienceTimestampsCache,
 * which holds dynamic and sequence times per audience. Most results are serialized and compared as
 * protoc's raw text, where field 3 lists dynamic times and field 4 sequence times. The expected
 * log codes are those added since the previous check, so the order of calls and checks matters.
 */
#include "analytics/measurement/timestamp_caches.h"

#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "tests/analytics/measurement/fixture.h"

namespace analytics {
namespace {

using platform::Data;

// The lists as a ResultData, decoded by protoc.
std::string written(const MSRAudienceTimestampsCache& cache, std::int32_t audienceID) {
  auto data = MSRPBResultData::initWithMessageInfo();
  MSRPBSetArray(*data, kMSRPBResultDynamicTimestamps, cache.dynamicTimestampsForAudienceID(audienceID));
  MSRPBSetArray(*data, kMSRPBResultSequenceTimestamps,
                cache.sequenceTimestampsForAudienceID(audienceID).value_or(platform::Array{}));
  auto bytes = data->protoBuffer();
  return bytes && !bytes->empty() ? test::protocDecodeRaw(*bytes) : "";
}

class TimestampCaches : public test::MeasurementFixture {
 protected:
  void SetUp() override {
    MeasurementFixture::SetUp();
    // Has to follow the base SetUp, so that anything logged there is dropped and codes() starts
    // out empty.
    capture.sink->take();
  }
  // Every row belongs to audience 7, the ID the tests populate and read back.
  MSREventFilter eventRow(std::int32_t filterID, bool sessionScoped, bool dynamic, bool sequence) {
    return MSREventFilter(7, filterID, "purchase", Data{1}, sessionScoped, dynamic, sequence);
  }
};

TEST_F(TimestampCaches, EventSequenceTimes) {
  MSRSequenceTimestampsCache cache(7);
  cache.addEventFilterTimestamp(100.2, 1);
  cache.addEventFilterTimestamp(100.7, 1);
  // 100.7 lies in the same whole second as 100.2 and is dropped. 101.0 below is only 0.8 later but
  // starts a new second, so it is kept.
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(1), (std::optional<std::vector<double>>{{100.2}}));
  cache.addEventFilterTimestamp(101.0, 1);
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(1), (std::optional<std::vector<double>>{{100.2, 101.0}}));
  EXPECT_TRUE(codes().empty());
  // A time earlier than the last one is logged but still stored, hence the size of 3.
  cache.addEventFilterTimestamp(90.5, 1);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{42000});
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(1)->size(), 3u);
  EXPECT_FALSE(cache.sequenceTimestampsForFilterID(2));

  cache.setUserPropertyTimestamp(50, 4);
  // A user property holds a single time, and the newest call wins even when its time is earlier.
  // That case is only logged.
  cache.setUserPropertyTimestamp(40, 4);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{42001});
  EXPECT_EQ(cache.sequenceTimestampsForFilterID(4), (std::optional<std::vector<double>>{{40}}));

  auto data = MSRPBResultData::initWithMessageInfo();
  MSRPBSetArray(*data, kMSRPBResultSequenceTimestamps, cache.sequenceFilterResultTimestamps());
  // Times are written as whole seconds in ascending order: 90.5 was added last but comes out
  // first, as 90.
  EXPECT_EQ(test::protocDecodeRaw(*data->protoBuffer()),
            "4 {\n  1: 1\n  2: 90\n  2: 100\n  2: 101\n}\n4 {\n  1: 4\n  2: 40\n}\n");
}

TEST_F(TimestampCaches, DynamicAndSessionScopedTimes) {
  MSRAudienceTimestampsCache cache;
  // Creates an empty entry for audience 7. Without it dynamic times would be ignored, as audience
  // 8 shows at the end.
  cache.populateCachedTimestamps(nullptr, 7);
  auto dynamicRow = eventRow(2, false, true, false);
  cache.addEvaluationTimestamp(200, dynamicRow);
  // Neither an earlier nor an equal time replaces the stored 200, and each attempt logs its own
  // 6037.
  for (double t : {150.0, 200.0}) {
    cache.addEvaluationTimestamp(t, dynamicRow);
    EXPECT_EQ(codes(), std::vector<std::int64_t>{6037});
  }
  cache.addEvaluationTimestamp(12.9, eventRow(1, true, false, false));  // session-scoped: dynamic list
  cache.addEvaluationTimestamp(300, eventRow(3, false, false, false));  // plain: no time
  EXPECT_EQ(written(cache, 7), "3 {\n  1: 1\n  2: 12\n}\n3 {\n  1: 2\n  2: 200\n}\n");
  cache.addEvaluationTimestamp(250, dynamicRow);
  EXPECT_EQ(written(cache, 7), "3 {\n  1: 1\n  2: 12\n}\n3 {\n  1: 2\n  2: 250\n}\n");

  // An audience never loaded.
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(8).empty());
  EXPECT_FALSE(cache.sequenceTimestampsForAudienceID(8));
  // The dynamic time is dropped, because adding one does not create the audience.
  cache.addEvaluationTimestamp(5, MSREventFilter(8, 1, "e", Data{1}, false, true, false));
  EXPECT_TRUE(cache.dynamicTimestampsForAudienceID(8).empty());
}

TEST_F(TimestampCaches, LoadingKeepsTheLastSequenceTimeAndHappensOnce) {
  Data stored = test::protocEncode("ResultData", R"(
    dynamic_filter_timestamps { filter_id: 2 eval_timestamp: 500 }
    sequence_filter_timestamps { filter_id: 1 eval_timestamps: 10 eval_timestamps: 20 eval_timestamps: 30 }
    sequence_filter_timestamps { filter_id: 3 })");
  MSRFilterResult result(7, stored, std::nullopt);
  MSRAudienceTimestampsCache cache;
  cache.populateCachedTimestamps(&result, 7);
  cache.addEvaluationTimestamp(40, eventRow(1, false, false, true));
  // Of the stored 10, 20 and 30 only 30 is kept, and the new 40 goes after it. Filter 3 had no
  // times and disappears from the output.
  EXPECT_EQ(written(cache, 7), "3 {\n  1: 2\n  2: 500\n}\n4 {\n  1: 1\n  2: 30\n  2: 40\n}\n");

  // Loaded once: a later populate with other data changes nothing.
  MSRFilterResult empty(7, Data{0xff}, std::nullopt);
  // A reload would also lose the 40 added since the first load.
  cache.populateCachedTimestamps(&empty, 7);
  EXPECT_EQ(written(cache, 7), "3 {\n  1: 2\n  2: 500\n}\n4 {\n  1: 1\n  2: 30\n  2: 40\n}\n");

  // A property sequence filter keeps one value; a sequence cache is made when missing.
  MSRPropertyFilter property(9, 4, "genre", Data{1}, false, false, true);
  // Audience 9 was never populated, yet its sequence time is stored, unlike the dynamic time for
  // audience 8 above. The second call replaces 50 with 60.
  cache.addEvaluationTimestamp(50, property);
  cache.addEvaluationTimestamp(60, property);
  EXPECT_EQ(written(cache, 9), "4 {\n  1: 4\n  2: 60\n}\n");
}

}  // namespace
}  // namespace analytics
