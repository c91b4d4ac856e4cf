// What the device owes an account survives a kill at any moment: a child process runs the application's
// data controller over a real store file, keychain and user defaults and is killed (SIGKILL) at moments
// swept across one step (a sign-in from its start to its end; a hand-over while the anonymous user's
// upload is on its way; the restore of a refused list change); the test then opens the same files as the
// next launch would and counts the runs, the records lost and the records that reached another user.
//
// Each loop makes PELLORAN_TEST_KILL_RUNS runs (default 10, so the suite stays quick on a loaded,
// sanitized machine); the counts are printed, and a count above zero fails.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_favorite.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/platform/system/relaunch.h"
#include "tests/support/spawn.h"

using namespace app;
using datatest::Posts;

namespace {

using catalogue::Failure;

constexpr std::int64_t kBook = 1001;
constexpr std::int64_t kAccountsOwnBook = 1002;
const std::string kBookKey = std::to_string(kBook);
constexpr const char* kServerVariable = "PL_TEST_KILL_SERVER";
constexpr const char* kAccountVariable = "PL_TEST_KILL_ACCOUNT";
constexpr const char* kListVariable = "PL_TEST_KILL_LIST";
constexpr double kChildWaitSeconds = 60;

int runs() {
  const char* given = std::getenv("PELLORAN_TEST_KILL_RUNS");
  return given ? std::max(1, std::atoi(given)) : 10;
}

// The child's controller, made as the application makes it, over the container the parent named.
std::unique_ptr<BooksDataController> childController() {
  return apptest::childProcessController(std::getenv(kServerVariable));
}

// Tells the parent the step begins; the parent's kill may come from here on.
void stepBegins() {
  std::printf("step\n");
  std::fflush(stdout);
}

const platform::testing::RelaunchModes kChildModes = {
    // Signs in to the account named by the environment and waits for its launch data.
    {"sign-in",
     []() -> int {
       auto controller = childController();
       std::atomic<bool> launched{false};
       auto& center = platform::NotificationCenter::defaultCenter();
       center.addObserverForName(kPLLaunchDataNotification, nullptr, nullptr,
                                 [&](const platform::Notification&) { launched = true; });
       const std::string account = std::getenv(kAccountVariable);
       stepBegins();
       controller->sendZuderuToken(account + "-token", account + "@example.com");
       const bool done = testsupport::runMainLoopUntil([&] { return launched.load(); }, kChildWaitSeconds);
       std::_Exit(done ? 0 : 3);
     }},
    // Stars the book as the anonymous user (its answer is slow) and signs in while the star is on its way.
    {"hand-over",
     []() -> int {
       auto controller = childController();
       auto book = controller->localBookForId(kBook);
       if (!book) std::_Exit(4);
       std::atomic<bool> launched{false};
       platform::NotificationCenter::defaultCenter().addObserverForName(
           kPLLaunchDataNotification, nullptr, nullptr, [&](const platform::Notification&) { launched = true; });
       const std::string account = std::getenv(kAccountVariable);
       stepBegins();
       controller->starBook(book);
       controller->sendZuderuToken(account + "-token", account + "@example.com");
       const bool done = testsupport::runMainLoopUntil(
           [&] { return launched.load() && controller->pendingChanges().pendingCount() == 0; }, kChildWaitSeconds);
       std::_Exit(done ? 0 : 3);
     }},
    // Renames the list; the server refuses the change for good, and the device restores its copy.
    {"refused-list",
     []() -> int {
       auto controller = childController();
       const std::string key = std::getenv(kListVariable);
       auto list = controller->localBookListForKey(key);
       if (!list) std::_Exit(4);
       std::atomic<bool> told{false};
       platform::NotificationCenter::defaultCenter().addObserverForName(
           kPLChangeRefusedNotification, nullptr, nullptr, [&](const platform::Notification&) { told = true; });
       stepBegins();
       list->setName("Renamed");
       if (!controller->managedObjectContext()->save()) std::_Exit(5);
       const bool done = testsupport::runMainLoopUntil([&] { return told.load() && list->name() == "Road trip"; },
                                                       kChildWaitSeconds);
       std::_Exit(done ? 0 : 3);
     }},
    // Stars the book (the server refuses it for good) or saves a list under another user's key (refused
    // as well), and ends at the moment the refusal is told: nothing after the telling runs.
    {"refused-at-telling",
     []() -> int {
       auto controller = childController();
       platform::NotificationCenter::defaultCenter().addObserverForName(
           kPLChangeRefusedNotification, nullptr, nullptr, [](const platform::Notification&) { std::_Exit(0); });
       const char* listKey = std::getenv(kListVariable);
       stepBegins();
       if (listKey) {
         auto list = controller->newBookList();
         list->setKey(listKey);
         list->setName("Mine");
         list->setIsOwned(true);
         list->setBookIds({kBook});
         if (!controller->managedObjectContext()->save()) std::_Exit(5);
       } else {
         auto book = controller->localBookForId(kBook);
         if (!book) std::_Exit(4);
         controller->starBook(book);
       }
       testsupport::runMainLoopUntil([] { return false; }, kChildWaitSeconds);
       std::_Exit(3);
     }},
};
[[maybe_unused]] const bool kChildModesRegistered = platform::testing::runRelaunchedModesAtStart(kChildModes);

class AccountKillTest : public datatest::DataControllerTest {
 protected:
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  // A fresh device: its own container, no controller.
  void freshDevice(int run) {
    controller.reset();
    const std::string root = base_ + "/run-" + std::to_string(run) + "-" + std::to_string(++devices_);
    moveToDevice(root);
  }

  // A launch on this device: the controller made, its installation identifier answered.
  void openDevice() {
    controller = makeController();
    installations->answer("install-1");
  }

  // Runs the child in `mode` and kills it `afterMillis` after it says its step begins (never, when
  // negative); answers how long the step took when it was not killed.
  double runChild(const std::string& mode, const std::map<std::string, std::string>& more, int afterMillis) {
    controller.reset();
    defaults->synchronize();
    testspawn::SpawnOptions options;
    options.outputPipe = true;
    options.set = {{platform::testing::kRelaunchModeVariable, mode},
                   {platform::testing::kContainerVariable, platform::Container::root()},
                   {kServerVariable, server.baseUrl()}};
    for (const auto& [name, value] : more) options.set[name] = value;
    if (afterMillis >= 0) options.expectedSignals = {SIGKILL};
    testspawn::Child child(testspawn::selfExecutable(), {"relaunched"}, options);
    EXPECT_TRUE(child.started());
    std::string line;
    do {
      line = child.readLine();
    } while (!line.empty() && line.find("step") == std::string::npos);
    const auto began = std::chrono::steady_clock::now();
    if (afterMillis >= 0) {
      // The moment of the kill is what the loop sweeps; nothing waits on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(afterMillis));
      child.signal(SIGKILL);
    }
    const auto ended = child.wait(kChildWaitSeconds);
    EXPECT_TRUE(ended.has_value());
    if (afterMillis < 0) {
      EXPECT_TRUE(ended && ended->exited(0)) << mode << " ended with " << (ended ? ended->status : -1);
    }
    // The defaults the child wrote are read afresh.
    platform::UserDefaults::resetStandardUserDefaults();
    useAppDefaults();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }

  std::int64_t signIn(const std::string& account) {
    Posts launchData(kPLLaunchDataNotification);
    controller->sendZuderuToken(account + "-token", account + "@example.com");
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
    drainMainQueue();
    return controller->currentUid();
  }

  void signOut() {
    controller->signOut();
    clock->advance(Account::kRegistrationGuardSeconds + 1);
  }

  void star(std::int64_t bookID) {
    auto book = controller->localBookForId(bookID);
    if (!book) book = offMain([&] { return controller->getDetailsForBookId(bookID); });
    ASSERT_TRUE(book);
    controller->starBook(book);
  }

  // How many lists of `user` the server holds under that name, not deleted.
  std::size_t listsNamed(std::int64_t user, const std::string& name) {
    const auto lists = server.state().ownLists(user);
    return static_cast<std::size_t>(std::count_if(lists.begin(), lists.end(), [&](const catalogue::BookList& list) {
      return list.name == name && !list.deleted;
    }));
  }

  bool starredOnServer(std::int64_t user, std::int64_t bookID = kBook) {
    for (const auto& starred : server.state().starredBooks(user)) {
      if (starred.id == bookID) return true;
    }
    return false;
  }

  // Every way a waiting change could go, until none waits (bounded).
  void settle() {
    for (int round = 0; round < 4; ++round) {
      controller->syncBooks();
      clock->advance(PendingChanges::kLongestRetrySeconds);
      EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
      drainMainQueue();
      if (controller->pendingChanges().pendingCount() == 0) break;
    }
  }

  // The sweep's moments: `count` kills spread over the step's duration (measured once, unkilled).
  static int momentOf(int run, int count, double stepMillis) {
    return static_cast<int>(stepMillis * (run + 0.5) / count);
  }

  void report(const char* loop, int total, int halfIdentities, int lost, int reachedAnother, int stranded) {
    std::printf("[kill loop] %s: %d runs, %d half identities, %d records lost, %d records reached another user, "
                "%d rows left to a user that is gone\n",
                loop, total, halfIdentities, lost, reachedAnother, stranded);
    EXPECT_EQ(halfIdentities, 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(reachedAnother, 0);
    EXPECT_EQ(stranded, 0);
  }

  std::unique_ptr<BooksDataController> controller;
  std::string base_ = environment_.useTemporaryContainer();
  int devices_ = 0;
};

// A device's anonymous user has starred a book and made a list; the account signing in has a star of its
// own on its server. Killed anywhere in the sign-in, the next launch finds the anonymous identity or the
// account's whole; the anonymous star and list reach the account (or, when the sign-in did not happen,
// the next account the listener signs in to), the list once, under a key of the account's, with no post
// refused; and the first account's own star never reaches the next one.
TEST_F(AccountKillTest, ASignInKilledAnywhereLeavesOneWholeIdentity) {
  const int count = runs();
  int halfIdentities = 0, lost = 0, reachedAnother = 0, stranded = 0, signedIn = 0, listTwice = 0, listRefused = 0;
  double stepMillis = 0;
  for (int run = -1; run < count; ++run) {
    SCOPED_TRACE(run);
    const std::string x = "account-x" + std::to_string(run + 2);
    const std::string y = "account-y" + std::to_string(run + 2);
    freshDevice(run + 1);
    openDevice();
    // The next account is known to the server already (a new one would take the caller's user).
    const std::int64_t yKnown = signIn(y);
    signOut();
    const std::int64_t xUid = signIn(x);
    star(kAccountsOwnBook);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(xUid, kAccountsOwnBook); },
                                              kOffMainTimeoutSeconds));
    signOut();
    const std::int64_t anonymous = userOf(*controller);
    star(kBook);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(anonymous); }, kOffMainTimeoutSeconds));
    // And an own list of the anonymous user's, posted: the one the listener signs in with.
    auto list = controller->newBookList();
    list->setName("Evenings");
    list->setIsOwned(true);
    list->setBookIds({kBook});
    ASSERT_TRUE(controller->managedObjectContext()->save());
    const std::string listKey = *list->key();
    list.reset();
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return server.state().list(listKey).has_value() && controller->pendingChanges().pendingCount() == 0; },
        kOffMainTimeoutSeconds));
    const std::size_t postsBefore = server.requests("postlist").size();
    const double took = runChild("sign-in", {{kAccountVariable, x}}, run < 0 ? -1 : momentOf(run, count, stepMillis));
    if (run < 0) {
      stepMillis = took;  // the unkilled run measures the step
      continue;
    }

    openDevice();
    const platform::Value stored = storedIdentity();
    const std::int64_t uid = storedUid();
    const bool asAnonymous = uid == anonymous && stored["account"].isNil();
    const bool asAccount = uid == xUid && stored["account"] == platform::Value(x + "@example.com");
    if (!asAnonymous && !asAccount) ++halfIdentities;
    if (asAccount) ++signedIn;
    settle();
    if (asAccount && !starredOnServer(xUid)) ++lost;
    // The anonymous user's list is the account's once, under a key of its own, and shown once.
    if (asAccount) {
      const std::size_t lists = listsNamed(xUid, "Evenings");
      if (lists == 0) ++lost;
      if (lists > 1) ++listTwice;
      if (controller->userBookListsForQuery(std::nullopt).size() != 1) ++listTwice;
    }
    // The listener then signs in to another account.
    const std::int64_t yUid = signIn(y);
    EXPECT_EQ(yUid, yKnown);
    settle();
    if (starredOnServer(yUid, kAccountsOwnBook)) ++reachedAnother;
    if (asAccount && starredOnServer(yUid)) ++reachedAnother;
    if (asAccount && listsNamed(yUid, "Evenings") != 0) ++reachedAnother;
    if (asAnonymous && !starredOnServer(yUid) && !starredOnServer(xUid)) ++lost;
    if (asAnonymous && listsNamed(yUid, "Evenings") + listsNamed(xUid, "Evenings") == 0) ++lost;
    if (asAnonymous && listsNamed(yUid, "Evenings") > 1) ++listTwice;
    if (controller->pendingChanges().pendingCountFor(ownerOf(anonymous)) != 0) ++stranded;
    // This run's list posts only: the server lives through every run.
    const auto posts = server.requests("postlist");
    for (std::size_t i = postsBefore; i < posts.size(); ++i) {
      if (posts[i].status != 403) continue;
      ++listRefused;
      std::printf("[kill loop] sign-in run %d: a list post refused: %s %.200s\n", run, posts[i].rawQuery.c_str(),
                  posts[i].body.c_str());
    }
  }
  std::printf("[kill loop] sign-in: %d lists made twice, %d list posts refused\n", listTwice, listRefused);
  EXPECT_EQ(listTwice, 0);
  EXPECT_EQ(listRefused, 0);
  std::printf("[kill loop] sign-in: %d of %d runs found the account signed in, the others the anonymous user\n", signedIn,
              count);
  report("sign-in", count, halfIdentities, lost, reachedAnother, stranded);
}

// The anonymous user's star is on its way (its answer slow) when the listener signs in: killed anywhere
// in that, the star ends on the account's server after the next launch (the sign-in done again when it
// had not happened), and no row is left to the anonymous user.
TEST_F(AccountKillTest, AHandedOverUploadOnItsWayReachesTheAccountAfterAKill) {
  const int count = runs();
  int halfIdentities = 0, lost = 0, reachedAnother = 0, stranded = 0;
  double stepMillis = 0;
  for (int run = -1; run < count; ++run) {
    SCOPED_TRACE(run);
    const std::string x = "account-h" + std::to_string(run + 2);
    freshDevice(run + 1);
    openDevice();
    const std::int64_t xUid = signIn(x);
    signOut();
    const std::int64_t anonymous = userOf(*controller);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    server.setBehaviour("star", {.delay = std::chrono::milliseconds(300)});
    const double took = runChild("hand-over", {{kAccountVariable, x}}, run < 0 ? -1 : momentOf(run, count, stepMillis));
    if (run < 0) {
      stepMillis = took;
      server.clearBehaviours();
      continue;
    }
    // The answer on its way when the child died still comes.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
      const auto requests = server.requests("star");
      return std::none_of(requests.begin(), requests.end(), [](const auto& request) { return request.status == 0; });
    }, kOffMainTimeoutSeconds));
    server.clearBehaviours();

    openDevice();
    const std::int64_t uid = storedUid();
    if (uid != anonymous && uid != xUid) ++halfIdentities;
    settle();
    // A sign-in that did not happen is done again, as the listener would.
    if (!controller->signedInUser()) signIn(x);
    settle();
    // A star the device shows must reach the account (one the kill came before was never made).
    bool shown = false;
    for (const auto& favorite : controller->getFavorites()) shown = shown || favorite->token() == kBookKey;
    if (shown && !starredOnServer(xUid)) ++lost;
    if (!shown && starredOnServer(anonymous)) ++lost;
    if (controller->pendingChanges().pendingCountFor(ownerOf(anonymous)) != 0) ++stranded;
  }
  report("hand-over on its way", count, halfIdentities, lost, reachedAnother, stranded);
}

// A list's rename is refused for good and the device restores the server's copy (its answer slow):
// killed anywhere in that, the next launch shows the server's name.
TEST_F(AccountKillTest, ARefusedListChangesRestoreIsDoneAfterAKill) {
  const int count = runs();
  int kept = 0;
  double stepMillis = 0;
  for (int run = -1; run < count; ++run) {
    SCOPED_TRACE(run);
    freshDevice(run + 1);
    openDevice();
    ASSERT_NE(userOf(*controller), 0);
    auto list = controller->newBookList();
    list->setName("Road trip");
    list->setIsOwned(true);
    list->setBookIds({kBook});
    ASSERT_TRUE(controller->managedObjectContext()->save());
    const std::string key = *list->key();
    // The list's change is recorded by a turn of the main queue after the save.
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return server.state().list(key).has_value() && controller->pendingChanges().pendingCount() == 0; },
        kOffMainTimeoutSeconds));
    list.reset();
    server.setBehaviour("postlist", {.failure = Failure::http500, .httpStatus = 422});
    server.setBehaviour("getlistdetails", {.delay = std::chrono::milliseconds(300)});
    const double took = runChild("refused-list", {{kListVariable, key}}, run < 0 ? -1 : momentOf(run, count, stepMillis));
    if (run < 0) {
      stepMillis = took;
      server.clearBehaviours();
      continue;
    }
    // The server goes on refusing the rename: a launch that sends it again is refused as well.
    server.clearBehaviours();
    server.setBehaviour("postlist", {.failure = Failure::http500, .httpStatus = 422});

    openDevice();
    settle();
    ASSERT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    server.clearBehaviours();
    auto after = controller->localBookListForKey(key);
    if (!after || after->name() != "Road trip") ++kept;
    EXPECT_EQ(server.state().list(key)->name, "Road trip");
  }
  std::printf("[kill loop] refused list restore: %d runs, %d ended with the refused name\n", count, kept);
  EXPECT_EQ(kept, 0);
}


// A star or a list refused for good (403) while the process ends as the refusal is told: the next
// launch undoes the change again and holds the telling until the screens listen, then tells it once; the
// launch after that tells nothing and the ledger is empty.
TEST_F(AccountKillTest, ARefusalRedoneAfterAKillIsToldOnceTheScreensListen) {
  const std::int64_t stranger = server.state().registerUser().uid;
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "list" : "star");
    freshDevice(list ? 1 : 0);
    openDevice();
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    std::map<std::string, std::string> more;
    if (list) {
      catalogue::BookList theirs;
      theirs.key = "THEIR-LIST";
      theirs.name = "Theirs";
      ASSERT_EQ(server.state().postList(stranger, theirs), catalogue::ListPost::stored);
      more[kListVariable] = theirs.key;
    } else {
      server.setBehaviour("star", {.failure = Failure::http500, .httpStatus = 403});
    }
    runChild("refused-at-telling", more, -1);
    server.clearBehaviours();

    Posts told(kPLChangeRefusedNotification);
    openDevice();
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    EXPECT_EQ(told.count(), 0) << "no screen listens yet";
    controller->screensListen();
    EXPECT_EQ(told.count(), 1);
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    if (list) {
      EXPECT_TRUE(controller->userBookListsForQuery(std::nullopt).empty());
      EXPECT_EQ(server.state().list("THEIR-LIST")->name, "Theirs");
    } else {
      EXPECT_TRUE(controller->getFavorites().empty());
    }

    controller.reset();
    openDevice();
    controller->screensListen();
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    EXPECT_EQ(told.count(), 1);
    EXPECT_TRUE(storedPendingChanges().empty());
  }
}

}  // namespace
