// A change of a book's favourite that the server has not taken yet: the book (by the favourite's
// token, the book identifier in decimal) and whether the listener starred or unstarred it. One per
// token; it goes when the server has taken the "star" or "unstar" that says the same, so a change made
// while the server is away survives relaunches and is sent again, and the launch data's favourites do
// not undo it meanwhile.
#pragma once

#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class PLFavoriteChange : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "FavoriteChange";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* token = "token";
    static constexpr const char* starred = "starred";
  };

  std::optional<std::string> token() const {
    const platform::Value& v = value(Key::token);
    return v.isString() ? std::optional<std::string>(v.asString()) : std::nullopt;
  }
  void setToken(const std::string& v) { setValue(Key::token, v); }
  // YES: the book was starred; NO: unstarred.
  bool starred() const { return value(Key::starred).boolValue(); }
  void setStarred(bool v) { setValue(Key::starred, v); }
};

}  // namespace app
