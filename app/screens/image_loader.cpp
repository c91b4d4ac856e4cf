/*
 * Turns picture addresses into images through one byte cache, and hands them to views or callbacks
 * on the main thread. A view request gets a number, goes to the global queue, looks in the cache
 * and only then reads over the network, blocking that worker thread until the answer or a quit.
 * Three locks divide the shared state: one for the installed loader, one for the cache with the
 * table of running reads, and one for the reads a quit must end. The table of newest requests per
 * view has no lock, because it is touched on the main thread only.
 */
#include "app/screens/image_loader.h"

#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/plist.h"
#include "platform/graphics/image_codec.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"
#include "platform/system/application.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"
#include "platform/uikit/assets.h"
#include "platform/uikit/main_thread.h"
#include "platform/uikit/window.h"

namespace app {

namespace {

constexpr const char* kSizeSuffixFormat = "%@=s%ld";  // address, size in pixels
constexpr const char* kSchemeHTTP = "http";
constexpr const char* kSchemeHTTPS = "https";

// Function-local statics are built on first use, so the lock and the slot below work even when
// another file's static initialiser asks for the loader.
std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ImageLoader>& sharedSlot() {
  static std::shared_ptr<ImageLoader> loader;
  return loader;
}

// A missing, empty or non-text entry leaves the default in place.
void overrideText(std::string& setting, const platform::Value& value) {
  if (value.isString() && !value.asString().empty()) setting = value.asString();
}

// Positive values only: zero would switch a protection off.
template <class T>
void overrideNumber(T& setting, const platform::Value& value) {
  // The upper bound keeps the cast in range for the integer setting, since 9e15 fits in a 64-bit
  // integer. A NaN fails both comparisons and is ignored as well.
  if (value.isNumber() && value.doubleValue() > 0 && value.doubleValue() < 9e15) setting = static_cast<T>(value.doubleValue());
}

}  // namespace

ImageLoaderConfig ImageLoaderConfig::load(const platform::Bundle& bundle) {
  ImageLoaderConfig config;
  const std::string path = bundle.pathForResource(kConfigResource, "plist");
  if (!path.empty()) {
    if (auto bytes = platform::files::read(path)) {
      platform::Value settings = platform::parsePropertyList(*bytes);
      overrideText(config.pictureServiceDomain, settings[kPictureDomainKey]);
      overrideNumber(config.answerLimit, settings[kPictureLimitKey]);
      overrideNumber(config.deadline, settings[kPictureDeadlineKey]);
    }
  }
  // Read last so that it wins over the file; a variable that is set but empty counts as not set.
  if (const char* domain = std::getenv(kPictureDomainEnvironment); domain && *domain) config.pictureServiceDomain = domain;
  return config;
}

// The view is held weakly, so a view that has gone reports a height of 0 and swallows a picture
// set later.
double ImageViewTarget::frameHeight() const {
  auto view = view_.lock();
  return view ? view->frame().size.height : 0;
}

void ImageViewTarget::setImage(const std::shared_ptr<platform::Object>& image) {
  if (auto view = view_.lock()) view->setImage(image);
}

// Shared by the loader and its termination handler, so the handler can still run through the reads
// without touching the loader itself.
struct ImageLoader::Reads {
  // One read: its task, and its answer once it came or the quit ended it.
  struct Read {
    std::weak_ptr<platform::URLSessionDataTask> task;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<platform::Data> data;
    std::optional<platform::HTTPURLResponse> response;
    // Called by the network answer and by a quit, in either order. The first call decides the
    // result and later ones return without effect, so the waiting thread never sees an answer
    // change under it.
    void end(std::optional<platform::Data> body, std::optional<platform::HTTPURLResponse> answer) {
      {
        std::lock_guard lock(mutex);
        if (done) return;
        done = true;
        data = std::move(body);
        response = std::move(answer);
      }
      ended.notify_all();
    }
  };
  platform::Mutex mutex;
  std::set<std::shared_ptr<Read>> onTheirWay PL_GUARDED_BY(mutex);
  bool quitting PL_GUARDED_BY(mutex) = false;

  // Setting the flag and copying the set happen under one lock, so a read is either in the copy or
  // sees the flag and never starts. The copy also keeps each entry alive while it is being ended.
  void endAll() {
    std::set<std::shared_ptr<Read>> due;
    {
      platform::MutexLock lock(mutex);
      quitting = true;
      due = onTheirWay;
    }
    for (const auto& read : due) {
      // Ended with no answer before the task is cancelled, so the reader wakes at once and
      // whatever the cancellation delivers comes second and is ignored.
      read->end(std::nullopt, std::nullopt);
      if (auto task = read->task.lock()) task->cancel();
    }
  }
};

ImageLoader::ImageLoader(ImageLoaderConfig config) : config_(std::move(config)), quitReads_(std::make_shared<Reads>()) {
  // The handler captures the reads and not the loader, so it neither prolongs the loader's life
  // nor points at a destroyed one.
  quitCancellation_ = platform::addTerminationCancellation(platform::TerminationCancel::AtOnce,
                                                           [reads = quitReads_] { reads->endAll(); });
}

ImageLoader::~ImageLoader() { platform::removeTerminationCancellation(quitCancellation_); }

std::shared_ptr<ImageLoader> ImageLoader::shared() {
  // Held while the loader is made, so two threads asking first at the same time get the same one.
  std::lock_guard lock(sharedMutex());
  auto& slot = sharedSlot();
  if (!slot) slot = std::make_shared<ImageLoader>(ImageLoaderConfig::load(*platform::Bundle::mainBundle()));
  return slot;
}

// The slot is filled under the lock, which is released before the records' interface is called, so
// no outside code runs while it is held.
void ImageLoader::install(std::shared_ptr<ImageLoader> loader) {
  {
    std::lock_guard lock(sharedMutex());
    sharedSlot() = loader;
  }
  PLImageLoaderInterface::setShared(std::move(loader));
}

void ImageLoader::loadImageOrDefaultWithView(const std::shared_ptr<platform::ImageView>& view,
                                             const std::optional<std::string>& imageUrl,
                                             const std::optional<std::string>& defaultImage) {
  if (!view) return;
  shared()->loadImageIntoView(ImageViewTarget::make(view), imageUrl, defaultImage);
}

void ImageLoader::cancelImageLoadForView(const platform::ImageView& view) { shared()->cancelLoadForView(&view); }

// Only the view's request number is forgotten. The read itself goes on and may still fill the
// cache, but its callback finds no entry for the view and drops the picture.
void ImageLoader::cancelLoadForView(const void* viewIdentity) {
  platform::requireMainThread("ImageLoader::cancelLoadForView");
  viewRequests_.erase(viewIdentity);
}

void ImageLoader::getImageWithImageUrl(const std::optional<std::string>& imageUrl, std::int64_t size, double scale,
                                       ImageCallback callback) {
  shared()->fetchImage(imageUrl, size, scale, std::move(callback));
}

std::optional<platform::Data> ImageLoader::getImageDataWithImageUrl(const std::optional<std::string>& imageUrl,
                                                                    std::int64_t size) {
  return shared()->cachedImageData(imageUrl, size);
}

// Addresses outside the picture service are used unchanged, so all their sizes share one entry.
// For the service each size is its own entry: size 120 gives the address followed by "=s120".
std::string ImageLoader::cacheKey(const std::string& imageUrl, std::int64_t size) const {
  if (config_.pictureServiceDomain.empty() || imageUrl.find(config_.pictureServiceDomain) == std::string::npos) {
    return imageUrl;
  }
  std::string key = kSizeSuffixFormat;
  // The size goes in before the address; the other way round, a "%ld" inside the address could be
  // replaced instead.
  key.replace(key.find("%ld"), 3, std::to_string(size));
  key.replace(key.find("%@"), 2, imageUrl);
  return key;
}

std::optional<platform::Data> ImageLoader::lookup(const std::string& key) {
  platform::MutexLock lock(mutex_);
  auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Moving the list node to the front keeps its iterator valid, so the map needs no update.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->second;
}

// Puts the bytes at the front and drops entries from the back until the total fits. With the
// default limit of 64,000,000 bytes, adding 200,000 to 63,900,000 gives 64,100,000, so at least
// the oldest entry goes. The new entry survives, because anything larger than the limit was turned
// away first.
void ImageLoader::store(const std::string& key, platform::Data bytes) {
  platform::MutexLock lock(mutex_);
  if (bytes.size() > config_.cacheLimit) return;
  if (auto found = index_.find(key); found != index_.end()) {
    // An entry being replaced leaves the total first, or its bytes would be counted twice.
    bytes_ -= found->second->second.size();
    entries_.erase(found->second);
    index_.erase(found);
  }
  bytes_ += bytes.size();
  entries_.emplace_front(key, std::move(bytes));
  index_[key] = entries_.begin();
  while (bytes_ > config_.cacheLimit && !entries_.empty()) {
    bytes_ -= entries_.back().second.size();
    // The map entry goes before the list node, since the key is read from that node.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
}

// Reads one address and blocks the calling thread until it ends. An unusable address, a quit, an
// empty body and a status outside 200 to 299 all give nothing, so callers can't tell them apart.
std::optional<platform::Data> ImageLoader::read(const std::string& key) const {
  auto url = platform::URL::URLWithString(key);
  if (!url || (url->scheme() != kSchemeHTTP && url->scheme() != kSchemeHTTPS)) return std::nullopt;
  platform::URLRequest request(*url);
  request.setDeadlineInterval(config_.deadline);
  request.setMaximumResponseLength(config_.answerLimit);
  auto call = std::make_shared<Reads::Read>();
  auto task = platform::URLSession::sharedSession()->dataTaskWithRequest(
      request, [call](std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> answered,
                      std::optional<platform::Error>) { call->end(std::move(data), std::move(answered)); });
  // Held weakly: the task's handler already holds the read, and a strong pointer back would form a
  // cycle.
  call->task = task;
  {
    // Checked and registered under the same lock that the quit takes, and before the task starts,
    // so no read slips past a quit.
    platform::MutexLock lock(quitReads_->mutex);
    if (quitReads_->quitting) return std::nullopt;
    quitReads_->onTheirWay.insert(call);
  }
  task->resume();
  {
    std::unique_lock lock(call->mutex);
    // The condition also covers an answer that arrived before the wait began.
    call->ended.wait(lock, [&] { return call->done; });
  }
  {
    platform::MutexLock lock(quitReads_->mutex);
    quitReads_->onTheirWay.erase(call);
  }
  std::optional<platform::Data> body;
  std::optional<platform::HTTPURLResponse> response;
  {
    std::lock_guard lock(call->mutex);
    body = std::move(call->data);
    response = std::move(call->response);
  }
  if (!body || body->empty() || !response) return std::nullopt;
  if (response->statusCode() < 200 || response->statusCode() > 299) return std::nullopt;
  return body;
}

// Gives the bytes from the cache, from a read another thread has under way, or from a read of its
// own, in that order. Only the thread that put the key into the table reads; the lock is not held
// meanwhile, so other keys go on.
std::optional<platform::Data> ImageLoader::cachedImageData(const std::optional<std::string>& imageUrl,
                                                           std::int64_t size) {
  if (!imageUrl) return std::nullopt;
  const std::string key = cacheKey(*imageUrl, size);
  if (auto cached = lookup(key)) return cached;
  std::shared_ptr<PendingRead> pending;
  {
    platform::UniqueLock lock(mutex_);
    // Stored since the lookup above: no second read.
    if (auto found = index_.find(key); found != index_.end()) return found->second->second;
    if (auto running = reads_.find(key); running != reads_.end()) {
      pending = running->second;
      // The waiter holds its own pointer to the pending read, because the reader removes the table
      // entry before the waiter wakes. The bytes come from there and not from the cache, so a
      // picture too large to store is still shared.
      readDone_.wait(lock, [&] { return pending->done; });
      return pending->bytes;
    }
    pending = std::make_shared<PendingRead>();
    reads_[key] = pending;
  }
  auto bytes = read(key);
  // Stored before the table entry is removed. In the opposite order a request arriving in between
  // would find neither and read the address again.
  if (bytes) store(key, *bytes);
  {
    platform::MutexLock lock(mutex_);
    // A failure is handed to those waiting but never kept: the next request reads again.
    pending->bytes = bytes;
    pending->done = true;
    reads_.erase(key);
  }
  // One condition serves all keys, so everyone is woken and each waiter checks its own read.
  readDone_.notify_all();
  return bytes;
}

// The queued work holds the loader strongly, so it outlives the read. The callback runs once on
// the main queue, with null when the read or the decoding gave no image.
void ImageLoader::fetchImage(const std::optional<std::string>& imageUrl, std::int64_t size, double scale,
                             ImageCallback callback) {
  platform::DispatchQueue::global()->async(
      [self = shared_from_this(), imageUrl, size, scale, callback = std::move(callback)] {
        std::shared_ptr<platform::Image> image;
        // Decoded no larger than the pixels it is shown at, where the format allows.
        const int shown = static_cast<int>(std::clamp<std::int64_t>(size, 0, platform::kMaxImageSide));
        if (auto bytes = self->cachedImageData(imageUrl, size)) {
          image = platform::decodeImage(*bytes, {.scale = scale, .maxPixelWidth = shown, .maxPixelHeight = shown});
        }
        platform::DispatchQueue::main()->async([callback, image] {
          if (callback) callback(image);
        });
      });
}

void ImageLoader::loadImageIntoView(const std::shared_ptr<PLImageViewing>& target,
                                    const std::optional<std::string>& imageUrl,
                                    const std::optional<std::string>& defaultImage) {
  platform::requireMainThread("ImageLoader::loadImageIntoView");
  if (!target) return;
  const double scale = platform::Screen::main().scale();
  // Both factors are cut to whole numbers before multiplying: a height of 60.5 at scale 3 asks for
  // 180 pixels, not 181.
  const auto size = static_cast<std::int64_t>(std::trunc(target->frameHeight())) *
                    static_cast<std::int64_t>(std::trunc(scale));
  // The real view when there is one, so every way of reaching it counts as the same view.
  const void* identity = target.get();
  if (auto viewTarget = std::dynamic_pointer_cast<ImageViewTarget>(target)) {
    if (auto view = viewTarget->view()) identity = view.get();
  }
  // Numbers only grow, so a view asked for twice, say as 7 and then 8, keeps 8, and the picture of
  // 7 is dropped whichever arrives first.
  const std::uint64_t request = nextRequest_++;
  viewRequests_[identity] = request;
  std::weak_ptr<ImageLoader> weakSelf = shared_from_this();
  fetchImage(imageUrl, size, scale, [weakSelf, target, identity, request, defaultImage](std::shared_ptr<platform::Image> image) {
    auto self = weakSelf.lock();
    if (!self) return;
    auto newest = self->viewRequests_.find(identity);
    if (newest == self->viewRequests_.end() || newest->second != request) return;  // a newer request owns the view
    // Removed once answered, so the table holds only views still waiting.
    self->viewRequests_.erase(newest);
    if (image) {
      target->setImage(image);
    } else if (defaultImage) {
      target->setImage(platform::Assets::imageNamed(*defaultImage));
    } else {
      target->setImage(nullptr);
    }
  });
}

void ImageLoader::loadImageOrDefault(const std::shared_ptr<PLImageViewing>& view,
                                     const std::optional<std::string>& imageUrl,
                                     const std::optional<std::string>& defaultImage) {
  loadImageIntoView(view, imageUrl, defaultImage);
}

std::optional<platform::Data> ImageLoader::getImageData(const std::optional<std::string>& imageUrl, int size) {
  return cachedImageData(imageUrl, size);
}

// Decodes on the calling thread and passes no pixel bound, unlike the path through fetchImage.
std::shared_ptr<platform::Object> ImageLoader::imageWithData(const platform::Data& data) {
  return platform::decodeImage(data, platform::Screen::main().scale());
}

std::shared_ptr<platform::Object> ImageLoader::imageNamed(const std::string& name) {
  if (platform::isMainThread()) return platform::Assets::imageNamed(name);
  // The records ask from the media framework's threads too; the asset table is the main thread's, so
  // read the bundle's file directly.
  const auto bundle = platform::Bundle::mainBundle();
  const double scale = platform::Screen::main().scale();
  // At scale 2 the name "play" is tried as "play@2x" and then as "play". The plain file is decoded
  // at scale 1, so its points equal its pixels. A file that is absent or can't be decoded moves on
  // to the next name.
  for (const std::string& file : {name + "@" + std::to_string(static_cast<int>(scale)) + "x", name}) {
    const std::string path = bundle->pathForResource(file, "png");
    if (path.empty()) continue;
    if (auto bytes = platform::files::read(path)) {
      if (auto image = platform::decodeImage(*bytes, file == name ? 1 : scale)) return image;
    }
  }
  return nullptr;
}

std::vector<std::string> ImageLoader::cachedKeys() const {
  platform::MutexLock lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : entries_) keys.push_back(key);
  return keys;
}

std::size_t ImageLoader::cachedBytes() const {
  platform::MutexLock lock(mutex_);
  return bytes_;
}

// Reads under way are not stopped, so their bytes may enter the cache after it was emptied.
void ImageLoader::clearCache() {
  platform::MutexLock lock(mutex_);
  entries_.clear();
  index_.clear();
  bytes_ = 0;
}

}  // namespace app
