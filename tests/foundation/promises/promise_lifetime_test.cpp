// What chains and combinations keep alive, and ordering when observers arrive while a promise settles.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/promises/promise.h"
#include "promise_fixture.h"

using platform::Error;
using platform::Value;
using promises::PRMPromise;

TEST_F(PromiseTest, ChainsReleaseStepsAndBlocksOnceTheyHaveRun) {
  constexpr int kHops = 1000;
  auto queue = platform::DispatchQueue::serial("chain");
  auto captured = std::make_shared<int>(0);
  std::vector<std::weak_ptr<PRMPromise>> steps;
  auto root = PRMPromise::pendingPromise();
  std::shared_ptr<PRMPromise> last = root;
  for (int hop = 0; hop < kHops; ++hop) {
    last = last->then(queue, [captured](const Value& value) { return Value(value.integerValue() + 1); });
    steps.push_back(last);
  }
  EXPECT_EQ(captured.use_count(), kHops + 1);
  root->fulfill(Value(0));
  ASSERT_TRUE(runUntil([&] { return !last->isPending(); }));
  EXPECT_EQ(last->value().integerValue(), kHops);
  ASSERT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
  // Every block has run and gone; only the last step is still held.
  EXPECT_EQ(captured.use_count(), 1);
  root.reset();
  last.reset();
  for (const auto& step : steps) EXPECT_TRUE(step.expired());

  // A chain on a promise that is dropped unsettled goes with it, and nothing is left to wait for.
  auto pending = PRMPromise::pendingPromise();
  std::weak_ptr<PRMPromise> tail = pending->then(queue, [](const Value& v) { return v; })->then(queue, [](const Value& v) {
    return v;
  });
  pending->observe(queue, [captured](const Value&) {}, [](const Error&) {});
  EXPECT_FALSE(tail.expired());
  pending.reset();
  EXPECT_TRUE(tail.expired());
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
}

// Dropping the start of a long unsettled chain releases its steps one after another, not inside each
// other: a nested release would run out of stack long before the last step.
TEST_F(PromiseTest, ALongChainDroppedUnsettledGoesStepByStep) {
  constexpr int kHops = 200000;
  auto queue = platform::DispatchQueue::serial("long");
  auto captured = std::make_shared<int>(0);
  auto root = PRMPromise::pendingPromise();
  std::shared_ptr<PRMPromise> step = root;
  std::weak_ptr<PRMPromise> middle;
  for (int hop = 0; hop < kHops; ++hop) {
    step = step->then(queue, [captured](const Value& value) { return value; });
    if (hop == kHops / 2) middle = step;
  }
  std::weak_ptr<PRMPromise> last = step;
  step.reset();
  EXPECT_EQ(captured.use_count(), kHops + 1);
  root.reset();
  EXPECT_TRUE(middle.expired());
  EXPECT_TRUE(last.expired());
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
}

TEST_F(PromiseTest, AllReleasesItsStateWhenInputsGoUnsettled) {
  auto queue = platform::DispatchQueue::serial("all");
  std::vector<std::shared_ptr<PRMPromise>> inputs;
  platform::Array items;
  for (int i = 0; i < 100; ++i) {
    inputs.push_back(PRMPromise::pendingPromise());
    items.emplace_back(inputs.back());
  }
  auto all = PRMPromise::all(queue, items);
  items.clear();
  for (int i = 0; i < 99; ++i) inputs[i]->fulfill(Value(i));
  std::weak_ptr<PRMPromise> weakAll = all;
  all.reset();
  queue->sync([] {});  // the gathering has begun
  inputs.clear();      // the last input never settles
  ASSERT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
  EXPECT_TRUE(weakAll.expired());

  // Inputs settled from several threads land in input order.
  constexpr int kInputs = 1000;
  for (int i = 0; i < kInputs; ++i) {
    inputs.push_back(PRMPromise::pendingPromise());
    items.emplace_back(inputs.back());
  }
  all = PRMPromise::all(queue, items);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kInputs; i += 4) inputs[i]->fulfill(Value(i));
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
  ASSERT_TRUE(all->isFulfilled());
  const auto& values = all->value().asArray();
  ASSERT_EQ(values.size(), static_cast<std::size_t>(kInputs));
  for (int i = 0; i < kInputs; ++i) EXPECT_EQ(values[i].integerValue(), i);
}

TEST_F(PromiseTest, AnObserverAddedOnceSettlementIsSeenRunsAfterEarlierOnes) {
  constexpr int kRounds = 100;
  constexpr int kEarly = 50;
  auto queue = platform::DispatchQueue::serial("order");
  for (int round = 0; round < kRounds; ++round) {
    auto promise = PRMPromise::pendingPromise();
    std::mutex mutex;
    std::vector<int> order;
    auto note = [&](int which) {
      std::lock_guard lock(mutex);
      order.push_back(which);
    };
    for (int i = 0; i < kEarly; ++i) promise->observe(queue, [&, i](const Value&) { note(i); }, [](const Error&) {});
    std::thread late([&] {
      while (promise->isPending()) std::this_thread::yield();
      promise->observe(queue, [&](const Value&) { note(kEarly); }, [](const Error&) {});
    });
    promise->fulfill(Value(round));
    late.join();
    ASSERT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kEarly + 1));
    for (int i = 0; i <= kEarly; ++i) ASSERT_EQ(order[i], i) << "round " << round;
  }
}
