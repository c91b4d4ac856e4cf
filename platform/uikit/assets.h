// Named image and colour assets of the main bundle, and the system symbols the screens name. An image
// asset is one registered by name (a builder, run once) or a PNG/JPEG/GIF file "<name>@<scale>x.png" /
// "<name>.png" among the main bundle's resources; colour assets are registered by name. System symbols
// are drawn in code at a point size, as template images. Unknown names answer null / nullopt.
// Registration happens at start-up; main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/graphics/color.h"
#include "platform/graphics/image.h"

namespace platform {

class Assets {
 public:
  using ImageBuilder = std::function<std::shared_ptr<Image>()>;

  static void registerImage(const std::string& name, ImageBuilder builder);
  static void registerColor(const std::string& name, Color color);
  // The image asset, made once and kept; null when there is none.
  static std::shared_ptr<Image> imageNamed(const std::string& name);
  static std::optional<Color> colorNamed(const std::string& name);
  // A system symbol drawn in code at `pointSize` as a template image; null for an unknown name.
  static std::shared_ptr<Image> systemImageNamed(const std::string& name, double pointSize = 17);
  // Forgets registrations and the cache (tests).
  static void reset();
};

}  // namespace platform
