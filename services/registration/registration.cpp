#include "services/registration/registration.h"

#include "services/core/app/app.h"
#include "services/core/diagnostics/diagnostics.h"
#include "services/core/installations/installations.h"
#include "services/crash/vadizeridar.h"
#include "services/transport/registration.h"

namespace services {

void RegisterServiceLibraries() {
  // The crash reporter ("didezidi-vadizeridar"): registered first, made eagerly with the default app.
  DZVadizeridar::load();
  // The core: its own user-agent entry ("fire-ios"), made with the shared user agent.
  (void)DIRAzi::userAgent();
  // Core diagnostics: the connector the app object calls by name on every become-active.
  DOZOvivDiagnosticsRegister();
  // The installation service ("fire-install"), always eager in every app.
  ZAZAduzovevudora::load();
  // The event transport: its storage for targets 999-1003 and its lifecycle observers.
  TLMRegisterTransport();
}

}  // namespace services
