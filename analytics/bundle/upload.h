// Upload bundles and batches: the consent and identifier rules, the batch's leading run, the upload
// stamp with its checksum, the millisecond rule and the order in which a queued bundle is completed.
// Everything works on messages the caller owns; the facts (consent, identifiers, app metadata) come in
// value structs the measurement engine fills, so nothing here reaches up a layer. The device model a
// bundle or an experiment request carries is the configured device facts' `hardwareModel`, never the
// host's machine name (see `MSRFillBundleDeviceFields`). Pure functions; any thread, one message at a
// time. Failures: encoding failures are reported as false / nullopt; nothing throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/message.h"
#include "platform/system/device.h"

namespace analytics {

// MeasurementBundle field IDs used by the rules below.
inline constexpr int kMSRBundleProtocolVersion = 0, kMSRBundleEvents = 1, kMSRBundleUserAttributes = 2,
                     kMSRBundleUploadTimestamp = 3, kMSRBundleStartTimestamp = 4, kMSRBundleEndTimestamp = 5,
                     kMSRBundlePreviousStartTimestamp = 6, kMSRBundlePreviousEndTimestamp = 7,
                     kMSRBundlePlatform = 8, kMSRBundleOSVersion = 9, kMSRBundleDeviceModel = 10,
                     kMSRBundleLanguage = 11, kMSRBundleAppID = 14, kMSRBundleUploadingLibraryVersion = 18,
                     kMSRBundleResettableDeviceID = 19, kMSRBundleVendorDeviceID = 20,
                     kMSRBundleLimitedAdTracking = 21, kMSRBundleAppInstanceID = 22, kMSRBundleSequenceIndex = 24,
                     kMSRBundleMonitorSample = 25, kMSRBundleAudienceResults = 28, kMSRBundleConfigVersion = 34,
                     kMSRBundleExperimentIDs = 37, kMSRBundleChecksum = 38, kMSRBundleConsentSignals = 40,
                     kMSRBundleTrackingStatus = 41;
inline constexpr int kMSRBatchBundles = 0;

// "not available": an app-tracking status that is never stored.
inline constexpr std::int64_t kMSRTrackingStatusNotAvailable = 6;
inline constexpr std::int64_t kMSRTrackingStatusAuthorized = 3;

// What the consent and identifier rules need, current at the moment they run. Empty identifiers mean
// "none"; nullopt means the platform reports no such value.
struct MSRBundleIdentityFacts {
  std::string consentSignals;
  std::optional<std::int64_t> trackingStatus;  // nullopt: the system has no app-tracking status
  bool trackingStatusGatesAdvertisingID = false;  // the remote configuration's gating setting
  std::optional<bool> limitAdTracking;
  std::string advertisingID;
  std::string vendorID;
  std::string appInstanceID;
};

// The six consent and identifier rules, in order. Applying them again with the same facts changes
// nothing; afterwards at most one of field IDs 19 and 20 is present.
void MSRApplyConsentIdentifiersToBundle(MSRPBMeasurementBundle& bundle, const MSRBundleIdentityFacts& facts);

// How many bundles from the front of the queue go into one batch (0 for an empty queue).
std::size_t MSRBatchLeadingRunLength(const std::vector<std::shared_ptr<MSRPBMeasurementBundle>>& queued);
// A batch holding the leading run, in queue order; nullptr when the queue is empty.
std::shared_ptr<MSRPBMeasurementBatch> MSRMakeBatch(
    const std::vector<std::shared_ptr<MSRPBMeasurementBundle>>& queued);

// trunc(seconds × 1000) toward zero; NaN gives 0 and values beyond the 64-bit range are clamped.
std::int64_t MSRMillisecondsFromSeconds(double seconds);

// The low 64 bits of the MD5 digest of the bundle's encoding, as it is (field ID 38 included if set).
[[nodiscard]] std::optional<std::int64_t> MSRBundleChecksum(const MSRPBMeasurementBundle& bundle);
// The upload stamp: field ID 18, then 3, then (with checksums on) 38 over the encoding made after
// both and without any earlier checksum. False when the bundle cannot be encoded.
[[nodiscard]] bool MSRStampBundleForUpload(MSRPBMeasurementBundle& bundle, std::int64_t uploadingLibraryVersion,
                                           std::int64_t uploadTimestampMillis, bool checksumsEnabled);

// What the engine supplies when it turns a stored metadata bundle into a queued bundle.
struct MSRBundleCompletion {
  std::vector<std::shared_ptr<MSRPBEvent>> events;
  double previousBundleStartSeconds = 0;  // from the app metadata
  double previousBundleEndSeconds = 0;
  std::int32_t bundleIndex = 0;  // already incremented
  std::vector<std::shared_ptr<MSRPBAudienceLeafFilterResult>> audienceResults;
  std::vector<std::uint32_t> experimentIDs;
  std::string monitorSample;
  std::int64_t configVersion = -1;  // below 0: none
  std::string identityAppID;        // the app ID fallbacks, in order
  std::string bundleIdentifier;
  std::int64_t startTimestampMillis = 0;
  std::int64_t endTimestampMillis = 0;
};
// The completion order: events replace what the metadata held (1); previous-bundle times (7, then 6);
// the index (24); audience results (28, when any); then experiment IDs (37), monitor sample (25),
// configuration version (34, when 0 or more), app ID fallback (14) and the bundle's times (4, 5).
void MSRCompleteBundle(MSRPBMeasurementBundle& bundle, const MSRBundleCompletion& completion);

// Device fields of the metadata: platform "ios" (8), the system version (9), the configured hardware
// model (10) and the first preferred language (11, when there is one).
void MSRFillBundleDeviceFields(MSRPBMeasurementBundle& bundle, const platform::DeviceInfo& device);

}  // namespace analytics
