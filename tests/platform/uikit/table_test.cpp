#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kit_fixture.h"
#include "platform/foundation/exception.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/table_view.h"

namespace platform {
namespace {

using kittest::KitTest;

std::vector<std::string> gLog;
constexpr const char* kCellId = "BookCell";

class BookCell : public TableViewCell {
 public:
  BookCell() : TableViewCell(TableViewCellStyle::Subtitle, kCellId) { ++made; }
  void prepareForReuse() override { ++reused; }
  static inline int made = 0;
  static inline int reused = 0;
};

class ListScreen : public TableViewController {
 public:
  explicit ListScreen(int rows) {
    for (int i = 0; i < rows; ++i) titles.push_back("Book " + std::to_string(i));
  }
  void viewDidLoad() override {
    TableViewController::viewDidLoad();
    gLog.push_back("list.viewDidLoad");
    tableView()->registerCellFactory(kCellId, [] { return std::make_shared<BookCell>(); });
    setTitle("Catalogue");
  }
  void viewWillAppear(bool animated) override {
    TableViewController::viewWillAppear(animated);
    gLog.push_back("list.viewWillAppear");
  }
  void viewDidAppear(bool animated) override {
    TableViewController::viewDidAppear(animated);
    gLog.push_back("list.viewDidAppear");
  }
  void viewWillDisappear(bool) override { gLog.push_back("list.viewWillDisappear"); }
  void viewDidDisappear(bool) override { gLog.push_back("list.viewDidDisappear"); }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return static_cast<std::int64_t>(titles.size()); }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
    auto cell = table.dequeueReusableCell(kCellId, ip);
    cell->textLabel()->setText(titles[static_cast<std::size_t>(ip.row)]);
    return cell;
  }
  void didSelectRowAtIndexPath(TableView&, IndexPath ip) override {
    gLog.push_back("list.didSelect " + std::to_string(ip.row));
    performSegueWithIdentifier("ShowBookDetails", ip);
  }
  void prepareForSegue(StoryboardSegue& segue, const std::any& sender) override {
    gLog.push_back("list.prepareForSegue " + segue.identifier() + " " +
                   std::to_string(std::any_cast<IndexPath>(sender).row));
    segue.destinationViewController()->setTitle(titles[static_cast<std::size_t>(std::any_cast<IndexPath>(sender).row)]);
  }
  bool canEditRowAtIndexPath(TableView&, IndexPath) override { return true; }
  void commitEditingStyle(TableView& table, TableViewCellEditingStyle, IndexPath ip) override {
    titles.erase(titles.begin() + ip.row);
    table.deleteRowsAtIndexPaths({ip});
  }
  bool canMoveRowAtIndexPath(TableView&, IndexPath) override { return true; }
  void moveRowAtIndexPath(TableView&, IndexPath from, IndexPath to) override {
    auto t = titles[static_cast<std::size_t>(from.row)];
    titles.erase(titles.begin() + from.row);
    titles.insert(titles.begin() + to.row, t);
  }
  void scrollViewDidScroll(ScrollView&) override { ++scrolls; }
  std::vector<std::string> titles;
  int scrolls = 0;
};

class Detail : public ViewController {
 public:
  void viewWillAppear(bool) override { gLog.push_back("detail.viewWillAppear"); }
  void viewDidAppear(bool) override { gLog.push_back("detail.viewDidAppear"); }
  void viewWillDisappear(bool) override { gLog.push_back("detail.viewWillDisappear"); }
  void viewDidDisappear(bool) override { gLog.push_back("detail.viewDidDisappear"); }
};

class TableTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    gLog.clear();
    BookCell::made = BookCell::reused = 0;
    window_ = std::make_shared<Window>();
  }
  void TearDown() override {
    window_.reset();
    KitTest::TearDown();
  }
  std::vector<std::string> take() {
    auto out = gLog;
    gLog.clear();
    return out;
  }
  // A list screen in a navigation controller in a tab bar controller, on screen.
  std::shared_ptr<ListScreen> showList(int rows, bool largeTitles = false) {
    auto list = std::make_shared<ListScreen>(rows);
    list->addSegue("ShowBookDetails", SegueKind::Show, [] { return std::make_shared<Detail>(); });
    nav_ = std::make_shared<NavigationController>(list);
    nav_->navigationBar()->setPrefersLargeTitles(largeTitles);
    tab_ = std::make_shared<TabBarController>();
    tab_->setViewControllers({nav_, std::make_shared<ViewController>()});
    window_->setRootViewController(tab_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    return list;
  }
  std::shared_ptr<Window> window_;
  std::shared_ptr<NavigationController> nav_;
  std::shared_ptr<TabBarController> tab_;
};

using Log = std::vector<std::string>;

TEST_F(TableTest, TableScreenTour) {
  auto list = showList(30);
  Person person(window_, clock_);
  EXPECT_EQ(take(), (Log{"list.viewDidLoad", "list.viewWillAppear", "list.viewDidAppear"}));
  ASSERT_NE(person.findByTitle("Catalogue"), nullptr);
  const auto rows = person.visibleRows(*list->tableView());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front(), "Book 0");

  // A tap on a row runs the segue: prepare, then the push with both sides' appearance calls.
  ASSERT_TRUE(person.selectRow(*list->tableView(), {0, 2}));
  EXPECT_EQ(take(), (Log{"list.didSelect 2", "list.prepareForSegue ShowBookDetails 2", "list.viewWillDisappear",
                         "detail.viewWillAppear"}));
  ASSERT_TRUE(person.runUntil([&] { return nav_->topViewController()->appearance() == ViewController::Appearance::Appeared; }));
  EXPECT_EQ(take(), (Log{"list.viewDidDisappear", "detail.viewDidAppear"}));
  EXPECT_NE(person.findByTitle("Book 2"), nullptr);

  // Back pops and reverses the calls; the selection is cleared on return.
  ASSERT_TRUE(person.tapLabel("Back"));
  ASSERT_TRUE(person.runUntil([&] { return nav_->topViewController() == list && list->appearance() == ViewController::Appearance::Appeared; }));
  EXPECT_EQ(take(), (Log{"detail.viewWillDisappear", "list.viewWillAppear", "detail.viewDidDisappear", "list.viewDidAppear"}));
  EXPECT_FALSE(list->tableView()->indexPathForSelectedRow().has_value());

  // A form sheet presents and dismisses with its completion.
  auto editor = std::make_shared<ViewController>();
  editor->setTitle("Editor");
  auto sheet = std::make_shared<NavigationController>(editor);
  sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  bool presented = false, dismissed = false;
  list->presentViewController(sheet, true, [&] { presented = true; });
  ASSERT_TRUE(person.runUntil([&] { return presented; }));
  EXPECT_NE(person.findByTitle("Editor"), nullptr);
  editor->dismissViewControllerAnimated(true, [&] { dismissed = true; });
  ASSERT_TRUE(person.runUntil([&] { return dismissed; }));
  EXPECT_EQ(person.findByTitle("Editor"), nullptr);

  // An alert action runs its handler after the alert closed.
  auto alert = AlertController::make("Can not load book", "Are you connected to the internet?", AlertControllerStyle::Alert);
  bool handled = false;
  alert->addAction(AlertAction::make("OK", AlertActionStyle::Default, [&](AlertAction&) { handled = true; }));
  list->presentViewController(alert, true);
  person.settle();
  ASSERT_NE(person.findByLabel("Are you connected to the internet?"), nullptr);
  ASSERT_TRUE(person.tapAlertAction("OK"));
  ASSERT_TRUE(person.runUntil([&] { return handled; }));
  EXPECT_EQ(list->presentedViewController(), nullptr);
  take();
}

TEST_F(TableTest, TourOnTheRealClock) {
  Clock::setCurrent(nullptr);  // the system clock: transitions take their real time
  auto list = showList(10);
  Person person(window_);
  take();
  ASSERT_TRUE(person.selectRow(*list->tableView(), {0, 4}));
  ASSERT_TRUE(person.runUntil([&] { return nav_->topViewController()->appearance() == ViewController::Appearance::Appeared; }));
  EXPECT_NE(person.findByTitle("Book 4"), nullptr);
  ASSERT_TRUE(person.tapLabel("Back"));
  ASSERT_TRUE(person.runUntil([&] { return list->appearance() == ViewController::Appearance::Appeared; }));
  auto alert = AlertController::make("Pelloran", "Select languages?", AlertControllerStyle::Alert);
  std::string answer;
  alert->addAction(AlertAction::make("Yes", AlertActionStyle::Default, [&](AlertAction& a) { answer = a.title(); }));
  alert->addAction(AlertAction::make("No", AlertActionStyle::Cancel, [&](AlertAction& a) { answer = a.title(); }));
  bool shown = false;
  list->presentViewController(alert, true, [&] { shown = true; });
  ASSERT_TRUE(person.runUntil([&] { return shown; }));
  ASSERT_TRUE(person.tapAlertAction("No"));
  ASSERT_TRUE(person.runUntil([&] { return !answer.empty(); }));
  EXPECT_EQ(answer, "No");
  // A block animation completes after its duration on the real clock too.
  std::optional<bool> finished;
  View::animate(0.05, [&] { list->view()->setAlpha(0.5); }, [&](bool f) { finished = f; });
  ASSERT_TRUE(person.runUntil([&] { return finished.has_value(); }));
  EXPECT_TRUE(*finished);
  take();
}

TEST_F(TableTest, ScrollingAThousandRowsReusesCells) {
  auto list = showList(1000);
  TableView& table = *list->tableView();
  std::size_t mostVisible = 0;
  const double bottom = table.maximumContentOffset().y;
  EXPECT_EQ(table.contentSize().height, 1000 * 44);
  for (double y = table.contentOffset().y; y < bottom; y += 37) {
    table.setContentOffset({0, y});
    mostVisible = std::max(mostVisible, table.visibleCells().size());
  }
  table.setContentOffset({0, bottom});
  mostVisible = std::max(mostVisible, table.visibleCells().size());
  EXPECT_LE(static_cast<std::size_t>(BookCell::made), mostVisible + 1);
  EXPECT_EQ(table.cellsCreated(), static_cast<std::size_t>(BookCell::made));
  EXPECT_GT(BookCell::reused, 900);
  const auto paths = table.indexPathsForVisibleRows();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back().row, 999);
  EXPECT_EQ(table.cellForRowAtIndexPath(paths.back())->textLabel()->text(), "Book 999");
  // The row under a point, and no row past the end.
  EXPECT_EQ(table.indexPathForRowAtPoint({10, 44 * 500 + 1}), (IndexPath{0, 500}));
  EXPECT_FALSE(table.indexPathForRowAtPoint({10, 44 * 1000 + 1}).has_value());
}

// At rest at the end of a long list, the list gets shorter (a reload with fewer rows): the view keeps
// showing the list's end, never an empty stretch past it. A drag past the end keeps its offset until the
// finger lifts.
TEST_F(TableTest, AListThatShrinksUnderItsEndKeepsItsLastRowsInSight) {
  auto list = showList(100);
  TableView& table = *list->tableView();
  table.setContentOffset(table.maximumContentOffset());
  list->titles.resize(30);
  table.reloadData();
  window_->layoutIfNeeded();
  EXPECT_EQ(table.contentOffset().y, table.maximumContentOffset().y);
  const auto paths = table.indexPathsForVisibleRows();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back().row, 29);
  list->titles.resize(3);
  table.reloadData();
  EXPECT_EQ(table.contentOffset().y, table.minimumContentOffset().y) << "three rows fit: the list's top";
  EXPECT_EQ(table.indexPathsForVisibleRows().size(), 3u);
}

TEST_F(TableTest, NavigationBarCollapsesAsTheTableScrollsAndDragsPastTheEnd) {
  auto list = showList(100, true);
  Person person(window_, clock_);
  TableView& table = *list->tableView();
  NavigationBar* bar = nav_->navigationBar();
  EXPECT_TRUE(bar->showsLargeTitle());
  EXPECT_EQ(bar->frame().height(), 96);
  EXPECT_EQ(table.adjustedContentInset().top, 47 + 96);
  // The table rests at its top, under the bar.
  EXPECT_EQ(table.contentOffset().y, -(47 + 96));
  // Scrolling up collapses the large title down to the plain bar.
  ASSERT_TRUE(person.scroll(table, 30));
  EXPECT_LT(bar->frame().height(), 96);
  EXPECT_GE(bar->frame().height(), 44);
  ASSERT_TRUE(person.scroll(table, 200));
  EXPECT_EQ(bar->frame().height(), 44);
  EXPECT_GT(list->scrolls, 0);

  // A search bar added to the item later makes room for itself.
  auto search = std::make_shared<SearchController>();
  list->navigationItem().searchController = search;
  list->navigationItem().hidesSearchBarWhenScrolling = false;
  person.settle(0.1);
  EXPECT_EQ(table.adjustedContentInset().top, 47 + 96 + 52);
  EXPECT_TRUE(person.isVisible(*search->searchBar()));
  // Typing in it survives the bar's layout passes (its views are not taken out and put back).
  ASSERT_TRUE(search->searchBar()->becomeFirstResponder());
  bar->setNeedsLayout();
  bar->layoutIfNeeded();
  person.settle(0.1);
  EXPECT_TRUE(search->searchBar()->isFirstResponder());
  list->navigationItem().searchController = nullptr;
  person.settle(0.1);
  EXPECT_EQ(table.adjustedContentInset().top, 47 + 96);

  // A drag past the end reaches an offset observer; the offset springs back on release.
  double furthest = 0;
  const auto token = table.addOffsetObserver([&](ScrollView& s) { furthest = std::max(furthest, s.contentOffset().y); });
  table.setContentOffset(table.maximumContentOffset());
  ASSERT_TRUE(person.scroll(table, 300));
  EXPECT_GT(furthest, table.maximumContentOffset().y);
  EXPECT_EQ(table.contentOffset().y, table.maximumContentOffset().y);
  table.removeObserver(token);
}

// A finger scrolls the table where it reaches it: a bar laid over the table's lower part (a mini
// player, a tab bar) does not take the drag. A scroll that moves nothing says so.
TEST_F(TableTest, AScrollStartsWhereTheFingerReachesTheTableAndSaysWhetherItMoved) {
  auto list = showList(100);
  Person person(window_, clock_);
  TableView& table = *list->tableView();
  const Rect shown = table.convertRectTo(table.bounds(), nullptr);
  auto cover = View::make<View>(Rect(0, shown.minY() + shown.height() * 0.6, shown.width(), shown.height() * 0.4));
  cover->setBackgroundColor(Color::whiteColor());
  window_->addSubview(cover);
  person.settle(0.1);
  const double top = table.contentOffset().y;
  ASSERT_TRUE(person.scroll(table, 200));
  EXPECT_GT(table.contentOffset().y, top + 100);

  // Nothing left to move: a table whose every part is covered is out of reach.
  cover->setFrame(window_->bounds());
  EXPECT_FALSE(person.scroll(table, 200));
  cover->removeFromSuperview();
  // A table shorter than its screen that does not bounce cannot scroll: the scroll says so.
  auto shortList = showList(2);
  shortList->tableView()->alwaysBounceVertical = false;
  person.settle(0.1);
  EXPECT_FALSE(person.scroll(*shortList->tableView(), 200));
}

TEST_F(TableTest, EditingSelectionAndUpdates) {
  auto list = showList(5);
  Person person(window_, clock_);
  TableView& table = *list->tableView();
  take();
  // Swipe-delete goes through the data source; the table follows and its content size shrinks.
  std::vector<double> heights;
  const auto sizeToken = table.addContentSizeObserver([&](ScrollView& s) { heights.push_back(s.contentSize().height); });
  ASSERT_TRUE(person.deleteRow(table, {0, 1}));
  EXPECT_EQ(table.numberOfRowsInSection(0), 4);
  EXPECT_EQ(heights, (std::vector<double>{4 * 44}));
  table.removeObserver(sizeToken);
  EXPECT_EQ(person.allRows(table), (std::vector<std::string>{"Book 0", "Book 2", "Book 3", "Book 4"}));
  // Moving a row by its handle in editing mode.
  table.setEditing(true);
  ASSERT_TRUE(person.moveRow(table, {0, 0}, {0, 3}));
  table.setEditing(false);
  EXPECT_EQ(person.allRows(table), (std::vector<std::string>{"Book 2", "Book 3", "Book 4", "Book 0"}));
  // Counts that do not add up raise.
  list->titles.push_back("extra");
  EXPECT_THROW(table.deleteRowsAtIndexPaths({{0, 0}}), Exception);
  // Programmatic selection calls no delegate; a person's tap does.
  table.reloadData();
  take();
  table.selectRowAtIndexPath(IndexPath{0, 1}, false, TableViewScrollPosition::None);
  EXPECT_EQ(table.indexPathForSelectedRow(), (IndexPath{0, 1}));
  EXPECT_TRUE(table.cellForRowAtIndexPath({0, 1})->isSelected());
  EXPECT_TRUE(take().empty());
  // Dequeuing an unregistered identifier answers nothing.
  EXPECT_EQ(table.dequeueReusableCellWithIdentifier("Nope"), nullptr);
  // The empty message: a background label and no separators, then back.
  auto label = std::make_shared<Label>();
  label->setText("No books");
  table.setBackgroundView(label);
  table.separatorStyle = TableViewCellSeparatorStyle::None;
  EXPECT_EQ(table.backgroundView(), label);
  table.setBackgroundView(nullptr);
  EXPECT_EQ(label->superview(), nullptr);
}

// A pull past the top starts the refresh: the control's spinner turns in the room the pull opened, which
// stays open until the refresh ends; then the spinner stops and the content slides back.
TEST_F(TableTest, APullToRefreshShowsItsSpinnerUntilTheRefreshEnds) {
  auto list = showList(20);
  Person person(window_, clock_);
  auto refresh = std::make_shared<RefreshControl>();
  int pulls = 0;
  refresh->addTarget(nullptr, [&](Control&, const Event*) { ++pulls; }, ValueChanged);
  list->setRefreshControl(refresh);
  TableView& table = *list->tableView();
  person.settle();
  const double top = table.minimumContentOffset().y;
  EXPECT_TRUE(refresh->subviews().empty() || refresh->subviews().front()->isHidden()) << "no spinner at rest";
  ASSERT_TRUE(person.scroll(table, -300));
  person.settle();
  EXPECT_EQ(pulls, 1);
  ASSERT_TRUE(refresh->isRefreshing());
  ASSERT_EQ(refresh->subviews().size(), 1u);
  auto* spinner = dynamic_cast<ActivityIndicatorView*>(refresh->subviews().front().get());
  ASSERT_TRUE(spinner);
  EXPECT_TRUE(spinner->isAnimating());
  EXPECT_FALSE(spinner->isHidden());
  EXPECT_NEAR(spinner->center().x, refresh->bounds().midX(), 0.5);
  EXPECT_LT(table.contentOffset().y, top) << "the spinner's room stays open";
  EXPECT_GE(table.contentOffset().y, top - refresh->bounds().height());
  refresh->endRefreshing();
  person.settle();
  EXPECT_FALSE(spinner->isAnimating());
  EXPECT_TRUE(spinner->isHidden());
  EXPECT_EQ(table.contentOffset().y, top);
}

TEST_F(TableTest, StaticCellsFromTheInterfaceFile) {
  auto settings = std::make_shared<TableViewController>(TableViewStyle::Grouped);
  auto familyCell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
  familyCell->textLabel()->setText("Family friendly");
  auto familySwitch = std::make_shared<Switch>();
  familySwitch->setAccessibilityIdentifier("familySwitch");
  familyCell->setAccessoryView(familySwitch);
  auto nameCell = std::make_shared<TableViewCell>(TableViewCellStyle::Value1, "");
  nameCell->textLabel()->setText("Display name");
  nameCell->detailTextLabel()->setText("Reader");
  nameCell->accessoryType = TableViewCellAccessoryType::DisclosureIndicator;
  settings->setStaticCells({{familyCell}, {nameCell}});
  window_->setRootViewController(std::make_shared<NavigationController>(settings));
  window_->makeKeyAndVisible();
  Person person(window_, clock_);
  TableView& table = *settings->tableView();
  EXPECT_EQ(table.numberOfSections(), 2);
  EXPECT_EQ(person.allRows(table), (std::vector<std::string>{"Family friendly", "Display name | Reader"}));
  // Grouped sections leave a gap above each section.
  EXPECT_GT(table.rectForRowAtIndexPath({1, 0}).minY(), table.rectForRowAtIndexPath({0, 0}).maxY());
  ASSERT_TRUE(person.tapIdentifier("familySwitch"));
  EXPECT_TRUE(familySwitch->isOn());
}

class AutoCell : public TableViewCell {
 public:
  AutoCell() : TableViewCell(TableViewCellStyle::Default, "Auto") {
    textLabel()->setNumberOfLines(0);
  }
};

class AutoHeights : public TableViewDataSource, public TableViewDelegate {
 public:
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return 3; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
    auto cell = table.dequeueReusableCellWithIdentifier("Auto");
    cell->textLabel()->setText(ip.row == 1 ? std::string(400, 'x') + " " + std::string(400, 'y') : "short");
    return cell;
  }
  std::optional<double> heightForRowAtIndexPath(TableView&, IndexPath) override { return kTableViewAutomaticDimension; }
};

TEST_F(TableTest, AutomaticHeightsComeFromTheShownCells) {
  auto source = std::make_shared<AutoHeights>();
  auto table = std::make_shared<TableView>(Rect(0, 0, 320, 800));
  window_->addSubview(table);
  table->registerCellFactory("Auto", [] { return std::make_shared<AutoCell>(); });
  table->setDataSource(source);
  table->setTableDelegate(source);
  table->reloadData();
  EXPECT_EQ(table->rectForRowAtIndexPath({0, 0}).height(), 44);
  EXPECT_GT(table->rectForRowAtIndexPath({0, 1}).height(), 100);
  EXPECT_EQ(table->rectForRowAtIndexPath({0, 2}).minY(), table->rectForRowAtIndexPath({0, 1}).maxY());
}

// Rows with a button before their name (as a book row's "Resume") and a line under it.
class ResumeRows : public ListScreen {
 public:
  ResumeRows() : ListScreen(3) {}
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath ip) override {
    auto cell = ListScreen::cellForRowAtIndexPath(table, ip);
    if (!cell->contentView()->viewWithTag(kResumeTag)) {
      auto resume = Button::withType(ButtonType::System);
      resume->setTitle("Resume");
      resume->setTag(kResumeTag);
      resume->setFrame(Rect(250, 4, 60, 30));
      cell->contentView()->insertSubview(resume, 0);
    }
    cell->detailTextLabel()->setText("Marcus Aurelius");
    return cell;
  }
  static constexpr std::int64_t kResumeTag = 77;
};

// The right button's menu of a row is titled with the row's name, not with everything the row shows.
// On a tablet it is a popover as large as the menu it shows: no dimmed room under its buttons, in the
// picture as well.
TEST_F(TableTest, ARowsMenuIsTitledWithItsNameAndOnATabletIsAsLargeAsItsButtons) {
  for (const bool tablet : {false, true}) {
    SCOPED_TRACE(tablet ? "tablet" : "phone");
    if (tablet) {
      useTablet(768, 1024);
      window_ = std::make_shared<Window>();
    }
    auto list = std::make_shared<ResumeRows>();
    nav_ = std::make_shared<NavigationController>(list);
    window_->setRootViewController(nav_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    Person person(window_, clock_);
    person.settle();
    TableView& table = *list->tableView();
    ASSERT_TRUE(person.rightClickAt(table.convertPointTo(table.rectForRowAtIndexPath({0, 1}).center(), nullptr)));
    ASSERT_TRUE(person.runUntil([&] { return person.topAlert() != nullptr; }));
    person.settle();
    auto sheet = person.topAlert();
    EXPECT_EQ(sheet->alertTitle(), "Book 1");
    if (tablet) {
      EXPECT_EQ(sheet->modalPresentationStyle(), ModalPresentationStyle::Popover);
      const Rect shown = sheet->view()->convertRectTo(sheet->view()->bounds(), nullptr);
      auto cancel = sheet->buttonForAction(sheet->cancellingAction().get());
      ASSERT_TRUE(cancel);
      const Rect lastButton = cancel->convertRectTo(cancel->bounds(), nullptr);
      EXPECT_NEAR(shown.maxY(), lastButton.maxY(), 0.5) << "the popover ends with its last button";
      EXPECT_LT(shown.height(), 200);
      // The picture: right under the popover's last button is the dimmed screen, not a dark part of it.
      auto picture = Renderer::renderView(*window_, 1);
      const Color inside = picture->colorAt(static_cast<int>(shown.midX()), static_cast<int>(lastButton.maxY()) - 2);
      const int underY = static_cast<int>(shown.maxY()) + 30;
      const Color below = picture->colorAt(static_cast<int>(shown.midX()), underY);
      const Color beside = picture->colorAt(5, underY);
      EXPECT_GT(inside.red, 0.8) << "the menu's own light panel";
      EXPECT_NEAR(below.red, beside.red, 0.02) << "under the menu the dimmed screen, as beside it: no dark empty panel";
    }
    person.pressKey(DesktopInput::Key::Escape);
    ASSERT_TRUE(person.runUntil([&] { return !person.topAlert(); }));
    EXPECT_EQ(list->titles.size(), 3u) << "Escape deleted nothing";
  }
}

}  // namespace
}  // namespace platform
