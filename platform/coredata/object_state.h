// The stored form of one record: its attribute values and its relationships by identifier.
#pragma once

#include <vector>

#include "platform/coredata/object_id.h"
#include "platform/foundation/value.h"

namespace platform {

struct RelationshipState {
  ManagedObjectID target;                // to-one
  std::vector<ManagedObjectID> targets;  // to-many, in order
  bool loaded = false;                   // to-many: whether `targets` was read yet
};

struct ObjectState {
  std::vector<Value> attributes;  // by attribute index; nil = no value
  std::vector<RelationshipState> relationships;

  static ObjectState empty(const EntityDescription& entity) {
    ObjectState s;
    s.attributes.resize(entity.attributes().size());
    s.relationships.resize(entity.relationships().size());
    return s;
  }
};

}  // namespace platform

namespace platform {

// One record as a fetch answers it.
struct ObjectRow {
  ManagedObjectID id;
  ObjectState state;
};

// One record of a save, as the store writes it.
struct StoreChange {
  enum class Kind { Insert, Update, Delete };
  Kind kind;
  ManagedObjectID id;
  const ObjectState* state;
  const std::vector<bool>* changed;  // per property: what an update writes
};

}  // namespace platform
