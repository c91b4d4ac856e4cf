// `MSREvent`: one analytics event between the analytics front end, the measurement engine, the
// event-editing runtime and the database. Building one checks the origin and the name (nullptr when
// refused, the validator logs why), cleans the parameters through the sanitiser (`sanitizer.h`), and
// always sets "_o" to the origin. Flags live as reserved parameters ("_c", "_r", "_dbg"). The event
// converts itself to and from the Event message and the runtime's `MSRPEvent`.
//
// Parameters are name → `MSRValue` in ascending key order, so `protoEvent` gives the same bytes on
// every run. Every copy goes through the designated initializer and is validated again (as a
// non-public event).
//
// Threads: built anywhere, but the mutating calls (the flag setters, `applyParameters`,
// `addScreenParameters`) are not safe against concurrent readers of the same event: events are used on
// the measurement worker queue only. Failures: nullptr / false with monitor lines 15000-15002,
// 16002-16007 and 18004; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/messages/message.h"
#include "analytics/values/value.h"
#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSROriginParameter = "_o";
inline constexpr const char* kMSRConversionParameter = "_c";
inline constexpr const char* kMSRRealtimeParameter = "_r";
inline constexpr const char* kMSRDebugParameter = "_dbg";
inline constexpr const char* kMSRScreenNameParameter = "_sn";
inline constexpr const char* kMSRScreenClassParameter = "_sc";
inline constexpr const char* kMSRScreenIDParameter = "_si";
inline constexpr const char* kMSRAppOrigin = "app";

class MSREvent final : public platform::Object {
 public:
  // The designated initializer. `parameters` hold plain values or `MSRValue`s.
  static std::shared_ptr<MSREvent> init(const std::string& origin, bool isPublic, const std::string& name,
                                        double timestamp, double previousTimestamp,
                                        const platform::Dictionary& parameters);
  // nullptr when the message has no string "_o" parameter; unknown parameter kinds are dropped (15002).
  static std::shared_ptr<MSREvent> initWithEventProto(const MSRPBEvent& proto);
  // A record read back from the raw-events table: the same checks and the same result as `init`
  // (non-public), but parameters that already are in their stored form (`MSRValue`s with valid names
  // and lengths, within the parameter limit) are taken as they are instead of being cleaned again.
  // Anything else (a damaged or foreign row) goes through the full sanitiser.
  static std::shared_ptr<MSREvent> initWithStoredParameters(const std::string& origin, const std::string& name,
                                                            double timestamp, double previousTimestamp,
                                                            std::vector<platform::Dictionary::Entry> parameters);
  // Name, previous time (only when > 2^-52), time (ms, truncated), then the parameters.
  std::shared_ptr<MSRPBEvent> protoEvent() const;
  // The raw-events row's "data": exactly the bytes of `protoEvent` without the name, written directly
  // (with the same monitor lines for parameters that cannot be written).
  std::vector<std::uint8_t> storedData() const;

  std::shared_ptr<MSREvent> copy() const;
  std::shared_ptr<MSREvent> copyWithParameters(const platform::Dictionary& parameters) const;
  std::shared_ptr<MSREvent> copyWithPreviousTimestamp(double previousTimestamp) const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  // name → `MSRValue` object, ascending keys.
  const platform::Dictionary& parameters() const { return parameters_; }
  // The parameter as an `MSRValue`, or nullptr.
  std::shared_ptr<MSRValue> parameter(const std::string& key) const;

  // A conversion, or "ad_impression" / "_ai".
  bool shouldValidateParams() const;
  bool isConversion() const;
  void setConversion(bool conversion);
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);

  // Default event parameters under the event's own (the event's value wins).
  void applyParameters(const platform::Dictionary& defaults);
  // "_sn", "_sc", "_si" from the screen dictionary; false (nothing changed) when refused.
  bool addScreenParameters(const platform::Dictionary& screen);

  // The runtime's event: public name, plain parameters (arrays one level deep).
  MSRPEvent editEvent() const;
  // Internal name, origin from a string "_o" else "app", previous time 0.
  static std::shared_ptr<MSREvent> eventFromEditEvent(const MSRPEvent& event);

  std::string description() const override;

 private:
  MSREvent() = default;
  static bool acceptsOrigin(const std::string& origin);
  // Origin and name checks and the previous-time line shared by both initializers.
  static std::shared_ptr<MSREvent> make(const std::string& origin, bool isPublic, const std::string& name,
                                        double timestamp, double previousTimestamp);
  // "_c" is dropped when "value" and "currency" do not hold up (conversions and ad impressions).
  void validateConversionParameters();
  void setParameter(const std::string& key, std::shared_ptr<MSRValue> value);
  bool hasInt64One(const char* key) const;

  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
  platform::Dictionary parameters_;
};

// Name "_err"; an empty name logs 18004 and answers false.
bool MSRIsErrorEvent(const MSREvent& event);
// "_assc", "_assr", or "_iap" with "subscription" an int64 1.
bool MSRIsSubscriptionEvent(const MSREvent& event);
// Items of all array parameters together.
std::size_t MSRArrayParameterElementCount(const MSREvent& event);

}  // namespace analytics
