// The global queues' busy state: a block counts from its submission until it has finished and released
// what it captured, whatever its priority.

#include "platform/dispatch/global_queues.h"

#include <gtest/gtest.h>

#include <memory>
#include <semaphore>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

constexpr double kTimeout = 10.0;

// Blocks its destructor until released: what a block captured is still being let go.
struct HeldRelease {
  std::binary_semaphore* entered;
  std::binary_semaphore* release;
  ~HeldRelease() {
    entered->release();
    release->acquire();
  }
};

TEST(GlobalQueues, BusyUntilEveryBlockRanAndReleasedItsCaptures) {
  ASSERT_TRUE(RunLoop::main().runUntil([] { return !globalQueuesBusy(); }, kTimeout)) << "work of an earlier test";
  for (auto priority : {QueuePriority::High, QueuePriority::Default, QueuePriority::Background}) {
    SCOPED_TRACE(static_cast<int>(priority));
    std::binary_semaphore running(0), finish(0), releasing(0), released(0);
    std::shared_ptr<HeldRelease> held(new HeldRelease{&releasing, &released});
    DispatchQueue::global(priority)->async([held = std::move(held), &running, &finish] {
      running.release();
      finish.acquire();
    });
    EXPECT_TRUE(globalQueuesBusy());  // waiting or started
    running.acquire();
    EXPECT_TRUE(globalQueuesBusy());  // running
    finish.release();
    releasing.acquire();
    EXPECT_TRUE(globalQueuesBusy());  // ran, its captures still going
    released.release();
    EXPECT_TRUE(RunLoop::main().runUntil([] { return !globalQueuesBusy(); }, kTimeout));
  }
}

// A serial or concurrent queue of one's own is not a global queue.
TEST(GlobalQueues, OtherQueuesDoNotCount) {
  ASSERT_TRUE(RunLoop::main().runUntil([] { return !globalQueuesBusy(); }, kTimeout)) << "work of an earlier test";
  std::binary_semaphore running(0), finish(0);
  auto queue = DispatchQueue::concurrent("test.global.other");
  queue->async([&] {
    running.release();
    finish.acquire();
  });
  running.acquire();
  EXPECT_FALSE(globalQueuesBusy());
  finish.release();
  queue->barrierSync([] {});
}

}  // namespace
}  // namespace platform
