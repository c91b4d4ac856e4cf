// The image loader: pictures by address (book covers, pictures of authors and readers) for the
// application's own code. Fetched bytes go into one byte cache shared by every request (least recently
// used entries dropped above a size limit; failures never stored), and images are decoded off the main
// thread and delivered on it.
//
// Addresses come from the catalogue server, so they are outside input: only "http" and "https" are read,
// through the URL-loading layer (TLS verified, plain http only where the configuration allows it), with a
// largest answer and an overall deadline; anything else ends like an invalid address (no read). No error
// reaches a caller: an image view gets its fallback asset, a callback gets nothing.
//
// Requests for a key that is being read already wait for that read and share its answer, so a picture
// shown by several views at once (a cover in the list and in the mini player) is read once.
//
// For one image view the newest request wins: a picture arriving for an address the view no longer
// shows is dropped, so a reused cell never shows a stale picture.
//
// Ownership: the launch's environment object owns the loader and installs it (`install`), which also
// makes it the records' image loader. The class-level entry points use the installed loader, or one made
// from the main bundle's settings on first use. The cache is thread-safe; views are touched and
// callbacks called on the main thread only.
#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/data/records/image_loader_interface.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"
#include "platform/graphics/image.h"
#include "platform/uikit/control.h"

namespace platform {
class Bundle;
}

namespace app {

// The loader's settings: the picture service's domain (its addresses take a size suffix) and the limits
// of one read. Read from the application's configuration file, overridden by the environment.
struct ImageLoaderConfig {
  static constexpr const char* kConfigResource = "CatalogueConfig";
  static constexpr const char* kPictureDomainKey = "PictureServiceDomain";
  static constexpr const char* kPictureDomainEnvironment = "PELLORAN_PICTURE_DOMAIN";
  static constexpr const char* kPictureLimitKey = "PictureAnswerLimit";
  static constexpr const char* kPictureDeadlineKey = "PictureDeadline";
  static constexpr const char* kDefaultPictureDomain = "pictures.pelloran.example";
  // A cover or portrait is tens of kilobytes; nothing real comes near this.
  static constexpr long long kDefaultAnswerLimit = 8LL * 1024 * 1024;
  static constexpr double kDefaultDeadline = 30;
  // The platform would evict under memory pressure, which is never signalled here.
  static constexpr std::size_t kDefaultCacheLimit = 64u * 1000 * 1000;

  std::string pictureServiceDomain = kDefaultPictureDomain;
  long long answerLimit = kDefaultAnswerLimit;
  double deadline = kDefaultDeadline;
  std::size_t cacheLimit = kDefaultCacheLimit;

  // The defaults, then the bundle's file (entries present), then the environment.
  static ImageLoaderConfig load(const platform::Bundle& bundle);
};

// An image view as the records see it: the loader sets the picture on the real view.
class ImageViewTarget : public PLImageViewing {
 public:
  explicit ImageViewTarget(std::shared_ptr<platform::ImageView> view) : view_(std::move(view)) {}
  static std::shared_ptr<ImageViewTarget> make(std::shared_ptr<platform::ImageView> view) {
    return std::make_shared<ImageViewTarget>(std::move(view));
  }
  double frameHeight() const override;
  void setImage(const std::shared_ptr<platform::Object>& image) override;
  std::shared_ptr<platform::ImageView> view() const { return view_.lock(); }

 private:
  std::weak_ptr<platform::ImageView> view_;
};

class ImageLoader : public PLImageLoaderInterface, public std::enable_shared_from_this<ImageLoader> {
 public:
  using ImageCallback = std::function<void(std::shared_ptr<platform::Image>)>;

  explicit ImageLoader(ImageLoaderConfig config);
  ~ImageLoader() override;
  ImageLoader(const ImageLoader&) = delete;
  ImageLoader& operator=(const ImageLoader&) = delete;
  const ImageLoaderConfig& config() const { return config_; }

  // The loader the class-level calls use: the installed one, else one from the main bundle's settings
  // (made once, thread-safely).
  static std::shared_ptr<ImageLoader> shared();
  // Makes `loader` the shared one and the records' image loader (null uninstalls both).
  static void install(std::shared_ptr<ImageLoader> loader);

  // Class-level entry points.
  // Main thread: fills the view with the picture, or the fallback asset when there is none.
  static void loadImageOrDefaultWithView(const std::shared_ptr<platform::ImageView>& view,
                                         const std::optional<std::string>& imageUrl,
                                         const std::optional<std::string>& defaultImage);
  // Main thread: a picture still on its way to the view is dropped (the view shows something else now).
  static void cancelImageLoadForView(const platform::ImageView& view);
  // Any thread: the image (or null) once, on the main thread.
  static void getImageWithImageUrl(const std::optional<std::string>& imageUrl, std::int64_t size, double scale,
                                   ImageCallback callback);
  // Any thread but the main one: the bytes, from the cache or read on the calling thread.
  static std::optional<platform::Data> getImageDataWithImageUrl(const std::optional<std::string>& imageUrl,
                                                                std::int64_t size);

  // The same on this loader.
  void loadImageIntoView(const std::shared_ptr<PLImageViewing>& target, const std::optional<std::string>& imageUrl,
                         const std::optional<std::string>& defaultImage);
  void cancelLoadForView(const void* viewIdentity);
  void fetchImage(const std::optional<std::string>& imageUrl, std::int64_t size, double scale, ImageCallback callback);
  std::optional<platform::Data> cachedImageData(const std::optional<std::string>& imageUrl, std::int64_t size);
  // The cache key (and address read) for an address at a size.
  std::string cacheKey(const std::string& imageUrl, std::int64_t size) const;

  // The records' interface.
  void loadImageOrDefault(const std::shared_ptr<PLImageViewing>& view, const std::optional<std::string>& imageUrl,
                          const std::optional<std::string>& defaultImage) override;
  std::optional<platform::Data> getImageData(const std::optional<std::string>& imageUrl, int size) override;
  std::shared_ptr<platform::Object> imageWithData(const platform::Data& data) override;
  std::shared_ptr<platform::Object> imageNamed(const std::string& name) override;

  // What the cache holds (tests and diagnostics).
  std::vector<std::string> cachedKeys() const;
  std::size_t cachedBytes() const;
  void clearCache();

 private:
  std::optional<platform::Data> lookup(const std::string& key);
  void store(const std::string& key, platform::Data bytes);
  std::optional<platform::Data> read(const std::string& key) const;
  // One read of a key under way; later requests for the key wait for its answer.
  struct PendingRead {
    bool done = false;
    std::optional<platform::Data> bytes;
  };

  const ImageLoaderConfig config_;
  // The reads on their way: a quit ends them at once (a picture is not worth waiting for), and reads
  // asked for after it fail.
  struct Reads;
  std::shared_ptr<Reads> quitReads_;
  std::uint64_t quitCancellation_ = 0;

  mutable platform::Mutex mutex_;
  // Most recently used first; the map points into the list.
  std::list<std::pair<std::string, platform::Data>> entries_ PL_GUARDED_BY(mutex_);
  std::map<std::string, std::list<std::pair<std::string, platform::Data>>::iterator> index_ PL_GUARDED_BY(mutex_);
  std::size_t bytes_ PL_GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::shared_ptr<PendingRead>> reads_ PL_GUARDED_BY(mutex_);
  std::condition_variable_any readDone_;

  // Main thread only: the newest request per image view.
  std::map<const void*, std::uint64_t> viewRequests_;
  std::uint64_t nextRequest_ = 1;
};

}  // namespace app
