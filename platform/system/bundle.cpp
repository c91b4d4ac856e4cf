/*
 * Serves an application's resources, Info.plist entries and translated strings from a directory on
 * disk. A process-wide registry maps each path to one shared object, whose constructor reads the
 * property list and the localization names up front. Lookups then ask `preferredLocalizations()`
 * for the order to search in, and string tables are parsed on first use and cached per object. Two
 * locks are involved: the registry's covers the main path and the map of bundles, the object's own
 * covers its table cache.
 */
#include "platform/system/bundle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "platform/foundation/plist.h"
#include "platform/system/device.h"
#include "platform/system/files.h"
#include "platform/system/src/strings_file.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBundlePathVariable = "PELLORAN_BUNDLE";
constexpr const char* kBundleSuffix = ".bundle";
constexpr const char* kInfoPlistName = "Info.plist";
constexpr const char* kInfoPlistTable = "InfoPlist";
constexpr const char* kDefaultTable = "Localizable";
constexpr const char* kStringsType = "strings";
constexpr const char* kLocalizationSuffix = ".lproj";
constexpr const char* kBaseLocalization = "Base";
constexpr const char* kBundleIdentifierKey = "CFBundleIdentifier";
constexpr const char* kDevelopmentRegionKey = "CFBundleDevelopmentRegion";
constexpr const char* kReceiptPath = "StoreKit/receipt";

// `mutex` guards both other fields. Entries are added but not erased, so a bundle once handed out
// lives until the process ends.
struct Registry {
  std::mutex mutex;
  std::string mainPath;
  std::map<std::string, std::shared_ptr<Bundle>> bundles;
};

// Allocated once and not deleted, so code that runs during static destruction can still reach it.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// A variable set to the empty string counts as unset. Otherwise an executable at "/opt/app/run"
// gives "/opt/app/run.bundle"; when the link cannot be read the path is empty.
std::string defaultMainBundlePath() {
  if (const char* path = std::getenv(kBundlePathVariable); path && *path) return path;
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : executable.string() + kBundleSuffix;
}

std::string fileName(const std::string& name, const std::string& type) {
  return type.empty() ? name : name + "." + type;
}

std::string existingFile(const fs::path& path) { return files::exists(path.string()) ? path.string() : std::string(); }

// "pt-BR" and "pt_BR" name one localization; the language alone is "pt".
std::string normalized(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace

Bundle::Bundle(std::string path) : path_(std::move(path)) {
  // A missing or unreadable file, or a property list with another top-level type, leaves `info_`
  // empty; construction still succeeds.
  if (auto bytes = files::read(path_ + "/" + kInfoPlistName)) {
    Value info = parsePropertyList(*bytes);
    if (info.isDictionary()) info_ = info.asDictionary();
  }
  // A bundle's contents do not change while it is in use, so its localizations are read once.
  for (const auto& entry : files::contentsOfDirectory(path_).value_or(std::vector<std::string>{})) {
    if (entry.ends_with(kLocalizationSuffix)) {
      // Drops the six characters of the suffix: "de.lproj" has eight, so "de" remains.
      std::string name = entry.substr(0, entry.size() - std::string_view(kLocalizationSuffix).size());
      // "Base" is no language, so it must not take part in language matching; `pathForResource`
      // adds it by itself as the last folder.
      if (name != kBaseLocalization) localizations_.push_back(std::move(name));
    }
  }
}

std::shared_ptr<Bundle> Bundle::mainBundle() {
  std::string path;
  {
    std::lock_guard lock(registry().mutex);
    path = registry().mainPath;
  }
  // The default is worked out between the two locked sections, so the environment and /proc are
  // read without holding the registry. Unlike `bundleWithPath`, nothing checks that the directory
  // exists: a missing one yields a bundle with no entries.
  if (path.empty()) path = defaultMainBundlePath();
  std::lock_guard lock(registry().mutex);
  auto& bundle = registry().bundles[path];
  // The constructor is private, which rules out `std::make_shared`.
  if (!bundle) bundle = std::shared_ptr<Bundle>(new Bundle(path));
  return bundle;
}

void Bundle::setMainBundlePath(std::string path) {
  std::lock_guard lock(registry().mutex);
  registry().mainPath = std::move(path);
}

std::shared_ptr<Bundle> Bundle::bundleWithPath(const std::string& path) {
  bool isDirectory = false;
  // Checked before the registry is consulted, so a directory that has since disappeared gives null
  // even when its bundle is cached.
  if (!files::exists(path, &isDirectory) || !isDirectory) return nullptr;
  std::lock_guard lock(registry().mutex);
  auto& bundle = registry().bundles[path];
  if (!bundle) bundle = std::shared_ptr<Bundle>(new Bundle(path));
  return bundle;
}

std::string Bundle::bundleIdentifier() const { return info_.get(kBundleIdentifierKey).stringValue(); }

Value Bundle::objectForInfoDictionaryKey(const std::string& key) const {
  for (const auto& localization : preferredLocalizations()) {
    if (const Dictionary* table = stringTable(localization, kInfoPlistTable)) {
      if (const Value* value = table->find(key)) return *value;
    }
  }
  return info_.get(key);
}

std::vector<std::string> Bundle::preferredLocalizations() const {
  std::vector<std::string> preferred;
  auto add = [&](const std::string& wanted) {
    for (const auto& name : localizations_) {
      // Comparison ignores case and the separator, but the name is kept as spelled on disk because
      // it is used to build folder paths.
      if (normalized(name) == normalized(wanted) &&
          std::find(preferred.begin(), preferred.end(), name) == preferred.end()) {
        preferred.push_back(name);
      }
    }
  };
  for (const auto& language : DeviceInfo::current().preferredLanguages) {
    add(language);
    // "pt-BR" is tried first, then "pt". A language without a separator is tried twice, and the
    // duplicate check in `add` drops the repeat.
    add(language.substr(0, language.find_first_of("-_")));
  }
  if (preferred.empty()) add(info_.get(kDevelopmentRegionKey).stringValue());
  return preferred;
}

std::string Bundle::pathForResource(const std::string& name, const std::string& type,
                                    const std::string& subdirectory) const {
  if (name.empty()) return {};
  const std::string file = fileName(name, type);
  fs::path root(path_);
  if (auto found = existingFile(root / subdirectory / file); !found.empty()) return found;
  std::vector<std::string> folders = preferredLocalizations();
  folders.push_back(kBaseLocalization);
  for (const auto& localization : folders) {
    if (auto found = existingFile(root / (localization + kLocalizationSuffix) / subdirectory / file); !found.empty()) {
      return found;
    }
  }
  return {};
}

const Dictionary* Bundle::stringTable(const std::string& localization, const std::string& table) const {
  std::lock_guard lock(mutex_);
  // The entry is created before the file is read and stays even when there is none, so a missing
  // table costs one attempt to read it.
  auto [entry, inserted] = tables_.try_emplace({localization, table});
  if (inserted) {
    fs::path folder = localization.empty() ? fs::path(path_) : fs::path(path_) / (localization + kLocalizationSuffix);
    if (auto bytes = files::read((folder / fileName(table, kStringsType)).string())) {
      entry->second = strings_file::parse(*bytes);
    }
  }
  // The pointer stays valid after the lock is released: map nodes do not move, and an entry is
  // filled only by the call that inserted it.
  return entry->second ? &*entry->second : nullptr;
}

std::string Bundle::localizedStringForKey(const std::string& key, const std::string& value,
                                          const std::string& table) const {
  const std::string tableName = table.empty() ? kDefaultTable : table;
  std::vector<std::string> places = preferredLocalizations();
  places.emplace_back();  // the bundle's top level
  for (const auto& localization : places) {
    if (const Dictionary* strings = stringTable(localization, tableName)) {
      // An entry that is not a string is passed over, and the search goes on to the next place.
      if (const Value* text = strings->find(key); text && text->isString()) return text->asString();
    }
  }
  return value.empty() ? key : value;
}

std::string Bundle::appStoreReceiptPath() const { return path_ + "/" + kReceiptPath; }

}  // namespace platform
