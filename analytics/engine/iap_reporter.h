// In-app purchase reporting: completed store transactions become one automatic event each ("_iap",
// "_iapx", "_assr" or "_assc") through the analytics hooks' internal-event call.
// - `MSRFilterPurchaseTransactions` drops transactions already reported, by an MD5 fingerprint per
//   transaction kept in the measurement store; it runs on the worker queue it is given and answers on the
//   global default-priority queue.
// - `MSRInAppPurchaseProductCache` keeps the store's product descriptions (serial queue
//   "com.zuderu.vov.measurement.iap-cache"); `MSRProductsRequest` asks the store for them once.
// - `MSRInAppPurchaseTransactionReporter` reads the receipt, classifies each transaction and logs it. The
//   receipt's entries belong to one report, so overlapping reports never see each other's receipt.
// No failure reaches the app: a transaction that cannot be described is skipped with a monitor line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/engine/iap_receipt.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/store/payments.h"

namespace analytics {

class MSRDatabase;

inline constexpr const char* kMSRProductsRequestErrorDomain = "com.zuderu.vov.measurement.products-request";

using MSRProductMap = std::map<std::string, platform::SKProduct>;
using MSRProductsCompletion = std::function<void(std::optional<MSRProductMap> valid,
                                                 std::optional<std::set<std::string>> invalid,
                                                 std::optional<platform::Error> error)>;

// One store request; it keeps itself alive until the store answers, then drops its request, completion
// and queue. Callbacks after that are ignored.
class MSRProductsRequest final : public platform::SKProductsRequestDelegate,
                                 public std::enable_shared_from_this<MSRProductsRequest> {
 public:
  // Needs a queue and a completion; refused identifiers answer (nil, nil, code 1) on the queue.
  static void requestProductsWithProductIdentifiers(std::set<std::string> identifiers,
                                                    std::shared_ptr<platform::DispatchQueue> queue,
                                                    MSRProductsCompletion completion);
  // nullptr when the store refuses the identifiers.
  static std::shared_ptr<MSRProductsRequest> initWithProductIdentifiers(std::set<std::string> identifiers);
  void requestWithQueue(std::shared_ptr<platform::DispatchQueue> queue, MSRProductsCompletion completion);

  void productsRequestDidReceiveResponse(platform::SKProductsRequest& request,
                                         const platform::SKProductsResponse& response) override;
  void requestDidFailWithError(platform::SKProductsRequest& request, const platform::Error& error) override;
  void clearInstance();

 private:
  void finish(std::optional<MSRProductMap> valid, std::optional<std::set<std::string>> invalid,
              std::optional<platform::Error> error);
  platform::Mutex mutex_;
  std::shared_ptr<platform::SKProductsRequest> productsRequest_ PL_GUARDED_BY(mutex_);
  MSRProductsCompletion completion_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> queue_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<MSRProductsRequest> self_ PL_GUARDED_BY(mutex_);
};

class MSRInAppPurchaseProductCache {
 public:
  static constexpr std::size_t kResetBound = 101;
  static MSRInAppPurchaseProductCache& sharedInstance();

  std::optional<platform::SKProduct> cachedProductForProductIdentifier(const std::string& identifier);
  // Nothing happens without a queue and a completion. The completion runs on `queue`.
  void requestProductsWithProductIdentifiers(std::set<std::string> identifiers,
                                             std::shared_ptr<platform::DispatchQueue> queue,
                                             MSRProductsCompletion completion);
  // Valid plus invalid entries (tests).
  std::size_t entryCount();
  void resetForTesting();

 private:
  MSRInAppPurchaseProductCache();
  std::shared_ptr<platform::DispatchQueue> lockQueue_;
  // Touched only on lockQueue_.
  std::set<std::string> invalidProductIdentifiers_;
  MSRProductMap validProducts_;
};

// The event parameters of one transaction, classified against the receipt entries; nullopt when no event
// may be logged.
std::optional<platform::Dictionary> MSRPurchaseEventParameters(const platform::SKProduct* product,
                                                               const platform::SKPaymentTransaction* transaction,
                                                               const std::vector<MSRInAppPurchaseItem>& items);

class MSRInAppPurchaseTransactionReporter {
 public:
  static MSRInAppPurchaseTransactionReporter& sharedInstance();

  void paymentQueueUpdatedFilteredTransactions(const std::vector<platform::SKPaymentTransactionRef>& transactions);
  // Reads the receipt and logs one event per describable transaction; runs on the calling thread.
  void reportTransactionsFromArray(const std::vector<platform::SKPaymentTransactionRef>& transactions);
  // Lower-case hex MD5 of the transaction identifier; nullopt for a transaction that is not purchased or
  // whose identifier is missing, empty or only zeros and dashes.
  static std::optional<std::string> transactionFingerprint(const platform::SKPaymentTransaction* transaction);
};

// The duplicate filter: on `workerQueue`, purchased transactions whose fingerprint the store already
// holds are dropped (others are kept, unchecked when they have no fingerprint or the store fails); the
// kept ones go to `callback` on the global default-priority queue. A vanished store calls nothing back.
void MSRFilterPurchaseTransactions(std::weak_ptr<MSRDatabase> store,
                                   std::shared_ptr<platform::DispatchQueue> workerQueue,
                                   std::vector<platform::SKPaymentTransactionRef> transactions,
                                   std::function<void(std::vector<platform::SKPaymentTransactionRef>)> callback);

// Watches the store's payment queue: each update goes through the duplicate filter on the worker queue,
// then to the shared reporter, while `isCollectionEnabled` answers yes. Held by whoever adds it to the
// payment queue (which keeps observers weakly).
class MSRPurchaseTransactionObserver final : public platform::SKPaymentTransactionObserver {
 public:
  MSRPurchaseTransactionObserver(std::weak_ptr<MSRDatabase> store, std::shared_ptr<platform::DispatchQueue> workerQueue,
                                 std::function<bool()> isCollectionEnabled);
  void paymentQueueUpdatedTransactions(platform::SKPaymentQueue& queue,
                                       const std::vector<platform::SKPaymentTransactionRef>& transactions) override;

 private:
  std::weak_ptr<MSRDatabase> store_;
  std::shared_ptr<platform::DispatchQueue> workerQueue_;
  std::function<bool()> isCollectionEnabled_;
};

// The version now running is the one first installed (YES on a simulator or with a sandbox receipt);
// worked out once per process.
bool MSRIsVersionSameAsOriginalVersion();
void MSRResetOriginalVersionForTesting();

}  // namespace analytics
