// The identity of a record across contexts. A record inserted in a context has a temporary identifier
// (a number above every key a store hands out) until the main context writes it to the store; the save
// gives it a permanent identifier with the key the file set aside for it, and the temporary one still
// finds the record in any context while a child context that may hold it lives (see
// ManagedObjectContext::save).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/coredata/model.h"

namespace platform {

class ManagedObjectID {
 public:
  ManagedObjectID() = default;
  ManagedObjectID(const EntityDescription* entity, std::int64_t number, bool temporary)
      : entity_(entity), number_(number), temporary_(temporary) {}

  bool isValid() const { return entity_ != nullptr; }
  explicit operator bool() const { return isValid(); }
  const EntityDescription* entity() const { return entity_; }
  // The record's primary key in its entity's table.
  std::int64_t number() const { return number_; }
  bool isTemporaryID() const { return temporary_; }

  // "<entity>/p<number>" or "<entity>/t<number>".
  std::string description() const;

  friend bool operator==(const ManagedObjectID& a, const ManagedObjectID& b) {
    return a.entity_ == b.entity_ && a.number_ == b.number_;
  }

 private:
  const EntityDescription* entity_ = nullptr;
  std::int64_t number_ = 0;
  bool temporary_ = false;
};

struct ManagedObjectIDHash {
  std::size_t operator()(const ManagedObjectID& id) const noexcept {
    return std::hash<const void*>{}(id.entity()) ^ std::hash<std::int64_t>{}(id.number());
  }
};

}  // namespace platform
