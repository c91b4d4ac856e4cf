// The application delegate against real parts: the launch steps in order on a fresh installation, the
// first tab by favourites across a relaunch, the silent sign-in rule, web links, the sign-in library's
// URLs and callbacks, the background session's handler, the first-run answer and the app language.
#include <gtest/gtest.h>

#include <atomic>

#include "app/data/controller/books_data_controller.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_user.h"
#include "app/data/records/pl_favorite.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/media/playable_content_manager.h"
#include "app/data/records/content_data_source_interface.h"
#include "app/main/application.h"
#include "app/screens/login_card.h"
#include "signin/signin/sign_in.h"
#include "app/screens/review_view_controller.h"
#include "app/shell/tab_bar_controller.h"
#include "tests/app/main/app_fixture.h"
#include "widgets/rating_prompt/rating_prompt.h"

namespace maintest {
namespace {

using namespace app;

// These tests are about the launch's other steps: the login dialog counts as offered already today.
class AppDelegateTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    recordLoginOfferNow();
  }
};

class AppLoginOfferTest : public AppTest {};

TEST_F(AppLoginOfferTest, AFreshSignedOutLaunchOffersTheLoginDialogOnceADay) {
  const auto launchedAt = static_cast<std::int64_t>(clock->now());
  launch();
  ASSERT_FALSE(environment->dataController().signedInUser());
  ASSERT_TRUE(closeLoginDialog()) << "a fresh installation, nobody signed in: the dialog is offered";
  const std::int64_t offeredAt = defaults->integerForKey(kLaunchDialogTimeKey);
  EXPECT_GE(offeredAt, launchedAt);
  EXPECT_LE(offeredAt, clock->now());
  person->settle(0.5);
  EXPECT_FALSE(tabs()->presentedViewController()) << "closed, it stays closed";
  EXPECT_TRUE(person->tapIdentifier("Tab.4")) << "the tabs answer again";
  EXPECT_EQ(tabs()->selectedIndex(), 4u);

  // A second launch later the same day offers none.
  endRun();
  clock->advance(kLaunchDialogInterval - 3600);
  launch();
  person->settle(1.0);
  EXPECT_FALSE(tabs()->presentedViewController()) << "offered once within the day";

  // A day after the offer it comes again.
  endRun();
  clock->advance(3600);
  launch();
  EXPECT_TRUE(closeLoginDialog()) << "a day later";
}

TEST_F(AppDelegateTest, AFreshLaunchRunsTheStepsInOrder) {
  const auto reloads = platform::PlayableContentManager::sharedContentManager().reloadDataCount();
  launch();
  EXPECT_EQ(environment->calls,
            (std::vector<std::string>{"configure", "dataController", "carDataSource", "player", "carDelegate"}))
      << "the service layer first, then the data controller, the car tree over it, then the player";
  EXPECT_EQ(tabs()->selectedIndex(), kCatalogueTab) << "no favourites: the catalogue";
  EXPECT_TRUE(defaults->boolForKey(kFamilyFriendlyKey));
  EXPECT_TRUE(defaults->boolForKey(kAutoZuderuLoginKey));
  defaults->setBool(false, kFamilyFriendlyKey);
  EXPECT_FALSE(defaults->boolForKey(kFamilyFriendlyKey)) << "registered, so a stored value wins";
  auto& content = platform::PlayableContentManager::sharedContentManager();
  EXPECT_EQ(content.dataSource(), environment->car);
  EXPECT_EQ(content.delegate(), environment->carPicks);
  EXPECT_EQ(PLContentDataSourceInterface::shared(), environment->car) << "the records reach the car tree";
  EXPECT_GE(content.reloadDataCount(), reloads + 1);
  EXPECT_EQ(environment->signInClient->clientID, LaunchSettings::kDefaultSignInClientID);
  EXPECT_EQ(environment->signInClient->delegate.lock(), delegate);
  EXPECT_EQ(environment->signInClient->silentSignIns, 0) << "nothing in the keychain";
  EXPECT_TRUE(delegate->downloading().count(1001) == std::nullopt);
  // The rating prompt counted this launch (on its own low-priority queue).
  EXPECT_TRUE(waitUntil([&] { return defaults->integerForKey(widgets::kRatingPromptUseCount) == 1; }));
}

TEST_F(AppDelegateTest, AStoredFavouriteOpensTheFavouritesTabAtTheNextLaunch) {
  launch();
  auto book = firstTitle();
  ASSERT_TRUE(book);
  // Marked on this device only: the star's own request would outlive this run's controller.
  environment->dataController().createFavoriteForObject(book, PLFavorite::kTypeBook);
  environment->dataController().saveData();
  ASSERT_FALSE(environment->dataController().getFavorites().empty());
  endRun();
  launch();
  EXPECT_EQ(tabs()->selectedIndex(), kFavoritesTab);
}

// The player is made during the launch (the car delegate asks for it): it must already find the review
// editor's presenter, so a book played to its end opens the editor over the window.
TEST_F(AppDelegateTest, ThePlayerMadeAtLaunchOpensTheReviewEditorAtTheBooksEnd) {
  launch();
  auto book = firstTitle();
  ASSERT_TRUE(book);
  auto player = environment->player();
  player->playBook(book);
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !book->chapters().empty(); }));
  const auto last = static_cast<std::int64_t>(book->chapters().size()) - 1;
  player->playChapter(last);
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && player->currentChapter() == book->chapters().back(); }));
  player->next();  // past the last chapter: the book ends
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  auto presented = std::dynamic_pointer_cast<platform::NavigationController>(tabs()->presentedViewController());
  ASSERT_TRUE(presented);
  auto editor = std::dynamic_pointer_cast<PLReviewViewController>(presented->viewControllers().front());
  ASSERT_TRUE(editor) << "the review editor";
  EXPECT_EQ(editor->book(), book);
}

TEST_F(AppDelegateTest, SilentSignInOnlyWithTheSettingNobodySignedInAndAStoredAuthorisation) {
  struct Case {
    bool autoLogin;
    bool signedIn;
    bool keychain;
    int expected;
  };
  const Case cases[] = {
      {true, false, true, 1},  {false, false, true, 0}, {true, true, true, 0},  {true, false, false, 0},
      {false, true, true, 0},  {false, false, false, 0}, {true, true, false, 0}, {false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "auto " << c.autoLogin << " signed in " << c.signedIn << " keychain "
                                    << c.keychain);
    if (!environment) {
      auto withServer = services();
      withServer.installations = nullptr;
      environment = std::make_shared<TestEnvironment>(withServer);
    }
    // The stored identity, as a launch finds it: an account's user, or none.
    if (c.signedIn) {
      // A session the server knows, of an account it knows.
      const auto known = server.state().exchangeIdentity(server.state().registerUser().uid,
                                                         catalogue::IdentityProvider::zuderu, "listener-token");
      auto user = std::make_shared<PLUser>();
      user->setUid(known.uid);
      user->setToken(known.token);
      environment->dataController().saveUser(user, "listener@example.org");
    } else {
      environment->dataController().signOut();
    }
    defaults->setBool(c.autoLogin, kAutoZuderuLoginKey);
    environment->signInClient = std::make_shared<RecordingSignIn>();
    environment->signInClient->authInKeychain = c.keychain;
    delegate = std::make_shared<PLAppDelegate>(environment);
    platform::Application::shared()->setDelegate(delegate);
    ASSERT_TRUE(platform::Application::shared()->finishLaunching());
    EXPECT_EQ(environment->signInClient->silentSignIns, c.expected);
  }
}

TEST_F(AppDelegateTest, WebLinksReachTheTabBarAsTheirPathSays) {
  launch();
  auto& application = *platform::Application::shared();
  struct Case {
    std::string url;
    std::size_t tab;
  };
  // Each link the tab bar acts on leaves a visible mark: the tab it selects.
  const Case routed[] = {
      {"https://pelloran.example/author/Jane+Austen", kCatalogueTab},
      {"https://pelloran.example/book/1001", kCatalogueTab},
      {"https://pelloran.example/collection/a%20b", kCollectionsTab},
      {"https://pelloran.example/author/AC%2FDC", kCatalogueTab},
  };
  for (const Case& c : routed) {
    tabs()->setSelectedIndex(4);
    EXPECT_TRUE(application.handleUserActivity({platform::kUserActivityTypeBrowsingWeb, c.url})) << c.url;
    EXPECT_EQ(tabs()->selectedIndex(), c.tab) << c.url;
  }
  for (const std::string url : {"https://pelloran.example/book/0", "https://pelloran.example/book/-5",
                                "https://pelloran.example/book/abc", "https://pelloran.example/",
                                "https://pelloran.example/book", "https://pelloran.example/genre/poetry"}) {
    tabs()->setSelectedIndex(4);
    EXPECT_TRUE(application.handleUserActivity({platform::kUserActivityTypeBrowsingWeb, url})) << url;
    EXPECT_EQ(tabs()->selectedIndex(), 4u) << url << " does nothing";
  }
  EXPECT_FALSE(application.handleUserActivity({"org.pelloran.listening", "https://pelloran.example/book/1001"}));
  EXPECT_EQ(tabs()->selectedIndex(), 4u);
}

TEST_F(AppDelegateTest, OpenedURLsGoToTheSignInLibraryWithTheirSourceAndAnnotation) {
  launch();
  auto& application = *platform::Application::shared();
  platform::Dictionary options;
  options.set(platform::kApplicationOpenURLOptionsSourceApplicationKey, platform::Value("com.example.browser"));
  options.set(platform::kApplicationOpenURLOptionsAnnotationKey, platform::Value("note"));
  EXPECT_FALSE(application.handleOpenURL("test.signin.apps.48213-pelloran:/oauth?code=1", options));
  environment->signInClient->answer = true;
  EXPECT_TRUE(application.handleOpenURL("test.signin.apps.48213-pelloran:/oauth?code=2", options));
  EXPECT_EQ(environment->signInClient->handled,
            (std::vector<std::string>{"test.signin.apps.48213-pelloran:/oauth?code=1 | com.example.browser | note",
                                      "test.signin.apps.48213-pelloran:/oauth?code=2 | com.example.browser | note"}));
}

TEST_F(AppDelegateTest, SignInResultsAreLoggedOrExchangedAndADisconnectSignsOut) {
  launch();
  // The launch tasks end by naming the user to the crash log: a sign-out before that would leave them
  // waiting for the next registration.
  ASSERT_TRUE(waitUntil([&] { return !crash->userIDs().empty(); }));
  // A failure is logged and told to the sign-in cards; the listener's own cancellation only logged.
  std::vector<platform::Error> told;
  const auto failures = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLZuderuSignInFailedNotification, nullptr, nullptr, [&](const platform::Notification& n) {
        if (const platform::Error* e = n.userInfo.get(kPLZuderuSignInFailedErrorKey).asError()) told.push_back(*e);
      });
  delegate->didSignInForUser(std::nullopt, platform::Error("com.zuderu.HTTPStatus", 401));
  const auto lines = crash->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().find("-[PLAppDelegate signIn:didSignInForUser:withError:] line "), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" $ Zuderu Sign-in failed: "), std::string::npos) << lines.back();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], platform::Error("com.zuderu.HTTPStatus", 401));
  delegate->didSignInForUser(std::nullopt, platform::Error("com.zuderu.SGNSignIn", -5));
  EXPECT_EQ(told.size(), 1u) << "a cancellation is not told";
  platform::NotificationCenter::defaultCenter().removeObserver(failures);
  // The next sign-in's dispatch takes the message off the cards, as it does for a person.
  platform::NotificationCenter::defaultCenter().post(signin::kSGNSignInWillDispatchNotification);
  EXPECT_EQ(requestCount("updatev3gid"), 0u);

  int logins = 0;
  int launchData = 0;
  const auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLLoginNotification, nullptr, platform::DispatchQueue::main(), [&](const platform::Notification&) { ++logins; });
  const auto fetched = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLLaunchDataNotification, nullptr, platform::DispatchQueue::main(),
      [&](const platform::Notification&) { ++launchData; });
  delegate->didSignInForUser(ZuderuUser{"id-token-1", "listener@example.org"}, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return logins == 1; })) << "the exchange ends with the login notification";
  // The sign-in brings the account's launch data; signed out before it ends, its call would wait for the
  // next registration.
  ASSERT_TRUE(waitUntil([&] { return launchData == 1; })) << "the account's launch data";
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  platform::NotificationCenter::defaultCenter().removeObserver(fetched);
  ASSERT_EQ(requestCount("updatev3gid"), 1u);
  EXPECT_EQ(server.requests("updatev3gid")[0].header("X-GTOKEN").value_or(""), "id-token-1");

  ASSERT_EQ(environment->dataController().signedInUser(), "listener@example.org");
  delegate->didDisconnectWithUser(std::nullopt, std::nullopt);
  EXPECT_FALSE(environment->dataController().signedInUser());
  EXPECT_FALSE(defaults->boolForKey(kAutoZuderuLoginKey)) << "signed out: no silent sign-in at the next launch";
}

// The server forgets the signed-in account's session: the account is signed out, and the sign-in
// library forgets its user too, so that the next "Sign in" asks which account instead of renewing this
// one's tokens. A refusal that signs nobody out leaves the library alone.
TEST_F(AppDelegateTest, AnAccountSignedOutByARefusedSessionIsForgottenByTheSignInLibrary) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return !crash->userIDs().empty(); }));
  int launchData = 0;
  const auto fetched = platform::NotificationCenter::defaultCenter().addObserverForName(
      kPLLaunchDataNotification, nullptr, platform::DispatchQueue::main(),
      [&](const platform::Notification&) { ++launchData; });
  delegate->didSignInForUser(ZuderuUser{"id-token-1", "listener@example.org"}, std::nullopt);
  ASSERT_TRUE(waitUntil([&] { return launchData == 1; }));
  platform::NotificationCenter::defaultCenter().removeObserver(fetched);
  ASSERT_EQ(environment->dataController().signedInUser(), "listener@example.org");
  EXPECT_EQ(environment->signInClient->forgotten, 0);

  server.state().forgetUsers();
  std::atomic<bool> asked{false};
  environment->dataController().performInBackground([&](BooksDataController& controller) {
    static_cast<void>(controller.getGenres());
    asked = true;
  });
  ASSERT_TRUE(waitUntil([&] { return asked.load() && environment->signInClient->forgotten == 1; }));
  EXPECT_FALSE(environment->dataController().signedInUser());

  // Refused again as the anonymous user: nobody is signed out, the library is left as it is.
  platform::NotificationCenter::defaultCenter().post(kPLSessionRefusedNotification, {},
                                                     {{kPLSessionRefusedSignedOutKey, false}});
  bool drained = false;
  platform::DispatchQueue::main()->async([&] { drained = true; });
  ASSERT_TRUE(waitUntil([&] { return drained; }));
  EXPECT_EQ(environment->signInClient->forgotten, 1);
}

TEST_F(AppDelegateTest, SmallAnswersForTheScreens) {
  launch();
  EXPECT_EQ(PLAppDelegate::shared(), delegate);
  // The catalogue tab asked once its view loaded (English: no language prompt).
  EXPECT_TRUE(defaults->objectForKey(kFirstRunKey).isDate());
  EXPECT_FALSE(tabs()->presentedViewController());
  EXPECT_FALSE(delegate->isFirstRun());
  defaults->removeObjectForKey(kFirstRunKey);
  EXPECT_TRUE(delegate->isFirstRun());
  EXPECT_FALSE(delegate->isFirstRun());
  EXPECT_TRUE(defaults->objectForKey(kFirstRunKey).isDate());
  endRun();
  launch();
  EXPECT_FALSE(delegate->isFirstRun()) << "once per installation";

  EXPECT_EQ(delegate->getAppLanguage(), "en-US") << "the device's preferred languages";
  defaults->setObject(platform::Value(platform::Array{platform::Value("de-AT"), platform::Value("en-US")}),
                      kAppleLanguagesKey);
  EXPECT_EQ(delegate->getAppLanguage(), "de-AT");

  int calls = 0;
  platform::Application::shared()->handleEventsForBackgroundURLSession("org.pelloran.downloads", [&] { ++calls; });
  EXPECT_EQ(calls, 0) << "kept for the downloads to call";
  auto handler = delegate->sessionCompletionHandler();
  ASSERT_TRUE(handler);
  handler();
  EXPECT_EQ(calls, 1);

  delegate->downloading().setCount(1001, 3);
  EXPECT_EQ(environment->dataController().downloadCounters().count(1001), 3) << "the data controller's counts";
}

}  // namespace
}  // namespace maintest

namespace maintest {
namespace {

// Plain http only for a run whose every configured server is on loopback.
TEST(RunSettings, PlainHTTPOnlyWhenEveryConfiguredServerIsOnLoopback) {
  struct Case {
    const char* catalogue;
    const char* services;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8480/", "http://127.0.0.1:8482", true},
      {"http://localhost:8480/", "https://installations.services.pelloran.example", true},
      {"https://catalogue.pelloran.example/", "https://installations.services.pelloran.example", false},
      {"http://catalogue.pelloran.example/", "http://127.0.0.1:8482", false},
      {"http://127.0.0.1:8480/", "http://10.0.0.7:8482", false},
  };
  for (const Case& c : cases) {
    setenv("PELLORAN_CATALOGUE_URL", c.catalogue, 1);
    setenv("PELLORAN_SERVICES_URL", c.services, 1);
    EXPECT_EQ(app::allowsPlainHTTPForConfiguredServers(), c.allowed) << c.catalogue << " " << c.services;
  }
  unsetenv("PELLORAN_CATALOGUE_URL");
  unsetenv("PELLORAN_SERVICES_URL");
}

TEST(RunSettings, Arguments) {
  const auto parse = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    std::string error;
    return app::parseRunOptions(static_cast<int>(argv.size()), argv.data(), &error);
  };
  auto options = parse({"pelloran", "--screenshots", "/tmp/shots", "--link", "https://x/book/1", "--device", "tablet"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->screenshotsDirectory, "/tmp/shots");
  EXPECT_EQ(options->link, "https://x/book/1");
  EXPECT_TRUE(options->tablet);
  EXPECT_FALSE(parse({"pelloran", "--device", "watch"}));
  EXPECT_FALSE(parse({"pelloran", "--screenshots"}));
  EXPECT_FALSE(parse({"pelloran", "--colour", "red"}));
  EXPECT_FALSE(parse({"pelloran"})->tablet);
}

}  // namespace
}  // namespace maintest
