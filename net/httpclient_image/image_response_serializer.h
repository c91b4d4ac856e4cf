// `HCImageResponseSerializer`: the response serialiser of image downloads. It validates the answer like
// the HTTP serialiser (a refused status alone still decodes and leaves the error set; a refused content
// type answers nil), decodes the body with the drawing layer's PNG, JPEG and GIF decoders at
// `imageScale`, and by default "inflates" a still picture into a 32-bit device-RGB bitmap so the first
// draw on the main thread does no decoding work. The decoders already make that layout, so inflation
// keeps their pixels (bitmaps never change once made) and copies none; it sets the redrawn picture's
// colour description (8 bits, RGB, alpha as rewritten).
//
// Bytes come from servers. The decoders refuse, from the header and before any pixel buffer exists,
// pictures over their side, pixel and frame limits; such a picture, like any body that does not decode,
// answers nil with a -1016 error of the response-serialisation domain (never a success without an image).
// Inflation is skipped (the decoded picture is returned) above 1,048,576 pixels, above 8 bits per
// component and for animated pictures.
//
// Threads: configure first, then call from any number of threads at once (the session manager's
// concurrent processing queue). Creating an image from bytes is serialised by one process-wide lock;
// the redraw runs outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "net/httpclient/response_serialization.h"
#include "platform/foundation/value.h"
#include "platform/graphics/image.h"

namespace httpclient {

// Alpha part of a bitmap's info (its low five bits), numbered as the platform's drawing layer does.
enum HCImageAlphaInfo : std::uint32_t {
  HCImageAlphaNone = 0,
  HCImageAlphaPremultipliedLast = 1,
  HCImageAlphaPremultipliedFirst = 2,
  HCImageAlphaLast = 3,
  HCImageAlphaFirst = 4,
  HCImageAlphaNoneSkipLast = 5,
  HCImageAlphaNoneSkipFirst = 6,
  HCImageAlphaOnly = 7,
};
inline constexpr std::uint32_t HCImageAlphaInfoMask = 0x1F;
// The largest picture that is redrawn: 1024 x 1024 pixels (4 MiB at 8 bits per component).
inline constexpr std::int64_t HCInflationPixelLimit = 1024 * 1024;

// The bitmap info a redraw uses for a source bitmap's info: no alpha becomes "no alpha, skip first",
// "skip last"/"skip first" stay, any other alpha becomes "premultiplied first"; other bits stay.
std::uint32_t HCInflatedBitmapInfo(std::uint32_t bitmapInfo);
// The bitmap info of a decoded picture: straight alpha last when it has alpha, else none.
std::uint32_t HCBitmapInfoOfImage(const platform::Image& image);

// The platform's image from bytes (any supported format, scale 1), or null; `error` (may be null)
// receives the decoder's reason. Every call in the process holds one lock.
std::shared_ptr<platform::Image> hc_safeImageWithData(const platform::Data& data, platform::Error* error = nullptr);
// The decoded picture at `scale`; an animated picture unchanged. Null when the bytes do not decode.
std::shared_ptr<platform::Image> HCDecodeImageAtScale(const platform::Data& data, double scale,
                                                      platform::Error* error = nullptr);
// The decoded picture redrawn into a device-RGB bitmap at `scale` where the limits allow; else as
// decoded. Null for empty or undecodable bytes.
std::shared_ptr<platform::Image> HCInflateResponseImage(const std::optional<platform::HTTPURLResponse>& response,
                                                        const platform::Data& data, double scale,
                                                        platform::Error* error = nullptr);

class HCImageResponseSerializer final : public HCHTTPResponseSerializer {
 public:
  static inline const char* const kClassName = "HCImageResponseSerializer";
  static constexpr const char* kImageScaleKey = "imageScale";
  static constexpr const char* kInflatesKey = "automaticallyInflatesResponseImage";

  // The ten image types, status 200 to 299, the main screen's scale, inflation on.
  HCImageResponseSerializer();
  static std::shared_ptr<HCImageResponseSerializer> serializer() { return std::make_shared<HCImageResponseSerializer>(); }

  double imageScale() const { return imageScale_; }
  void setImageScale(double scale) { imageScale_ = scale; }
  bool automaticallyInflatesResponseImage() const { return inflates_; }
  void setAutomaticallyInflatesResponseImage(bool on) { inflates_ = on; }

  // An image (`platform::Image` inside the value) or nil.
  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;

  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  // Makes image serialisers readable from archives (with the rest of the HTTP client's classes).
  static void registerArchiveClass();

 private:
  double imageScale_;
  bool inflates_ = true;
};

}  // namespace httpclient
