/*
 * Schedules one delayed block at a time on a dispatch queue. runAfterDelay drops the earlier plan
 * through cancel, then records a new generation number, due time and timer under mutex_. The timer
 * calls fired, which compares its own generation with the current one before it runs the block. A
 * new plan and the cancel of a pending one both raise the number, so a late callback from a
 * replaced timer does nothing.
 */
#include "analytics/support/alarm.h"

#include "analytics/base/monitor.h"
#include "platform/dispatch/clock.h"

namespace analytics {
namespace {

constexpr const char* kDefaultName = "Timer";
constexpr const char* kEmptyBlock = " tried to schedule an empty block";
constexpr const char* kFired = " fired";
constexpr const char* kScheduled = " scheduled to fire in approx. (s)";
constexpr const char* kCanceled = " canceled";
constexpr const char* kNotActive = " is not active";
constexpr std::int64_t kHourMillis = 3'600'000;

}  // namespace

std::shared_ptr<MSRAlarm> MSRAlarm::create(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name) {
  return std::shared_ptr<MSRAlarm>(new MSRAlarm(std::move(queue), name.empty() ? kDefaultName : name));
}

MSRAlarm::MSRAlarm(std::shared_ptr<platform::DispatchQueue> queue, std::string name)
    : queue_(std::move(queue)), name_(std::move(name)) {}

MSRAlarm::~MSRAlarm() {
  platform::MutexLock lock(mutex_);
  if (timer_) timer_->cancel();
}

void MSRAlarm::runAfterDelay(double delaySeconds, std::function<void()> block) {
  if (!block) {
    MSRMonitor::shared().logWithLevel(1, 2000, name_ + kEmptyBlock);
    return;
  }
  cancel();
  auto timer = platform::DispatchTimer::create(queue_);
  std::uint64_t generation;
  {
    platform::MutexLock lock(mutex_);
    generation = ++generation_;
    scheduledTimestamp_ = platform::Date{platform::Clock::current()->now() + delaySeconds};
    timer_ = timer;
  }
  // The handler holds only a weak pointer, so a waiting timer does not keep the alarm alive, and a
  // callback after its destruction does nothing.
  std::weak_ptr<MSRAlarm> weak = weak_from_this();
  timer->setHandler([weak, generation, block = std::move(block)] {
    if (auto self = weak.lock()) self->fired(generation, block);
  });
  timer->start(delaySeconds < 0 ? 0 : delaySeconds);
  MSRMonitor::shared().logWithLevel(7, 2002, name_ + kScheduled, platform::Value(delaySeconds));
}

void MSRAlarm::fired(std::uint64_t generation, const std::function<void()>& block) {
  {
    platform::MutexLock lock(mutex_);
    if (generation != generation_) return;  // a later plan replaced this one
  }
  MSRMonitor::shared().logWithLevel(7, 2001, name_ + kFired);
  // Clearing the plan before the block runs lets the block call runAfterDelay again; clearing it
  // afterwards would wipe that new plan.
  cancel();
  block();
}

void MSRAlarm::cancel() {
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    platform::MutexLock lock(mutex_);
    if (!scheduledTimestamp_) return;
    timer = timer_;
  }
  MSRMonitor::shared().logWithLevel(7, 2003, name_ + kCanceled);
  if (!hasActiveTimer()) {
    MSRMonitor::shared().logWithLevel(4, 2004, name_ + kNotActive);
  } else {
    timer->cancel();
  }
  platform::MutexLock lock(mutex_);
  // Raising the number here stops a callback that was already on its way when the timer was
  // canceled.
  ++generation_;
  timer_.reset();
  scheduledTimestamp_.reset();
}

bool MSRAlarm::hasActiveTimer() const {
  platform::MutexLock lock(mutex_);
  return timer_ != nullptr;  // dropped only by cancel
}

std::optional<platform::Date> MSRAlarm::scheduledTimestamp() const {
  platform::MutexLock lock(mutex_);
  return scheduledTimestamp_;
}

// For a non-negative time, the division drops the part past the hour, then one hour comes off:
// 7,500,000 gives 7,200,000 and then 3,600,000.
std::int64_t MSRPreviousHourStartMillis(std::int64_t millis) { return millis / kHourMillis * kHourMillis - kHourMillis; }

}  // namespace analytics
