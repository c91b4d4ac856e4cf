// A store that stops keeping what the listener does during a run, with real faults of the file system
// under the home (the store file deleted, the documents folder frozen as a read-only mount leaves it):
// whatever the step (a star, a list, a bookmark, a play, a sign-in, a sign-out), the listener is told
// once why, the screens' fetches show nothing the store no longer keeps, and after a relaunch every
// change either is there or was told.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/features/chapter_files.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/record_model.h"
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

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Freezes a folder (immutable), as a read-only mount leaves it: nothing can be made, renamed or removed
// in it (with `files`, its files cannot be written either); thawed when it ends.
class FrozenFolder {
 public:
  explicit FrozenFolder(std::string path, bool files = false) : path_(std::move(path)) {
    if (files) {
      for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        if (entry.is_regular_file()) files_.push_back(entry.path().string());
      }
    }
    held_ = setImmutable(path_, true);
    for (const auto& file : files_) held_ = held_ && setImmutable(file, true);
  }
  ~FrozenFolder() { thaw(); }
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  bool held() const { return held_; }
  void thaw() {
    for (const auto& file : files_) static_cast<void>(setImmutable(file, false));
    static_cast<void>(setImmutable(path_, false));
    held_ = false;
  }

 private:
  static bool setImmutable(const std::string& path, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  std::vector<std::string> files_;
  bool held_ = false;
};

class StoreStopsTest : public datatest::DataControllerTest {
 protected:
  // Every chapter of the book on disk, as a finished download leaves it, and the book marked so.
  void downloadEveryChapter(PLBook& record) {
    for (const auto& chapter : record.chapters()) {
      const auto path = chapter_files::pathForChapter(*chapter);
      ASSERT_TRUE(path);
      std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
      std::ofstream(*path, std::ios::binary) << std::string(4096, 'c');
    }
    record.updateDownloadStatusWithDataController(*controller);
  }
  // The book downloaded before is listed as downloaded (its chapters found on disk), within the bound.
  bool downloadedBookFoundAgain() {
    return testsupport::runMainLoopUntil(
        [&] {
          const auto downloaded = controller->getDownloaded();
          return downloaded && downloaded->size() == 1 && (*downloaded)[0]->bookID() == kBook;
        },
        kOffMainTimeoutSeconds);
  }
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

namespace {

// A data file made by a newer version of the application (its schema version above this one's) is told
// as such, with what to do, and is left byte for byte as it was.
TEST_F(StoreStopsTest, ANewerStoreIsToldAsNewerAndLeftAsItIs) {
  prepareStore([](platform::ManagedObjectContext& context) { addBook(context, kBook, 2); });
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const std::string newer = "PRAGMA user_version = " + std::to_string(recordModel()->version() + 1);
    EXPECT_EQ(sqlite3_exec(db, newer.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = fileBytes(storePath());
  controller = makeController();
  EXPECT_TRUE(controller->storeIsNewer());
  const auto why = controller->storeUnavailable();
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("newer than this model"), std::string::npos) << *why;
  controller.reset();
  EXPECT_EQ(fileBytes(storePath()), before) << "the newer file is left as it was";
  EXPECT_FALSE(std::filesystem::exists(storePath() + ".damaged"));
}

// A home used before and then made unwritable says so in the system's words at the next launch, and
// the launch's answer, which names the same identity, writes nothing (so no failed write is told).
TEST_F(StoreStopsTest, AUsedHomeMadeReadOnlyIsToldAsSuchAndTheUnchangedIdentityIsNotWrittenAgain) {
  startDevice(environment_.useTemporaryContainer() + "/used");
  const std::int64_t user = controller->currentUid();
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->managedObjectContext()->hasChanges(); }));
  controller.reset();

  FrozenFolder documents(platform::Container::documentsDirectory());
  FrozenFolder keychain(platform::Container::keychainDirectory(), true);
  if (!documents.held() || !keychain.held()) GTEST_SKIP() << "no right to freeze a folder here";
  server.clearRequests();
  controller = makeController();
  EXPECT_EQ(controller->storeUnavailable(), systemWords(EPERM));
  EXPECT_FALSE(controller->storeIsNewer());
  installations->answer("install-1");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !log->userIDs().empty(); }, kOffMainTimeoutSeconds));
  drainMainQueue();
  EXPECT_EQ(requestCount("startup"), 1u);
  EXPECT_EQ(controller->currentUid(), user);
  EXPECT_FALSE(controller->takeIdentityNotice());
  EXPECT_FALSE(log->logged("the identity was not stored")) << "nothing written";
}

// Random bytes over the page of the books in a store whose file is closed: the next launch's full
// check finds it. The damaged file is kept aside under a name that says so, the listener is told where,
// and the book whose chapters are on disk is "Downloaded" again.
TEST_F(StoreStopsTest, ADamagedStoreIsKeptAsideToldAndItsDownloadedBookFoundAgain) {
  startDevice(environment_.useTemporaryContainer() + "/damaged");
  auto record = book();
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->chapters().empty());
  ASSERT_NO_FATAL_FAILURE(downloadEveryChapter(*record));
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->managedObjectContext()->hasChanges(); }));
  controller.reset();

  int page = -1;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'Book' AND pagetype = 'leaf' LIMIT 1", -1,
                                 &stmt, nullptr),
              SQLITE_OK);
    if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int(stmt, 0) - 1;
    sqlite3_finalize(stmt);
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_GT(page, 0);
  {
    std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page) * 4096);
    const std::string garbage(4096, '\xab');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  Posts damaged(kPLStoreDamagedNotification);
  controller = makeController();
  std::optional<std::string> aside;
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        if (!aside) aside = controller->takeStoreDamageNotice();
        return aside.has_value();
      },
      kOffMainTimeoutSeconds));
  EXPECT_EQ(*aside, storePath() + ".damaged");
  EXPECT_TRUE(std::filesystem::exists(*aside));
  EXPECT_FALSE(controller->takeStoreDamageNotice()) << "told once";
  EXPECT_TRUE(downloadedBookFoundAgain()) << "the downloaded book is found again";
}

}  // namespace

namespace {

// Pages of the store file, by SQLite's own account of which table or index each belongs to.
std::vector<int> pagesOf(const std::string& path, const std::string& name) {
  std::vector<int> pages;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = ?", -1, &stmt, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(db);
  return pages;
}

void writeGarbage(const std::string& path, std::streamoff from, std::streamoff length) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(from);
  const std::string garbage(static_cast<std::size_t>(length), '\xab');
  file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

// A store with a downloaded book and changes the server lacks (a star, a bookmark, a place), damaged
// and met at the next launch (the run before ended without closing its log, as a crash leaves it) or by
// the check during the run: what the damaged file still yields of those changes reaches the server under
// the same user, as it would have, and the file stays aside. Some pages garbage (the catalogue's other
// rows and an index; the header still opens), at a launch and during the run; then nothing readable: then
// nothing comes over and nothing crashes.
TEST_F(StoreStopsTest, TheChangesTheServerLackedComeOverFromADamagedStoreAsFarAsItCanBeRead) {
  constexpr const char* kMark = "Kept mark";
  struct Damage {
    const char* name;
    bool readable;      // the changes can still be read
    bool duringTheRun;  // met by the check while the controller runs, not at the next launch
  };
  const Damage damages[] = {{"some pages garbage", true, false},
                            {"some pages garbage, met during the run", true, true},
                            {"every byte garbage", false, false}};
  const std::string base = environment_.useTemporaryContainer();
  int device = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    server.clearBehaviours();
    startDevice(base + "/damaged-" + std::to_string(++device));
    const std::int64_t uid = controller->currentUid();
    ASSERT_NE(uid, 0);
    auto record = book();
    ASSERT_TRUE(record);
    ASSERT_GE(record->chapters().size(), 2u);
    ASSERT_NO_FATAL_FAILURE(downloadEveryChapter(*record));

    // The server takes none of them.
    for (const char* endpoint : {"star", "postUserHistory"}) {
      server.setBehaviour(endpoint, {.failure = catalogue::Failure::badGateway});
    }
    controller->starBook(record);
    saveBookmark(*controller, record, kMark, 1, 3.0);
    record->setCurrentChapter(1);
    record->setCurrentPosition(kStepPosition);
    record->recordListenTime(30);
    controller->placeChanged(*record);
    controller->saveData();
    // Each tried and refused before the run ends, so that nothing of this run reaches the server later.
    const auto refused = [&](const char* endpoint) {
      const auto requests = server.requests();
      return std::any_of(requests.begin(), requests.end(),
                         [&](const auto& request) { return request.endpoint == endpoint && request.status == 502; });
    };
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refused("star") && refused("postUserHistory"); },
                                              kOffMainTimeoutSeconds));
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->managedObjectContext()->hasChanges(); }));
    ASSERT_GE(controller->pendingChanges().pendingCount(), 3u);
    if (!damage.duringTheRun) controller.reset();
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    ASSERT_TRUE(server.state().starredBooks(uid).empty());
    ASSERT_TRUE(server.state().history(uid).empty());
    server.clearRequests();
    server.clearBehaviours();

    if (damage.readable) {
      std::vector<int> pages = pagesOf(storePath(), "Review");
      for (int page : pagesOf(storePath(), "Book_lastAccessMillis")) pages.push_back(page);
      ASSERT_FALSE(pages.empty());
      for (int page : pages) writeGarbage(storePath(), static_cast<std::streamoff>(page - 1) * 4096, 4096);
    } else {
      static_cast<void>(pagesOf(storePath(), "Book"));  // the log into the file
      writeGarbage(storePath(), 0, static_cast<std::streamoff>(std::filesystem::file_size(storePath())));
    }
    std::optional<std::string> aside;
    if (damage.duringTheRun) {
      auto coordinator = controller->managedObjectContext()->persistentStoreCoordinator();
      offMain([&] { static_cast<void>(coordinator->checkStoreIntegrity()); });
      ASSERT_TRUE(testsupport::runMainLoopUntil(
          [&] {
            if (!aside) aside = controller->takeStoreDamageNotice();
            return aside.has_value();
          },
          kOffMainTimeoutSeconds))
          << "met by the check";
    } else {
      // As a crash leaves it: the log beside the file.
      std::ofstream(storePath() + "-wal", std::ios::binary | std::ios::app).close();
      controller = makeController();
      aside = controller->takeStoreDamageNotice();
      ASSERT_TRUE(aside) << "met at the launch";
    }
    EXPECT_EQ(*aside, storePath() + ".damaged");
    ASSERT_EQ(userOf(*controller), uid) << "the same user";
    EXPECT_TRUE(std::filesystem::exists(*aside));

    const auto arrived = [&] {
      const auto starredOnServer = server.state().starredBooks(uid);
      const auto history = server.state().history(uid);
      return controller->pendingChanges().pendingCount() == 0 &&
             std::any_of(starredOnServer.begin(), starredOnServer.end(), [](const auto& book) { return book.id == kBook; }) &&
             std::any_of(history.begin(), history.end(), [](const auto& e) { return e.bookId == kBook && e.bookmarks; });
    };
    // An upload's answer may meet the history's own pull: each way of sending is given a few times.
    giveEveryChanceToSend(*controller);
    for (int round = 0; damage.readable && round < 4 && !arrived(); ++round) giveEveryChanceToSend(*controller);

    const auto seen = [&] {
      std::string text;
      for (const auto& request : server.requests()) {
        text += request.endpoint + " " + std::to_string(request.status) + " " + request.body.substr(0, 300) + "\n";
      }
      for (const auto& line : log->lines()) text += line + "\n";
      return text;
    };
    const auto starredOnServer = server.state().starredBooks(uid);
    const bool starTaken = std::any_of(starredOnServer.begin(), starredOnServer.end(),
                                       [](const auto& book) { return book.id == kBook; });
    std::optional<catalogue::HistoryEntry> entry;
    for (const auto& e : server.state().history(uid)) {
      if (e.bookId == kBook) entry = e;
    }
    if (damage.readable) {
      EXPECT_TRUE(starTaken) << "the star reaches the server\n" << seen();
      ASSERT_TRUE(entry) << "the place reaches the server\n" << seen();
      EXPECT_EQ(entry->chapter, 2);
      EXPECT_EQ(entry->positionMillis, static_cast<std::int64_t>(kStepPosition * 1000));
      EXPECT_EQ(entry->timeMillis, 30000);
      ASSERT_TRUE(entry->bookmarks);
      EXPECT_TRUE(std::any_of(entry->bookmarks->begin(), entry->bookmarks->end(),
                              [&](const auto& mark) { return mark.name == kMark && mark.chapter == 2; }))
          << "the bookmark reaches the server";
      EXPECT_TRUE(starred());
      EXPECT_TRUE(hasStepPlace());
      EXPECT_EQ(controller->pendingChanges().pendingCount(), 0u) << "nothing left waiting\n" << seen();
      // What the server took stays taken, and the device shows it after a relaunch too.
      server.clearRequests();
      relaunch();
      giveEveryChanceToSend(*controller);
      EXPECT_TRUE(starred());
      EXPECT_TRUE(hasStepPlace());
      EXPECT_EQ(controller->pendingChanges().pendingCount(), 0u);
      const auto sentAgain = server.requests();
      EXPECT_EQ(std::count_if(sentAgain.begin(), sentAgain.end(), [](const auto& request) { return request.endpoint == "star"; }),
                0)
          << "nothing sent again\n" << seen();
    } else {
      EXPECT_FALSE(starTaken) << seen();
      EXPECT_FALSE(entry) << seen();
    }
    EXPECT_TRUE(downloadedBookFoundAgain()) << "the downloaded book is found again";
  }
}

}  // namespace
