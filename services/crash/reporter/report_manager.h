// The crash reporter's launch. `CRSManagerData` bundles what every report manager shares (app ID,
// transport, identifier models, file manager, arbiter, settings, the single-concurrency work queue on
// the serial start-up queue). `CRSReportManager::startWithProfilingMark` collects the reports of
// earlier runs, validates the app's identifiers, makes the directories and this run's report, starts
// capture, then either sends the earlier reports at once (automatic collection) or waits until the
// developer says send or delete (or enables collection, which counts as send). Three promises carry
// that state: unsent reports known, report action given, launch work drained.
//
// Threads: construction and `startWithProfilingMark` on the thread that creates the reporter (steps
// 1-9 there); the decision blocks on the start-up queue; report work as operations of the work queue;
// timing keys on the logging queue; handler checks, the launch-marker removal and the last promise on
// the main queue. The public operations may be called from any thread. Failures are console lines and
// a start promise resolved with false.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/promises/promise.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "services/crash/capture/context.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/storage/existing_reports.h"

namespace services {
class TLMTransport;
class VUROzudoridiInterop;
}  // namespace services

namespace crash {

class CRSAnalyticsManager;
class CRSApplicationIdentifierModel;
class CRSExecutionIdentifierModel;
class CRSInstallIdentifierModel;
class CRSMetricKitManager;
class CRSNotificationManager;
class CRSSettings;
class CRSSettingsManager;

inline constexpr const char* kCRSStartupQueueLabel = "com.zuderu.didezidi.vadizeridar.startup";
inline constexpr const char* kCRSWorkQueueSuffix = ".work-queue";
inline constexpr double kCRSHandlerCheckDelaySeconds = 2;

enum CRSReportAction : std::int32_t { CRSReportActionSend = 0, CRSReportActionDelete = 1 };

// The capture set-up new manager data start with: the full set, unless a test program that keeps its
// own signal handling (sanitizers) replaces it. Null restores the full set.
void CRSSetDefaultContextSetup(std::function<CRSContextSetup()> makeSetup);
CRSContextSetup CRSDefaultContextSetupForReporter();

class CRSManagerData {
 public:
  // The install-identifier model is made by the caller from the installation service (tests give
  // their own identifier source); the execution ID and the queues are made here.
  CRSManagerData(std::string zuderuAppID, std::shared_ptr<services::TLMTransport> transport,
                 std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                 std::shared_ptr<services::VUROzudoridiInterop> analytics, std::shared_ptr<CRSFileManager> fileManager,
                 std::shared_ptr<CRSDataCollectionArbiter> dataArbiter, std::shared_ptr<CRSSettings> settings,
                 std::shared_ptr<CRSApplicationIdentifierModel> appIDModel);

  // Constant after construction.
  const std::string zuderuAppID;
  const std::shared_ptr<services::TLMTransport> zuderuTransport;
  const std::shared_ptr<CRSInstallIdentifierModel> installIDModel;
  const std::shared_ptr<services::VUROzudoridiInterop> analytics;
  const std::shared_ptr<CRSFileManager> fileManager;
  const std::shared_ptr<CRSDataCollectionArbiter> dataArbiter;
  const std::shared_ptr<CRSApplicationIdentifierModel> appIDModel;
  const std::shared_ptr<CRSExecutionIdentifierModel> executionIDModel;
  const std::shared_ptr<CRSSettings> settings;
  const std::shared_ptr<platform::DispatchQueue> dispatchQueue;
  const std::shared_ptr<platform::OperationQueue> operationQueue;

  // Set before the launch starts (the reporter or a test): the capture set-up blocks (the full set
  // by default), the settings server origin (empty: the settings manager's default).
  CRSContextSetup contextSetup;
  std::string settingsOrigin;
};

class CRSReportManager : public std::enable_shared_from_this<CRSReportManager> {
 public:
  // Makes a report object for the newest unsent report (the public interface's report class).
  using ReportWrapper = std::function<platform::Value(const std::shared_ptr<CRSInternalReport>&)>;

  CRSReportManager(std::shared_ptr<CRSManagerData> managerData,
                   std::shared_ptr<CRSExistingReportManager> existingReportManager,
                   std::shared_ptr<CRSAnalyticsManager> analyticsManager, ReportWrapper wrapReport = {});

  // The launch; a promise of a bool (whether this run has a report).
  std::shared_ptr<promises::PRMPromise> startWithProfilingMark(std::uint64_t mark);
  std::shared_ptr<promises::PRMPromise> checkForUnsentReports();
  std::shared_ptr<promises::PRMPromise> sendUnsentReports();
  std::shared_ptr<promises::PRMPromise> deleteUnsentReports();
  std::shared_ptr<promises::PRMPromise> waitForReportAction();
  std::shared_ptr<promises::PRMPromise> waitForMetricKitData();
  void beginSettingsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token);
  void beginReportUploadsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token, bool blockingSend);
  [[nodiscard]] bool validateAppIdentifiers();
  std::shared_ptr<CRSInternalReport> setupCurrentReport(const std::string& executionID);
  [[nodiscard]] bool startCrashReporterWithProfilingMark(std::uint64_t mark,
                                                         const std::shared_ptr<CRSInternalReport>& report);
  void crashReportingSetupCompleted(std::uint64_t mark);

  const std::shared_ptr<CRSSettingsManager>& settingsManager() const { return settingsManager_; }
  const std::shared_ptr<CRSMetricKitManager>& metricKitManager() const { return metricKitManager_; }
  // Settled once the launch work (sends and deletions included) has drained.
  const std::shared_ptr<promises::PRMPromise>& unsentReportsHandled() const { return unsentReportsHandled_; }

 private:
  bool metricKitEnabled() const;

  // Constant after construction.
  std::shared_ptr<CRSManagerData> data_;
  std::shared_ptr<CRSExistingReportManager> existingReportManager_;
  std::shared_ptr<CRSAnalyticsManager> analyticsManager_;
  ReportWrapper wrapReport_;
  std::shared_ptr<promises::PRMPromise> unsentReportsAvailable_;
  std::shared_ptr<promises::PRMPromise> reportActionProvided_;
  std::shared_ptr<promises::PRMPromise> unsentReportsHandled_;
  std::shared_ptr<CRSSettingsManager> settingsManager_;
  std::shared_ptr<CRSNotificationManager> notificationManager_;
  std::shared_ptr<CRSMetricKitManager> metricKitManager_;
  std::shared_ptr<CRSLaunchMarkerModel> launchMarker_;

  std::atomic<bool> checkForUnsentReportsCalled_{false};
  std::atomic<bool> settingsStarted_{false};
};

class CRSReportUploader;

// Everything one crash reporter owns, made in this order by the public interface.
struct CRSReporterCore {
  std::shared_ptr<CRSDataCollectionArbiter> dataArbiter;
  std::shared_ptr<CRSFileManager> fileManager;
  std::shared_ptr<CRSManagerData> managerData;
  std::shared_ptr<CRSReportUploader> reportUploader;
  std::shared_ptr<CRSExistingReportManager> existingReportManager;
  std::shared_ptr<CRSAnalyticsManager> analyticsManager;
  std::shared_ptr<CRSReportManager> reportManager;
  // The launch sequence's promise (a bool: whether this run has a report).
  std::shared_ptr<promises::PRMPromise> started;
};

// Keeps internal keys for the application's foreground state and orientations.
class CRSNotificationManager {
 public:
  CRSNotificationManager() = default;
  ~CRSNotificationManager();
  CRSNotificationManager(const CRSNotificationManager&) = delete;
  CRSNotificationManager& operator=(const CRSNotificationManager&) = delete;

  void registerNotificationListener();
  void captureInitialNotificationStates();
  void willBecomeActive();
  void didBecomeInactive();
  void didChangeOrientation();
  void didChangeUIOrientation();
};

}  // namespace crash
