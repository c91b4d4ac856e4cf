// The stand-in crash settings endpoint with the crash reporter's own settings client: the checks of
// what the client sends, the document per app ID and the switched answers as the client sees them.
#include "tools/service-server/settings_endpoint.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/net/url_session_configuration.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/reports/user_defaults.h"
#include "services/crash/settings/settings.h"
#include "services/crash/storage/file_manager.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

namespace serviceserver {
namespace {

namespace fs = std::filesystem;
constexpr const char* kAppID = "1:123:ios:abc";

class SettingsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server_ = std::make_unique<ServiceServer>();
    server_->start();
    char pattern[] = "/tmp/crs-settings-endpoint-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    files_ = std::make_shared<crash::CRSFileManager>((root_ / "Caches").string(), "org.example.listen");
    identity_.buildVersion = "42";
    identity_.displayVersion = "1.2";
    identity_.synthesizedVersion = "1.2 (42)";
    identity_.buildInstanceID = "0123456789abcdef0123456789abcdef01234567";
    installIDs_ = std::make_shared<crash::CRSInstallIdentifierModel>(
        crash::CRSInstallIdentifierModel::IDSource{},
        std::make_shared<crash::CRSUserDefaults>((root_ / "defaults").string()));
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(root_);
  }

  // One download; answers the settings object once the network session has ended.
  std::shared_ptr<crash::CRSSettings> download() {
    auto settings = std::make_shared<crash::CRSSettings>(files_, identity_);
    auto manager = std::make_shared<crash::CRSSettingsManager>(identity_, installIDs_, settings, files_, kAppID,
                                                               server_->baseURL());
    manager->beginSettingsWithZuderuAppId(kAppID, crash::CRSDataCollectionToken::validToken());
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return manager->downloadOperation()->isFinished(); }));
    return settings;
  }

  std::unique_ptr<ServiceServer> server_;
  fs::path root_;
  std::shared_ptr<crash::CRSFileManager> files_;
  crash::CRSAppIdentity identity_;
  std::shared_ptr<crash::CRSInstallIdentifierModel> installIDs_;
};

TEST_F(SettingsEndpointTest, TheClientsRequestPassesEveryCheckAndGetsItsDocument) {
  server_->crashSettings().setDocument(kAppID, R"({"cache_duration":60,"session":{"max_custom_key_value_pairs":7}})");
  auto settings = download();
  const auto requests = server_->crashSettings().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].problems.empty()) << requests[0].problems.front();
  EXPECT_EQ(requests[0].platform, "ios");
  EXPECT_EQ(requests[0].appID, kAppID);
  EXPECT_EQ(requests[0].query.at("build_version"), "42");
  EXPECT_EQ(requests[0].query.at("display_version"), "1.2");
  EXPECT_EQ(requests[0].query.at("instance"), identity_.buildInstanceID);
  EXPECT_EQ(requests[0].query.at("source"), "1");
  EXPECT_EQ(requests[0].installationID, installIDs_->installID());
  EXPECT_FALSE(settings->isCacheExpired());
  EXPECT_EQ(settings->maxCustomKeys(), 7u);
}

TEST_F(SettingsEndpointTest, AWrongTokenIsRefusedAndSwitchedAnswersReachTheClient) {
  crash::CRSNetworkOperation::setDeveloperToken("ffffffffffffffffffffffffffffffffffffffff");
  auto refused = download();
  crash::CRSNetworkOperation::setDeveloperToken("");
  auto requests = server_->crashSettings().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 400);
  EXPECT_EQ(requests[0].problems, std::vector<std::string>{"developer token missing or wrong"});
  EXPECT_TRUE(refused->isCacheExpired());

  server_->crashSettings().setBehaviour(kAppID, {.status = 200, .contentType = "text/html"});
  EXPECT_TRUE(download()->isCacheExpired());
  server_->crashSettings().setBehaviour(kAppID, {.status = 200, .contentType = "application/json; charset=UTF-8"});
  EXPECT_FALSE(download()->isCacheExpired());
  server_->crashSettings().setBehaviour(kAppID, {.status = 404});
  (void)download();
  requests = server_->crashSettings().requests();
  EXPECT_EQ(requests.back().status, 404);
  // The cache of the earlier download is still on disk.
  EXPECT_TRUE(fs::exists(files_->settingsFilePath()));
}

}  // namespace
}  // namespace serviceserver
