// Shows the application's network activity indicator while the HTTP client's tasks run. It counts
// running requests from the task notifications (resume starts one; suspend and completion end one;
// only requests with a URL count; never below 0) and switches the indicator through four states with
// two delays, so short requests never show it and bursts keep it on without flicker. Off until
// enabled; nothing in the application creates it.
//
// Threads: counts change under the manager's lock on whichever thread posts the notification; state
// changes and the indicator run on the main queue, and the delays are timers on the main queue measured
// on the current clock (tests install a manual one).
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/timer.h"
#include "platform/notifications/notification_center.h"

namespace httpclient {

class HCNetworkActivityIndicatorManager : public std::enable_shared_from_this<HCNetworkActivityIndicatorManager> {
 public:
  enum State : long {
    HCNetworkActivityIndicatorStateNotActive = 0,
    HCNetworkActivityIndicatorStateDelayingStart = 1,
    HCNetworkActivityIndicatorStateActive = 2,
    HCNetworkActivityIndicatorStateDelayingCompletion = 3,
  };
  static constexpr double kDefaultActivationDelay = 1.0;
  static constexpr double kDefaultCompletionDelay = 0.17;

  // One manager for the process, made on first use.
  static std::shared_ptr<HCNetworkActivityIndicatorManager> sharedManager();
  // A manager observing the task notifications; state 0, not enabled.
  static std::shared_ptr<HCNetworkActivityIndicatorManager> create();
  ~HCNetworkActivityIndicatorManager();

  bool isEnabled() const;
  // Turning it off goes to state 0: timers cancelled, indicator off.
  void setEnabled(bool enabled);
  bool isNetworkActivityIndicatorVisible() const;
  double activationDelay() const;
  void setActivationDelay(double seconds);
  double completionDelay() const;
  void setCompletionDelay(double seconds);
  long activityCount() const;
  bool isNetworkActivityOccurring() const { return activityCount() > 0; }
  State currentState() const;
  // When set, called with the visibility instead of the application's indicator.
  void setNetworkingActivityActionWithBlock(std::function<void(bool)> block);

  void incrementActivityCount();
  void decrementActivityCount();
  void networkRequestDidStart(const platform::Notification& notification);
  void networkRequestDidFinish(const platform::Notification& notification);

  void setNetworkActivityIndicatorVisible(bool visible);
  void setCurrentState(State state);
  void updateCurrentStateForNetworkActivityChange();

 private:
  HCNetworkActivityIndicatorManager() = default;
  void startActivationDelayTimer();
  void activationDelayTimerFired();
  void startCompletionDelayTimer();
  void completionDelayTimerFired();
  void cancelActivationDelayTimer();
  void cancelCompletionDelayTimer();
  void scheduleUpdate();

  mutable std::recursive_mutex monitor_;
  bool enabled_ = false;            // guarded by monitor_
  bool visible_ = false;            // guarded by monitor_
  double activationDelay_ = kDefaultActivationDelay;  // guarded by monitor_
  double completionDelay_ = kDefaultCompletionDelay;  // guarded by monitor_
  long activityCount_ = 0;          // guarded by monitor_
  State state_ = HCNetworkActivityIndicatorStateNotActive;  // guarded by monitor_
  std::function<void(bool)> actionBlock_;                 // guarded by monitor_
  std::shared_ptr<platform::DispatchTimer> activationDelayTimer_;  // guarded by monitor_
  std::shared_ptr<platform::DispatchTimer> completionDelayTimer_;  // guarded by monitor_
  std::vector<platform::ObserverToken> observers_;
};

}  // namespace httpclient
