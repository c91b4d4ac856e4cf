/*
 * Evaluates audience filters against events and user properties, and keeps the outcome per
 * audience as two bitsets: status, for filters that have been evaluated, and results, for those
 * that were true. A name leads to its kept filter rows, and evaluateRows then updates the bits in
 * memory and saves the changed audiences together. The other methods replace the filter
 * definitions, prepare results for upload while moving current results to previous, and clear
 * session-scoped bits. Rows and bits held in memory count as current only while the table's change
 * mark is the same, so writes to those tables must move it.
 */
#include "analytics/measurement/audience.h"

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/config/remote_config.h"
#include "analytics/measurement/audience_validation.h"
#include "analytics/measurement/evaluation.h"
#include "analytics/measurement/filters.h"
#include "analytics/messages/accessors.h"
#include "analytics/values/names.h"

namespace analytics {
namespace {

using platform::Error;
using platform::Value;
using Words = std::vector<std::uint64_t>;

constexpr const char* kQueryEventFilters =
    "Unable to query event filters for event. Event will not be evaluated. Event name, error";
constexpr const char* kQueryResultEvent =
    "Unable to query filter result for audience. Event will not be evaluated. Event name, error";
constexpr const char* kSaveEvent =
    "Unable to save updated Audience filter results. Event will not be evaluated. Event name, error";
constexpr const char* kQueryPropertyFilters =
    "Unable to query property filters for property. Property will not be evaluated. Property name, error";
constexpr const char* kQueryResultProperty =
    "Unable to query filter result for audience. Property will not be evaluated. Property name, error";
constexpr const char* kSaveProperty =
    "Unable to save updated Audience filter results. User property will not be evaluated. User property name, error";
constexpr const char* kTooManyAudiences =
    "Configuration contains too many audiences. Audiences will not be saved. Audience count";
constexpr const char* kInvalidAudience = "Audience definition is invalid. Audience will not be saved. Audience, error";
constexpr const char* kDeleteEventFilters =
    "Unable to delete existing Audience event filters. Audiences will not be saved. Error";
constexpr const char* kDeletePropertyFilters =
    "Unable to delete existing Audience user property filters. Audiences will not be saved. Error";
constexpr const char* kSaveEventFilters = "Unable to save Audience event filters. Audiences will not be saved. Error";
constexpr const char* kSavePropertyFilters =
    "Unable to save Audience user property filters. Audiences will not be saved. Error";
constexpr const char* kQueryResultsPrune = "Unable to query Audience filter results. Audiences will not be saved. Error";
constexpr const char* kTooManyResults =
    "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter result count, max filter "
    "result count";
constexpr const char* kQueryAudienceIDs = "Unable to query current Audience IDs. Audiences will not be saved. Error";
constexpr const char* kDeleteStale = "Unable to delete stale Audience filter results. Audiences will not be saved. Error";
constexpr const char* kQueryResultsBundle =
    "Unable to query Audience filter results. Audience results will not be bundled. Error";
constexpr const char* kCurrentNil = "Current result data is nil. Audience result will not be bundled. Audience ID";
constexpr const char* kStatusZero = "Current result status is 0. Audience result will not be bundled. Audience ID";
constexpr const char* kSaveBundle =
    "Unable to save updated Audience filter results. Audience results will not be bundled. Error";
constexpr const char* kMissingArrays =
    "Audience filter result is non-nil and is missing status or results array. Audience result will not be bundled. "
    "Audience ID, result data";
constexpr const char* kNanoConversion = "Could not convert user property from nano format.";
constexpr const char* kQuerySessionScoped =
    "Unable to query all session scoped filters. Session scoped results will not be cleared. Error";
constexpr const char* kQueryResultsSession =
    "Unable to query all filter results. Session scoped results will not be cleared. Error";
constexpr const char* kDeleteSession = "Unable to delete filter results. Session scoped results will not be cleared. Error";
constexpr const char* kUpdateSession = "Unable to update filter results. Session scoped results will not be cleared. Error";

void log(std::int64_t level, std::int64_t code, const char* message, Value c1) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1);
}
void log(std::int64_t level, std::int64_t code, const char* message, Value c1, Value c2) {
  MSRMonitor::shared().logWithLevel(level, code, message, c1, c2);
}

// Absent and empty bytes both give null, and callers also test for null after decoding, so to them
// a row without results and a row that can't be decoded look the same unless they check the bytes
// themselves.
std::shared_ptr<MSRPBResultData> decodeResult(const std::optional<platform::Data>& bytes) {
  if (!bytes || bytes->empty()) return nullptr;
  return MSRPBResultData::initWithBuffer(*bytes);
}

// An array that isn't set gives an empty vector, so callers detect damage with empty().
Words words(const MSRPBResultData& data, int field) {
  Words out;
  for (const Value& v : MSRPBGetArray(data, field).value_or(platform::Array{})) out.push_back(v.unsignedLongLongValue());
  return out;
}

platform::Array wordValues(const Words& w) {
  platform::Array out;
  // On some platforms uint64_t is not the same type as unsigned long long; the cast keeps the
  // choice of Value constructor the same everywhere.
  for (std::uint64_t x : w) out.push_back(Value(static_cast<unsigned long long>(x)));
  return out;
}

// Out-of-range filters read as clear: when only word 0 is stored, a filter that falls in word 1
// gives false. The index is used only after the sign and size tests, so a negative ID never
// reaches the vector.
bool bitSet(const Words& w, std::int32_t filterID) {
  auto index = static_cast<std::size_t>(MSRFilterBitWordIndex(filterID));
  return filterID >= 0 && index < w.size() && ((w[index] >> MSRFilterBitOffset(filterID)) & 1u);
}

// A message that can't be encoded becomes empty data, which the readers here treat as no result.
platform::Data encode(const MSRPBMessage& m) { return m.protoBuffer().value_or(platform::Data{}); }

}  // namespace

// True needs both bits: status, to show that the filter was evaluated, and results, to show that
// it was true. A null or empty result is the normal state before a first evaluation and gives
// false without a log.
bool MSRAudience::isFilterResultTrue(const MSRFilterResult* result, std::int32_t filterID) {
  if (!result || !result->currentResults() || result->currentResults()->empty()) return false;
  auto data = decodeResult(result->currentResults());
  Words status = data ? words(*data, kMSRPBResultStatus) : Words{};
  Words results = data ? words(*data, kMSRPBResultResults) : Words{};
  // Bytes were stored if this point is reached, so an empty array means a damaged row, not an
  // audience still to be evaluated. That is why this case is logged.
  if (status.empty() || results.empty()) {
    log(2, 6023, kMissingArrays, Value(result->audienceID()), Value(data ? data->description() : "(null)"));
    return false;
  }
  // A results word that does not exist counts as clear.
  return bitSet(status, filterID) && bitSet(results, filterID);
}

namespace {


// Sets or clears the filter's status and result bits as the new evaluation says.
void applyEvaluation(Words& status, Words& results, std::int32_t filterID, std::optional<bool> newEvaluationResult) {
  // Done before the negative-ID return, so that results is at least as long as status whichever
  // way the function ends.
  if (results.size() < status.size()) results.resize(status.size(), 0);
  // Validation keeps filter IDs non-negative; a negative one from a damaged row changes no bit.
  if (filterID < 0) return;
  auto w = static_cast<std::size_t>(MSRFilterBitWordIndex(filterID));
  // Grows just far enough, with zeros: if one word is stored and the filter is in word 2, words 1
  // and 2 are added and word 1 stays clear.
  if (status.size() <= w) status.resize(w + 1, 0);
  if (results.size() < status.size()) results.resize(status.size(), 0);
  std::uint64_t bit = std::uint64_t{1} << MSRFilterBitOffset(filterID);
  // The optional is tested for holding a value, not for being true. No value clears both bits,
  // false sets only status, and true sets both. With status 0100 and bit 0001, false gives status
  // 0101 and leaves that bit clear in results.
  status[w] = newEvaluationResult ? (status[w] | bit) : (status[w] & ~bit);
  results[w] = newEvaluationResult == std::optional<bool>(true) ? (results[w] | bit) : (results[w] & ~bit);
}

// Builds a fresh message from the words and the cached times. Nothing is carried over from an
// older message, so the cache must already hold the audience's stored times or they would be
// dropped on the next save.
std::shared_ptr<MSRPBResultData> resultData(const Words& status, const Words& results, std::int32_t audienceID,
                                            const MSRAudienceTimestampsCache& cache) {
  auto data = MSRPBResultData::initWithMessageInfo();
  MSRPBSetArray(*data, kMSRPBResultStatus, wordValues(status));
  MSRPBSetArray(*data, kMSRPBResultResults, wordValues(results));
  MSRPBSetArray(*data, kMSRPBResultDynamicTimestamps, cache.dynamicTimestampsForAudienceID(audienceID));
  // With no sequence times the field stays unset, whereas the dynamic times above are set in every
  // case.
  if (auto sequence = cache.sequenceTimestampsForAudienceID(audienceID)) {
    MSRPBSetArray(*data, kMSRPBResultSequenceTimestamps, *sequence);
  }
  return data;
}

}  // namespace

// Applies one filter's outcome and returns a new result, leaving `current` as it was. With no
// current result it starts from empty bitsets. The previous results pass through untouched,
// because only bundling and session clearing replace them.
std::shared_ptr<MSRFilterResult> MSRAudience::updatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                                                  const MSRFilterResult* current,
                                                                  std::optional<bool> newEvaluationResult,
                                                                  const MSRAudienceTimestampsCache& cache) {
  Words status, results;
  if (current) {
    if (auto data = decodeResult(current->currentResults())) {
      status = words(*data, kMSRPBResultStatus);
      results = words(*data, kMSRPBResultResults);
    }
  }
  applyEvaluation(status, results, filterID, newEvaluationResult);
  return std::make_shared<MSRFilterResult>(audienceID, encode(*resultData(status, results, audienceID, cache)),
                                           current ? current->previousResults() : std::nullopt);
}

// `present` records that bytes were stored, even if they can't be decoded. Present with empty
// bitsets therefore means damage, while not present means there is no result yet.
MSRAudience::AudienceBits MSRAudience::loadBits(std::shared_ptr<MSRFilterResult> stored) {
  AudienceBits bits;
  bits.stored = std::move(stored);
  if (bits.stored && bits.stored->currentResults() && !bits.stored->currentResults()->empty()) {
    bits.present = true;
    bits.data = decodeResult(bits.stored->currentResults());
    if (bits.data) {
      bits.status = words(*bits.data, kMSRPBResultStatus);
      bits.results = words(*bits.data, kMSRPBResultResults);
    }
  }
  return bits;
}

// Evaluates the rows in order and saves once at the end, so a later filter of an audience sees the
// bits set by earlier ones. Returns false if a result can't be read or saved. No row has been
// written when a read fails, though a cache passed in by the caller may already have gained times.
template <class Row, class Evaluate>
bool MSRAudience::evaluateRows(const std::vector<std::shared_ptr<Row>>& rows, MSRAudienceTimestampsCache* cache,
                               double timestamp, const Evaluate& evaluate, std::int64_t queryCode,
                               const char* queryMessage, std::int64_t saveCode, const char* saveMessage,
                               const Value& displayName) {
  // Without a caller's cache, times live for this call only and are loaded again from the stored
  // rows next time. A shared cache lets them build up over several calls.
  MSRAudienceTimestampsCache ownCache;
  MSRAudienceTimestampsCache& c = cache ? *cache : ownCache;
  // Each audience's row is read and decoded once, at its first filter, and written once; not read at
  // all while what this object last read or wrote is still what is stored.
  MSRSqliteStore* store = database_->sqliteStore();
  // A different mark means that something else wrote to the table, such as bundling or session
  // clearing, so everything kept is dropped rather than only the audiences in use.
  if (!store || keptResults_.mark != store->changeMarkForTable(kMSRTableAudienceFilterValues)) {
    keptResults_ = KeptResults{};
  }
  std::map<std::int32_t, AudienceBits> audiences;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const auto& row = rows[index];
    std::int32_t audienceID = row->audienceID();
    auto found = audiences.find(audienceID);
    if (found == audiences.end()) {
      // Copied, not moved, so that an early return leaves the kept entry whole.
      if (auto kept = keptResults_.audiences.find(audienceID); kept != keptResults_.audiences.end()) {
        found = audiences.emplace(audienceID, kept->second).first;
      }
    }
    if (found == audiences.end()) {
      Error error;
      auto stored = filterResultForAudienceID(*database_, audienceID, &error);
      // Null with code 0 just means that the audience has no row yet. It is still entered in the
      // map below, which spares its next filter another query.
      if (!stored && error.code != 0) {
        log(1, queryCode, queryMessage, displayName, Value(error));
        return false;
      }
      found = audiences.emplace(audienceID, loadBits(std::move(stored))).first;
    }
    AudienceBits& bits = found->second;
    // The stored result's bit, as `isFilterResultTrue` reads it from the results so far.
    bool t = false;
    if (bits.present) {
      // A damaged audience is logged and read as false, but its filters are still evaluated, and
      // the first outcome applied to a valid filter ID fills both bitsets again.
      if (bits.status.empty() || bits.results.empty()) {
        // Once bits have changed, the decoded message is out of date, so the description is built
        // from the current words.
        std::string description = bits.changed ? resultData(bits.status, bits.results, audienceID, c)->description()
                                               : (bits.data ? bits.data->description() : "(null)");
        log(2, 6023, kMissingArrays, Value(audienceID), Value(description));
      } else {
        t = bitSet(bits.status, row->filterID()) && bitSet(bits.results, row->filterID());
      }
    }
    // Skipping here leaves both of the filter's bits as they were.
    if (!MSRShouldEvaluateEventFilter(t, *row)) continue;
    // No value means that the filter gave no outcome, and the row is left alone. Passing nullopt
    // on to applyEvaluation would instead erase the earlier outcome.
    std::optional<bool> r = evaluate(t, *row, index);
    if (!r) continue;
    // The timestamps come from the stored row: an audience is loaded before its first change.
    if (!c.isPopulated(audienceID)) c.populateCachedTimestampsFromData(bits.data.get(), audienceID);
    // Uses the raw outcome, before the adjustment below. An event filter that was true and is now
    // false stays true but gains no new time.
    if (*r) c.addEvaluationTimestamp(timestamp, *row);
    if constexpr (std::is_same_v<Row, MSREventFilter>) {
      if (!*r && t) r = true;  // an event filter that is true stays true
    } else {
      // When the new outcome is not to be taken over, the old bit is kept. The status bit is still
      // set, since r holds a value either way.
      if (!MSRShouldEvaluatePropertyFilter(*r, *row)) r = t;
    }
    applyEvaluation(bits.status, bits.results, row->filterID(), r);
    // Set even when the bits come out the same, because the times saved with them may have
    // changed.
    bits.changed = true;
    // An updated result is present unless it encodes to nothing (only a damaged, negative filter ID
    // leaves the status empty).
    bits.present = !bits.status.empty() || !encode(*resultData(bits.status, bits.results, audienceID, c)).empty();
  }
  MSRFilterResults results;
  for (auto& [id, bits] : audiences) {
    // Audiences that were only read are not written. If none changed, there is no save at all.
    if (!bits.changed) continue;
    auto data = resultData(bits.status, bits.results, id, c);
    // The previous results are carried over so that the next bundling can still compare against
    // the last upload.
    results.push_back(std::make_shared<MSRFilterResult>(id, encode(*data),
                                                        bits.stored ? bits.stored->previousResults() : std::nullopt));
    // As the next read would give it back.
    bits.stored = results.back();
    bits.data = data;
    bits.present = !bits.stored->currentResults()->empty();
    bits.changed = false;
  }
  if (!results.empty()) {
    Error error;
    if (!updateFilterResults(*database_, results, &error)) {
      // The bits in memory are now ahead of the table, so they are dropped and the next call reads
      // the stored rows.
      keptResults_ = KeptResults{};
      log(1, saveCode, saveMessage, displayName, Value(error));
      return false;
    }
  }
  // Kept only where the bits are whole; a damaged row is read again and reported as before.
  if (!store) return true;
  // Read after the save, so that this call's own write doesn't invalidate what it keeps. Entries
  // for audiences not used here stay under the new mark too, which holds as long as nothing else
  // writes to the table during the call.
  keptResults_.mark = store->changeMarkForTable(kMSRTableAudienceFilterValues);
  for (auto& [id, bits] : audiences) {
    if (bits.present && (bits.status.empty() || bits.results.empty())) {
      keptResults_.audiences.erase(id);
    } else {
      keptResults_.audiences[id] = std::move(bits);
    }
  }
  return true;
}

// Returns the filter rows for a name, reading the table only when its change mark has moved. rows,
// messages and, for event filters, prepared are parallel: index i is the same filter in each, and
// the evaluation lambdas rely on that. Null means that the read gave nothing; the error tells
// whether it failed.
template <class Row, class Message, class Read>
std::shared_ptr<const MSRAudience::KeptRows<Row, Message>> MSRAudience::keptRows(
    std::unordered_map<std::string, std::shared_ptr<const KeptRows<Row, Message>>>& kept, const std::string& name,
    const char* table, const Read& read, Error* error) {
  MSRSqliteStore* store = database_->sqliteStore();
  // Taken before the read, so a change made after it is never mistaken for what was read.
  std::optional<std::uint64_t> mark;
  if (store) mark = store->changeMarkForTable(table);
  // Without a store there is no mark to compare, so the rows are read every time.
  if (auto it = kept.find(name); mark && it != kept.end() && it->second->mark == *mark) return it->second;
  auto rows = read(*database_, name, error);
  if (!rows) {
    // The old entry goes as well, so outdated definitions can't be used after a failed read.
    kept.erase(name);
    return nullptr;
  }
  auto entry = std::make_shared<KeptRows<Row, Message>>();
  entry->mark = mark.value_or(0);
  entry->messages.reserve(rows->size());
  for (const auto& row : *rows) {
    // A row without data gets a null placeholder instead of being skipped, which would shift the
    // indexes of the rows after it.
    entry->messages.push_back(row && !row->data().empty() ? Message::initWithBuffer(row->data()) : nullptr);
  }
  if constexpr (std::is_same_v<Message, MSRPBEventFilter>) {
    for (const auto& message : entry->messages) {
      entry->prepared.push_back(message ? MSRPrepareEventFilter(message) : nullptr);
    }
  }
  // Moved only now, because the message loop above still reads the rows.
  entry->rows = std::move(*rows);
  // The entry is still usable for this call, but without a mark nothing could show later that it
  // was out of date.
  if (!mark) return entry;
  // Bounded by the names seen; past the limit it starts again rather than growing.
  constexpr std::size_t kMaxKeptNames = 256;
  // Refreshing a name that is already kept doesn't count as growth. With 256 names kept, a new one
  // empties the map and leaves one entry. Callers that hold an older entry keep it alive through
  // their shared pointer.
  if (kept.size() >= kMaxKeptNames && !kept.count(name)) kept.clear();
  kept[name] = entry;
  return entry;
}

bool MSRAudience::evaluateFiltersForEvent(const MSREvent& event, const MSREventAggregates* aggregates,
                                          MSRAudienceTimestampsCache* cache) {
  return evaluateFiltersForEventName(event.name(), event.parameters(), aggregates, event.timestamp(), cache);
}

// Having no filters for the name is a success: a null entry with error code 0 gives an empty row
// list, and evaluateRows returns true. False means that a read or a save failed.
bool MSRAudience::evaluateFiltersForEventName(const std::string& name, const platform::Dictionary& parameters,
                                              const MSREventAggregates* aggregates, double eventTimestamp,
                                              MSRAudienceTimestampsCache* cache) {
  Value displayName(MSREventDisplayName(Value(name)));
  Error error;
  auto kept = keptRows(eventRows_, name, kMSRTableEventFilters, eventFiltersForEventName, &error);
  if (!kept && error.code != 0) {
    log(1, 6000, kQueryEventFilters, displayName, Value(error));
    return false;
  }
  return evaluateRows(
      kept ? kept->rows : MSREventFilters{}, cache, eventTimestamp,
      [&](bool, const MSREventFilter& row, std::size_t index) {
        // `kept` can't be null here, since a null entry gives no rows to evaluate. The earlier
        // outcome isn't passed, as evaluateRows itself keeps a true event filter true.
        return MSREvaluateEventFilterData(row, parameters, aggregates, kept->prepared[index].get());
      },
      6001,
      kQueryResultEvent, 6003, kSaveEvent, displayName);
}

// Follows the same path as events, with a time chosen by the caller that may differ from when the
// property was set.
bool MSRAudience::evaluateFiltersForUserProperty(const MSRUserAttribute& property, MSRAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
  Value displayName(MSRUserPropertyDisplayName(Value(property.name())));
  Error error;
  auto kept =
      keptRows(propertyRows_, property.name(), kMSRTablePropertyFilters, propertyFiltersForPropertyName, &error);
  if (!kept && error.code != 0) {
    log(1, 6004, kQueryPropertyFilters, displayName, Value(error));
    return false;
  }
  return evaluateRows(
      kept ? kept->rows : MSRPropertyFilters{}, cache, evaluationTimestamp,
      [&](bool t, const MSRPropertyFilter& row, std::size_t index) {
        // Unlike an event filter, a property filter receives its earlier outcome and the decoded
        // message; only event filters have a prepared form.
        return MSREvaluatePropertyFilterData(t, row, &property, kept->messages[index].get());
      },
      6005,
      kQueryResultProperty, 6007, kSaveProperty, displayName);
}

bool MSRAudience::evaluateFiltersForNanoUserProperty(const MSRPBUserAttribute& message,
                                                     MSRAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  auto property = MSRUserAttributeFromNanoProperty(message);
  if (!property) {
    MSRMonitor::shared().logWithLevel(2, 6039, kNanoConversion);
    return false;
  }
  // Without an explicit time, the moment the property was last set counts as the evaluation time.
  return evaluateFiltersForUserProperty(*property, cache, evaluationTime.value_or(property->lastSetTimestamp()));
}

// Replaces all stored filter definitions with the valid ones given. The new rows are built
// completely before the database is changed, so an invalid audience costs only itself: it is
// logged and the rest go on.
bool MSRAudience::updateAudiences(const std::vector<std::shared_ptr<MSRPBAudience>>& audiences) {
  eventRows_.clear();
  propertyRows_.clear();
  auto remote = MSRRemoteConfig::current();
  // A negative limit is raised to 0, because converted to size_t it would become huge and let any
  // number through. At a limit of 0 an empty list still passes, and it goes on to remove all
  // definitions.
  if (audiences.size() > static_cast<std::size_t>(std::max(remote->maxAudienceCount(), 0))) {
    log(2, 6008, kTooManyAudiences, Value(static_cast<long long>(audiences.size())));
    // Returns true although nothing was saved; the definitions already stored stay in force.
    return true;
  }
  MSREventFilters eventRows;
  MSRPropertyFilters propertyRows;
  std::set<std::int32_t> accepted;
  for (const auto& audience : audiences) {
    if (!audience) continue;
    Error error;
    // The IDs accepted so far are passed in so that each audience can be checked against them.
    // Only audiences that pass are added.
    if (!MSRValidateAudience(*audience, accepted, &error)) {
      log(2, 6009, kInvalidAudience, Value(audience->description()), Value(error));
      continue;
    }
    std::int32_t audienceID = MSRPBGetInt32(*audience, kMSRPBAudienceID);
    accepted.insert(audienceID);
    for (const Value& v : MSRPBGetArray<MSRPBEventFilter>(*audience, kMSRPBAudienceEventFilters).value_or(platform::Array{})) {
      auto f = v.objectAs<MSRPBEventFilter>();
      if (!f) continue;
      std::string name = MSRPBGetString(*f, kMSRPBEventFilterName).value_or("");
      // A public name is replaced by its internal one both in the message and in the row's name,
      // so that a lookup by name and the encoded filter agree.
      const Value& internal = MSRInternalEventNameMap().get(name);
      if (internal.isString()) {
        name = internal.asString();
        MSRPBSetString(*f, kMSRPBEventFilterName, name);
      }
      auto parameters = MSRPBGetArray<MSRPBFilter>(*f, kMSRPBEventFilterFilters).value_or(platform::Array{});
      bool changed = false;
      for (const Value& p : parameters) {
        auto parameter = p.objectAs<MSRPBFilter>();
        if (!parameter) continue;
        const Value& internalParameter =
            MSRInternalParameterNameMap().get(MSRPBGetString(*parameter, kMSRPBFilterParameterName).value_or(""));
        if (internalParameter.isString()) {
          MSRPBSetString(*parameter, kMSRPBFilterParameterName, internalParameter.asString());
          changed = true;
        }
      }
      // Has to happen before encode below, which fixes the bytes that are stored. The array is put
      // back only if a parameter was renamed.
      if (changed) MSRPBSetArray(*f, kMSRPBEventFilterFilters, parameters);
      eventRows.push_back(std::make_shared<MSREventFilter>(
          audienceID, MSRPBGetInt32(*f, kMSRPBEventFilterID), name, encode(*f),
          MSRPBGetBool(*f, kMSRPBEventFilterSessionScoped), MSRPBGetBool(*f, kMSRPBEventFilterDynamic),
          MSRPBGetBool(*f, kMSRPBEventFilterSequence)));
    }
    for (const Value& v :
         MSRPBGetArray<MSRPBPropertyFilter>(*audience, kMSRPBAudiencePropertyFilters).value_or(platform::Array{})) {
      auto f = v.objectAs<MSRPBPropertyFilter>();
      if (!f) continue;
      std::string name = MSRPBGetString(*f, kMSRPBPropertyFilterName).value_or("");
      // Same renaming as for events, but with the user property map; there are no parameters to
      // rename here.
      const Value& internal = MSRInternalUserPropertyNameMap().get(name);
      if (internal.isString()) {
        name = internal.asString();
        MSRPBSetString(*f, kMSRPBPropertyFilterName, name);
      }
      propertyRows.push_back(std::make_shared<MSRPropertyFilter>(
          audienceID, MSRPBGetInt32(*f, kMSRPBPropertyFilterID), name, encode(*f),
          MSRPBGetBool(*f, kMSRPBPropertyFilterSessionScoped), MSRPBGetBool(*f, kMSRPBPropertyFilterDynamic),
          MSRPBGetBool(*f, kMSRPBPropertyFilterSequence)));
    }
  }
  // Runs before the deletes, because pruning reads the audience IDs in the database and spares
  // them. If it fails, the old filters are still in place.
  if (!maybeDeleteStaleFilterResults(accepted)) return false;
  Error error;
  // Old rows go first so that filters dropped from the configuration don't survive beside the new
  // ones. From here on, false can mean that the tables hold only part of the new set.
  if (!deleteAllEventFilters(*database_, &error)) {
    log(1, 6010, kDeleteEventFilters, Value(error));
    return false;
  }
  if (!deleteAllPropertyFilters(*database_, &error)) {
    log(1, 6011, kDeletePropertyFilters, Value(error));
    return false;
  }
  // An empty list needs no save, since the delete above already leaves the table as it should be.
  if (!eventRows.empty() && !updateEventFilters(*database_, eventRows, &error)) {
    log(1, 6012, kSaveEventFilters, Value(error));
    return false;
  }
  if (!propertyRows.empty() && !updatePropertyFilters(*database_, propertyRows, &error)) {
    log(1, 6013, kSavePropertyFilters, Value(error));
    return false;
  }
  return true;
}

// Removes results only when there are more than the configured limit, and then only those of
// audiences that are neither in the database nor newly accepted. The count can therefore stay
// above the limit afterwards.
bool MSRAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs) {
  Error error;
  auto results = allFilterResults(*database_, &error);
  // An empty map is a valid answer, so failure shows only in the error code.
  if (error.code != 0) {
    log(1, 6015, kQueryResultsPrune, Value(error));
    return false;
  }
  std::int32_t limit = MSRRemoteConfig::current()->maxFilterResultCount();
  // With a limit of 50, 50 results are left alone and 51 start the pruning. A negative limit
  // counts as 0.
  if (results.size() <= static_cast<std::size_t>(std::max(limit, 0))) return true;
  log(3, 6016, kTooManyResults, Value(static_cast<long long>(results.size())), Value(limit));
  auto outgoing = allAudienceIDs(*database_, &error);
  if (!outgoing) {
    log(1, 6017, kQueryAudienceIDs, Value(error));
    return false;
  }
  // Audiences that are just being replaced are spared as well. With results for 1, 2 and 3, stored
  // audience 1 and new audience 2, only the result of 3 is deleted.
  for (std::int32_t id : *outgoing) results.erase(id);
  for (std::int32_t id : audienceIDs) results.erase(id);
  // Nothing left to delete: the delete call refuses an empty list, and failing here would stop every
  // later configuration from being saved.
  if (results.empty()) return true;
  MSRFilterResults stale;
  for (auto& [id, r] : results) stale.push_back(r);
  if (!deleteFilterResults(*database_, stale, &error)) {
    log(1, 6018, kDeleteStale, Value(error));
    return false;
  }
  return true;
}

// Builds one message for each audience that has something to report and, in the same pass, makes
// the stored current results the previous ones. Because of that save, a second call doesn't give
// the same output: audiences that were new are no longer marked so. nullopt means failure; an
// empty array means nothing to send.
std::optional<platform::Array> MSRAudience::resultsForBundling() {
  Error error;
  auto results = allFilterResults(*database_, &error);
  if (error.code != 0) {
    log(1, 6019, kQueryResultsBundle, Value(error));
    return std::nullopt;
  }
  platform::Array out;
  MSRFilterResults queued;
  for (const auto& [audienceID, result] : results) {
    auto current = decodeResult(result->currentResults());
    if (!current) {
      log(2, 6020, kCurrentNil, Value(audienceID));
      continue;
    }
    // No status bit means that no filter has an outcome. The audience is skipped and its stored
    // row stays as it is.
    if (!MSRBitsetHasAnyBit(words(*current, kMSRPBResultStatus))) {
      log(2, 6021, kStatusZero, Value(audienceID));
      continue;
    }
    auto leaf = MSRPBAudienceLeafFilterResult::initWithMessageInfo();
    MSRPBSetInt32(*leaf, kMSRPBLeafAudienceID, audienceID);
    bool hasPrevious = result->previousResults() && !result->previousResults()->empty();
    std::shared_ptr<MSRPBResultData> previousData;
    if (hasPrevious) {
      MSRPBSetBool(*leaf, kMSRPBLeafNewAudience, false);
      auto previous = decodeResult(result->previousResults());
      // Both sides are decoded and encoded again, so the comparison is between outputs of the same
      // encoder and not raw stored bytes. When they match, no previous data is attached.
      if (previous && encode(*previous) == encode(*current)) {
        // Unchanged since the last upload: only the latest time of the first sequence goes again.
        auto sequences =
            MSRPBGetArray<MSRPBSequenceFilterResultTimestamp>(*current, kMSRPBResultSequenceTimestamps)
                .value_or(platform::Array{});
        if (!sequences.empty()) {
          auto first = sequences.front().objectAs<MSRPBSequenceFilterResultTimestamp>();
          auto times = first ? MSRPBGetArray(*first, kMSRPBTimestampValue).value_or(platform::Array{})
                             : platform::Array{};
          // With times 10, 20 and 30 only 30 is kept; a single time needs no trimming.
          if (times.size() >= 2) {
            MSRPBSetArray(*first, kMSRPBTimestampValue, platform::Array{times.back()});
            MSRPBSetArray(*current, kMSRPBResultSequenceTimestamps, sequences);
          }
        }
      } else {
        // Stays null if the previous bytes couldn't be decoded; the message then says that the
        // audience isn't new but carries no previous data.
        previousData = previous;
      }
    } else {
      MSRPBSetBool(*leaf, kMSRPBLeafNewAudience, true);
    }
    // Set after the trimming above, so the message carries the shortened times.
    MSRPBSetMessage(*leaf, kMSRPBLeafCurrentData, current.get());
    if (previousData) MSRPBSetMessage(*leaf, kMSRPBLeafPreviousData, previousData.get());
    out.push_back(Value(leaf));
    // The new current results are the possibly trimmed message, while the previous ones are the
    // bytes exactly as they were stored before this call.
    queued.push_back(std::make_shared<MSRFilterResult>(audienceID, encode(*current), result->currentResults()));
  }
  // Saved before the array is handed out. If the save fails nothing is returned, so no result is
  // sent without also being recorded as previous.
  if (!queued.empty() && !updateFilterResults(*database_, queued, &error)) {
    log(1, 6022, kSaveBundle, Value(error));
    return std::nullopt;
  }
  return out;
}

// Makes session-scoped filters count as not yet evaluated by clearing their bits and times,
// leaving the audience's other filters alone. Each audience is saved separately, so after a false
// return the ones already handled stay cleared.
bool MSRAudience::clearEvaluationResultsForSessionScopedFilters() {
  Error error;
  auto scoped = allSessionScopedFilters(*database_, &error);
  if (!scoped) {
    log(1, 6040, kQuerySessionScoped, Value(error));
    return false;
  }
  auto results = allFilterResults(*database_, &error);
  if (error.code != 0) {
    log(1, 6041, kQueryResultsSession, Value(error));
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *scoped) {
    auto found = results.find(audienceID);
    // An audience without a stored result has nothing to clear.
    if (found == results.end()) continue;
    auto data = decodeResult(found->second->currentResults());
    if (!data) continue;
    Words status = words(*data, kMSRPBResultStatus);
    Words resultWords = words(*data, kMSRPBResultResults);
    std::set<std::int32_t> ids(filterIDs.begin(), filterIDs.end());
    for (std::int32_t f : filterIDs) {
      // A negative ID has no word or bit, so it is passed over before the index and shift are
      // computed.
      if (f < 0) continue;
      auto w = static_cast<std::size_t>(MSRFilterBitWordIndex(f));
      // All ones except the filter's own bit: at offset 2 the mask ends in 11111011, so the other
      // filters in the word keep their bits.
      std::uint64_t mask = ~(std::uint64_t{1} << MSRFilterBitOffset(f));
      // Only words that exist are touched.
      if (w < status.size()) status[w] &= mask;
      if (w < resultWords.size()) resultWords[w] &= mask;
    }
    // Decides between rewriting and deleting. Status 0110 with a session filter at bit 1 leaves
    // 0100 and is rewritten; if bit 2 is session-scoped too, nothing is left and the row goes.
    if (MSRBitsetHasAnyBit(status)) {
      MSRPBSetArray(*data, kMSRPBResultStatus, wordValues(status));
      MSRPBSetArray(*data, kMSRPBResultResults, wordValues(resultWords));
      for (int field : {kMSRPBResultDynamicTimestamps, kMSRPBResultSequenceTimestamps}) {
        platform::Array kept;
        for (const Value& v : MSRPBGetArray(*data, field).value_or(platform::Array{})) {
          auto entry = v.objectAs<MSRPBMessage>();
          // Drops the times of cleared filters, which would otherwise be carried into the next
          // evaluation. Entries that can't be read as a message are kept.
          if (entry && ids.count(MSRPBGetInt32(*entry, kMSRPBTimestampFilterID))) continue;
          kept.push_back(v);
        }
        MSRPBSetArray(*data, field, kept);
      }
      // The results as they stood before clearing become the previous ones, so the next bundling
      // compares against them.
      auto rewritten = std::make_shared<MSRFilterResult>(audienceID, encode(*data), found->second->currentResults());
      if (!updateFilterResults(*database_, {rewritten}, &error)) {
        log(2, 6043, kUpdateSession, Value(error));
        return false;
      }
    } else if (!deleteFilterResults(*database_, {found->second}, &error)) {
      log(1, 6042, kDeleteSession, Value(error));
      return false;
    }
  }
  return true;
}

}  // namespace analytics
