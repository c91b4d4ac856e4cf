#pragma once

// A fresh container, main bundle and manual clock per test; the stand-in service server on loopback;
// controllers made over real stores (keychain and defaults on disk) and the server's origin.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/dispatch/clock.h"
#include "platform/foundation/plist.h"
#include "platform/keychain/keychain.h"
#include "platform/system/files.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "services/core/endpoints/service_endpoints.h"
#include "services/core/installations/id_controller.h"
#include "services/core/installations/installations.h"
#include "tests/services/core/app/core_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

namespace services::testing {

inline constexpr const char* kTestAPIKey = "AIzaPelloranStandInKey0123456789abcdefg";
inline constexpr const char* kTestProject = "pelloran-test";
inline constexpr const char* kTestBundleID = "org.example.pelloran";

// The archived legacy token record, as the legacy library wrote it (its own class name).
class LegacyTokenRecord final : public platform::SecureCoding {
 public:
  explicit LegacyTokenRecord(std::string token) : token_(std::move(token)) {}
  std::string classNameForCoder() const override { return ZAZAduzovevudoraIIDTokenInfo::kArchivedClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override {
    coder.encodeObject(platform::Value(token_), "token");
  }
  std::string description() const override { return "<legacy token>"; }

 private:
  std::string token_;
};

inline platform::Data bytes(const std::string& text) { return platform::Data(text.begin(), text.end()); }

class InstallationsTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    makeBundle("");
    clock_ = std::make_shared<platform::ManualClock>();
    platform::Clock::setCurrent(clock_);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    serviceserver::ServerOptions options;
    options.apiKey = kTestAPIKey;
    server_ = std::make_unique<serviceserver::ServiceServer>(options);
    server_->start();
    ServiceEndpoints endpoints;
    endpoints.installationsOrigin = server_->baseURL();
    ServiceEndpoints::setCurrent(endpoints);
    ZAZAduzovevudoraBackoffEventData::setRandomSource([] { return 1500u; });  // 0.5 s of jitter
    observer_ = platform::NotificationCenter::defaultCenter().addObserverForName(
        kDZInstallationIDDidChangeNotification, nullptr, nullptr, [this](const platform::Notification& n) {
          notifications_.push_back(n.userInfo.get(kDZInstallationIDDidChangeNotification).asString());
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    // Every step in flight ends before the stores, the server and the container go away: a registration
    // a controller began in the background may still be saving when the test's last check passed. A
    // controller lives as long as a step of its own is pending, so all of them gone means all settled.
    EXPECT_TRUE(testsupport::runMainLoopUntil([this] {
      return std::all_of(controllers_.begin(), controllers_.end(), [](const auto& c) { return c.expired(); });
    })) << "a controller's work is still in flight";
    server_->stop();
    ZAZAduzovevudoraBackoffEventData::setRandomSource(nullptr);
    ServiceEndpoints::setCurrent(std::nullopt);
    platform::Clock::setCurrent(nullptr);
    CoreTest::TearDown();
  }

  std::shared_ptr<ZAZAduzovevudoraIDController> makeController(const std::string& appName = kDIRAziDefaultAppName,
                                                               const std::string& appID = kGoodAppID) {
    auto storage = std::make_shared<utilities::UTLKeychainStorage>(ZAZAduzovevudoraIDController::kKeychainService);
    auto session = platform::URLSession::sessionWithConfiguration(
        platform::URLSessionConfiguration::ephemeralSessionConfiguration());
    sessions_.push_back(session);
    auto clock = clock_;
    backoff_ = std::make_shared<ZAZAduzovevudoraBackoffController>([clock] { return clock->now(); });
    auto controller = ZAZAduzovevudoraIDController::create(
        appID, appName, std::make_shared<ZAZAduzovevudoraStore>(storage, std::nullopt),
        std::make_shared<ZAZAduzovevudoraAPIService>(session, kTestAPIKey, kTestProject, server_->baseURL()),
        std::make_shared<ZAZAduzovevudoraIIDStore>(), std::make_shared<ZAZAduzovevudoraIIDTokenStore>("123456789"),
        backoff_);
    controllers_.push_back(controller);
    return controller;
  }

  void writeLegacyFlag(bool withFlag) {
    ZAZAduzovevudoraIIDStore store;
    std::filesystem::create_directories(std::filesystem::path(store.plistPath()).parent_path());
    platform::Dictionary dict{{"other", platform::Value("kept")}};
    if (withFlag) dict.set(ZAZAduzovevudoraIIDStore::kFlagKey, platform::Value("1"));
    auto data = platform::writePropertyList(platform::Value(dict), platform::PropertyListFormat::XML);
    ASSERT_TRUE(platform::files::writeAtomically(store.plistPath(), *data));
  }
  void writeLegacyKey(const std::string& prefix, const platform::Data& key) {
    platform::KeychainAttributes attributes;
    attributes.itemClass = platform::kSecClassKey;
    attributes.keyType = platform::kSecAttrKeyTypeRSA;
    attributes.applicationTag = bytes(prefix + kTestBundleID);
    ASSERT_EQ(platform::Keychain::standard().add(attributes, key), platform::errSecSuccess);
  }
  void writeLegacyToken(const std::string& token) {
    auto archive = platform::KeyedArchiver::archivedDataWithRootObject(
        platform::Value(std::make_shared<LegacyTokenRecord>(token)));
    ASSERT_TRUE(archive);
    platform::KeychainAttributes attributes;
    attributes.service = "123456789:*";
    attributes.account = kTestBundleID;
    attributes.generic = ZAZAduzovevudoraIIDTokenStore::kGenericAttribute;
    ASSERT_EQ(platform::Keychain::standard().add(attributes, *archive), platform::errSecSuccess);
  }

  // Waits for the promise to settle (the main run loop pumped; the manual clock not moved).
  // Observed after the promise's earlier observers (a cache's clearing step among them), so when this
  // returns true those have run too.
  static bool settle(const std::shared_ptr<promises::PRMPromise>& promise) {
    auto done = std::make_shared<bool>(false);
    promise->observe(platform::DispatchQueue::main(), [done](const platform::Value&) { *done = true; },
                     [done](const platform::Error&) { *done = true; });
    return testsupport::runMainLoopUntil([done] { return *done; });
  }
  static std::shared_ptr<ZAZAduzovevudoraItem> itemOf(const std::shared_ptr<promises::PRMPromise>& promise) {
    return promise->value().objectAs<ZAZAduzovevudoraItem>();
  }
  // Runs the loop until the server has logged `count` requests of `route`.
  bool waitForRequests(const std::string& route, std::size_t count) {
    return testsupport::runMainLoopUntil([&] { return server_->requests(route).size() >= count; });
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<serviceserver::ServiceServer> server_;
  std::shared_ptr<ZAZAduzovevudoraBackoffController> backoff_;
  std::vector<std::string> notifications_;
  std::vector<std::shared_ptr<platform::URLSession>> sessions_;
  // Every controller made here, to wait in the tear-down for the work they still do.
  std::vector<std::weak_ptr<ZAZAduzovevudoraIDController>> controllers_;
  platform::ObserverToken observer_ = 0;
};

}  // namespace services::testing
