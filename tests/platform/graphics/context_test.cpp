/*
 * Checks the drawing context in two ways: by inspecting the commands a recording context collects,
 * and by reading pixels from images drawn through ImageRenderer or replayed onto Cairo. Pictures
 * drawn with raw Cairo calls and a stored PNG serve as references for the replay. Drawing
 * coordinates are in points while pixel reads are in device pixels, so positions have to be
 * multiplied by the scale of the image. Several cases also confirm that clips, masks, shadows and
 * alpha end with restoreGState.
 */
#include <gtest/gtest.h>
#include <cairo.h>

#include <cmath>

#include "platform/graphics/context.h"
#include "platform/graphics/image.h"
#include "tests/support/snapshot.h"

namespace platform {
namespace {

// Pixels per point. At 2, a mix-up of points and pixels moves the result, which it would not do at
// 1.
constexpr double kScale = 2;

// Renders into a fresh image of the size with raw Cairo calls (the independent reference).
template <typename Draw>
std::shared_ptr<Image> cairoImage(Size size, Draw&& draw) {
  auto bitmap = Bitmap::make(int(size.width * kScale), int(size.height * kScale));
  // The surface draws straight into the bytes of the bitmap, which therefore have to outlive it.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(bitmap->bytes.data(), CAIRO_FORMAT_ARGB32,
                                                                 bitmap->width, bitmap->height, bitmap->stride);
  cairo_t* cr = cairo_create(surface);
  cairo_scale(cr, kScale, kScale);
  draw(cr);
  // The context holds a reference to the surface, so both are released before the image is built,
  // which completes the drawing into the bitmap.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return std::make_shared<Image>(bitmap, kScale);
}

TEST(RecordingContext, RecordsCommandsWithTheirState) {
  auto context = GraphicsContext::recording();
  context->saveGState();
  context->translate(10, 5);
  context->setAlpha(0.5);
  context->setFillColor(Color::systemOrange());
  context->fillRoundedRect(Rect(0, 0, 80, 40), 8);
  context->restoreGState();
  context->setStrokeColor(Color::separator());
  context->setLineWidth(3);
  context->strokeLine(Point{0, 50}, Point{100, 50});

  const auto& commands = context->commands();
  std::vector<DrawCommandKind> kinds;
  for (const DrawCommand& c : commands) kinds.push_back(c.kind);
  using K = DrawCommandKind;
  // Convenience calls are recorded as their basic steps: translate becomes ConcatTransform,
  // fillRoundedRect becomes three commands and strokeLine four. The indices used below depend on
  // this list.
  EXPECT_EQ((std::vector<K>{K::Save, K::ConcatTransform, K::SetAlpha, K::SetFillColor, K::BeginPath, K::AddRoundedRect,
                            K::FillPath, K::Restore, K::SetStrokeColor, K::SetLineWidth, K::BeginPath, K::MoveTo,
                            K::LineTo, K::StrokePath}),
            kinds);
  // Index 6 is the FillPath. Each paint command carries a snapshot of the state at that moment, so
  // it can be checked without walking through the earlier commands.
  const DrawCommand& fill = commands[6];
  EXPECT_EQ(Color::systemOrange(), fill.color);
  EXPECT_EQ(0.5, fill.alpha);
  EXPECT_EQ(Rect(0, 0, 80, 40), fill.bounds);
  EXPECT_EQ(AffineTransform::translation(10, 5), fill.transform);
  EXPECT_EQ(8, commands[5].radius);
  const DrawCommand& stroke = commands.back();
  EXPECT_EQ(Color::separator(), stroke.color);
  EXPECT_EQ(1.0, stroke.alpha);  // restored
  EXPECT_EQ(3, stroke.lineWidth);
  // The line from (0, 50) to (100, 50) is 3 wide, so its bounds grow by 1.5 on every side: x from
  // -1.5 to 101.5 and y from 48.5 to 51.5.
  EXPECT_EQ(Rect(-1.5, 48.5, 103, 3), stroke.bounds);
  EXPECT_TRUE(stroke.transform.isIdentity());
}

TEST(RecordingContext, ReplayMatchesReferencePNG) {
  auto context = GraphicsContext::recording();
  context->setFillColor(Color::systemBlue());
  context->setAlpha(0.75);
  context->fillRoundedRect(Rect(10, 10, 100, 40), 12);
  context->setAlpha(1);
  context->setStrokeColor(Color::systemOrange());
  context->setLineWidth(2);
  context->beginPath();
  // A three-quarter turn from the top, over the right and the bottom, to the left; with y pointing
  // down, growing angles run clockwise, as in the cairo_arc call further down.
  context->addArc(Point{60, 30}, 15, -M_PI / 2, M_PI, true);
  context->strokePath();

  const Size size{120, 60};
  auto replayed = cairoImage(size, [&](cairo_t* cr) { GraphicsContext::replay(context->commands(), cr); });
  EXPECT_TRUE(testsupport::matchesSnapshot(*replayed, "platform/graphics/reference/rounded_rect.png"));

  // The same picture drawn by hand with Cairo.
  auto direct = cairoImage(size, [](cairo_t* cr) {
    const double x = 10, y = 10, w = 100, h = 40, r = 12;
    // Starts without a current point, so that no stray line leads to the first arc. Cairo joins
    // consecutive arcs with straight lines, which form the sides of the rectangle.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, 0, 122 / 255.0, 1, 0.75);
    cairo_fill(cr);
    cairo_set_line_width(cr, 2);
    // cairo_fill has cleared the path, so this arc starts a new one and the rectangle is not
    // stroked.
    cairo_arc(cr, 60, 30, 15, -M_PI / 2, M_PI);
    cairo_set_source_rgba(cr, 1, 149 / 255.0, 0, 1);
    cairo_stroke(cr);
  });
  EXPECT_TRUE(testsupport::imagesMatch(*replayed, *direct, {.channel = 2}));
  // The fill colour with its alpha, premultiplied.
  const Color inside = replayed->colorAt(30, 80);
  EXPECT_NEAR(0.75, inside.alpha, 0.01);
  EXPECT_NEAR(122 / 255.0, inside.green, 0.01);
  // Outside the rounded corner nothing is drawn.
  EXPECT_EQ(0u, replayed->pixel(21, 21));
}

TEST(GraphicsContexts, GradientsClipsAndTransforms) {
  auto image = ImageRenderer(Size{100, 100}, 1).image([](GraphicsContext& c) {
    // Clips intersect, so without this save and the restore below the clip for the right half
    // would leave nothing to draw in.
    c.saveGState();
    c.clipToRect(Rect(0, 0, 50, 100));
    // With no locations given the two colours sit at the ends, which makes the middle row 0.5.
    c.drawLinearGradient({{Color::black(), Color::whiteColor()}, {}}, Point{0, 0}, Point{0, 100},
                         GradientDrawing::DrawsBeforeStartLocation | GradientDrawing::DrawsAfterEndLocation);
    c.restoreGState();
    c.translate(50, 0);
    c.clipToRect(Rect(0, 0, 50, 100));  // the end colour continues everywhere inside the clip
    c.drawRadialGradient({{Color::black().withAlpha(0), Color::black().withAlpha(0.75)}, {0, 1}}, Point{25, 50}, 0,
                         Point{25, 50}, 25, GradientDrawing::DrawsAfterEndLocation);
  });
  ASSERT_TRUE(image);
  EXPECT_NEAR(0.0, image->colorAt(10, 0).red, 0.02);
  EXPECT_NEAR(0.5, image->colorAt(10, 50).red, 0.02);
  EXPECT_NEAR(1.0, image->colorAt(10, 99).red, 0.02);
  // The radial gradient: transparent at its centre, 0.75 black beyond its radius.
  EXPECT_NEAR(0.0, image->colorAt(75, 50).alpha, 0.02);
  EXPECT_NEAR(0.75, image->colorAt(99, 0).alpha, 0.02);
  // The centre of this pixel is about 12.5 from the gradient centre, half the radius of 25, so
  // half of 0.75 is expected.
  EXPECT_NEAR(0.375, image->colorAt(75 + 12, 50).alpha, 0.05);
}

// Shadows: a hard shadow lies under the fill moved by its offset; the offset stays in base space (points,
// y down) under a flip and scales with the renderer; a blur softens the edge but not the middle.
TEST(ContextShadow, FillCastsShadowAtOffsetInBaseSpace) {
  for (const bool flipped : {false, true}) {
    SCOPED_TRACE(flipped ? "flipped" : "plain");
    auto image = ImageRenderer({60, 60}, kScale).image([&](GraphicsContext& c) {
      if (flipped) {
        // Together these two calls map y to 60 - y, so the rectangle from 30 to 50 lands on 10 to
        // 30, the same place as in the plain pass.
        c.scale(1, -1);
        c.translate(0, -60);
      }
      c.setShadow(Shadow{{0, 6}, 0, Color::white(0, 0.5)});
      c.setFillColor(Color::systemRed());
      c.fillRoundedRect(flipped ? Rect(10, 30, 20, 20) : Rect(10, 10, 20, 20), 0);  // same place on screen
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(Color::systemRed(), image->colorAt(40, 40)) << "the fill covers its shadow";
    // The rectangle ends at pixel row 60 and its shadow, 6 points lower, at row 72. Row 66 is
    // therefore shadow alone, row 76 lies past it and row 16 above the rectangle.
    const Color below = image->colorAt(40, 66);  // 3 points under the rectangle
    EXPECT_NEAR(0.5, below.alpha, 0.02);
    EXPECT_NEAR(0, below.red, 0.02);
    EXPECT_EQ(0, image->colorAt(40, 76).alpha) << "past the offset";
    EXPECT_EQ(0, image->colorAt(40, 16).alpha) << "nothing above";
  }
}

TEST(ContextShadow, BlurSoftensTheEdgeAndClearingStopsIt) {
  auto image = ImageRenderer({60, 60}, 1).image([](GraphicsContext& c) {
    c.saveGState();
    c.setShadow(Shadow{{0, 0}, 4, Color::white(0, 1)});
    c.setFillColor(Color::white(1));
    c.fillRect(Rect(10, 10, 20, 20));
    c.restoreGState();
    // Runs inside the drawing callback, because the state can only be asked for while the context
    // is in use.
    EXPECT_FALSE(c.shadow()) << "restored with the state";
    c.setFillColor(Color::white(1));
    c.fillRect(Rect(40, 40, 10, 10));
  });
  ASSERT_TRUE(image);
  // The rectangle covers columns 10 to 29, so column 30 is the first one outside. The shadow fades
  // from there through 33 and has ended by 36.
  const double edge = image->colorAt(30, 20).alpha, outer = image->colorAt(33, 20).alpha;
  EXPECT_GT(edge, 0.2);
  EXPECT_LT(edge, 0.8);
  EXPECT_GT(outer, 0);
  EXPECT_LT(outer, edge);
  EXPECT_EQ(0, image->colorAt(36, 20).alpha);
  EXPECT_EQ(0, image->colorAt(51, 45).alpha) << "no shadow once the state is restored";
}

TEST(ContextBlendMode, MultiplyAndDestinationInCombineWithWhatIsThere) {
  auto image = ImageRenderer({30, 10}, 1).image([](GraphicsContext& c) {
    c.setFillColor(Color::rgba(1, 0.5, 0, 1));
    c.fillRect(Rect(0, 0, 30, 10));
    c.setBlendMode(BlendMode::Multiply);
    c.setFillColor(Color::white(0.5));
    // Multiplying (1, 0.5, 0) by 0.5 grey gives (0.5, 0.25, 0), still opaque.
    c.fillRect(Rect(0, 0, 10, 10));
    c.setBlendMode(BlendMode::DestinationIn);
    c.setFillColor(Color::white(1, 0.4));
    // Keeps what is already there, scaled by the alpha of the source: alpha falls to 0.4 while the
    // colour stays orange, and the white of the source leaves no trace.
    c.fillRect(Rect(10, 0, 10, 10));
    EXPECT_EQ(BlendMode::DestinationIn, c.blendMode());
  });
  ASSERT_TRUE(image);
  const Color multiplied = image->colorAt(5, 5);
  EXPECT_NEAR(0.5, multiplied.red, 0.01);
  EXPECT_NEAR(0.25, multiplied.green, 0.01);
  EXPECT_NEAR(1, multiplied.alpha, 0.01);
  const Color kept = image->colorAt(15, 5);
  EXPECT_NEAR(0.4, kept.alpha, 0.01);
  EXPECT_NEAR(1, kept.red, 0.02);
  const Color untouched = image->colorAt(25, 5);
  EXPECT_EQ(1, untouched.alpha) << "blend modes act inside the filled shape only";
  EXPECT_NEAR(0.5, untouched.green, 0.01);
}

TEST(ContextMask, DrawingShowsOnlyThroughTheMaskUntilRestored) {
  // Mask: left half opaque, right quarter half-transparent, the rest clear.
  auto mask = ImageRenderer({40, 10}, 1).image([](GraphicsContext& c) {
    // The mask is painted in black, yet the drawing shows through it fully, so its alpha counts
    // and not its brightness.
    c.setFillColor(Color::white(0));
    c.fillRect(Rect(0, 0, 20, 10));
    c.setFillColor(Color::white(0, 0.5));
    c.fillRect(Rect(30, 0, 10, 10));
  });
  ASSERT_TRUE(mask);
  auto image = ImageRenderer({60, 10}, kScale).image([&](GraphicsContext& c) {
    c.setFillColor(Color::rgba(0, 0, 1, 1));
    c.fillRect(Rect(0, 0, 60, 10));
    c.saveGState();
    c.clipToMask(Rect(0, 0, 40, 10), mask);
    c.setBlendMode(BlendMode::Copy);  // unbounded: without the mask it would replace everything
    c.setFillColor(Color::rgba(1, 0, 0, 1));
    // Covers the full 60 points on purpose, so that both the clear part of the mask and the area
    // beyond its 40 points are put to the proof.
    c.fillRect(Rect(0, 0, 60, 10));
    c.restoreGState();
    c.setFillColor(Color::rgba(0, 1, 0, 1));
    c.fillRect(Rect(50, 0, 10, 10));  // after the restore: unmasked again
  });
  ASSERT_TRUE(image);
  EXPECT_EQ(Color::rgba(1, 0, 0, 1), image->colorAt(10 * kScale, 10));
  EXPECT_EQ(Color::rgba(0, 0, 1, 1), image->colorAt(25 * kScale, 10));
  // Half coverage mixes the new red with the blue below in equal parts, even though Copy by itself
  // would discard the blue.
  const Color half = image->colorAt(35 * kScale, 10);
  EXPECT_NEAR(0.5, half.red, 0.02);
  EXPECT_NEAR(0.5, half.blue, 0.02);
  EXPECT_EQ(Color::rgba(0, 0, 1, 1), image->colorAt(45 * kScale, 10)) << "outside the mask rectangle";
  EXPECT_EQ(Color::rgba(0, 1, 0, 1), image->colorAt(55 * kScale, 10));
}

TEST(ContextMask, RecordingKeepsShadowBlendAndMask) {
  auto context = GraphicsContext::recording();
  auto mask = ImageRenderer({4, 4}, 1).image([](GraphicsContext& c) { c.fillRect(Rect(0, 0, 4, 4)); });
  context->setShadow(Shadow{{0, 2}, 2, Color::white(0, 0.24)});
  context->setBlendMode(BlendMode::Multiply);
  context->clipToMask(Rect(0, 0, 4, 4), mask);
  context->fillRect(Rect(0, 0, 4, 4));
  const auto& commands = context->commands();
  // One command for each of the four calls after the mask was made; fillRect takes a single
  // command here, unlike fillRoundedRect with its three.
  ASSERT_EQ(4u, commands.size());
  EXPECT_EQ(DrawCommandKind::ClipToMask, commands[2].kind);
  // Compares pointers: the command refers to the same mask image that was passed in.
  EXPECT_EQ(mask, commands[2].image);
  // The shadow may be absent, so the case stops here rather than read an offset that does not
  // exist.
  ASSERT_TRUE(commands[3].shadow);
  EXPECT_EQ(2, commands[3].shadow->offset.height);
  EXPECT_EQ(BlendMode::Multiply, commands[3].blendMode);
}

}  // namespace
}  // namespace platform
