// The headless tour: the launched application driven by a person in real time, each stop written as a
// PNG file into a folder: the screen a web link given at start opened, the catalogue (titles, authors,
// readers), a book's details, the player, the favourites, the collections (own, public, genres), the
// settings with the sign-in card and the search screen, after closing the login dialog the launch may
// offer. A stop the application cannot reach (its screen not in the build, the catalogue server not
// answering) is reported on standard error and skipped; so is a list whose rows show no text. A step of
// the person's that does not take effect (a tap that reaches nothing, a scroll that moves nothing) is
// reported too and fails the tour.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main/app_delegate.h"

namespace app {

inline constexpr double kTourWaitSeconds = 20;

struct TourResult {
  std::vector<std::string> written;  // the files written, in order
  std::vector<std::string> failed;   // the steps that did not take effect, as reported
  // Every stop written and no step failed.
  bool succeeded() const { return !written.empty() && failed.empty(); }
};

// The files written and the failed steps; nothing written when the folder cannot be made. `link`: the
// web link given at start, whose screen is the first stop.
TourResult runTour(PLAppDelegate& delegate, const std::string& directory,
                   const std::optional<std::string>& link = std::nullopt);

}  // namespace app
