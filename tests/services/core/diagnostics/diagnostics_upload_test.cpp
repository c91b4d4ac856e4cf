// The diagnostics event on its whole way out: built and handed to the transport, kept in the flat-file
// storage of a temporary container, uploaded by the uploader to the stand-in service server over
// loopback, and read back from what the server received (its own batch reader, then the schema-less
// reader of these tests for the configuration message).
#include <gtest/gtest.h>

#include <atomic>

#include "platform/net/url_session_configuration.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/application.h"
#include "services/core/diagnostics/diagnostics.h"
#include "services/transport/flat_file_storage.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "services/transport/uploader.h"
#include "tests/platform/system/temporary_container.h"
#include "tests/services/core/diagnostics/wire_fields.h"
#include "tests/support/run_loop_wait.h"
#include "tools/service-server/service_server.h"

using utilities::UTLHeartbeatDateStorage;

namespace services {
namespace {

constexpr const char* kKey = "AIzaDiagnosticsTestKey0123456789abcdefg";

class DiagnosticsUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
    serviceserver::ServerOptions options;
    options.apiKey = kKey;
    server_ = std::make_unique<serviceserver::ServiceServer>(options);
    server_->start();
    TLMCUploadSettings settings;
    for (auto& [target, origin] : settings.origins) origin = server_->baseURL() + "/" + std::to_string(target);
    settings.apiKey = kKey;
    TLMCUploadSettings::setCurrent(settings);
    storage_ = std::make_shared<TLMFlatFileStorage>(nullptr, application_);
    registrar_->registerStorage(storage_, DOZOvivDiagnostics::kTarget);
    auto transformer = std::make_shared<TLMTransformer>(platform::Application::shared(), registrar_);
    diagnostics_ = DOZOvivDiagnostics::initWithTransport(
        TLMTransport::initWithMappingID(DOZOvivDiagnostics::kMappingID, {}, DOZOvivDiagnostics::kTarget, transformer),
        UTLHeartbeatDateStorage::create(DOZOvivDiagnostics::kHeartbeatFileName));
    uploader_ = std::make_shared<TLMCUploader>(registrar_, application_);
    platform::ClassRegistry::shared().registerClass({"VUROzudoridi"});
  }
  void TearDown() override {
    platform::ClassRegistry::shared().unregisterClass("VUROzudoridi");
    server_->stop();
    TLMCUploadSettings::setCurrent(std::nullopt);
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
  }
  bool hasEvents() {
    std::atomic<int> answer{-1};
    storage_->hasEventsForTarget(DOZOvivDiagnostics::kTarget, [&](bool has) { answer = has ? 1 : 0; });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return answer.load() >= 0; }));
    return answer == 1;
  }

  platform::testing::TemporaryContainer container_;
  std::shared_ptr<TLMApplication> application_ = std::make_shared<TLMApplication>(platform::Application::shared());
  std::shared_ptr<TLMRegistrar> registrar_ = std::make_shared<TLMRegistrar>();
  std::shared_ptr<TLMFlatFileStorage> storage_;
  std::shared_ptr<DOZOvivDiagnostics> diagnostics_;
  std::shared_ptr<TLMCUploader> uploader_;
  std::unique_ptr<serviceserver::ServiceServer> server_;
};

TEST_F(DiagnosticsUploadTest, TheServerReceivesOneConfigurationEventUnderLogSource137) {
  auto data = std::make_shared<DZDiagnosticsData>();
  data->insertValue(platform::Value(true), kDZCDIsDataCollectionDefaultEnabledKey);
  data->insertValue(platform::Value("agent/1"), kDZCDDidezidiUserAgentKey);
  data->insertValue(platform::Value(kDZCDConfigurationTypeCore), kDZCDConfigurationTypeKey);
  data->insertValue(platform::Value("1:123:ios:abc"), kDZCDZuderuAppIDKey);
  data->insertValue(platform::Value("org.example.pelloran"), kDZCDBundleIDKey);
  data->insertValue(platform::Value(std::int64_t{1}), kDZCDllAppsCountKey);
  diagnostics_->send(data);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return hasEvents(); }));

  uploader_->uploadTarget(DOZOvivDiagnostics::kTarget, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
  ASSERT_TRUE(uploader_->waitForUploadFinishedWithTimeout(testsupport::kDefaultWaitSeconds));
  const auto uploads = server_->uploads().uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].status, 200);
  EXPECT_EQ(uploads[0].apiKey, serviceserver::APIKeyCheck::Matching);
  ASSERT_EQ(uploads[0].logSources.size(), 1u);
  EXPECT_EQ(uploads[0].logSources[0].logSource, 137);
  ASSERT_EQ(uploads[0].logSources[0].events.size(), 1u);

  const wirefields::Fields f = wirefields::readMessage(uploads[0].logSources[0].events[0].payload);
  EXPECT_EQ(f.number(1), 1u);
  EXPECT_EQ(f.text(7), std::string("\x12", 1));  // packed [18]
  EXPECT_EQ(f.text(10), "1:123:ios:abc");
  EXPECT_EQ(f.text(12), "org.example.pelloran");
  EXPECT_EQ(f.number(16), 2u);
  EXPECT_EQ(f.number(20), 1u);
  EXPECT_EQ(f.number(21), 1u);
  EXPECT_EQ(f.text(31), "agent/1");
  EXPECT_EQ(f.number(36), 1u);
  EXPECT_FALSE(hasEvents());
}

TEST_F(DiagnosticsUploadTest, ItsLargestFieldArrivesWholePast64KiB) {
  // The user agent (platform_info) is the message's open-ended text; 200 KiB of it once arrived as
  // its length modulo 65,536, misframing every field after it.
  std::string agent;
  while (agent.size() < 200 * 1024) agent += "library/" + std::to_string(agent.size()) + " ";
  auto data = std::make_shared<DZDiagnosticsData>();
  data->insertValue(platform::Value(true), kDZCDIsDataCollectionDefaultEnabledKey);
  data->insertValue(platform::Value(agent), kDZCDDidezidiUserAgentKey);
  data->insertValue(platform::Value(std::int64_t{1}), kDZCDllAppsCountKey);
  diagnostics_->send(data);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return hasEvents(); }));
  uploader_->uploadTarget(DOZOvivDiagnostics::kTarget, TLMUploadConditionWifiData | TLMUploadConditionHighPriority);
  ASSERT_TRUE(uploader_->waitForUploadFinishedWithTimeout(testsupport::kDefaultWaitSeconds));

  const auto events = server_->uploads().eventsForLogSource(137);
  ASSERT_EQ(events.size(), 1u);
  const wirefields::Fields f = wirefields::readMessage(events[0].payload);
  EXPECT_TRUE(f.text(31) == agent) << f.text(31).size() << " of " << agent.size() << " bytes";
  EXPECT_EQ(f.number(33), 1u);  // the fields after it still read
  EXPECT_EQ(f.number(36), 1u);
}

}  // namespace
}  // namespace services
