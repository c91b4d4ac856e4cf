/*
 * Checks blur views, motion effects, layer rotation and the records kept for accessibility posts
 * and feedback. The drawing tests build a small view tree, render it to an image and read single
 * pixels, so the expected values follow from the geometry in each case table. Effects and records
 * are also checked directly, without drawing. The device tilt and the two records are reached
 * through free functions rather than a view, so the tests that use them must set or clear them
 * first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "platform/uikit/accessibility.h"
#include "platform/uikit/motion_effect.h"
#include "platform/uikit/renderer.h"
#include "platform/uikit/shape_layer.h"
#include "platform/uikit/visual_effect_view.h"
#include "tests/platform/uikit/kit_fixture.h"

namespace platform {
namespace {

class VisualEffectTest : public kittest::KitTest {
 protected:
  void TearDown() override {
    // The tilt belongs to no view, so it is levelled here; otherwise the last case of the motion
    // test would shift drawings in later tests.
    setDeviceTilt({});
    KitTest::TearDown();
  }
};

// Brightness (0 black ... 1 white) of a grey pixel.
double grey(const Image& image, int x, int y) { return image.colorAt(x, y).red; }

TEST_F(VisualEffectTest, ContentViewFillsTheEffectViewAndKeepsTheEffect) {
  auto view = std::make_shared<VisualEffectView>(BlurEffectStyle::Dark);
  view->setFrame(Rect(10, 10, 100, 50));
  auto label = View::make(Rect(0, 0, 10, 10));
  view->contentView().addSubview(label);
  EXPECT_EQ(view->contentView().superview(), view.get());
  EXPECT_EQ(view->contentView().frame(), Rect(0, 0, 100, 50));
  // Only the size is changed here, through the bounds rather than the frame, and the content view
  // must follow by this route too.
  view->setBounds(Rect(0, 0, 84, 84));
  EXPECT_EQ(view->contentView().frame(), Rect(0, 0, 84, 84));
  EXPECT_EQ(view->effect(), BlurEffectStyle::Dark);
  view->setEffect(std::nullopt);
  EXPECT_FALSE(view->effect());
}

TEST_F(VisualEffectTest, MotionEffectsAreKeptOnTheViewUntilRemoved) {
  auto view = View::make(Rect(0, 0, 10, 10));
  EXPECT_TRUE(motionEffects(*view).empty());
  MotionEffectGroup group;
  group.motionEffects = {{"center.x", MotionEffectType::TiltAlongHorizontalAxis, -10, 10}};
  addMotionEffect(*view, group);
  // The same group is added twice on purpose: the list keeps duplicates in order of adding, and a
  // single removal call empties it.
  addMotionEffect(*view, group);
  EXPECT_EQ(motionEffects(*view), (std::vector<MotionEffectGroup>{group, group}));
  removeMotionEffects(*view);
  EXPECT_TRUE(motionEffects(*view).empty());
}

TEST_F(VisualEffectTest, ABlurEffectBlursWhatLiesBeneathItOnly) {
  // Black on the left half, white on the right; the effect view straddles the edge at x = 100.
  struct Case {
    const char* name;
    std::optional<BlurEffectStyle> effect;
    double scale;
    // Guards against reading the backdrop at the wrong place when the effect view's own frame
    // differs from its position in the root.
    double containerX;  // the effect view sits in a container moved this far right (and back again)
    double alpha;
  };
  const Case cases[] = {
      {"no effect", std::nullopt, 1, 0, 1},
      {"light", BlurEffectStyle::Light, 1, 0, 1},
      {"dark at 2x", BlurEffectStyle::Dark, 2, 0, 1},
      {"inside a moved container", BlurEffectStyle::Light, 1, 30, 1},
      {"half transparent", BlurEffectStyle::Light, 1, 0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = View::make(Rect(0, 0, 200, 100));
    root->setBackgroundColor(Color::whiteColor());
    auto black = View::make(Rect(0, 0, 100, 100));
    black->setBackgroundColor(Color::black());
    root->addSubview(black);
    auto container = View::make(Rect(c.containerX, 0, 200, 100));
    // The bounds origin cancels the frame origin: with containerX 30, a child at x = 50 lands at
    // 30 + (50 - 30) = 50. The pixel checks below can therefore stay the same in all cases.
    container->setBounds(Rect(c.containerX, 0, 200, 100));  // content stays where the root puts it
    root->addSubview(container);
    auto effect = std::make_shared<VisualEffectView>(c.effect);
    effect->setFrame(Rect(50, 20, 100, 60));
    effect->setAlpha(c.alpha);
    container->addSubview(effect);
    auto image = Renderer::renderView(*root, c.scale);
    ASSERT_TRUE(image);
    // Takes points and reads pixels: at scale 2 the point (98, 50) is pixel (196, 100). The cast
    // cuts off fractions.
    auto at = [&](double x, double y) {
      return grey(*image, static_cast<int>(x * c.scale), static_cast<int>(y * c.scale));
    };
    // The control case: with no effect the edge must stay perfectly sharp, which shows that the
    // greys in the other cases come from the blur.
    if (!c.effect) {
      EXPECT_EQ(at(98, 50), 0);
      EXPECT_EQ(at(102, 50), 1);
      continue;
    }
    // Across the edge the picture beneath is smeared into greys, symmetric about the edge.
    const double left = at(99.5 - 0.5 / c.scale, 50), right = at(100, 50);
    // The limits leave room for the half transparent case. If the blur gives about 0.5 at the
    // edge, mixing it half and half with the sharp picture gives about 0.25 on the left and 0.75
    // on the right, which still averages 0.5.
    EXPECT_GT(left, 0.2);
    EXPECT_LT(right, 0.8);
    EXPECT_NEAR((left + right) / 2, 0.5, 0.08) << "the backdrop is read from under the view, not beside it";
    // Far from the edge (past the blur's reach) and outside the view nothing changes.
    EXPECT_NEAR(at(55, 50), 0, 0.02);
    EXPECT_NEAR(at(145, 50), 1, 0.02);
    // The view starts at y = 20, so the row at y = 10 crosses the same edge outside it and has to
    // match exactly, without a tolerance.
    EXPECT_EQ(at(98, 10), 0);
    EXPECT_EQ(at(102, 10), 1);
  }
}

TEST_F(VisualEffectTest, AnAnimatedLayersRotationTurnsItsPicture) {
  // A red bar across the middle of a white square, turned about its centre.
  struct Case {
    const char* name;
    double rotation;
    // The model rotation stays 0 in this case, so an upright bar can only come from the
    // animation's current value being drawn.
    bool animated;  // turned by a one-second turn animation, a quarter of the way through
    bool upright;
  };
  const Case cases[] = {
      {"level", 0, false, false},
      {"model rotation a quarter turn", std::numbers::pi / 2, false, true},
      {"half a turn", std::numbers::pi, false, false},
      {"animated a quarter of the way", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = View::make(Rect(0, 0, 100, 100));
    root->setBackgroundColor(Color::whiteColor());
    auto bar = AnimatedLayer::animatedLayer();
    // The centre is (50, 50). Level, the bar covers x 20 to 80 and y 45 to 55; after a quarter
    // turn it covers x 45 to 55 and y 20 to 80.
    bar->setFrame(Rect(20, 45, 60, 10));
    bar->setBackgroundColor(Color::rgba(1, 0, 0, 1));
    bar->setRotation(c.rotation);
    if (c.animated) {
      NumberAnimation turn;
      turn.keyPath = "transform.rotation";
      turn.toValue = 2 * std::numbers::pi;
      turn.duration = 1;
      turn.repeatCount = kRepeatForever;
      bar->addNumberAnimation(turn, "turn");
      // Time moves on only after the animation is added, so it stands at 0.25 s of 1 s: a quarter
      // of 2 pi, the same angle as the model rotation case.
      advance(0.25);
    }
    root->layer()->addSublayer(bar);
    auto image = Renderer::renderView(*root, 1);
    ASSERT_TRUE(image);
    // Each probe lies within one position of the bar only: (25, 50) is red when it is level, (50,
    // 25) when it is upright. Half a turn looks the same as level.
    const bool redAcross = image->colorAt(25, 50) == Color::rgba(1, 0, 0, 1);
    const bool redUp = image->colorAt(50, 25) == Color::rgba(1, 0, 0, 1);
    EXPECT_EQ(redUp, c.upright);
    EXPECT_EQ(redAcross, !c.upright);
    EXPECT_EQ(image->colorAt(50, 50), Color::rgba(1, 0, 0, 1)) << "turned about its centre";
  }
}

TEST_F(VisualEffectTest, MotionEffectsMoveTheDrawingWithTheTilt) {
  auto root = View::make(Rect(0, 0, 100, 100));
  root->setBackgroundColor(Color::whiteColor());
  auto square = View::make(Rect(40, 40, 20, 20));
  square->setBackgroundColor(Color::black());
  root->addSubview(square);
  MotionEffectGroup group;
  // A tilt from -1 to 1 maps linearly onto each range: 0.5 gives -10 + 0.75 * 20 = 5. The alpha
  // entry must not fade the drawing: at vertical tilt -1 it would reach 0 and hide the square, yet
  // black is expected there.
  group.motionEffects = {{"center.x", MotionEffectType::TiltAlongHorizontalAxis, -10, 10},
                         {"center.y", MotionEffectType::TiltAlongVerticalAxis, -10, 10},
                         {"alpha", MotionEffectType::TiltAlongVerticalAxis, 0, 1}};
  addMotionEffect(*square, group);
  struct Case {
    DeviceTilt tilt;
    Point offset;
  };
  const Case cases[] = {
      {{0, 0}, {0, 0}},     {{1, 0}, {10, 0}},    {{0, -1}, {0, -10}},
      {{0.5, 0.5}, {5, 5}}, {{-3, 0}, {-10, 0}},  // clamped to the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.tilt.horizontal << ", " << c.tilt.vertical);
    // The effect was added once, before the loop; changing the tilt alone must move the next
    // drawing, with no further call on the view.
    setDeviceTilt(c.tilt);
    EXPECT_EQ(motionEffectOffset(*square), c.offset);
    EXPECT_EQ(motionEffectOffset(*root), Point{}) << "a view without effects stays";
    auto image = Renderer::renderView(*root, 1);
    ASSERT_TRUE(image);
    // The square's corners, moved by the offset.
    const int left = static_cast<int>(40 + c.offset.x), top = static_cast<int>(40 + c.offset.y);
    // Two opposite corner pixels inside the square and two just outside it pin down both its
    // position and its 20 point size.
    EXPECT_EQ(grey(*image, left, top), 0);
    EXPECT_EQ(grey(*image, left + 19, top + 19), 0);
    EXPECT_EQ(grey(*image, left - 1, top), 1);
    EXPECT_EQ(grey(*image, left + 20, top + 19), 1);
  }
  EXPECT_EQ(motionEffects(*square).size(), 1u) << "drawing does not change the recorded effects";
}

TEST_F(VisualEffectTest, AccessibilityPostsAndFeedbackAreRecordedInOrderFromAnyThread) {
  clearRecordedAccessibilityPosts();
  clearRecordedFeedback();
  accessibilityPostNotification(AccessibilityNotification::ScreenChanged);
  // Joining at once makes the order certain: the thread's entries are complete before the main
  // thread records its warning.
  std::thread([] {
    accessibilityPostNotification(AccessibilityNotification::Announcement, "Saved");
    NotificationFeedbackGenerator().notificationOccurred(NotificationFeedbackType::Error);
  }).join();
  NotificationFeedbackGenerator generator;
  generator.prepare();
  generator.notificationOccurred(NotificationFeedbackType::Warning);
  // Preparing is counted on the generator itself and adds nothing to the shared feedback record,
  // which holds just the two occurrences.
  EXPECT_EQ(generator.prepareCount(), 1);
  EXPECT_EQ(recordedAccessibilityPosts(), (std::vector<AccessibilityPost>{
                                              {AccessibilityNotification::ScreenChanged, std::nullopt},
                                              {AccessibilityNotification::Announcement, "Saved"}}));
  EXPECT_EQ(recordedFeedback(), (std::vector<NotificationFeedbackType>{NotificationFeedbackType::Error,
                                                                       NotificationFeedbackType::Warning}));
  clearRecordedAccessibilityPosts();
  EXPECT_TRUE(recordedAccessibilityPosts().empty());
}

}  // namespace
}  // namespace platform
