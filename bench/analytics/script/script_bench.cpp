// The event-editing interpreter's cost against a reference interpreter of a small scripting language,
// on the same three programs with N = 10^5 passes: a float arithmetic loop, array pushes with string
// concatenation, and map property writes and reads. Both sides compile their program once, outside the
// timed loop. The interpreter's counters report the evaluations of one run ("evaluations") and the
// time per counted evaluation ("ns_per_evaluation"). Goal: each program within 40x of the reference.
#include <benchmark/benchmark.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <chrono>
#include <cstdlib>
#include <string>

#include "analytics/messages/message.h"
#include "analytics/messages/program.h"
#include "analytics/script/runtime.h"
#include "analytics/script_assembler/assembler.h"

namespace {

struct Program {
  const char* name;
  std::string script;  // assembler text
  std::string lua;
};

const Program kPrograms[] = {
    {"float_loop",
     R"((41 "x" "i") (3 "x" 1.5) (3 "i" 0)
        (42 (23 (15 "i") 100000) (3 "i" (0 (15 "i") 1)) false (46 (3 "x" (0 (26 (15 "x") 1.000001) 0.5))))
        (15 "x"))",
     R"(local x = 1.5
        local i = 0
        while i < 100000 do x = x * 1.000001 + 0.5; i = i + 1 end
        return x)"},
    {"array_push_concat",
     R"((52 "a" (7)) (41 "i") (3 "i" 0)
        (42 (23 (15 "i") 100000) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "a") "push" (7 (0 "item" (15 "i"))))))
        (16 (15 "a") "length"))",
     R"(local a = {}
        local i = 0
        while i < 100000 do a[#a + 1] = "item" .. i; i = i + 1 end
        return #a)"},
    {"map_write_read",
     R"((52 "m" (8)) (41 "i" "s") (3 "i" 0) (3 "s" 0)
        (42 (23 (15 "i") 100000) (3 "i" (0 (15 "i") 1)) false
            (46 (43 (15 "m") (25 (15 "i") 100) (15 "i")) (3 "s" (0 (15 "s") (16 (15 "m") (25 (15 "i") 100))))))
        (15 "s"))",
     R"(local m = {}
        local i = 0
        local s = 0
        while i < 100000 do local k = tostring(i % 100); m[k] = i; s = s + m[k]; i = i + 1 end
        return s)"},
};

analytics::MSRPLimits benchLimits() {
  analytics::MSRPLimits limits;
  limits.instructionLimit = 100000000;
  limits.maxSteps = 1000000000;
  limits.maxBytes = 4LL * 1024 * 1024 * 1024;
  // Under a profiler the runs are many times slower than the backstop expects.
  limits.maxCPUMicroseconds = 3600LL * 1000000;
  return limits;
}

void BM_Script(benchmark::State& state) {
  const Program& p = kPrograms[state.range(0)];
  state.SetLabel(p.name);
  auto bytes = analytics::testing::MSRPAssembleProgram(p.script);
  auto program = bytes ? analytics::MSRPBProgram::initWithBuffer(*bytes) : nullptr;
  if (!program) std::abort();
  analytics::MSRPRuntime runtime(benchLimits());
  analytics::MSRPValues values;
  {
    analytics::MSRPRunStateScope installed(runtime.state());
    for (const auto& entity : analytics::MSRPBProgramInstructions(*program)) {
      platform::Error error;
      values.push_back(analytics::MSRPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*entity, error));
      if (error.code) std::abort();
    }
  }
  std::int64_t evaluations = 0;
  double nanoseconds = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    runtime.resetInstructionCount();
    platform::Error error;
    auto scope = runtime.getRunScope();
    auto result = runtime.executeValues(values, scope, error);
    nanoseconds += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - started).count();
    if (error.code) state.SkipWithError("script error");
    benchmark::DoNotOptimize(result);
    evaluations = runtime.state().instructions;
  }
  state.counters["evaluations"] = static_cast<double>(evaluations);
  state.counters["ns_per_evaluation"] =
      nanoseconds / (static_cast<double>(evaluations) * static_cast<double>(state.iterations()));
}

void BM_Lua(benchmark::State& state) {
  const Program& p = kPrograms[state.range(0)];
  state.SetLabel(p.name);
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (luaL_loadstring(L, p.lua.c_str()) != LUA_OK) std::abort();
  int chunk = luaL_ref(L, LUA_REGISTRYINDEX);
  for (auto _ : state) {
    lua_rawgeti(L, LUA_REGISTRYINDEX, chunk);
    if (lua_pcall(L, 0, 1, 0) != LUA_OK) state.SkipWithError("lua error");
    benchmark::DoNotOptimize(lua_tonumber(L, -1));
    lua_pop(L, 1);
  }
  lua_close(L);
}

BENCHMARK(BM_Lua)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Script)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
