/*
 * Fills image views and buttons from URLs through one common path. The setters that take a request
 * check for the main thread, pick a receipt slot and their class's downloader, and hand both to
 * loadInto with a small function that puts an image on that kind of view. loadInto tries the
 * cache, shows the placeholder, starts the download and stores its receipt in the slot. The slot
 * decides what happens to a result: a callback compares its own identifier with the stored
 * receipt's, so replacing or clearing the slot is enough to have a late answer ignored.
 */
#include "net/httpclient_uikit/image_view_loading.h"

#include <mutex>

#include "net/httpclient_image/uuid.h"
#include "platform/net/url_error.h"
#include "platform/uikit/main_thread.h"

namespace httpclient {
namespace {

constexpr const char* kAcceptHeader = "Accept";
// The two prefixes must differ, so that a button's image and background image for the same state
// can load side by side without replacing each other's receipt.
constexpr const char* kImageSlotPrefix = "hc_imageDownloadReceipt";
constexpr const char* kBackgroundSlotPrefix = "hc_backgroundImageDownloadReceipt";

// One downloader per class, set or the default instance.
struct SharedDownloader {
  std::mutex mutex;
  std::shared_ptr<HCImageDownloader> downloader;  // guarded by mutex

  // Returns a shared pointer by value, so a caller keeps its downloader alive even when set()
  // swaps in another one meanwhile.
  std::shared_ptr<HCImageDownloader> get() {
    {
      std::lock_guard lock(mutex);
      if (downloader) return downloader;
    }
    // Reached only after the inner block has released the mutex, so the default instance is
    // fetched without holding it.
    return HCImageDownloader::defaultInstance();
  }
  // A null pointer removes the override: get() then falls through to the default instance again.
  void set(std::shared_ptr<HCImageDownloader> d) {
    std::lock_guard lock(mutex);
    downloader = std::move(d);
  }
};

SharedDownloader& imageViewDownloader() {
  // Allocated once and never deleted, so the holder stays usable while other static objects are
  // destroyed at exit.
  static SharedDownloader* shared = new SharedDownloader();
  return *shared;
}
// A holder apart from the image views' one: replacing the downloader of one class leaves the other
// class on its own.
SharedDownloader& buttonDownloader() {
  static SharedDownloader* shared = new SharedDownloader();
  return *shared;
}

// Builds the request for the setters that take a bare URL. An absent URL still gives a request,
// one without an address, and the request-taking setters have to deal with it.
platform::URLRequest imageRequest(const std::optional<platform::URL>& url) {
  platform::URLRequest request(url);
  request.addValue(HCImageAcceptHeaderValue, kAcceptHeader);
  return request;
}

// Reads a slot of the view; null means that no download is recorded there. Every check for a
// running download in this code goes through this lookup.
std::shared_ptr<HCImageDownloadReceipt> receiptAt(const platform::AssociatedValues& owner, const std::string& key) {
  return owner.associatedValueAs<HCImageDownloadReceipt>(key);
}

// Tells whether the slot's download is already fetching this address. It compares the absolute URL
// text of the task's original request, so a redirect does not matter. Headers and other request
// settings are not compared: a request that differs only in those counts as the same. A missing
// receipt, task or URL on either side answers false, which makes loadInto start afresh.
bool sameURL(const std::shared_ptr<HCImageDownloadReceipt>& receipt, const platform::URLRequest& request) {
  if (!receipt || !receipt->task() || !request.URL()) return false;
  const auto original = receipt->task()->originalRequest();
  return original && original->URL() && original->URL()->absoluteString() == request.URL()->absoluteString();
}

// The shared steps of a view and a button slot: `apply` sets the image, `key` names the receipt slot.
template <typename View>
void loadInto(const std::shared_ptr<View>& view, const std::string& key, const std::shared_ptr<HCImageDownloader>& downloader,
              const platform::URLRequest& request, const std::shared_ptr<platform::Object>& placeholder,
              HCImageDownloadSuccess success, HCImageDownloadFailure failure,
              std::function<void(View&, std::shared_ptr<platform::Object>)> apply) {
  // Must come before the cancellation below, or asking again for the URL in progress would stop
  // and restart its download.
  if (sameURL(receiptAt(*view, key), request)) return;
  if (auto active = receiptAt(*view, key)) {
    downloader->cancelTaskForImageDownloadReceipt(active);
    // With the slot empty, a callback of the cancelled download that still arrives finds no
    // matching receipt and does nothing.
    view->setAssociatedValue(key, nullptr);
  }
  std::shared_ptr<platform::Image> cached;
  // The downloader may have no cache; the lookup is then skipped and the request goes on to the
  // download.
  if (auto cache = downloader->imageCache()) cached = cache->imageforRequest(request, std::nullopt);
  if (cached) {
    // A success callback takes the place of apply: the view is not touched here, and the caller
    // has to set the image itself. The download's success path follows the same rule.
    if (success) {
      success(request, std::nullopt, cached);
    } else {
      apply(*view, cached);
    }
    view->setAssociatedValue(key, nullptr);
    return;
  }
  // Without a placeholder the view keeps the picture it shows now until the new one arrives.
  if (placeholder) apply(*view, placeholder);
  // A new identifier for each load tells two loads of one view apart even when they ask for the
  // same URL, for example A, then B, then A again.
  const std::string receiptID = HCNewUUIDString();
  // The callbacks capture this weak pointer, not the view, so a slow download does not keep a
  // discarded view alive.
  std::weak_ptr<View> weak = view;
  // Gives the view only while its slot still holds the receipt of this very load. It answers null
  // when the view is gone, the slot was cleared, or a later load stored a different identifier.
  // Both callbacks ask it first, before they touch the view or call the caller.
  auto stillWanted = [weak, key, receiptID]() -> std::shared_ptr<View> {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    auto active = receiptAt(*strong, key);
    return active && active->receiptID() == receiptID ? strong : nullptr;
  };
  auto receipt = downloader->downloadImageForURLRequest(
      request, receiptID,
      [stillWanted, key, success, apply](const platform::URLRequest& r, const std::optional<platform::HTTPURLResponse>& response,
                                         const std::shared_ptr<platform::Image>& image) {
        auto strong = stillWanted();
        if (!strong) return;  // cancelled or replaced meanwhile
        if (success) {
          success(r, response, image);
        } else if (image) {
          apply(*strong, image);
        }
        // Frees the slot once the load is over. A receipt left behind would make sameURL match,
        // and a later request for the same URL would be skipped.
        strong->setAssociatedValue(key, nullptr);
      },
      [stillWanted, key, failure](const platform::URLRequest& r, const std::optional<platform::HTTPURLResponse>& response,
                                  const platform::Error& error) {
        auto strong = stillWanted();
        if (!strong) return;
        if (failure) failure(r, response, error);
        // Clearing the slot after a failure lets the same URL be tried again.
        strong->setAssociatedValue(key, nullptr);
      });
  // The receipt can be stored only after the call returns it, while the callbacks already look for
  // it in the slot. This works because results arrive later on the main queue, and this function
  // holds the main thread until the store is done.
  view->setAssociatedValue(key, receipt);
}

// Maps a control state to its receipt slot. Only an exact single state has its own: selected (4)
// stays 4, but highlighted plus selected (1 + 4 = 5) matches no case and shares the normal slot.
unsigned slotOf(unsigned state) {
  switch (state) {
    case platform::StateHighlighted:
    case platform::StateDisabled:
    case platform::StateSelected:
      return state;
    default:
      return platform::StateNormal;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Image views

std::shared_ptr<HCImageDownloader> HCImageViewNetworking::sharedImageDownloader() { return imageViewDownloader().get(); }

void HCImageViewNetworking::setSharedImageDownloader(std::shared_ptr<HCImageDownloader> downloader) {
  imageViewDownloader().set(std::move(downloader));
}

void HCImageViewNetworking::setImageWithURL(const std::shared_ptr<platform::ImageView>& view,
                                            const std::optional<platform::URL>& url,
                                            std::shared_ptr<platform::Object> placeholderImage) {
  // With no callbacks given, loadInto applies the image to the view itself and a failure passes
  // silently.
  setImageWithURLRequest(view, imageRequest(url), std::move(placeholderImage), nullptr, nullptr);
}

void HCImageViewNetworking::setImageWithURLRequest(const std::shared_ptr<platform::ImageView>& view,
                                                   const platform::URLRequest& request,
                                                   std::shared_ptr<platform::Object> placeholderImage,
                                                   HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  platform::requireMainThread("HCImageViewNetworking::setImageWithURLRequest");
  if (!view) return;
  if (!request.URL()) {
    // No address: the placeholder (or nothing), and a running download of the view goes on.
    view->setImage(placeholderImage);
    // Called directly, before this function returns, unlike download failures, which arrive later.
    if (failure) failure(request, std::nullopt, platform::Error(platform::NSURLErrorDomain, platform::NSURLErrorBadURL));
    return;
  }
  loadInto<platform::ImageView>(view, kActiveReceiptKey, sharedImageDownloader(), request, placeholderImage,
                                std::move(success), std::move(failure),
                                [](platform::ImageView& v, std::shared_ptr<platform::Object> image) { v.setImage(std::move(image)); });
}

// Cancels the running download and clears the slot. The view's picture is left alone, so a
// placeholder already shown stays.
void HCImageViewNetworking::cancelImageDownloadTask(platform::ImageView& view) {
  platform::requireMainThread("HCImageViewNetworking::cancelImageDownloadTask");
  if (auto active = hc_activeImageDownloadReceipt(view)) {
    sharedImageDownloader()->cancelTaskForImageDownloadReceipt(active);
    view.setAssociatedValue(kActiveReceiptKey, nullptr);
  }
}

std::shared_ptr<HCImageDownloadReceipt> HCImageViewNetworking::hc_activeImageDownloadReceipt(const platform::ImageView& view) {
  return receiptAt(view, kActiveReceiptKey);
}

// Replaces the slot's receipt without cancelling anything. A download started by loadInto whose
// receipt is overwritten here finds another identifier, and its result is dropped.
void HCImageViewNetworking::hc_setActiveImageDownloadReceipt(platform::ImageView& view,
                                                             std::shared_ptr<HCImageDownloadReceipt> receipt) {
  view.setAssociatedValue(kActiveReceiptKey, std::move(receipt));
}

bool HCImageViewNetworking::isActiveTaskURLEqualToURLRequest(const platform::ImageView& view,
                                                             const platform::URLRequest& request) {
  return sameURL(hc_activeImageDownloadReceipt(view), request);
}

// ---------------------------------------------------------------------------------------------------
// Buttons

std::shared_ptr<HCImageDownloader> HCButtonNetworking::sharedImageDownloader() { return buttonDownloader().get(); }

void HCButtonNetworking::setSharedImageDownloader(std::shared_ptr<HCImageDownloader> downloader) {
  buttonDownloader().set(std::move(downloader));
}

// Builds the slot key from prefix and slot number: state 4 with background true gives
// "hc_backgroundImageDownloadReceipt.4". Loading, cancelling and querying must all use this
// function to meet at the same slot.
std::string HCButtonNetworking::receiptKey(unsigned state, bool background) {
  return std::string(background ? kBackgroundSlotPrefix : kImageSlotPrefix) + "." + std::to_string(slotOf(state));
}

void HCButtonNetworking::setImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                          const std::optional<platform::URL>& url,
                                          std::shared_ptr<platform::Object> placeholderImage) {
  setImageForState(button, state, imageRequest(url), std::move(placeholderImage), nullptr, nullptr);
}

void HCButtonNetworking::setImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                          const platform::URLRequest& request,
                                          std::shared_ptr<platform::Object> placeholderImage,
                                          HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  platform::requireMainThread("HCButtonNetworking::setImageForState");
  if (!button) return;
  // There is no address check as for image views: a request without a URL goes into loadInto,
  // where it never matches the running download and so replaces it.
  loadInto<platform::Button>(button, receiptKey(state, false), sharedImageDownloader(), request, placeholderImage,
                             std::move(success), std::move(failure),
                             [state](platform::Button& b, std::shared_ptr<platform::Object> image) {
                               // Uses the caller's state as given, not the slot number: an image
                               // loaded for state 5 is set for state 5 although its receipt sits
                               // in the normal slot.
                               b.setImage(std::move(image), state);
                             });
}

void HCButtonNetworking::setBackgroundImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                                    const std::optional<platform::URL>& url,
                                                    std::shared_ptr<platform::Object> placeholderImage) {
  setBackgroundImageForState(button, state, imageRequest(url), std::move(placeholderImage), nullptr, nullptr);
}

void HCButtonNetworking::setBackgroundImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                                    const platform::URLRequest& request,
                                                    std::shared_ptr<platform::Object> placeholderImage,
                                                    HCImageDownloadSuccess success, HCImageDownloadFailure failure) {
  platform::requireMainThread("HCButtonNetworking::setBackgroundImageForState");
  if (!button) return;
  // Differs from the image variant in the key and the setter used, so the two kinds cancel only
  // loads of their own kind.
  loadInto<platform::Button>(button, receiptKey(state, true), sharedImageDownloader(), request, placeholderImage,
                             std::move(success), std::move(failure),
                             [state](platform::Button& b, std::shared_ptr<platform::Object> image) {
                               b.setBackgroundImage(std::move(image), state);
                             });
}

// Works on the whole slot: cancelling a combined state such as 5 also cancels a load started for
// the normal state.
void HCButtonNetworking::cancelImageDownloadTaskForState(platform::Button& button, unsigned state) {
  platform::requireMainThread("HCButtonNetworking::cancelImageDownloadTaskForState");
  const auto key = receiptKey(state, false);
  if (auto active = receiptAt(button, key)) {
    sharedImageDownloader()->cancelTaskForImageDownloadReceipt(active);
    button.setAssociatedValue(key, nullptr);
  }
}

// Leaves the state's foreground image download running, because that one is kept under the other
// prefix.
void HCButtonNetworking::cancelBackgroundImageDownloadTaskForState(platform::Button& button, unsigned state) {
  platform::requireMainThread("HCButtonNetworking::cancelBackgroundImageDownloadTaskForState");
  const auto key = receiptKey(state, true);
  if (auto active = receiptAt(button, key)) {
    sharedImageDownloader()->cancelTaskForImageDownloadReceipt(active);
    button.setAssociatedValue(key, nullptr);
  }
}

std::shared_ptr<HCImageDownloadReceipt> HCButtonNetworking::hc_imageDownloadReceiptForState(const platform::Button& button,
                                                                                            unsigned state) {
  return receiptAt(button, receiptKey(state, false));
}

std::shared_ptr<HCImageDownloadReceipt> HCButtonNetworking::hc_backgroundImageDownloadReceiptForState(
    const platform::Button& button, unsigned state) {
  return receiptAt(button, receiptKey(state, true));
}

bool HCButtonNetworking::isActiveTaskURLEqualToURLRequest(const platform::Button& button,
                                                          const platform::URLRequest& request, unsigned state) {
  return sameURL(hc_imageDownloadReceiptForState(button, state), request);
}

bool HCButtonNetworking::isActiveBackgroundTaskURLEqualToURLRequest(const platform::Button& button,
                                                                    const platform::URLRequest& request, unsigned state) {
  return sameURL(hc_backgroundImageDownloadReceiptForState(button, state), request);
}

}  // namespace httpclient
