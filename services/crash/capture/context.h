// The process-wide crash reporter context: everything crash-time code reads, prepared once at launch
// inside the crash-safe allocator (allocator.h). The read-only part (paths as C strings, limits, the
// alternate stacks' addresses, saved handlers, host facts) is write-protected once set-up completes;
// the writable part (internal log descriptor and level, the crash flag, tables that change at run
// time) stays writable for every thread, signal handlers included.
//
// `CRSContextInitialize` runs on the caller's thread: it creates the queues and the allocator, then
// starts the set-up blocks concurrently on one dispatch group on the default global queue (host,
// logging paths, binary images, the marker path, the handlers unless a tracer is attached, the
// metadata record) and waits for them at most `waitSeconds` (5 s). When the group completes, even
// after the wait gave up, `initialized` is set and the read-only region is protected. Each block
// writes only its own part of the read-only context. The later capture pieces (images, handlers,
// breadcrumb storage) plug in as the hooks of `CRSContextSetup`.
//
// Context pointers are read with full barriers. A second initialisation builds a new allocator and
// context (the old mapping stays: nothing is ever freed).
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "services/crash/capture/allocator.h"
#include "services/crash/capture/exception_ports.h"
#include "services/crash/capture/host.h"

namespace platform {
class DispatchQueue;
}

namespace crash {

struct CRSFile;

inline constexpr std::size_t kCRSStackSize = 0x40000;  // each of the two alternate stacks
inline constexpr std::size_t kCRSPathBytes = 16 * 1024;  // C-string copies of paths
inline constexpr double kCRSContextSetupWaitSeconds = 5;
inline constexpr std::uint32_t kCRSInternalKeyMaximum = 32;
inline constexpr int kCRSHandledSignalCount = 7;
// The reporter's identifier on this platform: the library's name and the platform name.
constexpr const char* CRSApplicationSDKIdentifier() { return "com.zuderu.didezidi.vadizeridar.ios"; }
inline constexpr const char* kCRSLoggingQueueSuffix = ".logging";
inline constexpr const char* kCRSBinaryImagesQueueSuffix = ".binary-images";
inline constexpr const char* kCRSExceptionQueueSuffix = ".exception";
inline constexpr const char* kCRSGenerator = "Vadizeridar iOS SDK";

struct CRSHostReadOnly {
  std::size_t pageSize;
  const char* documentsPath;
};

struct CRSLoggingReadOnly {
  const char* errorsA;
  const char* errorsB;
  const char* logA;
  const char* logB;
  const char* customExceptionA;
  const char* customExceptionB;
  const char* userIncrementalKV;
  const char* userCompactedKV;
  const char* internalIncrementalKV;
  const char* internalCompactedKV;
  std::uint32_t errorsMaxCount;
  std::uint32_t logMaxSize;
  std::uint32_t customExceptionMaxCount;
  std::uint32_t userKeyMax;
  std::uint32_t internalKeyMax;
};

struct CRSBinaryImageReadOnly {
  const char* path;
};

struct CRSExceptionReadOnly {
  const char* path;
  void (*previousTerminate)();
  std::uint32_t maxCustomExceptions;
};

struct CRSSignalReadOnly {
  const char* path;
  struct sigaction previous[kCRSHandledSignalCount];
  stack_t previousStack;
};

struct CRSMachExceptionReadOnly {
  const char* path;
  CRSPortName receivePort;
  std::uint64_t serverThread;
  std::uint32_t mask;
  CRSSavedExceptionPorts originalPorts;
};

struct CRSContextReadOnly {
  std::atomic<bool> initialized;
  bool debuggerAttached;
  const char* previouslyCrashedFileFullPath;
  const char* logPath;
  void* signalStack;
  void* machExceptionStack;
  CRSBinaryImageReadOnly binaryImage;
  CRSExceptionReadOnly exception;
  CRSHostReadOnly host;
  CRSSignalReadOnly signal;
  CRSMachExceptionReadOnly machException;
  CRSLoggingReadOnly logging;
};

// One loaded image as the crash-time lookup sees it (binary_images.h). baseAddress 0 = free slot.
struct CRSBinaryImageNode {
  std::atomic<std::uint64_t> baseAddress;
  std::uint64_t size;
  std::uint64_t ehFrame;
  std::uint64_t unwindInfo;
  std::uint64_t crashInfo;
};

inline constexpr int kCRSBinaryImageSlots = 512;

struct CRSBinaryImageTable {
  // The binary-images record file while a burst of records shares it (fd -1 otherwise).
  int fd;
  CRSBinaryImageNode nodes[kCRSBinaryImageSlots];
};

struct CRSContextWritable {
  std::atomic<int> internalLogFd;
  std::atomic<int> internalLogLevel;
  std::atomic<bool> crashOccurred;
  CRSBinaryImageTable binaryImages;
};

// What the context is built from: the run's paths and the settings' limits, plus the facts the
// metadata record writes. `reportPath` unset stands for "not a valid path".
struct CRSContextInitData {
  const char* customBundleId = nullptr;
  std::optional<std::string> reportPath;
  std::string rootPath;
  std::string sessionId;
  std::string betaToken;
  bool errorReportingEnabled = true;
  bool customExceptionsEnabled = true;
  std::uint32_t maxCustomExceptions = 8;
  std::uint32_t logBufferSize = 64 * 1000;
  std::uint32_t maxCustomKeys = 64;
  std::string sdkVersion;
  std::string documentsPath;
  CRSHostFacts host;
  CRSApplicationFacts application;
};

// The set-up blocks that later capture pieces provide; an empty hook is skipped. Each runs as its own
// block of the set-up group.
struct CRSContextSetup {
  // Runs on the calling thread before the blocks, only without a tracer (the main thread's
  // alternate signal stack).
  std::function<void()> callerThreadInit;
  std::function<void()> userLoggingInit;
  std::function<void()> binaryImageInit;
  std::function<void()> signalInit;
  std::function<void()> machExceptionInit;
  std::function<void()> exceptionInit;
  // Writes section "executable"; false when it could not.
  std::function<bool(CRSFile*)> writeExecutable;
  double waitSeconds = kCRSContextSetupWaitSeconds;
};

// Requests of the two regions (before page rounding).
std::size_t CRSContextWritableRequest();
std::size_t CRSContextReadOnlyRequest();

// False only when the report path is unset (the queues and the context are allocated regardless).
[[nodiscard]] bool CRSContextInitialize(const CRSContextInitData& data, const CRSContextSetup& setup = {});
bool CRSContextIsInitialized();
// False when the context is missing or not initialised; else whether a crash was already marked
// (the first call marks it).
[[nodiscard]] bool CRSContextMarkAndCheckIfCrashed();
// directory + "/" + fileName copied into the read-only region (null for a null directory).
const char* CRSContextPathForFile(const char* directory, const char* fileName);
// A C string copied into the read-only region of the current allocator.
const char* CRSCopyCStringToAllocator(const std::string& text);
void CRSContextRecordMetadata(const char* reportPath, const CRSContextInitData& data, const CRSContextSetup& setup);

// The current context parts and allocator (null before the first initialisation), read with a full
// barrier.
CRSContextReadOnly* CRSContextReadOnlyGet();
CRSContextWritable* CRSContextWritableGet();
CRSAllocator* CRSContextAllocator();
// The context's queues (".logging", ".binary-images", ".exception"); null before initialisation.
std::shared_ptr<platform::DispatchQueue> CRSContextLoggingQueue();
std::shared_ptr<platform::DispatchQueue> CRSContextBinaryImagesQueue();
std::shared_ptr<platform::DispatchQueue> CRSContextExceptionQueue();

}  // namespace crash
