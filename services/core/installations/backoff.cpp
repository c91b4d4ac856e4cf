/*
 * Computes how long requests are refused after a failure and answers whether that wait is over.
 * registerEvent stamps an event with the injected clock and counts repeats; building the event
 * data fixes its wait once, jitter included. isNextRequestAllowed then only compares the elapsed
 * time with that stored wait, so repeated queries agree on the deadline.
 */
#include "services/core/installations/backoff.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

#include "platform/dispatch/clock.h"

namespace services {
namespace {

std::mutex& randomMutex() {
  static std::mutex m;
  return m;
}

ZAZAduzovevudoraBackoffEventData::RandomSource& randomSource() {
  static ZAZAduzovevudoraBackoffEventData::RandomSource source;
  return source;
}

std::uint32_t systemRandom() {
  std::uint32_t value = 0;
  // Without random bytes the jitter is 0, and the exponential wait still applies.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) value = 0;
  return value;
}

}  // namespace

double ZAZAduzovevudoraBackoffEventData::backoffTimeIntervalWithEvent(std::int64_t eventType, std::int64_t eventCount) {
  switch (eventType) {
    case ZAZAduzovevudoraBackoffEventUnrecoverableFailure:
      return kUnrecoverableBackoff;
    case ZAZAduzovevudoraBackoffEventRecoverableFailure:
      return recoverableErrorBackoffTimeForAttemptNumber(eventCount);
    default:
      return 0;
  }
}

double ZAZAduzovevudoraBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(std::int64_t attempt) {
  // 2^11 already passes the cap; larger exponents would only overflow.
  double exponential = std::ldexp(1.0, static_cast<int>(std::clamp<std::int64_t>(attempt, 0, 16)));
  // Jitter is added before the cap: attempt 1 waits 2 to 2.999 s, attempt 10 waits 1024 to
  // 1024.999 s, and attempt 11 (2048) waits exactly 1800 s.
  return std::min(exponential + randomMilliseconds(), kMaxRecoverableBackoff);
}

double ZAZAduzovevudoraBackoffEventData::randomMilliseconds() {
  RandomSource source;
  {
    std::lock_guard lock(randomMutex());
    source = randomSource();
  }
  // The source was copied under the lock and runs outside it, so it may itself call
  // setRandomSource.
  std::uint32_t random = source ? source() : systemRandom();
  // Result in seconds, 0 to 0.999: 1234567 gives 567, thus 0.567.
  return static_cast<double>(random % 1000) * 0.001;
}

void ZAZAduzovevudoraBackoffEventData::setRandomSource(RandomSource source) {
  std::lock_guard lock(randomMutex());
  randomSource() = std::move(source);
}

ZAZAduzovevudoraBackoffController::ZAZAduzovevudoraBackoffController()
    : ZAZAduzovevudoraBackoffController([] { return platform::Clock::current()->now(); }) {}

ZAZAduzovevudoraBackoffController::ZAZAduzovevudoraBackoffController(DateProvider currentDateProvider)
    : currentDateProvider_(std::move(currentDateProvider)) {}

void ZAZAduzovevudoraBackoffController::registerEvent(std::int64_t eventType) {
  platform::MutexLock lock(mutex_);
  double now = currentDateProvider_();
  std::int64_t count = 1;
  // Only an unbroken run of one type counts up: recoverable, recoverable, success, recoverable
  // gives 1, 2, 1, 1.
  if (lastEventData_ && lastEventData_->eventType() == eventType) count = lastEventData_->eventCount() + 1;
  lastEventData_.emplace(eventType, now, count);
}

bool ZAZAduzovevudoraBackoffController::isNextRequestAllowed() {
  platform::MutexLock lock(mutex_);
  if (!lastEventData_) return true;
  return currentDateProvider_() - lastEventData_->lastEventDate() >= lastEventData_->backoffTimeInterval();
}

std::optional<ZAZAduzovevudoraBackoffEventData> ZAZAduzovevudoraBackoffController::lastEventData() const {
  platform::MutexLock lock(mutex_);
  return lastEventData_;
}

}  // namespace services
