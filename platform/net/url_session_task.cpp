/*
 * Holds a task's state and passes its transfer to the session's worker. Each state change is made
 * under the task's mutex, which is released before observers, notifications or the worker are
 * called, so those may read the task without deadlocking. The session is held weakly: once it is
 * gone, the state still changes but no worker is called.
 */
#include "platform/net/url_session_task.h"

#include <vector>

#include "platform/net/src/session_worker.h"
#include "platform/notifications/notification_center.h"
#include "platform/net/url_session.h"

namespace platform {

double URLSessionTaskProgress::fractionCompleted() const {
  // An unknown or empty total gives 0 instead of a division by zero; 25 of 100 units gives 0.25.
  if (totalUnitCount <= 0) return 0.0;
  return static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount);
}

URLSessionTask::URLSessionTask(std::uint64_t identifier, Kind kind, std::weak_ptr<URLSession> session,
                               std::optional<URLRequest> request)
    : identifier_(identifier),
      kind_(kind),
      session_(std::move(session)),
      originalRequest_(request),
      currentRequest_(std::move(request)) {}

std::optional<URLRequest> URLSessionTask::originalRequest() const {
  std::lock_guard lock(mutex_);
  return originalRequest_;
}

std::optional<URLRequest> URLSessionTask::currentRequest() const {
  std::lock_guard lock(mutex_);
  return currentRequest_;
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

URLSessionTaskState URLSessionTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Error> URLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string URLSessionTask::taskDescription() const {
  std::lock_guard lock(mutex_);
  return taskDescription_;
}

void URLSessionTask::setTaskDescription(std::string description) {
  std::lock_guard lock(mutex_);
  taskDescription_ = std::move(description);
}

URLSessionTaskProgress URLSessionTask::progress() const {
  // Only uploads measure what was sent; other kinds measure what was received.
  if (kind_ == Kind::Upload) return {bytesSent_, bytesExpectedToSend_};
  return {bytesReceived_, bytesExpectedToReceive_};
}

void URLSessionTask::resume() {
  auto session = session_.lock();
  URLSessionTaskState prior;
  {
    std::lock_guard lock(mutex_);
    // The prior state, captured under the lock, decides what follows, so of two racing calls only
    // one starts the transfer.
    prior = state_;
    if (state_ == URLSessionTaskState::Suspended) state_ = URLSessionTaskState::Running;
  }
  // Told before the transfer starts, so observers hear of the resume before anything the transfer does.
  if (prior == URLSessionTaskState::Suspended) notifyChange();
  // Posted even when the task was not suspended; the prior state lets a listener tell a real
  // resume from a call that changed nothing.
  postStateNotification(kURLSessionTaskDidResumeNotification, prior);
  if (prior == URLSessionTaskState::Suspended && session) session->worker_->resumeTask(shared_from_this());
}

void URLSessionTask::suspend() {
  auto session = session_.lock();
  URLSessionTaskState prior;
  {
    std::lock_guard lock(mutex_);
    prior = state_;
    if (state_ == URLSessionTaskState::Running) state_ = URLSessionTaskState::Suspended;
  }
  // Unlike in resume(), the worker is told first, so observers hear of the pause after it has been
  // requested.
  if (prior == URLSessionTaskState::Running && session) session->worker_->suspendTask(shared_from_this());
  if (prior == URLSessionTaskState::Running) notifyChange();
  postStateNotification(kURLSessionTaskDidSuspendNotification, prior);
}

std::uint64_t URLSessionTask::addChangeObserver(ChangeObserver observer) {
  std::lock_guard lock(observersMutex_);
  // Tokens count upwards and are not reused after a removal, so an old token cannot remove a newer
  // observer.
  const std::uint64_t token = nextChangeObserver_++;
  changeObservers_.emplace(token, std::move(observer));
  return token;
}

void URLSessionTask::removeChangeObserver(std::uint64_t token) {
  std::lock_guard lock(observersMutex_);
  changeObservers_.erase(token);
}

void URLSessionTask::notifyChange() {
  // Observers are copied and called without the lock, so one may add or remove observers from
  // within its call. An observer removed meanwhile by another thread can still be called once from
  // the copy.
  std::vector<ChangeObserver> observers;
  {
    std::lock_guard lock(observersMutex_);
    if (changeObservers_.empty()) return;
    for (const auto& [token, observer] : changeObservers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(*this);
}

void URLSessionTask::postStateNotification(const char* name, URLSessionTaskState prior) {
  // shared_from_this() needs the task to be owned by a shared_ptr already. The prior state travels
  // as its integer value.
  NotificationCenter::defaultCenter().post(name, shared_from_this(),
                                           {{kURLSessionTaskPriorStateKey, Value(static_cast<int>(prior))}});
}

void URLSessionTask::cancel() {
  auto session = session_.lock();
  {
    std::lock_guard lock(mutex_);
    // A repeated cancel, or one after completion, stops here, so observers and the worker are not
    // told twice.
    if (state_ == URLSessionTaskState::Canceling || state_ == URLSessionTaskState::Completed) return;
    state_ = URLSessionTaskState::Canceling;
  }
  cancelRequested_ = true;
  notifyChange();
  if (session) session->worker_->cancelTask(shared_from_this());
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Data>)> completionHandler) {
  auto session = session_.lock();
  {
    std::lock_guard lock(mutex_);
    if (state_ == URLSessionTaskState::Canceling || state_ == URLSessionTaskState::Completed) {
      // Nothing is left to cancel, so the handler is answered with no resume data. It is queued
      // rather than called here because mutex_ is still held.
      if (completionHandler && session) {
        session->delegateQueue()->async([completionHandler] { completionHandler(std::nullopt); });
      }
      return;
    }
    state_ = URLSessionTaskState::Canceling;
  }
  cancelRequested_ = true;
  // The handler goes along with the cancellation, leaving the worker to answer it.
  if (session) session->worker_->cancelTask(shared_from_this(), std::move(completionHandler));
}

}  // namespace platform
