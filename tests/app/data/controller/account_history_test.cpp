// The account's history on this device, against the stand-in server on loopback with a real store: the
// history version belongs to the server user (a new user starts from 0 and pulls the account's whole
// history), a sign-in brings the account's launch data and history at once, and a pull asked before
// the device moved a book's place leaves that place as the device has it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "app/data/features/account.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_user.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;
using datatest::Posts;

namespace {

constexpr std::int64_t kPlayedBook = 1001;
constexpr std::int64_t kMovedBook = 1002;
constexpr std::int64_t kStarredBook = 1003;
constexpr const char* kAccountToken = "account-a-identity";
constexpr const char* kAccountEmail = "a@example.com";

class AccountHistoryTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
    uid = userOf(*controller);
    ASSERT_NE(uid, 0);
    for (std::int64_t id : {kPlayedBook, kMovedBook}) {
      ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(platform::Value(id)); }));
    }
    server.clearRequests();
  }
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  std::shared_ptr<PLBook> stored(std::int64_t id) { return controller->localBookForId(id); }

  // The listener moves the book's place as the player does: the record, the pending change, the save.
  void movePlace(std::int64_t id, std::int64_t chapter, double seconds) {
    auto book = stored(id);
    book->setCurrentChapter(chapter);
    book->setCurrentPosition(seconds);
    book->recordListenTime(seconds);
    controller->placeChanged(*book);
    controller->saveData();
  }

  // The place reaches the server (the sync's upload in the background) and the ledger lets it go.
  void syncPlace(std::int64_t id) {
    controller->syncBooks();
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return !controller->pendingChanges().isPending(PendingKind::place, std::to_string(id)); }));
    drainMainQueue();
  }

  std::optional<catalogue::HistoryEntry> serverEntry(std::int64_t user, std::int64_t book) {
    for (const auto& entry : server.state().history(user)) {
      if (entry.bookId == book) return entry;
    }
    return std::nullopt;
  }

  std::unique_ptr<BooksDataController> controller;
  std::int64_t uid = 0;
};

// Device B used the application anonymously (its version moved to 3, and it played a book) before it
// signs in to account A, whose history is at a lower version: the pull starts from 0, brings A's
// places and bookmarks, and the screens are told, with A's favourites and lists, without a relaunch.
TEST_F(AccountHistoryTest, ASignInBringsTheAccountsWholeHistoryFavouritesAndListsAtOnce) {
  auto& state = server.state();
  const catalogue::User account = state.registerUser();
  state.exchangeIdentity(account.uid, catalogue::IdentityProvider::zuderu, kAccountToken);
  state.postHistory(account.uid, {{kPlayedBook, 25000, 2, 25000, std::vector<catalogue::Bookmark>{{"Ball", 2, 2500}}},
                                  {kMovedBook, 4000, 1, 4000, std::nullopt}});
  ASSERT_TRUE(state.starBook(account.uid, kStarredBook));
  ASSERT_EQ(state.postList(account.uid, catalogue::BookList{.key = "list-of-a", .name = "Evenings", .ownerUid = account.uid,
                                                           .version = 1, .books = {kPlayedBook}}),
            catalogue::ListPost::stored);

  // Anonymous listening: one place already synced, one moved since and not sent yet.
  movePlace(kPlayedBook, 0, 9.3);
  syncPlace(kPlayedBook);
  ASSERT_EQ(serverEntry(uid, kPlayedBook)->positionMillis, 9300);
  controller->setHistoryVersion(3);
  server.setBehaviour("postUserHistory", {.held = true});
  movePlace(kMovedBook, 0, 30.0);
  controller->syncBooks();
  ASSERT_TRUE(server.waitForRequests("postUserHistory", 1, std::chrono::seconds(30)));
  // The pull each place makes before its post (the synced one's and this one's) is logged too.
  ASSERT_TRUE(server.waitForRequests("getUserHistory", 2, std::chrono::seconds(30)));
  server.clearRequests();

  Posts logins(kPLLoginNotification);
  Posts launchData(kPLLaunchDataNotification);
  controller->sendZuderuToken(kAccountToken, kAccountEmail);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() == 1; }, kOffMainTimeoutSeconds));
  EXPECT_EQ(logins.count(), 1);
  drainMainQueue();

  EXPECT_EQ(controller->currentUid(), account.uid);
  const auto pulls = server.requests("getUserHistory");
  ASSERT_FALSE(pulls.empty());
  EXPECT_EQ(pulls.front().item("ver")->value, "0") << "a new user's history starts from its beginning";
  EXPECT_EQ(controller->getHistoryVersion(), state.historyVersion(account.uid));

  // A place synced before the sign-in takes the account's (one this device had not seen, with more
  // listening time), with its bookmarks; the anonymous user's 9.3 s are added to the account's 25 s.
  auto played = stored(kPlayedBook);
  EXPECT_EQ(played->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(played->currentPosition(), 25.0);
  EXPECT_NEAR(played->listenTime().doubleValue(), 34.3, 0.001);
  ASSERT_EQ(played->bookmarks().size(), 1u);
  EXPECT_EQ(played->bookmarks()[0]->name(), "Ball");
  // A place moved on the device and not sent yet stays the device's.
  EXPECT_DOUBLE_EQ(stored(kMovedBook)->currentPosition(), 30.0);

  bool starred = false;
  for (const auto& favorite : controller->getFavorites()) starred = starred || favorite->token() == std::to_string(kStarredBook);
  EXPECT_TRUE(starred);
  bool listed = false;
  for (const auto& list : controller->userBookListsForQuery(std::nullopt)) listed = listed || list->key() == "list-of-a";
  EXPECT_TRUE(listed);

  // What the device syncs next does not put its anonymous place over the account's.
  server.release("postUserHistory");
  controller->syncBooks();
  drainMainQueue();
  EXPECT_EQ(serverEntry(account.uid, kPlayedBook)->positionMillis, 25000);
}

// A new server user on this device, however it came, holds no version: its first pull starts from 0.
TEST_F(AccountHistoryTest, EveryNewUserStartsFromVersionZero) {
  struct Case {
    const char* name;
    std::function<void()> replaceUser;
  };
  const std::vector<Case> cases = {
      {"sign-out", [&] { controller->signOut(); }},
      {"session refused", [&] { server.state().forgetUsers(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = controller->currentUid();
    controller->setHistoryVersion(7);
    // Past the guard that keeps registrations 20 s apart.
    clock->advance(Account::kRegistrationGuardSeconds + 1);
    c.replaceUser();
    server.clearRequests();
    offMain([&] { controller->getLaunchData(); });
    EXPECT_NE(controller->currentUid(), before);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return controller->pendingChanges().pendingCount() == 0; },
                                              kOffMainTimeoutSeconds));
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    // Nothing of the user before: the new user's version is what its own server holds (after a refused
    // anonymous user, what the device sent again under the new one).
    const std::int64_t own = server.state().historyVersion(controller->currentUid());
    EXPECT_EQ(controller->getHistoryVersion(), own);
    if (std::string(c.name) == "sign-out") {
      EXPECT_EQ(own, 0);
    }
    server.state().postHistory(controller->currentUid(), {{kPlayedBook, 1000, 1, 1000, std::nullopt}});
    offMain([&] { controller->getLaunchData(); });
    // The launch's pull; after a refused anonymous user, its records sent again under the new one each
    // read the server's first (pulled before posted), from the same start.
    const auto pulls = server.requests("getUserHistory");
    ASSERT_GE(pulls.size(), 1u);
    if (std::string(c.name) == "sign-out") {
      EXPECT_EQ(pulls.size(), 1u);
    }
    EXPECT_EQ(pulls.front().item("ver")->value, "0");
    EXPECT_EQ(controller->getHistoryVersion(), own + 1);
  }
}

// The launch pull's answer is made, then held on its way back while the device plays on: applied late,
// it leaves the place with more listening time as the device has it, which goes next. Without a move,
// the server's stands.
TEST_F(AccountHistoryTest, APullAskedBeforeTheDeviceMovedThePlaceLeavesIt) {
  struct Case {
    const char* name;
    bool moved;
    double position;  // what the device holds afterwards
    double listened;
  };
  for (const Case& c : {Case{"moved since", true, 19.0, 19.0}, Case{"not moved", false, 8.0, 8.0}}) {
    SCOPED_TRACE(c.name);
    controller->setHistoryVersion(server.state().historyVersion(uid));
    server.state().postHistory(uid, {{kPlayedBook, 8000, 1, 8000, std::nullopt}});
    server.clearRequests();
    server.setBehaviour("getUserHistory", {.heldAnswer = true});
    std::atomic<bool> done{false};
    platform::DispatchQueue::global()->async([&] {
      controller->getLaunchData();
      done = true;
    });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("getUserHistory") == 1; }));
    auto book = stored(kPlayedBook);
    book->setListenTime(0.0);
    if (c.moved) movePlace(kPlayedBook, 0, 19.0);
    server.release("getUserHistory");
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, kOffMainTimeoutSeconds));
    drainMainQueue();
    server.clearBehaviours();
    // The place goes after a pull of its own, which finds the server's older place.
    if (c.moved) {
      syncPlace(kPlayedBook);
      EXPECT_EQ(serverEntry(uid, kPlayedBook)->positionMillis, 19000);
    }
    EXPECT_EQ(book->currentChapter(), 0);
    EXPECT_DOUBLE_EQ(book->currentPosition(), c.position);
    EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), c.listened);
    // Nothing of the older answer goes back up.
    controller->syncBooks();
    drainMainQueue();
    EXPECT_EQ(serverEntry(uid, kPlayedBook)->positionMillis, static_cast<std::int64_t>(c.position * 1000));
  }
}

// The device seeks without listening; its post reaches the server, which holds it, while a launch pull
// is asked and answered with the place before the seek; the post is taken, then that answer arrives:
// with no more listening than the seek the server took, it leaves the seek, on the device and on the
// server.
TEST_F(AccountHistoryTest, APullAnsweredBeforeTheServerTookASeekLeavesTheSeek) {
  // The server a version ahead with the same place, and the launch data asked off the main thread.
  const auto launchData = [&](std::atomic<bool>& done) {
    controller->setHistoryVersion(server.state().historyVersion(uid));
    server.state().postHistory(uid, {{kPlayedBook, 8000, 1, 8000, std::nullopt}});
    platform::DispatchQueue::global()->async([&] {
      controller->getLaunchData();
      done = true;
    });
  };
  // The server's place becomes the device's.
  std::atomic<bool> first{false};
  launchData(first);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return first.load(); }, kOffMainTimeoutSeconds));
  drainMainQueue();
  auto book = stored(kPlayedBook);
  ASSERT_DOUBLE_EQ(book->currentPosition(), 8.0);

  server.clearRequests();
  server.setBehaviour("postUserHistory", {.held = true});
  book->setCurrentPosition(30.0);
  controller->placeChanged(*book);
  controller->saveData();
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") == 1; }));
  server.setBehaviour("getUserHistory", {.heldAnswer = true});
  std::atomic<bool> done{false};
  launchData(done);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("getUserHistory") == 2; }));
  server.release("postUserHistory");
  const std::string key = std::to_string(kPlayedBook);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->pendingChanges().isPending(PendingKind::place, key); }));
  ASSERT_EQ(serverEntry(uid, kPlayedBook)->positionMillis, 30000);
  server.release("getUserHistory");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, kOffMainTimeoutSeconds));
  drainMainQueue();
  server.clearBehaviours();

  EXPECT_EQ(book->currentChapter(), 0);
  EXPECT_DOUBLE_EQ(book->currentPosition(), 30.0);
  EXPECT_DOUBLE_EQ(book->listenTime().doubleValue(), 8.0);
  controller->syncBooks();
  drainMainQueue();
  EXPECT_EQ(serverEntry(uid, kPlayedBook)->positionMillis, 30000);
  EXPECT_FALSE(controller->pendingChanges().isPending(PendingKind::place, key));
}

}  // namespace
