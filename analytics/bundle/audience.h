// Audience definition and result messages as their users address them: field IDs, the match and
// comparison types, and the result bit sets. Filter f lives in word f / 64 at bit f mod 64 of both
// `status` (a definite result) and `results` (true); words are only ever appended (as 0), up to the
// one a filter needs, and never removed. A negative filter ID is refused with a monitor line and
// changes nothing: audience validation bounds server IDs earlier, this guards the word index.
// Evaluation times are whole seconds. Pure functions; any thread, one message at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "analytics/messages/message.h"

namespace analytics {

// Audience, EventFilter, PropertyFilter, Filter, StringFilter, NumberFilter field IDs (tag − 1).
inline constexpr int kMSRPBAudienceID = 0, kMSRPBAudiencePropertyFilters = 1, kMSRPBAudienceEventFilters = 2,
                     kMSRPBAudienceReservedFlag4 = 3, kMSRPBAudienceReservedFlag5 = 4;
inline constexpr int kMSRPBEventFilterID = 0, kMSRPBEventFilterEventName = 1, kMSRPBEventFilterFilters = 2,
                     kMSRPBEventFilterReservedFlag4 = 3, kMSRPBEventFilterCountFilter = 4,
                     kMSRPBEventFilterDynamic = 5, kMSRPBEventFilterSequence = 6, kMSRPBEventFilterSessionScoped = 7;
inline constexpr int kMSRPBPropertyFilterID = 0, kMSRPBPropertyFilterName = 1, kMSRPBPropertyFilterFilter = 2,
                     kMSRPBPropertyFilterDynamic = 3, kMSRPBPropertyFilterSequence = 4,
                     kMSRPBPropertyFilterSessionScoped = 5;
inline constexpr int kMSRPBFilterString = 0, kMSRPBFilterNumber = 1, kMSRPBFilterComplement = 2,
                     kMSRPBFilterParameterName = 3;
inline constexpr int kMSRPBStringFilterMatchType = 0, kMSRPBStringFilterExpression = 1,
                     kMSRPBStringFilterCaseSensitive = 2, kMSRPBStringFilterExpressionList = 3;
inline constexpr int kMSRPBNumberFilterComparisonType = 0, kMSRPBNumberFilterMatchAsFloat = 1,
                     kMSRPBNumberFilterComparisonValue = 2, kMSRPBNumberFilterMin = 3, kMSRPBNumberFilterMax = 4;

// ResultData, AudienceLeafFilterResult and the timestamp records' field IDs.
inline constexpr int kMSRPBResultStatus = 0, kMSRPBResultResults = 1, kMSRPBResultDynamicTimestamps = 2,
                     kMSRPBResultSequenceTimestamps = 3;
inline constexpr int kMSRPBLeafAudienceID = 0, kMSRPBLeafCurrentData = 1, kMSRPBLeafPreviousData = 2,
                     kMSRPBLeafNewAudience = 3;
inline constexpr int kMSRPBTimestampFilterID = 0, kMSRPBTimestampValue = 1;

// Values of `match_type`; values above 6 travel unchanged and never match.
enum class MSRPBMatchType : std::uint32_t {
  UNKNOWN_MATCH_TYPE = 0,
  REGEXP = 1,
  BEGINS_WITH = 2,
  ENDS_WITH = 3,
  PARTIAL = 4,
  EXACT = 5,
  IN_LIST = 6,
};
// Values of `comparison_type`.
enum class MSRPBComparisonType : std::uint32_t {
  UNKNOWN_COMPARISON_TYPE = 0,
  LESS_THAN = 1,
  GREATER_THAN = 2,
  EQUAL = 3,
  BETWEEN = 4,
};

inline constexpr std::int64_t kMSRCodeNegativeFilterID = 6044;

// A bit set pair as plain words.
struct MSRFilterBits {
  std::vector<std::uint64_t> status;
  std::vector<std::uint64_t> results;
};
// Records a definite result for the filter (status bit set, results bit set or cleared). False for a
// negative ID (logged; nothing changed).
[[nodiscard]] bool MSRSetFilterResult(MSRFilterBits& bits, std::int32_t filterID, bool result);
// Forgets the filter's result (status and results bits cleared); the words stay.
[[nodiscard]] bool MSRClearFilterResult(MSRFilterBits& bits, std::int32_t filterID);
// nullopt when undecided (or for a negative ID).
std::optional<bool> MSRFilterResultOf(const MSRFilterBits& bits, std::int32_t filterID);

// The two bit sets of a ResultData and back (the timestamp lists are left as they are).
MSRFilterBits MSRFilterBitsFromResultData(const MSRPBResultData& data);
void MSRSetFilterBitsInResultData(MSRPBResultData& data, const MSRFilterBits& bits);

// Whole seconds since 1970 (fraction dropped toward zero), the unit of the result timestamps.
std::int64_t MSRResultTimestampSeconds(double seconds);

}  // namespace analytics
