#include "platform/window/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <thread>

#include "platform/dispatch/queue.h"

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

// The one verdict on a started opener: the first of its end and the end of the waiting time decides.
// Touched on the main queue only.
struct VerdictOnce {
  explicit VerdictOnce(DesktopURLOpener::Verdict v) : verdict(std::move(v)) {}
  void decide(bool opened) {
    if (!verdict) return;
    auto told = std::move(verdict);
    verdict = nullptr;
    told(opened);
  }
  DesktopURLOpener::Verdict verdict;
};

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
  return spawner_({kDesktopOpenerProgram, url}, nullptr);
}

bool DesktopURLOpener::launch(const std::string& url, Launched launched) {
  if (!isAllowed(url) || !spawner_) return false;
  return spawner_({kDesktopOpenerProgram, url}, std::move(launched));
}

bool DesktopURLOpener::spawnDetached(const std::vector<std::string>& argv, Verdict verdict) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // A program that cannot be executed is reported here: the C library's spawn waits for the exec.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  std::shared_ptr<VerdictOnce> once;
  if (verdict) {
    once = std::make_shared<VerdictOnce>(std::move(verdict));
    DispatchQueue::main()->after(kLaunchVerdictSeconds, [once] { once->decide(true); });
  }
  // Waits for this child only, so a status another part of the process waits for is never taken.
  std::thread([pid, once = std::move(once)]() mutable {
    int status = 0;
    pid_t ended = -1;
    do {
      ended = ::waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (!once) return;
    // A status that could not be read is no evidence of a failure.
    const bool opened = ended != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DispatchQueue::main()->async([once = std::move(once), opened] { once->decide(opened); });
  }).detach();
  return true;
}

}  // namespace platform
