/*
 * Turns constant name tables into dictionaries on first use and answers questions about names from
 * them. The error functions build on one another: a validation failure is mapped to an error code,
 * the code is written if no error is there yet, and the offending name and value length are added
 * last. The display functions search the same public-to-internal maps backwards, by value, to make
 * log lines readable. Apart from the tables no state is kept here, but name checks may write to
 * the monitor, and display results depend on its debug mode.
 */
#include "analytics/values/names.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "analytics/base/categories.h"
#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/values/unicode.h"
#include "analytics/values/value.h"
#include "platform/foundation/utf16.h"

namespace analytics {
namespace {

constexpr const char* kNameEmpty = "Cannot check the name. Name is empty";
constexpr const char* kNameNotString = "Cannot check the name. Name is not a string";
constexpr const char* kTrimmedNil = "Trimmed UTF32 string was nil";
constexpr const char* kEllipsis = "...";
constexpr const char* kNil = "(nil)";
constexpr const char* kAutoOrigin = "auto";
constexpr const char* kDidezidiPrefix = "didezidi_";
constexpr const char* kExperimentPrefix = "_exp_";
constexpr const char* kExperimentDisplay = "experiment_id";

using Pair = std::pair<const char*, const char*>;

// In alphabetical order of the public name; "didezidi_campaign" therefore precedes "ga_campaign".
constexpr std::array<Pair, 33> kEventNames = {{
    {"ad_activeview", "_aa"}, {"ad_click", "_ac"}, {"ad_exposure", "_xa"}, {"ad_impression", "_ai"},
    {"ad_query", "_aq"}, {"ad_reward", "_ar"}, {"adunit_exposure", "_xu"}, {"app_background", "_ab"},
    {"app_clear_data", "_cd"}, {"app_exception", "_ae"}, {"app_remove", "_ui"}, {"app_store_refund", "_asr"},
    {"app_store_subscription_cancel", "_asse"}, {"app_store_subscription_convert", "_assc"},
    {"app_store_subscription_renew", "_assr"}, {"app_update", "_au"}, {"app_upgrade", "_ug"},
    {"didezidi_campaign", "_cmp"}, {"error", "_err"}, {"first_open", "_f"}, {"first_visit", "_v"},
    {"ga_campaign", "_cmp"}, {"ga_extra_parameter", "_ep"}, {"in_app_purchase", "_iap"},
    {"notification_dismiss", "_nd"}, {"notification_foreground", "_nf"}, {"notification_open", "_no"},
    {"notification_receive", "_nr"}, {"os_update", "_ou"}, {"screen_view", "_vs"}, {"session_start", "_s"},
    {"session_start_with_rollout", "_ssr"}, {"user_engagement", "_e"},
}};

// Several internal names have two public ones, such as "_err" for "didezidi_error" and "ga_error",
// so going back from the internal name needs a rule; MSRDisplayName prefers the one without the
// "didezidi_" prefix. Internal names are unique only within their kind: "_ai" is a parameter here
// and an event in the table above.
constexpr std::array<Pair, 54> kParameterNames = {{
    {"ad_event_id", "_aeid"}, {"ad_unit_id", "_ai"}, {"app_in_background", "_aib"},
    {"deferred_analytics_collection", "_dac"}, {"engagement_time_msec", "_et"}, {"exposure_time", "_xt"},
    {"didezidi_conversion", "_c"}, {"didezidi_debug", "_dbg"}, {"didezidi_error", "_err"},
    {"didezidi_error_length", "_el"}, {"didezidi_error_value", "_ev"}, {"didezidi_event_origin", "_o"},
    {"didezidi_feature_rollouts", "_ffr"}, {"didezidi_previous_class", "_pc"}, {"didezidi_previous_id", "_pi"},
    {"didezidi_previous_screen", "_pn"}, {"didezidi_realtime", "_r"}, {"didezidi_screen", "_sn"},
    {"didezidi_screen_class", "_sc"}, {"didezidi_screen_id", "_si"}, {"ga_conversion", "_c"}, {"ga_debug", "_dbg"},
    {"ga_dedupe_id", "_did"}, {"ga_error", "_err"}, {"ga_error_length", "_el"}, {"ga_error_value", "_ev"},
    {"ga_event_id", "_eid"}, {"ga_event_name", "_en"}, {"ga_event_origin", "_o"}, {"ga_extra_params_ct", "_epc"},
    {"ga_group_name", "_gn"}, {"ga_index", "_i"}, {"ga_list_length", "_ll"}, {"ga_previous_class", "_pc"},
    {"ga_previous_id", "_pi"}, {"ga_previous_screen", "_pn"}, {"ga_realtime", "_r"}, {"ga_screen", "_sn"},
    {"ga_screen_class", "_sc"}, {"ga_screen_id", "_si"}, {"message_id", "_nmid"}, {"message_name", "_nmn"},
    {"message_time", "_nmt"}, {"message_tracking_id", "_nmtid"}, {"message_type", "_nmc"},
    {"message_device_time", "_ndt"}, {"previous_app_version", "_pv"}, {"previous_first_open_count", "_pfo"},
    {"previous_vov_app_id", "_pgmp"}, {"previous_os_version", "_po"}, {"session_id", "_sid"},
    {"session_number", "_sno"}, {"topic", "_nt"}, {"update_with_analytics", "_uwa"},
}};

// The position is the error code: entry 4 is "InvalidParameterValue" and entry 21 is
// "InvalidArrayParamEventName". Inserting or reordering entries would rename the codes used as
// plain numbers further down, so new ones belong at the end.
constexpr std::array<const char*, 24> kErrorCodeNames = {
    "NoError", "InvalidVOVAppID", "InvalidEventName", "InvalidParameterName", "InvalidParameterValue",
    "ParameterLimitReached", "InvalidUserPropertyName", "UserPropertyValueTooLong", "EventLimitReached",
    "UserPropertyLimitReached", "ConversionEventLimitReached", "EventIsBlocked", "UserPropertyIsBlocked",
    "EventNameIsReserved", "ParameterNameIsReserved", "UserPropertyNameIsReserved", "PublicEventLimitReached",
    "TooManyExtraParamEvents", "ValueIsNotNumeric", "CurrencyCodeIsMissingOrInvalid", "InvalidArrayParamName",
    "InvalidArrayParamEventName", "InvalidArrayParamNesting", "CustomParamsInArrayElement",
};

constexpr std::array<std::string_view, 20> kEcommerceEvents = {
    "add_payment_info", "add_shipping_info", "add_to_cart", "add_to_wishlist", "begin_checkout",
    "purchase", "refund", "remove_from_cart", "select_item", "select_promotion",
    "view_cart", "view_item", "view_item_list", "view_promotion", "ecommerce_purchase",
    "checkout_progress", "purchase_refund", "select_content", "set_checkout_option", "view_search_results",
};

constexpr std::array<std::string_view, 33> kEcommerceParameters = {
    "affiliation", "coupon", "creative_name", "creative_slot", "currency", "discount", "index",
    "item_id", "item_brand", "item_category", "item_category2", "item_category3", "item_category4",
    "item_category5", "item_list_name", "item_list_id", "item_name", "item_variant", "location_id",
    "payment_type", "price", "promotion_id", "promotion_name", "quantity", "shipping", "shipping_tier",
    "tax", "transaction_id", "value", "checkout_step", "checkout_option", "item_list", "item_location_id",
};

// Mixes public and internal spellings, and matching is exact: "_iap" is found, while its public
// form "in_app_purchase" is not.
constexpr std::array<std::string_view, 5> kPurchaseEvents = {"ecommerce_purchase", "_f", "_iap", "purchase",
                                                             "refund"};

template <std::size_t N>
platform::Dictionary dictionaryOf(const std::array<Pair, N>& pairs) {
  platform::Dictionary d;
  for (const auto& [k, v] : pairs) d.set(k, platform::Value(v));
  return d;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A plain value's string, looking through an `MSRValue`.
const platform::Value& unwrap(const platform::Value& v) {
  if (auto m = v.objectAs<MSRValue>()) return m->value();
  return v;
}

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Changes ASCII letters only. Bytes of multi-byte UTF-8 characters pass through untouched, and the
// result does not depend on the locale.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool displayExpanded() {
  return MSRMonitor::shared().isDebugModeEnabled() && MSRAnalyticsHooks::current()->isAnalyticsInterfacePresent();
}

}  // namespace

// The function-local static is built on the first call, and the language guarantees that
// concurrent first calls build it once. The other table functions rely on the same rule.
const platform::Dictionary& MSRInternalEventNameMap() {
  static const platform::Dictionary map = dictionaryOf(kEventNames);
  return map;
}

const platform::Dictionary& MSRPublicEventNameMap() {
  static const platform::Dictionary map = [] {
    platform::Dictionary d;
    for (const auto& [publicName, internal] : MSRInternalEventNameMap()) {
      // The first public name wins. "didezidi_campaign" and "ga_campaign" both map to "_cmp", the
      // only shared internal event name, so the 33 entries give 32 here.
      if (!d.contains(internal.asString())) d.set(internal.asString(), platform::Value(publicName));
    }
    return d;
  }();
  return map;
}

const platform::Dictionary& MSRReservedEventNameExceptions() {
  static const platform::Dictionary map{{"ad_impression", platform::Value("_ai")}};
  return map;
}

const platform::Dictionary& MSRErrorCodeNames() {
  static const platform::Dictionary map = [] {
    platform::Dictionary d;
    // Keys are decimal strings, so a look-up has to convert the code with std::to_string first.
    for (std::size_t i = 0; i < kErrorCodeNames.size(); ++i) d.set(std::to_string(i), platform::Value(kErrorCodeNames[i]));
    return d;
  }();
  return map;
}

const platform::Dictionary& MSRInternalParameterNameMap() {
  static const platform::Dictionary map = dictionaryOf(kParameterNames);
  return map;
}

// The order of the checks matters: the string is read only once the type is known, and its first
// character only once it is known not to be empty. Refused names are also logged, so callers that
// expect empty names should test for them beforehand.
bool MSRIsPublicName(const platform::Value& name) {
  if (!name.isString()) {
    MSRMonitor::shared().logWithLevel(2, 18002, kNameNotString);
    return false;
  }
  if (name.asString().empty()) {
    MSRMonitor::shared().logWithLevel(2, 18003, kNameEmpty);
    return false;
  }
  return name.asString()[0] != '_';
}

bool MSRIsNonErrorEventName(const std::string& name) { return name != kMSRErrorEventName; }
bool MSRIsEcommerceEventName(const std::string& name) { return contains(kEcommerceEvents, name); }
bool MSRIsEcommerceParameterName(const std::string& name) { return contains(kEcommerceParameters, name); }
bool MSRIsPurchaseEventName(const std::string& name) { return contains(kPurchaseEvents, name); }

bool MSRHasScreenParameters(const platform::Dictionary& p) {
  return p.contains("_si") || p.contains("_sc") || p.contains("_sn");
}

// Copies just the screen keys that are present, so the result can hold fewer than three entries or
// none.
platform::Dictionary MSRScreenParametersFromParameters(const platform::Dictionary& p) {
  platform::Dictionary out;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    if (const platform::Value* v = p.find(key)) out.set(key, *v);
  }
  return out;
}

// Counts the keys with public names. For "_sn", "price" and "color" the count is 2, or 1 with
// exemptEcommerce, since "price" is an e-commerce parameter.
std::size_t MSRCountCustomParameters(const platform::Dictionary& parameters, bool exemptEcommerce) {
  std::size_t n = 0;
  for (const auto& [key, value] : parameters) {
    (void)value;
    if (!MSRIsPublicName(platform::Value(key))) continue;
    if (exemptEcommerce && MSRIsEcommerceParameterName(key)) continue;
    ++n;
  }
  return n;
}

// The first error recorded is kept; later codes are dropped.
void MSRSetErrorCodeIfAbsent(platform::Dictionary& parameters, std::int64_t code) {
  if (!parameters.contains(kMSRErrorParameter)) {
    parameters.set(kMSRErrorParameter, platform::Value(static_cast<long long>(code)));
  }
}

void MSRSetErrorParametersIfAbsent(platform::Dictionary& parameters, std::int64_t code, const platform::Value& name,
                                   std::int32_t maxLength, const platform::Value& value) {
  // Any one of the three keys blocks the whole write, so a code is never paired with the name or
  // length of a different error.
  if (parameters.contains(kMSRErrorValueParameter) || parameters.contains(kMSRErrorLengthParameter) ||
      parameters.contains(kMSRErrorParameter)) {
    return;
  }
  parameters.set(kMSRErrorParameter, platform::Value(static_cast<long long>(code)));
  // The call below tests only for "_ev" and "_el", so the code just written does not stop it.
  MSRAddErrorValueParameters(parameters, name, maxLength, value);
}

// Adds the shortened name and, if a value is given, its length. With maxLength 5, "purchase"
// becomes "purch...", so the stored text can be three characters longer than the limit. Nothing is
// written if either key is already there.
void MSRAddErrorValueParameters(platform::Dictionary& parameters, const platform::Value& name, std::int32_t maxLength,
                                const platform::Value& value) {
  if (parameters.contains(kMSRErrorValueParameter) || parameters.contains(kMSRErrorLengthParameter)) return;
  const platform::Value& n = unwrap(name);
  // The class name is taken from the original argument, not the unwrapped one: a plain number
  // gives "NSNumber", but a number inside an MSRValue gives "MSRValue".
  std::string text = n.isNil() ? std::string(kNil) : n.isString() ? n.asString() : MSRClassNameOf(name);
  // A negative limit counts as 0, which reduces any non-empty text to "...". Without this the cast
  // would turn it into a huge limit and nothing would be cut.
  std::size_t limit = maxLength < 0 ? 0 : static_cast<std::size_t>(maxLength);
  auto points = MSRDecodeUTF8(text);
  if (!points) {
    // Not valid UTF-8: no code-point form, so cut in UTF-16 units instead.
    MSRMonitor::shared().logWithLevel(2, 18001, kTrimmedNil);
    if (platform::utf16Length(text) > limit) text = platform::utf16Substring(text, 0, limit) + kEllipsis;
  } else if (points->size() > limit) {
    // Cutting by code points keeps multi-byte characters whole, which cutting the UTF-8 bytes
    // might not.
    text = MSREncodeUTF8(std::u32string_view(*points).substr(0, limit)) + kEllipsis;
  }
  parameters.set(kMSRErrorValueParameter, platform::Value(text));
  const platform::Value& v = unwrap(value);
  // Tests the argument as passed, not the unwrapped value, so an MSRValue holding nil still counts
  // as given and records length 0, as a number does.
  if (!value.isNil()) {
    long long length = 0;
    if (v.isString()) {
      length = static_cast<long long>(msr_UTF32Length(v.asString()));
    } else if (v.isArray()) {
      length = static_cast<long long>(v.asArray().size());
    }
    parameters.set(kMSRErrorLengthParameter, platform::Value(length));
  }
}

// Translates the array check's failure codes into the error codes of the table above. Only case 10
// reports the event name; the others report the parameter. The empty value means no "_el" is
// written, and unknown codes leave the parameters unchanged.
void MSRSetErrorForValidationFailure(platform::Dictionary& parameters, std::int64_t arrayFailureCode,
                                     const std::string& parameterName, const std::string& eventName) {
  constexpr std::int32_t kMaxLength = 40;
  switch (arrayFailureCode) {
    case 10: MSRSetErrorParametersIfAbsent(parameters, 21, platform::Value(eventName), kMaxLength, {}); break;
    case 11: MSRSetErrorParametersIfAbsent(parameters, 20, platform::Value(parameterName), kMaxLength, {}); break;
    case 12: MSRSetErrorParametersIfAbsent(parameters, 17, platform::Value(parameterName), kMaxLength, {}); break;
    case 13: MSRSetErrorParametersIfAbsent(parameters, 22, platform::Value(parameterName), kMaxLength, {}); break;
    default: break;
  }
}

void MSRLogErrorEvent(std::int64_t code) {
  // Code 0 is "NoError", so there is nothing to send.
  if (code == 0) return;
  platform::Dictionary parameters{{kMSRErrorParameter, platform::Value(static_cast<long long>(code))}};
  MSRAnalyticsHooks::current()->logInternalEvent(kAutoOrigin, kMSRErrorEventName, parameters, std::nullopt);
}

void MSRLogErrorEventWithValue(std::int64_t code, const platform::Value& name, std::int32_t maxLength,
                               const platform::Value& value) {
  if (code == 0) return;
  platform::Dictionary parameters{{kMSRErrorParameter, platform::Value(static_cast<long long>(code))}};
  const platform::Value& v = unwrap(value);
  // The sign is checked before the cast, because -1 as size_t would be larger than any length.
  bool longString = v.isString() && maxLength >= 0 &&
                    msr_UTF32Length(v.asString()) > static_cast<std::size_t>(maxLength);
  // The length is sent only where it helps explain the error: codes 4 and 7, or a string over the
  // limit. With code 2 and maxLength 40, a string of 12 code points adds no "_el", while one of 41
  // adds "_el" = 41.
  bool passValue = !value.isNil() && (code == 4 || code == 7 || longString);
  MSRAddErrorValueParameters(parameters, name, maxLength, passValue ? value : platform::Value());
  MSRAnalyticsHooks::current()->logInternalEvent(kAutoOrigin, kMSRErrorEventName, parameters, std::nullopt);
}

// Finds a public name for an internal one by walking the map and comparing values. A match without
// the "didezidi_" prefix ends the search; a prefixed one is kept only as a fallback. So "_cmp"
// shows as "ga_campaign (_cmp)", although the inverse map gives "didezidi_campaign", and "_ffr"
// shows as "didezidi_feature_rollouts (_ffr)". Names not in the map come back as they are.
std::string MSRDisplayName(const platform::Value& name, const platform::Dictionary& publicToInternal) {
  if (!name.isString()) return name.description();
  const std::string& n = name.asString();
  // The empty test comes first so that MSRIsPublicName does not log a message for an empty name.
  if (n.empty() || publicToInternal.empty() || MSRIsPublicName(name) || !displayExpanded()) return n;
  const std::string* found = nullptr;
  for (const auto& [key, value] : publicToInternal) {
    if (!value.isString() || value.asString() != n) continue;
    if (!startsWith(key, kDidezidiPrefix)) {
      found = &key;
      break;
    }
    found = &key;  // the last "didezidi_" key, unless a plain one turns up
  }
  if (!found) return n;
  return *found + " (" + n + ")";
}

std::string MSREventDisplayName(const platform::Value& name) { return MSRDisplayName(name, MSRInternalEventNameMap()); }

std::string MSRParameterDisplayName(const platform::Value& name) {
  return MSRDisplayName(name, MSRInternalParameterNameMap());
}

std::string MSRUserPropertyDisplayName(const platform::Value& name) {
  // Experiment properties are recognised by prefix before any table is searched, so "_exp_42"
  // becomes "experiment_id (_exp_42)".
  if (name.isString() && startsWith(name.asString(), kExperimentPrefix)) {
    return std::string(kExperimentDisplay) + " (" + name.asString() + ")";
  }
  return MSRDisplayName(name, MSRInternalUserPropertyNameMap());
}

// Lists one parameter per line with readable names; outside debug mode, or for anything but a
// dictionary, the plain description is returned. With names expanded, "_err" set to 4 gives
// "ga_error (_err) = InvalidParameterValue (4);". An empty dictionary gives just the two braces.
std::string MSRParametersDescription(const platform::Value& parameters) {
  if (!MSRMonitor::shared().isDebugModeEnabled() || !parameters.isDictionary()) return parameters.description();
  std::vector<std::string> lines;
  for (const auto& [key, value] : parameters.asDictionary()) {
    std::string text;
    const platform::Value& v = unwrap(value);
    bool integer = v.kind() == platform::Value::Kind::Int || v.kind() == platform::Value::Kind::UInt;
    if (key == kMSRErrorParameter && integer) {
      std::string code = std::to_string(v.longLongValue());
      const platform::Value* codeName = MSRErrorCodeNames().find(code);
      // A code without a table entry, such as 99, is shown as the bare number.
      text = codeName ? codeName->asString() + " (" + code + ")" : code;
    } else {
      text = value.description();
    }
    lines.push_back("    " + MSRParameterDisplayName(platform::Value(key)) + " = " + text + ";\n");
  }
  // Sorts the finished lines, so the order follows the displayed name rather than the raw key. The
  // stable sort keeps lines that differ only in letter case in dictionary order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const std::string& a, const std::string& b) { return lowered(a) < lowered(b); });
  std::string out = "{\n";
  for (const auto& l : lines) out += l;
  return out + "}";
}

// Booleans and all number kinds share "NSNumber". An MSRValue is named as such and not looked
// through, which the error parameters depend on.
std::string MSRClassNameOf(const platform::Value& v) {
  using K = platform::Value::Kind;
  // With no default case, compilers that check enum switches can point out a newly added kind; the
  // return after the switch covers values outside the enum.
  switch (v.kind()) {
    case K::Nil: return "nil";
    case K::NullObject: return "NSNull";
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Double: return "NSNumber";
    case K::String: return "NSString";
    case K::Data: return "NSData";
    case K::Date: return "NSDate";
    case K::Array: return "NSArray";
    case K::Dictionary: return "NSDictionary";
    case K::Error: return "NSError";
    case K::Object: return v.objectAs<MSRValue>() ? "MSRValue" : "NSObject";
  }
  return "NSObject";
}

}  // namespace analytics
