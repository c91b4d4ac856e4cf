// The whole road from the app-services core's configure to the measurement store: the analytics class
// registered by name is started by `DIRAzi::configure` over a fixture bundle, events held before the
// start are stored after it in call order with their call times, and the public face's gate refuses
// events and user properties until the default app is configured.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/engine/measurement.h"
#include "analytics/engine/screen_view_reporter.h"
#include "analytics/experiments/manager.h"
#include "analytics/experiments/task_manager.h"
#include "analytics/interface/analytics.h"
#include "analytics/interface/registration.h"
#include "analytics/interface/vurozudoridi.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/identity.h"
#include "platform/notifications/notification_center.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/core/endpoints/service_endpoints.h"
#include "services/core/installations/id_controller.h"
#include "services/core/installations/installations.h"
#include "tests/analytics/engine/stand_in_service.h"
#include "tests/analytics/interface/front_end_fixture.h"
#include "tools/service-server/service_server.h"

namespace analytics {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kAppID = "1:123456789:ios:abc123";

class Configure : public test::FrontEndTestBase {
 protected:
  void SetUp() override {
    // Every service the engine talks to is the stand-in on loopback.
    serviceserver::ConfigFixture fixture;
    fixture.version = 7;
    server.measurement().setConfig(kAppID, std::move(fixture));
    test::useMainBundle(std::filesystem::path(root.path) / "Pelloran.app", "org.example.pelloran", "",
                        "<key>API_KEY</key><string>AIzaPelloranStandInKey0123456789abcdefg</string>"
                        "<key>ZUDERU_APP_ID</key><string>" + std::string(kAppID) + "</string>"
                        "<key>ZCM_SENDER_ID</key><string>123456789</string>"
                        "<key>PROJECT_ID</key><string>pelloran-test</string>"
                        "<key>BUNDLE_ID</key><string>org.example.pelloran</string>");
    services::DIRAzi::resetApps();
    setUpFrontEnd(server.baseURL());
  }

  void TearDown() override {
    if (auto shared = engine()) {
      shared->scheduler()->dispatchSyncOnWorkerQueueBlockID("test", [shared] { shared->alarm()->cancel(); });
    }
    endFrontEndWork();
    services::DIRAzi::resetApps();
    resetFrontEndProcess();
  }

  test::LoopbackService server;
};

TEST_F(Configure, TheCoreStartsAnalyticsAndHeldEventsAreStoredInCallOrder) {
  // Before configure: the public face refuses, the internal road holds.
  VUROzudoridi::logEventWithName("shelf_opened", {});
  VUROzudoridi::setUserPropertyString(Value("fiction"), Value("shelf"));
  MSRAnalytics::logInternalEventWithOrigin("clx", "_ae", {{"fatal", Value(1)}});
  clock->advance(2);
  MSRAnalytics::logEventWithName("held_second", {});
  auto codes = capture.sink->codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 25018), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 25019), 1);
  EXPECT_FALSE(MSRAnalytics::didStart());

  clock->advance(10);
  services::DIRAzi::configure();
  ASSERT_TRUE(MSRAnalytics::didStart());
  settle();
  ASSERT_TRUE(MSRMeasurement::hasSharedInstance());
  EXPECT_EQ(MSRMeasurement::sharedInstance()->appID(), kAppID);
  EXPECT_EQ(MSRMeasurement::monitorBackend()->logTag(), kVUROzudoridiLogTag);

  // Before the upload alarm (due 15 s after the first event) fires.
  clock->advance(1);
  VUROzudoridi::logEventWithName("shelf_opened", {{"books", Value(3)}});
  VUROzudoridi::setUserPropertyString(Value("fiction"), Value("shelf"));
  EXPECT_EQ(sql("SELECT name, CAST(timestamp AS INTEGER) FROM raw_events ORDER BY rowid"),
            "_ae|1700000000\nheld_second|1700000002\nshelf_opened|1700000013\n");
  EXPECT_EQ(sql("SELECT count(*) FROM user_attributes WHERE name = 'shelf' AND origin = 'app'"), "1\n");

  // The engine's upload alarm sends them to the stand-in service's "/a" in one batch.
  auto engine = MSRMeasurement::sharedInstance();
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return engine->network()->isNetworkConnected(); }, 30));
  engine->drainWorkerQueue();
  auto at = engine->alarm()->scheduledTimestamp();
  ASSERT_TRUE(at);
  if (at->secondsSince1970 > clock->now()) clock->advance(at->secondsSince1970 - clock->now());
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return server.measurement().batchCount() >= 1; }, 30));
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events"), "0\n");
  auto batches = server.measurement().batches();
  ASSERT_TRUE(batches[0].decoded);
  std::vector<std::string> names;
  for (const auto& bundle : batches[0].bundles) {
    for (const auto& event : bundle.events) names.push_back(event.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"_ae", "held_second", "shelf_opened"}));
}

TEST_F(Configure, TheEnableSwitchOfTheCoreReachesTheEngine) {
  services::DIRAzi::configure();
  settle();
  auto engine = MSRMeasurement::sharedInstance();
  ASSERT_TRUE(engine && engine->isEnabled());
  services::ZURUvuzarudovuzu::sharedInstance()->analyticsConfiguration()->setAnalyticsCollectionEnabled(false);
  settle();
  EXPECT_FALSE(engine->isEnabled());
  EXPECT_EQ(services::measurementEnabledState(), std::optional<std::int64_t>(2));
  MSRMonitor::shared().setSink(capture.sink);
  VUROzudoridi::logEventWithName("while_off", {});
  EXPECT_EQ(sql("SELECT count(*) FROM raw_events WHERE name = 'while_off'"), "0\n");
}

TEST_F(Configure, BoxedValuesInParametersWarnOnceAndTheEventStillGoesOn) {
  services::DIRAzi::configure();
  settle();
  const Value box(std::make_shared<MSRUnbridgeableValue>("Chapter"));
  const Dictionary parameters{{"books", Value(platform::Array{Value(Dictionary{{"deep", box}})})}};
  // Without the runtime's box class there is nothing to look for.
  VUROzudoridi::logEventWithName("boxed_plain", parameters);
  platform::ClassRegistry::shared().registerClass({kMSRUnbridgeableValueClassName});
  VUROzudoridi::logEventWithName("boxed_found", parameters);
  settle();
  auto codes = capture.sink->codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 25040), 1);
  EXPECT_EQ(sql("SELECT name FROM raw_events WHERE name LIKE 'boxed%' ORDER BY rowid"), "boxed_plain\nboxed_found\n");
  platform::ClassRegistry::shared().unregisterClass(kMSRUnbridgeableValueClassName);
}

TEST_F(Configure, TheInstallationIDReachesTheIdentityAndEachChangeRefreshesIt) {
  services::ZAZAduzovevudora::load();
  services::DIRAzi::configure();
  auto identity = MSRIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return identity->didezidiInstallationID().has_value(); }, 30));
  const std::string fid = *identity->didezidiInstallationID();
  EXPECT_EQ(fid.size(), 22u);
  // After a second start, a change notification still brings the identity's copy back.
  VUROzudoridi::startWithConfiguration(Value(), Value());
  identity->setDidezidiInstallationID(std::string("stale"));
  platform::NotificationCenter::defaultCenter().post(services::kDZInstallationIDDidChangeNotification);
  ASSERT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return identity->didezidiInstallationID() == std::optional<std::string>(fid); }, 30));
}

TEST_F(Configure, TwoStartsLeaveOneInstallationObserverSoAChangeRefreshesOnce) {
  services::ZAZAduzovevudora::load();
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::size_t before = center.observerCount(services::kDZInstallationIDDidChangeNotification);
  services::DIRAzi::configure();
  auto identity = MSRIdentity::sharedInstance();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return identity->didezidiInstallationID().has_value(); }, 30));
  const std::string fid = *identity->didezidiInstallationID();
  // The first start adds at most one (none when an earlier start in this process left its own).
  const std::size_t afterFirst = center.observerCount(services::kDZInstallationIDDidChangeNotification);
  EXPECT_LE(afterFirst, before + 1);
  VUROzudoridi::startWithConfiguration(Value(), Value());
  // The second start replaced its registration instead of adding one beside it.
  EXPECT_EQ(center.observerCount(services::kDZInstallationIDDidChangeNotification), afterFirst);

  // One change notification, one refresh: the identity's copy is brought back once.
  identity->setDidezidiInstallationID(std::string("stale"));
  center.post(services::kDZInstallationIDDidChangeNotification);
  ASSERT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return identity->didezidiInstallationID() == std::optional<std::string>(fid); }, 30));
  EXPECT_EQ(center.observerCount(services::kDZInstallationIDDidChangeNotification), afterFirst);
}

}  // namespace
}  // namespace analytics
