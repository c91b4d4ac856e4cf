/*
 * Implements the script array: a vector of slots in which one shared sentinel object marks a hole,
 * beside a separate store for named properties. A method call enters through applyWithName, which
 * prefers a function stored on the array under that name and otherwise has the evaluator look up a
 * handler, evaluate the arguments and run it. Handlers check their arguments, then work through
 * the array's members or its slots directly. Script work is charged in steps to the thread's
 * current run state, and growth also in bytes. Failures travel in the `error` argument, so a
 * returned undefined, -1 or empty list means failure only when `error` is set.
 */
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "analytics/script/arrays.h"
#include "analytics/script/runtime.h"
#include "analytics/script/value.h"

namespace analytics {

namespace {
// A hole is recognised by identity with the sentinel, not by kind, so a slot that stores undefined
// is not a hole.
bool isHole(const MSRPValue& v) { return v.get() == MSRPArrayValue::emptyValue().get(); }
// Reads that leave the array pass through here, so that scripts see undefined and not the
// sentinel.
MSRPValue readSlot(const MSRPValue& v) { return isHole(v) ? MSRPUndefined() : v; }

// Charges one step per slot; false means the caller must stop and return with `error` as it
// stands.
bool chargeSlots(std::size_t n, platform::Error& error) {
  return MSRPCurrentRunState().charge(static_cast<std::int64_t>(n), error);
}

}  // namespace

// Growth to `n` slots: the slot bound, a step per slot added, and the room the slots take. The room is
// reserved here (doubling), so the slots never grow past what was counted.
bool MSRPArrayValue::mayGrowTo(std::uint64_t n, platform::Error& error) {
  MSRPRunState& state = MSRPCurrentRunState();
  if (n > state.limits.maxArraySlots) {
    MSRPSetError(error, kMSRPErrorResourceLimit);
    return false;
  }
  // Shrinking or keeping the size costs nothing, and the subtraction below cannot wrap.
  if (n <= elements_.size()) return true;
  if (!state.charge(static_cast<std::int64_t>(n - elements_.size()), error)) return false;
  if (n <= elements_.capacity()) return true;
  // Doubles the capacity but stays within the slot limit, and takes `n` itself when doubling is
  // not enough. With capacity 100 and n = 101 the room is 200, or 150 under a limit of 150; from
  // capacity 0, n = 5 gives 5.
  std::size_t room = std::max<std::size_t>(static_cast<std::size_t>(n), std::min(2 * elements_.capacity(), state.limits.maxArraySlots));
  // Only the room beyond the present capacity is charged, since the rest was counted when it was
  // reserved.
  if (!state.allocate(static_cast<std::int64_t>((room - elements_.capacity()) * sizeof(MSRPValue)), error)) return false;
  elements_.reserve(room);
  return true;
}

// Builds the array without a depth check, but records the deepest element nesting and registers
// the array with the run state. Callers whose elements may be nested too deeply use makeNesting
// instead.
std::shared_ptr<MSRPArrayValue> MSRPArrayValue::make(MSRPValues elements) {
  auto array = std::shared_ptr<MSRPArrayValue>(new MSRPArrayValue());
  MSRPRunState& state = MSRPCurrentRunState();
  for (const MSRPValue& element : elements) array->elementNesting_ = std::max(array->elementNesting_, MSRPValueNesting(element));
  array->elements_ = std::move(elements);
  state.track(array);
  return array;
}

// Builds first and checks afterwards, because the check needs the finished array; one that is too
// deep is dropped and undefined returned with the error.
MSRPValue MSRPArrayValue::makeNesting(MSRPValues elements, platform::Error& error) {
  auto array = make(std::move(elements));
  if (!MSRPCheckNesting(array, error)) return MSRPUndefined();
  return array;
}

// Hands elements that only this array still owns to MSRPReleaseLater. Destroyed here, a long chain
// of arrays within arrays would recurse one destructor call per level and could exhaust the stack.
MSRPArrayValue::~MSRPArrayValue() {
  for (MSRPValue& element : elements_) {
    // A use count of 1 means this slot is the last owner. Shared elements merely lose a reference,
    // and strings and numbers are left to the vector's own destruction.
    if (element && element.use_count() == 1 && element->kind() != MSRPKind::String &&
        element->kind() != MSRPKind::Number) {
      MSRPReleaseLater(std::move(element));
    }
  }
}

// To be called for a value before it is stored in a slot. The array itself adds one level: with a
// depth limit of 100 an element of nesting 99 is accepted and one of 100 refused.
bool MSRPArrayValue::noteElement(const MSRPValue& value, platform::Error& error) {
  int nesting = MSRPValueNesting(value);
  if (nesting + 1 > MSRPCurrentRunState().limits.valueDepth) {
    MSRPSetError(error, kMSRPErrorNestingDepth);
    return false;
  }
  // Only ever raised here, so after a deep element is removed the figure is an upper bound and not
  // the exact depth.
  elementNesting_ = std::max(elementNesting_, nesting);
  return true;
}

// Reports both places where the array holds references; a new member that holds values has to be
// added here and in clearReferences.
void MSRPArrayValue::collectReferences(MSRPHeapReferences& references) const {
  for (const MSRPValue& element : elements_) references.add(element);
  properties_.collectReferences(references);
}

// Counts capacity and not size, in line with mayGrowTo, which charges for reserved room. The
// elements' own memory is not included, only the slots that point to them.
std::int64_t MSRPArrayValue::ownBytes() const {
  return MSRPTrackedObjectBytes(sizeof(MSRPArrayValue)) +
         static_cast<std::int64_t>(elements_.capacity() * sizeof(MSRPValue)) + properties_.ownBytes();
}

MSRPValues MSRPArrayValue::allElements() const {
  MSRPValues out;
  out.reserve(elements_.size());
  for (const auto& v : elements_) out.push_back(readSlot(v));
  return out;
}

// Named properties come first, then the indexes of present slots written as text; holes have no
// name to report.
std::vector<MSRPText> MSRPArrayValue::allPropertyNames() const {
  std::vector<MSRPText> names = properties_.allNames();
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (!isHole(elements_[i])) names.push_back(MSRPNumberToText(static_cast<double>(i)));
  }
  return names;
}

// The key is turned into text before anything else, so a failing conversion is reported even for
// an index. An index past the end gives undefined straight away and is not looked up among the
// named properties.
MSRPValue MSRPArrayValue::valueForProperty(const MSRPValue& property, platform::Error& error) const {
  MSRPText key = property->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  if (property->kind() == MSRPKind::String && key == u"length") return MSRPNumber(static_cast<double>(elements_.size()));
  if (MSRPIsArrayIndexValue(property)) {
    std::uint64_t index = 0;
    if (!MSRPArrayIndex(property, elements_.size(), &index)) return MSRPUndefined();
    return readSlot(elements_[index]);
  }
  return properties_.valueForName(key);
}

// Chooses between three targets: the text key "length" resizes, an array index writes a slot and
// may lengthen the array, and other keys go to the named properties.
void MSRPArrayValue::setValue(MSRPValue value, const MSRPValue& property, platform::Error& error) {
  MSRPText key = property->stringValueOrError(error);
  if (MSRPFailed(error)) return;
  if (property->kind() == MSRPKind::String && key == u"length") {
    if (!MSRPIsArrayIndexValue(value)) {
      MSRPSetError(error, kMSRPErrorBadLength);
      return;
    }
    double length = value->doubleValueOrError(error);
    if (MSRPFailed(error)) return;
    // Compared as a double before the cast, because converting a double that does not fit into an
    // integer is undefined behaviour.
    if (length > static_cast<double>(MSRPCurrentRunState().limits.maxArraySlots)) {
      MSRPSetError(error, kMSRPErrorResourceLimit);
      return;
    }
    setLength(static_cast<std::int64_t>(length), error);
    return;
  }
  if (MSRPIsArrayIndexValue(property)) {
    std::uint64_t index = 0;
    // The bound is the slot limit and not the current size, since a write past the end is allowed
    // to extend the array.
    if (!MSRPArrayIndex(property, static_cast<std::uint64_t>(MSRPCurrentRunState().limits.maxArraySlots), &index)) {
      MSRPSetError(error, kMSRPErrorResourceLimit);
      return;
    }
    // Checked before growing, so a value nested too deeply leaves the length as it was.
    if (!noteElement(value, error)) return;
    // Writing index 5 of a two-slot array grows it to six: slots 2 to 5 become holes, then slot 5
    // takes the value.
    if (index >= elements_.size()) {
      if (!mayGrowTo(index + 1, error)) return;
      elements_.resize(index + 1, emptyValue());
    }
    elements_[index] = std::move(value);
    return;
  }
  properties_.setValue(key, std::move(value), error);
}

// Removing an index leaves a hole and keeps the length, even for the last slot; an index past the
// end is ignored.
void MSRPArrayValue::removeValueForProperty(const MSRPValue& property, platform::Error& error) {
  if (MSRPIsArrayIndexValue(property)) {
    std::uint64_t index = 0;
    if (MSRPArrayIndex(property, elements_.size(), &index)) elements_[index] = emptyValue();
    return;
  }
  MSRPText key = property->stringValueOrError(error);
  if (MSRPFailed(error)) return;
  properties_.removeValueForName(key);
}

// Tells a hole from a stored undefined, which valueForProperty cannot. "length" gets no special
// treatment here and is looked up among the named properties.
bool MSRPArrayValue::hasProperty(const MSRPValue& property, platform::Error& error) const {
  if (MSRPIsArrayIndexValue(property)) {
    std::uint64_t index = 0;
    return MSRPArrayIndex(property, elements_.size(), &index) && !isHole(elements_[index]);
  }
  MSRPText key = property->stringValueOrError(error);
  if (MSRPFailed(error)) return false;
  return properties_.hasName(key);
}

// A negative length is ignored without an error. Shrinking drops the values past the new end and
// charges nothing; growing fills the new slots with holes, once mayGrowTo has agreed.
void MSRPArrayValue::setLength(std::int64_t length, platform::Error& error) {
  if (length < 0) return;
  auto n = static_cast<std::uint64_t>(length);
  if (n <= elements_.size()) {
    elements_.resize(n);
    return;
  }
  if (!mayGrowTo(n, error)) return;
  elements_.resize(n, emptyValue());
}

MSRPText MSRPArrayValue::stringValueWithSeparator(const MSRPText& separator, platform::Error& error) const {
  // Elements may be arrays, which come back into this method, and an array can contain itself; the
  // guard ends such recursion with an error.
  MSRPValueDepthGuard guard(error);
  if (!guard.ok()) return {};
  MSRPText out;
  std::size_t bound = MSRPCurrentRunState().limits.maxTextUnits;
  // Writing an element as text costs far more than its step: the run is checked (and timed) every
  // so many elements, not only at the end.
  constexpr std::size_t kElementsPerCheck = 1024;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    // Charges a full block when its last element is reached. For 2500 elements that is 1024 at i =
    // 1023 and 1024 at i = 2047, and the remaining 452 are charged after the loop.
    if (i % kElementsPerCheck == kElementsPerCheck - 1 && !chargeSlots(kElementsPerCheck, error)) return {};
    if (i) out += separator;
    const MSRPValue& v = elements_[i];
    // Holes, undefined and null add no text but keep their separators, so [1, null, 3] becomes
    // "1,,3".
    if (!isHole(v) && v->kind() != MSRPKind::Undefined && v->kind() != MSRPKind::Null) {
      out += v->stringValueOrError(error);
      if (MSRPFailed(error)) return {};
    }
    // Tested after each element, so the text passes the bound by one element and its separator at
    // most before the work stops.
    if (out.size() > bound) {
      MSRPSetError(error, kMSRPErrorResourceLimit);
      return {};
    }
  }
  if (!chargeSlots(elements_.size() % kElementsPerCheck, error) || !MSRPChargeText(out.size(), error)) return {};
  return out;
}

MSRPText MSRPArrayValue::stringValueOrError(platform::Error& error) const { return stringValueWithSeparator(u",", error); }

// Goes through the text form, so an array holding just 5 is read as the text "5" and then as a
// number. NaN is also the result on failure, hence only `error` tells the two apart.
double MSRPArrayValue::doubleValueOrError(platform::Error& error) const {
  MSRPText text = stringValueOrError(error);
  if (MSRPFailed(error)) return std::nan("");
  return MSRPTextToNumber(text);
}

// Compares slot by slot and leaves named properties out. The error is local, so arrays nested
// beyond the guard's limit count as unequal and the caller hears nothing of the failure.
bool MSRPArrayValue::isEqualToRuntimeValue(const MSRPValue& other) const {
  if (other.get() == this) return true;
  auto array = MSRPAs<MSRPArrayValue>(other);
  if (!array || array->elements_.size() != elements_.size()) return false;
  platform::Error error;
  MSRPValueDepthGuard guard(error);
  if (!guard.ok()) return false;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (!elements_[i]->isEqualToRuntimeValue(array->elements_[i])) return false;
  }
  return true;
}

// Takes a length and not an end position, and clamps both values: with 5 slots, start 3 and length
// 10 give the last two. Holes are copied as holes.
MSRPValues MSRPArrayValue::subarray(std::int64_t start, std::int64_t length) const {
  auto count = static_cast<std::int64_t>(elements_.size());
  start = std::clamp<std::int64_t>(start, 0, count);
  length = std::clamp<std::int64_t>(length, 0, count - start);
  return MSRPValues(elements_.begin() + start, elements_.begin() + start + length);
}

// Clamps the range, makes its checks, and only then changes the slots, so a refused splice leaves
// them untouched. `add` must not be this array's own slots, because erasing and inserting would
// invalidate it. An empty result may mean failure or nothing deleted; `error` decides.
MSRPValues MSRPArrayValue::splice(std::int64_t start, std::int64_t deleteCount, const MSRPValues& add,
                                  platform::Error& error) {
  auto count = static_cast<std::int64_t>(elements_.size());
  start = std::clamp<std::int64_t>(start, 0, count);
  deleteCount = std::clamp<std::int64_t>(deleteCount, 0, count - start);
  // The size after the splice: 5 slots, 2 deleted and 3 added give 6.
  std::uint64_t newCount = static_cast<std::uint64_t>(count - deleteCount) + add.size();
  // mayGrowTo charges for slots gained; the present size is charged as well, because elements
  // behind the splice point have to move.
  if (!mayGrowTo(newCount, error) || !chargeSlots(elements_.size(), error)) return {};
  for (const MSRPValue& value : add) {
    if (!noteElement(value, error)) return {};
  }
  MSRPValues removed(elements_.begin() + start, elements_.begin() + start + deleteCount);
  elements_.erase(elements_.begin() + start, elements_.begin() + start + deleteCount);
  elements_.insert(elements_.begin() + start, add.begin(), add.end());
  return removed;
}

// Checks the values as a group before inserting, so either all are appended or none. `values` must
// be a different vector from the array's own slots, as a vector cannot insert a range of itself.
bool MSRPArrayValue::appendSlots(const MSRPValues& values, platform::Error& error) {
  if (!mayGrowTo(elements_.size() + values.size(), error)) return false;
  for (const MSRPValue& value : values) {
    if (!noteElement(value, error)) return false;
  }
  elements_.insert(elements_.end(), values.begin(), values.end());
  return true;
}

// Holes are skipped, so searching for undefined finds only a stored undefined. Each slot visited
// costs a step, and -1 stands for both not found and failed.
std::int64_t MSRPArrayValue::indexOfValue(const MSRPValue& value, std::int64_t from, platform::Error& error) const {
  for (auto i = std::max<std::int64_t>(from, 0); i < static_cast<std::int64_t>(elements_.size()); ++i) {
    if (!chargeSlots(1, error)) return -1;
    const MSRPValue& v = elements_[static_cast<std::size_t>(i)];
    if (isHole(v)) continue;
    bool equal = MSRPStrictEquals(v, value, error);
    if (MSRPFailed(error)) return -1;
    if (equal) return i;
  }
  return -1;
}

// Mirror of indexOfValue: `from` is cut to the last slot, and a negative `from` or an empty array
// gives -1 without a step.
std::int64_t MSRPArrayValue::lastIndexOfValue(const MSRPValue& value, std::int64_t from, platform::Error& error) const {
  for (auto i = std::min<std::int64_t>(from, static_cast<std::int64_t>(elements_.size()) - 1); i >= 0; --i) {
    if (!chargeSlots(1, error)) return -1;
    const MSRPValue& v = elements_[static_cast<std::size_t>(i)];
    if (isHole(v)) continue;
    bool equal = MSRPStrictEquals(v, value, error);
    if (MSRPFailed(error)) return -1;
    if (equal) return i;
  }
  return -1;
}

// Merge sort of a copy: a script comparator may be inconsistent, fail or change the array, none of which
// may break the sort itself. Holes last, undefined before them; once an error is recorded every further
// pair compares equal.
void MSRPArrayValue::sortUsingFunctionValue(const std::shared_ptr<MSRPFunctionValue>& comparator,
                                            const MSRPScopePtr&, platform::Error& error) {
  MSRPValues items = elements_;
  platform::Error recorded;
  // Without a comparator elements compare as texts: each is written as text once, before sorting, not
  // at every comparison.
  std::vector<MSRPText> ownTexts;
  // Points at the text to compare for each item, possibly the one kept in ownTexts, which
  // therefore must not be resized after this point. Null marks a hole or undefined, which `less`
  // settles before it reads a text.
  std::vector<const MSRPText*> texts;
  if (!comparator) {
    // Failures while the texts are prepared return before anything is written back, so the array
    // keeps its order.
    if (!chargeSlots(items.size(), recorded)) {
      error = recorded;
      return;
    }
    ownTexts.resize(items.size());
    texts.assign(items.size(), nullptr);
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (isHole(items[i]) || items[i]->kind() == MSRPKind::Undefined) continue;
      texts[i] = MSRPTextOf(items[i], ownTexts[i], recorded);
      if (MSRPFailed(recorded)) {
        error = recorded;
        return;
      }
    }
  }
  // Takes positions in `items` and not values. After an error it answers false at once, which lets
  // the merges run to their end without calling the comparator again.
  auto less = [&](std::size_t ia, std::size_t ib) -> bool {
    if (MSRPFailed(recorded)) return false;
    if (!chargeSlots(1, recorded)) return false;
    const MSRPValue& a = items[ia];
    const MSRPValue& b = items[ib];
    bool ha = isHole(a), hb = isHole(b);
    // A present item sorts before a hole, and two holes are equal; the undefined test below
    // follows the same pattern.
    if (ha || hb) return !ha && hb;
    bool ua = a->kind() == MSRPKind::Undefined, ub = b->kind() == MSRPKind::Undefined;
    if (ua || ub) return !ua && ub;
    if (comparator) {
      MSRPValue result = comparator->invokeWithEvaluatedArguments({a, b}, recorded);
      if (MSRPFailed(recorded)) return false;
      double d = result->doubleValueOrError(recorded);
      if (MSRPFailed(recorded)) return false;
      // Only a negative result means less. Zero, a positive number and NaN do not, so the merge
      // leaves such a pair in its order.
      return d < 0;
    }
    const MSRPText* x = texts[ia];
    const MSRPText* y = texts[ib];
    if (!MSRPChargeComparison(x->size(), y->size(), recorded)) return false;
    return MSRPCompareTexts(*x, *y) < 0;
  };
  // The merge sort orders positions; the values follow at the end.
  std::vector<std::size_t> order(items.size()), buffer(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Works bottom-up on runs of doubling width. Five items merge as 0 with 1 and 2 with 3, then 0-1
  // with 2-3, then 0-3 with 4.
  for (std::size_t width = 1; width < order.size(); width *= 2) {
    for (std::size_t lo = 0; lo < order.size(); lo += 2 * width) {
      // Both ends are cut to the item count, so a last run without a partner is just copied
      // across.
      std::size_t mid = std::min(lo + width, order.size()), hi = std::min(lo + 2 * width, order.size());
      // The right item is taken only when strictly less than the left one, so equal items keep
      // their order and the sort is stable.
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buffer[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    // `buffer` now holds the complete pass, as each position was copied exactly once, and becomes
    // the input of the next.
    order.swap(buffer);
  }
  MSRPValues sorted;
  sorted.reserve(items.size());
  // `order` is a permutation whatever the comparator answered, so each item is moved out exactly
  // once and none is lost or doubled.
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  // Replaces the slots even after a comparator error, with the order reached so far, and
  // overwrites changes the comparator made to them meanwhile.
  elements_ = std::move(sorted);
  if (MSRPFailed(recorded)) error = recorded;
}

// Moves the slots into a local first, so the array is already empty while its elements are let go.
// Elements owned only here go to MSRPReleaseLater, this time including strings and numbers.
void MSRPArrayValue::clearReferences() {
  properties_.clear();
  MSRPValues elements = std::move(elements_);
  elements_.clear();
  for (MSRPValue& element : elements) {
    if (element && element.use_count() == 1) MSRPReleaseLater(std::move(element));
  }
}

// ---- the 21 methods ----

namespace {

using Array = std::shared_ptr<MSRPArrayValue>;

MSRPValue fail(platform::Error& error, std::int64_t code) {
  MSRPSetError(error, code);
  return MSRPUndefined();
}

// Both bounds are inclusive, so 1, 1 asks for exactly one argument.
bool countIn(const MSRPValues& args, std::size_t lo, std::size_t hi, platform::Error& error) {
  if (args.size() < lo || args.size() > hi) {
    MSRPSetError(error, kMSRPErrorArgumentCount);
    return false;
  }
  return true;
}

// Turns a script number into an integer that can be compared with slot counts. The limits matter
// because casting an infinite or huge double to an integer is undefined behaviour: 1e300 becomes
// 9e15, which later clamping brings down to the array's size.
bool integerArgument(const MSRPValue& v, std::int64_t* out, platform::Error& error) {
  double d = MSRPToInteger(v->doubleValueOrError(error));
  if (MSRPFailed(error)) return false;
  // Range-checked: beyond every slot count either way.
  *out = d >= 9.0e15 ? static_cast<std::int64_t>(9.0e15) : d <= -9.0e15 ? static_cast<std::int64_t>(-9.0e15)
                                                                          : static_cast<std::int64_t>(d);
  return true;
}

// Accepts exactly one argument, which must be a function; a null result comes with `error` set.
std::shared_ptr<MSRPFunctionValue> callbackArgument(const MSRPValues& args, platform::Error& error) {
  if (!countIn(args, 1, 1, error)) return nullptr;
  auto f = MSRPAs<MSRPFunctionValue>(args[0]);
  if (!f) MSRPSetError(error, kMSRPErrorArgumentKind);
  return f;
}

// Calls `step(value, index, result)` for each present slot; `step` returns false to stop.
template <class Step>
bool iterate(const Array& array, const MSRPValues& args, platform::Error& error, Step step) {
  auto callback = callbackArgument(args, error);
  if (!callback) return false;
  // The count is taken once, so slots the callback appends are not visited.
  std::size_t n = array->count();
  for (std::size_t i = 0; i < n; ++i) {
    if (!chargeSlots(1, error)) return false;
    // The callback may have shortened the array since the count was taken, so the index is checked
    // against the current size again.
    if (i >= array->count() || isHole(array->slots()[i])) continue;
    // Holds its own reference, which keeps the value alive if the callback overwrites or removes
    // the slot.
    MSRPValue value = array->slots()[i];
    MSRPValue result = callback->invokeWithEvaluatedArguments({value, MSRPNumber(static_cast<double>(i)), array}, error);
    if (MSRPFailed(error)) return false;
    // A step that stops by choice still counts as success; false is returned only when an error is
    // recorded, which the callers turn into undefined.
    if (!step(value, i, result)) return !MSRPFailed(error);
  }
  return true;
}

// Serves both directions through the sign of `stepBy`. Given a start value, an array with nothing
// to visit returns that value and never calls the callback.
MSRPValue reduce(const Array& array, const MSRPValues& args, bool forward, platform::Error& error) {
  if (!countIn(args, 1, 2, error)) return MSRPUndefined();
  auto callback = MSRPAs<MSRPFunctionValue>(args[0]);
  if (!callback) return fail(error, kMSRPErrorArgumentKind);
  if (args.size() == 2 && args[1]->kind() == MSRPKind::Control) return fail(error, kMSRPErrorArgumentKind);
  auto n = static_cast<std::int64_t>(array->count());
  std::int64_t i = forward ? 0 : n - 1;
  const std::int64_t stepBy = forward ? 1 : -1;
  auto inside = [&](std::int64_t k) { return k >= 0 && k < n; };
  // Looks at the live array, because the callback may have shortened it. It does not test for
  // negative positions, so `inside` must be asked first.
  auto present = [&](std::int64_t k) {
    return k < static_cast<std::int64_t>(array->count()) && !isHole(array->slots()[static_cast<std::size_t>(k)]);
  };
  MSRPValue accumulator;
  if (args.size() == 2) {
    accumulator = args[1];
  } else {
    while (inside(i) && !present(i)) i += stepBy;
    // Without a start value the first present slot in walking order supplies it, and an array of
    // nothing but holes has none. For [hole, 4, 5] going forward the accumulator starts as 4 and
    // the first call gets 5.
    if (!inside(i)) return fail(error, kMSRPErrorReduceEmpty);
    accumulator = array->slots()[static_cast<std::size_t>(i)];
    i += stepBy;
  }
  for (; inside(i); i += stepBy) {
    if (!chargeSlots(1, error)) return MSRPUndefined();
    if (!present(i)) continue;
    MSRPValue value = array->slots()[static_cast<std::size_t>(i)];
    accumulator = callback->invokeWithEvaluatedArguments({accumulator, value, MSRPNumber(static_cast<double>(i)), array},
                                                         error);
    if (MSRPFailed(error)) return MSRPUndefined();
  }
  return accumulator;
}

// Works on a copy, so the receiver stays as it is. Array arguments are opened one level and keep
// their holes, other values are appended whole: [1] with [2, 3] and 4 gives four slots.
MSRPValue concatMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  MSRPValues slots = a->slots();
  MSRPRunState& state = MSRPCurrentRunState();
  for (const MSRPValue& v : args) {
    if (v->kind() == MSRPKind::Control) return fail(error, kMSRPErrorArgumentKind);
    if (auto other = MSRPAs<MSRPArrayValue>(v)) {
      // Tested before each insertion, so the copy never grows past the slot limit.
      if (slots.size() + other->count() > state.limits.maxArraySlots) return fail(error, kMSRPErrorResourceLimit);
      slots.insert(slots.end(), other->slots().begin(), other->slots().end());
    } else {
      if (slots.size() + 1 > state.limits.maxArraySlots) return fail(error, kMSRPErrorResourceLimit);
      slots.push_back(v);
    }
  }
  if (!chargeSlots(slots.size(), error) || !state.allocate(static_cast<std::int64_t>(slots.size() * 16), error)) {
    return MSRPUndefined();
  }
  // The depth is checked because an argument may bring in elements nested deeper than the
  // receiver's own.
  return MSRPArrayValue::makeNesting(std::move(slots), error);
}

// Stops at the first result that is not true. An array with no present slot answers true, since no
// step ever ran.
MSRPValue everyMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  bool answer = true;
  bool ok = iterate(a, args, error, [&](const MSRPValue&, std::size_t, const MSRPValue& r) {
    bool truth = r->booleanValueOrError(error);
    if (MSRPFailed(error) || !truth) answer = false;
    return !MSRPFailed(error) && truth;
  });
  return ok ? MSRPBoolean(answer) : MSRPUndefined();
}

// Counterpart of everyMethod: stops at the first true result, and answers false when there was
// nothing to visit.
MSRPValue someMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  bool answer = false;
  bool ok = iterate(a, args, error, [&](const MSRPValue&, std::size_t, const MSRPValue& r) {
    bool truth = r->booleanValueOrError(error);
    if (!MSRPFailed(error) && truth) answer = true;
    return !MSRPFailed(error) && !truth;
  });
  return ok ? MSRPBoolean(answer) : MSRPUndefined();
}

// Kept values are packed together, so the result has no holes. They come from an array that
// already held them at the same depth, hence plain make.
MSRPValue filterMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  MSRPValues kept;
  bool ok = iterate(a, args, error, [&](const MSRPValue& v, std::size_t, const MSRPValue& r) {
    bool truth = r->booleanValueOrError(error);
    if (!MSRPFailed(error) && truth) kept.push_back(v);
    return !MSRPFailed(error);
  });
  return ok ? MSRPArrayValue::make(std::move(kept)) : MSRPUndefined();
}

MSRPValue forEachMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  iterate(a, args, error, [](const MSRPValue&, std::size_t, const MSRPValue&) { return true; });
  return MSRPUndefined();
}

// The callback's results may be nested to any depth, so the result goes through makeNesting.
MSRPValue mapMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  MSRPValues out;
  bool ok = iterate(a, args, error, [&](const MSRPValue&, std::size_t i, const MSRPValue& r) {
    // Indexes arrive in rising order with holes left out, so resizing to i + 1 fills the gap: for
    // [1, hole, 3] the size goes from 1 to 3 and slot 1 stays a hole.
    out.resize(i + 1, MSRPArrayValue::emptyValue());
    out[i] = r;
    return true;
  });
  return ok ? MSRPArrayValue::makeNesting(std::move(out), error) : MSRPUndefined();
}

MSRPValue hasOwnPropertyMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 1, 1, error)) return MSRPUndefined();
  MSRPText key = args[0]->stringValueOrError(error);
  if (MSRPFailed(error)) return MSRPUndefined();
  // Answered here because hasProperty would look for "length" among the named properties.
  if (key == u"length") return MSRPBoolean(true);
  bool has = a->hasProperty(args[0], error);
  return MSRPFailed(error) ? MSRPUndefined() : MSRPBoolean(has);
}

MSRPValue indexOfMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 2, error)) return MSRPUndefined();
  auto count = static_cast<std::int64_t>(a->count());
  std::int64_t start = 0;
  if (args.size() == 2) {
    if (!integerArgument(args[1], &start, error)) return MSRPUndefined();
    if (start >= count) return MSRPNumber(-1);
    // A negative start counts from the end: with 5 slots, -2 becomes 3, and -9 is raised to 0 so
    // that the whole array is searched.
    if (start < 0) start = std::max<std::int64_t>(start + count, 0);
  }
  std::int64_t i = a->indexOfValue(args.empty() ? MSRPUndefined() : args[0], start, error);
  return MSRPFailed(error) ? MSRPUndefined() : MSRPNumber(static_cast<double>(i));
}

MSRPValue lastIndexOfMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 2, error)) return MSRPUndefined();
  auto count = static_cast<std::int64_t>(a->count());
  std::int64_t start = count - 1;
  if (args.size() == 2) {
    double d = args[1]->doubleValueOrError(error);
    if (MSRPFailed(error)) return MSRPUndefined();
    // A NaN start leaves the search beginning at the last slot, as if no start had been given.
    if (!std::isnan(d)) {
      if (!integerArgument(args[1], &start, error)) return MSRPUndefined();
      if (start < 0) start += count;
      // Still negative after adding the count means a place before the first slot: with 5 slots,
      // -9 becomes -4 and nothing can match.
      if (start < 0) return MSRPNumber(-1);
      start = std::min(start, count - 1);
    }
  }
  std::int64_t i = a->lastIndexOfValue(args.empty() ? MSRPUndefined() : args[0], start, error);
  return MSRPFailed(error) ? MSRPUndefined() : MSRPNumber(static_cast<double>(i));
}

// Without an argument the separator is a comma, while an explicit undefined or null joins with
// nothing between: [1, 2] gives "12".
MSRPValue joinMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 1, error)) return MSRPUndefined();
  MSRPText separator = u",";
  if (!args.empty()) {
    MSRPKind k = args[0]->kind();
    if (k == MSRPKind::Undefined || k == MSRPKind::Null) {
      separator.clear();
    } else {
      separator = args[0]->stringValueOrError(error);
      if (MSRPFailed(error)) return MSRPUndefined();
    }
  }
  MSRPText text = a->stringValueWithSeparator(separator, error);
  return MSRPFailed(error) ? MSRPUndefined() : MSRPString(std::move(text), error);
}

// An empty array gives undefined without an error. The last value is copied out before its slot
// goes.
MSRPValue popMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 0, error) || a->count() == 0) return MSRPUndefined();
  MSRPValue last = a->slots().back();
  a->mutableSlots().pop_back();
  return readSlot(last);
}

MSRPValue shiftMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 0, error) || a->count() == 0) return MSRPUndefined();
  // Taking the front slot moves the others down by one, so the cost is the whole length, whereas
  // pop charges nothing.
  if (!chargeSlots(a->count(), error)) return MSRPUndefined();
  MSRPValue first = a->slots().front();
  a->mutableSlots().erase(a->mutableSlots().begin());
  return readSlot(first);
}

MSRPValue pushMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!a->appendSlots(args, error)) return MSRPUndefined();
  return MSRPNumber(static_cast<double>(a->count()));
}

// A splice at 0 that deletes nothing. Its returned list is empty either way, so success is read
// from `error`.
MSRPValue unshiftMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  a->splice(0, 0, args, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  return MSRPNumber(static_cast<double>(a->count()));
}

MSRPValue reduceMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  return reduce(a, args, true, error);
}
MSRPValue reduceRightMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  return reduce(a, args, false, error);
}

// Reverses in place, holes included, and returns the same array and not a copy.
MSRPValue reverseMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 0, error) || !chargeSlots(a->count(), error)) return MSRPUndefined();
  std::reverse(a->mutableSlots().begin(), a->mutableSlots().end());
  return a;
}

// Negative positions count from the end: with 5 slots, -3 and -1 become 2 and 4, which copies two
// slots.
MSRPValue sliceMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 2, error)) return MSRPUndefined();
  auto count = static_cast<std::int64_t>(a->count());
  std::int64_t start = 0, end = count;
  if (!args.empty()) {
    if (!integerArgument(args[0], &start, error)) return MSRPUndefined();
    if (start < 0) start += count;
    start = std::clamp<std::int64_t>(start, 0, count);
  }
  if (args.size() == 2) {
    if (!integerArgument(args[1], &end, error)) return MSRPUndefined();
    if (end < 0) end += count;
    // The end is kept at or after the start, so the length passed on is never negative; 4 and 1
    // give an empty array.
    end = std::min(std::max(end, start), count);
  }
  MSRPValues slots = a->subarray(start, end - start);
  if (!chargeSlots(slots.size(), error) ||
      !MSRPCurrentRunState().allocate(static_cast<std::int64_t>(slots.size() * 16), error)) {
    return MSRPUndefined();
  }
  return MSRPArrayValue::make(std::move(slots));
}

MSRPValue sortMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr& scope, platform::Error& error) {
  if (!countIn(args, 0, 1, error)) return MSRPUndefined();
  // Comes before the comparator is looked at, so with no more than one slot even an argument that
  // is not a function passes without an error.
  if (a->count() <= 1) return a;
  std::shared_ptr<MSRPFunctionValue> comparator;
  if (!args.empty()) {
    comparator = MSRPAs<MSRPFunctionValue>(args[0]);
    if (!comparator) {
      MSRPSetError(error, kMSRPErrorArgumentKind);
      // Returns the array together with the error; evaluateCommand lets this result through for
      // sort.
      return a;
    }
  }
  a->sortUsingFunctionValue(comparator, scope, error);
  return a;
}

// No arguments remove nothing and give a new empty array; a start alone removes everything from
// there to the end.
MSRPValue spliceMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (args.empty()) return MSRPArrayValue::make();
  auto count = static_cast<std::int64_t>(a->count());
  std::int64_t start = 0;
  if (!integerArgument(args[0], &start, error)) return MSRPUndefined();
  if (start < 0) start += count;
  start = std::clamp<std::int64_t>(start, 0, count);
  std::int64_t deleteCount = count - start;
  if (args.size() >= 2) {
    if (!integerArgument(args[1], &deleteCount, error)) return MSRPUndefined();
    deleteCount = std::clamp<std::int64_t>(deleteCount, 0, count - start);
  }
  // The values to insert begin at the third argument. With fewer than three, both iterators are
  // the end and the list is empty.
  MSRPValues add(args.size() > 2 ? args.begin() + 2 : args.end(), args.end());
  MSRPValues removed = a->splice(start, deleteCount, add, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  return MSRPArrayValue::make(std::move(removed));
}

MSRPValue toStringMethod(const Array& a, const MSRPValues& args, const MSRPScopePtr&, platform::Error& error) {
  if (!countIn(args, 0, 0, error)) return MSRPUndefined();
  MSRPText text = a->stringValueOrError(error);
  return MSRPFailed(error) ? MSRPUndefined() : MSRPString(std::move(text), error);
}

}  // namespace

// The table that decides which built-in names exist. Handlers share one signature and receive
// arguments already evaluated, so a new method needs only its function and an entry here.
MSRPArrayCommandEvaluator::MSRPArrayCommandEvaluator()
    : handlers_{
          {u"concat", concatMethod},   {u"every", everyMethod},         {u"filter", filterMethod},
          {u"forEach", forEachMethod}, {u"hasOwnProperty", hasOwnPropertyMethod},
          {u"indexOf", indexOfMethod}, {u"join", joinMethod},           {u"lastIndexOf", lastIndexOfMethod},
          {u"map", mapMethod},         {u"pop", popMethod},             {u"push", pushMethod},
          {u"reduce", reduceMethod},   {u"reduceRight", reduceRightMethod}, {u"reverse", reverseMethod},
          {u"shift", shiftMethod},     {u"slice", sliceMethod},         {u"some", someMethod},
          {u"sort", sortMethod},       {u"splice", spliceMethod},       {u"toString", toStringMethod},
          {u"unshift", unshiftMethod},
      } {}

// Created on first use, which C++ makes safe between threads, and deliberately never deleted, so
// it stays usable while static objects are being destroyed.
const MSRPArrayCommandEvaluator& MSRPArrayCommandEvaluator::sharedInstance() {
  static const MSRPArrayCommandEvaluator* instance = new MSRPArrayCommandEvaluator();
  return *instance;
}

MSRPValue MSRPArrayCommandEvaluator::evaluateCommand(const MSRPText& name, const std::shared_ptr<MSRPArrayValue>& array,
                                                     const MSRPValues& arguments, const MSRPScopePtr& scope,
                                                     platform::Error& error) const {
  auto it = handlers_.find(name);
  // The name is resolved before the arguments are evaluated, so calling an unknown method has none
  // of the arguments' side effects.
  if (it == handlers_.end()) return fail(error, kMSRPErrorNoMethod);
  MSRPValues values = MSRPEvaluateStatementList(arguments, scope, error);
  if (MSRPFailed(error)) return MSRPUndefined();
  MSRPValue result = it->second(array, values, scope, error);
  // After an error results are replaced by undefined, except for sort, whose handler can return
  // the array along with the error.
  if (MSRPFailed(error) && name != u"sort") return MSRPUndefined();
  return result;
}

MSRPValue MSRPArrayValue::applyWithName(const MSRPText& name, const MSRPValues& arguments, const MSRPScopePtr& scope,
                                        platform::Error& error) {
  // A property stored on the array hides the built-in method of the same name. If it is not a
  // function the call fails and does not fall back to the built-in.
  if (properties_.hasName(name)) {
    auto function = MSRPAs<MSRPFunctionValue>(properties_.valueForName(name));
    if (!function) return fail(error, kMSRPErrorNoMethod);
    // Arguments are passed on unevaluated together with the scope; on the built-in path
    // evaluateCommand evaluates them.
    return function->invokeWithArguments(arguments, scope, error);
  }
  // shared_from_this needs the array to be owned by a shared_ptr already, as it is when it comes
  // from make.
  return MSRPArrayCommandEvaluator::sharedInstance().evaluateCommand(
      name, std::static_pointer_cast<MSRPArrayValue>(shared_from_this()), arguments, scope, error);
}

}  // namespace analytics
