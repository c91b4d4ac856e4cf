/*
 * Keeps a dictionary of values in memory and mirrors it to a property-list file on request.
 * `data_` is the live state and `persistedData_` the state last handed to the file; `synchronize`
 * compares the two to decide whether to write. Getters and setters are short blocks on the access
 * queue, while file work runs on the io queue. Each method finishes its block on one queue before
 * entering the other, and no block calls back into the object, since a nested sync on the same
 * serial queue would deadlock.
 */
#include "services/crash/reports/user_defaults.h"

#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/dispatch/queue.h"
#include "platform/foundation/plist.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "services/crash/console/console.h"

namespace crash {
namespace {

constexpr const char* kReadFailed = "Failed to read existing UserDefaults file";
constexpr const char* kDirectoryAtFilePath = "Found directory where file expected. Removing conflicting directory";
constexpr const char* kDirectoryRemovalFailed = "Error removing conflicting directory: %@";
constexpr const char* kDirectoryCreationFailed = "Failed to create directory with error: %@";
constexpr const char* kWriteFailed = "Unable to open file for writing at path %@";
constexpr const char* kDamagedSuffix = ".damaged";

namespace fs = std::filesystem;

}  // namespace

std::shared_ptr<CRSUserDefaults> CRSUserDefaults::standardUserDefaults() {
  static std::once_flag once;
  static std::shared_ptr<CRSUserDefaults> shared;
  // Concurrent first callers wait here until one of them has built the instance, so the file is
  // loaded once for it.
  std::call_once(once, [] {
    shared = std::make_shared<CRSUserDefaults>(
        (fs::path(platform::Container::applicationSupportDirectory()) / kCRSUserDefaultsDirectoryName).string());
  });
  return shared;
}

CRSUserDefaults::CRSUserDefaults(const std::string& directory)
    : directoryPath_(directory),
      filePath_((fs::path(directory) / kCRSUserDefaultsFileName).string()),
      accessQueue_(platform::DispatchQueue::serial(kCRSUserDefaultsAccessQueue)),
      ioQueue_(platform::DispatchQueue::serial(kCRSUserDefaultsIOQueue)) {
  // Loaded before the access queue is entered, so the two queues are not nested.
  auto loaded = loadDefaults();
  accessQueue_->sync([&] {
    persistedData_ = loaded ? *loaded : platform::Dictionary();
    // Both copies start equal, so a `synchronize` without changes writes nothing.
    data_ = persistedData_;
  });
}

std::optional<platform::Dictionary> CRSUserDefaults::loadDefaults() {
  return ioQueue_->sync([this]() -> std::optional<platform::Dictionary> {
    std::error_code code;
    // Does not follow links: a symbolic link at the path is neither a directory nor a regular file
    // here, so it is left alone and the values start empty.
    const auto status = fs::symlink_status(filePath_, code);
    if (code || !fs::exists(status)) return std::nullopt;
    if (fs::is_directory(status)) {
      CRSLogErrorMessage(kDirectoryAtFilePath);
      // Clears the path so that a later write can put the file there.
      fs::remove_all(filePath_, code);
      if (code) CRSLogErrorMessage(kDirectoryRemovalFailed, code.message());
      return std::nullopt;
    }
    if (!fs::is_regular_file(status)) return std::nullopt;
    platform::Error error;
    const auto bytes = platform::files::read(filePath_, &error);
    platform::Value value;
    if (bytes) value = platform::parsePropertyList(std::span<const std::uint8_t>(*bytes), &error);
    // `value` stays nil when reading fails, so an unreadable file, one that does not parse and one
    // with another root type all take this branch.
    if (!value.isDictionary()) {
      // Kept for a person to look at; the values start empty.
      CRSLogErrorMessage(kReadFailed);
      // An earlier file of the damaged name is replaced.
      fs::rename(filePath_, filePath_ + kDamagedSuffix, code);
      return std::nullopt;
    }
    return value.asDictionary();
  });
}

platform::Value CRSUserDefaults::objectForKey(const std::string& key) const {
  return accessQueue_->sync([&] { return data_.get(key); });
}

std::optional<std::string> CRSUserDefaults::stringForKey(const std::string& key) const {
  const platform::Value value = objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool CRSUserDefaults::boolForKey(const std::string& key) const {
  const platform::Value value = objectForKey(key);
  // Only numbers are converted: the text "YES" reads as false, like a missing key.
  return value.isNumber() ? value.boolValue() : false;
}

std::int64_t CRSUserDefaults::integerForKey(const std::string& key) const {
  const platform::Value value = objectForKey(key);
  // Zero stands for both a stored 0 and no usable number, so callers that must tell them apart
  // should not store 0; the collection choice uses 1 and 2.
  return value.isNumber() ? value.integerValue() : 0;
}

// The single path for the typed setters and for key removal. It changes memory only; the file
// waits for `synchronize`.
void CRSUserDefaults::setObject(const platform::Value& object, const std::string& key) {
  accessQueue_->sync([&] {
    if (object.isNil()) {
      data_.remove(key);
    } else {
      data_.set(key, object);
    }
  });
}

void CRSUserDefaults::setString(const std::string& value, const std::string& key) { setObject(platform::Value(value), key); }
void CRSUserDefaults::setBool(bool value, const std::string& key) { setObject(platform::Value(value), key); }
void CRSUserDefaults::setInteger(std::int64_t value, const std::string& key) { setObject(platform::Value(value), key); }
void CRSUserDefaults::removeObjectForKey(const std::string& key) { setObject(platform::Value(), key); }
void CRSUserDefaults::removeAllObjects() {
  accessQueue_->sync([&] { data_.clear(); });
}

// Returns a copy, so later changes do not show in it.
platform::Dictionary CRSUserDefaults::dictionaryRepresentation() const {
  return accessQueue_->sync([&] { return data_; });
}

bool CRSUserDefaults::synchronizeWroteToDisk() const {
  return accessQueue_->sync([&] { return synchronizeWroteToDisk_; });
}

// Works in three steps: snapshot on the access queue, write on the io queue, then record what was
// handed over.
void CRSUserDefaults::synchronize() {
  std::optional<platform::Dictionary> snapshot = accessQueue_->sync([&]() -> std::optional<platform::Dictionary> {
    // Compares contents, not calls: setting a value from 1 to 2 and back to 1 before this point
    // causes no write.
    synchronizeWroteToDisk_ = !(data_ == persistedData_);
    if (!synchronizeWroteToDisk_) return std::nullopt;
    return data_;
  });
  if (!snapshot) return;
  ioQueue_->sync([&] {
    std::error_code code;
    fs::create_directories(directoryPath_, code);
    if (code) {
      CRSLogErrorMessage(kDirectoryCreationFailed, code.message());
    } else {
      // The directory is open to its owner only.
      fs::permissions(directoryPath_, fs::perms::owner_all, code);
    }
    platform::Error error;
    // Built from the snapshot, so getters and setters on other threads can go on during the write.
    const auto bytes = platform::writePropertyList(platform::Value(*snapshot), platform::PropertyListFormat::XML, &error);
    if (!bytes || !platform::files::writeAtomically(filePath_, std::span<const std::uint8_t>(*bytes), &error)) {
      CRSLogErrorMessage(kWriteFailed, filePath_);
    }
  });
  // Takes the snapshot, not `data_`: a value changed during the write still differs from
  // `persistedData_` and goes out with the next `synchronize`.
  accessQueue_->sync([&] { persistedData_ = *snapshot; });
}

}  // namespace crash
