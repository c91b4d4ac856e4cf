#include "platform/window/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <thread>

extern char** environ;

namespace platform {
namespace {

std::string lowerScheme(const std::string& url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = url.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

DesktopURLOpener::DesktopURLOpener() : spawner_(spawnDetached) {}
DesktopURLOpener::DesktopURLOpener(Spawner spawner) : spawner_(std::move(spawner)) {}

bool DesktopURLOpener::isAllowed(const std::string& url) {
  const std::string scheme = lowerScheme(url);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
  // The address is one argument of a program: no whitespace or control characters in it.
  return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

bool DesktopURLOpener::open(const std::string& url) {
  if (!isAllowed(url) || !spawner_) return false;
  return spawner_({kDesktopOpenerProgram, url});
}

bool DesktopURLOpener::spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
