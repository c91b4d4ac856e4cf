// The Zuderu sign-in as a person takes it in the built executable's real window under Xvfb: a click on
// "Sign in" (in the login dialog the launch offers, and on the settings screen's card) hands the
// provider's page to the desktop's browser; the browser here is a stand-in for xdg-open that notes the
// address, and the test does what the person does in it (loads the stand-in provider's page, presses
// Allow or Deny, follows the answer to the loopback address the application listens on). Signed in, the
// catalogue stand-in has exchanged the provider's ID token and the card shows the account instead of the
// sign-in buttons; refused, the application lives on, signed out, and offers the sign-in again. Sign Out
// on the card signs out of the sign-in library too: its stored authorisation leaves the application's
// keychain (read here as the keychain's files), the next Sign in asks in the browser again, and a relaunch
// signs nobody in silently. Two accounts of the provider taking turns on one home keep what each made
// there in its own history on the catalogue.
// Every process the test starts is stopped by its id.
#include <gtest/gtest.h>
// Before Xlib, whose macros (Success, None, Bool, ...) clash with the HTTP library's and the keychain's
// names.
#include <httplib.h>

#include "platform/keychain/keychain.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/app/main/home_store.h"
#include "tests/app/main/phone_window.h"
#include "tests/app/main/window_fixture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/scoped_environment_variable.h"
#include "tests/support/x_session.h"
#include "tools/catalogue-server/catalogue.h"
#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/wav.h"
#include "tools/signin-provider/provider.h"

namespace {

using namespace xsession;
using windowtest::appleButtonTop;
using windowtest::clickCardSignInUntil;

constexpr char kUnusedLoopback[] = "http://127.0.0.1:9";
constexpr char kAccountEmail[] = "reader@example.org";
constexpr char kDecisionPath[] = "/o/oauth2/v2/auth/decision";
// The application's keychain: its access group is the bundle identifier; the sign-in library saves each
// authorisation under the account "OAuth" (its other items under other accounts).
constexpr char kKeychainGroup[] = "org.pelloran.listen";
constexpr char kAuthorisationAccount[] = "OAuth";

// The phone window at one pixel per point. The login dialog's panel lies at (16, 250); its card at
// (16, 60) in the panel holds the Zuderu button at (0, 72, 311 × 44), the Apple button below it.
constexpr int kDialogSignInX = 187, kDialogSignInY = 404;
constexpr int kDialogCloseX = 315, kDialogCloseY = 274;
constexpr int kTabLabelY = 812 - 83 + 24;
constexpr int kSettingsTab = 4;
const Pixel kSystemBlue{0, 122, 255};
const Pixel kSystemRed{255, 59, 48};

int tabX(int index) { return static_cast<int>(375.0 / 5 * (index + 0.5)); }

// "scheme://host:port" and the rest ("/path?query") of an absolute http address.
std::optional<std::pair<std::string, std::string>> splitAddress(const std::string& url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const auto pathStart = url.find('/', schemeEnd + 3);
  if (pathStart == std::string::npos) return std::pair{url, std::string("/")};
  return std::pair{url.substr(0, pathStart), url.substr(pathStart)};
}

// The value of the first input named `name` on the page (the provider writes `name="x" value="y"`).
std::string inputValue(const std::string& page, const std::string& name, bool checkedOnly = false) {
  const std::string marker = "name=\"" + name + "\" value=\"";
  for (auto at = page.find(marker); at != std::string::npos; at = page.find(marker, at + 1)) {
    const auto start = at + marker.size();
    const auto end = page.find('"', start);
    if (end == std::string::npos) break;
    if (checkedOnly && page.compare(end + 1, 8, " checked") != 0) continue;
    return page.substr(start, end - start);
  }
  return {};
}

// A wheel turned `notches` times (down when positive) with the pointer at the window's point.
void wheel(Display* display, WindowId window, int x, int y, int notches) {
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
  XTestFakeMotionEvent(display, -1, rootX, rootY, CurrentTime);
  const unsigned button = notches > 0 ? 5 : 4;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  XFlush(display);
}

class SignInWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("pelloran-sign-in-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "browser");
    server_ = std::make_unique<catalogue::CatalogueServer>(
        std::make_shared<catalogue::CatalogueState>(catalogue::sampleCatalogue()));
    server_->start();
    provider_ = std::make_unique<signinprovider::SigninProvider>();
    provider_->start();
    // The desktop opener the application starts (found first on its PATH): it only notes the address.
    opened_ = home_ / "browser" / "opened";
    const auto opener = home_ / "browser" / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
  }
  void TearDown() override {
    provider_->stop();
    server_->stop();
    std::filesystem::remove_all(home_);
  }

  // The catalogue's first book ("Pride and Prejudice"), its first chapter served as a tone long enough
  // to play through a test; 0 when the catalogue has no such book.
  std::int64_t playableFirstBook() {
    for (const auto& entry : catalogue::sampleCatalogue().books) {
      if (entry.title != "Pride and Prejudice") continue;
      server_->setFile(entry.chapters[0].link.substr(7), catalogue::makeVaryingToneWav(150, 8000, 0.1));
      return entry.id;
    }
    return 0;
  }

  // Clicks the window at a point every half second until `shown` holds (bounded).
  static bool clickUntilShown(Display* x, WindowId window, int px, int py, const std::function<bool()>& shown) {
    int polls = 0;
    return eventually([&] {
      if (polls++ % 25 == 0) click(x, window, px, py);
      return shown();
    }, 30);
  }

  // The application on `display` against the stand-ins, in a fresh container (or the last one again, a
  // relaunch); its window once there.
  std::unique_ptr<ChildProcess> start(VirtualDisplay& display, WindowId* window, bool relaunch = false) {
    if (!relaunch) ++runs_;
    const auto container = this->container();
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PELLORAN_HOME", container.string()},
        {"PELLORAN_KEY_HOME", container.string() + ".keys"},
        {"PELLORAN_CATALOGUE_URL", server_->baseUrl() + "/"},
        {"PELLORAN_PICTURE_DOMAIN", server_->baseUrl().substr(7)},
        {"PELLORAN_SERVICES_URL", kUnusedLoopback},
        {"PELLORAN_SIGNIN_URL", provider_->baseURL()},
        {"PATH", (home_ / "browser").string() + ":" + (path ? path : "/usr/bin:/bin")},
        {"DISPLAY", display.name()},
        {"SDL_VIDEODRIVER", "x11"},
        // The keychain's key in a file beside the container, where this test finds it too.
        {"PELLORAN_KEY_STORE", "file"},
        // The window system's libraries keep buffers for the life of the process.
        {"ASAN_OPTIONS", "detect_leaks=0"}};
    auto app = std::make_unique<ChildProcess>(std::vector<std::string>{PELLORAN_PROGRAM}, env,
                                              std::vector<std::string>{"WAYLAND_DISPLAY"});
    *window = 0;
    Display* x = display.connection();
    if (!app->started() || !x) return app;
    eventually([&] { return (*window = findWindow(x, DefaultRootWindow(x), "Pelloran")) != 0; });
    return app;
  }

  std::filesystem::path container() const { return home_ / ("home-" + std::to_string(runs_)); }

  // Whether the last container's keychain holds an authorisation the sign-in library saved.
  bool keychainHoldsAnAuthorisation() const {
    const platform::Keychain keychain((container() / "Keychains").string(), kKeychainGroup,
                                      container().string() + ".keys");
    platform::KeychainItem item;
    platform::KeychainAttributes query;
    query.account = kAuthorisationAccount;
    return keychain.copyMatching(query, &item) == platform::errSecSuccess && !item.data.empty();
  }

  // The addresses the application handed to the desktop's browser so far.
  std::vector<std::string> openedAddresses() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  // What the person does in the browser with the address the application opened: the provider's page,
  // `action` ("allow" or "deny") pressed for the account it offers, and its answer followed to the
  // loopback address, whose page must be titled `title`. Before the person's answer another local
  // process sends one with a state of its own, which the application must turn away and wait on.
  // `subject` chooses another of the page's accounts than the one it offers first.
  // Empty when all went through, else what went wrong.
  std::string browse(const std::string& address, const std::string& action, const std::string& title,
                     const std::string& subject = {}) {
    const auto provider = splitAddress(address);
    if (!provider) return "not an address: " + address;
    httplib::Client browser(provider->first);
    const auto page = browser.Get(provider->second);
    if (!page || page->status != 200) return "the provider's page did not load";
    const std::string request = inputValue(page->body, "request");
    const std::string account = subject.empty() ? inputValue(page->body, "account", true) : subject;
    if (request.empty() || account.empty()) return "the page offers no request or account:\n" + page->body;
    const auto decision =
        browser.Post(kDecisionPath, "request=" + request + "&account=" + account + "&action=" + action,
                     "application/x-www-form-urlencoded");
    if (!decision || decision->status != 302) return "the decision was not answered with a redirect";
    const std::string location = decision->get_header_value("Location");
    const auto loopback = splitAddress(location);
    if (!loopback || !location.starts_with("http://127.0.0.1:")) return "the answer leaves loopback: " + location;
    httplib::Client back(loopback->first);
    // The page of the answer comes once the sign-in has ended (the code exchanged, the account read).
    back.set_read_timeout(30, 0);
    const auto stateAt = loopback->second.find("state=");
    if (stateAt == std::string::npos) return "the answer carries no state: " + location;
    const auto forged = back.Get(loopback->second.substr(0, stateAt) + "state=forged");
    if (!forged || forged->status != 400) return "the application's loopback address took an answer of another state";
    const auto received = back.Get(loopback->second);
    if (!received || received->status != 200) return "the application's loopback address did not take the answer";
    if (received->body.find("<title>" + title + "</title>") == std::string::npos) {
      return "the browser's page does not say \"" + title + "\":\n" + received->body;
    }
    return {};
  }

  // A click on the point, again every eight seconds until the application hands the browser an address
  // (the window may not have taken the pointer's focus for the first click; a sign-in takes a moment to
  // start, and a second one would replace the first). The last address handed over.
  // The card's Zuderu "Sign in" clicked until the browser is asked to open an address; that address.
  std::optional<std::string> signInFromTheCard(Display* x, WindowId window) {
    const std::size_t before = openedAddresses().size();
    if (!clickCardSignInUntil(x, window, [&] { return openedAddresses().size() > before; })) return std::nullopt;
    // A click sent just before the address came may still open another within the second.
    const std::size_t seen = openedAddresses().size();
    eventually([&] { return openedAddresses().size() > seen; }, 1);
    return openedAddresses().back();
  }

  std::optional<std::string> clickUntilTheBrowserOpens(Display* x, WindowId window, int px, int py) {
    const std::size_t before = openedAddresses().size();
    int polls = 0;
    if (!eventually([&] {
          if (polls++ % 400 == 0) click(x, window, px, py);
          return openedAddresses().size() > before;
        }, 40)) {
      return std::nullopt;
    }
    // A click sent just before the address came may still open another within the second.
    const std::size_t seen = openedAddresses().size();
    eventually([&] { return openedAddresses().size() > seen; }, 1);
    return openedAddresses().back();
  }

  static bool dialogShown(Display* x, WindowId window) {
    return WindowPicture(x, window).contains(kDialogCloseX - 30, kDialogCloseY - 10, kDialogCloseX + 30,
                                             kDialogCloseY + 10, kSystemBlue);
  }

  // The settings tab, scrolled down to its end, where the sign-in card is.
  static void showSettingsCard(Display* x, WindowId window) {
    int polls = 0;
    eventually([&] {
      if (polls++ % 25 == 0) click(x, window, tabX(kSettingsTab), kTabLabelY);
      return WindowPicture(x, window).contains(280, 100, 375, 160, Pixel{52, 199, 89});
    }, 30);
    wheel(x, window, 187, 400, 30);
  }

  // The top of the blue "Sign Out" title, or -1 when none shows.
  static int signOutTop(const WindowPicture& picture) {
    for (int y = 100; y < kTabLabelY - 40; ++y) {
      if (picture.contains(120, y, 255, y + 1, kSystemBlue, 40)) return y;
    }
    return -1;
  }
  // Sign Out on the card, clicked again every 200 looks while it shows, until the card offers the
  // sign-in. The account is seen first: until a launch has read who is signed in, the card may offer
  // the sign-in, which is not the sign-out done.
  static bool signOutOnTheCard(Display* x, WindowId window) {
    int clicks = 0;
    bool accountShown = false;
    return eventually([&] {
      const WindowPicture picture(x, window);
      if (accountShown && appleButtonTop(picture) >= 0) return true;
      const int top = signOutTop(picture);
      accountShown = accountShown || top >= 0;
      if (top >= 0 && clicks++ % 200 == 0) click(x, window, 187, top + 8);
      return false;
    }, 30);
  }
  // Signed in, the card shows its heading and the account (two lines of text) above a blue "Sign Out",
  // and no sign-in buttons.
  static bool cardShowsTheAccount(const WindowPicture& picture) {
    if (!picture.valid() || appleButtonTop(picture) >= 0) return false;
    const int signOutTop = SignInWindowTest::signOutTop(picture);
    if (signOutTop < 0) return false;
    int bands = 0;
    bool inText = false;
    for (int y = std::max(0, signOutTop - 90); y < signOutTop - 4; ++y) {
      const bool text = picture.contains(40, y, 335, y + 1, Pixel{0, 0, 0}, 90);
      if (text && !inText) ++bands;
      inText = text;
    }
    return bands >= 2;
  }

  // Exchanges of a Zuderu ID token the catalogue stand-in answered.
  std::size_t zuderuExchanges() const {
    std::size_t answered = 0;
    for (const auto& request : server_->requests("updatev3gid")) {
      if (request.status == 200 && request.header("X-GTOKEN")) ++answered;
    }
    return answered;
  }

  void keepPicture(Display* x, WindowId window, const std::string& name) {
    if (HasFailure()) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / name).string());
  }

  // This process reads the keychain from its files, as the application keeps it here.
  testsupport::ScopedEnvironmentVariable keyStore_{"PELLORAN_KEY_STORE", "file"};
  std::filesystem::path home_;
  std::filesystem::path opened_;
  int runs_ = 0;
  std::unique_ptr<catalogue::CatalogueServer> server_;
  std::unique_ptr<signinprovider::SigninProvider> provider_;
};

TEST_F(SignInWindowTest, SignInFromTheLaunchDialogEndsSignedInWithTheAccountOnTheCard) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = start(display, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();

  const auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
  ASSERT_TRUE(address) << "a click on Sign in opens the provider's page in the browser\n" << app->errorOutput();
  EXPECT_TRUE(address->starts_with(provider_->baseURL() + "/o/oauth2/v2/auth?")) << *address;
  EXPECT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();

  // The provider's ID token reaches the catalogue, and the dialog closes on the sign-in.
  EXPECT_TRUE(eventually([&] { return zuderuExchanges() == 1; }, 30)) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return !dialogShown(x, window); }, 30)) << app->errorOutput();
  EXPECT_EQ(provider_->requests("token").size(), 1u);
  showSettingsCard(x, window);
  EXPECT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30))
      << "the settings card shows the account and Sign Out instead of the sign-in buttons";
  keepPicture(x, window, "pelloran-sign-in-dialog.ppm");
  EXPECT_EQ(app->wait(0), std::nullopt) << "the application runs on\n" << app->errorOutput();
  app->stop();
}

TEST_F(SignInWindowTest, FromTheSettingsCardARefusalLeavesItSignedOutAndTheNextSignInEndsSignedIn) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = start(display, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  int closeClicks = 0;
  ASSERT_TRUE(eventually([&] {
    if (closeClicks++ % 25 == 0) click(x, window, kDialogCloseX, kDialogCloseY);
    return !dialogShown(x, window);
  }, 30)) << app->errorOutput();
  showSettingsCard(x, window);
  int apple = -1;
  ASSERT_TRUE(eventually([&] { return (apple = appleButtonTop(WindowPicture(x, window))) >= 0; }, 30))
      << "signed out, the settings card offers the sign-in";

  // Refused: the application lives on, signed out, and offers the sign-in again.
  auto address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_EQ(browse(*address, "deny", "Access denied"), "") << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return !provider_->requests("decision").empty(); }));
  EXPECT_EQ(app->wait(1), std::nullopt) << "the application runs on\n" << app->errorOutput();
  EXPECT_EQ(zuderuExchanges(), 0u);
  EXPECT_TRUE(provider_->requests("token").empty());
  EXPECT_GE(appleButtonTop(WindowPicture(x, window)), 0) << "still signed out";
  keepPicture(x, window, "pelloran-sign-in-refused.ppm");

  // Allowed: signed in, the card shows the account.
  address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return zuderuExchanges() == 1; }, 30)) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30))
      << "the card shows the account and Sign Out\n" << app->errorOutput();
  keepPicture(x, window, "pelloran-sign-in-settings.ppm");
  EXPECT_EQ(app->wait(0), std::nullopt) << "the application runs on\n" << app->errorOutput();
  app->stop();
}

// The browser's page says how the whole sign-in ended, the catalogue's exchange of the token included:
// the catalogue answering the exchange 200 makes the page say "Signed in"; after Sign Out, a sign-in
// whose exchange the catalogue answers 500 makes it say "Sign-in failed", as the card does. The first
// sign-in's launch data, refused once (500), is asked for again in the same run and answered.
TEST_F(SignInWindowTest, TheBrowsersPageSaysHowTheCataloguesExchangeEnded) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = start(display, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  int closeClicks = 0;
  ASSERT_TRUE(eventually([&] {
    if (closeClicks++ % 25 == 0) click(x, window, kDialogCloseX, kDialogCloseY);
    return !dialogShown(x, window);
  }, 30)) << app->errorOutput();
  showSettingsCard(x, window);
  int apple = -1;
  ASSERT_TRUE(eventually([&] {
    const int last = apple;
    apple = appleButtonTop(WindowPicture(x, window));
    return apple >= 0 && apple == last;
  }, 30));
  const auto showsTheMessage = [&](const WindowPicture& picture) {
    const int top = appleButtonTop(picture);
    return top >= 0 && picture.contains(20, top - 95, 355, top - 53, kSystemRed, 40);
  };
  const auto answered = [&](const std::string& endpoint, int status) {
    const auto calls = server_->requests(endpoint);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const catalogue::LoggedRequest& r) { return r.status == status; }));
  };

  // Answered 200; the launch data of the sign-in refused, then asked again after the backoff's first
  // interval.
  const std::size_t startupsBefore = server_->requests("startup").size();
  server_->setBehaviour("startup", {.failure = catalogue::Failure::http500, .times = 1});
  auto address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  EXPECT_EQ(zuderuExchanges(), 1u) << "the page came once the catalogue had answered";
  EXPECT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30))
      << "the card shows the account and Sign Out\n" << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return answered("startup", 500) == 1 && answered("startup", 200) >= 2; }, 30))
      << app->errorOutput();
  const auto startups = server_->requests("startup");
  ASSERT_GE(startups.size(), startupsBefore + 2);
  EXPECT_EQ(startups[startupsBefore].status, 500);
  EXPECT_EQ(startups[startupsBefore + 1].status, 200);
  keepPicture(x, window, "pelloran-sign-in-exchange-answered.ppm");

  // Sign Out, then a sign-in whose exchange the catalogue refuses.
  ASSERT_TRUE(signOutOnTheCard(x, window)) << "Sign Out leaves the card signed out\n" << app->errorOutput();
  server_->setBehaviour("updatev3gid", {.failure = catalogue::Failure::http500, .times = 1});
  address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_EQ(browse(*address, "allow", "Sign-in failed"), "") << app->errorOutput();
  EXPECT_EQ(answered("updatev3gid", 500), 1u);
  EXPECT_TRUE(eventually([&] { return showsTheMessage(WindowPicture(x, window)); }, 30))
      << "the card tells the failed sign-in\n" << app->errorOutput();
  EXPECT_EQ(zuderuExchanges(), 1u);
  keepPicture(x, window, "pelloran-sign-in-exchange-refused.ppm");
  EXPECT_EQ(app->wait(0), std::nullopt) << "the application runs on\n" << app->errorOutput();
  app->stop();
}

// A sign-in that fails after the browser's Allow: the account's ID token carries no names, so the
// application asks the provider's user information (over plain http on loopback, with the token), which
// refuses it once. The browser's page says that the sign-in failed; so does the card, in red under its
// heading, and it offers the sign-in again; the next try ends signed in, and its page says so.
TEST_F(SignInWindowTest, ASignInThatFailsAfterAllowIsToldOnTheCardAndTheNextTrySignsIn) {
  provider_->stop();
  signinprovider::ProviderOptions options;
  options.profileClaimsInIdToken = false;
  provider_ = std::make_unique<signinprovider::SigninProvider>(options);
  provider_->start();
  signinprovider::Behaviour refused;
  refused.fault = signinprovider::Fault::unauthorized;
  refused.times = 1;
  provider_->setBehaviour("userinfo", refused);

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = start(display, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  int closeClicks = 0;
  ASSERT_TRUE(eventually([&] {
    if (closeClicks++ % 25 == 0) click(x, window, kDialogCloseX, kDialogCloseY);
    return !dialogShown(x, window);
  }, 30)) << app->errorOutput();
  showSettingsCard(x, window);
  // The card once the scroll has come to rest (the same place in two pictures in a row).
  int apple = -1;
  ASSERT_TRUE(eventually([&] {
    const int last = apple;
    apple = appleButtonTop(WindowPicture(x, window));
    return apple >= 0 && apple == last;
  }, 30));
  // The card's message lies between its heading and the Zuderu button (the Apple button's top is the
  // card's 124, the message its 29 to 71), while the card still offers the sign-in.
  const auto showsTheMessage = [&](const WindowPicture& picture) {
    const int top = appleButtonTop(picture);
    return top >= 0 && picture.contains(20, top - 95, 355, top - 53, kSystemRed, 40);
  };
  EXPECT_FALSE(showsTheMessage(WindowPicture(x, window))) << "no message before a sign-in failed";

  auto address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_EQ(browse(*address, "allow", "Sign-in failed"), "") << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return showsTheMessage(WindowPicture(x, window)); }, 30))
      << "the card tells the failed sign-in\n" << app->errorOutput();
  {
    const WindowPicture picture(x, window);
    EXPECT_GE(appleButtonTop(picture), 0) << "still signed out, the sign-in offered again";
    if (const char* keep = std::getenv("PELLORAN_KEEP_PICTURES")) {
      picture.save((std::filesystem::path(keep) / "sign-in-failed-card.ppm").string());
    }
  }
  auto userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 1u);
  EXPECT_EQ(userInfo[0].status, 401);
  EXPECT_TRUE(userInfo[0].header("Authorization").value_or("").starts_with("Bearer "))
      << "the token goes to the loopback provider";
  EXPECT_EQ(zuderuExchanges(), 0u);
  keepPicture(x, window, "pelloran-sign-in-failed.ppm");

  // Tried again: the message goes as the sign-in starts, and this time it ends signed in.
  address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return !showsTheMessage(WindowPicture(x, window)); }, 30))
      << "a new sign-in takes the last one's message away";
  EXPECT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return zuderuExchanges() == 1; }, 30)) << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30))
      << "the card shows the account and Sign Out\n" << app->errorOutput();
  userInfo = provider_->requests("userinfo");
  ASSERT_EQ(userInfo.size(), 2u);
  EXPECT_EQ(userInfo[1].status, 200);
  if (const char* keep = std::getenv("PELLORAN_KEEP_PICTURES")) {
    WindowPicture(x, window).save((std::filesystem::path(keep) / "sign-in-failed-then-signed-in.ppm").string());
  }
  keepPicture(x, window, "pelloran-sign-in-failed-then-signed-in.ppm");
  EXPECT_EQ(app->wait(0), std::nullopt) << "the application runs on\n" << app->errorOutput();
  app->stop();
}

// Signed in through the provider, then Sign Out on the settings card: the authorisation leaves the
// keychain, the next Sign in hands the provider's page to the browser again (and the person may choose
// there), and after a relaunch nobody is signed in silently.
TEST_F(SignInWindowTest, SignOutOnTheCardMakesTheNextSignInAskInTheBrowser) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  WindowId window = 0;
  auto app = start(display, &window);
  ASSERT_TRUE(window) << app->errorOutput();
  Display* x = display.connection();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
  ASSERT_TRUE(address) << app->errorOutput();
  ASSERT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return zuderuExchanges() == 1; }, 30)) << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return !dialogShown(x, window); }, 30)) << app->errorOutput();
  EXPECT_TRUE(keychainHoldsAnAuthorisation()) << "signed in, the sign-in library keeps the authorisation";
  showSettingsCard(x, window);
  ASSERT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30)) << app->errorOutput();

  // Sign Out: the card offers the sign-in, and the keychain holds no authorisation.
  ASSERT_TRUE(signOutOnTheCard(x, window)) << "Sign Out leaves the card signed out\n" << app->errorOutput();
  EXPECT_FALSE(keychainHoldsAnAuthorisation()) << "the sign-in library's authorisation is removed";
  const auto pagesBefore = provider_->requests("auth").size();
  const auto tokensBefore = provider_->requests("token").size();

  // Sign in again: the provider's page goes to the browser, and the person signs in there again.
  address = signInFromTheCard(x, window);
  ASSERT_TRUE(address) << "Sign in after Sign Out asks in the browser\n" << app->errorOutput();
  EXPECT_TRUE(address->starts_with(provider_->baseURL() + "/o/oauth2/v2/auth?")) << *address;
  EXPECT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  EXPECT_EQ(provider_->requests("auth").size(), pagesBefore + 1) << "the page was asked for";
  EXPECT_TRUE(eventually([&] { return zuderuExchanges() == 2; }, 30)) << app->errorOutput();
  EXPECT_EQ(provider_->requests("token").size(), tokensBefore + 1) << "one code exchange, no silent refresh";
  EXPECT_TRUE(eventually([&] { return cardShowsTheAccount(WindowPicture(x, window)); }, 30)) << app->errorOutput();
  keepPicture(x, window, "pelloran-sign-out-signed-in-again.ppm");

  // Signed out again and relaunched: the card offers the sign-in, and nothing reached the provider or
  // the catalogue's exchange.
  ASSERT_TRUE(signOutOnTheCard(x, window)) << app->errorOutput();
  EXPECT_FALSE(keychainHoldsAnAuthorisation());
  app->stop();
  const auto requestsBefore = provider_->requests().size();
  app = start(display, &window, true);
  ASSERT_TRUE(window) << app->errorOutput();
  // The launch dialog comes once a day: the tabs are in reach.
  showSettingsCard(x, window);
  EXPECT_TRUE(eventually([&] { return appleButtonTop(WindowPicture(x, window)) >= 0; }, 30))
      << "after the relaunch the card offers the sign-in\n" << app->errorOutput();
  EXPECT_EQ(zuderuExchanges(), 2u) << "no silent sign-in after the relaunch";
  const auto afterRelaunch = provider_->requests();
  for (std::size_t i = requestsBefore; i < afterRelaunch.size(); ++i) {
    EXPECT_NE(afterRelaunch[i].endpoint, "token") << "no token request after the relaunch";
  }
  keepPicture(x, window, "pelloran-sign-out-relaunched.ppm");
  EXPECT_EQ(app->wait(0), std::nullopt) << "the application runs on\n" << app->errorOutput();
  app->stop();
}

}  // namespace

// Two homes of one account. The first signs in, stars the catalogue's first book and plays it. The
// second is used without an account first: it plays that book too, makes a public list of it and names
// itself, all reaching the server under its own user. Then it signs in to the same account from its
// settings card: without a relaunch it holds the account's favourite and the account's place for the
// book, and the account's place on the server stays the first home's (the first home listened longer,
// and the place with more listening is the newer) with both homes' listening; the list is the account's
// under a key of its own, with the same name and book, no post of it refused and nothing told as a
// change not kept; the name the listener set is the account's on the server and shows in its form.
TEST_F(SignInWindowTest, ASecondHomeUsedWithoutAnAccountTakesTheAccountsHistoryWhenItSignsIn) {
  using namespace phonewindow;
  using namespace homestore;
  const std::int64_t book = playableFirstBook();
  ASSERT_TRUE(book) << "the catalogue's first row";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  const auto clickUntilShown = [&](int px, int py, const std::function<bool()>& shown) {
    return SignInWindowTest::clickUntilShown(x, window, px, py, shown);
  };
  const auto bookPageShown = [&] {
    return WindowPicture(x, window).contains(kListenX - 20, kListenY - 5, kListenX + 20, kListenY + 5, kSystemBlue);
  };
  const auto miniPlayerPlaying = [&] {
    return WindowPicture(x, window).contains(kMiniPlayerPauseX - 4, kMiniPlayerY - 6, kMiniPlayerPauseX + 4,
                                             kMiniPlayerY + 6, Pixel{0, 0, 0}, 8);
  };
  // The book's entry in a user's history on the server.
  const auto serverEntry = [&](std::int64_t uid) -> std::optional<catalogue::HistoryEntry> {
    for (const auto& entry : server_->state().history(uid)) {
      if (entry.bookId == book) return entry;
    }
    return std::nullopt;
  };
  // The book's page, played until the home has written a place past `seconds`, then paused: a pause
  // sends the place.
  const auto playAndPause = [&](ChildProcess& app, const std::filesystem::path& home, double seconds) {
    EXPECT_TRUE(clickUntilShown(kFirstRowX, kFirstRowY, bookPageShown)) << "a book's page\n" << app.errorOutput();
    EXPECT_TRUE(clickUntilShown(kListenX, kListenY, miniPlayerPlaying)) << "playing\n" << app.errorOutput();
    EXPECT_TRUE(eventually([&] { return homestore::storedPlace(home, book).position.value_or(0) > seconds; }, 30))
        << "a place written\n" << app.errorOutput();
    click(x, window, kMiniPlayerPauseX, kMiniPlayerY);
  };

  // The first home signs in from the launch dialog, stars the book and plays it.
  std::int64_t account = 0;
  catalogue::HistoryEntry accountPlace;
  {
    auto app = start(display, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
    const auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
    ASSERT_TRUE(address) << app->errorOutput();
    ASSERT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return zuderuExchanges() == 1 && !dialogShown(x, window); }, 30))
        << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(kFirstRowX, kFirstRowY, bookPageShown)) << app->errorOutput();
    ASSERT_TRUE(windowtest::clickUntilSheetShown(x, window, kSaveX, kSaveY, [&] {
      return WindowPicture(x, window).contains(kAddToFavoritesX - 40, kAddToFavoritesY - 6, kAddToFavoritesX + 40,
                                               kAddToFavoritesY + 6, kSystemBlue, 40);
    })) << "the save sheet\n" << app->errorOutput();
    click(x, window, kAddToFavoritesX, kAddToFavoritesY);
    ASSERT_TRUE(eventually([&] {
      for (const auto& user : server_->state().users()) {
        for (const auto& starred : server_->state().starredBooks(user.uid)) {
          if (starred.id == book) account = user.uid;
        }
      }
      return account != 0;
    })) << "the star taken\n" << app->errorOutput();
    // Back to the catalogue (its title at the bar's left).
    ASSERT_TRUE(clickUntilShown(kDoneX, kBarY, [&] { return !bookPageShown(); })) << app->errorOutput();
    playAndPause(*app, container(), 6);
    ASSERT_TRUE(eventually([&] {
      const auto entry = serverEntry(account);
      if (entry && entry->timeMillis > 0 && pendingChangeCount(container()) == 0) accountPlace = *entry;
      return accountPlace.timeMillis > 0;
    }, 45)) << "the account's place\n" << app->errorOutput();
    app->signal(SIGTERM);
    EXPECT_EQ(app->wait(30), 0) << app->errorOutput();
  }

  // The second home, first without an account: its place reaches the server under its own user.
  auto app = start(display, &window);
  const auto home = container();
  ASSERT_TRUE(window) << app->errorOutput();
  ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(kDialogCloseX, kDialogCloseY, [&] { return !dialogShown(x, window); }))
      << app->errorOutput();
  playAndPause(*app, home, 0);
  // What the home's own user listened, as its server took it: it is added to the account's at the sign-in.
  std::int64_t anonymousMillis = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& user : server_->state().users()) {
      if (user.uid != account && serverEntry(user.uid) && pendingChangeCount(home) == 0) {
        anonymousMillis = serverEntry(user.uid)->timeMillis;
        return true;
      }
    }
    return false;
  }, 45)) << "the place of the home's own user\n" << app->errorOutput();
  EXPECT_TRUE(storedFavoriteBooks(home).empty());

  // From the book's page the listener makes a list of it (Save, "Add to New List"), names it and makes it
  // public, which asks for the listener's display name first. Both reach the server under the home's
  // own user.
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 40) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  const auto typeWord = [&](std::initializer_list<unsigned long> letters) {
    for (unsigned long letter : letters) pressKey(x, letter);
  };
  const Pixel black{0, 0, 0};
  // A form's bar holds Done; the list editor's says "Public" beside its switch, the display name's not.
  const auto formShown = [&](bool listEditor) {
    return shows(kFormDoneX, kFormBarY, 12, 5, kSystemBlue) && shows(40, kPublicSwitchY, 24, 6, black, 90) == listEditor;
  };
  // The dark pixels of what the form's field shows.
  const auto fieldText = [&] {
    const WindowPicture picture(x, window);
    std::vector<std::pair<int, int>> dark;
    for (int py = kFormFieldY - 16; py <= kFormFieldY + 16; ++py) {
      for (int px = 22; px < 350; ++px) {
        const Pixel p = picture.at(px, py);
        if (p.r < 90 && p.g < 90 && p.b < 90) dark.emplace_back(px, py);
      }
    }
    return dark;
  };
  // A click in the form's field, then the letters (the window takes them in that order); again when
  // they did not show in the field.
  const auto typeIntoTheField = [&](std::initializer_list<unsigned long> letters) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const std::size_t before = fieldText().size();
      click(x, window, kFormFieldX, kFormFieldY);
      typeWord(letters);
      if (eventually([&] { return fieldText().size() > before + 30; }, 5)) return true;
    }
    return false;
  };
  const auto sheetShown = [&] { return shows(kAddToFavoritesX, kAddToFavoritesY, 40, 6, kSystemBlue); };
  ASSERT_TRUE(windowtest::clickUntilSheetShown(x, window, kSaveX, kSaveY, sheetShown)) << "the save sheet\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(kFirstRowX, kAddToNewListY, [&] { return formShown(true); }))
      << "the list editor\n" << app->errorOutput();
  ASSERT_TRUE(typeIntoTheField({XK_t, XK_r, XK_i, XK_p})) << "the list's name typed\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(kPublicSwitchX, kPublicSwitchY, [&] {
    return shows(kPublicSwitchX - 10, kPublicSwitchY, 4, 4, Pixel{52, 199, 89});
  })) << "the list public\n" << app->errorOutput();
  keepPicture(x, window, "pelloran-anonymous-list-editor.ppm");
  ASSERT_TRUE(clickUntilShown(kFormDoneX, kFormBarY, [&] { return formShown(false); }))
      << "the display name asked for\n" << app->errorOutput();
  ASSERT_TRUE(typeIntoTheField({XK_a, XK_n, XK_n})) << "the display name typed\n" << app->errorOutput();
  const auto typedName = fieldText();
  // Done once: the name's form goes, then the list's. A click again only while the name's form still shows
  // at rest, as one lost would leave it: clicked as the forms go, it would land on the book's page below.
  const auto bothDone = [&] { return !formShown(false) && !formShown(true); };
  bool done = false;
  for (int clicks = 0; clicks < 3 && !done; ++clicks) {
    if (clicks > 0 && !formShown(false)) {
      done = eventually(bothDone, 30);
      break;
    }
    click(x, window, kFormDoneX, kFormBarY);
    done = eventually(bothDone, 10);
  }
  if (!done) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-anonymous-forms-not-done.ppm").string());
  ASSERT_TRUE(done) << "both forms done\n" << app->errorOutput();
  const auto listsBook = [&](const catalogue::BookList& list) {
    if (list.deleted || list.name != "trip" || list.books.size() != 1) return false;
    const auto& id = list.books[0];
    return id.is_string() ? id.get<std::string>() == std::to_string(book) : id == book;
  };
  std::int64_t anonymousUid = 0;
  std::string anonymousKey;
  ASSERT_TRUE(eventually([&] {
    for (const auto& user : server_->state().users()) {
      if (user.uid == account || user.displayName != "ann") continue;
      for (const auto& list : server_->state().ownLists(user.uid)) {
        if (listsBook(list)) anonymousUid = user.uid, anonymousKey = list.key;
      }
    }
    return anonymousUid != 0 && pendingChangeCount(home) == 0;
  }, 30)) << "the list and the name under the home's own user\n" << app->errorOutput();

  // Signed in from the settings card: the account's favourite and place, with no relaunch.
  showSettingsCard(x, window);
  // The card at rest (the scroll to it has ended): the Apple button in one place for ten looks.
  int apple = -1;
  int steady = 0;
  ASSERT_TRUE(eventually([&] {
    const int top = appleButtonTop(WindowPicture(x, window));
    steady = top >= 0 && top == apple ? steady + 1 : 0;
    apple = top;
    return steady >= 10;
  }, 30)) << app->errorOutput();
  const auto address = signInFromTheCard(x, window);
  if (!address) WindowPicture(x, window).save((std::filesystem::temp_directory_path() / "pelloran-second-home-card.ppm").string());
  ASSERT_TRUE(address) << app->errorOutput();
  ASSERT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return storedFavoriteBooks(home) == std::set<std::int64_t>{book}; }, 30))
      << "the account's favourite; the home holds " << storedFavoriteBooks(home).size() << "; exchanges "
      << zuderuExchanges() << "\n" << app->errorOutput();
  // The account's place (more listening, and one this home had not seen) with both homes' listening.
  const double bothMillis = static_cast<double>(accountPlace.timeMillis + anonymousMillis);
  EXPECT_TRUE(eventually([&] {
    const StoredPlace place = storedPlace(home, book);
    return place.chapter == accountPlace.chapter - 1 && place.position &&
           std::abs(*place.position * 1000 - static_cast<double>(accountPlace.positionMillis)) < 2 &&
           place.listenTime && std::abs(*place.listenTime * 1000 - bothMillis) < 2;
  }, 30)) << "the account's place; the home holds " << placeText(storedPlace(home, book)) << "\n"
          << app->errorOutput();
  EXPECT_TRUE(eventually([&] {
    const auto onServer = serverEntry(account);
    return onServer && std::abs(static_cast<double>(onServer->timeMillis) - bothMillis) < 2 &&
           onServer->positionMillis == accountPlace.positionMillis;
  }, 30)) << "the first home's place with both homes' listening (" << bothMillis << " ms) on the server; it holds "
          << (serverEntry(account) ? std::to_string(serverEntry(account)->timeMillis) + " ms listened, at " +
                                         std::to_string(serverEntry(account)->positionMillis) + " ms"
                                   : std::string("nothing"))
          << "; the home holds " << placeText(storedPlace(home, book)) << " with " << pendingChangeCount(home)
          << " changes waiting\n" << app->errorOutput();
  // The list is the account's under a key of the account's, with the same name and book (the one under
  // the home's own user stays that user's); no post of it was refused, and no change is told as not kept.
  EXPECT_TRUE(eventually([&] {
    const auto lists = server_->state().ownLists(account);
    return std::any_of(lists.begin(), lists.end(),
                       [&](const catalogue::BookList& list) { return listsBook(list) && list.key != anonymousKey; });
  }, 30)) << "the list under the account\n" << app->errorOutput();
  // The name the listener set last is the account's.
  EXPECT_TRUE(eventually([&] {
    const auto user = server_->state().user(account);
    return user && user->displayName == "ann";
  }, 30)) << "the listener's name for the account\n" << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return pendingChangeCount(home) == 0; }, 30)) << app->errorOutput();
  for (const auto& request : server_->requests("postlist")) EXPECT_EQ(request.status, 200) << request.body;
  EXPECT_FALSE(windowtest::alertShown(x, window)) << "a change told as not kept";
  keepPicture(x, window, "pelloran-second-home-signed-in.ppm");
  // The home shows it: the settings' Display Name (the row above the sign-in card, 157 above its Sign Out)
  // opens its form with what the listener typed, and no more.
  int signOut = -1;
  ASSERT_TRUE(eventually([&] { return (signOut = signOutTop(WindowPicture(x, window))) >= 0; }, 30))
      << "the card\n" << app->errorOutput();
  ASSERT_TRUE(clickUntilShown(kFirstRowX, signOut - 157, [&] { return formShown(false); }))
      << "the display name's form\n" << app->errorOutput();
  // Read once the form has come to rest: while it slides in, its text is elsewhere.
  int right = 0;
  for (const auto& at : typedName) right = std::max(right, at.first);
  std::size_t same = 0;
  auto shownName = fieldText();
  EXPECT_TRUE(eventually([&] {
    shownName = fieldText();
    same = 0;
    for (const auto& at : shownName) same += std::find(typedName.begin(), typedName.end(), at) != typedName.end();
    return same * 10 >= typedName.size() * 9;
  }, 10)) << "the typed name's pixels in the field: " << same << " of " << typedName.size();
  EXPECT_GT(typedName.size(), 30u);
  EXPECT_TRUE(std::none_of(shownName.begin(), shownName.end(), [&](const auto& at) { return at.first > right + 6; }))
      << "more than the typed name in the field";
  keepPicture(x, window, "pelloran-second-home-display-name.ppm");
  app->stop();
}

// Two accounts of the provider take turns on one home. X signs in, plays the catalogue's first book and
// adds a bookmark while the catalogue refuses history posts, then signs out; Y signs in on the same home
// (the catalogue takes posts now), plays the book and adds a bookmark. Nothing of X's (its bookmark, its
// listening time) reaches Y's history, and Y's bookmark reaches Y's. When X signs in again, its waiting
// bookmark and place reach X's history, and Y's stays Y's.
TEST_F(SignInWindowTest, WhatAnAccountMadeOnThisHomeStaysThatAccountsWhenAnotherSignsIn) {
  using namespace phonewindow;
  using namespace homestore;
  const signinprovider::Account accountX{"108244613374520935501", "reader@example.org", true, "Ada", "Reader"};
  const signinprovider::Account accountY{"204551873301946622710", "listener@example.org", true, "Bo", "Listener"};
  provider_->stop();
  signinprovider::ProviderOptions options;
  options.accounts = {accountX, accountY};
  provider_ = std::make_unique<signinprovider::SigninProvider>(options);
  provider_->start();
  const std::int64_t book = playableFirstBook();
  ASSERT_TRUE(book) << "the catalogue's first row";
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  const auto clickUntilShown = [&](int px, int py, const std::function<bool()>& shown) {
    return SignInWindowTest::clickUntilShown(x, window, px, py, shown);
  };
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance = 24) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  const Pixel black{0, 0, 0};
  // The catalogue's first book (a launch shows the catalogue), played (the mini player's pause), then its bookmarks at rest (Add at
  // the bar's right in the same place for a third of a second), and Add pressed (again only when nothing
  // came of it) until the home's store holds one bookmark more.
  const auto playAndAddABookmark = [&](ChildProcess& app, const std::function<bool()>& playedEnough) {
    EXPECT_TRUE(clickUntilShown(kFirstRowX, kFirstRowY, [&] { return shows(kListenX, kListenY, 20, 5, kSystemBlue); }))
        << "the book's page\n" << app.errorOutput();
    keepPicture(x, window, "pelloran-two-accounts-book.ppm");
    EXPECT_TRUE(clickUntilShown(kListenX, kListenY, [&] { return shows(kMiniPlayerPauseX, kMiniPlayerY, 4, 6, black, 8); }))
        << "playing\n" << app.errorOutput();
    EXPECT_TRUE(eventually(playedEnough, 60)) << placeText(storedPlace(container(), book)) << "\n" << app.errorOutput();
    EXPECT_TRUE(clickUntilShown(kMiniPlayerX, kMiniPlayerY, [&] { return shows(kPauseX, kPauseY, 8, 6, black, 8); }))
        << "the player\n" << app.errorOutput();
    int steady = 0;
    EXPECT_TRUE(clickUntilShown(kBookmarkButtonX, kBookmarkButtonY, [&] {
      steady = shows(kAddX, kBarY, 12, 6, kSystemBlue, 40) && !shows(kSleepX, kSleepY, 15, 6, kSystemBlue, 40) ? steady + 1 : 0;
      return steady >= 15;
    })) << "the bookmarks\n" << app.errorOutput();
    if (::testing::Test::HasFailure()) return false;
    const std::size_t before = storedBookmarks(container(), book).size();
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(x, window, kAddX, kBarY);
      if (eventually([&] { return storedBookmarks(container(), book).size() > before; }, 10)) return true;
    }
    ADD_FAILURE() << "a bookmark stored\n" << app.errorOutput();
    return false;
  };
  // Sign Out on the settings card, until it offers the sign-in; Sign in there with `account`.
  const auto signOut = [&](ChildProcess& app) {
    showSettingsCard(x, window);
    const bool signedOut = signOutOnTheCard(x, window);
    EXPECT_TRUE(signedOut) << "signed out\n" << app.errorOutput();
    return signedOut;
  };
  const auto signIn = [&](ChildProcess& app, const signinprovider::Account& account, std::size_t exchanges) {
    int apple = -1;
    int steady = 0;
    EXPECT_TRUE(eventually([&] {
      const int top = appleButtonTop(WindowPicture(x, window));
      steady = top >= 0 && top == apple ? steady + 1 : 0;
      apple = top;
      return steady >= 10;
    }, 30)) << app.errorOutput();
    const auto address = signInFromTheCard(x, window);
    EXPECT_TRUE(address) << app.errorOutput();
    if (!address) return false;
    EXPECT_EQ(browse(*address, "allow", "Signed in", account.subject), "") << app.errorOutput();
    EXPECT_TRUE(eventually([&] { return zuderuExchanges() == exchanges && cardShowsTheAccount(WindowPicture(x, window)); }, 30))
        << account.email << " signed in\n" << app.errorOutput();
    return !::testing::Test::HasFailure();
  };
  const auto entryOf = [&](std::int64_t uid) -> std::optional<catalogue::HistoryEntry> {
    for (const auto& entry : server_->state().history(uid)) {
      if (entry.bookId == book) return entry;
    }
    return std::nullopt;
  };
  const auto bookmarksOf = [&](std::int64_t uid) {
    const auto entry = entryOf(uid);
    return entry && entry->bookmarks ? *entry->bookmarks : std::vector<catalogue::Bookmark>{};
  };
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30), 0) << app.errorOutput();
  };

  // X signs in from the launch dialog and listens for a while; its bookmark and place wait, refused.
  server_->setBehaviour("postUserHistory", {.failure = catalogue::Failure::badGateway});
  std::int64_t uidX = 0;
  {
    auto app = start(display, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
    const auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
    ASSERT_TRUE(address) << app->errorOutput();
    ASSERT_EQ(browse(*address, "allow", "Signed in", accountX.subject), "") << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return zuderuExchanges() == 1 && !dialogShown(x, window); }, 30)) << app->errorOutput();
    ASSERT_EQ(server_->state().users().size(), 1u);
    uidX = server_->state().users()[0].uid;
    ASSERT_TRUE(playAndAddABookmark(*app, [&] { return storedPlace(container(), book).position.value_or(0) > 20; }));
    ASSERT_TRUE(eventually([&] {
      const auto calls = server_->requests("postUserHistory");
      return std::any_of(calls.begin(), calls.end(), [](const auto& call) { return call.status == 502; }) &&
             storedBookmarks(container(), book).size() == 1;
    })) << app->errorOutput();
    quit(*app);
  }
  const double listenedX = storedPlace(container(), book).listenTime.value_or(0);
  ASSERT_GT(listenedX, 20) << placeText(storedPlace(container(), book));
  ASSERT_GT(pendingChangeCount(container()), 0u) << "X's bookmark and place wait";
  ASSERT_TRUE(bookmarksOf(uidX).empty());

  // X signs out; the catalogue takes posts again; Y signs in on the same home and, in the next launch,
  // adds a bookmark.
  std::int64_t uidY = 0;
  {
    auto app = start(display, &window, true);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(signOut(*app));
    server_->clearBehaviours();
    ASSERT_TRUE(signIn(*app, accountY, 2));
    // A new account is tied to the user that exchanged its token.
    for (const auto& request : server_->requests("updatev3gid")) {
      const auto* user = request.item("user");
      if (request.status == 200 && user && user->value) uidY = std::strtoll(user->value->c_str(), nullptr, 10);
    }
    ASSERT_TRUE(uidY);
    ASSERT_NE(uidY, uidX) << "Y is a user of its own";
    quit(*app);
  }
  {
    auto app = start(display, &window, true);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(playAndAddABookmark(*app, [&] { return storedPlace(container(), book).position.value_or(0) > 0; }));
    // With it X's waiting changes have had their chance to go too.
    EXPECT_TRUE(eventually([&] { return bookmarksOf(uidY).size() == 1; }, 30)) << "Y's bookmark reaches Y\n" << app->errorOutput();
    quit(*app);
  }
  for (const auto& user : server_->state().users()) {
    if (user.uid == uidX) continue;
    const auto entry = entryOf(user.uid);
    if (!entry) continue;
    EXPECT_LE(bookmarksOf(user.uid).size(), user.uid == uidY ? 1u : 0u) << "X's bookmark under user " << user.uid;
    EXPECT_LT(static_cast<double>(entry->timeMillis), listenedX * 1000) << "X's listening under user " << user.uid;
  }
  EXPECT_EQ(bookmarksOf(uidY).size(), 1u);
  EXPECT_TRUE(bookmarksOf(uidX).empty()) << "nothing of Y's under X";

  // Y signs out and X signs in again: X's bookmark and place reach X's history, and Y's stays Y's.
  const auto placeY = entryOf(uidY);
  ASSERT_TRUE(placeY);
  {
    auto app = start(display, &window, true);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(signOut(*app));
    ASSERT_TRUE(signIn(*app, accountX, 3));
    EXPECT_TRUE(eventually([&] {
      const auto entry = entryOf(uidX);
      return bookmarksOf(uidX).size() == 1 && entry && static_cast<double>(entry->timeMillis) >= listenedX * 1000 - 1;
    }, 30)) << "X's bookmark and place on the server\n" << app->errorOutput();
    quit(*app);
  }
  // Y's place may have gone on at the launch's start, while Y was still signed in; nothing of X's with it.
  ASSERT_TRUE(entryOf(uidY));
  EXPECT_EQ(bookmarksOf(uidY), placeY->bookmarks.value_or(std::vector<catalogue::Bookmark>{})) << "Y's bookmark stays Y's";
  EXPECT_LT(static_cast<double>(entryOf(uidY)->timeMillis), listenedX * 1000) << "Y's listening stays Y's";
}

// A signed-in listener's book synced at chapter 3, 50 s with 60 s listened (another device's, brought by
// the launch). The catalogue goes out of reach (the chapters come from a server of their own), and on
// the player screen the listener goes back to chapter 1 and moves the slider to 5 s without listening
// (the chapters held on their way until it was paused); then a quit. Another device of the account adds a
// bookmark, its post carrying the place this device had seen and 60 s. The catalogue is back and the
// application relaunched over the same home: the seek stands on the device and reaches the server, with
// the other device's bookmark kept.
TEST_F(SignInWindowTest, AnOfflineSeekStandsAfterAQuitWhenAnotherDevicePostsThePlaceThisDeviceHadSeen) {
  using namespace phonewindow;
  using namespace homestore;
  // Each chapter of the catalogue's first book a 90 s tone on a chapter server that stays reachable.
  auto chapters = testsupport::LoopbackServer::startHTTP();
  catalogue::Catalogue books = catalogue::sampleCatalogue();
  const std::string tone = catalogue::makeVaryingToneWav(90, 8000, 0.1);
  std::int64_t book = 0;
  std::vector<std::string> chapterPaths;
  for (auto& entry : books.books) {
    if (entry.title != "Pride and Prejudice") continue;
    book = entry.id;
    for (std::size_t i = 0; i < entry.chapters.size(); ++i) {
      const std::string path = chapterPaths.emplace_back("/chapters/" + std::to_string(i) + ".wav");
      entry.chapters[i].link = chapters->url(path);
      chapters->route(path, {.body = tone, .contentType = "audio/wav"});
    }
    ASSERT_GE(entry.chapters.size(), 3u);
  }
  ASSERT_TRUE(book) << "the catalogue's first row";
  // The catalogue's state outlives the server, which stops and comes back on the same port.
  const auto state = std::make_shared<catalogue::CatalogueState>(books);
  server_->stop();
  server_ = std::make_unique<catalogue::CatalogueServer>(state);
  const int port = server_->start();

  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Display* x = display.connection();
  WindowId window = 0;
  const auto clickUntilShown = [&](int px, int py, const std::function<bool()>& shown) {
    return SignInWindowTest::clickUntilShown(x, window, px, py, shown);
  };
  const Pixel black{0, 0, 0};
  const auto shows = [&](int px, int py, int dx, int dy, Pixel colour, int tolerance) {
    return WindowPicture(x, window).contains(px - dx, py - dy, px + dx, py + dy, colour, tolerance);
  };
  const auto bookPageShown = [&] { return shows(kListenX, kListenY, 20, 5, kSystemBlue, 24); };
  // The player's pause button: its left bar, and the gap between its bars.
  const auto playerPlaying = [&] {
    const WindowPicture picture(x, window);
    return picture.contains(kPauseX - 6, kPauseY - 6, kPauseX - 3, kPauseY + 6, black, 8) &&
           !picture.contains(kPauseX, kPauseY - 4, kPauseX + 2, kPauseY + 4, black, 8);
  };
  const auto entryOf = [&](std::int64_t uid) -> std::optional<catalogue::HistoryEntry> {
    for (const auto& entry : state->history(uid)) {
      if (entry.bookId == book) return entry;
    }
    return std::nullopt;
  };
  // The player's Previous (left of play/pause), and the position slider (from x 16, 263 wide, its thumb's
  // 14 in from each end) at a second of a chapter's 90.
  constexpr int kPreviousX = kPauseX - (kNextX - kPauseX);
  constexpr int kSliderY = kBookmarkButtonY;
  const auto sliderAt = [](double seconds) { return 16 + 14 + static_cast<int>(std::lround((263 - 28) * seconds / 90)); };
  const auto keep = [&](const std::string& name) {
    if (const char* dir = std::getenv("PELLORAN_KEEP_PICTURES")) {
      WindowPicture(x, window).save((std::filesystem::path(dir) / name).string());
    }
    keepPicture(x, window, "pelloran-offline-seek-" + name);
  };
  const auto quit = [&](ChildProcess& app) {
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30), 0) << app.errorOutput();
  };

  // Signed in from the launch dialog; the account's history on the server has the book at chapter 3,
  // 50 s with 60 s listened, which the next launch brings to this device.
  std::int64_t uid = 0;
  catalogue::HistoryEntry seen;
  {
    auto app = start(display, &window);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return dialogShown(x, window); })) << app->errorOutput();
    const auto address = clickUntilTheBrowserOpens(x, window, kDialogSignInX, kDialogSignInY);
    ASSERT_TRUE(address) << app->errorOutput();
    ASSERT_EQ(browse(*address, "allow", "Signed in"), "") << app->errorOutput();
    ASSERT_TRUE(eventually([&] { return zuderuExchanges() == 1 && !dialogShown(x, window); }, 30)) << app->errorOutput();
    ASSERT_EQ(state->users().size(), 1u);
    uid = state->users()[0].uid;
    quit(*app);
  }
  seen = {book, 60000, 3, 50000, std::nullopt};
  state->postHistory(uid, {seen});
  const auto home = container();
  const auto placedAt = [&](std::int64_t chapter, double low, double high) {
    const StoredPlace place = storedPlace(home, book);
    return place.chapter == chapter && place.position && *place.position >= low && *place.position <= high;
  };
  {
    auto app = start(display, &window, true);
    ASSERT_TRUE(window) << app->errorOutput();
    ASSERT_TRUE(eventually([&] {
      const StoredPlace place = storedPlace(home, book);
      return placedAt(2, 49.999, 50.001) && place.listenTime && std::abs(*place.listenTime - 60) < 0.001;
    }, 30)) << "the synced place; the home holds " << placeText(storedPlace(home, book)) << "\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(kFirstRowX, kFirstRowY, bookPageShown)) << "the book's page\n" << app->errorOutput();

    // Out of reach from here. The chapters are held on their way, so nothing plays while the listener
    // chooses: resumed, back to the first chapter with Previous, and paused while it loads.
    server_->stop();
    for (const auto& path : chapterPaths) chapters->route(path, {.body = tone, .contentType = "audio/wav", .held = true});
    ASSERT_TRUE(clickUntilShown(kListenX, kListenY, [&] { return shows(kMiniPlayerPauseX, kMiniPlayerY, 4, 6, black, 8); }))
        << "loading\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(kMiniPlayerX, kMiniPlayerY, playerPlaying)) << "the player\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(kPreviousX, kPauseY, [&] {
      const auto asked = chapters->requests();
      return std::any_of(asked.begin(), asked.end(), [&](const auto& r) { return r.target == chapterPaths[0]; });
    })) << "the first chapter asked for\n" << app->errorOutput();
    ASSERT_TRUE(clickUntilShown(kPauseX, kPauseY, [&] { return !playerPlaying(); })) << "paused\n" << app->errorOutput();
    for (const auto& path : chapterPaths) chapters->release(path);
    // The first chapter there, paused: its waveform drawn.
    ASSERT_TRUE(eventually([&] { return shows(285, 568, 85, 12, kSystemBlue, 40); }, 30)) << app->errorOutput();
    // The slider moved to 5 s: its blue track shows left of the thumb.
    ASSERT_TRUE(clickUntilShown(sliderAt(5), kSliderY, [&] { return shows(21, kSliderY, 4, 2, kSystemBlue, 40); }))
        << app->errorOutput();
    EXPECT_FALSE(playerPlaying());
    keep("player.ppm");
    quit(*app);
  }
  const StoredPlace sought = storedPlace(home, book);
  ASSERT_TRUE(placedAt(0, 3.5, 6.5)) << placeText(sought);
  ASSERT_TRUE(sought.listenTime);
  EXPECT_NEAR(*sought.listenTime, 60, 0.001) << "nothing listened";
  ASSERT_TRUE(entryOf(uid));
  EXPECT_EQ(*entryOf(uid), seen) << "nothing reached the catalogue";

  // Another device of the account adds a bookmark; its post carries the place this device had seen.
  state->postHistory(uid, {{book, seen.timeMillis, seen.chapter, seen.positionMillis,
                            std::vector<catalogue::Bookmark>{{"Other device", 2, 4000}}}});
  catalogue::ServerOptions options;
  options.port = port;
  server_ = std::make_unique<catalogue::CatalogueServer>(state, options);
  ASSERT_EQ(server_->start(), port);

  auto app = start(display, &window, true);
  ASSERT_TRUE(window) << app->errorOutput();
  const double soughtMillis = *sought.position * 1000;
  const double listenedMillis = *sought.listenTime * 1000;
  EXPECT_TRUE(eventually([&] {
    const auto entry = entryOf(uid);
    return entry && entry->chapter == 1 && std::abs(static_cast<double>(entry->positionMillis) - soughtMillis) < 2 &&
           std::abs(static_cast<double>(entry->timeMillis) - listenedMillis) < 2;
  }, 45)) << "the seek on the server; it holds chapter " << (entryOf(uid) ? entryOf(uid)->chapter : -1) << ", "
          << (entryOf(uid) ? entryOf(uid)->positionMillis : -1) << " ms\n" << app->errorOutput();
  EXPECT_TRUE(eventually([&] { return storedBookmarks(home, book) == std::vector<std::string>{"Other device"}; }, 30))
      << "the other device's bookmark on this device\n" << app->errorOutput();
  const StoredPlace relaunched = storedPlace(home, book);
  EXPECT_EQ(relaunched.chapter, 0) << placeText(relaunched);
  EXPECT_NEAR(relaunched.position.value_or(-1), *sought.position, 0.001) << placeText(relaunched);
  EXPECT_NEAR(relaunched.listenTime.value_or(-1), *sought.listenTime, 0.001) << placeText(relaunched);
  const auto entry = entryOf(uid);
  ASSERT_TRUE(entry && entry->bookmarks);
  ASSERT_EQ(entry->bookmarks->size(), 1u);
  EXPECT_EQ((*entry->bookmarks)[0].name, "Other device");
  // The book's page offers to resume.
  EXPECT_TRUE(clickUntilShown(kFirstRowX, kFirstRowY, bookPageShown)) << "the book's page\n" << app->errorOutput();
  keep("relaunched-book.ppm");
  quit(*app);
}
