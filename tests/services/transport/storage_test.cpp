// The flat-file storage on a temporary container with the manual clock: file names, batches and the
// counter, the size cap, expiry, library data and the forced upload of tier-4 events.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/system/files.h"
#include "services/transport/flat_file_storage.h"
#include "services/transport/upload_coordinator.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/support/run_loop_wait.h"

using promises::PRMPromise;

namespace services {
namespace {

namespace fs = std::filesystem;

// Keeps each upload request as a target and conditions pair, so a test can compare what the
// coordinator asked for. The mutex lets a request be recorded on one thread while the test polls
// from another.
struct RecordingUploader : TLMUploader {
  void uploadTarget(std::int64_t target, std::int64_t conditions) override {
    std::lock_guard lock(mutex);
    calls.emplace_back(target, conditions);
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> recorded() {
    // Hands back a copy made under the lock, so the caller can compare it while further requests
    // arrive.
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
};

// Holds the container, the manual clock and the application that the storages of one test use. The
// helpers turn the asynchronous storage calls into steps by running the main loop until a callback
// or promise has finished, so a test body reads in order. Time moves only when a test advances the
// clock, which makes expiry times exact numbers.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Clock::setCurrent(clock_); }
  // The clock setting is global, so it is cleared here to keep the manual clock from reaching the
  // next test.
  void TearDown() override { platform::Clock::setCurrent(nullptr); }

  // With the default null coordinator a store of a tier-4 event has nobody to ask for an upload,
  // so the tests of files and batches can use that tier freely.
  std::shared_ptr<TLMFlatFileStorage> makeStorage(std::uint64_t cap = TLMFlatFileStorage::kDefaultSizeLimit,
                                                  std::shared_ptr<TLMUploadCoordinator> coordinator = nullptr) {
    return std::make_shared<TLMFlatFileStorage>(std::move(coordinator), application_, cap);
  }
  // The payload is never left unset here, because the storage refuses an event without payload
  // bytes. The size parameter lets the cap test make a smaller event.
  static std::shared_ptr<TLMEvent> event(const std::string& mapping, std::int64_t tier = 3, std::size_t bytes = 10) {
    auto e = TLMEvent::initWithMappingID(mapping, 1001);
    e->setSerializedDataObjectBytes(platform::Data(bytes, 0x5A));
    e->setQosTier(tier);
    return e;
  }
  // Stores and waits for the completion.
  static std::pair<bool, std::optional<platform::Error>> store(TLMFlatFileStorage& storage,
                                                               const std::shared_ptr<TLMEvent>& e) {
    std::atomic<bool> done{false};
    std::pair<bool, std::optional<platform::Error>> result;
    storage.storeEvent(e, [&](bool written, std::optional<platform::Error> error) {
      // The result is assigned before the flag is raised: the waiting loop reads it as soon as it
      // sees the flag.
      result = {written, error};
      done = true;
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
    return result;
  }
  // Waits for either outcome; a rejected promise is returned as well, so the caller checks which
  // one it got.
  static std::shared_ptr<PRMPromise> settled(std::shared_ptr<PRMPromise> promise) {
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return !promise->isPending(); }));
    return promise;
  }
  static std::vector<std::string> files(const std::string& path) {
    std::vector<std::string> names;
    std::error_code code;
    // The error code overload keeps a missing directory from throwing: it gives an empty list, the
    // same as an empty directory. Hidden files are listed too, which the counts below include.
    for (const auto& entry : fs::directory_iterator(path, code)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared first, so it is constructed before the clock and the application and destroyed after
  // them.
  platform::testing::TemporaryContainer container_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<TLMApplication> application_ = std::make_shared<TLMApplication>(platform::Application::shared());
};

TEST_F(StorageTest, EventFilesFollowTheNameRuleAndReadBack) {
  auto storage = makeStorage();
  auto e = event("a/b%c-1");
  ASSERT_TRUE(store(*storage, e).first);
  std::string dir = TLMFlatFileStorage::eventDataStoragePath() + "/1001";
  auto names = files(dir);
  ASSERT_EQ(names.size(), 1u);
  // The parts are event ID, tier, expiry and mapping ID. The expiry is seven days past the clock's
  // start, 1700604800. In the mapping ID the slash becomes %2F, since it would otherwise split the
  // path, and the percent sign becomes %25; the hyphen stays although it also separates the parts.
  EXPECT_EQ(names[0], e->eventID() + "-3-" + std::to_string(1'700'000'000 + 604800) + "-a%2Fb%25c-1");
  EXPECT_EQ(TLMStorageRootURL().path(), platform::Container::cachesDirectory() + "/zuderu-sdks-events");
  // The selector takes the mapping ID unescaped, so a match shows that the escaped file name is
  // turned back into the original.
  auto batch = settled(storage->batchWithEventSelector({1001, {}, std::set<std::string>{"a/b%c-1"}, {}},
                                                       platform::Date{clock_->now() + 600}));
  ASSERT_TRUE(batch->isFulfilled()) << batch->description();
  auto events = batch->value().objectAs<TLMUploadBatch>()->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->eventID(), e->eventID());
  EXPECT_EQ(events[0]->serializedDataObjectBytes(), e->serializedDataObjectBytes());
  std::atomic<bool> done{false};
  // Starts as true, so the check below passes only if the completion really reported false.
  bool written = true;
  storage->storeEvent(TLMEvent::initWithMappingID("137", 1001), [&](bool w, auto) {
    written = w;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  EXPECT_FALSE(written) << "no payload bytes: refused";
}

TEST_F(StorageTest, BatchesMoveEventsOutAndBackAndCountTheirIDs) {
  auto storage = makeStorage();
  for (auto tier : {1, 3, 4}) ASSERT_TRUE(store(*storage, event("137", tier)).first);
  // A hidden file is never taken.
  std::string dir = TLMFlatFileStorage::eventDataStoragePath() + "/1001";
  ASSERT_TRUE(platform::files::writeAtomically(dir + "/.hidden", platform::Data{1}));

  // Of tiers 1, 3 and 4 this selects the last two, so one event and the hidden file remain in the
  // directory.
  auto first = settled(storage->batchWithEventSelector({1001, {}, {}, std::set<std::int64_t>{3, 4}},
                                                       platform::Date{clock_->now() + 600}));
  ASSERT_TRUE(first->isFulfilled());
  auto batch = first->value().objectAs<TLMUploadBatch>();
  EXPECT_EQ(batch->batchID(), 0);
  EXPECT_EQ(batch->events().size(), 2u);
  EXPECT_EQ(files(dir).size(), 2u) << "the tier-1 event and the hidden file stay";
  storage->storageQueue()->sync([] {});  // the counter is written after the batch is handed out
  auto counter = platform::files::read(TLMFlatFileStorage::libraryDataStoragePath() + "/TLMFlatFileStorageBatchIDCounter");
  ASSERT_TRUE(counter);
  ASSERT_EQ(counter->size(), 4u);
  std::uint32_t next = 0;
  // The counter file holds four raw bytes in the machine's own order. Batch 0 has been handed out,
  // so the next ID is 1.
  std::memcpy(&next, counter->data(), 4);
  EXPECT_EQ(next, 1u);
  auto ids = settled(storage->batchIDsForTarget(1001));
  EXPECT_EQ(ids->value(), platform::Value(platform::Array{platform::Value(0)}));

  // Passing false keeps the events: the two from the batch join the two files left behind, making
  // four. The removal for the target further down passes true and deletes them.
  settled(storage->removeBatchWithID(0, false));
  EXPECT_EQ(files(dir).size(), 4u) << "returned under their names";
  EXPECT_TRUE(files(TLMFlatFileStorage::batchDataStoragePath()).empty());

  auto all = settled(storage->batchWithEventSelector(TLMStorageEventSelector::eventSelectorForTarget(1001),
                                                     platform::Date{clock_->now() + 600}));
  EXPECT_EQ(all->value().objectAs<TLMUploadBatch>()->batchID(), 1);
  EXPECT_EQ(all->value().objectAs<TLMUploadBatch>()->events().size(), 3u);
  settled(storage->removeAllBatchesForTarget(1001, true));
  EXPECT_EQ(files(dir), std::vector<std::string>{".hidden"});
  auto none = settled(storage->batchWithEventSelector(TLMStorageEventSelector::eventSelectorForTarget(1001),
                                                      platform::Date{clock_->now() + 600}));
  ASSERT_TRUE(none->isRejected());
  EXPECT_EQ(none->error()->localizedFailureReason(), "There are no events for the selector.");

  // A counter at the largest value hands the same ID out again.
  std::uint32_t largest = UINT32_MAX;
  platform::Data bytes(4);
  std::memcpy(bytes.data(), &largest, 4);
  std::atomic<bool> stored{false};
  storage->storeLibraryData(bytes, TLMFlatFileStorage::kBatchIDCounterKey, [&](auto) { stored = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return stored.load(); }));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store(*storage, event("137")).first);
    auto again = settled(storage->batchWithEventSelector(TLMStorageEventSelector::eventSelectorForTarget(1001),
                                                         platform::Date{clock_->now() + 600}));
    // The value is widened to 4294967295 without a sign change. The second pass gets the same ID
    // while the first batch has not been removed, so the counter neither wraps to 0 nor blocks new
    // batches.
    EXPECT_EQ(again->value().objectAs<TLMUploadBatch>()->batchID(), static_cast<std::int64_t>(UINT32_MAX));
  }
}

TEST_F(StorageTest, TheCapIsInclusiveAndNothingStoredIsDropped) {
  auto probe = event("137");
  // The archived form is measured rather than the payload, because the cap is set to exactly the
  // size this event takes on disk.
  auto archive = TLMArchiveObject(platform::Value(probe), nullptr);
  ASSERT_TRUE(archive);
  auto storage = makeStorage(archive->size());
  ASSERT_TRUE(store(*storage, probe).first) << "exactly at the cap";
  // Even a one-byte payload is too much once the first event has filled the cap.
  auto refused = store(*storage, event("137", 3, 1));
  EXPECT_FALSE(refused.first);
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->domain, "TLMFlatFileStorage");
  EXPECT_EQ(refused.second->code, 0);
  EXPECT_EQ(refused.second->localizedFailureReason(), "Storage size limit has been reached.");
  EXPECT_EQ(files(TLMFlatFileStorage::eventDataStoragePath() + "/1001").size(), 1u);
  EXPECT_EQ(TLMFlatFileStorage::kDefaultSizeLimit, 20'000'000u);
  EXPECT_TRUE(testsupport::runMainLoopUntil(
      [] { return platform::Application::shared()->runningBackgroundTaskNames().empty(); }))
      << "failure paths end their background task at once";
}

TEST_F(StorageTest, ExpiryDissolvesOldBatchesAndDeletesOldEvents) {
  auto storage = makeStorage();
  ASSERT_TRUE(store(*storage, event("137")).first);
  auto batch = settled(storage->batchWithEventSelector(TLMStorageEventSelector::eventSelectorForTarget(1001),
                                                       platform::Date{clock_->now() + 600}));
  ASSERT_TRUE(batch->isFulfilled());
  std::string dir = TLMFlatFileStorage::eventDataStoragePath() + "/1001";
  // The name has the four parts of an event file, with an expiry of 1, long past. It must still
  // survive both checks, since hidden files are left alone.
  ASSERT_TRUE(platform::files::writeAtomically(dir + "/.hidden-1-1-1", platform::Data{1}));
  // One second past the batch's 600, yet far short of the event's 604800, so the batch dissolves
  // and its event returns.
  clock_->advance(601);
  storage->checkForExpirations();
  storage->storageQueue()->sync([] {});
  EXPECT_TRUE(files(TLMFlatFileStorage::batchDataStoragePath()).empty());
  EXPECT_EQ(files(dir).size(), 2u) << "the batch's event is back";
  // The clock now stands 605401 seconds after the start, past the event's own expiry.
  clock_->advance(604800);
  storage->checkForExpirations();
  storage->storageQueue()->sync([] {});
  EXPECT_EQ(files(dir), std::vector<std::string>{".hidden-1-1-1"});
}

TEST_F(StorageTest, LibraryDataAndSize) {
  auto storage = makeStorage();
  std::atomic<bool> done{false};
  // Filled in beforehand, so an empty value afterwards proves that the callback cleared it.
  std::optional<platform::Error> error{platform::Error("x", 1)};
  storage->removeLibraryDataForKey("missing", [&](auto e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  EXPECT_FALSE(error) << "removing nothing completes without an error";
  done = false;
  storage->storeLibraryData(platform::Data{}, "k", [&](auto e) {
    error = e;
    done = true;
  });
  // Checked without running the main loop: empty data is refused through the callback before the
  // call returns.
  EXPECT_TRUE(done.load());
  EXPECT_EQ(error->domain, "NSInternalInconsistencyException");
  done = false;
  storage->storeLibraryData(platform::Data{1, 2, 3}, "k", [&](auto) { done = true; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  std::atomic<std::uint64_t> size{0};
  storage->storageSizeWithCallback([&](std::uint64_t s) { size = s; });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return size.load() > 0; }));
  // A lower bound, as the total may count more than these three bytes.
  EXPECT_GE(size.load(), 3u);
  std::atomic<bool> has{true};
  done = false;
  storage->hasEventsForTarget(1002, [&](bool h) {
    has = h;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done.load(); }));
  EXPECT_FALSE(has.load());
}

TEST_F(StorageTest, TierFourForcesAnUploadAfterTheStoreCompletes) {
  auto registrar = std::make_shared<TLMRegistrar>();
  auto uploader = std::make_shared<RecordingUploader>();
  registrar->registerUploader(uploader, 1001);
  // The coordinator reads this through a reference, so setting it to 0 later takes the same
  // coordinator offline.
  std::atomic<platform::ReachabilityFlags> flags{platform::kReachabilityFlagsReachable};
  auto coordinator = std::make_shared<TLMUploadCoordinator>(registrar, [&] { return flags.load(); }, [] { return false; });
  auto storage = makeStorage(TLMFlatFileStorage::kDefaultSizeLimit, coordinator);
  std::atomic<bool> completed{false};
  bool uploadedBeforeCompletion = false;
  storage->storeEvent(event("137", 4), [&](bool, auto) {
    // Sampled inside the completion, the one moment that can show whether the upload came first.
    uploadedBeforeCompletion = !uploader->recorded().empty();
    completed = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !uploader->recorded().empty(); }));
  EXPECT_TRUE(completed.load());
  EXPECT_FALSE(uploadedBeforeCompletion);
  EXPECT_EQ(uploader->recorded(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1001, 20}}));
  flags = 0;
  ASSERT_TRUE(store(*storage, event("137", 4)).first);
  coordinator->coordinationQueue()->sync([] {});
  // The first sync waits for the blocks already queued, the second for those that they queued in
  // turn. Only then does an unchanged count mean that no upload was made.
  coordinator->coordinationQueue()->sync([] {});
  EXPECT_EQ(uploader->recorded().size(), 1u) << "offline: the uploader is not called";
}

}  // namespace
}  // namespace services
