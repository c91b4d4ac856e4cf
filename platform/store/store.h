// The store stand-ins. Nothing reaches a store: the review request is counted, and the product sheet is
// a view controller that records the product it was asked to show. Whether each one "exists" on this
// platform is a setting (both available by default), so callers' fallbacks can be taken in tests.
// The review counter and the availability switches may be used from any thread; the sheet is a view
// controller and main-thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/uikit/view_controller.h"

namespace platform {

// The parameter naming the product to show (its numeric store identifier).
inline constexpr const char* SKStoreProductParameterITunesItemIdentifier = "id";

class StoreReviewController {
 public:
  static bool isAvailable();
  static void setAvailable(bool available);
  // Recorded; the platform decides whether anything shows, so nothing does here.
  static void requestReview();
  static int reviewRequestCount();
  // Available again, nothing recorded.
  static void reset();
};

class StoreProductViewController;

class StoreProductViewControllerDelegate {
 public:
  virtual ~StoreProductViewControllerDelegate() = default;
  virtual void productViewControllerDidFinish(StoreProductViewController& controller) = 0;
};

class StoreProductViewController : public ViewController {
 public:
  static bool isAvailable();
  static void setAvailable(bool available);

  // Records the parameters; the completion (if any) runs on the main queue with success.
  void loadProductWithParameters(const Dictionary& parameters,
                                 std::function<void(bool, std::optional<Error>)> completion = {});
  const Dictionary& productParameters() const { return parameters_; }
  void setDelegate(std::weak_ptr<StoreProductViewControllerDelegate> d) { delegate_ = std::move(d); }
  // The person's "Done": tells the delegate, which dismisses the sheet.
  void finish();

 private:
  Dictionary parameters_;
  std::weak_ptr<StoreProductViewControllerDelegate> delegate_;
};

}  // namespace platform
