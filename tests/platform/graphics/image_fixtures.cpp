/*
 * Builds small PNG, JPEG and GIF files in memory and returns their bytes. Well-formed pictures go
 * through libpng, libjpeg or giflib, whose output is collected in a byte vector by a callback or
 * copied from a buffer the library allocates. Files that claim more than they hold come about in
 * three ways: stopping after the header, patching the size fields of a finished file, or writing
 * the GIF byte by byte. The patching functions rely on the field offsets of the format, so they
 * need a file laid out as the writers here produce it.
 */
#include "tests/platform/graphics/image_fixtures.h"

#include <cstdio>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fixtures {
namespace {

// libpng calls this for each piece of output, in file order; the pointer registered with
// png_set_write_fn must be the Bytes to append to.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Memory needs no flushing, but the function must exist: given null, libpng falls back to its own
// flush, which treats the registered pointer as a FILE.
void pngFlush(png_structp) {}

// Needs one entry in `rows` for each line, each holding a full line of samples: 4 RGBA pixels of 8
// bits take 16 bytes, 2 RGB pixels of 16 bits take 12. An empty palette or transparency list
// leaves that chunk out.
Bytes writePNG(int width, int height, int depth, int colorType, int interlace, const std::vector<Bytes>& rows,
               const std::vector<png_color>& palette = {}, const std::vector<png_byte>& trns = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this stands before the calls that write; a
  // failure leaves as an exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, width, height, depth, colorType, interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its alpha values must be set before png_write_info, which writes them out
  // ahead of the pixel data.
  if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (const Bytes& r : rows) pointers.push_back(const_cast<png_bytep>(r.data()));
  // Given the whole picture, this call runs all the Adam7 passes itself, so interlaced and plain
  // files share this path.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Bytes png8() {
  std::vector<Bytes> rows = {{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}};
  rows.push_back(Bytes(16, 128));
  rows.push_back(Bytes(16, 128));
  // The fill of 128 also went into the alpha bytes; every fourth byte is raised to 255 to make the
  // grey rows opaque.
  for (int r = 1; r < 3; ++r) {
    for (int x = 0; x < 4; ++x) rows[r][x * 4 + 3] = 255;
  }
  return writePNG(4, 3, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, rows);
}

Bytes png16() {
  // Big-endian 16-bit samples.
  std::vector<Bytes> rows = {{0xFF, 0xFF, 0, 0, 0, 0, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00},
                             {0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}};
  return writePNG(2, 2, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, rows);
}

Bytes pngPalette() {
  std::vector<png_color> palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // Entry n is the alpha of palette entry n, so only index 2, blue, is transparent.
  std::vector<png_byte> trns = {255, 255, 0};
  return writePNG(3, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, {{0, 1, 2}}, palette, trns);
}

Bytes pngGreyInterlaced() {
  std::vector<Bytes> rows;
  for (int y = 0; y < 9; ++y) {
    Bytes row;
    for (int x = 0; x < 9; ++x) {
      // The factors keep both samples within a byte: at x = 8 the grey is 224, at y = 8 the alpha
      // is 95.
      row.push_back(static_cast<std::uint8_t>(x * 28));
      row.push_back(static_cast<std::uint8_t>(255 - y * 20));
    }
    rows.push_back(row);
  }
  return writePNG(9, 9, 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_ADAM7, rows);
}

Bytes pngGreyPattern(int width, int height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  Bytes row(static_cast<std::size_t>(width));
  for (int y = 0; y < height; ++y) {
    // The cast keeps the low byte. At x = 40, y = 2: 306 xor 5 is 311, stored as 55.
    for (int x = 0; x < width; ++x) row[static_cast<std::size_t>(x)] = static_cast<std::uint8_t>((x * 7 + y * 13) ^ (x >> 3));
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png header");
  // png_set_IHDR rejects sizes above the user limits, so they are raised first, to the largest
  // dimension PNG permits.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Writes the 8-byte signature and the 25-byte IHDR chunk, 33 bytes in all. png_write_end is left
  // out because libpng raises an error there when no pixel data was written.
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// `pixels` holds the lines top to bottom without padding, width * components bytes each. `adobe`
// matters only for CMYK.
Bytes writeJPEG(int width, int height, int components, J_COLOR_SPACE space, bool adobe,
                const std::vector<std::uint8_t>& pixels) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which can already report
  // errors. The standard one ends the process on a fatal error, so no failure returns to the
  // caller.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = space;
  // The defaults depend on the input colour space, so that is set first; quality and other
  // overrides come after, or they would be reset.
  jpeg_set_defaults(&info);
  if (space == JCS_CMYK) {
    jpeg_set_colorspace(&info, JCS_CMYK);
    // jpeg_set_colorspace turns the Adobe marker on for CMYK, so the choice has to be made after
    // it.
    info.write_Adobe_marker = adobe ? TRUE : FALSE;
  }
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + static_cast<std::size_t>(info.next_scanline) * width * components);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress. The library allocated the memory
  // with malloc and leaves it to the caller, hence the copy and the free.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace

Bytes jpegGrey() { return writeJPEG(16, 16, 1, JCS_GRAYSCALE, false, Bytes(16 * 16, 200)); }

Bytes jpegRGB(int width, int height) {
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      // The divisor is at least 1, so a picture one pixel wide or high does not divide by zero. At
      // width 800, x = 400 gives 127 and x = 799 gives 255.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
      p[2] = static_cast<std::uint8_t>((x + y) & 0xFF);
    }
  }
  return writeJPEG(width, height, 3, JCS_RGB, false, pixels);
}

Bytes jpegRGBRows(int width, int height, bool progressive) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // Every component at full resolution (4:4:4): the most coefficients a colour picture can carry.
  for (int c = 0; c < info.num_components; ++c) {
    // The defaults sample the brightness component at 2 x 2 and the colour components at 1 x 1;
    // equal factors stop the colour from being halved.
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  // Sets up a script of several scans; it needs the component count from the defaults and must
  // precede jpeg_start_compress.
  if (progressive) jpeg_simple_progression(&info);
  jpeg_set_quality(&info, 75, TRUE);
  jpeg_start_compress(&info, TRUE);
  Bytes row(static_cast<std::size_t>(width) * 3);
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(x);
      row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(y);
      // A checkerboard of 64-pixel squares: (64, 0) gives 255, (64, 64) gives 0. The other two
      // channels are ramps that wrap at 256.
      row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>((x ^ y) & 0x40 ? 255 : 0);
    }
    JSAMPROW rows[] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// One flag drives both the inversion and the marker, so they always agree: cyan is stored as 0,
// 255, 255, 255 with the marker or 255, 0, 0, 0 without it. Both must decode to the same colour.
Bytes jpegCMYK(bool adobeInverted) {
  Bytes pixels;
  for (int i = 0; i < 16 * 16; ++i) {
    const std::uint8_t c = 255, m = 0, y = 0, k = 0;
    if (adobeInverted) {
      pixels.insert(pixels.end(), {static_cast<std::uint8_t>(255 - c), static_cast<std::uint8_t>(255 - m),
                                   static_cast<std::uint8_t>(255 - y), static_cast<std::uint8_t>(255 - k)});
    } else {
      pixels.insert(pixels.end(), {c, m, y, k});
    }
  }
  return writeJPEG(16, 16, 4, JCS_CMYK, adobeInverted, pixels);
}

// The base picture has a single component, so the claimed one is grey too.
Bytes jpegHeaderClaiming(int width, int height) { return jpegHeaderClaiming(width, height, jpegGrey()); }

// Patches the first frame header found, baseline, extended or progressive, in its own copy of the
// bytes. After the two marker bytes come a two-byte length and one byte of precision, then height
// before width, high byte first: 10000 is stored as 0x27, 0x10. Only 16 bits of each size are
// kept. Without a frame header it throws.
Bytes jpegHeaderClaiming(int width, int height, Bytes bytes) {
  for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC1 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = static_cast<std::uint8_t>(height >> 8), bytes[i + 6] = static_cast<std::uint8_t>(height);
      bytes[i + 7] = static_cast<std::uint8_t>(width >> 8), bytes[i + 8] = static_cast<std::uint8_t>(width);
      return bytes;
    }
  }
  throw std::runtime_error("no frame header");
}

namespace {

int gifWrite(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  // giflib takes a count other than the one it asked for as a failed write.
  return length;
}

// Callers fill this by position, so the order of the fields matters. `pixels` holds width * height
// colour indexes line by line, and `delay` is in hundredths of a second.
struct GifFrame {
  int left, top, width, height;
  std::vector<GifPixelType> pixels;
  int delay;
  int disposal;
  int transparent = NO_TRANSPARENT_COLOR;
};

Bytes writeGIF(int width, int height, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &error);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // The table size must be a power of two; pixel indexes therefore run from 0 to 3.
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
  for (const GifFrame& f : frames) {
    GraphicsControlBlock gcb{f.disposal, false, f.delay, f.transparent};
    GifByteType ext[4];
    const std::size_t n = EGifGCBToExtension(&gcb, ext);
    // A graphics control block applies to the image that follows it, so it is written before each
    // frame's descriptor.
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
    EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, nullptr);
    // The whole frame goes out as one long line, which works because the frames are not
    // interlaced.
    EGifPutLine(gif, const_cast<GifPixelType*>(f.pixels.data()), f.width * f.height);
  }
  // Closing writes the trailer, so `out` is a complete file only after this.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

}  // namespace

Bytes gifThreeFrames() {
  return writeGIF(4, 4, {{0, 0, 4, 4, std::vector<GifPixelType>(16, 1), 10, DISPOSAL_UNSPECIFIED},
                         {0, 0, 2, 2, std::vector<GifPixelType>(4, 2), 20, DISPOSE_BACKGROUND},
                         {3, 3, 1, 1, std::vector<GifPixelType>(1, 3), 30, DISPOSE_DO_NOT}});
}

Bytes gifFrames(int count) {
  std::vector<GifFrame> frames;
  for (int i = 0; i < count; ++i) frames.push_back({0, 0, 1, 1, {1}, 5, DISPOSE_DO_NOT});
  return writeGIF(1, 1, frames);
}

Bytes gifHeaderClaiming(int width, int height) {
  Bytes bytes = writeGIF(1, 1, {{0, 0, 1, 1, {1}, 5, DISPOSE_DO_NOT}});
  // The screen size follows the six signature bytes, low byte first: 20000 becomes 0x20, 0x4E. The
  // frame's own descriptor still says 1 x 1.
  bytes[6] = static_cast<std::uint8_t>(width & 0xFF), bytes[7] = static_cast<std::uint8_t>(width >> 8);
  bytes[8] = static_cast<std::uint8_t>(height & 0xFF), bytes[9] = static_cast<std::uint8_t>(height >> 8);
  return bytes;
}

// The pixels cover the whole frame even where it overhangs the canvas, so clipping is left to the
// decoder.
Bytes gifOneFrame(int canvasWidth, int canvasHeight, int left, int top, int width, int height) {
  return writeGIF(canvasWidth, canvasHeight,
                  {{left, top, width, height,
                    std::vector<GifPixelType>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 1), 5,
                    DISPOSE_DO_NOT}});
}

// All frames carry the same compressed data, built once, so the file grows with `frames` and
// `pixelsOfData` but not with the claimed sizes. With one frame and one pixel it is 49 bytes long.
Bytes gifClaiming(const GifClaim& claim) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  auto le16 = [&](int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  };
  le16(claim.canvasWidth);
  le16(claim.canvasHeight);
  out.insert(out.end(), {0x81, 0, 0});  // a global table of four colours
  out.insert(out.end(), {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255});
  // The data: a clear code before every pixel keeps every code three bits wide.
  constexpr unsigned kClear = 4, kEnd = 5;
  Bytes data;
  unsigned long long bits = 0;
  int count = 0;
  // Packs three-bit codes from the low bit up, as GIF's LZW data requires. One pixel gives the
  // codes 4, 1, 5, which become the bytes 0x4C, 0x01.
  auto put = [&](unsigned code) {
    bits |= static_cast<unsigned long long>(code) << count;
    count += 3;
    while (count >= 8) {
      data.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      bits >>= 8;
      count -= 8;
    }
  };
  for (int i = 0; i < claim.pixelsOfData; ++i) {
    put(kClear);
    put(1);
  }
  put(kEnd);
  // The last bits rarely fill a byte; they are written with zeros above them, or the end code
  // would be cut off.
  if (count > 0) data.push_back(static_cast<std::uint8_t>(bits & 0xFF));
  for (int f = 0; f < claim.frames; ++f) {
    // The disposal in bits 2-4, 5 hundredths.
    out.insert(out.end(), {0x21, 0xF9, 0x04, static_cast<std::uint8_t>((claim.disposal & 7) << 2), 5, 0, 0, 0});
    out.push_back(0x2C);
    le16(claim.left);
    le16(claim.top);
    le16(claim.frameWidth);
    le16(claim.frameHeight);
    out.push_back(0);  // no local table, not interlaced
    out.push_back(2);  // the smallest code size
    // A data block's length is a single byte, so blocks hold at most 255: 8192 pixels make 6145
    // bytes, in 24 full blocks and one of 25.
    for (std::size_t at = 0; at < data.size(); at += 255) {
      const std::size_t n = std::min<std::size_t>(255, data.size() - at);
      out.push_back(static_cast<std::uint8_t>(n));
      out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
    }
    // A block of length zero ends the frame's data.
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

}  // namespace fixtures
