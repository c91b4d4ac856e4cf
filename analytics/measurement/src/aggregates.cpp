/*
 * Converts stored event counters and user properties between database rows and objects, and runs
 * the count, lookup and save queries over them. Reads pass through the two FromDictionary
 * functions, which fill in defaults for null columns and return null for a row that can't become
 * an object; the loader lambdas turn that null into nullopt for the database. Saves check the
 * required fields first, then build a row and upsert it under its name. Increments change only the
 * object in memory, so a new count reaches the table when updateEventAggregates is next called
 * with that object.
 */
#include "analytics/measurement/aggregates.h"

#include <limits>

#include "analytics/base/categories.h"
#include "analytics/base/errors.h"
#include "analytics/base/monitor.h"
#include "analytics/values/validator.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;

constexpr const char* kNegativeCount = "Failed to create event aggregates object. Received negative count.";
constexpr const char* kLifetimeOverflow = "Lifetime count overflow. Lifetime count reset to 0.";
constexpr const char* kBundleOverflow = "Bundle count overflow. Bundle count reset to 0.";
constexpr const char* kSessionOverflow = "Session count overflow. Session count reset to 0.";
constexpr const char* kNilAggregates = "Received empty event aggregates object for getting dictionary representation";
constexpr const char* kEmptyAggregatesName =
    "Received event aggregates object with empty name for getting dictionary representation";
constexpr const char* kEmptyOrigin = "Received empty user property origin for count query";
constexpr const char* kEmptyName = "Received empty user property name for exists query";
constexpr const char* kEmptyRow = "Received empty dictionary for getting user property";
constexpr const char* kNilAttribute = "Received empty user property for getting dictionary representation";
constexpr const char* kEmptyAttributeOrigin =
    "Received user property with empty origin for getting dictionary representation";
constexpr const char* kEmptyAttributeName = "Received user property with empty name for getting dictionary representation";
constexpr const char* kEmptyString = "Received empty string value for user property";

// With "!" as the escape character, `!_%` matches names that start with a literal underscore, so
// "_x" is left out and "purchase" is counted. An unescaped `_%` would match every non-empty name
// and leave almost nothing to count.
constexpr const char* kPublicEventCountQuery = "SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'";
constexpr const char* kPublicAttributeCountQuery =
    "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'";
constexpr const char* kOriginCountQuery = "SELECT count(1) FROM user_attributes WHERE origin = ?";
// EXISTS gives one row holding 0 or 1 whether or not the name is stored, so an absent name can be
// told from a failed query.
constexpr const char* kContainsQuery = "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)";
// "_" is a wildcard in LIKE: escaped, so "xltvyz" does not pass for a lifetime-value name.
constexpr const char* kLifetimeValueQuery =
    "SELECT * FROM user_attributes WHERE name LIKE ? ESCAPE '!' ORDER BY set_timestamp DESC";
// Matches "_ltv_" followed by anything: "_ltv_USD" passes, "_ltvUSD" does not.
constexpr const char* kLifetimeValuePattern = "!_ltv!_%";

// Readers and writers share these column names. A name that matched no column would not fail on
// reading: it would count as null and quietly give the default.
constexpr const char* kName = "name";
constexpr const char* kLifetime = "lifetime_count";
constexpr const char* kBundle = "current_bundle_count";
constexpr const char* kSession = "current_session_count";
constexpr const char* kLastFire = "last_fire_timestamp";
constexpr const char* kLastBundled = "last_bundled_timestamp";
constexpr const char* kComplexID = "last_sampled_complex_event_id";
constexpr const char* kSamplingRate = "last_sampling_rate";
constexpr const char* kExempt = "last_exempt_from_sampling";
constexpr const char* kBundledDay = "last_bundled_day";
constexpr const char* kOrigin = "origin";
constexpr const char* kValue = "value";
constexpr const char* kSetTimestamp = "set_timestamp";

// Treats an absent column, a nil value and a null object alike. Callers ask this before row.at(),
// which needs the column to be there.
bool isNull(const MSRRecord& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() || it->second.isNil() || it->second.isNullObject();
}

// +1, wrapping INT32_MAX to 0 with the line.
void increment(std::int32_t& count, std::int64_t code, const char* message) {
  // Tested before adding, so 2147483647 becomes 0 and is logged, while 2147483646 still goes up to
  // 2147483647 without a log.
  if (count == std::numeric_limits<std::int32_t>::max()) {
    count = 0;
    MSRMonitor::shared().logWithLevel(5, code, message);
    return;
  }
  // Adding in unsigned arithmetic avoids signed overflow, which is undefined in C++. The maximum
  // has already returned above, so 41 simply becomes 42.
  count = static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

// Runs a query whose answer is a single number. nullopt means the store gave no number, which
// callers must keep apart from a count of 0.
std::optional<std::int64_t> count(MSRDatabase& database, const char* query, const platform::Array& values,
                                  Error* error) {
  auto n = database.sqliteStore()->numberForQuery(query, values, error);
  if (!n) return std::nullopt;
  return n->longLongValue();
}

}  // namespace

// Gives either a complete object or null. A name the validator rejects returns null with no log
// from this function; a negative count is logged first, and zero is accepted. Fields that are not
// parameters, such as the last bundled time, keep their class defaults until a setter is called.
std::shared_ptr<MSREventAggregates> MSREventAggregates::init(const std::string& name, std::int32_t lifetimeCount,
                                                             std::int32_t currentBundleCount,
                                                             std::int32_t currentSessionCount,
                                                             double lastFireTimestamp) {
  std::int64_t failure = 0;
  if (!MSRDataTypeValidator::isValidInternalEventName(Value(name), &failure)) return nullptr;
  if (lifetimeCount < 0 || currentBundleCount < 0 || currentSessionCount < 0) {
    MSRMonitor::shared().logWithLevel(5, 17000, kNegativeCount);
    return nullptr;
  }
  std::shared_ptr<MSREventAggregates> a(new MSREventAggregates());
  a->name_ = name;
  a->lifetimeCount_ = lifetimeCount;
  a->currentBundleCount_ = currentBundleCount;
  a->currentSessionCount_ = currentSessionCount;
  a->lastFireTimestamp_ = lastFireTimestamp;
  return a;
}

// The three counters wrap independently, and the separate codes tell the log reader which one was
// reset.
void MSREventAggregates::incrementLifetimeCount() { increment(lifetimeCount_, 17001, kLifetimeOverflow); }
void MSREventAggregates::incrementCurrentBundleCount() { increment(currentBundleCount_, 17002, kBundleOverflow); }
void MSREventAggregates::incrementCurrentSessionCount() { increment(currentSessionCount_, 17003, kSessionOverflow); }

// Rebuilds an object from a row through init, so a stored row has to pass the same name and count
// checks as a new object; one with a negative count gives null. The remaining columns are applied
// afterwards with setters.
std::shared_ptr<MSREventAggregates> MSREventAggregatesFromDictionary(const MSRRecord& row) {
  // Reads 64 bits and narrows to 32, so the stored number is expected to fit.
  auto int32At = [&](const char* column, std::int32_t fallback) {
    return isNull(row, column) ? fallback : static_cast<std::int32_t>(row.at(column).longLongValue());
  };
  if (isNull(row, kName)) return nullptr;
  auto a = MSREventAggregates::init(row.at(kName).stringValue(), int32At(kLifetime, 0), int32At(kBundle, 0),
                                    int32At(kSession, 0), isNull(row, kLastFire) ? 0 : row.at(kLastFire).doubleValue());
  if (!a) return nullptr;
  a->setLastBundledTimestamp(isNull(row, kLastBundled) ? 0 : row.at(kLastBundled).doubleValue());
  // An absent ID stays unset instead of becoming 0, because 0 would look like a real ID.
  if (!isNull(row, kComplexID)) a->setLastSampledComplexEventID(row.at(kComplexID).longLongValue());
  // A row without a rate gets 1, unlike the other numeric columns, which fall back to 0.
  a->setLastSamplingRate(int32At(kSamplingRate, 1));
  a->setLastExemptFromSampling(int32At(kExempt, 0) != 0);
  a->setLastBundledDay(int32At(kBundledDay, 0));
  return a;
}

std::optional<std::int64_t> publicEventCount(MSRDatabase& database, Error* error) {
  return count(database, kPublicEventCountQuery, {}, error);
}

// Failure is nullopt and an empty table is an empty list. The lambda ignores its error argument
// because converting an event row sets no error of its own.
std::optional<std::vector<std::shared_ptr<MSREventAggregates>>> allEventAggregates(MSRDatabase& database,
                                                                                   Error* error) {
  return database.allDataTypesFromTableWithName<std::shared_ptr<MSREventAggregates>>(
      kMSRTableEvents, kMSREventsRowLimit, error,
      [](const MSRRecord& row, Error*) -> std::optional<std::shared_ptr<MSREventAggregates>> {
        auto a = MSREventAggregatesFromDictionary(row);
        if (!a) return std::nullopt;
        return a;
      });
}

// Null covers both a failed query and a name that isn't stored; a caller that must tell them apart
// has to look at the error.
std::shared_ptr<MSREventAggregates> eventAggregatesWithName(MSRDatabase& database, const std::string& name,
                                                            Error* error) {
  auto found = database.dataTypesFromTableWithName<std::shared_ptr<MSREventAggregates>>(
      kMSRTableEvents, kName, Value(name), error,
      [](const MSRRecord& row, Error*) -> std::optional<std::shared_ptr<MSREventAggregates>> {
        auto a = MSREventAggregatesFromDictionary(row);
        if (!a) return std::nullopt;
        return a;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

// Refuses a null object with code 3 and an empty name with code 1, before the database is touched.
// The name is the row's key, so a row without one could not be addressed.
bool updateEventAggregates(MSRDatabase& database, const MSREventAggregates* a, Error* error) {
  if (!a) {
    MSRSetOutError(error, 3, kNilAggregates);
    return false;
  }
  if (a->name().empty()) {
    MSRSetOutError(error, 1, kEmptyAggregatesName);
    return false;
  }
  MSRRecord row{{kName, Value(a->name())},
                {kLifetime, Value(a->lifetimeCount())},
                {kBundle, Value(a->currentBundleCount())},
                {kSession, Value(a->currentSessionCount())},
                {kLastFire, Value(a->lastFireTimestamp())},
                {kLastBundled, Value(a->lastBundledTimestamp())},
                {kSamplingRate, Value(a->lastSamplingRate())},
                {kExempt, Value(static_cast<long long>(a->lastExemptFromSampling() ? 1 : 0))},
                {kBundledDay, Value(a->lastBundledDay())}};
  // The column is left out of the row when there is no ID, since a 0 written here would be read
  // back as an ID.
  if (auto id = a->lastSampledComplexEventID()) row[kComplexID] = Value(static_cast<long long>(*id));
  return database.upsertDataType(row, kMSRTableEvents, kName, Value(a->name()), kMSREventsRowLimit, error);
}

// Resets one column in all rows of the events table. Objects loaded earlier still hold their old
// session count, and saving one afterwards would write that count back.
bool clearCurrentSessionCounts(MSRDatabase& database, Error* error) {
  return database.sqliteStore()->updateAllRecordsInTableWithName(kMSRTableEvents, kSession, Value(0), error);
}

// A null row sets error code 3. A row with a null or unconvertible value also gives null, but this
// function sets no error for it, so null with a clear error is possible.
std::shared_ptr<MSRUserAttribute> MSRUserAttributeFromDictionary(const MSRRecord* row, Error* error) {
  if (!row) {
    MSRSetOutError(error, 3, kEmptyRow);
    return nullptr;
  }
  double set = isNull(*row, kSetTimestamp) ? 0 : row->at(kSetTimestamp).doubleValue();
  auto value = isNull(*row, kValue) ? nullptr : MSRValue::valueFromObject(row->at(kValue));
  if (!value) return nullptr;
  // A null origin or name is handed on as an empty string, leaving it to MSRUserAttribute::init to
  // accept or refuse it.
  std::string origin = isNull(*row, kOrigin) ? std::string() : row->at(kOrigin).stringValue();
  std::string name = isNull(*row, kName) ? std::string() : row->at(kName).stringValue();
  return MSRUserAttribute::init(origin, name, value, set);
}

std::optional<std::int64_t> publicUserAttributeCount(MSRDatabase& database, Error* error) {
  return count(database, kPublicAttributeCountQuery, {}, error);
}

// An empty origin is refused with code 1 and nullopt rather than being reported as a count of 0.
std::optional<std::int64_t> userAttributeCountForOrigin(MSRDatabase& database, const std::string& origin,
                                                        Error* error) {
  if (origin.empty()) {
    MSRSetOutError(error, 1, kEmptyOrigin);
    return std::nullopt;
  }
  return count(database, kOriginCountQuery, {Value(origin)}, error);
}

// Has three outcomes: true, false, and nullopt for an empty name or a failed query. Testing the
// returned optional itself only says whether the query worked; the answer is the value inside it.
std::optional<bool> containsUserAttributeWithName(MSRDatabase& database, const std::string& name, Error* error) {
  if (name.empty()) {
    MSRSetOutError(error, 1, kEmptyName);
    return std::nullopt;
  }
  auto n = count(database, kContainsQuery, {Value(name)}, error);
  if (!n) return std::nullopt;
  return *n != 0;
}

// As with events, null means either not found or failed. Here the row conversion receives the
// error too, so it can report a cause.
std::shared_ptr<MSRUserAttribute> userAttributeWithName(MSRDatabase& database, const std::string& name, Error* error) {
  auto found = database.dataTypesFromTableWithName<std::shared_ptr<MSRUserAttribute>>(
      kMSRTableUserAttributes, kName, Value(name), error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRUserAttribute>> {
        auto a = MSRUserAttributeFromDictionary(&row, e);
        if (!a) return std::nullopt;
        return a;
      });
  if (!found || found->empty()) return nullptr;
  return found->front();
}

// Returns the matching properties with the latest set time first, an order that comes from the
// query. It is all or nothing: a single row that can't be converted discards the ones already
// collected.
std::optional<std::vector<std::shared_ptr<MSRUserAttribute>>> allLifetimeValueUserAttributes(MSRDatabase& database,
                                                                                             Error* error) {
  auto rows = database.sqliteStore()->recordsForQuery(kLifetimeValueQuery, {Value(kLifetimeValuePattern)}, error);
  if (!rows) return std::nullopt;
  std::vector<std::shared_ptr<MSRUserAttribute>> out;
  for (const MSRRecord& row : *rows) {
    auto a = MSRUserAttributeFromDictionary(&row, error);
    if (!a) return std::nullopt;
    out.push_back(std::move(a));
  }
  return out;
}

// The row limit applies to the load, before internal names are dropped, so the filtered list can
// be shorter than the limit even when the table holds more public rows.
std::optional<std::vector<std::shared_ptr<MSRUserAttribute>>> userAttributesIncludingInternal(
    MSRDatabase& database, bool includingInternal, Error* error) {
  auto all = database.allDataTypesFromTableWithName<std::shared_ptr<MSRUserAttribute>>(
      kMSRTableUserAttributes, kMSRUserAttributesRowLimit, error,
      [](const MSRRecord& row, Error* e) -> std::optional<std::shared_ptr<MSRUserAttribute>> {
        auto a = MSRUserAttributeFromDictionary(&row, e);
        if (!a) return std::nullopt;
        return a;
      });
  // A failed load comes back as nullopt in this mode, but as an empty list when internal names are
  // left out, so there the error is what signals failure.
  if (includingInternal) return all;
  std::vector<std::shared_ptr<MSRUserAttribute>> out;
  if (!all) return out;
  const platform::Dictionary& reserved = MSRInternalUserPropertyNameMap();
  for (auto& a : *all) {
    const std::string& n = a->name();
    // The empty check protects n[0]. A leading underscore drops names such as "_ltv_USD"; the next
    // line drops reserved prefixes and exact reserved names that have no underscore.
    if (!n.empty() && n[0] == '_') continue;
    if (MSRDataTypeValidator::hasReservedPrefixes(n) || reserved.contains(n)) continue;
    out.push_back(a);
  }
  return out;
}

// The checks run in a fixed order (object, origin, name, value) and the first failure decides the
// code and message. Nothing is written unless all of them pass.
bool updateUserAttribute(MSRDatabase& database, const MSRUserAttribute* a, Error* error) {
  if (!a) {
    MSRSetOutError(error, 3, kNilAttribute);
    return false;
  }
  if (a->origin().empty()) {
    MSRSetOutError(error, 3, kEmptyAttributeOrigin);
    return false;
  }
  if (a->name().empty()) {
    MSRSetOutError(error, 1, kEmptyAttributeName);
    return false;
  }
  // A missing value and an empty string are refused with the same message. A string value that
  // yields no text counts as empty, while a number is accepted even when it is 0.
  if (!a->value() || (a->value()->isString() && a->value()->stringValue().value_or("").empty())) {
    MSRSetOutError(error, 1, kEmptyString);
    return false;
  }
  MSRRecord row{{kOrigin, Value(a->origin())},
                {kName, Value(a->name())},
                {kValue, MSRObjectFromValue(*a->value())},
                {kSetTimestamp, Value(a->lastSetTimestamp())}};
  // The key is the name alone. The origin is only a column, so the same name set under another
  // origin addresses the same row.
  return database.upsertDataType(row, kMSRTableUserAttributes, kName, Value(a->name()), kMSRUserAttributesRowLimit,
                                 error);
}

bool deleteUserAttributeWithName(MSRDatabase& database, const std::string& name, Error* error) {
  return database.sqliteStore()->deleteRecordFromTableWithName(kMSRTableUserAttributes, kName, Value(name), error);
}

}  // namespace analytics
