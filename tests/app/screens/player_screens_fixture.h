// The player screens over real parts: a phone of 375 × 812 points with the application's resources and
// a manual clock (ScreensTest), the data controller over a SQLite store talking to the stand-in catalogue
// server as a signed-up listener, the real player over that controller playing WAV chapters the server
// serves, the application's storyboard with the player scenes, a capturing crash log, and the
// mini-player notifications recorded.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/chapter_files.h"
#include "app/data/wire/installation_ids.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_user.h"
#include "app/playback/books_data_player_source.h"
#include "app/playback/pl_player.h"
#include "app/screens/bookmark_view_controller.h"
#include "app/screens/play_view_controller.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/navigation.h"
#include "services/crash/vadizeridar.h"
#include "tests/app/screens/screens_fixture.h"
#include "platform/uikit/renderer.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/snapshot.h"
#include "tools/catalogue-server/wav.h"
#include "widgets/progress/progress_hud.h"

namespace screenstest {

using namespace app;

// Puts the player screen on a window and gives tests the means to feed, drive and observe it.
// SetUp signs up a user, then builds the player on the controller and the window on the manual
// clock. A test usually calls makeBook to store and serve chapters, present to show the screen and
// playing to wait for sound, then reads log, miniPlayer, serverBookmarks or a snapshot. Several
// parts are process-wide (shared controller, screens' player, storyboards, crash sink), so
// TearDown undoes them, and it lets queued work finish before the controller goes.
class QuietInstallationIDs : public InstallationIDProvider {
 public:
  // The completion is dropped, so a caller never receives an id through this provider.
  void installationIDWithCompletion(Completion) override {}
};

class CapturingCrashLog : public services::DZVadizeridar::Sink {
 public:
  void log(const std::string& line) override {
    // Lines can be logged on one thread while a test reads them on another, so both sides take the
    // mutex.
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  void recordError(const platform::Error&) override {}
  void setUserID(const std::string&) override {}
  // Returns a copy made under the lock, so the caller can walk it while more lines arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool logged(const std::string& text) const {
    // Searches the copy from lines() and takes no lock itself; std::mutex is not recursive, so
    // holding it here would deadlock inside lines().
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class PlayerScreensTest : public ScreensTest {
 protected:
  static constexpr int kSampleRate = 8000;
  static constexpr const char* kStoryboard = "Main";

  void SetUp() override {
    ScreensTest::SetUp();
    services::DZVadizeridar::setSink(log);
    platform::UserDefaults::resetStandardUserDefaults();
    // Fetched after the reset, and the same object goes to both the controller and the player, so
    // a value a test sets here is seen by both.
    defaults = platform::UserDefaults::standardUserDefaults();
    controller = std::make_shared<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<QuietInstallationIDs>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    BooksDataControllerInterface::setShared(controller);
    std::atomic<bool> done{false};
    std::shared_ptr<PLUser> user;
    // The sign-up runs on a global queue while the main loop keeps turning below. `user` is a
    // plain pointer: it is written before the atomic `done` is set and read only after `done` is
    // seen, which orders the two threads.
    platform::DispatchQueue::global()->async([&] {
      user = controller->getUser();
      done = true;
    });
    // A failed ASSERT leaves SetUp at once. googletest then skips the test body but still runs
    // TearDown, where resetting a pointer that is still null does nothing.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, 30));
    ASSERT_TRUE(user);
    uid = user->uid();
    // The source is built from a reference to the controller, so the player has to go first;
    // TearDown keeps that order.
    player = PLPlayer::create({std::make_shared<BooksDataPlayerSource>(*controller), nullptr, nullptr, defaults});
    setScreensPlayer(player);
    PLBookmarkViewController::setBooksDataController(controller.get());
    platform::Storyboard::registerStoryboard(kStoryboard, [](platform::Storyboard& sb) { addPlayerScenes(sb); });
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    root = std::make_shared<platform::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    // One handler records both names, so miniPlayer shows hides and shows in the order they were
    // posted. Both are registered under `this`, and a single removeObserver(this) drops them.
    for (const char* name : {kHideMiniPlayerNotification, kShowMiniPlayerNotification}) {
      platform::NotificationCenter::defaultCenter().addObserver(
          this, name, nullptr, [this](const platform::Notification& n) { miniPlayer.push_back(n.name); });
    }
    // Requests made during the set-up are forgotten, so a test counts only those that follow.
    server.clearRequests();
  }

  void TearDown() override {
    // Goes first, because the handler writes to miniPlayer through `this` and the steps below may
    // still post.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    widgets::WGProgressHUD::dismiss();
    // Blocks already queued on the main queue run here, while the player and the controller still
    // exist.
    drain();
    person.reset();
    window.reset();
    root.reset();
    screen.reset();
    setScreensPlayer(nullptr);
    player.reset();
    // Releasing the screen and the player may queue further blocks; these run before the wait for
    // the global queues.
    drain();
    // The player's and the screens' calls on global queues hold the controller by reference.
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle()) << "a call on a global queue outlived the test";
    // The bookmark screen was given a raw pointer, so it is cleared before the controller is
    // released.
    PLBookmarkViewController::setBooksDataController(nullptr);
    BooksDataControllerInterface::setShared(nullptr);
    controller.reset();
    platform::Storyboard::unregisterAll();
    platform::Device::current().setOrientation(platform::DeviceOrientation::Portrait);
    platform::UserDefaults::resetStandardUserDefaults();
    services::DZVadizeridar::setSink(nullptr);
    ScreensTest::TearDown();
  }

  // A stored book of `count` served chapters of `seconds` each, titled "Chapter 1", …. Downloaded
  // chapters also lie in the book's folder, so they play from the file whatever the machine's load.
  std::shared_ptr<PLBook> makeBook(std::int64_t bookID, int count, double seconds, bool downloaded = true) {
    auto& context = *controller->managedObjectContext();
    auto book = context.insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(bookID);
    book->setTitle("Book " + std::to_string(bookID));
    book->setAuthor("Author of " + std::to_string(bookID));
    book->setCoverURL(cover(bookID));
    std::vector<std::shared_ptr<PLChapter>> chapters;
    for (int i = 0; i < count; ++i) {
      const std::string name = std::to_string(bookID) + "/" + std::to_string(i + 1) + ".wav";
      // For book 7 the first chapter is served as "7/1.wav", and its link ends in
      // "/files/7/1.wav".
      server.setFile(name, catalogue::makeToneWav(seconds, kSampleRate));
      auto chapter = context.insertNewObject<PLChapter>(PLChapter::kEntityName);
      // Ids count from 0 while titles and file names count from 1: i = 0 gives id 0, "Chapter 1"
      // and "1.wav".
      chapter->setChapterId(i);
      chapter->setTitle("Chapter " + std::to_string(i + 1));
      chapter->setLink(server.baseUrl() + "/files/" + name);
      chapter->setBook(book);
      // Asked for once the chapter has its id, link and book. With `downloaded` false, or no path,
      // nothing is written and the chapter exists only on the server.
      if (auto path = chapter_files::pathForChapter(*chapter); downloaded && path) {
        std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
        // Made with the same length and rate as the served copy: 2 seconds at 8000 samples a
        // second are 16000 samples either way.
        const std::string wav = catalogue::makeToneWav(seconds, kSampleRate);
        std::ofstream(*path, std::ios::binary).write(wav.data(), static_cast<std::streamsize>(wav.size()));
      }
      chapters.push_back(chapter);
    }
    // The vector's order is the one chapterIndex counts in makeScreen: index 0 is "Chapter 1".
    book->setChapters(chapters);
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value; a
    // failed save is reported and the book is still returned.
    EXPECT_TRUE(context.save());
    return book;
  }

  // The player scene from the storyboard, for `book`'s chapter (none: the player's own chapter).
  std::shared_ptr<PLPlayViewController> makeScreen(std::shared_ptr<PLBook> book = nullptr, int chapterIndex = 0) {
    auto made = std::dynamic_pointer_cast<PLPlayViewController>(
        platform::Storyboard::storyboardWithName(kStoryboard)->instantiateViewControllerWithIdentifier(kPlayViewControllerScene));
    if (book) {
      made->setBook(book);
      // The index is not checked here: it must lie between 0 and the book's chapter count less
      // one.
      made->setChapter(book->chapters()[static_cast<std::size_t>(chapterIndex)]);
    }
    return made;
  }

  // The screen in its own navigation controller, presented over the root, as the tab bar opens it.
  void present(std::shared_ptr<PLBook> book = nullptr, int chapterIndex = 0) {
    screen = makeScreen(book, chapterIndex);
    nav = std::make_shared<platform::NavigationController>(screen);
    // Presented without animation; settling afterwards lets the screen come to rest before the
    // test touches it.
    root->presentViewController(nav, false);
    person->settle();
  }

  bool playing() {
    // Both conditions are needed, as a player may count as playing while it still buffers. The
    // result is false when the limit passes first, so callers should assert it.
    return person->runUntil([&] { return player->isPlaying() && !player->isBuffering(); }, 20);
  }

  void drain() {
    // The main queue runs blocks in order, so once the marker has run, everything queued before it
    // has too. If block A queues B while it runs, B lands behind the first marker but ahead of the
    // second, hence two rounds. Blocks that B queues in turn may still be waiting.
    for (int round = 0; round < 2; ++round) {
      bool reached = false;
      platform::DispatchQueue::main()->async([&reached] { reached = true; });
      ASSERT_TRUE(testsupport::runMainLoopUntil([&reached] { return reached; }));
    }
  }

  void post(const char* name, double number) {
    platform::NotificationCenter::defaultCenter().post(name, std::make_shared<platform::Value>(number));
  }

  // The window as drawn, against the committed picture "app/screens/snapshots/<name>.png".
  ::testing::AssertionResult snapshot(const std::string& name) {
    // Settles first, so that the picture does not catch a half-finished change.
    person->settle();
    auto image = platform::Renderer::renderView(*window);
    if (!image) return ::testing::AssertionFailure() << "nothing rendered";
    return testsupport::matchesSnapshot(*image, "app/screens/snapshots/" + name + ".png",
                                        {.channel = 8, .differingPixels = 0.01});
  }

  std::vector<catalogue::Bookmark> serverBookmarks() {
    auto history = server.state().history(uid);
    // Reads only the first history entry; no entry, or one without bookmarks, gives an empty list,
    // so a test can compare without checking for null.
    return history.empty() || !history[0].bookmarks ? std::vector<catalogue::Bookmark>{} : *history[0].bookmarks;
  }

  // Created with the fixture, so it exists before SetUp installs it and can still be read after
  // the sink is cleared.
  std::shared_ptr<CapturingCrashLog> log = std::make_shared<CapturingCrashLog>();
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<BooksDataController> controller;
  std::int64_t uid = 0;
  std::shared_ptr<PLPlayer> player;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::ViewController> root;
  std::unique_ptr<platform::Person> person;
  std::shared_ptr<PLPlayViewController> screen;
  std::shared_ptr<platform::NavigationController> nav;
  std::vector<std::string> miniPlayer;
};

}  // namespace screenstest
