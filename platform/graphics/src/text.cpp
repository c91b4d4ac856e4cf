#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/utf16.h"
#include "platform/graphics/context.h"
#include "platform/graphics/font.h"
#include "platform/graphics/image.h"
#include "platform/graphics/src/text_internal.h"
#include "platform/graphics/text_layout.h"

namespace platform {
namespace {

// Only these faces are ever loaded, whatever else the machine has, so metrics never vary.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf",
};

// What the faces above lack (emoji, the scripts DejaVu does not cover: Indic, Thai, CJK, Ethiopic, ...)
// is drawn from these, character by character: a text asks for its own family first, so whatever that
// face has is drawn and measured by it alone. Installed by the setup (fonts-noto-color-emoji,
// fonts-noto-core, fonts-noto-cjk); a machine without them draws those characters as boxed codes.
constexpr const char* kFallbackFontDirectories[] = {
    "/usr/share/fonts/truetype/noto",
    "/usr/share/fonts/opentype/noto",
};

// Emoji come from the colour emoji face before any other fallback (some symbol faces have black
// outlines of them); its pictures are bitmaps of one size, scaled to the text's. The core set has no italic faces: slant the upright face, as desktops do for
// such fonts. The fallback folders are read from the system's font cache (written when the fonts were
// installed), so a process does not scan them itself.
constexpr const char* kFontRules = R"(<?xml version="1.0"?>
<fontconfig>
  <cachedir>/var/cache/fontconfig</cachedir>
  <match target="pattern">
    <edit name="family" mode="append_last"><string>Noto Color Emoji</string></edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <edit name="pixelsizefixupfactor" mode="assign">
      <divide><name target="pattern">pixelsize</name><name target="font">pixelsize</name></divide>
    </edit>
  </match>
  <match target="font">
    <test name="outline" compare="eq"><bool>false</bool></test>
    <test name="pixelsizefixupfactor" compare="not_eq"><double>1.0</double></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name><matrix><name>pixelsizefixupfactor</name><double>0</double><double>0</double><name>pixelsizefixupfactor</name></matrix></times>
    </edit>
    <edit name="size" mode="assign"><divide><name>size</name><name>pixelsizefixupfactor</name></divide></edit>
  </match>
  <match target="font">
    <test name="slant"><const>roman</const></test>
    <test target="pattern" name="slant" compare="not_eq"><const>roman</const></test>
    <edit name="matrix" mode="assign">
      <times><name>matrix</name><matrix><double>1</double><double>0.2</double><double>0</double><double>1</double></matrix></times>
    </edit>
    <edit name="slant" mode="assign"><const>oblique</const></edit>
  </match>
</fontconfig>)";

constexpr double kDefaultFontSize = 12;

struct TextSystem {
  PangoFontMap* fontMap = nullptr;
  PangoContext* context = nullptr;

  TextSystem() {
    FcConfig* config = FcConfigCreate();
    FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(kFontRules), FcTrue);
    for (const char* file : kFontFiles) FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(file));
    for (const char* folder : kFallbackFontDirectories) {
      FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(folder));
    }
    fontMap = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(fontMap), config);
    FcConfigDestroy(config);
    // One point is one unit of user space.
    pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(fontMap), 72);
    context = pango_font_map_create_context(fontMap);
    // Unhinted metrics and unrounded positions: a layout measures the same at every scale it is drawn at.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context, options);
    cairo_font_options_destroy(options);
    pango_context_set_round_glyph_positions(context, FALSE);
  }
  // Fontconfig keeps its patterns behind offsets that leak checkers cannot follow: release it all at exit.
  ~TextSystem() {
    g_object_unref(context);
    g_object_unref(fontMap);
  }
};

TextSystem& textSystem() {
  static TextSystem system;
  return system;
}

struct DescriptionDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using DescriptionPtr = std::unique_ptr<PangoFontDescription, DescriptionDeleter>;

DescriptionPtr makeDescription(const Font& font, double scale) {
  PangoFontDescription* d = pango_font_description_new();
  const std::string& family = font.familyName();
  pango_font_description_set_family(d, family.empty() ? std::string(kSystemFontFamily).c_str() : family.c_str());
  pango_font_description_set_weight(d, font.isBold() ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, font.isItalic() ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(d, std::max(0.0, font.pointSize() * scale) * PANGO_SCALE);
  return DescriptionPtr(d);
}

int toPango(double points) {
  const double v = std::round(points * PANGO_SCALE);
  constexpr double kMax = std::numeric_limits<int>::max() / 2;
  return static_cast<int>(std::clamp(v, -kMax, kMax));
}
double fromPango(int units) { return static_cast<double>(units) / PANGO_SCALE; }

guint16 channel(double v) { return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535)); }

struct LayoutDeleter {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, LayoutDeleter>;

struct Attachment {
  int byteIndex;
  std::shared_ptr<const TextAttachment> attachment;
  Size size;
};

struct BuiltLayout {
  LayoutPtr layout;
  std::vector<Attachment> attachments;
  int visibleLines = 0;  // lines shown (the line limit applied)
};

bool isTruncating(LineBreakMode m) {
  return m == LineBreakMode::ByTruncatingHead || m == LineBreakMode::ByTruncatingTail ||
         m == LineBreakMode::ByTruncatingMiddle;
}

Size attachmentSize(const TextAttachment& a) {
  if (a.bounds.size.width != 0 || a.bounds.size.height != 0) return {a.bounds.width(), a.bounds.height()};
  if (a.image) return a.image->size();
  return {};
}

// Builds the one layout both measurement and drawing use. `width` < 0: no wrapping; `height` < 0: none.
BuiltLayout buildLayout(const AttributedString& text, double width, double height, int drawingOptions,
                        const TextLayoutOptions& options) {
  TextSystem& system = textSystem();
  BuiltLayout built;
  built.layout.reset(pango_layout_new(system.context));
  PangoLayout* layout = built.layout.get();

  // UTF-8 text and the byte offset of every UTF-16 index.
  const std::u16string& u16 = text.utf16();
  std::string utf8;
  utf8.reserve(u16.size() + 8);
  std::vector<int> offsets(u16.size() + 1, 0);
  for (std::size_t i = 0; i < u16.size();) {
    offsets[i] = static_cast<int>(utf8.size());
    char32_t cp = u16[i];
    std::size_t units = 1;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u16[i + 1] - 0xDC00);
      units = 2;
      offsets[i + 1] = static_cast<int>(utf8.size());
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    } else if ((cp < 0x20 && cp != u'\n' && cp != u'\t' && cp != u'\r') || (cp >= 0x7F && cp <= 0x9F)) {
      // A control character from outside (a catalogue's text) draws nothing, not a box of hex digits:
      // it stands as a zero-width space, so every index keeps its place.
      cp = 0x200B;
    }
    appendUTF8(utf8, cp);
    i += units;
  }
  offsets[u16.size()] = static_cast<int>(utf8.size());
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));

  const Font defaultFont = options.defaultFont.value_or(Font::systemFont(kDefaultFontSize));
  const Color defaultColor = options.defaultColor.value_or(Color::black());
  std::optional<ParagraphStyle> paragraph;
  PangoAttrList* list = pango_attr_list_new();
  auto insert = [&](PangoAttribute* a, const Range& r) {
    a->start_index = static_cast<guint>(offsets[r.location]);
    a->end_index = static_cast<guint>(offsets[r.end()]);
    pango_attr_list_insert(list, a);
  };
  text.enumerateRuns([&](const Range& r, const TextAttributes& at) {
    if (!paragraph && at.paragraphStyle) paragraph = at.paragraphStyle;
    DescriptionPtr d = makeDescription(at.font.value_or(defaultFont), options.fontScale);
    insert(pango_attr_font_desc_new(d.get()), r);
    const Color fg = at.foregroundColor.value_or(defaultColor);
    insert(pango_attr_foreground_new(channel(fg.red), channel(fg.green), channel(fg.blue)), r);
    if (fg.alpha < 1) insert(pango_attr_foreground_alpha_new(std::max<guint16>(1, channel(fg.alpha))), r);
    if (at.backgroundColor && !at.backgroundColor->isClear()) {
      const Color& bg = *at.backgroundColor;
      insert(pango_attr_background_new(channel(bg.red), channel(bg.green), channel(bg.blue)), r);
      if (bg.alpha < 1) insert(pango_attr_background_alpha_new(std::max<guint16>(1, channel(bg.alpha))), r);
    }
    if (at.underlineStyle && *at.underlineStyle != UnderlineStyle::None) {
      const PangoUnderline u = (*at.underlineStyle & 0xF) == UnderlineStyle::Double ? PANGO_UNDERLINE_DOUBLE
                                                                                     : PANGO_UNDERLINE_SINGLE;
      insert(pango_attr_underline_new(u), r);
    }
    if (at.attachment) {
      const Size s = attachmentSize(*at.attachment);
      for (std::size_t i = r.location; i < r.end(); ++i) {
        PangoRectangle rect{0, toPango(-(s.height + at.attachment->bounds.origin.y)), toPango(s.width),
                            toPango(s.height)};
        insert(pango_attr_shape_new(&rect, &rect), Range{i, 1});
        built.attachments.push_back({offsets[i], at.attachment, s});
      }
    }
  });
  pango_layout_set_attributes(layout, list);
  pango_attr_list_unref(list);

  const ParagraphStyle style = paragraph.value_or(ParagraphStyle{});
  const LineBreakMode mode = options.lineBreakMode.value_or(style.lineBreakMode);
  const TextAlignment alignment = options.alignment.value_or(style.alignment);
  switch (alignment) {
    case TextAlignment::Center: pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER); break;
    case TextAlignment::Right: pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT); break;
    case TextAlignment::Justified: pango_layout_set_justify(layout, TRUE); break;
    default: break;
  }

  const bool lineFragments = (drawingOptions & StringDrawingOptions::UsesLineFragmentOrigin) != 0;
  const bool hasWidth = lineFragments && width >= 0 && width < 1e7;
  if (hasWidth) pango_layout_set_width(layout, toPango(width));
  const int maxLines = options.maximumNumberOfLines;
  if (hasWidth && mode != LineBreakMode::ByClipping) {
    pango_layout_set_wrap(layout, mode == LineBreakMode::ByCharWrapping ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
  }
  if (hasWidth && isTruncating(mode)) {
    pango_layout_set_ellipsize(layout, mode == LineBreakMode::ByTruncatingHead     ? PANGO_ELLIPSIZE_START
                                       : mode == LineBreakMode::ByTruncatingMiddle ? PANGO_ELLIPSIZE_MIDDLE
                                                                                   : PANGO_ELLIPSIZE_END);
    if (maxLines > 0) {
      pango_layout_set_height(layout, -maxLines);
    } else if (height >= 0 && height < 1e7) {
      pango_layout_set_height(layout, toPango(height));
    }  // else one line per paragraph, as string drawing truncates
  } else if (hasWidth && mode == LineBreakMode::ByClipping) {
    pango_layout_set_width(layout, -1);  // one line per paragraph, clipped when drawn
  }
  const int lines = pango_layout_get_line_count(layout);
  built.visibleLines = maxLines > 0 ? std::min(maxLines, lines) : lines;
  return built;
}

// Laid-out texts kept for reuse: a screen draws the same labels picture after picture and measures
// them again on every layout pass, so shaping runs only for a text, size or option not seen lately.
// Least recently used entries go first. Guarded by textMutex(), like every Pango call.
class LayoutCache {
 public:
  static constexpr std::size_t kCapacity = 512;

  struct Key {
    AttributedString text;
    double width;
    double height;
    int drawingOptions;
    TextLayoutOptions options;
    bool operator==(const Key& other) const {
      return width == other.width && height == other.height && drawingOptions == other.drawingOptions &&
             options == other.options && text == other.text;
    }
  };

  static LayoutCache& shared() {
    static LayoutCache* cache = new LayoutCache();
    return *cache;
  }

  std::shared_ptr<const BuiltLayout> layout(const AttributedString& text, double width, double height,
                                            int drawingOptions, const TextLayoutOptions& options) {
    Key key{text, width, height, drawingOptions, options};
    const std::size_t h = hash(key);
    auto [from, to] = index_.equal_range(h);
    for (auto it = from; it != to; ++it) {
      if (it->second->first == key) {
        entries_.splice(entries_.begin(), entries_, it->second);
        return it->second->second;
      }
    }
    auto built = std::make_shared<const BuiltLayout>(buildLayout(text, width, height, drawingOptions, options));
    entries_.emplace_front(std::move(key), built);
    index_.emplace(h, entries_.begin());
    if (entries_.size() > kCapacity) {
      const auto last = std::prev(entries_.end());
      auto [f, t] = index_.equal_range(hash(last->first));
      for (auto it = f; it != t; ++it) {
        if (it->second == last) {
          index_.erase(it);
          break;
        }
      }
      entries_.pop_back();
    }
    return built;
  }

  // New faces make every kept layout stale.
  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Entry = std::pair<Key, std::shared_ptr<const BuiltLayout>>;

  static std::size_t hash(const Key& key) {
    std::size_t h = std::hash<std::u16string_view>()(key.text.utf16());
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<double>()(key.width));
    mix(std::hash<double>()(key.height));
    mix(static_cast<std::size_t>(key.drawingOptions));
    mix(static_cast<std::size_t>(key.options.maximumNumberOfLines));
    mix(std::hash<double>()(key.options.fontScale));
    return h;
  }

  std::list<Entry> entries_;
  std::unordered_multimap<std::size_t, std::list<Entry>::iterator> index_;
};

std::shared_ptr<const BuiltLayout> cachedLayout(const AttributedString& text, double width, double height,
                                                int drawingOptions, const TextLayoutOptions& options) {
  return LayoutCache::shared().layout(text, width, height, drawingOptions, options);
}

// Extents of the visible lines (alignment offsets included), in layout coordinates.
Rect layoutExtents(const BuiltLayout& built, bool naturalWidth) {
  if (pango_layout_get_character_count(built.layout.get()) == 0) return Rect(0, 0, 0, 0);
  PangoLayoutIter* iter = pango_layout_get_iter(built.layout.get());
  double minX = std::numeric_limits<double>::max(), maxX = 0, maxWidth = 0, bottom = 0;
  int index = 0;
  do {
    if (index >= built.visibleLines) break;
    PangoRectangle logical;
    pango_layout_iter_get_line_extents(iter, nullptr, &logical);
    minX = std::min(minX, fromPango(logical.x));
    maxX = std::max(maxX, fromPango(logical.x + logical.width));
    maxWidth = std::max(maxWidth, fromPango(logical.width));
    bottom = std::max(bottom, fromPango(logical.y + logical.height));
    ++index;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  if (naturalWidth) return Rect(0, 0, maxWidth, bottom);
  return Rect(minX, 0, std::max(0.0, maxX - minX), bottom);
}

// The ink of the visible lines (what their glyphs cover, marks included), in layout coordinates.
Rect inkExtents(const BuiltLayout& built) {
  if (pango_layout_get_character_count(built.layout.get()) == 0) return Rect(0, 0, 0, 0);
  PangoLayoutIter* iter = pango_layout_get_iter(built.layout.get());
  double top = 0, bottom = 0;
  int index = 0;
  do {
    if (index >= built.visibleLines) break;
    PangoRectangle ink;
    pango_layout_iter_get_line_extents(iter, &ink, nullptr);
    if (ink.height > 0) {
      top = std::min(top, fromPango(ink.y));
      bottom = std::max(bottom, fromPango(ink.y + ink.height));
    }
    ++index;
  } while (pango_layout_iter_next_line(iter));
  pango_layout_iter_free(iter);
  return Rect(0, top, 0, bottom - top);
}

}  // namespace

namespace detail {

std::mutex& textMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

Rect renderText(cairo_t* cairo, const AttributedString& text, const Rect& rect, const TextLayoutOptions& options,
                double alpha) {
  std::vector<Attachment> attachments;
  std::vector<Rect> attachmentRects;
  Rect extents;
  {
    std::lock_guard lock(textMutex());
    const std::shared_ptr<const BuiltLayout> kept =
        cachedLayout(text, rect.width(), rect.height(), StringDrawingOptions::UsesLineFragmentOrigin, options);
    const BuiltLayout& built = *kept;
    const Rect e = layoutExtents(built, false);
    // Unwrapped layouts have no width to align in: place them by hand.
    double dx = 0;
    if (pango_layout_get_width(built.layout.get()) < 0) {
      const TextAlignment a = options.alignment.value_or(
          text.empty() ? TextAlignment::Natural
                       : text.attributesAt(0).paragraphStyle.value_or(ParagraphStyle{}).alignment);
      if (a == TextAlignment::Center) dx = (rect.width() - e.size.width) / 2;
      if (a == TextAlignment::Right) dx = rect.width() - e.size.width;
    }
    extents = e.offsetBy(rect.minX() + dx, rect.minY());
    for (const Attachment& a : built.attachments) {
      PangoLayoutIter* iter = pango_layout_get_iter(built.layout.get());
      do {
        if (pango_layout_iter_get_index(iter) == a.byteIndex) {
          PangoRectangle logical;
          pango_layout_iter_get_char_extents(iter, &logical);
          attachments.push_back(a);
          // The attachment stands on the baseline, lifted by its bounds' origin y.
          const double baseline = fromPango(pango_layout_iter_get_baseline(iter));
          attachmentRects.push_back(Rect(fromPango(logical.x) + rect.minX() + dx,
                                         baseline - a.size.height - a.attachment->bounds.origin.y + rect.minY(),
                                         a.size.width, a.size.height));
          break;
        }
      } while (pango_layout_iter_next_char(iter));
      pango_layout_iter_free(iter);
    }
    if (cairo) {
      // Lines past the rectangle are cut at its height; the ink of the lines shown is not cut at their
      // line box (marks stacked above the first line, a script's descent below the last).
      const Rect ink = inkExtents(built);
      double top = rect.minY() + std::min(0.0, ink.minY());
      double bottom = rect.minY() + std::min(rect.height(), e.size.height);
      if (e.size.height <= rect.height()) bottom = std::max(bottom, rect.minY() + ink.maxY());
      cairo_save(cairo);
      cairo_rectangle(cairo, rect.minX(), top, rect.width(), std::max(0.0, bottom - top));
      cairo_clip(cairo);
      if (alpha < 1) cairo_push_group(cairo);
      cairo_move_to(cairo, rect.minX() + dx, rect.minY());
      pango_cairo_show_layout(cairo, built.layout.get());
      if (alpha < 1) {
        cairo_pop_group_to_source(cairo);
        cairo_paint_with_alpha(cairo, alpha);
      }
      cairo_restore(cairo);
    }
  }
  if (cairo && !attachments.empty()) {
    GraphicsContext context(cairo);
    context.setAlpha(alpha);
    context.clipToRect(rect);
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      if (attachments[i].attachment->image) context.drawImage(attachments[i].attachment->image, attachmentRects[i]);
    }
  }
  return extents;
}

}  // namespace detail

// ---- Font ----

Font::Font(std::string family, double pointSize, double weight, bool italic)
    : family_(std::move(family)), pointSize_(pointSize), weight_(weight), italic_(italic) {
  if (family_.empty() || family_ == "-apple-system" || family_ == "system-ui") family_ = kSystemFontFamily;
}

Font Font::systemFont(double pointSize, double weight) { return Font(std::string(kSystemFontFamily), pointSize, weight); }
Font Font::italicSystemFont(double pointSize) {
  return Font(std::string(kSystemFontFamily), pointSize, FontWeight::Regular, true);
}
Font Font::withSize(double pointSize) const { return Font(family_, pointSize, weight_, italic_); }

std::optional<Font> Font::fontWithName(std::string_view name, double pointSize) {
  const std::string wanted(name);
  if (wanted.empty()) return std::nullopt;
  std::lock_guard lock(detail::textMutex());
  FcConfig* config = pango_fc_font_map_get_config(PANGO_FC_FONT_MAP(textSystem().fontMap));
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_SLANT, nullptr);
  FcFontSet* set = FcFontList(config, pattern, objects);
  std::optional<Font> found;
  if (set && set->nfont > 0) {
    FcChar8* family = nullptr;
    int weight = FC_WEIGHT_REGULAR;
    int slant = FC_SLANT_ROMAN;
    FcPatternGetString(set->fonts[0], FC_FAMILY, 0, &family);
    FcPatternGetInteger(set->fonts[0], FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(set->fonts[0], FC_SLANT, 0, &slant);
    if (family) {
      found = Font(reinterpret_cast<const char*>(family), pointSize,
                   weight >= FC_WEIGHT_DEMIBOLD ? FontWeight::Bold : FontWeight::Regular, slant != FC_SLANT_ROMAN);
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

bool Font::registerFontFile(const std::string& path) {
  std::lock_guard lock(detail::textMutex());
  PangoFcFontMap* map = PANGO_FC_FONT_MAP(textSystem().fontMap);
  FcConfig* config = pango_fc_font_map_get_config(map);
  if (!config || !FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) return false;
  // Layouts made from now on see the new faces.
  pango_fc_font_map_config_changed(map);
  LayoutCache::shared().clear();
  return true;
}

namespace {
struct Metrics {
  double ascent, descent;
};
Metrics metricsOf(const Font& font) {
  std::lock_guard lock(detail::textMutex());
  DescriptionPtr d = makeDescription(font, 1);
  PangoFontMetrics* m = pango_context_get_metrics(textSystem().context, d.get(), nullptr);
  Metrics out{fromPango(pango_font_metrics_get_ascent(m)), fromPango(pango_font_metrics_get_descent(m))};
  pango_font_metrics_unref(m);
  return out;
}
}  // namespace

double Font::ascender() const { return metricsOf(*this).ascent; }
double Font::descender() const { return -metricsOf(*this).descent; }
double Font::lineHeight() const {
  const Metrics m = metricsOf(*this);
  return m.ascent + m.descent;
}

Size Font::sizeOfText(std::string_view utf8) const {
  TextAttributes attributes;
  attributes.font = *this;
  return boundingRect(AttributedString(utf8, attributes), Size{0, 0}, 0).size;
}

std::string Font::description() const {
  std::lock_guard lock(detail::textMutex());
  DescriptionPtr d = makeDescription(*this, 1);
  char* s = pango_font_description_to_string(d.get());
  std::string out(s);
  g_free(s);
  return out;
}

// ---- Measurement ----

Rect boundingRect(const AttributedString& text, Size size, int drawingOptions, const TextLayoutOptions& layout) {
  if (text.empty()) return Rect(0, 0, 0, 0);
  std::lock_guard lock(detail::textMutex());
  return layoutExtents(*cachedLayout(text, size.width, size.height, drawingOptions, layout), true);
}

int lineCount(const AttributedString& text, double width, const TextLayoutOptions& layout) {
  if (text.empty()) return 0;
  std::lock_guard lock(detail::textMutex());
  return cachedLayout(text, width, -1, StringDrawingOptions::UsesLineFragmentOrigin, layout)->visibleLines;
}

namespace {

// The UTF-8 length of the character at `i` as the layout holds the text (a lone surrogate as U+FFFD),
// with `i` moved past it.
int utf8StepAt(const std::u16string& u16, std::size_t& i) {
  const char16_t c = u16[i];
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u16.size() && u16[i + 1] >= 0xDC00 && u16[i + 1] <= 0xDFFF) {
    i += 2;
    return 4;
  }
  ++i;
  return c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
}

// The UTF-8 byte offset of a UTF-16 index.
int byteOffsetOf(const std::u16string& u16, std::size_t index) {
  int bytes = 0;
  for (std::size_t i = 0; i < u16.size() && i < index;) bytes += utf8StepAt(u16, i);
  return bytes;
}

std::size_t unitIndexOf(const std::u16string& u16, int byteOffset) {
  std::size_t i = 0;
  for (int bytes = 0; i < u16.size() && bytes < byteOffset;) bytes += utf8StepAt(u16, i);
  return i;
}

}  // namespace

Rect caretRect(const AttributedString& text, double width, std::size_t index, const TextLayoutOptions& layout) {
  if (text.empty()) return Rect(0, 0, 0, 0);
  const std::u16string& u16 = text.utf16();
  std::size_t at = std::min(index, u16.size());
  if (at > 0 && at < u16.size() && u16[at] >= 0xDC00 && u16[at] <= 0xDFFF) --at;  // not inside a pair
  std::lock_guard lock(detail::textMutex());
  const auto built = cachedLayout(text, width, -1, StringDrawingOptions::UsesLineFragmentOrigin, layout);
  PangoRectangle strong;
  pango_layout_get_cursor_pos(built->layout.get(), byteOffsetOf(u16, at), &strong, nullptr);
  return Rect(fromPango(strong.x), fromPango(strong.y), 0, fromPango(strong.height));
}

std::size_t caretIndexNearest(const AttributedString& text, double width, Point point, const TextLayoutOptions& layout) {
  if (text.empty()) return 0;
  const std::u16string& u16 = text.utf16();
  int byte = 0, trailing = 0;
  {
    std::lock_guard lock(detail::textMutex());
    const auto built = cachedLayout(text, width, -1, StringDrawingOptions::UsesLineFragmentOrigin, layout);
    (void)pango_layout_xy_to_index(built->layout.get(), toPango(point.x), toPango(point.y), &byte, &trailing);
  }
  std::size_t at = unitIndexOf(u16, byte);
  // Past the middle of a character: after it.
  for (int t = 0; t < trailing && at < u16.size(); ++t) {
    const char16_t c = u16[at];
    at += (c >= 0xD800 && c <= 0xDBFF && at + 1 < u16.size()) ? 2 : 1;
  }
  return at;
}

double shrinkToFitScale(const AttributedString& text, Size size, double minimumScaleFactor,
                        const TextLayoutOptions& layout) {
  const double minimum = std::clamp(minimumScaleFactor, 0.0, 1.0);
  auto fits = [&](double scale) {
    TextLayoutOptions o = layout;
    o.fontScale = scale * layout.fontScale;
    if (layout.maximumNumberOfLines == 1) {
      o.lineBreakMode = LineBreakMode::ByClipping;  // measure the natural one-line width
      return boundingRect(text, Size{-1, -1}, StringDrawingOptions::UsesLineFragmentOrigin, o).size.width <=
             size.width + 1e-9;
    }
    o.lineBreakMode = LineBreakMode::ByWordWrapping;
    const Rect r = boundingRect(text, Size{size.width, -1}, StringDrawingOptions::UsesLineFragmentOrigin, o);
    return r.size.height <= size.height + 1e-9;
  };
  if (fits(1.0) || minimum >= 1.0) return 1.0;
  if (!fits(minimum)) return minimum;
  // Bisect to a hundredth of a point of precision at the text's scale.
  double lo = minimum, hi = 1.0;
  for (int i = 0; i < 20 && hi - lo > 1e-4; ++i) {
    const double mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace platform

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PL_GRAPHICS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PL_GRAPHICS_ASAN)
// Fontconfig stores its font patterns behind offsets the leak checker cannot follow, so its caches look
// lost at exit although the font map still owns them. Weak: a program that needs more suppressions
// defines its own (and keeps this line).
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif
