/*
 * Decides in memory whether one record's state satisfies a predicate, and orders two values.
 * evaluate resolves the predicate's key to an index through the entity description, reads the slot
 * at that index in the state, and calls itself for the operands of And. A key of the wrong sort
 * throws std::invalid_argument once evaluation reaches it, instead of counting as no match.
 */
#include "platform/coredata/src/evaluate.h"

#include <stdexcept>

#include "platform/coredata/src/text_fold.h"
#include "platform/foundation/utf16.h"

namespace platform::coredata {

namespace {

bool isNilLike(const Value& v) { return v.isNil() || v.isNullObject(); }

// Nil against nil is false too, so In with the candidates {nil, 3} does not match a nil attribute.
bool equalValues(const Value& a, const Value& b) {
  if (isNilLike(a) || isNilLike(b)) return false;
  return a == b;
}

// The result refers into `state` and lives no longer than it does. The state's attributes must be
// in the entity's declared order.
const Value& attribute(const EntityDescription& entity, const ObjectState& state, const std::string& key) {
  auto index = entity.attributeIndex(key);
  if (!index) throw std::invalid_argument("No attribute " + key + " in " + entity.name());
  return state.attributes[*index];
}

const ManagedObjectID& toOne(const EntityDescription& entity, const ObjectState& state, const std::string& key) {
  auto index = entity.relationshipIndex(key);
  if (!index || entity.relationships()[*index].toMany) {
    throw std::invalid_argument("No to-one relationship " + key + " in " + entity.name());
  }
  return state.relationships[*index].target;
}

}  // namespace

int compareValues(const Value& a, const Value& b) {
  bool aNil = isNilLike(a), bNil = isNilLike(b);
  if (aNil || bNil) return aNil == bNil ? 0 : (aNil ? -1 : 1);
  if (a.isNumber() && b.isNumber()) {
    // Integers of one kind skip the double path below, which would make neighbours beyond 2^53
    // tie. Mixed kinds take it: integer 2 against 2.5 gives -1.
    if (a.isInteger() && b.isInteger() && a.kind() == b.kind()) {
      auto x = a.longLongValue(), y = b.longLongValue();
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    double x = a.doubleValue(), y = b.doubleValue();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a.isString() && b.isString()) {
    int c = compareUTF16(a.asString(), b.asString());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (a.isDate() && b.isDate()) {
    auto x = a.asDate(), y = b.asDate();
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  // Kinds without a common order, such as a string and a number, tie, so GreaterThan between them
  // is false.
  return 0;
}

bool evaluate(const Predicate& predicate, const EntityDescription& entity, const ObjectState& state) {
  switch (predicate.op()) {
    case Predicate::Op::Equal:
      return equalValues(attribute(entity, state, predicate.key()), predicate.value());
    case Predicate::Op::EqualObject:
      return toOne(entity, state, predicate.key()) == predicate.object();
    case Predicate::Op::In: {
      const Value& v = attribute(entity, state, predicate.key());
      for (const auto& candidate : predicate.values()) {
        if (equalValues(v, candidate)) return true;
      }
      return false;
    }
    case Predicate::Op::GreaterThan: {
      const Value& v = attribute(entity, state, predicate.key());
      // Needed because compareValues ranks nil lowest: 5 against nil gives 1 and would count as
      // greater.
      if (isNilLike(v) || isNilLike(predicate.value())) return false;
      return compareValues(v, predicate.value()) > 0;
    }
    case Predicate::Op::IsNil:
      // The key may name an attribute or a to-one relationship; a to-many key throws in toOne.
      if (entity.attributeIndex(predicate.key())) return isNilLike(attribute(entity, state, predicate.key()));
      return !toOne(entity, state, predicate.key()).isValid();
    case Predicate::Op::ContainsCD: {
      const Value& v = attribute(entity, state, predicate.key());
      return v.isString() && containsIgnoringCaseAndDiacritics(v.asString(), predicate.value().asString());
    }
    case Predicate::Op::And:
      // Stops at the first false operand, so a bad key in a later one goes unnoticed; no operands
      // at all gives true.
      for (const auto& operand : predicate.operands()) {
        if (!evaluate(operand, entity, state)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace platform::coredata
