// An earlier run's report taken by the developer writes through storages of its own; the compaction or
// rotation one of its writes queues may run after the report is released, and must find its counter
// and active-path cell still there (run under AddressSanitizer, a freed cell is a reported fault).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/dispatch/queue.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/storage/file_manager.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

class DZVadizeridarReportStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-report-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "current");
    earlier_ = root_ / "earlier";
    fs::create_directories(earlier_);
    CRSContextInitData data;
    data.reportPath = (root_ / "current").string();
    data.rootPath = root_.string();
    data.sessionId = "0123456789abcdef0123456789abcdef";
    data.sdkVersion = "8.11.0";
    data.documentsPath = root_.string();
    CRSContextSetup setup;
    setup.userLoggingInit = CRSUserLoggingInitFromContext;
    ASSERT_TRUE(CRSContextInitialize(data, setup));
    ASSERT_TRUE(testsupport::runMainLoopUntil([] { return CRSContextIsInitialized(); }));
  }
  void TearDown() override {
    if (CRSContextIsInitialized()) CRSContextLoggingQueue()->sync([] {});
    fs::remove_all(root_);
  }

  std::shared_ptr<DZVadizeridarReport> earlierReport() const {
    return std::make_shared<DZVadizeridarReport>(
        CRSInternalReport::reportWithPath(earlier_.string(), "fedcba9876543210fedcba9876543210"));
  }

  // Runs `writeThenRelease` as one block of the logging queue, so that whatever its writes queue runs
  // only after the report is gone; then lets the queue drain.
  static void onLoggingQueue(const std::function<void()>& writeThenRelease) {
    auto queue = CRSContextLoggingQueue();
    queue->sync(writeThenRelease);
    queue->sync([] {});
  }

  std::size_t sectionCount(const char* file, const char* name) const {
    std::size_t count = 0;
    for (const auto& section : CRSFileReadSections((earlier_ / file).c_str(), false).value_or(std::vector<nlohmann::json>{})) {
      count += section.contains(name) ? 1 : 0;
    }
    return count;
  }

  fs::path root_;
  fs::path earlier_;
};

TEST_F(DZVadizeridarReportStorageTest, ACompactionQueuedByTheSixtyFourthKeyOutlivesTheReport) {
  auto report = earlierReport();
  platform::Dictionary keys;
  for (int i = 0; i < 64; ++i) keys.set("key-" + std::to_string(i), platform::Value(i));
  onLoggingQueue([&] {
    report->setCustomKeysAndValues(keys);
    report.reset();
  });
  // The compaction ran after the release: every key is in the compacted file, the incremental is gone.
  EXPECT_EQ(sectionCount(kCRSUserCompactedKVFile, kCRSSectionKV), 64u);
  EXPECT_FALSE(fs::exists(earlier_ / kCRSUserIncrementalKVFile));
}

TEST_F(DZVadizeridarReportStorageTest, ARotationQueuedByALongLineOutlivesTheReport) {
  auto report = earlierReport();
  std::ofstream(earlier_ / kCRSLogBFile) << "an older file the rotation drops\n";
  // Cut to the log's bound of 64000 characters, written hex-encoded: the file passes the bound at once.
  const std::string line(70000, 'x');
  onLoggingQueue([&] {
    report->log(line);
    report.reset();
  });
  EXPECT_EQ(sectionCount(kCRSLogAFile, kCRSSectionLog), 1u);
  // The rotation ran after the release: it removed the other file before pointing the cell at it.
  EXPECT_FALSE(fs::exists(earlier_ / kCRSLogBFile));
}

}  // namespace
