// Listening history both ways against the stand-in server on loopback, with a real store and the manual
// clock: the upload and its rate limit, what a failed or overtaken upload leaves unsynced, and the pull
// of newer history page by page with the version moving only after a complete pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/data/records/pl_book_list.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/pl_user.h"
#include "tests/app/data/controller/data_controller_fixture.h"

using namespace app;

namespace {

using platform::Value;

class ListeningHistoryTest : public datatest::DataControllerTest {
 protected:
  void SetUp() override {
    DataControllerTest::SetUp();
    controller = makeController();
    uid = userOf(*controller);
    ASSERT_NE(uid, 0);
    server.clearRequests();
  }
  void TearDown() override {
    controller.reset();
    DataControllerTest::TearDown();
  }

  platform::ManagedObjectContext& context() { return *controller->managedObjectContext(); }

  // A stored book with chapters that the listener has played for `seconds`.
  std::shared_ptr<PLBook> listened(std::int64_t id, double seconds) {
    auto book = addBook(context(), id, 3);
    book->setCurrentChapter(1);
    book->setCurrentPosition(12.3456);
    book->recordListenTime(seconds);
    EXPECT_TRUE(context().save());
    return book;
  }

  // Waits for a successful upload's completion; its synced marks, queued on the main queue before
  // the completion ran, are then applied.
  void waitForSuccessfulUpload() {
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return defaults->objectForKey("lastSyncDate").isDate(); }));
    drainMainQueue();
  }

  std::shared_ptr<PLBook> stored(std::int64_t id) {
    auto found = all<PLBook>(context(), platform::Predicate::equal("bookID", id));
    return found.empty() ? nullptr : found.front();
  }

  std::unique_ptr<BooksDataController> controller;
  std::int64_t uid = 0;
};

TEST_F(ListeningHistoryTest, UploadMarksBooksSyncedAndIsRateLimitedToOnceAMinute) {
  auto book = listened(1001, 90.5);
  controller->syncBooks();
  waitForSuccessfulUpload();
  auto posted = server.state().history(uid);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (catalogue::HistoryEntry{1001, 90500, 2, 12345, std::nullopt}));
  EXPECT_TRUE(book->listenTimeSynced());
  EXPECT_FALSE(context().hasChanges());
  EXPECT_EQ(defaults->objectForKey("lastSyncDate").asDate().secondsSince1970, clock->now());
  // The server's answer carries its new version.
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));

  book->recordListenTime(10);
  clock->advance(30);
  controller->syncBooks();
  clock->advance(29);
  controller->syncBooks();
  clock->advance(1);
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return defaults->objectForKey("lastSyncDate").asDate().secondsSince1970 == clock->now(); }));
  EXPECT_EQ(server.state().history(uid)[0].timeMillis, 100500);
  EXPECT_EQ(requestCount("postUserHistory"), 2u);  // the calls within the minute sent nothing
}

TEST_F(ListeningHistoryTest, NothingToSendLeavesTheSyncDateAlone) {
  controller->syncBooks();
  drainMainQueue();
  EXPECT_EQ(requestCount("postUserHistory"), 0u);
  EXPECT_TRUE(defaults->objectForKey("lastSyncDate").isNil());
}

TEST_F(ListeningHistoryTest, FailedUploadKeepsBooksUnsyncedForTheNextTrigger) {
  auto book = listened(1001, 10);
  server.setBehaviour(
      "postUserHistory",
      catalogue::Behaviour{
          .failure = catalogue::Failure::errorAnswer, .errorCode = 7, .errorMessage = "try later", .times = 1});
  controller->syncBooks();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return log->logged(" $ Unable to send book history: try later"); }));
  EXPECT_FALSE(book->listenTimeSynced());
  EXPECT_TRUE(defaults->objectForKey("lastSyncDate").isNil());

  controller->syncBooks();
  waitForSuccessfulUpload();
  EXPECT_EQ(requestCount("postUserHistory"), 2u);
  EXPECT_TRUE(book->listenTimeSynced());
}

TEST_F(ListeningHistoryTest, ListeningRecordedDuringTheUploadStaysUnsynced) {
  auto book = listened(1001, 10);
  server.setBehaviour("postUserHistory", catalogue::Behaviour{.delay = std::chrono::milliseconds(300)});
  controller->syncBooks();
  book->recordListenTime(5);  // the player records while the post is on its way
  ASSERT_TRUE(context().save());
  waitForSuccessfulUpload();
  EXPECT_EQ(server.state().history(uid)[0].timeMillis, 10000);
  EXPECT_FALSE(book->listenTimeSynced());
  EXPECT_EQ(controller->getUnsynced()->size(), 1u);
}

TEST_F(ListeningHistoryTest, OneBookGoesUpWithItsBookmarks) {
  auto book = listened(1002, 1);
  auto mark = controller->managedObjectContext()->insertNewObject<PLBookmark>(PLBookmark::kEntityName);
  mark->setName("Here");
  mark->setChapter(book->chapters()[0]);
  mark->setPosition(1.5);
  book->setBookmarks({mark});
  controller->sendHistoryForBook(book);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return book->listenTimeSynced(); }));
  EXPECT_EQ(server.state().history(uid)[0].bookmarks, (std::vector<catalogue::Bookmark>{{"Here", 1, 1500}}));
}

TEST_F(ListeningHistoryTest, BookmarksTheServerMissedStayPendingAndGoUpAtTheNextLaunchOverItsOlderOnes) {
  auto book = offMain([&] { return controller->getDetailsForBookId(1001); });
  ASSERT_TRUE(book && book->chapters().size() >= 2);
  server.clearRequests();
  server.setBehaviour("postUserHistory", {.failure = catalogue::Failure::badGateway});
  // The history posts that carried bookmarks, as (status, bookmark names in the body).
  auto bookmarkPosts = [&] {
    std::vector<int> statuses;
    for (const auto& request : server.requests("postUserHistory")) {
      if (nlohmann::json::parse(request.body)["histories"][0].contains("bms")) statuses.push_back(request.status);
    }
    return statuses;
  };
  auto storedFlag = [&] { return storedPendingChanges().count("bookmarks 1001") == 1; };
  auto pending = [&] { return controller->pendingChanges().isPending(PendingKind::bookmarks, "1001"); };

  auto mark = controller->newBookmark();
  mark->setName("Offline");
  mark->setBook(book);
  mark->setChapter(book->chapters()[1]);
  mark->setPosition(2.5);
  controller->updateBookmark(mark);
  auto waiting = [&] { return controller->pendingChanges().isWaiting(PendingKind::bookmarks, "1001"); };
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bookmarkPosts() == std::vector<int>{502} && waiting(); }));
  drainMainQueue();
  EXPECT_TRUE(pending());
  EXPECT_TRUE(storedFlag());

  // The periodic sync while the server is still away takes the bookmarks along; they stay pending.
  controller->syncBooks();
  ASSERT_TRUE(
      testsupport::runMainLoopUntil([&] { return bookmarkPosts() == std::vector<int>{502, 502} && waiting(); }));
  drainMainQueue();
  EXPECT_TRUE(storedFlag());

  // Meanwhile another device of the listener sent older bookmarks of the book.
  server.state().postHistory(uid, {{1001, 5000, 1, 0, std::vector<catalogue::Bookmark>{{"Elsewhere", 1, 1000}}}});

  // The next launch, with the server back: the pull of that history keeps the other device's bookmark
  // with this device's pending one laid over it, and the launch's sync sends both.
  server.clearBehaviours();
  server.clearRequests();
  mark.reset();
  book.reset();
  controller.reset();
  controller = makeController();
  ASSERT_TRUE(installations->asked());
  installations->answer("installation-2");
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] {
        const auto entries = server.state().history(uid);
        const auto local = stored(1001);
        return entries.size() == 1 &&
               entries[0].bookmarks == std::vector<catalogue::Bookmark>{{"Elsewhere", 1, 1000}, {"Offline", 2, 2500}} &&
               local && !pending() && !context().hasChanges();
      },
      30));
  EXPECT_GE(requestCount("getUserHistory"), 1u);
  ASSERT_EQ(stored(1001)->bookmarks().size(), 2u);
  EXPECT_EQ(stored(1001)->bookmarks()[0]->name(), "Elsewhere");
  EXPECT_EQ(stored(1001)->bookmarks()[1]->name(), "Offline");
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return !storedFlag(); }));

  // Taken: a later sync sends no bookmarks.
  clock->advance(120);
  controller->syncBooks();
  drainMainQueue();
  EXPECT_TRUE(bookmarkPosts().size() == 1u);
}

TEST_F(ListeningHistoryTest, ABookmarkChangeHereMeetsWhatAnotherDeviceSentSinceTheLastPull) {
  auto book = offMain([&] { return controller->getDetailsForBookId(1001); });
  ASSERT_TRUE(book && book->chapters().size() >= 2);
  using Marks = std::vector<catalogue::Bookmark>;
  auto serverMarks = [&] {
    const auto entries = server.state().history(uid);
    Marks marks = entries.size() == 1 && entries[0].bookmarks ? *entries[0].bookmarks : Marks{};
    std::ranges::sort(marks, {}, &catalogue::Bookmark::name);
    return marks;
  };
  auto localNames = [&] {
    std::vector<std::string> names;
    for (const auto& mark : book->bookmarks()) names.push_back(mark->name().value_or(""));
    std::ranges::sort(names);
    return names;
  };
  auto settled = [&] {
    return !controller->pendingChanges().isPending(PendingKind::bookmarks, "1001") && !context().hasChanges();
  };
  auto add = [&](const std::string& name, std::size_t chapter, double position) {
    saveBookmark(*controller, book, name, chapter, position);
  };

  add("Here", 1, 2.5);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return serverMarks() == Marks{{"Here", 2, 2500}} && settled(); }));

  // Another device pulled that, then added its own; this one has not pulled since. Its next addition
  // keeps the other's.
  server.state().postHistory(uid, {{1001, 5000, 1, 0, Marks{{"Here", 2, 2500}, {"Elsewhere", 1, 1000}}}});
  server.clearRequests();
  add("Later", 0, 4);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverMarks() == Marks{{"Elsewhere", 1, 1000}, {"Here", 2, 2500}, {"Later", 1, 4000}} && settled();
  }));
  EXPECT_EQ(localNames(), (std::vector<std::string>{"Elsewhere", "Here", "Later"}));
  // What the server had came first, then the post.
  const auto order = server.requests();
  auto at = [&](const std::string& endpoint) {
    return std::ranges::find_if(order, [&](const auto& request) { return request.endpoint == endpoint; }) -
           order.begin();
  };
  EXPECT_LT(at("getUserHistory"), at("postUserHistory"));

  // A removal here meets an addition there: the server ends with neither the removed one lost nor the
  // added one.
  server.state().postHistory(
      uid, {{1001, 6000, 1, 0, Marks{{"Elsewhere", 1, 1000}, {"Here", 2, 2500}, {"Later", 1, 4000}, {"Another", 2, 500}}}});
  // The pulls made the book's bookmarks anew: the one the listener deletes is the one shown now.
  const auto shown = book->bookmarks();
  const auto here = std::ranges::find_if(shown, [](const auto& mark) { return mark->name() == "Here"; });
  ASSERT_NE(here, shown.end());
  controller->deleteBookmark(*here);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverMarks() == Marks{{"Another", 2, 500}, {"Elsewhere", 1, 1000}, {"Later", 1, 4000}} && settled();
  }));
  EXPECT_EQ(localNames(), (std::vector<std::string>{"Another", "Elsewhere", "Later"}));

  // While the server is away nothing is posted over what it may have; the change goes once it is back.
  server.setBehaviour("getUserHistory", {.failure = catalogue::Failure::badGateway});
  server.clearRequests();
  add("Offline", 0, 6);
  ASSERT_TRUE(testsupport::runMainLoopUntil(
      [&] { return controller->pendingChanges().isWaiting(PendingKind::bookmarks, "1001"); }));
  EXPECT_EQ(requestCount("postUserHistory"), 0u);
  server.clearBehaviours();
  clock->advance(PendingChanges::kLongestRetrySeconds);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return serverMarks() ==
               Marks{{"Another", 2, 500}, {"Elsewhere", 1, 1000}, {"Later", 1, 4000}, {"Offline", 1, 6000}} &&
           settled();
  }));
}

// An older version set an account's place aside without what it said (a change of its server user
// with no value) and left that account's unsent 42 s on the book: the sync of the user the device has
// now neither posts them nor leaves them on the record, and the account's change keeps them.
TEST_F(ListeningHistoryTest, ListeningSetAsideForAnotherAccountNeverGoesWithTheUnsyncedBooks) {
  constexpr std::int64_t kOtherAccount = 31337;
  auto book = listened(1001, 42);
  controller->pendingChanges().recordFor(kOtherAccount, PendingKind::place, "1001");
  ASSERT_TRUE(context().save());
  controller->syncBooks();
  EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  drainMainQueue();
  EXPECT_TRUE(server.requests("postUserHistory").empty());
  EXPECT_TRUE(server.state().history(uid).empty());
  EXPECT_TRUE(book->listenTime().isNil()) << "the device's user does not listen on from the account's 42 s";
  bool kept = false;
  for (const auto& change : controller->pendingChanges().changesOf(kOtherAccount)) {
    if (change.kind != PendingKind::place || change.key != "1001") continue;
    kept = true;
    EXPECT_DOUBLE_EQ(change.value["time"].doubleValue(), 42000);
    EXPECT_EQ(change.value["chapter"].longLongValue(), 1);
    EXPECT_DOUBLE_EQ(change.value["position"].doubleValue(), 12.3456);
  }
  EXPECT_TRUE(kept);
}

TEST_F(ListeningHistoryTest, UploadWithoutAUserFailsWithTheSessionError) {
  controller->signOut();
  server.setBehaviour("newuser", catalogue::Behaviour{.failure = catalogue::Failure::drop});
  clock->advance(20);  // past the registration guard of the first user
  std::optional<std::optional<platform::Error>> result;
  std::atomic<bool> done{false};
  // Returns at once; the request is built, and fails, in the background.
  controller->sendHistoryForBooks({}, false, [&](std::optional<platform::Error> error) {
    result = error;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->localizedDescription(), "Unable to create session.");
  EXPECT_TRUE(log->logged(" $ Error preparing send history request, "));
  EXPECT_EQ(requestCount("postUserHistory"), 0u);
}

class HistoryPullTest : public ListeningHistoryTest {
 protected:
  // Five books of history on the server (two stored here with details, three not stored at all), in
  // pages of two.
  void SetUp() override {
    ListeningHistoryTest::SetUp();
    for (std::int64_t id : {1001, 1002}) ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(id); }));
    server.state().setHistoryPageSize(2);
    server.state().postHistory(uid, {{1001, 61000, 3, 4000, std::vector<catalogue::Bookmark>{{"Ball", 2, 2500}}},
                                     {1002, 1000, 1, 500, std::nullopt},
                                     {1003, 2000, 2, 1500, std::nullopt},
                                     {1004, 3000, 1, 0, std::nullopt},
                                     {1005, 4000, 1, 250, std::nullopt}});
    server.clearRequests();
  }

  std::vector<std::optional<std::string>> pageItems() const {
    std::vector<std::optional<std::string>> pages;
    for (const auto& request : server.requests("getUserHistory")) pages.push_back(request.item("page")->value);
    return pages;
  }
};

TEST_F(HistoryPullTest, NewerServerHistoryIsPulledPageByPageAppliedSavedAndVersioned) {
  offMain([&] { controller->getLaunchData(); });
  auto pages = pageItems();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0]);  // a bare "page" item
  EXPECT_TRUE(pages[1] && !pages[1]->empty());
  EXPECT_TRUE(pages[2] && !pages[2]->empty() && pages[2] != pages[1]);
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));

  auto first = stored(1001);
  EXPECT_DOUBLE_EQ(first->listenTime().doubleValue(), 61.0);
  EXPECT_EQ(first->currentChapter(), 2);
  EXPECT_DOUBLE_EQ(first->currentPosition(), 4.0);
  ASSERT_EQ(first->bookmarks().size(), 1u);
  EXPECT_EQ(first->bookmarks()[0]->chapter()->chapterId(), 1);
  // Books known only from the history had their details loaded once each, then the entry applied.
  EXPECT_EQ(requestCount("getbookdetails"), 3u);
  for (std::int64_t id : {1003, 1004, 1005}) {
    auto book = stored(id);
    ASSERT_TRUE(book) << id;
    EXPECT_FALSE(book->chapters().empty()) << id;
  }
  EXPECT_DOUBLE_EQ(stored(1005)->currentPosition(), 0.25);
  EXPECT_FALSE(context().hasChanges());  // the applied history was saved

  // An equal version asks for nothing more.
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(requestCount("getUserHistory"), 3u);
}

TEST_F(HistoryPullTest, AFailedPageLeavesTheVersionForTheNextLaunch) {
  server.setBehaviour("getUserHistory",
                      catalogue::Behaviour{.failure = catalogue::Failure::http500, .skip = 1, .times = 1});
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(requestCount("getUserHistory"), 2u);
  EXPECT_EQ(controller->getHistoryVersion(), 0);
  EXPECT_DOUBLE_EQ(stored(1001)->listenTime().doubleValue(), 61.0);  // the first page was applied

  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(requestCount("getUserHistory"), 5u);
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));
  EXPECT_DOUBLE_EQ(stored(1005)->listenTime().doubleValue(), 4.0);
}

TEST_F(HistoryPullTest, NumericPageTokensAreSentBackAsTheirDecimalText) {
  server.state().setNumericPageTokens(true);
  offMain([&] { controller->getLaunchData(); });
  auto pages = pageItems();
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0]);
  EXPECT_EQ(pages[1], std::optional<std::string>("9000000001"));
  EXPECT_EQ(pages[2], std::optional<std::string>("9000000002"));
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));
  EXPECT_DOUBLE_EQ(stored(1005)->listenTime().doubleValue(), 4.0) << "the last page was applied";
}

TEST_F(HistoryPullTest, APageTokenNoRequestCanCarryLeavesTheVersion) {
  for (const char* token : {"true", "[1]", R"({"next":2})"}) {
    SCOPED_TRACE(token);
    server.clearRequests();
    server.setBehaviour("getUserHistory",
                        catalogue::Behaviour{.failure = catalogue::Failure::rawBody,
                                             .rawBody = std::string(R"({"msg":"histories","histories":[)"
                                                                    R"({"book":1001,"time":5000,"cp":{"chapter":1,"position":0}}],)"
                                                                    R"("ver":9,"page":)") +
                                                        token + "}",
                                             .times = 1});
    offMain([&] { controller->getLaunchData(); });
    EXPECT_EQ(requestCount("getUserHistory"), 1u);
    EXPECT_EQ(controller->getHistoryVersion(), 0);
  }
  // A later launch that gets every page moves it.
  server.clearBehaviours();
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));
}

TEST_F(ListeningHistoryTest, ABookAboveThirtyTwoBitsTakesItsOwnHistoryAndTheVersionMoves) {
  constexpr std::int64_t kBigBook = 3000000001;  // the sample catalogue's book above 2^31
  ASSERT_TRUE(offMain([&] { return controller->getDetailsForBookId(kBigBook); }));
  // What a 32-bit reading of its identifier would have found.
  auto wrapped = addBook(context(), static_cast<std::int32_t>(kBigBook), 2);
  wrapped->setListenTime(1.0);
  ASSERT_TRUE(context().save());
  server.state().postHistory(uid, {{kBigBook, 125000, 2, 30000, std::nullopt}});
  server.clearRequests();

  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(requestCount("getUserHistory"), 1u);
  auto big = stored(kBigBook);
  EXPECT_DOUBLE_EQ(big->listenTime().doubleValue(), 125.0);
  EXPECT_EQ(big->currentChapter(), 1);
  EXPECT_DOUBLE_EQ(big->currentPosition(), 30.0);
  EXPECT_DOUBLE_EQ(stored(static_cast<std::int32_t>(kBigBook))->listenTime().doubleValue(), 1.0);
  EXPECT_EQ(requestCount("getbookdetails"), 0u) << "no details asked for a negative identifier";
  EXPECT_EQ(controller->getHistoryVersion(), server.state().historyVersion(uid));

  // The next launch finds nothing newer.
  offMain([&] { controller->getLaunchData(); });
  EXPECT_EQ(requestCount("getUserHistory"), 1u);
}

TEST_F(ListeningHistoryTest, LaunchVersionsOutOfRangeAreRefused) {
  for (const char* histver : {"1e300", "2.5", "-1", "\"soon\"", "true"}) {
    SCOPED_TRACE(histver);
    server.clearRequests();
    server.setBehaviour("startup", catalogue::Behaviour{.failure = catalogue::Failure::rawBody,
                                                        .rawBody = std::string(R"({"msg":"ld","histver":)") + histver + "}",
                                                        .times = 1});
    offMain([&] { controller->getLaunchData(); });
    EXPECT_EQ(requestCount("getUserHistory"), 0u);
    EXPECT_EQ(controller->getHistoryVersion(), 0);
  }
}

TEST_F(HistoryPullTest, ABookWhoseDetailsCannotLoadKeepsTheVersion) {
  server.setBehaviour("getbookdetails", catalogue::Behaviour{.failure = catalogue::Failure::drop, .times = 1});
  offMain([&] { controller->getLaunchData(); });
  EXPECT_TRUE(log->logged(" $ Could not load book 100"));
  EXPECT_EQ(controller->getHistoryVersion(), 0);
}

}  // namespace
