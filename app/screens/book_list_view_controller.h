// The base of every screen that lists books (search, genre, author, reader, and the screens built on it
// later): one section of `PLBookCell`s ("BookCell"), large titles, the segue "ShowBookDetails" to the
// screen of one book, `openBook` for a book known only by its identifier (web links), and `resume` for a
// row's resume button. Subclasses fill `bookList` and answer `showAuthors` / `showReaders`.
//
// The destination of "ShowBookDetails" is any controller that shows one book (`PLBookShowing`); the
// book detail screen implements it. The screens read the catalogue through one data controller and play
// through one player, both process-wide: the shared ones unless the launch (or a test) sets others.
// `openBook`'s details request runs on a global queue and touches no screen state there; everything else
// is main thread only. A failed request shows the book-load error dialog.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book.h"
#include "app/playback/pl_player.h"
#include "app/screens/book_cell.h"
#include "app/screens/table_screen.h"
#include "platform/notifications/notification_center.h"

namespace app {

inline constexpr const char* kShowBookDetailsSegue = "ShowBookDetails";
// Paged book lists grow by this many books a page.
inline constexpr std::int64_t kListPageSize = 40;

// A screen that shows one book (the book detail screen).
class PLBookShowing {
 public:
  virtual ~PLBookShowing() = default;
  virtual void setBook(const std::shared_ptr<PLBook>& book) = 0;
};

class PLBookListViewController : public PLTableViewController {
 public:
  using PLTableViewController::PLTableViewController;
  ~PLBookListViewController() override;

  // The data controller and player of the book screens; null: the process's shared ones.
  static void setBooksDataController(BooksDataController* controller);
  static BooksDataController& booksDataController();
  static void setPlayer(std::shared_ptr<PLPlayer> player);
  static std::shared_ptr<PLPlayer> player();

  std::vector<std::shared_ptr<PLBook>>& bookList() { return bookList_; }

  void viewDidLoad() override;
  std::int64_t numberOfSectionsInTableView(platform::TableView&) override { return 1; }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t section) override;
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table,
                                                                 platform::IndexPath indexPath) override;
  std::shared_ptr<platform::TableViewCell> bookCellForRow(platform::TableView& table, std::int64_t row);
  void didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) override;
  void prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) override;

  // Questions of the book cell.
  virtual bool showAuthors() const { return true; }
  virtual bool showReaders() const { return true; }

  // Opens the detail screen for a book identifier: at once for a stored book, else after its details
  // arrived (or the book-load error dialog).
  void openBook(const platform::Value& bookID);
  // The resume button's action: plays the book of the row holding `sender`.
  void resume(platform::View& sender);

 protected:
  std::vector<std::shared_ptr<PLBook>> bookList_;

 private:
  // Redraws the rows once a leaving account's records were set aside (their "Resume" marks go).
  platform::ObserverToken accountSetAside_ = 0;
};

}  // namespace app
