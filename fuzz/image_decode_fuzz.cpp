// libFuzzer target: any bytes through the image decoders (format by signature), whole and shown small
// (a JPEG then decodes reduced), then, when a picture comes out, through the operations that read every
// pixel (tint, redraw, PNG encoding).
#include <cstddef>
#include <cstdint>

#include "platform/graphics/image.h"
#include "platform/graphics/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  platform::Error error;
  (void)platform::decodeImage(data, size, {.scale = 2.0, .maxPixelWidth = 40, .maxPixelHeight = 30}, &error);
  auto image = platform::decodeImage(data, size, 2.0, &error);
  if (!image) return 0;
  if (image->pixelWidth() * static_cast<long>(image->pixelHeight()) <= 256 * 256) {
    (void)image->tinted(platform::Color::systemBlue());
    (void)image->redrawn(platform::Size{8, 8}, 1);
    (void)platform::encodePNG(*image);
  }
  return 0;
}
