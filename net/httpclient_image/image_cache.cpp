/*
 * Keeps a map of images and its byte total in step by changing both inside barrier blocks of one
 * queue, so the total equals the sum of the entries' costs. Each add queues two blocks: one stores
 * the entry, the next purges if the total is over capacity. Lookups run without a barrier and
 * write only an entry's atomic access marks, which the purge sorts by. Request-based calls build a
 * string key and forward to the identifier-based ones.
 */
#include "net/httpclient_image/image_cache.h"

#include <algorithm>
#include <vector>

#include "net/httpclient_image/uuid.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/format.h"
#include "platform/system/application.h"

namespace httpclient {
namespace {

constexpr const char* kCachedImageDescription = "Idenfitier: %@  lastAccessDate: %@ ";
constexpr std::uint64_t kBytesPerPixel = 4;

// Process-wide, so accesses of different entries are ordered even within one clock tick.
std::atomic<std::uint64_t> gAccessSequence{0};

// A 100 × 50 image at scale 2 has 200 × 100 = 20,000 pixels and costs 80,000 bytes. The fraction
// is dropped before multiplying: 31.5 pixels count as 31, or 124 bytes.
std::uint64_t costOf(const platform::Image& image) {
  const platform::Size size = image.size();
  const double pixels = size.width * image.scale() * size.height * image.scale();
  return static_cast<std::uint64_t>(pixels) * kBytesPerPixel;
}

}  // namespace

// The cost is read from image_, not the moved-from parameter, which relies on image_ being
// declared before totalBytes_. A null image costs 0.
HCCachedImage::HCCachedImage(std::shared_ptr<platform::Image> image, std::string identifier)
    : image_(std::move(image)), identifier_(std::move(identifier)), totalBytes_(image_ ? costOf(*image_) : 0) {
  touch();
}

void HCCachedImage::touch() {
  lastAccess_.store(platform::Clock::current()->now());
  sequence_.store(++gAccessSequence);
}

std::shared_ptr<platform::Image> HCCachedImage::accessImage() {
  touch();
  return image_;
}

std::string HCCachedImage::description() const {
  return platform::format(kCachedImageDescription, identifier_, lastAccessDate());
}

HCAutoPurgingImageCache::HCAutoPurgingImageCache(std::uint64_t memoryCapacity, std::uint64_t preferredMemoryCapacity)
    : memoryCapacity_(memoryCapacity),
      preferredMemoryUsage_(preferredMemoryCapacity),
      queue_(platform::DispatchQueue::concurrent(platform::format(kQueueLabelFormat, HCNewUUIDString()))) {
  memoryWarning_ = platform::NotificationCenter::defaultCenter().addObserver(
      this, platform::kApplicationDidReceiveMemoryWarningNotification, nullptr,
      [this](const platform::Notification&) { (void)removeAllImages(); });
}

HCAutoPurgingImageCache::~HCAutoPurgingImageCache() {
  // The observer's block captures a bare this, so it is unregistered before the queue is drained.
  platform::NotificationCenter::defaultCenter().removeObserver(memoryWarning_);
  // Queued adds hold `this`: let them finish before the members go.
  queue_->barrierSync([] {});
}

std::uint64_t HCAutoPurgingImageCache::memoryUsage() const {
  return queue_->sync([this] { return currentMemoryUsage_; });
}

void HCAutoPurgingImageCache::addImage(std::shared_ptr<platform::Image> image, const std::string& identifier) {
  queue_->barrierAsync([this, image = std::move(image), identifier] {
    auto entry = std::make_shared<HCCachedImage>(image, identifier);
    // A replaced entry gives back its cost first: swapping 80,000 bytes for 20,000 lowers the
    // total by 60,000.
    if (auto it = cachedImages_.find(identifier); it != cachedImages_.end()) {
      currentMemoryUsage_ -= it->second->totalBytes();
    }
    cachedImages_[identifier] = entry;
    currentMemoryUsage_ += entry->totalBytes();
  });
  queue_->barrierAsync([this] {
    if (currentMemoryUsage_ <= memoryCapacity_) return;
    // With capacity 100, preferred size 60 and entries of 30, 30 and 45, oldest first, 105 - 60 =
    // 45 must go: both 30s are dropped and 45 remains. The unsigned subtraction relies on the
    // preferred size not exceeding the capacity. The image just added sorts last, but it is
    // dropped too when the older ones do not free enough.
    const std::uint64_t toFree = currentMemoryUsage_ - preferredMemoryUsage_;
    std::vector<std::shared_ptr<HCCachedImage>> entries;
    entries.reserve(cachedImages_.size());
    for (const auto& [key, entry] : cachedImages_) entries.push_back(entry);
    // The barrier keeps lookups from renewing these sort keys while the sort runs.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      if (a->lastAccessDate() != b->lastAccessDate()) return a->lastAccessDate() < b->lastAccessDate();
      return a->accessSequence() < b->accessSequence();
    });
    std::uint64_t freed = 0;
    for (const auto& entry : entries) {
      cachedImages_.erase(entry->identifier());
      // The vector still owns the entry after the map erases it, so its cost can be read here.
      freed += entry->totalBytes();
      if (freed >= toFree) break;
    }
    currentMemoryUsage_ -= freed;
  });
}

bool HCAutoPurgingImageCache::removeImageWithIdentifier(const std::string& identifier) {
  // The identifier can be captured by reference because barrierSync returns only after the block
  // has run; addImage does not wait and must copy it.
  return queue_->barrierSync([this, &identifier] {
    auto it = cachedImages_.find(identifier);
    if (it == cachedImages_.end()) return false;
    currentMemoryUsage_ -= it->second->totalBytes();
    cachedImages_.erase(it);
    return true;
  });
}

bool HCAutoPurgingImageCache::removeAllImages() {
  return queue_->barrierSync([this] {
    if (cachedImages_.empty()) return false;
    cachedImages_.clear();
    currentMemoryUsage_ = 0;
    return true;
  });
}

std::shared_ptr<platform::Image> HCAutoPurgingImageCache::imageWithIdentifier(const std::string& identifier) {
  return queue_->sync([this, &identifier]() -> std::shared_ptr<platform::Image> {
    auto it = cachedImages_.find(identifier);
    // find() inserts nothing, so lookups can read the map side by side. A stored null image looks
    // the same as a miss.
    return it == cachedImages_.end() ? nullptr : it->second->accessImage();
  });
}

std::string HCAutoPurgingImageCache::imageCacheKeyFromURLRequest(const platform::URLRequest& request,
                                                                 const std::optional<std::string>& identifier) {
  // A request without a URL contributes an empty string, and an absent identifier gives the same
  // key as an empty one.
  std::string key = request.URL() ? request.URL()->absoluteString() : std::string();
  if (identifier) key += *identifier;
  return key;
}

void HCAutoPurgingImageCache::addImage(std::shared_ptr<platform::Image> image, const platform::URLRequest& request,
                                       const std::optional<std::string>& identifier) {
  addImage(std::move(image), imageCacheKeyFromURLRequest(request, identifier));
}

bool HCAutoPurgingImageCache::removeImageforRequest(const platform::URLRequest& request,
                                                    const std::optional<std::string>& identifier) {
  return removeImageWithIdentifier(imageCacheKeyFromURLRequest(request, identifier));
}

std::shared_ptr<platform::Image> HCAutoPurgingImageCache::imageforRequest(const platform::URLRequest& request,
                                                                          const std::optional<std::string>& identifier) {
  return imageWithIdentifier(imageCacheKeyFromURLRequest(request, identifier));
}

}  // namespace httpclient
