// Network reachability of a host name or an address. A handle answers its current flags and, once
// scheduled on the main run loop or on a queue, calls its callback there with the new flags each time
// they change, in the order the changes happened.
//
// Flags come from a provider. The system provider reports a target reachable when a network interface
// other than loopback is up and has a default route; loopback targets ("localhost", 127.0.0.0/8, ::1)
// are always reachable, as local and direct. It watches the kernel's routing messages (netlink) for
// changes. Tests install their own provider and change its flags.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/queue.h"

namespace platform {

using ReachabilityFlags = std::uint32_t;

// Bits as the platform numbers them.
inline constexpr ReachabilityFlags kReachabilityFlagsTransientConnection = 1u << 0;
inline constexpr ReachabilityFlags kReachabilityFlagsReachable = 1u << 1;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionRequired = 1u << 2;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnTraffic = 1u << 3;
inline constexpr ReachabilityFlags kReachabilityFlagsInterventionRequired = 1u << 4;
inline constexpr ReachabilityFlags kReachabilityFlagsConnectionOnDemand = 1u << 5;
inline constexpr ReachabilityFlags kReachabilityFlagsIsLocalAddress = 1u << 16;
inline constexpr ReachabilityFlags kReachabilityFlagsIsDirect = 1u << 17;
inline constexpr ReachabilityFlags kReachabilityFlagsIsWWAN = 1u << 18;

class ReachabilityProvider {
 public:
  virtual ~ReachabilityProvider() = default;
  virtual ReachabilityFlags flagsForHost(const std::string& host) = 0;
  virtual ReachabilityFlags flagsForAddress(const sockaddr& address) = 0;
};

// A provider whose flags a test sets; every change reaches the scheduled handles.
class TestReachabilityProvider : public ReachabilityProvider {
 public:
  explicit TestReachabilityProvider(ReachabilityFlags flags = kReachabilityFlagsReachable) : flags_(flags) {}
  ReachabilityFlags flagsForHost(const std::string& host) override;
  ReachabilityFlags flagsForAddress(const sockaddr& address) override;
  // The flags of every target from now on; calls back the handles whose flags changed.
  void setFlags(ReachabilityFlags flags);

 private:
  std::mutex mutex_;
  ReachabilityFlags flags_;
};

class Reachability : public std::enable_shared_from_this<Reachability> {
 public:
  using Callback = std::function<void(ReachabilityFlags)>;

  // Null for an empty host name.
  static std::shared_ptr<Reachability> withName(const std::string& host);
  // Null for a null address or one that is neither IPv4 nor IPv6.
  static std::shared_ptr<Reachability> withAddress(const sockaddr* address);

  // The source of flags for every handle; null restores the system provider.
  static void setProvider(std::shared_ptr<ReachabilityProvider> provider);
  // Reads the flags of every scheduled handle again and calls back those whose flags changed.
  // Providers call it when something changed.
  static void flagsMayHaveChanged();

  ~Reachability();

  ReachabilityFlags flags() const;
  // An empty callback removes it.
  void setCallback(Callback callback);
  // Callbacks run on the main run loop, or on `queue`; scheduling again replaces the place. A host-name
  // handle reports its first flags once it is scheduled (as a name takes a lookup on the platform); an
  // address handle reports changes only.
  void scheduleWithMainRunLoop();
  void unscheduleFromMainRunLoop();
  // A null queue stops the callbacks.
  void setDispatchQueue(std::shared_ptr<DispatchQueue> queue);

 private:
  Reachability() = default;
  void schedule(std::shared_ptr<DispatchQueue> queue);
  void unschedule();
  // With mutex_ held: enqueue a callback when the flags differ from the last ones reported.
  void evaluateLocked();

  std::string host_;
  std::optional<sockaddr_storage> address_;

  mutable std::mutex mutex_;
  Callback callback_;
  std::shared_ptr<DispatchQueue> queue_;
  std::optional<ReachabilityFlags> reported_;
};

}  // namespace platform
