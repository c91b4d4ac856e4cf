// Operators on one promise: then, catch, recover, always, validate, delay, timeout, reduce.
#include <utility>

#include "foundation/promises/promise.h"

namespace promises {

using Value = platform::Value;
using Error = platform::Error;
using Queue = PRMPromise::Queue;

// With no reject block, a rejection skips work and reaches the new promise unchanged. Otherwise
// what work returns settles it, and a returned promise is followed.
std::shared_ptr<PRMPromise> PRMPromise::then(const Queue& queue, ThenWork work) {
  return chain(queue, std::move(work), nullptr);
}

std::shared_ptr<PRMPromise> PRMPromise::catch_(const Queue& queue, CatchWork reject) {
  return chain(queue, nullptr, [reject = std::move(reject)](const Error& error) {
    reject(error);
    // Returning the same error keeps the chain rejected, so the block can look at a failure but
    // not clear it.
    return Value(error);
  });
}

std::shared_ptr<PRMPromise> PRMPromise::recover(const Queue& queue, RecoverWork recovery) {
  // Unlike in catch_, the block's result replaces the error: a plain value turns the rejection
  // into a fulfillment, and an error value rejects again.
  return chain(queue, nullptr, std::move(recovery));
}

std::shared_ptr<PRMPromise> PRMPromise::always(const Queue& queue, AlwaysWork work) {
  // One block for both outcomes: a rejection reaches it as its error value and passes on as such.
  return chainOutcome(queue, [work = std::move(work)](const Value& outcome) {
    work();
    return outcome;
  });
}

std::shared_ptr<PRMPromise> PRMPromise::validate(const Queue& queue, ValidatePredicate predicate) {
  // The predicate sees fulfilled values only; an earlier rejection passes on with its own error.
  return chain(
      queue,
      [predicate = std::move(predicate)](const Value& value) {
        return predicate(value) ? value : Value(Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeValidationFailure));
      },
      nullptr);
}

std::shared_ptr<PRMPromise> PRMPromise::delay(const Queue& queue, double interval) {
  auto promise = pendingPromise();
  observe(
      queue,
      [promise, queue, interval](const Value& value) {
        // The interval starts when the value arrives, not when delay() is called, and a rejection
        // is not held back. The value is captured by copy because the reference is only good
        // during this callback.
        queue->after(interval, [promise, value] { promise->fulfill(value); });
      },
      [promise](const Error& error) { promise->reject(error); });
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::timeout(const Queue& queue, double interval) {
  auto promise = pendingPromise();
  // These blocks race the timer below for the same promise. Whichever settles it first wins, and
  // the loser's call has no effect.
  observe(
      queue, [promise](const Value& value) { promise->fulfill(value); },
      [promise](const Error& error) { promise->reject(error); });
  // Held weakly: a time-out alone does not keep a promise nobody waits for.
  queue->after(interval, [weakPromise = std::weak_ptr<PRMPromise>(promise)] {
    // Only the returned promise is rejected; the one being waited for goes on and may still
    // settle.
    if (auto promise = weakPromise.lock()) promise->reject(Error(PRMPromiseErrorDomain, PRMPromiseErrorCodeTimedOut));
  });
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::reduce(const std::shared_ptr<PRMPromise>& receiver, const Queue& queue,
                                               const platform::Array& items, ReduceCombine combine) {
  // With no items the loop is skipped and the receiver itself is returned, not a new promise.
  std::shared_ptr<PRMPromise> current = receiver;
  for (const Value& item : items) {
    // Each step waits for the one before it, including a promise returned by combine. Items [a, b]
    // give combine(combine(r, a), b) for a receiver value r, and a rejection skips the remaining
    // calls.
    current = current->chain(
        queue, [combine, item](const Value& partial) { return combine(partial, item); }, nullptr);
  }
  return current;
}

// The default-queue forms.
std::shared_ptr<PRMPromise> PRMPromise::then(ThenWork work) { return then(defaultDispatchQueue(), std::move(work)); }

std::shared_ptr<PRMPromise> PRMPromise::catch_(CatchWork reject) {
  return catch_(defaultDispatchQueue(), std::move(reject));
}

std::shared_ptr<PRMPromise> PRMPromise::recover(RecoverWork recovery) {
  return recover(defaultDispatchQueue(), std::move(recovery));
}

std::shared_ptr<PRMPromise> PRMPromise::always(AlwaysWork work) {
  return always(defaultDispatchQueue(), std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::validate(ValidatePredicate predicate) {
  return validate(defaultDispatchQueue(), std::move(predicate));
}

std::shared_ptr<PRMPromise> PRMPromise::delay(double interval) { return delay(defaultDispatchQueue(), interval); }

std::shared_ptr<PRMPromise> PRMPromise::timeout(double interval) { return timeout(defaultDispatchQueue(), interval); }

std::shared_ptr<PRMPromise> PRMPromise::reduce(const std::shared_ptr<PRMPromise>& receiver,
                                               const platform::Array& items, ReduceCombine combine) {
  // The default queue is read once for the whole reduction, so all its steps share one queue even
  // if the default changes meanwhile.
  return reduce(receiver, defaultDispatchQueue(), items, std::move(combine));
}

}  // namespace promises
