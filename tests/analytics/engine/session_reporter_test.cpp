/*
 * Runs the engine through activation, backgrounding, screen changes and a hand-moved clock, and
 * checks which session and engagement events, user properties and diagnostic codes come out. A
 * test starts the engine, changes app state or time through the fixture, then reads the logged
 * events from the hooks. Taking events also removes them, so a test discards earlier events before
 * the step it measures, and a later empty take proves nothing else was logged.
 */
#include "analytics/engine/session_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notifications/notification_center.h"
#include "platform/uikit/navigation.h"
#include "tests/analytics/engine/engine_fixture.h"

namespace analytics::enginetest {
namespace {

using platform::ViewController;

// Separate types, because "_sc" is expected to hold the class name of the screen, as in "Reader".
class Shelf : public ViewController {};
class Reader : public ViewController {};
class Notes : public ViewController {};

class SessionReporterTest : public EngineTest {
 protected:
  // Puts a Shelf at the root of a visible key window, so that pushes on the returned controller
  // count as screen changes. Both callers then discard the logged events, which keeps those of
  // this first screen out of their checks.
  std::shared_ptr<platform::NavigationController> showShelf() {
    auto nav = ViewController::make<platform::NavigationController>(ViewController::make<Shelf>());
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    settle();
    return nav;
  }
};

TEST_F(SessionReporterTest, FiveHoursInTheForegroundGiveFiveFullHoursOfEngagement) {
  int ticks = 0;
  // The block holds a reference to the local tick count, so the observer must not outlive this
  // test; the last line removes it.
  auto token = platform::NotificationCenter::defaultCenter().addObserverForName(
      kMSRSessionReporterEngagementTimerDidFire, nullptr, nullptr, [&](const platform::Notification&) { ++ticks; });
  auto sessions = startEngine();
  becomeActive();
  auto starts = hooks->take(kMSRSessionStartEventName);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].origin, "auto");
  // The session ID is the start time in whole seconds, and the first session is number 1.
  EXPECT_EQ(starts[0]["_sid"], platform::Value(1'700'000'000));
  EXPECT_EQ(starts[0]["_sno"], platform::Value(1));
  // The properties are cleared, then set to the new session.
  auto properties = hooks->takeProperties();
  ASSERT_EQ(properties.size(), 4u);
  EXPECT_EQ(properties[0].name, "_sid");
  EXPECT_TRUE(properties[0].value.isNil());
  EXPECT_EQ(properties[1].name, "_sno");
  EXPECT_TRUE(properties[1].value.isNil());
  EXPECT_EQ(properties[2].value, platform::Value(1'700'000'000));
  EXPECT_EQ(properties[3].value, platform::Value(1));
  EXPECT_EQ(properties[3].origin, "auto");

  // Each pass takes its own engagement event, so the next pass sees one hour only: 3600 s in the
  // foreground is 3,600,000 ms in "_et".
  for (int hour = 1; hour <= 5; ++hour) {
    advance(3600);
    auto engagements = hooks->take(kMSRUserEngagementEventName);
    ASSERT_EQ(engagements.size(), 1u) << hour;
    EXPECT_EQ(engagements[0]["_et"], platform::Value(3'600'000));
    EXPECT_FALSE(engagements[0].has("_fr"));
  }
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(hooks->take().empty());
  platform::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(SessionReporterTest, OneEngagementEventNeverCarriesMoreThanAnHour) {
  // With an interval of 7,200,000 ms the two hours produce a single event, and its "_et" stops at
  // 3,600,000 instead of reporting the full time.
  useSettings(setting("measurement.session.event_user_engagement_interval", "7200000"));
  auto sessions = startEngine();
  becomeActive();
  advance(7200);
  auto engagements = hooks->take(kMSRUserEngagementEventName);
  ASSERT_EQ(engagements.size(), 1u);
  EXPECT_EQ(engagements[0]["_et"], platform::Value(3'600'000));
}

TEST_F(SessionReporterTest, ASessionOutlivesExactlyItsTimeoutAndNotASecondMore) {
  auto sessions = startEngine();
  becomeActive();
  ASSERT_EQ(hooks->take(kMSRSessionStartEventName).size(), 1u);
  // One stay in the background and whether the return from it must open a new session.
  struct Away {
    double seconds;
    bool newSession;
  };
  std::int64_t number = 1;
  // The timeout in force is 1800 s, and a gap equal to it still continues the session. Only 1801 s
  // raises the number, from 1 to 2; the 60 s case then shows that the new session continues in its
  // turn.
  for (const Away& away : std::vector<Away>{{1800, false}, {1801, true}, {60, false}}) {
    resignAndBackground();
    advance(away.seconds);
    becomeActive();
    auto starts = hooks->take(kMSRSessionStartEventName);
    ASSERT_EQ(starts.size(), away.newSession ? 1u : 0u) << away.seconds;
    if (away.newSession) {
      ++number;
      EXPECT_EQ(starts[0]["_sno"], platform::Value(number));
      // The clock has not been advanced since activation, so its present time is also the new
      // session's ID.
      EXPECT_EQ(starts[0]["_sid"], platform::Value(static_cast<std::int64_t>(clock->now())));
    }
  }
  EXPECT_EQ(persisted->sessionNumber(), 2);
}

TEST_F(SessionReporterTest, AScreenChangeCutsEngagementOnlyAfterASecond) {
  auto sessions = startEngine();
  becomeActive();
  auto nav = showShelf();
  (void)hooks->take();
  // Half a second is too short to be reported at the screen change, but it is not lost: it is
  // added to the next report.
  advance(0.5);
  nav->pushViewController(ViewController::make<Reader>(), false);
  settle();
  EXPECT_TRUE(hooks->take(kMSRUserEngagementEventName).empty());
  advance(2);
  nav->pushViewController(ViewController::make<Notes>(), false);
  settle();
  auto engagements = hooks->take(kMSRUserEngagementEventName);
  ASSERT_EQ(engagements.size(), 1u);
  // The 0.5 s on the Shelf and the 2 s on the Reader add up to 2500 ms, all reported under the
  // Reader.
  EXPECT_EQ(engagements[0]["_et"], platform::Value(2500));
  EXPECT_EQ(engagements[0]["_sc"], platform::Value("Reader"));  // the screen being left
  EXPECT_TRUE(engagements[0].has("_si"));
}

// Which events a screen change (after 5 s) and leaving the app (3 s later) produce, with "_fr" and "_et"
// (-1: absent), for each combination of efficient reporting and redundant-engagement removal.
TEST_F(SessionReporterTest, EfficientAndRedundantSettingsDecideWhichEventsCarryTheTime) {
  struct Expected {
    std::string name;
    bool freeride;
    std::int64_t engaged;
  };
  struct Case {
    bool efficient;
    bool redundant;
    std::vector<Expected> atScreenChange;
    std::vector<Expected> atResign;
  };
  // Without efficient reporting only "_e" carries time. With it, "_vs" and "_ab" carry the time
  // too, and an "_e" that is still sent is marked with "_fr". Redundant removal drops "_e" on
  // leaving the app, but at a screen change only when efficient reporting is on as well.
  const std::vector<Case> cases = {
      {false, false, {{"_e", false, 5000}, {"_vs", false, -1}}, {{"_e", false, 3000}, {"_ab", false, -1}}},
      {true, false, {{"_e", true, 5000}, {"_vs", false, 5000}}, {{"_e", true, 3000}, {"_ab", false, 3000}}},
      {false, true, {{"_e", false, 5000}, {"_vs", false, -1}}, {{"_ab", false, -1}}},
      {true, true, {{"_vs", false, 5000}}, {{"_ab", false, 3000}}},
  };
  // A failed ASSERT leaves only this lambda, so a wrong event count stops the indexing below while
  // the remaining cases still run.
  auto check = [](const std::vector<LoggedEvent>& got, const std::vector<Expected>& want, const std::string& label) {
    ASSERT_EQ(got.size(), want.size()) << label;
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << label << " #" << i;
      EXPECT_EQ(got[i].has("_fr"), want[i].freeride) << label << " " << want[i].name;
      if (want[i].freeride) {
        EXPECT_EQ(got[i]["_fr"], platform::Value(1));
      }
      EXPECT_EQ(got[i].has("_et") ? got[i]["_et"].integerValue() : -1, want[i].engaged) << label << " " << want[i].name;
    }
  };
  auto sessions = startEngine();
  // Built in the first pass and kept, since the same engine and window serve all four cases.
  std::shared_ptr<platform::NavigationController> nav;
  for (const Case& c : cases) {
    const std::string label = std::string(c.efficient ? "efficient" : "plain") + (c.redundant ? "+redundant" : "");
    // The settings change while the app is not active, so the whole foreground stay of a case runs
    // under one combination.
    useSettings(setting("measurement.collection.efficient_engagement_reporting_enabled", c.efficient ? "1" : "0") +
                setting("measurement.collection.redundant_engagement_removal_enabled", c.redundant ? "1" : "0"));
    becomeActive();
    if (!nav) nav = showShelf();
    (void)hooks->take();
    advance(5);
    nav->pushViewController(ViewController::make<Reader>(), false);
    settle();
    check(hooks->take(), c.atScreenChange, label + " screen change");
    advance(3);
    resignAndBackground();
    check(hooks->take(), c.atResign, label + " resign");
    // Removes the Reader again, so that the next case also starts from the Shelf and its push is a
    // real screen change.
    nav->popViewControllerAnimated(false);
    settle();
    (void)hooks->take();
  }
}

TEST_F(SessionReporterTest, NothingIsLoggedWhileInactiveOrDisabledAndBadInputIsClamped) {
  auto sessions = startEngine();
  // The app is not active yet, so these three calls must log no event and leave exactly the codes
  // below, in this order. The first take further down covers them too.
  sessions->logSessionStartEvent();
  EXPECT_EQ(sessions->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
  sessions->logAppBackgroundEvent(5000);
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{33005, 33006, 33008}));

  // A negative timeout is stored as 0 and noted with code 33001. The usual 1800 s is put back
  // before the next steps.
  sessions->setTimeoutSessionInterval(-5);
  EXPECT_EQ(sessions->timeoutSessionInterval(), 0);
  EXPECT_TRUE(logged(33001));
  sessions->setTimeoutSessionInterval(1800);

  sessions->setReportingEnabled(false);
  EXPECT_FALSE(sessions->userEngagementTimer()->scheduledTimestamp());
  becomeActive();
  advance(3600);
  EXPECT_TRUE(hooks->take().empty());
  // Turning reporting on while active starts the timer.
  sessions->setReportingEnabled(true);
  ASSERT_TRUE(sessions->userEngagementTimer()->scheduledTimestamp());
  // The timer is set one full interval, 3600 s, after the moment reporting is turned on.
  EXPECT_EQ(sessions->userEngagementTimer()->scheduledTimestamp()->secondsSince1970, clock->now() + 3600);
  sessions->setReportingEnabled(false);
  EXPECT_FALSE(sessions->userEngagementTimer()->scheduledTimestamp());
}

TEST_F(SessionReporterTest, SessionsExtendAndTheEngineGetsItsSessionStartEvent) {
  auto sessions = startEngine();
  persisted->setLastSessionActivityClockTime(clock->now());
  EXPECT_FALSE(sessions->isSessionExpired());
  EXPECT_FALSE(sessions->shouldStartNewSession());  // not active
  // 600 s is within the timeout, so extending succeeds and moves the last activity to now.
  advance(600);
  EXPECT_TRUE(sessions->extendSession());
  EXPECT_EQ(persisted->lastSessionActivityClockTime(), clock->now());
  // The 1801 s count from that extension, not from the first activity. An expired session can no
  // longer be extended.
  advance(1801);
  EXPECT_TRUE(sessions->isSessionExpired());
  EXPECT_FALSE(sessions->extendSession());

  // The ID drops the fraction, 1700000123.9 giving 1700000123, while the property's set time keeps
  // it.
  auto id = sessions->sessionIDPropertyWithTimestamp(1'700'000'123.9);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->name(), "_sid");
  EXPECT_EQ(id->origin(), "auto");
  EXPECT_EQ(id->value()->int64Value(), 1'700'000'123);
  EXPECT_EQ(id->lastSetTimestamp(), 1'700'000'123.9);
  // The number property is built from the persisted session number, so a change there shows at
  // once.
  persisted->setSessionNumber(7);
  EXPECT_EQ(sessions->sessionNumberProperty()->value()->int64Value(), 7);

  for (bool background : {false, true}) {
    auto event = MSRReportSessionStart(platform::Value(8), background, 1'700'000'456.75);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_s");
    EXPECT_EQ(event->origin(), "auto");
    EXPECT_EQ(event->timestamp(), 1'700'000'456.75);
    EXPECT_EQ(event->previousTimestamp(), 0);
    EXPECT_EQ(event->parameter("_sid")->int64Value(), 1'700'000'456);
    EXPECT_EQ(event->parameter("_sno")->int64Value(), 8);
    // "_aib" is present only for a start in the background; otherwise the parameter is absent, not
    // zero.
    EXPECT_EQ(event->parameter("_aib") != nullptr, background);
  }
}

}  // namespace
}  // namespace analytics::enginetest
