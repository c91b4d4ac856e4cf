// Test helper: assembles program text into message bytes, decodes them with the message runtime and
// runs them through an interpreter.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/messages/message.h"
#include "analytics/messages/program.h"
#include "analytics/script/editing.h"
#include "analytics/script/runtime.h"
#include "analytics/script_assembler/assembler.h"
#include "platform/foundation/utf16.h"

namespace analytics::test {

struct RunResult {
  std::shared_ptr<MSRPRuntime> runtime;  // keeps the result's containers alive
  MSRPValue value;
  platform::Error error;
  std::int64_t code() const { return error.code; }
  std::string text() const {
    platform::Error e;
    return platform::toUTF8(value->stringValueOrError(e));
  }
  double number() const {
    platform::Error e;
    return value->doubleValueOrError(e);
  }
};

inline RunResult runProgram(MSRPRuntime& runtime, const std::string& text) {
  RunResult r;
  auto bytes = testing::MSRPAssembleProgram(text);
  if (!bytes) {
    r.value = MSRPUndefined();
    r.error = platform::Error("assembler", -1);
    return r;
  }
  auto program = MSRPBProgram::initWithBuffer(*bytes);
  if (!program) {
    r.value = MSRPUndefined();
    r.error = platform::Error("decode", -1);
    return r;
  }
  r.value = runtime.executeStatements(MSRPBProgramInstructions(*program), r.error);
  return r;
}

inline RunResult runProgram(const std::string& text) {
  auto runtime = std::make_shared<MSRPRuntime>();
  RunResult r = runProgram(*runtime, text);
  r.runtime = runtime;
  return r;
}

// An editing object over a runtime with `limits`, loaded with `text` (assembled), and the load's outcome.
struct LoadedEditing {
  std::shared_ptr<MSRPRuntime> runtime;
  std::shared_ptr<MSRPEventEditing> editing;
  platform::Error error;
  bool ok = false;
};

inline LoadedEditing loadEditing(const std::string& text, MSRPLimits limits = {}) {
  LoadedEditing l;
  l.runtime = std::make_shared<MSRPRuntime>(limits);
  l.editing = std::make_shared<MSRPEventEditing>(l.runtime);
  auto bytes = testing::MSRPAssembleProgram(text);
  EXPECT_TRUE(bytes) << text;
  if (!bytes) return l;
  auto program = MSRPBProgram::initWithBuffer(*bytes);
  EXPECT_TRUE(program) << text;
  if (!program) return l;
  l.ok = l.editing->loadProgram(*program, &l.error);
  return l;
}

// A program and the text of its result; "#N" for script error N.
struct ProgramCase {
  std::string program;
  std::string result;
};

inline void expectCases(const std::vector<ProgramCase>& cases, const std::string& setup = "") {
  for (const auto& c : cases) {
    auto r = runProgram(setup + c.program);
    if (!c.result.empty() && c.result[0] == '#') {
      EXPECT_EQ(r.code(), std::stoi(c.result.substr(1))) << c.program;
    } else {
      EXPECT_EQ(r.code(), 0) << c.program << " " << r.error.domain;
      EXPECT_EQ(r.text(), c.result) << c.program;
    }
  }
}

}  // namespace analytics::test
