// Waiting in tests without sleeping: the main run loop runs queued work until a condition holds.
#pragma once

#include <functional>

namespace testsupport {

// Generous: a loaded two-core machine running sanitised tests side by side can take seconds to get
// round to work; the bound only matters when the condition never holds.
inline constexpr double kDefaultWaitSeconds = 60.0;

// Runs the main run loop on the calling (main) thread until `condition` holds or `timeoutSeconds`
// passed; whether it held.
bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds = kDefaultWaitSeconds);

// Runs the main run loop until, at one moment, no block of the global queues is left (waiting, running
// or still holding its captures) and nothing waits on the main queue, or `timeoutSeconds` passed;
// whether that moment came. Screens run their catalogue calls on global queues holding plain references
// (the data controller, the player's data source): a fixture calls this once its screens are gone and
// before it frees what those calls use.
bool runMainLoopUntilGlobalQueuesIdle(double timeoutSeconds = kDefaultWaitSeconds);

}  // namespace testsupport
