// What the crash sequence writes about the process: every thread with its registers and unwound stack,
// thread names, queue labels, memory and CPU figures, runtime hints and free storage; plus the
// crash sequence itself (`CRSHandleCrash`) and the "previously-crashed" marker.
//
// Threads come from /proc/self/task (read with raw getdents64). The others are parked by the reserved
// real-time signal (thread_park.h) while records are written; one that does not answer within the
// bound keeps an all-zero state. The crashed thread's state is the signal's ucontext; the current
// thread (when it is not the crashed one with a context) gets a made-up state: pc and lr = the caller's
// return address, fp = the frame address, sp = fp + 16; its stack is unwound from its own context.
// Stacks are unwound by the host model (host_unwind.h).
//
// Register keys keep the 64-bit ARM names (x0..x28, fp, sp, lr, pc, cpsr); see host_unwind.h for the
// x86-64 mapping. Signal-safe: raw system calls, the record writer and static buffers only; one
// recorder at a time (the crash path, or a live snapshot).
#pragma once

#include <sys/types.h>
#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "services/crash/capture/thread_park.h"
#include "services/crash/capture/unwind.h"

namespace crash {

struct CRSFile;

inline constexpr int kCRSMaxThreads = 512;
inline constexpr std::int64_t kCRSThreadParkTimeoutNanoseconds = 1'000'000'000;
inline constexpr std::uint32_t kCRSRecursionRepeatLimit = 10;
inline constexpr std::size_t kCRSCrashInfoSize = 56;
inline constexpr std::uint32_t kCRSCrashInfoMaximumVersion = 6;
inline constexpr std::size_t kCRSCrashInfoMessageBytes = 256;
inline constexpr std::size_t kCRSSelectorBytes = 128;
inline constexpr std::uint64_t kCRSMessageSendRangeLength = 66;

struct CRSProcess {
  pid_t pid;
  pid_t currentThread;
  pid_t crashedThread;
  const ucontext_t* userContext;
  int threadCount;
  pid_t threads[kCRSMaxThreads];
  CRSParkedThread* parked[kCRSMaxThreads];
};

// Lists the threads; false (and a count of 0) when /proc/self/task cannot be read.
bool CRSProcessInit(CRSProcess* process, pid_t crashedThread, const ucontext_t* userContext);
// Parks / resumes every listed thread except the current one. True unless parking is not set up.
bool CRSProcessSuspendOthers(CRSProcess* process);
bool CRSProcessResumeOthers(CRSProcess* process);
// State of the listed thread `index`; `*context` (may be null) is the ucontext to unwind from, or
// null for the made-up current-thread state. False for a null output.
bool CRSProcessGetThreadState(const CRSProcess* process, int index, CRSArm64Registers* registers,
                              const ucontext_t** context);

bool CRSProcessRecordAllThreads(CRSProcess* process, CRSFile* file);
void CRSProcessRecordThreadNames(const CRSProcess* process, CRSFile* file);
void CRSProcessRecordDispatchQueueNames(const CRSProcess* process, CRSFile* file);
bool CRSProcessRecordStats(CRSFile* file);
void CRSProcessRecordRuntimeInfo(const CRSProcess* process, CRSFile* file);
void CRSHostWriteStorageRecord(CRSFile* file);

// Replaces every character but "-" between the first "(" ... ")" pair holding exactly 36 characters.
void CRSRedactUUID(char* text);
// Creates (empty) the previously-crashed marker of the context.
bool CRSCreateCrashedMarkerFile();
// The crash sequence: threads, runtime, queue names, thread names, stats, storage, marker; the other
// threads are parked meanwhile. True when every thread was resumed.
bool CRSHandleCrash(CRSFile* file, pid_t crashedThread, const ucontext_t* userContext);

// The message-send routine's address range and the label of the main thread (no Linux source has
// them; the runtime section and the queue names read them). Set-up time.
void CRSProcessSetMessageSendRange(std::uint64_t start);
void CRSProcessSetMainThreadLabel(const char* label);
// How long a thread may take to answer the park signal (kCRSThreadParkTimeoutNanoseconds by default).
void CRSProcessSetParkTimeout(std::int64_t nanoseconds);
// Tests: a function called at the start of CRSHandleCrash (the crash path).
void CRSProcessSetCrashPathHookForTesting(void (*hook)());

pid_t CRSCurrentThreadID();

}  // namespace crash
