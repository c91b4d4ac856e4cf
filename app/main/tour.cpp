#include "app/main/tour.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "app/data/records/pl_book.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/login_card.h"
#include "app/screens/user_lists_view_controller.h"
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

constexpr std::size_t kSearchTab = 3;
constexpr std::size_t kSettingsTab = 4;
// The catalogue's and the collections' segments, in their order.
constexpr std::size_t kAuthorsSegment = 1;
constexpr std::size_t kReadersSegment = 2;
constexpr std::size_t kPublicCollectionsSegment = 1;
constexpr std::size_t kGenresSegment = 2;

template <typename Screen>
std::shared_ptr<Screen> rootOfTab(PLTabBarController& tabs, std::size_t tab) {
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs.viewControllers()[tab]);
  return navigation ? std::dynamic_pointer_cast<Screen>(navigation->viewControllers().front()) : nullptr;
}

// Whether any row shown has a text.
bool showsRowTexts(const platform::Person& person, platform::TableView& table) {
  for (const std::string& row : person.visibleRows(table)) {
    if (row.find_first_not_of(" |") != std::string::npos) return true;
  }
  return false;
}

// Whether a sign-in card shows with its middle open to a finger (not under a bar or the mini player).
bool signInCardInSight(const platform::Person& person) {
  for (const auto& card : person.findAll<LoginCard>()) {
    const platform::Rect shown = card->convertRectTo(card->bounds(), nullptr);
    platform::View* hit = person.window().hitTest(shown.center());
    if (hit && (hit == card.get() || hit->isDescendantOfView(card.get()))) return true;
  }
  return false;
}

}  // namespace

TourResult runTour(PLAppDelegate& delegate, const std::string& directory, const std::optional<std::string>& link) {
  TourResult result;
  std::vector<std::string>& written = result.written;
  std::error_code failure;
  std::filesystem::create_directories(directory, failure);
  if (failure) {
    std::cerr << "pelloran: cannot make " << directory << ": " << failure.message() << "\n";
    return result;
  }
  auto window = delegate.window();
  auto tabs = delegate.tabBarController();
  if (!window || !tabs) {
    std::cerr << "pelloran: the application has no tab bar to tour\n";
    return result;
  }
  // A step of the person's that did not take effect: said, and the tour fails.
  const auto failed = [&](const std::string& step) {
    std::cerr << "pelloran: tour step failed: " << step << "\n";
    result.failed.push_back(step);
  };
  platform::Person person(window);
  person.settle(0.5);
  // The login dialog offered at launch is closed first, as a person does: the tour shows the screens
  // behind it.
  if (std::dynamic_pointer_cast<LoginDialogViewController>(tabs->presentedViewController())) {
    if (!person.tapTitle(kCloseButtonTitle) ||
        !person.runUntil([&] { return tabs->presentedViewController() == nullptr; }, kTourWaitSeconds)) {
      failed("the login dialog's Close did not close it");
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
  // The screen the link opened: pushed on the stack of the tab it selected.
  if (link) {
    const auto opened = [&] {
      auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs->selectedViewController());
      return navigation && navigation->viewControllers().size() > 1;
    };
    if (person.runUntil(opened, kTourWaitSeconds)) {
      person.settle(1.0);
      shoot("0-link");
      if (auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs->selectedViewController())) {
        navigation->popToRootViewControllerAnimated(false);
      }
      person.settle(0.5);
    } else {
      std::cerr << "pelloran: the link " << *link << " opened no screen\n";
    }
  }
  const auto showTab = [&](std::size_t index) {
    if (!person.tapIdentifier(kTabIdentifierPrefix + std::to_string(index)) ||
        !person.runUntil([&] { return tabs->selectedIndex() == index; }, kTourWaitSeconds)) {
      failed("tab " + std::to_string(index) + " could not be tapped");
      tabs->setSelectedIndex(index);
    }
    person.settle(1.0);
  };

  // A finger on a segment's middle.
  const auto tapSegment = [&](platform::SegmentedControl& segments, std::size_t index) {
    const auto rect = segments.convertRectTo(segments.rectForSegment(index), nullptr);
    if (!person.tapAt({rect.midX(), rect.midY()}) ||
        !person.runUntil([&] { return segments.selectedSegmentIndex() == static_cast<std::int64_t>(index); },
                         kTourWaitSeconds)) {
      failed("segment " + std::to_string(index) + " could not be tapped");
    }
  };
  // A list's stop, once its rows show their texts; a list whose rows show none is reported.
  const auto shootList = [&](const std::string& name, platform::TableView* table) {
    if (!table || !person.runUntil([&] { return showsRowTexts(person, *table); }, kTourWaitSeconds)) {
      std::cerr << "pelloran: the list of " << name << " shows no rows' texts\n";
    }
    person.settle(1.0);
    shoot(name);
  };

  showTab(kCatalogueTab);
  // The first page of titles, once the catalogue server answered, then the authors and the readers.
  if (auto catalogue = rootOfTab<PLCatalogViewController>(*tabs, kCatalogueTab)) {
    if (!person.runUntil([&] { return !catalogue->bookList().empty(); }, kTourWaitSeconds)) {
      std::cerr << "pelloran: the catalogue server gave no titles for the catalogue tab\n";
    }
    person.settle(1.0);
    shoot("1-catalogue");
    if (auto segments = catalogue->catalogSegmentedContol()) {
      tapSegment(*segments, kAuthorsSegment);
      shootList("1b-authors", catalogue->tableView());
      person.runUntil([&] { return segments->isUserInteractionEnabled(); }, kTourWaitSeconds);
      tapSegment(*segments, kReadersSegment);
      shootList("1c-readers", catalogue->tableView());
      person.runUntil([&] { return segments->isUserInteractionEnabled(); }, kTourWaitSeconds);
      tapSegment(*segments, 0);
      person.settle(0.5);
    }
  } else {
    shoot("1-catalogue");
  }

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

  showTab(kFavoritesTab);
  shoot("4-favourites");

  // The collections: the listener's own (none yet), then the public ones and the genres.
  showTab(kCollectionsTab);
  shoot("5-collections");
  if (auto collections = rootOfTab<PLUserListsViewController>(*tabs, kCollectionsTab)) {
    if (auto segments = collections->segmentedControl()) {
      tapSegment(*segments, kPublicCollectionsSegment);
      shootList("5b-public-collections", collections->tableView());
      tapSegment(*segments, kGenresSegment);
      shootList("5c-genres", collections->tableView());
    }
  }

  // The settings, and at the end of their rows the sign-in card.
  showTab(kSettingsTab);
  shoot("6-settings");
  if (auto settings = rootOfTab<platform::TableViewController>(*tabs, kSettingsTab)) {
    // Scrolled to the end by a finger, until the sign-in card shows.
    constexpr double kSettingsScroll = 600;
    if (!person.scroll(*settings->tableView(), kSettingsScroll)) failed("the settings did not scroll");
    person.settle(1.0);
    if (!signInCardInSight(person)) failed("the settings' sign-in card is not in sight");
    shoot("6b-settings-sign-in");
  } else {
    failed("the settings tab has no table");
  }

  // The search screen before anything is typed: its field and scopes.
  showTab(kSearchTab);
  shoot("7-search");
  return result;
}

}  // namespace app
