/*
 * Copies memory that may be unreadable by letting the kernel do the access, so a bad address gives
 * a failed call instead of a fault. process_vm_readv is tried first; once the system refuses it,
 * copies go through a pipe that CRSMemoryInit must have opened.
 */
#include "services/crash/capture/memory.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace crash {

namespace {

std::atomic<int> pipeRead{-1};
std::atomic<int> pipeWrite{-1};
std::atomic<bool> forcePipe{false};
std::atomic<bool> vmReadRefused{false};
constexpr std::size_t kPipeChunk = 4096;

bool copyThroughPipe(const char* source, char* destination, std::size_t length) {
  const int in = pipeWrite.load();
  const int out = pipeRead.load();
  if (in < 0 || out < 0) return false;
  while (length > 0) {
    const std::size_t chunk = length < kPipeChunk ? length : kPipeChunk;
    // The kernel reads the source here. A short write is normal, and the loop goes on from there.
    const long written = ::syscall(SYS_write, in, source, chunk);
    if (written <= 0) return false;  // EFAULT: unreadable
    std::size_t got = 0;
    // The pipe is emptied before the next chunk, so it does not fill up.
    while (got < static_cast<std::size_t>(written)) {
      const long n = ::syscall(SYS_read, out, destination + got, static_cast<std::size_t>(written) - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    source += written;
    destination += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

void CRSMemoryInit() {
  if (pipeRead.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  int expected = -1;
  // If two threads get here together, the loser closes its own pair.
  if (!pipeRead.compare_exchange_strong(expected, fds[0])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  pipeWrite.store(fds[1]);
}

bool CRSCopyFromTaskMemory(const void* source, void* destination, std::size_t length) {
  if (reinterpret_cast<std::uintptr_t>(source) < kCRSMinimumValidAddress || destination == nullptr) return false;
  if (length == 0) return true;
  if (!forcePipe.load() && !vmReadRefused.load()) {
    iovec local{destination, length};
    iovec remote{const_cast<void*>(source), length};
    const long n = ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<long>(length)) return true;
    // A short copy or a bad address is final; only a refused call switches to the pipe, for all
    // later copies.
    if (n >= 0 || (errno != EPERM && errno != ENOSYS)) return false;
    vmReadRefused.store(true);
  }
  return copyThroughPipe(static_cast<const char*>(source), static_cast<char*>(destination), length);
}

// Checks byte by byte up to the terminator or maxLength. `out` receives the source pointer itself,
// not a copy.
bool CRSCopyStringFromTaskMemory(const char* source, const char** out, std::size_t maxLength) {
  if (out == nullptr) return false;
  for (std::size_t i = 0; i < maxLength; ++i) {
    char c;
    if (!CRSCopyFromTaskMemory(source + i, &c, 1)) return false;
    if (c == 0) break;
  }
  *out = source;
  return true;
}

void CRSMemoryForcePipeForTesting(bool force) {
  CRSMemoryInit();
  forcePipe.store(force);
}

}  // namespace crash
