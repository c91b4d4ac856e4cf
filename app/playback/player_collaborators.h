// What the player asks of its neighbours: the catalogue data (details, saving, the history sync), which
// the data controller answers (books_data_player_source.h), and the review editor shown at the end of a
// book, which the screens install as the shared one at launch. Tests give their own.
#pragma once

#include <cstdint>
#include <memory>

#include "app/data/records/pl_chapter.h"

namespace app {

class PLBook;

// Also where the chapters' downloaded files are, so that a downloaded chapter plays from its file.
class PLPlayerDataSource : public ChapterFileSource {
 public:
  virtual ~PLPlayerDataSource() = default;

  // The book with its chapters (from the store while fresh, else from the server), or null. Blocks the
  // calling thread; the player calls it from a global queue. The book belongs to the main context.
  virtual std::shared_ptr<PLBook> getDetailsForBookId(std::int64_t bookID) = 0;
  // Saves the main context.
  virtual void saveData() = 0;
  // Uploads the books whose listening changed. Returns at once: the upload, which may wait for the
  // network, goes in the background (the player calls it on the main thread).
  virtual void syncBooks() = 0;
  // The player is about to move the book's place or its listening time (saved with the next
  // `saveData`).
  virtual void placeChanged(const PLBook& /*book*/) {}
  // The book whose sound plays now (0: none).
  virtual void bookPlaying(std::int64_t /*bookID*/) {}
};

class PLReviewEditorPresenter {
 public:
  virtual ~PLReviewEditorPresenter() = default;

  // Null until one is installed.
  static std::shared_ptr<PLReviewEditorPresenter> shared();
  static void setShared(std::shared_ptr<PLReviewEditorPresenter> presenter);

  // Presents the review editor for the book, modally over the window's root screen.
  virtual void presentReviewEditorForBook(const std::shared_ptr<PLBook>& book) = 0;
};

}  // namespace app
