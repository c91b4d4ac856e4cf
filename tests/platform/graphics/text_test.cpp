#include <gtest/gtest.h>

#include <cmath>

#include "platform/graphics/attributed_string.h"
#include "platform/graphics/context.h"
#include "platform/graphics/font.h"
#include "platform/graphics/image.h"
#include "platform/graphics/text_layout.h"

namespace platform {
namespace {

[[maybe_unused]] AttributedString styled(std::string_view text, const Font& font, ParagraphStyle paragraph = {}) {
  TextAttributes a;
  a.font = font;
  a.paragraphStyle = paragraph;
  return AttributedString(text, a);
}

TEST(Fonts, SystemFontsAndMetrics) {
  const Font regular = Font::systemFont(17);
  EXPECT_EQ("DejaVu Sans", regular.familyName());
  EXPECT_EQ(17, regular.pointSize());
  EXPECT_FALSE(regular.isBold());
  EXPECT_TRUE(Font::systemFont(18, FontWeight::Semibold).isBold());
  EXPECT_FALSE(Font::systemFont(18, FontWeight::Medium).isBold());
  EXPECT_TRUE(Font::boldSystemFont(12).isBold());
  EXPECT_TRUE(Font::italicSystemFont(12).isItalic());
  EXPECT_EQ(Font::systemFont(12), Font("-apple-system", 12));
  // DejaVu Sans: ascent 0.928 em, descent 0.236 em.
  EXPECT_NEAR(0.928 * 20, Font::systemFont(20).ascender(), 0.05);
  EXPECT_NEAR(-0.236 * 20, Font::systemFont(20).descender(), 0.05);
  EXPECT_NEAR(1.164 * 20, Font::systemFont(20).lineHeight(), 0.05);
  // The bold face is a real face: wider than the regular one.
  EXPECT_GT(Font::boldSystemFont(18).sizeOfText("Pelloran").width, Font::systemFont(18).sizeOfText("Pelloran").width);
  // Italic is slanted from the upright face: same advance widths.
  EXPECT_NEAR(Font::italicSystemFont(18).sizeOfText("Pelloran").width, Font::systemFont(18).sizeOfText("Pelloran").width,
              0.01);
}

TEST(TextMeasurement, SingleLineWidthsTable) {
  struct Case {
    const char* text;
    double size;
    bool bold;
    double width;
  };
  // Pinned figures: the private font set makes them the same on every machine.
  const Case cases[] = {
      {"Catalogue", 12, false, 61.0723}, {"Catalogue", 18, false, 91.6084}, {"Catalogue", 34, false, 173.0381},
      {"Now Playing", 12, false, 73.5293}, {"Now Playing", 18, true, 124.8838}, {"Now Playing", 34, true, 235.8916},
      {"Über Åsa — 24 h", 18, false, 150.9961},
  };
  for (const Case& c : cases) {
    const Font font = c.bold ? Font::boldSystemFont(c.size) : Font::systemFont(c.size);
    const Size s = font.sizeOfText(c.text);
    EXPECT_NEAR(c.width, s.width, 0.01) << c.text << " at " << c.size;
    EXPECT_NEAR(font.lineHeight(), s.height, 0.01) << c.text;
  }
  // Width scales with the size.
  EXPECT_NEAR(Font::systemFont(34).sizeOfText("Catalogue").width / Font::systemFont(17).sizeOfText("Catalogue").width,
              2.0, 0.01);
}

constexpr const char* kParagraph =
    "A listener who opens the catalogue finds every book read aloud by volunteers, chapter by chapter.";

TEST(TextMeasurement, ParagraphWrappedAt200Points) {
  const Font font = Font::systemFont(17);
  const AttributedString text = styled(kParagraph, font);
  const Rect r = boundingRect(text, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin);
  const int lines = lineCount(text, 200);
  EXPECT_EQ(5, lines);
  EXPECT_NEAR(lines * font.lineHeight(), r.size.height, 0.01);
  EXPECT_LE(r.size.width, 200);
  EXPECT_GT(r.size.width, 150);
  // The callers' ceiling is a whole number that still holds the text.
  EXPECT_EQ(std::ceil(static_cast<float>(r.size.height)), std::ceil(r.size.height));
  // Without the line-fragment option the text is one line.
  EXPECT_NEAR(font.lineHeight(), boundingRect(text, Size{200, 1e9}, 0).size.height, 0.01);
  // Character wrapping fills lines to the edge; word wrapping breaks at spaces.
  const AttributedString charWrapped = styled(kParagraph, font, {TextAlignment::Natural, LineBreakMode::ByCharWrapping});
  EXPECT_GE(boundingRect(charWrapped, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin).size.width,
            r.size.width);
  // A word longer than the width is broken inside.
  const Rect longWord = boundingRect(styled("Supercalifragilisticexpialidocious", font), Size{100, 1e9},
                                     StringDrawingOptions::UsesLineFragmentOrigin);
  EXPECT_LE(longWord.size.width, 100);
  EXPECT_GT(longWord.size.height, font.lineHeight() * 2);
  // Empty text has no size.
  EXPECT_EQ(Size{}, boundingRect(AttributedString(), Size{200, 1e9}, 1).size);
}

TEST(TextMeasurement, TruncationModes) {
  const Font font = Font::systemFont(17);
  const double line = font.lineHeight();
  // Tail truncation through string drawing: one line per paragraph, cut to the width.
  const AttributedString tail = styled(kParagraph, font, {TextAlignment::Natural, LineBreakMode::ByTruncatingTail});
  Rect r = boundingRect(tail, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin);
  EXPECT_NEAR(line, r.size.height, 0.01);
  EXPECT_LE(r.size.width, 200);
  // With a line limit, wrapped and truncated at the last allowed line.
  TextLayoutOptions two;
  two.maximumNumberOfLines = 2;
  r = boundingRect(tail, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin, two);
  EXPECT_NEAR(2 * line, r.size.height, 0.01);
  TextLayoutOptions twoWrapped = two;
  twoWrapped.lineBreakMode = LineBreakMode::ByWordWrapping;
  EXPECT_EQ(2, lineCount(tail, 200, twoWrapped));
  EXPECT_NEAR(2 * line, boundingRect(tail, Size{200, 1e9}, 1, twoWrapped).size.height, 0.01);
  // Clipping: one line, wider than the box (the rest is clipped when drawn).
  const AttributedString clip = styled(kParagraph, font, {TextAlignment::Natural, LineBreakMode::ByClipping});
  r = boundingRect(clip, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin);
  EXPECT_NEAR(line, r.size.height, 0.01);
  EXPECT_GT(r.size.width, 200);
}

TEST(TextDrawing, MeasuredTextDrawsInsideItsRectangle) {
  struct Case {
    ParagraphStyle paragraph;
    int maxLines;
  };
  const Case cases[] = {
      {{TextAlignment::Left, LineBreakMode::ByWordWrapping}, 0},
      {{TextAlignment::Center, LineBreakMode::ByWordWrapping}, 0},
      {{TextAlignment::Right, LineBreakMode::ByCharWrapping}, 0},
      {{TextAlignment::Natural, LineBreakMode::ByTruncatingTail}, 2},
      {{TextAlignment::Justified, LineBreakMode::ByWordWrapping}, 3},
  };
  for (const Case& c : cases) {
    const AttributedString text = styled(kParagraph, Font::systemFont(15), c.paragraph);
    TextLayoutOptions options;
    options.maximumNumberOfLines = c.maxLines;
    const Rect measured = boundingRect(text, Size{180, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin, options);
    const Rect box(20, 30, std::ceil(measured.size.width), std::ceil(measured.size.height));
    auto context = GraphicsContext::recording();
    context->drawText(text, box, options);
    ASSERT_EQ(1u, context->commands().size());
    const DrawCommand& drawn = context->commands()[0];
    EXPECT_EQ(DrawCommandKind::DrawText, drawn.kind);
    EXPECT_EQ(box, drawn.rect);
    EXPECT_GE(drawn.bounds.minX(), box.minX() - 1e-6) << static_cast<int>(c.paragraph.alignment);
    EXPECT_GE(drawn.bounds.minY(), box.minY() - 1e-6);
    EXPECT_LE(drawn.bounds.maxX(), box.maxX() + 1e-6) << static_cast<int>(c.paragraph.alignment);
    EXPECT_LE(drawn.bounds.maxY(), box.maxY() + 1e-6);
    EXPECT_NEAR(measured.size.height, drawn.bounds.size.height, 1e-6);
  }
}

TEST(TextDrawing, PixelsLandInsideTheRectangleWithTheirColour) {
  TextAttributes a;
  a.font = Font::boldSystemFont(20);
  a.foregroundColor = Color::systemBlue();
  a.paragraphStyle = ParagraphStyle{TextAlignment::Center, LineBreakMode::ByWordWrapping};
  const AttributedString text("Play", a);
  const Rect box(10, 10, 80, 30);
  auto image = ImageRenderer(Size{100, 50}, 2).image([&](GraphicsContext& c) { c.drawText(text, box); });
  ASSERT_TRUE(image);
  int inked = 0, outside = 0, blueish = 0;
  for (int y = 0; y < image->pixelHeight(); ++y) {
    for (int x = 0; x < image->pixelWidth(); ++x) {
      const Color c = image->colorAt(x, y);
      if (c.alpha < 0.5) continue;
      ++inked;
      if (!box.contains(Point{x / 2.0, y / 2.0})) ++outside;
      if (c.blue > 0.9 && c.red < 0.1) ++blueish;
    }
  }
  EXPECT_GT(inked, 100);
  EXPECT_EQ(0, outside);
  EXPECT_GT(blueish, inked / 2);
}

// The glyphs of a line are not cut at its line box: marks stacked above a letter reach above the
// rectangle's top, marks stacked below one below its bottom, drawn into a rectangle exactly the text's
// height.
TEST(TextDrawing, MarksAboveAndBelowTheLineBoxAreNotCut) {
  struct Case {
    const char* what;
    const char* text;
    bool above;
  };
  for (const Case& c : {Case{"stacked accents", "e\xCC\x81\xCC\x81\xCC\x81\xCC\x81", true},
                        Case{"stacked marks below", "a\xCC\xA3\xCC\xA3\xCC\xA3\xCC\xA3", false}}) {
    SCOPED_TRACE(c.what);
    const AttributedString text = styled(c.text, Font::systemFont(20));
    const Rect measured = boundingRect(text, Size{200, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin);
    const Rect box(10, 30, 200, std::ceil(measured.size.height));
    auto image = ImageRenderer(Size{220, 100}, 1).image([&](GraphicsContext& g) { g.drawText(text, box); });
    ASSERT_TRUE(image);
    int beyond = 0;
    for (int y = 0; y < image->pixelHeight(); ++y) {
      if (c.above ? y >= box.minY() : y < box.maxY()) continue;
      for (int x = 0; x < image->pixelWidth(); ++x) beyond += image->colorAt(x, y).alpha > 0.3 ? 1 : 0;
    }
    EXPECT_GT(beyond, 0) << "ink beyond the line box was cut";
  }
}

// Control characters in a text draw nothing (no boxes of hex digits) and take no room.
TEST(TextDrawing, ControlCharactersDrawNothing) {
  const auto inkOf = [](const std::string& utf8) {
    const AttributedString text = styled(utf8, Font::systemFont(20));
    auto image = ImageRenderer(Size{200, 40}, 1).image([&](GraphicsContext& g) { g.drawText(text, Rect(0, 0, 200, 40)); });
    int ink = 0;
    for (int y = 0; y < image->pixelHeight(); ++y) {
      for (int x = 0; x < image->pixelWidth(); ++x) ink += image->colorAt(x, y).alpha > 0.3 ? 1 : 0;
    }
    return ink;
  };
  const int plain = inkOf("AB");
  EXPECT_GT(plain, 0);
  EXPECT_EQ(inkOf("A\x01\x02\x1b\x7f\xC2\x85" "B"), plain);
  EXPECT_NEAR(boundingRect(styled("A\x01\x1b" "B", Font::systemFont(20)), Size{-1, -1}, 0).size.width,
              boundingRect(styled("AB", Font::systemFont(20)), Size{-1, -1}, 0).size.width, 0.01);
}

TEST(TextLayout, ShrinkToFit) {
  const AttributedString title = styled("A very long book title that will not fit", Font::systemFont(34));
  TextLayoutOptions oneLine;
  oneLine.maximumNumberOfLines = 1;
  const double natural = boundingRect(title, Size{-1, -1}, 0).size.width;
  const double scale = shrinkToFitScale(title, Size{natural * 0.6, 50}, 0.5, oneLine);
  EXPECT_NEAR(0.6, scale, 0.01);
  EXPECT_LE(scale, 0.6);
  // Not reachable: the minimum; fits already: 1.
  EXPECT_EQ(0.5, shrinkToFitScale(title, Size{natural * 0.3, 50}, 0.5, oneLine));
  EXPECT_EQ(1.0, shrinkToFitScale(title, Size{natural + 1, 50}, 0.5, oneLine));
  // Measured at the found scale, the text fits.
  TextLayoutOptions scaled = oneLine;
  scaled.fontScale = scale;
  EXPECT_LE(boundingRect(title, Size{-1, -1}, 0, scaled).size.width, natural * 0.6 + 1e-6);
  // Several lines: by height at the width.
  const double two = shrinkToFitScale(styled(kParagraph, Font::systemFont(17)), Size{200, 60}, 0.3);
  EXPECT_LT(two, 1.0);
  TextLayoutOptions at;
  at.fontScale = two;
  EXPECT_LE(boundingRect(styled(kParagraph, Font::systemFont(17)), Size{200, 1e9}, 1, at).size.height, 60);
}

TEST(TextLayout, AttachmentSitsOnTheLineAndIsDrawn) {
  auto icon = ImageRenderer(Size{12, 12}, 1).image([](GraphicsContext& c) {
    c.setFillColor(Color::systemOrange());
    c.fillRect(Rect(0, 0, 12, 12));
  });
  ASSERT_TRUE(icon);
  AttributedString text;
  text.append(AttributedString::withAttachment({icon, Rect(0, 5, 12, 12)}));
  TextAttributes a;
  a.font = Font::systemFont(17);
  text.append(" 1:05:09", a);
  const Rect measured = boundingRect(text, Size{300, 1e9}, 1);
  const double textOnly = Font::systemFont(17).sizeOfText(" 1:05:09").width;
  EXPECT_NEAR(textOnly + 12, measured.size.width, 0.01);
  auto image = ImageRenderer(Size{120, 30}, 1).image([&](GraphicsContext& c) { c.drawText(text, Rect(0, 0, 120, 30)); });
  ASSERT_TRUE(image);
  // The icon (12 high, lifted 5 above the baseline) raises the line: its baseline is 17 points down, and
  // the icon's orange fills the first 12 × 12 pixels.
  EXPECT_NEAR(17 - Font::systemFont(17).descender(), measured.size.height, 0.01);
  int top = 99, bottom = -1, left = 99, right = -1;
  for (int y = 0; y < image->pixelHeight(); ++y) {
    for (int x = 0; x < image->pixelWidth(); ++x) {
      const Color c = image->colorAt(x, y);
      if (c.alpha > 0.5 && c.red > 0.9 && c.green > 0.45 && c.green < 0.7) {
        top = std::min(top, y), bottom = std::max(bottom, y), left = std::min(left, x), right = std::max(right, x);
      }
    }
  }
  EXPECT_EQ(0, top);
  EXPECT_EQ(11, bottom);
  EXPECT_EQ(0, left);
  EXPECT_EQ(11, right);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Laid-out texts are kept for reuse, yet a face registered later is used at once: a text measured in a
// family the process does not have yet (drawn in the fallback face) measures anew in that family's own
// face once its file is registered, and measuring it again gives the same answer.
TEST(TextLayout, KeptLayoutsGiveWayToANewlyRegisteredFace) {
  constexpr char kFace[] = "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf";
  const Font roboto("Roboto", 20, FontWeight::Bold);
  const std::string text = "Wide Measured Words";
  const double fallback = roboto.sizeOfText(text).width;
  EXPECT_EQ(roboto.sizeOfText(text).width, fallback) << "the same text, the same answer";
  ASSERT_TRUE(Font::registerFontFile(kFace));
  const double own = roboto.sizeOfText(text).width;
  EXPECT_GT(std::fabs(own - fallback), 1.0) << "still measured in the fallback face";
  EXPECT_EQ(roboto.sizeOfText(text).width, own);
}

}  // namespace
}  // namespace platform
