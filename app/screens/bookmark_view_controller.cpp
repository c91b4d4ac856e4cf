/*
 * Shows the bookmarks in bookmarks_ as table rows and lets the user add, rename, delete and jump
 * to them. Adding and deleting change that list, hand the record to the data controller and reload
 * the table. A rename spans two steps: beginRenaming hides the row's name label and puts an
 * overlay with a text field on the screen, and doneEditingCell or the overlay's cancel takes it
 * down. In between, overlay_ and editingCell_ carry the open rename, and a null overlay_ means
 * none is open. The player is fetched in viewDidLoad, so until then Add only logs and choosing a
 * row only closes the screen.
 */
#include "app/screens/bookmark_view_controller.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/screens/play_view_controller.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "platform/foundation/format.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr char kNoCurrentChapter[] = "No current chapter";
constexpr char kBookmarkNameKey[] = "BookmarkName";
constexpr char kBookmarksTitle[] = "Bookmarks";
constexpr char kAddTitle[] = "Add";
constexpr char kRenameTitle[] = "Rename";
// Seconds are padded to two digits and minutes are not: 65 seconds reads "1:05".
constexpr char kPositionFormat[] = "%d:%02d";
constexpr double kFieldBorderWidth = 1.0;
constexpr double kFieldCornerRadius = 5.0;
constexpr double kCellHeight = 56;
constexpr char kBlankBookmarkNameMessage[] = "Type a name for the bookmark.";
constexpr char kBlankNameMessageIdentifier[] = "bookmarkNameMessage";
constexpr char kNameBoundIdentifier[] = "bookmarkNameBound";
constexpr double kMessageFontSize = 14;
constexpr double kMessageHeight = 22;
constexpr double kBoundFontSize = 13;

// Stands over the screen while a bookmark is renamed: a click beside the field ends the rename with the
// name typed; Escape ends only the rename, the name left as it was (the screen stays).
class RenameOverlay : public platform::Button {
 public:
  RenameOverlay(const platform::Rect& frame, std::function<void()> cancel)
      : platform::Button(platform::ButtonType::Custom, frame), cancel_(std::move(cancel)) {}
  bool closeForEscape() override {
    // The cancel resets the screen's overlay_ and drops its own copy of the pointer on return,
    // while cancel_, a member of this object, is still running. This reference outlasts that call.
    auto keep = shared_from_this();  // the cancel takes it off the screen
    if (cancel_) cancel_();
    return true;
  }
  // The room beside the field: Escape and the click are its keys, the ring never stops here.
  bool canTakeKeyFocus() const override { return false; }

 private:
  // Captures the screen weakly, since the screen owns the overlay and a strong capture would make
  // the two keep each other alive.
  std::function<void()> cancel_;
};

// Returns a reference to the pointer, so setBooksDataController can assign through it. The slot
// does not own the controller: whoever sets one must keep it alive until another or null is set.
BooksDataController*& controllerSlot() {
  static BooksDataController* controller = nullptr;
  return controller;
}

// Reads the slot on each call, so a controller set while a screen is open serves its next change.
BooksDataController& dataController() {
  BooksDataController* controller = controllerSlot();
  return controller ? *controller : BooksDataController::sharedInstance();
}

// The "BookmarkCell" prototype: name (tag 1), chapter title (tag 2) and position (tag 3).
std::shared_ptr<platform::TableViewCell> makeBookmarkCell() {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kBookmarkCellIdentifier);
  // The label frames below are laid out for this 375-point width; the autoresizing masks then
  // adapt them to the table's real width.
  cell->setFrame(platform::Rect(0, 0, 375, kCellHeight));
  auto* content = cell->contentView();
  content->setFrame(cell->bounds());
  auto name = platform::View::make<platform::Label>(platform::Rect(16, 6, 260, 24));
  name->setTag(kBookmarkNameTag);
  name->setFont(platform::Font::systemFont(17, platform::FontWeight::Semibold));
  name->setAutoresizingMask(platform::FlexibleWidth);
  auto chapter = platform::View::make<platform::Label>(platform::Rect(16, 30, 260, 20));
  chapter->setTag(kBookmarkChapterTag);
  chapter->setFont(platform::Font::systemFont(13));
  chapter->setTextColor(platform::Color::secondaryLabel());
  chapter->setAutoresizingMask(platform::FlexibleWidth);
  // Starts at 375 - 96 = 279, 3 points after the name's right end at 16 + 260 = 276, and ends at
  // 359, which leaves the same 16-point margin as on the left. When the cell widens, the name
  // takes the extra width and this label keeps its distance from the right edge.
  auto position = platform::View::make<platform::Label>(platform::Rect(375 - 96, 16, 80, 24));
  position->setTag(kBookmarkPositionTag);
  position->setTextAlignment(platform::TextAlignment::Right);
  position->setAutoresizingMask(platform::FlexibleLeftMargin);
  content->addSubview(name);
  content->addSubview(chapter);
  content->addSubview(position);
  return cell;
}

// Gives null when no view has the tag or the view is not a label. Callers test for that, which is
// how the untagged fallback cell of cellForRowAtIndexPath gets through without a crash.
platform::Label* taggedLabel(platform::TableViewCell& cell, std::int64_t tag) {
  return dynamic_cast<platform::Label*>(cell.contentView()->viewWithTag(tag));
}

}  // namespace

PLBookmarkViewController::PLBookmarkViewController() : platform::TableViewController(platform::TableViewStyle::Plain) {}

void PLBookmarkViewController::setBooksDataController(BooksDataController* controller) {
  controllerSlot() = controller;
}

void PLBookmarkViewController::loadView() {
  platform::TableViewController::loadView();
  auto* table = tableView();
  table->rowHeight = kCellHeight;
  table->registerCellFactory(kBookmarkCellIdentifier, makeBookmarkCell);
  // The gesture and the bar buttons belong to objects the screen owns, so their closures hold it
  // weakly and do nothing once it is gone.
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  auto press = std::make_shared<platform::LongPressGestureRecognizer>([weak](platform::GestureRecognizer& r) {
    if (auto s = std::static_pointer_cast<PLBookmarkViewController>(weak.lock())) s->handleLongPress(r);
  });
  table->addGestureRecognizer(press);
  setTitle(localized(kBookmarksTitle));
  navigationItem().setLeftBarButtonItem(platform::BarButtonItem::withSystemItem(
      platform::BarButtonSystemItem::Done, [weak](platform::BarButtonItem&) {
        if (auto s = std::static_pointer_cast<PLBookmarkViewController>(weak.lock())) s->dismiss();
      }));
  // A titled item: the kit draws no symbol for the system "Add" item.
  auto add = platform::BarButtonItem::withTitle(localized(kAddTitle), platform::BarButtonItemStyle::Plain,
                                                [weak](platform::BarButtonItem&) {
    if (auto s = std::static_pointer_cast<PLBookmarkViewController>(weak.lock())) s->addBookmark();
  });
  add->setAccessibilityIdentifier("addBookmark");
  navigationItem().setRightBarButtonItem(add);
}

void PLBookmarkViewController::viewDidLoad() {
  platform::requireMainThread("PLBookmarkViewController::viewDidLoad");
  // Taken once per loaded view and possibly null, so addBookmark and didSelectRowAtIndexPath test
  // it before use.
  player_ = screensPlayer();
  platform::TableViewController::viewDidLoad();
}

void PLBookmarkViewController::viewWillAppear(bool animated) {
  platform::TableViewController::viewWillAppear(animated);
  if (auto* nav = navigationController()) nav->navigationBar()->setNeedsLayout();
}

void PLBookmarkViewController::dismiss() { dismissViewControllerAnimated(true); }

void PLBookmarkViewController::addBookmark() {
  // A chapter can only come from a player, so passing this check also proves player_ non-null for
  // the currentTime call below.
  auto chapter = player_ ? player_->currentChapter() : nullptr;
  if (!chapter) {
    logLine(__func__, __LINE__, kNoCurrentChapter);
    return;
  }
  BooksDataController& data = dataController();
  auto mark = data.newBookmark();
  // Counted before the new bookmark joins the list: with two rows shown, the new one gets number
  // 3.
  mark->setName(platform::format(localized(kBookmarkNameKey), static_cast<int>(bookmarks_.size() + 1)));
  // The book is taken from the chapter and not asked of the player separately, so the two always
  // belong together in the record.
  mark->setBook(chapter->book());
  mark->setChapter(chapter);
  mark->setPosition(player_->currentTime().seconds());
  // Comes after the name, book, chapter and position are set, because this call hands the record
  // on for saving.
  data.updateBookmark(mark);
  auto marks = bookmarks_;
  marks.push_back(mark);
  bookmarks_ = std::move(marks);
  tableView()->reloadData();
}

std::int64_t PLBookmarkViewController::numberOfRowsInSection(platform::TableView&, std::int64_t) {
  return static_cast<std::int64_t>(bookmarks_.size());
}

std::shared_ptr<platform::TableViewCell> PLBookmarkViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                         platform::IndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kBookmarkCellIdentifier);
  if (!cell) {
    cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle, kBookmarkCellIdentifier);
  }
  // A row outside the list returns the cell unfilled instead of reading past the end of
  // bookmarks_.
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= bookmarks_.size()) return cell;
  const auto& mark = bookmarks_[static_cast<std::size_t>(indexPath.row)];
  if (auto* name = taggedLabel(*cell, kBookmarkNameTag)) {
    name->setText(mark->name().value_or(""));
    // A reused cell may be one whose name beginRenaming hid, so the label is shown again each time
    // a row is filled.
    name->setHidden(false);
  }
  if (auto* chapter = taggedLabel(*cell, kBookmarkChapterTag)) {
    auto c = mark->chapter();
    chapter->setText(c ? c->title().value_or("") : "");
  }
  if (auto* position = taggedLabel(*cell, kBookmarkPositionTag)) {
    // Fractions are cut off, not rounded: 125.9 seconds becomes 125 and reads "2:05", and 3725
    // reads "62:05" because minutes do not roll over into hours.
    const auto whole = static_cast<long long>(mark->position().doubleValue());
    char text[32];
    std::snprintf(text, sizeof text, kPositionFormat, static_cast<int>(whole / 60), static_cast<int>(whole % 60));
    position->setText(text);
  }
  return cell;
}

void PLBookmarkViewController::didSelectRowAtIndexPath(platform::TableView&, platform::IndexPath indexPath) {
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= bookmarks_.size()) return;
  // The jump comes before the dismissal; without a player the row still closes the screen.
  if (player_) player_->jumpToBookmark(bookmarks_[static_cast<std::size_t>(indexPath.row)]);
  dismiss();
}

void PLBookmarkViewController::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                                  platform::IndexPath indexPath) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= bookmarks_.size()) return;
  auto marks = bookmarks_;
  // This shared pointer keeps the record alive after it leaves the list, so deleteBookmark below
  // still gets a valid one.
  auto mark = marks[static_cast<std::size_t>(indexPath.row)];
  marks.erase(marks.begin() + indexPath.row);
  bookmarks_ = std::move(marks);
  dataController().deleteBookmark(mark);
  table.reloadData();
}

void PLBookmarkViewController::handleLongPress(platform::GestureRecognizer& recognizer) {
  // One press passes through several states; acting on Began alone opens a single rename for it.
  if (recognizer.state() != platform::GestureState::Began) return;
  auto* table = tableView();
  const auto indexPath = table->indexPathForRowAtPoint(recognizer.locationInView(table));
  // A press that lies on no row, such as below the last one, has no index path and is ignored.
  if (!indexPath) return;
  auto cell = table->cellForRowAtIndexPath(*indexPath);
  if (!cell || !cell->isHighlighted()) return;
  beginRenaming(*indexPath);
}

std::vector<platform::TableRowAction> PLBookmarkViewController::menuActionsForRowAtIndexPath(platform::TableView&,
                                                                                           platform::IndexPath indexPath) {
  if (indexPath.row < 0 || static_cast<std::size_t>(indexPath.row) >= bookmarks_.size()) return {};
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  // The row is found again by its bookmark when chosen: the rows may have changed meanwhile.
  std::weak_ptr<PLBookmark> mark = bookmarks_[static_cast<std::size_t>(indexPath.row)];
  return {{localized(kRenameTitle), [weak, mark] {
             auto self = std::static_pointer_cast<PLBookmarkViewController>(weak.lock());
             auto bookmark = mark.lock();
             // The menu action can run after the screen or the bookmark is gone, and then there is
             // nothing to rename.
             if (!self || !bookmark) return;
             const auto& marks = self->bookmarks_;
             // Compares the shared pointers, not the names, so equal names cannot be confused. If
             // the menu was opened on row 3 and row 1 was deleted since, this finds row 2; a
             // bookmark no longer in the list is not found and the action does nothing.
             const auto at = std::find(marks.begin(), marks.end(), bookmark);
             if (at != marks.end()) self->beginRenaming({0, static_cast<std::int64_t>(at - marks.begin())});
           }}};
}

void PLBookmarkViewController::beginRenaming(platform::IndexPath indexPath) {
  auto* table = tableView();
  // The row is brought into sight first: its cell holds the name the field goes over.
  table->scrollToRowAtIndexPath(indexPath, platform::TableViewScrollPosition::None, false);
  // Lays the table out at once so that the row just scrolled to has a cell; if there is still
  // none, the rename is given up before anything is changed.
  table->layoutIfNeeded();
  auto cell = table->cellForRowAtIndexPath(indexPath);
  if (!cell) return;
  auto* name = taggedLabel(*cell, kBookmarkNameTag);
  if (!name) return;
  name->setHidden(true);
  // Held weakly because the cell belongs to the table; both ways of ending the rename lock it
  // before touching its label.
  editingCell_ = cell;
  auto root = view();
  // The field will not be a child of the cell, so the label's bounds are converted from its own
  // coordinates to those of the root view.
  auto field = platform::View::make<platform::TextField>(name->convertRectTo(name->bounds(), root.get()));
  field->layer()->setBorderWidth(kFieldBorderWidth);
  field->layer()->setBorderColor(platform::Color::gray().withAlpha(0.5));
  field->layer()->setCornerRadius(kFieldCornerRadius);
  field->setText(name->text());
  field->setAccessibilityIdentifier("bookmarkNameField");
  field->maximumLength = kNameMaximumLength;
  // An overlay still open from an earlier rename is taken off, so two never lie on top of each
  // other.
  if (overlay_) overlay_->removeFromSuperview();
  std::weak_ptr<platform::ViewController> weakScreen = weak_from_this();
  overlay_ = platform::View::make<RenameOverlay>(root->frame(), [weakScreen] {
    auto self = std::static_pointer_cast<PLBookmarkViewController>(weakScreen.lock());
    if (!self || !self->overlay_) return;
    // Keeps the overlay alive for the rest of this function, since the reset of the member below
    // would otherwise drop the screen's reference to it.
    auto overlay = self->overlay_;
    if (auto cell = self->editingCell_.lock()) {
      if (auto* label = taggedLabel(*cell, kBookmarkNameTag)) label->setHidden(false);
    }
    self->editingCell_.reset();
    // Cleared before the field gives up the focus: if that sets off doneEditingCell, it finds no
    // overlay_ and returns, so the typed text is not stored on a cancel.
    self->overlay_.reset();
    for (const auto& sub : overlay->subviews()) {
      if (auto* typed = dynamic_cast<platform::TextField*>(sub.get()); typed && typed->isFirstResponder()) {
        (void)typed->resignFirstResponder();
      }
    }
    overlay->removeFromSuperview();
  });
  overlay_->setTitle(std::string());
  overlay_->setAccessibilityIdentifier("bookmarkEditOverlay");
  root->addSubview(overlay_);
  overlay_->addSubview(field);
  {
    // How long the name may be, in grey under the field (where a refusal's words come instead).
    const platform::Rect below = field->frame();
    // Two points below the field: with the field at y 100 and 24 high, the label starts at 126.
    // doneEditingCell computes the same place for its refusal message.
    auto bound = platform::View::make<platform::Label>(
        platform::Rect(below.origin.x, below.origin.y + below.size.height + 2, below.size.width, kMessageHeight));
    bound->setFont(platform::Font::systemFont(kBoundFontSize));
    bound->setTextColor(platform::Color::secondaryLabel());
    bound->setBackgroundColor(platform::Color::systemBackground());
    bound->setText(nameBoundText());
    bound->setAccessibilityIdentifier(kNameBoundIdentifier);
    overlay_->addSubview(bound);
  }
  // The name is typed into at once, as a person who asked to rename it expects.
  (void)field->becomeFirstResponder();
  std::weak_ptr<platform::ViewController> weak = weak_from_this();
  auto done = [weak](platform::Control&, const platform::Event*) {
    if (auto s = std::static_pointer_cast<PLBookmarkViewController>(weak.lock())) s->doneEditingCell();
  };
  // A click on the overlay and Return in the field share one handler, so both store the name by
  // the same rules.
  overlay_->addTarget(this, done, platform::TouchUpInside);
  field->addTarget(this, done, platform::EditingDidEndOnExit);
}

// Ends the rename in one of two ways: a blank name is refused and everything stays open, otherwise
// the name is stored and the overlay removed. Without an open rename it does nothing, so a late or
// repeated event is harmless.
void PLBookmarkViewController::doneEditingCell() {
  if (!overlay_) return;
  // This runs from an event of the overlay or of its field, so both must outlive the reset of
  // overlay_ further down.
  auto keep = overlay_;
  std::shared_ptr<platform::TextField> field;
  for (const auto& sub : keep->subviews()) {
    if (auto f = std::dynamic_pointer_cast<platform::TextField>(sub)) field = f;
  }
  // A name that shows nothing is refused as a list's is: said under the field, which stays for typing.
  const std::string text = trimmedDisplayName(field ? field->text() : std::string());
  // The early return leaves overlay_ and editingCell_ as they are, so the next Return or click
  // tries again with whatever is typed by then.
  if (text.empty() && field) {
    std::shared_ptr<platform::Label> message;
    // A second refusal finds the label of the first by its identifier and reuses it instead of
    // stacking another.
    for (const auto& sub : keep->subviews()) {
      if (sub->accessibilityIdentifier() == kBlankNameMessageIdentifier) message = std::dynamic_pointer_cast<platform::Label>(sub);
    }
    if (!message) {
      const platform::Rect below = field->frame();
      message = platform::View::make<platform::Label>(
          platform::Rect(below.origin.x, below.origin.y + below.size.height + 2, below.size.width, kMessageHeight));
      message->setFont(platform::Font::systemFont(kMessageFontSize));
      message->setTextColor(platform::Color::systemRed());
      // Over the row's chapter title, which it would otherwise run into.
      message->setBackgroundColor(platform::Color::systemBackground());
      message->setAccessibilityIdentifier(kBlankNameMessageIdentifier);
      keep->addSubview(message);
    }
    message->setText(localized(kBlankBookmarkNameMessage));
    // The length hint occupies the same rectangle as the message, so it is hidden for the rest of
    // this rename.
    for (const auto& sub : keep->subviews()) {
      if (sub->accessibilityIdentifier() == kNameBoundIdentifier) sub->setHidden(true);
    }
    if (!field->isFirstResponder()) (void)field->becomeFirstResponder();
    return;
  }
  if (auto cell = editingCell_.lock()) {
    if (auto* name = taggedLabel(*cell, kBookmarkNameTag)) {
      // No reload follows a rename, so the visible label is updated by hand along with the record.
      name->setText(text);
      name->setHidden(false);
    }
    if (field) field->setHidden(true);
    // The row is looked up from the cell now instead of being remembered from the start of the
    // rename, as it may have moved meanwhile.
    const auto indexPath = tableView()->indexPathForCell(cell.get());
    if (indexPath && indexPath->row >= 0 && static_cast<std::size_t>(indexPath->row) < bookmarks_.size()) {
      const auto& mark = bookmarks_[static_cast<std::size_t>(indexPath->row)];
      mark->setName(text);
      dataController().updateBookmark(mark);
    }
  }
  editingCell_.reset();
  if (field && field->isFirstResponder()) field->resignFirstResponder();
  // Marks the rename as closed; keep still holds the overlay for its removal on the next line.
  overlay_.reset();
  keep->removeFromSuperview();
}

}  // namespace app
