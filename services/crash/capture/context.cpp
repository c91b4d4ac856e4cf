/*
 * Builds the state the capture code works from: the queues, a read-only and a writable context in
 * guarded memory, and the paths of the files. CRSContextInitialize makes the queues, publishes the
 * context, then lets separate blocks fill its parts in parallel on the global queue. When the
 * group is finished, a last block marks the context initialized and write-protects it, so whatever
 * belongs in the read-only part must be set before then. Readers reach the context through atomic
 * pointers and the queues through a mutex.
 */
#include "services/crash/capture/context.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "services/crash/capture/console.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/record_file.h"

namespace crash {

namespace {

constexpr const char* kCRSInitializePathsFailure = "Unable to write initialize SDK write paths ";

// Null until allocateContext has succeeded once, so callers of the getters must check.
std::atomic<CRSContextReadOnly*> contextReadOnly{nullptr};
std::atomic<CRSContextWritable*> contextWritable{nullptr};
std::atomic<CRSAllocator*> contextAllocator{nullptr};

struct Queues {
  platform::Mutex mutex;
  std::shared_ptr<platform::DispatchQueue> logging PL_GUARDED_BY(mutex);
  std::shared_ptr<platform::DispatchQueue> binaryImages PL_GUARDED_BY(mutex);
  std::shared_ptr<platform::DispatchQueue> exception PL_GUARDED_BY(mutex);
};

Queues& queues() {
  static Queues* instance = new Queues;  // lives as long as the process, like the context
  return *instance;
}

// The queues are built outside the lock and swapped in under it. This has to come before the
// set-up blocks, as CRSBinaryImageInit gives up when its queue is null.
void createQueues() {
  const std::string prefix = CRSApplicationSDKIdentifier();
  auto logging = platform::DispatchQueue::serial(prefix + kCRSLoggingQueueSuffix);
  auto binaryImages = platform::DispatchQueue::serial(prefix + kCRSBinaryImagesQueueSuffix);
  auto exception = platform::DispatchQueue::serial(prefix + kCRSExceptionQueueSuffix);
  Queues& q = queues();
  platform::MutexLock lock(q.mutex);
  q.logging = std::move(logging);
  q.binaryImages = std::move(binaryImages);
  q.exception = std::move(exception);
}

// Allocates the context parts and the two stacks; publishes the new context.
CRSAllocator* allocateContext() {
  // A null allocator isn't checked for: the four requests below then come from malloc, and the
  // context works without guard pages or write protection.
  CRSAllocator* allocator = CRSAllocatorCreate(CRSContextWritableRequest(), CRSContextReadOnlyRequest());
  void* readOnlyMemory = CRSAllocatorSafeAllocate(allocator, sizeof(CRSContextReadOnly), CRSAllocationTypeReadOnly);
  void* machStack = CRSAllocatorSafeAllocate(allocator, kCRSStackSize, CRSAllocationTypeWritable);
  void* signalStack = CRSAllocatorSafeAllocate(allocator, kCRSStackSize, CRSAllocationTypeWritable);
  void* writableMemory = CRSAllocatorSafeAllocate(allocator, sizeof(CRSContextWritable), CRSAllocationTypeWritable);
  // Only the two contexts are required, and returning here publishes nothing. A missing stack is
  // stored as null instead.
  if (readOnlyMemory == nullptr || writableMemory == nullptr) return allocator;
  std::memset(readOnlyMemory, 0, sizeof(CRSContextReadOnly));
  std::memset(writableMemory, 0, sizeof(CRSContextWritable));
  auto* readOnly = new (readOnlyMemory) CRSContextReadOnly{};
  auto* writable = new (writableMemory) CRSContextWritable{};
  if (machStack != nullptr) std::memset(machStack, 0, kCRSStackSize);
  if (signalStack != nullptr) std::memset(signalStack, 0, kCRSStackSize);
  readOnly->machExceptionStack = machStack;
  readOnly->signalStack = signalStack;
  writable->internalLogFd.store(-1);
  writable->internalLogLevel.store(kCRSLogDebug);
  writable->crashOccurred.store(false);
  readOnly->initialized.store(false);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  contextAllocator.store(allocator);
  contextWritable.store(writable);
  // Published last: a caller that sees the read-only part can count on the writable part being
  // set.
  contextReadOnly.store(readOnly);
  return allocator;
}

void setUpHost(CRSContextReadOnly* context, const CRSContextInitData& data) {
  // CRSHostInit: page size, then the documents path (unset when there is none).
  CRSHostReadOnly& host = context->host;
  host.pageSize = CRSHostGetPageSize();
  host.documentsPath = data.documentsPath.empty() ? nullptr : CRSCopyCStringToAllocator(data.documentsPath);
}

void setUpLogging(CRSContextReadOnly* context, const CRSContextInitData& data, const CRSContextSetup& setup) {
  const char* report = data.reportPath->c_str();
  CRSLoggingReadOnly& logging = context->logging;
  logging.errorsA = CRSContextPathForFile(report, kCRSErrorsAFile);
  logging.errorsB = CRSContextPathForFile(report, kCRSErrorsBFile);
  logging.logA = CRSContextPathForFile(report, kCRSLogAFile);
  logging.logB = CRSContextPathForFile(report, kCRSLogBFile);
  logging.customExceptionA = CRSContextPathForFile(report, kCRSCustomExceptionAFile);
  logging.customExceptionB = CRSContextPathForFile(report, kCRSCustomExceptionBFile);
  logging.userIncrementalKV = CRSContextPathForFile(report, kCRSUserIncrementalKVFile);
  logging.userCompactedKV = CRSContextPathForFile(report, kCRSUserCompactedKVFile);
  logging.internalIncrementalKV = CRSContextPathForFile(report, kCRSInternalIncrementalKVFile);
  logging.internalCompactedKV = CRSContextPathForFile(report, kCRSInternalCompactedKVFile);
  // With a maximum of 8 and error reporting off, errorsMaxCount is 0 while customExceptionMaxCount
  // stays 8.
  logging.errorsMaxCount = data.errorReportingEnabled ? data.maxCustomExceptions : 0;
  logging.logMaxSize = data.logBufferSize;
  logging.customExceptionMaxCount = data.maxCustomExceptions;
  logging.userKeyMax = data.maxCustomKeys;
  logging.internalKeyMax = kCRSInternalKeyMaximum;
  // Called last, so that the hook finds the logging fields above in place.
  if (setup.userLoggingInit) setup.userLoggingInit();
}

}  // namespace

// Covers what allocateContext takes from the writable region. A new writable allocation there must
// be counted here too, or the region may run out and malloc step in.
std::size_t CRSContextWritableRequest() {
  return 2 * kCRSStackSize + CRSAllocatorAlignedSize(sizeof(CRSContextWritable));
}

// kCRSPathBytes is the room for strings copied by CRSCopyCStringToAllocator. Those that don't fit
// come from malloc and so lie outside the write-protected pages.
std::size_t CRSContextReadOnlyRequest() {
  return CRSAllocatorAlignedSize(sizeof(CRSContextReadOnly)) + kCRSPathBytes;
}

CRSContextReadOnly* CRSContextReadOnlyGet() { return contextReadOnly.load(std::memory_order_seq_cst); }
CRSContextWritable* CRSContextWritableGet() { return contextWritable.load(std::memory_order_seq_cst); }
CRSAllocator* CRSContextAllocator() { return contextAllocator.load(std::memory_order_seq_cst); }

// Returns a shared copy taken under the lock, so a caller's queue stays alive if createQueues
// replaces it meanwhile. Null before CRSContextInitialize.
std::shared_ptr<platform::DispatchQueue> CRSContextLoggingQueue() {
  platform::MutexLock lock(queues().mutex);
  return queues().logging;
}
std::shared_ptr<platform::DispatchQueue> CRSContextBinaryImagesQueue() {
  platform::MutexLock lock(queues().mutex);
  return queues().binaryImages;
}
std::shared_ptr<platform::DispatchQueue> CRSContextExceptionQueue() {
  platform::MutexLock lock(queues().mutex);
  return queues().exception;
}

// Copies the terminator too, hence size + 1. Calls made after protection still work, but their
// memory is plain malloc.
const char* CRSCopyCStringToAllocator(const std::string& text) {
  void* memory = CRSAllocatorSafeAllocate(CRSContextAllocator(), text.size() + 1, CRSAllocationTypeReadOnly);
  if (memory == nullptr) return nullptr;
  std::memcpy(memory, text.c_str(), text.size() + 1);
  return static_cast<const char*>(memory);
}

// Adds a slash only where one is needed: "/tmp/r" and "/tmp/r/" with "a" both give "/tmp/r/a". An
// empty directory gives the bare file name, which is a relative path.
const char* CRSContextPathForFile(const char* directory, const char* fileName) {
  if (directory == nullptr || fileName == nullptr) return nullptr;
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += fileName;
  return CRSCopyCStringToAllocator(path);
}

bool CRSContextIsInitialized() {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  return context != nullptr && context->initialized.load();
}

// False has two meanings: the first call after set-up, or a context not ready yet. In the second
// case the flag isn't set, so the first call once the context is ready still gets false and later
// ones get true.
bool CRSContextMarkAndCheckIfCrashed() {
  CRSContextWritable* writable = CRSContextWritableGet();
  if (writable == nullptr || !CRSContextIsInitialized()) return false;
  // exchange is a full barrier: exactly one caller sees false.
  return writable->crashOccurred.exchange(true, std::memory_order_seq_cst);
}

void CRSContextRecordMetadata(const char* reportPath, const CRSContextInitData& data, const CRSContextSetup& setup) {
  std::string path = reportPath != nullptr ? reportPath : "";
  if (!path.empty() && path.back() != '/') path += '/';
  path += kCRSMetadataFile;
  // A missing file is no failure; other errors are logged and the write is tried anyway.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to unlink existing metadata file %s\n", path.c_str());
  }
  CRSFile file;
  if (!CRSFileOpenPath(&file, path.c_str(), false)) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to open metadata file %s\n", path.c_str());
    CRS_LOG_WARN("WARN  [%s:%d] Unable to record context metadata\n");
    return;
  }
  const std::string generator = std::string(kCRSGenerator) + "/" + data.sdkVersion;
  CRSFileBeginSection(&file, kCRSSectionIdentity);
  CRSFileBeginObject(&file);
  CRSFileWriteKeyString(&file, "generator", generator.c_str());
  CRSFileWriteKeyString(&file, "display_version", data.sdkVersion.c_str());
  CRSFileWriteKeyString(&file, "build_version", data.sdkVersion.c_str());
  CRSFileWriteKeyUnsigned(&file, "started_at", static_cast<std::uint64_t>(std::time(nullptr)));
  CRSFileWriteKeyString(&file, "session_id", data.sessionId.c_str());
  CRSFileWriteKeyString(&file, "install_id", "");
  CRSFileWriteKeyString(&file, "beta_token", data.betaToken.c_str());
  CRSFileWriteKeyBool(&file, "absolute_log_timestamps", true);
  CRSFileEndObject(&file);
  CRSFileEndSection(&file);

  // A failure here or in the executable part is logged and the other sections are still written,
  // so a reader of the file must cope without them.
  if (!CRSHostWriteHostRecord(&file, data.host)) CRS_LOG_WARN("WARN  [%s:%d] Unable to write out host metadata\n");

  const std::string bundleId = CRSApplicationEscapedBundleID(data.application.bundleIdentifier);
  CRSFileBeginSection(&file, kCRSSectionApplication);
  CRSFileBeginObject(&file);
  CRSFileWriteKeyString(&file, "bundle_id", bundleId.c_str());
  CRSFileWriteKeyString(&file, "custom_bundle_id", data.customBundleId);
  CRSFileWriteKeyString(&file, "build_version", data.application.buildVersion.c_str());
  CRSFileWriteKeyString(&file, "display_version", data.application.displayVersion.c_str());
  CRSFileWriteKeyString(&file, "extension_id", data.application.extensionPointIdentifier);
  CRSFileEndObject(&file);
  CRSFileEndSection(&file);

  // A hook that isn't set is logged in the same way as one that fails.
  if (!setup.writeExecutable || !setup.writeExecutable(&file)) {
    CRS_LOG_WARN("WARN  [%s:%d] Unable to write out executable metadata\n");
  }
  (void)CRSFileClose(&file);
}

bool CRSContextInitialize(const CRSContextInitData& initData, const CRSContextSetup& initSetup) {
  createQueues();
  CRSAllocator* allocator = allocateContext();
  CRSContextReadOnly* context = CRSContextReadOnlyGet();
  // Checked after the queues and context are made, so those can exist even when this returns false
  // for a missing report path.
  if (!initData.reportPath || context == nullptr) return false;

  // The blocks may outlive this call (the wait is bounded): they own copies.
  auto data = std::make_shared<const CRSContextInitData>(initData);
  auto setup = std::make_shared<const CRSContextSetup>(initSetup);
  const char* report = data->reportPath->c_str();

  context->logPath = CRSContextPathForFile(report, kCRSInternalLogFileName);
  // Removes the log of an earlier run. Any failure but a missing file goes to the console, and
  // set-up goes on.
  if (context->logPath != nullptr && ::unlink(context->logPath) != 0 && errno != ENOENT) {
    CRSConsoleError(std::string(kCRSInitializePathsFailure) + std::strerror(errno));
  }
  context->debuggerAttached = CRSProcessDebuggerAttached();

  if (!context->debuggerAttached && setup->callerThreadInit) {
    // The hook below runs at once on this thread, before the signal block further down has set the
    // path, so it is set here too.
    context->signal.path = CRSContextPathForFile(report, kCRSSignalFile);
    setup->callerThreadInit();
  }
  auto global = platform::DispatchQueue::global(platform::QueuePriority::Default);
  auto group = platform::DispatchGroup::create();
  // The blocks run in no fixed order and each fills its own part of the context, so they take no
  // lock. Their path allocations meet in the read-only region, where the exchange on the cursor
  // keeps them apart.
  group->async(global, [context, data] { setUpHost(context, *data); });
  group->async(global, [context, data, setup] { setUpLogging(context, *data, *setup); });
  group->async(global, [context, data, setup] {
    // The path must be in place before the hook runs: CRSBinaryImageInit queues tasks that open
    // the file through it.
    context->binaryImage.path = CRSContextPathForFile(data->reportPath->c_str(), kCRSBinaryImagesFile);
    if (setup->binaryImageInit) setup->binaryImageInit();
  });
  group->async(global, [context, data] {
    context->previouslyCrashedFileFullPath = CRSContextPathForFile(data->rootPath.c_str(), kCRSPreviouslyCrashedFile);
  });
  // Under a debugger these three blocks are left out, hooks included, and the context is still
  // completed and protected.
  if (!context->debuggerAttached) {
    group->async(global, [context, data, setup] {
      context->signal.path = CRSContextPathForFile(data->reportPath->c_str(), kCRSSignalFile);
      if (setup->signalInit) setup->signalInit();
    });
    group->async(global, [context, data, setup] {
      context->machException.path = CRSContextPathForFile(data->reportPath->c_str(), kCRSMachExceptionFile);
      if (setup->machExceptionInit) setup->machExceptionInit();
    });
    group->async(global, [context, data, setup] {
      context->exception.path = CRSContextPathForFile(data->reportPath->c_str(), kCRSExceptionFile);
      context->exception.maxCustomExceptions = data->customExceptionsEnabled ? data->maxCustomExceptions : 0;
      if (setup->exceptionInit) setup->exceptionInit();
    });
  } else {
    CRS_LOG_WARN("WARN  [%s:%d] Debugger present - not installing handlers\n");
  }
  group->async(global, [data, setup] { CRSContextRecordMetadata(data->reportPath->c_str(), *data, *setup); });

  group->notify(global, [context, allocator] {
    // This store must come before protection: the flag lies in the read-only part, and setting it
    // afterwards would fault. With a null allocator, protection fails and is logged, but the
    // context still counts as initialized.
    context->initialized.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!CRSAllocatorProtect(allocator)) CRS_LOG_WARN("WARN  [%s:%d] Error: Memory protection failed\n");
  });
  // On a timeout the blocks go on running and true is still returned, so a caller that needs a
  // finished context must ask CRSContextIsInitialized.
  if (!group->wait(setup->waitSeconds)) CRS_LOG_WARN("WARN  [%s:%d] Error: Delayed initialization\n");
  return true;
}

}  // namespace crash
