/*
 * Answers questions about the running installation from the main bundle, the receipt on disk and
 * the device facts, and turns monitor lines into console logger calls. The receipt path feeds both
 * the sandbox test and the cached check for a non-empty receipt, which also rules out two hardware
 * models. That cached result is worked out once under a lock and kept for the process; the other
 * answers are read afresh on each call.
 */
#include "analytics/support/aeu.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>

#include "foundation/utilities/console_logger.h"
#include "platform/system/bundle.h"
#include "platform/system/device.h"

using utilities::UTLLoggerWrite;

namespace analytics {
namespace {

constexpr const char* kReceiptCheckKey = "DidezidiAppStoreReceiptURLCheckEnabled";
constexpr const char* kSandboxReceiptName = "sandboxReceipt";
constexpr const char* kExtensionSuffix = ".appex";
constexpr const char* kCodeFormat = "I-ACS%06ld";

std::mutex gFasMutex;
std::optional<bool> gFas;  // guarded by gFasMutex

bool computeFAS() {
  if (MSRAEU::isNOD() || MSRAEU::isASRS()) return false;
  std::optional<std::string> receipt = MSRAEU::appStoreRURL();
  if (!receipt) return false;
  // The error code keeps a missing or unreadable file from throwing; its size would be the largest
  // value, so the error is tested before the size.
  std::error_code ec;
  auto size = std::filesystem::file_size(*receipt, ec);
  return !ec && size > 0;
}

}  // namespace

std::optional<std::string> MSRAEU::appStoreRURL() {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return std::nullopt;
  platform::Value check = bundle->objectForInfoDictionaryKey(kReceiptCheckKey);
  // Only a numeric false switches the lookup off; a missing or non-numeric entry leaves it on.
  if (check.isNumber() && !check.boolValue()) return std::nullopt;
  std::string path = bundle->appStoreReceiptPath();
  if (path.empty()) return std::nullopt;
  // A test-flight or development installation keeps its receipt beside the store one, under the
  // sandbox name.
  std::filesystem::path sandbox = std::filesystem::path(path).parent_path() / kSandboxReceiptName;
  std::error_code ec;
  // The store path is returned even when neither file exists, so callers must check the file
  // themselves.
  if (!std::filesystem::exists(path, ec) && std::filesystem::exists(sandbox, ec)) return sandbox.string();
  return path;
}

bool MSRAEU::isFAS() {
  // Held during the computation, so `computeFAS` must never call back into `isFAS`: the mutex is
  // not recursive.
  std::lock_guard lock(gFasMutex);
  if (!gFas) gFas = computeFAS();
  return *gFas;
}

bool MSRAEU::isASRS() {
  std::optional<std::string> receipt = appStoreRURL();
  return receipt && std::filesystem::path(*receipt).filename() == kSandboxReceiptName;
}

bool MSRAEU::isNOD() {
  std::string model = deviceModel();
  return model == "x86_64" || model == "i386";
}

std::string MSRAEU::deviceModel() { return platform::DeviceInfo::current().hardwareModel; }

std::string MSRAEU::systemVersion() { return platform::DeviceInfo::current().systemVersion; }

bool MSRAEU::isAEX() {
  auto bundle = platform::Bundle::mainBundle();
  if (!bundle) return false;
  std::string path = bundle->bundlePath();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string_view suffix = kExtensionSuffix;
  // The length test comes first because a shorter path would wrap the subtraction and make
  // `compare` throw.
  return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void MSRAEU::resetForTesting() {
  std::lock_guard lock(gFasMutex);
  gFas.reset();
}

void MSRASLLogger::logMessage(const std::string& message, const std::string& logTag, std::int64_t messageCode,
                              std::int64_t logLevel) {
  char code[32];
  // Pads to at least six digits: 14000 becomes "I-ACS014000".
  std::snprintf(code, sizeof code, kCodeFormat, static_cast<long>(messageCode));
  UTLLoggerWrite(UTLLoggerLevelFromLogLevel(logLevel), logTag, logLevel == 7, code, message, std::nullopt);
}

std::int64_t MSRASLLogger::UTLLoggerLevelFromLogLevel(std::int64_t logLevel) {
  // Indexed by monitor level 0 to 8: level 2 gives 3, level 6 gives 5; levels outside, such as 9,
  // give 4.
  static constexpr std::int64_t kTable[] = {3, 3, 3, 4, 4, 4, 5, 7, 7};
  if (logLevel >= 0 && logLevel <= 8) return kTable[logLevel];
  return 4;
}

}  // namespace analytics
