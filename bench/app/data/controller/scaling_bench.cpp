// The scaling probe: 1,000, 10,000 and 100,000 new books (20 chapters each) imported page by page
// through the whole answer path into an empty store, then, on the filled store, fetches by bookID and
// the first recent-books query after reopening. Counters, one row per size:
//   us/book      import wall time per book
//   fetch_us     one fetch by bookID through the main context
//   recent_ms    the first recent-books query on the reopened store
//   rss_MB       resident memory of the process after the import
//   rss_MB/10k   resident memory growth during the import per 10,000 books
//   file_MB/10k  store file (with its log) per 10,000 books
// Flat per-book time and memory mean the columns per book and per 10k stay level as the size grows.
// Run alone (--benchmark_filter=Scaling): resident memory is the whole process's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "app/data/records/pl_book.h"
#include "bench/app/data/controller/import_bench_support.h"

using namespace app;

namespace {

using importbench::bookListPage;
using importbench::kBooksPerPage;
using importbench::Store;

constexpr int kLookups = 1000;
constexpr int kRecentBooks = 20;

double residentMB() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double fileMB(const std::filesystem::path& store) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code error;
    auto size = std::filesystem::file_size(store.string() + suffix, error);
    if (!error) bytes += static_cast<double>(size);
  }
  return bytes / (1024.0 * 1024.0);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ScalingImport(benchmark::State& state) {
  const int books = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Store store;
    const double rssBefore = residentMB();
    double importSeconds = 0;
    for (int first = 1; first <= books; first += kBooksPerPage) {
      const std::string page = bookListPage(first);  // made outside the timed part
      const auto start = std::chrono::steady_clock::now();
      store.importAnswer(page);
      importSeconds += secondsSince(start);
    }
    const double rssAfter = residentMB();
    state.SetIterationTime(importSeconds);

    auto& main = *store.mainContext();
    const auto fetchStart = std::chrono::steady_clock::now();
    for (int i = 0; i < kLookups; ++i) {
      const long long bookID = 1 + (static_cast<long long>(i) * 7919) % books;
      auto found = main.executeFetchRequest(
          platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal("bookID", bookID)));
      if (!found || found->size() != 1) std::abort();
    }
    const double fetchSeconds = secondsSince(fetchStart) / kLookups;

    // A few listened books, then a new launch asks for the recent ones first.
    for (int i = 0; i < kRecentBooks; ++i) {
      auto found = main.executeFetchRequest(
          platform::FetchRequest(PLBook::kEntityName, platform::Predicate::equal("bookID", 1 + i * (books / kRecentBooks))));
      if (!found || found->empty()) std::abort();
      found->front()->setValue("lastAccessMillis", 1.7e12 + i);
    }
    if (!main.save()) std::abort();
    store.reopen();
    const auto recentStart = std::chrono::steady_clock::now();
    auto recent = store.mainContext()->executeFetchRequest(
        platform::FetchRequest(PLBook::kEntityName, platform::Predicate::greaterThan("lastAccessMillis", 0)));
    const double recentSeconds = secondsSince(recentStart);
    if (!recent || recent->size() != static_cast<std::size_t>(kRecentBooks)) std::abort();

    const double per10k = 10'000.0 / books;
    state.counters["us/book"] = importSeconds * 1e6 / books;
    state.counters["fetch_us"] = fetchSeconds * 1e6;
    state.counters["recent_ms"] = recentSeconds * 1e3;
    state.counters["rss_MB"] = rssAfter;
    state.counters["rss_MB/10k"] = (rssAfter - rssBefore) * per10k;
    state.counters["file_MB/10k"] = fileMB(store.storeFile()) * per10k;
  }
}
BENCHMARK(BM_ScalingImport)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
