#include "platform/graphics/image_codec.h"

#include <gif_lib.h>
#include <jpeglib.h>
// After jpeglib.h, which it needs.
#include <jerror.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace platform {

namespace {

constexpr const char* kUnknownFormatMessage = "The data is not a PNG, JPEG or GIF image.";
constexpr const char* kCorruptMessage = "The image data is damaged or incomplete.";
constexpr const char* kTooLargeMessage = "The image is larger than the allowed size.";

void fail(Error* error, ImageErrorCode code, const char* message) {
  if (error) {
    *error = Error(kImageErrorDomain, code, Dictionary{{std::string(NSLocalizedDescriptionKey), Value(message)}});
  }
}

std::uint32_t premultiply(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  if (a == 255) return 0xFF000000u | (r << 16) | (g << 8) | b;
  auto m = [a](std::uint32_t c) { return (c * a + 127) / 255; };
  return (a << 24) | (m(r) << 16) | (m(g) << 8) | m(b);
}

std::atomic<std::int64_t> gPixelBudget{kDefaultImageDecodePixelBudget};

// What one decode may make, fixed at its start.
struct DecodeLimits {
  std::int64_t budget;
  int maxWidth;
  int maxHeight;
};

bool withinBudget(std::int64_t width, std::int64_t height, const DecodeLimits& limits) {
  return imageSizeAllowed(width, height) && width * height <= limits.budget;
}

// ---- PNG ----

// Deflate turns at most 1032 bytes into one (a 258-byte match in two bits); zlib's framing and the
// chunks around the data only add to the file.
constexpr std::int64_t kDeflateMaxRatio = 1032;

// The filtered bytes of a non-interlaced picture of this header: a lower bound for any picture.
std::int64_t pngRawBytes(std::int64_t width, std::int64_t height, int bitDepth, int colorType) {
  int channels = 1;
  switch (colorType) {
    case 2: channels = 3; break;  // RGB
    case 4: channels = 2; break;  // grey and alpha
    case 6: channels = 4; break;  // RGBA
    default: break;               // grey, palette
  }
  const std::int64_t bitsPerRow = width * channels * std::max(bitDepth, 1);
  return height * (1 + (bitsPerRow + 7) / 8);
}

struct PngReader {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at = 8;
};

void pngRead(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  if (length > reader->size - reader->at) png_error(png, "truncated");
  std::memcpy(out, reader->bytes + reader->at, length);
  reader->at += length;
}

void pngWarning(png_structp, png_const_charp) {}
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

struct PngResult {
  std::shared_ptr<Bitmap> bitmap;
  int bitDepth = 8;
  int colorType = 0;
  bool hasAlpha = false;
  ImageErrorCode failure = ImageErrorCorrupt;
};

// Only plain data lives across setjmp here; every C++ object is made before it or after the decoder ends.
void decodePNGInto(const std::uint8_t* bytes, std::size_t size, const DecodeLimits& limits, PngResult& result,
                   std::vector<png_bytep>& rows) {
  PngReader reader{bytes, size};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    result.bitmap.reset();
    return;
  }
  png_set_read_fn(png, &reader, pngRead);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (!withinBudget(width, height, limits)) {
    result.failure = ImageErrorTooLarge;
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  result.bitDepth = png_get_bit_depth(png, info);
  result.colorType = png_get_color_type(png, info);
  result.hasAlpha = (result.colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  if (result.bitDepth == 16) png_set_strip_16(png);
  if (result.colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (result.colorType == PNG_COLOR_TYPE_GRAY && result.bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (result.colorType == PNG_COLOR_TYPE_GRAY || result.colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // RGBA
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  result.bitmap = Bitmap::make(static_cast<int>(width), static_cast<int>(height));
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = result.bitmap->bytes.data() + y * result.bitmap->stride;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
}

std::uint32_t bigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::shared_ptr<Image> decodePNG(const std::uint8_t* bytes, std::size_t size, double scale, const DecodeLimits& limits,
                                 Error* error) {
  // The header chunk comes first: refuse oversized pictures before the decoder reads any further, and
  // pictures whose whole file could not hold their pixels even at deflate's best.
  if (size >= 26 && std::memcmp(bytes + 12, "IHDR", 4) == 0) {
    const std::int64_t width = bigEndian32(bytes + 16), height = bigEndian32(bytes + 20);
    if (!withinBudget(width, height, limits)) {
      fail(error, ImageErrorTooLarge, kTooLargeMessage);
      return nullptr;
    }
    if (static_cast<std::int64_t>(size) * kDeflateMaxRatio < pngRawBytes(width, height, bytes[24], bytes[25])) {
      fail(error, ImageErrorCorrupt, kCorruptMessage);
      return nullptr;
    }
  }
  PngResult result;
  std::vector<png_bytep> rows;
  decodePNGInto(bytes, size, limits, result, rows);
  if (!result.bitmap) {
    fail(error, result.failure, result.failure == ImageErrorTooLarge ? kTooLargeMessage : kCorruptMessage);
    return nullptr;
  }
  // RGBA bytes to premultiplied native words, in place.
  Bitmap& b = *result.bitmap;
  for (int y = 0; y < b.height; ++y) {
    std::uint8_t* row = b.bytes.data() + static_cast<std::size_t>(y) * b.stride;
    for (int x = 0; x < b.width; ++x) {
      std::uint8_t* p = row + x * 4;
      const std::uint32_t v = premultiply(p[0], p[1], p[2], p[3]);
      std::memcpy(p, &v, 4);
    }
  }
  auto image = std::make_shared<Image>(std::move(result.bitmap), scale);
  const ColorModel model = result.colorType == PNG_COLOR_TYPE_PALETTE ? ColorModel::Indexed
                           : (result.colorType & PNG_COLOR_MASK_COLOR) ? ColorModel::RGB
                                                                      : ColorModel::Gray;
  image->setSourceInfo(result.bitDepth, model, result.hasAlpha);
  return image;
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpegOutputMessage(j_common_ptr) {}
void jpegEmitMessage(j_common_ptr info, int level) {
  // Warnings about corrupt data (premature end, bad Huffman codes) make the whole picture fail.
  if (level < 0 && info->err->num_warnings++ == 0) {
    std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
  }
}

struct JpegResult {
  std::shared_ptr<Bitmap> bitmap;
  ColorModel model = ColorModel::RGB;
  ImageErrorCode failure = ImageErrorCorrupt;
};

// The eighths (1 to 8) at which a picture of `width` x `height` still covers `maxWidth` x `maxHeight`.
unsigned jpegEighths(std::int64_t width, std::int64_t height, const DecodeLimits& limits) {
  if (limits.maxWidth <= 0 || limits.maxHeight <= 0) return 8;
  for (unsigned n = 1; n < 8; ++n) {
    if ((width * n + 7) / 8 >= limits.maxWidth && (height * n + 7) / 8 >= limits.maxHeight) return n;
  }
  return 8;
}

// What the decoder's own large buffers may take: the bytes of the budget's pixels (four each) that the
// output leaves.
std::int64_t jpegWorkingBytes(std::int64_t outputPixels, const DecodeLimits& limits) {
  constexpr std::int64_t kMost = std::numeric_limits<long>::max() / 2;
  const std::int64_t left = std::max<std::int64_t>(limits.budget - outputPixels, 0);
  // Checked before multiplying: a budget near the largest count must not overflow.
  return left > kMost / 4 ? kMost : left * 4;
}

// The library's bound on its buffers. It reads 0 as "no bound", so nothing left is one byte: no
// whole-picture buffer fits in it, and asking for one fails for want of a backing store.
long jpegMemoryBound(std::int64_t workingBytes) { return static_cast<long>(std::max<std::int64_t>(workingBytes, 1)); }

// The whole-picture coefficient buffers the decoder makes, from the headers: a file whose scans each
// carry only part of the data (progressive, or components in separate scans) keeps every block (64
// coefficients of two bytes) of every component, rounded up to whole sampling units, until its last
// scan. Zero for a file of one interleaved scan, which is decoded a few lines at a time.
std::int64_t jpegCoefficientBytes(const jpeg_decompress_struct& info) {
  if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return 0;
  std::int64_t bytes = 0;
  for (int c = 0; c < info.num_components; ++c) {
    const jpeg_component_info& component = info.comp_info[c];
    const std::int64_t h = std::max(component.h_samp_factor, 1), v = std::max(component.v_samp_factor, 1);
    const std::int64_t wide = (component.width_in_blocks + h - 1) / h * h;
    const std::int64_t tall = (component.height_in_blocks + v - 1) / v * v;
    bytes += wide * tall * static_cast<std::int64_t>(sizeof(JBLOCK));
  }
  return bytes;
}

void decodeJPEGInto(const std::uint8_t* bytes, std::size_t size, const DecodeLimits& limits, JpegResult& result,
                    std::vector<std::uint8_t>& row) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.manager);
  err.manager.error_exit = jpegErrorExit;
  err.manager.output_message = jpegOutputMessage;
  err.manager.emit_message = jpegEmitMessage;
  if (setjmp(err.jump)) {
    // Memory beyond the budget is asked of a backing store, which there is none of, or refused.
    if (err.manager.msg_code == JERR_NO_BACKING_STORE || err.manager.msg_code == JERR_OUT_OF_MEMORY) {
      result.failure = ImageErrorTooLarge;
    }
    jpeg_destroy_decompress(&info);
    result.bitmap.reset();
    return;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = jpegMemoryBound(jpegWorkingBytes(0, limits));
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (!imageSizeAllowed(info.image_width, info.image_height)) {
    result.failure = ImageErrorTooLarge;
    jpeg_destroy_decompress(&info);
    return;
  }
  info.scale_num = jpegEighths(info.image_width, info.image_height, limits);
  info.scale_denom = 8;
  jpeg_calc_output_dimensions(&info);
  if (!withinBudget(info.output_width, info.output_height, limits)) {
    result.failure = ImageErrorTooLarge;
    jpeg_destroy_decompress(&info);
    return;
  }
  // The decoder's buffers are made when it starts: they get what the output bitmap leaves. A file whose
  // coefficients do not fit there is refused now, before anything is made; the library's own bound
  // stands behind that for whatever it allocates first.
  const std::int64_t working =
      jpegWorkingBytes(static_cast<std::int64_t>(info.output_width) * info.output_height, limits);
  if (jpegCoefficientBytes(info) > working) {
    result.failure = ImageErrorTooLarge;
    jpeg_destroy_decompress(&info);
    return;
  }
  info.mem->max_memory_to_use = jpegMemoryBound(working);
  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  // Files with an Adobe marker store CMYK inverted (0 is full ink).
  const bool inverted = cmyk && info.saw_Adobe_marker;
  result.model = cmyk ? ColorModel::CMYK : info.jpeg_color_space == JCS_GRAYSCALE ? ColorModel::Gray : ColorModel::RGB;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
  jpeg_start_decompress(&info);
  result.bitmap = Bitmap::make(static_cast<int>(info.output_width), static_cast<int>(info.output_height));
  Bitmap& b = *result.bitmap;
  if (cmyk) row.resize(static_cast<std::size_t>(info.output_width) * 4);
  while (info.output_scanline < info.output_height) {
    std::uint8_t* out = b.bytes.data() + static_cast<std::size_t>(info.output_scanline) * b.stride;
    JSAMPROW target = cmyk ? row.data() : out;
    jpeg_read_scanlines(&info, &target, 1);
    if (cmyk) {
      for (JDIMENSION x = 0; x < info.output_width; ++x) {
        std::uint32_t c = row[x * 4], m = row[x * 4 + 1], y = row[x * 4 + 2], k = row[x * 4 + 3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        // Now each value is the amount of paper left: multiply with the key's.
        const std::uint32_t v = premultiply((c * k + 127) / 255, (m * k + 127) / 255, (y * k + 127) / 255, 255);
        std::memcpy(out + x * 4, &v, 4);
      }
    } else if constexpr (std::endian::native != std::endian::little) {
      for (JDIMENSION x = 0; x < info.output_width; ++x) {
        std::uint8_t* p = out + x * 4;
        const std::uint32_t v = premultiply(p[2], p[1], p[0], 255);
        std::memcpy(p, &v, 4);
      }
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

std::shared_ptr<Image> decodeJPEG(const std::uint8_t* bytes, std::size_t size, double scale, const DecodeLimits& limits,
                                  Error* error) {
  JpegResult result;
  std::vector<std::uint8_t> row;
  decodeJPEGInto(bytes, size, limits, result, row);
  if (!result.bitmap) {
    fail(error, result.failure, result.failure == ImageErrorTooLarge ? kTooLargeMessage : kCorruptMessage);
    return nullptr;
  }
  auto image = std::make_shared<Image>(std::move(result.bitmap), scale);
  image->setSourceInfo(8, result.model, false);
  return image;
}

// ---- GIF ----

struct GifReader {
  const std::uint8_t* bytes;
  std::size_t size;
  std::size_t at = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<GifReader*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), reader->size - reader->at);
  std::memcpy(out, reader->bytes + reader->at, n);
  reader->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored;
    DGifCloseFile(gif, &ignored);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifCloser>;

GifPtr openGif(GifReader& reader) {
  int code = 0;
  return GifPtr(DGifOpen(&reader, gifRead, &code));
}

struct GifFrameInfo {
  int disposal = DISPOSAL_UNSPECIFIED;
  int delay = 0;
  int transparent = NO_TRANSPARENT_COLOR;
};

// The lines of a frame in the order they are stored (interlaced frames in four passes).
template <typename Visit>
void forEachStoredLine(const GifImageDesc& d, Visit&& visit) {
  if (!d.Interlace) {
    for (int y = 0; y < d.Height; ++y) visit(y);
    return;
  }
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < d.Height; y += kStep[pass]) visit(y);
  }
}

// How many of the frame's stored lines must be decoded to reach every line that falls on the canvas;
// the ones after that are skipped undecoded. None when the frame lies wholly beside or below it.
int linesToDecode(const GifImageDesc& d, int canvasWidth, int canvasHeight) {
  const int visibleLines = std::clamp(canvasHeight - d.Top, 0, d.Height);
  if (visibleLines == 0 || d.Left >= canvasWidth) return 0;
  if (!d.Interlace) return visibleLines;
  int stored = 0, last = 0;
  forEachStoredLine(d, [&](int y) {
    ++stored;
    if (y < visibleLines) last = stored;
  });
  return last;
}

// Reads past the rest of the frame's data without decoding it.
bool skipFrameData(GifFileType* gif, bool started) {
  GifByteType* block = nullptr;
  if (!started) {
    int codeSize;
    if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
  } else if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
    return false;
  }
  while (block) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

// What decoding does with each frame: `start` before its lines, `line` with each decoded line
// (frame-relative line number, colour indices), `done` after it.
struct GifFrameSink {
  std::function<void(const GifImageDesc&, const ColorMapObject&, const GifFrameInfo&)> start;
  std::function<void(int y, const std::vector<GifPixelType>& pixels)> line;
  std::function<void()> done;
};

// The part of a frame that falls on the canvas (empty when it lies beside or below it).
struct ClippedFrame {
  int left, top, right, bottom;
  std::int64_t area() const { return static_cast<std::int64_t>(right - left) * (bottom - top); }
};
ClippedFrame clipToCanvas(const GifImageDesc& d, int canvasWidth, int canvasHeight) {
  const int left = std::min(d.Left, canvasWidth), top = std::min(d.Top, canvasHeight);
  return {left, top, std::clamp(d.Left + d.Width, left, canvasWidth), std::clamp(d.Top + d.Height, top, canvasHeight)};
}

// Walks the records. Without a sink only checks structure and charges the budget with every pixel the
// decode makes or reads: every frame made is a whole canvas (the last one is the working canvas
// itself), every line decoded costs the frame's width, and a frame disposed to the previous picture
// keeps the part of the canvas it covers. With one, decodes the lines that reach the canvas and hands
// them over.
ImageErrorCode walkGif(GifFileType* gif, int* frames, const DecodeLimits& limits, const GifFrameSink* sink) {
  const int canvasWidth = gif->SWidth, canvasHeight = gif->SHeight;
  const std::int64_t canvasPixels = static_cast<std::int64_t>(canvasWidth) * canvasHeight;
  std::int64_t charged = 0;
  GifFrameInfo pending;
  *frames = 0;
  std::vector<GifPixelType> pixels;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return ImageErrorCorrupt;
    if (type == TERMINATE_RECORD_TYPE) return *frames > 0 ? ImageErrorCode(0) : ImageErrorCorrupt;
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return ImageErrorCorrupt;
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        DGifExtensionToGCB(ext[0], ext + 1, &gcb);
        pending = {gcb.DisposalMode, gcb.DelayTime, gcb.TransparentColor};
      }
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return ImageErrorCorrupt;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return ImageErrorCorrupt;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return ImageErrorCorrupt;
    const GifImageDesc& d = gif->Image;
    if (++*frames > kMaxImageFrames) return ImageErrorTooLarge;
    if (d.Width <= 0 || d.Height <= 0 || !imageSizeAllowed(d.Width, d.Height)) return ImageErrorTooLarge;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    if (!map) return ImageErrorCorrupt;
    const int lines = linesToDecode(d, canvasWidth, canvasHeight);
    if (!sink) {
      charged += canvasPixels + static_cast<std::int64_t>(lines) * d.Width;
      if (pending.disposal == DISPOSE_PREVIOUS) charged += clipToCanvas(d, canvasWidth, canvasHeight).area();
      if (charged > limits.budget) return ImageErrorTooLarge;
      if (!skipFrameData(gif, false)) return ImageErrorCorrupt;
    } else {
      const GifImageDesc frame = d;
      sink->start(frame, *map, pending);
      pixels.resize(static_cast<std::size_t>(frame.Width));
      int decoded = 0;
      bool failed = false;
      forEachStoredLine(frame, [&](int y) {
        if (failed || decoded == lines) return;
        if (DGifGetLine(gif, pixels.data(), frame.Width) == GIF_ERROR) {
          failed = true;
          return;
        }
        ++decoded;
        sink->line(y, pixels);
      });
      if (failed) return ImageErrorCorrupt;
      // After its last line giflib reads the frame's end itself; otherwise the rest is skipped here.
      if (lines < frame.Height && !skipFrameData(gif, lines > 0)) return ImageErrorCorrupt;
      sink->done();
    }
    pending = {};
  }
}

std::shared_ptr<Image> decodeGIF(const std::uint8_t* bytes, std::size_t size, double scale, const DecodeLimits& limits,
                                 Error* error) {
  int frameCount = 0;
  int width = 0, height = 0;
  {
    // First pass: structure and budget only, so nothing is allocated for a picture that will be refused.
    GifReader reader{bytes, size};
    GifPtr gif = openGif(reader);
    if (!gif) {
      fail(error, ImageErrorCorrupt, kCorruptMessage);
      return nullptr;
    }
    width = gif->SWidth, height = gif->SHeight;
    if (width <= 0 || height <= 0 || !withinBudget(width, height, limits)) {
      fail(error, ImageErrorTooLarge, kTooLargeMessage);
      return nullptr;
    }
    const ImageErrorCode code = walkGif(gif.get(), &frameCount, limits, nullptr);
    if (code != 0) {
      fail(error, code, code == ImageErrorTooLarge ? kTooLargeMessage : kCorruptMessage);
      return nullptr;
    }
  }
  GifReader reader{bytes, size};
  GifPtr gif = openGif(reader);
  if (!gif) {
    fail(error, ImageErrorCorrupt, kCorruptMessage);
    return nullptr;
  }
  // The working canvas: each frame but the last is a copy of it, the last takes it, so the decode
  // never holds more canvases than it hands out.
  auto canvas = Bitmap::make(width, height);  // starts transparent
  std::vector<std::shared_ptr<const Image>> frames;
  double duration = 0;
  // The frame being decoded: its place on the canvas (clipped), colours and disposal.
  GifImageDesc desc{};
  ClippedFrame clip{};
  const ColorMapObject* map = nullptr;
  GifFrameInfo info;
  // What a frame disposed to the previous picture covers, as it was before the frame.
  std::vector<std::uint32_t> covered;
  GifFrameSink sink;
  sink.start = [&](const GifImageDesc& d, const ColorMapObject& colours, const GifFrameInfo& frame) {
    desc = d, map = &colours, info = frame;
    clip = clipToCanvas(d, width, height);
    covered.clear();
    const bool last = static_cast<int>(frames.size()) + 1 == frameCount;
    if (canvas && info.disposal == DISPOSE_PREVIOUS && !last) {
      covered.reserve(static_cast<std::size_t>(clip.area()));
      for (int y = clip.top; y < clip.bottom; ++y) {
        for (int x = clip.left; x < clip.right; ++x) covered.push_back(canvas->pixel(x, y));
      }
    }
  };
  sink.line = [&](int y, const std::vector<GifPixelType>& pixels) {
    const int canvasY = desc.Top + y;
    if (!canvas || canvasY >= clip.bottom) return;
    for (int x = clip.left; x < clip.right; ++x) {
      const int index = pixels[static_cast<std::size_t>(x - desc.Left)];
      if (index == info.transparent || index >= map->ColorCount) continue;
      const GifColorType& c = map->Colors[index];
      canvas->setPixel(x, canvasY, premultiply(c.Red, c.Green, c.Blue, 255));
    }
  };
  sink.done = [&] {
    if (!canvas) return;  // more frames than the first pass counted: refused below
    // Viewers treat delays of 0 and 1 hundredths as 0.1 seconds.
    duration += info.delay <= 1 ? 0.1 : info.delay / 100.0;
    if (static_cast<int>(frames.size()) + 1 == frameCount) {
      // The last frame: nothing follows that would need the canvas or its disposal.
      frames.push_back(std::make_shared<const Image>(std::move(canvas), scale));
      return;
    }
    frames.push_back(std::make_shared<const Image>(std::make_shared<const Bitmap>(*canvas), scale));
    if (info.disposal == DISPOSE_BACKGROUND) {
      for (int y = clip.top; y < clip.bottom; ++y) {
        for (int x = clip.left; x < clip.right; ++x) canvas->setPixel(x, y, 0);
      }
    } else if (info.disposal == DISPOSE_PREVIOUS) {
      auto pixel = covered.begin();
      for (int y = clip.top; y < clip.bottom; ++y) {
        for (int x = clip.left; x < clip.right; ++x) canvas->setPixel(x, y, *pixel++);
      }
    }
  };
  int decoded = 0;
  const ImageErrorCode code = walkGif(gif.get(), &decoded, limits, &sink);
  if (code != 0 || frames.empty() || decoded != frameCount) {
    fail(error, code != 0 ? code : ImageErrorCorrupt, code == ImageErrorTooLarge ? kTooLargeMessage : kCorruptMessage);
    return nullptr;
  }
  std::shared_ptr<Image> image;
  if (frames.size() == 1) {
    image = std::make_shared<Image>(*frames.front());
  } else {
    image = Image::animated(std::move(frames), duration);
  }
  image->setSourceInfo(8, ColorModel::Indexed, true);
  return image;
}

}  // namespace

bool imageSizeAllowed(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

ImageFormat imageFormatOf(const std::uint8_t* bytes, std::size_t size) {
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (size >= 8 && std::memcmp(bytes, kPng, 8) == 0) return ImageFormat::PNG;
  if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return ImageFormat::JPEG;
  if (size >= 6 && (std::memcmp(bytes, "GIF87a", 6) == 0 || std::memcmp(bytes, "GIF89a", 6) == 0)) {
    return ImageFormat::GIF;
  }
  return ImageFormat::Unknown;
}

void setImageDecodePixelBudget(std::int64_t pixels) {
  gPixelBudget.store(pixels > 0 ? pixels : kDefaultImageDecodePixelBudget, std::memory_order_relaxed);
}

std::int64_t imageDecodePixelBudget() { return gPixelBudget.load(std::memory_order_relaxed); }

std::shared_ptr<Image> decodeImage(const std::uint8_t* bytes, std::size_t size, double scale, Error* error) {
  return decodeImage(bytes, size, ImageDecodeOptions{.scale = scale}, error);
}

std::shared_ptr<Image> decodeImage(const std::uint8_t* bytes, std::size_t size, const ImageDecodeOptions& options,
                                   Error* error) {
  if (!bytes) size = 0;
  const DecodeLimits limits{imageDecodePixelBudget(), options.maxPixelWidth, options.maxPixelHeight};
  const double scale = options.scale;
  switch (imageFormatOf(bytes, size)) {
    case ImageFormat::PNG: return decodePNG(bytes, size, scale, limits, error);
    case ImageFormat::JPEG: return decodeJPEG(bytes, size, scale, limits, error);
    case ImageFormat::GIF: return decodeGIF(bytes, size, scale, limits, error);
    case ImageFormat::Unknown: break;
  }
  fail(error, ImageErrorUnknownFormat, kUnknownFormatMessage);
  return nullptr;
}

namespace {
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void pngFlush(png_structp) {}

bool encodePNGInto(const Image& image, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& rgba,
                   std::vector<png_bytep>& rows) {
  const Bitmap& b = *image.bitmap();
  rgba.resize(static_cast<std::size_t>(b.width) * b.height * 4);
  rows.resize(static_cast<std::size_t>(b.height));
  for (int y = 0; y < b.height; ++y) {
    rows[y] = rgba.data() + static_cast<std::size_t>(y) * b.width * 4;
    for (int x = 0; x < b.width; ++x) {
      const std::uint32_t p = b.pixel(x, y);
      const std::uint32_t a = p >> 24;
      auto un = [a](std::uint32_t c) { return a == 0 ? 0u : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
      std::uint8_t* q = rows[y] + x * 4;
      q[0] = static_cast<std::uint8_t>(un((p >> 16) & 0xFF));
      q[1] = static_cast<std::uint8_t>(un((p >> 8) & 0xFF));
      q[2] = static_cast<std::uint8_t>(un(p & 0xFF));
      q[3] = static_cast<std::uint8_t>(a);
    }
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, b.width, b.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}
}  // namespace

std::vector<std::uint8_t> encodePNG(const Image& image) {
  std::vector<std::uint8_t> out, rgba;
  std::vector<png_bytep> rows;
  if (image.pixelWidth() == 0 || image.pixelHeight() == 0 || !encodePNGInto(image, out, rgba, rows)) return {};
  return out;
}

}  // namespace platform
