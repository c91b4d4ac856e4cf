// The road of one event from the worker queue into the store (see measurement.h).
#include <cinttypes>
#include <cstdio>
#include <limits>

#include "analytics/engine/lifetime_value.h"
#include "analytics/engine/conditional_user_properties.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/raw_event_metadata.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/keychain_wrapper.h"
#include "analytics/values/names.h"
#include "platform/dispatch/clock.h"
#include "platform/system/bundle.h"

namespace analytics {

using platform::Dictionary;
using platform::Error;
using platform::Value;

namespace {

MSRMonitor& log() { return MSRMonitor::shared(); }
Value errorText(const Error& error) { return Value(error.description()); }
Value paramsText(const MSREvent& event) { return Value(MSRParametersDescription(Value(event.parameters()))); }
Value nameText(const MSREvent& event) { return Value(MSREventDisplayName(Value(event.name()))); }
double now() { return platform::Clock::current()->now(); }

constexpr const char* kSessionIDName = "_sid";
constexpr const char* kSessionNumberName = "_sno";
constexpr std::int64_t kThousand = 1000;

// The line is logged for the first drop over a limit and every thousandth one after it.
bool isEveryThousandth(std::int64_t count, std::int64_t limit) { return (count - limit) % kThousand == 0; }

// Adds in 64 bits and clamps to the range 0 to 2147483647, so a counter at its top stays there
// instead of wrapping to a negative number, which would read as below every limit. 2147483647 plus
// 1 gives 2147483647, and 3 plus -5 gives 0.
std::int32_t saturatingAdd(std::int32_t value, std::int64_t add) {
  std::int64_t sum = static_cast<std::int64_t>(value) + add;
  if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (sum < 0) return 0;
  return static_cast<std::int32_t>(sum);
}

// The stored counters with new values (the record has no setters of its own for these).
MSRDailyCounts withCounts(const MSRDailyCounts& c, std::int32_t all, std::int32_t publicCount, std::int32_t errors) {
  // Day, conversions and real-time count are carried over unchanged. The neighbouring arguments
  // are all plain counts, so a swapped pair could compile and corrupt the record silently.
  return MSRDailyCounts(c.day(), c.conversionsCount(), all, publicCount, errors, c.realtimeCount());
}

}  // namespace

// ---- A. creation -----------------------------------------------------------------------------------

void MSRMeasurement::logEventWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                        double timestamp, const Dictionary& parameters,
                                        const Dictionary& addedScreenParameters, bool ignoreEnabled,
                                        bool ignoreInterceptor, MSREventInterceptor interceptor) {
  // The arguments arrive by reference and may be gone when the block runs, so it holds its own
  // copies. It works on the engine handed to it and does not capture this.
  post("MSRMeasurement:1120", [=, interceptor = std::move(interceptor)](MSRMeasurement& engine) {
    engine.logEventOnWorkerQueueWithOrigin(origin, isPublic, name, timestamp, parameters, addedScreenParameters,
                                           ignoreEnabled, ignoreInterceptor, interceptor);
  });
}

void MSRMeasurement::logEventOnWorkerQueueWithOrigin(const std::string& origin, bool isPublic, const std::string& name,
                                                     double timestamp, const Dictionary& parameters,
                                                     const Dictionary& addedScreenParameters, bool ignoreEnabled,
                                                     bool ignoreInterceptor, const MSREventInterceptor& interceptor) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("logEventOnWorkerQueueWithOrigin");
  Dictionary withDefaults = parameters;
  // Error events and calls that bypass the interceptor keep exactly the parameters they came with.
  // The defaults go into a separate dictionary because the interceptor branch below needs the
  // caller's own set.
  if (!ignoreInterceptor && name != kMSRErrorEventName) withDefaults = parametersWithAddedDefaultEventParameters(parameters);
  auto event = MSREvent::init(origin, isPublic, name, timestamp, 0, withDefaults);
  if (!event) {
    log().logWithLevel(1, 23219, "Attempted to log nil event. Origin, name, parameters", Value(origin), Value(name),
                       Value(MSRParametersDescription(Value(withDefaults))));
    return;
  }
  // Screen parameters are added to the built event, after the defaults. The result is discarded,
  // so a failure here does not stop the event.
  if (!addedScreenParameters.empty()) (void)event->addScreenParameters(addedScreenParameters);
  // The order of the branches matters. A disabled engine is tested first, so its events do not
  // reach the interceptor, and the origin and names in the second test bypass it too, even when
  // the event is public and an interceptor is set.
  if (!isEnabled() && !ignoreEnabled) {
    logEventOnWorkerQueue(event, false);
  } else if (event->origin() == "am" || event->name() == "_xa" || event->name() == "_xu") {
    logEventOnWorkerQueue(event, false);
  } else if (isPublic && interceptor && !ignoreInterceptor) {
    // The interceptor takes the event over: nothing is logged in this branch. It receives the
    // caller's parameters without the defaults, and a screen parameter replaces a caller's value
    // under the same key, so {a:1, b:2} with screen {b:3} is passed as {a:1, b:3}.
    Dictionary merged = parameters;
    for (const auto& [key, value] : addedScreenParameters) merged.set(key, value);
    interceptor(origin, name, merged, timestamp);
  } else {
    logEventOnWorkerQueue(event, true);
  }
}

// ---- B, C. handling ----------------------------------------------------------------------------------

void MSRMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("handleInternalEventOnWorkerQueue");
  if (!event) return;
  if (event->name() != kMSRErrorEventName) {
    // Defaults are applied to the shared event in place, so the handling below and the listeners
    // both see them.
    if (auto defaults = persistedConfig_->defaultEventParameters()) event->applyParameters(*defaults);
  }
  handleEventOnWorkerQueue(event);
  // Listeners are told whatever became of the event, since handling returns no result: one dropped
  // by the allowlist or as a duplicate is still announced. They get the incoming object, not the
  // copies that handling may make.
  frontEnd_->notifyEventListeners(event);
}

void MSRMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<MSREvent>& incoming) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue");
  if (!incoming) return;
  if (!isEnabled()) {
    log().logWithLevel(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // From here on the working event may be a copy of the incoming one, so later steps must use this
  // variable and not the parameter.
  auto event = eventAfterSafelistingEvent(incoming);
  if (!event) return;
  // Session upkeep runs here only while the app is not active, and before the event is written, so
  // expired session properties are already removed when writeEvent reads the user attributes.
  if (!MSRScreenViewReporter::sharedInstance()->isAppActive()) processSessionFromEvent(event);
  // The duplicate check records the subscription ID as a side effect, so it must run once per
  // event and only for subscription events; the short circuit ensures the latter.
  if (MSRIsSubscriptionEvent(*event) && !dedupeSubscriptionEvent(event)) return;

  // An absent result means the processing failed, which is only logged: the event itself is still
  // written. A present list holds further events to write after it.
  std::optional<MSREventList> triggered =
      MSRConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event);
  if (!triggered) {
    log().logWithLevel(4, 23050, "Unable to process conditional user property. Event name, origin", nameText(*event),
                       Value(event->origin()));
  }
  // The check also updates the stored rollouts, so it has to come before the steps below that copy
  // the stored value into other events.
  if (event->name() == kMSRSessionStartRolloutEventName && shouldDropDuplicatedSessionStartWithRolloutEvent(event)) {
    return;
  }
  event = appExceptionEventWithDidezidiFeatureRollouts(event);
  // The rows are written in a fixed order: the event, then the rollout event that may accompany a
  // session start, then the events triggered by conditional properties. Each goes through its own
  // transaction, so a failure in one does not undo the others.
  writeEventOnWorkerQueue(event);
  writeSessionStartEventOnWorkerQueue(event);
  if (triggered) {
    for (const auto& produced : *triggered) writeEventOnWorkerQueue(produced);
  }
  // The schedule is refreshed last, once the writes above have been attempted, so that it can take
  // the new rows into account.
  auto reports = effectiveReports();
  if (reports.updateSchedule) reports.updateSchedule();
}

std::shared_ptr<MSREvent> MSRMeasurement::eventAfterSafelistingEvent(const std::shared_ptr<MSREvent>& event) {
  // An empty list means no filtering at all, not that everything is refused. With a list in force,
  // a matching event is marked with the parameter set to 1 and any other name yields null, which
  // ends its handling.
  if (safelistedEvents_.empty()) return event;
  for (const auto& name : safelistedEvents_) {
    if (name == event->name()) {
      Dictionary parameters = event->parameters();
      parameters.set(kMSRSafelistedParameter, Value(std::int64_t{1}));
      auto copy = event->copyWithParameters(parameters);
      // If the copy cannot be made, the event goes on without the marker and is not lost.
      return copy ? copy : event;
    }
  }
  log().logWithLevel(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin", nameText(*event),
                     Value(event->origin()));
  return nullptr;
}

void MSRMeasurement::processSessionFromEvent(const std::shared_ptr<MSREvent>& event) {
  auto sessions = sessionReporter();
  if (!sessions) return;
  // Only an integer 1 is accepted. On an expired session it reports a new session start at the
  // event's time, otherwise it prolongs the running one. Any other value, such as the string "1",
  // is logged and changes nothing.
  if (auto extend = event->parameter(kMSRExtendSessionParameter)) {
    if (extend->isInt64() && extend->int64Value() == 1) {
      if (sessions->isSessionExpired()) {
        auto report = effectiveReports().reportSessionStart;
        if (report) report(event->timestamp(), true);
      } else {
        (void)sessions->extendSession();
      }
    } else {
      log().logWithLevel(3, 23179,
                         "extend_session is a reserved parameter. To extend or start a session in the background, set "
                         "an event parameter {@'extend_session': @1}");
    }
  }
  // Expiry is asked again because the block above may have started or extended a session. Only a
  // session that is still expired loses its properties.
  if (!sessions->isSessionExpired()) return;
  auto database = this->database();
  if (!database) return;
  (void)database->performTransaction([&] {
    struct Removal {
      const char* name;
      std::int64_t code;
      const char* message;
    };
    static const Removal removals[] = {
        {kSessionIDName, 23177, "Failed to remove session ID user property on session expiration. Error"},
        {kSessionNumberName, 23178, "Failed to remove session number user property on session expiration. Error"},
        {kMSRSessionEngagementPropertyName, 23192,
         "Failed to remove session user engagement user property on session expiration. Error"},
    };
    // The three properties are removed together: the first failure returns false and gives up the
    // transaction, so a session number is not left behind without its session ID.
    for (const auto& removal : removals) {
      Error error;
      if (!deleteUserAttributeWithName(*database, removal.name, &error)) {
        log().logWithLevel(2, removal.code, removal.message, errorText(error));
        return false;
      }
    }
    return true;
  });
}

bool MSRMeasurement::dedupeSubscriptionEvent(const std::shared_ptr<MSREvent>& event) {
  auto did = event->parameter(kMSRSubscriptionIDParameter);
  // Without an integer subscription ID there is nothing to compare, so the event is kept. The same
  // holds when no database is open.
  if (!did || !did->isInt64()) return true;
  auto database = this->database();
  if (!database) return true;
  auto product = event->parameter(kMSRProductIDParameter);
  Value productText = product ? product->value() : Value();
  Error error;
  // The result has three states. No value means the store failed, which is logged and does not
  // drop the event; false means the ID was already there, and the event is dropped; true means it
  // is new and has just been recorded.
  auto inserted = database->insertIfNotDuplicateSubscriptionID(std::to_string(did->int64Value()), &error);
  if (!inserted) {
    log().logWithLevel(2, 23181, "Failed to save subscription ID. Product ID, error", productText, errorText(error));
  } else if (!*inserted) {
    log().logWithLevel(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID", productText);
    return false;
  }
  Error deleteError;
  auto deleted = database->deleteSubscriptionsOverLimit(&deleteError);
  if (!deleted) {
    log().logWithLevel(5, 23183, "Failed to delete older subscription records. Error", errorText(deleteError));
    return false;
  }
  if (*deleted > 0) log().logWithLevel(5, 23184, "Deleted older subscription records beyond limit");
  return true;
}

bool MSRMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(const std::shared_ptr<MSREvent>& event) {
  auto value = event->parameter(kMSRFeatureRolloutsParameter);
  auto stored = persistedConfig_->didezidiFeatureRollouts();
  std::optional<std::string> text = value && value->isString() ? value->stringValue() : std::nullopt;
  // With rollouts stored, only the same string is a duplicate. With none stored, a missing or
  // empty value is one, as it changes nothing. Stored "a" and incoming "a" drops the event; stored
  // "a" and incoming "b", "" or no value keeps it.
  bool drop = stored ? (text && *text == *stored) : (!value || (text && text->empty()));
  if (drop) {
    log().logWithLevel(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  // A kept event updates the memory for the next comparison: a non-empty string replaces it, while
  // an empty, missing or non-string value clears it. After stored "a" and incoming "", a second ""
  // therefore counts as a duplicate.
  if (text && !text->empty()) {
    persistedConfig_->setDidezidiFeatureRollouts(text);
  } else {
    persistedConfig_->setDidezidiFeatureRollouts(std::nullopt);
  }
  if (value && !value->isString()) {
    log().logWithLevel(2, 23190, "Unable to process didezidi feature rollouts, value is not a string.");
  }
  return false;
}

std::shared_ptr<MSREvent> MSRMeasurement::appExceptionEventWithDidezidiFeatureRollouts(
    const std::shared_ptr<MSREvent>& event) {
  // Only app exception events are given the stored rollouts, on a copy that replaces any value
  // already under that key. If nothing is stored or copying fails, the event is returned as it
  // came.
  if (event->name() != kMSRAppExceptionEventName) return event;
  auto stored = persistedConfig_->didezidiFeatureRollouts();
  if (!stored) return event;
  Dictionary parameters = event->parameters();
  parameters.set(kMSRFeatureRolloutsParameter, Value(*stored));
  auto copy = event->copyWithParameters(parameters);
  return copy ? copy : event;
}

void MSRMeasurement::writeSessionStartEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue");
  if (event->name() != kMSRSessionStartEventName) return;
  auto stored = persistedConfig_->didezidiFeatureRollouts();
  if (!stored) return;
  Dictionary parameters;
  parameters.set(kMSRFeatureRolloutsParameter, Value(*stored));
  // The extra event carries the current time, not that of the session start. It is written
  // directly and skips the duplicate check in handleEventOnWorkerQueue, where its value would
  // match the stored one and be dropped.
  if (auto rollout = MSREvent::init(kMSRAutoOrigin, false, kMSRSessionStartRolloutEventName, now(), 0, parameters)) {
    writeEventOnWorkerQueue(rollout);
  }
}

// ---- D. blocklist and editing -------------------------------------------------------------------------

void MSRMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue");
  if (!event) return;
  log().logWithLevel(7, 23051, "Logging event: origin, name, params", Value(event->origin()), nameText(*event),
                     paramsText(*event));
  auto config = configInForce();
  // The blocklist is matched against the name before editing. Names produced by the editing below
  // are not matched again.
  if (config->isEventBlocklisted(event->name())) {
    log().logWithLevel(5, 23052, "Rejected event. Event name", nameText(*event));
    // No error is logged for a blocked error event. Otherwise a blocklist holding that name would
    // make each rejection produce another error event to reject.
    if (!config->blocklistInternal() && !config->blocklistPublic() && event->name() != kMSRErrorEventName) {
      MSRLogErrorEventWithValue(kMSREventIsBlockedError, Value(event->name()), 40, Value());
    }
    return;
  }
  auto editing = config->eesFeatureEnabled() ? config->eventEditing() : nullptr;
  if (!editing) {
    writeFilteredEventOnWorkerQueue(event);
    return;
  }
  // Editing can replace the event, create additional ones, or both. On an error the event is
  // written unedited and no created events are taken from the result.
  MSREventEditingResult result = editing->handleEvent(event->editEvent());
  if (result.error) {
    writeFilteredEventOnWorkerQueue(event);
    log().logWithLevel(1, 23223, "Event editing failed. Event name", nameText(*event));
    return;
  }
  std::shared_ptr<MSREvent> edited = event;
  if (result.hasEdits && result.editedEvent) {
    // An edit that yields a name the store refuses keeps the event as it came.
    if (auto made = MSREvent::eventFromEditEvent(*result.editedEvent)) {
      edited = made;
    } else {
      log().logWithLevel(1, 23223, "Event editing failed. Event name", nameText(*event));
    }
  }
  writeFilteredEventOnWorkerQueue(edited);
  if (!result.hasCreatedEvents) return;
  // Created events go straight to the store step and not back through this method, so they are not
  // edited in turn and cannot set off an endless chain of creations. One with an invalid name is
  // skipped without stopping the rest.
  for (const auto& created : result.createdEvents) {
    auto made = MSREvent::eventFromEditEvent(created);
    if (!made) {
      log().logWithLevel(1, 23224, "Created event dropped. Invalid event name. Event name", Value(created.name));
      continue;
    }
    writeFilteredEventOnWorkerQueue(made);
  }
}

// ---- E, F. the write transaction --------------------------------------------------------------------------

void MSRMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<MSREvent>& event) {
  auto identity = this->identity();
  auto database = this->database();
  if (!identity || !database) return;
  // Identifiers are refreshed before the transaction because writeEvent builds the metadata row
  // from this identity.
  identity->updateIdentifiers();
  if (MSRIsPurchaseEventName(event->name())) event->setConversion(true);
  // This member carries the news of a written first open out of writeEvent. It is cleared before
  // the transaction and again at the end, so a value from one event cannot raise the counter for
  // another.
  firstOpenWritten_ = false;
  // Lifetime value, daily counts and the event rows stand or fall together. A false return gives
  // up all of them, so an event whose row cannot be written does not use up the daily allowance
  // either.
  bool committed = database->performTransaction([&] {
    if (!updateLifetimeValueWithEvent(event)) return false;
    Error error;
    auto counts = database->dailyCounts(&error);
    if (!counts) {
      log().logWithLevel(1, 23054, "Data loss. Unable to query daily event counts. Error", errorText(error));
      return false;
    }
    const bool isPublic = MSRIsPublicName(Value(event->name()));
    const bool keep = shouldProcessEvent(event, *counts, isPublic);
    // This must follow shouldProcessEvent, which changes the counters in place and may move them
    // to a new day. In the other order, yesterday's real-time count could decide about today's
    // event.
    const bool realtime = isRealtimeEvent(event, *counts);
    Error updateError;
    if (!database->updateDailyCounts(counts, &updateError)) {
      log().logWithLevel(1, 23061, "Data loss. Unable to update daily event counts. Name, error", nameText(*event),
                         errorText(updateError));
      return false;
    }
    // A refused event still returns true, so that its raised counters are committed. Returning
    // false would lose them, and the thousandth-drop logging depends on their growth.
    if (!keep) return true;
    return writeEvent(event, isPublic, realtime);
  });
  // The keychain cannot be rolled back: it is raised only once the "_f" row is committed.
  if (committed && firstOpenWritten_) raiseFirstOpenCounter();
  firstOpenWritten_ = false;
}

bool MSRMeasurement::updateLifetimeValueWithEvent(const std::shared_ptr<MSREvent>& event) {
  // Events that are not purchases have no value to record and count as success. For a purchase, a
  // missing database or a failed recording returns false, which ends the caller's transaction
  // before any row is written.
  if (!MSRLifetimeValueRecorder::isPurchaseEvent(*event)) return true;
  auto database = this->database();
  if (database && MSRLifetimeValueRecorder::recordLifetimeValueToDatabase(*database, *event)) return true;
  auto currency = event->parameter(kMSRCurrencyParameter);
  auto value = event->parameter(kMSRValueParameter);
  log().logWithLevel(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
                     nameText(*event), currency ? currency->value() : Value(), value ? value->value() : Value());
  return false;
}

// ---- G. daily limits ---------------------------------------------------------------------------------------

bool MSRMeasurement::shouldProcessEvent(const std::shared_ptr<MSREvent>& event, MSRDailyCounts& counts,
                                        bool isPublicEvent) {
  auto config = configInForce();
  const std::int64_t allLimit = config->maxEventsPerDay();
  const std::int64_t errorLimit = config->maxErrorEventsPerDay();
  const std::int64_t publicLimit = config->maxPublicEventsPerDay();
  // An event weighs one plus the elements in its array parameters. The limits are tested before
  // the weight is added, so the last accepted event may overshoot: with a limit of 100, a count of
  // 99 and four elements, the event is kept and the count becomes 104.
  const std::int64_t n = 1 + static_cast<std::int64_t>(MSRArrayParameterElementCount(*event));
  const bool isError = MSRIsErrorEvent(*event);
  auto database = this->database();
  const std::int32_t today = database ? database->currentDay() : counts.day();
  // The counters are brought to the current day before any limit is tested. Without a database the
  // stored day is taken as today, so no reset happens.
  if (counts.day() != today) counts.resetWithNewDay(today);

  // The overall limit is tested first and applies to error and public events alike. Refused events
  // go on being counted; error events add 1 regardless of their weight.
  if (counts.allEventsCount() >= allLimit) {
    if (isEveryThousandth(counts.allEventsCount(), allLimit)) {
      log().logWithLevel(1, 23055, "Data loss. Too many events logged. Name, limit", nameText(*event),
                         Value(allLimit));
    }
    if (isError) {
      counts = withCounts(counts, saturatingAdd(counts.allEventsCount(), 1), counts.publicEventsCount(),
                          saturatingAdd(counts.errorEventsCount(), 1));
    } else {
      counts = withCounts(counts, saturatingAdd(counts.allEventsCount(), n),
                          isPublicEvent ? saturatingAdd(counts.publicEventsCount(), n) : counts.publicEventsCount(),
                          counts.errorEventsCount());
    }
    return false;
  }
  if (isError && counts.errorEventsCount() >= errorLimit) {
    if (isEveryThousandth(counts.errorEventsCount(), errorLimit)) {
      auto code = event->parameter(kMSRErrorParameter);
      log().logWithLevel(1, 23056, "Too many error events logged. Error code, limit", code ? code->value() : Value(),
                         Value(errorLimit));
    }
    // Only the error counter moves here. The overall count stays put, so a flood of refused errors
    // does not eat into the allowance of other events.
    counts = withCounts(counts, counts.allEventsCount(), counts.publicEventsCount(),
                        saturatingAdd(counts.errorEventsCount(), 1));
    return false;
  }
  if (isPublicEvent && counts.publicEventsCount() >= publicLimit) {
    if (isEveryThousandth(counts.publicEventsCount(), publicLimit)) {
      log().logWithLevel(1, 23057, "Data loss. Too many public events logged. Name, limit", nameText(*event),
                         Value(publicLimit));
    }
    MSRLogErrorEvent(kMSRPublicEventLimitReachedError);
    // The overall count rises by one less than the public count. An event with two array elements
    // weighs 3, so it adds 2 overall and 3 public.
    counts = withCounts(counts, saturatingAdd(counts.allEventsCount(), n - 1),
                        saturatingAdd(counts.publicEventsCount(), n), counts.errorEventsCount());
    return false;
  }
  if (isError) {
    counts = withCounts(counts, saturatingAdd(counts.allEventsCount(), 1), counts.publicEventsCount(),
                        saturatingAdd(counts.errorEventsCount(), 1));
  } else {
    counts = withCounts(counts, saturatingAdd(counts.allEventsCount(), n),
                        isPublicEvent ? saturatingAdd(counts.publicEventsCount(), n) : counts.publicEventsCount(),
                        counts.errorEventsCount());
  }
  return true;
}

// ---- H. real time --------------------------------------------------------------------------------------------

bool MSRMeasurement::isRealtimeEvent(const std::shared_ptr<MSREvent>& event, const MSRDailyCounts& counts) {
  auto config = configInForce();
  const bool debug = log().isDebugModeEnabled();
  const std::string& name = event->name();
  // Exempt events keep their real-time status above the daily limit. Debug mode exempts
  // everything.
  const bool exempt = debug || name == "_iap" || name == kMSRFirstOpenEventName || name == kMSRFirstOpenConsentedEventName;
  const std::int32_t limit = config->maxRealtimeEventCountPerDay();
  bool realtime = false;
  // Conversions qualify below the limit even if the event is not flagged real-time. With a limit
  // of 10 and a count of 10, a conversion that is not exempt no longer does; with a count of 9 it
  // still does.
  if (event->isConversion() || config->isEventCustomConversion(name)) {
    realtime = counts.realtimeCount() < limit || exempt;
  }
  // An event flagged as real-time loses the flag once the limit is reached, so the return value
  // below cannot bring it back.
  if (event->isRealtime() && !exempt && counts.realtimeCount() >= limit) {
    event->setRealtime(false);
    log().logWithLevel(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
                       nameText(*event), paramsText(*event));
  }
  // Debug marking comes after the limit check and before the result, which reads the flag it may
  // set.
  maybeAddDebugAndRealtimeParameters(event);
  return realtime || event->isRealtime();
}

void MSRMeasurement::maybeAddDebugAndRealtimeParameters(const std::shared_ptr<MSREvent>& event) {
  if (!log().isDebugModeEnabled()) return;
  event->setRealtime(true);
  event->setDebug(true);
  log().logWithLevel(7, 23073, "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
                     nameText(*event), paramsText(*event));
}

// ---- I. the rows -----------------------------------------------------------------------------------------------

bool MSRMeasurement::writeEvent(const std::shared_ptr<MSREvent>& event, bool isPublicEvent, bool isRealtime) {
  auto database = this->database();
  auto identity = this->identity();
  if (!database || !identity) return false;
  auto config = configInForce();
  Error error;
  auto aggregates = eventAggregatesWithName(*database, event->name(), &error);
  // A missing record with error code 0 means this name has not been stored yet. Only a non-zero
  // code is a failed query.
  if (!aggregates && error.code != 0) {
    log().logWithLevel(1, 23063, "Cannot query event aggregates. Name, error", nameText(*event), errorText(error));
    return false;
  }
  if (!aggregates) {
    if (isPublicEvent) {
      Error countError;
      auto count = publicEventCount(*database, &countError);
      if (!count && countError.code != 0) {
        log().logWithLevel(1, 23064, "Cannot query event count. Error", errorText(countError));
        return false;
      }
      // The cap concerns new public names only: known names and internal events pass it by. With
      // the default of 500, a new name is refused once 500 are stored, while events under those
      // 500 names go on being written.
      const std::int64_t cardinality = config->configurableLimitsEnabled() ? config->maxEventNameCardinality() : 500;
      if (count.value_or(0) >= cardinality) {
        log().logWithLevel(1, 23065, "Cannot set event. Reached limit on set events. Name", nameText(*event));
        MSRLogErrorEvent(kMSREventLimitReachedError);
        return false;
      }
    }
    // A new name starts with a record of zeros, saved before the raw event, so later events of
    // that name skip the cardinality check.
    auto fresh = MSREventAggregates::init(event->name(), 0, 0, 0, 0);
    Error insertError;
    if (!fresh || !updateEventAggregates(*database, fresh.get(), &insertError)) {
      log().logWithLevel(1, 23066, "Data loss. Cannot record event aggregates. Error", errorText(insertError));
      return false;
    }
  }
  // This has to precede the attribute query below, or a property set here would be missing from
  // this event's metadata.
  if (identity->shouldSetLastAdvertisingIDResetUserProperty()) setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  Error attributesError;
  auto attributes = userAttributesIncludingInternal(*database, true, &attributesError);
  if (!attributes) {
    log().logWithLevel(1, 23067, "Data loss. Cannot query user properties. Error", errorText(attributesError));
    return false;
  }
  auto metadata = MSRCreateRawEventMetadataWithUserAttributes(*attributes, *identity);
  // The fingerprint ties the raw event to its metadata. Events with the same metadata can share
  // one row, since the insert below is skipped when it already exists.
  auto fingerprint = metadata ? MSRRawEventMetadataFingerprint(*metadata) : std::nullopt;
  if (!metadata || !fingerprint) {
    log().logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", Value("metadata not encodable"));
    return false;
  }
  // A first open written without the advertising ID sets a flag. The first later event whose
  // metadata has the ID finds the flag and triggers the consented first open event, which is
  // queued and not written inside this transaction.
  const bool hasAdvertisingID = MSRPBHasField(*metadata, kMSRBundleResettableDeviceID);
  if (hasAdvertisingID && persistedConfig_->unmatchedFirstOpenWithoutIDFA()) {
    logFirstOpenConsentedEvent(event->timestamp());
  } else if (!hasAdvertisingID && event->name() == kMSRFirstOpenEventName) {
    persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(true);
  }
  Error metadataError;
  if (!insertIfNotExistsRawEventMetadata(*database, *metadata, &metadataError)) {
    log().logWithLevel(1, 23068, "Data loss. Cannot record event metadata. Error", errorText(metadataError));
    return false;
  }
  Error limitError;
  // Room is made before the new row goes in, so the event being written is not among those
  // deleted. No result with error code 0 is treated as nothing deleted.
  auto deleted = deleteRawEventsOverAbsoluteLimit(*database, &limitError);
  if (!deleted && limitError.code != 0) {
    log().logWithLevel(1, 23069, "Data loss. Unable to check raw event storage limit. Error", errorText(limitError));
    return false;
  }
  if (deleted.value_or(0) > 0) {
    log().logWithLevel(4, 23070, "Data loss. Too many events stored on disk. Deleted count", Value(*deleted));
  }
  Error insertError;
  if (!insertRawEvent(*database, event, *fingerprint, isRealtime, &insertError)) {
    log().logWithLevel(1, 23071, "Data loss. Cannot record raw event. Error", errorText(insertError));
    return false;
  }
  // Set only after the insert succeeded. The transaction may still fail to commit, so the counter
  // itself is raised by the caller.
  if (event->name() == kMSRFirstOpenEventName) firstOpenWritten_ = true;
  log().logWithLevel(7, 23072, "Event logged. Event name, event params", nameText(*event), paramsText(*event));
  return true;
}

void MSRMeasurement::raiseFirstOpenCounter() {
  auto bundleID = mainBundleIdentifier();
  if (!bundleID) return;
  std::int64_t count = 0;
  if (auto stored = MSRKeychainWrapper::keychainValueWithIdentifier(kMSRFirstOpenCounterKey, *bundleID)) {
    // Text that does not start with a number, or a value that is not positive, counts as 0, so the
    // new count is 1. A stored "4" becomes "5". A number too large for the type is clamped to the
    // maximum by strtoll, and the check below then leaves it there instead of overflowing.
    char* end = nullptr;
    long long parsed = std::strtoll(stored->c_str(), &end, 10);
    if (end != stored->c_str() && parsed > 0) count = parsed;
  }
  if (count < std::numeric_limits<std::int64_t>::max()) ++count;
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(count));
  (void)MSRKeychainWrapper::upsertKeychainValue(Value(std::string(text)), kMSRFirstOpenCounterKey, *bundleID);
}

void MSRMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  // The flag is cleared before the block is posted, so further events with an advertising ID that
  // are written before it runs do not queue a second one.
  persistedConfig_->setUnmatchedFirstOpenWithoutIDFA(false);
  // The caller is inside a write transaction, so the event is posted to have one of its own later.
  // It takes the time of the event that revealed the ID, and goes directly to
  // writeEventOnWorkerQueue, past the allowlist and session steps.
  post("MSRMeasurement:880", [timestamp](MSRMeasurement& engine) {
    auto event = MSREvent::init(kMSRAutoOrigin, false, kMSRFirstOpenConsentedEventName, timestamp, 0, {});
    if (!event) return;
    event->setRealtime(true);
    engine.writeEventOnWorkerQueue(event);
  });
}

}  // namespace analytics
