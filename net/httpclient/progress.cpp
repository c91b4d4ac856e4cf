/*
 * Keeps a transfer's counts and its cancel and pause flags behind one mutex and tells callbacks of
 * changes. The count setters, cancel, pause and resume update their field under the lock, release
 * it and only then call a copy of the callback. That order matters because mutex_ is not
 * recursive: a callback that reads a count or calls cancel would otherwise lock it twice.
 */
#include "net/httpclient/progress.h"

namespace httpclient {

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    // An unchanged count returns before changed(), so repeating a value does not reach the
    // observer.
    if (total_ == count) return;
    total_ = count;
  }
  changed();
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    if (completed_ == count) return;
    completed_ = count;
  }
  changed();
}

double Progress::fractionCompleted() const {
  std::lock_guard lock(mutex_);
  // 50 of 200 units give 0.25. The result is not capped: 250 of 200 give 1.25.
  return total_ > 0 ? static_cast<double>(completed_) / static_cast<double>(total_) : 0.0;
}

bool Progress::isCancellable() const {
  std::lock_guard lock(mutex_);
  return cancellable_;
}
void Progress::setCancellable(bool cancellable) {
  std::lock_guard lock(mutex_);
  cancellable_ = cancellable;
}
bool Progress::isPausable() const {
  std::lock_guard lock(mutex_);
  return pausable_;
}
void Progress::setPausable(bool pausable) {
  std::lock_guard lock(mutex_);
  pausable_ = pausable;
}
bool Progress::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}
bool Progress::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}
void Progress::setCancellationHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  cancellationHandler_ = std::move(handler);
}
void Progress::setPausingHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  pausingHandler_ = std::move(handler);
}
void Progress::setResumingHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  resumingHandler_ = std::move(handler);
}
void Progress::setFractionObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void Progress::cancel() {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // cancelled_ is never reset, so the handler runs at most once, and a handler that calls cancel
    // again returns here.
    if (!cancellable_ || cancelled_) return;
    cancelled_ = true;
    handler = cancellationHandler_;
  }
  if (handler) handler();
}

void Progress::pause() {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!pausable_ || paused_) return;
    paused_ = true;
    handler = pausingHandler_;
  }
  if (handler) handler();
}

void Progress::resume() {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // Looks at paused_ only, so a paused progress can still resume after pausing has been turned
    // off.
    if (!paused_) return;
    paused_ = false;
    handler = resumingHandler_;
  }
  if (handler) handler();
}

// The observer gets the progress itself, not the count that changed, and so reads the values of
// the moment it runs.
void Progress::changed() {
  Observer observer;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(*this);
}

}  // namespace httpclient
