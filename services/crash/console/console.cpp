/*
 * Once installed, these handlers carry the capture library's errors and warnings to the ordinary
 * log.
 */
#include "services/crash/console/console.h"

#include "services/crash/capture/console.h"

namespace crash {

namespace {
// The text is an argument, so percent signs in it are not format directives.
void toConsole(const std::string& message) { CRSLogErrorMessage("%@", message); }
void warningToConsole(const std::string& message) { CRSLogWarningMessage("%@", message); }
}  // namespace

void CRSInstallConsoleErrors() {
  CRSSetConsoleErrorHandler(&toConsole);
  CRSSetConsoleWarningHandler(&warningToConsole);
}

}  // namespace crash
