/*
 * Runs callbacks at monotonic deadlines, either on a real timer thread or when a caller moves a
 * hand-driven time forward. Both clocks keep a DeadlineTable under a mutex, take due callbacks out
 * one at a time and call them with the mutex released, so a callback may schedule or cancel on the
 * same clock. A separate mutex guards which clock is current.
 */
#include "platform/dispatch/clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/src/deadline_table.h"

namespace platform {
namespace {
constexpr char kTimerThreadName[] = "pl.clock";

std::mutex currentMutex;
std::shared_ptr<Clock>& currentClock() {
  static auto* clock = new std::shared_ptr<Clock>(SystemClock::shared());
  return *clock;
}

double secondsOf(std::chrono::steady_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}
}  // namespace

std::shared_ptr<Clock> Clock::current() {
  std::lock_guard lock(currentMutex);
  return currentClock();
}

void Clock::setCurrent(std::shared_ptr<Clock> clock) {
  // Declared before the lock and so destroyed after it: the old clock is released with
  // currentMutex free, as its destructor may wait for a callback that asks for the current clock.
  std::shared_ptr<Clock> replacement = clock ? std::move(clock) : SystemClock::shared();
  std::lock_guard lock(currentMutex);
  currentClock().swap(replacement);
}

// The timer thread starts with the first scheduled callback and ends with the clock.
struct SystemClock::State {
  std::mutex mutex;
  std::condition_variable changed;
  detail::DeadlineTable table;
  std::thread thread;
  bool stopping = false;

  // Each pass works out its wait anew, so spurious wake-ups do no harm. With the earliest deadline
  // at 105 and the time at 102.5 it sleeps 2.5 seconds; a new deadline at 103 wakes it to sleep
  // for less.
  void run() {
    pthread_setname_np(pthread_self(), kTimerThreadName);
    std::unique_lock lock(mutex);
    while (!stopping) {
      const std::optional<double> earliest = table.earliest();
      if (!earliest) {
        changed.wait(lock);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (std::optional<Callback> due = table.takeDue(secondsOf(now))) {
        lock.unlock();
        (*due)();
        // Frees the captures before relocking, since their destructors may call into this clock.
        due.reset();
        lock.lock();
        continue;
      }
      const auto wait = std::chrono::duration<double>(*earliest - secondsOf(now));
      changed.wait_for(lock, wait);
    }
  }
};

SystemClock::SystemClock() : state_(std::make_shared<State>()) {}

// Callbacks still waiting are dropped. This must not run on the timer thread, which cannot join
// itself.
SystemClock::~SystemClock() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

std::shared_ptr<SystemClock> SystemClock::shared() {
  // Never destroyed: its timer thread serves the whole run.
  static auto* clock = new std::shared_ptr<SystemClock>(std::make_shared<SystemClock>());
  return *clock;
}

double SystemClock::now() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double SystemClock::monotonic() const { return secondsOf(std::chrono::steady_clock::now()); }

Clock::Deadline SystemClock::schedule(double monotonicTime, Callback callback) {
  Deadline deadline;
  {
    std::lock_guard lock(state_->mutex);
    deadline = state_->table.add(monotonicTime, std::move(callback));
    // Checked under the lock, so only one thread is started. Its raw pointer stays valid because
    // the destructor joins before the state is released.
    if (!state_->thread.joinable()) state_->thread = std::thread([state = state_.get()] { state->run(); });
  }
  state_->changed.notify_one();
  return deadline;
}

bool SystemClock::cancel(Deadline deadline) {
  std::lock_guard lock(state_->mutex);
  return state_->table.remove(deadline);
}

struct ManualClock::State {
  State(double wallStart, double monotonicStart) : wall(wallStart), monotonic(monotonicStart) {}

  mutable std::mutex mutex;
  double wall;
  double monotonic;
  detail::DeadlineTable table;
};

ManualClock::ManualClock(double wallStart, double monotonicStart)
    : state_(std::make_unique<State>(wallStart, monotonicStart)) {}

ManualClock::~ManualClock() = default;

double ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

double ManualClock::monotonic() const {
  std::lock_guard lock(state_->mutex);
  return state_->monotonic;
}

Clock::Deadline ManualClock::schedule(double monotonicTime, Callback callback) {
  std::lock_guard lock(state_->mutex);
  return state_->table.add(monotonicTime, std::move(callback));
}

bool ManualClock::cancel(Deadline deadline) {
  std::lock_guard lock(state_->mutex);
  return state_->table.remove(deadline);
}

// Negative seconds count as zero. From 1000, with deadlines at 1001 and 1003, advance(2) runs the
// first with the time already at 1002 and leaves the second. What a callback schedules for a time
// already reached runs in the same call.
void ManualClock::advance(double seconds) {
  std::unique_lock lock(state_->mutex);
  state_->wall += std::max(0.0, seconds);
  state_->monotonic += std::max(0.0, seconds);
  while (std::optional<Callback> due = state_->table.takeDue(state_->monotonic)) {
    lock.unlock();
    (*due)();
    due.reset();
    lock.lock();
  }
}

std::size_t ManualClock::pendingCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->table.size();
}

}  // namespace platform
