// Fonts: the system font (DejaVu Sans) by point size and weight, bold and italic variants, and the
// metrics the screens lay text out with. Only the fonts of the DejaVu core set are ever loaded, through a
// private font configuration, so every machine measures the same text the same way.
// Font is a plain value (family, size, weight, italic): copy freely. Metrics and measurement go through
// one process-wide font map guarded by a lock, so any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/graphics/geometry.h"

namespace platform {

// Font weights on the platform's scale (-1 ... 1); from semibold up the bold face is used.
namespace FontWeight {
inline constexpr double UltraLight = -0.8;
inline constexpr double Thin = -0.6;
inline constexpr double Light = -0.4;
inline constexpr double Regular = 0.0;
inline constexpr double Medium = 0.23;
inline constexpr double Semibold = 0.3;
inline constexpr double Bold = 0.4;
inline constexpr double Heavy = 0.56;
inline constexpr double Black = 0.62;
}  // namespace FontWeight

// The system family's name. "-apple-system" in style sheets means this family too.
inline constexpr std::string_view kSystemFontFamily = "DejaVu Sans";

class Font {
 public:
  Font() = default;
  Font(std::string family, double pointSize, double weight = FontWeight::Regular, bool italic = false);

  static Font systemFont(double pointSize, double weight = FontWeight::Regular);
  static Font boldSystemFont(double pointSize) { return systemFont(pointSize, FontWeight::Bold); }
  static Font italicSystemFont(double pointSize);
  // The loaded face whose PostScript name is `name` (e.g. "DejaVuSans-Bold"), at `pointSize`; nothing
  // when no loaded face has that name.
  static std::optional<Font> fontWithName(std::string_view name, double pointSize);
  // Adds the faces of one font file to the private configuration, so later layouts can use them; false
  // when the file cannot be read as a font (nothing changes then).
  [[nodiscard]] static bool registerFontFile(const std::string& path);

  const std::string& familyName() const { return family_; }
  double pointSize() const { return pointSize_; }
  double weight() const { return weight_; }
  bool isBold() const { return weight_ >= FontWeight::Semibold; }
  bool isItalic() const { return italic_; }

  Font withSize(double pointSize) const;
  Font bold() const { return Font(family_, pointSize_, FontWeight::Bold, italic_); }
  Font italic() const { return Font(family_, pointSize_, weight_, true); }

  // Metrics in points: ascender above the baseline (positive), descender below it (negative, as the
  // platform reports it), and the height of one line.
  double ascender() const;
  double descender() const;
  double lineHeight() const;

  // Width and height of the text on one line (no wrapping).
  Size sizeOfText(std::string_view utf8) const;

  // The Pango description string, e.g. "DejaVu Sans Bold 18px"-like; for tests and logs.
  std::string description() const;

  friend bool operator==(const Font&, const Font&) = default;

 private:
  std::string family_{kSystemFontFamily};
  double pointSize_ = 17;
  double weight_ = FontWeight::Regular;
  bool italic_ = false;
};

}  // namespace platform
