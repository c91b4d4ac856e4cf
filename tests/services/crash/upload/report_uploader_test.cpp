/*
 * Runs the crash report uploader from a report directory on disk to the event handed to the
 * transport's storage, then checks what is left in the directories. The fixture writes one small
 * crash report among the active ones, and tests submit it or larger variants, or place a report
 * straight among the prepared ones. The library's own registrar, transformer and transport carry
 * the result to a storage double, which keeps the event and answers whether it was stored. The
 * answer matters because a stored report's directory is deleted while a refused one stays for
 * another try. A second double keeps the analytics events, and captured log lines show which cut
 * an oversized report received.
 */
#include "services/crash/upload/report_uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/system/application.h"
#include "services/core/app/app.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "services/crash/upload/report_adapter.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/transport.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/services/crash/upload/report_decoder.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Serves both as the report's directory name and as the session_id in its metadata, so the two
// agree.
const std::string kID = "0123456789abcdef0123456789abcdef";

// The transport's storage as the uploader sees it: stores (or refuses) and records.
struct SwitchedStorage : services::TLMStorageProtocol {
  // The event is kept even when the store is refused, so the number of events counts attempts, not
  // successes.
  void storeEvent(const std::shared_ptr<services::TLMEvent>& event, StoreCompletion onComplete) override {
    {
      // The inner scope releases the lock before the completion runs; std::mutex is not recursive,
      // so a completion that read events() under it would deadlock.
      std::lock_guard lock(mutex);
      stored.push_back(event);
    }
    if (onComplete) onComplete(accept.load(), std::nullopt);
  }
  void checkForExpirations() override {}
  // Returns a copy made under the lock, which a test can go on reading while another store
  // appends.
  std::vector<std::shared_ptr<services::TLMEvent>> events() {
    std::lock_guard lock(mutex);
    return stored;
  }
  // Atomic because a test changes it between stores that need not run on the test's own thread.
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<std::shared_ptr<services::TLMEvent>> stored;
};

// Keeps each event with its origin and parameters for later comparison; registering a listener
// does nothing, so no listener is ever called back.
struct RecordingAnalytics final : services::VUROzudoridiInterop {
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const platform::Dictionary& parameters) override {
    std::lock_guard lock(mutex);
    events.push_back({origin, name, parameters});
  }
  void registerAnalyticsListener(std::function<void(const std::string&, const platform::Dictionary&)>,
                                 const std::string&) override {}
  struct Event {
    std::string origin;
    std::string name;
    platform::Dictionary parameters;
  };
  std::mutex mutex;
  std::vector<Event> events;
};

// Gives each test its own directory tree, so a report moved or deleted by one test can't affect
// the next.
class CRSReportUploaderTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/crs-uploader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<CRSFileManager>((root_ / "Caches").string(), "org.example.listen");
    ASSERT_TRUE(files_->createReportDirectories());
    storage_ = std::make_shared<SwitchedStorage>();
    auto registrar = std::make_shared<services::TLMRegistrar>();
    // The storage is registered under the same target that the transport gets below; with
    // differing targets the events would not reach this double.
    registrar->registerStorage(storage_, kCRSReportTarget);
    auto transformer = std::make_shared<services::TLMTransformer>(platform::Application::shared(), registrar);
    transport_ = services::TLMTransport::initWithMappingID(kCRSReportMappingID, {}, kCRSReportTarget, transformer);
    analytics_ = std::make_shared<RecordingAnalytics>();
    installIDs_ = std::make_shared<CRSInstallIdentifierModel>(
        CRSInstallIdentifierModel::IDSource{}, std::make_shared<CRSUserDefaults>((root_ / "defaults").string()));
    uploader_ = std::make_shared<CRSReportUploader>(files_, transport_, installIDs_, "1:123:ios:abc", analytics_);
    // The directory keeps this last path component as it moves between the stages, which is how
    // prepared() and the checks on the processing path find it.
    report_ = fs::path(files_->activePath()) / kID;
    fs::create_directories(report_);
    std::ofstream(report_ / "metadata.crsrecord")
        << R"({"identity":{"session_id":")" << kID << R"(","started_at":1700000000,"build_version":"8.11.0"}})" << "\n";
    // The signal time, 1700000100.5 seconds, is what the analytics check later expects in
    // milliseconds. The single thread is marked as crashed and has the two addresses 1 and 2.
    std::ofstream(report_ / "signal.crsrecord") << R"({"signal":{"number":11,"time":1700000100.5}})" << "\n"
                                                << R"({"threads":[{"stacktrace":[1,2],"crashed":true}]})" << "\n";
    // The image starts at 0 and spans 4096 bytes, so both stack addresses of the signal file fall
    // inside it.
    std::ofstream(report_ / "binary_images.crsrecord")
        << R"({"load":{"path":"/old/Listen","uuid":"ffffffffffffffffffffffffffffffff","base":0,"size":4096}})" << "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path prepared() const { return fs::path(files_->preparedPath()) / kID; }

  // A report directory like the fixture's, with `extra` files of the given sizes (bytes of 'a').
  fs::path makeReport(const fs::path& directory, const std::string& id,
                      const std::vector<std::pair<std::string, std::size_t>>& extra) {
    fs::create_directories(directory / id);
    // Copies from report_, so the fixture's own report must still be in the active directory when
    // this is called.
    for (const char* name : {"metadata.crsrecord", "signal.crsrecord", "binary_images.crsrecord"}) {
      fs::copy_file(report_ / name, directory / id / name, fs::copy_options::overwrite_existing);
    }
    // Opening the stream truncates the copied file, and the new record names `id`, so that the
    // session matches the directory it lies in.
    std::ofstream(directory / id / "metadata.crsrecord")
        << R"({"identity":{"session_id":")" << id << R"(","started_at":1700000000,"build_version":"8.11.0"}})" << "\n";
    // Runs last so that an extra with a fixture file's name replaces that file:
    // {"signal.crsrecord", 200 * 1024} leaves 204800 letters and no JSON record.
    for (const auto& [name, size] : extra) std::ofstream(directory / id / name) << std::string(size, 'a');
    return directory / id;
  }
  // The names of the files the stored event's message carries, in order (read by protoc).
  std::vector<std::string> carriedNames(std::size_t event) {
    // An index past the stored events, or an event without bytes, gives an empty list, so a
    // comparison fails instead of the test reading out of range.
    const auto events = storage_->events();
    if (event >= events.size() || !events[event]->serializedDataObjectBytes()) return {};
    std::istringstream text(crash_test::decode(*events[event]->serializedDataObjectBytes(), root_));
    std::vector<std::string> names;
    const std::string key = "filename: \"";
    for (std::string line; std::getline(text, line);) {
      const std::size_t at = line.find(key);
      // The name runs from the end of the 11-character key to the last quote on the line. For a
      // line indented by two, holding metadata.crsrecord, it starts at 13, the quote is at 31, and
      // 31 - 2 - 11 gives the 18 characters of the name.
      if (at != std::string::npos) names.push_back(line.substr(at + key.size(), line.rfind('"') - at - key.size()));
    }
    return names;
  }

  fs::path root_;
  fs::path report_;
  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<SwitchedStorage> storage_;
  std::shared_ptr<services::TLMTransport> transport_;
  std::shared_ptr<RecordingAnalytics> analytics_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDs_;
  std::shared_ptr<CRSReportUploader> uploader_;
};

TEST_F(CRSReportUploaderTest, AnUrgentSendStoresTheEventThenDeletesTheDirectory) {
  uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(report_.string()),
                                    CRSDataCollectionToken::validToken(), true, true);
  // Urgent: the store completion has run before the call returned.
  const auto events = storage_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->mappingID(), "1206");
  EXPECT_EQ(events[0]->target(), 1002);
  EXPECT_EQ(events[0]->qosTier(), 4);
  ASSERT_TRUE(events[0]->serializedDataObjectBytes());
  // Protobuf stores strings as their plain bytes, so names and the app ID can be searched for
  // without decoding the message.
  const std::string bytes(events[0]->serializedDataObjectBytes()->begin(), events[0]->serializedDataObjectBytes()->end());
  EXPECT_NE(bytes.find("signal.crsrecord"), std::string::npos);
  EXPECT_NE(bytes.find("signal.crsrecord.symbolicated"), std::string::npos);  // processed on the way
  EXPECT_NE(bytes.find("1:123:ios:abc"), std::string::npos);
  // The directory has to be gone from all three stages, since one left behind in any of them would
  // be a report kept after it was stored.
  EXPECT_FALSE(fs::exists(report_));
  EXPECT_FALSE(fs::exists(fs::path(files_->processingPath()) / kID));
  EXPECT_FALSE(fs::exists(prepared()));
  // A crash: "_ae" with the crash time in milliseconds.
  std::lock_guard lock(analytics_->mutex);
  ASSERT_EQ(analytics_->events.size(), 1u);
  EXPECT_EQ(analytics_->events[0].name, "_ae");
  // 1700000100.5 seconds times 1000 is 1700000100500.
  EXPECT_EQ(analytics_->events[0].parameters.get("timestamp").integerValue(), 1700000100500);
}

TEST_F(CRSReportUploaderTest, ARefusedStoreLeavesTheReportPrepared) {
  storage_->accept = false;
  uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(report_.string()),
                                    CRSDataCollectionToken::validToken(), true, false);
  // The refused attempt counts as one event; the retry below brings the total to two.
  EXPECT_EQ(storage_->events().size(), 1u);
  EXPECT_TRUE(fs::exists(prepared() / "signal.crsrecord"));
  // Offered again later: this time stored, asynchronously.
  storage_->accept = true;
  uploader_->uploadPackagedReportAtPath(prepared().string(), CRSDataCollectionToken::validToken(), false);
  // A call that isn't urgent may return before the directory is deleted, so the main loop runs
  // until that has happened, and only then are the events counted.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !fs::exists(prepared()); }));
  EXPECT_EQ(storage_->events().size(), 2u);
}

// Passes a null token to both entry points: the active report must stay where it is, and the
// prepared one must be neither deleted nor sent.
TEST_F(CRSReportUploaderTest, WithoutAValidTokenNothingMovesOrIsSent) {
  uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(report_.string()), nullptr, true, true);
  EXPECT_TRUE(fs::exists(report_ / "signal.crsrecord"));
  // An empty directory will do, because the test only asks whether it survives and whether
  // anything was stored.
  fs::create_directories(prepared());
  uploader_->uploadPackagedReportAtPath(prepared().string(), nullptr, true);
  EXPECT_TRUE(fs::exists(prepared()));
  EXPECT_TRUE(storage_->events().empty());
}

TEST_F(CRSReportUploaderTest, AReportAboveTheBoundIsCutOrDroppedAndTheLaterOnesGoOn) {
  // 64 * 1024 is 65536, the limit that the expected log lines quote.
  uploader_->setMaxReportBytes(64 * 1024);
  const auto active = fs::path(files_->activePath());
  // An earlier crash whose breadcrumbs alone pass the bound, one whose threads do, and a later one.
  const auto big = makeReport(active, "11111111111111111111111111111111",
                              {{"log_a.crsrecord", 300 * 1024}, {"user_incremental_kv.crsrecord", 2048}});
  // Here the crash file itself is 204800 bytes. The cut keeps thread files, so dropping the rest
  // can't bring this report under the limit.
  const auto huge = makeReport(active, "22222222222222222222222222222222", {{"signal.crsrecord", 200 * 1024}});
  const auto later = makeReport(active, "33333333333333333333333333333333", {{"log_a.crsrecord", 1024}});
  utilities_test::LoggerCapture capture;
  // One uploader takes all three in turn, so a cut or a deletion that upset its state would show
  // in the report after it.
  for (const auto& path : {big, huge, later}) {
    uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(path.string()),
                                      CRSDataCollectionToken::validToken(), true, true);
  }
  // The first went without its breadcrumbs and keys; the second was deleted unsent; the third is whole.
  ASSERT_EQ(storage_->events().size(), 2u);
  // The comparison covers order as well as content: the files are expected in the message sorted
  // by name.
  EXPECT_EQ(carriedNames(0), (std::vector<std::string>{"binary_images.crsrecord", "metadata.crsrecord",
                                                       "signal.crsrecord", "signal.crsrecord.symbolicated"}));
  EXPECT_EQ(carriedNames(1), (std::vector<std::string>{"binary_images.crsrecord", "log_a.crsrecord", "metadata.crsrecord",
                                                       "signal.crsrecord", "signal.crsrecord.symbolicated"}));
  for (const auto& path : {big, huge, later}) {
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(fs::path(files_->processingPath()) / path.filename()));
    EXPECT_FALSE(fs::exists(fs::path(files_->preparedPath()) / path.filename()));
  }
  const auto lines = capture.texts();
  // Matches the start anywhere in a line but the end only at its end, which leaves the byte count
  // between them free to vary.
  auto said = [&](const std::string& start, const std::string& end) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(start) != std::string::npos && line.ends_with(end); });
  };
  EXPECT_TRUE(said("Report 11111111111111111111111111111111 holds ",
                   " bytes, above the limit of 65536: sending only its metadata, images and threads"));
  EXPECT_TRUE(said("Report 22222222222222222222222222222222 is still ",
                   " bytes (limit 65536) without its breadcrumbs, or holds no crash: deleting it unsent"));
}

TEST_F(CRSReportUploaderTest, AnOversizedReportPackagedByAnEarlierLaunchIsCutBeforeItIsSent) {
  uploader_->setMaxReportBytes(64 * 1024);
  // Written straight into the prepared directory, the report skips processing, so no symbolicated
  // file is expected. Its log of 102400 bytes alone passes the limit of 65536.
  const auto packaged = makeReport(files_->preparedPath(), kID, {{"log_a.crsrecord", 100 * 1024}});
  uploader_->uploadPackagedReportAtPath(packaged.string(), CRSDataCollectionToken::validToken(), true);
  ASSERT_EQ(storage_->events().size(), 1u);
  EXPECT_EQ(carriedNames(0),
            (std::vector<std::string>{"binary_images.crsrecord", "metadata.crsrecord", "signal.crsrecord"}));
  EXPECT_FALSE(fs::exists(packaged));
}

TEST_F(CRSReportUploaderTest, RawCrashFilesGoFirstWhereSymbolicatedCopiesCarryTheirThreads) {
  uploader_->setMaxReportBytes(64 * 1024);
  // Too big with both forms of the crash file, small enough with the symbolicated one alone: sent with
  // its breadcrumbs, not cut to its threads nor deleted.
  const auto packaged = makeReport(files_->preparedPath(), kID,
                                   {{"signal.crsrecord", 40 * 1024},
                                    {"signal.crsrecord.symbolicated", 30 * 1024},
                                    {"log_a.crsrecord", 10 * 1024}});
  utilities_test::LoggerCapture capture;
  uploader_->uploadPackagedReportAtPath(packaged.string(), CRSDataCollectionToken::validToken(), true);
  ASSERT_EQ(storage_->events().size(), 1u);
  EXPECT_EQ(carriedNames(0), (std::vector<std::string>{"binary_images.crsrecord", "log_a.crsrecord",
                                                       "metadata.crsrecord", "signal.crsrecord.symbolicated"}));
  EXPECT_FALSE(fs::exists(packaged));
  const auto lines = capture.texts();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("Report " + kID + " holds ") != std::string::npos &&
           line.ends_with(" bytes, above the limit of 65536: sending the symbolicated crash files without their raw copies");
  }));
}

}  // namespace
