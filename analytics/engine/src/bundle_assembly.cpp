/*
 * Turns one group of stored raw events into one queued upload bundle inside a single database
 * transaction. The next metadata fingerprint picks the group; its events pass through rejection
 * and daily caps, engagement totals, aggregates with audience filters, and optional sampling
 * before the bundle is completed and inserted. For a queued bundle the raw rows are deleted after
 * the insert, and a step that reports failure ends the work with false. The `consumed` flag
 * carries the outcome out of the transaction lambda to MSRBundleRawEvents.
 */
#include "analytics/engine/bundle_assembly.h"

#include <algorithm>

#include "analytics/base/monitor.h"
#include "analytics/bundle/upload.h"
#include "analytics/engine/bundle_bookkeeping.h"
#include "analytics/engine/bundle_group.h"
#include "analytics/engine/bundle_rejection.h"
#include "analytics/measurement/event.h"
#include "analytics/measurement/queue.h"
#include "analytics/measurement/raw_events.h"
#include "analytics/measurement/timestamp_caches.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/consent_settings.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kNextFingerprintFailed = "Unable to fetch next event metadata. Error";
constexpr const char* kMetadataFailed = "Unable to fetch event metadata. Metadata fingerprint, error";
constexpr const char* kAllSampledOut = "No events left after sampling. Dropping bundle";
constexpr const char* kAudienceResultsFailed = "Unable to read audience evaluation results";
constexpr const char* kInsertFailed = "Unable to insert bundle. Error";
constexpr const char* kBundleQueued = "Bundle added to the upload queue. BundleID, timestamp (ms)";

// Steps B of one bundle; `consumed` tells the caller that the group left the store.
bool bundleInTransaction(MSRDatabase& database, MSRRemoteConfig& rc, MSRAudience& audience, MSRBundlingEngine& engine,
                         bool& consumed) {
  // A false return tells performTransaction that the work failed; true with `consumed` still false
  // means there was no bundle to queue and nothing went wrong.
  auto& monitor = MSRMonitor::shared();
  platform::Error error;
  auto fingerprint = nextMetadataFingerprintToProcess(database, &error);
  if (!fingerprint && !error.isSet()) fingerprint = 0;  // no raw events: a group that finds no rows
  if (!fingerprint) {
    monitor.logWithLevel(1, 23095, kNextFingerprintFailed, Value(error.description()));
    return false;
  }
  auto group = MSRRawEventsOfBundleGroup(database, rc, *fingerprint, &error);
  if (!group) return false;
  if (group->empty()) return true;
  auto bundle = queryRawEventsMetadataWithFingerprint(database, *fingerprint, &error);
  if (!bundle) {
    monitor.logWithLevel(1, 23098, kMetadataFailed, Value(static_cast<long long>(*fingerprint)),
                         Value(error.description()));
    return false;
  }
  const bool debugMode = engine.isDebugMode();
  auto processed = MSRProcessRawEvents(database, rc, *group, *fingerprint, debugMode);
  if (!processed) return false;
  // MSRProcessRawEvents has already deleted a group whose events were all rejected, so true lets
  // the transaction finish with that deletion in place.
  if (processed->empty()) return true;

  // Has to run before the aggregates are updated: on a session start it clears the current session
  // counts, and doing so later would wipe the increments just made for these events. It reads the
  // raw group, so rejected events can still add engagement time.
  MSREvaluationTimeFromRawEvents(database, audience, engine, *group, *bundle);

  // One cache serves both the event filters here and the user attribute filters further down.
  MSRAudienceTimestampsCache cache;
  auto events = MSREventsAfterUpdatingEventAggregates(database, audience, *processed, &cache);
  if (!events) return false;
  std::vector<std::shared_ptr<MSRPBEvent>> messages;
  bool realtime = false;
  for (const auto& e : *events) {
    realtime = realtime || e->isRealtime();  // decided before sampling
    if (auto m = e->protoEvent()) messages.push_back(m);
  }
  // Sampling is skipped in debug mode. It comes after the aggregate update, so events sampled out
  // here have still been counted.
  if (rc.isEventSamplingEnabled() && !debugMode) {
    auto kept = engine.sampleEvents(messages, &error);
    if (!kept) return false;
    messages = std::move(*kept);
  }
  // Taken from the raw group, not from the surviving messages, so rejected and sampled-out rows
  // are deleted as well. With rows 10 to 14 and 14 rejected, the limit is still 14.
  const std::int64_t lastRowID = group->back()->rowID();
  if (messages.empty()) {
    // Returning before MSRUpdateAppMetadataForBundle keeps the bundle index and previous span
    // unchanged, so a dropped bundle leaves no gap in the sequence.
    monitor.logWithLevel(5, 23159, kAllSampledOut);
    if (!MSRMeasurementDeleteProcessedRawEvents(database, lastRowID, *fingerprint)) return false;
    consumed = true;
    return true;
  }

  // The bundle's span covers every raw event of the group, dropped ones included.
  double start = group->front()->rawEvent()->timestamp();
  double end = start;
  // Rows come in row order, which need not be time order, so both ends are searched: timestamps
  // 100.5, 99.0 and 101.2 give start 99.0 and end 101.2.
  for (const auto& raw : *group) {
    start = std::min(start, raw->rawEvent()->timestamp());
    end = std::max(end, raw->rawEvent()->timestamp());
  }
  auto sequence = MSRUpdateAppMetadataForBundle(database, start, end);
  if (!sequence) return false;

  for (const Value& v : MSRPBGetArray<MSRPBUserAttribute>(*bundle, kMSRBundleUserAttributes).value_or(platform::Array{})) {
    auto attribute = v.objectAs<MSRPBUserAttribute>();
    if (attribute && !audience.evaluateFiltersForNanoUserProperty(*attribute, &cache, start)) return false;
  }
  // Read after both rounds of filter evaluation, so the results can reflect events and user
  // attributes alike.
  auto results = audience.resultsForBundling();
  if (!results) {
    monitor.logWithLevel(1, 23113, kAudienceResultsFailed);
    return false;
  }

  MSRBundleCompletion completion;
  // The move takes the contents of `messages`, which must not be read after this point.
  completion.events = std::move(messages);
  completion.previousBundleStartSeconds = sequence->previousBundleStartSeconds;
  completion.previousBundleEndSeconds = sequence->previousBundleEndSeconds;
  completion.bundleIndex = sequence->bundleIndex;
  for (const Value& r : *results) {
    if (auto leaf = r.objectAs<MSRPBAudienceLeafFilterResult>()) completion.audienceResults.push_back(leaf);
  }
  completion.experimentIDs = rc.experimentIDs();
  completion.monitorSample = engine.monitoringDataForDispatch();
  completion.configVersion = rc.version();
  completion.identityAppID = engine.identityAppID();
  completion.bundleIdentifier = engine.mainBundleIdentifier();
  completion.startTimestampMillis = MSRMillisecondsFromSeconds(start);
  completion.endTimestampMillis = MSRMillisecondsFromSeconds(end);
  MSRCompleteBundle(*bundle, completion);

  if (!insertBundle(database, *bundle, realtime, &error)) {
    monitor.logWithLevel(1, 23115, kInsertFailed, Value(error.description()));
    return false;
  }
  if (rc.isConsentSettingsEnabled()) monitor.logWithLevel(8, 23221, MSRConsentSettingsUtil::description());
  monitor.logWithLevel(7, 23116, kBundleQueued, Value(static_cast<long long>(sequence->bundleIndex)),
                       Value(static_cast<long long>(completion.endTimestampMillis)));
  // Insert and delete share one transaction, so a failure here is reported for both; otherwise the
  // same rows could stay in the store and be bundled twice.
  if (!MSRMeasurementDeleteProcessedRawEvents(database, lastRowID, *fingerprint)) return false;
  consumed = true;
  return true;
}

}  // namespace

// Handles at most one group per call. True means the group was queued or fully sampled out and the
// transaction committed; an empty or wholly rejected group gives false, as an error does. The
// suspended upload timestamp is reset after the commit, so a failed run leaves it alone.
bool MSRBundleRawEvents(MSRDatabase& database, MSRRemoteConfig& rc, MSRAudience& audience, MSRBundlingEngine& engine) {
  bool consumed = false;
  const bool committed = database.performTransaction(
      [&] { return bundleInTransaction(database, rc, audience, engine, consumed); });
  if (!committed || !consumed) return false;
  engine.setSuspendedUploadTimestamp(0);
  return true;
}

}  // namespace analytics
