// A change belongs to the server user it was made under, against the stand-in server on loopback: after
// a sign-out or a refused session no change reaches the next user, and an account's changes go when it
// signs in here again; an anonymous user the server forgot hands its changes to its successor; what
// another device of the account did (a bookmark, an unstar, a deleted list) meets this device's changes
// instead of being replaced by them; a refusal for good ends a change, told once; and a list's change and
// its pending mark reach the file in one save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_favorite.h"
#include "app/data/records/pl_user.h"
#include "platform/notifications/notification_center.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;

namespace {

using catalogue::Failure;

constexpr const char* kChangeEndpoints[] = {"star", "unstar", "postUserHistory", "postlist", "setnm"};

// Counts the notifications of changes refused for good, by "kind key".
class RefusalObserver {
 public:
  RefusalObserver()
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            kPLChangeRefusedNotification, nullptr, nullptr, [this](const platform::Notification& notification) {
              std::lock_guard lock(mutex_);
              ++told_[notification.userInfo.get("kind").stringValue() + " " +
                      notification.userInfo.get("key").stringValue()];
              names_.push_back(notification.userInfo.get("name").stringValue());
            })) {}
  ~RefusalObserver() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  std::map<std::string, int> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> told_;
  std::vector<std::string> names_;
  platform::ObserverToken token_;
};

class AccountChangesTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
    ASSERT_NE(userOf(*controller), 0);
    book = offMain([&] { return controller->getDetailsForBookId(1001); });
    ASSERT_TRUE(book && book->chapters().size() >= 2);
    server.clearRequests();
  }
  void TearDown() override {
    book.reset();
    controller.reset();
    DataControllerTest::TearDown();
  }

  platform::ManagedObjectContext& context() { return *controller->managedObjectContext(); }
  PendingChanges& pending() { return controller->pendingChanges(); }
  std::int64_t uid() { return userOf(*controller); }

  // Signs in with an identity token that names its own account; answers the account's server user.
  std::int64_t signIn(const std::string& token, const std::string& email) {
    std::atomic<int> logins{0};
    auto observer = platform::NotificationCenter::defaultCenter().addObserverForName(
        kPLLoginNotification, nullptr, nullptr, [&](const platform::Notification&) { ++logins; });
    controller->sendZuderuToken(token, email);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return logins.load() > 0; }));
    platform::NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(controller->signedInUser(), email);
    return uid();
  }

  void failChanges(Failure failure) {
    for (const char* endpoint : kChangeEndpoints) server.setBehaviour(endpoint, {.failure = failure});
  }

  void addBookmark(const std::string& name, int chapter, double position) {
    saveBookmark(*controller, book, name, static_cast<std::size_t>(chapter), position);
  }

  std::shared_ptr<PLBookList> saveNewList(const std::string& name, std::optional<std::string> key = std::nullopt) {
    auto list = controller->newBookList();
    if (key) list->setKey(*key);
    list->setName(name);
    list->setIsOwned(true);
    list->setBookIds({1001, 1007});
    EXPECT_TRUE(context().save());
    return list;
  }

  // One change of each kind, made while the server turns them away (502): all wait.
  std::string makeOneChangeOfEachKind() {
    failChanges(Failure::badGateway);
    controller->starBook(book);
    addBookmark("Mine", 1, 3);
    const std::string key = *saveNewList("Road trip")->key();
    controller->updateDisplayName("Ann");
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] {
      return pending().isWaiting("favorite", "1001") && pending().isWaiting("bookmarks", "1001") &&
             pending().isWaiting("list", key) && pending().isWaiting("displayName", "");
    }));
    return key;
  }

  // What the server holds of each kind for the user: a star of 1001, bookmarks of 1001, own lists, a name.
  struct Held {
    bool starred = false;
    std::vector<std::string> bookmarks;
    std::vector<std::string> lists;
    std::string name;
    bool operator==(const Held&) const = default;
  };
  Held heldFor(std::int64_t user) {
    Held held;
    for (const auto& starred : server.state().starredBooks(user)) held.starred |= starred.id == 1001;
    for (const auto& entry : server.state().history(user)) {
      if (entry.bookId != 1001 || !entry.bookmarks) continue;
      for (const auto& mark : *entry.bookmarks) held.bookmarks.push_back(mark.name);
    }
    for (const auto& list : server.state().ownLists(user)) held.lists.push_back(list.name);
    if (auto account = server.state().user(user)) held.name = account->displayName;
    return held;
  }

  void giveEveryChanceToSend() { DataControllerTest::giveEveryChanceToSend(*controller); }

  std::set<std::string> favoriteTokens() {
    std::set<std::string> tokens;
    for (const auto& favorite : controller->getFavorites()) tokens.insert(favorite->token().value_or(""));
    return tokens;
  }

  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<PLBook> book;
};

// Signed in as A, one change of each kind waits when A signs out: none reaches the next (anonymous)
// user, the card's count says four wait for A, and all four reach A when A signs in here again.
TEST_F(AccountChangesTest, AnAccountsChangesWaitForItAfterSignOut) {
  const std::int64_t accountA = signIn("account-a-token", "a@example.com");
  const std::string key = makeOneChangeOfEachKind();

  controller->signOut();
  auto setAside = controller->setAsideChanges();
  ASSERT_TRUE(setAside);
  EXPECT_EQ(setAside->account, "a@example.com");
  EXPECT_EQ(setAside->changes, 4u);

  server.clearBehaviours();
  server.clearRequests();
  // Past the registration guard of the first user's registration.
  clock->advance(Account::kRegistrationGuardSeconds);
  const std::int64_t next = uid();
  ASSERT_NE(next, accountA);
  giveEveryChanceToSend();
  EXPECT_EQ(heldFor(next), Held{});
  for (const char* endpoint : kChangeEndpoints) EXPECT_EQ(requestCount(endpoint), 0u) << endpoint;
  EXPECT_EQ(pending().pendingCountFor(ownerOf(accountA)), 4u);
  EXPECT_EQ(storedPendingChanges().size(), 4u);

  // Back as A: A's changes go, to A.
  EXPECT_EQ(signIn("account-a-token", "a@example.com"), accountA);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }));
  EXPECT_EQ(heldFor(accountA), (Held{true, {"Mine"}, {"Road trip"}, "Ann"}));
  EXPECT_EQ(heldFor(next), Held{});
  EXPECT_FALSE(controller->setAsideChanges());
  EXPECT_TRUE(server.state().list(key));
}

// The server forgets A's session (401) while A's changes wait: A is signed out, the call is renewed
// under a new anonymous user, and neither that call nor any later one carries A's changes to it.
TEST_F(AccountChangesTest, ARefusedSessionOfAnAccountSendsNothingOfItUnderTheNextUser) {
  const std::int64_t accountA = signIn("account-a-token", "a@example.com");
  makeOneChangeOfEachKind();

  server.state().forgetUsers();
  server.clearBehaviours();
  server.clearRequests();
  // The backoff sends them: the first is refused (401), the session renewed as a new user.
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !controller->signedInUser() && requestCount("newuser") > 0; }));
  giveEveryChanceToSend();

  const std::int64_t next = uid();
  ASSERT_NE(next, accountA);
  EXPECT_EQ(heldFor(next), Held{});
  for (const char* endpoint : kChangeEndpoints) {
    for (const auto& request : server.requests(endpoint)) {
      EXPECT_EQ(request.status, 401) << endpoint << " went under the next user";
    }
  }
  EXPECT_EQ(pending().pendingCountFor(ownerOf(accountA)), 4u);
  auto setAside = controller->setAsideChanges();
  ASSERT_TRUE(setAside);
  EXPECT_EQ(setAside->changes, 4u);
}

// An anonymous user the server forgot: the device is its successor, and the waiting changes go to it.
TEST_F(AccountChangesTest, AForgottenAnonymousUserHandsItsChangesToItsSuccessor) {
  const std::int64_t first = uid();
  makeOneChangeOfEachKind();

  server.state().forgetUsers();
  server.clearBehaviours();
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return requestCount("newuser") > 0; }));
  giveEveryChanceToSend();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().pendingCount() == 0; }));
  const std::int64_t successor = uid();
  ASSERT_NE(successor, first);
  EXPECT_EQ(heldFor(successor), (Held{true, {"Mine"}, {"Road trip"}, "Ann"}));
  EXPECT_FALSE(controller->setAsideChanges());
}

// Another device of the account unstars a book: this device shows it unstarred after its next launch
// data, unless it has a star of its own the server has not taken yet.
TEST_F(AccountChangesTest, AnUnstarOnAnotherDeviceReachesThisOneWithTheLaunchData) {
  const std::int64_t account = uid();
  controller->starBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return heldFor(account).starred && !pending().isPending("favorite", "1001"); }));
  auto other = offMain([&] { return controller->getDetailsForBookId(1007); });
  ASSERT_TRUE(other);
  server.setBehaviour("star", {.failure = Failure::badGateway});
  controller->starBook(other);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("favorite", "1007"); }));
  EXPECT_EQ(favoriteTokens(), (std::set<std::string>{"1001", "1007"}));

  // The other device's unstar, as the server took it.
  ASSERT_TRUE(server.state().unstarBook(account, 1001));
  offMain([&] { controller->getLaunchData(); });
  drainMainQueue();
  EXPECT_EQ(favoriteTokens(), std::set<std::string>{"1007"});
}

// A list renamed here (twice) while the server turns it away, deleted on another device meanwhile: the
// stand-in keeps the deletion and refuses the rename (410); the rename leaves the ledger, the list is
// deleted here too, and the listener is told once, of the list by the name it was deleted under.
TEST_F(AccountChangesTest, AListDeletedElsewhereStaysDeletedAndTheRenameIsToldOnce) {
  const std::int64_t account = uid();
  auto list = saveNewList("Road trip");
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key) && !pending().isPending("list", key); }));

  RefusalObserver refusals;
  server.setBehaviour("postlist", {.failure = Failure::badGateway});
  list->setName("Long road trip");
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("list", key); }));
  list->setName("Longer road trip");
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return pending().isWaiting("list", key); }));

  // The other device's deletion, as the server took it.
  auto deleted = *server.state().list(key);
  deleted.deleted = true;
  ASSERT_EQ(server.state().postList(account, deleted), catalogue::ListPost::stored);

  server.clearBehaviours();
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending().isPending("list", key); }));
  giveEveryChanceToSend();
  EXPECT_TRUE(server.state().list(key)->deleted);
  EXPECT_EQ(server.state().list(key)->name, "Road trip");
  EXPECT_TRUE(list->userDeleted());
  EXPECT_TRUE(controller->userBookListsForQuery(std::nullopt).empty());
  EXPECT_EQ(refusals.told(), (std::map<std::string, int>{{"list " + key, 1}}));
  EXPECT_EQ(refusals.names(), std::vector<std::string>{"Road trip"});
  EXPECT_EQ(server.requests("postlist").back().status, 410);
  EXPECT_TRUE(storedPendingChanges().empty());
}

// A list whose key belongs to another user is refused (403): posted once, then never again however
// often the server answers; it leaves the ledger, is logged and told once.
TEST_F(AccountChangesTest, AListRefusedForGoodIsPostedOnceAndToldOnce) {
  const std::int64_t stranger = server.state().registerUser().uid;
  catalogue::BookList theirs;
  theirs.key = "THEIR-LIST";
  theirs.name = "Theirs";
  ASSERT_EQ(server.state().postList(stranger, theirs), catalogue::ListPost::stored);

  RefusalObserver refusals;
  saveNewList("Mine", "THEIR-LIST");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending().isPending("list", "THEIR-LIST"); }));
  for (int i = 0; i < 3; ++i) giveEveryChanceToSend();
  EXPECT_EQ(requestCount("postlist"), 1u);
  EXPECT_EQ(server.requests("postlist")[0].status, 403);
  EXPECT_EQ(server.state().list("THEIR-LIST")->name, "Theirs");
  EXPECT_EQ(refusals.told(), (std::map<std::string, int>{{"list THEIR-LIST", 1}}));
  EXPECT_TRUE(storedPendingChanges().empty());
  const auto lines = log->lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("refused the list change of THEIR-LIST for good (status 403)") != std::string::npos;
  }));
}

// A rename refused for good (422) whose server copy is out of reach (the details answer 500): told once,
// then across two relaunches the restore is asked again at each launch without a word; a newer rename
// the server takes ends the refused one, so the next launch neither tells nor asks again.
TEST_F(AccountChangesTest, ARefusalWhoseServerCopyIsOutOfReachIsToldOnceAcrossLaunches) {
  auto list = saveNewList("Road trip");
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key) && !pending().isPending("list", key); }));

  RefusalObserver refusals;
  server.setBehaviour("postlist", {.failure = Failure::http500, .httpStatus = 422});
  server.setBehaviour("getlistdetails", {.failure = Failure::http500});
  list->setName("Long road trip");
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return refusals.told().size() == 1; }, kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  list.reset();
  const std::map<std::string, int> once{{"list " + key, 1}};
  EXPECT_EQ(refusals.told(), once);
  EXPECT_EQ(storedPendingChanges().count("list " + key), 1u) << "the restore is still owed";

  auto relaunch = [&] {
    controller.reset();
    controller = makeController();
    controller->screensListen();
    giveEveryChanceToSend();
  };
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    const std::size_t asked = requestCount("getlistdetails");
    relaunch();
    EXPECT_GT(requestCount("getlistdetails"), asked) << "the server's copy is asked for again";
    EXPECT_EQ(refusals.told(), once);
  }

  // A newer rename, taken: the refused one ends with it.
  server.setBehaviour("postlist", {});
  auto again = controller->localBookListForKey(key);
  ASSERT_TRUE(again);
  again->setName("Evening road trip");
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(key)->name == "Evening road trip" && !pending().isPending("list", key); },
      kOffMainTimeoutSeconds));
  giveEveryChanceToSend();
  again.reset();
  EXPECT_TRUE(storedPendingChanges().empty());
  const std::size_t asked = requestCount("getlistdetails");
  relaunch();
  EXPECT_EQ(requestCount("getlistdetails"), asked);
  EXPECT_EQ(refusals.told(), once);
  EXPECT_EQ(controller->localBookListForKey(key)->name(), "Evening road trip");
}

// The name an account had here comes back with its next sign-in here, as the server keeps it, and never
// shows under another account.
TEST_F(AccountChangesTest, AnAccountsNameComesBackWithItsNextSignInHere) {
  const std::int64_t x = signIn("account-x-token", "x@example.com");
  controller->updateDisplayName("Ann");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return heldFor(x).name == "Ann" && !pending().isPending("displayName", ""); },
                                            kOffMainTimeoutSeconds));
  controller->signOut();
  clock->advance(Account::kRegistrationGuardSeconds);
  EXPECT_EQ(controller->displayName(), "");

  signIn("account-y-token", "y@example.com");
  EXPECT_EQ(controller->displayName(), "") << "another account's name";
  controller->signOut();
  clock->advance(Account::kRegistrationGuardSeconds);

  signIn("account-x-token", "x@example.com");
  EXPECT_EQ(controller->displayName(), "Ann");
  controller->signOut();
  clock->advance(Account::kRegistrationGuardSeconds);
  controller.reset();
  controller = makeController();
  signIn("account-x-token", "x@example.com");
  EXPECT_EQ(controller->displayName(), "Ann") << "after a relaunch too";
}

// A list's change and its pending mark are written by one save: the file never holds the new name
// without the mark, whenever the process ends.
TEST_F(AccountChangesTest, AListsChangeAndItsPendingMarkAreOneSave) {
  server.setBehaviour("postlist", {.held = true});
  auto list = saveNewList("Road trip");
  // Read from the file at once, before anything else runs on the main queue.
  EXPECT_EQ(storedPendingChanges().count("list " + *list->key()), 1u);

  list->setName("Renamed");
  ASSERT_TRUE(context().save());
  EXPECT_EQ(storedPendingChanges().count("list " + *list->key()), 1u);
  server.release("postlist");
  server.clearBehaviours();
}

}  // namespace

// After a sign-out the next user's registration waits for the guard of the last one, on a clock that
// does not move here: a star's calls wait for that user. The controller going ends the wait rather than
// waiting for it.
TEST_F(AccountChangesTest, ACallWaitingForARegistrationDoesNotHoldTheControllersEnd) {
  controller->signOut();
  const std::size_t scheduled = clock->pendingCount();
  controller->starBook(book);
  // The wait for the guard is a wake-up on the clock.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return clock->pendingCount() > scheduled; }));
  const auto start = std::chrono::steady_clock::now();
  book.reset();
  controller.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(requestCount("newuser"), 0u);
  EXPECT_EQ(requestCount("star"), 0u);
}
