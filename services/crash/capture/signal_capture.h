// Crash signals: the seven handlers, installed with sigaction on the context's 256 KiB alternate
// stack, record "signal" and the crash sections into "signal.crsrecord", create the marker, then put
// back every handler that was installed before (calling only the handled signal's own function handler;
// an ignored signal is reinstalled but not called) and return, so the signal meets the restored
// dispositions and the process ends as it would have without the reporter.
//
// Signal numbers and flags are this system's; the records carry the numbers and names the report
// format expects through one mapping table (SIGBUS -> 10, SIGSYS -> 12, ...). A second crash while
// recording ends the process with _exit(1) (never exit: no atexit handlers in a broken process).
// An alternate stack is per thread, and a thread that overflows its own stack can only be recorded on
// one, so every thread gets one once capture is set up: the calling (main) thread the context's
// 256 KiB stack; every other thread a 64 KiB mapping of its own, unless it already has an alternate
// stack (a sanitizer's, another library's). Threads started later take theirs from the platform's
// thread-start hook (platform/dispatch/thread_hooks.h), which reaches every thread made through
// pthread_create as the dynamic linker binds it (std::thread included) before its own function runs,
// and give it back when they end; threads the C library starts itself (SIGEV_THREAD notifications) or
// through its own pthread_create taken directly get none (see that header).
// Threads already running at set-up cannot be given a stack from outside (sigaltstack acts on the
// calling thread only), so each is sent a real-time signal, chosen at set-up among those with the
// default action and kept for good, whose handler maps and installs the stack on that thread; set-up
// waits at most a second for the threads that do not block it, and one that blocks it takes its stack
// when it unblocks it. Those stacks stay mapped after such a thread ends unless it was started through
// the hook. The hook was chosen over a stack made on a thread's first use of the reporter: a thread that
// never calls the reporter (a plain std::thread recursing without end) would have none.
#pragma once

#include <signal.h>

#include <cstddef>

namespace crash {

inline constexpr int kCRSSignalCount = 7;
inline constexpr std::size_t kCRSThreadSignalStackSize = 64 * 1024;

struct CRSSignalDescription {
  int signal;          // this system's number
  unsigned reported;   // the number the records carry
  const char* name;
};
// In installation order: SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP.
extern const CRSSignalDescription kCRSHandledSignals[kCRSSignalCount];
// The reported number for this system's `signal` (0 when not handled) and its name ("UNKNOWN").
unsigned CRSSignalReportedNumber(int signal);
const char* CRSSignalName(int signal);

// Set-up block: removes the old record file, installs the handlers and saves the previous ones.
void CRSSignalInitialize();
// On the calling thread (the main thread): installs the context's alternate stack, saving the
// previous one.
void CRSSignalInstallCallerStack();
// Gives every other thread, running now or started later, an alternate stack of its own (see above).
// Not signal-safe; runs once per set-up, on the calling thread.
void CRSSignalEnableThreadStacks();
void CRSSignalHandler(int signal, siginfo_t* info, void* userContext);
// Sets the seven signals to their default action (SIGABRT too when `includingAbort`).
void CRSSignalSafeRemoveHandlers(bool includingAbort);
// Reinstalls the saved handlers and alternate stack; calls the saved function handler of `signal`.
bool CRSSignalSafeInstallPreexistingHandlers(int signal, siginfo_t* info, void* userContext);
// One standard-error line per signal whose handler is someone else's; the number of such lines.
int CRSSignalCheckHandlers();

}  // namespace crash
