// Profile-image address options: recognising the provider's image hosts, reading and rewriting the
// current "=" form and the legacy path form (including "public" addresses), caps and merging.

#include <gtest/gtest.h>

#include <limits>

#include "signin/records/profile_image_url.h"

namespace signin {
namespace {

// Compares the address functions' results with tables of expected texts, from recognising a host
// to reading, merging and removing options in both address forms. The functions take an address
// and answer a new one or a value, so the rows do not depend on each other. The exception is the
// host pattern, which is shared state that the first test changes and puts back. This helper takes
// the parsed address without checking it, so a text that does not parse must not be passed to it.
platform::URL url(const std::string& text) { return *platform::URL::URLWithString(text); }

TEST(ProfileImageURL, RecognisedHosts) {
  struct Row {
    const char* address;
    bool image;
  };
  // Scheme, host and sometimes path decide: an address without a scheme passes but ftp does not,
  // the staging host counts only under "/image/", and a host name that merely appears in the path
  // counts for nothing.
  for (const Row& row : {Row{"https://lh3.pelloranusercontent.example/a/photo.jpg", true},
                         Row{"//lh5-tt.zuderu.example/abc=s96-c", true}, Row{"http://ci4.zuderu.example/x", true},
                         Row{"https://lh-staging.pelloranusercontent.example/image/x", true},
                         Row{"https://lh-staging.pelloranusercontent.example/other/x", false},
                         Row{"https://lh7.pelloranusercontent.example/a", false},
                         Row{"https://example.org/lh3.pelloranusercontent.example/a", false},
                         Row{"ftp://lh3.pelloranusercontent.example/a", false}}) {
    EXPECT_EQ(isPIUUrl(url(row.address)), row.image) << row.address;
  }
  setPIUHostPattern("(");
  EXPECT_FALSE(isPIUUrl(url("https://lh3.pelloranusercontent.example/a"))) << "a pattern that does not build";
  // The pattern outlives this test, so it is reset here; left broken, it would make later host
  // checks answer false.
  setPIUHostPattern(std::nullopt);
}

TEST(ProfileImageURL, CurrentFormOptions) {
  const std::string base = "https://lh3.pelloranusercontent.example/a-b_cd";
  struct Row {
    std::optional<platform::URL> result;
    std::string expected;
  };
  // Sizes are rounded up and capped at 3200 for each side alone: 100.2 becomes 101, and 10 by 9000
  // becomes w10-h3200. Merging puts new options first and drops an old one of the same kind, so
  // "s50" replaces "s96" but keeps "c", while "w100" leaves both. Passing true discards the old
  // options, and with no new ones the "=" goes too.
  const Row rows[] = {
      {PIUURLRequestingMaxSize(url(base + "=s96-c"), 200), base + "=s200"},
      {PIUURLRequestingMaxSize(url(base), 48.5), base + "=s49"},
      {PIUURLRequestingMaxSize(url(base), 5000), base + "=s3200"},
      {PIUURLWithArguments(url(base + "=s96-c"), {"w100"}, false), base + "=w100-s96-c"},
      {PIUURLWithArguments(url(base + "=s96-c"), {"s50"}, false), base + "=s50-c"},
      {PIUURLWithArguments(url(base + "=s96-c"), {}, true), base},
      {PIUURLRequestingDimensions(url(base), {100.2, 50}), base + "=w101-h50"},
      {PIUURLRequestingExactDimensions(url(base), {10, 20}), base + "=w10-h20-n"},
      {PIUURLRequestingSmartCropToMaxSize(url(base), 64), base + "=s64-p"},
      {PIUURLRequestingSmartCropToDimensions(url(base), {10, 20}), base + "=w10-h20-p-nu"},
      {PIUURLRequestingCenteredCropToDimensions(url(base), {10, 9000}), base + "=w10-h3200-c-nu"},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(row.result) << row.expected;
    EXPECT_EQ(row.result->absoluteString(), row.expected);
  }
  auto size = maximumPIUImageSize(url(base + "=s96-w80"));
  // "s96" bounds both sides and "w80" then narrows the width, which gives 80 by 96. Without
  // options, the largest double stands for no bound.
  EXPECT_EQ(size.width, 80);
  EXPECT_EQ(size.height, 96);
  size = maximumPIUImageSize(url(base));
  EXPECT_EQ(size.width, std::numeric_limits<double>::max());
  EXPECT_EQ(size.height, std::numeric_limits<double>::max());
  EXPECT_EQ(PIUArgumentsArray(url(base + "=s96-c")), (std::vector<std::string>{"s96", "c"}));
  // The option's name is the letters before its number; a text that starts with a digit has none.
  EXPECT_EQ(PIUOptionsFromString("nu12"), "nu");
  EXPECT_FALSE(PIUOptionsFromString("12"));
}

TEST(ProfileImageURL, LegacyFormIncludingPublicAddresses) {
  const std::string host = "https://lh3.pelloranusercontent.example";
  struct Row {
    std::string path;
    int count;
    std::optional<std::string> options;
    std::string withS64;   // after requesting max size 64
    std::string stripped;  // without options
  };
  // The leading "/" counts as one component and a leading "image" or "public" as none, so the
  // first row has 7. Six is ambiguous and the trailing slash settles it: ".../ccc/s96/" ends in
  // options, ".../ccc/photo.jpg" in a file name.
  const Row rows[] = {
      {"/-id/AAA/BBB/ccc/s96-c/photo.jpg", 7, "s96-c", "/-id/AAA/BBB/ccc/s64/photo.jpg", "/-id/AAA/BBB/ccc/photo.jpg"},
      {"/-id/AAA/BBB/ccc/photo.jpg", 6, std::nullopt, "/-id/AAA/BBB/ccc/s64/photo.jpg", "/-id/AAA/BBB/ccc/photo.jpg"},
      {"/-id/AAA/BBB/ccc/s96/", 6, "s96", "/-id/AAA/BBB/ccc/s64/", "/-id/AAA/BBB/ccc/"},
      {"/-id/AAA/BBB/ccc/", 5, std::nullopt, "/-id/AAA/BBB/ccc/s64/", "/-id/AAA/BBB/ccc/"},
      {"/image/-id/AAA/BBB/ccc/s96-c/photo.jpg", 7, "s96-c", "/image/-id/AAA/BBB/ccc/s64/photo.jpg",
       "/image/-id/AAA/BBB/ccc/photo.jpg"},
      // "public" counts like "image" for reading and writing too, so the options segment is the right one.
      {"/public/-id/AAA/BBB/ccc/s96-c/photo.jpg", 7, "s96-c", "/public/-id/AAA/BBB/ccc/s64/photo.jpg",
       "/public/-id/AAA/BBB/ccc/photo.jpg"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const platform::URL address = url(host + row.path);
    EXPECT_EQ(numberOfPathComponentsInLegacyPIUURL(address), row.count);
    EXPECT_TRUE(isLegacyPIUURL(address));
    // True for seven components only: the row ending in "s96/" answers false here, although its
    // options are read on the next line.
    EXPECT_EQ(isLegacyPIUURLWithArguments(address), row.count == 7);
    EXPECT_EQ(PIUArgumentsString(address), row.options);
    // The requested size replaces the whole options segment, so "s96-c" becomes "s64" without the
    // "c". Where there is no such segment, one is put in before the file name.
    auto rewritten = PIUURLRequestingMaxSize(address, 64);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->absoluteString(), host + row.withS64);
    EXPECT_EQ(URLByRemovingPIUInfo(address).absoluteString(), host + row.stripped);
  }
  EXPECT_FALSE(isLegacyPIUURL(url(host + "/a/b")));
  // An address that is not in the legacy form gives no result, rather than one with options in the
  // wrong place.
  EXPECT_FALSE(PIULegacyURLWithArgumentsString(url(host + "/a/b"), "s1"));
  EXPECT_EQ(URLByAppendingTrailingSlash(url(host + "/a")).absoluteString(), host + "/a/");
  EXPECT_EQ(URLByAppendingTrailingSlash(url(host + "/a/")).absoluteString(), host + "/a/");
}

}  // namespace
}  // namespace signin
