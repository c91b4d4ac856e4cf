/*
 * Two list screens hand a query closure to one shared loader, which runs it on a global queue and
 * appends the answer to the inherited book list on the main queue. The screen is held weakly
 * across both hops, so a slow request does not keep a closed screen alive. Control runs the other
 * way for the favourite button: its stored action finds the screen again, toggles the record and
 * redraws the button. A missing person counts as an empty name.
 */
#include "app/screens/author_view_controller.h"

#include "app/screens/genre_view_controller.h"
#include "app/screens/share_links.h"
#include "platform/dispatch/queue.h"
#include "widgets/progress/progress_hud.h"

namespace app {

namespace {

using Fetch = std::function<std::optional<BooksDataController::Books>(BooksDataController&)>;

// One request with the progress display shown until its answer is in the list.
void loadOnce(PLBookListViewController& screen, Fetch fetch) {
  widgets::WGProgressHUD::show();
  auto& controller = PLBookListViewController::booksDataController();
  std::weak_ptr<platform::ViewController> weakScreen = screen.shared_from_this();
  // The data controller is captured by reference and therefore has to outlive the request; the
  // query is moved in because it runs once.
  platform::DispatchQueue::global()->async([&controller, fetch = std::move(fetch), weakScreen] {
    auto answer = fetch(controller);
    // A failed request and an answer without books both become an empty vector on the next line,
    // so the difference is kept here.
    const bool failed = !answer.has_value();
    auto books = std::move(answer).value_or(BooksDataController::Books{});
    platform::DispatchQueue::main()->async([books, failed, weakScreen] {
      if (auto self = std::dynamic_pointer_cast<PLBookListViewController>(weakScreen.lock())) {
        // Appends rather than replaces, so a second load on the same screen would add its answer
        // after the first.
        self->bookList().insert(self->bookList().end(), books.begin(), books.end());
        // A blank list would read as a name without books.
        if (failed && self->bookList().empty()) setUnableToContactServerMessage(*self->tableView());
        self->tableView()->reloadData();
      }
      // Outside the check above, so the display goes away even when the screen no longer exists.
      widgets::WGProgressHUD::dismiss();
    });
  });
}

// `Screen` has to be the concrete class, because each screen declares its own `favoriteButton` and
// `favorite`.
template <class Screen>
std::function<void()> favoriteAction(Screen& screen) {
  std::weak_ptr<platform::ViewController> weakScreen = screen.shared_from_this();
  return [weakScreen] {
    if (auto self = std::dynamic_pointer_cast<Screen>(weakScreen.lock())) {
      if (auto button = self->favoriteButton.lock()) self->favorite(*button);
    }
  };
}

}  // namespace

void PLAuthorViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  installFavoriteButton(*this, favoriteButton, favoriteAction(*this));
  updateFavoriteButton();
  loadTitles();
}

// The share button is added on each appearance because `viewWillDisappear` removes it.
void PLAuthorViewController::viewWillAppear(bool animated) {
  PLBookListViewController::viewWillAppear(animated);
  const std::string name = author_ ? author_->name() : "";
  setTitle(name);
  addShareButtonWithActivityItems({platform::Value(name), platform::Value(shareLink())});
}

void PLAuthorViewController::viewWillDisappear(bool animated) {
  PLBookListViewController::viewWillDisappear(animated);
  widgets::WGProgressHUD::dismiss();
  removeShareButton();
}

std::string PLAuthorViewController::shareLink() const { return WebLinks::authorLink(author_ ? author_->name() : ""); }

void PLAuthorViewController::updateFavoriteButton() {
  // The `app::` prefix is needed: without it the name would find this member, which takes no
  // arguments.
  app::updateFavoriteButton(favoriteButton.lock().get(), author_, kFavoriteTypeAuthor);
}

void PLAuthorViewController::favorite(platform::BarButtonItem&) {
  toggleFavorite(author_, kFavoriteTypeAuthor);
  updateFavoriteButton();
}

void PLAuthorViewController::loadTitles() {
  const std::string name = author_ ? author_->name() : "";
  loadOnce(*this, [name](BooksDataController& controller) { return controller.getBooksForAuthor(name); });
}

// Set the reader before the view loads: the title and the request read it here, and `setReader`
// refreshes neither.
void PLReaderViewController::viewDidLoad() {
  PLBookListViewController::viewDidLoad();
  installFavoriteButton(*this, favoriteButton, favoriteAction(*this));
  loadTitles();
  navigationItem().title = reader_ ? reader_->name() : "";
  updateFavoriteButton();
}

void PLReaderViewController::viewWillDisappear(bool animated) {
  PLBookListViewController::viewWillDisappear(animated);
  widgets::WGProgressHUD::dismiss();
}

void PLReaderViewController::updateFavoriteButton() {
  app::updateFavoriteButton(favoriteButton.lock().get(), reader_, kFavoriteTypeReader);
}

void PLReaderViewController::favorite(platform::BarButtonItem&) {
  toggleFavorite(reader_, kFavoriteTypeReader);
  updateFavoriteButton();
}

void PLReaderViewController::loadTitles() {
  const std::string name = reader_ ? reader_->name() : "";
  loadOnce(*this, [name](BooksDataController& controller) { return controller.getBooksForReader(name); });
}

}  // namespace app
