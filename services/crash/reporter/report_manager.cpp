/*
 * Launches a crash reporter in a synchronous part and a promise-driven part. The first gathers
 * earlier reports, checks identifiers, creates this run's report and starts capture; the second
 * decides, on the start-up queue, whether the earlier reports are sent or deleted. The manager
 * data supplies the queues and models both parts share, and the cached settings steer which steps
 * run. Order matters throughout: earlier reports are gathered before the new path exists, the
 * launch marker is checked before it is rewritten, and capture starts before the notification
 * listeners write their first keys.
 */
#include "services/crash/reporter/report_manager.h"

#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/application.h"
#include "services/crash/breadcrumbs/user_logging.h"
#include "services/crash/capture/exception_capture.h"
#include "services/crash/capture/host.h"
#include "services/crash/capture/setup.h"
#include "services/crash/capture/signal_capture.h"
#include "services/crash/capture/utilities.h"
#include "services/crash/console/console.h"
#include "services/crash/metrickit/metric_kit_manager.h"
#include "services/crash/reports/analytics_manager.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/settings/settings.h"

using promises::PRMPromise;

namespace crash {

namespace {

constexpr const char* kMissingAppIdentifierMessage =
    "Vadizeridar could not find the symbol for the app's main function and cannot start up. This can happen when "
    "Exported Symbols File is set in Build Settings. To resolve this, add \"__mh_execute_header\" as a newline to "
    "your Exported Symbols File.";
constexpr const char* kMissingBundleIdentifierMessage = "An application must have a valid bundle identifier in its Info.plist";
constexpr const char* kLegacyKeyMessages[] = {
    "Found legacy data collection key in app's Info.plist: didezidi_vadizeridar_collection_enabled",
    "Please update your Info.plist to use the new data collection key: DidezidiVadizeridarCollectionEnabled",
    "The legacy data collection Info.plist value could be overridden by calling: [Rovazo with:...]",
    "The new value can be overridden by calling: [[DZVadizeridar vadizeridar] setVadizeridarCollectionEnabled:<isEnabled>]",
};
constexpr const char* kCheckCalledTwiceMessage =
    "Either checkForUnsentReports or checkAndUpdateUnsentReports should be called once per execution.";
constexpr const char* kCollectDisabledMessage = "Collect crash reports is disabled";
constexpr const char* kSetupReportFailedMessage = "Unable to setup a new report";
constexpr const char* kStartFailedMessage = "Unable to start crash reporter";
constexpr const char* kMetricKitEnabledMessage = "MetricKit data collection enabled.";
constexpr const char* kAutomaticOnMessage = "Automatic data collection is enabled.";
constexpr const char* kUploadAtStartupMessage = "Unsent reports will be uploaded at startup";
constexpr const char* kAutomaticOffMessage = "Automatic data collection is disabled.";
// The placeholder is for an int, which is why the report count is cast where this is logged.
constexpr const char* kWaitingMessage =
    "[Vadizeridar:Crash] %d unsent reports are available. Waiting for send/deleteUnsentReports to be called.";
constexpr const char* kDeletingMessage = "Deleting unsent reports.";
constexpr const char* kSendingMessage = "Sending unsent reports.";
constexpr const char* kUnknownActionMessage = "Unknown report action: %d";
// The version the metadata record carries.
constexpr const char* kCRSSDKVersionString = "8.11.0";

constexpr const char* kDeviceOrientationDidChange = "UIDeviceOrientationDidChangeNotification";
constexpr const char* kStatusBarOrientationDidChange = "UIApplicationDidChangeStatusBarOrientationNotification";
// This platform has no device or interface orientation: both read as "unknown".
constexpr std::int64_t kUnknownOrientation = 0;

// Builds the queue for report work on top of the serial start-up queue, so its operations and the
// promise blocks sent to that queue do not overlap.
std::shared_ptr<platform::OperationQueue> makeWorkQueue(const std::shared_ptr<platform::DispatchQueue>& queue) {
  auto workQueue = platform::OperationQueue::create(std::string(CRSApplicationSDKIdentifier()) + kCRSWorkQueueSuffix);
  // The serial queue underneath is not enough on its own: an asynchronous operation returns from
  // main while still executing. With a limit of one, the next operation waits until the previous
  // one has finished, which the drain step in startWithProfilingMark relies on.
  workQueue->setMaxConcurrentOperationCount(1);
  workQueue->setUnderlyingQueue(queue);
  return workQueue;
}

// Writes the time since the mark as a decimal string under an internal key, or nothing when there
// is no logging queue. The key pointer is captured as it is, so it must outlive the queued block;
// a string constant does.
void writeTimingKey(const char* key, std::uint64_t mark) {
  auto queue = CRSContextLoggingQueue();
  if (!queue) return;
  // Measured before queueing, so time spent waiting on the logging queue is not counted.
  const double elapsed = CRSProfilingMarkEnd(mark);
  queue->async([key, elapsed] { CRSUserLoggingWriteInternalKeyValue(key, platform::Value(std::to_string(elapsed))); });
}

platform::Mutex setupMutex;
std::function<CRSContextSetup()> setupOverride PL_GUARDED_BY(setupMutex);

}  // namespace

// Affects only manager data constructed afterwards, since each one stores its own set-up in its
// constructor.
void CRSSetDefaultContextSetup(std::function<CRSContextSetup()> makeSetup) {
  platform::MutexLock lock(setupMutex);
  setupOverride = std::move(makeSetup);
}

// Builds the set-up from the override when one is set, otherwise from the full default.
CRSContextSetup CRSDefaultContextSetupForReporter() {
  std::function<CRSContextSetup()> make;
  {
    platform::MutexLock lock(setupMutex);
    // Copied under the lock and called after it is released, so a factory that itself calls
    // CRSSetDefaultContextSetup does not deadlock.
    make = setupOverride;
  }
  CRSContextSetup setup = make ? make() : CRSContextDefaultSetup();
  // Applied to either result, so a replacement set-up cannot change how user logging is
  // initialised.
  setup.userLoggingInit = CRSUserLoggingInitFromContext;
  return setup;
}

// Members are initialised in the order the class declares them, not the order listed here.
// dispatchQueue has to stay declared before operationQueue, because makeWorkQueue is given the
// finished member. Parameters that share a member's name are moved from, so later initialisers
// must not read them.
CRSManagerData::CRSManagerData(std::string zuderuAppID, std::shared_ptr<services::TLMTransport> transport,
                               std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                               std::shared_ptr<services::VUROzudoridiInterop> analytics,
                               std::shared_ptr<CRSFileManager> fileManager,
                               std::shared_ptr<CRSDataCollectionArbiter> dataArbiter,
                               std::shared_ptr<CRSSettings> settings,
                               std::shared_ptr<CRSApplicationIdentifierModel> appIDModel)
    : zuderuAppID(std::move(zuderuAppID)),
      zuderuTransport(std::move(transport)),
      installIDModel(std::move(installIDModel)),
      analytics(std::move(analytics)),
      fileManager(std::move(fileManager)),
      dataArbiter(std::move(dataArbiter)),
      appIDModel(std::move(appIDModel)),
      executionIDModel(std::make_shared<CRSExecutionIdentifierModel>()),
      settings(std::move(settings)),
      dispatchQueue(platform::DispatchQueue::serial(kCRSStartupQueueLabel)),
      operationQueue(makeWorkQueue(dispatchQueue)),
      contextSetup(CRSDefaultContextSetupForReporter()) {}

CRSReportManager::CRSReportManager(std::shared_ptr<CRSManagerData> managerData,
                                   std::shared_ptr<CRSExistingReportManager> existingReportManager,
                                   std::shared_ptr<CRSAnalyticsManager> analyticsManager, ReportWrapper wrapReport)
    : data_(std::move(managerData)),
      existingReportManager_(std::move(existingReportManager)),
      analyticsManager_(std::move(analyticsManager)),
      wrapReport_(std::move(wrapReport)),
      unsentReportsAvailable_(PRMPromise::pendingPromise()),
      reportActionProvided_(PRMPromise::pendingPromise()),
      unsentReportsHandled_(PRMPromise::pendingPromise()) {
  // A missing model gives an empty identity, so construction still succeeds;
  // validateAppIdentifiers reports the problem when the launch starts.
  const CRSAppIdentity identity =
      data_->appIDModel ? CRSAppIdentity::fromModel(*data_->appIDModel) : CRSAppIdentity{};
  // The settings origin is handed over here, during construction, while contextSetup is not used
  // until capture starts. A custom origin therefore has to be in the manager data before this
  // object is made.
  settingsManager_ = std::make_shared<CRSSettingsManager>(identity, data_->installIDModel, data_->settings,
                                                          data_->fileManager, data_->zuderuAppID,
                                                          data_->settingsOrigin);
  notificationManager_ = std::make_shared<CRSNotificationManager>();
  // Has to come before the metricKitEnabled test below, which would otherwise judge by settings
  // not yet loaded from the cache.
  data_->settings->reloadFromCacheWithZuderuAppID(data_->zuderuAppID, CRSTimestampSince2001(*platform::Clock::current()));
  if (metricKitEnabled()) {
    CRSLogDebugMessage(kMetricKitEnabledMessage);
    auto existing = existingReportManager_;
    // The callback holds the existing-report manager, not this object, so the two managers do not
    // keep each other alive. It looks up the newest report when called and gives nullopt if there
    // is none.
    metricKitManager_ = std::make_shared<CRSMetricKitManager>(
        data_->dispatchQueue, data_->executionIDModel->executionID(),
        [existing]() -> std::optional<std::string> {
          auto report = existing->newestUnsentReport();
          if (!report) return std::nullopt;
          return report->identifier();
        },
        data_->fileManager);
  }
  launchMarker_ = std::make_shared<CRSLaunchMarkerModel>(data_->fileManager);
}

bool CRSReportManager::metricKitEnabled() const { return data_->settings->metricKitCollectionEnabled(); }

// Runs the launch. Everything up to the choice of branch happens on the calling thread; the
// returned promise resolves after the chosen report work has drained.
std::shared_ptr<PRMPromise> CRSReportManager::startWithProfilingMark(std::uint64_t mark) {
  const std::string executionID = data_->executionIDModel->executionID();
  existingReportManager_->collectExistingReports();
  // The short circuit means no directories are created for an app whose identifiers were rejected.
  if (!validateAppIdentifiers() || !data_->fileManager->createReportDirectories()) {
    return PRMPromise::resolvedWith(platform::Value(false));
  }
  // Checked before setupCurrentReport, which writes this run's own marker; checked later, that
  // marker would make every launch look like one that follows a failed launch.
  const bool urgent = launchMarker_->checkForAndCreateLaunchMarker();

  auto report = setupCurrentReport(executionID);
  if (!report) CRSLogErrorMessage(kSetupReportFailedMessage);
  // A null report is accepted here and makes the start fail, so a failed report set-up logs both
  // error lines.
  if (!startCrashReporterWithProfilingMark(mark, report)) {
    CRSLogErrorMessage(kStartFailedMessage);
    // Dropping the report makes the launch resolve to false even if its path was created, because
    // nothing is capturing into it. Earlier reports are still handled below.
    report = nullptr;
  }
  if (metricKitManager_) metricKitManager_->registerMetricKitManager();

  // The blocks below hold this reference, keeping the manager alive until the chain has settled
  // even if the owner lets go.
  auto self = shared_from_this();
  const bool hasReport = report != nullptr;
  std::shared_ptr<PRMPromise> decision;
  if (data_->dataArbiter->isVadizeridarCollectionEnabled()) {
    CRSLogDebugMessage(kAutomaticOnMessage);
    CRSLogDebugMessage(kUploadAtStartupMessage);
    auto token = CRSDataCollectionToken::validToken();
    // Settings start at once, while the uploads wait for the MetricKit promise.
    beginSettingsWithToken(token);
    decision = waitForMetricKitData()->then(data_->dispatchQueue, [self, token, urgent, hasReport](const platform::Value&) {
      // After a launch that left its marker behind, urgent is true and is passed on as a blocking
      // send.
      self->beginReportUploadsWithToken(token, urgent);
      // Fulfilled with an empty value: the reports have already been handed on, so
      // checkForUnsentReports has none left to offer.
      self->unsentReportsAvailable_->fulfill(platform::Value());
      return platform::Value(hasReport);
    });
  } else {
    CRSLogDebugMessage(kAutomaticOffMessage);
    CRSLogDebugMessage(kWaitingMessage, static_cast<int>(existingReportManager_->unsentReportsCount()));
    // Results keep the order of the array, so index 0 is the action and index 1, the MetricKit
    // result, goes unread. Both must settle before anything is sent or deleted.
    auto both = PRMPromise::all(platform::Array{platform::Value(waitForReportAction()), platform::Value(waitForMetricKitData())});
    decision = both->then(data_->dispatchQueue, [self, hasReport](const platform::Value& values) {
      // For example, deleteUnsentReports fulfils its promise with 1, which arrives here as
      // values[0] and selects the first branch; a send arrives as 0.
      const auto action = static_cast<std::int32_t>(values[0].integerValue());
      if (action == CRSReportActionDelete) {
        CRSLogDebugMessage(kDeletingMessage);
        self->existingReportManager_->deleteUnsentReports();
      } else if (action == CRSReportActionSend) {
        CRSLogDebugMessage(kSendingMessage);
        auto token = CRSDataCollectionToken::validToken();
        self->beginSettingsWithToken(token);
        // The launch-marker result is not used on this path, where the decision may come long
        // after launch.
        self->beginReportUploadsWithToken(token, false);
      } else {
        CRSLogErrorMessage(kUnknownActionMessage, action);
      }
      return platform::Value(hasReport);
    });
  }

  // Records how long the synchronous part took, and only for a run that has a report.
  if (hasReport) writeTimingKey(kCRSInternalKeyKitStartTime, mark);

  // Holds the result back until the report work is done. The block returns a promise, so the outer
  // one waits for it and then yields the same bool the decision gave.
  return decision->then(data_->dispatchQueue, [self](const platform::Value& value) {
    // Queued behind the sends and deletions the decision put on the work queue.
    auto drained = PRMPromise::pendingPromise();
    // Since the work queue runs one operation at a time, this one starts only when all those
    // queued earlier have finished, which makes it a marker for the end of the launch work.
    self->data_->operationQueue->addOperationWithBlock([drained] { drained->fulfill(platform::Value()); });
    return platform::Value(drained->then(platform::DispatchQueue::main(), [self, value](const platform::Value&) {
      // Fulfilled before the launch result is returned, so callers of send or delete are released
      // no later than those waiting on the start promise.
      self->unsentReportsHandled_->fulfill(platform::Value());
      return value;
    }));
  });
}

std::shared_ptr<PRMPromise> CRSReportManager::checkForUnsentReports() {
  bool expected = false;
  // The atomic exchange lets exactly one caller through, even when two threads race. A second call
  // logs an error and gets a promise already resolved with an empty value.
  if (!checkForUnsentReportsCalled_.compare_exchange_strong(expected, true)) {
    CRSLogErrorMessage(kCheckCalledTwiceMessage);
    return PRMPromise::resolvedWith(platform::Value());
  }
  return unsentReportsAvailable_;
}

// Supplies the action that waitForReportAction races for. With automatic collection nobody waits
// for that action, and the returned promise simply follows the launch work.
std::shared_ptr<PRMPromise> CRSReportManager::sendUnsentReports() {
  reportActionProvided_->fulfill(platform::Value(std::int64_t{CRSReportActionSend}));
  return unsentReportsHandled_;
}

std::shared_ptr<PRMPromise> CRSReportManager::deleteUnsentReports() {
  reportActionProvided_->fulfill(platform::Value(std::int64_t{CRSReportActionDelete}));
  return unsentReportsHandled_;
}

// Publishes the newest unsent report, then waits for whichever comes first: collection being
// enabled or an explicit action.
std::shared_ptr<PRMPromise> CRSReportManager::waitForReportAction() {
  auto newest = existingReportManager_->newestUnsentReport();
  platform::Value report;
  if (newest) report = wrapReport_ ? wrapReport_(newest) : platform::Value(newest->identifier());
  // Has to happen before the wait, because the developer needs the report in order to choose. With
  // no unsent report the value is empty.
  unsentReportsAvailable_->fulfill(report);
  auto enabledAsSend = data_->dataArbiter->waitForVadizeridarCollectionEnabled()->then(
      [](const platform::Value&) { return platform::Value(std::int64_t{CRSReportActionSend}); });
  return PRMPromise::race(platform::Array{platform::Value(enabledAsSend), platform::Value(reportActionProvided_)});
}

std::shared_ptr<PRMPromise> CRSReportManager::waitForMetricKitData() {
  // The setting is read again, as it may have changed since the constructor. In the other case a
  // resolved promise lets the waiting chain carry on at once.
  if (metricKitManager_ && metricKitEnabled()) return metricKitManager_->waitForMetricKitDataAvailable();
  return PRMPromise::resolvedWith(platform::Value());
}

// Starts at most one settings fetch per manager. The cache is tested first, so a call that finds
// it fresh does not use up the single attempt.
void CRSReportManager::beginSettingsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token) {
  if (!data_->settings->isCacheExpired()) return;
  bool expected = false;
  if (!settingsStarted_.compare_exchange_strong(expected, true)) return;
  settingsManager_->beginSettingsWithZuderuAppId(data_->zuderuAppID, token);
}

void CRSReportManager::beginReportUploadsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token,
                                                   bool blockingSend) {
  // With collection switched off in the settings, earlier reports are deleted, not kept for a
  // later run.
  if (data_->settings->collectReportsEnabled()) {
    existingReportManager_->sendUnsentReportsWithToken(token, blockingSend);
  } else {
    CRSLogInfoMessage(kCollectDisabledMessage);
    existingReportManager_->deleteUnsentReports();
  }
}

// Logs every problem it can before answering. An empty bundle identifier together with the legacy
// key gives five error lines: one for the identifier and four for the key.
bool CRSReportManager::validateAppIdentifiers() {
  bool ok = true;
  if (!data_->appIDModel) {
    CRSLogErrorMessage(kMissingAppIdentifierMessage);
    // Returns at once because the next check reads from the model.
    return false;
  }
  if (data_->appIDModel->bundleID().empty()) {
    CRSLogErrorMessage(kMissingBundleIdentifierMessage);
    ok = false;
  }
  if (data_->dataArbiter->isLegacyDataCollectionKeyInPlist()) {
    for (const char* line : kLegacyKeyMessages) CRSLogErrorMessage(line);
    ok = false;
  }
  return ok;
}

// The marker is written before the path is made, so a crash during the rest of set-up leaves it
// for the next launch to find. Its result is ignored: a missing marker does not stop the report
// from being made.
std::shared_ptr<CRSInternalReport> CRSReportManager::setupCurrentReport(const std::string& executionID) {
  (void)launchMarker_->createLaunchFailureMarker();
  auto path = data_->fileManager->setupNewPathForExecutionIdentifier(executionID);
  if (!path) return nullptr;
  return CRSInternalReport::reportWithPath(*path, executionID);
}

bool CRSReportManager::startCrashReporterWithProfilingMark(std::uint64_t mark,
                                                           const std::shared_ptr<CRSInternalReport>& report) {
  if (!report) return false;
  const auto& settings = *data_->settings;
  CRSContextInitData init;
  init.reportPath = report->path();
  init.rootPath = data_->fileManager->rootPath();
  // The same execution ID names the report's path, which ties the captured session to it.
  init.sessionId = data_->executionIDModel->executionID();
  init.errorReportingEnabled = settings.errorReportingEnabled();
  init.customExceptionsEnabled = settings.customExceptionsEnabled();
  init.maxCustomExceptions = settings.maxCustomExceptions();
  init.logBufferSize = settings.logBufferSize();
  init.maxCustomKeys = settings.maxCustomKeys();
  init.sdkVersion = kCRSSDKVersionString;
  init.documentsPath = data_->fileManager->cachesPath();
  init.host = CRSHostFactsFromSystem();
  if (data_->appIDModel) {
    init.application.bundleIdentifier = data_->appIDModel->bundleID();
    init.application.buildVersion = data_->appIDModel->buildVersion();
    init.application.displayVersion = data_->appIDModel->displayVersion();
  }
  // The listeners below write through the logging queue and need an initialised context; when this
  // fails, none of them is registered.
  if (!CRSContextInitialize(init, data_->contextSetup)) return false;
  notificationManager_->registerNotificationListener();
  if (analyticsManager_) analyticsManager_->registerAnalyticsListener();
  crashReportingSetupCompleted(mark);
  return true;
}

void CRSReportManager::crashReportingSetupCompleted(std::uint64_t mark) {
  // Only handlers this set-up installed can have been replaced since.
  if (data_->contextSetup.signalInit && !CRSProcessDebuggerAttached()) {
    // The two-second delay gives other libraries started during launch time to install their own
    // handlers, which an immediate check would miss.
    platform::DispatchQueue::main()->after(kCRSHandlerCheckDelaySeconds, [] {
      (void)CRSExceptionCheckHandlers();
      (void)CRSSignalCheckHandlers();
    });
  }
  auto marker = launchMarker_;
  // The block runs once the main thread gets back to its queue, which shows that launch got that
  // far. A crash before then leaves the marker in place, and the next start treats its uploads as
  // urgent.
  platform::DispatchQueue::main()->async([marker, mark] {
    (void)marker->removeLaunchFailureMarker();
    writeTimingKey(kCRSInternalKeyFirstRunLoopTime, mark);
  });
}

// The observer blocks hold a bare pointer to this object, so they must be removed before it goes
// away.
CRSNotificationManager::~CRSNotificationManager() { platform::NotificationCenter::defaultCenter().removeObserver(this); }

void CRSNotificationManager::registerNotificationListener() {
  // The starting values are queued before any observer exists, so a notification received here
  // cannot come ahead of them.
  captureInitialNotificationStates();
  auto& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(this, platform::kApplicationWillEnterForegroundNotification, nullptr,
                     [this](const platform::Notification&) { willBecomeActive(); });
  center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification, nullptr,
                     [this](const platform::Notification&) { didBecomeInactive(); });
  center.addObserver(this, kDeviceOrientationDidChange, nullptr,
                     [this](const platform::Notification&) { didChangeOrientation(); });
  center.addObserver(this, kStatusBarOrientationDidChange, nullptr,
                     [this](const platform::Notification&) { didChangeUIOrientation(); });
}

// Gives each key a value from the start, so a report from an app that never changed state still
// has them. Without a logging queue nothing is written.
void CRSNotificationManager::captureInitialNotificationStates() {
  auto queue = CRSContextLoggingQueue();
  if (!queue) return;
  queue->async([] {
    // Written as the string "0", whereas later foreground changes pass a bool.
    CRSUserLoggingWriteInternalKeyValue(kCRSInternalKeyInBackground, platform::Value(std::string("0")));
    CRSUserLoggingWriteInternalKeyValue(kCRSInternalKeyDeviceOrientation,
                                        platform::Value(std::to_string(kUnknownOrientation)));
    CRSUserLoggingWriteInternalKeyValue(kCRSInternalKeyUIOrientation,
                                        platform::Value(std::to_string(kUnknownOrientation)));
  });
}

// Called on entering the foreground, hence false. This and the handlers below run on the notifying
// thread and use the recording call, not the direct write made on the logging queue.
void CRSNotificationManager::willBecomeActive() {
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyInBackground, platform::Value(false));
}

void CRSNotificationManager::didBecomeInactive() {
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyInBackground, platform::Value(true));
}

// Records the same unknown value, 0, whatever the notification says.
void CRSNotificationManager::didChangeOrientation() {
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyDeviceOrientation, platform::Value(kUnknownOrientation));
}

void CRSNotificationManager::didChangeUIOrientation() {
  CRSUserLoggingRecordInternalKeyValue(kCRSInternalKeyUIOrientation, platform::Value(kUnknownOrientation));
}

}  // namespace crash
