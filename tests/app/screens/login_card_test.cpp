// The sign-in card and the login dialog over the data controller and the stand-in catalogue server, with
// the Apple ID authorisation scripted or answered through its sheet, driven by a person.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/data/features/account.h"
#include "app/data/controller/books_data_controller.h"
#include "app/data/wire/installation_ids.h"
#include "app/screens/login_card.h"
#include "platform/authservices/authorization.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/keychain/keychain.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/renderer.h"
#include "services/crash/vadizeridar.h"
#include "signin/oauth/oauth2_keychain.h"
#include "signin/records/keychain_state.h"
#include "signin/signin/sign_in.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/snapshot.h"

namespace screenstest {
namespace {

using namespace app;

class SilentInstallations : public InstallationIDProvider {
 public:
  void installationIDWithCompletion(Completion) override {}
};

class RecordingCrashSink : public services::DZVadizeridar::Sink {
 public:
  void log(const std::string&) override {}
  void recordError(const platform::Error& error) override {
    std::lock_guard lock(mutex);
    errors.push_back(error);
  }
  void setUserID(const std::string&) override {}
  std::mutex mutex;
  std::vector<platform::Error> errors;
};

class LoginTest : public ScreensTest {
 protected:
  void SetUp() override {
    ScreensTest::SetUp();
    services::DZVadizeridar::setSink(crash);
    platform::UserDefaults::resetStandardUserDefaults();
    defaults = platform::UserDefaults::standardUserDefaults();
    controller = std::make_unique<BooksDataController>(BooksDataController::Services{
        .config = AppConfig{.catalogueServerURL = server.baseUrl() + "/", .signingKey = AppConfig::kDefaultSigningKey},
        .defaults = defaults,
        .keychain = platform::Keychain(platform::Container::keychainDirectory(), "tests"),
        .keychainService = "com.pelloran.tests",
        .appVersion = "214",
        .installations = std::make_shared<SilentInstallations>(),
        .history = nullptr,
        .notifications = &platform::NotificationCenter::defaultCenter(),
    });
    LoginCard::setBooksDataController(controller.get());
    registerLoginNibs();
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    root = std::make_shared<platform::ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    card = LoginCard::create(platform::Rect(32, 200, 311, 176));
    root->view()->addSubview(card);
    person->settle();
  }
  void TearDown() override {
    platform::AuthorizationController::setPerformer(nullptr);
    card.reset();
    person.reset();
    window.reset();
    root.reset();
    drain();
    LoginCard::setBooksDataController(nullptr);
    controller.reset();
    platform::UserDefaults::resetStandardUserDefaults();
    services::DZVadizeridar::setSink(nullptr);
    ScreensTest::TearDown();
  }

  void drain() {
    for (int round = 0; round < 2; ++round) {
      bool reached = false;
      platform::DispatchQueue::main()->async([&reached] { reached = true; });
      ASSERT_TRUE(testsupport::runMainLoopUntil([&reached] { return reached; }));
    }
  }
  // The Apple authorisation answers with this credential.
  void script(std::shared_ptr<platform::AuthorizationAppleIDCredential> credential) {
    platform::AuthorizationController::setPerformer([credential](platform::AuthorizationController& c, auto finish) {
      auto request = std::dynamic_pointer_cast<platform::AuthorizationAppleIDRequest>(c.authorizationRequests().at(0));
      EXPECT_EQ(request->requestedScopes,
                (std::vector<platform::AuthorizationScope>{platform::AuthorizationScope::FullName,
                                                           platform::AuthorizationScope::Email}));
      finish(platform::Authorization{credential});
    });
  }
  static std::shared_ptr<platform::AuthorizationAppleIDCredential> credential(
      std::optional<platform::PersonNameComponents> name, std::optional<std::string> email, const std::string& token) {
    auto c = std::make_shared<platform::AuthorizationAppleIDCredential>();
    c->user = "001234.abcd";
    c->fullName = std::move(name);
    c->email = std::move(email);
    c->identityToken = platform::Data(token.begin(), token.end());
    return c;
  }
  bool signedInAs(const std::string& label) {
    return person->runUntil([&] {
      auto name = card->userNameLabel.lock();
      return name && !name->isHidden() && name->text() == label;
    }, 15);
  }
  bool signedOut() {
    return person->runUntil([&] {
      return card->userNameLabel.lock()->isHidden() && card->signOutButton.lock()->isHidden() &&
             !card->zuderuSignInButton.lock()->isHidden() && !card->appleSignInButton.lock()->isHidden();
    });
  }

  std::shared_ptr<RecordingCrashSink> crash = std::make_shared<RecordingCrashSink>();
  std::shared_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<BooksDataController> controller;
  std::shared_ptr<platform::Window> window;
  std::shared_ptr<platform::ViewController> root;
  std::unique_ptr<platform::Person> person;
  std::shared_ptr<LoginCard> card;
};

TEST_F(LoginTest, AnAppleSignInWithAFullNameReachesTheServerAndTheCard) {
  ASSERT_TRUE(signedOut());
  EXPECT_EQ(card->headingLabel.lock()->text(), "Sign in to keep your lists");
  platform::PersonNameComponents name;
  name.givenName = "Ada";
  name.middleName = "King";
  name.familyName = "Lovelace";
  script(credential(name, "ada@example.org", "apple-token-1"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("Ada King Lovelace"));
  EXPECT_EQ(card->headingLabel.lock()->text(), "Signed in as");
  EXPECT_TRUE(card->zuderuSignInButton.lock()->isHidden());
  EXPECT_TRUE(card->appleSignInButton.lock()->isHidden());
  auto exchanges = server.requests("updateaid");
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0].header("X-APPLE-TOKEN"), "apple-token-1");
  EXPECT_EQ(controller->displayName(), "Ada King Lovelace");

  // Signing out shows both sign-in buttons again; the account's name goes with it.
  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(signedOut());
  EXPECT_FALSE(controller->signedInUser());
  EXPECT_EQ(controller->displayName(), "");
}

// A change of the account that the server has not taken when the listener signs out is not lost: the
// card says how many wait for that account.
TEST_F(LoginTest, ChangesSetAsideAtSignOutAreCountedOnTheCard) {
  script(credential(std::nullopt, std::string("ada@example.org"), "token-w"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("ada@example.org"));
  auto book = controller->getDetailsForBookId(1001);
  ASSERT_TRUE(book);
  server.setBehaviour("star", {.failure = catalogue::Failure::badGateway});
  controller->starBook(book);
  ASSERT_TRUE(person->runUntil([&] { return controller->pendingChanges().isWaiting("favorite", "1001"); }));

  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(signedOut());
  auto message = card->messageLabel.lock();
  ASSERT_TRUE(person->runUntil([&] { return !message->isHidden(); }));
  EXPECT_EQ(message->text(), "1 change not sent yet waits for ada@example.org: it goes when it signs in here again.");
  server.clearBehaviours();
}

// Sign Out signs out of the sign-in library as well: every authorisation it saved (under its current
// keychain name and under the names of earlier sign-ins) and its list of names leave the keychain, so the
// next Zuderu sign-in asks in the browser. The items of another keychain user stay.
TEST_F(LoginTest, SignOutAlsoRemovesTheSignInLibrarysStoredAuthorisations) {
  auto signIn = signin::SGNSignIn::sharedInstance();
  auto store = signin::SGNOAuth2Keychain::defaultKeychain();
  const std::string current = signIn->keychainName();
  const std::string earlier = "org.pelloran.listen-earlier-client-email profile";
  for (const auto& name : {current, earlier}) {
    ASSERT_TRUE(store->setPassword("access_token=at&refresh_token=rt", name, std::nullopt, signin::kSGNOAuth2KeychainAccount));
  }
  signin::SGNSignInKeychainState::addSavedKeychainName(current);
  signin::SGNSignInKeychainState::addSavedKeychainName(earlier);
  ASSERT_TRUE(store->setPassword("kept", "another-service", std::nullopt, signin::kSGNOAuth2KeychainAccount));

  script(credential(std::nullopt, std::string("ada@example.org"), "token-s"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("ada@example.org"));
  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(signedOut());

  EXPECT_FALSE(store->passwordForService(current, signin::kSGNOAuth2KeychainAccount));
  EXPECT_FALSE(store->passwordForService(earlier, signin::kSGNOAuth2KeychainAccount));
  EXPECT_TRUE(signin::SGNSignInKeychainState::getEscapedKeychainNames().empty());
  EXPECT_FALSE(signIn->currentUser());
  EXPECT_EQ(store->passwordForService("another-service", signin::kSGNOAuth2KeychainAccount), "kept");
  EXPECT_FALSE(controller->signedInUser());
}

// A Sign Out that cannot remove the sign-in library's stored authorisation (which would let the next Sign
// in through without asking) has not happened: the card says so and stays signed in, the account keeps
// its session and name. Once the keychain answers again, Sign Out goes through.
TEST_F(LoginTest, ASignOutThatCannotEmptyTheKeychainSaysSoAndStaysSignedIn) {
  auto signIn = signin::SGNSignIn::sharedInstance();
  auto store = signin::SGNOAuth2Keychain::defaultKeychain();
  ASSERT_TRUE(store->setPassword("access_token=at&refresh_token=rt", signIn->keychainName(), std::nullopt,
                                 signin::kSGNOAuth2KeychainAccount));
  signin::SGNSignInKeychainState::addSavedKeychainName(signIn->keychainName());
  script(credential(std::nullopt, std::string("ada@example.org"), "token-f"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("ada@example.org"));
  const std::int64_t uid = controller->currentUid();

  // A keychain that does not answer: its directory is a plain file.
  const std::filesystem::path blocked = root_ / "unanswering-keychain";
  std::ofstream(blocked) << "not a directory";
  struct Restore {
    ~Restore() { signin::SGNOAuth2Keychain::setDefaultKeychain(nullptr); }
  } restore;
  signin::SGNOAuth2Keychain::setDefaultKeychain(
      std::make_shared<signin::SGNOAuth2Keychain>(platform::Keychain(blocked.string(), "tests")));
  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  signin::SGNOAuth2Keychain::setDefaultKeychain(nullptr);
  EXPECT_EQ(person->topAlert()->alertTitle(), "Sign Out Error");
  EXPECT_EQ(person->topAlert()->message(), "Unable to sign out. Please try again.");
  {
    std::lock_guard lock(crash->mutex);
    ASSERT_EQ(crash->errors.size(), 1u);
    EXPECT_EQ(crash->errors[0].domain, "com.zuderu.SGNSignIn");
    EXPECT_EQ(crash->errors[0].code, signin::kSGNSignInErrorCodeKeychain);
  }
  person->settle();
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
  EXPECT_TRUE(signedInAs("ada@example.org"));
  EXPECT_FALSE(card->signOutButton.lock()->isHidden());
  EXPECT_EQ(controller->signedInUser(), "ada@example.org");
  EXPECT_EQ(controller->displayName(), "ada@example.org");
  EXPECT_EQ(controller->currentUid(), uid);
  EXPECT_TRUE(store->passwordForService(signIn->keychainName(), signin::kSGNOAuth2KeychainAccount));

  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(signedOut());
  EXPECT_FALSE(store->passwordForService(signIn->keychainName(), signin::kSGNOAuth2KeychainAccount));
  EXPECT_FALSE(controller->signedInUser());
  EXPECT_EQ(controller->displayName(), "");
}

// A failed Zuderu sign-in is told on the card while it is signed out, saying what failed and asking to
// try again; the next dispatch takes the message away, and so does an account on the card.
TEST_F(LoginTest, AFailedZuderuSignInIsToldOnTheCardUntilTheNextTry) {
  ASSERT_TRUE(signedOut());
  auto message = card->messageLabel.lock();
  ASSERT_TRUE(message);
  EXPECT_TRUE(message->isHidden());
  const auto fail = [](const platform::Error& error) { LoginCard::tellSignInFailure(error); };
  const auto shows = [&](const std::string& text) {
    return person->runUntil([&] { return !message->isHidden() && message->text() == text; });
  };
  fail(platform::Error("com.zuderu.HTTPStatus", 401));
  EXPECT_TRUE(shows("Zuderu Sign-in failed: the account service answered 401. Please try again.")) << message->text();
  EXPECT_FALSE(card->zuderuSignInButton.lock()->isHidden()) << "the sign-in is offered again";
  // The message lies on the card, under the heading and above the sign-in button, in the card's bounds.
  const platform::Rect at = message->frame();
  EXPECT_GE(at.origin.y, card->headingLabel.lock()->frame().maxY() - 1);
  EXPECT_LE(at.maxY(), card->zuderuSignInButton.lock()->frame().origin.y);

  // Tried again: the new dispatch takes the message away; a failure at dispatch does not.
  auto signIn = signin::SGNSignIn::create();
  platform::NotificationCenter::defaultCenter().post(signin::kSGNSignInWillDispatchNotification, signIn,
                                                     {{"error", platform::Value(signin::SGNSignIn::keychainError())}});
  person->settle();
  EXPECT_FALSE(message->isHidden());
  platform::NotificationCenter::defaultCenter().post(signin::kSGNSignInWillDispatchNotification, signIn);
  EXPECT_TRUE(person->runUntil([&] { return message->isHidden(); }));

  fail(platform::Error(platform::NSURLErrorDomain, -1004));
  EXPECT_TRUE(shows("Zuderu Sign-in failed: the account service could not be reached. Please try again."));
  // The sign-in library's keychain error (its authorisation or its request not stored) is told as what
  // happened; only that error: the same code of another domain keeps its own words.
  EXPECT_EQ(LoginCard::signInFailureMessage(signin::SGNSignIn::errorWithCode(signin::kSGNSignInErrorCodeUnknown, "keychain error")),
            "Zuderu Sign-in failed: keychain error. Please try again.");
  EXPECT_EQ(LoginCard::signInFailureMessage(platform::Error(
                "com.example.other", signin::kSGNSignInErrorCodeKeychain,
                platform::Dictionary{{platform::NSLocalizedDescriptionKey, platform::Value("keychain error")}})),
            "Zuderu Sign-in failed: keychain error. Please try again.");
  fail(signin::SGNSignIn::keychainError());
  EXPECT_TRUE(shows("Zuderu Sign-in failed: it could not be saved on this device, which stays as it was. Please try again."));
  // A card made after the failure (the settings screen opened later) tells it too.
  auto later = LoginCard::create(platform::Rect(32, 420, 311, 176));
  root->view()->addSubview(later);
  EXPECT_TRUE(person->runUntil([&] {
    auto m = later->messageLabel.lock();
    return m && !m->isHidden() && m->text() == "Zuderu Sign-in failed: it could not be saved on this device, which stays as it was. Please try again.";
  }));
  later->removeFromSuperview();

  // Signed in (here with Apple), the card shows the account and no message; signed out again, none.
  script(credential(std::nullopt, std::string("ada@example.org"), "token-m"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("ada@example.org"));
  EXPECT_TRUE(message->isHidden());
  // The account's name reaches the server before the sign-out; one still on its way would be told as
  // waiting for the account.
  ASSERT_TRUE(person->runUntil([&] { return controller->pendingChanges().pendingCount() == 0; }));
  ASSERT_TRUE(person->tapTitle("Sign Out"));
  ASSERT_TRUE(signedOut());
  EXPECT_TRUE(message->isHidden()) << message->text();
}

// Without a formatted full name: the e-mail address.
TEST_F(LoginTest, WithoutANameTheEmailIsShown) {
  script(credential(platform::PersonNameComponents{}, std::string("grace@example.org"), "token-e"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("grace@example.org"));
}

// Without name and e-mail: the stored display name.
TEST_F(LoginTest, ThenTheStoredDisplayName) {
  defaults->setObject(platform::Value("Night Owl"), Account::kDisplayNameKey);
  script(credential(std::nullopt, std::nullopt, "token-d"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("Night Owl"));
}

// Without any of them: "Unknown".
TEST_F(LoginTest, ThenUnknown) {
  script(credential(std::nullopt, std::nullopt, "token-u"));
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(signedInAs("Unknown"));
}

TEST_F(LoginTest, ACancelledAppleSignInShowsTheLoginErrorAndIsRecorded) {
  platform::AuthorizationController::setPerformer([](platform::AuthorizationController&, auto finish) {
    finish(platform::Error(platform::kAuthorizationErrorDomain, platform::kAuthorizationErrorCanceled));
  });
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  EXPECT_EQ(person->topAlert()->alertTitle(), "Login Error");
  EXPECT_EQ(person->topAlert()->message(), "Unable to log in.");
  {
    std::lock_guard lock(crash->mutex);
    ASSERT_EQ(crash->errors.size(), 1u);
    EXPECT_EQ(crash->errors[0].code, platform::kAuthorizationErrorCanceled);
  }
  person->settle();
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
  EXPECT_TRUE(signedOut());
  EXPECT_TRUE(server.requests("updateaid").empty());
}

TEST_F(LoginTest, TheStandInSheetAsksANameAndAnEmail) {
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  auto name = person->findByIdentifierAs<platform::TextField>("appleIDName");
  auto email = person->findByIdentifierAs<platform::TextField>("appleIDEmail");
  ASSERT_TRUE(name && email);
  EXPECT_TRUE(name->isFirstResponder()) << "the keys go to the name field as the sheet opens";
  ASSERT_TRUE(person->typeInto(*name, "Mary Somerville"));
  ASSERT_TRUE(person->typeInto(*email, "mary@example.org"));
  ASSERT_TRUE(person->tapTitle("Continue"));
  ASSERT_TRUE(signedInAs("Mary Somerville"));
  auto token = server.requests("updateaid").at(0).header("X-APPLE-TOKEN");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  // Cancelling the sheet is the cancellation error.
  card->logOut();
  ASSERT_TRUE(signedOut());
  ASSERT_TRUE(person->tap(*card->appleSignInButton.lock()));
  ASSERT_TRUE(person->tapTitle("Cancel"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() != nullptr; }));
  {
    std::lock_guard lock(crash->mutex);
    ASSERT_EQ(crash->errors.size(), 1u);
    EXPECT_EQ(crash->errors[0].domain, platform::kAuthorizationErrorDomain);
  }
  ASSERT_TRUE(person->tapAlertAction("OK"));
  ASSERT_TRUE(person->runUntil([&] { return person->topAlert() == nullptr; }));
}

// The provider said Allow, but the catalogue refused the token (an answer of 500): the dialog stays, and
// its card tells the failure with the provider's name; the listener may try again.
TEST_F(LoginTest, AnExchangeTheCatalogueRefusesIsToldOnTheCardAndTheDialogStays) {
  auto dialog = std::make_shared<LoginDialogViewController>();
  root->presentViewController(dialog, false);
  person->settle();
  auto dialogCard = dialog->loginCard.lock();
  ASSERT_TRUE(dialogCard);
  const auto tells = [&](LoginCard& shown, const std::string& text) {
    return person->runUntil([&] {
      auto message = shown.messageLabel.lock();
      return message && !message->isHidden() && message->text() == text;
    });
  };
  server.setBehaviour("updatev3gid", {.failure = catalogue::Failure::http500});
  server.setBehaviour("updateaid", {.failure = catalogue::Failure::http500});

  controller->sendZuderuToken("zuderu-identity-token", "listener@example.com");
  const std::string zuderu = "Zuderu Sign-in failed: the catalogue did not take the sign-in. Please try again.";
  EXPECT_TRUE(tells(*dialogCard, zuderu)) << dialogCard->messageLabel.lock()->text();
  EXPECT_TRUE(tells(*card, zuderu));
  EXPECT_EQ(root->presentedViewController(), dialog) << "the dialog stays with the message";
  EXPECT_FALSE(dialogCard->zuderuSignInButton.lock()->isHidden()) << "the sign-in is offered again";
  EXPECT_FALSE(controller->signedInUser());

  script(credential(std::nullopt, "ada@example.org", "apple-token-1"));
  ASSERT_TRUE(person->tap(*dialogCard->appleSignInButton.lock()));
  EXPECT_TRUE(tells(*dialogCard, "Apple Sign-in failed: the catalogue did not take the sign-in. Please try again."));
  EXPECT_EQ(root->presentedViewController(), dialog);
  EXPECT_EQ(server.requests("updateaid").size(), 1u);

  // Taken the next time: the card shows the account, and the dialog closes.
  server.clearBehaviours();
  controller->sendZuderuToken("zuderu-identity-token", "listener@example.com");
  ASSERT_TRUE(signedInAs("listener@example.com"));
  EXPECT_TRUE(card->messageLabel.lock()->isHidden());
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
}

TEST_F(LoginTest, TheDialogClosesOnALoginPostedFromAGlobalQueue) {
  auto dialog = std::make_shared<LoginDialogViewController>();
  root->presentViewController(dialog, false);
  person->settle();
  auto panel = dialog->dialogView.lock();
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->layer()->cornerRadius(), 5.0);
  EXPECT_TRUE(panel->clipsToBounds());
  EXPECT_EQ(signin::SGNSignIn::sharedInstance()->uiDelegate(), std::dynamic_pointer_cast<signin::SGNSignInUIDelegate>(dialog));
  ASSERT_TRUE(dialog->loginCard.lock());
  auto image = platform::Renderer::renderView(*window);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "app/screens/snapshots/login_dialog.png", {.channel = 8, .differingPixels = 0.01}));
  platform::DispatchQueue::global()->async([] { platform::NotificationCenter::defaultCenter().post(kPLLoginNotification); });
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
  // The close button closes it too.
  dialog = std::make_shared<LoginDialogViewController>();
  root->presentViewController(dialog, false);
  person->settle();
  ASSERT_TRUE(person->tapTitle("Close"));
  ASSERT_TRUE(person->runUntil([&] { return !root->presentedViewController(); }));
}

}  // namespace
}  // namespace screenstest
