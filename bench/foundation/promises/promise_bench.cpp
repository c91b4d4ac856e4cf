// Promise overhead against plain queue work doing the same hops.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/promises/promise.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"

using platform::Value;
using promises::PRMPromise;

namespace {
constexpr std::int64_t kChainHops = 1'000'000;
constexpr std::int64_t kAllCount = 10'000;

// Blocks until `promise` has settled.
void await(const std::shared_ptr<PRMPromise>& promise, const PRMPromise::Queue& queue) {
  platform::DispatchSemaphore done;
  promise->observe(queue, [&](const Value&) { done.signal(); }, [&](const platform::Error&) { done.signal(); });
  done.wait();
}

// 1,000,000 `then` steps, each adding one, on one serial queue; the root settles once all are attached.
// One untimed chain first: the first chain of a process also grows the heap and the queue's thread
// (about twice as slow), which is start-up, not the chain's cost. Its plain counterpart warms up alike.
std::int64_t thenChain(const std::shared_ptr<platform::DispatchQueue>& queue) {
  auto root = PRMPromise::pendingPromise();
  std::shared_ptr<PRMPromise> last = root;
  for (std::int64_t hop = 0; hop < kChainHops; ++hop) {
    last = last->then(queue, [](const Value& value) { return Value(value.integerValue() + 1); });
  }
  root->fulfill(Value(0));
  await(last, queue);
  return last->value().integerValue();
}

void BM_ThenChain(benchmark::State& state) {
  auto queue = platform::DispatchQueue::serial("bench.then");
  if (thenChain(queue) != kChainHops) state.SkipWithError("wrong chain result");
  for (auto _ : state) {
    if (thenChain(queue) != kChainHops) state.SkipWithError("wrong chain result");
  }
  state.SetItemsProcessed(state.iterations() * kChainHops);
}
BENCHMARK(BM_ThenChain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

// The same chain as plain queue hops: each block adds one and submits the next.
std::int64_t queueHopChain(const std::shared_ptr<platform::DispatchQueue>& queue) {
  platform::DispatchSemaphore done;
  std::int64_t value = 0;
  std::function<void()> hop = [&] {
    if (++value < kChainHops) {
      queue->async(hop);
    } else {
      done.signal();
    }
  };
  queue->async(hop);
  done.wait();
  return value;
}

void BM_QueueHopChain(benchmark::State& state) {
  auto queue = platform::DispatchQueue::serial("bench.hops");
  if (queueHopChain(queue) != kChainHops) state.SkipWithError("wrong chain result");
  for (auto _ : state) {
    if (queueHopChain(queue) != kChainHops) state.SkipWithError("wrong chain result");
  }
  state.SetItemsProcessed(state.iterations() * kChainHops);
}
BENCHMARK(BM_QueueHopChain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Iterations(3);

// `all` over 10,000 pending promises fulfilled one by one.
void BM_All(benchmark::State& state) {
  auto queue = platform::DispatchQueue::serial("bench.all");
  for (auto _ : state) {
    std::vector<std::shared_ptr<PRMPromise>> inputs;
    platform::Array items;
    inputs.reserve(kAllCount);
    items.reserve(kAllCount);
    for (std::int64_t i = 0; i < kAllCount; ++i) {
      inputs.push_back(PRMPromise::pendingPromise());
      items.emplace_back(inputs.back());
    }
    auto all = PRMPromise::all(queue, items);
    for (std::int64_t i = 0; i < kAllCount; ++i) inputs[i]->fulfill(Value(i));
    await(all, queue);
    if (all->value().count() != static_cast<std::size_t>(kAllCount)) state.SkipWithError("wrong all result");
  }
  state.SetItemsProcessed(state.iterations() * kAllCount);
}
BENCHMARK(BM_All)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The same gathering as plain queue work: 10,000 blocks store their value, the last one completes.
void BM_QueueGather(benchmark::State& state) {
  auto queue = platform::DispatchQueue::serial("bench.gather");
  for (auto _ : state) {
    platform::DispatchSemaphore done;
    platform::Array values(kAllCount);
    std::int64_t remaining = kAllCount;
    for (std::int64_t i = 0; i < kAllCount; ++i) {
      queue->async([&, i] {
        values[i] = Value(i);
        if (--remaining == 0) done.signal();
      });
    }
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kAllCount);
}
BENCHMARK(BM_QueueGather)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
}  // namespace
