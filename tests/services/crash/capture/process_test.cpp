/*
 * Takes snapshots of the running test process and reads the written sections back as JSON. The
 * base fixture brings up the crash context in a temporary folder; a snapshot then goes through
 * init, suspend, record, resume and close, in that order. Other tests feed the recorder made-up
 * crash info and a captured register context, or play the kernel's side of an exception message
 * and read the reply. Much of the state is process-wide (context, park timeout, message-send
 * range, exception ports), so tests that change it put it back.
 */
#include "services/crash/capture/process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "services/crash/capture/exception_ports.h"
#include "services/crash/capture/host_unwind.h"
#include "services/crash/capture/mach_exception.h"
#include "services/crash/capture/memory.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/signal_capture.h"
#include "services/crash/capture/thread_park.h"
#include "tests/support/run_loop_wait.h"

// Blocks on fd beneath `depth` extra frames of itself, which gives the unwinder a recursion of
// known length. It must stay out of line, or the frames would merge. The return value is the byte
// read plus the depth.
extern "C" __attribute__((noinline)) int crashTestDeepRecursion(int depth, int fd) {
  if (depth == 0) {
    char byte;
    // A signal that arrives during the wait can end read with EINTR. Waiting again keeps such an
    // interruption from being taken for the release byte.
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    return byte;
  }
  const int result = crashTestDeepRecursion(depth - 1, fd);
  // Leaves something to do after the call, so the recursion cannot become a tail call or a loop
  // that reuses one frame.
  asm volatile("");
  return result + 1;
}

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Base fixture: a context whose report folder lies in a fresh temporary directory, plus the
// memory, parking and unwinding parts that a snapshot relies on. A failed step in SetUp stops the
// test before its body runs.
class CRSProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-process-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the pattern is a writable array.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "report");
    CRSContextInitData data;
    data.reportPath = (root_ / "report").string();
    data.rootPath = root_.string();
    data.documentsPath = root_.string();
    ASSERT_TRUE(CRSContextInitialize(data, setup()));
    // Initialization finishes through the main loop, so the loop has to be run here until the
    // context reports that it is ready.
    ASSERT_TRUE(testsupport::runMainLoopUntil(CRSContextIsInitialized));
    CRSMemoryInit();
    ASSERT_TRUE(CRSThreadParkInit());
    ASSERT_TRUE(CRSHostUnwindInit());
  }
  void TearDown() override { fs::remove_all(root_); }
  // SetUp calls this just before the context is initialized, so an override can also prepare
  // process state that the initializers should find.
  virtual CRSContextSetup setup() { return {}; }
  // A file that is missing or cannot be read gives an empty list, so the caller's size check fails
  // instead of an exception being thrown.
  std::vector<nlohmann::json> read(const std::string& name) const {
    return CRSFileReadSections((root_ / "report" / name).c_str(), false).value_or(std::vector<nlohmann::json>{});
  }
  fs::path root_;
};

// A named thread that blocks on a pipe, optionally deep in recursion or inside a queue's block.
struct Blocked {
  int pipe[2] = {-1, -1};
  // Zero until the thread has started. It is stored after the name is set, so a nonzero value
  // means that the name is in place too.
  std::atomic<pid_t> tid{0};
  // Set once the blocking read has returned, which shows that the thread went on running after it
  // was parked.
  std::atomic<bool> ranAgain{false};
  std::thread thread;
  Blocked(const char* name, int depth) {
    EXPECT_EQ(::pipe(pipe), 0);
    // The lambda keeps the name pointer and `this`, so both must outlive the start of the thread;
    // the callers pass string literals.
    thread = std::thread([this, name, depth] {
      pthread_setname_np(pthread_self(), name);
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
      crashTestDeepRecursion(depth, pipe[0]);
      ranAgain.store(true);
    });
  }
  // Must run before the object is destroyed, because destroying a joinable std::thread ends the
  // process. The pipe is closed after the join, when the thread no longer reads from it.
  void release() {
    char byte = 1;
    EXPECT_EQ(::write(pipe[1], &byte, 1), 1);
    thread.join();
    ::close(pipe[0]);
    ::close(pipe[1]);
  }
};

TEST_F(CRSProcessTest, ALiveSnapshotRecordsEveryThreadAndLetsThemRunAgain) {
  Blocked plain("crs-plain", 0);
  Blocked deep("crs-deep", 40);
  Blocked third("crs-third", 2);
  // The fourth runs a block of a named queue.
  auto queue = platform::DispatchQueue::serial("org.example.snapshot.queue");
  int queuePipe[2];
  ASSERT_EQ(::pipe(queuePipe), 0);
  std::atomic<pid_t> queueTid{0};
  std::promise<void> queueDone;
  queue->async([&] {
    pthread_setname_np(pthread_self(), "crs-queue");
    queueTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    crashTestDeepRecursion(1, queuePipe[0]);
    queueDone.set_value();
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return plain.tid.load() != 0 && deep.tid.load() != 0 && third.tid.load() != 0 && queueTid.load() != 0;
  }));

  CRSFile file;
  ASSERT_TRUE(CRSFileOpenPath(&file, (root_ / "report" / "snapshot.crsrecord").c_str(), false));
  // A loaded machine may be slow to deliver the park signal; every thread here does answer.
  CRSProcessSetParkTimeout(30'000'000'000);
  static CRSProcess process;
  // With no signal context given, the calling thread is still named as the crashed one, and its
  // entry is expected to carry the crashed flag.
  ASSERT_TRUE(CRSProcessInit(&process, CRSCurrentThreadID(), nullptr));
  ASSERT_TRUE(CRSProcessSuspendOthers(&process));
  // The three record calls each write one section, and their order fixes the positions used below:
  // threads at 0, queue labels at 1, thread names at 2.
  ASSERT_TRUE(CRSProcessRecordAllThreads(&process, &file));
  CRSProcessRecordDispatchQueueNames(&process, &file);
  CRSProcessRecordThreadNames(&process, &file);
  // Up to here the other threads stand still, possibly while holding the heap lock, so work that
  // allocates, such as parsing the file, belongs after this line.
  ASSERT_TRUE(CRSProcessResumeOthers(&process));
  CRSProcessSetParkTimeout(kCRSThreadParkTimeoutNanoseconds);
  ASSERT_TRUE(CRSFileClose(&file));

  const auto list = read("snapshot.crsrecord");
  ASSERT_EQ(list.size(), 3u);
  const nlohmann::json& threads = list[0]["threads"];
  const nlohmann::json& labels = list[1]["dispatch_queue_names"];
  const nlohmann::json& names = list[2]["thread_names"];
  // The three arrays run parallel to process.threads, so one index finds a thread's stack, queue
  // label and name.
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(process.threadCount));
  ASSERT_EQ(names.size(), threads.size());
  ASSERT_EQ(labels.size(), threads.size());
  auto indexOf = [&](pid_t tid) {
    for (int i = 0; i < process.threadCount; ++i) {
      if (process.threads[i] == tid) return i;
    }
    return -1;
  };
  // Register keys in their order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : threads[0]["registers"].items()) keys.push_back(key);
  // nlohmann::json sorts object keys by default, so the written order can only be seen in the raw
  // text.
  const std::string text = [&] {
    std::ifstream in(root_ / "report" / "snapshot.crsrecord");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }();
  const std::size_t registers = text.find("\"registers\":{");
  ASSERT_NE(registers, std::string::npos);
  std::vector<std::string> order;
  // Starts right after the 13 characters of the search text. With {"x0":1,"x1":2} it takes x0,
  // jumps to the comma, takes x1 and stops at the brace. This relies on values that contain
  // neither a comma nor a closing brace.
  for (std::size_t at = registers + 13; text[at] == '"' || text[at] == ',';) {
    if (text[at] == ',') ++at;
    const std::size_t end = text.find('"', at + 1);
    order.push_back(text.substr(at + 1, end - at - 1));
    at = text.find_first_of(",}", end);
    if (text[at] == '}') break;
  }
  std::vector<std::string> expected;
  for (int i = 0; i <= 28; ++i) expected.push_back("x" + std::to_string(i));
  for (const char* k : {"fp", "sp", "lr", "pc", "cpsr"}) expected.push_back(k);
  EXPECT_EQ(order, expected);

  const int deepIndex = indexOf(deep.tid.load());
  ASSERT_GE(deepIndex, 0);
  EXPECT_EQ(names[deepIndex], "crs-deep");
  EXPECT_EQ(names[indexOf(plain.tid.load())], "crs-plain");
  EXPECT_EQ(names[indexOf(third.tid.load())], "crs-third");
  EXPECT_EQ(names[indexOf(queueTid.load())], "crs-queue");
  EXPECT_EQ(labels[indexOf(queueTid.load())], "org.example.snapshot.queue");
  // A thread that runs no queue block still has an entry, an empty one, which keeps the indexes
  // aligned.
  EXPECT_EQ(labels[deepIndex], "");
  // The deep thread: 10 frames of the recursion, then the rest; the repeat recorded.
  const nlohmann::json& deepThread = threads[deepIndex];
  // Depth 40 leaves forty return addresses at the same call site. Ten stay in the stack trace and
  // the remaining thirty or more are only counted, so a deep recursion does not crowd out the
  // frames below it.
  ASSERT_TRUE(deepThread.contains("repeated_pc"));
  const auto repeated = deepThread["repeated_pc"].get<std::uint64_t>();
  EXPECT_GE(deepThread["repeat_count"].get<std::uint64_t>(), 30u);
  int runs = 0;
  for (const auto& pc : deepThread["stacktrace"]) runs += pc.get<std::uint64_t>() == repeated ? 1 : 0;
  EXPECT_EQ(runs, 10);
  EXPECT_GT(deepThread["stacktrace"].size(), 12u);  // frames after the recursion follow
  // Every other thread has a stack; the current one is marked crashed (it was named so).
  for (const auto& thread : threads) EXPECT_FALSE(thread["stacktrace"].empty());
  EXPECT_TRUE(threads[indexOf(CRSCurrentThreadID())].value("crashed", false));

  plain.release();
  deep.release();
  third.release();
  char byte = 1;
  ASSERT_EQ(::write(queuePipe[1], &byte, 1), 1);
  EXPECT_EQ(queueDone.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(plain.ranAgain.load());
  EXPECT_TRUE(deep.ranAgain.load());
  EXPECT_TRUE(third.ranAgain.load());
  ::close(queuePipe[0]);
  ::close(queuePipe[1]);
}

TEST_F(CRSProcessTest, RuntimeSectionReadsCrashInfoAndTheSelectorFromInjectedAddresses) {
  // A crash-info record (56 bytes: version, message pointer, ...) in a registered image node.
  static const char message[] = "assertion failed (12345678-1234-1234-1234-123456789abc) in (short)";
  alignas(8) static std::uint8_t record[kCRSCrashInfoSize] = {};
  const std::uint32_t version = 5;
  const auto messagePointer = reinterpret_cast<std::uint64_t>(message);
  std::memcpy(record, &version, 4);
  // The message pointer sits at offset 8 of the record, and the version takes the first four
  // bytes.
  std::memcpy(record + 8, &messagePointer, 8);
  alignas(8) static std::uint8_t newer[kCRSCrashInfoSize] = {};
  const std::uint32_t tooNew = 6;
  std::memcpy(newer, &tooNew, 4);
  std::memcpy(newer + 8, &messagePointer, 8);
  CRSContextWritable* writable = CRSContextWritableGet();
  // The context is shared by the whole process, so both slots are cleared again after the
  // recording; otherwise they would keep pointing at these records.
  writable->binaryImages.nodes[kCRSBinaryImageSlots - 1].crashInfo = reinterpret_cast<std::uint64_t>(record);
  writable->binaryImages.nodes[kCRSBinaryImageSlots - 2].crashInfo = reinterpret_cast<std::uint64_t>(newer);

  // A made-up message-send routine that contains the crashed pc, with the selector in x1.
  static const char selector[] = "viewDidLoad";
  ucontext_t context{};
  ASSERT_EQ(::getcontext(&context), 0);
  CRSArm64Registers registers;
  CRSHostRegistersFromContext(&context, &registers);
  // The range begins ten bytes before the captured pc, so the pc falls inside it and the selector
  // register is looked at.
  CRSProcessSetMessageSendRange(registers.pc - 10);
#if defined(__x86_64__)
  // DWARF numbers rax as 0 and rdx as 1 on x86-64, so rdx takes the place of x1.
  context.uc_mcontext.gregs[REG_RDX] = reinterpret_cast<greg_t>(selector);  // x1 in DWARF order
#elif defined(__aarch64__)
  context.uc_mcontext.regs[1] = reinterpret_cast<std::uint64_t>(selector);
#endif
  CRSFile file;
  ASSERT_TRUE(CRSFileOpenPath(&file, (root_ / "report" / "runtime.crsrecord").c_str(), false));
  static CRSProcess process;
  ASSERT_TRUE(CRSProcessInit(&process, CRSCurrentThreadID(), &context));
  CRSProcessRecordRuntimeInfo(&process, &file);
  ASSERT_TRUE(CRSFileClose(&file));
  CRSProcessSetMessageSendRange(0);
  writable->binaryImages.nodes[kCRSBinaryImageSlots - 1].crashInfo = 0;
  writable->binaryImages.nodes[kCRSBinaryImageSlots - 2].crashInfo = 0;

  const auto list = read("runtime.crsrecord");
  ASSERT_EQ(list.size(), 1u);
  const nlohmann::json& runtime = list[0]["runtime"];
  EXPECT_EQ(runtime["objc_selector"], "viewDidLoad");
  ASSERT_EQ(runtime["crash_info_entries"].size(), 1u);  // version 6 is left out
  // Messages are stored as hex. The UUID in parentheses is masked, while the shorter parenthesized
  // word stays readable.
  EXPECT_EQ(CRSFileHexDecodeString(runtime["crash_info_entries"][0].get<std::string>().c_str()),
            "assertion failed (********-****-****-****-************) in (short)");
}

TEST(CRSProcessRulesTest, RedactionAndSignalNames) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"x (12345678-1234-1234-1234-123456789abc) y", "x (********-****-****-****-************) y"},
      {"(short) (12345678-1234-1234-1234-123456789abc)", "(short) (********-****-****-****-************)"},
      {"(12345678-1234-1234-1234-123456789abcd)", "(12345678-1234-1234-1234-123456789abcd)"},
      {"no parentheses", "no parentheses"},
      {"(unclosed 12345678-1234-1234-1234-123456789abc", "(unclosed 12345678-1234-1234-1234-123456789abc"},
  };
  // Redaction works in place and keeps the length, so it needs a writable copy of the text. An
  // extra digit or a missing closing parenthesis leaves the text as it was.
  for (const Case& c : cases) {
    std::string text = c.text;
    CRSRedactUUID(text.data());
    EXPECT_EQ(text, c.redacted);
  }
  // The reported numbers follow Darwin, not the host: SIGBUS is 10 and SIGSYS is 12, where Linux
  // on x86-64 and arm64 has 7 and 31. A signal outside the handled set gives 0 and UNKNOWN.
  struct Signal {
    int signal;
    unsigned reported;
    const char* name;
  } signals[] = {{SIGABRT, 6, "SIGABRT"}, {SIGBUS, 10, "SIGBUS"}, {SIGFPE, 8, "SIGFPE"}, {SIGILL, 4, "SIGILL"},
                 {SIGSEGV, 11, "SIGSEGV"}, {SIGSYS, 12, "SIGSYS"}, {SIGTRAP, 5, "SIGTRAP"}, {SIGKILL, 0, "UNKNOWN"}};
  for (const Signal& s : signals) {
    EXPECT_EQ(CRSSignalReportedNumber(s.signal), s.reported);
    EXPECT_STREQ(CRSSignalName(s.signal), s.name);
  }
  EXPECT_STREQ(kCRSHandledSignals[0].name, "SIGABRT");
  EXPECT_STREQ(kCRSHandledSignals[6].name, "SIGTRAP");
}

// Adds signal and exception-port handling to the base fixture, with earlier port registrations for
// the reporter to save and later restore.
class CRSMachExceptionTest : public CRSProcessTest {
 protected:
  CRSContextSetup setup() override {
    // Ports registered before the reporter: one for bad access and arithmetic, one for breakpoints.
    EXPECT_TRUE(CRSPortAllocate(&previousPort_));
    // A mask has one bit per exception number: 0x2 is exception 1 and 0x8 is exception 3. Behavior
    // 1 and flavor 7 differ from the reporter's own values, so a restore can be recognized.
    EXPECT_TRUE(CRSTaskSetExceptionPorts(::getpid(), 0x2 | 0x8, previousPort_, 1, 7));
    EXPECT_TRUE(CRSTaskSetExceptionPorts(::getpid(), 0x40, previousPort_ + 1000, 3, 1));
    CRSContextSetup s;
    s.signalInit = CRSSignalInitialize;
    s.machExceptionInit = CRSMachExceptionInit;
    return s;
  }
  void TearDown() override {
    CRSPortDeallocate(previousPort_);
    CRSSignalSafeInstallPreexistingHandlers(-1, nullptr, nullptr);
    CRSProcessTest::TearDown();
  }
  // The fake kernel: sends the request to the registered port and reads the reply.
  CRSExceptionReply deliver(pid_t task, std::int32_t exception, std::int64_t code) {
    CRSExceptionRequest request{};
    request.header.bits = 0x1513;
    // The size in the header leaves out the trailer, although the whole structure is sent.
    request.header.size = sizeof(request) - sizeof(request.trailer);
    request.header.remotePort = 4242;
    request.header.id = 2405;
    request.descriptorCount = 2;
    request.thread.name = static_cast<CRSPortName>(CRSCurrentThreadID());
    request.task.name = static_cast<CRSPortName>(task);
    request.exception = exception;
    request.codeCount = 2;
    request.codes[0] = code;
    request.codes[1] = 0x10;
    // Looked up once and kept for the reply: a successful delivery puts the saved ports back, so a
    // second lookup would then find a different port.
    const CRSPortName port = CRSTaskExceptionPortFor(::getpid(), 0x2);
    EXPECT_TRUE(CRSPortSend(port, &request, sizeof(request)));
    CRSExceptionReply reply{};
    EXPECT_EQ(CRSPortReceiveReply(port, &reply, sizeof(reply)), static_cast<long>(kCRSExceptionReplySize));
    return reply;
  }
  CRSPortName previousPort_ = 0;
};

TEST_F(CRSMachExceptionTest, TheServerAnswersTheFakeKernelAndRestoresTheSavedPorts) {
  std::uint32_t behavior = 0, flavor = 0;
  const CRSPortName registered = CRSTaskExceptionPortFor(::getpid(), 0x2, &behavior, &flavor);
  ASSERT_NE(registered, previousPort_);
  EXPECT_EQ(behavior, kCRSExceptionBehavior);
  EXPECT_EQ(flavor, kCRSThreadStateNone);
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x1000), registered);  // guard bit is in the mask
  // Bad access and arithmetic were registered together and count as one entry; breakpoints make
  // the second.
  EXPECT_EQ(CRSContextReadOnlyGet()->machException.originalPorts.count, 2u);

  // Another task: failure, nothing recorded, the reporter stays registered.
  CRSExceptionReply reply = deliver(::getpid() + 100000, 1, 1);
  EXPECT_EQ(reply.header.size, kCRSExceptionReplySize);
  EXPECT_EQ(reply.header.id, 2405 + 100);
  // The low five bits hold the right for the remote port, here 0x13, and the reply keeps just
  // those.
  EXPECT_EQ(reply.header.bits, 0x1513u & 0x1F);
  EXPECT_EQ(reply.header.remotePort, 4242u);
  EXPECT_EQ(reply.returnCode, kCRSReturnFailure);
  EXPECT_FALSE(fs::exists(root_ / "report" / "mach_exception.crsrecord"));
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x2), registered);

  // This task: recorded, success, the saved ports are back.
  reply = deliver(::getpid(), 1, 1);
  EXPECT_EQ(reply.header.id, 2405 + 100);
  EXPECT_EQ(reply.returnCode, kCRSReturnSuccess);
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x2, &behavior, &flavor), previousPort_);
  EXPECT_EQ(behavior, 1u);
  EXPECT_EQ(flavor, 7u);
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x8), previousPort_);
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x40), previousPort_ + 1000);
  // Nothing was registered for this bit before the reporter, so restoring leaves it without a
  // port.
  EXPECT_EQ(CRSTaskExceptionPortFor(::getpid(), 0x4), kCRSPortNull);
  const auto list = read("mach_exception.crsrecord");
  ASSERT_EQ(list.size(), 7u);
  const nlohmann::json& mach = list[0]["mach_exception"];
  EXPECT_EQ(mach["exception"], 1);
  EXPECT_EQ(mach["codes"], nlohmann::json::parse("[1,16]"));
  EXPECT_EQ(mach["name"], "EXC_BAD_ACCESS");
  EXPECT_EQ(mach["code_name"], "KERN_INVALID_ADDRESS");
  EXPECT_EQ(mach["original_ports"], 2);
  EXPECT_EQ(list[1].begin().key(), "threads");
  // The thread the message named was recorded as the crashed one.
  bool crashed = false;
  for (const auto& thread : list[1]["threads"]) crashed |= thread.value("crashed", false);
  EXPECT_TRUE(crashed);
  EXPECT_STREQ(CRSMachExceptionName(12), "EXC_GUARD");
  // Numbers without a known name give null, and a code is named in the context of its exception: 1
  // has no name under exception 3.
  EXPECT_EQ(CRSMachExceptionName(4), nullptr);
  EXPECT_STREQ(CRSMachExceptionCodeName(1, 2), "KERN_PROTECTION_FAILURE");
  EXPECT_EQ(CRSMachExceptionCodeName(3, 1), nullptr);
}

}  // namespace
