// PRMPromise: the one-shot asynchronous result of the service layer.
//
// A promise starts pending and settles once: fulfilled with a value (any platform::Value, nil, the null
// object and other promises included) or rejected with an error. Callbacks run on a dispatch queue, never
// synchronously inside the call that registers them or settles the promise, and in registration order on
// a serial queue. A promise travels inside a Value as an Object handle: `Value(promise)`,
// `value.objectAs<PRMPromise>()`. Callers' own classes travel the same way when they derive from
// platform::Object: `promise->fulfill(record)`, then `value.objectAs<Record>()` in the next step.
//
// Every operator exists with an explicit queue (first argument) and without one, in which case the
// default queue read at the call is used. Member calls return the new promise, so steps chain:
// `promise->then(work)->catch_(log)`; `reduce` takes its receiver as its first argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace promises {

inline constexpr std::string_view PRMPromiseErrorDomain = "com.zuderu.PRMPromises.Error";
enum PRMPromiseErrorCode : std::int64_t {
  PRMPromiseErrorCodeTimedOut = 1,
  PRMPromiseErrorCodeValidationFailure = 2,
};

class PRMPromise final : public platform::Object {
 public:
  using Queue = std::shared_ptr<platform::DispatchQueue>;
  using Value = platform::Value;
  using Error = platform::Error;
  using OptionalError = std::optional<platform::Error>;

  enum class State : std::int64_t { Pending = 0, Fulfilled = 1, Rejected = 2 };

  using FulfillBlock = std::function<void(const Value& value)>;
  using RejectBlock = std::function<void(const Error& error)>;
  using ChainedFulfillBlock = std::function<Value(const Value& value)>;
  using ChainedRejectBlock = std::function<Value(const Error& error)>;

  using AsyncWork = std::function<void(FulfillBlock fulfill, RejectBlock reject)>;
  using DoWork = std::function<Value()>;
  using ThenWork = std::function<Value(const Value& value)>;
  using CatchWork = std::function<void(const Error& error)>;
  using RecoverWork = std::function<Value(const Error& error)>;
  using AlwaysWork = std::function<void()>;
  using ValidatePredicate = std::function<bool(const Value& value)>;
  using ReduceCombine = std::function<Value(const Value& partial, const Value& item)>;
  using RetryWork = std::function<Value()>;
  // Sees the attempts still left (before this retry) and the error of the attempt that failed.
  using RetryCondition = std::function<bool(std::int64_t remainingAttempts, const Error& error)>;

  static constexpr std::int64_t kDefaultRetryAttempts = 1;
  static constexpr double kDefaultRetryDelay = 1.0;

  // Construction goes through pendingPromise() and resolvedWith(); the key keeps make_shared usable.
  struct ConstructionKey {
   private:
    friend class PRMPromise;
    ConstructionKey() = default;
  };
  PRMPromise(ConstructionKey, State state, Value resolution);
  ~PRMPromise() override;
  PRMPromise(const PRMPromise&) = delete;
  PRMPromise& operator=(const PRMPromise&) = delete;

  // ---- Core ----

  // The queue of every operator called without one: the main queue until replaced.
  static Queue defaultDispatchQueue();
  static void setDefaultDispatchQueue(Queue queue);
  // A pending promise; it counts in dispatchGroup() until it settles or is destroyed.
  static std::shared_ptr<PRMPromise> pendingPromise();
  // A settled promise: rejected when `resolution` is an error, else fulfilled with it as it is (a
  // promise value is stored, not followed). It never counts in dispatchGroup().
  static std::shared_ptr<PRMPromise> resolvedWith(Value resolution);
  // Empty once every pending promise has settled and every callback submitted by promises has run.
  static const std::shared_ptr<platform::DispatchGroup>& dispatchGroup();

  // Settles with `value`; an error value rejects. Ignored once settled.
  void fulfill(Value value);
  // Settles with `error`. Ignored once settled.
  void reject(Error error);

  bool isPending() const;
  bool isFulfilled() const;
  bool isRejected() const;
  // The fulfilment value; nil unless fulfilled.
  Value value() const;
  // The rejection error; none unless rejected.
  OptionalError error() const;

  // Keeps `object` alive until the promise settles. Ignored once settled.
  void addPendingObject(std::shared_ptr<const void> object);

  // Runs exactly one of the callbacks once, on `queue`, when the promise settles (at once if it has).
  void observe(const Queue& queue, FulfillBlock onFulfill, RejectBlock onReject);
  // A new promise resolved with the result of the matching block (the outcome itself when the block is
  // empty): a promise result is followed, an error result rejects, anything else fulfils.
  std::shared_ptr<PRMPromise> chain(const Queue& queue, ChainedFulfillBlock chainedFulfill,
                                    ChainedRejectBlock chainedReject);

  // "<PRMPromise 0x...> Pending", "... Fulfilled: <value>" or "... Rejected: <error>".
  std::string description() const override;

  // ---- Operators: creating promises from work ----

  // Runs work(fulfill, reject) on the queue; fulfill follows a promise value, an error value rejects.
  static std::shared_ptr<PRMPromise> async(const Queue& queue, AsyncWork work);
  static std::shared_ptr<PRMPromise> async(AsyncWork work);
  // Runs work() on the queue and resolves with its result as async's fulfill does.
  static std::shared_ptr<PRMPromise> do_(const Queue& queue, DoWork work);
  static std::shared_ptr<PRMPromise> do_(DoWork work);

  // ---- Operators: one promise ----

  std::shared_ptr<PRMPromise> then(const Queue& queue, ThenWork work);
  std::shared_ptr<PRMPromise> then(ThenWork work);
  // Runs `reject` on a rejection and passes the rejection on.
  std::shared_ptr<PRMPromise> catch_(const Queue& queue, CatchWork reject);
  std::shared_ptr<PRMPromise> catch_(CatchWork reject);
  std::shared_ptr<PRMPromise> recover(const Queue& queue, RecoverWork recovery);
  std::shared_ptr<PRMPromise> recover(RecoverWork recovery);
  std::shared_ptr<PRMPromise> always(const Queue& queue, AlwaysWork work);
  std::shared_ptr<PRMPromise> always(AlwaysWork work);
  // Rejects with PRMPromiseErrorCodeValidationFailure when the predicate refuses the value.
  std::shared_ptr<PRMPromise> validate(const Queue& queue, ValidatePredicate predicate);
  std::shared_ptr<PRMPromise> validate(ValidatePredicate predicate);
  // Delivers a fulfilment `interval` seconds late; a rejection at once.
  std::shared_ptr<PRMPromise> delay(const Queue& queue, double interval);
  std::shared_ptr<PRMPromise> delay(double interval);
  // Rejects with PRMPromiseErrorCodeTimedOut when still pending after `interval` seconds.
  std::shared_ptr<PRMPromise> timeout(const Queue& queue, double interval);
  std::shared_ptr<PRMPromise> timeout(double interval);
  // Folds `items` over the receiver's value; with no items, the receiver itself. The receiver comes as
  // an argument, the shared pointer handed back, so that a promise needs no reference to itself (which
  // would cost every promise atomic steps when it is made and when it goes).
  static std::shared_ptr<PRMPromise> reduce(const std::shared_ptr<PRMPromise>& receiver, const Queue& queue,
                                            const platform::Array& items, ReduceCombine combine);
  static std::shared_ptr<PRMPromise> reduce(const std::shared_ptr<PRMPromise>& receiver,
                                            const platform::Array& items, ReduceCombine combine);

  // ---- Operators: several promises (items are promises or plain values) ----

  // The values in input order (nil as the null object); the first rejection or error item rejects.
  static std::shared_ptr<PRMPromise> all(const Queue& queue, const platform::Array& items);
  static std::shared_ptr<PRMPromise> all(const platform::Array& items);
  // Once all settle: values and errors in input order if any fulfilled, else the last rejection.
  static std::shared_ptr<PRMPromise> any(const Queue& queue, const platform::Array& items);
  static std::shared_ptr<PRMPromise> any(const platform::Array& items);
  // The first plain item, else the first outcome among the promises. No items: an empty array.
  static std::shared_ptr<PRMPromise> race(const Queue& queue, const platform::Array& items);
  static std::shared_ptr<PRMPromise> race(const platform::Array& items);

  // ---- Operators: retry (work runs at most attempts + 1 times; the first run on the calling thread) ----

  static std::shared_ptr<PRMPromise> retry(const Queue& queue, RetryWork work);
  static std::shared_ptr<PRMPromise> retry(RetryWork work);
  static std::shared_ptr<PRMPromise> attempts(const Queue& queue, std::int64_t count, RetryWork work);
  static std::shared_ptr<PRMPromise> attempts(std::int64_t count, RetryWork work);
  static std::shared_ptr<PRMPromise> attempts(const Queue& queue, std::int64_t count, double delay,
                                              RetryCondition condition, RetryWork work);
  static std::shared_ptr<PRMPromise> attempts(std::int64_t count, double delay, RetryCondition condition,
                                              RetryWork work);

  // ---- Operators: completion-handler work ----

  using Completion = std::function<void()>;
  using ObjectCompletion = std::function<void(const Value& object)>;
  using ErrorCompletion = std::function<void(const OptionalError& error)>;
  using ObjectOrErrorCompletion = std::function<void(const Value& object, const OptionalError& error)>;
  using ErrorOrObjectCompletion = std::function<void(const OptionalError& error, const Value& object)>;
  using TwoObjectsOrErrorCompletion =
      std::function<void(const Value& object1, const Value& object2, const OptionalError& error)>;
  using BoolCompletion = std::function<void(bool value)>;
  using BoolOrErrorCompletion = std::function<void(bool value, const OptionalError& error)>;
  using IntegerCompletion = std::function<void(std::int64_t value)>;
  using IntegerOrErrorCompletion = std::function<void(std::int64_t value, const OptionalError& error)>;
  using DoubleCompletion = std::function<void(double value)>;
  using DoubleOrErrorCompletion = std::function<void(double value, const OptionalError& error)>;

  template <class CompletionBlock>
  using WrapWork = std::function<void(CompletionBlock completion)>;

  static std::shared_ptr<PRMPromise> wrapCompletion(const Queue& queue, WrapWork<Completion> work);
  static std::shared_ptr<PRMPromise> wrapCompletion(WrapWork<Completion> work);
  static std::shared_ptr<PRMPromise> wrapObjectCompletion(const Queue& queue, WrapWork<ObjectCompletion> work);
  static std::shared_ptr<PRMPromise> wrapObjectCompletion(WrapWork<ObjectCompletion> work);
  static std::shared_ptr<PRMPromise> wrapErrorCompletion(const Queue& queue, WrapWork<ErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapErrorCompletion(WrapWork<ErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapObjectOrErrorCompletion(const Queue& queue,
                                                                 WrapWork<ObjectOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapObjectOrErrorCompletion(WrapWork<ObjectOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapErrorOrObjectCompletion(const Queue& queue,
                                                                 WrapWork<ErrorOrObjectCompletion> work);
  static std::shared_ptr<PRMPromise> wrapErrorOrObjectCompletion(WrapWork<ErrorOrObjectCompletion> work);
  static std::shared_ptr<PRMPromise> wrap2ObjectsOrErrorCompletion(const Queue& queue,
                                                                   WrapWork<TwoObjectsOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrap2ObjectsOrErrorCompletion(WrapWork<TwoObjectsOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapBoolCompletion(const Queue& queue, WrapWork<BoolCompletion> work);
  static std::shared_ptr<PRMPromise> wrapBoolCompletion(WrapWork<BoolCompletion> work);
  static std::shared_ptr<PRMPromise> wrapBoolOrErrorCompletion(const Queue& queue,
                                                               WrapWork<BoolOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapBoolOrErrorCompletion(WrapWork<BoolOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapIntegerCompletion(const Queue& queue, WrapWork<IntegerCompletion> work);
  static std::shared_ptr<PRMPromise> wrapIntegerCompletion(WrapWork<IntegerCompletion> work);
  static std::shared_ptr<PRMPromise> wrapIntegerOrErrorCompletion(const Queue& queue,
                                                                  WrapWork<IntegerOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapIntegerOrErrorCompletion(WrapWork<IntegerOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapDoubleCompletion(const Queue& queue, WrapWork<DoubleCompletion> work);
  static std::shared_ptr<PRMPromise> wrapDoubleCompletion(WrapWork<DoubleCompletion> work);
  static std::shared_ptr<PRMPromise> wrapDoubleOrErrorCompletion(const Queue& queue,
                                                                 WrapWork<DoubleOrErrorCompletion> work);
  static std::shared_ptr<PRMPromise> wrapDoubleOrErrorCompletion(WrapWork<DoubleOrErrorCompletion> work);

 private:
  // An observer waiting for the outcome. While the promise is pending its observers form an intrusive
  // list (no allocation to register); settling gives each node the outcome (a Value shares its contents,
  // so this copies no data) and submits it to its queue, where `run` gets the outcome by reference. The
  // node carries the outcome rather than a reference to the settled promise, so a promise that nobody
  // holds goes as soon as it has settled, without a reference count round trip per observer. An observer
  // that can never run (its promise went away unsettled) goes to `drop`. After `run` or `drop` the node
  // may be gone. One function serves both, so a node spends one word on it: a null outcome drops.
  struct Node {
    using Handle = void (*)(Node* node, const Value* resolution);
    // The handle of a node type with static run(node, state, resolution) and drop(node).
    template <class N>
    static void handleOf(Node* node, const Value* resolution) {
      if (resolution != nullptr) {
        N::run(node, stateOf(*resolution), *resolution);
      } else {
        N::drop(node);
      }
    }
    Node(Queue queue, Handle handle) : queue(std::move(queue)), handle(handle) {}
    Node* next = nullptr;
    Queue queue;
    Handle handle;
    Value resolution;  // set when submitted, released once run; an error value means rejected
  };
  // The step of a chained promise, kept inside the promise it resolves, so a `then` hop is one allocation.
  // Most steps have one block: it shares one slot with the other kind, which `blocks` names.
  struct Link : Node {
    Link(Queue queue, ChainedFulfillBlock&& fulfill, ChainedRejectBlock&& reject);
    // A step whose one block gets either outcome.
    Link(Queue queue, ChainedFulfillBlock&& outcome);
    ~Link();
    static void run(Node* node, State state, const Value& resolution);
    static void drop(Node* node);
    enum class Blocks : std::uint8_t {
      Fulfill,  // step.fulfill (possibly empty) on a fulfilment; a rejection passes
      Reject,   // step.reject on a rejection; a fulfilment passes
      Both,     // step.fulfill gets either outcome (an error value for a rejection)
    };
    union Step {
      Step() {}
      ~Step() {}
      ChainedFulfillBlock fulfill;
      ChainedRejectBlock reject;
    } step;
    Blocks blocks;
    std::shared_ptr<PRMPromise> self;  // until the step has run or can no longer run
  };
  struct ObserveNode;  // observe()'s two blocks
  struct FollowNode;   // a promise that follows this one
  struct Gather;       // all(): one shared state and one node per input
  struct GatherNode;

  // `head_` holds the observer list while pending, then one of these.
  static constexpr std::uintptr_t kSettling = 1;
  static constexpr std::uintptr_t kSettled = 2;

  // Adds the observer, or submits it at once when the promise has settled.
  void addNode(Node* node);
  // Queues the node's run on its queue with this (settled) promise's outcome. `counted`: the node
  // takes over the promise's own place in the dispatch group instead of entering it again.
  void submit(Node* node, bool counted = false) const;
  // Whether settle() has claimed the promise (its outcome may still be being written).
  bool claimed() const;
  static void runNode(Node* node);
  // Whether the observer running on this thread gave its place in the group to a new observer on `queue`.
  static bool takeRunningPlace(const platform::DispatchQueue* queue);
  // Lets go of a promise whose observer was dropped (see promise.cpp).
  static void releaseDropped(std::shared_ptr<PRMPromise> promise);
  // Settles `promise` with x: follows x on `queue` when it is a promise, else fulfils (an error rejects).
  static void resolve(const std::shared_ptr<PRMPromise>& promise, const Queue& queue, Value x);
  void settle(State state, Value&& resolution);
  // chain() with the link made from `linkArguments` (after the queue).
  template <class... LinkArguments>
  std::shared_ptr<PRMPromise> chainLink(const Queue& queue, LinkArguments&&... linkArguments);
  // A chained promise resolved with outcome(the outcome, an error value for a rejection).
  std::shared_ptr<PRMPromise> chainOutcome(const Queue& queue, ChainedFulfillBlock outcome);

  // A settled promise holds an error value exactly when it is rejected.
  static State stateOf(const Value& resolution) { return resolution.isError() ? State::Rejected : State::Fulfilled; }

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }

  // Settling reads and writes these together; they come first so a hop touches few cache lines.
  std::atomic<std::uintptr_t> head_;
  // A State, after head_ in settling: Pending until the outcome is written. One byte, beside the flags.
  std::atomic<std::uint8_t> state_;
  bool countsInGroup_;
  bool hasLink_ = false;
  // Written once, by the one call that settles, before `state_` says so; read only after.
  Value resolution_;
  // addPendingObject()'s list, made on first use: most promises never have one.
  struct PendingObjects;
  std::atomic<PendingObjects*> pendingObjects_{nullptr};
  union {
    Link link_;  // made by chain() only, as hasLink_ says; no optional's flag word beside it
  };
};

}  // namespace promises
