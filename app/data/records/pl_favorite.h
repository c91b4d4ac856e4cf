// A stored favourite: a book, author, genre, reader or book list the listener marked, keyed by token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class Person;

class PLFavorite : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "Favorite";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* type = "type";
    static constexpr const char* token = "token";
    static constexpr const char* name = "name";
    static constexpr const char* gender = "gender";
    static constexpr const char* imageUrl = "imageUrl";
    static constexpr const char* lastAccess = "lastAccess";
  };
  static constexpr int kTypeBook = 1;
  static constexpr int kTypeAuthor = 2;
  static constexpr int kTypeGenre = 3;
  static constexpr int kTypeReader = 4;
  static constexpr int kTypeBookList = 5;

  platform::Value type() const { return value(Key::type); }
  void setType(platform::Value v) { setValue(Key::type, std::move(v)); }
  std::optional<std::string> token() const;
  void setToken(const std::optional<std::string>& v);
  std::optional<std::string> name() const;
  void setName(const std::optional<std::string>& v);
  platform::Value gender() const { return value(Key::gender); }
  void setGender(platform::Value v) { setValue(Key::gender, std::move(v)); }
  std::optional<std::string> imageUrl() const;
  void setImageUrl(const std::optional<std::string>& v);
  std::optional<platform::Date> lastAccess() const;
  void setLastAccess(const std::optional<platform::Date>& v);

  // The marked object: the stored book (type 1) or list (5), or a new Author (2), PLGenre (3) or
  // Reader (4). Any other type raises "IllegalStateException".
  std::shared_ptr<platform::Object> getObject() const;
  // The person's picture address, and gender when one is stored.
  void populatePerson(Person& person) const;
};

}  // namespace app
