// A store that stops keeping what the listener does during a run, with real faults of the file system
// under the home (the store file deleted, the documents folder frozen as a read-only mount leaves it,
// the store's writes failing as on a failing or full disk):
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
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/data/features/account.h"
#include "app/data/features/chapter_files.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/record_model.h"
#include "tests/app/data/controller/account_store_faults.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/support/store_read_faults.h"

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
    moveToDevice(root);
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
    int code;         // the system's reason the listener reads
    bool writesFail;  // the file stays but takes no write: the store stays for what it holds
  };
  const Fault faults[] = {{"the store file deleted", ENOENT, false},
                          {"the documents folder made read-only", EPERM, false},
                          {"the store's writes failing", EIO, true},
                          {"the disk full", ENOSPC, true}};
  auto& logFaults = accounttest::StoreLogFaults::instance();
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
      if (fault.writesFail) {
        logFaults.failFrom(1, fault.code);
      } else if (fault.code == ENOENT) {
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
      // No change is said to wait. A store let go of: the screens' fetches show nothing it no longer
      // keeps. A store whose writes fail keeps what it holds, and the changes stay on the screens while
      // they go to the server (its uploads read them there); what the server took comes back at the next
      // launch only with an account's launch data, which is why the listener is told.
      EXPECT_FALSE(controller->setAsideChanges());
      if (!fault.writesFail) {
        EXPECT_FALSE(starred());
        EXPECT_FALSE(hasStepList());
        EXPECT_FALSE(controller->getRecent().has_value());
      } else {
        EXPECT_TRUE(controller->getRecent().has_value());
        // (A switch of account that could not be written is refused and told instead: the device stays
        // as it was.)
        if (std::string(step.name).find("sign") == std::string::npos) {
          EXPECT_TRUE(step.kept(*this)) << "the change left the screens while on its way";
        }
        giveEveryChanceToSend(*controller);
      }

      if (frozen) frozen->thaw();
      logFaults.heal();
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

// Every read of the store file and its log failing as on a failing disk (EIO), at each read of a launch
// followed by a star, a sign-in or a sign-out in turn (the launch reads the file; the step itself finds
// its pages read already), that one read only and every read from it on: the file is never thrown away,
// nothing is told as damaged, and after a relaunch with the disk reading again each change either is
// there or was not said to be done, or its failure was told.
TEST_F(StoreStopsTest, AReadThatFailsAtALaunchAndItsStepIsNeverTakenForDamage) {
  enum class Step { Star, SignIn, SignOut };
  struct Case {
    const char* name;
    Step step;
  };
  auto& faults = storetest::StoreReadFaults::instance();
  const std::string base = environment_.useTemporaryContainer();
  int device = 0;
  int swept = 0, thrown = 0, lost = 0;
  // A device ready for the step (signed in to X for a sign-out), its run ended.
  const auto prepare = [&](Step step) {
    startDevice(base + "/read-" + std::to_string(++device));
    if (step == Step::SignOut) {
      ASSERT_FALSE(signIn("x@example.com").empty());
    }
    drainMainQueue();
    controller.reset();
    ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    faults.watch(storePath());
  };
  // The launch and the step; whether the step says it landed.
  const auto run = [&](Step step) {
    controller = makeController();
    static_cast<void>(offMain([&] { return controller->getUser(); }));
    static_cast<void>(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    switch (step) {
      case Step::Star: {
        auto record = book();
        if (!record) return false;
        controller->starBook(record);
        static_cast<void>(testsupport::runMainLoopUntil(
            [&] { return !controller->managedObjectContext()->hasChanges() || controller->storeUnavailable(); },
            kOffMainTimeoutSeconds));
        return !controller->managedObjectContext()->hasChanges();
      }
      case Step::SignIn:
        return !signIn("x@example.com").empty();
      case Step::SignOut:
        return controller->signOut();
    }
    return false;
  };
  // Whether the step's change is there after a relaunch.
  const auto landed = [&](Step step) {
    switch (step) {
      case Step::Star: return starred();
      case Step::SignIn: return controller->signedInUser().has_value();
      case Step::SignOut: return !controller->signedInUser().has_value();
    }
    return false;
  };
  for (const Case& c : {Case{"a star", Step::Star}, Case{"a sign-in", Step::SignIn}, Case{"a sign-out", Step::SignOut}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(prepare(c.step));
    faults.failAt(0, false);
    ASSERT_TRUE(run(c.step));
    drainMainQueue();
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    const int reads = faults.calls();
    EXPECT_GT(reads, 0);
    for (const bool onward : {false, true}) {
      for (int nth = 1; nth <= reads; ++nth) {
        SCOPED_TRACE((onward ? "from read " : "read ") + std::to_string(nth) + " of " + std::to_string(reads));
        ASSERT_NO_FATAL_FAILURE(prepare(c.step));
        faults.failAt(nth, onward);
        const bool said = run(c.step);
        drainMainQueue();
        EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
        faults.heal();
        ++swept;
        const bool told = controller->storeUnavailable().has_value();
        EXPECT_FALSE(controller->takeStoreDamageNotice());
        if (std::filesystem::exists(storePath() + ".damaged")) ++thrown;
        EXPECT_FALSE(std::filesystem::exists(storePath() + ".damaged"));
        controller.reset();
        ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
        controller = makeController();
        static_cast<void>(offMain([&] { return controller->getDetailsForBookId(kBook); }));
        if (said && !told && !landed(c.step)) {
          ++lost;
          ADD_FAILURE() << "said done, not told, and not there after a relaunch";
        }
      }
    }
  }
  std::cout << "[counts] launch and step: reads swept " << swept << ", files thrown away " << thrown
            << ", changes lost " << lost << "\n";
}

// A key store found damaged at a launch whose store cannot be opened: the last account's records cannot
// be taken off the device then, so the notice says they will be, nobody is registered over them, and
// they leave at the next launch that has its store, before anyone else is had.
TEST_F(StoreStopsTest, ADamagedKeyStoreMetWithoutTheStoreLeavesTheRecordsOwedAndRegistersNoOne) {
  startDevice(environment_.useTemporaryContainer() + "/owed");
  ASSERT_FALSE(signIn("x@example.com").empty());
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return controller->pendingChanges().pendingCount() == 0 && !controller->managedObjectContext()->hasChanges(); },
      kOffMainTimeoutSeconds));
  ASSERT_TRUE(starred());
  controller.reset();
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  int damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::Container::keychainDirectory())) {
    if (entry.path().extension() != ".keychain") continue;
    std::string bytes = fileBytes(entry.path().string());
    bytes[bytes.size() / 2] ^= 0x01;
    std::ofstream(entry.path(), std::ios::binary | std::ios::trunc) << bytes;
    ++damaged;
  }
  ASSERT_GT(damaged, 0);

  const std::filesystem::path documents = platform::Container::documentsDirectory();
  std::filesystem::rename(documents, documents.string() + ".held");
  std::ofstream(documents) << "not a folder";
  server.clearRequests();
  controller = makeController();
  EXPECT_TRUE(controller->storeUnavailable());
  const auto notice = controller->takeIdentityNotice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("could not be taken off this device yet"), std::string::npos) << *notice;
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  drainMainQueue();
  EXPECT_EQ(controller->currentUid(), 0) << "a user registered over the last one's records";
  EXPECT_EQ(requestCount("newuser"), 0u);
  controller.reset();
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());

  std::filesystem::remove(documents);
  std::filesystem::rename(documents.string() + ".held", documents);
  controller = makeController();
  EXPECT_FALSE(controller->takeIdentityNotice()) << "told once";
  EXPECT_FALSE(starred()) << "the last account's star left at the launch that had its store";
}

// A damaged store whose book pages are garbage while the book's bookmarks and place wait for the
// server: those changes cannot be read whole, so they are left behind, and the server's bookmark and
// listening stand (never replaced by the bare book the catalogue makes again).
TEST_F(StoreStopsTest, ChangesWhoseBookCannotBeReadAreNotSentFromABareRow) {
  startDevice(environment_.useTemporaryContainer() + "/unread-book");
  const std::int64_t uid = controller->currentUid();
  ASSERT_NE(uid, 0);
  const catalogue::HistoryEntry held{kBook, 22000, 1, 5000, std::vector<catalogue::Bookmark>{{"Server mark", 1, 5000}}};
  static_cast<void>(server.state().postHistory(uid, {held}));
  auto record = book();
  ASSERT_TRUE(record);
  ASSERT_GE(record->chapters().size(), 2u);
  server.setBehaviour("postUserHistory", {.failure = catalogue::Failure::badGateway});
  saveBookmark(*controller, record, "Device mark", 1, 3.0);
  record->setCurrentChapter(1);
  record->setCurrentPosition(kStepPosition);
  record->recordListenTime(30);
  controller->placeChanged(*record);
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        const auto requests = server.requests("postUserHistory");
        return std::any_of(requests.begin(), requests.end(), [](const auto& request) { return request.status == 502; });
      },
      kOffMainTimeoutSeconds));
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  drainMainQueue();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->managedObjectContext()->hasChanges(); }));
  controller.reset();
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  server.clearBehaviours();
  const auto waiting = storedPendingChanges();
  ASSERT_TRUE(waiting.contains(std::string(PendingKind::bookmarks) + " " + kBookKey));
  ASSERT_TRUE(waiting.contains(std::string(PendingKind::place) + " " + kBookKey));

  const std::vector<int> pages = pagesOf(storePath(), "Book");
  ASSERT_FALSE(pages.empty());
  for (int page : pages) writeGarbage(storePath(), static_cast<std::streamoff>(page - 1) * 4096, 4096);
  std::ofstream(storePath() + "-wal", std::ios::binary | std::ios::app).close();  // as a crash leaves it
  controller = makeController();
  ASSERT_TRUE(controller->takeStoreDamageNotice()) << "met at the launch";
  ASSERT_EQ(userOf(*controller), uid);
  ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
  server.clearRequests();
  for (int round = 0; round < 3; ++round) giveEveryChanceToSend(*controller);

  // Nothing of the book is sent: what would go is not what the listener left, but a row made again.
  for (const auto& request : server.requests("postUserHistory")) {
    EXPECT_EQ(request.body.find("\"book\":\"" + kBookKey + "\""), std::string::npos) << request.body;
  }
  std::optional<catalogue::HistoryEntry> entry;
  for (const auto& e : server.state().history(uid)) {
    if (e.bookId == kBook) entry = e;
  }
  ASSERT_TRUE(entry);
  EXPECT_GE(entry->timeMillis, held.timeMillis) << "the server's listening stands";
  ASSERT_TRUE(entry->bookmarks);
  EXPECT_TRUE(std::any_of(entry->bookmarks->begin(), entry->bookmarks->end(),
                          [](const auto& mark) { return mark.name == "Server mark"; }))
      << "the server's bookmark stands";
}

}  // namespace
