/*
 * Tests MSRIdentity, which keeps the app instance ID, advertising ID, vendor ID, app IDs and
 * version fields, and MSRIdentifiers, which answers from it. The fixture supplies a temporary
 * container, a manual clock, a log sink and a fake for the advertising answers; a test sets these
 * up and then makes an identity over them. Consent, remote settings and elapsed time decide what a
 * refresh reads or clears. Two tests rerun the program as a child process, which writes its answer
 * to a result file for the parent. The last test holds a refresh to show which reads wait for the
 * identity queue.
 */
#include "analytics/support/identity.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "analytics/base/categories.h"
#include "analytics/support/consent_settings.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/plist.h"
#include "platform/runtime/class_registry.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "tests/analytics/support/remote_settings.h"
#include "tests/analytics/support/support_fixture.h"
#include "tests/platform/system/temporary_container.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;
using platform::Dictionary;
using supporttest::RecordingSink;
using supporttest::RemoteSettings;
using supporttest::runChild;

constexpr const char* kSuite = "identity.test.suite";
// The child writes this file in the container root and the parent reads it from there after the
// child has ended.
constexpr const char* kResultFile = "identity-result.txt";
// Two different advertising IDs, so that going from the first to the second counts as a change.
constexpr const char* kX = "6D92078A-8246-4BA4-AE5B-76104861E7DC";
constexpr const char* kY = "11111111-2222-4333-8444-555555555555";

// Advertising answers a test sets; the refresh may be held at its first question.
class FakeIdentitySupport final : public MSRIdentitySupport {
 public:
  // Each answer is taken from a copy made under the mutex, because the identity may ask from its
  // own queue while the test thread changes the answers.
  bool hasAppDataConsentStatus() const override { return lock().hasStatus; }
  std::uint64_t appDataConsentStatus() const override { return lock().status; }
  bool hasLimitedAdTracking() const override { return lock().hasAdvertising; }
  // Counts the read and wakes waitUntilHeld before it blocks, so the test learns that the refresh
  // has arrived. The wait gives up the mutex, which lets hold(false) get in and release it.
  bool limitedAdTracking() const override {
    std::unique_lock<std::mutex> guard(mutex_);
    ++limitedAdTrackingReads_;
    changed_.notify_all();
    changed_.wait(guard, [&] { return !held_; });
    return limited_;
  }
  std::optional<std::string> resettableDeviceID() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++deviceIDReads_;
    return deviceID_;
  }

  // The defaults describe full advertising support with authorised tracking, so a test row names
  // only what differs.
  struct Answers {
    bool hasStatus = true;
    std::uint64_t status = 3;
    bool hasAdvertising = true;
  };
  void set(Answers answers) {
    std::lock_guard<std::mutex> guard(mutex_);
    answers_ = answers;
  }
  void setDeviceID(std::optional<std::string> id) {
    std::lock_guard<std::mutex> guard(mutex_);
    deviceID_ = std::move(id);
  }
  void setLimited(bool limited) {
    std::lock_guard<std::mutex> guard(mutex_);
    limited_ = limited;
  }
  int deviceIDReads() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return deviceIDReads_;
  }
  // The notification serves both sides: a blocked refresh rechecks whether it may go on, and a
  // waiting test rechecks whether one is held.
  void hold(bool held) {
    std::lock_guard<std::mutex> guard(mutex_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits (bounded) until a refresh is held at its first question.
  bool waitUntilHeld() const {
    // The count must have passed the mark, so reads made while the identity was being set up are
    // not mistaken for the held one. If one read came before the mark, only a second satisfies
    // this. The time limit turns a refresh that does not come into a failed assertion rather than
    // a hang.
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return held_ && limitedAdTrackingReads_ > heldAt_; });
  }
  // Must be called before the refresh that is to be held; a mark set later would already include
  // its read and the wait would run out.
  void markHeld() {
    std::lock_guard<std::mutex> guard(mutex_);
    heldAt_ = limitedAdTrackingReads_;
  }

 private:
  Answers lock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return answers_;
  }
  // Mutable, like the condition variable and the two counters, because the const questions of the
  // interface lock, wait and count.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Answers answers_;
  std::optional<std::string> deviceID_;
  bool limited_ = false;
  bool held_ = false;
  mutable int limitedAdTrackingReads_ = 0;
  int heldAt_ = 0;
  mutable int deviceIDReads_ = 0;
};

void writeResult(const std::string& text) {
  std::ofstream(platform::Container::root() + "/" + kResultFile) << text;
}

// Child: a new process over the same container answers the stored app instance ID.
int appInstanceIDMode() {
  // The new identity shares nothing in memory with the parent, so the right answer can only come
  // from the stored configuration. The two placeholder texts let the parent's comparison tell a
  // missing ID from a missing identity.
  auto identity = MSRIdentity::initWithPersistedConfig(MSRPersistedConfig::initWithSuiteName(kSuite),
                                                       std::make_shared<FakeIdentitySupport>());
  writeResult(identity ? identity->appInstanceID().value_or("(none)") : "(no identity)");
  return 0;
}

// Child: without an engine, the identifiers answer from the shared identity, made on first use over
// the shared persisted configuration; the codes logged and the answers go to the result file.
int sharedIdentityMode() {
  // The sink must be in place before the first question, since that question creates the shared
  // identity and the codes logged meanwhile are part of the result.
  auto sink = std::make_shared<RecordingSink>();
  MSRMonitor::shared().setSink(sink);
  std::optional<std::string> appID = MSRIdentifiers::sharedInstance().zuderuAppID();
  std::optional<std::string> instanceID = MSRIdentifiers::sharedInstance().appInstanceID();
  // The instance ID is random, so its length is reported in place of its text; a missing one would
  // show as 0.
  std::string text = "appID=" + appID.value_or("(none)") + " instance=" + std::to_string(instanceID.value_or("").size());
  for (const auto& line : sink->lines()) text += " " + std::to_string(line.code);
  MSRMonitor::shared().setSink(nullptr);
  writeResult(text);
  return 0;
}

// In a process started with the mode variable, the matching mode runs and exits before the first
// test, with the mode's result as exit code. Without the variable, or with a mode not listed here,
// the program goes on as usual.
class IdentityChildModes : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    const char* mode = std::getenv(supporttest::kModeVariable);
    if (!mode) return;
    if (std::string(mode) == "identity-app-instance-id") std::exit(appInstanceIDMode());
    if (std::string(mode) == "identity-shared") std::exit(sharedIdentityMode());
  }
};
// Registered during static initialization, so the listener is in place before the test program
// starts. GoogleTest takes ownership of an appended listener and deletes it.
const bool kIdentityChildModes = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new IdentityChildModes);
  return true;
}();

// Accepts exactly 32 characters, each a digit or an upper-case A to F. The cast is needed because
// isdigit is undefined for a negative char.
bool isAppInstanceID(const std::optional<std::string>& id) {
  if (!id || id->size() != 32) return false;
  for (char c : *id) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

class IdentityTest : public testing::Test {
 protected:
  void SetUp() override {
    (void)kIdentityChildModes;
    // Clock, sink and consent are set before a test calls make, because creating an identity
    // already refreshes and logs.
    platform::Clock::setCurrent(clock_);
    MSRMonitor::shared().setSink(sink_);
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    config_ = MSRPersistedConfig::initWithSuiteName(kSuite);
  }
  void TearDown() override {
    MSRConsentSettingsUtil::setConsentSettings(std::nullopt);
    MSRMonitor::shared().setSink(nullptr);
    platform::Clock::setCurrent(nullptr);
    platform::Bundle::setMainBundlePath("");
    platform::DeviceInfo::reset();
  }
  // Each call gives a new identity over the same configuration and advertising fake, so a second
  // one has no cached values but does find what the first one stored.
  std::shared_ptr<MSRIdentity> make() { return MSRIdentity::initWithPersistedConfig(config_, support_); }
  // Looks through everything recorded so far, so an earlier line with the same code also counts. A
  // test that needs to know which step logged it has to clear the sink first.
  bool logged(std::int64_t code) const {
    for (const auto& l : sink_->lines()) {
      if (l.code == code) return true;
    }
    return false;
  }
  // The counter gives each bundle its own directory, so one test can make several. Only the path
  // is returned; the caller must set it as the main bundle before making an identity that should
  // read it.
  std::string bundleWithInfo(const Dictionary& info) {
    const std::string dir = container_.root() + "/App" + std::to_string(++bundles_) + ".bundle";
    fs::create_directories(dir);
    auto bytes = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
    std::ofstream(dir + "/Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    return dir;
  }

  // Declared first and therefore destroyed last, after the configuration and the identity helpers
  // that are declared below it.
  platform::testing::TemporaryContainer container_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(1'700'000'000.0);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeIdentitySupport> support_ = std::make_shared<FakeIdentitySupport>();
  std::shared_ptr<MSRPersistedConfig> config_;
  int bundles_ = 0;
};

TEST_F(IdentityTest, AFreshIdentityMakesAnAppInstanceIDThatTheNextProcessKeeps) {
  auto identity = make();
  ASSERT_TRUE(identity);
  std::optional<std::string> id = identity->appInstanceID();
  EXPECT_TRUE(isAppInstanceID(id)) << id.value_or("(none)");
  EXPECT_EQ(config_->appInstanceID(), id);
  EXPECT_NE(MSRIdentity::randomAppInstanceID(), MSRIdentity::randomAppInstanceID());
  // The child is a separate process and sees only what is on disk, so the configuration has to be
  // written out before it starts.
  config_->synchronizeToDisk();
  ASSERT_EQ(runChild("identity-app-instance-id", container_.root(), {}), 0);
  std::ifstream in(container_.root() + "/" + kResultFile);
  std::string answer;
  std::getline(in, answer);
  EXPECT_EQ(answer, *id);

  // Without a configuration no identity is made; the result is null and the refusal is logged.
  EXPECT_EQ(MSRIdentity::initWithPersistedConfig(nullptr), nullptr);
  EXPECT_TRUE(logged(20004));
}

TEST_F(IdentityTest, WithoutAnEngineTheSharedIdentityAnswers) {
  // Runs in a child because the shared identity lasts for the rest of a process once it is made. A
  // new process is sure to go through its creation, which is where the two codes come from.
  ASSERT_EQ(runChild("identity-shared", container_.root(), {}), 0);
  std::ifstream in(container_.root() + "/" + kResultFile);
  std::string answer;
  std::getline(in, answer);
  // No advertising support on this platform (5000), no service list (37001), an app instance ID.
  EXPECT_EQ(answer, "appID=(none) instance=32 5000 37001");
}

TEST_F(IdentityTest, AnalyticsStorageDeniedClearsTheAppInstanceIDAndHidesTheVendorID) {
  auto identity = make();
  ASSERT_TRUE(isAppInstanceID(identity->appInstanceID()));
  ASSERT_TRUE(identity->identifierForVendor());
  MSRConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "denied"}});
  EXPECT_EQ(identity->appInstanceID(), std::nullopt);
  // Makes MSRIdentifiers answer from this identity. The provider holds a shared pointer to it, so
  // it is removed below to let the identity go and to keep it out of later tests.
  MSRIdentifiers::setEngineIdentityProvider([identity] { return identity; });
  EXPECT_EQ(MSRIdentifiers::sharedInstance().appInstanceID(), std::nullopt);
  EXPECT_TRUE(logged(37002));
  MSRIdentifiers::setEngineIdentityProvider(nullptr);
  // The denial also removed the stored ID, not just the answer. That is why granting consent later
  // produces a new ID rather than bringing the old one back.
  EXPECT_EQ(config_->appInstanceID(), std::nullopt);
  EXPECT_EQ(identity->identifierForVendor(), std::nullopt);
  // A new identity while denied makes none either.
  EXPECT_EQ(make()->appInstanceID(), std::nullopt);
  // Granted again: the next refresh makes a new one.
  MSRConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", "granted"}});
  EXPECT_TRUE(isAppInstanceID(identity->appInstanceID()));
}

TEST_F(IdentityTest, AChangedAdvertisingIDMakesANewAppInstanceIDAndSetsTheResetFlag) {
  support_->setDeviceID(kX);
  auto identity = make();
  const std::optional<std::string> first = identity->appInstanceID();
  // The first advertising ID ever seen keeps the app instance ID.
  EXPECT_EQ(identity->resettableDeviceID(), kX);
  EXPECT_EQ(identity->appInstanceID(), first);
  EXPECT_EQ(identity->hashedResettableDeviceID(), msr_MD5String(kX));
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  // Within the cache time the advertising ID is not read again.
  const int reads = support_->deviceIDReads();
  support_->setDeviceID(kY);
  EXPECT_EQ(identity->resettableDeviceID(), kX);
  EXPECT_EQ(support_->deviceIDReads(), reads);

  // Two seconds are enough to outlast the cache, so the next question reads the advertising ID
  // again. The change from the first ID to the second replaces the app instance ID, updates the
  // hash and raises the reset flag, which stays up until it is set to false.
  clock_->advance(2);
  EXPECT_EQ(identity->resettableDeviceID(), kY);
  const std::optional<std::string> second = identity->appInstanceID();
  EXPECT_TRUE(isAppInstanceID(second));
  EXPECT_NE(second, first);
  EXPECT_EQ(identity->hashedResettableDeviceID(), msr_MD5String(kY));
  EXPECT_TRUE(identity->shouldSetLastAdvertisingIDResetUserProperty());
  identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  // All zeros: no advertising ID, the stored hash and app instance ID stay.
  clock_->advance(2);
  support_->setDeviceID("00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_EQ(identity->hashedResettableDeviceID(), msr_MD5String(kY));
  EXPECT_EQ(identity->appInstanceID(), second);

  // No answer at all keeps the previous one; the vendor ID shows only without an advertising ID.
  clock_->advance(2);
  support_->setDeviceID(std::nullopt);
  EXPECT_EQ(identity->resettableDeviceID(), std::nullopt);
  EXPECT_TRUE(identity->identifierForVendor());
}

TEST_F(IdentityTest, TheResetFeatureSwitchAndAdStorageDenial) {
  // With the feature off, a changed advertising ID is still picked up and returned, but the reset
  // flag is not raised.
  RemoteSettings settings("measurement.last_advertising_id_reset_feature_enabled", "0");
  support_->setDeviceID(kX);
  auto identity = make();
  (void)identity->appInstanceID();
  clock_->advance(2);
  support_->setDeviceID(kY);
  EXPECT_EQ(identity->resettableDeviceID(), kY);
  EXPECT_FALSE(identity->shouldSetLastAdvertisingIDResetUserProperty());

  // Denying ad_storage hides the hash. The app instance ID depends on analytics_storage, which is
  // not denied here, so it stays available.
  MSRConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", "denied"}});
  clock_->advance(2);
  EXPECT_EQ(identity->resettableDeviceID(), kY);  // not read while denied; the last one stands
  EXPECT_EQ(identity->hashedResettableDeviceID(), std::nullopt);
  EXPECT_TRUE(isAppInstanceID(identity->appInstanceID()));
}

TEST_F(IdentityTest, TrackingStatusTableAndTheGate) {
  struct Case {
    const char* what;
    std::string systemVersion;
    FakeIdentitySupport::Answers answers;
    const char* gateSetting;
    std::uint64_t status;
    bool advertisingIDRead;
  };
  // Below version 14, or without advertising support, the status is 6. Otherwise raw 1, 2 and 3
  // stay as they are, 0 becomes 4, and a missing or unknown status becomes 5. With the gate on,
  // the advertising ID is read for status 3 and on systems before 14. Status 6 alone does not open
  // it: version 13.7 passes, while 14.0 without advertising support does not.
  const Case cases[] = {
      {"before 14", "13.7", {}, "1", 6, true},
      {"no advertising support", "17.5", {.hasAdvertising = false}, "0", 6, true},
      {"no status", "17.5", {.hasStatus = false}, "0", 5, true},
      {"not determined", "17.5", {.status = 0}, "0", 4, true},
      {"restricted", "17.5", {.status = 1}, "0", 1, true},
      {"denied", "17.5", {.status = 2}, "0", 2, true},
      {"authorised", "17.5", {.status = 3}, "0", 3, true},
      {"unknown", "17.5", {.status = 9}, "0", 5, true},
      {"authorised passes the gate", "17.5", {.status = 3}, "1", 3, true},
      {"not determined is gated", "17.5", {.status = 0}, "1", 4, false},
      {"no support is gated", "14.0", {.hasAdvertising = false}, "1", 6, false},
  };
  support_->setDeviceID(kX);
  // The gate's setting is off by default.
  for (bool gateOn : {false, true}) {
    std::optional<RemoteSettings> settings;
    // The override lives in the optional, so it covers all rows of this pass and ends with it.
    if (gateOn) settings.emplace("measurement.attmas_gate", "1");
    for (const Case& c : cases) {
      // Picks the rows meant for the current gate setting, so each row runs in exactly one of the
      // two passes.
      if ((std::string(c.gateSetting) == "1") != gateOn) continue;
      platform::DeviceInfo device = platform::DeviceInfo::fromHost();
      device.systemVersion = c.systemVersion;
      platform::DeviceInfo::setCurrent(device);
      support_->set(c.answers);
      // The clock does not move between rows, so an identity kept from the row before could answer
      // from its cache. A new one has to read this row's answers.
      auto identity = make();
      EXPECT_EQ(identity->appleConsentStatus(), c.status) << c.what;
      EXPECT_EQ(identity->resettableDeviceID().has_value(), c.advertisingIDRead) << c.what;
    }
  }
}

TEST_F(IdentityTest, VersionFieldsAndTheLibraryVersion) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> fields;
    bool warned;
  };
  // Empty fields are skipped without a warning, so "1..3" gives 1 and 3. A field with other
  // characters keeps its leading number, or 0 if it has none, and is warned about: "2b" gives 2
  // and "x" gives 0.
  const Case cases[] = {
      {"1.2b.3", {1, 2, 3}, true}, {"1..3", {1, 3}, false}, {"12", {12}, false},
      {"3.x", {3, 0}, true},       {"", {}, false},         {".7.", {7}, false},
  };
  for (const Case& c : cases) {
    // Emptied for every row, since a warning left from the row before would otherwise count for
    // this one.
    sink_->clear();
    EXPECT_EQ(MSRIdentity::numericFieldsFromAppVersionNumeric(c.text), c.fields) << c.text;
    EXPECT_EQ(logged(20002), c.warned) << c.text;
  }
  EXPECT_EQ(MSRIdentity::verUravaveziveLibraryVersion(), 80901);
  EXPECT_EQ(MSRIdentifiers::sharedInstance().libraryVersion(), "80901");

  platform::Bundle::setMainBundlePath(bundleWithInfo({{"CFBundleIdentifier", "com.example.listener"},
                                                      {"CFBundleShortVersionString", "4.1"},
                                                      {"CFBundleVersion", "3.x"}}));
  auto identity = make();
  EXPECT_EQ(identity->appID(), "com.example.listener");
  EXPECT_EQ(identity->appVersion(), "4.1");
  // The numeric fields come from CFBundleVersion, not from the short version string: "3.x" gives 3
  // and 0 where "4.1" would give 4 and 1. There is no third field, so the release number is
  // absent.
  EXPECT_EQ(identity->appVersionMajor(), 3);
  EXPECT_EQ(identity->appVersionMinor(), 0);
  EXPECT_EQ(identity->appVersionRelease(), std::nullopt);
}

TEST_F(IdentityTest, AppIDsComeFromTheServiceListAndTheFirstSetterValueWins) {
  // The service list written next holds only the DUDID app ID, which leaves the other one missing.
  // Both files must be in the directory before the identity is made, as it takes its app IDs from
  // them.
  const std::string dir = bundleWithInfo({{"CFBundleIdentifier", "com.example.listener"}});
  auto list = platform::writePropertyList(platform::Value(Dictionary{{"DUDID_APP_ID", "dd-1"}}),
                                          platform::PropertyListFormat::XML);
  std::ofstream(dir + "/RuvuviVirovod-Info.plist", std::ios::binary)
      .write(reinterpret_cast<const char*>(list->data()), static_cast<std::streamsize>(list->size()));
  platform::Bundle::setMainBundlePath(dir);
  // With the core library present, a missing Zuderu app ID is an error.
  platform::ClassRegistry::shared().registerClass(platform::RuntimeClass{.name = "VUROzudoridi"});
  auto identity = make();
  // The class is needed only while the identity is created, when the missing app ID is reported.
  // Removing it at once keeps it away from the other tests.
  platform::ClassRegistry::shared().unregisterClass("VUROzudoridi");
  EXPECT_TRUE(logged(20006));
  EXPECT_EQ(identity->appIDFromVOV(), std::nullopt);
  EXPECT_EQ(identity->appIDFromDuDid(), "dd-1");

  MSRIdentifiers::setEngineIdentityProvider([identity] { return identity; });
  EXPECT_EQ(MSRIdentifiers::sharedInstance().zuderuAppID(), std::nullopt);
  EXPECT_TRUE(logged(37000));
  // While the first app ID is missing, the analytics app ID falls back to the one from DuDid. Once
  // "a" has been set below, that one takes its place.
  EXPECT_EQ(MSRIdentifiers::sharedInstance().analyticsAppID(), "dd-1");

  identity->setAppIDFromVOV("");
  EXPECT_TRUE(logged(20005));
  // An empty value is refused and does not use up the first turn, so "a" is still accepted; after
  // that "b" is ignored.
  identity->setAppIDFromVOV("a");
  identity->setAppIDFromVOV("b");
  EXPECT_EQ(identity->appIDFromVOV(), "a");
  EXPECT_EQ(MSRIdentifiers::sharedInstance().zuderuAppID(), "a");
  EXPECT_EQ(MSRIdentifiers::sharedInstance().analyticsAppID(), "a");
  identity->setAppIDFromDuDid("");
  EXPECT_TRUE(logged(20007));
  // The value from the service list does not count as set: "dd-2" replaces "dd-1", and only then
  // is the ID fixed, so "dd-3" is ignored.
  identity->setAppIDFromDuDid("dd-2");
  identity->setAppIDFromDuDid("dd-3");
  EXPECT_EQ(identity->appIDFromDuDid(), "dd-2");
  EXPECT_EQ(MSRIdentifiers::sharedInstance().appInstanceID(), identity->appInstanceID());
  MSRIdentifiers::setEngineIdentityProvider(nullptr);
}

TEST_F(IdentityTest, IdentifiersAnswerTheCounterAndTheOrigin) {
  MSRIdentifiers& ids = MSRIdentifiers::sharedInstance();
  const std::int64_t first = std::stoll(ids.adEventID());
  const std::int64_t second = std::stoll(ids.adEventID());
  // Subtracting as unsigned values keeps the check valid even if the counter passes from the
  // largest signed value to the smallest, where a signed subtraction would overflow.
  EXPECT_EQ(static_cast<std::uint64_t>(second) - static_cast<std::uint64_t>(first), 1u);

  ids.setOrigin("fa");
  // An empty origin is logged and leaves the old one in place. Unlike the app IDs, a later
  // non-empty origin does replace the earlier one.
  ids.setOrigin("");
  EXPECT_TRUE(logged(37004));
  EXPECT_EQ(ids.origin(), "fa");
  ids.setOrigin("am");
  EXPECT_EQ(ids.origin(), "am");
}

TEST_F(IdentityTest, TheVendorIDIsTheSameOnAndOffTheMainThreadAndCanBeSwitchedOff) {
  platform::DeviceInfo device = platform::DeviceInfo::fromHost();
  // A fixed ID lets both threads be compared with a known value, not just with each other.
  device.identifierForVendor = "A1B2C3D4-0000-4000-8000-00000000ABCD";
  platform::DeviceInfo::setCurrent(device);
  auto identity = make();
  // Off the main thread while the main thread waits: no hop to the main queue is needed.
  std::optional<std::string> offMain = std::async(std::launch::async, [&] { return identity->identifierForVendor(); }).get();
  EXPECT_EQ(offMain, device.identifierForVendor);
  EXPECT_EQ(identity->identifierForVendor(), offMain);

  platform::Bundle::setMainBundlePath(bundleWithInfo({{"ZUDERU_ANALYTICS_IDFV_COLLECTION_ENABLED", false}}));
  // Made after the bundle has been switched, so that it reads the new Info.plist with vendor ID
  // collection turned off.
  auto switchedOff = make();
  EXPECT_EQ(switchedOff->identifierForVendor(), std::nullopt);
  EXPECT_TRUE(logged(20009));
}

TEST_F(IdentityTest, WithTheNonBlockingSwitchTheMainThreadDoesNotWaitForARefresh) {
  RemoteSettings settings("measurement.non_blocking_app_instance_id_enabled", "1");
  auto identity = make();
  // Read from the configuration, where making the identity has already stored it, so that the
  // identity itself is first asked while its queue is held.
  const std::optional<std::string> id = config_->appInstanceID();
  ASSERT_TRUE(isAppInstanceID(id));
  // The order matters. The mark leaves out reads made during setup, and the hold has to be on
  // before the refresh starts, or the refresh could pass through without stopping.
  support_->markHeld();
  support_->hold(true);
  identity->updateIdentifiers();
  ASSERT_TRUE(support_->waitUntilHeld());  // the identity queue is busy with a held refresh
  // The test thread is the one that releases the refresh, two steps further on. If this read
  // waited for the queue, the test would never get there, so returning at all is part of the
  // check.
  EXPECT_EQ(identity->appInstanceID(), id);
  // Must come before the read from the other thread, which does wait for the queue; with the
  // refresh still held, its result would never arrive.
  support_->hold(false);
  // Off the main thread the read waits for the queue and gives the same answer.
  EXPECT_EQ(std::async(std::launch::async, [&] { return identity->appInstanceID(); }).get(), id);
}

}  // namespace
}  // namespace analytics
