// Managed-object contexts. The main context works on the main queue and reads and writes the store;
// private-queue contexts are its children: they see the parent's current state, and their save pushes
// their inserts, updates and deletes into the parent in memory. Records are handed between contexts
// only by identifier.
//
// A context keeps its changed records alive until they are saved; unchanged records live as long as
// someone holds them. A child's reads and saves wait for its parent's queue: a child working on its own
// queue needs the main thread free (pumping the run loop), not blocked waiting on that child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/coredata/coordinator.h"
#include "platform/coredata/managed_object.h"
#include "platform/coredata/predicate.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"

namespace platform {

class ManagedObjectContext : public std::enable_shared_from_this<ManagedObjectContext> {
 public:
  static std::shared_ptr<ManagedObjectContext> mainQueueContext(
      std::shared_ptr<PersistentStoreCoordinator> coordinator);
  static std::shared_ptr<ManagedObjectContext> privateQueueContext(std::shared_ptr<ManagedObjectContext> parent);
  ~ManagedObjectContext();

  const std::shared_ptr<ManagedObjectContext>& parentContext() const { return parent_; }
  const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const { return coordinator_; }

  // Runs `block` on the context's queue later.
  void perform(std::function<void()> block);
  // Runs `fn` on the context's queue and waits for its result; inline when already on that queue. On a
  // private-queue context, the store reads `fn` causes share one read transaction.
  template <typename F>
  std::invoke_result_t<F&> performAndWait(F&& fn) {
    ReadScope scope(*this);
    return queue_->sync(std::forward<F>(fn));
  }

  // A new record of the entity, inserted in this context with a temporary identifier.
  std::shared_ptr<ManagedObject> insertNewObject(std::string_view entityName);
  template <class T>
  std::shared_ptr<T> insertNewObject(std::string_view entityName) {
    return std::dynamic_pointer_cast<T>(insertNewObject(entityName));
  }
  // Deletes the record, applying the delete rules of its relationships.
  void deleteObject(const std::shared_ptr<ManagedObject>& object);

  // The record with this identifier in this context, or null when there is none (deleted, never
  // saved where this context can see it, or no store).
  std::shared_ptr<ManagedObject> objectWithID(const ManagedObjectID& id);
  // The same, but a missing record sets `error`.
  std::shared_ptr<ManagedObject> existingObjectWithID(const ManagedObjectID& id, Error* error);

  // Records of the entity that match, over the store (through the parents) and this context's
  // unsaved changes; nullopt with `error` on failure.
  std::optional<std::vector<std::shared_ptr<ManagedObject>>> executeFetchRequest(const FetchRequest& request,
                                                                                 Error* error = nullptr);

  bool hasChanges() const;
  // How many records the context keeps an entry for: those someone holds, plus ones gone since the
  // last sweep (for diagnostics and tests).
  std::size_t registeredObjectCount() const { return registered_.size(); }
  // Calls willSave on each changed record, pushes the changes into the parent (a child) or writes them
  // to the store in one transaction (the main context), then calls didSave on each. When the store
  // cannot be written (no store, the file busy past its timeout, full, damaged, out of memory) nothing
  // is pushed or written, the save answers false and the changes stay for the next save.
  // A change the file refuses (a unique key that another stored row holds, a value it cannot take, a
  // rule of the file's own) does not hold up the others: it is set aside (a new record is forgotten,
  // a changed or deleted one shows the store's values again), the rest is written, and the save
  // answers false with an error naming each refused record and why. What depends on it goes with it:
  // the deletes a delete rule cascades to or from a refused delete are set aside too, and a member
  // set aside keeps its place in the list the store has it in and joins no other, in the file and in
  // this context's lists. A list's new order that the file refuses for one of its members is its
  // owner's refusal: the owner is set aside and shows the store's order again. A list's change is its
  // owner's, so a refused owner's lists keep what the store holds: a record that was to join one of
  // them (a new member, or one moved in from another list or from none) is set aside with the owner
  // and named in the error, while one that leaves it for another list is written there.
  // A new record's temporary identifier becomes a permanent one with another number when it is
  // written; every context holding the record answers to the permanent one from its next call on, and
  // the temporary one still finds it (objectWithID) in every context while a child context that lived
  // when it was written lives (the coordinator keeps no more: see coordinator.h). Hand a child's
  // identifiers over while the child lives.
  // In the store, a record's changes go into the row that holds its unique key when that is not its
  // own row (a new record then becomes that one, as a merged insert does); a record whose row another
  // writer deleted stays out of the store, its change dropped and the rest of the save written, and it
  // is deleted in this context (isDeleted(); still readable by whoever holds it); one whose row
  // vanished with a replaced store is written whole into a fresh row and answers to its new
  // identifier. A reference to a record that is gone is written empty, and a new member of such a
  // record (a chapter, a bookmark, a review of a deleted book) is not written: it is deleted here.
  // A delete's rules follow the file as the save finds it, not the lists this context read: what
  // another writer put under the deleted record goes with it (and is deleted here too), and a record
  // the cascade took here that the file holds elsewhere by then stays there and shows the store's
  // values again. A move into a record that is gone is refused as above: the record stays where the
  // file has it.
  bool save(Error* error = nullptr);

 private:
  friend class ManagedObject;
  ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator,
                       std::shared_ptr<ManagedObjectContext> parent, std::shared_ptr<DispatchQueue> queue);

  // Holds a read scope on the coordinator for a private-queue context; nothing for the main context.
  class ReadScope {
   public:
    explicit ReadScope(const ManagedObjectContext& context);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

   private:
    PersistentStoreCoordinator* coordinator_;
  };

  using ObjectPtr = std::shared_ptr<ManagedObject>;
  using ChangeMap = std::map<std::int64_t, ObjectPtr>;  // by number: store order

  // Reading through the parent or the store.
  std::optional<ObjectRow> baseRow(const ManagedObjectID& id, Error* error);
  std::optional<std::vector<ManagedObjectID>> baseRelated(const ManagedObjectID& id, std::size_t relationship,
                                                          Error* error);
  std::optional<std::vector<ObjectRow>> baseRows(const EntityDescription& entity, const Predicate* predicate,
                                                 Error* error);
  // This context's view: base rows with its own changes laid over, in store order.
  std::optional<std::vector<ObjectRow>> rows(const EntityDescription& entity, const Predicate* predicate, Error* error);
  // The base rows of these records, in one read (one hop to the parent, or one store query per entity);
  // records that do not exist there are left out.
  std::optional<std::vector<ObjectRow>> baseRowsByID(const std::vector<ManagedObjectID>& ids, Error* error);
  // Registers the records of these identifiers that are not registered yet, reading them in one batch;
  // the caller holds the answer while it looks them up one by one.
  std::vector<ObjectPtr> prefetch(const std::vector<ManagedObjectID>& ids);

  ObjectPtr registered(const ManagedObjectID& id) const;
  void registerObject(const ObjectPtr& object);
  // Drops the entries of records nobody holds any more.
  void pruneRegistry();
  ObjectPtr materialize(const ObjectRow& row);
  const std::vector<ManagedObjectID>& related(ManagedObject& object, std::size_t relationship);
  // The records of a to-many in order (deleted and missing ones left out), read in one batch.
  std::vector<ObjectPtr> relatedObjects(ManagedObject& object, std::size_t relationship);

  // Deletes the record and applies the delete rules of its relationships; `byRule` when a rule of a
  // record deleted with it cascaded to it.
  void deleteWithRules(const ObjectPtr& object, bool byRule);
  void willChange(ManagedObject& object, std::size_t property);
  void setToOne(ManagedObject& object, std::size_t relationship, const ManagedObjectID& target);
  void setToMany(ManagedObject& object, std::size_t relationship, std::vector<ManagedObjectID> targets);
  void removeFromToMany(const ManagedObjectID& owner, std::size_t relationship, const ManagedObjectID& member);
  void addToToMany(const ManagedObjectID& owner, std::size_t relationship, const ManagedObjectID& member);

  std::vector<ObjectPtr> changedObjects() const;
  void resolveConflicts();
  std::optional<ManagedObjectID> storedTwin(const EntityDescription& entity, const std::vector<std::string>& constraint,
                                            const ManagedObject& inserted);
  void mergeInsert(const ObjectPtr& inserted, const ManagedObjectID& existing);
  void replaceReferences(const ManagedObjectID& from, const ManagedObjectID& to);
  void forget(const ObjectPtr& object);
  void applyChildChanges(const std::vector<ObjectPtr>& changes);
  bool writeToStore(const std::vector<ObjectPtr>& changes, StoreWriteResult* result, Error* error);
  // After a write: new records take their permanent identifiers, records whose changes went into a
  // twin row lead to it (or become it), references this context holds follow, and rows the store
  // wrote otherwise are read again; dropped records, and rows the file's delete rules took, are deleted
  // here. Answers the records that were not saved as themselves (merged-away inserts and dropped records).
  std::vector<ObjectPtr> settleWrite(const StoreWriteResult& written);
  // Records whose changes the store did not write (refused, or deletes by a rule that the file's rules
  // did not reach) lose their changes and show what the store holds (see save); answers them.
  std::vector<ObjectPtr> setAside(const std::vector<ManagedObjectID>& notWritten);
  // The record answers to `to` from now on.
  void rekey(const ObjectPtr& object, const ManagedObjectID& to);
  // Records held here under a temporary key that a save of the coordinator made permanent (or merged
  // into another record) answer to that key from now on, and what this context holds names them by it.
  void learnPermanentKeys();
  void clearChanges(const std::vector<ObjectPtr>& changes, bool written, std::uint64_t storeGeneration);

  std::shared_ptr<PersistentStoreCoordinator> coordinator_;
  std::shared_ptr<ManagedObjectContext> parent_;
  std::shared_ptr<DispatchQueue> queue_;
  const ManagedObjectModel& model_;
  // Weak entries: a record lives as long as someone holds it. Expired entries are dropped after each
  // save and whenever the table has doubled since the last sweep, so it stays near the live records.
  std::unordered_map<ManagedObjectID, std::weak_ptr<ManagedObject>, ManagedObjectIDHash> registered_;
  std::size_t pruneAt_;
  std::unordered_map<const EntityDescription*, ChangeMap> changes_;  // inserted, updated, deleted
  // Identifiers of registered records that were temporary when registered, and the coordinator's
  // count of moves when this context last looked them up. Kept by child contexts only: the main
  // context's save gives its records their keys itself, and it reads no temporary key but its own.
  std::unordered_set<ManagedObjectID, ManagedObjectIDHash> temporaries_;
  std::uint64_t movesSeen_ = 0;
  std::uint64_t childMark_ = 0;  // a child's: the coordinator's count of moves when it began
};

}  // namespace platform
