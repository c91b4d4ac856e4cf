/*
 * Answers questions about tracking consent and the advertising identifier by looking classes and
 * selectors up by name at run time. One singleton does these lookups, and registerClass publishes
 * it in the class registry; a second singleton finds it there, checks its protocol and forwards
 * calls to it. Both resolve what they depend on once, in their constructors, so registerClass has
 * to run before the second singleton is first used. When a lookup finds nothing, callers get a
 * fixed fallback instead of an error.
 */
#include "analytics/support/identity_support.h"

#include <cstdio>
#include <limits>

#include "platform/runtime/class_registry.h"
#include "platform/runtime/implementation_table.h"
#include "platform/system/device.h"

namespace analytics {
namespace {

constexpr const char* kTrackingManagerClass = "ATTrackingManager";
constexpr const char* kIdentifierManagerClass = "ASIdentifierManager";
constexpr const char* kSharedManager = "sharedManager";
constexpr const char* kTrackingAuthorizationStatus = "trackingAuthorizationStatus";
constexpr const char* kIsAdvertisingTrackingEnabled = "isAdvertisingTrackingEnabled";
constexpr const char* kAdvertisingIdentifier = "advertisingIdentifier";
constexpr const char* kSharedInstance = "sharedInstance";
constexpr const char* kZeroIdentifier = "00000000-0000-0000-0000-000000000000";
constexpr std::uint64_t kAllBits = std::numeric_limits<std::uint64_t>::max();

// An instance method of the identifier manager, called only when it answers the selector.
std::optional<platform::Value> callManager(const std::shared_ptr<platform::Object>& manager, const char* selector) {
  if (!manager) return std::nullopt;
  platform::SelectorKey key{kIdentifierManagerClass, selector, false};
  auto& table = platform::ImplementationTable::shared();
  if (!table.exists(key)) return std::nullopt;
  return table.call(key, manager.get());
}

}  // namespace

std::shared_ptr<MSRPlatformIdentitySupport> MSRPlatformIdentitySupport::sharedInstance() {
  static const std::shared_ptr<MSRPlatformIdentitySupport> instance = std::make_shared<MSRPlatformIdentitySupport>();
  return instance;
}

void MSRPlatformIdentitySupport::registerClass() {
  platform::RuntimeClass c{.name = kMSRPlatformIdentitySupportClass};
  // Registration does not create the singleton. It is built when something first asks for it, and
  // that is when its constructor searches the registry.
  c.classOperations[kSharedInstance] = [](const platform::Array&) {
    return platform::Value(std::static_pointer_cast<platform::Object>(sharedInstance()));
  };
  c.protocols.insert(kMSRIdentitySupportProtocol);
  platform::ClassRegistry::shared().registerClass(std::move(c));
}

MSRPlatformIdentitySupport::MSRPlatformIdentitySupport() {
  auto& registry = platform::ClassRegistry::shared();
  // Both lookups happen once and their results are kept, so a manager class registered after this
  // point goes unnoticed by this object.
  hasTrackingManagerClass_ = registry.exists(kTrackingManagerClass);
  if (registry.respondsToClassOperation(kIdentifierManagerClass, kSharedManager)) {
    std::optional<platform::Value> manager = registry.callClassOperation(kIdentifierManagerClass, kSharedManager);
    if (manager) identifierManager_ = manager->asObject();
  }
}

bool MSRPlatformIdentitySupport::hasAppDataConsentStatus() const { return hasTrackingManagerClass_; }

// All bits set means that no status could be obtained: the class is absent, it lacks the
// operation, or the call gave no value.
std::uint64_t MSRPlatformIdentitySupport::appDataConsentStatus() const {
  if (!hasTrackingManagerClass_) return kAllBits;
  auto& registry = platform::ClassRegistry::shared();
  if (!registry.respondsToClassOperation(kTrackingManagerClass, kTrackingAuthorizationStatus)) return kAllBits;
  std::optional<platform::Value> status = registry.callClassOperation(kTrackingManagerClass, kTrackingAuthorizationStatus);
  return status ? status->unsignedLongLongValue() : kAllBits;
}

bool MSRPlatformIdentitySupport::hasLimitedAdTracking() const { return identifierManager_ != nullptr; }

// The manager reports whether tracking is enabled, so its answer is inverted. No manager or no
// answer also gives false; hasLimitedAdTracking tells the missing manager apart.
bool MSRPlatformIdentitySupport::limitedAdTracking() const {
  std::optional<platform::Value> enabled = callManager(identifierManager_, kIsAdvertisingTrackingEnabled);
  return enabled ? !enabled->boolValue() : false;
}

std::optional<std::string> MSRPlatformIdentitySupport::resettableDeviceID() const {
  std::optional<platform::Value> identifier = callManager(identifierManager_, kAdvertisingIdentifier);
  if (!identifier || !identifier->isString()) return std::nullopt;
  return identifier->asString();
}

std::shared_ptr<MSRDefaultIdentitySupport> MSRDefaultIdentitySupport::sharedInstance() {
  static const std::shared_ptr<MSRDefaultIdentitySupport> instance = std::make_shared<MSRDefaultIdentitySupport>();
  return instance;
}

// Only the leading integer is read, so "14.2" gives 14 and passes, while "13.7" gives 13 and does
// not. Text that does not start with a number counts as an older system.
bool MSRDefaultIdentitySupport::iOS14OrAbove() {
  std::string version = platform::DeviceInfo::current().systemVersion;
  long major = 0;
  return std::sscanf(version.c_str(), "%ld", &major) == 1 && major >= 14;
}

MSRDefaultIdentitySupport::MSRDefaultIdentitySupport() {
  auto& registry = platform::ClassRegistry::shared();
  // Any step that fails leaves platformIdentitySupport_ empty, and the methods below then use
  // their fallbacks. The protocol is checked before the call, so a class that merely shares the
  // name is not asked for its instance.
  if (!registry.respondsToClassOperation(kMSRPlatformIdentitySupportClass, kSharedInstance)) return;
  if (!registry.conformsTo(kMSRPlatformIdentitySupportClass, kMSRIdentitySupportProtocol)) return;
  std::optional<platform::Value> shared = registry.callClassOperation(kMSRPlatformIdentitySupportClass, kSharedInstance);
  if (!shared) return;
  platformIdentitySupport_ = shared->objectAs<MSRIdentitySupport>();
}

bool MSRDefaultIdentitySupport::hasAppDataConsentStatus() const {
  return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

std::uint64_t MSRDefaultIdentitySupport::appDataConsentStatus() const {
  return platformIdentitySupport_ ? platformIdentitySupport_->appDataConsentStatus() : kAllBits;
}

bool MSRDefaultIdentitySupport::hasLimitedAdTracking() const {
  return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

bool MSRDefaultIdentitySupport::limitedAdTracking() const {
  // From version 14 on the identifier itself decides: a missing one, or one equal to
  // kZeroIdentifier, counts as limited, and the enabled flag is not consulted. Without platform
  // support the answer is therefore true here but false on older systems.
  if (iOS14OrAbove()) {
    std::optional<std::string> id = resettableDeviceID();
    return !id || *id == kZeroIdentifier;
  }
  return platformIdentitySupport_ && platformIdentitySupport_->limitedAdTracking();
}

std::optional<std::string> MSRDefaultIdentitySupport::resettableDeviceID() const {
  return platformIdentitySupport_ ? platformIdentitySupport_->resettableDeviceID() : std::nullopt;
}

}  // namespace analytics
