/*
 * Exercises the on-disk crash report store in a real temporary directory: the folder layout, which
 * reports survive collection, how they are handed over or deleted, what one report tells about
 * itself, and the launch and previous-crash markers. The fixture writes report folders by hand, a
 * manager scans them and works through a one-at-a-time operation queue, and a recording uploader
 * keeps the hand-overs for the checks. A manager has to collect before it sends or deletes, and
 * results that depend on the queue are read after drain().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include "services/core/app/logger.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/storage/existing_reports.h"
#include "services/crash/storage/file_manager.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Pads to 32 lowercase hex digits, the form the file manager accepts as an execution ID: 6 becomes
// 31 zeros and a 6, and 20 ends in 14. The 33rd byte holds the terminator.
std::string sessionID(int n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

// Stands in for the real uploader and only notes each call, leaving the report folders alone.
// Calls can come from the test's thread and from the work queue, so the list is guarded by the
// mutex.
class RecordingUploader final : public CRSReportUploading {
 public:
  struct Call {
    std::string what;
    std::string path;
    bool urgent;
    bool processing;
  };
  void prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                              const std::shared_ptr<CRSDataCollectionToken>&, bool urgent, bool processing) override {
    std::lock_guard lock(mutex);
    calls.push_back({"prepare", report->path(), urgent, processing});
  }
  void uploadPackagedReportAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>&,
                                  bool urgent) override {
    std::lock_guard lock(mutex);
    // This entry point has no processing argument, so the flag is stored as false; `what` tells
    // the two kinds of call apart.
    calls.push_back({"upload", path, urgent, false});
  }
  // Returns a copy made under the lock, so a check can go through it while later calls are still
  // being added.
  std::vector<Call> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<Call> calls;
};

class CRSStorageTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and root_ can
    // be set only after the call.
    char pattern[] = "/tmp/crs-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<CRSFileManager>((root_ / "Caches").string(), "org.example/listen");
    ASSERT_TRUE(files_->createReportDirectories());
    queue_ = platform::OperationQueue::create("work");
    // One operation at a time keeps queued hand-overs in a fixed order, which the checks by index
    // depend on.
    queue_->setMaxConcurrentOperationCount(1);
    uploader_ = std::make_shared<RecordingUploader>();
  }
  void TearDown() override { fs::remove_all(root_); }

  // A report directory written by hand: metadata with the identity, plus the named files.
  std::string report(const std::string& name, const std::string& metadata, const std::vector<std::string>& files,
                     const std::string& under = {}) {
    // With no `under` the report goes into the active folder; tests pass the processing path to
    // place one there.
    const fs::path dir = fs::path(under.empty() ? files_->activePath() : under) / name;
    fs::create_directories(dir);
    std::ofstream(dir / kCRSMetadataFile) << metadata;
    // Every named file gets the same signal record, whatever its name, so a crash date read from
    // one of them is 1700000100.
    for (const auto& file : files) std::ofstream(dir / file) << "{\"signal\":{\"time\":1700000100}}\n";
    return dir.string();
  }
  std::string validReport(int n, double startedAt, const std::vector<std::string>& files) {
    // std::to_string writes six decimals, so 1700000000.25 is stored as 1700000000.250000 and
    // reads back exactly.
    return report(sessionID(n),
                  "{\"identity\":{\"session_id\":\"" + sessionID(n) + "\",\"started_at\":" + std::to_string(startedAt) +
                      "}}\n",
                  files);
  }
  void drain() {
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return queue_->operationCount() == 0; }));
  }
  CRSExistingReportManager manager() {
    return CRSExistingReportManager(files_, queue_, [] { return false; }, uploader_);
  }

  fs::path root_;
  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<platform::OperationQueue> queue_;
  std::shared_ptr<RecordingUploader> uploader_;
};

TEST_F(CRSStorageTest, LayoutUnderCaches) {
  // The slash in "org.example/listen" turns into an underscore, so the identifier stays a single
  // folder name instead of adding a level.
  const fs::path base = root_ / "Caches" / "com.vadizeridar.data" / "org.example_listen";
  EXPECT_EQ(files_->rootPath(), base.string());
  EXPECT_EQ(files_->settingsFilePath(), (base / "v5" / "settings" / "settings.json").string());
  EXPECT_EQ(files_->settingsCacheKeyPath(), (base / "v5" / "settings" / "cache-key.json").string());
  EXPECT_EQ(files_->activePath(), (base / "v5" / "reports" / "active").string());
  EXPECT_EQ(files_->processingPath(), (base / "v5" / "reports" / "processing").string());
  EXPECT_EQ(files_->preparedPath(), (base / "v5" / "reports" / "prepared").string());
  struct stat status {};
  ASSERT_EQ(::stat(files_->activePath().c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: access for the owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // A run's directory only for a well-formed execution ID.
  EXPECT_TRUE(files_->setupNewPathForExecutionIdentifier(sessionID(9)));
  // As a path component this would lead out of the active folder, so it has to be refused.
  EXPECT_FALSE(files_->setupNewPathForExecutionIdentifier("../x"));
  // Hidden entries are not listed.
  fs::create_directories(fs::path(files_->activePath()) / ".hidden");
  EXPECT_EQ(files_->activePathContents(), (std::vector<std::string>{files_->activePath() + "/" + sessionID(9)}));
}

TEST_F(CRSStorageTest, SixReportsWithEventsKeepTheNewestFour) {
  std::vector<std::string> paths;
  // Starts lie 10 seconds apart: i = 0 gives ID 1 at 1700000000 and i = 5 gives ID 6 at
  // 1700000050. With a limit of four, paths[0] and paths[1] are the ones to go.
  for (int i = 0; i < 6; ++i) paths.push_back(validReport(i + 1, 1700000000 + i * 10, {kCRSSignalFile}));
  // This report is the latest of all, yet it holds only logs and key values. Its removal shows
  // that being new does not save a report without events.
  const std::string logsOnly = validReport(20, 1700000500, {kCRSLogAFile, kCRSUserIncrementalKVFile});
  const std::string noSession = report("nosession", "{\"identity\":{\"started_at\":1}}\n", {kCRSSignalFile});
  const std::string traversal =
      report("traversal", "{\"identity\":{\"session_id\":\"../x\",\"started_at\":1}}\n", {kCRSSignalFile});
  services::DIRAzilyLoggerLevel(7);  // the over-the-limit line is an info line
  utilities_test::LoggerCapture capture;
  auto existing = manager();
  existing.collectExistingReports();
  // Queued work has to finish before the folders are checked below.
  drain();
  // Puts the level back so that the extra info lines do not carry over into later tests.
  services::DIRAzilyLoggerLevel(5);
  // The order matters as well as the content: newest first.
  EXPECT_EQ(existing.existingUnemptyActiveReportPaths(),
            (std::vector<std::string>{paths[5], paths[4], paths[3], paths[2]}));
  EXPECT_EQ(existing.unsentReportsCount(), 4u);
  ASSERT_NE(existing.newestUnsentReport(), nullptr);
  EXPECT_EQ(existing.newestUnsentReport()->identifier(), sessionID(6));
  EXPECT_FALSE(fs::exists(paths[0]));
  EXPECT_FALSE(fs::exists(paths[1]));
  EXPECT_FALSE(fs::exists(logsOnly));
  EXPECT_FALSE(fs::exists(noSession));
  EXPECT_FALSE(fs::exists(traversal));
  EXPECT_TRUE(fs::exists(root_ / "Caches"));  // nothing outside the report folders was touched
  const auto lines = capture.texts();
  // The count is 6 - 4 = 2, so the three folders without events or a usable session ID are not
  // part of it. Matching only the end leaves room for whatever the logger puts in front.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("Deleting 2 unsent reports over the limit of 4 to prevent disk space from filling up. To "
                          "prevent this make sure to call send/deleteUnsentReports.");
  }));
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.ends_with("Unable to read identifier at path " + traversal);
  }));
}

TEST_F(CRSStorageTest, SendingUrgentlyOnTheCallerAndTheRestOnTheWorkQueue) {
  const std::string a = validReport(1, 1700000000, {kCRSSignalFile});
  const std::string b = validReport(2, 1700000010, {kCRSErrorsAFile});
  // The metadata has no started_at, and the report is still expected to be handed over.
  const std::string processing = report(sessionID(3), "{\"identity\":{\"session_id\":\"" + sessionID(3) + "\"}}\n",
                                        {kCRSErrorsAFile}, files_->processingPath());
  const std::string prepared = (fs::path(files_->preparedPath()) / sessionID(4)).string();
  // An empty folder is enough here, since a prepared report is passed on by its path alone.
  fs::create_directories(prepared);
  auto existing = manager();
  existing.collectExistingReports();
  // Holds back everything queued, so the first snapshot shows only the calls made directly inside
  // sendUnsentReportsWithToken.
  queue_->setSuspended(true);
  existing.sendUnsentReportsWithToken(CRSDataCollectionToken::validToken(), true);
  // The urgent hand-overs happened at once, on this thread.
  auto calls = uploader_->snapshot();
  ASSERT_EQ(calls.size(), 2u);
  // Report b started 10 seconds after a, and the newest goes first.
  EXPECT_EQ(calls[0].path, b);
  EXPECT_TRUE(calls[0].urgent && calls[0].processing);
  EXPECT_EQ(calls[1].path, a);
  queue_->setSuspended(false);
  drain();
  calls = uploader_->snapshot();
  // The list was not cleared, so the two urgent calls keep places 0 and 1 and the queued ones
  // follow at 2 and 3.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2].what, "prepare");
  EXPECT_EQ(calls[2].path, processing);
  // Urgency applies to the active reports only: this one is passed on as not urgent although the
  // send was.
  EXPECT_FALSE(calls[2].urgent || calls[2].processing);
  EXPECT_EQ(calls[3].what, "upload");
  EXPECT_EQ(calls[3].path, prepared);

  // Not urgent: every hand-over is queued.
  uploader_->calls.clear();
  existing.sendUnsentReportsWithToken(CRSDataCollectionToken::validToken(), false);
  drain();
  calls = uploader_->snapshot();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_FALSE(calls[0].urgent);
  EXPECT_TRUE(calls[0].processing);
}

TEST_F(CRSStorageTest, DeletingRemovesEveryKindOfUnsentReport) {
  const std::string a = validReport(1, 1700000000, {kCRSSignalFile});
  const std::string processing = report(sessionID(3), "{\"identity\":{\"session_id\":\"" + sessionID(3) + "\"}}\n",
                                        {kCRSErrorsAFile}, files_->processingPath());
  auto existing = manager();
  existing.collectExistingReports();
  // Covers the active and the processing folder in one call, and nothing may reach the uploader on
  // the way.
  existing.deleteUnsentReports();
  drain();
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(processing));
  EXPECT_TRUE(uploader_->snapshot().empty());
}

TEST_F(CRSStorageTest, InternalReportFacts) {
  const std::string path = validReport(5, 1700000000.25, {kCRSSignalFile});
  std::ofstream(fs::path(path) / kCRSMachExceptionFile) << "{\"mach_exception\":{\"time\":1700000050}}\n";
  auto report = CRSInternalReport::reportWithPath(path);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->identifier(), sessionID(5));
  EXPECT_EQ(report->directoryName(), sessionID(5));
  EXPECT_TRUE(report->isCrash());
  EXPECT_TRUE(report->hasAnyEvents());
  EXPECT_EQ(report->dateCreated()->secondsSince1970, 1700000000.25);
  // The exception port's time before the signal's.
  EXPECT_EQ(report->crashedOnDate()->secondsSince1970, 1700000050);
  // The same report object now answers with the signal's time, so the date is worked out from the
  // files at each call and not remembered.
  fs::remove(fs::path(path) / kCRSMachExceptionFile);
  EXPECT_EQ(report->crashedOnDate()->secondsSince1970, 1700000100);
  std::vector<std::string> visited;
  report->enumerateSymbolicatableFilesInContent([&](const std::string& file) { visited.push_back(file); });
  // Only the metadata and the signal file are on disk by now, yet four files are visited. A
  // callback therefore can't assume that the file it is given exists.
  EXPECT_EQ(visited.size(), 4u);
  // An empty second argument gives no report, even though the path itself is good.
  EXPECT_EQ(CRSInternalReport::reportWithPath(path, ""), nullptr);
  const std::string logsOnly = validReport(6, 1, {kCRSLogAFile});
  auto quiet = CRSInternalReport::reportWithPath(logsOnly);
  EXPECT_FALSE(quiet->isCrash());
  // Without a crash file there is no date, so callers have to test the result before using it.
  EXPECT_FALSE(quiet->crashedOnDate());
}

TEST_F(CRSStorageTest, LaunchMarkerAndPreviousCrashAnswerOnce) {
  CRSLaunchMarkerModel marker(files_);
  EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());
  EXPECT_TRUE(marker.launchFailureMarkerPresent());
  // A second model over the same file manager sees the marker, so the state lives on disk and not
  // in the object.
  EXPECT_TRUE(CRSLaunchMarkerModel(files_).checkForAndCreateLaunchMarker());
  EXPECT_TRUE(marker.removeLaunchFailureMarker());
  EXPECT_FALSE(marker.launchFailureMarkerPresent());

  // The file has to exist before the first query, because that answer is kept after the file is
  // gone.
  std::ofstream(fs::path(files_->rootPath()) / "previously-crashed");
  EXPECT_TRUE(files_->didCrashOnPreviousExecution());
  fs::remove(fs::path(files_->rootPath()) / "previously-crashed");
  EXPECT_TRUE(files_->didCrashOnPreviousExecution());  // fixed at its first query
}

}  // namespace
