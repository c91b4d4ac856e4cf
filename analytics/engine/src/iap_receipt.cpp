/*
 * Pulls purchase entries and the original application version out of a raw App Store receipt by
 * matching byte patterns at successive positions, without decoding the ASN.1 structure as a tree.
 * One matcher serves both uses: a wildcard in the pattern doubles as the length of the value that
 * follows. The purchase parser collects fields into the current entry until the next entry marker.
 * Two helpers turn the extracted text into a dedupe ID and into epoch seconds, so that receipt
 * entries can be compared with store transactions. No state is kept between calls.
 */
#include "analytics/engine/iap_receipt.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "analytics/base/categories.h"
#include "analytics/base/monitor.h"

namespace analytics {

namespace {

constexpr const char* kLongDataMessage = "Data is longer than 127";
constexpr const char* kFreeTrialValueMessage = "Subdata FT unexpected value";
constexpr const char* kIntroductoryValueMessage = "Subdata IO unexpected value";
constexpr const char* kVersionNilMessage = "Version data is nil";
constexpr const char* kVersionEmptyMessage = "Version data is empty";
constexpr const char* kVersionShortMessage = "V data is too short. Length";
constexpr const char* kVersionByte0Message = "V data byte 0 is wrong. Value";
constexpr const char* kVersionByte1Message = "V data byte 1 is wrong. Value, expected";

// Attribute type 17 (a purchase entry), any one-byte version, an octet string.
const std::vector<std::uint8_t> kInAppRecordPattern = {0x02, 0x01, 0x11, 0x02, 0x01, 0xFF, 0x04};
// Attribute type 19 (original application version) inside its sequence.
const std::vector<std::uint8_t> kOriginalVersionPattern = {0x30, 0xFF, 0x02, 0x01, 0x13, 0x02, 0x01, 0xFF, 0x04, 0xFF};

enum class Field {
  ProductID,
  TransactionID,
  OriginalTransactionID,
  ExpirationDate,
  FreeTrial,
  IntroductoryOffer,
  PurchaseType,
  WebOrderLineItemID,
  PurchaseDate,
  OriginalPurchaseDate,
  CancellationDate,
};

// One row of the table below, holding the two bytes in which the field patterns differ.
struct FieldPattern {
  Field field;
  std::uint8_t typeLow;  // the attribute type is 0x06 << 8 | typeLow
  std::uint8_t innerTag;
};

// In the order they are tried.
constexpr std::array<FieldPattern, 11> kFieldPatterns = {{
    {Field::ProductID, 0xA6, 0x0C},             // 1702
    {Field::TransactionID, 0xA7, 0x0C},         // 1703
    {Field::OriginalTransactionID, 0xA9, 0x0C}, // 1705
    {Field::ExpirationDate, 0xAC, 0x16},        // 1708
    {Field::FreeTrial, 0xB1, 0x02},             // 1713
    {Field::IntroductoryOffer, 0xB7, 0x02},     // 1719
    {Field::PurchaseType, 0xAB, 0x02},          // 1707
    {Field::WebOrderLineItemID, 0xAF, 0x02},    // 1711
    {Field::PurchaseDate, 0xA8, 0x16},          // 1704
    {Field::OriginalPurchaseDate, 0xAA, 0x16},  // 1706
    {Field::CancellationDate, 0xB0, 0x16},      // 1712
}};

// Describes a two-byte attribute type, a one-byte version, an octet string with a one-byte length,
// and the inner tag and length. The 0xFF bytes are wildcards, and the last one is the inner
// length, so a match captures the inner value alone. For the product ID the type bytes are 06 A6,
// which is 1702.
std::vector<std::uint8_t> fieldPattern(const FieldPattern& f) {
  return {0x02, 0x02, 0x06, f.typeLow, 0x02, 0x01, 0xFF, 0x04, 0xFF, f.innerTag, 0xFF};
}

std::string text(const platform::Data& d) { return std::string(d.begin(), d.end()); }

// A one-byte flag: 0 NO, 1 YES, anything else logged and NO.
bool flag(std::uint8_t byte, std::int64_t code, const char* message) {
  if (byte == 0) return false;
  if (byte == 1) return true;
  MSRMonitor::shared().logWithLevel(5, code, message, platform::Value(std::int64_t{byte}));
  return false;
}

// Applies a matched field; false when a one-byte field does not hold exactly one byte (found, ignored).
void apply(MSRInAppPurchaseItem& item, Field field, const platform::Data& value) {
  switch (field) {
    case Field::ProductID: item.productID = text(value); break;
    case Field::TransactionID: item.transactionID = text(value); break;
    case Field::OriginalTransactionID: item.originalTransactionID = text(value); break;
    case Field::ExpirationDate: item.subscriptionExpirationDateIA5String = text(value); break;
    case Field::PurchaseDate: item.purchaseDateIA5String = text(value); break;
    case Field::OriginalPurchaseDate: item.originalPurchaseDateIA5String = text(value); break;
    case Field::CancellationDate: item.cancellationDateIA5String = text(value); break;
    case Field::FreeTrial:
      if (value.size() == 1) item.freeTrial = flag(value[0], 39025, kFreeTrialValueMessage);
      break;
    case Field::IntroductoryOffer:
      if (value.size() == 1) item.introductoryOffer = flag(value[0], 39028, kIntroductoryValueMessage);
      break;
    case Field::PurchaseType:
      if (value.size() == 1) item.purchaseType = std::int64_t{value[0]};
      break;
    case Field::WebOrderLineItemID: {
      // Reads the bytes as a big-endian number: 01 02 gives 258. With more than eight bytes only
      // the last eight count. Zero leaves the field unset, which matters because the mere presence
      // of this ID makes an entry count as a subscription.
      std::uint64_t n = 0;
      std::size_t start = value.size() > 8 ? value.size() - 8 : 0;
      for (std::size_t i = start; i < value.size(); ++i) n = (n << 8) | value[i];
      if (n != 0) item.webOrderLineItemID = n;
      break;
    }
  }
}

}  // namespace

// A wildcard matches any byte, and each one replaces the length remembered from the one before, so
// the last wildcard says how many bytes after the pattern to return. If it matches 05, the five
// bytes behind the pattern come back. Nullopt means no match, while empty data means a match of a
// pattern that has no wildcard.
std::optional<platform::Data> MSRReceiptMatchPattern(const platform::Data& bytes, std::int64_t position,
                                                     const std::vector<std::uint8_t>& pattern) {
  if (position < 0 || bytes.empty() || pattern.empty()) return std::nullopt;
  const auto p = static_cast<std::uint64_t>(position);
  const std::uint64_t n = pattern.size();
  // Runs before any byte is read and demands at least one byte beyond the pattern, so a pattern
  // that ends exactly at the end of the data does not match.
  if (p + n >= bytes.size()) return std::nullopt;
  bool captured = false;
  std::uint8_t last = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (pattern[i] == kMSRWildcardByte) {
      captured = true;
      last = bytes[p + i];
    } else if (pattern[i] != bytes[p + i]) {
      return std::nullopt;
    }
  }
  if (!captured) return platform::Data{};
  const std::uint64_t c = last;
  // A length of zero, or one that reaches past the end of the data, counts as no match.
  if (c == 0 || p + n + c > bytes.size()) return std::nullopt;
  if (c >= 128) MSRMonitor::shared().logWithLevel(5, 39027, kLongDataMessage);
  return platform::Data(bytes.begin() + static_cast<std::ptrdiff_t>(p + n),
                        bytes.begin() + static_cast<std::ptrdiff_t>(p + n + c));
}

// Nullopt means empty input; bytes without any purchase entry give an empty list. Fields seen
// before the first marker are ignored, because there is no entry to hold them.
std::optional<std::vector<MSRInAppPurchaseItem>> MSRParseReceiptPurchaseItems(const platform::Data& bytes) {
  if (bytes.empty()) return std::nullopt;
  std::vector<MSRInAppPurchaseItem> items;
  std::optional<MSRInAppPurchaseItem> current;
  std::array<bool, kFieldPatterns.size()> found{};
  std::array<std::vector<std::uint8_t>, kFieldPatterns.size()> patterns;
  for (std::size_t i = 0; i < kFieldPatterns.size(); ++i) patterns[i] = fieldPattern(kFieldPatterns[i]);

  std::int64_t p = 0;
  const auto size = static_cast<std::int64_t>(bytes.size());
  while (p < size) {
    if (auto marker = MSRReceiptMatchPattern(bytes, p, kInAppRecordPattern)) {
      // An entry ended by another marker is kept only if it has a product ID. The last entry is
      // added after the loop without that condition.
      if (current && current->productID) items.push_back(std::move(*current));
      current = MSRInAppPurchaseItem{};
      // Within one entry the first match of a field wins; the flags are cleared so that the new
      // entry can collect its own.
      found.fill(false);
      // The marker's one wildcard is the version byte, so its value is the size added here. With
      // version 1 the position moves by one and is still inside the marker, ahead of the entry's
      // fields.
      p += static_cast<std::int64_t>(marker->size());
    }
    if (current) {
      for (std::size_t i = 0; i < kFieldPatterns.size(); ++i) {
        if (found[i]) continue;
        auto value = MSRReceiptMatchPattern(bytes, p, patterns[i]);
        if (!value) continue;
        found[i] = true;
        apply(*current, kFieldPatterns[i].field, *value);
        // Adds the value's length but not that of the pattern. For a five-byte value the next try
        // is six bytes on, while the value ends sixteen bytes on, so the field after it cannot be
        // jumped over.
        p += static_cast<std::int64_t>(value->size());
        break;
      }
    }
    ++p;
  }
  // The entry in progress was never appended: a marker appends only the entry it ends.
  if (current) items.push_back(std::move(*current));
  return items;
}

// Joins the parts without a separator, so "1000", 42 and "pro" are hashed as "100042pro". Changing
// the order or the format would change the ID of purchases already reported. Missing either text
// gives -1.
std::int64_t MSRPurchaseDedupeID(const std::string& originalTransactionID,
                                 std::optional<std::uint64_t> webOrderLineItemID, const std::string& productID) {
  if (originalTransactionID.empty() || productID.empty()) return -1;
  std::string key = originalTransactionID;
  if (webOrderLineItemID) key += std::to_string(*webOrderLineItemID);
  key += productID;
  return msr_64LSBMD5(platform::Data(key.begin(), key.end()));
}

// Accepts a date and time at fixed positions, followed by Z, +hh:mm or +hhmm; fractions of a
// second are refused. "1970-01-02T00:00:00+01:00" gives 86400 - 3600 = 82800.
std::optional<std::int64_t> MSRParseReceiptDate(std::string_view s) {
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // Nineteen characters of date and time plus at least one for the zone; the length test comes
  // first so that the indexes after it stay in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Second 60 is let through for leap seconds. The day is not checked against the month, and
  // timegm carries an excess over, so 30 February becomes a day in March.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(19);
  if (zone == "Z") {
    offset = 0;
  } else if ((zone.size() == 6 && zone[3] == ':') || zone.size() == 5) {
    if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
    // The positions count from the start of the whole text: the sign is at 19, the hours start at
    // 20, and the minutes at 23 with a colon or 22 without.
    auto zh = digits(20, 2);
    auto zm = digits(zone.size() == 6 ? 23 : 22, 2);
    if (!zh || !zm) return std::nullopt;
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC whatever the device's time zone; taking off the stated offset
  // then gives the true instant.
  return static_cast<std::int64_t>(timegm(&tm)) - offset;
}

// The captured value is a string with its own tag and length in front: 0C 03 31 2E 30 stands for
// "1.0". The comparison is exact text, so "1.0" and "1.0.0" differ.
bool MSRReceiptOriginalVersionMatches(const std::optional<platform::Data>& receipt, const std::string& bundleVersion) {
  auto& monitor = MSRMonitor::shared();
  if (!receipt) {
    monitor.logWithLevel(5, 39002, kVersionNilMessage);
    return false;
  }
  if (receipt->empty()) {
    monitor.logWithLevel(5, 39004, kVersionEmptyMessage);
    return false;
  }
  std::optional<platform::Data> v;
  // Stops at the first position that matches.
  for (std::int64_t p = 0; p < static_cast<std::int64_t>(receipt->size()) && !v; ++p) {
    v = MSRReceiptMatchPattern(*receipt, p, kOriginalVersionPattern);
  }
  const std::size_t length = v ? v->size() : 0;
  // Two header bytes and at least one character are needed, which also keeps the two index reads
  // below in range.
  if (length <= 2) {
    monitor.logWithLevel(5, 39006, kVersionShortMessage, platform::Value(static_cast<std::int64_t>(length)));
    return false;
  }
  // An unexpected tag or length is only logged. The text from the third byte on is compared either
  // way.
  if ((*v)[0] != 0x0C) monitor.logWithLevel(5, 39007, kVersionByte0Message, platform::Value(std::int64_t{(*v)[0]}));
  if ((*v)[1] != length - 2) {
    monitor.logWithLevel(5, 39008, kVersionByte1Message, platform::Value(std::int64_t{(*v)[1]}),
                         platform::Value(static_cast<std::int64_t>(length - 2)));
  }
  return bundleVersion == std::string(v->begin() + 2, v->end());
}

}  // namespace analytics
