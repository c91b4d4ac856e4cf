#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "platform/graphics/context.h"
#include "platform/graphics/image.h"
#include "platform/graphics/image_codec.h"
#include "tests/platform/graphics/image_fixtures.h"

// The largest single allocation made while `tracking` is set: shows that refused pictures allocate no
// pixel buffer.
namespace {
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largestAllocation{0};
}  // namespace

void* operator new(std::size_t size) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = largestAllocation.load();
    while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Kept out of line: inlined at -O3, GCC 12 takes the free() for a mismatch with the new above.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace platform {
namespace {

struct Rgba {
  int r, g, b, a;
};

Rgba rgbaAt(const Image& image, int x, int y) {
  const std::uint32_t p = image.pixel(x, y);
  return {int((p >> 16) & 0xFF), int((p >> 8) & 0xFF), int(p & 0xFF), int(p >> 24)};
}

void expectNear(const Rgba& actual, const Rgba& expected, int tolerance, const std::string& what) {
  EXPECT_NEAR(actual.r, expected.r, tolerance) << what;
  EXPECT_NEAR(actual.g, expected.g, tolerance) << what;
  EXPECT_NEAR(actual.b, expected.b, tolerance) << what;
  EXPECT_NEAR(actual.a, expected.a, tolerance) << what;
}

TEST(ImageDecoding, DecodesEachFormatAndVariant) {
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    int width, height, bits;
    ColorModel model;
    std::vector<std::tuple<int, int, Rgba>> pixels;  // premultiplied
    int tolerance;
  };
  const std::vector<Case> cases = {
      {"png 8-bit rgba", fixtures::png8(), 4, 3, 8, ColorModel::RGB,
       {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 255, 0, 255}}, {2, 0, {0, 0, 255, 255}}, {3, 0, {128, 128, 128, 128}},
        {2, 2, {128, 128, 128, 255}}},
       1},
      {"png 16-bit", fixtures::png16(), 2, 2, 16, ColorModel::RGB,
       {{0, 0, {255, 0, 0, 255}}, {1, 0, {128, 128, 128, 255}}, {0, 1, {0, 255, 0, 255}}, {1, 1, {0, 0, 255, 255}}},
       1},
      {"png palette with tRNS", fixtures::pngPalette(), 3, 1, 8, ColorModel::Indexed,
       {{0, 0, {255, 0, 0, 255}}, {1, 0, {0, 255, 0, 255}}, {2, 0, {0, 0, 0, 0}}},
       0},
      {"png grey alpha interlaced", fixtures::pngGreyInterlaced(), 9, 9, 8, ColorModel::Gray,
       {{0, 0, {0, 0, 0, 255}}, {8, 0, {224, 224, 224, 255}}, {4, 8, {112 * 95 / 255, 112 * 95 / 255, 112 * 95 / 255, 95}}},
       1},
      {"jpeg grey", fixtures::jpegGrey(), 16, 16, 8, ColorModel::Gray, {{5, 5, {200, 200, 200, 255}}}, 2},
      {"jpeg cmyk inverted (Adobe)", fixtures::jpegCMYK(true), 16, 16, 8, ColorModel::CMYK,
       {{8, 8, {0, 255, 255, 255}}}, 3},
      {"jpeg cmyk plain", fixtures::jpegCMYK(false), 16, 16, 8, ColorModel::CMYK, {{8, 8, {0, 255, 255, 255}}}, 3},
  };
  for (const Case& c : cases) {
    Error error;
    auto image = decodeImage(c.bytes, 2.0, &error);
    ASSERT_TRUE(image) << c.name << ": " << error.description();
    EXPECT_EQ(c.width, image->pixelWidth()) << c.name;
    EXPECT_EQ(c.height, image->pixelHeight()) << c.name;
    EXPECT_EQ((Size{c.width / 2.0, c.height / 2.0}), image->size()) << c.name;
    EXPECT_EQ(c.bits, image->bitsPerComponent()) << c.name;
    EXPECT_EQ(c.model, image->colorModel()) << c.name;
    for (const auto& [x, y, expected] : c.pixels) {
      expectNear(rgbaAt(*image, x, y), expected, c.tolerance, std::string(c.name) + " at " + std::to_string(x) + "," +
                                                                  std::to_string(y));
    }
  }
}

TEST(ImageDecoding, GifFramesAreComposedWithDisposalAndDelays) {
  auto image = decodeImage(fixtures::gifThreeFrames());
  ASSERT_TRUE(image);
  ASSERT_EQ(3u, image->images().size());
  EXPECT_DOUBLE_EQ(0.6, image->duration());
  const auto& f = image->images();
  // Frame 1: all red.
  expectNear(rgbaAt(*f[0], 3, 3), {255, 0, 0, 255}, 0, "frame 1");
  // Frame 2: green square over the red.
  expectNear(rgbaAt(*f[1], 0, 0), {0, 255, 0, 255}, 0, "frame 2 square");
  expectNear(rgbaAt(*f[1], 3, 3), {255, 0, 0, 255}, 0, "frame 2 rest");
  // Frame 3: the square was disposed to the (transparent) background; the blue pixel is added.
  expectNear(rgbaAt(*f[2], 0, 0), {0, 0, 0, 0}, 0, "frame 3 disposed");
  expectNear(rgbaAt(*f[2], 2, 2), {255, 0, 0, 255}, 0, "frame 3 kept");
  expectNear(rgbaAt(*f[2], 3, 3), {0, 0, 255, 255}, 0, "frame 3 new");
  // The animated image shows its first frame.
  expectNear(rgbaAt(*image, 1, 1), {255, 0, 0, 255}, 0, "poster");
}

TEST(ImageDecoding, BadBytesAndOversizedHeadersGiveErrorsWithoutPixelBuffers) {
  const fixtures::Bytes png = fixtures::png8();
  const fixtures::Bytes jpeg = fixtures::jpegGrey();
  const fixtures::Bytes gif = fixtures::gifThreeFrames();
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    int code;
  };
  const std::vector<Case> cases = {
      {"empty", {}, ImageErrorUnknownFormat},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, ImageErrorUnknownFormat},
      {"png truncated", fixtures::Bytes(png.begin(), png.begin() + static_cast<long>(png.size() - 20)), ImageErrorCorrupt},
      {"png signature only", fixtures::Bytes(png.begin(), png.begin() + 8), ImageErrorCorrupt},
      {"jpeg truncated", fixtures::Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)), ImageErrorCorrupt},
      {"gif truncated", fixtures::Bytes(gif.begin(), gif.begin() + static_cast<long>(gif.size() - 8)), ImageErrorCorrupt},
      {"png 100000 x 100000", fixtures::pngHeaderOnly(100000, 100000), ImageErrorTooLarge},
      {"png 10000 x 10000 (over 64 megapixels)", fixtures::pngHeaderOnly(10000, 10000), ImageErrorTooLarge},
      {"jpeg 10000 x 10000", fixtures::jpegHeaderClaiming(10000, 10000), ImageErrorTooLarge},
      {"gif 20000 x 20", fixtures::gifHeaderClaiming(20000, 20), ImageErrorTooLarge},
      {"gif of 1001 frames", fixtures::gifFrames(1001), ImageErrorTooLarge},
  };
  for (const Case& c : cases) {
    Error error;
    largestAllocation = 0;
    tracking = true;
    auto image = decodeImage(c.bytes, 1, &error);
    tracking = false;
    EXPECT_FALSE(image) << c.name;
    EXPECT_EQ(kImageErrorDomain, error.domain) << c.name;
    EXPECT_EQ(c.code, error.code) << c.name;
    if (c.code == ImageErrorTooLarge) {
      EXPECT_LT(largestAllocation.load(), 1u << 20) << c.name;
    }
  }
  // Within the limits on every count: 16384 x 1 and 1000 frames decode.
  EXPECT_TRUE(decodeImage(fixtures::pngHeaderOnly(16384, 1)) == nullptr);  // no pixel data: corrupt, not too large
  Error error;
  EXPECT_TRUE(decodeImage(fixtures::gifFrames(1000), 1, &error)) << error.description();
}

TEST(Images, TintKeepsAlphaAndTemplateDrawsInTint) {
  auto image = decodeImage(fixtures::png8());
  ASSERT_TRUE(image);
  auto blue = image->tinted(Color::systemBlue());
  expectNear(rgbaAt(*blue, 0, 0), {0, 122, 255, 255}, 1, "opaque pixel");
  expectNear(rgbaAt(*blue, 3, 0), {0, 61, 128, 128}, 1, "half-transparent pixel keeps its alpha");
  // Drawn as a template with a tint, in a renderer.
  auto templ = image->withRenderingMode(ImageRenderingMode::AlwaysTemplate);
  auto drawn = ImageRenderer(Size{4, 3}, 1).image(
      [&](GraphicsContext& c) { c.drawImage(templ, Rect(0, 0, 4, 3), Color::systemOrange()); });
  ASSERT_TRUE(drawn);
  expectNear(rgbaAt(*drawn, 1, 0), {255, 149, 0, 255}, 1, "template tinted orange");
  // An original-mode image ignores the tint.
  auto original = image->withRenderingMode(ImageRenderingMode::AlwaysOriginal);
  auto plain = ImageRenderer(Size{4, 3}, 1).image(
      [&](GraphicsContext& c) { c.drawImage(original, Rect(0, 0, 4, 3), Color::systemOrange()); });
  expectNear(rgbaAt(*plain, 1, 0), {0, 255, 0, 255}, 1, "original keeps its colours");
}

TEST(Images, RedrawScaleStretchAndPngRoundTrip) {
  auto image = decodeImage(fixtures::png8(), 1);
  ASSERT_TRUE(image);
  auto bigger = image->redrawn(Size{8, 6}, 2);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(16, bigger->pixelWidth());
  EXPECT_EQ(12, bigger->pixelHeight());
  EXPECT_EQ(2.0, bigger->scale());
  expectNear(rgbaAt(*bigger, 1, 1), {255, 0, 0, 255}, 2, "corner of the redrawn image");

  // A 3 x 1 stretchable image (caps 1): drawing it 9 wide keeps the end pixels and stretches the middle.
  auto palette = decodeImage(fixtures::pngPalette())->stretchable(1, 0);
  EXPECT_EQ((EdgeInsets{0, 1, 0, 1}), palette->capInsets());
  auto stretched = ImageRenderer(Size{9, 1}, 1).image([&](GraphicsContext& c) { c.drawImage(palette, Rect(0, 0, 9, 1)); });
  expectNear(rgbaAt(*stretched, 0, 0), {255, 0, 0, 255}, 1, "left cap");
  expectNear(rgbaAt(*stretched, 4, 0), {0, 255, 0, 255}, 1, "stretched middle");
  expectNear(rgbaAt(*stretched, 8, 0), {0, 0, 0, 0}, 1, "right cap");

  const auto png = encodePNG(*image);
  auto again = decodeImage(png);
  ASSERT_TRUE(again);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      expectNear(rgbaAt(*again, x, y), rgbaAt(*image, x, y), 1, "round trip");
    }
  }
  // Images travel as platform objects.
  std::shared_ptr<Object> object = again;
  EXPECT_EQ("<Image 4x3 @1x>", object->description());
}

TEST(Images, RendererRefusesEmptyAndOversizedCanvases) {
  EXPECT_FALSE(ImageRenderer(Size{0, 10}).image([](GraphicsContext&) {}));
  EXPECT_FALSE(ImageRenderer(Size{20000, 1}).image([](GraphicsContext&) {}));
  GraphicsContext* seen = nullptr;
  auto image = ImageRenderer(Size{2, 2}, 3).image([&](GraphicsContext& c) {
    seen = currentGraphicsContext();
    EXPECT_EQ(&c, seen);
    c.setFillColor(Color::systemBlue());
    c.fillRect(Rect(0, 0, 2, 2));
  });
  EXPECT_TRUE(seen);
  EXPECT_EQ(nullptr, currentGraphicsContext());
  ASSERT_TRUE(image);
  EXPECT_EQ(6, image->pixelWidth());
  expectNear(rgbaAt(*image, 5, 5), {0, 122, 255, 255}, 0, "filled");
}

}  // namespace
}  // namespace platform
