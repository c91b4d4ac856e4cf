// Event editing: the engine's entry point to a downloaded event-editing program. `MSRPEventEditing`
// owns one script runtime, one event context (input event, working output event, created events) and
// one rule table (`MSRPEditingCallbackHandler`). Loading runs the program's top-level statements and
// each activity's rule expressions, whose functions register "edit" and "create" callbacks through
// "internal.registerCallback"; per event, edit callbacks run in ascending priority on the output event
// (each undone when it fails or answers 2 or -1), then create callbacks log new events through
// "internal.eventLogger".
//
// Bounds: loading shares the instruction, work and memory budgets set at construction; `handleEvent`
// resets them, so they cover all rules of one event together. At most 1000 rules (editing error 4;
// priorities are 64-bit, so "max + 1" never overflows) and at most `kMSRPMaxCreatedEventsPerEvent`
// created events per input event (the next is script error 21). Every bound is an error; nothing throws.
//
// Ownership: the editing object owns the runtime, context and handler; natives made for it refer to
// the context and handler. Threads: the public operations lock one mutex, so the remote configuration
// may load on its thread and the engine handle events on its worker queue; scripts run under that lock.
// Failures: editing errors in `kMSRPEditingErrorDomain` (codes 2-7), script errors in
// `kMSRPixieErrorDomain`.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/base/hooks.h"
#include "analytics/config/interfaces.h"
#include "analytics/script/runtime.h"
#include "platform/foundation/thread_annotations.h"

namespace analytics {

inline constexpr const char* kMSRPEditingErrorDomain = "com.zuderu.vov.measurement.pixie.editing.ErrorDomain";
enum MSRPEditingErrorCode : std::int64_t {
  kMSRPEditingErrorNoType = 2,
  kMSRPEditingErrorBadType = 3,
  kMSRPEditingErrorTooManyRules = 4,
  kMSRPEditingErrorControlValue = 5,
  kMSRPEditingErrorRuleNotMap = 6,
  kMSRPEditingErrorNoFunction = 7,
};
inline constexpr std::size_t kMSRPMaxRules = 1000;
inline constexpr std::size_t kMSRPMaxCreatedEventsPerEvent = 100;
// Timestamps closer than this are equal.
inline constexpr double kMSRPTimestampEpsilon = 2.220446049250313e-16;

// `MSRPEvent` operations: equal names, timestamps within the epsilon and equal parameters, numbers
// compared by value whatever their storage (integer, double or boolean), recursively.
bool MSRPEventIsEqualToEvent(const MSRPEvent& a, const MSRPEvent& b);
bool MSRPParametersEqual(const platform::Dictionary& a, const platform::Dictionary& b);

class MSRPEventContext {
 public:
  MSRPEventContext() = default;  // an empty-named event without parameters at time 0
  explicit MSRPEventContext(const MSRPEvent& event) { setInputEvent(event); }
  // Input = event, output = a copy, created events cleared.
  void setInputEvent(const MSRPEvent& event);
  void logEventWithName(std::string name, double timestamp, platform::Dictionary parameters);
  const std::vector<MSRPEvent>& eventsToLog() const { return loggedEvents_; }
  const MSRPEvent& inputEvent() const { return inputEvent_; }
  const MSRPEvent& outputEvent() const { return outputEvent_; }
  // The output event to change; inside a rule, the first change keeps the event as it was, so that a
  // rule that fails can be undone and a rule that only reads copies nothing.
  MSRPEvent& mutableOutputEvent() {
    if (inRule_ && !beforeRule_) beforeRule_ = outputEvent_;
    return outputEvent_;
  }
  void setOutputEvent(MSRPEvent event) { outputEvent_ = std::move(event); }
  void beginRule() {
    beforeRule_.reset();
    inRule_ = true;
  }
  // Ends the rule; `undo` puts the output event back as it was when the rule began.
  void endRule(bool undo) {
    if (undo && beforeRule_) outputEvent_ = std::move(*beforeRule_);
    beforeRule_.reset();
    inRule_ = false;
  }
  // The bytes the context holds (its events), as the allocator holds them, roughly.
  std::int64_t heldBytes() const;

 private:
  std::vector<MSRPEvent> loggedEvents_;
  MSRPEvent inputEvent_;
  MSRPEvent outputEvent_;
  std::optional<MSRPEvent> beforeRule_;
  bool inRule_ = false;
};

// The event object handed to every callback: a map value whose methods read and change the context's
// output event ("getEventName", "getParamValue", "getParams", "getTimestamp", "setEventName",
// "setParamValue"); any other name behaves as on a map.
class MSRPEventNativeFunctions final : public MSRPMapValue {
 public:
  explicit MSRPEventNativeFunctions(std::shared_ptr<MSRPEventContext> context);
  MSRPValue applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                          platform::Error& error) override;

 private:
  std::shared_ptr<MSRPEventContext> eventContext_;
};

class MSRPEditingCallbackHandler {
 public:
  // Editing error 4 at 1000 rules (before the type is looked at), 3 for a type other than "edit" and
  // "create". A taken priority becomes the kind's highest plus one.
  [[nodiscard]] bool registerWithPriority(std::int64_t priority, std::shared_ptr<MSRPFunctionValue> callback,
                                          const MSRPText& ruleType, platform::Error& error);
  // Runs the edit rules, then the create rules; false with the first error.
  [[nodiscard]] bool triggerCallbacksWithScope(const MSRPScopePtr& scope, const std::shared_ptr<MSRPEventContext>& context,
                                               platform::Error& error);
  // The callback's result code: 2 on error, a number's 32-bit conversion, else -1.
  std::int32_t invokeCallbackWithScope(const MSRPScopePtr& scope, const std::shared_ptr<MSRPFunctionValue>& function,
                                       const MSRPValue& eventHandler, platform::Error& error);
  std::vector<std::int64_t> sortedEditPriorities() const { return sortedEditPriorities_; }
  std::vector<std::int64_t> sortedCreatePriorities() const { return sortedCreatePriorities_; }
  std::size_t count() const { return editCallbackMap_.size() + createCallbackMap_.size(); }

 private:
  using CallbackMap = std::map<std::int64_t, std::shared_ptr<MSRPFunctionValue>>;
  static void addCallback(std::shared_ptr<MSRPFunctionValue> callback, CallbackMap& dictionary,
                          std::vector<std::int64_t>& keyArray, std::int64_t priority);
  CallbackMap editCallbackMap_;
  std::vector<std::int64_t> sortedEditPriorities_;
  CallbackMap createCallbackMap_;
  std::vector<std::int64_t> sortedCreatePriorities_;
};

// "internal.registerCallback": (ignored, callback function, options map with "type" and "priority").
class MSRPRegisterCallbackNativeFunctionValue final : public MSRPFunctionValue {
 public:
  explicit MSRPRegisterCallbackNativeFunctionValue(std::shared_ptr<MSRPEditingCallbackHandler> handler);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;

 private:
  std::shared_ptr<MSRPEditingCallbackHandler> callbackHandler_;
};

// "internal.eventLogger": (name, timestamp, parameters map).
class MSRPEventLogger final : public MSRPFunctionValue {
 public:
  explicit MSRPEventLogger(std::shared_ptr<MSRPEventContext> context);
  MSRPValue invokeWithArguments(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) override;

 private:
  std::shared_ptr<MSRPEventContext> eventContext_;
};

class MSRPEventEditing final : public MSREventEditing {
 public:
  MSRPEventEditing();
  explicit MSRPEventEditing(std::shared_ptr<MSRPRuntime> runtime);
  ~MSRPEventEditing() override;

  // The maker the engine installs with `MSRRemoteConfig::setEventEditingFactory`.
  static MSREventEditingFactory factory();

  void setModuleCreator(MSRPModuleCreator creator, const MSRPText& name);
  // The remote configuration's modules: key-value stores, object providers and loggers.
  void setModuleCreator(const std::string& name, std::function<MSREventEditingModule()> creator) override;
  // Top-level statements, then each activity; false with the first error.
  [[nodiscard]] bool loadProgram(const MSRPBProgram& program, platform::Error* error) override;
  [[nodiscard]] bool loadActivityData(const MSRPBOgtActivity& activity, platform::Error& error);
  [[nodiscard]] bool registerRuleWithName(const MSRPText& name, const MSRPValue& rule, platform::Error& error);
  // True when the event was edited or created events; false with no change, or with the error.
  bool handleEvent(const MSRPEvent& event, platform::Error& error);
  // The engine's form: the outcome with the edited and created events, or the error.
  MSREventEditingResult handleEvent(const MSRPEvent& event) override;
  bool hasEdits() const;
  bool hasCreatedEvents() const;
  MSRPEventContext eventContext() const;
  std::size_t ruleCount() const;

 private:
  bool loadActivityDataLocked(const MSRPBOgtActivity& activity, platform::Error& error) PL_REQUIRES(mutex_);
  bool registerRuleWithNameLocked(const MSRPText& name, const MSRPValue& rule, platform::Error& error)
      PL_REQUIRES(mutex_);
  bool handleEventLocked(const MSRPEvent& event, platform::Error& error) PL_REQUIRES(mutex_);
  bool hasEditsLocked() const PL_REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::shared_ptr<MSRPRuntime> runtime_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRPEventContext> eventContext_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRPEditingCallbackHandler> callbackHandler_ PL_GUARDED_BY(mutex_);
};

}  // namespace analytics
