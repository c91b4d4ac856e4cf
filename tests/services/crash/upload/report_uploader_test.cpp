#include "services/crash/upload/report_uploader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/system/application.h"
#include "services/core/app/app.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "services/crash/upload/report_adapter.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/transport.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

const std::string kID = "0123456789abcdef0123456789abcdef";

// The transport's storage as the uploader sees it: stores (or refuses) and records.
struct SwitchedStorage : services::TLMStorageProtocol {
  void storeEvent(const std::shared_ptr<services::TLMEvent>& event, StoreCompletion onComplete) override {
    {
      std::lock_guard lock(mutex);
      stored.push_back(event);
    }
    if (onComplete) onComplete(accept.load(), std::nullopt);
  }
  void checkForExpirations() override {}
  std::vector<std::shared_ptr<services::TLMEvent>> events() {
    std::lock_guard lock(mutex);
    return stored;
  }
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<std::shared_ptr<services::TLMEvent>> stored;
};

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

class CRSReportUploaderTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-uploader-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<CRSFileManager>((root_ / "Caches").string(), "org.example.listen");
    ASSERT_TRUE(files_->createReportDirectories());
    storage_ = std::make_shared<SwitchedStorage>();
    auto registrar = std::make_shared<services::TLMRegistrar>();
    registrar->registerStorage(storage_, kCRSReportTarget);
    auto transformer = std::make_shared<services::TLMTransformer>(platform::Application::shared(), registrar);
    transport_ = services::TLMTransport::initWithMappingID(kCRSReportMappingID, {}, kCRSReportTarget, transformer);
    analytics_ = std::make_shared<RecordingAnalytics>();
    installIDs_ = std::make_shared<CRSInstallIdentifierModel>(
        CRSInstallIdentifierModel::IDSource{}, std::make_shared<CRSUserDefaults>((root_ / "defaults").string()));
    uploader_ = std::make_shared<CRSReportUploader>(files_, transport_, installIDs_, "1:123:ios:abc", analytics_);
    report_ = fs::path(files_->activePath()) / kID;
    fs::create_directories(report_);
    std::ofstream(report_ / "metadata.crsrecord")
        << R"({"identity":{"session_id":")" << kID << R"(","started_at":1700000000,"build_version":"8.11.0"}})" << "\n";
    std::ofstream(report_ / "signal.crsrecord") << R"({"signal":{"number":11,"time":1700000100.5}})" << "\n"
                                                << R"({"threads":[{"stacktrace":[1,2],"crashed":true}]})" << "\n";
    std::ofstream(report_ / "binary_images.crsrecord")
        << R"({"load":{"path":"/old/Listen","uuid":"ffffffffffffffffffffffffffffffff","base":0,"size":4096}})" << "\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path prepared() const { return fs::path(files_->preparedPath()) / kID; }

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
  const std::string bytes(events[0]->serializedDataObjectBytes()->begin(), events[0]->serializedDataObjectBytes()->end());
  EXPECT_NE(bytes.find("signal.crsrecord"), std::string::npos);
  EXPECT_NE(bytes.find("signal.crsrecord.symbolicated"), std::string::npos);  // processed on the way
  EXPECT_NE(bytes.find("1:123:ios:abc"), std::string::npos);
  EXPECT_FALSE(fs::exists(report_));
  EXPECT_FALSE(fs::exists(fs::path(files_->processingPath()) / kID));
  EXPECT_FALSE(fs::exists(prepared()));
  // A crash: "_ae" with the crash time in milliseconds.
  std::lock_guard lock(analytics_->mutex);
  ASSERT_EQ(analytics_->events.size(), 1u);
  EXPECT_EQ(analytics_->events[0].name, "_ae");
  EXPECT_EQ(analytics_->events[0].parameters.get("timestamp").integerValue(), 1700000100500);
}

TEST_F(CRSReportUploaderTest, ARefusedStoreLeavesTheReportPrepared) {
  storage_->accept = false;
  uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(report_.string()),
                                    CRSDataCollectionToken::validToken(), true, false);
  EXPECT_EQ(storage_->events().size(), 1u);
  EXPECT_TRUE(fs::exists(prepared() / "signal.crsrecord"));
  // Offered again later: this time stored, asynchronously.
  storage_->accept = true;
  uploader_->uploadPackagedReportAtPath(prepared().string(), CRSDataCollectionToken::validToken(), false);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !fs::exists(prepared()); }));
  EXPECT_EQ(storage_->events().size(), 2u);
}

TEST_F(CRSReportUploaderTest, WithoutAValidTokenNothingMovesOrIsSent) {
  uploader_->prepareAndSubmitReport(CRSInternalReport::reportWithPath(report_.string()), nullptr, true, true);
  EXPECT_TRUE(fs::exists(report_ / "signal.crsrecord"));
  fs::create_directories(prepared());
  uploader_->uploadPackagedReportAtPath(prepared().string(), nullptr, true);
  EXPECT_TRUE(fs::exists(prepared()));
  EXPECT_TRUE(storage_->events().empty());
}

}  // namespace
