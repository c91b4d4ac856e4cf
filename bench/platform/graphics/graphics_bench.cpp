// Text measurement through the font layer next to the same Pango calls written directly, and JPEG
// decoding through the image layer next to libjpeg-turbo called directly.
#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "platform/graphics/font.h"
#include "platform/graphics/image_codec.h"

namespace {

constexpr int kTexts = 10000;

// The trailing index makes each of the texts distinct, so one pass never measures the same string
// twice. The words come from the decimal digits of i: 123 takes words[3] and words[2], giving
// "Night Reader 123".
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    const char* words[] = {"Chapter", "Book", "Reader", "Night", "Sea", "Garden", "Letters", "Voyage", "Tales", "War"};
    for (int i = 0; i < kTexts; ++i) {
      out.push_back(std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " " + std::to_string(i));
    }
    return out;
  }();
  return all;
}

void BM_MeasureThroughFontLayer(benchmark::State& state) {
  const platform::Font font = platform::Font::systemFont(17);
  double total = 0;
  for (auto _ : state) {
    for (const std::string& t : texts()) total += font.sizeOfText(t).width;
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_MeasureThroughFontLayer)->Unit(benchmark::kMillisecond);

void BM_MeasureWithPangoDirectly(benchmark::State& state) {
  PangoFontMap* map = pango_cairo_font_map_new();
  pango_cairo_font_map_set_resolution(PANGO_CAIRO_FONT_MAP(map), 72);
  PangoContext* context = pango_font_map_create_context(map);
  PangoFontDescription* description = pango_font_description_from_string("DejaVu Sans");
  // An absolute size is in device units, so the text is 17 pixels high in font size whatever the
  // font map's resolution. Pango counts in 1/PANGO_SCALE of a unit, hence the factor.
  pango_font_description_set_absolute_size(description, 17 * PANGO_SCALE);
  double total = 0;
  for (auto _ : state) {
    for (const std::string& t : texts()) {
      // A new layout for each text, so no laid-out result carries over from one string or
      // iteration to the next. It is released at the end of the same step.
      PangoLayout* layout = pango_layout_new(context);
      pango_layout_set_font_description(layout, description);
      pango_layout_set_text(layout, t.data(), static_cast<int>(t.size()));
      PangoRectangle logical;
      pango_layout_get_extents(layout, nullptr, &logical);
      // The logical rectangle covers the advance widths, not just the inked pixels. The division
      // turns Pango units back into pixels: 10240 becomes 10.0.
      total += logical.width / double(PANGO_SCALE);
      g_object_unref(layout);
    }
  }
  benchmark::DoNotOptimize(total);
  state.SetItemsProcessed(state.iterations() * kTexts);
  pango_font_description_free(description);
  g_object_unref(context);
  g_object_unref(map);
}
BENCHMARK(BM_MeasureWithPangoDirectly)->Unit(benchmark::kMillisecond);

// A 1000 x 1000 JPEG encoded in memory once, so both decoding benchmarks read identical bytes.
// Each fetches it before its timed loop, which keeps the encoding out of the measurement.
const std::vector<std::uint8_t>& jpeg1000() {
  static const std::vector<std::uint8_t> bytes = [] {
    const int w = 1000, h = 1000;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        // The casts keep the low eight bits, so the gradients repeat every 256 pixels. At x = 300,
        // y = 5 the pixel is 44, 5, 41.
        p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = static_cast<std::uint8_t>(x ^ y);
      }
    }
    jpeg_compress_struct info;
    jpeg_error_mgr err;
    // The error manager has to be in place before the create call, which may already report
    // through it. The standard one ends the process on a fatal error, so the calls below need no
    // result checks.
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer and size zero, the library allocates the output itself and enlarges it as
    // needed. Pointer and size are final only after jpeg_finish_compress.
    jpeg_mem_dest(&info, &buffer, &size);
    // These fields must be set before jpeg_set_defaults, which chooses its parameters from the
    // input colour space.
    info.image_width = w, info.image_height = h, info.input_components = 3, info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 85, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
      // Rows are packed without padding, so scanline 2 starts at byte 6000. jpeg_write_scanlines
      // advances next_scanline, which ends the loop.
      JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.next_scanline) * w * 3;
      jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer outlives the compressor and belongs to the caller: it is copied here, then
    // released with free because the library obtained it with malloc.
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
  }();
  return bytes;
}

void BM_DecodeJPEGThroughImageLayer(benchmark::State& state) {
  const auto& bytes = jpeg1000();
  for (auto _ : state) {
    auto image = platform::decodeImage(bytes, 1);
    if (!image) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_DecodeJPEGThroughImageLayer)->Unit(benchmark::kMillisecond);

void BM_DecodeJPEGWithLibjpegDirectly(benchmark::State& state) {
  const auto& bytes = jpeg1000();
  for (auto _ : state) {
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Must come after jpeg_read_header, which fills in the default output format, and before
    // jpeg_start_decompress, which fixes it. This libjpeg-turbo extension writes four bytes per
    // pixel, matching the factor 4 in the buffer size and row offset.
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    // The output dimensions are reliable only once decompression has started. Here they give
    // 4,000,000 bytes, allocated anew in each iteration and so part of the time.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(info.output_width) * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_DecodeJPEGWithLibjpegDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
