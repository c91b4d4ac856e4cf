// SGNSignIn: the process-wide sign-in object. The application sets `clientID` and the delegates, asks
// `hasAuthInKeychain`, calls `signInSilently` (or `signIn` from a screen), and reads the user's
// `profile.email` and `authentication.idToken` in the delegate's callback. It keeps the effective
// scopes, the keychain name (the fingerprint of the parameters), the current user, prefetches the
// runtime configuration, and runs the completion chain of steps (token, id token, save, verifier,
// UI delegate, delegate) for stored authorisations and for authorisation answers.
//
// Ownership: `sharedInstance` lives for the run (`create` makes one for tests); delegates are weak.
// Threads: main thread; chain steps resumed by a fetch run on its callback queue; the delegate is
// always called on the main queue. Failures: programming errors raise "NSInvalidArgumentException"
// before anything is dispatched; everything else reaches the delegate as an error of domain
// "com.zuderu.SGNSignIn", except that `signOut` answers its keychain error to the caller. A keychain
// error (-2) leaves the current user and the stored authorisation as they were: a sign-in whose request
// items or authorisation cannot be stored has not happened, nor has a sign-out whose entries stay.
// No log line or description carries a token, code or verifier.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/fetcher/session_fetcher_service.h"
#include "platform/foundation/error.h"
#include "platform/uikit/view_controller.h"
#include "platform/webkit/safari_view_controller.h"
#include "signin/core/authentication_session.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/internal_options.h"
#include "signin/records/records.h"
#include "signin/signin/auth_flow.h"
#include "signin/signin/runtime_config.h"
#include "signin/webview/web_view_controller.h"

namespace signin {

inline constexpr const char* kSGNSignInWillDispatchNotification = "SGNSignInWillDispatch";
inline constexpr const char* kSGNInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr std::int64_t kSGNSignInErrorCodeUnknown = -1;
inline constexpr std::int64_t kSGNSignInErrorCodeKeychain = -2;
inline constexpr std::int64_t kSGNSignInErrorCodeNoSignInHandlersInstalled = -3;
inline constexpr std::int64_t kSGNSignInErrorCodeHasNoAuthInKeychain = -4;
inline constexpr std::int64_t kSGNSignInErrorCodeCanceled = -5;

class SGNSignIn;

class SGNSignInDelegate {
 public:
  virtual ~SGNSignInDelegate() = default;
  virtual void signInDidSignInForUser(SGNSignIn& signIn, const std::shared_ptr<SGNZuderuUser>& user,
                                      const std::optional<platform::Error>& error) = 0;
  // Optional: answer true when a sign-in the provider granted is not over yet for the delegate (it still
  // exchanges the token with a server of its own): the browser's page then waits until the delegate
  // calls SGNSignIn::settleBrowserPage with how the whole sign-in ended. A sign-in that failed or was
  // cancelled is told on the page at once either way.
  virtual bool settlesBrowserPage() const { return false; }
  // Optional: answer true to be told of disconnects.
  virtual bool implementsDidDisconnect() const { return false; }
  virtual void signInDidDisconnectWithUser(SGNSignIn&, const std::shared_ptr<SGNZuderuUser>&,
                                           const std::optional<platform::Error>&) {}
};

class SGNSignInUIDelegate {
 public:
  virtual ~SGNSignInUIDelegate() = default;
  virtual bool implementsWillDispatch() const { return false; }
  virtual void signInWillDispatch(SGNSignIn&, const std::optional<platform::Error>&) {}
  virtual bool implementsPresentAndDismiss() const { return false; }
  virtual void signInPresentViewController(SGNSignIn&, const std::shared_ptr<platform::ViewController>&) {}
  virtual void signInDismissViewController(SGNSignIn&, const std::shared_ptr<platform::ViewController>&) {}
  // A UI delegate that is itself a view controller answers it here.
  virtual std::shared_ptr<platform::ViewController> delegateViewController() { return nullptr; }
};

class SGNSignIn : public std::enable_shared_from_this<SGNSignIn> {
 public:
  using Error = platform::Error;
  // Told "clientID" or "currentUser" before (prior = true) and after each change.
  using PropertyObserver = std::function<void(const std::string& key, bool prior)>;
  // The interactive authorisation (dispatch of an authorisation request); installed by the interactive
  // road. Without one an interactive sign-in reports -3.
  using InteractiveAuthorization = std::function<void(SGNSignIn&, const SGNSignInInternalOptions&)>;

  static std::shared_ptr<SGNSignIn> sharedInstance();
  static std::shared_ptr<SGNSignIn> create();

  // ---- properties ----
  const std::optional<std::string>& clientID() const { return clientID_; }
  void setClientID(std::optional<std::string> clientID);
  const std::vector<std::string>& scopes() const { return scopes_; }
  void setScopes(std::vector<std::string> scopes);
  bool shouldFetchBasicProfile() const { return shouldFetchBasicProfile_; }
  void setShouldFetchBasicProfile(bool fetch);
  const std::optional<std::string>& language() const { return language_; }
  void setLanguage(std::optional<std::string> value) { language_ = std::move(value); }
  const std::optional<std::string>& loginHint() const { return loginHint_; }
  void setLoginHint(std::optional<std::string> value) { loginHint_ = std::move(value); }
  const std::optional<std::string>& serverClientID() const { return serverClientID_; }
  void setServerClientID(std::optional<std::string> value) { serverClientID_ = std::move(value); }
  const std::optional<std::string>& openIDRealm() const { return openIDRealm_; }
  void setOpenIDRealm(std::optional<std::string> value) { openIDRealm_ = std::move(value); }
  const std::optional<std::string>& hostedDomain() const { return hostedDomain_; }
  void setHostedDomain(std::optional<std::string> domain);
  bool allowsCanOpenURL() const { return allowsCanOpenURL_; }
  void setAllowsCanOpenURL(bool allows) { allowsCanOpenURL_ = allows; }
  const std::shared_ptr<SGNZuderuUser>& currentUser() const { return currentUser_; }
  std::shared_ptr<SGNSignInDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<SGNSignInDelegate>& delegate) { delegate_ = delegate; }
  std::shared_ptr<SGNSignInUIDelegate> uiDelegate() const { return uiDelegate_.lock(); }
  void setUIDelegate(const std::shared_ptr<SGNSignInUIDelegate>& delegate) { uiDelegate_ = delegate; }
  void setPropertyObserver(PropertyObserver observer) { propertyObserver_ = std::move(observer); }
  static bool supportsCurrentUserKVO() { return true; }

  // ---- derived state ----
  const std::string& scopeString() const { return scopeString_; }
  const std::string& keychainName() const { return keychainName_; }
  const std::string& additionalParametersKeychainName() const { return additionalParametersKeychainName_; }
  const SGNSignInCallbackSchemes& callbackSchemes() const { return schemes_; }
  double lastAuthenticateTimestamp() const { return lastAuthenticateTimestamp_; }
  std::shared_ptr<SGNRuntimeConfigFetcher> runtimeConfigFetcher();

  // ---- operations ----
  bool hasAuthInKeychain();
  void signIn();
  void signInSilently();
  void signInWithOptions(const SGNSignInInternalOptions& options);
  // Purges the web sign-in's cookies and removes every keychain entry of the sign-in, the current
  // authorisation last, then clears the current user. When an entry before it could not be removed (or
  // the authorisation itself), answers keychainError() (-2) and keeps the current user: the
  // authorisation is still in the keychain, with its parameters, so the sign-out has not happened, the
  // next launch restores the session as before, and it may be tried again.
  [[nodiscard]] std::optional<Error> signOut();
  [[nodiscard]] std::optional<Error> signOutWithUser(const std::shared_ptr<SGNZuderuUser>& user);
  // Revokes the token and signs out; the delegate hears the revocation's error, or the sign-out's.
  void disconnect();
  // How a granted sign-in ended for a delegate that settles the browser's page itself (signed in, or
  // failed in its own exchange): the page still waiting says so. Does nothing when no page waits.
  static void settleBrowserPage(bool signedIn);
  void disconnectWithUser(const std::shared_ptr<SGNZuderuUser>& user);
  void setInteractiveAuthorization(InteractiveAuthorization authorization) { interactive_ = std::move(authorization); }

  // ---- screens (through the UI delegate) ----
  // At most once per sign-in: the UI delegate's will-dispatch call, then "SGNSignInWillDispatch".
  void informUIDelegateOfDispatchResult(const std::optional<Error>& error);
  void presentViewController(const std::shared_ptr<platform::ViewController>& controller);
  // A completion waits while the controller is being dismissed: every 250 ms, at most 8 times.
  void dismissViewController(const std::shared_ptr<platform::ViewController>& controller, bool animated,
                             std::function<void()> completion);

  // ---- the completion chain ----
  void maybeFetchToken(const std::shared_ptr<SGNAuthFlow>& flow, std::function<void()> fallback);
  void addDecodeIdTokenCallback(const std::shared_ptr<SGNAuthFlow>& flow);
  // With an authorisation and no error: with `toKeychain`, the authorisation is stored under the keychain
  // name first; when the keychain refuses it, the flow's error is keychainError() (-2) and nothing else
  // happens: the current user stays as it was (no notice), the stored authorisation, the saved names and
  // the additional-parameter item are untouched. Otherwise the current user is cleared and set to the
  // new user (notices for "currentUser"), and the saved names and additional parameters follow.
  void addSaveAuthCallback(const std::shared_ptr<SGNAuthFlow>& flow, bool toKeychain);
  void addClearVerifierCallback(const std::shared_ptr<SGNAuthFlow>& flow);
  void addCallUIDelegateCallback(const std::shared_ptr<SGNAuthFlow>& flow);
  void addCallDelegateCallback(const std::shared_ptr<SGNAuthFlow>& flow);
  // The chain of an accepted authorisation answer.
  void addCodeReadyCallbacks(const std::shared_ptr<SGNAuthFlow>& flow);

  // ---- interactive authorisation (dispatch and answers) ----
  // The redirect URI: the client-identifier scheme + ":/oauth2callback".
  std::string redirectURI() const;
  static std::string sdkVersionLoggingValue();
  void fetchRuntimeConfigWithHandler(std::function<void(std::shared_ptr<SGNRuntimeConfig>)> handler);
  // Whether something was dispatched or a failure reported.
  bool authenticateWithOptions(const SGNSignInInternalOptions& options, const std::shared_ptr<SGNRuntimeConfig>& config);
  std::vector<SGNAppSwitchScheme> schemesWithAppSwitchConfig(const std::optional<SGNAppSwitchConfig>& config,
                                                              bool includeWebBrowserScheme, bool includeWebViewScheme,
                                                              bool includeSafariViewControllerScheme);
  // The authorisation URL with the request's "state" and PKCE challenge beside the verifier.
  std::string oauth2URLWithParams(const platform::Dictionary& params, const std::string& verifier) const;
  std::string SSOURLOfScheme(const std::string& scheme, const std::string& verifier, const platform::Dictionary& params) const;
  bool startAuthenticationSessionWithExtraParams(platform::Dictionary params, const std::string& verifier);
  // The session's answer as a URL of the callback scheme: an answer at the loopback redirect URI the
  // request carried (the desktop browser's) becomes the callback scheme's "/oauth2callback" with the same
  // query; any other answer is the URL as it came. Nothing when it does not parse.
  std::optional<platform::URL> callbackURLOfSessionAnswer(const std::string& answer) const;
  void closeAuthenticationSession();
  bool startSafariViewControllerWithExtraParams(platform::Dictionary params, const std::string& verifier);
  void closeSafariViewControllerAnimated(bool animated, std::function<void()> completion);
  void safariViewControllerDidFinish(platform::SafariViewController& controller);
  bool openInBrowser(const std::optional<std::string>& url);
  // Presents the web-view sign-in for `url` in a navigation controller through the UI delegate.
  bool openWebViewWithURL(const std::string& url);
  const std::shared_ptr<platform::ViewController>& webViewNavigationController() const { return webViewNavigation_; }
  // The application's open-URL entry: whether the URL was the sign-in's answer.
  bool handleURL(const std::string& url, const std::string& sourceApplication, const platform::Value& annotation = {});
  static bool URLIsFromBrowser(const platform::URL& url, const std::string& sourceApplication);
  static bool URLIsFromSSO(const platform::URL& url, const std::string& sourceApplication);
  static bool URLIsFromDevicePolicy(const platform::URL& url, const std::string& sourceApplication);
  bool handleURLFromZuderuSSOApp(const platform::URL& url, bool fromSSO);
  void parseAuthURL(const platform::URL& url, bool fromSSO, const std::shared_ptr<SGNAuthFlow>& flow);
  bool handleDevicePolicyAppURL(const platform::URL& url);
  const std::shared_ptr<SGNAuthenticationSession>& authenticationSession() const { return authenticationSession_; }
  const std::shared_ptr<platform::SafariViewController>& safariViewController() const { return safariViewController_; }
  // The redirect URI the last authorisation request carried (the loopback one on the desktop).
  const std::string& dispatchedRedirectURI() const { return dispatchedRedirectURI_; }

  // ---- errors ----
  static Error errorWithCode(std::int64_t code, const std::optional<std::string>& message);
  static Error unknownError();
  static Error keychainError();
  static Error noSignInHandlersInstalledError();
  static Error canceledError();

 private:
  SGNSignIn();
  void parametersChanged();
  void setCurrentUser(std::shared_ptr<SGNZuderuUser> user);
  void clearAndAuthenticateWithOptions(const SGNSignInInternalOptions& options);
  void authenticateInteractivelyWithOptions(const SGNSignInInternalOptions& options);
  void callDelegate(const std::shared_ptr<SGNZuderuUser>& user, const std::optional<Error>& error);
  void notify(const std::string& key, bool prior);
  std::shared_ptr<fetcher::HFSessionFetcher> startFetch(const platform::URLRequest& request,
                                                       const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                       const std::string& comment,
                                                       fetcher::HFSessionFetcher::CompletionHandler handler);

  std::optional<std::string> clientID_;
  std::vector<std::string> scopes_;
  bool shouldFetchBasicProfile_ = true;
  std::optional<std::string> language_, loginHint_, serverClientID_, openIDRealm_, hostedDomain_;
  bool allowsCanOpenURL_ = false;
  std::shared_ptr<SGNZuderuUser> currentUser_;
  std::weak_ptr<SGNSignInDelegate> delegate_;
  std::weak_ptr<SGNSignInUIDelegate> uiDelegate_;
  PropertyObserver propertyObserver_;

  SGNSignInCallbackSchemes schemes_{std::nullopt};
  std::string scopeString_;
  std::string keychainName_;
  std::string additionalParametersKeychainName_;
  double lastAuthenticateTimestamp_ = 0;
  std::shared_ptr<SGNRuntimeConfigFetcher> configFetcher_;
  bool uiDelegateDispatchCalled_ = false;
  InteractiveAuthorization interactive_;
  void finishWithKeychainError();
  void failDispatch(const Error& error);
  // Makes the request's state and PKCE verifier and stores both; false when the keychain refused.
  bool storeRequestBinding();

  std::shared_ptr<SGNAuthenticationSession> authenticationSession_;
  std::shared_ptr<platform::SafariViewController> safariViewController_;
  std::shared_ptr<platform::SafariViewControllerDelegate> safariDelegate_;
  std::shared_ptr<SGNSignInWebViewControllerDelegate> webViewDelegate_;
  std::shared_ptr<platform::ViewController> webViewNavigation_;
  std::string dispatchedRedirectURI_;
  // The service of token fetches started off the main thread (its queue is "SGNSignIn").
  std::shared_ptr<fetcher::HFSessionFetcherService> offMainService_;
};

}  // namespace signin
