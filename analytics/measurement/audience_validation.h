// Audience validation and filter parsing: whether one audience definition of a new configuration may be
// saved (first fault wins: code 9 audience, 10 event filter, 11 property filter), the evaluation of a
// stored filter row (its blob decoded again; a blob that no longer decodes is undecided with 6035 /
// 6036 and is tried again next time), the re-evaluation predicates, the result bit-set helpers and the
// user property built from its message.
//
// The limits (`maxFiltersPerAudience`, `maxParametersPerFilter`) are read from
// `MSRRemoteConfig::current()` at every use; REGEXP patterns are compiled with the same bounded
// wrapper as evaluation. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/evaluation.h"
#include "analytics/measurement/filters.h"
#include "analytics/messages/message.h"
#include "analytics/values/value.h"

namespace analytics {

inline constexpr int kMSRPBAudienceID = 0, kMSRPBAudiencePropertyFilters = 1, kMSRPBAudienceEventFilters = 2;

// `acceptedIDs` holds the audiences already accepted from the same configuration; the caller adds this
// one after a true answer.
[[nodiscard]] bool MSRValidateAudience(const MSRPBAudience& audience, const std::set<std::int32_t>& acceptedIDs,
                                       platform::Error* error);

// `decoded`, when given, is the row's message already decoded from its data (the row's data is then not
// decoded again); `prepared`, when given and holding a message, is that message with its parts read out.
MSRTriState MSREvaluateEventFilterData(const MSREventFilter& row, const platform::Dictionary& parameters,
                                       const MSREventAggregates* aggregates,
                                       const MSRPBEventFilter* decoded = nullptr);
MSRTriState MSREvaluateEventFilterData(const MSREventFilter& row, const platform::Dictionary& parameters,
                                       const MSREventAggregates* aggregates, const MSRPreparedEventFilter* prepared);
// A not-true answer does not take back a stored true of a plain (not dynamic, not sequence) filter
// unless the filter is session-scoped: it becomes undecided.
MSRTriState MSREvaluatePropertyFilterData(bool storedResultIsTrue, const MSRPropertyFilter& row,
                                          const MSRUserAttribute* property,
                                          const MSRPBPropertyFilter* decoded = nullptr);

bool MSRShouldEvaluateEventFilter(bool storedResultIsTrue, const MSRAudienceFilter& row);
bool MSRShouldEvaluatePropertyFilter(bool newResultIsTrue, const MSRPropertyFilter& row);

bool MSRBitsetHasAnyBit(const std::vector<std::uint64_t>& words);
std::int32_t MSRFilterBitWordIndex(std::int32_t filterID);
std::int32_t MSRFilterBitOffset(std::int32_t filterID);

// String, then double, then integer value; origin ""; nullptr without a value.
std::shared_ptr<MSRUserAttribute> MSRUserAttributeFromNanoProperty(const MSRPBUserAttribute& property);

}  // namespace analytics
