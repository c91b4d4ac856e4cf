// Conditional user properties and complex events. `MSRConditionalUserProperty` is the plain record the
// conditional-property controller registers, reads and rewrites; it is stored whole in
// "conditional_properties" (events as serialized Event messages, name included) and found by the
// time-out, expiry and trigger queries, which compare |now − t| with "now" from the injectable clock (a
// clock set back counts like one set forward). "main_event_params" keeps a complex event's main event and
// the number of its children still to process.
//
// Listing by prefix and origin matches them literally ("%", "_" and "!" in the caller's text are
// escaped), without regard to ASCII case. A stored event that cannot be read hides only its own row from
// the list queries (line 12060 names it) and fails the read by name (code 2); deleting it by name works.
//
// Table operations are `MSRDatabase` operations written as free functions; worker queue only. The
// record is a value: copies share the (immutable once stored) value and events. Failures: nullptr /
// nullopt / false with an error in the measurement domain.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/measurement/event.h"
#include "analytics/values/value.h"

namespace analytics {

struct MSRConditionalUserProperty {
  std::string name;
  std::string origin;
  std::shared_ptr<MSRValue> value;
  std::string triggerEventName;  // empty: none
  double triggerTimeout = 0;     // seconds
  double timeToLive = 0;         // seconds
  std::shared_ptr<MSREvent> triggeredEvent;
  std::shared_ptr<MSREvent> timedOutEvent;
  std::shared_ptr<MSREvent> expiredEvent;
  double creationTimestamp = 0;   // seconds since 1970
  double triggeredTimestamp = 0;  // seconds since 1970
  bool active = false;
  bool isActive() const { return active; }
};

using MSRConditionalUserProperties = std::vector<MSRConditionalUserProperty>;

std::optional<MSRConditionalUserProperty> conditionalUserPropertyWithName(MSRDatabase& database,
                                                                          const std::string& name,
                                                                          platform::Error* error);
// Replaces the whole row: a column left out (no trigger name, no event) becomes NULL.
[[nodiscard]] bool updateConditionalUserProperty(MSRDatabase& database, const MSRConditionalUserProperty* property,
                                                 platform::Error* error);
[[nodiscard]] bool deleteConditionalUserPropertyWithName(MSRDatabase& database, const std::string& name,
                                                         platform::Error* error);
std::optional<MSRConditionalUserProperties> timedOutConditionalUserPropertiesWithError(MSRDatabase& database,
                                                                                      platform::Error* error);
std::optional<MSRConditionalUserProperties> expiredConditionalUserPropertiesWithError(MSRDatabase& database,
                                                                                     platform::Error* error);
std::optional<MSRConditionalUserProperties> triggeredConditionalUserPropertiesWithEventName(
    MSRDatabase& database, const std::string& eventName, platform::Error* error);
// Empty prefix and origin list every property.
std::optional<MSRConditionalUserProperties> conditionalUserPropertiesWithPrefix(MSRDatabase& database,
                                                                               const std::string& prefix,
                                                                               const std::string& origin,
                                                                               platform::Error* error);
// `condition` is SQL text of this library with "?" for every value.
std::optional<MSRConditionalUserProperties> conditionalUserPropertiesWithCondition(
    MSRDatabase& database, const std::string& condition, const platform::Array& parameterValues,
    platform::Error* error);
std::optional<MSRConditionalUserProperty> MSRConditionalUserPropertyFromDictionary(const MSRRecord* row,
                                                                                   platform::Error* error);
std::optional<platform::Data> MSREventProtoData(const MSREvent& event);
std::shared_ptr<MSREvent> MSREventFromData(const platform::Value& data, platform::Error* error);

// Complex events.
[[nodiscard]] bool updateComplexEventForAudienceEvaluationWithEventID(MSRDatabase& database, std::int64_t eventID,
                                                                      std::int64_t childEventCount,
                                                                      const std::shared_ptr<MSREvent>& mainEvent,
                                                                      platform::Error* error);
// nullopt without an error when there is no row.
std::optional<std::pair<std::shared_ptr<MSREvent>, std::int64_t>> mainEventAndChildCountPairWithEventID(
    MSRDatabase& database, std::int64_t eventID, platform::Error* error);
[[nodiscard]] bool deleteComplexEventForAudienceEvaluationWithEventID(MSRDatabase& database, std::int64_t eventID,
                                                                      platform::Error* error);

}  // namespace analytics
