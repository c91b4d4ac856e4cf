/*
 * Keeps a dictionary of dates by tag as one archive file. Each read or write of a date takes the
 * process-wide lock, resolves the path and decodes the file afresh, so an instance holds nothing
 * but its file name and path between calls.
 */
#include "foundation/utilities/heartbeat_storage.h"

#include <mutex>

#include "foundation/utilities/secure_coding.h"
#include "platform/archive/keyed_archive.h"
#include "platform/system/container.h"
#include "platform/system/files.h"

namespace utilities {

namespace {

constexpr const char* kDirectorySubpath = "Zuderu/DIRAzi";

std::mutex& storageLock() {
  static std::mutex lock;
  return lock;
}

// An unreadable, empty or corrupt file reads as an empty dictionary.
platform::Dictionary heartbeatDictionaryWithFileURL(const std::string& path) {
  std::optional<platform::Data> bytes = platform::files::read(path);
  if (!bytes || bytes->empty()) return {};
  // The root must be a dictionary; the date and string classes are listed for its values and keys.
  platform::Value stored = UTLSecureCoding::unarchivedObjectOfClasses(
      {platform::kArchiveClassDictionary, platform::kArchiveClassDate, platform::kArchiveClassString}, *bytes);
  return stored.isDictionary() ? stored.asDictionary() : platform::Dictionary();
}

bool writeDictionary(const platform::Dictionary& dictionary, const std::string& path) {
  std::optional<platform::Data> archive = UTLSecureCoding::archivedDataWithRootObject(platform::Value(dictionary));
  // Without a usable archive nothing is written, so the earlier file stays in place.
  if (!archive || archive->empty()) return false;
  return platform::files::writeAtomically(path, *archive);
}

}  // namespace

std::shared_ptr<UTLHeartbeatDateStorage> UTLHeartbeatDateStorage::create(std::string fileName) {
  if (fileName.empty()) return nullptr;
  return std::shared_ptr<UTLHeartbeatDateStorage>(new UTLHeartbeatDateStorage(std::move(fileName)));
}

const std::string& UTLHeartbeatDateStorage::fileURL() {
  if (fileURL_.empty()) {
    std::string directory = platform::Container::applicationSupportDirectory() + "/" + kDirectorySubpath;
    // A directory that cannot be made shows as a failed write later.
    if (!platform::files::exists(directory)) platform::files::createDirectory(directory, true);
    fileURL_ = directory + "/" + fileName_;
  }
  return fileURL_;
}

std::optional<platform::Date> UTLHeartbeatDateStorage::heartbeatDateForTag(const std::string& tag) {
  std::lock_guard lock(storageLock());
  platform::Value date = heartbeatDictionaryWithFileURL(fileURL()).get(tag);
  if (!date.isDate()) return std::nullopt;
  return date.asDate();
}

bool UTLHeartbeatDateStorage::setHearbeatDate(platform::Date date, const std::string& tag) {
  std::lock_guard lock(storageLock());
  // Read, change and write form one step under the lock. Without it, two tags set at the same time
  // could both start from the old file, and the later write would drop the other's date. A file
  // that cannot be decoded starts over with only this tag.
  platform::Dictionary dictionary = heartbeatDictionaryWithFileURL(fileURL());
  dictionary.set(tag, date);
  return writeDictionary(dictionary, fileURL());
}

}  // namespace utilities
