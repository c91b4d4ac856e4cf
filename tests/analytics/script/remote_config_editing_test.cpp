// The editing engine behind the remote configuration: the engine's factory is installed, a parsed
// configuration registers its three modules and loads its first program, and events are edited with
// the configuration's settings, the application metadata and the logger.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/base/persisted_config.h"
#include "analytics/config/remote_config.h"
#include "analytics/database/database.h"
#include "analytics/script/editing.h"
#include "analytics/script_assembler/assembler.h"
#include "platform/dispatch/clock.h"
#include "tests/analytics/config/text_config.h"
#include "tests/analytics/database/temp_root.h"

namespace analytics {
namespace {

using platform::Value;

// Keeps only the lines with code 24005, the one the script logger uses, so that other messages
// reaching the shared monitor can't upset the exact comparison at the end.
class CaptureSink final : public MSRMonitorSink {
 public:
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array&, bool,
           bool) override {
    // Joins level and message into one string, as in "2 edited". Contexts are not recorded.
    if (code == 24005) lines.push_back(std::to_string(level) + " " + message);
  }
  std::vector<std::string> lines;
};

TEST(ScriptRemoteConfig, TheEngineFactoryEditsEventsWithTheConfigurationsModules) {
  test::TempRoot root;
  // A fixed time, set as the current clock before the database and configuration are created, so
  // that the test doesn't depend on the real one.
  auto clock = std::make_shared<platform::ManualClock>(1700000000.0);
  platform::Clock::setCurrent(clock);
  auto sink = std::make_shared<CaptureSink>();
  MSRMonitor::shared().setSink(sink);
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                              MSRPersistedConfig::initWithSuiteName("com.example.editing"), nullptr);
  ASSERT_TRUE(db);
  MSRRemoteConfigFacts facts;
  // The program reads this back through the metadata module as "package_name".
  facts.bundleIdentifier = "com.example.app";
  facts.libraryVersion = 80901;
  facts.isEnabled = [] { return true; };
  // The factory is shared by the whole process. It is installed before the configuration is made
  // and updated, and taken out again at the end.
  MSRRemoteConfig::setEventEditingFactory(MSRPEventEditing::factory());
  auto rc = MSRRemoteConfig::init("1:123:ios:abc", db, nullptr, facts);

  // The rule copies what it sees in the modules into event parameters, because the edited event is
  // what the test can inspect. It stores both the kind and the value of the setting, since storing
  // a value may change its type. It also logs one line through the silent logger.
  auto first = testing::MSRPAssembleProgram(R"(
    (52 "reg" (require "internal.registerCallback"))
    (52 "config" (require "internal.remoteConfig"))
    (52 "meta" (require "internal.appMetadata"))
    (52 "logger" (require "internal.logger"))
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (52 "interval" (2 (15 "config") "getValue" (7 "measurement.upload.interval" 0)))
        (2 (15 "e") "setParamValue" (7 "interval_kind" (40 (15 "interval"))))
        (2 (15 "e") "setParamValue" (7 "interval" (15 "interval")))
        (2 (15 "e") "setParamValue" (7 "absent_kind" (40 (2 (15 "config") "getValue" (7 "absent" 7)))))
        (2 (15 "e") "setParamValue" (7 "package" (16 (meta) "package_name")))
        (2 (2 (15 "logger") "silent" (7)) "log" (7 6 "edited" (2 (15 "e") "getEventName" (7))))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  auto second = testing::MSRPAssembleProgram(R"((4))");  // would fail to load: only the first is loaded
  ASSERT_TRUE(first && second);
  // The setting is text in the configuration, just as the program will receive it.
  std::vector<std::uint8_t> config = test::configBytes(test::setting("measurement.upload.interval", "3600000"));
  // The order of these two calls matters: the working program has to come first, because only the
  // first one is loaded.
  test::appendEditingProgram(config, *first);
  test::appendEditingProgram(config, *second);
  ASSERT_TRUE(rc->updateMeasurementConfig(MSRPBMeasurementConfig::initWithBuffer(config)));
  std::shared_ptr<MSREventEditing> editing = rc->eventEditing();
  ASSERT_TRUE(editing);

  // The event starts without parameters, so those found afterwards were written by the rule.
  MSREventEditingResult result = editing->handleEvent(MSRPEvent{"level_up", 1700000000.5, {}});
  ASSERT_FALSE(result.error);
  // Must hold before the parameters are read, since the next line dereferences the edited event.
  ASSERT_TRUE(result.editedEvent);
  const platform::Dictionary& p = result.editedEvent->parameters;
  // A cached setting always comes back as text; a missing one gives the default as passed.
  EXPECT_EQ(p.get("interval_kind"), Value("string"));
  // The script saw the text "3600000", as the kind above shows, but the event stores the number:
  // setting a parameter turns numeric text into a number.
  EXPECT_EQ(p.get("interval"), Value(3600000.0));
  // No such setting exists, so the default 7 comes back as a number and not as text.
  EXPECT_EQ(p.get("absent_kind"), Value("number"));
  EXPECT_EQ(p.get("package"), Value("com.example.app"));
  // Script level 6 becomes monitor level 2 on the silent logger. The event name was passed as a
  // context, so it doesn't appear here.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"2 edited"}));

  // Puts back the state shared by the process: factory, sink and clock. The configuration was
  // given the database, so it is released first, and the clock is reset once both have been let
  // go.
  MSRRemoteConfig::setEventEditingFactory(nullptr);
  MSRMonitor::shared().setSink(nullptr);
  rc.reset();
  db.reset();
  platform::Clock::setCurrent(nullptr);
}

}  // namespace
}  // namespace analytics
