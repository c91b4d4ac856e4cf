// Book lists and reviews through the data controller, against the stand-in server on loopback and a
// real store file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>

#include "app/data/features/account.h"
#include "app/data/records/pl_book_list.h"
#include "platform/notifications/notification_center.h"
#include "platform/net/url_session.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;

namespace {

constexpr const char* kCatalogueListKey = "5B1C7E0A-3F2D-4C8B-9A61-0D2E4F6A8B10";

class ListsTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
  }
  void TearDown() override {
    // Posts still on their way end, and what their completions queued runs, while the controller
    // exists. A failed assertion inside waitForPosts returns from that function only, so the
    // controller and the base fixture are still taken down.
    waitForPosts();
    controller.reset();
    DataControllerTest::TearDown();
  }

  platform::ManagedObjectContext& context() { return *controller->managedObjectContext(); }

  // Waits until no post is in flight and what their completions scheduled on the main queue has run.
  // Whether the list's last change waits for the server with no post of it on its way.
  bool waiting(const std::shared_ptr<PLBookList>& list) const {
    return controller->pendingChanges().isWaiting(PendingKind::list, list->key().value_or(""));
  }
  // Wider than waiting: a change stays pending while its post is on the way, and until the server
  // has taken it. So pending without waiting means a post is in flight, and neither means the
  // change has arrived.
  bool pending(const std::shared_ptr<PLBookList>& list) const {
    return controller->pendingChanges().isPending(PendingKind::list, list->key().value_or(""));
  }

  // Asks the shared session for its tasks again and again until it reports none, then lets the
  // main queue run what those tasks' completions left on it.
  void waitForPosts() {
    for (;;) {
      // -1 means that the session has not answered yet, which keeps "no answer" apart from an
      // answer of 0 tasks.
      std::atomic<int> running{-1};
      platform::URLSession::sharedSession()->getTasksWithCompletionHandler(
          [&](auto data, auto uploads, auto downloads) {
            running = static_cast<int>(data.size() + uploads.size() + downloads.size());
          });
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return running >= 0; }));
      if (running == 0) break;
    }
    bool drained = false;
    // The main queue runs its blocks in order, so once this one has run, the blocks queued before
    // it have run too. Blocks that those queue in turn are not waited for.
    platform::DispatchQueue::main()->async([&] { drained = true; });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return drained; }));
  }

  // A stored list, written as an import would write it (so saving it sends nothing).
  std::shared_ptr<PLBookList> storedList(const std::string& key, const std::string& name, bool owned, bool deleted) {
    auto list = context().insertNewObject<PLBookList>(PLBookList::kEntityName);
    list->setKey(key);
    list->setName(name);
    list->setIsOwned(owned);
    list->setUserDeleted(deleted);
    // Has to be set before the save, because the save is what would otherwise post an owned list.
    list->setServerUpdate(true);
    EXPECT_TRUE(context().save());
    return list;
  }

  // Keeps the order of the lists, so comparing the result with an expected vector checks the order
  // as well. A list without a name gives an empty string.
  static std::vector<std::string> names(const BookLists::Lists& lists) {
    std::vector<std::string> out;
    for (const auto& list : lists) out.push_back(list->name().value_or(""));
    return out;
  }

  std::unique_ptr<BooksDataController> controller;
};

TEST_F(ListsTest, NewListsGetUniqueUpperCaseKeysAndNoBooks) {
  // The form of a random (version 4) UUID in upper case: the third group starts with 4 and the
  // fourth with 8, 9, A or B. Lower-case digits do not match.
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> keys;
  for (int i = 0; i < 50; ++i) {
    auto list = controller->newBookList();
    ASSERT_TRUE(list->key());
    EXPECT_TRUE(std::regex_match(*list->key(), uuid)) << *list->key();
    EXPECT_TRUE(list->bookIds().empty());
    // The new list is in the context but not yet saved, so making one sends nothing by itself.
    EXPECT_TRUE(list->isInserted());
    keys.insert(*list->key());
  }
  // The set drops duplicates, so 50 keys from 50 lists means that no key came twice.
  EXPECT_EQ(keys.size(), 50u);
}

TEST_F(ListsTest, OwnListsMatchTheirNameIgnoringCaseAndDiacritics) {
  storedList("1", "Rock classics", true, false);
  storedList("2", "ROCK on", true, false);
  storedList("3", "Röck dots", true, false);
  storedList("4", "Jazz", true, false);
  // This list and the next differ from the matching ones in one flag each: this one is deleted by
  // the user, the next is not owned. Neither may appear in a result, even with no search text.
  storedList("5", "rock gone", true, true);
  storedList("6", "Public rock", false, false);

  // "rock" has to find "ROCK on" despite the case and "Röck dots" despite the diaeresis. An empty
  // text and no text both give every own list that is not deleted. The expected order is the one
  // the lists were stored in, not the alphabetical one, which would put "Jazz" first.
  const struct {
    std::optional<std::string> text;
    std::vector<std::string> names;
  } cases[] = {
      {"rock", {"Rock classics", "ROCK on", "Röck dots"}},
      {"JAZZ", {"Jazz"}},
      {"", {"Rock classics", "ROCK on", "Röck dots", "Jazz"}},
      {std::nullopt, {"Rock classics", "ROCK on", "Röck dots", "Jazz"}},
      {"blues", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(controller->userBookListsForQuery(c.text)), c.names) << c.text.value_or("(nil)");
}

TEST_F(ListsTest, AListByKeyComesFromTheStoreOrElseFromTheServer) {
  storedList("LOCAL", "Mine", true, false);
  EXPECT_EQ(controller->bookListForKey("LOCAL")->name(), "Mine");
  EXPECT_EQ(controller->localBookListForKey("LOCAL")->name(), "Mine");
  EXPECT_EQ(requestCount("getlistdetails"), 0u);
  // The local lookup gives null for an unknown key instead of asking the server.
  EXPECT_EQ(controller->localBookListForKey(kCatalogueListKey), nullptr);

  std::shared_ptr<PLBookList> fetched;
  std::atomic<bool> done{false};
  // The lookup hands back the list itself, so it runs on a global queue while the main loop keeps
  // turning here. The atomic flag is set last, so the main thread sees the fetched list once it
  // sees the flag.
  platform::DispatchQueue::global()->async([&] {
    fetched = controller->bookListForKey(kCatalogueListKey);
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->name(), "Rainy Sunday & Tea");
  EXPECT_EQ(server.requests("getlistdetails").at(0).item("key")->value, kCatalogueListKey);
  // This compares pointers: the fetched list is now in the store, and the local lookup gives the
  // very same object.
  EXPECT_EQ(controller->localBookListForKey(kCatalogueListKey), fetched);
}

TEST_F(ListsTest, PublicListsArePagedByFortyAndLikesReachTheServer) {
  std::optional<BookLists::Lists> first, third;
  std::atomic<bool> done{false};
  platform::DispatchQueue::global()->async([&] {
    first = controller->bookListsForQuery("", 0);
    // Pages count from 0 and hold 40 lists, so page 2 has to ask for offset 2 × 40 = 80, and page
    // 0 above for offset 0.
    third = controller->bookListsForQuery("rain", 2);
    controller->logListLike(*first->at(0));
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));

  ASSERT_TRUE(first && third);
  EXPECT_FALSE(first->empty());
  // A search without matches gives an empty result, not a missing one. A missing result stands for
  // a failed search, as the next test shows.
  EXPECT_TRUE(third->empty());
  const auto searches = server.requests("srchlsts");
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[1].item("query")->value, "rain");
  EXPECT_EQ(searches[1].item("limit")->value, "40");
  EXPECT_EQ(searches[1].item("offset")->value, "80");
  EXPECT_EQ(searches[0].item("offset")->value, "0");
  EXPECT_EQ(server.requests("lklst").at(0).item("key")->value, first->at(0)->key());
  EXPECT_EQ(server.state().listLikes(*first->at(0)->key()), 1);
}

TEST_F(ListsTest, AFailedSearchGivesNothing) {
  server.setBehaviour("srchlsts", catalogue::Behaviour{.failure = catalogue::Failure::notJson});
  // Starts with a value, so the check at the end passes only if the call itself returned nothing.
  std::optional<BookLists::Lists> found = BookLists::Lists{};
  std::atomic<bool> done{false};
  platform::DispatchQueue::global()->async([&] {
    found = controller->bookListsForQuery("x", 0);
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  EXPECT_FALSE(found);
}

TEST_F(ListsTest, AListWhosePostFailedIsMarkedAndPostedAgainAtTheNextSync) {
  // Fails one post only; the next one is answered normally.
  server.setBehaviour("postlist", catalogue::Behaviour{.failure = catalogue::Failure::http500, .times = 1});
  auto list = controller->newBookList();
  list->setName("Road trip");
  list->setIsOwned(true);
  list->setBookIds({1001, 1007});
  ASSERT_TRUE(context().save());
  const std::string key = *list->key();

  // Waits for the failed post to end and for the context to have nothing unsaved, so that the sync
  // below starts from a settled state.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return waiting(list) && !context().hasChanges(); }));
  EXPECT_FALSE(server.state().list(key));
  // The change is in the file, as the next launch reads it.
  EXPECT_EQ(storedPendingChanges().count("list " + key), 1u);

  // The clock has not moved since the failure, so it is the sync that sends the list again, not
  // time passing.
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending(list) && !context().hasChanges(); }));
  ASSERT_TRUE(server.state().list(key));
  EXPECT_EQ(server.state().list(key)->name, "Road trip");
  EXPECT_EQ(server.requests("postlist").size(), 2u);

  controller->syncBooks();  // nothing pending any more
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context().hasChanges(); }));
  EXPECT_EQ(server.requests("postlist").size(), 2u);
}

TEST_F(ListsTest, AListWhosePostFailedReachesTheServerAtTheNextLaunch) {
  server.setBehaviour("postlist", catalogue::Behaviour{.failure = catalogue::Failure::http500, .times = 1});
  auto list = controller->newBookList();
  list->setName("Night drive");
  list->setIsOwned(true);
  ASSERT_TRUE(context().save());
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return waiting(list) && !context().hasChanges(); }));
  // The failed post's completion has to be over before its controller goes, and the record is let
  // go before the context it came from.
  waitForPosts();
  list.reset();

  // The next launch: a new controller over the same store; its launch tasks start once the
  // installation identifier is answered.
  controller.reset();
  controller = makeController();
  ASSERT_TRUE(installations->asked());
  installations->answer("installation-2");
  // The server logs a request after acting on it, so the log is waited for too.
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return server.state().list(key).has_value() && requestCount("postlist") >= 2; }, 30));
  EXPECT_EQ(server.state().list(key)->name, "Night drive");
  EXPECT_EQ(requestCount("postlist"), 2u);
  // The server has the list before the controller has dealt with the answer, so the ledger is
  // waited for separately, both in memory and in the store file.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return !controller->pendingChanges().isPending(PendingKind::list, key) &&
           storedPendingChanges().count("list " + key) == 0 && !context().hasChanges();
  }));
}

// A list goes out under the display name of the account signed in when it is posted: the name of an
// account that signed out goes with it and never onto the next account's lists, whether that account
// brings a name (Apple) or none (Zuderu).
TEST_F(ListsTest, ListsOfTheNextAccountCarryItsOwnNameNotTheSignedOutOnes) {
  std::atomic<int> logins{0};
  // Removes the observer on every way out, including an assertion that returns early. Without
  // that, the notification centre would keep a callback that writes to a counter which no longer
  // exists. It is declared after the counter, so it is destroyed first.
  struct Observer {
    platform::ObserverToken token;
    ~Observer() { platform::NotificationCenter::defaultCenter().removeObserver(token); }
  } observer{platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLLoginNotification, nullptr, nullptr, [&](const platform::Notification&) { ++logins; })};
  const auto apple = [&](std::string token, std::string label) {
    // The token and the label are copied because they are parameters of the outer lambda, and the
    // returned one is called after that has ended.
    return [&, token, label] { controller->sendAppleToken(platform::Data(token.begin(), token.end()), label); };
  };
  // The order matters: the account without a name follows one with a name, so a leftover "Alice"
  // would show up as the owner of Bob's list.
  const struct {
    const char* account;
    std::function<void()> signIn;
    std::string owner;
  } accounts[] = {
      {"Alice by Apple", apple("alice-token", "Alice"), "Alice"},
      {"Bob by Zuderu", [&] { controller->sendZuderuToken("bob-token", "bob@example.org"); }, ""},
      {"Carol by Apple", apple("carol-token", "Carol"), "Carol"},
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(a.account);
    // Taken before the sign-in, so a login counted for an earlier account cannot end the wait.
    const int before = logins;
    a.signIn();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return logins > before; }));
    ASSERT_TRUE(controller->signedInUser());
    const std::int64_t uid = controller->currentUid();

    auto list = controller->newBookList();
    list->setName(std::string("Picks of ") + a.account);
    list->setIsOwned(true);
    list->setIsPublic(true);
    ASSERT_TRUE(context().save());
    const std::string key = *list->key();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key).has_value(); }));
    const auto posted = *server.state().list(key);
    EXPECT_EQ(posted.owner, a.owner);
    EXPECT_EQ(posted.ownerUid, uid);
    // The name goes by its own upload, which the list's post may overtake: waited for, and for the
    // ledger to let it go, before the sign-out.
    EXPECT_TRUE(testsupport::runMainLoopUntil(
        [&] {
          return server.state().user(uid)->displayName == a.owner &&
                 !controller->pendingChanges().isPending(PendingKind::displayName, "");
        },
        kOffMainTimeoutSeconds));
    EXPECT_EQ(server.state().user(uid)->displayName, a.owner);

    controller->signOut();
    EXPECT_EQ(controller->displayName(), "");
    // The next account's registration need not wait for the guard of this one's.
    clock->advance(Account::kRegistrationGuardSeconds);
  }
}

TEST_F(ListsTest, AListThatCannotBeSentForWantOfAUserIsLoggedAndMarked) {
  // With no user there is no session to send the list under, so the post fails before it reaches
  // the network. The list must still end up waiting rather than be forgotten.
  server.setBehaviour("newuser", catalogue::Behaviour{.failure = catalogue::Failure::http500, .times = 1});
  auto list = controller->newBookList();
  list->setName("Road trip");
  list->setIsOwned(true);
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return waiting(list) && !context().hasChanges(); }));
  const auto lines = log->lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("Error sending book list to server: Error Domain="
                                                    "BooksDataControllerErrorDomain Code=-1 \"Unable to create session.\"");
                          }),
            1);
  EXPECT_TRUE(server.requests("postlist").empty());

  // Moves past the guard that holds back another registration, so the sync can get a user first
  // and then send the list. The failure set above was for one request and is used up.
  clock->advance(Account::kRegistrationGuardSeconds);
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending(list) && !context().hasChanges(); }));
  EXPECT_TRUE(server.state().list(*list->key()));
}

TEST_F(ListsTest, ADeletedListStaysDeletedWhenTheServerAnswersWithItsOlderCopy) {
  auto list = controller->newBookList();
  list->setName("Road trip");
  list->setIsOwned(true);
  ASSERT_TRUE(context().save());
  const std::string key = *list->key();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server.state().list(key).has_value(); }));
  waitForPosts();
  EXPECT_FALSE(pending(list));

  // No count is given, so every post is cut off until the behaviours are cleared.
  server.setBehaviour("postlist", catalogue::Behaviour{.failure = catalogue::Failure::drop});
  list->setUserDeleted(true);
  ASSERT_TRUE(context().save());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return waiting(list) && !context().hasChanges(); }));

  // The server's copy still shows the list; importing it changes nothing here.
  std::atomic<bool> imported{false};
  // Fetches and imports the server's copy, made before the deletion, while the deletion is still
  // unsent. The local deletion has to win and stay pending.
  platform::DispatchQueue::global()->async([&] {
    std::vector<platform::URLQueryItem> params{{"key", key}};
    controller->processTransaction("getlistdetails", params);
    imported = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return imported.load() && !context().hasChanges(); }));
  EXPECT_TRUE(list->userDeleted());
  EXPECT_TRUE(pending(list));
  EXPECT_TRUE(controller->userBookListsForQuery(std::nullopt).empty());

  // The import's answer may have sent the list once more (the server answered), dropped again; the
  // sync sends it once that post has ended.
  server.clearBehaviours();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return waiting(list) || !pending(list); }));
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !pending(list) && !context().hasChanges(); }));
  EXPECT_TRUE(server.state().list(key)->deleted);
  // At least three: the first post, the dropped deletion and the one that got through. The import
  // may have set off one more, so the exact number is left open.
  EXPECT_GE(server.requests("postlist").size(), 3u);
}

class ReviewsTest : public ListsTest {
 protected:
  // The completion's error, once it came.
  std::optional<platform::Error> send(const platform::Value& review) {
    std::mutex mutex;
    bool called = false;
    std::optional<platform::Error> result;
    controller->sendReview(review, [&](std::optional<platform::Error> error) {
      std::lock_guard lock(mutex);
      result = std::move(error);
      called = true;
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] {
      std::lock_guard lock(mutex);
      return called;
    }));
    return result;
  }

  platform::Value review(double stars = 4.5) {
    // Takes the first book of the server's catalogue, so the review names a book the server knows.
    // The tests repeat this query to find the same book again.
    const auto book = server.state().books([](const auto&) { return true; }, 0, 1).at(0);
    return platform::Dictionary{{"msg", "rev"}, {"plid", book.id}, {"title", "Moving"}, {"reviewer", "Ann"},
                                {"text", "Read it twice."}, {"stars", stars}};
  }
};

TEST_F(ReviewsTest, AReviewIsPostedAsJSON) {
  EXPECT_FALSE(send(review()));
  const auto posts = server.requests("postRev");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_TRUE(posts[0].refusal.empty()) << posts[0].refusal;
  const auto book = server.state().books([](const auto&) { return true; }, 0, 1).at(0);
  EXPECT_EQ(server.state().book(book.id)->reviews.back().title, "Moving");
}

TEST_F(ReviewsTest, EveryFailureReachesTheCompletion) {
  // Not serialisable: nothing is sent.
  auto error = send(platform::Dictionary{{"date", platform::Date{1}}});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, platform::NSCocoaErrorDomain);
  EXPECT_EQ(error->code, 3852);
  EXPECT_TRUE(server.requests("postRev").empty());

  // The server's refusal.
  server.setBehaviour("postRev", catalogue::Behaviour{.failure = catalogue::Failure::errorAnswer, .errorCode = 7,
                                                      .errorMessage = "No reviews today"});
  error = send(review());
  ASSERT_TRUE(error);
  // The server's own code and message have to come through unchanged, under the parser's error
  // domain.
  EXPECT_EQ(error->domain, "PLParserErrorDomain");
  EXPECT_EQ(error->code, 7);
  EXPECT_EQ(error->localizedDescription(), "No reviews today");

  // An answer that is not JSON, and a connection cut in the middle of the answer.
  server.setBehaviour("postRev", catalogue::Behaviour{.failure = catalogue::Failure::notJson});
  error = send(review());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 3840);
  server.setBehaviour("postRev", catalogue::Behaviour{.failure = catalogue::Failure::drop});
  EXPECT_TRUE(send(review()));
  // The refusal, the answer that is not JSON and the cut connection each reached the server once.
  // The review that could not be serialised did not.
  EXPECT_EQ(server.requests("postRev").size(), 3u);
}

}  // namespace
