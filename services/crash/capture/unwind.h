// Stack unwinding, 64-bit ARM model: from a thread's registers to its return addresses, trying per
// frame the image's compact unwind information, which may defer to DWARF call-frame information
// (eh_frame), and then the frame-pointer chain. Every memory read goes through the environment's
// non-faulting reader and images are found through its lookup, so the same walk runs over this
// process (the safe copy and the image table) or over a synthetic address space (tests).
//
// The model's getters of pc, sp, lr and fp drop pointer-authentication bits (low 36 bits kept); the
// host model (host_unwind.h) has no mask. Bounded: at most 100,000 frames; no allocation, no locks;
// failures go to the internal log and end the strategy (compact -> frame pointer) or the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "services/crash/capture/binary_images.h"

namespace crash {

inline constexpr std::uint64_t kCRSArm64PointerMask = 0xFFFFFFFFFull;
inline constexpr std::uint32_t kCRSUnwindMaximumFrames = 100000;
inline constexpr int kCRSDwarfRegisterCount = 32;
inline constexpr std::uint64_t kCRSDwarfCFARegisterExpression = 32;
inline constexpr int kCRSDwarfExpressionStackSize = 100;

struct CRSArm64Registers {
  std::uint64_t x[29];
  std::uint64_t fp;
  std::uint64_t lr;
  std::uint64_t sp;
  std::uint64_t pc;
  std::uint32_t cpsr;
};

struct CRSUnwindEnvironment {
  // Copies `length` bytes at `address`; false when unreadable.
  bool (*read)(const CRSUnwindEnvironment* environment, std::uint64_t address, void* out, std::size_t length);
  // The image holding `address`.
  bool (*findImage)(const CRSUnwindEnvironment* environment, std::uint64_t address, CRSBinaryImageNodeCopy* node);
  void* data;
  std::uint64_t pointerMask;
};

// This process: the safe copy and the binary image table, with the ARM64 model's mask.
const CRSUnwindEnvironment* CRSUnwindProcessEnvironment();

struct CRSThreadContext {
  CRSArm64Registers registers;
  std::uint32_t frameCount;
  std::uint64_t lastFramePC;
  std::uint32_t repeatCount;
  const CRSUnwindEnvironment* environment;
};

// Register access through the model (masked getters, plain setters).
std::uint64_t CRSRegisterGetPC(const CRSThreadContext* context);
std::uint64_t CRSRegisterGetSP(const CRSThreadContext* context);
std::uint64_t CRSRegisterGetLR(const CRSThreadContext* context);
std::uint64_t CRSRegisterGetFP(const CRSThreadContext* context);
// DWARF numbering: 0-28 x0-x28, 29 fp, 30 lr (setting it sets pc too), 31 sp.
std::uint64_t CRSRegisterGetByDwarfNumber(const CRSThreadContext* context, const CRSArm64Registers* registers,
                                          std::uint64_t number);
bool CRSRegisterSetByDwarfNumber(CRSArm64Registers* registers, std::uint64_t number, std::uint64_t value);

// Zeroes the context and copies the registers; false for a null context.
bool CRSUnwindInit(CRSThreadContext* context, const CRSArm64Registers* registers,
                   const CRSUnwindEnvironment* environment = CRSUnwindProcessEnvironment());
bool CRSUnwindNextFrame(CRSThreadContext* context);
bool CRSUnwindWithFramePointer(CRSThreadContext* context, bool tryLinkRegister);
bool CRSUnwindWithLRRegister(CRSThreadContext* context);

// Compact unwind ("__unwind_info").
struct CRSCompactUnwindContext {
  std::uint64_t unwindInfo;
  std::uint64_t ehFrame;
  std::uint64_t loadAddress;
  struct {
    std::uint32_t version;
    std::uint32_t commonEncodingsArraySectionOffset;
    std::uint32_t commonEncodingsArrayCount;
    std::uint32_t personalityArraySectionOffset;
    std::uint32_t personalityArrayCount;
    std::uint32_t indexSectionOffset;
    std::uint32_t indexCount;
  } header;
  struct {
    std::uint32_t functionOffset;
    std::uint32_t secondLevelPagesSectionOffset;
    std::uint32_t lsdaIndexArraySectionOffset;
  } firstLevelEntry;
  std::uint32_t firstLevelNextFunctionOffset;
};

struct CRSCompactUnwindResult {
  std::uint32_t encoding;
  std::uint64_t functionStart;
  std::uint64_t functionEnd;
};

inline constexpr std::uint32_t kCRSCompactModeMask = 0x0F000000;
inline constexpr std::uint32_t kCRSCompactModeFrameless = 0x02000000;
inline constexpr std::uint32_t kCRSCompactModeDwarf = 0x03000000;
inline constexpr std::uint32_t kCRSCompactModeFrame = 0x04000000;
inline constexpr std::uint32_t kCRSCompactDwarfOffsetMask = 0x00FFFFFF;

bool CRSCompactUnwindInit(CRSThreadContext* thread, CRSCompactUnwindContext* context, std::uint64_t unwindInfo,
                          std::uint64_t ehFrame, std::uint64_t loadAddress);
bool CRSCompactUnwindLookup(CRSThreadContext* thread, const CRSCompactUnwindContext* context, std::uint64_t pc,
                            CRSCompactUnwindResult* result);
bool CRSCompactUnwindLookupAndCompute(CRSThreadContext* thread, CRSCompactUnwindContext* context);
bool CRSCompactUnwindComputeRegisters(CRSThreadContext* thread, const CRSCompactUnwindContext* context,
                                      const CRSCompactUnwindResult& result);

// DWARF call-frame information.
struct CRSDwarfCIERecord {
  std::uint64_t length;
  std::uint32_t cieId;
  std::uint8_t version;
  char augmentation[16];
  std::uint64_t codeAlignFactor;
  std::int64_t dataAlignFactor;
  std::uint64_t returnAddressRegister;
  std::uint8_t pointerEncoding;
  std::uint8_t lsdaEncoding;
  std::uint8_t personalityEncoding;
  std::uint64_t personalityAddress;
  bool signalFrame;
  std::uint64_t instructions;
  std::uint64_t instructionsLength;
};

struct CRSDwarfFDERecord {
  std::uint64_t length;
  std::uint32_t cieOffset;
  std::uint64_t startAddress;
  std::uint64_t rangeSize;
  std::uint64_t instructions;
  std::uint64_t instructionsLength;
};

struct CRSDwarfCFIRecord {
  CRSDwarfCIERecord cie;
  CRSDwarfFDERecord fde;
};

enum CRSDwarfRuleKind : std::uint32_t {
  CRSDwarfRuleNone = 0,
  CRSDwarfRuleAtCFAOffset = 1,
  CRSDwarfRuleOffsetFromCFA = 2,
  CRSDwarfRuleInRegister = 3,
  CRSDwarfRuleAtExpression = 4,
  CRSDwarfRuleExpressionValue = 5,
};

struct CRSDwarfRegisterRule {
  std::uint32_t kind;
  std::uint64_t value;
};

struct CRSDwarfState {
  std::uint64_t cfaRegister;
  std::uint64_t cfaRegisterOffset;
  std::uint64_t cfaExpression;
  CRSDwarfRegisterRule registers[kCRSDwarfRegisterCount];
};

// Readers over the environment's memory; each advances `*cursor`.
bool CRSReadU8(CRSThreadContext* t, std::uint64_t* cursor, std::uint8_t* out);
bool CRSReadU16(CRSThreadContext* t, std::uint64_t* cursor, std::uint16_t* out);
bool CRSReadU32(CRSThreadContext* t, std::uint64_t* cursor, std::uint32_t* out);
bool CRSReadU64(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out);
bool CRSReadULEB128(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out);
bool CRSReadSLEB128(CRSThreadContext* t, std::uint64_t* cursor, std::int64_t* out);
// The 32-bit length, or the 64-bit one after 0xFFFFFFFF.
bool CRSReadDwarfLength(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out);
// All ones for an unsupported encoding; 0 for 0xFF (omit).
std::uint64_t CRSParseAddressWithEncodingAndAdvance(CRSThreadContext* t, std::uint64_t* cursor, std::uint8_t encoding);

bool CRSDwarfParseCIERecord(CRSThreadContext* t, std::uint64_t cie, CRSDwarfCIERecord* record);
bool CRSDwarfParseFDERecord(CRSThreadContext* t, std::uint64_t fde, CRSDwarfCFIRecord* record);
bool CRSDwarfParseCFIFromFDERecordOffset(CRSThreadContext* t, CRSDwarfCFIRecord* record, std::uint64_t ehFrame,
                                         std::uint64_t fdeOffset);
bool CRSDwarfInstructionsEnumerate(CRSThreadContext* t, std::uint64_t instructions, std::uint64_t length,
                                   const CRSDwarfCIERecord* cie, CRSDwarfState* state, std::uint64_t pcOffset);
bool CRSDwarfUnwindComputeRegisters(CRSThreadContext* t, const CRSDwarfCFIRecord* record);
bool CRSDwarfGetCFA(CRSThreadContext* t, const CRSDwarfState* state, std::uint64_t* cfa);
bool CRSDwarfEvalulateExpression(CRSThreadContext* t, std::uint64_t expression, const CRSArm64Registers* registers,
                                 std::uint64_t initialValue, std::uint64_t* result);

struct CRSDwarfExpressionMachine {
  std::uint64_t stack[kCRSDwarfExpressionStackSize];
  int stackIndex;  // entries on the stack; -1 when invalidated
  std::uint64_t cursor;
  std::uint64_t end;
  const CRSArm64Registers* registers;
};
bool CRSDwarfExpressionMachinePrepareForExecution(CRSDwarfExpressionMachine* machine, std::uint64_t expression,
                                                  std::uint64_t length, const CRSArm64Registers* registers,
                                                  std::uint64_t initialValue);
bool CRSDwarfExpressionMachineIsFinished(const CRSDwarfExpressionMachine* machine);
bool CRSDwarfExpressionMachineGetResult(const CRSDwarfExpressionMachine* machine, std::uint64_t* result);
bool CRSDwarfExpressionMachineExecuteNextOpcode(CRSThreadContext* t, CRSDwarfExpressionMachine* machine);

}  // namespace crash
