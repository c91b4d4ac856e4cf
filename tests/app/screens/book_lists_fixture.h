// The book-list screens over a real data controller (its own SQLite store) talking to a stand-in
// catalogue server whose catalogue has a genre of 95 books and books for the searches, a real player
// playing the server's generated WAV chapters, the screens' storyboard scenes with a stand-in detail
// scene that records the book it was given, and a person holding the phone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/data/wire/installation_ids.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "platform/coredata/context.h"
#include "app/playback/books_data_player_source.h"
#include "app/playback/pl_player.h"
#include "app/playback/player_collaborators.h"
#include "app/screens/book_cell.h"
#include "app/screens/book_list_scenes.h"
#include "app/screens/book_list_view_controller.h"
#include "app/screens/search_view_controller.h"
#include "app/screens/share_links.h"
#include "platform/defaults/user_defaults.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "platform/uikit/navigation.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/catalogue-server/wav.h"

namespace screenstest {

using namespace app;

// The launch tasks wait for this answer, so the only catalogue calls are the screens' own.
class SilentInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

class NoContentDataSource : public PLContentDataSourceInterface {
 public:
  void invalidateCategoryIfNeeded(unsigned) override {}
};

class NoReviewEditor : public PLReviewEditorPresenter {
 public:
  void presentReviewEditorForBook(const std::shared_ptr<PLBook>&) override {}
};

// What the detail scene stands in for: it records the book it was handed.
class BookShown : public platform::ViewController, public app::PLBookShowing {
 public:
  void setBook(const std::shared_ptr<PLBook>& book) override { book_ = book; }
  const std::shared_ptr<PLBook>& book() const { return book_; }

 private:
  std::shared_ptr<PLBook> book_;
};

inline constexpr const char* kTestStoryboard = "BookListsTest";
inline constexpr const char* kBigGenre = "drama";
inline constexpr int kBigGenreBooks = 95;
inline constexpr std::int64_t kFirstDramaId = 5000;

// The sample catalogue plus a genre of 95 books ("Drama 1" ... "Drama 95", ids 5000...), three more
// books by Jane Austen read by Ada Pennick, and a book with an empty reader.
inline catalogue::Catalogue bookListsCatalogue() {
  catalogue::Catalogue c = catalogue::sampleCatalogue();
  for (int i = 0; i < kBigGenreBooks; ++i) {
    catalogue::Book book;
    book.id = kFirstDramaId + i;
    book.title = "Drama " + std::to_string(i + 1);
    book.author = "Playwright " + std::to_string(i % 7);
    book.reader = "Thomas Wren";
    book.stars = 3.5;
    book.genres = {kBigGenre};
    book.chapters = {{.title = "Act 1", .link = "/files/" + std::to_string(book.id) + "/01.wav", .duration = "00:00:04"},
                     {.title = "Act 2", .link = "/files/" + std::to_string(book.id) + "/02.wav", .duration = "00:00:04"}};
    c.books.push_back(book);
  }
  c.genres.push_back({kBigGenre, "Drama"});
  for (int i = 0; i < 3; ++i) {
    catalogue::Book book;
    book.id = 6000 + i;
    book.title = "Austen Letters " + std::to_string(i + 1);
    book.author = "Jane Austen";
    book.reader = "Ada Pennick";
    c.books.push_back(book);
  }
  catalogue::Book silent;
  silent.id = 6100;
  silent.title = "Unread Verses";
  silent.author = "Walt Whitman";
  c.books.push_back(silent);
  return c;
}

class BookListsTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    app::PLSearchViewController::resetSearchState();
    app::PLBookCell::registerNibs();
    app::WebLinks::setWebHost("books.pelloran.example");
    catalogueServer.start();
    platform::UserDefaults::resetStandardUserDefaults();
    defaults = platform::UserDefaults::standardUserDefaults();
    controller = std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = catalogueServer.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<SilentInstallations>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    app::PLBookListViewController::setBooksDataController(controller.get());
    player = PLPlayer::create({std::make_shared<BooksDataPlayerSource>(*controller), std::make_shared<NoContentDataSource>(),
                               std::make_shared<NoReviewEditor>(), defaults});
    app::PLBookListViewController::setPlayer(player);
    for (const char* name : {kPLPlayerPlaybackStarted, kPLPlayerNewChapter}) {
      observers.push_back(platform::NotificationCenter::defaultCenter().addObserverForName(
          name, nullptr, nullptr, [this](const platform::Notification& n) { posted.push_back(n.name); }));
    }
    platform::Storyboard::registerStoryboard(kTestStoryboard, [](platform::Storyboard& board) {
      app::addBookListScenes(board);
      board.addScene(app::kBookDetailScene, [](platform::Storyboard&) { return std::make_shared<BookShown>(); });
    });
    storyboard = platform::Storyboard::storyboardWithName(kTestStoryboard);
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
  }

  void TearDown() override {
    // Transitions still running end, so nothing they hold outlives the test.
    if (nav && nav->presentedViewController()) nav->dismissViewControllerAnimated(false);
    person->settle(1.0);
    person.reset();
    window.reset();
    nav.reset();
    for (auto token : observers) platform::NotificationCenter::defaultCenter().removeObserver(token);
    // Catalogue calls still on their way (favourites post from a global queue, a page held back by a
    // delay) finish before the controller goes: every call answered and the server's log unchanged for
    // a moment.
    const auto answered = [&] {
      const auto requests = catalogueServer.requests();
      return std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r.status != 0; });
    };
    for (int i = 0; i < 100; ++i) {
      const auto before = catalogueServer.requests().size();
      const bool allAnswered = answered();
      testsupport::runMainLoopUntil([] { return false; }, 0.2);
      if (allAnswered && catalogueServer.requests().size() == before) break;
    }
    app::PLBookListViewController::setPlayer(nullptr);
    player.reset();
    // The screens' catalogue calls run on global queues holding the controller by reference; one not yet
    // at the server is invisible in its log, so the queues themselves are waited for.
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle()) << "a call on a global queue outlived the test";
    app::PLBookListViewController::setBooksDataController(nullptr);
    controller.reset();
    catalogueServer.stop();
    platform::Storyboard::unregisterAll();
    storyboard.reset();
    testsupport::runMainLoopUntil([] { return false; }, 0.05);
    for (const auto& screen : shown) EXPECT_TRUE(screen.expired()) << "a screen outlived its test";
    app::WebLinks::setWebHost(std::nullopt);
    app::PLSearchViewController::resetSearchState();
    platform::UserDefaults::resetStandardUserDefaults();
    ScreensTest::TearDown();
  }

  template <class Screen>
  std::shared_ptr<Screen> scene(const char* identifier) {
    return std::dynamic_pointer_cast<Screen>(storyboard->instantiateViewControllerWithIdentifier(identifier));
  }

  // Shows `screen` as the root of a navigation controller (or pushed above `below`).
  void show(const std::shared_ptr<platform::ViewController>& screen,
            const std::shared_ptr<platform::ViewController>& below = nullptr) {
    shown.push_back(screen);
    nav = std::make_shared<platform::NavigationController>(below ? below : screen);
    window->setRootViewController(nav);
    if (below) nav->pushViewController(screen, false);
    person->settle();
  }

  // The "offset" of each request the catalogue received for an endpoint.
  std::vector<std::string> offsets(const std::string& endpoint) const {
    std::vector<std::string> out;
    for (const auto& r : catalogueServer.requests(endpoint)) {
      auto* item = r.item("offset");
      out.push_back(item && item->value ? *item->value : "");
    }
    return out;
  }
  std::vector<std::string> queries(const std::string& endpoint, const char* name = "query") const {
    std::vector<std::string> out;
    for (const auto& r : catalogueServer.requests(endpoint)) {
      auto* item = r.item(name);
      out.push_back(item && item->value ? *item->value : "");
    }
    return out;
  }
  // Waits until the catalogue answered `count` requests of the endpoint and the main queue took them in.
  bool answered(const std::string& endpoint, std::size_t count) {
    return person->runUntil([&] {
      std::size_t done = 0;
      for (const auto& r : catalogueServer.requests(endpoint)) done += r.status != 0 ? 1 : 0;
      return done >= count;
    }, 20);
  }
  void settle() { person->settle(0.6); }

  std::shared_ptr<PLBook> storeBook(std::int64_t id, const std::string& title) {
    auto book = controller->managedObjectContext()->insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(id);
    book->setTitle(title);
    return book;
  }

  catalogue::CatalogueServer catalogueServer{std::make_shared<catalogue::CatalogueState>(bookListsCatalogue())};
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<PLPlayer> player;
  std::vector<platform::ObserverToken> observers;
  std::vector<std::string> posted;
  std::shared_ptr<platform::Storyboard> storyboard;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::NavigationController> nav;
  std::unique_ptr<platform::Person> person;
  std::vector<std::weak_ptr<platform::ViewController>> shown;
};

}  // namespace screenstest
