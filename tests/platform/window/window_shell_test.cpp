// The window on a real X server: the test starts Xvfb as a child process (display number through
// -displayfd), drives the shell with synthetic SDL events and compares the window's pixels with the PNG
// renderer's. Also the run without a display, as a child process of this program.
#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
#include "platform/uikit/controls.h"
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
  EXPECT_EQ(std::string(platform::kNoDisplayMessage) + "\n", ended.errors);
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

