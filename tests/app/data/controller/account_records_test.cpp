// What one account made on this device stays that account's, against the stand-in server on loopback
// with a real store: another account signed in after it neither sees nor posts its waiting bookmark and
// place (whether it pulls or bookmarks the same book), and the account gets both when it signs in here
// again; a post's answer speaks only for the user it was sent for; a list the launch data or a sign-in
// wrote is changed and posted by the listener's first save; of two places of a book the one with more
// listening time wins; a place refused for good is not posted again at the next launch; and a refusal
// that comes while the controller ends is not told to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "analytics/support/keychain_wrapper.h"
#include "app/data/features/account.h"
#include "app/data/features/account_records.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/pl_user.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/files.h"
#include "tests/app/data/controller/account_store_faults.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;
using datatest::Posts;

namespace {

using catalogue::Failure;

constexpr std::int64_t kBook = 1001;
// The item the analytics keeps in the application's keychain, as it reads it at a launch.
constexpr const char* kFirstOpenCounter = "_pfo";
constexpr const char* kBundleID = "org.pelloran.app";
const std::string kBookKey = std::to_string(kBook);

namespace {

// Who signs in: a Zuderu account (by its e-mail) or an Apple account (its label, and the user identifier
// its credential carries).
struct SignInAs {
  bool apple;
  std::string token;
  std::string label;  // the Zuderu e-mail, or the Apple label
  std::string user;   // Apple only
};

}  // namespace

class AccountRecordsTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    server.clearRequests();
  }
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  PendingChanges& pending() { return controller->pendingChanges(); }
  std::int64_t uid() { return userOf(*controller); }
  // A device of its own: the controller made anew over a fresh container at `root`, with its own user
  // defaults and key store.
  void startDevice(const std::string& root) {
    controller.reset();
    moveToDevice(root);
    controller = makeController();
  }

  std::shared_ptr<PLBook> book() { return controller->localBookForId(kBook); }

  // Signs in with an identity token that names its own account, and waits for the account's launch
  // data; answers the account's server user.
  std::int64_t signIn(const std::string& token, const std::string& email) {
    Posts launchData(kPLLaunchDataNotification);
    controller->sendZuderuToken(token, email);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
    drainMainQueue();
    EXPECT_EQ(controller->signedInUser(), email);
    noteOwner(*controller);
    return controller->currentUid();
  }
  // Signs in as the card signs `who` in, and waits for the account's launch data; answers the account's
  // server user.
  std::int64_t signInAs(const SignInAs& who) {
    if (!who.apple) return signIn(who.token, who.label);
    Posts launchData(kPLLaunchDataNotification);
    controller->sendAppleToken(platform::Data(who.token.begin(), who.token.end()), who.label, who.user);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
    drainMainQueue();
    EXPECT_EQ(controller->signedInUser(), who.label);
    noteOwner(*controller);
    return controller->currentUid();
  }

  // The book starred while the server turns stars away, with a "Resume" mark, until the star waits.
  void starWaitingWithAResumeMark() {
    server.setBehaviour("star", {.failure = Failure::badGateway});
    controller->starBook(book());
    book()->setLastAccessMillis(1.7e12);
    controller->saveData();
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return requestCount("star") > 0 && pending().isWaiting(PendingKind::favorite, kBookKey); },
        kOffMainTimeoutSeconds));
  }

  void signOut() {
    controller->signOut();
    // The next user's registration need not wait for the guard of the last one's.
    clock->advance(Account::kRegistrationGuardSeconds + 1);
  }

  // The listener moves the book's place as the player does: the record, the pending change, the save.
  void movePlace(std::int64_t chapter, double position, double listened) {
    auto record = book();
    record->setCurrentChapter(chapter);
    record->setCurrentPosition(position);
    record->recordListenTime(listened);
    controller->placeChanged(*record);
    controller->saveData();
    controller->syncBooks();
  }

  void addBookmark(const std::string& name, std::size_t chapter, double position) {
    saveBookmark(*controller, book(), name, chapter, position);
  }

  std::vector<std::string> bookmarkNames() {
    std::vector<std::string> names;
    for (const auto& mark : book()->bookmarks()) names.push_back(mark->name().value_or(""));
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<catalogue::HistoryEntry> serverEntry(std::int64_t user) {
    for (const auto& entry : server.state().history(user)) {
      if (entry.bookId == kBook) return entry;
    }
    return std::nullopt;
  }

  std::vector<std::string> serverBookmarks(std::int64_t user) {
    std::vector<std::string> names;
    if (auto entry = serverEntry(user); entry && entry->bookmarks) {
      for (const auto& mark : *entry->bookmarks) names.push_back(mark.name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The bodies of the history posts sent for `user`.
  std::vector<std::string> historyPostsOf(std::int64_t user) {
    std::vector<std::string> bodies;
    for (const auto& request : server.requests("postUserHistory")) {
      const auto* item = request.item("user");
      if (item && item->value == std::to_string(user)) bodies.push_back(request.body);
    }
    return bodies;
  }

  void giveEveryChanceToSend() { DataControllerTest::giveEveryChanceToSend(*controller); }

  // Whether the server holds book 1001 starred for `user`.
  bool starredOnServer(std::int64_t user) {
    for (const auto& starred : server.state().starredBooks(user)) {
      if (starred.id == kBook) return true;
    }
    return false;
  }

  std::set<std::string> favoriteTokens() {
    std::set<std::string> tokens;
    for (const auto& favorite : controller->getFavorites()) tokens.insert(favorite->token().value_or(""));
    return tokens;
  }

  // The favourite endpoints ("star", "unstar") called for book 1001 under `user`, in the order they came.
  std::vector<std::string> starCallsOf(std::int64_t user) {
    std::vector<std::string> names;
    for (const auto& request : server.requests()) {
      if (request.endpoint != "star" && request.endpoint != "unstar") continue;
      const auto* item = request.item("user");
      if (item && item->value == std::to_string(user)) names.push_back(request.endpoint);
    }
    return names;
  }

  // An own list of book 1001, saved as the list editor saves it (and so posted).
  std::shared_ptr<PLBookList> saveNewList(const std::string& name) {
    auto list = controller->newBookList();
    list->setName(name);
    list->setIsOwned(true);
    list->setBookIds({kBook});
    EXPECT_TRUE(controller->managedObjectContext()->save());
    return list;
  }

  // Lets the held calls of `endpoint` go and waits until they are answered: behaviours cleared before a
  // held call woke up would hold it on.
  void releaseHeld(const std::string& endpoint) {
    server.release(endpoint);
    EXPECT_TRUE(testsupport::runMainLoopUntil(
        [&] {
          const auto requests = server.requests(endpoint);
          return std::none_of(requests.begin(), requests.end(), [](const auto& request) { return request.status == 0; });
        },
        kOffMainTimeoutSeconds));
  }

  // Runs `work` on a global queue, while the main thread goes on; `done` turns true when it returns.
  static void inBackground(std::function<void()> work, std::atomic<bool>& done) {
    platform::DispatchQueue::global()->async([work = std::move(work), &done] {
      work();
      done = true;
    });
  }

  std::unique_ptr<BooksDataController> controller;
};

// X bookmarks book 1001 and listens on while the server cannot be reached, and signs out; Y signs in,
// pulls its own history of that book and bookmarks it too. Nothing of X goes under Y, the device shows
// Y's, and X's bookmark and place reach X when X signs in here again.
TEST_F(AccountRecordsTest, AnAccountsWaitingBookmarkAndPlaceStayItsOwnWhileAnotherIsSignedIn) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
  addBookmark("X mark", 1, 3.0);
  movePlace(1, 42.0, 42.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return pending().isWaiting(PendingKind::bookmarks, kBookKey) && pending().isWaiting(PendingKind::place, kBookKey);
  }));
  signOut();
  server.clearBehaviours();
  server.clearRequests();

  const std::int64_t y = signIn("account-y-token", "y@example.com");
  ASSERT_NE(y, x);
  EXPECT_TRUE(bookmarkNames().empty()) << "the device shows none of X's listening while Y is signed in";
  EXPECT_DOUBLE_EQ(book()->listenTime().doubleValue(), 0.0);
  server.state().postHistory(y, {{kBook, 5000, 1, 5000, std::vector<catalogue::Bookmark>{{"Y server", 1, 1000}}}});
  offMain([&] { controller->getLaunchData(); });
  drainMainQueue();
  EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"Y server"});
  addBookmark("Y mark", 0, 2.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(ownerOf(y)) == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();

  EXPECT_EQ(serverBookmarks(y), (std::vector<std::string>{"Y mark", "Y server"}));
  EXPECT_EQ(serverEntry(y)->timeMillis, 5000);
  EXPECT_FALSE(historyPostsOf(y).empty());
  for (const auto& body : historyPostsOf(y)) {
    EXPECT_EQ(body.find("X mark"), std::string::npos) << body;
    EXPECT_EQ(body.find("42000"), std::string::npos) << body;
  }
  EXPECT_TRUE(historyPostsOf(x).empty());
  EXPECT_FALSE(serverEntry(x));
  EXPECT_EQ(pending().pendingCountFor(ownerOf(x)), 2u);

  // Back as X: X's bookmark and place go to X, and the device shows X's.
  signOut();
  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(ownerOf(x)) == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  EXPECT_EQ(serverBookmarks(x), std::vector<std::string>{"X mark"});
  ASSERT_TRUE(serverEntry(x));
  EXPECT_EQ(serverEntry(x)->timeMillis, 42000);
  EXPECT_EQ(serverEntry(x)->chapter, 2);
  EXPECT_EQ(serverEntry(x)->positionMillis, 42000);
  EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"X mark"});
  EXPECT_DOUBLE_EQ(book()->listenTime().doubleValue(), 42.0);
  EXPECT_EQ(serverBookmarks(y), (std::vector<std::string>{"Y mark", "Y server"}));
  EXPECT_EQ(serverEntry(y)->timeMillis, 5000);
}

// A history post of X (a bookmark's) is answered only after X signed out and another user came: its
// version (one above the version held) is X's, and the next user's stays where it was.
TEST_F(AccountRecordsTest, APostsAnswerHeldAcrossASignOutLeavesTheNextUsersVersion) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  ASSERT_EQ(controller->getHistoryVersion(), server.state().historyVersion(x));
  server.setBehaviour("postUserHistory", {.held = true});
  addBookmark("Mine", 0, 1.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") > 0; }, kOffMainTimeoutSeconds));
  signOut();
  const std::int64_t next = uid();
  ASSERT_NE(next, x);
  ASSERT_EQ(controller->getHistoryVersion(), 0);

  server.release("postUserHistory");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(ownerOf(x)) == 0; }, kOffMainTimeoutSeconds));
  drainMainQueue();
  EXPECT_EQ(server.state().historyVersion(x), 1);
  EXPECT_EQ(controller->getHistoryVersion(), 0);

  // The next user's first entry is pulled.
  server.state().postHistory(next, {{kBook, 1000, 1, 1000, std::nullopt}});
  server.clearRequests();
  offMain([&] { controller->getLaunchData(); });
  drainMainQueue();
  ASSERT_FALSE(server.requests("getUserHistory").empty());
  EXPECT_EQ(server.requests("getUserHistory").front().item("ver")->value, "0");
  EXPECT_EQ(controller->getHistoryVersion(), 1);
}

// A list the launch data or a sign-in wrote, renamed or deleted first thing: the change is stamped and
// posted, and the next launch data leaves it.
TEST_F(AccountRecordsTest, AListChangedFirstAfterTheLaunchDataOrASignInIsPosted) {
  struct Case {
    const char* name;
    bool signIn;
    bool rename;  // else deleted
  };
  int index = 0;
  for (const Case& c : {Case{"rename after the launch data", false, true}, Case{"deletion after the launch data", false, false},
                        Case{"rename after a sign-in", true, true}, Case{"deletion after a sign-in", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string key = "list-" + std::to_string(++index);
    std::int64_t owner = uid();
    if (c.signIn) {
      const catalogue::User account = server.state().registerUser();
      const std::string token = "list-account-" + std::to_string(index);
      owner = server.state().exchangeIdentity(account.uid, catalogue::IdentityProvider::zuderu, token).uid;
      ASSERT_EQ(server.state().postList(owner, catalogue::BookList{.key = key, .name = "Evenings", .ownerUid = owner,
                                                                  .version = 1, .books = {kBook}}),
                catalogue::ListPost::stored);
      ASSERT_EQ(signIn(token, token + "@example.com"), owner);
    } else {
      ASSERT_EQ(server.state().postList(owner, catalogue::BookList{.key = key, .name = "Evenings", .ownerUid = owner,
                                                                  .version = 1, .books = {kBook}}),
                catalogue::ListPost::stored);
      offMain([&] { controller->getLaunchData(); });
      drainMainQueue();
    }
    auto list = controller->localBookListForKey(key);
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->isOwned());
    server.clearRequests();
    if (c.rename) {
      list->setName("Mornings");
    } else {
      list->setUserDeleted(true);
    }
    ASSERT_TRUE(controller->managedObjectContext()->save());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !server.requests("postlist").empty(); }, 10));
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return !pending().isPending(PendingKind::list, key); }, kOffMainTimeoutSeconds));
    const auto stored = server.state().list(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, c.rename ? "Mornings" : "Evenings");
    EXPECT_EQ(stored->deleted, !c.rename);
    EXPECT_GT(stored->version, 1);
    // The next launch data brings the change back as the server now has it.
    offMain([&] { controller->getLaunchData(); });
    drainMainQueue();
    EXPECT_EQ(controller->localBookListForKey(key)->name(), c.rename ? "Mornings" : "Evenings");
    EXPECT_EQ(controller->localBookListForKey(key)->userDeleted(), !c.rename);
    if (c.signIn) signOut();
  }
}

// A place the device could not send meets the server's place of the same book, from another device:
// the one with more listening time is the newer. The device with less takes the server's and sends
// nothing; the one with more keeps its own, and it goes.
TEST_F(AccountRecordsTest, OfTwoPlacesTheOneWithMoreListeningTimeWins) {
  struct Case {
    const char* name;
    double listened;  // seconds this device listened
    bool deviceWins;
  };
  for (const Case& c : {Case{"less here", 30.0, false}, Case{"more here", 90.0, true}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t user = uid();
    server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
    book()->setListenTime(0.0);
    movePlace(0, 10.0, c.listened);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting(PendingKind::place, kBookKey); }));
    server.clearBehaviours();
    server.state().postHistory(user, {{kBook, 60000, 3, 50000, std::nullopt}});
    server.clearRequests();
    offMain([&] { controller->getLaunchData(); });
    drainMainQueue();
    giveEveryChanceToSend();

    // Its own pull first, then its post.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending().isPending(PendingKind::place, kBookKey); },
                                              kOffMainTimeoutSeconds));
    auto record = book();
    if (c.deviceWins) {
      EXPECT_EQ(record->currentChapter(), 0);
      EXPECT_DOUBLE_EQ(record->currentPosition(), 10.0);
      EXPECT_DOUBLE_EQ(record->listenTime().doubleValue(), c.listened);
      ASSERT_TRUE(serverEntry(user));
      EXPECT_EQ(serverEntry(user)->timeMillis, 90000);
      EXPECT_EQ(serverEntry(user)->positionMillis, 10000);
    } else {
      EXPECT_EQ(record->currentChapter(), 2);
      EXPECT_DOUBLE_EQ(record->currentPosition(), 50.0);
      EXPECT_DOUBLE_EQ(record->listenTime().doubleValue(), 60.0);
      EXPECT_EQ(requestCount("postUserHistory"), 0u);
      EXPECT_EQ(serverEntry(user)->timeMillis, 60000);
    }
    EXPECT_FALSE(pending().isPending(PendingKind::place, kBookKey));
    // The next case starts from a version that holds this one's entry.
    clock->advance(ListeningHistory::kMinimumSyncIntervalSeconds + 1);
  }
}

// The server refuses a place for good (422): it leaves the ledger, and the next launch does not post
// it again with the books not yet synced.
TEST_F(AccountRecordsTest, APlaceRefusedForGoodIsNotPostedAgainAfterARelaunch) {
  server.setBehaviour("postUserHistory", {.failure = Failure::http500, .httpStatus = 422});
  movePlace(0, 12.0, 12.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") > 0; }, kOffMainTimeoutSeconds));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending().isPending(PendingKind::place, kBookKey); }));
  drainMainQueue();
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  server.clearBehaviours();

  controller.reset();
  clock->advance(ListeningHistory::kMinimumSyncIntervalSeconds + 1);
  controller = makeController();
  server.clearRequests();
  offMain([&] { controller->getLaunchData(); });
  giveEveryChanceToSend();
  EXPECT_EQ(requestCount("postUserHistory"), 0u);
  EXPECT_TRUE(storedPendingChanges().empty());
}

// A bookmark change refused for good (422) whose refusal reaches the ledger just before the controller
// ends: the refusal is not told to the controller that is gone (the sanitizer sees no use after free).
TEST_F(AccountRecordsTest, ARefusalWhileTheControllerEndsIsNotToldToIt) {
  Posts refusals(kPLChangeRefusedNotification);
  server.setBehaviour("postUserHistory", {.failure = Failure::http500, .httpStatus = 422, .held = true});
  addBookmark("Mine", 0, 1.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") > 0; }, kOffMainTimeoutSeconds));
  server.release("postUserHistory");
  // The main queue is not run meanwhile: the refusal's telling waits there for the controller's end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending().isPending(PendingKind::bookmarks, kBookKey) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_FALSE(pending().isPending(PendingKind::bookmarks, kBookKey));
  controller.reset();
  drainMainQueue();
  EXPECT_EQ(refusals.count(), 0);
}

// Signed in, a book's place is shown or played only after the account's history was asked (another
// device listened since: the place is a later chapter's start), or after about a second when the server
// does not answer; signed out, nothing is asked.
TEST_F(AccountRecordsTest, ASignedInDeviceAsksTheAccountsHistoryBeforeAPlaceIsUsed) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  server.state().postHistory(x, {{kBook, 70000, 3, 0, std::nullopt}});
  std::optional<std::int64_t> chapterSeen;
  controller->askAccountHistory([&] { chapterSeen = book()->currentChapter(); });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return chapterSeen.has_value(); }, kOffMainTimeoutSeconds));
  EXPECT_EQ(*chapterSeen, 2) << "the other device's place came before the screen went on";

  // No answer: the screen goes on after the wait with the place it has.
  server.setBehaviour("getUserHistory", {.held = true});
  bool ran = false;
  controller->askAccountHistory([&] { ran = true; });
  drainMainQueue();
  EXPECT_FALSE(ran);
  clock->advance(BooksDataController::kHistoryAskSeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran; }));
  server.release("getUserHistory");
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  server.clearBehaviours();

  signOut();
  server.clearRequests();
  ran = false;
  controller->askAccountHistory([&] { ran = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ran; }));
  EXPECT_EQ(requestCount("getUserHistory"), 0u);
}

// X's launch data is answered only after X signed out: the answer speaks for X alone, so the device stays
// signed out, X's bookmark does not come back, and a star made now goes to the next user, not to X.
TEST_F(AccountRecordsTest, ALaunchAnswerHeldPastASignOutLeavesTheAccountSignedOut) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  addBookmark("X mark", 1, 3.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return serverBookmarks(x) == std::vector<std::string>{"X mark"}; },
                                            kOffMainTimeoutSeconds));
  const std::size_t asked = requestCount("startup");
  server.setBehaviour("startup", {.heldAnswer = true, .times = 1});
  std::atomic<bool> answered{false};
  inBackground([&] { controller->getLaunchData(); }, answered);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("startup") > asked; }));
  signOut();
  server.release("startup");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return answered.load(); }, kOffMainTimeoutSeconds));
  drainMainQueue();

  EXPECT_FALSE(controller->signedInUser());
  EXPECT_NE(controller->currentUid(), x);
  EXPECT_TRUE(bookmarkNames().empty());
  const std::int64_t next = uid();
  ASSERT_NE(next, x);
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(next); }, kOffMainTimeoutSeconds));
  EXPECT_FALSE(starredOnServer(x));
  EXPECT_TRUE(starCallsOf(x).empty());
}

// X signs in again with a star, an unstar and a list deletion waiting; the sign-in's launch data is made
// before the server takes them and comes back after: the device keeps what the server now holds.
TEST_F(AccountRecordsTest, ALaunchAnswerAskedBeforeTheWaitingChangesWentDoesNotUndoThem) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  auto other = offMain([&] { return controller->getDetailsForBookId(1007); });
  ASSERT_TRUE(other);
  controller->starBook(other);
  auto list = saveNewList("Road trip");
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(key) && pending().pendingCountFor(ownerOf(x)) == 0 && !server.state().starredBooks(x).empty(); },
      kOffMainTimeoutSeconds));

  constexpr const char* kChanges[] = {"star", "unstar", "postlist"};
  for (const char* endpoint : kChanges) server.setBehaviour(endpoint, {.failure = Failure::badGateway});
  controller->starBook(book());
  controller->starBook(other);
  list->setUserDeleted(true);
  ASSERT_TRUE(controller->managedObjectContext()->save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return pending().isWaiting(PendingKind::favorite, kBookKey) && pending().isWaiting(PendingKind::favorite, "1007") &&
           pending().isWaiting(PendingKind::list, key);
  }));
  signOut();
  server.clearBehaviours();

  for (const char* endpoint : kChanges) server.setBehaviour(endpoint, {.held = true});
  server.setBehaviour("startup", {.heldAnswer = true, .times = 1});
  const std::size_t asked = requestCount("startup");
  Posts launchData(kPLLaunchDataNotification);
  controller->sendZuderuToken("account-x-token", "x@example.com");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        return requestCount("startup") > asked && !server.requests("star").empty() &&
               !server.requests("unstar").empty() && !server.requests("postlist").empty();
      },
      kOffMainTimeoutSeconds));
  for (const char* endpoint : kChanges) server.release(endpoint);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(ownerOf(x)) == 0; }, kOffMainTimeoutSeconds));
  server.release("startup");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
  drainMainQueue();

  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_TRUE(controller->localBookListForKey(key)->userDeleted());
  EXPECT_TRUE(controller->userBookListsForQuery(std::nullopt).empty());
  EXPECT_TRUE(starredOnServer(x));
  EXPECT_EQ(server.state().starredBooks(x).size(), 1u);
  EXPECT_TRUE(server.state().list(key)->deleted);
}

// The launch data no longer lists a starred book (unstarred on another device): the favourite leaves the
// store file too, so a later launch that cannot reach the server does not show it again.
TEST_F(AccountRecordsTest, AFavouriteTheLaunchDataNoLongerListsLeavesTheStoreFile) {
  const std::int64_t user = uid();
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return starredOnServer(user) && !pending().isPending(PendingKind::favorite, kBookKey); }));
  ASSERT_TRUE(server.state().unstarBook(user, kBook));
  offMain([&] { controller->getLaunchData(); });
  drainMainQueue();
  EXPECT_TRUE(favoriteTokens().empty());

  controller.reset();
  server.setBehaviour("startup", {.failure = Failure::drop});
  controller = makeController();
  EXPECT_TRUE(favoriteTokens().empty());
}

// Each kind of change refused for good (422) is told once, and the device then shows what the server
// holds: a refused star leaves the book unstarred, a refused unstar starred, a refused name gives way to
// the one the server took, a refused rename of a list to the server's name.
TEST_F(AccountRecordsTest, AChangeRefusedForGoodLeavesWhatTheServerHoldsOnScreen) {
  const std::int64_t user = uid();
  Posts refusals(kPLChangeRefusedNotification);
  const catalogue::Behaviour refuse{.failure = Failure::http500, .httpStatus = 422};
  auto refused = [&](int count) {
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return refusals.count() >= count; }, kOffMainTimeoutSeconds));
    drainMainQueue();
    server.clearBehaviours();
    return refusals.count() == count;
  };

  server.setBehaviour("star", refuse);
  controller->starBook(book());
  ASSERT_TRUE(refused(1));
  EXPECT_TRUE(favoriteTokens().empty());
  EXPECT_FALSE(starredOnServer(user));

  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return starredOnServer(user) && !pending().isPending(PendingKind::favorite, kBookKey); }));
  server.setBehaviour("unstar", refuse);
  controller->starBook(book());
  EXPECT_TRUE(favoriteTokens().empty());
  ASSERT_TRUE(refused(2));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_TRUE(starredOnServer(user));

  controller->updateDisplayName("Ann");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().user(user)->displayName == "Ann" && !pending().isPending(PendingKind::displayName, ""); }));
  server.setBehaviour("setnm", refuse);
  controller->updateDisplayName("Bob");
  ASSERT_TRUE(refused(3));
  EXPECT_EQ(controller->displayName(), "Ann");

  auto list = saveNewList("Road trip");
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key) && !pending().isPending(PendingKind::list, key); }));
  server.setBehaviour("postlist", refuse);
  list->setName("Renamed");
  ASSERT_TRUE(controller->managedObjectContext()->save());
  ASSERT_TRUE(refused(4));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return list->name() == "Road trip"; }, kOffMainTimeoutSeconds));
  EXPECT_FALSE(list->userDeleted());
  EXPECT_EQ(controller->userBookListsForQuery(std::nullopt).size(), 1u);
  EXPECT_EQ(server.state().list(key)->name, "Road trip");
}

// X's star waits for its "like" call while X signs out and Y signs in: the star is never sent as Y's,
// X's change stays in the file, and it reaches X when X signs in here again.
TEST_F(AccountRecordsTest, AStarWaitingForItsLikeGoesOnlyUnderItsOwnAccount) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  server.setBehaviour("like", {.held = true});
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("like") > 0; }));
  signOut();
  const std::int64_t y = signIn("account-y-token", "y@example.com");
  ASSERT_NE(y, x);
  releaseHeld("like");
  server.clearBehaviours();
  giveEveryChanceToSend();

  EXPECT_TRUE(starCallsOf(y).empty());
  EXPECT_FALSE(starredOnServer(y));
  EXPECT_EQ(pending().pendingCountFor(ownerOf(x)), 1u);
  EXPECT_EQ(storedPendingChanges().count("favorite " + kBookKey), 1u);

  signOut();
  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(x); }, kOffMainTimeoutSeconds));
  EXPECT_EQ(starCallsOf(x), std::vector<std::string>{"star"});
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
}

// X's star waits, set aside at X's sign-out; the anonymous user that follows stars and unstars the book
// while the server turns changes away. When X signs in, the newer unstar stands on the screen and is the
// one change of the book that goes: X ends unstarred.
TEST_F(AccountRecordsTest, AnOlderSetAsideStarDoesNotGoAfterANewerUnstar) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  server.setBehaviour("star", {.failure = Failure::badGateway});
  server.setBehaviour("unstar", {.failure = Failure::badGateway});
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting(PendingKind::favorite, kBookKey); }));
  signOut();
  const std::int64_t anonymous = uid();
  controller->starBook(book());
  controller->starBook(book());
  // Both turned away, the unstar last.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    const auto unstars = server.requests("unstar");
    return !unstars.empty() && unstars.back().status == 502 && pending().isWaiting(PendingKind::favorite, kBookKey);
  }));
  EXPECT_TRUE(favoriteTokens().empty());
  server.clearBehaviours();
  server.clearRequests();

  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  giveEveryChanceToSend();
  EXPECT_TRUE(favoriteTokens().empty());
  EXPECT_FALSE(starredOnServer(x));
  const auto calls = starCallsOf(x);
  EXPECT_TRUE(calls.empty() || calls.back() == "unstar") << calls.size();
  EXPECT_TRUE(starCallsOf(anonymous).empty());
  EXPECT_EQ(pending().pendingCount(), 0u);
  EXPECT_TRUE(storedPendingChanges().empty());
}

// What the anonymous user made and the server took (bookmarks, a place, a star) goes to the account it
// signs in to, and the account's other device gets it.
TEST_F(AccountRecordsTest, WhatTheAnonymousUserPostedGoesToTheAccount) {
  // An account the server knows already (a new one would simply take the anonymous user's place).
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  signOut();
  const std::int64_t anonymous = uid();
  ASSERT_NE(x, anonymous);
  for (const char* name : {"One", "Two", "Three"}) addBookmark(name, 1, 3.0 + static_cast<double>(bookmarkNames().size()) * 10);
  movePlace(1, 42.0, 42.0);
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return pending().pendingCount() == 0 && serverBookmarks(anonymous).size() == 3 && starredOnServer(anonymous); },
      kOffMainTimeoutSeconds));

  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  EXPECT_EQ(serverBookmarks(x), (std::vector<std::string>{"One", "Three", "Two"}));
  ASSERT_TRUE(serverEntry(x));
  EXPECT_EQ(serverEntry(x)->timeMillis, 42000);
  EXPECT_TRUE(starredOnServer(x));
  EXPECT_EQ(bookmarkNames(), (std::vector<std::string>{"One", "Three", "Two"}));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
}

// An anonymous bookmark post is on its way when X signs in with a bookmark of its own set aside: the
// hand-over waits for that post's answer, and X's bookmark (and the anonymous one) reach X.
TEST_F(AccountRecordsTest, AHandOverLeavesAnUploadOnItsWayAlone) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
  addBookmark("X mark", 1, 3.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting(PendingKind::bookmarks, kBookKey); }));
  signOut();
  server.clearBehaviours();
  const std::int64_t anonymous = uid();
  server.setBehaviour("postUserHistory", {.held = true});
  const std::size_t posts = requestCount("postUserHistory");
  addBookmark("Anon mark", 0, 2.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") > posts; }, kOffMainTimeoutSeconds));

  Posts launchData(kPLLaunchDataNotification);
  controller->sendZuderuToken("account-x-token", "x@example.com");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return controller->signedInUser().has_value(); }, kOffMainTimeoutSeconds));
  releaseHeld("postUserHistory");
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  EXPECT_EQ(serverBookmarks(anonymous), std::vector<std::string>{"Anon mark"});
  EXPECT_EQ(serverBookmarks(x), (std::vector<std::string>{"Anon mark", "X mark"}));
  EXPECT_EQ(bookmarkNames(), (std::vector<std::string>{"Anon mark", "X mark"}));
  EXPECT_TRUE(storedPendingChanges().empty());
}

// A file holding two changes of one book's star (an older ownerless star, a newer unstar of the
// device's user, as two runs may leave it): the unstar goes, the star's row leaves the file with it, and
// no later launch stars the book again.
TEST_F(AccountRecordsTest, AnOlderRowOfARecordLeavesTheFileWithTheNewerOne) {
  const std::int64_t user = uid();
  const std::int64_t owner = controller->currentOwner();
  ASSERT_TRUE(server.state().starBook(user, kBook));
  controller.reset();
  prepareStore([&](platform::ManagedObjectContext& context) {
    for (const auto& [generation, owner, starred] :
         std::vector<std::tuple<std::int64_t, std::int64_t, bool>>{{1, 0, true}, {2, owner, false}}) {
      auto row = context.insertNewObject<PLPendingChange>(PLPendingChange::kEntityName);
      row->setKind(PendingKind::favorite);
      row->setKey(kBookKey);
      row->setGeneration(generation);
      row->setOwner(owner);
      row->setChangeValue(starred);
    }
  });
  server.clearRequests();
  for (int launch = 0; launch < 2; ++launch) {
    controller = makeController();
    giveEveryChanceToSend();
    EXPECT_EQ(pending().pendingCount(), 0u);
    controller.reset();
  }
  EXPECT_EQ(starCallsOf(user), std::vector<std::string>{"unstar"});
  EXPECT_FALSE(starredOnServer(user));
  EXPECT_TRUE(storedPendingChanges().empty());
}

}  // namespace

// Y's star is taken and Y signs out; X stars the same book, its call held, and signs out; Y signs in
// again and its launch data shows its star. X's star is then refused for good: Y's star stays on the
// screen and on Y's server.
TEST_F(AccountRecordsTest, ARefusedStarOfASignedOutAccountLeavesTheNextAccountsStarAlone) {
  const std::int64_t y = signIn("account-y-token", "y@example.com");
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return starredOnServer(y) && !pending().isPending(PendingKind::favorite, kBookKey); }, kOffMainTimeoutSeconds));
  signOut();
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  ASSERT_TRUE(favoriteTokens().empty());
  server.setBehaviour("star", {.failure = Failure::http500, .httpStatus = 403, .held = true});
  const std::size_t stars = requestCount("star");
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("star") > stars; }, kOffMainTimeoutSeconds));
  signOut();
  EXPECT_EQ(signIn("account-y-token", "y@example.com"), y);
  ASSERT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});

  Posts refusals(kPLChangeRefusedNotification);
  releaseHeld("star");
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refusals.count() > 0; }, kOffMainTimeoutSeconds));
  drainMainQueue();
  giveEveryChanceToSend();
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_TRUE(starredOnServer(y));
  EXPECT_FALSE(starredOnServer(x));
  EXPECT_TRUE(storedPendingChanges().empty());
}

// When the account last played a book (its "Resume" mark, Recent) leaves with it at a sign-out, and comes
// back when it signs in here again.
TEST_F(AccountRecordsTest, TheLastPlayOfABookLeavesWithItsAccountAndComesBack) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  movePlace(1, 42.0, 42.0);
  book()->setLastAccessMillis(1.7e12);
  controller->saveData();
  ASSERT_EQ(controller->getRecent()->size(), 1u);

  signOut();
  EXPECT_TRUE(book()->lastAccessMillis().isNil());
  EXPECT_TRUE(controller->getRecent()->empty());
  EXPECT_EQ(book()->currentChapter(), 0);

  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  EXPECT_EQ(book()->lastAccessMillis().doubleValue(), 1.7e12);
  EXPECT_EQ(controller->getRecent()->size(), 1u);
}

// The identity as an older installation left it, with each one of its stored fields missing (as a kill
// between two of its writes could leave it), then another account's sign-in: that account receives
// nothing of the first account's stars, bookmarks or places.
TEST_F(AccountRecordsTest, AnOlderIdentityWithAFieldMissingHandsNothingToTheNextAccount) {
  struct Case {
    const char* name;
    bool uid, token, account;
  };
  const Case cases[] = {
      {"whole", true, true, true},
      {"no token", true, false, true},
      {"no server user", false, true, true},
  };
  int n = 0;
  const std::string base = environment_.useTemporaryContainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each case on a device of its own.
    startDevice(base + "/device-" + std::to_string(n));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    // The next account is known to the server already (a new one would take the caller's user).
    const std::string yToken = "account-y" + std::to_string(n) + "-token";
    const std::string yName = "y" + std::to_string(n) + "@example.com";
    const std::int64_t y = signIn(yToken, yName);
    signOut();
    const std::string xToken = "account-x" + std::to_string(n) + "-token";
    const std::int64_t x = signIn(xToken, "x" + std::to_string(n) + "@example.com");
    controller->starBook(book());
    addBookmark("X mark", 1, 3.0);
    movePlace(1, 42.0, 42.0);
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return pending().pendingCount() == 0 && starredOnServer(x) && serverEntry(x).has_value(); },
        kOffMainTimeoutSeconds));
    const std::string xSession = *keychainToken();
    controller.reset();
    // What the older layout kept, less the one field.
    storeIdentity(Identity{});
    storeOlderIdentity(c.uid ? std::optional<std::int64_t>(x) : std::nullopt,
                       c.token ? std::optional<std::string>(xSession) : std::nullopt,
                       c.account ? std::optional<std::string>("x" + std::to_string(n) + "@example.com") : std::nullopt);
    controller = makeController();
    ASSERT_TRUE(defaults->objectForKey("UID").isNil()) << "read once into the one item";
    EXPECT_TRUE(defaults->objectForKey("GID").isNil());
    clock->advance(Account::kRegistrationGuardSeconds + 1);

    EXPECT_EQ(signIn(yToken, yName), y);
    ASSERT_NE(y, x);
    giveEveryChanceToSend();
    EXPECT_FALSE(starredOnServer(y));
    EXPECT_TRUE(serverBookmarks(y).empty());
    EXPECT_FALSE(serverEntry(y).has_value());
    EXPECT_TRUE(favoriteTokens().empty());
    EXPECT_TRUE(bookmarkNames().empty());
  }
}

// An anonymous listener of an older installation (a server user with no account name, in the older
// layout or in the item an earlier build made of it, which called it unconfirmed) signs in for the first
// time, to an account another device already uses: its star, bookmark and own list become the account's,
// on the server and on the device; nothing stays behind for a user no one can sign in as.
TEST_F(AccountRecordsTest, AnOlderInstallationsAnonymousListenerKeepsItsRecordsAtItsFirstSignIn) {
  enum class Layout { olderDefaults, earlierItem };
  struct Case {
    const char* name;
    Layout layout;
  };
  const Case cases[] = {{"older user defaults", Layout::olderDefaults}, {"earlier build's item", Layout::earlierItem}};
  int n = 0;
  const std::string base = environment_.useTemporaryContainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    startDevice(base + "/device-" + std::to_string(n));
    const std::string yToken = "account-y-older" + std::to_string(n) + "-token";
    const std::string yName = "y-older" + std::to_string(n) + "@example.com";
    const std::int64_t y = signIn(yToken, yName);
    signOut();
    const std::int64_t anonymous = uid();
    ASSERT_NE(anonymous, 0);
    ASSERT_NE(anonymous, y);
    // The device as the older layout left it: that user in the user defaults, its token in its own item.
    const std::string session = *keychainToken();
    controller.reset();
    storeIdentity(Identity{});
    storeOlderIdentity(anonymous, session, std::nullopt);
    controller = makeController();
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    ASSERT_EQ(uid(), anonymous);
    controller->starBook(book());
    addBookmark("Listener mark", 1, 3.0);
    saveNewList("Evenings").reset();
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] {
          return pending().pendingCount() == 0 && starredOnServer(anonymous) &&
                 serverBookmarks(anonymous) == std::vector<std::string>{"Listener mark"} &&
                 server.state().ownLists(anonymous).size() == 1;
        },
        kOffMainTimeoutSeconds));
    const platform::Value item = storedIdentity();
    controller.reset();
    if (c.layout == Layout::earlierItem) {
      platform::Dictionary fields = item.asDictionary();
      fields.set("unconfirmed", true);
      const std::string text = platform::writeJSON(platform::Value(std::move(fields))).value_or("{}");
      platform::KeychainAttributes query;
      query.service = apptest::kTestKeychainService;
      query.account = IdentityStore::kIdentityItem;
      keychain().remove(query);
      ASSERT_EQ(keychain().add(query, platform::Data(text.begin(), text.end())), platform::errSecSuccess);
    }
    controller = makeController();
    ASSERT_EQ(uid(), anonymous) << "the same user speaks for the device after the upgrade";
    ASSERT_FALSE(controller->signedInUser());

    EXPECT_EQ(signIn(yToken, yName), y);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
    giveEveryChanceToSend();
    EXPECT_TRUE(starredOnServer(y));
    EXPECT_EQ(serverBookmarks(y), std::vector<std::string>{"Listener mark"});
    const auto lists = server.state().ownLists(y);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].name, "Evenings");
    EXPECT_FALSE(favoriteTokens().empty());
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"Listener mark"});
    const auto own = controller->userBookListsForQuery(std::nullopt);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]->name(), "Evenings");
    EXPECT_FALSE(controller->setAsideChanges()) << "nothing set aside for a user no one signs in as";
  }
}

// The account names itself on one home; another home of it, which never had the name, shows it once its
// launch data comes. A name that home gives afterwards stands over the server's, while it waits for the
// server and after.
TEST_F(AccountRecordsTest, AnotherHomeOfTheAccountShowsTheNameTheServerKeeps) {
  const std::string base = environment_.useTemporaryContainer();
  startDevice(base + "/first");
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  controller->updateDisplayName("Ann");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().user(x) && server.state().user(x)->displayName == "Ann" && pending().pendingCount() == 0; },
      kOffMainTimeoutSeconds));

  startDevice(base + "/second");
  EXPECT_EQ(controller->displayName(), "");
  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  EXPECT_EQ(controller->displayName(), "Ann");

  // A newer name of this home, not yet taken by the server, then taken: the one shown.
  server.setBehaviour("setnm", {.failure = Failure::badGateway});
  controller->updateDisplayName("Bea");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("setnm") > 0; }, kOffMainTimeoutSeconds));
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(controller->displayName(), "Bea");
  server.clearBehaviours();
  giveEveryChanceToSend();
  EXPECT_EQ(server.state().user(x)->displayName, "Bea");
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(controller->displayName(), "Bea");

  // The next user of this home gets none of it.
  signOut();
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(controller->displayName(), "");
}

// The anonymous user's own list: made here, posted and taken under that user, when the listener signs in
// to an account another device already uses. The list becomes the account's anew, under a key the
// account owns, with its name, books and order; nothing is refused, deleted or told, the anonymous
// user's copy stays that user's on the server, and the next launch over the same store file shows the
// one list still.
TEST_F(AccountRecordsTest, TheAnonymousUsersOwnListIsTheAccountsAnewAfterASignIn) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  signOut();
  const std::int64_t anonymous = uid();
  ASSERT_NE(x, anonymous);
  auto made = controller->newBookList();
  made->setName("Evenings");
  made->setIsOwned(true);
  made->setIsPublic(true);
  made->setBookIds({std::int64_t{1007}, kBook, std::int64_t{1003}});
  ASSERT_TRUE(controller->managedObjectContext()->save());
  const std::string oldKey = *made->key();
  made.reset();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(oldKey).has_value() && !pending().isPending(PendingKind::list, oldKey); },
      kOffMainTimeoutSeconds));
  // A second list, deleted by the listener while the server cannot be reached: the deletion waits.
  auto dropped = saveNewList("Mornings");
  const std::string droppedKey = *dropped->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(droppedKey).has_value() && !pending().isPending(PendingKind::list, droppedKey); },
      kOffMainTimeoutSeconds));
  server.setBehaviour("postlist", {.failure = Failure::badGateway});
  dropped->setUserDeleted(true);
  ASSERT_TRUE(controller->managedObjectContext()->save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting(PendingKind::list, droppedKey); },
                                            kOffMainTimeoutSeconds));
  dropped.reset();
  server.clearBehaviours();
  Posts refusals(kPLChangeRefusedNotification);
  server.clearRequests();

  EXPECT_EQ(signIn("account-x-token", "x@example.com"), x);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();

  const auto bookIdsOf = [](const catalogue::BookList& list) {
    std::vector<std::int64_t> ids;
    for (const auto& id : list.books) ids.push_back(id.is_string() ? std::stoll(id.get<std::string>()) : id.get<std::int64_t>());
    return ids;
  };
  const std::vector<std::int64_t> books{1007, kBook, 1003};
  EXPECT_EQ(refusals.count(), 0);
  for (const auto& request : server.requests("postlist")) EXPECT_EQ(request.status, 200) << request.body;
  const auto accounts = server.state().ownLists(x);
  ASSERT_EQ(accounts.size(), 1u);
  const std::string newKey = accounts[0].key;
  EXPECT_NE(newKey, oldKey);
  EXPECT_EQ(accounts[0].name, "Evenings");
  EXPECT_EQ(bookIdsOf(accounts[0]), books);
  EXPECT_TRUE(accounts[0].isPublic);
  EXPECT_FALSE(accounts[0].deleted);
  ASSERT_TRUE(server.state().list(oldKey));
  EXPECT_EQ(server.state().list(oldKey)->ownerUid, anonymous);
  EXPECT_FALSE(server.state().list(oldKey)->deleted);

  const auto expectTheAccountsList = [&] {
    const auto own = controller->userBookListsForQuery(std::nullopt);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]->key(), newKey);
    EXPECT_EQ(own[0]->name(), "Evenings");
    std::vector<std::int64_t> ids;
    for (const auto& id : own[0]->bookIds()) ids.push_back(id.longLongValue());
    EXPECT_EQ(ids, books);
    EXPECT_FALSE(controller->localBookListForKey(oldKey) && controller->localBookListForKey(oldKey)->isOwned());
  };
  expectTheAccountsList();

  // The next launch, over the same store file, with the account's launch data.
  controller.reset();
  controller = makeController();
  offMain([&] { controller->getLaunchData(); });
  giveEveryChanceToSend();
  expectTheAccountsList();
  EXPECT_EQ(server.state().ownLists(x).size(), 1u);
  EXPECT_EQ(refusals.count(), 0);
  EXPECT_TRUE(storedPendingChanges().empty());
}

// X renames itself while the server cannot be reached, and signs out; the anonymous user that follows
// names itself, or gives no name; the listener signs in to X again. The name set last is X's on the
// server and the one the device shows, after the next launch too: never a server without X's name
// while the device shows the anonymous user's.
TEST_F(AccountRecordsTest, TheNameSetLastIsTheAccountsAfterASignInFromTheAnonymousUser) {
  struct Case {
    const char* name;
    const char* token;
    std::optional<std::string> anonymousName;
    std::string expected;
  };
  for (const Case& c : {Case{"the anonymous user named itself since", "name-a-token", "Anon", "Anon"},
                        Case{"the anonymous user gave no name", "name-b-token", std::nullopt, "Xavier"}}) {
    SCOPED_TRACE(c.name);
    const std::string email = std::string(c.token) + "@example.com";
    const std::int64_t x = signIn(c.token, email);
    server.setBehaviour("setnm", {.failure = Failure::badGateway});
    controller->updateDisplayName("Xavier");
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return requestCount("setnm") > 0 && pending().isWaiting(PendingKind::displayName, ""); },
        kOffMainTimeoutSeconds));
    signOut();
    server.clearBehaviours();
    EXPECT_EQ(controller->displayName(), "");
    const std::int64_t anonymous = uid();
    ASSERT_NE(anonymous, x);
    if (c.anonymousName) {
      controller->updateDisplayName(*c.anonymousName);
      ASSERT_TRUE(testsupport::runMainLoopUntil(
          [&] {
            return server.state().user(anonymous)->displayName == *c.anonymousName &&
                   !pending().isPending(PendingKind::displayName, "");
          },
          kOffMainTimeoutSeconds));
    }

    EXPECT_EQ(signIn(c.token, email), x);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
    giveEveryChanceToSend();
    EXPECT_EQ(server.state().user(x)->displayName, c.expected);
    EXPECT_EQ(controller->displayName(), c.expected);

    controller.reset();
    controller = makeController();
    EXPECT_EQ(controller->displayName(), c.expected);
    giveEveryChanceToSend();
    EXPECT_EQ(server.state().user(x)->displayName, c.expected);
    EXPECT_TRUE(storedPendingChanges().empty());
    signOut();
  }
}

// X's new name is on its way when X signs out: the server takes it as X's, but the device does not keep
// it as the name the server took from it, so a refused name of the next user falls back to none.
TEST_F(AccountRecordsTest, ANameTakenAfterItsAccountSignedOutIsNotTheNextUsersToFallBackOn) {
  const std::int64_t x = signIn("late-name-token", "late@example.com");
  server.setBehaviour("setnm", {.held = true});
  controller->updateDisplayName("Xavier");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("setnm") > 0; }, kOffMainTimeoutSeconds));
  signOut();
  releaseHeld("setnm");
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(ownerOf(x)) == 0; }, kOffMainTimeoutSeconds));
  drainMainQueue();
  EXPECT_EQ(server.state().user(x)->displayName, "Xavier");
  EXPECT_TRUE(defaults->objectForKey(Account::kDisplayNameTakenKey).isNil());

  ASSERT_NE(uid(), 0);
  server.setBehaviour("setnm", {.failure = Failure::http500, .httpStatus = 422});
  Posts refusals(kPLChangeRefusedNotification);
  controller->updateDisplayName("Nobody");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refusals.count() > 0; }, kOffMainTimeoutSeconds));
  drainMainQueue();
  EXPECT_EQ(controller->displayName(), "");
}

// The launch data asked for the anonymous user answers only after the listener signed in to an account
// another device uses: the anonymous user's list it names does not come back beside the account's copy.
TEST_F(AccountRecordsTest, ALaunchAnswerOfTheAnonymousUserHeldPastItsSignInBringsNoListBack) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  signOut();
  ASSERT_NE(uid(), x);
  const std::string oldKey = *saveNewList("Evenings")->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(oldKey).has_value() && !pending().isPending(PendingKind::list, oldKey); },
      kOffMainTimeoutSeconds));
  server.setBehaviour("startup", {.heldAnswer = true, .times = 1});
  std::atomic<bool> anonymousLaunch{false};
  inBackground([&] { controller->getLaunchData(); }, anonymousLaunch);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("startup") > 0; }, kOffMainTimeoutSeconds));

  Posts launchData(kPLLaunchDataNotification);
  controller->sendZuderuToken("account-x-token", "x@example.com");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return controller->signedInUser().has_value(); }, kOffMainTimeoutSeconds));
  drainMainQueue();
  releaseHeld("startup");
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return anonymousLaunch.load() && launchData.count() > 0; },
                                            kOffMainTimeoutSeconds));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();

  const auto own = controller->userBookListsForQuery(std::nullopt);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_NE(own[0]->key(), oldKey);
  EXPECT_EQ(own[0]->name(), "Evenings");
  ASSERT_EQ(server.state().ownLists(x).size(), 1u);
  EXPECT_EQ(server.state().ownLists(x)[0].key, own[0]->key());
}

namespace {

// The ways a key store is found unreadable at a launch: its sealed file cut short, emptied, rewritten
// with other bytes or with one byte changed, or the key beside the home emptied (a home restored
// without its key folder).
enum class KeyStoreDamage { Truncated, Emptied, Overwritten, ByteFlipped, KeyEmptied };

void damageKeyStore(KeyStoreDamage damage) {
  if (damage == KeyStoreDamage::KeyEmptied) {
    int emptied = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform::Container::keyDirectory())) {
      if (!entry.is_regular_file()) continue;
      ASSERT_TRUE(platform::files::writeAtomically(entry.path().string(), platform::Data{}));
      ++emptied;
    }
    ASSERT_GT(emptied, 0);
    return;
  }
  int damaged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(platform::Container::keychainDirectory())) {
    if (entry.path().extension() != ".keychain") continue;
    auto bytes = *platform::files::read(entry.path().string());
    switch (damage) {
      case KeyStoreDamage::Truncated: bytes.resize(bytes.size() / 2); break;
      case KeyStoreDamage::Emptied: bytes.clear(); break;
      case KeyStoreDamage::Overwritten: std::fill(bytes.begin(), bytes.end(), std::uint8_t{0x5a}); break;
      case KeyStoreDamage::ByteFlipped: bytes[bytes.size() / 2] ^= 0x01; break;
      case KeyStoreDamage::KeyEmptied: break;
    }
    ASSERT_TRUE(platform::files::writeAtomically(entry.path().string(), bytes));
    ++damaged;
  }
  ASSERT_GT(damaged, 0);
}

}  // namespace

// A key store that cannot be read at a launch is never taken for "nobody": X's star, bookmark, place,
// own list and display name leave the screens before any user is registered, the listener is told in
// words, and when the listener then signs in to Y nothing of X reaches Y (of the older layout too,
// whose server user the user defaults still name).
TEST_F(AccountRecordsTest, AKeyStoreThatCannotBeReadSetsTheLastAccountsRecordsAsideAndSaysSo) {
  struct Case {
    const char* name;
    KeyStoreDamage damage;
    bool olderLayout;
    // The launch order of the application: the analytics reads its own item, on its queue, before the
    // data controller opens, and so meets the damage first.
    bool analyticsFirst = false;
    // The store's log cannot be written at that launch (the records cannot leave yet): they leave at
    // the next launch, before any user is registered.
    bool storeFailing = false;
  };
  const Case cases[] = {
      {"cut short", KeyStoreDamage::Truncated, false},
      {"emptied", KeyStoreDamage::Emptied, false},
      {"overwritten", KeyStoreDamage::Overwritten, false},
      {"one byte flipped", KeyStoreDamage::ByteFlipped, false},
      {"key emptied", KeyStoreDamage::KeyEmptied, false},
      {"older layout, byte flipped", KeyStoreDamage::ByteFlipped, true},
      {"older layout, key emptied", KeyStoreDamage::KeyEmptied, true},
      {"cut short, the analytics first", KeyStoreDamage::Truncated, false, true},
      {"one byte flipped, the analytics first", KeyStoreDamage::ByteFlipped, false, true},
      {"emptied, the analytics first", KeyStoreDamage::Emptied, false, true},
      {"older layout, byte flipped, the analytics first", KeyStoreDamage::ByteFlipped, true, true},
      {"one byte flipped, the store's log failing", KeyStoreDamage::ByteFlipped, false, true, true},
      {"emptied, the store's log full", KeyStoreDamage::Emptied, false, false, true},
  };
  auto& faults = accounttest::StoreLogFaults::instance();
  int n = 0;
  int reachedY = 0;
  int leftOnScreen = 0;
  const std::string base = environment_.useTemporaryContainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    startDevice(base + "/device-" + std::to_string(n));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    const std::string yToken = "damage-y" + std::to_string(n) + "-token";
    const std::string yName = "y" + std::to_string(n) + "@example.com";
    const std::int64_t y = signIn(yToken, yName);
    signOut();
    const std::string xName = "x" + std::to_string(n) + "@example.com";
    const std::int64_t x = signIn("damage-x" + std::to_string(n) + "-token", xName);
    ASSERT_NE(x, y);
    controller->updateDisplayName("Listener X");
    controller->starBook(book());
    addBookmark("X mark", 1, 3.0);
    movePlace(1, 42.0, 42.0);
    saveNewList("X list");
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return pending().pendingCount() == 0 && starredOnServer(x) && serverEntry(x).has_value(); },
        kOffMainTimeoutSeconds));
    const std::string xSession = *keychainToken();
    controller.reset();
    if (c.olderLayout) {
      storeIdentity(Identity{});
      storeOlderIdentity(x, xSession, xName);
    }
    damageKeyStore(c.damage);
    if (c.analyticsFirst) {
      offMain([] { return analytics::MSRKeychainWrapper::keychainValueWithIdentifier(kFirstOpenCounter, kBundleID); });
    }

    if (c.storeFailing) faults.failFrom(1, c.damage == KeyStoreDamage::Emptied ? ENOSPC : EIO);
    controller = makeController();
    EXPECT_FALSE(controller->signedInUser());
    const auto notice = controller->takeIdentityNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("could not be read"), std::string::npos) << *notice;
    EXPECT_EQ(notice->find("could not be taken off this device yet") != std::string::npos, c.storeFailing) << *notice;
    EXPECT_TRUE(controller->displayName().empty());
    if (c.storeFailing) {
      EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
      EXPECT_EQ(controller->currentUid(), 0) << "a user registered while the last one's records were still here";
      faults.heal();
      controller.reset();
      controller = makeController();
      EXPECT_FALSE(controller->takeIdentityNotice()) << "told once";
    }
    leftOnScreen += static_cast<int>(favoriteTokens().size() + bookmarkNames().size() +
                                     controller->userBookListsForQuery(std::nullopt).size()) +
                    (book()->listenTime().doubleValue() > 0 ? 1 : 0);
    clock->advance(Account::kRegistrationGuardSeconds + 1);
    ASSERT_NE(uid(), 0);
    EXPECT_NE(uid(), x);
    EXPECT_EQ(signIn(yToken, yName), y);
    giveEveryChanceToSend();
    const auto yLists = server.state().ownLists(y);
    reachedY += (starredOnServer(y) ? 1 : 0) + static_cast<int>(serverBookmarks(y).size()) +
                (serverEntry(y).has_value() ? 1 : 0) +
                static_cast<int>(std::count_if(yLists.begin(), yLists.end(),
                                               [](const auto& list) { return list.name == "X list"; })) +
                (server.state().user(y)->displayName == "Listener X" ? 1 : 0);
    EXPECT_TRUE(favoriteTokens().empty());
    EXPECT_TRUE(bookmarkNames().empty());
  }
  EXPECT_EQ(leftOnScreen, 0) << "records of X on the screens after the damage, over all cases";
  EXPECT_EQ(reachedY, 0) << "records of X that reached Y, over all cases";
}

namespace {

// Freezes the keychain's folder and files (immutable), as a read-only mount or a locked-down folder would
// leave them: its items still read, no write lands. Thawed when it ends.
class FrozenKeychain {
 public:
  FrozenKeychain() {
    const std::string directory = platform::Container::keychainDirectory();
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      if (entry.is_regular_file()) paths_.push_back(entry.path().string());
    }
    paths_.push_back(directory);
    for (const auto& path : paths_) {
      if (!setImmutable(path, true)) {
        held_ = false;
        break;
      }
    }
  }
  ~FrozenKeychain() {
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) static_cast<void>(setImmutable(*it, false));
  }
  FrozenKeychain(const FrozenKeychain&) = delete;
  FrozenKeychain& operator=(const FrozenKeychain&) = delete;
  // False where the file system or the user may not freeze files: the test cannot run there.
  bool held() const { return held_; }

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

  std::vector<std::string> paths_;
  bool held_ = true;
};

}  // namespace

// A sign-in or a sign-out whose identity the key store cannot take is told as failed and leaves
// everything as it was: the device's user, its records on the screens and on the server; a launch over
// the frozen key store still reads who the device is.
TEST_F(AccountRecordsTest, AKeyStoreThatCannotBeWrittenLeavesASignInAndASignOutAsTheyWere) {
  const std::int64_t x = signIn("frozen-x-token", "x@example.com");
  signOut();
  const std::int64_t anonymous = uid();
  ASSERT_NE(anonymous, x);
  controller->starBook(book());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(anonymous) && pending().pendingCount() == 0; },
                                            kOffMainTimeoutSeconds));
  {
    FrozenKeychain frozen;
    if (!frozen.held()) GTEST_SKIP() << "the file system does not let this user freeze files";
    Posts login(kPLLoginNotification);
    std::atomic<int> ended{-1};
    controller->sendZuderuToken("frozen-x-token", "x@example.com", [&](bool signedIn) { ended = signedIn ? 1 : 0; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return ended.load() >= 0 && login.count() > 0; },
                                              kOffMainTimeoutSeconds));
    EXPECT_EQ(ended.load(), 0);
    EXPECT_FALSE(controller->signedInUser());
    EXPECT_EQ(controller->currentUid(), anonymous);
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    giveEveryChanceToSend();
    EXPECT_FALSE(starredOnServer(x));
    // A launch over the frozen store reads the same user.
    controller.reset();
    controller = makeController();
    EXPECT_EQ(controller->currentUid(), anonymous);
    EXPECT_FALSE(controller->signedInUser());
    EXPECT_FALSE(controller->takeIdentityNotice());
  }
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});

  ASSERT_EQ(signIn("frozen-x-token", "x@example.com"), x);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(x) && pending().pendingCount() == 0; },
                                            kOffMainTimeoutSeconds));
  {
    FrozenKeychain frozen;
    ASSERT_TRUE(frozen.held());
    EXPECT_FALSE(controller->signOut());
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    EXPECT_EQ(controller->currentUid(), x);
    const auto notice = controller->takeIdentityNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("Sign-out could not be saved"), std::string::npos) << *notice;
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    controller.reset();
    controller = makeController();
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    EXPECT_EQ(controller->currentUid(), x);
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  }
}

namespace {

// A home on a file system of its own (tmpfs), `bytes` large, that can be filled to its last block without
// touching the machine's disk. Mounting needs the right to (root, or a user namespace of the test's own).
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path folder, std::size_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::filesystem::path& folder() const { return folder_; }
  // The bytes a write may still take.
  std::uint64_t room() const {
    struct statvfs info {};
    return ::statvfs(folder_.c_str(), &info) == 0 ? std::uint64_t{info.f_bavail} * info.f_frsize : 0;
  }
  // Takes every block left: any write that needs one more fails (ENOSPC). True when none is left.
  bool fill() const {
    const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string chunk(std::size_t{1} << 16, 'f');
    for (std::size_t size = chunk.size(); size > 0; size /= 2) {
      while (::write(fd, chunk.data(), size) > 0) {
      }
    }
    ::close(fd);
    return room() == 0;
  }
  void makeRoom() const { std::filesystem::remove(folder_ / "filler"); }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

// Keeps what the sign-in card is told: the words of each failed sign-in.
class LoginFailures {
 public:
  LoginFailures()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            kPLLoginNotification, nullptr, nullptr, [this](const platform::Notification& notification) {
              if (const platform::Error* error = notification.userInfo.get(kPLLoginErrorKey).asError()) {
                std::lock_guard lock(mutex_);
                told_.push_back(error->localizedDescription());
              }
            })) {}
  ~LoginFailures() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  LoginFailures(const LoginFailures&) = delete;
  LoginFailures& operator=(const LoginFailures&) = delete;
  std::vector<std::string> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> told_;
  platform::ObserverToken token_;
};

}  // namespace

// The home's disk full (a file system of its own, filled to its last block), so the key store cannot
// write: a sign-in from the anonymous user, a sign-in from one account to another and a sign-out are each
// told as failed, in words, and leave everything as it was: the device's user (read afresh by a launch
// over the full disk), its records on the screens, its waiting change still its own, and nothing posted
// under the account signed in to. Once there is room, the same sign-in takes the anonymous user's star
// and waiting bookmark to the account: nothing was lost. A launch over the full disk, whether it filled
// during the last run (the store's log still beside the file) or while the application was not running,
// does not open the store file: it says the disk is full, still knows who the device is and sends
// nothing; the next launch with room shows everything.
TEST_F(AccountRecordsTest, AFullDiskLeavesASignInAndASignOutAsTheyWereAndALaunchLosesNothing) {
  controller.reset();
  SmallDisk disk(std::filesystem::path(environment_.useTemporaryContainer()) / "small-home", 8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no right to mount a small file system here (it takes root)";
  startDevice(disk.folder().string());
  ASSERT_NE(uid(), 0);
  ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
  const std::int64_t y = signIn("full-y-token", "y@example.com");
  signOut();
  const std::int64_t x = signIn("full-x-token", "x@example.com");
  signOut();
  const std::int64_t anonymous = uid();
  ASSERT_NE(anonymous, x);
  ASSERT_NE(anonymous, y);
  // The anonymous user's star is taken; its bookmark waits (the server turns history posts away).
  server.setBehaviour("postUserHistory", {.failure = Failure::badGateway});
  controller->starBook(book());
  addBookmark("A mark", 1, 3.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        return starredOnServer(anonymous) && requestCount("postUserHistory") > 0 && pending().pendingCount() == 1 &&
               storedPendingChanges().size() == 1;
      },
      kOffMainTimeoutSeconds));
  const std::int64_t anonymousOwner = controller->currentOwner();
  server.clearRequests();

  // What went under a user other than the one the device is: star calls and history posts.
  int reachedAnother = 0;
  const auto postsUnder = [&](std::int64_t user) {
    return static_cast<int>(starCallsOf(user).size() + historyPostsOf(user).size());
  };
  // A sign-in told as failed in words that say the device stays as it was.
  LoginFailures failures;
  const auto signInFails = [&](const std::string& token, const std::string& email) {
    const std::size_t toldBefore = failures.told().size();
    std::atomic<int> ended{-1};
    controller->sendZuderuToken(token, email, [&](bool signedIn) { ended = signedIn ? 1 : 0; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return ended.load() >= 0 && failures.told().size() > toldBefore; },
                                              kOffMainTimeoutSeconds));
    EXPECT_EQ(ended.load(), 0);
    const auto told = failures.told();
    ASSERT_EQ(told.size(), toldBefore + 1);
    EXPECT_NE(told.back().find("could not be saved on this device"), std::string::npos) << told.back();
  };

  // A launch over the full disk: the store stays shut and the first screen's reason is the disk's; the
  // device is still `user`, with no notice, and nothing goes to the server under anyone. Then room is
  // made and the next launch shows the device's records again.
  const std::string diskFull = std::error_code(ENOSPC, std::generic_category()).message();
  const auto launchOverTheFullDiskThenWithRoom = [&](const std::optional<std::string>& account, std::int64_t user) {
    controller.reset();
    // What the ended run still had on its way reaches the server before the launch's calls are counted.
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    server.clearRequests();
    controller = makeController();
    EXPECT_EQ(controller->storeUnavailable(), diskFull);
    EXPECT_EQ(controller->signedInUser(), account);
    EXPECT_EQ(controller->currentUid(), user);
    EXPECT_FALSE(controller->takeIdentityNotice());
    giveEveryChanceToSend();
    for (const char* change : {"star", "unstar", "postUserHistory", "postlist", "setnm", "newuser"}) {
      EXPECT_EQ(requestCount(change), 0u) << change << " sent by a launch with no store";
    }
    controller.reset();
    disk.makeRoom();
    controller = makeController();
    EXPECT_FALSE(controller->storeUnavailable());
    EXPECT_EQ(controller->signedInUser(), account);
    EXPECT_EQ(controller->currentUid(), user);
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"A mark"});
  };

  {
    SCOPED_TRACE("a sign-in from the anonymous user");
    ASSERT_TRUE(disk.fill());
    signInFails("full-x-token", "x@example.com");
    EXPECT_FALSE(controller->signedInUser());
    EXPECT_EQ(controller->currentUid(), anonymous);
    EXPECT_EQ(controller->currentOwner(), anonymousOwner);
    EXPECT_FALSE(controller->takeIdentityNotice());
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    ASSERT_TRUE(book());
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"A mark"});
    EXPECT_EQ(pending().pendingCountFor(anonymousOwner), 1u) << "the waiting bookmark stays the anonymous user's";
    giveEveryChanceToSend();
    reachedAnother += postsUnder(x) + (starredOnServer(x) ? 1 : 0) + static_cast<int>(serverBookmarks(x).size());
    SCOPED_TRACE("a launch over the disk that filled during the run, then one with room");
    launchOverTheFullDiskThenWithRoom(std::nullopt, anonymous);
    EXPECT_EQ(controller->currentOwner(), anonymousOwner);
    EXPECT_EQ(pending().pendingCountFor(anonymousOwner), 1u) << "the waiting bookmark stays the anonymous user's";
    EXPECT_EQ(requestCount("newuser"), 0u) << "nobody registered over the stored user";
  }

  {
    SCOPED_TRACE("the same sign-in takes everything to the account");
    server.clearBehaviours();
    ASSERT_EQ(signIn("full-x-token", "x@example.com"), x);
    EXPECT_TRUE(testsupport::runMainLoopUntil(
        [&] { return starredOnServer(x) && serverBookmarks(x) == std::vector<std::string>{"A mark"} && pending().pendingCount() == 0; },
        kOffMainTimeoutSeconds));
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    server.clearRequests();
  }

  const std::int64_t xOwner = controller->currentOwner();
  {
    SCOPED_TRACE("a sign-in from X to Y, and X's sign-out");
    ASSERT_TRUE(disk.fill());
    signInFails("full-y-token", "y@example.com");
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    EXPECT_FALSE(controller->signOut());
    const auto notice = controller->takeIdentityNotice();
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("Sign-out could not be saved"), std::string::npos) << *notice;
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    EXPECT_EQ(controller->currentUid(), x);
    EXPECT_EQ(controller->currentOwner(), xOwner);
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"A mark"});
    giveEveryChanceToSend();
    reachedAnother += postsUnder(y) + postsUnder(anonymous) + (starredOnServer(y) ? 1 : 0) +
                      static_cast<int>(serverBookmarks(y).size());
    SCOPED_TRACE("a launch over the disk that filled during the run, then one with room");
    launchOverTheFullDiskThenWithRoom("x@example.com", x);
    EXPECT_EQ(controller->currentOwner(), xOwner);
    EXPECT_FALSE(controller->takeIdentityNotice());
    EXPECT_EQ(requestCount("newuser"), 0u);
  }

  {
    // A store file closed with room to spare has no log beside it: the launch over the disk filled
    // since tells the same as one whose log was left beside the file.
    SCOPED_TRACE("a launch over a disk that filled while the application was not running");
    controller.reset();
    ASSERT_TRUE(disk.fill());
    launchOverTheFullDiskThenWithRoom("x@example.com", x);
  }
  EXPECT_EQ(reachedAnother, 0) << "records that reached a user the device was not";
  controller.reset();
}

// The stand-in started again with its numbering starting over: X, signed in with a star waiting (the
// server busy) and a "Resume" mark, is signed out by the refusal; the new anonymous user and then a new
// account Z get X's server number, yet neither sees nor sends anything of X's. When X signs in again
// (the server gives it yet another number) X's waiting star is sent and its mark comes back.
TEST_F(AccountRecordsTest, AServerThatNumbersItsUsersAgainNeverMakesOneAccountsRecordsAnothers) {
  const std::int64_t x = signIn("reuse-x-token", "x@example.com");
  ASSERT_NO_FATAL_FAILURE(starWaitingWithAResumeMark());
  server.state().forgetUsersAndNumberFrom(x);
  server.clearBehaviours();
  server.clearRequests();
  clock->advance(Account::kRegistrationGuardSeconds + 1);

  // The next call meets the refusal: X is signed out, and the anonymous user registered has X's number.
  EXPECT_TRUE(offMain([&] { return controller->getGenres().has_value(); }));
  drainMainQueue();
  EXPECT_FALSE(controller->signedInUser());
  ASSERT_EQ(uid(), x);
  giveEveryChanceToSend();
  // Stars the server took under the number (X's own call carrying X's session is refused, 401).
  const auto starsTaken = [&](std::int64_t user) {
    const auto calls = server.requests("star");
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const auto& request) {
      const auto* item = request.item("user");
      return request.status == 200 && item && item->value == std::to_string(user);
    }));
  };
  int reached = starsTaken(x) + (starredOnServer(x) ? 1 : 0);
  int shown = static_cast<int>(favoriteTokens().size()) + (book()->lastAccessMillis().isNil() ? 0 : 1);

  // A new account made from that anonymous user takes the same number again.
  const std::int64_t z = signIn("reuse-z-token", "z@example.com");
  ASSERT_EQ(z, x);
  giveEveryChanceToSend();
  reached += starsTaken(z) + (starredOnServer(z) ? 1 : 0);
  shown += static_cast<int>(favoriteTokens().size()) + (book()->lastAccessMillis().isNil() ? 0 : 1);
  EXPECT_EQ(reached, 0) << "X's star sent under the reused number";
  EXPECT_EQ(shown, 0) << "X's star and mark shown to the users with X's number";

  // X, whom the server forgot, signs in again under a new number: its waiting star goes, its mark is back.
  signOut();
  const std::int64_t again = signIn("reuse-x-token", "x@example.com");
  ASSERT_NE(again, x);
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(again); }, kOffMainTimeoutSeconds));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_EQ(book()->lastAccessMillis().doubleValue(), 1.7e12);
  EXPECT_FALSE(starredOnServer(z));
}

// The anonymous listener whom the server forgot (a relaunch against a stand-in started again): its
// star and its own list stay on the screens and are sent again under the anonymous user registered
// next, the same listener, and a later sign-in takes them to the account as any anonymous user's.
TEST_F(AccountRecordsTest, TheForgottenAnonymousListenersRecordsPassToTheNextAnonymousUser) {
  const std::int64_t first = uid();
  controller->starBook(book());
  const std::string oldKey = *saveNewList("Evenings")->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return starredOnServer(first) && server.state().list(oldKey).has_value() && pending().pendingCount() == 0; },
      kOffMainTimeoutSeconds));
  controller.reset();
  server.state().forgetUsers();
  server.clearRequests();
  controller = makeController();
  clock->advance(Account::kRegistrationGuardSeconds + 1);
  EXPECT_TRUE(offMain([&] { return controller->getGenres().has_value(); }));
  const std::int64_t next = uid();
  ASSERT_NE(next, first);
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [&] { return starredOnServer(next) && server.state().ownLists(next).size() == 1 && pending().pendingCount() == 0; },
      kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  const auto own = controller->userBookListsForQuery(std::nullopt);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->name(), "Evenings");
  ASSERT_EQ(server.state().ownLists(next).size(), 1u);
  EXPECT_EQ(server.state().ownLists(next)[0].key, own[0]->key());

  const std::int64_t x = signIn("forgotten-x-token", "x@example.com");
  giveEveryChanceToSend();
  EXPECT_TRUE(starredOnServer(x));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_EQ(controller->userBookListsForQuery(std::nullopt).size(), 1u);
}

// A sign-out of X, or a sign-in from X straight to Y, whose store writes fail (a failing disk, EIO; a
// full one, ENOSPC) at each write of the step in turn, then a quit and a launch: a step told as failed
// leaves X signed in with its star, bookmark and own list on the screens, before the launch and after
// it; a step told as done leaves none of them on the screens; and once Y is the device's user, nothing
// of X is on Y's screens or on the server under Y.
TEST_F(AccountRecordsTest, ASwitchWhoseStoreWriteFailsIsToldAndLeavesTheDeviceAsItWas) {
  struct Case {
    const char* name;
    bool signOut;  // else a sign-in from X to Y
    int error;
  };
  const Case cases[] = {{"sign-out, EIO", true, EIO},
                        {"sign-out, ENOSPC", true, ENOSPC},
                        {"X to Y, EIO", false, EIO},
                        {"X to Y, ENOSPC", false, ENOSPC}};
  auto& faults = accounttest::StoreLogFaults::instance();
  const std::string base = environment_.useTemporaryContainer();
  int device = 0;
  int lost = 0;      // X's records gone from the screens while X is still the device's user
  int reachedY = 0;  // X's records on Y's screens or under Y on the server
  const auto xShown = [&] {
    return static_cast<int>(favoriteTokens().size() + bookmarkNames().size() +
                            controller->userBookListsForQuery(std::nullopt).size());
  };
  // The step; whether it was told as done.
  const auto step = [&](const Case& c, const std::string& yToken, const std::string& yName) {
    if (c.signOut) {
      const bool done = controller->signOut();
      clock->advance(Account::kRegistrationGuardSeconds + 1);
      return done;
    }
    Posts launchData(kPLLaunchDataNotification);
    std::atomic<int> ended{-1};
    controller->sendZuderuToken(yToken, yName, [&](bool signedIn) { ended = signedIn ? 1 : 0; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return ended.load() >= 0; }, kOffMainTimeoutSeconds));
    if (ended.load() == 1) {
      EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return launchData.count() > 0; }, kOffMainTimeoutSeconds));
    }
    drainMainQueue();
    return ended.load() == 1;
  };
  for (const auto& c : cases) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(c.name) + ", write " + std::to_string(nth) + " fails");
      ++device;
      startDevice(base + "/device-" + std::to_string(device));
      ASSERT_NE(uid(), 0);
      ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
      const std::string xName = "x" + std::to_string(device) + "@example.com";
      const std::string yName = "y" + std::to_string(device) + "@example.com";
      const std::string yToken = "failing-y" + std::to_string(device) + "-token";
      // Y is a user of the server already (a new account's token would be tied to the calling user).
      const std::int64_t yBefore = signIn(yToken, yName);
      signOut();
      const std::int64_t x = signIn("failing-x" + std::to_string(device) + "-token", xName);
      controller->starBook(book());
      addBookmark("X mark", 1, 3.0);
      const std::string listKey = *saveNewList("X list")->key();
      ASSERT_TRUE(testsupport::runMainLoopUntil(
          [&] {
            return pending().pendingCount() == 0 && starredOnServer(x) && serverBookmarks(x).size() == 1 &&
                   server.state().list(listKey).has_value();
          },
          kOffMainTimeoutSeconds));
      ASSERT_EQ(xShown(), 3);

      faults.failFrom(nth, c.error);
      const bool done = step(c, yToken, yName);
      const bool hit = faults.hit();
      faults.heal();
      if (done) {
        EXPECT_NE(controller->signedInUser(), xName);
        EXPECT_EQ(xShown(), 0) << "X's records left on the screens after the step";
      } else {
        EXPECT_EQ(controller->signedInUser(), xName);
        lost += 3 - xShown();
      }

      // A quit and a launch: as the step was told.
      controller.reset();
      controller = makeController();
      EXPECT_EQ(controller->signedInUser() == xName, !done);
      if (!done) {
        lost += 3 - xShown();
        // What X left waiting (the log's lost removals of changes the server took) goes first: such a
        // change still waiting at X's sign-out is not this step's.
        giveEveryChanceToSend();
        ASSERT_TRUE(step(c, yToken, yName)) << "the step again, with the store writing";
      }
      const std::int64_t y = c.signOut ? signIn(yToken, yName) : controller->currentUid();
      ASSERT_EQ(y, yBefore);
      ASSERT_NE(y, x);
      giveEveryChanceToSend();
      const auto yLists = server.state().ownLists(y);
      reachedY += xShown() + (starredOnServer(y) ? 1 : 0) + static_cast<int>(serverBookmarks(y).size()) +
                  static_cast<int>(std::count_if(yLists.begin(), yLists.end(),
                                                 [](const auto& list) { return list.name == "X list"; }));
      if (!hit) break;  // the step wrote less than this: every write of it has failed once
    }
  }
  EXPECT_EQ(lost, 0) << "records of X lost while X stayed signed in, over all runs";
  EXPECT_EQ(reachedY, 0) << "records of X that reached Y, over all runs";
}

// A sign-in from X straight to Y, without a sign-out between: X's display name goes with X, as at a
// sign-out. Y's screen does not show it and Y's list is not posted under it; X, signing in again from
// Y, shows its name again.
TEST_F(AccountRecordsTest, ASignInFromOneAccountStraightToAnotherLeavesTheFirstsNameWithIt) {
  // Y is a user of the server already (a new account's token would be tied to the calling user).
  const std::int64_t y = signIn("straight-y-token", "y@example.com");
  signOut();
  const std::int64_t x = signIn("straight-x-token", "x@example.com");
  controller->updateDisplayName("X name");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return pending().pendingCount() == 0 && server.state().user(x)->displayName == "X name"; },
      kOffMainTimeoutSeconds));

  ASSERT_EQ(signIn("straight-y-token", "y@example.com"), y);
  ASSERT_NE(y, x);
  EXPECT_NE(controller->displayName(), "X name");
  const std::string key = *saveNewList("Y list")->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key).has_value(); },
                                            kOffMainTimeoutSeconds));
  EXPECT_NE(server.state().list(key)->owner, "X name");
  EXPECT_EQ(server.state().list(key)->ownerUid, y);

  signIn("straight-x-token", "x@example.com");
  EXPECT_EQ(controller->displayName(), "X name");
}

// A sign-out whose first key-store write lands and whose second does not (the key store turns read-only
// between them, once the records were set aside): told as failed, and X's star, bookmark and own list
// are on the screens again at once, not only at the next launch; a launch after shows X with them.
TEST_F(AccountRecordsTest, ASignOutWhoseSecondKeyStoreWriteFailsPutsTheRecordsBackOnTheScreens) {
  const std::int64_t x = signIn("second-x-token", "x@example.com");
  controller->starBook(book());
  addBookmark("X mark", 1, 3.0);
  const std::string listKey = *saveNewList("X list")->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return pending().pendingCount() == 0 && starredOnServer(x) && server.state().list(listKey).has_value(); },
      kOffMainTimeoutSeconds));
  const auto shown = [&] {
    return std::make_tuple(favoriteTokens().size(), bookmarkNames().size(),
                           controller->userBookListsForQuery(std::nullopt).size());
  };
  const auto all = std::make_tuple(std::size_t{1}, std::size_t{1}, std::size_t{1});
  ASSERT_EQ(shown(), all);
  {
    std::unique_ptr<FrozenKeychain> frozen;
    const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLAccountSetAsideNotification, nullptr, nullptr,
        [&](const platform::Notification&) { frozen = std::make_unique<FrozenKeychain>(); });
    const bool done = controller->signOut();
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(frozen && frozen->held()) << "the key store could not be made read-only here";
    EXPECT_FALSE(done);
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    EXPECT_EQ(shown(), all);
    giveEveryChanceToSend();
    EXPECT_EQ(shown(), all);
  }
  controller.reset();
  controller = makeController();
  EXPECT_EQ(controller->signedInUser(), "x@example.com");
  EXPECT_EQ(shown(), all);
}

// An account is known by what names it for good, never by the label the sign-in card makes: of two
// accounts that show one label, the second gets neither the first's waiting star nor its display name;
// one Apple account signing in again under another label gets both back.
TEST_F(AccountRecordsTest, AnAccountIsKnownByWhatNamesItForGoodNotByItsLabel) {
  struct Case {
    const char* name;
    SignInAs first, second;
    bool sameAccount;
  };
  const Case cases[] = {
      {"two Apple accounts with neither name nor e-mail", {true, "apple-a-token", "Unknown", "apple-user-a"},
       {true, "apple-b-token", "Unknown", "apple-user-b"}, false},
      {"a Zuderu e-mail and an Apple label alike", {false, "zuderu-same-token", "same@example.com", ""},
       {true, "apple-c-token", "same@example.com", "apple-user-c"}, false},
      {"one Apple account under two labels", {true, "apple-d-token", "Unknown", "apple-user-d"},
       {true, "apple-d-token", "D Listener", "apple-user-d"}, true},
  };
  int n = 0;
  int wrong = 0;  // a star or name that went to another account, or did not come back to its own
  const std::string base = environment_.useTemporaryContainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDevice(base + "/device-" + std::to_string(++n));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    const std::int64_t first = signInAs(c.first);
    // Its star and name wait (the server busy), and leave with it.
    server.setBehaviour("star", {.failure = Failure::badGateway});
    server.setBehaviour("setnm", {.failure = Failure::badGateway});
    controller->updateDisplayName("First's name");
    controller->starBook(book());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("star") > 0 && requestCount("setnm") > 0; },
                                              kOffMainTimeoutSeconds));
    signOut();
    server.clearBehaviours();

    const std::int64_t second = signInAs(c.second);
    ASSERT_EQ(second == first, c.sameAccount);
    giveEveryChanceToSend();
    const bool starShown = favoriteTokens() == std::set<std::string>{kBookKey};
    const bool nameShown = controller->displayName() == "First's name";
    if (c.sameAccount) {
      wrong += (starShown ? 0 : 1) + (starredOnServer(second) ? 0 : 1) + (nameShown ? 0 : 1);
    } else {
      wrong += (starShown ? 1 : 0) + (starredOnServer(second) ? 1 : 0) + (nameShown ? 1 : 0) +
               static_cast<int>(starCallsOf(second).size());
    }
  }
  EXPECT_EQ(wrong, 0) << "stars and names of an account that went to another, or did not come back";
}

// An account signed out under the previous version (its star waiting under its server number, which the
// user defaults name with the account, and an identity that notes no owners) signs in again with the
// same server user: its star is sent and shown, and its "Resume" mark is back.
TEST_F(AccountRecordsTest, AnAccountSignedOutUnderThePreviousVersionGetsItsWaitingChangesBack) {
  const std::int64_t x = signIn("previous-x-token", "x@example.com");
  ASSERT_NO_FATAL_FAILURE(starWaitingWithAResumeMark());
  const std::int64_t xOwner = controller->currentOwner();
  signOut();
  ASSERT_TRUE(favoriteTokens().empty());
  // As the previous version left it: what waits, and the set-aside play times, under the server user.
  pending().handOver(xOwner, x);
  drainMainQueue();
  platform::Dictionary access = defaults->dictionaryForKey(AccountRecords::kSetAsideAccessKey).value_or(platform::Dictionary{});
  access.set(std::to_string(x), access.get(std::to_string(xOwner)));
  access.remove(std::to_string(xOwner));
  defaults->setObject(std::move(access), AccountRecords::kSetAsideAccessKey);
  ASSERT_EQ(pending().pendingCountFor(x), 1u);
  controller.reset();
  storeIdentity(Identity{});
  defaults->setInteger(x, IdentityStore::kLegacySetAsideUIDKey);
  defaults->setObject("x@example.com", IdentityStore::kLegacySetAsideAccountKey);
  server.clearBehaviours();
  controller = makeController();

  ASSERT_EQ(signIn("previous-x-token", "x@example.com"), x);
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return starredOnServer(x); }, kOffMainTimeoutSeconds));
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
  EXPECT_EQ(book()->lastAccessMillis().doubleValue(), 1.7e12);
}

// X's star, bookmark and own list are taken by the server while the store cannot write (EIO, ENOSPC), so
// the save that takes their changes off the ledger fails, and the application quits before another
// save. At the next launch none of them waits or is posted again (the server has them; a second post
// would undo what X changed on another device since). X then signs out, or signs in straight to Y: Y
// neither sees nor posts any of X's records, and X, back, has them all.
TEST_F(AccountRecordsTest, ATakenChangeWhoseRemovalCouldNotBeSavedIsNotSentAgainNorReachesAnother) {
  struct Case {
    const char* name;
    int error;
    bool signOut;  // else a sign-in from X straight to Y
  };
  const Case cases[] = {{"sign-out, EIO", EIO, true},
                        {"sign-out, ENOSPC", ENOSPC, true},
                        {"X to Y, EIO", EIO, false},
                        {"X to Y, ENOSPC", ENOSPC, false}};
  const char* const endpoints[] = {"star", "postUserHistory", "postlist"};
  auto& faults = accounttest::StoreLogFaults::instance();
  const std::string base = environment_.useTemporaryContainer();
  int device = 0;
  std::string listKey;
  // The star's and the list's posts, and the waiting star, bookmark and list changes. A history post
  // may also carry the book's place, whose synced mark is the record's own write, so the bookmark's
  // change is looked at where it waits.
  const auto posts = [&] { return server.requests("star").size() + server.requests("postlist").size(); };
  const auto ledgerWaits = [&] {
    std::size_t count = 0;
    for (const auto* kind : {PendingKind::favorite, PendingKind::bookmarks, PendingKind::list}) {
      count += pending().isPending(kind, kind == PendingKind::list ? listKey : kBookKey) ? 1 : 0;
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDevice(base + "/device-" + std::to_string(++device));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    const std::string xName = "x" + std::to_string(device) + "@example.com";
    const std::string yName = "y" + std::to_string(device) + "@example.com";
    const std::string xToken = "taken-x" + std::to_string(device) + "-token";
    const std::string yToken = "taken-y" + std::to_string(device) + "-token";
    // Y is a user of the server already (a new account's token would be tied to the calling user).
    const std::int64_t y = signIn(yToken, yName);
    signOut();
    const std::int64_t x = signIn(xToken, xName);
    ASSERT_NE(x, y);
    for (const char* endpoint : endpoints) server.setBehaviour(endpoint, {.held = true});
    controller->starBook(book());
    addBookmark("X mark", 1, 3.0);
    listKey = *saveNewList("X list")->key();
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return requestCount("star") > 0 && requestCount("postUserHistory") > 0 && requestCount("postlist") > 0; },
        kOffMainTimeoutSeconds));
    // The answers come while the store cannot write.
    faults.failFrom(1, c.error);
    server.clearBehaviours();
    for (const char* endpoint : endpoints) releaseHeld(endpoint);
    // Each of the three ends has met the failing store (its row is gone from the context, not from the
    // file), before anything writes again.
    const auto rowsLeft = [&] {
      auto rows = controller->managedObjectContext()->executeFetchRequest(
          platform::FetchRequest(PLPendingChange::kEntityName));
      return rows ? rows->size() : std::size_t{0};
    };
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0 && rowsLeft() == 0; },
                                              kOffMainTimeoutSeconds));
    drainMainQueue();
    const bool hit = faults.hit();
    faults.heal();
    ASSERT_TRUE(hit);
    ASSERT_TRUE(starredOnServer(x));
    ASSERT_EQ(serverBookmarks(x), std::vector<std::string>{"X mark"});
    ASSERT_TRUE(server.state().list(listKey).has_value());

    // A quit and a launch.
    controller.reset();
    server.clearRequests();
    controller = makeController();
    ASSERT_EQ(controller->signedInUser(), xName);
    EXPECT_EQ(ledgerWaits(), 0u) << "changes the server took wait again";
    giveEveryChanceToSend();
    EXPECT_EQ(posts(), 0u) << "changes the server took posted again";
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"X mark"});
    EXPECT_EQ(controller->userBookListsForQuery(std::nullopt).size(), 1u);

    if (c.signOut) signOut();
    EXPECT_EQ(signIn(yToken, yName), y);
    giveEveryChanceToSend();
    EXPECT_TRUE(favoriteTokens().empty());
    EXPECT_TRUE(bookmarkNames().empty());
    EXPECT_TRUE(controller->userBookListsForQuery(std::nullopt).empty());
    EXPECT_FALSE(starredOnServer(y));
    EXPECT_TRUE(serverBookmarks(y).empty());
    EXPECT_TRUE(server.state().ownLists(y).empty());

    // X again: its records are back, and nothing of it waits.
    signOut();
    EXPECT_EQ(signIn(xToken, xName), x);
    giveEveryChanceToSend();
    EXPECT_EQ(favoriteTokens(), std::set<std::string>{kBookKey});
    EXPECT_EQ(bookmarkNames(), std::vector<std::string>{"X mark"});
    EXPECT_EQ(controller->userBookListsForQuery(std::nullopt).size(), 1u);
    EXPECT_EQ(ledgerWaits(), 0u);
    EXPECT_EQ(posts(), 0u) << "changes the server took posted again";
  }
}

// Accounts that show one label: signed in as the card signs them in.
class AccountLabelTest : public AccountRecordsTest {};

// A signs out with its star waiting; the key store is then damaged, so the device no longer knows which
// owner was whose. B, another account showing the same label, signs in: A's waiting star is neither shown
// on B's screens nor posted under B (the note of A's set-aside names A's label for the screens only).
TEST_F(AccountLabelTest, AfterKeyStoreDamageNoAccountIsFoundByItsLabel) {
  struct Case {
    const char* name;
    SignInAs a, b;
  };
  const Case cases[] = {
      {"two Apple accounts showing Unknown", {true, "damage-a-token", "Unknown", "apple-user-da"},
       {true, "damage-b-token", "Unknown", "apple-user-db"}},
      {"a Zuderu e-mail and an Apple label alike", {false, "damage-z-token", "alike@example.com", ""},
       {true, "damage-c-token", "alike@example.com", "apple-user-dc"}},
  };
  int n = 0;
  int reachedB = 0;
  const std::string base = environment_.useTemporaryContainer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startDevice(base + "/label-" + std::to_string(++n));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    signInAs(c.a);
    server.setBehaviour("star", {.failure = Failure::badGateway});
    controller->starBook(book());
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return requestCount("star") > 0 && pending().isWaiting(PendingKind::favorite, kBookKey); },
        kOffMainTimeoutSeconds));
    signOut();
    ASSERT_TRUE(controller->setAsideChanges());
    server.clearBehaviours();
    controller.reset();
    damageKeyStore(KeyStoreDamage::ByteFlipped);

    controller = makeController();
    clock->advance(Account::kRegistrationGuardSeconds + 1);
    ASSERT_NE(uid(), 0);
    const std::int64_t b = signInAs(c.b);
    giveEveryChanceToSend();
    reachedB += (favoriteTokens().empty() ? 0 : 1) + (starredOnServer(b) ? 1 : 0) +
                static_cast<int>(starCallsOf(b).size());
  }
  EXPECT_EQ(reachedB, 0) << "A's waiting star on B's screens or sent under B, over all cases";
}

// An earlier build kept a display name under the label "Unknown": the first Apple account showing that
// label takes it, and it leaves the label; a second one showing it gets its own label as its name.
TEST_F(AccountLabelTest, AnEarlierBuildsNameUnderALabelGoesToTheFirstAccountOnly) {
  defaults->setObject(platform::Dictionary{{"Unknown", "Older Name"}}, Account::kAccountNamesKey);
  const std::int64_t first = signInAs({true, "older-a-token", "Unknown", "apple-user-oa"});
  EXPECT_EQ(controller->displayName(), "Older Name");
  signOut();
  const std::int64_t second = signInAs({true, "older-b-token", "Unknown", "apple-user-ob"});
  ASSERT_NE(first, second);
  giveEveryChanceToSend();
  EXPECT_NE(controller->displayName(), "Older Name");
  EXPECT_NE(server.state().user(second)->displayName, "Older Name");
  // And once more after a launch: nothing under the label is left to find.
  signOut();
  controller.reset();
  controller = makeController();
  const std::int64_t third = signInAs({true, "older-c-token", "Unknown", "apple-user-oc"});
  giveEveryChanceToSend();
  EXPECT_NE(controller->displayName(), "Older Name");
  EXPECT_NE(server.state().user(third)->displayName, "Older Name");
  signOut();
  EXPECT_EQ(signInAs({true, "older-a-token", "Unknown", "apple-user-oa"}), first);
  EXPECT_EQ(controller->displayName(), "Older Name");
}

// P signed out with a change waiting (the device says so); X, signed in with a change waiting too, then
// tries to sign out and the device cannot store it (the store refuses the set-aside, or the key store
// refuses the switch after it): X stays signed in, and the next launch still says that P's changes wait.
TEST_F(AccountRecordsTest, ARefusedSignOutKeepsTheNoteOfAnEarlierAccountsWaitingChanges) {
  struct Case {
    const char* name;
    bool keyStore;
  };
  auto& faults = accounttest::StoreLogFaults::instance();
  int n = 0;
  const std::string base = environment_.useTemporaryContainer();
  for (const Case& c : {Case{"the store refuses", false}, Case{"the key store refuses after the set-aside", true}}) {
    SCOPED_TRACE(c.name);
    startDevice(base + "/refused-" + std::to_string(++n));
    ASSERT_NE(uid(), 0);
    ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBook); }));
    signIn("note-p-token", "p@example.com");
    server.setBehaviour("star", {.failure = Failure::badGateway});
    server.setBehaviour("unstar", {.failure = Failure::badGateway});
    controller->starBook(book());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting(PendingKind::favorite, kBookKey); },
                                              kOffMainTimeoutSeconds));
    signOut();
    ASSERT_TRUE(controller->setAsideChanges());
    ASSERT_EQ(controller->setAsideChanges()->account, "p@example.com");

    signIn("note-x-token", "x@example.com");
    controller->starBook(book());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCountFor(controller->currentOwner()) > 0; },
                                              kOffMainTimeoutSeconds));
    bool done = true;
    if (c.keyStore) {
      std::unique_ptr<FrozenKeychain> frozen;
      const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
          kPLAccountSetAsideNotification, nullptr, nullptr,
          [&](const platform::Notification&) { frozen = std::make_unique<FrozenKeychain>(); });
      done = controller->signOut();
      platform::NotificationCenter::defaultCenter().removeObserver(token);
      ASSERT_TRUE(frozen && frozen->held()) << "the key store could not be made read-only here";
    } else {
      faults.failFrom(1, EIO);
      done = controller->signOut();
      faults.heal();
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    // Told at the next launch (a store that failed keeps nothing on the screens for the rest of the run).
    controller.reset();
    controller = makeController();
    EXPECT_EQ(controller->signedInUser(), "x@example.com");
    const auto note = controller->setAsideChanges();
    ASSERT_TRUE(note) << "the note of P's waiting changes went";
    EXPECT_EQ(note->account, "p@example.com");
    server.clearBehaviours();
  }
}

// The listener bookmarks a book it has heard for 28.105 s; the bookmarks' post (which carries the book's
// place and listening) is taken, but its answer is slow, and meanwhile the listener seeks and the place
// change goes too. The place's upload waits for the bookmarks' answer instead of pulling in between
// (where the place the server has just taken from this device would read as another device's): the seek
// stands, and the server and the record hold 28.105 s, the listening once.
TEST_F(AccountRecordsTest, ABookmarkAndAPlaceOfOneBookSentTogetherCountTheListeningOnce) {
  const std::int64_t user = uid();
  auto record = book();
  record->setListenTime(0.0);
  record->recordListenTime(28.105);
  controller->saveData();
  server.clearRequests();
  server.setBehaviour("postUserHistory", {.heldAnswer = true, .times = 1});
  addBookmark("Mark", 1, 3.0);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("postUserHistory") > 0; },
                                            kOffMainTimeoutSeconds));
  movePlace(1, 20.0, 0.0);
  // What can run while the bookmarks' answer is on its way does.
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  releaseHeld("postUserHistory");
  server.clearBehaviours();
  giveEveryChanceToSend();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        return !pending().isPending(PendingKind::place, kBookKey) &&
               !pending().isPending(PendingKind::bookmarks, kBookKey);
      },
      kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  ASSERT_TRUE(serverEntry(user));
  EXPECT_EQ(serverEntry(user)->timeMillis, 28105);
  EXPECT_EQ(serverEntry(user)->chapter, 2);
  EXPECT_EQ(serverEntry(user)->positionMillis, 20000);
  EXPECT_DOUBLE_EQ(book()->listenTime().doubleValue(), 28.105);
  EXPECT_EQ(book()->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(book()->currentPosition(), 20.0);
  EXPECT_EQ(serverBookmarks(user), std::vector<std::string>{"Mark"});
}
