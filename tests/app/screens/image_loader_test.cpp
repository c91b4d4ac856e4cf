// The image loader against the stand-in catalogue server's pictures: the shared byte cache, the picture
// service's size suffix, failures read again, addresses that are refused, requests for a picture on its
// way sharing its one read, and the newest request of a view winning.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/dispatch/run_loop.h"
#include "platform/graphics/image_codec.h"
#include "tests/app/screens/screens_fixture.h"
#include "tests/support/run_loop_wait.h"

using namespace app;

namespace {

using screenstest::ScreensTest;

class ImageLoaderTest : public ScreensTest {
 protected:
  // Fetches for a callback and waits for the answer.
  std::shared_ptr<platform::Image> fetch(const std::string& address, std::int64_t size) {
    bool answered = false;
    std::shared_ptr<platform::Image> result;
    app::ImageLoader::getImageWithImageUrl(address, size, 3, [&](std::shared_ptr<platform::Image> image) {
      EXPECT_TRUE(platform::isMainThread());
      result = std::move(image);
      answered = true;
    });
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return answered; }));
    return result;
  }

  std::shared_ptr<platform::ImageView> imageView(double height) {
    return platform::View::make<platform::ImageView>(platform::Rect(0, 0, height, height));
  }

  // Fills the view and waits until the completion changed its image.
  void fill(const std::shared_ptr<platform::ImageView>& view, const std::optional<std::string>& address,
            const std::optional<std::string>& fallback) {
    view->setImage(nullptr);
    app::ImageLoader::loadImageOrDefaultWithView(view, address, fallback);
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view->image() != nullptr; }));
  }

  std::string pathOf(const std::string& address) const { return address.substr(server.baseUrl().size()); }
};

TEST_F(ImageLoaderTest, SecondRequestIsAnsweredFromTheCache) {
  const std::string address = server.baseUrl() + "/files/cover.png";
  server.setFile("cover.png", catalogue::drawPicture("x", 30, false), "image/png");
  auto first = fetch(address, 100);
  auto second = fetch(address, 200);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size().width, 10);  // 30 pixels at scale 3
  EXPECT_EQ(served("/files/cover.png"), 1u);
  // Not a picture-service address: the size plays no part, one entry serves both.
  EXPECT_EQ(loader->cachedKeys(), std::vector<std::string>{address});
  auto bytes = app::ImageLoader::getImageDataWithImageUrl(address, 300);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(served("/files/cover.png"), 1u);
}

TEST_F(ImageLoaderTest, AJpegIsDecodedNoLargerThanItIsShown) {
  std::ifstream seed(std::string(PL_SOURCE_DIR) + "/fuzz/corpus/image_decode/rgb.jpg", std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(jpeg.empty());
  const std::string address = server.baseUrl() + "/files/cover.jpg";
  server.setFile("cover.jpg", jpeg, "image/jpeg");
  // 24 x 16 pixels shown in 8: the smallest eighth that covers 8 x 8 is a half.
  auto shown = fetch(address, 8);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pixelWidth(), 12);
  EXPECT_EQ(shown->pixelHeight(), 8);
  auto whole = fetch(address, 0);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->pixelWidth(), 24);
}

TEST_F(ImageLoaderTest, PictureServiceAddressesTakeTheSizeOfTheView) {
  const std::string address = cover(1001);
  auto view = imageView(44.5);
  fill(view, address, "default_cover");
  // 44.5 points on a screen of scale 3 asks for 132 pixels; the server drew that many.
  EXPECT_EQ(served(pathOf(address) + "=s132"), 1u);
  auto image = std::dynamic_pointer_cast<platform::Image>(view->image());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size().width, 44);
  EXPECT_NE(view->image(), platform::Assets::imageNamed("default_cover"));

  // The same address at size 0 is another entry with "=s0".
  ASSERT_TRUE(fetch(address, 0));
  EXPECT_EQ(served(pathOf(address) + "=s0"), 1u);
  auto keys = loader->cachedKeys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{address + "=s0", address + "=s132"}));
}

TEST_F(ImageLoaderTest, FailuresAreNotCachedAndReadAgain) {
  const std::string address = cover(1) + "x";  // the server answers 404
  EXPECT_FALSE(fetch(address, 10));
  EXPECT_FALSE(fetch(address, 10));
  EXPECT_EQ(served(pathOf(address) + "=s10"), 2u);
  EXPECT_TRUE(loader->cachedKeys().empty());
}

TEST_F(ImageLoaderTest, WhatIsNoPictureEndsInTheFallbackAsset) {
  // A PNG file this test wrote: a file address is never read, whatever it points to.
  const std::string file = (root_ / "local.png").string();
  std::ofstream(file, std::ios::binary) << catalogue::drawPicture("local", 20, false);
  struct Case {
    std::string name;
    std::string address;
    std::size_t requests;  // at the server
  };
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"malformed", "http://[::1", 0},
      {"file address", "file://" + file, 0},
      {"other scheme", "ftp://127.0.0.1/cover.png", 0},
      {"bytes that are no image", server.baseUrl() + "/pictures/notimage", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    auto view = imageView(60);
    fill(view, c.address, "default_cover");
    EXPECT_EQ(view->image(), platform::Assets::imageNamed("default_cover"));
    EXPECT_FALSE(fetch(c.address, 60));
    EXPECT_EQ(server.requests().size(), 2 * c.requests);
  }
  // Without a fallback the view is cleared.
  auto view = imageView(60);
  view->setImage(platform::Assets::imageNamed("male_1"));
  app::ImageLoader::loadImageOrDefaultWithView(view, "", std::nullopt);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view->image() == nullptr; }));
}

TEST_F(ImageLoaderTest, TheNewestRequestOfAViewWins) {
  // The first picture comes slowly (paced by the server), the second at once.
  std::string slow = catalogue::drawPicture("slow", 30, false);
  slow.append(64 * 1024, '\0');  // after the end of the picture: paces the answer, ignored by decoders
  server.setFile("slow.png", slow, "image/png");
  server.setFile("fast.png", catalogue::drawPicture("fast", 60, false), "image/png");
  auto view = imageView(60);
  app::ImageLoader::loadImageOrDefaultWithView(view, server.baseUrl() + "/slow/slow.png", std::nullopt);
  app::ImageLoader::loadImageOrDefaultWithView(view, server.baseUrl() + "/files/fast.png", std::nullopt);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return view->image() != nullptr; }));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return loader->cachedKeys().size() == 2; }));
  testsupport::runMainLoopUntil([] { return false; }, 0.2);  // the slow answer's delivery, if any
  auto image = std::dynamic_pointer_cast<platform::Image>(view->image());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->size().width, 20);  // the fast picture: 60 pixels at scale 3
}

TEST_F(ImageLoaderTest, RequestsForAPictureOnItsWayShareOneRead) {
  // The answer is paced by the server, so every request below comes while the first read is under way:
  // views of a list and the mini player showing the same cover, a callback, and the now-playing
  // artwork's byte request from another thread.
  std::string slow = catalogue::drawPicture("shared", 30, false);
  slow.append(64 * 1024, '\0');  // after the end of the picture: paces the answer, ignored by decoders
  server.setFile("shared.png", slow, "image/png");
  const std::string address = server.baseUrl() + "/slow/shared.png";
  std::vector<std::shared_ptr<platform::ImageView>> views;
  for (int i = 0; i < 3; ++i) {
    views.push_back(imageView(60));
    app::ImageLoader::loadImageOrDefaultWithView(views.back(), address, "default_cover");
  }
  std::shared_ptr<platform::Image> called;
  app::ImageLoader::getImageWithImageUrl(address, 300, 3, [&](std::shared_ptr<platform::Image> image) { called = image; });
  std::optional<platform::Data> bytes;
  std::thread artwork([&] { bytes = app::ImageLoader::getImageDataWithImageUrl(address, 300); });
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] {
    return called && std::all_of(views.begin(), views.end(), [](const auto& v) { return v->image() != nullptr; });
  }));
  artwork.join();
  EXPECT_EQ(served("/slow/shared.png"), 1u);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), slow.size());
  for (const auto& view : views) EXPECT_NE(view->image(), platform::Assets::imageNamed("default_cover"));
}

class LimitedImageLoaderTest : public ImageLoaderTest {
 protected:
  app::ImageLoaderConfig config() override {
    auto c = ImageLoaderTest::config();
    c.answerLimit = 4000;
    c.cacheLimit = 5000;
    return c;
  }
};

TEST_F(LimitedImageLoaderTest, LargeAnswersAreRefusedAndTheCacheDropsTheLeastRecentlyUsed) {
  std::string large = catalogue::drawPicture("large", 20, false);
  large.append(5000, '\0');
  server.setFile("large.png", large, "image/png");
  EXPECT_FALSE(app::ImageLoader::getImageDataWithImageUrl(server.baseUrl() + "/files/large.png", 0));

  const std::string a = server.baseUrl() + "/files/a.png", b = server.baseUrl() + "/files/b.png",
                    c = server.baseUrl() + "/files/c.png";
  for (const auto& name : {"a.png", "b.png", "c.png"}) {
    std::string bytes = catalogue::drawPicture(name, 10, false);
    bytes.resize(2000, '\0');
    server.setFile(name, bytes, "image/png");
  }
  ASSERT_TRUE(app::ImageLoader::getImageDataWithImageUrl(a, 0));
  ASSERT_TRUE(app::ImageLoader::getImageDataWithImageUrl(b, 0));
  ASSERT_TRUE(app::ImageLoader::getImageDataWithImageUrl(a, 0));  // a is now the most recent
  ASSERT_TRUE(app::ImageLoader::getImageDataWithImageUrl(c, 0));
  EXPECT_EQ(loader->cachedKeys(), (std::vector<std::string>{c, a}));
  EXPECT_LE(loader->cachedBytes(), 5000u);
}

TEST(ImageLoaderConfigTest, TheEnvironmentOverridesTheBundle) {
  const auto dir = std::filesystem::temp_directory_path() / ("pelloran-loader-config-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "CatalogueConfig.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>PictureServiceDomain</key><string>img.example</string><key>PictureDeadline</key><real>12</real>"
         "</dict></plist>";
  auto bundle = platform::Bundle::bundleWithPath(dir.string());
  ASSERT_TRUE(bundle);
  auto config = app::ImageLoaderConfig::load(*bundle);
  EXPECT_EQ(config.pictureServiceDomain, "img.example");
  EXPECT_EQ(config.deadline, 12);
  EXPECT_EQ(config.answerLimit, 8LL * 1024 * 1024);
  ::setenv(app::ImageLoaderConfig::kPictureDomainEnvironment, "other.example", 1);
  EXPECT_EQ(app::ImageLoaderConfig::load(*bundle).pictureServiceDomain, "other.example");
  ::unsetenv(app::ImageLoaderConfig::kPictureDomainEnvironment);
  std::filesystem::remove_all(dir);
}

}  // namespace
