// Reachability from the host's interfaces and routing table, watched through netlink.
#pragma once

#include <memory>

#include "platform/reachability/reachability.h"

namespace platform {

class SystemReachabilityProvider final : public ReachabilityProvider {
 public:
  // The one instance; it starts watching the routing messages when first made.
  static std::shared_ptr<SystemReachabilityProvider> shared();

  ReachabilityFlags flagsForHost(const std::string& host) override;
  ReachabilityFlags flagsForAddress(const sockaddr& address) override;

 private:
  SystemReachabilityProvider() = default;
};

}  // namespace platform
