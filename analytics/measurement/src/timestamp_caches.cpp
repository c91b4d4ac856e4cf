/*
 * Holds evaluation times per audience in two maps, one for dynamic and session-scoped filters and
 * one for sequence filters, and converts them from and to ResultData entries. Populating an
 * audience decodes its current results and fills both maps; addEvaluationTimestamp then routes
 * each new time by filter kind, and the two getters build message arrays from what has
 * accumulated. Populating has to come first: a dynamic time for an audience not yet loaded is
 * dropped, and a sequence time added early creates the audience's sequence cache, so its stored
 * sequence times are no longer loaded.
 */
#include "analytics/measurement/timestamp_caches.h"

#include <algorithm>

#include "analytics/base/monitor.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kEarlierDynamic = "Candidate evaluation timestamp is earlier than cached evaluation timestamp";
constexpr const char* kEarlierSequence = "Adding a sequence timestamp less than the last added timestamp";
constexpr const char* kEarlierProperty = "Setting a sequence timestamp less than the last set timestamp";

// Drops the fraction toward zero, so 12.9 gives 12. The value must be finite and fit in 64 bits,
// since the conversion is undefined otherwise.
std::int64_t seconds(double t) { return static_cast<std::int64_t>(t); }

std::shared_ptr<MSRPBResultData> decode(const MSRFilterResult* result) {
  if (!result || !result->currentResults() || result->currentResults()->empty()) return nullptr;
  return MSRPBResultData::initWithBuffer(*result->currentResults());
}

}  // namespace

std::optional<std::vector<double>> MSRSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::int32_t filterID) const {
  auto it = allSequenceTimestampsByFilterID_.find(filterID);
  if (it == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return it->second;
}

void MSRSequenceTimestampsCache::addEventFilterTimestamp(double t, std::int32_t filterID) {
  auto& list = allSequenceTimestampsByFilterID_[filterID];
  // Logging does not stop the add. With 100.2 last, 100.9 is dropped as the same second, 101.0 is
  // appended, and 99.5 is logged and still appended, so the list can be out of order.
  if (!list.empty() && list.back() > t) MSRMonitor::shared().logWithLevel(5, 42000, kEarlierSequence);
  if (!list.empty() && seconds(list.back()) == seconds(t)) return;
  list.push_back(t);
}

void MSRSequenceTimestampsCache::setUserPropertyTimestamp(double t, std::int32_t filterID) {
  auto& list = allSequenceTimestampsByFilterID_[filterID];
  if (!list.empty() && list.back() > t) MSRMonitor::shared().logWithLevel(5, 42001, kEarlierProperty);
  list.assign(1, t);
}

platform::Array MSRSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  platform::Array out;
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    auto entry = MSRPBSequenceFilterResultTimestamp::initWithMessageInfo();
    MSRPBSetInt32(*entry, kMSRPBTimestampFilterID, filterID);
    if (!times.empty()) {
      // Sorts a copy because the member list must stay in arrival order: the next add compares
      // against its last element.
      std::vector<double> sorted = times;
      std::sort(sorted.begin(), sorted.end());
      platform::Array values;
      for (double t : sorted) values.push_back(Value(static_cast<long long>(seconds(t))));
      MSRPBSetArray(*entry, kMSRPBTimestampValue, values);
    }
    out.push_back(Value(entry));
  }
  return out;
}

void MSRAudienceTimestampsCache::populateCachedTimestamps(const MSRFilterResult* result, std::int32_t audienceID) {
  if (isPopulated(audienceID)) return;
  auto data = decode(result);
  populateCachedTimestampsFromData(data.get(), audienceID);
}

bool MSRAudienceTimestampsCache::isPopulated(std::int32_t audienceID) const {
  // Both halves must exist. An audience that only has a sequence cache made by
  // addEvaluationTimestamp still counts as not loaded, and a later populate fills in just its
  // dynamic half.
  return cachedDynamicFilterEvaluationTimestamps_.count(audienceID) && cachedSequenceEvaluationTimestamps_.count(audienceID);
}

void MSRAudienceTimestampsCache::populateCachedTimestampsFromData(const MSRPBResultData* data, std::int32_t audienceID) {
  if (!cachedDynamicFilterEvaluationTimestamps_.count(audienceID)) {
    std::map<std::int32_t, double> times;
    if (data) {
      for (const Value& v : MSRPBGetArray<MSRPBDynamicFilterResultTimestamp>(*data, kMSRPBResultDynamicTimestamps)
                                .value_or(platform::Array{})) {
        auto entry = v.objectAs<MSRPBDynamicFilterResultTimestamp>();
        if (!entry) continue;
        // If a filter ID occurs twice, the later entry wins.
        times[MSRPBGetInt32(*entry, kMSRPBTimestampFilterID)] =
            static_cast<double>(MSRPBGetInt64(*entry, kMSRPBTimestampValue));
      }
    }
    // Stored even when empty, because the presence of this entry is what lets
    // addEvaluationTimestamp accept dynamic times for the audience.
    cachedDynamicFilterEvaluationTimestamps_[audienceID] = std::move(times);
  }
  if (!cachedSequenceEvaluationTimestamps_.count(audienceID)) {
    auto cache = std::make_shared<MSRSequenceTimestampsCache>(audienceID);
    if (data) {
      for (const Value& v : MSRPBGetArray<MSRPBSequenceFilterResultTimestamp>(*data, kMSRPBResultSequenceTimestamps)
                                .value_or(platform::Array{})) {
        auto entry = v.objectAs<MSRPBSequenceFilterResultTimestamp>();
        if (!entry) continue;
        auto list = MSRPBGetArray(*entry, kMSRPBTimestampValue).value_or(platform::Array{});
        // Only the last stored time of each sequence is carried on.
        if (!list.empty()) {
          cache->addEventFilterTimestamp(list.back().doubleValue(), MSRPBGetInt32(*entry, kMSRPBTimestampFilterID));
        }
      }
    }
    cachedSequenceEvaluationTimestamps_[audienceID] = std::move(cache);
  }
}

void MSRAudienceTimestampsCache::addEvaluationTimestamp(double t, const MSRAudienceFilter& filter) {
  std::int32_t audienceID = filter.audienceID();
  std::int32_t filterID = filter.filterID();
  // Tested first, so a sequence filter that is also dynamic or session-scoped is recorded only in
  // the sequence cache.
  if (filter.isSequence()) {
    auto& cache = cachedSequenceEvaluationTimestamps_[audienceID];
    if (!cache) cache = std::make_shared<MSRSequenceTimestampsCache>(audienceID);
    // Event filters accumulate a list of times, while any other sequence filter keeps just the
    // newest call's time.
    if (dynamic_cast<const MSREventFilter*>(&filter)) {
      cache->addEventFilterTimestamp(t, filterID);
    } else {
      cache->setUserPropertyTimestamp(t, filterID);
    }
    return;
  }
  if (!filter.isDynamic() && !filter.isSessionScoped()) return;
  auto it = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (it == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  auto found = it->second.find(filterID);
  // A filter without a time counts as 0, so a first time of 0 or less is logged and not stored.
  double cached = found == it->second.end() ? 0 : found->second;
  // With 50 cached, 60 replaces it, while 40 and also an equal 50 are logged and leave the cache
  // unchanged.
  if (cached < t) {
    it->second[filterID] = t;
  } else {
    MSRMonitor::shared().logWithLevel(5, 6037, kEarlierDynamic);
  }
}

platform::Array MSRAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  platform::Array out;
  auto it = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (it == cachedDynamicFilterEvaluationTimestamps_.end()) return out;
  for (const auto& [filterID, t] : it->second) {
    auto entry = MSRPBDynamicFilterResultTimestamp::initWithMessageInfo();
    MSRPBSetInt32(*entry, kMSRPBTimestampFilterID, filterID);
    // The fraction is lost on a round trip: 50.7 is written as 50 and reloads as 50.0, after which
    // 50.3 counts as newer.
    MSRPBSetInt64(*entry, kMSRPBTimestampValue, seconds(t));
    out.push_back(Value(entry));
  }
  return out;
}

// An audience loaded without any sequence times gives an empty array, not nullopt.
std::optional<platform::Array> MSRAudienceTimestampsCache::sequenceTimestampsForAudienceID(
    std::int32_t audienceID) const {
  auto it = cachedSequenceEvaluationTimestamps_.find(audienceID);
  if (it == cachedSequenceEvaluationTimestamps_.end() || !it->second) return std::nullopt;
  return it->second->sequenceFilterResultTimestamps();
}

}  // namespace analytics
