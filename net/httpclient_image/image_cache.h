// In-memory image caches: the `HCImageCache` and `HCImageRequestCache` contracts and
// `HCAutoPurgingImageCache`, which keeps decoded images under string identifiers (for requests: the URL's
// absolute string followed by an optional extra identifier), counts 4 bytes per pixel, and once an add
// takes the total above the capacity drops the least recently looked-up images until the total is back
// at the preferred size. A memory-warning notification empties it.
//
// Threads: any thread. One concurrent queue: lookups run side by side; adds (with their purge), removals
// and clearing run alone, in submission order, so a lookup made after an add returned sees the image.
// Adds do not wait; the rest answer synchronously. Nothing fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/foundation/value.h"
#include "platform/graphics/image.h"
#include "platform/net/url_request.h"
#include "platform/notifications/notification_center.h"

namespace httpclient {

class HCImageCache {
 public:
  virtual ~HCImageCache() = default;
  virtual void addImage(std::shared_ptr<platform::Image> image, const std::string& identifier) = 0;
  virtual bool removeImageWithIdentifier(const std::string& identifier) = 0;
  virtual bool removeAllImages() = 0;
  virtual std::shared_ptr<platform::Image> imageWithIdentifier(const std::string& identifier) = 0;
};

class HCImageRequestCache : public HCImageCache {
 public:
  using HCImageCache::addImage;
  virtual bool shouldCacheImage(const std::shared_ptr<platform::Image>& image, const platform::URLRequest& request,
                                const std::optional<std::string>& identifier) = 0;
  virtual void addImage(std::shared_ptr<platform::Image> image, const platform::URLRequest& request,
                        const std::optional<std::string>& identifier) = 0;
  virtual bool removeImageforRequest(const platform::URLRequest& request, const std::optional<std::string>& identifier) = 0;
  virtual std::shared_ptr<platform::Image> imageforRequest(const platform::URLRequest& request,
                                                           const std::optional<std::string>& identifier) = 0;
};

// One entry: its cost is fixed when it is made; lookups renew its access time (safe while other
// lookups run).
class HCCachedImage {
 public:
  HCCachedImage(std::shared_ptr<platform::Image> image, std::string identifier);

  const std::shared_ptr<platform::Image>& image() const { return image_; }
  const std::string& identifier() const { return identifier_; }
  // trunc(width × scale × height × scale) × 4 bytes.
  std::uint64_t totalBytes() const { return totalBytes_; }
  platform::Date lastAccessDate() const { return platform::Date{lastAccess_.load()}; }
  // Orders accesses that fall within one tick of the wall clock.
  std::uint64_t accessSequence() const { return sequence_.load(); }
  // Renews the access time; the image.
  std::shared_ptr<platform::Image> accessImage();
  // "Idenfitier: %@  lastAccessDate: %@ "
  std::string description() const;

 private:
  void touch();

  const std::shared_ptr<platform::Image> image_;
  const std::string identifier_;
  const std::uint64_t totalBytes_;
  std::atomic<double> lastAccess_{0};
  std::atomic<std::uint64_t> sequence_{0};
};

class HCAutoPurgingImageCache final : public HCImageRequestCache {
 public:
  static constexpr std::uint64_t kDefaultMemoryCapacity = 100u * 1024 * 1024;
  static constexpr std::uint64_t kDefaultPreferredMemoryUsage = 60u * 1024 * 1024;
  static constexpr const char* kQueueLabelFormat = "com.httpclient.autopurgingimagecache-%@";

  HCAutoPurgingImageCache() : HCAutoPurgingImageCache(kDefaultMemoryCapacity, kDefaultPreferredMemoryUsage) {}
  HCAutoPurgingImageCache(std::uint64_t memoryCapacity, std::uint64_t preferredMemoryCapacity);
  ~HCAutoPurgingImageCache() override;
  HCAutoPurgingImageCache(const HCAutoPurgingImageCache&) = delete;
  HCAutoPurgingImageCache& operator=(const HCAutoPurgingImageCache&) = delete;

  std::uint64_t memoryCapacity() const { return memoryCapacity_; }
  std::uint64_t preferredMemoryUsageAfterPurge() const { return preferredMemoryUsage_; }
  std::uint64_t memoryUsage() const;
  const std::string& queueLabel() const { return queue_->label(); }

  void addImage(std::shared_ptr<platform::Image> image, const std::string& identifier) override;
  bool removeImageWithIdentifier(const std::string& identifier) override;
  bool removeAllImages() override;
  std::shared_ptr<platform::Image> imageWithIdentifier(const std::string& identifier) override;

  bool shouldCacheImage(const std::shared_ptr<platform::Image>&, const platform::URLRequest&,
                        const std::optional<std::string>&) override {
    return true;
  }
  void addImage(std::shared_ptr<platform::Image> image, const platform::URLRequest& request,
                const std::optional<std::string>& identifier) override;
  bool removeImageforRequest(const platform::URLRequest& request, const std::optional<std::string>& identifier) override;
  std::shared_ptr<platform::Image> imageforRequest(const platform::URLRequest& request,
                                                   const std::optional<std::string>& identifier) override;
  // The URL's absolute string, with the identifier appended as it is.
  static std::string imageCacheKeyFromURLRequest(const platform::URLRequest& request,
                                                 const std::optional<std::string>& identifier);

 private:
  const std::uint64_t memoryCapacity_;
  const std::uint64_t preferredMemoryUsage_;
  const std::shared_ptr<platform::DispatchQueue> queue_;
  platform::ObserverToken memoryWarning_{};
  // Touched only inside blocks of queue_ (changes in barrier blocks).
  std::map<std::string, std::shared_ptr<HCCachedImage>> cachedImages_;
  std::uint64_t currentMemoryUsage_ = 0;
};

}  // namespace httpclient
