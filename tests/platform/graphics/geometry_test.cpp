/*
 * Checks rectangle arithmetic, affine transforms and colour packing against worked values, exactly
 * where the numbers allow it and within a tolerance where inverting or rotating leaves rounding
 * error.
 */
#include <gtest/gtest.h>

#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"

namespace platform {
namespace {

TEST(Geometry, RectangleOperations) {
  const Rect r(10, 20, 100, 50);
  EXPECT_TRUE(r.contains(Point{10, 20}));
  EXPECT_FALSE(r.contains(Point{110, 20}));  // the right edge is outside
  EXPECT_EQ(Rect(-10, -5, 20, 10), Rect(10, 5, -20, -10).standardized());
  EXPECT_EQ(Rect(50, 40, 60, 30), r.intersection(Rect(50, 40, 200, 200)));
  EXPECT_TRUE(r.intersection(Rect(500, 500, 1, 1)).isNull());
  EXPECT_EQ(Rect(0, 0, 110, 70), r.unionWith(Rect(0, 0, 1, 1)));
  EXPECT_EQ(r, Rect::null().unionWith(r));
  EXPECT_EQ(Rect(15, 22, 85, 46), r.inset(EdgeInsets{2, 5, 2, 10}));
  // Taking 60 off both sides of a width of 100 leaves -20; the result is the null rectangle, not
  // one of negative width.
  EXPECT_TRUE(r.insetBy(60, 0).isNull());
  EXPECT_EQ(Rect(1, 1, 3, 3), Rect(1.2, 1.7, 2.5, 1.5).integral());
}

TEST(Geometry, TransformsComposeAndInvert) {
  const AffineTransform t = AffineTransform::identity().translated(10, 20).scaled(2, 3);
  // Scale first, then translate, as the platform's "translate then scale" on a context reads.
  EXPECT_EQ((Point{12, 23}), t.apply(Point{1, 1}));
  const Point back = t.inverted().apply(Point{12, 23});
  EXPECT_NEAR(1, back.x, 1e-12);
  EXPECT_NEAR(1, back.y, 1e-12);
  // A zero scale cannot be undone; the expected answer is then the identity.
  EXPECT_EQ(AffineTransform::identity(), AffineTransform::scale(0, 1).inverted());
  const Rect rotated = AffineTransform::rotation(M_PI / 2).apply(Rect(0, 0, 10, 20));
  EXPECT_NEAR(-20, rotated.minX(), 1e-9);
  EXPECT_NEAR(20, rotated.width(), 1e-9);
}

TEST(Geometry, ColoursPackToArgb) {
  EXPECT_EQ(0xFF007AFFu, Color::systemBlue().argb32());
  EXPECT_EQ(0x00000000u, Color::clear().argb32());
  // Half of 255 is 127.5, which rounds up to 0x80; the colour channels stay at 0xFF, so they are
  // not premultiplied.
  EXPECT_EQ(0x80FFFFFFu, Color::whiteColor().withAlpha(0.5).argb32());
}

}  // namespace
}  // namespace platform
