/*
 * Stores measurement events in SQLite and reads them back, with the bundle metadata in a second
 * table linked by a 64-bit fingerprint of its serialized bytes. Inserting splits an event into
 * columns plus a serialized body. Reading loads the rows of one fingerprint in rowid order and
 * rebuilds each event, first with a direct byte reader and otherwise through the message runtime.
 * Rows are deleted by row ID, count or age, and metadata that no event refers to has its own
 * cleanup. No state is kept here between calls: failure shows as false, null or nullopt, usually
 * with details in the error argument.
 */
#include "analytics/measurement/raw_events.h"

#include <cstring>

#include "analytics/base/categories.h"
#include "analytics/base/errors.h"
#include "analytics/config/remote_config.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kFingerprintColumn = "metadata_fingerprint";
constexpr const char* kMetadataColumn = "metadata";
constexpr const char* kNameColumn = "name";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kDataColumn = "data";
constexpr const char* kRealtimeColumn = "is_realtime";
constexpr const char* kRowIDColumn = "rowid";

constexpr const char* kEmptyMetadata = "Received empty measurement bundle metadata for getting dictionary representation";
constexpr const char* kEmptyMetadataRow = "Received empty dictionary for getting measurement bundle";
constexpr const char* kEmptyMetadataBlob = "Event metadata should not be empty for getting measurement bundle";
constexpr const char* kEmptyEvent = "Received empty event for inserting in the database";
constexpr const char* kEmptyRawEventData = "Received empty raw event data for getting dictionary representation";
constexpr const char* kOneMetadata = "Only one event metadata should be processed";
constexpr const char* kEmptyRow = "Received empty dictionary for getting raw event data";
constexpr const char* kNoRowID = "Unable to find row ID in the database dictionary";
constexpr const char* kNoData = "Unable to find event data in the database dictionary";
constexpr const char* kNoFingerprint = "Unable to find event metadata in the database dictionary";
constexpr const char* kParseFailed = "Failed to parse event from data";
constexpr const char* kOriginNotString = "Cannot create an event from database. Origin parameter is not a string";
constexpr const char* kParamsFailed = "Failed to parse event params from data";
constexpr const char* kMissingOrigin = "Cannot create an event from database. Missing origin parameter";
constexpr const char* kInitFailed = "Failed to initialize raw event data from dictionary";
constexpr const char* kNegativeAge = "Cannot delete stale raw events given negative time period";

// EXISTS yields 0 or 1 and can stop at the first row, so the cost does not grow with the table as
// a count would.
constexpr const char* kIsEmptyQuery = "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)";
constexpr const char* kContainsRealtimeQuery = "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)";
constexpr const char* kContainsFingerprintQuery =
    "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)";
constexpr const char* kLatestTimeQuery = "SELECT MAX(timestamp) FROM raw_events";
// SQLite takes a bare column beside a single MIN() from the row holding that minimum, so this is
// the fingerprint of the row with the lowest rowid. A second aggregate would break that pairing.
// An empty table still gives one row, with both columns NULL.
constexpr const char* kNextFingerprintQuery = "SELECT metadata_fingerprint, MIN(rowid) FROM raw_events";
// rowid is named because * leaves out SQLite's implicit rowid, and rawEventDataFromDictionary
// refuses a row without it. Ascending order makes the LIMIT keep the lowest row IDs.
constexpr const char* kEventsQuery =
    "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?";
constexpr const char* kFingerprintCondition = "metadata_fingerprint == ?";
// NOT IN yields NULL instead of true once the subquery returns a NULL, and then nothing would be
// deleted. insertRawEvent writes an integer fingerprint in each row, which keeps this condition
// working.
constexpr const char* kUnusedMetadataCondition =
    "metadata_fingerprint NOT IN (SELECT DISTINCT metadata_fingerprint FROM raw_events)";
constexpr const char* kMaxRowIDCondition = "rowid <= ?";
// Skips the newest rows and selects the rest. With rowids 1 to 5 and an offset of 2, rows 5 and 4
// stay and 3, 2 and 1 match. LIMIT -1 means no upper bound; SQLite accepts OFFSET only after a
// LIMIT.
constexpr const char* kOverLimitCondition =
    "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)";
// Measures distance in both directions, so timestamps too far in the future match as well. With
// now 1000 and a maximum age of 100, 850 and 1150 match, while 900 is exactly 100 away and stays.
constexpr const char* kStaleCondition = "abs(timestamp - cast(? as REAL)) > cast(? as REAL)";

// A column counts as null when it is absent, nil or a null object, so callers may use row.at()
// without a further check once this returns false.
bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

std::optional<Value> number(MSRDatabase& database, const char* query, const platform::Array& values, Error* error) {
  return database.sqliteStore()->numberForQuery(query, values, error);
}

// Turns a 0 or 1 answer into a bool. nullopt means the query gave no number, which callers must
// not confuse with false.
std::optional<bool> flag(MSRDatabase& database, const char* query, const platform::Array& values, Error* error) {
  auto n = number(database, query, values, error);
  if (!n) return std::nullopt;
  return n->longLongValue() != 0;
}

// A missing row and a missing or empty blob both report code 3. A blob that does not parse gives
// null without this function setting an error.
std::shared_ptr<MSRPBMeasurementBundle> metadataFromRecord(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 3, kEmptyMetadataRow);
    return nullptr;
  }
  auto it = row->find(kMetadataColumn);
  if (it == row->end() || !it->second.isData() || it->second.asData().empty()) {
    MSRSetOutError(error, 3, kEmptyMetadataBlob);
    return nullptr;
  }
  return MSRPBMeasurementBundle::initWithBuffer(it->second.asData());
}

// ---- reading the stored form directly ----
// The rows this code writes hold one shape only: parameters with a name and one value (text, integer
// or double) or with item messages whose members are named values, then the times. Such a row is read
// here straight from its bytes. Every other row (older writers, damage, fields this code never writes,
// anything over the message runtime's size limits) answers nullopt and is read through the message
// runtime as before, so this reader never decides what a row means, only how fast it is read.
struct StoredEvent {
  // In seconds, converted from the stored milliseconds. The event's own name and timestamp are not
  // kept here because the row has columns for them.
  double previousTimestamp = 0;
  std::string origin;
  // Keeps stored order and leaves out the origin. Repeated names stay as separate entries.
  std::vector<platform::Dictionary::Entry> parameters;
};

// A cursor over borrowed bytes, which must outlive it and the readers that length() cuts from it.
// A failed read may already have moved `at`, so callers give up on the input instead of trying
// again.
struct WireReader {
  const std::uint8_t* at;
  const std::uint8_t* end;

  bool done() const { return at == end; }
  // Each byte adds seven bits, lowest group first, and its high bit says whether another follows.
  // The bytes AC 02 give 0x2c + (2 << 7) = 44 + 256 = 300.
  bool varint(std::uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
      if (at == end) return false;
      std::uint8_t b = *at++;
      // Nine bytes carry 63 bits, so the tenth can add just one. A tenth byte with its
      // continuation bit set is also above 1 and fails here.
      if (i == 9 && b > 1) return false;  // beyond 64 bits
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // Field number and wire type.
  bool tag(std::uint32_t& field, std::uint32_t& wire) {
    std::uint64_t t = 0;
    // The low three bits are the wire type and the rest is the field number: 0x0a gives field 1,
    // wire type 2. Field number 0 is not legal and fails below.
    if (!varint(t) || t > 0xffffffffu) return false;
    field = static_cast<std::uint32_t>(t >> 3);
    wire = static_cast<std::uint32_t>(t & 7);
    return field != 0;
  }
  bool length(WireReader& inner) {
    std::uint64_t n = 0;
    // Compares against the bytes left before any pointer is advanced, so neither reader can be
    // placed past the end.
    if (!varint(n) || n > static_cast<std::uint64_t>(end - at)) return false;
    inner = {at, at + n};
    at += n;
    return true;
  }
  bool fixed64(std::uint64_t& v) {
    if (end - at < 8) return false;
    v = 0;
    // Assembles the little-endian value by shifting, so the result does not depend on the byte
    // order or alignment rules of the host.
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    at += 8;
    return true;
  }
};

constexpr std::uint32_t kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2;

// One EventParam with a name and exactly one value field; `items` receives the item messages instead
// when `allowItems` and the parameter has no value field.
struct WireParam {
  std::optional<std::string> name;
  // Stays unset for a parameter that carries items, which is how readStoredEvent tells the two
  // kinds apart.
  std::shared_ptr<MSRValue> value;
  bool isText = false;
  // Views into the row's bytes, not copies, so they are usable only while that buffer lives.
  std::vector<WireReader> items;
};

// Returns false for anything outside the expected shape, which sends the whole row to the message
// runtime. `out` may be partly filled by then and must not be used.
bool readParam(WireReader r, bool allowItems, WireParam& out) {
  // Counts value fields so that a parameter with two of them is refused; keeping the last one
  // silently would be a decision about its meaning.
  int values = 0;
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.tag(field, wire)) return false;
    if ((field == 1 || field == 2 || field == 6) && wire == kWireLength) {
      WireReader inner{};
      if (!r.length(inner)) return false;
      if (static_cast<std::size_t>(inner.end - inner.at) > kMSRPBMaxStringBytes) return false;
      if (field == 6) {
        // Members of an item are read with `allowItems` false, so items cannot nest inside items.
        if (!allowItems) return false;
        out.items.push_back(inner);
        continue;
      }
      std::string text(reinterpret_cast<const char*>(inner.at), static_cast<std::size_t>(inner.end - inner.at));
      if (field == 1) {
        if (out.name) return false;
        out.name = std::move(text);
      } else {
        ++values;
        out.isText = true;
        out.value = MSRValue::initWithString(Value(std::move(text)));
      }
    } else if (field == 3 && wire == kWireVarint) {
      std::uint64_t v = 0;
      if (!r.varint(v)) return false;
      ++values;
      // Negative numbers are stored as their 64-bit two's complement, so a varint with all 64 bits
      // set becomes -1.
      out.value = MSRValue::initWithInt64(static_cast<std::int64_t>(v));
    } else if (field == 5 && wire == kWireFixed64) {
      std::uint64_t bits = 0;
      if (!r.fixed64(bits)) return false;
      double d = 0;
      // Copying the bits is the defined way to reinterpret them; a pointer cast would break the
      // aliasing rules.
      std::memcpy(&d, &bits, sizeof d);
      ++values;
      out.value = MSRValue::initWithDouble(d);
    } else {
      return false;
    }
  }
  if (!out.name || out.name->empty()) return false;
  // Accepts one value and no items, or no value and at least one item. A name alone, or a value
  // mixed with items, fails.
  return values == 1 ? out.items.empty() : values == 0 && !out.items.empty();
}

// Walks the top-level fields: 1 is a parameter, 3 and 4 are times, and any other field or wire
// type gives up. The result is all or nothing, so no half-read event reaches the caller.
std::optional<StoredEvent> readStoredEvent(const platform::Data& bytes) {
  if (bytes.size() > kMSRPBMaxBufferBytes) return std::nullopt;
  WireReader r{bytes.data(), bytes.data() + bytes.size()};
  StoredEvent out;
  bool hasOrigin = false, hasTimestamp = false, hasPrevious = false;
  while (!r.done()) {
    std::uint32_t field = 0, wire = 0;
    if (!r.tag(field, wire)) return std::nullopt;
    if (field == 1 && wire == kWireLength) {
      WireReader inner{};
      WireParam param;
      if (!r.length(inner) || !readParam(inner, true, param)) return std::nullopt;
      // The origin travels as an ordinary parameter but is an argument of its own when the event
      // is rebuilt, so it is taken out of the list. A second origin or one that is not text ends
      // the fast path.
      if (*param.name == kMSROriginParameter) {
        if (hasOrigin || !param.isText) return std::nullopt;
        hasOrigin = true;
        out.origin = *param.value->stringValue();
        continue;
      }
      if (param.value) {
        out.parameters.emplace_back(std::move(*param.name), Value(std::move(param.value)));
        continue;
      }
      platform::Array items;
      items.reserve(param.items.size());
      for (WireReader item : param.items) {
        platform::Dictionary members;
        while (!item.done()) {
          std::uint32_t f = 0, w = 0;
          WireReader member{};
          WireParam named;
          // An item may consist only of field 6 entries, each a named value. This is the same
          // field number that holds the items one level up.
          if (!item.tag(f, w) || f != 6 || w != kWireLength || !item.length(member)) return std::nullopt;
          if (static_cast<std::size_t>(member.end - member.at) > kMSRPBMaxStringBytes) return std::nullopt;
          if (!readParam(member, false, named)) return std::nullopt;
          members.set(*named.name, Value(std::move(named.value)));
        }
        // An item without members is no item (as the message reader has it).
        if (!members.empty()) items.push_back(Value(std::move(members)));
      }
      out.parameters.emplace_back(std::move(*param.name), Value(MSRValue::initWithArray(Value(std::move(items)))));
    } else if ((field == 3 || field == 4) && wire == kWireVarint) {
      std::uint64_t v = 0;
      if (!r.varint(v)) return std::nullopt;
      bool& seen = field == 3 ? hasTimestamp : hasPrevious;
      // A repeated time field is left to the message runtime instead of choosing one here.
      if (seen) return std::nullopt;
      seen = true;
      // Milliseconds to seconds: 1500 becomes 1.5. The value of field 3 is read only to move past
      // it, since the timestamp column supplies that time.
      if (field == 4) out.previousTimestamp = static_cast<double>(static_cast<std::int64_t>(v)) / 1000.0;
    } else {
      return std::nullopt;
    }
  }
  if (!hasOrigin || out.origin.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The fingerprint is derived from the serialized bytes, so identical metadata maps to the same row
// and is written once.
bool insertIfNotExistsRawEventMetadata(MSRDatabase& database, const MSRPBMeasurementBundle& metadata, Error* error) {
  auto bytes = metadata.protoBuffer();
  std::int64_t fingerprint = bytes ? msr_64LSBMD5(*bytes) : 0;
  // The lookup passes no error argument because a failure here is not final: a missing, failed or
  // unparseable row falls through to the upsert, which writes it.
  if (bytes && queryRawEventsMetadataWithFingerprint(database, fingerprint, nullptr)) return true;
  if (!bytes) {
    MSRSetOutError(error, 3, kEmptyMetadata);
    return false;
  }
  MSRRecord row{{kFingerprintColumn, Value(static_cast<long long>(fingerprint))}, {kMetadataColumn, Value(*bytes)}};
  return database.upsertDataType(row, kMSRTableRawEventsMetadata, kFingerprintColumn,
                                 Value(static_cast<long long>(fingerprint)), kMSRRawEventsMetadataRowLimit, error);
}

// Null stands both for a failed query and for no matching row, so a caller that needs the
// difference has to look at the error.
std::shared_ptr<MSRPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(MSRDatabase& database,
                                                                             std::int64_t fingerprint, Error* error) {
  auto found = database.dataTypesFromTableWithName<std::shared_ptr<MSRPBMeasurementBundle>>(
      kMSRTableRawEventsMetadata, kFingerprintColumn, Value(static_cast<long long>(fingerprint)), error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRPBMeasurementBundle>> {
        auto bundle = metadataFromRecord(&row, e);
        if (!bundle) return std::nullopt;
        return bundle;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

bool deleteRawEventMetadataWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEventsMetadata, kFingerprintCondition,
                                       {Value(static_cast<long long>(fingerprint))}, error)
      .has_value();
}

bool deleteUnusedRawEventsMetadata(MSRDatabase& database, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEventsMetadata, kUnusedMetadataCondition, {}, error)
      .has_value();
}

// Writes the columns that rawEventDataFromDictionary reads back; a change to one side needs the
// same change in the other.
bool insertRawEvent(MSRDatabase& database, const std::shared_ptr<MSREvent>& event, std::int64_t metadataFingerprint,
                    bool isRealtime, Error* error) {
  if (!event) {
    MSRSetOutError(error, 1, kEmptyEvent);
    return false;
  }
  // Built only to check that the event can form a record; the row below is filled from the event
  // itself. The row ID is 0 because SQLite assigns the real one on insertion.
  auto data = MSRRawEventData::init(event, 0, metadataFingerprint);
  if (!data) {
    MSRSetOutError(error, 3, kEmptyRawEventData);
    return false;
  }
  // The stored form is the Event without its name.
  std::optional<std::vector<std::uint8_t>> bytes = event->storedData();
  MSRRecord row{{kNameColumn, Value(event->name())},
                {kTimestampColumn, Value(event->timestamp())},
                {kFingerprintColumn, Value(static_cast<long long>(metadataFingerprint))},
                {kDataColumn, Value(std::move(*bytes))},
                {kRealtimeColumn, Value(static_cast<long long>(isRealtime ? 1 : 0))}};
  return database.insertDataType(row, kMSRTableRawEvents, error);
}

std::optional<bool> isRawEventsTableEmpty(MSRDatabase& database, Error* error) {
  return flag(database, kIsEmptyQuery, {}, error);
}

std::optional<bool> containsRealtimeRawEventsWithError(MSRDatabase& database, Error* error) {
  return flag(database, kContainsRealtimeQuery, {}, error);
}

std::optional<bool> containsRawEventWithMetadataFingerprint(MSRDatabase& database, std::int64_t fingerprint,
                                                            Error* error) {
  return flag(database, kContainsFingerprintQuery, {Value(static_cast<long long>(fingerprint))}, error);
}

// On an empty table MAX gives NULL, and the answer is then whatever numberForQuery makes of NULL.
std::optional<double> queryLatestRawEventTime(MSRDatabase& database, Error* error) {
  auto n = number(database, kLatestTimeQuery, {}, error);
  if (!n) return std::nullopt;
  return n->doubleValue();
}

// Picks the metadata group that owns the lowest rowid, so groups come up in the order of their
// oldest remaining event. nullopt can mean a failure or an empty table.
std::optional<std::int64_t> nextMetadataFingerprintToProcess(MSRDatabase& database, Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kNextFingerprintQuery, {}, error);
  if (!rows) return std::nullopt;
  if (rows->size() != 1) {
    MSRSetOutError(error, 2, kOneMetadata);
    return std::nullopt;
  }
  const MSRRecord& row = rows->front();
  // The empty-table case: one row of NULLs arrives, and nullopt is returned without setting an
  // error.
  if (isNull(row, kFingerprintColumn)) return std::nullopt;
  return row.at(kFingerprintColumn).longLongValue();
}

// Reads at most kMSRRawEventsReadLimit events of one fingerprint. An empty filter function accepts
// each row.
std::optional<std::vector<std::shared_ptr<MSRRawEventData>>> rawEventsWithMetadataFingerprint(
    MSRDatabase& database, std::int64_t fingerprint, Error* error, const MSRRawEventFilter& filter) {
  MSRSqliteStore::RowFilter rowFilter = [&filter](std::int64_t index, const MSRRecord& row) {
    return !filter || filter(index, row);
  };
  auto rows = database.sqliteStore()->recordsForQuery(
      kEventsQuery, {Value(static_cast<long long>(fingerprint)), Value(static_cast<long long>(kMSRRawEventsReadLimit))},
      error, rowFilter);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<MSRRawEventData>> out;
  for (const MSRRecord& row : *rows) {
    // An unreadable row is skipped but still sets the error, so the error may be set beside a
    // usable result: of three rows with one damaged, two events come back.
    if (auto data = rawEventDataFromDictionary(&row, error)) out.push_back(std::move(data));
  }
  // Rows that all failed to decode count as failure, while no rows at all gives an empty list.
  if (!rows->empty() && out.empty()) return std::nullopt;
  return out;
}

// Row ID, data and fingerprint are required. A null name becomes an empty string and a null
// timestamp 0, and event creation decides whether to accept them.
std::shared_ptr<MSRRawEventData> rawEventDataFromDictionary(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 1, kEmptyRow);
    return nullptr;
  }
  if (isNull(*row, kRowIDColumn)) {
    MSRSetOutError(error, 1, kNoRowID);
    return nullptr;
  }
  if (isNull(*row, kDataColumn)) {
    MSRSetOutError(error, 1, kNoData);
    return nullptr;
  }
  if (isNull(*row, kFingerprintColumn)) {
    MSRSetOutError(error, 1, kNoFingerprint);
    return nullptr;
  }
  std::int64_t rowID = row->at(kRowIDColumn).longLongValue();
  std::int64_t fingerprint = row->at(kFingerprintColumn).longLongValue();
  const Value& data = row->at(kDataColumn);
  // Tries the direct reader first. Once it has understood the bytes, a failure to build the event
  // is final and does not fall back to the slower path.
  if (auto stored = data.isData() ? readStoredEvent(data.asData()) : std::nullopt) {
    std::string name = isNull(*row, kNameColumn) ? std::string() : row->at(kNameColumn).stringValue();
    double timestamp = isNull(*row, kTimestampColumn) ? 0 : row->at(kTimestampColumn).doubleValue();
    auto event = MSREvent::initWithStoredParameters(stored->origin, name, timestamp, stored->previousTimestamp,
                                                    std::move(stored->parameters));
    auto record = event ? MSRRawEventData::init(event, rowID, fingerprint) : nullptr;
    if (!record) MSRSetOutError(error, 2, kInitFailed);
    return record;
  }
  auto proto = data.isData() ? MSRPBEvent::initWithBuffer(data.asData()) : nullptr;
  if (!proto) {
    MSRSetOutError(error, 3, kParseFailed);
    return nullptr;
  }
  std::string name = isNull(*row, kNameColumn) ? std::string() : row->at(kNameColumn).stringValue();
  double timestamp = isNull(*row, kTimestampColumn) ? 0 : row->at(kTimestampColumn).doubleValue();
  // The same millisecond conversion as in readStoredEvent; both paths have to agree, or an event
  // would change with the path that read it.
  double previous = static_cast<double>(MSRPBGetInt64(*proto, kMSRPBEventPreviousTimestamp)) / 1000.0;

  std::string origin;
  platform::Dictionary parameters;
  // The decoded message is ours and read once: its parameters are taken, not copied.
  auto params = MSRPBTakeMessages<MSRPBEventParam>(*proto, kMSRPBEventParams);
  for (const auto& param : params.value_or(std::vector<std::shared_ptr<MSRPBEventParam>>{})) {
    if (!param) continue;
    auto key = MSRPBGetString(*param, kMSRPBParamName);
    if (key && *key == kMSROriginParameter) {
      // The field's presence is checked before reading, so an origin holding another kind of value
      // is an error and does not pass as empty text.
      auto text = MSRPBHasField(*param, kMSRPBParamString) ? MSRPBGetString(*param, kMSRPBParamString) : std::nullopt;
      if (!text) {
        MSRSetOutError(error, 2, kOriginNotString);
        return nullptr;
      }
      origin = *text;
      continue;
    }
    auto converted = MSREventParametersFromProto(param.get(), false, nullptr);
    const Value* value = converted && key ? converted->find(*key) : nullptr;
    // One parameter that cannot be converted, or that has no name, rejects the whole event instead
    // of returning it incomplete.
    if (!value) {
      MSRSetOutError(error, 2, kParamsFailed);
      return nullptr;
    }
    parameters.set(*key, *value);  // a later parameter of the same name replaces an earlier one
  }
  if (origin.empty()) {
    MSRSetOutError(error, 2, kMissingOrigin);
    return nullptr;
  }
  auto event = MSREvent::init(origin, false, name, timestamp, previous, parameters);
  auto record = event ? MSRRawEventData::init(event, rowID, fingerprint) : nullptr;
  if (!record) {
    MSRSetOutError(error, 2, kInitFailed);
    return nullptr;
  }
  return record;
}

// The condition covers rows of every fingerprint up to and including maxRowID, not just one
// metadata group. Metadata rows stay until deleteUnusedRawEventsMetadata runs.
bool deleteRawEventsWithMaxRowID(MSRDatabase& database, std::int64_t maxRowID, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableRawEvents, kMaxRowIDCondition, {Value(static_cast<long long>(maxRowID))},
                                       error)
      .has_value();
}

// Skips limit - 1 rows, so a limit of 1000 keeps the newest 999 and one more insert reaches the
// limit. Returns the number of rows deleted and does not touch metadata.
std::optional<std::int64_t> deleteRawEventsOverAbsoluteLimit(MSRDatabase& database, Error* error) {
  // A limit of 0 gives OFFSET -1, which SQLite reads as no offset: every row goes.
  std::int64_t limit = MSRRemoteConfig::current()->maxEventsStored();
  return database.sqliteStore()->deleteRecordsFromTableWithName(kMSRTableRawEvents, kOverLimitCondition,
                                                                {Value(static_cast<long long>(limit - 1))}, error);
}

bool deleteStaleRawEventsDataOlderThanMaxAge(MSRDatabase& database, double maxAge, Error* error) {
  if (maxAge < 0) {
    MSRSetOutError(error, 1, kNegativeAge);
    return false;
  }
  double now = platform::Clock::current()->now();
  auto deleted = database.sqliteStore()->deleteRecordsFromTableWithName(kMSRTableRawEvents, kStaleCondition,
                                                                       {Value(now), Value(maxAge)}, error);
  if (!deleted) return false;
  // Without deleted events no metadata has newly lost its last reference, so the second query is
  // skipped.
  if (*deleted == 0) return true;
  return deleteUnusedRawEventsMetadata(database, error);
}

}  // namespace analytics
