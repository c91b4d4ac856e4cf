// A screen at rest stays at rest (layout passes that set the same values change nothing, so a window
// shown on the desktop has nothing to draw again), and the bars and wheels place what they show: the tab
// bar's images over their titles in the selected and unselected tints, the navigation bar's small title
// once the large one has scrolled away, and a picker's components at their own widths.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/graphics/context.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/table_view.h"
#include "tests/platform/uikit/kit_fixture.h"

namespace platform {
namespace {

using kittest::KitTest;

constexpr int kRows = 40;

// A list under a large title with a search field that stays while scrolling, as the catalogue has.
class ListScreen : public TableViewController {
 public:
  void viewDidLoad() override {
    setTitle("Titles");
    navigationItem().largeTitleDisplayMode = LargeTitleDisplayMode::Always;
    auto search = std::make_shared<SearchController>();
    navigationItem().searchController = search;
    navigationItem().hidesSearchBarWhenScrolling = false;
  }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return kRows; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath path) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Row");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCellStyle::Subtitle, "Row");
    cell->textLabel()->setText("Book " + std::to_string(path.row));
    cell->detailTextLabel()->setText("An author");
    cell->accessoryType = TableViewCellAccessoryType::DisclosureIndicator;
    return cell;
  }
};

std::shared_ptr<Image> square() {
  return ImageRenderer(Size{25, 25}, 2).image([](GraphicsContext& c) {
    c.setFillColor(Color::black());
    c.fillRect(Rect(0, 0, 25, 25));
  });
}

class StillScreenTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    list = std::make_shared<ListScreen>();
    auto first = std::make_shared<NavigationController>(list);
    first->tabBarItem().title = "Catalog";
    first->tabBarItem().image = square()->withRenderingMode(ImageRenderingMode::AlwaysTemplate);
    auto second = std::make_shared<NavigationController>(std::make_shared<ViewController>());
    second->tabBarItem().title = "Collections";
    second->tabBarItem().image = square()->withRenderingMode(ImageRenderingMode::AlwaysTemplate);
    tabs = std::make_shared<TabBarController>();
    tabs->setViewControllers({first, second});
    window = std::make_shared<Window>();
    window->setRootViewController(tabs);
    window->makeKeyAndVisible();
    settle();
  }
  void TearDown() override {
    window.reset();
    KitTest::TearDown();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      kittest::drain();
      window->layoutIfNeeded();
    }
  }
  std::shared_ptr<ListScreen> list;
  std::shared_ptr<TabBarController> tabs;
  std::shared_ptr<Window> window;
};

TEST_F(StillScreenTest, LayoutPassesOverAScreenAtRestChangeNothing) {
  const std::uint64_t before = TreeChanges::count();
  for (int i = 0; i < 3; ++i) {
    window->setNeedsLayout();
    kittest::drain();
    window->layoutIfNeeded();
  }
  // The window's own mark is the one change a pass over an unchanged tree makes.
  EXPECT_LE(TreeChanges::count() - before, 3u);
  const std::uint64_t settled = TreeChanges::count();
  kittest::drain();
  window->layoutIfNeeded();
  EXPECT_EQ(TreeChanges::count(), settled) << "a pass left something to do for the next one";

  // Setting what a view already shows is no change either.
  auto cell = list->tableView()->cellForRowAtIndexPath(IndexPath{0, 0});
  ASSERT_TRUE(cell);
  cell->textLabel()->setText(cell->textLabel()->text());
  cell->textLabel()->setFont(cell->textLabel()->font());
  cell->textLabel()->setTextColor(cell->textLabel()->textColor());
  cell->setFrame(cell->frame());
  cell->setHidden(false);
  cell->layer()->setOpacity(cell->layer()->opacity());
  auto* button = tabs->tabBar()->buttons().front().get();
  button->setTitle(button->currentTitle());
  button->setImage(button->currentImage());
  EXPECT_EQ(TreeChanges::count(), settled);
  // A new text is one.
  cell->textLabel()->setText("Another book");
  EXPECT_GT(TreeChanges::count(), settled);
}

// A screen pushed over one whose title is too long for its back button: the button says "Back", chosen
// once. The passes after that change nothing, so the run loop's turns lay out nothing more.
TEST_F(StillScreenTest, ABackButtonThatGaveWayToBackLeavesTheWindowAtRest) {
  auto* navigation = list->navigationController();
  ASSERT_TRUE(navigation);
  auto first = std::make_shared<ViewController>();
  first->setTitle("A Book Whose Title Goes On Far Longer Than Any Bar Has Room For");
  auto second = std::make_shared<ViewController>();
  second->setTitle("Another Book With A Long Title Too");
  navigation->pushViewController(first, false);
  navigation->pushViewController(second, false);
  settle();
  NavigationBar* bar = navigation->navigationBar();
  Button* back = nullptr;
  for (const auto& v : bar->subviews()) {
    if (auto* b = dynamic_cast<Button*>(v.get()); b && b->accessibilityLabel() == "Back") back = b;
  }
  ASSERT_TRUE(back);
  ASSERT_EQ(back->currentTitle(), "Back");
  const std::uint64_t settled = TreeChanges::count();
  for (int i = 0; i < 5; ++i) kittest::drain();
  EXPECT_EQ(TreeChanges::count(), settled) << "the run loop laid the window out again with nothing changed";
  EXPECT_EQ(back->currentTitle(), "Back");
}

TEST_F(StillScreenTest, TabsShowTheirImageOverTheTitleInTheSelectedTint) {
  const auto& buttons = tabs->tabBar()->buttons();
  ASSERT_EQ(buttons.size(), 2u);
  for (const auto& b : buttons) {
    auto* tab = dynamic_cast<TabBarButton*>(b.get());
    ASSERT_TRUE(tab);
    const Rect image = tab->imageView()->frame();
    const Rect title = tab->titleLabel()->frame();
    EXPECT_EQ(image.size, (Size{25, 25}));
    EXPECT_NEAR(image.midX(), tab->bounds().midX(), 0.5);
    EXPECT_LE(image.maxY(), title.minY());
    // The whole title fits: "Collections" in a tab of half a phone's width.
    EXPECT_GE(title.width(), tab->titleLabel()->intrinsicContentSize().width) << tab->currentTitle();
  }
  EXPECT_TRUE(buttons[0]->isSelected());
  EXPECT_EQ(buttons[0]->titleLabel()->textColor(), tabs->tabBar()->tintColor());
  EXPECT_EQ(buttons[0]->imageView()->tintColor(), tabs->tabBar()->tintColor());
  EXPECT_EQ(buttons[1]->titleLabel()->textColor(), Color::systemGray());
  EXPECT_EQ(buttons[1]->imageView()->tintColor(), Color::systemGray());

  tabs->userSelectIndex(1);
  settle();
  EXPECT_EQ(buttons[1]->titleLabel()->textColor(), tabs->tabBar()->tintColor());
  EXPECT_EQ(buttons[0]->imageView()->tintColor(), Color::systemGray());
}

TEST_F(StillScreenTest, TheSmallTitleShowsOnceTheLargeOneScrolledAway) {
  auto* navigation = list->navigationController();
  ASSERT_TRUE(navigation);
  NavigationBar* bar = navigation->navigationBar();
  EXPECT_EQ(bar->titleLabel()->alpha(), 0) << "the large title shows at the top";
  TableView* table = list->tableView();
  table->setContentOffset(Point{0, table->minimumContentOffset().y + 200});
  settle();
  EXPECT_EQ(bar->titleLabel()->text(), "Titles");
  EXPECT_EQ(bar->titleLabel()->alpha(), 1) << "the collapsed bar keeps the search field but shows the title";
  // Its background reaches over the status bar's strip above it.
  EXPECT_EQ(bar->backgroundExtension(), bar->frame().minY());
  EXPECT_GT(bar->backgroundExtension(), 0);
  table->setContentOffset(table->minimumContentOffset());
  settle();
  EXPECT_EQ(bar->titleLabel()->alpha(), 0);
}

// Two wheels of 200 and 120 points in a wider picker: side by side, centred together, and row views
// centred in their row at their own size.
class Wheels : public PickerViewDataSource, public PickerViewDelegate {
 public:
  std::size_t numberOfComponentsInPickerView(PickerView&) override { return 2; }
  std::size_t numberOfRowsInComponent(PickerView&, std::size_t c) override { return c == 0 ? 24 : 60; }
  double widthForComponent(PickerView&, std::size_t c) override { return c == 0 ? 200 : 120; }
  std::shared_ptr<View> viewForRow(PickerView&, std::size_t row, std::size_t, std::shared_ptr<View>) override {
    auto label = View::make<Label>(Rect(30, 0, 120, 20));
    label->setText(std::to_string(row));
    return label;
  }
};

TEST_F(StillScreenTest, PickerComponentsTakeTheirOwnWidths) {
  auto wheels = std::make_shared<Wheels>();
  auto picker = View::make<PickerView>(Rect(0, 0, 390, 165));
  picker->setDataSource(wheels);
  picker->setDelegate(wheels);
  picker->selectRow(10, 1);
  EXPECT_EQ(picker->rectForComponent(0), Rect(35, 0, 200, 165));
  EXPECT_EQ(picker->rectForComponent(1), Rect(235, 0, 120, 165));
  EXPECT_TRUE(picker->hasRowViews(1));
  const Rect selected = picker->frameForRowView(10, 1, Size{120, 20});
  EXPECT_EQ(selected, Rect(235, 82.5 - 10, 120, 20));
  EXPECT_EQ(picker->frameForRowView(11, 1, Size{120, 20}).minY(), selected.minY() + 32);
}

}  // namespace
}  // namespace platform
