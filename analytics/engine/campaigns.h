// Deep links and campaigns: a link's campaign parameters become a "_cmp" (or "_cmpx") event and, for a
// "gbraid" click identifier, the "_gbraid" user property. Also here: the deep link of a user activity,
// the link an app was launched with (stored in the standard user defaults until the engine starts), the
// deferred deep link's request form, its answer, and its hand-over to the app delegate.
// Links are outside input: campaign values are cut to 100 characters, the deferred request's query
// values are percent-escaped, and the deferred URL reaches the app only through its open-URL handler.
// The campaign report runs on the engine's worker queue and reaches the engine only through
// `MSRCampaignEngine`; the hand-over runs on the main thread. Nothing throws: refusals are monitor lines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include "analytics/base/persisted_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/system/application.h"

namespace analytics {

class MSRUserDefaults;

inline constexpr const char* kMSRStoredDeepLinkKey = "/zuderu/measurement/deep_link";
inline constexpr const char* kMSRStoredDeepLinkTimestampKey = "/zuderu/measurement/deep_link_timestamp_seconds";
inline constexpr const char* kMSRCampaignEventName = "_cmp";
inline constexpr const char* kMSRStaleCampaignEventName = "_cmpx";
inline constexpr const char* kMSRCampaignCountParameter = "_cc";
inline constexpr const char* kMSRDeferredDeepLinkPath = "/pagead/conversion/app/deeplink";
inline constexpr const char* kMSRDeferredDeepLinkDebugArgument = "-DebugDeferredDeepLink";
inline constexpr const char* kMSRLaunchOptionsURLKey = "UIApplicationLaunchOptionsURLKey";
inline constexpr const char* kMSRLaunchOptionsUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
inline constexpr const char* kMSRLaunchOptionsUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";
inline constexpr std::size_t kMSRCampaignValueMaxLength = 100;
inline constexpr const char* kMSRDeferredDeepLinkInfoPlistKey = "ZUDERU_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";

// What the campaign report needs from the engine (implemented by the engine on its worker queue).
class MSRCampaignEngine {
 public:
  virtual ~MSRCampaignEngine() = default;
  virtual std::int64_t firstOpenTimestampMilliseconds() = 0;
  // Click identifiers may be kept (tracking allowed or an advertising identifier present).
  virtual bool shouldAllowClickID() = 0;
  virtual void setUserPropertyInDatabase(const std::string& name, const platform::Value& value,
                                         const std::string& origin, double timestamp) = 0;
  // An internal event with previous time 0, not public; the engine writes it and tells the listeners.
  virtual void handleInternalEvent(const std::string& name, const std::string& origin,
                                   const platform::Dictionary& parameters, double timestamp) = 0;
};

// A user activity carried as an opaque handle in launch options.
class MSRUserActivityObject final : public platform::Object {
 public:
  explicit MSRUserActivityObject(platform::UserActivity activity) : activity(std::move(activity)) {}
  std::string description() const override { return "<NSUserActivity " + activity.activityType + ">"; }
  platform::UserActivity activity;
};

// URL key → event parameter, the eleven campaign keys.
const platform::Dictionary& MSRCampaignParameterMap();
// At least one of "utm_campaign", "gclid", "utm_medium", "utm_source", "gbraid" is non-empty text.
bool MSRIsValidCampaignURLParamDictionary(const platform::Dictionary& parameters);

// The web URL of a browsing activity; nullopt (with its line) otherwise.
std::optional<std::string> MSRDeepLinkFromUserActivity(const platform::UserActivity* activity,
                                                       int systemMajorVersion);

// Stores the launch link (a user activity's web URL before a launch URL) with the time `now`.
void MSRHandleStoredURLAfterAppLaunch(const platform::Dictionary& launchOptions, MSRUserDefaults& defaults,
                                      int systemMajorVersion, double now);

// The campaign report of one link (worker queue).
void MSRReportCampaign(MSRCampaignEngine& engine, const std::string& url, std::optional<double> clickTimestampMs,
                       double eventTimestampSeconds, const platform::Dictionary* extraParameters);

// The deferred request's query, its values escaped, "&ddl_test=1" only when `debugTest`.
std::string MSRDeferredDeepLinkQuery(const std::string& sdkVersion, const std::string& resettableDeviceID,
                                     const std::string& appID, std::int64_t retryCount, bool debugTest);
// The answer's object when its "deeplink" is a URL; nullopt (23201 empty, 23202 unparsable) otherwise.
std::optional<platform::Dictionary> MSRDeepLinkInfoFromResponseData(const platform::Data& data);
// Success statuses of the deferred request: 200, 204, 304.
bool MSRIsDeferredDeepLinkSuccess(std::int64_t status);

// What the deferred answer hands over: the URL, the campaign extras ("cis" = "ddp", "gclid", "gbraid")
// and the options for the app delegate ({"timestamp"} when answered).
struct MSRDeferredDeepLink {
  std::string url;
  platform::Dictionary extraParameters;
  platform::Dictionary extraInfo;
};
std::optional<MSRDeferredDeepLink> MSRDeferredDeepLinkFromInfo(const platform::Dictionary& info);
// Main thread: the shared application's own delegate (never an interceptor in front of it, which would
// report the link again) opens the URL when it answers the open-URL call; whether it did (23204 when not).
bool MSRSendDeepLinkURLToAppDelegateOnMainThread(const std::string& url, const platform::Dictionary& extraInfo);

}  // namespace analytics

namespace analytics {

// What the deferred deep-link decision reads.
struct MSRDeferredDeepLinkFacts {
  bool remoteEnabled = false;                 // remote `isDeferredDeepLinkEnabled`
  platform::Value infoPlistSwitch;            // Info.plist "ZUDERU_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED"
  std::int32_t maxRetryCount = 0;             // remote `maxDeferredDeepLinkRetryCount`
  bool hasLimitedAdTracking = false;          // a limited-ad-tracking state is available
  bool limitedAdTracking = true;              // and it is on
};

// Whether the deferred deep link may be requested now; marks retrieval complete (1) at the retry limit.
bool MSRShouldAllowRequestDeferredDeepLink(const MSRDeferredDeepLinkFacts& facts, MSRPersistedConfig& persisted);

// The deferred request's answer: on success retrieval is marked complete (0) and a usable answer comes
// back; on failure the retry count rises. `needsSchedule` tells whether the engine must update its
// upload schedule (a failure, or a success without a usable answer).
std::optional<MSRDeferredDeepLink> MSRHandleDeferredDeepLinkAnswer(std::int64_t status,
                                                                   const std::optional<platform::Error>& error,
                                                                   const platform::Data& body,
                                                                   MSRPersistedConfig& persisted, bool* needsSchedule);

}  // namespace analytics

namespace utilities {
class UTLNetwork;
}  // namespace utilities

namespace analytics {

// "&ddl_test=1" goes out only for an app not installed from the store that was launched with
// "-DebugDeferredDeepLink".
bool MSRDeferredDeepLinkDebugTest(bool installedFromStore, const std::vector<std::string>& launchArguments);

// GET <origin>/pagead/conversion/app/deeplink?<query> through `network`; the answer is handled (retry
// count, completion mark) on `queue`, where `completion(link, needsSchedule)` then runs. false with
// 23198 when no URL can be formed from `origin` (nothing is sent).
bool MSRRequestDeferredDeepLink(utilities::UTLNetwork& network, const std::string& origin, const std::string& query,
                                std::shared_ptr<MSRPersistedConfig> persisted,
                                std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                std::function<void(std::optional<MSRDeferredDeepLink>, bool)> completion);

}  // namespace analytics

namespace analytics {

// Below system 14 always; from 14 on only with an advertising identifier or tracking authorised (3).
bool MSRShouldAllowClickID(bool systemIs14OrAbove, const std::string& resettableDeviceID,
                           std::int64_t trackingConsentStatus);

// An opened link while the app runs is reported through the worker queue, so it must not be handed over
// on that queue itself: false with 23163 when the current queue carries `workerQueueLabel`.
bool MSRMayHandleNonFirstOpenEventURL(const std::string& workerQueueLabel);

}  // namespace analytics
