/*
 * Checks how a shape layer turns repeating animations into the stroke range it presents, and how
 * that range becomes drawing commands. The animation tests add a linear animation or a group under
 * a key, then ask for the presented value at chosen offsets from the fixture clock's time, so
 * nothing has to wait. The drawing test sets the model values directly and inspects what a
 * recording context received.
 */
#include "platform/uikit/shape_layer.h"

#include <gtest/gtest.h>

#include <numbers>

#include "platform/graphics/context.h"
#include "tests/platform/uikit/kit_fixture.h"

namespace platform {
namespace {

class ShapeLayerTest : public kittest::KitTest {};

// Linear timing keeps the expected values plain fractions of the run. The key path is the stroke
// end unless the caller changes it afterwards.
NumberAnimation linear(double from, double to, double duration) {
  NumberAnimation a;
  a.keyPath = "strokeEnd";
  a.fromValue = from;
  a.toValue = to;
  a.duration = duration;
  a.timingFunction = TimingFunction::Linear;
  return a;
}

TEST_F(ShapeLayerTest, NumberAnimationsRepeatReverseAndHoldTheirEnd) {
  struct Case {
    const char* name;
    double repeatCount;
    bool autoreverses, removedOnCompletion;
    double at, expected;
  };
  // From 0 to 1 over 2 s on a layer whose model stroke end is 0.9.
  const Case cases[] = {
      {"half-way", 0, false, true, 1, 0.5},
      {"once, over: model value", 0, false, true, 3, 0.9},
      {"once, over, kept", 0, false, false, 3, 1},
      {"second run", 3, false, true, 2.5, 0.25},
      {"three runs over", 3, false, true, 7, 0.9},
      {"forever", kRepeatForever, false, true, 1000.5, 0.25},
      {"reversing back", kRepeatForever, true, true, 3, 0.5},
      {"one and a half runs, kept", 1.5, false, false, 10, 0.5},
  };
  // Worked times for 2 s runs: 2.5 s is 0.5 s into the second run, giving 0.25; 1000.5 s is 500
  // whole runs plus 0.5 s, again 0.25. With autoreverse, 3 s is 1 s into the way back, giving 0.5.
  // One and a half runs stop half-way through the second, so 0.5 is the value kept.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layer = ShapeLayer::shapeLayer();
    layer->setStrokeEnd(0.9);
    auto a = linear(0, 1, 2);
    a.repeatCount = c.repeatCount;
    a.autoreverses = c.autoreverses;
    a.removedOnCompletion = c.removedOnCompletion;
    const double start = clock_->monotonic();
    layer->addNumberAnimation(a, "k");
    EXPECT_NEAR(*layer->presentedNumber("strokeEnd", start + c.at), c.expected, 1e-9);
    // Presenting an animated value must leave the model value as it was set.
    EXPECT_EQ(layer->strokeEnd(), 0.9);
  }
}

TEST_F(ShapeLayerTest, GroupsShareOneRepeatingTimeLineAndKeysReplace) {
  auto layer = ShapeLayer::shapeLayer();
  AnimationGroup group;
  group.duration = 1;
  group.repeatCount = 2;
  group.timingFunction = TimingFunction::Linear;
  auto whole = linear(0, 1, 0);  // takes the group's duration
  auto quick = linear(0, 1, 0.5);
  quick.keyPath = "strokeStart";
  group.animations = {whole, quick};
  const double start = clock_->monotonic();
  layer->addAnimationGroup(group, "g");
  ASSERT_TRUE(layer->animationGroupForKey("g"));
  EXPECT_EQ(layer->animationGroupForKey("g")->animations[0].duration, 1);
  EXPECT_EQ(layer->numberAnimationForKey("g"), nullptr);
  // 1.25 s is 0.25 s into the group's second run.
  EXPECT_NEAR(*layer->presentedNumber("strokeEnd", start + 1.25), 0.25, 1e-9);
  // A member shorter than the group holds its end for the rest of each run.
  EXPECT_NEAR(*layer->presentedNumber("strokeStart", start + 1.75), 1, 1e-9);
  // The same 0.25 s is half of this member's 0.5 s.
  EXPECT_NEAR(*layer->presentedNumber("strokeStart", start + 1.25), 0.5, 1e-9);
  EXPECT_EQ(*layer->presentedNumber("strokeEnd", start + 2.5), 1);  // over: the model again
  EXPECT_FALSE(layer->presentedNumber("opacity"));

  // Keys are shared by both kinds of animation, so this number animation displaces the group.
  layer->addNumberAnimation(linear(0.2, 0.4, 1), "g");
  EXPECT_EQ(layer->repeatingAnimationKeys(), std::vector<std::string>{"g"});
  EXPECT_TRUE(layer->numberAnimationForKey("g"));
  EXPECT_FALSE(layer->animationGroupForKey("g"));
  layer->removeRepeatingAnimationForKey("g");
  EXPECT_TRUE(layer->repeatingAnimationKeys().empty());
}

TEST_F(ShapeLayerTest, DrawsTheArcBetweenThePresentedStrokeStartAndEnd) {
  auto layer = ShapeLayer::shapeLayer();
  ArcPath arc;
  arc.center = {20, 20};
  arc.radius = 10;
  arc.startAngle = 0;
  arc.endAngle = std::numbers::pi * 2;
  layer->setPath(arc);
  layer->setFillColor(Color::clear());
  layer->setStrokeColor(Color::black());
  layer->setLineWidth(3);
  layer->setStrokeStart(0.25);
  layer->setStrokeEnd(0.5);

  // The layer draws into the current context, so the recording one is pushed around the call. The
  // commands are returned by value and outlive it.
  auto draw = [&] {
    auto ctx = GraphicsContext::recording();
    pushGraphicsContext(*ctx);
    layer->display();
    popGraphicsContext();
    return ctx->commands();
  };
  auto commands = draw();
  // Without this flag the loop would also pass on an empty command list.
  bool stroked = false;
  for (const auto& c : commands) {
    if (c.kind == DrawCommandKind::AddArc) {
      // A quarter of the full circle is pi/2, and half is pi.
      EXPECT_NEAR(c.startAngle, std::numbers::pi / 2, 1e-12);
      EXPECT_NEAR(c.endAngle, std::numbers::pi, 1e-12);
    }
    if (c.kind == DrawCommandKind::StrokePath) {
      stroked = true;
      EXPECT_EQ(c.lineWidth, 3);
    }
    EXPECT_NE(c.kind, DrawCommandKind::FillPath);  // clear fill
  }
  EXPECT_TRUE(stroked);

  // An empty window strokes nothing.
  layer->setStrokeEnd(0.25);
  for (const auto& c : draw()) EXPECT_NE(c.kind, DrawCommandKind::StrokePath);
}

}  // namespace
}  // namespace platform
