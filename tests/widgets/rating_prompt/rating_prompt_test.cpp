/*
 * Checks a rating prompt that keeps counts, dates and answers in user defaults and asks through an
 * alert controller, an older alert view or the store's own review request. The fixture gives a
 * test its own directory with two small app bundles and a defaults file, and puts reachability,
 * store and clock under the test's control. launch() runs relaunch(), reports a launch and then
 * settles; events are handled on a queue, so their stored values and alerts are read after
 * settle(). TearDown() resets process-wide settings that would otherwise carry over into the next
 * test.
 */
#include "widgets/rating_prompt/rating_prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/defaults/user_defaults.h"
#include "platform/net/url_session_configuration.h"
#include "platform/notifications/notification_center.h"
#include "platform/reachability/reachability.h"
#include "platform/store/store.h"
#include "platform/system/application.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "platform/system/system_log.h"
#include "platform/uikit/person.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/loopback_server.h"

namespace widgets {
namespace {

namespace fs = std::filesystem;
using platform::UserDefaults;

constexpr double kDay = 86400;

// Writes the smallest bundle the tests need: a version, which the prompt compares between runs,
// and a display name, which goes into its texts. The temporary stream is closed at the end of the
// statement, so the file is complete on return.
void writeBundle(const fs::path& dir, const std::string& version) {
  fs::create_directories(dir);
  std::ofstream(dir / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<plist version=\"1.0\"><dict>"
                                       "<key>CFBundleVersion</key><string>" << version << "</string>"
                                       "<key>CFBundleDisplayName</key><string>Pelloran</string>"
                                       "</dict></plist>\n";
}

// Records callbacks in the order they arrive so tests can compare whole sequences. Setting allow
// to false makes the delegate refuse the alert.
class Delegate : public RatingPromptDelegate {
 public:
  bool ratingpromptShouldDisplayAlert(RatingPrompt&) override { return allow; }
  void ratingpromptDidDisplayAlert(RatingPrompt&) override { log.push_back("displayed"); }
  void ratingpromptDidDeclineToRate(RatingPrompt&) override { log.push_back("declined"); }
  void ratingpromptDidOptToRate(RatingPrompt&) override { log.push_back("rate"); }
  void ratingpromptDidOptToRemindLater(RatingPrompt&) override { log.push_back("later"); }
  void ratingpromptWillPresentModalView(RatingPrompt&, bool animated) override {
    log.push_back(std::string("willPresent ") + (animated ? "animated" : "still"));
  }
  void ratingpromptDidDismissModalView(RatingPrompt&, bool) override { log.push_back("didDismiss"); }
  bool allow = true;
  std::vector<std::string> log;
};

class RatingPromptTest : public kittest::KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // Process id and test name keep runs at the same time apart; leftovers under the same name are
    // removed before anything is written.
    root_ = fs::temp_directory_path() / ("rating_prompt_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    writeBundle(root_ / "v1.bundle", "1.0");
    writeBundle(root_ / "v2.bundle", "2.0");
    // The container and bundle paths are set before the defaults are reset, so the defaults opened
    // next belong to this test's directory.
    platform::Container::setRoot((root_ / "home").string());
    platform::Bundle::setMainBundlePath((root_ / "v1.bundle").string());
    UserDefaults::resetStandardUserDefaults();
    provider_ = std::make_shared<platform::TestReachabilityProvider>(platform::kReachabilityFlagsReachable);
    platform::Reachability::setProvider(provider_);
    platform::StoreReviewController::reset();
    // Off by default, because an available store request takes the place of the alert that other
    // tests look for.
    platform::StoreReviewController::setAvailable(false);
    platform::Application::shared()->reset();
    screen_ = std::make_shared<platform::ViewController>();
    window_ = std::make_shared<platform::Window>(platform::Rect(0, 0, 390, 844));
    window_->setRootViewController(screen_);
    window_->makeKeyAndVisible();
    kittest::drain();
    person_ = std::make_unique<platform::Person>(window_, clock_);
    relaunch();
  }
  void TearDown() override {
    RatingPrompt::resetForRelaunch();
    platform::setAlertControllerAvailable(true);
    platform::SystemLog::stopCapture();
    platform::URLSessionConfiguration::setDefaultTransportSecurity(false, {});
    platform::Reachability::setProvider(nullptr);
    platform::StoreReviewController::reset();
    platform::Bundle::setMainBundlePath("");
    UserDefaults::resetStandardUserDefaults();
    person_.reset();
    window_.reset();
    KitTest::TearDown();
    fs::remove_all(root_);
  }
  // A new process over the same defaults file, configured as the application does at launch.
  void relaunch() {
    // In-memory state goes and the defaults object is dropped, but the file stays, so counts and
    // answers carry over. The settings are then given again, as a real launch would do.
    RatingPrompt::resetForRelaunch();
    UserDefaults::resetStandardUserDefaults();
    RatingPrompt::setAppId("1234567");
    RatingPrompt::setDaysUntilPrompt(1.0);
    RatingPrompt::setUsesUntilPrompt(8);
    // With -1 the prompt needs no significant event: the eight launches of the first test are
    // enough without one.
    RatingPrompt::setSignificantEventsUntilPrompt(-1);
    RatingPrompt::setTimeBeforeReminding(5.0);
    RatingPrompt::setDelegate(delegate_);
  }
  // The order matters: the queued events finish first, then the main-thread work they posted is
  // run, and then half a second passes for an alert to be presented or dismissed. Draining first
  // could miss what a late event posts.
  void settle() {
    RatingPrompt::sharedInstance()->eventQueue()->waitUntilAllOperationsAreFinished();
    kittest::drain();
    person_->settle(0.5);
  }
  void launch() {
    relaunch();
    RatingPrompt::appLaunched(true);
    settle();
  }
  // Null both when nothing is presented and when something else is, such as the store sheet. Only
  // an alert presented directly by screen_ is found.
  std::shared_ptr<platform::AlertController> shownAlert() {
    return std::dynamic_pointer_cast<platform::AlertController>(screen_->presentedViewController());
  }
  // Fetched anew at each call, since relaunch() resets the standard object and a kept pointer
  // could go on showing the old one.
  std::shared_ptr<UserDefaults> defaults() { return UserDefaults::standardUserDefaults(); }

  fs::path root_;
  std::shared_ptr<platform::TestReachabilityProvider> provider_;
  std::shared_ptr<platform::ViewController> screen_;
  std::shared_ptr<platform::Window> window_;
  std::unique_ptr<platform::Person> person_;
  std::shared_ptr<Delegate> delegate_ = std::make_shared<Delegate>();
};

TEST_F(RatingPromptTest, TheEighthLaunchADayLaterPromptsAndEachAnswerIsKept) {
  // Seven uses are below the limit of 8 and no full day has passed, so neither condition holds.
  for (int i = 1; i <= 7; ++i) {
    launch();
    EXPECT_EQ(nullptr, shownAlert()) << "launch " << i;
  }
  EXPECT_EQ(7, defaults()->integerForKey(kRatingPromptUseCount));
  EXPECT_EQ("1.0", defaults()->stringForKey(kRatingPromptCurrentVersion).value_or(""));
  clock_->advance(kDay + 1);
  launch();
  auto alert = shownAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ("Rate Pelloran", alert->alertTitle());
  EXPECT_NE(std::string::npos, alert->message().find("If you enjoy using Pelloran, would you mind"));
  std::vector<std::string> titles;
  for (const auto& a : alert->actions()) titles.push_back(a->title());
  EXPECT_EQ((std::vector<std::string>{"Rate Pelloran", "Remind me later", "No, Thanks"}), titles);
  EXPECT_EQ(platform::AlertActionStyle::Cancel, alert->actions().back()->style());

  // Remind me later: not again for five days, however many launches.
  const double answeredAt = clock_->now();
  ASSERT_TRUE(person_->tapAlertAction("Remind me later"));
  person_->settle(0.5);
  EXPECT_NEAR(answeredAt, defaults()->doubleForKey(kRatingPromptReminderRequestDate), 1.0);
  // Days 1 to 3 after the answer are inside the five day wait; the two further days below bring it
  // to 3 + 2 = 5.
  for (int i = 0; i < 3; ++i) {
    clock_->advance(kDay);
    launch();
    EXPECT_EQ(nullptr, shownAlert());
  }
  clock_->advance(2 * kDay);
  launch();
  ASSERT_TRUE(shownAlert());

  // No, Thanks: never again for this version.
  ASSERT_TRUE(person_->tapAlertAction("No, Thanks"));
  person_->settle(0.5);
  EXPECT_TRUE(defaults()->boolForKey(kRatingPromptDeclinedToRate));
  // Thirty days is far beyond both the one day and the five day limit, so it is the stored refusal
  // that keeps the alert away.
  clock_->advance(30 * kDay);
  launch();
  EXPECT_EQ(nullptr, shownAlert());
  EXPECT_EQ((std::vector<std::string>{"displayed", "later", "displayed", "declined"}), delegate_->log);
}

TEST_F(RatingPromptTest, RatingOpensTheStoreLinkForTheSystemVersionAndMarksTheVersion) {
  struct Case {
    const char* system;
    const char* url;
  } cases[] = {
      {"6.1", "itms-apps://apps.store.invalid/WebObjects/MZStore.woa/wa/viewContentsUserReviews?type=Purple+Software&id=1234567"},
      {"7.1", "itms-apps://apps.store.invalid/app/id1234567"},
      {"17.5", "itms-apps://apps.store.invalid/WebObjects/MZStore.woa/wa/viewContentsUserReviews?id=1234567&onlyLatestVersion=true&pageNumber=0&sortOrdering=1&type=Purple+Software"},
  };
  platform::StoreProductViewController::setAvailable(false);  // before 7 the store sheet would come first
  // The form of the link depends on the system version: 6.1, 7.1 and 17.5 give three different
  // ones.
  for (const auto& c : cases) {
    platform::DeviceInfo info = platform::DeviceInfo::current();
    info.systemVersion = c.system;
    platform::DeviceInfo::setCurrent(info);
    platform::Application::shared()->reset();
    // The round before marked the version as rated; clearing that, and the opened links above,
    // makes the checks below speak for this round alone.
    defaults()->setBool(false, kRatingPromptRatedCurrentVersion);
    relaunch();
    RatingPrompt::forceShowPrompt(false);
    auto alert = shownAlert();
    ASSERT_TRUE(alert) << c.system;
    ASSERT_EQ(2u, alert->actions().size());  // no later button
    ASSERT_TRUE(person_->tapAlertAction("Rate Pelloran"));
    person_->settle(0.5);
    EXPECT_TRUE(defaults()->boolForKey(kRatingPromptRatedCurrentVersion)) << c.system;
    ASSERT_EQ(1u, platform::Application::shared()->openedURLs().size()) << c.system;
    EXPECT_EQ(c.url, platform::Application::shared()->openedURLs().front());
  }
  launch();
  EXPECT_EQ(nullptr, shownAlert());  // rated: never again for this version
}

TEST_F(RatingPromptTest, TheStoresOwnReviewRequestReplacesTheAlert) {
  platform::StoreReviewController::setAvailable(true);
  RatingPrompt::forceShowPrompt(true);
  EXPECT_EQ(nullptr, shownAlert());
  EXPECT_EQ(1, platform::StoreReviewController::reviewRequestCount());
  // No button is tapped here: making the request is by itself enough to mark the version as rated.
  EXPECT_TRUE(defaults()->boolForKey(kRatingPromptRatedCurrentVersion));
  EXPECT_TRUE(platform::Application::shared()->openedURLs().empty());
}

TEST_F(RatingPromptTest, TheStoreSheetIsPresentedAndClosed) {
  // False means the product sheet inside the app and not the store app. The sheet gets the app id
  // as the number 1234567, though it was set as text.
  RatingPrompt::setOpenInAppStore(false);
  RatingPrompt::rateApp();
  person_->settle(0.5);
  auto sheet = std::dynamic_pointer_cast<platform::StoreProductViewController>(screen_->presentedViewController());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(1234567, sheet->productParameters().get("id").integerValue());
  EXPECT_TRUE(RatingPrompt::modalOpen());
  sheet->finish();
  person_->settle(0.5);
  EXPECT_FALSE(RatingPrompt::modalOpen());
  EXPECT_EQ(nullptr, screen_->presentedViewController());
  EXPECT_EQ((std::vector<std::string>{"willPresent animated", "didDismiss"}), delegate_->log);

  // Without the sheet the link is opened.
  platform::StoreProductViewController::setAvailable(false);
  RatingPrompt::rateApp();
  EXPECT_EQ(1u, platform::Application::shared()->openedURLs().size());
}

TEST_F(RatingPromptTest, ANewVersionResetsUsesAndEventsDifferently) {
  for (int i = 0; i < 3; ++i) launch();
  RatingPrompt::userDidSignificantEvent(false);
  settle();
  EXPECT_EQ(3, defaults()->integerForKey(kRatingPromptUseCount));
  EXPECT_EQ(1, defaults()->integerForKey(kRatingPromptSignificantEventCount));
  defaults()->setBool(true, kRatingPromptDeclinedToRate);

  platform::Bundle::setMainBundlePath((root_ / "v2.bundle").string());
  clock_->advance(10);
  const double launchedAt = clock_->now();
  launch();
  EXPECT_EQ("2.0", defaults()->stringForKey(kRatingPromptCurrentVersion).value_or(""));
  // The launch that notices the new version is itself counted, so uses restart at 1, while events
  // restart at 0.
  EXPECT_EQ(1, defaults()->integerForKey(kRatingPromptUseCount));
  EXPECT_EQ(0, defaults()->integerForKey(kRatingPromptSignificantEventCount));
  EXPECT_NEAR(launchedAt, defaults()->doubleForKey(kRatingPromptFirstUseDate), 1.0);
  EXPECT_FALSE(defaults()->boolForKey(kRatingPromptDeclinedToRate));

  // An event of a newer version starts with no first-use date; the next use records it.
  platform::Bundle::setMainBundlePath((root_ / "v1.bundle").string());
  // Going back to 1.0 counts as a version change too: what matters is that the version differs.
  // This time the event is the one counted, so events become 1 and uses 0.
  RatingPrompt::userDidSignificantEvent(false);
  settle();
  EXPECT_EQ(0, defaults()->integerForKey(kRatingPromptUseCount));
  EXPECT_EQ(1, defaults()->integerForKey(kRatingPromptSignificantEventCount));
  EXPECT_EQ(0.0, defaults()->doubleForKey(kRatingPromptFirstUseDate));
  clock_->advance(5);
  const double usedAt = clock_->now();
  RatingPrompt::appEnteredForeground(false);
  settle();
  EXPECT_NEAR(usedAt, defaults()->doubleForKey(kRatingPromptFirstUseDate), 1.0);
}

TEST_F(RatingPromptTest, ChecksOfTryAndForce) {
  provider_->setFlags(0);  // not reachable
  RatingPrompt::tryToShowPrompt();
  EXPECT_EQ(nullptr, shownAlert());
  // Reachable is not enough when a connection would first have to be made.
  provider_->setFlags(platform::kReachabilityFlagsReachable | platform::kReachabilityFlagsConnectionRequired);
  RatingPrompt::tryToShowPrompt();
  EXPECT_EQ(nullptr, shownAlert());
  RatingPrompt::forceShowPrompt(true);  // no network check
  ASSERT_TRUE(shownAlert());
  RatingPrompt::tryToShowPrompt();  // one prompt at a time
  EXPECT_EQ(1, std::count(delegate_->log.begin(), delegate_->log.end(), "displayed"));

  // Resigning active hides it and records nothing.
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationWillResignActiveNotification);
  person_->settle(0.5);
  EXPECT_EQ(nullptr, shownAlert());
  EXPECT_FALSE(defaults()->boolForKey(kRatingPromptDeclinedToRate));
  EXPECT_EQ(0.0, defaults()->doubleForKey(kRatingPromptReminderRequestDate));

  // A transient connection passes the check even without the reachable flag, so the refusal that
  // follows comes from the delegate alone.
  provider_->setFlags(platform::kReachabilityFlagsTransientConnection);
  delegate_->allow = false;
  RatingPrompt::tryToShowPrompt();
  EXPECT_EQ(nullptr, shownAlert());
  delegate_->allow = true;
  RatingPrompt::tryToShowPrompt();
  EXPECT_TRUE(shownAlert());
}

TEST_F(RatingPromptTest, TheProbeGoesOutOnlyWhenItsAddressIsSet) {
  auto server = testsupport::LoopbackServer::startHTTP();
  server->route("/", {.body = "ok"});
  // The probe is plain http, which the transport setting must allow.
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  // No probe address is set yet, so the answer comes from the reachability flags alone.
  EXPECT_TRUE(RatingPrompt::sharedInstance()->connectedToNetwork());
  RatingPrompt::setProbeURL(server->url("/"));
  EXPECT_TRUE(RatingPrompt::sharedInstance()->connectedToNetwork());
  EXPECT_TRUE(RatingPrompt::sharedInstance()->connectedToNetwork());
  // A probe may reach the server after the check has returned, so the test waits for two requests,
  // and then a little longer so that a third one would be noticed.
  ASSERT_TRUE(person_->runUntil([&] { return server->requests().size() >= 2; }, 100));
  person_->settle(0.5);
  const auto requests = server->requests();
  ASSERT_EQ(2u, requests.size());  // one per check, none while unset
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/", requests[0].target);
}

TEST_F(RatingPromptTest, WithoutTheAlertControllerTheOlderAlertViewAsksWithTheSameIndexes) {
  platform::setAlertControllerAvailable(false);
  RatingPrompt::forceShowPrompt(true);
  auto view = RatingPrompt::sharedInstance()->ratingAlertView();
  ASSERT_TRUE(view);
  // Here the refusal comes first, at index 0, whereas the alert controller lists it last.
  EXPECT_EQ((std::vector<std::string>{"No, Thanks", "Rate Pelloran", "Remind me later"}), view->buttonTitles());
  person_->settle(0.5);
  EXPECT_TRUE(RatingPrompt::sharedInstance()->isRatingAlertVisible());
  RatingPrompt::tryToShowPrompt();  // one at a time
  EXPECT_EQ(view, RatingPrompt::sharedInstance()->ratingAlertView());

  // Resigning active takes it away with index -1: nothing recorded.
  RatingPrompt::appWillResignActive();
  person_->settle(0.5);
  EXPECT_EQ(nullptr, shownAlert());
  EXPECT_EQ(nullptr, RatingPrompt::sharedInstance()->ratingAlertView());
  EXPECT_FALSE(defaults()->boolForKey(kRatingPromptDeclinedToRate));

  RatingPrompt::forceShowPrompt(true);
  person_->settle(0.5);
  ASSERT_TRUE(person_->tapAlertAction("Remind me later"));
  person_->settle(0.5);
  EXPECT_GT(defaults()->doubleForKey(kRatingPromptReminderRequestDate), 0);
  EXPECT_EQ((std::vector<std::string>{"displayed", "displayed", "later"}), delegate_->log);
}

TEST_F(RatingPromptTest, AKeyWindowAboveTheNormalLevelPresentsFromTheFirstNormalWindowsTopController) {
  auto presented = std::make_shared<platform::ViewController>();
  screen_->presentViewController(presented, false);
  // The banner takes the key role from window_, but its level is above normal, so the search goes
  // to window_ and climbs from screen_ to the controller presented on it.
  auto banner = std::make_shared<platform::Window>(platform::Rect(0, 0, 390, 100));
  banner->setWindowLevel(platform::Window::LevelAlert);
  banner->setRootViewController(std::make_shared<platform::ViewController>());
  banner->makeKeyAndVisible();
  person_->settle(0.5);
  EXPECT_EQ(presented, RatingPrompt::getRootViewController());
  RatingPrompt::forceShowPrompt(true);
  person_->settle(0.5);
  // shownAlert() would not do here: it looks at what screen_ presents, which is the other
  // controller.
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::AlertController>(presented->presentedViewController()));
  EXPECT_EQ(nullptr, banner->rootViewController()->presentedViewController());
}

TEST_F(RatingPromptTest, TextsComeFromThePromptBundleUnlessTheMainBundleIsForced) {
  const fs::path strings = root_ / "v1.bundle" / "RatingPrompt.bundle" / "en.lproj";
  fs::create_directories(strings);
  // Just this one key is translated, so the later title falls back to its key.
  std::ofstream(strings / "RatingPromptLocalizable.strings") << "\"No, Thanks\" = \"Not now\";\n";
  platform::Bundle::setMainBundlePath((root_ / "v2.bundle").string());  // a fresh look at the bundle
  platform::Bundle::setMainBundlePath((root_ / "v1.bundle").string());
  EXPECT_EQ("Not now", RatingPrompt::sharedInstance()->alertCancelTitle());
  EXPECT_EQ("Remind me later", RatingPrompt::sharedInstance()->alertRateLaterTitle());  // missing: the key
  // The strings file lies in the inner bundle, so looking in the main bundle finds none and the
  // key itself is returned.
  RatingPrompt::setAlwaysUseMainBundle(true);
  EXPECT_EQ("No, Thanks", RatingPrompt::sharedInstance()->alertCancelTitle());
  RatingPrompt::setCustomAlertCancelButtonTitle("Never");
  EXPECT_EQ("Never", RatingPrompt::sharedInstance()->alertCancelTitle());
}

TEST_F(RatingPromptTest, DebugModePromptsAtEveryLaunchWithoutCountingAndLogs) {
  relaunch();
  RatingPrompt::setDebug(true);
  RatingPrompt::appLaunched(true);
  settle();
  EXPECT_TRUE(shownAlert());
  EXPECT_EQ(0, defaults()->integerForKey(kRatingPromptUseCount));

  // Capture starts after the launch, so the log holds just the lines of the next two events.
  platform::SystemLog::startCapture();
  RatingPrompt::appEnteredForeground(false);
  settle();
  RatingPrompt::appWillResignActive();
  person_->settle(0.5);
  std::vector<std::string> lines;
  for (const auto& l : platform::SystemLog::capturedLines()) lines.push_back(l.text);
  // The use count is 1 because the foreground event is counted, unlike the debug launch before it.
  // The last line appears because the alert from that launch is still up.
  EXPECT_EQ((std::vector<std::string>{"RATINGPROMPT Tracking version: 1.0", "RATINGPROMPT Use count: 1",
                                      "RATINGPROMPT appWillResignActive", "RATINGPROMPT Hiding Alert"}),
            lines);
}

TEST_F(RatingPromptTest, ConcurrentCountsLoseNoIncrement) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) {
        // Adding t shifts the order, so neighbouring threads make different kinds of call at the
        // same i.
        if ((i + t) % 3 == 0) RatingPrompt::userDidSignificantEvent(false);
        else if ((i + t) % 3 == 1) RatingPrompt::appEnteredForeground(false);
        else RatingPrompt::appLaunched(false);
      }
    });
  }
  // The calls must have been made before settle() waits for the queue, or late ones would be
  // missed.
  for (auto& th : threads) th.join();
  settle();
  // 4 threads times 250 calls is 1000. Launches and foreground entries add to the uses, events to
  // their own count, so the two together must reach it; a lost update would leave the sum short.
  EXPECT_EQ(1000, defaults()->integerForKey(kRatingPromptUseCount) +
                      defaults()->integerForKey(kRatingPromptSignificantEventCount));
}

}  // namespace
}  // namespace widgets
