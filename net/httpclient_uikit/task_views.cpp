/*
 * Makes activity indicators, refresh controls and progress bars follow a URL session task. For the
 * first two, the view owns a small observer object that reads the task's state once and then
 * listens to its resume, suspend and complete notifications. Progress bars instead register a
 * change observer on the task itself and turn byte counts into a fraction. The entry points
 * require the main thread, and later updates are posted to the main queue with weak references, so
 * neither a pending update nor a running task keeps a view alive.
 */
#include "net/httpclient_uikit/task_views.h"

#include <atomic>

#include "net/httpclient/url_session_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/notifications/notification_center.h"
#include "platform/uikit/main_thread.h"

namespace httpclient {
namespace {

using platform::URLSessionTaskState;

platform::NotificationCenter& center() { return platform::NotificationCenter::defaultCenter(); }

// Removes an observer's registrations for all three names, whichever task they were made for. The
// handlers capture a raw this pointer, so a name registered elsewhere in this code but absent from
// this list would leave a handler that outlives its observer.
void stopObserving(const void* owner) {
  for (const char* name : {HCTaskDidResumeNotification, HCTaskDidSuspendNotification,
                           HCTaskDidCompleteNotification}) {
    center().removeObserver(owner, name);
  }
}

// The associated boolean flags: absent reads as false.
bool flag(const platform::ProgressView& view, const char* key) {
  auto value = view.associatedValueAs<bool>(key);
  return value && *value;
}
void setFlag(platform::ProgressView& view, const char* key, bool on) { view.setAssociatedValue(key, std::make_shared<bool>(on)); }

// Registers an observer on the task that sends its sent or received byte fraction to the view, and
// takes itself off after completion. It captures the task weakly, since the task holds the
// observer and a strong reference would form a cycle.
void followBytes(const std::shared_ptr<platform::ProgressView>& view, const std::shared_ptr<platform::URLSessionTask>& task,
                 bool upload) {
  std::weak_ptr<platform::ProgressView> weakView = view;
  std::weak_ptr<platform::URLSessionTask> weakTask = task;
  // The observer needs its own token to remove itself, but the token exists only once registration
  // returns. The shared cell lets the lambda read it later.
  auto token = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Starts at -1, a value no real count has, so that a first count of 0 also registers as a
  // change.
  auto last = std::make_shared<std::atomic<std::int64_t>>(-1);
  const char* animatedKey = upload ? HCProgressViewNetworking::kUploadAnimatedKey : HCProgressViewNetworking::kDownloadAnimatedKey;
  token->store(task->addChangeObserver([weakView, weakTask, token, last, upload, animatedKey](platform::URLSessionTask& t) {
    const std::int64_t count = upload ? t.countOfBytesSent() : t.countOfBytesReceived();
    const std::int64_t expected = upload ? t.countOfBytesExpectedToSend() : t.countOfBytesExpectedToReceive();
    // Skips changes that moved no bytes, and totals that are unknown or zero, which also keeps the
    // division valid. With 50 of 200 bytes the view gets 0.25; another notification at 50 posts
    // nothing.
    if (last->exchange(count) != count && expected >= 1) {
      const float progress = static_cast<float>(count) / static_cast<float>(expected);
      platform::DispatchQueue::main()->async([weakView, progress, animatedKey] {
        // The animation flag is read when the update runs, not when it was queued, so a changed
        // flag also applies to updates already waiting.
        if (auto v = weakView.lock()) v->setProgress(static_cast<double>(progress), flag(*v, animatedKey));
      });
    }
    // Stands outside the byte check because a task can complete without moving further bytes, and
    // the observer must still be removed then.
    if (t.state() == URLSessionTaskState::Completed) {
      // Not from inside the task's own notification: let the main queue take the observation off.
      platform::DispatchQueue::main()->async([weakTask, token] {
        // The token is set by now: registration happens on the main thread, so this main-queue
        // block runs only after followBytes has stored it.
        if (auto strong = weakTask.lock()) strong->removeChangeObserver(token->load());
      });
    }
  }));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Activity indicator

HCActivityIndicatorViewNotificationObserver::~HCActivityIndicatorViewNotificationObserver() { stopObserving(this); }

void HCActivityIndicatorViewNotificationObserver::setAnimatingWithStateOfTask(
    const std::shared_ptr<platform::URLSessionTask>& task) {
  // Drops the previous task first, so one observer never follows two tasks. A null or completed
  // task then ends here with nothing observed and the animation untouched.
  stopObserving(this);
  if (!task || task->state() == URLSessionTaskState::Completed) return;
  if (auto view = activityIndicatorView()) {
    if (task->state() == URLSessionTaskState::Running) {
      view->startAnimating();
    } else {
      // Covers a suspended task and one that is being cancelled. The observer still registers
      // below, so a later resume starts the animation.
      view->stopAnimating();
    }
  }
  // Passing the task as the object limits the handler to this task's notifications. Capturing this
  // is possible because the destructor removes the registrations.
  center().addObserver(this, HCTaskDidResumeNotification, task.get(), [this](const auto&) { hc_startAnimating(); });
  center().addObserver(this, HCTaskDidCompleteNotification, task.get(), [this](const auto&) { hc_stopAnimating(); });
  center().addObserver(this, HCTaskDidSuspendNotification, task.get(), [this](const auto&) { hc_stopAnimating(); });
}

void HCActivityIndicatorViewNotificationObserver::hc_startAnimating() {
  // Captures a copy of the weak view pointer instead of this, so the queued block does not depend
  // on the observer still existing.
  platform::DispatchQueue::main()->async([view = activityIndicatorView_] {
    if (auto v = view.lock()) v->startAnimating();
  });
}

void HCActivityIndicatorViewNotificationObserver::hc_stopAnimating() {
  platform::DispatchQueue::main()->async([view = activityIndicatorView_] {
    if (auto v = view.lock()) v->stopAnimating();
  });
}

void HCActivityIndicatorViewNetworking::setAnimatingWithStateOfTask(const std::shared_ptr<platform::ActivityIndicatorView>& view,
                                                                    const std::shared_ptr<platform::URLSessionTask>& task) {
  platform::requireMainThread("HCActivityIndicatorViewNetworking::setAnimatingWithStateOfTask");
  // The lookup gives null only for a null view, so such a call does nothing.
  if (auto observer = hc_notificationObserver(view)) observer->setAnimatingWithStateOfTask(task);
}

// Creates the observer on first use and keeps it on the view, which gives each view one observer:
// a call for a new task reaches the object that followed the old one and can unregister it. The
// view owns the observer and the observer refers back weakly, so there is no ownership cycle.
std::shared_ptr<HCActivityIndicatorViewNotificationObserver> HCActivityIndicatorViewNetworking::hc_notificationObserver(
    const std::shared_ptr<platform::ActivityIndicatorView>& view) {
  if (!view) return nullptr;
  auto observer = view->associatedValueAs<HCActivityIndicatorViewNotificationObserver>(kObserverKey);
  if (!observer) {
    observer = std::make_shared<HCActivityIndicatorViewNotificationObserver>(view);
    view->setAssociatedValue(kObserverKey, observer);
  }
  return observer;
}

// ---------------------------------------------------------------------------------------------------
// Refresh control

HCRefreshControlNotificationObserver::~HCRefreshControlNotificationObserver() { stopObserving(this); }

void HCRefreshControlNotificationObserver::setRefreshingWithStateOfTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  stopObserving(this);
  if (!task) return;
  auto control = refreshControl();
  // Differs from the activity indicator: a task that is not running ends the refresh and is not
  // observed, so resuming it later does not start the control again. Call this after the task has
  // been resumed.
  if (task->state() != URLSessionTaskState::Running) {
    if (control) control->endRefreshing();
    return;
  }
  if (control) control->beginRefreshing();
  // Registered only for a running task; the resume handler therefore serves a task that is
  // suspended and resumed while being followed.
  center().addObserver(this, HCTaskDidResumeNotification, task.get(), [this](const auto&) { hc_beginRefreshing(); });
  center().addObserver(this, HCTaskDidCompleteNotification, task.get(), [this](const auto&) { hc_endRefreshing(); });
  center().addObserver(this, HCTaskDidSuspendNotification, task.get(), [this](const auto&) { hc_endRefreshing(); });
}

void HCRefreshControlNotificationObserver::hc_beginRefreshing() {
  // As with the indicator, the block holds only the weak control pointer and does nothing once the
  // control is gone.
  platform::DispatchQueue::main()->async([control = refreshControl_] {
    if (auto c = control.lock()) c->beginRefreshing();
  });
}

void HCRefreshControlNotificationObserver::hc_endRefreshing() {
  platform::DispatchQueue::main()->async([control = refreshControl_] {
    if (auto c = control.lock()) c->endRefreshing();
  });
}

void HCRefreshControlNetworking::setRefreshingWithStateOfTask(const std::shared_ptr<platform::RefreshControl>& control,
                                                              const std::shared_ptr<platform::URLSessionTask>& task) {
  platform::requireMainThread("HCRefreshControlNetworking::setRefreshingWithStateOfTask");
  if (auto observer = hc_notificationObserver(control)) observer->setRefreshingWithStateOfTask(task);
}

// Same scheme as for the indicator: one observer per control, created on demand and released with
// it.
std::shared_ptr<HCRefreshControlNotificationObserver> HCRefreshControlNetworking::hc_notificationObserver(
    const std::shared_ptr<platform::RefreshControl>& control) {
  if (!control) return nullptr;
  auto observer = control->associatedValueAs<HCRefreshControlNotificationObserver>(kObserverKey);
  if (!observer) {
    observer = std::make_shared<HCRefreshControlNotificationObserver>(control);
    control->setAssociatedValue(kObserverKey, observer);
  }
  return observer;
}

// ---------------------------------------------------------------------------------------------------
// Progress view

void HCProgressViewNetworking::setProgressWithUploadProgressOfTask(const std::shared_ptr<platform::ProgressView>& view,
                                                                   const std::shared_ptr<platform::URLSessionTask>& task,
                                                                   bool animated) {
  platform::requireMainThread("HCProgressViewNetworking::setProgressWithUploadProgressOfTask");
  if (!view || !task || task->state() == URLSessionTaskState::Completed) return;
  // Stored before following starts, so the first queued update already finds the right flag.
  hc_setUploadProgressAnimated(*view, animated);
  followBytes(view, task, true);
}

void HCProgressViewNetworking::setProgressWithDownloadProgressOfTask(const std::shared_ptr<platform::ProgressView>& view,
                                                                     const std::shared_ptr<platform::URLSessionTask>& task,
                                                                     bool animated) {
  platform::requireMainThread("HCProgressViewNetworking::setProgressWithDownloadProgressOfTask");
  if (!view || !task || task->state() == URLSessionTaskState::Completed) return;
  // Uploads and downloads keep separate flags under separate keys, so setting one does not change
  // how the other animates.
  hc_setDownloadProgressAnimated(*view, animated);
  followBytes(view, task, false);
}

bool HCProgressViewNetworking::hc_uploadProgressAnimated(const platform::ProgressView& view) {
  return flag(view, kUploadAnimatedKey);
}
void HCProgressViewNetworking::hc_setUploadProgressAnimated(platform::ProgressView& view, bool animated) {
  setFlag(view, kUploadAnimatedKey, animated);
}
bool HCProgressViewNetworking::hc_downloadProgressAnimated(const platform::ProgressView& view) {
  return flag(view, kDownloadAnimatedKey);
}
void HCProgressViewNetworking::hc_setDownloadProgressAnimated(platform::ProgressView& view, bool animated) {
  setFlag(view, kDownloadAnimatedKey, animated);
}

}  // namespace httpclient
