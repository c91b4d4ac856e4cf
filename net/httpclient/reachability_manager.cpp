/*
 * Watches a platform reachability reference and turns its flags into a status, a block call and a
 * notification. Flag changes and the first background reading both go through
 * HCReachabilityFlagsDispatch, which works out the status at once and queues the rest on the main
 * queue. There the callback made by startMonitoring stores the status and runs the block, and the
 * notification follows. Nothing compares old and new status, so an unchanged one is reported
 * again.
 */
#include "net/httpclient/reachability_manager.h"

#include <netinet/in.h>

#include <cstring>

#include "net/httpclient/localized.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/exception.h"
#include "platform/notifications/notification_center.h"

namespace httpclient {
namespace {

constexpr const char* kGenericException = "NSGenericException";
constexpr const char* kInitUnavailable = "`-init` unavailable. Use `-initWithReachability:` instead";
// The four status texts are the keys handed to HCLocalizedString, so rewording one here also
// changes what is looked up.
constexpr const char* kNotReachable = "Not Reachable";
constexpr const char* kReachableViaWWAN = "Reachable via WWAN";
constexpr const char* kReachableViaWiFi = "Reachable via WiFi";
constexpr const char* kUnknown = "Unknown";

// Sets the manager's status and calls its block; answers the manager, or null once it is gone.
using MonitoringCallback = std::function<std::shared_ptr<HCNetworkReachabilityManager>(HCReachabilityStatus)>;

void HCReachabilityFlagsDispatch(platform::ReachabilityFlags flags, const MonitoringCallback& callback) {
  const HCReachabilityStatus status = HCReachabilityStatusForFlags(flags);
  platform::DispatchQueue::main()->async([callback, status] {
    // This strong reference keeps the manager alive until the notification has been posted. If it
    // is null, the notification is still posted, without a manager as its object.
    std::shared_ptr<HCNetworkReachabilityManager> manager = callback(status);
    platform::NotificationCenter::defaultCenter().post(
        HCReachabilityDidChangeNotification, manager,
        {{HCNetworkingReachabilityNotificationStatusItem, platform::Value(static_cast<long>(status))}});
  });
}

}  // namespace

// Reachable alone gives WiFi, which stands for anything without the WWAN flag. Reachable with
// ConnectionRequired gives NotReachable; adding ConnectionOnDemand makes it reachable again, and
// adding InterventionRequired to that turns it back to NotReachable. The WWAN flag without
// Reachable is NotReachable too.
HCReachabilityStatus HCReachabilityStatusForFlags(platform::ReachabilityFlags flags) {
  const bool reachable = flags & platform::kReachabilityFlagsReachable;
  const bool connectionRequired = flags & platform::kReachabilityFlagsConnectionRequired;
  const bool automatic =
      flags & (platform::kReachabilityFlagsConnectionOnDemand | platform::kReachabilityFlagsConnectionOnTraffic);
  const bool withoutUser = automatic && !(flags & platform::kReachabilityFlagsInterventionRequired);
  const bool networkReachable = reachable && (!connectionRequired || withoutUser);
  if (!networkReachable) return HCReachabilityStatusNotReachable;
  if (flags & platform::kReachabilityFlagsIsWWAN) return HCReachabilityStatusReachableViaWWAN;
  return HCReachabilityStatusReachableViaWiFi;
}

std::string HCReachabilityStatusLocalizedText(long status) {
  switch (status) {
    case HCReachabilityStatusNotReachable: return HCLocalizedString(kNotReachable);
    case HCReachabilityStatusReachableViaWWAN: return HCLocalizedString(kReachableViaWWAN);
    case HCReachabilityStatusReachableViaWiFi: return HCLocalizedString(kReachableViaWiFi);
    // Takes in HCReachabilityStatusNotYetDetermined (-1) and any number outside the enum.
    default: return HCLocalizedString(kUnknown);
  }
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::sharedManager() {
  static const std::shared_ptr<HCNetworkReachabilityManager> shared = manager();
  return shared;
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::manager() {
  sockaddr_in6 address;
  // Zeroing first gives the fields not set below, such as the port and the address, a defined
  // value.
  std::memset(&address, 0, sizeof address);
  address.sin6_family = AF_INET6;
  return managerForAddress(reinterpret_cast<const sockaddr*>(&address));
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForDomain(const std::string& domain) {
  return initWithReachability(platform::Reachability::withName(domain));
}

std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::managerForAddress(const sockaddr* address) {
  return initWithReachability(platform::Reachability::withAddress(address));
}

// The constructor is private, so std::make_shared cannot be used here. A null reference is
// accepted: starting and stopping then do nothing and the status stays undetermined.
std::shared_ptr<HCNetworkReachabilityManager> HCNetworkReachabilityManager::initWithReachability(
    std::shared_ptr<platform::Reachability> reachability) {
  return std::shared_ptr<HCNetworkReachabilityManager>(new HCNetworkReachabilityManager(std::move(reachability)));
}

void HCNetworkReachabilityManager::init() { platform::raise(kGenericException, kInitUnavailable); }

HCNetworkReachabilityManager::HCNetworkReachabilityManager(std::shared_ptr<platform::Reachability> reachability)
    : reachability_(std::move(reachability)) {}

HCNetworkReachabilityManager::~HCNetworkReachabilityManager() {
  stopMonitoring();
  // The reference is shared and may outlive the manager, so the callback is taken off it here.
  if (reachability_) reachability_->setCallback({});
}

void HCNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
  std::lock_guard lock(mutex_);
  block_ = std::move(block);
}

// Returns a copy so that the block runs without mutex_ held and can itself call
// setReachabilityStatusChangeBlock.
HCNetworkReachabilityManager::StatusBlock HCNetworkReachabilityManager::statusBlock() const {
  std::lock_guard lock(mutex_);
  return block_;
}

void HCNetworkReachabilityManager::startMonitoring() {
  // Stopping first lets a second start replace the earlier schedule instead of adding to it.
  stopMonitoring();
  if (!reachability_) return;
  // The callback is stored in the reachability object that the manager owns, so a strong reference
  // would keep both alive for good.
  std::weak_ptr<HCNetworkReachabilityManager> weak = weak_from_this();
  MonitoringCallback callback = [weak](HCReachabilityStatus status) {
    auto manager = weak.lock();
    if (manager) {
      // Stored before the block runs, so a block that asks the manager for its status sees the new
      // one.
      manager->status_.store(status);
      if (auto block = manager->statusBlock()) block(status);
    }
    return manager;
  };
  // Set before scheduling, so that a change arriving right after it finds the callback in place.
  reachability_->setCallback(
      [callback](platform::ReachabilityFlags flags) { HCReachabilityFlagsDispatch(flags, callback); });
  reachability_->scheduleWithMainRunLoop();
  // A first status without waiting for a change.
  platform::DispatchQueue::global(platform::QueuePriority::Background)
      ->async([reachability = reachability_, callback] {
        // The task holds its own reference to the reachability object, so this reading works even
        // if the manager is destroyed first.
        HCReachabilityFlagsDispatch(reachability->flags(), callback);
      });
}

// Only unschedules: the callback stays set until the next start replaces it or the destructor
// clears it, and updates already on the main queue are still delivered.
void HCNetworkReachabilityManager::stopMonitoring() {
  if (reachability_) reachability_->unscheduleFromMainRunLoop();
}

// Reads the atomic status without taking mutex_, which guards only the block.
std::string HCNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
  return HCReachabilityStatusLocalizedText(status_.load());
}

}  // namespace httpclient
