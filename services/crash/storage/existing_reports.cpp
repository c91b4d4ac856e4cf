/*
 * Sorts out the crash reports that earlier runs left on disk, then sends or deletes them.
 * collectExistingReports has to run first: it fills three path lists, for active, processing and
 * prepared reports, and both sending and deleting work from those lists alone. File removal and
 * non-urgent sending go to the shared work queue, whose blocks hold copies of what they need and
 * not the manager, so they can outlive it.
 */
#include "services/crash/storage/existing_reports.h"

#include <algorithm>

#include "services/crash/console/console.h"
#include "services/crash/reports/data_collection.h"

namespace crash {
namespace {

constexpr const char* kOverLimit =
    "Deleting %lu unsent reports over the limit of %lu to prevent disk space from filling up. To prevent this "
    "make sure to call send/deleteUnsentReports.";

}  // namespace

CRSExistingReportManager::CRSExistingReportManager(std::shared_ptr<CRSFileManager> fileManager,
                                                   std::shared_ptr<platform::OperationQueue> workQueue,
                                                   std::function<bool()> metricKitCollectionEnabled,
                                                   std::shared_ptr<CRSReportUploading> uploader)
    : fileManager_(std::move(fileManager)),
      operationQueue_(std::move(workQueue)),
      metricKitCollectionEnabled_(std::move(metricKitCollectionEnabled)),
      reportUploader_(std::move(uploader)) {}

void CRSExistingReportManager::deleteOnWorkQueue(const std::string& path) {
  auto fileManager = fileManager_;
  operationQueue_->addOperationWithBlock([fileManager, path] { fileManager->removeItemAtPath(path); });
}

// Takes a snapshot; reports that appear later are not seen until the next call. Only active
// reports are filtered here, and the deletions this causes may still be pending on return.
void CRSExistingReportManager::collectExistingReports() {
  existingUnemptyActiveReportPaths_ = getUnsentActiveReportsAndDeleteEmptyOrOld(fileManager_->activePathContents());
  processingReportPaths_ = fileManager_->processingPathContents();
  preparedReportPaths_ = fileManager_->preparedPathContents();
}

std::vector<std::string> CRSExistingReportManager::getUnsentActiveReportsAndDeleteEmptyOrOld(
    const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<CRSInternalReport>> reports;
  for (const auto& path : paths) {
    if (auto report = CRSInternalReport::reportWithPath(path)) {
      reports.push_back(std::move(report));
    } else {
      // Without an identifier it can never be identified or sent; left alone it would stay for good.
      deleteOnWorkQueue(path);
    }
  }
  // Reset before the early returns, so that a run with nothing to keep does not leave the report
  // of an earlier run behind.
  newestInternalReport_ = nullptr;
  if (reports.empty()) return {};
  // A report without a date is compared by a default Date. The stable sort keeps reports of equal
  // date in the order they were listed.
  auto newestFirst = [](const std::shared_ptr<CRSInternalReport>& a, const std::shared_ptr<CRSInternalReport>& b) {
    return a->dateCreated().value_or(platform::Date{}).secondsSince1970 >
           b->dateCreated().value_or(platform::Date{}).secondsSince1970;
  };
  std::stable_sort(reports.begin(), reports.end(), newestFirst);
  // Goes to the newest report of all, before those without events are filtered out, so the target
  // may have no other events.
  if (metricKitCollectionEnabled_ && metricKitCollectionEnabled_() && fileManager_->metricKitDiagnosticFileExists()) {
    fileManager_->createEmptyMetricKitFile(reports.front()->path());
  }
  std::vector<std::shared_ptr<CRSInternalReport>> kept;
  for (const auto& report : reports) {
    if (report->hasAnyEvents()) {
      kept.push_back(report);
    } else {
      deleteOnWorkQueue(report->path());
    }
  }
  if (kept.empty()) return {};
  newestInternalReport_ = kept.front();
  if (kept.size() > kCRSMaxUnsentReports) {
    CRSLogInfoMessage(kOverLimit, static_cast<std::uint64_t>(kept.size() - kCRSMaxUnsentReports),
                      static_cast<std::uint64_t>(kCRSMaxUnsentReports));
  }
  // The list is newest first, so the oldest reports go: with two more than the limit, the last two
  // are queued for deletion and the rest are returned in order.
  std::vector<std::string> result;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i < kCRSMaxUnsentReports) {
      result.push_back(kept[i]->path());
    } else {
      deleteOnWorkQueue(kept[i]->path());
    }
  }
  return result;
}

// Checks the report again, because the path comes from an earlier snapshot and its contents may
// have changed since.
void CRSExistingReportManager::processExistingActiveReportPath(const std::string& path,
                                                               const std::shared_ptr<CRSDataCollectionToken>& token,
                                                               bool urgent) {
  auto report = CRSInternalReport::reportWithPath(path);
  if (!report || !report->hasAnyEvents()) {
    deleteOnWorkQueue(path);
    return;
  }
  // The urgent path submits on the calling thread, before this returns. Without a valid token an
  // urgent request falls through to the queue and is submitted as not urgent.
  if (urgent && token && token->isValid()) {
    reportUploader_->prepareAndSubmitReport(report, token, true, true);
    return;
  }
  auto uploader = reportUploader_;
  operationQueue_->addOperationWithBlock(
      [uploader, report, token] { uploader->prepareAndSubmitReport(report, token, false, true); });
}

// Urgency affects active reports only; processing and prepared ones are always queued. The lists
// are not cleared afterwards, so a second call goes through the same paths again.
void CRSExistingReportManager::sendUnsentReportsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token,
                                                          bool urgent) {
  for (const auto& path : existingUnemptyActiveReportPaths_) processExistingActiveReportPath(path, token, urgent);
  auto uploader = reportUploader_;
  auto processing = processingReportPaths_;
  operationQueue_->addOperationWithBlock([uploader, processing, token] {
    for (const auto& path : processing) {
      // A path that no longer yields a report is skipped and not deleted, unlike an active one.
      if (auto report = CRSInternalReport::reportWithPath(path)) uploader->prepareAndSubmitReport(report, token, false, false);
    }
  });
  auto prepared = preparedReportPaths_;
  auto fileManager = fileManager_;
  operationQueue_->addOperationWithBlock([uploader, prepared, token, fileManager] {
    for (const auto& path : prepared) {
      // Checked when the block runs, since the file may have gone after the snapshot was taken.
      if (fileManager->fileExistsAtPath(path)) uploader->uploadPackagedReportAtPath(path, token, false);
    }
  });
}

// Covers only the paths found by the last collection. The three lists are joined into one copy, so
// the removal runs as a single block.
void CRSExistingReportManager::deleteUnsentReports() {
  std::vector<std::string> all = existingUnemptyActiveReportPaths_;
  all.insert(all.end(), processingReportPaths_.begin(), processingReportPaths_.end());
  all.insert(all.end(), preparedReportPaths_.begin(), preparedReportPaths_.end());
  auto fileManager = fileManager_;
  operationQueue_->addOperationWithBlock([fileManager, all] {
    for (const auto& path : all) fileManager->removeItemAtPath(path);
  });
}

}  // namespace crash
