/*
 * Builds event and user-attribute messages, reads a parameter's value and edits attributes inside
 * a bundle, all through the field-ID accessors. The code keeps no state of its own: each function
 * works on the messages it is given or on a fresh one. Optional data is left unset and not stored
 * as zero, because readers such as MSRPBEventParamValue choose by field presence. Lists inside a
 * message are changed by fetching them, editing the elements and setting the list again.
 */
#include "analytics/messages/events.h"

#include "analytics/messages/accessors.h"

namespace analytics {

// Copies the parameters, so the caller's list and its messages stay as they were.
std::shared_ptr<MSRPBEvent> MSRPBMakeEvent(const std::string& name, std::int64_t timestampMillis,
                                           std::optional<std::int64_t> previousTimestampMillis,
                                           const platform::Array& params) {
  auto event = MSRPBEvent::initWithMessageInfo();
  MSRPBSetString(*event, kMSRPBEventName, name);
  // Without a previous timestamp the field stays absent, which MSRPBHasField can tell from a
  // stored 0.
  if (previousTimestampMillis) MSRPBSetInt64(*event, kMSRPBEventPreviousTimestamp, *previousTimestampMillis);
  MSRPBSetInt64(*event, kMSRPBEventTimestamp, timestampMillis);
  MSRPBSetArray(*event, kMSRPBEventParams, params);
  return event;
}

// Hands the parameters over: `params` is empty afterwards, and messages held only by that list
// give up their storage instead of being copied.
std::shared_ptr<MSRPBEvent> MSRPBMakeEvent(const std::string& name, std::int64_t timestampMillis,
                                           std::optional<std::int64_t> previousTimestampMillis,
                                           platform::Array&& params) {
  auto event = MSRPBEvent::initWithMessageInfo();
  MSRPBSetString(*event, kMSRPBEventName, name);
  if (previousTimestampMillis) MSRPBSetInt64(*event, kMSRPBEventPreviousTimestamp, *previousTimestampMillis);
  MSRPBSetInt64(*event, kMSRPBEventTimestamp, timestampMillis);
  MSRPBMoveArray(*event, kMSRPBEventParams, std::move(params));
  return event;
}

// The first field present wins, in the order string, integer, double, list. With none of them the
// result is an empty value.
platform::Value MSRPBEventParamValue(const MSRPBEventParam& param, bool arraysAllowed) {
  if (MSRPBHasField(param, kMSRPBParamString)) return platform::Value(MSRPBGetString(param, kMSRPBParamString));
  if (MSRPBHasField(param, kMSRPBParamInt)) return platform::Value(MSRPBGetInt64(param, kMSRPBParamInt));
  if (MSRPBHasField(param, kMSRPBParamDouble)) return platform::Value(MSRPBGetDouble(param, kMSRPBParamDouble));
  if (arraysAllowed) {
    // The repeated field always "has" a value; an empty list is no value.
    auto items = MSRPBGetArray<MSRPBEventParam>(param, kMSRPBParamArray);
    if (items && !items->empty()) return platform::Value(std::move(*items));
  }
  return platform::Value();
}

// Encodes the event without its name. The name is cleared on a copy, so the caller's event keeps
// it.
std::optional<std::vector<std::uint8_t>> MSRPBRawEventData(const MSRPBEvent& event) {
  auto copy = MSRPBEvent::initWithMessageInfo(event.messageInfo());
  if (!copy) return std::nullopt;
  MSRPBClearField(*copy, kMSRPBEventName);
  return copy->protoBuffer();
}

std::shared_ptr<MSRPBUserAttribute> MSRPBMakeUserAttribute(const std::string& name, const platform::Value& value,
                                                           std::int64_t setTimestampMillis) {
  auto attribute = MSRPBUserAttribute::initWithMessageInfo();
  MSRPBSetString(*attribute, kMSRPBAttributeName, name);
  // Doubles keep their own field, and booleans share the integer field. A value of another kind
  // leaves an attribute with just a name and a timestamp.
  if (value.isDouble()) {
    MSRPBSetDouble(*attribute, kMSRPBAttributeDouble, value.doubleValue());
  } else if (value.isInteger() || value.isBool()) {
    MSRPBSetInt64(*attribute, kMSRPBAttributeInt, value.longLongValue());
  } else if (value.isString()) {
    MSRPBSetString(*attribute, kMSRPBAttributeString, value.asString());
  }
  MSRPBSetInt64(*attribute, kMSRPBAttributeTimestamp, setTimestampMillis);
  return attribute;
}

// Changes the first attribute with this name and stops. False means that the bundle was not
// changed, so the caller has to add the attribute itself.
bool MSRPBUpdateUserAttribute(MSRPBMeasurementBundle& bundle, const std::string& name, std::int64_t intValue,
                              std::int64_t setTimestampMillis) {
  auto list = MSRPBGetArray<MSRPBUserAttribute>(bundle, kMSRPBBundleUserAttributes);
  if (!list) return false;
  bool found = false;
  for (platform::Value& v : *list) {
    auto attribute = v.objectAs<MSRPBUserAttribute>();
    if (!attribute || MSRPBGetString(*attribute, kMSRPBAttributeName) != name) continue;
    MSRPBSetInt64(*attribute, kMSRPBAttributeInt, intValue);
    MSRPBSetInt64(*attribute, kMSRPBAttributeTimestamp, setTimestampMillis);
    found = true;
    break;
  }
  // The loop edited message objects in the fetched list; setting the list stores them in the
  // bundle.
  if (found) MSRPBSetArray(bundle, kMSRPBBundleUserAttributes, *list);
  return found;
}

}  // namespace analytics
