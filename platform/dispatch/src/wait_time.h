#pragma once

#include <algorithm>
#include <chrono>

namespace platform::detail {

// A timeout in seconds as a steady-clock duration: negative means no wait, and "forever" values are
// capped so that adding them to now cannot overflow.
inline std::chrono::steady_clock::duration waitDuration(double seconds) {
  constexpr double kLongestWait = 1e9;  // about 31 years
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::clamp(seconds, 0.0, kLongestWait)));
}

}  // namespace platform::detail
