// Audience filter evaluation: whether one event filter holds for one event (name, parameters, count
// aggregates) or one property filter for one user property, through one value matcher that dispatches
// to the number comparisons (double, integer, exact decimal) or the string matcher. Every answer is
// true, false or undecided (nullopt); undecided comes with one monitor line naming the reason (7000-7015,
// 8002-8015, 9000-9007) and callers then leave their stored result alone.
//
// Regular expressions come from the server and run over user data, so they are bounded: ICU with a time
// limit (`kMSRRegexTimeLimitTicks`) and a 1 MiB stack limit on every matcher, patterns longer than
// 1,000 UTF-16 units refused as uncompilable; a match that hits a limit is undecided (9007).
// Case-insensitive comparisons use simple case folding per code point, locale-independent.
//
// Pure functions without state; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/decimal.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/messages/message.h"
#include "analytics/values/value.h"

namespace analytics {

// A compiled pattern of a string filter (ICU underneath); opaque to callers.
class MSRCompiledRegex;

// Field IDs of the filter messages.
inline constexpr int kMSRPBEventFilterID = 0, kMSRPBEventFilterName = 1, kMSRPBEventFilterFilters = 2,
                     kMSRPBEventFilterCountFilter = 4;
inline constexpr int kMSRPBPropertyFilterID = 0, kMSRPBPropertyFilterName = 1, kMSRPBPropertyFilterFilter = 2;
inline constexpr int kMSRPBFilterString = 0, kMSRPBFilterNumber = 1, kMSRPBFilterComplement = 2,
                     kMSRPBFilterParameterName = 3;
inline constexpr int kMSRPBStringFilterMatchType = 0, kMSRPBStringFilterExpression = 1,
                     kMSRPBStringFilterCaseSensitive = 2, kMSRPBStringFilterExpressionList = 3;
inline constexpr int kMSRPBNumberFilterComparisonType = 0, kMSRPBNumberFilterMatchAsFloat = 1,
                     kMSRPBNumberFilterComparisonValue = 2, kMSRPBNumberFilterMin = 3, kMSRPBNumberFilterMax = 4;

enum : std::uint32_t { kMSRLessThan = 1, kMSRGreaterThan = 2, kMSREqual = 3, kMSRBetween = 4 };
enum : std::uint32_t {
  kMSRRegexp = 1,
  kMSRBeginsWith = 2,
  kMSREndsWith = 3,
  kMSRPartial = 4,
  kMSRExact = 5,
  kMSRInList = 6,
};

// ICU match-engine ticks: a runaway match stops after about 7.5 ms on a current desktop core (0.15 ms
// a tick), about 10 ms on the slower CI machine.
inline constexpr std::int32_t kMSRRegexTimeLimitTicks = 50;
inline constexpr std::int32_t kMSRRegexStackLimitBytes = 1024 * 1024;
inline constexpr std::size_t kMSRRegexMaxPatternUnits = 1000;

using MSRTriState = std::optional<bool>;

MSRTriState MSREvaluateEventFilter(const MSRPBEventFilter* filter, const std::string& eventName,
                                   const platform::Dictionary& parameters, const MSREventAggregates* aggregates);

// A Filter with its parts read out once.
struct MSRPreparedFilter {
  std::shared_ptr<const MSRPBFilter> filter;
  std::optional<std::string> parameterName;
  bool hasNumber = false, hasString = false, complement = false;
  std::shared_ptr<MSRPBNumberFilter> number;  // null when absent
  std::shared_ptr<MSRPBStringFilter> string;  // null when absent
};
// An event filter with its parts read out once, for evaluating one stored filter against many events
// without reading its message again: answers and log lines are those of `MSREvaluateEventFilter`.
// Immutable once made; it keeps the message it was made from.
struct MSRPreparedEventFilter {
  std::shared_ptr<const MSRPBEventFilter> filter;  // null: no filter
  std::optional<std::string> eventName;
  std::vector<std::optional<MSRPreparedFilter>> parameterFilters;  // nullopt: an element that is no Filter
  bool hasCount = false, sessionScoped = false;
  std::shared_ptr<MSRPBNumberFilter> countFilter;
};
std::shared_ptr<const MSRPreparedEventFilter> MSRPrepareEventFilter(std::shared_ptr<const MSRPBEventFilter> filter);
MSRTriState MSREvaluatePreparedEventFilter(const MSRPreparedEventFilter& filter, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const MSREventAggregates* aggregates);
MSRTriState MSREvaluatePropertyFilter(const MSRPBPropertyFilter* filter, const MSRUserAttribute* property);
MSRTriState MSREvaluateFilterValue(const MSRPBFilter& filter, const MSRValue& value);

bool MSRIsValidNumberFilter(const MSRPBNumberFilter& filter);
MSRTriState MSREvaluateDoubleNumberFilter(const MSRPBNumberFilter& filter, double value);
MSRTriState MSREvaluateIntegerNumberFilter(const MSRPBNumberFilter& filter, std::int64_t value);
MSRTriState MSREvaluateDecimalNumberFilter(const MSRPBNumberFilter& filter, const Decimal& value);

// For REGEXP the compiled pattern goes to `compiled` when given.
bool MSRValidatedStringFilter(const MSRPBStringFilter& filter, std::shared_ptr<MSRCompiledRegex>* compiled);
bool MSRIsValidStringFilter(const MSRPBStringFilter& filter);
MSRTriState MSREvaluateStringFilter(const MSRPBStringFilter& filter, const std::optional<std::string>& value);

}  // namespace analytics
