// The loop opcodes: the condition loop, the counted loop with per-pass copies of its variables, and key
// and value loops in their three binding flavours. Items and bodies are fixed before the first pass; a
// loop has no bound of its own beyond the run's instruction, work and memory bounds, which every pass
// charges through its evaluations.
#include <functional>

#include "analytics/script/runtime.h"

namespace analytics {

namespace {

using V = MSRPValue;
using Args = MSRPValues;
using Scope = MSRPScopePtr;
using Err = platform::Error;

// Lets a handler record an error code and leave in one expression. The undefined it returns is
// also an ordinary loop result, so only the error object tells the two apart.
V fail(Err& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}

// What one pass tells the loop: go on, or end with `result` (undefined, or a return marker).
struct PassOutcome {
  // False covers a break, a return and an error alike, so the loops hand back `result` at once
  // without telling the three cases apart.
  bool goOn;
  V result;
};

// The error is tested before the value, so a failed body is never read as a control marker. A
// return marker goes up whole rather than unwrapped, which lets the code that ran the loop see
// that a return is under way. Any other control value, like any plain value, just ends this pass
// and the loop goes on.
PassOutcome MSRPRunLoopBodyOnce(const Args& body, const Scope& passScope, Err& error) {
  V value = MSRPExecuteStatements(body, passScope, error);
  if (MSRPFailed(error)) return {false, MSRPUndefined()};
  if (auto control = MSRPAs<MSRPControlValue>(value)) {
    if (control->type == MSRPControlValue::Type::Break) return {false, MSRPUndefined()};
    if (control->type == MSRPControlValue::Type::Return) return {false, value};
  }
  return {true, MSRPUndefined()};
}

// The body's statements, copied once (holes read as undefined); error 10 for anything but an array.
bool bodyStatements(const V& value, Args* body, Err& error) {
  auto array = MSRPAs<MSRPArrayValue>(value);
  if (!array) {
    MSRPSetError(error, kMSRPErrorArgumentKind);
    return false;
  }
  // Charged before the copy is made, so a body too long for the run's bounds is refused without
  // being copied.
  if (!MSRPCurrentRunState().charge(static_cast<std::int64_t>(array->count()), error)) return false;
  *body = array->allElements();
  return true;
}

// Items fixed before the first pass. Strings make their one-unit or index texts when bound (a string
// never changes), so a long text costs nothing up front.
struct LoopItems {
  // With the default count of 0 the empty `at` is never called, so a default LoopItems is a valid
  // loop of no passes.
  std::size_t count = 0;
  std::function<V(std::size_t, Err&)> at;
};

// For 5 items this charges 5 units of work and then 80 of memory (16 each). If the work charge is
// refused, the memory charge is not attempted.
bool chargeItems(std::size_t n, Err& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  return state.charge(static_cast<std::int64_t>(n), error) &&
         state.allocate(static_cast<std::int64_t>(n * 16), error);
}

// Property names shared with the map they were taken from (a name removed during the loop is still
// visited), then element indices: each text is made, and paid for, only when its pass binds it.
LoopItems keyItems(std::vector<MSRPPropertyMap::SharedName> names, std::vector<std::size_t> indices) {
  struct Keys {
    std::vector<MSRPPropertyMap::SharedName> names;
    std::vector<std::size_t> indices;
  };
  // Held through a shared pointer so that copies of the std::function share one pair of lists. The
  // count below must be read from `keys`, since the parameters have been moved from.
  auto keys = std::make_shared<Keys>(Keys{std::move(names), std::move(indices)});
  return {keys->names.size() + keys->indices.size(), [keys](std::size_t i, Err& e) {
            // Names come first, then indices shifted by the number of names. With 2 names and
            // indices 0 and 3 the count is 4, and i = 3 reads indices[1], giving the text "3".
            if (i < keys->names.size()) return MSRPString(*keys->names[i], e);
            return MSRPString(MSRPNumberToText(static_cast<double>(keys->indices[i - keys->names.size()])), e);
          }};
}

// A value that is neither string, array nor property holder succeeds with no items, so a key loop
// over it makes no passes, where a value loop fails with kMSRPErrorNotIterable.
bool MSRPLoopKeys(const V& value, LoopItems* items, Err& error) {
  if (auto string = MSRPAs<MSRPStringValue>(value)) {
    *items = {string->value.size(),
              [](std::size_t i, Err& e) { return MSRPString(MSRPNumberToText(static_cast<double>(i)), e); }};
    return true;
  }
  if (auto array = MSRPAs<MSRPArrayValue>(value)) {
    // Holes are paid for here although they are skipped below, because the charge has to come
    // before the scan that finds them.
    if (!chargeItems(array->count() + array->propertyMap().size(), error)) return false;
    std::vector<std::size_t> indices;
    indices.reserve(array->count());
    const MSRPValues& slots = array->slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      // A hole is recognised by identity with the one shared empty value, not by content, so an
      // element that was set to undefined still yields its index. Slots of a, hole, c give indices
      // 0 and 2.
      if (slots[i].get() != MSRPArrayValue::emptyValue().get()) indices.push_back(i);
    }
    *items = keyItems(array->propertyMap().sharedNames(), std::move(indices));
    return true;
  }
  if (auto holder = MSRPAs<MSRPPropertyHolder>(value)) {
    if (!chargeItems(holder->propertyMap().size(), error)) return false;
    *items = keyItems(holder->propertyMap().sharedNames(), {});
    return true;
  }
  *items = {};
  return true;
}

bool MSRPLoopValues(const V& value, LoopItems* items, Err& error) {
  // The closure captures the string itself, which keeps it alive for as long as the items are.
  if (auto string = MSRPAs<MSRPStringValue>(value)) {
    *items = {string->value.size(),
              [string](std::size_t i, Err& e) { return MSRPString(MSRPText(1, string->value[i]), e); }};
    return true;
  }
  if (auto array = MSRPAs<MSRPArrayValue>(value)) {
    if (!chargeItems(array->count(), error)) return false;
    // Holes come out as undefined here instead of being skipped, so a, hole, c gives three passes,
    // where the key loop gives two. Named properties of the array are not visited.
    auto elements = std::make_shared<Args>(array->allElements());
    *items = {elements->size(), [elements](std::size_t i, Err&) { return (*elements)[i]; }};
    return true;
  }
  MSRPSetError(error, kMSRPErrorNotIterable);
  return false;
}

// Assign writes to a variable through the loop's own scope; Constant and Variable declare the name
// afresh in a new child scope for each pass.
enum class Binding { Assign, Constant, Variable };

// Makes the pass scope and binds the item in it; null on error.
Scope bind(Binding binding, const Scope& scope, const MSRPText& name, const V& item, Err& error) {
  // Under Assign the pass scope is the loop's own scope, so the last item stays readable after the
  // loop. The other two get a separate scope each pass, so a closure made in one pass keeps that
  // pass's item.
  Scope pass = binding == Binding::Assign ? scope : scope->createChildScope();
  switch (binding) {
    case Binding::Assign: pass->setValue(name, item, error); break;
    case Binding::Constant: pass->addImmutableValue(name, item, error); break;
    case Binding::Variable: pass->addValue(name, item, error); break;
  }
  return MSRPFailed(error) ? nullptr : pass;
}

// The arguments are the variable name, the collection and the body array, each evaluated once. The
// body is checked even when there are no items, so a body that isn't an array fails over an empty
// collection too.
V runItemLoop(const Args& a, const Scope& s, Err& e, bool keys, Binding binding) {
  if (!MSRPCheckArgumentCount(a, 3, e)) return MSRPUndefined();
  Args v = MSRPEvaluateStatementList(a, s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  MSRPText name = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  LoopItems items;
  if (!(keys ? MSRPLoopKeys(v[1], &items, e) : MSRPLoopValues(v[1], &items, e))) return MSRPUndefined();
  Args body;
  if (!bodyStatements(v[2], &body, e)) return MSRPUndefined();
  for (std::size_t i = 0; i < items.count; ++i) {
    // The item is made just before its pass, so a refused text ends the loop here, after earlier
    // passes have already had their effects.
    V item = items.at(i, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    Scope pass = bind(binding, s, name, item, e);
    if (!pass) return MSRPUndefined();
    PassOutcome outcome = MSRPRunLoopBodyOnce(body, pass, e);
    if (!outcome.goOn) return outcome.result;
  }
  return MSRPUndefined();
}

V MSRPOpKeyLoop(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, true, Binding::Assign); }
V MSRPOpKeyLoopConst(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, true, Binding::Constant); }
V MSRPOpKeyLoopLet(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, true, Binding::Variable); }
V MSRPOpValueLoop(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, false, Binding::Assign); }
V MSRPOpValueLoopConst(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, false, Binding::Constant); }
V MSRPOpValueLoopLet(const Args& a, const Scope& s, Err& e) { return runItemLoop(a, s, e, false, Binding::Variable); }

// False means either a false condition or a failure, in the evaluation or in the conversion to
// boolean, so callers must test the error before trusting the answer.
bool truthOf(const V& statement, const Scope& s, Err& e) {
  V value = MSRPEvaluateStatement(statement, s, e);
  if (MSRPFailed(e)) return false;
  bool truth = value->booleanValueOrError(e);
  return !MSRPFailed(e) && truth;
}

// The arguments are the name list, condition, step and body. The name list and body are evaluated
// once; the condition and step stay as statements and are evaluated again for each pass.
V MSRPOpForLoop(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 4, e)) return MSRPUndefined();
  V nameList = MSRPEvaluateStatement(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  auto namesArray = MSRPAs<MSRPArrayValue>(nameList);
  if (!namesArray) return fail(e, kMSRPErrorArgumentKind);
  V bodyValue = MSRPEvaluateStatement(a[3], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  Args body;
  if (!bodyStatements(bodyValue, &body, e)) return MSRPUndefined();
  std::vector<MSRPText> names;
  for (const V& element : namesArray->allElements()) {
    names.push_back(element->stringValueOrError(e));
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  Scope pass = s->createChildScope();
  for (const MSRPText& name : names) {
    // Start values are read from the surrounding scope, so the variables must already be bound
    // there. The loop then works on copies declared in the child scope.
    V start = s->valueForName(name, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    pass->addValue(name, start, e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  while (true) {
    // Tested before each pass, the first included. With i starting at 0, a condition of i < 2 and
    // a step adding 1, the body runs for 0 and 1, and the test at 2 ends the loop.
    bool go = truthOf(a[1], pass, e);
    if (MSRPFailed(e) || !go) return MSRPUndefined();
    PassOutcome outcome = MSRPRunLoopBodyOnce(body, pass, e);
    if (!outcome.goOn) return outcome.result;
    // The next pass gets its own copies, so closures of this pass keep this pass's values.
    Scope next = s->createChildScope();
    for (const MSRPText& name : names) {
      // Read after the body has run, so a change the body made to a loop variable carries into the
      // next pass.
      V current = pass->valueForName(name, e);
      if (MSRPFailed(e)) return MSRPUndefined();
      next->addValue(name, current, e);
      if (MSRPFailed(e)) return MSRPUndefined();
    }
    // The step must run in the new scope, after the copying. Run in the old one, it would change
    // the variable under closures of the finished pass, and one made while i was 0 would see 1.
    MSRPEvaluateStatement(a[2], next, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    pass = std::move(next);
  }
}

// The arguments are the condition, the step, a flag to run the body before the first test, and the
// body. Everything runs directly in the given scope, with no copies per pass, so closures from
// different passes share its variables.
V MSRPOpConditionLoop(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 4, e)) return MSRPUndefined();
  bool runFirst = truthOf(a[2], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  V bodyValue = MSRPEvaluateStatement(a[3], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  Args body;
  if (!bodyStatements(bodyValue, &body, e)) return MSRPUndefined();
  // With the flag set, a condition that is false from the start still gives one pass. The step is
  // not evaluated after this pass, only after those in the loop below.
  if (runFirst) {
    PassOutcome outcome = MSRPRunLoopBodyOnce(body, s, e);
    if (!outcome.goOn) return outcome.result;
  }
  while (true) {
    bool go = truthOf(a[0], s, e);
    if (MSRPFailed(e) || !go) return MSRPUndefined();
    PassOutcome outcome = MSRPRunLoopBodyOnce(body, s, e);
    if (!outcome.goOn) return outcome.result;
    MSRPEvaluateStatement(a[1], s, e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
}

}  // namespace

// Raw mode suits these handlers because they evaluate their own arguments: a condition or step
// evaluated beforehand would be a fixed value and could not change between passes.
MSRPLoopCommandEvaluator::MSRPLoopCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Raw,
                           std::vector<std::pair<std::string, MSRPHandler>>{{"42", MSRPOpConditionLoop},
                                                                            {"47", MSRPOpKeyLoop},
                                                                            {"54", MSRPOpKeyLoopConst},
                                                                            {"55", MSRPOpKeyLoopLet},
                                                                            {"63", MSRPOpForLoop},
                                                                            {"64", MSRPOpValueLoop},
                                                                            {"65", MSRPOpValueLoopConst},
                                                                            {"66", MSRPOpValueLoopLet}}) {}

}  // namespace analytics
