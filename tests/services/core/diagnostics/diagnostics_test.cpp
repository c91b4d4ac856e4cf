// Core diagnostics: the message built from the bag, read back with a schema-less wire reader written
// here (independent of the generated code), the heartbeat mark per local calendar day, the collection
// switch, and the connector's bag and registration.
#include "services/core/diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/utilities/environment_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/system_log.h"
#include "services/core/app/app.h"
#include "services/transport/registrar.h"
#include "services/transport/transformer.h"
#include "tests/services/core/app/core_fixture.h"
#include "tests/services/core/diagnostics/wire_fields.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/scoped_environment_variable.h"

using utilities::UTLAppEnvironmentUtil;
using utilities::UTLHeartbeatDateStorage;

namespace services {
namespace {

using wirefields::Fields;
using wirefields::readMessage;

// Sink that takes the place of a real storage in both fixtures below. It keeps events in arrival
// order and reports success for each one. The mutex guards the list because an event may be stored
// on another thread than the one on which the test polls.
struct RecordingStorage : TLMStorageProtocol {
  void storeEvent(const std::shared_ptr<TLMEvent>& event, StoreCompletion onComplete) override {
    {
      std::lock_guard lock(mutex);
      stored.push_back(event);
    }
    // The completion runs after the inner scope has released the lock. std::mutex is not
    // recursive, so a callback that called events() under the lock would deadlock.
    if (onComplete) onComplete(true, std::nullopt);
  }
  void checkForExpirations() override {}
  // Returns a copy taken under the lock, so callers can index it and take its size while further
  // events arrive. A new call is needed to see those.
  std::vector<std::shared_ptr<TLMEvent>> events() {
    std::lock_guard lock(mutex);
    return stored;
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<TLMEvent>> stored;
};

// Gives each test its own home directory, Info.plist, stopped clock and transport, with a
// RecordingStorage at the far end. Tests send a bag through diagnostics_ and read back the bytes
// that reached storage_.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs from sharing a directory. The removal
    // that follows clears what an earlier process with the same id may have left, such as a stored
    // heartbeat day.
    root_ = std::filesystem::temp_directory_path() /
            ("diagnostics_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "App.app");
    // The home override has to be in place before the heartbeat storage is created further down.
    homeVariable_.emplace("PELLORAN_HOME", (root_ / "home").string());
    ::setenv("TZ", "UTC", 1);
    // tzset makes the C library take up the new TZ value. With UTC as local time, kNoonDay1 really
    // is noon, and the day boundaries in the heartbeat tests fall 12 hours to either side of it.
    tzset();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the bundle path is set. Leaving out DTXcodeBuild and setting the proxy key to false
    // is what the checks of fields 28 and 33 rest on.
    std::ofstream(root_ / "App.app" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>org.example.pelloran</string>"
           "<key>DTSDKBuild</key><string>21A5277</string><key>MinimumOSVersion</key><string>15.0</string>"
           "<key>DidezidiAppDelegateProxyEnabled</key><false/></dict></plist>";
    platform::Bundle::setMainBundlePath((root_ / "App.app").string());
    clock_ = std::make_shared<platform::ManualClock>(kNoonDay1);
    platform::Clock::setCurrent(clock_);

    // A registrar of the fixture's own, unlike the shared one in the road test, so these events
    // reach only the storage registered here.
    auto registrar = std::make_shared<TLMRegistrar>();
    storage_ = std::make_shared<RecordingStorage>();
    registrar->registerStorage(storage_, DOZOvivDiagnostics::kTarget);
    auto transformer = std::make_shared<TLMTransformer>(platform::Application::shared(), registrar);
    diagnostics_ = DOZOvivDiagnostics::initWithTransport(
        TLMTransport::initWithMappingID(DOZOvivDiagnostics::kMappingID, {}, DOZOvivDiagnostics::kTarget, transformer),
        UTLHeartbeatDateStorage::create(DOZOvivDiagnostics::kHeartbeatFileName));
    // With this class registered, tag 7 of the message lists service 18. A test that unregisters
    // it sees the tag vanish.
    platform::ClassRegistry::shared().registerClass({"VUROzudoridi"});
  }
  // Undoes the process-wide settings: class registration, clock, bundle path and home variable.
  // The directory goes last, once nothing points into it any more.
  void TearDown() override {
    platform::ClassRegistry::shared().unregisterClass("VUROzudoridi");
    platform::Clock::setCurrent(nullptr);
    platform::Bundle::setMainBundlePath("");
    homeVariable_.reset();
    std::filesystem::remove_all(root_);
  }

  // A complete bag as a client would hand it in. Passing false for collection stops the send, and
  // an empty bundleID leaves field 12 out. It names no SDK, so field 20 appears only when the
  // heartbeat mark is due.
  static std::shared_ptr<DZDiagnosticsData> bag(bool collection = true, const std::string& bundleID = "org.example.pelloran") {
    auto data = std::make_shared<DZDiagnosticsData>();
    data->insertValue(platform::Value(collection), kDZCDIsDataCollectionDefaultEnabledKey);
    data->insertValue(platform::Value("agent/1 other/2"), kDZCDDidezidiUserAgentKey);
    data->insertValue(platform::Value(kDZCDConfigurationTypeCore), kDZCDConfigurationTypeKey);
    data->insertValue(platform::Value("1:123:ios:abc"), kDZCDZuderuAppIDKey);
    data->insertValue(platform::Value(bundleID), kDZCDBundleIDKey);
    data->insertValue(platform::Value(false), kDZCDUsingOptionsFromDefaultPlistKey);
    data->insertValue(platform::Value("9.6.0"), kDZCDLibraryVersionIDKey);
    data->insertValue(platform::Value(std::int64_t{3}), kDZCDllAppsCountKey);
    return data;
  }
  // Sends and answers the message of the event that arrived.
  Fields sendAndRead(const std::shared_ptr<DZDiagnosticsData>& data) {
    // Sending finishes asynchronously, so the count from before the send tells when this event has
    // arrived. That lets one test call the helper several times and still read the newest event
    // with back().
    const auto before = storage_->events().size();
    diagnostics_->send(data);
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return storage_->events().size() == before + 1; }));
    auto event = storage_->events().back();
    EXPECT_EQ(event->mappingID(), "137");
    EXPECT_EQ(event->target(), 1001);
    EXPECT_EQ(event->qosTier(), 1);
    const auto& bytes = event->serializedDataObjectBytes();
    // An event without bytes is read as an empty message, so the callers' field checks fail
    // instead of a null being dereferenced.
    return readMessage(bytes ? std::string(bytes->begin(), bytes->end()) : std::string());
  }
  // Waits behind the work already put on the diagnostics queue. Tests that expect no event need
  // this, as there is no arrival to wait for.
  void drain() { diagnostics_->diagnosticsQueue()->sync([] {}); }

  static constexpr double kNoonDay1 = 1'700'049'600.0;  // 2023-11-15 12:00 UTC
  std::filesystem::path root_;
  std::optional<testsupport::ScopedEnvironmentVariable> homeVariable_;
  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<RecordingStorage> storage_;
  std::shared_ptr<DOZOvivDiagnostics> diagnostics_;
};

TEST_F(DiagnosticsTest, EveryFieldOfTheConfigurationMessage) {
  const Fields f = sendAndRead(bag());
  EXPECT_EQ(f.number(1), 1u);
  // Tag 7 packed: one length-delimited field holding the varint 18.
  EXPECT_EQ(f.text(7), std::string("\x12", 1));
  EXPECT_EQ(f.text(10), "1:123:ios:abc");
  EXPECT_EQ(f.text(12), "org.example.pelloran");
  EXPECT_EQ(f.number(16), 2u);
  EXPECT_EQ(f.text(18), "9.6.0");
  EXPECT_FALSE(f.has(19));
  EXPECT_EQ(f.number(20), 1u);  // the day's first event carries the heartbeat mark
  EXPECT_EQ(f.number(21), 3u);
  EXPECT_EQ(f.text(22), UTLAppEnvironmentUtil::systemVersion());
  EXPECT_EQ(f.text(24), "15.0");
  EXPECT_EQ(f.number(25), 0u);
  EXPECT_EQ(f.number(26), UTLAppEnvironmentUtil::isFromAppStore() ? 1u : 0u);
  EXPECT_FALSE(f.has(27));
  // The format is Xcode build, dash, SDK build. The dash stays when the first part is missing; the
  // road test has both and gets 15A240d-21A5277.
  EXPECT_EQ(f.text(28), "-21A5277");  // no DTXcodeBuild
  EXPECT_EQ(f.number(29), 0u);
  EXPECT_EQ(f.number(30), 1u);
  EXPECT_EQ(f.text(31), "agent/1 other/2");
  EXPECT_EQ(f.number(33), 0u);  // the Info.plist switch is a number that is NO
  EXPECT_EQ(f.number(36), 1u);
  // The model depends on the host, so the check is that the field is present exactly when a
  // non-empty model is known.
  EXPECT_EQ(f.has(9), UTLAppEnvironmentUtil::deviceModel().has_value() && !UTLAppEnvironmentUtil::deviceModel()->empty());
}

TEST_F(DiagnosticsTest, EmptyValuesAndNoServicesLeaveTheirFieldsOut) {
  platform::ClassRegistry::shared().unregisterClass("VUROzudoridi");
  auto data = bag(true, "");
  data->insertValue(platform::Value("Measurement"), kDZCDSdkNameKey);
  data->insertValue(platform::Value("1.2.3"), kDZCDSdkVersionKey);
  const Fields f = sendAndRead(data);
  EXPECT_FALSE(f.has(7));
  EXPECT_FALSE(f.has(12));
  EXPECT_EQ(f.text(19), "1.2.3");
  EXPECT_EQ(f.number(20), 1u);  // the heartbeat overrides the service name on the day's first event
  const Fields second = sendAndRead(data);
  // The clock has not moved, so the day is already marked and the service number of "Measurement",
  // 18, shows through.
  EXPECT_EQ(second.number(20), 18u);
}

// The steps share one heartbeat storage, so their order matters. Day 1 is stored first, then day
// 2. The step back to day 0 is unmarked and leaves day 2 stored, so ten minutes past noon on day 2
// is unmarked too. Day 3 is marked again.
TEST_F(DiagnosticsTest, TheHeartbeatMarkGoesOutOncePerLocalDay) {
  struct Step {
    double at;
    bool marked;
  };
  const std::vector<Step> steps = {
      {kNoonDay1, true},
      {kNoonDay1 + 3600, false},            // same day
      {kNoonDay1 + 86400, true},            // next day
      {kNoonDay1 - 86400, false},           // clock moved back: the stored day is later
      {kNoonDay1 + 86400 + 600, false},     // still the stored day
      {kNoonDay1 + 2 * 86400, true},        // a later day than the stored one
  };
  for (const auto& step : steps) {
    // Each step installs a new clock at an absolute time, which lets a step lie before the
    // previous one.
    clock_ = std::make_shared<platform::ManualClock>(step.at);
    platform::Clock::setCurrent(clock_);
    const Fields f = sendAndRead(bag());
    // Presence alone is enough here because bag() names no service; with an SDK name the field
    // would also be there on unmarked events.
    EXPECT_EQ(f.has(20), step.marked) << static_cast<std::int64_t>(step.at);
  }
  EXPECT_TRUE(DOZOvivDiagnostics::isDateInSameDayOrBeforeThan(platform::Date{kNoonDay1 + 3600}, platform::Date{kNoonDay1}));
  EXPECT_TRUE(DOZOvivDiagnostics::isDateInSameDayOrBeforeThan(platform::Date{kNoonDay1 - 86400}, platform::Date{kNoonDay1}));
  // Noon plus 43200 seconds is exactly midnight, which already belongs to the next day.
  EXPECT_FALSE(DOZOvivDiagnostics::isDateInSameDayOrBeforeThan(platform::Date{kNoonDay1 + 43200}, platform::Date{kNoonDay1}));
}

TEST_F(DiagnosticsTest, CollectionOffSendsNothing) {
  diagnostics_->send(bag(false));
  // Without this wait the storage could be empty merely because the queued work had not run yet.
  drain();
  EXPECT_TRUE(storage_->events().empty());
}

// Without an app count the message still goes out, with 0 and one console line.
TEST_F(DiagnosticsTest, AMissingAppCountIsLoggedAndSentAsZero) {
  DZCDCoreConfiguration config = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  // Keeps the expected console line out of the test output while it is captured; it is switched
  // back on after the capture.
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  DZCDPopulateAppInfo(config, platform::Dictionary{});
  const auto lines = platform::SystemLog::capturedLines();
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  // Fatal on mismatch, because the next line indexes the first entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[ZedodeZoveDodoradar][I-TLM001006] App count is a required value in the data dict.");
  EXPECT_TRUE(config.has_app_count);
  // The has flag above is set although the value is 0, so the field is still encoded.
  EXPECT_EQ(config.app_count, 0);
  EXPECT_EQ(TLMCBytesFieldBlock(config.app_id), nullptr);
  EXPECT_EQ(config.pod_name, 2);
  DOZOvivDiagnosticsLog owner(config);  // releases what the call allocated
}

TEST_F(DiagnosticsTest, TheLogOwnsAndEncodesItsMessage) {
  DZCDCoreConfiguration config = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  // The encoded string is allocated, and its ownership passes to the log built from this config;
  // the test does not release it.
  config.app_id = DZCDEncodeString("x");
  config.has_app_count = true;
  config.app_count = 0;
  auto log = std::make_shared<DOZOvivDiagnosticsLog>(config);
  const auto bytes = log->transportBytes();
  ASSERT_TRUE(bytes);
  // A key is the field number times 8 plus the wire type. 0x52 is field 10 with type 2, followed
  // by length 1 and 'x'. 0xA8 0x01 is the varint 168, field 21 with type 0, followed by the value
  // 0.
  EXPECT_EQ(*bytes, (platform::Data{0x52, 0x01, 'x', 0xA8, 0x01, 0x00}));
  DZCDCoreConfiguration other = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  other.has_using_event_transport = true;
  other.using_event_transport = true;
  log->setConfig(other);
  // 0xA0 0x02 is the varint 288, field 36 with type 0, and the value is 1. Fields 10 and 21 are
  // gone, so setConfig replaces the whole message and does not merge.
  EXPECT_EQ(*log->transportBytes(), (platform::Data{0xA0, 0x02, 0x01}));

  DZCDCoreConfiguration held = logs_proto_mobilesdk_ios_ICoreConfiguration_init_zero;
  held.app_id = DZCDEncodeString("abc");
  // The block is borrowed from held, so it is read before heldOwner goes out of scope and releases
  // it.
  const TLMCBytesBlock* block = TLMCBytesFieldBlock(held.app_id);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size, 3u);
  EXPECT_EQ(std::memcmp(block->bytes(), "abc", 3), 0);
  DOZOvivDiagnosticsLog heldOwner(held);  // releases the block
  EXPECT_EQ(DZCDServiceEnumForName("Measurement"), 18);
  EXPECT_EQ(DZCDServiceEnumForName("SignIn"), 5);
  // A name that is not known maps to 0 and raises no error.
  EXPECT_EQ(DZCDServiceEnumForName("Unknown"), 0);
}

TEST_F(DiagnosticsTest, TheConnectorsBagAndTheRegisteredClasses) {
  auto options = ZEDIvevize::initWithZuderuAppID("1:123:ios:abc", "123");
  options->setBundleID("org.example.pelloran");
  const auto objects = DOZOvivDiagnosticsConnector::diagnosticsDataWithOptions(*options)->diagnosticObjects();
  EXPECT_TRUE(objects[kDZCDIsDataCollectionDefaultEnabledKey].boolValue());
  EXPECT_EQ(objects[kDZCDConfigurationTypeKey].integerValue(), 1);
  EXPECT_EQ(objects[kDZCDZuderuAppIDKey].stringValue(), "1:123:ios:abc");
  EXPECT_EQ(objects[kDZCDBundleIDKey].stringValue(), "org.example.pelloran");
  EXPECT_FALSE(objects[kDZCDUsingOptionsFromDefaultPlistKey].boolValue());
  EXPECT_EQ(objects[kDZCDLibraryVersionIDKey].stringValue(), ZEDIvevize::libraryVersionID());
  EXPECT_EQ(objects[kDZCDDidezidiUserAgentKey].stringValue(), DIRAzi::didezidiUserAgent());
  EXPECT_TRUE(objects[kDZCDllAppsCountKey].isNumber());  // filled from the registry when absent

  // An empty key is ignored and a nil value leaves the key absent.
  DZDiagnosticsData data;
  data.insertValue(platform::Value("x"), "");
  data.insertValue(platform::Value(), kDZCDSdkNameKey);
  EXPECT_TRUE(data.diagnosticObjects()[kDZCDSdkNameKey].isNil());

  // Registration makes both classes reachable by name, which is how the app object finds the
  // connector.
  DOZOvivDiagnosticsRegister();
  EXPECT_TRUE(platform::ClassRegistry::shared().respondsToClassOperation("DOZOvivDiagnosticsConnector", "logCoreTelemetryWithOptions:"));
  EXPECT_TRUE(platform::ClassRegistry::shared().respondsToClassOperation("DOZOvivDiagnostics", "sendDiagnosticsData:"));
}

}  // namespace
}  // namespace services

// The whole road: configure, become active, the app object calls the connector by name, the shared
// diagnostics sends one "137" event to the storage registered for target 1001.
namespace services::testing {
namespace {

using services::RecordingStorage;
using wirefields::Fields;
using wirefields::readMessage;

// Runs on the core fixture and the shared instances, where DiagnosticsTest builds its own
// transport.
class DiagnosticsRoadTest : public CoreTest {};

TEST_F(DiagnosticsRoadTest, ABecomeActiveSendsOneEventPerActivationWhileCollectionIsOn) {
  makeBundle("<key>DTSDKBuild</key><string>21A5277</string><key>DTXcodeBuild</key><string>15A240d</string>");
  auto storage = std::make_shared<RecordingStorage>();
  // The shared diagnostics sends through the shared registrar, so the storage must be registered
  // there before the first activation.
  TLMRegistrar::sharedInstance()->registerStorage(storage, DOZOvivDiagnostics::kTarget);
  DOZOvivDiagnosticsRegister();
  platform::ClassRegistry::shared().registerClass({kAnalyticsClassName});
  DIRAzi::configure();

  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return storage->events().size() == 1; }));
  const auto& bytes = *storage->events()[0]->serializedDataObjectBytes();
  const Fields f = readMessage(std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(f.text(10), kGoodAppID);
  EXPECT_EQ(f.text(12), "org.example.pelloran");
  EXPECT_EQ(f.text(7), std::string("\x12", 1));
  EXPECT_EQ(f.number(21), 1u);
  EXPECT_EQ(f.text(28), "15A240d-21A5277");
  EXPECT_EQ(f.text(31), DIRAzi::didezidiUserAgent());
  // A missing key counts as on, while the explicit false in DiagnosticsTest gives 0.
  EXPECT_EQ(f.number(33), 1u);  // no switch in the Info.plist
  EXPECT_EQ(storage->events()[0]->mappingID(), "137");

  // Collection off: the app object calls nobody; back on, the next activation sends again.
  DIRAzi::defaultApp()->setDataCollectionDefaultEnabled(false);
  // This activation falls while collection is off. Had it sent an event, the total at the end
  // would be three.
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
  DIRAzi::defaultApp()->setDataCollectionDefaultEnabled(true);
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidBecomeActiveNotification);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return storage->events().size() == 2; }));
  // The wait above ends as soon as two events are there. Flushing the queue gives a surplus one
  // the chance to show up before the final count.
  DOZOvivDiagnostics::sharedInstance()->diagnosticsQueue()->sync([] {});
  EXPECT_EQ(storage->events().size(), 2u);
  // The class registry outlives the test, so both names are taken out to keep later tests in this
  // process from finding them.
  platform::ClassRegistry::shared().unregisterClass(kDOZOvivDiagnosticsConnectorClassName);
  platform::ClassRegistry::shared().unregisterClass(kDOZOvivDiagnosticsClassName);
}

}  // namespace
}  // namespace services::testing
