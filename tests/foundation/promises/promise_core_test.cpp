/*
 * Checks the core contract of a promise: it settles once, calls observers later on their queue,
 * and passes its outcome along chains. The tests build promises, settle them by hand, then pump
 * the main queue with the fixture's helpers, because main-queue callbacks run only while it is
 * pumped. Outcomes are compared through one convention: an expected value that holds an error
 * stands for a rejection. The process-wide promise group tells when work has finished, so a test
 * must settle or drop every promise it makes, or the fixture's teardown fails.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/promises/promise.h"
#include "platform/foundation/format.h"
#include "promise_fixture.h"

using platform::Error;
using platform::Value;
using promises::PRMPromise;

namespace {
// What a settled promise holds, for comparing against a table.
struct Outcome {
  PRMPromise::State state;
  Value value;
  // Set only for the Rejected state; a fulfilled or pending outcome leaves it empty, so check the
  // state before dereferencing.
  std::optional<Error> error;
};

// Pending is ruled out first: settlement is final, so once that check fails the later reads agree
// with each other even if other threads hold the promise.
Outcome outcomeOf(const std::shared_ptr<PRMPromise>& promise) {
  if (promise->isPending()) return {PRMPromise::State::Pending, {}, {}};
  if (promise->isRejected()) return {PRMPromise::State::Rejected, {}, promise->error()};
  return {PRMPromise::State::Fulfilled, promise->value(), {}};
}

// The ASSERT on the state guards the dereference of the optional error below it. A failed ASSERT
// returns from this helper only, so the calling test carries on.
void expectOutcome(const std::shared_ptr<PRMPromise>& promise, const Value& expected) {
  Outcome outcome = outcomeOf(promise);
  if (const Error* error = expected.asError()) {
    ASSERT_EQ(outcome.state, PRMPromise::State::Rejected);
    EXPECT_EQ(*outcome.error, *error);
  } else {
    ASSERT_EQ(outcome.state, PRMPromise::State::Fulfilled);
    EXPECT_EQ(outcome.value, expected);
    // The kind is compared on its own, so the check does not depend on whether equality tells an
    // empty value from a null object.
    EXPECT_EQ(outcome.value.kind(), expected.kind());
  }
}
}  // namespace

TEST_F(PromiseTest, ResolvedWithAndFulfillStoreWhatTheyAreGivenAndAnErrorRejects) {
  auto inner = PRMPromise::pendingPromise();
  const std::vector<std::pair<std::string, Value>> table = {
      {"error", Value(testError(7))},       {"nil", Value()},          {"null object", Value::null()},
      {"promise, stored not followed", Value(inner)}, {"number", Value(42)}, {"text", Value("a")},
  };
  for (const auto& [name, resolution] : table) {
    SCOPED_TRACE(name);
    expectOutcome(PRMPromise::resolvedWith(resolution), resolution);
    auto pending = PRMPromise::pendingPromise();
    pending->fulfill(resolution);
    expectOutcome(pending, resolution);
  }
  // Both promises that hold `inner` are fulfilled by now, with the promise itself as their value;
  // had either followed it, they would still be pending.
  EXPECT_TRUE(inner->isPending());
  // A pending promise counts in the group, so leaving this one unsettled would make the teardown
  // wait run out.
  inner->fulfill(Value(1));
}

TEST_F(PromiseTest, SettlesOnceAndCallsEachCallbackOnce) {
  struct Case {
    std::string name;
    std::function<void(PRMPromise&)> first;
    Value outcome;
  };
  const std::vector<Case> cases = {
      {"fulfil first", [](PRMPromise& p) { p.fulfill(Value(1)); }, Value(1)},
      {"reject first", [](PRMPromise& p) { p.reject(testError(1)); }, Value(testError(1))},
      {"fulfil with an error first", [](PRMPromise& p) { p.fulfill(Value(testError(2))); }, Value(testError(2))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto promise = PRMPromise::pendingPromise();
    int fulfilments = 0, rejections = 0;
    // Both counters are captured by reference and raised on the main queue, which this thread
    // pumps in drain(), so plain ints are enough.
    promise->observe(
        platform::DispatchQueue::main(), [&](const Value&) { ++fulfilments; }, [&](const Error&) { ++rejections; });
    c.first(*promise);
    // Three late attempts, covering each way to settle, including fulfilment with an error. None
    // may replace the first outcome or trigger a second callback.
    promise->fulfill(Value(99));
    promise->reject(testError(99));
    promise->fulfill(Value(testError(98)));
    ASSERT_TRUE(drain());
    expectOutcome(promise, c.outcome);
    // The sum catches a callback that ran twice or a promise that called both; the next line then
    // checks that it was the right one.
    EXPECT_EQ(fulfilments + rejections, 1);
    EXPECT_EQ(rejections, c.outcome.isError() ? 1 : 0);
  }
}

TEST_F(PromiseTest, CallbacksNeverRunInsideTheCallThatRegistersOrSettles) {
  auto queue = platform::DispatchQueue::main();
  // Registered on a settled promise: the flag set after registration is seen by the callback.
  bool registered = false, sawRegistered = false;
  PRMPromise::resolvedWith(Value(1))->then([&](const Value& v) {
    sawRegistered = registered;
    return v;
  });
  registered = true;
  // Registered while pending: settling does not run it either.
  auto pending = PRMPromise::pendingPromise();
  bool ran = false, ranInsideFulfill = false;
  pending->observe(queue, [&](const Value&) { ran = true; }, [](const Error&) {});
  pending->fulfill(Value(2));
  // Copied before the queue is pumped, since `ran` itself becomes true during drain() and could no
  // longer show when the callback ran.
  ranInsideFulfill = ran;
  bool rejectRan = false;
  auto rejected = PRMPromise::pendingPromise();
  rejected->observe(queue, [](const Value&) {}, [&](const Error&) { rejectRan = true; });
  rejected->reject(testError(1));
  const bool rejectRanInsideReject = rejectRan;

  ASSERT_TRUE(drain());
  EXPECT_TRUE(sawRegistered);
  EXPECT_FALSE(ranInsideFulfill);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(rejectRanInsideReject);
  EXPECT_TRUE(rejectRan);
}

TEST_F(PromiseTest, CallbacksRunInRegistrationOrderBeforeAndAfterSettlement) {
  auto queue = platform::DispatchQueue::serial("order");
  auto promise = PRMPromise::pendingPromise();
  std::vector<int> order;  // written on the serial queue only
  for (int i = 0; i < 50; ++i) {
    promise->observe(queue, [&order, i](const Value&) { order.push_back(i); }, [](const Error&) {});
  }
  promise->fulfill(Value());
  // These 50 are registered after settlement while the first 50 may still be queued or running;
  // they must still land behind them, giving 0 to 99.
  for (int i = 50; i < 100; ++i) {
    promise->observe(queue, [&order, i](const Value&) { order.push_back(i); }, [](const Error&) {});
  }
  ASSERT_TRUE(drain());
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[i] = i;
  // The vector is read on the serial queue that writes it, so the read cannot overlap a callback.
  EXPECT_EQ(queue->sync([&] { return order; }), expected);
}

TEST_F(PromiseTest, ChainResolvesWithTheBlockResultAndFollowsOnlyPromiseResults) {
  auto queue = platform::DispatchQueue::main();
  const Error error = testError(3);
  struct Case {
    std::string name;
    // Fed to resolvedWith, so one field can start a case from either a fulfilled or a rejected
    // receiver.
    Value input;  // an error value rejects the receiver
    PRMPromise::ChainedFulfillBlock onFulfill;
    PRMPromise::ChainedRejectBlock onReject;
    Value expected;
  };
  // A null block lets the outcome through unchanged. Inputs and results differ wherever a block
  // must act: the last case starts with error 1 and expects error 3, so passing the input through
  // would fail it.
  const std::vector<Case> cases = {
      {"no blocks, fulfilment passes", Value(1), nullptr, nullptr, Value(1)},
      {"no blocks, rejection passes", Value(error), nullptr, nullptr, Value(error)},
      {"fulfil block maps", Value(1), [](const Value& v) { return Value(v.integerValue() + 1); }, nullptr, Value(2)},
      {"fulfil block returns an error", Value(1), [&](const Value&) { return Value(error); }, nullptr, Value(error)},
      {"fulfil block returns nil", Value(1), [](const Value&) { return Value(); }, nullptr, Value()},
      {"reject block recovers", Value(error), nullptr, [](const Error& e) { return Value(e.code); }, Value(3)},
      {"fulfil block returns a fulfilled promise", Value(1),
       [](const Value&) { return Value(PRMPromise::resolvedWith(Value("followed"))); }, nullptr, Value("followed")},
      {"reject block returns a rejected promise", Value(testError(1)), nullptr,
       [&](const Error&) { return Value(PRMPromise::resolvedWith(Value(error))); }, Value(error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chained = PRMPromise::resolvedWith(c.input)->chain(queue, c.onFulfill, c.onReject);
    ASSERT_TRUE(settle(chained));
    expectOutcome(chained, c.expected);
  }
}

TEST_F(PromiseTest, ChainOntoAPendingPromiseResultWaitsForIt) {
  auto later = PRMPromise::pendingPromise();
  auto chained = PRMPromise::resolvedWith(Value(1))->then([&](const Value&) { return Value(later); });
  // Once this returns, the block has run and handed back `later`, so the chained promise is
  // pending because of `later` and not because its block is still queued.
  drainMainQueue();
  EXPECT_TRUE(chained->isPending());
  later->reject(testError(5));
  ASSERT_TRUE(settle(chained));
  expectOutcome(chained, Value(testError(5)));
}

TEST_F(PromiseTest, DescriptionNamesTheStateAndResolution) {
  auto pending = PRMPromise::pendingPromise();
  auto null = PRMPromise::resolvedWith(Value::null());
  auto nil = PRMPromise::resolvedWith(Value());
  auto rejected = PRMPromise::resolvedWith(Value(testError(4)));
  auto address = [](const std::shared_ptr<PRMPromise>& p) {
    return platform::format("%p", static_cast<const void*>(p.get()));
  };
  EXPECT_EQ(pending->description(), "<PRMPromise " + address(pending) + "> Pending");
  // A null object and an empty value are both fulfilments but print differently: <null> for the
  // first, (null) for the second.
  EXPECT_EQ(null->description(), "<PRMPromise " + address(null) + "> Fulfilled: <null>");
  EXPECT_EQ(nil->description(), "<PRMPromise " + address(nil) + "> Fulfilled: (null)");
  EXPECT_EQ(rejected->description(),
            "<PRMPromise " + address(rejected) + "> Rejected: " + testError(4).description());
  pending->fulfill(Value(1));
}

TEST_F(PromiseTest, DispatchGroupCountsPendingPromisesAndCallbacksOnce) {
  auto group = PRMPromise::dispatchGroup();
  // Starts from an empty group, since the wait(0) checks below poll a count shared by the whole
  // process.
  ASSERT_TRUE(drain());
  PRMPromise::resolvedWith(Value(1));
  EXPECT_TRUE(group->wait(0)) << "a settled promise never counts";

  auto first = PRMPromise::pendingPromise();
  auto second = PRMPromise::pendingPromise();
  EXPECT_FALSE(group->wait(0));
  first->fulfill(Value(1));
  first.reset();  // settled, then destroyed: it has left once already
  // Two promises entered and one has left. If destroying the settled one left again, the count
  // would go 2, 1, 0 and this wait would wrongly succeed.
  EXPECT_FALSE(group->wait(0)) << "the second pending promise still counts";

  // A pending promise destroyed unsettled leaves, and its callbacks (and the chain behind them) go away.
  bool ran = false;
  second->then([&](const Value& v) {
    ran = true;
    return v;
  });
  second.reset();
  // The chained promise was pending too, and its result was not kept here; the group empties only
  // if dropping `second` releases it as well.
  EXPECT_TRUE(group->wait(0));
  ASSERT_TRUE(drain());
  EXPECT_FALSE(ran);

  // A callback submitted at settlement counts until it has run.
  auto third = PRMPromise::pendingPromise();
  third->observe(platform::DispatchQueue::main(), [](const Value&) {}, [](const Error&) {});
  third->fulfill(Value(1));
  // The promise has settled, but its callback sits on the main queue, which has not been pumped
  // yet, so the group is still busy.
  EXPECT_FALSE(group->wait(0));
  ASSERT_TRUE(drain());
}

TEST_F(PromiseTest, DispatchGroupStaysBusyUntilEveryStepOfAChainHasRun) {
  auto group = PRMPromise::dispatchGroup();
  ASSERT_TRUE(drain());
  auto queue = platform::DispatchQueue::serial("steps");
  auto other = platform::DispatchQueue::serial("other");
  platform::DispatchSemaphore otherRan, checkNow, goOn;
  int steps = 0;
  auto root = PRMPromise::pendingPromise();
  auto last = root->then(queue, [&](const Value& v) {
                    ++steps;
                    return v;
                  })
                  ->then(queue, [&](const Value& v) {
                    ++steps;
                    // A callback on another queue counts on its own: it may end before this step does.
                    PRMPromise::resolvedWith(Value(1))->observe(
                        other, [&](const Value&) { otherRan.signal(); }, [](const Error&) {});
                    // Holds this step open until the other queue's callback has signalled, so the
                    // check that follows cannot rely on that callback to keep the group busy.
                    otherRan.wait();
                    checkNow.signal();
                    goOn.wait();
                    return v;
                  })
                  ->then(queue, [&](const Value& v) {
                    ++steps;
                    checkNow.signal();
                    goOn.wait();
                    return v;
                  });
  root->fulfill(Value(7));
  // With the caller's reference gone, the steps already submitted must carry the chain to its end
  // on their own.
  root.reset();
  // Two checks for three steps: the first step does not signal, so check 0 falls inside the second
  // step and check 1 inside the third. Each step is blocked on `goOn` while the group is polled.
  for (int step = 0; step < 2; ++step) {
    ASSERT_TRUE(checkNow.wait(kWaitSeconds));
    EXPECT_FALSE(group->wait(0)) << "a running step counts (check " << step << ")";
    goOn.signal();
  }
  // A blocking wait works here without pumping the main queue, because every step runs on the two
  // serial queues. It also orders the plain reads of `steps` after the last step.
  ASSERT_TRUE(group->wait(kWaitSeconds));
  EXPECT_EQ(steps, 3);
  EXPECT_EQ(last->value(), Value(7));
}

TEST_F(PromiseTest, PendingObjectsLiveUntilSettlement) {
  auto promise = PRMPromise::pendingPromise();
  auto object = std::make_shared<int>(1);
  std::weak_ptr<int> watched = object;
  // Moved in, so the promise holds the only strong reference and the weak pointer shows exactly
  // when it lets go.
  promise->addPendingObject(std::move(object));
  EXPECT_FALSE(watched.expired());
  promise->fulfill(Value());
  EXPECT_TRUE(watched.expired());

  auto late = std::make_shared<int>(2);
  promise->addPendingObject(late);
  // Passed as a copy this time: a count of 1 means the settled promise kept none.
  EXPECT_EQ(late.use_count(), 1) << "ignored once settled";
}

TEST_F(PromiseTest, DefaultQueueIsTheMainQueueUntilReplaced) {
  EXPECT_EQ(PRMPromise::defaultDispatchQueue(), platform::DispatchQueue::main());
  auto queue = platform::DispatchQueue::serial("replacement");
  PRMPromise::setDefaultDispatchQueue(queue);
  // Atomic because the callback writes it on the replacement queue while the test reads it on its
  // own thread.
  std::atomic<bool> onQueue{false};
  auto chained = PRMPromise::resolvedWith(Value(1))->then([&](const Value& v) {
    onQueue = queue->isCurrent();
    return v;
  });
  ASSERT_TRUE(settle(chained));
  EXPECT_TRUE(onQueue);
}

TEST_F(PromiseTest, ConcurrentSettlementsAndObserversSeeOneOutcome) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  auto queue = platform::DispatchQueue::concurrent("observers");
  for (int round = 0; round < kRounds; ++round) {
    auto promise = PRMPromise::pendingPromise();
    // The observer queue is concurrent, so callbacks of one round may overlap while appending to
    // `seen`.
    std::mutex mutex;
    std::vector<Value> seen;
    auto record = [&](Value outcome) {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(outcome));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread registers before it settles, so some observers join a pending promise and
        // others one that a faster thread has settled. Odd threads fulfil with their number and
        // even ones reject with it, so the winning outcome identifies its thread.
        promise->observe(queue, record, [&](const Error& e) { record(Value(e)); });
        if (t % 2) {
          promise->fulfill(Value(t));
        } else {
          promise->reject(testError(t));
        }
      });
    }
    // Joining comes before the group wait: otherwise the group could look empty while a thread had
    // yet to register its observer.
    for (std::thread& thread : threads) thread.join();
    // The callbacks refer to this round's mutex and vector, so they must all have finished before
    // the round's locals go.
    ASSERT_TRUE(PRMPromise::dispatchGroup()->wait(kWaitSeconds));
    const Value final = promise->isRejected() ? Value(*promise->error()) : promise->value();
    // Eight observers must give exactly eight entries; the loop below would not notice a lost
    // callback.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads));
    for (const Value& outcome : seen) EXPECT_EQ(outcome, final);
  }
}
