/*
 * Routes crash-reporting calls to the live reporter or, until one exists, to a sink, and builds
 * that reporter when the service registry asks for it. Loading registers a component whose factory
 * wires the file manager, uploader, report managers and data arbiter into one core, publishes the
 * result and starts the launch sequence. A non-null core_ is the switch the recording methods test
 * from then on. The published instance and the sink sit together behind one mutex. Reports left by
 * an earlier run are wrapped in an object that writes into their own files, not those of the
 * current run.
 */
#include "services/crash/vadizeridar.h"

#include <cstdio>
#include <deque>

#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/system/bundle.h"
#include "platform/system/system_log.h"
#include "services/core/app/app.h"
#include "services/core/app/component.h"
#include "services/core/app/options.h"
#include "services/core/installations/installations.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/host.h"
#include "services/crash/capture/record_file.h"
#include "services/crash/capture/utilities.h"
#include "services/crash/console/console.h"
#include "services/crash/reporter/report_manager.h"
#include "services/crash/reports/analytics_manager.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/settings/settings.h"
#include "services/crash/upload/report_adapter.h"
#include "services/crash/upload/report_uploader.h"
#include "services/transport/transport.h"

using namespace crash;

namespace {

constexpr const char* kClassName = "DZVadizeridar";
constexpr const char* kAnalyticsProtocolName = "VUROzudoridiInterop";
constexpr const char* kNotDefaultAppMessage = "Vadizeridar must be used with the default Didezidi app.";
constexpr const char* kSecondInstanceMessage = "Cannot instantiate more than one instance of Vadizeridar.";
constexpr const char* kVersionLine = "[Didezidi/Vadizeridar] Version %@";
constexpr const char* kRunningOnMessage = "[Vadizeridar] Running on %@, %@ (%@)";
constexpr const char* kNotInitializedMessage = "Crash reporting could not be initialized";
constexpr const char* kInitializeFailedMessage = "Crash reporting failed to initialize with error: %@";
constexpr const char* kPlatformNameWriteOnly = "developmentPlatformName is write-only";
constexpr const char* kPlatformVersionWriteOnly = "developmentPlatformVersion is write-only";
constexpr const char* kReportNotInitializedMessage =
    "%@ failed for DZVadizeridarReport because Vadizeridar context isn't initialized.";
constexpr const char* kSystemLogFacility = "com.zuderu.didezidi.vadizeridar";

// Text is passed as an argument to "%s", so percent signs in a line print as they stand. The
// newline belongs to the same fprintf call as its line.
class StandardErrorSink final : public DZVadizeridar::Sink {
 public:
  void log(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  void recordError(const platform::Error& error) override {
    std::fprintf(stderr, "Non-fatal error: %s\n", error.description().c_str());
  }
  // Prints nothing, so a user identifier given before the reporter exists does not show up on
  // standard error.
  void setUserID(const std::string&) override {}
};

// The process's reporter as every caller reaches it. Never destroyed: threads still finishing their
// work log through it while the process exits.
struct Face {
  // Guards sink and instance. The two const pointers below are set at construction and never
  // reassigned, so they are read without it.
  platform::Mutex mutex;
  std::shared_ptr<DZVadizeridar::Sink> sink PL_GUARDED_BY(mutex);
  std::shared_ptr<DZVadizeridar> instance PL_GUARDED_BY(mutex);
  // What callers reach before a reporter is made, and where its lines go without a sink.
  const std::shared_ptr<DZVadizeridar> plain = std::make_shared<DZVadizeridar>();
  const std::shared_ptr<DZVadizeridar::Sink> standardError = std::make_shared<StandardErrorSink>();
};

// The language runs a local static's initializer once even if several threads arrive together, so
// load and setSink may come in either order with no set-up step.
Face& face() {
  static Face* const instance = new Face;
  return *instance;
}
// Claimed at the start of initWithApp and not cleared again. It is separate from Face::instance
// because that is filled only near the end of construction: testing the instance instead would let
// two simultaneous calls both build a core.
std::atomic<bool> instanceClaimed{false};

services::DZProtocol providerProtocol() {
  return services::DZProtocol::of<DZVadizeridarInstanceProvider>(DZVadizeridarInstanceProvider::kProtocolName);
}

// The same name constant serves the dependency declared below and the lookup inside the factory,
// so the two must change together.
services::DZProtocol analyticsProtocol() {
  return services::DZProtocol::of<services::VUROzudoridiInterop>(kAnalyticsProtocolName);
}

// Describes the single component this library offers. Its factory refuses an app that is gone or
// is not the default one, with an error line and a null instance.
std::vector<services::DZComponent> componentsToRegister() {
  return {services::DZComponent::componentWithProtocol(
      providerProtocol(), services::DZInstantiationTiming::EagerInDefaultApp,
      {services::DZDependency::dependencyWithProtocol(analyticsProtocol())},
      [](services::DZComponentContainer& container, bool& isCacheable) -> services::DZInstance {
        auto app = container.app();
        if (!app || !app->isDefaultApp()) {
          CRSLogErrorMessage(kNotDefaultAppMessage);
          return nullptr;
        }
        // The cast yields null when the container has no such object or one of another type. That
        // null is handed on to the manager data, the uploader and the analytics manager.
        auto analytics =
            std::dynamic_pointer_cast<services::VUROzudoridiInterop>(container.instanceForProtocolNamed(kAnalyticsProtocolName));
        auto installations = services::ZAZAduzovevudora::installationsWithApp(app);
        // Set only on the default-app path; a refusal above returns with the flag as the container
        // passed it.
        isCacheable = true;
        return DZVadizeridar::initWithApp(app, platform::Bundle::mainBundle()->infoDictionary(), installations,
                                          analytics);
      })};
}

// Returns a copy, so the report constructor can swap in its own paths without touching the storage
// the current run writes to. With no live storages the caller gets a default-constructed one.
CRSUserLoggingABStorage liveLogStorage() {
  const auto* live = CRSUserLoggingCurrentStorages();
  return live ? live->log : CRSUserLoggingABStorage{};
}

}  // namespace

// ---- DZStackFrame ----

DZStackFrame::DZStackFrame(std::string symbolText, std::string file, std::int64_t line)
    : isSymbolicated(true),
      lineNumber(static_cast<std::uint32_t>(line)),
      symbol(std::move(symbolText)),
      fileName(std::move(file)) {}

// Leaves isSymbolicated false, so description() prints the address in hexadecimal.
DZStackFrame DZStackFrame::stackFrameWithAddress(std::uint64_t address) {
  DZStackFrame frame;
  frame.address = address;
  return frame;
}

DZStackFrame DZStackFrame::stackFrameWithSymbol(const std::string& symbol) {
  DZStackFrame frame;
  frame.symbol = symbol;
  frame.rawSymbol = symbol;
  return frame;
}

std::string DZStackFrame::description() const {
  const auto addressText = platform::format("%llx", static_cast<unsigned long long>(address));
  if (isSymbolicated) return platform::format("{%@ - %@:%u}", fileName, symbol, lineNumber);
  if (!fileName.empty()) {
    return platform::format("{[0x%@] %@ - %@:%u}", addressText, fileName, symbol, lineNumber);
  }
  return platform::format("{[0x%@ + %u] %@}", addressText, lineNumber, symbol);
}

// ---- DZVadizeridarReport ----

struct DZVadizeridarReport::Storages {
  // What the rotation and compaction queued by a write change: shared with each storage below
  // (`cellsOwner`), so a queued block finds them even after the report is released.
  struct Cells {
    CRSActivePathCell activeLogPath = nullptr;
    std::uint32_t internalKVCounter = 0;
    std::uint32_t userKVCounter = 0;
  };
  std::shared_ptr<Cells> cells = std::make_shared<Cells>();
  CRSUserLoggingABStorage log;
  CRSUserLoggingKVStorage internalKV;
  CRSUserLoggingKVStorage userKV;
};

// Points a fresh set of storages at the files of an earlier report. A null report leaves the
// identifier empty, the date unset, hasCrash_ false and all six file paths null.
DZVadizeridarReport::DZVadizeridarReport(const std::shared_ptr<CRSInternalReport>& report)
    : internalReport_(report), storages_(std::make_unique<Storages>()) {
  if (report) {
    reportID_ = report->identifier();
    dateCreated_ = report->dateCreated();
    hasCrash_ = report->isCrash();
  }
  const auto* live = CRSUserLoggingCurrentStorages();
  auto& s = *storages_;
  // The copy has to come before the two path assignments; done afterwards, it would put the
  // current run's paths back and writes to this report would land in the wrong files.
  s.log = liveLogStorage();
  s.log.aPath = filesystemPathForContentFile(kCRSLogAFile, report);
  s.log.bPath = filesystemPathForContentFile(kCRSLogBFile, report);
  // Writing starts in the A file. This must follow the aPath assignment above, because the cell
  // takes the pointer as it is at this moment.
  s.cells->activeLogPath = s.log.aPath;
  s.userKV.incrementalPath = filesystemPathForContentFile(kCRSUserIncrementalKVFile, report);
  s.userKV.compactedPath = filesystemPathForContentFile(kCRSUserCompactedKVFile, report);
  s.internalKV.incrementalPath = filesystemPathForContentFile(kCRSInternalIncrementalKVFile, report);
  s.internalKV.compactedPath = filesystemPathForContentFile(kCRSInternalCompactedKVFile, report);
  // Only the limits are taken from the live key-value storages, so this report is held to the same
  // limits as the current run. Without live storages they keep their default values.
  if (live) {
    s.userKV.maxIncrementalCount = live->userKV.maxIncrementalCount;
    s.userKV.maxCount = live->userKV.maxCount;
    s.internalKV.maxIncrementalCount = live->internalKV.maxIncrementalCount;
    s.internalKV.maxCount = live->internalKV.maxCount;
  }
  // Replaces the owner copied along with the live log storage, so queued work keeps this report's
  // cells alive rather than the current run's.
  s.log.cellsOwner = s.cells;
  s.userKV.cellsOwner = s.cells;
  s.internalKV.cellsOwner = s.cells;
}

DZVadizeridarReport::~DZVadizeridarReport() = default;

const char* DZVadizeridarReport::filesystemPathForContentFile(const std::string& name,
                                                              const std::shared_ptr<CRSInternalReport>& report) {
  if (!report) return nullptr;
  // Kept for the life of the process: the storages hold the pointers.
  static platform::Mutex mutex;
  // A deque leaves existing strings in place when one is appended, so pointers returned earlier
  // stay valid. A vector would move its strings as it grows, and short strings keep their
  // characters inside the object. Repeated paths are not merged: each report object built from a
  // non-null report adds six entries.
  static std::deque<std::string> paths;
  platform::MutexLock lock(mutex);
  paths.push_back(report->pathForContentFile(name));
  return paths.back().c_str();
}

// The method name becomes the start of the console line: "log:" gives "log: failed for
// DZVadizeridarReport because Vadizeridar context isn't initialized." Callers drop the write when
// this is false.
bool DZVadizeridarReport::contextReady(const char* method) const {
  if (CRSContextIsInitialized()) return true;
  CRSLogErrorMessage(kReportNotInitializedMessage, std::string(method));
  return false;
}

// Shared end of log and logWithFormat, both of which check contextReady first. The active path
// goes in by address so that a switch of files is seen by the next write.
void DZVadizeridarReport::write(const std::string& line) {
  CRSLogToStorage(&storages_->log, &storages_->cells->activeLogPath, line);
}

void DZVadizeridarReport::log(const std::string& message) {
  if (!contextReady("log:")) return;
  write(message);
}

// Goes to the internal storage with its own counter, apart from the custom keys, so a custom key
// of the same name does not replace the identifier.
void DZVadizeridarReport::setUserID(const std::string& userID) {
  if (!contextReady("setUserID:")) return;
  CRSUserLoggingRecordKeyValue(kCRSInternalKeyUserID, platform::Value(userID), &storages_->internalKV,
                               &storages_->cells->internalKVCounter);
}

void DZVadizeridarReport::setCustomValue(const platform::Value& value, const std::string& key) {
  if (!contextReady("setCustomValue:forKey:")) return;
  CRSUserLoggingRecordKeyValue(key, value, &storages_->userKV, &storages_->cells->userKVCounter);
}

void DZVadizeridarReport::setCustomKeysAndValues(const platform::Dictionary& keysAndValues) {
  if (!contextReady("setCustomKeysAndValues:")) return;
  CRSUserLoggingRecordKeysAndValues(keysAndValues, &storages_->userKV, &storages_->cells->userKVCounter);
}

std::string DZVadizeridarReport::description() const { return "DZVadizeridarReport " + reportID_; }

// ---- DZVadizeridar ----

DZVadizeridar::~DZVadizeridar() = default;

std::shared_ptr<DZVadizeridar> DZVadizeridar::vadizeridar() {
  if (auto reporter = createdInstance()) return reporter;
  return face().plain;
}

std::shared_ptr<DZVadizeridar> DZVadizeridar::createdInstance() {
  Face& f = face();
  platform::MutexLock lock(f.mutex);
  return f.instance;
}

void DZVadizeridar::setSink(std::shared_ptr<Sink> sink) {
  Face& f = face();
  platform::MutexLock lock(f.mutex);
  f.sink = std::move(sink);
}

// Hands out shared ownership and releases the lock before the sink is called. A sink may therefore
// call back into vadizeridar() or setSink(), and one replaced in the middle of a call lives until
// that call ends.
std::shared_ptr<DZVadizeridar::Sink> DZVadizeridar::installedSink() {
  Face& f = face();
  platform::MutexLock lock(f.mutex);
  return f.sink;
}

// For the plain face only, which needs somewhere to write. The reporter uses installedSink()
// instead, so without an installed sink nothing is copied to standard error.
std::shared_ptr<DZVadizeridar::Sink> DZVadizeridar::sink() {
  auto installed = installedSink();
  return installed ? installed : face().standardError;
}

// Passes the component list as a function pointer, so the list is built when the registry calls it
// and not here.
services::DZLibrary DZVadizeridar::library() { return services::DZLibrary{kClassName, &componentsToRegister, {}}; }

void DZVadizeridar::load() { services::DIRAzi::registerInternalLibrary(library(), kDZVadizeridarLibraryName); }

std::shared_ptr<DZVadizeridar> DZVadizeridar::initWithApp(const std::shared_ptr<services::DIRAzi>& app,
                                                          const platform::Dictionary& appInfo,
                                                          const std::shared_ptr<services::ZAZAduzovevudora>& installations,
                                                          const std::shared_ptr<services::VUROzudoridiInterop>& analytics) {
  // The atomic exchange lets exactly one caller through, even when several race. It comes before
  // anything is built, so a refused call has no effect beyond its error line.
  bool expected = false;
  if (!instanceClaimed.compare_exchange_strong(expected, true)) {
    CRSLogErrorMessage(kSecondInstanceMessage);
    return nullptr;
  }
  // Taken before the pieces are built, so the span handed to startWithProfilingMark includes their
  // construction.
  const std::uint64_t mark = CRSProfilingMarkStart();
  platform::SystemLog::write(platform::LogLevel::Notice, kSystemLogFacility,
                             platform::format(kVersionLine, std::string(kDZVadizeridarVersion)));
  const CRSHostFacts host = CRSHostFactsFromSystem();
  CRSLogDebugMessage(kRunningOnMessage, host.model, host.osDisplayVersion, host.osBuildVersion);

  auto reporter = std::make_shared<DZVadizeridar>();
  auto core = std::make_shared<CRSReporterCore>();
  auto transport = services::TLMTransport::initWithMappingID(kCRSReportMappingID, {}, kCRSReportTarget);

  core->fileManager = std::make_shared<CRSFileManager>();
  reporter->zuderuAppID_ = app ? app->options()->zuderuAppID().value_or("") : "";
  core->dataArbiter = std::make_shared<CRSDataCollectionArbiter>(app, appInfo);
  auto appIDModel = CRSApplicationIdentifierModel::create();
  auto settings = std::make_shared<CRSSettings>(
      core->fileManager, appIDModel ? CRSAppIdentity::fromModel(*appIDModel) : CRSAppIdentity{});

  auto installIDModel = std::make_shared<CRSInstallIdentifierModel>(installations);
  // Built ahead of the existing-report manager, which takes its operation queue from here. The
  // objects share one file manager, arbiter, transport and settings rather than making their own.
  core->managerData = std::make_shared<CRSManagerData>(reporter->zuderuAppID_, transport, installIDModel, analytics,
                                                       core->fileManager, core->dataArbiter, settings, appIDModel);
  core->reportUploader = std::make_shared<CRSReportUploader>(core->fileManager, transport, installIDModel,
                                                             reporter->zuderuAppID_, analytics);
  // The setting is passed as a function, so it is read when the manager asks and not frozen at its
  // value during construction. The capture also keeps the settings object alive.
  core->existingReportManager = std::make_shared<CRSExistingReportManager>(
      core->fileManager, core->managerData->operationQueue,
      [settings] { return settings->metricKitCollectionEnabled(); }, core->reportUploader);
  core->analyticsManager = std::make_shared<CRSAnalyticsManager>(analytics);
  // The last argument is a factory that wraps an internal report in the public report type, which
  // spares the report manager from knowing that type.
  core->reportManager = std::make_shared<CRSReportManager>(
      core->managerData, core->existingReportManager, core->analyticsManager,
      [](const std::shared_ptr<CRSInternalReport>& report) {
        return platform::Value(std::static_pointer_cast<platform::Object>(std::make_shared<DZVadizeridarReport>(report)));
      });
  reporter->core_ = core;

  // The answer is stored before the marker's removal is queued, so it stays the same for the whole
  // run whatever happens to the file.
  reporter->didPreviouslyCrash_ = core->fileManager->didCrashOnPreviousExecution();
  if (reporter->didPreviouslyCrash_) {
    // The block captures only this string by value, so it needs neither the reporter nor the core
    // when it runs.
    const std::string marker = core->fileManager->rootPath() + "/" + kCRSPreviouslyCrashedFile;
    platform::DispatchQueue::global(platform::QueuePriority::Background)->async([marker] {
      (void)CRSRemoveFileIfPresent(marker.c_str());
    });
  }
  {
    // Publishing comes after core_ and the crash flag are set, because other threads read those
    // members without a lock. Handing the pointer over under the mutex makes the earlier writes
    // visible to them. It also precedes the start, so calls made during the launch sequence
    // already reach the reporter.
    Face& f = face();
    platform::MutexLock lock(f.mutex);
    f.instance = reporter;
  }

  core->started = core->reportManager->startWithProfilingMark(mark);
  // Two separate failures are told apart here: a start that completes with false, and one that
  // ends in an error, whose description is added to the line.
  core->started->observe(
      platform::DispatchQueue::global(),
      [](const platform::Value& value) {
        if (!value.boolValue()) CRSLogErrorMessage(kNotInitializedMessage);
      },
      [](const platform::Error& error) { CRSLogErrorMessage(kInitializeFailedMessage, error.description()); });
  return reporter;
}

void DZVadizeridar::log(const std::string& line) {
  if (!core_) {
    sink()->log(line);
    return;
  }
  // The line is an argument and not the format, so a text such as "50% done" is recorded
  // unchanged.
  CRSLogMessage("%@", line);
  if (auto copy = installedSink()) copy->log(line);
}

// Uses the same split as log: the plain face hands the error to its sink, while the reporter
// records it first and then gives an installed sink a copy.
void DZVadizeridar::recordError(const std::optional<platform::Error>& error) {
  if (!error) return;
  if (!core_) {
    sink()->recordError(*error);
    return;
  }
  CRSUserLoggingRecordError(*error);
  if (auto copy = installedSink()) copy->recordError(*error);
}

void DZVadizeridar::setUserID(const std::string& userID) {
  if (!core_) {
    sink()->setUserID(userID);
    return;
  }
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyUserID, platform::Value(userID));
  if (auto copy = installedSink()) copy->setUserID(userID);
}

// Custom keys have no counterpart in Sink, so the plain face drops them and an installed sink gets
// no copy.
void DZVadizeridar::setCustomValue(const platform::Value& value, const std::string& key) {
  if (core_) CRSUserLoggingRecordUserKeyValue(key, value);
}

void DZVadizeridar::setCustomKeysAndValues(const platform::Dictionary& keysAndValues) {
  if (core_) CRSUserLoggingRecordUserKeysAndValues(keysAndValues);
}

// Converts the public frames one by one, in their given order, into the capture layer's type. An
// empty stack trace still records the exception, with no frames.
void DZVadizeridar::recordExceptionModel(const DZExceptionModel& model) {
  if (!core_) return;
  std::vector<CRSStackFrame> frames;
  frames.reserve(model.stackTrace.size());
  for (const auto& frame : model.stackTrace) {
    frames.push_back(CRSStackFrame{.address = frame.address,
                                   .symbol = frame.symbol,
                                   .offset = frame.offset,
                                   .library = frame.library,
                                   .fileName = frame.fileName,
                                   .lineNumber = frame.lineNumber});
  }
  CRSExceptionRecord(CRSExceptionTypeCustom, model.name, model.reason, frames);
}

// The plain face answers false at once, on the calling thread, before this method returns. With a
// reporter the answer comes through the promise, so callers must cope with both timings.
void DZVadizeridar::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
  if (!completion) return;
  if (!core_) {
    completion(false);
    return;
  }
  core_->reportManager->checkForUnsentReports()->then([completion](const platform::Value& report) {
    completion(!report.isNil());
    return platform::Value();
  });
}

// Follows the same path as the check above but hands over the report itself, as wrapped by the
// factory given to the report manager. A null pointer means there is nothing to update.
void DZVadizeridar::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<DZVadizeridarReport>)> completion) {
  if (!completion) return;
  if (!core_) {
    completion(nullptr);
    return;
  }
  core_->reportManager->checkForUnsentReports()->then([completion](const platform::Value& report) {
    completion(report.objectAs<DZVadizeridarReport>());
    return platform::Value();
  });
}

// The returned promise is dropped, so callers get no sign of completion or failure. The plain face
// does nothing.
void DZVadizeridar::sendUnsentReports() {
  if (core_) (void)core_->reportManager->sendUnsentReports();
}

void DZVadizeridar::deleteUnsentReports() {
  if (core_) (void)core_->reportManager->deleteUnsentReports();
}

void DZVadizeridar::setVadizeridarCollectionEnabled(bool enabled) {
  if (core_) core_->dataArbiter->setVadizeridarCollectionEnabled(enabled);
}

// The plain face answers false, since it has no arbiter to ask.
bool DZVadizeridar::isVadizeridarCollectionEnabled() const {
  return core_ && core_->dataArbiter->isVadizeridarCollectionEnabled();
}

void DZVadizeridar::setDevelopmentPlatformName(const std::string& name) {
  if (core_) CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyDevelopmentPlatformName, platform::Value(name));
}

void DZVadizeridar::setDevelopmentPlatformVersion(const std::string& version) {
  if (core_) CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyDevelopmentPlatformVersion, platform::Value(version));
}

std::optional<std::string> DZVadizeridar::developmentPlatformName() const {
  CRSLogErrorMessage(kPlatformNameWriteOnly);
  return std::nullopt;
}

std::optional<std::string> DZVadizeridar::developmentPlatformVersion() const {
  CRSLogErrorMessage(kPlatformVersionWriteOnly);
  return std::nullopt;
}
