/*
 * Stores pixels as 32-bit words, alpha in the top byte and colours premultiplied by it, and wraps
 * them in an image that adds scale, resizing caps, rendering mode and animation frames. The
 * methods that vary an image leave the original untouched: they copy it, which shares the same
 * bitmap, and change the copy. Tinting and redrawing are the exceptions that produce new pixels.
 * The codec builds its results through the same constructor and then records the source format on
 * them.
 */
#include "platform/graphics/image.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/graphics/context.h"
#include "platform/graphics/image_codec.h"

namespace platform {

// Negative sides become 0, giving an empty bitmap. Rows are packed without padding, and the zero
// fill means fully transparent.
std::shared_ptr<Bitmap> Bitmap::make(int width, int height) {
  auto b = std::make_shared<Bitmap>();
  b->width = std::max(0, width);
  b->height = std::max(0, height);
  b->stride = b->width * 4;
  b->bytes.assign(static_cast<std::size_t>(b->stride) * static_cast<std::size_t>(b->height), 0);
  return b;
}

std::uint32_t Bitmap::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  std::uint32_t v;
  // Widening to size_t before multiplying keeps the offset from overflowing int; memcpy avoids
  // reading the byte storage through a word pointer.
  std::memcpy(&v, bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
  return v;
}

void Bitmap::setPixel(int x, int y, std::uint32_t argb) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  std::memcpy(bytes.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, &argb, 4);
}

// A null bitmap becomes an empty one, so the other methods can dereference it unchecked, and the
// scale stays above zero because size() divides by it.
Image::Image(std::shared_ptr<const Bitmap> bitmap, double scale)
    : bitmap_(bitmap ? std::move(bitmap) : Bitmap::make(0, 0)), scale_(scale > 0 ? scale : 1) {}

std::shared_ptr<Image> Image::animated(std::vector<std::shared_ptr<const Image>> frames, double duration) {
  if (frames.empty()) return nullptr;
  // The still picture, scale and other settings come from the first frame.
  auto image = std::make_shared<Image>(*frames.front());
  image->frames_ = std::move(frames);
  image->duration_ = duration;
  return image;
}

Size Image::size() const { return {bitmap_->width / scale_, bitmap_->height / scale_}; }

Color Image::colorAt(int x, int y) const {
  const std::uint32_t p = pixel(x, y);
  const double a = ((p >> 24) & 0xFF) / 255.0;
  // Undoing the premultiplication divides by alpha, so zero must leave first. For 0x80400000, red
  // is 64/255 over 128/255, which is 0.5.
  if (a == 0) return Color::clear();
  return Color{((p >> 16) & 0xFF) / 255.0 / a, ((p >> 8) & 0xFF) / 255.0 / a, (p & 0xFF) / 255.0 / a, a};
}

std::shared_ptr<Image> Image::withRenderingMode(ImageRenderingMode mode) const {
  auto copy = std::make_shared<Image>(*this);
  copy->renderingMode_ = mode;
  return copy;
}

std::shared_ptr<Image> Image::withScale(double scale) const {
  auto copy = std::make_shared<Image>(*this);
  copy->scale_ = scale > 0 ? scale : 1;
  return copy;
}

std::shared_ptr<Image> Image::resizable(const EdgeInsets& capInsets, ImageResizingMode mode) const {
  auto copy = std::make_shared<Image>(*this);
  copy->capInsets_ = capInsets;
  copy->resizingMode_ = mode;
  return copy;
}

std::shared_ptr<Image> Image::stretchable(int leftCapWidth, int topCapHeight) const {
  // A zero cap stretches the whole side; otherwise the single pixel after the cap stretches.
  const Size s = size();
  EdgeInsets insets;
  if (leftCapWidth > 0) {
    insets.left = leftCapWidth;
    // At scale 2, a 20-pixel width is 10 points; a left cap of 4 gives a right cap of 5.5, leaving
    // half a point, one pixel, to stretch.
    insets.right = std::max(0.0, s.width - leftCapWidth - 1 / scale_);
  }
  if (topCapHeight > 0) {
    insets.top = topCapHeight;
    insets.bottom = std::max(0.0, s.height - topCapHeight - 1 / scale_);
  }
  return resizable(insets, ImageResizingMode::Stretch);
}

std::shared_ptr<Image> Image::tinted(const Color& tint) const {
  auto bitmap = std::make_shared<Bitmap>(*bitmap_);
  const double ta = std::clamp(tint.alpha, 0.0, 1.0);
  for (int y = 0; y < bitmap->height; ++y) {
    for (int x = 0; x < bitmap->width; ++x) {
      // Only the source's alpha survives. Alpha 128 under a tint alpha of 0.5 gives 64, and a full
      // red is then also stored as 64, keeping the word premultiplied.
      const double a = ((bitmap->pixel(x, y) >> 24) & 0xFF) / 255.0 * ta;
      auto c = [&](double v) { return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * a * 255)); };
      const std::uint32_t alpha = static_cast<std::uint32_t>(std::lround(a * 255));
      bitmap->setPixel(x, y, (alpha << 24) | (c(tint.red) << 16) | (c(tint.green) << 8) | c(tint.blue));
    }
  }
  auto copy = std::make_shared<Image>(*this);
  copy->bitmap_ = std::move(bitmap);
  // The frames still hold untinted pixels, so the result is a still image.
  copy->frames_.clear();
  copy->duration_ = 0;
  return copy;
}

std::shared_ptr<Image> Image::redrawn(Size size, double scale) const {
  auto self = std::make_shared<const Image>(*this);
  auto out = ImageRenderer(size, scale > 0 ? scale : scale_).image([&](GraphicsContext& context) {
    context.drawImage(self, Rect(0, 0, size.width, size.height));
  });
  // Only the rendering mode is carried over to the drawn result, not the caps or frames.
  if (out) out->renderingMode_ = renderingMode_;
  return out;
}

void Image::setSourceInfo(int bitsPerComponent, ColorModel model, bool hasAlpha) {
  bitsPerComponent_ = bitsPerComponent;
  colorModel_ = model;
  hasAlpha_ = hasAlpha;
}

std::string Image::description() const {
  // The scale is rounded to a whole number, so 1.5 prints as 2.
  return "<Image " + std::to_string(bitmap_->width) + "x" + std::to_string(bitmap_->height) + " @" +
         std::to_string(static_cast<int>(std::lround(scale_))) + "x" +
         (frames_.empty() ? "" : " frames " + std::to_string(frames_.size())) + ">";
}

}  // namespace platform
