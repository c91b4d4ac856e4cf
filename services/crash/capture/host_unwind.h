// The host model for real crashes: a thread's stack is unwound with libunwind's local interface
// (`unw_init_local2` with UNW_INIT_SIGNAL_FRAME, `unw_step`, both async-signal-safe) from the ucontext
// that the signal handler received or the thread parking saved (thread_park.h), because the ARM64
// model's unwinders read Mach-O sections that ELF images do not have. Where libunwind stops early (an
// error, not the end of the stack), the frame-pointer chain continues through the non-faulting reader.
// No pointer mask: x86-64 and aarch64 Linux addresses run to 47-48 bits.
//
// Records keep the ARM64 register keys: on aarch64 the ucontext maps one to one; on x86-64 pc=rip,
// sp=rsp, fp=rbp, lr=0, cpsr=eflags and the general registers go to x0.. in DWARF order (rax, rdx,
// rcx, rbx, rsi, rdi, rbp, rsp, r8-r15; x16-x28 are 0).
//
// libunwind is loaded at set-up with RTLD_LOCAL and only its local unw_* entry points are looked up:
// its symbols never enter the global scope, so C++ exceptions keep the C++ runtime's own unwinder
// (Debian's static libunwind.a is not position-independent and cannot go into this project's PIE
// programs; linking the shared one would let its _Unwind_* functions take over the runtime's).
// Without libunwind the walk is the frame-pointer chain alone. No allocation, no locks.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <cstdint>

#include "services/crash/capture/unwind.h"

namespace crash {

// Loads libunwind (set-up time; idempotent); false when it is missing.
bool CRSHostUnwindInit();

// The record's registers from a ucontext (see the mapping above).
void CRSHostRegistersFromContext(const ucontext_t* context, CRSArm64Registers* registers);

// Up to `capacity` return addresses (the first is the interrupted pc); the count.
std::size_t CRSHostUnwind(const ucontext_t* context, std::uint64_t* pcs, std::size_t capacity);

// Continues a walk by the frame-pointer chain from `fp` (non-faulting reads); appends to `pcs`.
std::size_t CRSHostUnwindFramePointers(std::uint64_t fp, std::uint64_t* pcs, std::size_t count, std::size_t capacity);

}  // namespace crash
