/*
 * Stores and finds conditional user properties, and keeps the main event of a complex event
 * together with its child count, all in SQLite tables. A property is written as one record with
 * its events serialised to bytes, and each record read back is rebuilt by a single converter. The
 * list lookups only build a condition and its bound values, then go through one shared query
 * routine that turns rows into properties and can leave out unreadable ones. Failures give
 * nullopt, null or false, with the reason in the error argument where one is set.
 */
#include "analytics/measurement/conditional.h"

#include "analytics/base/errors.h"
#include "analytics/base/monitor.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kName = "name";
constexpr const char* kOrigin = "origin";
constexpr const char* kValue = "value";
constexpr const char* kCreation = "creation_timestamp";
constexpr const char* kActive = "active";
constexpr const char* kTimeout = "trigger_timeout";
constexpr const char* kTriggered = "triggered_timestamp";
constexpr const char* kTTL = "time_to_live";
constexpr const char* kTriggerName = "trigger_event_name";
constexpr const char* kTimedOutEvent = "timed_out_event";
constexpr const char* kTriggeredEvent = "triggered_event";
constexpr const char* kExpiredEvent = "expired_event";
constexpr const char* kEventID = "event_id";
constexpr const char* kChildren = "children_to_process";
constexpr const char* kMainEvent = "main_event";

// The abs makes a clock set backwards count as elapsed time too. With a creation time of 1000 and
// a timeout of 60, the row is timed out at 1061 and also at 939, but not at 1060.
constexpr const char* kTimedOutCondition = "active=0 and abs(? - creation_timestamp) > trigger_timeout";
constexpr const char* kExpiredCondition = "active=1 and abs(? - triggered_timestamp) > time_to_live";
// Uses <= where the timed out condition uses >, so at one given time a row cannot match both. The
// event name is bound first and the time second.
constexpr const char* kTriggeredCondition =
    "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout";
// There is no wildcard, so the whole origin has to match. LIKE ignores the case of ASCII letters
// by default in SQLite.
constexpr const char* kOriginCondition = "origin LIKE ? ESCAPE '!'";
// The || binds tighter than LIKE, so the % is joined to the bound text before matching. It stays
// outside the escaped value and keeps its meaning as a wildcard.
constexpr const char* kPrefixCondition = "name LIKE ? || '%' ESCAPE '!'";
constexpr const char* kAllCondition = "1 == 1";
// SELECT * does not return SQLite's implicit rowid, so it is asked for by name.
constexpr const char* kSelectPrefix = "SELECT rowid, * FROM conditional_properties WHERE ";
constexpr const char* kMainEventQuery = "SELECT * FROM main_event_params WHERE event_id=? LIMIT 1";
constexpr const char* kMainEventCondition = "event_id=?";

constexpr const char* kNilProperty = "Received empty conditional user property for getting dictionary representation";
constexpr const char* kEmptyPropertyName =
    "Received conditional user property with empty name for getting dictionary representation";
constexpr const char* kEmptyPropertyOrigin =
    "Received conditional user property with empty origin for getting dictionary representation";
constexpr const char* kNilPropertyValue =
    "Received conditional user property with nil value for getting dictionary representation";
constexpr const char* kEmptyTriggerName =
    "Received nil/empty event name for querying triggered conditional user properties";
constexpr const char* kEmptyCondition = "Received empty condition for querying a conditional user property";
constexpr const char* kNotData = "Failed to convert data to an event. Data must be a NSData instance";
constexpr const char* kParseFailed = "Failed to parse event from data";
constexpr const char* kInitFailed = "Failed to initialize event from proto data";
constexpr const char* kSkippedRow = "Skipping conditional user property whose stored event cannot be read. Name";
constexpr const char* kNilMainEvent = "Received nil main event";
constexpr const char* kNoMainBlob = "Cannot create the main event blob";
constexpr const char* kMainBlobNil = "Main event blob is nil in database";
constexpr const char* kNoChildren = "Complex event does not have children count in database";

// A column that is missing, nil or a null object is treated the same. A false result also means
// that row.at() will find the column, which the readers below rely on.
bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

// The caller's text as a literal LIKE pattern under ESCAPE '!'.
std::string likeLiteral(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The escape character has to be escaped as well, or a '!' in the text would be taken as the
    // start of an escape. The text 50%_a! becomes 50!%!_a!!.
    if (c == '!' || c == '%' || c == '_') out += '!';
    out += c;
  }
  return out;
}

// The SQL conditions subtract stored timestamps from this value and compare the result with the
// timeouts, so all of them must be in the clock's unit.
double now() { return platform::Clock::current()->now(); }

// Rows in SQLite's order. `skipUnreadable`: a row whose stored event cannot be read is left out with a
// line instead of failing the whole list.
std::optional<MSRConditionalUserProperties> query(MSRDatabase& database, const std::string& condition,
                                                  const platform::Array& values, bool skipUnreadable, Error* error) {
  // An empty condition would leave the SQL ending in WHERE. Callers that want every row must say
  // so with a condition that is true.
  if (condition.empty()) {
    MSRSetOutError(error, 1, kEmptyCondition);
    return std::nullopt;
  }
  // The condition becomes part of the SQL text as it stands, while the values are bound to its ?
  // marks in order. A failed query gives nullopt; a query that matches nothing gives an empty
  // list.
  auto rows = database.sqliteStore()->recordsForQuery(kSelectPrefix + condition, values, error);
  if (!rows) return std::nullopt;
  MSRConditionalUserProperties out;
  for (const MSRRecord& row : *rows) {
    // Kept apart from the caller's error so that a skipped row does not leave an error behind on a
    // list that succeeds.
    Error rowError;
    auto property = MSRConditionalUserPropertyFromDictionary(&row, &rowError);
    if (property) {
      out.push_back(std::move(*property));
      continue;
    }
    if (!skipUnreadable) {
      if (error) *error = rowError;
      return std::nullopt;
    }
    // The name is checked for null first because a row that failed to convert may lack it.
    MSRMonitor::shared().logWithLevel(1, 12060, kSkippedRow,
                                      isNull(row, kName) ? Value() : Value(row.at(kName).stringValue()));
  }
  return out;
}

}  // namespace

// Callers must allow for nullopt, and both uses below test the result before storing it.
std::optional<platform::Data> MSREventProtoData(const MSREvent& event) { return event.protoEvent()->protoBuffer(); }

// The value must hold data, the data must parse, and the parsed message must make an event. Each
// step has its own message under code 2, and a failure at any of them returns null.
std::shared_ptr<MSREvent> MSREventFromData(const Value& data, Error* error) {
  if (!data.isData()) {
    MSRSetOutError(error, 2, kNotData);
    return nullptr;
  }
  auto proto = MSRPBEvent::initWithBuffer(data.asData());
  if (!proto) {
    MSRSetOutError(error, 2, kParseFailed);
    return nullptr;
  }
  auto event = MSREvent::initWithEventProto(*proto);
  if (!event) MSRSetOutError(error, 2, kInitFailed);
  return event;
}

// A null row gives nullopt without touching the error. Missing text columns become empty strings
// and missing numbers become 0, so only a stored event that cannot be read makes a present row
// fail.
std::optional<MSRConditionalUserProperty> MSRConditionalUserPropertyFromDictionary(const MSRRecord* row,
                                                                                   Error* error) {
  if (!row) return std::nullopt;
  auto text = [&](const char* c) { return isNull(*row, c) ? std::string() : row->at(c).stringValue(); };
  auto number = [&](const char* c) { return isNull(*row, c) ? 0.0 : row->at(c).doubleValue(); };
  MSRConditionalUserProperty p;
  p.name = text(kName);
  p.origin = text(kOrigin);
  // A null column leaves the value empty. Such a property can be read, but the update function
  // refuses to write it back.
  p.value = isNull(*row, kValue) ? nullptr : MSRValue::valueFromObject(row->at(kValue));
  p.triggerTimeout = number(kTimeout);
  p.timeToLive = number(kTTL);
  p.triggerEventName = text(kTriggerName);
  struct Slot {
    const char* column;
    std::shared_ptr<MSREvent>* event;
  };
  // Each slot pairs a column with the address of a member of p, so one loop fills all three
  // events. A null column is no failure and leaves that event empty.
  for (Slot s : {Slot{kTriggeredEvent, &p.triggeredEvent}, Slot{kTimedOutEvent, &p.timedOutEvent},
                 Slot{kExpiredEvent, &p.expiredEvent}}) {
    if (isNull(*row, s.column)) continue;
    Error eventError;
    *s.event = MSREventFromData(row->at(s.column), &eventError);
    if (!*s.event) {
      if (error) *error = eventError;
      return std::nullopt;
    }
  }
  p.active = !isNull(*row, kActive) && row->at(kActive).longLongValue() != 0;
  p.creationTimestamp = number(kCreation);
  p.triggeredTimestamp = number(kTriggered);
  return p;
}

// Gives nullopt both when the lookup fails and when no row has the name. In the second case no
// error is set here, so callers tell the two apart by the error.
std::optional<MSRConditionalUserProperty> conditionalUserPropertyWithName(MSRDatabase& database,
                                                                          const std::string& name, Error* error) {
  auto found = database.dataTypesFromTableWithName<MSRConditionalUserProperty>(
      kMSRTableConditionalProperties, kName, Value(name), error,
      [](const MSRRecord& row, Error* e) { return MSRConditionalUserPropertyFromDictionary(&row, e); });
  if (!found || found->empty()) return std::nullopt;
  return found->front();
}

// All checks come before the record is built, so a refused property leaves the table untouched.
// Name, origin and value are required; the trigger name and the three events are optional.
bool updateConditionalUserProperty(MSRDatabase& database, const MSRConditionalUserProperty* p, Error* error) {
  if (!p) {
    MSRSetOutError(error, 3, kNilProperty);
    return false;
  }
  if (p->name.empty()) {
    MSRSetOutError(error, 3, kEmptyPropertyName);
    return false;
  }
  if (p->origin.empty()) {
    MSRSetOutError(error, 3, kEmptyPropertyOrigin);
    return false;
  }
  if (!p->value) {
    MSRSetOutError(error, 3, kNilPropertyValue);
    return false;
  }
  // The active flag is stored as exactly 0 or 1 because the SQL conditions compare it with those
  // numbers.
  MSRRecord row{{kName, Value(p->name)},
                {kOrigin, Value(p->origin)},
                {kValue, MSRObjectFromValue(*p->value)},
                {kCreation, Value(p->creationTimestamp)},
                {kActive, Value(static_cast<long long>(p->active ? 1 : 0))},
                {kTimeout, Value(p->triggerTimeout)},
                {kTriggered, Value(p->triggeredTimestamp)},
                {kTTL, Value(p->timeToLive)}};
  // An empty trigger name is left out of the record rather than stored as an empty string. The
  // reader turns a null column back into an empty name.
  if (!p->triggerEventName.empty()) row[kTriggerName] = Value(p->triggerEventName);
  struct Slot {
    const char* column;
    const std::shared_ptr<MSREvent>* event;
  };
  for (Slot s : {Slot{kTriggeredEvent, &p->triggeredEvent}, Slot{kTimedOutEvent, &p->timedOutEvent},
                 Slot{kExpiredEvent, &p->expiredEvent}}) {
    if (!*s.event) continue;
    if (auto bytes = MSREventProtoData(**s.event)) row[s.column] = Value(std::move(*bytes));
  }
  // The name alone is the key, and the origin plays no part in it. The row limit of the table is
  // handed on with the record.
  return database.upsertDataType(row, kMSRTableConditionalProperties, kName, Value(p->name),
                                 kMSRConditionalPropertiesRowLimit, error);
}

// Selects by name only, matching the key used for updates.
bool deleteConditionalUserPropertyWithName(MSRDatabase& database, const std::string& name, Error* error) {
  return database.sqliteStore()->deleteRecordFromTableWithName(kMSRTableConditionalProperties, kName, Value(name),
                                                               error);
}

// Covers properties that are still inactive and whose wait for a trigger has run out. Rows with an
// unreadable event are logged and left out.
std::optional<MSRConditionalUserProperties> timedOutConditionalUserPropertiesWithError(MSRDatabase& database,
                                                                                      Error* error) {
  return query(database, kTimedOutCondition, {Value(now())}, true, error);
}

// Covers active properties, measured from the time they were triggered and not from their
// creation.
std::optional<MSRConditionalUserProperties> expiredConditionalUserPropertiesWithError(MSRDatabase& database,
                                                                                     Error* error) {
  return query(database, kExpiredCondition, {Value(now())}, true, error);
}

std::optional<MSRConditionalUserProperties> triggeredConditionalUserPropertiesWithEventName(
    MSRDatabase& database, const std::string& eventName, Error* error) {
  // An empty name is refused as a caller's mistake instead of being run as a search.
  if (eventName.empty()) {
    MSRSetOutError(error, 1, kEmptyTriggerName);
    return std::nullopt;
  }
  // The order of the values must follow the ? marks in the condition: name, then time.
  return query(database, kTriggeredCondition, {Value(eventName), Value(now())}, true, error);
}

// An empty prefix or origin means no restriction on that column, and with both empty every row is
// selected. Both texts are escaped, so a % or _ in them matches only itself.
std::optional<MSRConditionalUserProperties> conditionalUserPropertiesWithPrefix(MSRDatabase& database,
                                                                               const std::string& prefix,
                                                                               const std::string& origin,
                                                                               Error* error) {
  std::string condition;
  platform::Array values;
  if (!origin.empty()) {
    condition = kOriginCondition;
    values.push_back(Value(likeLiteral(origin)));
  }
  if (!prefix.empty()) {
    // Each value is pushed together with its condition, which keeps the two in the same order.
    // Origin "app" and prefix "ab_" give the origin test, AND, the prefix test, with the values
    // "app" and "ab!_".
    condition += (condition.empty() ? "" : " AND ") + std::string(kPrefixCondition);
    values.push_back(Value(likeLiteral(prefix)));
  }
  // The query routine rejects an empty condition, so a test that holds for every row stands in for
  // it.
  if (condition.empty()) condition = kAllCondition;
  return query(database, condition, values, true, error);
}

// The condition is SQL text from the caller, and the values must match its ? marks in number and
// order. Variable text belongs in the values.
std::optional<MSRConditionalUserProperties> conditionalUserPropertiesWithCondition(
    MSRDatabase& database, const std::string& condition, const platform::Array& parameterValues, Error* error) {
  return query(database, condition, parameterValues, true, error);
}

// Stores the event's bytes, its ID and the child count in one record, so that the lookup below can
// return them as a pair.
bool updateComplexEventForAudienceEvaluationWithEventID(MSRDatabase& database, std::int64_t eventID,
                                                        std::int64_t childEventCount,
                                                        const std::shared_ptr<MSREvent>& mainEvent, Error* error) {
  // The event is typed here, so "not a MSREvent" cannot arise.
  if (!mainEvent) {
    MSRSetOutError(error, 1, kNilMainEvent);
    return false;
  }
  auto bytes = MSREventProtoData(*mainEvent);
  // Zero bytes are refused like a failed serialisation, so an empty blob is not stored as a main
  // event.
  if (!bytes || bytes->empty()) {
    MSRSetOutError(error, 1, kNoMainBlob);
    return false;
  }
  MSRRecord row{{kMainEvent, Value(std::move(*bytes))},
                {kEventID, Value(static_cast<long long>(eventID))},
                {kChildren, Value(static_cast<long long>(childEventCount))}};
  return database.sqliteStore()->upsertRecord(row, kMSRTableMainEventParams, error);
}

std::optional<std::pair<std::shared_ptr<MSREvent>, std::int64_t>> mainEventAndChildCountPairWithEventID(
    MSRDatabase& database, std::int64_t eventID, Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kMainEventQuery, {Value(static_cast<long long>(eventID))}, error);
  // A failed query and an ID without a row both give nullopt. For the missing row no error is set
  // here, which lets a caller see that nothing was stored.
  if (!rows || rows->empty()) return std::nullopt;
  const MSRRecord& row = rows->front();
  // The parse error is dropped on purpose with a null argument: a missing blob and an unreadable
  // one are both reported with the single message below.
  auto event = isNull(row, kMainEvent) ? nullptr : MSREventFromData(row.at(kMainEvent), nullptr);
  if (!event) {
    MSRSetOutError(error, 3, kMainBlobNil);
    return std::nullopt;
  }
  // A missing count is an error and is not read as 0, since 0 would look like a real count of
  // children.
  if (isNull(row, kChildren)) {
    MSRSetOutError(error, 3, kNoChildren);
    return std::nullopt;
  }
  return std::make_pair(event, row.at(kChildren).longLongValue());
}

// Success means that the store returned a result at all. The value inside it is not looked at, so
// this function does not tell a caller whether a row was there.
bool deleteComplexEventForAudienceEvaluationWithEventID(MSRDatabase& database, std::int64_t eventID, Error* error) {
  return database.sqliteStore()
      ->deleteRecordsFromTableWithName(kMSRTableMainEventParams, kMainEventCondition,
                                       {Value(static_cast<long long>(eventID))}, error)
      .has_value();
}

}  // namespace analytics
