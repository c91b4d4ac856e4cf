#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "tests/analytics/script/run_program.h"
#include "tests/support/allocation_meter.h"

namespace analytics {
namespace {

using test::runProgram;

TEST(ScriptProgram, AbsentFieldDefaultsAndEmptyProgram) {
  auto empty = runProgram("");
  EXPECT_EQ(empty.code(), 0);
  EXPECT_EQ(empty.value->kind(), MSRPKind::Undefined);
  EXPECT_TRUE(std::isnan(runProgram("#num").number()));
  auto str = runProgram("#str");
  EXPECT_EQ(str.value->kind(), MSRPKind::String);
  EXPECT_EQ(str.text(), "");
  EXPECT_EQ(runProgram("#bool").value.get(), MSRPBoolean(false).get());
  // A statement with a name and no arguments: an empty argument list (here: the array literal).
  auto array = runProgram("(40 (7))");
  EXPECT_EQ(array.text(), "object");
}

TEST(ScriptProgram, BadEntitiesAbortTheWholeTree) {
  struct Case {
    const char* program;
    std::int64_t code;
  } cases[] = {
      {"#type:0", 12},
      {"#type:5", 12},
      {"(0 1 (0 2 #type:5))", 12},
      {"(#nofn 1 2)", 14},
      {"(0 1 (#nofn))", 14},
  };
  for (const auto& c : cases) {
    MSRPRuntime runtime;
    // The earlier statement runs; the bad tree runs nothing, the later statement never runs.
    auto r = test::runProgram(runtime, std::string("(41 \"a\" \"b\") (3 \"a\" 1) ") + c.program + " (3 \"b\" 2)");
    EXPECT_EQ(r.code(), c.code) << c.program;
    EXPECT_EQ(r.value->kind(), MSRPKind::Undefined);
    platform::Error e;
    EXPECT_EQ(runtime.globalScope()->valueForName(u"a")->doubleValueOrError(e), 1) << c.program;
    EXPECT_EQ(runtime.globalScope()->valueForName(u"b")->kind(), MSRPKind::Undefined) << c.program;
    EXPECT_EQ(runtime.getInstructionCount(e), 6) << c.program;  // 3 + 3 evaluations before the bad tree
  }
}

TEST(ScriptProgram, FunctionsClosuresAndCalls) {
  // A counter made by a closure; its variable lives on in the defining scope.
  auto r = runProgram(R"(
    (50 "makeCounter" (46) (41 "n") (3 "n" 0)
        (36 (51 "" (46) (3 "n" (0 (15 "n") 1)) (36 (15 "n")))))
    (52 "c" (makeCounter))
    (c) (c)
    (c))");
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.number(), 3);
  // Missing parameters are undefined, extra arguments are dropped, a body's last value is the result.
  EXPECT_EQ(runProgram(R"((50 "f" (46 "a" "b") (40 (15 "b"))) (f 1))").text(), "undefined");
  EXPECT_EQ(runProgram(R"((50 "f" (46 "a") (15 "a")) (f 7 8 9))").number(), 7);
  // A name that is not an opcode and no function: undefined without error; "11" is such a name.
  auto none = runProgram("(11 1 2)");
  EXPECT_EQ(none.code(), 0);
  EXPECT_EQ(none.value->kind(), MSRPKind::Undefined);
  EXPECT_EQ(runProgram(R"((50 "11" (46) 42) (11))").number(), 42);
  // Two named functions from the same definition are equal; "function" type name.
  MSRPRuntime runtime;
  auto f = test::runProgram(runtime, R"((51 "g" (46)))");
  auto g = test::runProgram(runtime, R"((51 "g" (46)))");
  EXPECT_TRUE(f.value->isEqualToRuntimeValue(g.value));
  EXPECT_EQ(runProgram(R"((40 (51 "" (46))))").text(), "function");
  // Method calls on maps: a function property, hasOwnProperty, toString, and errors 17 and 7.
  EXPECT_EQ(runProgram(R"((52 "m" (8 "k" 1 "f" (51 "" (46 "x") (26 (15 "x") 2))))
                          (2 (15 "m") "f" (7 21)))").number(), 42);
  EXPECT_EQ(runProgram(R"((52 "m" (8 "k" 1) "key" "k") (2 (15 "m") "hasOwnProperty" (7 (15 "key"))))").text(), "true");
  EXPECT_EQ(runProgram(R"((2 (8) "toString" (7)))").text(), "[object Object]");
  EXPECT_EQ(runProgram(R"((2 (8 "k" 1) "k" (7)))").code(), 17);
  EXPECT_EQ(runProgram(R"((2 (8) "nope" (7)))").code(), 17);
  EXPECT_EQ(runProgram(R"((2 (45) "toString" (7)))").code(), 7);
  EXPECT_EQ(runProgram(R"((2 (44) "toString" (7)))").code(), 7);
  EXPECT_EQ(runProgram(R"((2 5 "toString" (7)))").text(), "5");
  EXPECT_EQ(runProgram(R"((2 5 (7) (7)))").code(), 10);
}

TEST(ScriptProgram, IfBlocksAndQuotedCode) {
  // The then-branch is a quoted list: it runs in the current scope, so its declaration stays visible.
  EXPECT_EQ(runProgram(R"((22 true (46 (41 "x") (3 "x" 5))) (15 "x"))").number(), 5);
  EXPECT_EQ(runProgram("(22 false 1)").value->kind(), MSRPKind::Undefined);
  EXPECT_EQ(runProgram("(22 0 1 2)").number(), 2);
  EXPECT_EQ(runProgram("(22)").code(), 9);
  EXPECT_EQ(runProgram("(22 1 2 3 4)").code(), 9);
  // A block's declarations are gone after it.
  EXPECT_EQ(runProgram(R"((53 (41 "y") (3 "y" 1)) (40 (15 "y")))").text(), "undefined");
  // The ternary returns an array as a value.
  EXPECT_EQ(runProgram(R"((40 (39 true (46 1) 2)))").text(), "object");
  // A quoted statement runs whenever it is evaluated again.
  EXPECT_EQ(runProgram(R"((41 "n") (3 "n" 0) (52 "q" (46 (3 "n" (0 (15 "n") 1))))
                          (5 (15 "q")) (5 (15 "q")) (15 "n"))").number(), 2);
  EXPECT_EQ(runProgram("(5 1)").code(), 10);
  // A sequence gives its last value; a marker inside is error 10.
  EXPECT_EQ(runProgram("(13 1 2 3)").number(), 3);
  EXPECT_EQ(runProgram("(13 1 (4) 3)").code(), 10);
  EXPECT_EQ(runProgram("(13)").code(), 9);
  // return: at most one value; without one it carries undefined.
  EXPECT_EQ(runProgram("(36 1 2)").code(), 9);
  EXPECT_EQ(runProgram(R"((50 "f" (46) (36) 5) (40 (f)))").text(), "undefined");
  EXPECT_EQ(runProgram("(4 1)").code(), 9);
  EXPECT_EQ(runProgram("(6 1)").code(), 9);
}

TEST(ScriptProgram, BreakMarkerStopsAStatementListButNotTheTopLevel) {
  MSRPRuntime runtime;
  auto scope = runtime.getRunScope();
  platform::Error e;
  MSRPValues list = {std::make_shared<MSRPStatementValue>(u"41", MSRPValues{MSRPString(u"a")}),
                     std::make_shared<MSRPStatementValue>(u"4", MSRPValues{}),
                     std::make_shared<MSRPStatementValue>(u"41", MSRPValues{MSRPString(u"b")})};
  EXPECT_EQ(runtime.executeValues(list, scope, e).get(), MSRPControlValue::breakValue().get());
  EXPECT_TRUE(scope->hasName(u"a"));
  EXPECT_FALSE(scope->hasName(u"b"));
  auto top = test::runProgram(runtime, R"((41 "c") (4) (41 "d"))");
  EXPECT_EQ(top.code(), 0);
  EXPECT_TRUE(runtime.globalScope()->hasName(u"d"));
}

TEST(ScriptProgram, SwitchFallsThroughAndDefaults) {
  const char* sw = R"((41 "log") (3 "log" "")
    (38 %s (7 1 2 3)
        (46 (3 "log" (0 (15 "log") "a")) (5 (46 (3 "log" (0 (15 "log") "b")) (4))) (3 "log" (0 (15 "log") "c"))
            (3 "log" (0 (15 "log") "d"))))
    (15 "log"))";
  struct Case {
    const char* discriminant;
    const char* log;
  } cases[] = {{"1", "ab"}, {"2", "b"}, {"3", "cd"}, {"\"1\"", "d"}, {"9", "d"}};
  for (const auto& c : cases) {
    char program[1024];
    std::snprintf(program, sizeof program, sw, c.discriminant);
    auto r = runProgram(program);
    EXPECT_EQ(r.code(), 0) << c.discriminant;
    EXPECT_EQ(r.text(), c.log) << c.discriminant;
  }
  EXPECT_EQ(runProgram("(38 1 2 (7))").code(), 9);               // case list not an array
  EXPECT_EQ(runProgram("(38 1 (7 1 2) (7 3))").code(), 9);       // fewer bodies than cases
  // Two bodies past the cases: no default body (only exactly one extra is the default).
  auto extra = runProgram(R"((41 "d") (38 1 (7 1) (46 3 4 (3 "d" 1))) (40 (15 "d")))");
  EXPECT_EQ(extra.code(), 0);
  EXPECT_EQ(extra.text(), "undefined");
  EXPECT_EQ(runProgram("(38 5 (7) (7))").value->kind(), MSRPKind::Undefined);
}

TEST(ScriptProgram, VariablesConstantsAndProperties) {
  EXPECT_EQ(runProgram(R"((3 "x" 1))").code(), 2);
  EXPECT_EQ(runProgram(R"((41 "x") (3 "x" 1) (15 "x"))").number(), 1);
  EXPECT_EQ(runProgram(R"((41 "x" 5))").code(), 10);
  EXPECT_EQ(runProgram(R"((52 "k" 1) (3 "k" 2) (15 "k"))").number(), 1);  // the constant stays
  EXPECT_EQ(runProgram(R"((52 "k" 1) (53 (41 "k") (3 "k" 2) (15 "k")))").number(), 2);
  EXPECT_EQ(runProgram(R"((52 "k"))").code(), 9);
  EXPECT_EQ(runProgram(R"((52 1 2))").code(), 10);
  EXPECT_EQ(runProgram(R"((15 1))").code(), 10);
  EXPECT_EQ(runProgram(R"((8 "a"))").code(), 9);
  EXPECT_EQ(runProgram(R"((16 (8 "a" 1 "a" 2) "a"))").number(), 2);
  EXPECT_EQ(runProgram(R"((16 5 "x"))").value->kind(), MSRPKind::Undefined);
  EXPECT_EQ(runProgram(R"((16 (45) "x"))").code(), 0);
  EXPECT_EQ(runProgram(R"((43 (45) "x" 1))").code(), 6);
  EXPECT_EQ(runProgram(R"((43 (44) "x" 1))").code(), 6);
  EXPECT_EQ(runProgram(R"((43 5 "x" 1))").number(), 1);
  EXPECT_EQ(runProgram(R"((52 "m" (8)) (43 (15 "m") "k" 3) (16 (15 "m") "k"))").number(), 3);
  struct Case {
    const char* key;
    const char* result;
  } strings[] = {{"1", "b"}, {"1.5", "undefined"}, {"-1", "undefined"}, {"3", "undefined"}, {"\"length\"", "3"},
                 {"\"1.0\"", "b"}};
  for (const auto& c : strings) {
    EXPECT_EQ(runProgram(std::string("(16 \"abc\" ") + c.key + ")").text(), c.result) << c.key;
  }
  struct Type {
    const char* value;
    const char* name;
  } types[] = {{"(45)", "object"}, {"(7)", "object"}, {"(8)", "object"}, {"(44)", "undefined"},
               {"1", "number"},    {"\"s\"", "string"}, {"true", "boolean"}};
  for (const auto& t : types) EXPECT_EQ(runProgram(std::string("(40 ") + t.value + ")").text(), t.name) << t.value;
}

TEST(ScriptConversion, PlatformObjectsToValuesAndBack) {
  MSRPRuntime runtime;
  MSRPRunStateScope installed(runtime.state());
  platform::Error e;
  platform::Dictionary d;
  d.set("flag", platform::Value(true));
  d.set("one", platform::Value(1));
  d.set("list", platform::Value(platform::Array{platform::Value("x"), platform::Value()}));
  auto v = MSRPRuntimeEntityConverter::runtimeValueFromNSObject(platform::Value(d), e);
  ASSERT_EQ(e.code, 0);
  auto map = MSRPAs<MSRPMapValue>(v);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->valueForProperty(u"flag").get(), MSRPBoolean(true).get());
  EXPECT_EQ(map->valueForProperty(u"one")->kind(), MSRPKind::Number);
  EXPECT_EQ(MSRPRuntimeEntityConverter::runtimeValueFromNSObject(platform::Value(platform::Data{1}), e)->kind(),
            MSRPKind::Undefined);
  EXPECT_EQ(e.code, 13);
  e = {};
  // Back: undefined -> "", "42" -> 42, "abc" stays, true -> 1, nulls dropped.
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPUndefined(), e), platform::Value(""));
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPString(u"42"), e), platform::Value(42.0));
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPString(u"abc"), e), platform::Value("abc"));
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPBoolean(true), e), platform::Value(1.0));
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPNumber(std::nan("")), e), platform::Value("NaN"));
  auto back = MSRPRuntimeEntityConverter::objectFromRuntimeValue(v, e);
  ASSERT_TRUE(back.isDictionary());
  EXPECT_EQ(back.asDictionary().get("flag"), platform::Value(1.0));
  EXPECT_EQ(back.asDictionary().get("list"), platform::Value(platform::Array{platform::Value("x")}));
  auto withNull = MSRPMapValue::make();
  withNull->setValue(u"n", MSRPNull(), e);
  withNull->setValue(u"s", MSRPString(u"t"), e);
  auto dict = MSRPRuntimeEntityConverter::dictionaryFromMapValue(*withNull, e);
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(MSRPRuntimeEntityConverter::objectFromRuntimeValue(MSRPControlValue::breakValue(), e), platform::Value(""));
  EXPECT_EQ(e.code, 5);
}

TEST(ScriptValues, ScopesAndPropertyMapsKeepInsertionOrder) {
  MSRPRuntime runtime;
  MSRPRunStateScope installed(runtime.state());
  platform::Error e;
  auto map = MSRPMapValue::make();
  for (const char16_t* name : {u"z", u"a", u"m"}) map->setValue(name, MSRPNumber(1), e);
  map->removeValueForProperty(u"a");
  map->setValue(u"a", MSRPNumber(2), e);
  EXPECT_EQ(map->allPropertyNames(), (std::vector<MSRPText>{u"z", u"m", u"a"}));
  map->propertyMap().makeImmutable();
  map->setValue(u"q", MSRPNumber(1), e);
  EXPECT_FALSE(map->hasProperty(u"q"));
  auto root = MSRPScope::make();
  auto child = root->createChildScope();
  root->addValue(u"v", MSRPNumber(1), e);
  child->setValue(u"v", MSRPNumber(2), e);  // reaches the declaring scope
  EXPECT_EQ(root->valueForName(u"v")->doubleValueOrError(e), 2);
  child->setValue(u"w", MSRPNumber(3), e);  // undeclared: created in the current scope
  EXPECT_FALSE(root->hasName(u"w"));
  EXPECT_TRUE(child->hasName(u"w"));
}

}  // namespace
}  // namespace analytics

namespace analytics {
namespace {

TEST(ScriptValues, ObjectProviderConvertsItsObjectAndIgnoresArguments) {
  MSRPRuntime runtime;
  MSRPRunStateScope installed(runtime.state());
  platform::Error e;
  int calls = 0;
  auto provider = std::make_shared<MSRPObjectProvider>(u"event", [&calls] {
    ++calls;
    platform::Dictionary d;
    d.set("name", platform::Value("open"));
    d.set("count", platform::Value(3));
    return platform::Value(d);
  });
  runtime.globalScope()->addValue(u"event", provider, e);
  // The argument is not evaluated: an undeclared assignment in it raises nothing.
  auto r = test::runProgram(runtime, R"((16 (event (3 "undeclared" 1)) "name"))");
  EXPECT_EQ(r.code(), 0);
  EXPECT_EQ(r.text(), "open");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(test::runProgram(runtime, R"((40 (15 "event")))").text(), "function");
  // A function name from a literal's text; a statement as name is error 5.
  EXPECT_EQ(test::runProgram(runtime, R"((50 11 (46) 1) (11))").number(), 1);
  EXPECT_EQ(test::runProgram(runtime, R"((50 (0 1 2) (46) 1))").code(), 5);
  EXPECT_EQ(test::runProgram(runtime, R"((50 "g" 5 1))").code(), 10);
}

}  // namespace
}  // namespace analytics

namespace analytics {
namespace {

TEST(ScriptRuntime, RunScopesVersionAndErrorDomain) {
  MSRPRuntime runtime;
  EXPECT_EQ(MSRPRuntime::runtimeVersion(), 0);
  // Program declarations live in the global scope; each run scope is a fresh child of it.
  ASSERT_EQ(test::runProgram(runtime, R"((50 "twice" (46 "x") (26 (15 "x") 2)))").code(), 0);
  auto first = runtime.getRunScope();
  auto second = runtime.getRunScope();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(first->parentScope().get(), runtime.globalScope().get());
  EXPECT_EQ(runtime.globalScope()->parentScope().get(), runtime.initScope().get());
  platform::Error e;
  first->addValue(u"local", MSRPNumber(1), e);
  EXPECT_FALSE(second->hasName(u"local"));
  runtime.resetInstructionCount();
  MSRPValues call = {std::make_shared<MSRPStatementValue>(u"twice", MSRPValues{MSRPNumber(21)})};
  EXPECT_EQ(runtime.executeValues(call, first, e)->doubleValueOrError(e), 42);
  EXPECT_EQ(runtime.getInstructionCount(e), 6);  // call, argument, then (26 (15 "x") 2): four evaluations
  auto failed = test::runProgram(runtime, R"((3 "undeclared" 1))");
  EXPECT_EQ(failed.error.domain, "com.zuderu.vov.measurement.pixie.ErrorDomain");
  EXPECT_EQ(failed.error.code, 2);
  EXPECT_TRUE(failed.error.userInfo.empty());
}

// What the runtime keeps on a thread between runs (here the patterns its last run compiled) is freed when
// the thread ends.
TEST(ScriptRuntime, AThreadsKeptStateIsFreedAtItsEnd) {
  if (!testsupport::AllocationMeter::peakAvailable()) GTEST_SKIP() << "needs the sanitizer's allocation hooks";
  std::string program;
  for (int i = 0; i < 40; ++i) program += R"((2 "q" "search" (7 "[\\p{L}\\p{N}]+)" + std::to_string(i) + R"(")) )";
  const std::int64_t before = testsupport::AllocationMeter::live();
  std::int64_t keptByTheThread = 0;
  std::thread thread([&] {
    {
      auto r = runProgram(program);
      EXPECT_EQ(r.code(), 0);
    }
    keptByTheThread = testsupport::AllocationMeter::live() - before;
  });
  thread.join();
  const std::int64_t left = testsupport::AllocationMeter::live() - before;
  EXPECT_GT(keptByTheThread, 64 * 1024);
  EXPECT_LT(left, keptByTheThread / 8) << "kept " << keptByTheThread;
}

}  // namespace
}  // namespace analytics
