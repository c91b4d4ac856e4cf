#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// The one source of time. Wall time (`now`) is seconds since 1970; monotonic time only moves forward
// and is what delays, timers and expiry are measured against. Delayed work (`DispatchQueue::after`,
// `DispatchTimer`) is scheduled on the clock that is current when it is scheduled, so a test that installs
// a ManualClock decides when that work becomes due.
class Clock {
 public:
  using Callback = std::function<void()>;
  using Deadline = std::uint64_t;  // identifies one scheduled callback; 0 is never used

  virtual ~Clock() = default;

  virtual double now() const = 0;
  virtual double monotonic() const = 0;

  // Calls `callback` once `monotonic()` reaches `monotonicTime`, from the clock's own context (the system
  // clock's timer thread; `ManualClock::advance`). Callbacks must be short: they hand work to a queue.
  virtual Deadline schedule(double monotonicTime, Callback callback) = 0;
  // Drops a scheduled callback; false when it already ran or was cancelled.
  virtual bool cancel(Deadline deadline) = 0;

  // The process-wide current clock (a SystemClock until replaced). `setCurrent(nullptr)` restores the
  // system clock. Work already scheduled stays with the clock it was scheduled on.
  static std::shared_ptr<Clock> current();
  static void setCurrent(std::shared_ptr<Clock> clock);
};

// Real time: the system's wall clock and its monotonic clock; due callbacks run on one timer thread.
class SystemClock final : public Clock {
 public:
  SystemClock();
  ~SystemClock() override;

  double now() const override;
  double monotonic() const override;
  Deadline schedule(double monotonicTime, Callback callback) override;
  bool cancel(Deadline deadline) override;

  static std::shared_ptr<SystemClock> shared();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Time that moves only when a test says so. `advance` first moves both times forward by `seconds`, then
// runs every callback that became due, in order of due time (then of scheduling), on the calling thread;
// the callbacks hand their work to its queue. Because time has already moved when a repeating timer
// fires, a repeating timer advanced past several intervals fires once per advance (as the platform
// coalesces missed timer fires) and stays on its interval grid. Work scheduled for a time already
// reached (`after(0)`) runs at the next advance; `advance(0)` runs it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wallStart = 1'700'000'000.0, double monotonicStart = 1'000.0);
  ~ManualClock() override;

  double now() const override;
  double monotonic() const override;
  Deadline schedule(double monotonicTime, Callback callback) override;
  bool cancel(Deadline deadline) override;

  void advance(double seconds);
  // Number of callbacks scheduled and not yet due.
  std::size_t pendingCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
