/*
 * Builds the condition trees that the SQLite store compiles to SQL. Each factory fills the Node
 * slots its operation reads, leaves the rest empty and shares the node as const; operator&& joins
 * such nodes under one And.
 */
#include "platform/coredata/predicate.h"

namespace platform {

Predicate Predicate::equal(std::string key, Value value) {
  return Predicate(std::make_shared<const Node>(Node{Op::Equal, std::move(key), std::move(value), {}, {}, {}}));
}

// A null object is a valid argument: the SQLite store compiles it to IS NULL, since = ? bound to
// null would match no row.
Predicate Predicate::equal(std::string key, const ManagedObjectID& object) {
  return Predicate(std::make_shared<const Node>(Node{Op::EqualObject, std::move(key), {}, {}, object, {}}));
}

Predicate Predicate::in(std::string key, Array values) {
  return Predicate(std::make_shared<const Node>(Node{Op::In, std::move(key), {}, std::move(values), {}, {}}));
}

Predicate Predicate::greaterThan(std::string key, Value value) {
  return Predicate(std::make_shared<const Node>(Node{Op::GreaterThan, std::move(key), std::move(value), {}, {}, {}}));
}

Predicate Predicate::isNil(std::string key) {
  return Predicate(std::make_shared<const Node>(Node{Op::IsNil, std::move(key), {}, {}, {}, {}}));
}

Predicate Predicate::containsCD(std::string key, std::string text) {
  return Predicate(
      std::make_shared<const Node>(Node{Op::ContainsCD, std::move(key), Value(std::move(text)), {}, {}, {}}));
}

// Splices the operands of an And instead of nesting it: (a && b) && c gives one And over a, b, c,
// in that order.
Predicate operator&&(const Predicate& a, const Predicate& b) {
  std::vector<Predicate> operands;
  for (const Predicate* p : {&a, &b}) {
    if (p->op() == Predicate::Op::And) {
      operands.insert(operands.end(), p->operands().begin(), p->operands().end());
    } else {
      operands.push_back(*p);
    }
  }
  return Predicate(std::make_shared<const Predicate::Node>(
      Predicate::Node{Predicate::Op::And, {}, {}, {}, {}, std::move(operands)}));
}

}  // namespace platform
