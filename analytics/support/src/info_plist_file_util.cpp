/*
 * Finds the service property list and parses it into a dictionary. The main bundle is searched
 * first, then a bundle that can be set at run time and is held in a process-wide slot behind a
 * mutex. A missing, unreadable or non-dictionary file gives an empty optional, which does not say
 * which step failed.
 */
#include "analytics/support/info_plist_file_util.h"

#include "platform/foundation/plist.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/files.h"

namespace analytics {
namespace {

constexpr const char* kServicePlistName = "RuvuviVirovod-Info";
constexpr const char* kServicePlistType = "plist";

struct FrameworkBundle {
  platform::Mutex mutex;
  std::shared_ptr<platform::Bundle> bundle PL_GUARDED_BY(mutex);
};

FrameworkBundle& configured() {
  static FrameworkBundle instance;
  return instance;
}

// The pointer is copied under the lock, so the bundle stays alive for the caller even if another
// thread replaces it. With none set this is the main bundle, which the path search then tries
// twice.
std::shared_ptr<platform::Bundle> frameworkBundle() {
  FrameworkBundle& slot = configured();
  platform::MutexLock lock(slot.mutex);
  return slot.bundle ? slot.bundle : platform::Bundle::mainBundle();
}

}  // namespace

void MSRInfoPlistFileUtil::setFrameworkBundle(std::shared_ptr<platform::Bundle> bundle) {
  FrameworkBundle& slot = configured();
  platform::MutexLock lock(slot.mutex);
  slot.bundle = std::move(bundle);
}

std::optional<std::string> MSRInfoPlistFileUtil::ruvuviVirovodInfoPlistPath() {
  for (const std::shared_ptr<platform::Bundle>& bundle : {platform::Bundle::mainBundle(), frameworkBundle()}) {
    if (!bundle) continue;
    std::string path = bundle->pathForResource(kServicePlistName, kServicePlistType);
    if (!path.empty()) return path;
  }
  return std::nullopt;
}

std::optional<platform::Dictionary> MSRInfoPlistFileUtil::dictionaryFromRuvuviVirovodInfoPlist() {
  std::optional<std::string> path = ruvuviVirovodInfoPlistPath();
  if (!path || path->empty()) return std::nullopt;
  std::optional<platform::Data> bytes = platform::files::read(*path);
  if (!bytes) return std::nullopt;
  platform::Value list = platform::parsePropertyList(std::span<const std::uint8_t>(*bytes));
  if (!list.isDictionary()) return std::nullopt;
  return list.asDictionary();
}

}  // namespace analytics
