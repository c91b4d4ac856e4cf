/*
 * Begins and ends ad units against a reporter whose time is moved by hand, and checks the "_xu"
 * and "_xa" events and log codes that result. The fixture puts a navigation controller on screen,
 * so a push changes the screen that an exposure belongs to. Tests let time pass with advance() and
 * read events through exposures(), which empties the hooks, so the place of each call decides
 * which slices it sees. Between them the cases cover screen changes, nested begins, the shortest
 * reported time, the table limit, timer ticks, background time and refused input.
 */
#include "analytics/engine/ad_exposure_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/notifications/notification_center.h"
#include "platform/uikit/navigation.h"
#include "tests/analytics/engine/engine_fixture.h"

namespace analytics::enginetest {
namespace {

using platform::ViewController;

class Catalogue : public ViewController {};
class BookPage : public ViewController {};

class AdExposureReporterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    becomeActive();
    nav = ViewController::make<platform::NavigationController>(ViewController::make<Catalogue>());
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    // Lets the work started by activation and the first screen finish, so that the two takes below
    // discard its events and lines.
    settle();
    (void)hooks->take();
    (void)capture.sink->take();
  }
  void TearDown() override {
    nav.reset();
    EngineTest::TearDown();
  }
  // The exposure events since the last call.
  std::vector<LoggedEvent> exposures() {
    // Pending work has to run before the hooks are emptied, or its events would turn up in a later
    // call.
    settle();
    std::vector<LoggedEvent> out;
    for (auto& e : hooks->take()) {
      // Other events, such as those of a screen change, are taken from the hooks too and dropped
      // here, so they cannot be read afterwards.
      if (e.name == kMSRAdUnitExposureEventName || e.name == kMSRAdExposureEventName) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<platform::NavigationController> nav;
};

TEST_F(AdExposureReporterTest, AScreenChangeSplitsTenSecondsIntoTwoSlicesWithTheirOwnScreens) {
  adReporter()->beginAdUnitExposure("banner");
  advance(4);
  // The push closes the slice at 4 s without an end call; the unit stays open and its next slice
  // starts here.
  nav->pushViewController(ViewController::make<BookPage>(), false);
  advance(6);
  adReporter()->endAdUnitExposure("banner");
  auto events = exposures();
  ASSERT_EQ(events.size(), 4u);
  // The slice on the catalogue, cut by the screen change.
  EXPECT_EQ(events[0].name, "_xu");
  EXPECT_EQ(events[0].origin, "am");
  EXPECT_EQ(events[0]["_ai"], platform::Value("banner"));
  EXPECT_EQ(events[0]["_sc"], platform::Value("Catalogue"));
  EXPECT_EQ(events[1].name, "_xa");
  EXPECT_EQ(events[1]["_xt"], platform::Value(4000));
  EXPECT_FALSE(events[1].has("_ai"));
  // The slice on the book page, ended by the last end.
  EXPECT_EQ(events[2].name, "_xu");
  EXPECT_EQ(events[2]["_sc"], platform::Value("BookPage"));
  EXPECT_EQ(events[3].name, "_xa");
  EXPECT_EQ(events[3]["_sc"], platform::Value("BookPage"));
  // 4000 + 6000: the cut neither loses time nor counts it twice.
  EXPECT_EQ(events[0]["_xt"].integerValue() + events[2]["_xt"].integerValue(), 10000);
  EXPECT_EQ(events[2]["_xt"], platform::Value(6000));
}

TEST_F(AdExposureReporterTest, NestedBeginsNeedAsManyEnds) {
  adReporter()->beginAdUnitExposure("A");
  advance(1);
  adReporter()->beginAdUnitExposure("A");
  advance(2);
  adReporter()->endAdUnitExposure("A");
  // Two begins and one end leave one open, so nothing is logged although 3 s have passed.
  EXPECT_TRUE(exposures().empty());
  advance(1);
  adReporter()->endAdUnitExposure("A");
  auto events = exposures();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "_xu");
  EXPECT_EQ(events[0]["_xt"], platform::Value(4000));  // from the first begin
  EXPECT_EQ(events[1].name, "_xa");
  EXPECT_EQ(events[1]["_xt"], platform::Value(4000));
  // Forgotten now.
  adReporter()->endAdUnitExposure("A");
  EXPECT_TRUE(logged(1004));
}

TEST_F(AdExposureReporterTest, OnlyExposuresOfAtLeastASecondAreReported) {
  struct Case {
    double seconds;
    bool reported;
  };
  // The limit is inclusive: 999 ms is dropped and 1000 ms is reported.
  for (const Case& c : std::vector<Case>{{0.5, false}, {0.999, false}, {1.0, true}, {1.5, true}}) {
    (void)capture.sink->take();
    // Lines from an earlier round must not satisfy the 1009 and 1006 checks of this one.
    lines.clear();
    adReporter()->beginAdUnitExposure("unit");
    advance(c.seconds);
    adReporter()->endAdUnitExposure("unit");
    auto events = exposures();
    ASSERT_EQ(events.size(), c.reported ? 2u : 0u) << c.seconds;
    if (c.reported) {
      EXPECT_EQ(events[0]["_xt"], platform::Value(static_cast<std::int64_t>(c.seconds * 1000)));
    } else {
      EXPECT_TRUE(logged(1009)) << c.seconds;
      EXPECT_TRUE(logged(1006)) << c.seconds;
    }
  }
}

TEST_F(AdExposureReporterTest, AtMostAHundredUnitsAreTracked) {
  for (int i = 0; i < 100; ++i) adReporter()->beginAdUnitExposure("unit " + std::to_string(i));
  adReporter()->beginAdUnitExposure("unit 100");
  adReporter()->beginAdUnitExposure("unit 7");  // tracked, but the table is full: not counted again
  adReporter()->endAdUnitExposure("unit 100");
  std::vector<std::int64_t> refusals;
  for (const auto& line : capture.sink->take()) {
    if (line.code == 1002 || line.code == 1004) refusals.push_back(line.code);
  }
  // In order: the refused begin of "unit 100", the refused second begin of "unit 7", and the end
  // of "unit 100", which was never tracked.
  EXPECT_EQ(refusals, (std::vector<std::int64_t>{1002, 1002, 1004}));
  advance(2);
  // One end is enough because the second begin was not counted; otherwise the unit would still be
  // open and no event would follow.
  adReporter()->endAdUnitExposure("unit 7");
  auto events = exposures();
  ASSERT_EQ(events.size(), 1u);  // other units remain: no overall event yet
  EXPECT_EQ(events[0]["_ai"], platform::Value("unit 7"));
}

TEST_F(AdExposureReporterTest, TimerTicksCutAndTimeAwayIsLeftOut) {
  adReporter()->beginAdUnitExposure("video");
  advance(3);
  platform::NotificationCenter::defaultCenter().post(kMSRSessionReporterEngagementTimerDidFire);
  auto events = exposures();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["_xt"], platform::Value(3000));
  EXPECT_EQ(events[0]["_sc"], platform::Value("Catalogue"));

  advance(2);
  resignAndBackground();
  events = exposures();
  ASSERT_EQ(events.size(), 2u);
  // Counted from the tick, not from the begin: 2000 rather than 5000.
  EXPECT_EQ(events[0]["_xt"], platform::Value(2000));
  EXPECT_EQ(events[0]["_sc"], platform::Value("Catalogue"));

  // While away, ticks and ends log nothing.
  advance(100);
  platform::NotificationCenter::defaultCenter().post(kMSRSessionReporterEngagementTimerDidFire);
  EXPECT_TRUE(exposures().empty());
  EXPECT_TRUE(logged(1011));
  EXPECT_TRUE(logged(1010));

  becomeActive();
  advance(1.5);
  adReporter()->endAdUnitExposure("video");
  events = exposures();
  ASSERT_EQ(events.size(), 2u);
  // The unit stayed tracked through the background, but only the 1.5 s since the return count, not
  // the 100 s away.
  EXPECT_EQ(events[0]["_xt"], platform::Value(1500));
}

TEST_F(AdExposureReporterTest, EmptyIDsAndDisabledReportingAreRefused) {
  adReporter()->beginAdUnitExposure("");
  adReporter()->endAdUnitExposure("");
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{1000, 1003}));
  adReporter()->setReportingEnabled(false);
  adReporter()->beginAdUnitExposure("A");
  // Two seconds would be long enough to report, so only the switch keeps this exposure from being
  // logged.
  advance(2);
  adReporter()->endAdUnitExposure("A");
  EXPECT_TRUE(exposures().empty());
  EXPECT_TRUE(logged(1007));
  EXPECT_TRUE(logged(1005));
  EXPECT_FALSE(adReporter()->isReportingEnabled());
}

}  // namespace
}  // namespace analytics::enginetest
