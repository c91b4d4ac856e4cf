/*
 * Gives a record access by name to its attributes and relationships. Each accessor turns the name
 * into an index through the entity description, then either works on state_ or passes the index to
 * the context. Attributes can be read and set without a live context, while relationships need
 * one, except that an empty to-one simply reads as null. Relationship changes are handed to the
 * context as identifiers, and state_ is not touched here.
 */
#include "platform/coredata/managed_object.h"

#include <stdexcept>

#include "platform/coredata/context.h"

namespace platform {

// For an entity named Item and number 7 this gives "Item/p7", or "Item/t7" while the identifier is
// temporary.
std::string ManagedObjectID::description() const {
  if (!entity_) return "(no record)";
  return entity_->name() + (temporary_ ? "/t" : "/p") + std::to_string(number_);
}

std::size_t ManagedObject::attributeIndexOrThrow(std::string_view key) const {
  auto index = entity_->attributeIndex(key);
  if (!index) throw std::out_of_range("No attribute " + std::string(key) + " in " + entity_->name());
  return *index;
}

// A relationship of the other kind throws just like an unknown name, so callers may rely on the
// kind they asked for.
std::size_t ManagedObject::relationshipIndexOrThrow(std::string_view key, bool toMany) const {
  auto index = entity_->relationshipIndex(key);
  if (!index || entity_->relationships()[*index].toMany != toMany) {
    throw std::out_of_range("No " + std::string(toMany ? "to-many" : "to-one") + " relationship " + std::string(key) +
                            " in " + entity_->name());
  }
  return *index;
}

// The returned pointer keeps the context alive for as long as the caller holds it.
std::shared_ptr<ManagedObjectContext> ManagedObject::contextOrThrow() const {
  auto context = context_.lock();
  if (!context) throw std::logic_error("The record " + description() + " belongs to no context");
  return context;
}

// Refers to the stored slot itself: a later setValue on the same key changes what the caller sees,
// so copy it to keep the old value.
const Value& ManagedObject::value(std::string_view key) const { return state_.attributes[attributeIndexOrThrow(key)]; }

void ManagedObject::setValue(std::string_view key, Value value) {
  std::size_t index = attributeIndexOrThrow(key);
  Value& current = state_.attributes[index];
  // The kind counts as well, so an equal value of another kind is still a change. An unchanged
  // value returns before the context is told.
  if (current.kind() == value.kind() && current == value) return;
  // Must come before the assignment, while state_ still holds the old value. `current` was bound
  // earlier, so willChange must not reallocate the attributes.
  if (auto context = context_.lock()) context->willChange(*this, index);
  current = std::move(value);
}

std::shared_ptr<ManagedObject> ManagedObject::object(std::string_view key) const {
  const auto& target = state_.relationships[relationshipIndexOrThrow(key, false)].target;
  if (!target) return nullptr;
  return contextOrThrow()->objectWithID(target);
}

void ManagedObject::setObject(std::string_view key, const std::shared_ptr<ManagedObject>& destination) {
  std::size_t index = relationshipIndexOrThrow(key, false);
  auto context = contextOrThrow();
  if (destination && destination->managedObjectContext() != context) {
    throw std::invalid_argument("The record " + destination->description() + " belongs to another context");
  }
  context->setToOne(*this, index, destination ? destination->objectID() : ManagedObjectID());
}

std::vector<std::shared_ptr<ManagedObject>> ManagedObject::orderedObjects(std::string_view key) const {
  std::size_t index = relationshipIndexOrThrow(key, true);
  // relatedObjects takes a non-const record, so even this const read lets the context alter the
  // object.
  return contextOrThrow()->relatedObjects(const_cast<ManagedObject&>(*this), index);
}

void ManagedObject::setOrderedObjects(std::string_view key,
                                      const std::vector<std::shared_ptr<ManagedObject>>& destinations) {
  std::size_t index = relationshipIndexOrThrow(key, true);
  auto context = contextOrThrow();
  std::vector<ManagedObjectID> ids;
  ids.reserve(destinations.size());
  // Every destination is checked before setToMany runs, so a throw leaves the relationship as it
  // was. Unlike in setObject, entries must not be null. Order and duplicates are passed on as
  // given.
  for (const auto& d : destinations) {
    if (d->managedObjectContext() != context) {
      throw std::invalid_argument("The record " + d->description() + " belongs to another context");
    }
    ids.push_back(d->objectID());
  }
  context->setToMany(*this, index, std::move(ids));
}

std::string ManagedObject::description() const { return "<" + entity_->name() + ": " + objectID().description() + ">"; }

}  // namespace platform
