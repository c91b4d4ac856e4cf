/*
 * Shows the books of one genre page by page, and holds favourite-button helpers that take the
 * object and kind as arguments. The scrolling footer calls loadTitles, which fetches a page on a
 * global queue and appends it on the main queue; onEndLoad then hides the footer or asks for
 * another page while the last row is in view. loadingCurrentList_ holds back a second request for
 * the same list, and listGeneration_ exposes pages requested before a language change.
 */
#include "app/screens/genre_view_controller.h"

#include "app/data/records/pl_favorite.h"
#include "app/screens/list_cell.h"
#include "app/screens/screen_resources.h"
#include "app/screens/share_links.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/main_thread.h"
#include "widgets/infinite_scrolling/infinite_scrolling.h"

namespace app {

namespace {

constexpr const char* kFavoriteButtonIdentifier = "favoriteButton";

}  // namespace

// Does nothing while the outlet still points to a living button, so a second call adds no
// duplicate. The outlet is weak: the navigation item has to hold the button before the local
// reference ends.
void installFavoriteButton(platform::ViewController& screen, std::weak_ptr<platform::BarButtonItem>& outlet,
                           std::function<void()> action) {
  if (outlet.lock()) return;
  auto item = platform::BarButtonItem::withTitle(localized(kFavoriteTitle), platform::BarButtonItemStyle::Plain,
                                                 [action = std::move(action)](platform::BarButtonItem&) { action(); });
  item->setAccessibilityIdentifier(kFavoriteButtonIdentifier);
  screen.navigationItem().setRightBarButtonItem(item);
  outlet = item;
}

// The title names what a tap will do, so a stored favourite shows the forget title. Without a
// button or an object the title is left alone.
void updateFavoriteButton(platform::BarButtonItem* button, const std::shared_ptr<platform::Object>& object, int type) {
  if (!button || !object) return;
  const bool favourite = PLBookListViewController::booksDataController().fetchFavoriteForObject(object, type) != nullptr;
  button->setTitle(localized(favourite ? kForgetTitle : kFavoriteTitle));
}

// Decides by what the store holds, not by the button's title, and does not touch the button;
// callers refresh it afterwards.
void toggleFavorite(const std::shared_ptr<platform::Object>& object, int type) {
  if (!object) return;
  auto& controller = PLBookListViewController::booksDataController();
  if (auto existing = controller.fetchFavoriteForObject(object, type)) {
    controller.deleteObject(existing);
  } else {
    controller.createFavoriteForObject(object, type);
  }
}

// The observer is registered under this object's address, so it has to be withdrawn before the
// address goes out of use.
PLGenreViewController::~PLGenreViewController() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void PLGenreViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  auto self = [weakSelf] { return std::dynamic_pointer_cast<PLGenreViewController>(weakSelf.lock()); };
  installFavoriteButton(*this, favoriteButton, [self] {
    if (auto screen = self()) {
      if (auto button = screen->favoriteButton.lock()) screen->favorite(*button);
    }
  });
  auto* table = tableView();
  widgets::WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(*table, [self] {
    if (auto screen = self()) screen->loadTitles();
  });
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) {
    footer->setCustomView(LoadingTableViewCell::make(), widgets::WGInfiniteScrollingStateAll);
  }
  // Starts the first page. The handler and the custom footer have to be installed by now, because
  // the trigger works through them.
  widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
  updateFavoriteButton();
  platform::NotificationCenter::defaultCenter().addObserver(this, kBookLanguagesDidChangeNotification, nullptr,
                                                            [self](const platform::Notification&) {
                                                              if (auto screen = self()) screen->languageDidChange();
                                                            });
}

void PLGenreViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  const std::string name = genre_ ? genre_->uiName().value_or("") : "";
  // Added again on each appearance, because viewWillDisappear takes the button away.
  addShareButtonWithActivityItems({platform::Value(name), platform::Value(shareLink())});
  setTitle(name);
}

void PLGenreViewController::viewWillDisappear(bool animated) {
  PLBookListViewController::viewWillDisappear(animated);
  removeShareButton();
}

std::string PLGenreViewController::shareLink() const {
  return WebLinks::genreLink(genre_ ? genre_->systemName().value_or("") : "");
}

void PLGenreViewController::updateFavoriteButton() {
  // The qualifier is needed: the member of the same name hides the free function.
  app::updateFavoriteButton(favoriteButton.lock().get(), genre_, kFavoriteTypeGenre);
}

void PLGenreViewController::favorite(platform::BarButtonItem&) {
  toggleFavorite(genre_, kFavoriteTypeGenre);
  updateFavoriteButton();
}

void PLGenreViewController::onStartLoad() { widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*tableView(), true); }

void PLGenreViewController::loadTitles() {
  platform::requireMainThread("PLGenreViewController::loadTitles");
  // After a language change the stale page's arrival and the delayed trigger both ask for the new list:
  // whichever comes second finds the request under way.
  if (loadingCurrentList_) return;
  onStartLoad();
  loadingCurrentList_ = true;
  // The request's values are copied on the main thread, so the background block never reads the
  // screen's changing fields.
  const std::string systemName = genre_ ? genre_->systemName().value_or("") : "";
  const std::int64_t offset = queryOffset_;
  const std::uint64_t generation = listGeneration_;
  auto& controller = booksDataController();
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::global()->async([&controller, systemName, offset, generation, weakSelf] {
    auto answer = controller.getBooksInGenre(systemName, offset);
    // Noted before the answer is turned into a page, after which a failure and an empty page look
    // alike.
    const bool failed = !answer.has_value();
    auto page = std::move(answer).value_or(BooksDataController::Books{});
    platform::DispatchQueue::main()->async([page, failed, generation, weakSelf] {
      auto self = std::dynamic_pointer_cast<PLGenreViewController>(weakSelf.lock());
      if (!self) return;
      // A page requested at generation 0 that arrives after a change to 1 is dropped, and the new
      // list is requested. loadingCurrentList_ is not cleared here, as it may already belong to
      // the newer request.
      if (generation != self->listGeneration_) {
        self->loadTitles();
        return;
      }
      self->loadingCurrentList_ = false;
      auto* table = self->tableView();
      if (!page.empty()) {
        self->bookList_.insert(self->bookList_.end(), page.begin(), page.end());
        table->reloadData();
        if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) footer->stopAnimating();
        // Advances by a full page size even if the page was shorter; an empty or failed answer
        // leaves the offset unchanged.
        self->queryOffset_ += kListPageSize;
      }
      // A blank list would read as a genre without books.
      if (failed && self->bookList_.empty()) setUnableToContactServerMessage(*table);
      self->onEndLoad(!page.empty());
    });
  });
}

void PLGenreViewController::onEndLoad(bool more) {
  auto* table = tableView();
  table->reloadData();
  if (auto footer = widgets::WGInfiniteScrolling::infiniteScrollingView(*table)) footer->stopAnimating();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, more);
  if (!more) return;
  // The new rows must be laid out before the visibility test, which would otherwise judge the old
  // layout.
  table->layoutIfNeeded();
  // A page too short to fill the screen gives nothing to scroll, so the next one is requested from
  // here. The chain ends when the last row is out of view or a page comes back empty.
  if (isLastRowShowing(*table)) widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*table);
}

void PLGenreViewController::languageDidChange() {
  bookList_.clear();
  queryOffset_ = 0;
  // Raising the generation makes a page still on its way stale, and clearing the flag lets the new
  // list's request start without waiting for it. Both are needed.
  ++listGeneration_;
  loadingCurrentList_ = false;
  auto* table = tableView();
  clearEmptyMessage(*table);
  table->reloadData();
  widgets::WGInfiniteScrolling::setShowsInfiniteScrolling(*table, true);
  std::weak_ptr<platform::ViewController> weakSelf = shared_from_this();
  platform::DispatchQueue::main()->after(kLanguageReloadSeconds, [weakSelf] {
    if (auto self = std::dynamic_pointer_cast<PLGenreViewController>(weakSelf.lock())) {
      widgets::WGInfiniteScrolling::triggerInfiniteScrolling(*self->tableView());
    }
  });
}

}  // namespace app
