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

// The no-display child is this program started again with a flag: it runs the shell as the program
// starts (before any test) and exits with the shell's status.
class NoDisplayChildStart : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    for (const std::string& argument : platform::ProcessInfo::current().arguments) {
      if (argument == kNoDisplayChildFlag) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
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

