// Helper program for the capture tests, built without sanitizers. Modes:
//   guard-page first|middle|last     writes into that guard page of a new allocator (dies by SIGSEGV)
//   read-only-after-protect          writes into the read-only region after protection (SIGSEGV)
//   write-cap ACCEPTED LENGTH        a safe write of LENGTH bytes to a descriptor whose `write` accepts
//                                    one byte per call ACCEPTED times, then fails; prints
//                                    "<ok> <calls>"
//   log-before-context               logs before any context exists; prints "dropped"
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "services/crash/capture/allocator.h"
#include "services/crash/capture/host.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/safe_io.h"

namespace {
int targetFd = -1;
long accepted = 0;
long calls = 0;
}  // namespace

// Every `write` of this program comes here; only the target descriptor is throttled.
extern "C" ssize_t write(int fd, const void* bytes, size_t length) {
  if (fd == targetFd) {
    ++calls;
    if (calls <= accepted) return length > 0 ? 1 : 0;
    errno = EIO;
    return -1;
  }
  return syscall(SYS_write, fd, bytes, length);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const std::size_t page = crash::CRSHostGetPageSize();
  if (mode == "guard-page" && argc == 3) {
    crash::CRSAllocator* allocator = crash::CRSAllocatorCreate(1000, 1000);
    if (allocator == nullptr) return 3;
    const std::string which = argv[2];
    char* target = nullptr;
    if (which == "first") target = reinterpret_cast<char*>(allocator->base);
    if (which == "middle") target = reinterpret_cast<char*>(allocator->writable.start + allocator->writable.size);
    if (which == "last") target = reinterpret_cast<char*>(allocator->readOnly.start + allocator->readOnly.size);
    if (target == nullptr) return 2;
    std::printf("writing\n");
    std::fflush(stdout);
    *static_cast<volatile char*>(target) = 1;
    return 0;
  }
  if (mode == "read-only-after-protect") {
    crash::CRSAllocator* allocator = crash::CRSAllocatorCreate(page, page);
    if (allocator == nullptr) return 3;
    auto* memory = static_cast<volatile char*>(crash::CRSAllocatorSafeAllocate(allocator, 64, crash::CRSAllocationTypeReadOnly));
    memory[0] = 1;  // writable before protection
    if (!crash::CRSAllocatorProtect(allocator)) return 4;
    std::printf("writing\n");
    std::fflush(stdout);
    memory[0] = 2;
    return 0;
  }
  if (mode == "write-cap" && argc == 4) {
    accepted = std::atol(argv[2]);
    const std::size_t length = std::strtoul(argv[3], nullptr, 10);
    targetFd = 100;
    std::string bytes(length, 'x');
    const bool ok = crash::CRSSafeWrite(targetFd, bytes.data(), bytes.size());
    std::printf("%d %ld\n", ok ? 1 : 0, calls);
    return 0;
  }
  if (mode == "log-before-context") {
    CRS_LOG_ERROR("ERROR [%s:%d] before any context %d\n", 1);
    std::printf("%s\n", crash::CRSInternalLogWouldWrite(crash::kCRSLogError) ? "written" : "dropped");
    return 0;
  }
  return 2;
}
