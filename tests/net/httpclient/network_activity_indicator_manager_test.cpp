/*
 * Feeds task notifications to the activity indicator and moves a manual clock by hand to check
 * when it appears and disappears. Activity must last 1.0 second before the indicator shows, and
 * 0.17 seconds must pass without activity before it hides. Each helper that posts or advances then
 * drains the main queue, so that a test reads the state only after the change has been applied.
 * The last test replaces the posted notifications with a real request to a loopback server.
 */
#include "net/httpclient/network_activity_indicator_manager.h"

#include <gtest/gtest.h>

#include "net/httpclient/url_session_manager.h"
#include "platform/dispatch/clock.h"
#include "platform/system/application.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

namespace httpclient {
namespace {

using testsupport::runMainLoopUntil;

class ActivityIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<platform::ManualClock>();
    // Installed before the indicator is created, so its delays are measured on the manual clock
    // from the beginning. The visible flag is reset too, because the shared application object
    // outlives each test.
    platform::Clock::setCurrent(clock_);
    platform::Application::shared()->setNetworkActivityIndicatorVisible(false);
    session_ = platform::URLSession::sessionWithConfiguration(platform::URLSessionConfiguration::ephemeralSessionConfiguration());
    indicator_ = HCNetworkActivityIndicatorManager::create();
    indicator_->setEnabled(true);
  }
  void TearDown() override {
    indicator_.reset();
    session_->invalidateAndCancel();
    platform::Clock::setCurrent(nullptr);
  }
  // A task with a URL, as the manager's notifications carry it.
  std::shared_ptr<platform::URLSessionTask> task(bool withURL = true) {
    // Tests that use this task never resume it; it only serves as the object of a notification.
    return session_->dataTaskWithRequest(
        platform::URLRequest(withURL ? platform::URL::URLWithString("http://127.0.0.1:1/x") : std::nullopt));
  }
  void post(const char* name, const std::shared_ptr<platform::URLSessionTask>& t) {
    platform::NotificationCenter::defaultCenter().post(name, t);
    settle();
  }
  // Lets the main queue apply what was posted.
  void settle() {
    bool done = false;
    // The main queue runs blocks in order, so once this one has run, everything queued before it
    // has run as well. Waiting also keeps the captured local alive until then.
    platform::DispatchQueue::main()->async([&] { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
  }
  void advance(double seconds) {
    clock_->advance(seconds);
    settle();
  }
  bool shown() const { return platform::Application::shared()->isNetworkActivityIndicatorVisible(); }

  std::shared_ptr<platform::ManualClock> clock_;
  std::shared_ptr<platform::URLSession> session_;
  std::shared_ptr<HCNetworkActivityIndicatorManager> indicator_;
};

TEST_F(ActivityIndicatorTest, ShortRequestsNeverShowTheIndicator) {
  auto t = task();
  post(HCTaskDidResumeNotification, t);
  settle();
  EXPECT_EQ(indicator_->currentState(), HCNetworkActivityIndicatorManager::HCNetworkActivityIndicatorStateDelayingStart);
  advance(0.9);
  // Completion at 0.9 seconds must cancel the pending start: the next advance reaches 1.1, past
  // the delay, and still nothing may show.
  post(HCTaskDidCompleteNotification, t);
  advance(0.2);
  EXPECT_FALSE(shown());
  EXPECT_EQ(indicator_->currentState(), HCNetworkActivityIndicatorManager::HCNetworkActivityIndicatorStateNotActive);
}

TEST_F(ActivityIndicatorTest, LongRequestsShowItAndItHidesAfterTheCompletionDelay) {
  auto a = task(), b = task();
  post(HCTaskDidResumeNotification, a);
  advance(1.0);
  EXPECT_TRUE(shown());
  EXPECT_EQ(indicator_->currentState(), HCNetworkActivityIndicatorManager::HCNetworkActivityIndicatorStateActive);
  post(HCTaskDidCompleteNotification, a);
  advance(0.1);
  EXPECT_TRUE(shown());  // still within the completion delay
  // A new request within 0.17 s keeps it on.
  post(HCTaskDidResumeNotification, b);
  advance(0.5);
  EXPECT_TRUE(shown());
  // Suspending a task ends its activity just as completion does. The hide delay then runs from
  // here: 0.16 is too early, 0.18 is past 0.17.
  post(HCTaskDidSuspendNotification, b);
  advance(0.16);
  EXPECT_TRUE(shown());
  advance(0.02);
  EXPECT_FALSE(shown());
}

TEST_F(ActivityIndicatorTest, CountsNeverGoBelowZeroAndIgnoreRequestsWithoutURL) {
  // A completion without an earlier resume must leave the count at zero, or the next real request
  // would not bring it to one.
  post(HCTaskDidCompleteNotification, task());
  EXPECT_EQ(indicator_->activityCount(), 0);
  post(HCTaskDidResumeNotification, task(false));
  EXPECT_EQ(indicator_->activityCount(), 0);
  platform::NotificationCenter::defaultCenter().post(HCTaskDidResumeNotification, nullptr);
  EXPECT_EQ(indicator_->activityCount(), 0);

  // Disabled: counts move, the state stays 0; disabling while shown forces it off.
  indicator_->setEnabled(false);
  auto t = task();
  post(HCTaskDidResumeNotification, t);
  advance(2);
  EXPECT_EQ(indicator_->activityCount(), 1);
  EXPECT_EQ(indicator_->currentState(), HCNetworkActivityIndicatorManager::HCNetworkActivityIndicatorStateNotActive);
  indicator_->setEnabled(true);
  // The task resumed while the manager was disabled and no further notification is due, so this
  // call makes the manager act on the count of 1 it already holds.
  indicator_->updateCurrentStateForNetworkActivityChange();
  advance(1.0);
  EXPECT_TRUE(shown());
  indicator_->setEnabled(false);
  // No settling in between: disabling hides the indicator at once, without the completion delay.
  EXPECT_FALSE(shown());

  // An action block replaces the application's indicator.
  std::vector<bool> actions;
  indicator_->setNetworkingActivityActionWithBlock([&](bool visible) { actions.push_back(visible); });
  indicator_->setEnabled(true);
  indicator_->updateCurrentStateForNetworkActivityChange();
  advance(1.0);
  post(HCTaskDidCompleteNotification, t);
  advance(0.2);
  // One call per visible change, with no repeats for the states in between.
  EXPECT_EQ(actions, (std::vector<bool>{true, false}));
  EXPECT_FALSE(shown());
}

TEST_F(ActivityIndicatorTest, FollowsARealSlowTaskOfTheSessionManager) {
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  auto server = testsupport::LoopbackServer::startHTTP();
  // The server's delay is real time, while the indicator's delays pass only when the test advances
  // the manual clock.
  server->route("/slow", testsupport::Behaviour{.body = "{}", .contentType = "application/json", .delaySeconds = 1.0});
  auto manager = HCURLSessionManager::initWithSessionConfiguration();
  bool done = false;
  auto t = manager->dataTaskWithRequest(platform::URLRequest(platform::URL::URLWithString(server->url("/slow"))), nullptr,
                                        nullptr, [&](auto&, auto&, auto&) { done = true; });
  t->resume();
  ASSERT_TRUE(runMainLoopUntil([&] { return indicator_->activityCount() == 1; }));
  settle();
  advance(1.0);  // the manual clock says a second passed while the server still thinks
  EXPECT_TRUE(shown());
  // Waits for both the completion handler and the count, so the test does not depend on which
  // comes first.
  ASSERT_TRUE(runMainLoopUntil([&] { return done && indicator_->activityCount() == 0; }));
  settle();
  // The manual clock has not moved since the task ended, so the hide delay is still pending
  // however long the real wait took.
  EXPECT_TRUE(shown());
  advance(0.17);
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace httpclient
