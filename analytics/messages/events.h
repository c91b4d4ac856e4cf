// Events, event parameters and user properties as messages: how this system writes and reads them.
// Values are platform values (string, integer, double) or arrays of `MSRPBEventParam` objects.
// Everything returns fresh objects; nothing is shared with the message read. Any thread, one message
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/message.h"
#include "platform/foundation/value.h"

namespace analytics {

// Event field IDs.
inline constexpr int kMSRPBEventParams = 0, kMSRPBEventName = 1, kMSRPBEventTimestamp = 2,
                     kMSRPBEventPreviousTimestamp = 3;
// EventParam field IDs (ID 3, the float, is never read).
inline constexpr int kMSRPBParamName = 0, kMSRPBParamString = 1, kMSRPBParamInt = 2, kMSRPBParamDouble = 4,
                     kMSRPBParamArray = 5;
// UserAttribute field IDs (ID 4, the float, is never read).
inline constexpr int kMSRPBAttributeTimestamp = 0, kMSRPBAttributeName = 1, kMSRPBAttributeString = 2,
                     kMSRPBAttributeInt = 3, kMSRPBAttributeDouble = 5;
// The bundle's user-attribute list.
inline constexpr int kMSRPBBundleUserAttributes = 2;

// name, previous timestamp (when given), timestamp, then the parameters.
std::shared_ptr<MSRPBEvent> MSRPBMakeEvent(const std::string& name, std::int64_t timestampMillis,
                                           std::optional<std::int64_t> previousTimestampMillis,
                                           const platform::Array& params);
// The same, taking the parameter messages instead of copying them (`params` is left empty).
std::shared_ptr<MSRPBEvent> MSRPBMakeEvent(const std::string& name, std::int64_t timestampMillis,
                                           std::optional<std::int64_t> previousTimestampMillis,
                                           platform::Array&& params);

// A parameter's value, read in the order string, integer, double and, when `arraysAllowed`, the array
// (a Value holding `MSRPBEventParam` objects). Nil when it has none of them.
platform::Value MSRPBEventParamValue(const MSRPBEventParam& param, bool arraysAllowed);

// The stored form of an event: its encoding with the name removed (the name lives in its own column).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> MSRPBRawEventData(const MSRPBEvent& event);

// name; then a double, an integer or the string form by the value's kind; then the set time.
std::shared_ptr<MSRPBUserAttribute> MSRPBMakeUserAttribute(const std::string& name, const platform::Value& value,
                                                           std::int64_t setTimestampMillis);

// Sets the integer value and set time of the bundle's user property `name` and writes the whole list
// back. False when the bundle has no such property.
[[nodiscard]] bool MSRPBUpdateUserAttribute(MSRPBMeasurementBundle& bundle, const std::string& name,
                                            std::int64_t intValue, std::int64_t setTimestampMillis);

}  // namespace analytics
