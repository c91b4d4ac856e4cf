/*
 * Runs the catalogue screen: a segmented control chooses one of four categories, and the table
 * shows that category's entries from the shared data source. listingType_ holds the choice, and
 * loading, row and segue code all go by it. loadData requests a page; its completion notes success
 * or failure, refreshes bookList_ and calls onEndLoad, which redraws the table and triggers the
 * next page while the last row is still in sight. Failures are remembered per category in
 * failedCategories_, so a list left empty by one is requested again when the screen comes back.
 */
#include "app/screens/catalog_view_controller.h"

#include <array>

#include "app/data/features/account.h"
#include "app/data/records/person.h"
#include "app/screens/author_view_controller.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/category_cell.h"
#include "app/screens/genre_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/screen_resources.h"
#include "app/screens/settings_view_controller.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/main_thread.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

namespace app {

namespace {

constexpr const char* kRuntimeExceptionName = "RuntimeException";
// The order is fixed by the switch in selectListing, which maps index 0 to Titles, 1 to Authors, 2
// to Readers and 3 to New.
constexpr std::array<const char*, 4> kSegmentTitles = {"Titles", "Authors", "Readers", "New"};
constexpr double kSegmentsHeight = 44;
constexpr double kSegmentsMargin = 16;

// The file's one reference to the shared data source, taken when the view loads. Weak: the launch's
// composition owns the data source, and a relaunch makes another.
std::weak_ptr<PLContentDataSource>& dataSourceReference() {
  static std::weak_ptr<PLContentDataSource> dataSource;
  return dataSource;
}

// Uses the remembered data source while it lives and otherwise fetches the current shared one and
// remembers that.
PLContentDataSource& dataSource() {
  auto& reference = dataSourceReference();
  auto held = reference.lock();
  if (!held) {
    held = PLContentDataSource::sharedInstance();
    reference = held;
  }
  // The installed (or made-once) data source outlives the call.
  return *held;
}

unsigned category(std::int64_t listingType) { return static_cast<unsigned>(listingType); }

// Tells the two kinds of category apart: Titles and New fill bookList_ and use the base class's
// book rows, while Authors and Readers read each person straight from the data source.
bool listsBooks(std::int64_t listingType) {
  return listingType == PLContentCategoryTitles || listingType == PLContentCategoryNew;
}

std::vector<std::shared_ptr<PLBook>> booksOf(const ContentEntries& entries) {
  std::vector<std::shared_ptr<PLBook>> books;
  books.reserve(entries.size());
  for (const auto& entry : entries) {
    if (auto book = std::dynamic_pointer_cast<PLBook>(entry)) books.push_back(book);
  }
  return books;
}

}  // namespace

// The notification centre knows this screen by its raw address, so the registrations made in
// viewDidLoad must end with it.
PLCatalogViewController::~PLCatalogViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

ContentEntries PLCatalogViewController::categoryItems() const { return dataSource().itemsForCategory(category(listingType_)); }

void PLCatalogViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  // Replaces whatever an earlier screen left in the reference, even if that data source is still
  // alive.
  dataSourceReference() = PLContentDataSource::sharedInstance();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  // Shared by the closures below: it gives the screen, or null once it is gone, so none of the
  // objects holding those closures keeps the screen alive.
  auto self = [weakSelf] { return std::dynamic_pointer_cast<PLCatalogViewController>(weakSelf.lock()); };
  platform::NotificationCenter::defaultCenter().addObserver(this, kBookLanguagesDidChangeNotification, nullptr,
                                                            [self](const platform::Notification&) {
                                                              if (auto screen = self()) screen->languageDidChange();
                                                            });
  // Posted off the main thread; the screen's state is the main thread's.
  platform::NotificationCenter::defaultCenter().addObserver(
      this, kPLSessionRefusedNotification, nullptr, [self](const platform::Notification& notification) {
        // A refusal that already signed the user out is ignored here. Any other sets
        // sessionRefused_, which changes the text of the next load error until a load succeeds.
        if (notification.userInfo.get(kPLSessionRefusedSignedOutKey).boolValue()) return;
        platform::DispatchQueue::main()->async([self] {
          if (auto screen = self()) screen->sessionRefused_ = true;
        });
      });
  auto* table = tableView();
  // The layout: the segment control above the rows, Titles selected.
  if (!catalogSegmentedContol_.lock()) {
    // Made with four empty titles; the loop further down fills in the localized ones, whether the
    // control was made here or was already in place.
    segments_ = std::make_shared<platform::SegmentedControl>(std::vector<std::string>(kSegmentTitles.size()));
    segments_->setAccessibilityIdentifier(kCatalogSegmentsIdentifier);
    segments_->setSelectedSegmentIndex(0);
    // The header is 44 + 8 = 52 points high and the control 44 - 8 = 36 from y 4. On a 375-point
    // table the control is 375 - 32 = 343 wide.
    auto header = std::make_shared<platform::View>(platform::Rect(0, 0, table->bounds().width(), kSegmentsHeight + 8));
    segments_->setFrame(platform::Rect(kSegmentsMargin, 4, table->bounds().width() - 2 * kSegmentsMargin, kSegmentsHeight - 8));
    segments_->setAutoresizingMask(platform::FlexibleWidth);
    header->setAutoresizingMask(platform::FlexibleWidth);
    header->addSubview(segments_);
    table->setTableHeaderView(header);
    catalogSegmentedContol_ = segments_;
  }
  auto control = catalogSegmentedContol_.lock();
  for (std::size_t i = 0; i < kSegmentTitles.size(); ++i) control->setTitle(localized(kSegmentTitles[i]), i);
  control->addTarget(this, [self](platform::Control& sender, const platform::Event*) {
    if (auto screen = self()) screen->selectListing(static_cast<platform::SegmentedControl&>(sender));
  }, platform::ValueChanged);
  // The target added above answers only later changes, so the first choice is applied by hand. It
  // sets listingType_, the title and the search field, on which the rest of this method and the
  // row callbacks rely.
  selectListing(*control);

  auto refreshControl = std::make_shared<platform::RefreshControl>();
  refreshControl->addTarget(this, [self](platform::Control&, const platform::Event*) {
    if (auto screen = self()) screen->refresh();
  }, platform::ValueChanged);
  setRefreshControl(refreshControl);
  manageKeyboardForSearch();
  CategoryCell::registerNibWithTableView(*table);
  checkFirstRun();
  widgets::WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(*table, [self] {
    // Scrolling to the end continues the paging; only a refresh, a new filter text or a retry
    // after a failure starts over with true.
    if (auto screen = self()) screen->loadData(false);
  });
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) {
    footer->setCustomView(LoadingTableViewCell::make(), widgets::WGInfiniteScrollingStateAll);
  }
  // The first page is asked for at once; a category whose pages are cached (the car loaded them) shows
  // them without a request.
  if (numberOfRowsInSection(*table, 0) == 0) widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
}

void PLCatalogViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  // The tab chosen again, or the screen that covered the tabs closed.
  askAgainIfFailedWithoutRows();
}

void PLCatalogViewController::presentationDidEnd(const platform::ViewController& dismissed) {
  PLBookListViewController::presentationDidEnd(dismissed);
  // A dialog or sheet over the tabs closed (the launch's sign-in card while the first page failed).
  // Not after an alert: the load error's own alert would then ask, fail and tell again without end.
  if (dynamic_cast<const platform::AlertController*>(&dismissed)) return;
  askAgainIfFailedWithoutRows();
}

// Both conditions count: a category whose later page failed still has rows to show, and one that
// is merely empty had no failure, so neither is asked for again.
bool PLCatalogViewController::failedWithoutRows() const {
  return failedCategories_.count(listingType_) != 0 && dataSource().itemsForCategory(category(listingType_)).empty();
}

void PLCatalogViewController::askAgainIfFailedWithoutRows() {
  // The view is checked first because loadData works on the table.
  if (!isViewLoaded() || !failedWithoutRows()) return;
  // The reset removes the category's failure mark, so while this request is under way another
  // appearance does not start a second one.
  loadData(true);
}

// Moving the prompt out of pendingPrompt_ empties it, so the question is not shown again on later
// appearances.
void PLCatalogViewController::viewDidAppear(bool animated) {
  PLBookListViewController::viewDidAppear(animated);
  // The first-run prompt waits until the screen is in the window: nothing can be presented before.
  if (auto prompt = std::move(pendingPrompt_)) presentViewController(prompt, true);
}

void PLCatalogViewController::addFilterField() {
  addSearchBar();
  if (auto* bar = searchBar()) {
    bar->setDelegate(std::dynamic_pointer_cast<platform::SearchBarDelegate>(shared_from_this()));
  }
}

// Switches the screen to the chosen category: list, search field, filter text and title first,
// then the rows, either from what the data source already holds or through a load.
void PLCatalogViewController::selectListing(platform::SegmentedControl& sender) {
  const std::int64_t index = sender.selectedSegmentIndex();
  switch (index) {
    case 0:
      listingType_ = PLContentCategoryTitles;
      addFilterField();
      // Only the two book categories refill bookList_; for Authors and Readers it keeps its old
      // content, which no row reads meanwhile.
      bookList_ = booksOf(dataSource().itemsForCategory(PLContentCategoryTitles));
      break;
    case 1:
      listingType_ = PLContentCategoryAuthors;
      addFilterField();
      break;
    case 2:
      listingType_ = PLContentCategoryReaders;
      addFilterField();
      break;
    case 3:
      listingType_ = PLContentCategoryNew;
      removeSearchBar();
      bookList_ = booksOf(dataSource().itemsForCategory(PLContentCategoryNew));
      break;
    default:
      // Reached by an index outside 0 to 3, for which there is no category to show.
      platform::raise(kRuntimeExceptionName, kUnexpectedButtonBarIndex, index);
  }
  // Each category has its own filter in the data source, so its text is put back when the user
  // returns to it; with no filter the field is emptied.
  if (auto* bar = searchBar()) bar->setText(dataSource().filterForCategory(category(listingType_)).value_or(""));
  setTitle(dataSource().titleForCategory(category(listingType_)));
  auto* table = tableView();
  if (numberOfRowsInSection(*table, 0) == 0) {
    table->reloadData();
    // A category a failure left empty is asked for afresh; another one continues its paging.
    loadData(failedWithoutRows());
  } else {
    // Rows are already there, so no request is made; this only redraws them and sets the footer
    // for this category.
    onEndLoad();
  }
}

std::int64_t PLCatalogViewController::numberOfRowsInSection(platform::TableView&, std::int64_t) {
  const std::int64_t count = dataSource().numberOfChildItemsAtIndexPath({category(listingType_)});
  // The car may have loaded more pages of the same list since this screen last took it.
  if (listsBooks(listingType_) && count != static_cast<std::int64_t>(bookList_.size())) {
    // The table will ask for as many cells as the count returned here, and book cells are read
    // from bookList_. With 40 books held and 80 counted, the list is rebuilt first so that rows 40
    // to 79 exist.
    bookList_ = booksOf(categoryItems());
  }
  return count;
}

std::shared_ptr<platform::TableViewCell> PLCatalogViewController::cellForRowAtIndexPath(platform::TableView& table,
                                                                                        platform::IndexPath indexPath) {
  if (listsBooks(listingType_)) return PLBookListViewController::cellForRowAtIndexPath(table, indexPath);
  auto cell = table.dequeueReusableCellWithIdentifier(CategoryCell::reuseIdentifier());
  if (!cell) {
    cell = platform::View::make<platform::TableViewCell>(platform::TableViewCellStyle::Subtitle,
                                                         CategoryCell::reuseIdentifier());
  }
  // The path is the category followed by the row; the entry comes back as a general object and is
  // cast to the expected kind of person below.
  const auto entry =
      dataSource().objectAtIndexPath({category(listingType_), static_cast<std::size_t>(indexPath.row)}).asObject();
  if (auto categoryCell = std::dynamic_pointer_cast<CategoryCell>(cell)) {
    if (listingType_ == PLContentCategoryAuthors) {
      if (auto author = std::dynamic_pointer_cast<Author>(entry)) categoryCell->setAuthorWithAuthor(*author);
    } else if (auto reader = std::dynamic_pointer_cast<Reader>(entry)) {
      categoryCell->setReaderWithReader(*reader);
    }
  } else if (auto person = std::dynamic_pointer_cast<Person>(entry)) {
    // The plain cell still names the person.
    cell->textLabel()->setText(person->name());
  }
  return cell;
}

std::optional<double> PLCatalogViewController::heightForRowAtIndexPath(platform::TableView&, platform::IndexPath) {
  // People rows take their cell's own height; book rows the table's.
  if (listsBooks(listingType_)) return std::nullopt;
  return platform::kTableViewAutomaticDimension;
}

void PLCatalogViewController::didSelectRowAtIndexPath(platform::TableView& table, platform::IndexPath indexPath) {
  switch (listingType_) {
    case PLContentCategoryAuthors:
      // The sender is a plain pointer to this screen, not an author, which makes prepareForSegue
      // take the author from the selected row.
      performSegueWithIdentifier(kShowAuthorSegue, std::any(this));
      break;
    case PLContentCategoryReaders:
      performSegueWithIdentifier(kShowReaderSegue, std::any(this));
      break;
    default:
      PLBookListViewController::didSelectRowAtIndexPath(table, indexPath);
  }
}

void PLCatalogViewController::prepareForSegue(platform::StoryboardSegue& segue, const std::any& sender) {
  // Looks up the entry of the selected row in the given category, or gives null when no row is
  // selected.
  const auto selected = [&](unsigned c) -> std::shared_ptr<platform::Object> {
    const auto row = tableView()->indexPathForSelectedRow();
    if (!row || row->row < 0) return nullptr;
    return dataSource().objectAtIndexPath({c, static_cast<std::size_t>(row->row)}).asObject();
  };
  if (segue.identifier() == kShowAuthorSegue) {
    auto destination = std::dynamic_pointer_cast<PLAuthorViewController>(segue.destinationViewController());
    std::shared_ptr<Author> author;
    // The pointer form of any_cast yields null on another type instead of throwing. It succeeds
    // for the author passed by showAuthor and fails for the sender of a row tap.
    if (const auto* given = std::any_cast<std::shared_ptr<Author>>(&sender)) {
      author = *given;
    } else {
      author = std::dynamic_pointer_cast<Author>(selected(PLContentCategoryAuthors));
    }
    if (destination) destination->setAuthor(author);
    return;
  }
  if (segue.identifier() == kShowReaderSegue) {
    auto destination = std::dynamic_pointer_cast<PLReaderViewController>(segue.destinationViewController());
    if (destination) destination->setReader(std::dynamic_pointer_cast<Reader>(selected(PLContentCategoryReaders)));
    return;
  }
  PLBookListViewController::prepareForSegue(segue, sender);
}

void PLCatalogViewController::searchBarTextDidChange(platform::SearchBar&, const std::string& text) {
  // The filter has to be in the data source first, because loadData passes on only the category
  // and the reset flag, never the text.
  dataSource().applyFilter(text, category(listingType_));
  tableView()->reloadData();
  loadData(true);
}

void PLCatalogViewController::refresh() { loadData(true); }

// Requests a page of the current category, from the start when reset is true. The segments stay
// disabled from onStartLoad until the completion reaches onEndLoad.
void PLCatalogViewController::loadData(bool reset) {
  platform::requireMainThread("PLCatalogViewController::loadData");
  onStartLoad();
  // The generation and the category are noted now, because the lists may have been started afresh
  // or another category shown by the time the answer arrives.
  const std::uint64_t generation = dataSource().generation();
  const std::int64_t loading = listingType_;
  if (reset) failedCategories_.erase(loading);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  dataSource().loadChildItemsAtIndexPath(
      {category(listingType_)},
      [weakSelf, generation, loading](std::optional<platform::Error> error) {
        auto self = std::dynamic_pointer_cast<PLCatalogViewController>(weakSelf.lock());
        if (!self) return;
        // A load answered by a language change is no failure of the network: the lists start again.
        if (error && dataSource().generation() == generation) {
          // Marks the category that was requested, which need not be the one shown now: a failed
          // Authors load counts against Authors.
          self->failedCategories_.insert(loading);
          self->showLoadError();
        }
        if (!error) {
          self->sessionRefused_ = false;  // the session is accepted again
          // An answer from the cache of a category that failed (complete, nothing asked) is no success.
          if (!dataSource().itemsForCategory(category(loading)).empty()) self->failedCategories_.erase(loading);
        }
        // Goes by the category on screen, as bookList_ serves the visible rows.
        if (listsBooks(self->listingType_)) self->bookList_ = booksOf(self->categoryItems());
        // Runs after success and failure alike; otherwise the segments would stay disabled and the
        // footer and refresh control would keep spinning.
        self->onEndLoad();
      },
      reset);
}

void PLCatalogViewController::onStartLoad() {
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*tableView(), true);
  // Keeps the user from changing the category while its load is under way.
  if (auto control = catalogSegmentedContol_.lock()) control->setUserInteractionEnabled(false);
}

// Brings the table and its controls back to rest after a load or a switch to cached rows, and goes
// on paging while the rows do not fill the screen.
void PLCatalogViewController::onEndLoad() {
  const bool more = dataSource().moreItemsInCategory(category(listingType_));
  auto* table = tableView();
  table->reloadData();
  // Enabled before the trigger below, so that the load it starts can disable the segments again.
  if (auto control = catalogSegmentedContol_.lock()) control->setUserInteractionEnabled(true);
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) footer->stopAnimating();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, more);
  if (more) {
    // isLastRowShowing judges by the rows on screen, so the reloaded ones must be laid out first.
    // If a page fills only half the screen, its last row shows and another is requested, until the
    // rows reach past the edge or no more exist.
    table->layoutIfNeeded();
    if (isLastRowShowing(*table)) widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
  }
  if (auto control = refreshControl()) control->endRefreshing();
}

void PLCatalogViewController::showAuthor(const std::string& authorName) {
  // Wrapped as exactly a shared pointer to Author, since the any_cast in prepareForSegue matches
  // no other type.
  performSegueWithIdentifier(kShowAuthorSegue, std::any(std::make_shared<Author>(authorName)));
}

// Starts the lists again in the new language. The failure marks go because they concern the old
// lists, and bookList_ catches up in numberOfRowsInSection when the reload finds a different
// count.
void PLCatalogViewController::languageDidChange() {
  dataSource().reinitialize();
  failedCategories_.clear();
  tableView()->reloadData();
  widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*tableView());
}

void PLCatalogViewController::showLoadError() {
  // A home that cannot be written is said at the first screen, which says the catalogue cannot be shown
  // then: this alert would only blame the connection.
  if (booksDataController().storeUnavailable()) return;
  // The same failed load is explained in two ways: as a refused session if the server turned it
  // down, else as a failure to reach the server.
  auto alert = sessionRefused_
                   ? platform::AlertController::make(localized(kSessionRefusedTitle), localized(kSessionRefusedMessage),
                                                     platform::AlertControllerStyle::Alert)
                   : platform::AlertController::make(localized(kUnableToContactServerTitle),
                                                     localized(kUnableToContactServerMessage),
                                                     platform::AlertControllerStyle::Alert);
  alert->addAction(platform::AlertAction::make(localized(kCatalogAlertOK), platform::AlertActionStyle::Default));
  presentViewController(alert, true);
}

void PLCatalogViewController::checkFirstRun() {
  // Without a delegate that answers the language questions there is no prompt.
  auto questions = std::dynamic_pointer_cast<PLAppLanguageQuestions>(platform::Application::shared()->delegate());
  if (!questions || !questions->isFirstRun()) return;
  // The language without its region: "en-US" is English too.
  const std::string language = questions->getAppLanguage();
  // "pt_BR" is cut to "pt"; a plain "en" has no separator, so the search gives npos and substr
  // keeps the whole string.
  if (language.substr(0, language.find_first_of("-_")) == kEnglishLanguage) return;
  auto alert = platform::AlertController::make(localized(kFirstRunTitle), localized(kFirstRunMessage),
                                               platform::AlertControllerStyle::Alert);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  alert->addAction(platform::AlertAction::make(localized(kFirstRunYes), platform::AlertActionStyle::Default,
                                               [weakSelf](platform::AlertAction&) {
                                                 if (auto self = weakSelf.lock()) {
                                                   self->performSegueWithIdentifier(kLanguageViewControllerSegue,
                                                                                    std::any(self.get()));
                                                 }
                                               }));
  alert->addAction(platform::AlertAction::make(localized(kFirstRunNo), platform::AlertActionStyle::Cancel));
  if (isViewLoaded() && view()->window()) {
    presentViewController(alert, true);
  } else {
    // Called from viewDidLoad, the view is usually in no window yet, so the alert waits here for
    // viewDidAppear.
    pendingPrompt_ = alert;
  }
}

void addCatalogScene(platform::Storyboard& storyboard, std::function<std::shared_ptr<PLCatalogViewController>()> make) {
  storyboard.addScene(kCatalogScene, [make](platform::Storyboard& board) -> std::shared_ptr<platform::ViewController> {
    // An empty make falls back to the plain catalogue screen, while a caller can supply its own
    // subclass. The segues are added to either.
    auto screen = make ? make() : std::make_shared<PLCatalogViewController>();
    addBookDetailsSegue(*screen, board);
    addPeopleSegues(*screen, board);
    // The segue may run long after this factory has returned, so its closure holds the storyboard
    // strongly. The language screen is made only when the segue is performed.
    std::shared_ptr<platform::Storyboard> shared = board.shared_from_this();
    screen->addSegue(kLanguageViewControllerSegue, platform::SegueKind::Show,
                     [shared] { return shared->instantiateViewControllerWithIdentifier(kLanguageScene); });
    return screen;
  });
}

}  // namespace app
