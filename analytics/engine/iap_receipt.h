// The store receipt as the purchase reporter reads it: purchase entries found by fixed byte patterns
// (`MSRParseReceiptPurchaseItems`), the purchase dedupe ID, and the original-application-version check.
// The receipt is outside input: every read is bounds-checked, a truncated or oversized field yields no
// value and never a read past the end. Pure functions over bytes apart from the monitor lines they log;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace analytics {

// One purchase entry of the receipt. Plain value.
struct MSRInAppPurchaseItem {
  bool freeTrial = false;
  bool introductoryOffer = false;
  std::optional<std::string> subscriptionExpirationDateIA5String;
  std::optional<std::string> productID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> transactionID;
  std::optional<std::uint64_t> webOrderLineItemID;
  std::optional<std::string> originalPurchaseDateIA5String;
  std::optional<std::string> purchaseDateIA5String;
  std::optional<std::string> cancellationDateIA5String;
  std::optional<std::int64_t> purchaseType;

  bool isFreeTrial() const { return freeTrial; }
  bool isIntroductoryOffer() const { return introductoryOffer; }
  friend bool operator==(const MSRInAppPurchaseItem&, const MSRInAppPurchaseItem&) = default;
};

inline constexpr int kMSRWildcardByte = 0xFF;

// The pattern at `position` of `bytes`; 0xFF matches any byte and captures it. With captures, the last
// captured byte is the length of the value that follows the pattern, and the match answers that value.
// nullopt for no match (including a zero length or one running past the end); a match without captures
// answers empty bytes.
std::optional<platform::Data> MSRReceiptMatchPattern(const platform::Data& bytes, std::int64_t position,
                                                     const std::vector<std::uint8_t>& pattern);

// The purchase entries of the receipt in their order; nullopt for empty bytes.
std::optional<std::vector<MSRInAppPurchaseItem>> MSRParseReceiptPurchaseItems(const platform::Data& bytes);

// −1 when the original transaction ID or the product ID is empty; otherwise the last 8 bytes of the MD5
// of originalTransactionID + webOrderLineItemID (decimal, when given) + productID, big-endian signed.
std::int64_t MSRPurchaseDedupeID(const std::string& originalTransactionID,
                                 std::optional<std::uint64_t> webOrderLineItemID, const std::string& productID);

// Seconds since 1970 of a receipt date ("2024-05-01T10:00:00Z", "...+02:00", "...+0200"); nullopt when the
// text is no such date.
std::optional<std::int64_t> MSRParseReceiptDate(std::string_view text);

// Whether the receipt's original application version equals `bundleVersion`. nullopt `receipt` is a
// missing file. Logs the 39002-39008 lines.
bool MSRReceiptOriginalVersionMatches(const std::optional<platform::Data>& receipt, const std::string& bundleVersion);

}  // namespace analytics
