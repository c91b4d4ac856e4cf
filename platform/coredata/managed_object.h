// A record of a managed-object context. Record classes derive from it and give typed accessors over
// value() / setValue() and the relationship accessors; the save hooks are theirs to override.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coredata/object_id.h"
#include "platform/coredata/object_state.h"
#include "platform/foundation/value.h"

namespace platform {

class ManagedObjectContext;

class ManagedObject : public Object, public std::enable_shared_from_this<ManagedObject> {
 public:
  ManagedObject() = default;
  ManagedObject(const ManagedObject&) = delete;
  ManagedObject& operator=(const ManagedObject&) = delete;

  const EntityDescription& entity() const { return *entity_; }
  ManagedObjectID objectID() const { return ManagedObjectID(entity_, number_, temporary_); }
  // The owning context; null once the context is gone.
  std::shared_ptr<ManagedObjectContext> managedObjectContext() const { return context_.lock(); }

  bool isInserted() const { return status_ == Status::Inserted; }
  bool isUpdated() const { return status_ == Status::Updated; }
  bool isDeleted() const { return status_ == Status::Deleted; }
  bool hasChanges() const { return status_ != Status::Clean; }

  // Attributes by name; an unknown name throws std::out_of_range.
  const Value& value(std::string_view key) const;
  void setValue(std::string_view key, Value value);

  // To-one relationships: the destination record in this context, or null.
  std::shared_ptr<ManagedObject> object(std::string_view key) const;
  void setObject(std::string_view key, const std::shared_ptr<ManagedObject>& destination);
  template <class T>
  std::shared_ptr<T> objectAs(std::string_view key) const {
    return std::dynamic_pointer_cast<T>(object(key));
  }

  // Ordered to-many relationships. Setting keeps the inverses: records that leave lose their to-one
  // inverse, records that join leave their previous owner.
  std::vector<std::shared_ptr<ManagedObject>> orderedObjects(std::string_view key) const;
  void setOrderedObjects(std::string_view key, const std::vector<std::shared_ptr<ManagedObject>>& destinations);
  template <class T>
  std::vector<std::shared_ptr<T>> orderedObjectsAs(std::string_view key) const {
    std::vector<std::shared_ptr<T>> out;
    for (auto& o : orderedObjects(key)) {
      if (auto t = std::dynamic_pointer_cast<T>(o)) out.push_back(std::move(t));
    }
    return out;
  }

  // Called for every record with changes in each save of its context: before the changes are written
  // (changes made here are part of the save) and after they were written.
  virtual void willSave() {}
  virtual void didSave() {}

  // "<Entity: <id>>"
  std::string description() const override;

 private:
  friend class ManagedObjectContext;
  enum class Status { Clean, Inserted, Updated, Deleted };

  std::size_t attributeIndexOrThrow(std::string_view key) const;
  std::size_t relationshipIndexOrThrow(std::string_view key, bool toMany) const;
  std::shared_ptr<ManagedObjectContext> contextOrThrow() const;

  const EntityDescription* entity_ = nullptr;
  std::int64_t number_ = 0;
  bool temporary_ = false;
  std::weak_ptr<ManagedObjectContext> context_;
  ObjectState state_;
  std::vector<bool> changed_;  // per property since the last save: attributes, then relationships
  Status status_ = Status::Clean;
  // Deleted only because a delete rule cascaded to it from a record deleted with it.
  bool byRule_ = false;
};

}  // namespace platform
