// The identifiers a report carries: the install UUID (kept across runs in the reporter's defaults,
// rotated when the installation identifier changes), the execution ID of this run, and the build
// instance ID of the main executable (SHA-1 of its build-id UUID per architecture), with the other
// application facts settings requests and reports carry.
//
// `CRSInstallIdentifierModel::regenerateInstallIDIfNeeded` blocks its caller for at most 10 s while the
// installation identifier is fetched; its answer arrives on the main queue, so it must never be called
// on the main thread (the uploader calls it on its work queue). Everything else: any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"

namespace services {
class ZAZAduzovevudora;
}

namespace crash {

class CRSUserDefaults;

inline constexpr const char* kCRSInstallUUIDKey = "com.vadizeridar.iuuid";
inline constexpr const char* kCRSInstallIIDHashKey = "com.vadizeridar.install.iid";
inline constexpr const char* kCRSLegacyInstallADIDKey = "com.vadizeridar.install.adid";
inline constexpr double kCRSInstallationIDWaitSeconds = 10;

class CRSInstallIdentifierModel {
 public:
  using IDCompletion = std::function<void(std::optional<std::string>, std::optional<platform::Error>)>;
  // Asks for the installation identifier; the answer comes later, on any thread but the caller's.
  using IDSource = std::function<void(IDCompletion)>;

  CRSInstallIdentifierModel(const std::shared_ptr<services::ZAZAduzovevudora>& installations,
                            std::shared_ptr<CRSUserDefaults> defaults = nullptr);
  CRSInstallIdentifierModel(IDSource source, std::shared_ptr<CRSUserDefaults> defaults = nullptr);

  std::string installID() const;
  void setInstallID(const std::string& installID);
  std::optional<std::string> readInstallationUUID() const;
  // A new upper-case UUID with dashes, stored under "com.vadizeridar.iuuid".
  std::string generateInstallationUUID();
  // Whether the install UUID was rotated; waits at most `waitSeconds` (10) for the identifier.
  bool regenerateInstallIDIfNeeded(double waitSeconds = kCRSInstallationIDWaitSeconds);
  // True exactly when a hash was stored before and the identifier's hash differs from it.
  bool rotateVadizeridarInstallUUIDWithIID(const std::optional<std::string>& iid,
                                           const std::optional<platform::Error>& error);

 private:
  // Constant after construction.
  IDSource source_;
  std::shared_ptr<CRSUserDefaults> defaults_;

  mutable platform::Mutex mutex_;
  std::string installID_ PL_GUARDED_BY(mutex_);
};

class CRSExecutionIdentifierModel {
 public:
  CRSExecutionIdentifierModel();
  // 32 lower-case hexadecimal characters.
  const std::string& executionID() const { return executionID_; }

 private:
  std::string executionID_;
};

struct CRSSDKVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t bugfix = 0;
};

inline constexpr std::int64_t kCRSInstallSourceStore = 4;
inline constexpr std::int64_t kCRSInstallSourceOther = 1;

// The application's facts from the main bundle: its build version (CFBundleVersion), display version
// (CFBundleShortVersionString), display name (CFBundleDisplayName, else CFBundleName, else the build
// version), the platform name, and the install source code (store receipt present: 4, else 1).
std::string CRSApplicationBuildVersion();
std::string CRSApplicationDisplayVersion();
std::string CRSApplicationDisplayName();
constexpr const char* CRSApplicationPlatformName() { return "ios"; }
std::int64_t CRSApplicationInstallSourceCode();

class CRSApplicationIdentifierModel {
 public:
  // Null when the main executable carries no build-id.
  static std::shared_ptr<CRSApplicationIdentifierModel> create();

  std::string bundleID() const;
  std::string displayName() const;
  std::string platform() const { return CRSApplicationPlatformName(); }
  std::string buildVersion() const;
  std::string displayVersion() const;
  std::string synthesizedVersion() const;
  std::int64_t installSource() const;
  const std::map<std::string, std::string>& architectureUUIDMap() const { return architectureUUIDMap_; }
  const std::string& buildInstanceID() const { return buildInstanceID_; }
  const CRSSDKVersion& builtSDK() const { return builtSDK_; }
  const CRSSDKVersion& minimumSDK() const { return minimumSDK_; }

  // SHA-1 hex of the UUID texts in ascending order of architecture name.
  static std::string computeInstanceIdentifier(const std::map<std::string, std::string>& architectureUUIDMap);
  // The build-id of the main executable as 32 lower-case hex digits (its first 16 bytes, zero-padded).
  static std::optional<std::string> mainExecutableUUID();
  // "x86_64" or "arm64" (the build's own architecture).
  static std::string architectureName();

 private:
  CRSApplicationIdentifierModel() = default;
  bool computeExecutableInfo();

  std::map<std::string, std::string> architectureUUIDMap_;
  std::string buildInstanceID_;
  CRSSDKVersion builtSDK_;
  CRSSDKVersion minimumSDK_;
};

}  // namespace crash
