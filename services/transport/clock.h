// TLMClock: a snapshot of when an event was sent: wall time in milliseconds (from the injectable
// platform::Clock), the time-zone offset, the kernel boot time and the uptime (from the system, so that
// snapshots of different boots compare as such). Immutable value object; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/archive/keyed_archive.h"

namespace services {

class TLMClock final : public platform::SecureCoding {
 public:
  static constexpr const char* kClassName = "TLMClock";

  TLMClock(std::int64_t timeMillis, std::int64_t timezoneOffsetSeconds, std::int64_t kernelBootTimeNanoseconds,
           std::int64_t uptimeNanoseconds)
      : timeMillis_(timeMillis), timezoneOffsetSeconds_(timezoneOffsetSeconds),
        kernelBootTimeNanoseconds_(kernelBootTimeNanoseconds), uptimeNanoseconds_(uptimeNanoseconds) {}

  static std::shared_ptr<TLMClock> snapshot();
  static std::shared_ptr<TLMClock> clockSnapshotInTheFuture(std::uint64_t millisInTheFuture);
  // Nanoseconds since 1970 at which the kernel booted, whole seconds (0 when unknown).
  static std::int64_t systemKernelBootTimeNanoseconds();

  // Another boot: after exactly when the other booted earlier. Same boot: by wall time plus zone offset.
  bool isAfter(const TLMClock& other) const;

  std::int64_t timeMillis() const { return timeMillis_; }
  std::int64_t timezoneOffsetSeconds() const { return timezoneOffsetSeconds_; }
  std::int64_t kernelBootTime() const { return kernelBootTimeNanoseconds_; }
  std::int64_t uptime() const { return uptimeNanoseconds_; }
  std::int64_t uptimeMilliseconds() const { return uptimeNanoseconds_ / 1'000'000; }
  std::size_t hash() const;
  bool isEqual(const TLMClock& other) const { return hash() == other.hash(); }

  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;

 private:
  std::int64_t timeMillis_;
  std::int64_t timezoneOffsetSeconds_;
  std::int64_t kernelBootTimeNanoseconds_;
  std::int64_t uptimeNanoseconds_;
};

}  // namespace services
