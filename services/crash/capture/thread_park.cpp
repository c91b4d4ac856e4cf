/*
 * Stops another thread of this process and exposes its saved register context, using a fixed array
 * of slots and one real-time signal. The parker claims a slot by writing the target's tid into it,
 * marks it requested and sends the signal; the handler finds the slot by its own tid, copies its
 * context, marks the slot parked and sleeps on the state word until it is resumed. The signal has
 * to be chosen first, or parking returns null.
 */
#include "services/crash/capture/thread_park.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace crash {

namespace {

enum SlotState : int { kFree = 0, kRequested = 1, kParked = 2, kResume = 3 };

struct Slot {
  std::atomic<pid_t> tid;
  std::atomic<int> state;
  CRSParkedThread thread;
};
// The kernel's futex call works on a plain 32-bit int, so the atomic must have the same size for
// its address to be passed.
static_assert(sizeof(std::atomic<int>) == sizeof(int));

Slot slots[kCRSThreadParkSlots];
std::atomic<int> parkSignal{0};

long futex(std::atomic<int>* word, int op, int value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, 0);
}

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void parkHandler(int, siginfo_t*, void* context) {
  // The handler interrupts arbitrary code, whose errno the futex calls below could overwrite.
  const int savedErrno = errno;
  const pid_t self = currentTid();
  for (Slot& slot : slots) {
    if (slot.tid.load() != self || slot.state.load() != kRequested) continue;
    std::memcpy(&slot.thread.context, context, sizeof(ucontext_t));
    slot.state.store(kParked);
    futex(&slot.state, FUTEX_WAKE, 1, nullptr);
    while (slot.state.load() != kResume) futex(&slot.state, FUTEX_WAIT, kParked, nullptr);
    slot.tid.store(0);
    slot.state.store(kFree);
    break;
  }
  errno = savedErrno;
}

std::int64_t nowNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

int CRSReserveRealTimeSignal(void (*handler)(int, siginfo_t*, void*)) {
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    // With SA_SIGINFO set, sa_handler is not the union member in use, so such a signal counts as
    // taken.
    if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(sig, &action, nullptr) != 0) continue;
    return sig;
  }
  return 0;
}

bool CRSThreadParkInit() {
  if (parkSignal.load() != 0) return true;
  const int sig = CRSReserveRealTimeSignal(parkHandler);
  if (sig == 0) return false;
  parkSignal.store(sig);
  return true;
}

int CRSThreadParkSignal() { return parkSignal.load(); }

CRSParkedThread* CRSThreadPark(pid_t tid, std::int64_t timeoutNanoseconds) {
  const int sig = parkSignal.load();
  if (sig == 0 || tid == currentTid()) return nullptr;
  Slot* slot = nullptr;
  for (Slot& candidate : slots) {
    pid_t expected = 0;
    if (candidate.tid.compare_exchange_strong(expected, tid)) {
      slot = &candidate;
      break;
    }
  }
  if (slot == nullptr) return nullptr;
  std::memset(&slot->thread.context, 0, sizeof(ucontext_t));
  slot->thread.tid = tid;
  slot->thread.parked = false;
  slot->state.store(kRequested);
  if (::syscall(SYS_tgkill, ::getpid(), tid, sig) == 0) {
    const std::int64_t deadline = nowNanoseconds() + timeoutNanoseconds;
    // A futex wait can return early, so the state is checked again and the time left is recomputed
    // from one fixed deadline; 1500000000 ns left becomes 1 s and 500000000 ns.
    while (slot->state.load() == kRequested) {
      const std::int64_t left = deadline - nowNanoseconds();
      if (left <= 0) break;
      const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
      futex(&slot->state, FUTEX_WAIT, kRequested, &wait);
    }
  }
  // If the handler answered after the last check, the state is already parked, the exchange fails
  // and the result counts as parked.
  int expected = kRequested;
  if (slot->state.compare_exchange_strong(expected, kFree)) {
    // Never answered: a late signal finds no request and returns at once.
    std::memset(&slot->thread.context, 0, sizeof(ucontext_t));
    slot->thread.parked = false;
    return &slot->thread;
  }
  slot->thread.parked = true;
  return &slot->thread;
}

void CRSThreadResume(CRSParkedThread* thread) {
  if (thread == nullptr) return;
  for (Slot& slot : slots) {
    if (&slot.thread != thread) continue;
    if (thread->parked) {
      slot.state.store(kResume);
      futex(&slot.state, FUTEX_WAKE, 1, nullptr);
    } else {
      // No handler is waiting to release this slot, so its tid is cleared here.
      slot.tid.store(0);
    }
    return;
  }
}

}  // namespace crash
