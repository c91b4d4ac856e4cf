// Importing catalogue answers: one "booklist" page of 40 books with 20 chapters each through decoding,
// parsing into a private context, the child save, the hand-over and the main save, against nlohmann
// parsing the same bytes; and 10,000 new books imported page by page into an empty store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/data/answer_import.h"
#include "app/data/pl_parser.h"
#include "app/data/record_model.h"
#include "platform/coredata/context.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/json.h"
#include "platform/system/container.h"

namespace {

constexpr int kBooksPerPage = 40;
constexpr int kChaptersPerBook = 20;
constexpr int kLibraryBooks = 10'000;

// A page as the catalogue sends it: every book, and every chapter inside it, a JSON text.
std::string bookListPage(std::int64_t firstBookID) {
  nlohmann::json books = nlohmann::json::array();
  for (int b = 0; b < kBooksPerPage; ++b) {
    nlohmann::json chapters = nlohmann::json::array();
    for (int c = 0; c < kChaptersPerBook; ++c) {
      chapters.push_back(nlohmann::json{
          {"title", "Chapter " + std::to_string(c + 1)},
          {"link", "https://files.example.org/" + std::to_string(firstBookID + b) + "/" + std::to_string(c) + ".mp3"},
          {"duration", "00:12:3" + std::to_string(c % 10)},
          {"strt", 0},
          {"vol", 3.5}}.dump());
    }
    books.push_back(nlohmann::json{
        {"plid_key", firstBookID + b},
        {"title_key", "Title " + std::to_string(firstBookID + b)},
        {"author_key", "An Author"},
        {"reader", "A Reader"},
        {"cover_key", "https://covers.example.org/cover.jpg"},
        {"desc", "A description of a good length for a catalogue book."},
        {"stars", 4.5},
        {"genres", {"fiction", "history"}},
        {"chlist",
         chapters}}.dump());
  }
  return nlohmann::json{{"msg", "booklist"}, {"booklist", books}}.dump();
}

class BenchController : public ParserDataController {
 public:
  BenchController() : defaults_(std::make_shared<platform::UserDefaults>("bench")) {}
  const std::shared_ptr<platform::UserDefaults>& userDefaults() const override { return defaults_; }
  void saveUser(const std::shared_ptr<PLUser>&, const std::optional<std::string>&) override {}
  void setHistoryVersion(std::int64_t) override {}
  void applyHistoryEntries(platform::Array, std::shared_ptr<platform::ManagedObjectContext>) override {}

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
};

// A store in a fresh folder, removed with it.
class Store {
 public:
  Store() {
    static int counter = 0;
    root_ = std::filesystem::temp_directory_path() /
            ("pl-import-bench-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(root_);
    platform::Container::setRoot(root_.string());
    auto coordinator = std::make_shared<platform::PersistentStoreCoordinator>(recordModel());
    if (!coordinator->addSQLiteStore((root_ / "Pelloran.sqlite").string())) std::abort();
    main_ = platform::ManagedObjectContext::mainQueueContext(coordinator);
    controller_ = std::make_unique<BenchController>();
    import_ = std::make_unique<AnswerImport>(main_, *controller_);
  }
  ~Store() {
    import_.reset();
    main_.reset();
    std::filesystem::remove_all(root_);
  }

  // What the transport does with the bytes of an answer.
  platform::Value importAnswer(const std::string& bytes) {
    platform::Error error;
    platform::Value answer = platform::parseJSON(bytes, 0, &error);
    platform::Value result = import_->parseJson(answer, &error);
    if (!error.domain.empty() || result.count() != kBooksPerPage) std::abort();
    return result;
  }

 private:
  std::filesystem::path root_;
  std::shared_ptr<platform::ManagedObjectContext> main_;
  std::unique_ptr<BenchController> controller_;
  std::unique_ptr<AnswerImport> import_;
};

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
