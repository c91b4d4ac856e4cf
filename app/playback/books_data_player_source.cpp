#include "app/playback/books_data_player_source.h"

#include "app/data/controller/books_data_controller.h"

namespace app {

std::shared_ptr<PLBook> BooksDataPlayerSource::getDetailsForBookId(std::int64_t bookID) {
  return controller_.getDetailsForBookId(platform::Value(bookID));
}

void BooksDataPlayerSource::saveData() { controller_.saveData(); }

void BooksDataPlayerSource::syncBooks() { controller_.syncBooks(); }

}  // namespace app
