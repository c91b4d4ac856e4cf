// A stored bookmark: a named position (seconds) in a chapter of a book.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class PLBook;
class PLChapter;

class PLBookmark : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "Bookmark";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* name = "name";
    static constexpr const char* position = "position";
    static constexpr const char* book = "book";
    static constexpr const char* chapter = "chapter";
  };

  std::optional<std::string> name() const;
  void setName(const std::optional<std::string>& v);
  platform::Value position() const { return value(Key::position); }
  void setPosition(platform::Value v) { setValue(Key::position, std::move(v)); }
  std::shared_ptr<PLBook> book() const;
  void setBook(const std::shared_ptr<PLBook>& book);
  std::shared_ptr<PLChapter> chapter() const;
  void setChapter(const std::shared_ptr<PLChapter>& chapter);
};

}  // namespace app
