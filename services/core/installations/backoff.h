// Request backoff of the installations service: after failures, registration and token requests are
// refused for a while (exponential waits after recoverable failures, a day after unrecoverable ones).
// State lives in memory only; the clock and the random jitter are injectable so the waits are testable.
// Threads: both operations may be called from any thread; each holds the controller's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/thread_annotations.h"

namespace services {

enum ZAZAduzovevudoraBackoffEvent : std::int64_t {
  ZAZAduzovevudoraBackoffEventSuccess = 0,
  ZAZAduzovevudoraBackoffEventRecoverableFailure = 1,
  ZAZAduzovevudoraBackoffEventUnrecoverableFailure = 2,
};

class ZAZAduzovevudoraBackoffControllerProtocol {
 public:
  virtual ~ZAZAduzovevudoraBackoffControllerProtocol() = default;
  virtual void registerEvent(std::int64_t eventType) = 0;
  [[nodiscard]] virtual bool isNextRequestAllowed() = 0;
};

class ZAZAduzovevudoraBackoffEventData {
 public:
  static constexpr double kUnrecoverableBackoff = 86400;
  static constexpr double kMaxRecoverableBackoff = 1800;
  // A uniformly random 32-bit number; replaceable for tests (process-wide).
  using RandomSource = std::function<std::uint32_t()>;

  ZAZAduzovevudoraBackoffEventData(std::int64_t eventType, double lastEventDate, std::int64_t eventCount)
      : eventType_(eventType), lastEventDate_(lastEventDate), eventCount_(eventCount),
        backoffTimeInterval_(backoffTimeIntervalWithEvent(eventType, eventCount)) {}

  std::int64_t eventType() const { return eventType_; }
  double lastEventDate() const { return lastEventDate_; }
  std::int64_t eventCount() const { return eventCount_; }
  double backoffTimeInterval() const { return backoffTimeInterval_; }

  static double backoffTimeIntervalWithEvent(std::int64_t eventType, std::int64_t eventCount);
  static double recoverableErrorBackoffTimeForAttemptNumber(std::int64_t attempt);
  static double randomMilliseconds();
  static void setRandomSource(RandomSource source);

 private:
  std::int64_t eventType_;
  double lastEventDate_;
  std::int64_t eventCount_;
  double backoffTimeInterval_;
};

class ZAZAduzovevudoraBackoffController final : public ZAZAduzovevudoraBackoffControllerProtocol {
 public:
  // Seconds since 1970.
  using DateProvider = std::function<double()>;

  // The current platform::Clock's wall time.
  ZAZAduzovevudoraBackoffController();
  explicit ZAZAduzovevudoraBackoffController(DateProvider currentDateProvider);

  void registerEvent(std::int64_t eventType) override;
  [[nodiscard]] bool isNextRequestAllowed() override;
  std::optional<ZAZAduzovevudoraBackoffEventData> lastEventData() const;

 private:
  const DateProvider currentDateProvider_;
  mutable platform::Mutex mutex_;
  std::optional<ZAZAduzovevudoraBackoffEventData> lastEventData_ PL_GUARDED_BY(mutex_);
};

}  // namespace services
