// libFuzzer target: any bytes as the app's store receipt, read the way the purchase reporter and the
// original-version check read it. Nothing may read past the bytes; every entry that comes back has a
// product identifier unless it is the last one, and every captured text lies within the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analytics/engine/iap_receipt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace analytics;
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto items = MSRParseReceiptPurchaseItems(bytes);
  if (bytes.empty() != !items.has_value()) std::abort();
  if (items) {
    for (std::size_t i = 0; i + 1 < items->size(); ++i) {
      if (!(*items)[i].productID) std::abort();
    }
    for (const auto& item : *items) {
      if (item.productID && item.productID->size() > size) std::abort();
      if (item.purchaseDateIA5String) (void)MSRParseReceiptDate(*item.purchaseDateIA5String);
      (void)MSRPurchaseDedupeID(item.originalTransactionID.value_or(""), item.webOrderLineItemID,
                                item.productID.value_or(""));
    }
  }
  (void)MSRReceiptOriginalVersionMatches(bytes, "1.0");
  return 0;
}
