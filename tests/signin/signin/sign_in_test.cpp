// The sign-in object against the stand-in provider over loopback HTTPS (and over plain HTTP for the
// user information's token rule), with the file keychain kept in a temporary home between "launches" (new
// sign-in objects): the application's silent road, failures, sign-out and disconnect, parameter changes
// and the programming-error exceptions.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/exception.h"
#include "signin/records/keychain_state.h"
#include "signin/signin/sign_in.h"
#include "tests/platform/system/relaunch.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

using platform::Value;

// A launch: the sign-in object made as the application makes it, over the home's keychain or over one
// that does not answer (its directory a plain file). 30: the next launch is a fresh installation
// still, 31: not.
int launchWith(bool answering) {
  if (!answering) {
    const std::string blocked = std::string(std::getenv("PELLORAN_HOME")) + "/unanswering-keychain";
    std::ofstream(blocked) << "not a directory";
    SGNOAuth2Keychain::setDefaultKeychain(std::make_shared<SGNOAuth2Keychain>(platform::Keychain(blocked, "tests")));
  }
  (void)SGNSignIn::create();
  return platform::UserDefaults::standardUserDefaults()->boolForKey(kSGNAppHasRunBeforeKey) ? 31 : 30;
}

const platform::testing::RelaunchModes kModes{{"launch", [] { return launchWith(true); }},
                                              {"launch-unanswering", [] { return launchWith(false); }}};
[[maybe_unused]] const bool kModesRegistered = platform::testing::runRelaunchedModesAtStart(kModes);

struct RecordingDelegate : SGNSignInDelegate {
  int calls = 0;
  std::shared_ptr<SGNZuderuUser> user;
  std::optional<platform::Error> error;
  int disconnects = 0;
  std::shared_ptr<SGNZuderuUser> disconnectedUser;
  std::optional<platform::Error> disconnectError;
  bool onMain = true;
  void signInDidSignInForUser(SGNSignIn&, const std::shared_ptr<SGNZuderuUser>& u,
                              const std::optional<platform::Error>& e) override {
    ++calls;
    user = u;
    error = e;
    onMain = onMain && platform::isMainThread();
  }
  bool implementsDidDisconnect() const override { return true; }
  void signInDidDisconnectWithUser(SGNSignIn&, const std::shared_ptr<SGNZuderuUser>& u,
                                   const std::optional<platform::Error>& e) override {
    ++disconnects;
    disconnectedUser = u;
    disconnectError = e;
  }
};

struct RecordingUIDelegate : SGNSignInUIDelegate {
  int willDispatch = 0;
  int presented = 0;
  std::optional<platform::Error> dispatchError;
  bool implementsWillDispatch() const override { return true; }
  void signInWillDispatch(SGNSignIn&, const std::optional<platform::Error>& e) override {
    ++willDispatch;
    dispatchError = e;
  }
  bool implementsPresentAndDismiss() const override { return true; }
  void signInPresentViewController(SGNSignIn&, const std::shared_ptr<platform::ViewController>&) override { ++presented; }
};

class SignInTest : public OAuthTest {
 protected:
  signinprovider::ProviderOptions providerOptions() override {
    auto options = OAuthTest::providerOptions();
    options.accounts[0].picture = "https://lh3.pelloranusercontent.example/ada=s96-c";
    return options;
  }
  void SetUp() override {
    OAuthTest::SetUp();
    auto settings = SGNSignInSettings::current();
    settings.configurationPrefix = provider_->baseURL() + "/identity/sdk/config/ios/v";
    SGNSignInSettings::setCurrent(settings);
    delegate_ = std::make_shared<RecordingDelegate>();
    ui_ = std::make_shared<RecordingUIDelegate>();
  }

  // A launch of the application: a new sign-in object configured as the application delegate does.
  std::shared_ptr<SGNSignIn> launch() {
    auto signIn = SGNSignIn::create();
    signIn->setClientID(std::string(kClientID));
    signIn->setDelegate(delegate_);
    signIn->setUIDelegate(ui_);
    return signIn;
  }

  // The first run's sign-in: the tokens kept under the sign-in's keychain name.
  std::shared_ptr<SGNOAuth2Authentication> firstRunSignedIn(const std::shared_ptr<SGNSignIn>& signIn) {
    auto auth = signedInAuthentication();
    EXPECT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(signIn->keychainName(), auth));
    SGNSignInKeychainState::addSavedKeychainName(signIn->keychainName());
    return auth;
  }

  std::shared_ptr<RecordingDelegate> delegate_;
  std::shared_ptr<RecordingUIDelegate> ui_;
};

TEST_F(SignInTest, SilentSignInOnTheNextLaunchRefreshesDecodesAndHandsOverTheUser) {
  auto firstRun = launch();
  EXPECT_EQ(firstRun->scopeString(), "email profile");
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !provider_->requests("config").empty(); }))
      << "setClientID prefetches the runtime configuration";
  EXPECT_FALSE(firstRun->hasAuthInKeychain());
  auto auth = firstRunSignedIn(firstRun);
  provider_->clearRequests();

  auto signIn = launch();
  EXPECT_TRUE(signIn->hasAuthInKeychain());
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_TRUE(delegate_->onMain);
  EXPECT_EQ(delegate_->user, signIn->currentUser());
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
  EXPECT_EQ(delegate_->user->profile()->name(), "Ada Reader");
  EXPECT_EQ(delegate_->user->userID(), kSubject);
  auto tokens = provider_->requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(formFields(tokens[0].body)["grant_type"], "refresh_token");
  EXPECT_FALSE(formFields(tokens[0].body).contains("verifier"));
  ASSERT_TRUE(delegate_->user->authentication()->idToken());
  auto claims = SGNAuthentication::decodedIdTokenFromString(*delegate_->user->authentication()->idToken());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->get("email"), Value(kEmail));
  EXPECT_TRUE(provider_->requests("userinfo").empty()) << "all four name claims came in the id token";
  EXPECT_EQ(ui_->presented, 0);
  EXPECT_EQ(ui_->willDispatch, 0) << "silent sign-ins do not dispatch";

  // A second silent sign-in with valid tokens answers with the same user and no request.
  delegate_->calls = 0;
  provider_->clearRequests();
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_EQ(delegate_->user, signIn->currentUser());
  EXPECT_TRUE(provider_->requests("token").empty());
}

TEST_F(SignInTest, NothingStoredAndProviderFailures) {
  auto signIn = launch();
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->domain, kSGNSignInErrorDomain);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeHasNoAuthInKeychain);
  EXPECT_FALSE(delegate_->user);
  EXPECT_EQ(ui_->presented, 0);
  EXPECT_EQ(ui_->willDispatch, 0);

  firstRunSignedIn(signIn);
  provider_->setBehaviour("token", {.fault = signinprovider::Fault::jsonError, .errorText = "invalid_grant"});
  delegate_->calls = 0;
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, 400);
  EXPECT_FALSE(delegate_->user);
  EXPECT_TRUE(signIn->hasAuthInKeychain()) << "the stored item is kept";

  // A 503 is retried and the sign-in goes through.
  provider_->clearBehaviours();
  provider_->setBehaviour("token", {.fault = signinprovider::Fault::serviceUnavailable, .retryAfterSeconds = 1, .times = 1});
  provider_->clearRequests();
  delegate_->calls = 0;
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  EXPECT_EQ(provider_->requests("token").size(), 2u);
}

TEST_F(SignInTest, SignOutKeepsTheRequestItemsAndDisconnectRevokesByPost) {
  auto signIn = launch();
  firstRunSignedIn(signIn);
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(signIn->keychainName()));
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  ASSERT_TRUE(SGNSignInKeychainState::saveEMMSupport(std::string("1")));
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(signIn->currentUser());

  EXPECT_FALSE(signIn->signOut());
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_FALSE(signIn->hasAuthInKeychain());
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("fingerprint"));
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("verifier"));
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("emmSupport"));

  // Sign in again, then disconnect: one POST with the token in the body.
  auto auth = firstRunSignedIn(signIn);
  delegate_->calls = 0;
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  auto user = signIn->currentUser();
  ASSERT_TRUE(user);
  provider_->clearRequests();
  signIn->disconnect();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->disconnects > 0; }));
  EXPECT_FALSE(delegate_->disconnectError);
  EXPECT_EQ(delegate_->disconnectedUser, user);
  auto revokes = provider_->requests("revoke");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "POST");
  EXPECT_EQ(revokes[0].target, "/o/oauth2/revoke");
  EXPECT_EQ(revokes[0].body, "token=" + SGNOAuth2Authentication::encodedOAuthValueForString(*user->authentication()->accessToken()));
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_FALSE(signIn->hasAuthInKeychain());

  // Nothing to revoke: success without a request.
  provider_->clearRequests();
  signIn->disconnect();
  EXPECT_EQ(delegate_->disconnects, 2);
  EXPECT_FALSE(delegate_->disconnectError);
  EXPECT_TRUE(provider_->requests("revoke").empty());
}

// A sign-out that cannot empty the keychain has not happened: the stored authorisation would let the
// next sign-in through without asking. The caller hears the keychain error, the user stays, and a later
// sign-out goes through. The same for a disconnect whose revocation worked.
TEST_F(SignInTest, ASignOutWhoseKeychainEntriesStayIsReportedAndNotDone) {
  auto signIn = launch();
  firstRunSignedIn(signIn);
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  auto user = signIn->currentUser();
  ASSERT_TRUE(user);
  const auto stored = [&] {
    return SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(signIn->keychainName(), SGNOAuth2Authentication::create());
  };
  ASSERT_TRUE(stored());

  useUnansweringKeychain();
  const std::optional<platform::Error> failure = signIn->signOut();
  useAnsweringKeychain();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->domain, "com.zuderu.SGNSignIn");
  EXPECT_EQ(failure->code, kSGNSignInErrorCodeKeychain);
  EXPECT_EQ(failure->localizedDescription(), "keychain error");
  EXPECT_EQ(signIn->currentUser(), user);
  EXPECT_TRUE(stored());

  EXPECT_FALSE(signIn->signOut());
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(signIn->hasAuthInKeychain());

  firstRunSignedIn(signIn);
  delegate_->calls = 0;
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  user = signIn->currentUser();
  ASSERT_TRUE(user);
  provider_->clearRequests();
  useUnansweringKeychain();
  signIn->disconnect();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->disconnects > 0; }));
  useAnsweringKeychain();
  EXPECT_EQ(provider_->requests("revoke").size(), 1u);
  ASSERT_TRUE(delegate_->disconnectError);
  EXPECT_EQ(delegate_->disconnectError->code, kSGNSignInErrorCodeKeychain);
  EXPECT_EQ(signIn->currentUser(), user);
  EXPECT_TRUE(stored());
}

// A sign-out removes the current authorisation only once everything before it is gone: whichever
// removal fails, the sign-out is reported, the listener stays signed in and the next launch signs the
// same account in silently, its additional parameters still beside it. Only a saved list that cannot go
// after the authorisations has no say: then the sign-out has happened and is reported as done.
TEST_F(SignInTest, ASignOutThatFailsPartWayLeavesTheSessionForTheNextLaunch) {
  constexpr const char* kEarlier = "earlier-scopes-name";
  const struct {
    const char* what;
    std::function<std::string(const std::string& current)> service;
    const char* account;
    bool signedOut;
  } cases[] = {
      {"an earlier sign-in's authorisation", [](const std::string&) { return std::string(kEarlier); }, kSGNOAuth2KeychainAccount, false},
      {"the current parameters item", [](const std::string& current) { return current + "~~atrp"; }, kSGNKeychainAccount, false},
      {"the current authorisation", [](const std::string& current) { return current; }, kSGNOAuth2KeychainAccount, false},
      {"the list of saved names", [](const std::string&) { return std::string("saved-keychain"); }, kSGNKeychainAccount, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto signIn = launch();
    const std::string current = signIn->keychainName();
    firstRunSignedIn(signIn);
    ASSERT_TRUE(SGNSignInKeychainState::save("hl=en", current + "~~atrp"));
    auto earlier = SGNOAuth2Authentication::create();
    earlier->setRefreshToken(std::string("earlier-refresh-token"));
    ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kEarlier, earlier));
    SGNSignInKeychainState::addSavedKeychainName(kEarlier);
    delegate_->calls = 0;
    signIn->signInSilently();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    auto user = signIn->currentUser();
    ASSERT_TRUE(user);

    useKeychainFailingRemovalOf(c.service(current), c.account);
    const std::optional<platform::Error> failure = signIn->signOut();
    useAnsweringKeychain();
    if (c.signedOut) {
      EXPECT_FALSE(failure) << failure->description();
      EXPECT_FALSE(signIn->currentUser());
      EXPECT_FALSE(signIn->hasAuthInKeychain());
      EXPECT_FALSE(launch()->hasAuthInKeychain()) << "the next launch finds nobody to sign in";
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code, kSGNSignInErrorCodeKeychain);
    EXPECT_EQ(signIn->currentUser(), user);
    EXPECT_EQ(SGNSignInKeychainState::stringFromKeychain(current + "~~atrp"), "hl=en");

    // The next launch signs the same account in silently.
    auto next = launch();
    ASSERT_TRUE(next->hasAuthInKeychain());
    delegate_->calls = 0;
    next->signInSilently();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    EXPECT_FALSE(delegate_->error) << delegate_->error->description();
    ASSERT_TRUE(next->currentUser());
    EXPECT_EQ(next->currentUser()->userID(), user->userID());

    // With the keychain answering again the sign-out goes through, every authorisation with it.
    EXPECT_FALSE(next->signOut());
    EXPECT_FALSE(next->hasAuthInKeychain());
    EXPECT_FALSE(SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(kEarlier, SGNOAuth2Authentication::create()));
    EXPECT_TRUE(SGNSignInKeychainState::getEscapedKeychainNames().empty());
  }
}

// A sign-in whose authorisation the keychain will not take has not happened: the delegate hears the
// keychain error, the current user never changes (no notice either), nothing of it is stored, and the
// next launch finds what was there before. Tried with nobody signed in and with an account signed in
// whose stored authorisation must stay; with the keychain answering again the sign-in goes through.
TEST_F(SignInTest, ASignInWhoseAuthorisationCannotBeSavedLeavesTheLibraryAsItWas) {
  auto signIn = launch();
  std::vector<std::string> notices;
  signIn->setPropertyObserver([&](const std::string& key, bool prior) { notices.push_back(key + (prior ? "-" : "+")); });
  const std::string parametersItem = signIn->additionalParametersKeychainName();
  const auto storedRefreshToken = [&]() -> std::optional<std::string> {
    auto stored = SGNOAuth2Authentication::create();
    if (!SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(signIn->keychainName(), stored)) return std::nullopt;
    return stored->refreshToken();
  };
  // An accepted answer's chain over the provider's tokens, with the keychain answering or not.
  const auto completeSignIn = [&](bool answering) {
    auto flow = SGNAuthFlow::create();
    flow->auth = signedInAuthentication();
    flow->auth->setAdditionalTokenRequestParameters(platform::Dictionary{{"hl", Value("en")}});
    if (!answering) useUnansweringKeychain();
    delegate_->calls = 0;
    signIn->addCodeReadyCallbacks(flow);
    const bool told = testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; });
    useAnsweringKeychain();
    return told;
  };
  const auto expectKeychainError = [&] {
    ASSERT_TRUE(delegate_->error);
    EXPECT_EQ(delegate_->error->domain, "com.zuderu.SGNSignIn");
    EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeKeychain);
    EXPECT_EQ(delegate_->error->localizedDescription(), "keychain error");
  };

  // Nobody signed in before.
  ASSERT_TRUE(completeSignIn(false));
  expectKeychainError();
  EXPECT_FALSE(delegate_->user);
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_TRUE(notices.empty());
  EXPECT_FALSE(signIn->hasAuthInKeychain());
  EXPECT_FALSE(storedRefreshToken());
  EXPECT_TRUE(SGNSignInKeychainState::getEscapedKeychainNames().empty());
  EXPECT_FALSE(SGNSignInKeychainState::stringFromKeychain(parametersItem));
  EXPECT_FALSE(launch()->hasAuthInKeychain()) << "the next launch finds nobody to sign in";

  // With the keychain answering again the sign-in goes through, and is stored.
  ASSERT_TRUE(completeSignIn(true));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  auto user = signIn->currentUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(delegate_->user, user);
  EXPECT_EQ(notices, (std::vector<std::string>{"currentUser-", "currentUser+"}));
  EXPECT_TRUE(signIn->hasAuthInKeychain());
  const auto earlierToken = storedRefreshToken();
  ASSERT_TRUE(earlierToken);
  EXPECT_EQ(earlierToken, user->authentication()->HFAuth()->refreshToken());
  EXPECT_EQ(SGNSignInKeychainState::getEscapedKeychainNames().size(), 1u);
  EXPECT_EQ(SGNSignInKeychainState::stringFromKeychain(parametersItem), "hl=en");

  // An account signed in: it stays the current user, its authorisation the stored one.
  notices.clear();
  ASSERT_TRUE(completeSignIn(false));
  expectKeychainError();
  EXPECT_EQ(signIn->currentUser(), user);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(signIn->hasAuthInKeychain());
  EXPECT_EQ(storedRefreshToken(), earlierToken);
  EXPECT_EQ(SGNSignInKeychainState::stringFromKeychain(parametersItem), "hl=en");
  EXPECT_TRUE(launch()->hasAuthInKeychain()) << "the next launch signs the same account in";
}

// The first launch of an installation removes what an earlier one left in the keychain; when that
// fails, the next launch counts as the first and tries again.
TEST_F(SignInTest, AFreshInstallationWipeThatFailsIsTriedAgainAtTheNextLaunch) {
  constexpr const char* kEarlier = "earlier-installation";
  auto earlier = SGNOAuth2Authentication::create();
  earlier->setRefreshToken(std::string("earlier-refresh-token"));
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kEarlier, earlier));
  SGNSignInKeychainState::addSavedKeychainName(kEarlier);
  const auto stored = [&] {
    return SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(kEarlier, SGNOAuth2Authentication::create());
  };

  EXPECT_EQ(platform::testing::relaunch("launch-unanswering", home_.string()), 30);
  EXPECT_TRUE(stored());
  EXPECT_EQ(platform::testing::relaunch("launch", home_.string()), 31);
  EXPECT_FALSE(stored());
}

TEST_F(SignInTest, ParameterChangesClearTheUserOnlyWhenReallyChanged) {
  auto signIn = launch();
  std::vector<std::string> notices;
  signIn->setPropertyObserver([&](const std::string& key, bool prior) { notices.push_back(key + (prior ? "-" : "+")); });
  signIn->setScopes({"b", "a"});
  EXPECT_EQ(signIn->scopes(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(signIn->scopeString(), "a b email profile");
  firstRunSignedIn(signIn);
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(signIn->currentUser());
  notices.clear();
  const std::string name = signIn->keychainName();

  signIn->setScopes({"a", "b"});
  signIn->setClientID(std::string(kClientID));
  EXPECT_TRUE(signIn->currentUser()) << "same members in another order, same client: nothing changes";
  EXPECT_TRUE(notices.empty());

  signIn->setScopes({"a"});
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_EQ(notices, (std::vector<std::string>{"currentUser-", "currentUser+"}));
  EXPECT_NE(signIn->keychainName(), name);
  signIn->setHostedDomain(std::string("corp.example"));
  EXPECT_TRUE(signIn->keychainName().ends_with("-hd=corp.example"));
}

TEST_F(SignInTest, ProgrammingErrorsRaiseBeforeAnythingIsDispatched) {
  auto signIn = SGNSignIn::create();
  auto message = [&](const std::function<void()>& call) {
    try {
      call();
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      return e.reason();
    }
    return std::string("(nothing raised)");
  };
  EXPECT_EQ(message([&] { signIn->signIn(); }), "You must specify |clientID| for |SGNSignIn|");
  signIn->setClientID(std::string(kClientID));
  signIn->setShouldFetchBasicProfile(false);
  EXPECT_EQ(message([&] { signIn->signInSilently(); }), "You must specify |scopes| for |SGNSignIn|");
  signIn->setShouldFetchBasicProfile(true);
  EXPECT_EQ(message([&] { signIn->signIn(); }),
            "uiDelegate must either be a |UIViewController| or implement the |signIn:presentViewController:| and "
            "|signIn:dismissViewController:| methods from |SGNSignInUIDelegate|.");
  signIn->setUIDelegate(ui_);
  EXPECT_EQ(message([&] { signIn->signIn(); }),
            "Your app is missing support for the following URL schemes: " + *signIn->callbackSchemes().clientIdentifierScheme());
  EXPECT_EQ(ui_->willDispatch, 0);
}

TEST_F(SignInTest, TheDispatchReportIsMadeOncePerSignIn) {
  auto signIn = launch();
  int posted = 0;
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kSGNSignInWillDispatchNotification, nullptr, nullptr, [&](const platform::Notification& n) {
        ++posted;
        EXPECT_TRUE(n.userInfo.contains("error"));
      });
  signIn->informUIDelegateOfDispatchResult(SGNSignIn::canceledError());
  signIn->informUIDelegateOfDispatchResult(std::nullopt);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(ui_->willDispatch, 1);
  EXPECT_EQ(ui_->dispatchError->code, kSGNSignInErrorCodeCanceled);
  EXPECT_EQ(ui_->dispatchError->localizedDescription(), "The user canceled the sign-in flow.");
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

class SignInUserInfoTest : public SignInTest {
 protected:
  signinprovider::ProviderOptions providerOptions() override {
    auto options = SignInTest::providerOptions();
    options.profileClaimsInIdToken = false;
    return options;
  }
};

TEST_F(SignInUserInfoTest, MissingNamesAreFetchedWithTheBearerHeader) {
  auto signIn = launch();
  firstRunSignedIn(signIn);
  provider_->clearRequests();
  signIn->signInSilently();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  auto userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 1u);
  EXPECT_EQ(userInfo[0].target, "/oauth2/v3/userinfo");
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + *delegate_->user->authentication()->accessToken());
  for (const auto& request : provider_->requests()) {
    EXPECT_EQ(request.target.find("token="), std::string::npos) << request.target;
  }
  EXPECT_EQ(delegate_->user->profile()->name(), "Ada Reader");
  EXPECT_EQ(delegate_->user->profile()->givenName(), "Ada");
  EXPECT_TRUE(delegate_->user->profile()->hasImage());
}

// The user information over plain http: the token goes in the Authorization header to the loopback
// hosts the application allows plain http for (the stand-in provider of local runs), and to no other
// http address; there the request goes bare, is refused, and the sign-in fails with that answer.
// 127.0.0.2 reaches this machine but is not one of those hosts, so it stands for any other address.
TEST_F(SignInTest, TheUserInformationCarriesTheTokenOverHTTPOnlyToLoopback) {
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {authority_->certificate().der()});
  const struct {
    const char* listen;
    const char* host;
    bool bearer;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost", true},
      {"127.0.0.2", "127.0.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto options = providerOptions();
    options.certificate = nullptr;
    options.key = nullptr;
    options.host = c.listen;
    options.profileClaimsInIdToken = false;
    provider_ = std::make_unique<signinprovider::SigninProvider>(options);
    provider_->start();
    const std::string origin = std::string("http://") + c.host + ":" + std::to_string(provider_->port());
    auto settings = SGNSignInSettings::current();
    settings.authorizationOrigin = origin;
    settings.tokenOrigin = origin;
    settings.userInfoOrigin = origin;
    settings.configurationPrefix = origin + "/identity/sdk/config/ios/v";
    SGNSignInSettings::setCurrent(settings);
    delegate_ = std::make_shared<RecordingDelegate>();

    auto signIn = launch();
    firstRunSignedIn(signIn);
    provider_->clearRequests();
    signIn->signInSilently();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    ASSERT_EQ(provider_->requests("token").size(), 1u) << "the stored authorisation's token is refreshed first";
    auto userInfo = provider_->requests("userinfo");
    ASSERT_EQ(userInfo.size(), 1u);
    EXPECT_EQ(userInfo[0].target, "/oauth2/v3/userinfo") << "never a token in the address";
    if (c.bearer) {
      EXPECT_FALSE(delegate_->error) << delegate_->error->description();
      ASSERT_TRUE(delegate_->user);
      EXPECT_EQ(userInfo[0].header("Authorization"), "Bearer " + *delegate_->user->authentication()->accessToken());
      EXPECT_EQ(userInfo[0].status, 200);
      EXPECT_EQ(delegate_->user->profile()->name(), "Ada Reader");
    } else {
      EXPECT_FALSE(userInfo[0].header("Authorization"));
      // No header carries the refreshed token (still valid at the provider) in any form.
      for (const auto& [name, value] : userInfo[0].headers) {
        for (std::size_t at = 0; at <= value.size();) {
          const std::size_t end = std::min(value.find_first_of(" ,;=", at), value.size());
          EXPECT_FALSE(provider_->isAccessTokenValid(value.substr(at, end - at))) << name;
          at = end + 1;
        }
      }
      EXPECT_EQ(userInfo[0].status, 401);
      ASSERT_TRUE(delegate_->error);
      EXPECT_EQ(delegate_->error->code, 401);
      EXPECT_FALSE(delegate_->user);
    }
    EXPECT_FALSE(signIn->signOut());
  }
}

}  // namespace
}  // namespace signin::testing
