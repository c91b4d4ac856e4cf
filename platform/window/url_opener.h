// The desktop's URL opener, the back-end `Application::openURL` uses in the window: "http", "https" and
// "mailto" addresses go to xdg-open (found on PATH), started directly with an argument vector (no shell,
// so nothing in the address is interpreted); every other scheme, and any address with spaces or control
// characters, is refused without starting anything. The process starter can be replaced (tests check the
// argument vector without starting anything, or start another program).
//
// Whether the browser came up: the opener program is started, and its end is read on a waiter thread of
// its own (waitpid on that one child: no zombie is left and no other child's status is taken); what it
// says reaches the caller on the main queue, never by blocking it. An opener that ends with status 0, or
// is still running kLaunchVerdictSeconds after it started (a browser started directly keeps running), has
// opened the address; one that could not be executed, ends with another status (xdg-open ends with 3 when
// the desktop has no way to open the address) or is ended by a signal before then has not. An end after
// that time is only reaped.
//
// Any thread may open; `launch`'s answer runs on the main queue.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/system/application.h"
#include "platform/webkit/authentication_session.h"

namespace platform {

inline constexpr const char* kDesktopOpenerProgram = "xdg-open";

class DesktopURLOpener : public URLOpener, public BrowserLauncher {
 public:
  // How long, on the current clock, an opener that has not ended yet may still report a failure.
  static constexpr double kLaunchVerdictSeconds = 10;

  // Told once on the main queue whether the started program opened the address (see above); may be
  // empty when nobody asks.
  using Verdict = std::function<void(bool opened)>;
  // Starts a program with the arguments (argv[0] is the program, found on PATH); true when it started,
  // and then `verdict` (when set) follows on the main queue. False when nothing started: no verdict.
  using Spawner = std::function<bool(const std::vector<std::string>& argv, Verdict verdict)>;

  DesktopURLOpener();
  explicit DesktopURLOpener(Spawner spawner);

  // True when the opener started; what became of it is not waited for.
  bool open(const std::string& url) override;
  // As `open`, and `launched` hears whether the browser came up.
  [[nodiscard]] bool launch(const std::string& url, Launched launched) override;
  // Whether the address may be handed to the desktop at all.
  static bool isAllowed(const std::string& url);
  // The default starter: posix_spawnp with the vector; the child is reaped by a waiter thread, and its
  // end within kLaunchVerdictSeconds is the verdict.
  static bool spawnDetached(const std::vector<std::string>& argv, Verdict verdict = nullptr);

 private:
  Spawner spawner_;
};

}  // namespace platform
