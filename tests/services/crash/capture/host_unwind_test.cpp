/*
 * Checks the unwinder against a thread's own backtrace(), and the DWARF parser against the
 * eh_frame of the running executable. DeepThread starts a thread that descends through exported
 * functions into crashTestLeaf, which records its trace, publishes its id and blocks on a pipe.
 * The test waits for that, parks the thread, unwinds the saved context and resumes it before
 * comparing the two traces. Other tests cover a park that gets no answer, and check that C++
 * exceptions stay with the runtime's unwinder once libunwind is loaded.
 */
#include "services/crash/capture/host_unwind.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/crash/capture/binary_images.h"
#include "services/crash/capture/loader.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/thread_park.h"
#include "tests/support/run_loop_wait.h"

// Declared without its real parameters because only its address is taken; it is never called from
// here.
extern "C" void _Unwind_RaiseException();

namespace {

using namespace crash;

// Both traces are cut at this depth. They are compared from the outermost frame, so the whole
// stack has to fit; the thread is only a few calls deep.
constexpr int kCaptureFrames = 64;
struct DeepThread;

}  // namespace

// Exported (the test links with -rdynamic) so the unwound stack names them.
extern "C" __attribute__((noinline)) void crashTestLeaf(DeepThread* self);
// The empty asm after the call keeps it from becoming a tail call, which would remove this frame
// from the stack. The levels below use the same means.
extern "C" __attribute__((noinline)) void crashTestLevel3(DeepThread* self) {
  crashTestLeaf(self);
  asm volatile("");
}
extern "C" __attribute__((noinline)) void crashTestLevel2(DeepThread* self) {
  crashTestLevel3(self);
  asm volatile("");
}
extern "C" __attribute__((noinline)) void crashTestLevel1(DeepThread* self) {
  crashTestLevel2(self);
  asm volatile("");
}

namespace {

// A thread that records its own backtrace() deep in known functions, then blocks on a pipe there.
struct DeepThread {
  // The leaf reads from wake[0]; the destructor writes to wake[1].
  int wake[2] = {-1, -1};
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ready{false};
  void* trace[kCaptureFrames] = {};
  int traceCount = 0;
  std::thread thread;

  DeepThread();
  // The byte ends the leaf's read, and the descriptors are closed only after the join, when the
  // thread can no longer use them. A thread still parked at this point would never finish the
  // join.
  ~DeepThread() {
    char byte = 1;
    EXPECT_EQ(::write(wake[1], &byte, 1), 1);
    thread.join();
    ::close(wake[0]);
    ::close(wake[1]);
  }
};

DeepThread::DeepThread() {
  // The pipe has to exist before the thread starts, since the leaf reads from it.
  EXPECT_EQ(::pipe(wake), 0);
  thread = std::thread([this] { crashTestLevel1(this); });
}

}  // namespace

extern "C" void crashTestLeaf(DeepThread* self) {
  self->traceCount = ::backtrace(self->trace, kCaptureFrames);
  self->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  // Stored last: whoever sees ready as true also sees the trace and the thread id written before
  // it.
  self->ready.store(true);
  char byte;
  // A signal can interrupt the read with EINTR; the loop keeps the thread in this function until
  // the byte arrives.
  while (::read(self->wake[0], &byte, 1) < 0 && errno == EINTR) {
  }
  asm volatile("");
}

namespace {

std::string symbolOf(std::uint64_t pc) {
  Dl_info info{};
  char address[32];
  std::snprintf(address, sizeof(address), "%#llx ", static_cast<unsigned long long>(pc));
  // A return address points behind its call, and if the call ends a function that is already the
  // next symbol. One byte back lies within the call. Without a symbol the address alone is
  // returned.
  if (::dladdr(reinterpret_cast<void*>(pc - 1), &info) == 0 || info.dli_sname == nullptr) return address;
  return address + std::string(info.dli_sname);
}

TEST(CRSHostUnwindTest, AParkedThreadUnwindsLikeItsOwnBacktrace) {
  ASSERT_TRUE(CRSThreadParkInit());
  ASSERT_TRUE(CRSHostUnwindInit());
  DeepThread deep;
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return deep.ready.load(); }));
  // The thread may still be on its way into read(); parking works wherever it is.
  CRSParkedThread* parked = CRSThreadPark(deep.tid.load(), 10'000'000'000);
  ASSERT_NE(parked, nullptr);
  ASSERT_TRUE(parked->parked);
  std::uint64_t pcs[kCaptureFrames];
  // The frames and registers are copied into locals while the thread stands still; the parked
  // record is not used after the resume.
  const std::size_t count = CRSHostUnwind(&parked->context, pcs, kCaptureFrames);
  CRSArm64Registers registers;
  CRSHostRegistersFromContext(&parked->context, &registers);
  CRSThreadResume(parked);

  ASSERT_GT(count, 5u);
  EXPECT_EQ(pcs[0], registers.pc);
  // From the leaf's caller on, both traces hold the same return addresses: compare from the outermost
  // frame inwards. Only the frames inside the leaf (its call of backtrace(), or of read()) differ.
  ASSERT_GT(deep.traceCount, 4);
  int matched = 0;
  // The indexes are counts, so the unsigned values can run down to 0. With 9 unwound frames and 8
  // recorded ones, pcs[8] is compared with trace[7] first, then pcs[7] with trace[6].
  for (std::size_t i = count, j = static_cast<std::size_t>(deep.traceCount); i > 0 && j > 0; --i, --j) {
    if (pcs[i - 1] != reinterpret_cast<std::uint64_t>(deep.trace[j - 1])) break;
    ++matched;
  }
  std::string dump;
  for (std::size_t i = 0; i < count; ++i) dump += symbolOf(pcs[i]) + "\n";
  dump += "--\n";
  for (int i = 0; i < deep.traceCount; ++i) dump += symbolOf(reinterpret_cast<std::uint64_t>(deep.trace[i])) + "\n";
  // Up to two of the innermost recorded frames may differ: of 8, at least 6 must match.
  EXPECT_GE(matched, deep.traceCount - 2) << dump;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back(symbolOf(pcs[i]));
  auto has = [&](const char* part) {
    for (const auto& n : names) {
      if (n.find(part) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("crashTestLeaf"));
  EXPECT_TRUE(has("crashTestLevel3"));
  EXPECT_TRUE(has("crashTestLevel1"));
}

TEST(CRSHostUnwindTest, AThreadThatDoesNotAnswerIsReportedWithAZeroState) {
  ASSERT_TRUE(CRSThreadParkInit());
  // A thread id that does not exist in this process.
  CRSParkedThread* parked = CRSThreadPark(0x7ffffff0, 50'000'000);
  // A park without an answer still yields a record; its parked flag tells the difference, and the
  // record is handed to CRSThreadResume like any other.
  ASSERT_NE(parked, nullptr);
  EXPECT_FALSE(parked->parked);
  const ucontext_t zero{};
  EXPECT_EQ(std::memcmp(&parked->context, &zero, sizeof(zero)), 0);
  CRSThreadResume(parked);
  EXPECT_EQ(CRSThreadPark(static_cast<pid_t>(::syscall(SYS_gettid)), 1000), nullptr);  // never the caller
}

TEST(CRSHostUnwindTest, CxxExceptionsKeepTheRuntimeUnwinder) {
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&_Unwind_RaiseException), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  auto runtime = [](const std::string& library) {
    // The C++ runtime's unwinder, or a sanitizer's interceptor in front of it; never libunwind.
    return library.find("libunwind") == std::string::npos &&
           (library.find("libgcc_s") != std::string::npos || library.find("san") != std::string::npos);
  };
  EXPECT_TRUE(runtime(info.dli_fname)) << info.dli_fname;
  // Also once libunwind is loaded.
  ASSERT_TRUE(CRSHostUnwindInit());
  // This lookup follows the global search order, so it would show libunwind's definition if
  // loading it had put that one in front.
  void* global = ::dlsym(RTLD_DEFAULT, "_Unwind_RaiseException");
  ASSERT_NE(::dladdr(global, &info), 0);
  EXPECT_TRUE(runtime(info.dli_fname)) << info.dli_fname;
  // An exception thrown through capture-linked code reaches its handler.
  bool caught = false;
  try {
    // The callback throws, so the exception has to unwind through the frames of
    // CRSDataEnumerateRanges to reach the handler.
    CRSDataEnumerateRanges("data", [](std::string_view) { throw std::runtime_error("through"); });
  } catch (const std::runtime_error& error) {
    caught = std::string(error.what()) == "through";
  }
  EXPECT_TRUE(caught);
}

TEST(CRSHostUnwindTest, TheCfiParserReadsThisProgramsOwnEhFrame) {
  char pattern[] = "/tmp/crs-cfi-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = pattern;
  CRSContextInitData data;
  data.reportPath = root.string();
  data.rootPath = root.string();
  ASSERT_TRUE(CRSContextInitialize(data));
  ASSERT_TRUE(testsupport::runMainLoopUntil(CRSContextIsInitialized));

  CRSBinaryImageDetails details;
  ASSERT_TRUE(CRSBinaryImageExecutableDetails(&details));
  ASSERT_NE(details.ehFrame, 0u);
  // Zeroed registers are enough, because the context only serves the readers and the parser here;
  // no frame is unwound.
  CRSArm64Registers registers{};
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers));
  int accepted = 0, refused = 0, parsed = 0;
  std::uint64_t cursor = details.ehFrame;
  // The bound ends the walk even if no terminating zero length turns up.
  for (int guard = 0; guard < 200000; ++guard) {
    // The parser takes the address of the length field, while the cursor moves past it. The length
    // counts from the id onwards, so adding it to the cursor leads to the next entry.
    const std::uint64_t entry = cursor;
    std::uint64_t length = 0;
    ASSERT_TRUE(CRSReadDwarfLength(&context, &cursor, &length));
    if (length == 0) break;
    std::uint32_t id = 0;
    std::uint64_t idCursor = cursor;
    ASSERT_TRUE(CRSReadU32(&context, &idCursor, &id));
    cursor += length;
    if (id == 0) continue;  // a CIE
    CRSDwarfCFIRecord record;
    ASSERT_TRUE(CRSDwarfParseFDERecord(&context, entry, &record)) << std::hex << entry;
    ++parsed;
    CRSDwarfState state{};
    // The CIE's instructions set the initial rules, and the FDE's then continue on the same state.
    // The huge limit lets the CIE's run to their end, whereas the FDE's are bound by the size of
    // the function; if the CIE is refused, the FDE is not tried.
    const bool ok = CRSDwarfInstructionsEnumerate(&context, record.cie.instructions, record.cie.instructionsLength,
                                                  &record.cie, &state, 0x7FFFFFFFFFFFFFFFull) &&
                    CRSDwarfInstructionsEnumerate(&context, record.fde.instructions, record.fde.instructionsLength,
                                                  &record.cie, &state, record.fde.rangeSize);
    (ok ? accepted : refused)++;
  }
  EXPECT_GT(parsed, 100);
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 0);  // functions with several epilogues remember and restore their state
  std::ifstream in(root / "sdk.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  // Opcode 0xa, DW_CFA_remember_state, has to be reported as known but unimplemented; no opcode in
  // this program may count as unrecognized.
  EXPECT_NE(log.find("Error: Unimplemented DWARF instruction 0xa\n"), std::string::npos);
  EXPECT_EQ(log.find("Unrecognized DWARF instruction"), std::string::npos);
  std::filesystem::remove_all(root);
}

}  // namespace
