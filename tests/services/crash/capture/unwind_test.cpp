/*
 * Drives the arm64 stack unwinder over hand-built memory, so the expected frames and registers
 * follow from bytes written in the tests. A Space holds those bytes and supplies the read and
 * image-lookup callbacks; its env() goes to CRSUnwindInit before a context is used. Bytes packs
 * records, which buildEhFrame and buildUnwindInfo turn into DWARF and compact unwind tables inside
 * a Space. The tests then either walk whole stacks through CRSUnwindNextFrame or call the CFI,
 * expression, pointer and compact lookups directly on an initialised context.
 */
#include "services/crash/capture/unwind.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

namespace {

using namespace crash;

// A synthetic address space: regions of bytes at chosen addresses, and at most one image.
class Space {
 public:
  // The environment keeps a raw pointer to this object and the callbacks cast it back. A copied
  // Space would still read from its source, so tests build a Space in place and keep it alive
  // while a context uses it.
  Space() {
    env_.read = [](const CRSUnwindEnvironment* e, std::uint64_t address, void* out, std::size_t length) {
      return static_cast<Space*>(e->data)->read(address, out, length);
    };
    env_.findImage = [](const CRSUnwindEnvironment* e, std::uint64_t address, CRSBinaryImageNodeCopy* node) {
      const Space* s = static_cast<Space*>(e->data);
      // A zero base means no image was set. Otherwise the range is half open: base 0x40000000 with
      // size 0x10000 covers 0x4000ffff but not 0x40010000.
      if (s->image_.baseAddress == 0 || address < s->image_.baseAddress ||
          address >= s->image_.baseAddress + s->image_.size) {
        return false;
      }
      *node = s->image_;
      return true;
    };
    env_.data = this;
    env_.pointerMask = kCRSArm64PointerMask;
  }
  void put(std::uint64_t address, const std::vector<std::uint8_t>& bytes) { regions_[address] = bytes; }
  void putWords(std::uint64_t address, const std::vector<std::uint64_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 8);
    std::memcpy(bytes.data(), words.data(), bytes.size());
    put(address, bytes);
  }
  // A read must fit inside one region; adjoining regions are not joined. With 32 bytes at
  // 0x20000000, eight bytes at 0x20000018 end exactly at the edge and succeed, while eight at
  // 0x2000001c fail.
  bool read(std::uint64_t address, void* out, std::size_t length) const {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return false;
    --it;
    if (address + length > it->first + it->second.size()) return false;
    std::memcpy(out, it->second.data() + (address - it->first), length);
    return true;
  }
  void setImage(CRSBinaryImageNodeCopy image) { image_ = image; }
  const CRSUnwindEnvironment* env() const { return &env_; }

 private:
  CRSUnwindEnvironment env_{};
  std::map<std::uint64_t, std::vector<std::uint8_t>> regions_;
  CRSBinaryImageNodeCopy image_{};
};

// Little-endian byte builder.
struct Bytes {
  std::vector<std::uint8_t> data;
  Bytes& u8(std::uint8_t v) {
    data.push_back(v);
    return *this;
  }
  // Values are copied from host memory, so the layout is little-endian only on a little-endian
  // host.
  Bytes& u16(std::uint16_t v) { return raw(&v, 2); }
  Bytes& u32(std::uint32_t v) { return raw(&v, 4); }
  Bytes& u64(std::uint64_t v) { return raw(&v, 8); }
  Bytes& raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    data.insert(data.end(), b, b + n);
    return *this;
  }
  Bytes& str(const char* s) { return raw(s, std::strlen(s) + 1); }
  Bytes& bytes(std::initializer_list<std::uint8_t> list) {
    data.insert(data.end(), list);
    return *this;
  }
  std::size_t size() const { return data.size(); }
};

constexpr std::uint64_t kStack = 0x20000000;
constexpr std::uint64_t kCode = 0x40000000;

// Records the pc after each successful step, so the first entry is the crashed frame itself.
// Initialisation is expected to succeed even with an invalid pc or sp; those show up as an empty
// list because the first step fails.
std::vector<std::uint64_t> walk(const CRSArm64Registers& registers, const Space& space) {
  CRSThreadContext context;
  EXPECT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  std::vector<std::uint64_t> pcs;
  while (CRSUnwindNextFrame(&context)) pcs.push_back(CRSRegisterGetPC(&context));
  return pcs;
}

CRSArm64Registers registersAt(std::uint64_t pc, std::uint64_t sp, std::uint64_t fp, std::uint64_t lr) {
  CRSArm64Registers r{};
  r.pc = pc;
  r.sp = sp;
  r.fp = fp;
  r.lr = lr;
  return r;
}

// No image is set, so the walk has no unwind tables and depends on lr and the frame pointer chain.
// A usable lr adds one frame between the crashed pc and the chain; a zero lr adds none.
TEST(CRSUnwindArm64Test, FramePointerChainLeafLinkRegisterAndUnreadableFrames) {
  Space space;
  const std::uint64_t f1 = kStack + 0x100, f2 = kStack + 0x200;
  // A frame record is two words, the caller's fp and then the return address. From f1 the walk
  // yields kCode + 0x2004 and moves to f2, whose zero fp ends the chain after kCode + 0x3008.
  space.putWords(f1, {f2, kCode + 0x2004});
  space.putWords(f2, {0, kCode + 0x3008});
  struct Case {
    const char* name;
    CRSArm64Registers registers;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"chain", registersAt(kCode + 0x1000, kStack, f1, 0), {kCode + 0x1000, kCode + 0x2004, kCode + 0x3008}},
      {"leaf through lr", registersAt(kCode + 0x1000, kStack, f1, kCode + 0x1504),
       {kCode + 0x1000, kCode + 0x1504, kCode + 0x2004, kCode + 0x3008}},
      {"unreadable fp ends the trace", registersAt(kCode + 0x1000, kStack, 0x30000000, kCode + 0x1504),
       {kCode + 0x1000, kCode + 0x1504}},
      {"pointer-authentication bits dropped", registersAt(0x00AB000000000000ull | (kCode + 0x1000), kStack, f1, 0),
       {kCode + 0x1000, kCode + 0x2004, kCode + 0x3008}},
      {"invalid pc", registersAt(0x10, kStack, f1, 0), {}},
      {"invalid sp", registersAt(kCode, 0x10, f1, 0), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(c.registers, space), c.expected) << c.name;
}

TEST(CRSUnwindArm64Test, RecursionCountsRepeatsAndTheFrameCapHolds) {
  Space space;
  // A frame that points at itself: the same return address forever.
  const std::uint64_t f = kStack + 0x100;
  space.putWords(f, {f, kCode + 0x2004});
  CRSArm64Registers registers = registersAt(kCode + 0x1000, kStack, f, 0);
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  std::uint32_t frames = 0;
  while (CRSUnwindNextFrame(&context)) ++frames;
  EXPECT_EQ(frames, kCRSUnwindMaximumFrames);
  // The first pc is the crashed one and the second is the first sight of kCode + 0x2004. Each
  // later frame equals the one before it, so the repeats are the cap minus two.
  EXPECT_EQ(context.repeatCount, kCRSUnwindMaximumFrames - 2);
}

// eh_frame with one CIE (augmentation `augmentation`) and one FDE for [function, function + 0x100).
struct EhFrame {
  std::uint64_t address;
  std::uint64_t fdeOffset;
};

// Writes the CIE, the FDE and a closing zero length as one region. Instruction streams are padded
// to four bytes with zeros, which DWARF reads as no-ops. A leading z in the augmentation adds
// augmentation data lengths to both records.
EhFrame buildEhFrame(Space& space, std::uint64_t address, std::uint64_t function, const char* augmentation,
                     const std::vector<std::uint8_t>& cieInstructions, const std::vector<std::uint8_t>& fdeInstructions) {
  Bytes cieBody;
  cieBody.u32(0).u8(1).str(augmentation).u8(4).u8(0x78).u8(30);  // code 4, data -8, ra x30
  if (augmentation[0] == 'z') cieBody.u8(1).u8(0x00);             // 'R': absolute 8-byte pointers
  cieBody.data.insert(cieBody.data.end(), cieInstructions.begin(), cieInstructions.end());
  while (cieBody.size() % 4 != 0) cieBody.u8(0);
  Bytes all;
  all.u32(static_cast<std::uint32_t>(cieBody.size())).raw(cieBody.data.data(), cieBody.size());
  const std::uint64_t fdeOffset = all.size();
  Bytes fdeBody;
  // The CIE pointer is the distance back from its own field to the CIE start. With "zR" and a
  // three-byte CIE program the CIE body is 16 bytes, fdeOffset is 20, and the field at offset 24
  // holds 24.
  fdeBody.u32(static_cast<std::uint32_t>(fdeOffset + 4)).u64(function).u64(0x100);
  if (augmentation[0] == 'z') fdeBody.u8(0);
  fdeBody.data.insert(fdeBody.data.end(), fdeInstructions.begin(), fdeInstructions.end());
  while (fdeBody.size() % 4 != 0) fdeBody.u8(0);
  all.u32(static_cast<std::uint32_t>(fdeBody.size())).raw(fdeBody.data.data(), fdeBody.size());
  all.u32(0);
  space.put(address, all.data);
  return {address, fdeOffset};
}

TEST(CRSUnwindArm64Test, CallFrameInstructionsAdvanceAndRestoreRegisters) {
  Space space;
  const std::uint64_t function = kCode + 0x1000;
  // CIE: def_cfa sp+0. FDE: advance_loc1 2 (8), advance_loc 1 (12), def_cfa_offset 32,
  // fp at cfa-32, lr at cfa-24, x19 = fp + 8 (val_expression).
  const EhFrame eh = buildEhFrame(space, 0x50000000, function, "zR", {0x0c, 31, 0},
                                  {0x02, 2, 0x41, 0x0e, 32, 0x9d, 4, 0x9e, 3, 0x16, 19, 2, 0x8d, 8});
  CRSArm64Registers registers = registersAt(function + 0x20, kStack, 0x1111, 0x2222);
  // The CFA is sp + 32, so cfa-32 is the first word and cfa-24 the second. Operands are scaled by
  // the data factor -8: 4 gives -32 and 3 gives -24.
  space.putWords(kStack, {kStack + 0x400, kCode + 0x5004, 0, 0});
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  CRSDwarfCFIRecord record;
  ASSERT_TRUE(CRSDwarfParseCFIFromFDERecordOffset(&context, &record, eh.address, eh.fdeOffset));
  EXPECT_STREQ(record.cie.augmentation, "zR");
  EXPECT_EQ(record.fde.startAddress, function);
  EXPECT_EQ(record.fde.rangeSize, 0x100u);

  // The location is the sum of both advances: the offset rule lands at 12, not before.
  for (std::uint64_t pcOffset : {12u, 13u}) {
    CRSDwarfState state{};
    ASSERT_TRUE(CRSDwarfInstructionsEnumerate(&context, record.fde.instructions, record.fde.instructionsLength,
                                              &record.cie, &state, pcOffset));
    // Advances of 2 and 1, each times the code factor 4, reach location 12. Rules after that point
    // count only for an offset above 12, so 12 still sees the starting 0 and 13 sees 32.
    EXPECT_EQ(state.cfaRegisterOffset, pcOffset == 12 ? 0u : 32u) << pcOffset;
  }

  ASSERT_TRUE(CRSDwarfUnwindComputeRegisters(&context, &record));
  EXPECT_EQ(context.registers.sp, kStack + 32);
  EXPECT_EQ(context.registers.fp, kStack + 0x400);
  EXPECT_EQ(context.registers.lr, kCode + 0x5004);
  EXPECT_EQ(context.registers.pc, kCode + 0x5004);
  // The expression is evaluated with the callee's fp, 0x1111, although the same step restores fp
  // to kStack + 0x400.
  EXPECT_EQ(context.registers.x[19], 0x1111u + 8);
}

TEST(CRSUnwindArm64Test, CfaExpressionAndRefusedForms) {
  Space space;
  const std::uint64_t function = kCode + 0x1000;
  // def_cfa_expression: sp + 48; lr at cfa-8.
  const EhFrame eh = buildEhFrame(space, 0x50000000, function, "zR", {}, {0x0f, 2, 0x8f, 48, 0x9e, 1});
  // With the CFA at sp + 48, cfa-8 is sp + 40, the sixth word. The CIE has no instructions, so the
  // CFA comes from the FDE's expression alone.
  space.putWords(kStack, {0, 0, 0, 0, 0, kCode + 0x7008});
  CRSArm64Registers registers = registersAt(function + 4, kStack, 0, 0x2222);
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  CRSDwarfCFIRecord record;
  ASSERT_TRUE(CRSDwarfParseCFIFromFDERecordOffset(&context, &record, eh.address, eh.fdeOffset));
  ASSERT_TRUE(CRSDwarfUnwindComputeRegisters(&context, &record));
  EXPECT_EQ(context.registers.sp, kStack + 48);
  EXPECT_EQ(context.registers.pc, kCode + 0x7008);

  // Augmentation "eh" is refused; remember/restore state and restore are not implemented.
  Space other;
  const EhFrame eh2 = buildEhFrame(other, 0x50000000, function, "eh", {0x0c, 31, 0}, {});
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, other.env()));
  EXPECT_FALSE(CRSDwarfParseCFIFromFDERecordOffset(&context, &record, eh2.address, eh2.fdeOffset));
  // The records themselves parse, so the refusal has to come from running the instructions. Offset
  // 100 lies beyond location 0, which makes sure the opcode is reached; the zeros after it serve
  // as operands or padding.
  for (std::uint8_t op : {0x0a, 0x0b, 0xc1, 0x05, 0x3f}) {
    Space s;
    const EhFrame e = buildEhFrame(s, 0x50000000, function, "zR", {0x0c, 31, 0}, {op, 0, 0});
    ASSERT_TRUE(CRSUnwindInit(&context, &registers, s.env()));
    ASSERT_TRUE(CRSDwarfParseCFIFromFDERecordOffset(&context, &record, e.address, e.fdeOffset));
    CRSDwarfState state{};
    EXPECT_FALSE(CRSDwarfInstructionsEnumerate(&context, record.fde.instructions, record.fde.instructionsLength,
                                               &record.cie, &state, 100))
        << int(op);
  }
}

TEST(CRSUnwindArm64Test, ExpressionMachine) {
  Space space;
  space.putWords(kStack, {0x1234});
  CRSArm64Registers registers = registersAt(kCode, kStack, 0x100, 0);
  registers.x[2] = 40;
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  struct Case {
    std::vector<std::uint8_t> expression;  // length first
    // Pushed before the expression runs, which is why dup and plus on 7 give 14 and why a lone
    // plus finds just one entry.
    std::uint64_t initial;
    bool ok;
    std::uint64_t result;
  } cases[] = {
      {{1, 0x35}, 0, true, 5},                            // lit5
      {{3, 0x12, 0x22, 0x30}, 7, true, 0},                 // dup, plus, lit0: top is 0
      {{2, 0x12, 0x22}, 7, true, 14},                      // dup, plus
      {{2, 0x23, 10}, 7, true, 17},                        // plus_uconst
      {{2, 0x72, 2}, 0, true, 42},                         // breg2 + 2
      {{3, 0x8f, 0, 0x06}, 0, true, 0x1234},               // breg31, deref
      {{4, 0x8f, 0, 0x94, 2}, 0, true, 0x1234},            // deref_size 2
      {{4, 0x8f, 0, 0x94, 3}, 0, false, 0},                // size 3 refused
      {{3, 0x31, 0x32, 0x2e}, 0, true, 1},                 // 1 != 2
      {{3, 0x33, 0x36, 0x1a}, 0, true, 2},                 // 3 & 6
      {{2, 0x31, 0x16}, 9, true, 9},                       // swap: 9 on top again
      {{1, 0x22}, 5, false, 0},                            // plus with one entry: empty-stack pop
      {{2, 0x30, 0x06}, 0, false, 0},                      // deref of 0: unreadable
      {{1, 0xff}, 0, false, 0},                            // unknown opcode
      {{0}, 0, false, 0},                                  // zero length
  };
  for (const Case& c : cases) {
    space.put(0x60000000, c.expression);
    std::uint64_t result = 0;
    EXPECT_EQ(CRSDwarfEvalulateExpression(&context, 0x60000000, &registers, c.initial, &result), c.ok)
        << int(c.expression.size() > 1 ? c.expression[1] : 0);
    if (c.ok) {
      EXPECT_EQ(result, c.result);
    }
  }
  // 100 entries fit, the 101st push fails.
  std::vector<std::uint8_t> pushes{100};
  // 0x31 pushes the literal 1. The initial value already takes one entry, so 100 pushes would need
  // 101 and fail, while 99 pushes fill the stack to exactly 100.
  for (int i = 0; i < 100; ++i) pushes.push_back(0x31);
  space.put(0x60000000, pushes);
  std::uint64_t result;
  EXPECT_FALSE(CRSDwarfEvalulateExpression(&context, 0x60000000, &registers, 0, &result));
  pushes[0] = 99;
  pushes.pop_back();
  space.put(0x60000000, pushes);
  EXPECT_TRUE(CRSDwarfEvalulateExpression(&context, 0x60000000, &registers, 0, &result));
}

TEST(CRSUnwindArm64Test, EncodedPointersAndLEB128) {
  Space space;
  CRSArm64Registers registers = registersAt(kCode, kStack, 0, 0);
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  // LEB128 bytes carry seven bits each, low group first: 0xe5, 0x8e, 0x26 give 101 + 14 * 128 + 38
  // * 16384 = 624485. In 0x7f the sign bit 0x40 is set, giving -1; 0x80, 0x7f is that -1 shifted
  // by seven, -128.
  space.put(0x70000000, {0xe5, 0x8e, 0x26, 0x7f, 0x80, 0x7f, 0xfe, 0xff, 0xff, 0xff});
  std::uint64_t cursor = 0x70000000, u = 0;
  ASSERT_TRUE(CRSReadULEB128(&context, &cursor, &u));
  EXPECT_EQ(u, 624485u);
  std::int64_t s = 0;
  ASSERT_TRUE(CRSReadSLEB128(&context, &cursor, &s));
  EXPECT_EQ(s, -1);
  ASSERT_TRUE(CRSReadSLEB128(&context, &cursor, &s));
  EXPECT_EQ(s, -128);
  space.put(0x71000000, {0xf0, 0xff, 0xff, 0xff, 0x10, 0x00});
  cursor = 0x71000000;
  // The four bytes are -16 as a signed 32-bit value, added to the address of the field itself, not
  // to the cursor after the read.
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&context, &cursor, 0x1b), 0x71000000u - 16);  // pcrel sdata4
  EXPECT_EQ(cursor, 0x71000004u);
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&context, &cursor, 0x02), 0x10u);
  cursor = 0x71000000;
  // 0xff marks an omitted pointer: the result is 0 and no bytes are consumed.
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&context, &cursor, 0xff), 0u);
  EXPECT_EQ(cursor, 0x71000000u);
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&context, &cursor, 0x05), ~0ull);  // unknown format
  EXPECT_EQ(CRSParseAddressWithEncodingAndAdvance(&context, &cursor, 0x33), ~0ull);  // datarel unhandled
}

// __unwind_info with one first-level entry over [0x1000, 0x3000) and one compressed page of two
// functions: [0x1000, 0x1800) frame-based (common encoding), [0x1800, 0x3000) by `lastEncoding`.
void buildUnwindInfo(Space& space, std::uint64_t unwindInfo, std::uint32_t pageKind, std::uint32_t lastEncoding) {
  // The offsets are fixed by hand, so adding a field means updating those after it. The header
  // takes 28 bytes, the common encoding 4 and the two first-level entries 12 each, which puts the
  // page at 56. Offsets inside the page count from its own start.
  Bytes b;
  b.u32(1).u32(28).u32(1).u32(0).u32(0).u32(32).u32(2);  // header
  b.u32(kCRSCompactModeFrame);                              // common encodings at 28
  b.u32(0x1000).u32(56).u32(0);                             // first level at 32
  b.u32(0x3000).u32(0).u32(0);                              // sentinel
  b.u32(pageKind).u16(12).u16(2).u16(20).u16(1);            // page at 56
  // The top eight bits select the encoding and the low 24 are relative to the first-level offset:
  // 0x01000800 is encoding 1 at 0x1000 + 0x800 = 0x1800. Index 0 falls in the common list; index
  // 1, less the one common entry, is the page's first.
  b.u32(0x000000).u32(0x01000800);                          // entries: index 0, index 1 (page's own)
  b.u32(lastEncoding);                                      // page encodings
  space.put(unwindInfo, b.data);
}

TEST(CRSUnwindArm64Test, CompressedPagesResolveUpToTheFirstLevelBound) {
  const std::uint64_t base = kCode;
  const std::uint64_t unwindInfo = 0x58000000;
  Space space;
  buildUnwindInfo(space, unwindInfo, 3, kCRSCompactModeFrameless);
  space.setImage({base, 0x10000, 0, unwindInfo, 0});
  CRSArm64Registers registers = registersAt(base + 0x2ff0, kStack, 0, base + 0x9004);
  CRSThreadContext context;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  CRSCompactUnwindContext compact;
  ASSERT_TRUE(CRSCompactUnwindInit(&context, &compact, unwindInfo, 0, base));
  ASSERT_TRUE(CRSCompactUnwindLookupAndCompute(&context, &compact));
  EXPECT_EQ(compact.firstLevelNextFunctionOffset, 0x3000u);
  EXPECT_EQ(context.registers.pc, base + 0x9004);  // frameless: the caller is in lr

  CRSCompactUnwindResult result{};
  ASSERT_TRUE(CRSCompactUnwindLookup(&context, &compact, base + 0x2ff0, &result));
  EXPECT_EQ(result.functionStart, base + 0x1800);
  EXPECT_EQ(result.functionEnd, base + 0x3000);  // the page's last entry ends at the first-level bound
  EXPECT_EQ(result.encoding, kCRSCompactModeFrameless);
  ASSERT_TRUE(CRSCompactUnwindLookup(&context, &compact, base + 0x1004, &result));
  EXPECT_EQ(result.functionEnd, base + 0x1800);
  EXPECT_EQ(result.encoding, kCRSCompactModeFrame);

  // A pc outside the first level, a regular page, a zero encoding, a bad version.
  registers.pc = base + 0x3004;
  // The new pc is past the sentinel's 0x3000 but still inside the image, and the context is
  // initialised again to take it up.
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, space.env()));
  EXPECT_FALSE(CRSCompactUnwindLookupAndCompute(&context, &compact));
  Space regular;
  buildUnwindInfo(regular, unwindInfo, 2, kCRSCompactModeFrameless);
  registers.pc = base + 0x2000;
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, regular.env()));
  ASSERT_TRUE(CRSCompactUnwindInit(&context, &compact, unwindInfo, 0, base));
  EXPECT_FALSE(CRSCompactUnwindLookupAndCompute(&context, &compact));
  Space zero;
  buildUnwindInfo(zero, unwindInfo, 3, 0);
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, zero.env()));
  ASSERT_TRUE(CRSCompactUnwindInit(&context, &compact, unwindInfo, 0, base));
  EXPECT_FALSE(CRSCompactUnwindLookupAndCompute(&context, &compact));
  Space badVersion;
  // 28 bytes make the whole header readable, so the failure comes from version 0 rather than from
  // a failed read.
  badVersion.put(unwindInfo, std::vector<std::uint8_t>(28, 0));
  ASSERT_TRUE(CRSUnwindInit(&context, &registers, badVersion.env()));
  EXPECT_FALSE(CRSCompactUnwindInit(&context, &compact, unwindInfo, 0, base));
}

// The starting fp, 0x7777, points at no region and lr is 0, so neither could lead out of the first
// frame. The second pc in the result therefore has to come from the DWARF record.
TEST(CRSUnwindArm64Test, AWalkUsesCompactThenDwarfThenFramePointer) {
  const std::uint64_t base = kCode;
  const std::uint64_t unwindInfo = 0x58000000;
  Space space;
  // The second function defers to DWARF: CFA sp+16, fp at cfa-16, lr at cfa-8.
  const EhFrame eh = buildEhFrame(space, 0x50000000, base + 0x1800, "zR", {0x0c, 31, 0}, {0x0e, 16, 0x9d, 2, 0x9e, 1});
  // The low bits of a DWARF-mode encoding hold the FDE's offset in eh_frame, tying this entry to
  // the record built above.
  buildUnwindInfo(space, unwindInfo, 3, kCRSCompactModeDwarf | static_cast<std::uint32_t>(eh.fdeOffset));
  space.setImage({base, 0x10000, eh.address, unwindInfo, 0});
  const std::uint64_t f2 = kStack + 0x200;
  // The CFA is kStack + 16, so cfa-16 is the first word and cfa-8 the second. The return address
  // lies in the table's first function, which makes the next step frame-based.
  space.putWords(kStack, {f2, base + 0x1100});   // saved by the DWARF function
  space.putWords(f2, {0, 0x60001234});           // frame record of the frame-based function; caller outside
  // Crashed at base+0x1900 (DWARF function), lr stale.
  CRSArm64Registers registers = registersAt(base + 0x1900, kStack, 0x7777, 0);
  // Frame 1: the registers. Frame 2 (count 1): DWARF restores fp=f2, lr=pc=base+0x1100, sp+16.
  // Frame 3: frame-based function at base+0x1100 - 1: fp chain -> 0x60001234 (no image): frame pointer
  // with fp 0 then ends.
  EXPECT_EQ(walk(registers, space), (std::vector<std::uint64_t>{base + 0x1900, base + 0x1100, 0x60001234}));
}

}  // namespace
