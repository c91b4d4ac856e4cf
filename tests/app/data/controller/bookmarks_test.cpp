// Bookmarks over a real store file: every change is saved and sends the book's history with the
// bookmarks it has then.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/data/features/bookmarks.h"
#include "app/data/records/data_store.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/import/pl_parser.h"
#include "app/data/records/record_model.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/json.h"
#include "tests/app/data/records/record_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace {

// Builds the bookmarks over a store file of their own, with a sender that records each history
// instead of uploading it. Uploads run on a global queue while the tests run the main loop, so the
// recorded messages are shared between threads and guarded by the mutex.
class BookmarksTest : public record_testing::RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    ASSERT_TRUE(coordinator->addSQLiteStore(path()));
    store = std::make_unique<DataStore>(coordinator);
    // The second argument decides where uploads run. With a global queue they finish at an unknown
    // time, which is why the tests wait for sentCount().
    pending = std::make_shared<PendingChanges>(store->managedObjectContext(), [](std::function<void()> work) {
      platform::DispatchQueue::global()->async(std::move(work));
    });
    // Keeps the history messages the bookmarks send, as the history upload reads them (on the main
    // context's queue); the server never takes them here.
    pending->setSender(PendingKind::bookmarks, [this](const std::string&, const platform::Value&) {
      // The message is built when the sender is called and copied into the upload, so the code on
      // the global queue touches no records. The sender reads book, which is set only further
      // down; the store is still empty when load() runs.
      auto message = PLParser::historyForBooks({book}, true);
      return PendingChanges::Upload([this, message](PendingChanges::Done done) {
        {
          // The lock covers only the append and is released before done is called, so whatever
          // done triggers does not run under it.
          std::lock_guard lock(mutex);
          sent.push_back(platform::parseJSON(message));
        }
        // Reporting false leaves the change pending, which lets storedPending() still find it
        // after the history was sent.
        done(false);
      });
    });
    pending->load();
    bookmarks = std::make_unique<Bookmarks>(*store, pending);
    book = context().insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(12);
    // Chapter IDs are 0 and 1, but the history numbers them from 1: the chapter at index 0 is sent
    // as 1, the one at index 1 as 2.
    for (int i = 0; i < 2; ++i) {
      auto chapter = context().insertNewObject<PLChapter>(PLChapter::kEntityName);
      chapter->setChapterId(i);
      chapters.push_back(chapter);
    }
    book->setChapters(chapters);
    // The book and its chapters are stored up front, so that later checks for unsaved changes see
    // only what the test itself did.
    ASSERT_TRUE(context().save());
  }
  void TearDown() override {
    // Closed first, while the store whose context it was given still exists; the bookmarks go
    // before the store because they hold a reference to it.
    pending->close();
    bookmarks.reset();
    store.reset();
    RecordTest::TearDown();
  }

  std::string path() const { return (dir_ / "bookmarks.sqlite").string(); }
  platform::ManagedObjectContext& context() { return *store->managedObjectContext(); }

  // Fills in a new bookmark without saving it. The chapter argument is an index into chapters, and
  // the position is in seconds.
  std::shared_ptr<PLBookmark> bookmark(const std::string& name, int chapter, double position) {
    auto mark = bookmarks->newBookmark();
    mark->setName(name);
    mark->setBook(book);
    mark->setChapter(chapters[chapter]);
    mark->setPosition(position);
    return mark;
  }

  // The bookmark names as a new launch would read them from the file.
  std::vector<std::string> storedNames() {
    // A second coordinator on the same file shares no objects with the store under test, so
    // unsaved bookmarks do not show up here.
    auto reopened = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    EXPECT_TRUE(reopened->addSQLiteStore(path()));
    auto fresh = platform::ManagedObjectContext::mainQueueContext(reopened);
    std::vector<std::string> names;
    // A bookmark stored without a name is listed as an empty string rather than left out.
    for (const auto& mark : fetchAll<PLBookmark>(*fresh)) names.push_back(mark->name().value_or(""));
    return names;
  }

  // Whether the book is stored as having bookmarks the server has not taken yet.
  bool storedPending() {
    auto reopened = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    EXPECT_TRUE(reopened->addSQLiteStore(path()));
    auto fresh = platform::ManagedObjectContext::mainQueueContext(reopened);
    auto changes = fetchAll<PLPendingChange>(*fresh);
    // True only for exactly one stored change, of the bookmarks kind and keyed by the book's ID 12
    // from SetUp; an additional change of another kind would also make it false.
    return changes.size() == 1 && changes[0]->kind() == PendingKind::bookmarks && changes[0]->key() == "12";
  }

  // The bookmarks of the last history sent, as (name, chapter, position in ms).
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> lastSentBookmarks() {
    std::lock_guard lock(mutex);
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    // Needs at least one recorded message, as back() on an empty vector is undefined; callers wait
    // for sentCount() first.
    for (const auto& mark : sent.back()["histories"][0]["bms"].asArray()) {
      out.emplace_back(mark["name"].stringValue(), mark["chapter"].longLongValue(), mark["position"].longLongValue());
    }
    return out;
  }

  std::size_t sentCount() {
    std::lock_guard lock(mutex);
    return sent.size();
  }

  std::shared_ptr<platform::PersistentStoreCoordinator> coordinator;
  std::unique_ptr<DataStore> store;
  std::shared_ptr<PendingChanges> pending;
  std::unique_ptr<Bookmarks> bookmarks;
  std::shared_ptr<PLBook> book;
  std::vector<std::shared_ptr<PLChapter>> chapters;
  std::mutex mutex;
  std::vector<platform::Value> sent;
};

TEST_F(BookmarksTest, UpdatingABookmarkSavesItAndSendsItsBook) {
  auto mark = bookmark("intro", 0, 1.5);
  EXPECT_TRUE(storedNames().empty());  // a new bookmark waits for its update

  bookmarks->updateBookmark(mark);
  // The update does not have to be finished when the call returns, so both effects are awaited:
  // the history sent and the context saved.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return sentCount() == 1 && !context().hasChanges(); }));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"intro"}));
  // Saved with the bookmark: kept for the server until the history upload is taken.
  EXPECT_TRUE(storedPending());
  // Chapter index 0 is sent as 1, and 1.5 seconds as 1500 ms.
  EXPECT_EQ(lastSentBookmarks(), (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"intro", 1, 1500}}));
}

TEST_F(BookmarksTest, AnAbandonedNewBookmarkIsSavedWithTheNextSave) {
  // The new bookmark is already in the context, so any save writes it, even though
  // updateBookmark() was never called. Without that call no history is sent.
  bookmark("forgotten", 1, 3);
  store->saveData();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !context().hasChanges(); }));
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"forgotten"}));
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(BookmarksTest, DeletingABookmarkSavesAtOnceAndSendsTheRemainingOnes) {
  auto first = bookmark("first", 0, 2);
  bookmark("second", 1, 4.25);
  // Saving the context directly bypasses the bookmarks object, so no pending change exists before
  // the deletion.
  ASSERT_TRUE(context().save());

  EXPECT_FALSE(storedPending());
  bookmarks->deleteBookmark(first);
  // Read without running the main loop: the deletion and its pending change must be in the file by
  // the time deleteBookmark() returns.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"second"}));
  EXPECT_TRUE(storedPending());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return sentCount() == 1; }));
  EXPECT_EQ(lastSentBookmarks(), (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{{"second", 2, 4250}}));
}

TEST_F(BookmarksTest, AFailedDeletionIsLoggedAndTheHistoryStillGoes) {
  auto mark = bookmark("kept", 0, 2);
  ASSERT_TRUE(context().save());
  // Set only after the bookmark was stored, so that it is the deletion's save that fails.
  coordinator->setSaveFailure(
      platform::Error(platform::NSCocoaErrorDomain, 134030, {{platform::NSLocalizedDescriptionKey, "disk full"}}));

  bookmarks->deleteBookmark(mark);
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  // The line number in the message changes with the source, so the text before it and the text
  // after it are matched separately.
  EXPECT_TRUE(lines.back().starts_with("deleteBookmark line ")) << lines.back();
  EXPECT_NE(lines.back().find(" $ Error deleting bookmark: Error Domain=NSCocoaErrorDomain Code=134030 \"disk full\""),
            std::string::npos)
      << lines.back();
  // The failure is set on the test's coordinator alone, so reading the file through another one
  // works and shows the bookmark still stored.
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"kept"}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return sentCount() == 1; }));
}

}  // namespace
