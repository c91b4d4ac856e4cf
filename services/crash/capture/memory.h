// Reading this process's memory without faulting, for crash-time code that follows pointers from a
// damaged stack. `CRSCopyFromTaskMemory` uses process_vm_readv on this process; where a seccomp filter
// refuses it (EPERM/ENOSYS), it writes the range into a pipe made at set-up, which fails with EFAULT
// instead of faulting, and reads it back. Signal-safe (raw system calls only) once
// `CRSMemoryInit` has run; concurrent callers must be serialised (the crash path stops other threads).
#pragma once

#include <cstddef>
#include <cstdint>

namespace crash {

inline constexpr std::uint64_t kCRSMinimumValidAddress = 4096;

// Makes the fallback pipe (set-up time; idempotent).
void CRSMemoryInit();
// False for a source below 4096 or memory that cannot be read; never faults.
[[nodiscard]] bool CRSCopyFromTaskMemory(const void* source, void* destination, std::size_t length);
// Checks byte by byte that the string at `source` is readable up to its terminator or `maxLength`
// bytes; on success `*out` = source.
[[nodiscard]] bool CRSCopyStringFromTaskMemory(const char* source, const char** out, std::size_t maxLength);
// Tests: force (or stop forcing) the pipe path.
void CRSMemoryForcePipeForTesting(bool force);

}  // namespace crash
