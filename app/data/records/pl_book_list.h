// A stored book list: the listener's own lists and public collections.
//
// Save hooks, on the main context's saves only (a child's save just hands the list to its parent):
// an own list is stamped with the save time (kept when the last stamp is less than 151 ms old) and
// sent to the server afterwards. A list written by the answer parser carries `serverUpdate`: that
// save neither stamps nor sends it, and writes the mark cleared. An own list's change is marked pending
// within the save that writes it.
#pragma once

#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class PLBookList : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "BookList";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* key = "key";
    static constexpr const char* name = "name";
    static constexpr const char* owner = "owner";
    static constexpr const char* version = "version";
    static constexpr const char* isOwned = "isOwned";
    static constexpr const char* isPublic = "isPublic";
    static constexpr const char* bookIds = "bookIds";
    static constexpr const char* flags = "flags";
    static constexpr const char* userDeleted = "userDeleted";
    static constexpr const char* serverUpdate = "serverUpdate";
    static constexpr const char* pendingUpload = "pendingUpload";
  };

  std::optional<std::string> key() const;
  void setKey(const std::optional<std::string>& v);
  std::optional<std::string> name() const;
  void setName(const std::optional<std::string>& v);
  std::optional<std::string> owner() const;
  void setOwner(const std::optional<std::string>& v);
  // Milliseconds since 1970.
  platform::Value version() const { return value(Key::version); }
  void setVersion(platform::Value v) { setValue(Key::version, std::move(v)); }
  bool isOwned() const { return value(Key::isOwned).boolValue(); }
  void setIsOwned(bool v) { setValue(Key::isOwned, v); }
  bool isPublic() const { return value(Key::isPublic).boolValue(); }
  void setIsPublic(bool v) { setValue(Key::isPublic, v); }
  platform::Array bookIds() const { return value(Key::bookIds).asArray(); }
  void setBookIds(platform::Array v) { setValue(Key::bookIds, std::move(v)); }
  platform::Value flags() const { return value(Key::flags); }
  void setFlags(platform::Value v) { setValue(Key::flags, std::move(v)); }
  bool userDeleted() const { return value(Key::userDeleted).boolValue(); }
  void setUserDeleted(bool v) { setValue(Key::userDeleted, v); }
  bool serverUpdate() const { return value(Key::serverUpdate).boolValue(); }
  void setServerUpdate(bool v) { setValue(Key::serverUpdate, v); }
  // The list's last change could not be posted: it is posted again at the next sync, and an import
  // leaves the list alone until then.
  bool pendingUpload() const { return value(Key::pendingUpload).boolValue(); }
  void setPendingUpload(bool v) { setValue(Key::pendingUpload, v); }

  void willSave() override;
  void didSave() override;

 private:
  bool isMainContextSave() const;

  // Set by willSave when this save brings a server update, so didSave leaves the list alone.
  bool savingServerUpdate_ = false;
};

}  // namespace app
