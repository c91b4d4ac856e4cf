/*
 * Turns measurement bundles into something that can be uploaded by writing or clearing fields
 * directly on the caller's messages. Completion and the device fields fill a bundle, the consent
 * rules settle its identifiers, the stamp adds version, time and checksum, and batching groups
 * neighbours in the queue. No state is kept between calls, so results depend only on the
 * arguments. Order matters in two places: grouping compares app IDs and device identifiers, so
 * these must be set first, and a checksum covers the encoding of its moment, so later field
 * changes make it stale.
 */
#include "analytics/bundle/upload.h"

#include <cmath>
#include <limits>

#include "analytics/base/categories.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

constexpr const char* kPlatformName = "ios";

// Character `index` of the consent text, counted in code points ("G100" is ASCII in practice).
std::u32string codePoints(const std::string& text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte or other unmatched byte
    // counts as one character.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // The mask keeps the lead byte's payload bits: for C3 A9, C3 & 1F is 3, then (3 << 6) | 29
    // gives E9 (hexadecimal).
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    // The size check stops a sequence cut off at the end of the text from reading past it; it
    // still yields one code point.
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool hasNonEmptyString(const MSRPBMessage& msg, int id) {
  auto s = MSRPBGetString(msg, id);
  return s && !s->empty();
}

}  // namespace

void MSRApplyConsentIdentifiersToBundle(MSRPBMeasurementBundle& bundle, const MSRBundleIdentityFacts& facts) {
  // 1. Consent signals.
  bool adDenied = false, analyticsDenied = false;
  std::u32string signals = codePoints(facts.consentSignals);
  // Index 3 is read below, so four characters are required. "G100" denies both storages, "G110"
  // only analytics. A text of one to three characters denies nothing and leaves the stored field
  // alone.
  if (signals.size() >= 4) {
    MSRPBSetString(bundle, kMSRBundleConsentSignals, facts.consentSignals);
    adDenied = signals[2] == U'0';
    analyticsDenied = signals[3] == U'0';
  } else if (signals.empty()) {
    MSRPBClearField(bundle, kMSRBundleConsentSignals);
  }
  // 2. App-tracking status.
  bool advertisingIDUsable = true;
  if (facts.trackingStatus) {
    if (*facts.trackingStatus != kMSRTrackingStatusNotAvailable) {
      MSRPBSetInt32(bundle, kMSRBundleTrackingStatus, static_cast<std::int32_t>(*facts.trackingStatus));
    }
    // Without gating any status lets the advertising ID through; with gating only 3 does. A
    // missing status skips this block and leaves the ID usable.
    advertisingIDUsable =
        *facts.trackingStatus == kMSRTrackingStatusAuthorized || !facts.trackingStatusGatesAdvertisingID;
  }
  // 3. One device identifier at most.
  if (facts.limitAdTracking && !facts.advertisingID.empty() && advertisingIDUsable && !adDenied) {
    // An identifier already in the bundle is kept, even when the facts now hold a different one.
    if (!MSRPBHasField(bundle, kMSRBundleResettableDeviceID)) {
      MSRPBSetString(bundle, kMSRBundleResettableDeviceID, facts.advertisingID);
    }
    // Clearing the other field in each branch is what keeps the two device identifiers exclusive.
    MSRPBClearField(bundle, kMSRBundleVendorDeviceID);
  } else if (!facts.vendorID.empty() && !analyticsDenied) {
    if (!MSRPBHasField(bundle, kMSRBundleVendorDeviceID)) {
      MSRPBSetString(bundle, kMSRBundleVendorDeviceID, facts.vendorID);
    }
    MSRPBClearField(bundle, kMSRBundleResettableDeviceID);
  } else {
    MSRPBClearField(bundle, kMSRBundleResettableDeviceID);
    MSRPBClearField(bundle, kMSRBundleVendorDeviceID);
  }
  // 4. App instance ID.
  if (!analyticsDenied && !facts.appInstanceID.empty() && !MSRPBHasField(bundle, kMSRBundleAppInstanceID)) {
    MSRPBSetString(bundle, kMSRBundleAppInstanceID, facts.appInstanceID);
  }
  // 5. Denied storages remove what they cover.
  if (adDenied) MSRPBClearField(bundle, kMSRBundleResettableDeviceID);
  // Step 4 merely skips writing when analytics is denied; an instance ID the bundle already
  // carried has to be removed here.
  if (analyticsDenied) {
    MSRPBClearField(bundle, kMSRBundleVendorDeviceID);
    MSRPBClearField(bundle, kMSRBundleAppInstanceID);
  }
  // 6. Limit-ad-tracking flag.
  if (facts.limitAdTracking) MSRPBSetBool(bundle, kMSRBundleLimitedAdTracking, *facts.limitAdTracking);
}

// Counts bundles until the app ID changes or the reference identifier differs. The reference may
// come from behind the front: with bundles holding no identifier, advertising ID "x" and
// advertising ID "y", it is "x" and the result is 2.
std::size_t MSRBatchLeadingRunLength(const std::vector<std::shared_ptr<MSRPBMeasurementBundle>>& queued) {
  if (queued.empty() || !queued.front()) return 0;
  // The reference identifier: the first queued bundle that has either, its advertising ID first.
  int referenceField = -1;
  std::optional<std::string> reference;
  for (const auto& b : queued) {
    // A null entry is passed over in this search but ends the run in the count below.
    if (!b) continue;
    if (MSRPBHasField(*b, kMSRBundleResettableDeviceID)) {
      referenceField = kMSRBundleResettableDeviceID;
    } else if (MSRPBHasField(*b, kMSRBundleVendorDeviceID)) {
      referenceField = kMSRBundleVendorDeviceID;
    } else {
      continue;
    }
    reference = MSRPBGetString(*b, referenceField);
    break;
  }
  std::optional<std::string> appID = MSRPBGetString(*queued.front(), kMSRBundleAppID);
  std::size_t n = 0;
  for (const auto& b : queued) {
    if (!b || MSRPBGetString(*b, kMSRBundleAppID) != appID) break;
    // A bundle lacking the reference field stays in the run; only a present, different value ends
    // it.
    if (referenceField >= 0 && MSRPBHasField(*b, referenceField) && MSRPBGetString(*b, referenceField) != reference) {
      break;
    }
    ++n;
  }
  return n;
}

std::shared_ptr<MSRPBMeasurementBatch> MSRMakeBatch(
    const std::vector<std::shared_ptr<MSRPBMeasurementBundle>>& queued) {
  std::size_t n = MSRBatchLeadingRunLength(queued);
  // Zero also covers a queue whose front entry is null, so no empty batch is ever built.
  if (n == 0) return nullptr;
  platform::Array items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(platform::Value(queued[i]));
  auto batch = MSRPBMeasurementBatch::initWithMessageInfo();
  MSRPBSetArray(*batch, kMSRBatchBundles, items);
  return batch;
}

std::int64_t MSRMillisecondsFromSeconds(double seconds) {
  // NaN must be caught first: it fails both range comparisons and would reach a cast that is
  // undefined for it.
  if (std::isnan(seconds)) return 0;
  double ms = std::trunc(seconds * 1000.0);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  // The bounds differ because -2^63 itself fits in 64 bits while 2^63 does not. Infinities are
  // clamped here too.
  if (ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::optional<std::int64_t> MSRBundleChecksum(const MSRPBMeasurementBundle& bundle) {
  auto bytes = bundle.protoBuffer();
  if (!bytes) return std::nullopt;
  return msr_64LSBMD5(*bytes);
}

// Both stamps are written before the checksum so that its encoding includes them. If encoding
// fails, they stay in the bundle and the checksum stays absent.
bool MSRStampBundleForUpload(MSRPBMeasurementBundle& bundle, std::int64_t uploadingLibraryVersion,
                             std::int64_t uploadTimestampMillis, bool checksumsEnabled) {
  MSRPBSetInt64(bundle, kMSRBundleUploadingLibraryVersion, uploadingLibraryVersion);
  MSRPBSetInt64(bundle, kMSRBundleUploadTimestamp, uploadTimestampMillis);
  // A checksum from an earlier attempt is not part of what the server recomputes.
  MSRPBClearField(bundle, kMSRBundleChecksum);
  // Nothing is encoded on this path, so true does not show that the bundle can be encoded.
  if (!checksumsEnabled) return true;
  auto checksum = MSRBundleChecksum(bundle);
  if (!checksum) return false;
  MSRPBSetInt64(bundle, kMSRBundleChecksum, *checksum);
  return true;
}

void MSRCompleteBundle(MSRPBMeasurementBundle& bundle, const MSRBundleCompletion& c) {
  platform::Array events;
  for (const auto& e : c.events) {
    if (e) events.push_back(platform::Value(e));
  }
  // Set even when empty, so events held by the stored metadata never survive.
  MSRPBSetArray(bundle, kMSRBundleEvents, events);

  // Cleared first because zero or negative times below write nothing, and old values would
  // otherwise remain.
  MSRPBClearField(bundle, kMSRBundlePreviousEndTimestamp);
  MSRPBClearField(bundle, kMSRBundlePreviousStartTimestamp);
  if (c.previousBundleEndSeconds > 0) {
    MSRPBSetInt64(bundle, kMSRBundlePreviousEndTimestamp, MSRMillisecondsFromSeconds(c.previousBundleEndSeconds));
  }
  // With no start time the previous end stands in: start 0 and end 20 store 20000 in both fields.
  if (c.previousBundleStartSeconds > 0) {
    MSRPBSetInt64(bundle, kMSRBundlePreviousStartTimestamp,
                  MSRMillisecondsFromSeconds(c.previousBundleStartSeconds));
  } else if (c.previousBundleEndSeconds > 0) {
    MSRPBSetInt64(bundle, kMSRBundlePreviousStartTimestamp,
                  MSRMillisecondsFromSeconds(c.previousBundleEndSeconds));
  }
  MSRPBSetInt32(bundle, kMSRBundleSequenceIndex, c.bundleIndex);

  // An empty list leaves any results already in the bundle untouched, unlike the events above.
  if (!c.audienceResults.empty()) {
    platform::Array results;
    for (const auto& r : c.audienceResults) {
      if (r) results.push_back(platform::Value(r));
    }
    MSRPBSetArray(bundle, kMSRBundleAudienceResults, results);
  }

  // Metadata of the last step.
  if (!c.experimentIDs.empty()) {
    platform::Array ids;
    for (std::uint32_t id : c.experimentIDs) ids.push_back(platform::Value(id));
    MSRPBSetArray(bundle, kMSRBundleExperimentIDs, ids);
  }
  if (!c.monitorSample.empty()) MSRPBSetString(bundle, kMSRBundleMonitorSample, c.monitorSample);
  if (c.configVersion >= 0) MSRPBSetInt64(bundle, kMSRBundleConfigVersion, c.configVersion);
  // An app ID that is present but empty counts as missing; if both fallbacks are empty, the field
  // is left as it was.
  if (!hasNonEmptyString(bundle, kMSRBundleAppID)) {
    if (!c.identityAppID.empty()) {
      MSRPBSetString(bundle, kMSRBundleAppID, c.identityAppID);
    } else if (!c.bundleIdentifier.empty()) {
      MSRPBSetString(bundle, kMSRBundleAppID, c.bundleIdentifier);
    }
  }
  MSRPBSetInt64(bundle, kMSRBundleStartTimestamp, c.startTimestampMillis);
  MSRPBSetInt64(bundle, kMSRBundleEndTimestamp, c.endTimestampMillis);
}

void MSRFillBundleDeviceFields(MSRPBMeasurementBundle& bundle, const platform::DeviceInfo& device) {
  MSRPBSetString(bundle, kMSRBundlePlatform, std::string(kPlatformName));
  MSRPBSetString(bundle, kMSRBundleOSVersion, device.systemVersion);
  MSRPBSetString(bundle, kMSRBundleDeviceModel, device.hardwareModel);
  // Only the first language is considered; when it is empty, later entries are not tried and the
  // field keeps its value.
  if (!device.preferredLanguages.empty() && !device.preferredLanguages.front().empty()) {
    MSRPBSetString(bundle, kMSRBundleLanguage, device.preferredLanguages.front());
  }
}

}  // namespace analytics
