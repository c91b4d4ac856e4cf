// Raw events through the measurement code against raw prepared SQLite doing the same storage work:
// 10,000 events of ten parameters inserted in one transaction, then 1,000 read back by fingerprint.
// The baseline inserts the same encoded blobs with one prepared INSERT and reads them with one
// prepared SELECT plus a bare nanopb decode of every blob (names and values copied out). Goal: the
// measurement code within 3x for insert and for read; the ratio is taken from one run.
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/base/files.h"
#include "analytics/database/database.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/messages/events.h"
#include "analytics/messages/measurement.pb.h"
#include "platform/system/container.h"

namespace analytics {
namespace {

// Measures insert and read of the same generated events along two paths, chosen by the benchmark
// argument: 0 times the insert and 1 times the read. BM_MeasurementRawEvents goes through the
// database layer, while BM_RawPreparedSQLite uses its own table and decodes blobs with the
// readParam and readString callbacks. Both take their input from makeEvents and empty the table
// with the clock paused, so iterations do not build on each other. In read mode the refill happens
// in that pause too.
constexpr int kEvents = 10000;
// Must equal the number of rows rawEventsWithMetadataFingerprint returns, since that call is given
// no limit and its result size is compared with this.
constexpr int kRead = 1000;
constexpr std::int64_t kFingerprint = 42;

// Under $TMPDIR when set (a tmpfs there takes the disk out of both sides of the ratio), else /tmp.
struct Root {
  Root() {
    const char* base = std::getenv("TMPDIR");
    // The X characters are overwritten by mkdtemp, hence the local string and its mutable data().
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/msr-bench-XXXXXX";
    path = ::mkdtemp(pattern.data());
    platform::Container::setRoot(path);
  }
  ~Root() {
    platform::Container::setRoot("");
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

std::vector<std::shared_ptr<MSREvent>> makeEvents() {
  std::vector<std::shared_ptr<MSREvent>> out;
  for (int i = 0; i < kEvents; ++i) {
    platform::Dictionary p;
    for (int k = 0; k < 10; ++k) {
      std::string key = "param_" + std::to_string(k);
      // Of the ten parameters, k = 0, 3, 6, 9 are text, 1, 4, 7 are integers and 2, 5, 8 are
      // doubles. Event 12 has param_4 = 124 and param_5 = 12.5.
      if (k % 3 == 0) {
        p.set(key, platform::Value("value_" + std::to_string(i)));
      } else if (k % 3 == 1) {
        p.set(key, platform::Value(i * 10 + k));
      } else {
        p.set(key, platform::Value(i + k / 10.0));
      }
    }
    // The names repeat after 50 events, so each one occurs 200 times; the timestamps rise by one
    // per event.
    out.push_back(MSREvent::init("app", true, "event_" + std::to_string(i % 50), 1700000000.0 + i, 0, p));
  }
  return out;
}

void BM_MeasurementRawEvents(benchmark::State& state) {
  // Comes before db so that the directory outlives this function's database reference.
  Root root;
  auto db = MSRDatabase::initWithDatabaseName(kMSRDatabaseFileName,
                                              MSRPersistedConfig::initWithSuiteName("com.example.bench"), nullptr);
  if (!db) {
    state.SkipWithError("no database");
    return;
  }
  const auto events = makeEvents();
  const bool read = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    // Without the clearing, rows of earlier iterations would stay and the table would grow by
    // 10,000 each time.
    if (!db->sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableRawEvents, nullptr)) state.SkipWithError("clear");
    if (read) {
      // Reads are measured alone: the rows are written outside the timing.
      (void)db->performTransaction([&] {
        for (const auto& e : events) {
          if (!insertRawEvent(*db, e, kFingerprint, false, nullptr)) return false;
        }
        return true;
      });
    }
    state.ResumeTiming();
    if (!read) {
      bool ok = db->performTransaction([&] {
        for (const auto& e : events) {
          // The first failed insert ends the batch, and the false it returns surfaces through ok.
          if (!insertRawEvent(*db, e, kFingerprint, false, nullptr)) return false;
        }
        return true;
      });
      if (!ok) state.SkipWithError("insert failed");
    } else {
      auto back = rawEventsWithMetadataFingerprint(*db, kFingerprint, nullptr, nullptr);
      // All 10,000 rows share the fingerprint 42, yet 1,000 are expected back. An empty optional
      // is tested first, so size() is not called on it.
      if (!back || back->size() != static_cast<std::size_t>(kRead)) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(back);
    }
  }
}
BENCHMARK(BM_MeasurementRawEvents)->Arg(0)->Arg(1)->ArgName("read")->Unit(benchmark::kMillisecond);

// Bare nanopb decode: every parameter's name and value copied out.
struct BareParam {
  std::string name, text;
  // Zero stands for an absent value too, because the decoder copies the message fields without
  // looking at their presence flags.
  std::int64_t integer = 0;
  double number = 0;
};
bool readString(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* out = static_cast<std::string*>(*arg);
  // nanopb passes a stream limited to this one field, so bytes_left is the exact string length.
  out->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(out->data()), stream->bytes_left);
}
bool readParam(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* params = static_cast<std::vector<BareParam>*>(*arg);
  // The callbacks write into this local through the pointers set below. It joins the vector only
  // once the whole parameter has decoded, so a failed one leaves no partial entry.
  BareParam p;
  msrpb_EventParam m = msrpb_EventParam_init_zero;
  m.name.funcs.decode = readString;
  m.name.arg = &p.name;
  m.string_value.funcs.decode = readString;
  m.string_value.arg = &p.text;
  if (!pb_decode(stream, msrpb_EventParam_fields, &m)) return false;
  p.integer = m.int_value;
  p.number = m.double_value;
  params->push_back(std::move(p));
  return true;
}

void BM_RawPreparedSQLite(benchmark::State& state) {
  Root root;
  std::string file = root.path + "/raw.sql";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER "
               "NOT NULL, data BLOB NOT NULL, is_realtime INTEGER)",
               nullptr, nullptr, nullptr);
  std::vector<std::string> names;
  std::vector<std::vector<std::uint8_t>> blobs;
  for (const auto& e : makeEvents()) {
    names.push_back(e->name());
    // Encoding happens here, ahead of the loop, so the baseline's insert time covers binding and
    // storage alone.
    blobs.push_back(*MSRPBRawEventData(*e->protoEvent()));
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES (?, ?, "
                     "?, ?, ?)",
                     -1, &insert, nullptr);
  // rowid shifts the table's columns by one, putting name at 1 and data at 4. Rows come in rowid
  // order and all match, so the scan can stop after the first 1,000.
  sqlite3_prepare_v2(db, "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
                     -1, &select, nullptr);
  const bool read = state.range(0) == 1;
  // Shared by both modes: timed for inserts, run in the pause for reads. One transaction spares a
  // commit for each of the 10,000 rows.
  auto insertAll = [&] {
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    for (int i = 0; i < kEvents; ++i) {
      sqlite3_bind_text(insert, 1, names[i].data(), static_cast<int>(names[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, 1700000000.0 + i);
      sqlite3_bind_int64(insert, 3, kFingerprint);
      sqlite3_bind_blob(insert, 4, blobs[i].data(), static_cast<int>(blobs[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 5, 0);
      sqlite3_step(insert);
      // Makes the statement ready for the next row's bindings, which SQLite rejects on a statement
      // still in progress.
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  };
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
    if (read) insertAll();
    state.ResumeTiming();
    if (!read) {
      insertAll();
      continue;
    }
    // Counts rows that decoded and held at least one parameter, so a broken blob makes the final
    // check fail instead of passing as a fast read.
    std::size_t count = 0;
    sqlite3_bind_int64(select, 1, kFingerprint);
    sqlite3_bind_int64(select, 2, kRead);
    while (sqlite3_step(select) == SQLITE_ROW) {
      // Copied because the text pointer does not survive the next step.
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
      auto* blob = static_cast<const pb_byte_t*>(sqlite3_column_blob(select, 4));
      pb_istream_t stream = pb_istream_from_buffer(blob, static_cast<std::size_t>(sqlite3_column_bytes(select, 4)));
      std::vector<BareParam> params;
      msrpb_Event event = msrpb_Event_init_zero;
      // Only the parameters get a callback. readParam runs once for each of them and appends to
      // params, which is fresh for every row.
      event.params.funcs.decode = readParam;
      event.params.arg = &params;
      if (pb_decode(&stream, msrpb_Event_fields, &event)) count += params.size() ? 1 : 0;
      benchmark::DoNotOptimize(name);
    }
    // Ends the read before the next iteration deletes the rows and binds again.
    sqlite3_reset(select);
    if (count != static_cast<std::size_t>(kRead)) state.SkipWithError("read failed");
  }
  // Both statements go before the connection, which sqlite3_close would otherwise report as busy.
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_RawPreparedSQLite)->Arg(0)->Arg(1)->ArgName("read")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace analytics
