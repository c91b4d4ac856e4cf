#include "net/httpclient_image/image_response_serializer.h"

#include <cstring>
#include <set>
#include <string>

#include "platform/archive/keyed_archive.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/graphics/image_codec.h"
#include "platform/system/device.h"

namespace httpclient {
namespace {

constexpr std::int64_t kCannotDecodeContentData = -1016;
constexpr const char* kImageCannotBeDecoded = "Image data cannot be decoded";
constexpr const char* kPNGType = "image/png";
constexpr const char* kJPEGType = "image/jpeg";

const std::set<std::string>& imageTypes() {
  static const std::set<std::string> types = {"image/tiff",     "image/jpeg",      "image/gif",  "image/png",
                                              "image/ico",      "image/x-icon",    "image/bmp",  "image/x-bmp",
                                              "image/x-xbitmap", "image/x-win-bitmap"};
  return types;
}

// The one lock every image creation from bytes takes (made on first use).
platform::Mutex& HCImageDecodeLock() {
  static platform::Mutex* lock = new platform::Mutex();
  return *lock;
}

// The format-specific decoder the direct path uses: a picture only when the bytes are of that format.
std::shared_ptr<platform::Image> decodeAs(platform::ImageFormat format, const platform::Data& data) {
  if (platform::imageFormatOf(data.data(), data.size()) != format) return nullptr;
  return hc_safeImageWithData(data);
}

// The picture in a 32-bit device-RGB bitmap with the adjusted alpha. The decoders hand out exactly that
// layout (native-endian premultiplied ARGB words, rows `width * 4` bytes apart) and a bitmap never
// changes once made, so such pixels are kept as they are: a copy would be the same bytes at the cost of
// a second picture-sized buffer per image. Only rows laid out otherwise are copied.
std::shared_ptr<platform::Image> redraw(const platform::Image& source, std::uint32_t bitmapInfo, double scale) {
  const std::shared_ptr<const platform::Bitmap>& from = source.bitmap();
  const std::size_t rowBytes = static_cast<std::size_t>(from->width) * 4;
  const std::size_t height = static_cast<std::size_t>(from->height);
  if (static_cast<std::size_t>(from->stride) < rowBytes ||
      from->bytes.size() < static_cast<std::size_t>(from->stride) * height) {
    return nullptr;
  }
  std::shared_ptr<const platform::Bitmap> pixels = from;
  if (static_cast<std::size_t>(from->stride) != rowBytes) {
    auto to = platform::Bitmap::make(from->width, from->height);
    if (!to || to->bytes.size() < rowBytes * height) return nullptr;
    for (std::size_t y = 0; y < height; ++y) {
      std::memcpy(to->bytes.data() + y * rowBytes, from->bytes.data() + y * static_cast<std::size_t>(from->stride),
                  rowBytes);
    }
    pixels = std::move(to);
  }
  const std::uint32_t alpha = bitmapInfo & HCImageAlphaInfoMask;
  // "Skip" layouts come only from sources without alpha, whose decoded pixels are already opaque.
  const bool opaque = alpha == HCImageAlphaNoneSkipFirst || alpha == HCImageAlphaNoneSkipLast;
  auto image = std::make_shared<platform::Image>(std::move(pixels), scale);
  image->setSourceInfo(8, platform::ColorModel::RGB, !opaque);
  return image;
}

}  // namespace

std::uint32_t HCInflatedBitmapInfo(std::uint32_t bitmapInfo) {
  const std::uint32_t alpha = bitmapInfo & HCImageAlphaInfoMask;
  std::uint32_t adjusted = alpha;
  if (alpha == HCImageAlphaNone) {
    adjusted = HCImageAlphaNoneSkipFirst;
  } else if (alpha != HCImageAlphaNoneSkipLast && alpha != HCImageAlphaNoneSkipFirst) {
    adjusted = HCImageAlphaPremultipliedFirst;
  }
  return (bitmapInfo & ~HCImageAlphaInfoMask) | adjusted;
}

std::uint32_t HCBitmapInfoOfImage(const platform::Image& image) {
  return image.hasAlpha() ? HCImageAlphaLast : HCImageAlphaNone;
}

std::shared_ptr<platform::Image> hc_safeImageWithData(const platform::Data& data, platform::Error* error) {
  platform::MutexLock lock(HCImageDecodeLock());
  return platform::decodeImage(data.data(), data.size(), 1, error);
}

std::shared_ptr<platform::Image> HCDecodeImageAtScale(const platform::Data& data, double scale, platform::Error* error) {
  auto image = hc_safeImageWithData(data, error);
  if (!image || image->isAnimated()) return image;
  return image->withScale(scale);
}

std::shared_ptr<platform::Image> HCInflateResponseImage(const std::optional<platform::HTTPURLResponse>& response,
                                                        const platform::Data& data, double scale,
                                                        platform::Error* error) {
  if (data.empty()) return nullptr;
  // The direct decoders, for exactly these two types. A CMYK JPEG goes the generic way.
  std::shared_ptr<platform::Image> bitmap;
  const std::optional<std::string> mime = response ? response->MIMEType() : std::nullopt;
  if (mime && *mime == kPNGType) {
    bitmap = decodeAs(platform::ImageFormat::PNG, data);
  } else if (mime && *mime == kJPEGType) {
    bitmap = decodeAs(platform::ImageFormat::JPEG, data);
    if (bitmap && bitmap->colorModel() == platform::ColorModel::CMYK) bitmap.reset();
  }
  // Pictures here carry no orientation, so the generic decode is only needed when the direct one made
  // nothing (decoding the same bytes twice would double the work for no result).
  std::shared_ptr<platform::Image> decoded;
  if (bitmap) {
    decoded = bitmap->withScale(scale);
  } else {
    decoded = HCDecodeImageAtScale(data, scale, error);
    if (!decoded || decoded->isAnimated()) return decoded;
    bitmap = decoded;
  }
  const std::int64_t pixels = static_cast<std::int64_t>(bitmap->pixelWidth()) * bitmap->pixelHeight();
  if (pixels > HCInflationPixelLimit || bitmap->bitsPerComponent() > 8) return decoded;
  auto inflated = redraw(*bitmap, HCInflatedBitmapInfo(HCBitmapInfoOfImage(*bitmap)), scale);
  return inflated ? inflated : decoded;
}

HCImageResponseSerializer::HCImageResponseSerializer() : imageScale_(platform::DeviceInfo::current().screenScale) {
  setAcceptableContentTypes(imageTypes());
}

platform::Value HCImageResponseSerializer::responseObjectForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::optional<platform::Data>& data,
    ErrorOut error) const {
  if (!validateResponse(response, data, error)) {
    // A refused status alone still decodes (the error stays); a refused type never does.
    if (!error || HCErrorOrUnderlyingErrorHasCode(*error)) return platform::Value();
  }
  // The body is only read: no copy of it is made.
  static const platform::Data kNoBody;
  const platform::Data& body = data ? *data : kNoBody;
  platform::Error decodeError;
  std::shared_ptr<platform::Image> image = inflates_ ? HCInflateResponseImage(response, body, imageScale_, &decodeError)
                                                     : HCDecodeImageAtScale(body, imageScale_, &decodeError);
  if (image) return platform::Value(std::static_pointer_cast<platform::Object>(image));
  if (error) {
    // An answer without a picture is a failure, never a success without an image.
    platform::Dictionary info{{platform::NSLocalizedDescriptionKey, platform::Value(kImageCannotBeDecoded)}};
    if (response) info.set(platform::NSURLErrorFailingURLErrorKey, platform::Value(response->URL().absoluteString()));
    if (decodeError.isSet()) info.set(platform::NSUnderlyingErrorKey, platform::Value(decodeError));
    platform::Error failure(HCURLResponseSerializationErrorDomain, kCannotDecodeContentData, std::move(info));
    *error = HCErrorWithUnderlyingError(failure, *error);
  }
  return platform::Value();
}

std::shared_ptr<HCHTTPResponseSerializer> HCImageResponseSerializer::copy() const {
  auto other = std::make_shared<HCImageResponseSerializer>();
  copyBaseInto(*other);
  other->imageScale_ = imageScale_;
  other->inflates_ = inflates_;
  return other;
}

void HCImageResponseSerializer::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCHTTPResponseSerializer::encodeWithCoder(coder);
  coder.encodeDouble(imageScale_, kImageScaleKey);
  coder.encodeBool(inflates_, kInflatesKey);
}

std::shared_ptr<platform::SecureCoding> HCImageResponseSerializer::initWithCoder(platform::KeyedUnarchiver& coder) {
  auto serializer = std::make_shared<HCImageResponseSerializer>();
  serializer->decodeBase(coder);
  serializer->imageScale_ = coder.decodeDoubleForKey(kImageScaleKey);
  serializer->inflates_ = coder.decodeBoolForKey(kInflatesKey);
  return serializer;
}

void HCImageResponseSerializer::registerArchiveClass() {
  platform::registerArchiveClass(kClassName, &HCImageResponseSerializer::initWithCoder);
}

}  // namespace httpclient
