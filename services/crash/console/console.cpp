#include "services/crash/console/console.h"

#include "services/crash/capture/console.h"

namespace crash {

namespace {
void toConsole(const std::string& message) { CRSLogErrorMessage("%@", message); }
}  // namespace

void CRSInstallConsoleErrors() { CRSSetConsoleErrorHandler(&toConsole); }

}  // namespace crash
