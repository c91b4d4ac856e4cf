// Reading Mach-O files (executables and libraries of the Apple platforms) from files or buffers, for
// identifying binaries by architecture and build UUID: fat (big-endian) and thin 32/64-bit headers,
// byte-swapped magics (every field swapped), load commands, UUIDs, packed versions (16/8/8 bits),
// segments and sections, encryption (both encryption commands), linked libraries.
//
// Every read is bounds-checked against the mapped bytes: a truncated or damaged file gives fewer
// slices or a failure with a message, never a read past its end. The running program is ELF here,
// so `CRSMachOSlice::runningSlice` finds none. Ordinary threads; not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/crash/capture/binary_images.h"

namespace crash {

inline constexpr std::uint32_t kCRSMachOMagic32 = 0xFEEDFACE;
inline constexpr std::uint32_t kCRSMachOMagic64 = 0xFEEDFACF;
inline constexpr std::uint32_t kCRSMachOCigam32 = 0xCEFAEDFE;
inline constexpr std::uint32_t kCRSMachOCigam64 = 0xCFFAEDFE;
inline constexpr std::uint32_t kCRSMachOFatMagic = 0xCAFEBABE;
inline constexpr std::int32_t kCRSCPUTypeARM = 12;
inline constexpr std::int32_t kCRSCPUTypeARM64 = 0x0100000C;
inline constexpr std::int32_t kCRSCPUArch64Flag = 0x01000000;

inline constexpr std::uint32_t kCRSLoadCommandSegment = 0x01;
inline constexpr std::uint32_t kCRSLoadCommandLoadDylib = 0x0C;
inline constexpr std::uint32_t kCRSLoadCommandSegment64 = 0x19;
inline constexpr std::uint32_t kCRSLoadCommandUUID = 0x1B;
inline constexpr std::uint32_t kCRSLoadCommandEncryptionInfo = 0x21;
inline constexpr std::uint32_t kCRSLoadCommandEncryptionInfo64 = 0x2C;
inline constexpr std::uint32_t kCRSLoadCommandVersionMinMacOS = 0x24;
inline constexpr std::uint32_t kCRSLoadCommandVersionMinIPhoneOS = 0x25;
inline constexpr std::uint32_t kCRSLoadCommandVersionMinTVOS = 0x2F;
inline constexpr std::uint32_t kCRSLoadCommandVersionMinWatchOS = 0x30;

// A mapped file (or a borrowed buffer: fd -1, not unmapped).
struct CRSMachOFile {
  int fd = -1;
  std::uint64_t mappedSize = 0;
  const std::uint8_t* mappedFile = nullptr;
};

// One architecture's image inside a file: its bytes start at `startAddress` and `size` bytes are
// readable from there.
struct CRSMachOSliceRef {
  const std::uint8_t* startAddress = nullptr;
  std::uint64_t size = 0;
  std::int32_t cputype = 0;
  std::int32_t cpusubtype = 0;
};

// Maps a regular file of at least 16 bytes read-only; `error` says why not.
[[nodiscard]] bool CRSMachOMapFile(CRSMachOFile* file, const char* path, std::string* error = nullptr);
void CRSMachOUnmapFile(CRSMachOFile* file);
// The slices of a mapped file or buffer (none for other magics); `error` names a damaged header.
std::vector<CRSMachOSliceRef> CRSMachOSlices(const std::uint8_t* data, std::uint64_t size, std::string* error = nullptr);
// Visits the load commands (type, size, the command's bytes); false when the header or a command is
// damaged (the visits before it happened).
bool CRSMachOSliceEnumerateLoadCommands(
    CRSMachOSliceRef* slice,
    const std::function<void(std::uint32_t type, std::uint32_t size, const std::uint8_t* command)>& visit,
    std::string* error = nullptr);
std::string CRSMachOArchName(std::int32_t cputype, std::int32_t cpusubtype);
std::string CRSMachOUUIDString(const std::uint8_t* uuid);
CRSMachOVersion CRSMachOUnpackVersion(std::uint32_t packed);
// Image details from a slice's commands: UUID, encryption, versions, __TEXT size, and the
// __TEXT,__eh_frame / __TEXT,__unwind_info / __DATA,__crash_info addresses plus `slide`.
bool CRSMachOFillDetails(CRSMachOSliceRef slice, std::uint64_t slide, CRSBinaryImageDetails* details);

class CRSMachOSlice {
 public:
  explicit CRSMachOSlice(CRSMachOSliceRef slice);
  // The running program's slice: none, the running program is ELF.
  static std::shared_ptr<CRSMachOSlice> runningSlice();

  std::string architectureName() const;
  const std::string& uuid() const { return uuid_; }
  const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
  const std::string& minimumOSVersion() const { return minimumOSVersion_; }
  const std::string& linkedSDKVersion() const { return linkedSDKVersion_; }
  bool isEncrypted() const { return encrypted_; }
  const CRSMachOSliceRef& slice() const { return slice_; }

 private:
  CRSMachOSliceRef slice_;
  std::string uuid_;
  std::vector<std::string> linkedDylibs_;
  std::string minimumOSVersion_ = "0.0.0";
  std::string linkedSDKVersion_ = "0.0.0";
  bool encrypted_ = false;
};

class CRSMachOBinary {
 public:
  // Null when the file cannot be mapped.
  static std::shared_ptr<CRSMachOBinary> MachOBinaryWithPath(const std::string& path, std::string* error = nullptr);
  // Over bytes the caller keeps alive.
  static std::shared_ptr<CRSMachOBinary> MachOBinaryWithBytes(std::string_view bytes);
  ~CRSMachOBinary();
  CRSMachOBinary(const CRSMachOBinary&) = delete;
  CRSMachOBinary& operator=(const CRSMachOBinary&) = delete;

  const std::string& path() const { return path_; }
  const std::vector<std::shared_ptr<CRSMachOSlice>>& slices() const { return slices_; }
  // SHA-1 of the slices' UUIDs concatenated in the order of their architecture names; computed once.
  const std::string& instanceIdentifier();
  void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const;
  std::shared_ptr<CRSMachOSlice> sliceForArchitecture(const std::string& architecture) const;
  // SHA-1 of the UTF-8 text as 40 lowercase hex digits.
  static std::string hashNSString(const std::string& text);

 private:
  CRSMachOBinary() = default;
  void loadSlices();

  std::string path_;
  CRSMachOFile file_;
  std::vector<std::shared_ptr<CRSMachOSlice>> slices_;
  std::optional<std::string> instanceIdentifier_;
};

}  // namespace crash
