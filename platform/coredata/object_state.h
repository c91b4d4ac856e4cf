// The stored form of one record: its attribute values and its relationships by identifier.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/coredata/object_id.h"
#include "platform/foundation/error.h"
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
  // The store the record was last read from or written to, by the coordinator's count of stores
  // opened; 0 for a record never stored. A row missing from that same store was deleted by another
  // writer; one missing from an earlier store vanished with it.
  std::uint64_t storeGeneration = 0;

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
  // The references as the store writes them, when they are not the state's own; null otherwise.
  const std::vector<RelationshipState>* relationships = nullptr;
  // A delete made only because a delete rule cascaded to the record from one this save deletes: the
  // store deletes it only where its file still holds it under that record (see SQLiteStore::write).
  bool byRule = false;
};

// What a save did beyond writing each record to its own row.
struct StoreWriteResult {
  std::uint64_t storeGeneration = 0;  // the store written
  // Records written under another key of their own: new records, whose temporary key the save made
  // permanent, and records held from an earlier store written whole into a fresh row of this one.
  std::vector<std::pair<ManagedObjectID, ManagedObjectID>> renumbered;
  // Records whose changes went into another row holding the same unique key, and that row.
  std::vector<std::pair<ManagedObjectID, ManagedObjectID>> merged;
  // Records not written: updated ones whose row another writer had deleted, and new members of a
  // record that is gone (they would be orphans).
  std::vector<ManagedObjectID> dropped;
  // Records whose changes the file refused (a unique key another row holds, a value it cannot take,
  // a rule of its own): set aside, with why; the rest of the save was written.
  std::vector<std::pair<ManagedObjectID, Error>> refused;
  // Rows the delete rules took with a record this save deleted beyond the save's own deletes: what the
  // file held under it when the save was written (rows other writers added or moved there among them).
  std::vector<ManagedObjectID> deletedByRule;
  // Deletes by a rule (StoreChange::byRule) not written: the file held the record elsewhere by then.
  std::vector<ManagedObjectID> spared;
  // Records written with a reference other than the one they held: to the row its record moved to,
  // or emptied because the record is gone. By the identifier they are written under.
  std::vector<ManagedObjectID> rewritten;
};

}  // namespace platform
