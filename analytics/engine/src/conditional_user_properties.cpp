/*
 * Takes conditional user properties (CUPs) through their life: stored while waiting for a trigger
 * event, activated into a user attribute, then timed out, expired or removed. The calls for any
 * thread check and copy their input and queue a block; the worker-queue methods do the database
 * work inside a transaction. Events are collected during the transaction and leave only after it
 * commits, so a failed change logs nothing. processEventOnWorkerQueue handles time-outs, expiries
 * and triggers in that order, writes the first two kinds of event itself and returns the triggered
 * ones to its caller. The engine callbacks are shared between threads and are copied out under a
 * mutex.
 */
#include "analytics/engine/conditional_user_properties.h"

#include "analytics/base/monitor.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/values/names.h"
#include "analytics/values/validator.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kSetBlockID = "MSRConditionalUserPropertyController:88";
constexpr const char* kClearBlockID = "MSRConditionalUserPropertyController:113";
constexpr const char* kQueryBlockID = "MSRConditionalUserPropertyController:161";

constexpr const char* kNilEvent = "Cannot process nil event for conditional user property";
constexpr const char* kFetchTimedOutFailed = "Cannot fetch timed out conditional user properties. Error";
constexpr const char* kTimedOut = "Conditional user property has timed out. Name";
constexpr const char* kDeleteTimedOutFailed = "Cannot delete timed out condition user property. Name, error";
constexpr const char* kFetchExpiredFailed = "Cannot fetch expired conditional user properties. Error";
constexpr const char* kExpired = "Conditional user property has expired. Name, expired event";
constexpr const char* kExpiredUserPropertyDeleteFailed =
    "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error";
constexpr const char* kDeleteExpiredFailed = "Cannot delete expired condition user property. Name, error";
constexpr const char* kFetchTriggeredFailed = "Cannot fetch triggering conditional user properties. Event name, error";
constexpr const char* kTriggerUserPropertyFailed =
    "Cannot update user property from conditional user property. Name, origin, error";
constexpr const char* kTriggerUserPropertyUpdated = "User property updated. Name, origin, value";
constexpr const char* kTriggerStoreFailed = "Cannot update conditional user property. Name, origin, error";
constexpr const char* kInvalidTimeout = "Invalid conditional user property trigger timeout";
constexpr const char* kInvalidTimeToLive = "Invalid conditional user property time to live";
constexpr const char* kSetNil = "Cannot set nil conditional user property";
constexpr const char* kPrefixNotString =
    "Cannot query for conditional user properties. Name prefix is not a string. Class";
constexpr const char* kOriginNotString = "Cannot query for conditional user properties. Origin is not a string. Class";
constexpr const char* kQueryDisabled = "Cannot query for conditional user properties. Analytics is disabled";
constexpr const char* kQueryFailed = "Cannot query for conditional user properties. Name prefix, origin, error";
constexpr const char* kSetDisabled = "Cannot set conditional user property. Analytics is disabled";
constexpr const char* kSetNilOnWorker = "Cannot set nil conditional user property on worker queue";
constexpr const char* kSetReadFailed = "Cannot query conditional user property. Name, origin, error";
constexpr const char* kOtherOrigin =
    "Updating a conditional user property with different origin. Name, origin, saved origin";
constexpr const char* kSetUserPropertyFailed =
    "Cannot update user property from conditional user property. Name, origin, error";
constexpr const char* kSetUserPropertyUpdated = "User property updated. Name, origin";
constexpr const char* kAdded = "Conditional user property added. Name, origin";
constexpr const char* kAddFailed = "Cannot insert user property from conditional user property. Name, origin, error";
constexpr const char* kRemoveDisabled = "Cannot remove conditional user property. Analytics is disabled";
constexpr const char* kRemoveNil = "Cannot remove nil conditional user property on worker queue";
constexpr const char* kRemoveReadFailed = "Cannot query conditional user property to remove. Name, origin, error";
constexpr const char* kRemoveAbsent = "Cannot remove nonexistent conditional user property. Name, origin";
constexpr const char* kRemoveDeleteFailed = "Cannot delete conditional user property. Name, origin, error";
constexpr const char* kRemoveUserPropertyFailed =
    "Cannot remove conditional user property. Failed to delete the user property. Name, origin, error";

constexpr const char* kProcessMethod = "processEventOnWorkerQueue:";
constexpr const char* kSetMethod = "setConditionalUserPropertyOnWorkerQueue:";
constexpr const char* kRemoveMethod = "removeConditionalUserPropertyOnWorkerQueue:";
constexpr const char* kTimedOutMethod = "removeTimedOutCUPWithTimedOutEvents:";
constexpr const char* kExpiredMethod = "removeExpiredCUPWithExpiredEvents:";
constexpr const char* kTriggerMethod = "updateConditionalUserPropertiesWithEventNameOnWorkerQueue:";

MSRMonitor& monitor() { return MSRMonitor::shared(); }
double now() { return platform::Clock::current()->now(); }
Value displayName(const std::string& name) { return Value(MSRUserPropertyDisplayName(Value(name))); }

// Every event this controller logs: the CUP's origin, not public, the supplied name and parameters,
// the given time and no previous time.
std::shared_ptr<MSREvent> eventFrom(const std::string& origin, const std::shared_ptr<MSREvent>& supplied, double time) {
  // Passing null through lets a caller hand over an optional event and test only the result.
  if (!supplied) return nullptr;
  return MSREvent::init(origin, false, supplied->name(), time, 0, supplied->parameters());
}

bool inInterval(double seconds) {
  // Both bounds are included. A NaN fails both comparisons and is rejected.
  return seconds >= kMSRConditionalUserPropertyMinimumInterval && seconds <= kMSRConditionalUserPropertyMaximumInterval;
}

std::shared_ptr<MSREvent> copyOf(const std::shared_ptr<MSREvent>& event) { return event ? event->copy() : nullptr; }

}  // namespace

// The plain struct copy still shares the value and the three events with the original, so each is
// then replaced by its own copy. Without that, a caller changing its event after the call would
// change what a queued block later stores. A null value or event stays null.
MSRConditionalUserProperty MSRConditionalUserPropertyCopy(const MSRConditionalUserProperty& property) {
  MSRConditionalUserProperty copy = property;
  copy.value = property.value ? property.value->copy() : nullptr;
  copy.triggeredEvent = copyOf(property.triggeredEvent);
  copy.timedOutEvent = copyOf(property.timedOutEvent);
  copy.expiredEvent = copyOf(property.expiredEvent);
  return copy;
}

// A missing value is accepted because it stands for a removal in setConditionalUserProperty. The
// two intervals are checked even then, so a removal requested that way must still carry a valid
// timeout and time to live.
bool MSRIsValidConditionalUserProperty(const MSRConditionalUserProperty& p) {
  if (!MSRDataTypeValidator::isValidConditionalUserPropertyOrigin(Value(p.origin), nullptr)) return false;
  if (!MSRDataTypeValidator::isValidConditionalUserPropertyName(Value(p.name), nullptr)) return false;
  if (p.value && !MSRDataTypeValidator::isValidConditionalUserPropertyValue(Value(p.value), nullptr)) return false;
  if (!inInterval(p.triggerTimeout)) {
    monitor().logWithLevel(2, 11000, kInvalidTimeout, Value(p.triggerTimeout));
    return false;
  }
  if (!inInterval(p.timeToLive)) {
    monitor().logWithLevel(2, 11001, kInvalidTimeToLive, Value(p.timeToLive));
    return false;
  }
  return true;
}

std::shared_ptr<MSRConditionalUserPropertyController> MSRConditionalUserPropertyController::sharedInstance() {
  // Lives for the process; blocks queued on the worker queue hold it weakly all the same.
  static const std::shared_ptr<MSRConditionalUserPropertyController> instance(
      new MSRConditionalUserPropertyController());
  return instance;
}

// Replaces all callbacks in one step under the lock, so a reader sees either the old set or the
// new one, never a mixture.
void MSRConditionalUserPropertyController::setEngine(MSRConditionalUserPropertyEngine engine) {
  platform::MutexLock lock(mutex_);
  engine_ = std::move(engine);
}

// Returns a copy so that callers run the callbacks after the lock is released. A callback that
// comes back into this controller therefore does not meet a mutex its own thread already holds.
MSRConditionalUserPropertyEngine MSRConditionalUserPropertyController::engine() const {
  platform::MutexLock lock(mutex_);
  return engine_;
}

// Null means that no database callback is set or that the callback returned null; callers test for
// both at once.
std::shared_ptr<MSRDatabase> MSRConditionalUserPropertyController::database() const {
  auto e = engine();
  return e.database ? e.database() : nullptr;
}

// A controller without this callback counts as disabled.
bool MSRConditionalUserPropertyController::isEnabled() const {
  auto e = engine();
  return e.isEnabled && e.isEnabled();
}

// Without a writeEvent callback the events are dropped silently. One copy of the engine serves the
// whole list, so a setEngine call in between does not split it between two writers.
void MSRConditionalUserPropertyController::writeEvents(const MSREventList& events) const {
  auto e = engine();
  if (!e.writeEvent) return;
  for (const auto& event : events) {
    if (event) e.writeEvent(event);
  }
}

// ---- any thread ----

void MSRConditionalUserPropertyController::setConditionalUserProperty(const MSRConditionalUserProperty* property,
                                                                      const std::string& name) {
  if (!property) {
    monitor().logWithLevel(2, 11002, kSetNil);
    return;
  }
  // The copy is made on the caller's thread, before queueing, because `property` need not live
  // until the block runs.
  auto copy = std::make_shared<MSRConditionalUserProperty>(MSRConditionalUserPropertyCopy(*property));
  // The name argument replaces the one inside the property, and does so before validation so that
  // the name checked is the name stored.
  copy->name = name;
  if (!MSRIsValidConditionalUserProperty(*copy)) return;
  // Taken at the time of the call rather than when the block runs, so waiting in the queue does
  // not shift it. For a CUP without a trigger name this also becomes the triggered time.
  copy->creationTimestamp = now();
  auto scheduler = engine().scheduler;
  // With no scheduler set, the request ends here without a log entry.
  if (!scheduler) return;
  std::weak_ptr<MSRConditionalUserPropertyController> weak = sharedInstance();
  scheduler->scheduleOnWorkerQueueBlockID(kSetBlockID, [weak, copy] {
    auto self = weak.lock();
    if (!self) return;
    // A nil value is a removal; the caller's expired event is its clear event.
    if (!copy->value) {
      self->removeConditionalUserPropertyOnWorkerQueue(copy.get());
    } else {
      self->setConditionalUserPropertyOnWorkerQueue(copy.get());
    }
  });
}

void MSRConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    const std::shared_ptr<MSREvent>& clearEvent, const std::string& name) {
  // A clear request needs only a name and, optionally, an event. Its origin stays unset, because
  // removeBody takes the origin of the logged event from the stored CUP.
  if (!MSRDataTypeValidator::isValidConditionalUserPropertyName(Value(name), nullptr)) return;
  auto request = std::make_shared<MSRConditionalUserProperty>();
  request->name = name;
  // The clear event travels in the expiredEvent field, which is where removeBody looks for the
  // event to log.
  request->expiredEvent = copyOf(clearEvent);
  auto scheduler = engine().scheduler;
  if (!scheduler) return;
  std::weak_ptr<MSRConditionalUserPropertyController> weak = sharedInstance();
  scheduler->scheduleOnWorkerQueueBlockID(kClearBlockID, [weak, request] {
    if (auto self = weak.lock()) self->removeConditionalUserPropertyOnWorkerQueue(request.get());
  });
}

// Blocks the calling thread until the queued query answers or queryTimeout passes. No value can
// mean a wrong argument type, no scheduler, a timeout, disabled analytics or a failed read; an
// empty list is a successful query with no match. Where the worker queue runs one block at a time,
// a call made from that queue would only wait out the timeout, since the block could not start.
std::optional<MSRConditionalUserProperties> MSRConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const Value& prefix, const Value& origin) {
  if (!prefix.isNil() && !prefix.isString()) {
    monitor().logWithLevel(2, 11003, kPrefixNotString, Value(MSRClassNameOf(prefix)));
    return std::nullopt;
  }
  if (!origin.isNil() && !origin.isString()) {
    monitor().logWithLevel(2, 11004, kOriginNotString, Value(MSRClassNameOf(origin)));
    return std::nullopt;
  }
  auto e = engine();
  if (!e.scheduler) return std::nullopt;

  // Shared with the block, so an answer that comes after the caller gave up lands in live memory and
  // is dropped with it.
  struct Answer {
    platform::DispatchSemaphore done{0};
    std::optional<MSRConditionalUserProperties> result;
    Error error;
  };
  auto answer = std::make_shared<Answer>();
  // A nil prefix or origin becomes empty text. Both are copied into the block, which may run after
  // the caller's arguments are gone.
  std::string prefixText = prefix.isString() ? prefix.asString() : std::string();
  std::string originText = origin.isString() ? origin.asString() : std::string();
  std::weak_ptr<MSRConditionalUserPropertyController> weak = sharedInstance();
  e.scheduler->scheduleOnWorkerQueueBlockID(kQueryBlockID, [weak, answer, prefixText, originText] {
    auto self = weak.lock();
    if (self) {
      auto db = self->database();
      if (!self->isEnabled() || !db) {
        monitor().logWithLevel(3, 11005, kQueryDisabled);
      } else {
        answer->result = conditionalUserPropertiesWithPrefix(*db, prefixText, originText, &answer->error);
      }
    }
    // Signals on each path, also when the controller is gone or analytics is disabled; otherwise
    // the caller would sit out the full timeout.
    answer->done.signal();
  });
  // After a timeout the answer is not touched again here, so a late block can write to it without
  // a race. After a signal the write is complete and may be read.
  if (!answer->done.wait(e.queryTimeout)) return std::nullopt;
  // Disabled analytics leaves the error unset and has already been logged by the block, so only a
  // failed read is reported here.
  if (!answer->result && answer->error.isSet()) {
    monitor().logWithLevel(2, 11006, kQueryFailed, prefix, origin, Value(answer->error));
  }
  return answer->result;
}

// ---- worker queue ----

void MSRConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const MSRConditionalUserProperty* property) {
  // Runs before the database is touched, since the steps below belong on the worker queue.
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kSetMethod);
  auto db = database();
  if (!isEnabled() || !db) {
    monitor().logWithLevel(3, 11007, kSetDisabled);
    return;
  }
  if (!property) {
    monitor().logWithLevel(2, 11008, kSetNilOnWorker);
    return;
  }
  // setBody rewrites fields such as origin and triggered time, so it gets a working copy and the
  // caller's property stays unchanged.
  MSRConditionalUserProperty c = *property;
  std::shared_ptr<MSREvent> toLog;
  bool committed = db->performTransaction([&] {
    // Cleared at the start of the body so that an event from an earlier run of it could not
    // survive into a later one.
    toLog = nullptr;
    return setBody(*db, c, &toLog);
  });
  // Written only after the commit: an event about an activation that was not saved would
  // contradict the database.
  if (committed && toLog) writeEvents({toLog});
}

// Merges the requested CUP with the stored one of the same name and saves the result. Without a
// trigger name and with nothing active stored, it takes effect at once: a creationTimestamp of 100
// becomes triggeredTimestamp 100, and the attribute and any triggered event carry 100 too. False
// is returned only for a failed read; later write failures are logged and the transaction still
// commits.
bool MSRConditionalUserPropertyController::setBody(MSRDatabase& db, MSRConditionalUserProperty& c,
                                                   std::shared_ptr<MSREvent>* eventToLog) {
  Error error;
  auto stored = conditionalUserPropertyWithName(db, c.name, &error);
  // Null stands both for "no such CUP" and for a failed read; the error tells them apart. Going on
  // after a failed read could overwrite an active CUP as if it were new.
  if (!stored && error.isSet()) {
    monitor().logWithLevel(1, 11009, kSetReadFailed, displayName(c.name), Value(c.origin), Value(error));
    return false;
  }
  // A different origin is logged but not refused. Over a stored CUP that is still waiting, the new
  // origin replaces the old one; over an active CUP, the stored origin is kept.
  if (stored && stored->origin != c.origin) {
    monitor().logWithLevel(5, 11010, kOtherOrigin, displayName(c.name), Value(c.origin), Value(stored->origin));
  }
  bool storedActive = stored && stored->active;
  bool newlyActivated = false;
  if (storedActive) {
    // Setting an active CUP again keeps when and how it was triggered.
    c.origin = stored->origin;
    c.creationTimestamp = stored->creationTimestamp;
    c.triggerEventName = stored->triggerEventName;
    c.triggeredEvent = stored->triggeredEvent;
    c.triggerTimeout = stored->triggerTimeout;
  } else if (c.triggerEventName.empty()) {
    // With no event to wait for, the creation time serves as the triggered time.
    c.active = true;
    c.triggeredTimestamp = c.creationTimestamp;
    newlyActivated = true;
  }
  if (c.active) {
    auto attribute = MSRUserAttribute::init(c.origin, c.name, c.value, c.triggeredTimestamp);
    Error attributeError;
    if (updateUserAttribute(db, attribute.get(), &attributeError)) {
      monitor().logWithLevel(7, 11012, kSetUserPropertyUpdated, displayName(c.name), Value(c.origin));
    } else {
      monitor().logWithLevel(1, 11011, kSetUserPropertyFailed, displayName(c.name), Value(c.origin),
                             Value(attributeError));
    }
    // Tied to a new activation, so setting an already active CUP again does not log its triggered
    // event a second time.
    if (newlyActivated && c.triggeredEvent) *eventToLog = eventFrom(c.origin, c.triggeredEvent, c.triggeredTimestamp);
  }
  if (storedActive) {
    c.active = true;
    c.triggeredTimestamp = stored->triggeredTimestamp;
  }
  Error storeError;
  if (updateConditionalUserProperty(db, &c, &storeError)) {
    monitor().logWithLevel(7, 11013, kAdded, displayName(c.name), Value(c.origin));
  } else {
    // Not rolled back: a user property already written and a triggered event already built stay.
    monitor().logWithLevel(1, 11014, kAddFailed, displayName(c.name), Value(c.origin), Value(storeError));
  }
  return true;
}

// Uses the same frame as setting: checks first, then one transaction, then the event after the
// commit. From the request only the name and expiredEvent affect the outcome; its origin appears
// in log messages.
void MSRConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const MSRConditionalUserProperty* property) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kRemoveMethod);
  auto db = database();
  if (!isEnabled() || !db) {
    monitor().logWithLevel(3, 11015, kRemoveDisabled);
    return;
  }
  if (!property) {
    monitor().logWithLevel(0, 11016, kRemoveNil);
    return;
  }
  std::shared_ptr<MSREvent> toLog;
  bool committed = db->performTransaction([&] {
    toLog = nullptr;
    return removeBody(*db, *property, &toLog);
  });
  if (committed && toLog) writeEvents({toLog});
}

// Reads the stored CUP first because its origin and active flag are needed after the row is
// deleted. A false return keeps the transaction from committing, so the CUP and its user attribute
// go together or not at all.
bool MSRConditionalUserPropertyController::removeBody(MSRDatabase& db, const MSRConditionalUserProperty& c,
                                                      std::shared_ptr<MSREvent>* eventToLog) {
  Error error;
  auto stored = conditionalUserPropertyWithName(db, c.name, &error);
  // As in setBody, only the error separates a failed read from a missing CUP.
  if (!stored) {
    if (error.isSet()) {
      monitor().logWithLevel(1, 11017, kRemoveReadFailed, displayName(c.name), Value(c.origin), Value(error));
      return false;
    }
    monitor().logWithLevel(4, 11018, kRemoveAbsent, displayName(c.name), Value(c.origin));
    // Removing something that does not exist counts as success: nothing changes and no clear event
    // is logged.
    return true;
  }
  if (!deleteConditionalUserPropertyWithName(db, c.name, &error)) {
    monitor().logWithLevel(1, 11019, kRemoveDeleteFailed, displayName(c.name), Value(c.origin), Value(error));
    return false;
  }
  // The attribute is deleted only for an active CUP. A waiting one has not set it yet, so an
  // attribute of that name comes from elsewhere and must stay.
  if (stored->active && !deleteUserAttributeWithName(db, c.name, &error)) {
    monitor().logWithLevel(1, 11020, kRemoveUserPropertyFailed, displayName(c.name), Value(c.origin), Value(error));
    return false;
  }
  // The clear event goes out whether or not the CUP was in force.
  if (c.expiredEvent) *eventToLog = eventFrom(stored->origin, c.expiredEvent, now());
  return true;
}

// Runs one event through time-out, expiry and trigger in a single transaction. No value means a
// null event, no database or a transaction that did not commit; an empty list means success with
// nothing triggered. The caller has to log the returned events, since this method writes only the
// timed-out and expired ones.
std::optional<MSREventList> MSRConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<MSREvent>& event) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kProcessMethod);
  if (!event) {
    monitor().logWithLevel(2, 10000, kNilEvent);
    return std::nullopt;
  }
  auto db = database();
  if (!db) return std::nullopt;
  MSREventList timedOut, expired;
  std::optional<MSREventList> triggered;
  bool committed = db->performTransaction([&] {
    // The lists live outside the body, so they are emptied on entry; a repeated run would
    // otherwise add the same events twice.
    timedOut.clear();
    expired.clear();
    triggered.reset();
    // Time-out first: a trigger event that comes too late times its CUP out instead of triggering it.
    if (!removeTimedOutCUPWithTimedOutEvents(&timedOut)) return false;
    // A failure here also gives up the time-out deletions made just before, because they share the
    // transaction. Those CUPs are then found again on a later event.
    if (!removeExpiredCUPWithExpiredEvents(&expired)) return false;
    // Only the event's name takes part in triggering; its parameters are not consulted.
    triggered = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    // An empty list still has a value and commits; only a reported failure ends the transaction.
    return triggered.has_value();
  });
  if (!committed) return std::nullopt;
  // Both lists wait for the commit, and time-outs are written before expiries, in the order they
  // were handled.
  writeEvents(timedOut);
  writeEvents(expired);
  return triggered ? std::move(*triggered) : MSREventList{};
}

// Deletes CUPs whose trigger did not come in time and collects their events. It opens no
// transaction of its own and relies on the one in processEventOnWorkerQueue to undo earlier
// deletions when a later one fails. With a null list pointer the deletions still happen, but no
// events are collected.
bool MSRConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(MSREventList* timedOutEvents) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kTimedOutMethod);
  auto db = database();
  if (!db) return false;
  Error error;
  auto list = timedOutConditionalUserPropertiesWithError(*db, &error);
  // No list is a failed read; an empty list is the normal case of nothing to time out and skips
  // the loop.
  if (!list) {
    monitor().logWithLevel(1, 10001, kFetchTimedOutFailed, Value(error));
    return false;
  }
  for (const auto& p : *list) {
    monitor().logWithLevel(7, 10002, kTimedOut, displayName(p.name));
    // Only the CUP itself is deleted. Unlike on expiry, no user attribute is touched, because a
    // CUP that timed out was still waiting for its trigger.
    if (!deleteConditionalUserPropertyWithName(*db, p.name, &error)) {
      monitor().logWithLevel(1, 10003, kDeleteTimedOutFailed, displayName(p.name), Value(error));
      return false;
    }
    if (p.timedOutEvent && timedOutEvents) {
      // Logged under the CUP's own origin and the current time, not the time at which the limit
      // passed.
      if (auto e = eventFrom(p.origin, p.timedOutEvent, now())) timedOutEvents->push_back(std::move(e));
    }
  }
  return true;
}

// Ends CUPs whose time to live is over. Each loses its user attribute first and then its own row,
// and the first failure stops the loop with false, so that the surrounding transaction keeps
// neither half.
bool MSRConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(MSREventList* expiredEvents) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kExpiredMethod);
  auto db = database();
  if (!db) return false;
  Error error;
  auto list = expiredConditionalUserPropertiesWithError(*db, &error);
  if (!list) {
    monitor().logWithLevel(1, 10004, kFetchExpiredFailed, Value(error));
    return false;
  }
  for (const auto& p : *list) {
    monitor().logWithLevel(7, 10005, kExpired, displayName(p.name), Value(p.expiredEvent));
    // The attribute must go as well: with only the CUP deleted, its value would stay in force with
    // nothing left to expire it.
    if (!deleteUserAttributeWithName(*db, p.name, &error)) {
      monitor().logWithLevel(1, 10006, kExpiredUserPropertyDeleteFailed, displayName(p.name), Value(p.origin),
                             Value(error));
      return false;
    }
    if (!deleteConditionalUserPropertyWithName(*db, p.name, &error)) {
      monitor().logWithLevel(1, 10007, kDeleteExpiredFailed, displayName(p.name), Value(error));
      return false;
    }
    if (p.expiredEvent && expiredEvents) {
      if (auto e = eventFrom(p.origin, p.expiredEvent, now())) expiredEvents->push_back(std::move(e));
    }
  }
  return true;
}

// Activates the CUPs waiting for this event name and returns their triggered events. Like the two
// removal steps it relies on the caller's transaction. No value tells processEventOnWorkerQueue to
// abandon that transaction, while an empty list means nothing was waiting.
std::optional<MSREventList> MSRConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  MSRScheduler::checkOnBackgroundThreadWithMethodName(kTriggerMethod);
  auto db = database();
  if (!db) return std::nullopt;
  Error error;
  auto list = triggeredConditionalUserPropertiesWithEventName(*db, eventName, &error);
  if (!list) {
    monitor().logWithLevel(1, 10008, kFetchTriggeredFailed, Value(MSREventDisplayName(Value(eventName))),
                           Value(error));
    return std::nullopt;
  }
  MSREventList out;
  // Taken by value because the copy is edited below and then stored.
  for (auto p : *list) {
    // One reading of the clock serves the attribute, the event and the stored CUP, so the three
    // agree exactly. Each CUP in the list gets its own reading.
    double t = now();
    auto attribute = MSRUserAttribute::init(p.origin, p.name, p.value, t);
    Error attributeError;
    // A failed attribute write is only logged, and the CUP is still marked active. A failure to
    // store the CUP, further down, is treated more strictly and ends the whole step.
    if (updateUserAttribute(*db, attribute.get(), &attributeError)) {
      monitor().logWithLevel(7, 10010, kTriggerUserPropertyUpdated, displayName(p.name), Value(p.origin),
                             Value(p.value));
    } else {
      monitor().logWithLevel(1, 10009, kTriggerUserPropertyFailed, displayName(p.name), Value(p.origin),
                             Value(attributeError));
    }
    if (p.triggeredEvent) {
      if (auto e = eventFrom(p.origin, p.triggeredEvent, t)) out.push_back(std::move(e));
    }
    // Later calls depend on this flag: setBody keeps the trigger data of an active CUP, and
    // removeBody deletes the attribute only when it is set.
    p.active = true;
    p.triggeredTimestamp = t;
    if (!updateConditionalUserProperty(*db, &p, &error)) {
      monitor().logWithLevel(1, 10011, kTriggerStoreFailed, displayName(p.name), Value(p.origin), Value(error));
      // The events collected so far are discarded with the return, matching the changes that will
      // not be committed.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace analytics
