// Storing 10,000 events of 1 KB through the flat-file storage and making batches of them, against
// writing the same archive bytes as files directly (the same atomic write: temporary file, flush,
// rename) and renaming them into a batch folder. Both run in one process on one temporary container.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>

#include "platform/dispatch/run_loop.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "services/transport/flat_file_storage.h"

namespace {

namespace fs = std::filesystem;
using namespace services;

constexpr int kEvents = 10'000;
constexpr std::size_t kPayloadBytes = 1024;

// Points the platform container at a new temporary directory for as long as the object lives. The
// destructor resets the container root before deleting the directory, and uses the error_code
// overload so that a failed removal does not throw.
struct Root {
  Root() {
    // mkdtemp fills in the X's inside this string's own buffer, so the string cannot be const.
    std::string pattern = (fs::temp_directory_path() / "transport-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    platform::Container::setRoot(path);
  }
  ~Root() {
    platform::Container::setRoot({});
    std::error_code code;
    fs::remove_all(path, code);
  }
  std::string path;
};

std::vector<std::shared_ptr<TLMEvent>> makeEvents() {
  std::vector<std::shared_ptr<TLMEvent>> events;
  for (int i = 0; i < kEvents; ++i) {
    auto event = TLMEvent::initWithMappingID("1206", 1002);
    // The fill byte is i modulo 256, so event 256 carries the same payload as event 0; the events
    // share one mapping ID and the target that the batch selector asks for.
    event->setSerializedDataObjectBytes(platform::Data(kPayloadBytes, static_cast<std::uint8_t>(i)));
    event->setClockSnapshot(TLMClock::snapshot());
    events.push_back(event);
  }
  return events;
}

void BM_StorageStoreAndBatch(benchmark::State& state) {
  auto events = makeEvents();
  for (auto _ : state) {
    state.PauseTiming();
    // A new container for each iteration, so no events are left over from the last one. It is
    // declared before the storage and therefore destroyed after it.
    Root root;
    auto storage = std::make_shared<TLMFlatFileStorage>(nullptr, nullptr);
    state.ResumeTiming();
    std::atomic<int> stored{0};
    // The callbacks capture locals of this iteration by reference, so they have to run before it
    // ends; the sync calls on the storage queue wait for that.
    for (const auto& event : events) storage->storeEvent(event, [&](bool, auto) { ++stored; });
    storage->storageQueue()->sync([] {});
    std::atomic<bool> batched{false};
    storage->batchWithEventSelector(TLMStorageEventSelector::eventSelectorForTarget(1002), platform::Date{2e9},
                                    [&](auto, auto) { batched = true; });
    storage->storageQueue()->sync([] {});
    // Read only after both syncs: by then each store callback and the batch callback must have
    // run, or the benchmark is reported as failed.
    if (stored != kEvents || !batched) state.SkipWithError("storage did not store and batch every event");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

void BM_DirectWritesAndRenames(benchmark::State& state) {
  auto events = makeEvents();
  std::vector<platform::Data> archives;
  // Archiving happens ahead of the timed loop, so the baseline pays for file work alone.
  // archives[i] belongs to events[i], and the loops below rely on that pairing.
  for (const auto& event : events) archives.push_back(*TLMArchiveObject(platform::Value(event), nullptr));
  for (auto _ : state) {
    state.PauseTiming();
    Root root;
    std::string dir = root.path + "/events";
    std::string batch = root.path + "/batch";
    platform::files::createDirectory(dir, true);
    platform::files::createDirectory(batch, true);
    state.ResumeTiming();
    for (int i = 0; i < kEvents; ++i) {
      platform::files::writeAtomically(dir + "/" + events[i]->eventID(), archives[i]);
    }
    // Moving starts only after every file is written, the same order as storing and then batching.
    // Both directories lie under one root, so a move can be a rename without copying data.
    for (int i = 0; i < kEvents; ++i) {
      platform::files::moveItem(dir + "/" + events[i]->eventID(), batch + "/" + events[i]->eventID());
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}

// A fixed count replaces the library's own search for one; each iteration already covers 10,000
// events.
BENCHMARK(BM_DirectWritesAndRenames)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_StorageStoreAndBatch)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
