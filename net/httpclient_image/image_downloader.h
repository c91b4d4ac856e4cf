// `HCImageDownloader`: fetches images for URL requests. Simultaneous requests for one URL share one
// network task ("merged task"); at most `maximumActiveDownloads` tasks run and the rest wait in FIFO or
// LIFO order; decoded images are served from and kept in an in-memory image cache, raw answers in the
// session's URL cache. Every caller gets a receipt with which it withdraws only its own interest; the
// last receipt's withdrawal cancels the task.
//
// Bytes come from servers: the session manager refuses answers above kMaximumImageBytes (-1103) and
// every download has an overall deadline (`downloadDeadline`, 120 s unless the request sets its own),
// so a slow server cannot hold one of the slots for ever. Only http(s) URLs are loaded; the session
// answers any other scheme at once with -1002.
//
// Threads: call from any thread except the downloader's own queues. Every caller callback runs
// asynchronously on the main queue, also the immediate ones (no URL, cache hit, cancellation).
// Shared state lives on one serial synchronisation queue, always entered synchronously from outside;
// completion work runs on a concurrent response queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/httpclient/http_session_manager.h"
#include "net/httpclient_image/image_cache.h"
#include "platform/dispatch/queue.h"
#include "platform/graphics/image.h"
#include "platform/net/url_cache.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session_configuration.h"

namespace httpclient {

enum class HCImageDownloadPrioritization : std::int64_t {
  HCImageDownloadPrioritizationFIFO = 0,
  HCImageDownloadPrioritizationLIFO = 1,
};

using HCImageDownloadSuccess = std::function<void(const platform::URLRequest&, const std::optional<platform::HTTPURLResponse>&,
                                                  const std::shared_ptr<platform::Image>&)>;
using HCImageDownloadFailure =
    std::function<void(const platform::URLRequest&, const std::optional<platform::HTTPURLResponse>&, const platform::Error&)>;

// One caller's interest in a download.
class HCImageDownloadReceipt {
 public:
  HCImageDownloadReceipt(std::string receiptID, std::shared_ptr<platform::URLSessionDataTask> task)
      : receiptID_(std::move(receiptID)), task_(std::move(task)) {}
  const std::string& receiptID() const { return receiptID_; }
  // Shared by every receipt of the same URL.
  const std::shared_ptr<platform::URLSessionDataTask>& task() const { return task_; }

 private:
  const std::string receiptID_;
  const std::shared_ptr<platform::URLSessionDataTask> task_;
};

class HCImageDownloaderResponseHandler {
 public:
  HCImageDownloaderResponseHandler(std::string uuid, HCImageDownloadSuccess success, HCImageDownloadFailure failure)
      : uuid_(std::move(uuid)), successBlock_(std::move(success)), failureBlock_(std::move(failure)) {}
  const std::string& uuid() const { return uuid_; }
  const HCImageDownloadSuccess& successBlock() const { return successBlock_; }
  const HCImageDownloadFailure& failureBlock() const { return failureBlock_; }
  // "<HCImageDownloaderResponseHandler>UUID: %@"
  std::string description() const;

 private:
  const std::string uuid_;
  const HCImageDownloadSuccess successBlock_;
  const HCImageDownloadFailure failureBlock_;
};

class HCImageDownloaderMergedTask {
 public:
  HCImageDownloaderMergedTask(std::string URLIdentifier, std::string identifier,
                              std::shared_ptr<platform::URLSessionDataTask> task)
      : URLIdentifier_(std::move(URLIdentifier)), identifier_(std::move(identifier)), task_(std::move(task)) {}
  const std::string& URLIdentifier() const { return URLIdentifier_; }
  const std::string& identifier() const { return identifier_; }
  const std::shared_ptr<platform::URLSessionDataTask>& task() const { return task_; }
  const std::vector<std::shared_ptr<HCImageDownloaderResponseHandler>>& responseHandlers() const { return handlers_; }
  void addResponseHandler(std::shared_ptr<HCImageDownloaderResponseHandler> handler) { handlers_.push_back(std::move(handler)); }
  void removeResponseHandler(const std::shared_ptr<HCImageDownloaderResponseHandler>& handler);

 private:
  const std::string URLIdentifier_;
  const std::string identifier_;
  const std::shared_ptr<platform::URLSessionDataTask> task_;
  std::vector<std::shared_ptr<HCImageDownloaderResponseHandler>> handlers_;
};

class HCImageDownloader : public std::enable_shared_from_this<HCImageDownloader> {
 public:
  static constexpr std::int64_t kDefaultMaximumActiveDownloads = 4;
  static constexpr std::uint64_t kURLCacheMemoryCapacity = 20971520;
  static constexpr std::uint64_t kURLCacheDiskCapacity = 157286400;
  static constexpr const char* kURLCacheFolder = "com.httpclient.imagedownloader";
  static constexpr double kRequestTimeout = 60.0;
  static constexpr double kDefaultDownloadDeadline = 120.0;
  static constexpr std::size_t kMaximumImageBytes = 32u * 1024 * 1024;
  static constexpr const char* kSynchronizationQueueFormat = "com.httpclient.imagedownloader.synchronizationqueue-%@";
  static constexpr const char* kResponseQueueFormat = "com.httpclient.imagedownloader.responsequeue-%@";
  static constexpr const char* kCancelledReasonFormat = "ImageDownloader cancelled URL request: %@";

  // The shared downloader, made once.
  static std::shared_ptr<HCImageDownloader> defaultInstance();
  // A new URL cache: 20 MiB in memory, 150 MiB on disk under the caches folder's
  // "com.httpclient.imagedownloader" (created when missing; memory only when it cannot be).
  static std::shared_ptr<platform::URLCache> defaultURLCache();
  // Cookies on, protocol cache policy, cellular allowed, 60-s time-out, the default URL cache.
  static platform::URLSessionConfiguration defaultURLSessionConfiguration();

  static std::shared_ptr<HCImageDownloader> init();
  static std::shared_ptr<HCImageDownloader> initWithSessionConfiguration(platform::URLSessionConfiguration configuration);
  static std::shared_ptr<HCImageDownloader> initWithSessionManager(std::shared_ptr<HCHTTPSessionManager> sessionManager,
                                                                   HCImageDownloadPrioritization prioritization,
                                                                   std::int64_t maximumActiveDownloads,
                                                                   std::shared_ptr<HCImageRequestCache> imageCache);
  ~HCImageDownloader();
  HCImageDownloader(const HCImageDownloader&) = delete;
  HCImageDownloader& operator=(const HCImageDownloader&) = delete;

  std::shared_ptr<HCImageRequestCache> imageCache() const;
  void setImageCache(std::shared_ptr<HCImageRequestCache> cache);
  const std::shared_ptr<HCHTTPSessionManager>& sessionManager() const { return sessionManager_; }
  HCImageDownloadPrioritization downloadPrioritization() const { return prioritization_; }
  std::int64_t maximumActiveDownloads() const { return maximumActiveDownloads_; }
  // Downloads started and not yet finished.
  std::int64_t activeRequestCount() const;
  std::size_t queuedMergedTaskCount() const;
  std::size_t mergedTaskCount() const;
  // Task completions handled so far, withdrawn ones included (diagnostics: the work after a
  // completion is done once this moved).
  std::uint64_t completionsHandled() const { return completionsHandled_.load(); }
  // The overall deadline given to requests that set none (seconds; 0: none).
  double downloadDeadline() const { return downloadDeadline_; }
  void setDownloadDeadline(double seconds) { downloadDeadline_ = seconds; }
  const std::string& synchronizationQueueLabel() const { return synchronizationQueue_->label(); }
  const std::string& responseQueueLabel() const { return responseQueue_->label(); }

  // A receipt, or none (no URL, or answered from the image cache).
  std::shared_ptr<HCImageDownloadReceipt> downloadImageForURLRequest(const platform::URLRequest& request,
                                                                     HCImageDownloadSuccess success,
                                                                     HCImageDownloadFailure failure);
  std::shared_ptr<HCImageDownloadReceipt> downloadImageForURLRequest(const platform::URLRequest& request,
                                                                     const std::string& receiptID,
                                                                     HCImageDownloadSuccess success,
                                                                     HCImageDownloadFailure failure);
  // Withdraws this receipt's interest: its failure callback hears -999; the last one cancels the task.
  void cancelTaskForImageDownloadReceipt(const std::shared_ptr<HCImageDownloadReceipt>& receipt);

 private:
  HCImageDownloader(std::shared_ptr<HCHTTPSessionManager> sessionManager, HCImageDownloadPrioritization prioritization,
                    std::int64_t maximumActiveDownloads, std::shared_ptr<HCImageRequestCache> imageCache);

  void finishDownload(const platform::URLRequest& request, const std::string& URLIdentifier,
                      const std::string& mergedTaskIdentifier, const std::optional<platform::HTTPURLResponse>& response,
                      const platform::Value& responseObject, const std::optional<platform::Error>& error);

  // Each runs synchronously on the synchronisation queue.
  std::shared_ptr<HCImageDownloaderMergedTask> safelyGetMergedTask(const std::string& URLIdentifier);
  std::shared_ptr<HCImageDownloaderMergedTask> safelyRemoveMergedTaskWithURLIdentifier(const std::string& URLIdentifier);
  void safelyDecrementActiveTaskCount(const std::string& mergedTaskIdentifier);
  void safelyStartNextTaskIfNecessary();
  // Expect to run on the synchronisation queue already.
  std::shared_ptr<HCImageDownloaderMergedTask> removeMergedTaskWithURLIdentifier(const std::string& URLIdentifier);
  void startMergedTask(const std::shared_ptr<HCImageDownloaderMergedTask>& mergedTask);
  void enqueueMergedTask(const std::shared_ptr<HCImageDownloaderMergedTask>& mergedTask);
  std::shared_ptr<HCImageDownloaderMergedTask> dequeueMergedTask();
  bool isActiveRequestCountBelowMaximumLimit() const;

  const std::shared_ptr<HCHTTPSessionManager> sessionManager_;
  const HCImageDownloadPrioritization prioritization_;
  const std::int64_t maximumActiveDownloads_;
  const std::shared_ptr<platform::DispatchQueue> synchronizationQueue_;
  const std::shared_ptr<platform::DispatchQueue> responseQueue_;
  double downloadDeadline_ = kDefaultDownloadDeadline;
  std::atomic<std::uint64_t> completionsHandled_{0};

  mutable platform::Mutex cacheMutex_;
  std::shared_ptr<HCImageRequestCache> imageCache_ PL_GUARDED_BY(cacheMutex_);

  // Touched only on synchronizationQueue_.
  std::vector<std::shared_ptr<HCImageDownloaderMergedTask>> queuedMergedTasks_;
  std::map<std::string, std::shared_ptr<HCImageDownloaderMergedTask>> mergedTasks_;
  std::int64_t activeRequestCount_ = 0;
  // Merged tasks that were started and have not completed: only their completion frees a slot (a
  // queued task withdrawn before it started never took one).
  std::set<std::string> startedMergedTasks_;
};

}  // namespace httpclient
