#include "app/main/tour.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "app/data/records/pl_book.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/login_card.h"
#include "app/shell/main_storyboard.h"
#include "platform/dispatch/queue.h"
#include "platform/uikit/person.h"

namespace app {

namespace {

constexpr std::int64_t kTitlesSearch = 0;
// The book detail screen's play button, as a person reads it.
constexpr char kListenButtonTitle[] = "LISTEN";
// The login dialog's button that closes it.
constexpr char kCloseButtonTitle[] = "Close";

struct Stop {
  const char* file;
  std::size_t tab;
};

}  // namespace

std::vector<std::string> runTour(PLAppDelegate& delegate, const std::string& directory) {
  std::vector<std::string> written;
  std::error_code failure;
  std::filesystem::create_directories(directory, failure);
  if (failure) {
    std::cerr << "pelloran: cannot make " << directory << ": " << failure.message() << "\n";
    return written;
  }
  auto window = delegate.window();
  auto tabs = delegate.tabBarController();
  if (!window || !tabs) {
    std::cerr << "pelloran: the application has no tab bar to tour\n";
    return written;
  }
  platform::Person person(window);
  person.settle(0.5);
  // The login dialog offered at launch is closed first, as a person does: the tour shows the screens
  // behind it.
  if (std::dynamic_pointer_cast<LoginDialogViewController>(tabs->presentedViewController())) {
    if (!person.tapTitle(kCloseButtonTitle) ||
        !person.runUntil([&] { return tabs->presentedViewController() == nullptr; }, kTourWaitSeconds)) {
      std::cerr << "pelloran: the login dialog did not close; it is dismissed\n";
      tabs->dismissViewControllerAnimated(false);
    }
    person.settle(0.5);
  }
  const auto shoot = [&](const std::string& name) {
    const std::string path = (std::filesystem::path(directory) / (name + ".png")).string();
    if (person.saveScreenshot(path)) {
      written.push_back(path);
    } else {
      std::cerr << "pelloran: could not write " << path << "\n";
    }
  };
  const auto showTab = [&](std::size_t index) {
    if (!person.tapIdentifier(kTabIdentifierPrefix + std::to_string(index))) tabs->setSelectedIndex(index);
    person.settle(1.0);
  };

  showTab(kCatalogueTab);
  // The first page of titles, once the catalogue server answered.
  if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs->viewControllers()[kCatalogueTab])) {
    if (auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigation->topViewController())) {
      if (!person.runUntil([&] { return !catalogue->bookList().empty(); }, kTourWaitSeconds)) {
        std::cerr << "pelloran: the catalogue server gave no titles for the catalogue tab\n";
      }
      person.settle(1.0);
    }
  }
  shoot("1-catalogue");

  // The server's first title, fetched off the main thread as the screens do.
  std::optional<BooksDataController::Books> titles;
  bool answered = false;
  BooksDataController& data = delegate.environment().dataController();
  platform::DispatchQueue::global()->async([&data, &titles, &answered] {
    auto page = data.getBooks(0, kTitlesSearch, platform::Value());
    platform::DispatchQueue::main()->async([page, &titles, &answered] {
      titles = page;
      answered = true;
    });
  });
  person.runUntil([&] { return answered; }, kTourWaitSeconds);
  std::shared_ptr<PLBook> book = titles && !titles->empty() ? titles->front() : nullptr;
  if (!book) {
    std::cerr << "pelloran: the catalogue server gave no titles; the details and player stops are skipped\n";
  } else {
    // The book's details open from the search tab's list, as a book link does; "LISTEN" plays it.
    constexpr std::size_t kSearchTab = 3;
    showTab(kSearchTab);
    auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs->viewControllers()[kSearchTab]);
    auto list = navigation ? std::dynamic_pointer_cast<PLBookListViewController>(navigation->topViewController())
                           : nullptr;
    auto player = delegate.environment().player();
    bool listened = false;
    if (list) {
      list->openBook(book->bookID());
      if (person.runUntil([&] { return navigation->viewControllers().size() > 1 && person.findByTitle(kListenButtonTitle); },
                          kTourWaitSeconds)) {
        person.settle(1.0);
        shoot("2-details");
        listened = person.tapTitle(kListenButtonTitle);
      }
    }
    if (!listened) {
      std::cerr << "pelloran: the book's details did not open; the details stop is skipped\n";
      player->playBook(book);
    }
    const bool shown = person.runUntil(
        [&] { return tabs->miniPlayer() && !tabs->miniPlayer()->isHidden() && player->isPlaying(); },
        kTourWaitSeconds);
    if (shown && person.tap(*tabs->miniPlayer())) {
      person.runUntil([&] { return tabs->presentedViewController() != nullptr; }, kTourWaitSeconds);
      person.settle(1.0);
      shoot("3-player");
      player->pause();
      tabs->dismissViewControllerAnimated(false);
      person.settle(0.5);
    } else {
      std::cerr << "pelloran: the chapter did not start; the player stop is skipped\n";
    }
    if (navigation) navigation->popToRootViewControllerAnimated(false);
  }

  for (const Stop& stop : {Stop{"4-favourites", kFavoritesTab}, Stop{"5-collections", kCollectionsTab},
                           Stop{"6-settings", 4}}) {
    showTab(stop.tab);
    shoot(stop.file);
  }
  return written;
}

}  // namespace app
