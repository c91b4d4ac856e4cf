/*
 * Builds, copies, edits and archives the events the transport carries. Setting a payload object
 * renders it to bytes at once, and those bytes, not the object, are what is hashed and archived.
 * The event code, the network flag and the network information have no fields of their own: they
 * live in one JSON object in the custom bytes, which each getter parses afresh and each setter
 * parses, changes and writes back. Decoding therefore restores them with the custom bytes, but
 * needs payload bytes to yield an event.
 */
#include "services/transport/event.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <functional>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "services/transport/console_log.h"

namespace services {
namespace {

// encodeWithCoder and initWithCoder must use the same keys, and archives already written depend on
// them.
constexpr const char* kEventIDKey = "TLMEventEventIDKey";
constexpr const char* kMappingIDKey = "TLMEventMappingIDKey";
constexpr const char* kTargetKey = "TLMEventTargetKey";
constexpr const char* kQoSTierKey = "TLMEventQoSTierKey";
constexpr const char* kClockSnapshotKey = "TLMEventClockSnapshotKey";
constexpr const char* kCustomDataKey = "TLMEventCustomDataKey";
constexpr const char* kExpirationDateKey = "TLMEventExpirationDateKey";
constexpr const char* kSerializedBytesKey = "TLMEventSerializedDataObjectBytesKey";

constexpr const char* kCreatedFormat = "Event %@ created. ID:%@ mappingID: %@ target:%ld";
constexpr const char* kCopyingFormat = "Copying event %@ to event %@";
constexpr const char* kSetEventCodeError = "Error when setting an event's event_code: %@";
constexpr const char* kSerializeEventCodeError = "Error when setting an even'ts event_code: %@";
constexpr const char* kSetNeedsNetworkError = "Error when setting the event for needs_network_connection_info: %@";
constexpr const char* kCheckNeedsNetworkError = "Error when checking the event for needs_network_connection_info: %@";
constexpr const char* kSetNetworkInfoError = "Error when setting an event's network_connection_info: %@";
constexpr const char* kGetNetworkInfoError = "Error when getting an event's network_connection_info: %@";
constexpr const char* kGetEventCodeError = "Error when getting an event's event_code: %@";

std::optional<platform::Data> serialized(const platform::Dictionary& dictionary, platform::Error* error) {
  auto text = platform::writeJSON(platform::Value(dictionary), 0, error);
  if (!text) return std::nullopt;
  return platform::Data(text->begin(), text->end());
}

// Each group of up to 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a terminating zero,
// hence the extra byte. 4 bytes need 2 groups: 9 bytes of room, cut back to 8 characters.
std::string base64(const platform::Data& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Answers nothing for a length that isn't a multiple of 4 or for characters the decoder refuses.
std::optional<platform::Data> fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  platform::Data out(text.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are taken off: "QQ==" reports 3
  // bytes, has 2 padding signs and yields the single byte 0x41.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

}  // namespace

// An archived event contains its clock, so both classes are registered together.
void TLMEvent::registerArchiveClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerArchiveClass(kClassName, &TLMEvent::initWithCoder);
    platform::registerArchiveClass(TLMClock::kClassName, &TLMClock::initWithCoder);
  });
}

std::string TLMEvent::nextEventID() {
  std::array<std::uint8_t, 16> uuid{};
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) uuid.fill(0);
  // Sets the version (4) and variant bits of a random UUID and keeps the other bits: 0xAB in byte
  // 6 becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
  std::string id;
  char hex[3];
  for (auto byte : uuid) {
    std::snprintf(hex, sizeof hex, "%02X", byte);
    id += hex;
  }
  return id;
}

std::shared_ptr<TLMEvent> TLMEvent::initWithMappingID(const std::string& mappingID, std::int64_t target) {
  if (mappingID.empty() || target < 1) return nullptr;
  auto event = std::make_shared<TLMEvent>();
  event->eventID_ = nextEventID();
  event->mappingID_ = mappingID;
  event->target_ = target;
  event->qosTier_ = TLMEventQoSDefault;
  // The lifetime of 604800 s is seven days, counted from the injectable clock.
  event->expirationDate_ = platform::Date{platform::Clock::current()->now() + kLifetimeSeconds};
  // Trace messages lie below the console level and are dropped, but the description is still built
  // for the call.
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kCreatedFormat, event->description(), event->eventID_, mappingID,
                     static_cast<long>(target));
  return event;
}

// Renders the object now; later changes to it reach the event only when it is set again. A null
// object clears the bytes too, including those set directly.
void TLMEvent::setDataObject(std::shared_ptr<TLMEventDataObject> object) {
  dataObject_ = std::move(object);
  serializedDataObjectBytes_ = dataObject_ ? dataObject_->transportBytes() : std::nullopt;
}

std::shared_ptr<TLMEvent> TLMEvent::copy() const {
  auto other = initWithMappingID(mappingID_, target_);
  if (!other) {
    // Only events that were never valid land here; keep their fields as they are.
    other = std::make_shared<TLMEvent>();
    other->mappingID_ = mappingID_;
    other->target_ = target_;
    other->expirationDate_ = platform::Date{platform::Clock::current()->now() + kLifetimeSeconds};
  }
  // Replaces the fresh ID that initWithMappingID has just made, so the copy can be matched to its
  // source.
  other->eventID_ = eventID_;
  // With a payload object the copy renders it again and so carries its present state; both events
  // then share the object. A decoded event has no object, so its bytes are copied as they stand.
  if (dataObject_) {
    other->setDataObject(dataObject_);
  } else {
    other->serializedDataObjectBytes_ = serializedDataObjectBytes_;
  }
  other->qosTier_ = qosTier_;
  other->clockSnapshot_ = clockSnapshot_;
  other->customBytes_ = customBytes_;
  TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kCopyingFormat, description(), other->description());
  return other;
}

// The expiry and the custom bytes stay out, so a copy with a new expiry keeps its hash as long as
// the payload renders to the same bytes. isEqual rests on this value.
std::size_t TLMEvent::hash() const {
  std::hash<std::string> text;
  std::size_t bytesHash = 0;
  if (serializedDataObjectBytes_) {
    bytesHash = std::hash<std::string_view>{}(std::string_view(
        reinterpret_cast<const char*>(serializedDataObjectBytes_->data()), serializedDataObjectBytes_->size()));
  }
  return text(eventID_) ^ text(mappingID_) ^ (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^ bytesHash ^
         static_cast<std::size_t>(target_) ^ static_cast<std::size_t>(qosTier_);
}

// Missing custom bytes give an empty dictionary, so that setters can start from nothing.
// Unreadable bytes, or JSON that isn't an object, such as [1], are logged and give no dictionary;
// setters then return and leave the bytes untouched.
std::optional<platform::Dictionary> TLMEvent::customDictionary(const char* errorFormat) const {
  if (!customBytes_) return platform::Dictionary{};
  platform::Error error;
  platform::Value parsed = platform::parseJSON(*customBytes_, 0, &error);
  if (!parsed.isDictionary()) {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, errorFormat, error.description());
    return std::nullopt;
  }
  return parsed.asDictionary();
}

std::optional<std::int64_t> TLMEvent::eventCode() const {
  if (!customBytes_) return std::nullopt;
  auto dict = customDictionary(kGetEventCodeError);
  if (!dict) return std::nullopt;
  const platform::Value& code = (*dict)[kEventCodeKey];
  if (!code.isString()) return std::nullopt;
  char* end = nullptr;
  long long number = std::strtoll(code.asString().c_str(), &end, 10);
  // The whole text must be a number: "42" gives 42, "42x" gives nothing. The empty check is needed
  // because strtoll also stops at the end of an empty string.
  if (code.asString().empty() || *end != '\0') return std::nullopt;
  return number;
}

// The code is stored as text, the form eventCode expects. Without a code only that key goes;
// removing the last key leaves an empty JSON object, not absent bytes.
void TLMEvent::setEventCode(std::optional<std::int64_t> code) {
  auto dict = customDictionary(kSetEventCodeError);
  if (!dict) return;
  if (code) {
    dict->set(kEventCodeKey, platform::Value(std::to_string(*code)));
  } else {
    dict->remove(kEventCodeKey);
  }
  platform::Error error;
  customBytes_ = serialized(*dict, &error);
  if (!customBytes_) TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kSerializeEventCodeError, error.description());
}

bool TLMEvent::needsNetworkConnectionInfoPopulated() const {
  if (!customBytes_) return false;
  auto dict = customDictionary(kCheckNeedsNetworkError);
  // Only a JSON boolean counts; the text "true" reads as false.
  return dict && (*dict)[kNeedsNetworkInfoKey].isBool() && (*dict)[kNeedsNetworkInfoKey].boolValue();
}

// Setting the flag keeps the other keys. Clearing it also drops the network information: event
// code "7", flag and information become just event code "7".
void TLMEvent::setNeedsNetworkConnectionInfoPopulated(bool needs) {
  auto dict = customDictionary(kSetNeedsNetworkError);
  if (!dict) return;
  platform::Dictionary updated;
  if (needs) {
    updated = *dict;
    updated.set(kNeedsNetworkInfoKey, platform::Value(true));
  } else {
    // Clearing the flag keeps only the event code, and nothing changes without one.
    const platform::Value& code = (*dict)[kEventCodeKey];
    if (code.isNil()) return;
    updated.set(kEventCodeKey, code);
  }
  platform::Error error;
  // Replaces the custom bytes only once the new ones exist, so a failure keeps the old ones.
  if (auto bytes = serialized(updated, &error)) {
    customBytes_ = std::move(bytes);
  } else {
    TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kSetNeedsNetworkError, error.description());
  }
}

std::optional<platform::Data> TLMEvent::networkConnectionInfoData() const {
  if (!customBytes_) return std::nullopt;
  auto dict = customDictionary(kGetNetworkInfoError);
  if (!dict || !(*dict)[kNetworkInfoKey].isString()) return std::nullopt;
  return fromBase64((*dict)[kNetworkInfoKey].asString());
}

void TLMEvent::setNetworkConnectionInfoData(const std::optional<platform::Data>& data) {
  auto dict = customDictionary(kSetNetworkInfoError);
  if (!dict) return;
  if (data) {
    // JSON has no type for raw bytes, so they are stored as Base64 text, which
    // networkConnectionInfoData turns back: the byte 0x41 is kept as "QQ==".
    dict->set(kNetworkInfoKey, platform::Value(base64(*data)));
  } else {
    dict->remove(kNetworkInfoKey);
  }
  platform::Error error;
  customBytes_ = serialized(*dict, &error);
  if (!customBytes_) TLMWriteConsoleLog(kTLMCodeTrace, kTLMTraceLevel, kSetNetworkInfoError, error.description());
}

// The payload object itself isn't archived, only its rendered bytes. A missing clock is written as
// nil.
void TLMEvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(platform::Value(eventID_), kEventIDKey);
  coder.encodeObject(platform::Value(mappingID_), kMappingIDKey);
  coder.encodeInt64(target_, kTargetKey);
  coder.encodeInt64(qosTier_, kQoSTierKey);
  coder.encodeObject(clockSnapshot_ ? platform::Value(clockSnapshot_) : platform::Value(), kClockSnapshotKey);
  coder.encodeObject(platform::Value(customBytes_), kCustomDataKey);
  coder.encodeObject(platform::Value(expirationDate_), kExpirationDateKey);
  coder.encodeObject(platform::Value(serializedDataObjectBytes_), kSerializedBytesKey);
}

std::shared_ptr<platform::SecureCoding> TLMEvent::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto event = std::make_shared<TLMEvent>();
  platform::Value id = coder.decodeObjectOfClass(platform::kArchiveClassString, kEventIDKey);
  event->eventID_ = id.isString() ? id.asString() : nextEventID();
  platform::Value mapping = coder.decodeObjectOfClass(platform::kArchiveClassString, kMappingIDKey);
  if (mapping.isString()) event->mappingID_ = mapping.asString();
  event->target_ = coder.decodeInt64ForKey(kTargetKey);
  event->qosTier_ = coder.decodeInt64ForKey(kQoSTierKey);
  event->clockSnapshot_ = coder.decodeObjectOfClass<TLMClock>(TLMClock::kClassName, kClockSnapshotKey);
  platform::Value custom = coder.decodeObjectOfClass(platform::kArchiveClassData, kCustomDataKey);
  if (custom.isData()) event->customBytes_ = custom.asData();
  platform::Value expiry = coder.decodeObjectOfClass(platform::kArchiveClassDate, kExpirationDateKey);
  if (expiry.isDate()) event->expirationDate_ = expiry.asDate();
  platform::Value bytes = coder.decodeObjectOfClass(platform::kArchiveClassData, kSerializedBytesKey);
  // The payload bytes are the one required part. A missing mapping ID, custom bytes or expiry
  // merely leaves that field at its default.
  if (!bytes.isData()) return nullptr;
  event->serializedDataObjectBytes_ = bytes.asData();
  return event;
}

std::string TLMEvent::description() const {
  return platform::format("<TLMEvent %@ mapping %@ target %ld qos %ld>", eventID_, mappingID_,
                          static_cast<long>(target_), static_cast<long>(qosTier_));
}

}  // namespace services
