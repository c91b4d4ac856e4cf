#include "foundation/promises/promise.h"

#include <new>
#include <thread>
#include <utility>

#include "foundation/promises/block_storage.h"
#include "platform/foundation/format.h"

namespace promises {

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

struct PRMPromise::PendingObjects {
  std::mutex mutex;
  bool closed = false;  // the promise has settled and released them
  std::vector<std::shared_ptr<const void>> objects;
};

// A pending promise has entered the dispatch group before it is made (see pendingPromise()).
PRMPromise::PRMPromise(ConstructionKey, State state, Value resolution)
    : head_(state == State::Pending ? 0 : kSettled),
      state_(static_cast<std::uint8_t>(state)),
      countsInGroup_(state == State::Pending),
      resolution_(std::move(resolution)) {}

PRMPromise::~PRMPromise() {
  // Destroyed unsettled: the callbacks will never run, so nothing is left to wait for.
  const std::uintptr_t head = head_.load(std::memory_order_acquire);
  if (head != kSettling && head != kSettled) {
    for (Node* node = reinterpret_cast<Node*>(head); node;) {
      Node* next = node->next;
      node->handle(node, nullptr);
      node = next;
    }
  }
  if (countsInGroup_) dispatchGroup()->leave();
  delete pendingObjects_.load(std::memory_order_acquire);
  if (hasLink_) link_.~Link();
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
  // Entered before the new block is written: the atomic step then does not wait for those writes.
  dispatchGroup()->enter();
  struct Undo {
    bool armed = true;
    ~Undo() {
      if (armed) dispatchGroup()->leave();
    }
  } undo;
  auto promise = std::allocate_shared<PRMPromise>(promises::BlockAllocator<PRMPromise>(), ConstructionKey{}, State::Pending,
                                         Value());
  undo.armed = false;
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::resolvedWith(Value resolution) {
  const State state = stateOf(resolution);
  return std::allocate_shared<PRMPromise>(promises::BlockAllocator<PRMPromise>(), ConstructionKey{}, state,
                                         std::move(resolution));
}

const std::shared_ptr<platform::DispatchGroup>& PRMPromise::dispatchGroup() {
  static const auto* const group = new std::shared_ptr<platform::DispatchGroup>(platform::DispatchGroup::create());
  return *group;
}

// ---- observers

struct PRMPromise::ObserveNode : Node {
  ObserveNode(Queue queue, FulfillBlock onFulfill, RejectBlock onReject)
      : Node(std::move(queue), &Node::handleOf<ObserveNode>),
        onFulfill(std::move(onFulfill)),
        onReject(std::move(onReject)) {}
  static void run(Node* node, State state, const Value& resolution) {
    std::unique_ptr<ObserveNode> self(static_cast<ObserveNode*>(node));
    if (state == State::Fulfilled) {
      self->onFulfill(resolution);
    } else {
      self->onReject(*resolution.asError());
    }
  }
  static void drop(Node* node) { delete static_cast<ObserveNode*>(node); }
  FulfillBlock onFulfill;
  RejectBlock onReject;
};

namespace {
// Set while a thread releases promises whose observers were dropped.
thread_local std::vector<std::shared_ptr<PRMPromise>>* droppedPromises = nullptr;
}  // namespace

// A chain dropped unsettled at its start lets go of its next step, whose destructor drops the step after
// it, and so on: the steps are released one after another here instead of inside each other, so a long
// chain cannot exhaust the stack.
void PRMPromise::releaseDropped(std::shared_ptr<PRMPromise> promise) {
  if (!promise) return;
  if (droppedPromises != nullptr) {
    droppedPromises->push_back(std::move(promise));
    return;
  }
  std::vector<std::shared_ptr<PRMPromise>> pending;
  droppedPromises = &pending;
  promise.reset();
  while (!pending.empty()) {
    std::shared_ptr<PRMPromise> next = std::move(pending.back());
    pending.pop_back();
    next.reset();
  }
  droppedPromises = nullptr;
}

struct PRMPromise::FollowNode : Node {
  FollowNode(Queue queue, std::shared_ptr<PRMPromise> follower)
      : Node(std::move(queue), &Node::handleOf<FollowNode>), follower(std::move(follower)) {}
  static void run(Node* node, State state, const Value& resolution) {
    std::unique_ptr<FollowNode> self(static_cast<FollowNode*>(node));
    self->follower->settle(state, Value(resolution));
  }
  static void drop(Node* node) {
    std::unique_ptr<FollowNode> self(static_cast<FollowNode*>(node));
    releaseDropped(std::move(self->follower));
  }
  std::shared_ptr<PRMPromise> follower;
};

PRMPromise::Link::Link(Queue queue, ChainedFulfillBlock&& fulfill, ChainedRejectBlock&& reject)
    : Node(std::move(queue), &Node::handleOf<Link>) {
  if (!reject) {
    blocks = Blocks::Fulfill;
    new (&step.fulfill) ChainedFulfillBlock(std::move(fulfill));
  } else if (!fulfill) {
    blocks = Blocks::Reject;
    new (&step.reject) ChainedRejectBlock(std::move(reject));
  } else {
    blocks = Blocks::Both;
    new (&step.fulfill) ChainedFulfillBlock(
        [fulfill = std::move(fulfill), reject = std::move(reject)](const Value& resolution) {
          return resolution.isError() ? reject(*resolution.asError()) : fulfill(resolution);
        });
  }
}

PRMPromise::Link::Link(Queue queue, ChainedFulfillBlock&& outcome)
    : Node(std::move(queue), &Node::handleOf<Link>), blocks(Blocks::Both) {
  new (&step.fulfill) ChainedFulfillBlock(std::move(outcome));
}

PRMPromise::Link::~Link() {
  if (blocks == Blocks::Reject) {
    step.reject.~ChainedRejectBlock();
  } else {
    step.fulfill.~ChainedFulfillBlock();
  }
}

void PRMPromise::Link::run(Node* node, State state, const Value& resolution) {
  auto* link = static_cast<Link*>(node);
  // Holds the promise (and with it this link) until the step is done.
  const std::shared_ptr<PRMPromise> promise = std::move(link->self);
  // What the block holds goes once it has run, as it would with the block in the task.
  if (link->blocks == Blocks::Reject) {
    if (state == State::Rejected && link->step.reject) {
      resolve(promise, link->queue, link->step.reject(*resolution.asError()));
    } else {
      resolve(promise, link->queue, resolution);
    }
    link->step.reject = nullptr;
  } else {
    if ((state == State::Fulfilled || link->blocks == Blocks::Both) && link->step.fulfill) {
      resolve(promise, link->queue, link->step.fulfill(resolution));
    } else {
      resolve(promise, link->queue, resolution);
    }
    link->step.fulfill = nullptr;
  }
}

void PRMPromise::Link::drop(Node* node) { releaseDropped(std::move(static_cast<Link*>(node)->self)); }

void PRMPromise::addNode(Node* node) {
  std::uintptr_t head = head_.load(std::memory_order_acquire);
  for (;;) {
    if (head == kSettling) {
      // Settling submits the earlier observers; this one follows them once that is done. The window is
      // a few queue submissions long and rarely hit, so yielding beats making every settle notify.
      std::this_thread::yield();
      head = head_.load(std::memory_order_acquire);
      continue;
    }
    if (head == kSettled) {
      submit(node);
      return;
    }
    node->next = reinterpret_cast<Node*>(head);
    if (head_.compare_exchange_weak(head, reinterpret_cast<std::uintptr_t>(node), std::memory_order_release,
                                    std::memory_order_acquire)) {
      return;
    }
  }
}

void PRMPromise::submit(Node* node, bool counted) const {
  node->resolution = resolution_;
  // The group's async, without a wrapping task: the task holds only the node, so it fits the queue's
  // block without an allocation of its own.
  if (!counted && !takeRunningPlace(node->queue.get())) dispatchGroup()->enter();
  // The node may be gone before async returns, and its queue with it, unless the calling thread runs a
  // block of that queue: then whoever runs the block holds the queue until the block ends.
  platform::DispatchQueue& queue = *node->queue;
  if (queue.isCurrent()) {
    queue.async([node] { runNode(node); });
  } else {
    const Queue held = node->queue;
    held->async([node] { runNode(node); });
  }
}

namespace {
// The serial queue whose observer the calling thread is running, while that observer still holds its
// place in the dispatch group; null otherwise.
thread_local const platform::DispatchQueue* runningPlace = nullptr;
}  // namespace

// An observer queued on the serial queue that runs the current observer cannot start before the current
// one has ended, so it may take over the current one's place in the group: the group stays non-empty
// throughout, and a chain of steps on one queue enters and leaves the group once instead of per step.
bool PRMPromise::takeRunningPlace(const platform::DispatchQueue* queue) {
  if (runningPlace == nullptr || runningPlace != queue) return false;
  runningPlace = nullptr;
  return true;
}

void PRMPromise::runNode(Node* node) {
  // Taken out of the node so the outcome goes once the callback has run, even when the node stays.
  const Value resolution = std::move(node->resolution);
  const platform::DispatchQueue& queue = *node->queue;  // held by the block running this
  const platform::DispatchQueue* const outer = runningPlace;
  runningPlace = queue.kind() == platform::DispatchQueue::Kind::Serial ? &queue : nullptr;
  struct Leave {
    const platform::DispatchQueue* outer;
    const platform::DispatchQueue* own;
    ~Leave() {
      const bool held = runningPlace != nullptr || own == nullptr;
      runningPlace = outer;
      if (held) dispatchGroup()->leave();
    }
  } leave{outer, runningPlace};
  node->handle(node, &resolution);
}

// ---- settling

void PRMPromise::fulfill(Value value) {
  const State state = stateOf(value);
  settle(state, std::move(value));
}

void PRMPromise::reject(Error error) { settle(State::Rejected, Value(std::move(error))); }

void PRMPromise::settle(State state, Value&& resolution) {
  // Claiming the list claims the promise: only one call gets past here. Sequentially consistent, like
  // the read of the pending-objects list below: with addPendingObject's publish-then-check, either this
  // finds the list or that call sees the claim.
  std::uintptr_t head = head_.load(std::memory_order_acquire);
  do {
    if (head == kSettling || head == kSettled) return;
  } while (!head_.compare_exchange_weak(head, kSettling, std::memory_order_seq_cst, std::memory_order_acquire));
  resolution_ = std::move(resolution);
  state_.store(static_cast<std::uint8_t>(state), std::memory_order_release);
  // Released outside any lock: their destructors may run arbitrary code.
  std::vector<std::shared_ptr<const void>> pendingObjects;
  if (PendingObjects* list = pendingObjects_.load(std::memory_order_seq_cst)) {
    std::lock_guard lock(list->mutex);
    list->closed = true;
    pendingObjects.swap(list->objects);
  }
  // The list is newest first; callbacks leave in registration order.
  Node* ordered = nullptr;
  for (Node* node = reinterpret_cast<Node*>(head); node;) {
    Node* next = node->next;
    node->next = ordered;
    ordered = node;
    node = next;
  }
  // The first callback takes over the promise's place in the group: it stays counted until that has run.
  bool counted = countsInGroup_;
  countsInGroup_ = false;
  while (ordered) {
    Node* next = ordered->next;
    submit(ordered, counted);
    counted = false;
    ordered = next;
  }
  head_.store(kSettled, std::memory_order_release);
  if (counted) dispatchGroup()->leave();
}

bool PRMPromise::claimed() const {
  const std::uintptr_t head = head_.load();
  return head == kSettling || head == kSettled;
}

bool PRMPromise::isPending() const { return state() == State::Pending; }

bool PRMPromise::isFulfilled() const { return state() == State::Fulfilled; }

bool PRMPromise::isRejected() const { return state() == State::Rejected; }

PRMPromise::Value PRMPromise::value() const {
  return state() == State::Fulfilled ? resolution_ : Value();
}

PRMPromise::OptionalError PRMPromise::error() const {
  if (state() != State::Rejected) return std::nullopt;
  return *resolution_.asError();
}

void PRMPromise::addPendingObject(std::shared_ptr<const void> object) {
  // The list is published before the claim is read, so a concurrent settle either finds the list or
  // this sees the claim.
  PendingObjects* list = pendingObjects_.load();
  if (!list) {
    auto made = std::make_unique<PendingObjects>();
    if (pendingObjects_.compare_exchange_strong(list, made.get())) list = made.release();
  }
  std::lock_guard lock(list->mutex);
  if (!list->closed && !claimed()) list->objects.push_back(std::move(object));
}

void PRMPromise::observe(const Queue& queue, FulfillBlock onFulfill, RejectBlock onReject) {
  addNode(new ObserveNode(queue, std::move(onFulfill), std::move(onReject)));
}

void PRMPromise::resolve(const std::shared_ptr<PRMPromise>& promise, const Queue& queue, Value x) {
  if (auto followed = x.objectAs<PRMPromise>()) {
    followed->addNode(new FollowNode(queue, promise));
  } else {
    const State state = stateOf(x);
    promise->settle(state, std::move(x));
  }
}

template <class... LinkArguments>
std::shared_ptr<PRMPromise> PRMPromise::chainLink(const Queue& queue, LinkArguments&&... linkArguments) {
  Queue held = queue;  // taken before the new block is written
  // Not counted in the group: while it is pending its step waits on this promise (pending, so counted
  // or itself waiting the same way) or is queued or running, and those count.
  auto promise = std::allocate_shared<PRMPromise>(promises::BlockAllocator<PRMPromise>(), ConstructionKey{},
                                                  State::Pending, Value());
  promise->countsInGroup_ = false;
  Link& link = *new (&promise->link_) Link(std::move(held), std::forward<LinkArguments>(linkArguments)...);
  promise->hasLink_ = true;
  link.self = promise;
  addNode(&link);
  return promise;
}

std::shared_ptr<PRMPromise> PRMPromise::chain(const Queue& queue, ChainedFulfillBlock chainedFulfill,
                                              ChainedRejectBlock chainedReject) {
  return chainLink(queue, std::move(chainedFulfill), std::move(chainedReject));
}

std::shared_ptr<PRMPromise> PRMPromise::chainOutcome(const Queue& queue, ChainedFulfillBlock outcome) {
  return chainLink(queue, std::move(outcome));
}

std::string PRMPromise::description() const {
  const State state = this->state();
  const void* address = this;
  switch (state) {
    case State::Fulfilled:
      return platform::format(kFulfilledFormat, kClassName, address, resolution_);
    case State::Rejected:
      return platform::format(kRejectedFormat, kClassName, address, resolution_);
    case State::Pending:
      break;
  }
  return platform::format(kPendingFormat, kClassName, address);
}

}  // namespace promises
