// Styled text: a string with attributes over ranges counted in UTF-16 code units, as the platform's
// strings count (see platform/foundation/utf16.h). Attributes: font, foreground and background colour,
// link, underline style, paragraph style and text attachment (an image with bounds, standing on the
// object replacement character U+FFFC).
// AttributedString is a value type (copying copies the runs; images of attachments are shared).
// Ranges outside the text are clamped to it. Not synchronised: one thread at a time per instance.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/graphics/color.h"
#include "platform/graphics/font.h"
#include "platform/graphics/geometry.h"

namespace platform {

class Image;

struct Range {
  std::size_t location = 0;
  std::size_t length = 0;
  std::size_t end() const { return location + length; }
  friend bool operator==(const Range&, const Range&) = default;
};
// "Not found", as the platform answers.
inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

enum class TextAlignment { Left, Center, Right, Justified, Natural };

enum class LineBreakMode {
  ByWordWrapping = 0,
  ByCharWrapping = 1,
  ByClipping = 2,
  ByTruncatingHead = 3,
  ByTruncatingTail = 4,
  ByTruncatingMiddle = 5,
};

struct ParagraphStyle {
  TextAlignment alignment = TextAlignment::Natural;
  LineBreakMode lineBreakMode = LineBreakMode::ByWordWrapping;
  friend bool operator==(const ParagraphStyle&, const ParagraphStyle&) = default;
};

// Underline styles: none, single, thick, double (the platform's values).
namespace UnderlineStyle {
inline constexpr int None = 0;
inline constexpr int Single = 1;
inline constexpr int Thick = 2;
inline constexpr int Double = 9;
}  // namespace UnderlineStyle

struct TextAttachment {
  std::shared_ptr<const Image> image;
  // Origin y lifts the attachment above the baseline (positive is up); a zero size means the image's size.
  Rect bounds;
};

enum class AttributeName { Font, ForegroundColor, BackgroundColor, Link, UnderlineStyle, ParagraphStyle, Attachment };

// The attributes of one run; an unset member means the attribute is absent.
struct TextAttributes {
  std::optional<Font> font;
  std::optional<Color> foregroundColor;
  std::optional<Color> backgroundColor;
  std::optional<std::string> link;
  std::optional<int> underlineStyle;
  std::optional<ParagraphStyle> paragraphStyle;
  std::shared_ptr<const TextAttachment> attachment;

  bool has(AttributeName name) const;
  void remove(AttributeName name);
  // Sets every attribute that `other` has.
  void merge(const TextAttributes& other);
  bool operator==(const TextAttributes& other) const;
};

class AttributedString {
 public:
  AttributedString() = default;
  explicit AttributedString(std::string_view utf8, TextAttributes attributes = {});
  // A one-character string holding the attachment.
  static AttributedString withAttachment(TextAttachment attachment);

  std::string string() const;  // UTF-8
  const std::u16string& utf16() const { return text_; }
  std::size_t length() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  // The attributes at the index and, when asked, the longest range around it with the same attributes.
  // An index at or past the end answers the empty set.
  TextAttributes attributesAt(std::size_t index, Range* effectiveRange = nullptr) const;
  AttributedString substring(Range range) const;

  // The first occurrence of the UTF-8 text, or {kNotFound, 0}.
  Range rangeOfString(std::string_view utf8) const;

  // Calls `visit` for each run in order with its range and attributes.
  template <typename F>
  void enumerateRuns(F&& visit) const {
    std::size_t at = 0;
    for (const Run& run : runs_) {
      visit(Range{at, run.length}, run.attributes);
      at += run.length;
    }
  }

  // Mutation (the mutable string's operations).
  void addAttributes(const TextAttributes& attributes, Range range);
  void setAttributes(const TextAttributes& attributes, Range range);
  void removeAttribute(AttributeName name, Range range);
  void append(const AttributedString& other);
  void append(std::string_view utf8, const TextAttributes& attributes = {});
  void replaceCharacters(Range range, std::string_view utf8);
  void deleteCharacters(Range range) { replaceCharacters(range, {}); }

  Range fullRange() const { return {0, text_.size()}; }

  bool operator==(const AttributedString& other) const;

 private:
  struct Run {
    std::size_t length;
    TextAttributes attributes;
  };
  Range clamp(Range range) const;
  // Splits runs so that `index` falls on a run boundary; returns the index of the run starting there.
  std::size_t splitAt(std::size_t index);
  void coalesce();
  template <typename F>
  void forRunsIn(Range range, F&& change);

  std::u16string text_;
  std::vector<Run> runs_;  // lengths sum to text_.size(); no empty runs
};

}  // namespace platform
