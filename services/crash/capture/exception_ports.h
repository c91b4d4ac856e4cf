// A stand-in for the kernel's exception ports, so the exception-server half of crash capture runs on
// Linux: ports are socketpair ends named by small integers, each task (a process id) has a table of
// exception ports by mask with swap and restore (up to 14 saved entries), and messages carry the
// kernel exception protocol's 92-byte request and 36-byte reply. No kernel sends to it here: real
// crashes arrive through signals; tests play the kernel. Thread-safe (one mutex); not for signal
// handlers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace crash {

using CRSPortName = std::uint32_t;
inline constexpr CRSPortName kCRSPortNull = 0;
inline constexpr int kCRSMaxSavedPorts = 14;
inline constexpr std::uint32_t kCRSExceptionMask = 0x104E;
inline constexpr std::uint32_t kCRSExceptionBehavior = 0x80000001;
inline constexpr std::uint32_t kCRSThreadStateNone = 5;
inline constexpr std::size_t kCRSExceptionRequestSize = 92;
inline constexpr std::size_t kCRSExceptionReplySize = 36;
inline constexpr std::int32_t kCRSReplyIdOffset = 100;
inline constexpr std::int32_t kCRSReturnSuccess = 0;
inline constexpr std::int32_t kCRSReturnFailure = 5;

#pragma pack(push, 4)
struct CRSMessageHeader {
  std::uint32_t bits;
  std::uint32_t size;
  CRSPortName remotePort;
  CRSPortName localPort;
  CRSPortName voucherPort;
  std::int32_t id;
};
struct CRSPortDescriptor {
  CRSPortName name;
  std::uint32_t pad1;
  std::uint16_t pad2;
  std::uint8_t disposition;
  std::uint8_t type;
};
struct CRSExceptionRequest {
  CRSMessageHeader header;
  std::uint32_t descriptorCount;
  CRSPortDescriptor thread;
  CRSPortDescriptor task;
  std::uint8_t ndr[8];
  std::int32_t exception;
  std::uint32_t codeCount;
  std::int64_t codes[2];
  std::uint8_t trailer[8];
};
struct CRSExceptionReply {
  CRSMessageHeader header;
  std::uint8_t ndr[8];
  std::int32_t returnCode;
};
#pragma pack(pop)
static_assert(sizeof(CRSExceptionRequest) == kCRSExceptionRequestSize);
static_assert(sizeof(CRSExceptionReply) == kCRSExceptionReplySize);

struct CRSSavedExceptionPorts {
  std::uint32_t count;
  std::uint32_t masks[kCRSMaxSavedPorts];
  CRSPortName ports[kCRSMaxSavedPorts];
  std::uint32_t behaviors[kCRSMaxSavedPorts];
  std::uint32_t flavors[kCRSMaxSavedPorts];
};

// A new port: a receive end (the allocator's side) and a send end.
[[nodiscard]] bool CRSPortAllocate(CRSPortName* name);
void CRSPortDeallocate(CRSPortName name);
// Sends `size` bytes to the port's receiver / receives on the port (blocking); false on failure.
bool CRSPortSend(CRSPortName name, const void* message, std::size_t size);
long CRSPortReceive(CRSPortName name, void* buffer, std::size_t capacity);
// Replies travel back over the same port to its sender side.
bool CRSPortReply(CRSPortName name, const void* message, std::size_t size);
long CRSPortReceiveReply(CRSPortName name, void* buffer, std::size_t capacity);

// The task's exception ports: swap `mask` to `port` saving what it replaces, set, and read.
bool CRSTaskSwapExceptionPorts(pid_t task, std::uint32_t mask, CRSPortName port, std::uint32_t behavior,
                               std::uint32_t flavor, CRSSavedExceptionPorts* saved);
bool CRSTaskSetExceptionPorts(pid_t task, std::uint32_t mask, CRSPortName port, std::uint32_t behavior,
                              std::uint32_t flavor);
// The port registered for a single exception bit (kCRSPortNull when none).
CRSPortName CRSTaskExceptionPortFor(pid_t task, std::uint32_t exceptionBit, std::uint32_t* behavior = nullptr,
                                    std::uint32_t* flavor = nullptr);

}  // namespace crash
