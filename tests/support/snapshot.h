// Snapshot comparison for rendered images: an image is compared with a reference PNG beside the test,
// channel by channel with a tolerance, allowing a bounded number of differing pixels. On a mismatch the
// actual image and a difference image (differing pixels red over a faded copy) are written to the
// current directory and named in the failure message. With PELLORAN_UPDATE_SNAPSHOTS=1 the reference is
// (re)written from the actual image and the comparison passes.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/graphics/image.h"

namespace testsupport {

struct SnapshotTolerance {
  int channel = 3;             // largest allowed difference of one channel (0...255)
  double differingPixels = 0;  // fraction of pixels (0...1) allowed to differ beyond `channel`
};

// `referencePath` is absolute, or relative to the repository's tests/ folder.
::testing::AssertionResult matchesSnapshot(const platform::Image& actual, const std::string& referencePath,
                                           SnapshotTolerance tolerance = {});

// The pixel-by-pixel comparison itself (sizes must match), for images already in memory.
::testing::AssertionResult imagesMatch(const platform::Image& actual, const platform::Image& expected,
                                       SnapshotTolerance tolerance = {}, const std::string* diffPath = nullptr);

// Writes the image as PNG; false when it cannot.
bool writePNGFile(const platform::Image& image, const std::string& path);

}  // namespace testsupport
