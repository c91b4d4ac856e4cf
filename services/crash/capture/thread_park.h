// Stopping other threads for a snapshot: each is sent a reserved real-time signal whose handler saves
// the thread's ucontext into a preallocated slot and parks on a futex until it is resumed. The signal
// is chosen at set-up from SIGRTMIN upward (never one glibc keeps for itself: those lie below
// SIGRTMIN) among those with the default action. A thread that does not answer within the bound
// (it exited, or blocks the signal) is reported as not parked; its state stays all zero.
//
// Parking and resuming use only tgkill, futex and atomics, so they may run on the crash path; set-up
// (`CRSThreadParkInit`) is not signal-safe. One parker at a time (the crash path, or a snapshot).
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace crash {

inline constexpr int kCRSThreadParkSlots = 512;

struct CRSParkedThread {
  pid_t tid;
  bool parked;
  ucontext_t context;
};

// Installs `handler` for good (SA_SIGINFO, SA_RESTART, SA_ONSTACK and an empty mask) on the first
// real-time signal from SIGRTMIN upward that still has the default action; that signal, or 0 when none
// is free. Shared by the park signal and the signal that gives running threads alternate stacks.
int CRSReserveRealTimeSignal(void (*handler)(int, siginfo_t*, void*));

// Chooses and installs the signal; false when none is free. Idempotent.
[[nodiscard]] bool CRSThreadParkInit();
int CRSThreadParkSignal();
// Sends the signal to `tid` and waits for it to park at most `timeoutNanoseconds`. The slot of the
// result stays valid until `CRSThreadResume`.
CRSParkedThread* CRSThreadPark(pid_t tid, std::int64_t timeoutNanoseconds);
// Lets the thread run again and frees its slot.
void CRSThreadResume(CRSParkedThread* thread);

}  // namespace crash
