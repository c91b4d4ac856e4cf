// The sign-in's password store over the platform keychain: one string password per (service, account)
// generic-password item with the generic attribute "OAuth", and the three operations that keep one
// OAuth 2 authentication as its persistence string (class operations of SGNOAuth2ViewControllerTouch).
//
// Ownership: one process-wide default store (`defaultKeychain`, replaceable). Threads: any; calls run
// synchronously. Failures: NO / nothing plus an error of domain "com.zuderu.SGNOAuthKeychain" whose code
// is the keychain status (-25300 not found, ...) or -1301 for a missing argument; saving an
// authentication that cannot authorise gives "com.zuderu.SGNOAuth2" -1003. Passwords are never logged;
// the platform keychain keeps them sealed.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/net/http_cookie.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/view_controller.h"
#include "platform/webkit/web_view.h"
#include "signin/oauth/oauth2_authentication.h"
#include "signin/oauth/oauth2_signin.h"

namespace signin {

inline constexpr const char* kSGNOAuthKeychainErrorDomain = "com.zuderu.SGNOAuthKeychain";
inline constexpr std::int64_t kSGNOAuthKeychainErrorBadArguments = -1301;
inline constexpr const char* kSGNOAuth2KeychainAccount = "OAuth";

class SGNOAuth2Keychain {
 public:
  // Over `keychain`, or the application's keychain (taken at each call) when none is given.
  explicit SGNOAuth2Keychain(std::optional<platform::Keychain> keychain = std::nullopt);
  // The three operations may be replaced by a derived store (tests make one of them fail there).
  virtual ~SGNOAuth2Keychain() = default;

  static std::shared_ptr<SGNOAuth2Keychain> defaultKeychain();
  // Null goes back to a store over the application's keychain.
  static void setDefaultKeychain(std::shared_ptr<SGNOAuth2Keychain> keychain);

  static platform::KeychainAttributes keychainQueryForService(const std::string& service, const std::string& account);
  // "com.zuderu.SGNOAuth.<service><account>".
  std::string keyForService(const std::string& service, const std::string& account) const;

  virtual std::optional<std::string> passwordForService(const std::string& service, const std::string& account,
                                                        platform::Error* error = nullptr) const;
  [[nodiscard]] virtual bool removePasswordForService(const std::string& service, const std::string& account,
                                                      platform::Error* error = nullptr) const;
  // Replaces the item's password in place (or adds the item), so a failed write keeps the earlier
  // password. An empty password removes the item and reports -1301.
  [[nodiscard]] virtual bool setPassword(const std::string& password, const std::string& service,
                                         const std::optional<std::string>& accessibility, const std::string& account,
                                         platform::Error* error = nullptr) const;

 private:
  platform::Keychain keychain() const;
  std::optional<platform::Keychain> keychain_;
};

// The class that supplies the provider's endpoints for stored authentications and revokes them.
class SGNOAuth2SignInClass {
 public:
  virtual ~SGNOAuth2SignInClass() = default;
  virtual std::optional<platform::URL> zuderuTokenURL() const;
  virtual std::optional<platform::URL> zuderuAuthorizationURL() const;
  virtual std::string nativeClientRedirectURI() const;
  virtual void revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth) const;
};

inline constexpr const char* kSGNOAuth2CookiesWillSwapOut = "kSGNOAuth2CookiesWillSwapOut";
inline constexpr const char* kSGNOAuth2CookiesDidSwapIn = "kSGNOAuth2CookiesDidSwapIn";
inline constexpr const char* kSGNOAuth2WebViewStartedLoading = "kSGNOAuth2WebViewStartedLoading";
inline constexpr const char* kSGNOAuth2WebViewStoppedLoading = "kSGNOAuth2WebViewStoppedLoading";
inline constexpr const char* kSGNOAuth2WebViewKey = "kSGNOAuth2WebViewKey";
inline constexpr const char* kSGNOAuth2WebViewStopKindKey = "kSGNOAuth2WebViewStopKindKey";
// Device clocks before this (2011-01-01 00:00:00 UTC) cannot pass the provider's TLS and token checks.
inline constexpr double kSGNOAuth2EarliestPlausibleClock = 1293840000;

// The embedded OAuth 2 view controller: one OAuth 2 sign-in in a web view of its own, pushed onto a
// navigation controller. It shows the pages the sign-in asks for, passes navigations and page titles
// to it, swaps the shared cookie storage so the sign-in pages see only their own cookies, saves the
// tokens to the keychain under its item name, and reports the end once. Its class operations keep one
// authentication in the keychain. Main thread only.
class SGNOAuth2ViewControllerTouch : public platform::ViewController, public platform::WebViewDelegate {
 public:
  // selector(controller, authentication, error), and the closure of the same shape.
  using CompletionHandler = std::function<void(SGNOAuth2ViewControllerTouch&, const std::shared_ptr<SGNOAuth2Authentication>&,
                                               const std::optional<platform::Error>&)>;

  // A standard provider authentication for the scope, against the sign-in class's authorisation URL.
  static std::shared_ptr<SGNOAuth2ViewControllerTouch> controllerWithScope(
      std::optional<std::string> scope, std::optional<std::string> clientID, std::optional<std::string> clientSecret,
      std::optional<std::string> keychainItemName, CompletionHandler finishedSelector, CompletionHandler completionHandler = {});
  static std::shared_ptr<SGNOAuth2ViewControllerTouch> controllerWithAuthentication(
      std::shared_ptr<SGNOAuth2Authentication> authentication, std::optional<platform::URL> authorizationURL,
      std::optional<std::string> keychainItemName, CompletionHandler finishedSelector, CompletionHandler completionHandler = {});
  ~SGNOAuth2ViewControllerTouch() override;

  static std::string authNibName() { return "SGNOAuth2ViewTouch"; }

  const std::shared_ptr<SGNOAuth2SignIn>& signIn() const { return signIn_; }
  std::shared_ptr<SGNOAuth2Authentication> authentication() const { return signIn_->authentication(); }
  std::shared_ptr<platform::WebView> webView() const { return webView_; }
  std::shared_ptr<platform::Button> backButton() const { return backButton_; }
  std::shared_ptr<platform::Button> forwardButton() const { return forwardButton_; }
  std::shared_ptr<platform::ActivityIndicatorView> initialActivityIndicator() const { return indicator_; }
  const std::optional<platform::URLRequest>& request() const { return request_; }
  const std::optional<std::string>& keychainItemName() const { return keychainItemName_; }
  void setKeychainItemAccessibility(std::optional<std::string> accessibility) { accessibility_ = std::move(accessibility); }
  void setInitialHTMLString(std::optional<std::string> html) { initialHTML_ = std::move(html); }
  bool showsInitialActivityIndicator() const { return showsIndicator_ == 1 || (showsIndicator_ == 0 && !initialHTML_); }
  void setShowsInitialActivityIndicator(bool shows) { showsIndicator_ = shows ? 1 : -1; }
  void setPopViewBlock(std::function<void()> block) { popViewBlock_ = std::move(block); }
  void setNetworkLossTimeoutInterval(double seconds) { signIn_->setNetworkLossTimeoutInterval(seconds); }
  platform::Value userData;
  std::optional<platform::Dictionary> properties;
  void setProperty(const std::string& key, platform::Value value);

  void cancelSigningIn();

  void loadView() override;
  void viewWillAppear(bool animated) override;
  void viewDidAppear(bool animated) override;
  void viewWillDisappear(bool animated) override;
  void viewDidLayoutSubviews() override;

  bool shouldStartLoadWithRequest(platform::WebView&, const platform::URLRequest&, platform::WebViewNavigationType) override;
  void webViewDidStartLoad(platform::WebView&) override;
  void webViewDidFinishLoad(platform::WebView&) override;
  void didFailLoadWithError(platform::WebView&, const platform::Error&) override;

  // ---- keychain class operations ----
  // Always an authentication (without tokens when nothing is stored); the error tells why nothing loaded.
  static std::shared_ptr<SGNOAuth2Authentication> authForZuderuFromKeychainForName(
      const std::string& keychainItemName, std::optional<std::string> clientID, std::optional<std::string> clientSecret,
      platform::Error* error = nullptr);
  // Clears the access token and merges the stored item; YES when one was found.
  static bool authorizeFromKeychainForName(const std::string& keychainItemName,
                                           const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                           platform::Error* error = nullptr);
  static bool removeAuthFromKeychainForName(const std::string& keychainItemName);
  // Without an accessibility: "after first unlock, this device only". An authentication that cannot
  // authorise removes the item and reports -1003.
  static bool saveParamsToKeychainForName(const std::string& keychainItemName,
                                          const std::optional<std::string>& accessibility,
                                          const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                          platform::Error* error = nullptr);
  static bool saveParamsToKeychainForName(const std::string& keychainItemName,
                                          const std::shared_ptr<SGNOAuth2Authentication>& auth) {
    return saveParamsToKeychainForName(keychainItemName, std::nullopt, auth, nullptr);
  }

  static std::shared_ptr<SGNOAuth2SignInClass> signInClass();
  // Null goes back to the OAuth 2 sign-in controller's endpoints.
  static void setSignInClass(std::shared_ptr<SGNOAuth2SignInClass> signInClass);
  static void revokeTokenForZuderuAuthentication(const std::shared_ptr<SGNOAuth2Authentication>& auth);

 private:
  SGNOAuth2ViewControllerTouch() = default;
  void signInDisplayRequest(const std::optional<platform::URLRequest>& request);
  void signInFinished(const std::shared_ptr<SGNOAuth2Authentication>& auth, const std::optional<platform::Error>& error);
  void popView();
  void updateButtons();
  void announceLoading(bool loading, const char* stopKind);
  static std::vector<platform::HTTPCookie> swapBrowserCookies(const std::vector<platform::HTTPCookie>& cookies);

  std::shared_ptr<SGNOAuth2SignIn> signIn_;
  std::shared_ptr<platform::WebView> webView_;
  std::shared_ptr<platform::Button> backButton_, forwardButton_;
  std::shared_ptr<platform::View> navButtonsView_;
  std::shared_ptr<platform::ActivityIndicatorView> indicator_;
  std::optional<platform::URLRequest> request_;
  std::optional<std::string> keychainItemName_;
  std::optional<std::string> accessibility_;
  std::optional<std::string> initialHTML_;
  int showsIndicator_ = 0;
  std::function<void()> popViewBlock_;
  CompletionHandler finishedSelector_;
  CompletionHandler completionHandler_;
  bool viewShown_ = false, viewAppeared_ = false, loadingAnnounced_ = false, finished_ = false;
  bool finalRedirect_ = false, dismissedSelf_ = false;
  std::optional<platform::HTTPCookieAcceptPolicy> savedPolicy_;
  std::vector<platform::HTTPCookie> systemCookies_, signInCookies_;
};

}  // namespace signin
