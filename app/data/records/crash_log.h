// The crash reporter as the application's code writes its breadcrumb lines to it: one definition for
// every source file that logs, and the one place that spells the "<function> line <n> $ " start that
// those lines share. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "services/crash/vadizeridar.h"

namespace app {

inline services::DZVadizeridar& crashLog() { return *services::DZVadizeridar::vadizeridar(); }

// The start of every breadcrumb line: the function and the line that wrote it.
inline constexpr std::string_view kLogLinePrefix = "%s line %d $ ";

// Writes `format` filled with `args` (as logWithFormat fills it) after the function and line; callers
// pass __func__ and __LINE__.
template <class... Args>
void logLine(const char* function, int line, std::string_view format, const Args&... args) {
  crashLog().logWithFormat(std::string(kLogLinePrefix).append(format), function, line, args...);
}

}  // namespace app
