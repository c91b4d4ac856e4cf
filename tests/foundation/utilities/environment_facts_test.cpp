/*
 * Checks what the program can find out about its surroundings: whether its main image is
 * encrypted, whether it came from the store, and which device and bundle it runs in. The
 * encryption tests build Mach-O headers in memory and need no files. The others write small
 * bundles into a temporary container and make them the main bundle, which is process-wide state
 * and is reset after each test. Since the device model is fixed at its first reading, tests of
 * other models start a child process for each and compare its printed output.
 */
#include "foundation/utilities/environment_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "app_store_bundle.h"
#include "child_process.h"
#include "platform/foundation/plist.h"
#include "platform/system/bundle.h"
#include "platform/system/container.h"
#include "platform/system/device.h"
#include "tests/platform/system/temporary_container.h"

using utilities::UTLAppEnvironmentUtil;
using utilities::UTLMainImageEncryptionFlag;

namespace {

constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kMagic32 = 0xfeedface;
constexpr std::uint32_t kExecutable = 2;
constexpr std::uint32_t kDylib = 6;
constexpr std::uint32_t kEncryptionInfo64 = 44;
constexpr std::uint32_t kEncryptionInfo32 = 33;
constexpr std::uint32_t kSegment64 = 0x19;

// A load command: its kind, then its words after the size (the size is counted here).
struct Command {
  std::uint32_t kind;
  std::vector<std::uint32_t> words;
};

// The identifier is the third word after the command's size, and it alone varies between the
// cases: 0 means not encrypted.
Command encryptionInfo(std::uint32_t kind, std::uint32_t cryptIdentifier) {
  return {kind, {0x4000, 0x1000, cryptIdentifier, 0}};  // offset, size, identifier, padding
}

// Header and load commands as they lie in memory. `commandCount` overrides the header's count.
std::vector<std::uint8_t> image(std::uint32_t magic, std::uint32_t fileType, const std::vector<Command>& commands,
                                std::optional<std::uint32_t> commandCount = std::nullopt) {
  // The header has seven words, of which the fifth is the command count. A 64-bit image has an
  // eighth, so its commands start at byte 32 instead of 28.
  std::vector<std::uint32_t> words = {
      magic, 0x0100000c, 0, fileType, commandCount.value_or(static_cast<std::uint32_t>(commands.size())), 0, 0};
  if (magic == kMagic64) words.push_back(0);  // reserved
  for (const auto& command : commands) {
    words.push_back(command.kind);
    // The size covers the whole command including its kind and the size itself. Encryption info
    // has four further words, so (4 + 2) * 4 = 24 bytes, and the segment with sixteen has 72.
    words.push_back(static_cast<std::uint32_t>((command.words.size() + 2) * sizeof(std::uint32_t)));
    words.insert(words.end(), command.words.begin(), command.words.end());
  }
  std::vector<std::uint8_t> bytes(words.size() * sizeof(std::uint32_t));
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

bool flagOf(const std::vector<std::vector<std::uint8_t>>& images) {
  // The spans only borrow the bytes of `images`, which stay alive for the length of the call.
  std::vector<std::span<const std::uint8_t>> spans(images.begin(), images.end());
  return UTLMainImageEncryptionFlag(spans);
}

TEST(EncryptionFlagTest, TheFirstExecutablesEncryptionCommandDecides) {
  const Command segment{kSegment64, std::vector<std::uint32_t>(16, 0)};
  std::vector<std::uint8_t> truncated = image(kMagic64, kExecutable, {segment, encryptionInfo(kEncryptionInfo64, 1)});
  // The full image has 32 + 72 + 24 = 128 bytes. Without the last 8, the identifier and the
  // padding are gone, while the command still claims 24 bytes of which 16 are left.
  truncated.resize(truncated.size() - 8);  // the identifier is cut off
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> images;
    bool encrypted;
  };
  // The search ends at the first executable and at its first encryption command, even if a later
  // one says 1. The kind must match the image's width, and commands beyond the header's count are
  // not looked at. Cut or missing data gives false.
  const std::vector<Case> cases = {
      {"64-bit, encrypted", {image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo64, 1)})}, true},
      {"64-bit, identifier 0", {image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo64, 0)})}, false},
      {"after another command", {image(kMagic64, kExecutable, {segment, encryptionInfo(kEncryptionInfo64, 1)})}, true},
      {"the first encryption command decides",
       {image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo64, 0), encryptionInfo(kEncryptionInfo64, 1)})},
       false},
      {"32-bit kind in a 32-bit image", {image(kMagic32, kExecutable, {encryptionInfo(kEncryptionInfo32, 1)})}, true},
      {"64-bit kind in a 32-bit image", {image(kMagic32, kExecutable, {encryptionInfo(kEncryptionInfo64, 1)})}, false},
      {"32-bit kind in a 64-bit image", {image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo32, 1)})}, false},
      {"beyond the command count",
       {image(kMagic64, kExecutable, {segment, encryptionInfo(kEncryptionInfo64, 1)}, 1)},
       false},
      {"no encryption command", {image(kMagic64, kExecutable, {segment})}, false},
      {"libraries before the executable count for nothing",
       {image(kMagic64, kDylib, {encryptionInfo(kEncryptionInfo64, 1)}),
        image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo64, 0)})},
       false},
      {"the first executable decides",
       {image(kMagic64, kExecutable, {segment}), image(kMagic64, kExecutable, {encryptionInfo(kEncryptionInfo64, 1)})},
       false},
      {"no executable", {image(kMagic64, kDylib, {encryptionInfo(kEncryptionInfo64, 1)})}, false},
      {"no images", {}, false},
      {"a command past the image's bytes", {truncated}, false},
      {"a header cut short", {std::vector<std::uint8_t>(10, 0)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(flagOf(c.images), c.encrypted) << c.name;
}

class EnvironmentFactsTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::Bundle::setMainBundlePath({}); }

  // A new bundle directory (bundles are read once per path), made the main bundle.
  std::string makeMainBundle(const std::string& name, const platform::Dictionary& info = {}) {
    std::string path = container_.root() + "/" + name;
    std::filesystem::create_directories(path);
    auto bytes = platform::writePropertyList(platform::Value(info), platform::PropertyListFormat::XML);
    // The temporary stream closes at the end of this statement, so the plist is complete before
    // the directory becomes the main bundle.
    std::ofstream(path + "/Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    platform::Bundle::setMainBundlePath(path);
    return path;
  }

  // Holds the bundles of one test. As a member it is destroyed after `TearDown`, so the main
  // bundle path is reset before the directory can go.
  platform::testing::TemporaryContainer container_;
};

TEST_F(EnvironmentFactsTest, StoreInstallationFromTheBundle) {
  // This program's own images are not encrypted executables, so without "SC_Info" it is no store build.
  makeMainBundle("Plain.bundle");
  EXPECT_FALSE(UTLAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(UTLAppEnvironmentUtil::isAppStoreReceiptSandbox());

  std::string store = makeMainBundle("Store.bundle", {{"DidezidiAppStoreReceiptURLCheckEnabled", false}});
  // Created when the bundle is already the main one and still noticed, so the directory is looked
  // up at the time of the question. The earlier false for the plain bundle is not kept either.
  std::filesystem::create_directories(store + "/SC_Info");
  EXPECT_TRUE(UTLAppEnvironmentUtil::isFromAppStore());
  EXPECT_FALSE(UTLAppEnvironmentUtil::isAppStoreReceiptSandbox());
}

TEST_F(EnvironmentFactsTest, TheConfiguredDeviceIsNoSimulator) {
  // The host is x86_64 or aarch64; the configured model is what counts.
  EXPECT_EQ(UTLAppEnvironmentUtil::deviceModel(), platform::DeviceInfo::current().hardwareModel);
  EXPECT_FALSE(UTLAppEnvironmentUtil::isSimulator());
}

TEST_F(EnvironmentFactsTest, PlainAnswers) {
  // Changes a copy of the current device, so everything but the version stays as configured. The
  // reset below keeps the changed version from reaching other tests.
  platform::DeviceInfo device = platform::DeviceInfo::current();
  device.systemVersion = "16.4.1";
  platform::DeviceInfo::setCurrent(device);
  EXPECT_EQ(UTLAppEnvironmentUtil::systemVersion(), "16.4.1");
  platform::DeviceInfo::reset();

  makeMainBundle("App.bundle");
  EXPECT_FALSE(UTLAppEnvironmentUtil::isAppExtension());
  // Differs from the bundle before only in its name, so the ".appex" ending is what makes it an
  // extension.
  makeMainBundle("Share.appex");
  EXPECT_TRUE(UTLAppEnvironmentUtil::isAppExtension());

  EXPECT_EQ(UTLAppEnvironmentUtil::applePlatform(), "ios");
  EXPECT_EQ(UTLAppEnvironmentUtil::deploymentType(), "cocoapods");
  EXPECT_TRUE(UTLAppEnvironmentUtil::isIOS7OrHigher());
  EXPECT_FALSE(UTLAppEnvironmentUtil::hasSwiftRuntime());
}

// The device model is read once per process, so other models are shown in fresh processes.
constexpr const char* kModelArgument = "--model=";

// Runs in the child process started under the name "environment". The model has to be set before
// anything asks for it, because the first reading stays for the life of the process.
const utilities_test::ChildMode environmentChild("environment", [] {
  for (const auto& argument : utilities_test::childArguments()) {
    if (!argument.starts_with(kModelArgument)) continue;
    platform::DeviceInfo device = platform::DeviceInfo::current();
    device.hardwareModel = argument.substr(std::string_view(kModelArgument).size());
    platform::DeviceInfo::setCurrent(device);
  }
  // Has to be a named object that lives until the return, so the bundle is still there when the
  // store question is asked below.
  utilities_test::AppStoreBundle bundle(platform::Container::root() + "/Store.bundle");
  std::cout << "model " << UTLAppEnvironmentUtil::deviceModel().value_or("(none)") << "\n"
            << "simulator " << UTLAppEnvironmentUtil::isSimulator() << "\n"
            << "store " << UTLAppEnvironmentUtil::isFromAppStore() << "\n";
  return 0;
});

TEST_F(EnvironmentFactsTest, OnlyASimulatorModelMakesASimulator) {
  struct Case {
    std::string model;
    std::string expected;
  };
  // Each child has the same store bundle, so the two simulator models show that a simulator is no
  // store build whatever the bundle looks like. "aarch64" is not taken for a simulator. An empty
  // model is reported as missing, which counts as a real device.
  const std::vector<Case> cases = {
      {"x86_64", "model x86_64\nsimulator 1\nstore 0\n"},
      {"i386", "model i386\nsimulator 1\nstore 0\n"},
      {"aarch64", "model aarch64\nsimulator 0\nstore 1\n"},
      {"Pelloran1,1", "model Pelloran1,1\nsimulator 0\nstore 1\n"},
      {"", "model (none)\nsimulator 0\nstore 1\n"},
  };
  for (const auto& c : cases) {
    auto result = utilities_test::runChild("environment", {kModelArgument + c.model}, container_.root());
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    EXPECT_EQ(result.output, c.expected) << c.model;
  }
}

}  // namespace
