#include "app/data/records/pl_bookmark.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/src/record_fields.h"

namespace app {

std::optional<std::string> PLBookmark::name() const { return record_fields::text(*this, "name"); }
void PLBookmark::setName(const std::optional<std::string>& v) { record_fields::setText(*this, "name", v); }
std::shared_ptr<PLBook> PLBookmark::book() const { return objectAs<PLBook>("book"); }
void PLBookmark::setBook(const std::shared_ptr<PLBook>& book) { setObject("book", book); }
std::shared_ptr<PLChapter> PLBookmark::chapter() const { return objectAs<PLChapter>("chapter"); }
void PLBookmark::setChapter(const std::shared_ptr<PLChapter>& chapter) { setObject("chapter", chapter); }

}  // namespace app
