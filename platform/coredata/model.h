// The managed-object model: entities with typed attributes, to-one and ordered to-many relationships
// with their inverses and delete rules, uniqueness constraints, indexes and a schema version.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class ManagedObject;

enum class AttributeType { Integer, Double, Float, Boolean, String, Date, Binary, Transformable };

// What happens to the destination when the source record is deleted.
enum class DeleteRule { Nullify, Cascade };

struct AttributeDescription {
  std::string name;
  AttributeType type = AttributeType::String;
};

struct RelationshipDescription {
  std::string name;
  std::string destination;  // entity name
  std::string inverse;      // empty when the relationship has no inverse
  bool toMany = false;      // to-many relationships are ordered
  DeleteRule deleteRule = DeleteRule::Nullify;
};

class EntityDescription {
 public:
  using Factory = std::function<std::shared_ptr<ManagedObject>()>;

  EntityDescription(std::string name, std::vector<AttributeDescription> attributes,
                    std::vector<RelationshipDescription> relationships = {});

  // The record class: `T` must be a ManagedObject with a default constructor.
  template <class T>
  EntityDescription& setClass() {
    factory_ = [] { return std::shared_ptr<ManagedObject>(std::make_shared<T>()); };
    return *this;
  }
  // Records with equal values of these attributes (or to-one relationships) are one record: an insert
  // that conflicts with a stored record is merged into it when saved, and so is a record whose row is
  // gone while another row holds its key. The store keeps the key unique with a UNIQUE index; a record
  // with no value in one of the properties has no key. An update that moves a key onto another
  // stored row fails the save.
  EntityDescription& addUniquenessConstraint(std::vector<std::string> properties);
  // Attributes looked up often; each gets a store index.
  EntityDescription& addIndex(std::string attribute);
  // Attributes that belong together and say what was done last: when the store merges the copies of a
  // record that a file written before keys were unique holds twice, `attributes` (and `latest`) are
  // taken together from the copy with the greatest value of `latest` (a time, or a mark that is set
  // by a change not yet sent), rather than from the copy kept.
  EntityDescription& addMergeGroup(std::string latest, std::vector<std::string> attributes);

  const std::string& name() const { return name_; }
  const std::vector<AttributeDescription>& attributes() const { return attributes_; }
  const std::vector<RelationshipDescription>& relationships() const { return relationships_; }
  const std::vector<std::vector<std::string>>& uniquenessConstraints() const { return uniqueness_; }
  const std::vector<std::string>& indexes() const { return indexes_; }
  struct MergeGroup {
    std::string latest;
    std::vector<std::string> attributes;
  };
  const std::vector<MergeGroup>& mergeGroups() const { return mergeGroups_; }

  std::optional<std::size_t> attributeIndex(std::string_view name) const;
  std::optional<std::size_t> relationshipIndex(std::string_view name) const;
  // Properties are numbered attributes first, then relationships.
  std::size_t propertyCount() const { return attributes_.size() + relationships_.size(); }

  // Resolved by the model.
  const EntityDescription& destination(std::size_t relationship) const { return *destinations_[relationship]; }
  std::optional<std::size_t> inverse(std::size_t relationship) const { return inverses_[relationship]; }

  std::shared_ptr<ManagedObject> makeObject() const;

 private:
  friend class ManagedObjectModel;

  std::string name_;
  std::vector<AttributeDescription> attributes_;
  std::vector<RelationshipDescription> relationships_;
  std::vector<std::vector<std::string>> uniqueness_;
  std::vector<std::string> indexes_;
  std::vector<MergeGroup> mergeGroups_;
  Factory factory_;
  std::vector<const EntityDescription*> destinations_;
  std::vector<std::optional<std::size_t>> inverses_;
};

class ManagedObjectModel {
 public:
  // Checks and links the entities; throws std::invalid_argument on an inconsistent model (unknown
  // destination or inverse, an inverse that does not point back, a to-many without a to-one inverse,
  // unknown constraint, index or merge-group properties).
  ManagedObjectModel(int version, std::vector<EntityDescription> entities);
  ManagedObjectModel(const ManagedObjectModel&) = delete;
  ManagedObjectModel& operator=(const ManagedObjectModel&) = delete;

  int version() const { return version_; }
  const std::vector<EntityDescription>& entities() const { return entities_; }
  const EntityDescription* entity(std::string_view name) const;

 private:
  int version_;
  std::vector<EntityDescription> entities_;
};

}  // namespace platform
