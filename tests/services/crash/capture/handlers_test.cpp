/*
 * Exercises the signal, exception and utility code of crash capture inside the test process. The
 * fixture gives its tests a temporary root, initializes the context there and waits for it on the
 * main loop, because the tests look for records and markers under that root. Records are checked
 * by parsing them back into JSON sections, read from a file or through a pipe. Signal actions, the
 * terminate handler and the warning handler belong to the whole process, so a test that replaces
 * one puts it back before later tests run.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "services/crash/capture/console.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/host_unwind.h"
#include "services/crash/capture/memory.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/signal_capture.h"
#include "services/crash/capture/thread_park.h"
#include "services/crash/capture/utilities.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Collected in a global because captureWarning is a plain function with no state of its own; a
// test clears it before installing the handler.
std::vector<std::string> warnings;
void captureWarning(const std::string& message) { warnings.push_back(message); }

// Only its address matters: it differs from the reporter's handler, and SIGSYS is not raised while
// it is installed.
void foreignHandler(int) {}

class CRSHandlersTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-handlers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // All paths point to the same directory, so the records and the marker file are found directly
    // under root_.
    CRSContextInitData data;
    data.reportPath = root_.string();
    data.rootPath = root_.string();
    data.documentsPath = root_.string();
    CRSContextSetup setup;
    setup.signalInit = CRSSignalInitialize;
    ASSERT_TRUE(CRSContextInitialize(data, setup));
    // A true result from CRSContextInitialize does not mean the context is ready. The main loop
    // has to run until it reports so, and only then are memory, parking and unwinding initialized.
    ASSERT_TRUE(testsupport::runMainLoopUntil(CRSContextIsInitialized));
    CRSMemoryInit();
    ASSERT_TRUE(CRSThreadParkInit());
    ASSERT_TRUE(CRSHostUnwindInit());
  }
  void TearDown() override {
    // Whatever happened, the handlers that were there before (the sanitizers') come back.
    (void)CRSSignalSafeInstallPreexistingHandlers(-1, nullptr, nullptr);
    // The directory goes last, after the reporter's handlers have been replaced.
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(CRSHandlersTest, CheckHandlersNamesForeignOnesAndASignalWithoutInformationWritesErrnoAndTime) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(CRSSignalCheckHandlers(), 0);
  struct sigaction foreign {};
  foreign.sa_handler = foreignHandler;
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGSYS, &foreign, &saved), 0);
  EXPECT_EQ(CRSSignalCheckHandlers(), 1);
  ASSERT_EQ(::sigaction(SIGSYS, &saved, nullptr), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Vadizeridar] The signal SIGSYS has a non-Vadizeridar handler ("), std::string::npos) << err;
  EXPECT_NE(err.find("test_services_crash_capture)"), std::string::npos) << err;  // the image holding it
  EXPECT_NE(err.find(").  This will interfere with reporting.\n"), std::string::npos) << err;

  errno = 0;
  // The handler is called as an ordinary function, with no signal information or context, so it
  // returns here and the test can read what it wrote.
  CRSSignalHandler(SIGTRAP, nullptr, nullptr);
  const auto list = CRSFileReadSections((root_ / "signal.crsrecord").c_str(), false);
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 2u);
  std::vector<std::string> keys;
  // Only the keys are compared, since the values differ from run to run; sorting makes the check
  // independent of their order.
  for (const auto& [key, value] : (*list)[0]["signal"].items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"errno", "time"}));
  EXPECT_EQ((*list)[1].begin().key(), "threads");
  EXPECT_TRUE(fs::exists(root_ / "previously-crashed"));
  // The reporter's handlers are gone afterwards.
  struct sigaction current {};
  // With a null new action, sigaction() only reports the current one.
  ASSERT_EQ(::sigaction(SIGTRAP, nullptr, &current), 0);
  EXPECT_NE(current.sa_sigaction, &CRSSignalHandler);
}

TEST_F(CRSHandlersTest, ExceptionSectionsCustomExceptionsAndTheTerminateCheck) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  CRSFile file;
  // Nothing reads until both records are written, so they must fit in the pipe's buffer. The read
  // loop ends only once the write end is closed, which it relies on CRSFileClose to do.
  ASSERT_TRUE(CRSFileInitWithDescriptor(&file, fds[1], false));
  CRSStackFrame frame;
  frame.address = 0x1234;
  frame.symbol = "main";
  frame.offset = 4;
  frame.library = "/usr/bin/app";
  frame.lineNumber = 12;
  ASSERT_TRUE(CRSExceptionWrite(&file, CRSExceptionTypeCustom, "Name", "why", {frame}));
  ASSERT_TRUE(CRSExceptionWrite(&file, CRSExceptionTypeCustom, "Bare", "", {}));
  ASSERT_TRUE(CRSFileClose(&file));
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  const auto list = CRSFileParseSections(text);
  ASSERT_EQ(list.size(), 2u);
  const nlohmann::json& first = list[0]["exception"];
  EXPECT_EQ(first["type"], "custom");
  EXPECT_EQ(first["name"], CRSDataHex("Name"));
  EXPECT_EQ(first["reason"], CRSDataHex("why"));
  ASSERT_EQ(first["frames"].size(), 1u);
  EXPECT_EQ(first["frames"][0]["pc"], 0x1234);
  EXPECT_EQ(first["frames"][0]["symbol"], CRSDataHex("main"));
  EXPECT_EQ(first["frames"][0]["library"], CRSDataHex("/usr/bin/app"));
  // The frame was given no file, so the key is absent rather than empty.
  EXPECT_FALSE(first["frames"][0].contains("file"));
  EXPECT_EQ(first["frames"][0]["line"], 12);
  EXPECT_FALSE(list[1]["exception"].contains("frames"));
  // The custom type is 4, as the writer's output below shows; 3 and 9, on either side of it, have
  // no name.
  EXPECT_STREQ(CRSExceptionTypeName(3), "unknown");
  EXPECT_STREQ(CRSExceptionTypeName(9), "unknown");

  // Custom exceptions go to the storage's writer, never to the fatal record.
  std::vector<std::string> custom;
  // The lambda refers to a local vector, so the writer must be cleared before this test returns.
  CRSExceptionSetCustomWriter([&](int type, const std::string& name, const std::string& reason,
                                  const std::vector<CRSStackFrame>&) {
    custom.push_back(std::to_string(type) + " " + name + " " + reason);
  });
  CRSExceptionRecord(CRSExceptionTypeCustom, "Model", "", {});
  CRSExceptionSetCustomWriter(nullptr);
  // Type 4, the name, then an empty reason, which leaves the trailing space.
  EXPECT_EQ(custom, std::vector<std::string>{"4 Model "});
  EXPECT_FALSE(fs::exists(root_ / "exception.crsrecord"));

  // The terminate check warns while someone else's handler is installed.
  warnings.clear();
  CRSSetConsoleWarningHandler(captureWarning);
  // True means a foreign terminate handler was found; the fixture's setup passes only the signal
  // initializer.
  EXPECT_TRUE(CRSExceptionCheckHandlers());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Warning: std::get_terminate is '", 0), 0u) << warnings[0];
  const std::terminate_handler previous = std::set_terminate(CRSTerminateHandler);
  EXPECT_FALSE(CRSExceptionCheckHandlers());
  std::set_terminate(previous);
  CRSSetConsoleWarningHandler(nullptr);
  // A type name as typeid gives it, without the _Z prefix of a mangled function.
  EXPECT_EQ(CRSDemangleCppSymbol("St13runtime_error"), "std::runtime_error");
  EXPECT_EQ(CRSDemangleCppSymbol("not mangled"), "not mangled");
}

TEST(CRSUtilitiesTest, FilesUUIDsMarksDelaysAndImageNames) {
  char pattern[] = "/tmp/crs-util-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(CRSRemoveFileIfPresent(pattern));
  EXPECT_TRUE(CRSRemoveFileIfPresent(pattern));  // already gone
  // A file under /proc cannot be unlinked, which makes this a real failure rather than an absent
  // file.
  EXPECT_FALSE(CRSRemoveFileIfPresent("/proc/self/status"));
  const std::string a = CRSNewUUIDString(), b = CRSNewUUIDString();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // 32 hex digits and 4 hyphens make 36 characters; index 8 is the first hyphen and index 14 the
  // version digit, 4 for random UUIDs.
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[14], '4');
  const std::uint64_t mark = CRSProfilingMarkStart();
  EXPECT_GE(CRSProfilingMarkEnd(mark), 0.0);
  bool ran = false;
  CRSRunBlockAfterDelay(0.01, platform::DispatchQueue::main(), [&ran] { ran = true; });
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return ran; }));
  std::string symbol, path;
  // One byte past the start, so the lookup has to find the function containing the address, not an
  // exact match.
  CRSImageNameForAddress(reinterpret_cast<std::uint64_t>(&CRSNewUUIDString) + 1, [&](const char* s, const char* p) {
    symbol = s != nullptr ? s : "(null)";
    path = p != nullptr ? p : "(null)";
  });
  EXPECT_NE(symbol.find("CRSNewUUIDString"), std::string::npos) << symbol;
  EXPECT_NE(path, "(null)");
  // No image holds address 16. The strings still carry the previous result, so reading "(null)"
  // also proves that the callback ran.
  CRSImageNameForAddress(16, [&](const char* s, const char* p) {
    symbol = s != nullptr ? s : "(null)";
    path = p != nullptr ? p : "(null)";
  });
  EXPECT_EQ(symbol, "(null)");
  EXPECT_EQ(path, "(null)");
}

}  // namespace
