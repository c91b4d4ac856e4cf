/*
 * Walks a thread's stack one frame at a time from a set of arm64 registers. CRSUnwindInit fills a
 * CRSThreadContext, and a successful CRSUnwindNextFrame call leaves the next frame's registers in
 * it. A step looks up the image holding pc, searches its compact unwind table and follows the
 * encoding found there to the frame pointer, the link register or a DWARF frame description; when
 * that fails it falls back to the frame-pointer chain. Memory reads and image lookups go through
 * the context's environment, and a failed read comes back as a false result instead of a fault.
 */
#include "services/crash/capture/unwind.h"

#include <cstring>

#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/memory.h"

namespace crash {

namespace {

constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
constexpr std::uint64_t kWholeRange = 0x7FFFFFFFFFFFFFFFull;
constexpr std::uint32_t kUnwindInfoVersion = 1;
constexpr std::uint32_t kSecondLevelRegular = 2;
constexpr std::uint32_t kSecondLevelCompressed = 3;
// Eight bytes of seven bits give at most 56 bits of value; the signed limit of nine gives 63,
// which keeps each shift below 64.
constexpr int kLEBUnsignedMaxBytes = 8;
constexpr int kLEBSignedMaxBytes = 9;

bool processRead(const CRSUnwindEnvironment*, std::uint64_t address, void* out, std::size_t length) {
  return CRSCopyFromTaskMemory(reinterpret_cast<const void*>(address), out, length);
}

bool processFindImage(const CRSUnwindEnvironment*, std::uint64_t address, CRSBinaryImageNodeCopy* node) {
  return CRSBinaryImageSafeFindImageForAddress(address, node);
}

const CRSUnwindEnvironment kProcessEnvironment{processRead, processFindImage, nullptr, kCRSArm64PointerMask};

bool readMemory(CRSThreadContext* t, std::uint64_t address, void* out, std::size_t length) {
  return t->environment->read(t->environment, address, out, length);
}

bool isValid(std::uint64_t value) { return value >= kCRSMinimumValidAddress; }

}  // namespace

const CRSUnwindEnvironment* CRSUnwindProcessEnvironment() { return &kProcessEnvironment; }

// The getters mask the raw register, since a stored pointer may carry bits that are not part of
// the address and would upset comparisons and range checks. The raw value stays in registers.
std::uint64_t CRSRegisterGetPC(const CRSThreadContext* c) { return c->registers.pc & c->environment->pointerMask; }
std::uint64_t CRSRegisterGetSP(const CRSThreadContext* c) { return c->registers.sp & c->environment->pointerMask; }
std::uint64_t CRSRegisterGetLR(const CRSThreadContext* c) { return c->registers.lr & c->environment->pointerMask; }
std::uint64_t CRSRegisterGetFP(const CRSThreadContext* c) { return c->registers.fp & c->environment->pointerMask; }

// Numbers 0 to 28 are x0 to x28, then 29 is fp, 30 lr and 31 sp. The value is returned unmasked,
// and an unknown number gives 0, which a caller cannot tell from a register holding zero.
std::uint64_t CRSRegisterGetByDwarfNumber(const CRSThreadContext*, const CRSArm64Registers* r, std::uint64_t number) {
  if (number <= 28) return r->x[number];
  if (number == 29) return r->fp;
  if (number == 30) return r->lr;
  if (number == 31) return r->sp;
  CRS_LOG_WARN("WARN  [%s:%d] Error: Unrecognized get register number %llu\n", number);
  return 0;
}

bool CRSRegisterSetByDwarfNumber(CRSArm64Registers* r, std::uint64_t number, std::uint64_t value) {
  if (number <= 28) {
    r->x[number] = value;
  } else if (number == 29) {
    r->fp = value;
  } else if (number == 30) {
    // Restoring lr also moves pc, because the caller resumes at the return address; DWARF
    // unwinding relies on this to advance pc.
    r->lr = value;
    r->pc = value;
  } else if (number == 31) {
    r->sp = value;
  } else {
    CRS_LOG_WARN("WARN  [%s:%d] Unrecognized set register number %llu\n", number);
    return false;
  }
  return true;
}

// ---- readers ----

bool CRSReadU8(CRSThreadContext* t, std::uint64_t* cursor, std::uint8_t* out) {
  if (!readMemory(t, *cursor, out, 1)) return false;
  *cursor += 1;
  return true;
}
bool CRSReadU16(CRSThreadContext* t, std::uint64_t* cursor, std::uint16_t* out) {
  if (!readMemory(t, *cursor, out, 2)) return false;
  *cursor += 2;
  return true;
}
bool CRSReadU32(CRSThreadContext* t, std::uint64_t* cursor, std::uint32_t* out) {
  if (!readMemory(t, *cursor, out, 4)) return false;
  *cursor += 4;
  return true;
}
bool CRSReadU64(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out) {
  if (!readMemory(t, *cursor, out, 8)) return false;
  *cursor += 8;
  return true;
}

// Puts the low seven bits of each byte above those already read until a byte has its top bit
// clear: 0x90 0x01 gives 0x10 + (1 << 7) = 144.
bool CRSReadULEB128(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out) {
  std::uint64_t value = 0;
  int shift = 0;
  for (int i = 0; i < kLEBUnsignedMaxBytes; ++i) {
    std::uint8_t byte;
    if (!CRSReadU8(t, cursor, &byte)) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  *out = value;
  return true;
}

bool CRSReadSLEB128(CRSThreadContext* t, std::uint64_t* cursor, std::int64_t* out) {
  std::uint64_t value = 0;
  int shift = 0;
  std::uint8_t byte = 0;
  for (int i = 0; i < kLEBSignedMaxBytes; ++i) {
    if (!CRSReadU8(t, cursor, &byte)) return false;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  // Bit 0x40 of the last byte is the sign and is copied into the bits above. The single byte 0x78
  // gives 0x78 with shift 7, and filling from bit 7 upward makes it -8.
  if ((byte & 0x40) != 0 && shift < 64) value |= kAllOnes << shift;
  *out = static_cast<std::int64_t>(value);
  return true;
}

bool CRSReadDwarfLength(CRSThreadContext* t, std::uint64_t* cursor, std::uint64_t* out) {
  std::uint32_t length32;
  if (!CRSReadU32(t, cursor, &length32)) return false;
  // 0xFFFFFFFF announces the 64-bit form, where the real length follows in the next eight bytes.
  if (length32 != 0xFFFFFFFFu) {
    *out = length32;
    return true;
  }
  return CRSReadU64(t, cursor, out);
}

// Decodes a pointer in the DWARF exception-handling encoding: the low four bits choose the stored
// format, the bits 0x70 what it is relative to, and 0x80 whether the result is the address of the
// real pointer. Returns all ones on failure, and 0 without moving the cursor when the encoding is
// 0xFF (no value present).
std::uint64_t CRSParseAddressWithEncodingAndAdvance(CRSThreadContext* t, std::uint64_t* cursor, std::uint8_t encoding) {
  if (encoding == 0xFF) return 0;
  // Kept before reading, because a relative value counts from the address of the field itself.
  // With encoding 0x1B, a field at 0x1000 holding the 32-bit value -0x200 gives 0xE00.
  const std::uint64_t position = *cursor;
  std::uint64_t value = 0;
  bool ok = true;
  switch (encoding & 0x0F) {
    case 0x00:
    case 0x04:
      ok = CRSReadU64(t, cursor, &value);
      break;
    case 0x01:
      ok = CRSReadULEB128(t, cursor, &value);
      break;
    case 0x02: {
      std::uint16_t v = 0;
      ok = CRSReadU16(t, cursor, &v);
      value = v;
      break;
    }
    case 0x03: {
      std::uint32_t v = 0;
      ok = CRSReadU32(t, cursor, &v);
      value = v;
      break;
    }
    case 0x09: {
      std::int64_t v = 0;
      ok = CRSReadSLEB128(t, cursor, &v);
      value = static_cast<std::uint64_t>(v);
      break;
    }
    case 0x0A: {
      std::uint16_t v = 0;
      ok = CRSReadU16(t, cursor, &v);
      // Narrowed to the signed type first so that widening repeats the sign bit: 0xFFF0 becomes
      // -16, not 65520.
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(v)));
      break;
    }
    case 0x0B: {
      std::uint32_t v = 0;
      ok = CRSReadU32(t, cursor, &v);
      value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
      break;
    }
    case 0x0C:
      ok = CRSReadU64(t, cursor, &value);
      break;
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Unhandled: encoding 0x%02x\n", encoding);
      return kAllOnes;
  }
  if (!ok) return kAllOnes;
  switch (encoding & 0x70) {
    case 0x00:
      break;
    case 0x10:
      value += position;
      break;
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Unhandled: relative encoding 0x%02x\n", encoding);
      return kAllOnes;
  }
  if ((encoding & 0x80) != 0) {
    if (value == 0) return kAllOnes;
    std::uint64_t indirect = 0;
    if (!readMemory(t, value, &indirect, 8)) return kAllOnes;
    value = indirect;
  }
  return value;
}

// ---- DWARF CFI ----

bool CRSDwarfParseCIERecord(CRSThreadContext* t, std::uint64_t cie, CRSDwarfCIERecord* record) {
  // Starting from zero means that fields of absent augmentation letters stay 0; a pointerEncoding
  // of 0 then stands for plain 8-byte absolute addresses.
  std::memset(record, 0, sizeof(*record));
  record->pointerEncoding = 0;
  std::uint64_t cursor = cie;
  if (!CRSReadDwarfLength(t, &cursor, &record->length)) return false;
  if (record->length == 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: CIE length invalid\n");
    return false;
  }
  const std::uint64_t end = cursor + record->length;
  if (!CRSReadU32(t, &cursor, &record->cieId)) return false;
  if (record->cieId != 0) CRS_LOG_WARN("WARN  [%s:%d] Error: CIE flag not found\n");
  if (!CRSReadU8(t, &cursor, &record->version)) return false;
  if (record->version != 1 && record->version != 3) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: CIE version %u unsupported\n", record->version);
    return false;
  }
  std::size_t length = 0;
  for (;;) {
    std::uint8_t c;
    if (!CRSReadU8(t, &cursor, &c)) return false;
    if (c == 0) break;
    // Characters past the buffer are dropped but still read, because the cursor must reach the
    // byte after the terminator, where the next field begins.
    if (length + 1 < sizeof(record->augmentation)) record->augmentation[length++] = static_cast<char>(c);
  }
  record->augmentation[length] = 0;
  if (!CRSReadULEB128(t, &cursor, &record->codeAlignFactor)) return false;
  if (!CRSReadSLEB128(t, &cursor, &record->dataAlignFactor)) return false;
  // Version 1 stores the return address register in one byte, version 3 as a ULEB128; the wrong
  // choice could misplace everything that follows.
  if (record->version == 1) {
    std::uint8_t reg;
    if (!CRSReadU8(t, &cursor, &reg)) return false;
    record->returnAddressRegister = reg;
  } else if (!CRSReadULEB128(t, &cursor, &record->returnAddressRegister)) {
    return false;
  }
  if (length > 0) {
    if (record->augmentation[0] != 'z') {
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unimplemented: augmentation string %s\n", static_cast<const char*>(record->augmentation));
      return false;
    }
    std::uint64_t dataLength;
    if (!CRSReadULEB128(t, &cursor, &dataLength)) return false;
    const std::uint64_t dataEnd = cursor + dataLength;
    // The data fields follow the order of the letters, so each one must be consumed before the
    // next can be read; S has no data of its own.
    for (std::size_t i = 1; i < length; ++i) {
      switch (record->augmentation[i]) {
        case 'L':
          if (!CRSReadU8(t, &cursor, &record->lsdaEncoding)) return false;
          break;
        case 'P': {
          if (!CRSReadU8(t, &cursor, &record->personalityEncoding)) return false;
          record->personalityAddress = CRSParseAddressWithEncodingAndAdvance(t, &cursor, record->personalityEncoding);
          if (record->personalityAddress == kAllOnes || record->personalityAddress == kAllOnes - 1) {
            CRS_LOG_WARN("WARN  [%s:%d] Error: Found an invalid start address\n");
            return false;
          }
          break;
        }
        case 'R':
          if (!CRSReadU8(t, &cursor, &record->pointerEncoding)) return false;
          break;
        case 'S':
          record->signalFrame = true;
          break;
        default:
          CRS_LOG_WARN("WARN  [%s:%d] Error: Unhandled augmentation string entry %c\n",
                       static_cast<std::uint32_t>(static_cast<unsigned char>(record->augmentation[i])));
          return false;
      }
      if (cursor > dataEnd) return false;
    }
    // Jumps to the declared end, which also skips bytes that no letter consumed.
    cursor = dataEnd;
  }
  record->instructions = cursor;
  record->instructionsLength = end > cursor ? end - cursor : 0;
  return true;
}

bool CRSDwarfParseFDERecord(CRSThreadContext* t, std::uint64_t fde, CRSDwarfCFIRecord* record) {
  CRSDwarfFDERecord& f = record->fde;
  std::memset(&f, 0, sizeof(f));
  std::uint64_t cursor = fde;
  if (!CRSReadDwarfLength(t, &cursor, &f.length)) return false;
  if (f.length == 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: FDE has zero length\n");
    return false;
  }
  const std::uint64_t end = cursor + f.length;
  const std::uint64_t ciePointerPosition = cursor;
  if (!CRSReadU32(t, &cursor, &f.cieOffset)) return false;
  // The offset counts backwards from its own field: a field at 0x2004 holding 0x24 points to a CIE
  // at 0x1FE0. A CIE has zero in this place, so zero means the record is not an FDE.
  if (f.cieOffset == 0 || f.cieOffset > ciePointerPosition) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: CIE offset invalid\n");
    return false;
  }
  if (!CRSDwarfParseCIERecord(t, ciePointerPosition - f.cieOffset, &record->cie)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to parse CIE record\n");
    return false;
  }
  if (record->cie.version != 1 && record->cie.version != 3) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: CIE invalid\n");
    return false;
  }
  f.startAddress = CRSParseAddressWithEncodingAndAdvance(t, &cursor, record->cie.pointerEncoding);
  if (f.startAddress == kAllOnes) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Found an invalid start address\n");
    return false;
  }
  // The range is a size, so only the format bits of the encoding apply; keeping 0x10 would add the
  // field's address to it.
  f.rangeSize = CRSParseAddressWithEncodingAndAdvance(t, &cursor, record->cie.pointerEncoding & 0x0F);
  if (f.rangeSize == kAllOnes) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Found an invalid address range\n");
    return false;
  }
  if (record->cie.augmentation[0] == 'z') {
    std::uint64_t dataLength;
    if (!CRSReadULEB128(t, &cursor, &dataLength)) return false;
    cursor += dataLength;
  }
  f.instructions = cursor;
  f.instructionsLength = end > cursor ? end - cursor : 0;
  return true;
}

bool CRSDwarfParseCFIFromFDERecordOffset(CRSThreadContext* t, CRSDwarfCFIRecord* record, std::uint64_t ehFrame,
                                         std::uint64_t fdeOffset) {
  if (t == nullptr || record == nullptr || !isValid(ehFrame)) return false;
  return CRSDwarfParseFDERecord(t, ehFrame + fdeOffset, record);
}

namespace {

bool validRegister(std::uint64_t reg, const char* message) {
  if (reg < static_cast<std::uint64_t>(kCRSDwarfRegisterCount)) return true;
  CRS_LOG_WARN(message);
  return false;
}

// Steps over an expression. The rule keeps the address of the length prefix, which
// CRSDwarfEvalulateExpression reads again when it runs.
bool skipBlock(CRSThreadContext* t, std::uint64_t* cursor) {
  std::uint64_t length;
  if (!CRSReadULEB128(t, cursor, &length)) return false;
  *cursor += length;
  return true;
}

// One instruction; false fails the run.
bool executeInstruction(CRSThreadContext* t, std::uint64_t* cursor, const CRSDwarfCIERecord* cie, CRSDwarfState* state,
                        std::uint64_t* location) {
  // The top two bits select the compact instructions, which keep an operand in the low six bits;
  // when both are clear the whole byte is the opcode. For example, 0x44 with a code alignment
  // factor of 4 advances location by 16.
  std::uint8_t op;
  if (!CRSReadU8(t, cursor, &op)) return false;
  const std::uint8_t high = op & 0xC0;
  const std::uint8_t low = op & 0x3F;
  if (high == 0x40) {
    CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_advance_loc\n");
    *location += low * cie->codeAlignFactor;
    return true;
  }
  if (high == 0x80) {
    CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_offset\n");
    std::uint64_t offset;
    if (!validRegister(low, "WARN  [%s:%d] Error: Found an invalid DW_CFA_offset register number\n")) return false;
    if (!CRSReadULEB128(t, cursor, &offset)) return false;
    // The stored offset is multiplied by the data alignment factor: 0x9D 0x02 with factor -8 says
    // that register 29 is saved at CFA - 16. The negative result is kept as unsigned and wraps
    // back when it is added to the CFA.
    state->registers[low] = {CRSDwarfRuleAtCFAOffset, static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) * cie->dataAlignFactor)};
    return true;
  }
  // Bits 0xC0 ask for the rule the CIE had set, which the state does not keep separately, so the
  // run fails.
  if (high == 0xC0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unimplemented DWARF instruction with operand 0x%x\n", op);
    return false;
  }
  switch (op) {
    case 0x00:
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_nop\n");
      return true;
    case 0x01:
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_set_loc\n");
      *location = CRSParseAddressWithEncodingAndAdvance(t, cursor, cie->pointerEncoding);
      return true;
    case 0x02: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_advance_loc1\n");
      std::uint8_t delta;
      if (!CRSReadU8(t, cursor, &delta)) return false;
      *location += delta * cie->codeAlignFactor;
      return true;
    }
    case 0x03: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_advance_loc2\n");
      std::uint16_t delta;
      if (!CRSReadU16(t, cursor, &delta)) return false;
      *location += delta * cie->codeAlignFactor;
      return true;
    }
    case 0x04: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_advance_loc4\n");
      std::uint32_t delta;
      if (!CRSReadU32(t, cursor, &delta)) return false;
      *location += delta * cie->codeAlignFactor;
      return true;
    }
    case 0x08: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_same_value\n");
      std::uint64_t reg;
      if (!CRSReadULEB128(t, cursor, &reg)) return false;
      if (!validRegister(reg, "WARN  [%s:%d] Error: Found an invalid DW_CFA_same_value register number\n")) return false;
      // With no rule the register keeps the current frame's value, because
      // CRSDwarfUnwindComputeRegisters starts from a copy of the registers.
      state->registers[reg] = {CRSDwarfRuleNone, 0};
      return true;
    }
    case 0x09: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_register\n");
      std::uint64_t reg, other;
      if (!CRSReadULEB128(t, cursor, &reg) || !CRSReadULEB128(t, cursor, &other)) return false;
      if (!validRegister(reg, "WARN  [%s:%d] Error: Found an invalid DW_CFA_register register number\n")) return false;
      if (!validRegister(other, "WARN  [%s:%d] Error: Found an invalid DW_CFA_register second register number\n")) return false;
      state->registers[reg] = {CRSDwarfRuleInRegister, other};
      return true;
    }
    case 0x0C: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_def_cfa\n");
      std::uint64_t reg, offset;
      if (!CRSReadULEB128(t, cursor, &reg) || !CRSReadULEB128(t, cursor, &offset)) return false;
      if (!validRegister(reg, "WARN  [%s:%d] Error: Found an invalid DW_CFA_def_cfa register number\n")) return false;
      state->cfaRegister = reg;
      state->cfaRegisterOffset = offset;
      return true;
    }
    case 0x0D: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_def_cfa_register\n");
      std::uint64_t reg;
      if (!CRSReadULEB128(t, cursor, &reg)) return false;
      if (!validRegister(reg, "WARN  [%s:%d] Error: Found an invalid DW_CFA_def_cfa_register register number\n")) return false;
      // Changes the base register only; the offset from an earlier definition stays in force.
      // DW_CFA_def_cfa_offset does the opposite.
      state->cfaRegister = reg;
      return true;
    }
    case 0x0E: {
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_def_cfa_offset\n");
      return CRSReadULEB128(t, cursor, &state->cfaRegisterOffset);
    }
    case 0x0F:
      CRS_LOG_DEBUG("DEBUG [%s:%d] DW_CFA_def_cfa_expression\n");
      // This marker in cfaRegister makes CRSDwarfGetCFA evaluate the expression; a later
      // DW_CFA_def_cfa puts a real register back.
      state->cfaRegister = kCRSDwarfCFARegisterExpression;
      state->cfaExpression = *cursor;
      return skipBlock(t, cursor);
    // Opcode 0x10 computes the address where the register was saved, 0x16 the value itself, so
    // only the first needs a further memory read.
    case 0x10:
    case 0x16: {
      CRS_LOG_DEBUG(op == 0x10 ? "DEBUG [%s:%d] DW_CFA_expression\n" : "DEBUG [%s:%d] DW_CFA_val_expression\n");
      std::uint64_t reg;
      if (!CRSReadULEB128(t, cursor, &reg)) return false;
      if (!validRegister(reg, "WARN  [%s:%d] Error: Found an invalid DW_CFA_expression register number\n")) return false;
      state->registers[reg] = {op == 0x10 ? CRSDwarfRuleAtExpression : CRSDwarfRuleExpressionValue, *cursor};
      return skipBlock(t, cursor);
    }
    // Known but unsupported instructions and unknown bytes both fail the run, since going on with
    // a missing rule could produce wrong registers. The step then falls back to the frame pointer.
    case 0x05:
    case 0x06:
    case 0x07:
    case 0x0A:
    case 0x0B:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x14:
    case 0x15:
    case 0x2D:
    case 0x2E:
    case 0x2F:
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unimplemented DWARF instruction 0x%x\n", op);
      return false;
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unrecognized DWARF instruction 0x%x\n", op);
      return false;
  }
}

}  // namespace

bool CRSDwarfInstructionsEnumerate(CRSThreadContext* t, std::uint64_t instructions, std::uint64_t length,
                                   const CRSDwarfCIERecord* cie, CRSDwarfState* state, std::uint64_t pcOffset) {
  std::uint64_t cursor = instructions;
  const std::uint64_t end = instructions + length;
  std::uint64_t location = 0;
  while (cursor < end && location < pcOffset) {
    // Read ahead only so that the failure log can name the opcode; the result needs no check,
    // because executeInstruction reads the same byte and reports a failure.
    std::uint8_t op = 0;
    (void)readMemory(t, cursor, &op, 1);
    if (!executeInstruction(t, &cursor, cie, state, &location)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: Failed to execute dwarf instruction 0x%x\n", op);
      return false;
    }
  }
  return true;
}

// ---- expressions ----

bool CRSDwarfExpressionMachinePrepareForExecution(CRSDwarfExpressionMachine* m, std::uint64_t expression,
                                                  std::uint64_t length, const CRSArm64Registers* registers,
                                                  std::uint64_t initialValue) {
  // The expression address is that of the first opcode, past the length prefix. The machine keeps
  // the registers pointer and makes no copy, so the registers must stay alive and unchanged while
  // it runs. The initial value is already on the stack when execution starts: 0 for a CFA
  // expression, the CFA for a register rule.
  if (m == nullptr || registers == nullptr) return false;
  std::memset(m, 0, sizeof(*m));
  m->cursor = expression;
  m->end = expression + length;
  m->registers = registers;
  m->stack[0] = initialValue;
  m->stackIndex = 1;
  return true;
}

// A position past the end also counts as finished, because an operand may carry the cursor beyond
// it.
bool CRSDwarfExpressionMachineIsFinished(const CRSDwarfExpressionMachine* m) { return m->cursor >= m->end; }

bool CRSDwarfExpressionMachineGetResult(const CRSDwarfExpressionMachine* m, std::uint64_t* result) {
  if (m->stackIndex <= 0 || result == nullptr) return false;
  *result = m->stack[m->stackIndex - 1];
  return true;
}

namespace {
// stackIndex is the next free place. A failure sets it to -1, which makes every later push, pop
// and result request fail too.
bool push(CRSDwarfExpressionMachine* m, std::uint64_t value) {
  if (m->stackIndex < 0 || m->stackIndex >= kCRSDwarfExpressionStackSize) {
    m->stackIndex = -1;
    return false;
  }
  m->stack[m->stackIndex++] = value;
  return true;
}
bool pop(CRSDwarfExpressionMachine* m, std::uint64_t* value) {
  if (m->stackIndex <= 0) {
    m->stackIndex = -1;
    return false;
  }
  *value = m->stack[--m->stackIndex];
  return true;
}
}  // namespace

bool CRSDwarfExpressionMachineExecuteNextOpcode(CRSThreadContext* t, CRSDwarfExpressionMachine* m) {
  std::uint8_t op;
  if (!CRSReadU8(t, &m->cursor, &op)) return false;
  std::uint64_t a = 0, b = 0;
  if (op >= 0x30 && op <= 0x4F) return push(m, op - 0x30u);
  // The register number is in the opcode and a signed offset follows: 0x8F 0x10 pushes sp + 16.
  if (op >= 0x70 && op <= 0x8F) {
    std::int64_t offset;
    if (!CRSReadSLEB128(t, &m->cursor, &offset)) return false;
    const std::uint64_t reg = CRSRegisterGetByDwarfNumber(t, m->registers, op - 0x70u);
    return push(m, reg + static_cast<std::uint64_t>(offset));
  }
  switch (op) {
    case 0x06:
      if (!pop(m, &a)) return false;
      if (!readMemory(t, a, &b, 8)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      return push(m, b);
    case 0x12:
      if (!pop(m, &a)) return false;
      return push(m, a) && push(m, a);
    case 0x16:
      // The old top is pushed back first, so the value that was below it ends on top.
      if (!pop(m, &a) || !pop(m, &b)) return false;
      return push(m, a) && push(m, b);
    case 0x1A:
      if (!pop(m, &a) || !pop(m, &b)) return false;
      return push(m, a & b);
    case 0x22:
      if (!pop(m, &a) || !pop(m, &b)) return false;
      return push(m, a + b);
    case 0x23: {
      std::uint64_t operand;
      if (!pop(m, &a) || !CRSReadULEB128(t, &m->cursor, &operand)) return false;
      return push(m, a + operand);
    }
    case 0x2E:
      if (!pop(m, &a) || !pop(m, &b)) return false;
      return push(m, a != b ? 1 : 0);
    case 0x94: {
      std::uint8_t size;
      if (!pop(m, &a) || !CRSReadU8(t, &m->cursor, &size)) return false;
      if (size != 1 && size != 2 && size != 4 && size != 8) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: unrecognized DW_OP_deref_size argument %x\n", size);
        return false;
      }
      // Cleared first because fewer than eight bytes may be read; on little-endian arm64 the upper
      // part then stays zero.
      std::uint64_t value = 0;
      if (!readMemory(t, a, &value, size)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: DW_OP_deref failed to read memory\n");
        return false;
      }
      return push(m, value);
    }
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unrecognized DWARF expression opcode 0x%x\n", op);
      return false;
  }
}

bool CRSDwarfEvalulateExpression(CRSThreadContext* t, std::uint64_t expression, const CRSArm64Registers* registers,
                                 std::uint64_t initialValue, std::uint64_t* result) {
  std::uint64_t cursor = expression;
  std::uint64_t length = 0;
  if (!CRSReadULEB128(t, &cursor, &length)) return false;
  if (length == 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: DWARF expression length is zero\n");
    return false;
  }
  CRSDwarfExpressionMachine machine;
  if (!CRSDwarfExpressionMachinePrepareForExecution(&machine, cursor, length, registers, initialValue)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: unable to init DWARF expression machine\n");
    return false;
  }
  while (!CRSDwarfExpressionMachineIsFinished(&machine)) {
    if (!CRSDwarfExpressionMachineExecuteNextOpcode(t, &machine)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
  if (!CRSDwarfExpressionMachineIsFinished(&machine)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  if (!CRSDwarfExpressionMachineGetResult(&machine, result)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: failed to get DWARF expression result\n");
    return false;
  }
  return true;
}

// The canonical frame address (CFA) is the base that saved-register offsets count from. It comes
// from an expression or from a register plus an offset, both using the current frame's registers:
// sp 0x7000 with offset 0x40 gives 0x7040.
bool CRSDwarfGetCFA(CRSThreadContext* t, const CRSDwarfState* state, std::uint64_t* cfa) {
  if (state->cfaRegister == kCRSDwarfCFARegisterExpression) {
    if (!CRSDwarfEvalulateExpression(t, state->cfaExpression, &t->registers, 0, cfa)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: failed to compute CFA expression\n");
      return false;
    }
    return true;
  }
  *cfa = CRSRegisterGetByDwarfNumber(t, &t->registers, state->cfaRegister) + state->cfaRegisterOffset;
  return true;
}

namespace {
// Finds one register's value in the caller by its rule. Expressions run with the CFA already on
// the stack, and the in-register rule reads t->registers, which must therefore still hold the
// current frame.
bool savedRegisterValue(CRSThreadContext* t, std::uint64_t cfa, const CRSDwarfRegisterRule& rule, std::uint64_t* out) {
  switch (rule.kind) {
    case CRSDwarfRuleAtCFAOffset:
      if (!readMemory(t, cfa + rule.value, out, 8)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to read CFA value\n");
        *out = 0;
        return false;
      }
      return true;
    case CRSDwarfRuleOffsetFromCFA:
      CRS_LOG_WARN("WARN  [%s:%d] Error: OffsetFromCFA unhandled\n");
      *out = 0;
      return false;
    case CRSDwarfRuleInRegister:
      *out = CRSRegisterGetByDwarfNumber(t, &t->registers, rule.value);
      return true;
    case CRSDwarfRuleAtExpression: {
      std::uint64_t address;
      if (!CRSDwarfEvalulateExpression(t, rule.value, &t->registers, cfa, &address)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: unable to evaluate expression\n");
        return false;
      }
      if (!readMemory(t, address, out, 8)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to read memory computed from expression\n");
        return false;
      }
      return true;
    }
    case CRSDwarfRuleExpressionValue:
      if (!CRSDwarfEvalulateExpression(t, rule.value, &t->registers, cfa, out)) {
        CRS_LOG_WARN("WARN  [%s:%d] Error: unable to evaluate expression\n");
        return false;
      }
      return true;
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unrecognized register save location 0x%x\n", rule.kind);
      return false;
  }
}
}  // namespace

// Derives the caller's registers from a parsed FDE. The CIE's instructions run first to set the
// starting rules, then the FDE's instructions change them for the position of pc, so both runs
// share one state. t->registers is replaced only at the very end, so after a failure the frame
// pointer can still be tried from the same values.
bool CRSDwarfUnwindComputeRegisters(CRSThreadContext* t, const CRSDwarfCFIRecord* record) {
  CRSDwarfState state;
  std::memset(&state, 0, sizeof(state));
  // The huge offset keeps the location limit from cutting the CIE run short.
  if (!CRSDwarfInstructionsEnumerate(t, record->cie.instructions, record->cie.instructionsLength, &record->cie, &state,
                                     kWholeRange)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to run CIE instructions\n");
    return false;
  }
  const std::uint64_t pc = CRSRegisterGetPC(t);
  if (pc < record->fde.startAddress) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  if (!CRSDwarfInstructionsEnumerate(t, record->fde.instructions, record->fde.instructionsLength, &record->cie, &state,
                                     pc - record->fde.startAddress)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to run FDE instructions\n");
    return false;
  }
  std::uint64_t cfa;
  if (!CRSDwarfGetCFA(t, &state, &cfa)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: failed to get CFA\n");
    return false;
  }
  // Rules read the current frame while results are collected in this copy; writing into
  // t->registers directly would let a register restored early change the outcome of a later rule.
  CRSArm64Registers updated = t->registers;
  for (int reg = 0; reg < kCRSDwarfRegisterCount; ++reg) {
    if (state.registers[reg].kind == CRSDwarfRuleNone) continue;
    std::uint64_t value;
    if (!savedRegisterValue(t, cfa, state.registers[reg], &value) ||
        !CRSRegisterSetByDwarfNumber(&updated, static_cast<std::uint64_t>(reg), value)) {
      CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to restore register value\n");
      return false;
    }
  }
  // The CFA is taken as the caller's sp, and setting it after the loop overrides a rule for
  // register 31.
  if (!CRSRegisterSetByDwarfNumber(&updated, 31, cfa)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to restore SP value\n");
    return false;
  }
  // An unchanged sp would put the walk on the same frame again, so it is treated as a failure.
  if (updated.sp == t->registers.sp) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Stack pointer hasn't changed\n");
    return false;
  }
  // pc follows lr in CRSRegisterSetByDwarfNumber, so an unchanged lr is taken to mean that no
  // return address was restored.
  if (updated.lr == t->registers.lr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: PC hasn't changed\n");
    return false;
  }
  t->registers = updated;
  return true;
}

// ---- compact unwind ----

bool CRSCompactUnwindInit(CRSThreadContext* t, CRSCompactUnwindContext* context, std::uint64_t unwindInfo,
                          std::uint64_t ehFrame, std::uint64_t loadAddress) {
  if (context == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: invalid context passed to compact unwind init");
    return false;
  }
  if (!isValid(unwindInfo)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: invalid unwind info passed to compact unwind init");
    return false;
  }
  if (!isValid(loadAddress)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: invalid load address passed to compact unwind init");
    return false;
  }
  std::memset(context, 0, sizeof(*context));
  context->unwindInfo = unwindInfo;
  context->ehFrame = ehFrame;
  context->loadAddress = loadAddress;
  if (!readMemory(t, unwindInfo, &context->header, sizeof(context->header))) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: could not read memory contents of unwindInfo\n");
    return false;
  }
  if (context->header.version != kUnwindInfoVersion) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: bad unwind_info structure version (%d != %d)\n", context->header.version,
                 kUnwindInfoVersion);
    return false;
  }
  return true;
}

namespace {

// Finds the function holding pc in a compressed second-level page, and its encoding. An entry is
// one 32-bit word: the low 24 bits are the function's offset from the first-level entry's
// function, the high 8 bits an encoding index, so 0x03000120 means offset 0x120 and encoding 3.
// The search relies on entries sorted by offset and on the caller having filled firstLevelEntry
// and firstLevelNextFunctionOffset.
bool lookupCompressed(CRSThreadContext* t, const CRSCompactUnwindContext* c, std::uint64_t page, std::uint64_t pc,
                      CRSCompactUnwindResult* result) {
  struct {
    std::uint32_t kind;
    std::uint16_t entryPageOffset;
    std::uint16_t entryCount;
    std::uint16_t encodingsPageOffset;
    std::uint16_t encodingsCount;
  } header;
  if (!readMemory(t, page, &header, sizeof(header))) return false;
  const std::uint64_t base = c->loadAddress + c->firstLevelEntry.functionOffset;
  std::uint64_t target = 0;
  if (pc <= base) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: PC is invalid\n");
  } else {
    target = pc - base;
  }
  const std::uint64_t entries = page + header.entryPageOffset;
  auto entryAt = [&](std::uint32_t index, std::uint32_t* entry) { return readMemory(t, entries + 4ull * index, entry, 4); };
  // The last entry whose offset is at or below the target (binary search).
  std::int64_t low = 0, high = static_cast<std::int64_t>(header.entryCount) - 1, found = -1;
  while (low <= high) {
    const std::int64_t mid = (low + high) / 2;
    std::uint32_t entry;
    if (!entryAt(static_cast<std::uint32_t>(mid), &entry)) return false;
    if ((entry & 0x00FFFFFF) <= target) {
      found = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  if (found < 0) {
    CRS_LOG_INFO("INFO  [%s:%d] Unable to find PC in second level\n");
    return false;
  }
  std::uint32_t entry;
  if (!entryAt(static_cast<std::uint32_t>(found), &entry)) return false;
  result->functionStart = base + (entry & 0x00FFFFFF);
  // A function ends where the next one begins; for the last entry on the page that is the start of
  // the next first-level range.
  if (found + 1 < header.entryCount) {
    std::uint32_t next;
    if (!entryAt(static_cast<std::uint32_t>(found + 1), &next)) return false;
    result->functionEnd = base + (next & 0x00FFFFFF);
  } else {
    result->functionEnd = c->loadAddress + c->firstLevelNextFunctionOffset;
  }
  // A pc below base was searched as offset 0 and can match the first entry; this check turns it
  // away.
  if (pc < result->functionStart || pc >= result->functionEnd) {
    CRS_LOG_WARN("WARN  [%s:%d] PC does not match computed function range\n");
    return false;
  }
  const std::uint32_t index = entry >> 24;
  std::uint64_t encodingAddress;
  // Indexes below the common count refer to the table shared by the whole image, the others to the
  // page's own table: with 5 common encodings, index 7 is entry 2 of the page table, 8 bytes in.
  if (index < c->header.commonEncodingsArrayCount) {
    encodingAddress = c->unwindInfo + c->header.commonEncodingsArraySectionOffset + 4ull * index;
  } else {
    encodingAddress = page + header.encodingsPageOffset + 4ull * (index - c->header.commonEncodingsArrayCount);
  }
  if (!readMemory(t, encodingAddress, &result->encoding, 4)) return false;
  if (result->encoding == 0) {
    CRS_LOG_INFO("INFO  [%s:%d] Entry has has no unwind info\n");
    return false;
  }
  return true;
}

}  // namespace

bool CRSCompactUnwindLookup(CRSThreadContext* t, const CRSCompactUnwindContext* c, std::uint64_t pc,
                            CRSCompactUnwindResult* result) {
  // The first word of a page tells its kind. Only compressed pages are searched; a regular page
  // makes the lookup fail, and the step falls back to the frame pointer.
  std::uint64_t page = c->unwindInfo + c->firstLevelEntry.secondLevelPagesSectionOffset;
  std::uint32_t kind;
  if (!readMemory(t, page, &kind, 4)) return false;
  if (kind == kSecondLevelCompressed) {
    CRS_LOG_INFO("INFO  [%s:%d] Found a second level compressed header\n");
    if (lookupCompressed(t, c, page, pc, result)) return true;
    CRS_LOG_INFO("INFO  [%s:%d] Second-level PC lookup failed\n");
    return false;
  }
  if (kind == kSecondLevelRegular) {
    CRS_LOG_INFO("INFO  [%s:%d] Found a second level regular header\n");
    CRS_LOG_WARN("WARN  [%s:%d] Encountered a regular second-level page\n");
    return false;
  }
  CRS_LOG_ERROR("ERROR [%s:%d] Unrecognized header kind - unable to continue\n");
  return false;
}

// Applies the encoding to the registers. Its mode bits choose between the frame record at fp, a
// DWARF description in ehFrame, and lr alone. A false result leaves it to CRSUnwindNextFrame to
// try the frame pointer.
bool CRSCompactUnwindComputeRegisters(CRSThreadContext* t, const CRSCompactUnwindContext* c,
                                      const CRSCompactUnwindResult& result) {
  switch (result.encoding & kCRSCompactModeMask) {
    case kCRSCompactModeFrame:
      return CRSUnwindWithFramePointer(t, false);
    case kCRSCompactModeDwarf: {
      const std::uint64_t offset = result.encoding & kCRSCompactDwarfOffsetMask;
      CRS_LOG_INFO("INFO  [%s:%d] Trying to read dwarf data with offset %lx\n", offset);
      CRSDwarfCFIRecord record;
      if (!CRSDwarfParseCFIFromFDERecordOffset(t, &record, c->ehFrame, offset)) {
        CRS_LOG_ERROR("ERROR [%s:%d] Unable to init FDE\n");
        return false;
      }
      if (!CRSDwarfUnwindComputeRegisters(t, &record)) {
        CRS_LOG_ERROR("ERROR [%s:%d] Failed to compute DWARF registers\n");
        return false;
      }
      return true;
    }
    case kCRSCompactModeFrameless:
      t->registers.pc = CRSRegisterGetLR(t);
      return true;
    default:
      CRS_LOG_WARN("WARN  [%s:%d] Invalid encoding 0x%x\n", result.encoding);
      return false;
  }
}

bool CRSCompactUnwindLookupAndCompute(CRSThreadContext* t, CRSCompactUnwindContext* c) {
  const std::uint64_t pc = CRSRegisterGetPC(t);
  if (pc < c->loadAddress) return false;
  const std::uint64_t offset = pc - c->loadAddress;
  // The last index entry serves only as the end of the one before it, so a usable index has at
  // least two.
  if (c->header.indexCount < 2) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to find pc in first level\n");
    return false;
  }
  bool found = false;
  for (std::uint32_t i = 0; i + 1 < c->header.indexCount; ++i) {
    std::uint32_t entry[3];
    std::uint32_t next[3];
    const std::uint64_t at = c->unwindInfo + c->header.indexSectionOffset + 12ull * i;
    if (!readMemory(t, at, entry, sizeof(entry)) || !readMemory(t, at + 12, next, sizeof(next))) return false;
    // Ranges are half open: with entries at 0x1000 and 0x5000, offset 0x4FFF belongs to the first
    // and 0x5000 to the next.
    if (entry[0] <= offset && offset < next[0]) {
      c->firstLevelEntry = {entry[0], entry[1], entry[2]};
      c->firstLevelNextFunctionOffset = next[0];
      found = true;
      break;
    }
  }
  if (!found) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to find pc in first level\n");
    return false;
  }
  CRS_LOG_DEBUG("DEBUG [%s:%d] Found first level (second => %u)\n", c->firstLevelEntry.secondLevelPagesSectionOffset);
  CRSCompactUnwindResult result{};
  if (!CRSCompactUnwindLookup(t, c, pc, &result)) {
    CRS_LOG_INFO("INFO  [%s:%d] Unable to lookup compact unwind for pc %p\n", pc);
    return false;
  }
  if (!CRSCompactUnwindComputeRegisters(t, c, result)) {
    CRS_LOG_ERROR("ERROR [%s:%d] Failed to compute registers\n");
    return false;
  }
  return true;
}

// ---- the walk ----

bool CRSUnwindInit(CRSThreadContext* context, const CRSArm64Registers* registers, const CRSUnwindEnvironment* environment) {
  if (context == nullptr || registers == nullptr) return false;
  // Zeroed counters make the first CRSUnwindNextFrame call report the starting frame without
  // unwinding. The registers are copied, but the environment is kept as a pointer and must outlive
  // the walk.
  std::memset(context, 0, sizeof(*context));
  context->registers = *registers;
  context->environment = environment != nullptr ? environment : CRSUnwindProcessEnvironment();
  return true;
}

// Moves to the caller by setting pc alone; sp and fp stay, so the next step can still use the same
// frame record.
bool CRSUnwindWithLRRegister(CRSThreadContext* t) {
  const std::uint64_t lr = CRSRegisterGetLR(t);
  if (!isValid(lr)) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: LR value is invalid\n");
    return false;
  }
  t->registers.pc = lr;
  return true;
}

// Moves to the caller through the frame record at fp: the first word is the caller's fp, the
// second the return address. With fp 0x7000 the 16 bytes there are read and sp becomes 0x7010,
// just above them. When allowed, lr is tried first, since the innermost function may not have
// stored a record yet.
bool CRSUnwindWithFramePointer(CRSThreadContext* t, bool tryLinkRegister) {
  if (tryLinkRegister) {
    if (CRSUnwindWithLRRegister(t)) return true;
    CRS_LOG_WARN("WARN  [%s:%d] Unable to use LR, skipping\n");
  }
  const std::uint64_t fp = CRSRegisterGetFP(t);
  std::uint64_t frame[2];
  if (!readMemory(t, fp, frame, sizeof(frame))) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: failed to read memory at address %p\n", fp);
    return false;
  }
  t->registers.pc = frame[1];
  t->registers.fp = frame[0];
  t->registers.sp = fp + 16;
  return true;
}

// Moves the context to the next frame; the first call only checks and counts the starting
// registers, and later ones unwind. False ends the walk: a bad pc or sp, the frame limit, or no
// way to find the caller. On entry the registers are those of the frame reported last.
bool CRSUnwindNextFrame(CRSThreadContext* t) {
  if (t == nullptr || t->environment == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: invalid inputs\n");
    return false;
  }
  if (!isValid(CRSRegisterGetPC(t)) || !isValid(CRSRegisterGetSP(t))) {
    if (t->frameCount == 0) {
      CRS_LOG_WARN("WARN  [%s:%d] Cancelling unwind for thread with invalid PC/SP\n");
    } else {
      CRS_LOG_WARN("WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
    }
    return false;
  }
  if (t->frameCount >= kCRSUnwindMaximumFrames) {
    CRS_LOG_WARN("WARN  [%s:%d] Exceeded maximum number of frames\n");
    CRS_LOG_ERROR("ERROR [%s:%d] Failed to advance to the next frame\n");
    return false;
  }
  if (t->frameCount > 0) {
    // A return address points after the call, which may be the last instruction of its function.
    // If the call ends at 0x5000, where another function starts, looking up 0x4FFF still finds the
    // right one. The reduced value is replaced by the method that finds the caller's pc.
    t->registers.pc = CRSRegisterGetPC(t) - 1;
    if (!isValid(CRSRegisterGetPC(t))) {
      CRS_LOG_ERROR("ERROR [%s:%d] PC is invalid\n");
      return false;
    }
    // Stays false when the image, its unwind information or a usable encoding is missing; the walk
    // does not end there, because the frame pointer is tried next.
    bool done = false;
    CRSBinaryImageNodeCopy image;
    const std::uint64_t pc = CRSRegisterGetPC(t);
    if (!t->environment->findImage(t->environment, pc, &image)) {
      CRS_LOG_WARN("WARN  [%s:%d] Unable to find binary for %p\n", pc);
    } else if (image.unwindInfo < kCRSMinimumValidAddress) {
      CRS_LOG_INFO("INFO  [%s:%d] Binary image at %p has no unwind info\n", image.baseAddress);
    } else {
      CRSCompactUnwindContext compact;
      if (!CRSCompactUnwindInit(t, &compact, image.unwindInfo, image.ehFrame, image.baseAddress)) {
        CRS_LOG_ERROR("ERROR [%s:%d] Unable to read unwind info\n");
      } else {
        done = CRSCompactUnwindLookupAndCompute(t, &compact);
      }
    }
    if (!done) {
      // A zero fp marks the end of the chain, and a pc of 0 then fails the validity check below,
      // which stops the walk. Otherwise lr may be used only while frameCount is 1, since the
      // frame-pointer path does not update it for later frames.
      if (CRSRegisterGetFP(t) == 0) {
        CRS_LOG_WARN("WARN  [%s:%d] FP is zero, aborting unwind\n");
        t->registers.pc = 0;
      } else if (!CRSUnwindWithFramePointer(t, t->frameCount == 1)) {
        CRS_LOG_ERROR("ERROR [%s:%d] Unable to use frame pointer\n");
        return false;
      }
    }
  }
  // The frame-pointer and DWARF paths store what they read without checking it, so the new pc and
  // sp are tested before the frame is counted.
  const std::uint64_t pc = CRSRegisterGetPC(t);
  if (!isValid(pc)) return false;
  if (!isValid(CRSRegisterGetSP(t))) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n", CRSRegisterGetSP(t));
    return false;
  }
  // Counts frames in a row with the same pc: A, A, A, B give 0, 1, 2, 0. lastFramePC starts at 0,
  // which a valid pc does not equal, so the first frame counts as new.
  t->repeatCount = pc == t->lastFramePC ? t->repeatCount + 1 : 0;
  t->frameCount += 1;
  t->lastFramePC = pc;
  return true;
}

}  // namespace crash
