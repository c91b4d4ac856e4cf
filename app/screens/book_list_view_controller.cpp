/*
 * Shared base of the screens that list books: it draws rows from the book list, opens a book's
 * details and starts playback from a row. Opening goes through one segue, whose sender decides the
 * book: a shared book pointer is used directly, and any other sender means the selected row. The
 * data controller and player are process-wide, with replaceable slots that fall back to the shared
 * instances.
 */
#include "app/screens/book_list_view_controller.h"

#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"

namespace app {

namespace {

// Holds a borrowed pointer: whoever sets a controller keeps ownership and must clear the slot, by
// setting null, before destroying it.
BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// Unlike the controller slot, this one shares ownership of the player it is given.
std::shared_ptr<PLPlayer>& playerSlot() {
  static std::shared_ptr<PLPlayer> player;
  return player;
}

bool isTablet() { return platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad; }

}  // namespace

void PLBookListViewController::setBooksDataController(BooksDataController* controller) { controllerSlot() = controller; }

BooksDataController& PLBookListViewController::booksDataController() {
  BooksDataController* controller = controllerSlot();
  return controller ? *controller : BooksDataController::sharedInstance();
}

void PLBookListViewController::setPlayer(std::shared_ptr<PLPlayer> player) { playerSlot() = std::move(player); }

std::shared_ptr<PLPlayer> PLBookListViewController::player() {
  return playerSlot() ? playerSlot() : PLPlayer::sharedPlayer();
}

PLBookListViewController::~PLBookListViewController() {
  if (accountSetAside_) platform::NotificationCenter::defaultCenter().removeObserver(accountSetAside_);
}

void PLBookListViewController::viewDidLoad() {
  PLTableViewController::viewDidLoad();
  // Posted on the main thread after the set-aside: the rows draw from the records as they are now.
  if (!accountSetAside_) {
    // A weak reference keeps the observer from holding the screen alive, which would stop the
    // destructor that removes it from ever running.
    std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
    accountSetAside_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLAccountSetAsideNotification, nullptr, nullptr, [weakSelf](const platform::Notification&) {
          if (auto screen = std::dynamic_pointer_cast<PLBookListViewController>(weakSelf.lock())) {
            screen->tableView()->reloadData();
          }
        });
  }
  auto* table = tableView();
  // Both layouts register under one reuse identifier, so the code that dequeues cells need not
  // know the device.
  table->registerNib(isTablet() ? kBookCellNibTablet : kBookCellNib, kBookCellReuseIdentifier);
  // The row height the storyboard gives the book lists.
  table->rowHeight = isTablet() ? kBookCellHeightTablet : kBookCellHeight;
  if (auto* nav = navigationController()) nav->navigationBar()->setPrefersLargeTitles(true);
  // The list starts empty on load, so a subclass must fill it after calling this method, not
  // before.
  bookList_.clear();
}

std::int64_t PLBookListViewController::numberOfRowsInSection(platform::TableView&, std::int64_t) {
  return static_cast<std::int64_t>(bookList_.size());
}

std::shared_ptr<platform::TableViewCell> PLBookListViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                         platform::IndexPath indexPath) {
  return bookCellForRow(table, indexPath.row);
}

std::shared_ptr<platform::TableViewCell> PLBookListViewController::bookCellForRow(platform::TableView& table,
                                                                                  std::int64_t row) {
  auto cell = table.dequeueReusableCellWithIdentifier(kBookCellReuseIdentifier);
  auto bookCell = std::dynamic_pointer_cast<PLBookCell>(cell);
  // A row outside the list, or a cell of another class, skips the filling and the cell is returned
  // as dequeued. With three books, rows 0 to 2 are filled and row 3 is not.
  if (bookCell && row >= 0 && row < static_cast<std::int64_t>(bookList_.size())) {
    bookCell->setBook(bookList_[static_cast<std::size_t>(row)], *this);
  }
  return cell;
}

void PLBookListViewController::didSelectRowAtIndexPath(platform::TableView&, platform::IndexPath) {
  // The sender is this screen and not a book, which makes prepareForSegue take the book from the
  // table's selected row.
  performSegueWithIdentifier(kShowBookDetailsSegue, std::any(this));
}

void PLBookListViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) {
  if (segue.identifier() != kShowBookDetailsSegue) return;
  std::shared_ptr<PLBook> book;
  // The cast matches the exact type only: a sender holding a raw pointer or a pointer to const
  // gives null here and falls through to the selection.
  if (const auto* given = std::any_cast<std::shared_ptr<PLBook>>(&sender)) {
    book = *given;
  } else if (auto selected = tableView()->indexPathForSelectedRow();
             selected && selected->row >= 0 && selected->row < static_cast<std::int64_t>(bookList_.size())) {
    book = bookList_[static_cast<std::size_t>(selected->row)];
  }
  if (auto destination = std::dynamic_pointer_cast<PLBookShowing>(segue.destinationViewController())) {
    // With neither a book in the sender nor a valid selection, the destination is given null.
    destination->setBook(book);
  }
}

void PLBookListViewController::openBook(const platform::Value& bookID) {
  platform::requireMainThread("PLBookListViewController::openBook");
  auto& controller = booksDataController();
  // A locally held book opens at once; only a miss goes on to the catalogue request.
  if (auto stored = controller.localBookForId(bookID)) {
    performSegueWithIdentifier(kShowBookDetailsSegue, std::any(stored));
    return;
  }
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // The controller is captured by reference and must outlive the request, while the identifier is
  // copied.
  platform::DispatchQueue::global()->async([&controller, bookID, weakSelf] {
    bool notFound = false;
    auto book = controller.getDetailsForBookId(bookID, &notFound);
    // The dialog and the segue need the main queue. The flag is copied here, after the request has
    // set it.
    platform::DispatchQueue::main()->async([book, notFound, weakSelf] {
      auto self = std::dynamic_pointer_cast<PLBookListViewController>(weakSelf.lock());
      // If the screen has gone in the meantime, the result is dropped.
      if (!self) return;
      if (!book) {
        // A book the catalogue does not have is no matter of the connection.
        self->showBookLoadErrorDialog(notFound);
      } else {
        self->performSegueWithIdentifier(kShowBookDetailsSegue, std::any(book));
      }
    });
  });
}

void PLBookListViewController::resume(platform::View& sender) {
  auto* table = tableView();
  // The row is found from the tapped view's place in the table, so the button needs to carry no
  // index; a view outside any row does nothing.
  auto indexPath = indexPathForRowContainingView(*table, sender);
  if (!indexPath || indexPath->row < 0 || indexPath->row >= static_cast<std::int64_t>(bookList_.size())) return;
  player()->playBook(bookList_[static_cast<std::size_t>(indexPath->row)]);
}

}  // namespace app
