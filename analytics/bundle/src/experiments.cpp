/*
 * Builds experiment requests from device and SDK facts, and reads the answers back into snapshots,
 * flags and errors. A request is put together in steps: one app property, one client property per
 * SDK, then the message that joins them; an SDK without a usable key yields a null client, which
 * the last step leaves out. Reading takes two passes over the response, the first for snapshots
 * and the second for error statuses, so one SDK can appear in both results. The functions share no
 * state except the monitor they log to.
 */
#include "analytics/bundle/experiments.h"

#include <algorithm>
#include <cctype>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/messages/accessors.h"

namespace analytics {
namespace {

constexpr const char* kPlatformName = "ios";
constexpr const char* kFlagNameNil = "Flag name must not be nil";
constexpr const char* kFlagNameNotString = "Flag name must be a string";
constexpr const char* kFlagValueInvalid = "Flag value is invalid";
constexpr const char* kDiversionKeyEmpty = "Diversion key is empty";
constexpr std::int64_t kCodeFlagNameNil = 850000, kCodeFlagNameNotString = 850001, kCodeFlagValueInvalid = 850002;
constexpr std::int64_t kCodeDiversionKeyEmpty = 860001;

// Gives the type name that goes into the log when a flag name or value is refused. The four
// numeric kinds share one name, so the log does not tell a bool from a double.
std::string className(const platform::Value& v) {
  using K = platform::Value::Kind;
  switch (v.kind()) {
    case K::Nil: return "nil";
    case K::NullObject: return "NSNull";
    case K::Bool:
    case K::Int:
    case K::UInt:
    case K::Double: return "NSNumber";
    case K::String: return "NSString";
    case K::Data: return "NSData";
    case K::Date: return "NSDate";
    case K::Array: return "NSArray";
    case K::Dictionary: return "NSDictionary";
    case K::Error: return "NSError";
    case K::Object: return "NSObject";
  }
  return "NSObject";
}

// Zero would map to −1 like any unlisted status, so the caller has to filter it out first. Status
// 2 gives −3 and status 9 gives −1.
std::int64_t errorCodeForStatus(std::uint32_t status) {
  switch (status) {
    case 1: return -2;
    case 2: return -3;
    case 3: return -4;
    default: return -1;
  }
}

}  // namespace

platform::Value MSRPBFlagValue(const MSRPBFlag* flag) {
  if (!flag) return {};
  // Presence is tested, not the value, so a stored 0 or false is returned as such rather than
  // passed over for the next field.
  if (MSRPBHasField(*flag, kMSRPBFlagInt)) return platform::Value(MSRPBGetInt64(*flag, kMSRPBFlagInt));
  if (MSRPBHasField(*flag, kMSRPBFlagDouble)) return platform::Value(MSRPBGetDouble(*flag, kMSRPBFlagDouble));
  if (MSRPBHasField(*flag, kMSRPBFlagString)) {
    auto s = MSRPBGetString(*flag, kMSRPBFlagString);
    // A string field that is present but yields no string gives nil; the bool field is not tried
    // after it.
    return s ? platform::Value(*s) : platform::Value();
  }
  if (MSRPBHasField(*flag, kMSRPBFlagBool)) return platform::Value(MSRPBGetBool(*flag, kMSRPBFlagBool));
  return {};
}

std::shared_ptr<MSRPBFlag> MSRPBFlagWithNameAndValue(const platform::Value& name, const platform::Value& value) {
  MSRMonitor& monitor = MSRMonitor::shared();
  // Nil is tested before the string check so that it gets its own code, 850000 instead of 850001.
  if (name.isNil()) {
    monitor.logWithLevel(1, kCodeFlagNameNil, kFlagNameNil);
    return nullptr;
  }
  if (!name.isString()) {
    monitor.logWithLevel(1, kCodeFlagNameNotString, kFlagNameNotString, platform::Value(className(name)));
    return nullptr;
  }
  if (!value.isString() && !value.isNumber()) {
    monitor.logWithLevel(1, kCodeFlagValueInvalid, kFlagValueInvalid, platform::Value(className(value)));
    return nullptr;
  }
  auto flag = MSRPBFlag::initWithMessageInfo();
  MSRPBSetString(*flag, kMSRPBFlagName, name.asString());
  // The type held decides the field, not the numeric value: a double 2.0 goes to the double field,
  // the integer 2 to the int field. A bool true is stored as 1, so MSRPBFlagValue() later returns
  // the number 1 for it.
  if (value.isString()) {
    MSRPBSetString(*flag, kMSRPBFlagString, value.asString());
  } else if (value.isDouble()) {
    MSRPBSetDouble(*flag, kMSRPBFlagDouble, value.doubleValue());
  } else {
    MSRPBSetInt64(*flag, kMSRPBFlagInt, value.longLongValue());
  }
  return flag;
}

// Hashing the SDK name along with the key gives each SDK its own ID for a shared key: "k1" with
// "ads" hashes "k1-ads". If no digest is produced, the result is an empty string.
std::string MSRDiversionID(const std::string& key, const std::string& sdkName) {
  return msr_MD5String(key + "-" + sdkName).value_or("");
}

std::shared_ptr<MSRPBClientProperty> MSRMakeClientProperty(const MSRSDKPropertyFacts& facts) {
  // Both choices are members of `facts`, so the reference stays valid for the whole call without a
  // copy.
  const std::string& key = !facts.diversionKey.empty() ? facts.diversionKey : facts.appInstanceID;
  if (key.empty()) {
    MSRMonitor::shared().logWithLevel(1, kCodeDiversionKeyEmpty, kDiversionKeyEmpty);
    return nullptr;
  }
  auto client = MSRPBClientProperty::initWithMessageInfo();
  MSRPBSetString(*client, kMSRPBClientSdkName, facts.sdkName);
  MSRPBSetString(*client, kMSRPBClientDiversionID, MSRDiversionID(key, facts.sdkName));
  MSRPBSetInt64(*client, kMSRPBClientSdkVersion, facts.sdkVersion);
  // An unset app ID leaves the field absent, while a set but empty one is still written.
  if (facts.appID) MSRPBSetString(*client, kMSRPBClientAppID, *facts.appID);
  // Static properties merged with the dynamic ones (a dynamic entry wins), in name order.
  std::map<std::string, std::string> merged;
  // The order of these two loops makes the dynamic entries win: static a=1, b=2 with dynamic b=3
  // gives a=1, b=3. The map also sorts by name, so equal properties are sent in the same order
  // whatever order the dictionaries have.
  for (const auto& [k, v] : facts.customProperties) merged[k] = v.stringValue();
  for (const auto& [k, v] : facts.dynamicProperties) merged[k] = v.stringValue();
  if (!merged.empty()) {
    platform::Array items;
    for (const auto& entry : merged) {
      auto p = MSRPBCustomProperty::initWithMessageInfo();
      MSRPBSetString(*p, kMSRPBCustomName, entry.first);
      MSRPBSetString(*p, kMSRPBCustomValue, entry.second);
      items.push_back(platform::Value(p));
    }
    MSRPBSetArray(*client, kMSRPBClientCustomProperties, items);
  }
  return client;
}

std::shared_ptr<MSRPBAppProperty> MSRMakeAppProperty(const platform::DeviceInfo& device, const std::string& bundleID,
                                                     bool fromAppStore) {
  auto app = MSRPBAppProperty::initWithMessageInfo();
  MSRPBSetString(*app, kMSRPBAppPlatform, std::string(kPlatformName));
  MSRPBSetString(*app, kMSRPBAppOSVersion, device.systemVersion);
  MSRPBSetString(*app, kMSRPBAppDeviceModel, device.hardwareModel);
  // Only the first language counts: if it is empty the field is left out, even when a second one
  // exists.
  if (!device.preferredLanguages.empty() && !device.preferredLanguages.front().empty()) {
    std::string language = device.preferredLanguages.front();
    // "en-US" becomes "en-us". The lambda takes an unsigned char because std::tolower is undefined
    // for negative values other than EOF, which a plain char may hold.
    std::transform(language.begin(), language.end(), language.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    MSRPBSetString(*app, kMSRPBAppLanguage, language);
  }
  MSRPBSetString(*app, kMSRPBAppBundleID, bundleID);
  MSRPBSetBool(*app, kMSRPBAppFromAppStore, fromAppStore);
  MSRPBSetInt64(*app, kMSRPBAppLibraryVersion, kMSRExperimentLibraryVersion);
  return app;
}

std::shared_ptr<MSRPBExperimentRequest> MSRMakeExperimentRequest(
    const MSRPBAppProperty& appProperty, const std::vector<std::shared_ptr<MSRPBClientProperty>>& clients) {
  auto request = MSRPBExperimentRequest::initWithMessageInfo();
  MSRPBSetMessage(*request, kMSRPBRequestAppProperty, &appProperty);
  platform::Array items;
  for (const auto& c : clients) {
    // MSRMakeClientProperty() returns null for an SDK it refuses. Skipping it here lets the other
    // SDKs still be sent, and if all were refused the field is omitted.
    if (c) items.push_back(platform::Value(c));
  }
  if (!items.empty()) MSRPBSetArray(*request, kMSRPBRequestClientProperties, items);
  return request;
}

MSRExperimentAnswer MSRReadExperimentResponse(const MSRPBExperimentResponse& response) {
  MSRExperimentAnswer answer;
  std::vector<std::shared_ptr<MSRPBSnapshot>> snapshots;
  auto direct = MSRPBGetArray<MSRPBSnapshot>(response, kMSRPBResponseSnapshots).value_or(platform::Array{});
  auto answers = MSRPBGetArray<MSRPBSdkResponse>(response, kMSRPBResponseSdkResponses).value_or(platform::Array{});
  // The choice depends on the list having entries, not on their being usable: once `snapshots`
  // holds anything, the snapshots inside the SDK answers are not read.
  if (!direct.empty()) {
    for (const auto& v : direct) {
      if (auto s = v.objectAs<MSRPBSnapshot>()) snapshots.push_back(s);
    }
  } else {
    for (const auto& v : answers) {
      auto r = v.objectAs<MSRPBSdkResponse>();
      if (!r) continue;
      auto snapshot = MSRPBGetMessage<MSRPBSnapshot>(*r, kMSRPBSdkResponseSnapshot);
      if (!snapshot) continue;
      auto name = MSRPBGetString(*r, kMSRPBSdkResponseName);
      // The name has to be set before the next loop, which skips nameless snapshots and takes the
      // record's SDK name from the message. An answer without a name leaves the snapshot's own in
      // place.
      if (name && !name->empty()) MSRPBSetString(*snapshot, kMSRPBSnapshotSdkName, *name);
      snapshots.push_back(snapshot);
    }
  }
  for (const auto& s : snapshots) {
    auto name = MSRPBGetString(*s, kMSRPBSnapshotSdkName);
    if (!name || name->empty()) continue;
    MSRSnapshotRecord record;
    record.sdkName = *name;
    record.message = s;
    for (const auto& ev : MSRPBGetArray<MSRPBExperiment>(*s, kMSRPBSnapshotExperiments).value_or(platform::Array{})) {
      auto e = ev.objectAs<MSRPBExperiment>();
      if (!e) continue;
      MSRExperimentRecord experiment;
      experiment.experimentID = MSRPBGetInt32(*e, kMSRPBExperimentID);
      for (const auto& fv : MSRPBGetArray<MSRPBFlag>(*e, kMSRPBExperimentFlags).value_or(platform::Array{})) {
        auto f = fv.objectAs<MSRPBFlag>();
        if (!f) continue;
        // Of two flags with the same name in one experiment the later one wins. A flag without a
        // name is kept under the empty string.
        experiment.flags[MSRPBGetString(*f, kMSRPBFlagName).value_or("")] = f;
      }
      record.experiments.push_back(std::move(experiment));
    }
    answer.snapshots.push_back(std::move(record));
  }
  // Runs whichever source supplied the snapshots, so errors are collected even when the direct
  // list was used.
  for (const auto& v : answers) {
    auto r = v.objectAs<MSRPBSdkResponse>();
    if (!r || !MSRPBHasField(*r, kMSRPBSdkResponseStatus)) continue;
    // The cast turns a negative status into a large unsigned number, which ends up as −1 like
    // other unlisted values.
    auto status = static_cast<std::uint32_t>(MSRPBGetInt32(*r, kMSRPBSdkResponseStatus));
    auto name = MSRPBGetString(*r, kMSRPBSdkResponseName);
    if (status == 0 || !name || name->empty()) continue;
    // A later answer for the same SDK replaces the earlier error.
    answer.errors[*name] = platform::Error(kMSRExperimentErrorDomain, errorCodeForStatus(status));
  }
  return answer;
}

}  // namespace analytics
