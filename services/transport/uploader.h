// TLMCUploader: the uploader of targets 1000-1003. Each upload request becomes one TLMCUploadOperation
// on an operation queue that runs one at a time; the operation checks readiness (network, high
// priority, the server's requested wait), returns leftover batches, forms a batch of the tiers the
// network allows, sends it (wire_format.h) and deletes or returns the batch by the answer. The uploader
// keeps, in memory only, the earliest time of the next ordinary upload per target.
// Settings: the upload origins, the API key (never logged), the answer size limit and the request
// deadline come from TLMCUploadSettings, not from the code.
// Threads: public members from any thread; operation steps run on the uploader's serial queue; the
// back-off table is guarded by a mutex. `waitForUploadFinishedWithTimeout` runs the main run loop and
// must be called on the main thread.
// Failures: logged through the transport's console log; events stay in storage unless the server took
// them or rejected them with a status other than 429 and 5xx.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/url.h"
#include "platform/net/url_session.h"
#include "services/transport/application.h"
#include "services/transport/clock.h"
#include "services/transport/flat_file_storage.h"
#include "services/transport/registrar.h"
#include "services/transport/wire_format.h"

namespace services {

struct TLMCUploadSettings {
  static constexpr const char* kOriginEnvironment = "PELLORAN_SERVICES_URL";
  // A placeholder of the key's form (39 characters); deployments configure their own.
  static constexpr const char* kDefaultAPIKey = "AIzaPelloranStandInKey0123456789abcdefg";

  // Target to origin (scheme, host, optional port and path prefix, no trailing slash).
  std::map<std::int64_t, std::string> origins = {
      {TLMTargetCCT, "https://events-cct.services.pelloran.example"},
      {TLMTargetFLL, "https://events-fll.services.pelloran.example"},
      {TLMTargetCSH, "https://crash-events.services.pelloran.example"},
      {TLMTargetINT, "https://events-int.services.pelloran.example"},
  };
  std::string apiKey = kDefaultAPIKey;
  std::int64_t answerLimit = 64 * 1024;
  double deadline = 60;

  // The defaults; with PELLORAN_SERVICES_URL set, every origin is that URL + "/" + the target number
  // (the stand-in service server's upload routes).
  static TLMCUploadSettings fromEnvironment();
  static TLMCUploadSettings current();
  static void setCurrent(std::optional<TLMCUploadSettings> settings);
};

class TLMCUploadMetadataProvider {
 public:
  virtual ~TLMCUploadMetadataProvider() = default;
  virtual std::shared_ptr<TLMClock> nextUploadTimeForTarget(std::int64_t target) = 0;
  virtual void setNextUploadTime(std::shared_ptr<TLMClock> time, std::int64_t target) = 0;
  virtual std::optional<std::string> APIKeyForTarget(std::int64_t target) = 0;
};

class TLMCUploadOperation;

class TLMCUploader final : public TLMUploader,
                           public TLMCUploadMetadataProvider,
                           public std::enable_shared_from_this<TLMCUploader> {
 public:
  static constexpr const char* kQueueLabel = "com.zuderu.TLMCUploader";

  static std::shared_ptr<TLMCUploader> sharedInstance();
  // Registers the shared uploader for targets 1000-1003 with the shared registrar; once.
  static void registerForTargets();

  // Storages are looked up in `registrar`; background tasks go to `application`.
  TLMCUploader(std::shared_ptr<TLMRegistrar> registrar, std::shared_ptr<TLMApplication> application);

  void uploadTarget(std::int64_t target, std::int64_t conditions) override;

  std::shared_ptr<TLMClock> nextUploadTimeForTarget(std::int64_t target) override;
  void setNextUploadTime(std::shared_ptr<TLMClock> time, std::int64_t target) override;
  std::optional<std::string> APIKeyForTarget(std::int64_t target) override;

  // The test server URL when one is set, else the target's endpoint; none for other targets.
  std::optional<platform::URL> serverURLForTarget(std::int64_t target);
  static void setTestServerURL(std::optional<platform::URL> url);
  static std::optional<platform::URL> testServerURL();

  // Runs the main run loop in steps of 0.1 s until no operation is queued (true) or time is up.
  [[nodiscard]] bool waitForUploadFinishedWithTimeout(double seconds);

  const std::shared_ptr<platform::DispatchQueue>& uploadQueue() const { return uploadQueue_; }
  const std::shared_ptr<platform::OperationQueue>& uploadOperationQueue() const { return uploadOperationQueue_; }

 private:
  std::shared_ptr<TLMRegistrar> registrar_;
  std::shared_ptr<TLMApplication> application_;
  std::shared_ptr<platform::DispatchQueue> uploadQueue_;
  std::shared_ptr<platform::OperationQueue> uploadOperationQueue_;
  platform::Mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<TLMClock>> nextUploadTimeByTarget_ PL_GUARDED_BY(mutex_);
};

class TLMCUploadOperation final : public platform::Operation {
 public:
  static constexpr const char* kBackgroundTaskName = "TLMCUploader-upload";
  static constexpr double kBatchLifeSeconds = 600;
  static constexpr std::int64_t kDefaultWaitMillis = 900'000;

  TLMCUploadOperation(std::int64_t target, std::int64_t conditions, platform::URL uploadURL,
                      std::shared_ptr<platform::DispatchQueue> queue, std::shared_ptr<TLMFlatFileStorage> storage,
                      std::weak_ptr<TLMCUploadMetadataProvider> metadataProvider,
                      std::shared_ptr<TLMApplication> application);

  bool isAsynchronous() const override { return true; }
  std::int64_t target() const { return target_; }
  bool uploadAttempted() const { return uploadAttempted_; }

  // The selector of the events this network allows (every event of the target for a forced upload).
  static TLMStorageEventSelector eventSelectorTarget(std::int64_t target, std::int64_t conditions);
  // The request rebuilt for a 301/302 redirect: the operation's own target and key on the same origin,
  // the keyless target-1000 form elsewhere.
  static std::optional<platform::URLRequest> redirectedRequest(const platform::URL& uploadURL, std::int64_t target,
                                                              const platform::URLRequest& newRequest,
                                                              const platform::Data& body,
                                                              const std::optional<std::string>& apiKey);

 protected:
  void main() override;

 private:
  class SessionDelegate;
  bool readyToUpload();
  void send(std::int64_t batchID, const TLMCEvents& events);
  void updateNextUploadTime(const platform::HTTPURLResponse& response, const std::optional<platform::Data>& body);
  void finishUpload();

  const std::int64_t target_;
  const std::int64_t conditions_;
  const platform::URL uploadURL_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<TLMFlatFileStorage> storage_;
  std::weak_ptr<TLMCUploadMetadataProvider> metadataProvider_;
  std::shared_ptr<TLMApplication> application_;
  std::atomic<bool> uploadAttempted_{false};
  platform::Mutex mutex_;
  std::shared_ptr<platform::URLSession> session_ PL_GUARDED_BY(mutex_);
  platform::BackgroundTaskIdentifier backgroundTask_ PL_GUARDED_BY(mutex_){};
  bool finishedUpload_ PL_GUARDED_BY(mutex_) = false;
};

}  // namespace services
