// `MSRAlarm`: a one-shot timer on a given queue, on the current `platform::Clock`. Scheduling cancels
// the pending plan first; on firing it logs " fired", cancels itself (so the block sees no scheduled
// time and may schedule again) and runs the block. Misuse is logged (codes 2000, 2004) and ignored.
// Takes no lock of its own beyond guarding its fields: schedule and cancel it from its queue.
// Destroying the alarm cancels it. Also the small time helper `MSRPreviousHourStartMillis`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/value.h"

namespace analytics {

class MSRAlarm : public std::enable_shared_from_this<MSRAlarm> {
 public:
  // An empty name becomes "Timer".
  static std::shared_ptr<MSRAlarm> create(std::shared_ptr<platform::DispatchQueue> queue, const std::string& name);
  ~MSRAlarm();

  // An empty block logs (level 1, code 2000) and changes nothing.
  void runAfterDelay(double delaySeconds, std::function<void()> block);
  void cancel();
  bool hasActiveTimer() const;
  // When the plan fires (wall clock), or nothing when idle.
  std::optional<platform::Date> scheduledTimestamp() const;
  const std::string& name() const { return name_; }

 private:
  MSRAlarm(std::shared_ptr<platform::DispatchQueue> queue, std::string name);
  void fired(std::uint64_t generation, const std::function<void()>& block);

  const std::shared_ptr<platform::DispatchQueue> queue_;
  const std::string name_;
  mutable platform::Mutex mutex_;
  std::shared_ptr<platform::DispatchTimer> timer_ PL_GUARDED_BY(mutex_);
  std::optional<platform::Date> scheduledTimestamp_ PL_GUARDED_BY(mutex_);
  std::uint64_t generation_ PL_GUARDED_BY(mutex_) = 0;
};

// The start of the hour before the one containing `millis` (truncating division, as integers).
std::int64_t MSRPreviousHourStartMillis(std::int64_t millis);

}  // namespace analytics
