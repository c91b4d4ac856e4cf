// Experiment activation end to end against a plain read. One SDK with 20 experiments of 10 flags each
// (200 flags) is pending; `BM_Activation` times the manager's activate call and its store transaction
// (launched and activated rows written, the pending row deleted) until the worker queue has run it, with
// the pending snapshot as a fetch leaves it; `BM_ActivationOfStoredSnapshot` with one read back from the
// store, as a later process finds it.
// `BM_PreparedRead` reads the same stored payload with one prepared SELECT on the same file. The goal
// is the activation within 15x of the read; the ratio is taken from one run. Each commit of the store
// is one flush of its write-ahead log, so the wall time on a disk is mostly that flush; with
// TMPDIR on a memory file system (/dev/shm) it measures the work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analytics/base/monitor.h"
#include "analytics/bundle/experiments.h"
#include "analytics/experiments/manager.h"
#include "platform/system/container.h"

namespace analytics {
namespace {

constexpr int kExperiments = 20;
constexpr int kFlagsPerExperiment = 10;
constexpr const char* kSDK = "bench_sdk";

// The monitor's console lines would be timed too.
class QuietSink final : public MSRMonitorSink {
 public:
  void log(std::int64_t, std::int64_t, const std::string&, const platform::Array&, bool, bool) override {}
};

// Under $TMPDIR when set, as the other benchmarks (a memory file system there shows the cost without the
// disk's flushes), else /tmp.
struct Root {
  Root() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/msre-bench-XXXXXX";
    path = ::mkdtemp(pattern.data());
    platform::Container::setRoot(path);
    MSRMonitor::shared().setSink(std::make_shared<QuietSink>());
  }
  ~Root() {
    platform::Container::setRoot("");
    MSRMonitor::shared().setSink(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::shared_ptr<MSRESnapshot> pendingSnapshot() {
  platform::Array experiments;
  for (int e = 0; e < kExperiments; ++e) {
    platform::Array flags;
    for (int f = 0; f < kFlagsPerExperiment; ++f) {
      const std::string name = "flag_" + std::to_string(e) + "_" + std::to_string(f);
      flags.push_back(platform::Value(MSRPBFlagWithNameAndValue(platform::Value(name), platform::Value(e * 100 + f))));
    }
    experiments.push_back(platform::Value(MSREExperiment::initWithExperimentID(platform::Value(e), platform::Value(flags))));
  }
  return MSRESnapshot::initWithSDKName(platform::Value(kSDK), platform::Value(experiments));
}

struct Setup {
  Setup() {
    MSRETaskManager::Parts parts;
    parts.databasePath = root.path + "/" + kMSREDatabaseFileName;
    parts.initTimestamp = MSRENow();
    parts.requestBuilder = std::make_shared<MSREExperimentRequestBuilder>();
    taskManager = MSRETaskManager::initWithParts(std::move(parts));
    manager = MSREManager::initWithTaskManager(taskManager);
    taskManager->dispatchSyncOnWorkerQueue([&] { taskManager->startTaskManagerOnWorkerQueue(); });
    taskManager->alarm()->cancel();
    platform::Dictionary defaults;
    for (int e = 0; e < kExperiments; ++e) {
      for (int f = 0; f < kFlagsPerExperiment; ++f) {
        defaults.set("flag_" + std::to_string(e) + "_" + std::to_string(f), platform::Value(0));
      }
    }
    client = manager->registerSDKProperty(MSRESDKProperty::initWithName(platform::Value(kSDK)), platform::Value(defaults));
    snapshot = pendingSnapshot();
  }
  // A pending snapshot in memory and in the store, as after a fetch.
  void makePending() {
    taskManager->dispatchSyncOnWorkerQueue(
        [&] { (void)taskManager->database()->upsertPendingExperimentSnapshots({snapshot}, nullptr); });
    manager->taskManagerDidStart(*taskManager, {}, {snapshot}, {});
    manager->dispatchSyncOnSerialQueue([] {});
  }
  // The same, with the pending snapshot read back from the store, as a later process finds it.
  void makePendingFromStore() {
    std::vector<std::shared_ptr<MSRESnapshot>> stored;
    taskManager->dispatchSyncOnWorkerQueue([&] {
      auto database = taskManager->database();
      (void)database->upsertPendingExperimentSnapshots({snapshot}, nullptr);
      stored = database->fetchAllPendingSnapshots(nullptr).value_or(stored);
    });
    manager->taskManagerDidStart(*taskManager, {}, stored, {});
    manager->dispatchSyncOnSerialQueue([] {});
  }
  Root root;
  std::shared_ptr<MSRETaskManager> taskManager;
  std::shared_ptr<MSREManager> manager;
  std::shared_ptr<MSREClient> client;
  std::shared_ptr<MSRESnapshot> snapshot;
};

// `stored`: the pending snapshot comes from the store, so its experiments are encoded during the
// activation; otherwise they keep the encodings made when the pending row was written after the fetch.
void activate(benchmark::State& state, bool stored) {
  Setup setup;
  for (auto _ : state) {
    state.PauseTiming();
    if (stored) {
      setup.makePendingFromStore();
    } else {
      setup.makePending();
    }
    state.ResumeTiming();
    platform::Error error;
    if (!setup.manager->activateSnapshotOfSDK(std::string(kSDK), &error)) state.SkipWithError("not activated");
    setup.taskManager->dispatchSyncOnWorkerQueue([] {});
  }
  if (setup.client->valueForFlag("flag_19_9") != platform::Value(1909)) state.SkipWithError("wrong value");
}

void BM_Activation(benchmark::State& state) { activate(state, false); }
BENCHMARK(BM_Activation)->Unit(benchmark::kMicrosecond);

void BM_ActivationOfStoredSnapshot(benchmark::State& state) { activate(state, true); }
BENCHMARK(BM_ActivationOfStoredSnapshot)->Unit(benchmark::kMicrosecond);

void BM_PreparedRead(benchmark::State& state) {
  Setup setup;
  setup.makePending();
  platform::Error error;
  (void)setup.manager->activateSnapshotOfSDK(std::string(kSDK), &error);
  setup.taskManager->dispatchSyncOnWorkerQueue([] {});
  sqlite3* handle = nullptr;
  sqlite3_stmt* statement = nullptr;
  const std::string path = setup.root.path + "/" + kMSREDatabaseFileName;
  if (sqlite3_open(path.c_str(), &handle) != SQLITE_OK ||
      sqlite3_prepare_v2(handle, "SELECT snapshotProto FROM activated_snapshot_table WHERE sdk_name = ?", -1,
                         &statement, nullptr) != SQLITE_OK) {
    state.SkipWithError("cannot prepare");
    sqlite3_close(handle);
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    sqlite3_bind_text(statement, 1, kSDK, -1, SQLITE_STATIC);
    if (sqlite3_step(statement) != SQLITE_ROW) state.SkipWithError("no row");
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, 0));
    platform::Data payload(blob, blob + sqlite3_column_bytes(statement, 0));
    bytes = payload.size();
    benchmark::DoNotOptimize(payload);
    sqlite3_reset(statement);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
}
BENCHMARK(BM_PreparedRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace analytics
