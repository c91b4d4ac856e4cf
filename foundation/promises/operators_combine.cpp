// Operators over several promises: all, any, race. Items that are not promises stand for promises
// already settled with them.
#include <atomic>
#include <utility>
#include <vector>

#include "foundation/promises/promise.h"

namespace promises {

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

// all()'s shared state: the outcomes, the promise they fulfil and one observer node per input, all in
// one place. It holds values, not the inputs, so an input that never settles can still go away. It is
// counted by hand, one reference per node that has not yet run or been dropped and one for the setup
// while it registers the nodes, so a node costs no reference count of its own; the last to let go
// fulfils the result, unless an input was rejected or went away unsettled, and deletes the state.
struct PRMPromise::Gather {
  // Both after GatherNode is complete.
  Gather(std::shared_ptr<PRMPromise> result, std::size_t count);
  void release();
  std::shared_ptr<PRMPromise> result;
  platform::Array outcomes;
  std::atomic<std::size_t> references;
  std::atomic<bool> incomplete{false};
  std::vector<GatherNode> nodes;
};

struct PRMPromise::GatherNode : Node {
  GatherNode(const Queue& queue, Gather* gather, std::size_t index)
      : Node(queue, &Node::handleOf<GatherNode>), gather(gather), index(index) {}
  static void run(Node* node, State state, const Value& resolution) {
    auto* self = static_cast<GatherNode*>(node);
    Gather* gather = self->gather;  // the node lives in it: untouched after the release
    if (state != State::Fulfilled) {
      gather->incomplete.store(true, std::memory_order_relaxed);
      gather->result->reject(*resolution.asError());
    } else {
      gather->outcomes[self->index] = nullObjectForNil(resolution);
    }
    gather->release();
  }
  static void drop(Node* node) {
    Gather* gather = static_cast<GatherNode*>(node)->gather;
    gather->incomplete.store(true, std::memory_order_relaxed);
    gather->release();
  }
  Gather* gather;
  std::size_t index;
};

PRMPromise::Gather::Gather(std::shared_ptr<PRMPromise> result, std::size_t count)
    : result(std::move(result)), outcomes(count), references(count + 1) {
  nodes.reserve(count);  // nodes never move once registered
}

void PRMPromise::Gather::release() {
  // The release that takes the count to zero sees every slot written, since it is released and acquired.
  if (references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!incomplete.load(std::memory_order_relaxed)) result->fulfill(Value(std::move(outcomes)));
  delete this;
}

std::shared_ptr<PRMPromise> PRMPromise::all(const Queue& queue, const platform::Array& items) {
  if (items.empty()) return resolvedWith(platform::Array{});
  auto result = pendingPromise();
  dispatchGroup()->async(queue, [result, queue, items] {
    // The copied items hold their promises while the nodes are registered, so those are only borrowed
    // here; promises made for plain items are held beside them.
    std::vector<PRMPromise*> promises;
    std::vector<std::shared_ptr<PRMPromise>> made;
    promises.reserve(items.size());
    for (const Value& item : items) {
      if (PRMPromise* promise = item.objectPointer<PRMPromise>()) {
        promises.push_back(promise);
      } else if (const Error* error = item.asError()) {
        result->reject(*error);
        return;
      } else {
        made.push_back(resolvedWith(item));
        promises.push_back(made.back().get());
      }
    }
    auto* gather = new Gather(result, promises.size());
    for (std::size_t index = 0; index < promises.size(); ++index) {
      gather->nodes.emplace_back(queue, gather, index);
      promises[index]->addNode(&gather->nodes.back());
    }
    gather->release();
  });
  return result;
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

}  // namespace promises
