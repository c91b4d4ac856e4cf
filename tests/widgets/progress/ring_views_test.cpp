/*
 * Checks two ring-drawing views and a radial gradient layer at three levels: properties of the
 * layers they build, animation values presented at chosen times, and pixels of rendered images.
 * The setters on a view feed a shape layer, which the tests fetch from the view or find among its
 * sublayers. Adding a view to a superview, removing it, or giving it a new radius decides which
 * layer object exists, so several checks compare layer pointers and not just values. Time is taken
 * from the fixture's clock, which a test moves itself.
 */
#include "widgets/progress/ring_views.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "platform/graphics/context.h"
#include "platform/uikit/renderer.h"
#include "tests/platform/uikit/kit_fixture.h"
#include "tests/support/snapshot.h"

namespace widgets {
namespace {

using platform::Color;
using platform::DrawCommandKind;
using platform::Rect;
using platform::View;

constexpr double kPi = std::numbers::pi;

class RingViewsTest : public kittest::KitTest {
 protected:
  // Tests add views here when a superview matters: removing a view from it makes the view drop its
  // ring layer, and adding it again brings a new one.
  std::shared_ptr<View> host_ = View::make(Rect(0, 0, 200, 200));
};

TEST_F(RingViewsTest, FittingSizeAndLayerGeometryFollowRadiusAndThickness) {
  struct Case { double radius, thickness, side; };
  // The expected side is 2 * (radius + thickness / 2 + 5): 2 * (18 + 1 + 5) = 48, 2 * (24 + 1 + 5)
  // = 60 and 2 * (10 + 2 + 5) = 34.
  for (const Case& c : {Case{18, 2, 48}, Case{24, 2, 60}, Case{10, 4, 34}}) {
    SCOPED_TRACE(c.radius);
    for (std::shared_ptr<WGRingViewBase> view :
         {std::shared_ptr<WGRingViewBase>(View::make<WGIndefiniteAnimatedView>(Rect(0, 0, 100, 100))),
          std::shared_ptr<WGRingViewBase>(View::make<WGProgressAnimatedView>(Rect(0, 0, 100, 100)))}) {
      view->setStrokeThickness(c.thickness);
      view->setRadius(c.radius);
      EXPECT_EQ(view->sizeThatFits({1000, 3}), (platform::Size{c.side, c.side}));
      host_->addSubview(view);
      ASSERT_EQ(view->layer()->sublayers().size(), 1u);
      auto ring = std::dynamic_pointer_cast<platform::ShapeLayer>(view->layer()->sublayers()[0]);
      ASSERT_TRUE(ring);
      // For side 48 the frame starts at 50 - 24 = 26 on both axes of the 100 by 100 view.
      EXPECT_EQ(ring->bounds(), Rect(0, 0, c.side, c.side));
      // Centred in the view's bounds.
      EXPECT_EQ(ring->frame(), Rect(50 - c.side / 2, 50 - c.side / 2, c.side, c.side));
      ASSERT_TRUE(ring->path());
      // The arc's centre is in the ring layer's own coordinates, so it is half the side and not
      // the view's centre (50, 50).
      EXPECT_EQ(ring->path()->center, (platform::Point{c.side / 2, c.side / 2}));
      EXPECT_EQ(ring->path()->radius, c.radius);
      EXPECT_EQ(ring->lineWidth(), c.thickness);
      EXPECT_EQ(ring->lineCap(), platform::LineCap::Round);
      EXPECT_EQ(ring->lineJoin(), platform::LineJoin::Bevel);
      EXPECT_TRUE(ring->fillColor().isClear());
      view->removeFromSuperview();
    }
  }
}

TEST_F(RingViewsTest, SpinningRingTurnsItsMaskAndSlidesItsStrokeForever) {
  auto view = View::make<WGIndefiniteAnimatedView>(Rect(0, 0, 48, 48));
  view->setRadius(18);
  view->setStrokeThickness(2);
  auto ring = view->indefiniteAnimatedLayer();
  // From 3π/2 (12 o'clock) to 5.5π is a sweep of 4π, two full turns, so a stroke fraction of 0.5
  // stands for one turn.
  EXPECT_EQ(ring->path()->startAngle, kPi * 3 / 2);
  EXPECT_EQ(ring->path()->endAngle, kPi * 5.5);
  EXPECT_TRUE(ring->path()->clockwise);

  auto mask = std::dynamic_pointer_cast<platform::AnimatedLayer>(ring->mask());
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->frame(), ring->bounds());
  EXPECT_EQ(mask->contents(), angleMaskImage());
  const platform::NumberAnimation* rotate = mask->numberAnimationForKey(kRotateAnimationKey);
  ASSERT_TRUE(rotate);
  EXPECT_EQ(rotate->keyPath, "transform.rotation");
  EXPECT_FALSE(rotate->fromValue);
  EXPECT_EQ(rotate->toValue, 2 * kPi);
  EXPECT_EQ(rotate->duration, 1.0);
  EXPECT_TRUE(std::isinf(rotate->repeatCount));
  EXPECT_FALSE(rotate->removedOnCompletion);
  EXPECT_FALSE(rotate->autoreverses);
  EXPECT_EQ(rotate->timingFunction, platform::TimingFunction::Linear);
  const platform::AnimationGroup* group = ring->animationGroupForKey(kProgressAnimationKey);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->duration, 1.0);
  // One animation moves strokeStart, the other strokeEnd. Both advance by 0.5 a second, one turn
  // of the two-turn path, so the jump back at a restart lands on the same picture.
  ASSERT_EQ(group->animations.size(), 2u);

  // Linear time lines that start over every second, however long they have run.
  const double start = clock_->monotonic();
  struct Sample { double at, rotation, strokeStart, strokeEnd; };
  // The visible part keeps a length of 0.47, or 0.94 of a turn. At 100.25 s a quarter of a cycle
  // has passed: rotation 2π / 4, strokeStart 0.015 + 0.5 / 4 = 0.14, strokeEnd 0.485 + 0.125 =
  // 0.61.
  for (const Sample& s : {Sample{0, 0, 0.015, 0.485}, Sample{0.5, kPi, 0.265, 0.735},
                          Sample{100.25, kPi / 2, 0.14, 0.61}}) {
    SCOPED_TRACE(s.at);
    EXPECT_NEAR(*mask->presentedNumber("transform.rotation", start + s.at), s.rotation, 1e-9);
    EXPECT_NEAR(*ring->presentedNumber("strokeStart", start + s.at), s.strokeStart, 1e-9);
    EXPECT_NEAR(*ring->presentedNumber("strokeEnd", start + s.at), s.strokeEnd, 1e-9);
  }
  // The ring itself never turns.
  EXPECT_EQ(*ring->presentedNumber("transform.rotation", start + 0.5), 0);
}

TEST_F(RingViewsTest, LayerIsRebuiltOnlyForANewRadiusOrAfterLeavingTheSuperview) {
  auto view = View::make<WGIndefiniteAnimatedView>(Rect(0, 0, 60, 60));
  // Colour and thickness set before the layer exists are used when it is built.
  view->setStrokeColor(Color::systemRed());
  view->setStrokeThickness(2);
  view->setRadius(18);
  host_->addSubview(view);
  auto first = view->indefiniteAnimatedLayer();
  EXPECT_EQ(first->strokeColor(), Color::systemRed());

  // Colour and thickness go to the existing layer.
  view->setStrokeColor(Color::systemBlue());
  view->setStrokeThickness(3);
  EXPECT_EQ(first->strokeColor(), Color::systemBlue());
  EXPECT_EQ(first->lineWidth(), 3);

  // Setting the same radius or the same frame again must keep the layer, or the running animation
  // would jump back to its start.
  view->setRadius(18);
  view->setFrame(view->frame());
  EXPECT_EQ(view->indefiniteAnimatedLayer(), first);
  EXPECT_EQ(view->layer()->sublayers().size(), 1u);

  view->setRadius(24);
  auto second = view->indefiniteAnimatedLayer();
  EXPECT_NE(second, first);
  // The old layer has to leave the view when the new one comes, or two rings would be drawn over
  // each other.
  EXPECT_EQ(first->superlayer(), nullptr);
  ASSERT_EQ(view->layer()->sublayers().size(), 1u);
  EXPECT_EQ(view->layer()->sublayers()[0], second);
  EXPECT_EQ(second->path()->radius, 24);

  // A new frame re-centres the same layer.
  view->setFrame(Rect(0, 0, 100, 80));
  EXPECT_EQ(view->indefiniteAnimatedLayer(), second);
  EXPECT_EQ(second->position(), (platform::Point{50, 40}));

  view->removeFromSuperview();
  EXPECT_EQ(second->superlayer(), nullptr);
  EXPECT_TRUE(view->layer()->sublayers().empty());
  host_->addSubview(view);
  auto third = view->indefiniteAnimatedLayer();
  EXPECT_NE(third, second);
  EXPECT_EQ(view->layer()->sublayers().size(), 1u);
  // The new layer needs both animations of its own; without them the ring would stand still after
  // the view came back.
  EXPECT_TRUE(third->animationGroupForKey(kProgressAnimationKey));
  EXPECT_TRUE(std::dynamic_pointer_cast<platform::AnimatedLayer>(third->mask())->numberAnimationForKey(kRotateAnimationKey));

  // Without a superview a new radius waits for the next layout.
  view->removeFromSuperview();
  view->setRadius(30);
  // The sublayer list is read directly, since asking the view for its layer builds one even
  // without a superview.
  EXPECT_TRUE(view->layer()->sublayers().empty());
}

TEST_F(RingViewsTest, ProgressRingStrokesFromTwelveOClockUpToItsStrokeEnd) {
  auto view = View::make<WGProgressAnimatedView>(Rect(0, 0, 60, 60));
  view->setRadius(24);
  view->setStrokeThickness(2);
  view->setStrokeColor(Color::black());
  view->setStrokeEnd(0.25);
  auto ring = view->ringAnimatedLayer();
  EXPECT_EQ(ring->strokeEnd(), 0.25);
  EXPECT_TRUE(ring->animationGroupForKey(kProgressAnimationKey) == nullptr);
  EXPECT_EQ(ring->mask(), nullptr);

  auto ctx = platform::GraphicsContext::recording();
  // display() draws into the current context, so the recording one must be on the stack around the
  // call, and popped again so later drawing does not go to it.
  platform::pushGraphicsContext(*ctx);
  ring->display();
  platform::popGraphicsContext();
  const platform::DrawCommand* arc = nullptr;
  for (const auto& c : ctx->commands()) {
    if (c.kind == DrawCommandKind::AddArc) arc = &c;
  }
  ASSERT_TRUE(arc);
  // A strokeEnd of 0.25 is a quarter of a full turn from -π/2: -π/2 + 0.25 * 2π = 0, which is 3
  // o'clock.
  EXPECT_NEAR(arc->startAngle, -kPi / 2, 1e-12);
  EXPECT_NEAR(arc->endAngle, 0, 1e-12);

  view->setStrokeEnd(0.75);
  EXPECT_EQ(ring->strokeEnd(), 0.75);

  // Pixels: with a quarter, the top-right quadrant is drawn and the bottom-left is not.
  view->setStrokeEnd(0.25);
  host_->addSubview(view);
  auto image = platform::Renderer::renderView(*view, 1);
  ASSERT_TRUE(image);
  // 24 * cos 45° is about 17, and y grows downwards, so (30 + 17, 30 - 17) is up and to the right
  // of the centre.
  EXPECT_GT(image->colorAt(30 + 17, 30 - 17).alpha, 0.5);  // 45° on the ring, between 12 and 3 o'clock
  EXPECT_EQ(image->colorAt(30 - 17, 30 + 17).alpha, 0);
  EXPECT_EQ(image->colorAt(30 - 17, 30 - 17).alpha, 0);
}

TEST_F(RingViewsTest, RadialGradientClearAtTheCentreAndThreeQuartersBlackFromItsRadiusOn) {
  auto view = View::make(Rect(0, 0, 400, 800));
  auto gradient = std::make_shared<WGRadialGradientLayer>();
  gradient->setFrame(view->bounds());
  gradient->setGradientCenter({200, 400});
  EXPECT_EQ(gradient->gradientCenter(), (platform::Point{200, 400}));
  view->layer()->addSublayer(gradient);
  auto image = platform::Renderer::renderView(*view, 1);
  ASSERT_TRUE(image);
  EXPECT_LT(image->colorAt(200, 400).alpha, 0.01);
  // Alpha grows linearly with distance: 200 of 400 points gives 0.75 / 2 = 0.375. The corner (0,
  // 0) is about 447 points away and stays at 0.75.
  EXPECT_NEAR(image->colorAt(200, 600).alpha, 0.375, 0.02);
  EXPECT_NEAR(image->colorAt(0, 0).alpha, 0.75, 0.01);      // beyond the radius
  EXPECT_NEAR(image->colorAt(200, 799).alpha, 0.75, 0.01);  // 400 points away
}

TEST_F(RingViewsTest, TheSpinningRingsSolidHeadTurnsWithItsMask) {
  // The mask is solid just before 12 o'clock and faint just after; a quarter of a second later it has
  // turned a quarter, so the solid part sits just before 3 o'clock.
  auto panel = View::make(Rect(0, 0, 80, 80));
  panel->setBackgroundColor(Color::white(1));
  auto spinner = View::make<WGIndefiniteAnimatedView>(Rect(10, 10, 60, 60));
  spinner->setStrokeThickness(2);
  spinner->setRadius(24);
  spinner->setStrokeColor(Color::black());
  panel->addSubview(spinner);
  // How much ink the ring shows at `angle` (radians clockwise from 3 o'clock), 0 none ... 1 solid.
  auto ink = [](const platform::Image& image, double angle) {
    // The centre is the spinner's origin 10 plus half its side 30. Coordinates are doubled because
    // the image is rendered at scale 2. With black ink on a white panel, 1 - red is the coverage.
    const double x = 40 + 24 * std::cos(angle), y = 40 + 24 * std::sin(angle);
    return 1 - image.colorAt(static_cast<int>(x * 2), static_cast<int>(y * 2)).red;
  };
  struct Case { double at, solidAngle, faintAngle; };
  const Case cases[] = {{0, -kPi / 2 - 0.5, -kPi / 2 + 0.5}, {0.25, -0.5, 0.5}, {0.5, kPi / 2 - 0.5, kPi / 2 + 0.5}};
  double now = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    // advance() takes a step and not a point in time, so the part already passed is subtracted:
    // the steps are 0, 0.25 and 0.25.
    advance(c.at - now);
    now = c.at;
    auto image = platform::Renderer::renderView(*panel, 2);
    ASSERT_TRUE(image);
    EXPECT_GT(ink(*image, c.solidAngle), 0.6);
    EXPECT_LT(ink(*image, c.faintAngle), 0.3);
  }
}

TEST_F(RingViewsTest, SnapshotOfBothRings) {
  auto panel = View::make(Rect(0, 0, 160, 80));
  panel->setBackgroundColor(Color::white(1));
  auto spinner = View::make<WGIndefiniteAnimatedView>(Rect(10, 10, 60, 60));
  spinner->setStrokeThickness(2);
  spinner->setRadius(24);
  spinner->setStrokeColor(Color::black());
  auto track = View::make<WGProgressAnimatedView>(Rect(90, 10, 60, 60));
  track->setStrokeThickness(2);
  track->setRadius(24);
  track->setStrokeColor(Color::rgba(0, 0, 0, 0.1));
  track->setStrokeEnd(1);
  // Same frame as the track and added after it, so the black 40% arc covers the start of the faint
  // full ring.
  auto progress = View::make<WGProgressAnimatedView>(Rect(90, 10, 60, 60));
  progress->setStrokeThickness(2);
  progress->setRadius(24);
  progress->setStrokeColor(Color::black());
  progress->setStrokeEnd(0.4);
  panel->addSubview(spinner);
  panel->addSubview(track);
  panel->addSubview(progress);
  auto image = platform::Renderer::renderView(*panel, 2);
  ASSERT_TRUE(image);
  EXPECT_TRUE(testsupport::matchesSnapshot(*image, "widgets/progress/reference/rings.png",
                                           {.channel = 8, .differingPixels = 0.01}));
}

}  // namespace
}  // namespace widgets
