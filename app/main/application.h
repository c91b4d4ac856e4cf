// The executable's entry: reads the arguments, readies the process (main bundle beside the executable,
// plain http only for servers on loopback), registers the interface (colour assets, interface files,
// "MainStoryboard"), installs `PLAppDelegate` and launches it, then shows the window when a display is
// there, or runs the headless tour into PNG files (`--screenshots DIR`). `--link URL` hands a web link to
// the running application after launch; `--device tablet` makes the window a tablet's.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/main/app_delegate.h"

namespace app {

inline constexpr char kScreenshotsOption[] = "--screenshots";
inline constexpr char kLinkOption[] = "--link";
inline constexpr char kDeviceOption[] = "--device";
inline constexpr char kTabletDevice[] = "tablet";
inline constexpr char kPhoneDevice[] = "phone";
inline constexpr char kUsage[] = "usage: pelloran [--screenshots DIR] [--link URL] [--device phone|tablet]\n";

struct RunOptions {
  std::optional<std::string> screenshotsDirectory;
  std::optional<std::string> link;
  bool tablet = false;
};

// Nothing when the arguments are not understood (the reason in `error`).
std::optional<RunOptions> parseRunOptions(int argc, char** argv, std::string* error);

// Plain http is allowed only when every configured server address that uses it is on loopback (a local
// run against the stand-in servers); https is unaffected.
bool allowsPlainHTTPForConfiguredServers();

// Colour assets, the mini player's and the login card's interface files and "MainStoryboard" with the
// screens this build has, the tab bar reaching the environment's player and data controller and offering
// the login dialog at launch.
void registerApplicationInterface(AppEnvironment& environment);

// Installs the delegate, finishes launching and becomes active; answers the window (not yet shown).
std::shared_ptr<platform::Window> launchApplication(const std::shared_ptr<PLAppDelegate>& delegate);

// Hands `url` to the running application as a web-browsing activity.
bool openWebLink(const std::string& url);

// The whole program. Arguments it does not understand answer status 2; every other run ends the
// process itself in order (platform::exitAfterTermination) and does not return.
int pelloranMain(int argc, char** argv);

}  // namespace app
