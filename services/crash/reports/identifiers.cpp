/*
 * Produces the identifiers a report carries, from three independent sources. The install UUID
 * comes from the reporter's defaults and is replaced when the hash of the installation identifier
 * changes; the execution ID is made anew with each model object; the build instance ID is hashed
 * from the GNU build-id note found in the loaded main program. The remaining facts are read from
 * the main bundle at each call. For the install model, memory and defaults have to move together,
 * which is why rotation sets both before it synchronizes.
 */
#include "services/crash/reports/identifiers.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <semaphore>

#include "platform/foundation/value.h"
#include "platform/system/bundle.h"
#include "platform/system/files.h"
#include "services/core/installations/installations.h"
#include "services/crash/capture/host.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/utilities.h"
#include "services/crash/console/console.h"
#include "services/crash/reports/user_defaults.h"

namespace crash {
namespace {

constexpr const char* kGeneratingInstallID = "Generating Install ID";
constexpr const char* kRegeneratingInstallID = "Regenerating Install ID";
constexpr const char* kTimedOut = "Vadizeridar timed out while checking for Didezidi Installation ID";
constexpr const char* kRotated = "Rotated Vadizeridar Install UUID because Didezidi Install ID changed";
constexpr const char* kIIDFailed = "Failed to get Didezidi Instance ID: %@";
constexpr const char* kIIDEmpty = "Didezidi Instance ID was empty when checked for changes";
constexpr const char* kSynthesizedVersionFormat = "%@ (%@)";

// A missing key and a value that is not text both give an empty string, so callers test for empty
// instead of handling an optional.
std::string infoString(const char* key) {
  const platform::Value value = platform::Bundle::mainBundle()->objectForInfoDictionaryKey(key);
  return value.isString() ? value.asString() : std::string();
}

// Callback for `dl_iterate_phdr`. It walks the note segments of the object it is given and leaves
// `out` untouched when no build-id is found. A nonzero return ends the iteration, so shared
// libraries are never looked at.
int findMainBuildID(dl_phdr_info* info, size_t, void* out) {
  auto* result = static_cast<std::optional<std::string>*>(out);
  // The first object is the main program.
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    // `p_vaddr` is relative to the load address, so the two are added to reach the segment in
    // memory.
    const auto* cursor = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + header.p_vaddr);
    const std::uint8_t* end = cursor + header.p_memsz;
    while (cursor + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      // Copied out instead of read through a cast pointer, so the header's alignment does not
      // matter.
      std::memcpy(&note, cursor, sizeof(note));
      const std::uint8_t* name = cursor + sizeof(note);
      // Name and descriptor are each padded to a multiple of 4: a size of 5 takes 8 bytes, a size
      // of 20 stays 20.
      const std::uint8_t* desc = name + ((note.n_namesz + 3) & ~3u);
      const std::uint8_t* next = desc + ((note.n_descsz + 3) & ~3u);
      // A note that claims to run past the segment ends this segment's walk; the next program
      // header is still tried.
      if (next > end) break;
      // The name size of 4 includes the terminating NUL, and the comparison covers it too.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          note.n_descsz > 0) {
        std::uint8_t uuid[16] = {};
        // A 20-byte build-id loses its last 4 bytes; an 8-byte one is followed by 8 zero bytes.
        std::memcpy(uuid, desc, std::min<std::size_t>(16, note.n_descsz));
        // 32 hex digits and the terminator.
        char text[33];
        CRSUUIDBytesToHex(uuid, text);
        *result = std::string(text);
        return 1;
      }
      cursor = next;
    }
  }
  return 1;  // only the first object
}

}  // namespace

// ---- install identifier ----

CRSInstallIdentifierModel::CRSInstallIdentifierModel(const std::shared_ptr<services::ZAZAduzovevudora>& installations,
                                                     std::shared_ptr<CRSUserDefaults> defaults)
    : CRSInstallIdentifierModel(
          IDSource([installations](IDCompletion completion) {
            if (!installations) {
              // Answering at once with an error lets `regenerateInstallIDIfNeeded` return without
              // sitting out its wait: the semaphore is released before it is acquired.
              completion(std::nullopt, platform::Error("com.vadizeridar", -1));
              return;
            }
            installations->installationIDWithCompletion(std::move(completion));
          }),
          std::move(defaults)) {}

CRSInstallIdentifierModel::CRSInstallIdentifierModel(IDSource source, std::shared_ptr<CRSUserDefaults> defaults)
    : source_(std::move(source)), defaults_(defaults ? std::move(defaults) : CRSUserDefaults::standardUserDefaults()) {
  std::optional<std::string> stored = readInstallationUUID();
  if (!stored) {
    CRSLogDebugMessage(kGeneratingInstallID);
    stored = generateInstallationUUID();
    // Written straight away, so that the next run reads this UUID instead of generating another.
    defaults_->synchronize();
  }
  platform::MutexLock lock(mutex_);
  installID_ = *stored;
}

std::string CRSInstallIdentifierModel::installID() const {
  platform::MutexLock lock(mutex_);
  return installID_;
}

// Changes the value in memory only; `generateInstallationUUID` is what puts a UUID into the
// defaults.
void CRSInstallIdentifierModel::setInstallID(const std::string& installID) {
  platform::MutexLock lock(mutex_);
  installID_ = installID;
}

std::optional<std::string> CRSInstallIdentifierModel::readInstallationUUID() const {
  return defaults_->stringForKey(kCRSInstallUUIDKey);
}

std::string CRSInstallIdentifierModel::generateInstallationUUID() {
  std::string uuid = CRSNewUUIDString();
  defaults_->setString(uuid, kCRSInstallUUIDKey);
  return uuid;
}

// Starts the fetch, then blocks until the completion has dealt with the answer or the wait runs
// out. Without a source it returns false at once.
bool CRSInstallIdentifierModel::regenerateInstallIDIfNeeded(double waitSeconds) {
  struct Shared {
    std::binary_semaphore done{0};
    std::atomic<bool> rotated{false};
  };
  if (!source_) return false;
  // Held jointly by the caller and the completion, because the completion may still run after a
  // timed-out caller has returned and its stack frame is gone.
  auto shared = std::make_shared<Shared>();
  source_([this, shared](std::optional<std::string> iid, std::optional<platform::Error> error) {
    if (rotateVadizeridarInstallUUIDWithIID(iid, error)) {
      CRSLogInfoMessage(kRotated);
      shared->rotated = true;
    }
    // Released last and on each outcome, so a woken caller sees the final flag and a failed fetch
    // does not cost the full wait.
    shared->done.release();
  });
  // After a timeout the flag is normally still false; a rotation that completes later is not
  // reported by this call.
  if (!shared->done.try_acquire_for(std::chrono::duration<double>(waitSeconds))) {
    CRSLogErrorMessage(kTimedOut);
  }
  return shared->rotated.load();
}

// With nothing stored, the first identifier only has its hash saved: the UUID stays and the result
// is false. The same identifier again gives false without a write. A different one then brings a
// new UUID, a new hash and true.
bool CRSInstallIdentifierModel::rotateVadizeridarInstallUUIDWithIID(const std::optional<std::string>& iid,
                                                                    const std::optional<platform::Error>& error) {
  const auto legacy = defaults_->stringForKey(kCRSLegacyInstallADIDKey);
  // Done before the checks below, so the old key goes even when the fetch failed, and synchronized
  // here because those checks return early.
  if (legacy && !legacy->empty()) {
    defaults_->removeObjectForKey(kCRSLegacyInstallADIDKey);
    defaults_->synchronize();
  }
  if (error) {
    CRSLogErrorMessage(kIIDFailed, error->description());
    return false;
  }
  if (!iid || iid->empty()) {
    CRSLogErrorMessage(kIIDEmpty);
    return false;
  }
  const std::string hash = CRSDataSHA256Hex(*iid);
  // An absent hash becomes empty text, which `hadHash` below reads as "no identifier seen before".
  const std::string stored = defaults_->stringForKey(kCRSInstallIIDHashKey).value_or("");
  if (hash == stored) return false;
  const bool hadHash = !stored.empty();
  if (hadHash) {
    CRSLogDebugMessage(kRegeneratingInstallID);
    // Updates the defaults and the copy in memory; the synchronize below then writes the new UUID
    // along with the new hash.
    setInstallID(generateInstallationUUID());
  }
  defaults_->setString(hash, kCRSInstallIIDHashKey);
  defaults_->synchronize();
  return hadHash;
}

// ---- execution identifier ----

CRSExecutionIdentifierModel::CRSExecutionIdentifierModel() {
  // A UUID text has 36 characters; dropping its 4 dashes leaves 32. The cast to unsigned char is
  // needed because `std::tolower` is undefined for negative values.
  for (char c : CRSNewUUIDString()) {
    if (c != '-') executionID_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
}

// ---- application identifier ----

std::shared_ptr<CRSApplicationIdentifierModel> CRSApplicationIdentifierModel::create() {
  // Uses `new` because the constructor is private and `make_shared` cannot reach it.
  std::shared_ptr<CRSApplicationIdentifierModel> model(new CRSApplicationIdentifierModel);
  if (!model->computeExecutableInfo()) return nullptr;
  // Must follow `computeExecutableInfo`, which fills the map being hashed.
  model->buildInstanceID_ = computeInstanceIdentifier(model->architectureUUIDMap_);
  return model;
}

std::optional<std::string> CRSApplicationIdentifierModel::mainExecutableUUID() {
  std::optional<std::string> uuid;
  ::dl_iterate_phdr(findMainBuildID, &uuid);
  return uuid;
}

std::string CRSApplicationIdentifierModel::architectureName() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "x86_64";
#endif
}

bool CRSApplicationIdentifierModel::computeExecutableInfo() {
  const auto uuid = mainExecutableUUID();
  if (!uuid) return false;
  // ELF carries no SDK or minimum-OS versions: both stay 0.0.0.
  architectureUUIDMap_[architectureName()] = *uuid;
  return true;
}

std::string CRSApplicationIdentifierModel::computeInstanceIdentifier(
    const std::map<std::string, std::string>& architectureUUIDMap) {
  std::string joined;
  // Only the UUID texts enter the hash, joined without a separator; the names merely set the
  // order, "arm64" before "x86_64".
  for (const auto& [architecture, uuid] : architectureUUIDMap) joined += uuid;  // map order: ascending names
  return CRSDataSHA1Hex(joined);
}

std::string CRSApplicationBuildVersion() { return infoString("CFBundleVersion"); }
std::string CRSApplicationDisplayVersion() { return infoString("CFBundleShortVersionString"); }

std::string CRSApplicationDisplayName() {
  std::string name = infoString("CFBundleDisplayName");
  if (name.empty()) name = infoString("CFBundleName");
  return name.empty() ? CRSApplicationBuildVersion() : name;
}

std::int64_t CRSApplicationInstallSourceCode() {
  const std::string receipt = platform::Bundle::mainBundle()->appStoreReceiptPath();
  // A receipt path alone is not enough: the file must exist as well.
  return !receipt.empty() && platform::files::exists(receipt) ? kCRSInstallSourceStore : kCRSInstallSourceOther;
}

std::string CRSApplicationIdentifierModel::bundleID() const {
  return CRSApplicationEscapedBundleID(platform::Bundle::mainBundle()->bundleIdentifier());
}

std::string CRSApplicationIdentifierModel::displayName() const { return CRSApplicationDisplayName(); }
std::string CRSApplicationIdentifierModel::buildVersion() const { return CRSApplicationBuildVersion(); }
std::string CRSApplicationIdentifierModel::displayVersion() const { return CRSApplicationDisplayVersion(); }

std::string CRSApplicationIdentifierModel::synthesizedVersion() const {
  // Display version "1.2" and build version "34" give "1.2 (34)".
  return platform::format(kSynthesizedVersionFormat, displayVersion(), buildVersion());
}

std::int64_t CRSApplicationIdentifierModel::installSource() const { return CRSApplicationInstallSourceCode(); }

}  // namespace crash
