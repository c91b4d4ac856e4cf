// Fetch predicates: equality, IN, greater than, is-nil, AND, and case- and diacritic-insensitive
// contains. Values are always bound as parameters when a predicate reaches SQL, never spliced in.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/coredata/object_id.h"
#include "platform/foundation/value.h"

namespace platform {

class Predicate {
 public:
  enum class Op { Equal, EqualObject, In, GreaterThan, IsNil, ContainsCD, And };

  // key == value (nil never equals anything; use isNil)
  static Predicate equal(std::string key, Value value);
  // to-one key == record
  static Predicate equal(std::string key, const ManagedObjectID& object);
  // key IN values
  static Predicate in(std::string key, Array values);
  // key > value
  static Predicate greaterThan(std::string key, Value value);
  // key == nil
  static Predicate isNil(std::string key);
  // key CONTAINS[cd] text
  static Predicate containsCD(std::string key, std::string text);

  friend Predicate operator&&(const Predicate& a, const Predicate& b);

  Op op() const { return node_->op; }
  const std::string& key() const { return node_->key; }
  const Value& value() const { return node_->value; }
  const Array& values() const { return node_->values; }
  const ManagedObjectID& object() const { return node_->object; }
  const std::vector<Predicate>& operands() const { return node_->operands; }

 private:
  struct Node {
    Op op;
    std::string key;
    Value value;
    Array values;
    ManagedObjectID object;
    std::vector<Predicate> operands;
  };
  explicit Predicate(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct SortDescriptor {
  std::string key;
  bool ascending = true;
};

struct FetchRequest {
  explicit FetchRequest(std::string entityName, std::optional<Predicate> predicate = std::nullopt,
                        std::vector<SortDescriptor> sortDescriptors = {})
      : entityName(std::move(entityName)),
        predicate(std::move(predicate)),
        sortDescriptors(std::move(sortDescriptors)) {}

  std::string entityName;
  std::optional<Predicate> predicate;
  // Applied in order; without any, records come in store order (the order they were inserted).
  std::vector<SortDescriptor> sortDescriptors;
};

}  // namespace platform
