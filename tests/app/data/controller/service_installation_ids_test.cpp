// The catalogue calls carry the identifier of the real installation service: the app-services core
// configured from a main bundle, registering with the stand-in service server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/data/wire/service_installation_ids.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/core/app/options.h"
#include "services/core/endpoints/service_endpoints.h"
#include "services/core/installations/installations.h"
#include "tests/app/data/controller/catalogue_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

using namespace app;

namespace {

constexpr const char* kAPIKey = "AIzaPelloranStandInKey0123456789abcdefg";

std::string plistDict(const std::string& entries) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + entries + "</dict></plist>\n";
}

class ServiceInstallationIDsTest : public apptest::CatalogueTest {
 protected:
  void SetUp() override {
    CatalogueTest::SetUp();
    bundle_ = std::filesystem::temp_directory_path() /
              ("pelloran-install-bundle-" + std::to_string(::getpid()) + ".app");
    std::filesystem::create_directories(bundle_);
    std::ofstream(bundle_ / "Info.plist")
        << plistDict("<key>CFBundleIdentifier</key><string>org.example.pelloran</string>");
    std::ofstream(bundle_ / "RuvuviVirovod-Info.plist")
        << plistDict(std::string("<key>API_KEY</key><string>") + kAPIKey + "</string>"
                     "<key>ZUDERU_APP_ID</key><string>1:123456789:ios:abc123</string>"
                     "<key>ZCM_SENDER_ID</key><string>123456789</string>"
                     "<key>PROJECT_ID</key><string>pelloran-test</string>"
                     "<key>BUNDLE_ID</key><string>org.example.pelloran</string>");
    platform::Bundle::setMainBundlePath(bundle_.string());
    serviceserver::ServerOptions options;
    options.apiKey = kAPIKey;
    service_ = std::make_unique<serviceserver::ServiceServer>(options);
    service_->start();
    services::ServiceEndpoints endpoints;
    endpoints.installationsOrigin = service_->baseURL();
    services::ServiceEndpoints::setCurrent(endpoints);
    services::ZAZAduzovevudora::load();
    services::DIRAzi::configure();
  }

  void TearDown() override {
    // Let the registration in flight settle before the server and the stores go away.
    testsupport::runMainLoopUntil([] { return false; }, 0.05);
    service_->stop();
    services::ServiceEndpoints::setCurrent(std::nullopt);
    services::DIRAzi::resetApps();
    services::ZEDIvevize::resetDefaultOptions();
    services::DZComponentContainer::resetRegistrants();
    services::DIRAzi::resetRegisteredLibraries();
    platform::Bundle::setMainBundlePath({});
    std::filesystem::remove_all(bundle_);
    CatalogueTest::TearDown();
  }

  std::filesystem::path bundle_;
  std::unique_ptr<serviceserver::ServiceServer> service_;
};

TEST_F(ServiceInstallationIDsTest, TheLaunchRequestCarriesTheRegisteredInstallationIdentifier) {
  auto withService = services();
  withService.installations =
      std::make_shared<ServiceInstallationIDs>(services::ZAZAduzovevudora::installations());
  auto controller = std::make_unique<BooksDataController>(withService);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !server.requests("startup").empty(); }));
  const auto sent = server.requests("startup")[0].header("X-INSTALL");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 22u);
  // The same identifier the service registered with its server.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !service_->requests("create").empty(); }));
  const auto body = nlohmann::json::parse(service_->requests("create")[0].body);
  EXPECT_EQ(body.at("fid").get<std::string>(), *sent);
}

}  // namespace
