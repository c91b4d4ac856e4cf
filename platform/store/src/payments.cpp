/*
 * Simulates a store in memory, with a process-wide catalogue, a payment queue and ad-network
 * counters. A products request is checked against the refused identifiers on creation, takes its
 * answer from the catalogue in start(), and delivers it later on the global queue. Delegates and
 * observers are held weakly and called with no lock held, so they may call back into these
 * classes.
 */
#include "platform/store/payments.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "platform/dispatch/queue.h"

namespace platform {

namespace {

struct Catalogue {
  Mutex mutex;
  std::map<std::string, SKProduct> products PL_GUARDED_BY(mutex);
  std::optional<Error> failure PL_GUARDED_BY(mutex);
  std::set<std::string> refused PL_GUARDED_BY(mutex);
  // Atomic and outside the mutex, so start() and requestCount() use it without locking.
  std::atomic<int> requests{0};
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

std::atomic<bool> gAdNetworkAvailable{true};
std::atomic<int> gAdNetworkRegistrations{0};

}  // namespace

void SKStoreCatalogue::setProducts(std::vector<SKProduct> products) {
  auto& c = catalogue();
  MutexLock lock(c.mutex);
  c.products.clear();
  // The key is copied from the product before the assignment moves it; when two products share an
  // identifier, the later one wins.
  for (auto& p : products) c.products[p.productIdentifier] = std::move(p);
}

void SKStoreCatalogue::setFailure(std::optional<Error> error) {
  auto& c = catalogue();
  MutexLock lock(c.mutex);
  c.failure = std::move(error);
}

void SKStoreCatalogue::setRefusedIdentifiers(std::set<std::string> identifiers) {
  auto& c = catalogue();
  MutexLock lock(c.mutex);
  c.refused = std::move(identifiers);
}

// Counts requests that were started, not those merely created; a repeated start() adds nothing.
int SKStoreCatalogue::requestCount() { return catalogue().requests.load(); }

void SKStoreCatalogue::reset() {
  auto& c = catalogue();
  MutexLock lock(c.mutex);
  c.products.clear();
  c.failure.reset();
  c.refused.clear();
  c.requests = 0;
}

std::shared_ptr<SKProductsRequest> SKProductsRequest::create(std::set<std::string> productIdentifiers) {
  auto& c = catalogue();
  {
    MutexLock lock(c.mutex);
    for (const auto& id : productIdentifiers) {
      // One refused identifier is enough to refuse the whole request. Identifiers refused later do
      // not affect a request that already exists.
      if (c.refused.count(id)) return nullptr;
    }
  }
  return std::shared_ptr<SKProductsRequest>(new SKProductsRequest(std::move(productIdentifiers)));
}

void SKProductsRequest::setDelegate(std::weak_ptr<SKProductsRequestDelegate> delegate) {
  MutexLock lock(mutex_);
  delegate_ = std::move(delegate);
}

void SKProductsRequest::start() {
  {
    MutexLock lock(mutex_);
    // Tested and set under the same lock, so of two threads starting the request only one goes on.
    if (started_) return;
    started_ = true;
  }
  auto& c = catalogue();
  ++c.requests;
  std::optional<Error> failure;
  SKProductsResponse response;
  {
    MutexLock lock(c.mutex);
    failure = c.failure;
    // The answer is fixed now, and later catalogue changes do not alter it. With only "b" on sale,
    // a request for "a" and "b" gets "b" as a product and "a" as invalid.
    for (const auto& id : identifiers_) {
      auto it = c.products.find(id);
      if (it != c.products.end()) {
        response.products.push_back(it->second);
      } else {
        response.invalidProductIdentifiers.push_back(id);
      }
    }
  }
  // Needs an owning shared_ptr, which create() guarantees as the constructor is private.
  auto self = shared_from_this();
  DispatchQueue::global()->async([self, failure = std::move(failure), response = std::move(response)] {
    std::shared_ptr<SKProductsRequestDelegate> delegate;
    {
      MutexLock lock(self->mutex_);
      // Looked up on delivery, so a delegate set after start() can still get the answer; if it is
      // gone, the answer is dropped.
      delegate = self->delegate_.lock();
    }
    if (!delegate) return;
    if (failure) {
      delegate->requestDidFailWithError(*self, *failure);
    } else {
      delegate->productsRequestDidReceiveResponse(*self, response);
    }
  });
}

SKPaymentQueue& SKPaymentQueue::defaultQueue() {
  static SKPaymentQueue queue;
  return queue;
}

void SKPaymentQueue::addTransactionObserver(std::weak_ptr<SKPaymentTransactionObserver> observer) {
  MutexLock lock(mutex_);
  // Duplicates are not filtered: an observer added twice hears each update twice.
  observers_.push_back(std::move(observer));
}

void SKPaymentQueue::removeAllObservers() {
  MutexLock lock(mutex_);
  observers_.clear();
}

void SKPaymentQueue::updateTransactions(const std::vector<SKPaymentTransactionRef>& transactions) {
  std::vector<std::shared_ptr<SKPaymentTransactionObserver>> live;
  {
    MutexLock lock(mutex_);
    for (const auto& weak : observers_) {
      // Strong references keep the observers alive through the round. One added during it waits
      // for the next update, and one removed during it is still called.
      if (auto o = weak.lock()) live.push_back(std::move(o));
    }
  }
  for (const auto& o : live) o->paymentQueueUpdatedTransactions(*this, transactions);
}

bool SKAdNetwork::isAvailable() { return gAdNetworkAvailable.load(); }
void SKAdNetwork::setAvailable(bool available) { gAdNetworkAvailable = available; }
// Counts every call, whatever isAvailable() says.
void SKAdNetwork::registerAppForAdNetworkAttribution() { ++gAdNetworkRegistrations; }
int SKAdNetwork::registrationCount() { return gAdNetworkRegistrations.load(); }
void SKAdNetwork::reset() {
  gAdNetworkAvailable = true;
  gAdNetworkRegistrations = 0;
}

}  // namespace platform
