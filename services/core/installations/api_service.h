// The installations API client: registers an installation, generates auth tokens and deletes
// installations over an ephemeral URL session with JSON bodies, and turns answers into items, tokens
// and HTTP errors. An answer with status 500 is sent once more after 1 s; every other failure is final.
// Answers are capped (the endpoints' limit), each request has an overall deadline, and the API key and
// "Authorization" are credentials that never follow a redirect to another origin. The installation
// identifier, which the server chooses, is escaped as one path segment. The debug log prints
// requests and answers with the API key, the bearer value and every token member as "<redacted>".
// Threads: any thread; building runs on the utility global queue, checks and parsing on the promise
// library's default queue (the main queue). The service keeps no mutable state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"
#include "services/core/installations/item.h"

namespace services {

class ZAZAduzovevudoraURLSessionResponse final : public platform::Object {
 public:
  ZAZAduzovevudoraURLSessionResponse(platform::HTTPURLResponse response, platform::Data data)
      : response_(std::move(response)), data_(std::move(data)) {}
  const platform::HTTPURLResponse& HTTPResponse() const { return response_; }
  const platform::Data& data() const { return data_; }
  std::string description() const override { return "<ZAZAduzovevudoraURLSessionResponse>"; }

 private:
  platform::HTTPURLResponse response_;
  platform::Data data_;
};

// Parsers of the server's answers (the item's class operations).
class ZAZAduzovevudoraItemParsing {
 public:
  static constexpr const char* kExpiresInField = "authToken.expiresIn";
  static constexpr const char* kTokenField = "authToken.token";

  // A registered copy of `item` (status 2) from a create answer; nullptr with `error` set otherwise.
  static std::shared_ptr<ZAZAduzovevudoraItem> registeredInstallationWithJSONData(const ZAZAduzovevudoraItem& item,
                                                                                 const platform::Data& data,
                                                                                 double date, platform::Error* error);
  static std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(
      const platform::Data& data, double date, platform::Error* error);
  static std::optional<platform::Dictionary> dictionaryFromJSONData(const platform::Data& data, platform::Error* error);
  static std::optional<std::string> validStringOrNilForKey(const std::string& key, const platform::Dictionary& dict);
  static std::shared_ptr<ZAZAduzovevudoraStoredAuthToken> authTokenWithJSONDict(const platform::Dictionary& dict,
                                                                               double date, platform::Error* error);
};

class ZAZAduzovevudoraAPIService {
 public:
  static constexpr const char* kRegisterPathFormat = "%@/v1/projects/%@/installations/";
  static constexpr const char* kTokenPathFormat = "%@/v1/projects/%@/installations/%@/authTokens:generate";
  static constexpr const char* kDeletePathFormat = "%@/v1/projects/%@/installations/%@/";
  static constexpr const char* kAPIKeyHeader = "X-Goog-Api-Key";
  static constexpr const char* kBundleIdentifierHeader = "X-Ios-Bundle-Identifier";
  static constexpr const char* kAuthorizationHeader = "Authorization";
  static constexpr const char* kAuthorizationFormat = "FIS_v2 %@";
  static constexpr const char* kUserAgentHeader = "X-didezidi-client";
  static constexpr const char* kHeartbeatHeader = "X-didezidi-client-log-type";
  static constexpr const char* kMigrationHeader = "x-goog-fis-ios-iid-migration-auth";
  static constexpr const char* kHeartbeatTag = "fire-installations";
  static constexpr const char* kRedacted = "<redacted>";

  // An ephemeral session of its own; origin, answer cap and deadline from ServiceEndpoints::current().
  ZAZAduzovevudoraAPIService(std::string APIKey, std::string projectID);
  ZAZAduzovevudoraAPIService(std::shared_ptr<platform::URLSession> session, std::string APIKey, std::string projectID,
                             std::string origin);

  // Each resolves to an item (never the one passed in, which stays unchanged) or rejects.
  std::shared_ptr<promises::PRMPromise> registerInstallation(const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> refreshAuthTokenForInstallation(
      const std::shared_ptr<ZAZAduzovevudoraItem>& item);
  std::shared_ptr<promises::PRMPromise> deleteInstallation(const std::shared_ptr<ZAZAduzovevudoraItem>& item);

  // "i:" + the core's SDK version.
  static std::string SDKVersion();
  const std::shared_ptr<platform::URLSession>& URLSession() const { return session_; }
  const std::string& origin() const { return origin_; }

 private:
  struct Context;
  std::shared_ptr<promises::PRMPromise> requestWithURL(const std::string& URL, const std::string& method,
                                                       const platform::Dictionary& body,
                                                       const std::optional<std::string>& refreshToken,
                                                       const platform::Dictionary& additionalHeaders) const;
  std::shared_ptr<promises::PRMPromise> sendURLRequest(const std::shared_ptr<promises::PRMPromise>& request) const;

  std::shared_ptr<platform::URLSession> session_;
  std::string APIKey_;
  std::string projectID_;
  std::string origin_;
  std::int64_t answerLimit_;
  double deadline_;
};

}  // namespace services
