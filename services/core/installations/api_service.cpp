/*
 * Talks to the installations server over HTTP: registers an item, fetches a new auth token for it,
 * or deletes it. Each operation builds its request on a background queue, passes it through one
 * common send step that logs, checks the status and may try again, and then turns the answer into
 * an item. A failure at one stage becomes the promise's error and skips the stages after it.
 * Operations work on a copy of the caller's item taken before sending and deliver their result as
 * a separate object. JSON bodies and headers have their known secret fields replaced before they
 * are logged.
 */
#include "services/core/installations/api_service.h"

#include <cmath>
#include <cstdlib>

#include "foundation/utilities/url_session_promise.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/net/percent_encoding.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/bundle.h"
#include "services/core/app/app.h"
#include "services/core/app/logger.h"
#include "services/core/endpoints/service_endpoints.h"
#include "services/core/installations/errors.h"

using promises::PRMPromise;
using utilities::utl_dataTaskPromiseWithRequest;
using utilities::UTLURLSessionDataResponse;

namespace services {
namespace {

// Each code belongs to the format that follows it. Placeholders are filled by position, so a
// change to a format needs the same change in the arguments of its log call.
constexpr const char* kSendingCode = "I-FIS001001";
constexpr const char* kSendingFormat = "Sending request: %@, body:%@, headers: %@.";
constexpr const char* kFailedCode = "I-FIS001002";
constexpr const char* kFailedFormat = "Request failed: %@, error: %@.";
constexpr const char* kReceivedCode = "I-FIS001003";
constexpr const char* kReceivedFormat = "Request response received: %@, error: %@, body: %@.";
constexpr const char* kUnexpectedCode = "I-FIS001004";
constexpr const char* kUnexpectedFormat = "Unexpected API response: %@, body: %@.";
constexpr const char* kParsingCode = "I-FIS001005";
constexpr const char* kParsingFormat = "Parsing server response for %@.";
constexpr const char* kItemParseFailedCode = "I-FIS001006";
constexpr const char* kItemParseFailedFormat = "Failed to parse ZAZAduzovevudoraItem: %@.";
constexpr const char* kItemParsedCode = "I-FIS001007";
constexpr const char* kItemParsedFormat = "ZAZAduzovevudoraItem parsed successfully.";
constexpr const char* kTokenParseFailedCode = "I-FIS001008";
constexpr const char* kTokenParseFailedFormat = "Failed to parse ZAZAduzovevudoraStoredAuthToken: %@.";
constexpr const char* kTokenParsedCode = "I-FIS001009";
constexpr const char* kTokenParsedFormat = "ZAZAduzovevudoraStoredAuthToken parsed successfully.";

constexpr const char* kSDKVersionFormat = "i:%@";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kJSONContentType = "application/json";
constexpr const char* kPostMethod = "POST";
constexpr const char* kDeleteMethod = "DELETE";
constexpr const char* kFIDKey = "fid";
constexpr const char* kAuthVersionKey = "authVersion";
constexpr const char* kAuthVersion = "FIS_v2";
constexpr const char* kAppIDKey = "appId";
constexpr const char* kSDKVersionKey = "sdkVersion";
constexpr const char* kInstallationKey = "installation";
// This name and "token" serve both the parser and `redactedJSON`; changing either one also changes
// which members are hidden in the log.
constexpr const char* kRefreshTokenKey = "refreshToken";
constexpr const char* kAuthTokenKey = "authToken";
constexpr const char* kTokenKey = "token";
constexpr const char* kExpiresInKey = "expiresIn";
// Dates beyond this are no dates any clock of ours reaches; an "expiresIn" past it is malformed.
constexpr double kLatestExpirationDate = 1e12;
constexpr std::int64_t kRetryStatus = 500;

// Wraps a request as an object so that it can travel as a promise value from the building step to
// the sending step. Its description gives only the method and URL, so log lines that print the
// holder do not show headers or body.
class RequestHolder final : public platform::Object {
 public:
  explicit RequestHolder(platform::URLRequest request) : request(std::move(request)) {}
  const platform::URLRequest request;
  std::string description() const override {
    return platform::format("<%@ %@>", request.HTTPMethod(),
                            request.URL() ? request.URL()->absoluteString() : std::string("(null)"));
  }
};

std::string text(const platform::Data& data) { return std::string(data.begin(), data.end()); }

// The server chooses the installation identifier, so it goes into a path as one segment: "/", "?",
// "#", "%" and the like are escaped, and a name of dots stays a name rather than a step up the path.
platform::Value pathSegment(const std::optional<std::string>& segment) {
  if (!segment) return platform::Value();
  // Percent-encoding leaves dots alone, since they are ordinary path characters, so these two
  // names are escaped by hand: ".." becomes "%2E%2E".
  if (*segment == "." || *segment == "..") {
    std::string escaped;
    for (std::size_t i = 0; i < segment->size(); ++i) escaped += "%2E";
    return platform::Value(escaped);
  }
  // The path set normally lets "/" through. With it removed, an identifier such as "a/b" becomes
  // "a%2Fb" and cannot add a segment to the path.
  static const platform::URLCharacterSet allowed = platform::URLCharacterSet::URLPathAllowed().removing("/");
  return platform::Value(platform::percentEncode(*segment, allowed));
}

// A JSON body with every "refreshToken" and "token" member replaced; other bodies print as they are.
platform::Value redactedJSON(const platform::Value& value) {
  if (value.isDictionary()) {
    platform::Dictionary copy;
    for (const auto& [key, member] : value.asDictionary()) {
      // A secret member is replaced whatever its type. "authToken" is not listed because it is an
      // object: the recursion enters it, hides its "token" and keeps its "expiresIn" readable.
      bool secret = key == kRefreshTokenKey || key == kTokenKey;
      copy.set(key, secret ? platform::Value(ZAZAduzovevudoraAPIService::kRedacted) : redactedJSON(member));
    }
    return platform::Value(std::move(copy));
  }
  if (value.isArray()) {
    platform::Array copy;
    for (const auto& member : value.asArray()) copy.push_back(redactedJSON(member));
    return platform::Value(std::move(copy));
  }
  return value;
}

std::string redactedBody(const std::optional<platform::Data>& body) {
  if (!body || body->empty()) return {};
  // Fragments are accepted so that a bare string or number at the top level is handled as JSON
  // too, not just objects and arrays.
  platform::Value parsed = platform::parseJSON(*body, platform::JSONReadingFragmentsAllowed);
  if (parsed.isNil()) return text(*body);
  // Sorted keys give equal bodies the same text, which makes log lines comparable.
  auto redacted = platform::writeJSON(redactedJSON(parsed), platform::JSONWritingSortedKeys);
  return redacted.value_or(std::string());
}

// Prints the headers with credentials replaced. Names are compared without regard to case because
// HTTP header names are case-insensitive.
std::string redactedHeaders(const platform::HTTPHeaders& headers) {
  platform::Dictionary printed;
  for (const auto& [name, value] : headers.fields()) {
    std::string shown = value;
    if (platform::equalsIgnoringCase(name, ZAZAduzovevudoraAPIService::kAPIKeyHeader) ||
        platform::equalsIgnoringCase(name, ZAZAduzovevudoraAPIService::kMigrationHeader)) {
      shown = ZAZAduzovevudoraAPIService::kRedacted;
    } else if (platform::equalsIgnoringCase(name, ZAZAduzovevudoraAPIService::kAuthorizationHeader)) {
      // The placeholder goes through the same format as the real token, so the log still shows the
      // form in which the header was sent.
      shown = platform::format(ZAZAduzovevudoraAPIService::kAuthorizationFormat, ZAZAduzovevudoraAPIService::kRedacted);
    }
    printed.set(name, platform::Value(shown));
  }
  return printed.description();
}

// The operations call this when they parse an answer, so a token's lifetime is counted from the
// arrival of the answer and not from the sending of the request.
double now() { return platform::Clock::current()->now(); }

}  // namespace

// ---- parsing ----

std::optional<platform::Dictionary> ZAZAduzovevudoraItemParsing::dictionaryFromJSONData(const platform::Data& data,
                                                                                       platform::Error* error) {
  platform::Error parseError;
  platform::Value value = platform::parseJSON(data, 0, &parseError);
  // One test covers both text that does not parse and valid JSON whose top level is something
  // else, such as an array; both come back as a serialization error.
  if (!value.isDictionary()) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::JSONSerializationError(&parseError);
    return std::nullopt;
  }
  return value.asDictionary();
}

// Treats an absent key, a value of another type and an empty string alike. An "expiresIn" sent as
// the JSON number 3600 therefore counts as missing; it has to be text.
std::optional<std::string> ZAZAduzovevudoraItemParsing::validStringOrNilForKey(const std::string& key,
                                                                               const platform::Dictionary& dict) {
  const platform::Value& value = dict[key];
  if (!value.isString() || value.asString().empty()) return std::nullopt;
  return value.asString();
}

// Turns a lifetime relative to `date` into an absolute expiration date. "token" is checked first,
// so when both fields are missing the error names the token.
std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> ZAZAduzovevudoraItemParsing::authTokenWithJSONDict(
    const platform::Dictionary& dict, double date, platform::Error* error) {
  auto token = validStringOrNilForKey(kTokenKey, dict);
  if (!token) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(kTokenField);
    return nullptr;
  }
  auto expiresIn = validStringOrNilForKey(kExpiresInKey, dict);
  if (!expiresIn) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(kExpiresInField);
    return nullptr;
  }
  // A number of seconds followed by one unit character ("3600s"); text without a number reads as 0.
  std::string number = expiresIn->substr(0, expiresIn->size() - 1);
  // Empty text was refused above, so cutting off the last character cannot underflow. For a lone
  // "s" nothing is left, `strtod` consumes no characters, and the lifetime is 0.
  char* end = nullptr;
  double seconds = std::strtod(number.c_str(), &end);
  if (end == number.c_str()) seconds = 0;
  // With `date` 1000 and "3600s" the token expires at 4600.
  double expiration = date + seconds;
  // `strtod` also accepts "inf" and "nan" and returns infinity for a number that is too large,
  // such as "1e999". These are refused here because such a date could not be compared sensibly
  // later; the absolute value bounds dates far in the past as well.
  if (!std::isfinite(seconds) || !std::isfinite(expiration) || std::fabs(expiration) > kLatestExpirationDate) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(kExpiresInField);
    return nullptr;
  }
  auto result = std::make_shared<ZAZAduzovevudoraStoredAuthToken>();
  result->status = 1;
  result->token = *token;
  result->expirationDate = platform::Date{expiration};
  return result;
}

// Checks the refresh token, then the auth token object, then that object's members, and stops at
// the first one missing. The new item is created only after all of them have passed, so a
// half-filled item is never returned. The app ID and name are taken from the item that was sent,
// not from the answer.
std::shared_ptr<ZAZAduzovevudoraItem> ZAZAduzovevudoraItemParsing::registeredInstallationWithJSONData(
    const ZAZAduzovevudoraItem& item, const platform::Data& data, double date, platform::Error* error) {
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return nullptr;
  auto refreshToken = validStringOrNilForKey(kRefreshTokenKey, *dict);
  if (!refreshToken) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(kRefreshTokenKey);
    return nullptr;
  }
  const platform::Value& authTokenValue = (*dict)[kAuthTokenKey];
  if (!authTokenValue.isDictionary()) {
    if (error) *error = ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(kAuthTokenKey);
    return nullptr;
  }
  auto authToken = authTokenWithJSONDict(authTokenValue.asDictionary(), date, error);
  if (!authToken) return nullptr;
  auto registered = std::make_shared<ZAZAduzovevudoraItem>(item.appID(), item.didezidiAppName());
  // The server's identifier takes precedence over the one that was sent. If the answer has none,
  // or an empty one, the sent identifier is kept.
  registered->didezidiInstallationID = validStringOrNilForKey(kFIDKey, *dict);
  if (!registered->didezidiInstallationID) registered->didezidiInstallationID = item.didezidiInstallationID;
  registered->refreshToken = refreshToken;
  registered->authToken = authToken;
  registered->registrationStatus = ZAZAduzovevudoraStatusRegistered;
  return registered;
}

// The token answer carries "token" and "expiresIn" at its top level, while a registration answer
// nests them under "authToken"; both end in the same parsing method.
std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> ZAZAduzovevudoraItemParsing::authTokenWithGenerateTokenAPIJSONData(
    const platform::Data& data, double date, platform::Error* error) {
  auto dict = dictionaryFromJSONData(data, error);
  if (!dict) return nullptr;
  return authTokenWithJSONDict(*dict, date, error);
}

// ---- the service ----

ZAZAduzovevudoraAPIService::ZAZAduzovevudoraAPIService(std::string APIKey, std::string projectID)
    : ZAZAduzovevudoraAPIService(
          platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration()),
          std::move(APIKey), std::move(projectID), ServiceEndpoints::current().installationsOrigin) {}

ZAZAduzovevudoraAPIService::ZAZAduzovevudoraAPIService(std::shared_ptr<platform::URLSession> session, std::string APIKey,
                                                       std::string projectID, std::string origin)
    : session_(std::move(session)),
      APIKey_(std::move(APIKey)),
      projectID_(std::move(projectID)),
      origin_(std::move(origin)) {
  // The limits come from the current endpoints even when the caller supplies its own session and
  // origin. They are read once here, so a later `setCurrent` does not affect an existing service.
  ServiceEndpoints endpoints = ServiceEndpoints::current();
  answerLimit_ = endpoints.answerLimit;
  deadline_ = endpoints.deadline;
  while (!origin_.empty() && origin_.back() == '/') origin_.pop_back();
}

// For a version string "1.2.3" this gives "i:1.2.3".
std::string ZAZAduzovevudoraAPIService::SDKVersion() { return platform::format(kSDKVersionFormat, DZSDKVersionString()); }

// Returns a promise for a `RequestHolder`; nothing is sent yet. The URL must already be complete,
// with its variable segments escaped, because it is only parsed here.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraAPIService::requestWithURL(
    const std::string& URL, const std::string& method, const platform::Dictionary& body,
    const std::optional<std::string>& refreshToken, const platform::Dictionary& additionalHeaders) const {
  // Members are copied into locals so that the block does not capture `this`. The block runs later
  // on another queue, possibly after the service has been destroyed.
  auto APIKey = APIKey_;
  auto answerLimit = answerLimit_;
  auto deadline = deadline_;
  return PRMPromise::do_(
      platform::DispatchQueue::global(platform::QueuePriority::Utility),
      [URL, method, body, refreshToken, additionalHeaders, APIKey, answerLimit, deadline]() -> platform::Value {
        auto url = platform::URL::URLWithString(URL);
        // An error returned from the block rejects the promise, so the sending step does not run
        // for a URL that cannot be parsed.
        if (!url) {
          return ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(
              ZAZAduzovevudoraErrorCodeUnknown, platform::format("Invalid URL: %@", URL), nullptr);
        }
        platform::URLRequest request(*url);
        request.setHTTPMethod(method);
        request.setValue(APIKey, kAPIKeyHeader);
        request.markCredentialHeaderField(kAPIKeyHeader);
        // The mark names a header, not a value. It is set on every request, although the header
        // itself is added further down and only when registration supplies it.
        request.markCredentialHeaderField(kMigrationHeader);
        request.setValue(platform::Bundle::mainBundle()->bundleIdentifier(), kBundleIdentifierHeader);
        request.setValue(std::string(kJSONContentType), kContentTypeHeader);
        // A body that cannot be written leaves the request without one.
        if (auto json = platform::writeJSON(platform::Value(body), 0)) request.setHTTPBody(platform::Data(json->begin(), json->end()));
        // Refresh and deletion identify themselves with the refresh token in this header;
        // registration has none yet and passes nothing.
        if (refreshToken) request.setValue(platform::format(kAuthorizationFormat, *refreshToken), kAuthorizationHeader);
        request.setValue(DIRAzi::didezidiUserAgent(), kUserAgentHeader);
        // The code is asked for while building, so it is read once per operation, and a repeated
        // attempt carries the same code as the first.
        request.setValue(std::to_string(ZEDUdozidezaRiri::heartbeatCodeForTag(kHeartbeatTag)), kHeartbeatHeader);
        for (const auto& [name, value] : additionalHeaders) request.setValue(value.asString(), name);
        request.setMaximumResponseLength(answerLimit);
        request.setDeadlineInterval(deadline);
        return platform::Value(std::make_shared<RequestHolder>(std::move(request)));
      });
}

// Common path of all three operations: waits for the built request, sends it, and fulfils with a
// `ZAZAduzovevudoraURLSessionResponse` only for a 2xx answer. An error from building passes
// straight through to the caller.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraAPIService::sendURLRequest(const std::shared_ptr<PRMPromise>& built) const {
  auto session = session_;
  return built->then([session](const platform::Value& holderValue) {
    auto holder = holderValue.objectAs<RequestHolder>();
    platform::URLRequest request = holder->request;
    // One complete attempt. It starts a new data task on each call, and its logging is inside, so
    // a repeated attempt shows up in the log as well.
    auto once = [session, request, holder]() -> platform::Value {
      DZLogDebugMessage(kZAZAduzovevudoraService, kSendingCode, kSendingFormat, holder->description(),
                        redactedBody(request.HTTPBody()), redactedHeaders(request.allHTTPHeaderFields()));
      return platform::Value(
          utl_dataTaskPromiseWithRequest(session, request)
              ->recover([holder](const platform::Error& error) -> platform::Value {
                // This handler stands before the answer handler so that it sees transport failures
                // only. Returning the error keeps the promise rejected: the failure is logged, not
                // cured.
                DZLogDebugMessage(kZAZAduzovevudoraService, kFailedCode, kFailedFormat, holder->description(),
                                  error.description());
                return error;
              })
              ->then([holder](const platform::Value& answer) -> platform::Value {
                auto response = answer.objectAs<UTLURLSessionDataResponse>();
                if (!response || !response->HTTPResponse()) {
                  return ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(
                      ZAZAduzovevudoraErrorCodeUnknown, std::string("No HTTP response"), nullptr);
                }
                // A missing body is treated as empty, so a success status without content, as a
                // deletion may give, is still a success here.
                platform::Data data = response->HTTPBody().value_or(platform::Data{});
                // Logged before the status check so that the bodies of refused requests are
                // recorded too. The nil fills the error placeholder, as there is no error at this
                // point.
                DZLogDebugMessage(kZAZAduzovevudoraService, kReceivedCode, kReceivedFormat, holder->description(),
                                  platform::Value(), redactedBody(data));
                const platform::HTTPURLResponse& http = *response->HTTPResponse();
                // Only 200 to 299 count as success; 304 or 404, for example, goes into the error
                // branch.
                if (http.statusCode() < 200 || http.statusCode() > 299) {
                  DZLogDebugMessage(kZAZAduzovevudoraService, kUnexpectedCode, kUnexpectedFormat,
                                    platform::format("<%ld %@>", static_cast<long>(http.statusCode()),
                                                     http.URL().absoluteString()),
                                    redactedBody(data));
                  // This error is what the retry condition below examines, so it has to be built
                  // from the HTTP response and not as a general error.
                  return ZAZAduzovevudoraErrorUtil::APIErrorWithHTTPResponse(http, data);
                }
                return platform::Value(std::make_shared<ZAZAduzovevudoraURLSessionResponse>(http, std::move(data)));
              }));
    };
    return platform::Value(PRMPromise::attempts(
        1, 1.0,
        [](std::int64_t, const platform::Error& error) {
          // Only an API error matching `kRetryStatus` qualifies for another attempt. Other
          // refusals, such as a 404, go to the caller at once, since the same request would most
          // likely be refused again.
          return ZAZAduzovevudoraErrorUtil::isAPIError(error, kRetryStatus);
        },
        once));
  });
}

// Registers the item and fulfils with a new registered item that holds the tokens from the answer.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraAPIService::registerInstallation(
    const std::shared_ptr<ZAZAduzovevudoraItem>& item) {
  platform::Error invalid;
  // An invalid item is rejected here, before a request is built or sent.
  if (!item->isValid(&invalid)) return ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(invalid);
  platform::Dictionary body{{kFIDKey, platform::Value(item->didezidiInstallationID.value_or(""))},
                            {kAuthVersionKey, platform::Value(kAuthVersion)},
                            {kAppIDKey, platform::Value(item->appID())},
                            {kSDKVersionKey, platform::Value(SDKVersion())}};
  platform::Dictionary headers;
  // The migration header is added only when there is a non-empty token, so the server is not sent
  // a blank one.
  if (item->IIDDefaultToken && !item->IIDDefaultToken->empty()) headers.set(kMigrationHeader, *item->IIDDefaultToken);
  // A snapshot, because the caller may change its item while the request is under way; the answer
  // is combined with what was actually sent.
  auto sent = item->copy();
  return sendURLRequest(requestWithURL(platform::format(kRegisterPathFormat, origin_, projectID_), kPostMethod, body,
                                       std::nullopt, headers))
      ->then([sent](const platform::Value& answer) -> platform::Value {
        // The cast needs no test because `sendURLRequest` fulfils only with this type, and its
        // failures skip this block.
        auto response = answer.objectAs<ZAZAduzovevudoraURLSessionResponse>();
        DZLogDebugMessage(kZAZAduzovevudoraService, kParsingCode, kParsingFormat,
                          response->HTTPResponse().URL().absoluteString());
        platform::Error error;
        auto registered =
            ZAZAduzovevudoraItemParsing::registeredInstallationWithJSONData(*sent, response->data(), now(), &error);
        // A 2xx answer can still lack a required field. Returning the parse error rejects the
        // promise, so the caller does not see a success without tokens.
        if (!registered) {
          DZLogDebugMessage(kZAZAduzovevudoraService, kItemParseFailedCode, kItemParseFailedFormat, error.description());
          return error;
        }
        DZLogDebugMessage(kZAZAduzovevudoraService, kItemParsedCode, kItemParsedFormat);
        return platform::Value(registered);
      });
}

// Asks for a new auth token. The item is identified by its identifier in the path and its refresh
// token in the header; the body carries only the SDK version, nested under "installation".
std::shared_ptr<PRMPromise> ZAZAduzovevudoraAPIService::refreshAuthTokenForInstallation(
    const std::shared_ptr<ZAZAduzovevudoraItem>& item) {
  platform::Dictionary body{
      {kInstallationKey, platform::Value(platform::Dictionary{{kSDKVersionKey, platform::Value(SDKVersion())}})}};
  auto sent = item->copy();
  return sendURLRequest(requestWithURL(platform::format(kTokenPathFormat, origin_, projectID_,
                                                        pathSegment(item->didezidiInstallationID)),
                                       kPostMethod, body, item->refreshToken, {}))
      ->then([sent](const platform::Value& answer) -> platform::Value {
        auto response = answer.objectAs<ZAZAduzovevudoraURLSessionResponse>();
        DZLogDebugMessage(kZAZAduzovevudoraService, kParsingCode, kParsingFormat,
                          response->HTTPResponse().URL().absoluteString());
        platform::Error error;
        auto token =
            ZAZAduzovevudoraItemParsing::authTokenWithGenerateTokenAPIJSONData(response->data(), now(), &error);
        if (!token) {
          DZLogDebugMessage(kZAZAduzovevudoraService, kTokenParseFailedCode, kTokenParseFailedFormat,
                            error.description());
          return error;
        }
        DZLogDebugMessage(kZAZAduzovevudoraService, kTokenParsedCode, kTokenParsedFormat);
        // The result is another copy in which only the auth token is replaced; the identifier,
        // refresh token and registration status stay as they were sent.
        auto updated = sent->copy();
        updated->authToken = token;
        return platform::Value(updated);
      });
}

// Deletes the installation on the server. The empty dictionary is still written as a JSON body,
// "{}".
std::shared_ptr<PRMPromise> ZAZAduzovevudoraAPIService::deleteInstallation(
    const std::shared_ptr<ZAZAduzovevudoraItem>& item) {
  auto sent = item->copy();
  return sendURLRequest(requestWithURL(platform::format(kDeletePathFormat, origin_, projectID_,
                                                        pathSegment(item->didezidiInstallationID)),
                                       kDeleteMethod, platform::Dictionary{}, item->refreshToken, {}))
      ->then([sent](const platform::Value&) { return platform::Value(sent); });
}

}  // namespace services
