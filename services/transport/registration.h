// The event transport's load-time set-up, run by RegisterServiceLibraries: the application object and
// the lifecycle fan-out start observing, the shared storage is registered for targets 999-1003 and the
// shared uploader for 1000-1003.
// Main thread, once per process; calling it again changes nothing.
#pragma once

#include <memory>

#include "services/transport/application.h"

namespace services {

void TLMRegisterTransport();
// The fan-out of the shared transformer, coordinator and registrar; made by TLMRegisterTransport.
std::shared_ptr<TLMLifecycle> TLMSharedLifecycle();

}  // namespace services
