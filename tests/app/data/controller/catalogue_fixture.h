// A fresh installation for each test: its own container (user defaults, keychain), the stand-in
// catalogue server on loopback, a crash reporter sink that keeps every line, and the data controller
// wired to all of them.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/data/controller/books_data_controller.h"
#include "app/data/features/history_sync.h"
#include "app/data/records/data_store.h"
#include "app/data/records/pl_pending_change.h"
#include "app/data/records/record_model.h"
#include "platform/coredata/context.h"
#include "platform/coredata/coordinator.h"
#include "app/data/wire/identity_store.h"
#include "app/data/wire/installation_ids.h"
#include "platform/foundation/json.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/keychain/keychain.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"
#include "services/crash/vadizeridar.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_environment.h"
#include "tools/catalogue-server/catalogue_server.h"

using namespace app;

namespace apptest {

inline constexpr const char* kTestKeychainService = "com.pelloran.tests";
inline constexpr const char* kTestAppVersion = "214";

using CapturingCrashSink = testsupport::CapturingCrashSink;

// The controller a child process makes, as the application makes it, over the container its parent named
// and against `serverURL` (the stand-in server's base address).
inline std::unique_ptr<BooksDataController> childProcessController(const std::string& serverURL) {
  auto defaults = platform::UserDefaults::standardUserDefaults();
  defaults->registerDefaults({{"famfriendly", true}, {"AUTO_ZUDERU_LOGIN", true}});
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  return std::make_unique<BooksDataController>(BooksDataController::Services{
      .config = AppConfig{.catalogueServerURL = serverURL + "/", .signingKey = AppConfig::kDefaultSigningKey},
      .defaults = defaults,
      .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
      .keychainService = kTestKeychainService,
      .appVersion = kTestAppVersion,
      .notifications = &platform::NotificationCenter::defaultCenter(),
  });
}

// Answers on the main queue when the test says so, as the installation service does.
class FakeInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion completion) override { completion_ = std::move(completion); }
  bool asked() const { return static_cast<bool>(completion_); }
  void answer(std::optional<std::string> identifier, std::optional<platform::Error> error = std::nullopt) {
    platform::DispatchQueue::main()->async(
        [completion = completion_, identifier, error] { completion(identifier, error); });
  }

 private:
  Completion completion_;
};

// Records the history operations in the order they are called.
class RecordingHistory : public HistorySync {
 public:
  explicit RecordingHistory(std::int64_t version) : version_(version) {}
  std::int64_t getHistoryVersion() override { return version_; }
  void setHistoryVersion(std::int64_t version) override {
    calls.push_back("setHistoryVersion:" + std::to_string(version));
    version_ = version;
  }
  void getHistoryFromVersion(std::int64_t version) override {
    calls.push_back("getHistoryFromVersion:" + std::to_string(version));
  }
  void syncBooks() override { calls.push_back("syncBooks"); }

  std::vector<std::string> calls;

 private:
  std::int64_t version_;
};

class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.useTemporaryContainer();
    crash = environment_.captureCrashLog();
    useAppDefaults();
    // The stand-in server speaks plain HTTP on loopback.
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    server.start();
    // An answered request shows the server loop runs, so stopping it cannot race its start.
    httplib::Client(server.baseUrl()).Get("/files/probe");
    server.clearRequests();
  }

  // The user defaults as a launch reads them: the standard ones (read afresh when reset), with the
  // application's registered values.
  void useAppDefaults() {
    defaults = platform::UserDefaults::standardUserDefaults();
    defaults->registerDefaults({{"famfriendly", true}, {"AUTO_ZUDERU_LOGIN", true}});
  }
  // A device of its own at `root` (made if missing): its container, and its defaults as a launch reads them.
  void moveToDevice(const std::string& root) {
    std::filesystem::create_directories(root);
    environment_.setContainerRoot(root);
    useAppDefaults();
  }

  void TearDown() override {
    server.stop();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }

  platform::Keychain keychain() const { return platform::Keychain(platform::Container::keychainDirectory(), "tests"); }

  BooksDataController::Services services() {
    return BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = keychain(),
        .keychainService = kTestKeychainService,
        .appVersion = kTestAppVersion,
        .installations = installations,
        .history = history,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    };
  }

  std::unique_ptr<BooksDataController> makeController() { return std::make_unique<BooksDataController>(services()); }

  // The session token the keychain holds, if any.
  // The stored identity as the keychain holds it (one item), read afresh: nil when there is none.
  platform::Value storedIdentity() const {
    platform::KeychainAttributes query;
    query.service = kTestKeychainService;
    query.account = app::IdentityStore::kIdentityItem;
    platform::KeychainItem item;
    if (keychain().copyMatching(query, &item) != platform::errSecSuccess) return platform::Value();
    return platform::parseJSON(item.data);
  }
  std::optional<std::string> keychainToken() const {
    const platform::Value identity = storedIdentity();
    if (!identity["token"].isString()) return std::nullopt;
    return identity["token"].asString();
  }
  // The server user the stored identity names (0: none).
  std::int64_t storedUid() const {
    const platform::Value identity = storedIdentity();
    return identity["uid"].isString() ? std::stoll(identity["uid"].asString()) : 0;
  }
  // Writes an identity as the application stores it (tests of what a relaunch finds).
  void storeIdentity(const app::Identity& identity) const {
    EXPECT_TRUE(app::IdentityStore(keychain(), kTestKeychainService, defaults).store(identity));
  }
  // Writes the older installations' layout: "UID" and "GID" in the user defaults, the token in the
  // keychain item "SESSION_TOKEN"; absent fields are left out.
  void storeOlderIdentity(std::optional<std::int64_t> uid, std::optional<std::string> token,
                          std::optional<std::string> account) const {
    platform::KeychainAttributes query;
    query.service = kTestKeychainService;
    keychain().remove(query);
    if (uid) defaults->setInteger(*uid, "UID");
    if (account) defaults->setObject(*account, "GID");
    if (token) {
      platform::KeychainAttributes item;
      item.service = kTestKeychainService;
      item.account = "SESSION_TOKEN";
      keychain().add(item, platform::Data(token->begin(), token->end()));
    }
    defaults->synchronize();
  }

  // Every byte of the user-defaults files, after writing pending changes.
  std::string defaultsFiles() const {
    defaults->synchronize();
    std::string bytes;
    for (const auto& entry : std::filesystem::directory_iterator(platform::Container::preferencesDirectory())) {
      std::ifstream file(entry.path(), std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(file), {});
    }
    return bytes;
  }

  std::size_t requestCount(const std::string& endpoint) const { return server.requests(endpoint).size(); }

  // The changes the server has not taken yet, as the next launch reads them from the store file:
  // "kind key" -> value.
  std::map<std::string, platform::Value> storedPendingChanges() const {
    std::map<std::string, platform::Value> changes;
    const auto path = std::filesystem::path(platform::Container::documentsDirectory()) / DataStore::kStoreFileName;
    if (!std::filesystem::exists(path)) return changes;
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    EXPECT_TRUE(coordinator->addSQLiteStore(path.string()));
    auto context = platform::ManagedObjectContext::mainQueueContext(coordinator);
    auto found = context->executeFetchRequest(platform::FetchRequest(PLPendingChange::kEntityName));
    for (const auto& object : found.value_or(std::vector<std::shared_ptr<platform::ManagedObject>>{})) {
      auto change = std::static_pointer_cast<PLPendingChange>(object);
      changes[change->kind() + " " + change->key()] = change->changeValue();
    }
    return changes;
  }

  // First, so that it is the last to go: every slot goes back after the controllers and the server.
  testsupport::TestEnvironment environment_;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<CapturingCrashSink> crash;
  std::shared_ptr<FakeInstallations> installations = std::make_shared<FakeInstallations>();
  std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>(0);
  catalogue::CatalogueServer server;
};

}  // namespace apptest
