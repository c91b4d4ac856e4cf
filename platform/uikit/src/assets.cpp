/*
 * Finds images and colours by name, with one process-wide registry behind all lookups. A named
 * image comes from the cache, then from a registered builder, then from a file in the main bundle,
 * and is cached once found. System symbols are drawn in code and cached separately for each size.
 * Failed lookups are not cached, so a name can still resolve after something is registered for it.
 */
#include "platform/uikit/assets.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "platform/graphics/context.h"
#include "platform/graphics/image_codec.h"
#include "platform/system/bundle.h"
#include "platform/uikit/control.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace platform {

namespace {

constexpr const char* kShareSymbol = "square.and.arrow.up";

// Builders and colours are what callers registered; images and symbols are caches of results,
// which can be rebuilt on demand.
struct Registry {
  std::map<std::string, Assets::ImageBuilder> builders;
  std::map<std::string, std::shared_ptr<Image>> images;
  std::map<std::string, Color> colors;
  std::map<std::string, std::shared_ptr<Image>> symbols;
};

Registry& registry() {
  // A local static is constructed on first use, so registrations made during static initialisation
  // of other code still find it ready.
  static Registry r;
  return r;
}

std::shared_ptr<Image> loadFromBundle(const std::string& name) {
  auto bundle = Bundle::mainBundle();
  if (!bundle) return nullptr;
  const double screenScale = Screen::main().scale();
  // The file for the screen's scale first, then the others, then the plain name.
  std::vector<std::pair<std::string, double>> candidates;
  // On a screen with scale 2 the order is "@2x", "@3x", "@2x" again, then the plain name at scale
  // 1. The repeat only costs another lookup.
  for (int s : {static_cast<int>(std::lround(screenScale)), 3, 2}) candidates.emplace_back(name + "@" + std::to_string(s) + "x", s);
  candidates.emplace_back(name, 1);
  for (const auto& [file, scale] : candidates) {
    for (const char* type : {"png", "jpg", "gif"}) {
      const std::string path = bundle->pathForResource(file, type);
      if (path.empty()) continue;
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A file that cannot be decoded does not end the search; the next type or scale is tried.
      if (auto image = decodeImage(bytes, scale)) return image;
    }
  }
  return nullptr;
}

// The share symbol: a box open at the top with an arrow rising out of it.
std::shared_ptr<Image> drawShare(double pointSize) {
  // All the points below are fractions of this box, so the symbol scales as a whole. A point size
  // of 24 gives a width of 21 (20.4 rounded up), a height of 27 (26.4 rounded up) and a line width
  // of 2.
  const double w = std::ceil(pointSize * 0.85), h = std::ceil(pointSize * 1.1);
  ImageRenderer renderer(Size{w, h}, Screen::main().scale());
  auto image = renderer.image([&](GraphicsContext& c) {
    // At least one point, so that small symbols do not fade into hairlines. The width also serves
    // as the inset that keeps the strokes inside the image.
    const double line = std::max(1.0, pointSize / 12);
    c.setStrokeColor(Color::black());
    c.setLineWidth(line);
    c.setLineCap(LineCap::Round);
    c.setLineJoin(LineJoin::Round);
    const double boxTop = h * 0.38;
    c.beginPath();
    c.moveTo({w * 0.3, boxTop});
    c.lineTo({line, boxTop});
    c.lineTo({line, h - line});
    c.lineTo({w - line, h - line});
    c.lineTo({w - line, boxTop});
    c.lineTo({w * 0.7, boxTop});
    c.strokePath();
    c.strokeLine({w / 2, line}, {w / 2, h * 0.66});
    c.beginPath();
    c.moveTo({w * 0.28, h * 0.22});
    c.lineTo({w / 2, line});
    c.lineTo({w * 0.72, h * 0.22});
    c.strokePath();
  });
  // As a template the image contributes only its shape and takes its colour from the tint, so the
  // black used above does not show.
  return image ? image->withRenderingMode(ImageRenderingMode::AlwaysTemplate) : nullptr;
}

}  // namespace

void Assets::registerImage(const std::string& name, ImageBuilder builder) {
  requireMainThread("Assets::registerImage");
  registry().builders[name] = std::move(builder);
  // Drops the image cached from an earlier builder or file; otherwise imageNamed would keep
  // returning it and the new builder would not run.
  registry().images.erase(name);
}

void Assets::registerColor(const std::string& name, Color color) {
  requireMainThread("Assets::registerColor");
  registry().colors[name] = color;
}

std::shared_ptr<Image> Assets::imageNamed(const std::string& name) {
  requireMainThread("Assets::imageNamed");
  auto& r = registry();
  if (auto it = r.images.find(name); it != r.images.end()) return it->second;
  std::shared_ptr<Image> image;
  // An empty builder is skipped, since calling an empty std::function throws. A builder that
  // returns null falls through to the bundle.
  if (auto it = r.builders.find(name); it != r.builders.end() && it->second) image = it->second();
  if (!image) image = loadFromBundle(name);
  if (!image) return nullptr;
  r.images[name] = image;
  setImageName(image, name);
  return image;
}

std::optional<Color> Assets::colorNamed(const std::string& name) {
  auto it = registry().colors.find(name);
  if (it == registry().colors.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<Image> Assets::systemImageNamed(const std::string& name, double pointSize) {
  requireMainThread("Assets::systemImageNamed");
  // The size is part of the key because each size is drawn separately; 24 gives a key ending in
  // "@24.000000".
  const std::string key = name + "@" + std::to_string(pointSize);
  auto& r = registry();
  if (auto it = r.symbols.find(key); it != r.symbols.end()) return it->second;
  std::shared_ptr<Image> image;
  if (name == kShareSymbol) image = drawShare(pointSize);
  if (!image) return nullptr;
  r.symbols[key] = image;
  setImageName(image, name);
  return image;
}

void Assets::reset() {
  // Drops registrations as well as caches. Images already handed out live on through their own
  // shared pointers.
  registry() = Registry{};
}

}  // namespace platform
