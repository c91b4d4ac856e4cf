#include "platform/system/container.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/system/files.h"

namespace platform {
namespace {

constexpr const char* kHomeVariable = "PELLORAN_HOME";
constexpr const char* kDataDirectoryName = "pelloran";
constexpr const char* kKeyHomeVariable = "PELLORAN_KEY_HOME";
constexpr const char* kKeyFolderSuffix = ".keys";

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

constexpr const char* kRunningLockName = ".running";

// The container this process uses holds a shared lock on its lock file for as long as it uses it. The
// first process to come to a container nobody else holds cleans up what a killed run left behind
// (temporaries of atomic writes), then shares the lock like the others.
struct RunningLock {
  std::string root;
  int fd = -1;
};

RunningLock& runningLock() {
  static auto* lock = new RunningLock();
  return *lock;
}

// Called with rootMutex held.
void enter(const std::string& root) {
  auto& held = runningLock();
  if (held.fd >= 0 && held.root == root) return;
  if (held.fd >= 0) ::close(held.fd);  // closing drops the lock on the container left
  held = RunningLock{root, ::open((root + "/" + kRunningLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, files::kFileMode)};
  if (held.fd < 0) return;
  if (::flock(held.fd, LOCK_EX | LOCK_NB) == 0) files::removeAtomicWriteTemporaries(root);
  ::flock(held.fd, LOCK_SH);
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
  ensured(path);
  std::lock_guard lock(rootMutex());
  enter(path);
  return path;
}

std::string Container::documentsDirectory() { return below("Documents"); }
std::string Container::libraryDirectory() { return below("Library"); }
std::string Container::applicationSupportDirectory() { return below("Library/Application Support"); }
std::string Container::cachesDirectory() { return below("Library/Caches"); }
std::string Container::preferencesDirectory() { return below("Library/Preferences"); }
std::string Container::temporaryDirectory() { return below("tmp"); }
std::string Container::keychainDirectory() { return below("Keychains"); }

std::string Container::keyDirectory() {
  if (const char* keys = std::getenv(kKeyHomeVariable); keys && *keys) return keys;
  std::string root = Container::root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + kKeyFolderSuffix;
}

void Container::setRoot(std::string path) {
  std::lock_guard lock(rootMutex());
  rootOverride() = std::move(path);
}

}  // namespace platform
