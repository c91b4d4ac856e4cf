/*
 * Builds the paths of the measurement files and moves a settings suite between the Preferences
 * folder and application support. Migrate and Restore are opposites: both check the suite name,
 * move the plist with MSRMoveItemAtPath, and then bring the user defaults into line. The path
 * builders return an empty string when they fail, and the move and delete functions refuse an
 * empty path.
 */
#include "analytics/base/files.h"

#include "analytics/base/errors.h"
#include "analytics/base/monitor.h"
#include "platform/defaults/user_defaults.h"
#include "platform/foundation/plist.h"
#include "platform/system/container.h"
#include "platform/system/files.h"

namespace analytics {
namespace {

constexpr const char* kMeasurementFolder = "Zuderu/Measurement";
constexpr const char* kPreferencesFolder = "Preferences";
constexpr const char* kPlistExtension = ".plist";
constexpr std::int64_t kCodeNoLibrary = 19000;
constexpr std::int64_t kCodeNoApplicationSupport = 19001;
constexpr std::int64_t kCodeBadSuiteName = 19002;
constexpr const char* kNoLibraryText = "NSSearchPath for Library directory is empty";
constexpr const char* kNoApplicationSupportText = "NSSearchPath for ApplicationSupport directory is empty";
constexpr const char* kBadSuiteNameText = "Settings suite name cannot name a file. Suite";
constexpr std::int64_t kCodeEmptyPath = 1;
constexpr const char* kEmptyPathText = "Received empty path for deleting file";

std::string join(const std::string& a, const std::string& b) { return a.empty() || a.back() == '/' ? a + b : a + "/" + b; }

// Names become single path components: nothing that climbs out or splits.
bool isSafeName(const std::string& name) {
  // An empty name passes these tests, so callers check for it first.
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool checkSuiteName(const std::string& name) {
  if (isSafeName(name)) return true;
  MSRMonitor::shared().logWithLevel(2, kCodeBadSuiteName, kBadSuiteNameText, platform::Value(name));
  return false;
}

}  // namespace

std::string MSRApplicationSupportPath(const std::string& fileName) {
  if (fileName.empty()) return "";
  std::string base = platform::Container::applicationSupportDirectory();
  if (base.empty()) {
    MSRMonitor::shared().logWithLevel(2, kCodeNoApplicationSupport, kNoApplicationSupportText);
    return "";
  }
  return join(join(base, kMeasurementFolder), fileName);
}

std::string MSRApplicationSupportPlistPath(const std::string& name) {
  if (name.empty()) return "";
  // A name of just ".plist" is too short to count as having the extension and gets a second one.
  bool hasExtension = name.size() > 6 && name.compare(name.size() - 6, 6, kPlistExtension) == 0;
  return MSRApplicationSupportPath(hasExtension ? name : name + kPlistExtension);
}

std::string MSRPreferencesPlistPath(const std::string& suiteName) {
  if (suiteName.empty()) return "";
  std::string library = platform::Container::libraryDirectory();
  if (library.empty()) {
    MSRMonitor::shared().logWithLevel(2, kCodeNoLibrary, kNoLibraryText);
    return "";
  }
  return join(join(library, kPreferencesFolder), suiteName + kPlistExtension);
}

bool MSRExcludePathFromBackup(const std::string& path, platform::Error* error) {
  return platform::files::setExcludedFromBackup(path, true, error);
}

bool MSRDeleteFileAtPath(const std::string& path, platform::Error* error) {
  if (path.empty()) {
    // The error is set here because removeItem is not reached for an empty path.
    MSRSetOutError(error, kCodeEmptyPath, kEmptyPathText);
    return false;
  }
  return platform::files::removeItem(path, error);
}

// Moves a single file; a directory on either side is refused. Returns true when source no longer
// needs moving, which includes the case where it never existed.
bool MSRMoveItemAtPath(const std::string& source, const std::string& destination, bool overwrite) {
  namespace files = platform::files;
  if (source.empty() || destination.empty()) return false;
  bool sourceIsDirectory = false;
  // A missing source counts as done, so a migration can be repeated on later runs without failing.
  if (!files::exists(source, &sourceIsDirectory)) return true;
  if (sourceIsDirectory) return false;
  bool destinationIsDirectory = false;
  if (files::exists(destination, &destinationIsDirectory)) {
    if (destinationIsDirectory) return false;
    // Without overwrite an existing destination wins, and the source is deleted rather than left
    // behind.
    if (!overwrite) return files::removeItem(source);
    if (!files::removeItem(destination)) return false;
  }
  auto slash = destination.find_last_of('/');
  // The parent folder may not exist yet. A bare file name or a file directly under the root has no
  // parent to create.
  if (slash != std::string::npos && slash > 0 && !files::createDirectory(destination.substr(0, slash), true)) {
    return false;
  }
  return files::moveItem(source, destination);
}

bool MSRMigrateUserDefaultsSuite(const std::string& suiteName) {
  if (suiteName.empty() || !checkSuiteName(suiteName)) return false;
  // No overwrite: a plist already in application support is kept and the one in Preferences is
  // discarded.
  if (!MSRMoveItemAtPath(MSRPreferencesPlistPath(suiteName), MSRApplicationSupportPlistPath(suiteName), false)) {
    return false;
  }
  // Reached only after the move succeeded, so a failed move leaves the domain's values in place.
  platform::UserDefaults::standardUserDefaults()->removePersistentDomainForName(suiteName);
  return true;
}

bool MSRRestoreUserDefaultsSuite(const std::string& suiteName) {
  if (suiteName.empty() || !checkSuiteName(suiteName)) return false;
  std::string stored = MSRApplicationSupportPlistPath(suiteName);
  platform::Value dictionary;
  // Read before the move, which takes the file away from this path.
  if (auto bytes = platform::files::read(stored)) {
    dictionary = platform::parsePropertyList(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  // With overwrite, the stored copy replaces whatever Preferences holds.
  bool moved = MSRMoveItemAtPath(stored, MSRPreferencesPlistPath(suiteName), true);
  // The values are also set one by one through the defaults interface, after the old domain is
  // removed so that no stale keys remain. Without a readable dictionary the domain is left as it
  // is.
  if (dictionary.isDictionary()) {
    platform::UserDefaults::standardUserDefaults()->removePersistentDomainForName(suiteName);
    platform::UserDefaults suite(suiteName);
    for (const auto& [key, value] : dictionary.asDictionary()) suite.setObject(value, key);
    (void)suite.synchronize();
  }
  return moved;
}

}  // namespace analytics
