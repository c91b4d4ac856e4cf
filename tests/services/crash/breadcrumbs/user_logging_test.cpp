/*
 * Writes log lines, custom keys, errors and custom exceptions through the public calls and reads
 * the resulting report files back. The fixture gives each of its tests a temporary report
 * directory and a fixed clock, and initialize() starts the process-wide context with the limits
 * under test. Logs, errors and custom exceptions alternate between an A and a B file, while keys
 * move from an incremental file into a compacted one. Part of this work runs on the logging queue,
 * so tests drain that queue before they look at files it may still change.
 */
#include "services/crash/breadcrumbs/user_logging.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/record_file.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

// Exported (the test links with -rdynamic) so that dladdr names it among an error's return addresses.
extern "C" __attribute__((noinline)) void breadcrumbsTestRecordsAnError(const platform::Error& error) {
  crash::CRSUserLoggingRecordError(error);
  // Keeps the call above from being the last thing the function does. As a tail call it would
  // become a jump, this function's frame would be gone, and its name could not be found among the
  // recorded addresses.
  asm volatile("");
}

namespace {

using namespace crash;
namespace fs = std::filesystem;

// The half second shows which unit a record uses: log lines carry milliseconds, 1700000000500,
// while errors carry whole seconds, 1700000000, with the half dropped.
constexpr std::uint64_t kFixedMicroseconds = 1700000000500000;  // x.5 s

std::optional<std::uint64_t> fixedClock() { return kFixedMicroseconds; }

// Compares the end of a line, so whatever the logger puts in front of the message doesn't matter.
bool endsWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
}

// Picks the sections with the given name, in file order. The result is empty both when the read
// yields nothing and when no section has that name, so tests that need to know whether a file
// exists ask the file system instead.
std::vector<nlohmann::json> sections(const fs::path& file, const char* name) {
  std::vector<nlohmann::json> out;
  const auto all = CRSFileReadSections(file.c_str(), false);
  if (!all) return out;
  for (const auto& section : *all) {
    if (section.contains(name)) out.push_back(section[name]);
  }
  return out;
}

// Log text, error fields and keys are stored as hex. Text that can't be decoded turns into a
// visible marker, so a comparison fails with a readable message instead of throwing on an empty
// optional.
std::string decoded(const nlohmann::json& hex) {
  return CRSFileHexDecodeString(hex.get<std::string>().c_str()).value_or("<undecodable>");
}

// Everything queued on the logging queue so far (rotations, compactions) has run.
void drainLoggingQueue() { CRSContextLoggingQueue()->sync([] {}); }

// Runs first (ctest runs each case in its own process; a whole-binary run keeps this order).
TEST(CRSUserLoggingBeforeContextTest, LogLinesWarnAndKeysAreDroppedSilently) {
  // Holds only as long as no test in this process has initialized the context. The fixture below
  // does not undo an initialization when it tears down, which is why this case has to run first.
  ASSERT_FALSE(CRSContextIsInitialized());
  utilities_test::LoggerCapture capture;
  CRSLogMessage("early %d", 1);
  CRSUserLoggingRecordUserKeyValue("key", platform::Value("value"));
  CRSUserLoggingRecordError(platform::Error("domain", 1));
  const auto lines = capture.texts();
  EXPECT_TRUE(endsWith(lines,
                       "WARNING: CRSLog has been used before (or concurrently with) Vadizeridar initialization and "
                       "cannot be recorded. The message was: \nearly 1"));
  // One line in total: the key and the error were dropped without a warning of their own.
  EXPECT_EQ(lines.size(), 1u);
}

// Keeps the report one level below the root, so a test can put a second report beside it without
// mixing up their files.
class CRSUserLoggingTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/crs-breadcrumbs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    report_ = root_ / "report";
    fs::create_directories(report_);
    CRSUserLoggingSetClock(fixedClock);
  }
  void TearDown() override {
    // The limits test does not initialize the context, so the queue is drained only when there is
    // one. Draining comes before the clock is reset and the directory removed, because work still
    // queued could use both.
    if (CRSContextIsInitialized()) drainLoggingQueue();
    CRSUserLoggingSetClock(nullptr);
    fs::remove_all(root_);
  }

  // Copies the limits field by field into the context's init data, from which the user logging
  // setup takes them. A test may call this again to change the limits; the report directory stays
  // the same, so files from before can still be there.
  void initialize(const CRSUserLoggingLimits& limits = {}) {
    CRSContextInitData d;
    d.reportPath = report_.string();
    d.rootPath = root_.string();
    d.sessionId = "0123456789abcdef0123456789abcdef";
    d.errorReportingEnabled = limits.errorReportingEnabled;
    d.customExceptionsEnabled = limits.customExceptionsEnabled;
    d.maxCustomExceptions = limits.maxCustomExceptions;
    d.logBufferSize = limits.logBufferSize;
    d.maxCustomKeys = limits.maxCustomKeys;
    d.sdkVersion = "8.11.0";
    d.documentsPath = root_.string();
    d.host = {"pc-model", "x86_64", "6.1.0-test", "6.1.0", "ios", "en_GB"};
    d.application = {"org.example/listen", "42", "1.2", nullptr};
    CRSContextSetup setup;
    setup.userLoggingInit = CRSUserLoggingInitFromContext;
    ASSERT_TRUE(CRSContextInitialize(d, setup));
    // Initialization completes with the help of the main loop, so the test has to run that loop
    // until the context reports itself ready.
    ASSERT_TRUE(testsupport::runMainLoopUntil([] { return CRSContextIsInitialized(); }));
  }

  fs::path file(const char* name) const { return report_ / name; }

  fs::path root_;
  fs::path report_;
};

TEST_F(CRSUserLoggingTest, LimitsFromSettingsTreatBadNumbersAsAbsent) {
  struct Case {
    const char* json;
    std::uint32_t logBufferSize;
    std::uint32_t maxCustomExceptions;
    std::uint32_t maxCustomKeys;
    bool errors;
  };
  // A usable number replaces its default, and zero counts as usable: it stays 0 and does not
  // become 64000. Negative numbers, strings and null give the default. So does 4294967296, which
  // is one more than 32 bits can hold and would wrap to 0 if it were simply cast. The float 2.0 is
  // accepted as 2. Settings that are not an object give the defaults throughout.
  const Case cases[] = {
      {R"({})", 64000, 8, 64, true},
      {R"({"session":{"log_buffer_size":100,"max_custom_exception_events":3,"max_custom_key_value_pairs":5},
           "features":{"collect_logged_exceptions":false}})",
       100, 3, 5, false},
      {R"({"session":{"log_buffer_size":-1,"max_custom_exception_events":-8,"max_custom_key_value_pairs":-64}})",
       64000, 8, 64, true},
      {R"({"session":{"log_buffer_size":4294967296,"max_custom_exception_events":"9","max_custom_key_value_pairs":null}})",
       64000, 8, 64, true},
      {R"({"session":{"log_buffer_size":0,"max_custom_exception_events":2.0}})", 0, 2, 64, true},
      {R"([1,2])", 64000, 8, 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto limits = CRSUserLoggingLimits::fromSettings(nlohmann::json::parse(c.json));
    EXPECT_EQ(limits.logBufferSize, c.logBufferSize);
    EXPECT_EQ(limits.maxCustomExceptions, c.maxCustomExceptions);
    EXPECT_EQ(limits.maxCustomKeys, c.maxCustomKeys);
    EXPECT_EQ(limits.errorReportingEnabled, c.errors);
  }
}

TEST_F(CRSUserLoggingTest, LogFilesSwapOnlyPastTheBoundAndDropTheOlderFile) {
  CRSUserLoggingLimits limits;
  // The bound is compared with the size the file already has, before a line is added. The line
  // that takes log_a past 300 bytes is therefore still written there, and the following one is the
  // first to go to log_b.
  limits.logBufferSize = 300;
  initialize(limits);
  int line = 0;
  auto writeLine = [&line] {
    CRSLogMessage("line %02d", line++);
    drainLoggingQueue();
  };
  // Fill log_a until it grows beyond the bound; every line lands in log_a until then.
  do {
    // Checked before each write: as long as log_a is at or below the bound, a swap would be too
    // early.
    ASSERT_FALSE(fs::exists(file(kCRSLogBFile)));
    writeLine();
  } while (fs::file_size(file(kCRSLogAFile)) <= 300);
  const int linesInA = line;
  EXPECT_EQ(sections(file(kCRSLogAFile), kCRSSectionLog).size(), static_cast<std::size_t>(linesInA));
  writeLine();
  ASSERT_TRUE(fs::exists(file(kCRSLogBFile)));
  // log_a keeps its lines after the first swap. It is deleted only when log_b has outgrown the
  // bound too, so the previous file's worth of lines survives in the meantime.
  EXPECT_EQ(sections(file(kCRSLogAFile), kCRSSectionLog).size(), static_cast<std::size_t>(linesInA));
  while (fs::file_size(file(kCRSLogBFile)) <= 300) writeLine();
  // The next line goes to a fresh log_a: the older file was deleted first.
  writeLine();
  const auto a = sections(file(kCRSLogAFile), kCRSSectionLog);
  ASSERT_EQ(a.size(), 1u);
  // The counter was raised after the last write, hence the minus one. The format pads to two
  // digits and to_string does not, so the comparison relies on that number being 10 or more.
  EXPECT_EQ(decoded(a[0]["msg"]), "line " + std::to_string(line - 1));
  EXPECT_EQ(a[0]["time"].get<std::uint64_t>(), 1700000000500u);
  // The cell naming the active file has to follow the second swap back to log_a, or later lines
  // would go on into log_b.
  EXPECT_EQ(CRSActivePathRead(&CRSUserLoggingCurrentCells()->activeLogPath), file(kCRSLogAFile).string());
}

TEST_F(CRSUserLoggingTest, LongLinesAreTruncatedWithTheWarning) {
  initialize();
  utilities_test::LoggerCapture capture;
  // Uses the default limit of 64000. The line is cut and stored rather than dropped, and the
  // warning names both sizes.
  CRSLogMessageText(std::string(70000, 'x'));
  drainLoggingQueue();
  EXPECT_TRUE(endsWith(capture.texts(), "WARNING: Attempted to write 70000 bytes, but 64000 is the maximum size of "
                                        "the log. Truncating to 64000 bytes.\n"));
  const auto lines = sections(file(kCRSLogAFile), kCRSSectionLog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(decoded(lines[0]["msg"]), std::string(64000, 'x'));
  // Characters count as the platform's strings count them, and one is never split.
  CRSUserLoggingLimits small;
  // The limit counts UTF-16 units. "a" and "b" use two of the three, and the four-byte character
  // needs two more, which would make four. It is left out whole, so the result is "ab" and not
  // "ab" with half a character.
  small.logBufferSize = 3;
  initialize(small);
  CRSLogMessageText(std::string("ab\xF0\x9F\x98\x80z"));  // a, b, one pair of units, z: 5 units
  drainLoggingQueue();
  const auto cut = sections(file(kCRSLogAFile), kCRSSectionLog);
  // The report directory is the one used above, so the long line may still be in the file. The
  // last section is the new one.
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(decoded(cut.back()["msg"]), "ab");
}

TEST_F(CRSUserLoggingTest, ZeroLogBufferAndErrorsOffWriteNothing) {
  CRSUserLoggingLimits limits;
  limits.logBufferSize = 0;
  limits.errorReportingEnabled = false;
  initialize(limits);
  CRSLogMessage("nothing");
  CRSUserLoggingRecordError(platform::Error("domain", 1));
  // Without this, a missing file could simply mean that the write had not run yet.
  drainLoggingQueue();
  EXPECT_FALSE(fs::exists(file(kCRSLogAFile)));
  EXPECT_FALSE(fs::exists(file(kCRSErrorsAFile)));
}

TEST_F(CRSUserLoggingTest, UserKeysCompactAfterSixtyFourEntriesKeepingMaxCountInStableOrder) {
  initialize();
  CRSUserLoggingStorages* storages = CRSUserLoggingCurrentStorages();
  // The 64th entry sets off compaction: the entries move to the compacted file, the incremental
  // file goes away and the counter returns to zero.
  for (int i = 0; i < 64; ++i) {
    CRSUserLoggingRecordUserKeyValue("key" + std::to_string(i), platform::Value(std::to_string(i)));
  }
  drainLoggingQueue();
  EXPECT_FALSE(fs::exists(file(kCRSUserIncrementalKVFile)));
  EXPECT_EQ(sections(file(kCRSUserCompactedKVFile), kCRSSectionKV).size(), 64u);
  EXPECT_EQ(CRSUserLoggingCurrentCells()->userKeyCount, 0u);

  // A later value wins and keeps the key's place; one more key makes 65.
  CRSUserLoggingRecordUserKeyValue("key3", platform::Value("three"));
  CRSUserLoggingRecordUserKeyValue("key64", platform::Value(64));
  drainLoggingQueue();
  // The merge starts from the 64 compacted entries and applies the two newer ones. "key3" exists,
  // so its value changes in slot 3; "key64" is new and goes to the end, at index 64. Passing true
  // returns plain text instead of the stored hex.
  auto merged = CRSUserLoggingGetCompactedKVEntries(&storages->userKV, true);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 65u);
  EXPECT_EQ((*merged)[3], (std::pair<std::string, std::optional<std::string>>{"key3", "three"}));
  EXPECT_EQ((*merged)[64].first, "key64");

  // The compaction of 65 keys keeps the first 64 of the merged order.
  CRSUserLoggingCompactKVEntries(&storages->userKV);
  merged = CRSUserLoggingGetCompactedKVEntries(&storages->userKV, true);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 64u);
  EXPECT_EQ(merged->front().first, "key0");
  EXPECT_EQ(merged->back().first, "key63");
  EXPECT_EQ((*merged)[3].second, "three");
  // The stored files hold hex text, read back undecoded by compaction.
  const auto stored = sections(file(kCRSUserCompactedKVFile), kCRSSectionKV);
  EXPECT_EQ(stored.front()["key"], CRSDataHex("key0"));
}

TEST_F(CRSUserLoggingTest, ManyKeysInOneCallCompactToTheLimit) {
  CRSUserLoggingLimits limits;
  limits.maxCustomKeys = 64;
  initialize(limits);
  platform::Dictionary keys;
  // Goes one past the limit in a single call. Had compaction run at the 64th entry, the 65th would
  // be left in an incremental file; that file's absence below shows that compaction followed the
  // whole batch.
  for (int i = 0; i < 65; ++i) keys.set("k" + std::to_string(i), platform::Value(i));
  CRSUserLoggingRecordUserKeysAndValues(keys);
  drainLoggingQueue();
  EXPECT_FALSE(fs::exists(file(kCRSUserIncrementalKVFile)));
  EXPECT_EQ(sections(file(kCRSUserCompactedKVFile), kCRSSectionKV).size(), 64u);
}

TEST_F(CRSUserLoggingTest, NullObjectTextOnTheRecordPathAndDeletionOnTheInternalPath) {
  initialize();
  // A null means different things on the two paths. Here it is recorded as the text "<null>" and
  // the key stays; in the internal write further down it deletes the key.
  CRSUserLoggingRecordUserKeyValue("nil-value", platform::Value());
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyUserID, platform::Value("user-1"));
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyKitStartTime, platform::Value(12));
  auto* storages = CRSUserLoggingCurrentStorages();
  auto user = CRSUserLoggingGetCompactedKVEntries(&storages->userKV, true);
  ASSERT_TRUE(user);
  ASSERT_EQ(user->size(), 1u);
  EXPECT_EQ((*user)[0].second, "<null>");

  // Calls the internal writer directly on the logging queue. sync() returns after the block has
  // run, so the entry is in the file when it is read next.
  CRSContextLoggingQueue()->sync([] { CRSUserLoggingWriteInternalKeyValue(kCRSInternalKeyUserID, platform::Value()); });
  const auto raw = sections(file(kCRSInternalIncrementalKVFile), kCRSSectionKV);
  // Entries are appended and not edited in place, so the file still has the user ID, the start
  // time and then the null for the user ID. The deletion takes effect only in the merge, which
  // reduces the three entries to one.
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_TRUE(raw[2]["value"].is_null());
  auto internal = CRSUserLoggingGetCompactedKVEntries(&storages->internalKV, true);
  ASSERT_TRUE(internal);
  ASSERT_EQ(internal->size(), 1u);
  EXPECT_EQ((*internal)[0].first, kCRSInternalKeyKitStartTime);
  EXPECT_EQ((*internal)[0].second, "12");
  // Compaction makes the deletion permanent: neither the old user ID nor its null entry is carried
  // over.
  CRSUserLoggingCompactKVEntries(&storages->internalKV);
  EXPECT_EQ(sections(file(kCRSInternalCompactedKVFile), kCRSSectionKV).size(), 1u);

  // Lines that are not records are skipped when the keys are merged.
  std::ofstream(file(kCRSInternalCompactedKVFile), std::ios::app) << "{\"kv\": broken\n";
  internal = CRSUserLoggingGetCompactedKVEntries(&storages->internalKV, true);
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->size(), 1u);
}

TEST_F(CRSUserLoggingTest, ErrorsCarryTheCallersAddressesAndRotateAfterTheLimit) {
  CRSUserLoggingLimits limits;
  limits.maxCustomExceptions = 8;
  initialize(limits);
  platform::Dictionary info{{"reason", "disk full"}, {"count", 3}};
  // Nine errors with codes 0 to -8 against a limit of 8. The first eight fill the A file; the
  // ninth, code -8, opens the B file and restarts the counter, which therefore reads 1.
  for (int i = 0; i < 9; ++i) breadcrumbsTestRecordsAnError(platform::Error("org.example.errors", -i, info));
  drainLoggingQueue();
  const auto a = sections(file(kCRSErrorsAFile), kCRSSectionError);
  const auto b = sections(file(kCRSErrorsBFile), kCRSSectionError);
  ASSERT_EQ(a.size(), 8u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(CRSUserLoggingCurrentCells()->errorCount, 1u);
  const auto& error = b[0];
  EXPECT_EQ(decoded(error["domain"]), "org.example.errors");
  EXPECT_EQ(error["code"].get<std::int64_t>(), -8);
  EXPECT_EQ(error["time"].get<std::uint64_t>(), 1700000000u);
  // The pairs keep the order in which they were put into the dictionary, and the number 3 is
  // stored as text like the string beside it.
  ASSERT_EQ(error["info"].size(), 2u);
  EXPECT_EQ(decoded(error["info"][0][0]), "reason");
  EXPECT_EQ(decoded(error["info"][0][1]), "disk full");
  EXPECT_EQ(decoded(error["info"][1][1]), "3");
  EXPECT_FALSE(error.contains("extra_info"));
  bool callerFound = false;
  // dladdr names the symbol that contains an address. A return address lies inside the function
  // that made the call, so finding the helper's name proves that the recorded stack includes the
  // caller of the recording function.
  for (const auto& address : error["stacktrace"]) {
    Dl_info found{};
    const auto pc = reinterpret_cast<void*>(address.get<std::uintptr_t>());
    if (::dladdr(pc, &found) != 0 && found.dli_sname != nullptr &&
        std::string(found.dli_sname) == "breadcrumbsTestRecordsAnError") {
      callerFound = true;
    }
  }
  EXPECT_TRUE(callerFound);
}

TEST_F(CRSUserLoggingTest, CustomExceptionsRotateThroughTheirOwnPair) {
  CRSUserLoggingLimits limits;
  limits.maxCustomExceptions = 2;
  initialize(limits);
  CRSStackFrame frame;
  frame.address = 0x1000;
  frame.symbol = "load()";
  // Three exceptions with a limit of 2 leave two in the A file and one in the B file. The plain
  // exception file must stay absent, since custom exceptions have a pair of their own.
  for (int i = 0; i < 3; ++i) CRSExceptionRecord(CRSExceptionTypeCustom, "Custom", "reason " + std::to_string(i), {frame});
  drainLoggingQueue();
  EXPECT_EQ(sections(file(kCRSCustomExceptionAFile), kCRSSectionException).size(), 2u);
  EXPECT_EQ(sections(file(kCRSCustomExceptionBFile), kCRSSectionException).size(), 1u);
  EXPECT_FALSE(fs::exists(file(kCRSExceptionFile)));
}

TEST_F(CRSUserLoggingTest, AnEarlierReportsStorageSharesTheWriters) {
  initialize();
  // A report of an earlier run: its own storage and cell over its own files.
  const fs::path old = root_ / "old";
  fs::create_directories(old);
  const std::string aPath = (old / kCRSLogAFile).string();
  const std::string bPath = (old / kCRSLogBFile).string();
  // The storage keeps pointers into the two path strings, and the log call gets the addresses of
  // the storage and the cell. These locals have to outlive the queued work, so the queue is
  // drained before the test leaves this scope.
  CRSUserLoggingABStorage storage{aPath.c_str(), bPath.c_str(), 64000, 0, true, nullptr, nullptr};
  CRSActivePathCell cell = storage.aPath;
  CRSLogToReportStorage(&storage, &cell, "from %@", std::string("later"));
  drainLoggingQueue();
  const auto lines = sections(old / kCRSLogAFile, kCRSSectionLog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(decoded(lines[0]["msg"]), "from later");
  // The current report's log stays untouched, so the line went where the given cell points and not
  // to the context's own active file.
  EXPECT_FALSE(fs::exists(file(kCRSLogAFile)));
}

}  // namespace
