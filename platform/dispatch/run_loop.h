#pragma once

#include <cstddef>
#include <functional>

namespace platform {

// Whether the calling thread is the process's main thread, the one that drives the main run loop.
bool isMainThread();

// The main thread stays free for the person: nothing that may wait on the network (a synchronous request,
// a wait for another thread's registration) runs there; it hands such work to a background queue. In
// debug builds, while the check is on, such a call made on the main thread stops the process with a line
// naming it, so a new path that blocks the window fails its first test; release builds check nothing.
// The application turns the check on at its start; a test that stands in for a background caller by
// calling blocking operations from its own body (the main thread) leaves it off. Any thread.
void setMainThreadBlockingCheck(bool on);
bool mainThreadBlockingCheck();
// Called at the start of every operation that may block on the network; `operation` names it.
void assertMayBlock(const char* operation);

// The main run loop runs the main queue's blocks (and through them the timers and delayed work aimed at
// the main queue) on the main thread. Nested runs from inside a block are allowed.
class RunLoop {
 public:
  static RunLoop& main();

  // Runs main-queue blocks until `predicate` holds or `timeoutSeconds` of real time passed. Returns
  // whether the predicate held. The predicate is checked before and after every block and, since another
  // thread may make it true without queuing anything, also while idle: every 2 ms at first, then less
  // often the longer nothing arrives (at most every kLongestPredicatePollSeconds), so a long wait
  // costs next to nothing. `runUntil`, `runQueued` and `run` throw std::logic_error on any other
  // thread than the main one.
  static constexpr double kLongestPredicatePollSeconds = 0.016;
  bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
  // Runs the blocks queued now, and those they queue, without waiting for more; stops early once
  // `budgetSeconds` of real time passed, so a flood of work leaves room for input. Answers how many ran.
  std::size_t runQueued(double budgetSeconds);
  // Whether main-queue blocks are waiting to run. Any thread.
  bool hasQueuedWork() const;
  // A loop that sleeps in another wait than the run loop's own (a window system's event wait) is woken
  // through this: the handler is called on the submitting thread, from any thread, every time a block
  // is queued on the main queue (timers and delayed work arrive that way too). It must be quick and must
  // not run main-thread work itself. One handler at a time; an empty function removes it.
  void setWakeUpHandler(std::function<void()> handler);
  // Runs main-queue blocks until `stop` is called (from any thread, or from a block). A stop request
  // ends `run` only; `runUntil` ignores it.
  void run();
  void stop();

 private:
  RunLoop() = default;
};

}  // namespace platform
