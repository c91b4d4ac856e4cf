// The listener's place and listening time hold across relaunches and a sign-in, against the stand-in
// server on loopback with a real store. The launches before the last one run in child processes over
// the same container (store file, user defaults, keychain); the last one opens the files again here.
// - A seek made while the server could not be reached stands at the next launch, though another device
//   of the account posted meanwhile (a bookmark) with the place this device had seen, and it goes.
// - Listening not sent yet is added to another device's at the next launch, not lost, on both sides.
// - At a sign-in from the anonymous user, one book's listening of both users adds, and the place heard
//   here last stands where the account's place was one this device had seen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/account.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_bookmark.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/data/controller/data_controller_fixture.h"
#include "tests/platform/system/relaunch.h"
#include "tests/support/spawn.h"

using namespace app;
using datatest::Posts;

namespace {

using catalogue::Failure;

constexpr std::int64_t kBook = 1001;
const std::string kBookKey = std::to_string(kBook);
constexpr const char* kServerVariable = "PL_TEST_HISTORY_SERVER";
constexpr const char* kStepsVariable = "PL_TEST_HISTORY_STEPS";
constexpr double kWaitSeconds = 60;

// Runs a blocking call on a global queue while the main thread serves the main queue.
template <class F>
bool offMainQueue(F operation) {
  std::atomic<bool> done{false};
  std::atomic<bool> result{false};
  platform::DispatchQueue::global()->async([&] {
    result = static_cast<bool>(operation());
    done = true;
  });
  return testsupport::runMainLoopUntil([&] { return done.load(); }, kWaitSeconds) && result.load();
}

// What the listener does in one launch, one step a line, in words:
//   listen <chapter index> <position s> <seconds listened>   plays there for that long
//   seek <chapter index> <position s>                         moves there without listening
//   signin <name>                                             signs in to the account <name>
//   signout
// A place waits until the server took it or refused to take it for now. Whether every step ended.
bool perform(BooksDataController& controller, const std::string& steps) {
  std::istringstream lines(steps);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "listen" || verb == "seek") {
      std::int64_t chapter = 0;
      double position = 0, listened = 0;
      words >> chapter >> position;
      if (verb == "listen") words >> listened;
      auto book = controller.localBookForId(kBook);
      if (!book) return false;
      // As the player does: the place first, and the history told before the listening time grows.
      book->setCurrentChapter(chapter);
      book->setCurrentPosition(position);
      controller.placeChanged(*book);
      if (listened > 0) {
        controller.placeChanged(*book);
        book->recordListenTime(listened);
      }
      controller.saveData();
      controller.syncBooks();
      auto& pending = controller.pendingChanges();
      if (!testsupport::runMainLoopUntil(
              [&] { return !pending.isPending(PendingKind::place, kBookKey) || pending.isWaiting(PendingKind::place, kBookKey); },
              kWaitSeconds)) {
        return false;
      }
    } else if (verb == "signin") {
      std::string name;
      words >> name;
      Posts launchData(kPLLaunchDataNotification);
      controller.sendZuderuToken(name + "-token", name + "@example.com");
      if (!testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kWaitSeconds)) return false;
    } else if (verb == "signout") {
      controller.signOut();
    } else if (!verb.empty()) {
      return false;
    }
    // What the step left on the main queue (the records' notes and saves) runs before the next one.
    std::atomic<bool> drained{false};
    platform::DispatchQueue::main()->async([&] { drained = true; });
    if (!testsupport::runMainLoopUntil([&] { return drained.load(); }, kWaitSeconds)) return false;
    if (!testsupport::runMainLoopUntilGlobalQueuesIdle()) return false;
  }
  return true;
}

// A launch in a child process: the controller made as the application makes it over the container the
// parent named, a user and the book's details, the listener's steps, and a quit.
const platform::testing::RelaunchModes kChildModes = {
    {"launch",
     []() -> int {
       auto controller = apptest::childProcessController(std::getenv(kServerVariable));
       if (!offMainQueue([&] { return controller->getUser(); })) return 4;
       if (!offMainQueue([&] { return controller->getDetailsForBookId(platform::Value(kBook)); })) return 5;
       const bool done = perform(*controller, std::getenv(kStepsVariable));
       static_cast<void>(testsupport::runMainLoopUntilGlobalQueuesIdle());
       controller.reset();
       static_cast<void>(platform::UserDefaults::standardUserDefaults()->synchronize());
       return done ? 0 : 3;
     }},
};
[[maybe_unused]] const bool kChildModesRegistered = platform::testing::runRelaunchedModesAtStart(kChildModes);

class HistoryRelaunchTest : public datatest::DataControllerTest {
 protected:
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  // A device of its own for one case: its container, no controller.
  void freshDevice(const std::string& name) {
    controller.reset();
    server.clearBehaviours();
    const std::string root = environment_.containerRoot() + "/" + name;
    moveToDevice(root);
  }

  // A launch in a new process, whose steps all end; the server as the test set it meanwhile.
  void launchInChild(const std::string& steps) {
    controller.reset();
    defaults->synchronize();
    testspawn::SpawnOptions options;
    options.set = {{platform::testing::kRelaunchModeVariable, "launch"},
                   {platform::testing::kContainerVariable, platform::Container::root()},
                   {kServerVariable, server.baseUrl()},
                   {kStepsVariable, steps}};
    const testspawn::Ending ended = testspawn::run(testspawn::selfExecutable(), {"relaunched"}, options);
    ASSERT_TRUE(ended.exited(0)) << steps << " ended with " << ended.status;
    // The defaults the child wrote are read afresh.
    platform::UserDefaults::resetStandardUserDefaults();
    useAppDefaults();
  }

  // The next launch here, over the same files; its user and the book's details.
  void launchHere() {
    controller = makeController();
    installations->answer("install-1");
    ASSERT_NE(userOf(*controller), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(platform::Value(kBook)); }));
  }

  // Every way the book's waiting place could go, each try to its answer, until none waits (bounded).
  void settle() {
    auto& pending = controller->pendingChanges();
    for (int round = 0; round < 4 && pending.pendingCount() != 0; ++round) {
      controller->syncBooks();
      clock->advance(PendingChanges::kLongestRetrySeconds);
      drainMainQueue();
      EXPECT_TRUE(testsupport::runMainLoopUntil(
          [&] { return pending.pendingCount() == 0 || pending.isWaiting(PendingKind::place, kBookKey); },
          kOffMainTimeoutSeconds));
      EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
      drainMainQueue();
    }
    EXPECT_EQ(controller->pendingChanges().pendingCount(), 0u) << [&] {
      std::string left;
      for (const auto& change : controller->pendingChanges().changesOf(controller->currentOwner())) {
        left += change.kind + " " + change.key + " " + change.value.description() + "; ";
      }
      for (const auto& request : server.requests()) {
        if (request.endpoint == "postUserHistory" || request.endpoint == "getUserHistory") {
          left += request.endpoint + " " + std::to_string(request.status) + " " + request.body + "; ";
        }
      }
      return left;
    }();
  }

  // The launch data as the launch asks it (the server's newer history is pulled), then every upload.
  void launchData() {
    offMain([&] { controller->getLaunchData(); });
    drainMainQueue();
    settle();
  }

  std::optional<catalogue::HistoryEntry> serverEntry(std::int64_t user) {
    for (const auto& entry : server.state().history(user)) {
      if (entry.bookId == kBook) return entry;
    }
    return std::nullopt;
  }

  // What the book's record holds here: chapter index, position (s), listening time (s).
  struct Place {
    std::int64_t chapter;
    double position;
    double listened;
  };
  void expectRecord(const Place& expected) {
    auto book = controller->localBookForId(kBook);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->currentChapter(), expected.chapter);
    EXPECT_NEAR(book->currentPosition(), expected.position, 0.001);
    EXPECT_NEAR(book->listenTime().doubleValue(), expected.listened, 0.001);
  }
  // The server's entry, in the record's units.
  void expectServer(std::int64_t user, const Place& expected) {
    auto entry = serverEntry(user);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->chapter, expected.chapter + 1);
    EXPECT_EQ(entry->positionMillis, static_cast<std::int64_t>(expected.position * 1000));
    EXPECT_EQ(entry->timeMillis, static_cast<std::int64_t>(expected.listened * 1000));
  }

  std::unique_ptr<BooksDataController> controller;
};

// 60 s listened and taken at chapter 3, 50 s; the server cannot be reached; the listener seeks to
// chapter 1, 5 s without listening; another device of the account adds a bookmark, its post carrying
// the place this device had seen; a relaunch before or after the seek, and the launch data: the seek
// stands on the device and reaches the server, with the other device's bookmark kept.
TEST_F(HistoryRelaunchTest, AnOfflineSeekStandsAcrossARelaunchWhenAnotherDevicePostsTheSeenPlace) {
  struct Case {
    const char* name;
    bool seekBeforeRelaunch;
  };
  for (const Case& c : {Case{"relaunch after the seek", true}, Case{"relaunch before the seek", false}}) {
    SCOPED_TRACE(c.name);
    freshDevice(c.seekBeforeRelaunch ? "seek-then-relaunch" : "relaunch-then-seek");
    launchInChild("listen 2 50 60");
    if (c.seekBeforeRelaunch) {
      server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
      launchInChild("seek 0 5");
      launchHere();
    } else {
      launchHere();
      server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
      ASSERT_TRUE(perform(*controller, "seek 0 5"));
    }
    const std::int64_t user = controller->currentUid();
    expectServer(user, {2, 50, 60});
    server.state().postHistory(user, {{kBook, 60000, 3, 50000, std::vector<catalogue::Bookmark>{{"Other device", 2, 4000}}}});
    server.clearBehaviours();
    server.clearRequests();

    launchData();
    expectRecord({0, 5, 60});
    expectServer(user, {0, 5, 60});
    auto book = controller->localBookForId(kBook);
    ASSERT_EQ(book->bookmarks().size(), 1u);
    EXPECT_EQ(book->bookmarks()[0]->name(), "Other device");
    ASSERT_TRUE(serverEntry(user)->bookmarks);
    EXPECT_EQ(serverEntry(user)->bookmarks->size(), 1u);
    controller.reset();
  }
}

// 60 s listened and taken; the server cannot be reached; 30 s more; a relaunch; another device brings
// the server to 160 s; the launch data: 190 s on the device and on the server, at the other device's
// place (it had more listening time than this device's).
TEST_F(HistoryRelaunchTest, ListeningNotSentYetIsAddedAcrossARelaunch) {
  launchInChild("listen 0 10 60");
  server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
  launchInChild("listen 0 40 30");
  launchHere();
  const std::int64_t user = controller->currentUid();
  expectServer(user, {0, 10, 60});
  server.state().postHistory(user, {{kBook, 160000, 2, 20000, std::nullopt}});
  server.clearBehaviours();

  launchData();
  expectRecord({1, 20, 190});
  expectServer(user, {1, 20, 190});
}

// Account X listened on this device (taken), and signed out; after a relaunch the anonymous user
// listened (taken); the listener signs in to X. X holds both users' listening, at the place heard here
// last, since X's place on its server is one this device had seen. With X's listening still waiting
// at its sign-out (the server could not be reached), the same.
TEST_F(HistoryRelaunchTest, ASignInFromTheAnonymousUserAddsItsListeningOfABookToTheAccounts) {
  struct Case {
    const char* name;
    const char* account;    // X
    const char* taken;      // X's listening the server took
    const char* waiting;    // X's listening after that, which the server could not take before X signed out
    const char* anonymous;  // the anonymous user's listening, here
    Place expected;
  };
  const std::vector<Case> cases = {
      {"600 s and 10 s", "x1", "listen 2 50 600", nullptr, "listen 0 10 10", {0, 10, 610}},
      {"30 s and 100 s", "x2", "listen 2 20 30", nullptr, "listen 0 100 100", {0, 100, 130}},
      {"20 s taken, 10 s waiting and 100 s", "x3", "listen 2 20 20", "listen 2 30 10", "listen 0 100 100", {0, 100, 130}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshDevice(c.account);
    const std::string signIn = std::string("signin ") + c.account + "\n";
    if (c.waiting) {
      launchInChild(signIn + c.taken);
      server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
      launchInChild(std::string(c.waiting) + "\nsignout");
      server.clearBehaviours();
    } else {
      launchInChild(signIn + c.taken + "\nsignout");
    }
    launchHere();
    ASSERT_FALSE(controller->signedInUser());
    const std::int64_t anonymous = controller->currentUid();
    ASSERT_TRUE(perform(*controller, c.anonymous));
    ASSERT_TRUE(serverEntry(anonymous));

    ASSERT_TRUE(perform(*controller, signIn));
    const std::int64_t account = controller->currentUid();
    ASSERT_NE(account, anonymous);
    drainMainQueue();
    settle();
    launchData();
    expectRecord(c.expected);
    expectServer(account, c.expected);
    controller.reset();
  }
}

}  // namespace
