// The tasks of a URL session: one request each, with its state, counters and outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"

namespace platform {

class URLSession;
class SessionWorker;
struct Transfer;

enum class URLSessionTaskState { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

// Posted on the calling thread by every resume() and suspend() of a task once its state changed, and
// for a resume before the transfer starts, so nothing the transfer reports comes earlier (object: the
// task; user information: the state before the call, as a number, under kURLSessionTaskPriorStateKey).
// Observers can so follow tasks they did not create.
inline constexpr const char* kURLSessionTaskDidResumeNotification = "URLSessionTaskDidResumeNotification";
inline constexpr const char* kURLSessionTaskDidSuspendNotification = "URLSessionTaskDidSuspendNotification";
inline constexpr const char* kURLSessionTaskPriorStateKey = "URLSessionTaskPriorState";

// A byte count that is not known.
inline constexpr std::int64_t NSURLSessionTransferSizeUnknown = -1;

// Completed and total units of a task's transfer (bytes received; bytes sent for uploads).
struct URLSessionTaskProgress {
  std::int64_t completedUnitCount = 0;
  std::int64_t totalUnitCount = NSURLSessionTransferSizeUnknown;
  // 0 while the total is unknown.
  double fractionCompleted() const;
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class Kind { Data, Upload, Download };

  virtual ~URLSessionTask() = default;
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  // Unique within the session; kept by the tasks a background session takes over.
  std::uint64_t taskIdentifier() const { return identifier_; }
  Kind kind() const { return kind_; }
  std::optional<URLRequest> originalRequest() const;
  // The request being sent: differs from the original after a redirect.
  std::optional<URLRequest> currentRequest() const;
  std::optional<HTTPURLResponse> response() const;
  URLSessionTaskState state() const;
  std::optional<Error> error() const;
  std::string taskDescription() const;
  void setTaskDescription(std::string description);

  std::int64_t countOfBytesSent() const { return bytesSent_; }
  std::int64_t countOfBytesExpectedToSend() const { return bytesExpectedToSend_; }
  std::int64_t countOfBytesReceived() const { return bytesReceived_; }
  std::int64_t countOfBytesExpectedToReceive() const { return bytesExpectedToReceive_; }
  URLSessionTaskProgress progress() const;

  // Observers hear of every change of the task's state and byte counts (the task as it is now), on the
  // thread that made the change: the session's worker for counts and completion, the caller for
  // resume, suspend and cancel. They must be quick and must not block on the session.
  using ChangeObserver = std::function<void(URLSessionTask&)>;
  std::uint64_t addChangeObserver(ChangeObserver observer);
  void removeChangeObserver(std::uint64_t token);

  // A new task is suspended until resumed. Suspending a running task pauses its transfer.
  void resume();
  void suspend();
  // Ends the task with NSURLErrorCancelled (-999), unless it has completed already.
  void cancel();

 protected:
  URLSessionTask(std::uint64_t identifier, Kind kind, std::weak_ptr<URLSession> session,
                 std::optional<URLRequest> request);

 private:
  void postStateNotification(const char* name, URLSessionTaskState prior);
  // Tells the change observers; called after a state or byte count changed.
  void notifyChange();

 private:
  friend class URLSession;
  friend class URLSessionDownloadTask;
  friend class SessionWorker;
  friend struct Transfer;

  const std::uint64_t identifier_;
  const Kind kind_;
  const std::weak_ptr<URLSession> session_;

  mutable std::mutex mutex_;
  std::optional<URLRequest> originalRequest_;
  std::optional<URLRequest> currentRequest_;
  std::optional<HTTPURLResponse> response_;
  URLSessionTaskState state_ = URLSessionTaskState::Suspended;
  std::optional<Error> error_;
  std::string taskDescription_;

  std::atomic<std::int64_t> bytesSent_{0};
  std::atomic<std::int64_t> bytesExpectedToSend_{0};
  std::atomic<std::int64_t> bytesReceived_{0};
  std::atomic<std::int64_t> bytesExpectedToReceive_{NSURLSessionTransferSizeUnknown};
  // Set from any thread; read by the worker while it waits on the task (TLS challenge).
  std::atomic<bool> cancelRequested_{false};

  std::mutex observersMutex_;
  std::map<std::uint64_t, ChangeObserver> changeObservers_;  // guarded by observersMutex_
  std::uint64_t nextChangeObserver_ = 1;                     // guarded by observersMutex_
};

class URLSessionDataTask : public URLSessionTask {
 public:
  using CompletionHandler =
      std::function<void(std::optional<Data>, std::optional<HTTPURLResponse>, std::optional<Error>)>;

 protected:
  using URLSessionTask::URLSessionTask;

 private:
  friend class URLSession;
  friend class SessionWorker;
  friend struct Transfer;
  CompletionHandler completionHandler_;
};

// A data task whose body comes from bytes, a file or a stream.
class URLSessionUploadTask final : public URLSessionDataTask {
 protected:
  using URLSessionDataTask::URLSessionDataTask;

 private:
  friend class URLSession;
};

// A download to a file. Answers that continue a part (206, 416, a 200 to a resume request) are judged by
// entity_answer.h, the rules a media stream follows too: a part that does not fit starts the download
// again from its first byte; a 416 naming the part's own length and version ends it with the part. A
// body whose file declares its own length in its header (a RIFF file) is whole at that length, whatever
// length the answer announced, and cut before it: the task then fails with that fault's error (resume
// data kept when the answer named a validator).
class URLSessionDownloadTask final : public URLSessionTask {
 public:
  using CompletionHandler =
      std::function<void(std::optional<URL>, std::optional<HTTPURLResponse>, std::optional<Error>)>;

  // Cancels the task and answers (on the delegate queue) the data from which
  // URLSession::downloadTaskWithResumeData continues it, or nothing when it cannot be continued.
  void cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler);

 protected:
  using URLSessionTask::URLSessionTask;

 private:
  friend class URLSession;
  friend class SessionWorker;
  friend struct Transfer;
  CompletionHandler completionHandler_;
  // Where an earlier attempt left off (resume data or a background session's record).
  std::optional<std::string> partialFile_;
  std::optional<std::string> validator_;
  std::optional<std::int64_t> entityLength_;  // the whole file's length, when the part's answer told it
};

}  // namespace platform
