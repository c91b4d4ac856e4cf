#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"

namespace platform {

class OperationQueue;

// One unit of work for an OperationQueue. A synchronous operation is finished when `main` returns. An
// asynchronous one (`isAsynchronous()` true) is still executing after `main` returns and ends by calling
// `finish()` itself. A cancelled operation that has not started finishes without running `main`.
class Operation : public std::enable_shared_from_this<Operation> {
 public:
  virtual ~Operation();

  virtual bool isAsynchronous() const { return false; }

  void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;

  // Runs once the operation has finished (cancelled or not), on the thread that finished it, before the
  // queue starts its next operation.
  void setCompletionBlock(std::function<void()> block);

  // Runs the operation on the calling thread (the queue calls this).
  void start();
  void waitUntilFinished();

 protected:
  virtual void main() {}
  // Marks the operation finished; asynchronous operations call this when their work is done.
  void finish();

 private:
  friend class OperationQueue;

  mutable Mutex mutex_;
  std::condition_variable_any finishedChanged_;
  bool cancelled_ PL_GUARDED_BY(mutex_) = false;
  bool executing_ PL_GUARDED_BY(mutex_) = false;
  bool finished_ PL_GUARDED_BY(mutex_) = false;
  std::function<void()> completion_ PL_GUARDED_BY(mutex_);
  std::function<void()> onFinished_ PL_GUARDED_BY(mutex_);  // set by the queue that runs it
};

// An operation whose work is one block.
class BlockOperation : public Operation {
 public:
  static std::shared_ptr<BlockOperation> create(std::function<void()> block);
  explicit BlockOperation(std::function<void()> block);

 protected:
  void main() override;

 private:
  std::function<void()> block_;
};

// Runs operations in the order they were added, at most `maxConcurrentOperationCount` at a time (-1: no
// limit), on its underlying dispatch queue (a global queue unless set; the main queue for `main()`).
// A suspended queue starts no new operation. A queue stays alive while it holds operations.
class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
 public:
  static constexpr int kDefaultMaxConcurrentOperationCount = -1;

  static std::shared_ptr<OperationQueue> create(std::string name = {});
  // The queue whose operations run on the main queue, one at a time.
  static std::shared_ptr<OperationQueue> main();

  std::string name() const;
  void setName(std::string name);
  int maxConcurrentOperationCount() const;
  void setMaxConcurrentOperationCount(int count);
  bool isSuspended() const;
  void setSuspended(bool suspended);
  std::shared_ptr<DispatchQueue> underlyingQueue() const;
  void setUnderlyingQueue(std::shared_ptr<DispatchQueue> queue);

  void addOperation(const std::shared_ptr<Operation>& operation);
  void addOperationWithBlock(std::function<void()> block);
  // Cancels every operation not yet finished; waiting ones finish without running.
  void cancelAllOperations();
  // Operations added and not yet finished.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;
  void waitUntilAllOperationsAreFinished();

 private:
  explicit OperationQueue(std::string name);
  // What may start now, taken off the waiting list, with the queue to start it on; the caller starts
  // it with `startBatch` after releasing the lock.
  struct Batch {
    std::vector<std::shared_ptr<Operation>> operations;
    std::shared_ptr<DispatchQueue> target;
  };
  Batch takeReadyLocked() PL_REQUIRES(mutex_);
  static void startBatch(Batch batch);
  void operationFinished(const Operation* operation) PL_EXCLUDES(mutex_);

  mutable Mutex mutex_;
  std::condition_variable_any drained_;
  std::string name_ PL_GUARDED_BY(mutex_);
  int maxConcurrent_ PL_GUARDED_BY(mutex_) = kDefaultMaxConcurrentOperationCount;
  bool suspended_ PL_GUARDED_BY(mutex_) = false;
  std::shared_ptr<DispatchQueue> underlying_ PL_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Operation>> waiting_ PL_GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Operation>> running_ PL_GUARDED_BY(mutex_);
};

}  // namespace platform
