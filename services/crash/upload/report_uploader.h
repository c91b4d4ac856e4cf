// Sends reports of earlier runs: a report moves from "active" to "processing" (symbolicated there when
// processing is asked) to "prepared", becomes one event (mapping "1206", target 1002, tier 4) whose
// data object is the report adapter, and its directory is deleted as soon as the transport has stored
// the event. On any failure the directory stays where it is ("prepared" after packaging) and is offered
// again at a later launch. An urgent send blocks its caller until the transport's store completion.
// The install UUID is refreshed once per process before the first report.
//
// Size bound: a report whose carried files (those the message holds) exceed `maxReportBytes` could
// never be stored by the transport and would be offered again at every launch. So before it is
// processed, and again before a packaged report is sent, it is cut: first the raw crash files that
// have a symbolicated copy are removed (the copy carries their threads); when that is not enough, the
// report is cut to its header and threads (the metadata, the binary images and the crash files left;
// breadcrumbs, keys and recorded errors are removed), each step with an error line; when even those
// exceed the bound, or no crash file is left, the report is deleted unsent with an error line. Either
// way the reports after it go on.
//
// A report whose message cannot be encoded whole (the adapter answers no bytes) is not handed to the
// transport: it stays in "prepared", with an error line.
//
// Runs on the caller's thread (the work queue, or the launch sequence for an urgent send); must not be
// called on the main thread (the installation identifier answers there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/crash/storage/existing_reports.h"

namespace services {
class TLMTransport;
class VUROzudoridiInterop;
}  // namespace services

namespace crash {

class CRSInstallIdentifierModel;

// Well below what the transport's storage takes in all (20 MB), so a report always fits beside others.
inline constexpr std::uint64_t kCRSDefaultMaxReportBytes = 8 * 1024 * 1024;

class CRSReportUploader final : public CRSReportUploading {
 public:
  CRSReportUploader(std::shared_ptr<CRSFileManager> fileManager, std::shared_ptr<services::TLMTransport> transport,
                    std::shared_ptr<CRSInstallIdentifierModel> installIDModel, std::string zuderuAppID,
                    std::shared_ptr<services::VUROzudoridiInterop> analytics = nullptr);

  void prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                              const std::shared_ptr<CRSDataCollectionToken>& token, bool urgent,
                              bool processing) override;
  void uploadPackagedReportAtPath(const std::string& path, const std::shared_ptr<CRSDataCollectionToken>& token,
                                  bool urgent) override;
  void cleanUpSubmittedReportAtPath(const std::string& path);
  // The bound above; set before the first report is handed over.
  void setMaxReportBytes(std::uint64_t bytes) { maxReportBytes_ = bytes; }
  std::uint64_t maxReportBytes() const { return maxReportBytes_; }

 private:
  // Applies the size bound to the report directory at `path`; false when it was deleted.
  bool fitsTheBound(const std::string& path);

  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<services::TLMTransport> transport_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::string zuderuAppID_;
  std::shared_ptr<services::VUROzudoridiInterop> analytics_;
  std::uint64_t maxReportBytes_ = kCRSDefaultMaxReportBytes;
};

}  // namespace crash
