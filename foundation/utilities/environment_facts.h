// Answers about the running environment, read from the platform's configured device facts and the main
// bundle. The device model is the configured hardware model, so a host is a simulator only when the
// configuration names a simulator model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace utilities {

class UTLAppEnvironmentUtil {
 public:
  // An installation from the store: NO on the simulator and with a sandbox receipt; else YES when the
  // bundle holds "SC_Info", or when the main executable is encrypted and no provisioning profile is
  // embedded.
  static bool isFromAppStore();
  // YES when the store receipt lies under "sandboxReceipt"; NO without looking when the Info.plist
  // switch "DidezidiAppStoreReceiptURLCheckEnabled" is a number that is NO.
  static bool isAppStoreReceiptSandbox();
  static bool isSimulator();
  // The hardware model identifier, read once per process; none when the configuration has none.
  static std::optional<std::string> deviceModel();
  static std::string systemVersion();
  static bool isAppExtension();
  static bool isIOS7OrHigher();
  // No Swift runtime is ever loaded into this program.
  static bool hasSwiftRuntime();
  static std::string applePlatform();
  static std::string deploymentType();
};

// The encryption flag of the main executable among `images` (each the bytes of one loaded image from
// its header on, in load order): the crypt identifier of the first encryption-info load command of the
// first image whose header has the executable file type. NO without such an image or command, and for
// commands that run past an image's bytes.
bool UTLMainImageEncryptionFlag(const std::vector<std::span<const std::uint8_t>>& images);

}  // namespace utilities
