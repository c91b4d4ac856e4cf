/*
 * Drives view and layer animations on the fixture's clock and compares two things: the model
 * value, which a view's setter changes at once, and the presentation value, which moves with time.
 * A test starts an animation, advances the clock to just before or after a known moment, and reads
 * the shown value and the completion flag. Completions get true when the animation ran its time
 * and false when it was replaced, removed or lost its view. Flags are optionals, so "not called
 * yet" differs from "called with false".
 */
#include <gtest/gtest.h>

#include <optional>

#include "kit_fixture.h"
#include "platform/uikit/layer.h"
#include "platform/uikit/view.h"

namespace platform {
namespace {

using kittest::KitTest;

class AnimationTest : public KitTest {};

// Takes an absolute clock time, not an offset from the start of the animation. The optional is
// dereferenced unchecked, so the layer must have a value for "position".
double presentedX(const View& v, double at) {
  return std::get<Point>(*v.layer()->presentationValue("position", at)).x;
}

TEST_F(AnimationTest, BlockAnimationsApplyEndValuesAtOnceAndCompleteAfterTheDuration) {
  struct Case {
    const char* name;
    double duration;
    double delay;
    AnimationCurve curve;
    double halfwayX;  // presentation x of the centre halfway through the whole time
  };
  // The centre travels from 0 to 200, so the linear case shows 200 * 0.5 = 100 halfway, and the
  // ease-in case takes its expected progress from applyTiming.
  const Case cases[] = {
      {"linear", 1.0, 0, AnimationCurve::Linear, 100},
      {"ease in", 1.0, 0, AnimationCurve::EaseIn, 200 * applyTiming(TimingFunction::EaseIn, 0.5)},
      {"delayed", 1.0, 1.0, AnimationCurve::Linear, 0},  // still at the start when the delay ends
  };
  for (const auto& c : cases) {
    auto v = View::make(Rect(-50, 0, 100, 100));  // centre x 0
    std::optional<bool> finished;
    const double start = clock_->monotonic();
    View::animate(c.duration, c.delay, c.curve, [&] { v->setCenter({200, 50}); }, [&](bool f) { finished = f; });
    EXPECT_EQ(v->center(), (Point{200, 50})) << c.name;
    EXPECT_NEAR(presentedX(*v, start), 0, 1e-9) << c.name;
    const double total = c.delay + c.duration;
    // Without a delay the sample is at start + 0.5. The delayed case samples at start + 1.0, the
    // moment its movement begins, so it still expects 0.
    EXPECT_NEAR(presentedX(*v, start + (c.delay > 0 ? c.delay : total / 2)), c.halfwayX, 0.01) << c.name;
    // The two advances bracket the end: 0.01 s before it the completion must not have run, 0.01 s
    // after it it must have.
    advance(total - 0.01);
    EXPECT_FALSE(finished.has_value()) << c.name;
    advance(0.02);
    ASSERT_TRUE(finished.has_value()) << c.name;
    EXPECT_TRUE(*finished) << c.name;
    EXPECT_DOUBLE_EQ(presentedX(*v, clock_->monotonic()), 200) << c.name;
    EXPECT_TRUE(v->layer()->animationKeys().empty()) << c.name;
  }
}

TEST_F(AnimationTest, ReplacedOrRemovedAnimationCompletesUnfinished) {
  auto v = View::make(Rect(0, 0, 10, 10));
  std::optional<bool> first, second, third;
  View::animate(1.0, [&] { v->setAlpha(0); }, [&](bool f) { first = f; });
  advance(0.5);
  // Half a second into a one second fade the value lies strictly between the ends. The bounds are
  // loose because this call names no curve.
  const double shown = std::get<double>(*v->layer()->presentationValue("opacity"));
  EXPECT_GT(shown, 0.0);
  EXPECT_LT(shown, 1.0);
  // The second block starts from what is shown and replaces the first.
  View::animate(1.0, [&] { v->setAlpha(1); }, [&](bool f) { second = f; });
  // The completion is looked for after draining, so the test does not depend on its being called
  // inside animate.
  kittest::drain();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_NEAR(std::get<double>(*v->layer()->presentationValue("opacity")), shown, 1e-9);
  v->layer()->removeAllAnimations();
  kittest::drain();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  // A block that changes nothing still completes, finished, after its time.
  View::animate(0.3, [] {}, [&](bool f) { third = f; });
  advance(0.2);
  EXPECT_FALSE(third.has_value());
  advance(0.2);
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(*third);
}

TEST_F(AnimationTest, AViewReleasedMidAnimationCompletesUnfinished) {
  std::optional<bool> finished;
  {
    // The view is owned by this block alone, while the flag lives outside it because the
    // completion writes it after the view has gone.
    auto v = View::make(Rect(0, 0, 10, 10));
    View::animate(1.0, [&] { v->setAlpha(0); }, [&](bool f) { finished = f; });
  }
  kittest::drain();
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(*finished);
}

TEST_F(AnimationTest, BeginCommitAnimationsAndTwoChangesInOneBlock) {
  auto v = View::make(Rect(0, 0, 10, 10));
  std::optional<bool> done;
  // The settings apply to the changes made between begin and commit, so duration, curve and stop
  // handler are set before the first setAlpha.
  View::beginAnimations("fade");
  View::setAnimationDuration(0.4);
  View::setAnimationCurve(AnimationCurve::Linear);
  View::setAnimationDidStop([&](bool f) { done = f; });
  v->setAlpha(0.5);
  v->setAlpha(0.0);  // the second change in the same block does not fail it
  View::commitAnimations();
  EXPECT_DOUBLE_EQ(v->alpha(), 0.0);
  advance(0.2);
  // Halfway through 0.4 s on a linear curve from 1 to 0 gives 0.5. Had the first change stayed the
  // target, 0.75 would be shown here.
  EXPECT_NEAR(std::get<double>(*v->layer()->presentationValue("opacity")), 0.5, 1e-6);
  advance(0.3);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  // Without animation the change is immediate and leaves no animation behind.
  View::performWithoutAnimation([&] { View::animate(1, [&] { v->setAlpha(1); }); });
  EXPECT_TRUE(v->layer()->animationKeys().empty());
}

TEST_F(AnimationTest, LayerBasicAnimationByKeyPath) {
  auto layer = Layer::layer();
  layer->setPosition({10, 20});
  std::optional<bool> stopped;
  BasicAnimation a;
  a.keyPath = "position.x";
  a.fromValue = 0.0;
  a.toValue = 100.0;
  a.duration = 2;
  a.timingFunction = TimingFunction::Linear;
  a.didStop = [&](bool f) { stopped = f; };
  const double t0 = clock_->monotonic();
  layer->addAnimation(a, "slide");
  ASSERT_NE(layer->animationForKey("slide"), nullptr);
  // One second of a two second linear run from 0 to 100 gives 50, and half a second gives 25. The
  // y of 20 comes from the model, since only x is animated.
  EXPECT_DOUBLE_EQ(std::get<double>(*layer->presentationValue("position.x", t0 + 1)), 50);
  // The parent key path carries the animated component; the model stays.
  EXPECT_EQ(std::get<Point>(*layer->presentationValue("position", t0 + 1)), (Point{50, 20}));
  EXPECT_EQ(layer->position(), (Point{10, 20}));
  EXPECT_EQ(layer->presentation(t0 + 0.5).position.x, 25);
  advance(2.1);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(layer->animationForKey("slide"), nullptr);
  // The finished animation was removed and had not written to the model, so the shown x falls back
  // to 10, not 100.
  EXPECT_DOUBLE_EQ(std::get<double>(*layer->presentationValue("position.x")), 10);
  // Kept at the end when asked to stay.
  a.removedOnCompletion = false;
  // The same description is added again under another key. Clearing the handler keeps this second
  // run from writing to the flag checked above.
  a.didStop = nullptr;
  layer->addAnimation(a, "stay");
  advance(3);
  EXPECT_DOUBLE_EQ(std::get<double>(*layer->presentationValue("position.x")), 100);
  EXPECT_FALSE(layer->modelValue("no.such.path").has_value());
}

TEST_F(AnimationTest, LayerGeometryCornerRadiusBorderAndSublayers) {
  auto layer = Layer::layer();
  layer->setFrame(Rect(10, 10, 100, 50));
  // The position is the frame's middle while the anchor point is untouched: 10 + 100 / 2 = 60 and
  // 10 + 50 / 2 = 35.
  EXPECT_EQ(layer->position(), (Point{60, 35}));
  layer->setAnchorPoint({0, 0});
  // With the anchor at the top left corner the position is the frame's origin, so (10, 10)
  // restores the same frame.
  layer->setPosition({10, 10});
  EXPECT_EQ(layer->frame(), Rect(10, 10, 100, 50));
  layer->setCornerRadius(8);
  layer->setBorderWidth(1);
  layer->setMasksToBounds(true);
  EXPECT_TRUE(layer->setModelValue("cornerRadius", 4.0));
  EXPECT_EQ(layer->cornerRadius(), 4);
  // The answer tells whether the value fitted the key: a number is taken for the radius, a point
  // is refused.
  EXPECT_FALSE(layer->setModelValue("cornerRadius", Point{1, 1}));
  auto sub = Layer::layer();
  layer->addSublayer(sub);
  EXPECT_EQ(sub->superlayer(), layer.get());
  sub->removeFromSuperlayer();
  EXPECT_TRUE(layer->sublayers().empty());
}

}  // namespace
}  // namespace platform
