// The keys alone, through the window's own input translation: Tab and Shift+Tab walk every control of
// the front-most screen in reading order (and only the alert's while one is up), a ring shows where,
// Return and Space act on the ringed control and the arrows move within a list, a segment set and a
// slider; a click takes the ring away. A click beside a popover or a row's menu closes it as Escape
// does, and reaches nothing under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/uikit/alert.h"
#include "platform/uikit/clipboard.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/focus.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/search_controller.h"
#include "platform/uikit/table_view.h"
#include "tests/platform/uikit/kit_fixture.h"

namespace platform {
namespace {

using kittest::KitTest;
using Key = DesktopInput::Key;

// A form over a list: a field and its button on one line, a switch and a segment set on the next, a
// slider, then a table of rows; besides them controls the keys must pass by (hidden, disabled, one
// nobody listens to).
class FormScreen : public ViewController, public TableViewDataSource, public TableViewDelegate {
 public:
  void viewDidLoad() override {
    setTitle("Form");
    navigationItem().setRightBarButtonItem(BarButtonItem::withTitle("Add", BarButtonItemStyle::Plain, [this](BarButtonItem&) { ++adds; }));
    navigationItem().rightBarButtonItem()->setAccessibilityIdentifier("add");
    auto root = view();
    root->setBackgroundColor(Color::white(1));
    field = View::make<TextField>(Rect(20, 120, 200, 34));
    field->setAccessibilityIdentifier("field");
    go = View::make<Button>(ButtonType::System, Rect(240, 120, 100, 34));
    go->setTitle("Go");
    go->setAccessibilityIdentifier("go");
    go->addTarget(this, [this](Control&, const Event*) { ++goes; }, TouchUpInside);
    toggle = View::make<Switch>(Rect(20, 180, 51, 31));
    toggle->setAccessibilityIdentifier("switch");
    toggle->addTarget(this, [this](Control&, const Event*) { ++toggles; }, ValueChanged);
    segments = View::make<SegmentedControl>(std::vector<std::string>{"A", "B", "C"});
    segments->setFrame(Rect(100, 180, 240, 32));
    segments->setSelectedSegmentIndex(0);
    segments->setAccessibilityIdentifier("segments");
    segments->addTarget(this, [this](Control&, const Event*) { ++segmentChanges; }, ValueChanged);
    slider = View::make<Slider>(Rect(20, 230, 300, 31));
    slider->setAccessibilityIdentifier("slider");
    auto hidden = View::make<Button>(ButtonType::System, Rect(20, 270, 80, 20));
    hidden->addTarget(this, [](Control&, const Event*) {}, TouchUpInside);
    hidden->setHidden(true);
    auto disabled = View::make<Button>(ButtonType::System, Rect(120, 270, 80, 20));
    disabled->addTarget(this, [](Control&, const Event*) {}, TouchUpInside);
    disabled->setEnabled(false);
    auto silent = View::make<Button>(ButtonType::System, Rect(220, 270, 80, 20));
    silent->setTitle("Nobody listens");
    table = View::make<TableView>(Rect(0, 300, 390, 400));
    table->setAccessibilityIdentifier("table");
    table->registerCellFactory("row", [] { return std::make_shared<TableViewCell>(TableViewCellStyle::Default, "row"); });
    for (const auto& v : std::vector<std::shared_ptr<View>>{field, go, toggle, segments, slider, hidden, disabled, silent, table}) {
      root->addSubview(v);
    }
  }
  void viewWillAppear(bool animated) override {
    ViewController::viewWillAppear(animated);
    auto self = std::dynamic_pointer_cast<FormScreen>(shared_from_this());
    table->setDataSource(self);
    table->setTableDelegate(self);
  }
  std::int64_t numberOfRowsInSection(TableView&, std::int64_t) override { return 40; }
  std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& t, IndexPath ip) override {
    auto cell = t.dequeueReusableCell("row", ip);
    cell->textLabel()->setText("Row " + std::to_string(ip.row));
    return cell;
  }
  void didSelectRowAtIndexPath(TableView&, IndexPath ip) override { chosen.push_back(ip.row); }
  bool canEditRowAtIndexPath(TableView&, IndexPath) override { return true; }
  void commitEditingStyle(TableView&, TableViewCellEditingStyle, IndexPath ip) override {
    ++deletes;
    deleted.push_back(ip.row);
  }
  // The rows' menus offer an action of the screen's own before Delete.
  std::vector<TableRowAction> menuActionsForRowAtIndexPath(TableView&, IndexPath ip) override {
    return {{"Mark", [this, ip] { marked.push_back(ip.row); }}};
  }

  std::shared_ptr<TextField> field;
  std::shared_ptr<Button> go;
  std::shared_ptr<Switch> toggle;
  std::shared_ptr<SegmentedControl> segments;
  std::shared_ptr<Slider> slider;
  std::shared_ptr<TableView> table;
  int adds = 0, goes = 0, toggles = 0, segmentChanges = 0, deletes = 0;
  std::vector<std::int64_t> chosen, deleted, marked;
};

class KeysTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    FocusRing::hide();
  }
  void TearDown() override {
    FocusRing::hide();
    person_.reset();
    window_.reset();
    KitTest::TearDown();
  }
  std::shared_ptr<FormScreen> show() {
    window_ = std::make_shared<Window>();
    auto form = std::make_shared<FormScreen>();
    auto nav = std::make_shared<NavigationController>(form);
    nav->tabBarItem().title = "Form";
    nav->tabBarItem().accessibilityIdentifier = "tab0";
    auto other = std::make_shared<ViewController>();
    other->tabBarItem().title = "Other";
    other->tabBarItem().accessibilityIdentifier = "tab1";
    tabs_ = std::make_shared<TabBarController>();
    tabs_->setViewControllers({nav, other});
    window_->setRootViewController(tabs_);
    window_->makeKeyAndVisible();
    window_->layoutIfNeeded();
    person_ = std::make_unique<Person>(window_, clock_);
    person_->settle();
    return form;
  }
  // The name of what has the ring: its identifier, else its label.
  static std::string ringed() {
    View* owner = FocusRing::owner();
    if (!owner) return "(none)";
    return owner->accessibilityIdentifier().empty() ? owner->accessibilityLabel() : owner->accessibilityIdentifier();
  }
  std::vector<std::string> walk(int presses, bool backwards) {
    std::vector<std::string> seen;
    for (int i = 0; i < presses; ++i) {
      person_->pressKey(Key::Tab, {.shift = backwards});
      seen.push_back(ringed());
    }
    return seen;
  }
  // Pixels of the ring's colour in a rectangle of the window's picture (one pixel a point).
  int ringPixels(const Rect& r) {
    auto picture = Renderer::renderView(*window_, 1);
    const Color ring = FocusRing::color();
    int n = 0;
    for (int y = static_cast<int>(r.minY()); y < static_cast<int>(r.maxY()); ++y) {
      for (int x = static_cast<int>(r.minX()); x < static_cast<int>(r.maxX()); ++x) {
        const Color c = picture->colorAt(x, y);
        if (std::abs(c.red - ring.red) < 0.05 && std::abs(c.green - ring.green) < 0.05 && std::abs(c.blue - ring.blue) < 0.05) ++n;
      }
    }
    return n;
  }
  std::shared_ptr<Window> window_;
  std::shared_ptr<TabBarController> tabs_;
  std::unique_ptr<Person> person_;
};

// Tab goes through every control once in reading order (the bar's button, the field and its button on
// their line, the switch and the segments on theirs, the slider, the list, the tabs) and comes round;
// Shift+Tab goes the same way back. Hidden, disabled and unheard buttons are passed by.
TEST_F(KeysTest, TabWalksEveryControlInReadingOrderAndShiftTabWalksBack) {
  show();
  const std::vector<std::string> order{"add", "field", "go", "switch", "segments", "slider", "table", "tab0", "tab1"};
  std::vector<std::string> expected = order;
  expected.push_back(order.front());
  EXPECT_EQ(walk(static_cast<int>(order.size()) + 1, false), expected);
  // From the bar's button back round: the last tab first.
  std::vector<std::string> back(order.rbegin(), order.rend());
  EXPECT_EQ(walk(static_cast<int>(order.size()), true), back);
}

// What has the ring takes the keys: typing goes to the field reached by Tab and stops once Tab leaves
// it; Return and Space press the button, turn the switch, choose the ringed row; Left and Right choose
// the segment beside (and stay at the end of the set), move the slider; Up and Down move the ring along
// the rows, bringing them into sight, and the ring follows the row's cell.
TEST_F(KeysTest, ReturnSpaceAndTheArrowsActOnTheRingedControl) {
  auto form = show();
  person_->pressKey(Key::Tab);
  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "field");
  ASSERT_TRUE(form->field->isFirstResponder());
  ASSERT_TRUE(person_->type("ab"));
  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "go");
  EXPECT_FALSE(form->field->isFirstResponder()) << "the field gave the keys up";
  person_->pressKey(Key::Return);
  person_->pressKey(Key::Space);
  EXPECT_EQ(form->goes, 2);
  EXPECT_EQ(form->field->text(), "ab") << "the Space pressed Go, typed nothing";

  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "switch");
  person_->pressKey(Key::Space);
  EXPECT_TRUE(form->toggle->isOn());
  person_->pressKey(Key::Return);
  EXPECT_FALSE(form->toggle->isOn());
  EXPECT_EQ(form->toggles, 2);

  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "segments");
  person_->pressKey(Key::Right);
  person_->pressKey(Key::Right);
  person_->pressKey(Key::Right);
  EXPECT_EQ(form->segments->selectedSegmentIndex(), 2);
  EXPECT_EQ(form->segmentChanges, 2) << "past the last segment nothing changes";
  person_->pressKey(Key::Left);
  EXPECT_EQ(form->segments->selectedSegmentIndex(), 1);

  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "slider");
  person_->pressKey(Key::Right);
  person_->pressKey(Key::Right);
  EXPECT_NEAR(form->slider->value(), 0.1, 1e-9);
  person_->pressKey(Key::Left);
  EXPECT_NEAR(form->slider->value(), 0.05, 1e-9);

  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "table");
  TableView& table = *form->table;
  EXPECT_EQ(FocusRing::around(), table.cellForRowAtIndexPath({0, 0}).get()) << "the ring goes around the first row";
  person_->pressKey(Key::Down);
  person_->pressKey(Key::Return);
  EXPECT_EQ(form->chosen, (std::vector<std::int64_t>{1}));
  for (int i = 0; i < 20; ++i) person_->pressKey(Key::Down);
  EXPECT_EQ(table.keyRow(), (IndexPath{0, 21}));
  auto cell = table.cellForRowAtIndexPath({0, 21});
  ASSERT_TRUE(cell) << "the key row was brought into sight";
  EXPECT_EQ(FocusRing::around(), cell.get()) << "the ring follows the row to its cell";
  person_->pressKey(Key::Space);
  EXPECT_EQ(form->chosen, (std::vector<std::int64_t>{1, 21}));
  person_->pressKey(Key::Up);
  EXPECT_EQ(table.keyRow(), (IndexPath{0, 20}));

  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "tab0");
  person_->pressKey(Key::Tab);
  person_->pressKey(Key::Return);
  EXPECT_EQ(tabs_->selectedIndex(), 1u) << "Return on the second tab chose it";
}

// The keys act on the row the ring is on, not on the one chosen by a click before nor the one under the
// pointer: Delete deletes it; the menu key opens its menu (the screen's own action, Delete, Cancel),
// whose actions Tab reaches and Return runs. Without the ring (after a click) Delete over the list goes
// back to its selected row and the menu key does nothing.
TEST_F(KeysTest, DeleteAndTheMenuKeyActOnTheRingedRow) {
  auto form = show();
  TableView& table = *form->table;
  const auto rowPoint = [&](std::int64_t row) { return table.convertPointTo(table.rectForRowAtIndexPath({0, row}).center(), nullptr); };
  ASSERT_TRUE(person_->tapAt(rowPoint(5)));
  ASSERT_EQ(table.indexPathForSelectedRow(), (IndexPath{0, 5}));
  for (int i = 0; i < 12 && ringed() != "table"; ++i) person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "table");
  person_->pressKey(Key::Down);
  person_->pressKey(Key::Down);
  ASSERT_EQ(table.keyRow(), (IndexPath{0, 2}));
  person_->hover(rowPoint(7));
  person_->pressKey(Key::Delete);
  EXPECT_EQ(form->deleted, (std::vector<std::int64_t>{2})) << "the ringed row, not the selected (5) nor the hovered (7)";
  EXPECT_EQ(ringed(), "table") << "the ring stays on the list";

  person_->pressKey(Key::Down);
  person_->pressKey(Key::Menu);
  ASSERT_TRUE(person_->runUntil([&] { return person_->topAlert() != nullptr; }));
  person_->settle();
  auto menu = person_->topAlert();
  std::vector<std::string> titles;
  for (const auto& action : menu->actions()) titles.push_back(action->title());
  EXPECT_EQ(titles, (std::vector<std::string>{"Mark", "Delete", "Cancel"}));
  for (int i = 0; i < 6 && ringed() != "Mark"; ++i) person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "Mark");
  person_->pressKey(Key::Return);
  ASSERT_TRUE(person_->runUntil([&] { return !person_->topAlert() && form->marked.size() == 1; }));
  EXPECT_EQ(form->marked, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(form->deleted.size(), 1u);

  // A click takes the ring away: Delete takes the selected row again, the menu key opens nothing.
  person_->settle();
  ASSERT_TRUE(person_->tapAt(form->go->convertPointTo(form->go->bounds().center(), nullptr)));
  ASSERT_EQ(ringed(), "(none)");
  person_->pressKey(Key::Menu);
  person_->settle();
  EXPECT_FALSE(person_->topAlert());
  person_->hover(rowPoint(7));
  person_->pressKey(Key::Delete);
  EXPECT_EQ(form->deleted, (std::vector<std::int64_t>{2, 5}));
}

// The ring shows in the window's picture around the control that has the keys, and goes at a click.
TEST_F(KeysTest, TheRingShowsAroundTheControlAndAClickTakesItAway) {
  auto form = show();
  // Each control with the room its ring takes around it.
  const double room = FocusRing::kOutset + 2;
  const Rect go = form->go->convertRectTo(form->go->bounds(), nullptr).insetBy(-room, -room);
  const Rect field = form->field->convertRectTo(form->field->bounds(), nullptr).insetBy(-room, -room);
  EXPECT_EQ(ringPixels(go), 0);
  for (int i = 0; i < 3; ++i) person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "go");
  EXPECT_GT(ringPixels(go), 2 * static_cast<int>(go.width() + go.height())) << "a ring all round Go";
  EXPECT_EQ(ringPixels(field), 0) << "none around the field left";
  ASSERT_TRUE(person_->tapAt({200, 280}));
  EXPECT_EQ(FocusRing::owner(), nullptr);
  EXPECT_EQ(ringPixels(go), 0);
  // With no ring, Return and Space go where they went before: nothing here presses Go.
  person_->pressKey(Key::Return);
  EXPECT_EQ(form->goes, 0);
}

// While an alert is up the keys walk its controls alone (its field, then its buttons top to bottom,
// Cancel last as it is shown), and Return presses the ringed button, not only the default one.
TEST_F(KeysTest, AnAlertsControlsAloneWhileItIsUp) {
  auto form = show();
  std::string ran;
  auto alert = AlertController::make("Rename", "", AlertControllerStyle::Alert);
  alert->addTextField([](TextField& f) { f.setAccessibilityIdentifier("alertField"); });
  alert->addAction(AlertAction::make("Cancel", AlertActionStyle::Cancel, [&](AlertAction&) { ran = "Cancel"; }));
  alert->addAction(AlertAction::make("Save", AlertActionStyle::Default, [&](AlertAction&) { ran = "Save"; }));
  form->presentViewController(alert, true);
  person_->settle();
  EXPECT_EQ(walk(4, false), (std::vector<std::string>{"alertField", "Save", "Cancel", "alertField"}));
  person_->pressKey(Key::Tab);
  person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "Cancel");
  person_->pressKey(Key::Return);
  ASSERT_TRUE(person_->runUntil([&] { return !person_->topAlert(); }));
  EXPECT_EQ(ran, "Cancel") << "Return pressed the ringed button, not the default one";
  EXPECT_EQ(form->goes, 0);
}

// A click beside a row's menu (a popover on a tablet, a sheet on a phone) or beside a popover closes it
// as Escape does (the menu's Cancel: nothing deleted) and reaches nothing under it; a click inside the
// menu's panel off its buttons leaves it up.
TEST_F(KeysTest, AClickBesideAPopoverOrARowMenuClosesItAsEscapeDoes) {
  for (const bool tablet : {false, true}) {
    SCOPED_TRACE(tablet ? "tablet" : "phone");
    if (tablet) useTablet(768, 1024);
    auto form = show();
    TableView& table = *form->table;
    const Point row = table.convertPointTo(table.rectForRowAtIndexPath({0, 2}).center(), nullptr);
    ASSERT_TRUE(person_->rightClickAt(row));
    ASSERT_TRUE(person_->runUntil([&] { return person_->topAlert() != nullptr; }));
    person_->settle();
    auto menu = person_->topAlert();
    const Rect panel = menu->panelView()->convertRectTo(menu->panelView()->bounds(), nullptr);
    // Inside the panel, on its title: the menu stays.
    ASSERT_TRUE(person_->tapAt({panel.midX(), panel.minY() + 6}));
    person_->settle();
    EXPECT_EQ(person_->topAlert(), menu);
    // Beside it, over Go: the menu goes, Go is not pressed.
    const Point go = form->go->convertPointTo(form->go->bounds().center(), nullptr);
    ASSERT_FALSE(panel.contains(go));
    ASSERT_TRUE(person_->tapAt(go));
    ASSERT_TRUE(person_->runUntil([&] { return !person_->topAlert(); }));
    EXPECT_EQ(form->deletes, 0);
    EXPECT_EQ(form->goes, 0) << "the click that closed the menu reached nothing under it";
    person_->settle();
    ASSERT_TRUE(person_->tapAt(go));
    EXPECT_EQ(form->goes, 1) << "the next click does";

    if (tablet) {
      // A popover of another kind (a panel of choices pointing at Go).
      auto popover = std::make_shared<ViewController>();
      popover->setModalPresentationStyle(ModalPresentationStyle::Popover);
      popover->setPreferredContentSize({200, 150});
      popover->popoverPresentationController()->sourceView = form->go;
      popover->popoverPresentationController()->sourceRect = form->go->bounds();
      form->presentViewController(popover, true);
      ASSERT_TRUE(person_->runUntil([&] { return form->presentedViewController() == popover; }));
      person_->settle();
      const Rect shown = popover->view()->convertRectTo(popover->view()->bounds(), nullptr);
      ASSERT_TRUE(person_->tapAt(shown.center()));
      person_->settle();
      EXPECT_EQ(form->presentedViewController(), popover) << "a click inside leaves it up";
      ASSERT_TRUE(person_->tapAt({20, 900}));
      ASSERT_TRUE(person_->runUntil([&] { return form->presentedViewController() == nullptr; }));
    }
    FocusRing::hide();
    person_.reset();
    window_.reset();
  }
}

// A panel over the screen (a backdrop that closes it on a click beside it, the panel in front) has the
// keys alone: Tab walks its buttons and comes round, never reaching the bar's button, the form or the
// tabs behind; Return presses the ringed one of its buttons; typing reaches no field behind it.
TEST_F(KeysTest, APanelOverTheScreenHasTheKeysAlone) {
  auto form = show();
  ASSERT_TRUE(person_->typeInto(*form->field, "ab"));
  auto root = form->view();
  auto backdrop = View::make<PanelBackdrop>(root->bounds());
  int closes = 0;
  backdrop->addTarget(nullptr, [&](Control&, const Event*) { ++closes; }, TouchUpInside);
  root->addSubview(backdrop);
  auto panel = View::make(Rect(40, 300, 300, 100));
  panel->setBackgroundColor(Color::white(1));
  std::vector<std::string> pressed;
  for (const char* name : {"slow", "fast"}) {
    auto button = View::make<Button>(ButtonType::System, Rect(name[0] == 's' ? 20 : 160, 30, 120, 40));
    button->setTitle(name);
    button->setAccessibilityIdentifier(name);
    button->addTarget(nullptr, [&pressed, name](Control&, const Event*) { pressed.push_back(name); }, TouchUpInside);
    panel->addSubview(button);
  }
  root->addSubview(panel);
  person_->settle();
  (void)person_->type("z");
  EXPECT_EQ(form->field->text(), "ab") << "the field behind the panel types nothing";
  EXPECT_EQ(walk(3, false), (std::vector<std::string>{"slow", "fast", "slow"}));
  EXPECT_EQ(walk(2, true), (std::vector<std::string>{"fast", "slow"}));
  person_->pressKey(Key::Tab);
  person_->pressKey(Key::Return);
  EXPECT_EQ(pressed, (std::vector<std::string>{"fast"}));
  EXPECT_EQ(form->goes + form->adds, 0);
  person_->pressKey(Key::Escape);
  EXPECT_EQ(closes, 1) << "Escape closes the panel";
}

// A screen presented over a search being typed in has the keys: Escape closes it and leaves the search
// as it was; a paste goes nowhere behind it; once it is gone the search has them again.
TEST_F(KeysTest, APresentedScreenOverASearchHasTheKeys) {
  auto form = show();
  auto bar = std::make_shared<SearchBar>();
  bar->setFrame(Rect(0, 400, 390, 56));
  bar->setAccessibilityIdentifier("search");
  form->view()->addSubview(bar);
  person_->settle();
  ASSERT_TRUE(person_->typeInto(*bar, "tolstoy"));
  auto sheet = std::make_shared<ViewController>();
  sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  form->presentViewController(sheet, true);
  ASSERT_TRUE(person_->runUntil([&] { return form->presentedViewController() == sheet; }));
  person_->settle();
  Clipboard::general().setText("pasted");
  person_->pressKey(Key::Paste);
  EXPECT_EQ(bar->text(), "tolstoy") << "the paste went behind the sheet";
  person_->pressKey(Key::Escape);
  ASSERT_TRUE(person_->runUntil([&] { return form->presentedViewController() == nullptr; }));
  person_->settle();
  EXPECT_EQ(bar->text(), "tolstoy") << "Escape closed the sheet, not the search behind it";
  person_->pressKey(Key::Escape);
  EXPECT_EQ(bar->text(), "") << "back in front, the search takes Escape";
}

// A label that opens something on a tap (a link) is a stop: Tab reaches it in its place and Return and
// Space follow it.
TEST_F(KeysTest, ALinkIsAStopAndReturnFollowsIt) {
  auto form = show();
  auto link = View::make<Label>(Rect(20, 150, 150, 20));
  link->setText("An author");
  link->setAccessibilityIdentifier("link");
  link->setUserInteractionEnabled(true);
  int follows = 0;
  link->addGestureRecognizer(std::make_shared<TapGestureRecognizer>([&](GestureRecognizer&) { ++follows; }));
  form->view()->addSubview(link);
  person_->settle();
  EXPECT_EQ(walk(4, false), (std::vector<std::string>{"add", "field", "go", "link"}));
  person_->pressKey(Key::Return);
  person_->pressKey(Key::Space);
  EXPECT_EQ(follows, 2);
}

// The ring follows its control: a search field that narrows as its Cancel appears is ringed at its new
// width. Tab from the field goes past the Cancel that leaves with the typing, to the next stop that
// stays; Shift+Tab comes back to the field. A button that another view covers (a bar standing over the
// list) is no stop.
TEST_F(KeysTest, TheRingFollowsItsControlAndPassesByWhatHidesOrIsCovered) {
  auto form = show();
  auto bar = std::make_shared<SearchBar>();
  bar->setFrame(Rect(0, 262, 390, 38));
  form->view()->addSubview(bar);
  auto covered = View::make<Button>(ButtonType::System, Rect(20, 640, 200, 40));
  covered->setTitle("Covered");
  covered->setAccessibilityIdentifier("covered");
  covered->addTarget(nullptr, [](Control&, const Event*) {}, TouchUpInside);
  form->view()->addSubview(covered);
  auto cover = View::make(Rect(0, 630, 390, 60));
  cover->setBackgroundColor(Color::white(0.9));
  form->view()->addSubview(cover);
  person_->settle();
  TextField& field = *bar->searchTextField();
  field.setAccessibilityIdentifier("searchField");
  const double wide = field.bounds().width();
  for (int i = 0; i < 12 && ringed() != "searchField"; ++i) person_->pressKey(Key::Tab);
  ASSERT_EQ(ringed(), "searchField");
  person_->settle();
  ASSERT_LT(field.bounds().width(), wide) << "the field narrowed for its Cancel";
  Layer* ring = nullptr;
  for (const auto& l : field.layer()->sublayers()) {
    if (l->name() == "focusRing") ring = l.get();
  }
  ASSERT_TRUE(ring);
  EXPECT_EQ(ring->frame(), field.bounds().insetBy(-FocusRing::kOutset, -FocusRing::kOutset));
  person_->pressKey(Key::Tab);
  person_->settle();
  EXPECT_EQ(ringed(), "table") << "past the Cancel that left with the typing";
  ASSERT_TRUE(FocusRing::around());
  EXPECT_TRUE(person_->isVisible(*FocusRing::around()));
  person_->pressKey(Key::Tab, {.shift = true});
  EXPECT_EQ(ringed(), "searchField");
  std::vector<std::string> all = walk(12, false);
  EXPECT_EQ(std::count(all.begin(), all.end(), "covered"), 0) << "the covered button is no stop";
}

}  // namespace
}  // namespace platform
