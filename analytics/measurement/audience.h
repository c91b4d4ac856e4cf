// `MSRAudience`: saves the server's audience definitions as filter rows, evaluates every event and user
// property against them into per-audience result bit sets (`ResultData`: status = evaluated, results =
// true), hands the results to each upload bundle (current → previous) and clears session-scoped results
// at a new session. All state is in the database's filter and result tables.
//
// Determinism and safety: audiences are bundled in ascending audience ID and timestamps written in
// ascending filter ID, so bundle bytes are the same on every run; stored result words are read and
// written only where they exist (a missing word counts as clear), so damaged rows cannot cause
// out-of-bounds access. Pruning that finds nothing to delete skips the delete.
//
// The filter rows of each event and property name are read once and kept with their decoded messages
// (event filters with their parts read out; compiled patterns are kept by the evaluation) while the store's change mark of their table stays
// the same: any write to the filter table, a rolled-back transaction, a reset or another connection's
// commit makes the next evaluation read them again. Each audience's stored result is kept the same
// way, as last read or written, against the change mark of the results table.
//
// Worker queue only, each call inside the caller's database transaction; no lock. Limits are read
// from `MSRRemoteConfig::current()` at every use. Failures: false with one monitor line (6000-6043).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/database/database.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/measurement/evaluation.h"
#include "analytics/measurement/event.h"
#include "analytics/measurement/timestamp_caches.h"
#include "analytics/messages/message.h"

namespace analytics {

// AudienceLeafFilterResult field IDs.
inline constexpr int kMSRPBLeafAudienceID = 0, kMSRPBLeafCurrentData = 1, kMSRPBLeafPreviousData = 2,
                     kMSRPBLeafNewAudience = 3;

class MSRAudience {
 public:
  explicit MSRAudience(std::shared_ptr<MSRDatabase> database) : database_(std::move(database)) {}

  // True when saved, and also when not saved because there are too many audiences (6008).
  [[nodiscard]] bool updateAudiences(const std::vector<std::shared_ptr<MSRPBAudience>>& audiences);
  [[nodiscard]] bool evaluateFiltersForEvent(const MSREvent& event, const MSREventAggregates* aggregates,
                                             MSRAudienceTimestampsCache* cache);
  [[nodiscard]] bool evaluateFiltersForEventName(const std::string& name, const platform::Dictionary& parameters,
                                                 const MSREventAggregates* aggregates, double eventTimestamp,
                                                 MSRAudienceTimestampsCache* cache);
  [[nodiscard]] bool evaluateFiltersForUserProperty(const MSRUserAttribute& property,
                                                    MSRAudienceTimestampsCache* cache, double evaluationTimestamp);
  [[nodiscard]] bool evaluateFiltersForNanoUserProperty(const MSRPBUserAttribute& property,
                                                        MSRAudienceTimestampsCache* cache,
                                                        std::optional<double> evaluationTime);
  [[nodiscard]] bool maybeDeleteStaleFilterResults(const std::set<std::int32_t>& audienceIDs);
  // `AudienceLeafFilterResult` objects in ascending audience ID; nullopt on a storage failure.
  std::optional<platform::Array> resultsForBundling();
  [[nodiscard]] bool clearEvaluationResultsForSessionScopedFilters();

  static bool isFilterResultTrue(const MSRFilterResult* result, std::int32_t filterID);
  static std::shared_ptr<MSRFilterResult> updatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                                              const MSRFilterResult* current,
                                                              std::optional<bool> newEvaluationResult,
                                                              const MSRAudienceTimestampsCache& cache);

 private:
  template <class Row, class Evaluate>
  bool evaluateRows(const std::vector<std::shared_ptr<Row>>& rows, MSRAudienceTimestampsCache* cache,
                    double timestamp, const Evaluate& evaluate, std::int64_t queryCode, const char* queryMessage,
                    std::int64_t saveCode, const char* saveMessage, const platform::Value& displayName);
  // The filter rows of one event or property name as last read, with each row's decoded message (null
  // when it does not decode), and the table's change mark they were read under.
  template <class Row, class Message>
  struct KeptRows {
    std::uint64_t mark = 0;
    std::vector<std::shared_ptr<Row>> rows;
    std::vector<std::shared_ptr<Message>> messages;
    // Event filters only: each message with its parts read out.
    std::vector<std::shared_ptr<const MSRPreparedEventFilter>> prepared;
  };
  // The kept rows while the table's mark is unchanged, else read (and kept) anew; null when the read
  // fails (with `error` set, or not when nothing was read).
  template <class Row, class Message, class Read>
  std::shared_ptr<const KeptRows<Row, Message>> keptRows(
      std::unordered_map<std::string, std::shared_ptr<const KeptRows<Row, Message>>>& kept, const std::string& name,
      const char* table, const Read& read, platform::Error* error);
  // One audience's result bits while its filters are evaluated: decoded once from the stored row,
  // changed per filter, encoded once at the end.
  struct AudienceBits {
    std::shared_ptr<MSRFilterResult> stored;  // the stored row, or null
    std::shared_ptr<MSRPBResultData> data;    // its decoded current results, or null
    std::vector<std::uint64_t> status, results;
    bool present = false;  // there are current results to read bits from
    bool changed = false;
  };
  // Each audience's bits as this object last read or wrote them, and the results table's change mark
  // taken after that: while the mark holds they are what a read would give.
  static AudienceBits loadBits(std::shared_ptr<MSRFilterResult> stored);
  struct KeptResults {
    std::uint64_t mark = 0;
    std::map<std::int32_t, AudienceBits> audiences;
  };
  std::shared_ptr<MSRDatabase> database_;
  KeptResults keptResults_;
  std::unordered_map<std::string, std::shared_ptr<const KeptRows<MSREventFilter, MSRPBEventFilter>>> eventRows_;
  std::unordered_map<std::string, std::shared_ptr<const KeptRows<MSRPropertyFilter, MSRPBPropertyFilter>>>
      propertyRows_;
};

}  // namespace analytics
