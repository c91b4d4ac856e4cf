// The controller's creation on a real store file: migrations of older stores, the launch tasks after
// the installation identifier, the hourly sync on the manual clock, saving, and the main-thread rule.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <thread>

#include "app/data/features/listening_history.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_review.h"
#include "app/data/features/store_migrations.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/support/spawn.h"

using namespace app;

namespace {

using platform::Value;

class DataStoreTest : public datatest::DataControllerTest {
 protected:
  Value migrationDate(const char* key) { return defaults->objectForKey(key); }

  // Damages the page of the first books in the store file (its saves folded into the file first, so
  // that the damaged page is the one read) and lets the check off the main thread find it: the store
  // is replaced during the run.
  void replaceTheStoreDuringTheRun(platform::ManagedObjectContext& context) {
    int page = -1;
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      sqlite3_busy_timeout(db, 5000);  // the launch's own check may still be reading
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'Book' AND pagetype = 'leaf' ORDER BY path LIMIT 1",
                                   -1, &stmt, nullptr),
                SQLITE_OK);
      if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int(stmt, 0) - 1;
      sqlite3_finalize(stmt);
      int logged = -1;
      int folded = -1;
      EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logged, &folded), SQLITE_OK);
      EXPECT_EQ(logged, 0);
      sqlite3_close(db);
    }
    ASSERT_GT(page, 0);
    {
      std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(page) * 4096);
      const std::string garbage(4096, '\xab');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // The launch's own check, or this one when that ran before the damage.
    offMain([&] { static_cast<void>(context.persistentStoreCoordinator()->checkStoreIntegrity()); });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return log->logged(" $ Persistent Store damaged: "); }));
  }

  // The first column of the first row of a query, as another reader of the file sees it.
  std::string queryStore(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    std::string answer = "(none)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "(null)";
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return answer;
  }

  // A context on the file through a coordinator of its own, as another process of the container has.
  std::shared_ptr<platform::ManagedObjectContext> openStore() {
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    EXPECT_TRUE(coordinator->addSQLiteStore(storePath()));
    return platform::ManagedObjectContext::mainQueueContext(coordinator);
  }

  // The one book with this identifier in a context.
  static std::shared_ptr<PLBook> book(platform::ManagedObjectContext& context, std::int64_t id) {
    auto found = all<PLBook>(context, platform::Predicate::equal(PLBook::Key::bookID, id));
    EXPECT_EQ(found.size(), 1u) << id;
    return found.empty() ? nullptr : found[0];
  }

  static platform::Error diskFull() {
    return platform::Error(platform::NSCocoaErrorDomain, 134030, {{platform::NSLocalizedDescriptionKey, "disk full"}});
  }
};

constexpr const char* kMigrationKeys[] = {StoreMigrations::kChapterNumbersKey, StoreMigrations::kDownloadDataKey,
                                          StoreMigrations::kFavoritesKey};

TEST_F(DataStoreTest, FirstLaunchMigratesThenRunsLaunchTasksInOrderAndSyncsHourly) {
  auto controller = makeController();
  for (const char* key : kMigrationKeys) {
    EXPECT_EQ(migrationDate(key).asDate().secondsSince1970, clock->now()) << key;
  }
  // Nothing goes out before the installation service has answered.
  EXPECT_TRUE(server.requests().empty());
  installations->answer("install-1");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !log->userIDs().empty(); }));
  EXPECT_EQ(endpointsRequested(), (std::vector<std::string>{"newuser", "startup"}));
  EXPECT_EQ(log->userIDs(), std::vector<std::string>{std::to_string(controller->currentUid())});
  EXPECT_EQ(server.requests("startup")[0].header("X-INSTALL"), "install-1");

  // Listening recorded since: the hourly timer posts it, 3600 s after creation and not before.
  addBook(*controller->managedObjectContext(), 1001, 2)->recordListenTime(30);
  ASSERT_TRUE(controller->managedObjectContext()->save());
  const double created = clock->now();
  clock->advance(3599);
  drainMainQueue();
  clock->advance(1);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return defaults->objectForKey("lastSyncDate").isDate(); }));
  // Posted at the hour, not a second before (a post then would have dated the sync then).
  EXPECT_EQ(defaults->objectForKey("lastSyncDate").asDate().secondsSince1970, created + 3600);
  EXPECT_EQ(server.state().history(controller->currentUid()).at(0).timeMillis, 30000);
}

TEST_F(DataStoreTest, FailedInstallationLookupStillRunsTheLaunchTasks) {
  auto controller = makeController();
  installations->answer(std::nullopt, platform::Error("com.didezidi.installations", 2,
                                                      {{platform::NSLocalizedDescriptionKey, "offline"}}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !log->userIDs().empty(); }));
  EXPECT_TRUE(log->logged("Error retrieving DideZidi instance ID: offline"));
  EXPECT_FALSE(server.requests("startup")[0].header("X-INSTALL"));
}

TEST_F(DataStoreTest, OlderStoreIsRenumberedCleanedGivenDownloadStatusAndFavourites) {
  prepareStore([](platform::ManagedObjectContext& context) {
    auto first = addBook(context, 1, 3);
    first->chapters()[0]->setChapterId(7);
    first->chapters()[1]->setValue(PLChapter::Key::chapterId, Value());
    first->chapters()[2]->setChapterId(9);
    addBook(context, 2, 2)->setStarred(true);
    addBook(context, 3, 0)->setStarred(true);
    auto orphan = context.insertNewObject<PLChapter>(PLChapter::kEntityName);
    orphan->setTitle("orphan");
  });
  // Downloaded files: one of book 1's three chapters, both of book 2's.
  for (const char* file : {"1/1-2.mp3", "2/2-1.mp3", "2/2-2.mp3"}) {
    auto path = std::filesystem::path(platform::Container::documentsDirectory()) / file;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "audio";
  }

  auto controller = makeController();
  auto& context = *controller->managedObjectContext();
  EXPECT_TRUE(all<PLChapter>(context, platform::Predicate::isNil("book")).empty());
  EXPECT_EQ(all<PLChapter>(context).size(), 5u);
  for (const auto& book : all<PLBook>(context)) {
    std::int64_t expected = 0;
    for (const auto& chapter : book->chapters()) EXPECT_EQ(chapter->chapterId(), expected++);
  }
  std::map<std::int64_t, std::int64_t> statuses;
  for (const auto& book : all<PLBook>(context))
    statuses[book->bookID()] = book->downloadStatus();
  EXPECT_EQ(statuses, (std::map<std::int64_t, std::int64_t>{{1, 1}, {2, 2}, {3, 0}}));

  auto favorites = all<PLFavorite>(context);
  ASSERT_EQ(favorites.size(), 2u);
  for (std::size_t i = 0; i < favorites.size(); ++i) {
    EXPECT_EQ(favorites[i]->type().longLongValue(), PLFavorite::kTypeBook);
    EXPECT_EQ(favorites[i]->token(), std::to_string(i + 2));
    EXPECT_EQ(favorites[i]->name(), "Book " + std::to_string(i + 2));
  }
  for (const char* key : kMigrationKeys) EXPECT_TRUE(migrationDate(key).isDate()) << key;

  // Each step ran once: the next launch adds no second favourite.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  controller.reset();
  controller = makeController();
  EXPECT_EQ(all<PLFavorite>(*controller->managedObjectContext()).size(), 2u);
}

TEST_F(DataStoreTest, StepThatCannotSaveStaysPendingForTheNextLaunch) {
  prepareStore([](platform::ManagedObjectContext& context) { addBook(context, 1, 2)->chapters()[0]->setChapterId(5); });
  auto services = this->services();
  services.coordinator = DataStore::persistentStoreCoordinator();
  services.coordinator->setSaveFailure(diskFull());
  auto controller = std::make_unique<BooksDataController>(services);
  EXPECT_TRUE(migrationDate(StoreMigrations::kChapterNumbersKey).isNil());
  EXPECT_TRUE(migrationDate(StoreMigrations::kDownloadDataKey).isNil());
  EXPECT_TRUE(migrationDate(StoreMigrations::kFavoritesKey).isDate());  // nothing to save there
  EXPECT_TRUE(log->logged(" $ Error saving context: disk full\n"));

  controller.reset();
  controller = makeController();
  for (const char* key : kMigrationKeys) EXPECT_TRUE(migrationDate(key).isDate()) << key;
}

TEST_F(DataStoreTest, StoreThatCannotBeOpenedIsLoggedAndTheControllerStillStarts) {
  std::filesystem::create_directories(storePath());  // a folder where the file belongs
  auto controller = makeController();
  EXPECT_TRUE(log->logged(" $ Error creating Persistent Store: "));
  EXPECT_TRUE(log->logged(" $ Error fetching orphan chapters: "));
  for (const char* key : kMigrationKeys) EXPECT_TRUE(migrationDate(key).isNil()) << key;
  EXPECT_FALSE(controller->getRecent().has_value());
}

TEST_F(DataStoreTest, ADamagedStoreIsReportedOnceMovedAsideAndTheHistoryComesAgain) {
  prepareStore([](platform::ManagedObjectContext& context) { addBook(context, 1, 2); });
  defaults->setInteger(57, ListeningHistory::kHistoryVersionKey);
  defaults->setObject(Value(platform::Date{1e9}), ListeningHistory::kLastSyncDateKey);
  {
    std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.write("not a store at all", 18);  // the header: SQLite refuses the file
  }
  auto controller = makeController();
  const auto lines = log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find(" $ Persistent Store damaged: ") != std::string::npos; }),
            1);
  ASSERT_EQ(log->errors().size(), 1u);
  EXPECT_EQ(log->errors()[0].code, 259);
  EXPECT_TRUE(std::filesystem::exists(storePath() + ".damaged"));
  EXPECT_TRUE(defaults->objectForKey(ListeningHistory::kHistoryVersionKey).isNil());
  EXPECT_TRUE(defaults->objectForKey(ListeningHistory::kLastSyncDateKey).isNil());
  // The application goes on with an empty store it can save to.
  addBook(*controller->managedObjectContext(), 9, 1);
  EXPECT_TRUE(controller->managedObjectContext()->save());
  EXPECT_FALSE(log->logged(" $ Error creating Persistent Store: "));
}

TEST_F(DataStoreTest, AStoreDamagedAfterACleanQuitIsReportedOnceAndTheBookComesAgain) {
  // The earlier run stored the book's fresh details and quit cleanly; then a page of the books' table
  // went bad on the disk.
  prepareStore([&](platform::ManagedObjectContext& context) {
    for (std::int64_t id = 1; id <= 300; ++id) addBook(context, id, 1);
    addBook(context, 1001, 3)->setLastLoadTime(platform::Date{clock->now()});
  });
  defaults->setInteger(57, ListeningHistory::kHistoryVersionKey);
  int page = -1;
  {
    sqlite3* db = nullptr;
    // Read-write, so that closing it takes its log away again and the store still looks cleanly closed.
    ASSERT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // The leaf holding the last books, the one just read.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pageno FROM dbstat WHERE name = 'Book' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    if (sqlite3_step(stmt) == SQLITE_ROW) page = sqlite3_column_int(stmt, 0) - 1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  ASSERT_GT(page, 0);
  ASSERT_FALSE(std::filesystem::exists(storePath() + "-wal"));
  {
    std::fstream file(storePath(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(page) * 4096);
    const std::string garbage(4096, '\xab');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  auto controller = makeController();  // the launch; the store opens without a word
  auto book = offMain([&] { return controller->getDetailsForBookId(1001); });
  ASSERT_TRUE(book);
  EXPECT_EQ(book->chapters().size(), 3u);
  EXPECT_EQ(requestCount("getbookdetails"), 1u);  // fetched again: the stored copy was lost
  // The history comes again from its start.
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return defaults->objectForKey(ListeningHistory::kHistoryVersionKey).integerValue() != 57; }));
  // The book is kept in the store that took the damaged one's place.
  EXPECT_EQ(offMain([&] { return controller->getDetailsForBookId(1001); }), book);
  EXPECT_EQ(requestCount("getbookdetails"), 1u);
  drainMainQueue();

  const auto lines = log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find(" $ Persistent Store damaged: ") != std::string::npos; }),
            1);
  ASSERT_EQ(log->errors().size(), 1u);
  EXPECT_EQ(log->errors()[0].code, 259);
  EXPECT_TRUE(std::filesystem::exists(storePath() + ".damaged"));
}

// Every connection opened meanwhile refuses SQLite's checks, as when another process holds the log's
// index locks just as a check starts.
int refuseChecks(void*, int action, const char* name, const char*, const char*, const char*) {
  const bool check = action == SQLITE_PRAGMA && name &&
                     (std::string_view(name) == "quick_check" || std::string_view(name) == "integrity_check");
  return check ? SQLITE_DENY : SQLITE_OK;
}
int installRefusal(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, &refuseChecks, nullptr);
  return SQLITE_OK;
}
struct ChecksRefused {
  ChecksRefused() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&installRefusal)); }
  ~ChecksRefused() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&installRefusal)); }
};

TEST_F(DataStoreTest, AStoreWhoseCheckCannotRunIsLoggedAndKept) {
  prepareStore([](platform::ManagedObjectContext& context) { addBook(context, 1, 2); });
  defaults->setInteger(57, ListeningHistory::kHistoryVersionKey);
  // A run killed with the store open leaves its log: the next launch checks the file.
  testspawn::SpawnOptions killedByItself;
  killedByItself.expectedSignals = {SIGKILL};
  const testspawn::Ending killed = testspawn::runForked(
      [&] {
        sqlite3* db = nullptr;
        sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; UPDATE Book SET title = 'Renamed';", nullptr, nullptr, nullptr);
        ::kill(::getpid(), SIGKILL);
        return 1;
      },
      killedByItself);
  ASSERT_TRUE(killed.signaled(SIGKILL));
  ASSERT_TRUE(std::filesystem::exists(storePath() + "-wal"));

  std::unique_ptr<BooksDataController> controller;
  {
    ChecksRefused refused;
    controller = makeController();
    // The launch's check and the one off the main thread: both say why, neither moves the store.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
      const auto lines = log->lines();
      return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
               return line.find(" $ Persistent Store not checked: ") != std::string::npos;
             }) == 2;
    }));
  }
  EXPECT_TRUE(log->logged("could not be checked: not authorized"));
  EXPECT_FALSE(log->logged(" $ Persistent Store damaged: "));
  EXPECT_TRUE(log->errors().empty());
  EXPECT_FALSE(std::filesystem::exists(storePath() + ".damaged"));
  auto books = all<PLBook>(*controller->managedObjectContext());
  ASSERT_EQ(books.size(), 1u);
  EXPECT_EQ(books[0]->title(), "Renamed");
  EXPECT_EQ(defaults->integerForKey(ListeningHistory::kHistoryVersionKey), 57);
}

TEST_F(DataStoreTest, TheListeningPlaceSavedAfterTheStoreWasReplacedDuringTheRunIsKept) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    for (std::int64_t id = 1; id <= 300; ++id) addBook(context, id, 1);
    addBook(context, 1001, 3);
  });
  auto controller = makeController();
  auto& context = *controller->managedObjectContext();
  // The book the player holds for the rest of the run.
  auto held = all<PLBook>(context, platform::Predicate::equal(PLBook::Key::bookID, 1001));
  ASSERT_EQ(held.size(), 1u);
  const auto book = held[0];

  // A page of the first books goes bad on the disk; the check off the main thread finds it.
  replaceTheStoreDuringTheRun(context);

  // The player records its place as it does on every pause.
  book->setCurrentChapter(2);
  book->setCurrentPosition(95.5);
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  EXPECT_FALSE(log->logged(" $ Error saving: "));
  drainMainQueue();

  // The next launch starts where the listener stopped.
  controller.reset();
  controller = makeController();
  auto again = all<PLBook>(*controller->managedObjectContext(), platform::Predicate::equal(PLBook::Key::bookID, 1001));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->currentChapter(), 2);
  EXPECT_EQ(again[0]->currentPosition(), 95.5);
  EXPECT_EQ(again[0]->title(), "Book 1001");
}

TEST_F(DataStoreTest, AfterAReplacementAHeldBookNeverWritesItsPlaceIntoAnotherProcesssBook) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    for (std::int64_t id = 1; id <= 300; ++id) addBook(context, id, 1);
    addBook(context, 1001, 3);
  });
  auto controller = makeController();
  auto& context = *controller->managedObjectContext();
  auto held = all<PLBook>(context, platform::Predicate::equal(PLBook::Key::bookID, 1001)).at(0);
  const std::int64_t heldKey = held->objectID().number();
  replaceTheStoreDuringTheRun(context);

  // Another process of the container opens the new file and imports books of its own: their keys
  // start above the ones still held here.
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  ASSERT_TRUE(coordinator->addSQLiteStore(storePath()));
  auto other = platform::ManagedObjectContext::mainQueueContext(coordinator);
  auto theirs = addBook(*other, 2002, 2);
  ASSERT_TRUE(other->save());
  EXPECT_GT(theirs->objectID().number(), heldKey);
  // One that does not keep to the file's sequence puts its book at the held key.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    const std::string sql = "INSERT INTO Book (_pk, bookID, title) VALUES (" + std::to_string(heldKey) +
                            ", 3003, 'Not yours')";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  held->setCurrentChapter(2);
  held->setCurrentPosition(95.5);
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  EXPECT_FALSE(log->logged(" $ Error saving: "));
  drainMainQueue();
  EXPECT_EQ(queryStore("SELECT bookID || ' ' || title || ' ' || coalesce(currentPosition, 'none') FROM Book "
                       "WHERE _pk = " + std::to_string(heldKey)),
            "3003 Not yours none");
  EXPECT_EQ(queryStore("SELECT title || ' ' || currentChapter || ' ' || currentPosition FROM Book WHERE bookID = 1001"),
            "Book 1001 2 95.5");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Book WHERE bookID = 2002 AND currentPosition IS NULL"), "1");
  // The held book answers to its new row, and the next place goes there too.
  held->setCurrentPosition(99.0);
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  drainMainQueue();
  EXPECT_EQ(queryStore("SELECT currentPosition FROM Book WHERE bookID = 1001"), "99.0");
  EXPECT_EQ(queryStore("SELECT coalesce(currentPosition, 'none') FROM Book WHERE bookID = 3003"), "none");
}

TEST_F(DataStoreTest, TheListeningPlaceSavedOnAHeldBookImportedAgainLandsOnTheOneRowTheScreensRead) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    for (std::int64_t id = 1; id <= 300; ++id) addBook(context, id, 1);
    addBook(context, 1001, 3)->setListenTime(600.0);
  });
  auto controller = makeController();
  auto& context = *controller->managedObjectContext();
  // The book the player holds for the rest of the run.
  auto held = all<PLBook>(context, platform::Predicate::equal(PLBook::Key::bookID, 1001));
  ASSERT_EQ(held.size(), 1u);
  const auto book = held[0];
  replaceTheStoreDuringTheRun(context);

  // The screens open the book again: the new store has none, so its details are fetched and imported.
  auto shown = offMain([&] { return controller->getDetailsForBookId(1001); });
  ASSERT_TRUE(shown);
  ASSERT_NE(shown, book);
  EXPECT_EQ(requestCount("getbookdetails"), 1u);
  // Then the player records its place on the record it holds.
  book->setCurrentChapter(2);
  book->setCurrentPosition(95.5);
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  drainMainQueue();
  EXPECT_FALSE(log->logged(" $ Error saving: "));

  // One row for the book: the imported details and chapters, the place, and what only the held record
  // still knew.
  EXPECT_EQ(queryStore("SELECT count(*) FROM Book WHERE bookID = 1001"), "1");
  EXPECT_EQ(queryStore("SELECT currentChapter || ' ' || currentPosition || ' ' || listenTime || ' ' || title FROM Book "
                       "WHERE bookID = 1001"),
            "2 95.5 600.0 Pride and Prejudice");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Chapter WHERE book = (SELECT _pk FROM Book WHERE bookID = 1001)"), "3");
  // The screens' query finds it, the record they show included, with the place.
  auto local = offMain([&] { return controller->localBookForId(1001); });
  ASSERT_EQ(local, shown);
  EXPECT_EQ(shown->currentChapter(), 2);
  EXPECT_EQ(shown->currentPosition(), 95.5);
  EXPECT_EQ(shown->chapters().size(), 3u);

  controller.reset();
  controller = makeController();
  auto again = all<PLBook>(*controller->managedObjectContext(), platform::Predicate::equal(PLBook::Key::bookID, 1001));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->currentPosition(), 95.5);
  EXPECT_EQ(again[0]->chapters().size(), 3u);
}

TEST_F(DataStoreTest, RecordsAnotherProcessDeletedStayDeletedAndABookImportedAgainStaysOneRow) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    addBook(context, 7, 2);
    auto eight = addBook(context, 8, 2);
    auto bookmark = context.insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    bookmark->setName("Here");
    bookmark->setPosition(10.0);
    bookmark->setBook(eight);
    bookmark->setChapter(eight->chapters()[1]);
  });
  // Two processes of the container, each with its store.
  auto a = openStore();
  auto b = openStore();
  auto heldEight = book(*a, 8);
  auto heldBookmark = all<PLBookmark>(*a).at(0);
  auto oldSeven = book(*b, 7);

  // B deletes the bookmark and book 8.
  b->deleteObject(all<PLBookmark>(*b).at(0));
  b->deleteObject(book(*b, 8));
  ASSERT_TRUE(b->save());
  // A, still holding both, saves a change to each.
  heldBookmark->setPosition(33.0);
  heldEight->setCurrentPosition(12.0);
  platform::Error error;
  ASSERT_TRUE(a->save(&error)) << error.description();
  EXPECT_EQ(queryStore("SELECT count(*) FROM Book WHERE bookID = 8"), "0");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Bookmark"), "0");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Chapter"), "2");  // book 7's
  EXPECT_TRUE(heldEight->isDeleted());
  EXPECT_TRUE(heldBookmark->isDeleted());

  // A deletes book 7 and imports it again; B saves its old copy.
  a->deleteObject(book(*a, 7));
  ASSERT_TRUE(a->save());
  addBook(*a, 7, 3)->setTitle("Seven again");
  ASSERT_TRUE(a->save());
  oldSeven->setCurrentPosition(40.0);
  ASSERT_TRUE(b->save(&error)) << error.description();
  EXPECT_EQ(queryStore("SELECT count(*) FROM Book WHERE bookID = 7"), "1");
  EXPECT_EQ(queryStore("SELECT title || ' ' || currentPosition FROM Book WHERE bookID = 7"), "Seven again 40.0");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Chapter"), "3");
  auto seen = book(*a, 7);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->chapters().size(), 3u);
}

TEST_F(DataStoreTest, ABookmarkOnABookAnotherProcessImportedAgainNamesItsNewChapterAndARefusalStopsNoLaterSave) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    addBook(context, 7, 3);
    addBook(context, 8, 2);
    auto list = context.insertNewObject<PLBookList>(PLBookList::kEntityName);
    list->setKey("theirs");
    list->setName("Theirs");
  });
  auto a = openStore();
  auto b = openStore();
  // A holds book 7 with its second chapter, and book 8, as the player would.
  auto heldSeven = book(*a, 7);
  auto heldChapter = heldSeven->chapters().at(1);
  auto heldEight = book(*a, 8);
  auto heldEightChapter = heldEight->chapters().at(0);
  // B deletes both; it imports book 7 again.
  b->deleteObject(book(*b, 7));
  b->deleteObject(book(*b, 8));
  ASSERT_TRUE(b->save());
  addBook(*b, 7, 3)->setTitle("Seven again");
  ASSERT_TRUE(b->save());

  struct Case {
    std::shared_ptr<PLBook> book;
    std::shared_ptr<PLChapter> chapter;
    const char* name;
    bool written;
  };
  const std::vector<Case> cases = {
      {heldSeven, heldChapter, "On the book made again", true},
      {heldEight, heldEightChapter, "On the deleted book", false},
  };
  std::vector<std::shared_ptr<PLBookmark>> marks;
  for (const auto& c : cases) {
    auto bookmark = a->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
    bookmark->setName(c.name);
    bookmark->setPosition(10.0);
    bookmark->setBook(c.book);
    bookmark->setChapter(c.chapter);
    marks.push_back(bookmark);
  }
  platform::Error error;
  ASSERT_TRUE(a->save(&error)) << error.description();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(queryStore("SELECT count(*) FROM Bookmark WHERE name = '" + std::string(cases[i].name) + "'"),
              cases[i].written ? "1" : "0");
    EXPECT_EQ(marks[i]->isDeleted(), !cases[i].written);
  }
  EXPECT_EQ(queryStore("SELECT b.title || ' ' || c.chapterId FROM Bookmark m JOIN Book b ON b._pk = m.book "
                       "JOIN Chapter c ON c._pk = m.chapter AND c.book = b._pk"),
            "Seven again 1");
  EXPECT_EQ(queryStore("SELECT count(*) FROM Bookmark WHERE book NOT IN (SELECT _pk FROM Book)"), "0");

  // A list renamed onto the key of B's list is refused; a later place saved on the book lands.
  auto mine = a->insertNewObject<PLBookList>(PLBookList::kEntityName);
  mine->setKey("mine");
  mine->setName("Mine");
  ASSERT_TRUE(a->save(&error)) << error.description();
  mine->setKey("theirs");
  EXPECT_FALSE(DataStore::save(*a));
  EXPECT_TRUE(log->logged("Error saving: "));
  auto seven = book(*a, 7);
  ASSERT_TRUE(seven);
  seven->setCurrentPosition(42.0);
  EXPECT_TRUE(DataStore::save(*a));
  EXPECT_EQ(queryStore("SELECT currentPosition FROM Book WHERE bookID = 7"), "42.0");
  EXPECT_EQ(queryStore("SELECT group_concat(key || '=' || name, ',') FROM (SELECT key, name FROM BookList ORDER BY key)"),
            "mine=Mine,theirs=Theirs");

  // The next launch reads the bookmark with its chapter.
  auto c = openStore();
  auto found = all<PLBookmark>(*c);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_NE(found[0]->chapter(), nullptr);
  EXPECT_EQ(found[0]->chapter()->chapterId(), 1);
  EXPECT_EQ(found[0]->chapter()->book(), found[0]->book());
}

// A review, a bookmark and a chapter are each a member of their book, whatever order the store writes
// their kinds in: made for a book another process deleted, none is written.
TEST_F(DataStoreTest, ANewRecordOfABookAnotherProcessDeletedIsNotWrittenWhateverItsKind) {
  prepareStore([&](platform::ManagedObjectContext& context) {
    addBook(context, 7, 2);
    addBook(context, 8, 1);
  });
  auto a = openStore();
  auto b = openStore();
  auto heldSeven = book(*a, 7);
  auto heldEight = book(*a, 8);
  b->deleteObject(book(*b, 7));
  ASSERT_TRUE(b->save());

  struct Case {
    const char* table;
    std::function<std::shared_ptr<platform::ManagedObject>(const std::shared_ptr<PLBook>&)> make;
  };
  const std::vector<Case> cases = {
      {PLReview::kEntityName,
       [&](const std::shared_ptr<PLBook>& of) {
         auto review = a->insertNewObject<PLReview>(PLReview::kEntityName);
         review->setToken("r" + std::to_string(of->bookID()));
         review->setTitle("A review");
         review->setBook(of);
         return std::static_pointer_cast<platform::ManagedObject>(review);
       }},
      {PLBookmark::kEntityName,
       [&](const std::shared_ptr<PLBook>& of) {
         auto bookmark = a->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
         bookmark->setName("Here");
         bookmark->setBook(of);
         return std::static_pointer_cast<platform::ManagedObject>(bookmark);
       }},
      {PLChapter::kEntityName,
       [&](const std::shared_ptr<PLBook>& of) {
         auto chapter = a->insertNewObject<PLChapter>(PLChapter::kEntityName);
         chapter->setChapterId(5);
         chapter->setTitle("Added");
         chapter->setBook(of);
         return std::static_pointer_cast<platform::ManagedObject>(chapter);
       }},
  };
  std::vector<std::pair<std::shared_ptr<platform::ManagedObject>, std::shared_ptr<platform::ManagedObject>>> made;
  for (const auto& c : cases) made.emplace_back(c.make(heldSeven), c.make(heldEight));
  platform::Error error;
  ASSERT_TRUE(a->save(&error)) << error.description();
  // The books of the new records in the file (chapter 5 is the new chapter); "none" for a record without one.
  auto inFile = [&](const Case& c) {
    const std::string table = c.table;
    return queryStore("SELECT group_concat(coalesce(b.bookID, 'none'), ',') FROM \"" + table +
                      "\" r LEFT JOIN Book b ON b._pk = r.book" +
                      (table == PLChapter::kEntityName ? " WHERE r.chapterId = 5" : ""));
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].table);
    EXPECT_EQ(inFile(cases[i]), "8");
    EXPECT_TRUE(made[i].first->isDeleted());
    EXPECT_FALSE(made[i].second->isDeleted());
  }
  EXPECT_TRUE(heldSeven->isDeleted());
  EXPECT_EQ(heldEight->reviews().size(), 1u);

  // The next launch reads the same.
  auto c = openStore();
  for (const auto& kind : cases) {
    SCOPED_TRACE(kind.table);
    EXPECT_EQ(inFile(kind), "8");
  }
  EXPECT_EQ(all<PLReview>(*c).size(), 1u);
  EXPECT_EQ(book(*c, 8)->chapters().size(), 2u);
}

TEST_F(DataStoreTest, DuplicatesOfAnOldFileKeepWhatTheListenerDidLastAndTheChapterOrder) {
  prepareStore([](platform::ManagedObjectContext&) {});
  // A file written before keys were unique.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(storePath().c_str(), &db), SQLITE_OK);
    const char* sql =
        "DROP INDEX Book_bookID; CREATE INDEX Book_bookID ON Book (bookID);"
        "DROP INDEX Chapter_unique0; CREATE INDEX Chapter_unique0 ON Chapter (book, chapterId);"
        "DROP INDEX BookList_key; CREATE INDEX BookList_key ON BookList (key);"
        // Book 1: the copy with more chapters holds the older place.
        "INSERT INTO Book (_pk, bookID, title, currentChapter, currentPosition, lastAccessMillis) VALUES"
        " (10, 1, 'One', 0, 100, 1000), (11, 1, 'One', 2, 2000, 5000);"
        "INSERT INTO Chapter (book, book_pos, chapterId, title) VALUES (10, 0, 0, 'a'), (10, 1, 1, 'b'),"
        " (10, 2, 2, 'c'), (10, 3, 3, 'd'), (10, 4, 4, 'e'), (11, 0, 0, 'a'), (11, 1, 1, 'b'), (11, 2, 2, 'c'),"
        " (11, 3, 3, 'd');"
        // Book 2: equal members, the lower key holds the older place.
        "INSERT INTO Book (_pk, bookID, title, currentChapter, currentPosition, lastAccessMillis) VALUES"
        " (20, 2, 'Two', 0, 100, 1000), (21, 2, 'Two', 0, 2000, 5000);"
        // Book 3: chapter 1 twice, the copy appended last with more values.
        "INSERT INTO Book (_pk, bookID, title) VALUES (30, 3, 'Three');"
        "INSERT INTO Chapter (_pk, book, book_pos, chapterId, title, link) VALUES (300, 30, 0, 0, 'zero', NULL),"
        " (301, 30, 1, 1, 'one', NULL), (302, 30, 2, 2, 'two', NULL), (303, 30, 3, 1, 'one', 'http://x/1');"
        // A list edited and not sent yet (stamped when it was edited), and its older synced copy.
        "INSERT INTO BookList (_pk, key, name, pendingUpload, version) VALUES (40, 'k', 'Synced', 0, 3),"
        " (41, 'k', 'Edited', 1, 9);";
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_close(db);
  }
  auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  platform::Error error;
  ASSERT_TRUE(coordinator->addSQLiteStore(storePath(), &error)) << error.description();
  auto context = platform::ManagedObjectContext::mainQueueContext(coordinator);

  struct Case {
    std::int64_t bookID;
    std::int64_t chapter;
    double position;
    double lastAccess;
    std::size_t chapters;
  };
  for (const Case& c : {Case{1, 2, 2000, 5000, 5}, Case{2, 0, 2000, 5000, 0}}) {
    SCOPED_TRACE(c.bookID);
    auto books = all<PLBook>(*context, platform::Predicate::equal(PLBook::Key::bookID, c.bookID));
    ASSERT_EQ(books.size(), 1u);
    EXPECT_EQ(books[0]->currentChapter(), c.chapter);
    EXPECT_EQ(books[0]->currentPosition(), c.position);
    EXPECT_EQ(books[0]->value(PLBook::Key::lastAccessMillis).doubleValue(), c.lastAccess);
    EXPECT_EQ(books[0]->chapters().size(), c.chapters);
  }
  auto three = all<PLBook>(*context, platform::Predicate::equal(PLBook::Key::bookID, 3)).at(0);
  std::vector<std::string> order;
  for (const auto& chapter : three->chapters()) order.push_back(chapter->title().value_or(""));
  EXPECT_EQ(order, (std::vector<std::string>{"zero", "one", "two"}));
  auto lists = all<PLBookList>(*context);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->name(), "Edited");
  EXPECT_TRUE(lists[0]->pendingUpload());
  // Its stamp comes from the same copy as the edit.
  EXPECT_EQ(lists[0]->version().longLongValue(), 9);
  EXPECT_EQ(queryStore("SELECT count(*) || ' ' || name || ' ' || pendingUpload || ' ' || version FROM BookList"),
            "1 Edited 1 9");
  // And the next launch reads the same.
  context.reset();
  coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
  ASSERT_TRUE(coordinator->addSQLiteStore(storePath(), &error)) << error.description();
  context = platform::ManagedObjectContext::mainQueueContext(coordinator);
  lists = all<PLBookList>(*context);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0]->name(), "Edited");
  EXPECT_EQ(lists[0]->version().longLongValue(), 9);
}

TEST_F(DataStoreTest, SaveDataSavesOnALaterTurnAndAFailureKeepsTheChanges) {
  auto controller = makeController();
  auto& context = *controller->managedObjectContext();
  auto book = addBook(context, 5, 1);
  controller->saveData();
  controller->saveData();
  EXPECT_TRUE(context.hasChanges());  // not yet: the save waits for the main queue
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));

  context.persistentStoreCoordinator()->setSaveFailure(diskFull());
  book->setTitle("Renamed");
  controller->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return log->logged(" $ Error saving: disk full"); }));
  EXPECT_TRUE(context.hasChanges());

  context.persistentStoreCoordinator()->setSaveFailure(std::nullopt);
  controller->deleteObject(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context.hasChanges(); }));
  EXPECT_TRUE(all<PLBook>(context).empty());
  EXPECT_TRUE(all<PLChapter>(context).empty());  // the book owns its chapters
}

TEST(DataStoreDeathTest, DeletingOffTheMainThreadStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DataStore store(std::make_shared<platform::PersistentStoreCoordinator>(recordModel()));
        std::thread([&] { store.deleteObject(nullptr); }).join();
      },
      "deleteObject: \\[NSThread isMainThread\\]");
}

// A store file from before the books kept the server places they saw (no such column) opens with its
// listening as it was; the first move of a place notes the server's listening time the record held, and
// the note is in the file.
TEST_F(DataStoreTest, AnOlderFileWithoutTheSeenPlacesOpensAndGainsThem) {
  prepareStore([](platform::ManagedObjectContext& context) {
    auto book = addBook(context, 1001, 3);
    book->setCurrentChapter(2);
    book->setCurrentPosition(50.0);
    book->setListenTime(60.0);
    book->setListenTimeSynced(true);
  });
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "ALTER TABLE \"Book\" DROP COLUMN \"serverPlaces\"", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto controller = makeController();
  installations->answer("install-1");
  const std::int64_t user = userOf(*controller);
  ASSERT_NE(user, 0);
  auto book = controller->localBookForId(1001);
  ASSERT_TRUE(book);
  EXPECT_EQ(book->currentChapter(), 2);
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 60.0);
  EXPECT_TRUE(book->serverPlaces().isNil());

  book->setCurrentChapter(0);
  book->setCurrentPosition(5.0);
  controller->placeChanged(*book);
  ASSERT_TRUE(controller->managedObjectContext()->save());
  controller.reset();
  const std::string stored = queryStore("SELECT hex(\"serverPlaces\") FROM \"Book\"");
  EXPECT_NE(stored, "");
  EXPECT_NE(stored, "(none)");
  controller = makeController();
  const platform::Value places = controller->localBookForId(1001)->serverPlaces();
  ASSERT_TRUE(places.isDictionary());
  // Kept for the owner the device issued its user.
  EXPECT_DOUBLE_EQ(places.asDictionary().get(std::to_string(ownerOf(user)))["listened"].doubleValue(), 60000.0);
}

}  // namespace
