#include "foundation/promises/promise.h"

#include <utility>

#include "platform/foundation/format.h"

namespace {
constexpr char kClassName[] = "PRMPromise";
constexpr char kPendingFormat[] = "<%@ %p> Pending";
constexpr char kFulfilledFormat[] = "<%@ %p> Fulfilled: %@";
constexpr char kRejectedFormat[] = "<%@ %p> Rejected: %@";

struct DefaultQueue {
  std::mutex mutex;
  PRMPromise::Queue queue = platform::DispatchQueue::main();
};

// Process-wide state lives until the process ends: promises may settle on worker threads, or be
// destroyed by other static objects, while static destructors run.
DefaultQueue& defaultQueue() {
  static DefaultQueue* const instance = new DefaultQueue;
  return *instance;
}
}  // namespace

PRMPromise::PRMPromise(ConstructionKey, State state, Value resolution)
    : state_(state), countsInGroup_(state == State::Pending), resolution_(std::move(resolution)) {
  if (countsInGroup_) dispatchGroup()->enter();
}

PRMPromise::~PRMPromise() {
  // Destroyed unsettled: the callbacks will never run, so nothing is left to wait for.
  if (countsInGroup_) dispatchGroup()->leave();
}

PRMPromise::Queue PRMPromise::defaultDispatchQueue() {
  DefaultQueue& instance = defaultQueue();
  std::lock_guard lock(instance.mutex);
  return instance.queue;
}

void PRMPromise::setDefaultDispatchQueue(Queue queue) {
  DefaultQueue& instance = defaultQueue();
  std::lock_guard lock(instance.mutex);
  instance.queue = std::move(queue);
}

std::shared_ptr<PRMPromise> PRMPromise::pendingPromise() {
  return std::make_shared<PRMPromise>(ConstructionKey{}, State::Pending, Value());
}

std::shared_ptr<PRMPromise> PRMPromise::resolvedWith(Value resolution) {
  const State state = resolution.isError() ? State::Rejected : State::Fulfilled;
  return std::make_shared<PRMPromise>(ConstructionKey{}, state, std::move(resolution));
}

const std::shared_ptr<platform::DispatchGroup>& PRMPromise::dispatchGroup() {
  static const auto* const group = new std::shared_ptr<platform::DispatchGroup>(platform::DispatchGroup::create());
  return *group;
}

void PRMPromise::fulfill(Value value) {
  settle(value.isError() ? State::Rejected : State::Fulfilled, std::move(value));
}

void PRMPromise::reject(Error error) { settle(State::Rejected, Value(std::move(error))); }

void PRMPromise::settle(State state, Value resolution) {
  // Released after the lock: their destructors may run arbitrary code.
  std::vector<std::shared_ptr<const void>> pendingObjects;
  std::vector<Observer> observers;
  std::lock_guard lock(mutex_);
  if (state_ != State::Pending) return;
  state_ = state;
  resolution_ = std::move(resolution);
  pendingObjects.swap(pendingObjects_);
  observers.swap(observers_);
  // Submitting runs no user code, so the callbacks leave in registration order under the lock.
  for (Observer& observer : observers) submit(observer.queue, std::move(observer.callback), state_, resolution_);
  if (countsInGroup_) {
    countsInGroup_ = false;
    dispatchGroup()->leave();
  }
}

bool PRMPromise::isPending() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Pending;
}

bool PRMPromise::isFulfilled() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Fulfilled;
}

bool PRMPromise::isRejected() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Rejected;
}

PRMPromise::Value PRMPromise::value() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Fulfilled ? resolution_ : Value();
}

PRMPromise::OptionalError PRMPromise::error() const {
  std::lock_guard lock(mutex_);
  if (state_ != State::Rejected) return std::nullopt;
  return *resolution_.asError();
}

void PRMPromise::addPendingObject(std::shared_ptr<const void> object) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Pending) pendingObjects_.push_back(std::move(object));
}

void PRMPromise::submit(const Queue& queue, Callback callback, State state, Value resolution) {
  // The group's async, without wrapping the task a second time.
  dispatchGroup()->enter();
  queue->async([callback = std::move(callback), state, resolution = std::move(resolution)] {
    callback(state, resolution);
    dispatchGroup()->leave();
  });
}

void PRMPromise::observeResolution(const Queue& queue, Callback callback) {
  std::lock_guard lock(mutex_);
  if (state_ == State::Pending) {
    observers_.push_back(Observer{queue, std::move(callback)});
  } else {
    submit(queue, std::move(callback), state_, resolution_);
  }
}

void PRMPromise::observe(const Queue& queue, FulfillBlock onFulfill, RejectBlock onReject) {
  observeResolution(queue, [onFulfill = std::move(onFulfill), onReject = std::move(onReject)](
                               State state, const Value& resolution) {
    if (state == State::Fulfilled) {
      onFulfill(resolution);
    } else {
      onReject(*resolution.asError());
    }
  });
}

void PRMPromise::resolve(const std::shared_ptr<PRMPromise>& promise, const Queue& queue, const Value& x) {
  if (auto followed = x.objectAs<PRMPromise>()) {
    followed->observe(
        queue, [promise](const Value& value) { promise->fulfill(value); },
        [promise](const Error& error) { promise->reject(error); });
  } else {
    promise->fulfill(x);
  }
}

std::shared_ptr<PRMPromise> PRMPromise::chain(const Queue& queue, ChainedFulfillBlock chainedFulfill,
                                              ChainedRejectBlock chainedReject) {
  auto promise = pendingPromise();
  observeResolution(queue, [promise, queue, chainedFulfill = std::move(chainedFulfill),
                            chainedReject = std::move(chainedReject)](State state, const Value& resolution) {
    if (state == State::Fulfilled) {
      resolve(promise, queue, chainedFulfill ? chainedFulfill(resolution) : resolution);
    } else {
      resolve(promise, queue, chainedReject ? chainedReject(*resolution.asError()) : resolution);
    }
  });
  return promise;
}

std::string PRMPromise::description() const {
  State state;
  Value resolution;
  {
    std::lock_guard lock(mutex_);
    state = state_;
    resolution = resolution_;
  }
  const void* address = this;
  switch (state) {
    case State::Fulfilled:
      return platform::format(kFulfilledFormat, kClassName, address, resolution);
    case State::Rejected:
      return platform::format(kRejectedFormat, kClassName, address, resolution);
    case State::Pending:
      break;
  }
  return platform::format(kPendingFormat, kClassName, address);
}
