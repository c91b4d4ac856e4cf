/*
 * Checks promise operators by their outcomes: running work, transforming and folding promises,
 * wrapping completion callbacks, combining several inputs, and retrying, timing out or delaying on
 * a test clock. A test builds a promise, waits for it with the fixture's settle, and compares the
 * single value that outcome folds it into with the expected one. An error value given to
 * resolvedWith makes a rejected promise, so one input column can describe both states. Tests about
 * time move the clock by hand with advance, and tests about order drain the main queue between
 * settlements, so the order of those steps is part of what they check.
 */
#include <atomic>
#include <string>
#include <vector>

#include "foundation/promises/promise.h"
#include "promise_fixture.h"

using platform::Array;
using platform::Error;
using platform::Value;
using promises::PRMPromise;
using promises::PRMPromiseErrorCodeTimedOut;
using promises::PRMPromiseErrorCodeValidationFailure;
using promises::PRMPromiseErrorDomain;

namespace {
// A settled promise's outcome as one value: the error value when rejected.
Value outcome(const std::shared_ptr<PRMPromise>& promise) {
  // The error is looked at first, so Value(error) stands for a rejection and a single comparison
  // tells both states apart. Callers wait for settlement before they ask, because a pending
  // promise has no outcome to compare.
  if (auto error = promise->error()) return Value(*error);
  return promise->value();
}

// Domain and code are all these expected errors hold; the timeout test checks separately that the
// user info is empty.
const Error kTimedOut(PRMPromiseErrorDomain, PRMPromiseErrorCodeTimedOut);
const Error kValidationFailure(PRMPromiseErrorDomain, PRMPromiseErrorCodeValidationFailure);
}  // namespace

// Returns the same results from do_ and hands them to the fulfill closure of async, and expects
// both routes to resolve them alike: plain values as they are, errors as rejections, promises by
// their own outcome.
TEST_F(PromiseTest, WorkResolversFollowPromisesAndRejectOnErrors) {
  auto queue = platform::DispatchQueue::serial("work");
  const Error error = testError(1);
  const std::vector<std::pair<std::string, Value>> table = {
      {"value", Value(1)},
      {"nil", Value()},
      {"error", Value(error)},
      {"fulfilled promise", Value(PRMPromise::resolvedWith(Value("inner")))},
      {"rejected promise", Value(PRMPromise::resolvedWith(Value(error)))},
  };
  // A result that holds a promise is expected to end as that promise ends, so the "fulfilled
  // promise" row expects "inner" and not the promise object. Other results are expected unchanged.
  auto expected = [](const Value& result) {
    auto promise = result.objectAs<PRMPromise>();
    return promise ? outcome(promise) : result;
  };
  for (const auto& [name, result] : table) {
    SCOPED_TRACE(name);
    // Atomic because the work writes it on the queue while the test thread reads it.
    std::atomic<bool> onQueue{false};
    auto done = PRMPromise::do_(queue, [&, result] {
      onQueue = queue->isCurrent();
      return result;
    });
    // The error row goes through fulfill as well, so fulfilling with an error value has to come
    // out as a rejection.
    auto asynced = PRMPromise::async(queue, [result](auto fulfill, auto) { fulfill(result); });
    ASSERT_TRUE(settle(done));
    ASSERT_TRUE(settle(asynced));
    EXPECT_TRUE(onQueue);
    EXPECT_EQ(outcome(done), expected(result));
    EXPECT_EQ(outcome(asynced), expected(result));
  }
  // The first call of either closure settles; later calls are ignored.
  auto rejected = PRMPromise::async([&](auto fulfill, auto reject) {
    // Error 1 comes first and has to survive both a fulfilment with 1 and a second rejection with
    // error 9.
    reject(error);
    fulfill(Value(1));
    reject(testError(9));
  });
  ASSERT_TRUE(settle(rejected));
  EXPECT_EQ(outcome(rejected), Value(error));
}

// Applies then, recover and validate to settled inputs of both kinds. Each operator has one state
// it acts on and one it must hand through untouched, and the table has rows for both.
TEST_F(PromiseTest, TransformsPassRejectionsOnAndMapFulfilments) {
  const Error error = testError(2);
  const Error other = testError(3);
  struct Case {
    std::string name;
    Value input;
    // Takes the settled input promise and returns the promise made by the operator under test.
    std::function<std::shared_ptr<PRMPromise>(const std::shared_ptr<PRMPromise>&)> apply;
    Value expected;
  };
  auto twice = [](const std::shared_ptr<PRMPromise>& p) {
    return p->then([](const Value& v) { return Value(v.integerValue() * 2); });
  };
  // Builds an apply function around one recovery result. The result is captured by value in both
  // closures because they run after this call has returned.
  auto recoverWith = [](Value result) {
    return [result](const std::shared_ptr<PRMPromise>& p) { return p->recover([result](const Error&) { return result; }); };
  };
  auto isPositive = [](const std::shared_ptr<PRMPromise>& p) {
    return p->validate([](const Value& v) { return v.integerValue() > 0; });
  };
  // Worked through: 4 doubled by then gives 8; -1 fails the test for being above 0 and becomes the
  // validation error; recover turns an error into 0, into another error, or into the 5 of the
  // promise it returns.
  const std::vector<Case> cases = {
      {"then maps", Value(4), twice, Value(8)},
      {"then passes a rejection", Value(error), twice, Value(error)},
      {"recover passes a fulfilment", Value(4), recoverWith(Value(0)), Value(4)},
      {"recover with a value", Value(error), recoverWith(Value(0)), Value(0)},
      {"recover with another error", Value(error), recoverWith(Value(other)), Value(other)},
      {"recover with a promise", Value(error), recoverWith(Value(PRMPromise::resolvedWith(Value(5)))), Value(5)},
      {"validate accepts", Value(1), isPositive, Value(1)},
      {"validate refuses", Value(-1), isPositive, Value(kValidationFailure)},
      {"validate passes a rejection", Value(error), isPositive, Value(error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An error in the input column yields a rejected promise here, a value yields a fulfilled one.
    auto result = c.apply(PRMPromise::resolvedWith(c.input));
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcome(result), c.expected);
  }
}

// Neither operator may change the outcome: whatever the blocks do, the input has to come out at
// the end of the chain.
TEST_F(PromiseTest, CatchAndAlwaysRunTheirWorkAndKeepTheOutcome) {
  const Error error = testError(4);
  for (const Value& input : {Value(1), Value(error)}) {
    SCOPED_TRACE(input.description());
    std::vector<Error> caught;
    int always = 0;
    // The catch step comes first, so the always step also proves that catch_ passes the rejection
    // on instead of swallowing it.
    auto result = PRMPromise::resolvedWith(input)
                      ->catch_([&](const Error& e) { caught.push_back(e); })
                      ->always([&] { ++always; });
    ASSERT_TRUE(settle(result));
    EXPECT_EQ(outcome(result), input);
    EXPECT_EQ(always, 1);
    // The whole list is compared, so a rejection must reach the block exactly once and a
    // fulfilment not at all.
    EXPECT_EQ(caught, input.isError() ? std::vector<Error>{error} : std::vector<Error>{});
  }
}

// Builds one chain in which every block has to run, each counting itself when it finds itself on
// the queue it was given. The chain is fulfilled, then turned into a rejection, then recovered,
// because catch_ and recover would otherwise skip their blocks.
TEST_F(PromiseTest, OperatorsRunTheirBlocksOnTheGivenQueue) {
  auto queue = platform::DispatchQueue::serial("explicit");
  std::atomic<int> onQueue{0};
  // Adds nothing when run elsewhere, so one block on a wrong queue leaves the total short.
  auto check = [&] { onQueue += queue->isCurrent() ? 1 : 0; };
  auto before = PRMPromise::resolvedWith(Value(1))
                    ->then(queue, [&](const Value& v) { check(); return v; })
                    ->validate(queue, [&](const Value&) { check(); return true; })
                    ->always(queue, [&] { check(); });
  // The single item makes the combining block run once. The next step returns an error on purpose,
  // which gives the catch and recover blocks something to act on.
  auto result = PRMPromise::reduce(before, queue, Array{Value(1)}, [&](const Value& p, const Value&) { check(); return p; })
                    ->then(queue, [&](const Value&) { check(); return Value(testError(1)); })
                    ->catch_(queue, [&](const Error&) { check(); })
                    ->recover(queue, [&](const Error&) { check(); return Value(2); });
  ASSERT_TRUE(settle(result));
  EXPECT_EQ(outcome(result), Value(2));
  // Three blocks in the first chain, one combine, and then, catch_ and recover after it make 7.
  EXPECT_EQ(onQueue, 7);
}

// Covers an empty fold, a complete one and one cut short. The same settled receiver starts all
// three.
TEST_F(PromiseTest, ReduceFoldsInOrderAndStopsAtARejection) {
  auto receiver = PRMPromise::resolvedWith(Value("a"));
  // Compares pointers: with nothing to fold, reduce hands back the receiver itself and not a new
  // promise with an equal value.
  EXPECT_EQ(PRMPromise::reduce(receiver, Array{}, [](const Value& p, const Value&) { return p; }), receiver);

  auto concatenate = [](const Value& partial, const Value& item) {
    return Value(partial.stringValue() + item.stringValue());
  };
  // The partial result starts as the receiver's "a", becomes "ab" and ends as "abc"; folding in
  // another order would give another string.
  auto folded = PRMPromise::reduce(receiver, Array{Value("b"), Value("c")}, concatenate);
  ASSERT_TRUE(settle(folded));
  EXPECT_EQ(outcome(folded), Value("abc"));

  int combines = 0;
  // Item 1 is combined normally and item 2 returns an error, so item 3 must never reach the block
  // and the count stays at 2.
  auto stopped = PRMPromise::reduce(receiver, Array{Value(1), Value(2), Value(3)}, [&](const Value&, const Value& item) {
    ++combines;
    return item.integerValue() == 2 ? Value(testError(2)) : item;
  });
  ASSERT_TRUE(settle(stopped));
  EXPECT_EQ(outcome(stopped), Value(testError(2)));
  EXPECT_EQ(combines, 2);
}

// Calls each completion shape with fixed arguments and expects the arguments to become the
// outcome. Where a shape carries an error, a given error outweighs the value beside it, and an
// absent one lets the value through.
TEST_F(PromiseTest, WrapFamilySettlesFromEachCompletionShape) {
  using OptionalError = PRMPromise::OptionalError;
  const Error error = testError(6);
  // An empty optional is how a completion reports that there was no error.
  const OptionalError none;
  auto object = Value("object");
  struct Case {
    std::string name;
    std::shared_ptr<PRMPromise> promise;
    Value expected;
  };
  // The promises are made while the table is built, and the loop below waits for them. With two
  // objects the result is an array that keeps both places, so a nil second object shows up as null
  // and does not shorten it.
  const std::vector<Case> cases = {
      {"completion", PRMPromise::wrapCompletion([](auto done) { done(); }), Value()},
      {"object", PRMPromise::wrapObjectCompletion([&](auto done) { done(object); }), object},
      {"object that is an error", PRMPromise::wrapObjectCompletion([&](auto done) { done(Value(error)); }),
       Value(error)},
      {"error, none", PRMPromise::wrapErrorCompletion([&](auto done) { done(none); }), Value()},
      {"error, given", PRMPromise::wrapErrorCompletion([&](auto done) { done(error); }), Value(error)},
      {"object or error, none", PRMPromise::wrapObjectOrErrorCompletion([&](auto done) { done(object, none); }),
       object},
      {"object or error, given", PRMPromise::wrapObjectOrErrorCompletion([&](auto done) { done(object, error); }),
       Value(error)},
      {"error or object, none", PRMPromise::wrapErrorOrObjectCompletion([&](auto done) { done(none, object); }),
       object},
      {"error or object, given", PRMPromise::wrapErrorOrObjectCompletion([&](auto done) { done(error, object); }),
       Value(error)},
      {"two objects, a nil one", PRMPromise::wrap2ObjectsOrErrorCompletion([&](auto done) { done(object, Value(), none); }),
       Value(Array{object, Value::null()})},
      {"two objects, error", PRMPromise::wrap2ObjectsOrErrorCompletion([&](auto done) { done(object, object, error); }),
       Value(error)},
      {"bool", PRMPromise::wrapBoolCompletion([](auto done) { done(true); }), Value(true)},
      {"bool or error, none", PRMPromise::wrapBoolOrErrorCompletion([&](auto done) { done(false, none); }), Value(false)},
      {"bool or error, given", PRMPromise::wrapBoolOrErrorCompletion([&](auto done) { done(true, error); }),
       Value(error)},
      {"integer", PRMPromise::wrapIntegerCompletion([](auto done) { done(-7); }), Value(-7)},
      {"integer or error, none", PRMPromise::wrapIntegerOrErrorCompletion([&](auto done) { done(3, none); }),
       Value(3)},
      {"integer or error, given", PRMPromise::wrapIntegerOrErrorCompletion([&](auto done) { done(3, error); }),
       Value(error)},
      {"double", PRMPromise::wrapDoubleCompletion([](auto done) { done(0.5); }), Value(0.5)},
      {"double or error, none", PRMPromise::wrapDoubleOrErrorCompletion([&](auto done) { done(1.5, none); }),
       Value(1.5)},
      {"double or error, given", PRMPromise::wrapDoubleOrErrorCompletion([&](auto done) { done(1.5, error); }),
       Value(error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settle(c.promise));
    EXPECT_EQ(outcome(c.promise), c.expected);
    // The kind is compared on its own, so the check does not depend on equality to tell a bool, an
    // integer and a double apart.
    EXPECT_EQ(outcome(c.promise).kind(), c.expected.kind());
  }
  // The queue form runs the work on that queue.
  auto queue = platform::DispatchQueue::serial("wrap");
  std::atomic<bool> onQueue{false};
  auto wrapped = PRMPromise::wrapBoolCompletion(queue, [&](auto done) {
    onQueue = queue->isCurrent();
    done(true);
  });
  ASSERT_TRUE(settle(wrapped));
  EXPECT_TRUE(onQueue);
}

// Gives the same items to all, any and race. The rows show how they differ on rejections: all
// rejects, any still fulfils if something succeeded and keeps the error in its place, and race
// takes whatever settles first.
TEST_F(PromiseTest, AllAnyAndRaceCombineValuesErrorsAndNull) {
  const Error first = testError(1);
  const Error second = testError(2);
  // Wraps a fulfilled promise as an array item, so rows can mix promises with plain values.
  auto ok = [](Value v) { return Value(PRMPromise::resolvedWith(std::move(v))); };
  auto failed = [](const Error& e) { return Value(PRMPromise::resolvedWith(Value(e))); };
  struct Case {
    std::string name;
    Array items;
    Value all, any, race;
  };
  // In the row 1, 2, 3 only the 2 is a plain item, and race yields it ahead of promises that are
  // already fulfilled. With both promises rejected, all and race report the first error and any
  // the second. An empty list gives an empty array from all three, and nil items become null.
  const std::vector<Case> cases = {
      {"empty", {}, Value(Array{}), Value(Array{}), Value(Array{})},
      {"values in input order", {ok(Value(1)), Value(2), ok(Value(3))},
       Value(Array{Value(1), Value(2), Value(3)}), Value(Array{Value(1), Value(2), Value(3)}), Value(2)},
      {"nil and null values", {ok(Value()), Value::null()}, Value(Array{Value::null(), Value::null()}),
       Value(Array{Value::null(), Value::null()}), Value::null()},
      {"an error item among fulfilled promises", {ok(Value(1)), Value(first)}, Value(first),
       Value(Array{Value(1), Value(first)}), Value(first)},
      {"one rejected promise", {ok(Value(1)), failed(first)}, Value(first), Value(Array{Value(1), Value(first)}),
       Value(1)},
      {"every promise rejected", {failed(first), failed(second)}, Value(first), Value(second), Value(first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto all = PRMPromise::all(c.items);
    auto any = PRMPromise::any(c.items);
    auto race = PRMPromise::race(c.items);
    ASSERT_TRUE(settle(all));
    ASSERT_TRUE(settle(any));
    ASSERT_TRUE(settle(race));
    EXPECT_EQ(outcome(all), c.all);
    EXPECT_EQ(outcome(any), c.any);
    EXPECT_EQ(outcome(race), c.race);
  }
}

// Settles the inputs one at a time in an order unlike their positions, which separates results
// that follow time from results that follow input order.
TEST_F(PromiseTest, CombinatorsFollowSettlementOrderOfPendingInputs) {
  auto queue = platform::DispatchQueue::main();
  auto a = PRMPromise::pendingPromise();
  auto b = PRMPromise::pendingPromise();
  auto c = PRMPromise::pendingPromise();
  auto all = PRMPromise::all(queue, Array{Value(a), Value(b)});
  auto any = PRMPromise::any(queue, Array{Value(a), Value(b), Value(c)});
  auto race = PRMPromise::race(queue, Array{Value(a), Value(b)});
  auto raceWithValue = PRMPromise::race(queue, Array{Value(a), Value("plain")});
  // Lets the combinators' queued work run while every promise input is still pending, so the
  // settlements below are what decides.
  drainMainQueue();
  // The second input settles first, so race must give "b", while all keeps waiting for the first
  // input.
  b->fulfill(Value("b"));
  ASSERT_TRUE(settle(race));
  EXPECT_EQ(outcome(race), Value("b"));
  ASSERT_TRUE(settle(raceWithValue));
  EXPECT_EQ(outcome(raceWithValue), Value("plain"));
  EXPECT_TRUE(all->isPending());
  // By now any already has a fulfilment, so this rejection does not sink it: the error is kept in
  // third place, after the null from a and the "b".
  c->reject(testError(3));
  a->fulfill(Value());
  ASSERT_TRUE(settle(all));
  EXPECT_EQ(outcome(all), Value(Array{Value::null(), Value("b")}));
  ASSERT_TRUE(settle(any));
  EXPECT_EQ(outcome(any), Value(Array{Value::null(), Value("b"), Value(testError(3))}));

  // Every input rejected: the error observed last wins.
  auto x = PRMPromise::pendingPromise();
  auto y = PRMPromise::pendingPromise();
  auto none = PRMPromise::any(queue, Array{Value(x), Value(y)});
  y->reject(testError(1));
  // Delivers the rejection of y before x is rejected. The expected error 2 then belongs to the
  // first item in the list, which shows that time and not position decides.
  drainMainQueue();
  x->reject(testError(2));
  ASSERT_TRUE(settle(none));
  EXPECT_EQ(outcome(none), Value(testError(2)));
}

// Drives retry and attempts with work that fails a set number of times, and checks how often it
// ran, how far apart, and how it ended. A count of n allows n further calls after the first, so
// attempts(2, ...) makes 3 calls when all fail.
TEST_F(PromiseTest, RetryRunsWorkAgainAfterTheDelayOnTheClock) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<PRMPromise>(PRMPromise::RetryWork)> start;
    int failures;            // how many calls fail before one succeeds
    int expectedCalls;
    std::vector<double> gaps;  // seconds between calls
    bool fulfils;
  };
  // Filled by the condition in the last row, which holds it by reference, so it has to be declared
  // before the table and outlive it.
  std::vector<std::int64_t> seenCounts;
  const std::vector<Case> cases = {
      {"defaults: two calls one second apart", [](auto work) { return PRMPromise::retry(work); }, 5, 2, {1.0}, false},
      {"count 0: one call", [](auto work) { return PRMPromise::attempts(0, work); }, 5, 1, {}, false},
      {"success on the third call", [](auto work) { return PRMPromise::attempts(5, work); }, 2, 3, {1.0, 1.0}, true},
      {"own delay", [](auto work) { return PRMPromise::attempts(2, 0.25, nullptr, work); }, 5, 3, {0.25, 0.25},
       false},
      {"condition refuses at once",
       [](auto work) { return PRMPromise::attempts(3, 1.0, [](std::int64_t, const Error&) { return false; }, work); },
       5, 1, {}, false},
      {"condition sees the remaining count",
       [&](auto work) {
         return PRMPromise::attempts(3, 0.5,
                                     [&](std::int64_t remaining, const Error& e) {
                                       // The errors carry the call number as their code, so the
                                       // condition agrees after calls 1 and 2 and refuses after
                                       // call 3. That ends the work with one retry unused, having
                                       // seen 3, 2 and 1 remaining.
                                       seenCounts.push_back(remaining);
                                       return e.code < 3;
                                     },
                                     work);
       },
       5, 3, {0.5, 0.5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> calls;
    auto promise = c.start([&] {
      calls.push_back(clock->monotonic());
      // Counted from 1 and used both as the value of a success and as the code of a failure, so
      // the final outcome names the call that produced it.
      const int call = static_cast<int>(calls.size());
      // Failures come back both directly and as rejected promises.
      if (call > c.failures) return Value(PRMPromise::resolvedWith(Value(call)));
      return call % 2 ? Value(testError(call)) : Value(PRMPromise::resolvedWith(Value(testError(call))));
    });
    EXPECT_EQ(calls.size(), 1u) << "the first call runs on the calling thread";
    // A quarter second is the shortest delay in the table and divides the others, so each retry
    // falls exactly on a step. Twenty steps make five seconds, a bound for a promise that never
    // settles; the longest row needs two.
    for (int step = 0; step < 20 && promise->isPending(); ++step) advance(0.25);
    ASSERT_FALSE(promise->isPending());
    ASSERT_EQ(static_cast<int>(calls.size()), c.expectedCalls);
    // Three calls have two gaps, so a row lists one gap fewer than its calls.
    for (std::size_t i = 0; i < c.gaps.size(); ++i) EXPECT_DOUBLE_EQ(calls[i + 1] - calls[i], c.gaps[i]);
    EXPECT_EQ(outcome(promise), c.fulfils ? Value(c.expectedCalls) : Value(testError(c.expectedCalls)));
  }
  EXPECT_EQ(seenCounts, (std::vector<std::int64_t>{3, 2, 1}));
}

// Plays out both winners of the race and then a promise that was already rejected, whose error has
// to come through in place of the timeout.
TEST_F(PromiseTest, TimeoutRacesTheClockAgainstSettlement) {
  auto early = PRMPromise::pendingPromise();
  auto beatsTimer = early->timeout(1.0);
  advance(0.5);
  early->fulfill(Value("in time"));
  ASSERT_TRUE(settle(beatsTimer));
  // Moves the clock to 1.5 seconds, past the limit of 1.0, to show that the limit no longer
  // matters once the promise has settled.
  advance(1.0);
  EXPECT_EQ(outcome(beatsTimer), Value("in time"));

  auto late = PRMPromise::pendingPromise();
  auto timedOut = late->timeout(1.0);
  // At 0.75 seconds the promise must still wait; the next 0.25 reaches the limit exactly.
  advance(0.75);
  EXPECT_TRUE(timedOut->isPending());
  advance(0.25);
  ASSERT_TRUE(settle(timedOut));
  // The source settles after the timeout, and the outcome must remain the timeout error.
  late->fulfill(Value("late"));
  ASSERT_TRUE(drain());
  EXPECT_EQ(outcome(timedOut), Value(kTimedOut));
  EXPECT_TRUE(timedOut->error()->userInfo.empty());

  auto rejected = PRMPromise::resolvedWith(Value(testError(1)))->timeout(1.0);
  ASSERT_TRUE(settle(rejected));
  EXPECT_EQ(outcome(rejected), Value(testError(1)));
}

// A fulfilment has to wait out the full delay, while a rejection passes at once without the clock
// being moved.
TEST_F(PromiseTest, DelayHoldsBackFulfilmentsOnly) {
  auto delayed = PRMPromise::resolvedWith(Value(1))->delay(2.0);
  // Lets the fulfilment reach the delay step before the clock moves, so that the two seconds are
  // counted from the start.
  drainMainQueue();
  advance(1.5);
  EXPECT_TRUE(delayed->isPending());
  advance(0.5);
  ASSERT_TRUE(settle(delayed));
  EXPECT_EQ(outcome(delayed), Value(1));

  auto rejected = PRMPromise::resolvedWith(Value(testError(1)))->delay(2.0);
  ASSERT_TRUE(settle(rejected));
  // The first delay has run out by now, so a count of zero means the rejection put no timer on the
  // clock.
  EXPECT_EQ(clock->pendingCount(), 0u);
  EXPECT_EQ(outcome(rejected), Value(testError(1)));
}
