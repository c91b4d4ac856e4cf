// Memory exhausted anywhere in a run: for every N, the Nth allocation the thread makes while an event
// (or a program's load) is handled is refused, over small programs that edit the event, keep a map
// across events, require modules, create events and register rules. Each refused run ends with error
// 21 (never the process, never a sanitizer report), and the next event, with nothing refused, gives
// what it gives on an engine that never saw a refusal: the state kept across events is as it was.
//
// Sanitizer builds keep the sanitizer's own `new`; this program then replaces it with one that asks the
// run's meter whether to refuse (elsewhere the script library's own replacement asks it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "analytics/script/editing.h"
#include "tests/analytics/script/run_program.h"
#include "tests/support/allocation_meter.h"

#ifdef PL_ALLOCATION_HOOKS
namespace {
void* refusable(std::size_t size) {
  if (analytics::MSRPAllocationRefused()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* refusableNoThrow(std::size_t size) noexcept {
  if (analytics::MSRPAllocationRefused()) return nullptr;
  return std::malloc(size ? size : 1);
}
}  // namespace
void* operator new(std::size_t size) { return refusable(size); }
void* operator new[](std::size_t size) { return refusable(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return refusableNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return refusableNoThrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace analytics {
namespace {

const std::string kPrelude = R"((52 "reg" (require "internal.registerCallback")) )";

std::string everyEvent(const std::string& setup, const std::string& body) {
  return kPrelude + setup + R"(
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e") )" + body + R"( 0) (8 "type" "edit")))
    (@activity "r" (8)))";
}

MSRPEvent event() { return MSRPEvent{"e", 1, platform::Dictionary{{"x", platform::Value("in")}}}; }

// What an event's handling gave, as text, for comparison.
std::string outcome(const MSREventEditingResult& r) {
  std::string out = r.error ? "error " + std::to_string(r.error->code) : "ok";
  if (r.editedEvent) out += " edited " + r.editedEvent->name + " " + platform::Value(r.editedEvent->parameters).description();
  for (const MSRPEvent& created : r.createdEvents) {
    out += " created " + created.name + " " + platform::Value(created.parameters).description();
  }
  return out;
}

// Handles the event with the runtime's state installed around the whole call, so every allocation of the
// call (the copies in and out too) is the meter's to refuse; `refuseAt` 0 refuses none.
MSREventEditingResult handle(test::LoadedEditing& l, std::int64_t refuseAt, std::int64_t* refused) {
  const MSRPEvent input = event();
  MSRPAllocationMeter& meter = l.runtime->state().allocationMeter();
  MSRPRunStateScope installed(l.runtime->state());
  meter.refused = 0;
  meter.refuseAfter = refuseAt;
  MSREventEditingResult result = l.editing->handleEvent(input);
  meter.refuseAfter = 0;
  *refused = meter.refused;
  return result;
}

struct Program {
  const char* name;
  std::string text;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"edits", everyEvent("", R"((2 (15 "e") "setParamValue" (7 "y" (0 (2 (15 "e") "getParamValue" (7 "x")) "-out")))
           (2 (15 "e") "setEventName" (7 "renamed")))")},
      {"a kept map", everyEvent(R"((52 "m" (8 "a" 1)))",
                                R"((43 (15 "m") (2 (15 "e") "getParamValue" (7 "x")) 2) (43 (15 "m") "b" (7 1 2))
           (41 "ks") (3 "ks" "") (47 "k" (15 "m") (46 (3 "ks" (0 (15 "ks") (15 "k")))))
           (2 (15 "e") "setParamValue" (7 "keys" (15 "ks"))))")},
      {"requires and created events", everyEvent(R"((52 "emit" (require "internal.eventLogger")))",
                                                 R"((41 "again") (3 "again" (require "internal.eventLogger"))
           (again "made" 5 (8 "p" (2 (15 "e") "getParamValue" (7 "x")))))")},
  };
  return list;
}

TEST(ScriptExhaustion, ARefusedAllocationAnywhereInAnEventEndsItAndKeepsTheState) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    auto reference = test::loadEditing(p.text);
    ASSERT_TRUE(reference.ok) << reference.error.description();
    std::int64_t refused = 0;
    const std::string expected = outcome(handle(reference, 0, &refused));
    ASSERT_EQ(expected.rfind("ok", 0), 0u) << expected;
    auto l = test::loadEditing(p.text);
    ASSERT_TRUE(l.ok);
    int runs = 0;
    for (std::int64_t n = 1;; ++n) {
      MSREventEditingResult result = handle(l, n, &refused);
      if (refused == 0) {
        EXPECT_EQ(outcome(result), expected) << n;
        break;
      }
      ++runs;
      ASSERT_TRUE(result.error) << n << " " << outcome(result);
      EXPECT_EQ(result.error->code, kMSRPErrorResourceLimit) << n;
      EXPECT_EQ(result.error->domain, kMSRPixieErrorDomain) << n;
      EXPECT_FALSE(result.editedEvent);
      EXPECT_TRUE(result.createdEvents.empty());
      ASSERT_EQ(outcome(handle(l, 0, &refused)), expected) << "after refusing allocation " << n;
    }
    std::printf("%s: %d allocations refused one by one\n", p.name, runs);
    EXPECT_GT(runs, 10);
  }
}

TEST(ScriptExhaustion, ARefusedAllocationWhileLoadingFailsTheLoadOnly) {
  // Loading runs the program and registers its rules: refused anywhere, the load fails with error 21,
  // and the engine still handles events (with the rules it registered).
  const std::string text = programs()[1].text;
  auto bytes = testing::MSRPAssembleProgram(text);
  ASSERT_TRUE(bytes);
  auto program = MSRPBProgram::initWithBuffer(*bytes);
  ASSERT_TRUE(program);
  int runs = 0;
  for (std::int64_t n = 1;; ++n) {
    auto runtime = std::make_shared<MSRPRuntime>();
    auto editing = std::make_shared<MSRPEventEditing>(runtime);
    MSRPAllocationMeter& meter = runtime->state().allocationMeter();
    platform::Error error;
    bool loaded = false;
    {
      MSRPRunStateScope installed(runtime->state());
      meter.refused = 0;
      meter.refuseAfter = n;
      loaded = editing->loadProgram(*program, &error);
      meter.refuseAfter = 0;
    }
    if (meter.refused == 0) {
      EXPECT_TRUE(loaded) << error.description();
      EXPECT_EQ(editing->ruleCount(), 1u);
      break;
    }
    ++runs;
    EXPECT_FALSE(loaded) << n;
    EXPECT_EQ(error.code, kMSRPErrorResourceLimit) << n;
    EXPECT_LE(editing->ruleCount(), 1u);
    MSREventEditingResult next = editing->handleEvent(event());
    EXPECT_TRUE(!next.error || next.error->code == kMSRPErrorUndeclared || next.error->code == kMSRPErrorCallOnNull)
        << n << " " << outcome(next);
  }
  std::printf("load: %d allocations refused one by one\n", runs);
  EXPECT_GT(runs, 10);
}

}  // namespace
}  // namespace analytics
