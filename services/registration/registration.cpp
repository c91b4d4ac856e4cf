#include "services/registration/registration.h"

#include "services/core/app/app.h"

namespace services {

void RegisterServiceLibraries() {
  // The core: its own user-agent entry ("fire-ios"), made with the shared user agent.
  (void)DIRAzi::userAgent();
}

}  // namespace services
