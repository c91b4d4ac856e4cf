/*
 * Reads Mach-O images from a mapped file or a borrowed buffer and extracts what identifies them.
 * CRSMachOSlices splits the bytes into one reference per architecture, and
 * CRSMachOSliceEnumerateLoadCommands walks a reference's commands for both CRSMachOFillDetails and
 * the CRSMachOSlice constructor. CRSMachOBinary ties this together: it holds the bytes, builds the
 * slices once and derives an identifier from their UUIDs. Slice references point into those bytes
 * and do not own them, so they are usable only while the mapping or buffer exists.
 */
#include "services/crash/capture/macho.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/record_file.h"

namespace crash {

namespace {

constexpr std::uint64_t kMinimumFileSize = 16;
// Sizes of the structures as they lie in the file. Fields are read at fixed offsets from these
// starts, so the sizes serve the bounds checks and the steps through tables.
constexpr std::uint64_t kFatHeaderSize = 8;
constexpr std::uint64_t kFatArchSize = 20;
constexpr std::uint64_t kHeader32Size = 28;
constexpr std::uint64_t kHeader64Size = 32;
constexpr std::uint64_t kLoadCommandHeaderSize = 8;
constexpr std::uint64_t kSegment32Size = 56;
constexpr std::uint64_t kSegment64Size = 72;
constexpr std::uint64_t kSection32Size = 68;
constexpr std::uint64_t kSection64Size = 80;
constexpr const char* kTextSegment = "__TEXT";
constexpr const char* kDataSegment = "__DATA";
constexpr const char* kEhFrameSection = "__eh_frame";
constexpr const char* kUnwindInfoSection = "__unwind_info";
constexpr const char* kCrashInfoSection = "__crash_info";
constexpr const char* kUnknownArchitecture = "unknown";

std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint64_t swap64(std::uint64_t v) { return __builtin_bswap64(v); }

// The copy allows any alignment, since a slice or command may start at any byte. `swapped` means
// the file's byte order is the reverse of the host's.
std::uint32_t read32(const std::uint8_t* p, bool swapped) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? swap32(v) : v;
}
std::uint64_t read64(const std::uint8_t* p, bool swapped) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return swapped ? swap64(v) : v;
}
// Fat headers are big-endian whatever the order of the slices inside, so this builds the value
// from bytes and needs no swap flag: CA FE BA BE gives 0xCAFEBABE on any host.
std::uint32_t readBig32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The 16-byte name field as text (not always terminated).
std::string_view name16(const std::uint8_t* p) {
  // A name that fills all 16 bytes has no terminator, hence the limit. The view points into the
  // file's bytes and must not outlive them.
  const char* text = reinterpret_cast<const char*>(p);
  return std::string_view(text, ::strnlen(text, 16));
}

void setError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// How to read a single-architecture image: which header layout it has and whether its fields need
// swapping.
struct ThinHeader {
  bool is64;
  bool swapped;
};

// The magic is read in host order, so its value tells the byte order too: 0xFEEDFACF is a 64-bit
// image in host order, 0xCFFAEDFE the same kind reversed.
std::optional<ThinHeader> thinHeader(const std::uint8_t* data, std::uint64_t size) {
  if (size < 4) return std::nullopt;
  std::uint32_t magic;
  std::memcpy(&magic, data, 4);
  switch (magic) {
    case kCRSMachOMagic32:
      return ThinHeader{false, false};
    case kCRSMachOMagic64:
      return ThinHeader{true, false};
    case kCRSMachOCigam32:
      return ThinHeader{false, true};
    case kCRSMachOCigam64:
      return ThinHeader{true, true};
    default:
      return std::nullopt;
  }
}

}  // namespace

// On success the file structure owns both the descriptor and the mapping until CRSMachOUnmapFile.
// On failure it is left in its reset state and the descriptor is closed, so there is nothing to
// release. Null arguments fail without a message.
bool CRSMachOMapFile(CRSMachOFile* file, const char* path, std::string* error) {
  if (file == nullptr || path == nullptr) return false;
  *file = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError(error, std::string("cannot open: ") + std::strerror(errno));
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    setError(error, "not a regular file");
    ::close(fd);
    return false;
  }
  // This also keeps an empty file away from mmap, which rejects a length of zero.
  if (static_cast<std::uint64_t>(status.st_size) < kMinimumFileSize) {
    setError(error, "shorter than a Mach-O header");
    ::close(fd);
    return false;
  }
  void* mapping = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    setError(error, std::string("cannot map: ") + std::strerror(errno));
    ::close(fd);
    return false;
  }
  // The descriptor stays open because a value of 0 or more is what marks the mapping as owned.
  file->fd = fd;
  file->mappedSize = static_cast<std::uint64_t>(status.st_size);
  file->mappedFile = static_cast<const std::uint8_t*>(mapping);
  return true;
}

void CRSMachOUnmapFile(CRSMachOFile* file) {
  if (file == nullptr) return;
  // A borrowed buffer has fd -1 and is just forgotten. The reset at the end makes a second call
  // harmless.
  if (file->fd >= 0) {
    if (file->mappedFile != nullptr) ::munmap(const_cast<std::uint8_t*>(file->mappedFile), file->mappedSize);
    ::close(file->fd);
  }
  *file = {};
}

// An empty result can mean another kind of file or a damaged header. A fat file with some bad
// entries still gives its good slices, so a message in `error` does not imply an empty result.
std::vector<CRSMachOSliceRef> CRSMachOSlices(const std::uint8_t* data, std::uint64_t size, std::string* error) {
  std::vector<CRSMachOSliceRef> slices;
  if (data == nullptr || size < 4) {
    setError(error, "too short for a magic");
    return slices;
  }
  if (readBig32(data) == kCRSMachOFatMagic) {
    if (size < kFatHeaderSize) {
      setError(error, "fat header cut off");
      return slices;
    }
    // The count is taken from the file unchecked; the table test in the loop stops it at the end
    // of the data.
    const std::uint32_t count = readBig32(data + 4);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The sum is done in 64 bits, so a large index cannot wrap. Entry 1 starts at 8 + 20 = 28
      // and needs a file of at least 48 bytes.
      const std::uint64_t at = kFatHeaderSize + kFatArchSize * i;
      if (at + kFatArchSize > size) {
        setError(error, "fat architecture table cut off");
        break;
      }
      const std::uint8_t* arch = data + at;
      const std::uint32_t offset = readBig32(arch + 8);
      const std::uint32_t length = readBig32(arch + 12);
      // The offset is tested first so that size - offset cannot wrap below zero. A bad entry is
      // skipped and the later ones are still read.
      if (offset >= size || length > size - offset) {
        setError(error, "fat slice outside the file");
        continue;
      }
      slices.push_back({data + offset, length, static_cast<std::int32_t>(readBig32(arch)),
                        static_cast<std::int32_t>(readBig32(arch + 4))});
    }
    return slices;
  }
  const std::optional<ThinHeader> thin = thinHeader(data, size);
  if (!thin) {
    setError(error, "not a Mach-O file");
    return slices;
  }
  // The CPU type and subtype at offsets 4 and 8 are read only after the whole header is known to
  // be present.
  if (size < (thin->is64 ? kHeader64Size : kHeader32Size)) {
    setError(error, "header cut off");
    return slices;
  }
  // A thin file is a single slice that covers all the bytes.
  slices.push_back({data, size, static_cast<std::int32_t>(read32(data + 4, thin->swapped)),
                    static_cast<std::int32_t>(read32(data + 8, thin->swapped))});
  return slices;
}

// Besides visiting, this overwrites the slice's CPU type and subtype with those in the image's own
// header, which replaces what a fat table entry said.
bool CRSMachOSliceEnumerateLoadCommands(
    CRSMachOSliceRef* slice,
    const std::function<void(std::uint32_t type, std::uint32_t size, const std::uint8_t* command)>& visit,
    std::string* error) {
  if (slice == nullptr || slice->startAddress == nullptr) return false;
  const std::optional<ThinHeader> thin = thinHeader(slice->startAddress, slice->size);
  if (!thin) {
    setError(error, "slice is not a Mach-O image");
    return false;
  }
  const std::uint64_t headerSize = thin->is64 ? kHeader64Size : kHeader32Size;
  if (slice->size < headerSize) {
    setError(error, "header cut off");
    return false;
  }
  const std::uint8_t* base = slice->startAddress;
  slice->cputype = static_cast<std::int32_t>(read32(base + 4, thin->swapped));
  slice->cpusubtype = static_cast<std::int32_t>(read32(base + 8, thin->swapped));
  const std::uint32_t count = read32(base + 16, thin->swapped);
  // Commands follow the header directly, at 32 for a 64-bit image and 28 for a 32-bit one.
  std::uint64_t at = headerSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    // `at` never exceeds the slice size, because each length is checked before it is added; the
    // subtraction below relies on that.
    if (at + kLoadCommandHeaderSize > slice->size) {
      setError(error, "load command " + std::to_string(i) + " cut off");
      return false;
    }
    const std::uint32_t type = read32(base + at, thin->swapped);
    const std::uint32_t length = read32(base + at + 4, thin->swapped);
    // A length under 8 could not hold the type and length fields themselves, and a length of 0
    // would keep the walk on the same command.
    if (length < kLoadCommandHeaderSize || length > slice->size - at) {
      setError(error, "load command " + std::to_string(i) + " has a bad size");
      return false;
    }
    // The visitor may read `length` bytes. Only the first 8 are certain, so it must check the size
    // before it reads further fields.
    visit(type, length, base + at);
    at += length;
  }
  return true;
}

// A subtype of 0x80000002 with the ARM64 type is masked to 2 and gives "arm64e". Both numbers must
// match, so a known type with an unlisted subtype gives "unknown".
std::string CRSMachOArchName(std::int32_t cputype, std::int32_t cpusubtype) {
  const std::int32_t subtype = cpusubtype & 0x00FFFFFF;  // the high byte holds capability bits
  if (cputype == kCRSCPUTypeARM && subtype == 11) return "armv7s";
  if (cputype == kCRSCPUTypeARM && subtype == 12) return "armv7k";
  if (cputype == kCRSCPUTypeARM64 && subtype == 2) return "arm64e";
  if (cputype == kCRSCPUTypeARM64 && subtype == 0) return "arm64";
  // The system's architecture table, for the pairs that occur.
  struct Entry {
    std::int32_t cputype, subtype;
    const char* name;
  } static constexpr kTable[] = {
      {7, 3, "i386"},        {0x01000007, 3, "x86_64"}, {0x01000007, 8, "x86_64h"}, {12, 0, "arm"},
      {12, 5, "armv4t"},     {12, 6, "armv6"},          {12, 7, "armv5"},           {12, 9, "armv7"},
      {12, 10, "armv7f"},    {12, 14, "armv6m"},        {12, 15, "armv7m"},         {12, 16, "armv7em"},
      {0x01000000 | 12, 1, "arm64v8"}, {0x0200000C, 1, "arm64_32"}, {18, 0, "ppc"}, {0x01000012, 0, "ppc64"},
  };
  for (const Entry& entry : kTable) {
    if (entry.cputype == cputype && entry.subtype == subtype) return entry.name;
  }
  return kUnknownArchitecture;
}

std::string CRSMachOUUIDString(const std::uint8_t* uuid) {
  // Room for two hex digits for each of the 16 bytes, plus the terminator.
  char out[33];
  CRSUUIDBytesToHex(uuid, out);
  return out;
}

// 0x000A0F03 unpacks to 10, 15 and 3.
CRSMachOVersion CRSMachOUnpackVersion(std::uint32_t packed) {
  return {packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF};
}

namespace {

// These four commands share one layout, with the minimum system version at offset 8 and the SDK
// version at 12, so the callers treat them alike.
bool isVersionCommand(std::uint32_t type) {
  return type == kCRSLoadCommandVersionMinMacOS || type == kCRSLoadCommandVersionMinIPhoneOS ||
         type == kCRSLoadCommandVersionMinTVOS || type == kCRSLoadCommandVersionMinWatchOS;
}

// False also covers bytes that are no Mach-O image; the walk then fails before it visits a
// command, so the value is not used.
bool swappedSlice(const CRSMachOSliceRef& slice) {
  const std::optional<ThinHeader> thin = thinHeader(slice.startAddress, slice.size);
  return thin && thin->swapped;
}

}  // namespace

// The slice is taken by value, so the CPU types that the walk updates do not reach the caller's
// copy. A damaged image returns false, but the details found before the damage stay filled in.
bool CRSMachOFillDetails(CRSMachOSliceRef slice, std::uint64_t slide, CRSBinaryImageDetails* details) {
  if (details == nullptr) return false;
  const bool swapped = swappedSlice(slice);
  // Either sign of a 64-bit image is enough: type 0x0100000C has the flag 0x01000000, while
  // 0x0200000C does not and depends on its magic.
  const bool wide = (static_cast<std::uint32_t>(slice.cputype) & kCRSCPUArch64Flag) != 0 ||
                    (thinHeader(slice.startAddress, slice.size) && thinHeader(slice.startAddress, slice.size)->is64);
  details->slice = {reinterpret_cast<std::uint64_t>(slice.startAddress), slice.cputype, slice.cpusubtype};
  details->baseAddress = reinterpret_cast<std::uint64_t>(slice.startAddress);
  details->vmaddrSlide = slide;
  // Written first so that an image without a UUID command still has a defined UUID text.
  const std::uint8_t zero[16] = {};
  CRSUUIDBytesToHex(zero, details->uuidString);
  const bool ok = CRSMachOSliceEnumerateLoadCommands(&slice, [&](std::uint32_t type, std::uint32_t size,
                                                                 const std::uint8_t* command) {
    // Each size test covers the last field read in its branch: the SDK version ends at 12 + 4 =
    // 16.
    if (isVersionCommand(type) && size >= 16) {
      details->minimumOSVersion = CRSMachOUnpackVersion(read32(command + 8, swapped));
      details->builtSDKVersion = CRSMachOUnpackVersion(read32(command + 12, swapped));
    } else if (type == kCRSLoadCommandUUID && size >= 24) {
      CRSUUIDBytesToHex(command + 8, details->uuidString);
    } else if ((type == kCRSLoadCommandEncryptionInfo || type == kCRSLoadCommandEncryptionInfo64) && size >= 20) {
      details->encrypted = read32(command + 16, swapped) != 0;
    } else if (type == kCRSLoadCommandSegment && size >= kSegment32Size) {
      const std::string_view segment = name16(command + 8);
      if (segment == kTextSegment) details->size = read32(command + 28, swapped);
      // Sections are read only from the segment command that fits the image's width; the __TEXT
      // size is taken from either kind.
      if (!wide) {
        const std::uint32_t sections = read32(command + 48, swapped);
        // The declared section count is also limited by the command's size: 192 bytes hold 56 + 2
        // * 68, so two sections are read even if the count says 5.
        for (std::uint32_t i = 0; i < sections && kSegment32Size + (i + 1) * kSection32Size <= size; ++i) {
          const std::uint8_t* section = command + kSegment32Size + i * kSection32Size;
          const std::string_view name = name16(section);
          // The file holds the address the image was linked for, and the slide moves it to where
          // it was loaded: 0x1000 with a slide of 0x4000 gives 0x5000.
          const std::uint64_t address = read32(section + 32, swapped) + slide;
          if (segment == kTextSegment && name == kEhFrameSection) details->ehFrame = address;
          if (segment == kTextSegment && name == kUnwindInfoSection) details->unwindInfo = address;
          if (segment == kDataSegment && name == kCrashInfoSection) details->crashInfo = address;
        }
      }
    } else if (type == kCRSLoadCommandSegment64 && size >= kSegment64Size) {
      const std::string_view segment = name16(command + 8);
      if (segment == kTextSegment) details->size = read64(command + 32, swapped);
      if (wide) {
        const std::uint32_t sections = read32(command + 64, swapped);
        // The same limit with the 64-bit sizes: a command of 152 bytes holds 72 + 80, which is one
        // section.
        for (std::uint32_t i = 0; i < sections && kSegment64Size + (i + 1) * kSection64Size <= size; ++i) {
          const std::uint8_t* section = command + kSegment64Size + i * kSection64Size;
          const std::string_view name = name16(section);
          const std::uint64_t address = read64(section + 32, swapped) + slide;
          if (segment == kTextSegment && name == kEhFrameSection) details->ehFrame = address;
          if (segment == kTextSegment && name == kUnwindInfoSection) details->unwindInfo = address;
          if (segment == kDataSegment && name == kCrashInfoSection) details->crashInfo = address;
        }
      }
    }
  });
  // Done after the walk, which has by then set the CPU types from the image's header.
  details->architecture = CRSMachOArchName(slice.cputype, slice.cpusubtype);
  return ok;
}

// The walk's result is ignored, so a damaged image keeps the values read before the damage and the
// defaults for the rest.
CRSMachOSlice::CRSMachOSlice(CRSMachOSliceRef slice) : slice_(slice) {
  const bool swapped = swappedSlice(slice_);
  (void)CRSMachOSliceEnumerateLoadCommands(&slice_, [&](std::uint32_t type, std::uint32_t size,
                                                        const std::uint8_t* command) {
    if (type == kCRSLoadCommandLoadDylib && size >= 12) {
      // The name's offset counts from the start of the command, not from the end of its fixed
      // fields.
      const std::uint32_t offset = read32(command + 8, swapped);
      if (offset < size) {
        const char* name = reinterpret_cast<const char*>(command + offset);
        // The name ends at its terminator or at the end of the command: size 56 with offset 24
        // allows at most 32 characters.
        linkedDylibs_.emplace_back(name, ::strnlen(name, size - offset));
      }
    } else if (type == kCRSLoadCommandUUID && size >= 24) {
      uuid_ = CRSMachOUUIDString(command + 8);
    } else if (isVersionCommand(type) && size >= 16) {
      minimumOSVersion_ = CRSMachOVersionString(CRSMachOUnpackVersion(read32(command + 8, swapped)));
      linkedSDKVersion_ = CRSMachOVersionString(CRSMachOUnpackVersion(read32(command + 12, swapped)));
    } else if ((type == kCRSLoadCommandEncryptionInfo || type == kCRSLoadCommandEncryptionInfo64) && size >= 20) {
      encrypted_ = read32(command + 16, swapped) != 0;
    }
  });
}

std::shared_ptr<CRSMachOSlice> CRSMachOSlice::runningSlice() { return nullptr; }

std::string CRSMachOSlice::architectureName() const { return CRSMachOArchName(slice_.cputype, slice_.cpusubtype); }

std::shared_ptr<CRSMachOBinary> CRSMachOBinary::MachOBinaryWithPath(const std::string& path, std::string* error) {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  std::shared_ptr<CRSMachOBinary> binary(new CRSMachOBinary);
  binary->path_ = path;
  if (!CRSMachOMapFile(&binary->file_, path.c_str(), error)) return nullptr;
  binary->loadSlices();
  return binary;
}

std::shared_ptr<CRSMachOBinary> CRSMachOBinary::MachOBinaryWithBytes(std::string_view bytes) {
  std::shared_ptr<CRSMachOBinary> binary(new CRSMachOBinary);
  // fd keeps its default of -1, so the destructor does not unmap the caller's bytes.
  binary->file_.mappedFile = reinterpret_cast<const std::uint8_t*>(bytes.data());
  binary->file_.mappedSize = bytes.size();
  binary->loadSlices();
  return binary;
}

CRSMachOBinary::~CRSMachOBinary() { CRSMachOUnmapFile(&file_); }

// The slices copy their UUIDs, versions and library names, but their references still point into
// the file. A slice that outlives this object must not be read through slice().
void CRSMachOBinary::loadSlices() {
  for (const CRSMachOSliceRef& slice : CRSMachOSlices(file_.mappedFile, file_.mappedSize)) {
    slices_.push_back(std::make_shared<CRSMachOSlice>(slice));
  }
}

const std::string& CRSMachOBinary::instanceIdentifier() {
  if (!instanceIdentifier_) {
    // A copy is sorted, so slices() keeps the file's order. Sorting makes the identifier
    // independent of that order ("arm64" comes before "armv7"), and the stable sort keeps slices
    // with equal names in file order. The result is cached without a lock, so first calls must not
    // run at the same time.
    std::vector<std::shared_ptr<CRSMachOSlice>> sorted = slices_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      return a->architectureName() < b->architectureName();
    });
    std::string uuids;
    for (const auto& slice : sorted) uuids += slice->uuid();
    instanceIdentifier_ = hashNSString(uuids);
  }
  return *instanceIdentifier_;
}

// Goes in file order; a slice without a UUID command passes an empty UUID.
void CRSMachOBinary::enumerateUUIDs(
    const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
  for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

// The name must match exactly, and the first match wins if two slices share it.
std::shared_ptr<CRSMachOSlice> CRSMachOBinary::sliceForArchitecture(const std::string& architecture) const {
  for (const auto& slice : slices_) {
    if (slice->architectureName() == architecture) return slice;
  }
  return nullptr;
}

std::string CRSMachOBinary::hashNSString(const std::string& text) { return CRSDataSHA1Hex(text); }

}  // namespace crash
