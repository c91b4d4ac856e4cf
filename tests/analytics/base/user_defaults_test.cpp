/*
 * Runs the typed defaults store through its two back ends and checks what it stores, what it
 * refuses and what it logs. The fixture gives each test a temporary container and captures the
 * system log, from which consoleLines picks the messages of interest. A second test covers the
 * suite choice, the backup exclusion of the preferences file and switching the back end on a live
 * store.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "analytics/base/files.h"
#include "analytics/base/user_defaults.h"
#include "foundation/utilities/console_logger.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"

using utilities::UTLLoggerFilterMask;

namespace analytics {
namespace {

namespace fs = std::filesystem;

// An object that is neither string, number nor array, used to provoke a refusal. Its description
// is the text expected after "Value" in the log line.
struct Opaque : platform::Object {
  std::string description() const override { return "{(a)}"; }
};

class UserDefaultsStore : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/msr-defaults-XXXXXX";
    root = ::mkdtemp(tmpl);
    platform::Container::setRoot(root);
    platform::SystemLog::setWritesToStandardError(false);
    platform::SystemLog::startCapture();
  }
  void TearDown() override {
    platform::SystemLog::stopCapture();
    platform::SystemLog::setWritesToStandardError(true);
    platform::Container::setRoot("");
    fs::remove_all(root);
  }
  // The console logger writes from its own queue; asking for its filter waits for what is queued.
  std::vector<std::string> consoleLines() {
    (void)UTLLoggerFilterMask();
    std::vector<std::string> out;
    for (const auto& l : platform::SystemLog::capturedLines()) {
      // Other messages may share the captured log, so only codes beginning I-ACS04 count towards
      // the expected totals.
      if (l.text.find("I-ACS04") != std::string::npos) out.push_back(l.text);
    }
    // Restarting the capture drops the lines already returned. The caller loops over both back
    // ends and expects three lines each time, not six.
    platform::SystemLog::stopCapture();
    platform::SystemLog::startCapture();
    return out;
  }
  std::string root;
};

TEST_F(UserDefaultsStore, KindsKeysAndRefusals) {
  for (bool library : {true, false}) {
    SCOPED_TRACE(library);
    MSRUserDefaults store("com.zuderu.vov.measurement.test", library);
    store.setObject("text", "s");
    store.setInteger(42, "i");
    // Reading a value as the wrong kind gives 0 or no string and logs nothing, as the count of
    // three lines below confirms.
    EXPECT_EQ(store.integerForKey("s"), 0);       // a string under an integer read
    EXPECT_EQ(store.stringForKey("i"), std::nullopt);  // a number under a string read
    EXPECT_EQ(store.integerForKey("i"), 42);
    EXPECT_EQ(store.stringForKey("s"), "text");
    store.setObject(platform::Value(std::make_shared<Opaque>()), "s");
    EXPECT_EQ(store.stringForKey("s"), "text");  // old value kept
    store.setObject("x", "");
    EXPECT_TRUE(store.objectForKey("").isNil());
    auto lines = consoleLines();
    // The lines follow the order of the calls: the unsupported object, the write under an empty
    // key, the read under an empty key.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("I-ACS041003"), std::string::npos);
    EXPECT_NE(lines[0].find("Cannot set invalid object to user defaults. Must be a string or number or an array. Value {(a)}"), std::string::npos);
    EXPECT_NE(lines[1].find("I-ACS041002"), std::string::npos);
    EXPECT_NE(lines[2].find("I-ACS041001"), std::string::npos);
    store.removeObjectForKey("i");
    EXPECT_TRUE(store.objectForKey("i").isNil());
    store.setBool(true, "b");
    store.clearAllData();
    EXPECT_FALSE(store.boolForKey("b"));
  }
}

TEST_F(UserDefaultsStore, EmptySuiteIsTheApplicationDomainAndBackupIsExcluded) {
  MSRUserDefaults app("", true);
  app.setObject("v", "k");
  EXPECT_EQ(platform::UserDefaults().objectForKey("k"), platform::Value("v"));

  MSRUserDefaults suite("com.zuderu.vov.measurement.monitor", true);
  // Exclusion is a mark on the file itself, so it cannot hold before the first write has created
  // one.
  EXPECT_FALSE(suite.isPreferenceFileExcluded());
  EXPECT_TRUE(suite.synchronize());  // the file appears with the first write only
  suite.setObject("v", "k");
  EXPECT_TRUE(suite.synchronize());
  std::string path = MSRPreferencesPlistPath("com.zuderu.vov.measurement.monitor");
  ASSERT_TRUE(platform::files::exists(path));
  EXPECT_TRUE(suite.isPreferenceFileExcluded());
  EXPECT_TRUE(platform::files::isExcludedFromBackup(path));
  EXPECT_TRUE(MSRUserDefaults::standardUserDefaults()->isPreferenceFileExcluded());
  // Switching the back end on a live store must not lose data: the value written through the other
  // one still reads back.
  suite.setUseCFPreferencesLibrary(false);
  EXPECT_FALSE(suite.useCFPreferencesLibrary());
  EXPECT_EQ(suite.stringForKey("k"), "v");
}

}  // namespace
}  // namespace analytics
