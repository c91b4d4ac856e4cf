/*
 * Carries a report directory from its first check to its hand-over to the transport.
 * `prepareAndSubmitReport` moves and optionally symbolicates a new report, then ends in
 * `uploadPackagedReportAtPath`, which can also be entered directly with a directory already
 * packaged; so the token and the size bound are checked in both. The directory's place on disk is
 * the state that lasts between runs, and the report's path has to be updated after each move
 * because the next step reads it. Deletion happens in the transport's completion or when the size
 * bound cannot be met.
 */
#include "services/crash/upload/report_uploader.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <semaphore>

#include "services/core/app/app.h"
#include "services/crash/capture/record_file.h"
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
constexpr const char* kNotEncoded = "Failed to send crash report due to failure encoding report %@";
constexpr const char* kRawCopiesDropped =
    "Report %@ holds %llu bytes, above the limit of %llu: sending the symbolicated crash files without their raw copies";
constexpr const char* kReportCut =
    "Report %@ holds %llu bytes, above the limit of %llu: sending only its metadata, images and threads";
constexpr const char* kReportDropped =
    "Report %@ is still %llu bytes (limit %llu) without its breadcrumbs, or holds no crash: deleting it unsent";
constexpr const char* kSymbolicatedSuffix = ".symbolicated";

// The bytes of the files a report's message carries.
std::uint64_t carriedBytes(const std::vector<std::string>& paths) {
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    std::error_code code;
    // On an error file_size returns the largest unsigned value, and adding that would wrap the
    // sum, so a file whose size cannot be read counts as 0.
    const auto size = fs::file_size(path, code);
    if (!code) total += size;
  }
  return total;
}

// Whether a carried file is the report's header (metadata, images) or a crash file with its threads.
bool isHeaderOrThreads(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  // Strips the suffix so a symbolicated copy is judged by its raw name:
  // "signal.crsrecord.symbolicated" has 29 characters, loses 13 and is compared as
  // "signal.crsrecord".
  if (name.ends_with(kSymbolicatedSuffix)) name.resize(name.size() - std::strlen(kSymbolicatedSuffix));
  if (name == kCRSMetadataFile || name == kCRSBinaryImagesFile) return true;
  const auto& crashFiles = CRSInternalReport::crashFileNames();
  return std::find(crashFiles.begin(), crashFiles.end(), name) != crashFiles.end();
}

// The raw crash files that have a symbolicated copy beside them ("signal.crsrecord" when
// "signal.crsrecord.symbolicated" is carried too).
std::vector<std::string> rawCopies(const std::vector<std::string>& paths) {
  std::vector<std::string> raw;
  for (const auto& path : paths) {
    if (path.ends_with(kSymbolicatedSuffix)) continue;
    const std::string name = fs::path(path).filename().string();
    const auto& crashFiles = CRSInternalReport::crashFileNames();
    if (std::find(crashFiles.begin(), crashFiles.end(), name) == crashFiles.end()) continue;
    // Compares full paths, so `paths` should come from one listing. A raw file without a copy in
    // that list is not returned, since it may be the only holder of its threads.
    if (std::find(paths.begin(), paths.end(), path + kSymbolicatedSuffix) != paths.end()) raw.push_back(path);
  }
  return raw;
}

std::vector<std::string> without(const std::vector<std::string>& paths, const std::vector<std::string>& removed) {
  std::vector<std::string> kept;
  for (const auto& path : paths) {
    if (std::find(removed.begin(), removed.end(), path) == removed.end()) kept.push_back(path);
  }
  return kept;
}

// At namespace scope, so it is shared by all uploaders of the process. A first call made without
// an identifier model uses it up as well.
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
  // Comes before the refresh and the moves, so a report deleted here causes neither.
  if (!fitsTheBound(report->path())) return;
  // Must precede the upload, whose adapter copies the install ID when it is built. Threads
  // arriving meanwhile wait in call_once until the refresh has returned.
  std::call_once(installIDRefreshOnce, [this] {
    if (installIDModel_) (void)installIDModel_->regenerateInstallIDIfNeeded();
  });
  if (processing) {
    if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
      CRSLogErrorMessage(kMoveToProcessingFailed);
      return;
    }
    // The move changes only the disk; the operation and the next move both work from the report's
    // path.
    report->setPath((fs::path(fileManager_->processingPath()) / report->directoryName()).string());
    // Each report gets a new resolver because the image table it loads belongs to that report
    // alone. The operation runs on this thread, so the symbolicated files are written before the
    // directory moves on.
    auto operation = std::make_shared<CRSProcessReportOperation>(report, std::make_shared<CRSSymbolResolver>());
    operation->start();
  }
  // Read while the directory is still in place; the upload below may already have deleted it by
  // the time the crash is logged to analytics.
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
  // Logged whether or not the upload succeeded, since that call returns nothing. A later retry
  // that goes straight to `uploadPackagedReportAtPath` does not pass here, so it adds no second
  // entry.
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
  // Checked again because symbolication adds files: with the default bound, 5 MB of raw crash
  // files pass the first check, a 4 MB copy makes 9 MB, and dropping the raw files brings it back
  // to 4 MB.
  if (!fitsTheBound(path)) return;
  // Loads the files into memory, so the bound must be applied before this line, and the completion
  // can delete the directory without affecting the event.
  auto adapter = std::make_shared<CRSReportAdapter>(path, zuderuAppID_, installIDModel_);
  auto event = transport_->eventForTransport();
  event->setDataObject(adapter);
  if (!event->serializedDataObjectBytes()) {
    // Never stored without its message: the report stays in "prepared" for a later launch.
    CRSLogErrorMessage(kNotEncoded, fs::path(path).filename().string());
    return;
  }
  event->setQosTier(kCRSReportQosTier);
  // Shared with the completion because a call that is not urgent returns without waiting; a
  // semaphore on the stack could be gone when the completion releases it.
  auto done = std::make_shared<std::binary_semaphore>(0);
  auto fileManager = fileManager_;
  const std::string name = fs::path(path).filename().string();
  // Weak, so a pending event does not keep the file manager alive; if it is gone by then, the
  // directory simply stays in place.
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
    // Outside the branches, so failures release an urgent caller too. If the completion runs
    // before sendDataEvent returns, the release is kept and the acquire passes at once.
    done->release();
  });
  if (urgent) done->acquire();
}

bool CRSReportUploader::fitsTheBound(const std::string& path) {
  // Uses the same listing as the adapter, so what is measured is what the message would carry;
  // other files in the directory do not count.
  std::vector<std::string> carried = CRSReportAdapter::recordFilePathsInDirectory(path);
  const std::uint64_t total = carriedBytes(carried);
  // The bound itself still fits: by default 8388608 bytes pass and 8388609 do not.
  if (total <= maxReportBytes_) return true;
  const std::string name = fs::path(path).filename().string();
  auto remove = [](const std::vector<std::string>& files) {
    for (const auto& file : files) {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  };
  // First the raw crash files whose symbolicated copies carry their threads.
  if (const auto raw = rawCopies(carried); !raw.empty()) {
    CRSLogErrorMessage(kRawCopiesDropped, name, total, maxReportBytes_);
    remove(raw);
    // Narrows the list so that the recount and the next step no longer see the removed files.
    carried = without(carried, raw);
    if (carriedBytes(carried) <= maxReportBytes_) return true;
  }
  // Then everything but the header and the threads.
  CRSLogErrorMessage(kReportCut, name, carriedBytes(carried), maxReportBytes_);
  std::vector<std::string> kept;
  std::vector<std::string> dropped;
  bool crash = false;
  for (const auto& file : carried) {
    if (isHeaderOrThreads(file)) {
      kept.push_back(file);
      const std::string base = fs::path(file).filename().string();
      // `base` keeps its suffix, so a symbolicated copy counts as a crash file even when its raw
      // file was removed in the first step.
      crash |= base != kCRSMetadataFile && base != kCRSBinaryImagesFile;
    } else {
      dropped.push_back(file);
    }
  }
  remove(dropped);
  const std::uint64_t cut = carriedBytes(kept);
  // Both conditions are needed: a small header without any crash file would otherwise be sent as a
  // report with no threads.
  if (cut <= maxReportBytes_ && crash) return true;
  CRSLogErrorMessage(kReportDropped, name, cut, maxReportBytes_);
  (void)fileManager_->removeItemAtPath(path);
  // Tells both callers to stop, since the directory they were about to move or read has been given
  // up.
  return false;
}

// A failed removal is only logged; the caller gets no result to act on.
void CRSReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
  if (!fileManager_->removeItemAtPath(path)) CRSLogErrorMessage(kRemoveFailed);
}

}  // namespace crash
