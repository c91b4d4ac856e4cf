// Waiting in tests without sleeping: the main run loop runs queued work until a condition holds.
#pragma once

#include <functional>

namespace testsupport {

inline constexpr double kDefaultWaitSeconds = 10.0;

// Runs the main run loop on the calling (main) thread until `condition` holds or `timeoutSeconds`
// passed; whether it held.
bool runMainLoopUntil(const std::function<bool()>& condition, double timeoutSeconds = kDefaultWaitSeconds);

}  // namespace testsupport
