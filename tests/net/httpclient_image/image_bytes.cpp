/*
 * Builds single-colour PNG files in memory: each public function prepares one row of pixels, and
 * writePNG repeats it down the full height while libpng passes the encoded output to a callback
 * that appends it to the returned vector.
 */
#include "tests/net/httpclient_image/image_bytes.h"

#include <png.h>

#include <stdexcept>

namespace imagebytes {
namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  // The pointer is the vector that writePNG registered. libpng delivers the file in many pieces,
  // so each call must append, not overwrite.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void pngFlush(png_structp) {}

Bytes writePNG(int width, int height, int colorType, const Bytes& row) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Every line reuses the same buffer, so row must hold width times the channel count: width bytes
  // for grey, 3 * width for RGB.
  for (int y = 0; y < height; ++y) png_write_row(png, const_cast<png_bytep>(row.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Bytes pngGrey(int width, int height) {
  return writePNG(width, height, PNG_COLOR_TYPE_GRAY, Bytes(static_cast<std::size_t>(width), 90));
}

Bytes pngRGB(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Bytes row;
  for (int x = 0; x < width; ++x) row.insert(row.end(), {r, g, b});
  return writePNG(width, height, PNG_COLOR_TYPE_RGB, row);
}

}  // namespace imagebytes
