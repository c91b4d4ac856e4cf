/*
 * Checks the Mach-O reader on images assembled in memory, so no real binaries are needed.
 * MachOBuilder collects load commands in a buffer and counts them, and bytes() then puts a
 * matching header in front; fat() packs finished images into one fat file. The tests parse the
 * result from memory or from a temporary file, and compare both the slice objects and the details
 * filled from a slice with the values built in. The last test feeds cut off and foreign input,
 * which must be refused with a reason.
 */
#include "services/crash/capture/macho.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/crash/capture/record_file.h"

namespace {

using namespace crash;

// Builds Mach-O images and fat files byte by byte; `swapped` writes every field byte-swapped (the
// image of the other byte order).
class MachOBuilder {
 public:
  // The CPU types are written as given, without a check, so a test can also build an image of an
  // unknown architecture.
  MachOBuilder(bool is64, bool swapped, std::int32_t cputype, std::int32_t cpusubtype)
      : is64_(is64), swapped_(swapped), cputype_(cputype), cpusubtype_(cpusubtype) {}

  // Writes 16 consecutive byte values: 0x10 gives 10, 11 and so on up to 1f. A UUID is a byte
  // sequence, so it is not swapped.
  MachOBuilder& uuid(std::uint8_t first) {
    Bytes c;
    for (int i = 0; i < 16; ++i) c.u8(static_cast<std::uint8_t>(first + i));
    return command(kCRSLoadCommandUUID, c);
  }
  MachOBuilder& versionMin(std::uint32_t type, std::uint32_t minimum, std::uint32_t sdk) {
    Bytes c;
    // Versions are packed as 16 bits major, 8 minor and 8 patch: 0x000D0100 is 13.1.0.
    c.u32(minimum, swapped_).u32(sdk, swapped_);
    return command(type, c);
  }
  MachOBuilder& encryption(std::uint32_t type, std::uint32_t cryptid) {
    Bytes c;
    // Offset, size and cryptid of the encrypted range; a cryptid of 0 means not encrypted. The
    // 64-bit command ends in one more padding word.
    c.u32(0x4000, swapped_).u32(0x1000, swapped_).u32(cryptid, swapped_);
    if (type == kCRSLoadCommandEncryptionInfo64) c.u32(0, swapped_);
    return command(type, c);
  }
  MachOBuilder& dylib(const std::string& name) {
    Bytes c;
    // 24 is where the name starts, counted from the start of the command: 8 bytes of type and
    // size, then these four words. The other three are the timestamp and the two versions.
    c.u32(24, swapped_).u32(2, swapped_).u32(0x10000, swapped_).u32(0x10000, swapped_);
    // The name and its terminator are padded until the whole command is a multiple of 8 bytes.
    // "/usr/lib/libSystem.B.dylib" takes 27 bytes with its terminator, so the command reaches 51
    // and five zeros bring it to 56.
    c.str(name);
    while ((c.data.size() + 8) % 8 != 0) c.u8(0);
    return command(kCRSLoadCommandLoadDylib, c);
  }
  // __TEXT with __eh_frame and __unwind_info, or __DATA with __crash_info.
  MachOBuilder& segment(const char* name, std::uint64_t vmaddr, std::uint64_t vmsize,
                        std::vector<std::pair<const char*, std::uint64_t>> sections) {
    Bytes c;
    c.name(name);
    if (is64_) {
      // Address, memory size, file offset and file size, followed by both protections, the section
      // count and the flags. The count has to match the section records appended below.
      c.u64(vmaddr, swapped_).u64(vmsize, swapped_).u64(0, swapped_).u64(vmsize, swapped_);
      c.u32(5, swapped_).u32(5, swapped_).u32(static_cast<std::uint32_t>(sections.size()), swapped_).u32(0, swapped_);
      for (auto& [section, address] : sections) {
        // A section record names itself first and its segment second. Eight zero words complete
        // the 80 bytes of a 64-bit record.
        c.name(section).name(name).u64(address, swapped_).u64(0x100, swapped_);
        for (int i = 0; i < 8; ++i) c.u32(0, swapped_);
      }
    } else {
      // The same fields with 32-bit addresses. The upper half is dropped, so 0x100004000 is stored
      // as 0x4000, which the expectations have to allow for.
      c.u32(static_cast<std::uint32_t>(vmaddr), swapped_).u32(static_cast<std::uint32_t>(vmsize), swapped_);
      c.u32(0, swapped_).u32(static_cast<std::uint32_t>(vmsize), swapped_);
      c.u32(5, swapped_).u32(5, swapped_).u32(static_cast<std::uint32_t>(sections.size()), swapped_).u32(0, swapped_);
      for (auto& [section, address] : sections) {
        c.name(section).name(name).u32(static_cast<std::uint32_t>(address), swapped_).u32(0x100, swapped_);
        // One reserved word fewer than in the 64-bit record, for 68 bytes in all.
        for (int i = 0; i < 7; ++i) c.u32(0, swapped_);
      }
    }
    // The command type has to agree with the layout chosen above, because a reader picks the
    // record sizes by it.
    return command(is64_ ? kCRSLoadCommandSegment64 : kCRSLoadCommandSegment, c);
  }
  // The header is made last, since the number of commands and their total size are known only now.
  // The builder itself stays unchanged.
  std::string bytes() const {
    Bytes header;
    header.u32(is64_ ? kCRSMachOMagic64 : kCRSMachOMagic32, swapped_);
    header.u32(static_cast<std::uint32_t>(cputype_), swapped_).u32(static_cast<std::uint32_t>(cpusubtype_), swapped_);
    header.u32(2, swapped_).u32(count_, swapped_).u32(static_cast<std::uint32_t>(commands_.data.size()), swapped_);
    header.u32(0, swapped_);
    // A 64-bit header has a reserved word at its end: 32 bytes instead of 28.
    if (is64_) header.u32(0, swapped_);
    std::string out(header.data.begin(), header.data.end());
    out.append(commands_.data.begin(), commands_.data.end());
    return out;
  }

 private:
  // A byte buffer whose methods return it, so that fields can be chained in file order.
  struct Bytes {
    std::vector<std::uint8_t> data;
    Bytes& u8(std::uint8_t v) {
      data.push_back(v);
      return *this;
    }
    Bytes& u32(std::uint32_t v, bool swap) {
      if (swap) v = __builtin_bswap32(v);
      // The value is copied as it lies in memory, so without a swap the image has the host's byte
      // order and with one the opposite.
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      data.insert(data.end(), p, p + 4);
      return *this;
    }
    Bytes& u64(std::uint64_t v, bool swap) {
      if (swap) v = __builtin_bswap64(v);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      data.insert(data.end(), p, p + 8);
      return *this;
    }
    Bytes& name(const char* text) {
      // Names are fixed fields of 16 bytes, and the rest of a shorter one stays zero.
      char field[16] = {};
      std::memcpy(field, text, ::strnlen(text, sizeof(field)));  // a full 16-byte name has no terminator
      data.insert(data.end(), field, field + 16);
      return *this;
    }
    Bytes& str(const std::string& text) {
      data.insert(data.end(), text.begin(), text.end());
      data.push_back(0);
      return *this;
    }
  };
  // Every load command passes through here. Its size includes the 8 bytes of type and size, so a
  // UUID body of 16 bytes is announced as 24. Padding is left to the caller.
  MachOBuilder& command(std::uint32_t type, const Bytes& body) {
    commands_.u32(type, swapped_).u32(static_cast<std::uint32_t>(body.data.size() + 8), swapped_);
    commands_.data.insert(commands_.data.end(), body.data.begin(), body.data.end());
    ++count_;
    return *this;
  }
  bool is64_, swapped_;
  std::int32_t cputype_, cpusubtype_;
  Bytes commands_;
  std::uint32_t count_ = 0;
};

// Builds a fat file from (CPU type, subtype, image) entries and keeps their order.
std::string fat(const std::vector<std::tuple<std::int32_t, std::int32_t, std::string>>& slices) {
  // The fat header and its table are big-endian whatever the order of the images inside, so the
  // bytes are taken out by shifts.
  auto big = [](std::string& out, std::uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
  };
  std::string out;
  big(out, kCRSMachOFatMagic);
  big(out, static_cast<std::uint32_t>(slices.size()));
  // The first slice starts at 4096, well behind the table, which takes 8 bytes plus 20 for each
  // slice.
  std::uint32_t offset = 4096;
  std::vector<std::uint32_t> offsets;
  for (const auto& [cputype, subtype, bytes] : slices) {
    big(out, static_cast<std::uint32_t>(cputype));
    big(out, static_cast<std::uint32_t>(subtype));
    big(out, offset);
    big(out, static_cast<std::uint32_t>(bytes.size()));
    // The alignment is given as a power of two: 2^12 is 4096.
    big(out, 12);
    offsets.push_back(offset);
    // Rounds the size up to whole 4096-byte steps: a slice of 52 bytes takes 4096, so the next one
    // starts at 8192, while one of 4097 bytes would take 8192.
    offset += (static_cast<std::uint32_t>(bytes.size()) + 4095) / 4096 * 4096;
  }
  for (std::size_t i = 0; i < slices.size(); ++i) {
    // Fills the gap before the slice with zeros. The offsets ascend and never lie before the
    // current end, so this only lengthens the file.
    out.resize(offsets[i], '\0');
    out += std::get<2>(slices[i]);
  }
  return out;
}

TEST(CRSMachOTest, ThinImagesOfBothWidthsAndByteOrders) {
  // Each architecture name follows from the CPU type and subtype together: the same type gives
  // arm64 for subtype 0 and arm64e for 2. An unfamiliar type is still parsed and named "unknown".
  struct Case {
    bool is64, swapped;
    std::int32_t cputype, subtype;
    const char* architecture;
  } cases[] = {
      {true, false, kCRSCPUTypeARM64, 0, "arm64"},
      {true, true, kCRSCPUTypeARM64, 2, "arm64e"},
      {false, false, kCRSCPUTypeARM, 11, "armv7s"},
      {false, true, kCRSCPUTypeARM, 12, "armv7k"},
      {true, false, 0x01000007, 3, "x86_64"},
      {false, false, kCRSCPUTypeARM, 9, "armv7"},
      {true, false, 0x7777, 1, "unknown"},
  };
  for (const Case& c : cases) {
    const std::string bytes = MachOBuilder(c.is64, c.swapped, c.cputype, c.subtype)
                                  .uuid(0x10)
                                  .versionMin(kCRSLoadCommandVersionMinIPhoneOS, 0x000D0100, 0x00100203)
                                  .dylib("/usr/lib/libSystem.B.dylib")
                                  .segment("__TEXT", 0x100000000, 0x8000, {{"__eh_frame", 0x100004000}, {"__unwind_info", 0x100006000}})
                                  .segment("__DATA", 0x100008000, 0x1000, {{"__crash_info", 0x100008100}})
                                  .bytes();
    auto binary = CRSMachOBinary::MachOBinaryWithBytes(bytes);
    ASSERT_EQ(binary->slices().size(), 1u) << c.architecture;
    const auto& slice = binary->slices()[0];
    EXPECT_EQ(slice->architectureName(), c.architecture);
    EXPECT_EQ(slice->uuid(), "101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(slice->minimumOSVersion(), "13.1.0");
    // 0x00100203 splits into 0x10, 2 and 3, and 0x10 is 16 in decimal.
    EXPECT_EQ(slice->linkedSDKVersion(), "16.2.3");
    EXPECT_EQ(slice->linkedDylibs(), std::vector<std::string>{"/usr/lib/libSystem.B.dylib"});
    EXPECT_FALSE(slice->isEncrypted());

    CRSBinaryImageDetails details;
    // 0x1000 is the slide, which is added to every section address found. The size, on the other
    // hand, is that of __TEXT alone.
    ASSERT_TRUE(CRSMachOFillDetails(slice->slice(), 0x1000, &details));
    EXPECT_STREQ(details.uuidString, "101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(details.size, 0x8000u);
    EXPECT_EQ(CRSMachOVersionString(details.minimumOSVersion), "13.1.0");
    EXPECT_EQ(CRSMachOVersionString(details.builtSDKVersion), "16.2.3");
    // A 32-bit image holds only the lower half of an address: the eh_frame is expected at 0x4000 +
    // 0x1000 = 0x5000 there, and at 0x100005000 in a 64-bit image.
    const std::uint64_t truncate = c.is64 ? ~0ull : 0xFFFFFFFFull;
    EXPECT_EQ(details.ehFrame, (0x100004000ull & truncate) + 0x1000) << c.architecture;
    EXPECT_EQ(details.unwindInfo, (0x100006000ull & truncate) + 0x1000);
    EXPECT_EQ(details.crashInfo, (0x100008100ull & truncate) + 0x1000);
  }
}

TEST(CRSMachOTest, WithoutVersionCommandsVersionsAreZero) {
  const std::string bytes = MachOBuilder(true, false, kCRSCPUTypeARM64, 0).uuid(1).bytes();
  auto binary = CRSMachOBinary::MachOBinaryWithBytes(bytes);
  ASSERT_EQ(binary->slices().size(), 1u);
  EXPECT_EQ(binary->slices()[0]->minimumOSVersion(), "0.0.0");
  EXPECT_EQ(binary->slices()[0]->linkedSDKVersion(), "0.0.0");
  // The minor part is 0x0F, so it prints as 15.
  EXPECT_EQ(CRSMachOVersionString(CRSMachOUnpackVersion(0x000A0F03)), "10.15.3");
}

TEST(CRSMachOTest, EncryptionIsReadFromBothCommands) {
  struct Case {
    std::uint32_t command;
    std::uint32_t cryptid;
    bool encrypted;
  } cases[] = {{kCRSLoadCommandEncryptionInfo, 1, true},
               {kCRSLoadCommandEncryptionInfo, 0, false},
               {kCRSLoadCommandEncryptionInfo64, 1, true},
               {kCRSLoadCommandEncryptionInfo64, 0, false}};
  for (const Case& c : cases) {
    // The image is 64-bit in every case, so both commands have to be recognized by their type and
    // not by the width of the image.
    const std::string bytes = MachOBuilder(true, false, kCRSCPUTypeARM64, 0).encryption(c.command, c.cryptid).bytes();
    auto binary = CRSMachOBinary::MachOBinaryWithBytes(bytes);
    ASSERT_EQ(binary->slices().size(), 1u);
    EXPECT_EQ(binary->slices()[0]->isEncrypted(), c.encrypted) << c.command << " " << c.cryptid;
    CRSBinaryImageDetails details;
    ASSERT_TRUE(CRSMachOFillDetails(binary->slices()[0]->slice(), 0, &details));
    // The slice object and the filled details must give the same answer.
    EXPECT_EQ(details.encrypted, c.encrypted);
  }
}

TEST(CRSMachOTest, FatFilesHaveOneSlicePerArchitectureAndAnInstanceIdentifier) {
  const std::string arm64 = MachOBuilder(true, false, kCRSCPUTypeARM64, 0).uuid(0xA0).bytes();
  const std::string armv7 = MachOBuilder(false, false, kCRSCPUTypeARM, 9).uuid(0x50).bytes();
  // armv7 is put first on purpose of the checks below: the enumeration follows the order in the
  // file, while the identifier does not.
  const std::string file = fat({{kCRSCPUTypeARM, 9, armv7}, {kCRSCPUTypeARM64, 0, arm64}});
  char pattern[] = "/tmp/crs-macho-XXXXXX";
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(fd);
  auto binary = CRSMachOBinary::MachOBinaryWithPath(pattern);
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->path(), pattern);
  ASSERT_EQ(binary->slices().size(), 2u);
  auto slice = binary->sliceForArchitecture("arm64");
  ASSERT_NE(slice, nullptr);
  EXPECT_EQ(slice->uuid(), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  // An architecture the file does not hold gives null, not some other slice.
  EXPECT_EQ(binary->sliceForArchitecture("x86_64"), nullptr);
  std::vector<std::string> seen;
  binary->enumerateUUIDs([&](const std::string& uuid, const std::string& architecture) { seen.push_back(architecture + "=" + uuid); });
  EXPECT_EQ(seen, (std::vector<std::string>{"armv7=505152535455565758595a5b5c5d5e5f", "arm64=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"}));
  // Sorted by architecture name: "arm64" < "armv7".
  EXPECT_EQ(binary->instanceIdentifier(),
            CRSDataSHA1Hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf505152535455565758595a5b5c5d5e5f"));
  // The well-known SHA-1 test vector for "abc".
  EXPECT_EQ(CRSMachOBinary::hashNSString("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  ::unlink(pattern);
}

TEST(CRSMachOTest, TruncatedAndForeignFilesAreRefusedWithoutReadingPastTheirEnd) {
  const std::string whole = MachOBuilder(true, false, kCRSCPUTypeARM64, 0)
                                .uuid(1)
                                .versionMin(kCRSLoadCommandVersionMinIPhoneOS, 0x000D0000, 0x000D0000)
                                .bytes();
  // Each prefix is copied into a buffer of exactly its size, so a read past the end is a sanitizer fault.
  for (std::size_t length = 0; length < whole.size(); ++length) {
    std::vector<std::uint8_t> prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    std::string error;
    std::vector<CRSMachOSliceRef> slices = CRSMachOSlices(prefix.data(), prefix.size(), &error);
    // Two outcomes are accepted. Either no slice is found and a reason is given, or the header was
    // readable and walking the commands has to fail, because it still announces two commands that
    // are not both there. At 56 bytes, for instance, the first is complete and the second missing.
    if (slices.empty()) {
      EXPECT_FALSE(error.empty()) << length;
      continue;
    }
    std::string commandError;
    EXPECT_FALSE(CRSMachOSliceEnumerateLoadCommands(&slices[0], [](std::uint32_t, std::uint32_t, const std::uint8_t*) {},
                                                    &commandError))
        << length;
    EXPECT_NE(commandError.find("load command"), std::string::npos) << commandError;
  }
  std::string error;
  // The remaining bytes are zero. The buffer is long enough to hold a magic number, so the
  // complaint is about the kind of file and not its length.
  const std::uint8_t elf[16] = {0x7f, 'E', 'L', 'F'};
  EXPECT_TRUE(CRSMachOSlices(elf, sizeof(elf), &error).empty());
  EXPECT_EQ(error, "not a Mach-O file");
  // A fat file whose slice lies outside it.
  std::string broken = fat({{kCRSCPUTypeARM64, 0, whole}});
  // The table is intact and still promises 72 bytes from 4096 on, but only 4 of them are left.
  broken.resize(4100);  // the slice starts at 4096
  EXPECT_TRUE(CRSMachOSlices(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size(), &error).empty());
  EXPECT_EQ(error, "fat slice outside the file");
  // Files: missing, too short.
  EXPECT_EQ(CRSMachOBinary::MachOBinaryWithPath("/nonexistent/binary", &error), nullptr);
  char pattern[] = "/tmp/crs-macho-short-XXXXXX";
  const int fd = ::mkstemp(pattern);
  // A valid 64-bit magic number with nothing behind it, so the file is refused for its length and
  // not as a foreign format.
  ASSERT_EQ(::write(fd, "\xcf\xfa\xed\xfe", 4), 4);
  ::close(fd);
  EXPECT_EQ(CRSMachOBinary::MachOBinaryWithPath(pattern, &error), nullptr);
  EXPECT_EQ(error, "shorter than a Mach-O header");
  ::unlink(pattern);
  // The test program itself is not a Mach-O image on this host, so there is no running slice to
  // return.
  EXPECT_EQ(CRSMachOSlice::runningSlice(), nullptr);
}

}  // namespace
