// TLMEvent: the unit the event transport carries: an ID, the log source (mapping ID) and target, the
// payload's bytes, a QoS tier, the clock snapshot of its sending, an expiry and optional custom bytes (a
// JSON object with the event code and network information). Archived as a keyed archive; a decoded
// event has no payload object, only its bytes.
// Threads: an event is not locked; its owner changes it, and a sent event travels as a copy.
// Failures: construction with an empty mapping ID or a target below 1 answers null; custom-bytes
// updates that fail are logged and leave the event usable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/value.h"
#include "services/transport/clock.h"

namespace services {

enum TLMTarget : std::int64_t {
  TLMTargetTest = 999,
  TLMTargetCCT = 1000,
  TLMTargetFLL = 1001,
  TLMTargetCSH = 1002,
  TLMTargetINT = 1003,
};

enum TLMEventQoS : std::int64_t {
  TLMEventQoSUnknown = 0,
  TLMEventQoSTelemetry = 1,
  TLMEventQoSDaily = 2,
  TLMEventQoSDefault = 3,
  TLMEventQoSFast = 4,
  TLMEventQoSWifiOnly = 5,
};

// A payload that renders itself as bytes.
class TLMEventDataObject {
 public:
  virtual ~TLMEventDataObject() = default;
  virtual std::optional<platform::Data> transportBytes() const = 0;
};

class TLMEvent final : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "TLMEvent";
  static constexpr double kLifetimeSeconds = 604800;
  static constexpr const char* kEventCodeKey = "event_code_info";
  static constexpr const char* kNeedsNetworkInfoKey = "needs_network_connection_info";
  static constexpr const char* kNetworkInfoKey = "network_connection_info";

  // Null for an empty mapping ID or a target below 1.
  static std::shared_ptr<TLMEvent> initWithMappingID(const std::string& mappingID, std::int64_t target);
  // 32 upper-case hexadecimal characters of a random UUID.
  static std::string nextEventID();
  // Makes the archive classes of the transport readable; idempotent.
  static void registerArchiveClasses();

  const std::string& eventID() const { return eventID_; }
  void setEventID(std::string id) { eventID_ = std::move(id); }
  const std::string& mappingID() const { return mappingID_; }
  void setMappingID(std::string id) { mappingID_ = std::move(id); }
  std::int64_t target() const { return target_; }
  void setTarget(std::int64_t target) { target_ = target; }
  const std::shared_ptr<TLMEventDataObject>& dataObject() const { return dataObject_; }
  // Also takes the object's bytes (again, when the same object is set again).
  void setDataObject(std::shared_ptr<TLMEventDataObject> object);
  const std::optional<platform::Data>& serializedDataObjectBytes() const { return serializedDataObjectBytes_; }
  void setSerializedDataObjectBytes(std::optional<platform::Data> bytes) { serializedDataObjectBytes_ = std::move(bytes); }
  std::int64_t qosTier() const { return qosTier_; }
  void setQosTier(std::int64_t tier) { qosTier_ = tier; }
  const std::shared_ptr<TLMClock>& clockSnapshot() const { return clockSnapshot_; }
  void setClockSnapshot(std::shared_ptr<TLMClock> clock) { clockSnapshot_ = std::move(clock); }
  platform::Date expirationDate() const { return expirationDate_; }
  void setExpirationDate(platform::Date date) { expirationDate_ = date; }
  const std::optional<platform::Data>& customBytes() const { return customBytes_; }
  void setCustomBytes(std::optional<platform::Data> bytes) { customBytes_ = std::move(bytes); }

  // Custom bytes accessors (nil / false when absent or unreadable).
  std::optional<std::int64_t> eventCode() const;
  void setEventCode(std::optional<std::int64_t> code);
  bool needsNetworkConnectionInfoPopulated() const;
  void setNeedsNetworkConnectionInfoPopulated(bool needs);
  std::optional<platform::Data> networkConnectionInfoData() const;
  void setNetworkConnectionInfoData(const std::optional<platform::Data>& data);

  // A fresh event (new expiry) with this one's ID, payload, tier, clock and custom bytes.
  std::shared_ptr<TLMEvent> copy() const;
  std::size_t hash() const;
  bool isEqual(const TLMEvent& other) const { return hash() == other.hash(); }

  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // Null without payload bytes; a new ID when none was archived.
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;

  // Private; public for make_shared.
  TLMEvent() = default;

 private:
  std::optional<platform::Dictionary> customDictionary(const char* errorFormat) const;

  std::string eventID_;
  std::string mappingID_;
  std::int64_t target_ = 0;
  std::shared_ptr<TLMEventDataObject> dataObject_;
  std::optional<platform::Data> serializedDataObjectBytes_;
  std::int64_t qosTier_ = TLMEventQoSDefault;
  std::shared_ptr<TLMClock> clockSnapshot_;
  platform::Date expirationDate_;
  std::optional<platform::Data> customBytes_;
};

}  // namespace services
