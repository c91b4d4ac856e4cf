/*
 * Holds the descriptions of entities and checks them as a set when a model is built. The add
 * methods only store names; the ManagedObjectModel constructor then resolves relationship names to
 * destination pointers and inverse indexes, and throws std::invalid_argument at the first
 * inconsistency. Name lookups scan in declared order, and the positions they return are the ones
 * record states are indexed by.
 */
#include "platform/coredata/model.h"

#include <algorithm>
#include <stdexcept>

#include "platform/coredata/managed_object.h"

namespace platform {

EntityDescription::EntityDescription(std::string name, std::vector<AttributeDescription> attributes,
                                     std::vector<RelationshipDescription> relationships)
    : name_(std::move(name)), attributes_(std::move(attributes)), relationships_(std::move(relationships)) {}

// One call makes one constraint over all the given properties together; a second call adds a
// separate constraint. Names are not checked until a model is built.
EntityDescription& EntityDescription::addUniquenessConstraint(std::vector<std::string> properties) {
  uniqueness_.push_back(std::move(properties));
  return *this;
}

EntityDescription& EntityDescription::addIndex(std::string attribute) {
  indexes_.push_back(std::move(attribute));
  return *this;
}

EntityDescription& EntityDescription::addMergeGroup(std::string latest, std::vector<std::string> attributes) {
  mergeGroups_.push_back(MergeGroup{std::move(latest), std::move(attributes)});
  return *this;
}

// If a name is repeated, the first entry wins.
std::optional<std::size_t> EntityDescription::attributeIndex(std::string_view name) const {
  for (std::size_t i = 0; i < attributes_.size(); ++i) {
    if (attributes_[i].name == name) return i;
  }
  return std::nullopt;
}

// Relationships are counted apart from attributes, so index 0 here and index 0 from attributeIndex
// mean different properties.
std::optional<std::size_t> EntityDescription::relationshipIndex(std::string_view name) const {
  for (std::size_t i = 0; i < relationships_.size(); ++i) {
    if (relationships_[i].name == name) return i;
  }
  return std::nullopt;
}

std::shared_ptr<ManagedObject> EntityDescription::makeObject() const {
  if (factory_) return factory_();
  return std::shared_ptr<ManagedObject>(new ManagedObject());
}

namespace {

// Must never return: the constructor dereferences the pointer or optional it has just tested,
// relying on this throw.
void fail(const std::string& entity, const std::string& what) {
  throw std::invalid_argument("Entity " + entity + ": " + what);
}

}  // namespace

ManagedObjectModel::ManagedObjectModel(int version, std::vector<EntityDescription> entities)
    : version_(version), entities_(std::move(entities)) {
  for (auto& e : entities_) {
    // An entity copied out of another model would bring links into that model's entities. Clearing
    // also keeps both lists parallel to relationships_, one entry for each.
    e.destinations_.clear();
    e.inverses_.clear();
    for (const auto& r : e.relationships_) {
      // Points into entities_, so that vector must not grow or reallocate once the links are made.
      const EntityDescription* destination = entity(r.destination);
      if (!destination) fail(e.name_, "unknown destination " + r.destination);
      e.destinations_.push_back(destination);
      std::optional<std::size_t> inverse;
      if (!r.inverse.empty()) {
        inverse = destination->relationshipIndex(r.inverse);
        if (!inverse) fail(e.name_, "unknown inverse " + r.inverse);
        const auto& back = destination->relationships_[*inverse];
        // Both sides must name each other: if Folder.items has the inverse "folder" on Item, then
        // Item.folder must have the inverse "items" and the destination Folder.
        if (back.inverse != r.name || back.destination != e.name_) fail(e.name_, "inverse mismatch " + r.name);
        if (r.toMany && back.toMany) fail(e.name_, "many-to-many " + r.name);
      } else if (r.toMany) {
        fail(e.name_, "to-many without inverse " + r.name);
      }
      // A to-one without an inverse stores nullopt here, which keeps the indexes aligned.
      e.inverses_.push_back(inverse);
    }
  }
  for (const auto& e : entities_) {
    for (const auto& constraint : e.uniqueness_) {
      for (const auto& p : constraint) {
        auto r = e.relationshipIndex(p);
        // A constraint may mix attributes and to-one relationships; a to-many is refused like an
        // unknown name.
        if (!e.attributeIndex(p) && !(r && !e.relationships_[*r].toMany)) fail(e.name_, "bad constraint " + p);
      }
    }
    for (const auto& a : e.indexes_) {
      if (!e.attributeIndex(a)) fail(e.name_, "bad index " + a);
    }
    for (const auto& group : e.mergeGroups_) {
      if (!e.attributeIndex(group.latest)) fail(e.name_, "bad merge group " + group.latest);
      for (const auto& a : group.attributes) {
        if (!e.attributeIndex(a)) fail(e.name_, "bad merge group attribute " + a);
      }
    }
  }
}

// Null for an unknown name. The constructor calls this while entities are only partly linked,
// which works because only names are read.
const EntityDescription* ManagedObjectModel::entity(std::string_view name) const {
  auto it = std::find_if(entities_.begin(), entities_.end(), [&](const auto& e) { return e.name() == name; });
  return it == entities_.end() ? nullptr : &*it;
}

}  // namespace platform
