// The headless tour: the launched application driven by a person in real time, each stop written as a
// PNG file into a folder: the catalogue, a book's details, the player, the favourites, the collections
// and the settings, after closing the login dialog the launch may offer. A stop the application cannot
// reach (its screen not in the build, the catalogue server not answering) is reported on standard error
// and skipped.
// Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/main/app_delegate.h"

namespace app {

inline constexpr double kTourWaitSeconds = 20;

// The files written, in order; an empty list when the folder cannot be made.
std::vector<std::string> runTour(PLAppDelegate& delegate, const std::string& directory);

}  // namespace app
