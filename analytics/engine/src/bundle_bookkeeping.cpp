/*
 * Keeps the stored history that bundling depends on: aggregates per event name and the app's
 * bundle sequence. The first function updates the aggregates, gives events the time of their
 * previous firing and runs the audience filters on them; the second advances the bundle index and
 * swaps in the new time span. Both return nullopt on failure, which bundle assembly turns into a
 * failed transaction.
 */
#include "analytics/engine/bundle_bookkeeping.h"

#include "analytics/base/monitor.h"
#include "analytics/database/app_metadata.h"
#include "analytics/measurement/aggregates.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kQueryFailed = "Failed to query event aggregates. Name, error";
constexpr const char* kUpdateFailed = "Failed to update event aggregates. Error";
constexpr const char* kMetadataQueryFailed = "Unable to fetch app metadata for bundling events. Error";
constexpr const char* kMetadataUpdateFailed = "Unable to update the app metadata. Error";

}  // namespace

// Works through the events in order, and an event reads the row that an earlier one of the same
// name has written. If the stored last firing is 50 and the bundle holds the same event at 60 and
// 70, the copies carry previous timestamps 50 and 60. Null entries are skipped.
std::optional<std::vector<std::shared_ptr<MSREvent>>> MSREventsAfterUpdatingEventAggregates(
    MSRDatabase& database, MSRAudience& audience, const std::vector<std::shared_ptr<MSREvent>>& events,
    MSRAudienceTimestampsCache* cache) {
  auto& monitor = MSRMonitor::shared();
  std::vector<std::shared_ptr<MSREvent>> out;
  out.reserve(events.size());
  for (const auto& original : events) {
    if (!original) continue;
    auto event = original;
    platform::Error error;
    auto row = eventAggregatesWithName(database, event->name(), &error);
    // No row without an error just means a first firing; a set error ends the whole run.
    if (!row && error.isSet()) {
      monitor.logWithLevel(1, 23107, kQueryFailed, Value(event->name()), Value(error.description()));
      return std::nullopt;
    }
    if (row) {
      // Copied before the row's last firing is overwritten below, or the event would name itself
      // as its predecessor. If no copy comes back, the original is used unchanged.
      if (auto copy = event->copyWithPreviousTimestamp(row->lastFireTimestamp())) event = copy;
      row->incrementCurrentBundleCount();
      row->incrementLifetimeCount();
      row->incrementCurrentSessionCount();
      row->setLastFireTimestamp(event->timestamp());
    } else {
      row = MSREventAggregates::init(event->name(), 1, 1, 1, event->timestamp());
    }
    if (!row || !updateEventAggregates(database, row.get(), &error)) {
      monitor.logWithLevel(1, 23108, kUpdateFailed, Value(error.description()));
      return std::nullopt;
    }
    // Filters see the row with this event already counted, so a first firing is evaluated with
    // counts of 1.
    if (!audience.evaluateFiltersForEvent(*event, row.get(), cache)) return std::nullopt;
    out.push_back(event);
  }
  return out;
}

std::optional<MSRBundleSequence> MSRUpdateAppMetadataForBundle(MSRDatabase& database, double startSeconds,
                                                               double endSeconds) {
  platform::Error error;
  auto metadata = database.queryAppMetadata(&error);
  if (!metadata) {
    MSRMonitor::shared().logWithLevel(1, 23111, kMetadataQueryFailed, Value(error.description()));
    return std::nullopt;
  }
  MSRBundleSequence sequence;
  // The old span is saved before the setters replace it. With index 7 and span 100 to 200 stored,
  // a new span of 210 to 260 returns 100, 200 and index 8, and stores 8 with 210 to 260.
  sequence.previousBundleStartSeconds = metadata->lastBundleStartTimestamp();
  sequence.previousBundleEndSeconds = metadata->lastBundleEndTimestamp();
  metadata->incrementLastBundleIndex();
  metadata->setLastBundleStartTimestamp(startSeconds);
  metadata->setLastBundleEndTimestamp(endSeconds);
  sequence.bundleIndex = metadata->lastBundleIndex();
  if (!database.updateAppMetadata(metadata, &error)) {
    MSRMonitor::shared().logWithLevel(1, 23112, kMetadataUpdateFailed, Value(error.description()));
    return std::nullopt;
  }
  return sequence;
}

}  // namespace analytics
