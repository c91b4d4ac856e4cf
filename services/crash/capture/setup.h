// The capture pieces as the context's set-up: image tracking and the executable record, the
// unwinder's preparations (non-faulting reads, thread parking, libunwind), and, without a tracer, the
// main thread's alternate stack, worker-thread stacks, signal handlers, the exception-server stand-in
// and the terminate handler. The report manager passes this to CRSContextInitialize.
#pragma once

#include "services/crash/capture/context.h"

namespace crash {

CRSContextSetup CRSContextDefaultSetup();

}  // namespace crash
