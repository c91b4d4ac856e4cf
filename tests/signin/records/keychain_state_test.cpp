// The sign-in's keychain state in a temporary home: fingerprint and verifier rules, the support item,
// the saved names and what removing all entries leaves, and the fresh-install wipe across two launches
// of a child process.

#include <signal.h>
#include <sys/resource.h>

#include <functional>

#include "net/fetcher/url_arguments.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/bundle.h"
#include "signin/records/keychain_state.h"
#include "tests/platform/system/relaunch.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

// Each test drives the static keychain-state calls against a keychain in the fixture's temporary
// home, then reads the result back through those calls or by loading an authorisation. Nothing
// passes between them in memory: what one call stores under a name, a later call finds by that
// name. The last test also starts this same program again as a child on the same home, and the
// child's exit code tells how it judged the installation. The order of saving, removing and
// relaunching is therefore what each test is about.
constexpr const char* kEarlierName = "earlier-install-name";

// A launch: the sign-in object's creation wipes a fresh installation's leftovers. 10: fresh, 11: not.
int launchMode() {
  // The answer is taken once, before the wipe, so the exit code tells the state in which the
  // launch began.
  const bool fresh = SGNSignInKeychainState::isFreshInstall();
  // A failed wipe gets a code of its own, 12, so the parent's check for 10 fails instead of
  // passing over entries that stayed behind.
  if (fresh && !SGNSignInKeychainState::removeAllKeychainEntries(std::nullopt)) return 12;
  return fresh ? 10 : 11;
}

// Must stay above the next line: objects at namespace scope in one source file are initialised in
// the order they are written, and the registration reads this table before main begins.
const platform::testing::RelaunchModes kModes{{"launch", launchMode}};
[[maybe_unused]] const bool kModesRegistered = platform::testing::runRelaunchedModesAtStart(kModes);

class KeychainStateTest : public OAuthTest {
 protected:
  static std::shared_ptr<SGNOAuth2Authentication> storedAuth(const std::string& refresh) {
    auto auth = SGNOAuth2Authentication::create();
    auth->setRefreshToken(refresh);
    return auth;
  }
  // The new authentication object is thrown away; what counts is whether an entry of that name
  // could be loaded into it.
  static bool hasAuth(const std::string& name) {
    return SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(name, SGNOAuth2Authentication::create());
  }

  // Filled by the full-disk case when it lowers the limit and read when it puts the limit back, so
  // its recover step must not run without its fail step.
  rlimit savedLimit_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(KeychainStateTest, FingerprintVerifierAndSupport) {
  const std::string plain = SGNSignInKeychainState::fingerprint(std::string("client.apps"), "email profile", std::nullopt);
  const std::string hosted = SGNSignInKeychainState::fingerprint(std::string("client.apps"), "email profile", std::string("corp.example"));
  const std::string bundleID = platform::Bundle::mainBundle()->bundleIdentifier();
  // The parts are joined by "-", and an empty bundle identifier is written as "(null)": without a
  // bundle this is "(null)-client.apps-email profile", and the hosted form adds "-hd=corp.example"
  // at the end.
  EXPECT_EQ(plain, (bundleID.empty() ? std::string("(null)") : bundleID) + "-client.apps-email profile");
  EXPECT_EQ(hosted, plain + "-hd=corp.example");

  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(hosted));
  EXPECT_TRUE(SGNSignInKeychainState::matchesSavedFingerprint(hosted));
  EXPECT_FALSE(SGNSignInKeychainState::matchesSavedFingerprint(
      SGNSignInKeychainState::fingerprint(std::string("client.apps"), "email profile", std::string("other.example"))))
      << "a changed hosted domain no longer matches the request in flight";

  // The value is random, so one draw would prove little. Each must look like a plain decimal
  // number of one to eight digits: "0" and "40712" pass, "0071" fails for its leading zero.
  for (int i = 0; i < 2000; ++i) {
    const std::string verifier = SGNSignInKeychainState::randomString();
    ASSERT_FALSE(verifier.empty());
    ASSERT_LE(verifier.size(), 8u) << verifier;
    ASSERT_TRUE(verifier == "0" || verifier[0] != '0') << verifier;
    ASSERT_EQ(verifier.find_first_not_of("0123456789"), std::string::npos) << verifier;
  }
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  auto stored = SGNSignInKeychainState::stringFromKeychain("verifier");
  ASSERT_TRUE(stored);
  EXPECT_LE(stored->size(), 8u);

  ASSERT_TRUE(SGNSignInKeychainState::saveEMMSupport(std::string("1")));
  EXPECT_EQ(SGNSignInKeychainState::savedEMMSupport(), "1");
  // Saving no value removes the item, so the read that follows finds nothing rather than the
  // earlier "1".
  ASSERT_TRUE(SGNSignInKeychainState::saveEMMSupport(std::nullopt));
  EXPECT_FALSE(SGNSignInKeychainState::savedEMMSupport());
}

TEST_F(KeychainStateTest, RemovingAllEntriesTakesEverySavedNameAndLeavesTheRest) {
  const std::string first = SGNSignInKeychainState::fingerprint(std::string("c"), "email", std::nullopt);
  // The scope holds an "&", which is also the separator of the saved list. Unescaped, this one
  // name would be read back as two.
  const std::string second = SGNSignInKeychainState::fingerprint(std::string("c"), "email profile&x", std::nullopt);
  for (const auto& name : {first, second}) {
    ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(name, storedAuth("r-" + name)));
    ASSERT_TRUE(SGNSignInKeychainState::save("audience=x", name + "~~atrp"));
    SGNSignInKeychainState::addSavedKeychainName(name);
    // Added a second time on purpose: the list must hold two names afterwards, not four, in the
    // order in which they were first added.
    SGNSignInKeychainState::addSavedKeychainName(name);
  }
  EXPECT_EQ(SGNSignInKeychainState::getEscapedKeychainNames().size(), 2u);
  EXPECT_EQ(SGNSignInKeychainState::stringFromKeychain("saved-keychain"),
            fetcher::hf_stringByEscapingForURLArgument(first) + "&" + fetcher::hf_stringByEscapingForURLArgument(second));
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint(first));
  ASSERT_TRUE(SGNSignInKeychainState::generateVerifier());
  ASSERT_TRUE(SGNSignInKeychainState::saveEMMSupport(std::string("1")));

  // Only the first name is handed over; the second can be found through the saved list alone.
  EXPECT_TRUE(SGNSignInKeychainState::removeAllKeychainEntries(first));
  for (const auto& name : {first, second}) {
    EXPECT_FALSE(hasAuth(name)) << name;
    EXPECT_FALSE(SGNSignInKeychainState::stringFromKeychain(name + "~~atrp")) << name;
  }
  EXPECT_TRUE(SGNSignInKeychainState::getEscapedKeychainNames().empty());
  // These three items belong to a sign-in request and not to a saved name, so the removal must
  // leave them.
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("fingerprint"));
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("verifier"));
  EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain("emmSupport"));
}

// Removing all entries from a keychain that cannot remove them answers so and keeps the list of saved
// names, so a later call still finds every authorisation it has to remove.
TEST_F(KeychainStateTest, RemovingAllEntriesReportsAKeychainThatCannotRemoveThem) {
  const std::string first = SGNSignInKeychainState::fingerprint(std::string("c"), "email", std::nullopt);
  const std::string second = SGNSignInKeychainState::fingerprint(std::string("c"), "email profile", std::nullopt);
  const struct {
    const char* name;
    std::function<void()> fail;
    std::function<void()> recover;
  } cases[] = {
      {"a keychain that does not answer", [&] { useUnansweringKeychain(); }, [] { useAnsweringKeychain(); }},
      {"a full disk: reads work, no write does",
       [&] {
         // No file may grow past a few bytes: the keychain's sealed store cannot be written back.
         ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &savedLimit_), 0);
         // The default action of SIGXFSZ ends the process. With the signal ignored, a write past
         // the limit fails with an error that the keychain can report.
         previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
         rlimit tiny = savedLimit_;
         // Only the soft limit is lowered. The hard limit stays as it was, so the process may
         // raise the soft one again without privileges.
         tiny.rlim_cur = 16;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
       },
       [&] {
         // The limit goes back before the signal handler; the other way round, a write in between
         // could end the test program.
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &savedLimit_), 0);
         ::signal(SIGXFSZ, previousHandler_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names are stored anew for each case, because the case before ended by removing
    // everything.
    for (const auto& name : {first, second}) {
      ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(name, storedAuth("r-" + name)));
      ASSERT_TRUE(SGNSignInKeychainState::save("audience=x", name + "~~atrp"));
      SGNSignInKeychainState::addSavedKeychainName(name);
    }
    c.fail();
    const bool removed = SGNSignInKeychainState::removeAllKeychainEntries(first);
    // The limit holds for the whole process, so the keychain is made usable again before any
    // result is checked.
    c.recover();
    EXPECT_FALSE(removed);
    for (const auto& name : {first, second}) {
      EXPECT_TRUE(hasAuth(name)) << name;
      EXPECT_TRUE(SGNSignInKeychainState::stringFromKeychain(name + "~~atrp")) << name;
    }
    EXPECT_EQ(SGNSignInKeychainState::getEscapedKeychainNames().size(), 2u);

    // The same call now succeeds, because the failed one left both names in the list.
    EXPECT_TRUE(SGNSignInKeychainState::removeAllKeychainEntries(first));
    for (const auto& name : {first, second}) EXPECT_FALSE(hasAuth(name)) << name;
    EXPECT_TRUE(SGNSignInKeychainState::getEscapedKeychainNames().empty());
    EXPECT_TRUE(SGNSignInKeychainState::removeAllKeychainEntries(first)) << "nothing left to remove is no failure";
  }
}

TEST_F(KeychainStateTest, FreshInstallWipesOnlyOnTheFirstLaunch) {
  // An earlier installation left its authorisation in the keychain (which outlives the application).
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kEarlierName, storedAuth("earlier")));
  SGNSignInKeychainState::addSavedKeychainName(kEarlierName);
  ASSERT_TRUE(SGNSignInKeychainState::saveFingerprint("kept"));

  // The child runs on this test's home and so sees the entries saved above. It must call itself
  // fresh and remove the earlier authorisation, but not the fingerprint.
  EXPECT_EQ(platform::testing::relaunch("launch", home_.string()), 10);
  EXPECT_FALSE(hasAuth(kEarlierName));
  EXPECT_EQ(SGNSignInKeychainState::stringFromKeychain("fingerprint"), "kept");

  // Stored again so that the second launch has something it could wrongly remove.
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kEarlierName, storedAuth("later")));
  SGNSignInKeychainState::addSavedKeychainName(kEarlierName);
  EXPECT_EQ(platform::testing::relaunch("launch", home_.string()), 11);
  EXPECT_TRUE(hasAuth(kEarlierName)) << "the second launch removes nothing";
}

}  // namespace
}  // namespace signin::testing
