// Picture bytes for the image-loading tests, written with libpng directly (independent of the decoders
// under test); the graphics tests' fixtures provide the rest (16-bit PNG, CMYK JPEG, animated GIF,
// headers claiming huge sizes).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/platform/graphics/image_fixtures.h"

namespace imagebytes {

using Bytes = std::vector<std::uint8_t>;

// 8-bit grey PNG of the size, level 90.
Bytes pngGrey(int width, int height);
// 8-bit RGB PNG of the size, opaque colour (r, g, b).
Bytes pngRGB(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace imagebytes
