/*
 * Runs image downloads from request to callback. A request enters the serial queue, where it joins
 * a running or waiting download of its URL, is answered from the image cache, or creates a merged
 * task that starts at once or waits for a slot. The session's completion moves to the response
 * queue, where finishDownload takes the merged task out of the map, caches the image, posts the
 * result to each handler on the main queue, then frees the slot and starts the next waiting task.
 * A cancelled task keeps its slot until its completion takes the same path.
 */
#include "net/httpclient_image/image_downloader.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "net/httpclient_image/image_response_serializer.h"
#include "net/httpclient_image/uuid.h"
#include "platform/foundation/format.h"
#include "platform/net/url_error.h"
#include "platform/system/container.h"
#include "platform/system/files.h"

namespace httpclient {
namespace {

constexpr const char* kResponseHandlerDescription = "<HCImageDownloaderResponseHandler>UUID: %@";

std::shared_ptr<platform::DispatchQueue> mainQueue() { return platform::DispatchQueue::main(); }

}  // namespace

std::string HCImageDownloaderResponseHandler::description() const {
  return platform::format(kResponseHandlerDescription, uuid_);
}

// Matches by pointer, not by uuid, so the caller must pass the very object it found in the list. A
// handler that is not in the list changes nothing.
void HCImageDownloaderMergedTask::removeResponseHandler(const std::shared_ptr<HCImageDownloaderResponseHandler>& handler) {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

// ---------------------------------------------------------------------------------------------------
// Making

std::shared_ptr<HCImageDownloader> HCImageDownloader::defaultInstance() {
  static std::once_flag once;
  // The heap-held pointer is never deleted, so the shared downloader is not torn down by static
  // destruction while other threads may still use it. Concurrent first callers wait in call_once
  // until it is set.
  static std::shared_ptr<HCImageDownloader>* instance = nullptr;
  std::call_once(once, [] { instance = new std::shared_ptr<HCImageDownloader>(init()); });
  return *instance;
}

std::shared_ptr<platform::URLCache> HCImageDownloader::defaultURLCache() {
  const std::string directory = (std::filesystem::path(platform::Container::cachesDirectory()) / kURLCacheFolder).string();
  // A folder that cannot be made leaves a memory-only cache: images still load.
  const bool made = platform::files::createDirectory(directory, true);
  return std::make_shared<platform::URLCache>(kURLCacheMemoryCapacity, kURLCacheDiskCapacity,
                                              made ? directory : std::string());
}

platform::URLSessionConfiguration HCImageDownloader::defaultURLSessionConfiguration() {
  auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setHTTPShouldSetCookies(true);
  configuration.setRequestCachePolicy(platform::URLRequestCachePolicy::UseProtocolCachePolicy);
  configuration.setAllowsCellularAccess(true);
  configuration.setTimeoutIntervalForRequest(kRequestTimeout);
  configuration.setURLCache(defaultURLCache());
  return configuration;
}

std::shared_ptr<HCImageDownloader> HCImageDownloader::init() {
  return initWithSessionConfiguration(defaultURLSessionConfiguration());
}

std::shared_ptr<HCImageDownloader> HCImageDownloader::initWithSessionConfiguration(
    platform::URLSessionConfiguration configuration) {
  auto manager = HCHTTPSessionManager::initWithSessionConfiguration(std::move(configuration));
  // This serializer is what makes the response object an Image, the type finishDownload extracts.
  // A manager handed straight to initWithSessionManager keeps its own serializer and must deliver
  // the same type.
  manager->setResponseSerializer(HCImageResponseSerializer::serializer());
  return initWithSessionManager(std::move(manager), HCImageDownloadPrioritization::HCImageDownloadPrioritizationFIFO,
                                kDefaultMaximumActiveDownloads, std::make_shared<HCAutoPurgingImageCache>());
}

std::shared_ptr<HCImageDownloader> HCImageDownloader::initWithSessionManager(
    std::shared_ptr<HCHTTPSessionManager> sessionManager, HCImageDownloadPrioritization prioritization,
    std::int64_t maximumActiveDownloads, std::shared_ptr<HCImageRequestCache> imageCache) {
  // The constructor is private, which rules out make_shared. Shared ownership is required:
  // downloads call weak_from_this(), and without an owning shared_ptr that pointer would be empty
  // and every completion would be dropped.
  return std::shared_ptr<HCImageDownloader>(
      new HCImageDownloader(std::move(sessionManager), prioritization, maximumActiveDownloads, std::move(imageCache)));
}

HCImageDownloader::HCImageDownloader(std::shared_ptr<HCHTTPSessionManager> sessionManager,
                                     HCImageDownloadPrioritization prioritization, std::int64_t maximumActiveDownloads,
                                     std::shared_ptr<HCImageRequestCache> imageCache)
    : sessionManager_(std::move(sessionManager)),
      prioritization_(prioritization),
      maximumActiveDownloads_(maximumActiveDownloads),
      synchronizationQueue_(platform::DispatchQueue::serial(platform::format(kSynchronizationQueueFormat, HCNewUUIDString()))),
      responseQueue_(platform::DispatchQueue::concurrent(platform::format(kResponseQueueFormat, HCNewUUIDString()))),
      imageCache_(std::move(imageCache)) {
  // No cover comes near this; a hostile answer is cut off instead of held in memory.
  if (sessionManager_ && !sessionManager_->maximumBodySize()) sessionManager_->setMaximumBodySize(kMaximumImageBytes);
}

HCImageDownloader::~HCImageDownloader() = default;

// Guarded by a mutex rather than the synchronisation queue because downloadImageForURLRequest
// calls this from a block already on that serial queue, where entering it again would wait on
// itself. The returned copy keeps the cache alive even if setImageCache replaces it meanwhile.
std::shared_ptr<HCImageRequestCache> HCImageDownloader::imageCache() const {
  platform::MutexLock lock(cacheMutex_);
  return imageCache_;
}

void HCImageDownloader::setImageCache(std::shared_ptr<HCImageRequestCache> cache) {
  platform::MutexLock lock(cacheMutex_);
  imageCache_ = std::move(cache);
}

// A snapshot: the number may be out of date as soon as the queue moves on. The same holds for the
// two counts below.
std::int64_t HCImageDownloader::activeRequestCount() const {
  return synchronizationQueue_->sync([this] { return activeRequestCount_; });
}

std::size_t HCImageDownloader::queuedMergedTaskCount() const {
  return synchronizationQueue_->sync([this] { return queuedMergedTasks_.size(); });
}

std::size_t HCImageDownloader::mergedTaskCount() const {
  return synchronizationQueue_->sync([this] { return mergedTasks_.size(); });
}

// ---------------------------------------------------------------------------------------------------
// Downloading

std::shared_ptr<HCImageDownloadReceipt> HCImageDownloader::downloadImageForURLRequest(const platform::URLRequest& request,
                                                                                      HCImageDownloadSuccess success,
                                                                                      HCImageDownloadFailure failure) {
  // A fresh UUID keeps this receipt distinct from every other one on the same URL.
  return downloadImageForURLRequest(request, HCNewUUIDString(), std::move(success), std::move(failure));
}

// The receipt ID must be unique among the callers of one URL, because cancellation withdraws the
// first handler that carries it.
std::shared_ptr<HCImageDownloadReceipt> HCImageDownloader::downloadImageForURLRequest(const platform::URLRequest& request,
                                                                                      const std::string& receiptID,
                                                                                      HCImageDownloadSuccess success,
                                                                                      HCImageDownloadFailure failure) {
  std::shared_ptr<platform::URLSessionDataTask> task;
  // Lookup and creation form one block on the serial queue, so two simultaneous requests for a URL
  // cannot both miss the map and start two tasks. Capturing by reference works because sync
  // returns only after the block has run.
  synchronizationQueue_->sync([&] {
    if (!request.URL()) {
      if (failure) {
        platform::Error error(platform::NSURLErrorDomain, platform::NSURLErrorBadURL);
        mainQueue()->async([failure, request, error] { failure(request, std::nullopt, error); });
      }
      return;
    }
    // The URL string alone is the merge key. Headers and cache policy are not compared, and a
    // caller who joins later gets the first caller's request in its callbacks.
    const std::string URLIdentifier = request.URL()->absoluteString();
    auto handler = std::make_shared<HCImageDownloaderResponseHandler>(receiptID, success, failure);

    // Checked before the image cache, so a request whose policy bypasses the cache still joins a
    // download that is already under way.
    if (auto it = mergedTasks_.find(URLIdentifier); it != mergedTasks_.end()) {
      it->second->addResponseHandler(std::move(handler));
      task = it->second->task();
      return;
    }

    // Under these three policies a stored image may answer the request. Any other policy goes on
    // to the network, though its result can still be added to the cache afterwards.
    const auto policy = request.cachePolicy();
    if (policy == platform::URLRequestCachePolicy::UseProtocolCachePolicy ||
        policy == platform::URLRequestCachePolicy::ReturnCacheDataElseLoad ||
        policy == platform::URLRequestCachePolicy::ReturnCacheDataDontLoad) {
      if (auto cache = imageCache()) {
        // The second argument must match the one finishDownload uses when adding the image,
        // otherwise stored images would not be found under the same key.
        if (auto image = cache->imageforRequest(request, std::nullopt)) {
          if (success) mainQueue()->async([success, request, image] { success(request, std::nullopt, image); });
          return;
        }
      }
    }

    // Identifies this download rather than its URL, so a late completion of a cancelled task can
    // be told from a newer download of the same URL.
    const std::string mergedTaskIdentifier = HCNewUUIDString();
    platform::URLRequest sent = request;
    // Set on a copy, so the completion callbacks report the caller's own request. With the default
    // of 120, a request without a deadline gets 120 s and one that asks for 30 s keeps 30; a
    // default of 0 adds none.
    if (sent.deadlineInterval() <= 0 && downloadDeadline_ > 0) sent.setDeadlineInterval(downloadDeadline_);
    // Weak, so that a pending task does not keep the downloader alive. If the downloader is gone
    // when the task completes, the result is dropped and no callback runs.
    std::weak_ptr<HCImageDownloader> weak = weak_from_this();
    task = sessionManager_->dataTaskWithRequest(
        sent, nullptr, nullptr,
        [weak, request, URLIdentifier, mergedTaskIdentifier](const std::optional<platform::HTTPURLResponse>& response,
                                                              const platform::Value& responseObject,
                                                              const std::optional<platform::Error>& error) {
          auto self = weak.lock();
          if (!self) return;
          // Captures the weak pointer again, not self, so work waiting on the response queue does
          // not extend the downloader's life either.
          self->responseQueue_->async([weak, request, URLIdentifier, mergedTaskIdentifier, response, responseObject, error] {
            if (auto downloader = weak.lock()) {
              downloader->finishDownload(request, URLIdentifier, mergedTaskIdentifier, response, responseObject, error);
            }
          });
        });
    auto mergedTask = std::make_shared<HCImageDownloaderMergedTask>(URLIdentifier, mergedTaskIdentifier, task);
    mergedTask->addResponseHandler(std::move(handler));
    // Registered with its handler before the task can start. Even a very fast completion has to
    // wait for this block to end before it can look up the map, so it finds the entry complete.
    mergedTasks_[URLIdentifier] = mergedTask;
    if (isActiveRequestCountBelowMaximumLimit()) {
      startMergedTask(mergedTask);
    } else {
      enqueueMergedTask(mergedTask);
    }
  });
  // Still null when the URL was missing or the image cache answered: there is nothing to withdraw.
  if (!task) return nullptr;
  return std::make_shared<HCImageDownloadReceipt>(receiptID, std::move(task));
}

void HCImageDownloader::finishDownload(const platform::URLRequest& request, const std::string& URLIdentifier,
                                       const std::string& mergedTaskIdentifier,
                                       const std::optional<platform::HTTPURLResponse>& response,
                                       const platform::Value& responseObject, const std::optional<platform::Error>& error) {
  auto mergedTask = safelyGetMergedTask(URLIdentifier);
  // Example: a URL is cancelled and requested again, so the map holds the second identifier when
  // the first task completes. The new download must stay untouched, but the first task's slot is
  // released here, since cancelling did not release it.
  if (!mergedTask || mergedTask->identifier() != mergedTaskIdentifier) {
    // Withdrawn, or replaced by a newer download of the same URL: nobody is waiting for this one.
    safelyDecrementActiveTaskCount(mergedTaskIdentifier);
    safelyStartNextTaskIfNecessary();
    ++completionsHandled_;
    return;
  }
  (void)safelyRemoveMergedTaskWithURLIdentifier(URLIdentifier);
  // The merged task has left the map by now, so no caller can join it and no cancellation can
  // reach it. Its handler list no longer changes and can be read outside the synchronisation
  // queue.
  if (error) {
    for (const auto& handler : mergedTask->responseHandlers()) {
      if (auto failure = handler->failureBlock()) {
        mainQueue()->async([failure, request, response, error = *error] { failure(request, response, error); });
      }
    }
  } else {
    auto image = responseObject.objectAs<platform::Image>();
    auto cache = imageCache();
    // Stored before the success callbacks are posted, so a callback that asks for the same URL
    // again can be served from the cache.
    if (image && cache && cache->shouldCacheImage(image, request, std::nullopt)) cache->addImage(image, request, std::nullopt);
    for (const auto& handler : mergedTask->responseHandlers()) {
      if (auto success = handler->successBlock()) {
        mainQueue()->async([success, request, response, image] { success(request, response, image); });
      }
    }
  }
  // The slot must be freed before the next start is tried; in the other order the limit check
  // would still count this download and a full downloader would start nothing.
  safelyDecrementActiveTaskCount(mergedTaskIdentifier);
  safelyStartNextTaskIfNecessary();
  // Moves last, after the slot and the waiting list are settled. Callbacks posted to the main
  // queue may still be pending at that point.
  ++completionsHandled_;
}

// Does nothing for a null receipt, a finished download or a receipt already withdrawn. Search,
// removal and a possible cancel run in one block, so no new caller can join between them.
void HCImageDownloader::cancelTaskForImageDownloadReceipt(const std::shared_ptr<HCImageDownloadReceipt>& receipt) {
  if (!receipt || !receipt->task()) return;
  synchronizationQueue_->sync([&] {
    const auto original = receipt->task()->originalRequest();
    if (!original || !original->URL()) return;
    const std::string URLIdentifier = original->URL()->absoluteString();
    auto it = mergedTasks_.find(URLIdentifier);
    if (it == mergedTasks_.end()) return;  // already finished
    auto mergedTask = it->second;
    const auto& handlers = mergedTask->responseHandlers();
    auto found = std::find_if(handlers.begin(), handlers.end(),
                              [&](const auto& handler) { return handler->uuid() == receipt->receiptID(); });
    if (found != handlers.end()) {
      // Copied out first, because removing the handler from the vector invalidates the iterator.
      auto handler = *found;
      mergedTask->removeResponseHandler(handler);
      platform::Error error(platform::NSURLErrorDomain, platform::NSURLErrorCancelled,
                            platform::Dictionary{{platform::NSLocalizedFailureReasonErrorKey,
                                                  platform::Value(platform::format(kCancelledReasonFormat, URLIdentifier))}});
      if (auto failure = handler->failureBlock()) {
        mainQueue()->async([failure, request = *original, error] { failure(request, std::nullopt, error); });
      }
    }
    // With two receipts on one URL, the first withdrawal leaves one handler and the transfer goes
    // on; the second empties the list. The map entry goes in the same block, so the next request
    // creates a new task instead of joining a cancelled one. A task still waiting stays in the
    // queue and is skipped when its turn comes.
    if (mergedTask->responseHandlers().empty()) {
      mergedTask->task()->cancel();
      (void)removeMergedTaskWithURLIdentifier(URLIdentifier);
    }
  });
}

// ---------------------------------------------------------------------------------------------------
// Shared state (synchronisation queue)

std::shared_ptr<HCImageDownloaderMergedTask> HCImageDownloader::safelyGetMergedTask(const std::string& URLIdentifier) {
  // Hands out a shared pointer, so the merged task outlives its removal from the map by another
  // thread.
  return synchronizationQueue_->sync([&]() -> std::shared_ptr<HCImageDownloaderMergedTask> {
    auto it = mergedTasks_.find(URLIdentifier);
    return it == mergedTasks_.end() ? nullptr : it->second;
  });
}

std::shared_ptr<HCImageDownloaderMergedTask> HCImageDownloader::safelyRemoveMergedTaskWithURLIdentifier(
    const std::string& URLIdentifier) {
  return synchronizationQueue_->sync([&] { return removeMergedTaskWithURLIdentifier(URLIdentifier); });
}

// Forgets the entry without cancelling its task and returns null for an unknown URL. Cancellation,
// already on the queue, calls this form directly; finishDownload goes through the synchronised
// wrapper.
std::shared_ptr<HCImageDownloaderMergedTask> HCImageDownloader::removeMergedTaskWithURLIdentifier(
    const std::string& URLIdentifier) {
  auto it = mergedTasks_.find(URLIdentifier);
  if (it == mergedTasks_.end()) return nullptr;
  auto mergedTask = it->second;
  mergedTasks_.erase(it);
  return mergedTask;
}

// Erasing the identifier both tests and clears the claim to a slot, so a repeated call cannot free
// two. With 4 active downloads and a fifth withdrawn while waiting, the fifth's completion erases
// nothing and the count stays 4.
void HCImageDownloader::safelyDecrementActiveTaskCount(const std::string& mergedTaskIdentifier) {
  synchronizationQueue_->sync([&] {
    // Only a started download took a slot.
    if (startedMergedTasks_.erase(mergedTaskIdentifier) && activeRequestCount_ > 0) --activeRequestCount_;
  });
}

// Starts at most one task per call, matching the one slot a completion frees.
void HCImageDownloader::safelyStartNextTaskIfNecessary() {
  synchronizationQueue_->sync([&] {
    if (!isActiveRequestCountBelowMaximumLimit()) return;
    while (!queuedMergedTasks_.empty()) {
      auto mergedTask = dequeueMergedTask();
      // A task cancelled while waiting is no longer suspended and is dropped here. With a
      // cancelled A ahead of B, A is discarded, B starts and the loop ends.
      if (mergedTask->task()->state() == platform::URLSessionTaskState::Suspended) {
        startMergedTask(mergedTask);
        break;
      }
    }
  });
}

// The count and the identifier set must change together, since the release relies on both. A
// completion's release runs on this same queue, so it cannot slip in between resume() and the
// bookkeeping.
void HCImageDownloader::startMergedTask(const std::shared_ptr<HCImageDownloaderMergedTask>& mergedTask) {
  mergedTask->task()->resume();
  ++activeRequestCount_;
  startedMergedTasks_.insert(mergedTask->identifier());
}

// Order is decided on insertion, so dequeueMergedTask can take the front in both modes. A, B and C
// queued in that order start as A, B, C under FIFO and as C, B, A under LIFO.
void HCImageDownloader::enqueueMergedTask(const std::shared_ptr<HCImageDownloaderMergedTask>& mergedTask) {
  if (prioritization_ == HCImageDownloadPrioritization::HCImageDownloadPrioritizationLIFO) {
    queuedMergedTasks_.insert(queuedMergedTasks_.begin(), mergedTask);
  } else {
    queuedMergedTasks_.push_back(mergedTask);
  }
}

// The queue must not be empty, as front() on an empty vector is undefined; the caller's loop
// checks this.
std::shared_ptr<HCImageDownloaderMergedTask> HCImageDownloader::dequeueMergedTask() {
  auto mergedTask = queuedMergedTasks_.front();
  queuedMergedTasks_.erase(queuedMergedTasks_.begin());
  return mergedTask;
}

// Strictly below: with a limit of 4, a count of 3 lets one more start and 4 does not. A limit of 0
// or less would leave every download waiting.
bool HCImageDownloader::isActiveRequestCountBelowMaximumLimit() const {
  return activeRequestCount_ < maximumActiveDownloads_;
}

}  // namespace httpclient
