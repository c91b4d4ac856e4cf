/*
 * Runs the detail screen of one book as a two-section table: section 0 holds the heading and the
 * description, section 1 shows chapters, reviews or similar books, as bookDetailType_ says. Free
 * functions build the prototype cells with tagged views, and the screen's methods look those views
 * up by tag and fill them from book_. Fuller details and similar books load on a background queue,
 * return to the main queue and trigger a reload. Playback and download notifications refresh just
 * the visible cells, so every fill must set a view's whole state. Blocks stored elsewhere hold the
 * screen weakly.
 */
#include "app/screens/book_detail_view_controller.h"

#include <algorithm>
#include <cctype>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_review.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/caret_view.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/image_loader.h"
#include "app/screens/list_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/review_cell.h"
#include "app/screens/screen_resources.h"
#include "app/screens/text_utils.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/constraints.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/window.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

// registerObservers reads the object of this notification as a PLChapter.
constexpr const char* kDownloadNotification = "PLDownloadNotification";
constexpr const char* kListenTitle = "Listen";
constexpr const char* kResumeTitle = "Resume";
constexpr const char* kSaveTitle = "Save";
constexpr const char* kListsTitle = "Lists";
constexpr const char* kReviewThisBook = "Review this book";
constexpr const char* kListenViewName = "listenButton";
constexpr const char* kPaddingMetric = "padding";
// Two uses hang on this value: it is the collapsed height of the description, and
// descriptionCellForTableView finds the label's height constraint by comparing its constant with
// it. A constraint made with another constant would not be found and so not replaced.
constexpr double kDescriptionHeight = 100;
constexpr double kDescriptionPriority = 900;
constexpr double kDescriptionFontSize = 14;
constexpr double kTitleMinimumScale = 0.7;
// Added to the listen button's own content width, so a title that needs 62 points gets a minimum
// width of 70.
constexpr double kListenPadding = 8;
constexpr double kReviewThisBookSize = 18;

// The heading prototype: its views by tag, and the one minimum-width constraint of its listen button.
class HeadingCell : public platform::TableViewCell {
 public:
  using platform::TableViewCell::TableViewCell;
  // Null until the first fill with a listen button. Kept so that setupHeadingButtons can change
  // its constant on later fills instead of adding one more constraint each time.
  std::shared_ptr<platform::LayoutConstraint> listenMinimumWidth;
};

// A label's tap recogniser that opens the author or reader screen (one per label).
class LinkRecognizer : public platform::TapGestureRecognizer {
 public:
  using platform::TapGestureRecognizer::TapGestureRecognizer;
};

// The cast to unsigned char matters: std::toupper has undefined behaviour for a negative value
// other than EOF, which a plain char can hold for bytes above 127.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string bookIdText(const PLBook& book) { return std::to_string(book.bookID()); }

bool listHoldsBook(const PLBookList& list, const std::string& id) {
  for (const auto& value : list.bookIds()) {
    // A list may hold an id as text or as a number, so both forms are compared as decimal text:
    // book 42 matches the string "42" and the number 42. Values of other kinds are passed over.
    if ((value.isString() && value.stringValue() == id) || (value.isNumber() && std::to_string(value.integerValue()) == id)) {
      return true;
    }
  }
  return false;
}

// A cell's tagged views live in its content view (which joins the cell only once the cell is shown).
template <class T>
std::shared_ptr<T> tagged(platform::View& root, std::int64_t tag) {
  if (auto* cell = dynamic_cast<platform::TableViewCell*>(&root)) {
    // Once the content view has a view with this tag, the search ends there. If that view is not a
    // T the result is null, without a second search from the root, so callers test the result
    // before use.
    if (auto found = cell->contentView()->viewWithTagShared(tag)) return std::dynamic_pointer_cast<T>(found);
  }
  return std::dynamic_pointer_cast<T>(root.viewWithTagShared(tag));
}

using Action = std::function<void(PLBookDetailViewController&, platform::View&)>;

// A button of a prototype cell wired to one of the screen's actions (as the interface file does).
void wire(PLBookDetailViewController& screen, platform::Button& button, Action action) {
  // The block is stored in a button inside the screen's own table, so a strong pointer here would
  // let the screen keep itself alive. Taking the weak pointer needs a screen already owned by a
  // shared_ptr, which rules out calls from its constructor.
  std::weak_ptr<platform::ViewController> weakScreen = screen.shared_from_this();
  button.addTarget(&screen, [weakScreen, action](platform::Control& sender, const platform::Event*) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakScreen.lock())) action(*self, sender);
  }, platform::TouchUpInside);
}

std::shared_ptr<platform::Button> addButton(platform::View& parent, const platform::Rect& frame, const std::string& title,
                                            std::int64_t tag, const char* identifier) {
  auto button = std::make_shared<platform::Button>(platform::ButtonType::System, frame);
  // An empty title leaves the button untitled; the listen and save buttons are made this way and
  // get their titles from setupHeadingButtons and initSaveButton at each fill.
  if (!title.empty()) button->setTitle(title);
  button->setTag(tag);
  button->setAccessibilityIdentifier(identifier);
  parent.addSubview(button);
  return button;
}

std::shared_ptr<ProgressButton> addProgressButton(platform::View& parent, const platform::Rect& frame, std::int64_t tag,
                                                  const char* identifier) {
  auto button = ProgressButton::make(frame);
  button->setTag(tag);
  button->setAccessibilityIdentifier(identifier);
  // Hidden at first, because it shares its place with a download button; the fill code shows one
  // of the two according to the download state.
  button->setHidden(true);
  parent.addSubview(button);
  return button;
}

std::shared_ptr<platform::Label> taggedLabel(platform::View& parent, const platform::Rect& frame, std::int64_t tag,
                                             const platform::Font& font, platform::Color colour, const char* identifier) {
  auto label = platform::View::make<platform::Label>(frame);
  label->setTag(tag);
  label->setFont(font);
  label->setTextColor(colour);
  label->setAccessibilityIdentifier(identifier);
  parent.addSubview(label);
  return label;
}

constexpr double kInset = 16;

// Rows are made as wide as the screen (a tablet's rows are wider than a phone's) and follow the
// table's width from then on.
double cellWidth() { return platform::Screen::main().bounds().size.width; }
constexpr unsigned kFollowWidth = platform::FlexibleWidth;
// A flexible left margin takes up the extra width when a row grows, so the view keeps its size and
// its distance from the right edge.
constexpr unsigned kKeepRight = platform::FlexibleLeftMargin;

// Builds the heading with fixed frames and no book data; headingCellForTableView fills it by tag.
// The views below therefore need their tags, and a view without its tag would simply be skipped at
// filling.
std::shared_ptr<platform::TableViewCell> makeHeadingCell(PLBookDetailViewController& screen) {
  auto cell = std::make_shared<HeadingCell>(platform::TableViewCellStyle::Default, kHeadingCellIdentifier);
  const double width = cellWidth();
  cell->setFrame(platform::Rect(0, 0, width, 236));
  cell->contentView()->setFrame(cell->bounds());
  cell->selectionStyle = platform::TableViewCellSelectionStyle::None;
  auto* content = cell->contentView();
  auto cover = platform::View::make<platform::ImageView>(platform::Rect(kInset, 12, 110, 150));
  cover->setTag(kHeadingCover);
  cover->setContentMode(platform::ContentMode::ScaleAspectFit);
  cover->setAccessibilityIdentifier("detailCover");
  content->addSubview(cover);
  // The text column starts right of the cover and ends one inset before the edge. On a row 390
  // wide, x is 16 + 110 + 12 = 138 and w is 390 - 138 - 16 = 236.
  const double x = kInset + 110 + 12, w = width - x - kInset;
  auto title = taggedLabel(*content, platform::Rect(x, 12, w, 52), kHeadingTitle, platform::Font::boldSystemFont(20),
                           platform::Color::black(), "detailTitle");
  title->setNumberOfLines(2);
  title->setAutoresizingMask(kFollowWidth);
  taggedLabel(*content, platform::Rect(x, 68, w, 20), kHeadingAuthor, platform::Font::systemFont(15),
              platform::Color::systemBlue(), "detailAuthor")
      ->setAutoresizingMask(kFollowWidth);
  taggedLabel(*content, platform::Rect(x, 90, w, 18), kHeadingReader, platform::Font::systemFont(13),
              platform::Color::systemBlue(), "detailReader")
      ->setAutoresizingMask(kFollowWidth);
  auto listen = addButton(*content, platform::Rect(x, 120, 100, 34), "", kHeadingListen, "listenButton");
  wire(screen, *listen, [](PLBookDetailViewController& s, platform::View& v) { s.listenTapped(&v); });
  auto activity = std::make_shared<platform::ActivityIndicatorView>(platform::ActivityIndicatorView::Style::Medium);
  // Centred on the listen button, which spans 100 by 34 from (x, 120): 40 points remain on each
  // side and 7 above and below. The spinner takes the button's place while the book buffers.
  activity->setFrame(platform::Rect(x + 40, 127, 20, 20));
  activity->setTag(kHeadingActivity);
  activity->setHidden(true);
  content->addSubview(activity);
  auto save = addButton(*content, platform::Rect(x, 176, 70, 34), "", kHeadingSave, "saveButton");
  wire(screen, *save, [](PLBookDetailViewController& s, platform::View& v) {
    if (auto* button = dynamic_cast<platform::Button*>(&v)) s.editLists(*button);
  });
  auto download = addButton(*content, platform::Rect(x + 80, 176, 40, 34), "\u2193", kHeadingDownload, "downloadBook");
  wire(screen, *download, [](PLBookDetailViewController& s, platform::View& v) { s.downloadBook(v); });
  // Same frame as the download button, so the two swap in place; setupHeadingButtons hides the
  // download button whenever it shows this one.
  auto progress = addProgressButton(*content, platform::Rect(x + 80, 176, 40, 34), kHeadingProgress, "bookProgress");
  wire(screen, *progress, [](PLBookDetailViewController& s, platform::View& v) { s.cancelDownloadBook(v); });
  auto remove = addButton(*content, platform::Rect(x + 128, 176, 40, 34), "\u2715", kHeadingRemove, "removeDownloads");
  wire(screen, *remove, [](PLBookDetailViewController& s, platform::View& v) { s.removeDownloads(v); });
  return cell;
}

// Builds the description label with the caret strip below it. The heights set here suit the
// collapsed text; descriptionCellForTableView moves the caret and resizes the cell on each fill.
std::shared_ptr<platform::TableViewCell> makeDescriptionCell(PLBookDetailViewController& screen) {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kDescriptionCellIdentifier);
  const double width = cellWidth();
  cell->setFrame(platform::Rect(0, 0, width, 160));
  cell->contentView()->setFrame(cell->bounds());
  auto* content = cell->contentView();
  auto label = taggedLabel(*content, platform::Rect(kInset, 8, width - 2 * kInset, kDescriptionHeight),
                           kDescriptionLabel, platform::Font::systemFont(kDescriptionFontSize), platform::Color::black(),
                           "description");
  // Zero lines means no limit, so it is the height that cuts the text. Clipping keeps a long text
  // from drawing over the caret strip while collapsed.
  label->setNumberOfLines(0);
  label->setClipsToBounds(true);
  label->setAutoresizingMask(kFollowWidth);
  // The interface file's height constraint, which the screen replaces.
  label->addConstraint(platform::anchorsOf(label).height().constraintEqualToConstant(kDescriptionHeight));
  // Starts 6 points under the label: 8 + 100 + 6 = 114. The same gap is used again when the
  // label's height changes.
  auto caret = CaretView::make(platform::Rect(0, 8 + kDescriptionHeight + 6, width, 44));
  caret->setTag(kDescriptionCaret);
  caret->setAutoresizingMask(kFollowWidth);
  content->addSubview(caret);
  const char* titles[] = {"Chapters", "Reviews", "Similar"};
  const double slot = width / 3;
  for (int i = 0; i < 3; ++i) {
    // The tag doubles as the detail type that switchBookDetails stores, so the chapters, reviews
    // and similar constants must be consecutive and in the order of the titles. On a row 390 wide
    // each slot is 130, which puts the buttons at 0, 130 and 260.
    auto button = addButton(*caret, platform::Rect(i * slot, 2, slot, 30), localized(titles[i]), kDetailTypeChapters + i,
                            titles[i]);
    // A third of the row each, however wide it grows.
    button->setAutoresizingMask(platform::FlexibleWidth | platform::FlexibleLeftMargin | platform::FlexibleRightMargin);
    wire(screen, *button, [](PLBookDetailViewController& s, platform::View& v) { s.switchBookDetails(v); });
  }
  return cell;
}

std::shared_ptr<platform::TableViewCell> makeChapterCell(PLBookDetailViewController& screen) {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kChapterCellIdentifier);
  const double width = cellWidth();
  cell->setFrame(platform::Rect(0, 0, width, 60));
  cell->contentView()->setFrame(cell->bounds());
  auto* content = cell->contentView();
  // Leaves 60 points at the right for the 56-point button slot and a gap of 4. On a row 390 wide
  // the text runs from 16 to 314 and the slot starts at 318.
  const double w = width - 2 * kInset - 60;
  taggedLabel(*content, platform::Rect(kInset, 6, w, 20), kChapterTitle, platform::Font::systemFont(16),
              platform::Color::black(), "chapterTitle")
      ->setAutoresizingMask(kFollowWidth);
  taggedLabel(*content, platform::Rect(kInset, 28, 70, 16), kChapterDuration, platform::Font::systemFont(12),
              platform::Color::systemGray(), "chapterDuration");
  taggedLabel(*content, platform::Rect(kInset + 76, 28, w - 76, 16), kChapterReader, platform::Font::systemFont(12),
              platform::Color::systemGray(), "chapterReader")
      ->setAutoresizingMask(kFollowWidth);
  const platform::Rect slot(width - kInset - 56, 10, 56, 40);
  // The download, progress and delete buttons share one slot. setDownloadStatusForChapterCell
  // shows at most one of them, so a new state must hide the other two or they would overlap.
  auto download = addButton(*content, slot, "\u2193", kChapterDownload, "downloadChapter");
  download->setAutoresizingMask(kKeepRight);
  wire(screen, *download, [](PLBookDetailViewController& s, platform::View& v) { s.downloadChapter(v); });
  auto progress = addProgressButton(*content, slot, kChapterProgress, "chapterProgress");
  progress->setAutoresizingMask(kKeepRight);
  wire(screen, *progress, [](PLBookDetailViewController& s, platform::View& v) { s.cancelDownloadChapter(v); });
  auto remove = addButton(*content, slot, localized("Delete"), kChapterDelete, "deleteChapter");
  remove->setAutoresizingMask(kKeepRight);
  remove->setHidden(true);
  wire(screen, *remove, [](PLBookDetailViewController& s, platform::View& v) { s.deleteChapter(v); });
  return cell;
}

// A single label with tag 1, used for both the "Review this book" row and the placeholder of the
// similar list. It has no buttons, so unlike the other builders it needs no screen.
std::shared_ptr<platform::TableViewCell> makeEmptyCell() {
  auto cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, kEmptyCellIdentifier);
  const double width = cellWidth();
  cell->setFrame(platform::Rect(0, 0, width, 50));
  cell->contentView()->setFrame(cell->bounds());
  taggedLabel(*cell->contentView(), platform::Rect(kInset, 10, width - 2 * kInset, 30), 1,
              platform::Font::systemFont(16), platform::Color::black(), "emptyCellLabel")
      ->setAutoresizingMask(kFollowWidth);
  return cell;
}

// Text for the exception raised by cellForRowAtIndexPath: section 1, row 7 gives "1.7".
std::string indexPathText(platform::IndexPath ip) { return std::to_string(ip.section) + "." + std::to_string(ip.row); }

}  // namespace

// Author names that stand for no single person, so the heading shows them as plain text. The match
// is exact and case-sensitive: "Various" is not linked, while "various" would be. The set is built
// at the first call and shared from then on.
const std::set<std::string>& PLBookDetailViewController::unlinkedAuthors() {
  static const std::set<std::string> names = {"Various", "Unknown", "Anonymous", "Anonimos", "Anonimo", "Anonyme", ""};
  return names;
}

const std::set<std::string>& PLBookDetailViewController::unlinkedReaders() {
  static const std::set<std::string> names = {"Pelloran Volunteers", ""};
  return names;
}

PLBookDetailViewController::~PLBookDetailViewController() {
  // Registrations are keyed by this pointer, so they must go before the object does.
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void PLBookDetailViewController::setBook(const std::shared_ptr<PLBook>& book) {
  // Compares the pointers, so another object for the same book also refreshes the title, as
  // happens when the detailed book arrives. Setting null keeps the old title.
  if (book != book_ && book) navigationItem().title = book->title().value_or("");
  book_ = book;
}

void PLBookDetailViewController::registerPrototypeCells(platform::TableView& table) {
  std::weak_ptr<platform::ViewController> weakScreen = shared_from_this();
  // Turns a plain builder function into the argument-free factory the table wants. The table
  // belongs to the screen, so the factory holds the screen weakly and yields a null cell if the
  // screen has gone.
  auto factory = [weakScreen](std::shared_ptr<platform::TableViewCell> (*make)(PLBookDetailViewController&)) {
    return [weakScreen, make]() -> std::shared_ptr<platform::TableViewCell> {
      auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakScreen.lock());
      return self ? make(*self) : nullptr;
    };
  };
  table.registerCellFactory(kHeadingCellIdentifier, factory(makeHeadingCell));
  table.registerCellFactory(kDescriptionCellIdentifier, factory(makeDescriptionCell));
  table.registerCellFactory(kChapterCellIdentifier, factory(makeChapterCell));
  table.registerCellFactory(kEmptyCellIdentifier, [] { return makeEmptyCell(); });
}

void PLBookDetailViewController::viewDidLoad() {
  logLine(__func__, __LINE__, kLoadedDetailBreadcrumb, platform::Value(std::shared_ptr<platform::Object>(book_)));
  PLBookListViewController::viewDidLoad();
  auto& controller = booksDataController();
  // A download may have begun before this screen opened, so an entry in the counters for this book
  // id turns progress tracking on. setupHeadingButtons reads the flag at each fill and clears it
  // once nothing is running.
  downloading_ = book_ && controller.downloadCounters().count(book_->bookID()).has_value();
  bookDetailType_ = kDetailTypeChapters;
  auto* table = tableView();
  registerPrototypeCells(*table);
  table->registerCellFactory(kReviewCellReuseIdentifier, [] { return PLReviewCell::make(); });
  // Rows size themselves, which lets the description grow; 44 is just the estimate used until a
  // row is measured.
  table->rowHeight = platform::kTableViewAutomaticDimension;
  table->estimatedRowHeight = 44;
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto share = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Action, [weakSelf](platform::BarButtonItem&) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) self->shareBook();
  });
  share->setAccessibilityIdentifier("shareBook");
  // The kit draws no symbol of its own for the system item: it shows the share symbol the list
  // screens' share buttons show.
  share->setImage(platform::Assets::systemImageNamed(kShareSymbol, kShareSymbolPointSize));
  navigationItem().setRightBarButtonItem(share);

  loadingBookDetails_ = true;
  auto book = book_;
  // The request runs off the main queue so the screen stays responsive, showing the book it was
  // opened with. The block has its own shared pointer to that book, so replacing book_ meanwhile
  // does not affect it. The controller is captured by reference and must outlive the task.
  platform::DispatchQueue::global()->async([&controller, book, weakSelf] {
    auto details = book ? controller.getDetailsForBook(*book) : nullptr;
    // Views and members are touched back on the main queue, where the table also reads them. The
    // screen may have closed during the request, in which case the answer is dropped.
    platform::DispatchQueue::main()->async([details, weakSelf] {
      auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
      if (!self) return;
      // No details, whether the request failed or there was no book to ask for, leads to the error
      // dialog, and the book already shown stays in place.
      if (!details) {
        self->showBookLoadErrorDialog();
        return;
      }
      // The book is replaced before the reload, since the row counts and the cells are both taken
      // from book_.
      self->setBook(details);
      self->loadingBookDetails_ = false;
      self->tableView()->reloadData();
    });
  });
  loadSimilarBooks();
  // Another device of the account may have listened since: its place shows once the history came.
  controller.askAccountHistory([weakSelf] {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) {
      self->tableView()->reloadData();
    }
  });
  platform::NotificationCenter::defaultCenter().addObserver(this, kBooklistChangedNotification, nullptr,
                                                            [weakSelf](const platform::Notification&) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) self->reset();
  });
}

// Playing starts once the account history has been asked for, so that a place reached on another
// device can count. The flag drops further taps while the answer is awaited; without it each tap
// would end in its own resumePlay.
void PLBookDetailViewController::listenTapped(platform::View* sender) {
  if (askingHistory_) return;
  askingHistory_ = true;
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // The button sits in a table cell that may be gone when the answer comes, so it is held weakly;
  // resumePlay then receives null and must cope with that.
  std::weak_ptr<platform::View> weakSender = sender ? sender->shared_from_this() : nullptr;
  booksDataController().askAccountHistory([weakSelf, weakSender] {
    auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
    if (!self) return;
    self->askingHistory_ = false;
    auto button = weakSender.lock();
    self->resumePlay(button.get());
  });
}

void PLBookDetailViewController::loadSimilarBooks() {
  // One request at a time: the results are appended to bookList_, so two overlapping requests
  // would list the same books twice. The flag is cleared on the main queue when the answer
  // arrives.
  if (loadingSimilarBooks_) return;
  loadingSimilarBooks_ = true;
  similarBooksFailed_ = false;
  auto& controller = booksDataController();
  const std::string id = book_ ? bookIdText(*book_) : "";
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, id, weakSelf] {
    auto answer = controller.getBooks(0, 3, platform::Value(id));
    // A failed request and an empty answer both become an empty list on the next line, so the
    // difference is kept here. relatedCellForTableView uses it to choose its text, and
    // switchBookDetails to decide whether to ask again.
    const bool failed = !answer.has_value();
    auto similar = std::move(answer).value_or(BooksDataController::Books{});
    platform::DispatchQueue::main()->async([similar, failed, weakSelf] {
      auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock());
      if (!self) return;
      self->loadingSimilarBooks_ = false;
      self->similarBooksFailed_ = failed;
      self->bookList_.insert(self->bookList_.end(), similar.begin(), similar.end());
      self->tableView()->reloadData();
    });
  });
}

void PLBookDetailViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  // Playback and downloads may have moved on while the screen was hidden and not observing, so the
  // rows are filled afresh instead of waiting for the next notification.
  tableView()->reloadData();
  registerObservers();
}

void PLBookDetailViewController::viewWillDisappear(bool animated) {
  PLBookListViewController::viewWillDisappear(animated);
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

void PLBookDetailViewController::registerObservers() {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto self = [weakSelf] { return std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock()); };
  // A leaving account's place has left the book by the set-aside: its button says LISTEN again.
  for (const char* name : {kPLPlayerPlaybackStarted, kPLPlayerPlaybackPaused, kPLPlayerBufferingStart, kPLPlayerBufferingEnd,
                           kPLAccountSetAsideNotification}) {
    // Removing before adding keeps one registration per name, however often the screen appears.
    // Otherwise each return to the screen would add another refresh per notification.
    center.removeObserver(this, name);
    center.addObserver(this, name, nullptr, [self](const platform::Notification&) {
      if (auto screen = self()) screen->updatePlayButton();
    });
  }
  center.removeObserver(this, kDownloadNotification);
  center.addObserver(this, kDownloadNotification, nullptr, [self](const platform::Notification& n) {
    if (auto screen = self()) screen->updateChapterRows(n.objectAs<PLChapter>());
  });
}

std::int64_t PLBookDetailViewController::numberOfRowsInSection(platform::TableView&, std::int64_t section) {
  // The heading and the description, present even without a book.
  if (section == 0) return 2;
  switch (bookDetailType_) {
    case kDetailTypeChapters: return book_ ? static_cast<std::int64_t>(book_->chapters().size()) : 0;
    // One row more than there are reviews, because row 0 invites the listener to write one: 3
    // reviews make 4 rows, and no reviews still make 1.
    case kDetailTypeReviews: return (book_ ? static_cast<std::int64_t>(book_->reviews().size()) : 0) + 1;
    // An empty list still gets one row, which relatedCellForTableView fills with a placeholder or
    // an error text.
    case kDetailTypeSimilar: return bookList_.empty() ? 1 : static_cast<std::int64_t>(bookList_.size());
    default: return 0;
  }
}

// Must accept exactly the paths that numberOfRowsInSection announces. Any other section, row or
// detail type raises an exception instead of returning a null cell.
std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                           platform::IndexPath ip) {
  if (ip.section == 0 && ip.row == 0) return headingCellForTableView(table, ip);
  if (ip.section == 0 && ip.row == 1) return descriptionCellForTableView(table, ip);
  if (ip.section == 1) {
    switch (bookDetailType_) {
      case kDetailTypeChapters: return chapterCellForTableView(table, ip);
      case kDetailTypeReviews: return reviewCellForTableView(table, ip);
      case kDetailTypeSimilar: return relatedCellForTableView(table, ip);
      default: break;
    }
  }
  platform::raise(kRuntimeException, kUnexpectedIndexPathFormat, indexPathText(ip));
}

void PLBookDetailViewController::connectHeadingLabel(platform::Label& label, bool linked,
                                                     void (PLBookDetailViewController::*action)()) {
  // One recogniser per label, however often the heading is filled.
  std::vector<const platform::GestureRecognizer*> previous;
  for (const auto& recognizer : label.gestureRecognizers()) {
    // The separate LinkRecognizer type marks the recognisers added here, so others on the label
    // are left alone. They are gathered first and removed afterwards, because removing inside the
    // loop could change the list being walked.
    if (dynamic_cast<const LinkRecognizer*>(recognizer.get())) previous.push_back(recognizer.get());
  }
  for (const auto* recognizer : previous) label.removeGestureRecognizer(recognizer);
  if (!linked) {
    label.setTextColor(platform::Color::darkGray());
    return;
  }
  // A label filled before the details came (no author yet) was greyed; a linked name shows as a link.
  label.setTextColor(platform::Color::systemBlue());
  label.setUserInteractionEnabled(true);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  label.addGestureRecognizer(std::make_shared<LinkRecognizer>([weakSelf, action](platform::GestureRecognizer&) {
    if (auto self = std::dynamic_pointer_cast<PLBookDetailViewController>(weakSelf.lock())) ((*self).*action)();
  }));
}

std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::headingCellForTableView(platform::TableView& table,
                                                                                             platform::IndexPath ip) {
  auto cell = table.dequeueReusableCell(kHeadingCellIdentifier, ip);
  // Without a book the cell goes back as the factory made it or as last filled.
  if (!cell || !book_) return cell;
  if (auto title = tagged<platform::Label>(*cell, kHeadingTitle)) {
    // The title may shrink to 0.7 of its size, from 20 points to 14. The fitting comes last
    // because it depends on both this limit and the text.
    title->setMinimumScaleFactor(kTitleMinimumScale);
    title->setText(book_->title().value_or(""));
    adjustFontSizeToFit(*title);
  }
  if (auto cover = tagged<platform::ImageView>(*cell, kHeadingCover)) book_->loadImageInView(ImageViewTarget::make(cover));
  if (auto author = tagged<platform::Label>(*cell, kHeadingAuthor)) {
    const std::string name = book_->author().value_or("");
    author->setText(name);
    connectHeadingLabel(*author, unlinkedAuthors().count(name) == 0, &PLBookDetailViewController::loadAuthor);
  }
  if (auto reader = tagged<platform::Label>(*cell, kHeadingReader)) {
    const std::string name = book_->reader().value_or("");
    if (book_->reader()) {
      reader->setText(readByLine(name));
      connectHeadingLabel(*reader, unlinkedReaders().count(name) == 0, &PLBookDetailViewController::loadReader);
    } else {
      reader->setText("");
    }
  }
  setupHeadingButtons(*cell);
  return cell;
}

// Chooses the title "Lists" when the book is a favourite or in one of the user's lists, and "Save"
// otherwise. The lists are searched only for a book that is not a favourite, and the search stops
// at the first match.
void PLBookDetailViewController::initSaveButton(platform::Button& button) {
  bool saved = book_ && book_->hasFavorite();
  if (!saved && book_) {
    const std::string id = bookIdText(*book_);
    for (const auto& list : booksDataController().userBookListsForQuery(std::nullopt)) {
      if (list && listHoldsBook(*list, id)) {
        saved = true;
        break;
      }
    }
  }
  button.setTitle(localized(saved ? kListsTitle : kSaveTitle), platform::StateNormal);
}

// Gives 1 while this book buffers, 2 while it plays and 0 otherwise, also when another book is
// playing or there is no player.
std::int32_t PLBookDetailViewController::getPlaybackState() const {
  auto playing = player();
  if (!playing || !book_) return 0;
  const auto& current = playing->currentBook();
  // Compared by id, since the player may hold a different object for the same book: setBook swaps
  // in the detailed one after loading.
  if (!current || current->bookID() != book_->bookID()) return 0;
  // Tested before isPlaying, so a player that reports both counts as buffering and the spinner
  // shows.
  if (playing->isBuffering()) return 1;
  if (playing->isPlaying()) return 2;
  return 0;
}

// Brings all heading buttons in line with playback and download state. It runs at each fill and
// again on notifications, often on a cell that is already set up, so each step must give the same
// result when repeated.
void PLBookDetailViewController::setupHeadingButtons(platform::TableViewCell& cell) {
  if (!book_) return;
  if (auto save = tagged<platform::Button>(cell, kHeadingSave)) initSaveButton(*save);
  auto listen = tagged<platform::Button>(cell, kHeadingListen);
  auto activity = tagged<platform::ActivityIndicatorView>(cell, kHeadingActivity);
  switch (getPlaybackState()) {
    case 1:
      if (listen) listen->setHidden(true);
      if (activity) {
        activity->setHidden(false);
        activity->startAnimating();
      }
      break;
    case 2:
      if (listen) listen->setHidden(true);
      if (activity) {
        activity->setHidden(true);
        activity->stopAnimating();
      }
      break;
    default:
      if (listen) {
        listen->setHidden(false);
        // Any place past the book's start resumes, also the start of a later chapter.
        const bool placed = book_->currentPosition() > 0 || book_->currentChapter() > 0;
        listen->setTitle(upper(localized(placed ? kResumeTitle : kListenTitle)), platform::StateNormal);
      }
      if (activity) {
        activity->setHidden(true);
        activity->stopAnimating();
      }
      break;
  }
  if (listen) {
    listen->layer()->setBorderWidth(1.0);
    listen->layer()->setBorderColor(platform::Color::systemBlue());
    listen->layer()->setCornerRadius(5.0);
    // Measured after the title was set above, because "Listen" and "Resume" differ in width, as do
    // their translations.
    const double padding = listen->intrinsicContentSize().width + kListenPadding;
    auto* heading = dynamic_cast<HeadingCell*>(&cell);
    // Later fills change the constraint already in place; the visual format is parsed and added
    // the first time only.
    if (heading && heading->listenMinimumWidth) {
      heading->listenMinimumWidth->setConstant(padding);
    } else {
      auto made = platform::LayoutConstraint::constraintsWithVisualFormat(kListenButtonFormat, platform::AlignNone,
                                                                          {{kPaddingMetric, padding}}, {{kListenViewName, listen}});
      if (!made.empty()) {
        listen->addConstraint(made.front());
        if (heading) heading->listenMinimumWidth = made.front();
      }
    }
  }
  auto download = tagged<platform::Button>(cell, kHeadingDownload);
  auto remove = tagged<platform::Button>(cell, kHeadingRemove);
  const std::int64_t status = book_->downloadStatus();
  // Status 0 leaves nothing to remove, and status 2 below hides the download button. With any
  // other status both buttons can show, as when some chapters have their file and others do not.
  if (remove) remove->setHidden(status == 0);
  // Offered only while asking can bring a chapter: not once every chapter has its file or a link that
  // cannot be fetched (before its chapters are known, the book's status decides).
  const bool nothingToFetch = !book_->chapters().empty() && !booksDataController().canDownloadBook(book_);
  if (download) download->setHidden(status == 2 || nothingToFetch);
  auto progress = tagged<ProgressButton>(cell, kHeadingProgress);
  if (downloading_) {
    // Runs after the download button got its normal visibility, and overrides it only while a
    // download is active. With 0.4 done and a chapter running, the progress button replaces it.
    // With 0.8 done and nothing running, the flag is cleared and the visibility set above stands.
    const float done = booksDataController().downloadPercentage(book_);
    // Shown only while a chapter of the book really downloads: a book whose last chapters failed stays
    // below 1 with nothing running, and is offered for download again instead.
    if (done < 1 && isBookDownloading()) {
      if (download) download->setHidden(true);
      if (progress) {
        progress->setHidden(false);
        progress->progressView->setProgress(done, true);
      }
    } else {
      downloading_ = false;
      if (progress) progress->setHidden(true);
    }
  } else if (progress) {
    progress->setHidden(true);
  }
}

// True as soon as one chapter is downloading; false without a book or before its chapters are
// known.
bool PLBookDetailViewController::isBookDownloading() {
  if (!book_) return false;
  auto& controller = booksDataController();
  for (const auto& chapter : book_->chapters()) {
    if (controller.isChapterDownloading(chapter)) return true;
  }
  return false;
}

// Fills the description and lays out the cell by hand for the collapsed mode (0) or the expanded
// one. The order matters: the label's height is settled first, then the caret is placed under it,
// then the cell is sized around the caret.
std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::descriptionCellForTableView(platform::TableView& table,
                                                                                                 platform::IndexPath ip) {
  auto cell = table.dequeueReusableCell(kDescriptionCellIdentifier, ip);
  if (!cell) return cell;
  cell->selectionStyle = platform::TableViewCellSelectionStyle::None;
  if (auto label = tagged<platform::Label>(*cell, kDescriptionLabel)) {
    label->setAttributedText(stringWithHtml(book_ ? book_->bookDescription() : std::nullopt,
                                            platform::Font::systemFont(kDescriptionFontSize)));
    std::shared_ptr<platform::LayoutConstraint> height;
    for (const auto& constraint : label->constraints()) {
      // The replacement below keeps the same constant, so this exact comparison finds it again on
      // the next fill, when the mode may have changed.
      if (constraint->firstAttribute == platform::LayoutAttribute::Height && constraint->constant == kDescriptionHeight) {
        height = constraint;
      }
    }
    if (height) {
      auto replacement = std::make_shared<platform::LayoutConstraint>();
      replacement->firstItem = height->firstItem;
      replacement->firstAttribute = height->firstAttribute;
      replacement->secondItem = height->secondItem;
      replacement->secondAttribute = height->secondAttribute;
      replacement->multiplier = height->multiplier;
      replacement->constant = kDescriptionHeight;
      replacement->priority = kDescriptionPriority;
      // Collapsed, the label is held at 100 points; expanded, 100 is only the lower limit and a
      // longer text may push it further.
      replacement->relation = bookDescriptionMode_ == 0 ? platform::LayoutRelation::Equal
                                                        : platform::LayoutRelation::GreaterThanOrEqual;
      label->removeConstraint(height.get());
      label->addConstraint(replacement);
    }
    // The label shows the whole text when expanded (the layout the constraint asks for).
    platform::Rect frame = label->frame();
    frame.size.height = kDescriptionHeight;
    if (bookDescriptionMode_ != 0) {
      const double fitted = label->sizeThatFits({frame.size.width, 100000}).height;
      // The larger of the two, so expanding a short text never shrinks the label. A text that
      // needs 260 gives 260, one that needs 60 stays at 100.
      frame.size.height = std::max(kDescriptionHeight, fitted);
    }
    label->setFrame(frame);
    if (auto caret = tagged<CaretView>(*cell, kDescriptionCaret)) {
      platform::Rect caretFrame = caret->frame();
      caretFrame.origin.y = frame.origin.y + frame.size.height + 6;
      caret->setFrame(caretFrame);
      platform::Rect cellFrame = cell->frame();
      // With a label of 260 the caret starts at 8 + 260 + 6 = 274 and the cell becomes 274 + 44 +
      // 4 = 322 high; collapsed it is 114 + 44 + 4 = 162. The cell's frame is set before the
      // content view's, which copies the new bounds.
      cellFrame.size.height = caretFrame.origin.y + caretFrame.size.height + 4;
      cell->setFrame(cellFrame);
      cell->contentView()->setFrame(cell->bounds());
    }
  }
  if (auto caret = tagged<CaretView>(*cell, kDescriptionCaret)) {
    // The switch buttons carry the detail type as their tag, so the current type finds the button
    // the caret should point at. A newly made or reused cell would otherwise not show the current
    // choice.
    caret->attachToView(caret->viewWithTagShared(bookDetailType_), false);
  }
  return cell;
}

std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::chapterCellForTableView(platform::TableView& table,
                                                                                             platform::IndexPath ip) {
  auto cell = table.dequeueReusableCell(kChapterCellIdentifier, ip);
  const auto chapters = book_ ? book_->chapters() : std::vector<std::shared_ptr<PLChapter>>{};
  // A row outside the chapter list returns the cell unfilled instead of indexing past the end.
  if (!cell || ip.row < 0 || ip.row >= static_cast<std::int64_t>(chapters.size())) return cell;
  const auto& chapter = chapters[static_cast<std::size_t>(ip.row)];
  if (auto label = tagged<platform::Label>(*cell, kChapterTitle)) label->setText(chapter->title().value_or(""));
  if (auto label = tagged<platform::Label>(*cell, kChapterDuration)) label->setText(chapter->formattedDuration());
  if (auto label = tagged<platform::Label>(*cell, kChapterReader)) {
    const auto reader = chapter->reader();
    // A chapter's reader is named only when it differs from the book's, which the heading already
    // shows. Otherwise the text is emptied, because a reused cell may still carry another
    // chapter's reader.
    label->setText(reader && !reader->empty() && reader != book_->reader() ? readByLine(*reader) : "");
  }
  setDownloadStatusForChapterCell(*cell, chapter);
  return cell;
}

// Shows one of three states: downloaded (delete button), downloading (progress), or neither
// (download button, if the link can be fetched). Each branch sets all three views, since a reused
// cell still has the state of its previous chapter. A null chapter leaves the cell as it is.
void PLBookDetailViewController::setDownloadStatusForChapterCell(platform::TableViewCell& cell,
                                                                 const std::shared_ptr<PLChapter>& chapter) {
  if (!chapter) return;
  auto& controller = booksDataController();
  auto download = tagged<platform::Button>(cell, kChapterDownload);
  auto progress = tagged<ProgressButton>(cell, kChapterProgress);
  auto remove = tagged<platform::Button>(cell, kChapterDelete);
  if (controller.isChapterDownloaded(chapter)) {
    if (download) download->setHidden(true);
    if (progress) progress->setHidden(true);
    if (remove) {
      remove->setHidden(false);
      if (auto* label = remove->titleLabel()) label->setAdjustsFontSizeToFitWidth(true);
    }
  } else if (controller.isChapterDownloading(chapter)) {
    if (download) download->setHidden(true);
    if (remove) remove->setHidden(true);
    if (progress) {
      progress->setHidden(false);
      progress->progressView->setProgress(controller.chapterProgress(chapter), false);
    }
  } else {
    // A chapter whose link cannot be fetched offers nothing to download.
    if (download) download->setHidden(!controller.canDownloadChapter(chapter));
    if (progress) progress->setHidden(true);
    if (remove) remove->setHidden(true);
  }
}

std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::reviewCellForTableView(platform::TableView& table,
                                                                                            platform::IndexPath ip) {
  // Row 0 is the invitation, so reviews are shifted by one: row 3 shows reviews[2].
  if (ip.row == 0) {
    auto cell = table.dequeueReusableCell(kEmptyCellIdentifier, ip);
    if (auto label = cell ? tagged<platform::Label>(*cell, 1) : nullptr) {
      label->setText(localized(kReviewThisBook));
      // Font, colour and alignment are set on every fill because relatedCellForTableView uses the
      // same kind of cell with a different look. Both methods must set all of them, or the style
      // of one would turn up in the other.
      label->setFont(platform::Font::boldSystemFont(kReviewThisBookSize));
      label->setTextColor(platform::Color::systemBlue());
      label->setTextAlignment(platform::TextAlignment::Center);
    }
    return cell;
  }
  auto cell = table.dequeueReusableCell(kReviewCellReuseIdentifier, ip);
  const auto reviews = book_ ? book_->reviews() : std::vector<std::shared_ptr<PLReview>>{};
  auto reviewCell = std::dynamic_pointer_cast<PLReviewCell>(cell);
  if (reviewCell && ip.row - 1 < static_cast<std::int64_t>(reviews.size())) {
    reviewCell->setReview(reviews[static_cast<std::size_t>(ip.row - 1)]);
  }
  return cell;
}

std::shared_ptr<platform::TableViewCell> PLBookDetailViewController::relatedCellForTableView(platform::TableView& table,
                                                                                             platform::IndexPath ip) {
  if (!bookList_.empty()) return bookCellForRow(table, ip.row);
  auto cell = table.dequeueReusableCell(kEmptyCellIdentifier, ip);
  // A blank row after a failed request would read as a book with no similar books.
  if (auto label = cell ? tagged<platform::Label>(*cell, 1) : nullptr) {
    label->setText(similarBooksFailed_ ? localized(kUnableToContactServerTitle) : "");
    label->setFont(platform::Font::systemFont(16));
    label->setTextColor(platform::Color::black());
    label->setTextAlignment(platform::TextAlignment::Center);
  }
  return cell;
}

// Toggles the description, plays the tapped chapter, or opens the review editor or a similar book.
// A tap on the heading row, on a review or on the placeholder of an empty similar list does
// nothing but clear the selection.
void PLBookDetailViewController::didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath ip) {
  if (ip.section == 0 && ip.row == 1) {
    // The mode changes before the reload, which runs descriptionCellForTableView again and lays
    // the row out in the new mode.
    bookDescriptionMode_ = bookDescriptionMode_ == 0 ? 1 : 0;
    table.reloadRowsAtIndexPaths({ip}, platform::TableViewRowAnimation::Automatic);
  } else if (ip.section == 1) {
    if (bookDetailType_ == kDetailTypeChapters) {
      player()->playBook(book_, ip.row);
    } else if (bookDetailType_ == kDetailTypeReviews) {
      if (ip.row == 0) performSegueWithIdentifier(kShowReviewEditorSegue, std::any(this));
    } else if (bookDetailType_ == kDetailTypeSimilar) {
      if (!bookList_.empty()) performSegueWithIdentifier(kShowBookDetailsSegue, std::any(this));
    }
  }
  // Comes after the segues, because prepareForSegue looks at the selected row.
  table.deselectRowAtIndexPath(ip, true);
}

void PLBookDetailViewController::switchBookDetails(platform::View& sender) {
  const auto tag = static_cast<std::int32_t>(sender.tag());
  // A tap on the button already chosen returns here, so it neither reloads the rows nor repeats a
  // failed request.
  if (tag == bookDetailType_) return;
  // Stored before the reload below, as both the row count and the kind of cell in section 1 depend
  // on it.
  bookDetailType_ = tag;
  // Similar books that could not be fetched are asked for again when the listener comes back to them.
  if (tag == kDetailTypeSimilar && similarBooksFailed_ && bookList_.empty()) loadSimilarBooks();
  // The caret is an ancestor of the tapped button, so it is found by walking up from the sender,
  // with no need to know which table cell holds it.
  for (auto* view = sender.superview(); view; view = view->superview()) {
    if (auto* caret = dynamic_cast<CaretView*>(view)) {
      caret->attachToView(sender.shared_from_this(), true);
      break;
    }
  }
  // Section 1 alone is reloaded; the heading and the description, with the caret just moved, stay
  // as they are.
  tableView()->reloadSections({1}, platform::TableViewRowAnimation::Automatic);
}

// Looks through the visible cells only. A heading scrolled out of view needs no update here, since
// headingCellForTableView sets its buttons when it is shown again.
void PLBookDetailViewController::updatePlayButton() {
  for (const auto& cell : tableView()->visibleCells()) {
    if (cell->reuseIdentifier() == kHeadingCellIdentifier) {
      setupHeadingButtons(*cell);
      return;
    }
  }
}

void PLBookDetailViewController::updateChapterRows(const std::shared_ptr<PLChapter>& chapter) {
  auto* table = tableView();
  // The heading is refreshed even when the notification carries no chapter, because its progress
  // and its download and remove buttons concern the whole book.
  for (const auto& cell : table->visibleCells()) {
    if (cell->reuseIdentifier() == kHeadingCellIdentifier) setupHeadingButtons(*cell);
  }
  if (!chapter) return;
  for (const auto& cell : table->visibleCells()) {
    if (cell->reuseIdentifier() != kChapterCellIdentifier) continue;
    auto ip = table->indexPathForCell(cell.get());
    if (ip && ip->row == chapter->chapterId()) setDownloadStatusForChapterCell(*cell, chapter);
  }
}

void PLBookDetailViewController::reset() { tableView()->reloadData(); }

// Hands the next screen its data before it is shown. Author, reader and review editor are handled
// here; other segues, such as the one to a similar book, go to the base class.
void PLBookDetailViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) {
  if (segue.identifier() == kShowAuthorSegue) {
    if (auto author = std::dynamic_pointer_cast<PLAuthorViewController>(segue.destinationViewController())) {
      author->setAuthor(std::make_shared<Author>(book_ ? book_->author().value_or("") : ""));
    }
  } else if (segue.identifier() == kShowReaderSegue) {
    if (auto reader = std::dynamic_pointer_cast<PLReaderViewController>(segue.destinationViewController())) {
      reader->setReader(std::make_shared<Reader>(book_ ? book_->reader().value_or("") : ""));
    }
  } else if (segue.identifier() == kShowReviewEditorSegue) {
    auto destination = segue.destinationViewController();
    // The editor may come wrapped in a navigation controller, in which case its first controller
    // is the one wanted. An empty one gives null, the cast below then fails, and no book is set.
    if (auto nav = std::dynamic_pointer_cast<platform::NavigationController>(destination)) {
      destination = nav->viewControllers().empty() ? nullptr : nav->viewControllers().front();
    }
    if (auto editor = std::dynamic_pointer_cast<PLReviewEditing>(destination)) editor->setBook(book_);
  } else {
    PLBookListViewController::prepareForSegue(segue, sender);
  }
  if (auto selected = tableView()->indexPathForSelectedRow()) tableView()->deselectRowAtIndexPath(*selected, true);
}

}  // namespace app

