// Events per second through the engine (logEvent to a committed raw row, the state unchanged so every
// event shares one metadata row) against inserting the same rows into the same schema directly, one
// transaction per event, in the same store class (same journal settings). Read the ratio of the two
// rates from one run; the goal is at least one fifth.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "analytics/engine/measurement.h"
#include "analytics/engine/raw_event_metadata.h"
#include "analytics/measurement/raw_events.h"
#include "platform/system/container.h"

namespace analytics {
namespace {

struct Home {
  Home() {
    char name[] = "/tmp/msr-engine-bench-XXXXXX";
    path = ::mkdtemp(name);
    platform::Container::setRoot(path);
  }
  ~Home() {
    platform::Container::setRoot("");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

void BM_EngineLogEvent(benchmark::State& state) {
  Home home;
  auto persisted = MSRPersistedConfig::initWithSuiteName("bench.engine");
  auto identity = MSRIdentity::initWithPersistedConfig(persisted);
  MSRMeasurementParts parts;
  parts.persistedConfig = persisted;
  parts.frontEnd = std::make_shared<MSRMeasurementFrontEnd>();
  parts.identityProvider = [identity] { return identity; };
  auto engine = MSRMeasurement::initWithParts(parts, "1:123:ios:abc", true, false, {});
  engine->drainWorkerQueue();
  double t = 1700000000;
  for (auto _ : state) {
    engine->logEventWithOrigin("app", true, "level_up", t += 1, {{"level", platform::Value(3)}}, {}, false, false,
                               nullptr);
    engine->drainWorkerQueue();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineLogEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawInsertBaseline(benchmark::State& state) {
  Home home;
  auto persisted = MSRPersistedConfig::initWithSuiteName("bench.raw");
  auto identity = MSRIdentity::initWithPersistedConfig(persisted);
  auto database = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, persisted, nullptr);
  auto metadata = MSRCreateRawEventMetadataWithUserAttributes({}, *identity);
  auto fingerprint = MSRRawEventMetadataFingerprint(*metadata).value_or(1);
  (void)insertIfNotExistsRawEventMetadata(*database, *metadata, nullptr);
  double t = 1700000000;
  for (auto _ : state) {
    auto event = MSREvent::init("app", true, "level_up", t += 1, 0, {{"level", platform::Value(3)}});
    benchmark::DoNotOptimize(
        database->performTransaction([&] { return insertRawEvent(*database, event, fingerprint, false, nullptr); }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawInsertBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace analytics
