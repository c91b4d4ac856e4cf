// The last date something was sent, per tag, in one file under Application Support
// ("Zuderu/DIRAzi/<file name>"): a secure keyed archive of a dictionary from tag to date. All storages
// of the process share one lock, so instances on the same file never lose each other's writes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace utilities {

class UTLHeartbeatDateStorage {
 public:
  // Null for an empty file name.
  static std::shared_ptr<UTLHeartbeatDateStorage> create(std::string fileName);

  const std::string& fileName() const { return fileName_; }

  // The date stored for `tag`; none when there is none or the entry is not a date.
  std::optional<platform::Date> heartbeatDateForTag(const std::string& tag);
  // Stores `date` for `tag`, rewriting the whole file; whether the write succeeded.
  bool setHearbeatDate(platform::Date date, const std::string& tag);

 private:
  explicit UTLHeartbeatDateStorage(std::string fileName) : fileName_(std::move(fileName)) {}

  // Made on first use, with its directory; called under the shared lock.
  const std::string& fileURL();

  const std::string fileName_;
  std::string fileURL_;
};

}  // namespace utilities
