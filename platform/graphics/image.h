// Images: a bitmap of premultiplied 32-bit pixels (native-endian ARGB, Cairo's layout) with a scale
// (pixels per point), a rendering mode (original or template, which draws only the alpha in a tint
// colour), cap insets for stretching, and animation frames with a total duration.
// Images are immutable and shared (`std::shared_ptr<const Image>`); every "with..." operation answers a
// new image sharing the pixels. Any thread may use an image.
// Decoding (image_codec.h) and the renderer (context.h) make images; these operations never fail except
// where they say.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/graphics/color.h"
#include "platform/graphics/geometry.h"

namespace platform {

enum class ImageRenderingMode { Automatic, AlwaysOriginal, AlwaysTemplate };
enum class ImageResizingMode { Tile, Stretch };
// How the source described its colours (what the image decoders report).
enum class ColorModel { RGB, Gray, Indexed, CMYK };

// Pixel storage: rows of `width` native-endian 0xAARRGGBB words, premultiplied, `stride` bytes apart.
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint8_t> bytes;

  static std::shared_ptr<Bitmap> make(int width, int height);
  std::uint32_t pixel(int x, int y) const;
  void setPixel(int x, int y, std::uint32_t argb);
};

class Image : public Object, public std::enable_shared_from_this<Image> {
 public:
  Image(std::shared_ptr<const Bitmap> bitmap, double scale);
  // An animated image: the frames in order and the duration of one loop; the first frame's size.
  static std::shared_ptr<Image> animated(std::vector<std::shared_ptr<const Image>> frames, double duration);

  // Size in points: pixels divided by the scale.
  Size size() const;
  double scale() const { return scale_; }
  int pixelWidth() const { return bitmap_->width; }
  int pixelHeight() const { return bitmap_->height; }
  const std::shared_ptr<const Bitmap>& bitmap() const { return bitmap_; }
  // Premultiplied 0xAARRGGBB at pixel coordinates.
  std::uint32_t pixel(int x, int y) const { return bitmap_->pixel(x, y); }
  // Straight (not premultiplied) colour at pixel coordinates.
  Color colorAt(int x, int y) const;

  ImageRenderingMode renderingMode() const { return renderingMode_; }
  const EdgeInsets& capInsets() const { return capInsets_; }
  ImageResizingMode resizingMode() const { return resizingMode_; }
  const std::vector<std::shared_ptr<const Image>>& images() const { return frames_; }
  double duration() const { return duration_; }
  bool isAnimated() const { return !frames_.empty(); }

  // What the decoder read: bits per component of the source and its colour model.
  int bitsPerComponent() const { return bitsPerComponent_; }
  ColorModel colorModel() const { return colorModel_; }
  bool hasAlpha() const { return hasAlpha_; }

  std::shared_ptr<Image> withRenderingMode(ImageRenderingMode mode) const;
  std::shared_ptr<Image> withScale(double scale) const;
  std::shared_ptr<Image> resizable(const EdgeInsets& capInsets,
                                   ImageResizingMode mode = ImageResizingMode::Tile) const;
  // The platform's stretchable image: the caps are `left` and `top`, the middle pixel stretches.
  std::shared_ptr<Image> stretchable(int leftCapWidth, int topCapHeight) const;
  // Same pixels with the colour replaced by `tint`, keeping each pixel's alpha.
  std::shared_ptr<Image> tinted(const Color& tint) const;
  // Redrawn into a new bitmap of `size` points at `scale` (0: this image's scale).
  std::shared_ptr<Image> redrawn(Size size, double scale = 0) const;

  void setSourceInfo(int bitsPerComponent, ColorModel model, bool hasAlpha);

  std::string description() const override;

 private:
  std::shared_ptr<const Bitmap> bitmap_;
  double scale_ = 1;
  ImageRenderingMode renderingMode_ = ImageRenderingMode::Automatic;
  EdgeInsets capInsets_;
  ImageResizingMode resizingMode_ = ImageResizingMode::Tile;
  std::vector<std::shared_ptr<const Image>> frames_;
  double duration_ = 0;
  int bitsPerComponent_ = 8;
  ColorModel colorModel_ = ColorModel::RGB;
  bool hasAlpha_ = true;
};

}  // namespace platform
