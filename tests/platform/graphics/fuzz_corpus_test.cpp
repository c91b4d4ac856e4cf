// Replays the fuzz targets' seed corpora through the same calls the targets make, so a seed that starts
// failing shows up in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/graphics/html_import.h"
#include "platform/graphics/image_codec.h"
#include "platform/graphics/text_layout.h"

namespace platform {
namespace {

std::vector<std::filesystem::path> seeds(const std::string& target) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(PL_FUZZ_CORPUS) / target)) {
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::uint8_t> readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzSeeds, ImageDecodeCorpus) {
  // Seeds named here are the refused ones; every other seed is a valid picture.
  const std::set<std::string> refused = {"claim_8192.jpg", "huge_header.png", "tiny_claim.png", "truncated.png"};
  const auto files = seeds("image_decode");
  ASSERT_GE(files.size(), 10u);
  for (const auto& file : files) {
    const auto bytes = readAll(file);
    Error error;
    auto image = decodeImage(bytes, 2.0, &error);
    if (refused.count(file.filename().string())) {
      EXPECT_FALSE(image) << file;
      EXPECT_EQ(kImageErrorDomain, error.domain) << file;
    } else {
      ASSERT_TRUE(image) << file << ": " << error.description();
      EXPECT_FALSE(encodePNG(*image->tinted(Color::systemBlue())).empty()) << file;
      EXPECT_TRUE(image->redrawn(Size{8, 8}, 1)) << file;
    }
  }
}

TEST(FuzzSeeds, HTMLImportCorpus) {
  const auto files = seeds("html_import");
  ASSERT_GE(files.size(), 3u);
  for (const auto& file : files) {
    const auto bytes = readAll(file);
    Error error;
    auto text = importHTML(std::string(bytes.begin(), bytes.end()), Font::systemFont(13), &error);
    ASSERT_TRUE(text) << file << ": " << error.description();
    EXPECT_FALSE(text->empty()) << file;
    EXPECT_GT(boundingRect(*text, Size{300, 1e9}, StringDrawingOptions::UsesLineFragmentOrigin).size.height, 0) << file;
  }
}

}  // namespace
}  // namespace platform
