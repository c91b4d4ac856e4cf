/*
 * Shows three listings in one table, chosen by a segment control: the user's own lists, public
 * lists and genres. Loads share one path: reset() empties the rows and triggers the infinite
 * scrolling, whose handler calls loadLists(), which fetches on a global queue and ends in
 * onEndLoad() on the main queue. loading_ lets one fetch run at a time, and an answer whose
 * listing or query has changed meanwhile is dropped and the load begun again. Lists sit in lists_
 * and genres in filteredGenres_, so a row number means something only together with listingType_.
 */
#include "app/screens/user_lists_view_controller.h"

#include "app/data/features/account.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/favorites_view_controller.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/property_editors.h"
#include "app/screens/screen_resources.h"
#include "app/screens/user_list_view_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/storyboard.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"
#include "widgets/progress/progress_hud.h"

namespace app {

namespace {

// The result is a strong reference, so a screen that is still there lives until the handler that
// asked for it has finished.
std::shared_ptr<PLUserListsViewController> screenFrom(const std::weak_ptr<platform::ViewController>& weak) {
  return std::dynamic_pointer_cast<PLUserListsViewController>(weak.lock());
}

BooksDataController& dataController() { return PLBookListViewController::booksDataController(); }

constexpr char kAddListSymbol[] = "+";
constexpr double kSegmentsHeight = 32;
constexpr double kSegmentsInset = 6;
constexpr double kSegmentsMargin = 16;
constexpr double kAddListSymbolSize = 30;

}  // namespace

// The observers were registered under this pointer, so they have to go before the address is no
// longer valid.
PLUserListsViewController::~PLUserListsViewController() {
  platform::NotificationCenter::defaultCenter().removeObserver(this);
}

// Reloads instead of calling reset(), which keeps the lists and the page already loaded.
void PLUserListsViewController::viewWillAppear(bool animated) {
  PLTableViewController::viewWillAppear(animated);
  // Books may have left or joined a list meanwhile (its own screen, a book's page): its row shows the
  // covers of the books it holds now.
  if (listingType_ == kListingOwnLists) tableView()->reloadData();
}

void PLUserListsViewController::viewDidLoad() {
  PLTableViewController::viewDidLoad();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto* table = tableView();
  // cellForRowAtIndexPath dequeues this cell, so it has to be registered before rows are shown.
  PLListCell::registerNibForTableView(*table);
  // Rows as tall as the list cell's interface file.
  table->rowHeight = platform::kTableViewAutomaticDimension;
  if (auto* nav = navigationController()) nav->navigationBar()->setPrefersLargeTitles(true);
  // What the interface file gives: the segment control and the add button.
  if (!segments_) {
    // The order of the titles is the listing type: selectListing casts the selected index straight
    // to listingType_, so swapping two titles would open the wrong listing.
    segments_ = std::make_shared<platform::SegmentedControl>(std::vector<std::string>{
        localized(kMyCollectionsTitle), localized(kPublicCollectionsTitle), localized(kGenresSegmentTitle)});
    segments_->setAccessibilityIdentifier(kUserListsSegmentsIdentifier);
    segments_->setSelectedSegmentIndex(kListingOwnLists);
    segments_->addTarget(this, [weakSelf](platform::Control& control, const platform::Event*) {
      if (auto self = screenFrom(weakSelf)) self->selectListing(static_cast<platform::SegmentedControl&>(control));
    }, platform::ValueChanged);
    // Above the rows, as wide as the table, so the bar keeps room for the title and the add button.
    const double width = table->bounds().width();
    // For a table 375 wide this gives a header 44 high (32 plus 6 above and below) and a control
    // 343 wide starting at 16. The flexible widths keep these margins when the table's width
    // changes.
    auto header = std::make_shared<platform::View>(platform::Rect(0, 0, width, kSegmentsHeight + 2 * kSegmentsInset));
    segments_->setFrame(platform::Rect(kSegmentsMargin, kSegmentsInset, width - 2 * kSegmentsMargin, kSegmentsHeight));
    segments_->setAutoresizingMask(platform::FlexibleWidth);
    header->setAutoresizingMask(platform::FlexibleWidth);
    header->addSubview(segments_);
    table->setTableHeaderView(header);
  }
  // Kept as a member because selectListing takes the item off the bar for public lists and genres
  // and puts the same one back for the own lists.
  if (!addButton_) {
    addButton_ = platform::BarButtonItem::withSystemItem(platform::BarButtonSystemItem::Add,
                                                         [weakSelf](platform::BarButtonItem& sender) {
                                                           if (auto self = screenFrom(weakSelf)) self->createList(sender);
                                                         });
    addButton_->setAccessibilityIdentifier(kAddListIdentifier);
    // The kit draws no symbol of its own for the system item: the plus the empty list's hint names.
    addButton_->setTitle(kAddListSymbol);
    if (auto button = std::dynamic_pointer_cast<platform::Button>(addButton_->view())) {
      if (auto* label = button->titleLabel()) label->setFont(platform::Font::systemFont(kAddListSymbolSize));
    }
  }
  navigationItem().setRightBarButtonItem(addButton_);
  setTitle(localized(kMyCollectionsTitle));
  // The state a load depends on is set before the observers and the scrolling handler exist, since
  // they can start one.
  lists_.clear();
  page_ = 0;
  query_.clear();
  loading_ = false;
  auto& center = platform::NotificationCenter::defaultCenter();
  // A change the server refused for good leaves the lists as the server holds them.
  for (const char* name :
       {kBookLanguagesDidChangeNotification, kBooklistChangedNotification, kPLChangeRefusedNotification}) {
    // reset() is called straight from the handler, so it relies on these three being posted on the
    // main thread.
    center.addObserver(this, name, nullptr, [weakSelf](const platform::Notification&) {
      if (auto self = screenFrom(weakSelf)) self->reset();
    });
  }
  // An account just signed in brings its lists; one signed out (also by a refused session) takes its own
  // away (both posted from a global queue).
  for (const char* name : {kPLLaunchDataNotification, kPLLoginNotification}) {
    center.addObserver(this, name, nullptr, [weakSelf](const platform::Notification&) {
      // reset() touches the table and leads to loadLists, which insists on the main thread, hence
      // the hop.
      platform::DispatchQueue::main()->async([weakSelf] {
        if (auto self = screenFrom(weakSelf)) self->reset();
      });
    });
  }
  manageKeyboardForSearch();
  // Ties scrolling to loading: reaching the bottom and triggerInfiniteScrolling both end up in
  // this handler.
  widgets::WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(*table, [weakSelf] {
    if (auto self = screenFrom(weakSelf)) self->loadLists();
  });
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) {
    footer->setCustomView(LoadingTableViewCell::make(), widgets::WGInfiniteScrollingStateAll);
  }
  widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
}

void PLUserListsViewController::selectListing(platform::SegmentedControl& control) {
  listingType_ = static_cast<std::int32_t>(control.selectedSegmentIndex());
  // UIKit reports a negative index when no segment is selected; the clamp keeps the title lookup
  // from turning it into a huge unsigned number.
  navigationItem().title = control.titleForSegmentAtIndex(static_cast<std::size_t>(std::max<std::int64_t>(0, listingType_)));
  // Taken off first, so going from public lists to genres does not leave the old bar beside the
  // new one.
  removeSearchBar();
  if (listingType_ == kListingPublicLists || listingType_ == kListingGenres) {
    navigationItem().rightBarButtonItems.clear();
    addSearchBar();
    if (auto* bar = searchBar()) {
      bar->setDelegate(std::dynamic_pointer_cast<platform::SearchBarDelegate>(shared_from_this()));
      // query_ outlives a change of segment, so the new bar shows the text the next load will use.
      bar->setText(query_);
    }
  } else {
    navigationItem().setRightBarButtonItem(addButton_);
  }
  if (listingType_ == kListingPublicLists) setTitle(localized(kPublicCollectionsTitle));
  if (listingType_ == kListingOwnLists) setTitle(localized(kMyCollectionsTitle));
  reset();
}

// Fast typing does not queue a fetch per letter. If "a" is being fetched while the text grows to
// "ab" and "abc", loadLists turns the extra calls away, and the answer for "a" is found stale and
// followed by one fetch for "abc".
void PLUserListsViewController::searchBarTextDidChange(platform::SearchBar&, const std::string& text) {
  query_ = text;
  reset();
}

// Starts the current listing again from page 0. A fetch under way is not stopped, and loading_
// stays set for it. filteredGenres_ is left alone because a genre load rebuilds it.
void PLUserListsViewController::reset() {
  lists_.clear();
  page_ = 0;
  loadFailed_ = false;
  auto* table = tableView();
  table->reloadData();
  // onEndLoad turns the scrolling off after the last page, so it goes back on before the trigger.
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, true);
  widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
}

void PLUserListsViewController::loadLists() {
  platform::requireMainThread("PLUserListsViewController::loadLists");
  if (loading_) return;
  loading_ = true;
  // Copies, because the text or the segment may change while the fetch runs; the answer is
  // compared with the current values below.
  const std::string query = query_;
  const std::int32_t type = listingType_;
  const std::int32_t page = page_;
  widgets::WGProgressHUD::show();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*tableView(), true);
  auto& controller = dataController();
  // Shared with the block, so the genres can be stored from the global queue even if the screen
  // closes. loading_ keeps a second load from touching them meanwhile and is cleared only after
  // they have been read.
  auto allGenres = allGenres_;
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, allGenres, query, type, page, weakSelf] {
    BookLists::Lists result;
    bool failed = false;
    if (type == kListingPublicLists) {
      auto answer = controller.bookListsForQuery(query, page);
      // A failure and an empty answer both leave `result` empty; the flag tells them apart for the
      // message in the table.
      failed = !answer.has_value();
      result = std::move(answer).value_or(BookLists::Lists{});
    } else if (type == kListingGenres) {
      // Genres are fetched once and then filtered from the kept copy. A failed fetch stores
      // nothing, so the next genre load tries again.
      if (!allGenres->has_value()) {
        if (auto genres = controller.getGenres()) {
          *allGenres = std::move(*genres);
        } else {
          failed = true;
        }
      }
    } else if (page == 0) {
      // Own lists come in one piece. A later page skips this branch with an empty result, which
      // onEndLoad takes as the end.
      result = controller.userBookListsForQuery("");
    }
    platform::DispatchQueue::main()->async([result, failed, allGenres, query, type, weakSelf] {
      auto self = screenFrom(weakSelf);
      if (!self) {
        widgets::WGProgressHUD::dismiss();
        return;
      }
      if (type == kListingGenres) {
        // Rebuilt from the full set each time, so deleting a letter brings back genres the longer
        // text had hidden.
        self->filteredGenres_.clear();
        for (const auto& genre : allGenres->value_or(std::vector<std::shared_ptr<PLGenre>>{})) {
          // A plain, case-sensitive substring test.
          if (query.empty() || genre->uiName().value_or("").find(query) != std::string::npos) {
            self->filteredGenres_.push_back(genre);
          }
        }
      } else {
        // This also happens for a stale answer; the reset() below clears it again.
        self->lists_.insert(self->lists_.end(), result.begin(), result.end());
      }
      // Cleared before onEndLoad, which may trigger the next page at once; loadLists would
      // otherwise turn that call away.
      self->loading_ = false;
      if (self->listingType_ == type && self->query_ == query) {
        self->loadFailed_ = failed;
        self->onEndLoad(!result.empty());
      } else {
        // Stale: the footer stops so that the reset's trigger starts the load for the current listing.
        widgets::WGProgressHUD::dismiss();
        if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*self->tableView())) footer->stopAnimating();
        self->reset();
        // If the trigger in reset() has already started the load, this call returns at the
        // loading_ check.
        self->loadLists();
      }
    });
  });
}

// `more` only means that this page held something, so the end is found by one further, empty load:
// with 5 own lists, page 0 passes true and page 1 false. Genres never fill `result` and stop after
// one load.
void PLUserListsViewController::onEndLoad(bool more) {
  ++page_;
  widgets::WGProgressHUD::dismiss();
  auto* table = tableView();
  table->reloadData();
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) footer->stopAnimating();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, more);
  if (!more) return;
  // The reloaded rows must be laid out before asking whether the last one is visible. A page too
  // short to fill the screen then loads the next without waiting for a scroll.
  table->layoutIfNeeded();
  if (isLastRowShowing(*table)) widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
}

// Chooses the table's message along with the count. loadFailed_ is tested before the plain empty
// case, so a failed fetch is not shown as having no collections; a failure after some lists have
// loaded shows no message.
std::int64_t PLUserListsViewController::numberOfRowsInSection(platform::TableView& table, std::int64_t) {
  if (listingType_ == kListingGenres) {
    // No message on the genre segment, also none left from an empty list segment, unless the genres
    // could not be fetched.
    if (filteredGenres_.empty() && loadFailed_) {
      setUnableToContactServerMessage(table);
    } else {
      clearEmptyMessage(table);
    }
    return static_cast<std::int64_t>(filteredGenres_.size());
  }
  if (lists_.empty() && loadFailed_) {
    setUnableToContactServerMessage(table);
  } else if (lists_.empty()) {
    // Only the own segment has the add button its hint names.
    setEmptyMessage(table, localized(listingType_ == kListingPublicLists ? kPublicCollectionsNullState
                                                                         : kCollectionsNullState));
  } else {
    clearEmptyMessage(table);
  }
  return static_cast<std::int64_t>(lists_.size());
}

std::shared_ptr<platform::TableViewCell> PLUserListsViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                          platform::IndexPath indexPath) {
  auto cell = table.dequeueReusableCellWithIdentifier(kListCellReuseIdentifier);
  auto listCell = std::dynamic_pointer_cast<PLListCell>(cell);
  const auto row = static_cast<std::size_t>(indexPath.row);
  if (!listCell) return cell;
  if (listingType_ == kListingGenres) {
    // A row past the end gives back the cell unfilled instead of reading outside the vector.
    if (row < filteredGenres_.size()) listCell->setGenre(*filteredGenres_[row]);
  } else if (row < lists_.size()) {
    listCell->setList(lists_[row]);
  }
  return cell;
}

// Ownership is checked for the row, not the listing, so the user's own lists can also be swiped
// away among the public ones.
bool PLUserListsViewController::canEditRowAtIndexPath(platform::TableView&, platform::IndexPath indexPath) {
  if (listingType_ == kListingGenres) return false;
  const auto row = static_cast<std::size_t>(indexPath.row);
  return row < lists_.size() && lists_[row]->isOwned();
}

void PLUserListsViewController::commitEditingStyle(platform::TableView& table, platform::TableViewCellEditingStyle style,
                                                   platform::IndexPath indexPath) {
  if (style != platform::TableViewCellEditingStyle::Delete) return;
  // Also makes sure that the row lies inside lists_, which the next line indexes without a check.
  if (!canEditRowAtIndexPath(table, indexPath)) return;
  // The list is only marked, and its row is not erased here; after the save, reset() loads the
  // listing again.
  lists_[static_cast<std::size_t>(indexPath.row)]->setUserDeleted(true);
  dataController().saveData();
  reset();
}

void PLUserListsViewController::didSelectRowAtIndexPath(platform::TableView&, platform::IndexPath) {
  // The sender is a pointer to this screen, not a list, so prepareForSegue goes by the selected
  // row.
  performSegueWithIdentifier(listingType_ == kListingGenres ? kShowGenreSegue : kShowListSegue, std::any(this));
}

void PLUserListsViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) {
  const auto selected = tableView()->indexPathForSelectedRow();
  const auto row = static_cast<std::size_t>(selected ? std::max<std::int64_t>(0, selected->row) : 0);
  if (segue.identifier() == kShowListSegue) {
    std::shared_ptr<PLBookList> list;
    // any_cast matches the exact type: the list openCollection passes is taken here, while the
    // pointer sent by a tap gives null and leads to the selected row.
    if (const auto* given = std::any_cast<std::shared_ptr<PLBookList>>(&sender)) {
      list = *given;
    } else if (row < lists_.size()) {
      list = lists_[row];
    }
    // The list has to arrive before the new screen's view loads, as its viewDidLoad chooses
    // buttons and fetches books by it.
    if (auto screen = std::dynamic_pointer_cast<PLUserListViewController>(segue.destinationViewController())) {
      screen->setList(list);
    }
  } else if (segue.identifier() == kShowGenreSegue) {
    if (auto screen = std::dynamic_pointer_cast<PLGenreViewController>(segue.destinationViewController())) {
      if (row < filteredGenres_.size()) screen->setGenre(filteredGenres_[row]);
    }
  } else {
    PLTableViewController::prepareForSegue(segue, sender);
  }
}

// The lookup runs off the main thread and the segue on it, with the list itself as sender, so
// neither the selection nor the current segment matters. An unknown key, or a screen closed
// meanwhile, ends without any message.
void PLUserListsViewController::openCollection(const std::string& key) {
  auto& controller = dataController();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, key, weakSelf] {
    auto list = controller.bookListForKey(key);
    if (!list) return;
    platform::DispatchQueue::main()->async([list, weakSelf] {
      if (auto self = screenFrom(weakSelf)) self->performSegueWithIdentifier(kShowListSegue, std::any(list));
    });
  });
}

// The editor is given no list, unlike in PLUserListViewController::edit. Nothing is added to
// lists_ here; a new list gets its row when a later load brings it.
void PLUserListsViewController::createList(platform::BarButtonItem&) {
  auto editor = std::make_shared<PLListPropertyEditorViewController>();
  auto wrapped = PLListPropertyEditorViewController::presentable(editor);
  wrapped->setModalPresentationStyle(platform::ModalPresentationStyle::FormSheet);
  presentViewController(wrapped, true);
}

// Segues are attached as the screen is made, because row taps and openCollection perform them by
// identifier.
void addUserListsScene(platform::Storyboard& storyboard) {
  storyboard.addScene(kUserListsScene, [](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    auto screen = std::make_shared<PLUserListsViewController>();
    addShowListSegue(*screen, board);
    addPeopleSegues(*screen, board);
    return screen;
  });
}

}  // namespace app
