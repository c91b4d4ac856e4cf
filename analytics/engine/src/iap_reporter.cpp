/*
 * Turns completed App Store purchases into analytics events. The payment queue observer hands
 * transactions to a filter on the worker queue, which drops those whose fingerprint is already
 * stored; the reporter then fetches product details that are not cached, reads the receipt, and
 * works out for each transaction whether it is a purchase, renewal, conversion or invalid. Product
 * details are shared through a process-wide cache whose maps are touched only on its serial queue.
 * A separate function compares the running version with the one first bought and remembers the
 * answer.
 */
#include "analytics/engine/iap_reporter.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>

#include "analytics/base/categories.h"
#include "analytics/base/decimal.h"
#include "analytics/base/hooks.h"
#include "analytics/base/monitor.h"
#include "analytics/database/database.h"
#include "analytics/support/aeu.h"
#include "platform/system/bundle.h"

namespace analytics {

namespace {

using platform::Dictionary;
using platform::SKPaymentTransaction;
using platform::SKPaymentTransactionRef;
using platform::SKPaymentTransactionState;
using platform::SKProduct;
using platform::Value;

constexpr const char* kProductCacheQueueLabel = "com.zuderu.vov.measurement.iap-cache";
constexpr const char* kOriginAuto = "auto";
constexpr const char* kEventPurchase = "_iap";
constexpr const char* kEventInvalidPurchase = "_iapx";
constexpr const char* kEventRenewal = "_assr";
constexpr const char* kEventConversion = "_assc";

constexpr const char* kParamProductID = "product_id";
constexpr const char* kParamPrice = "price";
constexpr const char* kParamValue = "value";
constexpr const char* kParamQuantity = "quantity";
constexpr const char* kParamCurrency = "currency";
constexpr const char* kParamProductName = "product_name";
constexpr const char* kParamSubscription = "subscription";
constexpr const char* kParamDedupeID = "_did";
constexpr const char* kParamFreeTrial = "free_trial";
constexpr const char* kParamDiscounted = "price_is_discounted";
constexpr const char* kParamOriginalPrice = "original_price";
constexpr const char* kParamInvalid = "invalid";
constexpr const char* kParamSandbox = "sandbox";
constexpr const char* kParamRenew = "sub_renew";
constexpr const char* kParamConvert = "sub_convert";

constexpr const char* kInvalidIdentifiersMessage = "Invalid product identifiers.";
constexpr const char* kNilFingerprintMessage =
    "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID";
constexpr const char* kFingerprintSaveFailedMessage =
    "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. Product ID, error";
constexpr const char* kDuplicateMessage = "Purchase is a duplicate and will not be reported. Product ID";
constexpr const char* kNilTransactionMessage = "Transaction is nil";
constexpr const char* kNilIdentifierMessage = "Transaction identifier is nil. Code";
constexpr const char* kEmptyIdentifierMessage = "Transaction identifier is empty. Code";
constexpr const char* kZeroIdentifierMessage = "Transaction identifier is only zeroes. Code";
constexpr const char* kProductRequestFailedMessage = "Cannot request product information. Error";
constexpr const char* kParsedReceiptMessage = "Parsed purchase items from receipt";
constexpr const char* kNilProductMessage = "IAP Transaction cannot be created from nil product";
constexpr const char* kEmptyProductIDMessage = "IAP Transaction cannot be created from empty or nil product ID";
constexpr const char* kNilTransactionParamsMessage = "IAP Transaction cannot be created from nil transaction";
constexpr const char* kPriceOverflowMessage = "IAP price does not fit in 64 bits. Product ID";
constexpr const char* kEmptyTransactionIDMessage = "Transaction ID cannot be nil or empty.";
constexpr const char* kMissingMessage = "Transaction missing in receipt will be reported as invalid";
constexpr const char* kRestoreMessage = "Restore/repurchase of non-consumable item will be reported as invalid";
constexpr const char* kConsumableMessage = "Transaction of consumable item will be reported";
constexpr const char* kNonConsumableMessage = "Transaction of non-consumable item will be reported";
constexpr const char* kMismatchMessage =
    "Transaction with mismatched transaction ID and original transaction ID will be reported as consumable";
constexpr const char* kSubscriptionMissingMessage =
    "Subscription transaction missing in receipt will be reported as invalid";
constexpr const char* kSubscriptionDuplicateDateMessage =
    "Subscription transaction with duplicate transaction date will be reported as invalid";
constexpr const char* kNonRenewingMessage = "Transaction of non-renewing subscription will be reported";
constexpr const char* kAutoRenewableMessage = "Transaction of auto-renewable subscription will be reported";
constexpr const char* kFreeTrialRepurchaseMessage =
    "Repurchase of free-trial auto-renewable subscription will be reported as invalid";
constexpr const char* kFreeTrialMessage = "Transaction of free-trial auto-renewable subscription will be reported";
constexpr const char* kIntroductoryMessage = "Transaction of introductory offer will be reported";
constexpr const char* kRenewalMessage = "Transaction of auto-renewable subscription renewal will be reported";

void log8(std::int64_t code, const char* message) { MSRMonitor::shared().logWithLevel(8, code, message); }

// trunc(decimal × quantity × 1,000,000), exact; nullopt when it does not fit in 64 bits.
std::optional<std::int64_t> millionths(const Decimal& amount, std::int64_t quantity) {
  // Works on the decimal digits as an integer, so no floating point rounding occurs. For "4.99"
  // with quantity 2 the digits are 499 and the scale is 6 - 2 = 4: 499 × 2 = 998, and four more
  // zeros give 9980000.
  std::string text = amount.canonicalText();
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.erase(0, 1);
  auto dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // Six fractional digits are kept; further ones are kept too, as a divisor, so the product truncates once.
  std::string digits = whole + fraction;
  // Goes negative beyond six fractional digits. For 0.1234567 with quantity 10 the scale is -1,
  // and 12345670 / 10 gives 1234567; cutting the price to six digits first would have given
  // 1234560.
  int scale = 6 - static_cast<int>(fraction.size());
  // Thirty digits fit in 128 bits while they are being gathered; longer amounts are refused.
  if (digits.size() > 30) return std::nullopt;
  __int128 n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  // Widened before negation, because the lowest 64-bit value has no positive counterpart in 64
  // bits.
  __int128 q = quantity < 0 ? -static_cast<__int128>(quantity) : quantity;
  if (quantity < 0) negative = !negative;
  const __int128 limit = static_cast<__int128>(1) << 100;
  n *= q;
  if (n > limit) return std::nullopt;
  // The limit is tested after each step, so the next multiplication by ten starts from at most
  // 2^100 and cannot overflow 128 bits.
  for (; scale > 0; --scale) {
    n *= 10;
    if (n > limit) return std::nullopt;
  }
  for (; scale < 0; ++scale) n /= 10;
  // Tests the magnitude before the sign is put back, so negating the result cannot overflow.
  if (n > static_cast<__int128>(INT64_MAX)) return std::nullopt;
  auto result = static_cast<std::int64_t>(n);
  return negative ? -result : result;
}

std::optional<Decimal> decimalPrice(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Decimal::parse(*text);
}

// The shared empty string gives a missing value something lasting to refer to. For a value that is
// present, the reference lives only as long as the optional it came from.
const std::string& orEmpty(const std::optional<std::string>& s) {
  static const std::string empty;
  return s ? *s : empty;
}

// A missing key or a value that is not a number counts as not set.
bool isOne(const Dictionary& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isNumber() && v->longLongValue() == 1;
}

// Marks a renewal, or a conversion when the entry before it was a free trial.
void markSubscriptionRenewal(Dictionary& parameters, const std::vector<const MSRInAppPurchaseItem*>& sorted,
                             const MSRInAppPurchaseItem* item) {
  if (sorted.empty() || item == nullptr) return;
  // Equal IDs mark the first purchase of a subscription, not a renewal. Two missing IDs also
  // compare as equal.
  if (orEmpty(item->originalTransactionID) == orEmpty(item->transactionID)) return;
  auto it = std::find(sorted.begin(), sorted.end(), item);
  // The search compares addresses, so the item has to be one of the pointers in the sorted list.
  // With a trial in January and paid periods in February and March, February follows the trial and
  // becomes a conversion, while March becomes a renewal.
  const MSRInAppPurchaseItem* previous = (it != sorted.end() && it != sorted.begin()) ? *(it - 1) : nullptr;
  parameters.set(previous && previous->isFreeTrial() ? kParamConvert : kParamRenew, std::int64_t{1});
}

// Judges one transaction by the product's receipt entries and leaves the verdict as marks in the
// parameters. The checks run from the plainest case to the most specific, and each one relies on
// those before it having returned. applyDiscount reads the trial and discount marks later, and the
// reporter turns the invalid, renew and convert marks into the event name.
void classify(Dictionary& parameters, const SKProduct& product, const SKPaymentTransaction& transaction,
              const std::vector<MSRInAppPurchaseItem>& items) {
  const std::string tx = orEmpty(transaction.transactionIdentifier);
  const std::string otx =
      transaction.originalTransaction ? orEmpty(transaction.originalTransaction->transactionIdentifier) : "";
  // Only logged; the transaction is still classified.
  if (tx.empty()) log8(40003, kEmptyTransactionIDMessage);

  std::vector<const MSRInAppPurchaseItem*> sorted;
  for (const auto& item : items) {
    // The list holds pointers into the caller's vector, which must not change while they are in
    // use.
    if (item.productID && *item.productID == product.productIdentifier) sorted.push_back(&item);
  }
  // Entries whose date does not parse sort first, keeping their receipt order.
  auto dateOf = [](const MSRInAppPurchaseItem* i) -> std::int64_t {
    auto d = i->purchaseDateIA5String ? MSRParseReceiptDate(*i->purchaseDateIA5String) : std::nullopt;
    return d ? *d : INT64_MIN;
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](auto* a, auto* b) { return dateOf(a) < dateOf(b); });

  if (sorted.empty()) {
    parameters.set(kParamInvalid, std::int64_t{1});
    log8(40020, kMissingMessage);
    return;
  }
  const MSRInAppPurchaseItem& last = *sorted.back();
  // A missing type becomes -1, which matches none of the types tested below.
  const std::int64_t type = last.purchaseType.value_or(-1);
  // The latest entry speaks for the product: type 2 or 3, or the presence of a web order ID, makes
  // it a subscription.
  const bool sub = type == 2 || type == 3 || last.webOrderLineItemID.has_value();
  const std::size_t n = sorted.size();
  const bool same = orEmpty(last.transactionID) == orEmpty(last.originalTransactionID);

  // Two different, non-empty IDs on a type 0 product mean that it was bought before and is now
  // being restored or bought again.
  if (type == 0 && !tx.empty() && !otx.empty() && tx != otx) {
    parameters.set(kParamInvalid, std::int64_t{1});
    log8(40005, kRestoreMessage);
    return;
  }
  // With a single entry there is nothing to choose between, so the transaction date is not
  // compared at all.
  if (!sub && n == 1 && same) {
    parameters.set(kParamDedupeID,
                   MSRPurchaseDedupeID(orEmpty(last.originalTransactionID), std::nullopt, orEmpty(last.productID)));
    if (type == 1) log8(40021, kConsumableMessage);
    if (type == 0) log8(40022, kNonConsumableMessage);
    return;
  }
  if (!sub && n == 1) {
    log8(40007, kMismatchMessage);
    return;
  }
  // Store dates carry fractions of a second and receipt dates do not: compare whole seconds.
  std::vector<const MSRInAppPurchaseItem*> matching;
  if (transaction.transactionDate) {
    // A store date of 1700000000.75 becomes 1700000000 and so equals the receipt's date for the
    // same purchase. Entries whose date does not parse cannot match.
    const auto seconds = static_cast<std::int64_t>(std::floor(transaction.transactionDate->secondsSince1970));
    for (auto* item : sorted) {
      auto d = item->purchaseDateIA5String ? MSRParseReceiptDate(*item->purchaseDateIA5String) : std::nullopt;
      if (d && *d == seconds) matching.push_back(item);
    }
  }
  if (matching.empty() && sub) {
    parameters.set(kParamInvalid, std::int64_t{1});
    parameters.set(kParamSubscription, std::int64_t{1});
    log8(40023, kSubscriptionMissingMessage);
    return;
  }
  // Two entries of one product in the same second cannot be told apart, so neither is picked.
  if (matching.size() >= 2) {
    parameters.set(kParamInvalid, std::int64_t{1});
    parameters.set(kParamSubscription, std::int64_t{1});
    MSRMonitor::shared().logWithLevel(8, 40024, kSubscriptionDuplicateDateMessage,
                                      Value(static_cast<std::int64_t>(matching.size())));
    return;
  }
  if (matching.empty()) {
    // Several entries of a product that is no subscription, none on this date: nothing to match it to.
    parameters.set(kParamInvalid, std::int64_t{1});
    log8(40020, kMissingMessage);
    return;
  }
  // Exactly one match is left at this point, since none and several have both returned above. From
  // here on this entry decides, not the latest one.
  const MSRInAppPurchaseItem& item = *matching.front();
  const std::string itemOtx = orEmpty(item.originalTransactionID);
  // The web order ID is left out of the dedupe ID for this type, so entries with the same original
  // transaction and product share one ID.
  if (item.purchaseType == 2) {
    parameters.set(kParamSubscription, std::int64_t{1});
    parameters.set(kParamDedupeID, MSRPurchaseDedupeID(itemOtx, std::nullopt, orEmpty(item.productID)));
    log8(40025, kNonRenewingMessage);
    return;
  }
  // Only an entry whose two IDs agree gets the subscription parameter; later periods of the same
  // subscription go without it.
  if (itemOtx == orEmpty(item.transactionID)) parameters.set(kParamSubscription, std::int64_t{1});
  // Including the web order ID gives periods that differ in it separate dedupe IDs, even though
  // they share the original transaction.
  parameters.set(kParamDedupeID, MSRPurchaseDedupeID(itemOtx, item.webOrderLineItemID, orEmpty(item.productID)));
  if (!item.isFreeTrial() && !item.isIntroductoryOffer()) {
    markSubscriptionRenewal(parameters, sorted, &item);
    log8(40008, kAutoRenewableMessage);
    return;
  }
  // Tested before the introductory offer, so an entry with both flags is treated as a trial. A
  // transaction that points back to a different original one means the trial was taken before, and
  // it is marked invalid.
  if (item.isFreeTrial()) {
    parameters.set(kParamFreeTrial, std::int64_t{1});
    if (!tx.empty() && !otx.empty() && tx != otx) {
      parameters.set(kParamInvalid, std::int64_t{1});
      log8(40011, kFreeTrialRepurchaseMessage);
      return;
    }
    log8(40009, kFreeTrialMessage);
  } else {
    parameters.set(kParamDiscounted, std::int64_t{1});
    markSubscriptionRenewal(parameters, sorted, &item);
    log8(40018, kIntroductoryMessage);
  }
  log8(40010, kRenewalMessage);
}

// Moves the current price to original_price before overwriting it, so this order matters. Price
// and value end up present as 0, which satisfies the required-key check made later.
void applyFreeTrial(Dictionary& parameters) {
  if (const Value* price = parameters.find(kParamPrice)) parameters.set(kParamOriginalPrice, *price);
  parameters.set(kParamDiscounted, std::int64_t{1});
  parameters.set(kParamPrice, std::int64_t{0});
  parameters.set(kParamValue, std::int64_t{0});
}

// false when an amount does not fit.
bool applyDiscount(Dictionary& parameters, const SKProduct& product, std::int64_t quantity) {
  // The trial mark comes first, because classify does not set the discount mark for a trial.
  if (isOne(parameters, kParamFreeTrial)) {
    applyFreeTrial(parameters);
    return true;
  }
  // An introductory purchase whose product carries no introductory price keeps the full price.
  if (!isOne(parameters, kParamDiscounted) || !product.introductoryPrice) return true;
  const auto& discount = *product.introductoryPrice;
  // The product's own data can also call the offer a trial, even when the receipt entry was not
  // flagged as one.
  if (discount.paymentMode == platform::SKProductDiscount::FreeTrial) {
    applyFreeTrial(parameters);
    return true;
  }
  auto price = decimalPrice(discount.price);
  // A discount price that is missing or does not parse leaves the full price in place and does not
  // count as a failure.
  if (!price) return true;
  auto scaled = millionths(*price, 1);
  auto value = quantity != 0 ? millionths(*price, quantity) : std::optional<std::int64_t>(0);
  // Both amounts are checked before anything is written, so a failure leaves the parameters
  // unchanged.
  if (!scaled || !value) return false;
  if (const Value* current = parameters.find(kParamPrice)) parameters.set(kParamOriginalPrice, *current);
  parameters.set(kParamPrice, *scaled);
  if (quantity != 0) parameters.set(kParamValue, *value);
  return true;
}

// A file that cannot be opened gives nullopt, while an empty file gives empty data; the version
// check logs the two differently.
std::optional<platform::Data> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return platform::Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// ---- MSRProductsRequest ----

void MSRProductsRequest::requestProductsWithProductIdentifiers(std::set<std::string> identifiers,
                                                               std::shared_ptr<platform::DispatchQueue> queue,
                                                               MSRProductsCompletion completion) {
  // Without a queue or a completion there is no way to deliver an answer, so the request is not
  // started.
  if (!queue || !completion) return;
  auto request = initWithProductIdentifiers(std::move(identifiers));
  if (!request) {
    // The failure is delivered through the queue like a normal answer, so this function does not
    // call the completion directly.
    queue->async([completion = std::move(completion)] {
      completion(std::nullopt, std::nullopt,
                 platform::Error(kMSRProductsRequestErrorDomain, 1,
                                 Dictionary{{"NSLocalizedDescription", kInvalidIdentifiersMessage}}));
    });
    return;
  }
  request->requestWithQueue(std::move(queue), std::move(completion));
}

// Returns null when the platform refuses to create a request for these identifiers; the static
// entry point above turns that into an error for the caller.
std::shared_ptr<MSRProductsRequest> MSRProductsRequest::initWithProductIdentifiers(std::set<std::string> identifiers) {
  auto platformRequest = platform::SKProductsRequest::create(std::move(identifiers));
  if (!platformRequest) return nullptr;
  auto request = std::make_shared<MSRProductsRequest>();
  platform::MutexLock lock(request->mutex_);
  request->productsRequest_ = std::move(platformRequest);
  return request;
}

void MSRProductsRequest::requestWithQueue(std::shared_ptr<platform::DispatchQueue> queue,
                                          MSRProductsCompletion completion) {
  std::shared_ptr<platform::SKProductsRequest> request;
  {
    platform::MutexLock lock(mutex_);
    if (!queue || !completion || !productsRequest_) return;
    queue_ = std::move(queue);
    completion_ = std::move(completion);
    // The request holds on to itself while the store is working, because the static entry point
    // lets go of its own reference on return. clearInstance ends this. The object must be owned by
    // a shared_ptr, or shared_from_this throws.
    self_ = shared_from_this();
    request = productsRequest_;
  }
  // Runs after the lock is released, since a delegate callback leads to finish, which takes the
  // same mutex.
  request->setDelegate(weak_from_this());
  request->start();
}

// Successful and failed requests both end here. The completion is copied out under the lock and
// cleared afterwards, so a later delegate call finds none and returns without a second delivery.
void MSRProductsRequest::finish(std::optional<MSRProductMap> valid, std::optional<std::set<std::string>> invalid,
                                std::optional<platform::Error> error) {
  MSRProductsCompletion completion;
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    platform::MutexLock lock(mutex_);
    completion = completion_;
    queue = queue_;
  }
  if (!completion || !queue) return;
  queue->async([completion = std::move(completion), valid = std::move(valid), invalid = std::move(invalid),
                error = std::move(error)] { completion(valid, invalid, error); });
  // Comes last because it drops the self reference, which may be the one keeping this object
  // alive; no member may be used after it.
  clearInstance();
}

// A response counts as success even if every identifier in it is invalid: the error stays empty
// and the invalid set names them. Should a product appear twice, the later one replaces the
// earlier.
void MSRProductsRequest::productsRequestDidReceiveResponse(platform::SKProductsRequest&,
                                                           const platform::SKProductsResponse& response) {
  MSRProductMap valid;
  for (const auto& p : response.products) {
    if (!p.productIdentifier.empty()) valid[p.productIdentifier] = p;
  }
  std::set<std::string> invalid(response.invalidProductIdentifiers.begin(), response.invalidProductIdentifiers.end());
  finish(std::move(valid), std::move(invalid), std::nullopt);
}

// Both collections are passed as nullopt, which tells a failed request from a response that found
// nothing.
void MSRProductsRequest::requestDidFailWithError(platform::SKProductsRequest&, const platform::Error& error) {
  finish(std::nullopt, std::nullopt, error);
}

void MSRProductsRequest::clearInstance() {
  std::shared_ptr<MSRProductsRequest> keep;  // released after the lock
  // Locals are destroyed in reverse order, so the mutex is unlocked before the kept reference
  // goes. The other way round, the object could be freed together with a mutex that is still
  // locked.
  platform::MutexLock lock(mutex_);
  productsRequest_.reset();
  completion_ = nullptr;
  queue_.reset();
  keep = std::move(self_);
}

// ---- MSRInAppPurchaseProductCache ----

MSRInAppPurchaseProductCache::MSRInAppPurchaseProductCache()
    : lockQueue_(platform::DispatchQueue::serial(kProductCacheQueueLabel)) {}

// The cache is deliberately not destroyed, so completions that capture a plain this pointer stay
// valid until the process ends.
MSRInAppPurchaseProductCache& MSRInAppPurchaseProductCache::sharedInstance() {
  static auto* cache = new MSRInAppPurchaseProductCache();
  return *cache;
}

// Waits for the serial queue and returns a copy. Calling it from that queue would make the queue
// wait for itself.
std::optional<SKProduct> MSRInAppPurchaseProductCache::cachedProductForProductIdentifier(const std::string& id) {
  return lockQueue_->sync([&]() -> std::optional<SKProduct> {
    auto it = validProducts_.find(id);
    if (it == validProducts_.end()) return std::nullopt;
    return it->second;
  });
}

// Passes the cache's own queue as the delivery queue, which is what lets the completion change the
// maps without a lock. The caller's queue and completion are used in a second step.
void MSRInAppPurchaseProductCache::requestProductsWithProductIdentifiers(
    std::set<std::string> identifiers, std::shared_ptr<platform::DispatchQueue> queue,
    MSRProductsCompletion completion) {
  if (!queue || !completion) return;
  MSRProductsRequest::requestProductsWithProductIdentifiers(
      std::move(identifiers), lockQueue_,
      [this, queue, completion](std::optional<MSRProductMap> valid, std::optional<std::set<std::string>> invalid,
                                std::optional<platform::Error> error) {
        // On the lock queue.
        const MSRProductMap v = valid.value_or(MSRProductMap{});
        const std::set<std::string> i = invalid.value_or(std::set<std::string>{});
        // The order of these four updates moves an identifier from one collection to the other
        // when its status changes, so it is not left in both. A failed request gives two empty
        // sets and adds or removes nothing here.
        for (const auto& [id, product] : v) validProducts_[id] = product;
        for (const auto& id : i) validProducts_.erase(id);
        invalidProductIdentifiers_.insert(i.begin(), i.end());
        for (const auto& entry : v) invalidProductIdentifiers_.erase(entry.first);
        // Once the two collections together reach the bound, everything except the answer just
        // received is dropped, which keeps the cache from growing without limit.
        if (validProducts_.size() + invalidProductIdentifiers_.size() >= kResetBound) {
          validProducts_ = v;
          invalidProductIdentifiers_ = i;
        }
        // Hops to the caller's queue after the maps are updated. The completion can then find the
        // new products in the cache, and on a queue of its own it can do so without blocking the
        // cache's queue.
        queue->async([completion, valid = std::move(valid), invalid = std::move(invalid),
                      error = std::move(error)] { completion(valid, invalid, error); });
      });
}

std::size_t MSRInAppPurchaseProductCache::entryCount() {
  return lockQueue_->sync([&] { return validProducts_.size() + invalidProductIdentifiers_.size(); });
}

// Clears on the cache's own queue, after work that is already waiting there.
void MSRInAppPurchaseProductCache::resetForTesting() {
  lockQueue_->sync([&] {
    validProducts_.clear();
    invalidProductIdentifiers_.clear();
  });
}

// ---- Parameters ----

std::optional<Dictionary> MSRPurchaseEventParameters(const SKProduct* product, const SKPaymentTransaction* transaction,
                                                     const std::vector<MSRInAppPurchaseItem>& items) {
  // The three refusals come before any parameter is set, and each has its own log code. A product
  // that the cache does not hold arrives here as null.
  if (product == nullptr) {
    log8(40026, kNilProductMessage);
    return std::nullopt;
  }
  if (product->productIdentifier.empty()) {
    log8(40027, kEmptyProductIDMessage);
    return std::nullopt;
  }
  if (transaction == nullptr) {
    log8(40028, kNilTransactionParamsMessage);
    return std::nullopt;
  }
  Dictionary parameters;
  parameters.set(kParamProductID, product->productIdentifier);
  const std::int64_t quantity = transaction->payment.quantity;
  if (auto price = decimalPrice(product->price)) {
    auto scaled = millionths(*price, 1);
    // For "0.99" with quantity 3 the price is 990000 and the value 2970000. A quantity of 0 leaves
    // value and quantity unset, and the required-key check below then drops the event unless a
    // free trial has set the value to 0.
    auto value = quantity != 0 ? millionths(*price, quantity) : std::optional<std::int64_t>(0);
    if (!scaled || !value) {
      MSRMonitor::shared().logWithLevel(8, 40029, kPriceOverflowMessage, Value(product->productIdentifier));
      return std::nullopt;
    }
    parameters.set(kParamPrice, *scaled);
    if (quantity != 0) {
      parameters.set(kParamValue, *value);
      parameters.set(kParamQuantity, quantity);
    }
  }
  if (product->currencyCode) parameters.set(kParamCurrency, *product->currencyCode);
  if (product->localizedTitle) parameters.set(kParamProductName, *product->localizedTitle);

  // Has to follow the price, which a discount moves to original_price, and to precede
  // applyDiscount, which acts on the marks set here.
  classify(parameters, *product, *transaction, items);
  if (!applyDiscount(parameters, *product, quantity)) {
    MSRMonitor::shared().logWithLevel(8, 40029, kPriceOverflowMessage, Value(product->productIdentifier));
    return std::nullopt;
  }
  // An event that lacks a price, value, currency or product ID is given up without a log entry.
  for (const char* key : {kParamPrice, kParamValue, kParamCurrency, kParamProductID}) {
    if (!parameters.contains(key)) return std::nullopt;
  }
  return parameters;
}

// ---- Reporter ----

MSRInAppPurchaseTransactionReporter& MSRInAppPurchaseTransactionReporter::sharedInstance() {
  static auto* reporter = new MSRInAppPurchaseTransactionReporter();
  return *reporter;
}

// Hashes the transaction identifier, so the same purchase delivered twice gives the same
// fingerprint. States other than Purchased give nullopt without a log entry, while unusable
// identifiers are logged together with the transaction's error code.
std::optional<std::string> MSRInAppPurchaseTransactionReporter::transactionFingerprint(
    const SKPaymentTransaction* transaction) {
  auto& monitor = MSRMonitor::shared();
  if (transaction == nullptr) {
    monitor.logWithLevel(2, 21014, kNilTransactionMessage);
    return std::nullopt;
  }
  if (transaction->transactionState != SKPaymentTransactionState::Purchased) return std::nullopt;
  const Value code(transaction->errorCode);
  if (!transaction->transactionIdentifier) {
    monitor.logWithLevel(2, 21015, kNilIdentifierMessage, code);
    return std::nullopt;
  }
  const std::string& id = *transaction->transactionIdentifier;
  if (id.empty()) {
    monitor.logWithLevel(2, 21016, kEmptyIdentifierMessage, code);
    return std::nullopt;
  }
  // An identifier such as "0000-0000" does not single out a purchase. Hashing it would give
  // unrelated purchases one fingerprint, and all but the first would be dropped as duplicates.
  if (id.find_first_not_of("0-") == std::string::npos) {
    monitor.logWithLevel(2, 21017, kZeroIdentifierMessage, code);
    return std::nullopt;
  }
  return msr_MD5String(id);
}

// Keeps purchased transactions that name a product and collects the products not yet cached. If
// even one is missing, the whole group waits for the request, so it is reported in one go with a
// single reading of the receipt.
void MSRInAppPurchaseTransactionReporter::paymentQueueUpdatedFilteredTransactions(
    const std::vector<SKPaymentTransactionRef>& transactions) {
  std::vector<SKPaymentTransactionRef> kept;
  std::set<std::string> missing;
  auto& cache = MSRInAppPurchaseProductCache::sharedInstance();
  for (const auto& t : transactions) {
    if (!t || t->transactionState != SKPaymentTransactionState::Purchased || t->payment.productIdentifier.empty()) {
      continue;
    }
    kept.push_back(t);
    if (!cache.cachedProductForProductIdentifier(t->payment.productIdentifier)) {
      missing.insert(t->payment.productIdentifier);
    }
  }
  if (kept.empty()) return;
  auto global = platform::DispatchQueue::global();
  if (!missing.empty()) {
    cache.requestProductsWithProductIdentifiers(
        std::move(missing), global,
        [this, kept](std::optional<MSRProductMap> valid, std::optional<std::set<std::string>>,
                     std::optional<platform::Error> error) {
          // An error that comes with no products ends the report for the group. In other cases
          // reporting goes ahead, and transactions whose product is still unknown are skipped one
          // by one.
          if (error && (!valid || valid->empty())) {
            MSRMonitor::shared().logWithLevel(1, 21027, kProductRequestFailedMessage,
                                              Value(error->localizedDescription()));
            return;
          }
          reportTransactionsFromArray(kept);
        });
    return;
  }
  // With every product cached, the work still moves to a global queue, so the receipt file is not
  // read on the caller's thread.
  global->async([this, kept] { reportTransactionsFromArray(kept); });
}

// The product cache should be filled before this runs, because it does not request anything
// itself.
void MSRInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<SKPaymentTransactionRef>& transactions) {
  // This report's own entries: overlapping reports never share them.
  std::vector<MSRInAppPurchaseItem> items;
  // Without a readable receipt the list stays empty, and classify then marks every transaction as
  // missing from the receipt, so those that are reported go out under the invalid purchase name.
  if (auto path = MSRAEU::appStoreRURL()) {
    auto bytes = readFile(*path);
    if (bytes && !bytes->empty()) {
      items = MSRParseReceiptPurchaseItems(*bytes).value_or(std::vector<MSRInAppPurchaseItem>{});
      MSRMonitor::shared().logWithLevel(7, 21028, kParsedReceiptMessage);
    }
  }
  auto& cache = MSRInAppPurchaseProductCache::sharedInstance();
  auto hooks = MSRAnalyticsHooks::current();
  for (const auto& t : transactions) {
    if (!t) continue;
    // Looked up afresh, since the request may have added the product after the transactions were
    // collected.
    auto product = cache.cachedProductForProductIdentifier(t->payment.productIdentifier);
    auto parameters = MSRPurchaseEventParameters(product ? &*product : nullptr, t.get(), items);
    if (!parameters) continue;
    std::string name = kEventPurchase;
    // The three marks choose the event name and are removed so that they do not appear in the
    // event. classify does not set more than one of them on a transaction, so the order of these
    // tests does not change the outcome. The sandbox parameter is added to invalid purchases only.
    if (isOne(*parameters, kParamInvalid)) {
      name = kEventInvalidPurchase;
      if (MSRAEU::isASRS()) parameters->set(kParamSandbox, std::int64_t{1});
      parameters->remove(kParamInvalid);
    }
    if (isOne(*parameters, kParamRenew)) {
      parameters->remove(kParamRenew);
      name = kEventRenewal;
    }
    if (isOne(*parameters, kParamConvert)) {
      parameters->remove(kParamConvert);
      name = kEventConversion;
    }
    hooks->logInternalEvent(kOriginAuto, name, *parameters, std::nullopt);
  }
}

// ---- Duplicate filter ----

void MSRFilterPurchaseTransactions(std::weak_ptr<MSRDatabase> store,
                                   std::shared_ptr<platform::DispatchQueue> workerQueue,
                                   std::vector<SKPaymentTransactionRef> transactions,
                                   std::function<void(std::vector<SKPaymentTransactionRef>)> callback) {
  // Checks and records fingerprints on the worker queue, then passes the survivors on.
  if (!workerQueue || !callback) return;
  workerQueue->async([store = std::move(store), transactions = std::move(transactions),
                      callback = std::move(callback)] {
    auto database = store.lock();
    // If the database is gone by the time the block runs, the callback is not called at all.
    if (!database) return;
    auto& monitor = MSRMonitor::shared();
    std::vector<SKPaymentTransactionRef> kept;
    for (const auto& t : transactions) {
      if (!t || t->transactionState != SKPaymentTransactionState::Purchased) continue;
      const Value productID(t->payment.productIdentifier);
      auto fingerprint = MSRInAppPurchaseTransactionReporter::transactionFingerprint(t.get());
      // A purchase that cannot be fingerprinted is kept: a possible double report is accepted over
      // losing a real purchase.
      if (!fingerprint || fingerprint->empty()) {
        monitor.logWithLevel(2, 23139, kNilFingerprintMessage, productID);
        kept.push_back(t);
        continue;
      }
      platform::Error error;
      // One call both checks and records. Nullopt is a database failure and keeps the transaction,
      // true is a first sighting, and false is a duplicate. The fingerprint is stored before the
      // event is logged, so a purchase that fails to be reported later is not tried again when the
      // store delivers it again.
      auto inserted = database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error);
      if (!inserted) {
        monitor.logWithLevel(1, 23140, kFingerprintSaveFailedMessage, productID, Value(error));
        kept.push_back(t);
      } else if (*inserted) {
        kept.push_back(t);
      } else {
        monitor.logWithLevel(4, 23141, kDuplicateMessage, productID);
      }
    }
    // Leaves the worker queue before calling back, so product and receipt work does not hold up
    // the database. The callback also runs when nothing was kept.
    platform::DispatchQueue::global()->async([callback, kept = std::move(kept)] { callback(kept); });
  });
}

// ---- Payment queue observer ----

MSRPurchaseTransactionObserver::MSRPurchaseTransactionObserver(std::weak_ptr<MSRDatabase> store,
                                                               std::shared_ptr<platform::DispatchQueue> workerQueue,
                                                               std::function<bool()> isCollectionEnabled)
    : store_(std::move(store)), workerQueue_(std::move(workerQueue)),
      isCollectionEnabled_(std::move(isCollectionEnabled)) {}

void MSRPurchaseTransactionObserver::paymentQueueUpdatedTransactions(
    platform::SKPaymentQueue&, const std::vector<SKPaymentTransactionRef>& transactions) {
  // Asked anew for each delivery, so switching collection off takes effect at the next one.
  // Without a function, collection counts as enabled.
  if (isCollectionEnabled_ && !isCollectionEnabled_()) return;
  MSRFilterPurchaseTransactions(store_, workerQueue_, transactions, [](std::vector<SKPaymentTransactionRef> kept) {
    MSRInAppPurchaseTransactionReporter::sharedInstance().paymentQueueUpdatedFilteredTransactions(kept);
  });
}

// ---- Original version ----

namespace {
// Guards the remembered answer below, which is empty until it has first been worked out.
platform::Mutex gVersionMutex;
std::optional<bool> gVersionSame PL_GUARDED_BY(gVersionMutex);
}  // namespace

// Works the answer out once and keeps it for the life of the process, including a false that came
// from an unreadable receipt. The lock is held during the file read, so a second caller waits for
// the result instead of reading the file again.
bool MSRIsVersionSameAsOriginalVersion() {
  platform::MutexLock lock(gVersionMutex);
  if (gVersionSame) return *gVersionSame;
  bool same = true;
  // In either of these two environments the answer is true and no receipt is read.
  if (!MSRAEU::isNOD() && !MSRAEU::isASRS()) {
    auto path = MSRAEU::appStoreRURL();
    auto bytes = path ? readFile(*path) : std::nullopt;
    std::string bundleVersion;
    if (auto bundle = platform::Bundle::mainBundle()) {
      const Value& v = bundle->infoDictionary().get("CFBundleVersion");
      // The version stays empty when there is no bundle or the value is not a string. That cannot
      // match, because the receipt check demands at least one character of version text.
      if (v.isString()) bundleVersion = v.stringValue();
    }
    same = MSRReceiptOriginalVersionMatches(bytes, bundleVersion);
  }
  gVersionSame = same;
  return same;
}

// Forgets the stored answer, so the next call reads the receipt again.
void MSRResetOriginalVersionForTesting() {
  platform::MutexLock lock(gVersionMutex);
  gVersionSame.reset();
}

}  // namespace analytics
