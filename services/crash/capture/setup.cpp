/*
 * Gathers the capture start-up steps into one struct of callbacks; building it runs none of them.
 */
#include "services/crash/capture/setup.h"

#include "platform/dispatch/queue.h"
#include "services/crash/capture/binary_images.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/host_unwind.h"
#include "services/crash/capture/mach_exception.h"
#include "services/crash/capture/memory.h"
#include "services/crash/capture/process.h"
#include "services/crash/capture/signal_capture.h"
#include "services/crash/capture/thread_park.h"

namespace crash {

CRSContextSetup CRSContextDefaultSetup() {
  CRSContextSetup setup;
  setup.callerThreadInit = [] {
    // An alternate stack belongs to one thread, so this must run on the thread it protects, once
    // the context holds its signal stack.
    CRSSignalInstallCallerStack();
    CRSSignalEnableThreadStacks();
  };
  setup.binaryImageInit = [] {
    // Failures of the parking and unwinding steps are dropped, so image tracking still starts.
    CRSMemoryInit();
    (void)CRSThreadParkInit();
    (void)CRSHostUnwindInit();
    CRSProcessSetMainThreadLabel(platform::DispatchQueue::main()->label().c_str());
    CRSBinaryImageInit();
  };
  // Stores the replaced handlers in the context, which must still be writable.
  setup.signalInit = CRSSignalInitialize;
  setup.machExceptionInit = CRSMachExceptionInit;
  setup.exceptionInit = CRSExceptionInitialize;
  setup.writeExecutable = CRSBinaryImageRecordExecutable;
  return setup;
}

}  // namespace crash
