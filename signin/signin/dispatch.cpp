// The interactive road of SGNSignIn: choosing the way to ask for authorisation, building the request
// addresses, and taking the answers back.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <string_view>

#include "net/fetcher/url_arguments.h"
#include "platform/dispatch/queue.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "signin/core/settings.h"
#include "signin/emm/emm_error_handler.h"
#include "signin/oauth/oauth2_signin.h"
#include "signin/records/keychain_state.h"
#include "signin/signin/sign_in.h"
#include "platform/uikit/navigation.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kCallbackPath = "/oauth2callback";
constexpr const char* kSSOResponsePath = "/sso/v1/tokenResponse";
constexpr const char* kDevicePolicyPath = "/emmcallback";
constexpr const char* kAuthorizationPath = "/o/oauth2/v2/auth";
// Entries are matched as prefixes. The web-view delegate borrows entry 1 as its source name, so
// that index must keep holding a browser prefix.
constexpr const char* kBrowserSourcePrefixes[] = {"com.zuderu.chrome.ios", "com.apple.mobilesafari"};
constexpr const char* kSafariViewService = "com.apple.SafariViewService";
// This prefix also covers the Chrome and Device Policy names in this list of constants, so the
// source alone does not tell the three kinds of answer apart; the URL path does.
constexpr const char* kSSOSourcePrefix = "com.zuderu.";
constexpr const char* kDevicePolicySourcePrefix = "com.zuderu.DevicePolicy";
constexpr const char* kLoggingPrefix = "sgn-";
constexpr const char* kDisplayNameKey = "CFBundleDisplayName";
constexpr const char* kProtocolVersionOne = "1";
constexpr std::int64_t kSSOCanceledCode = -216414002;
constexpr int kStateBytes = 16;
// 32 bytes are 256 bits, which base64url turns into 43 characters, the shortest code verifier PKCE
// accepts. Lowering this number would make the verifier too short. The 16 state bytes become 22
// characters.
constexpr int kCodeVerifierBytes = 32;
constexpr int kManagedDeviceMajorVersion = 9;

// Collects bytes in a bit buffer and emits a character for each full group of 6 bits. Old high
// bits are never masked off: they fall out of the unsigned value or are cut by the & 63. For the
// single byte 0xFF the loop emits index 63, "_", and leaves 2 bits; the tail emits index 48, "w",
// giving "_w".
std::string base64url(const unsigned char* bytes, std::size_t length) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value = (value << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      out += alphabet[(value >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // Two or four bits can be left over; they are filled up with zero bits on the right. No "="
  // padding is added, as the PKCE encoding demands.
  if (bits > 0) out += alphabet[(value << (6 - bits)) & 63];
  return out;
}

// Gives nothing when the random source fails, so an unfilled buffer is never encoded.
// storeRequestBinding turns that into a failed dispatch.
std::optional<std::string> randomToken(int bytes) {
  std::vector<unsigned char> buffer(static_cast<std::size_t>(bytes));
  if (RAND_bytes(buffer.data(), bytes) != 1) return std::nullopt;
  return base64url(buffer.data(), buffer.size());
}

// The hash is taken over the verifier's text, not over the random bytes behind it, because the
// token endpoint receives the text and hashes that for the S256 method.
std::string codeChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

// Uniform in [0, 1): the largest value, 4294967295, still gives less than 1, and 0x80000000 gives
// 0.5. If the random source fails the value stays 0, which passes every positive rate and fails a
// rate of 0.
double appSwitchRandomNumber() {
  std::uint32_t value = 0;
  unsigned char bytes[4];
  if (RAND_bytes(bytes, 4) == 1) std::memcpy(&value, bytes, sizeof value);
  return static_cast<double>(value) * (1.0 / 4294967296.0);
}

// The desktop browser's answer at the loopback address, read on the receiver's thread from the answer
// and the state of the request in flight alone. Any local process can reach that address: an answer
// without the request's state is not this sign-in's, and the receiver keeps waiting for the right one.
// The page the browser then shows says what the answer says; for a code, whose exchange is still to
// come, it waits until the delegate hears how the sign-in ended (callDelegate settles it).
platform::LoopbackVerdict loopbackVerdict(const std::string& answer, const std::string& state) {
  std::string_view address(answer);
  // The fragment goes first, so that a "?" inside it is not taken for the start of the query.
  // Without a "#", find gives npos and the whole address stays.
  address = address.substr(0, address.find('#'));
  const auto mark = address.find('?');
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : address.substr(mark + 1);
  const Dictionary arguments = fetcher::hf_dictionaryWithHttpArgumentsString(query);
  const Value& answered = arguments.get("state");
  // An empty expected state matches nothing, not even an answer with an empty state.
  // startAuthenticationSessionWithExtraParams passes an empty one when the keychain gives no state
  // back.
  if (state.empty() || !answered.isString() || answered.asString() != state) return platform::LoopbackVerdict::NotAwaited;
  // The code is looked at before the error, in the same order as parseAuthURL, so the page and the
  // sign-in agree on an answer that carries both.
  if (!arguments.get("code").stringValue().empty()) return platform::LoopbackVerdict::Pending;
  if (arguments.get("error").stringValue() == "access_denied") return platform::LoopbackVerdict::AccessDenied;
  return platform::LoopbackVerdict::Failed;
}

// Keys and values escaped once (values as their text).
std::string formEncoded(const Dictionary& params) {
  Dictionary texts;
  for (const auto& [key, value] : params) texts.set(key, Value(value.stringValue()));
  return fetcher::hf_httpArgumentsString(texts);
}

class SafariDelegate final : public platform::SafariViewControllerDelegate {
 public:
  // Held weakly because the sign-in owns this delegate through safariDelegate_; a strong pointer
  // back would keep both alive for good.
  explicit SafariDelegate(std::weak_ptr<SGNSignIn> signIn) : signIn_(std::move(signIn)) {}
  void safariViewControllerDidFinish(platform::SafariViewController& controller) override {
    if (auto signIn = signIn_.lock()) signIn->safariViewControllerDidFinish(controller);
  }

 private:
  std::weak_ptr<SGNSignIn> signIn_;
};

// The sign-in's side of the web-view sign-in.
class WebViewDelegate final : public SGNSignInWebViewControllerDelegate {
 public:
  // Weak for the same reason as in SafariDelegate: the sign-in keeps this object in
  // webViewDelegate_.
  explicit WebViewDelegate(std::weak_ptr<SGNSignIn> signIn) : signIn_(std::move(signIn)) {}
  bool shouldTreatURLAsAuthResponse(SGNSignInWebViewController&, const platform::URL& url) override {
    auto signIn = signIn_.lock();
    return signIn && signIn->callbackSchemes().URLSchemeIsCallbackScheme(url) &&
           SGNSignIn::URLIsFromBrowser(url, kBrowserSourcePrefixes[1]);
  }
  bool shouldKeepLSOCookiesForAuthResponseURL(SGNSignInWebViewController&, const platform::URL& url) override {
    // Cookies are kept just for an answer with a non-empty code; an error answer or a cancelled
    // page does not keep them.
    return !fetcher::hf_dictionaryWithHttpArgumentsString(url.query().value_or("")).get("code").stringValue().empty();
  }
  void signInWebViewControllerNeedsDismissing(SGNSignInWebViewController&) override {
    if (auto signIn = signIn_.lock()) signIn->dismissViewController(signIn->webViewNavigationController(), true, nullptr);
  }
  void signInWebViewControllerDidComplete(SGNSignInWebViewController&, const std::optional<platform::URL>& url,
                                          const std::optional<platform::Error>& error) override {
    auto signIn = signIn_.lock();
    if (!signIn) return;
    // An address takes precedence over an error. It goes through handleURL with the same source
    // name that shouldTreatURLAsAuthResponse tested, so it takes the browser road with its state
    // check.
    if (url) {
      (void)signIn->handleURL(url->absoluteString(), kBrowserSourcePrefixes[1]);
      return;
    }
    auto delegate = signIn->delegate();
    if (!delegate || !error) return;
    if (error->code == kSGNSignInWebViewControllerErrorCodeLoadFailed) {
      delegate->signInDidSignInForUser(*signIn, nullptr, SGNSignIn::unknownError());
    } else if (error->code == kSGNSignInWebViewControllerErrorCodeCanceled) {
      delegate->signInDidSignInForUser(*signIn, nullptr, SGNSignIn::canceledError());
    }
  }

 private:
  std::weak_ptr<SGNSignIn> signIn_;
};

}  // namespace

// An address that does not parse gives false before anything is created or shown. The delegate is
// made once and reused by later web views; weak_from_this needs the sign-in to be owned by a
// shared pointer.
bool SGNSignIn::openWebViewWithURL(const std::string& address) {
  auto url = platform::URL::URLWithString(address);
  if (!url) return false;
  if (!webViewDelegate_) webViewDelegate_ = std::make_shared<WebViewDelegate>(weak_from_this());
  auto controller = SGNSignInWebViewController::initWithURL(*url, webViewDelegate_);
  webViewNavigation_ = std::make_shared<platform::NavigationController>(controller);
  presentViewController(webViewNavigation_);
  return true;
}

// One slash and no host: the scheme "abc" gives "abc:/oauth2callback". The path has to stay the
// one URLIsFromBrowser compares with, or answers would no longer be recognised.
std::string SGNSignIn::redirectURI() const {
  return schemes_.clientIdentifierScheme().value_or("") + ":" + kCallbackPath;
}

std::string SGNSignIn::sdkVersionLoggingValue() { return std::string(kLoggingPrefix) + kSGNSDKVersion; }

// A failed fetch is not passed on as an error: the handler gets the default configuration instead,
// so a sign-in can go on without the network answer.
void SGNSignIn::fetchRuntimeConfigWithHandler(std::function<void(std::shared_ptr<SGNRuntimeConfig>)> handler) {
  runtimeConfigFetcher()->fetchWithCompletionHandler(
      [handler = std::move(handler)](std::shared_ptr<SGNRuntimeConfig> config, std::optional<platform::Error>) {
        handler(config ? config : SGNRuntimeConfig::defaultConfig());
      });
}

// Walks the configured schemes in order of preference and returns the ones to try. First-party
// apps may be followed by one scheme of another kind, which ends the list. For app A, app B,
// browser, with each passing the filters, all three come back when allowsCanOpenURL_ is off; when
// it is on and B alone can be opened, the result is just B.
std::vector<SGNAppSwitchScheme> SGNSignIn::schemesWithAppSwitchConfig(const std::optional<SGNAppSwitchConfig>& config,
                                                                      bool includeWebBrowserScheme, bool includeWebViewScheme,
                                                                      bool includeSafariViewControllerScheme) {
  std::vector<SGNAppSwitchScheme> chosen;
  if (!config || !config->schemes()) return chosen;
  for (const auto& scheme : *config->schemes()) {
    if (scheme.isWebBrowserScheme() && !includeWebBrowserScheme) continue;
    if (scheme.isWebViewScheme() && !includeWebViewScheme) continue;
    if (scheme.isSafariViewControllerScheme() && !includeSafariViewControllerScheme) continue;
    // Authentication sessions share the Safari view controller's permission flag and also need
    // support from the platform.
    if (scheme.isAuthenticationSessionScheme() &&
        (!includeSafariViewControllerScheme || !platform::AuthenticationSession::isAvailable())) {
      continue;
    }
    // A missing protocol version compares unequal to "1" and is skipped too. A hosted domain rules
    // the apps out because SSOURLOfScheme has no argument for it, while oauth2URLWithParams sends
    // it as "hd".
    if (scheme.isFirstPartyApp() && (scheme.protocolVersion() != std::optional<std::string>(kProtocolVersionOne) || hostedDomain_)) {
      continue;
    }
    // Each scheme draws its own number. A rate of 0.25 lets about a quarter of the attempts
    // through, 1 lets all through, 0 none, and a missing rate skips the draw.
    if (scheme.rate() && !(appSwitchRandomNumber() < *scheme.rate())) continue;
    // Web schemes need no installed app, so the first one that passes is the last resort and
    // nothing after it is considered.
    if (!scheme.isFirstPartyApp()) {
      chosen.push_back(scheme);
      break;
    }
    if (allowsCanOpenURL_) {
      if (platform::Application::shared()->canOpenURL(scheme.scheme().value_or("") + "://")) {
        chosen.push_back(scheme);
        break;
      }
      continue;
    }
    // Here the app's presence is still unknown, so the walk goes on to collect fallbacks;
    // authenticateWithOptions tests each app with its full address.
    chosen.push_back(scheme);
  }
  return chosen;
}

// Both tokens are drawn before either is saved, so a failing random source writes nothing. They
// must be stored before an authorisation address is built, since oauth2URLWithParams reads them
// back from the keychain. A false result may leave the state saved without its code verifier.
bool SGNSignIn::storeRequestBinding() {
  auto state = randomToken(kStateBytes);
  auto codeVerifier = randomToken(kCodeVerifierBytes);
  return state && codeVerifier && SGNSignInKeychainState::save(*state, kSGNStateKeychainName) &&
         SGNSignInKeychainState::save(*codeVerifier, kSGNCodeVerifierKeychainName);
}

// Picks the candidates, stores what the answer will be checked against, then starts the first way
// that works. False means nothing was started and nobody was told, so the caller may try something
// else. True means the attempt was dealt with here, which includes failures already reported
// through failDispatch.
bool SGNSignIn::authenticateWithOptions(const SGNSignInInternalOptions& options, const std::shared_ptr<SGNRuntimeConfig>& config) {
  const auto candidates = schemesWithAppSwitchConfig(config ? config->appSwitch() : std::nullopt, options.allowsBrowser(),
                                                     options.allowsWebView(), options.allowsSafariViewController());
  // Tested before the keychain is written, so returning false here leaves the stored request as it
  // was.
  if (candidates.empty()) return false;
  if (!SGNSignInKeychainState::generateVerifier() || !storeRequestBinding()) {
    finishWithKeychainError();
    return true;
  }
  auto verifier = SGNSignInKeychainState::stringFromKeychain(kSGNVerifierKeychainName);
  if (!verifier) {
    finishWithKeychainError();
    return true;
  }
  std::optional<std::string> support;
  // atoi reads the leading number, so "12.4" counts as 12 and a text without one as 0. Below
  // version 9 the support value stays empty.
  if (config && std::atoi(platform::DeviceInfo::current().systemVersion.c_str()) >= kManagedDeviceMajorVersion) {
    support = config->emmSupport();
  }
  // Must be done before anything opens: handleURLFromZuderuSSOApp refuses an answer when the
  // fingerprint does not match, and reads the support value back for the token request.
  if (!SGNSignInKeychainState::saveFingerprint(keychainName_) || !SGNSignInKeychainState::saveEMMSupport(support)) {
    finishWithKeychainError();
    return true;
  }
  const Dictionary params =
      SGNAuthentication::parametersWithParameters(options.extraParams(), support, false).value_or(Dictionary());
  // Session, Safari view, browser and web view each end the loop with true. A first-party app that
  // cannot be opened is the one case that moves on to the next candidate.
  for (const auto& scheme : candidates) {
    if (scheme.isAuthenticationSessionScheme()) {
      if (!startAuthenticationSessionWithExtraParams(params, *verifier)) {
        failDispatch(unknownError());
      } else {
        informUIDelegateOfDispatchResult(std::nullopt);
      }
      return true;
    }
    if (scheme.isSafariViewControllerScheme()) {
      (void)startSafariViewControllerWithExtraParams(params, *verifier);
      return true;
    }
    if (scheme.isWebBrowserScheme()) {
      (void)openInBrowser(oauth2URLWithParams(params, *verifier));
      return true;
    }
    if (scheme.isWebViewScheme()) {
      // Set before the address is built, because oauth2URLWithParams reads it; parseAuthURL later
      // sends the same value with the code.
      dispatchedRedirectURI_ = redirectURI();
      (void)openWebViewWithURL(oauth2URLWithParams(params, *verifier));
      return true;
    }
    const std::string sso = SSOURLOfScheme(scheme.scheme().value_or(""), *verifier, params);
    if (platform::Application::shared()->canOpenURL(sso)) {
      platform::Application::shared()->openURL(sso);
      return true;
    }
  }
  return false;
}

void SGNSignIn::finishWithKeychainError() { failDispatch(keychainError()); }

// Two listeners hear of the failure: first the UI side, that nothing was dispatched, then the
// sign-in delegate, that the attempt ended with this error.
void SGNSignIn::failDispatch(const Error& error) {
  informUIDelegateOfDispatchResult(error);
  callDelegate(nullptr, error);
}

// Starts from the caller's parameters and sets its own on top, so an extra parameter named "scope"
// or "client_id" cannot replace the real one. It relies on storeRequestBinding having run and on
// dispatchedRedirectURI_ being settled for this request.
std::string SGNSignIn::oauth2URLWithParams(const Dictionary& params, const std::string& verifier) const {
  Dictionary query = params;
  if (language_) query.set("hl", Value(*language_));
  query.set("client_id", Value(clientID_.value_or("")));
  // OAuth 2 wants the token request to repeat this exact address, so parseAuthURL makes the same
  // choice between the two values. Change them together.
  query.set("redirect_uri", Value(dispatchedRedirectURI_.empty() ? redirectURI() : dispatchedRedirectURI_));
  query.set("scope", Value(scopeString_));
  query.set("response_type", Value("code"));
  query.set("gpsdk", Value(sdkVersionLoggingValue()));
  query.set("verifier", Value(verifier));
  if (loginHint_) query.set("login_hint", Value(*loginHint_));
  if (serverClientID_) query.set("audience", Value(*serverClientID_));
  if (hostedDomain_) query.set("hd", Value(*hostedDomain_));
  // The standard bindings beside the verifier: a one-time state and the PKCE challenge.
  if (auto state = SGNSignInKeychainState::stringFromKeychain(kSGNStateKeychainName)) query.set("state", Value(*state));
  // The challenge goes out here and the verifier itself later, as "code_verifier" in the token
  // request.
  if (auto codeVerifier = SGNSignInKeychainState::stringFromKeychain(kSGNCodeVerifierKeychainName)) {
    query.set("code_challenge", Value(codeChallenge(*codeVerifier)));
    query.set("code_challenge_method", Value("S256"));
  }
  return SGNSignInPreferences::zuderuAuthorizationURL() + kAuthorizationPath + "?" + formEncoded(query);
}

// Builds the request to a first-party app, with its own short argument names. It carries no state
// and no code challenge; accordingly the answer road checks the state and adds the code verifier
// just for answers that did not come from such an app.
std::string SGNSignIn::SSOURLOfScheme(const std::string& scheme, const std::string& verifier, const Dictionary& params) const {
  Dictionary query = params;
  query.set("s", Value(scopeString_));
  query.set("cbci", Value("YES"));
  if (language_) query.set("hl", Value(*language_));
  query.set("ci", Value(clientID_.value_or("")));
  query.set("gpsdk", Value(sdkVersionLoggingValue()));
  auto bundle = platform::Bundle::mainBundle();
  Value name = bundle->objectForInfoDictionaryKey(kDisplayNameKey);
  if (name.isString() && !name.asString().empty()) query.set("app", name);
  query.set("ver", Value(verifier));
  if (serverClientID_) {
    Dictionary extra{{"audience", Value("server:client_id:" + *serverClientID_)}};
    // The nested arguments are encoded, escaped once more as a whole, and escaped again with the
    // outer query. The client ID is thus escaped three times in the final address; dropping a
    // layer would change what the receiving app decodes.
    query.set("extra", Value(fetcher::hf_stringByEscapingForURLArgument(formEncoded(extra))));
  }
  return scheme + "://api/sso/v1/getTokens?" + formEncoded(query);
}

// Closes an earlier session, settles the redirect address, builds the request and starts the new
// session. It returns false when the session cannot be made or started and leaves the reporting to
// authenticateWithOptions.
bool SGNSignIn::startAuthenticationSessionWithExtraParams(Dictionary params, const std::string& verifier) {
  closeAuthenticationSession();
  params.set("gidas", Value("1"));
  // On the desktop the browser answers on a loopback address opened before the address is built.
  dispatchedRedirectURI_ = platform::AuthenticationSession::loopbackRedirectURI().value_or(redirectURI());
  const std::string url = oauth2URLWithParams(params, verifier);
  std::weak_ptr<SGNSignIn> weak = weak_from_this();
  // The completion has to know which session it belongs to, but is written before that session
  // exists; the holder is filled right after creation. It is weak so that the session does not own
  // itself through its own completion.
  auto holder = std::make_shared<std::weak_ptr<SGNAuthenticationSession>>();
  auto session = SGNAuthenticationSession::initWithURL(
      url, schemes_.clientIdentifierScheme().value_or(""),
      [weak, holder](std::optional<std::string> callbackURL, std::optional<platform::Error> error) {
        auto self = weak.lock();
        auto session = holder->lock();
        // An answer from a session that was closed or replaced is dropped here, so it cannot end a
        // newer sign-in.
        if (!self || !session || self->authenticationSession_ != session) return;
        // Cleared before anything is reported or handled, so closeAuthenticationSession, called
        // inside handleURLFromZuderuSSOApp, finds nothing to cancel.
        self->authenticationSession_.reset();
        if (error) {
          if (error->domain == platform::kAuthenticationErrorDomain && error->code == platform::kAuthenticationErrorCanceledLogin) {
            self->callDelegate(nullptr, canceledError());
          } else {
            self->callDelegate(nullptr, *error);
          }
          return;
        }
        auto url = callbackURL ? self->callbackURLOfSessionAnswer(*callbackURL) : std::nullopt;
        // handleURLFromZuderuSSOApp tells the delegate nothing when it refuses an address, so the
        // refusal is reported here as an unknown error.
        if (!url || !self->handleURLFromZuderuSSOApp(*url, false)) self->callDelegate(nullptr, unknownError());
      });
  if (!session) return false;
  // Read now and copied into the judge, which runs on the receiver's thread and so touches neither
  // the keychain nor this object.
  const std::string state = SGNSignInKeychainState::stringFromKeychain(kSGNStateKeychainName).value_or("");
  session->setLoopbackJudge([state](const std::string& answer) { return loopbackVerdict(answer, state); });
  *holder = session;
  // Stored before start, because the completion ignores a session that is not the current one; an
  // answer during start would otherwise be lost. A failed start undoes it.
  authenticationSession_ = session;
  if (!session->start()) {
    authenticationSession_.reset();
    return false;
  }
  return true;
}

// Rewrites a loopback answer into the callback form the scheme check accepts, keeping the query.
// With the scheme "abc", the query "code=7&state=s" yields "abc:/oauth2callback?code=7&state=s"; a
// fragment is dropped.
std::optional<platform::URL> SGNSignIn::callbackURLOfSessionAnswer(const std::string& answer) const {
  auto url = platform::URL::URLWithString(answer);
  if (!url) return std::nullopt;
  const std::string scheme = schemes_.clientIdentifierScheme().value_or("");
  // No loopback address was used for this request, or there is no scheme to rewrite to, so the
  // answer passes through unchanged.
  if (dispatchedRedirectURI_.empty() || dispatchedRedirectURI_ == redirectURI() || scheme.empty()) return url;
  // On the desktop the browser's answer arrives at the loopback redirect URI of the request. Only that
  // address (scheme, host, port and path) stands for the callback scheme; anything else stays as it
  // came and is refused by the scheme check.
  auto dispatched = platform::URL::URLWithString(dispatchedRedirectURI_);
  // Scheme and host are compared without regard to case, as URLs define them; port and path must
  // match exactly.
  if (!dispatched || SGNLowercase(url->scheme()) != SGNLowercase(dispatched->scheme()) ||
      SGNLowercase(url->host()) != SGNLowercase(dispatched->host()) || url->port() != dispatched->port() ||
      url->path() != dispatched->path()) {
    return url;
  }
  std::string callback = scheme + ":" + kCallbackPath;
  if (auto query = url->query()) callback += "?" + *query;
  return platform::URL::URLWithString(callback);
}

// The member is emptied before cancel, so a completion that cancel triggers no longer finds its
// session current and reports no cancellation.
void SGNSignIn::closeAuthenticationSession() {
  if (auto session = std::move(authenticationSession_)) {
    authenticationSession_.reset();
    session->cancel();
  }
}

// Removes a Safari view that is still up, without animation, before presenting the new one. The
// "gidsvc" marker and the redirect address must be set before the address is built.
bool SGNSignIn::startSafariViewControllerWithExtraParams(Dictionary params, const std::string& verifier) {
  closeSafariViewControllerAnimated(false, nullptr);
  params.set("gidsvc", Value("1"));
  dispatchedRedirectURI_ = redirectURI();
  auto controller = std::make_shared<platform::SafariViewController>(oauth2URLWithParams(params, verifier));
  if (!safariDelegate_) safariDelegate_ = std::make_shared<SafariDelegate>(weak_from_this());
  controller->setDelegate(safariDelegate_);
  safariViewController_ = controller;
  presentViewController(controller);
  return true;
}

void SGNSignIn::safariViewControllerDidFinish(platform::SafariViewController& controller) {
  // closeSafariViewControllerAnimated empties the member first, so a finish reported by a view the
  // code closed itself does not count as the user cancelling.
  if (safariViewController_.get() != &controller) return;
  safariViewController_.reset();
  callDelegate(nullptr, canceledError());
}

// With no view open the completion runs at once, before this returns; otherwise it is handed on to
// the dismissal. Callers can put their next step in it in both cases.
void SGNSignIn::closeSafariViewControllerAnimated(bool animated, std::function<void()> completion) {
  if (auto controller = std::move(safariViewController_)) {
    safariViewController_.reset();
    dismissViewController(controller, animated, std::move(completion));
    return;
  }
  if (completion) completion();
}

bool SGNSignIn::openInBrowser(const std::optional<std::string>& url) {
  if (!url) {
    failDispatch(unknownError());
    return false;
  }
  auto application = platform::Application::shared();
  if (!application->canOpenURL(*url)) {
    failDispatch(noSignInHandlersInstalledError());
  } else {
    informUIDelegateOfDispatchResult(std::nullopt);
  }
  bool opened = false;
  application->openURL(*url, {}, [&opened](bool success) { opened = success; });
  return opened;
}

// ---- answers ----

bool SGNSignIn::URLIsFromBrowser(const platform::URL& url, const std::string& source) {
  // The view service must match exactly, while browsers match by prefix, so a name that extends
  // "com.apple.mobilesafari" passes too. The path is required in either case.
  bool fromBrowser = source == kSafariViewService;
  for (const char* prefix : kBrowserSourcePrefixes) fromBrowser = fromBrowser || source.starts_with(prefix);
  return fromBrowser && url.path() == kCallbackPath;
}

bool SGNSignIn::URLIsFromSSO(const platform::URL& url, const std::string& source) {
  return source.starts_with(kSSOSourcePrefix) && url.path() == kSSOResponsePath;
}

bool SGNSignIn::URLIsFromDevicePolicy(const platform::URL& url, const std::string& source) {
  return source.starts_with(kDevicePolicySourcePrefix) && url.path() == kDevicePolicyPath;
}

// Sorts an incoming address by source and path. The three tests demand different paths, so at most
// one can hold and their order does not matter. False tells the caller that the address was not
// taken.
bool SGNSignIn::handleURL(const std::string& address, const std::string& sourceApplication, const Value&) {
  auto url = platform::URL::URLWithString(address);
  if (!url) return false;
  if (URLIsFromBrowser(*url, sourceApplication)) return handleURLFromZuderuSSOApp(*url, false);
  if (URLIsFromSSO(*url, sourceApplication)) return handleURLFromZuderuSSOApp(*url, true);
  if (URLIsFromDevicePolicy(*url, sourceApplication)) return handleDevicePolicyAppURL(*url);
  return false;
}

// Refuses an address until the configuration, a stored verifier and the callback scheme are all in
// place; up to there the open sign-in view is left alone. After that the views are closed, even if
// the fingerprint or state check then fails. True means a flow was started, not that the sign-in
// succeeded.
bool SGNSignIn::handleURLFromZuderuSSOApp(const platform::URL& url, bool fromSSO) {
  if (!clientID_ || clientID_->empty() || scopeString_.empty()) return false;
  if (!SGNSignInKeychainState::stringFromKeychain(kSGNVerifierKeychainName)) return false;
  if (!schemes_.URLSchemeIsCallbackScheme(url)) return false;
  closeSafariViewControllerAnimated(true, nullptr);
  closeAuthenticationSession();
  if (!SGNSignInKeychainState::matchesSavedFingerprint(keychainName_)) return false;
  if (!fromSSO) {
    // The answer must carry the state of the request in flight; it is good for one answer.
    const Dictionary query = fetcher::hf_dictionaryWithHttpArgumentsString(url.query().value_or(""));
    auto stored = SGNSignInKeychainState::stringFromKeychain(kSGNStateKeychainName);
    const Value& state = query.get("state");
    if (!stored || !state.isString() || state.asString() != *stored) return false;
    // Best effort: the code the answer carries is good for one exchange at the provider anyway.
    (void)SGNSignInKeychainState::removeKeychain(kSGNStateKeychainName);
  }
  auto flow = SGNAuthFlow::create();
  flow->emmSupport = SGNSignInKeychainState::savedEMMSupport();
  // Parsing comes before the steps are added: addCallback runs a step at once when nothing waits,
  // and the steps need the authorisation or error, and any wait, to be in place already.
  parseAuthURL(url, fromSSO, flow);
  addCodeReadyCallbacks(flow);
  return true;
}

// Leaves the flow with either an authorisation ready for the code exchange or an error. A
// non-empty code wins over any error in the same answer.
void SGNSignIn::parseAuthURL(const platform::URL& url, bool fromSSO, const std::shared_ptr<SGNAuthFlow>& flow) {
  const Dictionary query = fetcher::hf_dictionaryWithHttpArgumentsString(url.query().value_or(""));
  const std::string code = query.get("code").stringValue();
  if (!code.empty()) {
    auto auth = SGNOAuth2SignIn::standardZuderuAuthenticationForScope(std::nullopt, clientID_, std::nullopt);
    auth->setTokenURL(platform::URL::URLWithString(SGNSignInPreferences::zuderuTokenURL()));
    auth->setCode(code);
    auth->setRedirectURI(fromSSO ? SGNOAuth2SignIn::nativeClientRedirectURI()
                                 : (dispatchedRedirectURI_.empty() ? redirectURI() : dispatchedRedirectURI_));
    Dictionary extra;
    if (flow->emmSupport) {
      // Any non-empty value switches the passcode information on, even "0".
      extra = SGNAuthentication::parametersWithParameters(std::nullopt, flow->emmSupport,
                                                          !query.get("emm_passcode_info_required").stringValue().empty())
                  .value_or(Dictionary());
    }
    if (!fromSSO) {
      if (auto codeVerifier = SGNSignInKeychainState::stringFromKeychain(kSGNCodeVerifierKeychainName)) {
        extra.set("code_verifier", Value(*codeVerifier));
      }
    }
    if (!extra.empty()) auth->setAdditionalTokenRequestParameters(extra);
    flow->auth = auth;
    return;
  }
  std::string message;
  std::int64_t errorCode = kSGNSignInErrorCodeUnknown;
  if (fromSSO) {
    message = query.get("e").stringValue();
    if (query.get("ec").integerValue() == kSSOCanceledCode) errorCode = kSGNSignInErrorCodeCanceled;
  } else {
    message = query.get("error").stringValue();
    if (flow->emmSupport) {
      // Must precede the handler call, whose completion calls next: without a pending wait, next
      // does nothing. While waiting the queue holds itself, so the weak pointer in the completion
      // is enough.
      flow->wait();
      // Shared with the completion, which may run before handleErrorFromResponse returns. In that
      // case it still reads false and the error is set at the end of this method instead.
      auto taken = std::make_shared<bool>(false);
      auto weakFlow = std::weak_ptr<SGNAuthFlow>(flow);
      const bool handled = SGNEMMErrorHandler::sharedInstance()->handleErrorFromResponse(Value(query), [weakFlow, taken, message] {
        auto flow = weakFlow.lock();
        if (!flow) return;
        if (*taken && message != "access_denied") flow->error = errorWithCode(kSGNSignInErrorCodeEMM, message);
        flow->next();
      });
      *taken = handled;
      if (handled) errorCode = kSGNSignInErrorCodeEMM;
    }
    // Comes last so that a refusal by the user counts as a cancellation even when the
    // managed-device handler took the answer; the completion above makes the same exception.
    if (message == "access_denied") errorCode = kSGNSignInErrorCodeCanceled;
  }
  // An error that is already set is kept. An empty message is passed as no message at all.
  if (!flow->error) flow->error = errorWithCode(errorCode, message.empty() ? std::nullopt : std::optional<std::string>(message));
}

// Restarts a sign-in that the Device Policy app interrupted. It takes the address just for the
// "restart_auth" action, a matching fingerprint, a UI delegate, and a session or Safari view that
// is still open; otherwise it returns false and starts nothing.
bool SGNSignIn::handleDevicePolicyAppURL(const platform::URL& url) {
  const Dictionary query = fetcher::hf_dictionaryWithHttpArgumentsString(url.query().value_or(""));
  if (query.get("action").stringValue() != "restart_auth") return false;
  if (!SGNSignInKeychainState::matchesSavedFingerprint(keychainName_) || !uiDelegate()) return false;
  if (authenticationSession_) {
    closeAuthenticationSession();
  } else if (!safariViewController_) {
    return false;
  }
  auto self = shared_from_this();
  // The new attempt begins in the completion, after an open Safari view has been dismissed; if a
  // session was closed and no such view is open, it begins at once. The strong self keeps the
  // sign-in alive until then.
  closeSafariViewControllerAnimated(true, [self] {
    self->signInWithOptions(SGNSignInInternalOptions::continuationOptionsWithExtraParams(Dictionary{{"emmres", "1"}}));
  });
  return true;
}

}  // namespace signin
