/*
 * Tests the persisted configuration and the plist-backed dictionary beneath Application Support.
 * Setters change values at once and leave the disk write to a delayed flush, so a manual clock
 * decides when that flush is due. Further tests destroy and reopen a config to see what reached
 * the disk, race two readers for a lazily drawn value, and match refused calls to their log codes.
 * The switch, the random source, the clock and the container root are process-wide, so the fixture
 * sets or resets them around each test.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <filesystem>

#include "analytics/base/files.h"
#include "analytics/base/persisted_config.h"
#include "analytics/base/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/plist.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"
#include "foundation/utilities/console_logger.h"
#include "tests/support/spawn.h"

using utilities::UTLLoggerFilterMask;

namespace analytics {
namespace {

namespace fs = std::filesystem;

class PersistedConfig : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/msr-config-XXXXXX";
    root = ::mkdtemp(tmpl);
    platform::Container::setRoot(root);
    clock = std::make_shared<platform::ManualClock>();
    // The manual clock has to be current before a config schedules anything; from then on time
    // passes only through advance.
    platform::Clock::setCurrent(clock);
  }
  void TearDown() override {
    // These hooks outlive a single test. The random source in the race test captures a local by
    // reference, so leaving it installed would let a later draw use a dead variable.
    MSRPersistedConfig::setApplicationSupportSwitch(nullptr);
    MSRPersistedConfig::setRandomSource(nullptr);
    platform::Clock::setCurrent(nullptr);
    platform::Container::setRoot("");
    fs::remove_all(root);
  }
  platform::Value plist(const std::string& path) {
    auto bytes = platform::files::read(path);
    // An unreadable file becomes a nil value, so a comparison on its content fails instead of
    // dereferencing an empty optional.
    return bytes ? platform::parsePropertyList(std::span<const std::uint8_t>(*bytes)) : platform::Value();
  }
  std::string root;
  std::shared_ptr<platform::ManualClock> clock;
};

TEST_F(PersistedConfig, WriteBehindFlushesOneSecondAfterTheLastChange) {
  auto config = MSRPersistedConfig::initWithSuiteName("suite.writes");
  ASSERT_NE(config, nullptr);
  config->setAppVersion("1.0");
  clock->advance(0.5);
  config->setOSVersion("12");
  // The time is now 1.4 s. The first change alone would have been due at 1.0 s, but the second,
  // made at 0.5 s, moved the flush to 1.5 s, so the count is still 0. The next 0.1 s reaches it.
  clock->advance(0.9);
  (void)config->appVersion();  // drains the queue
  EXPECT_EQ(config->flushCount(), 0u);
  clock->advance(0.1);
  (void)config->appVersion();
  EXPECT_EQ(config->flushCount(), 1u);
  // A flush does not rearm itself: without a new change the count stays at 1 however long the
  // clock runs.
  clock->advance(5);
  (void)config->appVersion();
  EXPECT_EQ(config->flushCount(), 1u);
  // The three number setters schedule none.
  config->setLoadTimestampValue(12.5);
  config->setAllowPersonalizedAds(true);
  config->setDeferredDeepLinkRetrievalComplete(1);
  clock->advance(2);
  // The value reads back although no flush has followed it, so reads do not depend on the disk
  // write.
  EXPECT_EQ(config->loadTimestampValue(), platform::Value(12.5));
  EXPECT_EQ(config->flushCount(), 1u);
  // Kinds: a string under an integer key reads 0, a number under a string key nil.
  config->setString("text", "/zuderu/measurement/session_number");
  EXPECT_EQ(config->sessionNumber(), 0);
  config->setInt64(3, "/zuderu/measurement/app_version");
  EXPECT_EQ(config->appVersion(), std::nullopt);
  config->setShouldSetLastAdvertisingIDResetUserProperty(true);
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty());
}

TEST_F(PersistedConfig, MidnightOffsetAndEnabledState) {
  // The draw counts milliseconds: 86399999 / 1000 = 86399.999 s, just under a day of 86400 s.
  MSRPersistedConfig::setRandomSource([] { return std::uint64_t{86399999}; });
  auto config = MSRPersistedConfig::initWithSuiteName("suite.offset");
  double offset = config->midnightOffset();
  EXPECT_DOUBLE_EQ(offset, 86399.999);
  // A second draw would give 0.005 s, so an unchanged offset proves that the stored one is reused.
  MSRPersistedConfig::setRandomSource([] { return std::uint64_t{5}; });
  EXPECT_DOUBLE_EQ(config->midnightOffset(), offset);
  config->synchronizeToDisk();
  config.reset();
  // The first object is gone, so this one has to find the offset in the stored suite. Otherwise it
  // would draw 0.005 from the source still installed.
  auto again = MSRPersistedConfig::initWithSuiteName("suite.offset");
  EXPECT_DOUBLE_EQ(again->midnightOffset(), offset);

  again->setMeasurementEnabledState(2);
  again->setAppInstanceID("id");
  // Clearing drops the instance ID but carries the enabled state over, so a user's choice survives
  // a reset of the data.
  again->clearValues();
  EXPECT_EQ(again->appInstanceID(), std::nullopt);
  EXPECT_EQ(again->measurementEnabledState(), 2);
}

TEST_F(PersistedConfig, PlistStoreWritesOnlyChanges) {
  auto store = MSRPersistentDictionary::initWithFileName("x.plist");
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->path(), MSRApplicationSupportPath("x.plist"));
  store->setObject(platform::Value("v"), "k");
  EXPECT_TRUE(store->hasPendingPersistence());
  // The clock never moves here, so the scheduled write never races this one.
  store->persistToDisk();
  EXPECT_FALSE(store->hasPendingPersistence());
  EXPECT_EQ(plist(store->path())["k"], platform::Value("v"));
  // Pending state follows real changes: storing an equal value, or removing a key that is not
  // there, leaves nothing to write. Removing a present key does.
  store->setObject(platform::Value("v"), "k");
  EXPECT_FALSE(store->hasPendingPersistence());
  store->setObject(platform::Value(), "absent");
  EXPECT_FALSE(store->hasPendingPersistence());
  store->setObject(platform::Value(), "k");
  EXPECT_TRUE(store->hasPendingPersistence());
  EXPECT_FALSE(MSRPersistentDictionary::initWithFileName(""));
}

TEST_F(PersistedConfig, DestructionKeepsPendingWrites) {
  MSRPersistedConfig::setApplicationSupportSwitch([] { return true; });
  // The config lives and dies in a child process, so the parent can see the value only through the
  // file. Exit code 2 would mean that the config could not be created.
  const testspawn::Ending ended = testspawn::runForked([] {
    auto config = MSRPersistedConfig::initWithSuiteName("com.zuderu.vov.measurement");
    if (!config) return 2;
    config->setAppInstanceID("kept");
    config.reset();  // no flush ran yet: the clock never moved
    return 0;
  });
  ASSERT_TRUE(ended.exited(0));
  platform::Value content = plist(MSRApplicationSupportPlistPath("com.zuderu.vov.measurement"));
  EXPECT_EQ(content["/zuderu/measurement/app_instance_id"], platform::Value("kept"));
  // The mask keeps just the permission bits, which must be exactly owner read and write (0600).
  EXPECT_EQ(fs::status(MSRApplicationSupportPlistPath("com.zuderu.vov.measurement")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Switch off again: the values move back into the suite.
  MSRPersistedConfig::setApplicationSupportSwitch([] { return false; });
  auto config = MSRPersistedConfig::initWithSuiteName("com.zuderu.vov.measurement");
  EXPECT_EQ(config->appInstanceID(), "kept");
}

TEST_F(PersistedConfig, TwoFirstReadersAgreeOnTheOffset) {
  std::atomic<std::uint64_t> draws{0};
  // Each draw yields a different number, 1000 and then 2000, so two readers that both drew could
  // end up with different offsets. The counter is atomic because the source may be called from
  // either thread.
  MSRPersistedConfig::setRandomSource([&] { return 1000 * ++draws; });
  auto config = MSRPersistedConfig::initWithSuiteName("suite.race");
  double a = 0, b = 0;
  std::thread t1([&] { a = config->midnightOffset(); });
  std::thread t2([&] { b = config->midnightOffset(); });
  // Both joins must come before a and b are read, since the threads write them without a lock.
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(draws.load(), 1u);
}

TEST_F(PersistedConfig, PlistStoreRefusalsUseTheirCodes) {
  platform::SystemLog::setWritesToStandardError(false);
  platform::SystemLog::startCapture();
  auto store = MSRPersistentDictionary::initWithFileName("codes");
  ASSERT_NE(store, nullptr);
  store->setObject(platform::Value("v"), "");
  (void)store->objectForKey("");
  // An explicit null is an object of an unsupported kind and is refused, unlike the nil value that
  // removes a key in the test above.
  store->setObject(platform::Value::null(), "k");
  (void)UTLLoggerFilterMask();
  std::vector<std::string> lines;
  // The lines are copied before the capture ends, and the filter mask call before this has waited
  // for the logger's queue, so all three messages are present.
  for (const auto& l : platform::SystemLog::capturedLines()) lines.push_back(l.text);
  platform::SystemLog::stopCapture();
  platform::SystemLog::setWritesToStandardError(true);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[I-ACS043002] Cannot set object for invalid config key."), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("[I-ACS043001] Cannot get object for invalid config key."), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("[I-ACS043003] Cannot set invalid object to config. Must be a string, number, array, "
                          "dictionary, date, or data. Value"),
            std::string::npos)
      << lines[2];
  EXPECT_FALSE(store->hasPendingPersistence());
}

}  // namespace
}  // namespace analytics
