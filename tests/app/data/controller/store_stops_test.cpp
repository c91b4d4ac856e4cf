// A store that stops keeping what the listener does during a run, with real faults of the file system
// under the home (the store file deleted, the documents folder frozen as a read-only mount leaves it):
// whatever the step (a star, a list, a bookmark, a play, a sign-in, a sign-out), the listener is told
// once why, the screens' fetches show nothing the store no longer keeps, and after a relaunch every
// change either is there or was told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;
using datatest::Posts;

namespace {

constexpr std::int64_t kBook = 1001;
const std::string kBookKey = std::to_string(kBook);
constexpr const char* kStepList = "Step list";
constexpr const char* kStepMark = "Step mark";
constexpr double kStepPosition = 40;

std::string systemWords(int code) { return std::error_code(code, std::generic_category()).message(); }

// Freezes a folder (immutable), as a read-only mount leaves it: nothing can be made, renamed or removed
// in it; thawed when it ends.
class FrozenFolder {
 public:
  explicit FrozenFolder(std::string path) : path_(std::move(path)) { held_ = setImmutable(true); }
  ~FrozenFolder() { thaw(); }
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  bool held() const { return held_; }
  void thaw() {
    if (held_) held_ = !setImmutable(false);
  }

 private:
  bool setImmutable(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool held_ = false;
};

class StoreStopsTest : public datatest::DataControllerTest {
 protected:
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

 public:  // the cases' steps take the fixture by reference

  // A device of its own over a fresh container at `root`, its user registered and the book fetched.
  void startDevice(const std::string& root) {
    controller.reset();
    std::filesystem::create_directories(root);
    environment_.setContainerRoot(root);
    defaults = platform::UserDefaults::standardUserDefaults();
    defaults->registerDefaults({{"famfriendly", true}, {"AUTO_ZUDERU_LOGIN", true}});
    relaunch();
  }
  void relaunch() {
    controller.reset();
    controller = makeController();
    ASSERT_NE(userOf(*controller), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
  }

  std::shared_ptr<PLBook> book() { return controller->localBookForId(kBook); }

  std::string signIn(const std::string& email) {
    Posts launchData(kPLLaunchDataNotification);
    controller->sendZuderuToken("token-of-" + email, email);
    // Or the store stopped under the account's records: the launch data is not kept then.
    EXPECT_TRUE(testsupport::runMainLoopUntil(
        [&] { return launchData.count() > 0 || controller->storeUnavailable().has_value(); }, kOffMainTimeoutSeconds));
    drainMainQueue();
    return controller->signedInUser().value_or("");
  }

  bool starred() {
    const auto favorites = controller->getFavorites();
    return std::any_of(favorites.begin(), favorites.end(),
                       [](const auto& favorite) { return favorite->token() == kBookKey; });
  }
  bool hasStepList() {
    const auto lists = controller->userBookListsForQuery(std::nullopt);
    return std::any_of(lists.begin(), lists.end(), [](const auto& list) { return list->name() == kStepList; });
  }
  bool hasStepMark() {
    auto record = book();
    if (!record) return false;
    const auto marks = record->bookmarks();
    return std::any_of(marks.begin(), marks.end(), [](const auto& mark) { return mark->name() == kStepMark; });
  }
  bool hasStepPlace() {
    auto record = book();
    return record && record->currentPosition() == kStepPosition;
  }

  std::unique_ptr<BooksDataController> controller;
};

TEST_F(StoreStopsTest, AStoreThatStopsKeepingIsToldOnceShowsNothingUnkeptAndLosesNothingUntold) {
  struct Fault {
    const char* name;
    int code;  // the system's reason the listener reads
  };
  const Fault faults[] = {{"the store file deleted", ENOENT}, {"the documents folder made read-only", EPERM}};
  struct Step {
    const char* name;
    std::function<void(StoreStopsTest&)> before;  // on the sound store
    std::function<void(StoreStopsTest&)> step;    // the first change the store fails
    std::function<bool(StoreStopsTest&)> kept;    // whether the step's change is on the device
  };
  const Step steps[] = {
      {"a star", nullptr, [](StoreStopsTest& t) { t.controller->starBook(t.book()); },
       [](StoreStopsTest& t) { return t.starred(); }},
      {"a list", nullptr,
       [](StoreStopsTest& t) {
         auto list = t.controller->newBookList();
         list->setName(kStepList);
         list->setIsOwned(true);
         list->setBookIds({kBook});
         t.controller->saveData();
       },
       [](StoreStopsTest& t) { return t.hasStepList(); }},
      {"a bookmark", nullptr, [](StoreStopsTest& t) { saveBookmark(*t.controller, t.book(), kStepMark, 1, 3.0); },
       [](StoreStopsTest& t) { return t.hasStepMark(); }},
      {"a play", nullptr,
       [](StoreStopsTest& t) {
         auto record = t.book();
         record->setCurrentChapter(1);
         record->setCurrentPosition(kStepPosition);
         record->recordListenTime(30);
         t.controller->placeChanged(*record);
         t.controller->saveData();
       },
       [](StoreStopsTest& t) { return t.hasStepPlace(); }},
      {"a sign-in", nullptr, [](StoreStopsTest& t) { static_cast<void>(t.signIn("in@example.com")); },
       [](StoreStopsTest& t) { return t.controller->signedInUser() == "in@example.com"; }},
      {"a sign-out",
       [](StoreStopsTest& t) {
         ASSERT_EQ(t.signIn("out@example.com"), "out@example.com");
         t.controller->starBook(t.book());
         drainMainQueue();
       },
       [](StoreStopsTest& t) { t.controller->signOut(); },
       [](StoreStopsTest& t) { return !t.controller->signedInUser(); }},
  };

  const std::string base = environment_.useTemporaryContainer();
  int device = 0;
  int lostUntold = 0;
  for (const auto& fault : faults) {
    for (const auto& step : steps) {
      SCOPED_TRACE(std::string(fault.name) + ", from " + step.name + " on");
      startDevice(base + "/device-" + std::to_string(++device));
      if (step.before) step.before(*this);
      drainMainQueue();
      ASSERT_FALSE(controller->storeUnavailable());

      auto held = book();
      ASSERT_TRUE(held);
      Posts stopped(kPLStoreUnavailableNotification);
      std::optional<FrozenFolder> frozen;
      if (fault.code == ENOENT) {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(storePath() + suffix);
      } else {
        frozen.emplace(platform::Container::documentsDirectory());
        if (!frozen->held()) GTEST_SKIP() << "no right to freeze a folder here";
      }
      step.step(*this);
      // Another change after it: the listener is told once all the same.
      held->setTitle("Renamed after the step");
      controller->saveData();
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return stopped.count() > 0; }, kOffMainTimeoutSeconds));
      drainMainQueue();
      const bool told = stopped.count() == 1 && controller->storeUnavailable() == systemWords(fault.code);
      EXPECT_EQ(stopped.count(), 1);
      EXPECT_EQ(controller->storeUnavailable(), systemWords(fault.code));
      // The screens' fetches show nothing the store no longer keeps, and no change is said to wait.
      EXPECT_FALSE(starred());
      EXPECT_FALSE(hasStepList());
      EXPECT_FALSE(controller->getRecent().has_value());
      EXPECT_FALSE(controller->setAsideChanges());

      if (frozen) frozen->thaw();
      relaunch();
      EXPECT_FALSE(controller->storeUnavailable()) << "the home keeps again";
      giveEveryChanceToSend(*controller);
      if (!step.kept(*this) && !told) ++lostUntold;
    }
  }
  EXPECT_EQ(lostUntold, 0) << "changes gone after the relaunch that nothing told of, over all cases";
}

}  // namespace
