// The opcode handlers: control and variable commands, math, logical, comparison and bitwise operators.
#include <cmath>

#include "analytics/script/runtime.h"

namespace analytics {

namespace {

using V = MSRPValue;
using Args = MSRPValues;
using Scope = MSRPScopePtr;
using Err = platform::Error;

// Sets the error and returns undefined, so a handler can fail in a single return. Callers test the
// error, as undefined is also an ordinary result.
V fail(Err& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}
// Every nested evaluation in the raw handlers goes through here, and each caller must test the
// error before using the value.
V eval(const V& v, const Scope& s, Err& e) { return MSRPEvaluateStatement(v, s, e); }
bool isControl(const V& v) { return v->kind() == MSRPKind::Control; }
// Compares identity and not contents: it works because breakValue() returns the one shared object,
// the same that MSRPOpBreak hands out.
bool isBreak(const V& v) { return v.get() == MSRPControlValue::breakValue().get(); }

// The element at `i` as a statement (a hole reads as undefined), read when it runs.
V elementAt(const MSRPArrayValue& array, std::size_t i) {
  const V& slot = array.slots()[i];
  // A hole is marked by one shared object, so it is recognised by its address; a stored undefined
  // is a different value that reads the same.
  return slot.get() == MSRPArrayValue::emptyValue().get() ? MSRPUndefined() : slot;
}

// Runs an array's elements as statements in `scope`, in place: each is read when its turn comes (a
// statement that changes the array sees its change), so no list is copied to run it.
V runElements(const std::shared_ptr<MSRPArrayValue>& array, const Scope& scope, Err& error) {
  V result = MSRPUndefined();
  // The count is read again on every turn, so statements appended by a running one are run too,
  // and a shortened array ends the loop without reading past it.
  for (std::size_t i = 0; i < array->count(); ++i) {
    result = eval(elementAt(*array, i), scope, error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // Break, continue and return are ordinary values that stop the list and travel up to the
    // construct that handles them. In a list of three where the second returns, the third never
    // runs.
    if (isControl(result)) return result;
  }
  return result;
}

// Runs an array value's elements as statements in `scope`; any other value is returned as it is.
V runIfArray(const V& value, const Scope& scope, Err& error) {
  auto array = MSRPAs<MSRPArrayValue>(value);
  // The value comes back unrun, so a branch that was a plain expression keeps its result.
  if (!array) return value;
  return runElements(array, scope, error);
}

// ---- control (raw arguments) ----

V MSRPOpApply(const Args& a, const Scope& s, Err& e) {
  // Calls a method: the arguments are the object, the method name and an array of the method's
  // arguments. The list itself is evaluated here, but its elements go on as statements for the
  // method to evaluate.
  if (!MSRPCheckArgumentCount(a, 3, e)) return MSRPUndefined();
  Args v = MSRPEvaluateStatementList(a, s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  auto name = MSRPAs<MSRPStringValue>(v[1]);
  auto list = MSRPAs<MSRPArrayValue>(v[2]);
  // The name must already be a string; a number is refused and not turned into text.
  if (!name || !list) return fail(e, kMSRPErrorArgumentKind);
  // The method name is looked up by its hash.
  if (!MSRPChargeName(name->value, e)) return MSRPUndefined();
  // The method gets a list of its own (running its arguments may change the array): a step a slot.
  if (!MSRPCurrentRunState().charge(static_cast<std::int64_t>(list->count()), e)) return MSRPUndefined();
  return v[0]->applyWithName(name->value, list->allElements(), s, e);
}

// Produces the control value and does no jump itself: enclosing lists see it, stop and pass it
// outward.
V MSRPOpBreak(const Args& a, const Scope&, Err& e) {
  return MSRPCheckArgumentCount(a, 0, e) ? MSRPControlValue::breakValue() : MSRPUndefined();
}
// Works like break, but with its own shared value, so isBreak is false for it and a switch passes
// it on instead of absorbing it.
V MSRPOpContinue(const Args& a, const Scope&, Err& e) {
  return MSRPCheckArgumentCount(a, 0, e) ? MSRPControlValue::continueValue() : MSRPUndefined();
}

// Evaluates its argument to an array, such as one made by MSRPOpQuote, then runs that array's
// elements as statements. A control value from them is returned to the caller.
V MSRPOpCase(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 1, e)) return MSRPUndefined();
  V body = eval(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  auto array = MSRPAs<MSRPArrayValue>(body);
  if (!array) return fail(e, kMSRPErrorArgumentKind);
  return runElements(array, s, e);
}

// Evaluates its arguments in order and gives the last result, as a comma expression does.
V MSRPOpStatementSequence(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckMinimumArgumentCount(a, 1, e)) return MSRPUndefined();
  V result = MSRPUndefined();
  for (const V& arg : a) {
    result = eval(arg, s, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    // Unlike runElements, this is an expression, so a control value inside it is an error and is
    // not passed up.
    if (isControl(result)) return fail(e, kMSRPErrorArgumentKind);
  }
  return result;
}

// Takes a condition, an optional branch for true and an optional one for false. Only the chosen
// branch is evaluated, which is why this handler needs raw arguments.
V MSRPOpIf(const Args& a, const Scope& s, Err& e) {
  if (a.empty() || a.size() > 3) return fail(e, kMSRPErrorArgumentCount);
  V condition = eval(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  bool truth = condition->booleanValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // The index of the branch among the arguments. With two arguments and a false condition, 2 is
  // not below the size of 2, so the result is undefined and nothing runs.
  std::size_t chosen = truth ? 1 : 2;
  if (chosen >= a.size()) return MSRPUndefined();
  V branch = eval(a[chosen], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // The branch has been evaluated once; if that gave an array, its elements are the statements to
  // run. A control value from them is returned, so a return inside an if leaves the function.
  V result = runIfArray(branch, s, e);
  return MSRPFailed(e) ? MSRPUndefined() : result;
}

V MSRPOpTernary(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 3, e)) return MSRPUndefined();
  V condition = eval(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  bool truth = condition->booleanValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // Only the chosen operand is evaluated, so the other has no side effects. An array is returned
  // as a value here, whereas MSRPOpIf would run it.
  V result = eval(a[truth ? 1 : 2], s, e);
  return MSRPFailed(e) ? MSRPUndefined() : result;
}

V MSRPOpReturn(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckMaximumArgumentCount(a, 1, e)) return MSRPUndefined();
  Args v = MSRPEvaluateStatementList(a, s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // Wraps the value in a control value, so that enclosing lists stop and pass it outward. With no
  // argument the wrapped value is undefined.
  return MSRPControlValue::returnValueWithData(v.empty() ? MSRPUndefined() : v[0]);
}

// Takes the value to match, an array of case expressions and an array of bodies. Cases are tried
// in order with strict equality; from the first match on, bodies run one after another until a
// control value appears.
V MSRPOpSwitch(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 3, e)) return MSRPUndefined();
  Args v = MSRPEvaluateStatementList(a, s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  auto caseList = MSRPAs<MSRPArrayValue>(v[1]);
  auto bodyList = MSRPAs<MSRPArrayValue>(v[2]);
  if (!caseList || !bodyList) return fail(e, kMSRPErrorArgumentCount);
  // Fewer bodies than cases would run a body that is not there.
  if (bodyList->count() < caseList->count()) return fail(e, kMSRPErrorArgumentCount);
  // Both lists are read in place, each element when its turn comes; a case or body that shortens a
  // list ends the walk there.
  const std::size_t caseCount = caseList->count();
  // Exactly one body more than there are cases marks a default, stored last: three cases and four
  // bodies put it at index 3. Two or more extra bodies give no default, and the extras are not
  // run.
  const bool withDefault = bodyList->count() == caseCount + 1;
  bool matched = false;
  // Both counts are tested on each turn because a case or body may have shortened either list,
  // while caseCount keeps the length at the start so that added cases are not tried.
  for (std::size_t i = 0; i < caseCount && i < caseList->count() && i < bodyList->count(); ++i) {
    // After a match the remaining case expressions are not evaluated, which gives fall-through.
    // With cases 1 and 2, the value 1 runs the first body and then, without a break, the second.
    if (!matched) {
      V c = eval(elementAt(*caseList, i), s, e);
      if (MSRPFailed(e)) return MSRPUndefined();
      bool equal = MSRPStrictEquals(c, v[0], e);
      if (MSRPFailed(e)) return MSRPUndefined();
      if (!equal) continue;
    }
    // Needed in addition to the loop's test, since evaluating the case just above may have
    // shortened the list of bodies.
    if (i >= bodyList->count()) break;
    V body = eval(elementAt(*bodyList, i), s, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    // A break belongs to the switch and is used up here. Continue and return belong to something
    // outside, so they are passed on.
    if (isControl(body)) return isBreak(body) ? MSRPUndefined() : body;
    matched = true;
  }
  // Reached when no case matched, and also when the last matched body fell through without a
  // break. The count is read again because a body may have removed the default meanwhile.
  if (withDefault && bodyList->count() > caseCount) {
    V body = eval(elementAt(*bodyList, caseCount), s, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    if (isControl(body) && !isBreak(body)) return body;
  }
  return MSRPUndefined();
}

// Puts the unevaluated arguments in an array, so that control commands can run them later and as
// often as needed. The slot limit is tested before the array is built.
V MSRPOpQuote(const Args& a, const Scope&, Err& e) {
  if (a.size() > MSRPCurrentRunState().limits.maxArraySlots) return fail(e, kMSRPErrorResourceLimit);
  return MSRPArrayValue::make(a);
}

// Builds a function from a name, a parameter list and any number of body statements. It is shared
// by the defining form, which also stores the function in the scope, and the expression form,
// which only returns it.
V makeFunction(const Args& a, const Scope& s, Err& e, bool assign) {
  if (!MSRPCheckMinimumArgumentCount(a, 2, e)) return MSRPUndefined();
  // The raw first argument's text: a literal has one, a statement fails with error 5.
  MSRPText functionName = a[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  Err local;
  // Evaluated with a local error, so an ordinary failure can be reported as a wrong argument kind,
  // while an exhausted limit keeps its own code.
  V parameterList = eval(a[1], s, local);
  auto parameters = MSRPAs<MSRPArrayValue>(parameterList);
  if (MSRPFailed(local) || !parameters) {
    // A failure that ends the run stays what it is; any other is the wrong kind of list.
    bool bound = local.code == kMSRPErrorInstructionLimit || local.code == kMSRPErrorEvaluationDepth ||
                 local.code == kMSRPErrorResourceLimit || local.code == kMSRPErrorNestingDepth;
    return fail(e, bound ? local.code : kMSRPErrorArgumentKind);
  }
  std::vector<MSRPText> names;
  for (const V& p : parameters->allElements()) {
    // Each parameter is reduced to its text now, when the function is made, so a parameter without
    // text fails here and not at the first call.
    names.push_back(p->stringValueOrError(e));
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  // The body is copied unevaluated from index 2 on, so two arguments make a function with an empty
  // body. The defining scope goes with it, so the body can reach the names around its definition.
  auto function = MSRPFunctionValue::make(functionName, std::move(names), Args(a.begin() + 2, a.end()), s);
  if (assign) {
    // Done last, once the parameter list has been accepted, so a failed definition leaves the
    // scope unchanged.
    s->setValue(functionName, function, e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  return function;
}
V MSRPOpDefineFunction(const Args& a, const Scope& s, Err& e) { return makeFunction(a, s, e, true); }
V MSRPOpFunctionExpression(const Args& a, const Scope& s, Err& e) { return makeFunction(a, s, e, false); }

// Runs the statements in a child scope, where the declarations they make land, so these do not add
// names to the surrounding scope.
V MSRPOpBlock(const Args& a, const Scope& s, Err& e) { return MSRPExecuteStatements(a, s->createChildScope(), e); }

// ---- variables (values) ----

V MSRPOpAssign(const Args& v, const Scope& s, Err& e) {
  // Assigns to a name that is already declared and returns the value, so assignments can be
  // chained.
  if (!MSRPCheckArgumentCount(v, 2, e)) return MSRPUndefined();
  auto name = MSRPAs<MSRPStringValue>(v[0]);
  if (!name) return fail(e, kMSRPErrorArgumentKind);
  // One key serves both the test and the store, so the name is not prepared twice.
  const MSRPName key = name->name();
  bool declared = s->hasName(key, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // An unknown name is an error here; assigning never creates a variable.
  if (!declared) return fail(e, kMSRPErrorUndeclared);
  s->setValue(key, v[1], e);
  return MSRPFailed(e) ? MSRPUndefined() : v[1];
}

V MSRPOpArrayLiteral(const Args& v, const Scope&, Err& e) {
  // Tested before the array is made, so an oversized list is refused without allocating for it.
  if (v.size() > MSRPCurrentRunState().limits.maxArraySlots) return fail(e, kMSRPErrorResourceLimit);
  return MSRPArrayValue::makeNesting(v, e);
}

V MSRPOpObjectLiteral(const Args& v, const Scope&, Err& e) {
  // Arguments alternate between key and value, so an odd count means a key without a value. It is
  // refused before any pair is stored; four arguments make two entries.
  if (v.size() % 2) return fail(e, kMSRPErrorArgumentCount);
  auto map = MSRPMapValue::make();
  for (std::size_t i = 0; i < v.size(); i += 2) {
    MSRPText key = v[i]->stringValueOrError(e);
    if (MSRPFailed(e)) return MSRPUndefined();
    map->setValue(key, v[i + 1], e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  return map;
}

V MSRPOpGetVariable(const Args& v, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(v, 1, e)) return MSRPUndefined();
  auto name = MSRPAs<MSRPStringValue>(v[0]);
  // The name must be a string by kind, without conversion, as in the other variable commands.
  if (!name) return fail(e, kMSRPErrorArgumentKind);
  V value = s->valueForName(name->name(), e);
  return MSRPFailed(e) ? MSRPUndefined() : value;
}

// Reads a property according to the kind of object: array, property holder or string. The array is
// asked first and receives the key as a value, so it can treat a number as an index.
V MSRPOpGetProperty(const Args& v, const Scope&, Err& e) {
  if (!MSRPCheckArgumentCount(v, 2, e)) return MSRPUndefined();
  const V& object = v[0];
  const V& key = v[1];
  if (auto array = MSRPAs<MSRPArrayValue>(object)) {
    V result = array->valueForProperty(key, e);
    return MSRPFailed(e) ? MSRPUndefined() : result;
  }
  if (auto holder = MSRPAs<MSRPPropertyHolder>(object)) {
    MSRPText own;
    // The result points either into the key itself or into own, so own must live as long as text
    // is used.
    const MSRPText* text = MSRPTextOf(key, own, e);
    if (MSRPFailed(e)) return MSRPUndefined();
    // Looking a name up hashes all of it.
    if (!MSRPChargeComparison(text->size(), text->size(), e)) return MSRPUndefined();
    return holder->valueForProperty(*text);
  }
  if (auto string = MSRPAs<MSRPStringValue>(object)) {
    if (auto keyString = MSRPAs<MSRPStringValue>(key); keyString && keyString->value == u"length") {
      // Counts UTF-16 units, so a character outside the basic plane adds two to the length.
      return MSRPNumber(static_cast<double>(string->value.size()));
    }
    std::uint64_t index = 0;
    // Gives a string of one UTF-16 unit: index 1 of "abc" is "b". A key that is not a usable index
    // falls through to undefined.
    if (MSRPArrayIndex(key, string->value.size(), &index)) return MSRPString(MSRPText(1, string->value[index]));
    return MSRPUndefined();
  }
  // An object of none of these kinds reads as undefined without an error, while MSRPOpSetProperty
  // fails for null and undefined.
  return MSRPUndefined();
}

// Stores a value in an array or a property holder and returns that value, so the command can be
// used as an expression.
V MSRPOpSetProperty(const Args& v, const Scope&, Err& e) {
  if (!MSRPCheckArgumentCount(v, 3, e)) return MSRPUndefined();
  const V& object = v[0];
  if (object->kind() == MSRPKind::Null || object->kind() == MSRPKind::Undefined) return fail(e, kMSRPErrorSetOnNull);
  if (auto array = MSRPAs<MSRPArrayValue>(object)) {
    // The array takes the value first and the key second, the reverse of the holder's setValue
    // below; swapping them would still compile.
    array->setValue(v[2], v[1], e);
    return MSRPFailed(e) ? MSRPUndefined() : v[2];
  }
  if (auto holder = MSRPAs<MSRPPropertyHolder>(object)) {
    MSRPText key = v[1]->stringValueOrError(e);
    if (MSRPFailed(e)) return MSRPUndefined();
    holder->setValue(key, v[2], e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  // Also reached for other kinds, such as a number: the store has no effect and no error is set.
  return v[2];
}

V MSRPOpTypeOf(const Args& v, const Scope&, Err& e) {
  if (!MSRPCheckArgumentCount(v, 1, e)) return MSRPUndefined();
  switch (v[0]->kind()) {
    case MSRPKind::Boolean: return MSRPString(u"boolean");
    case MSRPKind::Function: return MSRPString(u"function");
    case MSRPKind::Number: return MSRPString(u"number");
    case MSRPKind::String: return MSRPString(u"string");
    case MSRPKind::Undefined: return MSRPString(u"undefined");
    // Null has no case of its own, so it reports "object", as in JavaScript.
    default: return MSRPString(u"object");
  }
}

// Declares each argument as a variable holding undefined. No arguments is allowed; if a later one
// is not a string, the names before it remain declared.
V MSRPOpDeclareVariable(const Args& v, const Scope& s, Err& e) {
  for (const V& value : v) {
    auto name = MSRPAs<MSRPStringValue>(value);
    if (!name) return fail(e, kMSRPErrorArgumentKind);
    s->addValue(name->value, MSRPUndefined(), e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  return MSRPUndefined();
}

V MSRPOpDeclareConstant(const Args& v, const Scope& s, Err& e) {
  // Names and values come in pairs. The odd count is refused up front, so it leaves no constant
  // half declared.
  if (v.size() % 2) return fail(e, kMSRPErrorArgumentCount);
  for (std::size_t i = 0; i < v.size(); i += 2) {
    auto name = MSRPAs<MSRPStringValue>(v[i]);
    if (!name) return fail(e, kMSRPErrorArgumentKind);
    s->addImmutableValue(name->value, v[i + 1], e);
    if (MSRPFailed(e)) return MSRPUndefined();
  }
  return MSRPUndefined();
}

// The argument count is not checked for the two literals, so extra arguments are ignored.
V MSRPOpUndefinedLiteral(const Args&, const Scope&, Err&) { return MSRPUndefined(); }
V MSRPOpNullLiteral(const Args&, const Scope&, Err&) { return MSRPNull(); }

// ---- math (values) ----

bool numbers(const Args& v, std::size_t n, double* out, Err& e) {
  // Converts exactly n arguments from left to right into out, which needs room for n doubles.
  // After a false return, only the entries before the failing one are written.
  if (!MSRPCheckArgumentCount(v, n, e)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = v[i]->doubleValueOrError(e);
    if (MSRPFailed(e)) return false;
  }
  return true;
}

V MSRPOpAdd(const Args& v, const Scope&, Err& e) {
  if (!MSRPCheckArgumentCount(v, 2, e)) return MSRPUndefined();
  // One operand that compares as a string is enough to make this a concatenation: 1 and 2 give 3,
  // but "1" and 2 give "12".
  if (!MSRPIsStringComparable(v[0]) && !MSRPIsStringComparable(v[1])) {
    double d[2];
    if (!numbers(v, 2, d, e)) return MSRPUndefined();
    return MSRPNumber(d[0] + d[1]);
  }
  MSRPText a = v[0]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  MSRPText b = v[1]->stringValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // The length of the joined text is known only here, so a refusal is reported through the error
  // of this call.
  return MSRPConcatTexts(a, b, e);
}

// The expression reads the operands as d[0] and d[1]; both are converted, left first, before it is
// computed.
#define PL_MSRP_BINARY(name, expr)                          \
  V name(const Args& v, const Scope&, Err& e) {             \
    double d[2];                                            \
    if (!numbers(v, 2, d, e)) return MSRPUndefined();       \
    return MSRPNumber(expr);                                \
  }
// Results follow IEEE arithmetic and set no error: 1 divided by 0 is infinity and 0 divided by 0
// is NaN. The remainder takes the sign of the left operand, so -5 modulo 3 is -2.
PL_MSRP_BINARY(MSRPOpDivide, d[0] / d[1])
PL_MSRP_BINARY(MSRPOpModulus, std::fmod(d[0], d[1]))
PL_MSRP_BINARY(MSRPOpMultiply, d[0] * d[1])
PL_MSRP_BINARY(MSRPOpSubtract, d[0] - d[1])
#undef PL_MSRP_BINARY

V MSRPOpNegate(const Args& v, const Scope&, Err& e) {
  double d[1];
  if (!numbers(v, 1, d, e)) return MSRPUndefined();
  // Flips the sign, so 0 becomes -0, which subtracting from 0 would not give.
  return MSRPNumber(-d[0]);
}
// Both operands were evaluated before the call, so the second has had its side effects although
// only the first is returned.
V opFirstOfTwo(const Args& v, const Scope&, Err& e) {
  return MSRPCheckArgumentCount(v, 2, e) ? v[0] : MSRPUndefined();
}
V opSingle(const Args& v, const Scope&, Err& e) { return MSRPCheckArgumentCount(v, 1, e) ? v[0] : MSRPUndefined(); }

// ---- logical (raw) ----

V logical(const Args& a, const Scope& s, Err& e, bool isAnd) {
  // Shared by "and" and "or", which differ only in the truth value that lets evaluation go on.
  if (!MSRPCheckArgumentCount(a, 2, e)) return MSRPUndefined();
  V first = eval(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  bool truth = first->booleanValueOrError(e);
  if (MSRPFailed(e)) return MSRPUndefined();
  // For "and" a false first operand settles the result, for "or" a true one. The operand itself is
  // returned, not a boolean: 0 and x gives 0, 5 or x gives 5.
  if (truth != isAnd) return first;
  // Evaluated only when the first operand did not decide, so its side effects can be skipped.
  V second = eval(a[1], s, e);
  return MSRPFailed(e) ? MSRPUndefined() : second;
}
V MSRPOpLogicalAnd(const Args& a, const Scope& s, Err& e) { return logical(a, s, e, true); }
V MSRPOpLogicalOr(const Args& a, const Scope& s, Err& e) { return logical(a, s, e, false); }
// Evaluates its operand itself, because it sits in the raw table with the two short-circuit
// operators. The result is a true boolean, unlike theirs.
V MSRPOpLogicalNot(const Args& a, const Scope& s, Err& e) {
  if (!MSRPCheckArgumentCount(a, 1, e)) return MSRPUndefined();
  V value = eval(a[0], s, e);
  if (MSRPFailed(e)) return MSRPUndefined();
  bool truth = value->booleanValueOrError(e);
  return MSRPFailed(e) ? MSRPUndefined() : MSRPBoolean(!truth);
}

// ---- comparison (count checked on the raw arguments, then values) ----

int typeClass(const V& v) {
  // Ranks kinds for loose equality: the lower class of the two operands decides how both are
  // compared. Null and undefined share a class, as do numbers and booleans.
  switch (v->kind()) {
    case MSRPKind::Undefined:
    case MSRPKind::Null: return 0;
    case MSRPKind::Number:
    case MSRPKind::Boolean: return 1;
    case MSRPKind::String: return 2;
    default: return 3;
  }
}

bool looseEquals(const V& a, const V& b, Err& e) {
  const V* x = &a;
  const V* y = &b;
  // Puts the operand of the lower class in x, so one switch covers both orders. For "1" and 1 the
  // classes are 2 and 1, and they compare as numbers. Null and 0 have classes 0 and 1, so they are
  // unequal without any conversion.
  if (typeClass(b) < typeClass(a)) std::swap(x, y);
  switch (typeClass(*x)) {
    case 2: return MSRPStringValuesEqual(*x, *y, e);
    case 1: return MSRPNumberValuesEqual(*x, *y, e);
    case 0: return typeClass(*y) == 0;
    // Both operands are of class 3 here, so they are equal only if they are the same object; two
    // arrays with equal contents differ.
    default: return x->get() == y->get();
  }
}

// Orders two values, giving a negative result, 0 or a positive one. Texts are compared only if
// both operands allow it; otherwise both become numbers. On failure it returns 1, which means
// nothing, so the caller must test the error.
int compareValues(const V& a, const V& b, Err& e) {
  if (MSRPIsStringComparable(a) && MSRPIsStringComparable(b)) {
    // Two strings compare in place; other kinds through their texts (charged as they are made).
    MSRPText ownX, ownY;
    // x and y may point into ownX and ownY, so those buffers are declared outside the calls and
    // outlive the comparison.
    const MSRPText* x = MSRPTextOf(a, ownX, e);
    if (MSRPFailed(e)) return 1;
    const MSRPText* y = MSRPTextOf(b, ownY, e);
    if (MSRPFailed(e)) return 1;
    // The cost is charged before the texts are walked, so long strings cannot be compared beyond
    // the step budget.
    if (!MSRPChargeComparison(x->size(), y->size(), e)) return 1;
    return MSRPCompareTexts(*x, *y);
  }
  double x = a->doubleValueOrError(e);
  if (MSRPFailed(e)) return 1;
  double y = b->doubleValueOrError(e);
  if (MSRPFailed(e)) return 1;
  if (x == y) return 0;
  // NaN fails both tests and gives 1. The callers ask only for -1 or for at most 0, so each
  // ordering with NaN comes out false.
  return x < y ? -1 : 1;
}

// Indexes v[0] and v[1] without a count check, so these handlers may only be registered in a mode
// that has already made sure of two arguments.
#define PL_MSRP_COMPARE(name, expr)                                  \
  V name(const Args& v, const Scope&, Err& e) {                      \
    const V& a = v[0];                                               \
    const V& b = v[1];                                               \
    bool r = (expr);                                                 \
    return MSRPFailed(e) ? MSRPUndefined() : MSRPBoolean(r);         \
  }
// The "greater" forms swap the operands instead of negating the "less" forms. Negation would make
// NaN > 1 true, since NaN <= 1 is false; swapped, compareValues(1, NaN) gives 1 and the answer is
// false.
PL_MSRP_COMPARE(MSRPOpEquals, looseEquals(a, b, e))
PL_MSRP_COMPARE(MSRPOpNotEquals, !looseEquals(a, b, e))
PL_MSRP_COMPARE(MSRPOpStrictEquals, MSRPStrictEquals(a, b, e))
PL_MSRP_COMPARE(MSRPOpStrictNotEquals, !MSRPStrictEquals(a, b, e))
PL_MSRP_COMPARE(MSRPOpLessThan, compareValues(a, b, e) == -1)
PL_MSRP_COMPARE(MSRPOpLessThanOrEqual, compareValues(a, b, e) <= 0)
PL_MSRP_COMPARE(MSRPOpGreaterThan, compareValues(b, a, e) == -1)
PL_MSRP_COMPARE(MSRPOpGreaterThanOrEqual, compareValues(b, a, e) <= 0)
#undef PL_MSRP_COMPARE

// ---- bitwise (values) ----

#define PL_MSRP_BITS(name, n, expr)                   \
  V name(const Args& v, const Scope&, Err& e) {       \
    double d[2] = {0, 0};                             \
    if (!numbers(v, n, d, e)) return MSRPUndefined(); \
    return MSRPNumber(static_cast<double>(expr));     \
  }
PL_MSRP_BITS(MSRPOpBitwiseAnd, 2, MSRPToInt32(d[0]) & MSRPToInt32(d[1]))
PL_MSRP_BITS(MSRPOpBitwiseOr, 2, MSRPToInt32(d[0]) | MSRPToInt32(d[1]))
PL_MSRP_BITS(MSRPOpBitwiseXor, 2, MSRPToInt32(d[0]) ^ MSRPToInt32(d[1]))
PL_MSRP_BITS(MSRPOpBitwiseNot, 1, ~MSRPToInt32(d[0]))
// Shifts work on the unsigned bits so that no signed overflow can occur.
PL_MSRP_BITS(MSRPOpShiftLeft, 2,
             static_cast<std::int32_t>(static_cast<std::uint32_t>(MSRPToInt32(d[0])) << (MSRPToUint32(d[1]) % 32)))
PL_MSRP_BITS(MSRPOpShiftRight, 2, MSRPToInt32(d[0]) >> (MSRPToUint32(d[1]) % 32))
PL_MSRP_BITS(MSRPOpShiftRightUnsigned, 2, MSRPToUint32(d[0]) >> (MSRPToUint32(d[1]) % 32))
#undef PL_MSRP_BITS

}  // namespace

using Table = std::vector<std::pair<std::string, MSRPHandler>>;

// Operands are cut to 32 bits before the operation, and shift counts are taken modulo 32: 1
// shifted left by 33 is 2. The unsigned right shift yields an unsigned result, so -1 shifted by 0
// becomes 4294967295.
MSRPBitwiseCommandEvaluator::MSRPBitwiseCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Values, Table{{"56", MSRPOpBitwiseAnd},
                                                           {"57", MSRPOpShiftLeft},
                                                           {"58", MSRPOpBitwiseNot},
                                                           {"59", MSRPOpBitwiseOr},
                                                           {"60", MSRPOpShiftRight},
                                                           {"61", MSRPOpShiftRightUnsigned},
                                                           {"62", MSRPOpBitwiseXor}}) {}

// This mode has the count checked before the handlers run, which the comparison macro relies on;
// plain Values mode would drop that guarantee.
MSRPComparisonCommandEvaluator::MSRPComparisonCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::ValuesAfterPairCount, Table{{"12", MSRPOpEquals},
                                                                         {"18", MSRPOpGreaterThan},
                                                                         {"19", MSRPOpGreaterThanOrEqual},
                                                                         {"20", MSRPOpStrictEquals},
                                                                         {"21", MSRPOpStrictNotEquals},
                                                                         {"23", MSRPOpLessThan},
                                                                         {"24", MSRPOpLessThanOrEqual},
                                                                         {"29", MSRPOpNotEquals}}) {}

// Raw mode hands over unevaluated statements, so each handler decides what runs and when. With
// evaluated arguments, both branches of an if would run before the condition was tested.
MSRPControlCommandEvaluator::MSRPControlCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Raw, Table{{"2", MSRPOpApply},
                                                        {"4", MSRPOpBreak},
                                                        {"5", MSRPOpCase},
                                                        {"6", MSRPOpContinue},
                                                        {"9", MSRPOpCase},
                                                        {"13", MSRPOpStatementSequence},
                                                        {"22", MSRPOpIf},
                                                        {"36", MSRPOpReturn},
                                                        {"38", MSRPOpSwitch},
                                                        {"39", MSRPOpTernary},
                                                        {"46", MSRPOpQuote},
                                                        {"50", MSRPOpDefineFunction},
                                                        {"51", MSRPOpFunctionExpression},
                                                        {"53", MSRPOpBlock}}) {}

// Raw as well, since short-circuiting is possible only while the second operand is still
// unevaluated.
MSRPLogicalCommandEvaluator::MSRPLogicalCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Raw,
                           Table{{"1", MSRPOpLogicalAnd}, {"28", MSRPOpLogicalNot}, {"30", MSRPOpLogicalOr}}) {}

// Arguments arrive evaluated, so these handlers only convert and compute. Two opcodes share
// opFirstOfTwo and two share opSingle, so a change to either function affects both of its opcodes.
MSRPMathCommandEvaluator::MSRPMathCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Values, Table{{"0", MSRPOpAdd},
                                                           {"10", MSRPOpDivide},
                                                           {"25", MSRPOpModulus},
                                                           {"26", MSRPOpMultiply},
                                                           {"27", MSRPOpNegate},
                                                           {"32", opFirstOfTwo},
                                                           {"33", opFirstOfTwo},
                                                           {"34", opSingle},
                                                           {"35", opSingle},
                                                           {"37", MSRPOpSubtract}}) {}

// Arguments arrive evaluated, so a variable's name reaches its handler as a string value and may
// itself be computed. Opcodes 16 and 17 share one property reader.
MSRPVariableCommandEvaluator::MSRPVariableCommandEvaluator()
    : MSRPCommandEvaluator(MSRPArgumentMode::Values, Table{{"3", MSRPOpAssign},
                                                           {"7", MSRPOpArrayLiteral},
                                                           {"8", MSRPOpObjectLiteral},
                                                           {"15", MSRPOpGetVariable},
                                                           {"16", MSRPOpGetProperty},
                                                           {"17", MSRPOpGetProperty},
                                                           {"40", MSRPOpTypeOf},
                                                           {"41", MSRPOpDeclareVariable},
                                                           {"43", MSRPOpSetProperty},
                                                           {"44", MSRPOpUndefinedLiteral},
                                                           {"45", MSRPOpNullLiteral},
                                                           {"52", MSRPOpDeclareConstant}}) {}

}  // namespace analytics
