/*
 * Turns task notifications into a count and drives a four-state machine from that count to decide
 * when the indicator is on. A notification changes the count under monitor_ and queues an update
 * on the main queue; the update compares the count with the current state and moves it through
 * setCurrentState, which starts or cancels the delay timers and sets the visibility. The timer
 * handlers come back into setCurrentState when a delay ends. monitor_ is recursive because these
 * methods call one another while holding it. A manager has to be owned by a shared_ptr, since
 * queued work and timers reach it through weak_from_this.
 */
#include "net/httpclient/network_activity_indicator_manager.h"

#include "net/httpclient/url_session_manager.h"
#include "platform/system/application.h"

namespace httpclient {
namespace {

// The request of the task a notification is about, when there is one.
std::optional<platform::URLRequest> requestFromNotification(const platform::Notification& notification) {
  // Start and finish both go through this helper and test the original request, so a task is
  // judged by the same request at both ends of its count.
  auto task = notification.objectAs<platform::URLSessionTask>();
  if (!task) return std::nullopt;
  return task->originalRequest();
}

}  // namespace

std::shared_ptr<HCNetworkActivityIndicatorManager> HCNetworkActivityIndicatorManager::sharedManager() {
  static const std::shared_ptr<HCNetworkActivityIndicatorManager> shared = create();
  return shared;
}

std::shared_ptr<HCNetworkActivityIndicatorManager> HCNetworkActivityIndicatorManager::create() {
  // The handlers hold only a weak reference: a strong one kept by the notification center would
  // keep the manager alive, and the destructor that removes the observers would not run.
  auto manager = std::shared_ptr<HCNetworkActivityIndicatorManager>(new HCNetworkActivityIndicatorManager());
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = manager;
  auto& center = platform::NotificationCenter::defaultCenter();
  auto started = [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->networkRequestDidStart(n);
  };
  // Suspend and completion share this handler, so a suspended task stops counting until it is
  // resumed.
  auto finished = [weak](const platform::Notification& n) {
    if (auto self = weak.lock()) self->networkRequestDidFinish(n);
  };
  manager->observers_ = {
      center.addObserverForName(HCTaskDidResumeNotification, nullptr, nullptr, started),
      center.addObserverForName(HCTaskDidSuspendNotification, nullptr, nullptr, finished),
      center.addObserverForName(HCTaskDidCompleteNotification, nullptr, nullptr, finished),
  };
  return manager;
}

HCNetworkActivityIndicatorManager::~HCNetworkActivityIndicatorManager() {
  for (auto token : observers_) platform::NotificationCenter::defaultCenter().removeObserver(token);
  std::lock_guard lock(monitor_);
  if (activationDelayTimer_) activationDelayTimer_->cancel();
  if (completionDelayTimer_) completionDelayTimer_->cancel();
}

bool HCNetworkActivityIndicatorManager::isEnabled() const {
  std::lock_guard lock(monitor_);
  return enabled_;
}

void HCNetworkActivityIndicatorManager::setEnabled(bool enabled) {
  std::lock_guard lock(monitor_);
  enabled_ = enabled;
  // Turning it on does not look at the count: the state stays as it is until the next queued
  // update runs.
  if (!enabled) setCurrentState(HCNetworkActivityIndicatorStateNotActive);
}

bool HCNetworkActivityIndicatorManager::isNetworkActivityIndicatorVisible() const {
  std::lock_guard lock(monitor_);
  return visible_;
}
double HCNetworkActivityIndicatorManager::activationDelay() const {
  std::lock_guard lock(monitor_);
  return activationDelay_;
}
void HCNetworkActivityIndicatorManager::setActivationDelay(double seconds) {
  std::lock_guard lock(monitor_);
  // Read when the timer starts, so a delay already running keeps its old length. The completion
  // delay works the same way.
  activationDelay_ = seconds;
}
double HCNetworkActivityIndicatorManager::completionDelay() const {
  std::lock_guard lock(monitor_);
  return completionDelay_;
}
void HCNetworkActivityIndicatorManager::setCompletionDelay(double seconds) {
  std::lock_guard lock(monitor_);
  completionDelay_ = seconds;
}
long HCNetworkActivityIndicatorManager::activityCount() const {
  std::lock_guard lock(monitor_);
  return activityCount_;
}
HCNetworkActivityIndicatorManager::State HCNetworkActivityIndicatorManager::currentState() const {
  std::lock_guard lock(monitor_);
  return state_;
}
// An empty function gives control back to the application's indicator. Setting a block does not
// call it; it first hears of the next visibility change.
void HCNetworkActivityIndicatorManager::setNetworkingActivityActionWithBlock(std::function<void(bool)> block) {
  std::lock_guard lock(monitor_);
  actionBlock_ = std::move(block);
}

void HCNetworkActivityIndicatorManager::scheduleUpdate() {
  // An update reads the count when it runs, not when it is queued. If a request starts and ends
  // before the main queue gets there, the update sees the count back at 0 and a NotActive manager
  // stays as it is.
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = weak_from_this();
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->updateCurrentStateForNetworkActivityChange();
  });
}

void HCNetworkActivityIndicatorManager::incrementActivityCount() {
  {
    std::lock_guard lock(monitor_);
    ++activityCount_;
  }
  scheduleUpdate();
}

void HCNetworkActivityIndicatorManager::decrementActivityCount() {
  {
    std::lock_guard lock(monitor_);
    // Clamped because a finish can arrive for a task whose start was not counted, such as one
    // resumed before the manager was created. Otherwise the count would go to -1 and the next
    // start would only bring it back to 0.
    activityCount_ = activityCount_ > 0 ? activityCount_ - 1 : 0;
  }
  scheduleUpdate();
}

void HCNetworkActivityIndicatorManager::networkRequestDidStart(const platform::Notification& notification) {
  auto request = requestFromNotification(notification);
  if (request && request->URL()) incrementActivityCount();
}

void HCNetworkActivityIndicatorManager::networkRequestDidFinish(const platform::Notification& notification) {
  auto request = requestFromNotification(notification);
  if (request && request->URL()) decrementActivityCount();
}

void HCNetworkActivityIndicatorManager::setNetworkActivityIndicatorVisible(bool visible) {
  std::function<void(bool)> block;
  {
    std::lock_guard lock(monitor_);
    // Setting the same value again is silent, so going from DelayingCompletion back to Active does
    // not call the block a second time.
    if (visible_ == visible) return;
    visible_ = visible;
    // The copy stays alive through the call below even if another block is set meanwhile. When
    // setCurrentState is the caller, it still holds monitor_ during that call.
    block = actionBlock_;
  }
  if (block) {
    block(visible);
  } else {
    platform::Application::shared()->setNetworkActivityIndicatorVisible(visible);
  }
}

void HCNetworkActivityIndicatorManager::setCurrentState(State state) {
  std::lock_guard lock(monitor_);
  // Entering the current state again must do nothing, or a repeated DelayingStart would replace
  // the running timer.
  if (state_ == state) return;
  state_ = state;
  switch (state) {
    case HCNetworkActivityIndicatorStateNotActive:
      cancelActivationDelayTimer();
      cancelCompletionDelayTimer();
      setNetworkActivityIndicatorVisible(false);
      break;
    case HCNetworkActivityIndicatorStateDelayingStart:
      startActivationDelayTimer();
      break;
    case HCNetworkActivityIndicatorStateActive:
      cancelCompletionDelayTimer();
      setNetworkActivityIndicatorVisible(true);
      break;
    case HCNetworkActivityIndicatorStateDelayingCompletion:
      startCompletionDelayTimer();
      break;
  }
}

void HCNetworkActivityIndicatorManager::updateCurrentStateForNetworkActivityChange() {
  std::lock_guard lock(monitor_);
  // While disabled, the count keeps following the notifications and only the state stands still.
  if (!enabled_) return;
  // With the default delays, a request from 0 to 0.4 s enters DelayingStart and is back in
  // NotActive at 1.0 s, never shown. One from 0 to 3 s is Active at 1.0 s and DelayingCompletion
  // at 3.0 s; a new request at 3.1 s returns to Active with the indicator still on, and without
  // one it goes off at 3.17 s.
  switch (state_) {
    case HCNetworkActivityIndicatorStateNotActive:
      if (isNetworkActivityOccurring()) setCurrentState(HCNetworkActivityIndicatorStateDelayingStart);
      break;
    case HCNetworkActivityIndicatorStateDelayingStart:
      break;  // the activation timer decides
    case HCNetworkActivityIndicatorStateActive:
      if (!isNetworkActivityOccurring()) setCurrentState(HCNetworkActivityIndicatorStateDelayingCompletion);
      break;
    case HCNetworkActivityIndicatorStateDelayingCompletion:
      if (isNetworkActivityOccurring()) setCurrentState(HCNetworkActivityIndicatorStateActive);
      break;
  }
}

// Called by setCurrentState with monitor_ held. The manager owns the timer, so a strong reference
// in the handler would form a cycle.
void HCNetworkActivityIndicatorManager::startActivationDelayTimer() {
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = weak_from_this();
  activationDelayTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  activationDelayTimer_->setHandler([weak] {
    if (auto self = weak.lock()) self->activationDelayTimerFired();
  });
  activationDelayTimer_->start(activationDelay_);
}

void HCNetworkActivityIndicatorManager::activationDelayTimerFired() {
  std::lock_guard lock(monitor_);
  // The lock spans the test and the change, so the count cannot move between them. With no request
  // left, the state falls back without passing through Active.
  setCurrentState(isNetworkActivityOccurring() ? HCNetworkActivityIndicatorStateActive : HCNetworkActivityIndicatorStateNotActive);
}

void HCNetworkActivityIndicatorManager::startCompletionDelayTimer() {
  cancelCompletionDelayTimer();
  std::weak_ptr<HCNetworkActivityIndicatorManager> weak = weak_from_this();
  completionDelayTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  completionDelayTimer_->setHandler([weak] {
    if (auto self = weak.lock()) self->completionDelayTimerFired();
  });
  completionDelayTimer_->start(completionDelay_);
}

// Does not test the count: activity seen by an update during the delay has already moved the state
// to Active and cancelled this timer.
void HCNetworkActivityIndicatorManager::completionDelayTimerFired() {
  setCurrentState(HCNetworkActivityIndicatorStateNotActive);
}

// After the reset a further cancel finds null and does nothing, so NotActive can cancel both
// timers whichever state it was entered from.
void HCNetworkActivityIndicatorManager::cancelActivationDelayTimer() {
  if (activationDelayTimer_) activationDelayTimer_->cancel();
  activationDelayTimer_.reset();
}

void HCNetworkActivityIndicatorManager::cancelCompletionDelayTimer() {
  if (completionDelayTimer_) completionDelayTimer_->cancel();
  completionDelayTimer_.reset();
}

}  // namespace httpclient
