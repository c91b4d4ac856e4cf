/*
 * Runs one OAuth 2 authorisation-code sign-in, from the page request to the tokens and the user's
 * identity. startSigningIn hands the owner a request to show, and the owner passes back redirects,
 * page titles and load failures. An answer leads through authCodeObtained to the token fetch and,
 * for the provider, on to the user info. Endings go through finishSignInWithError, which calls the
 * finished selector and drops both selectors; a cancel drops them without that call. Fetch
 * handlers hold the object strongly, the reachability callback and timer weakly.
 */
#include "signin/oauth/oauth2_signin.h"

#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/json.h"
#include "platform/notifications/notification_center.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/settings.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

// The paths begin with a slash and are appended to an origin from the settings as plain text, so
// the origins must not end with one.
constexpr const char* kAuthorizationPath = "/o/oauth2/v2/auth";
constexpr const char* kTokenPath = "/oauth2/v4/token";
constexpr const char* kRevocationPath = "/o/oauth2/revoke";
constexpr const char* kUserInfoPath = "/oauth2/v3/userinfo";
// Only the tail of a scope; scopeFull puts the prefix from the settings in front.
constexpr const char* kEmailScopeName = "userinfo.email";
constexpr const char* kProfileScopeName = "userinfo.profile";

constexpr const char* kResponseTypeKey = "response_type";
constexpr const char* kResponseTypeCode = "code";
constexpr const char* kClientIDKey = "client_id";
constexpr const char* kScopeKey = "scope";
constexpr const char* kRedirectURIKey = "redirect_uri";
constexpr const char* kCodeKey = "code";
constexpr const char* kErrorKey = "error";
constexpr const char* kIDTokenKey = "id_token";
constexpr const char* kSubKey = "sub";
constexpr const char* kEmailKey = "email";
constexpr const char* kEmailVerifiedKey = "email_verified";
constexpr const char* kHTTPStatusDomain = "com.zuderu.HTTPStatus";

constexpr const char* kUserAgentHeader = "User-Agent";
constexpr const char* kCacheControlHeader = "Cache-Control";
constexpr const char* kNoCache = "no-cache";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr const char* kRevokeBodyPrefix = "token=";
constexpr const char* kRevokeComment = "SGNOAuth2 revoke token for %@";
constexpr const char* kPOST = "POST";

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::optional<platform::URL> endpoint(const std::string& origin, const char* path) {
  return platform::URL::URLWithString(origin + path);
}

// Matches the domain itself or a subdomain, ignoring case. The added dot keeps the match on a
// label boundary: for the domain "d.test", the host "a.d.test" matches and "xd.test" does not. An
// empty domain matches nothing.
bool hostInDomain(const std::string& host, const std::string& domain) {
  if (domain.empty()) return false;
  const std::string lower = SGNLowercase(host);
  const std::string suffix = SGNLowercase(domain);
  return lower == suffix || lower.ends_with("." + suffix);
}

std::string scopeFull(const char* name) { return SGNSignInSettings::current().scopePrefix + name; }

// Web-safe base64 value of one character; outside the alphabet counts as zero.
unsigned sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return 0;
}

}  // namespace

// The object is owned by a shared_ptr from the start because later steps call shared_from_this,
// which throws on an object without such an owner.
std::shared_ptr<SGNOAuth2SignIn> SGNOAuth2SignIn::initWithAuthentication(
    std::shared_ptr<SGNOAuth2Authentication> authentication, std::optional<platform::URL> authorizationURL,
    WebRequestSelector webRequestSelector, FinishedSelector finishedSelector) {
  std::shared_ptr<SGNOAuth2SignIn> signIn(new SGNOAuth2SignIn());
  signIn->authentication_ = std::move(authentication);
  signIn->authorizationURL_ = std::move(authorizationURL);
  signIn->webRequestSelector_ = std::move(webRequestSelector);
  signIn->finishedSelector_ = std::move(finishedSelector);
  // The email is asked for by default only when the authorisation URL lies in the provider's
  // domain. Without a URL, or against another provider, no user info scope is added on this
  // account.
  signIn->shouldFetchZuderuUserEmail_ =
      signIn->authorizationURL_ && hostInDomain(signIn->authorizationURL_->host(), SGNSignInSettings::current().providerDomain);
  return signIn;
}

// Only the watch is stopped here. closeTheWindow would call shared_from_this, which throws
// bad_weak_ptr once destruction has begun.
SGNOAuth2SignIn::~SGNOAuth2SignIn() { stopReachabilityCheck(); }

// ---- endpoints ----

std::optional<platform::URL> SGNOAuth2SignIn::zuderuAuthorizationURL() {
  return endpoint(SGNSignInSettings::current().authorizationOrigin, kAuthorizationPath);
}
// The token endpoint lives on the user info origin, unlike the authorisation and revocation
// endpoints.
std::optional<platform::URL> SGNOAuth2SignIn::zuderuTokenURL() { return endpoint(SGNSignInSettings::current().userInfoOrigin, kTokenPath); }
std::optional<platform::URL> SGNOAuth2SignIn::zuderuRevocationURL() {
  return endpoint(SGNSignInSettings::current().authorizationOrigin, kRevocationPath);
}
std::optional<platform::URL> SGNOAuth2SignIn::zuderuUserInfoURL() {
  return endpoint(SGNSignInSettings::current().userInfoOrigin, kUserInfoPath);
}

std::shared_ptr<SGNOAuth2Authentication> SGNOAuth2SignIn::standardZuderuAuthenticationForScope(
    std::optional<std::string> scope, std::optional<std::string> clientID, std::optional<std::string> clientSecret) {
  auto auth = SGNOAuth2Authentication::authenticationWithServiceProvider(
      std::string(kSGNOAuth2ServiceProviderZuderu), zuderuTokenURL(), nativeClientRedirectURI(), std::move(clientID),
      std::move(clientSecret));
  auth->setScope(std::move(scope));
  return auth;
}

// ---- the authorisation request ----

void SGNOAuth2SignIn::addScopeForZuderuUserInfo() {
  // A scope already present is left alone, so the method can run again, as authCodeObtained does,
  // without adding duplicates.
  auto addIfMissing = [this](const std::string& full) {
    auto current = authentication_->scope();
    if (current && current->find(full) != std::string::npos) return;
    // Without a scope yet, the full scope alone (joining after a missing first string would drop it).
    authentication_->setScope(nonEmpty(current) ? SGNOAuth2Authentication::scopeWithStrings({current, full}) : full);
  };
  if (shouldFetchZuderuUserEmail_) addIfMissing(scopeFull(kEmailScopeName));
  if (shouldFetchZuderuUserProfile_) addIfMissing(scopeFull(kProfileScopeName));
}

bool SGNOAuth2SignIn::startSigningIn() {
  addScopeForZuderuUserInfo();
  startWebRequest();
  return true;
}

// Returns nothing at all when the client ID or the redirect URI is missing or empty, rather than a
// partial set of fields. A missing scope is simply left out.
Dictionary SGNOAuth2SignIn::parametersForWebRequest() const {
  Dictionary fields;
  auto clientID = authentication_->clientID();
  auto redirect = authentication_->redirectURI();
  if (!nonEmpty(clientID) || !nonEmpty(redirect)) return fields;
  fields.set(kResponseTypeKey, Value(kResponseTypeCode));
  fields.set(kClientIDKey, Value(*clientID));
  if (auto scope = authentication_->scope(); nonEmpty(scope)) fields.set(kScopeKey, Value(*scope));
  fields.set(kRedirectURIKey, Value(*redirect));
  return fields;
}

// Rebuilds the address from its parts so that a query already there is kept: with "hl=en" in the
// URL and "a=b" as paramString the result ends in "?hl=en&a=b". The path is taken in its
// percent-encoded form, so its escapes survive the rebuild.
platform::URLRequest SGNOAuth2SignIn::mutableURLRequestWithURL(const platform::URL& url, const std::string& paramString) {
  if (paramString.empty()) return platform::URLRequest(url);
  std::string text = url.scheme() + "://" + url.host();
  if (url.port()) text += ":" + std::to_string(*url.port());
  text += url.percentEncodedPath();
  text += "?";
  if (url.query()) {
    text += *url.query() + "&" + paramString;
  } else {
    text += paramString;
  }
  auto built = platform::URL::URLWithString(text);
  // If the rebuilt text does not parse, the request falls back to the original URL without the
  // parameters.
  return platform::URLRequest(built ? built : std::optional<platform::URL>(url));
}

void SGNOAuth2SignIn::startWebRequest() {
  Dictionary fields = parametersForWebRequest();
  if (additionalParameters_) {
    // Set after the standard fields, so an additional parameter takes precedence over a standard
    // one with the same key.
    for (const auto& [key, value] : *additionalParameters_) fields.set(key, value);
  }
  const std::string paramString = SGNOAuth2Authentication::encodedQueryParametersForDictionary(fields);
  // Without an authorisation URL the selector still gets a request, one that has no URL. That
  // differs from the nullopt closeTheWindow passes, which means the window should close.
  platform::URLRequest request =
      authorizationURL_ ? mutableURLRequestWithURL(*authorizationURL_, paramString) : platform::URLRequest(std::nullopt);
  if (webRequestSelector_) webRequestSelector_(shared_from_this(), request);
  startReachabilityCheck();
}

// ---- answers ----

bool SGNOAuth2SignIn::requestRedirectedToRequest(const platform::URLRequest& request) {
  auto redirect = authentication_->redirectURI();
  // The out-of-band URI is answered through page titles, so titleChanged handles it. The two
  // methods exclude each other by this test.
  if (!nonEmpty(redirect) || *redirect == nativeClientRedirectURI()) return false;
  auto redirectURL = platform::URL::URLWithString(*redirect);
  const auto& url = request.URL();
  if (!redirectURL || !url) return false;
  // The whole address of the redirect URI, scheme included, must match: a page that merely shares its
  // path on another host or scheme is not the answer.
  if (SGNLowercase(url->scheme()) != SGNLowercase(redirectURL->scheme()) ||
      SGNLowercase(url->host()) != SGNLowercase(redirectURL->host()) || url->port() != redirectURL->port() ||
      url->path() != redirectURL->path()) {
    return false;
  }
  // A repeated redirect is still reported as the answer, but its code is not processed again, so
  // one sign-in does not start a second token exchange from here.
  if (hasHandledCallback_) return true;
  // The query is not part of the comparison above, as it carries the answer. An empty one still
  // ends the sign-in: with no code set, authCodeObtained takes its error branch.
  authentication_->setKeysForResponseString(url->query().value_or(""));
  authCodeObtained();
  return true;
}

bool SGNOAuth2SignIn::titleChanged(const std::string& title, const std::optional<platform::URL>& pageURL) {
  // Only the out-of-band redirect URI answers in a title, and only the provider's own page speaks for
  // it: any other page the view shows could otherwise hand the sign-in a code of its choosing.
  if (authentication_->redirectURI() != nativeClientRedirectURI()) return false;
  if (!fetcher::HFIsSameOrigin(pageURL, authorizationURL_)) return false;
  // The answer is the text after the last blank: "Success code=abc" gives "code=abc". A title
  // without a blank is not an answer.
  const auto blank = title.rfind(' ');
  if (blank == std::string::npos) return false;
  auto fields = SGNOAuth2Authentication::dictionaryWithResponseString(title.substr(blank + 1));
  if (!fields) return false;
  const bool hasCode = !fields->get(kCodeKey).stringValue().empty();
  const bool hasError = !fields->get(kErrorKey).stringValue().empty();
  // Ordinary titles whose last word happens to parse must not end the sign-in, so a non-empty code
  // or error is required.
  if (!hasCode && !hasError) return false;
  if (!hasHandledCallback_) {
    authentication_->setKeysForResponseDictionary(fields);
    authCodeObtained();
  }
  return true;
}

// Only a failure of the authorisation page itself, compared by host and path, ends the sign-in.
// Errors that name another address, or none, return false and leave it running.
bool SGNOAuth2SignIn::loadFailedWithError(const Error& error) {
  const Value& failing = error.userInfo.get(platform::NSURLErrorFailingURLErrorKey);
  std::optional<platform::URL> failingURL;
  if (failing.isString()) failingURL = platform::URL::URLWithString(failing.asString());
  if (!failingURL || !authorizationURL_) return false;
  if (failingURL->host() != authorizationURL_->host() || failingURL->path() != authorizationURL_->path()) return false;
  // The window must be closed first: finishSignInWithError drops webRequestSelector_, and
  // closeTheWindow needs it to reach the owner.
  closeTheWindow();
  finishSignInWithError(error);
  return true;
}

void SGNOAuth2SignIn::authCodeObtained() {
  // Set before anything is called out to, so a redirect or title that arrives while the window
  // closes already counts as handled.
  hasHandledCallback_ = true;
  if (webRequestSelector_) {
    closeTheWindow();
  } else {
    addScopeForZuderuUserInfo();
  }
  if (nonEmpty(authentication_->code())) {
    auto self = shared_from_this();
    // The handler's strong reference keeps the sign-in alive until the token answer arrives, even
    // if its owner lets go.
    pendingFetcher_ = authentication_->beginTokenFetchWithDelegate(
        [self](const std::shared_ptr<SGNOAuth2Authentication>&, const std::shared_ptr<fetcher::HFSessionFetcher>&,
               const std::optional<Error>& error) { self->authFinishedWithFetcher(error); });
    // Posted once the code is in hand, without waiting for the token answer; observers must not
    // take it to mean that tokens are available.
    post(kSGNOAuth2UserSignedIn);
    // No fetcher means no token fetch is under way, so the sign-in ends here with an error instead
    // of waiting.
    if (!pendingFetcher_) finishSignInWithError(Error(kHTTPStatusDomain, -1));
    return;
  }
  // Reached without a code. The provider's error text, when there is one, travels in the error's
  // userInfo.
  Dictionary userInfo;
  if (auto text = authentication_->errorString(); nonEmpty(text)) userInfo.set(kErrorKey, Value(*text));
  finishSignInWithError(Error(kSGNOAuth2ErrorDomain, kSGNOAuth2ErrorAuthorizationFailed, std::move(userInfo)));
}

void SGNOAuth2SignIn::authFinishedWithFetcher(const std::optional<Error>& error) {
  pendingFetcher_.reset();
  // User info is fetched only after a successful token answer and only for the provider. In all
  // other cases the sign-in ends here with the token fetch's own result.
  if (!error && (shouldFetchZuderuUserEmail_ || shouldFetchZuderuUserProfile_) &&
      authentication_->serviceProvider() == std::optional<std::string>(kSGNOAuth2ServiceProviderZuderu)) {
    fetchZuderuUserInfo();
    return;
  }
  finishSignInWithError(error);
}

std::shared_ptr<fetcher::HFSessionFetcher> SGNOAuth2SignIn::userInfoFetcherWithAuth(
    const std::shared_ptr<SGNOAuth2Authentication>& auth) {
  platform::URLRequest request(zuderuUserInfoURL());
  request.setValue(auth->userAgent(), kUserAgentHeader);
  request.setValue(std::string(kNoCache), kCacheControlHeader);
  auto fetcher = auth->makeFetcher(request);
  // The token travels in the Authorization header, never in the address.
  fetcher->setAuthorizer(auth);
  fetcher->setRetryEnabled(true);
  fetcher->setMaxRetryInterval(kSGNOAuth2MaxRetryInterval);
  return fetcher;
}

void SGNOAuth2SignIn::fetchZuderuUserInfo() {
  // When only the email is wanted, the id token can supply it and spares a request. A wanted
  // profile goes straight to the user info endpoint.
  if (!shouldFetchZuderuUserProfile_) {
    // The id token comes straight from the token endpoint over verified TLS, so its claims are taken
    // without checking its signature.
    const std::string idToken = authentication_->parameters().get(kIDTokenKey).stringValue();
    // Splits at each dot and keeps empty parts: "a.b.c" gives three parts, "a." gives two. Exactly
    // three are required below, and the middle one holds the claims.
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
      auto dot = idToken.find('.', start);
      parts.push_back(idToken.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (!idToken.empty() && parts.size() == 3) {
      if (auto claims = decodeWebSafeBase64(parts[1])) {
        updateZuderuUserInfoWithData(*claims);
        // Both the user ID and the email are needed to finish early. Otherwise the flow falls
        // through to the request, whose answer replaces what the claims set.
        if (nonEmpty(authentication_->userID()) && nonEmpty(authentication_->userEmailValue())) {
          finishSignInWithError(std::nullopt);
          return;
        }
      }
    }
  }
  auto fetcher = userInfoFetcherWithAuth(authentication_);
  pendingFetcher_ = fetcher;
  auto self = shared_from_this();
  // Weak, because the fetcher holds this handler: a strong capture would make the two keep each
  // other alive.
  std::weak_ptr<fetcher::HFSessionFetcher> weakFetcher = fetcher;
  fetcher->beginFetchWithCompletionHandler([self, weakFetcher](std::optional<platform::Data> data, std::optional<Error> error) {
    self->authentication_->post(kSGNOAuth2FetchStopped,
                                Dictionary{{kSGNOAuth2FetcherKey, Value(std::make_shared<SGNFetcherObject>(weakFetcher.lock()))}});
    self->pendingFetcher_.reset();
    // A failed fetch leaves the user fields as they were, and its error still becomes the result
    // of the sign-in although the tokens were obtained.
    if (!error && data) self->updateZuderuUserInfoWithData(*data);
    self->finishSignInWithError(error);
  });
  authentication_->post(kSGNOAuth2FetchStarted, Dictionary{{kSGNOAuth2FetcherKey, Value(std::make_shared<SGNFetcherObject>(fetcher))},
                                                           {kSGNOAuth2FetchTypeKey, Value(kSGNOAuth2FetchTypeUserInfo)}});
}

void SGNOAuth2SignIn::updateZuderuUserInfoWithData(const platform::Data& data) {
  Value parsed = platform::parseJSON(data);
  // Data that is not a JSON object changes nothing. From here on the answer replaces the earlier
  // values, so a field missing from it is cleared.
  if (!parsed.isDictionary()) return;
  const Dictionary& profile = parsed.asDictionary();
  userProfile_ = profile;
  // Treats a missing key and a JSON null alike, as no value, so neither turns into an empty
  // string.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Value& value = profile.get(key);
    if (value.isNil() || value.isNullObject()) return std::nullopt;
    return value.stringValue();
  };
  authentication_->setUserID(text(kSubKey));
  authentication_->setUserEmail(text(kEmailKey));
  const Value& verified = profile.get(kEmailVerifiedKey);
  // Three outcomes are kept apart: "1" for verified, "0" for not verified, and no value when the
  // answer does not say.
  if (verified.isNil() || verified.isNullObject()) {
    authentication_->setUserEmailIsVerified(std::nullopt);
  } else {
    // A string is read as a boolean ("true", "1", "yes").
    authentication_->setUserEmailIsVerified(std::string(verified.boolValue() ? "1" : "0"));
  }
}

// ---- the end ----

void SGNOAuth2SignIn::finishSignInWithError(const std::optional<Error>& error) {
  // Keeps the object alive through the call, since the selector may drop the owner's last
  // reference.
  auto self = shared_from_this();
  if (finishedSelector_) {
    // Called through a copy because the selector may call cancelSigningIn, which clears the member
    // while the function is still running.
    auto finished = finishedSelector_;
    finished(self, authentication_, error);
  }
  // Dropping the selectors makes a later ending silent, so the owner hears of the end once.
  releaseDelegate();
}

void SGNOAuth2SignIn::releaseDelegate() {
  webRequestSelector_ = nullptr;
  finishedSelector_ = nullptr;
}

void SGNOAuth2SignIn::windowWasClosed() {
  stopReachabilityCheck();
  finishSignInWithError(Error(kSGNOAuth2ErrorDomain, kSGNOAuth2ErrorWindowClosed));
}

// Ends the sign-in without calling the finished selector. The window is closed before
// releaseDelegate because closing goes through webRequestSelector_.
void SGNOAuth2SignIn::cancelSigningIn() {
  // Stopping the fetches may release the handlers that hold this object, so a reference is kept
  // until the method returns.
  auto self = shared_from_this();
  // Moved out first, so the member is already empty if stopping the fetcher leads back into this
  // object.
  if (auto fetcher = std::move(pendingFetcher_)) fetcher->stopFetching();
  pendingFetcher_.reset();
  authentication_->stopAuthorization();
  closeTheWindow();
  releaseDelegate();
}

void SGNOAuth2SignIn::closeTheWindow() {
  stopReachabilityCheck();
  if (webRequestSelector_) {
    auto show = webRequestSelector_;
    // A nullopt request tells the owner to take the page away.
    show(shared_from_this(), std::nullopt);
  }
}

void SGNOAuth2SignIn::post(const char* name) {
  platform::NotificationCenter::defaultCenter().post(name, shared_from_this());
}

// ---- reachability ----

void SGNOAuth2SignIn::startReachabilityCheck() {
  // A timeout of zero or less turns the watch off. An existing watch is kept, so a second start
  // does not replace it.
  if (networkLossTimeoutInterval_ <= 0 || reachability_ || !authorizationURL_) return;
  reachability_ = platform::Reachability::withName(authorizationURL_->host());
  if (!reachability_) return;
  // Weak, so that the watch, which this object owns, does not keep the object alive; a late
  // callback then does nothing.
  std::weak_ptr<SGNOAuth2SignIn> weak = weak_from_this();
  reachability_->setCallback([weak](platform::ReachabilityFlags flags) {
    if (auto self = weak.lock()) self->reachabilityChanged(flags);
  });
  reachability_->scheduleWithMainRunLoop();
}

// May be called repeatedly: the destructor, closeTheWindow and windowWasClosed all come here, and
// an already stopped watch is skipped.
void SGNOAuth2SignIn::stopReachabilityCheck() {
  if (networkLossTimer_) networkLossTimer_->cancel();
  networkLossTimer_.reset();
  if (reachability_) {
    reachability_->setCallback(nullptr);
    reachability_->unscheduleFromMainRunLoop();
    reachability_.reset();
  }
}

void SGNOAuth2SignIn::reachabilityChanged(platform::ReachabilityFlags flags) {
  // A network that would first need a connection to be set up counts as lost, even with the
  // reachable flag set.
  const bool reachable = (flags & platform::kReachabilityFlagsReachable) != 0 &&
                         (flags & platform::kReachabilityFlagsConnectionRequired) == 0;
  if (!reachable) {
    // A running timer is left alone, so repeated loss reports do not push the deadline back, and
    // an announced loss is not announced again. With an interval of 30 seconds, an outage of 10
    // posts nothing; one of 40 posts the loss at 30 and the return at 40.
    if (networkLossTimer_ || networkLossTimeoutInterval_ <= 0 || hasNotifiedNetworkLoss_) return;
    networkLossTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
    std::weak_ptr<SGNOAuth2SignIn> weak = weak_from_this();
    networkLossTimer_->setHandler([weak] {
      if (auto self = weak.lock()) self->networkLossTimerFired();
    });
    networkLossTimer_->start(networkLossTimeoutInterval_);
    return;
  }
  if (networkLossTimer_) networkLossTimer_->cancel();
  networkLossTimer_.reset();
  // The return is announced only if the loss was, so observers see the two notifications in pairs.
  if (hasNotifiedNetworkLoss_) {
    hasNotifiedNetworkLoss_ = false;
    post(kSGNOAuthNetworkFound);
  }
}

void SGNOAuth2SignIn::networkLossTimerFired() {
  if (networkLossTimer_) networkLossTimer_->cancel();
  networkLossTimer_.reset();
  if (hasNotifiedNetworkLoss_) return;
  hasNotifiedNetworkLoss_ = true;
  post(kSGNOAuthNetworkLost);
}

// ---- revocation and decoding ----

void SGNOAuth2SignIn::revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) {
  if (!auth) return;
  auto refresh = auth->refreshToken();
  // The provider is asked only when there is a refresh token to revoke and the authentication is
  // its own. Other authentications are just reset locally.
  if (nonEmpty(refresh) && auth->canAuthorizeNow() &&
      auth->serviceProvider() == std::optional<std::string>(kSGNOAuth2ServiceProviderZuderu)) {
    platform::URLRequest request(zuderuRevocationURL());
    request.setHTTPMethod(kPOST);
    request.setValue(std::string(kFormContentType), kContentTypeHeader);
    request.setValue(auth->userAgent(), kUserAgentHeader);
    // Encoded because the body is form data, where a raw "&" or "+" in the token would be read as
    // syntax.
    const std::string body = kRevokeBodyPrefix + SGNOAuth2Authentication::encodedOAuthValueForString(*refresh);
    auto fetcher = auth->makeFetcher(request);
    fetcher->setBodyData(platform::Data(body.begin(), body.end()));
    std::string comment = kRevokeComment;
    // The search relies on "%@" being present in kRevokeComment; without it, replace would throw
    // out_of_range.
    comment.replace(comment.find("%@"), 2, auth->userEmailValue().value_or("(null)"));
    fetcher->setComment(comment);
    // The answer is ignored: the local reset does not wait for it or depend on its success.
    fetcher->beginFetchWithCompletionHandler([](std::optional<platform::Data>, std::optional<Error>) {});
  }
  // Comes last, since the request above is built from the authentication's tokens and user fields.
  auth->reset();
}

// Decodes groups of four characters into three bytes and cuts off the excess. Bytes outside ASCII
// give nullopt; other unknown characters count as zero, so a result does not prove that the input
// was well formed.
std::optional<platform::Data> SGNOAuth2SignIn::decodeWebSafeBase64(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  const std::size_t n = text.size();
  // Counted after the padding is removed. For "QUI", n is 3 and outLength is 2: the loop writes
  // the bytes 0x41 0x42 0x00, and the final resize leaves "AB".
  const std::size_t outLength = n * 3 / 4;
  platform::Data out;
  // The three extra bytes leave room for the last group, which is written whole before the resize.
  out.reserve(outLength + 3);
  for (std::size_t i = 0; i < n; i += 4) {
    unsigned group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // A missing character of the last group counts as "A" (zero).
      group = (group << 6) | (i + j < n ? sextet(static_cast<unsigned char>(text[i + j])) : 0);
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>((group >> 8) & 0xff));
    out.push_back(static_cast<std::uint8_t>(group & 0xff));
  }
  out.resize(outLength);
  return out;
}

}  // namespace signin
