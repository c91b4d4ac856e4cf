// Sends reports of earlier runs: a report moves from "active" to "processing" (symbolicated there when
// processing is asked) to "prepared", becomes one event (mapping "1206", target 1002, tier 4) whose
// data object is the report adapter, and its directory is deleted as soon as the transport has stored
// the event. On any failure the directory stays where it is ("prepared" after packaging) and is offered
// again at a later launch. An urgent send blocks its caller until the transport's store completion.
// The install UUID is refreshed once per process before the first report. Runs on the caller's thread
// (the work queue, or the launch sequence for an urgent send); must not be called on the main thread
// (the installation identifier answers there).
#pragma once

#include <memory>
#include <string>

#include "services/crash/storage/existing_reports.h"

namespace services {
class TLMTransport;
class VUROzudoridiInterop;
}  // namespace services

namespace crash {

class CRSInstallIdentifierModel;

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

 private:
  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<services::TLMTransport> transport_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::string zuderuAppID_;
  std::shared_ptr<services::VUROzudoridiInterop> analytics_;
};

}  // namespace crash
