/*
 * Runs script programs: it turns message entities into trees of statements, evaluates them against
 * scopes, and converts values to and from platform objects. Each entity is checked for depth,
 * converted and passed to MSRPEvaluateStatement, which calls either a built-in command's handler
 * or a function found by name in the scope. Instruction and depth counters and the limits live in
 * the run state, which the runtime's entry points install before doing any work. Errors travel in
 * the error parameter, and undefined alone does not signal one, so callers test the error after
 * each step.
 */
#include "analytics/script/runtime.h"

#include <algorithm>
#include <cmath>

#include "analytics/messages/accessors.h"
#include "analytics/script/src/thread_state.h"
#include "analytics/script/strings.h"
#include "platform/foundation/utf16.h"

namespace analytics {

namespace {
// The native counter of instructions is not a script variable; this name is an ordinary one.
MSRPValue fail(platform::Error& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}
}  // namespace

// ---- evaluators and the registrar ----

MSRPCommandEvaluator::MSRPCommandEvaluator(MSRPArgumentMode mode,
                                           std::vector<std::pair<std::string, MSRPHandler>> handlers)
    : mode_(mode), handlers_(handlers.begin(), handlers.end()) {}

std::vector<std::string> MSRPCommandEvaluator::allSupportedCommands() const {
  std::vector<std::string> names;
  for (const auto& entry : handlers_) names.push_back(entry.first);
  return names;
}

// Null for an unknown name; a registered entry without a handler makes MSRPEvaluateStatement go
// through evaluateCommand by name instead.
MSRPHandler MSRPCommandEvaluator::handlerFor(const std::string& name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : it->second;
}

MSRPValue MSRPCommandEvaluator::evaluateCommand(const std::string& name, const MSRPValues& arguments,
                                                const MSRPScopePtr& scope, platform::Error& error) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return MSRPUndefined();
  return run(it->second, arguments, scope, error);
}

MSRPValue MSRPCommandEvaluator::run(MSRPHandler handler, const MSRPValues& arguments, const MSRPScopePtr& scope,
                                    platform::Error& error) const {
  switch (mode_) {
    // The handler gets the statements unevaluated and decides itself which to evaluate, and how
    // often.
    case MSRPArgumentMode::Raw:
      return handler(arguments, scope, error);
    case MSRPArgumentMode::ValuesAfterPairCount:
      // Counts the unevaluated list, so a wrong count fails before any argument has had side
      // effects.
      if (!MSRPCheckArgumentCount(arguments, 2, error)) return MSRPUndefined();
      [[fallthrough]];
    case MSRPArgumentMode::Values: {
      // One argument buffer per evaluation depth, reused: most statements allocate no list. The buffer
      // is moved out while in use (a nested use of the same depth gets a fresh one) and handed back
      // empty, so it keeps no value alive.
      MSRPThreadState* thread = MSRPThisThreadState();
      if (!thread) throw std::bad_alloc();  // only after the thread's end
      std::vector<MSRPValues>& buffers = thread->argumentBuffers;
      // The depth is held at 0 or above before it becomes an index, since a negative one would
      // turn into a huge slot. At depth 3 the list grows to four buffers.
      std::size_t slot = static_cast<std::size_t>(std::max(MSRPCurrentRunState().evaluationDepth, 0));
      if (buffers.size() <= slot) buffers.resize(slot + 1);
      // Evaluating the arguments may resize `buffers` at a deeper level, so no reference to the
      // slot is kept and it is indexed again at the end.
      MSRPValues values = std::move(buffers[slot]);
      values.clear();
      for (const MSRPValue& argument : arguments) {
        values.push_back(MSRPEvaluateStatement(argument, scope, error));
        // The list is then incomplete, and the handler below is not called.
        if (MSRPFailed(error)) break;
      }
      MSRPValue result = MSRPFailed(error) ? MSRPUndefined() : handler(values, scope, error);
      // Drops the values but keeps the capacity, which is what the next statement at this depth
      // reuses.
      values.clear();
      if (buffers.size() > slot) buffers[slot] = std::move(values);
      return result;
    }
  }
  return MSRPUndefined();
}

MSRPCommandRegistrar::MSRPCommandRegistrar() {
  registerEvaluator(std::make_unique<MSRPBitwiseCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPComparisonCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPControlCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPLogicalCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPLoopCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPMathCommandEvaluator>());
  registerEvaluator(std::make_unique<MSRPVariableCommandEvaluator>());
}

MSRPCommandRegistrar& MSRPCommandRegistrar::sharedInstance() {
  // Never deleted, so the entries that `resolve` hands out stay usable while the process shuts
  // down.
  static MSRPCommandRegistrar* instance = new MSRPCommandRegistrar();
  return *instance;
}

// A name registered twice belongs to the evaluator registered last.
void MSRPCommandRegistrar::registerEvaluator(std::unique_ptr<MSRPCommandEvaluator> evaluator) {
  for (const std::string& name : evaluator->allSupportedCommands()) {
    // Each byte is widened to one UTF-16 unit, which is right only for ASCII command names.
    commandEvaluators_[std::u16string(name.begin(), name.end())] =
        MSRPHandlerEntry{evaluator.get(), evaluator->handlerFor(name)};
  }
  // The table holds bare pointers to the evaluator. Moving its owner into this list does not move
  // the object, so they stay valid.
  evaluators_.push_back(std::move(evaluator));
}

// Returns a pointer into the table, or null when the name is not a command.
const MSRPHandlerEntry* MSRPCommandRegistrar::resolve(const std::u16string& name) const {
  auto it = commandEvaluators_.find(name);
  return it == commandEvaluators_.end() ? nullptr : &it->second;
}

// One evaluation: every statement passes here, so the run state is fetched once and the instruction
// count is kept inline.
MSRPValue MSRPEvaluateStatement(const MSRPValue& value, const MSRPScopePtr& scope, platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  // Tested before counting: with a limit of 1000, the 1000th evaluation runs and the 1001st fails.
  if (state.instructions >= state.limits.instructionLimit) {
    MSRPSetError(error, kMSRPErrorInstructionLimit);
    return MSRPUndefined();
  }
  // Plain values are counted as well as statements, because the kind is tested only further down.
  ++state.instructions;
  // An error already set by the caller stops the evaluation here, so nothing runs after a failure.
  if (MSRPFailed(error)) return MSRPUndefined();
  if (value->kind() != MSRPKind::Statement) return value;
  const auto* statement = static_cast<const MSRPStatementValue*>(value.get());
  // Compared before the depth is raised, so a limit of 50 allows 50 nested statements and refuses
  // the 51st.
  if (state.evaluationDepth >= state.limits.evaluationDepth) return fail(error, kMSRPErrorEvaluationDepth);
  // What was allocated along the way is read from the meter; the bounds hold from here.
  if (!state.checkInstruction(error)) return MSRPUndefined();
  // Lowers the depth on every way out, exceptions included. A missed step would use up the allowed
  // depth and shift the buffer slots that `run` picks by depth.
  struct Depth {
    MSRPRunState& s;
    explicit Depth(MSRPRunState& st) : s(st) { ++s.evaluationDepth; }
    ~Depth() { --s.evaluationDepth; }
  } depth(state);
  if (const MSRPHandlerEntry* entry = statement->handler) {
    // The stored handler spares a look-up by name; the other path needs the name converted first.
    if (entry->handler) return entry->evaluator->run(entry->handler, statement->arguments, scope, error);
    return entry->evaluator->evaluateCommand(platform::toUTF8(statement->functionName), statement->arguments, scope,
                                             error);
  }
  // Not an opcode: a call of the visible function of that name, else undefined without error.
  MSRPValue callee = scope->valueForName(statement->functionName, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  // A name bound to something other than a function also gives undefined without an error.
  auto function = MSRPAs<MSRPFunctionValue>(callee);
  if (!function) return MSRPUndefined();
  // The arguments are passed unevaluated; the callee evaluates them in this scope, as `require`
  // does.
  return function->invokeWithArguments(statement->arguments, scope, error);
}

MSRPValue MSRPCommandRegistrar::evaluateStatement(const MSRPValue& value, const MSRPScopePtr& scope,
                                                  platform::Error& error) const {
  return MSRPEvaluateStatement(value, scope, error);
}

// Gives the last statement's result, or undefined for an empty list.
MSRPValue MSRPExecuteStatements(const MSRPValues& values, const MSRPScopePtr& scope, platform::Error& error) {
  MSRPValue result = MSRPUndefined();
  for (const MSRPValue& value : values) {
    result = MSRPEvaluateStatement(value, scope, error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // A control value ends the list early and is handed up unchanged, so the enclosing construct
    // can act on it.
    if (result->kind() == MSRPKind::Control) return result;
  }
  return result;
}

// After an error the list may be shorter than `arguments` and ends with the failed item's result,
// so callers test the error before indexing.
MSRPValues MSRPEvaluateStatementList(const MSRPValues& arguments, const MSRPScopePtr& scope, platform::Error& error) {
  MSRPValues values;
  values.reserve(arguments.size());
  for (const MSRPValue& argument : arguments) {
    values.push_back(MSRPEvaluateStatement(argument, scope, error));
    if (MSRPFailed(error)) break;
  }
  return values;
}

bool MSRPCheckMinimumArgumentCount(const MSRPValues& list, std::size_t n, platform::Error& error) {
  if (list.size() >= n) return true;
  MSRPSetError(error, kMSRPErrorArgumentCount);
  return false;
}
bool MSRPCheckMaximumArgumentCount(const MSRPValues& list, std::size_t n, platform::Error& error) {
  if (list.size() <= n) return true;
  MSRPSetError(error, kMSRPErrorArgumentCount);
  return false;
}

// Charges a step that is not itself a statement against the same limit. Success returns the new
// count, at least 1, so 0 means failure.
std::int64_t MSRPCountInstruction(platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  if (state.instructions >= state.limits.instructionLimit) {
    MSRPSetError(error, kMSRPErrorInstructionLimit);
    return 0;
  }
  return ++state.instructions;
}

// ---- conversions ----

namespace {

// Depth of the tree, checked before anything is built; false past `bound`.
bool treeWithin(const MSRPBRuntimeEntity& entity, int depth, int bound) {
  // The root counts as depth 1: with a bound of 3, a grandchild passes and its child fails. The
  // walk stops one level past the bound, which also limits the recursion of convertEntity
  // afterwards.
  if (depth > bound) return false;
  auto items = MSRPBGetArray<MSRPBRuntimeEntity>(entity, kMSRPBEntityValue);
  if (!items) return true;
  for (const platform::Value& v : *items) {
    // Items that are not entities are passed over, as in the conversion.
    if (auto child = v.objectAs<MSRPBRuntimeEntity>(); child && !treeWithin(*child, depth + 1, bound)) return false;
  }
  return true;
}

MSRPValue convertEntity(const MSRPBRuntimeEntity& entity, platform::Error& error) {
  // A missing type reads as 0, and a negative one becomes a large unsigned number; both end in the
  // entity type error.
  std::uint32_t type = MSRPBHasField(entity, kMSRPBEntityType)
                           ? static_cast<std::uint32_t>(MSRPBGetInt32(entity, kMSRPBEntityType))
                           : 0;
  switch (type) {
    case 1:
      return MSRPString(platform::toUTF16(MSRPBGetString(entity, kMSRPBEntityString).value_or("")), error);
    case 2:
      // A missing number becomes NaN rather than 0, whereas a missing boolean reads as false.
      return MSRPNumber(MSRPBHasField(entity, kMSRPBEntityNumber) ? MSRPBGetDouble(entity, kMSRPBEntityNumber)
                                                                   : std::nan(""));
    case 3:
      return MSRPBoolean(MSRPBHasField(entity, kMSRPBEntityBoolean) && MSRPBGetBool(entity, kMSRPBEntityBoolean));
    case 4: {
      if (!MSRPBHasField(entity, kMSRPBEntityFunctionName)) return fail(error, kMSRPErrorNoFunctionName);
      MSRPValues arguments;
      if (auto items = MSRPBGetArray<MSRPBRuntimeEntity>(entity, kMSRPBEntityValue)) {
        for (const platform::Value& v : *items) {
          auto child = v.objectAs<MSRPBRuntimeEntity>();
          // A skipped item leaves no gap: the arguments after it move one position forward.
          if (!child) continue;
          arguments.push_back(convertEntity(*child, error));
          if (MSRPFailed(error)) return MSRPUndefined();
        }
      }
      std::string name = MSRPBGetString(entity, kMSRPBEntityFunctionName).value_or("");
      // Only the tree is built here; nothing is evaluated until the statement is run.
      return std::make_shared<MSRPStatementValue>(platform::toUTF16(name), std::move(arguments));
    }
    default:
      return fail(error, kMSRPErrorEntityType);
  }
}

}  // namespace

MSRPValue MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const MSRPBRuntimeEntity& entity,
                                                                    platform::Error& error) {
  // The bound comes from the current run state, so one must be installed before converting.
  if (!treeWithin(entity, 1, MSRPCurrentRunState().limits.treeDepth)) return fail(error, kMSRPErrorNestingDepth);
  return convertEntity(entity, error);
}

MSRPValue MSRPRuntimeEntityConverter::runtimeValueFromNSObject(const platform::Value& object, platform::Error& error) {
  // One step is charged per value, nested ones included, so a large object uses up the run's
  // budget while it is converted.
  if (!MSRPCurrentRunState().charge(1, error)) return MSRPUndefined();
  MSRPValueDepthGuard guard(error);
  if (!guard.ok()) return MSRPUndefined();
  switch (object.kind()) {
    case platform::Value::Kind::Nil:
    case platform::Value::Kind::NullObject:
      return MSRPNull();
    case platform::Value::Kind::String:
      return MSRPString(platform::toUTF16(object.asString()), error);
    case platform::Value::Kind::Bool:
      return MSRPBoolean(object.boolValue());
    case platform::Value::Kind::Int:
    case platform::Value::Kind::UInt:
    case platform::Value::Kind::Double:
      // Integers become doubles, so those beyond 2^53 may lose precision: 9007199254740993 turns
      // into 9007199254740992.
      return MSRPNumber(object.doubleValue());
    case platform::Value::Kind::Dictionary: {
      auto map = MSRPMapValue::make();
      for (const auto& [key, value] : object.asDictionary()) {
        MSRPValue converted = runtimeValueFromNSObject(value, error);
        // One bad entry fails the whole conversion, and the partly filled map is dropped.
        if (MSRPFailed(error)) return MSRPUndefined();
        map->setValue(platform::toUTF16(key), converted, error);
        if (MSRPFailed(error)) return MSRPUndefined();
      }
      return map;
    }
    case platform::Value::Kind::Array: {
      MSRPValues elements;
      for (const platform::Value& item : object.asArray()) {
        elements.push_back(runtimeValueFromNSObject(item, error));
        if (MSRPFailed(error)) return MSRPUndefined();
      }
      if (elements.size() > MSRPCurrentRunState().limits.maxArraySlots) return fail(error, kMSRPErrorResourceLimit);
      return MSRPArrayValue::make(std::move(elements));
    }
    default:
      return fail(error, kMSRPErrorUnsupportedObject);
  }
}

platform::Value MSRPRuntimeEntityConverter::objectFromRuntimeValue(const MSRPValue& value, platform::Error& error) {
  // A step per value converted, and the meter read: a value shared along many paths is copied once
  // per path, so the copies meet the work and memory bounds however few values the program made.
  if (!MSRPCurrentRunState().charge(1, error)) return platform::Value();
  MSRPValueDepthGuard guard(error);
  // The empty text is only a placeholder; the error set by the guard is what the caller must look
  // at.
  if (!guard.ok()) return platform::Value(std::string());
  switch (value->kind()) {
    case MSRPKind::Null:
      return platform::Value();
    case MSRPKind::Undefined:
      // Undefined becomes an empty text while null becomes nil, so inside a map or an array
      // undefined is kept and null is left out.
      return platform::Value(std::string());
    case MSRPKind::Map:
      return platform::Value(dictionaryFromMapValue(static_cast<const MSRPMapValue&>(*value), error));
    case MSRPKind::Array: {
      platform::Array list;
      for (const MSRPValue& element : static_cast<const MSRPArrayValue&>(*value).allElements()) {
        platform::Value converted = objectFromRuntimeValue(element, error);
        // Null elements are dropped, so the positions after them shift: [1, null, 2] becomes a
        // list of two.
        if (!converted.isNil()) list.push_back(std::move(converted));
        // The elements converted so far are still returned, along with the error.
        if (MSRPFailed(error)) break;
      }
      return platform::Value(std::move(list));
    }
    default: {
      // The number is tried with its own error, so a value that is not numeric can still go out as
      // text without failing the conversion.
      platform::Error numberError;
      double d = value->doubleValueOrError(numberError);
      // Any value that reads as a number leaves as a double, texts included; a NaN goes on to the
      // text form.
      if (!std::isnan(d)) return platform::Value(d);
      MSRPText text = value->stringValueOrError(error);
      return platform::Value(platform::toUTF8(text));
    }
  }
}

platform::Dictionary MSRPRuntimeEntityConverter::dictionaryFromMapValue(const MSRPMapValue& map, platform::Error& error) {
  platform::Dictionary out;
  for (const MSRPText& name : map.allPropertyNames()) {
    platform::Value converted = objectFromRuntimeValue(map.valueForProperty(name), error);
    // Returns the entries made so far, so the result counts only when no error is set.
    if (MSRPFailed(error)) return out;
    if (!converted.isNil()) out.set(platform::toUTF8(name), std::move(converted));
  }
  return out;
}

// ---- the runtime ----

MSRPRuntime::MSRPRuntime(MSRPLimits limits) : state_(limits) {
  // Made now, outside any run: making it reads the character tables of the pattern judge once per
  // process, which no run's CPU time should pay for.
  MSRPStringCommandEvaluator::sharedInstance();
  // Scopes and native objects are made under a run state, so it must be installed before the lines
  // below.
  MSRPRunStateScope installed(state_);
  initScope_ = MSRPScope::make();
  globalScope_ = initScope_->createChildScope();
  apiProvider_ = std::make_shared<MSRPDynamicProvider>();
  platform::Error ignored;
  // `require` shares the provider with the runtime, so creators registered later are found too.
  globalScope_->setValue(u"require", MSRPMakeNative<MSRPRequire>(apiProvider_), ignored);
  // The module is not built here but when a script first requires it.
  apiProvider_->setModuleCreator([] { return MSRPValue(MSRPRuntimePlatform::make()); }, u"internal.platform");
  // Leaves the set-up above out of the first run's count.
  resetInstructionCount();
}

// A name the script has already required keeps its cached result, so creators should be registered
// before the script runs.
void MSRPRuntime::setModuleCreator(MSRPModuleCreator creator, const MSRPText& name) {
  apiProvider_->setModuleCreator(std::move(creator), name);
}

MSRPRuntime::~MSRPRuntime() {
  // Installed again because releasing the scopes and clearing the heap work on this runtime's
  // state. The scopes go first, and clearHeap then deals with what is still held.
  MSRPRunStateScope installed(state_);
  globalScope_.reset();
  initScope_.reset();
  state_.clearHeap();
}

MSRPValue MSRPRuntime::executeStatements(const std::vector<std::shared_ptr<MSRPBRuntimeEntity>>& entities,
                                         platform::Error& error) {
  MSRPRunStateScope installed(state_);
  return MSRPRunGuarded(error, [&] {
    MSRPValue result = MSRPUndefined();
    for (const auto& entity : entities) {
      // Also catches an error the caller passed in, in which case nothing runs.
      if (MSRPFailed(error)) return MSRPUndefined();
      // Each entity is converted just before it runs, so a malformed one fails only after the
      // effects of those before it.
      MSRPValue value = MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error);
      if (MSRPFailed(error)) return MSRPUndefined();
      // Runs in the global scope, which outlives the call, so what one call defines there is
      // visible to the next.
      result = MSRPEvaluateStatement(value, globalScope_, error);
    }
    if (MSRPFailed(error)) return MSRPUndefined();
    return result;
  });
}

// Runs values that are already built in a scope the caller chooses, for instance one from
// getRunScope, and stops early at a control value.
MSRPValue MSRPRuntime::executeValues(const MSRPValues& values, const MSRPScopePtr& scope, platform::Error& error) {
  MSRPRunStateScope installed(state_);
  return MSRPRunGuarded(error, [&] { return MSRPExecuteStatements(values, scope, error); });
}

MSRPScopePtr MSRPRuntime::getRunScope() {
  MSRPRunStateScope installed(state_);
  // Every call makes a new child, so separate runs can each have their own scope on top of the
  // shared globals.
  return globalScope_->createChildScope();
}

std::int32_t MSRPRuntime::getInstructionCount(platform::Error&) const {
  // The counter may be wider than the result, so a count above 2147483647 cannot come back as it
  // is.
  return MSRPToInt32(static_cast<double>(state_.instructions));
}

void MSRPRuntime::resetInstructionCount() { state_.resetRun(); }

}  // namespace analytics
