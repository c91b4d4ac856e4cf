/*
 * Thins a batch of events by a sampling rate set for each event name, while letting a first event
 * of a day through even when it loses the roll. It loads the stored aggregates into a cache keyed
 * by name, decides the events in order, and then writes the changed sampling fields back to the
 * database. Decisions made early in the batch update the cache and so affect later events of the
 * same name. Kept events are edited in place: they gain parameters that tell at what rate they
 * were sampled and whether they were exempt.
 */
#include "analytics/engine/event_sampler.h"

#include <openssl/rand.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "analytics/base/monitor.h"
#include "analytics/measurement/aggregates.h"
#include "analytics/messages/accessors.h"
#include "analytics/messages/events.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kInvalidSamplingRate = "Invalid sampling rate provided";
constexpr const char* kNoName = "Dropping event at sampling. Event has no name";
constexpr const char* kCacheQueryFailed = "Unable to query all event aggregates for cache. error";
constexpr const char* kRowQueryFailed = "Unable to query event aggregates to update database. Name, error";
constexpr const char* kRowUpdateFailed =
    "Failed to update event aggregates after removing removing events due to sampling. Error";
constexpr const char* kParamExists = "Event parameter already exists. Parameter name";
constexpr const char* kRateParamFailed = "Failed to create sampling rate parameter";
constexpr const char* kExemptParamFailed = "Failed to create exempt from sampling parameter";

MSRMonitor& monitor() { return MSRMonitor::shared(); }

Value errorContext(const platform::Error& error) { return Value(error.description()); }

// A parameter without a name cannot match, because an empty optional does not equal any string.
bool hasParam(const platform::Array& params, const std::string& name) {
  for (const Value& v : params) {
    auto p = v.objectAs<MSRPBEventParam>();
    if (p && MSRPBGetString(*p, kMSRPBParamName) == name) return true;
  }
  return false;
}

// Adds an int64 parameter unless one of that name exists (23156).
void addIntParam(MSRPBEvent& event, const char* name, std::int64_t value, std::int64_t failCode,
                 const char* failMessage) {
  // An event without parameters starts from an empty list. If the new parameter cannot be created
  // the event stays as it was, and the sampler still keeps it.
  auto params = MSRPBGetArray<MSRPBEventParam>(event, kMSRPBEventParams).value_or(platform::Array{});
  if (hasParam(params, name)) {
    monitor().logWithLevel(4, 23156, kParamExists, Value(std::string(name)));
    return;
  }
  auto param = MSRPBEventParam::initWithMessageInfo();
  if (!param) {
    monitor().logWithLevel(2, failCode, failMessage);
    return;
  }
  MSRPBSetString(*param, kMSRPBParamName, std::string(name));
  MSRPBSetInt64(*param, kMSRPBParamInt, value);
  params.push_back(Value(std::move(param)));
  // Puts the extended list back into the event; without this a list that was absent before would
  // be lost.
  MSRPBMoveArray(event, kMSRPBEventParams, std::move(params));
}

// The first parameter with the matching name decides, and an ID of 0 still counts as found.
std::optional<std::int64_t> complexEventID(const MSRPBEvent& event) {
  auto params = MSRPBGetArray<MSRPBEventParam>(event, kMSRPBEventParams).value_or(platform::Array{});
  for (const Value& v : params) {
    auto p = v.objectAs<MSRPBEventParam>();
    if (p && MSRPBGetString(*p, kMSRPBParamName) == std::string(kMSRComplexEventIDParam)) {
      return MSRPBGetInt64(*p, kMSRPBParamInt);
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives a number from 0 up to, but not including, the bound; bounds 0 and 1 both give 0. For a
// bound of 10 the limit is 4294967295 - 5 = 4294967290, a multiple of 10, so a draw at or above it
// is thrown away and repeated. Without that, the low results would come up slightly more often.
std::uint32_t MSRSystemUniformRandom(std::uint32_t upperBound) {
  if (upperBound < 2) return 0;
  // Reject the top partial range so every residue is equally likely.
  const std::uint32_t limit = std::numeric_limits<std::uint32_t>::max() -
                              (std::numeric_limits<std::uint32_t>::max() % upperBound);
  for (;;) {
    std::uint32_t r = 0;
    // When no random bytes can be had the result is 0, which the sampler's roll reads as a win, so
    // events are kept rather than lost.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) return 0;
    if (r < limit) return r % upperBound;
  }
}

MSREventSampler::MSREventSampler(std::shared_ptr<MSRDatabase> database, std::shared_ptr<MSRRemoteConfig> remoteConfig,
                                 MSRUniformRandom random)
    : database_(std::move(database)),
      remoteConfig_(std::move(remoteConfig)),
      random_(random ? std::move(random) : MSRUniformRandom(MSRSystemUniformRandom)) {}

// Counts whole days since 1970 on the account's own clock. 1700000000 seconds is day 19675 at
// offset 0, but day 19676 at offset 120, because the two added hours cross midnight. Results
// beyond the int32 range are clamped, since casting them would be undefined, and NaN becomes 0.
std::int32_t MSREventSampler::dayIndex(double seconds, std::int32_t timeZoneOffsetMinutes) {
  const double days = std::trunc((seconds + static_cast<double>(timeZoneOffsetMinutes) * 60.0) / 86400.0);
  if (std::isnan(days)) return 0;
  if (days >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (days <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(days);
}

// False means the event is kept without a roll. That covers sampling being off, a name with no
// rate, and a rate of 1 or less, of which only the last is logged.
bool MSREventSampler::canEventBeSampled(const MSRPBEvent& event) {
  if (!remoteConfig_ || !remoteConfig_->isEventSamplingEnabled()) return false;
  const std::string name = MSRPBGetString(event, kMSRPBEventName).value_or("");
  if (!remoteConfig_->eventHasSamplingRate(name)) return false;
  if (remoteConfig_->samplingRateForEvent(name) <= 1) {
    monitor().logWithLevel(5, 23154, kInvalidSamplingRate);
    return false;
  }
  return true;
}

// A rate of 10 keeps one event in ten on average, namely when the draw from 0 to 9 is 0. The guard
// also stops a negative rate from turning into a huge unsigned bound.
bool MSREventSampler::isEventBundledAfterRoll(std::int32_t rate) {
  if (rate <= 1) return true;
  return random_(static_cast<std::uint32_t>(rate)) == 0;
}

// Returns the kept events in their original order, leaving out null and nameless ones. A database
// failure gives nullopt, though by then events may already have gained parameters.
std::optional<std::vector<std::shared_ptr<MSRPBEvent>>> MSREventSampler::sampleEvents(
    const std::vector<std::shared_ptr<MSRPBEvent>>& events, platform::Error* error) {
  platform::Error localError;
  // Gives the calls below a place for the error even when the caller passed null, so the log lines
  // can read it.
  platform::Error* err = error ? error : &localError;
  auto all = allEventAggregates(*database_, err);
  if (!all) {
    monitor().logWithLevel(1, 23157, kCacheQueryFailed, errorContext(*err));
    return std::nullopt;
  }
  std::map<std::string, std::shared_ptr<MSREventAggregates>> cache;
  for (auto& row : *all) {
    if (row) cache[row->name()] = row;
  }
  const std::int32_t tz = remoteConfig_ ? remoteConfig_->analyticsAccountTimeZoneOffsetMinutes() : 0;

  std::vector<std::shared_ptr<MSRPBEvent>> kept;
  kept.reserve(events.size());
  for (const auto& event : events) {
    if (!event) continue;
    const std::string name = MSRPBGetString(*event, kMSRPBEventName).value_or("");
    if (name.empty()) {
      monitor().logWithLevel(2, 23155, kNoName);
      continue;
    }
    // An event whose name has no aggregate is still decided, but nothing is recorded for it.
    auto found = cache.find(name);
    MSREventAggregates* a = found == cache.end() ? nullptr : found->second.get();
    // Event timestamps are in milliseconds; the aggregates and dayIndex work in seconds.
    const double t = static_cast<double>(MSRPBGetInt64(*event, kMSRPBEventTimestamp)) / 1000.0;
    const std::int32_t d = dayIndex(t, tz);
    auto markBundled = [&] {
      if (!a) return;
      a->setLastBundledTimestamp(t);
      a->setLastBundledDay(d);
    };
    if (!canEventBeSampled(*event)) {
      // An event that is not sampled still marks the day as bundled, so a sampled event of the
      // same name later that day gets no exemption.
      markBundled();
      kept.push_back(event);
      continue;
    }
    const std::int32_t r = remoteConfig_->samplingRateForEvent(name);
    if (isEventBundledAfterRoll(r)) {
      if (a) {
        a->setLastSamplingRate(r);
        a->setLastSampledComplexEventID(std::nullopt);
      }
      markBundled();
      addIntParam(*event, kMSRSamplingRateParam, r, 23153, kRateParamFailed);
      kept.push_back(event);
      continue;
    }
    // Day 0 stands for no recorded day. The event's own previous timestamp then serves instead,
    // and if that is 0 too, a present-day event counts as the first of its day.
    std::int32_t lastDay = a ? a->lastBundledDay() : 0;
    if (lastDay == 0) {
      const double previous = static_cast<double>(MSRPBGetInt64(*event, kMSRPBEventPreviousTimestamp)) / 1000.0;
      lastDay = dayIndex(previous, tz);
    }
    // The event lost the roll but is the first of its name on this day, so it is kept and marked
    // exempt. With an aggregate present, markBundled records the day, and the next event of that
    // name that loses on the same day is dropped.
    if (lastDay != d) {
      markBundled();
      addIntParam(*event, kMSRSamplingRateParam, r, 23153, kRateParamFailed);
      addIntParam(*event, kMSRExemptFromSamplingParam, 1, 23158, kExemptParamFailed);
      if (a) {
        a->setLastExemptFromSampling(true);
        a->setLastSamplingRate(r);
      }
      kept.push_back(event);
      continue;
    }
    // The event is dropped here simply by not being added to the result; the aggregate still
    // remembers the rate and the complex event ID.
    if (a) {
      if (auto eid = complexEventID(*event)) a->setLastSampledComplexEventID(eid);
      a->setLastSamplingRate(r);
    }
  }

  // Written back over a fresh read, so counts updated earlier in the transaction are kept.
  for (const auto& [name, cached] : cache) {
    // A separate error for each row tells a row that no longer exists from a query that failed.
    platform::Error rowError;
    auto row = eventAggregatesWithName(*database_, name, &rowError);
    if (!row) {
      if (!rowError.isSet()) continue;  // the row went away: nothing to update
      monitor().logWithLevel(1, 23151, kRowQueryFailed, Value(name), errorContext(rowError));
      *err = rowError;
      return std::nullopt;
    }
    // A cached time of 0 holds no bundling time, so the fresh row's own value stays.
    if (cached->lastBundledTimestamp() != 0) row->setLastBundledTimestamp(cached->lastBundledTimestamp());
    row->setLastSamplingRate(cached->lastSamplingRate());
    row->setLastSampledComplexEventID(cached->lastSampledComplexEventID());
    row->setLastExemptFromSampling(cached->lastExemptFromSampling());
    row->setLastBundledDay(cached->lastBundledDay());
    // The first failed write ends the call, and rows already written are not undone here.
    if (!updateEventAggregates(*database_, row.get(), err)) {
      monitor().logWithLevel(1, 23152, kRowUpdateFailed, errorContext(*err));
      return std::nullopt;
    }
  }
  return kept;
}

}  // namespace analytics
