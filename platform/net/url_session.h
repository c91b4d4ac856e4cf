// URL loading: sessions that run data, upload and download tasks over HTTP(S).
//
// Each session has one worker thread that drives all its transfers (libcurl's multi interface) and
// one serial delegate queue on which every delegate call and completion handler runs, in the order
// the events happened. curl never follows a redirect by itself: the delegate decides. TLS peers are
// always verified against the system's authorities plus the configuration's; the delegate sees every
// server-trust challenge with the presented chain and may accept a chain it pins.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/net/url_session_configuration.h"
#include "platform/net/url_session_delegate.h"
#include "platform/net/url_session_task.h"

namespace platform {

class SessionWorker;

class URLSession : public std::enable_shared_from_this<URLSession> {
 public:
  using DataCompletion = URLSessionDataTask::CompletionHandler;
  using DownloadCompletion = URLSessionDownloadTask::CompletionHandler;

  // The process's session: default configuration, no delegate; it cannot be invalidated.
  static std::shared_ptr<URLSession> sharedSession();
  // Without a queue the session makes a serial one of its own. The session keeps the delegate (and
  // itself) alive until it is invalidated. A background configuration takes over the tasks that a
  // session with the same identifier left behind.
  static std::shared_ptr<URLSession> sessionWithConfiguration(URLSessionConfiguration configuration,
                                                             std::shared_ptr<URLSessionDelegate> delegate = nullptr,
                                                             std::shared_ptr<DispatchQueue> delegateQueue = nullptr);
  ~URLSession();

  const URLSessionConfiguration& configuration() const { return configuration_; }
  std::shared_ptr<URLSessionDelegate> delegate() const;
  const std::shared_ptr<DispatchQueue>& delegateQueue() const { return delegateQueue_; }
  std::string sessionDescription() const;
  void setSessionDescription(std::string description);

  // Tasks start suspended: call resume(). Creating a task in an invalidated session raises
  // "NSGenericException".
  std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(URLRequest request, DataCompletion completionHandler = nullptr);
  std::shared_ptr<URLSessionDataTask> dataTaskWithURL(const URL& url, DataCompletion completionHandler = nullptr);
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(URLRequest request, Data bodyData,
                                                              DataCompletion completionHandler = nullptr);
  // Nothing when the file cannot be read. A background session sends (and, after a relaunch, sends
  // again) its own owner-only copy of the file, removed when the task completes.
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithRequest(URLRequest request, const URL& fileURL,
                                                              DataCompletion completionHandler = nullptr);
  // The body is the request's HTTPBodyStream.
  std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(URLRequest request);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithRequest(URLRequest request,
                                                                  DownloadCompletion completionHandler = nullptr);
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithURL(const URL& url, DownloadCompletion completionHandler = nullptr);
  // Nothing when the data is not resume data of this system.
  std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData,
                                                                     DownloadCompletion completionHandler = nullptr);
  // Removes the partial file resume data names, once nothing is to continue it (a download given up).
  // Only a part a session of this kind wrote, where it writes them, is removed: never another file.
  void discardResumeData(const Data& resumeData);

  // Running tasks finish, then the delegate hears didBecomeInvalidWithError and is let go.
  void finishTasksAndInvalidate();
  // The same after cancelling every task.
  void invalidateAndCancel();

  // Answers (on the delegate queue) the tasks that have not completed.
  void getTasksWithCompletionHandler(
      std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>,
                         std::vector<std::shared_ptr<URLSessionUploadTask>>,
                         std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
          completionHandler);
  void getAllTasksWithCompletionHandler(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completionHandler);

 private:
  friend class URLSessionTask;
  friend class URLSessionDownloadTask;
  friend class SessionWorker;

  URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
             std::shared_ptr<DispatchQueue> delegateQueue);
  template <class T>
  std::shared_ptr<T> makeTask(URLSessionTask::Kind kind, std::optional<URLRequest> request);
  std::shared_ptr<URLSessionDownloadTask> restoredDownloadTask(std::uint64_t identifier, const URLRequest& request);
  std::shared_ptr<URLSessionUploadTask> restoredUploadTask(std::uint64_t identifier, const URLRequest& request);
  void releaseDelegate();

  const URLSessionConfiguration configuration_;
  const std::shared_ptr<DispatchQueue> delegateQueue_;
  std::shared_ptr<SessionWorker> worker_;

  mutable std::mutex mutex_;
  std::shared_ptr<URLSessionDelegate> delegate_;
  std::string sessionDescription_;
  std::uint64_t nextTaskIdentifier_ = 1;
  bool invalidated_ = false;
  bool isShared_ = false;
  std::vector<std::weak_ptr<URLSessionTask>> liveTasks_;
};

// The blocking send of the platform's URL connection, for callers that wait on a global queue.
class URLConnection {
 public:
  // Sends the request on the shared session and waits for the whole answer: the body (nothing on
  // failure), with the response and the error through the out-parameters (each may be null). Must not
  // be called on the shared session's delegate queue.
  static std::optional<Data> sendSynchronousRequest(const URLRequest& request,
                                                    std::optional<HTTPURLResponse>* response, Error* error);
};

}  // namespace platform
