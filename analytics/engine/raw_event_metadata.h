// Raw-event metadata: the measurement bundle that every raw event written under the same device, app,
// consent and user-property state shares, stored once under its fingerprint (the last 8 bytes of the
// MD5 of its encoding, big-endian) and later the body of the bundle its events are uploaded in.
//
// The encoding is deterministic: user attributes in ascending name order (equal names by origin) and
// every field written from the state of the moment, so equal state always gives the same bytes, one
// fingerprint and one metadata row; a changed user property, identifier or consent state gives a new
// one. The device model, OS version, language and time zone come from the configured environment
// (`MSREnvironmentInfo`), the store-installation answer from `MSRIdentity::isFromAppStore` (the
// configured main bundle); nothing reads the host's machine name.
//
// The identifier rules themselves are analytics/bundle's (`MSRApplyConsentIdentifiersToBundle` over
// `MSRBundleIdentityFacts`); the wrapper here fills those facts from the identity, the consent signals
// and the gate, and runs them at metadata time and again before upload.
//
// Threads: the engine's worker queue (the identity answers from its own queue; never call these from a
// block of "MSRIdentityWorkerQueue"). Nothing fails: a missing identity value leaves its field unset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/bundle/upload.h"
#include "analytics/messages/message.h"
#include "analytics/support/identity.h"
#include "analytics/values/value.h"

namespace analytics {

// MeasurementBundle field IDs written here besides those of analytics/bundle.
inline constexpr int kMSRBundleTimeZoneOffset = 12, kMSRBundleInstallSource = 13, kMSRBundleAppVersion = 16,
                     kMSRBundleLibraryVersion = 17, kMSRBundleVOVAppID = 26, kMSRBundleInstallationID = 29,
                     kMSRBundleAppVersionMajor = 30, kMSRBundleAppVersionMinor = 31,
                     kMSRBundleAppVersionRelease = 32, kMSRBundleDuDidAppID = 36;

inline constexpr const char* kMSRManualInstallSource = "manual_install";

// The identifier facts of this moment: the identity's identifiers, tracking status (only from iOS 14
// on), limited ad tracking (when known), the consent signals (nil counts as empty) and the gate.
MSRBundleIdentityFacts MSRBundleIdentityFactsFromIdentity(MSRIdentity& identity,
                                                          const std::optional<std::string>& consentSignals,
                                                          bool trackingStatusGatesAdvertisingID);

// The identifier and consent rules over `bundle`, in place. Applying them twice with the same state
// changes nothing; applied at upload after consent was withdrawn they remove what it covered.
void MSRApplyConsentIdentifiersToBundle(MSRPBMeasurementBundle& bundle, const std::optional<std::string>& consentSignals,
                                        bool trackingStatusGatesAdvertisingID, MSRIdentity& identity);

// The metadata for events written now: the table's fields from the identity and the environment, the
// user attributes (internal ones included; unset when there are none), then the identifier rules with
// the current consent signals (`MSRConsentSettingsUtil`) and gate ("measurement.attmas_gate").
std::shared_ptr<MSRPBMeasurementBundle> MSRCreateRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<MSRUserAttribute>>& userAttributes, MSRIdentity& identity);

// The fingerprint of the metadata's encoding; nullopt when it cannot be encoded.
[[nodiscard]] std::optional<std::int64_t> MSRRawEventMetadataFingerprint(const MSRPBMeasurementBundle& metadata);

}  // namespace analytics
