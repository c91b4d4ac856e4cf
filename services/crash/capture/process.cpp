/*
 * Builds the body of a crash record from inside the failing process. CRSHandleCrash drives it: a
 * CRSProcess is filled with the thread list, the other threads are parked, and the recorders then
 * write their sections in turn to the same CRSFile before the threads are resumed. CRSProcessInit
 * has to come first, since parking, state lookup and the per-thread recorders index the arrays it
 * fills. The thread and runtime sections both take registers from CRSProcessGetThreadState.
 * Settings made at set-up time sit in file-level variables that the crash path only reads.
 */
#include "services/crash/capture/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "platform/dispatch/thread_labels.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/host_unwind.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/memory.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/safe_io.h"

namespace crash {

namespace {

constexpr const char* kTaskDirectory = "/proc/self/task";
constexpr const char* kStatmPath = "/proc/self/statm";
constexpr const char* kMeminfoPath = "/proc/meminfo";
constexpr std::size_t kThreadNameBytes = 64;
// Sizes both mainThreadLabel and the local buffer in CRSProcessRecordDispatchQueueNames, which
// copies the whole array by sizeof, so the two must stay equal.
constexpr std::size_t kLabelBytes = 128;

// Zero means that no range was set, and CRSProcessRecordRuntimeInfo then skips the selector
// lookup.
std::atomic<std::uint64_t> messageSendStart{0};
std::atomic<void (*)()> crashPathHook{nullptr};
std::atomic<std::int64_t> parkTimeout{kCRSThreadParkTimeoutNanoseconds};
// Plain characters, unlike the atomics above, so it has to be set before a crash can read it.
// Static storage makes it an empty string until then.
char mainThreadLabel[kLabelBytes];

// One walk at a time (documented): the crash path, or a snapshot.
std::uint64_t stackBuffer[kCRSUnwindMaximumFrames];

// Layout of one getdents64 record. The name really runs on past its declared single byte, and
// `length` is the size of the whole record including it.
struct LinuxDirent64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Parses a decimal run; false when `text` is not all digits.
bool parseDecimal(const char* text, std::uint64_t* value) {
  // An empty name has no digits and must not pass as thread 0.
  if (text == nullptr || *text == 0) return false;
  std::uint64_t v = 0;
  for (; *text != 0; ++text) {
    // This is what drops "." and ".." from the /proc/self/task listing.
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(*text - '0');
  }
  *value = v;
  return true;
}

// Reads a small file into `buffer` (terminated); the length, or -1.
long readSmallFile(const char* path, char* buffer, std::size_t capacity) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t length = 0;
  // A read may return less than was asked for, so this goes on until end of file, an error or a
  // full buffer. One byte is held back for the terminator; a longer file is cut, not refused.
  while (length + 1 < capacity) {
    const ssize_t n = ::read(fd, buffer + length, capacity - 1 - length);
    // An error ends the loop just as end of file does and keeps what came before it, so callers
    // test for a length of 0 as well as -1.
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buffer[length] = 0;
  return static_cast<long>(length);
}

// "/proc/self/task/<tid>/comm" without libc formatting.
void taskFilePath(pid_t tid, const char* leaf, char* out, std::size_t capacity) {
  char digits[kCRSNumberBufferSize];
  const char* number = CRSFormatUnsigned(static_cast<std::uint64_t>(tid), 10, digits);
  std::size_t at = 0;
  auto append = [&](const char* text) {
    // Stops one byte short of `capacity`, so the terminator fits and an overlong path is cut.
    // "/proc/self/task/4217/comm" takes 25 characters of the caller's 64.
    for (; *text != 0 && at + 1 < capacity; ++text) out[at++] = *text;
  };
  append(kTaskDirectory);
  append("/");
  append(number);
  append("/");
  append(leaf);
  out[at] = 0;
}

// The value after `key` in a "Key:   123 kB" text, in bytes (×1024 when the line says kB).
bool meminfoValue(const char* text, const char* key, std::uint64_t* bytes) {
  const std::size_t keyLength = CRSStringLength(key);
  for (const char* line = text; *line != 0;) {
    // The key is compared only at the start of a line and includes its colon, so "Active:" matches
    // neither "Inactive:" nor "Active(anon):".
    if (std::strncmp(line, key, keyLength) == 0) {
      const char* p = line + keyLength;
      while (*p == ' ' || *p == '\t') ++p;
      std::uint64_t value = 0;
      bool any = false;
      while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
        any = true;
      }
      while (*p == ' ') ++p;
      // "Active:   2048 kB" gives 2048 * 1024 = 2097152 bytes.
      if (p[0] == 'k' && p[1] == 'B') value *= 1024;
      *bytes = value;
      // A key with no digits after it counts as not found, although `*bytes` has by then been set
      // to 0.
      return any;
    }
    while (*line != 0 && *line != '\n') ++line;
    if (*line == '\n') ++line;
  }
  return false;
}

// Writes the full set of keys even for an all-zero state, so every thread object has the same
// shape. x29 and x30 are missing from the table because ARM64 uses them as fp and lr.
void writeRegisters(CRSFile* file, const CRSArm64Registers& r) {
  static constexpr const char* kNames[29] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",  "x9",
                                             "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19",
                                             "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28"};
  CRSFileWriteKey(file, "registers");
  CRSFileBeginObject(file);
  for (int i = 0; i < 29; ++i) CRSFileWriteKeyUnsigned(file, kNames[i], r.x[i]);
  CRSFileWriteKeyUnsigned(file, "fp", r.fp);
  CRSFileWriteKeyUnsigned(file, "sp", r.sp);
  CRSFileWriteKeyUnsigned(file, "lr", r.lr);
  CRSFileWriteKeyUnsigned(file, "pc", r.pc);
  CRSFileWriteKeyUnsigned(file, "cpsr", r.cpsr);
  CRSFileEndObject(file);
}

// Must stay out of line. Inlined, the return address and frame address would be those of the
// function it was merged into, and pc would no longer point into the code that asked for the
// state.
__attribute__((noinline)) void fakeCurrentThread(CRSArm64Registers* registers) {
  CRS_LOG_WARN("WARN  [%s:%d] Faking current thread\n");
  std::memset(registers, 0, sizeof(*registers));
  const auto returnAddress = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
  const auto frame = reinterpret_cast<std::uint64_t>(__builtin_frame_address(0));
  registers->pc = returnAddress;
  registers->lr = returnAddress;
  registers->fp = frame;
  // Steps over the saved frame pointer and return address, 8 bytes each, that sit at the frame
  // address.
  registers->sp = frame + 16;
}

}  // namespace

pid_t CRSCurrentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void CRSProcessSetMessageSendRange(std::uint64_t start) { messageSendStart.store(start); }

// A null label clears the stored one. Longer text is cut to 127 characters and the terminator.
void CRSProcessSetMainThreadLabel(const char* label) {
  std::size_t i = 0;
  for (; label != nullptr && label[i] != 0 && i + 1 < kLabelBytes; ++i) mainThreadLabel[i] = label[i];
  mainThreadLabel[i] = 0;
}

void CRSProcessSetCrashPathHookForTesting(void (*hook)()) { crashPathHook.store(hook); }

void CRSProcessSetParkTimeout(std::int64_t nanoseconds) { parkTimeout.store(nanoseconds); }

// Sets every field the other methods read, so one CRSProcess can serve again once its threads are
// resumed. When the open fails the count stays 0, and the per-thread recorders then write empty
// arrays.
bool CRSProcessInit(CRSProcess* process, pid_t crashedThread, const ucontext_t* userContext) {
  process->pid = ::getpid();
  process->currentThread = CRSCurrentThreadID();
  process->crashedThread = crashedThread;
  // A pointer into the first page cannot be a real context. Turning it into null here leaves later
  // code a single case to test.
  process->userContext = reinterpret_cast<std::uintptr_t>(userContext) >= kCRSMinimumValidAddress ? userContext : nullptr;
  process->threadCount = 0;
  const int fd = ::open(kTaskDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: unable to get task threads\n");
    return false;
  }
  // The kernel's records hold 64-bit fields and are read in place, hence the alignment.
  alignas(8) char buffer[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      std::uint64_t tid = 0;
      // The arrays have a fixed size, so threads past kCRSMaxThreads are passed over while the
      // listing is still read to its end.
      if (parseDecimal(entry->name, &tid) && process->threadCount < kCRSMaxThreads) {
        // Cleared here so that state lookup and CRSProcessResumeOthers also work when nothing was
        // ever parked.
        process->parked[process->threadCount] = nullptr;
        process->threads[process->threadCount++] = static_cast<pid_t>(tid);
      }
      // Records differ in size, so the step is the length the kernel gave, not sizeof.
      at += entry->length;
    }
  }
  ::close(fd);
  return process->threadCount > 0;
}

// With no park signal reserved nothing is stopped. Recording can still go on, but the other
// threads then have no saved context and come out as zeros, except a crashed thread with its own
// context.
bool CRSProcessSuspendOthers(CRSProcess* process) {
  if (CRSThreadParkSignal() == 0) return false;
  for (int i = 0; i < process->threadCount; ++i) {
    // Parking the caller would stop the very thread that has to resume the rest.
    if (process->threads[i] == process->currentThread) continue;
    // Threads are parked one after another, so waits add up: at the default of one second, three
    // threads that never answer can hold up the record for about three seconds.
    process->parked[i] = CRSThreadPark(process->threads[i], parkTimeout.load());
  }
  return true;
}

bool CRSProcessResumeOthers(CRSProcess* process) {
  for (int i = 0; i < process->threadCount; ++i) {
    if (process->parked[i] != nullptr) {
      CRSThreadResume(process->parked[i]);
      // Forgetting the slot makes a second call do nothing and keeps state lookup from reading a
      // context that is no longer held.
      process->parked[i] = nullptr;
    }
  }
  return true;
}

// Tries the signal's context for the crashed thread, then a parked thread's saved context, then
// the made-up state for the calling thread. A true result with a null context thus covers two
// cases, a thread without state and the caller itself, which are told apart by comparing the tid
// with currentThread. `index` has to lie below threadCount.
bool CRSProcessGetThreadState(const CRSProcess* process, int index, CRSArm64Registers* registers,
                              const ucontext_t** context) {
  if (reinterpret_cast<std::uintptr_t>(registers) < kCRSMinimumValidAddress) {
    CRS_LOG_ERROR("ERROR [%s:%d] Invalid context supplied\n");
    return false;
  }
  const pid_t tid = process->threads[index];
  const ucontext_t* source = nullptr;
  // Tested before the current-thread case because a signal handler runs on the thread that
  // faulted. Its live registers would describe the handler, not the fault.
  if (tid == process->crashedThread && process->userContext != nullptr) {
    source = process->userContext;
  } else if (tid != process->currentThread) {
    const CRSParkedThread* parked = process->parked[index];
    // Having a slot is not enough; the saved context is used only when the slot's own flag is set.
    if (parked != nullptr && parked->parked) source = &parked->context;
    if (source == nullptr) {
      std::memset(registers, 0, sizeof(*registers));  // gone, or never answered
      if (context != nullptr) *context = nullptr;
      return true;
    }
  }
  if (source != nullptr) {
    CRSHostRegistersFromContext(source, registers);
  } else {
    fakeCurrentThread(registers);
  }
  if (context != nullptr) *context = source;
  return true;
}

// Writes one object per thread in list order. The two name sections use the same order, so entry i
// of each array belongs to the same thread. Registers are fetched before the object is opened, so
// a failure never leaves a half-written thread.
bool CRSProcessRecordAllThreads(CRSProcess* process, CRSFile* file) {
  CRSFileBeginSection(file, kCRSSectionThreads);
  CRSFileBeginArray(file);
  for (int i = 0; i < process->threadCount; ++i) {
    CRS_LOG_INFO("INFO  [%s:%d] recording thread %d data\n", i);
    CRSArm64Registers registers;
    const ucontext_t* context = nullptr;
    if (!CRSProcessGetThreadState(process, i, &registers, &context)) {
      CRS_LOG_ERROR("ERROR [%s:%d] Unable to get thread state\n");
      CRS_LOG_ERROR("ERROR [%s:%d] Failed to record thread state. Closing threads JSON to prevent malformed crash report.\n");
      CRSFileEndArray(file);
      CRSFileEndSection(file);
      return false;
    }
    // Stays 0 for a thread that did not park, which then gets zero registers and an empty stack
    // trace.
    std::size_t count = 0;
    const pid_t tid = process->threads[i];
    if (context != nullptr) {
      count = CRSHostUnwind(context, stackBuffer, kCRSUnwindMaximumFrames);
    } else if (tid == process->currentThread) {
      // The made-up registers are for the record only; unwinding starts from a real context
      // captured here. If that fails, the frame-pointer chain is walked from the made-up fp.
      ucontext_t own;
      if (::getcontext(&own) == 0) {
        count = CRSHostUnwind(&own, stackBuffer, kCRSUnwindMaximumFrames);
      } else {
        count = CRSHostUnwindFramePointers(registers.fp, stackBuffer, 0, kCRSUnwindMaximumFrames);
      }
    }
    CRSFileBeginObject(file);
    writeRegisters(file, registers);
    CRSFileWriteKey(file, "stacktrace");
    CRSFileBeginArray(file);
    const int savedLevel = CRSInternalLogLevel();
    std::uint64_t lastPC = 0, repeatedPC = 0;
    std::uint32_t repeatCount = 0, repeatedCount = 0;
    bool suppressing = false;
    // Shortens a long run of one pc. With 50 equal frames, repeatCount runs from 0 to 9 for the
    // first ten, which are written. At f = 10 it reaches the limit, the other 40 are dropped, and
    // repeat_count ends at 49.
    for (std::size_t f = 0; f < count; ++f) {
      const std::uint64_t pc = stackBuffer[f];
      repeatCount = f > 0 && pc == lastPC ? repeatCount + 1 : 0;
      lastPC = pc;
      if (suppressing) {
        if (pc == repeatedPC) {
          repeatedCount = repeatCount;
          continue;
        }
        // A different pc ends the run and falls through to be written as a normal frame.
        suppressing = false;
        CRSInternalLogSetLevel(savedLevel);
      } else if (repeatCount >= kCRSRecursionRepeatLimit && repeatedPC == 0) {
        CRS_LOG_WARN("WARN  [%s:%d] Possible infinite recursion - suppressing logging\n");
        CRSInternalLogSetLevel(kCRSLogWarn);
        // Keeping this value also confines the shortening to the first long run of each thread,
        // since the object carries a single repeated_pc. Later runs are written in full.
        repeatedPC = pc;
        repeatedCount = repeatCount;
        suppressing = true;
        continue;
      }
      CRSFileWriteArrayUnsigned(file, pc);
    }
    // Needed when the stack ends inside the run, where the level is still lowered.
    CRSInternalLogSetLevel(savedLevel);
    CRSFileEndArray(file);
    if (tid == process->crashedThread) CRSFileWriteKeyBool(file, "crashed", true);
    if (repeatedPC != 0) {
      CRSFileWriteKeyUnsigned(file, "repeated_pc", repeatedPC);
      CRSFileWriteKeyUnsigned(file, "repeat_count", repeatedCount);
    }
    CRSFileEndObject(file);
  }
  CRSFileEndArray(file);
  CRSFileEndSection(file);
  CRS_LOG_INFO("INFO  [%s:%d] Completed recording all thread data\n");
  return true;
}

void CRSProcessRecordThreadNames(const CRSProcess* process, CRSFile* file) {
  CRSFileBeginSection(file, kCRSSectionThreadNames);
  CRSFileBeginArray(file);
  for (int i = 0; i < process->threadCount; ++i) {
    char path[64];
    taskFilePath(process->threads[i], "comm", path, sizeof(path));
    char name[kThreadNameBytes + 1];
    const long length = readSmallFile(path, name, sizeof(name));
    // A thread that has exited has no comm file. It gets an empty name, so the array keeps one
    // entry per listed thread.
    if (length <= 0) name[0] = 0;
    for (long c = 0; c < length; ++c) {
      // The kernel ends comm with a newline, which would otherwise become part of the name.
      if (name[c] == '\n') name[c] = 0;
    }
    CRSFileWriteArrayString(file, name);
  }
  CRSFileEndArray(file);
  CRSFileEndSection(file);
}

void CRSProcessRecordDispatchQueueNames(const CRSProcess* process, CRSFile* file) {
  CRSFileBeginSection(file, kCRSSectionDispatchQueueNames);
  CRSFileBeginArray(file);
  for (int i = 0; i < process->threadCount; ++i) {
    char label[kLabelBytes];
    if (!platform::DispatchThreadLabels::lookup(process->threads[i], label, sizeof(label)) &&
        process->threads[i] == process->pid) {
      // Reached only for the main thread, whose tid equals the pid on Linux, and only when the
      // lookup found no label for it.
      std::memcpy(label, mainThreadLabel, sizeof(label));
    }
    CRSFileWriteArrayString(file, label);
  }
  CRSFileEndArray(file);
  CRSFileEndSection(file);
}

// Gathers all figures before opening the section, so an early return leaves nothing in the file.
// The other recorders write their section even when they have little to put in it.
bool CRSProcessRecordStats(CRSFile* file) {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  // statm counts in pages, so a page size is needed to get bytes; 4096 stands in when the context
  // has none.
  const std::uint64_t page = context != nullptr && context->host.pageSize != 0 ? context->host.pageSize : 4096;
  char meminfo[4096];
  struct sysinfo system {};
  std::uint64_t active = 0, inactive = 0, wired = 0;
  if (readSmallFile(kMeminfoPath, meminfo, sizeof(meminfo)) <= 0 || ::sysinfo(&system) != 0 ||
      !meminfoValue(meminfo, "Active:", &active) || !meminfoValue(meminfo, "Inactive:", &inactive)) {
    CRS_LOG_WARN("WARN  [%s:%d] Failed to get vm statistics\n");
    CRS_LOG_WARN("WARN  [%s:%d] Unable to get process memory usage\n");
    return false;
  }
  (void)meminfoValue(meminfo, "Unevictable:", &wired);
  const std::uint64_t freeBytes = static_cast<std::uint64_t>(system.freeram) * system.mem_unit;
  char statm[256];
  struct rusage usage {};
  std::uint64_t virtualPages = 0, residentPages = 0;
  if (readSmallFile(kStatmPath, statm, sizeof(statm)) <= 0 || ::getrusage(RUSAGE_SELF, &usage) != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Failed to get task info\n");
    CRS_LOG_WARN("WARN  [%s:%d] Unable to get process stats\n");
    return false;
  }
  // The first two statm fields are total and resident size in pages. With 4096-byte pages, "5120
  // 1300" gives a virtual size of 5120 * 4096 = 20971520 bytes.
  const char* p = statm;
  while (*p >= '0' && *p <= '9') virtualPages = virtualPages * 10 + static_cast<std::uint64_t>(*p++ - '0');
  while (*p == ' ') ++p;
  while (*p >= '0' && *p <= '9') residentPages = residentPages * 10 + static_cast<std::uint64_t>(*p++ - '0');
  // 2 seconds and 500000 microseconds become 2500000.
  const auto micros = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000ull + static_cast<std::uint64_t>(t.tv_usec);
  };
  CRSFileBeginSection(file, kCRSSectionProcessStats);
  CRSFileBeginObject(file);
  CRSFileWriteKeyUnsigned(file, "active", active);
  CRSFileWriteKeyUnsigned(file, "inactive", inactive);
  CRSFileWriteKeyUnsigned(file, "wired", wired);
  CRSFileWriteKeyUnsigned(file, "freeMem", freeBytes);
  CRSFileWriteKeyUnsigned(file, "free_mem", freeBytes);
  CRSFileWriteKeyUnsigned(file, "virtual", virtualPages * page);
  CRSFileWriteKeyUnsigned(file, "resident", residentPages * page);
  CRSFileWriteKeyUnsigned(file, "user_time", micros(usage.ru_utime));
  CRSFileWriteKeyUnsigned(file, "sys_time", micros(usage.ru_stime));
  CRSFileEndObject(file);
  CRSFileEndSection(file);
  return true;
}

void CRSRedactUUID(char* text) {
  if (text == nullptr) return;
  for (char* open = text; *open != 0; ++open) {
    if (*open != '(') continue;
    char* close = open + 1;
    while (*close != 0 && *close != ')') ++close;
    // With no ")" left in the text, no later "(" can be closed either.
    if (*close == 0) return;
    // 36 is the text length of a UUID, 32 hex digits and 4 dashes. A pair of another length is
    // passed over, so an earlier "(null)" does not hide a UUID further on.
    if (close - open - 1 == 36) {
      for (char* c = open + 1; c < close; ++c) {
        if (*c != '-') *c = '*';
      }
      return;
    }
  }
}

// Both keys are written whatever could be read: the selector may be an empty string and the
// entries an empty array.
void CRSProcessRecordRuntimeInfo(const CRSProcess* process, CRSFile* file) {
  CRSArm64Registers crashed{};
  bool haveState = false;
  for (int i = 0; i < process->threadCount; ++i) {
    if (process->threads[i] == process->crashedThread) {
      haveState = CRSProcessGetThreadState(process, i, &crashed, nullptr);
      break;
    }
  }
  if (!haveState) CRS_LOG_ERROR("ERROR [%s:%d] unable to get crashed thread state");
  CRSFileBeginSection(file, kCRSSectionRuntime);
  CRSFileBeginObject(file);
  char selector[kCRSSelectorBytes + 1] = {};
  const std::uint64_t start = messageSendStart.load();
  // Both ends of the range count as inside. The message-send routine takes the selector as its
  // second argument, so x1 is read as a string pointer only while pc lies there.
  if (haveState && start != 0 && crashed.pc >= start && crashed.pc <= start + kCRSMessageSendRangeLength) {
    const char* readable = nullptr;
    const auto* name = reinterpret_cast<const char*>(crashed.x[1]);
    if (name != nullptr && CRSCopyStringFromTaskMemory(name, &readable, kCRSSelectorBytes)) {
      for (std::size_t i = 0; i < kCRSSelectorBytes; ++i) {
        // Goes byte by byte because a block copy of the full size could run past the end of the
        // string into an unreadable page and fail. The zeroed extra byte keeps the longest
        // selector terminated.
        if (!CRSCopyFromTaskMemory(name + i, &selector[i], 1) || selector[i] == 0) break;
      }
    } else {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to read the selector string\n");
    }
  }
  CRSFileWriteKeyString(file, "objc_selector", selector);
  CRSFileWriteKey(file, "crash_info_entries");
  CRSFileBeginArray(file);
  if (const CRSContextWritable* writable = CRSContextWritableGet()) {
    for (const CRSBinaryImageNode& node : writable->binaryImages.nodes) {
      if (node.crashInfo < kCRSMinimumValidAddress) continue;
      std::uint8_t record[kCRSCrashInfoSize];
      if (!CRSCopyFromTaskMemory(reinterpret_cast<const void*>(node.crashInfo), record, sizeof(record))) continue;
      std::uint32_t version;
      std::uint64_t message;
      // The version is at offset 0 and the message pointer at offset 8. memcpy reads them from a
      // byte array that has no alignment of its own.
      std::memcpy(&version, record, 4);
      std::memcpy(&message, record + 8, 8);
      CRS_LOG_DEBUG("DEBUG [%s:%d] Found crash info with version %d\n", version);
      // The limit is exclusive: version 5 is read, version 6 is skipped.
      if (version >= kCRSCrashInfoMaximumVersion || message == 0) continue;
      CRS_LOG_DEBUG("DEBUG [%s:%d] attempting to read crash info string\n");
      char text[kCRSCrashInfoMessageBytes + 1] = {};
      std::size_t length = 0;
      for (; length < kCRSCrashInfoMessageBytes; ++length) {
        // Unreadable memory ends the text here, and the bytes before it are kept.
        if (!CRSCopyFromTaskMemory(reinterpret_cast<const char*>(message) + length, &text[length], 1)) break;
        if (text[length] == 0) break;
      }
      // A length of 0 can mean an empty message or an unreadable first byte. Reading that byte
      // again tells them apart: the empty message still gets an entry, the unreadable one is
      // skipped.
      if (length == 0 && text[0] == 0 && !CRSCopyFromTaskMemory(reinterpret_cast<const void*>(message), text, 1)) {
        CRS_LOG_ERROR("ERROR [%s:%d] Failed to copy crash info string\n");
        continue;
      }
      text[length] = 0;
      // Has to run before the hex writer, since the brackets it looks for are no longer there in
      // hex form.
      CRSRedactUUID(text);
      CRSFileWriteArrayHexString(file, text);
    }
  }
  CRSFileEndArray(file);
  CRSFileEndObject(file);
  CRSFileEndSection(file);
}

void CRSHostWriteStorageRecord(CRSFile* file) {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  CRSFileBeginSection(file, kCRSSectionStorage);
  CRSFileBeginObject(file);
  struct statfs status {};
  if (context != nullptr && context->host.documentsPath != nullptr && ::statfs(context->host.documentsPath, &status) == 0) {
    // f_bavail counts the blocks open to unprivileged processes, so this can be lower than all the
    // free space on the file system.
    CRSFileWriteKeyUnsigned(file, "free", static_cast<std::uint64_t>(status.f_bavail) * static_cast<std::uint64_t>(status.f_bsize));
    CRSFileWriteKeyUnsigned(file, "total", static_cast<std::uint64_t>(status.f_blocks) * static_cast<std::uint64_t>(status.f_bsize));
  }
  CRSFileEndObject(file);
  CRSFileEndSection(file);
}

// The file's existence is the whole message, so nothing is written to it. Without O_EXCL, a marker
// that is already there counts as success too.
bool CRSCreateCrashedMarkerFile() {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  const int fd = context != nullptr && context->previouslyCrashedFileFullPath != nullptr
                     ? ::open(context->previouslyCrashedFileFullPath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
                     : -1;
  if (fd < 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to create the crashed marker file\n");
    return false;
  }
  ::close(fd);
  CRS_LOG_WARN("WARN  [%s:%d] Created the crashed marker file\n");
  return true;
}

// Each step runs whatever the one before it returned, so a failure does not cost the later
// sections. Resuming comes last because the thread and runtime sections read the parked contexts.
// `file` is neither flushed nor closed here; that is left to the caller, and buffered bytes reach
// the descriptor only then.
bool CRSHandleCrash(CRSFile* file, pid_t crashedThread, const ucontext_t* userContext) {
  if (void (*hook)() = crashPathHook.load()) hook();
  static CRSProcess process;  // no room for it on a 64 KiB alternate stack
  (void)CRSProcessInit(&process, crashedThread, userContext);
  (void)CRSProcessSuspendOthers(&process);
  (void)CRSProcessRecordAllThreads(&process, file);
  CRSProcessRecordRuntimeInfo(&process, file);
  CRSProcessRecordDispatchQueueNames(&process, file);
  CRSProcessRecordThreadNames(&process, file);
  (void)CRSProcessRecordStats(file);
  CRSHostWriteStorageRecord(file);
  (void)CRSCreateCrashedMarkerFile();
  return CRSProcessResumeOthers(&process);
}

}  // namespace crash
