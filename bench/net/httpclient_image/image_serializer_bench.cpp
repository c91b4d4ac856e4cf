// 200 cover-sized pictures (100 JPEG, 100 PNG) through the image response serialiser (decode and
// inflate) next to the bare libjpeg-turbo and libpng decode of the same bytes. BM_SerializerOverBareDecode
// reports the ratio of the two in one run as its "ratio" counter (goal: at most 1.5).
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "net/httpclient_image/image_response_serializer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// One cover is 240 * 360 * 3 = 259,200 bytes as RGB and 345,600 as the four-byte pixels both
// decoders are asked for.
constexpr int kCoverWidth = 240;
constexpr int kCoverHeight = 360;
constexpr int kEachFormat = 100;

// A gradient that the seed shifts, so the hundred covers differ; sums wrap at 256. With seed 3,
// the pixel at x = 10, y = 5 starts at byte (5 * 240 + 10) * 3 = 3,630 and holds 13, 13 and (10 ^
// 5) + 3 = 18.
std::vector<std::uint8_t> coverPixels(int seed) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kCoverWidth) * kCoverHeight * 3);
  for (int y = 0; y < kCoverHeight; ++y) {
    for (int x = 0; x < kCoverWidth; ++x) {
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * kCoverWidth + x) * 3;
      p[0] = static_cast<std::uint8_t>(x + seed), p[1] = static_cast<std::uint8_t>(y * 2 + seed);
      p[2] = static_cast<std::uint8_t>((x ^ y) + seed);
    }
  }
  return rgb;
}

Bytes jpegOf(const std::vector<std::uint8_t>& rgb) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  // Must be set before jpeg_create_compress, which already reports its errors through it. The
  // standard handler ends the process on a fatal error, so no return codes are checked here.
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  // Null and zero make jpeg_mem_dest allocate the buffer itself and grow it as needed; it is ours
  // to free afterwards.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = kCoverWidth, info.image_height = kCoverHeight, info.input_components = 3, info.in_color_space = JCS_RGB;
  // Needs in_color_space set before it, and must precede jpeg_set_quality, whose tables it would
  // otherwise overwrite.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // jpeg_write_scanlines advances next_scanline, which moves this pointer on by 720 bytes per
    // row. The cast only satisfies JSAMPROW; the compressor does not write to the row.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb.data()) + static_cast<std::size_t>(info.next_scanline) * kCoverWidth * 3;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  // `buffer` and `size` are final only after jpeg_finish_compress has flushed the output.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

Bytes pngOf(const std::vector<std::uint8_t>& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kCoverWidth;
  image.height = kCoverHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed; the second one writes. The row
  // stride of 0 means tightly packed rows.
  png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
  Bytes out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr);
  // The second call sets `size` to the bytes really written, so any surplus is cut off here.
  out.resize(size);
  return out;
}

struct Cover {
  Bytes bytes;
  bool jpeg;
};

const std::vector<Cover>& covers() {
  // Built on the first call and then shared. Each seed is encoded in both formats, so JPEG and PNG
  // alternate and cover the same pictures, 200 in all.
  static const std::vector<Cover> all = [] {
    std::vector<Cover> out;
    for (int i = 0; i < kEachFormat; ++i) {
      const auto rgb = coverPixels(i);
      out.push_back({jpegOf(rgb), true});
      out.push_back({pngOf(rgb), false});
    }
    return out;
  }();
  return all;
}

// Decodes to BGRA in both branches and returns the pixel bytes, 345,600 per cover, the same figure
// throughSerializer gives for a decoded image.
std::size_t bareDecode(const Cover& cover) {
  if (cover.jpeg) {
    jpeg_decompress_struct info;
    jpeg_error_mgr err;
    info.err = jpeg_std_error(&err);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, cover.bytes.data(), static_cast<unsigned long>(cover.bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Has to stand between jpeg_read_header, which sets a default, and jpeg_start_decompress,
    // which fixes the output layout.
    info.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&info);
    // output_width and output_height are valid only once decompression has started.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(info.output_width) * info.output_height * 4);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 4;
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    benchmark::DoNotOptimize(pixels.data());
    return pixels.size();
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  png_image_begin_read_from_memory(&image, cover.bytes.data(), cover.bytes.size());
  // Reading the header filled in the file's own format; replacing it makes PNG_IMAGE_SIZE count
  // four bytes per pixel and the read below convert to them.
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
  benchmark::DoNotOptimize(pixels.data());
  return pixels.size();
}

// Returns 0 when the serialiser yields no image, which BM_SerializerDecodeAndInflate reports as a
// failed decode.
std::size_t throughSerializer(const httpclient::HCImageResponseSerializer& serializer, const Cover& cover) {
  static const platform::URL url = *platform::URL::URLWithString("https://covers.example/c");
  // Static, so that building the URL and the two responses is not paid for on every cover. The
  // content type has to match the bytes passed with it.
  static const platform::HTTPURLResponse jpeg(url, 200, platform::HTTPHeaders{{"Content-Type", "image/jpeg"}});
  static const platform::HTTPURLResponse png(url, 200, platform::HTTPHeaders{{"Content-Type", "image/png"}});
  std::optional<platform::Error> error;
  const platform::Value value = serializer.responseObjectForResponse(cover.jpeg ? jpeg : png, cover.bytes, &error);
  auto image = value.objectAs<platform::Image>();
  benchmark::DoNotOptimize(image.get());
  return image ? static_cast<std::size_t>(image->pixelWidth()) * image->pixelHeight() * 4 : 0;
}

httpclient::HCImageResponseSerializer& serializer() {
  static httpclient::HCImageResponseSerializer s;
  return s;
}

void BM_SerializerDecodeAndInflate(benchmark::State& state) {
  (void)covers();  // made once, outside the timing
  for (auto _ : state) {
    for (const auto& cover : covers()) {
      if (throughSerializer(serializer(), cover) == 0) state.SkipWithError("decode failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(covers().size()));
}
BENCHMARK(BM_SerializerDecodeAndInflate)->Unit(benchmark::kMillisecond);

void BM_BareLibjpegAndLibpngDecode(benchmark::State& state) {
  (void)covers();
  for (auto _ : state) {
    for (const auto& cover : covers()) benchmark::DoNotOptimize(bareDecode(cover));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(covers().size()));
}
BENCHMARK(BM_BareLibjpegAndLibpngDecode)->Unit(benchmark::kMillisecond);

// Both in every iteration, alternating, so machine load hits them alike.
void BM_SerializerOverBareDecode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  // The braces matter: a duration left without an initialiser would start the sums from an
  // indeterminate value.
  Clock::duration layered{}, bare{};
  (void)covers();
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const auto& cover : covers()) benchmark::DoNotOptimize(throughSerializer(serializer(), cover));
    auto t1 = Clock::now();
    for (const auto& cover : covers()) benchmark::DoNotOptimize(bareDecode(cover));
    auto t2 = Clock::now();
    layered += t1 - t0;
    bare += t2 - t1;
  }
  // Summed over all iterations before dividing: 450 ms layered against 300 ms bare gives 1.5, just
  // within the goal.
  state.counters["ratio"] = std::chrono::duration<double>(layered).count() / std::chrono::duration<double>(bare).count();
}
BENCHMARK(BM_SerializerOverBareDecode)->Unit(benchmark::kMillisecond);

}  // namespace
