// The keychain store over the file keychain in a temporary home: status codes, the stored item's
// attributes, an authentication saved, reloaded by a fresh store without its access token and refreshed
// on first use, and a failed write that keeps the earlier item.

#include <signal.h>
#include <sys/resource.h>

#include "platform/keychain/keychain.h"
#include "signin/oauth/oauth2_signin.h"
#include "tests/signin/oauth/oauth_fixture.h"

namespace signin::testing {
namespace {

// The tests work on two levels: directly on the store, with a service and an account, and through
// the view controller's static calls, which save, load and remove an authentication under an item
// name. Where the calls under test would hide a detail, the item is read with copyMatching from
// the standard platform keychain. The fixture gives each test an empty home, so the items a test
// relies on are the ones it wrote itself. Within a test the order matters, because later checks
// build on what earlier writes left behind.
constexpr const char* kItemName = "SGNSignInTokens";

class OAuth2KeychainTest : public OAuthTest {};

TEST_F(OAuth2KeychainTest, StoreStatusCodes) {
  SGNOAuth2Keychain store;
  platform::Error error;
  struct Row {
    const char* name;
    std::function<bool(platform::Error*)> call;
    std::int64_t code;
  };
  // An empty service or account is refused as a bad argument, while a well-formed pair with
  // nothing stored gives the platform's not-found status. Both kinds come back under the store's
  // own error domain. The missing-item rows need an empty keychain, so the table has to run before
  // the writes below.
  const Row rows[] = {
      {"read without service", [&](platform::Error* e) { return store.passwordForService("", "a", e).has_value(); },
       kSGNOAuthKeychainErrorBadArguments},
      {"read without account", [&](platform::Error* e) { return store.passwordForService("s", "", e).has_value(); },
       kSGNOAuthKeychainErrorBadArguments},
      {"read of a missing item", [&](platform::Error* e) { return store.passwordForService("s", "a", e).has_value(); },
       platform::errSecItemNotFound},
      {"remove of a missing item", [&](platform::Error* e) { return store.removePasswordForService("s", "a", e); },
       platform::errSecItemNotFound},
      {"write without account", [&](platform::Error* e) { return store.setPassword("p", "s", std::nullopt, "", e); },
       kSGNOAuthKeychainErrorBadArguments},
  };
  for (const auto& row : rows) {
    // Without this reset, a row whose call left the error untouched could pass on the code of the
    // row before it.
    error = platform::Error();
    EXPECT_FALSE(row.call(&error)) << row.name;
    EXPECT_EQ(error.domain, kSGNOAuthKeychainErrorDomain) << row.name;
    EXPECT_EQ(error.code, row.code) << row.name;
  }

  ASSERT_TRUE(store.setPassword("first", "s", std::nullopt, "a"));
  // A second write to the same service and account replaces the password and also the
  // accessibility, which the first write left unset; it does not fail as a duplicate.
  ASSERT_TRUE(store.setPassword("second", "s", platform::kSecAttrAccessibleAlwaysThisDeviceOnly, "a"));
  EXPECT_EQ(store.passwordForService("s", "a"), "second");
  platform::KeychainItem item;
  ASSERT_EQ(platform::Keychain::standard().copyMatching(SGNOAuth2Keychain::keychainQueryForService("s", "a"), &item),
            platform::errSecSuccess);
  EXPECT_EQ(item.generic, "OAuth");
  EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAlwaysThisDeviceOnly);

  // An empty password is a request to forget it.
  error = platform::Error();
  // False here does not mean that nothing changed: the call reports a bad argument and still
  // deletes the stored "second", as the read below shows.
  EXPECT_FALSE(store.setPassword("", "s", std::nullopt, "a", &error));
  EXPECT_EQ(error.code, kSGNOAuthKeychainErrorBadArguments);
  EXPECT_FALSE(store.passwordForService("s", "a"));
  // Service and account are joined with no separator after the fixed prefix, so "svc" and "acct"
  // end as "svcacct".
  EXPECT_EQ(store.keyForService("svc", "acct"), "com.zuderu.SGNOAuth.svcacct");
}

TEST_F(OAuth2KeychainTest, SavedAuthenticationReloadsWithoutAccessTokenAndRefreshesOnFirstUse) {
  auto auth = signedInAuthentication();
  auth->setUserID(std::string(kSubject));
  auth->setUserEmail(std::string(kEmail));
  auth->setUserEmailIsVerified(std::string("1"));
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kItemName, auth));
  platform::KeychainItem item;
  // The view controller stores under the item name as the service and "OAuth" as the account. The
  // save above named no accessibility, so the value checked next is the default.
  ASSERT_EQ(platform::Keychain::standard().copyMatching(SGNOAuth2Keychain::keychainQueryForService(kItemName, "OAuth"), &item),
            platform::errSecSuccess);
  EXPECT_EQ(item.accessible, platform::kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
  // The sealed keychain file does not hold the token in the clear.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search covers the regular files anywhere below the home, so it does not depend on what
    // the keychain calls its file.
    EXPECT_EQ(bytes.find(*auth->refreshToken()), std::string::npos) << entry.path();
  }

  // A later launch: a new store over the same home.
  SGNOAuth2Keychain::setDefaultKeychain(std::make_shared<SGNOAuth2Keychain>());
  platform::Error error;
  auto loaded = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName(kItemName, std::string(kClientID),
                                                                              std::nullopt, &error);
  EXPECT_FALSE(loaded->accessToken());
  EXPECT_EQ(loaded->refreshToken(), auth->refreshToken());
  EXPECT_EQ(loaded->scope(), auth->scope());
  EXPECT_EQ(loaded->serviceProvider(), "Zuderu");
  EXPECT_EQ(loaded->userID(), kSubject);
  EXPECT_EQ(loaded->userEmailValue(), kEmail);
  EXPECT_EQ(loaded->userEmailIsVerified(), "1");
  EXPECT_EQ(loaded->redirectURI(), "urn:ietf:wg:oauth:2.0:oob");
  // A refresh token without an access token is what makes the authentication ask for a refresh,
  // and so what sends the fetch below to the token endpoint first.
  EXPECT_TRUE(loaded->shouldRefreshAccessToken());

  // Drops the requests of the sign-in above; otherwise its code exchange would be counted with the
  // refresh and entry 0 would be the wrong one.
  provider_->clearRequests();
  auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(provider_->baseURL() + "/oauth2/v3/userinfo");
  fetcher->setAuthorizer(loaded);
  std::optional<platform::Error> failure;
  bool done = false;
  fetcher->beginFetchWithCompletionHandler([&](std::optional<platform::Data>, std::optional<platform::Error> e) {
    failure = e;
    done = true;
  });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  // GoogleTest evaluates the streamed text just when the expectation fails, so the empty optional
  // is not dereferenced on success.
  EXPECT_FALSE(failure) << failure->description();
  ASSERT_EQ(provider_->requests("token").size(), 1u);
  EXPECT_EQ(formFields(provider_->requests("token")[0].body)["grant_type"], "refresh_token");
  // The sign-in exchanged its code at "/token", so the refresh path comes from loading the item
  // and not from the authentication that was saved.
  EXPECT_EQ(provider_->requests("token")[0].target, "/oauth2/v4/token");
  EXPECT_EQ(provider_->requests("userinfo").at(0).header("Authorization"), "Bearer " + *loaded->accessToken());

  // Nothing stored under another name: an empty authentication and the not-found status.
  auto missing = SGNOAuth2ViewControllerTouch::authForZuderuFromKeychainForName("Other", std::string(kClientID),
                                                                               std::nullopt, &error);
  // Loading returns an object even when nothing is stored, so callers have to test canAuthorize
  // and not the pointer.
  EXPECT_FALSE(*missing->canAuthorize());
  EXPECT_EQ(error.code, platform::errSecItemNotFound);
}

TEST_F(OAuth2KeychainTest, AFailedWriteKeepsTheEarlierItem) {
  auto auth = SGNOAuth2Authentication::create();
  auth->setRefreshToken(std::string("earlier-refresh-token"));
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kItemName, auth));

  // A full disk: no file may grow past a few bytes while the second save runs.
  auth->setRefreshToken(std::string("later-refresh-token"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going past the file size limit raises SIGXFSZ, which ends the process by default. Once it is
  // ignored, the write fails with an error the keychain can report.
  auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit tiny = saved;
  // Lowering just the soft limit keeps the hard one, so the process is allowed to raise it again
  // afterwards.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  platform::Error error;
  const bool saved2 = SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kItemName, std::nullopt, auth, &error);
  // The limit holds for the whole process, so it is lifted before the results are checked; that is
  // why the outcome was kept in a variable.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previousHandler);
  EXPECT_FALSE(saved2);
  EXPECT_EQ(error.domain, kSGNOAuthKeychainErrorDomain);
  EXPECT_EQ(error.code, platform::errSecIO);

  auto loaded = SGNOAuth2Authentication::create();
  ASSERT_TRUE(SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(kItemName, loaded));
  // The object that was saved already holds the later token, so the earlier one can have come from
  // the keychain alone.
  EXPECT_EQ(loaded->refreshToken(), "earlier-refresh-token");

  // An authentication that cannot authorise removes the item and says why.
  auto empty = SGNOAuth2Authentication::create();
  error = platform::Error();
  // The error domain tells this refusal from the failed write above, which reported the keychain's
  // domain. The two calls after it fail because the item is gone.
  EXPECT_FALSE(SGNOAuth2ViewControllerTouch::saveParamsToKeychainForName(kItemName, std::nullopt, empty, &error));
  EXPECT_EQ(error.domain, kSGNOAuth2ErrorDomain);
  EXPECT_EQ(error.code, kSGNOAuth2ErrorTokenUnavailable);
  EXPECT_FALSE(SGNOAuth2ViewControllerTouch::authorizeFromKeychainForName(kItemName, loaded));
  EXPECT_FALSE(SGNOAuth2ViewControllerTouch::removeAuthFromKeychainForName(kItemName));
}

}  // namespace
}  // namespace signin::testing
