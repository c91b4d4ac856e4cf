// SGNOAuth2SignIn: one OAuth 2 authorisation-code sign-in without a view of its own. It builds the
// authorisation request and hands it to its delegate to show, watches what the shown pages do (a
// redirect to the redirect URI, or a page title carrying the answer), exchanges the code through the
// authentication object, completes the user's identity from the id token or the user-information
// endpoint, watches reachability of the authorisation host while the page shows, and reports the end
// once. Its class operations carry the provider's endpoints, the standard authentication, revocation
// and the web-safe base64 decoder.
//
// Ownership: held by its driver (the embedded view controller or a test); a running fetch keeps it
// alive. The delegate callbacks are kept until the sign-in finishes or is cancelled.
// Threads: main thread only; fetch callbacks arrive on the fetchers' callback queue (main unless the
// fetcher service sets another), reachability and the network-loss timer on the main queue.
// Failures: the final callback gets -1000 (window closed), -1001 (answer without a code, with the
// provider's "error" text), "com.zuderu.HTTPStatus" -1 (exchange did not start) or the fetch errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/fetcher/session_fetcher.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/error.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "platform/reachability/reachability.h"
#include "signin/oauth/oauth2_authentication.h"

namespace signin {

inline constexpr const char* kSGNOAuth2UserSignedIn = "kSGNOAuth2UserSignedIn";
inline constexpr const char* kSGNOAuthNetworkLost = "kSGNOAuthNetworkLost";
inline constexpr const char* kSGNOAuthNetworkFound = "kSGNOAuthNetworkFound";
inline constexpr const char* kSGNOAuth2NativeClientRedirectURI = "urn:ietf:wg:oauth:2.0:oob";

class SGNOAuth2SignIn : public std::enable_shared_from_this<SGNOAuth2SignIn> {
 public:
  using Error = platform::Error;
  // selector(signIn, request): show the request; nothing: close the window.
  using WebRequestSelector =
      std::function<void(const std::shared_ptr<SGNOAuth2SignIn>&, const std::optional<platform::URLRequest>&)>;
  // selector(signIn, authentication, error), once at the end.
  using FinishedSelector = std::function<void(const std::shared_ptr<SGNOAuth2SignIn>&,
                                              const std::shared_ptr<SGNOAuth2Authentication>&, const std::optional<Error>&)>;

  static std::shared_ptr<SGNOAuth2SignIn> initWithAuthentication(std::shared_ptr<SGNOAuth2Authentication> authentication,
                                                                 std::optional<platform::URL> authorizationURL,
                                                                 WebRequestSelector webRequestSelector,
                                                                 FinishedSelector finishedSelector);
  ~SGNOAuth2SignIn();
  SGNOAuth2SignIn(const SGNOAuth2SignIn&) = delete;
  SGNOAuth2SignIn& operator=(const SGNOAuth2SignIn&) = delete;

  // ---- properties ----
  const std::shared_ptr<SGNOAuth2Authentication>& authentication() const { return authentication_; }
  const std::optional<platform::URL>& authorizationURL() const { return authorizationURL_; }
  const std::optional<platform::Dictionary>& additionalAuthorizationParameters() const { return additionalParameters_; }
  void setAdditionalAuthorizationParameters(std::optional<platform::Dictionary> parameters) {
    additionalParameters_ = std::move(parameters);
  }
  bool hasHandledCallback() const { return hasHandledCallback_; }
  const std::shared_ptr<fetcher::HFSessionFetcher>& pendingFetcher() const { return pendingFetcher_; }
  bool shouldFetchZuderuUserEmail() const { return shouldFetchZuderuUserEmail_; }
  void setShouldFetchZuderuUserEmail(bool fetch) { shouldFetchZuderuUserEmail_ = fetch; }
  bool shouldFetchZuderuUserProfile() const { return shouldFetchZuderuUserProfile_; }
  void setShouldFetchZuderuUserProfile(bool fetch) { shouldFetchZuderuUserProfile_ = fetch; }
  const std::optional<platform::Dictionary>& userProfile() const { return userProfile_; }
  double networkLossTimeoutInterval() const { return networkLossTimeoutInterval_; }
  void setNetworkLossTimeoutInterval(double seconds) { networkLossTimeoutInterval_ = seconds; }
  const platform::Value& userData() const { return userData_; }
  void setUserData(platform::Value value) { userData_ = std::move(value); }
  bool hasDelegate() const { return webRequestSelector_ != nullptr || finishedSelector_ != nullptr; }

  // ---- the sign-in ----
  // Adds the user-information scopes, shows the authorisation request and starts the reachability watch.
  bool startSigningIn();
  // Asked before each load: YES when the request is the redirect answer (do not load it).
  bool requestRedirectedToRequest(const platform::URLRequest& request);
  // Asked with each loaded page's title and address: YES when it carries the answer. Only a page of
  // the authorisation URL's origin answers, and only with the out-of-band redirect URI.
  bool titleChanged(const std::string& title, const std::optional<platform::URL>& pageURL);
  bool cookiesChanged() { return false; }
  // YES when the failing page is the authorisation page itself (the sign-in then ends with the error).
  bool loadFailedWithError(const Error& error);
  void windowWasClosed();
  void cancelSigningIn();
  void closeTheWindow();

  // ---- class operations ----
  static std::optional<platform::URL> zuderuAuthorizationURL();
  static std::optional<platform::URL> zuderuTokenURL();
  static std::optional<platform::URL> zuderuRevocationURL();
  static std::optional<platform::URL> zuderuUserInfoURL();
  static std::string nativeClientRedirectURI() { return kSGNOAuth2NativeClientRedirectURI; }
  static std::shared_ptr<SGNOAuth2Authentication> standardZuderuAuthenticationForScope(
      std::optional<std::string> scope, std::optional<std::string> clientID, std::optional<std::string> clientSecret);
  // POSTs the refresh token to the revocation endpoint (when there is one to revoke), then resets the
  // authentication. The answer is not waited for.
  static void revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth);
  // The URL-safe alphabet; not ASCII → nothing. See the definition for the rules.
  static std::optional<platform::Data> decodeWebSafeBase64(std::string_view text);
  // A fetcher for the user-information endpoint, authorised by `auth` (Bearer header), not started.
  static std::shared_ptr<fetcher::HFSessionFetcher> userInfoFetcherWithAuth(const std::shared_ptr<SGNOAuth2Authentication>& auth);
  static platform::URLRequest mutableURLRequestWithURL(const platform::URL& url, const std::string& paramString);
  // The fields of the authorisation request (none without a client identifier or redirect URI).
  platform::Dictionary parametersForWebRequest() const;

 private:
  SGNOAuth2SignIn() = default;
  void addScopeForZuderuUserInfo();
  void startWebRequest();
  void authCodeObtained();
  void authFinishedWithFetcher(const std::optional<Error>& error);
  void fetchZuderuUserInfo();
  void updateZuderuUserInfoWithData(const platform::Data& data);
  void finishSignInWithError(const std::optional<Error>& error);
  void releaseDelegate();
  void startReachabilityCheck();
  void stopReachabilityCheck();
  void reachabilityChanged(platform::ReachabilityFlags flags);
  void networkLossTimerFired();
  void post(const char* name);

  std::shared_ptr<SGNOAuth2Authentication> authentication_;
  std::optional<platform::URL> authorizationURL_;
  std::optional<platform::Dictionary> additionalParameters_;
  WebRequestSelector webRequestSelector_;
  FinishedSelector finishedSelector_;
  bool hasHandledCallback_ = false;
  std::shared_ptr<fetcher::HFSessionFetcher> pendingFetcher_;
  bool shouldFetchZuderuUserEmail_ = false;
  bool shouldFetchZuderuUserProfile_ = false;
  std::optional<platform::Dictionary> userProfile_;
  double networkLossTimeoutInterval_ = 30.0;
  platform::Value userData_;

  std::shared_ptr<platform::Reachability> reachability_;
  std::shared_ptr<platform::DispatchTimer> networkLossTimer_;
  bool hasNotifiedNetworkLoss_ = false;
};

}  // namespace signin
