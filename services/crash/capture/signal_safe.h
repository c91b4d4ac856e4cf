// What code on the crash path may call. Crash-time code runs inside a signal handler (on the
// alternate stack), with the other threads stopped at arbitrary points: the heap, locks and stdio may
// be half-way through an update, so only these are used there:
//   write, open, read, close, getdents64, clock_gettime, time, futex, tgkill, sigaction, sigaltstack,
//   _exit, and other raw system calls that touch no user-space state (getpid, gettid, uname, statfs,
//   getrusage, sysinfo, process_vm_readv, pipe writes), plus libunwind's local `unw_*` calls, which are
//   documented async-signal-safe.
// Never on that path: malloc/free/new, mutexes or once-guards, printf and friends, C++ exceptions,
// std::string or containers that may allocate. Everything the path needs (paths, stacks, tables) is
// prepared at set-up in the crash-safe allocator's regions (allocator.h), and failures are reported
// by a false result and a line in the internal log (internal_log.h).
//
// The helper programs that really crash, and the copy of this library they link, are built without
// sanitizers (which own the signal handlers and alternate stacks): see pl_nosan_copy in
// cmake/Pelloran.cmake.
#pragma once
