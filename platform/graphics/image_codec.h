// Images from bytes and to bytes. The format is chosen by the leading bytes: PNG (8 and 16 bits, palette,
// grey, alpha, interlaced) through libpng, JPEG (grey, RGB, CMYK and the inverted CMYK that files with an
// Adobe marker carry) through libjpeg-turbo, GIF (every frame composed with its disposal, with delays)
// through giflib. Bytes come from servers: a picture whose header declares more than kMaxImageSide pixels
// on a side or more than kMaxImagePixels in all, or a GIF of more than kMaxImageFrames frames, is refused
// before any pixel buffer is made; bad bytes (wrong signature, truncated, corrupt) give no image and an
// error, never a partial picture. Any thread may call; nothing is shared between calls but the budget.
//
// The decoded-pixel budget (a process-wide setting) bounds what one decode may make, judged from the
// headers before any pixel is decoded: every pixel of every frame it hands out (a GIF frame is a whole
// canvas; the working canvas becomes the last frame, and a frame disposed to the previous picture
// keeps a copy of the part it covers) and every GIF pixel it must decode to get there. So the pixels
// held at once never pass the budget, copies included; a JPEG decoder's own buffers get what the
// output leaves of it (a progressive JPEG holds every coefficient until its last scan: one whose
// coefficients do not fit in what is left, as when its output fills the budget, is refused). A GIF
// frame is clipped to the canvas: lines below it are skipped undecoded, columns beside it are dropped.
// A PNG whose data is too short to hold the pixels its header claims is refused unread. A JPEG may be
// decoded reduced (by eighths) to the size it is shown at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/graphics/image.h"

namespace platform {

inline constexpr int kMaxImageSide = 16384;
inline constexpr std::int64_t kMaxImagePixels = 64LL * 1024 * 1024;
inline constexpr int kMaxImageFrames = 1000;
// 4096 x 4096: a cover or portrait is far smaller; 64 MiB of decoded pixels at most.
inline constexpr std::int64_t kDefaultImageDecodePixelBudget = 16LL * 1024 * 1024;

// The decoded-pixel budget of one decode. A value below 1 restores the default.
void setImageDecodePixelBudget(std::int64_t pixels);
std::int64_t imageDecodePixelBudget();

struct ImageDecodeOptions {
  double scale = 1;  // pixels per point of the image made
  // The size the picture is shown at, in pixels (0: no bound). A JPEG larger than that is decoded at the
  // smallest eighth of its size that still covers it on both sides; other formats decode whole.
  int maxPixelWidth = 0;
  int maxPixelHeight = 0;
};

inline constexpr std::string_view kImageErrorDomain = "PLImageErrorDomain";
enum ImageErrorCode : int {
  ImageErrorUnknownFormat = 1,  // no known signature
  ImageErrorCorrupt = 2,        // truncated or malformed
  ImageErrorTooLarge = 3,       // over the size or frame limits
};

enum class ImageFormat { Unknown, PNG, JPEG, GIF };
ImageFormat imageFormatOf(const std::uint8_t* bytes, std::size_t size);

// The picture at `scale` (pixels per point), or null with the error set.
[[nodiscard]] std::shared_ptr<Image> decodeImage(const std::uint8_t* bytes, std::size_t size, double scale = 1,
                                                 Error* error = nullptr);
[[nodiscard]] inline std::shared_ptr<Image> decodeImage(const std::vector<std::uint8_t>& bytes, double scale = 1,
                                                        Error* error = nullptr) {
  return decodeImage(bytes.data(), bytes.size(), scale, error);
}
[[nodiscard]] std::shared_ptr<Image> decodeImage(const std::uint8_t* bytes, std::size_t size,
                                                 const ImageDecodeOptions& options, Error* error = nullptr);
[[nodiscard]] inline std::shared_ptr<Image> decodeImage(const std::vector<std::uint8_t>& bytes,
                                                        const ImageDecodeOptions& options, Error* error = nullptr) {
  return decodeImage(bytes.data(), bytes.size(), options, error);
}

// PNG bytes of the image's pixels (8-bit RGBA, not premultiplied); empty when encoding fails.
[[nodiscard]] std::vector<std::uint8_t> encodePNG(const Image& image);

// Whether width × height may be decoded or drawn.
bool imageSizeAllowed(std::int64_t width, std::int64_t height);

}  // namespace platform
