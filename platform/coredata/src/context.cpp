/*
 * Keeps one context's records, tracks their changes and passes those changes one level down: a
 * child context hands them to its parent, a context without a parent writes them to the store
 * through the coordinator. Lookups go the same way, from the records held here to moved keys to
 * that lower level. registered_ holds records weakly, while changes_ holds edited ones strongly
 * until they are saved. Setting one side of a relationship also adjusts its inverse. A save runs
 * the willSave hooks, merges inserts with equal unique keys, passes the changes on, takes over new
 * keys and then runs didSave.
 */
#include "platform/coredata/context.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/coredata/errors.h"
#include "platform/coredata/src/new_keys.h"
#include "platform/coredata/src/evaluate.h"
#include "platform/foundation/format.h"

namespace platform {

namespace {

constexpr const char* kPrivateQueueLabel = "platform.coredata.private-context";
constexpr const char* kNoRecordText = "No record with the identifier %s.";
// The registry is swept once it holds this many entries, and again each time it has doubled.
constexpr std::size_t kFirstPrune = 1024;

// The number goes in as its raw bytes, so each one takes nine characters with its tag and needs no
// separator. The text may contain zero bytes and depends on the machine's byte order, so it serves
// as a key in memory and not as something to store or show.
void appendNumber(std::string& text, char tag, std::int64_t number) {
  text += tag;
  text.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// The constraint's values of a record as one text, equal for equal values; nothing when one of them is
// absent.
std::optional<std::string> uniquenessKey(const EntityDescription& e, const std::vector<std::string>& constraint,
                                         const ObjectState& state) {
  std::string text;
  for (const auto& property : constraint) {
    if (auto a = e.attributeIndex(property)) {
      const Value& v = state.attributes[*a];
      if (v.isNil() || v.isNullObject()) return std::nullopt;
      if (v.isInteger()) {
        appendNumber(text, 'i', v.longLongValue());
      } else {
        // Texts vary in length, so a closing mark keeps neighbours apart: without it the pairs
        // ("as", "b") and ("a", "sb") could run together into the same key.
        text += 's' + v.description() + '\x1f';
      }
    } else {
      // A property that is not an attribute must be a relationship here, because the model rejects
      // constraints with unknown properties. The target's number is enough without its entity,
      // since the relationship fixes the destination entity.
      const auto& target = state.relationships[*e.relationshipIndex(property)].target;
      if (!target) return std::nullopt;
      appendNumber(text, '@', target.number());
    }
  }
  return text;
}

// Expects a record for which uniquenessKey gave a key: a nil value would make a condition that
// matches nothing. The constraint must name at least one property, or there is no predicate to
// return.
Predicate uniquenessPredicate(const EntityDescription& e, const std::vector<std::string>& constraint,
                              const ObjectState& state) {
  std::optional<Predicate> predicate;
  for (const auto& property : constraint) {
    auto a = e.attributeIndex(property);
    Predicate part = a ? Predicate::equal(property, state.attributes[*a])
                       : Predicate::equal(property, state.relationships[*e.relationshipIndex(property)].target);
    predicate = predicate ? (*predicate && part) : part;
  }
  return *predicate;
}

bool constraintHasRelationship(const EntityDescription& e, const std::vector<std::string>& constraint) {
  return std::any_of(constraint.begin(), constraint.end(),
                     [&](const auto& p) { return e.relationshipIndex(p).has_value(); });
}

// Keeps the first occurrence and the order of the rest: 3, 5, 3, 7 becomes 3, 5, 7. Identifiers
// compare by entity and number, so the temporary flag does not tell two entries apart.
void dedupe(std::vector<ManagedObjectID>& ids) {
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> seen;
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](const auto& id) { return !seen.insert(id).second; }), ids.end());
}

}  // namespace

// The model is read through the member coordinator_, as the parameter has been moved from by then.
// This needs coordinator_ to be initialised before model_.
ManagedObjectContext::ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                                           std::shared_ptr<ManagedObjectContext> parent,
                                           std::shared_ptr<DispatchQueue> queue)
    : coordinator_(std::move(coordinator)),
      parent_(std::move(parent)),
      queue_(std::move(queue)),
      model_(coordinator_->managedObjectModel()),
      pruneAt_(kFirstPrune) {
  // A child may hold keys that move while it lives: the coordinator keeps those moves until it ends.
  if (parent_) childMark_ = coordinator_->childContextBegins();
}

ManagedObjectContext::~ManagedObjectContext() {
  if (parent_) coordinator_->childContextEnds(childMark_);
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::mainQueueContext(
    std::shared_ptr<PersistentStoreCoordinator> coordinator) {
  return std::shared_ptr<ManagedObjectContext>(
      new ManagedObjectContext(std::move(coordinator), nullptr, DispatchQueue::main()));
}

std::shared_ptr<ManagedObjectContext> ManagedObjectContext::privateQueueContext(
    std::shared_ptr<ManagedObjectContext> parent) {
  // Copied out before the call below moves from parent: the order in which arguments are evaluated
  // is not fixed, so reading parent->coordinator_ in the same call could go through a pointer that
  // is already empty.
  auto coordinator = parent->coordinator_;
  return std::shared_ptr<ManagedObjectContext>(
      new ManagedObjectContext(std::move(coordinator), std::move(parent), DispatchQueue::serial(kPrivateQueueLabel)));
}

void ManagedObjectContext::perform(std::function<void()> block) { queue_->async(std::move(block)); }

// Opens a read scope for a child context only; for a context without a parent the pointer stays
// null and both ends do nothing. The pointer owns nothing, so the context must outlive the scope.
ManagedObjectContext::ReadScope::ReadScope(const ManagedObjectContext& context)
    : coordinator_(context.parent_ ? context.coordinator_.get() : nullptr) {
  if (coordinator_) coordinator_->beginReadScope();
}

ManagedObjectContext::ReadScope::~ReadScope() {
  if (coordinator_) coordinator_->endReadScope();
}

// ---- records

std::shared_ptr<ManagedObject> ManagedObjectContext::insertNewObject(std::string_view entityName) {
  const EntityDescription* entity = model_.entity(entityName);
  if (!entity) throw std::invalid_argument("No entity " + std::string(entityName));
  auto object = entity->makeObject();
  object->entity_ = entity;
  // Taken from the coordinator, which the contexts share, and lying above the store's keys.
  // Identifiers compare without the temporary flag, so a temporary number equal to a stored key
  // would make two records one.
  object->number_ = coordinator_->temporaryNumber();
  object->temporary_ = true;
  object->context_ = weak_from_this();
  object->state_ = ObjectState::empty(*entity);
  // A new record has nothing below this context to read, so its lists count as read and empty.
  // Otherwise related() would ask the parent or the store for a record they do not know.
  for (auto& r : object->state_.relationships) r.loaded = true;
  object->changed_.assign(entity->propertyCount(), false);
  object->status_ = ManagedObject::Status::Inserted;
  registerObject(object);
  // This strong reference keeps the new record alive until it is saved, even if the caller lets go
  // of it.
  changes_[entity][object->number_] = object;
  return object;
}

// Answers null both for an unknown identifier and for a record that nobody holds any more. Unlike
// objectWithID it neither follows moved keys nor hides deleted records, which the save code relies
// on.
ManagedObjectContext::ObjectPtr ManagedObjectContext::registered(const ManagedObjectID& id) const {
  auto it = registered_.find(id);
  return it == registered_.end() ? nullptr : it->second.lock();
}

void ManagedObjectContext::registerObject(const ObjectPtr& object) {
  // Swept before the new entry goes in. A sweep erases entries, so do not keep an iterator into
  // registered_ across a call that may register a record.
  if (registered_.size() >= pruneAt_) pruneRegistry();
  registered_[object->objectID()] = object;
  // Only a child has to watch its temporary keys, since they become permanent in a save it takes
  // no part in. The main context gets its new keys directly, in settleWrite.
  if (object->temporary_ && parent_) temporaries_.insert(object->objectID());
}

void ManagedObjectContext::pruneRegistry() {
  std::erase_if(registered_, [](const auto& entry) { return entry.second.expired(); });
  // Goes second, because it tests against the registry just swept. With 1500 records left the next
  // sweep comes at 3000 entries; with 200 left it comes at 1024, so the cost of sweeping stays
  // small per record added.
  std::erase_if(temporaries_, [this](const auto& id) { return !registered_.count(id); });
  pruneAt_ = std::max(kFirstPrune, 2 * registered_.size());
}

// Moves records held under a temporary key to the permanent key a save has since given them, and
// corrects the references to them. Lookups, fetches, deletes and saves call it first; without it a
// row that arrives under the permanent key would become a second object for the same record.
void ManagedObjectContext::learnPermanentKeys() {
  if (temporaries_.empty()) return;
  const std::uint64_t moves = coordinator_->moveCount();
  if (moves == movesSeen_) return;
  // The count was read before the scan, so a move recorded while the scan runs still differs from
  // movesSeen_ and is picked up by the next call.
  movesSeen_ = moves;
  std::vector<std::pair<ObjectPtr, ManagedObjectID>> learnt;
  for (auto it = temporaries_.begin(); it != temporaries_.end();) {
    auto o = registered(*it);
    if (!o || !o->temporary_) {
      it = temporaries_.erase(it);
      continue;
    }
    // Left alone when this context holds another record under that key.
    if (auto into = coordinator_->mergedInto(*it); into && !registered(*into)) learnt.emplace_back(o, *into);
    ++it;
  }
  if (learnt.empty()) return;
  // The moves are applied after the scan because rekey erases from temporaries_, which the loop
  // above walks. Each old identifier is noted before rekey changes it.
  std::unordered_map<ManagedObjectID, ManagedObjectID, ManagedObjectIDHash> moved;
  for (const auto& [o, into] : learnt) {
    moved[o->objectID()] = into;
    // A change not pushed yet goes on under the new key.
    if (auto c = changes_.find(o->entity_); c != changes_.end() && c->second.erase(o->number_)) {
      // changes_ is keyed by number, so the entry has to move as well, and before rekey overwrites
      // the old number that finds it.
      c->second[into.number()] = o;
    }
    rekey(o, into);
  }
  for (auto& [id, entry] : registered_) {
    auto o = entry.lock();
    if (!o) continue;
    for (auto& r : o->state_.relationships) {
      if (auto it = moved.find(r.target); r.target && it != moved.end()) r.target = it->second;
      bool changed = false;
      for (auto& t : r.targets) {
        if (auto it = moved.find(t); it != moved.end()) {
          t = it->second;
          changed = true;
        }
      }
      // A list can hold the temporary key and the permanent one at once, for example when it was
      // read again after the save; rewritten, they are the same entry twice.
      if (changed) dedupe(r.targets);
    }
  }
}

// A record already held here wins over the row: its state, with changes not yet saved, is kept and
// the row's values are ignored. Otherwise a fetch would overwrite edits. The caller must hold the
// result, since a clean record has no other owner in this context.
ManagedObjectContext::ObjectPtr ManagedObjectContext::materialize(const ObjectRow& row) {
  if (auto existing = registered(row.id)) return existing;
  const auto* entity = row.id.entity();
  auto object = entity->makeObject();
  object->entity_ = entity;
  object->number_ = row.id.number();
  object->temporary_ = row.id.isTemporaryID();
  object->context_ = weak_from_this();
  object->state_ = row.state;
  object->changed_.assign(entity->propertyCount(), false);
  registerObject(object);
  return object;
}

// In a child the parent's record is looked up and its state copied inside performAndWait, so that
// the child never touches an object of the parent. The row carries the identifier the parent
// found, which can differ from the one asked for if the key has moved.
std::optional<ObjectRow> ManagedObjectContext::baseRow(const ManagedObjectID& id, Error* error) {
  if (parent_) {
    return parent_->performAndWait([&]() -> std::optional<ObjectRow> {
      auto o = parent_->objectWithID(id);
      if (!o) return std::nullopt;
      return ObjectRow{o->objectID(), o->state_};
    });
  }
  auto state = coordinator_->loadRow(id, error);
  if (!state) return std::nullopt;
  return ObjectRow{ManagedObjectID(id.entity(), id.number(), false), std::move(*state)};
}

std::shared_ptr<ManagedObject> ManagedObjectContext::objectWithID(const ManagedObjectID& id) {
  if (!id) return nullptr;
  learnPermanentKeys();
  auto it = registered_.find(id);
  if (it != registered_.end()) {
    // A record deleted here answers null at once. Going on to the parent or the store would bring
    // it back, as they do not know of the delete until the save.
    if (auto o = it->second.lock()) return o->isDeleted() ? nullptr : o;
    registered_.erase(it);
  }
  // Comes after the registry, so a record still held under its old key is found as it is. The call
  // repeats under the new key and so follows a chain of moves, for example from a temporary key to
  // a row and on to the row that one was merged into.
  if (auto merged = coordinator_->mergedInto(id)) return objectWithID(*merged);
  auto row = baseRow(id, nullptr);
  return row ? materialize(*row) : nullptr;
}

std::optional<std::vector<ObjectRow>> ManagedObjectContext::baseRowsByID(const std::vector<ManagedObjectID>& ids,
                                                                         Error* error) {
  if (parent_) {
    return parent_->performAndWait([&] {
      // Not used by name, but it must live until the loop is done: it keeps the records read in
      // the batch alive while their states are copied. Records that are not found are left out, so
      // the answer can be shorter than ids.
      auto held = parent_->prefetch(ids);
      std::vector<ObjectRow> rows;
      rows.reserve(ids.size());
      for (const auto& id : ids) {
        if (auto o = parent_->objectWithID(id)) rows.push_back(ObjectRow{o->objectID(), o->state_});
      }
      return std::optional(std::move(rows));
    });
  }
  return coordinator_->loadRows(ids, error);
}

// Reads the records not yet held in one batch, so that the objectWithID calls that follow find
// them in the registry. The caller must keep the returned vector for as long as it does those
// lookups, or the records expire at once. With 4, 7 and 9 wanted and 7 held, one read fetches 4
// and 9. If the batch fails, the lookups read one by one.
std::vector<ManagedObjectContext::ObjectPtr> ManagedObjectContext::prefetch(const std::vector<ManagedObjectID>& ids) {
  std::vector<ManagedObjectID> missing;
  for (const auto& id : ids) {
    if (id && !registered(id)) missing.push_back(id);
  }
  std::vector<ObjectPtr> held;
  if (missing.size() < 2) return held;  // one record reads as cheaply on its own
  dedupe(missing);
  auto rows = baseRowsByID(missing, nullptr);
  if (!rows) return held;
  held.reserve(rows->size());
  for (const auto& row : *rows) held.push_back(materialize(row));
  return held;
}

std::shared_ptr<ManagedObject> ManagedObjectContext::existingObjectWithID(const ManagedObjectID& id, Error* error) {
  auto o = objectWithID(id);
  if (!o && error) {
    *error = Error(NSCocoaErrorDomain, NSManagedObjectReferentialIntegrityError,
                   {{std::string(NSLocalizedDescriptionKey), format(kNoRecordText, id.description())}});
  }
  return o;
}

std::optional<std::vector<ManagedObjectID>> ManagedObjectContext::baseRelated(const ManagedObjectID& id,
                                                                              std::size_t relationship, Error* error) {
  if (parent_) {
    return parent_->performAndWait([&]() -> std::optional<std::vector<ManagedObjectID>> {
      auto o = parent_->objectWithID(id);
      // A record the parent does not have, or has deleted, has an empty list here; that is not
      // reported as an error.
      if (!o) return std::vector<ManagedObjectID>{};
      return parent_->related(*o, relationship);
    });
  }
  return coordinator_->loadRelated(id, relationship, error);
}

// Reads a to-many list on first use and keeps it in the record. The result refers to the record's
// own list, which edits and new keys rewrite, so a caller that looks up or changes records while
// walking it must take a copy.
const std::vector<ManagedObjectID>& ManagedObjectContext::related(ManagedObject& object, std::size_t relationship) {
  auto& r = object.state_.relationships[relationship];
  if (!r.loaded) {
    r.targets = baseRelated(object.objectID(), relationship, nullptr).value_or(std::vector<ManagedObjectID>{});
    r.loaded = true;
  }
  return r.targets;
}

std::vector<ManagedObjectContext::ObjectPtr> ManagedObjectContext::relatedObjects(ManagedObject& object,
                                                                                   std::size_t relationship) {
  // A copy: looking the records up may teach this context new keys, which rewrites the list itself (and
  // makes a temporary key and the key it went to one entry). Taught first, and a record that a save
  // elsewhere merges meanwhile is listed once.
  learnPermanentKeys();
  const std::vector<ManagedObjectID> ids = related(object, relationship);
  auto held = prefetch(ids);
  std::vector<ObjectPtr> out;
  out.reserve(ids.size());
  std::unordered_set<const ManagedObject*> listed;
  for (const auto& id : ids) {
    auto o = objectWithID(id);
    if (o && listed.insert(o.get()).second) out.push_back(std::move(o));
  }
  return out;
}

// ---- changes

void ManagedObjectContext::willChange(ManagedObject& object, std::size_t property) {
  // Properties are numbered with the attributes first: in an entity with three attributes,
  // relationship 1 is property 4. An inserted or deleted record keeps its status, so that the save
  // still treats it as an insert or a delete. Called for each edit of a state, since a save passes
  // on only properties marked here.
  object.changed_[property] = true;
  if (object.status_ == ManagedObject::Status::Clean) {
    object.status_ = ManagedObject::Status::Updated;
    changes_[object.entity_][object.number_] = object.shared_from_this();
  }
}

// Changes just the owner's list; the caller takes care of the member's own reference. An owner
// that is deleted or gone is skipped, and a member not in the list leaves the owner unmarked.
void ManagedObjectContext::removeFromToMany(const ManagedObjectID& owner, std::size_t relationship,
                                            const ManagedObjectID& member) {
  auto o = objectWithID(owner);
  if (!o) return;
  // Called for its effect: the list must be read before it is edited, or a later first read would
  // overwrite the edit.
  related(*o, relationship);
  auto& targets = o->state_.relationships[relationship].targets;
  auto it = std::find(targets.begin(), targets.end(), member);
  if (it == targets.end()) return;
  willChange(*o, o->entity_->attributes().size() + relationship);
  targets.erase(it);
}

// The counterpart of removeFromToMany: the member joins at the end, and one already listed keeps
// its place.
void ManagedObjectContext::addToToMany(const ManagedObjectID& owner, std::size_t relationship,
                                       const ManagedObjectID& member) {
  auto o = objectWithID(owner);
  if (!o) return;
  related(*o, relationship);
  auto& targets = o->state_.relationships[relationship].targets;
  if (std::find(targets.begin(), targets.end(), member) != targets.end()) return;
  willChange(*o, o->entity_->attributes().size() + relationship);
  targets.push_back(member);
}

void ManagedObjectContext::setToOne(ManagedObject& object, std::size_t relationship, const ManagedObjectID& target) {
  auto& r = object.state_.relationships[relationship];
  // This return also ends the recursion between the two sides of a one-to-one. With A paired to B
  // and then set to C, A takes C, emptying B empties A again on the way back, and setting C to A
  // points A at C once more. The next step finds equal targets and stops.
  if (r.target == target) return;
  ManagedObjectID old = r.target;
  willChange(object, object.entity_->attributes().size() + relationship);
  r.target = target;
  auto inverse = object.entity_->inverse(relationship);
  if (!inverse || !object.entity_->destination(relationship).relationships()[*inverse].toMany) {
    if (inverse) {  // one-to-one: the other side follows
      if (auto o = objectWithID(old)) setToOne(*o, *inverse, ManagedObjectID());
      if (auto t = objectWithID(target)) setToOne(*t, *inverse, object.objectID());
    }
    return;
  }
  // The old owner's list loses the record before the new one gains it. Setting null does only the
  // first half, and a record without an owner only the second.
  if (old) removeFromToMany(old, *inverse, object.objectID());
  if (target) addToToMany(target, *inverse, object.objectID());
}

// Takes the list as given, order included, and brings the members' references into line. From 1,
// 2, 3 to 3, 4, the records 1 and 2 lose their owner, 4 gains this one, and 3 is not touched. A
// change of order alone marks just this record.
void ManagedObjectContext::setToMany(ManagedObject& object, std::size_t relationship,
                                     std::vector<ManagedObjectID> targets) {
  dedupe(targets);
  // A copy, since the lookups below can rewrite the record's own list.
  std::vector<ManagedObjectID> old = related(object, relationship);
  if (old == targets) return;
  // Needs no check: the model refuses a to-many relationship without a to-one inverse.
  const std::size_t inverse = *object.entity_->inverse(relationship);
  const auto& destination = object.entity_->destination(relationship);
  const std::size_t inverseProperty = destination.attributes().size() + inverse;
  const ManagedObjectID self = object.objectID();
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> oldSet(old.begin(), old.end());
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> newSet(targets.begin(), targets.end());
  std::vector<ManagedObjectID> members;  // those that join or leave
  for (const auto& id : old) {
    if (!newSet.count(id)) members.push_back(id);
  }
  for (const auto& id : targets) {
    if (!oldSet.count(id)) members.push_back(id);
  }
  auto held = prefetch(members);
  for (const auto& id : old) {
    if (newSet.count(id)) continue;
    auto member = objectWithID(id);
    // A member that names another owner by now keeps it; only a reference back to this record is
    // emptied.
    if (member && member->state_.relationships[inverse].target == self) {
      willChange(*member, inverseProperty);
      member->state_.relationships[inverse].target = ManagedObjectID();
    }
  }
  for (const auto& id : targets) {
    if (oldSet.count(id)) continue;
    auto member = objectWithID(id);
    if (!member) continue;
    ManagedObjectID previous = member->state_.relationships[inverse].target;
    // The previous owner is of the same entity as this record, so the same relationship index fits
    // its list. The reference is then set directly and not through setToOne, which would append
    // the member to the list being set here.
    if (previous && !(previous == self)) removeFromToMany(previous, relationship, id);
    willChange(*member, inverseProperty);
    member->state_.relationships[inverse].target = self;
  }
  willChange(object, object.entity_->attributes().size() + relationship);
  object.state_.relationships[relationship].targets = std::move(targets);
}

void ManagedObjectContext::deleteObject(const std::shared_ptr<ManagedObject>& object) { deleteWithRules(object, false); }

// byRule tells a delete that merely followed from a cascade from one asked for. A record reached
// both ways counts as asked for, whichever came first. The early return for a deleted record also
// ends cascades that run in a circle.
void ManagedObjectContext::deleteWithRules(const ObjectPtr& object, bool byRule) {
  if (!object) return;
  if (object->isDeleted()) {
    if (!byRule) object->byRule_ = false;  // deleted in its own right too
    return;
  }
  if (object->managedObjectContext().get() != this) {
    throw std::invalid_argument("The record " + object->description() + " belongs to another context");
  }
  learnPermanentKeys();
  const auto& e = *object->entity_;
  const ManagedObjectID self = object->objectID();
  // Noted now, because the status is overwritten below and the end of the method needs to know it.
  const bool wasInserted = object->isInserted();
  // The store deletes a record a cascade reached only where the file still holds it under the record
  // deleted (another writer may have moved it); one this context placed there since its last save is
  // not there in the file, and is deleted as it is.
  for (std::size_t r = 0; byRule && r < e.relationships().size(); ++r) {
    auto inverse = e.inverse(r);
    if (!e.relationships()[r].toMany && inverse && object->changed_[e.attributes().size() + r] &&
        e.destination(r).relationships()[*inverse].deleteRule == DeleteRule::Cascade) {
      byRule = false;
    }
  }
  object->byRule_ = byRule;
  // Marked first, so that cascades and inverses no longer see it.
  object->status_ = ManagedObject::Status::Deleted;
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    const auto& description = e.relationships()[r];
    auto inverse = e.inverse(r);
    // A to-one is treated as a list of one entry, which may be empty and is then skipped in the
    // loop.
    std::vector<ManagedObjectID> targets =
        description.toMany ? related(*object, r) : std::vector<ManagedObjectID>{object->state_.relationships[r].target};
    auto held = prefetch(targets);
    for (const auto& id : targets) {
      if (!id) continue;
      auto target = objectWithID(id);
      if (!target) continue;
      if (description.deleteRule == DeleteRule::Cascade) {
        // A to-one that cascades and that this context changed names a record the file does not.
        deleteWithRules(target, description.toMany || !object->changed_[e.attributes().size() + r]);
      } else if (inverse) {
        const auto& back = e.destination(r).relationships()[*inverse];
        if (back.toMany) {
          removeFromToMany(id, *inverse, self);
        } else if (target->state_.relationships[*inverse].target == self) {
          willChange(*target, e.destination(r).attributes().size() + *inverse);
          target->state_.relationships[*inverse].target = ManagedObjectID();
        }
      }
    }
  }
  // A record inserted since the last save is unknown below this context, so there is nothing to
  // delete there and it simply goes. Others are entered in changes_ directly, as willChange enters
  // clean records only.
  if (wasInserted) {
    forget(object);
  } else {
    changes_[object->entity_][object->number_] = object;
  }
}

// Drops the record from this context without a trace in the next save; whoever still holds the
// object sees it as deleted and without a context. It erases from changes_, so it must not be
// called while that table is being walked.
void ManagedObjectContext::forget(const ObjectPtr& object) {
  registered_.erase(object->objectID());
  temporaries_.erase(object->objectID());
  if (auto it = changes_.find(object->entity_); it != changes_.end()) it->second.erase(object->number_);
  object->status_ = ManagedObject::Status::Deleted;
  object->context_.reset();
}

// ---- fetching

std::optional<std::vector<ObjectRow>> ManagedObjectContext::baseRows(const EntityDescription& entity,
                                                                     const Predicate* predicate, Error* error) {
  if (parent_) return parent_->performAndWait([&] { return parent_->rows(entity, predicate, error); });
  return coordinator_->fetchRows(entity, predicate, error);
}

// Lays this context's unsaved changes over the rows from below. If the base answers 3 and 5, an
// edit here that makes 5 fail the predicate takes it out, and an edit that makes 8 match adds it
// although the base left it out. In a child the base is the parent's own overlay, so unsaved
// changes show through at each level.
std::optional<std::vector<ObjectRow>> ManagedObjectContext::rows(const EntityDescription& entity,
                                                                 const Predicate* predicate, Error* error) {
  auto base = baseRows(entity, predicate, error);
  if (!base) return std::nullopt;
  auto changes = changes_.find(&entity);
  if (changes == changes_.end() || changes->second.empty()) return base;
  auto matches = [&](const ObjectState& s) { return !predicate || coredata::evaluate(*predicate, entity, s); };
  std::vector<ObjectRow> out;
  std::unordered_set<std::int64_t> seen;
  for (auto& row : *base) {
    auto it = changes->second.find(row.id.number());
    if (it == changes->second.end()) {
      out.push_back(std::move(row));
      continue;
    }
    seen.insert(row.id.number());
    const auto& o = it->second;
    if (!o->isDeleted() && matches(o->state_)) out.push_back(ObjectRow{o->objectID(), o->state_});
  }
  for (const auto& [number, o] : changes->second) {
    if (seen.count(number) || o->isDeleted() || !matches(o->state_)) continue;
    out.push_back(ObjectRow{o->objectID(), o->state_});
  }
  // Restores store order after the additions. Temporary numbers are above stored keys, so new
  // records come last.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id.number() < b.id.number(); });
  return out;
}

std::optional<std::vector<std::shared_ptr<ManagedObject>>> ManagedObjectContext::executeFetchRequest(
    const FetchRequest& request, Error* error) {
  const EntityDescription* entity = model_.entity(request.entityName);
  if (!entity) throw std::invalid_argument("No entity " + request.entityName);
  learnPermanentKeys();
  auto found = rows(*entity, request.predicate ? &*request.predicate : nullptr, error);
  if (!found) return std::nullopt;
  std::vector<std::shared_ptr<ManagedObject>> objects;
  objects.reserve(found->size());
  // From here on the records' states count and not the rows: a record already held may differ from
  // its row, and sorting by what the caller will read keeps the result consistent.
  for (const auto& row : *found) objects.push_back(materialize(row));
  if (!request.sortDescriptors.empty()) {
    std::vector<std::size_t> keys;
    for (const auto& s : request.sortDescriptors) {
      auto index = entity->attributeIndex(s.key);
      // An unknown entity or sort key is a mistake in the calling code and throws, while a failed
      // read returns nothing and fills error.
      if (!index) throw std::invalid_argument("No attribute " + s.key + " in " + entity->name());
      keys.push_back(*index);
    }
    // A stable sort, so records equal in all keys stay in store order.
    std::stable_sort(objects.begin(), objects.end(), [&](const auto& a, const auto& b) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        int c = coredata::compareValues(a->state_.attributes[keys[i]], b->state_.attributes[keys[i]]);
        if (c != 0) return request.sortDescriptors[i].ascending ? c < 0 : c > 0;
      }
      return false;
    });
  }
  return objects;
}

// ---- saving

bool ManagedObjectContext::hasChanges() const {
  // Entities can keep an empty table after their last change was forgotten, so the tables
  // themselves are tested.
  return std::any_of(changes_.begin(), changes_.end(), [](const auto& c) { return !c.second.empty(); });
}

// Returns a list of its own with strong references, so callers can add to or remove from changes_
// while walking it.
std::vector<ManagedObjectContext::ObjectPtr> ManagedObjectContext::changedObjects() const {
  std::vector<ObjectPtr> out;
  for (const auto& entity : model_.entities()) {
    auto it = changes_.find(&entity);
    if (it == changes_.end()) continue;
    for (const auto& [number, o] : it->second) out.push_back(o);
  }
  return out;
}

// Looks through changed records only: the record replaced is one inserted here, and a reference to
// it was made by a change in this context. A list 7, 90, 9 in which 90 becomes 7 ends as 7, 9.
void ManagedObjectContext::replaceReferences(const ManagedObjectID& from, const ManagedObjectID& to) {
  for (const auto& o : changedObjects()) {
    const auto& e = *o->entity_;
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      auto& rel = o->state_.relationships[r];
      if (e.relationships()[r].toMany) {
        if (std::find(rel.targets.begin(), rel.targets.end(), from) == rel.targets.end()) continue;
        std::replace(rel.targets.begin(), rel.targets.end(), from, to);
        dedupe(rel.targets);
      } else if (rel.target == from) {
        rel.target = to;
      } else {
        continue;
      }
      willChange(*o, e.attributes().size() + r);
    }
  }
}

// Copies onto the existing record only what was set on the inserted one, so properties never set
// there do not wipe stored values. The inserted record is then forgotten and references to it are
// turned to the existing one.
void ManagedObjectContext::mergeInsert(const ObjectPtr& inserted, const ManagedObjectID& existing) {
  auto target = objectWithID(existing);
  if (!target) return;
  const auto& e = *inserted->entity_;
  const std::size_t attributeCount = e.attributes().size();
  for (std::size_t i = 0; i < attributeCount; ++i) {
    if (!inserted->changed_[i]) continue;
    Value& current = target->state_.attributes[i];
    const Value& incoming = inserted->state_.attributes[i];
    if (current.kind() == incoming.kind() && current == incoming) continue;
    willChange(*target, i);
    current = incoming;
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!inserted->changed_[attributeCount + r] || e.relationships()[r].toMany) continue;
    setToOne(*target, r, inserted->state_.relationships[r].target);
  }
  for (std::size_t r = 0; r < e.relationships().size(); ++r) {
    if (!inserted->changed_[attributeCount + r] || !e.relationships()[r].toMany) continue;
    // setToMany takes its list by value, which matters here: as each member changes owner it is
    // removed from the inserted record's own list.
    setToMany(*target, r, inserted->state_.relationships[r].targets);
  }
  const ManagedObjectID from = inserted->objectID();
  forget(inserted);
  replaceReferences(from, target->objectID());
  // Lets other contexts, and later lookups here, still find the record by the key it had as an
  // insert.
  coordinator_->recordMerge(from, target->objectID());
}

void ManagedObjectContext::resolveConflicts() {
  // Constraints on attributes first: a merged record moves its members, whose own keys name it.
  for (bool withRelationships : {false, true}) {
    for (const auto& entity : model_.entities()) {
      auto changes = changes_.find(&entity);
      if (changes == changes_.end()) continue;
      for (const auto& constraint : entity.uniquenessConstraints()) {
        if (constraintHasRelationship(entity, constraint) != withRelationships) continue;
        // Inserts in the order they were made, each linked to the next one with its key (a table by
        // key rather than a sort: a save of many new records has few equal keys).
        constexpr std::size_t kLast = static_cast<std::size_t>(-1);
        std::vector<ObjectPtr> inserts;
        std::vector<std::size_t> nextWithKey;
        std::vector<bool> firstWithKey;
        std::unordered_map<std::string, std::size_t> lastWithKey;
        lastWithKey.reserve(changes->second.size());
        for (const auto& [number, o] : changes->second) {
          if (!o->isInserted()) continue;
          auto key = uniquenessKey(entity, constraint, o->state_);
          if (!key) continue;
          const std::size_t i = inserts.size();
          inserts.push_back(o);
          nextWithKey.push_back(kLast);
          auto [last, first] = lastWithKey.try_emplace(std::move(*key), i);
          firstWithKey.push_back(first);
          if (!first) {
            nextWithKey[last->second] = i;
            last->second = i;
          }
        }
        // Keys A, B, A, A give the links 2, none, 3, none, and records 0 and 1 are first with
        // their key. Record 0, or its stored twin, then takes in 2 and 3 in that order, so where
        // both set a property the later value stands. The inserts were collected beforehand
        // because merging removes them from changes_.
        for (std::size_t i = 0; i < inserts.size(); ++i) {
          if (!firstWithKey[i]) continue;
          const ObjectPtr& first = inserts[i];
          ManagedObjectID into = first->objectID();
          if (auto stored = storedTwin(entity, constraint, *first)) {
            mergeInsert(first, *stored);
            into = *stored;
          }
          for (std::size_t j = nextWithKey[i]; j != kLast; j = nextWithKey[j]) mergeInsert(inserts[j], into);
        }
      }
    }
  }
}

std::optional<ManagedObjectID> ManagedObjectContext::storedTwin(const EntityDescription& entity,
                                                                const std::vector<std::string>& constraint,
                                                                const ManagedObject& inserted) {
  // A record that points at a record new in this context cannot have a stored twin.
  for (const auto& p : constraint) {
    if (auto r = entity.relationshipIndex(p)) {
      if (auto t = registered(inserted.state_.relationships[*r].target); t && t->isInserted()) return std::nullopt;
    }
  }
  // Asks the level below and not this context's own rows, which would answer with the insert
  // itself.
  Predicate predicate = uniquenessPredicate(entity, constraint, inserted.state_);
  auto stored = baseRows(entity, &predicate, nullptr);
  if (!stored || stored->empty()) return std::nullopt;
  return stored->front().id;
}

void ManagedObjectContext::applyChildChanges(const std::vector<ObjectPtr>& changes) {
  using Status = ManagedObject::Status;
  // A child may name a record by a key that moved since it last looked (a save of this context made
  // it permanent meanwhile): this context takes the current key, so that it holds no moved key once
  // the child is gone and the coordinator has forgotten the move.
  auto current = [this](ManagedObjectID id) {
    // Stops at a key this context holds, so a record is not led away from the object registered
    // for it. The limit of eight steps keeps a ring of moves from looping forever.
    for (int hops = 0; id && hops < 8 && !registered(id); ++hops) {
      auto into = coordinator_->mergedInto(id);
      if (!into) break;
      id = *into;
    }
    return id;
  };
  std::vector<ManagedObjectID> touched;  // updated and deleted records, read in one batch
  for (const auto& child : changes) {
    if (child->status_ != Status::Inserted) touched.push_back(child->objectID());
  }
  auto held = prefetch(touched);
  for (const auto& child : changes) {
    if (child->status_ != Status::Inserted) continue;
    // The parent gets an object of its own with a copy of the state, under the child's number, so
    // both contexts know the record by the same identifier until a save makes it permanent.
    auto o = child->entity_->makeObject();
    o->entity_ = child->entity_;
    o->number_ = child->number_;
    o->temporary_ = child->temporary_;
    o->context_ = weak_from_this();
    o->state_ = child->state_;
    o->changed_ = child->changed_;
    o->status_ = Status::Inserted;
    registered_[o->objectID()] = o;
    if (o->temporary_ && parent_) temporaries_.insert(o->objectID());
    changes_[o->entity_][o->number_] = o;
  }
  // A pass of its own, after the new records are registered: current() leaves keys held here
  // alone, and a new record may refer to one that comes later in the list.
  for (const auto& child : changes) {
    if (child->status_ != Status::Inserted) continue;
    auto o = registered(child->objectID());
    if (!o) continue;
    for (auto& r : o->state_.relationships) {
      r.target = current(r.target);
      bool moved = false;
      for (auto& t : r.targets) {
        const ManagedObjectID now = current(t);
        moved = moved || !(now == t);
        t = now;
      }
      if (moved) dedupe(r.targets);
    }
  }
  // To-ones are set first. Each appends its record to the end of the owner's list, and the lists
  // set in the second pass then put the members in the child's order.
  for (bool toMany : {false, true}) {
    for (const auto& child : changes) {
      if (child->status_ != Status::Updated) continue;
      auto o = objectWithID(child->objectID());
      // An update of a record that is deleted or gone here has nowhere to go and is dropped.
      if (!o) continue;
      const auto& e = *child->entity_;
      const std::size_t attributeCount = e.attributes().size();
      if (!toMany) {
        for (std::size_t i = 0; i < attributeCount; ++i) {
          if (!child->changed_[i]) continue;
          willChange(*o, i);
          o->state_.attributes[i] = child->state_.attributes[i];
        }
      }
      for (std::size_t r = 0; r < e.relationships().size(); ++r) {
        if (!child->changed_[attributeCount + r] || e.relationships()[r].toMany != toMany) continue;
        if (toMany) {
          std::vector<ManagedObjectID> targets = child->state_.relationships[r].targets;
          for (auto& t : targets) t = current(t);
          setToMany(*o, r, std::move(targets));
        } else {
          setToOne(*o, r, current(child->state_.relationships[r].target));
        }
      }
    }
  }
  // Deletes come last, when the moves are in place. If the child moved a member from one owner to
  // another and deleted the first, a cascade run earlier would take the member too.
  for (const auto& child : changes) {
    if (child->status_ != Status::Deleted) continue;
    // One a cascade here deleted already is still told when the child deleted it in its own right.
    auto o = registered(child->objectID());
    deleteWithRules(o ? o : objectWithID(child->objectID()), child->byRule_);
  }
}

bool ManagedObjectContext::writeToStore(const std::vector<ObjectPtr>& changes, StoreWriteResult* result,
                                        Error* error) {
  std::vector<StoreChange> out;
  out.reserve(changes.size());
  for (const auto& o : changes) {
    StoreChange::Kind kind = o->isInserted()  ? StoreChange::Kind::Insert
                             : o->isDeleted() ? StoreChange::Kind::Delete
                                              : StoreChange::Kind::Update;
    // The entries point into the records, so the records must stay alive and unchanged until the
    // write returns.
    out.push_back(StoreChange{kind, o->objectID(), &o->state_, &o->changed_, nullptr, o->byRule_});
  }
  // The state of a record outside the save, for finding where it went when its row is gone.
  auto held = [this](const ManagedObjectID& id) -> const ObjectState* {
    auto o = registered(id);
    return o ? &o->state_ : nullptr;
  };
  return coordinator_->write(out, held, result, error);
}

// The old entries are erased first, as objectID() is built from the number changed here. An entry
// in changes_ is not moved; a caller with pending changes does that itself.
void ManagedObjectContext::rekey(const ObjectPtr& object, const ManagedObjectID& to) {
  registered_.erase(object->objectID());
  temporaries_.erase(object->objectID());
  object->number_ = to.number();
  object->temporary_ = false;
  registered_[object->objectID()] = object;
}

// Brings the records held here into line with what the store did, and returns those that must not
// hear didSave. Runs after clearChanges, so the saved records count as clean and can be read
// again.
std::vector<ManagedObjectContext::ObjectPtr> ManagedObjectContext::settleWrite(const StoreWriteResult& written) {
  std::vector<ObjectPtr> gone;
  // A record whose row another writer deleted is deleted here too: lists leave it out and later
  // changes of it are not saved. It keeps its context, so that whoever holds it can still read it.
  // So is a new member of a record that was gone: it was not written; and a record the file's delete
  // rules took with a record this save deleted.
  for (const auto* ids : {&written.dropped, &written.deletedByRule}) {
    for (const auto& id : *ids) {
      if (auto o = registered(id)) {
        o->status_ = ManagedObject::Status::Deleted;
        gone.push_back(o);
      }
    }
  }
  // Where records went: new keys in a table of their own (a save may write many), merges beside.
  const coredata::NewKeys renumbered(written.renumbered);
  std::unordered_map<ManagedObjectID, ManagedObjectID, ManagedObjectIDHash> merged;
  auto moved = [&](const ManagedObjectID& id) -> const ManagedObjectID* {
    if (const ManagedObjectID* to = renumbered.find(id)) return to;
    auto it = merged.find(id);
    return it == merged.end() ? nullptr : &it->second;
  };
  // The records take their new keys before references are rewritten, so both agree when the walk
  // below is over.
  for (const auto& [from, into] : written.renumbered) {
    if (auto o = registered(from)) rekey(o, into);
  }
  std::vector<ManagedObjectID> reread;
  for (const auto& [from, into] : written.merged) {
    merged[from] = into;
    reread.push_back(into);
    auto o = registered(from);
    if (!o) continue;
    // A record held from before that went into its twin is that row from now on, unless this context
    // holds the twin already; a new record that went into a stored one is that record (as in
    // resolveConflicts).
    if (!from.isTemporaryID() && !registered(into)) {
      rekey(o, into);
      continue;
    }
    gone.push_back(o);
    forget(o);
  }
  // What this context holds names records where they went. A key the save handed out is new to
  // this context, so only a merge can leave a record in a list twice.
  const bool mayRepeat = !written.merged.empty();
  if (!written.renumbered.empty() || !written.merged.empty()) {
    for (auto& [id, entry] : registered_) {
      auto o = entry.lock();
      if (!o) continue;
      for (auto& r : o->state_.relationships) {
        if (const ManagedObjectID* to = r.target ? moved(r.target) : nullptr) r.target = *to;
        bool changed = false;
        for (auto& t : r.targets) {
          if (const ManagedObjectID* to = moved(t)) {
            t = *to;
            changed = true;
          }
        }
        if (changed && mayRepeat) dedupe(r.targets);
      }
    }
  }
  // Rows the store wrote otherwise than this context held them are read again, so that this context
  // shows what the store holds.
  for (const auto& id : written.rewritten) {
    const ManagedObjectID* to = moved(id);
    reread.push_back(to ? *to : id);
  }
  for (const auto& id : reread) {
    auto target = registered(id);
    // A record with changes of its own is not read again, as that would lose them.
    if (!target || target->hasChanges()) continue;
    auto state = coordinator_->loadRow(id, nullptr);
    if (!state) continue;
    // The lists are marked as unread, so related() fetches them on next use.
    for (auto& r : state->relationships) r.loaded = false;
    target->state_ = std::move(*state);
  }
  return gone;
}

// Returns the records whose changes were not written to what the store holds: a refused insert is
// forgotten, a refused update loses its edits, and a refused or spared delete makes the record
// live again. Runs before clearChanges, while the records still show what was attempted.
std::vector<ManagedObjectContext::ObjectPtr> ManagedObjectContext::setAside(
    const std::vector<ManagedObjectID>& notWritten) {
  std::vector<ObjectPtr> out;
  // The lists it was to join or to leave are read again: they show it where the store has it.
  auto rereadOwners = [this](const ManagedObject& o) {
    const auto& e = *o.entity_;
    for (std::size_t r = 0; r < e.relationships().size(); ++r) {
      auto inverse = e.inverse(r);
      if (e.relationships()[r].toMany || !inverse || !e.destination(r).relationships()[*inverse].toMany) continue;
      if (auto owner = registered(o.state_.relationships[r].target)) owner->state_.relationships[*inverse].loaded = false;
    }
  };
  for (const auto& id : notWritten) {
    auto o = registered(id);
    if (!o) continue;
    out.push_back(o);
    rereadOwners(*o);
    if (o->isInserted()) {
      forget(o);
      continue;
    }
    // Its changes go: it shows what the store holds again.
    std::fill(o->changed_.begin(), o->changed_.end(), false);
    o->byRule_ = false;
    auto state = coordinator_->loadRow(id, nullptr);
    if (!state) {
      o->status_ = ManagedObject::Status::Deleted;
      continue;
    }
    for (auto& r : state->relationships) r.loaded = false;
    o->state_ = std::move(*state);
    o->status_ = ManagedObject::Status::Clean;
    // Called a second time because the reference may differ now: the first call reached the owner
    // the record was to have, this one the owner the store gives it.
    rereadOwners(*o);
  }
  return out;
}

// The store generation is set only after a real write; a child's save has just reached the parent.
// The list passed in must cover what is to be settled, since changes_ is emptied whole.
void ManagedObjectContext::clearChanges(const std::vector<ObjectPtr>& changes, bool written,
                                        std::uint64_t storeGeneration) {
  for (const auto& o : changes) {
    if (o->isDeleted()) {
      registered_.erase(o->objectID());
      continue;
    }
    if (written) o->state_.storeGeneration = storeGeneration;
    o->status_ = ManagedObject::Status::Clean;
    std::fill(o->changed_.begin(), o->changed_.end(), false);
  }
  changes_.clear();
}

bool ManagedObjectContext::save(Error* error) {
  learnPermanentKeys();
  if (!hasChanges()) return true;
  // The list is a copy, so the hooks may change records while it is walked. What they change is
  // included, as the records to save are collected afterwards.
  for (const auto& o : changedObjects()) o->willSave();
  // Returns with the changes still pending, so a later save tries them again.
  if (auto failure = coordinator_->injectedFailure(parent_ != nullptr)) {
    if (error) *error = *failure;
    return false;
  }
  std::vector<ObjectPtr> saved;
  if (parent_) {
    parent_->performAndWait([&] {
      // Conflicts are resolved and the changes applied in one block on the parent's side, so that
      // no other block can add a twin in the parent between the two steps.
      resolveConflicts();
      saved = changedObjects();
      parent_->applyChildChanges(saved);
    });
    clearChanges(saved, false, 0);
  } else {
    resolveConflicts();
    saved = changedObjects();
    StoreWriteResult written;
    // If the write as a whole fails, the changes stay pending; nothing is cleared or rekeyed
    // before this point has passed.
    if (!writeToStore(saved, &written, error)) return false;
    // Records the file refused are set aside: they do not hold up this save or any later one. So are
    // deletes by a rule that the file's rules did not reach: the file holds the record elsewhere.
    std::vector<ManagedObjectID> notWritten = written.spared;
    for (const auto& [id, why] : written.refused) notWritten.push_back(id);
    auto refused = setAside(notWritten);
    auto leftOut = [](const std::vector<ObjectPtr>& out) {
      return [&out](const ObjectPtr& o) { return std::find(out.begin(), out.end(), o) != out.end(); };
    };
    std::erase_if(saved, leftOut(refused));
    // Has to come before settleWrite, which gives records new keys and marks some as deleted: this
    // call would find neither the old state nor the right entries afterwards.
    clearChanges(saved, true, written.storeGeneration);
    // Neither inserts that went into a stored twin (they answer to it from now on) nor records that
    // were dropped hear that they were saved.
    auto gone = settleWrite(written);
    std::erase_if(saved, leftOut(gone));
    if (!written.refused.empty() && error) {
      std::string detail;
      for (const auto& [id, why] : written.refused) {
        detail += (detail.empty() ? "" : "; ") + id.description() + ": " + why.localizedDescription();
      }
      *error = Error(NSCocoaErrorDomain, NSPersistentStoreSaveError,
                     {{std::string(NSLocalizedDescriptionKey),
                       format("The changes of %d record(s) could not be written and were set aside: %s",
                              static_cast<int>(written.refused.size()), detail)},
                      {std::string(NSUnderlyingErrorKey), written.refused.front().second}});
    }
    // Runs once the changes are cleared, so an edit made in a hook counts for the next save.
    for (const auto& o : saved) o->didSave();
    saved.clear();  // records nobody else holds go now, and their entries with them
    pruneRegistry();
    // False here does not mean that nothing was saved: the other records are in the store, and the
    // refused changes are gone from the context, so saving again does not repeat them.
    return written.refused.empty();
  }
  for (const auto& o : saved) o->didSave();
  saved.clear();
  pruneRegistry();
  return true;
}

}  // namespace platform
