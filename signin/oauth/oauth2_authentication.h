// SGNOAuth2Authentication: the OAuth 2 state of one account (client identity, tokens, expiry, user
// identity) and the request authoriser of its fetchers. It signs requests with "Authorization: Bearer",
// refreshes the access token first when it is missing or expires within 60 seconds (one token fetch for
// every request that arrives meanwhile), runs the token-endpoint fetches of the refresh-token,
// authorisation-code and JWT-bearer grants, reads their answers and keeps its state in a persistence
// string for the keychain store.
//
// Ownership: made by `create`/`authenticationWithServiceProvider` and held by shared pointers; a running
// token fetch keeps the authentication alive until it ends. The fetcher service is held weakly.
// Threads: any thread. Token fields are guarded by `paramsMutex_`, the queue and the refresh fetch by
// `queueMutex_`; neither is held while caller code runs. A callback runs at once when it is ready on the
// thread that asked, else on the fetcher service's callback queue (the main queue without one).
// Failures: errors of domain "com.zuderu.SGNOAuth2" (-1001 no token, -1004 request not allowed) reach the
// callbacks; token fetch errors pass through, with a 400 answer's JSON under "json". No secret (token,
// code, assertion) is ever logged or put in a description.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/fetcher/fetcher_protocols.h"
#include "net/fetcher/session_fetcher.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

namespace signin {

inline constexpr const char* kSGNOAuth2ErrorDomain = "com.zuderu.SGNOAuth2";
inline constexpr std::int64_t kSGNOAuth2ErrorWindowClosed = -1000;
inline constexpr std::int64_t kSGNOAuth2ErrorAuthorizationFailed = -1001;
inline constexpr std::int64_t kSGNOAuth2ErrorTokenUnavailable = -1003;
inline constexpr std::int64_t kSGNOAuth2ErrorUnauthorizableRequest = -1004;

inline constexpr const char* kSGNOAuth2FetchStarted = "kSGNOAuth2FetchStarted";
inline constexpr const char* kSGNOAuth2FetchStopped = "kSGNOAuth2FetchStopped";
inline constexpr const char* kSGNOAuth2AccessTokenRefreshed = "kSGNOAuth2AccessTokenRefreshed";
inline constexpr const char* kSGNOAuth2AccessTokenRefreshFailed = "kSGNOAuth2AccessTokenRefreshFailed";
inline constexpr const char* kSGNOAuth2RefreshTokenChanged = "kSGNOAuth2RefreshTokenChanged";
// User-information keys of the notifications and errors.
inline constexpr const char* kSGNOAuth2FetcherKey = "fetcher";
inline constexpr const char* kSGNOAuth2FetchTypeKey = "FetchType";
inline constexpr const char* kSGNOAuth2ErrorObjectKey = "kSGNOAuth2ErrorObjectKey";
inline constexpr const char* kSGNOAuth2ErrorMessageKey = "error";
inline constexpr const char* kSGNOAuth2ErrorJSONKey = "json";
inline constexpr const char* kSGNOAuth2ErrorRequestKey = "request";
// Fetch types.
inline constexpr const char* kSGNOAuth2FetchTypeRefresh = "refresh";
inline constexpr const char* kSGNOAuth2FetchTypeToken = "token";
inline constexpr const char* kSGNOAuth2FetchTypeAssertion = "assertion";
inline constexpr const char* kSGNOAuth2FetchTypeUserInfo = "userInfo";

// The grant type of assertions (RFC 7523).
inline constexpr const char* kSGNOAuth2JWTBearerGrantType = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Service provider name of the account provider.
inline constexpr const char* kSGNOAuth2ServiceProviderZuderu = "Zuderu";

// Every fetch of the sign-in stops taking an answer above this size and ends after this long.
inline constexpr std::int64_t kSGNOAuth2MaximumAnswerBytes = 1 << 20;
inline constexpr double kSGNOAuth2FetchDeadlineSeconds = 60;
inline constexpr double kSGNOAuth2MaxRetryInterval = 15.0;
// An access token is refreshed when it expires within this many seconds.
inline constexpr double kSGNOAuth2RefreshWindowSeconds = 60.0;

// A fetcher as a value of notification user information.
class SGNFetcherObject final : public platform::Object {
 public:
  explicit SGNFetcherObject(std::shared_ptr<fetcher::HFSessionFetcher> fetcher) : fetcher_(std::move(fetcher)) {}
  const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher() const { return fetcher_; }
  std::string description() const override;

 private:
  std::shared_ptr<fetcher::HFSessionFetcher> fetcher_;
};

class SGNOAuth2Authentication;

// One authorisation waiting for a token: the request, who to tell and on which thread it asked.
class SGNOAuth2AuthorizationArgs {
 public:
  // selector(authentication, request, error)
  using Delegate = std::function<void(const std::shared_ptr<SGNOAuth2Authentication>&, const platform::URLRequest&,
                                      const std::optional<platform::Error>&)>;
  using CompletionHandler = std::function<void(const std::optional<platform::Error>&)>;

  static std::shared_ptr<SGNOAuth2AuthorizationArgs> argsWithRequest(std::shared_ptr<platform::URLRequest> request,
                                                                     Delegate delegate, CompletionHandler completionHandler,
                                                                     std::thread::id thread);

  std::shared_ptr<platform::URLRequest> request;
  Delegate delegate;
  CompletionHandler completionHandler;
  std::thread::id thread;
  std::optional<platform::Error> error;
};

class SGNOAuth2Authentication : public fetcher::HFFetcherAuthorizationProtocol,
                                public std::enable_shared_from_this<SGNOAuth2Authentication> {
 public:
  using Error = platform::Error;
  using URLRequest = platform::URLRequest;
  // selector(authentication, fetcher, error) of a token fetch.
  using TokenFetchDelegate = std::function<void(const std::shared_ptr<SGNOAuth2Authentication>&,
                                                const std::shared_ptr<fetcher::HFSessionFetcher>&,
                                                const std::optional<Error>&)>;

  static std::shared_ptr<SGNOAuth2Authentication> create();
  static std::shared_ptr<SGNOAuth2Authentication> authenticationWithServiceProvider(
      std::optional<std::string> serviceProvider, std::optional<platform::URL> tokenURL,
      std::optional<std::string> redirectURI, std::optional<std::string> clientID,
      std::optional<std::string> clientSecret);
  ~SGNOAuth2Authentication() override;

  // ---- configuration ----
  std::optional<std::string> clientID() const;
  void setClientID(std::optional<std::string> value);
  std::optional<std::string> clientSecret() const;
  void setClientSecret(std::optional<std::string> value);
  std::optional<std::string> redirectURI() const;
  void setRedirectURI(std::optional<std::string> value);
  std::optional<platform::URL> tokenURL() const;
  void setTokenURL(std::optional<platform::URL> value);
  std::optional<std::string> authorizationTokenKey() const;
  void setAuthorizationTokenKey(std::optional<std::string> value);
  std::optional<platform::Dictionary> additionalTokenRequestParameters() const;
  void setAdditionalTokenRequestParameters(std::optional<platform::Dictionary> value);
  // Keyed by the "grant_type" value; each entry a dictionary.
  std::optional<platform::Dictionary> additionalGrantTypeRequestParameters() const;
  void setAdditionalGrantTypeRequestParameters(std::optional<platform::Dictionary> value);
  // Wall seconds since 1970; nothing: no expiry recorded.
  std::optional<double> expirationDate() const;
  void setExpirationDate(std::optional<double> value);
  platform::Value userData() const;
  void setUserData(platform::Value value);
  // Caller's named values; setting nil removes the key.
  std::optional<platform::Dictionary> properties() const;
  void setProperty(const std::string& key, platform::Value value);
  platform::Value propertyForKey(const std::string& key) const;
  std::shared_ptr<fetcher::HFSessionFetcher> refreshFetcher() const;

  // ---- token state (the token endpoint's answer fields) ----
  platform::Dictionary parameters() const;
  std::optional<std::string> accessToken() const;
  void setAccessToken(std::optional<std::string> value);
  std::optional<std::string> refreshToken() const;
  void setRefreshToken(std::optional<std::string> value);
  std::optional<std::string> code() const;
  void setCode(std::optional<std::string> value);
  std::optional<std::string> assertion() const;
  void setAssertion(std::optional<std::string> value);
  std::optional<std::string> refreshScope() const;
  void setRefreshScope(std::optional<std::string> value);
  std::optional<std::string> errorString() const;
  void setErrorString(std::optional<std::string> value);
  std::optional<std::string> tokenType() const;
  void setTokenType(std::optional<std::string> value);
  std::optional<std::string> scope() const;
  void setScope(std::optional<std::string> value);
  // The lifetime in seconds: a number, or a string read by its integer value. A negative, non-finite or
  // too large value (above kMaximumExpiresIn), or any other kind, reads as nothing.
  std::optional<std::int64_t> expiresIn() const;
  // Also recomputes `expirationDate`.
  void setExpiresIn(std::optional<std::int64_t> value);
  std::optional<std::string> serviceProvider() const;
  void setServiceProvider(std::optional<std::string> value);
  std::optional<std::string> userID() const;
  void setUserID(std::optional<std::string> value);
  std::optional<std::string> userEmail() override;
  std::optional<std::string> userEmailValue() const;
  void setUserEmail(std::optional<std::string> value);
  // "1" or "0".
  std::optional<std::string> userEmailIsVerified() const;
  void setUserEmailIsVerified(std::optional<std::string> value);
  // The value under `authorizationTokenKey` when set, else the access token.
  std::optional<std::string> authorizationToken() const;
  static constexpr std::int64_t kMaximumExpiresIn = 0x7fffffff;

  // ---- authoriser ----
  // selector(authentication, request, error): before this returns when no refresh is needed.
  void authorizeRequestDelegate(std::shared_ptr<URLRequest> request, SGNOAuth2AuthorizationArgs::Delegate delegate);
  // The fetcher's form: `finished` gets the signed request or the error.
  bool authorizeRequest(std::shared_ptr<URLRequest> request, const std::shared_ptr<fetcher::HFSessionFetcher>& delegate,
                        AuthorizationFinished finished) override;
  bool authorizeRequestCompletionHandler(std::shared_ptr<URLRequest> request, AuthorizationCompletion handler) override;
  // Synchronous, never refreshes: whether a header was set.
  [[nodiscard]] bool authorizeRequestNow(const std::shared_ptr<URLRequest>& request);
  // A queued entry is "this request" only when it holds the very object given (two fetches of one URL
  // wait as two entries, and withdrawing one leaves the other waiting).
  bool isAuthorizingRequest(const std::shared_ptr<URLRequest>& request) override;
  bool isAuthorizedRequest(const URLRequest& request) override;
  void stopAuthorization() override;
  // Removes the first entry holding that object, without a callback; stops the refresh when none is
  // left waiting. An object not in the queue changes nothing.
  void stopAuthorizationForRequest(const std::shared_ptr<URLRequest>& request) override;
  std::optional<bool> primeForRefresh() override;
  std::optional<bool> canAuthorize() override;
  bool canAuthorizeNow() const;
  std::optional<bool> shouldAuthorizeAllRequests() override;
  void setShouldAuthorizeAllRequests(bool all) override;
  std::shared_ptr<fetcher::HFSessionFetcherServiceProtocol> fetcherService() override;
  void setFetcherService(const std::weak_ptr<fetcher::HFSessionFetcherServiceProtocol>& service) override;

  // ---- token fetch ----
  // Starts a token-endpoint fetch for the first grant that applies (refresh token, code, assertion);
  // null when none applies. The delegate hears of the end once.
  virtual std::shared_ptr<fetcher::HFSessionFetcher> beginTokenFetchWithDelegate(TokenFetchDelegate delegate);
  bool shouldRefreshAccessToken() const;
  // Waits for the running refresh fetch; true when none runs or it ended in time.
  [[nodiscard]] bool waitForCompletionWithTimeout(double seconds);

  // ---- answers and persistence ----
  void setKeysForResponseDictionary(const std::optional<platform::Dictionary>& dictionary);
  void setKeysForResponseString(const std::optional<std::string>& responseString);
  void setKeysForResponseJSONData(const platform::Data& data);
  void setKeysForPersistenceResponseString(const std::optional<std::string>& persistence);
  // Refresh token (or, without one, access token), provider, user, e-mail, verified flag and scope.
  std::string persistenceResponseString() const;
  void reset();
  // "SGNOAuth2Authentication 0x...: {accessToken="<redacted>", ...}": secrets never appear.
  std::string description() const;
  std::string userAgent() const;

  // A fetcher for `request` from the service (its authoriser cleared) or a plain one, with the sign-in's
  // answer-size limit and deadline.
  std::shared_ptr<fetcher::HFSessionFetcher> makeFetcher(const URLRequest& request);
  // Posts `name` on the default centre with this authentication as object.
  void post(const char* name, platform::Dictionary userInfo = {});

  // ---- class operations ----
  static std::string encodedOAuthValueForString(std::string_view text);
  static std::string encodedQueryParametersForDictionary(const platform::Dictionary& dictionary);
  // Percent-decoded without turning "+" into a blank; nothing when an escape is malformed.
  static std::optional<std::string> unencodedOAuthParameterForString(std::string_view text);
  static std::optional<platform::Dictionary> dictionaryWithResponseString(const std::optional<std::string>& text);
  static std::optional<platform::Dictionary> dictionaryWithResponseData(const platform::Data& data);
  static std::optional<platform::Dictionary> dictionaryWithJSONData(const platform::Data& data);
  // The strings up to the first missing one joined by one blank; "" when the first is missing.
  static std::string scopeWithStrings(std::initializer_list<std::optional<std::string>> strings);

 protected:
  SGNOAuth2Authentication();
  // The token fetch's answer: parses, rewrites a JSON failure, posts the stop and tells the delegate.
  void tokenFetcherFinished(const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher, const std::optional<platform::Data>& data,
                            std::optional<Error> error, const TokenFetchDelegate& delegate);

 private:
  std::optional<std::string> stringParameter(const char* key) const;
  void setStringParameter(const char* key, std::optional<std::string> value);
  void updateExpirationDateLocked() PL_REQUIRES(paramsMutex_);
  bool authorizeRequestArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args);
  bool authorizeRequestImmediateArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args);
  void invokeCallbackArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args);
  void finishedRefresh(const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher, const std::optional<Error>& error);

  mutable platform::Mutex paramsMutex_;
  platform::Dictionary parameters_ PL_GUARDED_BY(paramsMutex_);
  std::optional<std::string> clientID_ PL_GUARDED_BY(paramsMutex_);
  std::optional<std::string> clientSecret_ PL_GUARDED_BY(paramsMutex_);
  std::optional<std::string> redirectURI_ PL_GUARDED_BY(paramsMutex_);
  std::optional<platform::URL> tokenURL_ PL_GUARDED_BY(paramsMutex_);
  std::optional<std::string> authorizationTokenKey_ PL_GUARDED_BY(paramsMutex_);
  std::optional<platform::Dictionary> additionalTokenRequestParameters_ PL_GUARDED_BY(paramsMutex_);
  std::optional<platform::Dictionary> additionalGrantTypeRequestParameters_ PL_GUARDED_BY(paramsMutex_);
  std::optional<double> expirationDate_ PL_GUARDED_BY(paramsMutex_);
  bool shouldAuthorizeAllRequests_ PL_GUARDED_BY(paramsMutex_) = false;
  std::weak_ptr<fetcher::HFSessionFetcherServiceProtocol> fetcherService_ PL_GUARDED_BY(paramsMutex_);
  platform::Value userData_ PL_GUARDED_BY(paramsMutex_);
  // Not locked, as the caller's own.
  std::optional<platform::Dictionary> properties_;

  mutable platform::Mutex queueMutex_;
  std::shared_ptr<fetcher::HFSessionFetcher> refreshFetcher_ PL_GUARDED_BY(queueMutex_);
  std::deque<std::shared_ptr<SGNOAuth2AuthorizationArgs>> authorizationQueue_ PL_GUARDED_BY(queueMutex_);
};

// Adapts a token fetch to a handler of (authentication, error).
class SGNTokenFetchDelegate {
 public:
  using Handler = std::function<void(const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<platform::Error>&)>;
  static std::shared_ptr<fetcher::HFSessionFetcher> beginTokenFetchWithAuth(const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                                           Handler handler);
};

}  // namespace signin
