// The interactive road against the stand-in provider: the default configuration sends the request to
// the authentication session, the scripted browser approves or denies, and the answer returns through
// the session into the code exchange (the provider checks verifier, state and PKCE); answers whose state
// is missing, different or replayed are refused without a delegate call.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/dispatch/run_loop.h"
#include "platform/system/application.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/window.h"
#include "platform/system/bundle.h"
#include "platform/webkit/authentication_session.h"
#include "platform/window/url_opener.h"
#include "signin/button/sign_in_button.h"
#include "signin/records/keychain_state.h"
#include "signin/signin/sign_in.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

struct Delegate : SGNSignInDelegate {
  int calls = 0;
  std::shared_ptr<SGNZuderuUser> user;
  std::optional<platform::Error> error;
  // A delegate whose own exchange of the token decides the sign-in.
  bool settlesPage = false;
  bool settlesBrowserPage() const override { return settlesPage; }
  void signInDidSignInForUser(SGNSignIn&, const std::shared_ptr<SGNZuderuUser>& u, const std::optional<platform::Error>& e) override {
    ++calls;
    user = u;
    error = e;
  }
};

// The application delegate's open-URL entry hands every URL to the sign-in, as the application does.
struct AppDelegate : platform::ApplicationDelegate {
  std::weak_ptr<SGNSignIn> signIn;
  int handled = 0;
  bool openURL(platform::Application&, const std::string& url, const platform::Dictionary& options) override {
    const platform::Value* source = options.find(platform::kApplicationOpenURLOptionsSourceApplicationKey);
    auto target = signIn.lock();
    const bool taken = target && target->handleURL(url, source && source->isString() ? source->stringValue() : "");
    handled += taken ? 1 : 0;
    return taken;
  }
};

struct UIDelegate : SGNSignInUIDelegate {
  std::vector<std::shared_ptr<platform::ViewController>> presented;
  int willDispatch = 0;
  std::optional<platform::Error> error;
  bool implementsWillDispatch() const override { return true; }
  void signInWillDispatch(SGNSignIn&, const std::optional<platform::Error>& e) override {
    ++willDispatch;
    error = e;
  }
  bool implementsPresentAndDismiss() const override { return true; }
  // When set, screens are really shown from (and dismissed by) this controller.
  std::shared_ptr<platform::ViewController> presenter;
  void signInPresentViewController(SGNSignIn&, const std::shared_ptr<platform::ViewController>& controller) override {
    presented.push_back(controller);
    if (presenter) presenter->presentViewController(controller, false);
  }
  void signInDismissViewController(SGNSignIn&, const std::shared_ptr<platform::ViewController>&) override {
    if (presenter) presenter->dismissViewControllerAnimated(false);
  }
};

class DispatchTest : public OAuthTest {
 protected:
  void SetUp() override {
    OAuthTest::SetUp();
    auto settings = SGNSignInSettings::current();
    settings.configurationPrefix = provider_->baseURL() + "/identity/sdk/config/ios/v";
    SGNSignInSettings::setCurrent(settings);
    bundle_ = home_ / "Main.bundle";
    std::filesystem::create_directories(bundle_);
    const std::string scheme = SGNSignInCallbackSchemes(std::string(kClientID)).clientIdentifierScheme().value();
    std::ofstream(bundle_ / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                             "<key>CFBundleIdentifier</key><string>org.pelloran.dispatch</string>"
                                             "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>"
                                          << scheme << "</string></array></dict></array></dict></plist>";
    platform::Bundle::setMainBundlePath(bundle_.string());
    agent_ = std::make_shared<platform::ScriptedUserAgent>();
    agent_->setAccount(std::string(kSubject));
    platform::Application::shared()->setURLOpener(agent_);
    signIn_ = SGNSignIn::create();
    signIn_->setClientID(std::string(kClientID));
    signIn_->setDelegate(delegate_);
    signIn_->setUIDelegate(ui_);
  }
  void TearDown() override {
    platform::AuthenticationSession::setAvailable(true);
    signIn_.reset();
    agent_.reset();
    platform::Application::shared()->reset();
    platform::Bundle::setMainBundlePath("");
    OAuthTest::TearDown();
  }

  std::filesystem::path bundle_;
  std::shared_ptr<platform::ScriptedUserAgent> agent_;
  std::shared_ptr<SGNSignIn> signIn_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
  std::shared_ptr<UIDelegate> ui_ = std::make_shared<UIDelegate>();
};

TEST_F(DispatchTest, AuthenticationSessionRoadExchangesTheCodeWithStateAndPkce) {
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
  EXPECT_EQ(ui_->willDispatch, 1);
  EXPECT_FALSE(ui_->error);

  auto auth = provider_->requests("auth");
  ASSERT_FALSE(auth.empty());
  auto query = queryOf(auth[0].target);
  EXPECT_EQ(query["gidas"], "1");
  EXPECT_EQ(query["gpsdk"], "sgn-4.4.0");
  EXPECT_EQ(query["redirect_uri"], signIn_->redirectURI());
  EXPECT_EQ(query["scope"], "email profile");
  EXPECT_FALSE(query["verifier"].empty());
  EXPECT_FALSE(query["state"].empty());
  EXPECT_EQ(query["code_challenge_method"], "S256");
  auto tokens = provider_->requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  auto body = formFields(tokens[0].body);
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["verifier"], query["verifier"]);
  EXPECT_FALSE(body["code_verifier"].empty());
  auto issued = provider_->issuedCode(body["code"]);
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->state, query["state"]);
  EXPECT_TRUE(issued->used);

  // Saved for the next launch; the one-time items are gone.
  EXPECT_TRUE(signIn_->hasAuthInKeychain());
  EXPECT_FALSE(SGNSignInKeychainState::stringFromKeychain("verifier"));
  EXPECT_FALSE(SGNSignInKeychainState::stringFromKeychain("state"));
  EXPECT_FALSE(SGNSignInKeychainState::stringFromKeychain("codeVerifier"));
}

TEST_F(DispatchTest, DenyAndCancelEndWithMinusFive) {
  agent_->setChoice(platform::ScriptedUserAgent::Choice::Deny);
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled);
  EXPECT_TRUE(provider_->requests("token").empty());

  agent_->setChoice(platform::ScriptedUserAgent::Choice::Wait);
  delegate_->calls = 0;
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return signIn_->authenticationSession() != nullptr; }));
  auto session = signIn_->authenticationSession();
  session->cancel();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled);
}

TEST_F(DispatchTest, AnswersWithoutTheRequestsStateAreRefused) {
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(signIn_->keychainName()));
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  ASSERT_TRUE(SGNSignInKeychainState::save("state-1", "state"));
  const std::string redirect = signIn_->redirectURI();
  for (const std::string& answer : {redirect + "?code=c1", redirect + "?code=c1&state=state-2"}) {
    EXPECT_FALSE(signIn_->handleURL(answer, "com.apple.mobilesafari")) << answer;
  }
  EXPECT_FALSE(signIn_->handleURL(redirect + "?code=c1&state=state-1", "com.example.other")) << "not from a browser";
  EXPECT_TRUE(signIn_->handleURL(redirect + "?error=access_denied&state=state-1", "com.apple.mobilesafari"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled);
  EXPECT_EQ(delegate_->error->localizedDescription(), "access_denied");

  // Replayed: the state was used.
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  EXPECT_FALSE(signIn_->handleURL(redirect + "?error=access_denied&state=state-1", "com.apple.mobilesafari"));
  // A changed fingerprint or a missing verifier refuses too.
  ASSERT_TRUE(SGNSignInKeychainState::save("state-3", "state"));
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint("another request"));
  EXPECT_FALSE(signIn_->handleURL(redirect + "?code=c&state=state-3", "com.apple.mobilesafari"));
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(signIn_->keychainName()));
  ASSERT_TRUE(SGNSignInKeychainState::removeKeychain("verifier"));
  EXPECT_FALSE(signIn_->handleURL(redirect + "?code=c&state=state-3", "com.apple.mobilesafari"));
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(delegate_->calls, 1);
}

// The login card's road: a person taps the wide light button, the shared sign-in object runs the whole
// interactive sign-in, and the provider sees which button started it.
TEST_F(DispatchTest, ButtonTapSignsInThroughTheSharedObject) {
  auto shared = SGNSignIn::sharedInstance();
  shared->setClientID(std::string(kClientID));
  shared->setDelegate(delegate_);
  shared->setUIDelegate(ui_);
  auto screen = std::make_shared<platform::ViewController>();
  auto window = std::make_shared<platform::Window>(platform::Screen::main().bounds());
  window->setRootViewController(screen);
  window->makeKeyAndVisible();
  auto button = platform::View::make<SGNSignInButton>(platform::Rect(20, 200, 10, 10));
  button->setStyle(SGNSignInButtonStyleWide);
  button->setColorScheme(SGNSignInButtonColorSchemeLight);
  screen->view()->addSubview(button);
  platform::Person person(window);
  ASSERT_TRUE(person.tap(*button));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
  auto auth = provider_->requests("auth");
  ASSERT_FALSE(auth.empty());
  EXPECT_EQ(queryOf(auth[0].target)["gpbtn"], "1.1");
  EXPECT_EQ(queryOf(auth[0].target)["gidas"], "1");
  EXPECT_EQ(provider_->requests("token").size(), 1u);
  EXPECT_EQ(shared->currentUser(), delegate_->user);
  EXPECT_FALSE(shared->signOut());
  shared->setDelegate(nullptr);
  shared->setUIDelegate(nullptr);
}

// The person's desktop browser, opened by the desktop back-end: it notes the addresses it is given.
struct DesktopBrowser : platform::URLOpener {
  std::vector<std::string> opened;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
};

// What the application's loopback address answered a request: status and page.
struct LoopbackPage {
  int status = 0;
  std::string body;
};

// A request to "http://127.0.0.1:<port>/...", as the browser following the provider's redirect (or any
// local process) sends it. Status 0 when nothing answered. The main loop runs meanwhile: the page of a
// code waits until the sign-in has ended, which takes the main thread.
// The request on a thread of its own; its page once answered.
std::future<LoopbackPage> startGetAtLoopback(const std::string& location) {
  const std::string origin = "http://127.0.0.1:";
  if (!location.starts_with(origin)) return std::async(std::launch::deferred, [] { return LoopbackPage{}; });
  const auto slash = location.find('/', origin.size());
  const int port = std::stoi(location.substr(origin.size(), slash - origin.size()));
  return std::async(std::launch::async, [port, target = location.substr(slash)]() -> LoopbackPage {
    httplib::Client loopback("127.0.0.1", port);
    loopback.set_read_timeout(30, 0);
    const auto answer = loopback.Get(target);
    if (!answer) return {};
    return {answer->status, answer->body};
  });
}

LoopbackPage getAtLoopback(const std::string& location) {
  if (!location.starts_with("http://127.0.0.1:")) return {};
  auto page = startGetAtLoopback(location);
  testsupport::runMainLoopUntil([&] { return page.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
  return page.get();
}

bool pageSays(const LoopbackPage& page, const std::string& title) {
  return page.body.find("<title>" + title + "</title>") != std::string::npos;
}

// The desktop's road: the session hands the provider's page to the desktop browser with a loopback
// redirect URI; the browser's answer at that address is the sign-in's and its code is exchanged for that
// URI. An answer at another loopback address is not the sign-in's; neither is one that reaches the
// address first without the request's state: it is answered with an error page and the sign-in waits on.
TEST_F(DispatchTest, OnTheDesktopTheBrowsersLoopbackAnswerSignsIn) {
  auto browser = std::make_shared<DesktopBrowser>();
  platform::Application::shared()->setURLOpener(std::make_shared<platform::DesktopAuthenticationBackEnd>(browser));

  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return browser->opened.size() == 1; }));
  const std::string redirect = queryOf(browser->opened[0])["redirect_uri"];
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/oauth2callback")) << redirect;
  const std::string location = approve(browser->opened[0]);
  ASSERT_TRUE(location.starts_with(redirect + "?")) << location;

  // Another local process answers first: with no state, another state, or the right code's query with
  // the state changed. Each gets an error page; the sign-in is not ended by any of them.
  const std::string code = queryOf(location)["code"];
  for (const std::string& forged : {redirect + "?code=forged", redirect + "?code=forged&state=not-this-one",
                                    redirect + "?error=access_denied&state=", redirect + "?code=" + code + "&state=x"}) {
    SCOPED_TRACE(forged);
    const LoopbackPage page = getAtLoopback(forged);
    EXPECT_EQ(page.status, 400);
    EXPECT_TRUE(pageSays(page, "Not the sign-in in progress")) << page.body;
  }
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(delegate_->calls, 0);
  EXPECT_TRUE(signIn_->authenticationSession()) << "the sign-in still waits for the browser";

  const LoopbackPage page = getAtLoopback(location);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(pageSays(page, "Signed in")) << page.body;
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
  auto tokens = provider_->requests("token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(formFields(tokens[0].body)["redirect_uri"], redirect) << "the code is bound to the loopback URI";
  EXPECT_EQ(formFields(tokens[0].body)["code"], code);
  // Taken: the address closes.
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return getAtLoopback(location).status == 0; }));

  // The answer the session receives from somewhere else than the request's redirect URI stays a plain
  // loopback address, which is no callback.
  const std::string elsewhere = "http://127.0.0.1:1/oauth2callback?code=c&state=s";
  EXPECT_EQ(signIn_->callbackURLOfSessionAnswer(redirect + "?code=c&state=s")->absoluteString(),
            signIn_->redirectURI() + "?code=c&state=s");
  EXPECT_EQ(signIn_->callbackURLOfSessionAnswer(elsewhere)->absoluteString(), elsewhere);
  EXPECT_EQ(signIn_->callbackURLOfSessionAnswer(redirect + "/more?code=c")->scheme(), "http");
}

// The page the desktop browser shows says how the sign-in ended: denied by the person, failed with the
// provider's error, or failed after Allow when the code could not be exchanged (the page waits for the
// exchange, and never says "Signed in" first); the delegate hears the same.
TEST_F(DispatchTest, OnTheDesktopTheBrowsersPageSaysWhatTheAnswerSaid) {
  auto browser = std::make_shared<DesktopBrowser>();
  platform::Application::shared()->setURLOpener(std::make_shared<platform::DesktopAuthenticationBackEnd>(browser));
  struct Case {
    const char* name;
    std::string action;     // pressed on the provider's page; empty: the provider answers with an error
    const char* title;      // of the browser's page
    std::optional<std::int64_t> code;  // the delegate's error, when the test knows it
    bool tokenRefused;      // the provider refuses to exchange the code
  };
  for (const Case& c : {Case{"deny", "deny", "Access denied", kSGNSignInErrorCodeCanceled, false},
                        Case{"provider error", "", "Sign-in failed", kSGNSignInErrorCodeUnknown, false},
                        Case{"code refused after allow", "allow", "Sign-in failed", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    signinprovider::Behaviour refused;
    refused.fault = signinprovider::Fault::jsonError;
    refused.errorText = "invalid_grant";
    if (c.tokenRefused) provider_->setBehaviour("token", refused);
    browser->opened.clear();
    delegate_->calls = 0;
    signIn_->signIn();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return browser->opened.size() == 1; }));
    const auto query = queryOf(browser->opened[0]);
    const std::string location = c.action.empty()
                                     ? query.at("redirect_uri") + "?error=temporarily_unavailable&state=" + query.at("state")
                                     : approve(browser->opened[0], c.action);
    ASSERT_TRUE(location.starts_with(query.at("redirect_uri") + "?")) << location;
    const LoopbackPage page = getAtLoopback(location);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(pageSays(page, c.title)) << page.body;
    EXPECT_EQ(page.body.find("Signed in"), std::string::npos) << page.body;
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    ASSERT_TRUE(delegate_->error);
    if (c.code) {
      EXPECT_EQ(delegate_->error->code, *c.code);
    }
    EXPECT_FALSE(delegate_->user);
    EXPECT_EQ(provider_->requests("token").empty(), !c.tokenRefused);
  }
}

// A delegate that still exchanges the token with its own server after Allow settles the page itself: the
// browser's page waits past the provider's part, and then says what the delegate says (signed in, or
// failed when its exchange was refused). A sign-in that fails before reaches the page at once.
TEST_F(DispatchTest, OnTheDesktopThePageWaitsForTheDelegatesOwnExchange) {
  auto browser = std::make_shared<DesktopBrowser>();
  platform::Application::shared()->setURLOpener(std::make_shared<platform::DesktopAuthenticationBackEnd>(browser));
  delegate_->settlesPage = true;
  for (const bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn ? "the exchange answered" : "the exchange refused");
    browser->opened.clear();
    delegate_->calls = 0;
    signIn_->signIn();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return browser->opened.size() == 1; }));
    const std::string location = approve(browser->opened[0]);
    auto page = startGetAtLoopback(location);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    ASSERT_FALSE(delegate_->error) << delegate_->error->description();
    ASSERT_TRUE(delegate_->user);
    // The provider's part is over; the page still waits for the delegate's word.
    EXPECT_NE(page.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
    SGNSignIn::settleBrowserPage(signedIn);
    ASSERT_TRUE(testsupport::runMainLoopUntil(
        [&] { return page.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30));
    const LoopbackPage answer = page.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(pageSays(answer, signedIn ? "Signed in" : "Sign-in failed")) << answer.body;
    // The provider's account stays the library's until signed out: the next sign-in asks the browser.
    EXPECT_FALSE(signIn_->signOut());
  }

  // Denied in the browser: told at once, the delegate's word not awaited.
  browser->opened.clear();
  delegate_->calls = 0;
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return browser->opened.size() == 1; }));
  const LoopbackPage denied = getAtLoopback(approve(browser->opened[0], "deny"));
  EXPECT_TRUE(pageSays(denied, "Access denied")) << denied.body;
}

// A program in a temporary folder in the place of the desktop's opener (xdg-open, found first on PATH):
// it notes the address it is given and its process id, then ends with `status`.
class OpenerProgram {
 public:
  OpenerProgram(const std::filesystem::path& folder, int status) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    const auto program = folder_ / "xdg-open";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << (folder_ / "pid").string() << "'\nprintf '%s\\n' \"$1\" >> '"
                           << (folder_ / "opened").string() << "'\nexit " << status << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    opener_ = std::make_shared<platform::DesktopURLOpener>(
        [program = program.string()](const std::vector<std::string>& argv, platform::DesktopURLOpener::Verdict verdict) {
          std::vector<std::string> replaced = argv;
          replaced[0] = program;
          return platform::DesktopURLOpener::spawnDetached(replaced, std::move(verdict));
        });
  }
  const std::shared_ptr<platform::DesktopURLOpener>& opener() const { return opener_; }
  // The addresses the program was given.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_ / "opened");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Whether the last run of the program has ended and been reaped (no zombie left).
  bool reaped() const {
    pid_t pid = 0;
    std::ifstream(folder_ / "pid") >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
  }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<platform::DesktopURLOpener> opener_;
};

// On a desktop whose opener finds no browser (xdg-open ends with 3), the sign-in ends with the browser's
// failure and its message, passed on as it is, and the loopback address that attempt opened stops
// listening; a second try does the same with its own address. Once the opener works (ends with 0), the
// sign-in goes on to the browser's answer and signs in.
TEST_F(DispatchTest, OnTheDesktopABrowserThatCannotStartEndsTheSignInWithItsMessage) {
  OpenerProgram failing(home_ / "no-browser", 3);
  platform::Application::shared()->setURLOpener(std::make_shared<platform::DesktopAuthenticationBackEnd>(failing.opener()));
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    delegate_->calls = 0;
    signIn_->signIn();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
    ASSERT_TRUE(delegate_->error);
    EXPECT_EQ(delegate_->error->domain, platform::kDesktopBrowserErrorDomain);
    EXPECT_EQ(delegate_->error->code, platform::kDesktopBrowserErrorNotStarted);
    EXPECT_EQ(delegate_->error->localizedDescription(), platform::kBrowserMissingMessage);
    EXPECT_FALSE(delegate_->user);
    EXPECT_FALSE(signIn_->authenticationSession());
    EXPECT_EQ(ui_->willDispatch, attempt) << "the dispatch itself went out once";
    EXPECT_FALSE(ui_->error);
    ASSERT_EQ(failing.opened().size(), static_cast<std::size_t>(attempt));
    const std::string redirect = queryOf(failing.opened().back())["redirect_uri"];
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return getAtLoopback(redirect + "?code=c&state=s").status == 0; }))
        << "the attempt's address stops listening";
  }
  EXPECT_TRUE(provider_->requests("token").empty());

  OpenerProgram working(home_ / "browser", 0);
  platform::Application::shared()->setURLOpener(std::make_shared<platform::DesktopAuthenticationBackEnd>(working.opener()));
  delegate_->calls = 0;
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return working.opened().size() == 1 && working.reaped(); }));
  // The opener's end has been told by now: the sign-in waits for the browser's answer.
  testsupport::runMainLoopUntil([] { return false; }, 0.05);
  EXPECT_EQ(delegate_->calls, 0);
  EXPECT_TRUE(signIn_->authenticationSession());
  const std::string location = approve(working.opened()[0]);
  const LoopbackPage page = getAtLoopback(location);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(pageSays(page, "Signed in")) << page.body;
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
}

TEST_F(DispatchTest, BrowserRoadReturnsThroughTheApplicationsOpenURLEntry) {
  platform::AuthenticationSession::setAvailable(false);
  provider_->setConfiguration("/identity/sdk/config/ios/v4.4.0",
                              {{"AppSwitch", {{"schemes", {{{"safariViewController", true}}, {{"browser", true}}}}}}});
  auto app = std::make_shared<AppDelegate>();
  app->signIn = signIn_;
  platform::Application::shared()->setDelegate(app);
  // A fresh object: the prefetch of the set-up ran before the configuration above.
  signIn_ = SGNSignIn::create();
  signIn_->setClientID(std::string(kClientID));
  signIn_->setDelegate(delegate_);
  signIn_->setUIDelegate(ui_);
  app->signIn = signIn_;
  signIn_->signInWithOptions(SGNSignInInternalOptions::optionsWithExtraParams(platform::Dictionary{{"gpbtn", "1.1"}}));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !provider_->requests("config").empty(); }));
  // No session class: the in-app browser comes first and is shown through the UI delegate.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !ui_->presented.empty(); }));
  auto safari = std::dynamic_pointer_cast<platform::SafariViewController>(ui_->presented[0]);
  ASSERT_TRUE(safari);
  EXPECT_NE(safari->initialURL().find("gidsvc=1"), std::string::npos);
  EXPECT_NE(safari->initialURL().find("gpbtn=1.1"), std::string::npos);
  safari->done();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled) << "closing the in-app browser cancels";

  // Only the browser: the answer comes back through the application's open-URL entry.
  provider_->setConfiguration("/identity/sdk/config/ios/v4.4.0", {{"AppSwitch", {{"schemes", {{{"browser", true}}}}}}});
  signIn_ = SGNSignIn::create();
  signIn_->setClientID(std::string(kClientID));
  signIn_->setDelegate(delegate_);
  signIn_->setUIDelegate(ui_);
  app->signIn = signIn_;
  delegate_->calls = 0;
  ui_->willDispatch = 0;
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(app->handled, 1);
  EXPECT_EQ(ui_->willDispatch, 1);
  platform::AuthenticationSession::setAvailable(true);
}

TEST_F(DispatchTest, DevicePolicyRestartSignsInAgainWithEmmres) {
  agent_->setChoice(platform::ScriptedUserAgent::Choice::Wait);
  signIn_->signIn();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !provider_->requests("auth").empty(); }));
  const std::string scheme = *signIn_->callbackSchemes().clientIdentifierScheme();
  EXPECT_FALSE(signIn_->handleURL(scheme + ":/emmcallback?action=other", "com.zuderu.DevicePolicy"));
  EXPECT_FALSE(signIn_->handleURL(scheme + ":/emmcallback?action=restart_auth", "com.example.other"));
  EXPECT_TRUE(signIn_->handleURL(scheme + ":/emmcallback?action=restart_auth", "com.zuderu.DevicePolicy"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return provider_->requests("auth").size() == 2; }));
  EXPECT_EQ(queryOf(provider_->requests("auth")[1].target)["emmres"], "1");
  EXPECT_EQ(delegate_->calls, 0) << "the first request was closed without a result";
  auto session = signIn_->authenticationSession();
  ASSERT_TRUE(session);
  session->cancel();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled);
}

TEST_F(DispatchTest, WebViewRoadShowsThePageAndTakesTheAnswer) {
  provider_->setConfiguration("/identity/sdk/config/ios/v4.4.0", {{"AppSwitch", {{"schemes", {{{"webview", true}}}}}}});
  auto window = std::make_shared<platform::Window>(platform::Screen::main().bounds());
  ui_->presenter = std::make_shared<platform::ViewController>();
  window->setRootViewController(ui_->presenter);
  window->makeKeyAndVisible();
  // The road is the configuration server's answer. An answer that a loaded machine did not read within
  // the configuration's own time-out leaves the default road, which signs in without the page: the
  // sign-in is then begun again (at most three times), as the listener would.
  std::shared_ptr<SGNSignInWebViewController> controller;
  std::size_t authBefore = 0;
  std::size_t tokensBefore = 0;
  for (int attempt = 0; attempt < 3 && !controller; ++attempt) {
    if (attempt > 0) static_cast<void>(signIn_->signOut());
    signIn_ = SGNSignIn::create();
    signIn_->setClientID(std::string(kClientID));
    signIn_->setDelegate(delegate_);
    signIn_->setUIDelegate(ui_);
    delegate_->calls = 0;
    delegate_->user = nullptr;
    delegate_->error.reset();
    ui_->presented.clear();
    ui_->willDispatch = 0;
    authBefore = provider_->requests("auth").size();
    tokensBefore = provider_->requests("token").size();
    signIn_->signIn();
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
      if (delegate_->calls > 0 && ui_->presented.empty()) return true;  // the default road
      if (ui_->presented.empty()) return false;
      auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(ui_->presented[0]);
      auto shown = navigation ? std::dynamic_pointer_cast<SGNSignInWebViewController>(navigation->topViewController()) : nullptr;
      if (!shown || !shown->signInWebView() || !shown->signInWebView()->webView()->page().findButton("Allow")) return false;
      controller = shown;
      return true;
    }, 60)) << "config asked " << provider_->requests("config").size() << " times, auth asked "
            << provider_->requests("auth").size() << " times, " << ui_->presented.size() << " presented";
  }
  ASSERT_TRUE(controller) << "the configuration's answer never came in time; the default road was taken each time";
  auto web = controller->signInWebView()->webView();
  ASSERT_TRUE(web->fillField("account", kSubject));
  ASSERT_TRUE(web->submitForm("Allow"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  EXPECT_FALSE(delegate_->error) << delegate_->error->description();
  ASSERT_TRUE(delegate_->user);
  EXPECT_EQ(delegate_->user->profile()->email(), kEmail);
  EXPECT_EQ(ui_->willDispatch, 1);
  EXPECT_EQ(provider_->requests("auth").at(authBefore).header("X-Browser-View"), "embedded");
  EXPECT_EQ(provider_->requests("token").size(), tokensBefore + 1);
}

TEST_F(DispatchTest, SingleSignOnAnswers) {
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(signIn_->keychainName()));
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  const std::string scheme = *signIn_->callbackSchemes().clientIdentifierScheme();
  EXPECT_FALSE(signIn_->handleURL(scheme + ":/sso/v1/tokenResponse?ec=-216414002&e=Cancelled", "com.example.other"));
  EXPECT_TRUE(signIn_->handleURL(scheme + ":/sso/v1/tokenResponse?ec=-216414002&e=Cancelled", "com.zuderu.Zuderu"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 0; }));
  ASSERT_TRUE(delegate_->error);
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeCanceled);
  EXPECT_EQ(delegate_->error->localizedDescription(), "Cancelled");
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  EXPECT_TRUE(signIn_->handleURL(scheme + ":/sso/v1/tokenResponse?ec=7&e=Broken", "com.zuderu.Zuderu"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return delegate_->calls > 1; }));
  EXPECT_EQ(delegate_->error->code, kSGNSignInErrorCodeUnknown);
}

TEST_F(DispatchTest, SchemeChoiceRules) {
  platform::Dictionary config{{"AppSwitch",
                               platform::Dictionary{{"schemes", platform::Array{platform::Dictionary{{"scheme", "zapp"}, {"protocolVersion", "1"}},
                                                                              platform::Dictionary{{"scheme", "old"}, {"protocolVersion", "2"}},
                                                                              platform::Dictionary{{"authenticationSession", true}},
                                                                              platform::Dictionary{{"browser", true}}}}}}};
  SGNRuntimeConfig runtime(config);
  auto chosen = signIn_->schemesWithAppSwitchConfig(runtime.appSwitch(), true, true, true);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0].scheme(), "zapp");
  EXPECT_TRUE(chosen[1].isAuthenticationSessionScheme());
  chosen = signIn_->schemesWithAppSwitchConfig(runtime.appSwitch(), true, true, false);
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(chosen[1].isWebBrowserScheme()) << "no in-app browser allowed: the session is skipped too";
  signIn_->setHostedDomain(std::string("corp.example"));
  chosen = signIn_->schemesWithAppSwitchConfig(runtime.appSwitch(), true, true, true);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_TRUE(chosen[0].isAuthenticationSessionScheme()) << "a hosted domain skips the provider's apps";
  signIn_->setHostedDomain(std::nullopt);
  signIn_->setAllowsCanOpenURL(true);
  chosen = signIn_->schemesWithAppSwitchConfig(runtime.appSwitch(), true, true, true);
  ASSERT_EQ(chosen.size(), 1u) << "the app is probed and cannot be opened";

  const std::string sso = signIn_->SSOURLOfScheme("zapp", "123", {});
  EXPECT_TRUE(sso.starts_with("zapp://api/sso/v1/getTokens?")) << sso;
  EXPECT_NE(sso.find("ver=123"), std::string::npos);
  EXPECT_NE(sso.find("cbci=YES"), std::string::npos);
  signIn_->setServerClientID(std::string("srv"));
  EXPECT_NE(signIn_->SSOURLOfScheme("zapp", "1", {}).find("extra=audience%253Dserver%25253Aclient_id%25253Asrv"), std::string::npos);
}

}  // namespace
}  // namespace signin::testing
