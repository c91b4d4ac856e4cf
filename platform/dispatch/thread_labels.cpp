#include "platform/dispatch/thread_labels.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace platform {

namespace {

constexpr int kReadAttempts = 8;

struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<unsigned> sequence{0};
  char label[DispatchThreadLabels::kLabelBytes] = {};
};

Slot slots[DispatchThreadLabels::kSlots];

// Frees the thread's slot when it exits.
struct SlotOwner {
  Slot* slot = nullptr;
  ~SlotOwner() {
    if (slot != nullptr) slot->tid.store(0, std::memory_order_release);
  }
};

Slot* ownSlot() {
  thread_local SlotOwner owner;
  if (owner.slot != nullptr) return owner.slot;
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  for (Slot& slot : slots) {
    pid_t expected = 0;
    if (slot.tid.compare_exchange_strong(expected, tid)) {
      owner.slot = &slot;
      return &slot;
    }
  }
  return nullptr;
}

}  // namespace

void DispatchThreadLabels::publish(const char* label) {
  Slot* slot = ownSlot();
  if (slot == nullptr) return;
  // Only this thread writes the slot, so plain stores do (a block start costs no locked instruction).
  // Each byte store releases, which keeps the odd count before it; a reader acquires the bytes, so one
  // that copied a byte of this write sees the count moved on when it checks again.
  const unsigned sequence = slot->sequence.load(std::memory_order_relaxed);
  slot->sequence.store(sequence + 1, std::memory_order_relaxed);  // odd: being written
  // Readers stop at the terminator, so the bytes after it need not be cleared: a block start costs
  // the label's length, not the slot's.
  std::size_t length = label != nullptr ? ::strnlen(label, kLabelBytes - 1) : 0;
  for (std::size_t i = 0; i < length; ++i) __atomic_store_n(&slot->label[i], label[i], __ATOMIC_RELEASE);
  __atomic_store_n(&slot->label[length], '\0', __ATOMIC_RELEASE);
  slot->sequence.store(sequence + 2, std::memory_order_release);
}

bool DispatchThreadLabels::lookup(pid_t tid, char* out, std::size_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  out[0] = '\0';
  for (Slot& slot : slots) {
    if (slot.tid.load(std::memory_order_acquire) != tid) continue;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
      const unsigned before = slot.sequence.load(std::memory_order_acquire);
      if (before % 2 != 0) continue;
      const std::size_t limit = capacity - 1 < kLabelBytes - 1 ? capacity - 1 : kLabelBytes - 1;
      std::size_t i = 0;
      for (; i < limit; ++i) {
        out[i] = __atomic_load_n(&slot.label[i], __ATOMIC_ACQUIRE);
        if (out[i] == '\0') break;
      }
      out[i] = '\0';
      // A read-modify-write with release keeps the copies above before the second read (a fence
      // would do as well, but the thread sanitizer does not model fences).
      if (slot.sequence.fetch_add(0, std::memory_order_acq_rel) == before) return out[0] != '\0';
    }
    out[0] = '\0';
    return false;
  }
  return false;
}

}  // namespace platform
