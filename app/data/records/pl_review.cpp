/*
 * Maps a review's text, date and book accessors onto its stored fields, with optional values
 * standing for fields that may be absent.
 */
#include "app/data/records/pl_review.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/src/record_fields.h"

namespace app {

std::optional<std::string> PLReview::token() const { return record_fields::text(*this, Key::token); }
void PLReview::setToken(const std::optional<std::string>& v) { record_fields::setText(*this, Key::token, v); }
std::optional<std::string> PLReview::title() const { return record_fields::text(*this, Key::title); }
void PLReview::setTitle(const std::optional<std::string>& v) { record_fields::setText(*this, Key::title, v); }
std::optional<std::string> PLReview::reviewerName() const { return record_fields::text(*this, Key::reviewerName); }
void PLReview::setReviewerName(const std::optional<std::string>& v) {
  record_fields::setText(*this, Key::reviewerName, v);
}
std::optional<platform::Date> PLReview::date() const { return record_fields::date(*this, Key::date); }
void PLReview::setDate(const std::optional<platform::Date>& v) { record_fields::setDate(*this, Key::date, v); }
// The record_fields:: prefix is needed: inside this class the members text, setText, date and
// setDate hide helpers of the same names.
std::optional<std::string> PLReview::text() const { return record_fields::text(*this, Key::text); }
void PLReview::setText(const std::optional<std::string>& v) { record_fields::setText(*this, Key::text, v); }
// The one book this review belongs to. The record model pairs this field with PLBook's reviews and
// deletes the reviews along with their book.
std::shared_ptr<PLBook> PLReview::book() const { return objectAs<PLBook>(Key::book); }
void PLReview::setBook(const std::shared_ptr<PLBook>& book) { setObject(Key::book, book); }

}  // namespace app
