// The upload coordinator on the manual clock with injected network flags: the timer's schedule, the
// background pause, offline silence, forced uploads and the condition bits; the reachability holder.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "services/transport/flat_file_storage.h"
#include "services/transport/reachability.h"
#include "services/transport/upload_coordinator.h"
#include "tests/support/run_loop_wait.h"

namespace services {
namespace {

struct Call {
  std::int64_t target;
  std::int64_t conditions;
  friend bool operator==(const Call&, const Call&) = default;
};

// Uploads can arrive from the coordination queue while the test thread reads, so both sides take
// the lock and recorded() hands out a copy.
struct RecordingUploader : TLMUploader {
  void uploadTarget(std::int64_t target, std::int64_t conditions) override {
    std::lock_guard lock(mutex);
    calls.push_back({target, conditions});
  }
  std::vector<Call> recorded() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

// Ignores stored events and counts expiry checks, which shows how often one storage is visited
// when it serves several targets.
struct CountingStorage : TLMStorageProtocol {
  void storeEvent(const std::shared_ptr<TLMEvent>&, StoreCompletion) override {}
  void checkForExpirations() override { ++checks; }
  std::atomic<int> checks{0};
};

constexpr platform::ReachabilityFlags kWifi = platform::kReachabilityFlagsReachable;
constexpr platform::ReachabilityFlags kCellular = platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsIsWWAN;

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock must be current before the coordinator exists, so that its timer is
    // scheduled on time the test controls.
    platform::Clock::setCurrent(clock_);
    // The same uploader serves both targets, so one round of the timer adds two calls, 1001 before
    // 1002.
    registrar_->registerUploader(uploader_, 1001);
    registrar_->registerUploader(uploader_, 1002);
    coordinator_ = std::make_shared<TLMUploadCoordinator>(
        registrar_, [this] { return flags_.load(); }, [this] { return background_.load(); });
  }
  void TearDown() override {
    // Termination comes first, while the manual clock is still current; only then is the
    // coordinator released and the clock put back.
    coordinator_->appWillTerminate(*platform::Application::shared());
    coordinator_.reset();
    platform::Clock::setCurrent(nullptr);
  }
  // Waits until the coordination queue has run everything queued so far (twice: an upload request
  // queues its own step).
  void drain() {
    coordinator_->coordinationQueue()->sync([] {});
    coordinator_->coordinationQueue()->sync([] {});
  }
  // Moving the clock can queue work, so the queue is drained before the caller looks at the
  // recorded uploads.
  void advance(double seconds) {
    clock_->advance(seconds);
    drain();
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<TLMRegistrar> registrar_ = std::make_shared<TLMRegistrar>();
  std::shared_ptr<RecordingUploader> uploader_ = std::make_shared<RecordingUploader>();
  std::shared_ptr<TLMUploadCoordinator> coordinator_;
  std::atomic<platform::ReachabilityFlags> flags_{kWifi};
  std::atomic<bool> background_{false};
};

TEST_F(CoordinatorTest, TimerFiresAfterHalfASecondThenEveryThirtySecondsInTheForegroundOnly) {
  coordinator_->startTimer();
  drain();
  advance(0.4);
  EXPECT_TRUE(uploader_->recorded().empty());
  advance(0.1);
  // On Wi-Fi the condition value is 4; the cellular round below passes 2.
  EXPECT_EQ(uploader_->recorded(), (std::vector<Call>{{1001, 4}, {1002, 4}}));
  // The first round ran at 0.5 s and the next is due at 30.5 s, so 30.4 s must still show two
  // calls. The following 0.1 s completes the interval.
  advance(29.9);
  EXPECT_EQ(uploader_->recorded().size(), 2u);
  flags_ = kCellular;
  advance(0.1);
  ASSERT_EQ(uploader_->recorded().size(), 4u);
  EXPECT_EQ(uploader_->recorded().back(), (Call{1002, 2}));
  background_ = true;
  advance(30);
  EXPECT_EQ(uploader_->recorded().size(), 4u) << "no upload while in the background";
  background_ = false;
  flags_ = 0;
  advance(30);
  EXPECT_EQ(uploader_->recorded().size(), 4u) << "offline: no uploader is called";
  coordinator_->appWillBackground(*platform::Application::shared());
  drain();
  flags_ = kWifi;
  // Sixty seconds would hold two rounds if the timer were still running, and the network is back,
  // so only the stopped timer explains the silence.
  advance(60);
  EXPECT_EQ(uploader_->recorded().size(), 4u) << "the timer stops when the application goes to the background";
}

TEST_F(CoordinatorTest, ForcedUploadsAddHighPriorityAndStayQuietOffline) {
  coordinator_->forceUploadForTarget(1001);
  drain();
  // 20 is the Wi-Fi value 4 with the high priority bit 16 added.
  EXPECT_EQ(uploader_->recorded(), (std::vector<Call>{{1001, 20}}));
  coordinator_->forceUploadForTarget(1003);  // no uploader: skipped
  // Reachable but still requiring a connection counts as offline, so the forced upload calls no
  // uploader and the conditions read 1.
  flags_ = platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired;
  coordinator_->forceUploadForTarget(1001);
  drain();
  EXPECT_EQ(uploader_->recorded().size(), 1u);
  EXPECT_EQ(coordinator_->uploadConditions(), 1);
}

TEST_F(CoordinatorTest, ForegroundStartsTheTimerAndChecksEachStorageOnce) {
  auto storage = std::make_shared<CountingStorage>();
  registrar_->registerStorage(storage, 1001);
  // The same storage under two targets must be checked once and not twice, so the check goes by
  // storage object and not by target.
  registrar_->registerStorage(storage, 1002);
  coordinator_->appWillForeground(*platform::Application::shared());
  EXPECT_EQ(storage->checks.load(), 1);
  EXPECT_EQ(coordinator_->storageForTarget(1002), storage);
  EXPECT_FALSE(coordinator_->storageForTarget(999));
  drain();
  advance(0.5);
  EXPECT_EQ(uploader_->recorded().size(), 2u);
}

TEST_F(CoordinatorTest, AnUploaderTakesOnlyThePromiseFormStorage) {
  // This storage implements only the basic protocol, so the lookup gives null for it just as it
  // does for the unregistered target 999.
  registrar_->registerStorage(std::make_shared<CountingStorage>(), 1001);
  auto flat = std::make_shared<TLMFlatFileStorage>(nullptr, nullptr);
  registrar_->registerStorage(flat, 1002);
  EXPECT_FALSE(TLMStorageForTarget(*registrar_, 1001));
  EXPECT_EQ(TLMStorageForTarget(*registrar_, 1002), flat);
  EXPECT_FALSE(TLMStorageForTarget(*registrar_, 999));
}

TEST(TransportReachability, FlagsClassificationAndTheHolder) {
  // 0x2 is reachable, 0x4 connection required and 0x40000 cellular, so 0x6 is not usable as it
  // stands.
  EXPECT_TRUE(TLMFlagsAreReachable(0x2));
  EXPECT_FALSE(TLMFlagsAreReachable(0x6));
  EXPECT_TRUE(TLMFlagsAreReachable(0x2 | 0x40000));
  EXPECT_TRUE(TLMFlagsAreCellular(0x2 | 0x40000));
  EXPECT_FALSE(TLMFlagsAreCellular(0x2));
  auto provider = std::make_shared<platform::TestReachabilityProvider>(kCellular);
  platform::Reachability::setProvider(provider);
  TLMReachability holder;
  EXPECT_EQ(holder.flagsNow(), kCellular);
  provider->setFlags(kWifi);
  // A change of flags reaches the holder through the main run loop, so the loop has to run before
  // the new value can be seen.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return holder.flagsNow() == kWifi; }));
  platform::Reachability::setProvider(nullptr);
}

}  // namespace
}  // namespace services
