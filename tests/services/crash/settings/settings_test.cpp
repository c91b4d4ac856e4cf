/*
 * Checks the remote settings of the crash reporter: how a cached document is judged and read, how
 * the request URL is built, and how a download replaces the cache. The cache is a pair of files,
 * the settings and a key that says when, for which app and for which build they were saved.
 * CRSSettings reads that pair and falls back to built-in values, while CRSSettingsManager fetches
 * a new document, writes both files and makes the settings reload. Time is passed in or taken from
 * a manual clock, so expiry is exact, and the download tests use a server on the loopback
 * interface.
 */
#include "services/crash/settings/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/net/url_session_configuration.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "services/crash/storage/file_manager.h"
#include "tests/foundation/utilities/logger_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace {

using namespace crash;
namespace fs = std::filesystem;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kT = 1000;  // seconds since 2001, a whole second

// The defaults describe the build that the cache helper writes for, so a test changes only the
// part whose effect it wants to see.
CRSAppIdentity identity(const std::string& display = "1.2", const std::string& build = "42") {
  CRSAppIdentity id;
  id.buildVersion = build;
  id.displayVersion = display;
  id.synthesizedVersion = display + " (" + build + ")";
  id.buildInstanceID = "0123456789abcdef0123456789abcdef01234567";
  id.installSource = 1;
  return id;
}

class CRSSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/crs-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<CRSFileManager>((root_ / "Caches").string(), "org.example.listen");
    // The clock counts from 1970, while created_at and the reload times count from 2001. Starting
    // at the reference date plus kT makes a saved created_at come out as exactly kT.
    clock_ = std::make_shared<platform::ManualClock>(platform::Date::kReferenceDateSince1970 + kT);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes both halves of the cache by hand, so a test can plant an old, foreign or damaged one
  // without a download. The settings text is written as given and need not be valid JSON.
  void writeCache(const std::string& settings, const std::string& appID, double createdAt,
                  const CRSAppIdentity& id = identity()) {
    // Output streams do not create missing directories, and without this the writes would fail
    // silently.
    fs::create_directories(files_->settingsDirectoryPath());
    std::ofstream(files_->settingsFilePath()) << settings;
    nlohmann::json key = {{"created_at", createdAt},
                          {"zuderu_app_id", appID},
                          {"build_instance_id", id.buildInstanceID},
                          {"app_version", id.synthesizedVersion}};
    std::ofstream(files_->settingsCacheKeyPath()) << key.dump();
  }
  // Both files must be gone, since neither is usable without the other.
  bool bothFilesGone() const {
    return !fs::exists(files_->settingsFilePath()) && !fs::exists(files_->settingsCacheKeyPath());
  }
  // The IDs are kept under the test's own directory, and the source is empty, so no installation
  // service is involved.
  std::shared_ptr<CRSInstallIdentifierModel> installIDs() const {
    return std::make_shared<CRSInstallIdentifierModel>(
        CRSInstallIdentifierModel::IDSource{},
        std::make_shared<CRSUserDefaults>((root_ / "defaults").string()));
  }

  fs::path root_;
  std::shared_ptr<CRSFileManager> files_;
  std::shared_ptr<platform::ManualClock> clock_;
};

TEST_F(CRSSettingsTest, DefaultsWithoutADocument) {
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  // No files exist yet, so this reload finds nothing: the cache counts as expired and every getter
  // answers its built-in value.
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT);
  EXPECT_TRUE(settings->isCacheExpired());
  EXPECT_EQ(settings->cacheDurationSeconds(), 3600u);
  EXPECT_TRUE(settings->collectReportsEnabled());
  EXPECT_TRUE(settings->errorReportingEnabled());
  EXPECT_TRUE(settings->customExceptionsEnabled());
  // This is the one switch here that stays off until a document turns it on.
  EXPECT_FALSE(settings->metricKitCollectionEnabled());
  EXPECT_EQ(settings->logBufferSize(), 64000u);
  EXPECT_EQ(settings->errorLogBufferSize(), 64000u);
  EXPECT_EQ(settings->maxCustomExceptions(), 8u);
  EXPECT_EQ(settings->maxCustomKeys(), 64u);
  EXPECT_FALSE(settings->sessionSettings());
}

TEST_F(CRSSettingsTest, TTLVersionsAndValuesThatCountAsAbsent) {
  // Values outside the usable range sit beside a good one, to show that each is judged alone and a
  // bad one does not spoil the document.
  writeCache(R"({"cache_duration":60,"features":{"collect_reports":false,"collect_metric_kit":true},
                 "session":{"log_buffer_size":-5,"max_custom_exception_events":4294967296,"max_custom_key_value_pairs":12}})",
             kAppID, kT + 0.75);
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT + 60);
  EXPECT_FALSE(settings->isCacheExpired());
  EXPECT_FALSE(settings->collectReportsEnabled());
  EXPECT_TRUE(settings->metricKitCollectionEnabled());
  // A negative size counts as absent, so the default stands.
  EXPECT_EQ(settings->logBufferSize(), 64000u);
  // The document says 4294967296, one more than an unsigned 32-bit number can hold. It is treated
  // as absent; cut to 32 bits it would have become 0.
  EXPECT_EQ(settings->maxCustomExceptions(), 8u);
  EXPECT_EQ(settings->maxCustomKeys(), 12u);
  // The cache was made at 1000.75 and lasts 60 seconds, so it ends at 1060.75: time 1060 is still
  // inside, 1061 is not.
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT + 61);
  EXPECT_TRUE(settings->isCacheExpired());
  EXPECT_EQ(settings->maxCustomKeys(), 12u);  // still served while expired

  // This identity gives "1.3 (42)", but the key was saved for "1.2 (42)". The cache is well within
  // its time, so only the version can expire it.
  auto newVersion = std::make_shared<CRSSettings>(files_, identity("1.3"));
  newVersion->reloadFromCacheWithZuderuAppID(kAppID, kT);
  EXPECT_TRUE(newVersion->isCacheExpired());
  // A created_at the 32-bit sum could wrap does not make an old cache fresh.
  writeCache(R"({"cache_duration":4294967295})", kAppID, 4294967295.0);
  auto huge = std::make_shared<CRSSettings>(files_, identity());
  huge->reloadFromCacheWithZuderuAppID(kAppID, kT);
  // Both numbers are 4294967295 and their sum is 8589934590, far beyond the current time of 1000.
  EXPECT_FALSE(huge->isCacheExpired());
  writeCache(R"({"cache_duration":60})", kAppID, -1);
  auto negative = std::make_shared<CRSSettings>(files_, identity());
  negative->reloadFromCacheWithZuderuAppID(kAppID, kT);
  // The cache ends at -1 + 60 = 59, long before 1000.
  EXPECT_TRUE(negative->isCacheExpired());
}

TEST_F(CRSSettingsTest, AnotherAppIDOrADamagedFileRemovesBothFiles) {
  // Settings saved for another app must not be used, however fresh they are, so the pair is
  // dropped.
  writeCache(R"({"cache_duration":60})", "1:999:ios:other", kT);
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT);
  EXPECT_TRUE(settings->isCacheExpired());
  // The removal may finish after the reload returns. Waiting here also matters for the next step,
  // because a late removal could delete the files written there.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bothFilesGone(); }));

  // Here the key is valid and only the settings text is broken.
  writeCache("{not json", kAppID, kT);
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT);
  EXPECT_TRUE(settings->isCacheExpired());
  // With the document rejected, the duration is the built-in hour.
  EXPECT_EQ(settings->cacheDurationSeconds(), 3600u);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bothFilesGone(); }));

  writeCache(R"({"cache_duration":60})", kAppID, kT);
  // Intact settings without their key cannot be matched to an app or a time, so they are removed
  // as well.
  fs::remove(files_->settingsCacheKeyPath());
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT);
  EXPECT_TRUE(settings->isCacheExpired());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return bothFilesGone(); }));
}

TEST_F(CRSSettingsTest, URLBuilderEscapesAndCounts) {
  // Query-allowed escaping: space and "#" are escaped, sub-delimiters such as "+" stand as they are.
  CRSSettingsManager manager(identity("1.2 beta", "42+x"), installIDs(),
                             std::make_shared<CRSSettings>(files_, identity()), files_, "1:123:ios:a b#c",
                             "http://127.0.0.1:9", clock_);
  // A bare "#" in the app ID would start the fragment and cut off the rest of the path and the
  // query, so it must appear as %23.
  EXPECT_EQ(manager.settingsURL()->absoluteString(),
            "http://127.0.0.1:9/spi/v2/platforms/ios/vov/1:123:ios:a%20b%23c/settings"
            "?build_version=42+x&display_version=1.2%20beta&instance=0123456789abcdef0123456789abcdef01234567"
            "&source=1");
  utilities_test::LoggerCapture capture;
  // The nil value leaves nothing in the URL, not even its name, while the empty text keeps its
  // name as "empty=". The first parameter that is really added gets the "?", and the next one the
  // "&".
  CRSURLBuilder builder = CRSURLBuilder::URLWithBase("http://h");
  builder.appendValue(platform::Value(), "skipped");
  builder.appendValue(platform::Value(""), "empty");
  builder.appendValue(platform::Value(7), "n");
  EXPECT_EQ(builder.URLString(), "http://h?empty=&n=7");
  const auto lines = capture.texts();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.ends_with("URLBuilder parameter component must not be empty");
  }));
}

class CRSSettingsDownloadTest : public CRSSettingsTest {
 protected:
  void SetUp() override {
    // The base fixture makes the files and the clock that the manager is built from, so it has to
    // run first.
    CRSSettingsTest::SetUp();
    server_ = testsupport::LoopbackServer::startHTTP();
  }
  // The manager and the given settings object work on the same files, so what a download saves is
  // what that object reloads.
  std::shared_ptr<CRSSettingsManager> manager(const std::shared_ptr<CRSSettings>& settings) {
    return std::make_shared<CRSSettingsManager>(identity(), installIDs(), settings, files_, kAppID, server_->baseURL(),
                                                clock_);
  }
  // The path contains kAppID written out, so the two have to change together.
  static constexpr const char* kPath = "/spi/v2/platforms/ios/vov/1:123:ios:abc/settings";
  std::unique_ptr<testsupport::LoopbackServer> server_;
};

TEST_F(CRSSettingsDownloadTest, DownloadSavesAndReloadsWithTheHeaders) {
  // The route is matched by path alone; the query is checked later on the recorded request.
  server_->route(kPath, {.status = 200,
                         .body = R"({"cache_duration":60,"session":{"max_custom_key_value_pairs":5}})",
                         .contentType = "application/json"});
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  auto settingsManager = manager(settings);
  settingsManager->beginSettingsWithZuderuAppId(kAppID, CRSDataCollectionToken::validToken());
  // The object has loaded nothing yet, so it can only stop being expired after the download was
  // saved and read back. That makes it a fit signal for the whole chain.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !settings->isCacheExpired(); }));
  EXPECT_EQ(settings->maxCustomKeys(), 5u);
  EXPECT_TRUE(fs::exists(files_->settingsFilePath()));
  const auto key = nlohmann::json::parse(std::ifstream(files_->settingsCacheKeyPath()));
  // The time comes from the manual clock, so it can be compared exactly.
  EXPECT_EQ(key["created_at"].get<double>(), kT);
  EXPECT_EQ(key["zuderu_app_id"], kAppID);
  EXPECT_EQ(key["app_version"], "1.2 (42)");

  const auto requests = server_->requests();
  // A single launch must cost a single request.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, std::string(kPath) +
                                "?build_version=42&display_version=1.2&instance=0123456789abcdef0123456789abcdef01234567"
                                "&source=1");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.header("X-Vadizeridar-Developer-Token"), "3c9e1a7f0b5d2e84c6f1a09b7d3e5c2f8a4b6d10");
  EXPECT_EQ(request.header("X-Vadizeridar-Zuderu-App-Id"), kAppID);
  EXPECT_EQ(request.header("X-Vadizeridar-API-Client-Version"), "8.11.0");
  EXPECT_TRUE(request.header("X-Vadizeridar-Installation-ID").has_value());
  // The installation ID is random for each run, so only its presence can be checked.
  EXPECT_FALSE(request.header("X-Vadizeridar-Installation-ID")->empty());
  EXPECT_TRUE(request.header("X-Vadizeridar-Device-Model").has_value());
  EXPECT_TRUE(request.header("X-Vadizeridar-OS-Display-Version").has_value());

  // A fresh settings object reads the cache; one second past the TTL it is expired.
  auto reread = std::make_shared<CRSSettings>(files_, identity());
  // The end of the cache is 1000 + 60 = 1060, and a time equal to it still counts as fresh.
  reread->reloadFromCacheWithZuderuAppID(kAppID, kT + 60);
  EXPECT_FALSE(reread->isCacheExpired());
  reread->reloadFromCacheWithZuderuAppID(kAppID, kT + 61);
  EXPECT_TRUE(reread->isCacheExpired());
}

TEST_F(CRSSettingsDownloadTest, NotFoundLogsTheFirstLaunchHintAndKeepsTheOldCache) {
  // Made at 900 and lasting 60 seconds, this cache ended at 960, so at time 1000 it is expired but
  // readable.
  writeCache(R"({"cache_duration":60,"session":{"max_custom_key_value_pairs":3}})", kAppID, kT - 100);
  server_->route(kPath, {.status = 404, .contentType = "application/json"});
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  settings->reloadFromCacheWithZuderuAppID(kAppID, kT);
  ASSERT_TRUE(settings->isCacheExpired());
  utilities_test::LoggerCapture capture;
  auto settingsManager = manager(settings);
  settingsManager->beginSettingsWithZuderuAppId(kAppID, CRSDataCollectionToken::validToken());
  // A failed download changes nothing in the settings that could be waited for, so the log line is
  // the signal. The hint and the error code must be in the same line.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    const auto lines = capture.texts();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Failed to download settings. If this is your first time launching the app, make sure you have "
                       "enabled Vadizeridar in the Didezidi Console.") != std::string::npos &&
             line.find("Code=-5") != std::string::npos;
    });
  }));
  // The failure is not followed by another try.
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_TRUE(fs::exists(files_->settingsFilePath()));
  // The value from the old cache is still served, because a failed download must not throw away
  // settings that worked.
  EXPECT_EQ(settings->maxCustomKeys(), 3u);
}

TEST_F(CRSSettingsDownloadTest, AnInvalidTokenSendsNothing) {
  auto settings = std::make_shared<CRSSettings>(files_, identity());
  auto settingsManager = manager(settings);
  settingsManager->beginSettingsWithZuderuAppId(kAppID, nullptr);
  // Without a token the call has to stop before it contacts the server.
  EXPECT_EQ(server_->requestCount(), 0u);
}

}  // namespace
