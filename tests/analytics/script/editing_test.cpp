/*
 * Runs small script programs against single events and checks which edits, created events and
 * errors come out. Loading a program runs its top-level statements and activities, which register
 * callbacks as edit or create rules through `reg`. handleEvent then runs the edit rules in
 * priority order on the event, followed by the create rules, which see the edited result. A second
 * group of tests skips rules and calls the event object and the logger directly in a plain
 * runtime, sharing one event context with them. Limits are tested from both sides, with the
 * largest amount that passes and the smallest that fails.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/script/editing.h"
#include "tests/analytics/script/run_program.h"

namespace analytics {
namespace {

using platform::Value;

// Puts `reg` and `emit` in the global scope, so the programs below can call them without their own
// require. Programs passed to load must not declare these two names for something else.
const std::string kPrelude = R"((52 "reg" (require "internal.registerCallback"))
  (52 "emit" (require "internal.eventLogger")) )";

// The result carries `ok`, `error` and `editing`. Tests read `editing` after a failed load as
// well, to see how many rules were registered before the failure.
test::LoadedEditing load(const std::string& text, MSRPLimits limits = {}) {
  return test::loadEditing(kPrelude + text, limits);
}

// Builds a new event on each call, so changes made by one run can't reach the next. "other" is
// stored as an integer on purpose: a parameter that no rule touches keeps its value, while numbers
// that pass through a script come back as doubles.
MSRPEvent inputEvent() {
  return MSRPEvent{"start", 100.5, platform::Dictionary{{"old", Value("v")}, {"other", Value(2LL)}}};
}

// The edit rule moves a parameter in two steps: it copies the value of "old" to "new", then sets
// "old" to null, which removes it. Its final 0 is the result code that keeps the edits. The create
// rule builds its event name from getEventName, so "renamed_a" shows that it ran on the edited
// event and not on the input.
TEST(ScriptEditing, EditAndCreateRulesFromActivities) {
  auto l = load(R"(
    (50 "rename" (46 "rule")
      (reg 0 (51 "" (46 "e")
          (2 (15 "e") "setEventName" (7 (16 (15 "rule") "to")))
          (2 (15 "e") "setParamValue" (7 (16 (15 "rule") "newName")
                                          (2 (15 "e") "getParamValue" (7 (16 (15 "rule") "oldName")))))
          (2 (15 "e") "setParamValue" (7 (16 (15 "rule") "oldName") (45)))
          0)
        (8 "type" "edit")))
    (50 "spawn" (46 "rule")
      (reg 0 (51 "" (46 "e")
          (emit (0 (2 (15 "e") "getEventName" (7)) "_a") 12.9 (8 "n" 1 "skip" (45)))
          (emit "second" (10 0 0) (8 "copy" (2 (15 "e") "getParams" (7)))))
        (8 "type" "create")))
    (@activity "rename" (8 "to" "renamed" "oldName" "old" "newName" "new"))
    (@activity "spawn" (8))
  )");
  ASSERT_TRUE(l.ok) << l.error.description();
  // One for each `reg` call, with edit and create rules counted together.
  EXPECT_EQ(l.editing->ruleCount(), 2u);
  platform::Error error;
  EXPECT_TRUE(l.editing->handleEvent(inputEvent(), error));
  EXPECT_EQ(error.code, 0);
  EXPECT_TRUE(l.editing->hasEdits());
  EXPECT_TRUE(l.editing->hasCreatedEvents());
  MSRPEventContext context = l.editing->eventContext();
  EXPECT_EQ(context.outputEvent().name, "renamed");
  EXPECT_EQ(context.outputEvent().timestamp, 100.5);
  EXPECT_EQ(context.outputEvent().parameters, (platform::Dictionary{{"new", Value("v")}, {"other", Value(2LL)}}));
  // The input is kept apart from the output, so it still has its first name after the edit.
  EXPECT_EQ(context.inputEvent().name, "start");
  ASSERT_EQ(context.eventsToLog().size(), 2u);
  EXPECT_EQ(context.eventsToLog()[0].name, "renamed_a");
  // The script passes 12.9, and the logger drops the fraction.
  EXPECT_EQ(context.eventsToLog()[0].timestamp, 12);
  // The "skip" entry was null and is left out of the logged parameters.
  EXPECT_EQ(context.eventsToLog()[0].parameters, (platform::Dictionary{{"n", Value(1.0)}}));
  EXPECT_EQ(context.eventsToLog()[1].name, "second");
  // (10 0 0) gives NaN, which is logged as time 0.
  EXPECT_EQ(context.eventsToLog()[1].timestamp, 0);
  EXPECT_EQ(context.eventsToLog()[1].parameters,
            (platform::Dictionary{{"copy", Value(platform::Dictionary{{"new", Value("v")}, {"other", Value(2.0)}})}}));

  // The engine's form of the same outcome.
  MSREventEditingResult result = l.editing->handleEvent(inputEvent());
  EXPECT_FALSE(result.error);
  EXPECT_TRUE(result.hasEdits);
  ASSERT_TRUE(result.editedEvent);
  EXPECT_EQ(result.editedEvent->name, "renamed");
  EXPECT_TRUE(result.hasCreatedEvents);
  // Still two and not four, although this is the second call on the same object: handling an event
  // starts with an empty list of created events.
  EXPECT_EQ(result.createdEvents.size(), 2u);
}

TEST(ScriptEditing, ProgramWithoutActivitiesChangesNothing) {
  auto l = load(R"((41 "x") (3 "x" 1))");
  ASSERT_TRUE(l.ok);
  platform::Error error;
  // False means only that nothing was changed. A failed run returns false too, so the error code
  // has to be checked to tell the two apart.
  EXPECT_FALSE(l.editing->handleEvent(inputEvent(), error));
  EXPECT_EQ(error.code, 0);
  EXPECT_FALSE(l.editing->hasEdits());
  EXPECT_FALSE(l.editing->hasCreatedEvents());
  MSREventEditingResult result = l.editing->handleEvent(inputEvent());
  EXPECT_FALSE(result.error || result.hasEdits || result.hasCreatedEvents || result.editedEvent);
}

// Appends the rule's tag to the "order" parameter, so the final text spells the order in which the
// rules ran. Tags are letters because setParamValue stores numeric text as a number. The options
// leave out "priority" when the rule has none, which lets the default apply.
const std::string kTagger = R"(
  (50 "tagger" (46 "rule")
    (reg 0 (51 "" (46 "e")
        (2 (15 "e") "setParamValue" (7 "order" (0 (2 (15 "e") "getParamValue" (7 "order")) (16 (15 "rule") "tag"))))
        0)
      (39 (2 (15 "rule") "hasOwnProperty" (7 "priority"))
          (8 "type" "edit" "priority" (16 (15 "rule") "priority"))
          (8 "type" "edit"))))
)";

// A priority that is already taken is replaced by one more than the highest in use at that moment.
// In the first case the rules arrive as a=5, c=10, b=5. The second 5 collides and becomes 11, and
// d without a priority gets 1000, so the order is a, c, b, d. In the second case y moves to
// 2147483648, so stored priorities need more than 32 bits.
TEST(ScriptEditing, PrioritiesOrderTheRulesAndCollisionsGoLast) {
  struct Case {
    std::string activity;
    std::vector<std::int64_t> priorities;
    // The tags in the order the rules are expected to run.
    std::string order;
  } cases[] = {
      {R"((@activity "tagger" (8 "tag" "a" "priority" 5) (8 "tag" "c" "priority" 10) (8 "tag" "b" "priority" 5)
                             (8 "tag" "d")))",
       {5, 10, 11, 1000},
       "acbd"},
      {R"((@activity "tagger" (8 "tag" "x" "priority" 2147483647) (8 "tag" "y" "priority" 2147483647)
                             (8 "tag" "w" "priority" -2147483648)))",
       {-2147483648LL, 2147483647, 2147483648LL},
       "wxy"},
      // 32-bit conversion of the priority: 2^32 + 1 is 1, "7" is 7, NaN is 0.
      {R"((@activity "tagger" (8 "tag" "q" "priority" 4294967297) (8 "tag" "s" "priority" "7")
                             (8 "tag" "n" "priority" (10 0 0))))",
       {0, 1, 7},
       "nqs"},
  };
  for (const auto& c : cases) {
    auto l = load(kTagger + c.activity);
    ASSERT_TRUE(l.ok) << l.error.description();
    // Starts with empty text, so the result holds nothing but the tags.
    MSRPEvent event{"e", 1, platform::Dictionary{{"order", Value("")}}};
    platform::Error error;
    EXPECT_TRUE(l.editing->handleEvent(event, error)) << c.activity;
    EXPECT_EQ(l.editing->eventContext().outputEvent().parameters.get("order"), Value(c.order)) << c.activity;
  }
  // The handler's own view of the sorted priorities.
  MSRPEditingCallbackHandler handler;
  MSRPRuntime runtime;
  // The function value is made and registered outside a program run, so the runtime's state is
  // installed for the rest of this test.
  MSRPRunStateScope installed(runtime.state());
  auto f = MSRPFunctionValue::make(u"f", {}, {}, runtime.globalScope());
  platform::Error error;
  // 5 and 10 are free and stay as given. The third call finds 5 taken and gets 10 + 1 = 11, and
  // the fourth gets 11 + 1 = 12.
  for (std::int64_t p : {5, 10, 5, 5}) ASSERT_TRUE(handler.registerWithPriority(p, f, u"edit", error));
  // Create rules have a list of their own, so 5 is free here even though an edit rule holds it.
  ASSERT_TRUE(handler.registerWithPriority(5, f, u"create", error));
  EXPECT_EQ(handler.sortedEditPriorities(), (std::vector<std::int64_t>{5, 10, 11, 12}));
  EXPECT_EQ(handler.sortedCreatePriorities(), (std::vector<std::int64_t>{5}));
}

// An edit rule's changes stay only if its callback's result is a number that becomes 0 or 1 as a
// 32-bit integer. 4294967296 is 2^32 and wraps to 0, so it is kept. 4294967295 wraps to -1 and is
// not. The text "0" is refused because it isn't converted to a number first. Without a return, the
// last statement's value is the result, so a closing setParamValue with 1 keeps the edits.
TEST(ScriptEditing, ResultCodesDecideWhetherEditsStay) {
  struct Case {
    const char* tail;
    bool kept;
  } cases[] = {
      {"(36 0)", true},
      {"(36 1)", true},
      {"(36 4294967296)", true},
      {"(2 (15 \"e\") \"setParamValue\" (7 \"p\" 1))", true},
      {"(36 2)", false},
      {"(36 -1)", false},
      {"(36 4294967295)", false},
      {"(36 (44))", false},
      {"(36 \"0\")", false},
      {"(36)", false},
      {"", false},  // the last statement is setEventName, whose string result is not a number
  };
  for (const auto& c : cases) {
    auto l = load(std::string(R"(
      (52 "cb" (51 "" (46 "e") (2 (15 "e") "setEventName" (7 "changed")) )") +
                  c.tail + R"())
      (50 "r" (46 "rule") (reg 0 (15 "cb") (8 "type" "edit")))
      (@activity "r" (8)))");
    ASSERT_TRUE(l.ok) << l.error.description();
    platform::Error error;
    EXPECT_EQ(l.editing->handleEvent(inputEvent(), error), c.kept) << c.tail;
    // Dropping a rule's changes is a normal outcome and sets no error.
    EXPECT_EQ(error.code, 0) << c.tail;
    EXPECT_EQ(l.editing->hasEdits(), c.kept) << c.tail;
    EXPECT_EQ(l.editing->eventContext().outputEvent().name, c.kept ? "changed" : "start") << c.tail;
  }
}

// By priority, rule 1 finishes and its rename is kept. Rule 2 sets "partial" and then fails on an
// undeclared name, so only its own change is taken back. Rule 3 and the create rule don't run,
// although the create rule has priority 1 in its own list.
TEST(ScriptEditing, AnErrorUndoesTheFailingRuleAndStops) {
  auto l = load(R"(
    (50 "r" (46 "rule") (reg 0 (16 (15 "rule") "cb") (8 "type" (16 (15 "rule") "type") "priority" (16 (15 "rule") "p"))))
    (@activity "r"
      (8 "p" 1 "type" "edit" "cb" (51 "" (46 "e") (2 (15 "e") "setEventName" (7 "first")) 0))
      (8 "p" 2 "type" "edit" "cb" (51 "" (46 "e") (2 (15 "e") "setParamValue" (7 "partial" 1)) (3 "undeclared" 1) 0))
      (8 "p" 3 "type" "edit" "cb" (51 "" (46 "e") (2 (15 "e") "setParamValue" (7 "third" 1)) 0))
      (8 "p" 1 "type" "create" "cb" (51 "" (46 "e") (emit "never" 1 (8)))))
  )");
  ASSERT_TRUE(l.ok) << l.error.description();
  platform::Error error;
  // False in spite of the rename that rule 1 made, because the run ended with an error.
  EXPECT_FALSE(l.editing->handleEvent(inputEvent(), error));
  EXPECT_EQ(error.domain, kMSRPixieErrorDomain);
  EXPECT_EQ(error.code, kMSRPErrorUndeclared);
  MSRPEventContext context = l.editing->eventContext();
  // The context still shows the work of the rules that finished before the failure.
  EXPECT_EQ(context.outputEvent().name, "first");
  // Neither "partial" from the failing rule nor "third" from the one after it is present.
  EXPECT_EQ(context.outputEvent().parameters, inputEvent().parameters);
  EXPECT_TRUE(context.eventsToLog().empty());

  MSREventEditingResult result = l.editing->handleEvent(inputEvent());
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->code, kMSRPErrorUndeclared);
  // The engine's form is stricter than the context: after an error it offers no edited event, so
  // the rename by rule 1 is not passed on either.
  EXPECT_FALSE(result.hasEdits || result.hasCreatedEvents || result.editedEvent);
  EXPECT_TRUE(result.createdEvents.empty());
}

TEST(ScriptEditing, LoadFailures) {
  // The activity hands the rule's "a", "f" and "o" fields straight to `reg`, so a case can choose
  // the arguments to test. `f` is a valid callback, and one case also uses it as the activity
  // itself, which works because an activity is looked up as a function by name.
  const std::string r = R"((50 "r" (46 "rule") (reg (16 (15 "rule") "a") (16 (15 "rule") "f") (16 (15 "rule") "o")))
    (52 "f" (51 "" (46 "e") 0)) )";
  struct Case {
    std::string program;
    const char* domain;
    // 0 means that loading succeeds; the domain is not compared then.
    std::int64_t code;
  } cases[] = {
      {"(3 \"undeclared\" 1)", kMSRPixieErrorDomain, 2},
      {"(4)", kMSRPEditingErrorDomain, 5},
      {"1 (36 2)", kMSRPEditingErrorDomain, 5},
      {r + "(@activity \"r\" 5)", kMSRPEditingErrorDomain, 6},
      {r + "(@activity \"r\" (7))", kMSRPEditingErrorDomain, 6},
      {r + "(@activity \"missing\" (8))", kMSRPEditingErrorDomain, 7},
      {r + "(@activity \"f\" (8 \"f\" (15 \"f\") \"o\" (8 \"type\" \"edit\")))", kMSRPixieErrorDomain, 0},
      {r + "(@activity \"r\" (8 \"f\" (15 \"f\") \"o\" (8 \"priority\" 1)))", kMSRPEditingErrorDomain, 2},
      {r + "(@activity \"r\" (8 \"f\" (15 \"f\") \"o\" (8 \"type\" \"other\")))", kMSRPEditingErrorDomain, 3},
      {r + "(@activity \"r\" (8 \"f\" 1 \"o\" (8 \"type\" \"edit\")))", kMSRPixieErrorDomain, 10},
      {r + "(@activity \"r\" (8 \"f\" (15 \"f\") \"o\" 1))", kMSRPixieErrorDomain, 10},
      {r + "(@activity \"r\" (8 \"f\" (15 \"f\") \"o\" (8 \"type\" (36 1))))", kMSRPixieErrorDomain, 5},
      {"(reg 1 2)", kMSRPixieErrorDomain, 9},
      {"(emit 1 2)", kMSRPixieErrorDomain, 9},
      // A failing rule stops the activity: the later rule is not registered.
      {r + "(@activity \"r\" (8 \"f\" (15 \"f\") \"o\" (8 \"type\" \"x\")) (8 \"f\" (15 \"f\") \"o\" (8 \"type\" \"edit\")))",
       kMSRPEditingErrorDomain, 3},
  };
  for (const auto& c : cases) {
    auto l = load(c.program);
    EXPECT_EQ(l.ok, c.code == 0) << c.program;
    EXPECT_EQ(l.error.code, c.code) << c.program;
    if (c.code != 0) {
      EXPECT_EQ(l.error.domain, c.domain) << c.program;
      // Holds because these programs fail before a first rule has been registered.
      EXPECT_EQ(l.editing->ruleCount(), 0u) << c.program;
    }
  }
}

// Even values of `i` register edit rules and odd ones create rules. With n = 1000 each list holds
// only 500, so the limit applies to their sum. The rule after the loop has a bad type: with the
// table full it fails with code 4, and with one place left it gets past the limit and fails with
// code 3.
TEST(ScriptEditing, AtMostAThousandRules) {
  // 1000 rules, half edit and half create; then one more, checked before its (bad) type.
  const std::string many = R"(
    (50 "many" (46 "rule")
      (41 "i") (3 "i" 0)
      (42 (23 (15 "i") (16 (15 "rule") "n")) (3 "i" (0 (15 "i") 1)) false
          (46 (reg 0 (51 "" (46 "e") 0) (8 "type" (39 (25 (15 "i") 2) "create" "edit")))))
      (reg 0 (51 "" (46 "e") 0) (8 "type" "bogus"))))";
  auto full = load(many + R"((@activity "many" (8 "n" 1000)))");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.error.domain, kMSRPEditingErrorDomain);
  EXPECT_EQ(full.error.code, 4);
  // Rules registered before the failure are not taken away again.
  EXPECT_EQ(full.editing->ruleCount(), 1000u);
  auto below = load(many + R"((@activity "many" (8 "n" 999)))");
  EXPECT_EQ(below.error.code, 3);
  EXPECT_EQ(below.editing->ruleCount(), 999u);
}

// The rule writes to the event and returns 0, yet no edit is reported, because that is decided by
// comparing output with input. The script's 1, true and "12" are stored as 1.0, 1.0 and 12.0,
// which count as equal to the input's integer 1, true and 12.0.
TEST(ScriptEditing, EventEqualityIgnoresNumberStorageAndTinyTimeDifferences) {
  auto l = load(R"(
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (2 (15 "e") "setParamValue" (7 "int" 1))
        (2 (15 "e") "setParamValue" (7 "flag" true))
        (2 (15 "e") "setParamValue" (7 "text" "12"))
        (2 (15 "e") "setEventName" (7 (2 (15 "e") "getEventName" (7))))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  ASSERT_TRUE(l.ok) << l.error.description();
  MSRPEvent event{"same", 5, platform::Dictionary{{"int", Value(1LL)}, {"flag", Value(true)}, {"text", Value(12.0)}}};
  platform::Error error;
  EXPECT_FALSE(l.editing->handleEvent(event, error));
  EXPECT_EQ(error.code, 0);
  EXPECT_FALSE(l.editing->hasEdits());
  // Proves that the rule did write: the input held an integer here.
  EXPECT_EQ(l.editing->eventContext().outputEvent().parameters.get("int").kind(), Value::Kind::Double);

  MSRPEvent a{"n", 1.0, {}};
  MSRPEvent b{"n", 1.0 + 1e-20, {}};
  // 1e-10 is far above the spacing of doubles near 1, so this time really is another number and
  // the events count as different.
  MSRPEvent c{"n", 1.0 + 1e-10, {}};
  MSRPEvent d{"m", 1.0, {}};
  MSRPEvent e{"n", 1.0, platform::Dictionary{{"x", Value(1)}}};
  EXPECT_TRUE(MSRPEventIsEqualToEvent(a, b));
  EXPECT_FALSE(MSRPEventIsEqualToEvent(a, c));
  EXPECT_FALSE(MSRPEventIsEqualToEvent(a, d));
  EXPECT_FALSE(MSRPEventIsEqualToEvent(a, e));
}

// The event object in a plain runtime, on a context holding `inputEvent()`.
class EventObject : public ::testing::Test {
 protected:
  // The test and both script objects hold the same context. That lets a test replace the input
  // event or read the output between programs without building the objects again.
  void SetUp() override {
    context_ = std::make_shared<MSRPEventContext>(inputEvent());
    MSRPRunStateScope installed(runtime_.state());
    platform::Error error;
    runtime_.globalScope()->addValue(u"e", MSRPMakeNative<MSRPEventNativeFunctions>(context_), error);
    runtime_.globalScope()->addValue(u"emit", MSRPMakeNative<MSRPEventLogger>(context_), error);
  }
  test::RunResult run(const std::string& program) {
    // One runtime serves many programs in a test and its count would add up across them. The event
    // context is not reset here; tests that need a new event call setInputEvent themselves.
    runtime_.resetInstructionCount();
    return test::runProgram(runtime_, program);
  }
  const MSRPEvent& output() const { return context_->outputEvent(); }

  MSRPRuntime runtime_;
  std::shared_ptr<MSRPEventContext> context_;
};

TEST_F(EventObject, ReadingMethods) {
  // A result that begins with "#" is an expected error code, and other results are compared with
  // the program's value as text. A missing parameter reads as null without an error, while a wrong
  // number of arguments is error 9, even for a getter given one too many.
  test::ProgramCase cases[] = {
      {R"((2 (15 "e") "getEventName" (7)))", "start"},
      {R"((2 (15 "e") "getTimestamp" (7)))", "100.5"},
      {R"((2 (15 "e") "getParamValue" (7 "old")))", "v"},
      {R"((40 (2 (15 "e") "getParamValue" (7 "other"))))", "number"},
      {R"((2 (15 "e") "getParamValue" (7 "missing")))", "null"},
      {R"((16 (2 (15 "e") "getParams" (7)) "other"))", "2"},
      {R"((2 (15 "e") "hasOwnProperty" (7 "getEventName")))", "false"},
      {R"((2 (15 "e") "getEventName" (7 1)))", "#9"},
      {R"((2 (15 "e") "getParamValue" (7)))", "#9"},
      {R"((2 (15 "e") "nope" (7)))", "#17"},
      {R"((2 (15 "e") "getParamValue" (7 (36 1))))", "#5"},
  };
  for (const auto& c : cases) {
    auto r = run(c.program);
    if (c.result[0] == '#') {
      EXPECT_EQ(r.code(), std::stoi(c.result.substr(1))) << c.program;
    } else {
      EXPECT_EQ(r.code(), 0) << c.program;
      EXPECT_EQ(r.text(), c.result) << c.program;
    }
  }
}

// Text that reads as a number is stored as one, and blank text counts as 0. Nulls are dropped
// inside arrays and maps too, so an array can come back shorter: (7 1 "x" (45)) is stored with two
// elements.
TEST_F(EventObject, SettingMethods) {
  struct Case {
    const char* value;
    Value stored;  // nil: the parameter is gone
  } cases[] = {
      {"(45)", Value()},
      {"(44)", Value("")},
      {"\"\"", Value(0.0)},
      {"\"  \"", Value(0.0)},
      {"\"12\"", Value(12.0)},
      {"\"abc\"", Value("abc")},
      {"true", Value(1.0)},
      {"(7 1 \"x\" (45))", Value(platform::Array{Value(1.0), Value("x")})},
      {"(8 \"k\" 1 \"n\" (45))", Value(platform::Dictionary{{"k", Value(1.0)}})},
  };
  for (const auto& c : cases) {
    // Makes sure "p" is absent before each case, so a value left by the case before can't be
    // mistaken for a result.
    context_->setInputEvent(inputEvent());
    auto r = run(std::string(R"((2 (15 "e") "setParamValue" (7 "p" )") + c.value + ")) ");
    EXPECT_EQ(r.code(), 0) << c.value;
    const Value* stored = output().parameters.find("p");
    if (c.stored.isNil()) {
      EXPECT_FALSE(stored) << c.value;
    } else {
      ASSERT_TRUE(stored) << c.value;
      EXPECT_EQ(*stored, c.stored) << c.value;
      // Checks the storage kind as well as the value, since numbers from scripts must be held as
      // doubles.
      EXPECT_EQ(stored->kind(), c.stored.kind()) << c.value;
    }
  }
  // setParamValue answers its value argument; null removes an existing parameter.
  context_->setInputEvent(inputEvent());
  EXPECT_EQ(run(R"((52 "m" (8)) (20 (2 (15 "e") "setParamValue" (7 "p" (15 "m"))) (15 "m")))").text(), "true");
  run(R"((2 (15 "e") "setParamValue" (7 "old" (45))))");
  EXPECT_FALSE(output().parameters.contains("old"));

  context_->setInputEvent(inputEvent());
  // A number is accepted as a name and turned into text.
  EXPECT_EQ(run(R"((2 (15 "e") "setEventName" (7 12)))").text(), "12");
  EXPECT_EQ(output().name, "12");
  for (const char* bad : {"(45)", "(44)"}) {
    auto r = run(std::string(R"((2 (15 "e") "setEventName" (7 )") + bad + "))");
    EXPECT_EQ(r.code(), 10) << bad;
    // The event is deliberately not reset between these calls: the name set above must survive the
    // refused one.
    EXPECT_EQ(output().name, "12") << bad;
  }
  EXPECT_EQ(run(R"((2 (15 "e") "setParamValue" (7 "p")))").code(), 9);
  EXPECT_EQ(run(R"((2 (15 "e") "setEventName" (7)))").code(), 9);
}

// The time is cut toward zero, so -12.9 becomes -12 and not -13. NaN becomes 0, and 1e300 is held
// at the top of the 64-bit integer range.
TEST_F(EventObject, EventLoggerTruncatesTimeAndDropsNulls) {
  struct Case {
    const char* time;
    double logged;
  } times[] = {{"12.9", 12}, {"-12.9", -12}, {"(10 0 0)", 0}, {"\"7\"", 7}, {"1e300", 9223372036854775807.0}};
  for (const auto& t : times) {
    // Also empties the list of logged events, which is why the size is 1 in every round.
    context_->setInputEvent(inputEvent());
    auto r = run(std::string(R"((emit "made" )") + t.time + R"( (8 "a" 1 "gone" (45) "s" "x")))");
    ASSERT_EQ(r.code(), 0) << t.time;
    ASSERT_EQ(context_->eventsToLog().size(), 1u);
    EXPECT_EQ(context_->eventsToLog()[0].timestamp, t.logged) << t.time;
    EXPECT_EQ(context_->eventsToLog()[0].parameters, (platform::Dictionary{{"a", Value(1.0)}, {"s", Value("x")}}));
  }
  // The third argument has to be a map; a number is refused with a type error, and leaving it out
  // is an argument count error.
  EXPECT_EQ(run(R"((emit "made" 1 5))").code(), 10);
  EXPECT_EQ(run(R"((emit "made" 1))").code(), 9);
  EXPECT_EQ(run(R"((emit (36 1) 1 (8)))").code(), 5);
}

// The rule calls `emit` n times in a loop. 100 events pass, and the 101st call fails the whole
// event.
TEST(ScriptEditing, CreatedEventsAreCappedPerInputEvent) {
  auto program = [](int n) {
    return R"((50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
          (41 "i") (3 "i" 0)
          (42 (23 (15 "i") )" + std::to_string(n) + R"() (3 "i" (0 (15 "i") 1)) false (46 (emit "made" 1 (8)))))
        (8 "type" "create")))
      (@activity "r" (8)))";
  };
  auto hundred = load(program(100));
  ASSERT_TRUE(hundred.ok);
  MSREventEditingResult ok = hundred.editing->handleEvent(inputEvent());
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.createdEvents.size(), 100u);
  // The cap is per input event: the next event may create as many again.
  EXPECT_EQ(hundred.editing->handleEvent(inputEvent()).createdEvents.size(), 100u);

  auto over = load(program(101));
  ASSERT_TRUE(over.ok);
  MSREventEditingResult failed = over.editing->handleEvent(inputEvent());
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->domain, kMSRPixieErrorDomain);
  EXPECT_EQ(failed.error->code, kMSRPErrorResourceLimit);
  EXPECT_FALSE(failed.hasEdits || failed.hasCreatedEvents);
  // The 100 events made before the failing call are not delivered either.
  EXPECT_TRUE(failed.createdEvents.empty());
}

// The limit of 160 leaves room for one load or one event but not for both together, so these runs
// pass only if the count starts again for each event.
TEST(ScriptEditing, BudgetsCoverLoadingAndThenEachEvent) {
  // The rule costs about 100 evaluations per event; loading about as many.
  const std::string program = R"(
    (41 "events") (3 "events" 0)
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (3 "events" (0 (15 "events") 1))
        (41 "i") (3 "i" 0) (42 (23 (15 "i") (16 (15 "rule") "n")) (3 "i" (0 (15 "i") 1)) false (46))
        (2 (15 "e") "setParamValue" (7 "events" (15 "events")))
        0) (8 "type" "edit")))
    (@activity "r" (8 "n" 8)))";
  MSRPLimits limits;
  limits.instructionLimit = 160;
  auto l = load(program, limits);
  ASSERT_TRUE(l.ok) << l.error.description();
  // Each event gets the whole budget again; globals persist from event to event.
  for (int k = 1; k <= 5; ++k) {
    platform::Error error;
    EXPECT_TRUE(l.editing->handleEvent(inputEvent(), error)) << k;
    EXPECT_EQ(error.code, 0) << k;
    // The script adds 1 to a global on each event, so the value equals k only if globals outlive
    // the event.
    EXPECT_EQ(l.editing->eventContext().outputEvent().parameters.get("events"), Value(k)) << k;
  }
  // Loading shares one budget: a rule table whose loading alone passes the limit fails.
  std::string rules;
  for (int k = 0; k < 20; ++k) rules += R"( (8 "n" 8))";
  std::string heavier = program;
  // 25 is the length of the text searched for and has to change with it. The new activity gets 20
  // rule objects in place of one, which makes loading run its body 20 times.
  heavier.replace(heavier.find(R"((@activity "r" (8 "n" 8)))"), 25, R"((@activity "r")" + rules + ")");
  auto tooMuch = load(heavier, limits);
  EXPECT_FALSE(tooMuch.ok);
  EXPECT_EQ(tooMuch.error.code, kMSRPErrorInstructionLimit);
  // A rule that alone passes the limit fails its event.
  std::string slow = program;
  slow.replace(slow.find(R"((8 "n" 8))"), 9, R"((8 "n" 100))");
  auto slowRule = load(slow, limits);
  // Loading only registers the callback and doesn't run its loop, so the larger n costs nothing
  // until an event arrives.
  ASSERT_TRUE(slowRule.ok);
  platform::Error error;
  EXPECT_FALSE(slowRule.editing->handleEvent(inputEvent(), error));
  EXPECT_EQ(error.code, kMSRPErrorInstructionLimit);
}

class CaptureSink final : public MSRMonitorSink {
 public:
  // Keeps level, code and message as one line of text, which lets a test compare whole calls; the
  // other arguments are ignored.
  void log(std::int64_t level, std::int64_t code, const std::string& message, const platform::Array&, bool,
           bool) override {
    lines.push_back(std::to_string(level) + " " + std::to_string(code) + " " + message);
  }
  std::vector<std::string> lines;
};

// Works through the engine's general interface rather than the test loader, so the program is
// assembled, parsed and loaded step by step.
TEST(ScriptEditing, EngineModulesFromTheRemoteConfiguration) {
  auto sink = std::make_shared<CaptureSink>();
  MSRMonitor::shared().setSink(sink);
  std::shared_ptr<MSREventEditing> editing = MSRPEventEditing::factory()();
  ASSERT_TRUE(editing);
  // The creators have to be set before loadProgram, because the program requires these modules at
  // its top level, which runs while loading. For a key other than "k" the lookup returns nothing,
  // and the script's getValue then gives its second argument, "none".
  editing->setModuleCreator("internal.remoteConfig", [] {
    return MSREventEditingModule(MSRKeyValueModule{
        "internal.remoteConfig",
        [](const std::string& key) { return key == "k" ? std::optional<std::string>("3") : std::nullopt; }});
  });
  editing->setModuleCreator("internal.appMetadata", [] {
    return MSREventEditingModule(MSRObjectProviderModule{
        "internal.appMetadata", [] { return platform::Dictionary{{"platform", Value("ios")}, {"vov_version", Value(80901)}}; }});
  });
  editing->setModuleCreator("internal.logger", [] { return MSREventEditingModule(MSRLoggerModule{"internal.logger"}); });
  auto bytes = testing::MSRPAssembleProgram(kPrelude + R"(
    (52 "config" (require "internal.remoteConfig"))
    (52 "meta" (require "internal.appMetadata"))
    (52 "logger" (require "internal.logger"))
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (2 (15 "e") "setParamValue" (7 "k" (2 (15 "config") "getValue" (7 "k" "none"))))
        (2 (15 "e") "setParamValue" (7 "z" (2 (15 "config") "getValue" (7 "z" "none"))))
        (2 (15 "e") "setParamValue" (7 "platform" (16 (meta 1 2) "platform")))
        (2 (15 "e") "setParamValue" (7 "version" (16 (meta) "vov_version")))
        (2 (15 "logger") "log" (7 6 "edited"))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  ASSERT_TRUE(bytes);
  auto program = MSRPBProgram::initWithBuffer(*bytes);
  ASSERT_TRUE(program);
  platform::Error error;
  ASSERT_TRUE(editing->loadProgram(*program, &error)) << error.description();
  MSREventEditingResult result = editing->handleEvent(inputEvent());
  // The monitor is shared by the whole process. The sink is removed before the assertions on the
  // result, since a failed ASSERT leaves the test at once.
  MSRMonitor::shared().setSink(nullptr);
  ASSERT_FALSE(result.error);
  ASSERT_TRUE(result.editedEvent);
  const platform::Dictionary& p = result.editedEvent->parameters;
  EXPECT_EQ(p.get("k"), Value(3.0));  // the setting's text "3" stored as a number by setParamValue
  EXPECT_EQ(p.get("z"), Value("none"));
  EXPECT_EQ(p.get("platform"), Value("ios"));
  EXPECT_EQ(p.get("version"), Value(80901));
  // The script logs with level 6, which reaches the monitor as level 1 with code 24005.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"1 24005 edited"}));
}

// On 30 letters "a" followed by "b", the pattern can split the run between its nested repeats in
// 2^29 ways, and none of them reaches the end of the text. A backtracking search would try them in
// turn, so the match has to be stopped by its own limit.
TEST(ScriptEditing, RunawayMatchFailsItsEventAndTheNextEventRuns) {
  auto l = load(R"(
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
        (2 (15 "e") "setParamValue" (7 "matched" (2 (2 (15 "e") "getParamValue" (7 "subject")) "match" (7 "(a+)+$"))))
        0) (8 "type" "edit")))
    (@activity "r" (8)))");
  ASSERT_TRUE(l.ok) << l.error.description();
  MSREventEditingResult runaway =
      l.editing->handleEvent(MSRPEvent{"e", 1, platform::Dictionary{{"subject", Value(std::string(30, 'a') + "b")}}});
  ASSERT_TRUE(runaway.error);
  EXPECT_EQ(runaway.error->domain, kMSRPixieErrorDomain);
  EXPECT_EQ(runaway.error->code, kMSRPErrorRegexLimit);
  EXPECT_FALSE(runaway.editedEvent);
  // Uses the same loaded rules, so it shows that the stopped match leaves nothing behind that
  // blocks later events.
  MSREventEditingResult next = l.editing->handleEvent(MSRPEvent{"e", 2, platform::Dictionary{{"subject", Value("baaa")}}});
  ASSERT_FALSE(next.error);
  ASSERT_TRUE(next.editedEvent);
  // The result holds the whole match only, without an entry for the group.
  EXPECT_EQ(next.editedEvent->parameters.get("matched"), Value(platform::Array{Value("aaa")}));
}

}  // namespace
}  // namespace analytics
