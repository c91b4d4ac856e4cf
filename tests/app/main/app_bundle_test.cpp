// The bundle the executable runs with, as the build assembles it beside the program ("pelloran.bundle"):
// it holds the values that the application's start and its sign-in read from the main bundle, so a
// person's first tap on "Sign in" does not stop the application for want of a registered scheme.
#include <gtest/gtest.h>

#include <string>

#include "app/main/app_environment.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"
#include "signin/core/callback_schemes.h"

namespace maintest {
namespace {

class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Bundle::setMainBundlePath(PELLORAN_BUNDLE); }
  void TearDown() override { platform::Bundle::setMainBundlePath(""); }
};

TEST_F(AppBundleTest, TheInformationDictionaryHoldsWhatTheApplicationReads) {
  auto bundle = platform::Bundle::mainBundle();
  ASSERT_TRUE(bundle);
  // Identity and version (keychain and defaults names, request headers, the settings' version line, the
  // rating prompt's and the single-sign-on request's application name) and the interface to load.
  for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleName", "CFBundleDisplayName",
                          "CFBundleShortVersionString", "CFBundleVersion", "UIMainStoryboardFile"}) {
    const platform::Value value = bundle->objectForInfoDictionaryKey(key);
    EXPECT_TRUE(value.isString() && !value.asString().empty()) << key;
  }
}

TEST_F(AppBundleTest, TheSignInsCallbackSchemeIsRegistered) {
  const app::LaunchSettings settings = app::LaunchSettings::load();
  const signin::SGNSignInCallbackSchemes schemes(settings.signInClientID);
  ASSERT_FALSE(schemes.allSchemes().empty());
  EXPECT_EQ(schemes.unsupportedSchemes(), std::vector<std::string>{})
      << "the scheme of the client identifier " << settings.signInClientID << " is among CFBundleURLTypes";

  // The service property list names the same client, and its reversed identifier is that scheme.
  const std::string path = platform::Bundle::mainBundle()->pathForResource("RuvuviVirovod-Info", "plist");
  ASSERT_FALSE(path.empty());
  const auto bytes = platform::files::read(path);
  ASSERT_TRUE(bytes);
  const platform::Value services = platform::parsePropertyList(*bytes);
  EXPECT_EQ(services["CLIENT_ID"].stringValue(), settings.signInClientID);
  EXPECT_EQ(services["REVERSED_CLIENT_ID"].stringValue(), schemes.clientIdentifierScheme().value_or(""));
}

}  // namespace
}  // namespace maintest
