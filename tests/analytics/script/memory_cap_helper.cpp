// A helper program (built without sanitizers, which cannot run under an address-space cap): event
// editing on a thread of its own after the process's memory ran out, under a real cap (RLIMIT_AS).
//
// The main thread loads two engines, starts the worker thread (it waits before it touches the runtime),
// caps the address space at what the process maps then plus the headroom given (MiB, argv[1]), and fills
// it: events of a program that keeps what each makes, with ever shorter texts, until even short ones are
// refused. Then the worker, fresh, handles one event of the same program (memory is still full), the
// main thread drops the full engine and lifts the cap, and the worker handles an event of the small
// engine (memory is back).
//
// Prints one line per step; exits 0 when every step ran (whatever the events gave), 2 on bad arguments
// or when the cap cannot be set, 3 when a program does not load. Running out of memory ever ending the
// process instead (an abort) is what the test looks for.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include "analytics/messages/program.h"
#include "analytics/script/editing.h"
#include "analytics/script_assembler/assembler.h"

namespace {

using namespace analytics;

// Keeps an array per pass, holding the event's "unit" text joined with the pass number, and searches
// a text with a pattern first: every part of the runtime a run uses on its thread.
const char* const kFilling = R"((52 "reg" (require "internal.registerCallback")) (52 "kept" (7))
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
      (2 (15 "e") "setParamValue" (7 "found" (2 "abc" "search" (7 "b+"))))
      (41 "unit") (3 "unit" (2 (15 "e") "getParamValue" (7 "unit")))
      (41 "i") (3 "i" 0)
      (42 (23 (15 "i") 50000) (3 "i" (0 (15 "i") 1)) false
          (46 (2 (15 "kept") "push" (7 (7 (0 (15 "unit") (15 "i")))))))
      0) (8 "type" "edit")))
    (@activity "r" (8)))";

// Sets "found" to where a pattern matches.
const char* const kSmall = R"((52 "reg" (require "internal.registerCallback"))
    (50 "r" (46 "rule") (reg 0 (51 "" (46 "e")
      (2 (15 "e") "setParamValue" (7 "found" (2 "abc" "search" (7 "c+"))))
      0) (8 "type" "edit")))
    (@activity "r" (8)))";

struct Engine {
  std::shared_ptr<MSRPRuntime> runtime = std::make_shared<MSRPRuntime>();
  std::shared_ptr<MSRPEventEditing> editing = std::make_shared<MSRPEventEditing>(runtime);
};

std::unique_ptr<Engine> load(const char* text) {
  auto bytes = testing::MSRPAssembleProgram(text);
  if (!bytes) return nullptr;
  auto program = MSRPBProgram::initWithBuffer(*bytes);
  if (!program) return nullptr;
  auto engine = std::make_unique<Engine>();
  platform::Error error;
  if (!engine->editing->loadProgram(*program, &error)) return nullptr;
  return engine;
}

// An event whose "unit" parameter is a text of `length` units (made before memory runs out).
MSRPEvent event(std::size_t length) {
  return MSRPEvent{"e", 1, platform::Dictionary{{"unit", platform::Value(std::string(length, 'u'))}}};
}

// The code of the event's error, 0 when it passed; `found` is set to the "found" parameter it wrote
// (only with memory back: the caller prints later).
long handle(Engine& engine, const MSRPEvent& event, std::string* found = nullptr) {
  MSREventEditingResult result = engine.editing->handleEvent(event);
  if (result.error) return static_cast<long>(result.error->code);
  if (found && result.editedEvent) {
    if (const platform::Value* value = result.editedEvent->parameters.find("found")) *found = value->description();
  }
  return 0;
}

long mappedBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long headroom = std::atol(argv[1]) * 1024 * 1024;
  auto filling = load(kFilling);
  auto small = load(kSmall);
  if (!filling || !small) return 3;

  const MSRPEvent shortest = event(1);
  std::binary_semaphore workerMayRun(0), workerRan(0), memoryBack(0);
  long fullCode = -1, backCode = -1;
  std::string backFound;
  std::thread worker([&] {
    workerMayRun.acquire();
    fullCode = handle(*filling, shortest);
    workerRan.release();
    memoryBack.acquire();
    backCode = handle(*small, shortest, &backFound);
  });

  const MSRPEvent events[4] = {event(4096), event(256), event(16), event(1)};
  const long mapped = mappedBytes();
  rlimit cap{};
  if (mapped <= 0 || getrlimit(RLIMIT_AS, &cap) != 0) return 2;
  cap.rlim_cur = static_cast<rlim_t>(mapped + headroom);
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;

  // Texts of 4096, 256, 16 and 1 units: each length until its events are refused (a few events each).
  long fillCodes[4] = {};
  int fillEvents = 0;
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < 64 && fillCodes[k] == 0; ++n, ++fillEvents) fillCodes[k] = handle(*filling, events[k]);
  }
  workerMayRun.release();
  workerRan.acquire();
  // Memory back: what the filling kept freed, and the cap lifted (a thread that found no room for an
  // arena of its own maps each block apart, which only the address space left can serve).
  filling.reset();
  cap.rlim_cur = cap.rlim_max;
  if (setrlimit(RLIMIT_AS, &cap) != 0) return 2;
  memoryBack.release();
  worker.join();
  std::printf("filled: %d events, codes %ld %ld %ld %ld\n", fillEvents, fillCodes[0], fillCodes[1], fillCodes[2],
              fillCodes[3]);
  std::printf("fresh thread, memory full: %ld\n", fullCode);
  std::printf("same thread, memory back: %ld found %s\n", backCode, backFound.c_str());
  return 0;
}
