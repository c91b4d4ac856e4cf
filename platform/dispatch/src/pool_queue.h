#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::detail {

// A serial or concurrent queue over the worker pool. Blocks wait in one FIFO; a block starts when the
// queue has room for it (serial: nothing running; concurrent: no barrier running, and for a barrier,
// nothing running). A pool thread that finishes a block takes the next startable one itself, so a busy
// serial queue drains on one thread. A `sync` caller waits in the same FIFO and, when its turn comes,
// runs its block on its own thread. Once the queues are closed (termination.h), blocks that the main
// thread submitted no longer start (they are held, never run); blocks handed on by other threads (the
// work still running, its deliveries) and `sync` callers still get their turns.
class PoolQueue final : public DispatchQueue {
 public:
  // Global queues ignore barriers: they are shared by everyone, so nobody may stop them.
  PoolQueue(std::string label, Kind kind, bool honoursBarriers = true);

  // Runs `block` on the calling thread, holding the queue as a non-barrier block, when such a block
  // submitted now would start at once and the thread is not running a block of this queue already;
  // false (block untouched) otherwise. The block's exception reaches the caller after the release.
  bool runIfStartable(const Block& block);

  // Whether a block (or `sync` caller) waits or runs; a block counts as running until its captures are
  // released.
  bool busy();

 protected:
  void submit(Block block, bool barrier) override;
  void runSync(const std::function<void()>& block, bool barrier) override;

 private:
  struct Item {
    Block block;
    bool exclusive = false;                      // runs alone: a barrier, or any block of a serial queue
    std::binary_semaphore* turn = nullptr;       // set for a waiting `sync` caller
    bool fromMainThread = false;                 // submitted by the main thread: new work after a quit
  };

  bool isExclusive(bool barrier) const;
  // Starts what the FIFO allows: wakes `sync` callers whose turn came, keeps at most one block in
  // `next` for the calling pool thread (when given) and returns the rest for new pool jobs.
  std::vector<Item> startReadyLocked(Item* next);
  void finishedLocked(bool exclusive);
  // Releases a block that ran on the calling thread and hands what it held back to the FIFO.
  void finishOnCaller(bool exclusive);
  void runOnPool(std::vector<Item> items);
  void drain(Item item);

  const bool honoursBarriers_;
  std::mutex mutex_;
  std::deque<Item> waiting_;
  std::deque<Item> held_;    // blocks that came too late to start: the queues were closed
  std::size_t running_ = 0;  // non-exclusive blocks in flight
  bool exclusiveRunning_ = false;
};

}  // namespace platform::detail
