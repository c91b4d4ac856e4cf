// The receipt read by byte patterns: entries and their fields, broken and truncated fields, the dedupe
// ID against an independent MD5, receipt dates, and the original-application-version check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "analytics/engine/iap_receipt.h"
#include "tests/analytics/bundle/monitor_capture.h"
#include "tests/analytics/engine/receipt_builder.h"

namespace analytics::enginetest {
namespace {

using B = ReceiptBuilder;

// Searches a batch the caller has already taken from the sink, so several codes can be checked
// against the same batch, as the flag cases below do with 39025 and 39028.
bool hasCode(const std::vector<test::MonitorLine>& lines, std::int64_t code) {
  for (const auto& l : lines) {
    if (l.code == code) return true;
  }
  return false;
}

TEST(ReceiptParseTest, EntriesCarryEveryFieldInReceiptOrder) {
  B b;
  // The last argument comes back as the entry's purchase type, 1 here. No free-trial flag or web
  // order ID is given, so the parser must report false and unset rather than carry anything over
  // from the second entry.
  b.purchase("coins", "100", "100", "2024-05-01T10:00:00Z", 1);
  b.entry()
      .text(B::ProductID, "monthly")
      .text(B::TransactionID, "201")
      .text(B::OriginalTransactionID, "200")
      .ascii(B::ExpirationDate, "2024-06-01T10:00:00Z")
      .integer(B::FreeTrial, {1})
      .integer(B::IntroductoryOffer, {1})
      .integer(B::PurchaseType, {3})
      .integer(B::WebOrderLineItemID, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A})  // 9 bytes: last 8 read
      .ascii(B::PurchaseDate, "2024-05-02T10:00:00Z")
      .ascii(B::OriginalPurchaseDate, "2024-04-02T10:00:00Z")
      .ascii(B::CancellationDate, "2024-05-03T10:00:00Z");
  auto items = MSRParseReceiptPurchaseItems(b.build());
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  const auto& first = (*items)[0];
  EXPECT_EQ(first.productID, "coins");
  EXPECT_EQ(first.transactionID, "100");
  EXPECT_EQ(first.purchaseType, 1);
  EXPECT_FALSE(first.isFreeTrial());
  EXPECT_FALSE(first.webOrderLineItemID);
  const auto& second = (*items)[1];
  EXPECT_EQ(second.productID, "monthly");
  EXPECT_EQ(second.transactionID, "201");
  EXPECT_EQ(second.originalTransactionID, "200");
  EXPECT_EQ(second.subscriptionExpirationDateIA5String, "2024-06-01T10:00:00Z");
  EXPECT_TRUE(second.isFreeTrial());
  EXPECT_TRUE(second.isIntroductoryOffer());
  EXPECT_EQ(second.purchaseType, 3);
  // The leading 0x01 of the nine bytes falls outside the eight that are read. What remains is
  // seven zero bytes and 0x2A, which is 42.
  EXPECT_EQ(second.webOrderLineItemID, 42u);
  EXPECT_EQ(second.purchaseDateIA5String, "2024-05-02T10:00:00Z");
  EXPECT_EQ(second.originalPurchaseDateIA5String, "2024-04-02T10:00:00Z");
  EXPECT_EQ(second.cancellationDateIA5String, "2024-05-03T10:00:00Z");
}

TEST(ReceiptParseTest, BrokenFieldsAreLoggedOrIgnoredNeverReadPastTheEnd) {
  test::MonitorCapture capture;
  {
    // Odd flag values: logged, left NO. A type of two bytes counts as found and is ignored, so the later
    // well-formed type of the same entry is not taken either. A zero web order ID stays unset.
    B b;
    b.entry()
        .text(B::ProductID, "p")
        .integer(B::FreeTrial, {2})
        .integer(B::IntroductoryOffer, {5})
        .integer(B::PurchaseType, {0, 1})
        .integer(B::PurchaseType, {1})
        .integer(B::WebOrderLineItemID, {0, 0});
    auto items = MSRParseReceiptPurchaseItems(b.build());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    // The flag was written as 2. A parser that took any non-zero byte as true would fail here, and
    // 5 does the same job for the introductory offer.
    EXPECT_FALSE((*items)[0].isFreeTrial());
    EXPECT_FALSE((*items)[0].isIntroductoryOffer());
    EXPECT_FALSE((*items)[0].purchaseType);
    EXPECT_FALSE((*items)[0].webOrderLineItemID);
    auto lines = capture.sink->take();
    EXPECT_TRUE(hasCode(lines, 39025));
    EXPECT_TRUE(hasCode(lines, 39028));
  }
  {
    // A value whose length runs past the end: no value, and each cut-off prefix parses safely.
    B b;
    b.entry().text(B::ProductID, "p").text(B::TransactionID, "12345");
    auto bytes = b.build();
    // The transaction ID was written last, so the cut falls in its value: five characters are
    // declared and fewer remain. The product ID before it is still whole, which is why the entry
    // survives without its transaction ID.
    bytes.resize(bytes.size() - 2);
    auto items = MSRParseReceiptPurchaseItems(bytes);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].productID, "p");
    EXPECT_FALSE((*items)[0].transactionID);
    // The results are thrown away because the point is that parsing returns at every cut,
    // including cuts inside a tag or a length. The loop starts at 1 since empty input has its own
    // answer, checked at the end of the test.
    for (std::size_t n = 1; n < bytes.size(); ++n) {
      (void)MSRParseReceiptPurchaseItems(platform::Data(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    }
  }
  {
    // A length of 128 or more is logged and still used when it lies within the bytes.
    B b;
    // 130 is above 127, the largest length that DER's one-byte short form can express.
    b.entry().text(B::ProductID, std::string(130, 'x'));
    (void)capture.sink->take();
    auto items = MSRParseReceiptPurchaseItems(b.build());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].productID, std::string(130, 'x'));
    EXPECT_TRUE(hasCode(capture.sink->take(), 39027));
  }
  {
    // Fields before any entry are not read; an entry without a product is dropped when the next begins.
    B b;
    b.text(B::ProductID, "stray").entry().text(B::TransactionID, "1").entry().text(B::ProductID, "kept");
    auto items = MSRParseReceiptPurchaseItems(b.build());
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0].productID, "kept");
  }
  // Empty input gives no list at all, which is different from a list without entries. Callers have
  // to test the optional before using the items.
  EXPECT_FALSE(MSRParseReceiptPurchaseItems({}));
}

TEST(ReceiptParseTest, PatternMatchBounds) {
  const std::vector<std::uint8_t> fixed = {0x01, 0x02};
  // A trailing 0xFF in the pattern does not match a literal byte. It takes the byte at that place
  // as a length and makes the match return that many following bytes.
  const std::vector<std::uint8_t> captured = {0x01, 0xFF};
  struct Case {
    const char* name;
    platform::Data bytes;
    std::int64_t position;
    std::vector<std::uint8_t> pattern;
    // An engaged but empty value means the fixed pattern matched with nothing to capture, while
    // nullopt means no match. The two must not be confused when checking a result.
    std::optional<platform::Data> expected;
  };
  // With the captured pattern, 01 02 0A 0B 0C reads 02 as the length and returns 0A 0B, leaving 0C
  // alone. In 01 03 0A 0B the length asks for three bytes and two are left, so there is no match.
  // A length of zero is also no match, not an empty value.
  const std::vector<Case> cases = {
      {"fixed bytes match with bytes after", {0x01, 0x02, 0x09}, 0, fixed, platform::Data{}},
      {"the pattern must end before the last byte", {0x01, 0x02}, 0, fixed, std::nullopt},
      {"negative position", {0x01, 0x02, 0x09}, -1, fixed, std::nullopt},
      {"other byte", {0x01, 0x03, 0x09}, 0, fixed, std::nullopt},
      {"captured length takes the value", {0x01, 0x02, 0xA, 0xB, 0xC}, 0, captured, platform::Data{0xA, 0xB}},
      {"value exactly to the end", {0x01, 0x02, 0xA, 0xB}, 0, captured, platform::Data{0xA, 0xB}},
      {"value past the end", {0x01, 0x03, 0xA, 0xB}, 0, captured, std::nullopt},
      {"zero length", {0x01, 0x00, 0xA}, 0, captured, std::nullopt},
      {"empty pattern", {0x01, 0x02, 0x03}, 0, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MSRReceiptMatchPattern(c.bytes, c.position, c.pattern), c.expected) << c.name;
  }
}

TEST(ReceiptParseTest, DedupeIDIsTheDigestsLastEightBytes) {
  auto independent = [](const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::uint64_t v = 0;
    // Folds digest bytes 8 to 15 with the most significant first. An MD5 digest has 16 bytes, so
    // this is its second half, and the cast below makes the ID negative when the top bit is set.
    for (int i = 8; i < 16; ++i) v = (v << 8) | digest[i];
    return static_cast<std::int64_t>(v);
  };
  EXPECT_EQ(MSRPurchaseDedupeID("1000", std::nullopt, "coins"), independent("1000coins"));
  // The web order ID goes between the two strings as decimal text, with no separators. When it is
  // missing nothing takes its place, as the line above shows.
  EXPECT_EQ(MSRPurchaseDedupeID("1000", 42u, "monthly"), independent("100042monthly"));
  // An empty transaction ID or an empty product ID gives -1 instead of a digest of the remaining
  // parts.
  EXPECT_EQ(MSRPurchaseDedupeID("", 42u, "monthly"), -1);
  EXPECT_EQ(MSRPurchaseDedupeID("1000", std::nullopt, ""), -1);
}

TEST(ReceiptParseTest, ReceiptDates) {
  EXPECT_EQ(MSRParseReceiptDate("2024-05-01T10:00:00Z"), 1714557600);
  // 12:00 at two hours ahead of UTC is 10:00 UTC, and 08:30 at an hour and a half behind is also
  // 10:00 UTC. The offset is accepted with or without its colon.
  EXPECT_EQ(MSRParseReceiptDate("2024-05-01T12:00:00+02:00"), 1714557600);
  EXPECT_EQ(MSRParseReceiptDate("2024-05-01T08:30:00-0130"), 1714557600);
  // The rejected forms include a space in place of the T, a month of 13 and a time without any
  // zone. None of them may fall back to a guessed date.
  for (const char* bad : {"", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z", "2024-05-01T10:00:00", "yesterday"}) {
    EXPECT_FALSE(MSRParseReceiptDate(bad)) << bad;
  }
}

TEST(ReceiptParseTest, OriginalVersionCheck) {
  test::MonitorCapture capture;
  struct Case {
    const char* name;
    // A missing file and an empty one are separate inputs: nullopt must log 39002, empty data
    // 39004.
    std::optional<platform::Data> receipt;
    bool expected;
    std::int64_t code;  // a line that must be logged, 0 for none
  };
  B wrongLength;
  // The octet string holds four bytes: the tag 0C, a length claiming 5, and the two characters.
  // The outer length still bounds the text to "17", so the comparison succeeds although the inner
  // length is wrong.
  wrongLength.raw({0x30, 0x00, 0x02, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, 0x04, 0x0C, 0x05, '1', '7'});
  const std::vector<Case> cases = {
      {"same version", B().purchase("p", "1", "1", "2024-05-01T10:00:00Z", 1).originalVersion("17").build(), true, 0},
      {"other version", B().originalVersion("16").build(), false, 0},
      {"wrong tag still compared", B().originalVersion("17", 0x0D).build(), true, 39007},
      {"wrong inner length still compared", wrongLength.build(), true, 39008},
      {"too short", B().originalVersion("").build(), false, 39006},
      {"no attribute", B().purchase("p", "1", "1", "2024-05-01T10:00:00Z", 1).build(), false, 39006},
      {"no file", std::nullopt, false, 39002},
      {"empty file", platform::Data{}, false, 39004},
  };
  for (const auto& c : cases) {
    (void)capture.sink->take();
    EXPECT_EQ(MSRReceiptOriginalVersionMatches(c.receipt, "17"), c.expected) << c.name;
    // A code of 0 skips the check. It does not assert that the case logged nothing.
    if (c.code != 0) {
      EXPECT_TRUE(hasCode(capture.sink->take(), c.code)) << c.name;
    }
  }
}

}  // namespace
}  // namespace analytics::enginetest
