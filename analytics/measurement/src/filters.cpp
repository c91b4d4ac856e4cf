/*
 * Stores audience filters and their results in SQLite tables and rebuilds typed objects from the
 * rows. Event and property filters share one set of templates; a Texts constant supplies the
 * table, name column, error messages and message field numbers that differ, and the public
 * functions bind that choice. Reads pass through rowFromDictionary, which takes the flags from the
 * serialized message rather than from columns. Writes check an element and then upsert it. Filter
 * results have their own conversion and are looked up by audience ID. The state kept here between
 * calls is a per-thread cache of parsed flags.
 */
#include "analytics/measurement/filters.h"

#include <set>
#include <string>
#include <unordered_map>

#include "analytics/base/errors.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

// These column names serve as record keys and as parts of SQL conditions. The two queries below
// spell some of them out again, so a renamed column has to change in both places.
constexpr const char* kAudienceID = "audience_id";
constexpr const char* kFilterID = "filter_id";
constexpr const char* kEventName = "event_name";
constexpr const char* kPropertyName = "property_name";
constexpr const char* kData = "data";
constexpr const char* kSessionScoped = "session_scoped";
constexpr const char* kCurrent = "current_results";
constexpr const char* kPrevious = "previous_results";

// UNION, unlike UNION ALL, drops duplicates, so an audience that has both event and property
// filters is listed once.
constexpr const char* kAllAudienceIDsQuery =
    "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters";
// UNION compares the whole pair here: an event filter and a property filter with the same audience
// and filter ID come back as one row.
constexpr const char* kSessionScopedQuery =
    "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT audience_id, filter_id "
    "FROM property_filters WHERE session_scoped = 1";

constexpr const char* kEmptyEventName = "Received empty event name for getting event filters";
constexpr const char* kEmptyPropertyName = "Received empty property name for getting property filters";
constexpr const char* kNilAudienceID = "Received nil audience ID for querying all audience IDs";
constexpr const char* kEmptyResultRow = "Received empty dictionary for getting filter result";
constexpr const char* kEmptyResults = "Received empty filter results to update";
constexpr const char* kNilResult = "Received empty filter result for getting dictionary representation";
constexpr const char* kEmptyResultData = "Received filter result with empty data for getting dictionary representation";
constexpr const char* kEmptyResultsDelete = "Received empty filter results to delete";

// The texts of one filter kind.
struct Texts {
  // Used both for reading and for writing, so a filter is looked up in the same table and name
  // column it was stored in.
  const char* table;
  const char* nameColumn;
  const char* emptyRow;
  const char* emptyUpdate;
  const char* nilElement;
  // Reported when a filter being written has no name. A lookup with an empty name has its own
  // message, passed to filtersForName separately.
  const char* emptyName;
  const char* emptyData;
  const char* emptyDelete;
  // Field numbers inside the serialized message, not column names; flagsOf reads the flags through
  // them.
  int sessionScopedField, dynamicField, sequenceField;
};
// The values are matched to the members of Texts by position. Most of them are plain strings, so
// two swapped entries would still compile and show up only as a wrong table, column or message.
constexpr Texts kEventTexts{kMSRTableEventFilters,
                            kEventName,
                            "Received empty dictionary for getting event filter",
                            "Received empty event filters to update",
                            "Received empty event filter for getting dictionary representation",
                            "Received event filter with empty event name for getting dictionary representation",
                            "Received event filter with empty data for getting dictionary representation",
                            "Received empty event filters to delete",
                            kMSRPBEventFilterSessionScoped,
                            kMSRPBEventFilterDynamic,
                            kMSRPBEventFilterSequence};
constexpr Texts kPropertyTexts{kMSRTablePropertyFilters,
                               kPropertyName,
                               "Received empty dictionary for getting property filter",
                               "Received empty property filters to update",
                               "Received empty property filter for getting dictionary representation",
                               "Received property filter with empty property name for getting dictionary representation",
                               "Received property filter with empty data for getting dictionary representation",
                               "Received empty property filters to delete",
                               kMSRPBPropertyFilterSessionScoped,
                               kMSRPBPropertyFilterDynamic,
                               kMSRPBPropertyFilterSequence};

// Treats a missing column, a nil value and a null object alike. Callers test this before row.at(),
// so the lookup that follows finds its key.
bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

// The defaults are also the answer for a message that cannot be parsed: none of the flags is set.
struct RowFlags {
  bool sessionScoped = false, dynamic = false, sequence = false;
};

// The flags of a stored filter message. The same rows are read for every event, so the flags are kept
// by the message's bytes (and so can never be stale); bounded, starting again past the limit.
template <class Message>
RowFlags flagsOf(const platform::Data& data, const Texts& t) {
  // Being thread_local, the cache needs no lock, at the price of one copy per thread. Each
  // instantiation of the template has its own map too, so an event message and a property message
  // with identical bytes cannot pick up each other's flags.
  thread_local std::unordered_map<std::string, RowFlags> cache;
  std::string key(data.begin(), data.end());
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  RowFlags flags;
  // A message that fails to parse leaves the flags false, and that result is cached as well, so
  // the same bytes are not parsed again while the entry lasts.
  if (auto message = Message::initWithBuffer(data)) {
    flags.sessionScoped = MSRPBGetBool(*message, t.sessionScopedField);
    flags.dynamic = MSRPBGetBool(*message, t.dynamicField);
    flags.sequence = MSRPBGetBool(*message, t.sequenceField);
  }
  constexpr std::size_t kMaxCachedFlags = 4096;
  // The check comes before the insertion, so the map holds at most 4096 entries. Clearing drops
  // the whole map, not the oldest entries; the cost is parsing those messages again when they next
  // turn up.
  if (cache.size() >= kMaxCachedFlags) cache.clear();
  cache.emplace(std::move(key), flags);
  return flags;
}

// Only a null row is an error. Missing or null columns fall back to 0, an empty name or empty
// data, so a sparse row still gives an object; the stricter checks are made on writing, in
// updateFilters.
template <class Row, class Message>
std::shared_ptr<Row> rowFromDictionary(const MSRRecord* row, const Texts& t, Error* error) {
  if (!row) {
    MSRSetOutError(error, 3, t.emptyRow);
    return nullptr;
  }
  // Stays empty when the column is null or holds something other than binary data.
  platform::Data data;
  if (!isNull(*row, kData) && row->at(kData).isData()) data = row->at(kData).asData();
  // Per table: the two kinds of message keep their flags in different fields.
  auto [sessionScoped, dynamic, sequence] = flagsOf<Message>(data, t);
  auto int32At = [&](const char* c) { return isNull(*row, c) ? 0 : row->at(c).intValue(); };
  std::string name = isNull(*row, t.nameColumn) ? std::string() : row->at(t.nameColumn).stringValue();
  // The data is moved into the object here, which is why the flags had to be read from it
  // beforehand.
  return std::make_shared<Row>(int32At(kAudienceID), int32At(kFilterID), std::move(name), std::move(data),
                               sessionScoped, dynamic, sequence);
}

// Tells failure from absence: an empty name is refused with nullopt before the database is asked.
// The name travels as a value next to the column name, not as part of SQL text built here.
template <class Row, class Message>
std::optional<std::vector<std::shared_ptr<Row>>> filtersForName(MSRDatabase& database, const std::string& name,
                                                                const Texts& t, const char* emptyName, Error* error) {
  if (name.empty()) {
    MSRSetOutError(error, 1, emptyName);
    return std::nullopt;
  }
  // The callback converts one row at a time. It turns a null pointer into nullopt so that a failed
  // conversion is not mistaken for a valid element.
  return database.dataTypesFromTableWithName<std::shared_ptr<Row>>(
      t.table, t.nameColumn, Value(name), error,
      [&t](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<Row>> {
        auto r = rowFromDictionary<Row, Message>(&row, t, e);
        if (!r) return std::nullopt;
        return r;
      });
}

// Elements are checked and written one after another, with no transaction opened here. If the
// third of five filters has no name, the first two have already been upserted when false is
// returned, and the last two are not looked at.
template <class Row>
bool updateFilters(MSRDatabase& database, const std::vector<std::shared_ptr<Row>>& filters, const Texts& t,
                   Error* error) {
  // Elements are typed here, so the "unknown data type" refusal cannot arise.
  if (filters.empty()) {
    MSRSetOutError(error, 1, t.emptyUpdate);
    return false;
  }
  for (const auto& f : filters) {
    if (!f) {
      MSRSetOutError(error, 3, t.nilElement);
      return false;
    }
    // The two row types name their accessor differently. The constexpr condition discards the
    // other branch at compile time, so a type needs just its own accessor.
    const std::string& name = [&]() -> const std::string& {
      if constexpr (std::is_same_v<Row, MSREventFilter>) {
        return f->eventName();
      } else {
        return f->propertyName();
      }
    }();
    if (name.empty()) {
      MSRSetOutError(error, 3, t.emptyName);
      return false;
    }
    if (f->data().empty()) {
      MSRSetOutError(error, 3, t.emptyData);
      return false;
    }
    // The session flag gets a column of its own so that the session-scoped query can select on it
    // in SQL. The dynamic and sequence flags have no column; they live in the data and are
    // recovered by flagsOf. Reading a row back also takes the session flag from the data, not from
    // this column.
    MSRRecord row{{kAudienceID, Value(f->audienceID())},
                  {kFilterID, Value(f->filterID())},
                  {t.nameColumn, Value(name)},
                  {kData, Value(f->data())},
                  {kSessionScoped, Value(static_cast<long long>(f->isSessionScoped() ? 1 : 0))}};
    if (!database.sqliteStore()->upsertRecord(row, t.table, error)) return false;
  }
  return true;
}

// Builds one condition covering the whole list, so a single delete call handles it. Filters (7, 1)
// and (7, 2) give "(audience_id=7 AND filter_id=1) OR (audience_id=7 AND filter_id=2)". Both IDs
// are needed in each term, since the audience ID alone would also match the audience's other
// filters.
template <class Row>
bool deleteFilters(MSRDatabase& database, const std::vector<std::shared_ptr<Row>>& filters, const Texts& t,
                   Error* error) {
  if (filters.empty()) {
    MSRSetOutError(error, 1, t.emptyDelete);
    return false;
  }
  std::string condition;
  for (const auto& f : filters) {
    // Null elements are skipped here, whereas updateFilters stops at one with an error.
    if (!f) continue;
    if (!condition.empty()) condition += " OR ";
    condition += "(audience_id=" + std::to_string(f->audienceID()) + " AND filter_id=" +
                 std::to_string(f->filterID()) + ")";
  }
  // Reached when the list held nothing but null pointers. It is reported like an empty list, and
  // no delete is issued with a blank condition.
  if (condition.empty()) {
    MSRSetOutError(error, 1, t.emptyDelete);
    return false;
  }
  // Success means that the store returned a value; the value itself is not examined.
  return database.sqliteStore()->deleteRecordsFromTableWithName(t.table, condition, {}, error).has_value();
}

}  // namespace

std::shared_ptr<MSREventFilter> MSREventFilterFromDictionary(const MSRRecord* row, Error* error) {
  return rowFromDictionary<MSREventFilter, MSRPBEventFilter>(row, kEventTexts, error);
}

std::shared_ptr<MSRPropertyFilter> MSRPropertyFilterFromDictionary(const MSRRecord* row, Error* error) {
  return rowFromDictionary<MSRPropertyFilter, MSRPBPropertyFilter>(row, kPropertyTexts, error);
}

// Only a null row fails. The current and previous results are independent of each other, and
// either may be absent in the object returned.
std::shared_ptr<MSRFilterResult> MSRFilterResultFromDictionary(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 3, kEmptyResultRow);
    return nullptr;
  }
  // Gives nullopt, not empty data, for a null or non-binary column, so the object can tell that no
  // results were stored.
  auto dataAt = [&](const char* c) -> std::optional<platform::Data> {
    if (isNull(*row, c) || !row->at(c).isData()) return std::nullopt;
    return row->at(c).asData();
  };
  std::int32_t audienceID = isNull(*row, kAudienceID) ? 0 : row->at(kAudienceID).intValue();
  return std::make_shared<MSRFilterResult>(audienceID, dataAt(kCurrent), dataAt(kPrevious));
}

std::optional<MSREventFilters> eventFiltersForEventName(MSRDatabase& database, const std::string& eventName,
                                                        Error* error) {
  return filtersForName<MSREventFilter, MSRPBEventFilter>(database, eventName, kEventTexts, kEmptyEventName, error);
}

std::optional<MSRPropertyFilters> propertyFiltersForPropertyName(MSRDatabase& database, const std::string& propertyName,
                                                                 Error* error) {
  return filtersForName<MSRPropertyFilter, MSRPBPropertyFilter>(database, propertyName, kPropertyTexts,
                                                                kEmptyPropertyName, error);
}

// An empty vector means that no filters are stored, while nullopt means that the query failed or a
// row had no audience ID.
std::optional<std::vector<std::int32_t>> allAudienceIDs(MSRDatabase& database, Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kAllAudienceIDsQuery, {}, error);
  if (!rows) return std::nullopt;
  std::vector<std::int32_t> out;
  for (const MSRRecord& row : *rows) {
    // One null ID discards the whole list, so a caller does not take a partial list for a complete
    // one. The session-scoped query below skips such rows instead.
    if (isNull(row, kAudienceID)) {
      MSRSetOutError(error, 1, kNilAudienceID);
      return std::nullopt;
    }
    out.push_back(row.at(kAudienceID).intValue());
  }
  return out;
}

// Groups filter IDs by audience: rows (5, 1), (5, 3) and (9, 2) become 5 -> [1, 3] and 9 -> [2].
// An audience without session-scoped filters has no entry.
std::optional<std::map<std::int32_t, std::vector<std::int32_t>>> allSessionScopedFilters(MSRDatabase& database,
                                                                                        Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kSessionScopedQuery, {}, error);
  if (!rows) return std::nullopt;
  std::map<std::int32_t, std::vector<std::int32_t>> out;
  for (const MSRRecord& row : *rows) {
    if (isNull(row, kAudienceID) || isNull(row, kFilterID)) continue;
    out[row.at(kAudienceID).intValue()].push_back(row.at(kFilterID).intValue());
  }
  return out;
}

// Null is returned both when the lookup fails and when the audience has no stored result, so the
// pointer alone does not tell the two apart.
std::shared_ptr<MSRFilterResult> filterResultForAudienceID(MSRDatabase& database, std::int32_t audienceID,
                                                           Error* error) {
  auto found = database.dataTypesFromTableWithName<std::shared_ptr<MSRFilterResult>>(
      kMSRTableAudienceFilterValues, kAudienceID, Value(audienceID), error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRFilterResult>> {
        auto r = MSRFilterResultFromDictionary(&row, e);
        if (!r) return std::nullopt;
        return r;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

// A failed read returns an empty map, the same as an empty table; the return value alone does not
// show which happened.
std::map<std::int32_t, std::shared_ptr<MSRFilterResult>> allFilterResults(MSRDatabase& database, Error* error) {
  auto all = database.allDataTypesFromTableWithName<std::shared_ptr<MSRFilterResult>>(
      kMSRTableAudienceFilterValues, -1, error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRFilterResult>> {
        auto r = MSRFilterResultFromDictionary(&row, e);
        if (!r) return std::nullopt;
        return r;
      });
  std::map<std::int32_t, std::shared_ptr<MSRFilterResult>> out;
  if (!all) return out;
  // Should two rows carry the same audience ID, the later one replaces the earlier.
  for (auto& r : *all) out[r->audienceID()] = r;
  return out;
}

bool updateEventFilters(MSRDatabase& database, const MSREventFilters& filters, Error* error) {
  return updateFilters(database, filters, kEventTexts, error);
}

bool updatePropertyFilters(MSRDatabase& database, const MSRPropertyFilters& filters, Error* error) {
  return updateFilters(database, filters, kPropertyTexts, error);
}

// Stops at the first upsert that fails; results before it have already been passed to the store.
bool updateFilterResults(MSRDatabase& database, const MSRFilterResults& results, Error* error) {
  if (results.empty()) {
    MSRSetOutError(error, 1, kEmptyResults);
    return false;
  }
  for (const auto& r : results) {
    MSRRecord row;
    if (!r) {
      MSRSetOutError(error, 3, kNilResult);
    } else if (!r->currentResults() || r->currentResults()->empty()) {
      MSRSetOutError(error, 3, kEmptyResultData);
    } else {
      // Missing or empty previous results are written as an explicit null, and the column stays in
      // the record. On reading, isNull turns that back into an absent value, so empty previous
      // results come back as absent, not as empty data.
      row = {{kAudienceID, Value(r->audienceID())},
             {kCurrent, Value(*r->currentResults())},
             {kPrevious, r->previousResults() && !r->previousResults()->empty() ? Value(*r->previousResults())
                                                                                : Value::null()}};
    }
    // An unconvertible element still reaches the store, which refuses the empty record with its own error.
    if (!database.sqliteStore()->upsertRecord(row, kMSRTableAudienceFilterValues, error)) return false;
  }
  return true;
}

bool deleteEventFilters(MSRDatabase& database, const MSREventFilters& filters, Error* error) {
  return deleteFilters(database, filters, kEventTexts, error);
}

bool deletePropertyFilters(MSRDatabase& database, const MSRPropertyFilters& filters, Error* error) {
  return deleteFilters(database, filters, kPropertyTexts, error);
}

// Takes no condition and clears the table, unlike deleteEventFilters, where an empty list is an
// error and deletes nothing.
bool deleteAllEventFilters(MSRDatabase& database, Error* error) {
  return database.sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTableEventFilters, error);
}

bool deleteAllPropertyFilters(MSRDatabase& database, Error* error) {
  return database.sqliteStore()->deleteAllRecordsFromTableWithName(kMSRTablePropertyFilters, error);
}

// Removes results by audience ID alone; the result data held by the elements plays no part in the
// match.
bool deleteFilterResults(MSRDatabase& database, const MSRFilterResults& results, Error* error) {
  if (results.empty()) {
    MSRSetOutError(error, 1, kEmptyResultsDelete);
    return false;
  }
  // The set removes duplicates and sorts, so results for audiences 9, 5 and 5 give "audience_id IN
  // (5,9)".
  std::set<std::int32_t> ids;
  for (const auto& r : results) {
    if (r) ids.insert(r->audienceID());
  }
  // A list of null pointers leaves no IDs and is refused like an empty list.
  if (ids.empty()) {
    MSRSetOutError(error, 1, kEmptyResultsDelete);
    return false;
  }
  std::string list;
  for (std::int32_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableAudienceFilterValues, std::string(kAudienceID) + " IN (" + list + ")",
                                       {}, error)
      .has_value();
}

}  // namespace analytics
