// A change made on the device that the server has not taken yet, of any kind: a book's bookmarks, a
// book's favourite, the display name or an own list. One per record (kind and key); each new change of
// the record gives it a new generation, stored with it, and an answer takes away only the generation
// it was sent for. What the change is lives in the record itself (bookmarks, lists) or in `value` (the
// favourite's star, the display name). Written and read by PendingChanges only. The owner, handedTo,
// refused and refusalTold columns are ones that older builds of the same file version leave empty and
// do not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class PLPendingChange : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "PendingChange";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* kind = "kind";
    static constexpr const char* key = "key";
    static constexpr const char* generation = "generation";
    static constexpr const char* value = "value";
    static constexpr const char* owner = "owner";
    static constexpr const char* handedTo = "handedTo";
    static constexpr const char* refused = "refused";
    static constexpr const char* refusalTold = "refusalTold";
  };

  std::string kind() const { return value(Key::kind).isString() ? value(Key::kind).asString() : std::string(); }
  void setKind(const std::string& v) { setValue(Key::kind, v); }
  std::string key() const { return value(Key::key).isString() ? value(Key::key).asString() : std::string(); }
  void setKey(const std::string& v) { setValue(Key::key, v); }
  std::int64_t generation() const { return value(Key::generation).longLongValue(); }
  void setGeneration(std::int64_t v) { setValue(Key::generation, v); }
  platform::Value changeValue() const { return value(Key::value); }
  void setChangeValue(platform::Value v) { setValue(Key::value, std::move(v)); }
  // The server user the change was made under; 0 (or absent, as older builds write it): the device's.
  std::int64_t owner() const { return value(Key::owner).longLongValue(); }
  void setOwner(std::int64_t v) { setValue(Key::owner, v); }
  // The server user the change was handed to while an upload of it was on its way under its owner: it
  // is that user's once the answer is in, and at the next load when the process ended first. 0: none.
  std::int64_t handedTo() const { return value(Key::handedTo).longLongValue(); }
  void setHandedTo(std::int64_t v) { setValue(Key::handedTo, v); }
  // The server refused the change for good with this status, and what the device does about it (the
  // server's copy shown again) has not ended yet: done again at the next load. 0: not refused.
  std::int64_t refused() const { return value(Key::refused).longLongValue(); }
  void setRefused(std::int64_t v) { setValue(Key::refused, v); }
  // The listener was told of the refusal: what is still to do is done again at the next load without
  // telling it again. 0: not told yet.
  std::int64_t refusalTold() const { return value(Key::refusalTold).longLongValue(); }
  void setRefusalTold(std::int64_t v) { setValue(Key::refusalTold, v); }
};

}  // namespace app
