/*
 * Checks an audience definition field by field, stopping at the first fault, and evaluates filter
 * rows against event parameters or a user attribute. The evaluators prefer a filter the caller has
 * already decoded and otherwise decode the bytes held in the row; when neither gives a filter they
 * log a line and answer nullopt. Small predicates turn a boolean result and the row's flags into a
 * decision on whether to evaluate, and two helpers map a filter ID to a place in 64-bit words. No
 * state is kept here between calls, and the validation limits come from the current remote config.
 */
#include "analytics/measurement/audience_validation.h"

#include "analytics/base/errors.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "analytics/values/names.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// The code tells which level of the definition failed, and the message tells why. A bad parameter
// inside an event filter still reports the event filter code.
constexpr std::int64_t kAudienceFault = 9, kEventFilterFault = 10, kPropertyFilterFault = 11;

constexpr const char* kMissingAudienceID = "Missing audience ID";
constexpr const char* kNegativeAudienceID = "Audience ID is negative";
constexpr const char* kDuplicateAudienceID = "Duplicate audience ID";
constexpr const char* kMissingArrays = "Audience missing filters arrays";
constexpr const char* kFilterCount = "Audience filter count out of range";
constexpr const char* kMissingEventName = "Event filter missing event name";
constexpr const char* kMissingEventFilterID = "Missing event filter ID";
constexpr const char* kEventFilterIDRange = "Event filter ID is out of range";
constexpr const char* kDuplicateEventFilterID = "Duplicate event filter ID";
constexpr const char* kFloatCount = "Event filter has float event count filter";
constexpr const char* kInvalidCount = "Event filter has invalid event count filter";
constexpr const char* kParameterCount = "Event filter parameters filters count out of range";
constexpr const char* kMissingParameterName = "Event filter missing parameter name";
constexpr const char* kEventExactlyOne = "Event filter must have exactly one of number or string filter";
constexpr const char* kEventInvalidNumber = "Event filter has invalid number filter";
constexpr const char* kEventInvalidString = "Event filter has invalid string filter";
constexpr const char* kMissingPropertyName = "Property filter missing property name";
constexpr const char* kMissingPropertyFilterID = "Missing property filter ID";
constexpr const char* kPropertyFilterIDRange = "Property filter ID is out of range";
constexpr const char* kDuplicatePropertyFilterID = "Duplicate property filter ID";
constexpr const char* kNoFilter = "Property filter has no filter";
constexpr const char* kPropertyExactlyOne = "Property filter must have exactly one of number or string filter";
constexpr const char* kPropertyInvalidString = "Property filter has invalid string filter";
constexpr const char* kCorruptEventFilter =
    "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, filter ID, audience ID, "
    "dynamic";
constexpr const char* kCorruptPropertyFilter =
    "User property filter contains no data or corrupt data. User property will not be evaluated. User property name, "
    "filter ID, audience ID, dynamic";

// Returns false whatever the input, so a check can report and leave in one statement. A caller
// that passes a null error still gets the verdict, without the reason.
bool fail(Error* error, std::int64_t code, const char* message) {
  if (error) *error = msr_errorWithCode(code, message);
  return false;
}

// A field that is absent, unreadable or present but empty counts as missing, so a name set to ""
// is refused like no name at all.
bool nonEmptyText(const MSRPBMessage& m, int field) {
  return MSRPBHasField(m, field) && !MSRPBGetString(m, field).value_or("").empty();
}

// Exactly one of the number and string filters, and that one valid. Returns the failing message or null.
const char* checkFilter(const MSRPBFilter& f, const char* exactlyOne, const char* invalidNumber,
                        const char* invalidString) {
  bool hasNumber = MSRPBHasField(f, kMSRPBFilterNumber);
  bool hasString = MSRPBHasField(f, kMSRPBFilterString);
  // Equal flags mean both filters are set or neither is, and one comparison catches both cases.
  if (hasNumber == hasString) return exactlyOne;
  if (hasNumber) {
    auto n = MSRPBGetMessage<MSRPBNumberFilter>(f, kMSRPBFilterNumber);
    // The presence flag alone is not enough: the nested message may still come back null, and that
    // must be caught before it is dereferenced.
    if (!n || !MSRIsValidNumberFilter(*n)) return invalidNumber;
  } else {
    auto s = MSRPBGetMessage<MSRPBStringFilter>(f, kMSRPBFilterString);
    if (!s || !MSRIsValidStringFilter(*s)) return invalidString;
  }
  return nullptr;
}

}  // namespace

// On failure the error describes only the first fault found, so the order of the checks decides
// what is reported. The accepted IDs are read and not changed: the caller has to add this
// audience's ID itself for a later duplicate to be noticed.
bool MSRValidateAudience(const MSRPBAudience& audience, const std::set<std::int32_t>& acceptedIDs, Error* error) {
  if (!MSRPBHasField(audience, kMSRPBAudienceID)) return fail(error, kAudienceFault, kMissingAudienceID);
  std::int32_t audienceID = MSRPBGetInt32(audience, kMSRPBAudienceID);
  if (audienceID < 0) return fail(error, kAudienceFault, kNegativeAudienceID);
  if (acceptedIDs.count(audienceID)) return fail(error, kAudienceFault, kDuplicateAudienceID);
  auto eventFilters = MSRPBGetArray<MSRPBEventFilter>(audience, kMSRPBAudienceEventFilters);
  auto propertyFilters = MSRPBGetArray<MSRPBPropertyFilter>(audience, kMSRPBAudiencePropertyFilters);
  // One array may be absent as long as the other is there. Two arrays that are present but empty
  // pass this test and fail the count check below with a different message.
  if (!eventFilters && !propertyFilters) return fail(error, kAudienceFault, kMissingArrays);
  std::size_t count = (eventFilters ? eventFilters->size() : 0) + (propertyFilters ? propertyFilters->size() : 0);
  auto remote = MSRRemoteConfig::current();
  if (count < 1) return fail(error, kAudienceFault, kFilterCount);
  // The limit is raised to at least 0 before the cast because a negative int turned into size_t
  // becomes huge and would let any count through. With a limit of -1 the comparison is against 0,
  // so one filter is already too many.
  if (count > static_cast<std::size_t>(std::max(remote->maxFiltersPerAudience(), 0))) {
    return fail(error, kAudienceFault, kFilterCount);
  }

  // Event and property filters share this set, so an ID must be unique across both lists. If event
  // filter 3 is followed by property filter 3, the second insert fails and the duplicate is
  // reported as a property filter fault.
  std::set<std::int32_t> filterIDs;
  for (const Value& entry : eventFilters.value_or(platform::Array{})) {
    auto f = entry.objectAs<MSRPBEventFilter>();
    // An entry that is not an event filter at all is reported with the missing name text.
    if (!f) return fail(error, kEventFilterFault, kMissingEventName);
    if (!nonEmptyText(*f, kMSRPBEventFilterName)) return fail(error, kEventFilterFault, kMissingEventName);
    if (!MSRPBHasField(*f, kMSRPBEventFilterID)) return fail(error, kEventFilterFault, kMissingEventFilterID);
    std::int32_t id = MSRPBGetInt32(*f, kMSRPBEventFilterID);
    // IDs run from 0 up to, but not including, the filter limit: with a limit of 50, 49 passes and
    // 50 fails. The limit thus bounds the ID values as well as the number of filters.
    if (id < 0 || id >= remote->maxFiltersPerAudience()) return fail(error, kEventFilterFault, kEventFilterIDRange);
    if (!filterIDs.insert(id).second) return fail(error, kEventFilterFault, kDuplicateEventFilterID);
    if (MSRPBHasField(*f, kMSRPBEventFilterCountFilter)) {
      auto countFilter = MSRPBGetMessage<MSRPBNumberFilter>(*f, kMSRPBEventFilterCountFilter);
      // Tested ahead of general validity so that a float count filter gets its own message instead
      // of the generic one.
      if (countFilter && MSRPBGetBool(*countFilter, kMSRPBNumberFilterMatchAsFloat)) {
        return fail(error, kEventFilterFault, kFloatCount);
      }
      if (!countFilter || !MSRIsValidNumberFilter(*countFilter)) return fail(error, kEventFilterFault, kInvalidCount);
    }
    // The parameters are optional. A missing array becomes an empty one, which passes the count
    // check and skips the loop.
    auto parameters = MSRPBGetArray<MSRPBFilter>(*f, kMSRPBEventFilterFilters).value_or(platform::Array{});
    if (parameters.size() > static_cast<std::size_t>(std::max(remote->maxParametersPerFilter(), 0))) {
      return fail(error, kEventFilterFault, kParameterCount);
    }
    for (const Value& p : parameters) {
      auto parameter = p.objectAs<MSRPBFilter>();
      if (!parameter || !nonEmptyText(*parameter, kMSRPBFilterParameterName)) {
        return fail(error, kEventFilterFault, kMissingParameterName);
      }
      if (const char* m = checkFilter(*parameter, kEventExactlyOne, kEventInvalidNumber, kEventInvalidString)) {
        return fail(error, kEventFilterFault, m);
      }
    }
  }
  for (const Value& entry : propertyFilters.value_or(platform::Array{})) {
    auto f = entry.objectAs<MSRPBPropertyFilter>();
    if (!f || !nonEmptyText(*f, kMSRPBPropertyFilterName)) return fail(error, kPropertyFilterFault, kMissingPropertyName);
    if (!MSRPBHasField(*f, kMSRPBPropertyFilterID)) return fail(error, kPropertyFilterFault, kMissingPropertyFilterID);
    std::int32_t id = MSRPBGetInt32(*f, kMSRPBPropertyFilterID);
    if (id < 0 || id >= remote->maxFiltersPerAudience()) {
      return fail(error, kPropertyFilterFault, kPropertyFilterIDRange);
    }
    if (!filterIDs.insert(id).second) return fail(error, kPropertyFilterFault, kDuplicatePropertyFilterID);
    auto inner = MSRPBHasField(*f, kMSRPBPropertyFilterFilter) ? MSRPBGetMessage<MSRPBFilter>(*f, kMSRPBPropertyFilterFilter)
                                                               : nullptr;
    // A filter field that is not set and one that cannot be read as a message end up here alike.
    if (!inner) return fail(error, kPropertyFilterFault, kNoFilter);
    // An invalid number filter reports the "exactly one" text, as the definition's authors expect.
    if (const char* m = checkFilter(*inner, kPropertyExactlyOne, kPropertyExactlyOne, kPropertyInvalidString)) {
      return fail(error, kPropertyFilterFault, m);
    }
  }
  return true;
}

// A decoded filter is used as it is and the row's bytes are not looked at, so the caller must pass
// the one that belongs to this row. It is borrowed for the length of the call.
MSRTriState MSREvaluateEventFilterData(const MSREventFilter& row, const platform::Dictionary& parameters,
                                       const MSREventAggregates* aggregates, const MSRPBEventFilter* decoded) {
  if (decoded) return MSREvaluateEventFilter(decoded, row.eventName(), parameters, aggregates);
  // Empty bytes are taken as no filter without asking the parser, and share the log line and
  // nullopt of bytes that fail to decode.
  auto filter = row.data().empty() ? nullptr : MSRPBEventFilter::initWithBuffer(row.data());
  if (!filter) {
    MSRMonitor::shared().logWithLevelContexts(
        1, 6035, kCorruptEventFilter,
        {Value(MSREventDisplayName(Value(row.eventName()))), Value(row.filterID()), Value(row.audienceID()),
         Value(row.isDynamic())});
    return std::nullopt;
  }
  return MSREvaluateEventFilter(filter.get(), row.eventName(), parameters, aggregates);
}

MSRTriState MSREvaluateEventFilterData(const MSREventFilter& row, const platform::Dictionary& parameters,
                                       const MSREventAggregates* aggregates, const MSRPreparedEventFilter* prepared) {
  // A prepared object whose filter is empty is treated like none, and the row's own bytes are
  // decoded instead.
  if (prepared && prepared->filter) {
    return MSREvaluatePreparedEventFilter(*prepared, row.eventName(), parameters, aggregates);
  }
  // The cast picks the overload above. A bare nullptr would fit both pointer types and the call
  // would be ambiguous.
  return MSREvaluateEventFilterData(row, parameters, aggregates, static_cast<const MSRPBEventFilter*>(nullptr));
}

MSRTriState MSREvaluatePropertyFilterData(bool storedResultIsTrue, const MSRPropertyFilter& row,
                                          const MSRUserAttribute* property, const MSRPBPropertyFilter* decoded) {
  // Owns the filter decoded here. It is declared at function scope because the raw pointer below
  // refers to it until the evaluation is done.
  std::shared_ptr<MSRPBPropertyFilter> own;
  if (!decoded && !row.data().empty()) own = MSRPBPropertyFilter::initWithBuffer(row.data());
  const MSRPBPropertyFilter* filter = decoded ? decoded : own.get();
  if (!filter) {
    // The property may be null, in which case an empty name is passed for the log line.
    MSRMonitor::shared().logWithLevelContexts(
        1, 6036, kCorruptPropertyFilter,
        {Value(MSRUserPropertyDisplayName(Value(property ? property->name() : std::string()))), Value(row.filterID()),
         Value(row.audienceID()), Value(row.isDynamic())});
    return std::nullopt;
  }
  MSRTriState answer = MSREvaluatePropertyFilter(filter, property);
  // For a row that is neither dynamic nor a sequence, a stored true is not overturned by a false
  // answer: the result becomes nullopt, unless the row is session scoped, where false is returned.
  // With a stored false, or a dynamic or sequence row, the answer goes back unchanged.
  if (answer != std::optional<bool>(true) && storedResultIsTrue && !row.isDynamic() && !row.isSequence()) {
    return row.isSessionScoped() ? answer : std::nullopt;
  }
  return answer;
}

// A filter not yet stored as true needs evaluating. Once it is, only a dynamic, sequence or
// session-scoped row is worth another run, since one of those flags means the stored true does not
// settle it.
bool MSRShouldEvaluateEventFilter(bool storedResultIsTrue, const MSRAudienceFilter& row) {
  if (!storedResultIsTrue) return true;
  return row.isDynamic() || row.isSequence() || row.isSessionScoped();
}

// Takes the new result, not the stored one. Without a true result the row must be dynamic and also
// not session scoped; a row with both flags gives false.
bool MSRShouldEvaluatePropertyFilter(bool newResultIsTrue, const MSRPropertyFilter& row) {
  if (newResultIsTrue) return true;
  return row.isDynamic() && !row.isSessionScoped();
}

// An empty vector has no bits set and gives false.
bool MSRBitsetHasAnyBit(const std::vector<std::uint64_t>& words) {
  for (std::uint64_t w : words) {
    if (w != 0) return true;
  }
  return false;
}

// Filter 130 lands in word 2, as 130 / 64 is 2. IDs are expected to be non-negative, which
// validation enforces.
std::int32_t MSRFilterBitWordIndex(std::int32_t filterID) { return filterID / 64; }
// The remainder within the word, 0 to 63 for non-negative IDs: 130 - 64 * 2 is bit 2.
std::int32_t MSRFilterBitOffset(std::int32_t filterID) { return filterID - 64 * (filterID / 64); }

// Takes the first value field present, in the order string, double, integer. The result is null
// when no value could be made, so callers must check it.
std::shared_ptr<MSRUserAttribute> MSRUserAttributeFromNanoProperty(const MSRPBUserAttribute& property) {
  std::shared_ptr<MSRValue> value;
  if (MSRPBHasField(property, kMSRPBAttributeString)) {
    // A string field that is set but unreadable leaves the value empty; the double and integer
    // fields are not tried after it.
    if (auto s = MSRPBGetString(property, kMSRPBAttributeString)) value = MSRValue::initWithString(Value(*s));
  } else if (MSRPBHasField(property, kMSRPBAttributeDouble)) {
    value = MSRValue::initWithDouble(MSRPBGetDouble(property, kMSRPBAttributeDouble));
  } else if (MSRPBHasField(property, kMSRPBAttributeInt)) {
    value = MSRValue::initWithInt64(MSRPBGetInt64(property, kMSRPBAttributeInt));
  }
  if (!value) return nullptr;
  std::string name = MSRPBGetString(property, kMSRPBAttributeName).value_or("");
  // Dividing by 1000.0 rather than 1000 keeps the fraction: 1500 becomes 1.5.
  double set = static_cast<double>(MSRPBGetInt64(property, kMSRPBAttributeTimestamp)) / 1000.0;
  return MSRUserAttribute::init("", name, value, set);
}

}  // namespace analytics
