/*
 * Creates sessions, turns requests into tasks and hands those to the session's worker, which
 * carries them out. A task factory settles the body first, lets makeTask number and record the
 * task, fills in its remaining fields and only then calls addTask. The mutex guards the delegate,
 * the description, the invalidated flag and the list of live tasks, and it is released before the
 * worker is called. Invalidation sets its flag once, after which makeTask raises, and then informs
 * the worker.
 */
#include "platform/net/url_session.h"

#include <filesystem>
#include <future>

#include "platform/foundation/exception.h"
#include "platform/net/entity_answer.h"
#include "platform/net/src/resume_data.h"
#include "platform/net/src/session_worker.h"

namespace platform {
namespace {

// How the names of the parts a download writes begin (session_worker.cpp's template).
constexpr std::string_view kDownloadPartPrefix = "URLSessionDownload_";

constexpr std::string_view kDelegateQueueLabel = "platform.URLSession.delegate";
constexpr std::string_view kInvalidatedException = "NSGenericException";
constexpr std::string_view kInvalidatedReason = "Task created in a session that has been invalidated";

}  // namespace

// A caller that gives no queue gets a serial one of this session's own, so its callbacks run one
// after another. The worker is not made here, because it needs a session that a shared pointer
// already owns.
URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<DispatchQueue> delegateQueue)
    : configuration_(std::move(configuration)),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : DispatchQueue::serial(std::string(kDelegateQueueLabel))),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(URLSessionConfiguration configuration,
                                                                 std::shared_ptr<URLSessionDelegate> delegate,
                                                                 std::shared_ptr<DispatchQueue> delegateQueue) {
  // The shared pointer must exist before the worker restores anything, since restored tasks take
  // weak_from_this(), which would be empty without an owner.
  std::shared_ptr<URLSession> session(
      new URLSession(std::move(configuration), std::move(delegate), std::move(delegateQueue)));
  session->worker_ = std::make_shared<SessionWorker>(*session);
  session->worker_->restoreBackgroundTasks();
  // New numbers begin above the restored ones: if the highest restored task is 7, the next one
  // made is 8. This has to follow the restoring and come before the session is returned, or two
  // tasks could share a number.
  session->nextTaskIdentifier_ = session->worker_->highestRestoredIdentifier() + 1;
  session->worker_->start(session);
  return session;
}

std::shared_ptr<URLSession> URLSession::sharedSession() {
  // Never invalidated: it lives as long as the process.
  static const auto shared = [] {
    // The initializer of a local static runs once, and other threads wait for it, so nobody
    // receives the session before isShared_ is set. That flag makes both invalidating methods
    // return without effect.
    auto session = sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    session->isShared_ = true;
    return session;
  }();
  return shared;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard lock(mutex_);
  // The copy is taken under the lock and keeps the delegate alive for the caller, even if
  // releaseDelegate runs right afterwards.
  return delegate_;
}

void URLSession::releaseDelegate() {
  std::lock_guard lock(mutex_);
  delegate_.reset();
}

std::string URLSession::sessionDescription() const {
  std::lock_guard lock(mutex_);
  return sessionDescription_;
}

void URLSession::setSessionDescription(std::string description) {
  std::lock_guard lock(mutex_);
  sessionDescription_ = std::move(description);
}

// Checks for invalidation, takes the number and records the task under one lock, so
// invalidateAndCancel either finds the task in the list or has already made this call raise. The
// kind must match T, because getTasksWithCompletionHandler later casts by kind alone.
template <class T>
std::shared_ptr<T> URLSession::makeTask(URLSessionTask::Kind kind, std::optional<URLRequest> request) {
  std::shared_ptr<T> task;
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) raise(kInvalidatedException, "%s", std::string(kInvalidatedReason).c_str());
    task.reset(new T(nextTaskIdentifier_++, kind, weak_from_this(), std::move(request)));
    // The list holds weak pointers and so keeps no task alive. Entries of destroyed tasks are
    // swept out at each new task, which stops the list growing with every task ever made.
    std::erase_if(liveTasks_, [](const auto& weak) { return weak.expired(); });
    liveTasks_.push_back(task);
  }
  return task;
}

// Keeps the identifier the task had before instead of drawing a new one, and leaves
// nextTaskIdentifier_ alone; sessionWithConfiguration moves that on once restoring is done. The
// task is recorded like a new one, so invalidateAndCancel reaches it too.
std::shared_ptr<URLSessionDownloadTask> URLSession::restoredDownloadTask(std::uint64_t identifier,
                                                                         const URLRequest& request) {
  std::shared_ptr<URLSessionDownloadTask> task(
      new URLSessionDownloadTask(identifier, URLSessionTask::Kind::Download, weak_from_this(), request));
  std::lock_guard lock(mutex_);
  liveTasks_.push_back(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::restoredUploadTask(std::uint64_t identifier, const URLRequest& request) {
  std::shared_ptr<URLSessionUploadTask> task(
      new URLSessionUploadTask(identifier, URLSessionTask::Kind::Upload, weak_from_this(), request));
  std::lock_guard lock(mutex_);
  liveTasks_.push_back(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(URLRequest request, DataCompletion completionHandler) {
  auto task = makeTask<URLSessionDataTask>(URLSessionTask::Kind::Data, std::move(request));
  // Set before addTask, since from that call on the worker knows the task and could otherwise meet
  // it without its handler.
  task->completionHandler_ = std::move(completionHandler);
  worker_->addTask(task);
  return task;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithURL(const URL& url, DataCompletion completionHandler) {
  return dataTaskWithRequest(URLRequest(url), std::move(completionHandler));
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(URLRequest request, Data bodyData,
                                                                        DataCompletion completionHandler) {
  request.setHTTPBody(std::move(bodyData));
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(request));
  task->completionHandler_ = std::move(completionHandler);
  worker_->addTask(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithRequest(URLRequest request, const URL& fileURL,
                                                                        DataCompletion completionHandler) {
  std::error_code ec;
  // Returns null for an address that is not a file URL and for a missing file or a folder. With
  // the error code argument a failed lookup yields false instead of throwing.
  if (!fileURL.isFileURL() || !std::filesystem::is_regular_file(fileURL.path(), ec)) return nullptr;
  // A session with an identifier uploads from a copy in the worker's store, so the request names
  // the copy and not the caller's file. If copying fails, no task is made and no number is used
  // up.
  if (configuration_.identifier()) {
    auto copy = worker_->copyBodyIntoStore(fileURL.path());
    if (!copy) return nullptr;
    request.setHTTPBodyFile(*copy);
  } else {
    request.setHTTPBodyFile(fileURL.path());
  }
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(request));
  task->completionHandler_ = std::move(completionHandler);
  worker_->addTask(task);
  return task;
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(URLRequest request) {
  // The request is taken as it is, with whatever body it already carries, and no completion
  // handler is attached.
  auto task = makeTask<URLSessionUploadTask>(URLSessionTask::Kind::Upload, std::move(request));
  worker_->addTask(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithRequest(URLRequest request,
                                                                            DownloadCompletion completionHandler) {
  auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, std::move(request));
  task->completionHandler_ = std::move(completionHandler);
  worker_->addTask(task);
  return task;
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithURL(const URL& url,
                                                                        DownloadCompletion completionHandler) {
  return downloadTaskWithRequest(URLRequest(url), std::move(completionHandler));
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Data& resumeData,
                                                                               DownloadCompletion completionHandler) {
  // Data that cannot be decoded gives null before a task number is taken. Only the request is
  // moved out of the decoded record, so its file, validator and length can still be read below.
  auto info = decodeResumeData(resumeData);
  if (!info) return nullptr;
  auto task = makeTask<URLSessionDownloadTask>(URLSessionTask::Kind::Download, std::move(info->request));
  task->completionHandler_ = std::move(completionHandler);
  task->partialFile_ = info->file;
  task->validator_ = usableValidator(info->validator);
  task->entityLength_ = info->length;
  worker_->addTask(task);
  return task;
}

// Removes the partial file that resume data names, but only if its name and place fit a part of
// this session; otherwise nothing happens. The path comes from the data, so it is checked before
// the removal.
void URLSession::discardResumeData(const Data& resumeData) {
  const auto info = decodeResumeData(resumeData);
  if (!info) return;
  // Normalizing resolves ".." in the text first. With the folder /tmp,
  // "/tmp/a/../URLSessionDownload_1.tmp" becomes "/tmp/URLSessionDownload_1.tmp" and passes the
  // checks, while "/tmp/../var/URLSessionDownload_1.tmp" is seen as lying in /var and is refused.
  const std::filesystem::path file = std::filesystem::path(info->file).lexically_normal();
  const std::string name = file.filename().string();
  if (!name.starts_with(kDownloadPartPrefix) || !name.ends_with(".tmp")) return;
  // Where this session writes its parts: its own folder below the sessions' one, or the temporary one.
  const std::filesystem::path folder = configuration_.identifier()
                                           ? std::filesystem::path(configuration_.resolvedBackgroundDirectory())
                                           : std::filesystem::temp_directory_path();
  const std::filesystem::path relative = file.lexically_relative(folder.lexically_normal());
  // An empty result means the two paths have no common base, such as a relative path against an
  // absolute folder. A first part of ".." means the file lies outside the folder.
  if (relative.empty() || relative.begin()->string() == "..") return;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

void URLSession::finishTasksAndInvalidate() {
  {
    std::lock_guard lock(mutex_);
    // A second call, or one after invalidateAndCancel, returns here, so the worker is told to
    // invalidate at most once. The same test guards invalidateAndCancel.
    if (isShared_ || invalidated_) return;
    invalidated_ = true;
  }
  worker_->invalidate(false);
}

void URLSession::invalidateAndCancel() {
  std::vector<std::shared_ptr<URLSessionTask>> tasks;
  {
    std::lock_guard lock(mutex_);
    if (isShared_ || invalidated_) return;
    invalidated_ = true;
    for (const auto& weak : liveTasks_) {
      // Locking the weak pointer skips tasks that are already gone and keeps the others alive
      // until their flags are set outside the lock.
      if (auto task = weak.lock()) tasks.push_back(std::move(task));
    }
  }
  // A worker waiting for a challenge answer notices these at once.
  for (const auto& task : tasks) task->cancelRequested_ = true;
  worker_->invalidate(true);
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<std::shared_ptr<URLSessionDataTask>>, std::vector<std::shared_ptr<URLSessionUploadTask>>,
                       std::vector<std::shared_ptr<URLSessionDownloadTask>>)>
        completionHandler) {
  // The worker supplies one mixed list, which is split here by kind, keeping its order within each
  // group. The static casts are unchecked and rely on each task having been built with the kind of
  // its class.
  worker_->getTasks([completionHandler = std::move(completionHandler)](std::vector<std::shared_ptr<URLSessionTask>> tasks) {
    std::vector<std::shared_ptr<URLSessionDataTask>> data;
    std::vector<std::shared_ptr<URLSessionUploadTask>> uploads;
    std::vector<std::shared_ptr<URLSessionDownloadTask>> downloads;
    for (auto& task : tasks) {
      switch (task->kind()) {
        case URLSessionTask::Kind::Data: data.push_back(std::static_pointer_cast<URLSessionDataTask>(task)); break;
        case URLSessionTask::Kind::Upload: uploads.push_back(std::static_pointer_cast<URLSessionUploadTask>(task)); break;
        case URLSessionTask::Kind::Download:
          downloads.push_back(std::static_pointer_cast<URLSessionDownloadTask>(task));
          break;
      }
    }
    completionHandler(std::move(data), std::move(uploads), std::move(downloads));
  });
}

void URLSession::getAllTasksWithCompletionHandler(
    std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> completionHandler) {
  worker_->getTasks(std::move(completionHandler));
}

// Blocks the calling thread until the shared session has answered. The completion therefore has to
// run on another thread, or the wait would never end.
std::optional<Data> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                          std::optional<HTTPURLResponse>* response, Error* error) {
  struct Outcome {
    std::optional<Data> data;
    std::optional<HTTPURLResponse> response;
    std::optional<Error> error;
  };
  std::promise<Outcome> promise;
  auto answer = promise.get_future();
  URLSession::sharedSession()
      ->dataTaskWithRequest(request,
                            [&promise](std::optional<Data> data, std::optional<HTTPURLResponse> r, std::optional<Error> e) {
                              promise.set_value({std::move(data), std::move(r), std::move(e)});
                            })
      ->resume();
  Outcome outcome = answer.get();
  // The response is overwritten even when none came, so an old value does not survive. The error
  // is written only on failure, so a caller that reuses an Error object must not read it as the
  // result of a successful call.
  if (response) *response = std::move(outcome.response);
  if (error && outcome.error) *error = std::move(*outcome.error);
  return outcome.data;
}

}  // namespace platform
