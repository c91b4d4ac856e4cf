// Changes the server has not taken yet, against the stand-in server on loopback holding one answer at a
// time: an answer clears only the change it was sent for, uploads of one record never overtake each
// other, a pull or launch answer asked before a change does not undo it, and what waits goes again soon
// after the server is back (the manual clock drives the backoff), also after a long absence; a quit
// does not wait for an upload the server holds, and the next launch sends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_favorite_change.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/pl_user.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/run_loop.h"
#include "platform/keychain/keychain.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/support/spawn.h"

using namespace app;

namespace {

using catalogue::Behaviour;
using catalogue::Failure;

class PendingChangesTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
    uid = userOf(*controller);
    ASSERT_NE(uid, 0);
    book = offMain([&] { return controller->getDetailsForBookId(1001); });
    ASSERT_TRUE(book && book->chapters().size() >= 2);
    server.clearRequests();
  }
  void TearDown() override {
    // Held calls are let go, so that nothing waits for the server while it stops.
    for (const char* endpoint : {"getUserHistory", "postUserHistory", "star", "unstar", "setnm", "startup"}) {
      server.release(endpoint);
    }
    book.reset();
    controller.reset();
    DataControllerTest::TearDown();
  }

  platform::ManagedObjectContext& context() { return *controller->managedObjectContext(); }
  PendingChanges& pending() { return controller->pendingChanges(); }

  void addBookmark(const std::string& name, int chapter, double position) {
    saveBookmark(*controller, book, name, static_cast<std::size_t>(chapter), position);
  }

  std::vector<std::string> localBookmarks() {
    std::vector<std::string> names;
    for (const auto& mark : book->bookmarks()) names.push_back(mark->name().value_or(""));
    return names;
  }

  std::vector<std::string> serverBookmarks() {
    for (const auto& entry : server.state().history(uid)) {
      if (entry.bookId != 1001 || !entry.bookmarks) continue;
      std::vector<std::string> names;
      for (const auto& mark : *entry.bookmarks) names.push_back(mark.name);
      return names;
    }
    return {};
  }

  // The bookmark names each history post carried, in the order the server received them.
  std::vector<std::vector<std::string>> postedBookmarks() {
    std::vector<std::vector<std::string>> posts;
    for (const auto& request : server.requests("postUserHistory")) {
      std::vector<std::string> names;
      const auto body = nlohmann::json::parse(request.body);
      for (const auto& mark : body["histories"][0]["bms"]) names.push_back(mark["name"]);
      posts.push_back(names);
    }
    return posts;
  }

  bool arrived(const std::string& endpoint, std::size_t count) {
    return testsupport::runMainLoopUntil([&] { return requestCount(endpoint) >= count; });
  }

  std::set<std::string> favoriteTokens() {
    std::set<std::string> tokens;
    for (const auto& favorite : controller->getFavorites()) tokens.insert(favorite->token().value_or(""));
    return tokens;
  }

  bool starredOnServer() {
    for (const auto& starred : server.state().starredBooks(uid)) {
      if (starred.id == 1001) return true;
    }
    return false;
  }

  // Runs `work` on a global queue; `done` turns true when it returns.
  void inBackground(std::function<void()> work, std::atomic<bool>& done) {
    platform::DispatchQueue::global()->async([work = std::move(work), &done] {
      work();
      done = true;
    });
  }

  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<PLBook> book;
  std::int64_t uid = 0;
};

// A change the server took whose end the store did not write is noted to end at the next launch. A
// launch whose store cannot be opened reads no rows, so it ends nothing and keeps the note: the launch
// after it ends the change and never sends it again (a second post would undo what the account did
// elsewhere since).
TEST_F(PendingChangesTest, AChangeTakenButNotEndedIsNotSentAgainAfterALaunchWithoutItsStore) {
  server.setBehaviour("setnm", {.failure = Failure::http500});
  controller->updateDisplayName("Taken elsewhere");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("displayName", ""); }));
  std::int64_t generation = 0;
  for (const auto& row : all<PLPendingChange>(context())) {
    if (row->kind() == "displayName") generation = row->generation();
  }
  ASSERT_NE(generation, 0);
  book.reset();
  controller.reset();
  // As a run leaves it when the server took the change and the store did not take its end.
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->setObject(platform::Array{platform::Value(generation)}, PendingChanges::kTakenKey);
  ASSERT_TRUE(defaults->synchronize());
  server.clearBehaviours();

  {
    // The documents folder is a file now: the store cannot be opened at this launch.
    const std::filesystem::path documents = platform::Container::documentsDirectory();
    std::filesystem::rename(documents, documents.string() + ".held");
    std::ofstream(documents) << "not a folder";
    controller = makeController();
    EXPECT_TRUE(controller->storeUnavailable());
    drainMainQueue();
    controller.reset();
    std::filesystem::remove(documents);
    std::filesystem::rename(documents.string() + ".held", documents);
  }
  const std::size_t before = requestCount("setnm");
  controller = makeController();
  installations->answer(std::nullopt);
  giveEveryChanceToSend(*controller);
  EXPECT_FALSE(pending().isWaiting("displayName", ""));
  EXPECT_EQ(requestCount("setnm"), before) << "the change the server took went again";
  EXPECT_FALSE(platform::UserDefaults::standardUserDefaults()->arrayForKey(PendingChanges::kTakenKey));
}

// The pull's answer was made before the bookmark was added: the bookmark's upload waits for it, and
// both the server's bookmark and the new one stay, on the device and on the server.
TEST_F(PendingChangesTest, ABookmarkAddedWhileAPullsAnswerIsOnItsWayGoesAfterItWithBoth) {
  server.state().postHistory(uid, {{1001, 5000, 1, 0, std::vector<catalogue::Bookmark>{{"Older", 1, 1000}}}});
  server.setBehaviour("getUserHistory", {.heldAnswer = true, .times = 1});
  std::atomic<bool> pulled{false};
  inBackground([&] { controller->getHistoryFromVersion(0); }, pulled);
  ASSERT_TRUE(arrived("getUserHistory", 1));

  // Its post would replace the server's list, which the pull is bringing: it waits for the pull.
  addBookmark("Mine", 1, 3);
  EXPECT_TRUE(pending().isPending("bookmarks", "1001"));
  EXPECT_EQ(requestCount("postUserHistory"), 0u);

  server.release("getUserHistory");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pulled.load(); }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverBookmarks() == std::vector<std::string>{"Older", "Mine"} && !pending().isPending("bookmarks", "1001");
  }));
  drainMainQueue();
  EXPECT_EQ(localBookmarks(), (std::vector<std::string>{"Older", "Mine"}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context().hasChanges(); }));
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedPendingChanges().empty(); }));
}

// A bookmark change pending (its upload refused) while a pull comes: the pull's list (another device's
// bookmark) is kept with this device's change laid over it, and both go when the server is back.
TEST_F(PendingChangesTest, APullLeavesBookmarksThatStillWaitForTheServer) {
  server.state().postHistory(uid, {{1001, 5000, 1, 0, std::vector<catalogue::Bookmark>{{"Older", 1, 1000}}}});
  server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
  addBookmark("Offline", 1, 3);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("bookmarks", "1001"); }));

  EXPECT_TRUE(offMain([&] { return controller->getHistoryFromVersion(0); }));
  drainMainQueue();
  EXPECT_EQ(localBookmarks(), (std::vector<std::string>{"Older", "Offline"}));

  // The pull's answer may have sent it once more, refused again; the next retry comes within the
  // longest wait.
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return pending().isWaiting("bookmarks", "1001") || !pending().isPending("bookmarks", "1001"); }));
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverBookmarks() == std::vector<std::string>{"Older", "Offline"} && !pending().isPending("bookmarks", "1001");
  }));
}

// Two changes in quick succession: the second upload waits for the first one's answer, so the server
// ends with the newer list, and nothing is left waiting.
TEST_F(PendingChangesTest, TwoBookmarkUploadsNeverOvertakeEachOther) {
  server.setBehaviour("postUserHistory", {.held = true, .times = 1});
  addBookmark("First", 0, 1);
  ASSERT_TRUE(arrived("postUserHistory", 1));
  addBookmark("Second", 1, 2);
  // Asked for twice more (a sync, a pause): still the one upload on its way.
  controller->sendPendingChanges();
  controller->sendPendingChanges();
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  drainMainQueue();
  EXPECT_EQ(requestCount("postUserHistory"), 1u);

  server.release("postUserHistory");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverBookmarks() == std::vector<std::string>{"First", "Second"} &&
           !pending().isPending("bookmarks", "1001") && !context().hasChanges();
  }));
  EXPECT_EQ(postedBookmarks(), (std::vector<std::vector<std::string>>{{"First"}, {"First", "Second"}}));
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedPendingChanges().empty(); }));
}

// Star, unstar and star again within one round trip, the last one refused: the first star's answer does
// not clear the newer change, which goes again when the server is back.
TEST_F(PendingChangesTest, StarUnstarStarWithTheLastRefusedEndsStarredEverywhere) {
  server.setBehaviour("star", {.held = true, .times = 1});
  controller->starBook(book);
  ASSERT_TRUE(arrived("star", 1));
  controller->starBook(book);
  controller->starBook(book);
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{"1001"});
  server.setBehaviour("star", {.failure = Failure::badGateway});
  server.release("star");

  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return requestCount("star") == 2 && server.requests("star")[1].status == 502 && pending().isWaiting("favorite", "1001");
  }));
  EXPECT_EQ(storedPendingChanges(), (std::map<std::string, platform::Value>{{"favorite 1001", true}}));

  server.clearBehaviours();
  clock->advance(PendingChanges::kFirstRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return requestCount("star") == 3 && !pending().isPending("favorite", "1001") && !context().hasChanges(); }));
  EXPECT_TRUE(starredOnServer());
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{"1001"});
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedPendingChanges().empty(); }));
}

// An unstar taken before a launch answer made earlier is read: the launch's favourites do not bring the
// favourite back.
TEST_F(PendingChangesTest, AnUnstarTakenBeforeAnOlderLaunchAnswerIsReadStaysUnstarred) {
  controller->starBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer() && !pending().isPending("favorite", "1001"); }));

  server.setBehaviour("startup", {.heldAnswer = true, .times = 1});
  std::atomic<bool> launched{false};
  inBackground([&] { controller->getLaunchData(); }, launched);
  ASSERT_TRUE(arrived("startup", 1));
  controller->starBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !starredOnServer() && !pending().isPending("favorite", "1001"); }));

  server.release("startup");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launched.load(); }));
  drainMainQueue();
  EXPECT_TRUE(favoriteTokens().empty());
  EXPECT_FALSE(starredOnServer());
}

// Two names saved while the first is on its way: the older answer does not clear the newer name, which
// goes after it; the server ends with the newer.
TEST_F(PendingChangesTest, TwoNamesInFlightEndWithTheNewerOnTheServer) {
  server.setBehaviour("setnm", {.held = true, .times = 1});
  controller->updateDisplayName("First");
  ASSERT_TRUE(arrived("setnm", 1));
  controller->updateDisplayName("Second");
  controller->sendPendingChanges();
  drainMainQueue();
  EXPECT_EQ(requestCount("setnm"), 1u);
  EXPECT_EQ(controller->displayName(), "Second");

  server.release("setnm");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !pending().isPending("displayName", "") && requestCount("setnm") == 2; }));
  EXPECT_EQ(server.requests("setnm")[1].item("nm")->value, "Second");
  EXPECT_EQ(server.state().user(uid)->displayName, "Second");
  EXPECT_EQ(controller->displayName(), "Second");
}

// What the server did not take goes again after 5 s, then after twice as long each time (at most 40 s);
// what found no server goes at once when another call of the server's is answered, what a busy server
// (5xx) turned away waits for its backoff.
TEST_F(PendingChangesTest, AChangeMadeOfflineGoesSoonAfterTheServerIsBack) {
  server.setBehaviour("setnm", {.failure = Failure::badGateway});
  controller->updateDisplayName("Offline");
  auto waitingAfter = [&](std::size_t calls) {
    return testsupport::runMainLoopUntil(
        [&] { return requestCount("setnm") == calls && pending().isWaiting("displayName", ""); });
  };
  ASSERT_TRUE(waitingAfter(1));

  // The retries come at 5, 10, 20 s after each failure.
  for (const double wait : {5.0, 10.0, 20.0}) {
    SCOPED_TRACE(wait);
    const std::size_t before = requestCount("setnm");
    clock->advance(wait - 0.5);
    drainMainQueue();
    ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    EXPECT_EQ(requestCount("setnm"), before);
    clock->advance(0.5);
    ASSERT_TRUE(waitingAfter(before + 1));
  }
  // The wait stops growing at 40 s.
  for (int i = 0; i < 5; ++i) {
    const std::size_t before = requestCount("setnm");
    clock->advance(PendingChanges::kLongestRetrySeconds);
    ASSERT_TRUE(waitingAfter(before + 1));
  }

  // A busy server answering another call brings nothing forward.
  server.setBehaviour("setnm", {.failure = Failure::badGateway});
  std::size_t before = requestCount("setnm");
  EXPECT_TRUE(offMain([&] { return controller->getGenres().has_value(); }));
  drainMainQueue();
  ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  EXPECT_EQ(requestCount("setnm"), before);

  // Unreachable (the connection ends mid-answer) at the next retry.
  server.setBehaviour("setnm", {.failure = Failure::drop});
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(waitingAfter(before + 1));

  // Back: the next call the server answers takes the waiting change along, without waiting for the clock.
  server.clearBehaviours();
  EXPECT_TRUE(offMain([&] { return controller->getGenres().has_value(); }));
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return !pending().isPending("displayName", "") && server.state().user(uid)->displayName == "Offline"; }));

  // And with no other call: the backoff alone brings a change made offline in 5 s.
  server.setBehaviour("star", {.failure = Failure::badGateway});
  controller->starBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("favorite", "1001"); }));
  server.clearBehaviours();
  clock->advance(PendingChanges::kFirstRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer() && !pending().isPending("favorite", "1001"); }));
}

// A store and settings left by an older build, with its own marks of what the server had not taken (a
// favourite change row, a book's and a list's flag, the name's setting): adopted as pending changes,
// the old marks cleared, and all sent with the next sync.
TEST_F(PendingChangesTest, MarksAnOlderBuildLeftBecomePendingChangesAndGo) {
  book.reset();
  controller.reset();
  prepareStore([](platform::ManagedObjectContext& context) {
    auto change = context.insertNewObject<PLFavoriteChange>(PLFavoriteChange::kEntityName);
    change->setToken("1001");
    change->setStarred(true);
    auto marked = all<PLBook>(context, platform::Predicate::equal("bookID", 1001)).at(0);
    marked->setBookmarksPendingUpload(true);
    auto list = context.insertNewObject<PLBookList>(PLBookList::kEntityName);
    list->setKey("OLD-LIST");
    list->setName("Kept");
    list->setIsOwned(true);
    list->setPendingUpload(true);
    list->setServerUpdate(true);  // written as the older build wrote its marks: not sent by this save
  });
  defaults->setObject("Old Name", Account::kDisplayNameKey);
  defaults->setBool(true, Account::kDisplayNamePendingKey);

  controller = makeController();
  EXPECT_EQ(pending().pendingCount(), 4u);
  EXPECT_TRUE(all<PLFavoriteChange>(context()).empty());
  EXPECT_TRUE(all<PLBook>(context(), platform::Predicate::equal("bookmarksPendingUpload", true)).empty());
  EXPECT_TRUE(all<PLBookList>(context(), platform::Predicate::equal("pendingUpload", true)).empty());
  EXPECT_TRUE(defaults->objectForKey(Account::kDisplayNamePendingKey).isNil());
  EXPECT_EQ(storedPendingChanges().size(), 4u);

  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }));
  EXPECT_TRUE(starredOnServer());
  EXPECT_TRUE(server.state().list("OLD-LIST"));
  EXPECT_EQ(server.state().user(uid)->displayName, "Old Name");
  const auto history = server.state().history(uid);
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const auto& entry) { return entry.bookId == 1001 && entry.bookmarks.has_value(); }));
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storedPendingChanges().empty(); }));
}

// The server is away for six minutes while nothing else asks it (the window idle); once it is back,
// the change that waited reaches it within a minute, on the backoff alone.
TEST_F(PendingChangesTest, AChangeGoesWithinAMinuteOfTheServersReturnAfterALongAbsence) {
  constexpr double kAbsenceSeconds = 6 * 60;
  constexpr double kStepSeconds = 1;
  const auto settle = [&] {
    drainMainQueue();
    ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  };
  server.setBehaviour("setnm", {.failure = Failure::badGateway});
  controller->updateDisplayName("Patient");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("displayName", ""); }));
  for (double away = 0; away < kAbsenceSeconds; away += kStepSeconds) {
    clock->advance(kStepSeconds);
    settle();
  }
  ASSERT_TRUE(pending().isPending("displayName", ""));
  const std::size_t triesWhileAway = requestCount("setnm");

  server.clearBehaviours();
  double waited = 0;
  while (pending().isPending("displayName", "") && waited < 60) {
    clock->advance(kStepSeconds);
    waited += kStepSeconds;
    settle();
  }
  EXPECT_FALSE(pending().isPending("displayName", "")) << "still waiting " << waited << " s after the return";
  EXPECT_EQ(server.state().user(uid)->displayName, "Patient");
  EXPECT_LE(triesWhileAway, 20u) << "a try every few seconds would load the server for nothing";
}

}  // namespace

namespace {

// A quit while the server holds an upload of a pending change: the process ends at once (the upload is
// cancelled, not waited for), the change stays in the store, and the next launch sends it. The quitting
// process is this program again, started with the server's address; it quits at SIGTERM, as the window
// does.
constexpr const char* kQuitChildVariable = "PL_TEST_QUIT_CATALOGUE";
constexpr double kLongestQuitSeconds = 1.5;
std::atomic<bool> quitAsked{false};

[[noreturn]] void runQuitChild(const std::string& catalogueURL) {
  std::signal(SIGTERM, [](int) { quitAsked = true; });
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->registerDefaults({{"famfriendly", true}, {"AUTO_ZUDERU_LOGIN", true}});
  // Kept for the rest of the process, which ends without destructors.
  static BooksDataController* const controller = new BooksDataController(BooksDataController::Services{
      .config = AppConfig{.catalogueServerURL = catalogueURL, .signingKey = AppConfig::kDefaultSigningKey},
      .defaults = defaults,
      .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
      .keychainService = apptest::kTestKeychainService,
      .appVersion = apptest::kTestAppVersion,
      .installations = nullptr,
      .history = nullptr,
      .notifications = &platform::NotificationCenter::defaultCenter(),
  });
  controller->updateDisplayName("Leaving");
  (void)platform::RunLoop::main().runUntil([] { return quitAsked.load(); }, 120);
  platform::exitAfterTermination(0);
}

class QuitChildStart : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    if (const char* catalogue = std::getenv(kQuitChildVariable)) runQuitChild(catalogue);
  }
};
[[maybe_unused]] const bool kQuitChildStartAppended = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new QuitChildStart);
  return true;
}();

class QuitTest : public datatest::DataControllerTest {};

TEST_F(QuitTest, AQuitWhileTheServerHoldsAnUploadEndsSoonAndTheNextLaunchSendsIt) {
  server.setBehaviour("setnm", {.held = true});
  testspawn::SpawnOptions options;
  options.set = {{kQuitChildVariable, server.baseUrl() + "/"}, {"PELLORAN_HOME", environment_.containerRoot()}};
  options.keepErrors = true;
  testspawn::Child child(testspawn::selfExecutable(), {"quit-child"}, options);
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("setnm") >= 1; }, 120)) << "no upload came";
  const auto quit = std::chrono::steady_clock::now();
  child.signal(SIGTERM);
  const auto ended = child.wait(30);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
  ASSERT_TRUE(ended) << "still running after the quit";
  EXPECT_TRUE(ended->exited(0)) << ended->status << "\n" << ended->errors;
  EXPECT_LT(took, kLongestQuitSeconds);
  EXPECT_EQ(ended->errors.find("still running"), std::string::npos) << ended->errors;
  // The clean quit folded the log into the file: the file alone holds every record.
  std::error_code noLog;
  const auto logSize = std::filesystem::file_size(storePath() + "-wal", noLog);
  EXPECT_TRUE(noLog || logSize == 0) << "the log still holds " << logSize << " bytes";
  const auto kept = storedPendingChanges();
  ASSERT_TRUE(kept.contains("displayName ")) << "the change is kept for the next launch";
  EXPECT_EQ(kept.at("displayName ").stringValue(), "Leaving");

  server.clearBehaviours();
  server.release("setnm");
  const std::size_t before = requestCount("setnm");
  auto controller = makeController();
  installations->answer(std::nullopt);  // the launch tasks begin, and their sync sends what waits
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return controller->pendingChanges().pendingCount() == 0; }, 30));
  const auto calls = server.requests("setnm");
  ASSERT_GT(calls.size(), before);
  EXPECT_EQ(calls.back().status, 200);
  EXPECT_EQ(calls.back().item("nm") ? calls.back().item("nm")->value.value_or("") : "", "Leaving");
  controller.reset();
}

}  // namespace
