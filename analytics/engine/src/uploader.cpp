/*
 * Sends queued measurement bundles to the server and decides when to try again. updateSchedule
 * picks the next time and arms an alarm, which runs uploadData on the worker queue; that bundles
 * raw events, selects compatible bundles and posts them as one batch. The completion handler then
 * deletes the sent rows or records the failure, and either uploads again or reschedules. The row
 * IDs in flight, the pending flag and the suspension time tie these steps together, and the engine
 * is held weakly, so each step copes with it being gone.
 */
#include "analytics/engine/uploader.h"

#include <cmath>
#include <utility>

#include "analytics/base/monitor.h"
#include "platform/dispatch/clock.h"
#include "analytics/engine/upload_schedule.h"
#include "analytics/engine/uptime.h"
#include "analytics/measurement/queue.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/identity.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kAlarmName = "MSRUploadAlarm";

constexpr const char* kSuspended = "Upload has been suspended. Will update scheduling later. Seconds";
constexpr const char* kNoData = "No data to upload. Upload task will not be scheduled";
constexpr const char* kNoTime = "No next uploading time. Upload task will not be scheduled";
constexpr const char* kNoNetwork = "No network. Upload task will not be scheduled";
constexpr const char* kTaskExists = "Do not schedule an upload task. Task already exists. Will be executed in seconds";
constexpr const char* kScheduled = "Upload task scheduled to be executed in approx. (s)";
constexpr const char* kRawTimeFailed = "Failed to query latest raw event time. Error";
constexpr const char* kBundleTimeFailed = "Failed to query latest bundle time. Error";
constexpr const char* kRealtimeBundleFailed = "Failed to query for real-time bundle indicator. Error";
constexpr const char* kRealtimeRawFailed = "Failed to query for real-time raw event indicator. Error";
constexpr const char* kStarting = "Starting data upload";
constexpr const char* kPending = "Network operation is pending. Ignoring upload request";
constexpr const char* kNotConnected = "Network not connected, ignoring upload request";
constexpr const char* kQueryFailed = "Failed to query bundles. Error";
constexpr const char* kNothing = "No data to upload";
constexpr const char* kElapsed = "Uploading events. Elapsed time since last successful upload (s)";
constexpr const char* kSent = "Measurement data sent to network. Timestamp (ms), data";
constexpr const char* kNoSession = "Unable to create network session.";
constexpr const char* kNotUploading = "Analytics is uploading but network is not uploading";
constexpr const char* kBothIDs = "Bundle filter must not specify both resettableDeviceID and vendorDeviceID";
constexpr const char* kUploadFailed = "Network upload failed. Will retry later. Code, error";
constexpr const char* kUploaded = "Successful upload. Got network response. Code, size";
constexpr const char* kDeleteFailed = "Unable to delete uploaded bundles. Uploads will be suspended for seconds";
constexpr const char* kEmptyList = "Bundle list is empty. Cancelling upload";
constexpr const char* kAlreadyUploading = "Set uploading progress before finishing the previous upload";
constexpr const char* kRetryFailed = "Failed to update the bundles' retry counts. Error";

// MeasurementBundle field IDs of the app ID and the two device identifiers the filter compares.
constexpr int kBundleAppID = kMSRBundleAppID, kBundleResettableDeviceID = kMSRBundleResettableDeviceID,
              kBundleVendorDeviceID = kMSRBundleVendorDeviceID;

MSRMonitor& monitor() { return MSRMonitor::shared(); }
Value errorValue(const platform::Error& e) { return Value(e.description()); }

}  // namespace

// Ownership by a shared_ptr is required, because the alarm, network and reachability callbacks are
// built from weak_from_this.
std::shared_ptr<MSRUploader> MSRUploader::create(Parts parts) {
  return std::shared_ptr<MSRUploader>(new MSRUploader(std::move(parts)));
}

// An alarm supplied in the parts takes precedence; otherwise one is created on the worker queue.
MSRUploader::MSRUploader(Parts parts) : parts_(std::move(parts)) {
  alarm_ = parts_.alarm ? parts_.alarm : MSRAlarm::create(parts_.workerQueue, kAlarmName);
}

// Pass false when waiting for the network, so that the reachability delegate stays registered and
// can restart the scheduling. Ends the engine's background task in both cases.
void MSRUploader::stopScheduling(bool removeReachabilityDelegate) {
  alarm_->cancel();
  if (removeReachabilityDelegate) parts_.network->setReachabilityDelegate(nullptr);
  if (auto engine = parts_.engine.lock()) engine->terminateBackgroundTask();
}

// Goes through the reasons not to upload in order: suspension, no data, no upload time, no
// network. Each of them stops the alarm and returns, and only when none applies is an alarm kept
// or set.
void MSRUploader::updateSchedule() {
  auto engine = parts_.engine.lock();
  if (!engine) return;
  const double suspendedAt = suspendedUploadTimestamp_;
  if (suspendedAt != 0 && !std::isnan(suspendedAt)) {
    const double d = std::fabs(MSRCurrentUptime() - suspendedAt);
    // The suspension is measured in uptime and shrinks with each call. Once it has run out, the
    // mark is cleared, which is what lets uploadData go ahead again.
    if (d < kSuspensionSeconds) {
      monitor().logWithLevel(3, 23023, kSuspended, Value(kSuspensionSeconds - d));
      stopScheduling(true);
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  if (!engine->hasDataToUpload()) {
    (void)parts_.remoteConfig->activateNewSnapshot();
    monitor().logWithLevel(8, 23024, kNoData);
    stopScheduling(true);
    return;
  }
  const double t = nextUploadingTime();
  // nextUploadingTime returns 0 for no upload, for example when the retries are used up, and the
  // epsilon avoids an exact comparison of doubles.
  if (std::fabs(t) < kMSRScheduleEpsilon) {
    monitor().logWithLevel(8, 23025, kNoTime);
    stopScheduling(true);
    return;
  }
  if (!parts_.network->isNetworkConnected()) {
    monitor().logWithLevel(8, 23026, kNoNetwork);
    // Registers for reachability changes, so reachabilityDidChange calls this method again when
    // the network state changes. The false below keeps that registration.
    parts_.network->setReachabilityDelegate(shared_from_this());
    stopScheduling(false);
    return;
  }
  parts_.network->setReachabilityDelegate(nullptr);
  const double now = platform::Clock::current()->now();
  auto fire = alarm_->scheduledTimestamp();
  // 0 stands for no alarm scheduled, which is how MSRDecideAlarm reads it.
  const double fireTime = fire ? fire->secondsSince1970 : 0;
  const MSRAlarmDecision decision = MSRDecideAlarm(t, now, parts_.persistedConfig->lastBackoffTimestamp(),
                                                   parts_.remoteConfig->uploadingBackoffInterval(), fireTime);
  if (decision.keepExistingAlarm) {
    monitor().logWithLevel(8, 23027, kTaskExists, Value(decision.delay));
    return;
  }
  // Both closures hold only a weak pointer, so neither a waiting alarm nor a queued task keeps the
  // uploader alive. The extra hop makes uploadData run on the worker queue whichever queue the
  // alarm fires on.
  std::weak_ptr<MSRUploader> weakSelf = weak_from_this();
  alarm_->runAfterDelay(decision.delay, [weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    self->parts_.workerQueue->async([weakSelf] {
      if (auto again = weakSelf.lock()) again->uploadData();
    });
  });
  monitor().logWithLevel(8, 23028, kScheduled, Value(decision.delay));
}

// Collects the inputs for MSRNextUploadingTime. A failed time query is logged and counts as 0, so
// the other source can still lead to an upload; if both give 0, none is scheduled.
double MSRUploader::nextUploadingTime() {
  auto engine = parts_.engine.lock();
  if (!engine) return 0;
  auto& db = *parts_.database;
  platform::Error error;
  double latestBundle = 0, latestRaw = 0;
  if (auto v = queryLatestBundleTime(db, &error)) {
    latestBundle = *v;
  } else {
    monitor().logWithLevel(5, 23030, kBundleTimeFailed, errorValue(error));
  }
  error = {};
  if (auto v = engine->queryLatestRawEventTime(&error)) {
    latestRaw = *v;
  } else {
    monitor().logWithLevel(5, 23029, kRawTimeFailed, errorValue(error));
  }
  MSRUploadTimingInputs in;
  in.latestDataTimestamp = std::max(latestBundle, latestRaw);
  if (std::fabs(in.latestDataTimestamp) < kMSRScheduleEpsilon) return 0;
  in.debugMode = parts_.isDebugModeEnabled && parts_.isDebugModeEnabled();
  // Debug mode already selects the realtime interval in MSRNextUploadingTime, so the realtime
  // queries are skipped. Otherwise raw events are checked only if no realtime bundle was found,
  // and a failed query counts as not realtime.
  if (!in.debugMode) {
    error = {};
    auto bundles = containsRealtimeBundlesWithError(db, &error);
    if (!bundles) monitor().logWithLevel(5, 23031, kRealtimeBundleFailed, errorValue(error));
    in.realtime = bundles.value_or(false);
    if (!in.realtime) {
      error = {};
      auto raw = engine->containsRealtimeRawEvents(&error);
      if (!raw) monitor().logWithLevel(5, 23032, kRealtimeRawFailed, errorValue(error));
      in.realtime = raw.value_or(false);
    }
  }
  auto& rc = *parts_.remoteConfig;
  in.now = platform::Clock::current()->now();
  in.lastSuccessfulUpload = parts_.persistedConfig->lastSuccessfulUploadTimestamp();
  in.lastFailedUpload = parts_.persistedConfig->lastFailedUploadTimestamp();
  in.uploadInterval = rc.uploadingInterval();
  in.realtimeUploadInterval = rc.uploadingRealTimeInterval();
  in.debugUploadInterval = rc.uploadingDebugModeInterval();
  in.initialUploadDelay = rc.uploadingInitialDelayInterval();
  in.retryTime = rc.uploadingRetryInterval();
  in.retryCount = rc.uploadingRetryCount();
  return MSRNextUploadingTime(in);
}

// Uploads at once if there is data and a connection, without waiting for the computed time;
// otherwise updateSchedule works out what to wait for.
void MSRUploader::uploadDataOrRegisterAlarm() {
  auto engine = parts_.engine.lock();
  if (engine && parts_.network->isNetworkConnected() && engine->hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

bool MSRUploader::shouldUseBackgroundSession() {
  auto engine = parts_.engine.lock();
  return parts_.remoteConfig->isNetworkBackgroundSessionEnabled() && engine && engine->hasBackgroundTask();
}

// Ready only when neither the uploader's own flag nor the network reports a request under way. If
// the two disagree, the mismatch is logged and the answer is still no.
bool MSRUploader::isNetworkReadyForRequest() {
  if (!isNetworkRequestPending_) return !parts_.network->hasUploadInProgress();
  if (!parts_.network->hasUploadInProgress()) monitor().logWithLevel(1, 23041, kNotUploading);
  return false;
}

// Runs one upload attempt. Only one request may be under way, since uploadingBundleIDs_ describes
// a single batch; a call made in the meantime returns without rescheduling, as the completion
// handler does that.
void MSRUploader::uploadData() {
  auto engine = parts_.engine.lock();
  if (!engine) return;
  // updateSchedule clears the mark if the suspension is over and then sets an alarm, so the upload
  // itself waits for a later call.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  monitor().logWithLevel(8, 23033, kStarting);
  if (!isNetworkReadyForRequest()) {
    monitor().logWithLevel(8, 23034, kPending);
    return;
  }
  if (!parts_.network->isNetworkConnected()) {
    monitor().logWithLevel(7, 23035, kNotConnected);
    updateSchedule();
    return;
  }
  auto& rc = *parts_.remoteConfig;
  const bool expired = rc.isExpired();
  // With an expired config no new bundles are made from raw events, but bundles already queued are
  // still sent.
  if (!expired) {
    const std::int32_t most = rc.maxBundlesCreatedPerIteration();
    // Stops at the limit or as soon as bundleRawEvents returns false, so one call does a bounded
    // amount of work.
    for (std::int32_t i = 0; i < most && engine->bundleRawEvents(); ++i) {
    }
  }
  platform::Error error;
  auto queued = queryBundlesWithCountLimit(*parts_.database, rc.uploadMaxBundlesLimit(), rc.uploadMaxSizeLimitBytes(),
                                           &error);
  if (!queued) {
    monitor().logWithLevel(1, 23036, kQueryFailed, errorValue(error));
    engine->terminateBackgroundTask();
    return;
  }
  if (queued->empty()) {
    (void)rc.activateNewSnapshot();
    monitor().logWithLevel(8, 23037, kNothing);
    // With nothing queued, an expired config is fetched now, and the background task is not ended
    // here as it is in the other case.
    if (expired) {
      engine->fetchRemoteConfig();
    } else {
      engine->terminateBackgroundTask();
    }
    return;
  }
  MSRBundleIdentityFacts facts = engine->uploadIdentityFacts();
  facts.trackingStatusGatesAdvertisingID = rc.gateIDFAOnATTMASEnabled();
  // Has to come before the device IDs are read below, so that bundles are compared by the
  // identifiers they hold after the consent rules are applied.
  for (auto& q : *queued) MSRApplyConsentIdentifiersToBundle(*q.bundle, facts);
  const double now = platform::Clock::current()->now();
  const double lastSuccess = parts_.persistedConfig->lastSuccessfulUploadTimestamp();
  if (std::fabs(lastSuccess) > kMSRScheduleEpsilon) {
    monitor().logWithLevel(8, 23038, kElapsed, Value(now - lastSuccess));
  }

  const std::string appID = MSRPBGetString(*queued->front().bundle, kBundleAppID).value_or("");
  std::string resettable, vendor;
  // The first bundle with either device ID sets the one to match, and the resettable ID wins if it
  // has both. At most one of the two strings gets filled, as filteredBundlesWithCompatibleAppID
  // requires.
  for (const auto& q : *queued) {
    const bool hasResettable = MSRPBHasField(*q.bundle, kBundleResettableDeviceID);
    const bool hasVendor = MSRPBHasField(*q.bundle, kBundleVendorDeviceID);
    if (!hasResettable && !hasVendor) continue;
    if (hasResettable) {
      resettable = MSRPBGetString(*q.bundle, kBundleResettableDeviceID).value_or("");
    } else {
      vendor = MSRPBGetString(*q.bundle, kBundleVendorDeviceID).value_or("");
    }
    break;
  }
  auto kept = filteredBundlesWithCompatibleAppID(appID, resettable, vendor, *queued);
  if (kept.empty()) {
    engine->terminateBackgroundTask();
    return;
  }

  const std::int64_t nowMillis = MSRMillisecondsFromSeconds(now);
  const bool checksums = rc.checksumEnabled();
  const std::int64_t libraryVersion = MSRIdentity::verUravaveziveLibraryVersion();
  auto batch = MSRPBMeasurementBatch::initWithMessageInfo();
  platform::Array bundles;
  std::vector<std::int64_t> rowIDs;
  for (auto& q : kept) {
    // A bundle that cannot be stamped is left out of the batch and of rowIDs, so it is not deleted
    // as if it had been sent.
    if (!MSRStampBundleForUpload(*q.bundle, libraryVersion, nowMillis, checksums)) continue;
    bundles.push_back(Value(q.bundle));
    rowIDs.push_back(q.rowID);
  }
  MSRPBMoveArray(*batch, kMSRBatchBundles, std::move(bundles));
  auto bytes = batch->protoBuffer();
  monitor().logWithLevel(7, 23039, kSent, Value(nowMillis), Value(batch->description()));
  // Recorded before the request starts, because the completion handler uses these IDs to delete
  // the rows or raise their retry counts.
  setUploadInProgressWithBundleIDs(rowIDs);
  if (!bytes || rowIDs.empty()) {
    uploadingBundleIDs_.clear();
    engine->terminateBackgroundTask();
    return;
  }
  // Counted as failed until an answer says otherwise.
  parts_.persistedConfig->setLastFailedUploadTimestamp(now);
  // Set before posting, since the completion handler is what clears it again.
  isNetworkRequestPending_ = true;
  parts_.network->setTimeoutInterval(rc.networkTimeout());
  std::weak_ptr<MSRUploader> weakSelf = weak_from_this();
  const std::string session = parts_.network->postURL(
      parts_.measurementOrigin + kUploadPath, *bytes, parts_.workerQueue, shouldUseBackgroundSession(),
      [weakSelf](std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data>,
                 std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->isNetworkRequestPending_ = false;
        self->networkUploadCompletionHandlerWithResponse(response, error);
      });
  if (session.empty()) {
    monitor().logWithLevel(2, 23040, kNoSession);
    uploadingBundleIDs_.clear();
  }
}

// Returns the leading run of bundles that share the app ID and the device ID. It stops at the
// first mismatch rather than skipping it, which keeps queue order: app IDs A, A, B, A yield the
// first two. A bundle without the compared device field still passes, and an empty device ID turns
// that check off.
std::vector<MSRQueuedBundle> MSRUploader::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    const std::vector<MSRQueuedBundle>& bundlesToUpload) {
  // Only one device ID can be compared, so two give an empty result and uploadData ends without
  // sending.
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    monitor().logWithLevel(2, 23042, kBothIDs);
    return {};
  }
  const std::string deviceID = !resettableDeviceID.empty() ? resettableDeviceID : vendorDeviceID;
  const int compared = !resettableDeviceID.empty() ? kBundleResettableDeviceID : kBundleVendorDeviceID;
  std::vector<MSRQueuedBundle> out;
  for (const auto& q : bundlesToUpload) {
    if (MSRPBGetString(*q.bundle, kBundleAppID).value_or("") != appID) break;
    if (!deviceID.empty() && MSRPBHasField(*q.bundle, compared) &&
        MSRPBGetString(*q.bundle, compared).value_or("") != deviceID) {
      break;
    }
    out.push_back(q);
  }
  return out;
}

void MSRUploader::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    monitor().logWithLevel(2, 23046, kEmptyList);
    return;
  }
  // IDs of an unfinished upload are not overwritten, as its completion handler still needs them.
  if (!uploadingBundleIDs_.empty()) {
    monitor().logWithLevel(2, 23047, kAlreadyUploading);
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

void MSRUploader::incrementRetryCounter() {
  platform::Error error;
  if (!incrementRetryCounterForBundlesWithIDs(*parts_.database, uploadingBundleIDs_, &error)) {
    monitor().logWithLevel(2, 23166, kRetryFailed, errorValue(error));
  }
}

// Only 200 and 204 count as success; with an error or no response the status is 0 and takes the
// failure path. Both paths clear uploadingBundleIDs_, without which the next batch could not be
// recorded.
void MSRUploader::networkUploadCompletionHandlerWithResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                             const std::optional<platform::Error>& error) {
  // A transfer that failed part-way counts as no answer, whatever status line came first.
  const int status = response && !error ? response->statusCode() : 0;
  const double now = platform::Clock::current()->now();
  auto& persisted = *parts_.persistedConfig;
  if (status == 200 || status == 204) {
    monitor().logWithLevel(7, 23044, kUploaded, Value(static_cast<std::int64_t>(status)),
                           Value(response->expectedContentLength()));
    persisted.setLastSuccessfulUploadTimestamp(now);
    // Zeroing the failure and backoff times takes the next schedule out of the retry and backoff
    // branches.
    persisted.setLastFailedUploadTimestamp(0);
    persisted.setLastBackoffTimestamp(0);
    updateSchedule();
    auto owner = parts_.engine.lock();
    // If the sent rows cannot be deleted, they are still queued and would be sent again at once.
    // The suspension prevents that, because uploadData then only calls updateSchedule.
    if (!owner || !owner->removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
      monitor().logWithLevel(1, 23045, kDeleteFailed, Value(kSuspensionSeconds));
      suspendedUploadTimestamp_ = MSRCurrentUptime();
    } else {
      suspendedUploadTimestamp_ = 0;
    }
    uploadingBundleIDs_.clear();
    auto engine = parts_.engine.lock();
    // Goes straight on while data remains. An expired config also leads to uploadData, which
    // fetches a new one once the queue is empty.
    if ((engine && parts_.network->isNetworkConnected() && engine->hasDataToUpload()) ||
        parts_.remoteConfig->isExpired()) {
      uploadData();
    } else {
      updateSchedule();
    }
    return;
  }
  persisted.setLastFailedUploadTimestamp(now);
  // 503 and 429 are the server's signs of overload, so they also start the backoff period, which
  // MSRDecideAlarm adds on top of the retry times.
  if (status == 503 || status == 429) persisted.setLastBackoffTimestamp(now);
  monitor().logWithLevel(7, 23043, kUploadFailed, Value(static_cast<std::int64_t>(status)),
                         error ? Value(error->description()) : Value());
  // Must precede the clear below, as it reads uploadingBundleIDs_ to find the rows.
  incrementRetryCounter();
  uploadingBundleIDs_.clear();
  updateSchedule();
}

// May be called from another queue, so the rescheduling is moved to the worker queue and is
// dropped if the uploader is gone by then.
void MSRUploader::reachabilityDidChange() {
  std::weak_ptr<MSRUploader> weakSelf = weak_from_this();
  parts_.workerQueue->async([weakSelf] {
    if (auto self = weakSelf.lock()) self->updateSchedule();
  });
}

}  // namespace analytics
