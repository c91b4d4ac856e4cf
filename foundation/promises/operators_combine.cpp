// Operators over several promises: all, any, race. Items that are not promises stand for promises
// already settled with them.
#include <atomic>
#include <utility>

#include "foundation/promises/promise.h"

using Value = platform::Value;
using Error = platform::Error;
using Queue = PRMPromise::Queue;

namespace {
Value nullObjectForNil(const Value& value) { return value.isNil() ? Value::null() : value; }

// Outcomes gathered by input position. Each slot is written by its own callback; the callback that
// takes `remaining` to zero sees every write, since the count is released and acquired.
struct Gathering {
  explicit Gathering(std::size_t count) : outcomes(count), remaining(count) {}

  // True for the callback that completes the gathering.
  bool record(std::size_t index, Value outcome) {
    outcomes[index] = std::move(outcome);
    return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  platform::Array outcomes;
  std::atomic<std::size_t> remaining;
  std::atomic<bool> anyFulfilled{false};
};
}  // namespace

std::shared_ptr<PRMPromise> PRMPromise::all(const Queue& queue, const platform::Array& items) {
  if (items.empty()) return resolvedWith(platform::Array{});
  return async(queue, [queue, items](FulfillBlock fulfill, RejectBlock reject) {
    std::vector<std::shared_ptr<PRMPromise>> promises;
    promises.reserve(items.size());
    for (const Value& item : items) {
      if (auto promise = item.objectAs<PRMPromise>()) {
        promises.push_back(std::move(promise));
      } else if (const Error* error = item.asError()) {
        reject(*error);
        return;
      } else {
        promises.push_back(resolvedWith(item));
      }
    }
    // The gathering holds values, not the promises, so an input that never settles can still go away.
    auto gathering = std::make_shared<Gathering>(promises.size());
    for (std::size_t index = 0; index < promises.size(); ++index) {
      promises[index]->observe(
          queue,
          [gathering, index, fulfill](const Value& value) {
            if (gathering->record(index, nullObjectForNil(value))) fulfill(Value(std::move(gathering->outcomes)));
          },
          reject);
    }
  });
}

std::shared_ptr<PRMPromise> PRMPromise::any(const Queue& queue, const platform::Array& items) {
  if (items.empty()) return resolvedWith(platform::Array{});
  auto result = pendingPromise();
  auto gathering = std::make_shared<Gathering>(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    auto promise = items[index].objectAs<PRMPromise>();
    if (!promise) promise = resolvedWith(items[index]);
    promise->observe(
        queue,
        [result, gathering, index](const Value& value) {
          gathering->anyFulfilled.store(true, std::memory_order_relaxed);
          if (gathering->record(index, nullObjectForNil(value))) result->fulfill(Value(std::move(gathering->outcomes)));
        },
        [result, gathering, index](const Error& error) {
          if (!gathering->record(index, Value(error))) return;
          if (gathering->anyFulfilled.load(std::memory_order_relaxed)) {
            result->fulfill(Value(std::move(gathering->outcomes)));
          } else {
            result->reject(error);
          }
        });
  }
  return result;
}

std::shared_ptr<PRMPromise> PRMPromise::race(const Queue& queue, const platform::Array& items) {
  // Nothing could ever settle a race of no items; it settles like all and any of none.
  if (items.empty()) return resolvedWith(platform::Array{});
  return async(queue, [queue, items](FulfillBlock fulfill, RejectBlock reject) {
    for (const Value& item : items) {
      if (!item.objectAs<PRMPromise>()) {
        fulfill(item);
        return;
      }
    }
    for (const Value& item : items) item.objectAs<PRMPromise>()->observe(queue, fulfill, reject);
  });
}

// The default-queue forms.
std::shared_ptr<PRMPromise> PRMPromise::all(const platform::Array& items) { return all(defaultDispatchQueue(), items); }

std::shared_ptr<PRMPromise> PRMPromise::any(const platform::Array& items) { return any(defaultDispatchQueue(), items); }

std::shared_ptr<PRMPromise> PRMPromise::race(const platform::Array& items) {
  return race(defaultDispatchQueue(), items);
}
