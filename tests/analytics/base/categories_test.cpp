/*
 * Checks the MD5, query string and UTF-32 helpers against fixed inputs with known answers. Digests
 * are compared both as hex text and as the signed integer made from their last eight bytes. One
 * query string is built and then parsed again, which holds escaping and unescaping to each other.
 * The UTF-32 case copies into a buffer too small for its text, to pin down where copying stops.
 */
#include <gtest/gtest.h>

#include "analytics/base/categories.h"

namespace analytics {
namespace {

platform::Data bytes(std::string_view s) { return platform::Data(s.begin(), s.end()); }

TEST(Categories, MD5SuiteAndFingerprints) {
  // The test suite of RFC 1321.
  struct Case {
    const char* text;
    const char* hex;
  };
  for (const Case& c : {Case{"", "d41d8cd98f00b204e9800998ecf8427e"}, Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
                        Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                        Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                        Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                        Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                             "d174ab98d277d9f5a5611c2c9f419d9f"},
                        Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                             "57edf4a22be3c955ac49da2e2107b67a"}}) {
    EXPECT_EQ(msr_MD5String(c.text), c.hex);
  }
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so there is no text to hash.
  EXPECT_EQ(msr_MD5String("\xC3\x28"), std::nullopt);
  // Bytes are read big-endian: 1 * 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ(msr_64LeastSignificantBits({1, 2, 3}), 66051);
  EXPECT_EQ(msr_64LeastSignificantBits({}), 0);
  EXPECT_EQ(msr_64LeastSignificantBits({0, 1, 2, 3, 4, 5, 6, 7}), 0x0001020304050607);
  EXPECT_EQ(msr_64LeastSignificantBits({9, 9, 0, 1, 2, 3, 4, 5, 6, 7}), 0x0001020304050607);
  // The digest of "abc" ends in d6963f7d28e17f72; its top bit is set, so the signed result is
  // negative.
  EXPECT_EQ(msr_64LSBMD5(bytes("abc")), static_cast<std::int64_t>(0xd6963f7d28e17f72ULL));
  EXPECT_LT(msr_64LSBMD5(bytes("abc")), 0);
  EXPECT_EQ(MSRInternalUserPropertyNameMap().size(), 10u);
  EXPECT_EQ(MSRInternalUserPropertyNameMap()["user_id"], platform::Value("_id"));
}

TEST(Categories, QueryStrings) {
  struct Case {
    const char* query;
    platform::Dictionary expected;
  };
  for (const Case& c : {Case{"a=1&b=&c&a=2", {{"a", "1"}, {"b", ""}, {"c", ""}}},
                        Case{"x=a%20b+c", {{"x", "a b c"}}},
                        Case{"bad=%zz&ok=1&half=%4", {{"bad", ""}, {"ok", "1"}, {"half", ""}}},
                        Case{"", {}}, Case{"&&", {}}}) {
    SCOPED_TRACE(c.query);
    auto got = msr_dictionaryWithHttpArgumentsString(c.query);
    EXPECT_EQ(got.size(), c.expected.size());
    for (const auto& [k, v] : c.expected) EXPECT_EQ(got[k], v) << k;
  }
  platform::Dictionary d = {{"k&=+", "v=1&w=2+3"}, {"n", 5}, {"s p", "ü/?"}};
  std::string q = msr_queryString(d);
  EXPECT_EQ(q, "k%26%3D%2B=v%3D1%26w%3D2%2B3&n=5&s%20p=%C3%BC/?");
  auto back = msr_dictionaryWithHttpArgumentsString(q);
  EXPECT_EQ(back["k&=+"], platform::Value("v=1&w=2+3"));
  EXPECT_EQ(back["s p"], platform::Value("ü/?"));
  EXPECT_EQ(msr_stringByUnescapingFromURLArgument("%FF"), std::nullopt);
}

TEST(Categories, UTF32) {
  EXPECT_EQ(msr_UTF32Length("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(msr_UTF32Length("aü"), 2u);
  std::uint8_t buf[8] = {};
  // Three code points need 12 bytes, so only two fit. U+1F600 is stored little-endian as 00 F6 01
  // 00.
  EXPECT_EQ(msr_getUTF32Bytes("a\xF0\x9F\x98\x80z", buf, sizeof buf), 8u);
  EXPECT_EQ(buf[0], 'a');
  EXPECT_EQ(buf[4], 0x00);
  EXPECT_EQ(buf[5], 0xF6);
  EXPECT_EQ(buf[6], 0x01);
}

}  // namespace
}  // namespace analytics
