/*
 * Holds OAuth 2 token values, signs requests with them as bearer tokens, and fetches a new access
 * token when the current one is missing or close to expiry. The authorizing calls wrap request and
 * callback into an args object; authorizeRequestArgs signs it at once or queues it behind a single
 * shared refresh. When the fetch ends, tokenFetcherFinished stores the answer and finishedRefresh
 * then completes the queued requests. queueMutex_ guards the queue and the refresh fetcher,
 * paramsMutex_ the token values and settings; where both are needed queueMutex_ is taken first, so
 * code holding paramsMutex_ must not ask for it.
 */
#include "signin/oauth/oauth2_authentication.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/net/percent_encoding.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

// These names serve both as keys of parameters_ and as field names in requests, answers and the
// persisted string. Changing one would stop earlier persisted values from being found.
constexpr const char* kAccessTokenKey = "access_token";
constexpr const char* kRefreshTokenKey = "refresh_token";
constexpr const char* kCodeKey = "code";
constexpr const char* kAssertionKey = "assertion";
constexpr const char* kRefreshScopeKey = "refreshScope";
constexpr const char* kErrorKey = "error";
constexpr const char* kTokenTypeKey = "token_type";
constexpr const char* kScopeKey = "scope";
constexpr const char* kExpiresInKey = "expires_in";
constexpr const char* kServiceProviderKey = "serviceProvider";
constexpr const char* kUserIDKey = "userID";
constexpr const char* kUserEmailKey = "email";
constexpr const char* kUserEmailIsVerifiedKey = "isVerified";

constexpr const char* kGrantTypeKey = "grant_type";
constexpr const char* kClientIDKey = "client_id";
constexpr const char* kClientSecretKey = "client_secret";
constexpr const char* kRedirectURIKey = "redirect_uri";
constexpr const char* kGrantRefreshToken = "refresh_token";
constexpr const char* kGrantAuthorizationCode = "authorization_code";

constexpr const char* kAuthorizationHeader = "Authorization";
constexpr const char* kBearer = "Bearer";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kUserAgentHeader = "User-Agent";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kJSONContentType = "application/json";
constexpr const char* kJavaScriptContentType = "text/javascript";
constexpr const char* kUserAgentPrefix = "sgn-oauth2";
constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
constexpr const char* kVersionKey = "CFBundleVersion";
constexpr const char* kReservedCharacters = "!*'();:@&=+$,/?%#[]";
constexpr const char* kRedacted = "<redacted>";
constexpr const char* kClassName = "SGNOAuth2Authentication";
constexpr const char* kFetcherStatusDataKey = "data";

// Numbers are turned into text, so an answer that sends an identifier as a JSON number, such as
// 12345, still reads as "12345".
std::optional<std::string> stringOf(const Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNumber()) return value.description();
  return std::nullopt;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Reads a lifetime in seconds from whatever form the answer used, and gives nothing for a value
// that is negative, malformed or above kMaximumExpiresIn. "+3600" gives 3600, while "-1" and
// "3600.5" give nothing.
std::optional<std::int64_t> expiresInOf(const Value& value) {
  constexpr auto kMax = SGNOAuth2Authentication::kMaximumExpiresIn;
  if (value.isString()) {
    // Digits only (after an optional "+"): a lifetime is never negative or fractional text.
    const std::string& text = value.asString();
    std::size_t start = (!text.empty() && text[0] == '+') ? 1 : 0;
    // Twelve digits at most stay far below the 64-bit limit, so the multiplication in the loop
    // cannot overflow before the range check. Leading zeros count towards the twelve.
    if (start >= text.size() || text.size() - start > 12) return std::nullopt;
    std::int64_t result = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      result = result * 10 + (text[i] - '0');
    }
    if (result > kMax) return std::nullopt;
    return result;
  }
  // Booleans are refused first, so that true is not taken for a lifetime of one second.
  if (value.isBool() || !value.isNumber()) return std::nullopt;
  if (value.isDouble()) {
    double number = value.doubleValue();
    // The check comes before the cast because converting a NaN or an out-of-range double to an
    // integer is undefined. The fraction is dropped: 3599.9 gives 3599.
    if (!std::isfinite(number) || number < 0 || number > static_cast<double>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.kind() == Value::Kind::UInt) {
    auto number = value.unsignedLongLongValue();
    // Compared while still unsigned, so a number beyond the signed range is refused instead of
    // turning negative in the cast.
    if (number > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  auto number = value.longLongValue();
  if (number < 0 || number > kMax) return std::nullopt;
  return number;
}

// A request as a value of error user information; it describes itself without credential values.
class SGNRequestObject final : public platform::Object {
 public:
  explicit SGNRequestObject(platform::URLRequest request) : request_(std::move(request)) {}
  std::string description() const override { return fetcher::HFRedactedURLString(request_.URL()); }

 private:
  platform::URLRequest request_;
};

}  // namespace

// The fetcher may be null: the fetch completion holds it weakly and wraps whatever is left of it
// for the notification.
std::string SGNFetcherObject::description() const { return fetcher_ ? fetcher_->description() : std::string("(null)"); }

// The thread is the one that asked for authorization; authorizeRequestImmediateArgs compares it
// with its own to choose between a direct callback and a queued one.
std::shared_ptr<SGNOAuth2AuthorizationArgs> SGNOAuth2AuthorizationArgs::argsWithRequest(
    std::shared_ptr<platform::URLRequest> request, Delegate delegate, CompletionHandler completionHandler,
    std::thread::id thread) {
  auto args = std::make_shared<SGNOAuth2AuthorizationArgs>();
  args->request = std::move(request);
  args->delegate = std::move(delegate);
  args->completionHandler = std::move(completionHandler);
  args->thread = thread;
  return args;
}

// ---- creation ----

SGNOAuth2Authentication::SGNOAuth2Authentication() = default;
SGNOAuth2Authentication::~SGNOAuth2Authentication() = default;

std::shared_ptr<SGNOAuth2Authentication> SGNOAuth2Authentication::create() {
  return std::shared_ptr<SGNOAuth2Authentication>(new SGNOAuth2Authentication());
}

std::shared_ptr<SGNOAuth2Authentication> SGNOAuth2Authentication::authenticationWithServiceProvider(
    std::optional<std::string> serviceProvider, std::optional<platform::URL> tokenURL, std::optional<std::string> redirectURI,
    std::optional<std::string> clientID, std::optional<std::string> clientSecret) {
  auto auth = create();
  auth->setServiceProvider(std::move(serviceProvider));
  auth->setTokenURL(std::move(tokenURL));
  auth->setRedirectURI(std::move(redirectURI));
  auth->setClientID(std::move(clientID));
  auth->setClientSecret(std::move(clientSecret));
  return auth;
}

// ---- configuration ----

#define SGN_LOCKED_PROPERTY(Type, getter, setter, member) \
  Type SGNOAuth2Authentication::getter() const {          \
    platform::MutexLock lock(paramsMutex_);               \
    return member;                                        \
  }                                                       \
  void SGNOAuth2Authentication::setter(Type value) {      \
    platform::MutexLock lock(paramsMutex_);               \
    member = std::move(value);                            \
  }

// Each getter returns a copy and each setter replaces the value under paramsMutex_. Two reads in a
// row are separate lockings, so another thread may change a value between them.
SGN_LOCKED_PROPERTY(std::optional<std::string>, clientID, setClientID, clientID_)
SGN_LOCKED_PROPERTY(std::optional<std::string>, clientSecret, setClientSecret, clientSecret_)
SGN_LOCKED_PROPERTY(std::optional<std::string>, redirectURI, setRedirectURI, redirectURI_)
SGN_LOCKED_PROPERTY(std::optional<platform::URL>, tokenURL, setTokenURL, tokenURL_)
SGN_LOCKED_PROPERTY(std::optional<std::string>, authorizationTokenKey, setAuthorizationTokenKey, authorizationTokenKey_)
SGN_LOCKED_PROPERTY(std::optional<Dictionary>, additionalTokenRequestParameters, setAdditionalTokenRequestParameters,
                    additionalTokenRequestParameters_)
SGN_LOCKED_PROPERTY(std::optional<Dictionary>, additionalGrantTypeRequestParameters,
                    setAdditionalGrantTypeRequestParameters, additionalGrantTypeRequestParameters_)
SGN_LOCKED_PROPERTY(std::optional<double>, expirationDate, setExpirationDate, expirationDate_)
SGN_LOCKED_PROPERTY(Value, userData, setUserData, userData_)
#undef SGN_LOCKED_PROPERTY

std::optional<Dictionary> SGNOAuth2Authentication::properties() const { return properties_; }
// A nil value removes the key. The dictionary comes into being with the first real value, and once
// created it stays, even when its last key is removed.
void SGNOAuth2Authentication::setProperty(const std::string& key, Value value) {
  if (value.isNil()) {
    if (properties_) properties_->remove(key);
    return;
  }
  if (!properties_) properties_ = Dictionary();
  properties_->set(key, std::move(value));
}
Value SGNOAuth2Authentication::propertyForKey(const std::string& key) const {
  return properties_ ? properties_->get(key) : Value();
}

std::shared_ptr<fetcher::HFSessionFetcher> SGNOAuth2Authentication::refreshFetcher() const {
  platform::MutexLock lock(queueMutex_);
  return refreshFetcher_;
}

// ---- token state ----

Dictionary SGNOAuth2Authentication::parameters() const {
  platform::MutexLock lock(paramsMutex_);
  return parameters_;
}

std::optional<std::string> SGNOAuth2Authentication::stringParameter(const char* key) const {
  platform::MutexLock lock(paramsMutex_);
  return stringOf(parameters_.get(key));
}

// No value removes the key, while an empty string is stored as such. The signing and fetching code
// treats both as missing through nonEmpty.
void SGNOAuth2Authentication::setStringParameter(const char* key, std::optional<std::string> value) {
  platform::MutexLock lock(paramsMutex_);
  if (value) {
    parameters_.set(key, Value(std::move(*value)));
  } else {
    parameters_.remove(key);
  }
}

#define SGN_STRING_PARAMETER(getter, setter, key)                                                      \
  std::optional<std::string> SGNOAuth2Authentication::getter() const { return stringParameter(key); } \
  void SGNOAuth2Authentication::setter(std::optional<std::string> value) { setStringParameter(key, std::move(value)); }

// These accessors have no members of their own: they read and write parameters_ under the key an
// answer uses. Merging an answer into parameters_ is therefore enough to update them.
SGN_STRING_PARAMETER(accessToken, setAccessToken, kAccessTokenKey)
SGN_STRING_PARAMETER(refreshToken, setRefreshToken, kRefreshTokenKey)
SGN_STRING_PARAMETER(code, setCode, kCodeKey)
SGN_STRING_PARAMETER(assertion, setAssertion, kAssertionKey)
SGN_STRING_PARAMETER(refreshScope, setRefreshScope, kRefreshScopeKey)
SGN_STRING_PARAMETER(errorString, setErrorString, kErrorKey)
SGN_STRING_PARAMETER(tokenType, setTokenType, kTokenTypeKey)
SGN_STRING_PARAMETER(scope, setScope, kScopeKey)
SGN_STRING_PARAMETER(serviceProvider, setServiceProvider, kServiceProviderKey)
SGN_STRING_PARAMETER(userID, setUserID, kUserIDKey)
SGN_STRING_PARAMETER(userEmailValue, setUserEmail, kUserEmailKey)
SGN_STRING_PARAMETER(userEmailIsVerified, setUserEmailIsVerified, kUserEmailIsVerifiedKey)
#undef SGN_STRING_PARAMETER

std::optional<std::string> SGNOAuth2Authentication::userEmail() { return userEmailValue(); }

std::optional<std::int64_t> SGNOAuth2Authentication::expiresIn() const {
  platform::MutexLock lock(paramsMutex_);
  return expiresInOf(parameters_.get(kExpiresInKey));
}

// The expiration date is recomputed under the same lock, so no reader sees the new lifetime with
// the old date.
void SGNOAuth2Authentication::setExpiresIn(std::optional<std::int64_t> value) {
  platform::MutexLock lock(paramsMutex_);
  if (value) {
    parameters_.set(kExpiresInKey, Value(*value));
  } else {
    parameters_.remove(kExpiresInKey);
  }
  updateExpirationDateLocked();
}

// The caller must hold paramsMutex_. The lifetime counts from now: 3600 stored at 1000 gives 4600.
// A lifetime of zero, or one that cannot be read, clears the date, which shouldRefreshAccessToken
// takes as unknown.
void SGNOAuth2Authentication::updateExpirationDateLocked() {
  auto lifetime = expiresInOf(parameters_.get(kExpiresInKey));
  if (lifetime && *lifetime != 0) {
    expirationDate_ = platform::Clock::current()->now() + static_cast<double>(*lifetime);
  } else {
    expirationDate_.reset();
  }
}

// With authorizationTokenKey_ set, only that parameter is used; if it is missing there is no fall
// back to the access token.
std::optional<std::string> SGNOAuth2Authentication::authorizationToken() const {
  platform::MutexLock lock(paramsMutex_);
  if (authorizationTokenKey_) return stringOf(parameters_.get(*authorizationTokenKey_));
  return stringOf(parameters_.get(kAccessTokenKey));
}

// ---- authoriser ----

void SGNOAuth2Authentication::authorizeRequestDelegate(std::shared_ptr<URLRequest> request,
                                                      SGNOAuth2AuthorizationArgs::Delegate delegate) {
  auto args = SGNOAuth2AuthorizationArgs::argsWithRequest(std::move(request), std::move(delegate), nullptr,
                                                          std::this_thread::get_id());
  (void)authorizeRequestArgs(args);
}

// The return value only says that the request was accepted. Success or failure reaches the caller
// through `finished`, which may run before this returns when no refresh is needed.
bool SGNOAuth2Authentication::authorizeRequest(std::shared_ptr<URLRequest> request,
                                               const std::shared_ptr<fetcher::HFSessionFetcher>&,
                                               AuthorizationFinished finished) {
  auto args = SGNOAuth2AuthorizationArgs::argsWithRequest(
      std::move(request),
      [finished = std::move(finished)](const std::shared_ptr<SGNOAuth2Authentication>&, const URLRequest& signedRequest,
                                       const std::optional<Error>& error) { finished(signedRequest, error); },
      nullptr, std::this_thread::get_id());
  (void)authorizeRequestArgs(args);
  return true;
}

// As with authorizeRequest, true means accepted; the handler receives the error, or none when the
// request was signed.
bool SGNOAuth2Authentication::authorizeRequestCompletionHandler(std::shared_ptr<URLRequest> request,
                                                                AuthorizationCompletion handler) {
  auto args = SGNOAuth2AuthorizationArgs::argsWithRequest(
      std::move(request), nullptr, [handler = std::move(handler)](const std::optional<Error>& error) { handler(error); },
      std::this_thread::get_id());
  (void)authorizeRequestArgs(args);
  return true;
}

// Signs with the token at hand and neither refreshes nor waits. Without callbacks in the args, the
// return value is the only report of the outcome.
bool SGNOAuth2Authentication::authorizeRequestNow(const std::shared_ptr<URLRequest>& request) {
  auto args = SGNOAuth2AuthorizationArgs::argsWithRequest(request, nullptr, nullptr, std::this_thread::get_id());
  return authorizeRequestImmediateArgs(args);
}

// Returns true for a request that now waits for a refresh, which says nothing yet about its
// outcome; otherwise returns the result of signing at once.
bool SGNOAuth2Authentication::authorizeRequestArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args) {
  bool waiting = false;
  {
    // The lock stays held from the decision until the args are queued. finishedRefresh needs the
    // same lock, so it cannot empty the queue between the start of the fetch and the push, which
    // would leave this request waiting for good.
    platform::MutexLock lock(queueMutex_);
    if (shouldRefreshAccessToken()) {
      // A refresh under way is joined rather than repeated, so many requests arriving together
      // cause one token fetch.
      if (refreshFetcher_) {
        authorizationQueue_.push_back(args);
      } else {
        refreshFetcher_ = beginTokenFetchWithDelegate(
            [](const std::shared_ptr<SGNOAuth2Authentication>& auth, const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher,
               const std::optional<Error>& error) { auth->finishedRefresh(fetcher, error); });
        if (refreshFetcher_) authorizationQueue_.push_back(args);
      }
      // If no fetch could be started the request is not queued but goes on to immediate signing,
      // which reports the missing token if there is none.
      waiting = refreshFetcher_ != nullptr;
    }
  }
  if (waiting) return true;
  return authorizeRequestImmediateArgs(args);
}

// Signs the shared request object in place, or records an error in the args, and then runs the
// callbacks. It serves both fresh requests and those released by finishedRefresh, so the args may
// already carry an error on entry.
bool SGNOAuth2Authentication::authorizeRequestImmediateArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args) {
  const auto& request = args->request;
  bool allowed = true;
  if (request && request->URL()) {
    const platform::URL& url = *request->URL();
    bool all;
    {
      platform::MutexLock lock(paramsMutex_);
      all = shouldAuthorizeAllRequests_;
    }
    // Over plain http the token would travel readable, so only https and file addresses are signed
    // unless shouldAuthorizeAllRequests_ is set. The scheme is lowercased first, so "HTTPS"
    // passes. A request without an address is not held back here.
    allowed = lowercase(url.scheme()) == "https" || url.isFileURL() || all;
  }
  std::optional<std::int64_t> code;
  if (allowed) {
    auto token = authorizationToken();
    if (nonEmpty(token)) {
      if (request) request->setValue(std::string(kBearer) + " " + *token, kAuthorizationHeader);
      // A usable token outweighs an error recorded earlier, since the request is now signed.
      args->error.reset();
    } else {
      code = kSGNOAuth2ErrorAuthorizationFailed;
    }
  } else {
    code = kSGNOAuth2ErrorUnauthorizableRequest;
  }
  // An error already set by finishedRefresh is kept, because the reason the refresh failed tells
  // the caller more than the general authorization error.
  if (code && !args->error) {
    Dictionary userInfo;
    if (request) userInfo.set(kSGNOAuth2ErrorRequestKey, Value(std::make_shared<SGNRequestObject>(*request)));
    args->error = Error(kSGNOAuth2ErrorDomain, *code, std::move(userInfo));
  }
  const bool succeeded = !args->error;
  if (!args->delegate && !args->completionHandler) return succeeded;

  // On the thread that asked, the callback runs directly, before this method returns. From any
  // other thread it goes to the callback queue of the fetcher service, or to the main queue when
  // there is no service or it has no queue.
  if (args->thread == std::this_thread::get_id()) {
    invokeCallbackArgs(args);
  } else {
    std::shared_ptr<platform::DispatchQueue> queue;
    if (auto service = fetcherService()) queue = service->callbackQueue();
    if (!queue) queue = platform::DispatchQueue::main();
    // The strong reference keeps this object alive until the queued callback has run.
    auto self = shared_from_this();
    queue->async([self, args] { self->invokeCallbackArgs(args); });
  }
  return succeeded;
}

// The delegate is given an empty request when the args hold none. If both callbacks are set, the
// delegate runs first.
void SGNOAuth2Authentication::invokeCallbackArgs(const std::shared_ptr<SGNOAuth2AuthorizationArgs>& args) {
  auto self = shared_from_this();
  if (args->delegate) args->delegate(self, args->request ? *args->request : URLRequest(), args->error);
  if (args->completionHandler) args->completionHandler(args->error);
}

void SGNOAuth2Authentication::finishedRefresh(const std::shared_ptr<fetcher::HFSessionFetcher>&,
                                              const std::optional<Error>& error) {
  std::deque<std::shared_ptr<SGNOAuth2AuthorizationArgs>> waiting;
  {
    // Clearing the fetcher and taking the queue happen in one step. A request arriving afterwards
    // may start a new refresh instead of joining one that is already over, and the callbacks below
    // run without the lock.
    platform::MutexLock lock(queueMutex_);
    refreshFetcher_.reset();
    waiting.swap(authorizationQueue_);
  }
  // tokenFetcherFinished has stored the answer by now, so this sees the new token. An answer
  // without an error but also without a token still counts as a failed refresh.
  const bool hasAccessToken = nonEmpty(accessToken());
  if (error || !hasAccessToken) {
    Dictionary userInfo;
    if (error) {
      userInfo.set(kSGNOAuth2ErrorObjectKey, Value(*error));
      // For status 400 the parsed answer body may have been attached by tokenFetcherFinished; its
      // message is copied to the top level, so observers need not dig through the nested error.
      if (error->code == 400) {
        const Value& json = error->userInfo.get(kSGNOAuth2ErrorJSONKey);
        if (json.isDictionary()) {
          const Value& text = json[kSGNOAuth2ErrorMessageKey];
          if (!text.isNil()) userInfo.set(kSGNOAuth2ErrorMessageKey, text);
        }
      }
    }
    post(kSGNOAuth2AccessTokenRefreshFailed, std::move(userInfo));
  } else {
    post(kSGNOAuth2AccessTokenRefreshed);
  }
  for (const auto& args : waiting) {
    // The refresh error is passed on only when there is no access token at all. If an earlier
    // token is still stored, the waiting requests are signed with it even though the refresh
    // failed.
    if (!hasAccessToken && !args->error) args->error = error;
    (void)authorizeRequestImmediateArgs(args);
  }
}

// Compares the pointer, not the contents: the caller must pass the same request object it asked to
// authorize. A request counts only while it waits for a refresh.
bool SGNOAuth2Authentication::isAuthorizingRequest(const std::shared_ptr<URLRequest>& request) {
  if (!request) return false;
  platform::MutexLock lock(queueMutex_);
  return std::any_of(authorizationQueue_.begin(), authorizationQueue_.end(),
                     [&](const auto& args) { return args->request == request; });
}

// Looks only for a header that is not empty; neither its scheme nor whether the token is still
// current matters.
bool SGNOAuth2Authentication::isAuthorizedRequest(const URLRequest& request) {
  auto value = request.valueForHTTPHeaderField(kAuthorizationHeader);
  return value && !value->empty();
}

// Drops the waiting requests without running their callbacks. The fetcher is moved out under the
// lock but stopped after it is released, so whatever stopping it sets off may take queueMutex_
// itself.
void SGNOAuth2Authentication::stopAuthorization() {
  std::shared_ptr<fetcher::HFSessionFetcher> fetcher;
  {
    platform::MutexLock lock(queueMutex_);
    authorizationQueue_.clear();
    fetcher = std::move(refreshFetcher_);
    refreshFetcher_.reset();
  }
  if (fetcher) fetcher->stopFetching();
}

// Withdraws one waiting request, found by pointer, without running its callback. When it was the
// last one, the refresh is stopped too, as nobody waits for it any more.
void SGNOAuth2Authentication::stopAuthorizationForRequest(const std::shared_ptr<URLRequest>& request) {
  if (!request) return;
  bool empty = false;
  {
    platform::MutexLock lock(queueMutex_);
    auto found = std::find_if(authorizationQueue_.begin(), authorizationQueue_.end(),
                              [&](const auto& args) { return args->request == request; });
    if (found == authorizationQueue_.end()) return;
    authorizationQueue_.erase(found);
    empty = authorizationQueue_.empty();
  }
  if (empty) stopAuthorization();
}

// Forgets the access token and its lifetime so that the next authorization has to refresh. Without
// a refresh token it changes nothing and returns false, since the access token could not be
// replaced.
std::optional<bool> SGNOAuth2Authentication::primeForRefresh() {
  platform::MutexLock lock(paramsMutex_);
  if (!parameters_.contains(kRefreshTokenKey) || parameters_.get(kRefreshTokenKey).isNil()) return false;
  parameters_.remove(kAccessTokenKey);
  parameters_.remove(kExpiresInKey);
  parameters_.remove(kErrorKey);
  expirationDate_.reset();
  return true;
}

std::optional<bool> SGNOAuth2Authentication::canAuthorize() { return canAuthorizeNow(); }

// A refresh token is enough, because authorizeRequestArgs can obtain an access token with it; the
// authorization token is looked at only when no refresh token is stored.
bool SGNOAuth2Authentication::canAuthorizeNow() const {
  auto refresh = refreshToken();
  auto token = refresh ? refresh : authorizationToken();
  return nonEmpty(token);
}

std::optional<bool> SGNOAuth2Authentication::shouldAuthorizeAllRequests() {
  platform::MutexLock lock(paramsMutex_);
  return shouldAuthorizeAllRequests_;
}
void SGNOAuth2Authentication::setShouldAuthorizeAllRequests(bool all) {
  platform::MutexLock lock(paramsMutex_);
  shouldAuthorizeAllRequests_ = all;
}
// The service is held weakly, so this gives null once it is gone; makeFetcher and the callback
// dispatch both have a fallback for that.
std::shared_ptr<fetcher::HFSessionFetcherServiceProtocol> SGNOAuth2Authentication::fetcherService() {
  platform::MutexLock lock(paramsMutex_);
  return fetcherService_.lock();
}
void SGNOAuth2Authentication::setFetcherService(const std::weak_ptr<fetcher::HFSessionFetcherServiceProtocol>& service) {
  platform::MutexLock lock(paramsMutex_);
  fetcherService_ = service;
}

// With nothing to refresh from, an access token is used as it is, even past its date. With
// something to refresh from, a token of unknown lifetime is refreshed, as is one whose remaining
// time is below the refresh window; an expired one has negative time left and so qualifies.
bool SGNOAuth2Authentication::shouldRefreshAccessToken() const {
  const bool hasAccess = nonEmpty(accessToken());
  const bool canRefresh = nonEmpty(refreshToken()) || nonEmpty(assertion()) || nonEmpty(code());
  if (!hasAccess) return canRefresh;
  if (!canRefresh) return false;
  auto expiry = expirationDate();
  if (!expiry) return true;
  return *expiry - platform::Clock::current()->now() < kSGNOAuth2RefreshWindowSeconds;
}

// The fetcher is copied out first, so the wait runs without queueMutex_, which finishedRefresh
// needs to complete. With no refresh under way the answer is true at once.
bool SGNOAuth2Authentication::waitForCompletionWithTimeout(double seconds) {
  auto fetcher = refreshFetcher();
  return !fetcher || fetcher->waitForCompletionWithTimeout(seconds);
}

// ---- token fetch ----

std::shared_ptr<fetcher::HFSessionFetcher> SGNOAuth2Authentication::makeFetcher(const URLRequest& request) {
  std::shared_ptr<fetcher::HFSessionFetcher> made;
  if (auto service = fetcherService()) {
    made = service->fetcherWithRequest(request);
    // A token request must go out without an authorizer: one that led back to this object would
    // make the refresh wait for itself.
    if (made) made->setAuthorizer(nullptr);
  }
  if (!made) made = fetcher::HFSessionFetcher::fetcherWithRequest(request);
  // The size and time limits are set for both kinds of fetcher, so they hold with or without a
  // service.
  made->setMaximumBodySize(kSGNOAuth2MaximumAnswerBytes);
  made->setDeadlineInterval(kSGNOAuth2FetchDeadlineSeconds);
  return made;
}

// Picks the first grant that has a value: refresh token, then code, then assertion. A code left in
// parameters_ after its exchange is thus ignored once a refresh token has arrived. Returns null
// when none of the three is there, and nothing is sent or posted.
std::shared_ptr<fetcher::HFSessionFetcher> SGNOAuth2Authentication::beginTokenFetchWithDelegate(TokenFetchDelegate delegate) {
  Dictionary fields;
  const char* fetchType = nullptr;
  std::string grant;
  if (auto refresh = refreshToken(); nonEmpty(refresh)) {
    fields.set(kRefreshTokenKey, Value(*refresh));
    // A refresh sends only refreshScope, not the stored scope.
    if (auto refreshScopeValue = refreshScope(); nonEmpty(refreshScopeValue)) fields.set(kScopeKey, Value(*refreshScopeValue));
    grant = kGrantRefreshToken;
    fetchType = kSGNOAuth2FetchTypeRefresh;
  } else if (auto codeValue = code(); nonEmpty(codeValue)) {
    fields.set(kCodeKey, Value(*codeValue));
    if (auto redirect = redirectURI(); nonEmpty(redirect)) fields.set(kRedirectURIKey, Value(*redirect));
    if (auto scopeValue = scope(); nonEmpty(scopeValue)) fields.set(kScopeKey, Value(*scopeValue));
    grant = kGrantAuthorizationCode;
    fetchType = kSGNOAuth2FetchTypeToken;
  } else if (auto assertionValue = assertion(); nonEmpty(assertionValue)) {
    fields.set(kAssertionKey, Value(*assertionValue));
    grant = kSGNOAuth2JWTBearerGrantType;
    fetchType = kSGNOAuth2FetchTypeAssertion;
  } else {
    return nullptr;
  }
  fields.set(kGrantTypeKey, Value(grant));
  if (auto id = clientID(); nonEmpty(id)) fields.set(kClientIDKey, Value(*id));
  if (auto secret = clientSecret(); nonEmpty(secret)) fields.set(kClientSecretKey, Value(*secret));
  // The extra parameters go in after the standard fields and replace those of the same name. The
  // ones for this grant follow and win over both; they are looked up by the grant type string,
  // such as "authorization_code".
  if (auto extra = additionalTokenRequestParameters()) {
    for (const auto& [key, value] : *extra) fields.set(key, value);
  }
  if (auto perGrant = additionalGrantTypeRequestParameters()) {
    const Value& extra = perGrant->get(grant);
    if (extra.isDictionary()) {
      for (const auto& [key, value] : extra.asDictionary()) fields.set(key, value);
    }
  }
  const std::string body = encodedQueryParametersForDictionary(fields);

  URLRequest request(tokenURL());
  request.setValue(std::string(kFormContentType), kContentTypeHeader);
  request.setValue(userAgent(), kUserAgentHeader);
  auto fetcher = makeFetcher(request);
  fetcher->setBodyData(platform::Data(body.begin(), body.end()));
  fetcher->setRetryEnabled(true);
  fetcher->setMaxRetryInterval(kSGNOAuth2MaxRetryInterval);
  fetcher->setServicePriority(fetcher::kNSIntegerMin);

  // The strong reference keeps this object alive until the fetch ends. The fetcher is captured
  // weakly because it holds this handler, and a strong capture would make the two keep each other
  // alive.
  auto self = shared_from_this();
  std::weak_ptr<fetcher::HFSessionFetcher> weakFetcher = fetcher;
  fetcher->beginFetchWithCompletionHandler(
      [self, weakFetcher, delegate = std::move(delegate)](std::optional<platform::Data> data, std::optional<Error> error) {
        self->tokenFetcherFinished(weakFetcher.lock(), data, std::move(error), delegate);
      });
  post(kSGNOAuth2FetchStarted, Dictionary{{kSGNOAuth2FetcherKey, Value(std::make_shared<SGNFetcherObject>(fetcher))},
                                          {kSGNOAuth2FetchTypeKey, Value(fetchType)}});
  return fetcher;
}

// The order matters: the stop notification goes out first, then the answer is stored, and the
// delegate runs last so that it finds the new values in place. When the fetch failed, no value of
// the answer is stored.
void SGNOAuth2Authentication::tokenFetcherFinished(const std::shared_ptr<fetcher::HFSessionFetcher>& fetcher,
                                                   const std::optional<platform::Data>& data, std::optional<Error> error,
                                                   const TokenFetchDelegate& delegate) {
  post(kSGNOAuth2FetchStopped, Dictionary{{kSGNOAuth2FetcherKey, Value(std::make_shared<SGNFetcherObject>(fetcher))}});
  std::string contentType;
  if (fetcher) {
    if (auto headers = fetcher->responseHeaders()) contentType = lowercase(headers->value(kContentTypeHeader).value_or(""));
  }
  // Only the start is compared, so "application/json; charset=utf-8" counts as JSON too. Any other
  // type, or none, is read as form text.
  const bool isJSON = contentType.starts_with(kJSONContentType) || contentType.starts_with(kJavaScriptContentType);
  if (!error) {
    if (data && !data->empty()) {
      if (isJSON) {
        setKeysForResponseJSONData(*data);
      } else {
        setKeysForResponseString(std::string(data->begin(), data->end()));
      }
    }
  } else {
    // The body of a failed answer comes either as the data argument or inside the error's user
    // information, so the second place is tried when the first is empty.
    std::optional<platform::Data> body = data;
    if (!body || body->empty()) {
      const Value& stored = error->userInfo.get(kFetcherStatusDataKey);
      if (stored.isData()) body = stored.asData();
    }
    if (body && !body->empty()) {
      auto json = dictionaryWithJSONData(*body);
      if (json && !json->empty()) {
        Dictionary userInfo{{kSGNOAuth2ErrorJSONKey, Value(*json)}};
        // The original entries are copied after the JSON, so they win if a key clashes and nothing
        // of the fetcher's own error is lost.
        for (const auto& [key, value] : error->userInfo) userInfo.set(key, value);
        error = Error(error->domain, error->code, std::move(userInfo));
      }
    }
  }
  if (delegate) delegate(shared_from_this(), fetcher, error);
}

void SGNOAuth2Authentication::post(const char* name, Dictionary userInfo) {
  platform::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(userInfo));
}

// ---- answers and persistence ----

void SGNOAuth2Authentication::setKeysForResponseDictionary(const std::optional<Dictionary>& dictionary) {
  if (!dictionary) return;
  bool refreshTokenChanged = false;
  {
    platform::MutexLock lock(paramsMutex_);
    // The stored lifetime belonged to the previous token. Without this, an answer that brings a
    // new access token but no expires_in would get an expiration date from the old value.
    if (dictionary->contains(kCodeKey) || dictionary->contains(kAccessTokenKey)) parameters_.remove(kExpiresInKey);
    // Only a refresh token that is present, not nil and different from the stored one counts as a
    // change, so an answer repeating the same token causes no notification.
    if (const Value* incoming = dictionary->find(kRefreshTokenKey); incoming && !incoming->isNil()) {
      const Value* current = parameters_.find(kRefreshTokenKey);
      refreshTokenChanged = !current || !(*current == *incoming);
    }
    // The answer is merged, not swapped in: keys it does not mention stay. A refresh answer
    // without a refresh token therefore leaves the stored one usable.
    for (const auto& [key, value] : *dictionary) parameters_.set(key, value);
    updateExpirationDateLocked();
  }
  // Posted after the lock is released, since an observer that reads the new token through the
  // getters needs paramsMutex_.
  if (refreshTokenChanged) post(kSGNOAuth2RefreshTokenChanged);
}

void SGNOAuth2Authentication::setKeysForResponseString(const std::optional<std::string>& responseString) {
  setKeysForResponseDictionary(dictionaryWithResponseString(responseString));
}

void SGNOAuth2Authentication::setKeysForResponseJSONData(const platform::Data& data) {
  setKeysForResponseDictionary(dictionaryWithJSONData(data));
}

// The persisted text has the same form as a form-encoded answer, so the same merge restores it.
void SGNOAuth2Authentication::setKeysForPersistenceResponseString(const std::optional<std::string>& persistence) {
  setKeysForResponseString(persistence);
}

// The access token is saved only when there is no refresh token to get a new one, and the lifetime
// is not saved. Refresh token "r1", scope "mail" and user "7" give
// "refresh_token=r1&scope=mail&userID=7".
std::string SGNOAuth2Authentication::persistenceResponseString() const {
  Dictionary fields;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value) fields.set(key, Value(*value));
  };
  auto refresh = refreshToken();
  add(kRefreshTokenKey, refresh);
  if (!refresh) add(kAccessTokenKey, accessToken());
  add(kServiceProviderKey, serviceProvider());
  add(kUserIDKey, userID());
  add(kUserEmailKey, userEmailValue());
  add(kUserEmailIsVerifiedKey, userEmailIsVerified());
  add(kScopeKey, scope());
  return encodedQueryParametersForDictionary(fields);
}

// Removes the credentials, the lifetime, the error and the e-mail values. The scope, token type,
// service provider, user ID and refresh scope stay in parameters_, and the client settings are
// untouched.
void SGNOAuth2Authentication::reset() {
  platform::MutexLock lock(paramsMutex_);
  for (const char* key : {kCodeKey, kAccessTokenKey, kRefreshTokenKey, kAssertionKey, kExpiresInKey, kErrorKey,
                          kUserEmailKey, kUserEmailIsVerifiedKey}) {
    parameters_.remove(key);
  }
  expirationDate_.reset();
  authorizationTokenKey_.reset();
}

std::string SGNOAuth2Authentication::description() const {
  std::vector<std::string> parts;
  // Shows that a credential is present without its value, so the description does not spill tokens
  // into a log. A new secret field should go through this helper too.
  auto secret = [&](const char* name, const std::optional<std::string>& value) {
    if (value) parts.push_back(std::string(name) + "=\"" + kRedacted + "\"");
  };
  secret("accessToken", accessToken());
  secret("refreshToken", refreshToken());
  secret("code", code());
  secret("assertion", assertion());
  if (auto expiry = expirationDate()) {
    parts.push_back("expirationDate=\"" + Value(platform::Date{*expiry}).description() + "\"");
  }
  if (auto error = errorString()) parts.push_back("errorString=\"" + *error + "\"");
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += ", ";
    joined += part;
  }
  return platform::format("%s %p: {%s}", kClassName, static_cast<const void*>(this), joined);
}

// Builds for example "sgn-oauth2 sample.app/2.1". The short version is preferred, the bundle
// version is the fallback, and without either the slash is left out; without an identifier only
// the prefix remains.
std::string SGNOAuth2Authentication::userAgent() const {
  auto bundle = platform::Bundle::mainBundle();
  const std::string identifier = bundle->bundleIdentifier();
  if (identifier.empty()) return kUserAgentPrefix;
  std::string result = std::string(kUserAgentPrefix) + " " + identifier;
  Value version = bundle->objectForInfoDictionaryKey(kShortVersionKey);
  if (!version.isString() || version.asString().empty()) version = bundle->objectForInfoDictionaryKey(kVersionKey);
  if (version.isString() && !version.asString().empty()) result += "/" + version.asString();
  return result;
}

// ---- class operations ----

std::string SGNOAuth2Authentication::encodedOAuthValueForString(std::string_view text) {
  // The query set lets "&", "=" and "+" through, and inside a value these would split or change
  // the pair. Taking out the reserved characters makes "a&b=c" come out as "a%26b%3Dc".
  static const platform::URLCharacterSet allowed = platform::URLCharacterSet::URLQueryAllowed().removing(kReservedCharacters);
  return platform::percentEncode(text, allowed);
}

std::string SGNOAuth2Authentication::encodedQueryParametersForDictionary(const Dictionary& dictionary) {
  std::vector<std::string> keys = dictionary.keys();
  // Sorting makes the same fields give the same text. Case is ignored, so "userID" sorts as
  // "userid", and keys that differ only in case keep the order the dictionary gave them.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return lowercase(a) < lowercase(b); });
  std::string result;
  for (const auto& key : keys) {
    if (!result.empty()) result += '&';
    result += encodedOAuthValueForString(key);
    result += '=';
    result += encodedOAuthValueForString(dictionary.get(key).stringValue());
  }
  return result;
}

std::optional<std::string> SGNOAuth2Authentication::unencodedOAuthParameterForString(std::string_view text) {
  if (text.empty()) return std::string();
  return platform::percentDecode(text);
}

// Splits at "&" and then at the first "=" only: "a=1&b&c=x=y" gives a → "1", b → "" and c → "x=y".
// A key that comes twice keeps its last value. No text gives no dictionary, which the merge then
// ignores.
std::optional<Dictionary> SGNOAuth2Authentication::dictionaryWithResponseString(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Dictionary result;
  std::string_view rest = *text;
  while (true) {
    const auto amp = rest.find('&');
    // Without a further "&" the position is npos and substr takes all that is left, so the last
    // pair needs no special case.
    std::string_view part = rest.substr(0, amp);
    const auto equals = part.find('=');
    std::string_view rawKey = part.substr(0, equals);
    std::string_view rawValue = equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1);
    auto key = unencodedOAuthParameterForString(rawKey);
    auto value = unencodedOAuthParameterForString(rawValue);
    // A pair that does not decode is skipped; the others still count.
    if (key && value) result.set(*key, Value(std::move(*value)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return result;
}

std::optional<Dictionary> SGNOAuth2Authentication::dictionaryWithResponseData(const platform::Data& data) {
  return dictionaryWithResponseString(std::string(data.begin(), data.end()));
}

// Text that does not parse, or parses to something other than an object, such as an array, gives
// nothing; setKeysForResponseDictionary then leaves the stored values alone.
std::optional<Dictionary> SGNOAuth2Authentication::dictionaryWithJSONData(const platform::Data& data) {
  platform::Error error;
  Value parsed = platform::parseJSON(data, 0, &error);
  if (!parsed.isDictionary()) return std::nullopt;
  return parsed.asDictionary();
}

std::string SGNOAuth2Authentication::scopeWithStrings(std::initializer_list<std::optional<std::string>> strings) {
  std::string result;
  bool first = true;
  for (const auto& text : strings) {
    // The first missing entry ends the list rather than being skipped: "a", none, "b" gives "a".
    if (!text) break;
    // The flag, not the length of the result, decides on the space, so an empty first entry still
    // counts: "" and "b" give " b".
    if (!first) result += ' ';
    result += *text;
    first = false;
  }
  return result;
}

// ---- SGNTokenFetchDelegate ----

std::shared_ptr<fetcher::HFSessionFetcher> SGNTokenFetchDelegate::beginTokenFetchWithAuth(
    const std::shared_ptr<SGNOAuth2Authentication>& auth, Handler handler) {
  // Adapts the three-argument delegate to a handler that does not need the fetcher. A null return
  // means there was nothing to fetch with, and the handler is then not called.
  return auth->beginTokenFetchWithDelegate(
      [handler = std::move(handler)](const std::shared_ptr<SGNOAuth2Authentication>& authentication,
                                     const std::shared_ptr<fetcher::HFSessionFetcher>&,
                                     const std::optional<platform::Error>& error) {
        if (handler) handler(authentication, error);
      });
}

}  // namespace signin
