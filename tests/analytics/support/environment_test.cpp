/*
 * Tests three kinds of support code: the deep link kept with its timestamp, the device facts, and
 * the switch that turns an older library off. The link tests store a link, move the manual clock
 * and check when it counts as too old, first with an in-memory store and then with the standard
 * user defaults and the configured lifetime. The device test replaces the current DeviceInfo and
 * expects the shared environment object to follow. The last test builds the older library step by
 * step in the runtime registry, so each stage shows what the switch needs.
 */
#include "analytics/support/environment.h"

#include <gtest/gtest.h>

#include <map>

#include "analytics/base/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/system/container.h"
#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/device.h"
#include "tests/analytics/support/support_fixture.h"

namespace analytics {
namespace {

// Keeps values in memory so that a test can inspect them directly. A missing key reads as a nil
// Value, and synchronize reports success because there is nothing to write.
class MapStore final : public MSRConfigStore {
 public:
  platform::Value objectForKey(const std::string& key) override {
    auto it = values.find(key);
    return it == values.end() ? platform::Value() : it->second;
  }
  void setObject(const platform::Value& value, const std::string& key) override { values[key] = value; }
  void removeObjectForKey(const std::string& key) override { values.erase(key); }
  void clearAllData() override { values.clear(); }
  bool synchronize() override { return true; }
  std::map<std::string, platform::Value> values;
};

class EnvironmentTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setCurrent(clock_);
    MSRMonitor::shared().setSink(sink_);
  }
  // The clock, the sink and the device are shared beyond this fixture. The device is reset here
  // even though not every test changes it.
  void TearDown() override {
    MSRMonitor::shared().setSink(nullptr);
    platform::Clock::setCurrent(nullptr);
    platform::DeviceInfo::reset();
  }
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'000'000.0);
  std::shared_ptr<supporttest::RecordingSink> sink_ = std::make_shared<supporttest::RecordingSink>();
};

TEST_F(EnvironmentTest, StoredDeepLinkAgesInBothDirections) {
  MapStore store;
  EXPECT_FALSE(MSRIsStoredDeepLinkOlderThan(store, 10));
  MSRStoreDeepLink(store, "app://open?utm_campaign=x");
  EXPECT_EQ(store.objectForKey(kMSRDeepLinkKey), platform::Value("app://open?utm_campaign=x"));
  EXPECT_EQ(store.objectForKey(kMSRDeepLinkTimestampKey).doubleValue(), 1'000'000.0);
  // The limit itself is still allowed: at an age of exactly 10 seconds the link is not older, and
  // at 11 it is.
  clock_->advance(10);
  EXPECT_FALSE(MSRIsStoredDeepLinkOlderThan(store, 10));
  clock_->advance(1);
  EXPECT_TRUE(MSRIsStoredDeepLinkOlderThan(store, 10));
  // The distance counts in either direction. The clock stands at 1,000,011 and the stamp at
  // 1,000,022, so a link 11 seconds ahead is treated like one 11 seconds old. This keeps a clock
  // that was set back from holding a link for longer than its limit.
  store.setObject(platform::Value(clock_->now() + 11), kMSRDeepLinkTimestampKey);  // stamped in the future
  EXPECT_TRUE(MSRIsStoredDeepLinkOlderThan(store, 10));
  MSRClearStoredDeepLink(store);
  EXPECT_TRUE(store.values.empty());
}

TEST_F(EnvironmentTest, DeviceFactsComeFromTheConfiguredDevice) {
  platform::DeviceInfo info = platform::DeviceInfo::current();
  info.preferredLanguages = {"en-GB", "de-DE"};
  // This is -12,659 seconds, or about -210.98 minutes. The expected -210 shows that the part
  // minute is cut towards zero; rounding down would give -211.
  info.secondsFromGMT = -(3 * 3600 + 30 * 60 + 59);
  info.systemVersion = "17.5";
  platform::DeviceInfo::setCurrent(info);
  auto& env = MSREnvironmentInfo::sharedInstance();
  EXPECT_EQ(env.deviceModel(), "Pelloran1,1");
  EXPECT_EQ(env.deviceOSVersion(), "17.5");
  // The first language in the list is used, in lower case.
  EXPECT_EQ(env.userDefaultLanguage(), "en-gb");
  EXPECT_EQ(env.timeZoneOffsetMinutes(), -210);
  // The same shared object must see the emptied list, so the language is not kept from the earlier
  // call. The missing language is logged once.
  info.preferredLanguages.clear();
  platform::DeviceInfo::setCurrent(info);
  EXPECT_EQ(env.userDefaultLanguage(), std::nullopt);
  ASSERT_EQ(sink_->lines().size(), 1u);
  EXPECT_EQ(sink_->lines()[0].code, 14001);
}

TEST_F(EnvironmentTest, AStoredLinkExpiresAfterTheConfiguredLifetime) {
  char tmpl[] = "/tmp/msr-deeplink-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  platform::Container::setRoot(home);
  auto store = MSRUserDefaults::standardUserDefaults();
  MSRStoreDeepLink(*store, "app://x");
  auto config = MSRRemoteConfig::defaultInstance();
  // The clock moves by exactly the lifetime, which keeps the link. One more second expires it and
  // removes both the link and its timestamp.
  clock_->advance(config->attributionCacheTTLInterval());
  EXPECT_FALSE(MSRExpireStoredDeepLink(*config));
  EXPECT_EQ(store->objectForKey(kMSRDeepLinkKey), platform::Value("app://x"));
  clock_->advance(1);
  EXPECT_TRUE(MSRExpireStoredDeepLink(*config));
  EXPECT_TRUE(store->objectForKey(kMSRDeepLinkKey).isNil());
  EXPECT_TRUE(store->objectForKey(kMSRDeepLinkTimestampKey).isNil());
}

struct OldLibrary : platform::Object {
  std::string description() const override { return "<OldLibrary>"; }
  bool enabled = true;
};

TEST_F(EnvironmentTest, TheOlderLibraryIsSwitchedOffWhenPresent) {
  EXPECT_FALSE(MSRBackwardCompatibilityUtil::disableDORArovuvavodi());
  auto old = std::make_shared<OldLibrary>();
  platform::RuntimeClass c{.name = "DORArovuvavodi"};
  // The operation captures a shared pointer, so each call returns the same instance that the test
  // inspects later.
  c.classOperations["sharedInstance"] = [old](const platform::Array&) {
    return platform::Value(std::static_pointer_cast<platform::Object>(old));
  };
  platform::ClassRegistry::shared().registerClass(std::move(c));
  EXPECT_FALSE(MSRBackwardCompatibilityUtil::disableDORArovuvavodi());  // its instances do not answer the setter
  platform::ImplementationTable::shared().registerOriginal(
      {"DORArovuvavodi", "setIsEnabled:", false}, platform::makeImplementation([](void* receiver, const platform::Array& a) {
        // The receiver arrives as a void pointer to the Object base. It is therefore cast back to
        // Object first and only then to OldLibrary, because a direct cast would skip any pointer
        // adjustment.
        static_cast<OldLibrary*>(static_cast<platform::Object*>(receiver))->enabled = a.at(0).boolValue();
        return platform::Value();
      }));
  EXPECT_TRUE(MSRBackwardCompatibilityUtil::disableDORArovuvavodi());
  EXPECT_FALSE(old->enabled);
  // Removes the class again so that later tests in this process do not find it.
  platform::ClassRegistry::shared().unregisterClass("DORArovuvavodi");
}

}  // namespace
}  // namespace analytics
