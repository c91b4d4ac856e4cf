// The book detail screen's actions: listening (waiting for the details), saving to favourites or own
// lists, whole-book and chapter downloads with their alerts and sheets, sharing, and the people screens.
#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book_list.h"
#include "app/screens/book_detail_view_controller.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/image_loader.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/share_links.h"
#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kSaveBookTitle = "Save Book";
constexpr const char* kSaveBookMessage = "Easily find favorite books by saving to a list";
constexpr const char* kRemoveFromFormat = "Remove from %@";
constexpr const char* kAddToFormat = "Add to %@";
constexpr const char* kFavoritesName = "Favorites";
constexpr const char* kAddToNewList = "Add to New List";
constexpr const char* kCancel = "Cancel";
constexpr const char* kDownloadBookTitle = "Download Book?";
constexpr const char* kDownloadBookMessage =
    "After downloading a book, you can listen to it without a network connection.";
constexpr const char* kDownload = "Download";
constexpr const char* kCancelDownloadTitle = "Cancel download?";
constexpr const char* kCancelDownloadMessage = "Are you sure you want to cancel downloading book?";
constexpr const char* kYes = "Yes";
constexpr const char* kNo = "No";
constexpr const char* kDeleteDownloadsTitle = "Delete downloaded files";
constexpr const char* kDeleteDownloadsMessage = "Remove all downloads for this book?";
constexpr const char* kDelete = "Delete";
constexpr const char* kCancelChapterFormat = "Would you like to cancel the download for chapter %@";
constexpr const char* kDeleteDownload = "Delete Download";
// Used without `localized`: `shareBook` replaces two placeholders without checking that they were
// found, so both must stay in this text.
constexpr const char* kShareTextFormat = "%@: %@";
constexpr const char* kDefaultCover = "default_cover";
// The share button's item in the navigation bar, as the detail screen names it.
constexpr const char* kShareItemIdentifier = "shareBook";

// Replaces the first placeholder only, so "Add to %@" with "Favorites" gives "Add to Favorites"; a
// text without a placeholder is returned as it is.
std::string fill(const std::string& format, const std::string& value) {
  std::string out = format;
  if (auto at = out.find("%@"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

bool isTablet() { return platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad; }

// Lists store book ids as strings, so membership is tested on this text form and new entries are
// written in it.
std::string bookIdText(const PLBook& book) { return std::to_string(book.bookID()); }

using platform::AlertAction;
using platform::AlertActionStyle;
using platform::AlertController;
using platform::AlertControllerStyle;

}  // namespace

// Plays the book, or tries again later until it can. Each attempt first checks that this screen is
// still the visible one, which is what ends the waiting once the listener has moved on. The view
// argument is unused, so the retry passes null.
void PLBookDetailViewController::resumePlay(platform::View*) {
  auto* nav = navigationController();
  if (!nav || nav->visibleViewController().get() != this) {
    logLine(__func__, __LINE__, kAbortPlayBreadcrumb);
    return;
  }
  // Playing needs the details loaded and at least one chapter; anything less falls through to the
  // timer.
  if (!loadingBookDetails_ && book_ && !book_->chapters().empty()) {
    player()->playBook(book_);
    return;
  }
  // Weak, so a pending retry does not keep a closed screen alive; the timer then fires and does
  // nothing.
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::main()->after(kListenRetrySeconds, [weakSelf] {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) self->resumePlay(nullptr);
  });
}

// Offers one row for favourites, one per own list, one for a new list and a cancel row. The titles
// describe the state when the sheet opens, while the list rows work out the change again when
// tapped.
void PLBookDetailViewController::editLists(platform::Button& sender) {
  if (!book_) return;
  auto sheet = AlertController::make(localized(kSaveBookTitle), localized(kSaveBookMessage), AlertControllerStyle::ActionSheet);
  // A sheet shown as a popover needs a view to point at, here the button that opened it.
  if (auto* popover = sheet->popoverPresentationController()) {
    popover->sourceView = sender.shared_from_this();
    popover->sourceRect = sender.bounds();
  }
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  std::weak_ptr<platform::View> weakButton = sender.shared_from_this();
  // Shared by the actions that leave the save button to be redrawn. It holds screen and button
  // weakly and does nothing once either is gone.
  auto refresh = [weakSelf, weakButton] {
    auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
    auto button = std::dynamic_pointer_cast<platform::Button>(weakButton.lock());
    if (self && button) self->initSaveButton(*button);
  };
  const std::string favourites = fill(localized(book_->hasFavorite() ? kRemoveFromFormat : kAddToFormat), localized(kFavoritesName));
  auto book = book_;
  // The same call serves both "Add to" and "Remove from", so `starBook` is relied on to toggle.
  // The book is captured itself, so the action stays with the book the sheet was opened for.
  sheet->addAction(AlertAction::make(favourites, AlertActionStyle::Default, [book, refresh](AlertAction&) {
    booksDataController().starBook(book);
    refresh();
  }));
  const std::string id = bookIdText(*book_);
  for (const auto& list : booksDataController().userBookListsForQuery(std::nullopt)) {
    if (!list) continue;
    bool holds = false;
    // Entries that are not strings never match, and the type is tested before the text is read.
    for (const auto& value : list->bookIds()) holds |= value.isString() && value.stringValue() == id;
    const std::string title = fill(localized(holds ? kRemoveFromFormat : kAddToFormat), list->name().value_or(""));
    sheet->addAction(AlertAction::make(title, AlertActionStyle::Default, [list, id, refresh](AlertAction&) {
      // Rebuilds the list without this book and appends it only if nothing was taken out, so one
      // handler both adds and removes. With id "7", the ids "7", "12", "7" become "12", and a
      // second run gives "12", "7". Every duplicate goes at once, and other entries keep their
      // order.
      platform::Array ids;
      bool removed = false;
      for (const auto& value : list->bookIds()) {
        if (value.isString() && value.stringValue() == id) {
          removed = true;
          continue;
        }
        ids.push_back(value);
      }
      if (!removed) ids.push_back(platform::Value(id));
      list->setBookIds(std::move(ids));
      // Saving comes after the new ids are set, so that they are part of what is saved.
      booksDataController().saveData();
      refresh();
    }));
  }
  sheet->addAction(AlertAction::make(localized(kAddToNewList), AlertActionStyle::Default, [weakSelf](AlertAction&) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) self->createList();
  }));
  sheet->addAction(AlertAction::make(localized(kCancel), AlertActionStyle::Cancel, [refresh](AlertAction&) { refresh(); }));
  presentViewController(sheet, true);
}

// Opens the list editor and puts this book into the list once the editor reports done. The id is
// copied beforehand, so the block does not need this screen any more.
void PLBookDetailViewController::createList() {
  if (!book_) return;
  auto editor = std::make_shared<PLListPropertyEditorViewController>();
  // The editor stores the block, so a strong reference inside it would make the editor own itself
  // and never be freed.
  std::weak_ptr<PLListPropertyEditorViewController> weakEditor = editor;
  const std::string id = bookIdText(*book_);
  editor->setDoneBlock([weakEditor, id](bool done) {
    if (!done) return;
    auto current = weakEditor.lock();
    if (!current || !current->bookList()) return;
    // Replaces the ids rather than adding to them: the list holds just this book afterwards.
    current->bookList()->setBookIds(platform::Array{platform::Value(id)});
    booksDataController().saveData();
  });
  presentViewController(PLListPropertyEditorViewController::presentable(editor), true);
}

// Asks first; nothing is downloaded until the listener confirms. Screen and book are looked up
// again at that moment, as either may be gone by then.
void PLBookDetailViewController::downloadBook(platform::View&) {
  auto alert = AlertController::make(localized(kDownloadBookTitle), localized(kDownloadBookMessage), AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  alert->addAction(AlertAction::make(localized(kDownload), AlertActionStyle::Default, [weakSelf](AlertAction&) {
    auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
    if (!self || !self->book_) return;
    self->startBookDownload();
    // A downloaded book also becomes a favourite. The test matters because `starBook` is a toggle:
    // without it, a book already among the favourites would be taken out.
    if (!self->book_->hasFavorite()) booksDataController().starBook(self->book_);
    self->tableView()->reloadData();
  }));
  alert->addAction(AlertAction::make(localized(kCancel), AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

// Leaves the redraw to its caller, unlike `cancelBookDownload`, which reloads the table itself.
void PLBookDetailViewController::startBookDownload() {
  downloading_ = true;
  booksDataController().downloadBook(book_);
}

void PLBookDetailViewController::cancelDownloadBook(platform::View&) {
  auto alert = AlertController::make(localized(kCancelDownloadTitle), localized(kCancelDownloadMessage), AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  alert->addAction(AlertAction::make(localized(kYes), AlertActionStyle::Default, [weakSelf](AlertAction&) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) self->cancelBookDownload();
  }));
  // Has the cancel style and no handler, so this answer closes the alert and the download goes on.
  alert->addAction(AlertAction::make(localized(kNo), AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

void PLBookDetailViewController::cancelBookDownload() {
  booksDataController().cancelDownloadBook(book_);
  downloading_ = false;
  tableView()->reloadData();
}

void PLBookDetailViewController::removeDownloads(platform::View&) {
  auto alert = AlertController::make(localized(kDeleteDownloadsTitle), localized(kDeleteDownloadsMessage), AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  alert->addAction(AlertAction::make(localized(kDelete), AlertActionStyle::Destructive, [weakSelf](AlertAction&) {
    auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
    if (!self) return;
    // Reads the book when the deletion is confirmed, not when the alert opens.
    booksDataController().deleteDownloadsForBook(self->book_);
    self->tableView()->reloadData();
  }));
  alert->addAction(AlertAction::make(localized(kCancel), AlertActionStyle::Cancel));
  presentViewController(alert, true);
}

// Finds the chapter whose row contains the control, taking the row number as the index into the
// book's chapters; the table must therefore list them in that order. With 12 chapters, rows 0 to
// 11 give a chapter and row 12 gives null. A control outside any row and a missing book give null
// too, so a chapter coming back means `book_` is set.
std::shared_ptr<PLChapter> PLBookDetailViewController::chapterForControl(platform::View& control) {
  auto ip = indexPathForRowContainingView(*tableView(), control);
  const auto chapters = book_ ? book_->chapters() : std::vector<std::shared_ptr<PLChapter>>{};
  if (!ip || ip->row < 0 || ip->row >= static_cast<std::int64_t>(chapters.size())) return nullptr;
  return chapters[static_cast<std::size_t>(ip->row)];
}

void PLBookDetailViewController::downloadChapter(platform::View& sender) {
  auto chapter = chapterForControl(sender);
  if (!chapter) return;
  booksDataController().downloadChapter(chapter);
  // `book_` needs no null test here, because `chapterForControl` found a chapter in it. As with
  // whole books, the test keeps the toggle from removing a favourite.
  if (!book_->hasFavorite()) booksDataController().starBook(book_);
  // Only the row of this chapter is redrawn; its path is looked up again because
  // `chapterForControl` returns just the chapter.
  if (auto ip = indexPathForRowContainingView(*tableView(), sender)) {
    tableView()->reloadRowsAtIndexPaths({*ip}, platform::TableViewRowAnimation::Automatic);
  }
}

void PLBookDetailViewController::cancelDownloadChapter(platform::View& sender) {
  auto chapter = chapterForControl(sender);
  if (!chapter) return;
  // "No" is the label that closes the sheet and "Yes" the destructive one that stops the download.
  // The chapter is captured now, so a table reload while the sheet is open cannot redirect the
  // answer to another row.
  actionSheetForButton(sender, fill(localized(kCancelChapterFormat), chapter->title().value_or("")), localized(kNo),
                       localized(kYes), [chapter] { booksDataController().cancelChapterDownload(chapter); });
}

void PLBookDetailViewController::deleteChapter(platform::View& sender) {
  auto chapter = chapterForControl(sender);
  if (!chapter) return;
  actionSheetForButton(sender, chapter->title().value_or(""), localized(kCancel), localized(kDeleteDownload),
                       [chapter] { booksDataController().deleteChapter(chapter); });
}

// Common sheet for the two chapter questions: the text stands as the message under an empty title,
// and `action` runs only from the destructive button. An empty `action` is allowed and makes that
// button merely close the sheet.
void PLBookDetailViewController::actionSheetForButton(platform::View& button, const std::string& text,
                                                      const std::string& cancelLabel, const std::string& destructiveLabel,
                                                      std::function<void()> action) {
  auto sheet = AlertController::make("", text, AlertControllerStyle::ActionSheet);
  sheet->addAction(AlertAction::make(cancelLabel, AlertActionStyle::Cancel));
  sheet->addAction(AlertAction::make(destructiveLabel, AlertActionStyle::Destructive,
                                     [action = std::move(action)](AlertAction&) {
                                       if (action) action();
                                     }));
  // The anchor is set on tablets only, where an action sheet appears as a popover.
  if (isTablet()) {
    if (auto* popover = sheet->popoverPresentationController()) {
      popover->sourceView = button.shared_from_this();
      popover->sourceRect = button.bounds();
    }
  }
  presentViewController(sheet, true);
}

void PLBookDetailViewController::shareBook() {
  if (!book_) return;
  std::string text = kShareTextFormat;
  // Each search starts from the front, so the first replacement uses up the first placeholder and
  // the second finds the other: author A and title B give "A: B". A missing author or title leaves
  // its side blank.
  text.replace(text.find("%@"), 2, book_->author().value_or(""));
  text.replace(text.find("%@"), 2, book_->title().value_or(""));
  const std::string link = WebLinks::bookLink(book_->bookID());
  // Text and link are finished before the cover is requested, so the callback needs nothing from
  // the book, and the screen only weakly.
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  ImageLoader::getImageWithImageUrl(book_->coverURL(), 0, platform::Screen::main().scale(),
                                    [weakSelf, text, link](std::shared_ptr<platform::Image> image) {
    auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
    if (!self) return;
    // Held as the common base type so that either the loaded cover or the bundled one fits. A
    // cover that fails to load does not stop the sharing.
    std::shared_ptr<platform::Object> picture = image;
    if (!picture) picture = platform::Assets::imageNamed(kDefaultCover);
    auto sheet = std::make_shared<platform::ActivityViewController>(
        std::vector<platform::Value>{platform::Value(text), platform::Value(picture), platform::Value(link)});
    if (auto* popover = sheet->popoverPresentationController()) {
      // At the share button that asked for it; the window's root view only when the bar has none.
      for (const auto& item : self->navigationItem().rightBarButtonItems) {
        if (item && item->accessibilityIdentifier() == kShareItemIdentifier) popover->barButtonItem = item;
      }
      // The popover refers to its bar item weakly, so an expired reference here means the loop
      // found no share button.
      if (popover->barButtonItem.expired()) {
        if (auto* window = platform::Window::keyWindow()) {
          if (auto root = window->rootViewController()) {
            popover->sourceView = root->view();
            popover->sourceRect = root->view()->bounds();
          }
        }
      }
    }
    // Presented from the image callback, so the sheet appears only after the cover request has
    // answered, and not at all if the screen has closed meanwhile.
    self->presentViewController(sheet, true);
  });
}

// The sender travels as exactly `PLBookDetailViewController*`. `std::any_cast` matches the stored
// type alone, so code receiving it has to ask for this pointer type and not for a base class.
void PLBookDetailViewController::loadAuthor() { performSegueWithIdentifier(kShowAuthorSegue, std::any(this)); }

void PLBookDetailViewController::loadReader() { performSegueWithIdentifier(kShowReaderSegue, std::any(this)); }

}  // namespace app
