// Breadcrumb lines through the public path (logging queue, hex encoding, open/append/close, rotation
// check) against a plain `write` per line of the same record bytes into an open file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/context.h"
#include "services/crash/capture/record_file.h"

namespace {

namespace fs = std::filesystem;
constexpr int kLines = 10000;

// The static local runs the lambda on the first call only, so the directory is made once per
// process and later calls return the same path.
fs::path benchRoot() {
  static const fs::path root = [] {
    char pattern[] = "/tmp/crs-breadcrumbs-bench-XXXXXX";
    // mkdtemp overwrites the X's in the array it is given and returns a pointer into it, so the
    // pattern must be a writable array and is copied into a path before the lambda returns.
    return fs::path(::mkdtemp(pattern));
  }();
  return root;
}

// The library may call a benchmark function several times while it settles on an iteration count;
// the static keeps the context set-up to the first of those calls.
void initializeOnce() {
  static const bool done = [] {
    crash::CRSContextInitData data;
    data.reportPath = (benchRoot() / "report").string();
    fs::create_directories(*data.reportPath);
    data.rootPath = benchRoot().string();
    data.sessionId = "0123456789abcdef0123456789abcdef";
    data.documentsPath = benchRoot().string();
    crash::CRSContextSetup setup;
    setup.userLoggingInit = crash::CRSUserLoggingInitFromContext;
    if (!crash::CRSContextInitialize(data, setup)) return false;
    // Initialisation completes on the set-up group; the benchmark has no run loop to pump.
    while (!crash::CRSContextIsInitialized()) std::this_thread::yield();
    return true;
  }();
  (void)done;
}

std::string lineText(int i) { return "Opened book " + std::to_string(i) + " at chapter 3"; }

void BM_BreadcrumbPublicPath(benchmark::State& state) {
  initializeOnce();
  for (auto _ : state) {
    for (int i = 0; i < kLines; ++i) crash::CRSLogMessageText(lineText(i));
    // Logging only queues work, so the empty block is there to wait: sync returns once the lines
    // queued before it have been handled, which puts their file writes inside the timed iteration.
    crash::CRSContextLoggingQueue()->sync([] {});
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_BreadcrumbPublicPath)->Unit(benchmark::kMillisecond);

void BM_PlainWritePerLine(benchmark::State& state) {
  std::vector<std::string> records;
  records.reserve(kLines);
  for (int i = 0; i < kLines; ++i) {
    // Records are built before the timed loop, so the loop measures only file calls. Hex takes two
    // digits per byte: "Opened book 0 at chapter 3" is 26 bytes and becomes 52 digits, with
    // nothing in it that JSON would need escaped.
    records.push_back("{\"log\":{\"msg\":\"" + crash::CRSDataHex(lineText(i)) + "\",\"time\":1700000000500}}\n");
  }
  const std::string path = (benchRoot() / "plain.crsrecord").string();
  for (auto _ : state) {
    // O_TRUNC empties the file at the start of each iteration, so it does not grow from one to the
    // next.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    for (const auto& record : records) benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PlainWritePerLine)->Unit(benchmark::kMillisecond);

}  // namespace
