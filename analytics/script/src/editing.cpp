/*
 * Runs a script program over analytics events, letting the program's rules edit an event or create
 * further ones. Loading executes the program's instructions, then passes each activity's rule maps
 * to the function the program holds under that activity's name; callbacks registered during those
 * runs fill the rule table. For each event, the input is copied into a shared context, edit
 * callbacks run before create callbacks, and the outcome is read by comparing the output event
 * with the input. The script-facing event object, the event logger and the editing object share
 * that one context, so the public entry points take the mutex before using it.
 */
#include "analytics/script/editing.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "analytics/messages/accessors.h"
#include "analytics/messages/program.h"
#include "platform/foundation/utf16.h"

namespace analytics {

namespace {

constexpr char16_t kRegisterCallbackName[] = u"internal.registerCallback";
constexpr char16_t kEventLoggerName[] = u"internal.eventLogger";
constexpr char16_t kTypeKey[] = u"type";
constexpr char16_t kPriorityKey[] = u"priority";
constexpr char16_t kEditType[] = u"edit";
constexpr char16_t kCreateType[] = u"create";
// Used when a rule's options carry no priority. Several rules without one do not collide:
// addCallback moves each later one to the end.
constexpr std::int64_t kDefaultPriority = 1000;

// Lets a native set the error and leave in one statement. The undefined it returns carries no
// meaning, so callers test the error and not the value.
MSRPValue fail(platform::Error& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}

// Overwrites the error with one in the editing domain, so a caller can tell a rule or program of
// the wrong shape from a failure of the script run itself.
void editingError(platform::Error& error, std::int64_t code) { error = platform::Error(kMSRPEditingErrorDomain, code); }

// A double held as a 64-bit integer: truncated, and clamped so that no conversion overflows.
std::int64_t clampedInteger(double d) {
  d = MSRPToInteger(d);
  // The literal rounds up to 2^63 as a double, one more than INT64_MAX, so the test must be >= or
  // the cast below would be undefined at exactly that value. For example, 1e19 gives INT64_MAX,
  // -1e19 gives INT64_MIN and 12.9 gives 12.
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

// ---- the event object's methods ----

using EventHandler = MSRPValue (*)(const MSRPValues& values, MSRPEventContext& context, platform::Error& error);

// Reads the output event, so a rule sees the name left by the rules that ran before it.
MSRPValue getEventName(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 0, e)) return MSRPUndefined();
  return MSRPString(platform::toUTF16(c.outputEvent().name), e);
}

// An event without the named parameter yields null and no error, so a script can test for presence
// by the result.
MSRPValue getParamValue(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 1, e)) return MSRPUndefined();
  MSRPText name = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  const platform::Value* value = c.outputEvent().parameters.find(platform::toUTF8(name));
  if (!value) return MSRPNull();
  return MSRPRuntimeEntityConverter::runtimeValueFromNSObject(*value, e);
}

// Builds a new map on each call. Setting entries in that map does not touch the event; a rule has
// to call setParamValue for that.
MSRPValue getParams(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 0, e)) return MSRPUndefined();
  auto map = MSRPMapValue::make();
  for (const auto& [name, value] : c.outputEvent().parameters) {
    MSRPValue converted = MSRPRuntimeEntityConverter::runtimeValueFromNSObject(value, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    map->setValue(platform::toUTF16(name), converted, e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  return map;
}

// The handler table has no setter for the timestamp, so a rule can read it here but not change it
// through this object.
MSRPValue getTimestamp(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 0, e)) return MSRPUndefined();
  return MSRPNumber(c.outputEvent().timestamp);
}

MSRPValue setEventName(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 1, e)) return MSRPUndefined();
  MSRPKind kind = v[0]->kind();
  // Tested before the text conversion, so neither kind can turn into an event name.
  if (kind == MSRPKind::Undefined || kind == MSRPKind::Null) return fail(e, kMSRPErrorArgumentKind);
  MSRPText name = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // The returned string is made before the event is changed, so a failure here leaves the old name
  // in place.
  MSRPValue result = MSRPString(name, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  c.mutableOutputEvent().name = platform::toUTF8(name);
  return result;
}

// Stores the converted value under the name, or removes the entry when the value converts to nil.
// All conversions come before the first change, so a bad argument leaves the event as it was.
MSRPValue setParamValue(const MSRPValues& v, MSRPEventContext& c, platform::Error& e) {
  if (!MSRPCheckArgumentCount(v, 2, e)) return MSRPUndefined();
  MSRPText name = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  platform::Value object = MSRPRuntimeEntityConverter::objectFromRuntimeValue(v[1], e);
  if (MSRPFailed(e)) return MSRPUndefined();
  std::string key = platform::toUTF8(name);
  if (object.isNil()) {
    // Removing shifts the entries after it: a step per entry.
    const platform::Dictionary& parameters = c.outputEvent().parameters;
    // Removing a name that is not there succeeds, changes nothing and costs no steps.
    if (!parameters.contains(key)) return v[1];
    // Charged before the removal: when the step budget refuses, the parameter is still in place.
    if (!MSRPCurrentRunState().charge(static_cast<std::int64_t>(parameters.size()), e)) return MSRPUndefined();
    c.mutableOutputEvent().parameters.remove(key);
  } else {
    c.mutableOutputEvent().parameters.set(key, std::move(object));
  }
  // Hands back the script's own value rather than the converted one, for a removal too.
  return v[1];
}

// Built on the first call and deliberately not destroyed, so no lookup during process shutdown can
// meet a dead table. A new event method needs its function above and an entry here.
const std::unordered_map<MSRPText, EventHandler>& eventHandlers() {
  static const auto* handlers = new std::unordered_map<MSRPText, EventHandler>{
      {u"getEventName", getEventName}, {u"getParamValue", getParamValue}, {u"getParams", getParams},
      {u"getTimestamp", getTimestamp}, {u"setEventName", setEventName},   {u"setParamValue", setParamValue}};
  return *handlers;
}

}  // namespace

// ---- events and the context ----

bool MSRPParametersEqual(const platform::Dictionary& a, const platform::Dictionary& b) { return a == b; }

// Decides whether an event counts as edited. Timestamps match when they differ by less than the
// epsilon, while names and parameters must be exactly equal.
bool MSRPEventIsEqualToEvent(const MSRPEvent& a, const MSRPEvent& b) {
  if (&a == &b) return true;
  return std::fabs(a.timestamp - b.timestamp) < kMSRPTimestampEpsilon && a.name == b.name &&
         MSRPParametersEqual(a.parameters, b.parameters);
}

// Starts an event: input and output become equal copies, so nothing counts as an edit until a rule
// changes the output. Events created for the previous input are dropped here, so their readers
// must fetch them first.
void MSRPEventContext::setInputEvent(const MSRPEvent& event) {
  inputEvent_ = event;
  outputEvent_ = event;
  loggedEvents_.clear();
}

namespace {
// A value as the allocator holds it, roughly: its own slot, its text, its entries and elements.
std::int64_t heldBytes(const platform::Value& value) {
  // The value's own slot is counted here once, so the callers below add only what surrounds it.
  std::int64_t total = static_cast<std::int64_t>(sizeof(platform::Value));
  // Capacity, not length, is what the allocator has handed out; the extra one is the terminator.
  if (value.isString()) total += MSRPBlockBytes(value.asString().capacity() + 1);
  if (value.isDictionary()) {
    for (const auto& [key, item] : value.asDictionary()) {
      // Each entry costs its key's text block, the key object with a fixed extra, and the item
      // measured recursively, so nested dictionaries are counted at every depth.
      total += MSRPBlockBytes(key.capacity() + 1) + static_cast<std::int64_t>(sizeof(std::string) + 8) + heldBytes(item);
    }
  }
  if (value.isArray()) {
    for (const platform::Value& item : value.asArray()) total += heldBytes(item);
  }
  return total;
}
// The dictionary object itself lies inside MSRPEvent and is covered by sizeof; the loop adds its
// entries by the same formula as for a nested dictionary.
std::int64_t heldBytes(const MSRPEvent& event) {
  std::int64_t total = static_cast<std::int64_t>(sizeof(MSRPEvent)) + MSRPBlockBytes(event.name.capacity() + 1);
  for (const auto& [key, item] : event.parameters) {
    total += MSRPBlockBytes(key.capacity() + 1) + static_cast<std::int64_t>(sizeof(std::string) + 8) + heldBytes(item);
  }
  return total;
}
}  // namespace

std::int64_t MSRPEventContext::heldBytes() const {
  // The namespace must be spelled out, because inside this member the plain name finds the member
  // itself and hides the free functions.
  std::int64_t total = analytics::heldBytes(inputEvent_) + analytics::heldBytes(outputEvent_);
  for (const MSRPEvent& event : loggedEvents_) total += analytics::heldBytes(event);
  return total;
}

// Takes the name and parameters by value and moves them in, so the caller gives them up. The limit
// on created events is not checked here but in MSRPEventLogger before the call.
void MSRPEventContext::logEventWithName(std::string name, double timestamp, platform::Dictionary parameters) {
  loggedEvents_.push_back(MSRPEvent{std::move(name), timestamp, std::move(parameters)});
}

// Shares ownership, so an event object that a script keeps beyond its event still has a live
// context. It then shows whatever event the context holds at that time.
MSRPEventNativeFunctions::MSRPEventNativeFunctions(std::shared_ptr<MSRPEventContext> context)
    : eventContext_(std::move(context)) {}

MSRPValue MSRPEventNativeFunctions::applyWithName(const MSRPText& name, const MSRPValues& arguments,
                                                  const MSRPScopePtr& scope, platform::Error& error) {
  const auto& handlers = eventHandlers();
  auto it = handlers.find(name);
  // Names outside the table fall back to the map's methods. The arguments go along unevaluated,
  // and evaluation for the event's own methods happens only after the name is found, so this
  // function never evaluates them for the fallback.
  if (it == handlers.end()) return MSRPMapValue::applyWithName(name, arguments, scope, error);
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  return it->second(values, *eventContext_, error);
}

// ---- the rule table ----

bool MSRPEditingCallbackHandler::registerWithPriority(std::int64_t priority, std::shared_ptr<MSRPFunctionValue> callback,
                                                      const MSRPText& ruleType, platform::Error& error) {
  // Checked before the type, so a full table reports too many rules even when the type is also
  // wrong.
  if (count() >= kMSRPMaxRules) {
    editingError(error, kMSRPEditingErrorTooManyRules);
    return false;
  }
  // The type must match exactly, letter case included; any other text is refused and nothing is
  // stored.
  if (ruleType == kCreateType) {
    addCallback(std::move(callback), createCallbackMap_, sortedCreatePriorities_, priority);
  } else if (ruleType == kEditType) {
    addCallback(std::move(callback), editCallbackMap_, sortedEditPriorities_, priority);
  } else {
    editingError(error, kMSRPEditingErrorBadType);
    return false;
  }
  return true;
}

// Files a callback under its priority in both the map and the sorted key list. With 5 and 1000
// taken, a second rule asking for 5 is stored at 1001, not at 6, since the last key of the sorted
// list is the highest.
void MSRPEditingCallbackHandler::addCallback(std::shared_ptr<MSRPFunctionValue> callback, CallbackMap& dictionary,
                                             std::vector<std::int64_t>& keyArray, std::int64_t priority) {
  // A taken priority runs after every rule of its kind so far. Priorities start as 32-bit values and
  // at most 1000 rules exist, so the 64-bit "highest plus one" cannot overflow.
  if (dictionary.count(priority)) priority = keyArray.back() + 1;
  // Room first, then the entry: a refused allocation leaves both as they were.
  keyArray.reserve(keyArray.size() + 1);
  // The map and the list must hold the same priorities: triggerCallbacksWithScope walks the list
  // and looks up each key with at(), which throws for a missing one.
  dictionary.emplace(priority, std::move(callback));
  keyArray.push_back(priority);
  // Keeps the list ascending, which gives both the run order, lowest first, and the meaning of
  // back() in the next registration.
  std::sort(keyArray.begin(), keyArray.end());
}

// Turns a callback's outcome into a code: 2 when the run failed, the number as a 32-bit integer
// when it returned one, and -1 for any other result. A callback can return 2 or -1 itself, so only
// the error tells a real failure.
std::int32_t MSRPEditingCallbackHandler::invokeCallbackWithScope(const MSRPScopePtr& scope,
                                                                 const std::shared_ptr<MSRPFunctionValue>& function,
                                                                 const MSRPValue& eventHandler,
                                                                 platform::Error& error) {
  MSRPValue result =
      MSRPRunGuarded(error, [&] { return function->invokeWithArguments({eventHandler}, scope, error); });
  if (MSRPFailed(error)) return 2;
  if (auto number = MSRPAs<MSRPNumberValue>(result)) return MSRPToInt32(number->value);
  return -1;
}

bool MSRPEditingCallbackHandler::triggerCallbacksWithScope(const MSRPScopePtr& scope,
                                                           const std::shared_ptr<MSRPEventContext>& context,
                                                           platform::Error& error) {
  // One event object serves every rule of this pass and reads the shared context, so later rules
  // build on the edits of earlier ones.
  MSRPValue eventHandler = MSRPMakeNative<MSRPEventNativeFunctions>(context);
  // Copies: a callback may register further rules while these run.
  const std::vector<std::int64_t> edits = sortedEditPriorities_;
  for (std::int64_t priority : edits) {
    std::shared_ptr<MSRPFunctionValue> callback = editCallbackMap_.at(priority);
    context->beginRule();
    std::int32_t code = invokeCallbackWithScope(scope, callback, eventHandler, error);
    // Called before the early return below, so a failing rule is also closed after its beginRule.
    // The flag is set for an error, a returned 2 and a non-number: a callback that returns nothing
    // gives -1, while one returning 0 ends normally.
    context->endRule(MSRPFailed(error) || code == 2 || code == -1);
    if (MSRPFailed(error)) return false;
  }
  // Copied only after the edit rules ran, so a create rule registered by an edit callback still
  // runs for this event. A new edit rule waits for the next event.
  const std::vector<std::int64_t> creates = sortedCreatePriorities_;
  for (std::int64_t priority : creates) {
    std::shared_ptr<MSRPFunctionValue> callback = createCallbackMap_.at(priority);
    // Create rules run outside beginRule and endRule, and their code is not looked at; only an
    // error ends the pass.
    invokeCallbackWithScope(scope, callback, eventHandler, error);
    if (MSRPFailed(error)) return false;
  }
  return true;
}

// ---- natives ----

MSRPRegisterCallbackNativeFunctionValue::MSRPRegisterCallbackNativeFunctionValue(
    std::shared_ptr<MSRPEditingCallbackHandler> handler)
    : MSRPFunctionValue(kRegisterCallbackName, {}, {}, MSRPScope::make()), callbackHandler_(std::move(handler)) {}

// Adds the callback in the second argument to the table, using the type and priority from the map
// in the third. The first argument is evaluated, but its value is not read.
MSRPValue MSRPRegisterCallbackNativeFunctionValue::invokeWithArguments(const MSRPValues& arguments,
                                                                       const MSRPScopePtr& scope,
                                                                       platform::Error& error) {
  if (!MSRPCheckArgumentCount(arguments, 3, error)) return MSRPUndefined();
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  auto callback = MSRPAs<MSRPFunctionValue>(values[1]);
  auto options = MSRPAs<MSRPMapValue>(values[2]);
  if (!callback || !options) return fail(error, kMSRPErrorArgumentKind);
  // A missing type has an error of its own, apart from a type that is present but unknown, which
  // registerWithPriority reports.
  if (!options->hasProperty(kTypeKey)) {
    editingError(error, kMSRPEditingErrorNoType);
    return MSRPUndefined();
  }
  MSRPText type = options->valueForProperty(kTypeKey)->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  std::int64_t priority = kDefaultPriority;
  if (options->hasProperty(kPriorityKey)) {
    double d = options->valueForProperty(kPriorityKey)->doubleValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // The 32-bit conversion bounds the priority, and addCallback depends on that for its
    // overflow-free "highest plus one".
    priority = MSRPToInt32(d);
  }
  if (!callbackHandler_->registerWithPriority(priority, std::move(callback), type, error)) return MSRPUndefined();
  return MSRPUndefined();
}

MSRPEventLogger::MSRPEventLogger(std::shared_ptr<MSRPEventContext> context)
    : MSRPFunctionValue(kEventLoggerName, {}, {}, MSRPScope::make()), eventContext_(std::move(context)) {}

// Creates an event from a name, a time and a parameter map. Everything is converted before the
// event is stored, so a failure midway leaves no partial event behind.
MSRPValue MSRPEventLogger::invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope,
                                               platform::Error& error) {
  if (!MSRPCheckArgumentCount(arguments, 3, error)) return MSRPUndefined();
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  MSRPText name = values[0]->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  double time = values[1]->doubleValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  auto map = MSRPAs<MSRPMapValue>(values[2]);
  if (!map) return fail(error, kMSRPErrorArgumentKind);
  platform::Dictionary parameters;
  for (const MSRPText& key : map->allPropertyNames()) {
    platform::Value object = MSRPRuntimeEntityConverter::objectFromRuntimeValue(map->valueForProperty(key), error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // Values that convert to nil are left out, so a created event has no entry for them.
    if (!object.isNil()) parameters.set(platform::toUTF8(key), std::move(object));
  }
  // A program may create only so many events from one input event.
  if (eventContext_->eventsToLog().size() >= kMSRPMaxCreatedEventsPerEvent) {
    return fail(error, kMSRPErrorResourceLimit);
  }
  // The time is cut to a whole number: 1700.9 is stored as 1700.
  eventContext_->logEventWithName(platform::toUTF8(name), static_cast<double>(clampedInteger(time)),
                                  std::move(parameters));
  return MSRPUndefined();
}

// ---- the editing object ----

MSRPEventEditing::MSRPEventEditing() : MSRPEventEditing(std::make_shared<MSRPRuntime>()) {}

MSRPEventEditing::MSRPEventEditing(std::shared_ptr<MSRPRuntime> runtime)
    : runtime_(std::move(runtime)),
      eventContext_(std::make_shared<MSRPEventContext>()),
      callbackHandler_(std::make_shared<MSRPEditingCallbackHandler>()) {
  platform::MutexLock lock(mutex_);
  // The creators capture shared pointers and not this, so they stay valid independently of the
  // editing object's lifetime. Rules registered through any instance of the native land in the one
  // handler that events are run against.
  std::shared_ptr<MSRPEditingCallbackHandler> handler = callbackHandler_;
  runtime_->setModuleCreator(
      [handler] { return MSRPValue(MSRPMakeNative<MSRPRegisterCallbackNativeFunctionValue>(handler)); },
      kRegisterCallbackName);
  std::shared_ptr<MSRPEventContext> context = eventContext_;
  runtime_->setModuleCreator([context] { return MSRPValue(MSRPMakeNative<MSRPEventLogger>(context)); },
                             kEventLoggerName);
  // The events the context holds between events are kept state like the program's own.
  runtime_->state().setKeptMeasure([context] { return context->heldBytes(); });
}

MSRPEventEditing::~MSRPEventEditing() = default;

// Each call makes a new object with its own runtime, context and rules, so nothing loaded into one
// is seen by another.
MSREventEditingFactory MSRPEventEditing::factory() {
  return [] { return std::static_pointer_cast<MSREventEditing>(std::make_shared<MSRPEventEditing>()); };
}

void MSRPEventEditing::setModuleCreator(MSRPModuleCreator creator, const MSRPText& name) {
  platform::MutexLock lock(mutex_);
  runtime_->setModuleCreator(std::move(creator), name);
}

// Wraps a public module description as a script value. It takes no lock itself, because the
// overload it forwards to does.
void MSRPEventEditing::setModuleCreator(const std::string& name, std::function<MSREventEditingModule()> creator) {
  if (!creator) {
    // An empty creator is passed on as empty; wrapped in the lambda below it would look callable
    // and throw when called.
    setModuleCreator(MSRPModuleCreator(), platform::toUTF16(name));
    return;
  }
  setModuleCreator(
      [creator]() -> MSRPValue {
        // Runs when the module is asked for, not at registration, so the kind of module is decided
        // at that point.
        MSREventEditingModule module = creator();
        if (auto* store = std::get_if<MSRKeyValueModule>(&module)) {
          return MSRPKeyValueStore::make(platform::toUTF16(store->name), store->valueForKey);
        }
        if (auto* provider = std::get_if<MSRObjectProviderModule>(&module)) {
          auto object = provider->object;
          return MSRPMakeNative<MSRPObjectProvider>(platform::toUTF16(provider->name), [object] {
            // A provider without a function gives a nil value, since calling an empty
            // std::function would throw.
            return object ? platform::Value(object()) : platform::Value();
          });
        }
        // Reached when the variant holds neither of the kinds tested above.
        return MSRPMessageLogger::make(std::make_shared<MSRPixieLogger>());
      },
      platform::toUTF16(name));
}

// Runs the program's instructions first, since they define the functions that the activities'
// rules are then passed to. It stops at the first failure, and rules registered up to then stay in
// the table.
bool MSRPEventEditing::loadProgram(const MSRPBProgram& program, platform::Error* errorOut) {
  platform::MutexLock lock(mutex_);
  platform::Error error;
  // The program's lists are read outside the runs: memory exhausted there fails the load as in a run.
  try {
    MSRPPrepareThread();
    MSRPValue result = runtime_->executeStatements(MSRPBProgramInstructions(program), error);
    // A top-level break, continue or return leaves a control value with nothing around it to take
    // it, so the load fails.
    if (!MSRPFailed(error) && result->kind() == MSRPKind::Control) editingError(error, kMSRPEditingErrorControlValue);
    if (!MSRPFailed(error)) {
      for (const auto& activity : MSRPBProgramActivities(program)) {
        if (!loadActivityDataLocked(*activity, error)) break;
      }
    }
  } catch (const std::bad_alloc&) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
  }
  const bool loaded = !MSRPFailed(error);
  // Written on success too, so an old error in the caller's variable is cleared. The outcome was
  // taken above because the move empties the local error.
  if (errorOut) *errorOut = std::move(error);
  return loaded;
}

// Loads a single activity outside loadProgram, with its own lock, thread preparation and handling
// of exhausted memory, all of which the locked form leaves to its caller.
bool MSRPEventEditing::loadActivityData(const MSRPBOgtActivity& activity, platform::Error& error) {
  platform::MutexLock lock(mutex_);
  try {
    MSRPPrepareThread();
    return loadActivityDataLocked(activity, error);
  } catch (const std::bad_alloc&) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
}

bool MSRPEventEditing::loadActivityDataLocked(const MSRPBOgtActivity& activity, platform::Error& error) {
  // A missing name becomes empty text and missing data an empty list; with no rules the load
  // succeeds without calling anything.
  MSRPText name = platform::toUTF16(MSRPBGetString(activity, kMSRPBActivityName).value_or(""));
  auto rules = MSRPBGetArray<MSRPBRuntimeEntity>(activity, kMSRPBActivityData).value_or(platform::Array{});
  for (const platform::Value& element : rules) {
    auto entity = element.objectAs<MSRPBRuntimeEntity>();
    // Elements that are not runtime entities are skipped without an error.
    if (!entity) continue;
    MSRPValue rule = runtime_->executeStatements({entity}, error);
    if (MSRPFailed(error)) return false;
    // Each entity must evaluate to a map, the shape that is handed to the activity's function.
    if (rule->kind() != MSRPKind::Map) {
      editingError(error, kMSRPEditingErrorRuleNotMap);
      return false;
    }
    if (!registerRuleWithNameLocked(name, rule, error)) return false;
  }
  return true;
}

bool MSRPEventEditing::registerRuleWithName(const MSRPText& name, const MSRPValue& rule, platform::Error& error) {
  platform::MutexLock lock(mutex_);
  return registerRuleWithNameLocked(name, rule, error);
}

// Looks up the function named by the activity in the run scope and calls it with the rule. The
// caller must hold mutex_.
bool MSRPEventEditing::registerRuleWithNameLocked(const MSRPText& name, const MSRPValue& rule,
                                                  platform::Error& error) {
  MSRPRunStateScope installed(runtime_->state());
  bool found = true;
  (void)MSRPRunGuarded(error, [&] {
    mutex_.assertHeld();  // the lambda runs under the caller's lock
    MSRPScopePtr scope = runtime_->getRunScope();
    auto function = MSRPAs<MSRPFunctionValue>(scope->valueForName(name));
    if (!function) {
      // The flag carries a missing function out of the guarded run. It becomes an error only
      // afterwards, and only if the run reported none itself, so a more basic failure is not
      // replaced.
      found = false;
      return MSRPUndefined();
    }
    return function->invokeWithArguments({rule}, scope, error);
  });
  if (!found && !MSRPFailed(error)) editingError(error, kMSRPEditingErrorNoFunction);
  return !MSRPFailed(error);
}

bool MSRPEventEditing::handleEvent(const MSRPEvent& event, platform::Error& error) {
  platform::MutexLock lock(mutex_);
  return handleEventLocked(event, error);
}

// Every step of an event, from copying it in to the rules' run, is guarded: memory exhausted anywhere
// ends the event with error 21, never the process.
bool MSRPEventEditing::handleEventLocked(const MSRPEvent& event, platform::Error& error) {
  try {
    MSRPPrepareThread();
    eventContext_->setInputEvent(event);
    // Gives each event a fresh instruction budget; without it, the counts of earlier events would
    // use up the limit for later ones.
    runtime_->resetInstructionCount();
  } catch (const std::bad_alloc&) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
  MSRPRunStateScope installed(runtime_->state());
  bool changed = false;
  (void)MSRPRunGuarded(error, [&] {
    mutex_.assertHeld();  // the lambda runs under the caller's lock
    MSRPScopePtr scope = runtime_->getRunScope();
    if (callbackHandler_->triggerCallbacksWithScope(scope, eventContext_, error) && !MSRPFailed(error)) {
      changed = hasEditsLocked() || !eventContext_->eventsToLog().empty();
    }
    return MSRPUndefined();
  });
  // False means either that no rule changed anything or that the event failed; the error tells
  // which.
  return changed && !MSRPFailed(error);
}

MSREventEditingResult MSRPEventEditing::handleEvent(const MSRPEvent& event) {
  platform::MutexLock lock(mutex_);
  MSREventEditingResult result;
  platform::Error error;
  // The return value is not needed, because the result reports edits and created events
  // separately.
  handleEventLocked(event, error);
  if (!MSRPFailed(error)) {
    // The result's copies of the events are made outside any run: refused, they end the event too.
    try {
      result.hasEdits = hasEditsLocked();
      result.hasCreatedEvents = !eventContext_->eventsToLog().empty();
      if (result.hasEdits) result.editedEvent = eventContext_->outputEvent();
      result.createdEvents = eventContext_->eventsToLog();
      return result;
    } catch (const std::bad_alloc&) {
      // Drops a half-filled result, so an error is not accompanied by events copied before memory
      // ran out.
      result = MSREventEditingResult();
      MSRPSetError(error, kMSRPErrorResourceLimit);
    }
  }
  result.error = std::move(error);
  return result;
}

// Compares contents and keeps no record of calls, so a rule that renames an event and then
// restores the name has made no edit.
bool MSRPEventEditing::hasEditsLocked() const {
  return !MSRPEventIsEqualToEvent(eventContext_->outputEvent(), eventContext_->inputEvent());
}

bool MSRPEventEditing::hasEdits() const {
  platform::MutexLock lock(mutex_);
  return hasEditsLocked();
}

bool MSRPEventEditing::hasCreatedEvents() const {
  platform::MutexLock lock(mutex_);
  return !eventContext_->eventsToLog().empty();
}

// Returns a copy, which the caller can read after the lock is released while another event is
// handled.
MSRPEventContext MSRPEventEditing::eventContext() const {
  platform::MutexLock lock(mutex_);
  return *eventContext_;
}

std::size_t MSRPEventEditing::ruleCount() const {
  platform::MutexLock lock(mutex_);
  return callbackHandler_->count();
}

}  // namespace analytics
