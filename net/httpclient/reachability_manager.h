// Whether a host or an address can be reached, watched through the platform's reachability service and
// reported as a status property, through a block and as the notification
// "com.httpclient.networking.reachability.change" (object: the manager, or none once it is gone; user
// information: the status under "HCNetworkingReachabilityNotificationStatusItem").
//
// Threads: start and stop from any thread. Flag changes arrive on the main run loop and the first
// reading is taken on a background queue; the status, the block and the notification are always updated
// and delivered on the main queue. The session managers create the shared manager and never start it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/reachability/reachability.h"

namespace httpclient {

inline constexpr const char* HCReachabilityDidChangeNotification =
    "com.httpclient.networking.reachability.change";
inline constexpr const char* HCNetworkingReachabilityNotificationStatusItem =
    "HCNetworkingReachabilityNotificationStatusItem";

enum HCReachabilityStatus : long {
  HCReachabilityStatusNotYetDetermined = -1,
  HCReachabilityStatusNotReachable = 0,
  HCReachabilityStatusReachableViaWWAN = 1,
  HCReachabilityStatusReachableViaWiFi = 2,
};

// The status the flags stand for: reachable, and either no connection required or one that is made
// without the user (on demand or on traffic, no intervention); WWAN when its flag is set.
HCReachabilityStatus HCReachabilityStatusForFlags(platform::ReachabilityFlags flags);
// "Not Reachable", "Reachable via WWAN", "Reachable via WiFi" or "Unknown", from the table "HCNetworking".
std::string HCReachabilityStatusLocalizedText(long status);

class HCNetworkReachabilityManager : public std::enable_shared_from_this<HCNetworkReachabilityManager> {
 public:
  using StatusBlock = std::function<void(HCReachabilityStatus)>;

  // One manager for the process, made on first use by `manager()`.
  static std::shared_ptr<HCNetworkReachabilityManager> sharedManager();
  // Follows the device's general reachability (the IPv6 address "::", port 0).
  static std::shared_ptr<HCNetworkReachabilityManager> manager();
  static std::shared_ptr<HCNetworkReachabilityManager> managerForDomain(const std::string& domain);
  static std::shared_ptr<HCNetworkReachabilityManager> managerForAddress(const sockaddr* address);
  // Keeps the reference for the manager's life; status unknown.
  static std::shared_ptr<HCNetworkReachabilityManager> initWithReachability(
      std::shared_ptr<platform::Reachability> reachability);
  // A manager needs a reachability reference: raises "NSGenericException".
  [[noreturn]] static void init();

  ~HCNetworkReachabilityManager();

  const std::shared_ptr<platform::Reachability>& networkReachability() const { return reachability_; }
  HCReachabilityStatus networkReachabilityStatus() const { return status_.load(); }
  bool isReachable() const { return isReachableViaWWAN() || isReachableViaWiFi(); }
  bool isReachableViaWWAN() const { return status_.load() == HCReachabilityStatusReachableViaWWAN; }
  bool isReachableViaWiFi() const { return status_.load() == HCReachabilityStatusReachableViaWiFi; }

  void startMonitoring();
  void stopMonitoring();
  void setReachabilityStatusChangeBlock(StatusBlock block);
  std::string localizedNetworkReachabilityStatusString() const;

 private:
  explicit HCNetworkReachabilityManager(std::shared_ptr<platform::Reachability> reachability);
  StatusBlock statusBlock() const;

  const std::shared_ptr<platform::Reachability> reachability_;
  std::atomic<HCReachabilityStatus> status_{HCReachabilityStatusNotYetDetermined};
  mutable std::mutex mutex_;
  StatusBlock block_;  // guarded by mutex_
};

}  // namespace httpclient
