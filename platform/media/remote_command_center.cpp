/*
 * Runs the registered handlers of a system command when an event is sent to it. Registration,
 * removal, the enabled flag and the derived commands' lists share the base class's mutex, which
 * send() releases before it calls out.
 */
#include "platform/media/remote_command_center.h"

namespace platform {

bool RemoteCommand::isEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void RemoteCommand::setEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

RemoteCommand::Target RemoteCommand::addTargetWithHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace(nextTarget_, std::move(handler));
  // Tokens ascend from 1 and are not reused, so the map's order is the order of registration.
  return nextTarget_++;
}

void RemoteCommand::removeTarget(Target target) {
  std::lock_guard lock(mutex_);
  handlers_.erase(target);
}

std::optional<RemoteCommandHandlerStatus> RemoteCommand::send(RemoteCommandEvent event) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (!enabled_) return std::nullopt;
    // Handlers run from this copy with the mutex free, so one may remove itself or call
    // setEnabled() without deadlocking.
    for (const auto& [target, handler] : handlers_) handlers.push_back(handler);
  }
  event.command = this;
  std::optional<RemoteCommandHandlerStatus> status;
  // A later answer replaces an earlier one: CommandFailed then Success yields Success.
  for (const auto& handler : handlers) status = handler(event);
  return status;
}

std::vector<float> ChangePlaybackRateCommand::supportedPlaybackRates() const {
  std::lock_guard lock(mutex_);
  return rates_;
}

void ChangePlaybackRateCommand::setSupportedPlaybackRates(std::vector<float> rates) {
  std::lock_guard lock(mutex_);
  rates_ = std::move(rates);
}

std::vector<double> SkipIntervalCommand::preferredIntervals() const {
  std::lock_guard lock(mutex_);
  return intervals_;
}

void SkipIntervalCommand::setPreferredIntervals(std::vector<double> intervals) {
  std::lock_guard lock(mutex_);
  intervals_ = std::move(intervals);
}

RemoteCommandCenter& RemoteCommandCenter::sharedCommandCenter() {
  static RemoteCommandCenter center;
  return center;
}

}  // namespace platform
