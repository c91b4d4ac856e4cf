// Images from bytes and to bytes. The format is chosen by the leading bytes: PNG (8 and 16 bits, palette,
// grey, alpha, interlaced) through libpng, JPEG (grey, RGB, CMYK and the inverted CMYK that files with an
// Adobe marker carry) through libjpeg-turbo, GIF (every frame composed with its disposal, with delays)
// through giflib. Bytes come from servers: a picture whose header declares more than kMaxImageSide pixels
// on a side or more than kMaxImagePixels in all, or a GIF of more than kMaxImageFrames frames, is refused
// before any pixel buffer is made; bad bytes (wrong signature, truncated, corrupt) give no image and an
// error, never a partial picture. Any thread may call; nothing is shared between calls.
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
// All frames of one animated picture together (each frame is a full canvas).
inline constexpr std::int64_t kMaxAnimationPixels = 4 * kMaxImagePixels;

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

// PNG bytes of the image's pixels (8-bit RGBA, not premultiplied); empty when encoding fails.
[[nodiscard]] std::vector<std::uint8_t> encodePNG(const Image& image);

// Whether width × height may be decoded or drawn.
bool imageSizeAllowed(std::int64_t width, std::int64_t height);

}  // namespace platform
