#pragma once

#include <functional>

namespace platform {

// Whether the calling thread is the process's main thread, the one that drives the main run loop.
bool isMainThread();

// The main run loop runs the main queue's blocks (and through them the timers and delayed work aimed at
// the main queue) on the main thread. Nested runs from inside a block are allowed.
class RunLoop {
 public:
  static RunLoop& main();

  // Runs main-queue blocks until `predicate` holds (checked before and after every block, and at least
  // every few milliseconds while idle) or `timeoutSeconds` of real time passed. Returns whether the
  // predicate held. `runUntil` and `run` throw std::logic_error on any other thread than the main one.
  bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);
  // Runs main-queue blocks until `stop` is called (from any thread, or from a block). A stop request
  // ends `run` only; `runUntil` ignores it.
  void run();
  void stop();

 private:
  RunLoop() = default;
};

}  // namespace platform
