/*
 * Checks the audience messages at the level of their wire bytes, and the bit sets that hold filter
 * results. Messages are built through the accessors or decoded from bytes that protoc encodes,
 * which gives an encoder independent of the one under test. The bit sets keep two parallel word
 * arrays, status for "has a result" and results for its value, and are copied into and out of
 * ResultData. The last tests cover packed input and a leaf result without previous data.
 */
#include "analytics/bundle/audience.h"

#include <gtest/gtest.h>

#include "analytics/messages/accessors.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/messages/protoc.h"

namespace analytics {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(AudienceMessages, NegativeIDsAreTenByteVarintsAndRoundTrip) {
  auto audience = MSRPBAudience::initWithMessageInfo();
  // A negative int32 is sign-extended to 64 bits before encoding, so -5 becomes 2^64 - 5 =
  // 18446744073709551611, the number the raw decode shows.
  MSRPBSetInt32(*audience, kMSRPBAudienceID, -5);
  auto filter = MSRPBEventFilter::initWithMessageInfo();
  MSRPBSetInt32(*filter, kMSRPBEventFilterID, -1);
  MSRPBSetString(*filter, kMSRPBEventFilterEventName, std::string("purchase"));
  MSRPBSetArray(*audience, kMSRPBAudienceEventFilters, platform::Array{platform::Value(filter)});
  auto bytes = audience->protoBuffer();
  ASSERT_TRUE(bytes);
  // Tag 1 varint: 0x08 followed by ten bytes.
  ASSERT_GE(bytes->size(), 11u);
  EXPECT_EQ((*bytes)[0], 0x08);
  // Index 0 is the tag, so index 10 is the tenth varint byte. Nine bytes carry 63 bits at seven
  // each, which leaves a single bit, 1, for the last.
  EXPECT_EQ((*bytes)[10], 0x01);
  std::string raw = test::protocDecodeRaw(*bytes);
  EXPECT_NE(raw.find("1: 18446744073709551611"), std::string::npos) << raw;
  EXPECT_NE(raw.find("1: 18446744073709551615"), std::string::npos) << raw;

  auto back = MSRPBAudience::initWithBuffer(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(MSRPBGetInt32(*back, kMSRPBAudienceID), -5);
  auto filters = MSRPBGetArray<MSRPBEventFilter>(*back, kMSRPBAudienceEventFilters);
  ASSERT_TRUE(filters);
  ASSERT_EQ(filters->size(), 1u);
  EXPECT_EQ(MSRPBGetInt32(*(*filters)[0].objectAs<MSRPBEventFilter>(), kMSRPBEventFilterID), -1);
}

TEST(AudienceMessages, UnusualContentSurvivesARoundTrip) {
  // Match type 7, the reserved flags, a filter with both conditions and one with neither.
  std::string text = R"(audience_id: 3
event_filters {
  filter_id: 1
  event_name: "e"
  filters {
    string_filter {
      match_type: 7
      expression: "x"
    }
    number_filter {
      comparison_type: 4
      min_comparison_value: "1"
      max_comparison_value: "2.5"
    }
  }
  filters {
    parameter_name: "p"
  }
  reserved_flag_4: true
}
reserved_flag_4: true
reserved_flag_5: false
)";
  // protoc writes the fixture, so equal bytes after decoding and encoding show that field order
  // and explicit defaults are kept too.
  Bytes fixture = test::protocEncode("Audience", text);
  auto audience = MSRPBAudience::initWithBuffer(fixture);
  ASSERT_TRUE(audience);
  auto again = audience->protoBuffer();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, fixture);
  EXPECT_EQ(test::protocDecode("Audience", *again), text);
  EXPECT_TRUE(MSRPBGetBool(*audience, kMSRPBAudienceReservedFlag4));
  // The flag was sent as false and still counts as present, so presence is tracked apart from the
  // value.
  EXPECT_TRUE(MSRPBHasField(*audience, kMSRPBAudienceReservedFlag5));
  auto filter = (*MSRPBGetArray<MSRPBEventFilter>(*audience, kMSRPBAudienceEventFilters))[0].objectAs<MSRPBEventFilter>();
  auto inner = (*MSRPBGetArray<MSRPBFilter>(*filter, kMSRPBEventFilterFilters))[0].objectAs<MSRPBFilter>();
  auto stringFilter = MSRPBGetMessage<MSRPBStringFilter>(*inner, kMSRPBFilterString);
  ASSERT_TRUE(stringFilter);
  EXPECT_EQ(MSRPBGetInt32(*stringFilter, kMSRPBStringFilterMatchType), 7);
  // 7 lies beyond the IN_LIST value. Decoding keeps such a number as it is, so a match type that
  // the enum does not name is neither dropped nor mapped to another.
  EXPECT_GT(MSRPBGetInt32(*stringFilter, kMSRPBStringFilterMatchType),
            static_cast<std::int32_t>(MSRPBMatchType::IN_LIST));
  auto numberFilter = MSRPBGetMessage<MSRPBNumberFilter>(*inner, kMSRPBFilterNumber);
  ASSERT_TRUE(numberFilter);
  EXPECT_EQ(MSRPBGetInt32(*numberFilter, kMSRPBNumberFilterComparisonType),
            static_cast<std::int32_t>(MSRPBComparisonType::BETWEEN));
}

// A repeated field missing from the input reads as an empty array and not as null, so callers can
// loop over it without a presence check.
TEST(AudienceMessages, AudienceWithoutFiltersHasTwoEmptyArrays) {
  auto audience = MSRPBAudience::initWithBuffer(test::protocEncode("Audience", "audience_id: 9"));
  ASSERT_TRUE(audience);
  auto properties = MSRPBGetArray(*audience, kMSRPBAudiencePropertyFilters);
  auto events = MSRPBGetArray(*audience, kMSRPBAudienceEventFilters);
  ASSERT_TRUE(properties);
  ASSERT_TRUE(events);
  EXPECT_TRUE(properties->empty());
  EXPECT_TRUE(events->empty());
}

TEST(AudienceResults, GoldenBytesForFilterSeventy) {
  MSRFilterBits bits;
  // Filter 70 is bit 70 - 64 = 6 of word 1, and 1 << 6 = 64. Word 0 is filled with zero to keep
  // the index right.
  ASSERT_TRUE(MSRSetFilterResult(bits, 70, true));
  EXPECT_EQ(bits.status, (std::vector<std::uint64_t>{0, 64}));
  EXPECT_EQ(bits.results, (std::vector<std::uint64_t>{0, 64}));
  auto data = MSRPBResultData::initWithMessageInfo();
  MSRSetFilterBitsInResultData(*data, bits);
  auto bytes = data->protoBuffer();
  // Tag 0x08 is field 1 as a varint and 0x10 is field 2. The zero words have to be written as
  // well: without them 64 would move to word 0 and mean filter 6.
  ASSERT_TRUE(bytes);
  // Unpacked: one tag-and-varint pair per word.
  EXPECT_EQ(*bytes, (Bytes{0x08, 0x00, 0x08, 0x40, 0x10, 0x00, 0x10, 0x40}));
  EXPECT_EQ(test::protocDecode("ResultData", *bytes), "status: 0\nstatus: 64\nresults: 0\nresults: 64\n");

  // An empty ResultData encodes to nothing.
  auto empty = MSRPBResultData::initWithMessageInfo();
  EXPECT_EQ(empty->protoBuffer(), Bytes{});
}

TEST(AudienceResults, BitSetRules) {
  // The capture has to be in place before the refused call below, whose code is compared at the
  // end.
  test::MonitorCapture capture;
  MSRFilterBits bits;
  ASSERT_TRUE(MSRSetFilterResult(bits, 3, false));
  // A false result is not the same as no result: filter 3 has its status bit set and its result
  // bit clear, while filter 4 has neither.
  EXPECT_EQ(MSRFilterResultOf(bits, 3), false);
  EXPECT_EQ(MSRFilterResultOf(bits, 4), std::nullopt);
  // Filter 500 would sit in word 7, past the end of the arrays, and reads as having no result.
  EXPECT_EQ(MSRFilterResultOf(bits, 500), std::nullopt);
  // 129 = 2 * 64 + 1, so both arrays grow to three words together.
  ASSERT_TRUE(MSRSetFilterResult(bits, 129, true));
  EXPECT_EQ(bits.status.size(), 3u);
  EXPECT_EQ(bits.results.size(), 3u);
  // Clearing filter 129 leaves filter 3, whose status bit is 1 << 3 = 8.
  ASSERT_TRUE(MSRClearFilterResult(bits, 129));
  // Words are never removed.
  EXPECT_EQ(bits.status, (std::vector<std::uint64_t>{8, 0, 0}));
  EXPECT_EQ(MSRFilterResultOf(bits, 129), std::nullopt);

  // A negative ID is refused and logged; nothing changes.
  MSRFilterBits before = bits;
  EXPECT_FALSE(MSRSetFilterResult(bits, -1, true));
  EXPECT_EQ(bits.status, before.status);
  EXPECT_EQ(bits.results, before.results);
  EXPECT_EQ(capture.sink->codes(), std::vector<std::int64_t>{kMSRCodeNegativeFilterID});

  EXPECT_EQ(MSRResultTimestampSeconds(1700000000.999), 1700000000);
  // Fractions are cut towards zero: -1.5 gives -1, where rounding down would give -2.
  EXPECT_EQ(MSRResultTimestampSeconds(-1.5), -1);
}

TEST(AudienceResults, PackedStatusDecodesLikeUnpacked) {
  // Field 1 packed: length-delimited, three varints 1, 0, 64.
  Bytes packed{0x0A, 0x03, 0x01, 0x00, 0x40, 0x10, 0x01, 0x10, 0x00, 0x10, 0x40};
  // 0x0A is field 1 with a length, 0x03 the length, then the three words. The results in field 2
  // stay unpacked, so one message mixes both forms.
  auto fromPacked = MSRPBResultData::initWithBuffer(packed);
  auto fromUnpacked = MSRPBResultData::initWithBuffer(
      test::protocEncode("ResultData", "status: 1 status: 0 status: 64 results: 1 results: 0 results: 64"));
  ASSERT_TRUE(fromPacked);
  ASSERT_TRUE(fromUnpacked);
  EXPECT_EQ(MSRFilterBitsFromResultData(*fromPacked).status, (std::vector<std::uint64_t>{1, 0, 64}));
  // Both messages encode to the same bytes, so the packed form of the input is not remembered.
  EXPECT_EQ(fromPacked->protoBuffer(), fromUnpacked->protoBuffer());
}

TEST(AudienceResults, LeafResultWithoutTagThreeHasNoPreviousData) {
  auto leaf = MSRPBAudienceLeafFilterResult::initWithBuffer(
      test::protocEncode("AudienceLeafFilterResult", "audience_id: 2 current_data { status: 1 results: 1 } new_audience: true"));
  ASSERT_TRUE(leaf);
  // Absence shows in two ways, no presence flag and no message, so a caller can tell it from
  // previous data that is merely empty.
  EXPECT_FALSE(MSRPBHasField(*leaf, kMSRPBLeafPreviousData));
  EXPECT_FALSE(MSRPBGetMessage<MSRPBResultData>(*leaf, kMSRPBLeafPreviousData));
  auto current = MSRPBGetMessage<MSRPBResultData>(*leaf, kMSRPBLeafCurrentData);
  ASSERT_TRUE(current);
  // Status 1 and results 1 both have bit 0 set, so filter 0 was evaluated and is true.
  EXPECT_EQ(MSRFilterResultOf(MSRFilterBitsFromResultData(*current), 0), true);
}

}  // namespace
}  // namespace analytics
