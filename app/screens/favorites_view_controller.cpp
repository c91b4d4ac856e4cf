/*
 * Fills one table from three listings and keeps it in step with the store, the sort criteria and
 * the segment control. Appearing, switching segment, an account notification and a confirmed
 * download removal lead to loadBooks, which reads the chosen listing and hands over to
 * sortResults; that sorts, rebuilds the row arrays and reloads the table. A new sort criterion
 * enters at sortResults directly, without another store read. Cells, heights, selection, segues
 * and removal index those arrays by row, so in Favorites the three arrays have to change together.
 * Rows not handled here fall back to the base class.
 */
#include "app/screens/favorites_view_controller.h"

#include <algorithm>

#include "app/data/records/crash_log.h"
#include "app/data/records/person.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_genre.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/category_cell.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/screen_resources.h"
#include "app/screens/user_list_view_controller.h"
#include "app/data/features/account.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/foundation/exception.h"
#include "platform/graphics/attributed_string.h"
#include "platform/graphics/font.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

constexpr const char* kIllegalStateException = "IllegalStateException";
// The placeholder takes an object, so the raise passes the favourite's type value itself. The
// listing message takes a long, hence the cast where it is logged.
constexpr const char* kUnknownFavoriteType = "Unknown favorite type %@";
constexpr const char* kUnexpectedListingType = "Unexpected listing type: %ld";
constexpr double kSortSheetFontSize = 18;
constexpr double kSegmentMinimumScale = 0.7;
constexpr double kSegmentsWidth = 250;

std::int64_t favoriteType(const PLFavorite& favorite) { return favorite.type().integerValue(); }

// A book without an access time counts as 0, so in the newest-first order it comes after the books
// that have a positive one.
double lastAccessOf(const PLBook& book) {
  const platform::Value millis = book.lastAccessMillis();
  return millis.isNil() ? 0 : millis.doubleValue();
}

}  // namespace

// The base's viewDidLoad runs last, once the navigation items and cell registrations are in place.
// A listing set before the view loads is replaced by Recent here.
void PLFavoritesViewController::viewDidLoad() {
  listingType_ = kListingRecent;
  // The closures below are kept by the control, the button and the notification centre. Holding
  // the screen weakly keeps them from owning it and turns a late call into a no-op.
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto self = [weakSelf] { return std::dynamic_pointer_cast<PLFavoritesViewController>(weakSelf.lock()); };
  // A control supplied earlier through the setter keeps its own titles, target and place; it gets
  // only the selection and the label scaling further down.
  if (!segments_) {
    // The order of the titles must match the FavoritesListing values, because selectListing takes
    // the segment index as the listing: index 2 has to be Downloaded.
    segments_ = std::make_shared<platform::SegmentedControl>(std::vector<std::string>{
        localized(kFavoritesTitle), localized(kRecentTitle), localized(kDownloadedTitle)});
    segments_->setAccessibilityIdentifier(kFavoritesSegmentsIdentifier);
    // As wide as the titles need (never narrower than the design's 250 points); the navigation bar keeps
    // it within the room its items leave.
    segments_->setFrame(platform::Rect(0, 0, std::max(kSegmentsWidth, segments_->sizeThatFits({}).width), 32));
    segments_->addTarget(this, [self](platform::Control& control, const platform::Event*) {
      if (auto screen = self()) screen->selectListing(static_cast<platform::SegmentedControl&>(control));
    }, platform::ValueChanged);
    navigationItem().titleView = segments_;
  }
  segments_->setSelectedSegmentIndex(listingType_);
  // Long segment titles shrink to fit, down to this scale.
  for (auto& subview : segments_->subviews()) {
    if (auto label = std::dynamic_pointer_cast<platform::Label>(subview)) {
      label->setAdjustsFontSizeToFitWidth(true);
      label->setMinimumScaleFactor(kSegmentMinimumScale);
    }
  }
  sortButton_ = platform::BarButtonItem::withTitle(localized(kSortByTitle), platform::BarButtonItemStyle::Plain,
                                                   [self](platform::BarButtonItem& item) {
                                                     if (auto screen = self()) screen->selectSearchOrder(item);
                                                   });
  sortButton_->setAccessibilityIdentifier(kFavoritesSortIdentifier);
  navigationItem().setRightBarButtonItem(sortButton_);
  auto* table = tableView();
  PLListCell::registerNibForTableView(*table);
  CategoryCell::registerNibWithTableView(*table);
  // An account just signed in brings its favourites and places; one signed out (also by a refused
  // session) takes its own away (both posted from a global queue).
  for (const char* name : {kPLLaunchDataNotification, kPLLoginNotification}) {
    // loadBooks insists on the main thread, so the handler only queues the call there. The screen
    // is looked up when the queued block runs, since it may have gone in the meantime.
    platform::NotificationCenter::defaultCenter().addObserver(this, name, nullptr, [self](const platform::Notification&) {
      platform::DispatchQueue::main()->async([self] {
        if (auto screen = self()) screen->loadBooks();
      });
    });
  }
  PLBookListViewController::viewDidLoad();
}

// Reading the store again on each appearance picks up what other screens changed, such as a genre
// forgotten on its own screen.
void PLFavoritesViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  loadBooks();
}

// Also switches between the empty message and the rows. bookList_ can speak for all three listings
// because in Favorites it has one entry per row, null for a row that is not a book: three
// favourite authors give three nulls, not an empty list.
std::int64_t PLFavoritesViewController::numberOfSectionsInTableView(platform::TableView& table) {
  if (bookList_.empty()) {
    static constexpr const char* kNullStates[] = {kFavoritesNullState, kRecentsNullState, kDownloadedNullState};
    // The range test protects the array lookup, as setListingType accepts any number.
    if (listingType_ >= 0 && listingType_ <= 2) setEmptyMessage(table, localized(kNullStates[listingType_]));
  } else {
    clearEmptyMessage(table);
  }
  return 1;
}

std::shared_ptr<platform::TableViewCell> PLFavoritesViewController::cellForRowAtIndexPath(
    platform::TableView& table, platform::IndexPath indexPath) {
  // favorites_ and objects_ keep their last content while another listing is shown, so the listing
  // has to be tested before either is used for a row.
  if (listingType_ != kListingFavorites) return bookCellForRow(table, indexPath.row);
  const auto row = static_cast<std::size_t>(indexPath.row);
  if (row >= favorites_.size()) return bookCellForRow(table, indexPath.row);
  const auto& favorite = favorites_[row];
  const auto& object = objects_[row];
  switch (favoriteType(*favorite)) {
    case PLFavorite::kTypeBook:
      return bookCellForRow(table, indexPath.row);
    case PLFavorite::kTypeAuthor:
    case PLFavorite::kTypeGenre:
    case PLFavorite::kTypeReader: {
      auto cell = table.dequeueReusableCellWithIdentifier(CategoryCell::reuseIdentifier());
      if (auto category = std::dynamic_pointer_cast<CategoryCell>(cell)) {
        // The object's class picks the setter. A genre, or an author or reader favourite whose
        // object is of another class, is drawn from the favourite record instead.
        if (auto author = std::dynamic_pointer_cast<Author>(object)) {
          category->setAuthorWithAuthor(*author);
        } else if (auto reader = std::dynamic_pointer_cast<Reader>(object)) {
          category->setReaderWithReader(*reader);
        } else {
          category->setFavoriteWithFavorite(*favorite);
        }
      }
      return cell;
    }
    case PLFavorite::kTypeBookList: {
      auto cell = table.dequeueReusableCellWithIdentifier(kListCellReuseIdentifier);
      if (auto listCell = std::dynamic_pointer_cast<PLListCell>(cell)) {
        listCell->setList(std::dynamic_pointer_cast<PLBookList>(object));
      }
      return cell;
    }
    default:
      // sortResults keeps a favourite whose type lies outside its range check and pairs it with a
      // null object, so such a row can get this far.
      platform::raise(kIllegalStateException, kUnknownFavoriteType, favorite->type());
  }
}

std::optional<double> PLFavoritesViewController::heightForRowAtIndexPath(platform::TableView&,
                                                                        platform::IndexPath indexPath) {
  const auto row = static_cast<std::size_t>(indexPath.row);
  // The bounds test has to precede the read of favorites_[row]; the order of the conditions
  // matters.
  if (listingType_ != kListingFavorites || row >= favorites_.size() ||
      favoriteType(*favorites_[row]) == PLFavorite::kTypeBook) {
    return std::nullopt;
  }
  return platform::kTableViewAutomaticDimension;
}

void PLFavoritesViewController::didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) {
  const auto row = static_cast<std::size_t>(indexPath.row);
  if (listingType_ != kListingFavorites || row >= favorites_.size()) {
    PLBookListViewController::didSelectRowAtIndexPath(table, indexPath);
    return;
  }
  // Holds its own reference, so the favourite stays alive even if favorites_ is rebuilt while it
  // is in use.
  const auto favorite = favorites_[row];
  booksDataController().updateFavorite(favorite);
  switch (favoriteType(*favorite)) {
    case PLFavorite::kTypeAuthor:
      // prepareForSegue does not use the sender to find the object for these segues; it goes by
      // the table's selected row. The row must therefore still be selected when the segue is
      // prepared.
      performSegueWithIdentifier(kShowAuthorSegue, std::any(this));
      break;
    case PLFavorite::kTypeGenre:
      performSegueWithIdentifier(kShowGenreSegue, std::any(this));
      break;
    case PLFavorite::kTypeReader:
      performSegueWithIdentifier(kShowReaderSegue, std::any(this));
      break;
    case PLFavorite::kTypeBookList:
      performSegueWithIdentifier(kShowListSegue, std::any(this));
      break;
    // A book favourite ends up here, after updateFavorite has run for it. Its book sits at the
    // same row of bookList_, where the base looks for it.
    default:
      PLBookListViewController::didSelectRowAtIndexPath(table, indexPath);
      break;
  }
}

void PLFavoritesViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) {
  const auto selected = tableView()->indexPathForSelectedRow();
  // Without a valid selected row in Favorites there is no object to hand over, so the base
  // prepares the segue. The row is tested as a signed number first, because a negative one would
  // turn into a huge index in the cast below.
  if (listingType_ != kListingFavorites || !selected || selected->row < 0 ||
      selected->row >= static_cast<std::int64_t>(objects_.size())) {
    PLBookListViewController::prepareForSegue(segue, sender);
    return;
  }
  const auto& object = objects_[static_cast<std::size_t>(selected->row)];
  auto destination = segue.destinationViewController();
  const std::string& id = segue.identifier();
  if (id == kShowAuthorSegue) {
    if (auto screen = std::dynamic_pointer_cast<PLAuthorViewController>(destination)) {
      // The cast gives null when the object is of another class, so the destination's setter can
      // receive null; the same holds for the other three kinds.
      screen->setAuthor(std::dynamic_pointer_cast<Author>(object));
    }
  } else if (id == kShowGenreSegue) {
    if (auto screen = std::dynamic_pointer_cast<PLGenreViewController>(destination)) {
      screen->setGenre(std::dynamic_pointer_cast<PLGenre>(object));
    }
  } else if (id == kShowReaderSegue) {
    if (auto screen = std::dynamic_pointer_cast<PLReaderViewController>(destination)) {
      screen->setReader(std::dynamic_pointer_cast<Reader>(object));
    }
  } else if (id == kShowListSegue) {
    if (auto screen = std::dynamic_pointer_cast<PLUserListViewController>(destination)) {
      screen->setList(std::dynamic_pointer_cast<PLBookList>(object));
    }
  } else {
    // Reached from Favorites by segues such as the one that opens a book's details.
    PLBookListViewController::prepareForSegue(segue, sender);
  }
}

void PLFavoritesViewController::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                                   platform::IndexPath indexPath) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  const auto row = static_cast<std::size_t>(indexPath.row);
  auto& controller = booksDataController();
  switch (listingType_) {
    case kListingDownloaded:
      // Only asks for confirmation. The row stays until the user agrees and loadBooks reads the
      // listing again.
      if (row < bookList_.size()) removeDownloadsForBook(bookList_[row]);
      break;
    case kListingRecent:
      if (row >= bookList_.size()) return;
      // The store call needs the book, so it comes before the erase. Erasing the entry locally
      // keeps the row count right for the reload without another read.
      controller.clearAccessTimeForBook(bookList_[row]);
      bookList_.erase(bookList_.begin() + static_cast<std::ptrdiff_t>(row));
      table.reloadData();
      break;
    case kListingFavorites: {
      if (row >= favorites_.size()) return;
      // A book favourite is removed through its book, any other kind by deleting the favourite
      // record. Both calls take their pointer from the row, so they must run before
      // removeFavoriteRow drops it.
      if (favoriteType(*favorites_[row]) == PLFavorite::kTypeBook) {
        controller.starBook(std::dynamic_pointer_cast<PLBook>(objects_[row]));
      } else {
        controller.deleteObject(favorites_[row]);
      }
      removeFavoriteRow(row);
      table.reloadData();
      break;
    }
    default:
      break;
  }
}

// Erases the same index from all three arrays to keep them paired. With an author, a genre and a
// book, removing row 1 leaves author and book in favorites_ and objects_, and null and the book in
// bookList_. The caller has checked the row against favorites_; the other two have the same length
// because sortResults adds to all three together.
void PLFavoritesViewController::removeFavoriteRow(std::size_t row) {
  favorites_.erase(favorites_.begin() + static_cast<std::ptrdiff_t>(row));
  objects_.erase(objects_.begin() + static_cast<std::ptrdiff_t>(row));
  bookList_.erase(bookList_.begin() + static_cast<std::ptrdiff_t>(row));
}

void PLFavoritesViewController::removeDownloadsForBook(const std::shared_ptr<PLBook>& book) {
  auto alert = platform::AlertController::make(localized(kDeleteDownloadsTitle), localized(kDeleteDownloadsMessage),
                                               platform::AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // The action holds the book rather than its row, so a reload while the alert is open cannot
  // redirect the deletion to another book.
  alert->addAction(platform::AlertAction::make(localized(kDeleteButton), platform::AlertActionStyle::Destructive,
                                               [weakSelf, book](platform::AlertAction&) {
                                                 auto self = std::dynamic_pointer_cast<PLFavoritesViewController>(weakSelf.lock());
                                                 if (!self) return;
                                                 booksDataController().deleteDownloadsForBook(book);
                                                 self->loadBooks();
                                               }));
  // No data has changed on this path; the reload just rebuilds the rows after the abandoned
  // removal.
  alert->addAction(platform::AlertAction::make(localized(kCancelButton), platform::AlertActionStyle::Cancel,
                                               [weakSelf](platform::AlertAction&) {
                                                 if (auto self = std::dynamic_pointer_cast<PLFavoritesViewController>(weakSelf.lock())) {
                                                   self->tableView()->reloadData();
                                                 }
                                               }));
  presentViewController(alert, true);
}

// Runs synchronously, and every branch ends in sortResults, which reloads the table. Callers have
// to set listingType_ first.
void PLFavoritesViewController::loadBooks() {
  platform::requireMainThread("PLFavoritesViewController::loadBooks");
  auto& controller = booksDataController();
  switch (listingType_) {
    case kListingDownloaded:
      setTitle(localized(kDownloadedTitle));
      // A missing answer becomes an empty list, so the table shows the listing's empty message;
      // Recent does the same.
      bookList_ = controller.getDownloaded().value_or(BooksDataController::Books{});
      break;
    case kListingRecent:
      setTitle(localized(kRecentTitle));
      bookList_ = controller.getRecent().value_or(BooksDataController::Books{});
      break;
    case kListingFavorites:
      setTitle(localized(kFavoritesTitle));
      // Only favorites_ is filled here. objects_ and bookList_ still belong to the previous
      // content until sortResults rebuilds them, so nothing may read rows between the two steps.
      favorites_ = controller.getFavorites();
      break;
    default:
      // The arrays keep their previous content for an unknown listing; sortResults then sorts
      // nothing and only reloads the table.
      logLine(__func__, __LINE__, kUnexpectedListingType, static_cast<long>(listingType_));
      break;
  }
  sortResults();
}

// Returns the criteria from least to most significant. The fallback applies only when nothing is
// stored: a stored empty array comes back empty and leaves the order the store delivered.
std::vector<std::int32_t> PLFavoritesViewController::getSortOrder() const {
  std::vector<std::int32_t> order;
  if (auto stored = platform::UserDefaults::standardUserDefaults()->arrayForKey(kFavoritesSortOrderKey)) {
    for (const auto& value : *stored) order.push_back(static_cast<std::int32_t>(value.integerValue()));
    return order;
  }
  return {kSortRecent};
}

// Moves the criterion to the end, where it counts most, and keeps the earlier choices as
// tie-breakers. From [3], choosing name gives [3, 1], then type gives [3, 1, 2], then recent gives
// [1, 2, 3]. Removing the old occurrence first stops a repeated choice from being listed twice.
// The three listings share this one order.
void PLFavoritesViewController::setSortType(std::int32_t criterion) {
  auto order = getSortOrder();
  order.erase(std::remove(order.begin(), order.end(), criterion), order.end());
  order.push_back(criterion);
  platform::Array stored;
  for (auto n : order) stored.push_back(platform::Value(static_cast<std::int64_t>(n)));
  platform::UserDefaults::standardUserDefaults()->setObject(platform::Value(std::move(stored)), kFavoritesSortOrderKey);
  sortResults();
}

void PLFavoritesViewController::sortResults() {
  const auto order = getSortOrder();
  if (listingType_ == kListingFavorites) {
    // One stable pass per criterion, the last one deciding. With [3, 1] the favourites are put
    // newest first and then by name, so two with the same name stay newest first. The sort comes
    // before the rebuild because it touches favorites_ alone; the other arrays take their order
    // from it.
    for (auto criterion : order) sortFavorites(criterion);
    // Objects that are gone (a book no longer stored) have no row; their favourites stay stored.
    std::vector<std::shared_ptr<PLFavorite>> shown;
    objects_.clear();
    bookList_.clear();
    for (const auto& favorite : favorites_) {
      const std::int64_t type = favoriteType(*favorite);
      std::shared_ptr<platform::Object> object;
      // Only types within this range are asked for their object. Others keep their row with a null
      // object, which cellForRowAtIndexPath answers with an exception.
      if (type >= PLFavorite::kTypeBook && type <= PLFavorite::kTypeBookList) {
        object = favorite->getObject();
        if (!object) continue;
      }
      shown.push_back(favorite);
      objects_.push_back(object);
      // The cast gives null for anything but a book, and that null is still added so that the row
      // numbers agree.
      bookList_.push_back(std::dynamic_pointer_cast<PLBook>(object));
    }
    // Replaced after the loop, which is still walking favorites_. A favourite left out here can
    // return only with the next loadBooks, not with a mere change of sort order.
    favorites_ = std::move(shown);
  } else if (listingType_ == kListingRecent || listingType_ == kListingDownloaded) {
    for (auto criterion : order) sortBooks(criterion);
  }
  tableView()->reloadData();
}

void PLFavoritesViewController::sortFavorites(std::int32_t criterion) {
  // The sort must be stable, or each pass would destroy the order left by the earlier criteria.
  auto by = [&](auto less) { std::stable_sort(favorites_.begin(), favorites_.end(), less); };
  using F = std::shared_ptr<PLFavorite>;
  switch (criterion) {
    // A missing name counts as empty and comes first. The comparison is by character code, so
    // "Zoe" precedes "adam".
    case kSortName:
      by([](const F& a, const F& b) { return a->name().value_or("") < b->name().value_or(""); });
      break;
    case kSortType:
      by([](const F& a, const F& b) { return favoriteType(*a) < favoriteType(*b); });
      break;
    // The later date goes first; a favourite without one is compared as a default Date.
    case kSortRecent:
      by([](const F& a, const F& b) {
        return a->lastAccess().value_or(platform::Date{}) > b->lastAccess().value_or(platform::Date{});
      });
      break;
    default:
      break;
  }
}

// Works like sortFavorites, on bookList_. A type criterion leaves the books as they are, so [1, 2]
// still shows them by name.
void PLFavoritesViewController::sortBooks(std::int32_t criterion) {
  auto by = [&](auto less) { std::stable_sort(bookList_.begin(), bookList_.end(), less); };
  using B = std::shared_ptr<PLBook>;
  switch (criterion) {
    case kSortName:
      by([](const B& a, const B& b) { return a->title().value_or("") < b->title().value_or(""); });
      break;
    case kSortRecent:
      by([](const B& a, const B& b) { return lastAccessOf(*a) > lastAccessOf(*b); });
      break;
    default:
      // "Type" does not order books.
      break;
  }
}

void PLFavoritesViewController::selectListing(platform::SegmentedControl& control) {
  listingType_ = control.selectedSegmentIndex();
  loadBooks();
}

void PLFavoritesViewController::selectSearchOrder(platform::BarButtonItem& sender) {
  auto sheet = platform::AlertController::make("", "", platform::AlertControllerStyle::ActionSheet);
  platform::TextAttributes attributes;
  attributes.font = platform::Font::systemFont(kSortSheetFontSize);
  sheet->setAttributedMessage(platform::AttributedString(localized(kSortByTitle), attributes));
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // The helper itself is used only during this call, so it may capture by reference. The action it
  // creates runs later and therefore copies the weak pointer and the criterion.
  auto add = [&](const char* title, std::int32_t criterion) {
    sheet->addAction(platform::AlertAction::make(localized(title), platform::AlertActionStyle::Default,
                                                 [weakSelf, criterion](platform::AlertAction&) {
                                                   if (auto self = std::dynamic_pointer_cast<PLFavoritesViewController>(weakSelf.lock())) {
                                                     self->setSortType(criterion);
                                                   }
                                                 }));
  };
  add(kSortNameTitle, kSortName);
  // Offered for favourites alone, since sortBooks ignores this criterion.
  if (listingType_ == kListingFavorites) add(kSortTypeTitle, kSortType);
  add(kSortRecentTitle, kSortRecent);
  // On a tablet an action sheet appears as a popover and needs an anchor; the tapped button's view
  // provides it.
  if (platform::DeviceInfo::current().idiom == platform::UserInterfaceIdiom::Pad) {
    if (auto* popover = sheet->popoverPresentationController()) {
      if (auto view = sender.view()) {
        popover->sourceView = view;
        popover->sourceRect = view->bounds();
      }
    }
  }
  presentViewController(sheet, true);
}

// Each time the scene is built, the factory makes a new screen and attaches the segues that
// didSelectRowAtIndexPath performs by name.
void addFavoritesScene(platform::Storyboard& storyboard) {
  storyboard.addScene(kFavoritesScene, [](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    auto screen = std::make_shared<PLFavoritesViewController>();
    addBookDetailsSegue(*screen, board);
    addPeopleSegues(*screen, board);
    addShowListSegue(*screen, board);
    return screen;
  });
}

}  // namespace app
