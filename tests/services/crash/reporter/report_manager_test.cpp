/*
 * Runs a report manager against a settings server on loopback and a storage that keeps events in
 * memory, so that a test can tell whether an earlier report was sent, kept or deleted. The bundle
 * is written first, then if needed an earlier report, and makeManager joins the parts around one
 * shared file manager. Work finishes through promises and on queues, so the tests pump the main
 * loop until a promise settles or files appear or vanish, and only then check. Folders stay under
 * one temporary root per test, but the main bundle path belongs to the whole process and is
 * changed back in TearDown.
 */
#include "services/crash/reporter/report_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/foundation/plist.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/utilities.h"
#include "services/crash/reports/analytics_manager.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "services/crash/settings/settings.h"
#include "services/crash/upload/report_adapter.h"
#include "services/crash/upload/report_uploader.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/transport.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

// Used both as the report's directory name and as the session_id in its metadata, so the two
// agree.
const std::string kOldID = "0123456789abcdef0123456789abcdef";
const std::string kAppID = "1:123:ios:abc";
// Ends with the same identifier as kAppID before "/settings", so the two have to change together.
constexpr const char* kSettingsPath = "/spi/v2/platforms/ios/vov/1:123:ios:abc/settings";

// The transport's storage as the uploader sees it: stores (or refuses) and records.
struct RecordingStorage : services::TLMStorageProtocol {
  void storeEvent(const std::shared_ptr<services::TLMEvent>& event, StoreCompletion onComplete) override {
    {
      // The lock covers only the append. The completion runs after it is released, so one that
      // calls count() cannot deadlock on this non-recursive mutex.
      std::lock_guard lock(mutex);
      stored.push_back(event);
    }
    // The event is already recorded here whatever accept says, so count() gives the number of
    // attempts, not of acceptances.
    if (onComplete) onComplete(accept.load(), std::nullopt);
  }
  void checkForExpirations() override {}
  std::size_t count() {
    std::lock_guard lock(mutex);
    return stored.size();
  }
  std::atomic<bool> accept{true};
  std::mutex mutex;
  std::vector<std::shared_ptr<services::TLMEvent>> stored;
};

// Compares by suffix, so a captured line may have any prefix before the message, but nothing after
// it.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
}

class CRSReportManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array, and
    // root_ is taken from it only after the call.
    char pattern[] = "/tmp/crs-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The stand-in settings server speaks plain HTTP on loopback.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = testsupport::LoopbackServer::startHTTP();
    // Routed before a manager exists, so the first settings fetch already finds its answer.
    server_->route(kSettingsPath, {.status = 200, .body = R"({"settings_version":3,"cache_duration":86400})",
                                   .contentType = "application/json"});
    writeBundle({});
  }
  void TearDown() override {
    platform::Bundle::setMainBundlePath("");
    // With an error_code argument remove_all reports filesystem errors through it instead of
    // throwing, so a leftover file cannot fail the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes the whole Info.plist anew from three base keys plus extra, and keeps the same
  // dictionary in info_, so the arbiter made later works from what the bundle on disk says. A test
  // that needs more keys calls this again before makeManager.
  void writeBundle(platform::Dictionary extra) {
    const fs::path bundle = root_ / "App.bundle";
    fs::create_directories(bundle);
    platform::Dictionary info{{"CFBundleIdentifier", "org.example.listen"},
                              {"CFBundleVersion", "42"},
                              {"CFBundleShortVersionString", "1.2"}};
    for (const auto& [key, value] : extra) info.set(key, value);
    info_ = info;
    const auto bytes = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
    ASSERT_TRUE(bytes);
    std::ofstream(bundle / "Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Comes after the write: the temporary stream above closes at the end of its statement, so the
    // plist is complete before the bundle can be read through this path.
    platform::Bundle::setMainBundlePath(bundle.string());
  }

  // A report of an earlier run that crashed.
  void writeOldReport() {
    // Sets files_, which makeManager then reuses, so the report lies where the manager will look.
    // It has to be called before the manager starts.
    files_ = std::make_shared<CRSFileManager>((root_ / caches_).string(), "org.example.listen");
    ASSERT_TRUE(files_->createReportDirectories());
    const fs::path report = fs::path(files_->activePath()) / kOldID;
    fs::create_directories(report);
    std::ofstream(report / "metadata.crsrecord")
        << R"({"identity":{"session_id":")" << kOldID << R"(","started_at":1700000000,"build_version":"8.11.0"}})"
        << "\n";
    // The time is 100.5 later than started_at in the metadata above, so the crash falls within the
    // earlier run.
    std::ofstream(report / "signal.crsrecord") << R"({"signal":{"number":11,"time":1700000100.5}})" << "\n";
  }

  // Builds new storage, defaults, arbiter and settings on each call but keeps files_ when it is
  // set, so a second manager in one test finds what the first one saved. collectionEnabled is
  // captured by value, since the arbiter's callback outlives this call.
  std::shared_ptr<CRSReportManager> makeManager(bool collectionEnabled) {
    if (!files_) files_ = std::make_shared<CRSFileManager>((root_ / caches_).string(), "org.example.listen");
    storage_ = std::make_shared<RecordingStorage>();
    auto registrar = std::make_shared<services::TLMRegistrar>();
    // The target has to be the one the transport is created with below, or its events would not
    // reach storage_.
    registrar->registerStorage(storage_, kCRSReportTarget);
    auto transformer = std::make_shared<services::TLMTransformer>(platform::Application::shared(), registrar);
    auto transport = services::TLMTransport::initWithMappingID(kCRSReportMappingID, {}, kCRSReportTarget, transformer);
    // The path follows caches_, so a test that changes the folder name gets separate defaults too:
    // "Caches-send" gives "Caches-send-defaults".
    auto defaults = std::make_shared<CRSUserDefaults>((root_ / (caches_ + "-defaults")).string());
    auto installIDs = std::make_shared<CRSInstallIdentifierModel>(CRSInstallIdentifierModel::IDSource{}, defaults);
    arbiter_ = std::make_shared<CRSDataCollectionArbiter>([collectionEnabled] { return collectionEnabled; }, info_,
                                                          defaults);
    auto appIDModel = CRSApplicationIdentifierModel::create();
    // A fatal assertion returns without a value, which this function cannot do. The test therefore
    // goes on after a null model, and the next statement falls back to an empty identity instead
    // of dereferencing it.
    EXPECT_NE(appIDModel, nullptr);
    auto settings = std::make_shared<CRSSettings>(files_, appIDModel ? CRSAppIdentity::fromModel(*appIDModel)
                                                                     : CRSAppIdentity{});
    data_ = std::make_shared<CRSManagerData>(kAppID, transport, installIDs, nullptr, files_, arbiter_, settings,
                                             appIDModel);
    // This test program keeps its sanitizers' signal handling: only the breadcrumb storage is set up.
    data_->contextSetup = CRSContextSetup{};
    data_->contextSetup.userLoggingInit = CRSUserLoggingInitFromContext;
    // Has to be set before the manager starts, so that the settings request goes to the loopback
    // server.
    data_->settingsOrigin = server_->baseURL();
    auto uploader = std::make_shared<CRSReportUploader>(files_, transport, installIDs, kAppID);
    // Shares the operation queue of data_ and the uploader above; the callback holds its own
    // reference to settings, so it stays valid after this function returns.
    auto existing = std::make_shared<CRSExistingReportManager>(files_, data_->operationQueue,
                                                               [settings] { return settings->metricKitCollectionEnabled(); },
                                                               uploader);
    return std::make_shared<CRSReportManager>(data_, existing, std::make_shared<CRSAnalyticsManager>(nullptr));
  }

  // The settings fetch a send starts has written its files.
  bool settingsSaved() const {
    // Both files are required, because with only one present the save is still under way.
    return fs::exists(files_->settingsFilePath()) && fs::exists(files_->settingsCacheKeyPath());
  }

  bool oldReportAnywhere() const {
    // A report can move between these three directories, so a false answer means it has left all
    // of them, not just the active one.
    for (const auto& dir : {files_->activePath(), files_->processingPath(), files_->preparedPath()}) {
      if (fs::exists(fs::path(dir) / kOldID)) return true;
    }
    return false;
  }

  fs::path root_;
  // Read when files_ and the defaults are made. A new name has no effect on files_ until that
  // pointer is reset or writeOldReport replaces it.
  std::string caches_ = "Caches";
  platform::Dictionary info_;
  std::unique_ptr<testsupport::LoopbackServer> server_;
  std::shared_ptr<CRSFileManager> files_;
  // Replaced by each makeManager call, so a count covers only the newest manager.
  std::shared_ptr<RecordingStorage> storage_;
  std::shared_ptr<CRSDataCollectionArbiter> arbiter_;
  std::shared_ptr<CRSManagerData> data_;
};

TEST_F(CRSReportManagerTest, CollectionOnSendsTheEarlierReportAndSetsUpThisRun) {
  writeOldReport();
  auto manager = makeManager(true);
  const auto started = manager->startWithProfilingMark(CRSProfilingMarkStart());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
  EXPECT_TRUE(started->value().boolValue());
  EXPECT_TRUE(manager->unsentReportsHandled()->isFulfilled());
  // The earlier report became one stored event and its directory is gone (both once the transport's
  // store completes); this run has its own.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return storage_->count() == 1 && !oldReportAnywhere(); }));
  const std::string executionID = data_->executionIDModel->executionID();
  EXPECT_TRUE(fs::is_directory(fs::path(files_->activePath()) / executionID));
  // The launch marker goes at the first main-queue turn, after which the timing keys are written.
  CRSLaunchMarkerModel marker(files_);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !marker.launchFailureMarkerPresent(); }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    const auto entries = CRSUserLoggingGetCompactedKVEntries(&CRSUserLoggingCurrentStorages()->internalKV, true);
    if (!entries) return false;
    // The entries may come in any order, so each flag is gathered with |= over the whole list. A
    // key with a missing or empty value does not count, and the poll goes on until both have one.
    bool start = false, runLoop = false;
    for (const auto& [key, value] : *entries) {
      start |= key == kCRSInternalKeyKitStartTime && value && !value->empty();
      runLoop |= key == kCRSInternalKeyFirstRunLoopTime && value && !value->empty();
    }
    return start && runLoop;
  }));
  // Settings are fetched once (the cache was empty).
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return server_->requestCount() >= 1; }));
  // rfind from position 0 can match only at the start, so 0 means that the target begins with the
  // path; a query after it is accepted.
  EXPECT_EQ(server_->requests().front().target.rfind(kSettingsPath, 0), 0u);
  // Without this wait TearDown could remove the folder while the fetch is still writing into it.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return settingsSaved(); }));

  // With automatic collection the unsent-report answer is nil; a second ask is refused with its line.
  auto first = manager->checkForUnsentReports();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !first->isPending(); }));
  EXPECT_TRUE(first->value().isNil());
  // Capturing starts after the first ask, so the refusal line can only belong to the second.
  utilities_test::LoggerCapture capture;
  auto second = manager->checkForUnsentReports();
  // No pumping is needed here: a refused ask comes back already fulfilled.
  EXPECT_TRUE(second->isFulfilled());
  EXPECT_TRUE(second->value().isNil());
  EXPECT_TRUE(contains(capture.texts(),
                       "Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per execution."));
}

TEST_F(CRSReportManagerTest, CollectionOffWaitsThenDeletes) {
  writeOldReport();
  auto manager = makeManager(false);
  const auto started = manager->startWithProfilingMark(CRSProfilingMarkStart());
  auto available = manager->checkForUnsentReports();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !available->isPending(); }));
  EXPECT_EQ(available->value().stringValue(), kOldID);  // without a wrapper: the report's identifier
  // No decision yet: the report stays and nothing is sent.
  EXPECT_TRUE(started->isPending());
  EXPECT_TRUE(oldReportAnywhere());
  EXPECT_EQ(storage_->count(), 0u);

  const auto handled = manager->deleteUnsentReports();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
  // True here means that the start went through, not that something was sent: deletion gives the
  // same value as sending.
  EXPECT_TRUE(started->value().boolValue());
  EXPECT_TRUE(handled->isFulfilled());
  EXPECT_FALSE(oldReportAnywhere());
  // Sending also removes the directory, so only the zero count shows that the report was deleted
  // unsent.
  EXPECT_EQ(storage_->count(), 0u);
}

TEST_F(CRSReportManagerTest, CollectionOffThenSendOrEnableSends) {
  for (const bool byEnabling : {false, true}) {
    SCOPED_TRACE(byEnabling ? "enabled during the run" : "sendUnsentReports");
    // Each case in its own folders: nothing of the previous case's settings fetch can reach it.
    files_.reset();
    caches_ = byEnabling ? "Caches-enabled" : "Caches-send";
    writeOldReport();
    auto manager = makeManager(false);
    // A send given before anyone asks is remembered.
    if (!byEnabling) (void)manager->sendUnsentReports();
    const auto started = manager->startWithProfilingMark(CRSProfilingMarkStart());
    // Unlike the send above, this comes after the start, so it has to reach a start that is
    // already under way.
    if (byEnabling) arbiter_->setVadizeridarCollectionEnabled(true);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
    EXPECT_TRUE(started->value().boolValue());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return storage_->count() == 1 && !oldReportAnywhere(); }));
    // The next pass or TearDown must not overtake this case's fetch, which still writes through
    // the current file manager.
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return settingsSaved(); }));
  }
}

TEST_F(CRSReportManagerTest, TheLegacyInfoKeyStopsTheStart) {
  // Comes before makeManager, which hands the updated info_ to the arbiter.
  writeBundle({{"didezidi_vadizeridar_collection_enabled", true}});
  auto manager = makeManager(true);
  utilities_test::LoggerCapture capture;
  const auto started = manager->startWithProfilingMark(CRSProfilingMarkStart());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
  // The arbiter's callback answers true in this test, so false comes from the legacy key and not
  // from collection being off. The promise is settled rather than left pending.
  EXPECT_FALSE(started->value().boolValue());
  const auto lines = capture.texts();
  for (const char* line :
       {"Found legacy data collection key in app's Info.plist: didezidi_vadizeridar_collection_enabled",
        "Please update your Info.plist to use the new data collection key: DidezidiVadizeridarCollectionEnabled",
        "The legacy data collection Info.plist value could be overridden by calling: [Rovazo with:...]",
        "The new value can be overridden by calling: [[DZVadizeridar vadizeridar] "
        "setVadizeridarCollectionEnabled:<isEnabled>]"}) {
    EXPECT_TRUE(contains(lines, line)) << line;
  }
  // Nothing of this run was made.
  EXPECT_FALSE(fs::exists(fs::path(files_->activePath()) / data_->executionIDModel->executionID()));
}

TEST_F(CRSReportManagerTest, SettingsWithoutCollectReportsDeleteInsteadOfSending) {
  // Takes the place of the answer routed in SetUp, and has to do so before the first manager
  // fetches.
  server_->route(kSettingsPath, {.status = 200,
                                 .body = R"({"settings_version":3,"cache_duration":86400,)"
                                         R"("features":{"collect_reports":false}})",
                                 .contentType = "application/json"});
  // A first run fetches and caches the settings.
  {
    // There is no earlier report yet, so this run can only fetch settings. Had the report been
    // written already, it could have been sent before the settings were known.
    auto manager = makeManager(true);
    (void)manager->startWithProfilingMark(CRSProfilingMarkStart());
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return settingsSaved(); }));
  }
  // Makes a new file manager over the same folder, as caches_ is unchanged, so the second manager
  // finds the settings the first run saved.
  writeOldReport();
  auto manager = makeManager(true);
  const auto started = manager->startWithProfilingMark(CRSProfilingMarkStart());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !started->isPending(); }));
  EXPECT_FALSE(oldReportAnywhere());
  // The storage is the second manager's own, and its zero count separates deletion from a
  // completed send.
  EXPECT_EQ(storage_->count(), 0u);
}

}  // namespace
