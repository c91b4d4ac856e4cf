/*
 * Drives the shared application object through its life cycle, system events, background tasks and
 * URL opening, and compares what its delegate and observers saw. The fixture resets the
 * application, installs a recording delegate and observes the life cycle notifications; both write
 * into one event list, so their relative order can be checked. Application, notification center
 * and process information are shared state, which is why teardown undoes the setup. Answers to
 * opened URLs come through the main queue and need the run loop to be pumped.
 */
#include "platform/system/application.h"

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"

namespace platform {
namespace {

// Records every delegate call and every application notification, in one sequence.
class RecordingDelegate : public ApplicationDelegate {
 public:
  std::vector<std::string> events;

  // The origin option is appended to the event, so launch options can be traced to the delegate;
  // without that option the event ends after the colon.
  bool didFinishLaunchingWithOptions(Application&, const Dictionary& options) override {
    events.push_back("delegate:launch:" + options.get("origin").stringValue());
    return true;
  }
  void applicationDidBecomeActive(Application&) override { events.push_back("delegate:active"); }
  void applicationWillResignActive(Application&) override { events.push_back("delegate:resign"); }
  void applicationDidEnterBackground(Application&) override { events.push_back("delegate:background"); }
  void applicationWillEnterForeground(Application&) override { events.push_back("delegate:foreground"); }
  void applicationWillTerminate(Application&) override { events.push_back("delegate:terminate"); }
  bool openURL(Application&, const std::string& url, const Dictionary& options) override {
    events.push_back("delegate:open:" + url + ":" +
                     options.get(kApplicationOpenURLOptionsSourceApplicationKey).stringValue());
    return true;
  }
  bool continueUserActivity(Application&, const UserActivity& activity) override {
    events.push_back("delegate:activity:" + activity.webpageURL);
    // Accepts browsing activities only, so the tests can see both answers travel back through
    // handleUserActivity.
    return activity.activityType == kUserActivityTypeBrowsingWeb;
  }
  void handleEventsForBackgroundURLSession(Application&, const std::string& identifier,
                                           std::function<void()> completion) override {
    events.push_back("delegate:session:" + identifier);
    // Runs the completion at once, so the test can check it directly after the call without
    // pumping a loop.
    completion();
  }
};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application is a singleton, so state left by an earlier test is cleared before the
    // delegate is installed.
    Application::shared()->reset();
    Application::shared()->setDelegate(delegate_);
    // These are the six life cycle notifications. Their observers have no queue and so append to
    // the event list during the post itself.
    for (const char* name : {kApplicationDidFinishLaunchingNotification, kApplicationDidBecomeActiveNotification,
                             kApplicationWillResignActiveNotification, kApplicationDidEnterBackgroundNotification,
                             kApplicationWillEnterForegroundNotification, kApplicationWillTerminateNotification}) {
      tokens_.push_back(
          NotificationCenter::defaultCenter().addObserverForName(name, nullptr, nullptr, [this](const Notification& n) {
            // Each notification must carry the shared application as its object.
            EXPECT_EQ(n.object.get(), Application::shared().get());
            delegate_->events.push_back(n.name);
          }));
    }
  }
  void TearDown() override {
    // The callbacks capture this and sit in the default center, which outlives the fixture, so
    // leaving one registered would make a later post use a destroyed object.
    for (auto token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    Application::shared()->reset();
    // Needed because running applicationMain replaces the process arguments for everyone.
    ProcessInfo::reset();
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::vector<ObserverToken> tokens_;
};

TEST_F(ApplicationTest, LifeCycleCallsTheDelegateThenPostsTheNotification) {
  auto app = Application::shared();
  EXPECT_TRUE(app->finishLaunching(Dictionary{{"origin", Value("test")}}));
  // Launching alone does not activate the application; that takes the separate becomeActive call.
  EXPECT_EQ(app->applicationState(), ApplicationState::Inactive);
  app->becomeActive();
  EXPECT_EQ(app->applicationState(), ApplicationState::Active);
  app->resignActive();
  app->enterBackground();
  EXPECT_EQ(app->applicationState(), ApplicationState::Background);
  app->enterForeground();
  // Returning from the background also stops at inactive, just like a launch, until the
  // application is activated again.
  EXPECT_EQ(app->applicationState(), ApplicationState::Inactive);
  app->terminate();

  // Every step leaves a pair: first the delegate call, then the notification of the same step.
  EXPECT_EQ(delegate_->events, (std::vector<std::string>{
                                   "delegate:launch:test",
                                   kApplicationDidFinishLaunchingNotification,
                                   "delegate:active",
                                   kApplicationDidBecomeActiveNotification,
                                   "delegate:resign",
                                   kApplicationWillResignActiveNotification,
                                   "delegate:background",
                                   kApplicationDidEnterBackgroundNotification,
                                   "delegate:foreground",
                                   kApplicationWillEnterForegroundNotification,
                                   "delegate:terminate",
                                   kApplicationWillTerminateNotification,
                               }));
}

TEST_F(ApplicationTest, SystemEventsReachTheDelegate) {
  auto app = Application::shared();
  EXPECT_TRUE(app->handleOpenURL("pelloran://callback?code=1",
                                 Dictionary{{kApplicationOpenURLOptionsSourceApplicationKey, Value("browser")}}));
  EXPECT_TRUE(app->handleUserActivity({kUserActivityTypeBrowsingWeb, "https://example.org/book/1"}));
  // The delegate is still called for the other activity type and records its URL; only its answer
  // is false.
  EXPECT_FALSE(app->handleUserActivity({"other", "https://example.org/"}));
  bool completed = false;
  app->handleEventsForBackgroundURLSession("downloads", [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(delegate_->events,
            (std::vector<std::string>{"delegate:open:pelloran://callback?code=1:browser",
                                      "delegate:activity:https://example.org/book/1",
                                      "delegate:activity:https://example.org/", "delegate:session:downloads"}));

  // Without a delegate an opened URL counts as not handled, but the background session's
  // completion must still run, as whoever passed it is waiting for it.
  app->setDelegate(nullptr);
  EXPECT_FALSE(app->handleOpenURL("pelloran://x"));
  completed = false;
  app->handleEventsForBackgroundURLSession("downloads", [&] { completed = true; });
  EXPECT_TRUE(completed);
}

TEST_F(ApplicationTest, BackgroundTasksRunUntilEndedOrExpired) {
  auto app = Application::shared();
  std::vector<std::string> expired;
  // Declared before the call because the handler captures it by reference and needs the identifier
  // that beginBackgroundTask returns only afterwards.
  BackgroundTaskIdentifier upload = kBackgroundTaskInvalid;
  upload = app->beginBackgroundTask("upload", [&] {
    expired.push_back("upload");
    app->endBackgroundTask(upload);  // the usual handler: end the task
  });
  // This handler does not end its task, unlike the upload one, to show that expiring a task calls
  // its handler but does not end it.
  BackgroundTaskIdentifier storage = app->beginBackgroundTask("storage", [&] { expired.push_back("storage"); });
  BackgroundTaskIdentifier quick = app->beginBackgroundTask("quick");
  EXPECT_NE(upload, kBackgroundTaskInvalid);
  EXPECT_NE(upload, storage);
  EXPECT_EQ(app->runningBackgroundTaskNames(), (std::vector<std::string>{"upload", "storage", "quick"}));

  app->endBackgroundTask(quick);
  // Calls the handlers in the order the tasks began. The upload handler ends its own task
  // meanwhile, so the list of tasks has to tolerate a removal during expiry.
  app->expireBackgroundTasks();
  EXPECT_EQ(expired, (std::vector<std::string>{"upload", "storage"}));
  // Upload ended itself and quick was ended by hand, which leaves storage until it is ended
  // explicitly.
  EXPECT_EQ(app->runningBackgroundTaskNames(), std::vector<std::string>{"storage"});
  app->endBackgroundTask(storage);
  app->endBackgroundTask(kBackgroundTaskInvalid);  // ignored
  EXPECT_TRUE(app->runningBackgroundTaskNames().empty());
}

TEST_F(ApplicationTest, OpenedURLsAreRecordedAndAnsweredOnTheMainQueue) {
  auto app = Application::shared();
  std::vector<std::pair<std::string, bool>> answers;
  // The cases are a web address, a scheme in capitals, which must match regardless of case, and a
  // custom scheme that is not openable by default.
  for (const char* url : {"https://example.org/support", "MAILTO:help@example.org", "zuderu-app://open"}) {
    // The url pointer is captured by value because the answer arrives after this iteration; it
    // points to a string literal and so stays valid. The list is captured by reference and has to
    // live until all three answers are in.
    app->openURL(url, {}, [&answers, url](bool opened) {
      EXPECT_TRUE(isMainThread());
      answers.emplace_back(url, opened);
    });
  }
  EXPECT_TRUE(answers.empty());  // answered later, from the main queue
  // The answers sit in the main queue and run only while this thread pumps the loop. They arrive
  // in the order of the requests.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return answers.size() == 3; }, 60));
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, bool>>{{"https://example.org/support", true},
                                                                {"MAILTO:help@example.org", true},
                                                                {"zuderu-app://open", false}}));
  // The refused URL is recorded too, and the text is kept as given, capitals included.
  EXPECT_EQ(app->openedURLs(),
            (std::vector<std::string>{"https://example.org/support", "MAILTO:help@example.org", "zuderu-app://open"}));

  // Replaces the set of openable schemes instead of adding to it, so https is refused from here
  // on.
  app->setOpenableSchemes({"zuderu-app"});
  EXPECT_TRUE(app->canOpenURL("zuderu-app://open"));
  EXPECT_FALSE(app->canOpenURL("https://example.org"));
  // Text without a colon has no scheme and cannot match any entry.
  EXPECT_FALSE(app->canOpenURL("no scheme"));
}

TEST_F(ApplicationTest, NetworkActivityIndicatorIsAFlag) {
  auto app = Application::shared();
  EXPECT_FALSE(app->isNetworkActivityIndicatorVisible());
  app->setNetworkActivityIndicatorVisible(true);
  EXPECT_TRUE(app->isNetworkActivityIndicatorVisible());
}

TEST_F(ApplicationTest, RemoteControlEventsAreOffUntilBegunAndAResetTurnsThemOff) {
  auto app = Application::shared();
  EXPECT_FALSE(app->isReceivingRemoteControlEvents());
  app->beginReceivingRemoteControlEvents();
  // Begun twice but ended once below: the state is a flag and not a count, so a single end turns
  // it off.
  app->beginReceivingRemoteControlEvents();
  EXPECT_TRUE(app->isReceivingRemoteControlEvents());
  app->endReceivingRemoteControlEvents();
  EXPECT_FALSE(app->isReceivingRemoteControlEvents());
  app->beginReceivingRemoteControlEvents();
  app->reset();
  EXPECT_FALSE(app->isReceivingRemoteControlEvents());
}

// The main loop launches and activates the application, then runs until it terminates.
TEST_F(ApplicationTest, ApplicationMainRunsUntilTermination) {
  // Ends the application from within, since applicationMain does not return before termination.
  class TerminatingDelegate : public RecordingDelegate {
    void applicationDidBecomeActive(Application& app) override {
      RecordingDelegate::applicationDidBecomeActive(app);
      // Termination is queued instead of called directly, so activation completes first and the
      // main loop is already running when it takes effect. The captured reference stays valid
      // because the application is the shared one.
      DispatchQueue::main()->async([&app] { app.terminate(); });
    }
  };
  // A separate delegate from the fixture's. The notification observers still write to the
  // fixture's list, so this one holds delegate calls only.
  auto delegate = std::make_shared<TerminatingDelegate>();
  // Writable arrays, because argv takes pointers to non-const char and string literals do not
  // convert to those.
  char program[] = "pelloran";
  char argument[] = "-DZDebugEnabled";
  char* argv[] = {program, argument};
  EXPECT_EQ(applicationMain(2, argv, delegate), 0);
  EXPECT_EQ(ProcessInfo::current().arguments, (std::vector<std::string>{"pelloran", "-DZDebugEnabled"}));
  // No options were passed, so the launch event has an empty origin. Termination comes straight
  // from the active state, without resign or background steps.
  EXPECT_EQ(delegate->events, (std::vector<std::string>{"delegate:launch:", "delegate:active", "delegate:terminate"}));
}

}  // namespace
}  // namespace platform
