// Image views and buttons filled from URLs: `HCImageViewNetworking` sets an image view's image and
// `HCButtonNetworking` a button's image or background image for a control state. Each shows the
// placeholder at once, takes the image from the shared downloader's memory cache when it is there, and
// otherwise downloads it through the shared downloader, applying the result only while the view still
// waits for that download (a later request or a cancellation drops it). A request for the URL already
// loading for the view (or the button's state slot) does nothing.
//
// State: the active receipt per image view, and per button one receipt per slot (highlighted 1,
// disabled 2, selected 4, and normal for every other state) for images and another set for background
// images, kept on the view (associated values). Views are held weakly by their downloads.
//
// Threads: main thread only; results arrive on the main queue. Failures reach the caller's failure
// callback (the placeholder stays); nothing raises.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "net/httpclient_image/image_downloader.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "platform/uikit/control.h"

namespace httpclient {

// The header value image requests send as "Accept".
inline constexpr const char* HCImageAcceptHeaderValue = "image/*";

class HCImageViewNetworking {
 public:
  static constexpr const char* kActiveReceiptKey = "hc_activeImageDownloadReceipt";

  // The downloader every image view uses: the one set, else the default instance.
  static std::shared_ptr<HCImageDownloader> sharedImageDownloader();
  static void setSharedImageDownloader(std::shared_ptr<HCImageDownloader> downloader);

  static void setImageWithURL(const std::shared_ptr<platform::ImageView>& view, const std::optional<platform::URL>& url,
                              std::shared_ptr<platform::Object> placeholderImage = nullptr);
  static void setImageWithURLRequest(const std::shared_ptr<platform::ImageView>& view, const platform::URLRequest& request,
                                     std::shared_ptr<platform::Object> placeholderImage, HCImageDownloadSuccess success,
                                     HCImageDownloadFailure failure);
  static void cancelImageDownloadTask(platform::ImageView& view);

  static std::shared_ptr<HCImageDownloadReceipt> hc_activeImageDownloadReceipt(const platform::ImageView& view);
  static void hc_setActiveImageDownloadReceipt(platform::ImageView& view, std::shared_ptr<HCImageDownloadReceipt> receipt);
  static bool isActiveTaskURLEqualToURLRequest(const platform::ImageView& view, const platform::URLRequest& request);
};

class HCButtonNetworking {
 public:
  static std::shared_ptr<HCImageDownloader> sharedImageDownloader();
  static void setSharedImageDownloader(std::shared_ptr<HCImageDownloader> downloader);

  static void setImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                               const std::optional<platform::URL>& url,
                               std::shared_ptr<platform::Object> placeholderImage = nullptr);
  static void setImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                               const platform::URLRequest& request, std::shared_ptr<platform::Object> placeholderImage,
                               HCImageDownloadSuccess success, HCImageDownloadFailure failure);
  static void setBackgroundImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                         const std::optional<platform::URL>& url,
                                         std::shared_ptr<platform::Object> placeholderImage = nullptr);
  static void setBackgroundImageForState(const std::shared_ptr<platform::Button>& button, unsigned state,
                                         const platform::URLRequest& request,
                                         std::shared_ptr<platform::Object> placeholderImage,
                                         HCImageDownloadSuccess success, HCImageDownloadFailure failure);
  static void cancelImageDownloadTaskForState(platform::Button& button, unsigned state);
  static void cancelBackgroundImageDownloadTaskForState(platform::Button& button, unsigned state);

  static std::shared_ptr<HCImageDownloadReceipt> hc_imageDownloadReceiptForState(const platform::Button& button,
                                                                                 unsigned state);
  static std::shared_ptr<HCImageDownloadReceipt> hc_backgroundImageDownloadReceiptForState(const platform::Button& button,
                                                                                           unsigned state);
  static bool isActiveTaskURLEqualToURLRequest(const platform::Button& button, const platform::URLRequest& request,
                                               unsigned state);
  static bool isActiveBackgroundTaskURLEqualToURLRequest(const platform::Button& button,
                                                         const platform::URLRequest& request, unsigned state);
  // The associated-value key of a state's slot ("normal" serves every state but 1, 2 and 4).
  static std::string receiptKey(unsigned state, bool background);
};

}  // namespace httpclient
