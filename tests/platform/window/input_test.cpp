// The input paths without a display: the router drives a real view tree as the window's events would.
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/media/remote_command_center.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/device.h"
#include "platform/uikit/controls.h"
#include "platform/uikit/gesture.h"
#include "platform/uikit/navigation.h"
#include "platform/window/input.h"

namespace platform {
namespace {

// Queues a block on the main queue and runs the loop until it has run, so blocks queued earlier
// have run as well. Work that those blocks queue in turn may still be waiting. The result of
// runUntil is not looked at, so a stall shows up only in later checks.
void drain() {
  bool done = false;
  DispatchQueue::main()->async([&] { done = true; });
  RunLoop::main().runUntil([&] { return done; }, 5);
}

// Puts a navigation stack in a 375 by 812 window and sends input to it through an InputRouter.
// Time comes from a ManualClock, so holds and animations move on only when a test advances it, and
// drain() then runs the work that became due.
class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the controllers and the window are made, so they use the manual clock from
    // the start.
    Clock::setCurrent(clock_);
    root_ = std::make_shared<ViewController>();
    nav_ = std::make_shared<NavigationController>(root_);
    window_ = std::make_shared<Window>(Rect(0, 0, 375, 812));
    window_->setRootViewController(nav_);
    window_->makeKeyAndVisible();
    // Lets the work queued by showing the window finish before the router is made.
    drain();
    router_ = std::make_unique<InputRouter>(window_);
  }
  void TearDown() override {
    // Leftover work runs while the manual clock is still installed.
    drain();
    Clock::setCurrent(nullptr);
    // The device is shared by the whole process, so a test that ends in landscape must not pass
    // that on.
    Device::current().setOrientation(DeviceOrientation::Portrait);
  }
  void tap(Point p) {
    // No time passes between press and release, so a tap cannot turn into a long press.
    router_->pointerDown(p);
    router_->pointerUp(p);
    drain();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<ViewController> root_;
  std::shared_ptr<NavigationController> nav_;
  std::shared_ptr<Window> window_;
  std::unique_ptr<InputRouter> router_;
};

TEST_F(InputTest, ButtonPressIsOneTouchAndHoverIsNothing) {
  auto button = Button::withType(ButtonType::System);
  button->setFrame(Rect(100, 200, 120, 44));
  int taps = 0;
  // TouchUpInside counts only a release over the button, which spans 200 to 244 down its parent.
  // The release at 500 further on is therefore no tap.
  button->addTarget(nullptr, [&](Control&, const Event*) { ++taps; }, TouchUpInside);
  root_->view()->addSubview(button);
  router_->pointerMoved(Point{150, 220});  // hovering
  EXPECT_EQ(0, taps);
  tap(Point{150, 220});
  EXPECT_EQ(1, taps);
  // Pressed, dragged out and released outside: no tap.
  router_->pointerDown(Point{150, 220});
  router_->pointerMoved(Point{150, 500});
  router_->pointerUp(Point{150, 500});
  EXPECT_EQ(1, taps);
}

TEST_F(InputTest, HeldStillIsALongPress) {
  auto target = View::make(Rect(0, 300, 375, 100));
  root_->view()->addSubview(target);
  auto press = std::make_shared<LongPressGestureRecognizer>();
  int began = 0;
  press->addTarget(nullptr, [&](GestureRecognizer& g) {
    // Only the start is counted, as the handler may also run for other states of the same press.
    if (g.state() == GestureState::Began) ++began;
  });
  target->addGestureRecognizer(press);
  router_->pointerDown(Point{50, 350});
  // The recognizer keeps its default hold time, so this test needs that default to be no longer
  // than 0.6 seconds.
  clock_->advance(0.6);
  drain();
  EXPECT_EQ(1, began);
  router_->pointerUp(Point{50, 350});
}

TEST_F(InputTest, WheelDragsTheScrollViewUnderThePointerAndCtrlWheelPinches) {
  auto scroll = View::make<ScrollView>(Rect(0, 200, 375, 300));
  // Content 600 high in a frame 300 high can scroll by at most 300.
  scroll->setContentSize(Size{375, 600});
  root_->view()->addSubview(scroll);
  double largest = 0;
  // Remembers the furthest offset, because the view returns to its limit afterwards and a last
  // reading would miss the overshoot.
  scroll->addOffsetObserver([&](ScrollView& s) { largest = std::max(largest, s.contentOffset().y); });
  struct Delegate : ScrollViewDelegate {
    int began = 0, ended = 0;
    void scrollViewWillBeginDragging(ScrollView&) override { ++began; }
    void scrollViewDidEndDragging(ScrollView&, bool) override { ++ended; }
  };
  auto delegate = std::make_shared<Delegate>();
  scroll->setDelegate(delegate);
  // Ten notches towards the person: 400 points of drag, past the 300-point end.
  for (int i = 0; i < 10; ++i) router_->wheel(Point{187, 350}, -1, false, i * 0.01);
  // The ten notches make up one drag, not ten.
  EXPECT_EQ(1, delegate->began);
  EXPECT_GT(largest, 300);
  EXPECT_TRUE(router_->gestureInProgress());
  // The last notch came at 0.09, so only 0.01 has passed here. The next call, at 0.5, leaves a gap
  // of 0.41, which is enough to end the drag.
  router_->settle(0.1);  // not still long enough
  EXPECT_EQ(0, delegate->ended);
  router_->settle(0.5);
  EXPECT_EQ(1, delegate->ended);
  drain();
  EXPECT_LE(scroll->contentOffset().y, 300);  // back within the limits

  auto pinched = View::make(Rect(0, 550, 375, 200));
  auto pinch = std::make_shared<PinchGestureRecognizer>();
  double scale = 1;
  pinch->addTarget(nullptr, [&](GestureRecognizer& g) { scale = static_cast<PinchGestureRecognizer&>(g).scale(); });
  pinched->addGestureRecognizer(pinch);
  root_->view()->addSubview(pinched);
  // Each notch with the control key held multiplies the scale by 1.1, so three give 1.331. The
  // times start at 1 to stay later than the 0.5 used above.
  for (int i = 0; i < 3; ++i) router_->wheel(Point{187, 650}, 1, true, 1 + i * 0.01);
  // Settling at 2 comes 0.98 after the last notch, long enough to end the pinch.
  router_->settle(2);
  EXPECT_NEAR(1.1 * 1.1 * 1.1, scale, 0.01);
}

TEST_F(InputTest, KeysReachTheFirstResponderTheStackAndTheRemoteCommands) {
  auto field = View::make<TextField>(Rect(10, 100, 300, 40));
  root_->view()->addSubview(field);
  int returns = 0;
  field->addTarget(nullptr, [&](Control&, const Event*) { ++returns; }, EditingDidEndOnExit);
  router_->text("ignored");  // no first responder yet
  ASSERT_TRUE(field->becomeFirstResponder());
  router_->text("Hello");
  router_->key(InputRouter::Key::Backspace);
  // Also shows that the text sent before the field became first responder was not kept for later.
  EXPECT_EQ("Hell", field->text());
  router_->key(InputRouter::Key::Return);
  EXPECT_EQ(1, returns);

  // Escape pops the visible stack, then dismisses what is presented.
  nav_->pushViewController(std::make_shared<ViewController>(), false);
  drain();
  router_->key(InputRouter::Key::Escape);
  // Gives a closing animation on the manual clock time to finish before the stack is counted.
  clock_->advance(1);
  drain();
  EXPECT_EQ(1u, nav_->viewControllers().size());
  auto sheet = std::make_shared<ViewController>();
  sheet->setModalPresentationStyle(ModalPresentationStyle::FormSheet);
  nav_->presentViewController(sheet, false);
  drain();
  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_FALSE(nav_->presentedViewController());

  // The command center is shared and the handlers below capture local counters by reference, so
  // each one has to be removed before the test returns.
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  int toggles = 0, next = 0, previous = 0;
  auto t1 = center.togglePlayPauseCommand().addTargetWithHandler([&](const RemoteCommandEvent&) {
    ++toggles;
    return RemoteCommandHandlerStatus::Success;
  });
  auto t2 = center.nextTrackCommand().addTargetWithHandler([&](const RemoteCommandEvent&) {
    ++next;
    return RemoteCommandHandlerStatus::Success;
  });
  auto t3 = center.previousTrackCommand().addTargetWithHandler([&](const RemoteCommandEvent&) {
    ++previous;
    return RemoteCommandHandlerStatus::Success;
  });
  router_->key(InputRouter::Key::Space);
  router_->key(InputRouter::Key::PlayPause);
  router_->key(InputRouter::Key::NextTrack);
  router_->key(InputRouter::Key::PreviousTrack);
  // One toggle comes from Space and one from PlayPause.
  EXPECT_EQ(2, toggles);
  EXPECT_EQ(1, next);
  EXPECT_EQ(1, previous);
  // With no text input to move in, the left and right arrows skip by the player's first interval (a
  // default one when it names none).
  (void)field->resignFirstResponder();
  std::vector<double> skips;
  center.skipForwardCommand().setPreferredIntervals({30, 60});
  auto t4 = center.skipBackwardCommand().addTargetWithHandler([&](const RemoteCommandEvent& e) {
    // The event's interval is positive in both directions; the minus sign is added here to tell
    // the backward skip apart.
    skips.push_back(-e.interval);
    return RemoteCommandHandlerStatus::Success;
  });
  auto t5 = center.skipForwardCommand().addTargetWithHandler([&](const RemoteCommandEvent& e) {
    skips.push_back(e.interval);
    return RemoteCommandHandlerStatus::Success;
  });
  router_->key(InputRouter::Key::Left);
  router_->key(InputRouter::Key::Right);
  // Backward has no intervals set in this test and uses the default of 15. Forward takes 30, the
  // first of its two.
  EXPECT_EQ(skips, (std::vector<double>{-15, 30}));
  center.skipBackwardCommand().removeTarget(t4);
  center.skipForwardCommand().removeTarget(t5);
  // Clears the intervals too, since the shared center would carry them into later tests.
  center.skipForwardCommand().setPreferredIntervals({});
  center.togglePlayPauseCommand().removeTarget(t1);
  center.nextTrackCommand().removeTarget(t2);
  center.previousTrackCommand().removeTarget(t3);
}

// A panel standing over the presented screen closes on Escape by itself: the screen stays, and the
// next Escape closes the screen. Hidden panels and those that do not close for Escape are passed over.
TEST_F(InputTest, EscapeClosesOnlyTheTopMostThing) {
  // Returning false from closeForEscape lets the search go on to the next view, and returning true
  // ends it. The test's own pointers keep a panel alive after it removes itself, so its count can
  // still be read.
  class Panel : public View {
   public:
    using View::View;
    bool closes = true;
    int escapes = 0;
    bool closeForEscape() override {
      if (!closes) return false;
      ++escapes;
      removeFromSuperview();
      return true;
    }
  };
  auto screen = std::make_shared<ViewController>();
  nav_->presentViewController(screen, false);
  drain();
  auto behind = View::make<Panel>(Rect(0, 0, 375, 812));
  auto hidden = View::make<Panel>(Rect(0, 0, 375, 812));
  hidden->setHidden(true);
  auto front = View::make<Panel>(Rect(20, 80, 320, 120));
  auto inert = View::make<Panel>(Rect(20, 80, 100, 40));
  inert->closes = false;
  // Later siblings stand in front. Hidden is therefore the top one but is skipped, inert inside
  // front declines, and front is the first to close.
  screen->view()->addSubview(behind);
  screen->view()->addSubview(front);
  screen->view()->addSubview(hidden);
  front->addSubview(inert);

  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_EQ(1, front->escapes) << "the front-most shown panel";
  EXPECT_EQ(0, behind->escapes);
  EXPECT_EQ(0, hidden->escapes);
  EXPECT_EQ(nav_->presentedViewController(), screen) << "the screen under the panel stays";

  // Front has gone and took inert with it, so behind is the next shown panel that closes.
  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_EQ(1, behind->escapes);
  EXPECT_EQ(nav_->presentedViewController(), screen);
  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_FALSE(nav_->presentedViewController()) << "with no panel left, Escape closes the screen";
}

// The kit's panel backdrop: Escape does what a tap on it does (closing its panel) and the screen stays;
// a disabled backdrop is passed over and Escape closes the screen.
TEST_F(InputTest, EscapeRunsAPanelBackdropsTapAction) {
  auto screen = std::make_shared<ViewController>();
  nav_->presentViewController(screen, false);
  drain();
  auto backdrop = View::make<PanelBackdrop>(Rect(0, 0, 375, 812));
  auto panel = View::make(Rect(20, 500, 335, 250));
  int closes = 0;
  // The backdrop removes itself during its own action; the local pointer keeps it alive until that
  // action has ended.
  backdrop->addTarget(nullptr, [&](Control&, const Event*) {
    ++closes;
    panel->removeFromSuperview();
    backdrop->removeFromSuperview();
  }, TouchUpInside);
  screen->view()->addSubview(backdrop);
  screen->view()->addSubview(panel);

  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(panel->superview());
  EXPECT_EQ(nav_->presentedViewController(), screen) << "the screen under the panel stays";

  // The first Escape took the backdrop away, so it is added again, now disabled. The count staying
  // at 1 shows that its action did not run.
  backdrop->setEnabled(false);
  screen->view()->addSubview(backdrop);
  router_->key(InputRouter::Key::Escape);
  clock_->advance(1);
  drain();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(nav_->presentedViewController()) << "a disabled backdrop closes nothing; the screen goes";
}

// Space with the ring on a stop that takes only the arrows (a rating) is that stop's key: it reaches
// no remote command. Without the ring it is play/pause again.
TEST_F(InputTest, SpaceWithTheRingOnAStopGoesNoFurther) {
  class Stars : public View {
   public:
    using View::View;
    bool canTakeKeyFocus() const override { return true; }
    bool keyMove(int dx, int) override {
      moves += dx;
      return true;
    }
    int moves = 0;
  };
  auto stars = View::make<Stars>(Rect(20, 200, 200, 40));
  root_->view()->addSubview(stars);
  drain();
  auto& center = RemoteCommandCenter::sharedCommandCenter();
  int toggles = 0;
  auto token = center.togglePlayPauseCommand().addTargetWithHandler([&](const RemoteCommandEvent&) {
    ++toggles;
    return RemoteCommandHandlerStatus::Success;
  });
  router_->key(InputRouter::Key::Tab);
  router_->key(InputRouter::Key::Right);
  // The arrow reaching the view proves that Tab put the ring there. Without this check, the Space
  // test below could pass for the wrong reason.
  ASSERT_EQ(stars->moves, 1) << "the ring is on the stars";
  router_->key(InputRouter::Key::Space);
  // Space is sent both as a key and as typed text, and neither may toggle playback.
  router_->text(" ");
  EXPECT_EQ(toggles, 0) << "Space on the stars toggled playback";
  // This point is outside the stars, and the tap takes the ring away, so Space is play/pause
  // again.
  tap({300, 600});
  router_->key(InputRouter::Key::Space);
  EXPECT_EQ(toggles, 1);
  center.togglePlayPauseCommand().removeTarget(token);
}

TEST_F(InputTest, RotateKeyTurnsTheDeviceAndResizesTheWindow) {
  int notified = 0;
  auto token = NotificationCenter::defaultCenter().addObserverForName(
      kDeviceOrientationDidChangeNotification, nullptr, nullptr, [&](const Notification&) { ++notified; });
  router_->key(InputRouter::Key::Rotate);
  clock_->advance(1);
  drain();
  EXPECT_TRUE(isLandscape(Device::current().orientation()));
  EXPECT_EQ(1, notified);
  // The window began as 375 by 812, so being wider than tall means its sides were swapped along
  // with the device.
  EXPECT_GT(window_->bounds().width(), window_->bounds().height());
  router_->key(InputRouter::Key::Rotate);
  // Read with no wait, so the orientation has to change inside the key call itself.
  EXPECT_EQ(DeviceOrientation::Portrait, Device::current().orientation());
  // The observer captures a local counter by reference and must not outlive this test.
  NotificationCenter::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace platform
