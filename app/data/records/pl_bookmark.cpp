/*
 * Implements the bookmark's accessors over its stored fields: the name goes through the shared
 * text helpers, the book and chapter through object references.
 */
#include "app/data/records/pl_bookmark.h"

#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/src/record_fields.h"

namespace app {

std::optional<std::string> PLBookmark::name() const { return record_fields::text(*this, Key::name); }
void PLBookmark::setName(const std::optional<std::string>& v) { record_fields::setText(*this, Key::name, v); }
// The header only forward-declares PLBook and PLChapter; the bodies sit here, where the full types
// are included.
std::shared_ptr<PLBook> PLBookmark::book() const { return objectAs<PLBook>(Key::book); }
void PLBookmark::setBook(const std::shared_ptr<PLBook>& book) { setObject(Key::book, book); }
std::shared_ptr<PLChapter> PLBookmark::chapter() const { return objectAs<PLChapter>(Key::chapter); }
void PLBookmark::setChapter(const std::shared_ptr<PLChapter>& chapter) { setObject(Key::chapter, chapter); }

}  // namespace app
