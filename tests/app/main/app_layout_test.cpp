// The assembled application as a person looks at it: at rest it stays still (nothing to lay out or draw
// again); the login dialog at launch shows over the application; the tabs show their images with their
// whole titles; rows scrolled under the bar stay out of the status bar's strip and the collapsed bar
// names the screen; long hints wrap and book titles use the row's width; the player's speed panel sits
// below the bar and the sleep wheels' numbers keep clear of their words.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/data/records/pl_book.h"
#include "app/main/application.h"
#include "app/screens/book_cell.h"
#include "app/screens/catalog_view_controller.h"
#include "app/screens/login_card.h"
#include "app/screens/play_view_controller.h"
#include "app/screens/time_picker_view.h"
#include "app/shell/main_storyboard.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/table_view.h"
#include "platform/window/input.h"
#include "tests/app/main/app_fixture.h"
#include "tests/support/run_loop_wait.h"

namespace maintest {
namespace {

using namespace app;

constexpr std::size_t kSearchTab = 3;

class AppLayoutTest : public AppTest {
 protected:
  std::shared_ptr<platform::NavigationController> navigationOf(std::size_t tab) {
    return std::dynamic_pointer_cast<platform::NavigationController>(tabs()->viewControllers().at(tab));
  }
  // The catalogue tab with its first page of titles.
  std::shared_ptr<PLCatalogViewController> catalogueWithTitles() {
    auto catalogue = std::dynamic_pointer_cast<PLCatalogViewController>(navigationOf(kCatalogueTab)->topViewController());
    if (!catalogue || !waitUntil([&] { return !catalogue->bookList().empty(); })) return nullptr;
    person->settle(0.5);
    return catalogue;
  }
  static std::shared_ptr<platform::PickerView> findPicker(platform::View& view) {
    if (auto* picker = dynamic_cast<platform::PickerView*>(&view)) {
      return std::static_pointer_cast<platform::PickerView>(picker->shared_from_this());
    }
    for (const auto& sub : view.subviews()) {
      if (auto found = findPicker(*sub)) return found;
    }
    return nullptr;
  }
  // The rows of a picture with dark ink in them.
  static int inkedRows(const platform::Image& image) {
    int rows = 0;
    for (int y = 0; y < image.pixelHeight(); ++y) {
      for (int x = 0; x < image.pixelWidth(); ++x) {
        const platform::Color c = image.colorAt(x, y);
        if (c.alpha > 0.5 && c.red < 0.5) {
          ++rows;
          break;
        }
      }
    }
    return rows;
  }
};

TEST_F(AppLayoutTest, AtRestTheApplicationChangesNothing) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  ASSERT_TRUE(catalogueWithTitles());
  // The covers arrive; then a quarter second passes without any change of the tree. The screens' catalogue
  // calls run on global queues, whose answers reach the screen whenever the machine gets to them: each
  // look waits for those calls to end first, so that quiet is not read while an answer is on its way.
  std::uint64_t last = platform::TreeChanges::count();
  const bool rested = waitUntil([&] {
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    person->settle(0.25);
    const std::uint64_t now = platform::TreeChanges::count();
    const bool still = now == last;
    last = now;
    return still;
  }, 15);
  EXPECT_TRUE(rested) << "every turn of the run loop changed the tree";
  const std::uint64_t settled = platform::TreeChanges::count();
  person->settle(2);
  EXPECT_EQ(platform::TreeChanges::count(), settled) << "two seconds at rest changed the tree";
}

// A second book opened by a link over the first, whose long title leaves its back button "Back": the
// application at rest changes nothing, turn after turn of the run loop.
TEST_F(AppLayoutTest, ABookPageWhoseBackButtonSaysBackIsAtRest) {
  launch();
  ASSERT_TRUE(closeLoginDialog());
  auto navigation = navigationOf(kCatalogueTab);
  ASSERT_TRUE(app::openWebLink("/book/1003"));
  ASSERT_TRUE(waitUntil([&] { return navigation->viewControllers().size() == 2 && person->findByTitle("LISTEN"); }));
  ASSERT_TRUE(app::openWebLink("/book/1001"));
  ASSERT_TRUE(waitUntil([&] { return navigation->viewControllers().size() == 3 && person->findByTitle("LISTEN"); }));
  platform::Button* back = nullptr;
  for (const auto& v : navigation->navigationBar()->subviews()) {
    if (auto* b = dynamic_cast<platform::Button*>(v.get()); b && b->accessibilityLabel() == "Back") back = b;
  }
  ASSERT_TRUE(back);
  ASSERT_TRUE(waitUntil([&] { return back->currentTitle() == "Back"; })) << back->currentTitle();
  // The page's details and covers arrive (late on a loaded machine); then two half seconds in a row pass
  // without any change of the tree, each after the screens' catalogue calls (on global queues) ended.
  std::uint64_t last = platform::TreeChanges::count();
  int quiet = 0;
  const bool rested = waitUntil([&] {
    EXPECT_TRUE(testsupport::runMainLoopUntilGlobalQueuesIdle());
    person->settle(0.5);
    const std::uint64_t now = platform::TreeChanges::count();
    quiet = now == last ? quiet + 1 : 0;
    last = now;
    return quiet >= 2;
  }, 15);
  EXPECT_TRUE(rested) << "every turn of the run loop changed the tree";
  const std::uint64_t settled = platform::TreeChanges::count();
  person->settle(2);
  EXPECT_EQ(platform::TreeChanges::count(), settled) << "two seconds at rest changed the tree";
  EXPECT_EQ(back->currentTitle(), "Back");
}

TEST_F(AppLayoutTest, TheLoginDialogShowsOverTheApplication) {
  launch();
  ASSERT_TRUE(waitUntil([&] { return std::dynamic_pointer_cast<LoginDialogViewController>(tabs()->presentedViewController()) != nullptr; }));
  person->settle(1);
  EXPECT_FALSE(tabs()->view()->isHidden()) << "the application stays shown behind the dialog";
  auto picture = platform::Renderer::renderView(*window, 1);
  ASSERT_TRUE(picture);
  // The tab bar shows through the veil at the bottom: not black.
  const platform::Rect bar = tabs()->tabBar()->convertRectTo(tabs()->tabBar()->bounds(), nullptr);
  const platform::Color behind = picture->colorAt(static_cast<int>(bar.midX()), static_cast<int>(bar.maxY() - 5));
  EXPECT_GT(behind.red + behind.green + behind.blue, 0.9) << behind.red << " " << behind.green << " " << behind.blue;
}

TEST_F(AppLayoutTest, TabsShowTheirImagesAndWholeTitlesTheSelectedOneTinted) {
  recordLoginOfferNow();
  launch();
  const auto& buttons = tabs()->tabBar()->buttons();
  ASSERT_EQ(buttons.size(), 5u);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    const auto& button = buttons[i];
    EXPECT_TRUE(button->currentImage()) << "tab " << i;
    EXPECT_LE(button->imageView()->frame().maxY(), button->titleLabel()->frame().minY()) << "tab " << i;
    EXPECT_GE(button->titleLabel()->frame().width(), button->titleLabel()->intrinsicContentSize().width)
        << button->currentTitle() << " is cut";
    const platform::Color expected = i == tabs()->selectedIndex() ? tabs()->tabBar()->tintColor() : platform::Color::systemGray();
    EXPECT_EQ(button->titleLabel()->textColor(), expected) << "tab " << i;
    EXPECT_EQ(button->imageView()->tintColor(), expected) << "tab " << i;
  }
}

TEST_F(AppLayoutTest, ScrolledRowsStayUnderTheBarWhichThenNamesTheScreen) {
  recordLoginOfferNow();
  launch();
  auto catalogue = catalogueWithTitles();
  ASSERT_TRUE(catalogue);
  platform::NavigationBar* bar = navigationOf(kCatalogueTab)->navigationBar();
  platform::TableView* table = catalogue->tableView();
  // Far enough for the large title (52 points) to go, not past the end of the sample catalogue's rows.
  const double top = table->contentOffset().y;
  table->setContentOffset(platform::Point{0, top + 120});
  person->settle(1);
  ASSERT_GE(table->contentOffset().y - top, 60) << "the list scrolled";
  EXPECT_EQ(bar->titleLabel()->text(), "Titles");
  EXPECT_EQ(bar->titleLabel()->alpha(), 1) << "the collapsed bar shows the screen's title";
  auto picture = platform::Renderer::renderView(*window, 1);
  ASSERT_TRUE(picture);
  const platform::Color ground = bar->backgroundColor().value_or(platform::Color::clear());
  const double barTop = bar->convertRectTo(bar->bounds(), nullptr).minY();
  ASSERT_GT(barTop, 10);
  for (int x = 2; x < 375; x += 11) {
    for (int y = 1; y < static_cast<int>(barTop); y += 5) {
      const platform::Color c = picture->colorAt(x, y);
      ASSERT_NEAR(c.red, ground.red, 0.03) << x << "," << y << ": a row shows above the bar";
      ASSERT_NEAR(c.blue, ground.blue, 0.03) << x << "," << y << ": a row shows above the bar";
    }
  }
}

TEST_F(AppLayoutTest, HintsWrapAndTitlesUseTheRowsWidth) {
  recordLoginOfferNow();
  launch();
  auto catalogue = catalogueWithTitles();
  ASSERT_TRUE(catalogue);
  // A book row without the resume button: its title reaches to the row's edge (less the margin).
  auto cells = catalogue->tableView()->visibleCells();
  ASSERT_FALSE(cells.empty());
  int checked = 0;
  for (const auto& cell : cells) {
    auto book = std::dynamic_pointer_cast<PLBookCell>(cell);
    if (!book || !book->resumeButton.lock() || book->resumeButton.lock()->frame().width() > 0) continue;
    auto title = book->titleLabel.lock();
    ASSERT_TRUE(title);
    EXPECT_GE(title->frame().maxX(), book->contentView()->bounds().width() - 17) << title->text();
    ++checked;
  }
  EXPECT_GT(checked, 0);

  // The search tab's hint, longer than the screen is wide, shows on several lines.
  ASSERT_TRUE(person->tapIdentifier(kTabIdentifierPrefix + std::to_string(kSearchTab)));
  person->settle(1);
  auto search = std::dynamic_pointer_cast<platform::TableViewController>(navigationOf(kSearchTab)->topViewController());
  ASSERT_TRUE(search);
  auto hint = std::dynamic_pointer_cast<platform::Label>(search->tableView()->backgroundView());
  ASSERT_TRUE(hint);
  auto picture = platform::Renderer::renderView(*hint, 1);
  ASSERT_TRUE(picture);
  EXPECT_GT(inkedRows(*picture), 1.5 * hint->font().lineHeight()) << hint->text();
}

TEST_F(AppLayoutTest, TheSpeedPanelSitsBelowTheBarAndTheSleepWheelsClearTheirWords) {
  recordLoginOfferNow();
  launch();
  auto book = firstTitle();
  ASSERT_TRUE(book);
  auto player = environment->player();
  player->playBook(book);
  ASSERT_TRUE(waitUntil([&] { return player->isPlaying() && !tabs()->miniPlayer()->isHidden(); }));
  ASSERT_TRUE(person->tap(*tabs()->miniPlayer()));
  ASSERT_TRUE(waitUntil([&] { return tabs()->presentedViewController() != nullptr; }));
  person->settle(1);
  auto navigation = std::dynamic_pointer_cast<platform::NavigationController>(tabs()->presentedViewController());
  ASSERT_TRUE(navigation);
  auto screen = std::dynamic_pointer_cast<PLPlayViewController>(navigation->topViewController());
  ASSERT_TRUE(screen);
  platform::NavigationBar* bar = navigation->navigationBar();
  const double barBottom = bar->convertRectTo(bar->bounds(), nullptr).maxY();

  // The panel opens by its button, just below the bar, and Escape closes the panel alone.
  auto speedButton = person->findByIdentifier("speedButton");
  ASSERT_TRUE(speedButton);
  const platform::Rect button = speedButton->convertRectTo(speedButton->bounds(), nullptr);
  ASSERT_TRUE(person->tap(*speedButton));
  auto panel = screen->speedSelectViewController();
  ASSERT_TRUE(panel);
  const platform::Rect shown = panel->view()->convertRectTo(panel->view()->bounds(), nullptr);
  EXPECT_GE(shown.minY(), barBottom) << "the panel's top edge is under the bar";
  EXPECT_LE(shown.minY() - button.maxY(), 60) << "the panel opens by its button";
  platform::InputRouter keys(window);
  keys.key(platform::InputRouter::Key::Escape);
  person->settle(1);
  EXPECT_FALSE(screen->speedSelectViewController()) << "Escape closed the panel";
  EXPECT_EQ(tabs()->presentedViewController(), navigation) << "and left the player open";
  ASSERT_TRUE(person->tapIdentifier("speedButton"));
  ASSERT_TRUE(person->tapIdentifier("speedDismiss"));

  ASSERT_TRUE(person->tapIdentifier("timerButton"));
  person->settle(1);
  std::shared_ptr<platform::PickerView> wheels;
  std::shared_ptr<platform::View> minutesWord;
  ASSERT_TRUE(waitUntil([&] {
    wheels = findPicker(*window);
    minutesWord = person->findByLabel("minutes");
    return wheels && minutesWord;
  }));
  const platform::Rect word = minutesWord->convertRectTo(minutesWord->bounds(), nullptr);
  const platform::Rect hoursWord = person->findByLabel("hours")->convertRectTo(person->findByLabel("hours")->bounds(), nullptr);
  for (std::size_t component : {std::size_t{0}, std::size_t{1}}) {
    const std::int64_t row = wheels->selectedRowInComponent(component);
    auto rowView = std::dynamic_pointer_cast<platform::Label>(wheels->viewForRow(static_cast<std::size_t>(row), component));
    ASSERT_TRUE(rowView);
    const platform::Rect at = wheels->convertRectTo(wheels->frameForRowView(row, component, rowView->bounds().size), nullptr);
    // The digits, left in their row view after the blanks before them.
    std::string text = rowView->text();
    const std::size_t lead = text.find_first_not_of(' ');
    const std::string digits = text.substr(lead, text.find_last_not_of(' ') - lead + 1);
    const double start = at.minX() + rowView->font().sizeOfText(text.substr(0, lead)).width;
    const double end = start + rowView->font().sizeOfText(digits).width;
    const platform::Rect after = component == 0 ? hoursWord : word;
    EXPECT_LE(end, after.minX() + 0.5) << "'" << digits << "' runs into the word after it";
  }
}

}  // namespace
}  // namespace maintest
