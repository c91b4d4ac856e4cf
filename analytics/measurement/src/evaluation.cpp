/*
 * Decides whether an event or a user property satisfies an audience filter. The answer has three
 * states: true, false, or empty when the question cannot be answered, usually with a log line
 * saying why. Event filters are first turned into a prepared form that can be reused across
 * events; evaluation then checks the name, the count and the parameters in that order and stops at
 * the first answer that is not true. Property filters check the name and then share the same value
 * evaluation, which hands the value to a number or a string comparison. Compiled regular
 * expressions stay in a per-thread cache between calls.
 */
#include "analytics/measurement/evaluation.h"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "analytics/base/monitor.h"
#include "analytics/measurement/filters.h"
#include "analytics/messages/accessors.h"
#include "analytics/values/names.h"

namespace analytics {

// Wraps an ICU pattern so it can be handed around by shared_ptr: an evaluation that holds one
// keeps the pattern alive even if the cache is cleared meanwhile.
class MSRCompiledRegex {
 public:
  explicit MSRCompiledRegex(std::unique_ptr<icu::RegexPattern> pattern) : pattern(std::move(pattern)) {}
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

using platform::Value;

// Log texts. Where a text ends in words such as "Value, filter", those name the values passed
// after it, in that order, so the text and the call must change together.
constexpr const char* kNoFilterKind = "Filter has neither a number nor string filter. Audience filter will not be evaluated";
constexpr const char* kNotNumeric =
    "String value is not a numeric value. Audience filter will not be evaluated. Value, filter";
constexpr const char* kNotInDoubleRange = "Value is not within double range. Audience filter will not be evaluated";
constexpr const char* kNotString = "Value is not a string. Audience filter will not be evaluated";
constexpr const char* kNilEventFilter = "Event filter is nil. Audience filter will not be evaluated";
constexpr const char* kNilEventName = "Event name is nil. Audience filter will not be evaluated";
constexpr const char* kNameMismatch = "Event filter name does not match event name. Audience filter will not be evaluated";
constexpr const char* kAggregatesMismatch =
    "Event aggregates name does not match event name. Audience filter will not be evaluated";
constexpr const char* kNoParameterName =
    "Event filter does not have parameter name. Audience filter will not be evaluated";
constexpr const char* kMissingParameter =
    "Event does not have parameter required by filter. Audience filter will not be evaluated";
constexpr const char* kStringParameter =
    "Event param is a string and the filter does not have a string filter. Audience filter will not be evaluated. "
    "Event name, event params, filter";
constexpr const char* kNilPropertyFilter = "Property filter is nil. Audience filter will not be evaluated";
constexpr const char* kNilProperty = "User property is nil. Audience filter will not be evaluated";
constexpr const char* kPropertyMismatch =
    "User property name does not match property filter name. Audience filter will not be evaluated";
constexpr const char* kNoPropertyFilter = "Property filter does not have filter. Audience filter will not be evaluated";
constexpr const char* kUnknownPropertyType =
    "Unknown user property type. Audience filter will not be evaluated. Property Name";
constexpr const char* kComparisonNotNumber = "Number filter comparison value is not a number";
constexpr const char* kMinNotNumber = "Number filter min comparison value is not a number";
constexpr const char* kMaxNotNumber = "Number filter max comparison value is not a number";
constexpr const char* kNoComparisonType = "Number filter has no comparison type";
constexpr const char* kUnknownComparisonType = "Number filter has unknown comparison type";
constexpr const char* kNoComparisonValue = "Numeric filter does not have a valid comparison value. Filter";
constexpr const char* kNoMinValue = "Numeric filter does not have a valid min comparison value. Filter";
constexpr const char* kNoMaxValue = "Numeric filter does not have a valid max comparison value. Filter";
constexpr const char* kRealUnknownComparisonType = "Number filter has a real unknown comparison type";
constexpr const char* kComparisonInvalid =
    "Number filter is invalid, the comparison filter is not valid. Audience filter will not be evaluated";
constexpr const char* kParsedInvalid =
    "Parsed decimal number comparison values are not valid. Audience filter will not be evaluated. Filter";
constexpr const char* kNoMatchType = "String filter has no match type";
constexpr const char* kUnknownMatchType = "String filter has unknown match type";
constexpr const char* kNoExpression = "String filter has no expression";
constexpr const char* kNoExpressionList = "String filter has no expression list";
constexpr const char* kBadRegex = "Unable to parse regular expression";
constexpr const char* kNilString = "Evaluation string is nil. Audience filter will not be evaluated";
constexpr const char* kInvalidStringFilter = "String filter is invalid. Audience filter will not be evaluated";
constexpr const char* kRegexLimit = "String filter regular expression exceeded its time limit";
constexpr const char* kPatternTooLong = "pattern longer than 1000 UTF-16 units";

// The arguments are built before the monitor sees the call, so callers keep describe() inside the
// failing branch; moving it out would build descriptions on every evaluation.
void log(std::int64_t level, std::int64_t code, const char* message, Value c1) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1);
}
void log(std::int64_t level, std::int64_t code, const char* message, Value c1, Value c2) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1, c2);
}
void log(std::int64_t level, std::int64_t code, const char* message, Value c1, Value c2, Value c3) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1, c2, c3);
}
Value describe(const MSRPBMessage& m) { return Value(m.description()); }
Value describe(const MSRValue& v) { return Value(v.description()); }

// An unset field becomes an empty optional instead of whatever the getter would return for it,
// which lets callers tell "absent" from a stored text.
std::optional<std::string> text(const MSRPBMessage& m, int field) {
  if (!MSRPBHasField(m, field)) return std::nullopt;
  return MSRPBGetString(m, field);
}

// The comparison texts a number filter needs, parsed as doubles (locale-free).
std::optional<double> parseDouble(const std::optional<std::string>& t) {
  // The format check comes first, so other spellings that from_chars accepts, such as "inf" or
  // "nan", depend on MSRIsDecimalString and not on the parser.
  if (!t || !MSRIsDecimalString(*t)) return std::nullopt;
  std::string_view s = *t;
  // from_chars does not accept a leading plus sign: "+2.5" is parsed as "2.5".
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The second test refuses trailing characters that were not consumed; the first also covers
  // numbers outside the range of double.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// ICU replaces ill-formed UTF-8 with U+FFFD, so bad input still gives a string that can be
// compared.
icu::UnicodeString utf16(const std::string& s) { return icu::UnicodeString::fromUTF8(s); }

// Simple case folding per code point: no length changes from one code point to several.
icu::UnicodeString folded(const icu::UnicodeString& s) {
  icu::UnicodeString out;
  // Steps by code point, so a character stored as a surrogate pair is folded whole and advances
  // the index by 2. A German sharp s stays one character, hence "Straße" does not equal "STRASSE"
  // after folding.
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.append(static_cast<UChar32>(u_foldCase(c, U_FOLD_CASE_DEFAULT)));
    i += U16_LENGTH(c);
  }
  return out;
}

// A pattern as compiled for a filter, or why it did not compile.
struct CompiledPattern {
  // Null exactly when the pattern could not be used; `failure` then holds the reason that is
  // logged.
  std::shared_ptr<MSRCompiledRegex> compiled;
  std::string failure;
};

// Patterns are compiled once per text and case option and kept: the same filters run for every event
// until the configuration changes, and a pattern's compiled form depends on nothing else. Compiled
// patterns are immutable; each evaluation makes its own matcher. Bounded: past the limit the cache
// starts again.
constexpr std::size_t kCachedPatterns = 256;

// The returned reference lives in the cache and may dangle after the next call on this thread,
// which can clear it. Callers copy the shared_ptr if they need the pattern for longer.
const CompiledPattern& compiledPattern(const std::string& expression, bool caseSensitive) {
  // One cache per thread needs no lock; the cost is that each thread compiles a pattern for
  // itself.
  thread_local std::unordered_map<std::string, CompiledPattern> cache;
  // The leading digit keeps the two case options apart: "abc" is stored as "1abc" when case
  // matters and as "0abc" when it does not.
  std::string key = (caseSensitive ? "1" : "0") + expression;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  // Clearing happens before the insert, so the entry added below survives and the cache holds at
  // most 256 patterns.
  if (cache.size() >= kCachedPatterns) cache.clear();
  CompiledPattern out;
  icu::UnicodeString pattern = utf16(expression);
  // Length is measured in UTF-16 units, not bytes or characters: a character outside the basic
  // plane counts as two.
  if (static_cast<std::size_t>(pattern.length()) > kMSRRegexMaxPatternUnits) {
    out.failure = kPatternTooLong;
  } else {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> regex(
        icu::RegexPattern::compile(pattern, caseSensitive ? 0 : UREGEX_CASE_INSENSITIVE, parseError, status));
    if (U_FAILURE(status) || !regex) {
      out.failure = u_errorName(status);
    } else {
      out.compiled = std::make_shared<MSRCompiledRegex>(std::move(regex));
    }
  }
  // Failures are stored as well, so a bad pattern is not compiled again for each event; its reason
  // is read back from the cache.
  return cache.emplace(std::move(key), std::move(out)).first->second;
}

}  // namespace

namespace {

// Reads the fields of one filter message up front. The has flags are kept apart from the
// submessage pointers because evaluation treats "field absent" and "field present but no message"
// differently.
MSRPreparedFilter prepareFilter(std::shared_ptr<const MSRPBFilter> f) {
  MSRPreparedFilter out;
  out.parameterName = text(*f, kMSRPBFilterParameterName);
  out.hasNumber = MSRPBHasField(*f, kMSRPBFilterNumber);
  out.hasString = MSRPBHasField(*f, kMSRPBFilterString);
  // The result is inverted only when the field is both present and true.
  out.complement = MSRPBHasField(*f, kMSRPBFilterComplement) && MSRPBGetBool(*f, kMSRPBFilterComplement);
  if (out.hasNumber) out.number = MSRPBGetMessage<MSRPBNumberFilter>(*f, kMSRPBFilterNumber);
  if (out.hasString) out.string = MSRPBGetMessage<MSRPBStringFilter>(*f, kMSRPBFilterString);
  // Moved last, since the lines above still read through `f`. Keeping the message here lets later
  // log lines describe it.
  out.filter = std::move(f);
  return out;
}

// Common end of event parameter and user property evaluation. A filter with both a number and a
// string part is judged by the number part alone.
MSRTriState evaluateFilterValue(const MSRPreparedFilter& prepared, const MSRValue& value) {
  const MSRPBFilter& filter = *prepared.filter;
  if (!prepared.hasNumber && !prepared.hasString) {
    log(1, 7000, kNoFilterKind, describe(value), describe(filter));
    return std::nullopt;
  }
  MSRTriState answer;
  if (prepared.hasNumber) {
    // The field is set but gave no message: undecided, without a log line.
    if (!prepared.number) return std::nullopt;
    const MSRPBNumberFilter& number = *prepared.number;
    if (auto s = value.stringValue()) {
      if (!MSRIsDecimalString(*s)) {
        log(3, 7001, kNotNumeric, describe(value), describe(filter));
        return std::nullopt;
      }
      // A numeric string is compared as a Decimal rather than a double, which would round
      // 9007199254740993 to 9007199254740992 before the comparison.
      auto decimal = MSRDecimalNumberFromString(*s);
      if (!decimal) return std::nullopt;
      answer = MSREvaluateDecimalNumberFilter(number, *decimal);
    } else if (value.isDouble()) {
      double d = value.doubleValue();
      // NaN compares false with everything, so without this check it would yield a definite false,
      // which a complement would then turn into true.
      if (std::isnan(d) || std::isinf(d)) {
        log(3, 7002, kNotInDoubleRange, describe(value), describe(filter));
        return std::nullopt;
      }
      answer = MSREvaluateDoubleNumberFilter(number, d);
    } else if (value.isInt64()) {
      answer = MSREvaluateIntegerNumberFilter(number, value.int64Value());
    } else {
      return std::nullopt;
    }
  } else {
    auto s = value.stringValue();
    if (!s) {
      log(3, 7003, kNotString, describe(value), describe(filter));
      return std::nullopt;
    }
    if (!prepared.string) return std::nullopt;
    answer = MSREvaluateStringFilter(*prepared.string, s);
  }
  // Complement flips a definite answer only. An undecided one stays undecided, so a value that
  // could not be judged does not become a match.
  if (answer && prepared.complement) answer = !*answer;
  return answer;
}

}  // namespace

// Does the message reading that does not depend on the event, so one prepared filter can serve
// many evaluations. The result shares ownership of the message.
std::shared_ptr<const MSRPreparedEventFilter> MSRPrepareEventFilter(std::shared_ptr<const MSRPBEventFilter> filter) {
  auto out = std::make_shared<MSRPreparedEventFilter>();
  // A null filter still gives a prepared object; its null `filter` member is what evaluation
  // reports as a nil event filter.
  if (!filter) return out;
  out->eventName = text(*filter, kMSRPBEventFilterName);
  for (const Value& entry :
       MSRPBGetArray<MSRPBFilter>(*filter, kMSRPBEventFilterFilters).value_or(platform::Array{})) {
    auto f = entry.objectAs<MSRPBFilter>();
    // An entry that is not a filter keeps its place as an empty optional. Dropping it would loosen
    // the event filter, or turn it into a name-only filter that matches.
    out->parameterFilters.push_back(f ? std::optional(prepareFilter(std::move(f))) : std::nullopt);
  }
  out->hasCount = MSRPBHasField(*filter, kMSRPBEventFilterCountFilter);
  out->sessionScoped = MSRPBGetBool(*filter, kMSRPBEventFilterSessionScoped);
  if (out->hasCount) out->countFilter = MSRPBGetMessage<MSRPBNumberFilter>(*filter, kMSRPBEventFilterCountFilter);
  // The move comes after the last read of `filter`.
  out->filter = std::move(filter);
  return out;
}

MSRTriState MSREvaluateEventFilter(const MSRPBEventFilter* filter, const std::string& eventName,
                                   const platform::Dictionary& parameters, const MSREventAggregates* aggregates) {
  // Not owned here: the prepared form only borrows the caller's message for this call.
  std::shared_ptr<const MSRPBEventFilter> borrowed(filter, [](const MSRPBEventFilter*) {});
  // The temporary prepared filter lives until the end of this full expression, so the borrowed
  // pointer does not outlast the call. A null pointer stays null inside the shared_ptr and is
  // reported as a nil filter.
  return MSREvaluatePreparedEventFilter(*MSRPrepareEventFilter(std::move(borrowed)), eventName, parameters,
                                        aggregates);
}

// The count and the parameter filters are joined by "and", evaluated in order. The first answer
// that is not true is returned as it is: a false followed by a missing parameter gives false,
// while the same two in the other order give an undecided result.
MSRTriState MSREvaluatePreparedEventFilter(const MSRPreparedEventFilter& prepared, const std::string& eventName,
                                           const platform::Dictionary& parameters,
                                           const MSREventAggregates* aggregates) {
  // Display names and descriptions are built only for a line that is logged.
  auto displayName = [&] { return Value(MSREventDisplayName(Value(eventName))); };
  const MSRPBEventFilter* filter = prepared.filter.get();
  if (!filter) {
    log(1, 7004, kNilEventFilter, displayName());
    return std::nullopt;
  }
  if (eventName.empty()) {
    log(1, 7005, kNilEventName, describe(*filter));
    return std::nullopt;
  }
  // An empty optional differs from every string, so a filter without a name ends here too.
  if (prepared.eventName != eventName) {
    log(1, 7006, kNameMismatch, displayName());
    return std::nullopt;
  }
  // With no further conditions the matching name is enough.
  if (!prepared.hasCount && prepared.parameterFilters.empty()) return true;
  if (prepared.hasCount) {
    // The aggregates must belong to this very event name; counts of another event would give a
    // plausible but wrong answer.
    if (!aggregates || aggregates->name() != eventName) {
      log(1, 7007, kAggregatesMismatch,
          Value(aggregates ? MSREventDisplayName(Value(aggregates->name())) : std::string("(null)")), displayName(),
          describe(*filter));
      return std::nullopt;
    }
    // The counts are taken as the aggregates report them; nothing is added here for the event
    // being evaluated.
    std::int64_t count = prepared.sessionScoped ? aggregates->currentSessionCount() : aggregates->lifetimeCount();
    MSRTriState answer =
        prepared.countFilter ? MSREvaluateIntegerNumberFilter(*prepared.countFilter, count) : std::nullopt;
    // Catches both false and undecided, and spares the work on the parameters.
    if (answer != std::optional<bool>(true)) return answer;
  }
  for (const auto& f : prepared.parameterFilters) {
    if (!f) return std::nullopt;
    if (!f->parameterName) {
      log(1, 7008, kNoParameterName, displayName(), describe(*filter));
      return std::nullopt;
    }
    // Parameters must be wrapped in MSRValue. A plain value converts to null here and is treated
    // like a missing one.
    auto value = parameters.get(*f->parameterName).objectAs<MSRValue>();
    if (!value) {
      log(3, 7009, kMissingParameter, displayName(), Value(MSRParametersDescription(Value(parameters))),
          describe(*f->filter));
      return std::nullopt;
    }
    // For events a string reaches the number comparison only if the filter has a string part as
    // well. User properties have no such check, so there "42" can be compared with a number filter
    // directly.
    if (value->isString() && !f->hasString) {
      log(3, 7010, kStringParameter, displayName(), Value(MSRParametersDescription(Value(parameters))),
          describe(*f->filter));
      return std::nullopt;
    }
    MSRTriState answer = evaluateFilterValue(*f, *value);
    if (answer != std::optional<bool>(true)) return answer;
  }
  return true;
}

// Unlike event filters, nothing is prepared for reuse: the message is read again on each call.
MSRTriState MSREvaluatePropertyFilter(const MSRPBPropertyFilter* filter, const MSRUserAttribute* property) {
  if (!filter) {
    log(1, 7011, kNilPropertyFilter, Value(property ? MSRUserPropertyDisplayName(Value(property->name())) : ""));
    return std::nullopt;
  }
  if (!property) {
    log(1, 7012, kNilProperty, describe(*filter));
    return std::nullopt;
  }
  auto displayName = [&] { return Value(MSRUserPropertyDisplayName(Value(property->name()))); };
  // A filter without a name gives an empty optional, which does not equal the property name and so
  // counts as a mismatch.
  if (text(*filter, kMSRPBPropertyFilterName) != property->name()) {
    log(1, 7013, kPropertyMismatch, displayName(), describe(*filter));
    return std::nullopt;
  }
  auto f = MSRPBHasField(*filter, kMSRPBPropertyFilterFilter)
               ? MSRPBGetMessage<MSRPBFilter>(*filter, kMSRPBPropertyFilterFilter)
               : nullptr;
  if (!f) {
    log(1, 7014, kNoPropertyFilter, displayName(), describe(*filter));
    return std::nullopt;
  }
  const auto& value = property->value();
  // Restricts values to the three kinds the value evaluation can handle; an array, for example, is
  // logged here instead of failing silently later.
  if (!value || !(value->isString() || value->isInt64() || value->isDouble())) {
    log(1, 7015, kUnknownPropertyType, displayName());
    return std::nullopt;
  }
  return MSREvaluateFilterValue(*f, *value);
}

MSRTriState MSREvaluateFilterValue(const MSRPBFilter& filter, const MSRValue& value) {
  // Not owned here: the prepared form only borrows the caller's message for this call.
  std::shared_ptr<const MSRPBFilter> borrowed(&filter, [](const MSRPBFilter*) {});
  return evaluateFilterValue(prepareFilter(std::move(borrowed)), value);
}

// Checks structure and text format, not whether the numbers can be represented. The evaluators
// call this first and rely on it to limit the type to the four known comparisons.
bool MSRIsValidNumberFilter(const MSRPBNumberFilter& filter) {
  auto context = [&] { return describe(filter); };
  if (!MSRPBHasField(filter, kMSRPBNumberFilterComparisonType)) {
    log(1, 8006, kNoComparisonType, context());
    return false;
  }
  // As an unsigned number, a negative stored type becomes a large one and falls into the default
  // case below.
  auto type = static_cast<std::uint32_t>(MSRPBGetInt32(filter, kMSRPBNumberFilterComparisonType));
  auto decimalText = [&](int field) {
    auto t = text(filter, field);
    return t && MSRIsDecimalString(*t);
  };
  switch (type) {
    case kMSRLessThan:
    case kMSRGreaterThan:
    case kMSREqual:
      if (!decimalText(kMSRPBNumberFilterComparisonValue)) {
        log(1, 8008, kNoComparisonValue, context());
        return false;
      }
      return true;
    case kMSRBetween: {
      // Both bounds are checked before returning, so one pass logs both faults. Whether min is
      // below max is not checked; with the two swapped, no value matches.
      bool valid = true;
      if (!decimalText(kMSRPBNumberFilterMin)) {
        log(1, 8009, kNoMinValue, context());
        valid = false;
      }
      if (!decimalText(kMSRPBNumberFilterMax)) {
        log(1, 8010, kNoMaxValue, context());
        valid = false;
      }
      return valid;
    }
    case 0:
      log(1, 8007, kUnknownComparisonType, context());
      return false;
    default:
      log(1, 8011, kRealUnknownComparisonType, context());
      return false;
  }
}

// The filter's texts are parsed as doubles here, so both sides of the comparison carry the same
// kind of rounding.
MSRTriState MSREvaluateDoubleNumberFilter(const MSRPBNumberFilter& filter, double v) {
  if (!MSRIsValidNumberFilter(filter)) return std::nullopt;
  auto type = static_cast<std::uint32_t>(MSRPBGetInt32(filter, kMSRPBNumberFilterComparisonType));
  if (type == kMSRBetween) {
    auto lo = parseDouble(text(filter, kMSRPBNumberFilterMin));
    auto hi = parseDouble(text(filter, kMSRPBNumberFilterMax));
    if (!lo || !hi) {
      log(1, 8012, kComparisonInvalid, describe(filter));
      return std::nullopt;
    }
    // Both ends belong to the range: 1 to 5 accepts 1 and 5.
    return *lo <= v && v <= *hi;
  }
  auto c = parseDouble(text(filter, kMSRPBNumberFilterComparisonValue));
  if (!c) {
    log(1, 8012, kComparisonInvalid, describe(filter));
    return std::nullopt;
  }
  switch (type) {
    case kMSRLessThan: return v < *c;
    case kMSRGreaterThan: return v > *c;
    default: {
      // Equality allows one representable step either way, because the bounds lie two steps from
      // the target and are themselves excluded. The double result of 0.1 + 0.2 lies one step above
      // 0.3 and so matches a filter for "0.3". After validation, kMSREqual is the only type that
      // gets here.
      constexpr double kInf = std::numeric_limits<double>::infinity();
      double lo = std::nextafter(std::nextafter(*c, -kInf), -kInf);
      double hi = std::nextafter(std::nextafter(*c, kInf), kInf);
      return lo < v && v < hi;
    }
  }
}

// Going through Decimal avoids a conversion to double, which cannot hold every integer above 2^53.
MSRTriState MSREvaluateIntegerNumberFilter(const MSRPBNumberFilter& filter, std::int64_t value) {
  return MSREvaluateDecimalNumberFilter(filter, Decimal::fromInt64(value));
}

// Validation may have accepted a text that still fails to parse; that case is logged separately
// below and leaves the answer undecided.
MSRTriState MSREvaluateDecimalNumberFilter(const MSRPBNumberFilter& filter, const Decimal& value) {
  if (!MSRIsValidNumberFilter(filter)) return std::nullopt;
  auto type = static_cast<std::uint32_t>(MSRPBGetInt32(filter, kMSRPBNumberFilterComparisonType));
  bool valid = true;
  std::optional<Decimal> c, lo, hi;
  if (type == kMSRBetween) {
    lo = MSRDecimalNumberFromString(text(filter, kMSRPBNumberFilterMin).value_or(""));
    if (!lo) {
      log(1, 8004, kMinNotNumber, describe(filter));
      valid = false;
    } else {
      // The upper bound is parsed only once the lower one succeeded, so a filter with two bad
      // bounds logs just the lower one.
      hi = MSRDecimalNumberFromString(text(filter, kMSRPBNumberFilterMax).value_or(""));
      if (!hi) {
        log(1, 8005, kMaxNotNumber, describe(filter));
        valid = false;
      }
    }
  } else {
    c = MSRDecimalNumberFromString(text(filter, kMSRPBNumberFilterComparisonValue).value_or(""));
    if (!c) {
      log(1, 8002, kComparisonNotNumber, describe(filter));
      valid = false;
    }
  }
  // Past this point either `c` or both `lo` and `hi` hold a value, which the unchecked
  // dereferences in the switch depend on.
  if (!valid) {
    log(1, 8015, kParsedInvalid, describe(filter));
    return std::nullopt;
  }
  switch (type) {
    case kMSRLessThan: return value < *c;
    case kMSRGreaterThan: return value > *c;
    case kMSREqual: return value == *c;
    default: return value >= *lo && value <= *hi;
  }
}

// Validates a filter and, for a regular expression, passes out the pattern compiled along the way,
// so the evaluator need not look it up again. `compiled` may be null and is written only on
// success with a regular expression.
bool MSRValidatedStringFilter(const MSRPBStringFilter& filter, std::shared_ptr<MSRCompiledRegex>* compiled) {
  auto context = [&] { return describe(filter); };
  if (!MSRPBHasField(filter, kMSRPBStringFilterMatchType)) {
    log(1, 9000, kNoMatchType, context());
    return false;
  }
  auto type = static_cast<std::uint32_t>(MSRPBGetInt32(filter, kMSRPBStringFilterMatchType));
  // A list filter needs a non-empty list and no single expression, so it is settled before the
  // expression is required.
  if (type == kMSRInList) {
    auto list = MSRPBGetArray(filter, kMSRPBStringFilterExpressionList).value_or(platform::Array{});
    if (list.empty()) {
      log(1, 9003, kNoExpressionList, context());
      return false;
    }
    return true;
  }
  if (type == 0) {
    log(1, 9001, kUnknownMatchType, context());
    return false;
  }
  auto expression = text(filter, kMSRPBStringFilterExpression);
  if (!expression) {
    log(1, 9002, kNoExpression, context());
    return false;
  }
  if (type != kMSRRegexp) return true;
  bool caseSensitive = MSRPBHasField(filter, kMSRPBStringFilterCaseSensitive) &&
                       MSRPBGetBool(filter, kMSRPBStringFilterCaseSensitive);
  // Compiling is the validity test for a pattern, so checking a filter also fills the cache.
  const CompiledPattern& regex = compiledPattern(*expression, caseSensitive);
  if (!regex.compiled) {
    log(1, 9004, kBadRegex, context(), Value(regex.failure));
    return false;
  }
  // Copies the shared_ptr, so the caller does not depend on the cache entry.
  if (compiled) *compiled = regex.compiled;
  return true;
}

bool MSRIsValidStringFilter(const MSRPBStringFilter& filter) { return MSRValidatedStringFilter(filter, nullptr); }

// Validates first, then compares. Without the case-sensitive field set to true, case is ignored.
MSRTriState MSREvaluateStringFilter(const MSRPBStringFilter& filter, const std::optional<std::string>& value) {
  if (!value) {
    log(1, 9005, kNilString, describe(filter));
    return std::nullopt;
  }
  std::shared_ptr<MSRCompiledRegex> regex;
  // `regex` is filled here when the type is a regular expression, which makes the dereference
  // below valid.
  if (!MSRValidatedStringFilter(filter, &regex)) {
    log(1, 9006, kInvalidStringFilter, describe(filter));
    return std::nullopt;
  }
  auto type = static_cast<std::uint32_t>(MSRPBGetInt32(filter, kMSRPBStringFilterMatchType));
  bool caseSensitive = MSRPBHasField(filter, kMSRPBStringFilterCaseSensitive) &&
                       MSRPBGetBool(filter, kMSRPBStringFilterCaseSensitive);
  icu::UnicodeString subject = utf16(*value);
  if (type == kMSRRegexp) {
    UErrorCode status = U_ZERO_ERROR;
    // An ICU matcher refers to both the pattern and the subject without copying them; `regex` and
    // `subject` are declared earlier and so outlive it.
    std::unique_ptr<icu::RegexMatcher> matcher(regex->pattern->matcher(subject, status));
    // The limits must be set before find() runs, so that a costly pattern stops with an error
    // instead of holding up the thread. Each step is skipped once the status has failed, because
    // the matcher may then be null.
    if (U_SUCCESS(status)) matcher->setTimeLimit(kMSRRegexTimeLimitTicks, status);
    if (U_SUCCESS(status)) matcher->setStackLimit(kMSRRegexStackLimitBytes, status);
    // find() looks for the pattern anywhere in the subject: "b+" matches "abbc". A pattern must
    // bring its own anchors to cover the whole string.
    bool found = U_SUCCESS(status) && matcher->find(status);
    if (U_FAILURE(status)) {
      log(1, 9007, kRegexLimit, describe(filter));
      return std::nullopt;
    }
    return found;
  }
  // Validation lets unknown types through if they have an expression; they get a definite false
  // here, not an undecided result.
  if (type > kMSRInList) return false;
  // Both sides must go through the same treatment, here and in `prepare`, or equal texts would
  // differ.
  icu::UnicodeString s = caseSensitive ? subject : folded(subject);
  auto prepare = [&](const std::string& t) { return caseSensitive ? utf16(t) : folded(utf16(t)); };
  if (type == kMSRInList) {
    for (const Value& entry : MSRPBGetArray(filter, kMSRPBStringFilterExpressionList).value_or(platform::Array{})) {
      // Entries that are not strings are skipped and do not make the filter invalid.
      if (entry.isString() && s == prepare(entry.asString())) return true;
    }
    return false;
  }
  icu::UnicodeString e = prepare(text(filter, kMSRPBStringFilterExpression).value_or(""));
  switch (type) {
    case kMSRBeginsWith: return s.startsWith(e);
    case kMSREndsWith: return s.endsWith(e);
    case kMSRPartial: return s.indexOf(e) >= 0;
    default: return s == e;
  }
}

}  // namespace analytics
