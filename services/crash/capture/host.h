// Facts about the host and this process that the context and the metadata record need: page size
// (sysconf), whether a tracer is attached (TracerPid of /proc/self/status, read with open/read), the
// host facts of the "host" section and the application facts of the "application" section.
// The facts are inputs (the report manager supplies them from the device and bundle layers);
// `CRSHostFactsFromSystem` fills them: `CRSHostModelName` and the two OS versions read the configured
// device facts (what requests carry too), the hardware board comes from the kernel (uname).
// Page size and the tracer probe are signal-safe; the rest is for normal threads only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crash {

struct CRSFile;

inline constexpr const char* kCRSHostPlatform = "ios";

struct CRSHostFacts {
  std::string model;             // "model": the device model name
  std::string machine;           // "machine": the hardware model, "(failed)" when unknown
  std::string osBuildVersion;    // "os_build_version"
  std::string osDisplayVersion;  // "os_display_version": major.minor.patch
  std::string didezidiPlatform;  // "didezidi_platform"
  std::string locale;            // "locale"
};

struct CRSApplicationFacts {
  std::string bundleIdentifier;
  std::string buildVersion;    // CFBundleVersion
  std::string displayVersion;  // CFBundleShortVersionString
  const char* extensionPointIdentifier = nullptr;  // null outside an extension
};

// The page size rule: reported values up to 4096 give 4096, larger ones are used as they are (no upper
// clamp: the allocator's guard pages must be real pages, and Linux kernels run with 64 KiB pages).
std::size_t CRSHostPageSizeFromReported(long reported);
// sysconf(_SC_PAGESIZE) through the rule above.
std::size_t CRSHostGetPageSize();

// TracerPid of a /proc/<pid>/status text: true when present and not 0.
bool CRSProcessTracerPidAttached(std::string_view status);
// Reads /proc/self/status with open/read; false (and a warning) when it cannot be read.
bool CRSProcessDebuggerAttached();

// The host facts: "model" `CRSHostModelName`, "machine" the kernel's machine name (uname), the OS
// versions `CRSHostOSBuildVersion` and `CRSHostOSDisplayVersion`; platform "ios", locale from LANG or
// "en_US".
CRSHostFacts CRSHostFactsFromSystem();
// "major.minor.patch" from a dotted version text, missing parts 0 ("6.1" -> "6.1.0").
std::string CRSHostDisplayVersionFromRelease(std::string_view release);
// The device's hardware model (the kernel's machine name on the device), its OS build string, and its
// OS version as "major.minor.patch" (by the rule above).
std::string CRSHostModelName();
std::string CRSHostOSBuildVersion();
std::string CRSHostOSDisplayVersion();
// The bundle identifier with "/" replaced by "_".
std::string CRSApplicationEscapedBundleID(std::string_view bundleIdentifier);

// Section "host" from the facts; true.
bool CRSHostWriteHostRecord(CRSFile* file, const CRSHostFacts& facts);

}  // namespace crash
