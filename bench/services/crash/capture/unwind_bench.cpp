// Unwinding a parked thread 64 frames deep with the host unwinder, against backtrace() of the same
// depth taken on a thread that deep, in the same run.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "services/crash/capture/host_unwind.h"
#include "services/crash/capture/thread_park.h"

namespace {

constexpr int kDepth = 64;

// Adds `depth` real frames and then calls the leaf on top of them: recurse(56, leaf) leaves 56
// recurse frames below it. Inlining would merge frames, hence noinline.
template <class Leaf>
__attribute__((noinline)) void recurse(int depth, const Leaf& leaf) {
  if (depth <= 1) {
    leaf();
  } else {
    recurse(depth - 1, leaf);
  }
  // Work after the call keeps it from being a tail call, which the optimiser could turn into a
  // jump that reuses the frame and flattens the stack.
  asm volatile("");
}

void BM_BacktraceOnTheThread(benchmark::State& state) {
  void* frames[kDepth];
  // 56 recurse frames, plus the leaf and the callers underneath; kDepth caps what backtrace
  // stores, so `frames` cannot overflow.
  recurse(kDepth - 8, [&] {
    for (auto _ : state) benchmark::DoNotOptimize(::backtrace(frames, kDepth));
  });
}
BENCHMARK(BM_BacktraceOnTheThread);

void BM_HostUnwindOfAParkedThread(benchmark::State& state) {
  if (!crash::CRSThreadParkInit() || !crash::CRSHostUnwindInit()) {
    state.SkipWithError("no park signal or no libunwind");
    return;
  }
  int wake[2];
  if (::pipe(wake) != 0) return;
  std::atomic<pid_t> tid{0};
  std::thread deep([&] {
    recurse(kDepth - 8, [&] {
      // Published from the innermost frame, so a non-zero tid tells the waiting thread that the
      // stack has reached its full depth.
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      char byte;
      // Blocks until the byte arrives. A signal can interrupt the read with EINTR, and without the
      // retry the thread would unwind its recursion and exit early.
      while (::read(wake[0], &byte, 1) < 0 && errno == EINTR) {
      }
    });
  });
  while (tid.load() == 0) std::this_thread::yield();
  crash::CRSParkedThread* parked = crash::CRSThreadPark(tid.load(), 10'000'000'000);
  std::uint64_t pcs[kDepth];
  std::size_t count = 0;
  for (auto _ : state) {
    count = crash::CRSHostUnwind(&parked->context, pcs, kDepth);
    benchmark::DoNotOptimize(count);
  }
  state.counters["frames"] = static_cast<double>(count);
  // The thread must run again before it can read the wake byte, so resuming comes before the write
  // and the join; otherwise join would wait forever.
  crash::CRSThreadResume(parked);
  char byte = 1;
  (void)::write(wake[1], &byte, 1);
  deep.join();
  ::close(wake[0]);
  ::close(wake[1]);
}
BENCHMARK(BM_HostUnwindOfAParkedThread);

}  // namespace
