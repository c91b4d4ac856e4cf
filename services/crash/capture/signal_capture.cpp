#include "services/crash/capture/signal_capture.h"

#include <dlfcn.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/thread_hooks.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/process.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/thread_park.h"
#include "services/crash/capture/utilities.h"

namespace crash {

const CRSSignalDescription kCRSHandledSignals[kCRSSignalCount] = {
    {SIGABRT, 6, "SIGABRT"}, {SIGBUS, 10, "SIGBUS"}, {SIGFPE, 8, "SIGFPE"},  {SIGILL, 4, "SIGILL"},
    {SIGSEGV, 11, "SIGSEGV"}, {SIGSYS, 12, "SIGSYS"}, {SIGTRAP, 5, "SIGTRAP"},
};

namespace {

constexpr const char* kUnknownSignal = "UNKNOWN";
constexpr const char* kAbortCodeName = "ABORT";
constexpr const char* kCheckHandlersLine =
    "[Vadizeridar] The signal %s has a non-Vadizeridar handler (%s).  This will interfere with reporting.\n";
constexpr const char* kUnreadableHandlerLine = "Unable to read signal handler\n";

// The alternate stack this thread was given here (mapped, kCRSThreadSignalStackSize bytes); null when
// it has none of ours. Initial-exec, so the stack signal's handler reads it without the loader.
thread_local __attribute__((tls_model("initial-exec"))) void* ownStack = nullptr;

// The real-time signal that asks a running thread to take a stack (0 before it is chosen), and the
// number of threads that answered it (a futex word).
std::atomic<int> stackSignal{0};
std::atomic<int> stackAnswers{0};
static_assert(sizeof(std::atomic<int>) == sizeof(int));
constexpr std::int64_t kStackAnswerWaitNanoseconds = 1000000000;

// Gives the calling thread an alternate stack when it has none (a sanitizer's or another library's
// is left in place). Only mmap and sigaltstack: the stack signal's handler calls it.
void giveThreadAStack() {
  if (ownStack != nullptr) return;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  void* memory = ::mmap(nullptr, kCRSThreadSignalStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kCRSThreadSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kCRSThreadSignalStackSize);
    return;
  }
  ownStack = memory;
}

void threadStart() {
  // With every signal blocked, the stack signal cannot give this thread a second stack meanwhile.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  if (::pthread_sigmask(SIG_BLOCK, &all, &previous) != 0) return;
  giveThreadAStack();
  (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void threadEnd() {
  if (ownStack == nullptr) return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  if (::sigaltstack(&disable, nullptr) != 0) return;  // still in use (a handler on it): keep it
  ::munmap(ownStack, kCRSThreadSignalStackSize);
  ownStack = nullptr;
}

long futex(std::atomic<int>* word, int op, int value, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<int*>(word), op, value, timeout, nullptr, 0);
}

void stackSignalHandler(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  const bool hadOne = ownStack != nullptr;
  giveThreadAStack();
  // Returning from a handler puts back the alternate stack the thread had when the signal arrived
  // (saved in the context): the one just installed must be what is put back.
  if (!hadOne && ownStack != nullptr && context != nullptr) {
    stack_t& saved = static_cast<ucontext_t*>(context)->uc_stack;
    saved.ss_sp = ownStack;
    saved.ss_size = kCRSThreadSignalStackSize;
    saved.ss_flags = 0;
  }
  stackAnswers.fetch_add(1);
  futex(&stackAnswers, FUTEX_WAKE, INT_MAX, nullptr);
  errno = savedErrno;
}

// Kept for good, so a thread that blocks it now takes its stack once it unblocks it. 0 when none is free.
int chooseStackSignal() {
  if (const int chosen = stackSignal.load()) return chosen;
  const int sig = CRSReserveRealTimeSignal(stackSignalHandler);
  if (sig != 0) stackSignal.store(sig);
  return sig;
}

// Whether thread `tid` of this process blocks `sig` (from its "SigBlk" mask in /proc).
bool threadBlocks(const std::string& tid, int sig) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return sig >= 1 && sig <= 64 && (mask & (1ULL << (sig - 1))) != 0;
  }
  return false;
}

// Asks every other running thread to take a stack and waits a bounded time for those that can answer.
void giveRunningThreadsStacks() {
  const int sig = chooseStackSignal();
  if (sig == 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to setup stack %s\n", "no free signal to reach running threads");
    return;
  }
  const std::string self = std::to_string(::syscall(SYS_gettid));
  std::error_code error;
  int expected = stackAnswers.load();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const std::string tid = entry.path().filename().string();
    if (tid == self) continue;
    const bool answersNow = !threadBlocks(tid, sig);
    if (::syscall(SYS_tgkill, ::getpid(), std::atoi(tid.c_str()), sig) == 0 && answersNow) ++expected;
  }
  const auto deadline = static_cast<std::int64_t>(CRSProfilingMarkStart()) + kStackAnswerWaitNanoseconds;
  for (int answered = stackAnswers.load(); answered < expected; answered = stackAnswers.load()) {
    const std::int64_t left = deadline - static_cast<std::int64_t>(CRSProfilingMarkStart());
    if (left <= 0) break;
    const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
    futex(&stackAnswers, FUTEX_WAIT, answered, &wait);
  }
}

bool hasHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ? action.sa_sigaction != nullptr : action.sa_handler != SIG_DFL;
}

// The saved actions live in the read-only context: written during set-up, before protection.
CRSSignalReadOnly* signalContext() {
  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  return context != nullptr ? &context->signal : nullptr;
}

}  // namespace

unsigned CRSSignalReportedNumber(int signal) {
  for (const CRSSignalDescription& d : kCRSHandledSignals) {
    if (d.signal == signal) return d.reported;
  }
  return 0;
}

const char* CRSSignalName(int signal) {
  for (const CRSSignalDescription& d : kCRSHandledSignals) {
    if (d.signal == signal) return d.name;
  }
  return kUnknownSignal;
}

void CRSSignalInstallCallerStack() {
  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  if (context == nullptr || context->signalStack == nullptr) return;
  stack_t stack{};
  stack.ss_sp = context->signalStack;
  stack.ss_size = kCRSStackSize;
  stack.ss_flags = 0;
  if (::sigaltstack(&stack, &context->signal.previousStack) != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to setup stack %s\n", std::strerror(errno));
  }
}

void CRSSignalEnableThreadStacks() {
  // Hooks first: a thread started while the running ones are reached is covered by one or the other.
  platform::ThreadHooks::set(threadStart, threadEnd);
  giveRunningThreadsStacks();
}

void CRSSignalInitialize() {
  CRSSignalReadOnly* context = signalContext();
  if (context == nullptr) return;
  if (context->path != nullptr && ::unlink(context->path) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to reset the signal log file %s\n", context->path);
  }
  for (int i = 0; i < kCRSSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = CRSSignalHandler;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (::sigaction(kCRSHandledSignals[i].signal, &action, &previous) != 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to install handler for %d (%s)\n", kCRSHandledSignals[i].signal,
                   std::strerror(errno));
      continue;
    }
    // A second start of the reporter finds its own handler: chaining to it would record twice.
    const bool own = (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == CRSSignalHandler;
    if (hasHandler(previous) && !own) {
      context->previous[i] = previous;
    } else {
      std::memset(&context->previous[i], 0, sizeof(context->previous[i]));
      context->previous[i].sa_handler = SIG_DFL;
    }
  }
}

void CRSSignalSafeRemoveHandlers(bool includingAbort) {
  for (const CRSSignalDescription& d : kCRSHandledSignals) {
    if (!includingAbort && d.signal == SIGABRT) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (::sigaction(d.signal, &action, nullptr) != 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to set default handler for %d (%s)\n", d.signal, "sigaction failed");
    }
  }
}

bool CRSSignalSafeInstallPreexistingHandlers(int signal, siginfo_t* info, void* userContext) {
  CRSSignalSafeRemoveHandlers(true);
  const CRSSignalReadOnly* context = signalContext();
  if (context == nullptr) return false;
  if ((context->previousStack.ss_flags & SS_DISABLE) == 0 && context->previousStack.ss_sp != nullptr) {
    if (::sigaltstack(&context->previousStack, nullptr) != 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to setup stack %s\n", "sigaltstack failed");
      return false;
    }
  }
  bool ok = true;
  for (int i = 0; i < kCRSSignalCount; ++i) {
    const struct sigaction& saved = context->previous[i];
    if (!hasHandler(saved)) continue;
    if (::sigaction(kCRSHandledSignals[i].signal, &saved, nullptr) != 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to install handler for %d (%s)\n", kCRSHandledSignals[i].signal,
                   "sigaction failed");
      ok = false;
      continue;
    }
    if (signal < 0 || kCRSHandledSignals[i].signal != signal) continue;
    if ((saved.sa_flags & SA_SIGINFO) != 0) {
      saved.sa_sigaction(signal, info, userContext);
    } else if (saved.sa_handler != SIG_IGN && saved.sa_handler != SIG_DFL) {
      saved.sa_handler(signal);
    }
  }
  return ok;
}

void CRSSignalHandler(int signal, siginfo_t* info, void* userContext) {
  const int savedErrno = errno;
  errno = 0;
  CRS_LOG_WARN("WARN  [%s:%d] Signal: %d\n", signal);
  CRSSignalSafeRemoveHandlers(true);
  sigset_t all;
  sigfillset(&all);
  if (::sigprocmask(SIG_UNBLOCK, &all, nullptr) != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to unmask signals - we risk infinite recursion here\n");
  }
  siginfo_t* information = reinterpret_cast<std::uintptr_t>(info) >= 4096 ? info : nullptr;
  auto* context = reinterpret_cast<std::uintptr_t>(userContext) >= 4096 ? static_cast<ucontext_t*>(userContext) : nullptr;
  const CRSContextReadOnly* readOnly = CRSContextReadOnlyGet();
  if (readOnly != nullptr) {
    if (CRSContextMarkAndCheckIfCrashed()) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: aborting signal handler because crash has already occurred");
      ::_exit(1);
    }
    CRSFile file;
    if (!CRSFileOpenPath(&file, readOnly->signal.path, false)) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to open signal file\n");
    } else {
      CRSFileBeginSection(&file, kCRSSectionSignal);
      CRSFileBeginObject(&file);
      if (information != nullptr) {
        CRSFileWriteKeyUnsigned(&file, "number", CRSSignalReportedNumber(signal));
        CRSFileWriteKeyUnsigned(&file, "code", static_cast<std::uint32_t>(information->si_code));
        CRSFileWriteKeyUnsigned(&file, "address", reinterpret_cast<std::uint64_t>(information->si_addr));
        CRSFileWriteKeyString(&file, "name", CRSSignalName(signal));
        CRSFileWriteKeyString(&file, "code_name", signal == SIGABRT ? kAbortCodeName : nullptr);
      }
      CRSFileWriteKeyUnsigned(&file, "errno", static_cast<std::uint32_t>(savedErrno));
      CRSFileWriteKeyUnsigned(&file, "time", static_cast<std::uint64_t>(::time(nullptr)));
      CRSFileEndObject(&file);
      CRSFileEndSection(&file);
      (void)CRSHandleCrash(&file, CRSCurrentThreadID(), context);
      (void)CRSFileClose(&file);
    }
  }
  (void)CRSSignalSafeInstallPreexistingHandlers(signal, info, userContext);
  errno = savedErrno;
}

int CRSSignalCheckHandlers() {
  int foreign = 0;
  for (const CRSSignalDescription& d : kCRSHandledSignals) {
    struct sigaction current {};
    if (::sigaction(d.signal, nullptr, &current) != 0) {
      std::fputs(kUnreadableHandlerLine, stderr);
      continue;
    }
    const void* handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<const void*>(current.sa_sigaction)
                                                                : reinterpret_cast<const void*>(current.sa_handler);
    if (handler == reinterpret_cast<const void*>(&CRSSignalHandler)) continue;
    Dl_info info{};
    const char* image = ::dladdr(handler, &info) != 0 ? info.dli_fname : nullptr;
    std::fprintf(stderr, kCheckHandlersLine, d.name, image != nullptr ? image : "(null)");
    ++foreign;
  }
  return foreign;
}

}  // namespace crash
