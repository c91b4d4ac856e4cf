// The table-screen helpers, driven as a person would in a navigation controller on a 375-point phone:
// title fitting, the share button's fade on the manual clock, the empty message, visible-row tests,
// keyboard dismissal and the book-load alert.
#include <gtest/gtest.h>

#include "app/screens/table_screen.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/navigation.h"
#include "tests/app/screens/screens_fixture.h"

using namespace app;

namespace {

using screenstest::ScreensTest;

// Checks what the table screens share, first as plain functions and then on a live screen. The
// title test calls the fitting function directly; the others use TableScreenTest, which pushes a
// RowsScreen above a plain first screen and acts on it by scroll offsets, taps and typing. The
// share button and the keyboard recogniser are reached through static accessors, so they outlast a
// single screen and have to be removed again. The limit below is 275 points: the phone's width
// less 100.
constexpr double kPhoneLimit = 375 - 100;

// Walks the three outcomes of fitting: a short title keeps 34 points, a longer one keeps its text
// at a smaller size, and one too long even at about 12 points loses its end to an ellipsis.
TEST_F(ScreensTest, TitlesShrinkThenShorten) {
  const auto shortTitle = app::fitTitle("Poetry", kPhoneLimit);
  EXPECT_EQ(shortTitle.text, "Poetry");
  EXPECT_DOUBLE_EQ(shortTitle.font.pointSize(), 34.0);

  const auto longTitle = app::fitTitle("The Complete Works of Shakespeare", kPhoneLimit);
  EXPECT_EQ(longTitle.text, "The Complete Works of Shakespeare");
  EXPECT_LT(longTitle.font.pointSize(), 34.0);
  EXPECT_GT(longTitle.font.pointSize(), 12.0);
  EXPECT_LT(platform::measureText(longTitle.text, longTitle.font, 0, 1).width, kPhoneLimit);

  const std::string veryLong = "A Very Long Title, For A Book That Nobody Could Ever Fit On A Phone Screen!";
  const auto shortened = app::fitTitle(veryLong, kPhoneLimit);
  // The margin of 0.11 allows for a search that stops just beside 12 points.
  EXPECT_NEAR(shortened.font.pointSize(), 12.0, 0.11);
  // The ellipsis takes three bytes in UTF-8, so four bytes guarantee at least one character before
  // it and make prefix.back() below valid.
  ASSERT_GE(shortened.text.size(), 4u);
  const std::string ellipsis = "\u2026";
  ASSERT_EQ(shortened.text.substr(shortened.text.size() - ellipsis.size()), ellipsis);
  const std::string prefix = shortened.text.substr(0, shortened.text.size() - ellipsis.size());
  // Searching backwards from position 0 can match just at the start, so this says that the
  // shortened text is a true beginning of the title.
  EXPECT_EQ(veryLong.rfind(prefix, 0), 0u);
  // The cut must not leave a space or comma before the ellipsis. The cast is needed because
  // isalnum is undefined for negative char values.
  EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(prefix.back())));
  EXPECT_LE(platform::measureText(shortened.text, shortened.font, 0, 1).width, kPhoneLimit);

  // Nothing usable remains in these two cases, one being pure punctuation and the other having a
  // single point of width; the result is then the bare ellipsis, not an empty title.
  EXPECT_EQ(app::fitTitle("!!!", 5).text, ellipsis);
  EXPECT_EQ(app::fitTitle("Homer", 1).text, ellipsis);
}

// A table screen of rows with a button each, as screens with controls in their cells have.
class RowsScreen : public app::PLTableViewController {
 public:
  // A test may change this, but the table sees the new count after reloadData().
  std::int64_t rows = 30;
  std::vector<std::string> typed;
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t) override { return rows; }
  // A cell is created when the reuse queue has none to offer, and its button is added in that
  // branch alone, so a reused cell does not gather a second one. The texts are set outside the
  // branch, because a reused cell still carries those of its former row.
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& table, platform::IndexPath ip) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Row");
    if (!cell) {
      cell = std::make_shared<platform::TableViewCell>(platform::TableViewCellStyle::Default, "Row");
      auto button = std::make_shared<platform::Button>(platform::ButtonType::System, platform::Rect(250, 5, 80, 30));
      // The tag is how the code below and the tests find the button again inside a cell.
      button->setTag(7);
      cell->contentView()->addSubview(button);
    }
    cell->textLabel()->setText("Row " + std::to_string(ip.row));
    dynamic_cast<platform::Button*>(cell->contentView()->viewWithTag(7))->setTitle("Play " + std::to_string(ip.row));
    return cell;
  }
  // Records the text after each change, so the last entry is the full text typed so far.
  void searchBarTextDidChange(platform::SearchBar&, const std::string& text) override { typed.push_back(text); }
};

class TableScreenTest : public ScreensTest {
 protected:
  // The screen is pushed above `first`, which gives the tests that leave it somewhere to land.
  // Large titles are switched on before the push, as the title size and the share button's fade
  // depend on the tall bar.
  void SetUp() override {
    ScreensTest::SetUp();
    first = std::make_shared<platform::ViewController>();
    screen = std::make_shared<RowsScreen>();
    nav = std::make_shared<platform::NavigationController>(first);
    nav->navigationBar()->setPrefersLargeTitles(true);
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    person = std::make_unique<platform::Person>(window, clock);
    nav->pushViewController(screen, false);
    person->settle();
  }
  void TearDown() override {
    // The button is held statically and sits in the navigation bar, so it is removed while the
    // screen and its bar still exist; otherwise it could reach the next test.
    screen->removeShareButton();
    person.reset();
    window.reset();
    ScreensTest::TearDown();
  }
  platform::TableView& table() { return *screen->tableView(); }
  // Scroll events as a moving finger gives them: the bar follows each one, the screen hears each.
  void scrollTo(double y) {
    // Read once before the loop, as the offset changes with each step. From 0 to 300 the stops are
    // 60, 120, 180, 240 and 300, then 300.5 and 300 again: two further scroll events after the
    // target is reached, ending exactly on it.
    const double from = table().contentOffset().y;
    for (int step = 1; step <= 5; ++step) table().setContentOffset({0, from + (y - from) * step / 5});
    table().setContentOffset({0, y + 0.5});
    table().setContentOffset({0, y});
  }

  std::shared_ptr<platform::ViewController> first;
  std::shared_ptr<RowsScreen> screen;
  std::shared_ptr<platform::NavigationController> nav;
  std::shared_ptr<platform::Window> window;
  std::unique_ptr<platform::Person> person;
};

TEST_F(TableScreenTest, TheTitleIsFittedForEveryTableScreen) {
  screen->setTitle("A Very Long Title, For A Book That Nobody Could Ever Fit On A Phone Screen!");
  // The title set above has 75 characters, so a shorter one shows that the screen stores the
  // fitted text, not the original.
  EXPECT_LT(screen->title().size(), 60u);
  ASSERT_TRUE(nav->navigationBar()->largeTitleTextAttributes.font);
  EXPECT_NEAR(nav->navigationBar()->largeTitleTextAttributes.font->pointSize(), 12.0, 0.11);
}

// The bar is the stack's: back from a list whose long name was drawn small, the screen under it shows
// its own title at its own size again.
TEST_F(TableScreenTest, BackFromALongTitleTheTitleUnderItIsItsOwnSize) {
  screen->setTitle("My Collections");
  // A copy of the font as it is now, since the bar's attributes are about to be overwritten by the
  // next screen.
  const auto own = nav->navigationBar()->largeTitleTextAttributes.font;
  ASSERT_TRUE(own);
  auto list = std::make_shared<RowsScreen>();
  nav->pushViewController(list, false);
  // Set after the push, so the fitting acts on the bar that both screens share.
  list->setTitle("A Very Long Title, For A List That Nobody Could Ever Fit On A Phone Screen!");
  person->settle();
  // Without this check the test could pass on a bar that had never shrunk.
  ASSERT_LT(nav->navigationBar()->largeTitleTextAttributes.font->pointSize(), own->pointSize());
  nav->popViewControllerAnimated(false);
  person->settle();
  ASSERT_TRUE(nav->navigationBar()->largeTitleTextAttributes.font);
  EXPECT_EQ(nav->navigationBar()->largeTitleTextAttributes.font->pointSize(), own->pointSize());
}

TEST_F(TableScreenTest, TheShareButtonFadesWithTheLargeTitle) {
  screen->addShareButtonWithActivityItems({platform::Value("Poetry"), platform::Value("https://pelloran.example/genre/poetry")});
  auto button = app::PLTableViewController::shareButton();
  ASSERT_TRUE(button);
  // The left edge is 305 and the width 50, which leaves 20 points to the right edge of the
  // 375-point bar.
  EXPECT_EQ(button->frame(), platform::Rect(375 - 70, 40, 50, 50));
  EXPECT_EQ(button->superview(), nav->navigationBar());
  // The fade needs a starting point: the bar has to be at its full height before the scroll.
  ASSERT_GE(nav->navigationBar()->frame().size.height, app::kCollapsedBarHeight);

  // Scrolling until the bar collapses fades the button out over 0.4 s of clock time.
  scrollTo(300);
  ASSERT_LT(nav->navigationBar()->frame().size.height, app::kCollapsedBarHeight);
  EXPECT_FALSE(button->isHidden());
  EXPECT_DOUBLE_EQ(button->alpha(), 0.0);  // the end value; the layer animates towards it
  // Halfway through the 0.4 s fade the button must not be hidden yet; the following 0.3 s bring
  // the total to 0.5 s, past its end.
  person->settle(0.2);
  EXPECT_FALSE(button->isHidden());
  person->settle(0.3);
  EXPECT_TRUE(button->isHidden());

  // Back: it fades in. A reversal during the fade ends in the state that matches the bar.
  scrollTo(-200);
  // Stops 0.1 s into the fade-in, so the scroll after it reverses a running animation. The button
  // must end hidden even though the interrupted fade was heading for visible.
  person->settle(0.1);
  EXPECT_FALSE(button->isHidden());
  scrollTo(300);
  person->settle(1.0);
  EXPECT_TRUE(button->isHidden());
  EXPECT_DOUBLE_EQ(button->alpha(), 0.0);

  // Tapping it shares the items (a phone: a sheet, no popover).
  scrollTo(-200);
  person->settle(1.0);
  ASSERT_FALSE(button->isHidden());
  ASSERT_TRUE(person->tap(*button));
  person->settle();
  auto sheet = std::dynamic_pointer_cast<platform::ActivityViewController>(screen->presentedViewController());
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet->activityItems().size(), 2u);
  screen->dismissViewControllerAnimated(false);

  screen->removeShareButton();
  EXPECT_FALSE(app::PLTableViewController::shareButton());
  // The local pointer keeps the button alive after its removal, which is what allows its missing
  // superview to be checked.
  EXPECT_EQ(button->superview(), nullptr);
  EXPECT_TRUE(nav->navigationBar()->largeTitleTextAttributes.empty());
}

TEST_F(TableScreenTest, TheShareButtonSitsLowerOnATablet) {
  platform::DeviceInfo::setCurrent(screenstest::phone(platform::UserInterfaceIdiom::Pad));
  screen->addShareButtonWithActivityItems({platform::Value("x")});
  // Now 698 across and 50 down, against 305 and 40 on the phone. The window is still 375 points
  // wide, so the position follows the current device and not the window.
  EXPECT_EQ(app::PLTableViewController::shareButton()->frame(), platform::Rect(768 - 70, 50, 50, 50));
}

TEST_F(TableScreenTest, RowsAndTheEmptyMessage) {
  // A button inside row 3 belongs to row 3.
  auto cell = table().cellForRowAtIndexPath({0, 3});
  ASSERT_TRUE(cell);
  auto* button = cell->contentView()->viewWithTag(7);
  ASSERT_TRUE(button);
  // The lookup starts from a view nested in the cell, as a button's handler would have it, and
  // must still arrive at the row.
  EXPECT_EQ(app::indexPathForRowContainingView(table(), *button), (platform::IndexPath{0, 3}));

  EXPECT_FALSE(app::isLastRowShowing(table()));
  table().scrollToRowAtIndexPath({0, 29}, platform::TableViewScrollPosition::Bottom, false);
  person->settle(0);
  EXPECT_TRUE(app::isLastRowShowing(table()));
  auto last = table().cellForRowAtIndexPath({0, 29});
  ASSERT_TRUE(last);
  // Asked again after scrolling, when the cell may be a reused one: the row has to follow from
  // where the cell is now.
  EXPECT_EQ(app::indexPathForRowContainingView(table(), *last->contentView()->viewWithTag(7)), (platform::IndexPath{0, 29}));

  screen->rows = 0;
  table().reloadData();
  person->settle(0);
  // With no rows there is no last row, so the answer is false and not an index of -1 taken as
  // visible.
  EXPECT_FALSE(app::isLastRowShowing(table()));
  app::setEmptyMessage(table(), "Nothing here yet");
  auto label = std::dynamic_pointer_cast<platform::Label>(table().backgroundView());
  ASSERT_TRUE(label);
  EXPECT_EQ(label->text(), "Nothing here yet");
  // Zero lines means no limit, so a long message wraps.
  EXPECT_EQ(label->numberOfLines(), 0);
  EXPECT_EQ(label->textAlignment(), platform::TextAlignment::Center);
  EXPECT_EQ(table().separatorStyle, platform::TableViewCellSeparatorStyle::None);
  // Clearing must undo both changes: the background label and the hidden separators.
  app::clearEmptyMessage(table());
  EXPECT_FALSE(table().backgroundView());
  EXPECT_EQ(table().separatorStyle, platform::TableViewCellSeparatorStyle::SingleLine);

  auto plTable = platform::View::make<app::PLTableView>(platform::Rect(0, 0, 375, 400));
  bool sawReloading = false, called = false;
  // The flag is checked right after the call with no settling between, so the completion has to
  // run before reloadDataWithCompletion returns, and the reloading state has to be over by then.
  plTable->reloadDataWithCompletion([&] {
    called = true;
    sawReloading = plTable->isReloading();
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(sawReloading);
}

TEST_F(TableScreenTest, TheSearchBarAndItsKeyboard) {
  screen->addSearchBar();
  auto controller = screen->navigationItem().searchController;
  ASSERT_TRUE(controller);
  // A second call must keep the existing search controller, since a replacement would lose its
  // text and focus.
  screen->addSearchBar();
  EXPECT_EQ(screen->navigationItem().searchController, controller);
  EXPECT_FALSE(screen->navigationItem().hidesSearchBarWhenScrolling);
  EXPECT_FALSE(controller->obscuresBackgroundDuringPresentation);
  screen->manageKeyboardForSearch();
  person->settle(0);

  auto* bar = screen->searchBar();
  ASSERT_TRUE(bar);
  ASSERT_TRUE(person->typeInto(*bar, "jane"));
  EXPECT_FALSE(screen->typed.empty());
  EXPECT_EQ(screen->typed.back(), "jane");
  // The kit's navigation bar puts its item views back at every layout pass, which ends editing, so the
  // field is focused again where no pass runs in between.
  ASSERT_TRUE(bar->becomeFirstResponder());
  ASSERT_TRUE(platform::Keyboard::isVisible());
  // The recogniser lives as long as the keyboard is up: focusing the field brings it, and hiding
  // the keyboard in any of the ways below takes it away.
  ASSERT_TRUE(app::PLTableViewController::keyboardDismissRecognizer());
  EXPECT_EQ(app::PLTableViewController::keyboardDismissRecognizer()->view(), screen->view().get());
  screen->hideKeyboard();
  EXPECT_FALSE(bar->isFirstResponder());
  EXPECT_FALSE(platform::Keyboard::isVisible());
  EXPECT_FALSE(app::PLTableViewController::keyboardDismissRecognizer());

  // A person's tap on the screen while the keyboard is up leaves it hidden and the recogniser gone.
  ASSERT_TRUE(bar->becomeFirstResponder());
  ASSERT_TRUE(app::PLTableViewController::keyboardDismissRecognizer());
  ASSERT_TRUE(person->tapAt({100, 500}));
  person->settle(0);
  EXPECT_FALSE(platform::Keyboard::isVisible());
  EXPECT_FALSE(app::PLTableViewController::keyboardDismissRecognizer());

  // The search key gives up the keyboard too.
  ASSERT_TRUE(bar->becomeFirstResponder());
  // Calls the delegate method directly, in place of pressing the key.
  screen->searchBarSearchButtonClicked(*bar);
  EXPECT_FALSE(platform::Keyboard::isVisible());

  screen->removeSearchBar();
  EXPECT_FALSE(screen->searchBar());
}

TEST_F(TableScreenTest, OkOfTheBookLoadAlertLeavesTheScreen) {
  screen->showBookLoadErrorDialog();
  person->settle();
  auto alert = person->topAlert();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->alertTitle(), "Can not load book");
  EXPECT_EQ(alert->message(), "Are you connected to the internet?");
  ASSERT_TRUE(person->tapAlertAction("OK"));
  // Polls until the stack is back at the first screen; the extra second after it shows that the
  // screen stays there once the animations are over.
  ASSERT_TRUE(person->runUntil([&] { return nav->topViewController() == first; }));
  person->settle(1.0);
  EXPECT_EQ(nav->topViewController(), first);
}

}  // namespace
