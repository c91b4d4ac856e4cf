#include "app/screens/search_view_controller.h"

#include "app/screens/catalog_view_controller.h"
#include "app/screens/list_cell.h"
#include "app/screens/screen_resources.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/uikit/main_thread.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

namespace app {

namespace {

constexpr const char* kScopeTitles[] = {"All", "Titles", "Authors", "Readers"};
constexpr char kSearchTitle[] = "Search";
constexpr const char* kScopeQueryFormats[] = {"%@", "title:\"%@\"", "author:\"%@\"", "reader:\"%@\""};
constexpr double kFooterMessageFontSize = 15.0;

// What the footer under the rows says while the page after them could not be fetched: the words the
// lists use for a request that did not reach the server.
std::shared_ptr<platform::View> unableToContactServerFooter(const platform::TableView& table) {
  auto label = platform::View::make<platform::Label>(
      platform::Rect(0, 0, table.bounds().size.width, widgets::WGInfiniteScrollingViewHeight));
  label->setText(localized(kUnableToContactServerTitle) + "\n" + localized(kUnableToContactServerMessage));
  label->setFont(platform::Font::systemFont(kFooterMessageFontSize));
  label->setTextColor(platform::Color::rgb255(0, 0, 0));
  label->setNumberOfLines(0);
  label->setTextAlignment(platform::TextAlignment::Center);
  return label;
}

PLSearchViewController::SearchState& state() {
  static PLSearchViewController::SearchState s;
  return s;
}

}  // namespace

const PLSearchViewController::SearchState& PLSearchViewController::searchState() { return state(); }

void PLSearchViewController::resetSearchState() { state() = SearchState{}; }

void PLSearchViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  setTitle(localized(kSearchTitle));
  addSearchBar();
  if (auto* bar = searchBar()) {
    bar->setDelegate(std::dynamic_pointer_cast<platform::SearchBarDelegate>(shared_from_this()));
  }
  manageKeyboardForSearch();
  addAdvancedSearch();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto* table = tableView();
  widgets::WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(*table, [weakSelf] {
    if (auto self = std::dynamic_pointer_cast<PLSearchViewController>(weakSelf.lock())) self->loadResults();
  });
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) {
    footer->setCustomView(LoadingTableViewCell::make(), widgets::WGInfiniteScrollingStateAll);
  }
  clearResults();
}

void PLSearchViewController::clearResults() {
  auto* table = tableView();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, false);
  setEmptyMessage(*table, localized(kSearchNullStateKey));
}

void PLSearchViewController::addAdvancedSearch() {
  auto* bar = searchBar();
  if (!bar) return;
  std::vector<std::string> titles;
  for (const char* title : kScopeTitles) titles.push_back(localized(title));
  bar->setScopeButtonTitles(std::move(titles));
  // The scopes stay in view under the field, so a person sees them before typing.
  bar->setShowsScopeBar(true);
}

void PLSearchViewController::searchBarTextDidChange(platform::SearchBar& bar, const std::string&) { handleSearch(bar); }

void PLSearchViewController::selectedScopeButtonIndexDidChange(platform::SearchBar& bar, std::int64_t) {
  releaseBookData();
  handleSearch(bar);
}

void PLSearchViewController::searchBarSearchButtonClicked(platform::SearchBar& bar) {
  if (state().loading) releaseBookData();
  handleSearch(bar);
  bar.resignFirstResponder();
}

void PLSearchViewController::searchBarCancelButtonClicked(platform::SearchBar& bar) {
  state().lastQuery = bar.text();
  releaseBookData();
  clearResults();
  bar.resignFirstResponder();
}

void PLSearchViewController::handleSearch(platform::SearchBar& bar) {
  platform::requireMainThread("PLSearchViewController::handleSearch");
  auto& s = state();
  // A search that never reached the server has not been answered, so the same one is asked again.
  if (!s.failed && s.lastQuery == bar.text() && s.lastScope == bar.selectedScopeButtonIndex()) return;
  if (s.loading) {
    s.deferred = true;
    std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
    std::weak_ptr<platform::View> weakBar = bar.shared_from_this();
    platform::DispatchQueue::main()->after(kDeferredSearchSeconds, [weakSelf, weakBar] {
      auto self = std::dynamic_pointer_cast<PLSearchViewController>(weakSelf.lock());
      auto searchBar = std::dynamic_pointer_cast<platform::SearchBar>(weakBar.lock());
      if (self && searchBar) self->handleSearch(*searchBar);
    });
    return;
  }
  s.deferred = false;
  s.failed = false;
  s.lastQuery = bar.text();
  s.lastScope = bar.selectedScopeButtonIndex();
  s.newSearch = true;
  widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*tableView());
}

void PLSearchViewController::releaseBookData() {
  bookList_.clear();
  state().nextOffset = 0;
  tableView()->reloadData();
}

std::string PLSearchViewController::prepareQuery() const {
  const auto& s = state();
  const std::int64_t scope = s.lastScope >= 0 && s.lastScope < 4 ? s.lastScope : 0;
  std::string query = kScopeQueryFormats[scope];
  query.replace(query.find("%@"), 2, s.lastQuery.value_or(""));
  return query;
}

void PLSearchViewController::loadResults() {
  auto& s = state();
  auto* table = tableView();
  if (!s.lastQuery || s.lastQuery->empty()) {
    if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) footer->stopAnimating();
    return;
  }
  if (s.loading) platform::raise(kAlreadyLoadingException, kAlreadyLoadingReason);
  s.loading = true;
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, false);
  if (s.newSearch) s.nextOffset = 0;
  const std::string query = prepareQuery();
  const std::int64_t offset = s.nextOffset;
  auto& controller = booksDataController();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, offset, query, weakSelf] {
    auto answer = controller.getBooks(offset, kSearchTypeText, platform::Value(query));
    const bool failed = !answer.has_value();
    auto page = std::move(answer).value_or(BooksDataController::Books{});
    platform::DispatchQueue::main()->async([page, failed, weakSelf] {
      auto& s = state();
      s.loading = false;
      auto self = std::dynamic_pointer_cast<PLSearchViewController>(weakSelf.lock());
      if (!self) return;
      if (s.newSearch) {
        self->bookList_.clear();
        s.newSearch = false;
      }
      // A later page that did not reach the server leaves the rows and the offset as they were: the
      // footer says so, and scrolling to the end asks for the same page again.
      const bool laterPageFailed = failed && !self->bookList_.empty();
      self->bookList_.insert(self->bookList_.end(), page.begin(), page.end());
      if (!failed) s.nextOffset += kListPageSize;
      s.failed = failed;
      auto* table = self->tableView();
      table->reloadData();
      if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) {
        // Set before the footer stops: a stopped footer shows the view it had when it stopped.
        footer->setCustomView(laterPageFailed ? unableToContactServerFooter(*table)
                                              : footer->customViewForState(widgets::WGInfiniteScrollingStateLoading),
                              widgets::WGInfiniteScrollingStateStopped);
        footer->stopAnimating();
      }
      if (self->bookList_.empty() && failed) {
        setUnableToContactServerMessage(*table);
      } else if (self->bookList_.empty()) {
        setEmptyMessage(*table, localized(kNoResultsText));
      } else {
        clearEmptyMessage(*table);
      }
      widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, !page.empty() || laterPageFailed);
      if (laterPageFailed) self->showFailureFooter();
      if (s.deferred || page.empty()) return;
      table->layoutIfNeeded();
      if (isLastRowShowing(*table)) widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
    });
  });
}

void PLSearchViewController::showFailureFooter() {
  auto* table = tableView();
  table->layoutIfNeeded();
  // The footer's room went while the page was asked for, leaving a listener who had scrolled to the end
  // just above the words that say the page failed: they come into view (moved by the program, which asks
  // for nothing; the listener's own scroll to the end asks again).
  if (!isLastRowShowing(*table)) return;
  const double end = table->contentSize().height + table->adjustedContentInset().bottom - table->bounds().height();
  if (end > table->contentOffset().y) table->setContentOffset(platform::Point{table->contentOffset().x, end}, true);
}

}  // namespace app
