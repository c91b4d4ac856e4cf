/*
 * Feeds hand-made responses and picture bytes straight to the image response serializer, without a
 * network, and checks the image or error that comes back. The tests cover three stages in turn:
 * accepting the response, decoding the body at the configured scale, and inflating the result,
 * that is redrawing it into an RGB bitmap. Tables of cases carry most of the rules, such as which
 * pictures are left as decoded and which bodies are refused. The last test checks that the
 * settings survive copying and archiving.
 */
#include "net/httpclient_image/image_response_serializer.h"

#include <gtest/gtest.h>

#include "net/httpclient/coding.h"
#include "platform/archive/keyed_archive.h"
#include "platform/graphics/image_codec.h"
#include "platform/system/device.h"
#include "tests/net/httpclient_image/image_bytes.h"

namespace httpclient {
namespace {

using platform::Data;
using platform::HTTPURLResponse;

// The body is not part of the response; tests pass it separately, so type and content can be made
// to disagree. The URL is a fixed, well-formed one, which is why it is dereferenced unchecked.
HTTPURLResponse answer(int status, const std::string& type) {
  return HTTPURLResponse(*platform::URL::URLWithString("https://covers.example/c.img"), status,
                         platform::HTTPHeaders{{"Content-Type", type}});
}

// Gives null when the value holds no image, so a refusal shows up as a null pointer in the checks.
std::shared_ptr<platform::Image> imageOf(const platform::Value& value) { return value.objectAs<platform::Image>(); }

TEST(ImageResponseSerializer, DefaultsTakeTheTenImageTypesAndTheScreenScale) {
  auto info = platform::DeviceInfo::current();
  info.screenScale = 3;
  platform::DeviceInfo::setCurrent(info);
  // The serializer takes the screen scale while it is being constructed. The device is reset on
  // the next line, and the scale must still read 3 afterwards.
  HCImageResponseSerializer serializer;
  platform::DeviceInfo::reset();
  EXPECT_EQ(serializer.imageScale(), 3.0);
  EXPECT_TRUE(serializer.automaticallyInflatesResponseImage());
  // The exact size rules out extra types, and the loop below rules out missing ones.
  EXPECT_EQ(serializer.acceptableContentTypes()->size(), 10u);
  for (const char* type : {"image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico", "image/x-icon", "image/bmp",
                           "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"}) {
    EXPECT_EQ(serializer.acceptableContentTypes()->count(type), 1u) << type;
  }
}

// Inflation redraws into device RGB at 8 bits: a grey or CMYK source comes out RGB when inflated and
// keeps its own model when returned as decoded.
TEST(ImageResponseSerializer, InflationTable) {
  struct Case {
    const char* name;
    std::string type;
    Data bytes;
    bool inflated;
    bool animated;
    int bitsPerComponent;
    bool hasAlpha;
  };
  // The first two rows fix the size limit: 1024 * 1024 = 1048576 pixels are still inflated, 1025 *
  // 1024 = 1049600 are not. Deep colour and animation also prevent inflation. In the last two rows
  // the declared type and the bytes disagree, and the picture still decodes.
  const std::vector<Case> cases = {
      {"grey 1024x1024 png", "image/png", imagebytes::pngGrey(1024, 1024), true, false, 8, false},
      {"grey 1025x1024 png", "image/png", imagebytes::pngGrey(1025, 1024), false, false, 8, false},
      {"16-bit png", "image/png", fixtures::png16(), false, false, 16, false},
      {"rgba png", "image/png", fixtures::png8(), true, false, 8, true},
      {"rgb jpeg", "image/jpeg", fixtures::jpegRGB(32, 24), true, false, 8, false},
      {"cmyk jpeg (adobe)", "image/jpeg", fixtures::jpegCMYK(true), true, false, 8, false},
      {"cmyk jpeg (plain)", "image/jpeg", fixtures::jpegCMYK(false), true, false, 8, false},
      {"animated gif", "image/gif", fixtures::gifThreeFrames(), false, true, 8, true},
      {"grey png named gif", "image/gif", imagebytes::pngGrey(8, 8), true, false, 8, false},
      {"jpeg named png", "image/png", fixtures::jpegGrey(), true, false, 8, false},
  };
  HCImageResponseSerializer serializer;
  serializer.setImageScale(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<platform::Error> error;
    auto image = imageOf(serializer.responseObjectForResponse(answer(200, c.type), c.bytes, &error));
    ASSERT_TRUE(image);
    EXPECT_FALSE(error);
    EXPECT_EQ(image->isAnimated(), c.animated);
    // An animated picture is checked by its frames alone; the rest of its row is not compared.
    if (c.animated) {
      EXPECT_EQ(image->images().size(), 3u);
      continue;
    }
    EXPECT_EQ(image->scale(), 3.0);
    // The colour model reveals whether inflation took place, since a grey picture left alone is
    // not RGB. The 16-bit picture is RGB from the start, hence the exception: it is not inflated
    // and still counts as RGB here.
    EXPECT_EQ(image->colorModel() == platform::ColorModel::RGB, c.inflated || c.bitsPerComponent == 16);
    EXPECT_EQ(image->bitsPerComponent(), c.bitsPerComponent);
    // Alpha is compared only for redrawn pictures, so hasAlpha in the other rows has no effect.
    if (c.inflated) {
      EXPECT_EQ(image->hasAlpha(), c.hasAlpha);
    }
  }
}

TEST(ImageResponseSerializer, InflatedPixelsMatchTheDecodedOnesAndOpaqueStaysOpaque) {
  const Data bytes = imagebytes::pngRGB(3, 2, 10, 200, 30);
  HCImageResponseSerializer serializer;
  serializer.setImageScale(2);
  auto image = imageOf(serializer.responseObjectForResponse(answer(200, "image/png"), bytes, nullptr));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->pixelWidth(), 3);
  // Size is in points: 3 pixels at scale 2 are 1.5 points.
  EXPECT_EQ(image->size().width, 1.5);
  // The last pixel of the 3 x 2 picture, as alpha, red, green, blue: 10 is 0x0A, 200 is 0xC8, 30
  // is 0x1E. The leading FF shows that an opaque source stays opaque after the redraw.
  EXPECT_EQ(image->pixel(2, 1), 0xFF0AC81Eu);
}

TEST(ImageResponseSerializer, WithoutInflationTheDecodedPictureComesAtTheScale) {
  HCImageResponseSerializer serializer;
  serializer.setImageScale(2);
  serializer.setAutomaticallyInflatesResponseImage(false);
  auto image = imageOf(serializer.responseObjectForResponse(answer(200, "image/png"), imagebytes::pngGrey(4, 4), nullptr));
  ASSERT_TRUE(image);
  // Still grey, which shows that nothing was redrawn, while the scale below is applied all the
  // same.
  EXPECT_EQ(image->colorModel(), platform::ColorModel::Gray);
  EXPECT_EQ(image->scale(), 2.0);
}

TEST(ImageResponseSerializer, AlphaRewriting) {
  // Pairs of input and expected output. 0 becomes 6, the values 1, 3, 4 and 7 become 2, and 2, 5
  // and 6 stay. Only the low part is rewritten: 0x4003 gives 0x4002 and keeps its high bits, and
  // 0x1005 passes through unchanged.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
      {0, 6}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 5}, {6, 6}, {7, 2}, {0x2000, 0x2006}, {0x4003, 0x4002}, {0x1005, 0x1005},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(HCInflatedBitmapInfo(in), out) << in;
}

// Every answer that yields no picture is a failure with -1016; a refused status alone still decodes.
TEST(ImageResponseSerializer, RefusalsAndUndecodableBodies) {
  struct Case {
    const char* name;
    int status;
    std::string type;
    Data bytes;
    bool inflates;
    // Whether an image comes back beside the error when an error pointer is given. A 404 with a
    // real picture yields both.
    bool image;
    std::int64_t code;
    bool underlyingTooLarge;
  };
  const std::string html = "<html><body>no picture</body></html>";
  // The two 404 rows show which error wins: with a decodable body the status error -1011 stays,
  // with an undecodable one -1016 takes its place. The huge pictures only claim their size, for
  // example 100000 * 100000 = 10,000,000,000 pixels, and must be turned down on that claim.
  const std::vector<Case> cases = {
      {"html page", 200, "text/html", Data(html.begin(), html.end()), true, false, -1016, false},
      {"404 with a picture", 404, "image/png", imagebytes::pngGrey(4, 4), true, true, -1011, false},
      {"404 with text", 404, "image/png", Data(html.begin(), html.end()), true, false, -1016, false},
      {"garbage png", 200, "image/png", Data(html.begin(), html.end()), true, false, -1016, false},
      {"empty body", 200, "image/png", Data(), true, false, -1016, false},
      {"empty body, no inflation", 200, "image/png", Data(), false, false, -1016, false},
      {"100000 x 100000 png", 200, "image/png", fixtures::pngHeaderOnly(100000, 100000), true, false, -1016, true},
      {"huge jpeg", 200, "image/jpeg", fixtures::jpegHeaderClaiming(60000, 60000), true, false, -1016, true},
      {"huge gif", 200, "image/gif", fixtures::gifHeaderClaiming(20000, 20000), false, false, -1016, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCImageResponseSerializer serializer;
    serializer.setAutomaticallyInflatesResponseImage(c.inflates);
    std::optional<platform::Error> error;
    auto image = imageOf(serializer.responseObjectForResponse(answer(c.status, c.type), c.bytes, &error));
    EXPECT_EQ(static_cast<bool>(image), c.image);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, HCURLResponseSerializationErrorDomain);
    EXPECT_EQ(error->code, c.code);
    if (c.underlyingTooLarge) {
      // The outer code is the same -1016 as for garbage, so the underlying error is what tells an
      // oversized picture from a broken one.
      ASSERT_TRUE(error->underlyingError());
      EXPECT_EQ(error->underlyingError()->code, platform::ImageErrorTooLarge);
    }
    // Without an out-parameter the outcome is the same object.
    EXPECT_EQ(static_cast<bool>(imageOf(serializer.responseObjectForResponse(answer(c.status, c.type), c.bytes, nullptr))),
              c.image && c.status == 200);
  }
}

TEST(ImageResponseSerializer, CopiesAndArchivesItsSettings) {
  // Registration comes before any archiving, because the unarchiver is later asked for the class
  // by name.
  HCRegisterArchiveClasses();
  HCImageResponseSerializer::registerArchiveClass();
  auto serializer = HCImageResponseSerializer::serializer();
  serializer->setImageScale(1.5);
  // Inflation is on by default, so reading false from the copy and from the archive proves that
  // the setting was carried over.
  serializer->setAutomaticallyInflatesResponseImage(false);
  auto copy = std::dynamic_pointer_cast<HCImageResponseSerializer>(serializer->copy());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->imageScale(), 1.5);
  EXPECT_FALSE(copy->automaticallyInflatesResponseImage());
  EXPECT_EQ(copy->acceptableContentTypes(), serializer->acceptableContentTypes());

  auto data = platform::KeyedArchiver::archivedDataWithRootObject(
      platform::Value(std::static_pointer_cast<platform::Object>(serializer)));
  ASSERT_TRUE(data);
  auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass(HCImageResponseSerializer::kClassName, *data)
                  .objectAs<HCImageResponseSerializer>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->imageScale(), 1.5);
  EXPECT_FALSE(back->automaticallyInflatesResponseImage());
  EXPECT_EQ(back->acceptableStatusCodes(), serializer->acceptableStatusCodes());
}

}  // namespace
}  // namespace httpclient
