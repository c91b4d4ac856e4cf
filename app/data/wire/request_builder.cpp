#include "app/data/wire/request_builder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/records/pending_changes.h"
#include "app/data/records/pl_user.h"
#include "app/data/wire/query_encoder.h"
#include "app/data/wire/request_signing.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"

namespace app {

namespace {

constexpr const char* kUnableToCreateSession = "Unable to create session.";
constexpr const char* kAnotherUsersChange = "The change belongs to another user of this device; it is not sent for this one.";
constexpr const char* kApiPath = "api/";
constexpr const char* kPlatformName = "ios";
constexpr const char* kChecksumHeader = "X-CHECKSUM";
constexpr const char* kUserTokenHeader = "X-USERTOKEN";
constexpr const char* kInstallHeader = "X-INSTALL";

constexpr const char* kFamilyFriendlyItem = "ff";
constexpr const char* kFamilyFriendlyValue = "t";
constexpr const char* kTimestampItem = "timestamp";
constexpr const char* kUserItem = "user";
// Room for the common items beside the languages, whose text may grow threefold when escaped.
constexpr std::size_t kCommonItemsBytes = 64;

// A decimal number's text, kept on the stack.
using NumberText = std::array<char, 24>;
std::string_view decimal(std::int64_t value, NumberText& text) {
  const char* end = std::to_chars(text.data(), text.data() + text.size(), value).ptr;
  return {text.data(), static_cast<std::size_t>(end - text.data())};
}

// Appends a common item whose name and value are letters and digits only, so nothing needs escaping:
// the caller's items and the languages go through appendQueryItem instead.
void appendPlainItem(std::string& query, std::string_view name, std::string_view value) {
  if (!query.empty()) query += '&';
  query.append(name);
  query += '=';
  query.append(value);
}

// Wall-clock milliseconds since 1970 as seconds × 1000 plus whole microseconds ÷ 1000.
std::string_view timestampMillis(NumberText& text) {
  auto micros = static_cast<std::int64_t>(std::floor(platform::Clock::current()->now() * 1e6));
  return decimal(micros / 1000, text);
}

// The "languages" item: the listener's languages joined by ","; nothing unless the setting is a
// non-empty list of texts.
std::optional<std::string> languagesItem(const platform::Value& setting) {
  if (!setting.isArray() || setting.asArray().empty()) return std::nullopt;
  std::string text;
  for (const auto& language : setting.asArray()) {
    if (!language.isString()) return std::nullopt;
    if (!text.empty()) text += ',';
    text += language.asString();
  }
  return text;
}

}  // namespace

RequestBuilder::RequestBuilder(AppConfig config, std::shared_ptr<platform::UserDefaults> defaults,
                               std::string appVersion, RequestUserSource& user,
                               const InstallationIDSource& installationID)
    : config_(std::move(config)),
      apiBase_(platform::URL::URLWithString(config_.catalogueServerURL + kApiPath)),
      defaults_(std::move(defaults)),
      appVersion_(std::move(appVersion)),
      user_(user),
      installationID_(installationID) {
  // The catalogue's secrets stay with the catalogue: an answer from anywhere else is refused.
  for (const char* field : {kChecksumHeader, kUserTokenHeader, kInstallHeader}) prototype_.markCredentialHeaderField(field);
  prototype_.setFollowsCrossOriginRedirects(false);
  prototype_.setMaximumResponseLength(config_.answerLimit);
  prototype_.setDeadlineInterval(config_.deadline);
}

std::optional<platform::URLRequest> RequestBuilder::getPelloranRequest(std::string_view endpoint,
                                                                       std::vector<platform::URLQueryItem> params,
                                                                       platform::Error* error) const {
  static const std::string languagesKey = kLanguagesKey;
  static const std::string familyFriendlyKey = kFamilyFriendlyKey;
  const std::optional<std::string> languages = languagesItem(defaults_->objectForKey(languagesKey));
  const bool familyFriendly = defaults_->boolForKey(familyFriendlyKey);
  NumberText timestampText;
  const std::string_view timestamp = timestampMillis(timestampText);

  std::shared_ptr<PLUser> user;
  NumberText uidText;
  std::string_view uid;
  if (endpoint != endpoints::newuser.name) {
    // The user may have to be registered first, whatever is stored now.
    platform::assertMayBlock("RequestBuilder::getPelloranRequest");
    user = user_.getUser();
    if (!user) {
      if (error) {
        *error = platform::Error(kBooksDataControllerErrorDomain, -1,
                                 {{platform::NSLocalizedDescriptionKey, kUnableToCreateSession}});
      }
      return std::nullopt;
    }
    // A change of the device goes only for the user it was made under, never for another one (the
    // device's user changed, or the server renewed a refused session under a new user).
    if (!PendingChanges::OwnerScope::allows(user_.ownerOfSession({user->uid(), user->token()}))) {
      if (error) {
        *error = platform::Error(kBooksDataControllerErrorDomain, -1,
                                 {{platform::NSLocalizedDescriptionKey, kAnotherUsersChange}});
      }
      return std::nullopt;
    }
    uid = decimal(user->uid(), uidText);
  }

  // The caller's items, then the common ones, written straight into the query (the one place they go)
  // in one allocation.
  std::string query = encodeQuery(params, kCommonItemsBytes + (languages ? 3 * languages->size() : 0));
  if (languages) appendQueryItem(query, kLanguagesKey, *languages);
  if (familyFriendly) appendPlainItem(query, kFamilyFriendlyItem, kFamilyFriendlyValue);
  appendPlainItem(query, kTimestampItem, timestamp);
  if (user) appendPlainItem(query, kUserItem, uid);
  char checksum[32];
  const std::size_t checksumSize = writeRequestChecksum(query, config_.signingKey, checksum);
  // Made in place from the prototype, which carries what every request shares, and returned as it is:
  // a request is large to move.
  std::optional<platform::URLRequest> request(std::in_place, prototype_);
  if (apiBase_) request->setURL(apiBase_->URLByAppendingPercentEncodedPath(endpoint, std::move(query)));
  platform::HTTPHeaders headers;
  headers.reserve(5);
  headers.set(kChecksumHeader, std::string_view(checksum, checksumSize));
  if (user) {
    if (auto token = user->token()) headers.set(kUserTokenHeader, *token);
  }
  headers.set("X-PLATFORM", kPlatformName);
  headers.set("X-APP-VERSION", appVersion_);
  if (auto installationID = installationID_.instanceId()) headers.set(kInstallHeader, *installationID);
  request->setAllHTTPHeaderFields(std::move(headers));
  return request;
}

std::optional<CatalogueSession> RequestBuilder::sessionOf(const platform::URLRequest& request) {
  if (!request.URL()) return std::nullopt;
  const auto items = platform::URLComponents(*request.URL()).queryItems();
  if (!items) return std::nullopt;
  for (const auto& item : *items) {
    if (item.name != kUserItem || !item.value) continue;
    std::int64_t uid = 0;
    const auto [end, failure] = std::from_chars(item.value->data(), item.value->data() + item.value->size(), uid);
    if (failure != std::errc() || end != item.value->data() + item.value->size()) return std::nullopt;
    return CatalogueSession{uid, request.valueForHTTPHeaderField(kUserTokenHeader)};
  }
  return std::nullopt;
}

std::int64_t RequestBuilder::ownerOf(const platform::URLRequest& request) const {
  const auto session = sessionOf(request);
  return session ? user_.ownerOfSession(*session) : 0;
}

bool RequestBuilder::sessionRefused(const platform::URLRequest& request) const {
  const auto session = sessionOf(request);
  return session && user_.sessionRefused(*session);
}

void RequestBuilder::sessionAccepted(const platform::URLRequest& request) const {
  if (const auto session = sessionOf(request)) user_.sessionAccepted(*session);
}

}  // namespace app
