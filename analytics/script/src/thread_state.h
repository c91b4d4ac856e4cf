// What the runtime keeps on each thread from one run to the next: the error path's spare text, the
// queue that releases containers without recursion, the evaluators' argument buffers, the patterns
// compiled in the current run and the thread's default run state.
//
// Running out of memory must end a run with its error, never the process. The C library registers the
// destructor of a thread-local object on its first use and aborts the process when it has no memory to
// do so, and a run that first reaches such an object in the middle of its work, with memory exhausted,
// has no way to fail softly. So the whole state is one object held in the thread's static storage
// (made in place on first use, allocating nothing), freed at the thread's end through a thread key
// (registering that allocates nothing either, and reports a failure instead of aborting), and what it
// must hold before a run can fail (the spare text, room in the release queue) is made when a run is
// set up (`MSRPPrepareThread`, which throws `std::bad_alloc` inside the run's guard).
//
// Threads: each thread reaches only its own state. A thread's state is freed after the thread's own
// thread-local objects (which may still release values through it); releases later than that are
// done at once. The main thread's state is never freed (the process ends with it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/script/value.h"

namespace analytics {

struct MSRPCompiledPattern;  // strings.cpp

// The patterns compiled in the current run: a loop that matches one pattern compiles and pays for it
// once. A new run (of any runtime) starts an empty cache.
struct MSRPPatternCache {
  std::uint64_t run = 0;
  std::unordered_map<MSRPText, std::shared_ptr<const MSRPCompiledPattern>> patterns;
};

struct MSRPReleaseQueue {
  std::vector<std::shared_ptr<const void>> pending;
  bool draining = false;
};

struct MSRPThreadState {
  std::string spareDomain;
  MSRPReleaseQueue releaseQueue;
  // One argument buffer per evaluation depth (runtime.cpp).
  std::vector<MSRPValues> argumentBuffers;
  MSRPPatternCache patternCache;
  MSRPRunState defaultRunState;
};

// The calling thread's state, made on first use (allocates nothing, never fails); null once the
// thread's end freed it.
MSRPThreadState* MSRPThisThreadState() noexcept;

}  // namespace analytics
