// The sign-in's fixed pieces: callback schemes against a main bundle's registered URL types, option
// sets, scope rules, endpoint settings, the string table and font of the resource bundle, and the
// authentication-session handle.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/graphics/font.h"
#include "platform/system/bundle.h"
#include "platform/webkit/authentication_session.h"
#include "signin/core/authentication_session.h"
#include "signin/core/callback_schemes.h"
#include "signin/core/internal_options.h"
#include "signin/core/resources.h"
#include "signin/core/scopes.h"
#include "signin/core/settings.h"
#include "signin/core/strings.h"

namespace signin {
namespace {

namespace fs = std::filesystem;

// A main bundle of the test's own: an Info.plist registering `schemes`, and the built sign-in bundle
// inside when asked.
class MainBundle {
 public:
  // The process id keeps test programs running side by side apart, and the static counter gives
  // each instance in this process its own number, so a second bundle does not meet the first one's
  // files.
  MainBundle(const std::vector<std::string>& schemes, bool withSignInBundle) {
    static int count = 0;
    path_ = fs::temp_directory_path() / ("signin_core_" + std::to_string(::getpid()) + "_" + std::to_string(++count));
    fs::remove_all(path_);
    fs::create_directories(path_);
    std::string array;
    for (const auto& scheme : schemes) array += "<string>" + scheme + "</string>";
    // The stream is a temporary that closes at the end of this statement, so the plist is complete
    // on disk before setMainBundlePath names the directory. Its second URL type has a name but no
    // schemes, an entry the reader must pass over.
    std::ofstream(path_ / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.pelloran.test</string>"
           "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array>"
        << array << "</array></dict><dict><key>CFBundleURLName</key><string>other</string></dict></array></dict></plist>";
    // A link is enough, and remove_all in the destructor deletes the link itself, not the built
    // bundle it points to.
    if (withSignInBundle) fs::create_directory_symlink(SIGNIN_BUNDLE_DIR, path_ / kSGNFrameworkBundleName);
    platform::Bundle::setMainBundlePath(path_.string());
  }
  // The path is cleared before the files go, so the main bundle does not name a deleted directory.
  // It is cleared, not put back: two instances alive together would disturb each other.
  ~MainBundle() {
    platform::Bundle::setMainBundlePath("");
    fs::remove_all(path_);
  }

 private:
  fs::path path_;
};

TEST(CallbackSchemes, ReversedLowerCasedAndCheckedWithoutCase) {
  MainBundle bundle({"COM.Example.APPS.Client-1", "other"}, false);
  struct Case {
    std::optional<std::string> clientID;
    std::vector<std::string> schemes;
    std::vector<std::string> unsupported;
  };
  // Each ID is split at the dots, reversed and lower-cased: Client-1.APPS.example.com gives
  // com.example.apps.client-1, which matches the registered COM.Example.APPS.Client-1 once case is
  // ignored. z.y.x and single are not registered, so they come back as unsupported too. Without an
  // ID both lists are empty.
  const Case cases[] = {
      {"Client-1.APPS.example.com", {"com.example.apps.client-1"}, {}},
      {"x.y.z", {"z.y.x"}, {"z.y.x"}},
      {"single", {"single"}, {"single"}},
      {std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    SGNSignInCallbackSchemes schemes(c.clientID);
    EXPECT_EQ(schemes.allSchemes(), c.schemes) << c.clientID.value_or("(nil)");
    EXPECT_EQ(schemes.unsupportedSchemes(), c.unsupported) << c.clientID.value_or("(nil)");
  }
  EXPECT_EQ(SGNSignInCallbackSchemes::relevantURLSchemes(),
            (std::vector<std::string>{"com.example.apps.client-1", "other"}));

  SGNSignInCallbackSchemes schemes(std::string("Client-1.APPS.example.com"));
  // The scheme is compared without case and decides alone: the next URL has the same path, but its
  // scheme is https and it is refused.
  EXPECT_TRUE(schemes.URLSchemeIsCallbackScheme(*platform::URL::URLWithString("Com.Example.Apps.Client-1:/oauth2callback?code=1")));
  EXPECT_FALSE(schemes.URLSchemeIsCallbackScheme(*platform::URL::URLWithString("https://example.com/oauth2callback")));
  EXPECT_FALSE(SGNSignInCallbackSchemes(std::nullopt).URLSchemeIsCallbackScheme(*platform::URL::URLWithString("x:/y")));
}

TEST(InternalOptions, TheFourSets) {
  struct Row {
    const char* name;
    SGNSignInInternalOptions options;
    bool interactive, continuation, webView, browser, safari, extra, fallback;
  };
  platform::Dictionary extra{{"hd", "example.org"}};
  // The flags stand in the order of Row's fields. Silent differs from default only in not being
  // interactive, continuation from extra only in its own flag, and first party closes web view,
  // browser and Safari and leaves the fallback handler.
  const Row rows[] = {
      {"default", SGNSignInInternalOptions::defaultOptions(), true, false, true, true, true, false, false},
      {"silent", SGNSignInInternalOptions::silentOptions(), false, false, true, true, true, false, false},
      {"extra", SGNSignInInternalOptions::optionsWithExtraParams(extra), true, false, true, true, true, true, false},
      {"extra+fallback", SGNSignInInternalOptions::optionsWithExtraParamsFallbackHandler(extra, [] {}), true, false, true,
       true, true, true, true},
      {"continuation", SGNSignInInternalOptions::continuationOptionsWithExtraParams(extra), true, true, true, true, true,
       true, false},
      {"first party", SGNSignInInternalOptions::firstPartyOptionsWithFallbackHandler([] {}), true, false, false, false,
       false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.options.interactive(), row.interactive);
    EXPECT_EQ(row.options.continuation(), row.continuation);
    EXPECT_EQ(row.options.allowsWebView(), row.webView);
    EXPECT_EQ(row.options.allowsBrowser(), row.browser);
    EXPECT_EQ(row.options.allowsSafariViewController(), row.safari);
    EXPECT_EQ(row.options.extraParams().has_value(), row.extra);
    if (row.extra) {
      EXPECT_EQ(*row.options.extraParams(), extra);
    }
    EXPECT_EQ(row.options.fallbackHandler() != nullptr, row.fallback);
  }
}

TEST(Scopes, BasicProfileUserIDAndSocialRules) {
  const std::string email = SGNScopes::emailScope();
  const std::string profile = SGNScopes::profileScope();
  EXPECT_TRUE(email.ends_with("/auth/userinfo.email"));
  using V = std::vector<std::string>;
  // The short name and the full address both count as present, so only what is missing is
  // appended, email before profile, behind the caller's own scopes.
  EXPECT_EQ(SGNScopes::scopesWithBasicProfile({"profile"}), (V{"profile", "email"}));
  EXPECT_EQ(SGNScopes::scopesWithBasicProfile({}), (V{"email", "profile"}));
  EXPECT_EQ(SGNScopes::scopesWithBasicProfile({email, profile}), (V{email, profile}));
  EXPECT_EQ(SGNScopes::scopesWithBasicProfile({"openid"}), (V{"openid", "email", "profile"}));

  struct Case {
    V scopes;
    bool userID;
    bool social;
  };
  // The two answers are independent: the plus.me scope identifies the user without being social,
  // while plus.circles.read is social without identifying. An address from another host that
  // merely ends in plus.login counts for neither, so the prefix matters as well as the ending.
  const Case cases[] = {
      {{SGNScopes::plusMeScope()}, true, false},
      {{SGNScopes::plusLoginScope()}, true, true},
      {{SGNScopes::gamesScope()}, true, true},
      {{"email"}, true, false},
      {{profile}, true, false},
      {{"openid", "https://other.example/auth/plus.login"}, false, false},
      {{SGNSignInSettings::current().scopePrefix + "plus.circles.read"}, false, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& s : c.scopes) joined += s + " ";
    EXPECT_EQ(SGNScopes::hasUserIDScope(c.scopes), c.userID) << joined;
    EXPECT_EQ(SGNScopes::hasSocialScope(c.scopes), c.social) << joined;
  }
}

TEST(Settings, OriginsFromTheEnvironmentOrDefaults) {
  const char* saved = std::getenv(SGNSignInSettings::kProviderEnvironment);
  // The value is copied because setenv may overwrite or move the text that getenv points to.
  std::string restore = saved ? saved : "";
  ::setenv(SGNSignInSettings::kProviderEnvironment, "https://127.0.0.1:9443/", 1);
  // Dropping the current settings makes the next read take the changed variable; without it the
  // expectations could meet settings built earlier. The same call follows each later change.
  SGNSignInSettings::setCurrent(std::nullopt);
  // The slash that ends the variable is dropped, so adding /token gives one slash and not two.
  EXPECT_EQ(SGNSignInPreferences::zuderuAuthorizationURL(), "https://127.0.0.1:9443");
  EXPECT_EQ(SGNSignInPreferences::zuderuTokenServerURL(), "https://127.0.0.1:9443");
  EXPECT_EQ(SGNSignInPreferences::zuderuUserInfoServerURL(), "https://127.0.0.1:9443");
  EXPECT_EQ(SGNSignInPreferences::zuderuTokenURL(), "https://127.0.0.1:9443/token");
  EXPECT_EQ(SGNSignInSettings::current().providerDomain, "127.0.0.1");

  ::unsetenv(SGNSignInSettings::kProviderEnvironment);
  SGNSignInSettings::setCurrent(std::nullopt);
  EXPECT_EQ(SGNSignInPreferences::zuderuTokenURL(), SGNSignInSettings().tokenOrigin + "/token");
  if (saved) ::setenv(SGNSignInSettings::kProviderEnvironment, restore.c_str(), 1);
  SGNSignInSettings::setCurrent(std::nullopt);
}

// The bare case has to come first: once Roboto-Bold is registered further down, the check for an
// unknown name could no longer hold.
TEST(Resources, StringsAndFontComeFromTheBundleOnce) {
  {
    // Without the bundle: no bundle, the default texts, and nothing registered.
    MainBundle bare({}, false);
    EXPECT_EQ(sgn_frameworkBundle(), nullptr);
    EXPECT_EQ(SGNSignInStrings::signInWithZuderuString(), "Sign in with Zuderu");
    EXPECT_EQ(SGNSignInStrings::promoTitleString(), "");
    EXPECT_EQ(sgn_registerFontsUnguarded(), 0);
    EXPECT_FALSE(platform::Font::fontWithName("Roboto-Bold", 17));
  }
  // The inner block has ended by now, so the destructor of bare has cleared the path before this
  // constructor sets it; the other way round the new path would be lost.
  MainBundle bundle({}, true);
  ASSERT_NE(sgn_frameworkBundle(), nullptr);
  EXPECT_EQ(SGNSignInStrings::signInString(), "Sign in");
  EXPECT_EQ(SGNSignInStrings::signInWithZuderuString(), "Sign in with Zuderu");
  EXPECT_EQ(SGNSignInStrings::promoActionInstallString(), "Install");
  EXPECT_EQ(SGNSignInStrings::localizedStringForKey("Missing key", "Fallback"), "Fallback");

  // Several buttons ask; the font is registered by the first, and a font already known is left alone.
  sgn_registerFonts();
  sgn_registerFonts();
  auto roboto = platform::Font::fontWithName("Roboto-Bold", 15);
  ASSERT_TRUE(roboto);
  EXPECT_EQ(roboto->familyName(), "Roboto");
  EXPECT_TRUE(roboto->isBold());
  // Zero again, this time because the face is already known, not because the bundle is missing.
  EXPECT_EQ(sgn_registerFontsUnguarded(), 0);
  // Text now measures in that face, not the system face.
  EXPECT_NE(roboto->sizeOfText("Sign in").width, platform::Font::boldSystemFont(15).sizeOfText("Sign in").width);
  EXPECT_TRUE(platform::Font::fontWithName("DejaVuSans-Bold", 12));
  EXPECT_FALSE(platform::Font::fontWithName("NoSuchFont-Regular", 12));
}

TEST(AuthenticationSessionHandle, MissingWhenThePlatformHasNoSessionClass) {
  // Availability is a process-wide switch, so it must be put back to true before the test ends, or
  // later tests would find no session class.
  platform::AuthenticationSession::setAvailable(false);
  EXPECT_EQ(SGNAuthenticationSession::initWithURL("https://127.0.0.1/o/oauth2/v2/auth", "x.y", nullptr), nullptr);
  platform::AuthenticationSession::setAvailable(true);
  EXPECT_NE(SGNAuthenticationSession::initWithURL("https://127.0.0.1/o/oauth2/v2/auth", "x.y", nullptr), nullptr);
}

}  // namespace
}  // namespace signin
