/*
 * Answers flags for a target and tells the handles when the kernel's network state moves. Loopback
 * targets get a fixed answer; every other target gets the same machine-wide one from networkFlags,
 * with no name lookup and no traffic to the target. The first call of shared() also starts a
 * detached thread that turns each routing message into a call of
 * Reachability::flagsMayHaveChanged, which then asks for the flags afresh.
 */
#include "platform/reachability/src/system_provider.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace platform {
namespace {

constexpr ReachabilityFlags kLocalFlags =
    kReachabilityFlagsReachable | kReachabilityFlagsIsLocalAddress | kReachabilityFlagsIsDirect;
constexpr const char* kLocalHostName = "localhost";
constexpr unsigned kRouteUp = 0x1;  // RTF_UP

// Interfaces that carry a default route, IPv4 or IPv6.
std::set<std::string> defaultRouteInterfaces() {
  // A file that cannot be opened simply yields no lines, so a host without IPv6 still gets its
  // IPv4 interfaces.
  std::set<std::string> interfaces;
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream fields(line);
    std::string name, destination, gateway;
    unsigned flags = 0;
    // The flags column is hexadecimal: a line starting "eth0 00000000 0102A8C0 0003" gives flags
    // 3, which has the route-up bit, so eth0 is added.
    if (fields >> name >> destination >> gateway >> std::hex >> flags && destination == "00000000" &&
        (flags & kRouteUp)) {
      interfaces.insert(name);
    }
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, references, use, name;
    unsigned flags = 0;
    // Here the interface name comes last, after the flags, and a default route is an all-zero
    // destination with prefix length "00".
    if (fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> references >> use >>
            std::hex >> flags >> name &&
        prefix == "00" && std::all_of(destination.begin(), destination.end(), [](char c) { return c == '0'; }) &&
        (flags & kRouteUp)) {
      interfaces.insert(name);
    }
  }
  return interfaces;
}

ReachabilityFlags networkFlags() {
  std::set<std::string> routed = defaultRouteInterfaces();
  ifaddrs* list = nullptr;
  // Without a default route the interface list is not even fetched, so there is nothing to free on
  // this return.
  if (routed.empty() || ::getifaddrs(&list) != 0) return 0;
  bool up = false;
  for (ifaddrs* entry = list; entry && !up; entry = entry->ifa_next) {
    unsigned flags = entry->ifa_flags;
    up = routed.contains(entry->ifa_name) && (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
  }
  ::freeifaddrs(list);
  return up ? kReachabilityFlagsReachable : 0;
}

bool isLoopback(const sockaddr& address) {
  if (address.sa_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.sa_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  }
  return false;
}

// Calls Reachability::flagsMayHaveChanged for every link, address or route message of the kernel.
void watchRoutingMessages() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // Without a socket there is no watcher, but flags are still computed on request.
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  std::thread([fd] {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno != EINTR && errno != ENOBUFS) break;
      // The message is never parsed, only taken as a sign to read the state again, so one cut off
      // by the buffer does no harm. ENOBUFS means messages were dropped, which counts as a change
      // too; EINTR just goes round again.
      if (n > 0 || errno == ENOBUFS) Reachability::flagsMayHaveChanged();
    }
    ::close(fd);
  }).detach();
}

}  // namespace

std::shared_ptr<SystemReachabilityProvider> SystemReachabilityProvider::shared() {
  // The static is initialized once even when threads race. A watcher that gets a message early
  // waits here until the provider is made.
  static const auto* provider = [] {
    watchRoutingMessages();
    return new std::shared_ptr<SystemReachabilityProvider>(new SystemReachabilityProvider());
  }();
  return *provider;
}

ReachabilityFlags SystemReachabilityProvider::flagsForHost(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == kLocalHostName) return kLocalFlags;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return flagsForAddress(reinterpret_cast<const sockaddr&>(v4));
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return flagsForAddress(reinterpret_cast<const sockaddr&>(v6));
  }
  return networkFlags();
}

ReachabilityFlags SystemReachabilityProvider::flagsForAddress(const sockaddr& address) {
  return isLoopback(address) ? kLocalFlags : networkFlags();
}

}  // namespace platform
