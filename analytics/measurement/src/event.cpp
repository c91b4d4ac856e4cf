/*
 * Creates, changes and converts analytics events. Creation checks origin and name, cleans the
 * parameters, stores the origin among them and then validates conversion data; copies and events
 * rebuilt from messages or edits take the same path. Parameters are the central state: wrapped
 * values kept in key order, with flags such as conversion, realtime and debug stored as ordinary
 * entries, so setters re-sort when they add a key. Output goes either to a message object or
 * straight to bytes, and the two writers must agree on which parameters they keep and in what
 * order.
 */
#include "analytics/measurement/event.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "analytics/base/monitor.h"
#include "analytics/measurement/sanitizer.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kPreviousAfterCurrent = "Event created with previous timestamp after current timestamp";
constexpr const char* kInvalidScreenClass = "Received invalid screen class";
constexpr const char* kInvalidScreenName = "Received invalid screen name";
constexpr const char* kRealtimeNotInt64 = "Realtime parameter must be an int64. Event name";
constexpr const char* kInvalidParamValue = "Invalid event param value. Event name, param name";
constexpr const char* kNestedTooDeep = "Nested params cannot have more than 1 level. Event name, param name";
constexpr const char* kParamNameNil = "Ignoring parameter. Parameter name is nil. Event name";
constexpr const char* kOriginNotString =
    "Cannot create an event from event proto. Origin parameter is not a string. Event name";
constexpr const char* kUnknownParamType =
    "Unknown event parameter type from converting an event proto into MSREvent instance. Event param name";
constexpr const char* kEmptyName = "Cannot check the event name. Name is empty";

constexpr const char* kAdImpressionEvent = "ad_impression";
constexpr const char* kAdImpressionInternalEvent = "_ai";
constexpr const char* kSubscriptionParameter = "subscription";
constexpr const char* kSubscriptionCreatedEvent = "_assc";
constexpr const char* kSubscriptionRenewedEvent = "_assr";
constexpr const char* kInAppPurchaseEvent = "_iap";
// Stored as the error parameter when the conversion flag is taken off an event, and recognised
// again when the flag is put back.
constexpr std::int64_t kErrConversionEventLimitReached = 10;
// A previous timestamp at or below this counts as "none", and its field is left out of the output.
constexpr double kPreviousTimestampEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

// Cuts off fractions of a millisecond instead of rounding: 1.0019 seconds becomes 1001.
std::int64_t millis(double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); }

// Parameters of one level: `nested` refuses arrays (16007).
platform::Array protoParams(const Dictionary& parameters, const std::string& eventName, bool nested) {
  // Entries that are not wrapped values are logged and skipped, so one bad parameter does not cost
  // the whole event. `writeParams` repeats this logic for bytes; change both together.
  platform::Array out;
  for (const auto& [key, entry] : parameters) {
    auto value = entry.objectAs<MSRValue>();
    if (!value) {
      MSRMonitor::shared().logWithLevel(2, 16005, kInvalidParamValue, Value(MSREventDisplayName(Value(eventName))),
                                        Value(MSRParameterDisplayName(Value(key))));
      continue;
    }
    if (value->isArray() && nested) {
      MSRMonitor::shared().logWithLevel(2, 16007, kNestedTooDeep, Value(MSREventDisplayName(Value(eventName))),
                                        Value(MSRParameterDisplayName(Value(key))));
      continue;
    }
    auto param = MSRPBEventParam::initWithMessageInfo();
    MSRPBSetString(*param, kMSRPBParamName, key);
    if (value->isDouble()) {
      MSRPBSetDouble(*param, kMSRPBParamDouble, value->doubleValue());
    } else if (value->isInt64()) {
      MSRPBSetInt64(*param, kMSRPBParamInt, value->int64Value());
    } else if (auto s = value->stringValue()) {
      MSRPBSetString(*param, kMSRPBParamString, *s);
    } else if (auto items = value->arrayValue()) {
      platform::Array children;
      for (const Value& item : *items) {
        // An array item becomes a parameter without a name whose own array holds the item's
        // entries. A parameter with one item {id, price} thus gets one child holding two
        // parameters. Passing true for `nested` stops the recursion at that level.
        auto child = MSRPBEventParam::initWithMessageInfo();
        MSRPBMoveArray(*child, kMSRPBParamArray, protoParams(MSRSortedDictionary(item.asDictionary()), eventName, true));
        children.push_back(Value(std::move(child)));
      }
      MSRPBMoveArray(*param, kMSRPBParamArray, std::move(children));
    }
    out.push_back(Value(std::move(param)));
  }
  return out;
}

// ---- the stored form, written directly ----
// Field numbers and wire types of the Event and EventParam messages.
constexpr std::uint32_t kEventParamsField = 1, kEventTimestampField = 3, kEventPreviousTimestampField = 4;
// These numbers fix the layout of data that is already stored; changing one makes existing records
// unreadable.
constexpr std::uint32_t kParamNameField = 1, kParamStringField = 2, kParamIntField = 3, kParamDoubleField = 5,
                        kParamArrayField = 6;
constexpr std::uint32_t kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2;

using Bytes = std::vector<std::uint8_t>;

// Protobuf varint: seven bits per byte, lowest first, with the top bit set while more follow. 300
// becomes AC 02.
void putVarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Field number and wire type share one varint: field 1 with a length-delimited value gives 0A.
void putTag(Bytes& out, std::uint32_t field, std::uint32_t wire) { putVarint(out, (field << 3) | wire); }

void putText(Bytes& out, std::uint32_t field, const std::string& text) {
  putTag(out, field, kWireLength);
  // The length is counted in bytes of the UTF-8 text, not in characters.
  putVarint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// A length-delimited submessage: one length byte is reserved and widened once the length is known.
std::size_t beginMessage(Bytes& out, std::uint32_t field) {
  putTag(out, field, kWireLength);
  out.push_back(0);
  // Returns an index, not a pointer, because the vector may reallocate while the body is written.
  // Each call needs a matching endMessage, inner messages first.
  return out.size() - 1;
}

// Bytes inserted here shift everything behind `at`. Indexes of enclosing messages lie before it
// and stay valid, which is why inner messages must be closed first.
void endMessage(Bytes& out, std::size_t at) {
  std::size_t length = out.size() - at - 1;
  if (length < 0x80) {
    out[at] = static_cast<std::uint8_t>(length);
    return;
  }
  // A body of 200 bytes needs the length C8 01: C8 replaces the reserved byte and 01 is inserted
  // after it, moving the body by one.
  Bytes prefix;
  putVarint(prefix, length);
  out[at] = prefix[0];
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at) + 1, prefix.begin() + 1, prefix.end());
}

// The entries of `parameters` (in ascending key order when `sorted`), without copying them.
std::vector<const Dictionary::Entry*> entriesOf(const Dictionary& parameters, bool sorted) {
  // The pointers lead into `parameters` and hold only while that dictionary exists unchanged.
  std::vector<const Dictionary::Entry*> entries;
  entries.reserve(parameters.size());
  for (const auto& e : parameters) entries.push_back(&e);
  auto byKey = [](auto* a, auto* b) { return a->first < b->first; };
  // Input already in order, found by one linear pass, is not sorted again.
  if (sorted && !std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::sort(entries.begin(), entries.end(), byKey);
  }
  return entries;
}

// `protoParams` written straight into bytes: the same parameters, the same order, the same lines.
void writeParams(Bytes& out, std::uint32_t field, const std::vector<const Dictionary::Entry*>& parameters,
                 const std::string& eventName, bool nested) {
  for (const Dictionary::Entry* entry : parameters) {
    const std::string& key = entry->first;
    const MSRValue* value = entry->second.objectPointer<MSRValue>();
    // Both refusals come before beginMessage, so a skipped parameter leaves no bytes behind.
    if (!value) {
      MSRMonitor::shared().logWithLevel(2, 16005, kInvalidParamValue, Value(MSREventDisplayName(Value(eventName))),
                                        Value(MSRParameterDisplayName(Value(key))));
      continue;
    }
    if (value->isArray() && nested) {
      MSRMonitor::shared().logWithLevel(2, 16007, kNestedTooDeep, Value(MSREventDisplayName(Value(eventName))),
                                        Value(MSRParameterDisplayName(Value(key))));
      continue;
    }
    std::size_t at = beginMessage(out, field);
    putText(out, kParamNameField, key);
    if (value->isDouble()) {
      double d = value->doubleValue();
      std::uint64_t bits = 0;
      // Copies the bit pattern of the double; the loop then writes it lowest byte first whatever
      // the host's byte order. 1.0 gives six zero bytes, then F0 3F.
      std::memcpy(&bits, &d, sizeof bits);
      putTag(out, kParamDoubleField, kWireFixed64);
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else if (value->isInt64()) {
      putTag(out, kParamIntField, kWireVarint);
      // A negative number is reinterpreted as unsigned and takes ten bytes, as protobuf int64
      // does.
      putVarint(out, static_cast<std::uint64_t>(value->int64Value()));
    } else if (value->isString() && value->value().isString()) {
      putText(out, kParamStringField, value->value().asString());
    } else if (value->isArray() && value->value().isArray()) {
      for (const Value& item : value->value().asArray()) {
        std::size_t itemAt = beginMessage(out, kParamArrayField);
        // The item's entries are sorted to match the order `protoParams` gives them, and `nested`
        // makes arrays inside items be logged and dropped.
        writeParams(out, kParamArrayField, entriesOf(item.asDictionary(), true), eventName, true);
        endMessage(out, itemAt);
      }
    }
    endMessage(out, at);
  }
}

// Unwraps a value for the edit form. Nil means "cannot be expressed", and callers leave such
// entries out; arrays inside array items end up that way because the inner call does not allow
// them.
Value plainValue(const MSRValue& value, bool allowArray) {
  if (value.isDouble()) return Value(value.doubleValue());
  if (value.isInt64()) return Value(static_cast<long long>(value.int64Value()));
  if (auto s = value.stringValue()) return Value(*s);
  if (allowArray) {
    if (auto items = value.arrayValue()) {
      platform::Array out;
      for (const Value& item : *items) {
        Dictionary converted;
        for (const auto& [k, v] : item.asDictionary()) {
          auto inner = v.objectAs<MSRValue>();
          if (!inner) continue;
          Value plain = plainValue(*inner, false);
          if (!plain.isNil()) converted.set(k, plain);
        }
        out.push_back(Value(std::move(converted)));
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

// Accepts a plain string as well as a wrapped one; other kinds give an empty optional.
std::optional<std::string> stringOf(const Value& v) {
  if (v.isString()) return v.asString();
  if (auto m = v.objectAs<MSRValue>()) return m->stringValue();
  return std::nullopt;
}

}  // namespace

// Checks origin and name and fills the basic fields; a null result means the event was refused.
// The parameters are still empty afterwards, so the init functions must add them.
std::shared_ptr<MSREvent> MSREvent::make(const std::string& origin, bool isPublic, const std::string& name,
                                         double timestamp, double previousTimestamp) {
  std::int64_t failure = 0;
  if (!MSRDataTypeValidator::isValidForwardedEventOrigin(Value(origin), &failure)) {
    // Only an origin without the forwarding suffix may still be a plain internal origin.
    if (failure != kMSRValidationNoForwardedSuffix) return nullptr;
    if (!MSRDataTypeValidator::isValidInternalEventOrigin(Value(origin), &failure)) return nullptr;
  }
  // A public name has to pass the internal check on the next line as well.
  if (isPublic && !MSRDataTypeValidator::isValidPublicEventName(Value(name), &failure)) return nullptr;
  if (!MSRDataTypeValidator::isValidInternalEventName(Value(name), &failure)) return nullptr;
  // Timestamps out of order are only logged; the event is still created with both values as given.
  if (previousTimestamp > timestamp) MSRMonitor::shared().logWithLevel(5, 16002, kPreviousAfterCurrent);

  std::shared_ptr<MSREvent> event(new MSREvent());
  event->origin_ = origin;
  event->name_ = name;
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  return event;
}

// Runs for conversions and ad impressions. An invalid value or currency does not reject the event,
// it only costs it the conversion flag.
void MSREvent::validateConversionParameters() {
  if (!shouldValidateParams()) return;
  bool valid = MSRValidateValueAndCurrency(parameters_);
  // Wrapping and sorting happen even if the check failed, because the rest of the class expects
  // wrapped values in key order. The flag is removed last, which does not disturb that order.
  MSRWrapPlainParameters(parameters_);
  parameters_ = MSRSortedDictionary(parameters_);
  if (!valid) parameters_.remove(kMSRConversionParameter);
}

// The order matters: the origin is set after cleaning so that it replaces an "_o" passed in by the
// caller, and conversion validation comes last because it looks at the finished parameters.
std::shared_ptr<MSREvent> MSREvent::init(const std::string& origin, bool isPublic, const std::string& name,
                                         double timestamp, double previousTimestamp, const Dictionary& parameters) {
  auto event = make(origin, isPublic, name, timestamp, previousTimestamp);
  if (!event) return nullptr;
  // If the sanitiser returns nothing, the event is still created, with the origin as its first
  // parameter.
  if (auto clean = MSRSanitizeEventParameters(parameters, name, isPublic, false)) event->parameters_ = std::move(*clean);
  event->setParameter(kMSROriginParameter, MSRValue::initWithString(Value(origin)));
  event->validateConversionParameters();
  return event;
}

// Shortcut for parameters that are already in stored form: it sorts and merges them itself and
// leaves the sanitiser out. Its result has to stay the same as that of `init` with `isPublic`
// false.
std::shared_ptr<MSREvent> MSREvent::initWithStoredParameters(const std::string& origin, const std::string& name,
                                                             double timestamp, double previousTimestamp,
                                                             std::vector<Dictionary::Entry> parameters) {
  auto event = make(origin, false, name, timestamp, previousTimestamp);
  if (!event) return nullptr;
  // Input not in stored form takes the ordinary route, with the same steps as `init`.
  if (!MSRIsStoredForm(parameters)) {
    Dictionary given(std::move(parameters));
    if (auto clean = MSRSanitizeEventParameters(given, name, false, false)) event->parameters_ = std::move(*clean);
    event->setParameter(kMSROriginParameter, MSRValue::initWithString(Value(origin)));
    event->validateConversionParameters();
    return event;
  }
  // What the sanitiser answers for stored-form input: the entries in key order, a later duplicate's
  // value in place of the earlier one; then "_o" is the origin.
  std::erase_if(parameters, [](const Dictionary::Entry& e) { return e.first == kMSROriginParameter; });
  parameters.emplace_back(kMSROriginParameter, Value(MSRValue::initWithString(Value(origin))));
  // The sort must be stable so that duplicates keep their given order and the later one wins. From
  // b=1, a=2, b=3 it makes a=2, b=1, b=3, and the loop below reduces that to a=2, b=3.
  std::stable_sort(parameters.begin(), parameters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (kept > 0 && parameters[kept - 1].first == parameters[i].first) {
      parameters[kept - 1].second = std::move(parameters[i].second);
    } else {
      // `kept` is the next free slot and does not pass `i`; the test avoids moving an entry onto
      // itself.
      if (kept != i) parameters[kept] = std::move(parameters[i]);
      ++kept;
    }
  }
  // Cuts off the leftover slots whose contents were moved forward.
  parameters.resize(kept);
  event->parameters_ = Dictionary(std::move(parameters));
  event->validateConversionParameters();
  return event;
}

// Rebuilds an event from its message. Unusable parameters are skipped, but a missing or non-text
// origin gives null, since no event can be made without one.
std::shared_ptr<MSREvent> MSREvent::initWithEventProto(const MSRPBEvent& proto) {
  std::string name = MSRPBGetString(proto, kMSRPBEventName).value_or("");
  // The message holds milliseconds and the event seconds: 1500 becomes 1.5.
  double timestamp = static_cast<double>(MSRPBGetInt64(proto, kMSRPBEventTimestamp)) / 1000.0;
  double previous = static_cast<double>(MSRPBGetInt64(proto, kMSRPBEventPreviousTimestamp)) / 1000.0;
  std::optional<std::string> origin;
  Dictionary parameters;
  for (const Value& entry : MSRPBGetArray<MSRPBEventParam>(proto, kMSRPBEventParams).value_or(platform::Array{})) {
    auto param = entry.objectAs<MSRPBEventParam>();
    if (!param) continue;
    auto key = MSRPBGetString(*param, kMSRPBParamName);
    if (!key) {
      MSRMonitor::shared().logWithLevel(2, 15000, kParamNameNil, Value(name));
      continue;
    }
    if (*key == kMSROriginParameter) {
      auto text = MSRPBHasField(*param, kMSRPBParamString) ? MSRPBGetString(*param, kMSRPBParamString) : std::nullopt;
      if (!text) {
        MSRMonitor::shared().logWithLevel(2, 15001, kOriginNotString, Value(name));
        return nullptr;
      }
      // The origin is kept out of `parameters`, because `init` sets it itself. If it occurs twice,
      // the later one counts.
      origin = *text;
      continue;
    }
    Value value = MSRPBEventParamValue(*param, false);
    if (value.isNil()) {
      MSRMonitor::shared().logWithLevel(5, 15002, kUnknownParamType, Value(MSRParameterDisplayName(Value(*key))));
      continue;
    }
    parameters.set(*key, value);
  }
  if (!origin) return nullptr;
  // The parameters pass through the full cleaning of `init` again, so a stored message gets no
  // shortcut here.
  return init(*origin, false, name, timestamp, previous, parameters);
}

std::shared_ptr<MSRPBEvent> MSREvent::protoEvent() const {
  std::optional<std::int64_t> previous;
  // An empty optional stands for "no previous event", which a stored 0 could not be told apart
  // from.
  if (previousTimestamp_ > kPreviousTimestampEpsilon) previous = millis(previousTimestamp_);
  return MSRPBMakeEvent(name_, millis(timestamp_), previous, protoParams(parameters_, name_, false));
}

// Writes parameters, timestamp and, if there is one, the previous timestamp. The event name is not
// part of these bytes, so whoever reads them needs it from another source.
std::vector<std::uint8_t> MSREvent::storedData() const {
  Bytes out;
  // A rough size estimate to save reallocations; a wrong guess costs time, not correctness.
  out.reserve(64 + parameters_.size() * 32);
  // Sorting is not requested at the top level because `parameters_` is already kept in key order.
  writeParams(out, kEventParamsField, entriesOf(parameters_, false), name_, false);
  putTag(out, kEventTimestampField, kWireVarint);
  putVarint(out, static_cast<std::uint64_t>(millis(timestamp_)));
  if (previousTimestamp_ > kPreviousTimestampEpsilon) {
    putTag(out, kEventPreviousTimestampField, kWireVarint);
    putVarint(out, static_cast<std::uint64_t>(millis(previousTimestamp_)));
  }
  return out;
}

// Copies are built through `init`, so checks and cleaning run again and the result can be null.
// `isPublic` is false, which leaves out the check for public names.
std::shared_ptr<MSREvent> MSREvent::copy() const {
  return init(origin_, false, name_, timestamp_, previousTimestamp_, parameters_);
}
std::shared_ptr<MSREvent> MSREvent::copyWithParameters(const Dictionary& parameters) const {
  return init(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}
std::shared_ptr<MSREvent> MSREvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return init(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
}

// Null means absent or not wrapped; callers cannot tell which.
std::shared_ptr<MSRValue> MSREvent::parameter(const std::string& key) const {
  return parameters_.get(key).objectAs<MSRValue>();
}

void MSREvent::setParameter(const std::string& key, std::shared_ptr<MSRValue> value) {
  // Replacing a value leaves the key order intact, so the sort is needed only for a new key. The
  // question must be asked before the set.
  bool present = parameters_.contains(key);
  parameters_.set(key, Value(std::move(value)));
  if (!present) parameters_ = MSRSortedDictionary(parameters_);
}

// Strict about the type: a double 1.0 or a string "1" does not count as a set flag.
bool MSREvent::hasInt64One(const char* key) const {
  auto v = parameter(key);
  return v && v->isInt64() && v->int64Value() == 1;
}

// Ad impressions are checked under both their public and their internal name, even without the
// conversion flag.
bool MSREvent::shouldValidateParams() const {
  return isConversion() || name_ == kAdImpressionEvent || name_ == kAdImpressionInternalEvent;
}

bool MSREvent::isConversion() const { return hasInt64One(kMSRConversionParameter); }

// Switching the flag off leaves the limit error 10 in its place, and switching it on again removes
// that error. Both directions leave other error codes alone.
void MSREvent::setConversion(bool conversion) {
  if (conversion) {
    bool valid = MSRValidateValueAndCurrency(parameters_);
    MSRWrapPlainParameters(parameters_);
    parameters_ = MSRSortedDictionary(parameters_);
    // With an invalid value or currency the flag is not added, though the parameters have been
    // wrapped and sorted by now.
    if (!valid) return;
    setParameter(kMSRConversionParameter, MSRValue::initWithInt64(1));
    auto err = parameter(kMSRErrorParameter);
    // Only the limit error is cleared, since the other codes report problems that setting the flag
    // does not solve.
    if (err && err->isInt64() && err->int64Value() == kErrConversionEventLimitReached) {
      parameters_.remove(kMSRErrorParameter);
    }
    return;
  }
  // An event that was no conversion did not run into the limit, so it gets no error.
  if (!parameters_.contains(kMSRConversionParameter)) return;
  parameters_.remove(kMSRConversionParameter);
  // An error already recorded is kept rather than overwritten.
  if (!parameters_.contains(kMSRErrorParameter)) {
    setParameter(kMSRErrorParameter, MSRValue::initWithInt64(kErrConversionEventLimitReached));
  }
}

bool MSREvent::isRealtime() const {
  const Value* entry = parameters_.find(kMSRRealtimeParameter);
  // Absence is the normal case and is not logged; only a present value of the wrong type is. An
  // int64 other than 1 gives false without a log line.
  if (!entry) return false;
  auto v = entry->objectAs<MSRValue>();
  if (!v || !v->isInt64()) {
    MSRMonitor::shared().logWithLevel(2, 16006, kRealtimeNotInt64, Value(name_));
    return false;
  }
  return v->int64Value() == 1;
}

void MSREvent::setRealtime(bool realtime) {
  if (realtime) {
    setParameter(kMSRRealtimeParameter, MSRValue::initWithInt64(1));
  } else {
    // "Off" is stored as a missing entry, not as 0, so nothing is written out for it.
    parameters_.remove(kMSRRealtimeParameter);
  }
}

bool MSREvent::isDebug() const { return hasInt64One(kMSRDebugParameter); }

void MSREvent::setDebug(bool debug) {
  if (debug) {
    setParameter(kMSRDebugParameter, MSRValue::initWithInt64(1));
  } else {
    parameters_.remove(kMSRDebugParameter);
  }
}

// Fills in defaults without overriding the event. Defaults a=1, b=2 and an event with b=3 give
// a=1, b=3.
void MSREvent::applyParameters(const Dictionary& defaults) {
  if (defaults.empty()) return;
  auto clean = MSRSanitizeDefaultEventParameters(defaults);
  if (!clean || clean->empty()) return;
  Dictionary merged = std::move(*clean);
  // The event's own error report wins as a whole: the defaults' "_err", "_ev" and "_el" join only an
  // event that has none.
  if (parameters_.contains(kMSRErrorParameter)) {
    merged.remove(kMSRErrorParameter);
    merged.remove(kMSRErrorValueParameter);
    merged.remove(kMSRErrorLengthParameter);
  }
  // Written after the defaults so that the event's own values win, "_o" among them.
  for (const auto& [key, value] : parameters_) merged.set(key, value);
  parameters_ = MSRSortedDictionary(merged);
}

// Adds screen data completely or not at all: every check comes before the first setParameter, so a
// false result leaves the event unchanged. A single screen parameter already present blocks the
// rest, which prevents mixing two screens.
bool MSREvent::addScreenParameters(const Dictionary& screen) {
  if (screen.empty()) return false;
  if (parameters_.contains(kMSRScreenNameParameter) || parameters_.contains(kMSRScreenClassParameter) ||
      parameters_.contains(kMSRScreenIDParameter)) {
    return false;
  }
  const Value* screenID = screen.find(kMSRScreenIDParameter);
  // The ID is required; class and name may be missing, but if given they must be valid strings.
  if (!screenID) return false;
  const Value* screenClass = screen.find(kMSRScreenClassParameter);
  std::optional<std::string> classText;
  if (screenClass) {
    classText = stringOf(*screenClass);
    if (!classText) return false;
    if (!MSRDataTypeValidator::isValidScreenParameterValue(Value(*classText), nullptr)) {
      MSRMonitor::shared().logWithLevel(3, 16003, kInvalidScreenClass, Value(*classText));
      return false;
    }
  }
  auto idValue = screenID->objectAs<MSRValue>();
  // A wrapped ID must be an int64, while a plain one need only be a number.
  if (idValue ? !idValue->isInt64() : !screenID->isNumber()) return false;
  const Value* screenName = screen.find(kMSRScreenNameParameter);
  std::optional<std::string> nameText;
  if (screenName) {
    nameText = stringOf(*screenName);
    if (!nameText) return false;
    if (!MSRDataTypeValidator::isValidScreenParameterValue(Value(*nameText), nullptr)) {
      MSRMonitor::shared().logWithLevel(3, 16004, kInvalidScreenName, Value(*nameText));
      return false;
    }
  }
  // The last step that can fail, and therefore placed before the first change to the event.
  auto id = MSRValue::valueFromObject(*screenID);
  if (!id) return false;
  setParameter(kMSRScreenIDParameter, id);
  if (classText) setParameter(kMSRScreenClassParameter, MSRValue::initWithString(Value(*classText)));
  if (nameText) setParameter(kMSRScreenNameParameter, MSRValue::initWithString(Value(*nameText)));
  return true;
}

// Gives the form used for editing: public name where one is known, and plain values instead of
// wrapped ones. The previous timestamp is not carried over.
MSRPEvent MSREvent::editEvent() const {
  MSRPEvent out;
  const Value& publicName = MSRPublicEventNameMap().get(name_);
  out.name = publicName.isString() ? publicName.asString() : name_;
  out.timestamp = timestamp_;
  for (const auto& [key, entry] : parameters_) {
    auto value = entry.objectAs<MSRValue>();
    if (!value) continue;
    Value plain = plainValue(*value, true);
    if (!plain.isNil()) out.parameters.set(key, plain);
  }
  return out;
}

// Counterpart of `editEvent`. The origin comes back from the parameters, where it travelled as a
// plain string, and falls back to the app origin; the previous timestamp is 0, which later output
// treats as none.
std::shared_ptr<MSREvent> MSREvent::eventFromEditEvent(const MSRPEvent& event) {
  const Value& internalName = MSRInternalEventNameMap().get(event.name);
  std::string name = internalName.isString() ? internalName.asString() : event.name;
  const Value& origin = event.parameters.get(kMSROriginParameter);
  return init(origin.isString() ? origin.asString() : std::string(kMSRAppOrigin), false, name, event.timestamp, 0,
              event.parameters);
}

std::string MSREvent::description() const {
  return "<MSREvent: name " + name_ + ", origin " + origin_ + ", timestamp " + Value(timestamp_).description() +
         ", parameters " + parameters_.description() + ">";
}

bool MSRIsErrorEvent(const MSREvent& event) {
  if (event.name().empty()) {
    MSRMonitor::shared().logWithLevel(2, 18004, kEmptyName);
    return false;
  }
  return event.name() == kMSRErrorEventName;
}

// The two subscription events qualify by name. An in-app purchase does so only if its subscription
// parameter is the int64 1.
bool MSRIsSubscriptionEvent(const MSREvent& event) {
  const std::string& n = event.name();
  if (n == kSubscriptionCreatedEvent || n == kSubscriptionRenewedEvent) return true;
  if (n != kInAppPurchaseEvent) return false;
  auto v = event.parameter(kSubscriptionParameter);
  return v && v->isInt64() && v->int64Value() == 1;
}

// Adds up the items of all array parameters: one array of 3 and one of 2 give 5. Other parameters
// add nothing.
std::size_t MSRArrayParameterElementCount(const MSREvent& event) {
  std::size_t count = 0;
  for (const auto& [key, entry] : event.parameters()) {
    (void)key;
    auto v = entry.objectAs<MSRValue>();
    if (v && v->isArray()) count += v->value().asArray().size();
  }
  return count;
}

}  // namespace analytics
