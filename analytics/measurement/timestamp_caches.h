// Filter-result timestamp caches: per audience, when its dynamic and session-scoped filters were last
// found true (one time each) and the time lists of its sequence filters. Audience evaluation loads an
// audience once from its stored ResultData (only the last time of each stored sequence list), adds each
// new evaluation time, and writes the complete lists into every new ResultData, filters in ascending
// ID order, seconds with the fraction dropped.
//
// Plain mutable objects without locks: made, used and dropped on the measurement worker queue by one
// evaluation pass at a time. Out-of-order times are logged (6037, 42000, 42001), never refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "analytics/measurement/filters.h"
#include "analytics/values/value.h"

namespace analytics {

// ResultData, DynamicFilterResultTimestamp and SequenceFilterResultTimestamp field IDs.
inline constexpr int kMSRPBResultStatus = 0, kMSRPBResultResults = 1, kMSRPBResultDynamicTimestamps = 2,
                     kMSRPBResultSequenceTimestamps = 3;
inline constexpr int kMSRPBTimestampFilterID = 0, kMSRPBTimestampValue = 1;

class MSRSequenceTimestampsCache {
 public:
  explicit MSRSequenceTimestampsCache(std::int32_t audienceID) : audienceID_(audienceID) {}
  std::int32_t audienceID() const { return audienceID_; }
  // A copy of the filter's list; nullopt for a filter without one.
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(std::int32_t filterID) const;
  // Appends unless the last time has the same whole second (42000 when t is earlier than the last).
  void addEventFilterTimestamp(double t, std::int32_t filterID);
  // Keeps only t (42001 when t is earlier than the last).
  void setUserPropertyTimestamp(double t, std::int32_t filterID);
  // `MSRPBSequenceFilterResultTimestamp` objects, ascending filter IDs, times sorted and truncated.
  platform::Array sequenceFilterResultTimestamps() const;

 private:
  std::int32_t audienceID_;
  std::map<std::int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
};

class MSRAudienceTimestampsCache {
 public:
  // Loads the audience from its current results unless it is loaded already (an empty or undecodable
  // result loads as empty).
  void populateCachedTimestamps(const MSRFilterResult* result, std::int32_t audienceID);
  // The same from results already decoded (null loads as empty).
  void populateCachedTimestampsFromData(const MSRPBResultData* data, std::int32_t audienceID);
  bool isPopulated(std::int32_t audienceID) const;
  void addEvaluationTimestamp(double t, const MSRAudienceFilter& filter);
  // `MSRPBDynamicFilterResultTimestamp` objects, ascending filter IDs; empty for an audience not loaded.
  platform::Array dynamicTimestampsForAudienceID(std::int32_t audienceID) const;
  // nullopt for an audience without a sequence cache.
  std::optional<platform::Array> sequenceTimestampsForAudienceID(std::int32_t audienceID) const;

 private:
  std::map<std::int32_t, std::map<std::int32_t, double>> cachedDynamicFilterEvaluationTimestamps_;
  std::map<std::int32_t, std::shared_ptr<MSRSequenceTimestampsCache>> cachedSequenceEvaluationTimestamps_;
};

}  // namespace analytics
