/*
 * Turns an endpoint name and its own query items into a signed catalogue request. The common items
 * are appended after the caller's, the query is encoded once, and that single string is both
 * checksummed and put into the URL. Session, platform and installation headers follow, outside the
 * checksum. The defaults are read again for each request, so a changed language or filter setting
 * takes effect with the next one.
 */
#include "app/data/request_builder.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "app/data/catalogue_endpoints.h"
#include "app/data/pl_user.h"
#include "app/data/query_encoder.h"
#include "app/data/request_signing.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"

namespace {

constexpr const char* kUnableToCreateSession = "Unable to create session.";
constexpr const char* kApiPath = "api/";
constexpr const char* kPlatformName = "ios";
constexpr const char* kChecksumHeader = "X-CHECKSUM";
constexpr const char* kUserTokenHeader = "X-USERTOKEN";
constexpr const char* kInstallHeader = "X-INSTALL";

// Wall-clock milliseconds since 1970 as seconds × 1000 plus whole microseconds ÷ 1000.
std::string timestampMillis() {
  // Rounds down at both steps: 12.3456789 seconds become 12345678 microseconds and then "12345".
  auto micros = static_cast<std::int64_t>(std::floor(platform::Clock::current()->now() * 1e6));
  return std::to_string(micros / 1000);
}

std::string joined(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (const auto& part : parts) {
    // Tests the text so far, not the position: "en", "", "fr" give "en,,fr", while an empty first
    // part leaves no separator.
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

}  // namespace

RequestBuilder::RequestBuilder(AppConfig config, std::shared_ptr<platform::UserDefaults> defaults,
                               std::string appVersion, UserSource user, InstallationIDSource installationID)
    : config_(std::move(config)),
      defaults_(std::move(defaults)),
      appVersion_(std::move(appVersion)),
      user_(std::move(user)),
      installationID_(std::move(installationID)) {}

std::optional<platform::URLRequest> RequestBuilder::getPelloranRequest(std::string_view endpoint,
                                                                       std::vector<platform::URLQueryItem>& params,
                                                                       platform::Error* error) const {
  // Room for the four common items: languages, ff, timestamp and user. They are added to the
  // caller's own vector and remain there after the call, the first three even when it fails for
  // want of a user.
  params.reserve(params.size() + 4);
  auto languages = defaults_->stringArrayForKey(kLanguagesKey);
  if (languages && !languages->empty()) params.push_back({"languages", joined(*languages, ',')});
  if (defaults_->boolForKey(kFamilyFriendlyKey)) params.push_back({"ff", "t"});
  params.push_back({"timestamp", timestampMillis()});

  std::shared_ptr<PLUser> user;
  // Registration goes out without a user, so the user source is not even asked; any other endpoint
  // fails here when there is none.
  if (endpoint != endpoints::newuser.name) {
    user = user_();
    if (!user) {
      if (error) {
        *error = platform::Error(kBooksDataControllerErrorDomain, -1,
                                 {{platform::NSLocalizedDescriptionKey, kUnableToCreateSession}});
      }
      return std::nullopt;
    }
    params.push_back({"user", std::to_string(user->uid())});
  }

  // Nothing may be added to the items after this point, since the checksum covers exactly this
  // text.
  std::string query = encodeQuery(params);
  std::string checksum = requestChecksum(query, config_.signingKey);
  platform::URLRequest request(
      platform::URL::URLWithString(config_.catalogueServerURL + kApiPath + std::string(endpoint) + "?" + query));
  request.setValue(checksum, kChecksumHeader);
  if (user) request.setValue(user->token(), kUserTokenHeader);
  request.setValue(kPlatformName, "X-PLATFORM");
  request.setValue(appVersion_, "X-APP-VERSION");
  // Without an installation ID the header is left out rather than sent empty.
  if (auto installationID = installationID_()) request.setValue(*installationID, kInstallHeader);
  // The catalogue's secrets stay with the catalogue: an answer from anywhere else is refused.
  for (const char* field : {kChecksumHeader, kUserTokenHeader, kInstallHeader}) request.markCredentialHeaderField(field);
  request.setFollowsCrossOriginRedirects(false);
  request.setMaximumResponseLength(config_.answerLimit);
  request.setDeadlineInterval(config_.deadline);
  return request;
}
