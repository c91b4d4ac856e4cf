// Tracking of this process's loaded images for crash reports. Every image the loader layer
// (loader.h) adds or removes becomes a "load" or "unload" record in "binary_images.crsrecord" and a
// node of the fixed 512-slot table in the writable context, which crash-time code searches without
// locks or allocation (`CRSBinaryImageSafeFindImageForAddress`).
//
// The images are ELF: base = the ELF header's address, size = up to the end of the executable
// PT_LOAD, UUID = the first 16 bytes of the GNU build-id, eh_frame through PT_GNU_EH_FRAME; unwind
// info and crash info do not exist here (0). Details are filled on the loading thread; the table and
// the file are touched only on the context's serial binary-images queue. A slot is claimed by
// compare-and-swap of its base; an unload clears size and sections and keeps the base, so the slot is
// never reused: after 512 distinct loads later images are not findable at crash time (a warning), but
// their "load" record is still written. The first burst of records (the replay at set-up) shares one
// open file; later events open and close it per record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "services/crash/capture/context.h"

namespace crash {

struct CRSFile;
struct CRSLoadedImage;

struct CRSMachOVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t bugfix = 0;
};

struct CRSImageSlice {
  std::uint64_t startAddress = 0;
  std::int32_t cputype = 0;
  std::int32_t cpusubtype = 0;
};

struct CRSBinaryImageDetails {
  char uuidString[33] = {};
  bool encrypted = false;
  CRSMachOVersion minimumOSVersion;
  CRSMachOVersion builtSDKVersion;
  std::uint64_t baseAddress = 0;
  std::uint64_t size = 0;
  std::uint64_t ehFrame = 0;
  std::uint64_t unwindInfo = 0;
  std::uint64_t crashInfo = 0;
  CRSImageSlice slice;
  std::uint64_t vmaddrSlide = 0;
  std::string path;        // empty: written as null
  std::string architecture;
};

// A copy of a table node.
struct CRSBinaryImageNodeCopy {
  std::uint64_t baseAddress = 0;
  std::uint64_t size = 0;
  std::uint64_t ehFrame = 0;
  std::uint64_t unwindInfo = 0;
  std::uint64_t crashInfo = 0;
};

// Bundle facts of a ".framework" image (not under "/System"): identifier, CFBundleVersion and
// CFBundleShortVersionString of the bundle in the image's parent folder; nullopt when there is none.
struct CRSBundleFacts {
  std::string bundleIdentifier;
  std::string buildVersion;
  std::string displayVersion;
};
using CRSBundleReader = std::function<std::optional<CRSBundleFacts>(const std::string& bundlePath)>;
// The bundle layer supplies the reader; without one no bundle keys are written.
void CRSBinaryImageSetBundleReader(CRSBundleReader reader);

// Set-up block of the context: zeroes the table, starts the record file and registers with the
// loader layer (which replays the loaded images).
void CRSBinaryImageInit();
// Loader callbacks.
void CRSBinaryImageAddCallback(const CRSLoadedImage& image);
void CRSBinaryImageRemoveCallback(const CRSLoadedImage& image);

// ELF details of a mapped image from its program headers.
bool CRSBinaryImageFillDetails(const CRSLoadedImage& image, CRSBinaryImageDetails* details);
// The table step and the record (on the binary-images queue).
void CRSBinaryImageRecordSlice(bool added, const CRSBinaryImageDetails& details);
bool CRSBinaryImageRecordDetails(CRSFile* file, bool added, const CRSBinaryImageDetails& details);

// Crash-safe: the first node with base <= address < base + size. Requires an initialised context.
bool CRSBinaryImageSafeFindImageForAddress(std::uint64_t address, CRSBinaryImageNodeCopy* node);
// Details of a loaded image whose UUID starts with the 32 digits of `uuid`.
bool CRSBinaryImageFindImageForUUID(const char* uuid, CRSBinaryImageDetails* details);
// Section "executable" for the running program.
bool CRSBinaryImageRecordExecutable(CRSFile* file);
// Details of the running program.
bool CRSBinaryImageExecutableDetails(CRSBinaryImageDetails* details);

// "%d.%d.%d".
std::string CRSMachOVersionString(const CRSMachOVersion& version);

}  // namespace crash
