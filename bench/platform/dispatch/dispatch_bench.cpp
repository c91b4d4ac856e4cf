#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"

namespace platform {
namespace {

// One round trip from a pool thread to the main queue: a global block posts to the main queue, and the
// main thread (this benchmark's thread, pumping its run loop) runs it.
void BM_MainQueueHop(benchmark::State& state) {
  auto global = DispatchQueue::global();
  auto main = DispatchQueue::main();
  for (auto _ : state) {
    bool arrived = false;
    global->async([&] { main->async([&] { arrived = true; }); });
    RunLoop::main().runUntil([&] { return arrived; }, 10);
  }
}
BENCHMARK(BM_MainQueueHop)->UseRealTime();

// A block already on a pool thread hopping to a waiting main thread: the latency of main-queue async alone.
void BM_MainQueueHopFromWaitingThread(benchmark::State& state) {
  auto main = DispatchQueue::main();
  std::atomic<bool> stop{false};
  DispatchSemaphore go;
  std::atomic<int> received{0};
  std::thread poster([&] {
    for (;;) {
      go.wait();
      if (stop) return;
      main->async([&] { ++received; });
    }
  });
  int expected = 0;
  for (auto _ : state) {
    ++expected;
    go.signal();
    RunLoop::main().runUntil([&] { return received == expected; }, 10);
  }
  stop = true;
  go.signal();
  poster.join();
}
BENCHMARK(BM_MainQueueHopFromWaitingThread)->UseRealTime();

// Blocks per second through one serial queue, submitted from one thread.
void BM_SerialQueueThroughput(benchmark::State& state) {
  auto queue = DispatchQueue::serial("bench.serial");
  const int batch = static_cast<int>(state.range(0));
  std::int64_t counter = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) queue->async([&counter] { ++counter; });
    queue->sync([] {});
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SerialQueueThroughput)->Arg(10'000)->UseRealTime();

// sync onto an idle serial queue from another thread: runs inline on the caller.
void BM_SerialQueueSync(benchmark::State& state) {
  auto queue = DispatchQueue::serial("bench.sync");
  int counter = 0;
  for (auto _ : state) queue->sync([&counter] { ++counter; });
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_SerialQueueSync);

}  // namespace
}  // namespace platform
