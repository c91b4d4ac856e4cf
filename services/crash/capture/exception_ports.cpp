/*
 * Imitates exception ports inside one process. A port is a connected socket pair under a number:
 * requests go in at the sender end and come out at the receiver end, and replies take the opposite
 * way over the same pair. Apart from that, each task has a table from single exception bits to the
 * port registered for them, which callers can swap, set and query. Both live in one shared
 * instance behind one mutex.
 */
#include "services/crash/capture/exception_ports.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <utility>

namespace crash {

namespace {

struct Entry {
  CRSPortName port;
  std::uint32_t behavior;
  std::uint32_t flavor;
};

struct Ports {
  std::mutex mutex;
  // Names count up from 100, so the first port is 100 and the next 101, well clear of
  // kCRSPortNull.
  CRSPortName next = 100;
  std::map<CRSPortName, std::pair<int, int>> ends;           // receiver fd, sender fd
  std::map<pid_t, std::map<std::uint32_t, Entry>> tasks;     // task -> exception bit -> entry
};

// Allocated once and never deleted, so threads still using ports while the process exits do not
// meet a destroyed mutex or map.
Ports& ports() {
  static Ports* instance = new Ports;
  return *instance;
}

// The lock covers only the lookup. Callers send and receive after it is released, so a blocked
// receive does not stall other ports. An unknown name gives -1, which they report as failure.
int endOf(CRSPortName name, bool receiver) {
  Ports& p = ports();
  std::lock_guard lock(p.mutex);
  auto it = p.ends.find(name);
  if (it == p.ends.end()) return -1;
  return receiver ? it->second.first : it->second.second;
}

}  // namespace

bool CRSPortAllocate(CRSPortName* name) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive returns one message and never parts of
  // two.
  if (name == nullptr || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return false;
  Ports& p = ports();
  std::lock_guard lock(p.mutex);
  *name = p.next++;
  p.ends[*name] = {fds[0], fds[1]};
  return true;
}

void CRSPortDeallocate(CRSPortName name) {
  Ports& p = ports();
  std::lock_guard lock(p.mutex);
  auto it = p.ends.find(name);
  if (it == p.ends.end()) return;
  ::close(it->second.first);
  ::close(it->second.second);
  p.ends.erase(it);
}

bool CRSPortSend(CRSPortName name, const void* message, std::size_t size) {
  const int fd = endOf(name, false);
  // MSG_NOSIGNAL makes a closed peer an ordinary failed send instead of a SIGPIPE that could end
  // the process.
  return fd >= 0 && ::send(fd, message, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

long CRSPortReceive(CRSPortName name, void* buffer, std::size_t capacity) {
  const int fd = endOf(name, true);
  return fd >= 0 ? ::recv(fd, buffer, capacity, 0) : -1;
}

bool CRSPortReply(CRSPortName name, const void* message, std::size_t size) {
  const int fd = endOf(name, true);
  return fd >= 0 && ::send(fd, message, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

long CRSPortReceiveReply(CRSPortName name, void* buffer, std::size_t capacity) {
  const int fd = endOf(name, false);
  return fd >= 0 ? ::recv(fd, buffer, capacity, 0) : -1;
}

bool CRSTaskSwapExceptionPorts(pid_t task, std::uint32_t mask, CRSPortName port, std::uint32_t behavior,
                               std::uint32_t flavor, CRSSavedExceptionPorts* saved) {
  Ports& p = ports();
  std::lock_guard lock(p.mutex);
  auto& table = p.tasks[task];
  if (saved != nullptr) saved->count = 0;
  // Visits the 32 bits from lowest to highest; shifting out the top bit leaves 0 and ends the
  // loop. Mask 0x104E touches 0x2, 0x4, 0x8, 0x40 and 0x1000.
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1) {
    if ((mask & bit) == 0) continue;
    auto it = table.find(bit);
    if (saved != nullptr && it != table.end() && it->second.port != kCRSPortNull) {
      // Entries with the same port, behaviour and flavour share one saved slot with a combined mask.
      bool merged = false;
      for (std::uint32_t i = 0; i < saved->count; ++i) {
        if (saved->ports[i] == it->second.port && saved->behaviors[i] == it->second.behavior &&
            saved->flavors[i] == it->second.flavor) {
          // If bits 0x2 and 0x4 both pointed to port 100 with equal behaviour and flavour, they
          // end up in one slot with mask 0x6.
          saved->masks[i] |= bit;
          merged = true;
        }
      }
      if (!merged && saved->count < kCRSMaxSavedPorts) {
        const std::uint32_t i = saved->count++;
        saved->masks[i] = bit;
        saved->ports[i] = it->second.port;
        saved->behaviors[i] = it->second.behavior;
        saved->flavors[i] = it->second.flavor;
      }
    }
    // Must follow the saving above, since it overwrites the old entry.
    table[bit] = {port, behavior, flavor};
  }
  return true;
}

bool CRSTaskSetExceptionPorts(pid_t task, std::uint32_t mask, CRSPortName port, std::uint32_t behavior,
                              std::uint32_t flavor) {
  return CRSTaskSwapExceptionPorts(task, mask, port, behavior, flavor, nullptr);
}

// Expects a single bit: the table has no keys for combined masks. The outputs stay untouched when
// no entry exists.
CRSPortName CRSTaskExceptionPortFor(pid_t task, std::uint32_t exceptionBit, std::uint32_t* behavior,
                                    std::uint32_t* flavor) {
  Ports& p = ports();
  std::lock_guard lock(p.mutex);
  auto& table = p.tasks[task];
  auto it = table.find(exceptionBit);
  if (it == table.end()) return kCRSPortNull;
  if (behavior != nullptr) *behavior = it->second.behavior;
  if (flavor != nullptr) *flavor = it->second.flavor;
  return it->second.port;
}

}  // namespace crash
