/*
 * Turns diagnostic payloads into JSON lines in report directories and settles a promise that
 * start-up code can wait on. A delivery runs each payload through path selection, file creation,
 * call-stack conversion and appending, and only then fulfils the promise. Registration and a timer
 * are the other two ways to fulfil it, and the flag beside the promise, under the same mutex, lets
 * just one of them act. File work on payloads is done without that mutex. The manager must be
 * owned by a shared_ptr before it is registered, since registration takes shared and weak
 * references to itself.
 */
#include "services/crash/metrickit/metric_kit_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/system/system_log.h"
#include "services/crash/console/console.h"
#include "services/crash/storage/file_manager.h"

using promises::PRMPromise;

namespace crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kResolvedAfterWait = "Resolving MetricKit promise after three seconds";
constexpr const char* kRegistered = "Finished registering metrickit manager";
constexpr const char* kNoFiles = "Error finding MetricKit files";
constexpr const char* kFilePaths = "File paths for MetricKit report:  %@, %@";
constexpr const char* kNonFatalOpenFailed = "Unable to create or open nonfatal MetricKit file.";
constexpr const char* kFatalOpenFailed = "Unable to create or open fatal MetricKit file.";
constexpr const char* kWriteFailed = "Unable to write out dictionary.";
constexpr const char* kJSONFailed = "Vadizeridar: error creating json";
constexpr const char* kNonFatalType = "metrickit_nonfatal";
constexpr std::int64_t kAbortExceptionType = 6;

std::string fileIn(const std::string& directory, const char* name) { return (fs::path(directory) / name).string(); }

// A missing key or a value that is not a number gives 0, and a fraction is cut off, so 12.7 gives
// 12. The range test has to come before the cast, because converting a double that does not fit
// the integer type is undefined behaviour.
std::int64_t numberOr(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  if (!found->is_number_float()) return found->get<std::int64_t>();
  const double value = found->get<double>();
  // Out of range for the frame's integers: counts as absent.
  if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) return 0;
  return static_cast<std::int64_t>(value);
}

// Values of the system's JSON read without trusting their kinds: another kind counts as absent.
bool boolOr(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string textOr(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// ---- call-stack tree ----

std::shared_ptr<CRSCallStackTree> CRSCallStackTree::initWithMXCallStackTree(const DiagnosticCallStackTree& tree) {
  const std::string& text = tree.JSONRepresentation();
  if (text.empty()) return nullptr;
  // With exceptions turned off the parser returns a discarded value for malformed text, which the
  // next test catches together with valid JSON that is not an object.
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    platform::SystemLog::write(platform::LogLevel::Error, "com.vadizeridar", kJSONFailed);
    return nullptr;
  }
  auto result = std::make_shared<CRSCallStackTree>();
  result->callStackPerThread = boolOr(parsed, "callStackPerThread");
  const auto stacks = parsed.find("callStacks");
  if (stacks != parsed.end() && stacks->is_array()) {
    for (const auto& stack : *stacks) {
      if (!stack.is_object()) continue;
      Thread thread;
      thread.threadBlamed = boolOr(stack, "threadAttributed");
      const auto roots = stack.find("callStackRootFrames");
      // A stack without root frames still becomes a thread, with an empty frame list, so its
      // blamed mark is kept.
      if (roots != stack.end()) thread.frames = convertFramesFor(*roots);
      result->threads.push_back(std::move(thread));
    }
  }
  return result;
}

std::vector<CRSCallStackTree::Frame> CRSCallStackTree::convertFramesFor(const nlohmann::json& rootFrames) {
  std::vector<Frame> frames;
  flattenSubFrames(rootFrames, frames);
  return frames;
}

// Appends to the list without clearing it. With root frames A and B, where A has the sub-frame C
// and C has none, the result is A, C; B is not visited. A loop rather than recursion keeps deep
// nesting from using up the stack.
void CRSCallStackTree::flattenSubFrames(const nlohmann::json& frames, std::vector<Frame>& into) {
  const nlohmann::json* level = &frames;
  // Iterative: the first frame of each level, then the first of its sub-frames, in nesting order.
  while (level->is_array() && !level->empty() && (*level)[0].is_object()) {
    const auto& first = (*level)[0];
    Frame frame;
    frame.offsetIntoBinaryTextSegment = numberOr(first, "offsetIntoBinaryTextSegment");
    frame.address = numberOr(first, "address");
    frame.sampleCount = numberOr(first, "sampleCount");
    frame.binaryUUID = textOr(first, "binaryUUID");
    frame.binaryName = textOr(first, "binaryName");
    into.push_back(std::move(frame));
    const auto sub = first.find("subFrames");
    if (sub == first.end()) break;
    // This points into the caller's JSON and copies nothing, so the document has to stay alive and
    // unchanged during the walk.
    level = &*sub;
  }
}

nlohmann::json CRSCallStackTree::getDictionaryRepresentation(const Thread& thread) {
  nlohmann::json stack = nlohmann::json::array();
  for (const auto& frame : thread.frames) stack.push_back(frame.address);
  // Only the addresses go into the stack trace; names, UUIDs, offsets and sample counts are left
  // out of this form.
  return {{"registers", nlohmann::json::object()}, {"stacktrace", stack}, {"crashed", thread.threadBlamed}};
}

nlohmann::json CRSCallStackTree::getArrayRepresentation() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& thread : threads) list.push_back(getDictionaryRepresentation(thread));
  return list;
}

nlohmann::json CRSCallStackTree::getFramesOfBlamedThread() const {
  nlohmann::json list = nlohmann::json::array();
  const Thread* chosen = nullptr;
  for (const auto& thread : threads) {
    if (thread.threadBlamed) {
      chosen = &thread;
      break;
    }
  }
  // When no thread is blamed the first one stands in; with no threads at all the result is an
  // empty array, not null.
  if (chosen == nullptr && !threads.empty()) chosen = &threads.front();
  if (chosen == nullptr) return list;
  for (const auto& frame : chosen->frames) {
    list.push_back({{"pc", frame.address}, {"offset", frame.offsetIntoBinaryTextSegment}, {"line", 0}});
  }
  return list;
}

// ---- manager ----

CRSMetricKitManager::CRSMetricKitManager(std::shared_ptr<platform::DispatchQueue> queue, std::string executionID,
                                         std::function<std::optional<std::string>()> newestUnsentReportID,
                                         std::shared_ptr<CRSFileManager> fileManager,
                                         std::shared_ptr<platform::Clock> clock)
    : queue_(std::move(queue)),
      executionID_(std::move(executionID)),
      newestUnsentReportID_(std::move(newestUnsentReportID)),
      fileManager_(std::move(fileManager)),
      clock_(clock ? std::move(clock) : platform::Clock::current()) {
  // Creating the promise here gives callers something to wait on even before registration.
  platform::MutexLock lock(mutex_);
  metricKitDataAvailable_ = PRMPromise::pendingPromise();
}

std::string CRSMetricKitManager::getExceptionName(std::int64_t exceptionType) {
  // These are the signal numbers of Apple's systems, not of Linux, where SIGBUS is 7 and SIGSYS is
  // 31. Replacing the literals with the host's signal constants could therefore change the names.
  switch (exceptionType) {
    case 4: return "SIGILL";
    case 5: return "SIGTRAP";
    case 6: return "SIGABRT";
    case 8: return "SIGFPE";
    case 10: return "SIGBUS";
    case 11: return "SIGSEGV";
    case 12: return "SIGSYS";
    default: return "UNKNOWN";
  }
}

nlohmann::json CRSMetricKitManager::convertThreadsToArray(const DiagnosticCallStackTree& tree) {
  auto converted = CRSCallStackTree::initWithMXCallStackTree(tree);
  // A tree that cannot be converted becomes an empty array, so the "threads" entry of the record
  // is an array in either case.
  return converted ? converted->getArrayRepresentation() : nlohmann::json::array();
}

nlohmann::json CRSMetricKitManager::convertThreadsToArrayForNonfatal(const DiagnosticCallStackTree& tree) {
  auto converted = CRSCallStackTree::initWithMXCallStackTree(tree);
  return converted ? converted->getFramesOfBlamedThread() : nlohmann::json::array();
}

void CRSMetricKitManager::fulfillMetricKitPromiseLocked() {
  // The caller holds the mutex. Registration, the timer and a delivery can each get here, and the
  // flag turns every call after the first into a no-op.
  if (metricKitPromiseFulfilled_) return;
  metricKitDataAvailable_->fulfill(platform::Value());
  metricKitPromiseFulfilled_ = true;
}

std::shared_ptr<PRMPromise> CRSMetricKitManager::waitForMetricKitDataAvailable() const {
  platform::MutexLock lock(mutex_);
  // This is the promise of the moment: registration replaces one that is still pending, so code
  // that wants the outcome should ask after registering.
  return metricKitDataAvailable_;
}

void CRSMetricKitManager::registerMetricKitManager() {
  MetricManager::sharedManager().addSubscriber(shared_from_this());
  {
    platform::MutexLock lock(mutex_);
    // The subscription is already active, so a delivery on another thread may have fulfilled the
    // promise by now. In that case it is kept, as a fresh one would stay pending behind a flag
    // that is already set.
    if (!metricKitPromiseFulfilled_) metricKitDataAvailable_ = PRMPromise::pendingPromise();
    // Waiting makes sense only if the previous run crashed and a diagnostic file exists; if either
    // is missing, the promise is fulfilled at once.
    if (!(fileManager_->didCrashOnPreviousExecution() && fileManager_->metricKitDiagnosticFileExists())) {
      fulfillMetricKitPromiseLocked();
    }
  }
  std::weak_ptr<CRSMetricKitManager> weak = weak_from_this();
  auto queue = queue_;
  // The timer holds the manager weakly, so a pending wait does not prolong its life, but it holds
  // the queue strongly to be able to hop onto it.
  clock_->schedule(clock_->monotonic() + kCRSMetricKitWaitSeconds, [weak, queue] {
    queue->async([weak] {
      auto self = weak.lock();
      if (!self) return;
      platform::MutexLock lock(self->mutex_);
      // Testing here as well keeps the debug message from being logged when the promise was
      // settled earlier.
      if (self->metricKitPromiseFulfilled_) return;
      CRSLogDebugMessage(kResolvedAfterWait);
      self->fulfillMetricKitPromiseLocked();
    });
  });
  CRSLogDebugMessage(kRegistered);
}

void CRSMetricKitManager::didReceiveDiagnosticPayloads(const std::vector<std::shared_ptr<DiagnosticPayload>>& payloads) {
  bool skip = false;
  for (const auto& payload : payloads) {
    if (!payload) continue;
    const bool written = processMetricKitPayload(*payload, skip);
    // The mark stays set for the rest of this call: if the first payload's crash is written, a
    // second payload's crash is left out while its hang, CPU and disk-write events are still
    // recorded.
    if (written && !payload->crashDiagnostics.empty()) skip = true;
  }
  platform::MutexLock lock(mutex_);
  // Fulfilling comes after all payloads are processed, so whoever waits finds the files already
  // written. It happens even when nothing was written, so that start-up does not hang on a failed
  // delivery.
  fulfillMetricKitPromiseLocked();
}

bool CRSMetricKitManager::writeDictionaryToFile(const nlohmann::json& object, const std::string& path) {
  std::string line;
  try {
    // Serialising throws on strings that are not valid UTF-8. Without indentation the JSON holds
    // no raw line breaks, so each record takes exactly one line.
    line = object.dump() + "\n";
  } catch (const nlohmann::json::exception&) {
    CRSLogDebugMessage(kWriteFailed);
    return false;
  }
  // There is no O_CREAT here, so the file must exist already; the payload method creates it first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    // An interrupted call is retried, and a short write continues where it stopped: if 60 of 100
    // bytes are taken, the next call offers the remaining 40.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return written == line.size();
}

bool CRSMetricKitManager::processMetricKitPayload(const DiagnosticPayload& payload, bool skipCrashEvent) {
  const bool hasCrash = !payload.crashDiagnostics.empty();
  const bool hasNonFatal = !payload.hangDiagnostics.empty() || !payload.cpuExceptionDiagnostics.empty() ||
                           !payload.diskWriteExceptionDiagnostics.empty();
  if (!hasCrash && !hasNonFatal) return false;
  // Both times are cut to whole seconds, so an end stamp of 1700.9 is stored as 1700.
  const auto now = static_cast<std::int64_t>(std::floor(clock_->now()));
  const auto end = static_cast<std::int64_t>(std::floor(payload.timeStampEnd));

  // The identifier becomes a directory name below, so it is checked before any path is built from
  // it.
  if (!CRSIsValidReportIdentifier(executionID_)) {
    CRSLogDebugMessage(kNoFiles);
    return false;
  }
  const std::string current = fileIn(fileManager_->activePath(), executionID_.c_str());
  std::string fatalDirectory = current;
  // The callback is asked only when there is a crash to place, and it may be unset; then the crash
  // stays with this run's directory.
  if (hasCrash && newestUnsentReportID_) {
    // The identifier names a directory: only a well-formed one is used.
    const auto newest = newestUnsentReportID_();
    if (newest && CRSIsValidReportIdentifier(*newest)) {
      const std::string directory = fileIn(fileManager_->activePath(), newest->c_str());
      if (fs::is_directory(directory)) fatalDirectory = directory;
    }
  }
  const std::string fatalPath = fileIn(fatalDirectory, kCRSMetricKitFatalFile);
  const std::string nonFatalPath = fileIn(current, kCRSMetricKitNonFatalFile);
  CRSLogDebugMessage(kFilePaths, fatalPath, nonFatalPath);

  // Creates a file if needed, readable and writable by its owner only. Without O_TRUNC the lines
  // of earlier payloads survive.
  auto ensure = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  // Both files are opened before the first record is written, so if either fails, no record of
  // this payload is written.
  if (hasNonFatal && !ensure(nonFatalPath)) {
    CRSLogDebugMessage(kNonFatalOpenFailed);
    return false;
  }
  if (hasCrash && !ensure(fatalPath)) {
    CRSLogDebugMessage(kFatalOpenFailed);
    return false;
  }

  bool written = false;
  if (hasCrash && !skipCrashEvent) {
    const CrashDiagnostic& crash = payload.crashDiagnostics.front();
    // Absent optional texts become empty strings, so the record has the same keys for each crash.
    nlohmann::json fatal = {
        {"time", now},
        {"end_time", end},
        {"metadata", crash.metaData.dictionaryRepresentation()},
        {"termination_reason", crash.terminationReason.value_or("")},
        {"virtual_memory_region_info", crash.virtualMemoryRegionInfo.value_or("")},
        {"exception_type", crash.exceptionType},
        {"exception_code", crash.exceptionCode},
        {"signal", crash.signal},
        {"app_version", crash.applicationVersion},
        {"code_name", crash.exceptionType == kAbortExceptionType ? "ABORT" : ""},
        {"name", getExceptionName(crash.exceptionType)},
    };
    // The threads line is attempted only after the fatal line went through whole, so it does not
    // appear without its partner.
    written = writeDictionaryToFile({{"metric_kit_fatal", fatal}}, fatalPath) &&
              writeDictionaryToFile({{"threads", convertThreadsToArray(crash.callStackTree)}}, fatalPath);
  }
  auto nonFatal = [&](const Diagnostic& diagnostic, const char* name, nlohmann::json extra) {
    nlohmann::json object = {{"type", kNonFatalType},
                             {"name", name},
                             {"time", now},
                             {"end_time", end},
                             {"threads", convertThreadsToArrayForNonfatal(diagnostic.callStackTree)},
                             {"metadata", diagnostic.metaData.dictionaryRepresentation()},
                             {"app_version", diagnostic.applicationVersion}};
    // Merges the fields particular to the event into the common ones; an extra key with the same
    // name would replace the common value.
    object.update(extra);
    written = writeDictionaryToFile({{"exception", object}}, nonFatalPath);
  };
  if (!payload.hangDiagnostics.empty()) {
    const auto& hang = payload.hangDiagnostics.front();
    nonFatal(hang, "hang_event", {{"hang_duration", hang.hangDuration}});
  }
  if (!payload.cpuExceptionDiagnostics.empty()) {
    const auto& cpu = payload.cpuExceptionDiagnostics.front();
    nonFatal(cpu, "cpu_exception_event",
             {{"total_cpu_time", cpu.totalCPUTime}, {"total_sampled_time", cpu.totalSampledTime}});
  }
  if (!payload.diskWriteExceptionDiagnostics.empty()) {
    const auto& disk = payload.diskWriteExceptionDiagnostics.front();
    nonFatal(disk, "disk_write_exception_event", {{"total_writes_caused", disk.totalWritesCaused}});
  }
  return written;
}

}  // namespace crash
