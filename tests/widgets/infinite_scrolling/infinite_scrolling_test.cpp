/*
 * Drives the load-more footer of a scroll view through a real table in a window, partly with
 * simulated drags and partly by calling the footer directly. A drag past the end arms the footer,
 * letting go starts loading and runs the handler, and the footer then stays in the loading state
 * until stopAnimating() is called. The tests follow that cycle together with the bottom inset, the
 * footer's position, custom views and the indicator. A test calls show() first, since the table,
 * the window and the simulated person exist only after it, and then adds the footer.
 */
#include "widgets/infinite_scrolling/infinite_scrolling.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/view_controller.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/snapshot.h"

namespace widgets {
namespace {

using platform::Color;
using platform::IndexPath;
using platform::Person;
using platform::Rect;
using platform::TableView;
using platform::TableViewCell;
using platform::View;

constexpr const char* kCellId = "Row";

// A paged list screen: rows of titles in a table.
class ListScreen : public platform::TableViewController {
 public:
  explicit ListScreen(int rows) : rows(rows) {}
  // The id registered here must be the one cellForRowAtIndexPath asks for, since that is how the
  // table finds the factory.
  void viewDidLoad() override {
    TableViewController::viewDidLoad();
    tableView()->registerCellFactory(kCellId, [] { return std::make_shared<TableViewCell>(platform::TableViewCellStyle::Default, kCellId); });
  }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return rows; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
    auto cell = table.dequeueReusableCell(kCellId, ip);
    // Set on every call, because a reused cell may still show the title of another row.
    cell->textLabel()->setText("Book " + std::to_string(ip.row));
    return cell;
  }
  int rows;
};

class InfiniteScrollingTest : public kittest::KitTest {
 protected:
  // The table is laid out before any footer is added, so its content size and bounds are already
  // real when a test works out where the list ends. The person is made last because it acts on the
  // window.
  void show(int rows) {
    screen_ = std::make_shared<ListScreen>(rows);
    window_ = std::make_shared<platform::Window>(Rect(0, 0, 390, 844));
    window_->setRootViewController(screen_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    kittest::drain();
    person_ = std::make_unique<Person>(window_, clock_);
  }
  TableView& table() { return *screen_->tableView(); }
  // The handler only counts. It never calls stopAnimating(), so after a load the footer keeps
  // loading until the test ends it, and tests can look at that state at leisure.
  void addFooter() {
    WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(table(), [this] { ++handlerRuns_; });
  }
  // Valid only while a footer exists. The scroll view does not keep it alive, so a test that
  // removes the footer has to use the pointer from infiniteScrollingView() instead.
  WGInfiniteScrollingView& footer() { return *WGInfiniteScrolling::infiniteScrollingView(table()); }
  // Moves to the end of the content at rest, as a listener scrolling down the list would.
  void restAtEnd() { table().setContentOffset({0, table().contentSize().height - table().bounds().height()}); }

  std::shared_ptr<ListScreen> screen_;
  std::shared_ptr<platform::Window> window_;
  std::unique_ptr<Person> person_;
  int handlerRuns_ = 0;
};

TEST_F(InfiniteScrollingTest, AddingPlacesOneFooterBelowTheContentAndAddsItsHeightToTheInset) {
  show(50);
  // Set before the footer is added, so that the footer has an inset of its own to remember: 10
  // from here plus its height of 60 makes 70, and hiding it must bring back 10.
  table().setContentInset({0, 0, 10, 0});
  addFooter();
  int secondRuns = 0;
  WGInfiniteScrolling::addInfiniteScrollingWithActionHandler(table(), [&] { ++secondRuns; });  // neither a second footer nor handler

  int footers = 0;
  // Counts by type, since the table has other subviews such as its cells.
  for (const auto& v : table().subviews()) footers += dynamic_cast<WGInfiniteScrollingView*>(v.get()) != nullptr;
  EXPECT_EQ(1, footers);
  EXPECT_EQ(10, footer().originalBottomInset());
  EXPECT_EQ(70, table().contentInset().bottom);
  EXPECT_TRUE(footer().isObserving());
  EXPECT_TRUE(WGInfiniteScrolling::showsInfiniteScrolling(table()));
  // 50 rows of 44 points put the end of the content at 2200, and the footer starts right there.
  EXPECT_EQ(Rect(0, 50 * 44, 390, 60), footer().frame());
  EXPECT_EQ(unsigned{platform::FlexibleWidth}, footer().autoresizingMask());
  EXPECT_EQ(WGInfiniteScrollingStateStopped, footer().state());
  EXPECT_TRUE(footer().enabled());
  EXPECT_EQ(WGActivityIndicatorViewStyleGray, footer().activityIndicatorViewStyle());

  // Shows which of the two handlers was kept: the first runs and the second does not.
  WGInfiniteScrolling::triggerInfiniteScrolling(table());
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(0, secondRuns);

  // Showing twice registers once; hiding twice restores the inset exactly once.
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), true);
  EXPECT_EQ(70, table().contentInset().bottom);
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), false);
  EXPECT_EQ(10, table().contentInset().bottom);
  EXPECT_FALSE(footer().isObserving());
  EXPECT_TRUE(footer().isHidden());
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), false);
  EXPECT_EQ(10, table().contentInset().bottom);
  // A second round of showing and hiding. If the remembered inset were taken while the footer's 60
  // points were included, the error would show here.
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), true);
  EXPECT_EQ(70, table().contentInset().bottom);
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), false);
  EXPECT_EQ(10, table().contentInset().bottom);
}

TEST_F(InfiniteScrollingTest, DraggingFiftyRowsPastTheirEndLoadsOnceUntilStopped) {
  show(50);
  addFooter();
  restAtEnd();
  // The drag ends with a release past the end, so this one call goes through both arming and
  // loading.
  ASSERT_TRUE(person_->scroll(table(), 300));
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(WGInfiniteScrollingStateLoading, footer().state());
  EXPECT_TRUE(footer().activityIndicatorView()->isAnimating());

  // While loading, scrolling changes nothing.
  ASSERT_TRUE(person_->scroll(table(), -400));
  ASSERT_TRUE(person_->scroll(table(), 600));
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(WGInfiniteScrollingStateLoading, footer().state());

  // Ends the loading by hand, as the owner of a list must do once its new rows are in. Without it
  // the next drag would be ignored.
  footer().stopAnimating();
  EXPECT_EQ(WGInfiniteScrollingStateStopped, footer().state());
  EXPECT_FALSE(footer().activityIndicatorView()->isAnimating());

  // Another page: the same drag loads again.
  restAtEnd();
  ASSERT_TRUE(person_->scroll(table(), 300));
  EXPECT_EQ(2, handlerRuns_);
  footer().stopAnimating();

  // From rest inside the footer (past the end), a drag back up the list arms and then disarms the footer;
  // letting go above the end runs nothing.
  ASSERT_GT(table().contentOffset().y, table().contentSize().height - table().bounds().height());
  // Records the footer's state at every change of offset, because the final state alone would not
  // show that the footer was armed on the way.
  std::vector<unsigned> states;
  const auto token = table().addOffsetObserver([&](platform::ScrollView&) { states.push_back(footer().state()); });
  ASSERT_TRUE(person_->scroll(table(), -200));
  // The observer writes to a local vector, so it has to be gone before the vector is.
  table().removeObserver(token);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(WGInfiniteScrollingStateTriggered, states.front());
  EXPECT_EQ(WGInfiniteScrollingStateStopped, states.back());
  EXPECT_EQ(WGInfiniteScrollingStateStopped, footer().state());
  EXPECT_EQ(2, handlerRuns_);
}

TEST_F(InfiniteScrollingTest, TheScrollRuleInItsOrder) {
  show(50);
  addFooter();
  auto& f = footer();
  // The offset at which the last row touches the bottom edge. The footer is called directly with
  // offsets around this value, so each rule is tested without a drag and without its bouncing.
  const double threshold = table().contentSize().height - table().bounds().height();
  // Not dragging: only the disarming rule and the release rule apply.
  f.scrollViewDidScroll({0, threshold + 10});
  // Being past the end is not enough to arm the footer: a finger has to be dragging.
  EXPECT_EQ(WGInfiniteScrollingStateStopped, f.state());
  f.setState(WGInfiniteScrollingStateTriggered);
  f.scrollViewDidScroll({0, threshold});  // released while armed: loading, whatever the offset
  EXPECT_EQ(WGInfiniteScrollingStateLoading, f.state());
  EXPECT_EQ(1, handlerRuns_);
  f.scrollViewDidScroll({0, 0});  // loading ignores scrolling
  EXPECT_EQ(WGInfiniteScrollingStateLoading, f.state());
  f.stopAnimating();
  f.setState(WGInfiniteScrollingStateTriggered);
  // Arming by itself runs nothing. The count goes up only when the footer passes on to loading.
  EXPECT_EQ(1, handlerRuns_);
  f.setState(WGInfiniteScrollingStateTriggered);  // the same state again does nothing at all
  f.setEnabled(false);
  f.scrollViewDidScroll({0, threshold - 1});
  EXPECT_EQ(WGInfiniteScrollingStateTriggered, f.state());  // disabled: scrolling changes no state
  f.setEnabled(true);
  // The offset is one point short of the end, so both rules would apply. Loading wins, and the
  // handler runs for the second time.
  f.scrollViewDidScroll({0, threshold - 1});  // the release rule comes before the disarming rule
  EXPECT_EQ(WGInfiniteScrollingStateLoading, f.state());
  EXPECT_EQ(2, handlerRuns_);
}

// Three rows of 44 points make 132, less than the visible height. The threshold is then negative
// and even the resting offset lies past it, so any drag is enough.
TEST_F(InfiniteScrollingTest, AShortListArmsOnAnyDragAndLoadsOnRelease) {
  show(3);
  // Lets a list that fits on the screen be dragged at all.
  table().alwaysBounceVertical = true;
  addFooter();
  ASSERT_LT(table().contentSize().height, table().bounds().height());
  ASSERT_TRUE(person_->scroll(table(), 40));
  EXPECT_EQ(1, handlerRuns_);
  EXPECT_EQ(WGInfiniteScrollingStateLoading, footer().state());
}

TEST_F(InfiniteScrollingTest, AHiddenFooterNeverTriggers) {
  show(50);
  addFooter();
  WGInfiniteScrolling::setShowsInfiniteScrolling(table(), false);
  // The same position and drag that load a page in the test with a visible footer, so hiding is
  // what makes the difference.
  restAtEnd();
  ASSERT_TRUE(person_->scroll(table(), 300));
  EXPECT_EQ(0, handlerRuns_);
  EXPECT_EQ(WGInfiniteScrollingStateStopped, footer().state());
  EXPECT_FALSE(WGInfiniteScrolling::showsInfiniteScrolling(table()));
}

TEST_F(InfiniteScrollingTest, TriggeringWhileLoadingRunsTheHandlerAgainAndDisabledRunsNone) {
  show(50);
  addFooter();
  WGInfiniteScrolling::triggerInfiniteScrolling(table());
  // Nothing holds back a second trigger while the first load is running. An owner that calls this
  // directly must be ready for overlapping runs of its handler.
  WGInfiniteScrolling::triggerInfiniteScrolling(table());
  EXPECT_EQ(2, handlerRuns_);
  footer().stopAnimating();

  // Disabling stops the handler but not the change of state: the footer still shows itself
  // loading. As no handler runs that could end it, stopAnimating() has to be called from
  // elsewhere.
  footer().setEnabled(false);
  WGInfiniteScrolling::triggerInfiniteScrolling(table());
  EXPECT_EQ(2, handlerRuns_);
  EXPECT_EQ(WGInfiniteScrollingStateLoading, footer().state());
  EXPECT_TRUE(footer().activityIndicatorView()->isAnimating());
  footer().stopAnimating();
  footer().setEnabled(true);
  footer().triggerRefresh();
  EXPECT_EQ(3, handlerRuns_);
}

TEST_F(InfiniteScrollingTest, OneCustomViewForAllStatesShowsCentredInEachAndNullBringsTheIndicatorBack) {
  show(50);
  addFooter();
  auto& f = footer();
  // Odd sizes, so that centring in the 390 by 60 footer falls on halves and the rounding can be
  // seen.
  auto custom = View::make(Rect(0, 0, 101, 31));
  f.setCustomView(custom, WGInfiniteScrollingStateAll);
  f.setCustomView(View::make(Rect(0, 0, 5, 5)), 3);  // outside the table: ignored
  f.setCustomView(View::make(Rect(0, 0, 5, 5)), 7);
  EXPECT_EQ(nullptr, f.customViewForState(3));
  EXPECT_EQ(nullptr, custom->superview());  // shown from the next change of state

  // The view appears only when the state changes, and setting the current state again does
  // nothing. The list therefore begins with a state the footer is not in.
  for (unsigned s : {1u, 2u, 0u}) {
    f.setState(s);
    EXPECT_EQ(&f, custom->superview()) << s;
    // (390 - 101) / 2 = 144.5 and (60 - 31) / 2 = 14.5 round away from zero.
    EXPECT_EQ(Rect(145, 15, 101, 31), custom->frame()) << s;
  }
  // Takes the view away for loading alone. It must stay for the armed state and give way to the
  // indicator once loading begins.
  f.setCustomView(nullptr, WGInfiniteScrollingStateLoading);
  f.setState(WGInfiniteScrollingStateTriggered);
  EXPECT_EQ(&f, custom->superview());
  f.setState(WGInfiniteScrollingStateLoading);
  EXPECT_EQ(nullptr, custom->superview());
  EXPECT_TRUE(f.activityIndicatorView()->isAnimating());
  // The indicator is centred in the same way: (390 - 20) / 2 = 185 and (60 - 20) / 2 = 20.
  EXPECT_EQ(Rect(185, 20, 20, 20), f.activityIndicatorView()->frame());

  // A custom view on screen that no state keeps any more goes away at once, not left over the indicator.
  auto other = View::make(Rect(0, 0, 40, 10));
  f.setCustomView(other, WGInfiniteScrollingStateAll);
  f.setState(WGInfiniteScrollingStateStopped);
  ASSERT_EQ(&f, other->superview());
  // No change of state follows here, so the view has to be removed by this call itself.
  f.setCustomView(nullptr, WGInfiniteScrollingStateAll);
  EXPECT_EQ(nullptr, other->superview());
}

TEST_F(InfiniteScrollingTest, AContentSizeChangeMovesTheFooterToTheNewEnd) {
  show(50);
  addFooter();
  // The size is set without adding rows. The footer goes by the content size, so it must move from
  // 2200 to 3000 at once.
  table().setContentSize({390, 3000});
  EXPECT_EQ(Rect(0, 3000, 390, 60), footer().frame());
}

TEST_F(InfiniteScrollingTest, AFooterLeavingItsScrollViewStopsObserving) {
  show(50);
  addFooter();
  // Holds the footer past its removal. The table's list of subviews no longer keeps it alive then,
  // and the checks below would read a destroyed object.
  auto keep = WGInfiniteScrolling::infiniteScrollingView(table());
  keep->removeFromSuperview();
  EXPECT_FALSE(keep->isObserving());
  table().setContentSize({390, 3000});
  EXPECT_EQ(50 * 44, keep->frame().minY());  // no longer follows the content
  restAtEnd();
  ASSERT_TRUE(person_->scroll(table(), 300));
  EXPECT_EQ(0, handlerRuns_);
  // Drops the last owner, so the lookup must now find nothing instead of returning a dangling
  // footer.
  keep.reset();
  EXPECT_EQ(nullptr, WGInfiniteScrolling::infiniteScrollingView(table()));  // held weakly by the scroll view
}

TEST_F(InfiniteScrollingTest, StyleForwardsToTheIndicator) {
  show(3);
  addFooter();
  auto& f = footer();
  // The footer has its own style names, and each has to reach the indicator as one of the
  // platform's sizes: WhiteLarge as Large and Gray as Medium.
  f.setActivityIndicatorViewStyle(WGActivityIndicatorViewStyleWhiteLarge);
  EXPECT_EQ(WGActivityIndicatorViewStyleWhiteLarge, f.activityIndicatorViewStyle());
  EXPECT_EQ(platform::ActivityIndicatorView::Style::Large, f.activityIndicatorView()->style());
  f.setActivityIndicatorViewStyle(WGActivityIndicatorViewStyleGray);
  EXPECT_EQ(platform::ActivityIndicatorView::Style::Medium, f.activityIndicatorView()->style());
}

TEST_F(InfiniteScrollingTest, SnapshotOfTheFooterWhileLoading) {
  show(50);
  addFooter();
  restAtEnd();
  ASSERT_TRUE(person_->scroll(table(), 300));
  // Makes sure the picture is of a loading footer; otherwise a failed drag would be reported as a
  // mere difference in pixels.
  ASSERT_EQ(WGInfiniteScrollingStateLoading, footer().state());
  // The picture depends on how much time passes here, so changing the value may call for a new
  // reference image.
  person_->settle(0.5);
  auto image = platform::Renderer::renderView(*window_, 1);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "widgets/infinite_scrolling/reference/footer_loading.png",
                                           {.channel = 8, .differingPixels = 0.002}));
}

}  // namespace
}  // namespace widgets
