// Advertising-identity answers. `MSRPlatformIdentitySupport` reads the platform's tracking-authorisation
// status and advertising identifier through classes looked up by name in the platform runtime
// ("ATTrackingManager", "ASIdentifierManager"); when they are absent (as on this platform) the "has"
// answers are NO, the status has all bits set, the flag is NO and the identifier nothing.
// `MSRDefaultIdentitySupport` looks "MSRPlatformIdentitySupport" up by name and uses it only when it
// conforms to "MSRIdentitySupport". Platform objects are resolved once at creation; values are read on
// every call. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace analytics {

inline constexpr const char* kMSRIdentitySupportProtocol = "MSRIdentitySupport";
inline constexpr const char* kMSRPlatformIdentitySupportClass = "MSRPlatformIdentitySupport";

class MSRIdentitySupport {
 public:
  virtual ~MSRIdentitySupport() = default;
  virtual bool hasAppDataConsentStatus() const = 0;
  virtual std::uint64_t appDataConsentStatus() const = 0;
  virtual bool hasLimitedAdTracking() const = 0;
  virtual bool limitedAdTracking() const = 0;
  virtual std::optional<std::string> resettableDeviceID() const = 0;
};

class MSRPlatformIdentitySupport final : public platform::Object, public MSRIdentitySupport {
 public:
  static std::shared_ptr<MSRPlatformIdentitySupport> sharedInstance();
  // Makes the class known by name (with "sharedInstance" and the protocol), as linking it in would.
  static void registerClass();

  MSRPlatformIdentitySupport();
  bool hasAppDataConsentStatus() const override;
  std::uint64_t appDataConsentStatus() const override;
  bool hasLimitedAdTracking() const override;
  bool limitedAdTracking() const override;
  std::optional<std::string> resettableDeviceID() const override;
  std::string description() const override { return "<MSRPlatformIdentitySupport>"; }

 private:
  bool hasTrackingManagerClass_ = false;
  std::shared_ptr<platform::Object> identifierManager_;
};

class MSRDefaultIdentitySupport final : public MSRIdentitySupport {
 public:
  static std::shared_ptr<MSRDefaultIdentitySupport> sharedInstance();
  // The device's operating system version is at least 14.0.0.
  static bool iOS14OrAbove();

  // Looks the platform component up now.
  MSRDefaultIdentitySupport();
  bool hasAppDataConsentStatus() const override;
  std::uint64_t appDataConsentStatus() const override;
  bool hasLimitedAdTracking() const override;
  bool limitedAdTracking() const override;
  std::optional<std::string> resettableDeviceID() const override;
  const std::shared_ptr<MSRIdentitySupport>& platformIdentitySupport() const { return platformIdentitySupport_; }

 private:
  std::shared_ptr<MSRIdentitySupport> platformIdentitySupport_;
};

}  // namespace analytics
