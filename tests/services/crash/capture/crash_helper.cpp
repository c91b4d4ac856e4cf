// A program that really crashes, built without sanitizers. It starts the crash reporter's context with
// the full capture set-up in the folder given, prints the addresses of its own functions, and then
// crashes as the mode says:
//   segv abort fpe trap bus      a fault in crashHelperFault (called through crashHelperLevel1/2)
//   nested                       a second fault inside the crash path (ends with exit status 1)
//   overflow                     endless recursion on a dispatch worker thread
//   overflow-thread              the same on a plain std::thread started after the reporter
//   overflow-pthread             the same on a thread of pthread_create, with a small stack of its own
//   overflow-early-thread        the same on a std::thread started before the reporter (it waits in
//                                read() on a pipe until the reporter is set up)
//   overflow-dlsym               the same on a thread of a pthread_create looked up with
//                                dlsym(RTLD_DEFAULT), as a plug-in loaded later would find it
//   throw-cstring throw-string throw-runtime throw-int throw-platform   an uncaught exception
//   throw-twice-installed        the reporter started twice, then a runtime_error thrown
//   traced                       asks to be traced first, prints whether handlers were installed
// A handler installed before the reporter's, for the crash signal, prints its arguments and the
// allocations made since the fault began, then restores the default action. malloc and friends are
// counted wrappers over glibc's own (on the crashing thread).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/setup.h"
#include "services/crash/capture/signal_capture.h"
#include "services/crash/capture/process.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
int crashSignal = 0;
std::atomic<long> countedThread{0};  // allocations are counted on the crashing thread only

bool countsHere() {
  return counting.load(std::memory_order_relaxed) && ::syscall(SYS_gettid) == countedThread.load();
}

void say(const std::string& text) { (void)::syscall(SYS_write, 1, text.data(), text.size()); }

void sayRaw(const char* text) { (void)::syscall(SYS_write, 1, text, std::strlen(text)); }

// Signal-safe number for the previous handler's line.
void sayNumber(unsigned long long value) {
  char digits[24];
  int at = 23;
  digits[at] = 0;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  sayRaw(digits + at);
}

void previousHandler(int signal, siginfo_t* info, void*) {
  const long made = allocations.load();
  counting.store(false);
  sayRaw("previous ");
  sayNumber(static_cast<unsigned>(signal));
  sayRaw(" ");
  sayNumber(reinterpret_cast<unsigned long long>(info != nullptr ? info->si_addr : nullptr));
  sayRaw(" allocations ");
  sayNumber(static_cast<unsigned long long>(made));
  sayRaw("\n");
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigaction(signal, &action, nullptr);
}

void startCounting() {
  countedThread.store(::syscall(SYS_gettid));
  allocations.store(0);
  counting.store(true);
}
}  // namespace

extern "C" void* malloc(size_t size) {
  if (countsHere()) allocations.fetch_add(1);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  if (countsHere()) allocations.fetch_add(1);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* memory, size_t size) {
  if (countsHere()) allocations.fetch_add(1);
  return __libc_realloc(memory, size);
}
extern "C" void free(void* memory) { __libc_free(memory); }

extern "C" __attribute__((noinline)) void crashHelperFault(const char* mode) {
  const std::string m = mode;
  startCounting();
  if (m == "segv" || m == "nested") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (m == "abort") {
    std::abort();
  } else if (m == "fpe") {
    volatile int zero = 0;
    volatile int value = 7 / zero;
    (void)value;
  } else if (m == "trap") {
    __builtin_trap();
  } else if (m == "bus") {
    counting.store(false);
    const std::string path = "/tmp/crash-helper-bus-" + std::to_string(::getpid());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    (void)::ftruncate(fd, 4096);
    auto* mapped = static_cast<volatile char*>(::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
    ::unlink(path.c_str());
    startCounting();
    (void)mapped[4096 + 16];  // past the end of the file
  }
  asm volatile("");
}

extern "C" __attribute__((noinline)) void crashHelperLevel2(const char* mode) {
  crashHelperFault(mode);
  asm volatile("");
}

extern "C" __attribute__((noinline)) void crashHelperLevel1(const char* mode) {
  crashHelperLevel2(mode);
  asm volatile("");
}

extern "C" __attribute__((noinline)) int crashHelperRecurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (pad[0] == 0 && depth < 0) return 0;  // never: the recursion runs until the stack ends
  return crashHelperRecurse(depth + 1) + pad[0];
}

extern "C" __attribute__((noinline)) void crashHelperThrow(const char* mode) {
  const std::string m = mode;
  if (m == "throw-cstring") throw "the text thrown";
  if (m == "throw-string") throw std::string("a string thrown");
  if (m == "throw-runtime") throw std::runtime_error("a runtime error");
  if (m == "throw-int") throw 42;
  if (m == "throw-platform") platform::raise("IllegalStateException", "state %d is wrong", 7);
}

namespace {
void reenterOnNestedCrash() {
  // Another fault reaches the reporter's handler while it records (as when two threads crash at once).
  struct sigaction action {};
  action.sa_sigaction = crash::CRSSignalHandler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigaction(SIGSEGV, &action, nullptr);
  *static_cast<volatile int*>(nullptr) = 2;
}

void* recurseOnThread(void*) {
  crashHelperRecurse(0);
  return nullptr;
}

bool waitForInitialisation() {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  while (!crash::CRSContextIsInitialized()) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 20) return false;
    sched_yield();
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string root = argv[2];
  if (mode == "traced" && ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
    say("ptrace refused\n");
    return 0;
  }
  crashSignal = mode == "abort" || mode.rfind("throw", 0) == 0 ? SIGABRT
                : mode == "fpe"                                ? SIGFPE
                : mode == "trap"                               ? SIGILL
                : mode == "bus"                                ? SIGBUS
                                                               : SIGSEGV;
#if defined(__aarch64__)
  if (mode == "trap") crashSignal = SIGTRAP;
#endif
  // Started before the reporter: blocked in read() while set-up reaches the running threads.
  int gate[2] = {-1, -1};
  std::thread early;
  if (mode == "overflow-early-thread") {
    if (::pipe(gate) != 0) return 2;
    early = std::thread([readEnd = gate[0]] {
      char go = 0;
      if (::read(readEnd, &go, 1) == 1) crashHelperRecurse(0);
    });
  }
  struct sigaction previous {};
  previous.sa_sigaction = previousHandler;
  previous.sa_flags = SA_SIGINFO;
  ::sigaction(crashSignal, &previous, nullptr);

  crash::CRSContextInitData data;
  data.reportPath = root + "/report";
  data.rootPath = root;
  data.documentsPath = root;
  data.sdkVersion = "8.11.0";
  data.host = crash::CRSHostFactsFromSystem();
  if (!crash::CRSContextInitialize(data, crash::CRSContextDefaultSetup()) || !waitForInitialisation()) {
    say("context failed\n");
    return 3;
  }
  if (mode == "traced") {
    struct sigaction current {};
    ::sigaction(SIGSEGV, nullptr, &current);
    say(current.sa_sigaction == crash::CRSSignalHandler ? "handlers installed\n" : "no handlers\n");
    return 0;
  }
  say("function crashHelperFault " + std::to_string(reinterpret_cast<std::uintptr_t>(&crashHelperFault)) + "\n");
  say("function crashHelperLevel1 " + std::to_string(reinterpret_cast<std::uintptr_t>(&crashHelperLevel1)) + "\n");
  say("function crashHelperThrow " + std::to_string(reinterpret_cast<std::uintptr_t>(&crashHelperThrow)) + "\n");
  say("function crashHelperRecurse " + std::to_string(reinterpret_cast<std::uintptr_t>(&crashHelperRecurse)) + "\n");
  if (mode == "nested") crash::CRSProcessSetCrashPathHookForTesting(reenterOnNestedCrash);
  if (mode == "throw-twice-installed") {
    // A second start of the reporter: the terminate handler it replaces is its own.
    if (!crash::CRSContextInitialize(data, crash::CRSContextDefaultSetup()) || !waitForInitialisation()) return 3;
    crashHelperThrow("throw-runtime");
  }
  if (mode == "overflow") {
    auto queue = platform::DispatchQueue::serial("org.example.crash-helper.deep");
    queue->async([] { crashHelperRecurse(0); });
    for (;;) ::pause();
  }
  if (mode == "overflow-thread") {
    std::thread([] { crashHelperRecurse(0); }).join();
  }
  if (mode == "overflow-pthread") {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    if (pthread_create(&thread, &attributes, recurseOnThread, nullptr) != 0) return 5;
    pthread_join(thread, nullptr);
  }
  if (mode == "overflow-dlsym") {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    const auto create = reinterpret_cast<Create>(::dlsym(RTLD_DEFAULT, "pthread_create"));
    pthread_t thread;
    if (create == nullptr || create(&thread, nullptr, recurseOnThread, nullptr) != 0) return 5;
    pthread_join(thread, nullptr);
  }
  if (mode == "overflow-early-thread") {
    (void)::write(gate[1], "g", 1);
    early.join();
  }
  if (mode.rfind("throw", 0) == 0) crashHelperThrow(mode.c_str());
  crashHelperLevel1(mode.c_str());
  say("survived\n");
  return 4;
}
