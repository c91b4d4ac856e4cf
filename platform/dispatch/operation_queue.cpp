/*
 * Runs operations on a dispatch queue and admits waiting ones as earlier ones finish. Adding an
 * operation stores a callback in it and puts it on the waiting list. Ready operations move from
 * waiting to running under the queue's lock and are submitted once that lock is released.
 * Finishing an operation calls the stored callback, which frees its slot and takes the next batch.
 * Operations and queues have separate mutexes, and no method here holds both at once.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <stdexcept>

namespace platform {
namespace {
constexpr char kMainOperationQueueName[] = "platform.main-operation-queue";
constexpr char kOperationAlreadyQueued[] = "OperationQueue::addOperation: operation was already added or finished";
}  // namespace

Operation::~Operation() = default;

// Sets a flag and no more: a running `main` has to poll `isCancelled`, and a waiting operation
// keeps its place until `start` sees the flag.
void Operation::cancel() {
  MutexLock lock(mutex_);
  cancelled_ = true;
}

bool Operation::isCancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

bool Operation::isExecuting() const {
  MutexLock lock(mutex_);
  return executing_;
}

bool Operation::isFinished() const {
  MutexLock lock(mutex_);
  return finished_;
}

void Operation::setCompletionBlock(std::function<void()> block) {
  MutexLock lock(mutex_);
  completion_ = std::move(block);
}

void Operation::start() {
  bool runs;
  {
    MutexLock lock(mutex_);
    if (executing_ || finished_) return;
    // The choice is made under the lock, so a `cancel` arriving after it no longer keeps `main`
    // from running.
    runs = executing_ = !cancelled_;
  }
  if (!runs) {
    finish();
    return;
  }
  main();
  if (!isAsynchronous()) finish();
}

void Operation::finish() {
  std::function<void()> completion;
  std::function<void()> onFinished;
  {
    MutexLock lock(mutex_);
    if (finished_) return;
    executing_ = false;
    finished_ = true;
    // Both callbacks are moved out so they run once and without the lock, which lets them query
    // this operation. Moving `onFinished_` also ends the reference cycle between the operation and
    // its queue.
    completion = std::move(completion_);
    onFinished = std::move(onFinished_);
  }
  // Waiters wake before the completion block runs, so `waitUntilFinished` can return while that
  // block is still to come.
  finishedChanged_.notify_all();
  if (completion) completion();
  // Comes last because the queue drops its reference to this operation here; nothing after it
  // touches a member.
  if (onFinished) onFinished();
}

void Operation::waitUntilFinished() {
  UniqueLock lock(mutex_);
  while (!finished_) finishedChanged_.wait(lock);
}

std::shared_ptr<BlockOperation> BlockOperation::create(std::function<void()> block) {
  return std::make_shared<BlockOperation>(std::move(block));
}

BlockOperation::BlockOperation(std::function<void()> block) : block_(std::move(block)) {}

void BlockOperation::main() { block_(); }

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)) {}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
  return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name)));
}

std::shared_ptr<OperationQueue> OperationQueue::main() {
  // Never destroyed, like the main queue it runs on.
  static auto* queue = new std::shared_ptr<OperationQueue>([] {
    auto made = create(kMainOperationQueueName);
    MutexLock lock(made->mutex_);
    // An asynchronous operation outlives its `main`, so the main queue's own ordering would not
    // keep operations from overlapping; the limit of one does.
    made->maxConcurrent_ = 1;
    made->underlying_ = DispatchQueue::main();
    return made;
  }());
  return *queue;
}

std::string OperationQueue::name() const {
  MutexLock lock(mutex_);
  return name_;
}

void OperationQueue::setName(std::string name) {
  MutexLock lock(mutex_);
  name_ = std::move(name);
}

int OperationQueue::maxConcurrentOperationCount() const {
  MutexLock lock(mutex_);
  return maxConcurrent_;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  Batch batch;
  {
    MutexLock lock(mutex_);
    maxConcurrent_ = count;
    // Raising the limit starts work at once: going from 1 to 3 with one running and four waiting
    // starts two. Lowering it leaves running operations alone.
    batch = takeReadyLocked();
  }
  startBatch(std::move(batch));
}

bool OperationQueue::isSuspended() const {
  MutexLock lock(mutex_);
  return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
  Batch batch;
  {
    MutexLock lock(mutex_);
    suspended_ = suspended;
    batch = takeReadyLocked();
  }
  startBatch(std::move(batch));
}

std::shared_ptr<DispatchQueue> OperationQueue::underlyingQueue() const {
  MutexLock lock(mutex_);
  return underlying_;
}

void OperationQueue::setUnderlyingQueue(std::shared_ptr<DispatchQueue> queue) {
  MutexLock lock(mutex_);
  underlying_ = std::move(queue);
}

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
  {
    MutexLock lock(operation->mutex_);
    // A set `onFinished_` marks an operation as already belonging to a queue, so a second add
    // throws before either queue's lists change.
    if (operation->onFinished_ || operation->finished_) throw std::invalid_argument(kOperationAlreadyQueued);
    // Holding the queue keeps it alive while it has operations, as the platform does.
    operation->onFinished_ = [queue = shared_from_this(), raw = operation.get()] { queue->operationFinished(raw); };
  }
  Batch batch;
  {
    MutexLock lock(mutex_);
    waiting_.push_back(operation);
    batch = takeReadyLocked();
  }
  startBatch(std::move(batch));
}

void OperationQueue::addOperationWithBlock(std::function<void()> block) {
  addOperation(BlockOperation::create(std::move(block)));
}

void OperationQueue::cancelAllOperations() {
  // Walks a snapshot, so the queue's lock is free during the calls; operations added after the
  // snapshot are not cancelled.
  for (const auto& operation : operations()) operation->cancel();
}

std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
  MutexLock lock(mutex_);
  std::vector<std::shared_ptr<Operation>> all(running_.begin(), running_.end());
  all.insert(all.end(), waiting_.begin(), waiting_.end());
  return all;
}

std::size_t OperationQueue::operationCount() const {
  MutexLock lock(mutex_);
  return running_.size() + waiting_.size();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  // Waiting operations count too, so on a suspended queue that holds some this blocks until it is
  // resumed.
  UniqueLock lock(mutex_);
  while (!running_.empty() || !waiting_.empty()) drained_.wait(lock);
}

OperationQueue::Batch OperationQueue::takeReadyLocked() {
  mutex_.assertHeld();
  Batch batch;
  // A negative limit means no limit, and zero starts nothing. With a limit of 2, one running and
  // three waiting, one operation moves over and two stay.
  while (!suspended_ && !waiting_.empty() &&
         (maxConcurrent_ < 0 || running_.size() < static_cast<std::size_t>(maxConcurrent_))) {
    running_.push_back(waiting_.front());
    batch.operations.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  // The target is chosen per batch, so a new underlying queue affects later batches and not
  // operations already submitted.
  batch.target = underlying_ ? underlying_ : DispatchQueue::global();
  return batch;
}

// Call without the queue's lock: submitting to the main queue can call the run loop's wake-up
// handler on this thread.
void OperationQueue::startBatch(Batch batch) {
  for (auto& operation : batch.operations)
    batch.target->async([operation = std::move(operation)] { operation->start(); });
}

void OperationQueue::operationFinished(const Operation* operation) {
  Batch batch;
  {
    MutexLock lock(mutex_);
    running_.erase(std::find_if(running_.begin(), running_.end(),
                                [operation](const auto& running) { return running.get() == operation; }));
    if (running_.empty() && waiting_.empty()) drained_.notify_all();
    batch = takeReadyLocked();
  }
  startBatch(std::move(batch));
}

}  // namespace platform

