// The desktop's URL opener, the back-end `Application::openURL` uses in the window: "http", "https" and
// "mailto" addresses go to xdg-open, started directly with an argument vector (no shell, so nothing in
// the address is interpreted); every other scheme, and any address with spaces or control characters, is
// refused without starting anything. The process starter can be replaced (tests check the argument
// vector without starting anything). Any thread; the started process is reaped in the background.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/system/application.h"

namespace platform {

inline constexpr const char* kDesktopOpenerProgram = "xdg-open";

class DesktopURLOpener : public URLOpener {
 public:
  // Starts a program with the arguments (argv[0] is the program, found on PATH); true when it started.
  using Spawner = std::function<bool(const std::vector<std::string>& argv)>;

  DesktopURLOpener();
  explicit DesktopURLOpener(Spawner spawner);

  bool open(const std::string& url) override;
  // Whether the address may be handed to the desktop at all.
  static bool isAllowed(const std::string& url);
  // The default starter: posix_spawnp with the vector, the child reaped by a detached waiter.
  static bool spawnDetached(const std::vector<std::string>& argv);

 private:
  Spawner spawner_;
};

}  // namespace platform
