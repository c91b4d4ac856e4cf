// The reports of earlier runs: collected at launch before this run's directory exists (reports
// without events deleted, the newest four kept), then sent or deleted on the start-up decision.
// Sending hands each report to the uploader (`CRSReportUploading`); every deletion and every
// non-urgent hand-over is an operation on the single-concurrency work queue, in the order queued.
// Collection and the urgent hand-over run on the caller's thread (the launch sequence).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "services/crash/storage/file_manager.h"

namespace crash {

class CRSDataCollectionToken;

inline constexpr std::size_t kCRSMaxUnsentReports = 4;

// What the report uploader offers the existing-report manager.
class CRSReportUploading {
 public:
  virtual ~CRSReportUploading() = default;
  virtual void prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                                      const std::shared_ptr<CRSDataCollectionToken>& token, bool urgent,
                                      bool processing) = 0;
  virtual void uploadPackagedReportAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                          bool urgent) = 0;
};

class CRSExistingReportManager {
 public:
  CRSExistingReportManager(std::shared_ptr<CRSFileManager> fileManager, std::shared_ptr<platform::OperationQueue> workQueue,
                           std::function<bool()> metricKitCollectionEnabled, std::shared_ptr<CRSReportUploading> uploader);

  void collectExistingReports();
  std::vector<std::string> getUnsentActiveReportsAndDeleteEmptyOrOld(const std::vector<std::string>& paths);
  // The newest kept report (null when none is kept).
  std::shared_ptr<CRSInternalReport> newestUnsentReport() const { return newestInternalReport_; }
  std::size_t unsentReportsCount() const { return existingUnemptyActiveReportPaths_.size(); }
  const std::vector<std::string>& existingUnemptyActiveReportPaths() const { return existingUnemptyActiveReportPaths_; }
  void sendUnsentReportsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token, bool urgent);
  void processExistingActiveReportPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                       bool urgent);
  void deleteUnsentReports();

 private:
  void deleteOnWorkQueue(const std::string& path);

  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<platform::OperationQueue> operationQueue_;
  std::function<bool()> metricKitCollectionEnabled_;
  std::shared_ptr<CRSReportUploading> reportUploader_;
  // Touched on the launch sequence's thread only.
  std::vector<std::string> existingUnemptyActiveReportPaths_;
  std::vector<std::string> processingReportPaths_;
  std::vector<std::string> preparedReportPaths_;
  std::shared_ptr<CRSInternalReport> newestInternalReport_;
};

}  // namespace crash
