// The crash reporter as the application's code writes its breadcrumb lines to it: one definition for
// every source file that logs. Any thread.
#pragma once

#include "services/crash/vadizeridar.h"

namespace app {

inline services::DZVadizeridar& crashLog() { return *services::DZVadizeridar::vadizeridar(); }

}  // namespace app
