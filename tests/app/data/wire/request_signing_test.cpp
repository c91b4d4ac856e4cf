/*
 * Checks the request checksum, an MD5 in lower-case hex over the query text followed directly by
 * the key.
 */
#include "app/data/wire/request_signing.h"

#include <gtest/gtest.h>

#include <string>

#include "app/data/wire/app_config.h"

using namespace app;

namespace {

TEST(RequestSigning, IsTheLowerCaseMd5OfQueryThenKey) {
  EXPECT_EQ(requestChecksum("", ""), "d41d8cd98f00b204e9800998ecf8427e");
  // The key follows the query with nothing between them.
  EXPECT_EQ(requestChecksum("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
  // Joining without a separator means that only the combined text counts: both calls hash "abc".
  EXPECT_EQ(requestChecksum("ab", "c"), requestChecksum("a", "bc"));
}

// Reordered items or a space written differently give another checksum, so the text that is signed
// must be exactly the text that is sent.
TEST(RequestSigning, DependsOnTheExactQueryText) {
  const std::string key = AppConfig::kDefaultSigningKey;
  const std::string query = "limit=40&offset=0&timestamp=1700000000000&user=2147484648";
  EXPECT_NE(requestChecksum(query, key), requestChecksum("offset=0&limit=40&timestamp=1700000000000&user=2147484648", key));
  EXPECT_NE(requestChecksum("query=a%20b", key), requestChecksum("query=a+b", key));
  EXPECT_NE(requestChecksum(query, key), requestChecksum(query, "another key"));
}

}  // namespace
