/*
 * Passes the player's data requests on to the one controller given at construction, with no
 * caching, checks or change of thread.
 */
#include "app/playback/books_data_player_source.h"

#include "app/data/controller/books_data_controller.h"

namespace app {

// The controller takes book identifiers as a platform::Value, so the number is wrapped before the
// lookup.
std::shared_ptr<PLBook> BooksDataPlayerSource::getDetailsForBookId(std::int64_t bookID) {
  return controller_.getDetailsForBookId(platform::Value(bookID));
}

void BooksDataPlayerSource::saveData() { controller_.saveData(); }

void BooksDataPlayerSource::syncBooks() { controller_.syncBooks(); }

void BooksDataPlayerSource::placeChanged(const PLBook& book) { controller_.placeChanged(book); }

void BooksDataPlayerSource::bookPlaying(std::int64_t bookID) { controller_.bookPlaying(bookID); }

std::optional<std::string> BooksDataPlayerSource::fileForChapter(const std::shared_ptr<PLChapter>& chapter) {
  return controller_.fileForChapter(chapter);
}

}  // namespace app
