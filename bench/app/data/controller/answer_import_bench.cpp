// Importing catalogue answers: one "booklist" page of 40 books with 20 chapters each through decoding,
// parsing into a private context, the child save, the hand-over and the main save, against nlohmann
// parsing the same bytes; and 10,000 new books imported page by page into an empty store.
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/app/data/controller/import_bench_support.h"

using namespace app;

namespace {

using importbench::bookListPage;
using importbench::kBooksPerPage;
using importbench::kLibraryBooks;
using importbench::Store;

// The same page again and again: after the first import every book and chapter is an update.
void BM_ImportBookListPage(benchmark::State& state) {
  const std::string page = bookListPage(1);
  Store store;
  store.importAnswer(page);
  for (auto _ : state) benchmark::DoNotOptimize(store.importAnswer(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  state.counters["books/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBooksPerPage), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportBookListPage)->Unit(benchmark::kMillisecond);

void BM_NlohmannParsePage(benchmark::State& state) {
  const std::string page = bookListPage(1);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_NlohmannParsePage)->Unit(benchmark::kMillisecond);

// nlohmann with the second decode of every book and chapter text, the parse the import cannot avoid.
void BM_NlohmannParsePageAndTexts(benchmark::State& state) {
  const std::string page = bookListPage(1);
  for (auto _ : state) {
    auto answer = nlohmann::json::parse(page);
    for (const auto& text : answer["booklist"]) {
      auto book = nlohmann::json::parse(text.get_ref<const std::string&>());
      for (const auto& chapter : book["chlist"])
        benchmark::DoNotOptimize(nlohmann::json::parse(chapter.get_ref<const std::string&>()));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_NlohmannParsePageAndTexts)->Unit(benchmark::kMillisecond);

// 10,000 new books (200,000 chapters) in pages of 40 into an empty store.
void BM_ImportLibraryInPages(benchmark::State& state) {
  std::vector<std::string> pages;
  for (int first = 1; first <= kLibraryBooks; first += kBooksPerPage) pages.push_back(bookListPage(first));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<Store>();
    state.ResumeTiming();
    for (const auto& page : pages) store->importAnswer(page);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["books/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kLibraryBooks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ImportLibraryInPages)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
