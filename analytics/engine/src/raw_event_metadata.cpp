/*
 * Assembles the measurement bundle that describes the app, device, user and consent state, and
 * reduces a finished bundle to a 64-bit fingerprint. The bundle is filled in one pass from the
 * given user attributes, the shared environment object and the identity object, and fields without
 * a value are mostly left unset. Consent-dependent identifiers go in last, by way of a plain facts
 * struct read from the identity. The fingerprint is taken over the serialized bytes, so the fixed
 * field order and the sorted attributes are what make two equal states compare equal.
 */
#include "analytics/engine/raw_event_metadata.h"

#include <algorithm>

#include "analytics/base/categories.h"
#include "analytics/config/remote_config.h"
#include "analytics/messages/accessors.h"
#include "analytics/support/consent_settings.h"
#include "analytics/support/environment.h"

namespace analytics {
namespace {

constexpr const char* kPlatformName = "ios";
constexpr std::int32_t kMetadataProtocolVersion = 1;

bool nonEmpty(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

// Collects everything the consent step needs into one value, so that step works from a snapshot
// and not from the live identity. Absent strings become empty ones, which means a missing
// identifier and an empty identifier look the same from here on.
MSRBundleIdentityFacts MSRBundleIdentityFactsFromIdentity(MSRIdentity& identity,
                                                          const std::optional<std::string>& consentSignals,
                                                          bool trackingStatusGatesAdvertisingID) {
  MSRBundleIdentityFacts facts;
  facts.consentSignals = consentSignals.value_or("");
  // The tracking status is filled in only where the system has it, and the ad tracking limit below
  // only when it is known; otherwise both keep the struct's default.
  if (MSRIdentity::iOS14OrAbove()) facts.trackingStatus = static_cast<std::int64_t>(identity.appleConsentStatus());
  facts.trackingStatusGatesAdvertisingID = trackingStatusGatesAdvertisingID;
  if (identity.hasLimitedAdTracking()) facts.limitAdTracking = identity.limitedAdTracking();
  facts.advertisingID = identity.resettableDeviceID().value_or("");
  facts.vendorID = identity.identifierForVendor().value_or("");
  facts.appInstanceID = identity.appInstanceID().value_or("");
  return facts;
}

// Convenience overload for callers that hold an identity: it gathers the facts and passes them to
// the overload that does the work.
void MSRApplyConsentIdentifiersToBundle(MSRPBMeasurementBundle& bundle, const std::optional<std::string>& consentSignals,
                                        bool trackingStatusGatesAdvertisingID, MSRIdentity& identity) {
  MSRApplyConsentIdentifiersToBundle(
      bundle, MSRBundleIdentityFactsFromIdentity(identity, consentSignals, trackingStatusGatesAdvertisingID));
}

std::shared_ptr<MSRPBMeasurementBundle> MSRCreateRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<MSRUserAttribute>>& userAttributes, MSRIdentity& identity) {
  auto metadata = MSRPBMeasurementBundle::initWithMessageInfo();
  // Fields in one fixed order, each from the state of this moment.
  MSRPBSetInt32(*metadata, kMSRBundleProtocolVersion, kMetadataProtocolVersion);

  std::vector<std::shared_ptr<MSRUserAttribute>> sorted;
  // Null entries are dropped here because the comparator and the loop below dereference each
  // element.
  for (const auto& a : userAttributes) {
    if (a) sorted.push_back(a);
  }
  // Whatever order the store answered in, equal properties give equal bytes.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // Name decides first and origin breaks ties: (b, app), (a, auto), (a, app) become (a, app),
    // (a, auto), (b, app).
    return a->name() != b->name() ? a->name() < b->name() : a->origin() < b->origin();
  });
  platform::Array attributes;
  for (const auto& a : sorted) {
    // An attribute that yields no proto is left out without failing the whole bundle.
    if (auto proto = a->protoUserAttribute()) attributes.push_back(platform::Value(proto));
  }
  if (!attributes.empty()) MSRPBSetArray(*metadata, kMSRBundleUserAttributes, attributes);

  MSREnvironmentInfo& environment = MSREnvironmentInfo::sharedInstance();
  MSRPBSetString(*metadata, kMSRBundlePlatform, std::string(kPlatformName));
  MSRPBSetString(*metadata, kMSRBundleOSVersion, environment.deviceOSVersion());
  MSRPBSetString(*metadata, kMSRBundleDeviceModel, environment.deviceModel());
  if (auto language = environment.userDefaultLanguage()) MSRPBSetString(*metadata, kMSRBundleLanguage, *language);
  MSRPBSetInt32(*metadata, kMSRBundleTimeZoneOffset, environment.timeZoneOffsetMinutes());
  // Present for installs from outside the App Store; for a store install the field stays unset.
  if (!MSRIdentity::isFromAppStore()) {
    MSRPBSetString(*metadata, kMSRBundleInstallSource, std::string(kMSRManualInstallSource));
  }
  if (!identity.appID().empty()) MSRPBSetString(*metadata, kMSRBundleAppID, identity.appID());
  if (!identity.appVersion().empty()) MSRPBSetString(*metadata, kMSRBundleAppVersion, identity.appVersion());
  MSRPBSetInt64(*metadata, kMSRBundleLibraryVersion, MSRIdentity::verUravaveziveLibraryVersion());

  // Kept in a variable because the fallback further down depends on whether this ID was found.
  std::optional<std::string> vovAppID = identity.appIDFromVOV();
  if (nonEmpty(vovAppID)) MSRPBSetString(*metadata, kMSRBundleVOVAppID, *vovAppID);
  if (auto installationID = identity.didezidiInstallationID(); nonEmpty(installationID)) {
    MSRPBSetString(*metadata, kMSRBundleInstallationID, *installationID);
  }
  // The test is for presence, not for a nonzero value, so version 3.0.1 still writes 0 as its
  // minor part.
  if (auto v = identity.appVersionMajor()) MSRPBSetInt32(*metadata, kMSRBundleAppVersionMajor, static_cast<std::int32_t>(*v));
  if (auto v = identity.appVersionMinor()) MSRPBSetInt32(*metadata, kMSRBundleAppVersionMinor, static_cast<std::int32_t>(*v));
  if (auto v = identity.appVersionRelease()) {
    MSRPBSetInt32(*metadata, kMSRBundleAppVersionRelease, static_cast<std::int32_t>(*v));
  }
  // This ID is a fallback, so a bundle built here gets at most one of the two app IDs: if the
  // first is missing or empty this one is tried, and if both are, neither field is set.
  if (!nonEmpty(vovAppID)) {
    if (auto duDid = identity.appIDFromDuDid(); nonEmpty(duDid)) MSRPBSetString(*metadata, kMSRBundleDuDidAppID, *duDid);
  }

  // The consent signals and the gating flag are read at this moment, so a later change to either
  // needs the identifiers applied again.
  MSRApplyConsentIdentifiersToBundle(*metadata, MSRConsentSettingsUtil::consentSignals(),
                                     MSRRemoteConfig::current()->gateIDFAOnATTMASEnabled(), identity);
  return metadata;
}

// Returns nothing when the bundle cannot be serialized, so callers must tell that case apart from
// a fingerprint of zero.
std::optional<std::int64_t> MSRRawEventMetadataFingerprint(const MSRPBMeasurementBundle& metadata) {
  auto bytes = metadata.protoBuffer();
  if (!bytes) return std::nullopt;
  return msr_64LSBMD5(*bytes);
}

}  // namespace analytics
