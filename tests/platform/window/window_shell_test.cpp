// The window on a real X server: the test starts Xvfb as a child process (display number through
// -displayfd), drives the shell with synthetic SDL events and compares the window's pixels with the PNG
// renderer's. Also the run without a display, as a child process of this program.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/graphics/image_codec.h"
#include "platform/system/device.h"
#include "platform/uikit/alert.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/table_view.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/person.h"
#include "platform/uikit/renderer.h"
#include "platform/window/window_shell.h"
#include "tests/support/spawn.h"
#include "tests/support/x_session.h"

extern char** environ;

namespace {

constexpr const char* kNoDisplayChildFlag = "--run-without-display";
constexpr const char* kNamedDisplayChildFlag = "--run-on-the-named-display";

void pauseLeakChecks(bool pause) {
#if defined(__SANITIZE_ADDRESS__)
  pause ? __lsan_disable() : __lsan_enable();
#else
  (void)pause;
#endif
}

class ScreenController : public platform::ViewController {
 public:
  std::shared_ptr<platform::Button> button;
  std::shared_ptr<platform::ScrollView> scroll;
  std::shared_ptr<platform::TextField> field;
  void viewDidLoad() override {
    using namespace platform;
    setTitle("Window");
    view()->setBackgroundColor(Color::whiteColor());
    button = Button::withType(ButtonType::System);
    button->setTitle("Play");
    button->setFrame(Rect(20, 120, 120, 44));
    view()->addSubview(button);
    field = View::make<TextField>(Rect(20, 200, 300, 36));
    field->setAccessibilityIdentifier("field");
    view()->addSubview(field);
    scroll = View::make<ScrollView>(Rect(0, 300, 375, 200));
    scroll->setContentSize(Size{375, 400});
    for (int i = 0; i < 8; ++i) {
      auto row = View::make<Label>(Rect(16, i * 50.0, 343, 50));
      row->setText("Row " + std::to_string(i));
      scroll->addSubview(row);
    }
    view()->addSubview(scroll);
  }
};

// A shell on an X server of the test's own, showing the screen above in a navigation controller at one
// pixel per point.
class ShellOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    platform::ShellOptions options;
    options.pixelScale = 1;
    platform::WindowShell::configureDevice(options);
    // SDL's video system opens the desktop bus and input-method modules that it keeps (and partly
    // unloads) for the life of the process; their buffers are not this program's to free. The renderer's
    // own allocations are leak-checked by its tests.
    pauseLeakChecks(true);
    shell_ = std::make_unique<platform::WindowShell>(options);
    std::string why;
    ASSERT_TRUE(shell_->open(&why)) << why;
    screen = std::make_shared<ScreenController>();
    nav = std::make_shared<platform::NavigationController>(screen);
    window = std::make_shared<platform::Window>(platform::Rect(0, 0, 375, 812));
    window->setRootViewController(nav);
    shell_->show(window);
    ASSERT_TRUE(shell_->turnUntil([&] { return screen->isViewLoaded(); }, 60));
  }
  void TearDown() override {
    window.reset();
    nav.reset();
    screen.reset();
    shell_.reset();
    pauseLeakChecks(false);
    unsetenv("DISPLAY");
  }

  xsession::VirtualDisplay display_;
  std::unique_ptr<platform::WindowShell> shell_;
  platform::WindowShell& shell() { return *shell_; }
  // The screen pushed onto the navigation stack, once its view is in the window.
  bool pushShown(const std::shared_ptr<platform::ViewController>& screen) {
    nav->pushViewController(screen, false);
    return shell_->turnUntil([&] { return screen->isViewLoaded() && screen->view()->window(); }, 60);
  }
  std::shared_ptr<ScreenController> screen;
  std::shared_ptr<platform::NavigationController> nav;
  std::shared_ptr<platform::Window> window;
};

TEST_F(ShellOnXvfb, RealWindowUnderXvfb) {
  using namespace platform;
  {
    WindowShell& shell = this->shell();

    int taps = 0;
    screen->button->addTarget(nullptr, [&](Control&, const Event*) { ++taps; }, TouchUpInside);
    const Point centre = screen->button->convertPointTo(screen->button->bounds().center(), nullptr);
    shell.pushMouseButton(centre, true);
    shell.pushMouseButton(centre, false);
    EXPECT_TRUE(shell.turnUntil([&] { return taps == 1; }, 60));

    double largest = 0;
    screen->scroll->addOffsetObserver([&](ScrollView& s) { largest = std::max(largest, s.contentOffset().y); });
    for (int i = 0; i < 8; ++i) shell.pushWheel(Point{187, 400}, -1);
    EXPECT_TRUE(shell.turnUntil([&] { return largest > 200; }, 60)) << largest;  // past the end (200)
    EXPECT_TRUE(shell.turnUntil([&] { return !screen->scroll->isDragging(); }, 60));

    // A person holding the phone, through the desktop: taps and typing travel as SDL events.
    Person person(window);
    person.setDevice(shell.personDevice());
    EXPECT_TRUE(person.tap(*screen->button));
    EXPECT_EQ(2, taps);
    EXPECT_TRUE(person.typeInto(*screen->field, "Río"));
    EXPECT_TRUE(person.deleteBackward());
    EXPECT_EQ("Rí", screen->field->text());
    bool returned = false;
    screen->field->addTarget(nullptr, [&](Control&, const Event*) { returned = true; }, EditingDidEndOnExit);
    EXPECT_TRUE(person.pressReturn());
    EXPECT_TRUE(returned);
    // A change made by queued work is drawn without any event.
    DispatchQueue::main()->async([&] { screen->button->setTitle("Pause"); });
    EXPECT_TRUE(person.runUntil([&] { return screen->button->currentTitle() == "Pause"; })) << screen->button->currentTitle() << " state " << screen->button->state();
    const std::string shot = std::filesystem::temp_directory_path() / ("shell-" + std::to_string(getpid()) + ".png");
    ASSERT_TRUE(person.saveScreenshot(shot));
    std::ifstream in(shot, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pictured = decodeImage(bytes);
    std::filesystem::remove(shot);
    ASSERT_TRUE(pictured);
    EXPECT_EQ(375, pictured->pixelWidth());
    EXPECT_EQ(812, pictured->pixelHeight());

    nav->pushViewController(std::make_shared<ViewController>(), false);
    shell.pushKey(ShellKey::Escape);
    EXPECT_TRUE(shell.turnUntil([&] { return nav->viewControllers().size() == 1; }, 60));
    // Let the pop's animation and the scroll's spring-back finish, then compare pixels.
    shell.turnUntil([&] { return false; }, 1.0);

    auto shown = shell.capture();
    auto rendered = Renderer::renderView(*window, 1);
    ASSERT_TRUE(shown);
    ASSERT_TRUE(rendered);
    ASSERT_EQ(rendered->pixelWidth(), shown->pixelWidth());
    ASSERT_EQ(rendered->pixelHeight(), shown->pixelHeight());
    int differing = 0;
    for (int y = 0; y < shown->pixelHeight(); ++y) {
      for (int x = 0; x < shown->pixelWidth(); ++x) {
        // The window shows the premultiplied picture over black.
        if ((shown->pixel(x, y) & 0xFFFFFF) != (rendered->pixel(x, y) & 0xFFFFFF)) ++differing;
      }
    }
    EXPECT_EQ(0, differing);
  }
}

// Rows that can be deleted and moved, a two-wheel picker, a field, and a control that follows a drag.
class ActionsController : public platform::ViewController,
                          public platform::TableViewDataSource,
                          public platform::PickerViewDataSource,
                          public platform::PickerViewDelegate {
 public:
  class Follower : public platform::Control {
   public:
    using platform::Control::Control;
    bool continueTrackingWithTouch(const platform::Touch& touch, const platform::Event&) override {
      moved += touch.locationInView(this).x - touch.previousLocationInView(this).x;
      return true;
    }
    double moved = 0;
  };

  std::vector<std::string> rows{"Alpha", "Bravo", "Charlie", "Delta", "Echo"};
  std::shared_ptr<platform::TableView> table;
  std::shared_ptr<platform::PickerView> picker;
  std::shared_ptr<platform::TextField> field;
  std::shared_ptr<Follower> follower;
  std::vector<std::pair<std::size_t, std::size_t>> chosen;  // (row, component) as the delegate heard

  void viewDidLoad() override {
    using namespace platform;
    view()->setBackgroundColor(Color::whiteColor());
    auto self = std::dynamic_pointer_cast<ActionsController>(shared_from_this());
    table = View::make<TableView>(Rect(0, 100, 375, 260));
    table->registerCellFactory("row", [] { return std::make_shared<TableViewCell>(TableViewCellStyle::Default, "row"); });
    table->setDataSource(std::weak_ptr<TableViewDataSource>(self));
    view()->addSubview(table);
    picker = View::make<PickerView>(Rect(0, 370, 375, 216));
    picker->setDataSource(std::weak_ptr<PickerViewDataSource>(self));
    picker->setDelegate(std::weak_ptr<PickerViewDelegate>(self));
    view()->addSubview(picker);
    field = View::make<TextField>(Rect(20, 600, 335, 36));
    view()->addSubview(field);
    follower = View::make<Follower>(Rect(0, 650, 375, 60));
    view()->addSubview(follower);
  }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t) override {
    return static_cast<std::int64_t>(rows.size());
  }
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& t, platform::IndexPath ip) override {
    auto cell = t.dequeueReusableCell("row", ip);
    cell->textLabel()->setText(rows[static_cast<std::size_t>(ip.row)]);
    return cell;
  }
  bool canMoveRowAtIndexPath(platform::TableView& t, platform::IndexPath) override { return t.isEditing(); }
  void commitEditingStyle(platform::TableView& t, platform::TableViewCellEditingStyle, platform::IndexPath ip) override {
    rows.erase(rows.begin() + ip.row);
    t.deleteRowsAtIndexPaths({ip});
  }
  void moveRowAtIndexPath(platform::TableView&, platform::IndexPath from, platform::IndexPath to) override {
    const std::string moved = rows[static_cast<std::size_t>(from.row)];
    rows.erase(rows.begin() + from.row);
    rows.insert(rows.begin() + to.row, moved);
  }
  std::size_t numberOfComponentsInPickerView(platform::PickerView&) override { return 2; }
  std::size_t numberOfRowsInComponent(platform::PickerView&, std::size_t component) override {
    return component == 0 ? 24 : 60;
  }
  std::optional<std::string> titleForRow(platform::PickerView&, std::size_t row, std::size_t) override {
    return std::to_string(row);
  }
  void didSelectRow(platform::PickerView&, std::size_t row, std::size_t component) override {
    chosen.emplace_back(row, component);
  }
};

// Everything a screen offers is done with the desktop's events in the real window, through the person:
// a row deleted by a drag left and its Delete button, by a right click's menu and by the Delete key
// with the pointer over it; a row moved by its handle; a picker turned by a drag, the wheel, a click and
// the arrow keys; a field edited in the middle with the arrows and the desktop's clipboard; a drag's
// moves carry where they came from; a double click counts two; Escape runs an alert's Cancel action
// and Return its default one.
TEST_F(ShellOnXvfb, EveryActionIsDoneWithTheDesktopsMouseAndKeys) {
  using namespace platform;
  {
    WindowShell& shell = this->shell();
    auto actions = std::make_shared<ActionsController>();
    ASSERT_TRUE(pushShown(actions));
    Person person(window);
    person.setDevice(shell.personDevice());
    person.settle(0.3);
    TableView& table = *actions->table;
    using Rows = std::vector<std::string>;

    // Deleting: a drag left and the Delete button; a right click's menu; the Delete key over a row.
    ASSERT_TRUE(person.deleteRow(table, {0, 1}));
    EXPECT_EQ(actions->rows, (Rows{"Alpha", "Charlie", "Delta", "Echo"}));
    const Point first = table.convertPointTo(table.rectForRowAtIndexPath({0, 0}).center(), nullptr);
    ASSERT_TRUE(person.rightClickAt(first));
    ASSERT_TRUE(person.runUntil([&] { return person.topAlert() != nullptr; }));
    ASSERT_TRUE(person.tapAlertAction("Delete"));
    ASSERT_TRUE(person.runUntil([&] { return actions->rows.size() == 3; }));
    EXPECT_EQ(actions->rows, (Rows{"Charlie", "Delta", "Echo"}));
    person.settle(0.5);
    person.hover(table.convertPointTo(table.rectForRowAtIndexPath({0, 1}).center(), nullptr));
    person.pressKey(DesktopInput::Key::Delete);
    EXPECT_EQ(actions->rows, (Rows{"Charlie", "Echo"}));
    // A drag left then Escape: the Delete button goes and the row stays.
    const Point second = table.convertPointTo(table.rectForRowAtIndexPath({0, 1}).center(), nullptr);
    ASSERT_TRUE(person.drag(*window, {second.x + 100, second.y}, {second.x - 60, second.y}, 8));
    ASSERT_TRUE(table.rowShowingDeleteButton());
    person.pressKey(DesktopInput::Key::Escape);
    EXPECT_FALSE(table.rowShowingDeleteButton());
    EXPECT_EQ(actions->rows.size(), 2u);

    // Reordering by the handle in editing mode.
    actions->rows = {"One", "Two", "Three", "Four"};
    table.reloadData();
    table.setEditing(true);
    person.settle(0.3);
    ASSERT_TRUE(person.findByIdentifier("rowReorderHandle")) << "editing shows the handles";
    ASSERT_TRUE(person.findByIdentifier("rowDeleteControl")) << "and the delete controls";
    ASSERT_TRUE(person.moveRow(table, {0, 0}, {0, 2}));
    EXPECT_EQ(actions->rows, (Rows{"Two", "Three", "One", "Four"}));
    table.setEditing(false);

    // The picker: 1 and 25 by a drag and the wheel, a click on the row below, the arrow keys.
    PickerView& picker = *actions->picker;
    const Rect hours = picker.rectForComponent(0), minutes = picker.rectForComponent(1);
    const double rowHeight = picker.rowHeightForComponent(0);
    ASSERT_TRUE(person.drag(picker, hours.center(), {hours.midX(), hours.midY() - rowHeight}, 6));
    EXPECT_EQ(picker.selectedRowInComponent(0), 1);
    ASSERT_TRUE(person.wheelAt(picker.convertPointTo(minutes.center(), nullptr), -25));
    EXPECT_EQ(picker.selectedRowInComponent(1), 25);
    ASSERT_TRUE(person.tapAt(picker.convertPointTo({minutes.midX(), minutes.midY() + rowHeight}, nullptr)));
    EXPECT_EQ(picker.selectedRowInComponent(1), 26);
    person.pressKey(DesktopInput::Key::Up);
    EXPECT_EQ(picker.selectedRowInComponent(1), 25);
    person.pressKey(DesktopInput::Key::Left);
    person.pressKey(DesktopInput::Key::Down);
    EXPECT_EQ(picker.selectedRowInComponent(0), 2);
    ASSERT_FALSE(actions->chosen.empty());
    EXPECT_EQ(actions->chosen.back(), (std::pair<std::size_t, std::size_t>{2, 0})) << "the delegate heard each choice";

    // The field: typed, the insertion point moved left, typed in the middle; all of it copied to the
    // desktop's clipboard and pasted at the end.
    ASSERT_TRUE(person.typeInto(*actions->field, "Hello world"));
    for (int i = 0; i < 5; ++i) person.pressKey(DesktopInput::Key::Left);
    ASSERT_TRUE(person.type("big "));
    EXPECT_EQ(actions->field->text(), "Hello big world");
    person.pressKey(DesktopInput::Key::Home);
    person.pressKey(DesktopInput::Key::Right, {.shift = true});
    person.pressKey(DesktopInput::Key::Right, {.shift = true});
    person.pressKey(DesktopInput::Key::Copy);
    char* desktop = SDL_GetClipboardText();
    ASSERT_TRUE(desktop);
    EXPECT_STREQ(desktop, "He") << "the desktop's clipboard has the copy";
    SDL_free(desktop);
    ASSERT_EQ(SDL_SetClipboardText("!"), 0);
    person.pressKey(DesktopInput::Key::End);
    person.pressKey(DesktopInput::Key::Paste);
    EXPECT_EQ(actions->field->text(), "Hello big world!") << "a paste takes the desktop's text";
    person.pressKey(DesktopInput::Key::SelectAll);
    person.pressKey(DesktopInput::Key::Cut);
    EXPECT_EQ(actions->field->text(), "");
    person.pressKey(DesktopInput::Key::Paste);
    EXPECT_EQ(actions->field->text(), "Hello big world!");
    (void)actions->field->resignFirstResponder();

    // A drag's moves carry where they came from.
    ASSERT_TRUE(person.drag(*actions->follower, {300, 30}, {100, 30}, 10));
    EXPECT_NEAR(actions->follower->moved, -200, 0.5);

    // A double click is two clicks, the second counting two.
    auto doubleTap = std::make_shared<TapGestureRecognizer>();
    doubleTap->numberOfTapsRequired = 2;
    int doubled = 0;
    doubleTap->addTarget(nullptr, [&](GestureRecognizer&) { ++doubled; });
    actions->follower->addGestureRecognizer(doubleTap);
    ASSERT_TRUE(person.tapAt(actions->follower->convertPointTo({50, 30}, nullptr)));
    EXPECT_EQ(doubled, 0);
    ASSERT_TRUE(person.tapAt(actions->follower->convertPointTo({50, 30}, nullptr), 2));
    EXPECT_EQ(doubled, 1);

    // Alerts: Escape is Cancel, Return the default button.
    std::string ran;
    for (const auto& [key, expected] : {std::pair{DesktopInput::Key::Escape, "Cancel"}, std::pair{DesktopInput::Key::Return, "Remove"}}) {
      auto alert = AlertController::make("Remove it?", "", AlertControllerStyle::Alert);
      alert->addAction(AlertAction::make("Cancel", AlertActionStyle::Cancel, [&](AlertAction&) { ran = "Cancel"; }));
      alert->addAction(AlertAction::make("Remove", AlertActionStyle::Default, [&](AlertAction&) { ran = "Remove"; }));
      actions->presentViewController(alert, true);
      person.settle(0.5);
      ran.clear();
      person.pressKey(key);
      EXPECT_TRUE(person.runUntil([&] { return ran == expected && !actions->presentedViewController(); })) << expected;
      person.settle(0.5);
    }
  }
}

// How many pixels of the picture's rectangle (window points, one pixel a point) are near the system
// blue, the tint that draws a field's insertion point and a picker's ring.
int tintPixels(const platform::Image& picture, const platform::Rect& r) {
  int count = 0;
  for (int y = std::max(0, static_cast<int>(r.minY())); y < std::min(picture.pixelHeight(), static_cast<int>(r.maxY())); ++y) {
    for (int x = std::max(0, static_cast<int>(r.minX())); x < std::min(picture.pixelWidth(), static_cast<int>(r.maxX())); ++x) {
      const platform::Color c = picture.colorAt(x, y);
      if (std::abs(c.red * 255 - 0) < 50 && std::abs(c.green * 255 - 122) < 50 && std::abs(c.blue * 255 - 255) < 50) ++count;
    }
  }
  return count;
}

// What has the keys shows it, in the window's own pixels (painted a part at a time): after Tab or
// Shift+Tab only the field that has the keys draws an insertion point; a picker clicked rings the wheel
// its Up and Down keys turn, and Left and Right move the ring.
TEST_F(ShellOnXvfb, OnlyWhatHasTheKeysShowsIt) {
  using namespace platform;
  {
    WindowShell& shell = this->shell();
    auto actions = std::make_shared<ActionsController>();
    ASSERT_TRUE(pushShown(actions));
    auto second = View::make<TextField>(Rect(20, 720, 335, 36));
    actions->view()->addSubview(second);
    Person person(window);
    person.setDevice(shell.personDevice());
    person.settle(0.3);
    const auto area = [](View& v) { return v.convertRectTo(v.bounds(), nullptr); };
    const auto carets = [&](View& v) {
      person.settle(0.2);
      auto shown = shell.capture();
      return shown ? tintPixels(*shown, area(v)) : -1;
    };
    ASSERT_TRUE(person.typeInto(*actions->field, "first"));
    EXPECT_GT(carets(*actions->field), 0);
    EXPECT_EQ(carets(*second), 0);
    person.pressKey(DesktopInput::Key::Tab);
    ASSERT_TRUE(second->isFirstResponder());
    EXPECT_EQ(carets(*actions->field), 0) << "the field left draws no insertion point";
    EXPECT_GT(carets(*second), 0);
    person.pressKey(DesktopInput::Key::Tab, {.shift = true});
    ASSERT_TRUE(actions->field->isFirstResponder());
    EXPECT_EQ(carets(*second), 0) << "the field left draws no insertion point";
    EXPECT_GT(carets(*actions->field), 0);

    PickerView& picker = *actions->picker;
    const Rect hours = picker.convertRectTo(picker.rectForComponent(0), nullptr);
    const Rect minutes = picker.convertRectTo(picker.rectForComponent(1), nullptr);
    const auto ringed = [&](const Rect& column) {
      const double band = picker.rowHeightForComponent(0);
      person.settle(0.2);
      auto shown = shell.capture();
      return shown ? tintPixels(*shown, Rect(column.minX(), column.midY() - band / 2 - 2, column.width(), band + 4)) : -1;
    };
    ASSERT_TRUE(person.tapAt(minutes.center()));
    ASSERT_TRUE(picker.isFirstResponder());
    EXPECT_EQ(carets(*actions->field), 0);
    EXPECT_GT(ringed(minutes), 0) << "the minutes wheel is ringed";
    EXPECT_EQ(ringed(hours), 0);
    person.pressKey(DesktopInput::Key::Left);
    EXPECT_EQ(picker.focusedComponent(), 0u);
    EXPECT_GT(ringed(hours), 0) << "the hours wheel is ringed";
    EXPECT_EQ(ringed(minutes), 0);
    person.pressKey(DesktopInput::Key::Down);
    EXPECT_EQ(picker.selectedRowInComponent(0), 1) << "the ringed wheel turned";
    if (HasFailure()) (void)person.saveScreenshot((std::filesystem::temp_directory_path() / "shell-keys.png").string());
  }
}

// Ctrl held down on the desktop's keyboard through several notches of the wheel, turned one after
// another as a hand does, pinches at each of them (the X server's own key and wheel events).
TEST_F(ShellOnXvfb, CtrlHeldThroughTheWheelPinchesAtEveryNotch) {
  using namespace platform;
  {
    WindowShell& shell = this->shell();
    std::vector<double> scales;
    auto pinch = std::make_shared<PinchGestureRecognizer>([&](GestureRecognizer& g) {
      scales.push_back(static_cast<PinchGestureRecognizer&>(g).scale());
    });
    auto area = View::make<View>(Rect(20, 120, 300, 150));
    screen->view()->addSubview(area);
    area->addGestureRecognizer(pinch);
    xsession::Display* x = display_.connection();
    ASSERT_TRUE(x);
    const xsession::WindowId id = xsession::findWindow(x, xsession::rootWindow(x), "Pelloran");
    ASSERT_TRUE(id);
    xsession::moveTo(x, id, 170, 195);
    shell.turnUntil([&] { return false; }, 0.3);
    for (const int direction : {1, -1}) {
      SCOPED_TRACE(direction);
      scales.clear();
      xsession::holdControl(x, true);
      for (int notch = 1; notch <= 3; ++notch) {
        // Each notch pinches (however long the hand took between them), spreading or closing.
        const std::size_t before = scales.size();
        xsession::wheel(x, id, 170, 195, direction);
        ASSERT_TRUE(shell.turnUntil([&] { return scales.size() > before; }, 30)) << "notch " << notch;
        EXPECT_TRUE(direction > 0 ? scales.back() > 1 : scales.back() < 1) << scales.back();
      }
      xsession::holdControl(x, false);
      ASSERT_TRUE(shell.turnUntil([&] { return !shell.input()->gestureInProgress(); }, 30));
    }
    // Without Ctrl the wheel does not pinch.
    scales.clear();
    xsession::wheel(x, id, 170, 195, 2);
    shell.turnUntil([&] { return false; }, 0.5);
    EXPECT_TRUE(scales.empty());
  }
}

// A review form as a person fills it in: a title field, a text whose Return ends the typing, and Send in
// the bar. A send without a rating is refused with "Validation Errors" (OK); one with a rating fails and
// is told by "Failed to send review", with Cancel (backing out) and Retry (sending again).
class ReviewFormController : public platform::ViewController, public platform::TextViewDelegate {
 public:
  std::shared_ptr<platform::TextField> title;
  std::shared_ptr<platform::TextView> text;
  std::shared_ptr<platform::BarButtonItem> send;
  bool rated = false;
  int sends = 0;

  void viewDidLoad() override {
    using namespace platform;
    setTitle("Review");
    view()->setBackgroundColor(Color::whiteColor());
    title = View::make<TextField>(Rect(20, 120, 335, 36));
    view()->addSubview(title);
    text = View::make<TextView>(Rect(20, 180, 335, 120));
    text->setDelegate(std::weak_ptr<TextViewDelegate>(std::dynamic_pointer_cast<ReviewFormController>(shared_from_this())));
    view()->addSubview(text);
    send = BarButtonItem::withTitle("Send", BarButtonItemStyle::Plain, [this](BarButtonItem&) { sendReview(); });
    navigationItem().setRightBarButtonItem(send);
  }
  bool shouldChangeTextInRange(platform::TextView& view, platform::TextRange, const std::string& replacement) override {
    if (replacement != "\n") return true;
    (void)view.resignFirstResponder();
    return false;
  }
  void sendReview() {
    using namespace platform;
    if (!rated) {
      auto alert = AlertController::make("Validation Errors", "Rating must be a value greater than 0.\n", AlertControllerStyle::Alert);
      alert->addAction(AlertAction::make("OK", AlertActionStyle::Default));
      presentViewController(alert, true);
      return;
    }
    ++sends;
    auto alert = AlertController::make("Failed to send review", "", AlertControllerStyle::Alert);
    auto cancel = AlertAction::make("Cancel", AlertActionStyle::Default);
    alert->addAction(cancel);
    alert->addAction(AlertAction::make("Retry", AlertActionStyle::Default, [this](AlertAction&) { sendReview(); }));
    alert->cancelAction = cancel;
    presentViewController(alert, true);
  }
};

// Pixels of the picture's rectangle (window points, one pixel a point) that are blue, bright or dimmed:
// an insertion point, also under an alert's dimming; the form's texts are black on white or grey.
int bluishPixels(const platform::Image& picture, const platform::Rect& r) {
  int count = 0;
  for (int y = std::max(0, static_cast<int>(r.minY())); y < std::min(picture.pixelHeight(), static_cast<int>(r.maxY())); ++y) {
    for (int x = std::max(0, static_cast<int>(r.minX())); x < std::min(picture.pixelWidth(), static_cast<int>(r.maxX())); ++x) {
      const platform::Color c = picture.colorAt(x, y);
      if (c.blue * 255 > c.red * 255 + 60 && c.blue * 255 > c.green * 255 + 30) ++count;
    }
  }
  return count;
}

std::string savedPicture(platform::Person& person, const std::string& name) {
  const std::string path = (std::filesystem::temp_directory_path() / ("shell-" + name + ".png")).string();
  return person.saveScreenshot(path) ? path : std::string("(not saved)");
}

// While an alert is up it has the keys, in the real window with the desktop's keys: the field (or text)
// that had them gives them up (no insertion point behind the alert) and types nothing; Return runs the
// alert's default action (Retry sends again, OK closes "Validation Errors") and Escape its Cancel; once
// the alert is gone the field has the keys again and typing goes on in it.
TEST_F(ShellOnXvfb, AnAlertHasTheKeysAndGivesThemBackWhenItGoes) {
  using namespace platform;
  WindowShell& shell = this->shell();
  auto form = std::make_shared<ReviewFormController>();
  ASSERT_TRUE(pushShown(form));
  Person person(window);
  person.setDevice(shell.personDevice());
  person.settle(0.3);
  const auto area = [](View& v) { return v.convertRectTo(v.bounds(), nullptr); };
  const auto carets = [&](View& v) {
    person.settle(0.2);
    auto shown = shell.capture();
    return shown ? bluishPixels(*shown, area(v)) : -1;
  };
  const auto alertUp = [&](const std::string& title) {
    return person.runUntil([&] { return person.topAlert() && person.topAlert()->alertTitle() == title; }) &&
           (person.settle(0.5), true);
  };
  const auto alertGone = [&] {
    return person.runUntil([&] { return !form->presentedViewController(); }) && (person.settle(0.5), true);
  };
  const auto typeOnKeyboard = [&](const std::string& typed) {
    shell.pushText(typed);
    person.settle(0.2);
  };

  // The title field has the keys; Send without a rating: "Validation Errors".
  ASSERT_TRUE(person.typeInto(*form->title, "Great book"));
  ASSERT_GT(carets(*form->title), 0);
  ASSERT_TRUE(person.tap(*form->send->view()));
  ASSERT_TRUE(alertUp("Validation Errors"));
  EXPECT_FALSE(form->title->isFirstResponder());
  EXPECT_EQ(carets(*form->title), 0) << "no insertion point behind the alert";
  const std::string withTheKeys = savedPicture(person, "alert-keys");
  typeOnKeyboard("xyz");
  EXPECT_EQ(form->title->text(), "Great book") << "typing reaches nothing behind the alert";
  person.pressKey(DesktopInput::Key::Return);
  ASSERT_TRUE(alertGone()) << "Return is the alert's OK";
  EXPECT_TRUE(form->title->isFirstResponder()) << "the field has the keys again";
  EXPECT_GT(carets(*form->title), 0) << "against the picture with the alert: " << withTheKeys;
  typeOnKeyboard("!");
  EXPECT_EQ(form->title->text(), "Great book!");

  // Rated, the send fails: Return is Retry (a second send), Escape is Cancel.
  form->rated = true;
  ASSERT_TRUE(person.tap(*form->send->view()));
  ASSERT_TRUE(alertUp("Failed to send review"));
  EXPECT_EQ(form->sends, 1);
  person.pressKey(DesktopInput::Key::Return);
  EXPECT_TRUE(person.runUntil([&] { return form->sends == 2; })) << "Return retried: " << form->sends << " sends";
  ASSERT_TRUE(alertUp("Failed to send review"));
  EXPECT_EQ(carets(*form->title), 0) << savedPicture(person, "alert-retried");
  person.pressKey(DesktopInput::Key::Escape);
  ASSERT_TRUE(alertGone()) << "Escape is Cancel";
  EXPECT_EQ(form->sends, 2);
  EXPECT_TRUE(form->title->isFirstResponder());
  EXPECT_EQ(form->title->text(), "Great book!");

  // From the text, whose own Return ends the typing: the alert's Return is still Retry, and adds no line.
  ASSERT_TRUE(person.typeInto(*form->text, "Loved it"));
  ASSERT_GT(carets(*form->text), 0);
  ASSERT_TRUE(person.tap(*form->send->view()));
  ASSERT_TRUE(alertUp("Failed to send review"));
  EXPECT_EQ(form->sends, 3);
  EXPECT_EQ(carets(*form->text), 0) << savedPicture(person, "alert-over-text");
  typeOnKeyboard("zz");
  person.pressKey(DesktopInput::Key::Return);
  EXPECT_TRUE(person.runUntil([&] { return form->sends == 4; })) << form->sends << " sends";
  ASSERT_TRUE(alertUp("Failed to send review"));
  person.pressKey(DesktopInput::Key::Escape);
  ASSERT_TRUE(alertGone());
  EXPECT_EQ(form->text->text(), "Loved it");
  EXPECT_TRUE(form->text->isFirstResponder());
  EXPECT_GT(carets(*form->text), 0);
  (void)savedPicture(person, "alert-gone");
}

// Pixels of the picture's rectangle that are dark, as a bar's title is drawn (its buttons are blue).
int darkPixels(const platform::Image& picture, const platform::Rect& r) {
  int count = 0;
  for (int y = std::max(0, static_cast<int>(r.minY())); y < std::min(picture.pixelHeight(), static_cast<int>(r.maxY())); ++y) {
    for (int x = std::max(0, static_cast<int>(r.minX())); x < std::min(picture.pixelWidth(), static_cast<int>(r.maxX())); ++x) {
      const platform::Color c = picture.colorAt(x, y);
      if (c.red < 0.35 && c.green < 0.35 && c.blue < 0.35) ++count;
    }
  }
  return count;
}

// A navigation bar's title goes between its items: a short one stays centred on the bar, a long one is
// shortened to the room between the back button and the right items and covers neither, in the
// window's pixels; the back button still takes a click.
TEST_F(ShellOnXvfb, ABarsTitleFitsBetweenItsItems) {
  using namespace platform;
  WindowShell& shell = this->shell();
  screen->setTitle("Titles");
  Person person(window);
  person.setDevice(shell.personDevice());
  NavigationBar& bar = *nav->navigationBar();
  struct Case {
    std::string title;
    bool rightItem;
  };
  for (const Case& c : {Case{"Holmes", true}, Case{"The Adventures of Sherlock Holmes", true},
                        Case{"The Adventures of Sherlock Holmes", false},
                        Case{"The Adventures of Sherlock Holmes and the Return of Sherlock Holmes", true}}) {
    SCOPED_TRACE(c.title);
    auto page = std::make_shared<ViewController>();
    page->setTitle(c.title);
    std::shared_ptr<BarButtonItem> share;
    if (c.rightItem) {
      share = BarButtonItem::withTitle("Share", BarButtonItemStyle::Plain);
      page->navigationItem().setRightBarButtonItem(share);
    }
    ASSERT_TRUE(pushShown(page));
    person.settle(0.5);
    Label& title = *bar.titleLabel();
    const Rect titleAt = title.convertRectTo(title.bounds(), nullptr);
    const Rect backAt = bar.backButton()->convertRectTo(bar.backButton()->bounds(), nullptr);
    const Rect barAt = bar.convertRectTo(bar.bounds(), nullptr);
    const double roomRight = share ? share->view()->convertRectTo(share->view()->bounds(), nullptr).minX() : barAt.maxX();
    EXPECT_GE(titleAt.minX(), backAt.maxX()) << "clear of the back button";
    EXPECT_LE(titleAt.maxX(), roomRight) << "clear of the right item";
    const double whole = title.intrinsicContentSize().width;
    if (whole <= barAt.width() - 2 * (backAt.maxX() - barAt.minX())) {
      EXPECT_NEAR(titleAt.midX(), barAt.midX(), 0.5) << "centred while there is room";
    } else {
      EXPECT_LT(titleAt.width(), whole) << "shortened to the room";
    }
    auto shown = shell.capture();
    ASSERT_TRUE(shown);
    const std::string picture = savedPicture(person, "title-" + std::to_string(c.title.size()) + (share ? "-share" : ""));
    EXPECT_GT(darkPixels(*shown, titleAt), 0) << "the title is drawn: " << picture;
    EXPECT_EQ(darkPixels(*shown, backAt), 0) << "nothing of the title over the back button: " << picture;
    if (share) {
      EXPECT_EQ(darkPixels(*shown, share->view()->convertRectTo(share->view()->bounds(), nullptr)), 0)
          << "nothing of the title over the right item: " << picture;
    }
    // The back button, clicked where a person sees it.
    ASSERT_TRUE(person.tapAt(backAt.center()));
    EXPECT_TRUE(person.runUntil([&] { return nav->viewControllers().size() == 1; })) << picture;
    person.settle(0.5);
  }
}

// A tablet's screen: Share in the bar (a share sheet as a popover at it), rows with a menu each, and the
// sleep timer's wheels (hours 200 points wide, minutes 120, each row's number a label at its column's
// left, as the player's picker draws them).
class TabletScreenController : public platform::ViewController,
                               public platform::TableViewDataSource,
                               public platform::PickerViewDataSource,
                               public platform::PickerViewDelegate {
 public:
  std::shared_ptr<platform::BarButtonItem> share;
  std::shared_ptr<platform::TableView> table;
  std::shared_ptr<platform::PickerView> picker;
  std::vector<std::string> rows{"Chapter 1", "Chapter 2", "Chapter 3", "Chapter 4", "Chapter 5", "Chapter 6"};

  void viewDidLoad() override {
    using namespace platform;
    setTitle("Tablet");
    view()->setBackgroundColor(Color::whiteColor());
    auto self = std::dynamic_pointer_cast<TabletScreenController>(shared_from_this());
    share = BarButtonItem::withTitle("Share", BarButtonItemStyle::Plain, [this](BarButtonItem& item) {
      auto sheet = std::make_shared<ActivityViewController>(std::vector<Value>{Value("A book"), Value("https://example.org/book/7")});
      if (auto* popover = sheet->popoverPresentationController()) {
        popover->barButtonItem = std::static_pointer_cast<BarButtonItem>(item.shared_from_this());
      }
      presentViewController(sheet, true);
    });
    navigationItem().setRightBarButtonItem(share);
    table = View::make<TableView>(Rect(0, 100, 768, 360));
    table->registerCellFactory("row", [] { return std::make_shared<TableViewCell>(TableViewCellStyle::Default, "row"); });
    table->setDataSource(std::weak_ptr<TableViewDataSource>(self));
    view()->addSubview(table);
    picker = View::make<PickerView>(Rect(224, 700, 320, 165));
    picker->setBackgroundColor(Color::secondarySystemBackground());
    picker->setDataSource(std::weak_ptr<PickerViewDataSource>(self));
    picker->setDelegate(std::weak_ptr<PickerViewDelegate>(self));
    view()->addSubview(picker);
  }
  std::int64_t numberOfRowsInSection(platform::TableView&, std::int64_t) override {
    return static_cast<std::int64_t>(rows.size());
  }
  std::shared_ptr<platform::TableViewCell> cellForRowAtIndexPath(platform::TableView& t, platform::IndexPath ip) override {
    auto cell = t.dequeueReusableCell("row", ip);
    cell->textLabel()->setText(rows[static_cast<std::size_t>(ip.row)]);
    return cell;
  }
  void commitEditingStyle(platform::TableView& t, platform::TableViewCellEditingStyle, platform::IndexPath ip) override {
    rows.erase(rows.begin() + ip.row);
    t.deleteRowsAtIndexPaths({ip});
  }
  std::size_t numberOfComponentsInPickerView(platform::PickerView&) override { return 2; }
  std::size_t numberOfRowsInComponent(platform::PickerView&, std::size_t component) override {
    return component == 0 ? 24 : 60;
  }
  double widthForComponent(platform::PickerView&, std::size_t component) override { return component == 0 ? 200 : 120; }
  std::shared_ptr<platform::View> viewForRow(platform::PickerView&, std::size_t row, std::size_t component,
                                             std::shared_ptr<platform::View>) override {
    using namespace platform;
    const bool hour = component == 0;
    auto label = View::make<Label>(Rect(30, 0, hour ? 90 : 120, 20));
    label->setFont(Font::boldSystemFont(18));
    label->setTextAlignment(TextAlignment::Left);
    label->setText(hour ? "  " + std::to_string(row) : std::to_string(row) + "  ");
    return label;
  }
};

// A tablet's window on the X server at one pixel a point, showing the screen above in a navigation
// controller.
class TabletShellOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", display_.name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("SDL_VIDEODRIVER", "x11", 1);
    platform::ShellOptions options;
    options.pixelScale = 1;
    options.tablet = true;
    platform::WindowShell::configureDevice(options);
    pauseLeakChecks(true);
    shell_ = std::make_unique<platform::WindowShell>(options);
    std::string why;
    ASSERT_TRUE(shell_->open(&why)) << why;
    screen = std::make_shared<TabletScreenController>();
    nav = std::make_shared<platform::NavigationController>(screen);
    window = std::make_shared<platform::Window>(platform::Screen::main().bounds());
    window->setRootViewController(nav);
    shell_->show(window);
    ASSERT_TRUE(shell_->turnUntil([&] { return screen->isViewLoaded() && screen->view()->window(); }, 60));
  }
  void TearDown() override {
    window.reset();
    nav.reset();
    screen.reset();
    shell_.reset();
    platform::WindowShell::configureDevice({});
    pauseLeakChecks(false);
    unsetenv("DISPLAY");
  }

  xsession::VirtualDisplay display_;
  std::unique_ptr<platform::WindowShell> shell_;
  std::shared_ptr<TabletScreenController> screen;
  std::shared_ptr<platform::NavigationController> nav;
  std::shared_ptr<platform::Window> window;
};

// On a tablet, in the window's pixels: the share sheet opens under the Share button that was clicked, a
// row's menu (a right click) under its row, each panel drawn there; the sleep wheels' ring, on either
// wheel, stays inside the band and off the numbers.
TEST_F(TabletShellOnXvfb, PopoversOpenAtTheirControlsAndThePickersRingStaysInItsBand) {
  using namespace platform;
  WindowShell& shell = *shell_;
  Person person(window);
  person.setDevice(shell.personDevice());
  person.settle(0.3);
  const auto inWindow = [](View& v) { return v.convertRectTo(v.bounds(), nullptr); };
  const auto presentedAt = [&]() -> std::optional<Rect> {
    if (!person.runUntil([&] { return screen->presentedViewController() != nullptr; })) return std::nullopt;
    person.settle(0.6);
    auto shown = screen->presentedViewController();
    return shown ? std::optional<Rect>(inWindow(*shown->view())) : std::nullopt;
  };
  const auto closePresented = [&] {
    person.pressKey(DesktopInput::Key::Escape);
    return person.runUntil([&] { return !screen->presentedViewController(); }) && (person.settle(0.5), true);
  };

  // The share sheet: right under the button, its middle at the button's (kept on the window).
  const Rect shareAt = inWindow(*screen->share->view());
  ASSERT_TRUE(person.tap(*screen->share->view()));
  const auto sheetAt = presentedAt();
  ASSERT_TRUE(sheetAt);
  std::string picture = savedPicture(person, "tablet-share");
  EXPECT_NEAR(sheetAt->minY(), shareAt.maxY() + 13, 1) << picture;
  EXPECT_TRUE(sheetAt->minX() <= shareAt.midX() && shareAt.midX() <= sheetAt->maxX() + 1) << picture;
  ASSERT_TRUE(closePresented());

  // A row's menu: under the row it is for, not in the middle of the window.
  TableView& table = *screen->table;
  const Rect rowAt = table.convertRectTo(table.rectForRowAtIndexPath({0, 2}), nullptr);
  ASSERT_TRUE(person.rightClickAt(rowAt.center()));
  const auto menuAt = presentedAt();
  ASSERT_TRUE(menuAt);
  picture = savedPicture(person, "tablet-row-menu");
  EXPECT_NEAR(menuAt->minY(), rowAt.maxY() + 13, 1) << picture;
  EXPECT_TRUE(menuAt->minX() <= rowAt.midX() && rowAt.midX() <= menuAt->maxX()) << picture;
  auto shown = shell.capture();
  ASSERT_TRUE(shown);
  // Its title (the row's name) is drawn in the menu's panel, where the menu stands.
  EXPECT_GT(darkPixels(*shown, *menuAt), 0) << picture;
  ASSERT_TRUE(closePresented());
  EXPECT_EQ(screen->rows.size(), 6u);

  // The ring, on the minutes and then on the hours: inside the band (the picker inset by 8 each side,
  // a row high in the middle), and no tint over the numbers of the selected rows.
  PickerView& picker = *screen->picker;
  const Rect pickerAt = inWindow(picker);
  const double rowHeight = picker.rowHeightForComponent(0);
  const Rect band(pickerAt.minX() + 8, pickerAt.midY() - rowHeight / 2, pickerAt.width() - 16, rowHeight);
  for (const std::size_t component : {std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(component);
    const Rect column = picker.convertRectTo(picker.rectForComponent(component), nullptr);
    if (!picker.isFirstResponder()) ASSERT_TRUE(person.tapAt(column.center()));
    else person.pressKey(DesktopInput::Key::Left);
    ASSERT_EQ(picker.focusedComponent(), component);
    person.settle(0.3);
    shown = shell.capture();
    ASSERT_TRUE(shown);
    picture = savedPicture(person, "tablet-ring-" + std::to_string(component));
    const Rect around(pickerAt.minX(), band.minY() - 6, pickerAt.width(), band.height() + 12);
    const int ring = tintPixels(*shown, around);
    EXPECT_GT(ring, 0) << "the wheel is ringed: " << picture;
    EXPECT_EQ(tintPixels(*shown, band), ring) << "the whole ring inside the band: " << picture;
    // The selected rows' numbers: where their labels draw text in the band.
    for (std::size_t c = 0; c < 2; ++c) {
      const std::int64_t row = picker.selectedRowInComponent(c);
      auto label = std::dynamic_pointer_cast<Label>(picker.viewForRow(static_cast<std::size_t>(row), c));
      ASSERT_TRUE(label);
      const Rect labelAt = picker.convertRectTo(picker.frameForRowView(row, c, label->bounds().size), nullptr);
      const double textWidth = label->intrinsicContentSize().width;
      const Rect textAt(labelAt.minX(), labelAt.minY(), textWidth, labelAt.height());
      EXPECT_EQ(tintPixels(*shown, textAt), 0) << "the ring off the number of wheel " << c << ": " << picture;
    }
  }
}

// A display that the environment names but that is not there (no X server at that number): the program
// says so with the reason, naming the display, and ends with status 2 at once, rather than running on
// with a window nobody sees; so also when SDL is asked for a driver of no desktop.
TEST(WindowShell, ADisplayThatIsNotThereIsSaidWithItsReasonAndStatusTwo) {
  // The first number from 59 on that no X server holds (neither its socket nor its lock file exists).
  int number = 59;
  const auto held = [](int n) {
    return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
           std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock");
  };
  while (held(number) && number < 200) ++number;
  ASSERT_FALSE(held(number));
  const std::string missing = ":" + std::to_string(number);
  for (const std::string driver : {"", "x11", "offscreen"}) {
    SCOPED_TRACE("SDL_VIDEODRIVER=" + driver);
    testspawn::SpawnOptions options;
    options.keepErrors = true;
    options.set["DISPLAY"] = missing;
    // SDL's try at the display opens the desktop bus, whose buffers it keeps for the process's life.
    options.set["ASAN_OPTIONS"] = "detect_leaks=0";
    options.unset = {"WAYLAND_DISPLAY"};
    if (driver.empty()) options.unset.push_back("SDL_VIDEODRIVER");
    else options.set["SDL_VIDEODRIVER"] = driver;
    testspawn::Child child(testspawn::selfExecutable(), {testspawn::selfExecutable(), kNamedDisplayChildFlag}, options);
    ASSERT_TRUE(child.started());
    std::optional<testspawn::Ending> ended = child.wait(30);
    if (!ended) {
      ADD_FAILURE() << "still running 30 s after the start";
      ended = child.stop();
    }
    EXPECT_EQ(platform::kNoDisplayExitStatus, ended->exitCode());
    EXPECT_EQ(ended->errors.rfind(std::string(platform::kNoDisplayMessage) + "\n" + platform::kNoDisplayReasonPrefix, 0), 0u)
        << ended->errors;
    EXPECT_NE(ended->errors.find("DISPLAY=" + missing), std::string::npos) << "the display named: " << ended->errors;
  }
}

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nothing moving, the shell sleeps between events: a spinning indicator out of sight asks for no
// frames, and work queued from another thread ends a long wait at once.
TEST_F(ShellOnXvfb, AnIdleWindowSleepsUntilAnEventOrQueuedWork) {
  using namespace platform;
  {
    WindowShell& shell = this->shell();
    // A load-more spinner below the end of what the scroll view shows.
    auto spinner = View::make<ActivityIndicatorView>();
    spinner->setFrame(Rect(170, 360, 20, 20));
    screen->scroll->addSubview(spinner);
    spinner->startAnimating();
    shell.turnUntil([] { return false; }, 0.5);

    const double cpu = processSeconds(), start = wallSeconds();
    int turns = 0;
    while (wallSeconds() - start < 1.5) {
      ASSERT_TRUE(shell.turn(WindowShell::kIdleWaitSeconds));
      ++turns;
    }
    const double share = (processSeconds() - cpu) / (wallSeconds() - start);
    EXPECT_LT(share, 0.05) << "share of a core while idle";
    EXPECT_LT(turns, 20) << "each idle turn sleeps until its longest wait";

    bool ran = false;
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      DispatchQueue::main()->async([&] { ran = true; });
    });
    // A turn that waited out its bound would take 60 s; a loaded machine's lateness is far below that.
    const double before = wallSeconds();
    ASSERT_TRUE(shell.turn(60));
    EXPECT_LT(wallSeconds() - before, 30.0) << "queued work ended the wait";
    poster.join();
    EXPECT_TRUE(shell.turnUntil([&] { return ran; }, 60));

    // Once the spinner is in sight, a turn waits only for its next frame, not for the longest wait.
    screen->scroll->setContentOffset(Point{0, 200});
    const double spinStart = wallSeconds();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(shell.turn(60));
    EXPECT_LT(wallSeconds() - spinStart, 60.0) << "frames while the spinner shows";
  }
}

// The X server shows each picture the shell drew, also the frames of a slide painted again in part:
// the shell hands them over without waiting for the server, so the server is looked at until it has
// taken them (bounded), with the shell standing still.
TEST_F(ShellOnXvfb, TheServerShowsEachPictureTheShellDrewFrameByFrame) {
  using namespace platform;
  WindowShell& shell = this->shell();
  xsession::Display* x = display_.connection();
  ASSERT_NE(nullptr, x);
  const xsession::WindowId shown = xsession::findWindow(x, xsession::rootWindow(x), "Pelloran");
  ASSERT_NE(0u, shown);
  auto box = View::make<View>(Rect(0, 560, 40, 40));
  box->setBackgroundColor(Color::systemOrange());
  screen->view()->addSubview(box);
  View::animate(3, [&] { box->setFrame(Rect(300, 600, 40, 40)); });
  const auto differences = [&](const Image& drawn) {
    xsession::WindowPicture picture(x, shown);
    const Bitmap& b = *drawn.bitmap();
    if (!picture.valid() || picture.width() != b.width || picture.height() != b.height) return -1;
    int count = 0;
    for (int y = 0; y < b.height; ++y) {
      const std::uint8_t* row = b.bytes.data() + static_cast<std::ptrdiff_t>(y) * b.stride;
      for (int px = 0; px < b.width; ++px) {
        const xsession::Pixel p = picture.at(px, y);
        // The window's bytes, blue first.
        if (p.r != row[4 * px + 2] || p.g != row[4 * px + 1] || p.b != row[4 * px]) ++count;
      }
    }
    return count;
  };
  double lastX = -1;
  for (int frame = 0; frame < 6; ++frame) {
    shell.turnUntil([] { return false; }, 0.25);
    const auto drawn = shell.capture();
    ASSERT_TRUE(drawn);
    const double at = box->layer()->presentation().position.x;
    EXPECT_NE(lastX, at) << "the box moves between the looks";
    lastX = at;
    int left = -1;
    EXPECT_TRUE(xsession::eventually([&] { return (left = differences(*drawn)) == 0; }, 30))
        << left << " pixels differ at frame " << frame;
  }
}

TEST(WindowShell, WithoutADisplayItSaysSoAndExitsWithStatusTwo) {
  testspawn::SpawnOptions options;
  options.keepErrors = true;
  const testspawn::Ending ended =
      testspawn::run(testspawn::selfExecutable(), {testspawn::selfExecutable(), kNoDisplayChildFlag}, options);
  EXPECT_EQ(platform::kNoDisplayExitStatus, ended.exitCode());
  // The reason the window could not open follows, not thrown away.
  EXPECT_EQ(std::string(platform::kNoDisplayMessage) + "\n" + platform::kNoDisplayReasonPrefix +
                "no display in the environment\n",
            ended.errors);
}

// The no-display children are this program started again with a flag: each runs the shell as the
// program starts (before any test), without a display or on the one its environment names, and exits
// with the shell's status.
class NoDisplayChildStart : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    for (const std::string& argument : platform::ProcessInfo::current().arguments) {
      if (argument == kNoDisplayChildFlag) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        std::exit(platform::runInWindow({}, [] { return std::make_shared<platform::Window>(); }));
      }
      if (argument == kNamedDisplayChildFlag) {
        std::exit(platform::runInWindow({}, [] { return std::make_shared<platform::Window>(); }));
      }
    }
  }
};

[[maybe_unused]] const bool kNoDisplayChildStartAppended = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new NoDisplayChildStart);
  return true;
}();

}  // namespace

