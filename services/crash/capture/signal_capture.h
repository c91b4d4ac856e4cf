// Crash signals: the seven handlers, installed with sigaction on the context's 256 KiB alternate
// stack, record "signal" and the crash sections into "signal.crsrecord", create the marker, then put
// back every handler that was installed before (calling only the handled signal's own function handler;
// an ignored signal is reinstalled but not called) and return, so the signal meets the restored
// dispositions and the process ends as it would have without the reporter.
//
// Signal numbers and flags are this system's; the records carry the numbers and names the report
// format expects through one mapping table (SIGBUS -> 10, SIGSYS -> 12, ...). A second crash while
// recording ends the process with _exit(1) (never exit: no atexit handlers in a broken process).
// An alternate stack is per thread: the calling (main) thread gets the context's stack; threads the
// dispatch pool starts get 64 KiB ones of their own while the reporter has enabled them.
#pragma once

#include <signal.h>

#include <cstddef>

namespace crash {

inline constexpr int kCRSSignalCount = 7;
inline constexpr std::size_t kCRSWorkerSignalStackSize = 64 * 1024;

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
// Gives every worker thread the dispatch pool starts from now on an alternate stack of its own.
void CRSSignalEnableWorkerStacks();
void CRSSignalHandler(int signal, siginfo_t* info, void* userContext);
// Sets the seven signals to their default action (SIGABRT too when `includingAbort`).
void CRSSignalSafeRemoveHandlers(bool includingAbort);
// Reinstalls the saved handlers and alternate stack; calls the saved function handler of `signal`.
bool CRSSignalSafeInstallPreexistingHandlers(int signal, siginfo_t* info, void* userContext);
// One standard-error line per signal whose handler is someone else's; the number of such lines.
int CRSSignalCheckHandlers();

}  // namespace crash
