/*
 * Checks the image cache's byte accounting, its purge order and its keys, mostly by adding small
 * blank pictures and comparing memoryUsage with hand-computed totals. A picture costs four bytes
 * per pixel, so the sizes are chosen to make the sums easy to follow. Lookups are not neutral
 * here: they refresh an entry's place in the purge order, so where a test performs them matters.
 */
#include "net/httpclient_image/image_cache.h"

#include <gtest/gtest.h>

#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"

namespace httpclient {
namespace {

// An image of `w` x `h` pixels at the scale.
std::shared_ptr<platform::Image> picture(int w, int h, double scale = 1) {
  return std::make_shared<platform::Image>(platform::Bitmap::make(w, h), scale);
}

platform::URLRequest requestFor(const std::string& url) { return platform::URLRequest(platform::URL::URLWithString(url)); }

TEST(AutoPurgingImageCache, CostIsFourBytesPerPixelAtTheImageScale) {
  HCCachedImage entry(picture(200, 200, 2), "a");
  EXPECT_EQ(entry.image()->size().width, 100);
  // The size is 100 x 100 points at scale 2, so the cost is (100 * 2) * (100 * 2) * 4 = 160000
  // bytes; leaving out the scale would give 40000.
  EXPECT_EQ(entry.totalBytes(), 160000u);
  EXPECT_NE(entry.description().find("Idenfitier: a  lastAccessDate: "), std::string::npos);

  HCAutoPurgingImageCache cache;
  // The defaults are 100 MiB of capacity and 60 MiB kept after a purge.
  EXPECT_EQ(cache.memoryCapacity(), 104857600u);
  EXPECT_EQ(cache.preferredMemoryUsageAfterPurge(), 62914560u);
  EXPECT_EQ(cache.queueLabel().rfind("com.httpclient.autopurgingimagecache-", 0), 0u);
  cache.addImage(picture(200, 200, 2), "a");
  EXPECT_EQ(cache.memoryUsage(), 160000u);
  // Re-adding replaces the entry and counts only the new cost.
  cache.addImage(picture(10, 10), "a");
  // 10 * 10 * 4 = 400. If the replaced entry's cost were not subtracted, this would read 160400.
  EXPECT_EQ(cache.memoryUsage(), 400u);
  EXPECT_EQ(cache.imageWithIdentifier("a")->pixelWidth(), 10);
}

// Capacity 400 bytes, 240 kept after a purge; every picture is 5 x 5 pixels (100 bytes).
TEST(AutoPurgingImageCache, PurgeTable) {
  struct Case {
    const char* name;
    int adds;         // pictures "0".."n-1", in order
    int lookedUp;     // looked up after all adds but the last (-1: none)
    std::vector<std::string> kept;
    std::uint64_t usage;
  };
  // The fifth picture brings usage to 500, over 400, so at least 500 - 240 = 260 bytes must go.
  // Whole pictures are dropped, hence three of them, leaving 200.
  const std::vector<Case> cases = {
      {"exactly at capacity purges nothing", 4, -1, {"0", "1", "2", "3"}, 400},
      {"one over frees the oldest until usage - preferred is freed", 5, -1, {"3", "4"}, 200},
      {"a looked-up picture outlives older untouched ones", 5, 0, {"0", "4"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCAutoPurgingImageCache cache(400, 240);
    for (int i = 0; i < c.adds; ++i) {
      // The lookup has to come just before the last add, since that add triggers the purge. With
      // "0" refreshed, the oldest three are "1", "2" and "3".
      if (i == c.adds - 1 && c.lookedUp >= 0) {
        ASSERT_TRUE(cache.imageWithIdentifier(std::to_string(c.lookedUp)));
      }
      cache.addImage(picture(5, 5), std::to_string(i));
    }
    // Usage is read before the lookups below, which only find out which pictures survived.
    EXPECT_EQ(cache.memoryUsage(), c.usage);
    std::vector<std::string> kept;
    for (int i = 0; i < c.adds; ++i) {
      if (cache.imageWithIdentifier(std::to_string(i))) kept.push_back(std::to_string(i));
    }
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(AutoPurgingImageCache, RemovalClearingAndTheMemoryWarning) {
  HCAutoPurgingImageCache cache;
  EXPECT_FALSE(cache.removeAllImages());
  EXPECT_FALSE(cache.removeImageWithIdentifier("none"));
  cache.addImage(picture(4, 4), "a");
  cache.addImage(picture(4, 4), "b");
  EXPECT_TRUE(cache.removeImageWithIdentifier("a"));
  EXPECT_EQ(cache.memoryUsage(), 64u);
  EXPECT_EQ(cache.imageWithIdentifier("a"), nullptr);

  cache.addImage(picture(4, 4), "c");
  // "b" and "c" are still cached at this point, 128 bytes in all, so the zero below can only come
  // from the notification.
  platform::NotificationCenter::defaultCenter().post(platform::kApplicationDidReceiveMemoryWarningNotification);
  EXPECT_EQ(cache.memoryUsage(), 0u);
  EXPECT_EQ(cache.imageWithIdentifier("b"), nullptr);
  EXPECT_EQ(cache.imageWithIdentifier("c"), nullptr);
  EXPECT_FALSE(cache.removeAllImages());
}

TEST(AutoPurgingImageCache, RequestKeysAreTheURLFollowedByTheIdentifier) {
  const auto request = requestFor("https://covers.example/1.png?size=2");
  EXPECT_EQ(HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(request, "x"), "https://covers.example/1.png?size=2x");
  EXPECT_EQ(HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(request, std::nullopt),
            "https://covers.example/1.png?size=2");
  HCAutoPurgingImageCache cache;
  EXPECT_TRUE(cache.shouldCacheImage(picture(1, 1), request, std::nullopt));
  cache.addImage(picture(2, 2), request, "x");
  EXPECT_TRUE(cache.imageWithIdentifier("https://covers.example/1.png?size=2x"));
  // The identifier is part of the key, so a picture stored under "x" is not found without it.
  EXPECT_EQ(cache.imageforRequest(request, std::nullopt), nullptr);
  EXPECT_TRUE(cache.imageforRequest(request, "x"));
  EXPECT_TRUE(cache.removeImageforRequest(request, "x"));
  EXPECT_EQ(cache.memoryUsage(), 0u);
}

TEST(AutoPurgingImageCache, ConcurrentAddsAndLookupsKeepTheCountRight) {
  // Four threads with 20 keys each could hold 80 * 100 = 8000 bytes, twice the capacity, so purges
  // run amid the adds. Each key is added ten times, which mixes in replacements too.
  HCAutoPurgingImageCache cache(4000, 2000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i % 20);
        cache.addImage(picture(5, 5), key);
        (void)cache.imageWithIdentifier(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::uint64_t counted = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 20; ++i) {
      if (cache.imageWithIdentifier(std::to_string(t) + "-" + std::to_string(i))) counted += 100;
    }
  }
  // The surviving pictures, at 100 bytes each, must add up to the reported usage; a lost or
  // doubled update in any thread would make the two differ.
  EXPECT_EQ(cache.memoryUsage(), counted);
  EXPECT_LE(cache.memoryUsage(), 4000u);
}

}  // namespace
}  // namespace httpclient
