/*
 * Runs a sign-in from request to delegate callback, and the sign-out and disconnect that undo it.
 * Each parameter that identifies a session feeds a scope string and a keychain name, and changing
 * one drops the current user. A sign-in first tries the current user, then the authorisation
 * stored under that name, and then, if interactive, a new authorisation. The last two continue as
 * steps on a shared flow object, which carries the authorisation and error from step to step. A
 * step that starts a fetch holds the flow with wait() and resumes it with next(), so the order in
 * which steps are added matters.
 */
#include "signin/signin/sign_in.h"

#include <algorithm>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/json.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"
#include "platform/webkit/authentication_session.h"
#include "signin/core/scopes.h"
#include "signin/core/settings.h"
#include "signin/oauth/oauth2_keychain.h"
#include "signin/records/keychain_state.h"

namespace signin {
namespace {

using platform::Dictionary;
using platform::Value;

constexpr const char* kUnknownErrorMessage = "Unknown error";
constexpr const char* kKeychainErrorMessage = "keychain error";
constexpr const char* kNoHandlersMessage = "No sign-in handlers installed";
constexpr const char* kCanceledMessage = "The user canceled the sign-in flow.";
constexpr const char* kMissingClientID = "You must specify |clientID| for |SGNSignIn|";
constexpr const char* kMissingScopes = "You must specify |scopes| for |SGNSignIn|";
constexpr const char* kBadUIDelegate =
    "uiDelegate must either be a |UIViewController| or implement the |signIn:presentViewController:| and "
    "|signIn:dismissViewController:| methods from |SGNSignInUIDelegate|.";
constexpr const char* kMissingSchemes = "Your app is missing support for the following URL schemes: %s";
constexpr const char* kRevokeComment = "SGNSignIn: revoke tokens";
constexpr const char* kProfileComment = "SGNSignIn: fetch basic profile info";
constexpr const char* kRevokePath = "/o/oauth2/revoke";
constexpr const char* kUserInfoPath = "/oauth2/v3/userinfo";
constexpr const char* kSignInQueueLabel = "SGNSignIn";
constexpr const char* kClientIDKey = "clientID";
constexpr const char* kCurrentUserKey = "currentUser";
constexpr const char* kErrorKey = "error";

constexpr const char* kAudienceParameter = "audience";
constexpr const char* kOpenIDRealmParameter = "openid.realm";
constexpr const char* kVerifierParameter = "verifier";
constexpr const char* kEMMSupportParameter = "emm_support";
constexpr const char* kIDTokenParameter = "id_token";

constexpr const char* kSubClaim = "sub";
constexpr const char* kHostedDomainClaim = "hd";
constexpr const char* kExpClaim = "exp";
constexpr const char* kEmailClaim = "email";
constexpr const char* kEmailVerifiedClaim = "email_verified";
constexpr const char* kPictureClaim = "picture";
constexpr const char* kNameClaim = "name";
constexpr const char* kGivenNameClaim = "given_name";
constexpr const char* kFamilyNameClaim = "family_name";
constexpr const char* kHostedDomainProperty = "hostedDomain";
constexpr const char* kIDTokenExpProperty = "idTokenExp";
constexpr const char* kPictureProperty = "picture";
constexpr const char* kNameProperty = "name";
constexpr const char* kGivenNameProperty = "givenName";
constexpr const char* kFamilyNameProperty = "familyName";

// With kDismissChecks this bounds the polling in dismissViewController: 8 waits of 0.25 s, so
// about 2 s at most before the completion runs regardless.
constexpr double kDismissCheckSeconds = 0.25;
constexpr int kDismissChecks = 8;
constexpr int kCanOpenURLProbeMajorVersion = 9;

// Treats an unset string and an empty one alike, so callers need no separate test for an empty
// token or client ID.
bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Whether a request to `url` may carry the access token: https, or plain http to a loopback host (the
// stand-in provider of tests and local runs), the same hosts for which the application allows plain
// http at all. Any other http address would show the token to the network.
bool mayCarryToken(const std::optional<platform::URL>& url) {
  if (!url) return false;
  const std::string scheme = SGNLowercase(url->scheme());
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The host is compared whole, not by prefix: "LOCALHOST" passes after lowercasing, while
  // "localhost.example" does not.
  const std::string host = SGNLowercase(url->host());
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Puts the separator between parts only: {"a", "b"} with " " gives "a b". An empty list gives an
// empty string, which signInWithOptions rejects as missing scopes.
std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// The four name claims (or answer fields) as the authorisation's profile properties.
const std::pair<const char*, const char*> kNameFields[] = {{kPictureClaim, kPictureProperty},
                                                           {kNameClaim, kNameProperty},
                                                           {kGivenNameClaim, kGivenNameProperty},
                                                           {kFamilyNameClaim, kFamilyNameProperty}};

}  // namespace

// ---- creation ----

std::shared_ptr<SGNSignIn> SGNSignIn::sharedInstance() {
  // A function-local static is initialised once, even when several threads make the first call
  // together; later calls return the same object.
  static const std::shared_ptr<SGNSignIn> shared = create();
  return shared;
}

std::shared_ptr<SGNSignIn> SGNSignIn::create() {
  std::shared_ptr<SGNSignIn> signIn(new SGNSignIn());
  // Derives the scope string and keychain names for the default parameters, so they are filled in
  // before any setter is called. There is no user yet, so no "currentUser" notice results.
  signIn->parametersChanged();
  // The keychain outlives a removed application; its user defaults do not.
  if (SGNSignInKeychainState::isFreshInstall() && !SGNSignInKeychainState::removeAllKeychainEntries(std::nullopt)) {
    // Still a fresh installation for the next launch, which tries again.
    auto defaults = platform::UserDefaults::standardUserDefaults();
    defaults->removeObjectForKey(kSGNAppHasRunBeforeKey);
    (void)defaults->synchronize();
  }
  return signIn;
}

SGNSignIn::SGNSignIn() {
  const platform::DeviceInfo device = platform::DeviceInfo::current();
  // atoi reads only the leading number: "8.4" gives 8 and allows the probe, "10.3" gives 10 and
  // does not. Text without a leading number gives 0, which also allows it.
  allowsCanOpenURL_ = std::atoi(device.systemVersion.c_str()) < kCanOpenURLProbeMajorVersion;
  // The first preferred language becomes the default; with an empty list the language stays unset
  // until setLanguage is called.
  if (!device.preferredLanguages.empty()) language_ = device.preferredLanguages.front();
  registerSignInRecordClasses();
}

// ---- errors ----

platform::Error SGNSignIn::errorWithCode(std::int64_t code, const std::optional<std::string>& message) {
  // A missing message becomes the unknown-error text, so the description key is present in every
  // error built here. The code is kept as passed.
  return Error(kSGNSignInErrorDomain, code,
               Dictionary{{platform::NSLocalizedDescriptionKey, Value(message.value_or(kUnknownErrorMessage))}});
}
platform::Error SGNSignIn::unknownError() { return errorWithCode(kSGNSignInErrorCodeUnknown, kUnknownErrorMessage); }
platform::Error SGNSignIn::keychainError() { return errorWithCode(kSGNSignInErrorCodeKeychain, kKeychainErrorMessage); }
platform::Error SGNSignIn::noSignInHandlersInstalledError() {
  return errorWithCode(kSGNSignInErrorCodeNoSignInHandlersInstalled, kNoHandlersMessage);
}
platform::Error SGNSignIn::canceledError() { return errorWithCode(kSGNSignInErrorCodeCanceled, kCanceledMessage); }

// ---- properties ----

void SGNSignIn::notify(const std::string& key, bool prior) {
  if (propertyObserver_) propertyObserver_(key, prior);
}

void SGNSignIn::setClientID(std::optional<std::string> clientID) {
  // An unchanged value returns before any notice, so setting the same client ID again keeps the
  // current user and the configuration fetcher.
  if (clientID == clientID_) return;
  notify(kClientIDKey, true);
  clientID_ = std::move(clientID);
  schemes_ = SGNSignInCallbackSchemes(clientID_);
  // When a user is signed in, the "currentUser" notices are nested between the two "clientID"
  // ones. An observer called from here already sees the new client ID and its callback schemes.
  parametersChanged();
  // The fetcher was built with the previous client ID. Dropping it makes runtimeConfigFetcher()
  // build one for the new value on its next call.
  configFetcher_.reset();
  // Ready before the first interactive sign-in asks.
  if (clientID_) runtimeConfigFetcher()->fetchWithCompletionHandler(nullptr);
  notify(kClientIDKey, false);
}

void SGNSignIn::setScopes(std::vector<std::string> scopes) {
  // Sorting makes the order of scopes irrelevant: {"b", "a"} and {"a", "b"} compare equal here and
  // lead to the same scope string and keychain name. Duplicates are not removed.
  std::sort(scopes.begin(), scopes.end());
  if (scopes == scopes_) return;
  scopes_ = std::move(scopes);
  parametersChanged();
}

// The flag matters beyond the profile step: it changes the effective scopes and so the keychain
// name, which is why switching it drops the current user.
void SGNSignIn::setShouldFetchBasicProfile(bool fetch) {
  if (fetch == shouldFetchBasicProfile_) return;
  shouldFetchBasicProfile_ = fetch;
  parametersChanged();
}

void SGNSignIn::setHostedDomain(std::optional<std::string> domain) {
  if (domain == hostedDomain_) return;
  hostedDomain_ = std::move(domain);
  parametersChanged();
}

// Recomputes everything derived from client ID, scopes, profile flag and hosted domain. Any setter
// for a value that enters the scope string or the fingerprint must call this, or later keychain
// reads and writes would use the name of the old parameters.
void SGNSignIn::parametersChanged() {
  const std::vector<std::string> effective = shouldFetchBasicProfile_ ? SGNScopes::scopesWithBasicProfile(scopes_) : scopes_;
  scopeString_ = join(effective, " ");
  keychainName_ = SGNSignInKeychainState::fingerprint(clientID_, scopeString_, hostedDomain_);
  additionalParametersKeychainName_ = keychainName_ + kSGNAdditionalParametersSuffix;
  // The user was signed in under the previous parameters. Only the object in memory is dropped;
  // this method removes no keychain entry. The names are updated first, so an observer told here
  // reads the new ones.
  setCurrentUser(nullptr);
}

void SGNSignIn::setCurrentUser(std::shared_ptr<SGNZuderuUser> user) {
  // Compares pointers, not contents: a new user object for the same account still counts as a
  // change and sends both notices.
  if (user == currentUser_) return;
  notify(kCurrentUserKey, true);
  currentUser_ = std::move(user);
  notify(kCurrentUserKey, false);
}

// Created on first use and kept until setClientID resets it. An unset client ID is passed as an
// empty string.
std::shared_ptr<SGNRuntimeConfigFetcher> SGNSignIn::runtimeConfigFetcher() {
  if (!configFetcher_) {
    configFetcher_ = SGNRuntimeConfigFetcher::initWithSDKVersion(kSGNSDKVersion, clientID_.value_or(""),
                                                                 platform::Bundle::mainBundle()->bundleIdentifier());
  }
  return configFetcher_;
}

// ---- operations ----

bool SGNSignIn::hasAuthInKeychain() {
  if (scopeString_.empty() || !nonEmpty(clientID_)) return false;
  // The current user is asked first, so the keychain is read only when there is no user or its
  // authorisation cannot authorise now.
  if (currentUser_ && currentUser_->authentication() && currentUser_->authentication()->HFAuth()->canAuthorizeNow()) return true;
  return SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(keychainName_, clientID_, std::nullopt)->canAuthorizeNow();
}

void SGNSignIn::signIn() { signInWithOptions(SGNSignInInternalOptions::defaultOptions()); }
void SGNSignIn::signInSilently() { signInWithOptions(SGNSignInInternalOptions::silentOptions()); }

void SGNSignIn::signInWithOptions(const SGNSignInInternalOptions& options) {
  // These checks raise before the dispatch flag, the timestamp or the current user is touched, so
  // a call with bad parameters leaves the object as it was.
  if (!nonEmpty(clientID_)) platform::raise(kSGNInvalidArgumentException, "%s", kMissingClientID);
  if (scopeString_.empty()) platform::raise(kSGNInvalidArgumentException, "%s", kMissingScopes);
  if (options.interactive()) {
    auto ui = uiDelegate();
    // Either way of showing a screen is enough: a view controller to present from, or the
    // delegate's own present and dismiss methods. Silent sign-ins skip this and the scheme check.
    if (!ui || (!ui->delegateViewController() && !ui->implementsPresentAndDismiss())) {
      platform::raise(kSGNInvalidArgumentException, "%s", kBadUIDelegate);
    }
    if (auto missing = schemes_.unsupportedSchemes(); !missing.empty()) {
      platform::raise(kSGNInvalidArgumentException, kMissingSchemes, join(missing, ", "));
    }
  }
  // A continuation belongs to a sign-in already under way, so it keeps the flag and the
  // will-dispatch notice is not sent twice.
  if (!options.continuation()) uiDelegateDispatchCalled_ = false;
  lastAuthenticateTimestamp_ = platform::ProcessInfo::systemUptime();

  if (currentUser_ && currentUser_->authentication()) {
    auto self = shared_from_this();
    auto user = currentUser_;
    // With a current user the stored authorisation is not read again: the user's own tokens are
    // asked for. The handler holds the user, so it outlives a change of current user meanwhile.
    user->authentication()->getTokensWithHandler(
        [self, options, user](std::shared_ptr<SGNAuthentication>, std::optional<platform::Error> error) {
          if (error) {
            // Tokens that cannot be obtained do not end the sign-in. It starts over from the
            // stored authorisation, and an interactive one may go on from there to a new
            // authorisation.
            self->clearAndAuthenticateWithOptions(options);
            return;
          }
          // No screen is needed on this path, yet the UI delegate still gets the will-dispatch
          // call for an interactive sign-in.
          if (options.interactive()) self->informUIDelegateOfDispatchResult(std::nullopt);
          self->callDelegate(self->currentUser_, std::nullopt);
        });
    return;
  }
  clearAndAuthenticateWithOptions(options);
}

void SGNSignIn::clearAndAuthenticateWithOptions(const SGNSignInInternalOptions& options) {
  // The user is dropped before the keychain is tried, so if the sign-in then fails, the delegate
  // hears its error with no user.
  setCurrentUser(nullptr);
  auto auth = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(keychainName_, clientID_, std::nullopt);
  auth->setTokenURL(platform::URL::URLWithString(SGNSignInPreferences::zuderuTokenURL()));
  // Without a usable stored authorisation no chain is built: an interactive sign-in goes to the
  // new authorisation, and a silent one reports code -4 at once.
  if (!auth->canAuthorizeNow()) {
    if (options.interactive()) {
      authenticateInteractivelyWithOptions(options);
    } else {
      callDelegate(nullptr, Error(kSGNSignInErrorDomain, kSGNSignInErrorCodeHasNoAuthInKeychain));
    }
    return;
  }
  auto stored = SGNOAuth2Authentication::dictionaryWithResponseString(
      SGNSignInKeychainState::stringFromKeychain(additionalParametersKeychainName_));
  // An empty dictionary counts as nothing stored, so the code below has a single case to test for.
  if (stored && stored->empty()) stored.reset();
  auth->setAdditionalTokenRequestParameters(SGNAuthentication::updatedEMMParametersWithParameters(stored));
  auto flow = SGNAuthFlow::create();
  flow->auth = auth;
  if (stored) {
    const Value& support = stored->get(kEMMSupportParameter);
    // A string value here makes maybeFetchToken pass its outcome through the EMM error handling
    // before the chain goes on; a value of another type is ignored.
    if (support.isString()) flow->emmSupport = support.asString();
  }
  // Stays empty for a silent sign-in, so a failed token fetch reaches the delegate as an error. An
  // interactive one starts a new authorisation instead.
  std::function<void()> fallback;
  if (options.interactive()) {
    std::weak_ptr<SGNSignIn> weak = weak_from_this();
    fallback = [weak, options] {
      if (auto self = weak.lock()) self->authenticateInteractivelyWithOptions(options);
    };
  }
  // The steps depend on this order: the ID token is read once the token is there, and the user is
  // built after its profile is filled in. The save step gets false because this authorisation came
  // from the keychain.
  maybeFetchToken(flow, fallback);
  addDecodeIdTokenCallback(flow);
  addSaveAuthCallback(flow, false);
  if (options.interactive()) addCallUIDelegateCallback(flow);
  addCallDelegateCallback(flow);
}

void SGNSignIn::authenticateInteractivelyWithOptions(const SGNSignInInternalOptions& options) {
  // An installed handler takes over completely; the runtime configuration and the options'
  // fallback handler are then not used here.
  if (interactive_) {
    interactive_(*this, options);
    return;
  }
  auto self = shared_from_this();
  fetchRuntimeConfigWithHandler([self, options](std::shared_ptr<SGNRuntimeConfig> config) {
    // True also covers a failure that was already reported, so it must end the matter here; going
    // on would report the same sign-in twice. Only false leads to the fallback handler and,
    // without one, to code -3.
    if (self->authenticateWithOptions(options, config)) return;
    if (options.fallbackHandler()) {
      options.fallbackHandler()();
      return;
    }
    self->failDispatch(noSignInHandlersInstalledError());
  });
}

void SGNSignIn::callDelegate(const std::shared_ptr<SGNZuderuUser>& user, const std::optional<Error>& error) {
  auto self = shared_from_this();
  // Captures the user and error by value, since on another thread the delivery runs after this
  // call has returned.
  auto deliver = [self, user, error] {
    // A browser page still waiting for the outcome of its answer says the same as the delegate hears; a
    // delegate whose own exchange of the token is still to come settles a granted sign-in's page itself.
    const bool cancelled = error && error->domain == kSGNSignInErrorDomain && error->code == kSGNSignInErrorCodeCanceled;
    // Looked up at delivery, not when the call was queued: a delegate destroyed in between is not
    // called, and the browser page is then settled here.
    auto delegate = self->delegate();
    if (error || !delegate || !delegate->settlesBrowserPage()) {
      platform::AuthenticationSession::settleBrowserPage(!error     ? platform::LoopbackVerdict::SignedIn
                                                         : cancelled ? platform::LoopbackVerdict::AccessDenied
                                                                     : platform::LoopbackVerdict::Failed);
    }
    if (delegate) delegate->signInDidSignInForUser(*self, user, error);
  };
  // On the main thread the delegate is called before this returns. A silent sign-in with nothing
  // stored therefore reports -4 from inside signInSilently().
  if (platform::isMainThread()) {
    deliver();
  } else {
    platform::DispatchQueue::main()->async(deliver);
  }
}

void SGNSignIn::settleBrowserPage(bool signedIn) {
  platform::AuthenticationSession::settleBrowserPage(signedIn ? platform::LoopbackVerdict::SignedIn
                                                              : platform::LoopbackVerdict::Failed);
}

std::optional<platform::Error> SGNSignIn::signOut() { return signOutWithUser(currentUser_); }
void SGNSignIn::disconnect() { disconnectWithUser(currentUser_); }

// The user argument does not choose what is removed: the entries are those of the current keychain
// name. They go before the user is cleared, so a keychain failure returns with the user still set.
std::optional<platform::Error> SGNSignIn::signOutWithUser(const std::shared_ptr<SGNZuderuUser>&) {
  SGNSignInWebViewController::purgeCookieCache();
  if (!SGNSignInKeychainState::removeAllKeychainEntries(keychainName_)) return keychainError();
  setCurrentUser(nullptr);
  return std::nullopt;
}

void SGNSignIn::disconnectWithUser(const std::shared_ptr<SGNZuderuUser>& user) {
  SGNSignInWebViewController::purgeCookieCache();
  std::shared_ptr<SGNOAuth2Authentication> auth;
  // The given user's authorisation is preferred; the stored one is read when there is no user or
  // it has none.
  if (user && user->authentication()) auth = user->authentication()->HFAuth();
  if (!auth) auth = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(keychainName_, clientID_, std::nullopt);
  // The access token is the one revoked when there is one, and the refresh token stands in only
  // when it is missing or empty.
  std::optional<std::string> token = auth->accessToken();
  if (!nonEmpty(token)) token = auth->refreshToken();
  auto self = shared_from_this();
  // Keeps its own copy of the user, because the sign-out that follows a revocation clears the
  // current user before the delegate is told whom it concerned.
  auto tell = [self, user](const std::optional<Error>& error) {
    auto delegate = self->delegate();
    if (delegate && delegate->implementsDidDisconnect()) delegate->signInDidDisconnectWithUser(*self, user, error);
  };
  if (!nonEmpty(token)) {
    tell(SGNSignInKeychainState::removeAllKeychainEntries(keychainName_) ? std::nullopt
                                                                          : std::optional<Error>(keychainError()));
    return;
  }
  // The token goes in a form body, never in the address (RFC 7009).
  platform::URLRequest request(platform::URL::URLWithString(SGNSignInPreferences::zuderuAuthorizationURL() + kRevokePath));
  request.setHTTPMethod("POST");
  request.setValue(std::string("application/x-www-form-urlencoded"), "Content-Type");
  // The value is encoded because a raw "&" or "+" in a token would change the meaning of the form
  // body.
  const std::string body = "token=" + SGNOAuth2Authentication::encodedOAuthValueForString(*token);
  request.setHTTPBody(platform::Data(body.begin(), body.end()));
  (void)startFetch(request, auth, kRevokeComment, [self, user, tell](std::optional<platform::Data>, std::optional<Error> error) {
    // A failed revocation skips the sign-out, so the entries and the user stay and disconnect can
    // be tried again. After a successful one the delegate hears the sign-out's result: no error,
    // or -2.
    tell(error ? error : self->signOutWithUser(user));
  });
}

// Common start for the revocation and profile fetches. It uses the authorisation's fetcher service
// if there is one, otherwise a standalone fetcher.
std::shared_ptr<fetcher::HFSessionFetcher> SGNSignIn::startFetch(const platform::URLRequest& request,
                                                                const std::shared_ptr<SGNOAuth2Authentication>& auth,
                                                                const std::string& comment,
                                                                fetcher::HFSessionFetcher::CompletionHandler handler) {
  std::shared_ptr<fetcher::HFSessionFetcher> fetch;
  if (auto service = auth ? auth->fetcherService() : nullptr) fetch = service->fetcherWithRequest(request);
  if (!fetch) fetch = fetcher::HFSessionFetcher::fetcherWithRequest(request);
  if (request.HTTPBody()) fetch->setBodyData(request.HTTPBody());
  // Retry, size and deadline limits are set before the fetch begins, so they hold from its first
  // attempt.
  fetch->setRetryEnabled(true);
  fetch->setMaxRetryInterval(kSGNOAuth2MaxRetryInterval);
  fetch->setMaximumBodySize(kSGNOAuth2MaximumAnswerBytes);
  fetch->setDeadlineInterval(kSGNOAuth2FetchDeadlineSeconds);
  fetch->setComment(comment);
  fetch->beginFetchWithCompletionHandler(std::move(handler));
  return fetch;
}

// ---- screens ----

void SGNSignIn::informUIDelegateOfDispatchResult(const std::optional<Error>& error) {
  if (uiDelegateDispatchCalled_) return;
  // Set before the delegate is called, so a call back into this method from the delegate returns
  // at once instead of telling it again.
  uiDelegateDispatchCalled_ = true;
  auto ui = uiDelegate();
  if (ui && ui->implementsWillDispatch()) ui->signInWillDispatch(*this, error);
  Dictionary userInfo;
  if (error) userInfo.set(kErrorKey, Value(*error));
  // Posted even when there is no UI delegate. The user info is empty on success and holds "error"
  // otherwise.
  platform::NotificationCenter::defaultCenter().post(kSGNSignInWillDispatchNotification, shared_from_this(), userInfo);
}

void SGNSignIn::presentViewController(const std::shared_ptr<platform::ViewController>& controller) {
  // The will-dispatch call comes before the screen appears, and also when no UI delegate is left
  // to show it.
  informUIDelegateOfDispatchResult(std::nullopt);
  auto ui = uiDelegate();
  if (!ui) return;
  // A delegate with its own present and dismiss methods is asked to use them even if it also
  // answers a view controller. dismissViewController makes the same choice, so a screen is closed
  // the way it was opened.
  if (ui->implementsPresentAndDismiss()) {
    ui->signInPresentViewController(*this, controller);
  } else if (auto presenter = ui->delegateViewController()) {
    presenter->presentViewController(controller, true);
  }
}

void SGNSignIn::dismissViewController(const std::shared_ptr<platform::ViewController>& controller, bool animated,
                                      std::function<void()> completion) {
  auto ui = uiDelegate();
  if (ui && ui->implementsPresentAndDismiss()) {
    // The delegate's dismiss method takes no completion, so its end can only be seen by polling
    // the controller below.
    ui->signInDismissViewController(*this, controller);
    if (!completion) return;
    // Wait while the controller reports it is being dismissed, a bounded number of times.
    auto check = std::make_shared<std::function<void(int)>>();
    *check = [controller, completion, check](int remaining) {
      // Starting at 8, each wait lowers the count by one; at 0 the completion runs even if the
      // controller still reports being dismissed. A null controller completes at once.
      if (remaining > 0 && controller && controller->isBeingDismissed()) {
        platform::DispatchQueue::main()->after(kDismissCheckSeconds, [check, remaining] { (*check)(remaining - 1); });
        return;
      }
      // Must run before the reset that follows: the function holds a pointer to itself, and
      // clearing it breaks that cycle but also destroys the captured completion.
      completion();
      *check = nullptr;
    };
    (*check)(kDismissChecks);
    return;
  }
  if (controller) controller->dismissViewControllerAnimated(animated, std::move(completion));
}

// ---- the completion chain ----

void SGNSignIn::maybeFetchToken(const std::shared_ptr<SGNAuthFlow>& flow, std::function<void()> fallback) {
  auto self = shared_from_this();
  // The flow stores this callback, so a strong pointer here would make a cycle and keep both
  // alive. The other chain steps that use the flow do the same.
  std::weak_ptr<SGNAuthFlow> weakFlow = flow;
  flow->addCallback([self, weakFlow, fallback] {
    auto flow = weakFlow.lock();
    // Returning without wait() lets the chain go straight on: an earlier error is passed along,
    // and an access token already present needs no fetch.
    if (!flow || flow->error || !flow->auth || nonEmpty(flow->auth->accessToken())) return;
    auto auth = flow->auth;
    Dictionary extra = auth->additionalTokenRequestParameters().value_or(Dictionary());
    if (self->serverClientID_) extra.set(kAudienceParameter, Value(*self->serverClientID_));
    if (nonEmpty(self->openIDRealm_)) extra.set(kOpenIDRealmParameter, Value(*self->openIDRealm_));
    auto verifier = SGNSignInKeychainState::stringFromKeychain(kSGNVerifierKeychainName);
    // The stored verifier goes only with an authorisation that has no refresh token yet;
    // refreshing an existing one does not send it.
    if (verifier && !auth->refreshToken()) extra.set(kVerifierParameter, Value(*verifier));
    auth->setAdditionalTokenRequestParameters(extra.empty() ? std::nullopt : std::optional<Dictionary>(extra));
    // From here the chain stands still until the fetch handler or the failure branch below calls
    // next(), or the fallback path resets the flow.
    flow->wait();
    // Off the main thread, an authorisation whose service has no delegate queue gets one that
    // calls back on a serial queue, so the callbacks come one at a time. A service with its own
    // queue is left alone.
    if (!platform::isMainThread()) {
      auto service = auth->fetcherService();
      if (!service || !service->delegateQueue()) {
        self->offMainService_ = fetcher::HFSessionFetcherService::create();
        self->offMainService_->setCallbackQueue(platform::DispatchQueue::serial(kSignInQueueLabel));
        auth->setFetcherService(self->offMainService_);
      }
    }
    auto fetch = SGNTokenFetchDelegate::beginTokenFetchWithAuth(
        auth, [self, flow, fallback](const std::shared_ptr<SGNOAuth2Authentication>& answered,
                                     const std::optional<platform::Error>& error) {
          flow->auth = answered;
          flow->error = error;
          if (auto remaining = answered->additionalTokenRequestParameters()) {
            // These belong to this one token request and must not reach addSaveAuthCallback, which
            // stores whatever remains. With "audience" and "emm_support" set, for example, only
            // "emm_support" is left to be saved.
            for (const char* key : {kOpenIDRealmParameter, kAudienceParameter, kVerifierParameter, "code_verifier"}) {
              remaining->remove(key);
            }
            answered->setAdditionalTokenRequestParameters(remaining->empty() ? std::nullopt
                                                                             : std::optional<Dictionary>(*remaining));
          }
          // Tested before the EMM handling, so an interactive sign-in whose stored authorisation
          // no longer works moves on to a new one, and this chain does not report the error.
          if ((error || !nonEmpty(answered->accessToken())) && fallback) {
            flow->reset();
            fallback();
            return;
          }
          if (flow->emmSupport) {
            SGNAuthentication::handleTokenFetchEMMError(error, [flow](std::optional<platform::Error> result) {
              // The EMM handling decides the final error and may replace or clear it. The chain
              // resumes only from its callback.
              flow->error = std::move(result);
              flow->next();
            });
            return;
          }
          flow->next();
        });
    // No fetch is under way to resume the chain, so this branch ends the wait itself and the later
    // steps see code -1.
    if (!fetch) {
      flow->error = unknownError();
      flow->next();
    }
  });
}

void SGNSignIn::addDecodeIdTokenCallback(const std::shared_ptr<SGNAuthFlow>& flow) {
  auto self = shared_from_this();
  std::weak_ptr<SGNAuthFlow> weakFlow = flow;
  flow->addCallback([self, weakFlow] {
    auto flow = weakFlow.lock();
    if (!flow || !flow->auth || flow->error) return;
    auto auth = flow->auth;
    const Value idToken = auth->parameters().get(kIDTokenParameter);
    auto claims = SGNAuthentication::decodedIdTokenFromString(idToken.stringValue());
    // An ID token that is missing or cannot be decoded is not an error: the sign-in goes on
    // without the fields set below.
    if (!claims) return;
    const Value& sub = claims->get(kSubClaim);
    // A missing claim clears the user ID rather than keeping one from an earlier answer.
    auth->setUserID(sub.isNil() ? std::nullopt : std::optional<std::string>(sub.stringValue()));
    auth->setProperty(kHostedDomainProperty, claims->get(kHostedDomainClaim));
    auth->setProperty(kIDTokenExpProperty, claims->get(kExpClaim));
    // Without the basic profile the e-mail is left out as well as the names, and no profile
    // request is made.
    if (!self->shouldFetchBasicProfile_) return;
    const Value& email = claims->get(kEmailClaim);
    auth->setUserEmail(email.isString() ? std::optional<std::string>(email.asString()) : std::nullopt);
    const Value& verified = claims->get(kEmailVerifiedClaim);
    // Stored as text, "1" or "0". A missing claim leaves the previous value in place.
    if (!verified.isNil()) auth->setUserEmailIsVerified(std::string(verified.boolValue() ? "1" : "0"));
    // The names are taken from the ID token only when all four claims are there. With a name but
    // no picture, none is copied and the whole set is asked from the user info endpoint.
    bool allNames = true;
    for (const auto& [claim, property] : kNameFields) allNames = allNames && claims->contains(claim);
    if (allNames) {
      for (const auto& [claim, property] : kNameFields) auth->setProperty(property, claims->get(claim));
      return;
    }
    flow->wait();
    // The token travels in the Authorization header, never in the address.
    platform::URLRequest request(platform::URL::URLWithString(SGNSignInPreferences::zuderuUserInfoServerURL() + kUserInfoPath));
    // When the address may not carry the token, the request is still sent, only without the
    // Authorization header.
    if (auto token = auth->accessToken(); nonEmpty(token) && mayCarryToken(request.URL())) {
      request.setValue("Bearer " + *token, "Authorization");
    }
    (void)self->startFetch(request, nullptr, kProfileComment,
                           [flow](std::optional<platform::Data> data, std::optional<platform::Error> error) {
                             if (data && !error) {
                               Value profile = platform::parseJSON(*data);
                               if (profile.isDictionary()) {
                                 for (const auto& [claim, property] : kNameFields) {
                                   const Value& value = profile[claim];
                                   // A field missing from the answer leaves the property as it was
                                   // instead of clearing it.
                                   if (!value.isNil()) flow->auth->setProperty(property, value);
                                 }
                               }
                             }
                             // A failed profile request fails the whole sign-in: the save step
                             // sees the error and sets no user. An answer that is not a JSON
                             // object only leaves the names unset.
                             if (error) flow->error = error;
                             flow->next();
                           });
  });
}

void SGNSignIn::addSaveAuthCallback(const std::shared_ptr<SGNAuthFlow>& flow, bool toKeychain) {
  auto self = shared_from_this();
  std::weak_ptr<SGNAuthFlow> weakFlow = flow;
  flow->addCallback([self, weakFlow, toKeychain] {
    auto flow = weakFlow.lock();
    if (!flow || !flow->auth || flow->error) return;
    // Stored before the user is made current: a sign-in the keychain will not take has not happened, so
    // the current user stays as it was (the write is in place, so the stored one stays too).
    if (toKeychain && !SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(self->keychainName_, flow->auth)) {
      flow->error = keychainError();
      return;
    }
    // Clearing first means observers see the old user go before the new one comes: two pairs of
    // notices if a user was set, one pair if not.
    self->setCurrentUser(nullptr);
    self->setCurrentUser(SGNZuderuUser::initWithAuthentication(flow->auth, self->scopes_));
    // An authorisation that came from the keychain has nothing to write back.
    if (!toKeychain) return;
    SGNSignInKeychainState::addSavedKeychainName(self->keychainName_);
    // Written as a query string because clearAndAuthenticateWithOptions reads it back as one;
    // "emm_support" comes back this way at the next launch.
    const std::string parameters = SGNOAuth2Authentication::encodedQueryParametersForDictionary(
        flow->auth->additionalTokenRequestParameters().value_or(Dictionary()));
    // With nothing to store the old item is removed, since the next sign-in would otherwise pick
    // up parameters of an earlier authorisation.
    if (parameters.empty()) {
      // Like the save beside it, best effort: the authorisation itself is stored.
      (void)SGNSignInKeychainState::removeKeychain(self->additionalParametersKeychainName_);
    } else {
      (void)SGNSignInKeychainState::save(parameters, self->additionalParametersKeychainName_);
    }
  });
}

// Must follow the token step, which reads the stored verifier. It does not look at the flow's
// error, so the items go after a failed exchange too.
void SGNSignIn::addClearVerifierCallback(const std::shared_ptr<SGNAuthFlow>& flow) {
  flow->addCallback([] {
    // Best effort: the next dispatch writes new ones.
    (void)SGNSignInKeychainState::removeKeychain(kSGNVerifierKeychainName);
    (void)SGNSignInKeychainState::removeKeychain(kSGNCodeVerifierKeychainName);
  });
}

void SGNSignIn::addCallUIDelegateCallback(const std::shared_ptr<SGNAuthFlow>& flow) {
  auto self = shared_from_this();
  std::weak_ptr<SGNAuthFlow> weakFlow = flow;
  flow->addCallback([self, weakFlow] {
    auto flow = weakFlow.lock();
    if (!flow) return;
    std::optional<Error> error;
    // The UI delegate sees only errors of the sign-in domain: a network error, for example,
    // becomes code -1 here, while the delegate step still passes on the original.
    if (flow->error) error = flow->error->domain == kSGNSignInErrorDomain ? *flow->error : unknownError();
    self->informUIDelegateOfDispatchResult(error);
  });
}

void SGNSignIn::addCallDelegateCallback(const std::shared_ptr<SGNAuthFlow>& flow) {
  auto self = shared_from_this();
  std::weak_ptr<SGNAuthFlow> weakFlow = flow;
  flow->addCallback([self, weakFlow] {
    auto flow = weakFlow.lock();
    // Reports the user current at this moment, even beside an error. After a refused keychain
    // save, that is the user from before the sign-in together with -2.
    self->callDelegate(self->currentUser_, flow ? flow->error : std::nullopt);
  });
}

// Unlike the chain for a stored authorisation, this one has no fallback, so a failed exchange goes
// to the delegate. It writes the result to the keychain and clears the verifiers once the token
// step has used them.
void SGNSignIn::addCodeReadyCallbacks(const std::shared_ptr<SGNAuthFlow>& flow) {
  maybeFetchToken(flow, nullptr);
  addDecodeIdTokenCallback(flow);
  addSaveAuthCallback(flow, true);
  addClearVerifierCallback(flow);
  addCallDelegateCallback(flow);
}

}  // namespace signin
