/*
 * Registers a port for the process's exceptions and answers each message on one detached thread.
 * Set-up saves the previous ports in the shared context before that thread starts; the thread
 * reads the same context and, for a message about this process, puts back the previous ports and
 * signal handlers, writes the record and replies with the outcome. Recording comes after both
 * restores, so a fault while writing goes to the earlier handlers instead of to a port whose
 * reader is busy. The name lookups turn exception numbers into text for the record.
 */
#include "services/crash/capture/mach_exception.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "services/crash/capture/context.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/process.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/signal_capture.h"

namespace crash {

namespace {

// The low five bits of the header word hold the remote port's disposition: 0x1512 & 0x1F gives
// 0x12.
constexpr std::uint32_t kRemoteDispositionMask = 0x1F;

bool recordException(const CRSExceptionRequest& request, const CRSContextReadOnly* context) {
  // The check also sets the mark, so a second crash in the process ends here with status 1 and
  // does not start another record. _exit skips atexit handlers and stdio flushing, which could
  // touch state the crash has damaged.
  if (CRSContextMarkAndCheckIfCrashed()) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: aborting mach exception handler because crash has already occurred\n");
    ::_exit(1);
  }
  CRSFile file;
  if (!CRSFileOpenPath(&file, context->machException.path, false)) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to open mach exception file\n");
    CRS_LOG_WARN("WARN  [%s:%d] Failed to record mach exception\n");
    return false;
  }
  CRSFileBeginSection(&file, kCRSSectionMachException);
  CRSFileBeginObject(&file);
  CRSFileWriteKeyUnsigned(&file, "exception", static_cast<std::uint32_t>(request.exception));
  CRSFileWriteKey(&file, "codes");
  CRSFileBeginArray(&file);
  // At most two codes are written whatever the message claims: a count of 5 gives two entries, a
  // count of 0 an empty array.
  for (std::uint32_t i = 0; i < request.codeCount && i < 2; ++i) {
    CRSFileWriteArrayUnsigned(&file, static_cast<std::uint64_t>(request.codes[i]));
  }
  CRSFileEndArray(&file);
  CRSFileWriteKeyString(&file, "name", CRSMachExceptionName(request.exception));
  // Without codes the lookup gets 0, which yields null for every exception.
  CRSFileWriteKeyString(&file, "code_name",
                        CRSMachExceptionCodeName(request.exception, request.codeCount > 0 ? request.codes[0] : 0));
  CRSFileWriteKeyUnsigned(&file, "original_ports", context->machException.originalPorts.count);
  CRSFileWriteKeyUnsigned(&file, "time", static_cast<std::uint64_t>(::time(nullptr)));
  CRSFileEndObject(&file);
  // The section is closed before CRSHandleCrash receives the same open file.
  CRSFileEndSection(&file);
  (void)CRSHandleCrash(&file, static_cast<pid_t>(request.thread.name), nullptr);
  (void)CRSFileClose(&file);
  return true;
}

std::int32_t handle(const CRSExceptionRequest& request, const CRSContextReadOnly* context) {
  // This test comes first so that a message about another process changes neither the ports nor
  // the signal handlers.
  if (static_cast<pid_t>(request.task.name) != ::getpid()) {
    CRS_LOG_WARN("WARN  [%s:%d] Mach exception task mis-match, returning failure\n");
    return kCRSReturnFailure;
  }
  CRS_LOG_WARN("WARN  [%s:%d] Unregistering handler\n");
  // A failure here or in the next step ends the handling before the record file is opened.
  if (!CRSMachExceptionUnregister(&context->machException.originalPorts, context->machException.mask)) {
    CRS_LOG_WARN("WARN  [%s:%d] Failed to unregister\n");
    return kCRSReturnFailure;
  }
  CRS_LOG_WARN("WARN  [%s:%d] Restoring original signal handlers\n");
  if (!CRSSignalSafeInstallPreexistingHandlers(-1, nullptr, nullptr)) {
    CRS_LOG_WARN("WARN  [%s:%d] Failed to restore signal handlers\n");
    return kCRSReturnFailure;
  }
  CRS_LOG_WARN("WARN  [%s:%d] Recording mach exception\n");
  return recordException(request, context) ? kCRSReturnSuccess : kCRSReturnFailure;
}

void* server(void* argument) {
  const auto* context = static_cast<const CRSContextReadOnly*>(argument);
  // Linux keeps 15 characters of a thread name: the name's end ("ExceptionServer").
  const char* name = kCRSMachExceptionThreadName;
  // The subtraction needs a name of at least 15 characters; a shorter one would put the pointer
  // before the string.
  pthread_setname_np(pthread_self(), name + std::strlen(name) - 15);
  for (;;) {
    CRSExceptionRequest request;
    // Fields that the receive does not fill stay zero.
    std::memset(&request, 0, sizeof(request));
    const long received = CRSPortReceive(context->machException.receivePort, &request, sizeof(request));
    if (received < 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Error receving mach_msg (%d)\n", errno);
      CRS_LOG_WARN("WARN  [%s:%d] Mach exception server thread exiting\n");
      return nullptr;
    }
    if (received == 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Mach exception server thread exiting\n");
      return nullptr;
    }
    CRS_LOG_WARN("WARN  [%s:%d] Accepted mach exception message\n");
    CRS_LOG_WARN("WARN  [%s:%d] Mach exception: 0x%x, count: %d, code: 0x%llx 0x%llx\n", request.exception,
                 request.codeCount);
    // A failure does not skip the reply: its code travels back in the same way as success.
    const std::int32_t code = handle(request, context);
    CRSExceptionReply reply;
    std::memset(&reply, 0, sizeof(reply));
    // The reply goes to the port named in the request, so just that port's disposition is kept;
    // the local port is null and its bits stay zero.
    reply.header.bits = request.header.bits & kRemoteDispositionMask;
    reply.header.size = sizeof(reply);
    reply.header.remotePort = request.header.remotePort;
    reply.header.localPort = kCRSPortNull;
    reply.header.id = request.header.id + kCRSReplyIdOffset;
    std::memcpy(reply.ndr, request.ndr, sizeof(reply.ndr));
    reply.returnCode = code;
    CRS_LOG_WARN("WARN  [%s:%d] Sending exception reply\n");
    if (!CRSPortReply(context->machException.receivePort, &reply, sizeof(reply))) {
      CRS_LOG_WARN("WARN  [%s:%d] mach_msg reply failed (%d)\n", errno);
      return nullptr;
    }
    CRS_LOG_WARN("WARN  [%s:%d] Exception reply delivered\n");
  }
}

}  // namespace

// The five named numbers are the bits set in the registered mask: 1, 2, 3, 6 and 12 give 0x2 + 0x4
// + 0x8 + 0x40 + 0x1000 = 0x104E. Other numbers give null.
const char* CRSMachExceptionName(std::int32_t exception) {
  switch (exception) {
    case 1:
      return "EXC_BAD_ACCESS";
    case 2:
      return "EXC_BAD_INSTRUCTION";
    case 3:
      return "EXC_ARITHMETIC";
    case 6:
      return "EXC_BREAKPOINT";
    case 12:
      return "EXC_GUARD";
    default:
      return nullptr;
  }
}

// Code 2 has a name with exception 1 but gives null with exception 6, because codes mean different
// things for each exception.
const char* CRSMachExceptionCodeName(std::int32_t exception, std::int64_t code) {
  if (exception != 1) return nullptr;
  if (code == 1) return "KERN_INVALID_ADDRESS";
  if (code == 2) return "KERN_PROTECTION_FAILURE";
  return nullptr;
}

bool CRSMachExceptionUnregister(const CRSSavedExceptionPorts* saved, std::uint32_t mask) {
  const pid_t task = ::getpid();
  for (std::uint32_t i = 0; i < saved->count; ++i) {
    if (!CRSTaskSetExceptionPorts(task, saved->masks[i], saved->ports[i], saved->behaviors[i], saved->flavors[i])) {
      CRS_LOG_WARN("WARN  [%s:%d] unable to restore original port: %d", saved->ports[i]);
    }
    // Bits of a saved entry are cleared even if its restore failed, so the step below leaves that
    // entry alone. With mask 0x104E and saved masks 0x0E and 0x1000, 0x40 remains and is set to
    // the null port.
    mask &= ~saved->masks[i];
  }
  if (mask != 0 && !CRSTaskSetExceptionPorts(task, mask, kCRSPortNull, kCRSExceptionBehavior, kCRSThreadStateNone)) {
    CRS_LOG_WARN("WARN  [%s:%d] unable to unset unregistered mask: 0x%x", mask);
    return false;
  }
  return true;
}

void CRSMachExceptionInit() {
  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  if (context == nullptr) return;
  CRSMachExceptionReadOnly& mach = context->machException;
  // A record left by an earlier run is removed so that it cannot be taken for one of this run. A
  // missing file is the normal case, and other errors do not stop the set-up.
  if (mach.path != nullptr && ::unlink(mach.path) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to reset the mach exception file %s\n", mach.path);
  }
  if (!CRSPortAllocate(&mach.receivePort)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: mach_port_allocate failed %d\n", errno);
    CRS_LOG_WARN("WARN  [%s:%d] Unable to register mach exception handler\n");
    return;
  }
  mach.mask = kCRSExceptionMask;
  // The swap installs the new port and collects the old ones in one call;
  // CRSMachExceptionUnregister later depends on that saved list.
  if (!CRSTaskSwapExceptionPorts(::getpid(), mach.mask, mach.receivePort, kCRSExceptionBehavior, kCRSThreadStateNone,
                                 &mach.originalPorts)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: task_swap_exception_ports %d\n", 0);
    CRS_LOG_WARN("WARN  [%s:%d] Unable to register mach exception handler\n");
    return;
  }
  for (std::uint32_t i = 0; i < mach.originalPorts.count; ++i) {
    CRS_LOG_WARN("WARN  [%s:%d] original 0x%x 0x%x 0x%x 0x%x\n", mach.originalPorts.ports[i], mach.originalPorts.masks[i],
                 mach.originalPorts.behaviors[i], mach.originalPorts.flavors[i]);
  }
  pthread_attr_t attributes;
  pthread_t thread;
  int error = pthread_attr_init(&attributes);
  // Nothing joins the server thread, so it is detached and frees its own resources when it
  // returns.
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  // Without a prepared stack the thread gets the default one.
  if (error == 0 && context->machExceptionStack != nullptr) {
    error = pthread_attr_setstack(&attributes, context->machExceptionStack, kCRSStackSize);
  }
  if (error == 0) error = pthread_create(&thread, &attributes, server, context);
  pthread_attr_destroy(&attributes);
  // The pthread calls return the error number instead of setting errno. The ports are put back
  // here because no thread would read the new one.
  if (error != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] pthread_create %s\n", std::strerror(error));
    CRS_LOG_WARN("WARN  [%s:%d] Unable to start thread\n");
    (void)CRSMachExceptionUnregister(&mach.originalPorts, mach.mask);
    return;
  }
  mach.serverThread = static_cast<std::uint64_t>(thread);
}

}  // namespace crash
