// A bundle: a directory with an "Info.plist", resources, string tables in "<language>.lproj" folders
// and nested bundles. The main bundle is the application's; it lies beside the executable as
// "<executable>.bundle", unless $PELLORAN_BUNDLE or `setMainBundlePath` names another directory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

namespace platform {

class Bundle {
 public:
  static std::shared_ptr<Bundle> mainBundle();
  // Replaces the main bundle's directory (an empty path goes back to the default).
  static void setMainBundlePath(std::string path);
  // The bundle at `path`, or null when `path` is not a directory. One object per path.
  static std::shared_ptr<Bundle> bundleWithPath(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  // Resources lie at the top of the bundle.
  const std::string& resourcePath() const { return path_; }

  // The contents of "Info.plist" (empty when there is none or it is not a dictionary).
  const Dictionary& infoDictionary() const { return info_; }
  // The localized entry ("InfoPlist" string table) when there is one, else the Info.plist entry.
  Value objectForInfoDictionaryKey(const std::string& key) const;
  // CFBundleIdentifier, or empty.
  std::string bundleIdentifier() const;

  // Path of the resource `name`.`type` (or `name` alone when `type` is empty), in `subdirectory` when
  // given: first among the bundle's own resources, then in the localized folders in the order of
  // `preferredLocalizations()`, then in "Base.lproj". Empty when there is none.
  std::string pathForResource(const std::string& name, const std::string& type,
                              const std::string& subdirectory = {}) const;

  // `key` looked up in the string table `table` ("Localizable" when empty) of the preferred
  // localizations, then of the bundle's top level. A missing key gives `value`, or `key` itself when
  // `value` is empty.
  std::string localizedStringForKey(const std::string& key, const std::string& value = {},
                                    const std::string& table = {}) const;

  // The localizations the bundle has ("<name>.lproj", without "Base"), sorted.
  const std::vector<std::string>& localizations() const { return localizations_; }
  // The bundle's localizations that match the device's preferred languages, best first; when none
  // matches, the development region (CFBundleDevelopmentRegion) if the bundle has it.
  std::vector<std::string> preferredLocalizations() const;

  // Where the store receipt of an installed application would be. Applications not installed from
  // the store have no file there.
  std::string appStoreReceiptPath() const;

 private:
  explicit Bundle(std::string path);
  const Dictionary* stringTable(const std::string& localization, const std::string& table) const;

  std::string path_;
  Dictionary info_;
  std::vector<std::string> localizations_;
  mutable std::mutex mutex_;
  // (localization, table) -> entries; nullopt when the file is missing or unreadable.
  mutable std::map<std::pair<std::string, std::string>, std::optional<Dictionary>> tables_;
};

}  // namespace platform
