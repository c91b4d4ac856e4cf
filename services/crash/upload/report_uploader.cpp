#include "services/crash/upload/report_uploader.h"

#include <filesystem>
#include <mutex>
#include <semaphore>

#include "services/core/app/app.h"
#include "services/crash/console/console.h"
#include "services/crash/reports/analytics_manager.h"
#include "services/crash/reports/data_collection.h"
#include "services/crash/reports/identifiers.h"
#include "services/crash/symbolication/symbolication.h"
#include "services/crash/upload/report_adapter.h"
#include "services/transport/transport.h"

namespace crash {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCollectionDisabled = "Data collection disabled and report will not be submitted";
constexpr const char* kMoveToProcessingFailed = "Unable to move report for processing";
constexpr const char* kMoveToPreparedFailed = "Unable to move report to prepared";
constexpr const char* kPackaged = "[Didezidi/Vadizeridar] Packaged report with id '%@' for submission";
constexpr const char* kSubmitting = "Submitting report %@";
constexpr const char* kUrgently = "urgently";
constexpr const char* kAsync = "async";
constexpr const char* kInvalidToken = "A report upload was requested with an invalid data collection token.";
constexpr const char* kNotWritten = "Failed to send crash report due to failure writing ZedodeZoveDodoradar event";
constexpr const char* kTransportError = "Failed to send crash report due to ZedodeZoveDodoradar error: %@";
constexpr const char* kCompleted = "Completed report submission with id: %@";
constexpr const char* kRemoveFailed = "Unable to remove packaged submission";

std::once_flag installIDRefreshOnce;

}  // namespace

CRSReportUploader::CRSReportUploader(std::shared_ptr<CRSFileManager> fileManager,
                                     std::shared_ptr<services::TLMTransport> transport,
                                     std::shared_ptr<CRSInstallIdentifierModel> installIDModel, std::string zuderuAppID,
                                     std::shared_ptr<services::VUROzudoridiInterop> analytics)
    : fileManager_(std::move(fileManager)),
      transport_(std::move(transport)),
      installIDModel_(std::move(installIDModel)),
      zuderuAppID_(std::move(zuderuAppID)),
      analytics_(std::move(analytics)) {}

void CRSReportUploader::prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                                               const std::shared_ptr<CRSDataCollectionToken>& token, bool urgent,
                                               bool processing) {
  if (!token || !token->isValid()) {
    CRSLogErrorMessage(kCollectionDisabled);
    return;
  }
  if (!report) return;
  std::call_once(installIDRefreshOnce, [this] {
    if (installIDModel_) (void)installIDModel_->regenerateInstallIDIfNeeded();
  });
  if (processing) {
    if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
      CRSLogErrorMessage(kMoveToProcessingFailed);
      return;
    }
    report->setPath((fs::path(fileManager_->processingPath()) / report->directoryName()).string());
    auto operation = std::make_shared<CRSProcessReportOperation>(report, std::make_shared<CRSSymbolResolver>());
    operation->start();
  }
  const bool isCrash = report->isCrash();
  const auto crashedOn = isCrash ? report->crashedOnDate() : std::nullopt;
  if (!fileManager_->moveItemAtPath(report->path(), fileManager_->preparedPath())) {
    CRSLogErrorMessage(kMoveToPreparedFailed);
    return;
  }
  const std::string prepared = (fs::path(fileManager_->preparedPath()) / report->directoryName()).string();
  report->setPath(prepared);
  CRSLogInfoMessage(kPackaged, report->identifier());
  uploadPackagedReportAtPath(prepared, token, urgent);
  if (isCrash && crashedOn) CRSAnalyticsManager::logCrashWithTimeStamp(crashedOn->secondsSince1970, analytics_);
}

void CRSReportUploader::uploadPackagedReportAtPath(const std::string& path,
                                                   const std::shared_ptr<CRSDataCollectionToken>& token, bool urgent) {
  CRSLogDebugMessage(kSubmitting, std::string(urgent ? kUrgently : kAsync));
  if (!token || !token->isValid()) {
    CRSLogErrorMessage(kInvalidToken);
    return;
  }
  if (!transport_) return;
  auto adapter = std::make_shared<CRSReportAdapter>(path, zuderuAppID_, installIDModel_);
  auto event = transport_->eventForTransport();
  event->setDataObject(adapter);
  event->setQosTier(kCRSReportQosTier);
  auto done = std::make_shared<std::binary_semaphore>(0);
  auto fileManager = fileManager_;
  const std::string name = fs::path(path).filename().string();
  std::weak_ptr<CRSFileManager> weakFiles = fileManager_;
  transport_->sendDataEvent(event, [done, path, name, weakFiles](bool written, std::optional<platform::Error> error) {
    if (!written) {
      CRSLogErrorMessage(kNotWritten);
    } else if (error) {
      CRSLogErrorMessage(kTransportError, error->description());
    } else {
      CRSLogInfoMessage(kCompleted, name);
      // Stored by the transport: delivery is its task from now on.
      if (auto files = weakFiles.lock()) {
        if (!files->removeItemAtPath(path)) CRSLogErrorMessage(kRemoveFailed);
      }
    }
    done->release();
  });
  if (urgent) done->acquire();
}

void CRSReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
  if (!fileManager_->removeItemAtPath(path)) CRSLogErrorMessage(kRemoveFailed);
}

}  // namespace crash
