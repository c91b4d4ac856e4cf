/*
 * Shows the books of one list, lets its owner reorder or remove them, and lets other listeners
 * keep the list as a favourite. The list has to be set before the view loads, because viewDidLoad
 * picks the buttons by its ownership and starts the fetch. Rows come from bookList_, while the
 * stored order is the list's identifiers; the two can differ in length, so moves and removals look
 * identifiers up by book. Reordering changes only the list object until done() or
 * viewWillDisappear saves it, and done() then fetches the rows again.
 */
#include "app/screens/user_list_view_controller.h"

#include "app/data/features/account.h"
#include "app/data/records/pl_favorite.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/favorites_view_controller.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/share_links.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/format.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"
#include "widgets/progress/progress_hud.h"

namespace app {

namespace {

constexpr const char* kFavoriteButtonIdentifier = "favoriteButton";

// Returns null once the screen is gone, so late callbacks do nothing. Handlers capture the weak
// form because the screen holds its bar items, and a strong capture would keep it alive through
// them.
std::shared_ptr<PLUserListViewController> screenFrom(const std::weak_ptr<platform::ViewController>& weak) {
  return std::dynamic_pointer_cast<PLUserListViewController>(weak.lock());
}

// Where the row's book's identifier sits in `ids`: the row itself when it holds that book's identifier,
// else the book's first identifier (the server may answer fewer books than the list names).
std::optional<std::size_t> identifierIndex(const platform::Array& ids, std::size_t row, const PLBook* book) {
  // Without a book, the row number is all there is to go by.
  if (!book) return row < ids.size() ? std::optional<std::size_t>(row) : std::nullopt;
  const std::int64_t id = book->bookID();
  // Trying the row first matters when an identifier occurs twice: with identifiers 5, 7, 5 and
  // book 5 on row 2, the answer is 2, where the scan alone would give 0.
  if (row < ids.size() && ids[row].integerValue() == id) return row;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].integerValue() == id) return i;
  }
  return std::nullopt;
}

}  // namespace

void PLUserListViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto& item = navigationItem();
  // editButton_ is weak, so ownEditButton_ has to hold the item made here. The lock is empty when
  // no button was set or the one set has gone.
  if (!editButton_.lock()) {
    // What the interface file puts on the right of the bar.
    ownEditButton_ = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Edit,
                                                             [weakSelf](platform::BarButtonItem& sender) {
                                                               if (auto self = screenFrom(weakSelf)) self->edit(sender);
                                                             });
    ownEditButton_->setAccessibilityIdentifier(kEditButtonIdentifier);
    item.setRightBarButtonItem(ownEditButton_);
    editButton_ = ownEditButton_;
  }
  // Another listener's list gives up the edit item for the favourite one, and other items in the
  // bar stay. Without a list this step is skipped and the edit item remains.
  if (list_ && !list_->isOwned()) {
    auto items = item.rightBarButtonItems;
    std::erase(items, editButton_.lock());
    favoriteButton_ = platform::BarButtonItem::withTitle(localized(kFavoriteTitle), platform::BarButtonItemStyle::Plain,
                                                         [weakSelf](platform::BarButtonItem& sender) {
                                                           if (auto self = screenFrom(weakSelf)) self->favorite(sender);
                                                         });
    favoriteButton_->setAccessibilityIdentifier(kFavoriteButtonIdentifier);
    // The title given above is only a start; the stored favourite decides which of the two titles
    // is shown.
    updateFavoriteButton(*favoriteButton_);
    items.push_back(favoriteButton_);
    item.rightBarButtonItems = items;
  }
  // Remembered now because accountChanged() runs after the user has changed, when isOwned() may no
  // longer tell that the list was shown as the user's own.
  shownAsOwn_ = list_ && list_->isOwned();
  // Posted from a global queue when the device's user changes.
  platform::NotificationCenter::defaultCenter().addObserver(this, kPLLoginNotification, nullptr,
                                                            [weakSelf](const platform::Notification&) {
    // Table and navigation work belongs on the main queue. The weak reference is locked only
    // there, so the screen may close in between.
    platform::DispatchQueue::main()->async([weakSelf] {
      if (auto self = screenFrom(weakSelf)) self->accountChanged();
    });
  });
  loadTitles();
}

// Leaves the screen when a list shown as the user's own no longer is: a deleted record, a list
// that is not owned and one marked userDeleted all count. Editing is switched off before the pop,
// so viewWillDisappear finds the table out of editing mode and does not save.
void PLUserListViewController::accountChanged() {
  if (!list_ || !shownAsOwn_) return;
  // A sign-out leaves the account's lists on the device as no one's own.
  if (!list_->isDeleted() && list_->isOwned() && !list_->userDeleted()) return;
  // The list went with the account: its editors close and the screen goes back to the lists.
  tableView()->setEditing(false, false);
  if (presentedViewController()) dismissViewControllerAnimated(false);
  if (auto* nav = navigationController()) nav->popToRootViewControllerAnimated(true);
}

// Appends to bookList_ instead of replacing it, so a caller that loads again must clear the rows
// first, as done() does. A missing list or a failed fetch adds no books.
void PLUserListViewController::loadTitles() {
  widgets::WGProgressHUD::show();
  // The queued block keeps its own reference to the list, so it can finish after the screen has
  // closed. The controller is captured by reference and has to outlive the work.
  auto list = list_;
  auto& controller = booksDataController();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, list, weakSelf] {
    auto books = list ? controller.getBooksForList(*list).value_or(BooksDataController::Books{}) : BooksDataController::Books{};
    platform::DispatchQueue::main()->async([books, weakSelf] {
      auto self = screenFrom(weakSelf);
      if (self) {
        self->bookList_.insert(self->bookList_.end(), books.begin(), books.end());
        self->tableView()->reloadData();
      }
      // Outside the check, so the progress display also goes away when the screen closed before
      // the books came.
      widgets::WGProgressHUD::dismiss();
    });
  });
}

std::string PLUserListViewController::shareLink() const {
  return WebLinks::linkWithPath(platform::format(kCollectionLinkFormat, WebLinks::pathSegment(list_ ? list_->key().value_or("") : "")));
}

void PLUserListViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  const std::string name = list_ ? list_->name().value_or("") : "";
  // Name and public state are read afresh at each appearance. viewWillDisappear removes the button
  // again, so repeated visits do not add up.
  if (list_ && list_->isPublic()) addShareButtonWithActivityItems({platform::Value(name), platform::Value(shareLink())});
  setTitle(name);
}

void PLUserListViewController::viewWillDisappear(bool animated) {
  PLBookListViewController::viewWillDisappear(animated);
  widgets::WGProgressHUD::dismiss();
  // moveRowAtIndexPath changes only the list object, so leaving before Done would otherwise keep
  // the new order unsaved.
  if (tableView()->isEditing()) booksDataController().saveData();
  removeShareButton();
}

std::int64_t PLUserListViewController::numberOfRowsInSection(platform::TableView& table, std::int64_t section) {
  // Moves index straight into bookList_, so while reordering the count has to be its exact size.
  // The empty message is left as it is.
  if (table.isEditing()) return static_cast<std::int64_t>(bookList_.size());
  const std::int64_t count = PLBookListViewController::numberOfRowsInSection(table, section);
  if (count == 0 && list_ && list_->isOwned()) {
    setEmptyMessage(table, localized(kCollectionNullState));
  } else {
    clearEmptyMessage(table);
  }
  return count;
}

std::shared_ptr<platform::TableViewCell> PLUserListViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                         platform::IndexPath indexPath) {
  return bookCellForRow(table, indexPath.row);
}

bool PLUserListViewController::canEditRowAtIndexPath(platform::TableView& table, platform::IndexPath) {
  // In editing mode, which the reorder action starts, every row counts as editable; outside it,
  // ownership decides whether a row can be swiped away.
  return table.isEditing() || (list_ && list_->isOwned());
}

void PLUserListViewController::moveRowAtIndexPath(platform::TableView&, platform::IndexPath from, platform::IndexPath to) {
  if (!list_) return;
  const auto source = static_cast<std::size_t>(from.row);
  const auto destination = static_cast<std::size_t>(to.row);
  // Both ends are checked before anything changes, so a bad index leaves rows and identifiers as
  // they were.
  if (source >= bookList_.size() || destination >= bookList_.size()) return;
  // The rows follow the move, so a swipe while reordering finds the book it shows.
  auto book = bookList_[source];
  // Erasing first makes `destination` the final index: moving row 0 of A, B, C to row 2 gives B,
  // C, A.
  bookList_.erase(bookList_.begin() + static_cast<std::ptrdiff_t>(source));
  bookList_.insert(bookList_.begin() + static_cast<std::ptrdiff_t>(destination), book);
  // The identifiers go by the books the rows show, not by row numbers: the server may answer fewer
  // books than the list names, and the identifiers it did not answer keep their places.
  auto ids = list_->bookIds();
  // With identifiers 10, 20, 30, 40 and no book answered for 20, the rows are 10, 30, 40. Moving
  // row 2 to row 0 finds 40 at index 3, takes it out, finds 10 (now the row below) at index 0 and
  // inserts there, giving 40, 10, 20, 30.
  const auto at = identifierIndex(ids, source, book.get());
  if (!at) return;
  const platform::Value id = ids[*at];
  ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(*at));
  // The end is kept when the neighbour's identifier is not found or there is no other row. The
  // moved identifier is already out of `ids`, so the row at destination + 1 is expected at index
  // `destination`.
  std::size_t insertAt = ids.size();
  if (destination + 1 < bookList_.size()) {
    // Before the book now shown below it.
    if (auto next = identifierIndex(ids, destination, bookList_[destination + 1].get())) insertAt = *next;
  } else if (destination > 0) {
    // Moved to the end: after the book now shown above it.
    if (auto previous = identifierIndex(ids, destination - 1, bookList_[destination - 1].get())) insertAt = *previous + 1;
  }
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(insertAt), id);
  list_->setBookIds(std::move(ids));
}

void PLUserListViewController::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                                  platform::IndexPath indexPath) {
  if (style != platform::TableViewCellEditingStyle::Delete || !list_) return;
  const auto row = static_cast<std::size_t>(indexPath.row);
  // Null for a row past the end of bookList_; identifierIndex then goes by the row number.
  const PLBook* book = row < bookList_.size() ? bookList_[row].get() : nullptr;
  auto ids = list_->bookIds();
  if (auto at = identifierIndex(ids, row, book)) {
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(*at));
    list_->setBookIds(std::move(ids));
  }
  booksDataController().saveData();
  // Erased only now, since `book` is a bare pointer to an object bookList_ holds and the lookup
  // above needed it.
  if (row < bookList_.size()) bookList_.erase(bookList_.begin() + static_cast<std::ptrdiff_t>(row));
  table.reloadData();
}

void PLUserListViewController::edit(platform::BarButtonItem&) {
  auto editor = std::make_shared<PLListPropertyEditorViewController>();
  editor->setBookList(list_);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // Takes the title from the list again and leaves the screen if the list is now marked deleted,
  // whatever flag the editor passes.
  editor->setDoneBlock([weakSelf](bool) {
    auto self = screenFrom(weakSelf);
    if (!self || !self->list_) return;
    self->navigationItem().title = self->list_->name().value_or("");
    if (self->list_->userDeleted()) {
      if (auto* nav = self->navigationController()) nav->popViewControllerAnimated(true);
    }
  });
  editor->setReorderBlock([weakSelf] {
    auto self = screenFrom(weakSelf);
    if (!self) return;
    auto* table = self->tableView();
    // Editing mode goes on before the reload, so the row count and canMoveRowAtIndexPath already
    // answer for reordering.
    table->setEditing(true, true);
    table->reloadData();
    auto doneItem = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Done,
                                                            [weakSelf](platform::BarButtonItem& sender) {
                                                              if (auto screen = screenFrom(weakSelf)) screen->done(sender);
                                                            });
    // Takes the place of the edit item, so the editor cannot be opened from the bar until done()
    // puts a new one there.
    self->navigationItem().setRightBarButtonItem(doneItem);
  });
  auto wrapped = PLListPropertyEditorViewController::presentable(editor);
  wrapped->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  presentViewController(wrapped, true);
}

void PLUserListViewController::done(platform::BarButtonItem&) {
  // Saved before the rows are fetched again, so the fetch comes after the new order is stored.
  booksDataController().saveData();
  auto* table = tableView();
  table->setEditing(false, true);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  ownEditButton_ = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Edit,
                                                           [weakSelf](platform::BarButtonItem& sender) {
                                                             if (auto self = screenFrom(weakSelf)) self->edit(sender);
                                                           });
  ownEditButton_->setAccessibilityIdentifier(kEditButtonIdentifier);
  navigationItem().setRightBarButtonItem(ownEditButton_);
  editButton_ = ownEditButton_;
  // loadTitles appends, so without this three books would be listed as six.
  bookList_.clear();
  table->reloadData();
  loadTitles();
}

// Asks the store instead of flipping the title, so both viewDidLoad and favorite() can use it.
// Without a list the title is the one for adding.
void PLUserListViewController::updateFavoriteButton(platform::BarButtonItem& sender) {
  const bool favourite =
      list_ && booksDataController().fetchFavoriteForObject(list_, PLFavorite::kTypeBookList) != nullptr;
  sender.setTitle(localized(favourite ? kForgetTitle : kFavoriteTitle));
}

// A toggle driven by the stored favourite. The like is sent only when a favourite is made, not
// when it is removed, and the title is updated last because it is read back from the store.
void PLUserListViewController::favorite(platform::BarButtonItem& sender) {
  if (!list_) return;
  auto& controller = booksDataController();
  if (auto existing = controller.fetchFavoriteForObject(list_, PLFavorite::kTypeBookList)) {
    controller.deleteObject(existing);
  } else {
    controller.createFavoriteForObject(list_, PLFavorite::kTypeBookList);
    auto list = list_;
    platform::DispatchQueue::global()->async([&controller, list] { controller.logListLike(*list); });
  }
  updateFavoriteButton(sender);
}

// The segue keeps the storyboard alive through `board`, so the storyboard must be owned by a
// shared_ptr. The scene is looked up when the segue runs its factory, so it may be registered
// after this call.
void addShowListSegue(platform::ViewController& controller, platform::Storyboard& storyboard) {
  std::shared_ptr<platform::Storyboard> board = storyboard.shared_from_this();
  controller.addSegue(kShowListSegue, platform::SegueKind::Show,
                      [board] { return board->instantiateViewControllerWithIdentifier(kUserListScene); });
}

// The screen is made without a list; the lists screen hands one over in prepareForSegue.
void addUserListScene(platform::Storyboard& storyboard) {
  storyboard.addScene(kUserListScene, [](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    auto screen = std::make_shared<PLUserListViewController>();
    addBookDetailsSegue(*screen, board);
    return screen;
  });
}

}  // namespace app
