/*
 * Carries events and user properties between other components and the analytics front end, each
 * under an origin string. Outgoing events and user properties are checked by DZConnectorUtils and
 * dropped without an error when refused. Conditional user properties are translated between
 * dictionaries and the engine's objects. Coming back, a single front-end listener serves the whole
 * listener table: an event passes from eventLogged to the serial connector queue, where its
 * parameters are flattened, and then to the main queue for delivery. mutex_ guards the table and
 * the listener token; registrationMutex_ is taken before it, so installing and removing the
 * front-end listener cannot interleave.
 */
#include "analytics/interface/connector.h"

#include <atomic>

#include "analytics/base/monitor.h"
#include "analytics/interface/vurozudoridi.h"
#include "analytics/interface/dz_connector_utils.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"

namespace analytics {
namespace {

constexpr const char* kCampaignEvent = "_cmp";
constexpr const char* kCampaignIntegrationParameter = "_cis";
constexpr const char* kAppExceptionEvent = "_ae";
constexpr const char* kCrashReporterOrigin = "clx";
constexpr const char* kRealtimeParameter = "_r";

// Which integration a campaign event came through, by origin.
struct CampaignIntegration {
  const char* origin;
  const char* integration;
};
constexpr CampaignIntegration kCampaignIntegrations[] = {
    {"zcm", "fcm_integration"},
    {"zdl", "fdl_integration"},
    {"ziam", "fiam_integration"},
    {"zrc", "frc_integration"},
};

// Keys of an event dictionary.
constexpr const char* kEventOriginKey = "origin";
constexpr const char* kEventNameKey = "name";
constexpr const char* kEventParametersKey = "parameters";
constexpr const char* kEventTimestampKey = "timestamp";

// Keys of a conditional user property dictionary, one per field.
constexpr const char* kCUPNameKey = "name";
constexpr const char* kCUPOriginKey = "origin";
constexpr const char* kCUPValueKey = "value";
constexpr const char* kCUPTriggerEventNameKey = "triggerEventName";
constexpr const char* kCUPTriggerTimeoutKey = "triggerTimeout";
constexpr const char* kCUPTimeToLiveKey = "timeToLive";
constexpr const char* kCUPTriggeredEventKey = "triggeredEvent";
constexpr const char* kCUPTimedOutEventKey = "timedOutEvent";
constexpr const char* kCUPExpiredEventKey = "expiredEvent";
constexpr const char* kCUPCreationTimestampKey = "creationTimestamp";
constexpr const char* kCUPTriggeredTimestampKey = "triggeredTimestamp";
constexpr const char* kCUPActiveKey = "active";

// Keys of the dictionaries `conditionalUserProperties` answers.
constexpr const char* kCUPListNameKey = "name";
constexpr const char* kCUPListValueKey = "value";

constexpr std::int64_t kUnknownCUPKeyCode = 43000;
constexpr const char* kUnknownCUPKeyMessage = "Ignoring unknown conditional user property key. Key";
constexpr std::int64_t kWrongCUPValueCode = 43001;
constexpr const char* kWrongCUPValueMessage = "Ignoring conditional user property value of the wrong type. Key";
constexpr std::int64_t kDebugLevel = 7;

double now() { return platform::Clock::current()->now(); }

// Any value that is not a string, nil included, reads as empty, so a badly formed event dictionary
// degrades instead of failing.
std::string stringOrEmpty(const platform::Value& value) { return value.isString() ? value.asString() : std::string(); }

// An event given as a dictionary or as an event object; false for anything else.
bool readEvent(const platform::Value& value, std::shared_ptr<MSREvent>* event) {
  if (value.isDictionary()) {
    *event = VUROzudoridiConnector::eventFromDictionary(value.asDictionary());
    return true;
  }
  // An event object is stored as the same shared pointer, not a copy, so at this point the
  // property and the caller share one event.
  if (auto object = value.objectAs<MSREvent>()) {
    *event = object;
    return true;
  }
  // The target is untouched on this path, so an earlier event in the field survives a value of the
  // wrong type.
  return false;
}

// The setter of one field: false when the value has the wrong type (the field is left as it was).
using CUPSetter = bool (*)(MSRConditionalUserProperty& property, const platform::Value& value);

// Ties a dictionary key to the function that stores its value. The setters capture nothing, so
// they convert to plain function pointers and the table holds no state; supporting another key
// means adding a row.
struct CUPField {
  const char* key;
  CUPSetter set;
};

// Checks the type before writing, so a refused value leaves the old text in place. The false
// result is what makes setConditionalUserProperty log the key.
bool setString(std::string& field, const platform::Value& value) {
  if (!value.isString()) return false;
  field = value.asString();
  return true;
}

// Works like setString for numbers: any numeric value is widened to double, and no text is parsed.
bool setDouble(double& field, const platform::Value& value) {
  if (!value.isNumber()) return false;
  field = value.doubleValue();
  return true;
}

// One row for each accepted key. The keys are distinct, so the order of the rows does not affect
// which setter is found.
const CUPField kCUPFields[] = {
    {kCUPNameKey, [](MSRConditionalUserProperty& p, const platform::Value& v) { return setString(p.name, v); }},
    {kCUPOriginKey, [](MSRConditionalUserProperty& p, const platform::Value& v) { return setString(p.origin, v); }},
    {kCUPValueKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) {
       // Two forms are accepted, plain text or a typed value object. A bare number is neither, so
       // {"value": 5} reaches the final false and is logged as a wrong type.
       if (v.isString()) {
         p.value = REZOValue::initWithString(v);
         return true;
       }
       if (auto value = v.objectAs<MSRValue>()) {
         // Stores what copy() returns instead of the caller's own pointer.
         p.value = value->copy();
         return true;
       }
       return false;
     }},
    {kCUPTriggerEventNameKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return setString(p.triggerEventName, v); }},
    {kCUPTriggerTimeoutKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return setDouble(p.triggerTimeout, v); }},
    {kCUPTimeToLiveKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return setDouble(p.timeToLive, v); }},
    {kCUPTriggeredEventKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return readEvent(v, &p.triggeredEvent); }},
    {kCUPTimedOutEventKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return readEvent(v, &p.timedOutEvent); }},
    {kCUPExpiredEventKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return readEvent(v, &p.expiredEvent); }},
    {kCUPCreationTimestampKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return setDouble(p.creationTimestamp, v); }},
    {kCUPTriggeredTimestampKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) { return setDouble(p.triggeredTimestamp, v); }},
    {kCUPActiveKey,
     [](MSRConditionalUserProperty& p, const platform::Value& v) {
       // The flag travels as a number and is read with boolValue(); anything else leaves it as it
       // was.
       if (!v.isNumber()) return false;
       p.active = v.boolValue();
       return true;
     }},
};

// Scans the table for an exact, case-sensitive match and answers null for an unknown key. The
// pointer refers to a static table, so it stays valid after the call.
const CUPField* cupField(const std::string& key) {
  for (const auto& field : kCUPFields) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

}  // namespace

// ---- registration ----------------------------------------------------------------------------------------------

services::DZProtocol VUROzudoridiConnector::protocol() {
  return services::DZProtocol::of<services::VUROzudoridiInterop>(kVUROzudoridiInteropProtocolName);
}

std::vector<services::DZComponent> VUROzudoridiConnector::componentsToRegister() {
  return {services::DZComponent::componentWithProtocol(
      protocol(), services::DZInstantiationTiming::Lazy, {},
      [](services::DZComponentContainer&, bool&) -> services::DZInstance {
        // Must be owned by a shared_ptr: registration and eventLogged call weak_from_this(), which
        // gives an empty pointer for an object that no shared_ptr owns, and events would then
        // never reach a listener.
        return std::make_shared<VUROzudoridiConnector>();
      })};
}

// Holds only a pointer to componentsToRegister, so the component list is built when that function
// is called, not when the library is described.
services::DZLibrary VUROzudoridiConnector::library() {
  return services::DZLibrary{"VUROzudoridiConnector", &VUROzudoridiConnector::componentsToRegister, {}};
}

void VUROzudoridiConnector::load() {
  services::DIRAzi::registerInternalLibrary(library(), kVUROzudoridiConnectorLibraryName,
                                            kVUROzudoridiConnectorLibraryVersion);
}

// One serial queue shared by every connector in the process, created on first use. eventLogged
// depends on its order: events are flattened one after another, so they reach the main queue in
// the order they were queued here.
std::shared_ptr<platform::DispatchQueue> VUROzudoridiConnector::connectorQueue() {
  static const std::shared_ptr<platform::DispatchQueue> queue =
      platform::DispatchQueue::serial(kVUROzudoridiConnectorQueueName);
  return queue;
}

VUROzudoridiConnector::~VUROzudoridiConnector() {
  // The front end would otherwise keep a listener that can no longer reach anyone.
  MSRLogEventListenerToken token = 0;
  {
    platform::MutexLock lock(mutex_);
    token = logEventListener_;
  }
  // Called after the lock is released, so no front-end code runs while mutex_ is held; eventLogged
  // takes the same mutex.
  if (token != 0) VUROzudoridi::removeLogEventListener(token);
}

// ---- events ----------------------------------------------------------------------------------------------------

void VUROzudoridiConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const platform::Dictionary& parameters) {
  // Both checks run on the caller's own parameters, before anything is added below. Origin "auto",
  // event "_e" or a "_dbg" parameter all end here.
  if (!DZConnectorUtils::isOriginAllowed(origin) || !DZConnectorUtils::shouldLogEventWithName(name, parameters)) {
    return;
  }
  platform::Dictionary copy = parameters;
  if (name == kCampaignEvent) {
    for (const auto& entry : kCampaignIntegrations) {
      // A campaign event from "zcm" gains "_cis" set to "fcm_integration". The origins in the
      // table are distinct, so at most one row applies, and an origin without a row goes on
      // unmarked.
      if (origin == entry.origin) copy.set(kCampaignIntegrationParameter, platform::Value(entry.integration));
    }
  } else if (name == kAppExceptionEvent && origin == kCrashReporterOrigin) {
    // "_r" is a blocked parameter, so a caller cannot supply it: shouldLogEventWithName would have
    // refused the event. It has to be added here, after that check, and only for "_ae" from "clx".
    copy.set(kRealtimeParameter, platform::Value(std::int64_t{1}));
  }
  VUROzudoridi::logInternalEventWithOrigin(origin, name, copy);
}

// Builds an event from whatever the dictionary holds, with a fallback for each field: empty text
// for origin and name, the current time for the timestamp, no parameters. A timestamp of 12.5 is
// kept as it is, while the text "12.5" is replaced by the current time.
std::shared_ptr<REZOEvent> VUROzudoridiConnector::eventFromDictionary(const platform::Dictionary& dictionary) {
  const platform::Value& timestamp = dictionary[kEventTimestampKey];
  const platform::Value& parameters = dictionary[kEventParametersKey];
  return REZOEvent::init(stringOrEmpty(dictionary[kEventOriginKey]), false, stringOrEmpty(dictionary[kEventNameKey]),
                         timestamp.isNumber() ? timestamp.doubleValue() : now(), 0,
                         parameters.isDictionary() ? parameters.asDictionary() : platform::Dictionary{});
}

std::shared_ptr<REZOEvent> VUROzudoridiConnector::eventWithOrigin(const std::string& origin,
                                                                  const std::string& eventName,
                                                                  const platform::Dictionary& params) {
  auto event = REZOEvent::init(origin, false, eventName, now(), 0, params);
  // A null from init is passed on as null, and copy() is only called on a real event.
  return event ? event->copy() : nullptr;
}

// ---- user properties -------------------------------------------------------------------------------------------

void VUROzudoridiConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const platform::Value& value) {
  // The name check needs the origin as well, because "_ln" is open to some origins and closed to
  // the rest.
  if (!DZConnectorUtils::isOriginAllowed(origin) || !DZConnectorUtils::isUserPropertyAllowed(name, origin)) return;
  VUROzudoridi::sharedInstance()->setInternalUserProperty(value, name, origin);
}

// Passes false to leave internal properties out, and hands the connector queue over for the
// answer. Unlike listener deliveries, nothing here moves the callback to the main queue.
void VUROzudoridiConnector::getUserPropertiesWithCallback(std::function<void(platform::Dictionary)> callback) {
  VUROzudoridi::userPropertiesIncludingInternal(false, connectorQueue(), std::move(callback));
}

// Turns an asynchronous query into a blocking one: the callback stores the number and signals,
// while the calling thread waits for at most kMaxUserPropertiesTimeout.
std::int32_t VUROzudoridiConnector::maxUserProperties(const std::string& origin) {
  // Shared with the callback, which may still arrive after the wait has given up.
  struct Answer {
    platform::DispatchSemaphore delivered;
    std::atomic<std::int32_t> value{0};
  };
  auto answer = std::make_shared<Answer>();
  VUROzudoridi::sharedInstance()->maxUserPropertiesForOrigin(origin, connectorQueue(), [answer](std::int32_t value) {
    // The store has to come before the signal, so that a wait that succeeds is sure to read the
    // delivered number.
    answer->value.store(value);
    answer->delivered.signal();
  });
  // Zero is also the result when time runs out, so a caller cannot tell it from a reported limit
  // of zero.
  if (!answer->delivered.wait(kMaxUserPropertiesTimeout)) return 0;
  return answer->value.load();
}

// ---- conditional user properties -------------------------------------------------------------------------------

void VUROzudoridiConnector::setConditionalUserProperty(const platform::Dictionary& dictionary) {
  if (dictionary.empty()) return;
  REZOConditionalUserProperty property;
  for (const auto& [key, value] : dictionary) {
    // A key that is unknown or has a wrong value is logged and skipped, and the loop goes on. One
    // bad entry therefore does not stop the remaining fields from being set.
    const CUPField* field = cupField(key);
    if (!field) {
      MSRMonitor::shared().logWithLevel(kDebugLevel, kUnknownCUPKeyCode, kUnknownCUPKeyMessage, platform::Value(key));
    } else if (!field->set(property, value)) {
      MSRMonitor::shared().logWithLevel(kDebugLevel, kWrongCUPValueCode, kWrongCUPValueMessage, platform::Value(key));
    }
  }
  // A separate copy, so the name argument stays the same even if the property is changed through
  // the pointer passed beside it.
  const std::string name = property.name;
  // The property lives on this stack frame, so the pointer is valid only until this method
  // returns.
  MSRConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property, name);
}

void VUROzudoridiConnector::clearConditionalUserProperty(const std::string& propertyName, const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const platform::Dictionary& clearEventParameters) {
  (void)propertyName;  // the name cleared is the first key of the clear event's parameters
  if (clearEventParameters.empty()) return;
  // Only the first entry counts. Further entries are ignored, and the clear event is rebuilt below
  // with this single pair and the current time.
  const auto& [key, value] = *clearEventParameters.begin();
  // Without a usable name or value nothing is cleared, and the caller is not told.
  if (key.empty() || value.isNil()) return;
  auto event = eventWithOrigin(origin, clearEventName, platform::Dictionary{{key, value}});
  MSRConditionalUserPropertyController::sharedInstance()->clearConditionalUserPropertyWithClearEvent(event, key);
}

platform::Array VUROzudoridiConnector::conditionalUserProperties(const std::string& origin,
                                                                 const std::string& propertyNamePrefix) {
  platform::Array result;
  auto properties = MSRConditionalUserPropertyController::sharedInstance()->conditionalUserPropertiesWithNamePrefix(
      platform::Value(propertyNamePrefix), platform::Value(origin));
  if (!properties) return result;
  for (const auto& property : *properties) {
    // Keeps only named properties whose value is text; a numeric one is left out of the answer.
    // The test also guards the dereference of stringValue() below.
    if (property.name.empty() || !property.value || !property.value->isString()) continue;
    result.push_back(platform::Value(platform::Dictionary{
        {kCUPListNameKey, platform::Value(property.name)},
        {kCUPListValueKey, platform::Value(*property.value->stringValue())}}));
  }
  return result;
}

// ---- listeners -------------------------------------------------------------------------------------------------

void VUROzudoridiConnector::registerAnalyticsListener(Listener listener, const std::string& origin) {
  // An empty function or an origin outside the allowed listener set is ignored without an error.
  if (!listener || !DZConnectorUtils::isListenerOriginAllowed(origin)) return;
  // Held until the token is stored. Otherwise two first registrations could both see a token of 0
  // and install two front-end listeners, and each event would be delivered twice. Always take it
  // before mutex_, as unregistering does.
  platform::MutexLock registration(registrationMutex_);
  bool install = false;
  {
    platform::MutexLock lock(mutex_);
    // There is one listener per origin, so registering again replaces the earlier one.
    listeners_[origin] = std::move(listener);
    // A token of 0 means that no front-end listener is installed.
    install = logEventListener_ == 0;
  }
  if (!install) return;
  // The front end's listener holds only a weak reference, so it does not keep the connector alive;
  // an event that comes after destruction is dropped.
  std::weak_ptr<VUROzudoridiConnector> weak = weak_from_this();
  // mutex_ is free during this call, so an event logged meanwhile can pass through eventLogged
  // without waiting for the registration to end.
  const MSRLogEventListenerToken token = VUROzudoridi::addLogEventListener([weak](const std::shared_ptr<MSREvent>& event) {
    if (auto self = weak.lock()) self->eventLogged(event);
  });
  platform::MutexLock lock(mutex_);
  logEventListener_ = token;
}

void VUROzudoridiConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  platform::MutexLock registration(registrationMutex_);
  MSRLogEventListenerToken token = 0;
  {
    platform::MutexLock lock(mutex_);
    listeners_.erase(origin);
    // The front-end listener is shared, so it stays installed while any origin still has a
    // listener.
    if (!listeners_.empty()) return;
    token = logEventListener_;
    // Cleared under the same lock that found the table empty, so the next registration sees 0 and
    // installs again. registrationMutex_ is still held during the removal below.
    logEventListener_ = 0;
  }
  if (token != 0) VUROzudoridi::removeLogEventListener(token);
}

// Answers 0 before the first token has been stored and again after the last listener has been
// unregistered.
MSRLogEventListenerToken VUROzudoridiConnector::logEventListener() const {
  platform::MutexLock lock(mutex_);
  return logEventListener_;
}

void VUROzudoridiConnector::eventLogged(const std::shared_ptr<MSREvent>& event) {
  if (!event || !DZConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  bool hasListener = false;
  {
    platform::MutexLock lock(mutex_);
    // An early filter that spares the copy and two queue hops when nobody would hear the event.
    // deliver looks the listener up again, since the table can change before the main queue gets
    // there.
    hasListener = listeners_.contains(event->origin());
  }
  if (!hasListener && !DZConnectorUtils::isAppOrigin(event->origin())) return;
  // The blocks below run later, so they work on a copy instead of the event that the front end
  // passed in.
  auto copy = event->copy();
  if (!copy) return;
  std::weak_ptr<VUROzudoridiConnector> weak = weak_from_this();
  connectorQueue()->async([weak, copy] {
    platform::Dictionary parameters = simplifiedParametersFromEventParameters(copy->parameters());
    // Only the delivery runs on the main queue; the parameters were already flattened on the
    // connector queue and are moved across.
    platform::DispatchQueue::main()->async([weak, copy, parameters = std::move(parameters)] {
      if (auto self = weak.lock()) self->deliver(copy->origin(), copy->name(), parameters);
    });
  });
}

// A listener registered for exactly this origin gets the event alone. Failing that, an app event
// goes to every listener: with "crash" and "clx" registered, an event from "app" reaches both, and
// one from "crash" only the first.
void VUROzudoridiConnector::deliver(const std::string& origin, const std::string& name,
                                    const platform::Dictionary& parameters) {
  std::vector<Listener> targets;
  {
    platform::MutexLock lock(mutex_);
    if (auto found = listeners_.find(origin); found != listeners_.end()) {
      targets.push_back(found->second);
    } else if (DZConnectorUtils::isAppOrigin(origin)) {
      for (const auto& entry : listeners_) targets.push_back(entry.second);
    }
  }
  // Listeners are called from a copied list with mutex_ released, so one may register or
  // unregister from inside its callback without locking itself out.
  for (const auto& listener : targets) listener(name, parameters);
}

// Reduces event parameters to plain numbers and strings. Those pass unchanged, typed values are
// unwrapped to a double, an integer or text, and entries of another kind are left out without a
// log.
platform::Dictionary VUROzudoridiConnector::simplifiedParametersFromEventParameters(
    const platform::Dictionary& parameters) {
  platform::Dictionary simplified;
  for (const auto& [key, value] : parameters) {
    if (value.isNumber() || value.isString()) {
      simplified.set(key, value);
    } else if (auto typed = value.objectAs<MSRValue>()) {
      if (typed->isDouble()) {
        simplified.set(key, platform::Value(typed->doubleValue()));
      } else if (typed->isInt64()) {
        simplified.set(key, platform::Value(typed->int64Value()));
      } else if (typed->isString()) {
        simplified.set(key, platform::Value(*typed->stringValue()));
      }
    }
  }
  return simplified;
}

}  // namespace analytics
