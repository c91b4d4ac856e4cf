// The measurement database against raw prepared SQLite statements doing the same work: 10,000 upserts
// of event-aggregate rows (1,000 names, ten rounds) and 1,000 keyed reads, in one transaction each
// iteration. The goal is the database within 3x of the raw statements.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "platform/system/container.h"

namespace analytics {
namespace {

// Both benchmarks read `keys[i]` for `i` below `kReads`, so `kReads` must not exceed `kNames`, or
// the reads run past the end of the key list. At 1,000 and 1,000, an iteration reads each name
// once.
constexpr int kNames = 1000;
constexpr int kRounds = 10;
constexpr int kReads = 1000;

// Under $TMPDIR when set (a tmpfs there takes the disk out of both sides of the ratio), else /tmp.
struct Root {
  // An unset or empty TMPDIR falls back to /tmp. `mkdtemp` overwrites the X's in place, so the
  // pattern has to be a writable string.
  Root() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/msr-bench-XXXXXX";
    path = ::mkdtemp(pattern.data());
    platform::Container::setRoot(path);
  }
  ~Root() {
    // Declared first in both benchmarks, a `Root` is destroyed last, so the directory goes only
    // after the other locals. The `error_code` overload keeps a failed removal from throwing out
    // of the destructor.
    platform::Container::setRoot("");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// Called before the timed loops, so building the strings is not part of the measurement.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (int i = 0; i < kNames; ++i) out.push_back("event_name_" + std::to_string(i));
  return out;
}

void BM_MeasurementDatabase(benchmark::State& state) {
  Root root;
  auto config = MSRPersistedConfig::initWithSuiteName("com.example.bench");
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName, config, nullptr);
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  const auto keys = names();
  // Turns a fetched row into its lifetime count, the same column the raw benchmark sums.
  MSRDatabase::DataTypeBlock<std::int64_t> lifetime = [](const MSRRecord& r, platform::Error*) {
    return std::optional<std::int64_t>(r.at("lifetime_count").longLongValue());
  };
  for (auto _ : state) {
    std::int64_t sum = 0;
    bool ok = db->performTransaction([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kNames; ++i) {
          MSRRecord row{{"name", platform::Value(keys[i])},
                        {"lifetime_count", platform::Value(round * kNames + i)},
                        {"current_bundle_count", platform::Value(round)},
                        {"last_fire_timestamp", platform::Value(1700000000.5 + i)},
                        {"last_bundled_timestamp", platform::Value(1700000000.0)},
                        {"last_sampling_rate", platform::Value(1)}};
          if (!db->upsertDataType(row, kMSRTableEvents, "name", platform::Value(keys[i]), kMSREventsRowLimit,
                                  nullptr)) {
            return false;
          }
        }
      }
      for (int i = 0; i < kReads; ++i) {
        auto v = db->dataTypesFromTableWithName<std::int64_t>(kMSRTableEvents, "name", platform::Value(keys[i]),
                                                             nullptr, lifetime);
        if (!v || v->empty()) return false;
        sum += v->front();
      }
      return true;
    });
    // `SkipWithError` does not leave the loop body; it stops the iterations that would follow.
    if (!ok) state.SkipWithError("transaction failed");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_MeasurementDatabase)->Unit(benchmark::kMillisecond);

void BM_RawPreparedStatements(benchmark::State& state) {
  Root root;
  std::string file = root.path + "/raw.sql";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  // The primary key on `name` is what makes INSERT OR REPLACE replace a row instead of adding a
  // second, and it gives the keyed SELECT an index to search.
  sqlite3_exec(db,
               "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
               "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL, last_bundled_timestamp "
               "REAL, last_sampled_complex_event_id INTEGER, last_sampling_rate INTEGER, last_exempt_from_sampling "
               "INTEGER, last_bundled_day INTEGER, current_session_count INTEGER)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp, "
                     "last_bundled_timestamp, last_sampling_rate) VALUES (?, ?, ?, ?, ?, ?)",
                     -1, &upsert, nullptr);
  sqlite3_prepare_v2(db, "SELECT rowid, * FROM events WHERE name = ?", -1, &read, nullptr);
  const auto keys = names();
  for (auto _ : state) {
    std::int64_t sum = 0;
    // One transaction spans the upserts and reads, as in the database benchmark; without it SQLite
    // would commit after each upsert.
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      for (int i = 0; i < kNames; ++i) {
        sqlite3_bind_text(upsert, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(upsert, 2, round * kNames + i);
        sqlite3_bind_int64(upsert, 3, round);
        sqlite3_bind_double(upsert, 4, 1700000000.5 + i);
        sqlite3_bind_double(upsert, 5, 1700000000.0);
        sqlite3_bind_int64(upsert, 6, 1);
        sqlite3_step(upsert);
        // A stepped statement must be reset before it can be bound again.
        sqlite3_reset(upsert);
      }
    }
    for (int i = 0; i < kReads; ++i) {
      sqlite3_bind_text(read, 1, keys[i].data(), static_cast<int>(keys[i].size()), SQLITE_TRANSIENT);
      // `rowid` comes first in the result, so column 0 is the rowid, 1 the name and 2
      // `lifetime_count`. Names are unique, so one step is enough.
      if (sqlite3_step(read) == SQLITE_ROW) sum += sqlite3_column_int64(read, 2);
      sqlite3_reset(read);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
    benchmark::DoNotOptimize(sum);
  }
  // Statements are finalized before the close, since `sqlite3_close` refuses with SQLITE_BUSY
  // while any remain.
  sqlite3_finalize(upsert);
  sqlite3_finalize(read);
  sqlite3_close(db);
}
BENCHMARK(BM_RawPreparedStatements)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace analytics
