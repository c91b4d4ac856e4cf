/*
 * Checks a header view attached above a scroll view's content: its placement and texts, its way
 * from stopped through triggered to loading and back, and how it changes the scroll view's inset
 * and offset. show() builds the window and scroll view and must run before addHeader(), which in
 * turn must run before header() or layout(). The tests then drive the header by its own calls, by
 * setting the offset, or by drags made through person_, and read the results from its state, the
 * scroll view and handlerRuns_.
 */
#include "widgets/pull_to_refresh/pull_to_refresh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/view_controller.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/snapshot.h"

namespace widgets {
namespace {

using platform::Color;
using platform::Person;
using platform::Rect;
using platform::ScrollView;
using platform::View;

class PullToRefreshTest : public kittest::KitTest {
 protected:
  void show(double contentHeight, double topInset = 0) {
    screen_ = std::make_shared<platform::ViewController>();
    window_ = std::make_shared<platform::Window>(Rect(0, 0, 390, 844));
    window_->setRootViewController(screen_);
    window_->makeKeyAndVisible();
    scroll_ = View::make<ScrollView>(Rect(0, 0, 390, 844));
    // With automatic adjustment the screen's safe area could be added to the inset, and the exact
    // numbers in the tests would no longer hold.
    scroll_->contentInsetAdjustmentBehavior = platform::ContentInsetAdjustmentBehavior::Never;
    scroll_->alwaysBounceVertical = true;
    scroll_->setBackgroundColor(Color::whiteColor());
    scroll_->setContentSize({390, contentHeight});
    scroll_->setContentInset({topInset, 0, 0, 0});
    // The resting position at the top is minus the top inset, so for an inset of 10 the list
    // starts at -10.
    scroll_->setContentOffset({0, -topInset});
    screen_->view()->addSubview(scroll_);
    window_->layoutIfNeeded();
    kittest::drain();
    person_ = std::make_unique<Person>(window_, clock_);
  }
  void addHeader() { WGPullToRefresh::addPullToRefreshWithActionHandler(*scroll_, [this] { ++handlerRuns_; }); }
  // Needs a header to exist, since the pointer is dereferenced unchecked. The reference stays
  // valid while the scroll view holds the header; a test that removes the header keeps its own
  // shared pointer.
  WGPullToRefreshView& header() { return *WGPullToRefresh::pullToRefreshView(*scroll_); }
  // Texts and frames are brought up to date in a layout pass, so tests call this before reading
  // them.
  void layout() { header().layoutIfNeeded(); }

  std::shared_ptr<platform::ViewController> screen_;
  std::shared_ptr<platform::Window> window_;
  std::shared_ptr<ScrollView> scroll_;
  std::unique_ptr<Person> person_;
  int handlerRuns_ = 0;
};

TEST_F(PullToRefreshTest, AddingPlacesOneHeaderAboveTheContentWithItsTexts) {
  show(2000, 10);
  addHeader();
  int secondRuns = 0;
  WGPullToRefresh::addPullToRefreshWithActionHandler(*scroll_, [&] { ++secondRuns; });
  int headers = 0;
  for (const auto& v : scroll_->subviews()) headers += dynamic_cast<WGPullToRefreshView*>(v.get()) != nullptr;
  EXPECT_EQ(1, headers);
  auto& h = header();
  EXPECT_EQ(Rect(0, -60, 390, 60), h.frame());
  EXPECT_EQ(10, h.originalTopInset());
  EXPECT_EQ(10, scroll_->contentInset().top);  // showing alone does not move the inset
  EXPECT_TRUE(h.isObserving());
  EXPECT_TRUE(WGPullToRefresh::showsPullToRefresh(*scroll_));
  EXPECT_EQ(WGPullToRefreshStateStopped, h.state());
  EXPECT_EQ("Pull to refresh...", h.titleForState(0));
  EXPECT_EQ("Release to refresh...", h.titleForState(1));
  EXPECT_EQ("Loading...", h.titleForState(2));
  EXPECT_EQ(2, h.activityIndicatorViewStyle());
  EXPECT_EQ(Color::darkGray(), h.textColor());
  EXPECT_EQ(Color::gray(), h.arrowColor());
  EXPECT_EQ(nullptr, h.dateLabel());

  // The repeated call left the first handler in place, so handlerRuns_ goes up and secondRuns does
  // not.
  WGPullToRefresh::triggerPullToRefresh(*scroll_);
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(0, secondRuns);
  h.stopAnimating();
  WGPullToRefresh::setShowsPullToRefresh(*scroll_, false);
  EXPECT_FALSE(h.isObserving());
  EXPECT_TRUE(h.isHidden());
  EXPECT_EQ(10, scroll_->contentInset().top);
}

TEST_F(PullToRefreshTest, TriggeredAtTheTopScrollsTheHeaderIntoViewAndBackWhenStopped) {
  show(2000);
  addHeader();
  // At the top the header scrolls itself in, from 0 to minus its height of 60, and
  // wasTriggeredByUser() is false; stopping then takes the offset back to 0. The next test shows
  // the other case, where the flag is true and the offset is left alone.
  WGPullToRefresh::triggerPullToRefresh(*scroll_);
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(WGPullToRefreshStateLoading, header().state());
  EXPECT_FALSE(header().wasTriggeredByUser());
  EXPECT_EQ(-60, scroll_->contentOffset().y);
  EXPECT_EQ(60, scroll_->contentInset().top);  // the header stays in view while loading
  layout();
  EXPECT_EQ("Loading...", header().titleLabel()->text());
  EXPECT_TRUE(header().activityIndicatorView()->isAnimating());
  // The arrow fades out in an animation, so time must pass before its alpha is 0.
  advance(0.3);
  EXPECT_EQ(0, header().arrow()->alpha());

  header().stopAnimating();
  EXPECT_EQ(WGPullToRefreshStateStopped, header().state());
  EXPECT_EQ(0, scroll_->contentOffset().y);
  EXPECT_EQ(0, scroll_->contentInset().top);
  layout();
  EXPECT_FALSE(header().activityIndicatorView()->isAnimating());
  EXPECT_EQ("Pull to refresh...", header().titleLabel()->text());
}

TEST_F(PullToRefreshTest, TriggeredWhileScrolledDownNeitherScrollsNorScrollsBack) {
  show(2000);
  addHeader();
  scroll_->setContentOffset({0, 300});
  WGPullToRefresh::triggerPullToRefresh(*scroll_);
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_TRUE(header().wasTriggeredByUser());
  EXPECT_EQ(300, scroll_->contentOffset().y);
  EXPECT_EQ(0, scroll_->contentInset().top);  // min(max(-300, 0), 60)
  header().stopAnimating();
  EXPECT_EQ(300, scroll_->contentOffset().y);
}

TEST_F(PullToRefreshTest, PullingPastTheHeaderAndLettingGoRefreshes) {
  show(2000);
  addHeader();
  std::vector<unsigned> states;
  // The triggered state lasts only until the finger lifts, so it is recorded on offset changes
  // during the drag; afterwards just the loading state can be seen.
  const auto token = scroll_->addOffsetObserver([&](ScrollView&) { states.push_back(header().state()); });
  ASSERT_TRUE(person_->scroll(*scroll_, -300));
  scroll_->removeObserver(token);
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(WGPullToRefreshStateLoading, header().state());
  EXPECT_NE(std::find(states.begin(), states.end(), WGPullToRefreshStateTriggered), states.end());

  // While loading, the top inset follows the offset up to the header's height.
  header().scrollViewDidScroll({0, -30});
  EXPECT_EQ(30, scroll_->contentInset().top);
  header().scrollViewDidScroll({0, -200});
  EXPECT_EQ(60, scroll_->contentInset().top);
  header().scrollViewDidScroll({0, 100});
  EXPECT_EQ(0, scroll_->contentInset().top);
}

TEST_F(PullToRefreshTest, PushedBackAboveTheThresholdBeforeLettingGoDisarms) {
  show(2000);
  addHeader();
  // Resting far down the pull (a large top inset set after the header), a drag up the list arms the
  // header at once and disarms it once the offset is back above -60.
  scroll_->setContentInset({150, 0, 0, 0});
  scroll_->setContentOffset({0, -150});
  std::vector<unsigned> states;
  const auto token = scroll_->addOffsetObserver([&](ScrollView&) { states.push_back(header().state()); });
  // The drag passes -60 with the finger still down, so the state falls back to stopped before the
  // release and the handler does not run.
  ASSERT_TRUE(person_->scroll(*scroll_, 150));
  scroll_->removeObserver(token);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(WGPullToRefreshStateTriggered, states.front());
  EXPECT_EQ(WGPullToRefreshStateStopped, header().state());
  EXPECT_EQ(0, handlerRuns_);
}

TEST_F(PullToRefreshTest, LayoutPlacesTheArrowTitlesAndIndicator) {
  show(2000);
  addHeader();
  layout();
  auto& h = header();
  // L = (390 - 200) / 2 = 95.
  EXPECT_EQ(Rect(95, 6, 22, 48), h.arrow()->frame());
  // The titles start 44 points right of the arrow's left edge, 95 + 44 = 139, and the title's y is
  // 60 - 40 = 20. The arrow's own y is (60 - 48) / 2 = 6.
  EXPECT_EQ(Rect(139, 20, 210, 20), h.titleLabel()->frame());  // no subtitle: H - 40
  EXPECT_EQ(Rect(139, 28, 210, 20), h.subtitleLabel()->frame());
  EXPECT_EQ(h.arrow()->center(), h.activityIndicatorView()->center());

  h.setSubtitle("Fresh books", WGPullToRefreshStateAll);
  layout();
  EXPECT_EQ("Fresh books", h.subtitleLabel()->text());
  // Frames are placed before the texts change, so the title moves up at the next pass.
  EXPECT_EQ(20, h.titleLabel()->frame().minY());
  // The last pass has used up the layout request, so a new one is needed for the title to move to
  // 60 - 48 = 12.
  h.setNeedsLayout();
  layout();
  EXPECT_EQ(12, h.titleLabel()->frame().minY());  // with a subtitle: H - 48

  h.setTitle("Let go", WGPullToRefreshStateTriggered);
  h.setTitle("ignored", 5);
  h.setState(WGPullToRefreshStateTriggered);
  layout();
  EXPECT_EQ("Let go", h.titleLabel()->text());
  advance(0.3);
  const auto t = h.arrow()->transform();
  EXPECT_NEAR(-1, t.a, 1e-6);  // turned by pi
  EXPECT_EQ(1, h.arrow()->alpha());
}

TEST_F(PullToRefreshTest, LastUpdatedDateLine) {
  show(2000);
  addHeader();
  auto& h = header();
  // Even an empty date turns the date line on, and it takes over the subtitle label, so both
  // getters return the same object.
  h.setLastUpdatedDate(std::nullopt);
  EXPECT_TRUE(h.showsDateLabel());
  ASSERT_EQ(h.subtitleLabel(), h.dateLabel());
  EXPECT_EQ("Last Updated: Never", h.dateLabel()->text());
  // Without a date the formatter's text is not used, so "Never" stays; once a date is set, the
  // formatted text follows the prefix.
  h.setDateFormatter([](WGPullToRefreshView::Clock::time_point) { return std::string("yesterday"); });
  EXPECT_EQ("Last Updated: Never", h.dateLabel()->text());  // still no date
  h.setLastUpdatedDate(WGPullToRefreshView::Clock::now());
  EXPECT_EQ("Last Updated: yesterday", h.dateLabel()->text());
}

TEST_F(PullToRefreshTest, ACustomViewForAllStatesHidesTheStandardContent) {
  show(2000);
  addHeader();
  auto& h = header();
  auto custom = View::make(Rect(0, 0, 101, 31));
  h.setCustomView(custom, WGPullToRefreshStateAll);
  h.setCustomView(View::make(Rect(0, 0, 5, 5)), 3);  // outside the table: ignored
  for (unsigned s : {0u, 1u, 2u}) {
    h.setState(s);
    layout();
    EXPECT_EQ(&h, custom->superview()) << s;
    // Centred and brought to whole points: (390 - 101) / 2 = 144.5 becomes 145 and (60 - 31) / 2 =
    // 14.5 becomes 15.
    EXPECT_EQ(Rect(145, 15, 101, 31), custom->frame()) << s;
    EXPECT_TRUE(h.titleLabel()->isHidden());
    EXPECT_TRUE(h.subtitleLabel()->isHidden());
    EXPECT_TRUE(h.arrow()->isHidden());
  }
  h.setCustomView(nullptr, WGPullToRefreshStateAll);
  layout();
  EXPECT_EQ(nullptr, custom->superview());
  EXPECT_FALSE(h.titleLabel()->isHidden());
}

TEST_F(PullToRefreshTest, AHeaderLeavingItsScrollViewStopsObserving) {
  show(2000);
  addHeader();
  // Held here because removal ends the scroll view's ownership, and the header could be gone
  // before its state is read.
  auto keep = WGPullToRefresh::pullToRefreshView(*scroll_);
  keep->removeFromSuperview();
  EXPECT_FALSE(keep->isObserving());
  ASSERT_TRUE(person_->scroll(*scroll_, -300));
  EXPECT_EQ(0, handlerRuns_);
  // The lookup does not keep the header alive: once this last pointer goes, it finds nothing.
  keep.reset();
  EXPECT_EQ(nullptr, WGPullToRefresh::pullToRefreshView(*scroll_));
}

TEST_F(PullToRefreshTest, SnapshotOfTheHeaderPulledIntoView) {
  show(2000);
  addHeader();
  header().setArrowColor(Color::systemBlue());
  // A fixed text keeps the picture the same whatever the date and locale of the run.
  header().setDateFormatter([](WGPullToRefreshView::Clock::time_point) { return std::string("12/24/26, 9:05 PM"); });
  header().setLastUpdatedDate(WGPullToRefreshView::Clock::now());
  scroll_->setContentOffset({0, -60});  // not dragging: stays stopped
  person_->settle(0.5);
  ASSERT_EQ(WGPullToRefreshStateStopped, header().state());
  auto image = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "widgets/pull_to_refresh/reference/header_pulled.png",
                                           {.channel = 8, .differingPixels = 0.002}));
}

}  // namespace
}  // namespace widgets
