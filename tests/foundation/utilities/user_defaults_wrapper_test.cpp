/*
 * Checks UTLUserDefaults for typed reads and writes, for the log lines it gives when it refuses a
 * key or value, and for its delayed write to disk. Each fixture test gets a temporary container, a
 * manual clock and a log capture, so the delay passes only when advance() moves the clock. Since a
 * successful synchronization logs nothing, the timing tests block the suite's file and take the
 * failure line as the sign that one ran. The last test writes in a child process and reads the
 * value back in the parent.
 */
#include "foundation/utilities/user_defaults_wrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "child_process.h"
#include "logger_capture.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/system/container.h"
#include "tests/platform/system/temporary_container.h"

using utilities::UTLUserDefaults;

namespace {

using platform::LogLevel;
using platform::LogLine;

constexpr const char* kSuite = "com.didezidi.ZAZAduzovevudora";
constexpr const char* kMarkerKey = "1:123:ios:abc__DIRAZI_DEFAULT";
constexpr double kWaitSeconds = 10.0;
constexpr const char* kSynchronizeFailedLine =
    " - [RovuroRivoruruv/UserDefaults][I-UTL000004] Cannot synchronize user defaults to disk";

// An object that is none of the storable kinds. Its fixed description lets the expected warning be
// written out in full.
class ObjectWithIdentity : public platform::Object {
 public:
  std::string description() const override { return "<ObjectWithIdentity>"; }
};

class UserDefaultsWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Clock::setCurrent(clock_); }
  void TearDown() override { platform::Clock::setCurrent(nullptr); }

  // Moves the manual clock and runs what became due on the main queue.
  void advance(double seconds) {
    // Blocks on the main queue run in order, so once the marker queued after the clock moved has
    // run, those queued before it have run too.
    clock_->advance(seconds);
    bool reached = false;
    platform::DispatchQueue::main()->async([&] { reached = true; });
    ASSERT_TRUE(platform::RunLoop::main().runUntil([&] { return reached; }, kWaitSeconds));
  }

  // The suite's file cannot be written: a directory stands in its place.
  static void blockSuiteFile(const std::string& suite) {
    // create_directories makes each missing level, so "<suite>.plist" itself becomes a directory,
    // and the entry x keeps it from being empty. Call it before the first write to the suite.
    std::filesystem::create_directories(platform::Container::preferencesDirectory() + "/" + suite + ".plist/x");
  }

  // Members are built in this order and destroyed in reverse, so the container is there before the
  // clock and the log capture and outlives both.
  platform::testing::TemporaryContainer container_;
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  utilities_test::LoggerCapture capture_;
};

TEST_F(UserDefaultsWrapperTest, StoresPreferenceValuesAndReadsThemBack) {
  UTLUserDefaults defaults(kSuite);
  const std::vector<platform::Value> values = {
      "text",
      42,
      2.5,
      true,
      platform::Array{1, "two"},
      platform::Dictionary{{"k", 1}},
      platform::Date{1'700'000'000.0},
      platform::Data{1, 2, 3},
  };
  // The keys run from key0 to key7 in the order of the list; key0, holding "text", is used again
  // below.
  for (std::size_t i = 0; i < values.size(); ++i) defaults.setObject(values[i], "key" + std::to_string(i));
  for (std::size_t i = 0; i < values.size(); ++i)
    EXPECT_EQ(defaults.objectForKey("key" + std::to_string(i)), values[i]);

  defaults.setInteger(7, "integer");
  defaults.setFloat(1.5f, "float");
  defaults.setDouble(0.25, "double");
  defaults.setBool(true, "bool");
  defaults.setObject("12", "numeric text");
  EXPECT_EQ(defaults.integerForKey("integer"), 7);
  EXPECT_EQ(defaults.floatForKey("float"), 1.5f);
  EXPECT_EQ(defaults.doubleForKey("double"), 0.25);
  EXPECT_TRUE(defaults.boolForKey("bool"));
  // The stored text "12" is converted for the integer getter, while an absent key gives zero or
  // false.
  EXPECT_EQ(defaults.integerForKey("numeric text"), 12);
  EXPECT_EQ(defaults.integerForKey("absent"), 0);
  EXPECT_FALSE(defaults.boolForKey("absent"));
  // The object-typed getters answer what is stored, unchanged.
  EXPECT_EQ(defaults.stringForKey("integer"), platform::Value(7));
  // The getter's name does not filter by type: key0 holds a string and comes back as it is from
  // arrayForKey.
  EXPECT_EQ(defaults.arrayForKey("key0"), platform::Value("text"));
  EXPECT_EQ(defaults.dictionaryForKey("absent"), platform::Value());

  // Setting an empty Value clears the key just as removeObjectForKey does. It differs from
  // Value::null(), which is refused with a warning.
  defaults.setObject(platform::Value(), "integer");
  defaults.removeObjectForKey("bool");
  EXPECT_EQ(defaults.objectForKey("integer"), platform::Value());
  EXPECT_EQ(defaults.objectForKey("bool"), platform::Value());
  EXPECT_TRUE(capture_.lines().empty());
}

TEST_F(UserDefaultsWrapperTest, RefusesBadKeysAndValues) {
  UTLUserDefaults defaults(kSuite);
  // The order of these calls matters, because each one logs a single line and the list below is
  // compared in sequence.
  EXPECT_EQ(defaults.objectForKey(""), platform::Value());
  defaults.setObject("value", "");
  defaults.setObject(platform::Value::null(), "null");
  defaults.setObject(std::make_shared<ObjectWithIdentity>(), "object");
  // Containers are checked for their contents as well: one null inside the array makes the whole
  // array invalid.
  defaults.setObject(platform::Array{1, platform::Value::null()}, "nested");
  // Read through the platform class, since the wrapper answers an empty key with an empty value
  // whatever is stored.
  EXPECT_TRUE(platform::UserDefaults(kSuite).dictionaryRepresentation().find("") == nullptr);
  for (const char* key : {"null", "object", "nested"}) EXPECT_EQ(defaults.objectForKey(key), platform::Value()) << key;

  const std::string invalid =
      " - [RovuroRivoruruv/UserDefaults][I-UTL000003] Cannot set invalid object to user defaults. Must be a string, "
      "number, array, dictionary, date, or data. Value: ";
  std::vector<LogLine> expected = {
      {LogLevel::Warning, utilities_test::kLoggerFacility,
       " - <RovuroRivoruruv>[I-UTL000001] Cannot get object for invalid user default key."},
      {LogLevel::Warning, utilities_test::kLoggerFacility,
       " - [RovuroRivoruruv/UserDefaults][I-UTL000002] Cannot set object for invalid user default key."},
      {LogLevel::Warning, utilities_test::kLoggerFacility, invalid + "<null>"},
      {LogLevel::Warning, utilities_test::kLoggerFacility, invalid + "<ObjectWithIdentity>"},
      {LogLevel::Warning, utilities_test::kLoggerFacility,
       invalid + platform::Value(platform::Array{1, platform::Value::null()}).description()},
  };
  EXPECT_EQ(capture_.lines(), expected);
}

TEST_F(UserDefaultsWrapperTest, AnEmptySuiteIsTheApplicationsOwnDomain) {
  UTLUserDefaults defaults("");
  defaults.setObject("mine", "key");
  EXPECT_EQ(platform::UserDefaults().objectForKey("key"), platform::Value("mine"));
  EXPECT_EQ(UTLUserDefaults::standardUserDefaults(), UTLUserDefaults::standardUserDefaults());
}

TEST_F(UserDefaultsWrapperTest, ABurstOfWritesIsSynchronizedOnceASecondAfterTheLast) {
  blockSuiteFile(kSuite);
  UTLUserDefaults defaults(kSuite);
  defaults.setBool(true, "first");
  // Each change restarts the one-second wait. The last one comes at 0.5, so the check at 1.4 finds
  // nothing and the one at 1.5 finds one line; a wait counted from the first write would have
  // ended at 1.0.
  advance(0.5);
  defaults.setBool(true, "second");
  defaults.removeObjectForKey("first");
  advance(0.9);
  EXPECT_TRUE(capture_.texts().empty());
  advance(0.1);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{kSynchronizeFailedLine});
  // Five more seconds show that the synchronization neither repeats nor retries after its failure.
  advance(5.0);
  EXPECT_EQ(capture_.texts(), std::vector<std::string>{kSynchronizeFailedLine});
}

TEST_F(UserDefaultsWrapperTest, TeardownCancelsThePendingSynchronization) {
  blockSuiteFile(kSuite);
  {
    // The wrapper is destroyed at the end of this scope with its synchronization still waiting;
    // the full second that follows would otherwise bring the failure line.
    UTLUserDefaults defaults(kSuite);
    defaults.setBool(true, "key");
  }
  advance(1.0);
  EXPECT_TRUE(capture_.texts().empty());
}

// Writes a marker and exits at once after the delayed synchronization, without the exit-time flush.
const utilities_test::ChildMode defaultsChild("defaults-write", [] {
  // The child does not go through the fixture, so it installs its own clock before the wrapper is
  // made.
  auto clock = std::make_shared<platform::ManualClock>();
  platform::Clock::setCurrent(clock);
  utilities_test::LoggerCapture capture;
  UTLUserDefaults defaults(kSuite);
  defaults.setBool(true, kMarkerKey);
  clock->advance(UTLUserDefaults::kSynchronizeDelaySeconds);
  bool synchronized = false;
  platform::DispatchQueue::main()->async([&] { synchronized = true; });
  platform::RunLoop::main().runUntil([&] { return synchronized; }, kWaitSeconds);
  // An empty log means that the synchronization reported no failure. The exit status is 0 only if
  // the marker block also ran.
  bool clean = capture.lines().empty();
  ::_exit(synchronized && clean ? 0 : 1);
  // Never reached, as _exit does not return; it gives the lambda its int result.
  return 1;
});

TEST_F(UserDefaultsWrapperTest, ValuesSurviveARelaunch) {
  // The child works in this test's container, and the wrapper below is made only after it has
  // exited, so the value can only have come through the disk.
  auto result = utilities_test::runChild("defaults-write", {}, container_.root());
  ASSERT_EQ(result.exitStatus, 0) << result.errors;
  UTLUserDefaults defaults(kSuite);
  EXPECT_TRUE(defaults.boolForKey(kMarkerKey));
}

}  // namespace
