// Experiment messages as the experiment client uses them: flag values to and from `Flag` messages, the
// request's app and client properties (with the diversion ID), and the reading of an answer into
// snapshots and per-SDK errors. Refusals are logged through `MSRMonitor::shared()` (the experiment
// manager's monitor forwards there) and answered with nullptr; nothing throws. The device model in
// `AppProperty` is the configured device facts' `hardwareModel`. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/messages/message.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/system/device.h"

namespace analytics {

inline constexpr const char* kMSRExperimentErrorDomain = "com.zuderu.vov.measurement.experiment.ErrorDomain";
inline constexpr std::int64_t kMSRExperimentLibraryVersion = 10000;

// Field IDs (tag − 1 everywhere in this family).
inline constexpr int kMSRPBRequestAppProperty = 0, kMSRPBRequestClientProperties = 1;
inline constexpr int kMSRPBAppPlatform = 0, kMSRPBAppOSVersion = 1, kMSRPBAppDeviceModel = 2, kMSRPBAppLanguage = 3,
                     kMSRPBAppBundleID = 4, kMSRPBAppFromAppStore = 5, kMSRPBAppLibraryVersion = 6;
inline constexpr int kMSRPBClientSdkName = 0, kMSRPBClientDiversionID = 1, kMSRPBClientSdkVersion = 2,
                     kMSRPBClientAppID = 3, kMSRPBClientCustomProperties = 4;
inline constexpr int kMSRPBCustomName = 0, kMSRPBCustomValue = 1;
inline constexpr int kMSRPBResponseSnapshots = 0, kMSRPBResponseSdkResponses = 1;
inline constexpr int kMSRPBSdkResponseName = 0, kMSRPBSdkResponseStatus = 1, kMSRPBSdkResponseSnapshot = 2;
inline constexpr int kMSRPBSnapshotSdkName = 0, kMSRPBSnapshotExperiments = 1;
inline constexpr int kMSRPBExperimentID = 0, kMSRPBExperimentFlags = 1;
inline constexpr int kMSRPBFlagName = 0, kMSRPBFlagInt = 1, kMSRPBFlagString = 2, kMSRPBFlagDouble = 3,
                     kMSRPBFlagBool = 4;

// The first present of int, double, string, bool; nil for a null flag or one without a value.
platform::Value MSRPBFlagValue(const MSRPBFlag* flag);
// A new flag: a string value to `string_value`, a double to `double_value`, every other number (bools
// as 0 / 1) to `int_value`. nullptr for a nil name (850000), a name that is not a string (850001) or
// a value that is neither string nor number (850002).
std::shared_ptr<MSRPBFlag> MSRPBFlagWithNameAndValue(const platform::Value& name, const platform::Value& value);

// 32 lower-case hex digits of MD5("<key>-<sdkName>").
std::string MSRDiversionID(const std::string& key, const std::string& sdkName);

// One registered SDK as the request builder sees it.
struct MSRSDKPropertyFacts {
  std::string sdkName;
  std::int64_t sdkVersion = 0;
  std::optional<std::string> appID;
  std::string diversionKey;   // empty: use the app instance ID
  std::string appInstanceID;
  platform::Dictionary customProperties;   // string values
  platform::Dictionary dynamicProperties;  // from the delegate; replace static ones by name
};
// nullptr (with "Diversion key is empty", 860001) when neither key is set.
std::shared_ptr<MSRPBClientProperty> MSRMakeClientProperty(const MSRSDKPropertyFacts& facts);

// platform "ios", the system version, the configured hardware model, the first preferred language
// lower-cased (omitted when none), the bundle ID, the install source and library version 10000.
std::shared_ptr<MSRPBAppProperty> MSRMakeAppProperty(const platform::DeviceInfo& device, const std::string& bundleID,
                                                     bool fromAppStore);
// `app_property` always; `client_properties` only when there is at least one.
std::shared_ptr<MSRPBExperimentRequest> MSRMakeExperimentRequest(
    const MSRPBAppProperty& appProperty, const std::vector<std::shared_ptr<MSRPBClientProperty>>& clients);

struct MSRExperimentRecord {
  std::int32_t experimentID = 0;
  std::map<std::string, std::shared_ptr<MSRPBFlag>> flags;  // by name
};
struct MSRSnapshotRecord {
  std::string sdkName;
  std::shared_ptr<MSRPBSnapshot> message;  // the snapshot as received (with the answer's name), for storage
  std::vector<MSRExperimentRecord> experiments;
};
struct MSRExperimentAnswer {
  std::vector<MSRSnapshotRecord> snapshots;
  std::map<std::string, platform::Error> errors;  // by SDK name
};
// Snapshots from `snapshots` when it has any, else from `sdk_responses` (a non-empty answer name
// replaces the snapshot's); nameless snapshots are skipped. Errors for every answer with a non-zero
// status and a name: 1/2/3 → −2/−3/−4, other values → −1.
MSRExperimentAnswer MSRReadExperimentResponse(const MSRPBExperimentResponse& response);

}  // namespace analytics
