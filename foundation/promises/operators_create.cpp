// async, do and the wrap family: promises made from work closures and completion handlers.
#include <utility>

#include "foundation/promises/promise.h"

namespace promises {

using Value = platform::Value;
using Queue = PRMPromise::Queue;

// The caller gets the promise back without waiting for work, which is only queued here. Both
// blocks handed to work own the promise, so it lives at least as long as work keeps either one.
// The first outcome to settle it wins, because settle() returns early once the promise is claimed.
std::shared_ptr<PRMPromise> PRMPromise::async(const Queue& queue, AsyncWork work) {
  auto promise = pendingPromise();
  // Going through the group keeps it non-empty while the block is queued or running, even if work
  // settles the promise early and then carries on.
  dispatchGroup()->async(queue, [promise, queue, work = std::move(work)] {
    // The value goes through resolve() rather than straight to fulfill(), so a promise passed here
    // is followed and this one stays pending until that one settles. The captured queue is where
    // that follow step runs.
    work([promise, queue](const Value& value) { resolve(promise, queue, value); },
         [promise](const Error& error) { promise->reject(error); });
  });
  return promise;
}

// The default queue is read at the call, so changing it later does not move work that is already
// queued.
std::shared_ptr<PRMPromise> PRMPromise::async(AsyncWork work) {
  return async(defaultDispatchQueue(), std::move(work));
}

std::shared_ptr<PRMPromise> PRMPromise::do_(const Queue& queue, DoWork work) {
  auto promise = pendingPromise();
  // Whatever work returns decides the outcome: 5 fulfills the promise with 5, an error value
  // rejects it, and a returned promise is followed on the same queue.
  dispatchGroup()->async(queue, [promise, queue, work = std::move(work)] { resolve(promise, queue, work()); });
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::do_(DoWork work) { return do_(defaultDispatchQueue(), std::move(work)); }

namespace {
// The outcome of a completion that passes a value and an error: the error when there is one.
Value settlement(const Value& value, const PRMPromise::OptionalError& error) {
  // The error wins even when a value came with it: ("a", E) gives E and "a" is dropped. With no
  // error the value passes as it is, so an empty value still counts as success.
  return error ? Value(*error) : value;
}

// Keeps a missing object visible as an explicit null in its array slot, so the positions still
// tell which object was absent.
Value nullObjectForNil(const Value& value) { return value.isNil() ? Value::null() : value; }

// Every member of the wrap family: async on the queue whose work hands `work` a completion that turns
// its arguments into one outcome (an error value for a rejection) and resolves the promise with it.
template <class... Args, class CompletionBlock, class Outcome>
std::shared_ptr<PRMPromise> wrap(const Queue& queue, PRMPromise::WrapWork<CompletionBlock> work, Outcome outcome) {
  // The reject block is left unnamed because errors travel through fulfill as error values, and
  // resolve() sorts them into rejections. That leaves a single path for both results.
  return PRMPromise::async(queue, [work = std::move(work), outcome](PRMPromise::FulfillBlock fulfill,
                                                                    PRMPromise::RejectBlock) {
    // The completion owns fulfill, and through it the promise, so work may store it and call it
    // long after returning. If it is released uncalled, the promise stays pending until its last
    // owner lets go, and its observers are then dropped without running. Calling it again after
    // the promise has settled changes nothing.
    work(CompletionBlock([outcome, fulfill = std::move(fulfill)](Args... args) { fulfill(outcome(args...)); }));
  });
}
}  // namespace

using OptionalError = PRMPromise::OptionalError;

// With no argument to inspect, the completion can only mean success, and the promise is fulfilled
// with an empty value.
std::shared_ptr<PRMPromise> PRMPromise::wrapCompletion(const Queue& queue, WrapWork<Completion> work) {
  return wrap<>(queue, std::move(work), [] { return Value(); });
}

// The object goes to resolve() unchanged, so an object that is itself a promise is followed, and
// an error value rejects.
std::shared_ptr<PRMPromise> PRMPromise::wrapObjectCompletion(const Queue& queue, WrapWork<ObjectCompletion> work) {
  return wrap<const Value&>(queue, std::move(work), [](const Value& object) { return object; });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapErrorCompletion(const Queue& queue, WrapWork<ErrorCompletion> work) {
  // Success carries no data here, so the value half of the settlement is empty.
  return wrap<const OptionalError&>(queue, std::move(work),
                                    [](const OptionalError& error) { return settlement(Value(), error); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapObjectOrErrorCompletion(const Queue& queue,
                                                                    WrapWork<ObjectOrErrorCompletion> work) {
  return wrap<const Value&, const OptionalError&>(
      queue, std::move(work), [](const Value& object, const OptionalError& error) { return settlement(object, error); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapErrorOrObjectCompletion(const Queue& queue,
                                                                    WrapWork<ErrorOrObjectCompletion> work) {
  // The template arguments follow the completion's own order, error first, while settlement()
  // takes the value first; the lambda swaps them.
  return wrap<const OptionalError&, const Value&>(
      queue, std::move(work), [](const OptionalError& error, const Value& object) { return settlement(object, error); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrap2ObjectsOrErrorCompletion(const Queue& queue,
                                                                      WrapWork<TwoObjectsOrErrorCompletion> work) {
  return wrap<const Value&, const Value&, const OptionalError&>(
      queue, std::move(work), [](const Value& object1, const Value& object2, const OptionalError& error) {
        // The array is built before the error is looked at, and is discarded if there is one. For
        // example, (a, nil, no error) fulfills with [a, null], while (a, b, E) rejects with E.
        return settlement(Value(platform::Array{nullObjectForNil(object1), nullObjectForNil(object2)}), error);
      });
}

// A false is an ordinary result: it fulfills the promise with false and does not reject it.
std::shared_ptr<PRMPromise> PRMPromise::wrapBoolCompletion(const Queue& queue, WrapWork<BoolCompletion> work) {
  return wrap<bool>(queue, std::move(work), [](bool value) { return Value(value); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapBoolOrErrorCompletion(const Queue& queue,
                                                                  WrapWork<BoolOrErrorCompletion> work) {
  // Only the error decides between success and failure: (false, no error) fulfills with false, and
  // (true, E) rejects with E.
  return wrap<bool, const OptionalError&>(
      queue, std::move(work), [](bool value, const OptionalError& error) { return settlement(Value(value), error); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapIntegerCompletion(const Queue& queue, WrapWork<IntegerCompletion> work) {
  return wrap<std::int64_t>(queue, std::move(work), [](std::int64_t value) { return Value(value); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapIntegerOrErrorCompletion(const Queue& queue,
                                                                     WrapWork<IntegerOrErrorCompletion> work) {
  // The number is ignored when an error is present, so (0, no error) fulfills with 0 but (0, E)
  // rejects.
  return wrap<std::int64_t, const OptionalError&>(
      queue, std::move(work),
      [](std::int64_t value, const OptionalError& error) { return settlement(Value(value), error); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapDoubleCompletion(const Queue& queue, WrapWork<DoubleCompletion> work) {
  return wrap<double>(queue, std::move(work), [](double value) { return Value(value); });
}

std::shared_ptr<PRMPromise> PRMPromise::wrapDoubleOrErrorCompletion(const Queue& queue,
                                                                    WrapWork<DoubleOrErrorCompletion> work) {
  return wrap<double, const OptionalError&>(
      queue, std::move(work), [](double value, const OptionalError& error) { return settlement(Value(value), error); });
}

// The default-queue forms.
#define PRM_DEFAULT_QUEUE_WRAP(member, CompletionBlock)                                 \
  std::shared_ptr<PRMPromise> PRMPromise::member(WrapWork<CompletionBlock> work) {      \
    return member(defaultDispatchQueue(), std::move(work));                             \
  }
// Each line defines the overload without a queue, which forwards to the queue form of the same
// name. A new wrap member needs its own line here to get that overload.
PRM_DEFAULT_QUEUE_WRAP(wrapCompletion, Completion)
PRM_DEFAULT_QUEUE_WRAP(wrapObjectCompletion, ObjectCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapErrorCompletion, ErrorCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapObjectOrErrorCompletion, ObjectOrErrorCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapErrorOrObjectCompletion, ErrorOrObjectCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrap2ObjectsOrErrorCompletion, TwoObjectsOrErrorCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapBoolCompletion, BoolCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapBoolOrErrorCompletion, BoolOrErrorCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapIntegerCompletion, IntegerCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapIntegerOrErrorCompletion, IntegerOrErrorCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapDoubleCompletion, DoubleCompletion)
PRM_DEFAULT_QUEUE_WRAP(wrapDoubleOrErrorCompletion, DoubleOrErrorCompletion)
#undef PRM_DEFAULT_QUEUE_WRAP

}  // namespace promises
