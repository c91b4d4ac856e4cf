// A stored review of a book, found by its server token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/coredata/managed_object.h"

namespace app {

class PLBook;

class PLReview : public platform::ManagedObject {
 public:
  static constexpr const char* kEntityName = "Review";
  // The stored field names, as the model, the accessors and the store's queries use them.
  struct Key {
    static constexpr const char* token = "token";
    static constexpr const char* title = "title";
    static constexpr const char* reviewerName = "reviewerName";
    static constexpr const char* date = "date";
    static constexpr const char* text = "text";
    static constexpr const char* rating = "rating";
    static constexpr const char* book = "book";
  };

  std::optional<std::string> token() const;
  void setToken(const std::optional<std::string>& v);
  std::optional<std::string> title() const;
  void setTitle(const std::optional<std::string>& v);
  std::optional<std::string> reviewerName() const;
  void setReviewerName(const std::optional<std::string>& v);
  std::optional<platform::Date> date() const;
  void setDate(const std::optional<platform::Date>& v);
  std::optional<std::string> text() const;
  void setText(const std::optional<std::string>& v);
  platform::Value rating() const { return value(Key::rating); }
  void setRating(platform::Value v) { setValue(Key::rating, std::move(v)); }
  std::shared_ptr<PLBook> book() const;
  void setBook(const std::shared_ptr<PLBook>& book);
};

}  // namespace app
