#include "app/data/records/pl_review.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/src/record_fields.h"

namespace app {

std::optional<std::string> PLReview::token() const { return record_fields::text(*this, "token"); }
void PLReview::setToken(const std::optional<std::string>& v) { record_fields::setText(*this, "token", v); }
std::optional<std::string> PLReview::title() const { return record_fields::text(*this, "title"); }
void PLReview::setTitle(const std::optional<std::string>& v) { record_fields::setText(*this, "title", v); }
std::optional<std::string> PLReview::reviewerName() const { return record_fields::text(*this, "reviewerName"); }
void PLReview::setReviewerName(const std::optional<std::string>& v) {
  record_fields::setText(*this, "reviewerName", v);
}
std::optional<platform::Date> PLReview::date() const { return record_fields::date(*this, "date"); }
void PLReview::setDate(const std::optional<platform::Date>& v) { record_fields::setDate(*this, "date", v); }
std::optional<std::string> PLReview::text() const { return record_fields::text(*this, "text"); }
void PLReview::setText(const std::optional<std::string>& v) { record_fields::setText(*this, "text", v); }
std::shared_ptr<PLBook> PLReview::book() const { return objectAs<PLBook>("book"); }
void PLReview::setBook(const std::shared_ptr<PLBook>& book) { setObject("book", book); }

}  // namespace app
