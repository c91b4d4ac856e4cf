/*
 * Keeps a favourite's stored fields and turns the favourite back into the object it marks. The
 * stored type decides how the token is used: as a book identifier or list key looked up through
 * the shared data controller, or as the key of a newly built author, reader or genre. Stored books
 * and lists can therefore come back null, while the built objects do not.
 */
#include "app/data/records/pl_favorite.h"

#include "app/data/records/books_data_controller_interface.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "app/data/records/src/record_fields.h"
#include "platform/foundation/exception.h"

namespace app {

namespace {

constexpr const char* kIllegalStateException = "IllegalStateException";
constexpr const char* kUnknownFavoriteType = "Unknown favorite type %@";

// T must be constructible from the token text and derive from Person, because populatePerson fills
// in the rest. An absent token is passed as "".
template <class T>
std::shared_ptr<T> makePerson(const PLFavorite& favorite) {
  auto person = std::make_shared<T>(favorite.token().value_or(""));
  favorite.populatePerson(*person);
  return person;
}

}  // namespace

std::optional<std::string> PLFavorite::token() const { return record_fields::text(*this, Key::token); }
void PLFavorite::setToken(const std::optional<std::string>& v) { record_fields::setText(*this, Key::token, v); }
std::optional<std::string> PLFavorite::name() const { return record_fields::text(*this, Key::name); }
void PLFavorite::setName(const std::optional<std::string>& v) { record_fields::setText(*this, Key::name, v); }
std::optional<std::string> PLFavorite::imageUrl() const { return record_fields::text(*this, Key::imageUrl); }
void PLFavorite::setImageUrl(const std::optional<std::string>& v) { record_fields::setText(*this, Key::imageUrl, v); }
std::optional<platform::Date> PLFavorite::lastAccess() const { return record_fields::date(*this, Key::lastAccess); }
void PLFavorite::setLastAccess(const std::optional<platform::Date>& v) {
  record_fields::setDate(*this, Key::lastAccess, v);
}

std::shared_ptr<platform::Object> PLFavorite::getObject() const {
  auto controller = BooksDataControllerInterface::shared();
  switch (type().integerValue()) {
    case kTypeBook:
      // The token is text, so it is converted to a number first: "123" looks up book 123. Null
      // without a controller.
      return controller ? controller->localBookForId(platform::Value(token()).integerValue()) : nullptr;
    case kTypeAuthor:
      return makePerson<Author>(*this);
    case kTypeGenre: {
      auto genre = std::make_shared<PLGenre>();
      genre->setSystemName(token());
      genre->setUiName(name());
      return genre;
    }
    case kTypeReader:
      return makePerson<Reader>(*this);
    case kTypeBookList:
      return controller ? controller->localBookListForKey(token().value_or("")) : nullptr;
    // No return follows, so this branch relies on raise not coming back.
    default:
      platform::raise(kIllegalStateException, kUnknownFavoriteType, type());
  }
}

void PLFavorite::populatePerson(Person& person) const {
  person.setImageUrl(imageUrl());
  // An absent gender leaves whatever the Person was constructed with, whereas the picture address
  // is passed on even when absent.
  if (!gender().isNil()) person.setGenderFromIntWithGender(gender().integerValue());
}

}  // namespace app
