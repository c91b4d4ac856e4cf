// Waiting in tests without sleeping: the main run loop runs queued work until a condition holds.
#pragma once

#include <functional>

namespace testsupport {

// Generous: a loaded two-core machine running sanitised tests side by side can take seconds to get
// round to work; the bound only matters when the condition never holds.
inline constexpr double kDefaultWaitSeconds = 30.0;

// Runs the main run loop on the calling (main) thread until `condition` holds or `timeoutSeconds`
// passed; whether it held.
bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds = kDefaultWaitSeconds);

}  // namespace testsupport
