// Field access by field ID for every measurement message. Getters return deep copies and setters
// store deep copies, so a caller never shares storage with a message. A field of the wrong kind, an ID
// outside the message, or a message of another type is reported to the system log and leaves the
// message unchanged; getters then return their empty result (false, 0, 0.0, nil). Nothing throws.
// Not thread-safe: one thread at a time per message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/messages/message.h"
#include "platform/foundation/value.h"

namespace analytics {

bool MSRPBHasField(const MSRPBMessage& msg, std::int32_t fieldID);
void MSRPBClearField(MSRPBMessage& msg, std::int32_t fieldID);

bool MSRPBGetBool(const MSRPBMessage& msg, std::int32_t fieldID);
void MSRPBSetBool(MSRPBMessage& msg, std::int32_t fieldID, bool value);
std::int32_t MSRPBGetInt32(const MSRPBMessage& msg, std::int32_t fieldID);
void MSRPBSetInt32(MSRPBMessage& msg, std::int32_t fieldID, std::int32_t value);
std::int64_t MSRPBGetInt64(const MSRPBMessage& msg, std::int32_t fieldID);
void MSRPBSetInt64(MSRPBMessage& msg, std::int32_t fieldID, std::int64_t value);
double MSRPBGetDouble(const MSRPBMessage& msg, std::int32_t fieldID);
void MSRPBSetDouble(MSRPBMessage& msg, std::int32_t fieldID, double value);
// nullopt when absent or when the bytes are not valid UTF-8.
std::optional<std::string> MSRPBGetString(const MSRPBMessage& msg, std::int32_t fieldID);
// nullopt removes the field.
void MSRPBSetString(MSRPBMessage& msg, std::int32_t fieldID, const std::optional<std::string>& value);

// A deep copy of the nested message as a message of the field's type (the base class).
std::shared_ptr<MSRPBMessage> MSRPBGetMessageObject(const MSRPBMessage& msg, std::int32_t fieldID);
template <class T>
std::shared_ptr<T> MSRPBGetMessage(const MSRPBMessage& msg, std::int32_t fieldID) {
  auto m = MSRPBGetMessageObject(msg, fieldID);
  if (!m) return nullptr;
  return T::initWithMessageInfo(m->messageInfo());
}
// Stores a deep copy; nullptr leaves the field cleared; a message of another type is refused.
void MSRPBSetMessage(MSRPBMessage& msg, std::int32_t fieldID, const MSRPBMessage* value);

// Numbers, strings, data or message objects (base class) by the field's kind; nullopt for a kind
// mismatch. A repeated field never filled gives an empty array.
std::optional<platform::Array> MSRPBGetArray(const MSRPBMessage& msg, std::int32_t fieldID);
// Makes the object for one element of a message field from the stored element (which it copies);
// nullptr drops the element.
using MSRPBElementFactory = std::shared_ptr<platform::Object> (*)(const MSRPBMessageInfo* element);
std::optional<platform::Array> MSRPBGetArrayWithFactory(const MSRPBMessage& msg, std::int32_t fieldID,
                                                        MSRPBElementFactory factory);
// As above with the elements as `T` objects (elements of another message type are dropped). Each
// element is copied once, straight into its `T`.
template <class T>
std::optional<platform::Array> MSRPBGetArray(const MSRPBMessage& msg, std::int32_t fieldID) {
  return MSRPBGetArrayWithFactory(msg, fieldID, [](const MSRPBMessageInfo* element) {
    return std::shared_ptr<platform::Object>(T::initWithMessageInfo(element));
  });
}
// The stored elements of a repeated message field of `elementSchema`, moved out of `msg` (the field is
// left empty, nothing is copied); nullopt, with the getter's log line, for another kind of field.
std::optional<std::vector<std::unique_ptr<MSRPBMessageInfo>>> MSRPBTakeMessageInfos(MSRPBMessage& msg,
                                                                                    std::int32_t fieldID,
                                                                                    const MSRPBSchema& elementSchema);
// As above, as `T` objects: for a message that is read once and dropped.
template <class T>
std::optional<std::vector<std::shared_ptr<T>>> MSRPBTakeMessages(MSRPBMessage& msg, std::int32_t fieldID) {
  auto infos = MSRPBTakeMessageInfos(msg, fieldID, T::schema());
  if (!infos) return std::nullopt;
  std::vector<std::shared_ptr<T>> out;
  out.reserve(infos->size());
  for (auto& info : *infos) out.push_back(T::adoptMessageInfo(std::move(info)));
  return out;
}

// Replaces the whole field: every element is stored, or the field is left empty.
void MSRPBSetArray(MSRPBMessage& msg, std::int32_t fieldID, const std::optional<platform::Array>& values);
// As `MSRPBSetArray`, taking the list: a message element held by nothing but the list is moved in
// instead of copied. `values` is left empty.
void MSRPBMoveArray(MSRPBMessage& msg, std::int32_t fieldID, platform::Array&& values);

}  // namespace analytics
