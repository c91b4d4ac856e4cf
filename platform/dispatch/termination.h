// The queues at the end of the process. A quit closes them, once and for good. From then on no new work
// starts: a block the main thread submitted to a serial, concurrent or global queue (the person's doing,
// the screens' loads), whether it waits since before the close or comes after, is held and never runs,
// and timers and delayed work no longer fire. The work already running goes on to its end, and with it
// what it hands on from other threads (its next step, a URL session's delivery of the answer it waits
// for, a `sync` turn); the main queue keeps running on the main thread while `waitForRunningWork`
// waits, so running work that hands something to it (a `sync` hand-over, a chain of steps) can end.
//
// Held blocks keep their captures: their destructors never run, because the process is about to go
// and destructors of objects other threads may still use are what the orderly end avoids.
//
// `closeQueues`, `queuesClosed` and `runningWorkNames`: any thread. `waitForRunningWork`: main thread only.
#pragma once

#include <functional>
#include <string>

namespace platform {

void closeQueues();
[[nodiscard]] bool queuesClosed();

// Runs the main queue until no block runs on the worker threads any more and the main queue is empty,
// or until `seconds` of real time passed. Answers whether everything ended in time.
[[nodiscard]] bool waitForRunningWork(double seconds);
// What is still running, for the log of a wait that was cut: the label of each queue a block of which
// runs on a worker thread (with how many, when more than one), then "the main queue" when it holds work.
// Empty when nothing runs. Any thread.
std::string runningWorkNames();

namespace detail {
// Keeps a block that came after the close, never run and never destroyed.
void holdAfterClose(std::function<void()> block);
}  // namespace detail

}  // namespace platform
