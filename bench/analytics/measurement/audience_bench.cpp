// Audience evaluation against raw prepared SQLite doing the same storage work: 1,000 "purchase" events
// against 50 audiences of four dynamic event filters each (a string filter, a number filter, a count
// filter and a REGEXP filter), each event in its own transaction as the engine makes it. The baseline
// reads the same 200 filter rows and 50 result rows and writes 50 result rows of the same size per event
// (no evaluation); a third run evaluates the pre-decoded filters in memory only. Goal: per-event
// evaluation within 3x of the raw reads and writes; the ratio is taken from one run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "analytics/measurement/audience.h"
#include "analytics/measurement/evaluation.h"
#include "analytics/measurement/filters.h"
#include "analytics/messages/accessors.h"
#include "platform/system/container.h"

namespace analytics {
namespace {

// Times one workload in three ways. filtersOf and parametersOf supply the filters and the event
// parameters. BM_AudienceEvaluation stores the encoded filters through the database layer and
// evaluates each event from there, BM_AudienceRawSQLite replays the reads and writes with prepared
// statements on a file of its own, and BM_AudienceInMemory hands filter objects straight to the
// evaluator. The two storage runs create a Root before they open a database, because it makes the
// temporary directory that holds their files. Setup stays ahead of the state loop, so the timing
// covers the per-event work.
constexpr int kEvents = 1000;
constexpr int kAudiences = 50;

// Under $TMPDIR when set (a tmpfs there takes the disk out of both sides of the ratio), else /tmp.
struct Root {
  Root() {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // rather than a literal.
    std::string name = std::string(base && *base ? base : "/tmp") + "/msr-bench-XXXXXX";
    path = ::mkdtemp(name.data());
    // The container root is redirected before the caller opens a database by its file name.
    platform::Container::setRoot(path);
  }
  ~Root() {
    platform::Container::setRoot("");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Names the parameter but sets no condition; filtersOf attaches the string or number filter
// afterwards.
std::shared_ptr<MSRPBFilter> parameterFilter(const std::string& name) {
  auto f = MSRPBFilter::initWithMessageInfo();
  MSRPBSetString(*f, kMSRPBFilterParameterName, name);
  return f;
}

// Audience a: filters 0-3 on "purchase", all dynamic so every event evaluates every filter.
std::vector<std::shared_ptr<MSRPBEventFilter>> filtersOf(int a) {
  std::vector<std::shared_ptr<MSRPBEventFilter>> out;
  // Ids 0 and 3 test text parameters, id 1 tests the number in "value", and id 2 tests a count and
  // names no parameter.
  for (int id = 0; id < 4; ++id) {
    auto f = MSRPBEventFilter::initWithMessageInfo();
    MSRPBSetInt32(*f, kMSRPBEventFilterID, id);
    MSRPBSetString(*f, kMSRPBEventFilterName, "purchase");
    MSRPBSetBool(*f, kMSRPBEventFilterDynamic, true);
    if (id == 0 || id == 3) {
      auto s = MSRPBStringFilter::initWithMessageInfo();
      MSRPBSetInt32(*s, kMSRPBStringFilterMatchType, id == 0 ? kMSRExact : kMSRRegexp);
      // The pattern needs at least one digit before the final one. For audience 13 it is
      // ^sku[0-9]+3$, which matches "sku23" but not "sku3".
      MSRPBSetString(*s, kMSRPBStringFilterExpression, id == 0 ? "eur" : "^sku[0-9]+" + std::to_string(a % 10) + "$");
      auto p = parameterFilter(id == 0 ? "currency" : "item");
      MSRPBSetMessage(*p, kMSRPBFilterString, s.get());
      MSRPBSetArray(*f, kMSRPBEventFilterFilters, platform::Array{platform::Value(p)});
    } else {
      auto n = MSRPBNumberFilter::initWithMessageInfo();
      MSRPBSetInt32(*n, kMSRPBNumberFilterComparisonType, kMSRGreaterThan);
      // The threshold is the audience number, written as decimal text. With audience 13, event 113
      // carries the value 13 and fails "greater than 13", while event 114 carries 14 and passes.
      MSRPBSetString(*n, kMSRPBNumberFilterComparisonValue, std::to_string(a));
      if (id == 1) {
        auto p = parameterFilter("value");
        MSRPBSetMessage(*p, kMSRPBFilterNumber, n.get());
        MSRPBSetArray(*f, kMSRPBEventFilterFilters, platform::Array{platform::Value(p)});
      } else {
        // The count filter hangs on the event filter itself, not in its array of parameter
        // filters.
        MSRPBSetMessage(*f, kMSRPBEventFilterCountFilter, n.get());
      }
    }
    out.push_back(f);
  }
  return out;
}

platform::Dictionary parametersOf(int i) {
  // "value" repeats every 100 events while "item" differs for each event, so the number and REGEXP
  // filters see changing input.
  return platform::Dictionary{{"currency", platform::Value(MSRValue::initWithString(platform::Value("EUR")))},
                              {"value", platform::Value(MSRValue::initWithInt64(i % 100))},
                              {"item", platform::Value(MSRValue::initWithString(
                                           platform::Value("sku" + std::to_string(i))))}};
}

void BM_AudienceEvaluation(benchmark::State& state) {
  // Declared first so that it is destroyed last: the local database reference is released before
  // the directory is deleted.
  Root root;
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                              MSRPersistedConfig::initWithSuiteName("com.example.bench"), nullptr);
  MSREventFilters rows;
  for (int a = 0; a < kAudiences; ++a) {
    for (const auto& f : filtersOf(a)) {
      // The row carries the filter in encoded form, unlike BM_AudienceInMemory, which keeps the
      // message objects.
      rows.push_back(std::make_shared<MSREventFilter>(a, MSRPBGetInt32(*f, kMSRPBEventFilterID), "purchase",
                                                      *f->protoBuffer(), false, true, false));
    }
  }
  if (!db || !updateEventFilters(*db, rows, nullptr)) {
    state.SkipWithError("no database");
    // SkipWithError only marks the run, so the return is what keeps a null db from being
    // dereferenced below.
    return;
  }
  MSRAudience audience(db);
  std::vector<platform::Dictionary> parameters;
  // Parameters are built ahead of the loop so that their string and dictionary allocations are not
  // timed.
  for (int i = 0; i < kEvents; ++i) parameters.push_back(parametersOf(i));
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      auto aggregates = MSREventAggregates::init("purchase", i + 1, 1, 1, 1700000000.0 + i);
      // The evaluation's result is the transaction's verdict, so a failure in either one reaches
      // the check on ok.
      bool ok = db->performTransaction([&] {
        return audience.evaluateFiltersForEventName("purchase", parameters[i], aggregates.get(), 1700000000.0 + i,
                                                    nullptr);
      });
      if (!ok) state.SkipWithError("evaluation failed");
    }
  }
  // Two iterations of 1,000 events give 2,000 items, which turns the reported rate into events per
  // second.
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AudienceEvaluation)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AudienceRawSQLite(benchmark::State& state) {
  Root root;
  std::string file = root.path + "/raw.sql";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The primary key on audience_id is what lets the later INSERT OR REPLACE overwrite an
  // audience's row instead of adding another.
  sqlite3_exec(db,
               "CREATE TABLE event_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT "
               "NOT NULL, data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id));"
               "CREATE TABLE audience_filter_values (audience_id INTEGER NOT NULL PRIMARY KEY, current_results BLOB, "
               "previous_results BLOB)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insertFilter = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO event_filters VALUES (?, ?, 'purchase', ?, 0)", -1, &insertFilter, nullptr);
  for (int a = 0; a < kAudiences; ++a) {
    for (const auto& f : filtersOf(a)) {
      auto bytes = *f->protoBuffer();
      sqlite3_bind_int(insertFilter, 1, a);
      sqlite3_bind_int(insertFilter, 2, MSRPBGetInt32(*f, kMSRPBEventFilterID));
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which live only for this pass of the loop.
      sqlite3_bind_blob(insertFilter, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      sqlite3_step(insertFilter);
      sqlite3_reset(insertFilter);
    }
  }
  sqlite3_finalize(insertFilter);
  // A result row of the size evaluation writes: four status and result bits and four dynamic times.
  auto data = MSRPBResultData::initWithMessageInfo();
  // 15 is binary 1111, one set bit for each of the filter ids 0 to 3.
  MSRPBSetArray(*data, 0, platform::Array{platform::Value(15ull)});
  MSRPBSetArray(*data, 1, platform::Array{platform::Value(15ull)});
  platform::Array times;
  for (int id = 0; id < 4; ++id) {
    auto t = MSRPBDynamicFilterResultTimestamp::initWithMessageInfo();
    MSRPBSetInt32(*t, 0, id);
    MSRPBSetInt64(*t, 1, 1700000000);
    times.push_back(platform::Value(t));
  }
  MSRPBSetArray(*data, 2, times);
  const auto result = *data->protoBuffer();
  sqlite3_stmt* readFilters = nullptr;
  sqlite3_stmt* readResult = nullptr;
  sqlite3_stmt* writeResult = nullptr;
  // rowid comes ahead of the table's own columns and shifts them by one: data is column 4 here,
  // and current_results is column 2 in the next statement.
  sqlite3_prepare_v2(db, "SELECT rowid, * FROM event_filters WHERE event_name = ?", -1, &readFilters, nullptr);
  sqlite3_prepare_v2(db, "SELECT rowid, * FROM audience_filter_values WHERE audience_id = ?", -1, &readResult,
                     nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO audience_filter_values VALUES (?, ?, NULL)", -1, &writeResult,
                     nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kEvents; ++i) {
      // The explicit transaction groups the 50 writes of one event into a single commit; without
      // it each write would commit separately.
      sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
      std::vector<std::vector<std::uint8_t>> blobs;
      sqlite3_bind_text(readFilters, 1, "purchase", -1, SQLITE_STATIC);
      while (sqlite3_step(readFilters) == SQLITE_ROW) {
        // The blob pointer is valid only until the next step or reset, so the bytes are copied out
        // at once.
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(readFilters, 4));
        blobs.emplace_back(p, p + sqlite3_column_bytes(readFilters, 4));
      }
      sqlite3_reset(readFilters);
      for (int a = 0; a < kAudiences; ++a) {
        sqlite3_bind_int(readResult, 1, a);
        // The very first event finds no result rows. Later events find the 50 rows written by the
        // event before.
        if (sqlite3_step(readResult) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(readResult, 2));
        sqlite3_reset(readResult);
      }
      for (int a = 0; a < kAudiences; ++a) {
        sqlite3_bind_int(writeResult, 1, a);
        // SQLITE_STATIC avoids a copy and is valid because result outlives the statement.
        sqlite3_bind_blob(writeResult, 2, result.data(), static_cast<int>(result.size()), SQLITE_STATIC);
        sqlite3_step(writeResult);
        // A statement must be reset before it can be bound again for the next audience.
        sqlite3_reset(writeResult);
      }
      sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
      benchmark::DoNotOptimize(blobs);
    }
  }
  // Statements are finalized before the close, since sqlite3_close refuses a connection that still
  // has open ones.
  sqlite3_finalize(readFilters);
  sqlite3_finalize(readResult);
  sqlite3_finalize(writeResult);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AudienceRawSQLite)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_AudienceInMemory(benchmark::State& state) {
  // One flat list of 200 filters, so an iteration makes 1,000 x 200 = 200,000 evaluator calls.
  std::vector<std::shared_ptr<MSRPBEventFilter>> filters;
  for (int a = 0; a < kAudiences; ++a) {
    for (auto& f : filtersOf(a)) filters.push_back(f);
  }
  std::vector<platform::Dictionary> parameters;
  for (int i = 0; i < kEvents; ++i) parameters.push_back(parametersOf(i));
  for (auto _ : state) {
    int trues = 0;
    for (int i = 0; i < kEvents; ++i) {
      auto aggregates = MSREventAggregates::init("purchase", i + 1, 1, 1, 1700000000.0 + i);
      for (const auto& f : filters) {
        // An empty result counts as no match. The sum gives the compiler a value that depends on
        // every call, and DoNotOptimize then keeps it alive.
        trues += MSREvaluateEventFilter(f.get(), "purchase", parameters[i], aggregates.get()).value_or(false);
      }
    }
    benchmark::DoNotOptimize(trues);
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_AudienceInMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace analytics
