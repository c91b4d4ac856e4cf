/*
 * Compares a rendered image with a stored PNG and leaves evidence on disk when they differ.
 * matchesSnapshot resolves the reference path, then either records the actual image as the new
 * reference or decodes the stored one and hands both to imagesMatch. That comparison paints a
 * difference bitmap as it counts, and saves it only on failure and only when given a path. All PNG
 * output goes through writePNGFile.
 */
#include "tests/support/snapshot.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/graphics/image_codec.h"

namespace testsupport {
namespace {

constexpr const char* kUpdateVariable = "PELLORAN_UPDATE_SNAPSHOTS";

std::filesystem::path resolve(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return p;
  return std::filesystem::path(PL_TESTS_DIR) / p;
}

// Compares the four bytes of a pixel separately, alpha included, and returns the largest gap:
// 0xFF102030 against 0xFF142030 gives 4.
int channelDifference(std::uint32_t a, std::uint32_t b) {
  int most = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
  }
  return most;
}

}  // namespace

bool writePNGFile(const platform::Image& image, const std::string& path) {
  const std::vector<std::uint8_t> png = platform::encodePNG(image);
  if (png.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // A stream that failed to open stays in a failed state, so this also reports an unwritable path.
  return static_cast<bool>(out);
}

::testing::AssertionResult imagesMatch(const platform::Image& actual, const platform::Image& expected,
                                       SnapshotTolerance tolerance, const std::string* diffPath) {
  // Checked first because the loop below reads both images with one set of coordinates.
  if (actual.pixelWidth() != expected.pixelWidth() || actual.pixelHeight() != expected.pixelHeight()) {
    return ::testing::AssertionFailure() << "size " << actual.pixelWidth() << "x" << actual.pixelHeight()
                                         << " differs from the expected " << expected.pixelWidth() << "x"
                                         << expected.pixelHeight();
  }
  const int w = actual.pixelWidth(), h = actual.pixelHeight();
  auto diff = platform::Bitmap::make(w, h);
  long differing = 0;
  int worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int d = channelDifference(actual.pixel(x, y), expected.pixel(x, y));
      worst = std::max(worst, d);
      // A difference equal to the tolerance still passes: with 3, a gap of 3 is accepted and 4 is
      // counted.
      if (d > tolerance.channel) {
        ++differing;
        diff->setPixel(x, y, 0xFFFF0000u);
      } else {
        // Bits 8 to 15 are squeezed into 0xC0 to 0xFF: 0x80 becomes 192 + 32 = 224, and 0xFF
        // becomes 255, so the shifts below never spill into a neighbouring channel.
        const std::uint32_t grey = 0xC0 + ((expected.pixel(x, y) >> 8) & 0xFF) / 4;
        diff->setPixel(x, y, 0xFF000000u | (grey << 16) | (grey << 8) | grey);
      }
    }
  }
  // The limit is inclusive: a fraction of 0.01 on a 100x50 image allows 50 pixels, and 0 allows
  // none.
  const double allowed = tolerance.differingPixels * w * h;
  if (differing <= allowed) return ::testing::AssertionSuccess();
  if (diffPath) {
    writePNGFile(platform::Image(diff, actual.scale()), *diffPath);
  }
  return ::testing::AssertionFailure() << differing << " of " << (long(w) * h) << " pixels differ by more than "
                                       << tolerance.channel << " (largest difference " << worst << ")";
}

::testing::AssertionResult matchesSnapshot(const platform::Image& actual, const std::string& referencePath,
                                           SnapshotTolerance tolerance) {
  const std::filesystem::path reference = resolve(referencePath);
  const char* update = std::getenv(kUpdateVariable);
  // Only the exact value 1 records; anything else, or no value, compares.
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(reference.parent_path());
    if (!writePNGFile(actual, reference.string())) {
      return ::testing::AssertionFailure() << "cannot write the reference " << reference;
    }
    return ::testing::AssertionSuccess();
  }
  // A file that cannot be opened leaves the bytes empty rather than failing here; the decode
  // result decides whether there is a usable reference.
  std::ifstream in(reference, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  platform::Error error;
  auto expected = platform::decodeImage(bytes, actual.scale(), &error);
  const std::string stem = reference.stem().string();
  const std::string actualPath = (std::filesystem::current_path() / (stem + ".actual.png")).string();
  const std::string diffPath = (std::filesystem::current_path() / (stem + ".diff.png")).string();
  if (!expected) {
    writePNGFile(actual, actualPath);
    return ::testing::AssertionFailure() << "no readable reference " << reference << " (" << error.description()
                                         << "); actual image written to " << actualPath << "; set "
                                         << kUpdateVariable << "=1 to record it";
  }
  ::testing::AssertionResult result = imagesMatch(actual, *expected, tolerance, &diffPath);
  // For a pixel mismatch imagesMatch has already written the difference image, so only the actual
  // one remains to be saved.
  if (!result) {
    writePNGFile(actual, actualPath);
    return ::testing::AssertionFailure() << "snapshot " << reference << ": " << result.message() << "; actual "
                                         << actualPath << ", difference " << diffPath;
  }
  return result;
}

}  // namespace testsupport
