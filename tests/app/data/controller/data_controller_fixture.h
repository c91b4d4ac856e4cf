// The data controller with its own store and history, against the stand-in server on loopback, on a
// manual clock, with a crash reporter sink that keeps lines and user identifiers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/data_store.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_bookmark.h"
#include "app/data/records/pl_chapter.h"
#include "app/data/records/pl_user.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/dispatch/clock.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "tests/app/data/controller/catalogue_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace datatest {

// Counts a notification's posts, from whichever thread.
class Posts {
 public:
  explicit Posts(const char* name)
      : token_(platform::NotificationCenter::defaultCenter().addObserverForName(
            name, nullptr, nullptr, [this](const platform::Notification&) { ++count_; })) {}
  ~Posts() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
  platform::ObserverToken token_;
};


using Sink = testsupport::CapturingCrashSink;

class DataControllerTest : public apptest::CatalogueTest {
 protected:
  // Long enough for any exchange with the loopback server; the operation must end before its frame does.
  static constexpr double kOffMainTimeoutSeconds = 60;

  void SetUp() override {
    CatalogueTest::SetUp();
    history.reset();  // the controller's own history
    environment_.setCrashSink(log);
    environment_.setClock(clock);
  }

  // Work a controller left on the global queues (the store's check off the main thread) ends with the
  // test: on a loaded machine it would otherwise still run, and log, while the process exits.
  void TearDown() override {
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    CatalogueTest::TearDown();
  }

  std::string storePath() const {
    return (std::filesystem::path(platform::Container::documentsDirectory()) / DataStore::kStoreFileName).string();
  }

  // A store file with records made by `fill` on the main context, saved and closed, as an earlier
  // version of the application would have left it.
  template <class Fill>
  void prepareStore(Fill fill) {
    std::filesystem::create_directories(platform::Container::documentsDirectory());
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    ASSERT_TRUE(coordinator->addSQLiteStore(storePath()));
    auto context = platform::ManagedObjectContext::mainQueueContext(coordinator);
    fill(*context);
    ASSERT_TRUE(context->save());
  }

  // A bookmark of `book` saved as the bookmarks screen saves one: its name, a chapter (by index) and a
  // position in it.
  static std::shared_ptr<PLBookmark> saveBookmark(BooksDataController& controller, const std::shared_ptr<PLBook>& book,
                                                  const std::string& name, std::size_t chapter, double position) {
    auto mark = controller.newBookmark();
    mark->setName(name);
    mark->setBook(book);
    mark->setChapter(book->chapters()[chapter]);
    mark->setPosition(position);
    controller.updateBookmark(mark);
    return mark;
  }

  static std::shared_ptr<PLBook> addBook(platform::ManagedObjectContext& context, std::int64_t id, int chapterCount) {
    auto book = context.insertNewObject<PLBook>(PLBook::kEntityName);
    book->setBookID(id);
    book->setTitle("Book " + std::to_string(id));
    std::vector<std::shared_ptr<PLChapter>> chapters;
    for (int i = 0; i < chapterCount; ++i) {
      auto chapter = context.insertNewObject<PLChapter>(PLChapter::kEntityName);
      chapter->setChapterId(i);
      chapter->setTitle("Chapter " + std::to_string(i + 1));
      chapter->setLink("http://127.0.0.1/files/" + std::to_string(id) + "-" + std::to_string(i + 1) + ".mp3");
      chapters.push_back(chapter);
    }
    book->setChapters(chapters);
    return book;
  }

  template <class T>
  static std::vector<std::shared_ptr<T>> all(platform::ManagedObjectContext& context,
                                             std::optional<platform::Predicate> predicate = std::nullopt) {
    std::vector<std::shared_ptr<T>> records;
    auto found = context.executeFetchRequest(platform::FetchRequest(T::kEntityName, std::move(predicate)));
    for (auto& record : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      records.push_back(std::static_pointer_cast<T>(record));
    }
    return records;
  }

  // Runs a blocking operation on a global queue, as the screens do, while the main thread serves what
  // it needs of the main queue (the hand-over of imported records, the history application).
  template <class F>
  auto offMain(F operation) {
    using Result = std::invoke_result_t<F&>;
    std::atomic<bool> done{false};
    if constexpr (std::is_void_v<Result>) {
      platform::DispatchQueue::global()->async([&] {
        operation();
        done = true;
      });
      EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, kOffMainTimeoutSeconds));
    } else {
      std::optional<Result> result;
      platform::DispatchQueue::global()->async([&] {
        result.emplace(operation());
        done = true;
      });
      EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }, kOffMainTimeoutSeconds));
      return std::move(*result);
    }
  }

  // The controller's server user, registered first when it has none (off the main thread); 0 when none
  // could be had.
  std::int64_t userOf(BooksDataController& controller) {
    auto user = offMain([&] { return controller.getUser(); });
    noteOwner(controller);
    return user ? user->uid() : 0;
  }

  // The records and waiting changes are kept for an owner the device issued, not the server user: the
  // owner each server user had when it was the device's is noted here for the tests that look.
  void noteOwner(const BooksDataController& controller) {
    if (controller.currentUid() != 0) owners_[controller.currentUid()] = controller.currentOwner();
  }
  std::int64_t ownerOf(std::int64_t uid) const {
    const auto found = owners_.find(uid);
    return found == owners_.end() ? uid : found->second;
  }

  // Runs what the main queue holds now, and what that queues in turn before the marker comes up.
  static void drainMainQueue() {
    bool drained = false;
    platform::DispatchQueue::main()->async([&] { drained = true; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return drained; }));
  }

  // Every way a waiting change could go: a sync, the backoff at its longest, another answered call. A
  // send still on its way ends first: the failure it may meet starts its backoff from the clock, and
  // after the clock had moved that backoff would not end within this.
  void giveEveryChanceToSend(BooksDataController& controller) {
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    controller.syncBooks();
    clock->advance(PendingChanges::kLongestRetrySeconds);
    EXPECT_TRUE(offMain([&] { return controller.getGenres().has_value(); }));
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    drainMainQueue();
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
  }

  std::vector<std::string> endpointsRequested() const {
    std::vector<std::string> names;
    for (const auto& request : server.requests()) names.push_back(request.endpoint);
    return names;
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  std::shared_ptr<Sink> log = std::make_shared<Sink>();

 private:
  std::map<std::int64_t, std::int64_t> owners_;
};

}  // namespace datatest
