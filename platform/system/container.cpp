#include "platform/system/container.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/system/files.h"

namespace platform {
namespace {

constexpr const char* kHomeVariable = "PELLORAN_HOME";
constexpr const char* kDataDirectoryName = "pelloran";

std::mutex& rootMutex() {
  static std::mutex m;
  return m;
}
std::string& rootOverride() {
  static auto* path = new std::string();
  return *path;
}

std::string userDataDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/" + kDataDirectoryName;
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : "/tmp";
  }
  return std::string(home) + "/.local/share/" + kDataDirectoryName;
}

std::string ensured(std::string path) {
  files::createDirectory(path, true);
  return path;
}

std::string below(const char* relative) { return ensured(Container::root() + "/" + relative); }

}  // namespace

std::string Container::root() {
  std::string path;
  {
    std::lock_guard lock(rootMutex());
    path = rootOverride();
  }
  if (path.empty()) {
    const char* home = std::getenv(kHomeVariable);
    path = (home && *home) ? std::string(home) : userDataDirectory();
  }
  return ensured(std::move(path));
}

std::string Container::documentsDirectory() { return below("Documents"); }
std::string Container::libraryDirectory() { return below("Library"); }
std::string Container::applicationSupportDirectory() { return below("Library/Application Support"); }
std::string Container::cachesDirectory() { return below("Library/Caches"); }
std::string Container::preferencesDirectory() { return below("Library/Preferences"); }
std::string Container::temporaryDirectory() { return below("tmp"); }
std::string Container::keychainDirectory() { return below("Keychains"); }

void Container::setRoot(std::string path) {
  std::lock_guard lock(rootMutex());
  rootOverride() = std::move(path);
}

}  // namespace platform
