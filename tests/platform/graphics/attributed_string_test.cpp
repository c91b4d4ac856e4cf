/*
 * Checks attributed strings as text plus runs of attributes, addressed by ranges in UTF-16 units.
 * The cases edit a string, then read back the text and the attributes at chosen positions; the
 * effective range reported by attributesAt shows where runs split and merge.
 */
#include <gtest/gtest.h>

#include "platform/graphics/attributed_string.h"

namespace platform {
namespace {

TextAttributes withFont(double size) {
  TextAttributes a;
  a.font = Font::systemFont(size);
  return a;
}

TEST(AttributedStrings, RangesCountUtf16AndRunsMergeAndSplit) {
  // "é" is one unit, the emoji two: ranges count as the platform counts.
  AttributedString s("café 🎧 time", withFont(12));
  // Four letters, a space, two units for the emoji, a space and four letters make 12, so "time"
  // starts at 8.
  EXPECT_EQ(12u, s.length());
  EXPECT_EQ((Range{8, 4}), s.rangeOfString("time"));
  EXPECT_EQ((Range{kNotFound, 0}), s.rangeOfString("tame"));

  TextAttributes link;
  link.link = "https://example.invalid/a";
  s.addAttributes(link, {5, 2});  // the emoji
  Range effective;
  TextAttributes at = s.attributesAt(5, &effective);
  EXPECT_EQ((Range{5, 2}), effective);
  EXPECT_EQ("https://example.invalid/a", at.link);
  EXPECT_EQ(Font::systemFont(12), at.font);  // added, not replaced
  EXPECT_FALSE(s.attributesAt(4, &effective).link);
  EXPECT_EQ((Range{0, 5}), effective);

  s.removeAttribute(AttributeName::Link, s.fullRange());
  s.attributesAt(0, &effective);
  EXPECT_EQ((Range{0, 12}), effective);  // runs merge again

  // Out-of-range requests are clamped.
  s.addAttributes(link, {10, 100});
  // The request is cut to units 10 and 11; index 12 is the end of the string and yields no link.
  EXPECT_TRUE(s.attributesAt(11).link);
  EXPECT_FALSE(s.attributesAt(12).link);
  EXPECT_EQ("café 🎧 time", s.string());
}

TEST(AttributedStrings, MutationKeepsAttributesInPlace) {
  AttributedString s("One", withFont(12));
  TextAttributes bold;
  bold.font = Font::boldSystemFont(12);
  s.append(" Two", bold);
  EXPECT_EQ("One Two", s.string());
  EXPECT_TRUE(s.attributesAt(4).font->isBold());
  s.replaceCharacters({0, 3}, "Uno");
  EXPECT_EQ("Uno Two", s.string());
  EXPECT_FALSE(s.attributesAt(0).font->isBold());
  // Removing the space moves the bold T from index 4 to 3.
  s.deleteCharacters({3, 1});
  EXPECT_EQ("UnoTwo", s.string());
  EXPECT_TRUE(s.attributesAt(3).font->isBold());
  EXPECT_EQ("noT", s.substring({1, 3}).string());
  EXPECT_TRUE(s.substring({1, 3}).attributesAt(2).font->isBold());

  TextAttributes colour;
  colour.foregroundColor = Color::systemBlue();
  colour.underlineStyle = UnderlineStyle::Single;
  // Unlike addAttributes, this replaces the whole set, so the font disappears.
  s.setAttributes(colour, {0, 2});
  EXPECT_FALSE(s.attributesAt(0).font);
  EXPECT_EQ(Color::systemBlue(), s.attributesAt(1).foregroundColor);

  // Equality compares text and runs.
  AttributedString copy = s;
  EXPECT_EQ(copy, s);
  copy.removeAttribute(AttributeName::UnderlineStyle, {0, 1});
  EXPECT_FALSE(copy == s);
}

}  // namespace
}  // namespace platform
