// retry: runs work again after failures, with a delay between attempts and an optional condition.
#include <utility>

#include "foundation/promises/promise.h"

namespace promises {

using Value = platform::Value;
using Error = platform::Error;
using Queue = PRMPromise::Queue;

namespace {
// What every step of one retry needs; scheduled steps keep it alive until they have run.
struct Retry {
  // The promise given to the caller. It stays pending between attempts, and so keeps its place in
  // the dispatch group during the delays.
  std::shared_ptr<PRMPromise> promise;
  Queue queue;
  double delay;
  // May be null, in which case only the attempt count limits the retries.
  PRMPromise::RetryCondition condition;
  PRMPromise::RetryWork work;
};

// Runs work once and schedules itself again on failure. The count is of retries, not runs:
// starting at 2, failures lead to steps with 2, 1 and 0 remaining, so work runs three times before
// the rejection. Zero or less means a single run.
void runStep(const std::shared_ptr<Retry>& retry, std::int64_t remainingAttempts) {
  auto handle = [retry, remainingAttempts](const Value& outcome) {
    const Error* error = outcome.asError();
    if (!error) {
      retry->promise->fulfill(outcome);
    } else if (remainingAttempts < 1 || (retry->condition && !retry->condition(remainingAttempts, *error))) {
      // The last error seen is the one reported. The condition is not asked once no attempts
      // remain.
      retry->promise->reject(*error);
    } else {
      retry->queue->after(retry->delay, [retry, remainingAttempts] { runStep(retry, remainingAttempts - 1); });
    }
  };
  Value outcome = retry->work();
  if (auto promise = outcome.objectAs<PRMPromise>()) {
    // A rejection is wrapped back into an error value so that handle deals with one form, whether
    // work returned a promise or a plain value.
    promise->observe(retry->queue, handle, [handle](const Error& error) { handle(Value(error)); });
  } else {
    handle(outcome);
  }
}
}  // namespace

std::shared_ptr<PRMPromise> PRMPromise::attempts(const Queue& queue, std::int64_t count, double delay,
                                                 RetryCondition condition, RetryWork work) {
  auto promise = pendingPromise();
  // The first run of work happens right here on the calling thread, before the promise is
  // returned; later runs happen on the queue.
  runStep(std::make_shared<Retry>(Retry{promise, queue, delay, std::move(condition), std::move(work)}), count);
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::attempts(std::int64_t count, double delay, RetryCondition condition,
                                                 RetryWork work) {
  return attempts(defaultDispatchQueue(), count, delay, std::move(condition), std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::attempts(const Queue& queue, std::int64_t count, RetryWork work) {
  return attempts(queue, count, kDefaultRetryDelay, nullptr, std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::attempts(std::int64_t count, RetryWork work) {
  return attempts(defaultDispatchQueue(), count, std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::retry(const Queue& queue, RetryWork work) {
  return attempts(queue, kDefaultRetryAttempts, std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::retry(RetryWork work) {
  return retry(defaultDispatchQueue(), std::move(work));
}

}  // namespace promises
