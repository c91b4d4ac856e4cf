/*
 * Starts the crash context inside the test process against a fresh temporary folder, then checks
 * the paths and limits it holds, the metadata record and internal log on disk, and the crash flag.
 * A start can return before its memory is protected, so the tests run the main loop until
 * `protectedNow` holds before they look at the final state. The context is reached through global
 * functions, so it is shared by the whole process and every fixture test starts it again with its
 * own folder. Host facts are checked on fixed inputs and through a device override that is reset
 * afterwards. The check that needs a process without a context runs in a helper program.
 */
#include "services/crash/capture/context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/system/device.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/record_file.h"
#include "tests/services/crash/capture/helper_child.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// The root holds the crash flag file and the folder beneath it holds the records and the log of
// one run. A new root per test keeps the files of one start apart from those of the next.
class CRSContextTest : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/crs-context-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    report_ = root_ / "reports" / "run-1";
    fs::create_directories(report_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The limits given here come back under other names in the first test: 8 as
  // `maxCustomExceptions` and `errorsMaxCount`, 64000 as `logMaxSize`, 64 as `userKeyMax`.
  CRSContextInitData data() const {
    CRSContextInitData d;
    d.reportPath = report_.string();
    d.rootPath = root_.string();
    d.sessionId = "session-1";
    d.betaToken = "";
    d.maxCustomExceptions = 8;
    d.logBufferSize = 64000;
    d.maxCustomKeys = 64;
    d.sdkVersion = "8.11.0";
    d.documentsPath = root_.string();
    d.host = {"pc-model", "x86_64", "6.1.0-test", "6.1.0", "ios", "en_GB"};
    // The slash is deliberate input: the metadata must show it as an underscore. The null last
    // field must be written as JSON null, not left out.
    d.application = {"org.example/listen", "42", "1.2", nullptr};
    return d;
  }
  // Used as the predicate for the main loop wait. The null check has to stand before the load of
  // `isProtected`, since the allocator is reached through a pointer.
  static bool protectedNow() {
    CRSAllocator* allocator = CRSContextAllocator();
    return CRSContextIsInitialized() && allocator != nullptr && allocator->isProtected.load();
  }
  // A file that cannot be opened gives an empty string and no error.
  static std::string contents(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  fs::path report_;
};

TEST_F(CRSContextTest, InitialisationFillsPathsWritesMetadataAndProtects) {
  CRSContextSetup setup;
  int executableWrites = 0;
  // Supplies the fourth metadata section with one known key, so that the record can be compared
  // exactly. The counter shows that a start calls it once.
  setup.writeExecutable = [&executableWrites](CRSFile* file) {
    ++executableWrites;
    CRSFileBeginSection(file, kCRSSectionExecutable);
    CRSFileBeginObject(file);
    CRSFileWriteKeyString(file, "architecture", "x86_64");
    CRSFileEndObject(file);
    CRSFileEndSection(file);
    return true;
  };
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the start begins.
  std::ofstream(report_ / "sdk.log") << "old run\n";
  ASSERT_TRUE(CRSContextInitialize(data(), setup));
  // A true result above does not yet mean that the memory is protected.
  ASSERT_TRUE(testsupport::runMainLoopUntil(protectedNow));

  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  ASSERT_NE(context, nullptr);
  EXPECT_FALSE(context->debuggerAttached);
  EXPECT_EQ(std::string(context->logPath), (report_ / "sdk.log").string());
  EXPECT_EQ(std::string(context->previouslyCrashedFileFullPath), (root_ / "previously-crashed").string());
  EXPECT_EQ(std::string(context->binaryImage.path), (report_ / "binary_images.crsrecord").string());
  EXPECT_EQ(std::string(context->signal.path), (report_ / "signal.crsrecord").string());
  EXPECT_EQ(std::string(context->machException.path), (report_ / "mach_exception.crsrecord").string());
  EXPECT_EQ(std::string(context->exception.path), (report_ / "exception.crsrecord").string());
  EXPECT_EQ(context->exception.maxCustomExceptions, 8u);
  EXPECT_EQ(std::string(context->logging.logB), (report_ / "log_b.crsrecord").string());
  EXPECT_EQ(std::string(context->logging.internalCompactedKV), (report_ / "internal_compacted_kv.crsrecord").string());
  EXPECT_EQ(context->logging.errorsMaxCount, 8u);
  EXPECT_EQ(context->logging.logMaxSize, 64000u);
  EXPECT_EQ(context->logging.userKeyMax, 64u);
  // Unlike the limits around it, this 32 is not taken from `data()`.
  EXPECT_EQ(context->logging.internalKeyMax, 32u);
  EXPECT_GE(context->host.pageSize, 4096u);
  EXPECT_EQ(std::string(context->host.documentsPath), root_.string());
  CRSAllocator* allocator = CRSContextAllocator();
  // The signal stacks and the path strings have to lie in the allocator's own memory, not on the
  // ordinary heap.
  EXPECT_TRUE(CRSAllocatorOwns(allocator, context->signalStack));
  EXPECT_TRUE(CRSAllocatorOwns(allocator, context->machExceptionStack));
  EXPECT_TRUE(CRSAllocatorOwns(allocator, context->logPath));
  // The x86-64 and AArch64 calling conventions both want the stack on a 16-byte boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(context->signalStack) % 16, 0u);
  ASSERT_NE(CRSContextLoggingQueue(), nullptr);
  EXPECT_EQ(CRSContextLoggingQueue()->label(), "com.zuderu.didezidi.vadizeridar.ios.logging");
  EXPECT_EQ(CRSContextBinaryImagesQueue()->label(), "com.zuderu.didezidi.vadizeridar.ios.binary-images");
  EXPECT_EQ(CRSContextExceptionQueue()->label(), "com.zuderu.didezidi.vadizeridar.ios.exception");

  // The metadata record: its sections in order with their keys.
  EXPECT_EQ(executableWrites, 1);
  auto sections = CRSFileReadSections((report_ / "metadata.crsrecord").c_str(), false);
  ASSERT_TRUE(sections);
  // Asserted, not just expected, because the checks below index sections 0 to 3.
  ASSERT_EQ(sections->size(), 4u);
  const nlohmann::json& identity = (*sections)[0]["identity"];
  EXPECT_EQ(identity["generator"], "Vadizeridar iOS SDK/8.11.0");
  EXPECT_EQ(identity["display_version"], "8.11.0");
  EXPECT_EQ(identity["build_version"], "8.11.0");
  // As Unix seconds the bound falls in September 2020, which rules out zero and a time counted
  // from boot.
  EXPECT_GT(identity["started_at"].get<std::uint64_t>(), 1600000000u);
  EXPECT_EQ(identity["session_id"], "session-1");
  // `data()` sets no value for this key, and the record still holds it as an empty string.
  EXPECT_EQ(identity["install_id"], "");
  EXPECT_EQ(identity["beta_token"], "");
  EXPECT_EQ(identity["absolute_log_timestamps"], true);
  EXPECT_EQ((*sections)[1], nlohmann::json::parse(R"({"host":{"model":"pc-model","machine":"x86_64",
      "os_build_version":"6.1.0-test","os_display_version":"6.1.0","platform":"ios","didezidi_platform":"ios",
      "locale":"en_GB"}})"));
  EXPECT_EQ((*sections)[2], nlohmann::json::parse(R"({"application":{"bundle_id":"org.example_listen",
      "custom_bundle_id":null,"build_version":"42","display_version":"1.2","extension_id":null}})"));
  EXPECT_EQ((*sections)[3], nlohmann::json::parse(R"({"executable":{"architecture":"x86_64"}})"));
  // Key order on disk is the writing order.
  const std::string text = contents(report_ / "metadata.crsrecord");
  // Parsed JSON objects compare equal whatever their key order, so the order is checked by
  // position in the raw text.
  EXPECT_LT(text.find("\"generator\""), text.find("\"display_version\""));
  EXPECT_LT(text.find("\"beta_token\""), text.find("\"absolute_log_timestamps\""));
  EXPECT_EQ(text.find("{\"identity\""), 0u);

  // The old internal log was removed; the new one holds this run's messages.
  const std::string log = contents(report_ / "sdk.log");
  EXPECT_EQ(log.find("old run"), std::string::npos);

  // The crash flag: false, then true.
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());
  // The first call returned the old state and left the mark, which this one finds.
  EXPECT_TRUE(CRSContextMarkAndCheckIfCrashed());
}

TEST_F(CRSContextTest, InternalLogLevelAndOneTimeOpen) {
  ASSERT_TRUE(CRSContextInitialize(data()));
  ASSERT_TRUE(testsupport::runMainLoopUntil(protectedNow));
  CRSInternalLogSetLevel(kCRSLogWarn);
  // The macro fills `%s:%d` with function and line itself; the caller passes arguments from the
  // third conversion on.
  CRS_LOG_DEBUG("DEBUG [%s:%d] hidden debug\n");
  CRS_LOG_INFO("INFO  [%s:%d] hidden info\n");
  CRS_LOG_WARN("WARN  [%s:%d] shown %d of %s\n", -3, "warnings");
  CRS_LOG_ERROR("ERROR [%s:%d] shown %x\n", 255u);
  EXPECT_EQ(CRSInternalLogLevel(), kCRSLogWarn);
  // The level is set through a free function and does not belong to the fixture, so it is put back
  // to debug and not left at warn for later tests.
  CRSInternalLogSetLevel(kCRSLogDebug);
  const std::string log = contents(report_ / "sdk.log");
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  // gtest turns a test into a class whose method is called `TestBody`, and that is the function
  // name the macro logs.
  EXPECT_NE(log.find("WARN  [TestBody:"), std::string::npos) << log;
  EXPECT_NE(log.find("] shown -3 of warnings\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] shown ff\n"), std::string::npos) << log;
  // The mask keeps the nine permission bits, so the mode must be exactly 0600, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(report_ / "sdk.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CRSContextTest, ASlowSetupBlockDoesNotHoldStartUpPastTheBound) {
  std::promise<void> release;
  // A shared future can be copied, so the block below holds its own handle and stays copyable
  // itself.
  std::shared_future<void> released = release.get_future().share();
  CRSContextSetup setup;
  setup.waitSeconds = 0.05;
  // Blocks until `release` is set. If the test returns early, destroying the promise also makes
  // the future ready, so the block does not hang.
  setup.binaryImageInit = [released] { released.wait(); };
  ASSERT_TRUE(CRSContextInitialize(data(), setup));
  // Returned while the block still runs: not initialised, not protected.
  EXPECT_FALSE(CRSContextIsInitialized());
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());  // not initialised: false, and nothing marked
  release.set_value();
  ASSERT_TRUE(testsupport::runMainLoopUntil(protectedNow));
  EXPECT_NE(contents(report_ / "sdk.log").find("Error: Delayed initialization"), std::string::npos);
  // Still false, because the call made before initialisation left no mark; the next call then
  // finds the mark of this one.
  EXPECT_FALSE(CRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(CRSContextMarkAndCheckIfCrashed());
}

TEST_F(CRSContextTest, LimitsFollowTheSwitchesAndAMissingReportPathStopsEarly) {
  CRSContextInitData d = data();
  d.errorReportingEnabled = false;
  d.customExceptionsEnabled = false;
  ASSERT_TRUE(CRSContextInitialize(d));
  ASSERT_TRUE(testsupport::runMainLoopUntil(protectedNow));
  // With both switches off, two limits drop from 8 to 0 while `customExceptionMaxCount` keeps the
  // configured 8.
  EXPECT_EQ(CRSContextReadOnlyGet()->logging.errorsMaxCount, 0u);
  EXPECT_EQ(CRSContextReadOnlyGet()->logging.customExceptionMaxCount, 8u);
  EXPECT_EQ(CRSContextReadOnlyGet()->exception.maxCustomExceptions, 0u);

  d.reportPath.reset();
  // This start follows a successful one in the same process. The null `logPath` and the
  // uninitialised state below show that nothing of the earlier start is carried over.
  EXPECT_FALSE(CRSContextInitialize(d));
  ASSERT_NE(CRSContextReadOnlyGet(), nullptr);  // allocated all the same
  EXPECT_EQ(CRSContextReadOnlyGet()->logPath, nullptr);
  EXPECT_FALSE(CRSContextIsInitialized());
  EXPECT_NE(CRSContextLoggingQueue(), nullptr);
}

TEST(CRSHostTest, FactsAndRules) {
  // 4096 is the floor: -1, which `sysconf` returns on failure, and 1024 are both raised to it,
  // while larger sizes pass unchanged.
  struct Page {
    long reported;
    std::size_t expected;
  } pages[] = {{-1, 4096}, {1024, 4096}, {4096, 4096}, {8192, 8192}, {16384, 16384}, {65536, 65536}};
  for (const Page& p : pages) EXPECT_EQ(CRSHostPageSizeFromReported(p.reported), p.expected) << p.reported;

  // Linux reports a tracer id of 0 for an untraced process. An absent line counts as untraced, and
  // the id 10 without a newline checks that a number containing a zero at the end of the text
  // still counts as attached.
  struct Tracer {
    const char* status;
    bool attached;
  } tracers[] = {
      {"Name:\tx\nTracerPid:\t0\nUid:\t0\n", false},
      {"Name:\tx\nTracerPid:\t4711\n", true},
      {"TracerPid:\t10", true},
      {"Name:\tx\n", false},
  };
  for (const Tracer& t : tracers) EXPECT_EQ(CRSProcessTracerPidAttached(t.status), t.attached) << t.status;
  // Holds as long as the test itself is not run under a debugger.
  EXPECT_FALSE(CRSProcessDebuggerAttached());

  // The part from the first dash on is cut, and missing parts are filled with zeros up to three.
  EXPECT_EQ(CRSHostDisplayVersionFromRelease("6.1.0-18-amd64"), "6.1.0");
  EXPECT_EQ(CRSHostDisplayVersionFromRelease("6.1"), "6.1.0");
  EXPECT_EQ(CRSHostDisplayVersionFromRelease("5"), "5.0.0");
  EXPECT_EQ(CRSApplicationEscapedBundleID("a/b/c"), "a_b_c");
  // The device's model and OS versions come from the configured device facts.
  platform::DeviceInfo device = platform::DeviceInfo::current();
  device.hardwareModel = "Pelloran2,1";
  device.systemBuildVersion = "2B200";
  for (const auto& [version, display] : {std::pair{"18.1", "18.1.0"}, std::pair{"18.1.2.9", "18.1.2"},
                                         std::pair{"19", "19.0.0"}}) {
    device.systemVersion = version;
    platform::DeviceInfo::setCurrent(device);
    EXPECT_EQ(CRSHostOSDisplayVersion(), display) << version;
  }
  EXPECT_EQ(CRSHostModelName(), "Pelloran2,1");
  EXPECT_EQ(CRSHostOSBuildVersion(), "2B200");
  // The host record carries the same device facts the requests do.
  const CRSHostFacts facts = CRSHostFactsFromSystem();
  EXPECT_EQ(facts.model, "Pelloran2,1");
  EXPECT_EQ(facts.osBuildVersion, "2B200");
  EXPECT_EQ(facts.osDisplayVersion, "19.0.0");
  EXPECT_FALSE(facts.machine.empty());
  EXPECT_FALSE(facts.locale.empty());
  // The override applies to the whole process. The checks above are all `EXPECT`, which do not
  // return early, so this line is reached even after a failure.
  platform::DeviceInfo::reset();
}

// Needs a process of its own, since other tests here may already have created a context.
TEST(CRSInternalLogChildTest, AMessageBeforeTheContextIsDropped) {
  crash_test::ChildResult child = crash_test::runHelper(CRASH_CAPTURE_HELPER, {"log-before-context"});
  ASSERT_TRUE(child.started) << child.output;
  EXPECT_TRUE(child.exited(0));
  EXPECT_EQ(child.output, "dropped\n");
}

}  // namespace
