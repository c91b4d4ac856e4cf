#include "services/crash/capture/signal_capture.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/dispatch/thread_labels.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/process.h"
#include "services/crash/capture/record_file.h"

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

thread_local void* workerStack = nullptr;

void workerStart() {
  void* memory = std::malloc(kCRSWorkerSignalStackSize);
  if (memory == nullptr) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kCRSWorkerSignalStackSize;
  if (::sigaltstack(&stack, nullptr) != 0) {
    std::free(memory);
    return;
  }
  workerStack = memory;
}

void workerEnd() {
  if (workerStack == nullptr) return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  (void)::sigaltstack(&disable, nullptr);
  std::free(workerStack);
  workerStack = nullptr;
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

void CRSSignalEnableWorkerStacks() { platform::DispatchThreadLabels::setWorkerThreadHooks(workerStart, workerEnd); }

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
