/*
 * Fetches the remote configuration over HTTP and puts a newly received one into effect. A request
 * carries the modification string kept from the last accepted answer, so the server can reply that
 * nothing changed. The completion handler sorts the answer by status: 200, 204, 304 and 404 clear
 * the failure marks and record the fetch time, while other statuses record a failure to be retried
 * on the engine's schedule. A body that arrives with 200 or 204 is decoded, checked against the
 * app ID and applied inside a database transaction. The engine is looked up anew in each method
 * and may be gone, so calls on it are guarded.
 */
#include "analytics/engine/config_fetcher.h"

#include <utility>
#include <vector>

#include "analytics/base/monitor.h"
#include "platform/dispatch/clock.h"
#include "analytics/engine/uptime.h"
#include "analytics/messages/accessors.h"
#include "analytics/script/runtime.h"
#include "analytics/support/identity.h"

namespace analytics {
namespace {

using platform::Value;

constexpr const char* kLastModifiedHeader = "Last-Modified";
constexpr const char* kIfModifiedSinceHeader = "If-Modified-Since";

constexpr const char* kInvalidURL = "Invalid server URL to get configuration";
constexpr const char* kFetching = "Fetching configuration from the server";
constexpr const char* kFetched = "Fetched configuration. Status code";
constexpr const char* kRequestFailed = "Network request failed to fetch remote config. Code, Error";
constexpr const char* kWillRetry = "Network fetch failed. Will retry later. Code, error";
constexpr const char* kNotFound = "Configuration not found. Using default configuration";
constexpr const char* kNotModified = "Configuration has not been modified. Using the same configuration. Code";
constexpr const char* kLastSetFailed = "Failed to update config last set timestamp. Error";
constexpr const char* kFetchedOK = "Successfully fetched configuration from the server. Code, size";
constexpr const char* kLastSetDatabaseFailed = "Failed to set last set timestamp in database. Error";
constexpr const char* kInvalidData = "Configuration data is invalid.";
constexpr const char* kWrongAppID = "Configuration does not have valid Zuderu App ID.";
constexpr const char* kAudiencesFailed = "Failed to update audiences with new server configuration";
constexpr const char* kConfigFailed = "Failed to update configuration with new server configuration";

// MeasurementConfig field IDs.
constexpr int kConfigAppID = 1, kConfigAudiences = 5;

MSRMonitor& monitor() { return MSRMonitor::shared(); }

// An absent error becomes an empty Value, which lets the failure logs pass status and error
// together without branching.
Value errorValue(const std::optional<platform::Error>& error) {
  return error ? Value(error->description()) : Value();
}

}  // namespace

MSRConfigFetcher::MSRConfigFetcher(MSRConfigFetcherParts parts) : parts_(std::move(parts)) {}

void MSRConfigFetcher::fetchRemoteConfig() {
  std::optional<std::string> instanceID = parts_.appInstanceID ? parts_.appInstanceID() : std::nullopt;
  auto url = parts_.remoteConfig->remoteConfigURLWithAppInstanceID(
      instanceID, std::string(kPlatform), MSRIdentity::verUravaveziveLibraryVersion(), MSRPRuntime::runtimeVersion());
  // Leaving here comes before the pending flag is raised, so there is nothing to undo, and no
  // failure time is recorded.
  if (!url) {
    monitor().logWithLevel(2, 23125, kInvalidURL);
    return;
  }
  monitor().logWithLevel(8, 23126, kFetching);
  platform::HTTPHeaders headers;
  Value stored = parts_.persistedConfig->configServerLastModifiedString();
  // The request is conditional only when a non-empty string was stored earlier. Without one the
  // header is left out and the server has no date to compare with.
  if (stored.isString() && !stored.stringValue().empty()) headers.set(kIfModifiedSinceHeader, stored.stringValue());
  auto engine = this->engine();
  // Raised before the request starts. The callback lowers it before it runs the handler, because
  // the handler goes on to upload or reschedule and should not find this finished request still
  // pending.
  if (engine) engine->setNetworkRequestPending(true);
  parts_.network->setTimeoutInterval(parts_.remoteConfig->networkTimeout());
  const bool background = engine && engine->shouldUseBackgroundSession();
  // The request can outlive the fetcher. With a weak reference a late answer is dropped instead of
  // reaching a destroyed object.
  std::weak_ptr<MSRConfigFetcher> weakSelf = weak_from_this();
  (void)parts_.network->getURL(
      *url, headers, parts_.workerQueue, background,
      [weakSelf](std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data> data,
                 std::optional<platform::Error> error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (auto e = self->engine()) e->setNetworkRequestPending(false);
        self->networkRemoteConfigFetchCompletionHandler(response, data, error);
      });
}

// Shared by the two success branches; the code and message tell the log which branch failed to
// store the time. The database gets the wall clock time, while the engine's suspended-upload mark
// uses uptime: it is set to the current uptime when the write reports an error, and otherwise
// reset to 0.
void MSRConfigFetcher::recordSuccessfulFetch(std::int64_t failureCode, const char* failureMessage) {
  const double now = platform::Clock::current()->now();
  platform::Error error;
  const bool ok = parts_.database->updateRemoteConfigSuccessfulTimestamp(now, &error);
  auto engine = this->engine();
  if (!ok && error.isSet()) {
    monitor().logWithLevel(1, failureCode, failureMessage, Value(error.description()));
    if (engine) engine->setSuspendedUploadTimestamp(MSRCurrentUptime());
  } else if (engine) {
    engine->setSuspendedUploadTimestamp(0);
  }
}

void MSRConfigFetcher::networkRemoteConfigFetchCompletionHandler(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    const std::optional<platform::Error>& error) {
  // A transfer that failed part-way counts as no answer, whatever status line came first.
  const int status = response && !error ? response->statusCode() : 0;
  const double now = platform::Clock::current()->now();
  monitor().logWithLevel(8, 23127, kFetched, Value(static_cast<std::int64_t>(status)));
  auto& persisted = *parts_.persistedConfig;
  // A failed transfer has status 0 and so falls through to the failure path below. A status in
  // this list also proves that a response exists, which is why it can be dereferenced without
  // another check.
  if (status == 200 || status == 204 || status == 304 || status == 404) {
    persisted.setConfigServerLastModifiedString(response->valueForHTTPHeaderField(kLastModifiedHeader));
    persisted.setLastFailedUploadTimestamp(0);
    persisted.setLastBackoffTimestamp(0);
    // Neither 304 nor 404 leads to a configuration being applied, even if a body came along. The
    // one in force stays, yet the fetch still counts as successful.
    if (status == 404 || status == 304) {
      if (status == 404) {
        monitor().logWithLevel(3, 23130, kNotFound);
      } else {
        monitor().logWithLevel(8, 23131, kNotModified, Value(static_cast<std::int64_t>(status)));
      }
      recordSuccessfulFetch(23132, kLastSetFailed);
    } else {
      monitor().logWithLevel(8, 23133, kFetchedOK, Value(static_cast<std::int64_t>(status)),
                             Value(response->expectedContentLength()));
      recordSuccessfulFetch(23134, kLastSetDatabaseFailed);
      // A 204, or a 200 with an empty body, stops at the recorded timestamp and leaves the
      // configuration as it is.
      if (data && !data->empty()) {
        const platform::Data& body = *data;
        (void)parts_.database->performTransaction([this, &body] { return MSRMeasurementApplyConfig(body); });
      }
    }
    if (auto engine = this->engine()) engine->uploadDataOrRegisterAlarm();
    return;
  }
  monitor().logWithLevel(3, 23128, kRequestFailed, Value(static_cast<std::int64_t>(status)), errorValue(error));
  // Any other status marks a failed attempt, but only 503 and 429 also start a backoff. For
  // example, 500 sets the first mark alone, 429 sets both, and a later 304 resets both to 0.
  persisted.setLastFailedUploadTimestamp(now);
  if (status == 503 || status == 429) persisted.setLastBackoffTimestamp(now);
  monitor().logWithLevel(3, 23129, kWillRetry, Value(static_cast<std::int64_t>(status)), errorValue(error));
  if (auto engine = this->engine()) engine->updateSchedule();
}

// Checks and applies a body in a fixed order: size, decoding, app ID, audiences, then the
// configuration itself. The first step that fails ends the work, and its false goes back to the
// transaction that runs this method.
bool MSRConfigFetcher::MSRMeasurementApplyConfig(const platform::Data& body) {
  // The body is outside input: an oversized one is refused before decoding (decoding is depth-bounded).
  std::shared_ptr<MSRPBMeasurementConfig> config;
  // A body of exactly kMaximumConfigBytes is still decoded. A larger one leaves config null and is
  // reported like a body that cannot be decoded.
  if (body.size() <= kMaximumConfigBytes) config = MSRPBMeasurementConfig::initWithBuffer(body);
  if (!config) {
    monitor().logWithLevel(2, 23135, kInvalidData);
    return false;
  }
  const auto appID = MSRPBGetString(*config, kConfigAppID);
  const auto expected = parts_.appIDFromVOV ? parts_.appIDFromVOV() : std::nullopt;
  // Both IDs must be present as well as equal; two missing IDs do not count as a match.
  if (!appID || !expected || *appID != *expected) {
    monitor().logWithLevel(2, 23136, kWrongAppID);
    return false;
  }
  // A configuration without audiences yields an empty list, which is still passed on, so the
  // update runs in that case too.
  auto audiences = MSRPBTakeMessages<MSRPBAudience>(*config, kConfigAudiences)
                       .value_or(std::vector<std::shared_ptr<MSRPBAudience>>{});
  if (!parts_.audience || !parts_.audience->updateAudiences(audiences)) {
    monitor().logWithLevel(2, 23137, kAudiencesFailed);
    return false;
  }
  // This must come after the audiences were read out. It keeps them from being held a second time
  // in the configuration passed on below.
  MSRPBClearField(*config, kConfigAudiences);
  if (!parts_.remoteConfig->updateMeasurementConfig(config)) {
    monitor().logWithLevel(2, 23138, kConfigFailed, Value(body));
    return false;
  }
  return true;
}

}  // namespace analytics
