#pragma once

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/dispatch/clock.h"

namespace platform::media {

// The playback position of one item as a function of a clock: it moves at `rate` from the last anchor
// and stops at `limit` (the item's end, or the end of what has arrived). Read by the player on the
// main thread and by the renderer on its own.
class Timebase {
 public:
  explicit Timebase(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  double position() const {
    std::lock_guard lock(mutex_);
    return positionLocked();
  }
  double rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
  }
  double limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
  }
  std::shared_ptr<Clock> clock() const {
    std::lock_guard lock(mutex_);
    return clock_;
  }
  // Moves to `position` and goes on from there at `rate`.
  void set(double position, double rate) {
    std::lock_guard lock(mutex_);
    anchorPosition_ = position;
    anchorTime_ = clock_->monotonic();
    rate_ = rate;
  }
  void setRate(double rate) {
    std::lock_guard lock(mutex_);
    anchorPosition_ = positionLocked();
    anchorTime_ = clock_->monotonic();
    rate_ = rate;
  }
  void setLimit(double limit) {
    std::lock_guard lock(mutex_);
    anchorPosition_ = positionLocked();
    anchorTime_ = clock_->monotonic();
    limit_ = limit;
  }
  // Keeps the position and measures time on `clock` from now on.
  void setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(mutex_);
    anchorPosition_ = positionLocked();
    clock_ = std::move(clock);
    anchorTime_ = clock_->monotonic();
  }

 private:
  // Motion stops at the limit; a position set beyond it (a seek ahead of the data) stays where it is.
  double positionLocked() const {
    const double moved = anchorPosition_ + (clock_->monotonic() - anchorTime_) * rate_;
    return std::max(0.0, std::min(moved, std::max(limit_, anchorPosition_)));
  }

  mutable std::mutex mutex_;
  std::shared_ptr<Clock> clock_;
  double anchorPosition_ = 0;
  double anchorTime_ = clock_->monotonic();
  double rate_ = 0;
  double limit_ = std::numeric_limits<double>::infinity();
};

}  // namespace platform::media
