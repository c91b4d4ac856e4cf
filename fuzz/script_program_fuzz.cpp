// libFuzzer target: any bytes as a downloaded event-editing program. The bytes are decoded, converted and
// run with small bounds; whatever runs must end with a result or a script error, never a crash, a hang
// or unbounded memory, and its result must convert back to a platform object.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analytics/messages/message.h"
#include "analytics/messages/program.h"
#include "analytics/script/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto program = analytics::MSRPBProgram::initWithBuffer(std::vector<std::uint8_t>(data, data + size));
  if (!program) return 0;
  analytics::MSRPLimits limits;
  limits.instructionLimit = 20000;
  limits.maxSteps = 200000;
  limits.maxBytes = 4 * 1024 * 1024;
  limits.maxTextUnits = 65536;
  limits.maxArraySlots = 4096;
  limits.maxMapEntries = 4096;
  analytics::MSRPRuntime runtime(limits);
  platform::Error error;
  analytics::MSRPValue result = runtime.executeStatements(analytics::MSRPBProgramInstructions(*program), error);
  analytics::MSRPRunStateScope installed(runtime.state());
  platform::Error convertError;
  (void)analytics::MSRPRuntimeEntityConverter::objectFromRuntimeValue(result, convertError);
  return 0;
}
