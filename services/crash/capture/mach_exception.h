// The exception-server half of crash capture, over the exception-port stand-in (exception_ports.h):
// a receive port registered for the task's exception mask 0x104E (behaviour 0x80000001, flavour 5,
// the previous ports saved), and a detached server thread on the context's 256 KiB stack that answers
// each exception message: a message from another task gets failure (5) and records nothing; otherwise
// the saved ports and the previous signal handlers are restored, "mach_exception" and the crash
// sections are written to "mach_exception.crsrecord", and the reply carries success (0). Replies have
// size 36 and the request's id + 100. "task" is a process id, "thread" a thread id.
#pragma once

#include <cstdint>

#include "services/crash/capture/exception_ports.h"

namespace crash {

inline constexpr const char* kCRSMachExceptionThreadName = "com.zuderu.didezidi.vadizeridar.MachExceptionServer";

// Set-up block.
void CRSMachExceptionInit();
// Puts the saved ports back and clears what remains of `mask`.
bool CRSMachExceptionUnregister(const CRSSavedExceptionPorts* saved, std::uint32_t mask);
const char* CRSMachExceptionName(std::int32_t exception);
const char* CRSMachExceptionCodeName(std::int32_t exception, std::int64_t code);

}  // namespace crash
