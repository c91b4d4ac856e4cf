/*
 * Turns links into campaign events and runs the deferred deep link from permission check to
 * delivery. A link found in the launch options is stored in user defaults with a timestamp, while
 * a deferred link is requested over the network and parsed into a URL plus extra campaign
 * parameters. MSRReportCampaign merges a link's query with such extras, renames the keys, cuts the
 * values and hands one event to the engine. The permission check and the answer handler share two
 * persisted values, a retry count and a completion mark. What the handler writes there decides
 * whether the check allows another request later.
 */
#include "analytics/engine/campaigns.h"

#include <algorithm>
#include <cctype>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"
#include "analytics/base/user_defaults.h"
#include "foundation/utilities/network.h"
#include "platform/foundation/json.h"
#include "platform/net/url.h"

using utilities::UTLNetwork;

namespace analytics {

namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kOriginAuto = "auto";
constexpr const char* kGbraidProperty = "_gbraid";
constexpr const char* kClickTimestampParameter = "click_timestamp";
constexpr const char* kDeepLinkAnswerKey = "deeplink";
constexpr const char* kTimestampAnswerKey = "timestamp";

constexpr const char* kEmptyActivityMessage = "User Activity is empty. User Activity";
constexpr const char* kOldSystemMessage = "Deep Link is only supported on iOS 9 and above";
constexpr const char* kNoDeepLinkMessage = "User Activity does not have Deep Link. User Activity";
constexpr const char* kEmptyQueryMessage = "Deep Link Web URL query is empty";
constexpr const char* kNotCampaignMessage = "Deep Link does not contain valid required params. URL params";
constexpr const char* kEmptyResponseMessage = "Deferred Deep Link response is empty";
constexpr const char* kUnparsableResponseMessage = "Failed to parse Deferred Deep Link from JSON. Error";
constexpr const char* kSendingMessage = "Sending Deferred Deep Link to app delegate";
constexpr const char* kNoHandlerMessage = "App delegate not configured to handle Deferred Deep Link";

// The first `limit` code points of UTF-8 text.
std::string cut(const std::string& text, std::size_t limit) {
  std::size_t points = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them; other bytes
    // start a code point. With limit 2, the bytes 61 C3 A9 62 ("aéb") count one point at index 0
    // and one at index 1, skip index 2, and stop at index 3, which returns "aé" with no character
    // split.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Testing before counting means a text of exactly `limit` points never gets here and is
      // returned whole below.
      if (points == limit) return text.substr(0, i);
      ++points;
    }
  }
  return text;
}

// Percent-encodes each byte that is not a letter, digit or one of - . _ ~, so that an & or =
// inside a value cannot start a new query argument. "a b" becomes "a%20b"; a multi-byte character
// gives one escape per byte.
std::string escape(const std::string& value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values other than EOF, and a
  // negative c would index kHex out of bounds.
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Keys are the names used in a link, values the names used in the event: utm_source becomes source
// and cis becomes _cis. MSRReportCampaign drops string parameters whose key is missing here, so
// the map is also the list of what a link may contribute. It is built on the first call and lives
// on, so the reference stays valid.
const Dictionary& MSRCampaignParameterMap() {
  static const Dictionary map{
      {"aclid", "aclid"},   {"anid", "anid"},     {"utm_campaign", "campaign"}, {"cis", "_cis"},
      {"utm_content", "content"}, {"cp1", "cp1"}, {"gclid", "gclid"},           {"gbraid", "gbraid"},
      {"utm_medium", "medium"},   {"utm_source", "source"}, {"utm_term", "term"},
  };
  return map;
}

// One non-empty string among these five keys makes a campaign. The other mapped names do not
// qualify alone: utm_term=shoes is rejected, utm_term=shoes&gclid=x is accepted.
bool MSRIsValidCampaignURLParamDictionary(const Dictionary& parameters) {
  for (const char* key : {"utm_campaign", "gclid", "utm_medium", "utm_source", "gbraid"}) {
    const Value* v = parameters.find(key);
    if (v && v->isString() && !v->stringValue().empty()) return true;
  }
  return false;
}

// Gives a link only for a web-browsing activity whose URL parses, and returns the parsed URL's
// absolute string, not the raw text. The null test comes first because the later steps read
// through the pointer.
std::optional<std::string> MSRDeepLinkFromUserActivity(const platform::UserActivity* activity,
                                                       int systemMajorVersion) {
  auto& monitor = MSRMonitor::shared();
  if (activity == nullptr) {
    monitor.logWithLevel(7, 23003, kEmptyActivityMessage, Value());
    return std::nullopt;
  }
  if (systemMajorVersion < 9) {
    monitor.logWithLevel(3, 23004, kOldSystemMessage);
    return std::nullopt;
  }
  // A web activity with an empty or unparsable URL falls through to the same log entry as an
  // activity of another type.
  if (activity->activityType == platform::kUserActivityTypeBrowsingWeb && !activity->webpageURL.empty()) {
    if (auto url = platform::URL::URLWithString(activity->webpageURL)) return url->absoluteString();
  }
  monitor.logWithLevel(3, 23006, kNoDeepLinkMessage, Value(activity->activityType));
  return std::nullopt;
}

// Stores the launch link and its time under two separate defaults keys, so a reader needs both.
// The user activity has precedence; the launch URL is consulted only when the activity yields no
// link. With neither, nothing is written and earlier stored values stay as they are.
void MSRHandleStoredURLAfterAppLaunch(const Dictionary& launchOptions, MSRUserDefaults& defaults,
                                      int systemMajorVersion, double now) {
  std::optional<std::string> link;
  const Value& activities = launchOptions.get(kMSRLaunchOptionsUserActivityDictionaryKey);
  if (activities.isDictionary() && !activities.asDictionary().empty()) {
    if (auto object = activities[kMSRLaunchOptionsUserActivityKey].objectAs<MSRUserActivityObject>()) {
      link = MSRDeepLinkFromUserActivity(&object->activity, systemMajorVersion);
    }
  }
  if (!link) {
    const Value& url = launchOptions.get(kMSRLaunchOptionsURLKey);
    // Parsing serves only as a validity test here; the text is stored as it was received.
    if (url.isString() && platform::URL::URLWithString(url.stringValue())) link = url.stringValue();
  }
  if (!link) return;
  defaults.setObject(Value(*link), kMSRStoredDeepLinkKey);
  defaults.setObject(Value(now), kMSRStoredDeepLinkTimestampKey);
}

// Builds the event parameters in layers: string extras, overridden by the link's query, then
// renamed and cut, then numeric extras, then the click timestamp. A later layer wins when two
// share a name. It returns without an event if no strings are found or none of them marks a
// campaign.
void MSRReportCampaign(MSRCampaignEngine& engine, const std::string& url, std::optional<double> clickTimestampMs,
                       double eventTimestampSeconds, const Dictionary* extraParameters) {
  auto& monitor = MSRMonitor::shared();
  Dictionary strings;
  Dictionary numbers;
  if (extraParameters) {
    // Strings take the same rename-and-cut path as the link's own arguments, while numbers go into
    // the event under their own key. Values of other kinds are dropped.
    for (const auto& [key, value] : *extraParameters) {
      if (value.isString()) strings.set(key, value);
      else if (value.isNumber()) numbers.set(key, value);
    }
  }
  // Starting from the extras lets a link without a query still count as a campaign, for example
  // when the extras hold a gclid. Numeric extras alone leave this dictionary empty, and the call
  // ends below.
  Dictionary link = strings;
  auto parsed = platform::URL::URLWithString(url);
  if (parsed && parsed->query() && !parsed->query()->empty()) {
    for (const auto& [key, value] : msr_dictionaryWithHttpArgumentsString(*parsed->query())) link.set(key, value);
  }
  if (link.empty()) {
    monitor.logWithLevel(7, 23000, kEmptyQueryMessage);
    return;
  }
  if (!MSRIsValidCampaignURLParamDictionary(link)) {
    monitor.logWithLevel(3, 23001, kNotCampaignMessage, Value(link));
    return;
  }
  Dictionary parameters;
  const auto& map = MSRCampaignParameterMap();
  for (const auto& [key, value] : link) {
    const Value* name = map.find(key);
    if (!name || !value.isString() || value.stringValue().empty()) continue;
    // Every other parameter value obeys the same limit; a link must not carry more.
    parameters.set(name->stringValue(), cut(value.stringValue(), kMSRCampaignValueMaxLength));
  }
  // Removed only after the validity check, so a link whose sole campaign argument is gclid is
  // still reported, just without that value.
  if (!engine.shouldAllowClickID()) parameters.remove("gclid");
  for (const auto& [key, value] : numbers) parameters.set(key, value);
  if (clickTimestampMs) parameters.set(kClickTimestampParameter, *clickTimestampMs);

  // The first-open time is in milliseconds and the event time in seconds, hence the division.
  // Taking the later one keeps a campaign from being dated before the first open: 5000 ms and an
  // event at 3.0 s give t = 5.0.
  const double t = std::max(static_cast<double>(engine.firstOpenTimestampMilliseconds()) / 1000.0,
                            eventTimestampSeconds);
  // The property gets the value after cutting, and the same t as the event below, so the two
  // agree.
  if (const Value* gbraid = parameters.find("gbraid"); gbraid && !gbraid->stringValue().empty()) {
    engine.setUserPropertyInDatabase(kGbraidProperty, *gbraid, kOriginAuto, t);
  }
  // Only a numeric count equal to 1 selects the stale event; a missing count or any other value
  // gives the ordinary one. Query arguments reach the parameters as strings, so a count written in
  // the link itself cannot switch the event name.
  const Value* cc = parameters.find(kMSRCampaignCountParameter);
  const bool stale = cc && cc->isNumber() && cc->doubleValue() == 1;
  engine.handleInternalEvent(stale ? kMSRStaleCampaignEventName : kMSRCampaignEventName, kOriginAuto, parameters, t);
}

// Text values are escaped; the retry count is digits with at most a sign and needs no escaping.
// Version 1.2, ID A-1, app a.b and retry 2 give
// sdk_version=1.2&rdid=A-1&id_type=idfa&bundleid=a.b&retry=2. There is no leading question mark,
// because MSRRequestDeferredDeepLink adds it.
std::string MSRDeferredDeepLinkQuery(const std::string& sdkVersion, const std::string& resettableDeviceID,
                                     const std::string& appID, std::int64_t retryCount, bool debugTest) {
  std::string query = "sdk_version=" + escape(sdkVersion) + "&rdid=" + escape(resettableDeviceID) +
                      "&id_type=idfa&bundleid=" + escape(appID) + "&retry=" + std::to_string(retryCount);
  if (debugTest) query += "&ddl_test=1";
  return query;
}

// Accepts only a JSON object whose deeplink entry is a string that parses as a URL. The whole
// object is returned, not just the link, because MSRDeferredDeepLinkFromInfo also reads the click
// IDs and the timestamp from it.
std::optional<Dictionary> MSRDeepLinkInfoFromResponseData(const platform::Data& data) {
  auto& monitor = MSRMonitor::shared();
  if (data.empty()) {
    monitor.logWithLevel(8, 23201, kEmptyResponseMessage);
    return std::nullopt;
  }
  platform::Error error;
  Value parsed = platform::parseJSON(data, 0, &error);
  if (parsed.isNil()) {
    monitor.logWithLevel(1, 23202, kUnparsableResponseMessage, Value(error));
    return std::nullopt;
  }
  // From here on a rejection is silent: the JSON was readable but holds no usable link.
  if (!parsed.isDictionary()) return std::nullopt;
  const Value& link = parsed[kDeepLinkAnswerKey];
  if (!link.isString() || !platform::URL::URLWithString(link.stringValue())) return std::nullopt;
  return parsed.asDictionary();
}

// HTTP answers 204 and 304 carry no body, so they count as success here and then end in the
// empty-response branch of MSRDeepLinkInfoFromResponseData.
bool MSRIsDeferredDeepLinkSuccess(std::int64_t status) { return status == 200 || status == 204 || status == 304; }

// Checks the link again because it takes any dictionary, not only one that
// MSRDeepLinkInfoFromResponseData has passed. Click IDs go to extraParameters, meant for the
// campaign event, and the timestamp goes to extraInfo.
std::optional<MSRDeferredDeepLink> MSRDeferredDeepLinkFromInfo(const Dictionary& info) {
  const Value& link = info.get(kDeepLinkAnswerKey);
  if (!link.isString() || !platform::URL::URLWithString(link.stringValue())) return std::nullopt;
  MSRDeferredDeepLink out;
  out.url = link.stringValue();
  // The link-side name is used on purpose: MSRCampaignParameterMap turns cis into _cis when these
  // extras are reported.
  out.extraParameters.set("cis", "ddp");
  for (const char* key : {"gclid", "gbraid"}) {
    if (const Value* v = info.find(key)) out.extraParameters.set(key, *v);
  }
  if (const Value* ts = info.find(kTimestampAnswerKey)) out.extraInfo.set(kTimestampAnswerKey, *ts);
  MSRMonitor::shared().logWithLevel(8, 23203, kSendingMessage);
  return out;
}

// The result says whether the delegate has the handler and was called, not whether it accepted the
// link; the handler's own answer is discarded.
bool MSRSendDeepLinkURLToAppDelegateOnMainThread(const std::string& url, const Dictionary& extraInfo) {
  auto app = platform::Application::shared();
  // The app's own delegate, past any interception: an interceptor would report the link a second time,
  // without the deferred link's campaign source.
  auto delegate = app->delegate();
  bool handled = false;
  if (delegate && delegate->respondsTo(platform::ApplicationDelegateMethod::openURLWithOptions)) {
    // The link came from the network: the app's own handler decides what to do with it.
    (void)delegate->openURL(*app, url, extraInfo);
    handled = true;
  }
  if (!handled) MSRMonitor::shared().logWithLevel(3, 23204, kNoHandlerMessage, Value(url));
  return handled;
}

}  // namespace analytics

namespace analytics {

namespace {
constexpr const char* kDeferredDisabledMessage = "Deferred Deep Link feature disabled";
constexpr const char* kDeferredDoneMessage = "Already retrieved Deferred Deep Link. Skipping";
constexpr const char* kDeferredRetryLimitMessage = "Failed to retrieve Deferred Deep Link. Reached retry limit";
constexpr const char* kDeferredNoIDFAMessage = "IDFA unavailable to retrieve Deferred Deep Link. Skipping";
constexpr const char* kDeferredEnabledMessage = "Deferred Deep Link feature enabled";
constexpr const char* kDeferredFailedMessage = "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error";
constexpr const char* kDeferredRetrievedMessage = "Successfully retrieved Deferred Deep Link";
}  // namespace

// The tests run in order and the first failure decides. Only reaching the retry limit changes
// persisted state; the other refusals leave a later call free to succeed once the facts change.
bool MSRShouldAllowRequestDeferredDeepLink(const MSRDeferredDeepLinkFacts& facts, MSRPersistedConfig& persisted) {
  auto& monitor = MSRMonitor::shared();
  if (!facts.remoteEnabled) {
    monitor.logWithLevel(5, 23193, kDeferredDisabledMessage);
    return false;
  }
  // Only a true boolean number turns the feature on.
  if (facts.infoPlistSwitch.kind() != Value::Kind::Bool || !facts.infoPlistSwitch.boolValue()) return false;
  // Presence counts, not the value: the answer handler stores 0 and the retry limit below stores
  // 1, and both end the retrieval.
  if (!persisted.deferredDeepLinkRetrievalComplete().isNil()) {
    monitor.logWithLevel(7, 23194, kDeferredDoneMessage);
    return false;
  }
  // With maxRetryCount 3, stored counts 0, 1 and 2 pass and 3 is refused.
  if (static_cast<std::int32_t>(persisted.deferredDeepLinkRetryCount()) >= facts.maxRetryCount) {
    monitor.logWithLevel(3, 23195, kDeferredRetryLimitMessage);
    // With the mark set, later calls stop at the completion test above, so raising maxRetryCount
    // afterwards does not reopen the retrieval.
    persisted.setDeferredDeepLinkRetrievalComplete(Value(1));
    return false;
  }
  // An unknown tracking setting is treated like a limited one.
  if (!facts.hasLimitedAdTracking || facts.limitedAdTracking) {
    monitor.logWithLevel(3, 23196, kDeferredNoIDFAMessage);
    return false;
  }
  monitor.logWithLevel(7, 23197, kDeferredEnabledMessage);
  return true;
}

// Sorts an answer into three outcomes. A failure raises the retry count and asks for scheduling; a
// success without a usable link sets the completion mark and also asks for scheduling; a success
// with a link sets the mark and returns the link. needsSchedule may be null.
std::optional<MSRDeferredDeepLink> MSRHandleDeferredDeepLinkAnswer(std::int64_t status,
                                                                   const std::optional<platform::Error>& error,
                                                                   const platform::Data& body,
                                                                   MSRPersistedConfig& persisted, bool* needsSchedule) {
  if (needsSchedule) *needsSchedule = false;
  if (error || !MSRIsDeferredDeepLinkSuccess(status)) {
    MSRMonitor::shared().logWithLevel(1, 23199, kDeferredFailedMessage, Value(status),
                                      error ? Value(*error) : Value());
    persisted.setDeferredDeepLinkRetryCount(persisted.deferredDeepLinkRetryCount() + 1);
    if (needsSchedule) *needsSchedule = true;
    return std::nullopt;
  }
  // The mark is written before the body is read, so an empty or unreadable body in a successful
  // answer ends the retrieval instead of using up a retry.
  persisted.setDeferredDeepLinkRetrievalComplete(Value(0));
  auto info = MSRDeepLinkInfoFromResponseData(body);
  if (!info) {
    if (needsSchedule) *needsSchedule = true;
    return std::nullopt;
  }
  MSRMonitor::shared().logWithLevel(7, 23200, kDeferredRetrievedMessage);
  return MSRDeferredDeepLinkFromInfo(*info);
}

}  // namespace analytics

namespace analytics {

namespace {
constexpr const char* kDeferredInvalidURLMessage = "URL to retrieve Deferred Deep Link is invalid";
}  // namespace

// The launch argument is ignored for an app installed from the store, whatever it was started
// with.
bool MSRDeferredDeepLinkDebugTest(bool installedFromStore, const std::vector<std::string>& launchArguments) {
  if (installedFromStore) return false;
  return std::find(launchArguments.begin(), launchArguments.end(), kMSRDeferredDeepLinkDebugArgument) !=
         launchArguments.end();
}

// Returns false only when no valid URL can be built, and then the completion is not called. True
// means the request was handed to the network; the outcome arrives through the completion. The
// callback holds `persisted` by shared pointer, so the configuration outlives this call.
bool MSRRequestDeferredDeepLink(UTLNetwork& network, const std::string& origin, const std::string& query,
                                std::shared_ptr<MSRPersistedConfig> persisted,
                                std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                std::function<void(std::optional<MSRDeferredDeepLink>, bool)> completion) {
  const std::string text = origin + kMSRDeferredDeepLinkPath + "?" + query;
  auto url = platform::URL::URLWithString(text);
  // A relative reference can parse as a URL and still name no server, so scheme and authority are
  // tested separately.
  if (!url || url->scheme().empty() || !url->hasAuthority()) {
    MSRMonitor::shared().logWithLevel(3, 23198, kDeferredInvalidURLMessage);
    return false;
  }
  network.getURL(url->absoluteString(), {}, queue, usingBackgroundSession,
                 [persisted, completion](std::optional<platform::HTTPURLResponse> response,
                                         std::optional<platform::Data> data, std::optional<platform::Error> error) {
                   bool needsSchedule = false;
                   // A missing response becomes status 0, which is not a success code, so it takes
                   // the failure path and raises the retry count. Missing data is passed on as an
                   // empty body.
                   auto link = MSRHandleDeferredDeepLinkAnswer(response ? response->statusCode() : 0, error,
                                                               data.value_or(platform::Data{}), *persisted,
                                                               &needsSchedule);
                   if (completion) completion(std::move(link), needsSchedule);
                 });
  return true;
}

}  // namespace analytics

namespace analytics {

namespace {
constexpr std::int64_t kTrackingAuthorised = 3;
constexpr const char* kOnWorkerQueueMessage = "Do not call handleNonFirstOpenOpenURL on the measurement worker queue";
}  // namespace

// Before system version 14 the answer is yes without looking at the other arguments. From 14 on,
// either a non-empty device ID or the authorised status is enough. MSRReportCampaign gets a
// decision of this kind from its engine before it keeps a gclid.
bool MSRShouldAllowClickID(bool systemIs14OrAbove, const std::string& resettableDeviceID,
                           std::int64_t trackingConsentStatus) {
  if (!systemIs14OrAbove) return true;
  return !resettableDeviceID.empty() || trackingConsentStatus == kTrackingAuthorised;
}

// True means the caller may go on. The queue is recognised by its label alone, so the worker
// queue's label has to be unique among the app's queues.
bool MSRMayHandleNonFirstOpenEventURL(const std::string& workerQueueLabel) {
  if (platform::DispatchQueue::currentLabel() != workerQueueLabel) return true;
  MSRMonitor::shared().logWithLevel(2, 23163, kOnWorkerQueueMessage);
  return false;
}

}  // namespace analytics
