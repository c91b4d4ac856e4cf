// Builds store receipt bytes for the purchase tests: entries of attribute sequences laid out as the
// reporter's byte patterns expect, plus deliberately broken fields (truncated, oversized, odd one-byte
// values) and the original-application-version attribute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace analytics::enginetest {

class ReceiptBuilder {
 public:
  // Attribute type 0x06 << 8 | low byte.
  enum Type : std::uint8_t {
    ProductID = 0xA6,
    TransactionID = 0xA7,
    PurchaseDate = 0xA8,
    OriginalTransactionID = 0xA9,
    OriginalPurchaseDate = 0xAA,
    PurchaseType = 0xAB,
    ExpirationDate = 0xAC,
    WebOrderLineItemID = 0xAF,
    CancellationDate = 0xB0,
    FreeTrial = 0xB1,
    IntroductoryOffer = 0xB7,
  };

  // The start of a purchase entry (attribute 17, version 1, an octet string).
  ReceiptBuilder& entry() { return raw({0x30, 0x00, 0x02, 0x01, 0x11, 0x02, 0x01, 0x01, 0x04, 0x00}); }
  ReceiptBuilder& field(Type type, std::uint8_t tag, const std::vector<std::uint8_t>& value) {
    raw({0x30, 0x00, 0x02, 0x02, 0x06, type, 0x02, 0x01, 0x01, 0x04, static_cast<std::uint8_t>(value.size() + 2), tag,
         static_cast<std::uint8_t>(value.size())});
    return raw(value);
  }
  ReceiptBuilder& text(Type type, const std::string& s) { return field(type, 0x0C, {s.begin(), s.end()}); }
  ReceiptBuilder& ascii(Type type, const std::string& s) { return field(type, 0x16, {s.begin(), s.end()}); }
  ReceiptBuilder& integer(Type type, const std::vector<std::uint8_t>& bytes) { return field(type, 0x02, bytes); }
  // A full entry: product, transaction, original transaction, purchase date, type and flags.
  ReceiptBuilder& purchase(const std::string& product, const std::string& tx, const std::string& otx,
                           const std::string& date, std::uint8_t type, bool freeTrial = false, bool intro = false,
                           std::uint64_t webOrder = 0) {
    entry().text(ProductID, product).text(TransactionID, tx).text(OriginalTransactionID, otx);
    integer(FreeTrial, {static_cast<std::uint8_t>(freeTrial)}).integer(IntroductoryOffer, {static_cast<std::uint8_t>(intro)});
    integer(PurchaseType, {type});
    if (webOrder != 0) {
      std::vector<std::uint8_t> bytes;
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(webOrder >> shift));
      integer(WebOrderLineItemID, bytes);
    }
    return ascii(PurchaseDate, date).ascii(OriginalPurchaseDate, date);
  }
  // The original application version attribute (type 19) holding a UTF-8 string.
  ReceiptBuilder& originalVersion(const std::string& version, std::uint8_t tag = 0x0C) {
    raw({0x30, 0x00, 0x02, 0x01, 0x13, 0x02, 0x01, 0x01, 0x04, static_cast<std::uint8_t>(version.size() + 2), tag,
         static_cast<std::uint8_t>(version.size())});
    return raw({version.begin(), version.end()});
  }
  ReceiptBuilder& raw(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  platform::Data build() const { return bytes; }

  platform::Data bytes;
};

}  // namespace analytics::enginetest
