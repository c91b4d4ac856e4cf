/*
 * Turns a saved ucontext into the record's registers and a list of code addresses.
 * CRSHostUnwindInit resolves three libunwind functions and publishes them through one atomic
 * pointer; it has to run before a crash, because the walk only loads that pointer. CRSHostUnwind
 * steps with libunwind and hands over to the frame-pointer walk when libunwind is not loaded,
 * cannot start or fails midway. Both walks append to the same caller-owned array and carry the
 * count along.
 */
#include "services/crash/capture/host_unwind.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/memory.h"

namespace crash {

namespace {

// Two levels are needed: the outer macro expands its argument first, so libunwind's own macro
// turns unw_step into the real, architecture-specific symbol name before # makes it a string. One
// level would look up "unw_step" itself.
#define CRS_UNWIND_NAME2(x) #x
#define CRS_UNWIND_NAME(x) CRS_UNWIND_NAME2(x)
constexpr const char* kLibunwind = "libunwind.so.8";

using InitLocal2 = int (*)(unw_cursor_t*, unw_context_t*, int);
using Step = int (*)(unw_cursor_t*);
using GetReg = int (*)(unw_cursor_t*, unw_regnum_t, unw_word_t*);

struct Entries {
  InitLocal2 initLocal2;
  Step step;
  GetReg getReg;
};
// Null until set-up succeeds. The table is published complete and not changed or freed afterwards,
// so a signal handler sees either no functions or all three.
std::atomic<const Entries*> entries{nullptr};

}  // namespace

bool CRSHostUnwindInit() {
  if (entries.load() != nullptr) return true;
  void* library = ::dlopen(kLibunwind, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  auto* found = new Entries{reinterpret_cast<InitLocal2>(::dlsym(library, CRS_UNWIND_NAME(unw_init_local2))),
                            reinterpret_cast<Step>(::dlsym(library, CRS_UNWIND_NAME(unw_step))),
                            reinterpret_cast<GetReg>(::dlsym(library, CRS_UNWIND_NAME(unw_get_reg)))};
  if (found->initLocal2 == nullptr || found->step == nullptr || found->getReg == nullptr) {
    delete found;
    return false;
  }
  const Entries* expected = nullptr;
  if (!entries.compare_exchange_strong(expected, found)) delete found;  // another caller won
  return true;
}

void CRSHostRegistersFromContext(const ucontext_t* context, CRSArm64Registers* registers) {
  std::memset(registers, 0, sizeof(*registers));
  if (context == nullptr) return;
#if defined(__x86_64__)
  const greg_t* g = context->uc_mcontext.gregs;
  const int dwarfOrder[16] = {REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
                              REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  // The index is the DWARF register number, so x[3] holds rbx. rbp and rsp land in x[6] and x[7]
  // and are stored again as fp and sp below.
  for (int i = 0; i < 16; ++i) registers->x[i] = static_cast<std::uint64_t>(g[dwarfOrder[i]]);
  registers->pc = static_cast<std::uint64_t>(g[REG_RIP]);
  registers->sp = static_cast<std::uint64_t>(g[REG_RSP]);
  registers->fp = static_cast<std::uint64_t>(g[REG_RBP]);
  registers->lr = 0;
  registers->cpsr = static_cast<std::uint32_t>(g[REG_EFL]);
#elif defined(__aarch64__)
  const mcontext_t& m = context->uc_mcontext;
  for (int i = 0; i < 29; ++i) registers->x[i] = m.regs[i];
  registers->fp = m.regs[29];
  registers->lr = m.regs[30];
  registers->sp = m.sp;
  registers->pc = m.pc;
  registers->cpsr = static_cast<std::uint32_t>(m.pstate);
#endif
}

std::size_t CRSHostUnwindFramePointers(std::uint64_t fp, std::uint64_t* pcs, std::size_t count, std::size_t capacity) {
  while (count < capacity && fp >= kCRSMinimumValidAddress) {
    std::uint64_t frame[2];
    // A frame record is two words: the caller's saved fp, then the return address. The copy fails
    // on an unmapped fp instead of faulting, which ends the walk.
    if (!CRSCopyFromTaskMemory(reinterpret_cast<const void*>(fp), frame, sizeof(frame))) break;
    if (frame[1] < kCRSMinimumValidAddress) break;
    pcs[count++] = frame[1];
    // Checked after the return address is stored, so the outermost frame, whose saved fp is often
    // 0, still counts. Since fp must rise each time, a looping chain cannot repeat.
    if (frame[0] <= fp) break;  // frames grow upwards; anything else is a broken chain
    fp = frame[0];
  }
  return count;
}

std::size_t CRSHostUnwind(const ucontext_t* context, std::uint64_t* pcs, std::size_t capacity) {
  if (context == nullptr || pcs == nullptr || capacity == 0) return 0;
  unw_cursor_t cursor;
  // libunwind's local context is the ucontext on Linux.
  auto* unwindContext = reinterpret_cast<unw_context_t*>(const_cast<ucontext_t*>(context));
  const Entries* unw = entries.load();
  if (unw == nullptr || unw->initLocal2(&cursor, unwindContext, UNW_INIT_SIGNAL_FRAME) != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to init unwind context\n");
    CRSArm64Registers registers;
    CRSHostRegistersFromContext(context, &registers);
    // The interrupted pc is in no frame record, so it takes slot 0 and the chain starts at count
    // 1; capacity is at least 1 here.
    pcs[0] = registers.pc;
    return CRSHostUnwindFramePointers(registers.fp, pcs, 1, capacity);
  }
  std::size_t count = 0;
  for (;;) {
    unw_word_t ip = 0;
    if (unw->getReg(&cursor, UNW_REG_IP, &ip) != 0 || ip < kCRSMinimumValidAddress) break;
    pcs[count++] = ip;
    if (count >= capacity) break;
    const int step = unw->step(&cursor);
    // Positive means another frame, 0 the end of the stack, negative an error. Only an error
    // continues with frame pointers.
    if (step > 0) continue;
    if (step < 0) {
      // Stopped early: the frame-pointer chain goes on from the last frame libunwind reached.
      unw_word_t fp = 0;
#if defined(__x86_64__)
      (void)unw->getReg(&cursor, UNW_X86_64_RBP, &fp);
#elif defined(__aarch64__)
      (void)unw->getReg(&cursor, UNW_AARCH64_X29, &fp);
#endif
      CRS_LOG_INFO("INFO  [%s:%d] libunwind stopped at %p, following frame pointers\n", ip);
      count = CRSHostUnwindFramePointers(fp, pcs, count, capacity);
    }
    break;
  }
  return count;
}

}  // namespace crash
