/*
 * Runs small script programs that require the runtime's built-in modules and checks their results,
 * error codes and monitor lines. The fixture owns one runtime with the logger module registered
 * and swaps the shared monitor's sink for a recording one, so a program's log call travels from
 * the module through the monitor into the sink's list. Runs through the fixture share that
 * runtime, so what one run caches is there for the next. Tests that look at log lines clear the
 * list first, because the sink goes on collecting across runs.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/script/modules.h"
#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using test::runProgram;

// One monitor call as the sink received it, with the contexts already turned to text so that tests
// can compare them with plain strings.
struct Line {
  std::int64_t level;
  std::int64_t code;
  std::string message;
  std::vector<std::string> contexts;
  bool console;
  bool monitorable;
};

// Replaces the shared monitor's sink for one test and records every line.
class CaptureSink final : public MSRMonitorSink {
 public:
  // Copies what it is given into a record of its own, so the tests can read it after the run that
  // logged it has ended. Contexts keep their order.
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array& contexts,
           bool writeToConsole, bool monitorable) override {
    Line line{level, code, message, {}, writeToConsole, monitorable};
    for (const auto& c : contexts) line.contexts.push_back(c.description());
    lines.push_back(line);
  }
  // Grows across runs until a test clears it. A size check without a clear before it would count
  // older lines too.
  std::vector<Line> lines;
};

// Gives each test a fresh runtime and sink, so cached modules and recorded lines don't pass from
// one test to another. The monitor is shared by the whole process, which is why it needs the setup
// and teardown here.
class ScriptModules : public ::testing::Test {
 protected:
  // The sink is installed before a test body can run a program. The logger is registered through a
  // creator, like the modules the tests add themselves, so it is made by way of require.
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    MSRMonitor::shared().setSink(sink_);
    runtime_.setModuleCreator([] { return MSRPValue(MSRPMessageLogger::make(std::make_shared<MSRPixieLogger>())); },
                              u"internal.logger");
  }
  // Takes the test's sink out of the shared monitor, so that lines logged by later tests don't
  // land in this test's list.
  void TearDown() override { MSRMonitor::shared().setSink(nullptr); }

  // Uses the fixture's runtime, so modules registered by a test are visible to the program and
  // cached results last from one call to the next.
  test::RunResult run(const std::string& program) { return runProgram(runtime_, program); }

  MSRPRuntime runtime_;
  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(ScriptModules, RequireCachesWhatTheCreatorGave) {
  int created = 0;
  runtime_.setModuleCreator(
      [&created] {
        // Counts creator calls. Two requires of one name must leave this at 1.
        ++created;
        return MSRPValue(MSRPMapValue::make());
      },
      u"counted");
  // Operator 20 compares maps by identity, and two separately built maps would give "false". The
  // text "true" therefore shows that both requires gave the same object.
  auto same = run(R"((52 "a" (require "counted")) (20 (15 "a") (require "counted")))");
  ASSERT_EQ(same.code(), 0);
  EXPECT_EQ(same.text(), "true");
  EXPECT_EQ(created, 1);

  // A name without a creator is undefined, and stays so after a creator arrives.
  auto missing = run(R"((require "later"))");
  // Requiring an unknown name is not an error: the run ends with code 0 and an undefined value.
  EXPECT_EQ(missing.code(), 0);
  EXPECT_EQ(missing.value->kind(), MSRPKind::Undefined);
  runtime_.setModuleCreator([] { return MSRPValue(MSRPMapValue::make()); }, u"later");
  // The creator set just above is not used, because the first require has already fixed the answer
  // for this name. Contrast "broken" below, where a failed require leaves the name open.
  EXPECT_EQ(run(R"((require "later"))").value->kind(), MSRPKind::Undefined);

  // A creator that gives nothing is error 15, and nothing is cached: a fixed creator is asked again.
  runtime_.setModuleCreator([] { return MSRPValue(); }, u"broken");
  EXPECT_EQ(run(R"((require "broken"))").code(), 15);
  runtime_.setModuleCreator([] { return MSRPValue(MSRPNumber(4)); }, u"broken");
  EXPECT_EQ(run(R"((require "broken"))").text(), "4");
  // A later registration replaces an earlier one (before the first require).
  runtime_.setModuleCreator([] { return MSRPValue(MSRPNumber(1)); }, u"twice");
  runtime_.setModuleCreator([] { return MSRPValue(MSRPNumber(2)); }, u"twice");
  EXPECT_EQ(run(R"((require "twice"))").text(), "2");
  // A null creator removes the name.
  runtime_.setModuleCreator([] { return MSRPValue(MSRPNumber(1)); }, u"removed");
  runtime_.setModuleCreator(nullptr, u"removed");
  EXPECT_EQ(run(R"((require "removed"))").value->kind(), MSRPKind::Undefined);

  // In these tables "#9" means the run must end with error 9. Here a wrong number of arguments
  // gives 9, while an argument that fails itself passes on its own error, 5.
  test::expectCases({{R"((require))", "#9"}, {R"((require "a" "b"))", "#9"}, {R"((require (36 1)))", "#5"}});
}

// The version call ignores its arguments without evaluating them: (36 1) as an argument gives
// error 5 in other tests, yet here the result is still "0". Calling the module itself gives
// undefined, although its type reads as "function".
TEST_F(ScriptModules, PlatformModuleGivesTheRuntimeVersion) {
  test::expectCases({
      {R"((2 (require "internal.platform") "getVersion" (7)))", "0"},
      {R"((2 (require "internal.platform") "getVersion" (7 1 (undeclaredCall) (36 1))))", "0"},
      {R"((52 "p" (require "internal.platform")) (p 1 2))", "undefined"},
      {R"((40 (require "internal.platform")))", "function"},
  });
}

TEST_F(ScriptModules, KeyValueStoreGivesTextOrTheDefaultAsGiven) {
  // Collects the keys the store looks up. The lambdas hold it by reference, so it has to be
  // declared before the programs run and stay alive while they do.
  std::vector<std::string> asked;
  runtime_.setModuleCreator(
      [&asked] {
        return MSRPValue(MSRPKeyValueStore::make(u"internal.remoteConfig", [&asked](const std::string& key) {
          asked.push_back(key);
          return key == "known" ? std::optional<std::string>("12") : std::nullopt;
        }));
      },
      u"internal.remoteConfig");
  // Put in front of every case. "d" is a map so that one case can check by identity that the
  // default comes back as the very object passed, not as a copy.
  const std::string store = R"((52 "kv" (require "internal.remoteConfig")) (52 "d" (8 "x" 1)) )";
  struct Case {
    std::string call;
    std::string result;
  } cases[] = {
      {R"((40 (2 (15 "kv") "getValue" (7 "known" 5))))", "string"},
      {R"((2 (15 "kv") "getValue" (7 "known" 5)))", "12"},
      {R"((40 (2 (15 "kv") "getValue" (7 "unknown" 5))))", "number"},
      {R"((2 (15 "kv") "getValue" (7 "unknown" 5)))", "5"},
      {R"((20 (2 (15 "kv") "getValue" (7 "unknown" (15 "d"))) (15 "d")))", "true"},
      {R"((40 (2 (15 "kv") "getValue" (7 "unknown" (44)))))", "undefined"},
      {R"((2 (15 "kv") "getValue" (7 "known")))", "#9"},
      {R"((2 (15 "kv") "getValue" (7 (36 1) 1)))", "#5"},
      {R"((kv 1 2))", "undefined"},
  };
  for (const auto& c : cases) {
    auto r = run(store + c.call);
    // A leading '#' marks an expected error: "#9" loses its first character and becomes code 9.
    // Other results are compared as text, after checking that the run passed.
    if (c.result[0] == '#') {
      EXPECT_EQ(r.code(), std::stoi(c.result.substr(1))) << c.call;
    } else {
      EXPECT_EQ(r.code(), 0) << c.call;
      EXPECT_EQ(r.text(), c.result) << c.call;
    }
  }
  // The first case asks for "known", so the key must have reached the lookup unchanged. Later
  // entries are not checked.
  EXPECT_EQ(asked.front(), "known");
}

TEST_F(ScriptModules, LoggerLevelsReachTheMonitor) {
  const std::string logger = R"((52 "L" (require "internal.logger")) )";
  // The script level and the logger's mode together choose the monitor level. Plain 5 becomes 4,
  // but 5 after "silent" and 3 after "unmonitored"; plain 6 becomes 1, then 2 and 0. A single
  // argument is the message, logged as 6, the same as level 4 or an unknown one such as 7. The
  // level is converted first: 5.9 is cut to 5, the text "6" counts as 6, and NaN ends up as 6.
  struct Case {
    std::string call;
    std::int64_t level;
  } cases[] = {
      {R"((2 (15 "L") "log" (7 "hello")))", 6},
      {R"((2 (15 "L") "log" (7 2 "m")))", 8},
      {R"((2 (15 "L") "log" (7 3 "m")))", 7},
      {R"((2 (15 "L") "log" (7 4 "m")))", 6},
      {R"((2 (15 "L") "log" (7 7 "m")))", 6},
      {R"((2 (15 "L") "log" (7 5 "m")))", 4},
      {R"((2 (15 "L") "log" (7 5.9 "m")))", 4},
      {R"((2 (15 "L") "log" (7 6 "m")))", 1},
      {R"((2 (2 (15 "L") "silent" (7)) "log" (7 5 "m")))", 5},
      {R"((2 (2 (15 "L") "silent" (7)) "log" (7 6 "m")))", 2},
      {R"((2 (2 (15 "L") "unmonitored" (7)) "log" (7 5 "m")))", 3},
      {R"((2 (2 (15 "L") "unmonitored" (7)) "log" (7 6 "m")))", 0},
      // Levels far outside the 64-bit range are clamped, never converted with overflow.
      {R"((2 (15 "L") "log" (7 1e300 "m")))", 6},
      {R"((2 (15 "L") "log" (7 -1e300 "m")))", 6},
      {R"((2 (15 "L") "log" (7 (10 0 0) "m")))", 6},
      {R"((2 (15 "L") "log" (7 "6" "m")))", 1},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the size check of 1 counts this case's line alone.
    sink_->lines.clear();
    runtime_.resetInstructionCount();
    auto r = run(logger + c.call);
    EXPECT_EQ(r.code(), 0) << c.call;
    ASSERT_EQ(sink_->lines.size(), 1u) << c.call;
    EXPECT_EQ(sink_->lines[0].level, c.level) << c.call;
    EXPECT_EQ(sink_->lines[0].code, 24005) << c.call;
  }

  // Six arguments: three contexts; the message is text, never a format.
  sink_->lines.clear();
  // After the level and the message come four values, of which the first three are kept as text:
  // "a", 2 as "2" and null as "null".
  auto six = run(logger + R"((2 (15 "L") "log" (7 4 "%s %n %@" "a" 2 (45) "dropped")))");
  EXPECT_EQ(six.code(), 0);
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].message, "%s %n %@");
  EXPECT_EQ(sink_->lines[0].contexts, (std::vector<std::string>{"a", "2", "null"}));

  // Long texts are cut: a message of 3000 units; a context of 1023 units and a surrogate pair keeps
  // the 1023 units only.
  sink_->lines.clear();
  // The loop adds ten units a pass, so "big" reaches 3000 after 300 passes. "pair" is 1023 units
  // plus an emoji of two, 1025 in all. A cut at 1024 would keep half of the surrogate pair, so
  // that half goes too and 1023 remain. The emoji sits in an ordinary literal because raw strings
  // don't process \x escapes.
  auto longText = run(logger + R"((41 "big") (3 "big" "")
      (42 (23 (16 (15 "big") "length") 3000) (3 "big" (0 (15 "big") "xxxxxxxxxx")) false (46))
      (52 "pair" (0 (2 (15 "big") "slice" (7 0 1023)) ")" "\xF0\x9F\x98\x80" R"("))
      (2 (15 "L") "log" (7 4 (15 "big") (15 "pair"))))");
  EXPECT_EQ(longText.code(), 0);
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].message, std::string(1024, 'x'));
  EXPECT_EQ(sink_->lines[0].contexts, (std::vector<std::string>{std::string(1023, 'x')}));

  // Failures log nothing.
  sink_->lines.clear();
  // The three runs happen in the order written, and the list is checked once after them. A missing
  // message gives 9, a failing context 5 and a failing level 4.
  test::RunResult failures[] = {run(logger + R"((2 (15 "L") "log" (7)))"),
                                run(logger + R"((2 (15 "L") "log" (7 4 "m" (36 1))))"),
                                run(logger + R"((2 (15 "L") "log" (7 (36 1) "m")))")};
  EXPECT_EQ(failures[0].code(), 9);
  EXPECT_EQ(failures[1].code(), 5);
  EXPECT_EQ(failures[2].code(), 4);
  EXPECT_TRUE(sink_->lines.empty());

  // The module itself evaluates nothing; "silent" and "unmonitored" give themselves back.
  const std::pair<const char*, const char*> itself[] = {
      {R"((L (3 "undeclared" 1)))", "undefined"},
      {R"((52 "s" (16 (15 "L") "silent")) (20 (s (3 "undeclared" 1)) (15 "s")))", "true"},
      {R"((52 "u" (16 (15 "L") "unmonitored")) (20 (u) (15 "u")))", "true"}};
  // Assigning an undeclared name fails when it is evaluated, so code 0 shows that the argument was
  // left alone.
  for (const auto& [call, result] : itself) {
    auto r = run(R"((52 "L" (require "internal.logger")) )" + std::string(call));
    EXPECT_EQ(r.code(), 0) << call;
    EXPECT_EQ(r.text(), result) << call;
  }
}

TEST_F(ScriptModules, LoggerWritesAtMostAHundredLinesPerRun) {
  // The loop logs i from 0 to 149, which is 50 lines more than a run may write.
  const std::string flood = R"((52 "L" (require "internal.logger"))
    (41 "i") (3 "i" 0) (42 (23 (15 "i") 150) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "L") "log" (7 6 (15 "i"))))))";
  auto r = run(flood);
  EXPECT_EQ(r.code(), 0);
  // A hundred lines from the script plus one from the logger itself. Passing the limit doesn't
  // fail the run, which still ends with code 0.
  ASSERT_EQ(sink_->lines.size(), 101u);
  // Counting starts at 0, so the hundredth line reads "99". The next entry is the logger's own
  // notice at level 4, not the script's "100".
  EXPECT_EQ(sink_->lines[99].message, "99");
  EXPECT_EQ(sink_->lines[100].level, 4);
  EXPECT_EQ(sink_->lines[100].code, 24005);
  EXPECT_NE(sink_->lines[100].message, "100");
  // The next run logs again.
  runtime_.resetInstructionCount();
  sink_->lines.clear();
  // Without the reset above, this run would not start from a fresh count.
  run(R"((2 (require "internal.logger") "log" (7 "again")))");
  ASSERT_EQ(sink_->lines.size(), 1u);
  EXPECT_EQ(sink_->lines[0].message, "again");
}

}  // namespace
}  // namespace analytics
