// The storyboard "MainStoryboard": its initial scene is the tab bar controller with five tabs, each a
// `PLNavigationController` (0 favourites, 1 catalogue, 2 collections, 3 search, 4 settings), and the
// segue "Play", which presents the player screen over the full screen in its own navigation controller.
// The screens come from `MainStoryboardScreens`; a tab whose screen is not given shows a plain screen
// with the tab's title. Also registers the "MiniPlayer" interface file.
// Registration is process-wide, at start-up on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/shell/tab_bar_controller.h"
#include "platform/uikit/storyboard.h"
#include "platform/uikit/view_controller.h"

namespace app {

inline constexpr char kMainStoryboard[] = "MainStoryboard";
inline constexpr char kTabBarScene[] = "PLTabBarController";
// Accessibility identifiers of the tab buttons, "Tab.0" to "Tab.4".
inline constexpr char kTabIdentifierPrefix[] = "Tab.";

struct MainStoryboardScreens {
  // Each makes its screen from the storyboard (its scenes are added by `addScenes`).
  using Maker = std::function<std::shared_ptr<platform::ViewController>(platform::Storyboard&)>;
  // Adds the screens' own scenes to the storyboard when it is first opened.
  std::function<void(platform::Storyboard&)> addScenes;
  Maker favorites;
  Maker catalogue;
  Maker collections;
  Maker search;
  Maker settings;
  // The destination of "Play" (wrapped in a navigation controller); null: a plain screen.
  Maker player;
};

// The tab titles (string-table keys), by tab index.
const char* tabTitleKey(std::size_t index);

void registerMainStoryboard(PLTabBarController::Services services, MainStoryboardScreens screens);

}  // namespace app
