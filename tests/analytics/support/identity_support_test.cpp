/*
 * Checks how advertising and tracking answers are obtained when the platform classes may be
 * absent. MSRPlatformIdentitySupport reads the tracking and identifier classes, and
 * MSRDefaultIdentitySupport finds that component by its registered name and adds the rule that
 * depends on the system version. The tests cover an empty registry, a registry filled by a fake
 * platform, and a component registered without the required protocol. Class registry and device
 * information are shared, so registrations and version changes are undone when a test ends.
 */
#include "analytics/support/identity_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/device.h"

namespace analytics {
namespace {

// The status returned when there is no tracking class to ask; it lies outside the ordinary small
// status values.
constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();

struct FakeManager : platform::Object {
  std::string description() const override { return "<FakeManager>"; }
};

// The platform's tracking and advertising classes, as a platform that has them registers them.
class FakeAdvertisingPlatform {
 public:
  FakeAdvertisingPlatform() {
    auto& registry = platform::ClassRegistry::shared();
    platform::RuntimeClass tracking{.name = "ATTrackingManager"};
    tracking.classOperations["trackingAuthorizationStatus"] = [](const platform::Array&) {
      return platform::Value(std::int64_t{3});
    };
    registry.registerClass(std::move(tracking));
    platform::RuntimeClass identifiers{.name = "ASIdentifierManager"};
    // Members are initialized before the constructor body runs, so the manager already exists here
    // although it is declared last. The captured shared pointer keeps it alive for as long as the
    // operation exists.
    identifiers.classOperations["sharedManager"] = [manager = manager_](const platform::Array&) {
      return platform::Value(std::static_pointer_cast<platform::Object>(manager));
    };
    registry.registerClass(std::move(identifiers));
    auto& table = platform::ImplementationTable::shared();
    // Both method bodies read the fake's fields through the captured pointer at call time, so a
    // test can change an answer after registration. The receiver check confirms that the call went
    // to the object sharedManager returned.
    table.registerOriginal({"ASIdentifierManager", "isAdvertisingTrackingEnabled", false},
                           platform::makeImplementation([this](void* receiver, const platform::Array&) {
                             EXPECT_EQ(receiver, manager_.get());
                             return platform::Value(trackingEnabled.load());
                           }));
    table.registerOriginal({"ASIdentifierManager", "advertisingIdentifier", false},
                           platform::makeImplementation([this](void*, const platform::Array&) {
                             return platform::Value(identifier);
                           }));
  }
  // Also removes the platform support component, which the test registers itself after making the
  // fake. Otherwise a later test that expects no component would find it.
  ~FakeAdvertisingPlatform() {
    auto& registry = platform::ClassRegistry::shared();
    registry.unregisterClass("ATTrackingManager");
    registry.unregisterClass("ASIdentifierManager");
    registry.unregisterClass(kMSRPlatformIdentitySupportClass);
    // The methods stay known to the table; without the class no manager is obtained.
  }
  std::atomic<bool> trackingEnabled{true};
  std::string identifier = "6D92078A-8246-4BA4-AE5B-76104861E7DC";

 private:
  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
};

class IdentitySupportTest : public testing::Test {
 protected:
  void TearDown() override { platform::DeviceInfo::reset(); }
  // Copies the current device and replaces just the version, so the other device facts stay as
  // they were.
  void setSystemVersion(const std::string& version) {
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.systemVersion = version;
    platform::DeviceInfo::setCurrent(info);
  }
};

TEST_F(IdentitySupportTest, WithoutPlatformClassesEverythingIsUnavailable) {
  MSRPlatformIdentitySupport platformSupport;
  EXPECT_FALSE(platformSupport.hasAppDataConsentStatus());
  EXPECT_EQ(platformSupport.appDataConsentStatus(), kAllBits);
  EXPECT_FALSE(platformSupport.hasLimitedAdTracking());
  EXPECT_FALSE(platformSupport.limitedAdTracking());
  EXPECT_EQ(platformSupport.resettableDeviceID(), std::nullopt);

  MSRDefaultIdentitySupport support;  // nothing registered under the platform component's name
  EXPECT_EQ(support.platformIdentitySupport(), nullptr);
  EXPECT_FALSE(support.hasAppDataConsentStatus());
  EXPECT_EQ(support.appDataConsentStatus(), kAllBits);
  EXPECT_FALSE(support.hasLimitedAdTracking());
  EXPECT_EQ(support.resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(support.limitedAdTracking());  // no identifier on a 14+ system
  // Before version 14 the missing identifier no longer matters. With no component to ask for the
  // flag, the answer is false.
  setSystemVersion("13.7");
  EXPECT_FALSE(support.limitedAdTracking());
}

TEST_F(IdentitySupportTest, RegisteredPlatformClassesAreReadAnewOnEveryCall) {
  // Declared before the support object and so destroyed after it, which keeps the classes
  // registered for the whole life of the object that uses them.
  FakeAdvertisingPlatform fake;
  MSRPlatformIdentitySupport::registerClass();
  MSRDefaultIdentitySupport support;
  ASSERT_NE(support.platformIdentitySupport(), nullptr);
  EXPECT_TRUE(support.hasAppDataConsentStatus());
  EXPECT_EQ(support.appDataConsentStatus(), 3u);
  EXPECT_TRUE(support.hasLimitedAdTracking());
  EXPECT_EQ(support.resettableDeviceID(), "6D92078A-8246-4BA4-AE5B-76104861E7DC");
  EXPECT_FALSE(support.limitedAdTracking());

  // Passed on unfiltered; on 14+ the all-zero identifier means limited tracking.
  fake.identifier = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(support.resettableDeviceID(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(support.limitedAdTracking());

  // Before 14 the platform's own flag decides.
  setSystemVersion("13.7");
  EXPECT_FALSE(MSRDefaultIdentitySupport::iOS14OrAbove());
  // The all-zero identifier is still in place, yet the answer is false: below 14 the identifier is
  // ignored. Only turning the tracking flag off changes the result.
  EXPECT_FALSE(support.limitedAdTracking());
  fake.trackingEnabled = false;
  EXPECT_TRUE(support.limitedAdTracking());
}

TEST_F(IdentitySupportTest, AComponentNotConformingToTheProtocolIsIgnored) {
  // The name and the instance type are both right, but the registered class declares no protocol.
  // The lookup goes by that declaration, so the component is not accepted.
  platform::RuntimeClass c{.name = kMSRPlatformIdentitySupportClass};
  c.classOperations["sharedInstance"] = [](const platform::Array&) {
    return platform::Value(std::static_pointer_cast<platform::Object>(std::make_shared<MSRPlatformIdentitySupport>()));
  };
  platform::ClassRegistry::shared().registerClass(std::move(c));
  MSRDefaultIdentitySupport support;
  EXPECT_EQ(support.platformIdentitySupport(), nullptr);
  platform::ClassRegistry::shared().unregisterClass(kMSRPlatformIdentitySupportClass);
}

}  // namespace
}  // namespace analytics
