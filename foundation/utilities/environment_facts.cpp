/*
 * Works out where the running app came from and what it runs on. The store decision combines the
 * simulator check, the receipt's file name, two bundle resources and an encryption flag read from
 * the load commands of the main executable image in memory. The encryption flag and the device
 * model are computed once per process and kept; the other answers are worked out on each call.
 */
#include "foundation/utilities/environment_facts.h"

#include <link.h>

#include <cstring>
#include <filesystem>

#include "platform/system/bundle.h"
#include "platform/system/device.h"

namespace utilities {

namespace {

constexpr const char* kSimulatorModels[] = {"x86_64", "i386"};
constexpr const char* kReceiptURLCheckEnabledKey = "DidezidiAppStoreReceiptURLCheckEnabled";
constexpr const char* kSandboxReceiptName = "sandboxReceipt";
constexpr const char* kStoreInfoResource = "SC_Info";
constexpr const char* kProvisioningProfileName = "embedded";
constexpr const char* kProvisioningProfileType = "mobileprovision";
constexpr const char* kAppExtensionSuffix = ".appex";
constexpr const char* kApplePlatform = "ios";
constexpr const char* kDeploymentType = "cocoapods";

// Executable image headers and load commands.
constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::size_t kHeaderSize64 = 32;
constexpr std::size_t kHeaderSize32 = 28;
constexpr std::size_t kFileTypeOffset = 12;
constexpr std::size_t kCommandCountOffset = 16;
constexpr std::uint32_t kFileTypeExecutable = 2;
constexpr std::uint32_t kEncryptionInfoCommand64 = 44;
constexpr std::uint32_t kEncryptionInfoCommand32 = 33;
constexpr std::size_t kCommandSizeOffset = 4;
constexpr std::size_t kCryptIdentifierOffset = 16;  // the fifth word of the command
constexpr std::uint32_t kSmallestCommandSize = 8;   // its kind and its size

using Bytes = std::span<const std::uint8_t>;

// Reads four bytes in the host's byte order, or nothing when they don't all fit. Testing the
// offset first keeps the subtraction from wrapping: with 10 bytes and offset 8, 2 remain, so the
// result is empty. The copy allows unaligned offsets.
std::optional<std::uint32_t> wordAt(Bytes bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t word;
  std::memcpy(&word, bytes.data() + offset, sizeof word);
  return word;
}

// Walks the load commands that follow the header; the first encryption command decides. In a
// 64-bit image whose first command has size 72, the second is read at 32 + 72 = 104. Any other
// magic, or none, is taken as the 32-bit layout.
bool executableIsEncrypted(Bytes image) {
  bool is64 = wordAt(image, 0) == kMagic64;
  std::uint32_t encryptionCommand = is64 ? kEncryptionInfoCommand64 : kEncryptionInfoCommand32;
  std::size_t offset = is64 ? kHeaderSize64 : kHeaderSize32;
  std::uint32_t count = wordAt(image, kCommandCountOffset).value_or(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto command = wordAt(image, offset);
    auto size = wordAt(image, offset + kCommandSizeOffset);
    // A size of 0 would keep the walk on the same command, and a truncated list has no more to
    // read; both count as not encrypted.
    if (!command || !size || *size < kSmallestCommandSize) return false;
    if (*command == encryptionCommand) return wordAt(image, offset + kCryptIdentifierOffset).value_or(0) != 0;
    offset += *size;
  }
  return false;
}

// Every image of the process from its header on, in load order: the first mapped segment of each.
std::vector<Bytes> loadedImages() {
  std::vector<Bytes> images;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          // The segment mapped from file offset 0 is the one that begins with the image's header.
          if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            // The span only views the mapped segment, so it is valid only while that image stays
            // loaded.
            static_cast<std::vector<Bytes>*>(found)->emplace_back(
                reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + segment.p_vaddr), segment.p_filesz);
            break;
          }
        }
        // A nonzero result would end the iteration before the remaining images.
        return 0;
      },
      &images);
  return images;
}

bool mainImageIsEncrypted() {
  static const bool encrypted = UTLMainImageEncryptionFlag(loadedImages());
  return encrypted;
}

}  // namespace

// Only the first image of executable type is examined; without one the answer is false.
bool UTLMainImageEncryptionFlag(const std::vector<Bytes>& images) {
  for (Bytes image : images) {
    if (wordAt(image, kFileTypeOffset) == kFileTypeExecutable) return executableIsEncrypted(image);
  }
  return false;
}

bool UTLAppEnvironmentUtil::isFromAppStore() {
  bool encrypted = mainImageIsEncrypted();
  // These two override all later evidence, even an encrypted image.
  if (isSimulator() || isAppStoreReceiptSandbox()) return false;
  auto bundle = platform::Bundle::mainBundle();
  // This resource is enough by itself; without it the image must be encrypted and carry no
  // embedded provisioning profile.
  if (!bundle->pathForResource(kStoreInfoResource, {}).empty()) return true;
  if (!encrypted) return false;
  return bundle->pathForResource(kProvisioningProfileName, kProvisioningProfileType).empty();
}

bool UTLAppEnvironmentUtil::isAppStoreReceiptSandbox() {
  auto bundle = platform::Bundle::mainBundle();
  platform::Value checkEnabled = bundle->objectForInfoDictionaryKey(kReceiptURLCheckEnabledKey);
  // Only a numeric false turns the check off; a value of another type leaves it on.
  if (checkEnabled.isNumber() && !checkEnabled.boolValue()) return false;
  return std::filesystem::path(bundle->appStoreReceiptPath()).filename() == kSandboxReceiptName;
}

bool UTLAppEnvironmentUtil::isSimulator() {
  // An unknown model counts as a real device.
  auto model = deviceModel();
  if (!model) return false;
  for (const char* simulatorModel : kSimulatorModels) {
    if (*model == simulatorModel) return true;
  }
  return false;
}

std::optional<std::string> UTLAppEnvironmentUtil::deviceModel() {
  // An absent model is remembered too, so a later change in the device information is not seen.
  static const std::optional<std::string> model = []() -> std::optional<std::string> {
    std::string configured = platform::DeviceInfo::current().hardwareModel;
    if (configured.empty()) return std::nullopt;
    return configured;
  }();
  return model;
}

std::string UTLAppEnvironmentUtil::systemVersion() { return platform::DeviceInfo::current().systemVersion; }

bool UTLAppEnvironmentUtil::isAppExtension() {
  return platform::Bundle::mainBundle()->bundlePath().ends_with(kAppExtensionSuffix);
}

bool UTLAppEnvironmentUtil::isIOS7OrHigher() { return true; }

bool UTLAppEnvironmentUtil::hasSwiftRuntime() { return false; }

std::string UTLAppEnvironmentUtil::applePlatform() { return kApplePlatform; }

std::string UTLAppEnvironmentUtil::deploymentType() { return kDeploymentType; }

}  // namespace utilities
