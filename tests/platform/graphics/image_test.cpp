#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <new>

#include "platform/graphics/context.h"
#include "platform/graphics/image.h"
#include "platform/graphics/image_codec.h"
#include "tests/platform/graphics/image_fixtures.h"
#include "tests/support/allocation_meter.h"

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

// Tiny files whose headers claim huge decodes: each is answered at once, allocating nothing near what
// it claims, and nothing beyond the budget is decoded.
TEST(ImageDecoding, HostileFilesClaimingHugeDecodesStayWithinTheBudget) {
  constexpr std::int64_t kBudget = kDefaultImageDecodePixelBudget;
  ASSERT_EQ(imageDecodePixelBudget(), kBudget);
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    int code;     // 0: decodes
    int frames;   // when it decodes
  };
  const std::vector<Case> cases = {
      // 12 frames of 8192 x 8192 on a 1 x 1 canvas: one line of each is decoded, the rest skipped.
      {"gif, 1 x 1 canvas, 12 frames of 8192 x 8192", fixtures::gifClaiming({1, 1, 12, 0, 0, 8192, 8192, 8192}), 0, 12},
      // Frames beside or below the canvas decode nothing at all.
      {"gif, frames beside the canvas", fixtures::gifClaiming({16, 16, 12, 16, 0, 8192, 8192, 0}), 0, 12},
      {"gif, frames below the canvas", fixtures::gifClaiming({16, 16, 12, 0, 16, 8192, 8192, 0}), 0, 12},
      // Each canvas is within the budget, all of them together are not.
      {"gif, 5 frames of a 2048 x 2048 canvas", fixtures::gifClaiming({2048, 2048, 5, 0, 0, 1, 1, 1}), ImageErrorTooLarge, 0},
      // One line of a frame as wide as allowed, on a canvas as tall as its frames: the lines to decode
      // are over the budget.
      {"gif, 16384-wide frames down a 1 x 4096 canvas", fixtures::gifClaiming({1, 4096, 1, 0, 0, 16384, 4096, 1}),
       ImageErrorTooLarge, 0},
      {"png, 8192 x 8192 (256 MiB) in a hundred bytes", fixtures::pngHeaderOnly(8192, 8192), ImageErrorTooLarge, 0},
      {"png, 4096 x 4096 (the whole budget) in a hundred bytes", fixtures::pngHeaderOnly(4096, 4096), ImageErrorCorrupt, 0},
      {"jpeg, 8192 x 8192 (256 MiB) in a few hundred bytes", fixtures::jpegHeaderClaiming(8192, 8192), ImageErrorTooLarge, 0},
      {"jpeg, 4100 x 4100 (over the budget)", fixtures::jpegHeaderClaiming(4100, 4100), ImageErrorTooLarge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(c.bytes.size(), 200'000u);
    Error error;
    largestAllocation = 0;
    tracking = true;
    auto image = decodeImage(c.bytes, 1, &error);
    tracking = false;
    // Nothing near the claim: at most a few lines and a canvas per frame.
    EXPECT_LT(largestAllocation.load(), 1u << 20);
    if (c.code != 0) {
      EXPECT_FALSE(image);
      EXPECT_EQ(kImageErrorDomain, error.domain);
      EXPECT_EQ(c.code, error.code) << error.description();
      continue;
    }
    ASSERT_TRUE(image) << error.description();
    EXPECT_EQ(static_cast<std::size_t>(c.frames), image->images().size());
  }

  // What fell on the 1 x 1 canvas is the frames' first pixel.
  auto clipped = decodeImage(fixtures::gifClaiming({1, 1, 2, 0, 0, 8192, 8192, 8192}));
  ASSERT_TRUE(clipped);
  EXPECT_EQ(1, clipped->pixelWidth());
  expectNear(rgbaAt(*clipped->images()[1], 0, 0), {255, 0, 0, 255}, 0, "clipped frame");

  // The budget is a setting: lowered, a picture over it is refused from its header.
  setImageDecodePixelBudget(50);
  Error error;
  EXPECT_FALSE(decodeImage(fixtures::jpegRGB(16, 16), 1, &error));
  EXPECT_EQ(ImageErrorTooLarge, error.code);
  EXPECT_FALSE(decodeImage(fixtures::gifThreeFrames()));  // 3 canvases of 16 pixels and 21 decoded
  setImageDecodePixelBudget(0);
  EXPECT_EQ(imageDecodePixelBudget(), kBudget);
  EXPECT_TRUE(decodeImage(fixtures::jpegRGB(16, 16)));
}

// Pictures within the budget decode holding no more than the budget's pixels at once: every copy of a
// canvas and the image libraries' own buffers count. A picture whose decode would need more is refused
// before the buffers are made.
TEST(ImageDecoding, DecodingPeaksWithinTheBudgetCopiesIncluded) {
  constexpr std::int64_t kDefault = kDefaultImageDecodePixelBudget;
  constexpr std::int64_t kMegapixel = 1024 * 1024;
  // 4:4:4 at 1024 x 1024: 4 MiB of output; a progressive file also keeps 6 MiB of coefficients.
  const fixtures::Bytes progressive = fixtures::jpegRGBRows(1024, 1024, true);
  const fixtures::Bytes baseline = fixtures::jpegRGBRows(1024, 1024, false);
  struct Case {
    const char* name;
    fixtures::Bytes bytes;
    std::int64_t budget;  // pixels
    int code;             // 0: decodes
    int width, height;    // when it decodes
  };
  const std::vector<Case> cases = {
      // 49 bytes: a canvas just within the budget and one pixel of frame.
      {"gif, 4096 x 4095 canvas, one 1-pixel frame", fixtures::gifClaiming({4096, 4095, 1, 0, 0, 1, 1, 1}), kDefault, 0,
       4096, 4095},
      {"gif, the same disposed to the previous picture", fixtures::gifClaiming({4096, 4095, 1, 0, 0, 1, 1, 1, 3}),
       kDefault, 0, 4096, 4095},
      {"png, 4096 x 4096", fixtures::pngGreyPattern(4096, 4096), kDefault, 0, 4096, 4096},
      // The output fills the budget: nothing is left for the coefficients, which is no licence for any.
      {"jpeg, progressive 1024 x 1024, a budget of exactly its pixels", progressive, kMegapixel, ImageErrorTooLarge, 0, 0},
      {"jpeg, progressive 1024 x 1024, one pixel more", progressive, kMegapixel + 1, ImageErrorTooLarge, 0, 0},
      {"jpeg, progressive 1024 x 1024, 1.5 times its pixels", progressive, kMegapixel * 3 / 2, ImageErrorTooLarge, 0, 0},
      {"jpeg, progressive 1024 x 1024, room for its coefficients", progressive, kMegapixel * 3, 0, 1024, 1024},
      // One interleaved scan is decoded a few lines at a time: the output may fill the budget.
      {"jpeg, baseline 1024 x 1024, a budget of exactly its pixels", baseline, kMegapixel, 0, 1024, 1024},
      // A few hundred bytes whose header claims it: 96 MiB of coefficients beside a full budget of output.
      {"jpeg, progressive 4096 x 4096 at the default budget",
       fixtures::jpegHeaderClaiming(4096, 4096, fixtures::jpegRGBRows(16, 16, true)), kDefault, ImageErrorTooLarge, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setImageDecodePixelBudget(c.budget);
    const std::int64_t before = testsupport::AllocationMeter::live();
    testsupport::AllocationMeter::resetPeak();
    Error error;
    auto image = decodeImage(c.bytes, 1, &error);
    const std::int64_t peak = testsupport::AllocationMeter::peak() - before;
    setImageDecodePixelBudget(0);
    if (c.code != 0) {
      EXPECT_FALSE(image);
      EXPECT_EQ(kImageErrorDomain, error.domain);
      EXPECT_EQ(c.code, error.code) << error.description();
    } else {
      ASSERT_TRUE(image) << error.description();
      EXPECT_EQ(c.width, image->pixelWidth());
      EXPECT_EQ(c.height, image->pixelHeight());
    }
    if (testsupport::AllocationMeter::peakAvailable()) {
      std::printf("%s: peak %.1f MiB\n", c.name, static_cast<double>(peak) / (1 << 20));
      // The pixels handed out, plus a few lines and the decoders' tables.
      EXPECT_LE(peak, c.budget * 4 + (2 << 20));
      // Refused from the headers: nothing near the picture was made.
      if (c.code != 0) {
        EXPECT_LT(peak, 1 << 20);
      }
    }
  }
  // Frames disposed to the previous picture keep only the part they cover, and put it back.
  auto restored = decodeImage(fixtures::gifClaiming({4, 4, 3, 1, 1, 2, 2, 4, 3}));
  ASSERT_TRUE(restored);
  ASSERT_EQ(3u, restored->images().size());
  for (const auto& frame : restored->images()) {
    expectNear(rgbaAt(*frame, 1, 1), {255, 0, 0, 255}, 0, "the frame's pixel");
    expectNear(rgbaAt(*frame, 0, 0), {0, 0, 0, 0}, 0, "outside the frame");
  }

  // A budget near the largest count: no overflow on the way to the decoders' own bound.
  setImageDecodePixelBudget(std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(decodeImage(fixtures::jpegRGB(16, 16)));
  EXPECT_TRUE(decodeImage(fixtures::gifThreeFrames()));
  setImageDecodePixelBudget(0);
}

TEST(ImageDecoding, GifFramesAreClippedToTheCanvas) {
  struct Case {
    const char* name;
    int left, top, width, height;
    std::vector<std::pair<int, int>> red;    // canvas pixels the frame covers
    std::vector<std::pair<int, int>> clear;  // canvas pixels it does not
  };
  const std::vector<Case> cases = {
      {"overhanging the corner", 2, 2, 6, 6, {{2, 2}, {3, 3}, {2, 3}}, {{1, 1}, {0, 3}, {3, 1}}},
      {"wider than the canvas", 0, 1, 40, 1, {{0, 1}, {3, 1}}, {{0, 0}, {0, 2}}},
      {"beside it", 4, 0, 3, 3, {}, {{3, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decodeImage(fixtures::gifOneFrame(4, 4, c.left, c.top, c.width, c.height));
    ASSERT_TRUE(image);
    EXPECT_EQ(4, image->pixelWidth());
    EXPECT_EQ(4, image->pixelHeight());
    for (auto [x, y] : c.red) expectNear(rgbaAt(*image, x, y), {255, 0, 0, 255}, 0, "covered");
    for (auto [x, y] : c.clear) expectNear(rgbaAt(*image, x, y), {0, 0, 0, 0}, 0, "not covered");
  }
}

TEST(ImageDecoding, AJpegIsDecodedNoLargerThanItIsShown) {
  const fixtures::Bytes jpeg = fixtures::jpegRGB(800, 600);
  struct Case {
    int shownWidth, shownHeight;
    int width, height;  // decoded
  };
  // The smallest eighth that still covers the shown size on both sides; never enlarged.
  for (const Case& c : {Case{100, 100, 200, 150}, Case{100, 75, 100, 75}, Case{50, 50, 100, 75}, Case{790, 10, 800, 600},
                        Case{2000, 2000, 800, 600}, Case{0, 0, 800, 600}}) {
    SCOPED_TRACE(std::to_string(c.shownWidth) + " x " + std::to_string(c.shownHeight));
    Error error;
    auto image = decodeImage(jpeg, {.scale = 2, .maxPixelWidth = c.shownWidth, .maxPixelHeight = c.shownHeight}, &error);
    ASSERT_TRUE(image) << error.description();
    EXPECT_EQ(c.width, image->pixelWidth());
    EXPECT_EQ(c.height, image->pixelHeight());
    EXPECT_EQ(2.0, image->scale());
  }
  // A JPEG too large for the budget whole is decoded when it is shown small.
  setImageDecodePixelBudget(300 * 300);
  EXPECT_FALSE(decodeImage(jpeg));
  auto small = decodeImage(jpeg, {.scale = 1, .maxPixelWidth = 100, .maxPixelHeight = 100});
  ASSERT_TRUE(small);
  EXPECT_EQ(200, small->pixelWidth());
  setImageDecodePixelBudget(0);
  // Other formats decode whole.
  auto png = decodeImage(fixtures::png8(), {.scale = 1, .maxPixelWidth = 1, .maxPixelHeight = 1});
  ASSERT_TRUE(png);
  EXPECT_EQ(4, png->pixelWidth());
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
