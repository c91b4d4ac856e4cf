// The store against raw SQLite on the same rows: 10,000 books of 20 chapters inserted and saved in one
// transaction, then 1,000 books fetched one by one by bookID. And the full integrity check a launch runs
// off the main thread, over a store of 100,000 books of 20 chapters, against SQLite's quick check (what
// an open after an unclean shutdown runs) over the same file. And the heap over 100,000 saves of imports.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/coredata/context.h"

namespace platform {
namespace {

constexpr int kBooks = 10000;
constexpr int kChapters = 20;
constexpr int kLookups = 1000;

std::shared_ptr<const ManagedObjectModel> benchModel() {
  std::vector<EntityDescription> entities;
  entities.emplace_back(
      "Book",
      std::vector<AttributeDescription>{{"bookID", AttributeType::Integer},
                                        {"title", AttributeType::String},
                                        {"author", AttributeType::String},
                                        {"reader", AttributeType::String},
                                        {"coverURL", AttributeType::String},
                                        {"stars", AttributeType::Double}},
      std::vector<RelationshipDescription>{{"chapters", "Chapter", "book", true, DeleteRule::Cascade}});
  entities.back().addUniquenessConstraint({"bookID"}).addIndex("bookID");
  entities.emplace_back("Chapter",
                        std::vector<AttributeDescription>{{"chapterId", AttributeType::Integer},
                                                          {"title", AttributeType::String},
                                                          {"duration", AttributeType::String},
                                                          {"link", AttributeType::String}},
                        std::vector<RelationshipDescription>{{"book", "Book", "chapters", false, DeleteRule::Nullify}});
  entities.back().addUniquenessConstraint({"book", "chapterId"});
  return std::make_shared<const ManagedObjectModel>(1, std::move(entities));
}

class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "coredata-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
  }
  ~TempFile() { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "Bench.sqlite").string(); }

 private:
  std::filesystem::path dir_;
};

std::string text(const char* prefix, int n) { return prefix + std::to_string(n); }

std::shared_ptr<ManagedObjectContext> openStore(const std::string& path) {
  auto coordinator = std::make_shared<PersistentStoreCoordinator>(benchModel());
  if (!coordinator->addSQLiteStore(path)) std::abort();
  return ManagedObjectContext::mainQueueContext(coordinator);
}

void fillStore(ManagedObjectContext& context) {
  for (int b = 0; b < kBooks; ++b) {
    auto book = context.insertNewObject("Book");
    book->setValue("bookID", b);
    book->setValue("title", text("Title ", b));
    book->setValue("author", text("Author ", b % 500));
    book->setValue("reader", text("Reader ", b % 300));
    book->setValue("coverURL", text("https://covers.example/", b));
    book->setValue("stars", 4.5);
    for (int c = 0; c < kChapters; ++c) {
      auto chapter = context.insertNewObject("Chapter");
      chapter->setValue("chapterId", c);
      chapter->setValue("title", text("Chapter ", c));
      chapter->setValue("duration", "12:34");
      chapter->setValue("link", text("https://audio.example/", b * kChapters + c));
      chapter->setObject("book", book);
    }
  }
  if (!context.save()) std::abort();
}

void BM_StoreInsertAndSave(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<TempFile>();
    auto context = openStore(file->path());
    state.ResumeTiming();
    fillStore(*context);
    state.PauseTiming();  // tearing down is not part of the save
    context.reset();
    file.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBooks * (kChapters + 1));
}

void exec(sqlite3* db, const std::string& sql) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void bindText(sqlite3_stmt* s, int i, const std::string& t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

// `books` books of kChapters chapters each, written into the store's tables in one transaction.
void insertRows(sqlite3* db, int books) {
  sqlite3_stmt* book = nullptr;
  sqlite3_stmt* chapter = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"Book\" (\"_pk\", \"bookID\", \"title\", \"author\", \"reader\", \"coverURL\", "
                     "\"stars\") VALUES (?, ?, ?, ?, ?, ?, ?)",
                     -1, &book, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"Chapter\" (\"_pk\", \"chapterId\", \"title\", \"duration\", \"link\", \"book\", "
                     "\"book_pos\") VALUES (?, ?, ?, ?, ?, ?, ?)",
                     -1, &chapter, nullptr);
  exec(db, "BEGIN IMMEDIATE");
  for (int b = 0; b < books; ++b) {
    sqlite3_bind_int64(book, 1, b + 1);
    sqlite3_bind_int64(book, 2, b);
    bindText(book, 3, text("Title ", b));
    bindText(book, 4, text("Author ", b % 500));
    bindText(book, 5, text("Reader ", b % 300));
    bindText(book, 6, text("https://covers.example/", b));
    sqlite3_bind_double(book, 7, 4.5);
    if (sqlite3_step(book) != SQLITE_DONE) std::abort();
    sqlite3_reset(book);
    for (int c = 0; c < kChapters; ++c) {
      sqlite3_bind_int64(chapter, 1, static_cast<std::int64_t>(b) * kChapters + c + 1);
      sqlite3_bind_int64(chapter, 2, c);
      bindText(chapter, 3, text("Chapter ", c));
      bindText(chapter, 4, "12:34");
      bindText(chapter, 5, text("https://audio.example/", b * kChapters + c));
      sqlite3_bind_int64(chapter, 6, b + 1);
      sqlite3_bind_int64(chapter, 7, c);
      if (sqlite3_step(chapter) != SQLITE_DONE) std::abort();
      sqlite3_reset(chapter);
    }
  }
  exec(db, "COMMIT");
  sqlite3_finalize(book);
  sqlite3_finalize(chapter);
}

void BM_RawSQLiteInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<TempFile>();
    openStore(file->path());  // the same tables and indexes
    sqlite3* db = nullptr;
    sqlite3_open(file->path().c_str(), &db);
    exec(db, "PRAGMA journal_mode=WAL");
    state.ResumeTiming();
    insertRows(db, kBooks);
    sqlite3_close(db);
    state.PauseTiming();
    file.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBooks * (kChapters + 1));
}

// Book identifiers spread over the whole table.
int lookupID(int i) { return (i * 7919) % kBooks; }

void BM_StoreFetchByBookID(benchmark::State& state) {
  TempFile file;
  fillStore(*openStore(file.path()));
  auto context = openStore(file.path());
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      auto found = context->executeFetchRequest(FetchRequest("Book", Predicate::equal("bookID", lookupID(i))));
      if (!found || found->size() != 1) std::abort();
      benchmark::DoNotOptimize(found->front()->value("title"));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}

void BM_RawSQLiteFetchByBookID(benchmark::State& state) {
  TempFile file;
  fillStore(*openStore(file.path()));
  sqlite3* db = nullptr;
  sqlite3_open(file.path().c_str(), &db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"_pk\", \"bookID\", \"title\", \"author\", \"reader\", \"coverURL\", \"stars\" FROM "
                     "\"Book\" WHERE \"bookID\" = ? ORDER BY \"_pk\"",
                     -1, &select, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      sqlite3_bind_int64(select, 1, lookupID(i));
      if (sqlite3_step(select) != SQLITE_ROW) std::abort();
      std::string title(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
      benchmark::DoNotOptimize(title);
      sqlite3_reset(select);
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kLookups);
}

constexpr int kCheckedBooks = 100000;

// The store's tables filled through SQLite directly (the store's own save would take minutes here).
void fillLargeStore(const std::string& path) {
  openStore(path);  // the tables and indexes
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  insertRows(db, kCheckedBooks);
  sqlite3_close(db);
}

// The full check reads the whole file on a connection of its own while the store stays open.
void BM_StoreCheckAt100000Books(benchmark::State& state) {
  TempFile file;
  fillLargeStore(file.path());
  auto context = openStore(file.path());
  auto coordinator = context->persistentStoreCoordinator();
  for (auto _ : state) {
    if (!coordinator->checkStoreIntegrity()) std::abort();
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file.path())) / 1e6;
  state.SetItemsProcessed(state.iterations() * kCheckedBooks);
}

// The baseline: the quick check (no index compared with its table) on a read-only connection.
void BM_QuickCheckAt100000Books(benchmark::State& state) {
  TempFile file;
  fillLargeStore(file.path());
  auto context = openStore(file.path());
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* check = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (sqlite3_step(check) != SQLITE_ROW ||
        std::string(reinterpret_cast<const char*>(sqlite3_column_text(check, 0))) != "ok") {
      std::abort();
    }
    sqlite3_finalize(check);
    sqlite3_close(db);
  }
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file.path())) / 1e6;
  state.SetItemsProcessed(state.iterations() * kCheckedBooks);
}

constexpr int kSaves = 100000;
constexpr int kWarmSaves = 10000;

// The heap in use: the whole of it, and the part outside SQLite (its page cache grows with the file
// up to its limit).
struct Heap {
  double total = 0;
  double outsideSQLite = 0;
};
Heap heapInUse() {
  const auto total = static_cast<double>(mallinfo2().uordblks);
  return {total, total - static_cast<double>(sqlite3_memory_used())};
}

// 100,000 saves on the application's road: a child context imports a new book of one chapter and a
// book the store holds already (it goes into the stored one), pushes them into the main context, the
// main context saves, and the child ends. The heap after the first 10,000 saves against the heap at
// the end: a store that keeps something per save grows by it 90,000 times.
void BM_ImportSavesKeepTheHeapFlat(benchmark::State& state) {
  for (auto _ : state) {
    TempFile file;
    auto main = openStore(file.path());
    Heap warm;
    for (int i = 0; i < kSaves; ++i) {
      if (i == kWarmSaves) warm = heapInUse();
      auto child = ManagedObjectContext::privateQueueContext(main);
      child->performAndWait([&] {
        auto book = child->insertNewObject("Book");
        book->setValue("bookID", i);
        book->setValue("title", text("Title ", i));
        auto chapter = child->insertNewObject("Chapter");
        chapter->setValue("chapterId", 0);
        chapter->setValue("title", "Chapter 0");
        chapter->setObject("book", book);
        auto again = child->insertNewObject("Book");  // the stored book i / 2 (or the new one, i = 0)
        again->setValue("bookID", i / 2);
        again->setValue("stars", 4.0);
        if (!child->save()) std::abort();
      });
      if (!main->save()) std::abort();
    }
    const Heap end = heapInUse();
    state.counters["heap_MB_at_10000"] = warm.total / 1e6;
    state.counters["heap_MB_at_100000"] = end.total / 1e6;
    state.counters["bytes_per_save"] = (end.total - warm.total) / (kSaves - kWarmSaves);
    state.counters["bytes_per_save_outside_SQLite"] = (end.outsideSQLite - warm.outsideSQLite) / (kSaves - kWarmSaves);
    state.counters["key_moves_kept"] = static_cast<double>(main->persistentStoreCoordinator()->keyMoveCount());
  }
  state.SetItemsProcessed(state.iterations() * kSaves);
}

BENCHMARK(BM_StoreInsertAndSave)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreFetchByBookID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawSQLiteFetchByBookID)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuickCheckAt100000Books)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreCheckAt100000Books)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportSavesKeepTheHeapFlat)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace platform
