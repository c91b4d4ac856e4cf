/*
 * Backs the two store controllers with process-wide atomics, so their static calls need neither an
 * instance nor a lock. The product sheet keeps its parameters and delegate per object, and checks
 * for the main thread before it loads or finishes.
 */
#include "platform/store/store.h"

#include <atomic>

#include "platform/dispatch/queue.h"
#include "platform/uikit/main_thread.h"

namespace platform {

namespace {
std::atomic<bool> gReviewAvailable{true};
std::atomic<int> gReviewRequests{0};
std::atomic<bool> gSheetAvailable{true};
}  // namespace

bool StoreReviewController::isAvailable() { return gReviewAvailable.load(); }
void StoreReviewController::setAvailable(bool available) { gReviewAvailable = available; }
void StoreReviewController::requestReview() { ++gReviewRequests; }
int StoreReviewController::reviewRequestCount() { return gReviewRequests.load(); }
void StoreReviewController::reset() {
  gReviewAvailable = true;
  gReviewRequests = 0;
  // The product sheet's switch goes back here too, as that class has no reset of its own.
  gSheetAvailable = true;
}

bool StoreProductViewController::isAvailable() { return gSheetAvailable.load(); }
void StoreProductViewController::setAvailable(bool available) { gSheetAvailable = available; }

void StoreProductViewController::loadProductWithParameters(const Dictionary& parameters,
                                                           std::function<void(bool, std::optional<Error>)> completion) {
  requireMainThread("StoreProductViewController::loadProductWithParameters");
  parameters_ = parameters;
  if (completion) DispatchQueue::main()->async([completion] { completion(true, std::nullopt); });
}

void StoreProductViewController::finish() {
  requireMainThread("StoreProductViewController::finish");
  // Locking the weak reference skips a delegate that is gone and keeps a live one until the call
  // returns.
  if (auto d = delegate_.lock()) d->productViewControllerDidFinish(*this);
}

}  // namespace platform
