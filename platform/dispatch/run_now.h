// Runs a block at once on the calling thread when its queue would start it at once anyway, and queues
// it as `async` otherwise. It saves the two thread hand-offs of an `async` followed by a wait for it
// (the pool thread woken for the block, then the waiter woken by it) when the queue is idle.
//
// "Would start at once": the queue is a serial or concurrent queue (not the main queue), no block is
// waiting in it, nothing runs on it that the block must not overlap (a serial queue: nothing at all),
// and the calling thread is not itself running a block of it (that block must finish first, so the
// new one would have to wait). The inline block holds the queue as a block of it would: blocks and
// `sync` calls submitted meanwhile from other threads wait behind it, `isCurrent()` and
// `currentLabel()` answer for it, and a `sync` onto the same queue from inside it runs inline.
//
// Unlike `async`, the block runs inside the caller's context: with whatever queues and locks the caller
// holds. Use it for blocks that take none of those and wait on no other thread (a store write, not a
// delegate call). An exception thrown by an inline block reaches the caller once the queue is released.
// Any thread.
#pragma once

#include <memory>

#include "platform/dispatch/queue.h"

namespace platform {

// Whether `block` ran before this returned (else it was queued with `async`).
bool runNowIfIdle(const std::shared_ptr<DispatchQueue>& queue, DispatchQueue::Block block);

}  // namespace platform
