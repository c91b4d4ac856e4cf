// Generated pictures: covers and portraits as PNG files at their natural size or the size the picture
// service's suffix asks for, bytes that are no image, and 404 for anything else.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <string>

#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"

namespace catalogue {
namespace {

// Width and height from the PNG's header chunk.
std::pair<std::uint32_t, std::uint32_t> pngSize(const std::string& bytes) {
  auto word = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) return {0, 0};
  return {word(16), word(20)};
}

TEST(PicturesTest, CoversAndPortraitsAtTheirSizes) {
  CatalogueServer server;
  server.start();
  httplib::Client client(server.baseUrl());
  struct Case {
    std::string path;
    int status;
    std::uint32_t side;  // 0: no picture
  };
  const std::vector<Case> cases = {
      {"/pictures/covers/1001.png", 200, kPictureNaturalPixels},
      {"/pictures/covers/1001.png=s132", 200, 132},
      {"/pictures/covers/1001.png=s0", 200, kPictureNaturalPixels},
      {"/pictures/covers/1001.png=s99999", 200, kPictureLargestPixels},
      {"/pictures/people/Jane%20Austen.png=s60", 200, 60},
      {"/pictures/covers/10x1.png", 404, 0},
      {"/pictures/covers/1001.png=sx", 404, 0},
      {"/pictures/people/..%2F..%2Fetc.png", 404, 0},
      {"/pictures/other/1.png", 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = client.Get(c.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.side) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), "image/png");
      EXPECT_EQ(pngSize(answer->body), std::make_pair(c.side, c.side));
    }
  }
  auto notImage = client.Get("/pictures/notimage");
  ASSERT_TRUE(notImage);
  EXPECT_EQ(notImage->status, 200);
  EXPECT_EQ(notImage->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(pngSize(notImage->body), std::make_pair(0u, 0u));
  // Every picture request is in the log, with its suffix.
  std::size_t logged = 0;
  for (const auto& r : server.requests()) logged += r.path == "/pictures/covers/1001.png=s132" ? 1 : 0;
  EXPECT_EQ(logged, 1u);
  // The same seed draws the same picture.
  EXPECT_EQ(drawPicture("a", 10, true), drawPicture("a", 10, true));
  EXPECT_NE(drawPicture("a", 10, true), drawPicture("b", 10, true));
  server.stop();
}

TEST(PicturesTest, TheCatalogueCanPointItsPicturesHere) {
  Catalogue books = sampleCatalogue();
  pointPicturesAt(books, "http://127.0.0.1:8480");
  ASSERT_FALSE(books.books.empty());
  EXPECT_EQ(books.books[0].coverUrl, "http://127.0.0.1:8480/pictures/covers/" + std::to_string(books.books[0].id) + ".png");
  for (const auto& person : books.authors) {
    if (!person.image.empty()) {
      EXPECT_EQ(person.image, portraitAddress("http://127.0.0.1:8480", person.name));
    }
  }
  EXPECT_EQ(portraitAddress("http://h", "H. G. Wells"), "http://h/pictures/people/H.%20G.%20Wells.png");
}

}  // namespace
}  // namespace catalogue
