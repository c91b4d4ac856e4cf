// The store's purchase stand-ins: products (decimal price text, currency, title, introductory price and
// its payment mode), payments and transactions, an asynchronous products request answered from a
// catalogue the test or application configures, the payment queue with its transaction observers, and
// the ad-network registration recorder. Nothing reaches a store.
// Products and transactions are immutable values once built and may cross threads. The catalogue, the
// payment queue and the recorder are thread-safe. A products request answers its delegate once, on the
// global default-priority queue; a request may be started once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace platform {

// Prices are decimal texts ("2.01"), never binary floating point, so money keeps its exact digits.
struct SKProductDiscount {
  enum PaymentMode : std::int64_t { PayAsYouGo = 0, PayUpFront = 1, FreeTrial = 2 };
  std::optional<std::string> price;
  std::int64_t paymentMode = PayAsYouGo;
};

struct SKProduct {
  std::string productIdentifier;
  std::optional<std::string> price;         // decimal text
  std::optional<std::string> currencyCode;  // of the price locale
  std::optional<std::string> localizedTitle;
  std::optional<SKProductDiscount> introductoryPrice;
};

struct SKPayment {
  std::string productIdentifier;
  std::int64_t quantity = 1;
};

enum class SKPaymentTransactionState : std::int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

struct SKPaymentTransaction {
  SKPaymentTransactionState transactionState = SKPaymentTransactionState::Purchased;
  std::optional<std::string> transactionIdentifier;
  std::shared_ptr<const SKPaymentTransaction> originalTransaction;
  std::optional<Date> transactionDate;
  SKPayment payment;
  std::int64_t errorCode = 0;  // the code of the transaction's error, 0 without one
};

using SKPaymentTransactionRef = std::shared_ptr<const SKPaymentTransaction>;

struct SKProductsResponse {
  std::vector<SKProduct> products;
  std::vector<std::string> invalidProductIdentifiers;
};

class SKProductsRequest;

class SKProductsRequestDelegate {
 public:
  virtual ~SKProductsRequestDelegate() = default;
  virtual void productsRequestDidReceiveResponse(SKProductsRequest& request, const SKProductsResponse& response) = 0;
  virtual void requestDidFailWithError(SKProductsRequest& request, const Error& error) = 0;
};

// What the stand-in store sells. Identifiers it does not know come back as invalid; a configured failure
// answers every request with that error; refused identifiers make request creation fail.
class SKStoreCatalogue {
 public:
  static void setProducts(std::vector<SKProduct> products);
  static void setFailure(std::optional<Error> error);
  // Requests for any of these identifiers cannot be created.
  static void setRefusedIdentifiers(std::set<std::string> identifiers);
  static int requestCount();
  static void reset();
};

class SKProductsRequest : public std::enable_shared_from_this<SKProductsRequest> {
 public:
  // nullptr when the store refuses the identifiers.
  static std::shared_ptr<SKProductsRequest> create(std::set<std::string> productIdentifiers);

  void setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate);
  // Answers once, asynchronously; the request keeps itself alive until then.
  void start();
  const std::set<std::string>& productIdentifiers() const { return identifiers_; }

 private:
  explicit SKProductsRequest(std::set<std::string> ids) : identifiers_(std::move(ids)) {}
  std::set<std::string> identifiers_;
  Mutex mutex_;
  std::weak_ptr<SKProductsRequestDelegate> delegate_ PL_GUARDED_BY(mutex_);
  bool started_ PL_GUARDED_BY(mutex_) = false;
};

class SKPaymentQueue;

class SKPaymentTransactionObserver {
 public:
  virtual ~SKPaymentTransactionObserver() = default;
  virtual void paymentQueueUpdatedTransactions(SKPaymentQueue& queue,
                                               const std::vector<SKPaymentTransactionRef>& transactions) = 0;
};

class SKPaymentQueue {
 public:
  static SKPaymentQueue& defaultQueue();
  // Observers are held weakly; a vanished one is skipped.
  void addTransactionObserver(std::weak_ptr<SKPaymentTransactionObserver> observer);
  void removeAllObservers();
  // What the store does when transactions change: every observer hears them, on the calling thread.
  void updateTransactions(const std::vector<SKPaymentTransactionRef>& transactions);

 private:
  Mutex mutex_;
  std::vector<std::weak_ptr<SKPaymentTransactionObserver>> observers_ PL_GUARDED_BY(mutex_);
};

// Registration of the app for ad-network attribution, recorded only.
class SKAdNetwork {
 public:
  static bool isAvailable();
  static void setAvailable(bool available);
  static void registerAppForAdNetworkAttribution();
  static int registrationCount();
  static void reset();
};

}  // namespace platform
