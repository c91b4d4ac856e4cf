// libFuzzer target: a downloaded event-editing program and an event it edits. The input is a 2-byte
// little-endian program length, the program's bytes, then the bytes of an Event message. The program is
// loaded with small bounds (its top-level result must convert back to a platform object) and, when the
// event decodes, the event goes through `handleEvent` three times (the budgets are reset per event; the
// state kept across events has a small bound of its own, so programs that grow it, leave cycles behind
// or nest values deeply meet it within the passes). Whatever runs must end with a result or an error,
// never a crash, a hang or unbounded memory; a failed event reports no edits and no created events, a
// successful one never creates more than the cap, and the kept state stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/measurement/event.h"
#include "analytics/messages/message.h"
#include "analytics/messages/program.h"
#include "analytics/script/editing.h"
#include "analytics/script/runtime.h"

namespace {

analytics::MSRPLimits smallLimits() {
  analytics::MSRPLimits limits;
  limits.instructionLimit = 20000;
  limits.maxSteps = 200000;
  limits.maxBytes = 4 * 1024 * 1024;
  limits.maxLiveBytes = 2 * 1024 * 1024;
  limits.maxTextUnits = 65536;
  limits.maxArraySlots = 4096;
  limits.maxMapEntries = 4096;
  return limits;
}

// Script log lines go nowhere: the fuzzer's output stays readable.
class QuietSink final : public analytics::MSRMonitorSink {
 public:
  void log(std::int64_t, std::int64_t, const std::string&, const platform::Array&, bool, bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  analytics::MSRMonitor::shared().setSink(std::make_shared<QuietSink>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace analytics;
  if (size < 2) return 0;
  std::size_t programSize = std::min<std::size_t>(data[0] | (static_cast<std::size_t>(data[1]) << 8), size - 2);
  const std::uint8_t* programBytes = data + 2;
  auto program = MSRPBProgram::initWithBuffer(std::vector<std::uint8_t>(programBytes, programBytes + programSize));
  if (!program) return 0;

  // The bare runtime: the top-level statements and the conversion of their result.
  {
    MSRPRuntime runtime(smallLimits());
    platform::Error error;
    MSRPValue result = runtime.executeStatements(MSRPBProgramInstructions(*program), error);
    MSRPRunStateScope installed(runtime.state());
    platform::Error convertError;
    (void)MSRPRuntimeEntityConverter::objectFromRuntimeValue(result, convertError);
  }

  // The editing engine: load, then the event.
  auto runtime = std::make_shared<MSRPRuntime>(smallLimits());
  auto editing = std::make_shared<MSRPEventEditing>(runtime);
  editing->setModuleCreator("internal.remoteConfig", [] {
    return MSREventEditingModule(MSRKeyValueModule{
        "internal.remoteConfig", [](const std::string& key) { return std::optional<std::string>(key); }});
  });
  editing->setModuleCreator("internal.appMetadata", [] {
    return MSREventEditingModule(MSRObjectProviderModule{
        "internal.appMetadata", [] { return platform::Dictionary{{"platform", platform::Value("ios")}}; }});
  });
  editing->setModuleCreator("internal.logger",
                            [] { return MSREventEditingModule(MSRLoggerModule{"internal.logger"}); });
  platform::Error error;
  if (!editing->loadProgram(*program, &error)) return 0;
  const std::uint8_t* eventBytes = programBytes + programSize;
  auto proto = MSRPBEvent::initWithBuffer(std::vector<std::uint8_t>(eventBytes, data + size));
  if (!proto) return 0;
  auto event = MSREvent::initWithEventProto(*proto);
  if (!event) return 0;
  for (int pass = 0; pass < 3; ++pass) {
    MSREventEditingResult result = editing->handleEvent(event->editEvent());
    if (result.error && (result.hasEdits || result.editedEvent || !result.createdEvents.empty())) std::abort();
    if (result.createdEvents.size() > kMSRPMaxCreatedEventsPerEvent) std::abort();
    if (result.editedEvent) (void)MSREvent::eventFromEditEvent(*result.editedEvent);
    // Between events the kept state is measured once it may be past half its bound: never above it
    // by more than one run's making.
    if (runtime->state().keptBytes() > runtime->state().limits.maxLiveBytes + runtime->state().limits.maxBytes) {
      std::abort();
    }
  }
  return 0;
}
