/*
 * Uploads stored events to a target's server, one batch per operation. uploadTarget finds the
 * target's storage and URL and adds an operation to a queue that runs one at a time; the operation
 * then works through asynchronous steps on the shared serial queue: check readiness, clear old
 * batches, make a new batch, send it, and keep or delete its events by the answer. The wait the
 * server asks for goes back to the uploader, which later operations for that target consult. The
 * operation's paths end in finishUpload, and one that got as far as a batch cancels those still
 * queued.
 */
#include "services/transport/uploader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "foundation/promises/promise.h"
#include "foundation/utilities/url_session_promise.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session_configuration.h"
#include "platform/net/url_session_delegate.h"
#include "services/transport/console_log.h"
#include "services/transport/wire_format.h"

using utilities::utl_dataTaskPromiseWithRequest;
using utilities::UTLURLSessionDataResponse;

namespace services {
namespace {

constexpr const char* kNoStorage = "Failed to upload target: %ld - could not find corresponding storage instance.";
constexpr const char* kOperationCreated = "Upload operation created: %@, target: %@";
constexpr const char* kOperationFinished = "Upload operation finished: %@, uploadAttempted: %@";
constexpr const char* kUploaderGone = "Internal inconsistency: TLMCUploader was deallocated during upload.";
constexpr const char* kOperationScheduled = "Upload operation scheduled: %@, operation count: %@";
constexpr const char* kOperationStarted = "Upload operation started: %@";
constexpr const char* kWaitTimedOut = "Uploader wait for finish timeout exceeded. Operations still in queue: %@";
constexpr const char* kNoNetwork = "CCT: Not ready to upload without a network connection.";
constexpr const char* kHighPriority = "CCT: a high priority event is allowing an upload";
constexpr const char* kWaitOver = "CCT: can upload to target %ld because the request wait time has transpired";
constexpr const char* kMustWait = "CCT: can't upload to target %ld because the backend asked to wait";
constexpr const char* kNotReadyDomain = "TLMCUploader";
constexpr const char* kNotReadyReason = "Target %ld is not ready to upload with condition: %ld";
constexpr const char* kRequestCreated = "CTT: request containing %lu events for batch: %@ for target: %ld created: %@";
constexpr const char* kDelivered = "CCT: batch %@ delivered";
constexpr const char* kRejected = "CCT: batch %@ was rejected by the server and will be deleted with all events";
constexpr const char* kDecodingError = "There was a response decoding error: %@";
constexpr const char* kServerWait = "CCT: The backend responded asking to not upload for %lld millis from now.";
constexpr const char* kDefaultWait =
    "CCT: The backend response failed to parse, so the next request won't occur until 15 minutes from now";
constexpr const char* kRetryAfterHeader = "Retry-After";

// Only targets listed here can get an endpoint from TLMEndpoints; an origin configured for another
// target is ignored.
const std::map<std::int64_t, std::string> kEndpointPaths = {
    {TLMTargetCCT, "/v0cc/log/batch"},
    {TLMTargetFLL, "/v1/direrov/legacy/batchlog"},
    {TLMTargetCSH, "/v1/direrov/legacy/batchlog"},
    {TLMTargetINT, "/dummy/api/very/long"},
};

// Each target's endpoint: its server (a deployment setting) followed by the path that server expects.
// Other targets have none.
std::map<std::int64_t, platform::URL> TLMEndpoints(const TLMCUploadSettings& settings) {
  std::map<std::int64_t, platform::URL> endpoints;
  for (const auto& [target, path] : kEndpointPaths) {
    const auto origin = settings.origins.find(target);
    if (origin == settings.origins.end()) continue;
    // A string that does not parse as a URL leaves the target without an endpoint, and
    // uploadTarget then logs and gives up, just as for a missing origin.
    if (auto url = platform::URL::URLWithString(origin->second + path)) endpoints.emplace(target, *url);
  }
  return endpoints;
}

// Not recursive: current() calls fromEnvironment with it held, so fromEnvironment must not lock it
// or call current().
std::mutex settingsMutex;
std::optional<TLMCUploadSettings> currentSettings;  // guarded by settingsMutex
std::optional<platform::URL> testURL;               // guarded by settingsMutex

// now + millis on the wall clock, saturating instead of overflowing.
std::shared_ptr<TLMClock> clockAfterMillis(std::int64_t millis) {
  auto now = TLMClock::snapshot();
  std::int64_t time;
  if (__builtin_add_overflow(now->timeMillis(), millis, &time)) {
    // The sum can only overflow in the direction of millis, so its sign picks the limit.
    time = millis > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  // Only the wall time moves; time zone, boot time and uptime stay those of the snapshot.
  return std::make_shared<TLMClock>(time, now->timezoneOffsetSeconds(), now->kernelBootTime(), now->uptime());
}

// "Retry-After" as seconds in decimal: an optional sign, digits with an optional fraction ("120",
// "1.5"), blanks around it allowed ("120 "); anything else (a date, an exponent, words) is no number.
// The wait in milliseconds saturates at the 64-bit range.
std::optional<std::int64_t> retryAfterMillis(std::string_view text) {
  const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // The sign is cut from number because std::from_chars accepts no leading plus; text keeps it for
  // the test of negative below.
  std::string_view number = text;
  if (!number.empty() && (number.front() == '+' || number.front() == '-')) number.remove_prefix(1);
  std::size_t digits = 0;
  std::size_t points = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && points == 0) {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  // Refuses an empty text, a lone sign and a lone point. It also guarantees that text.front()
  // below has a character to read.
  if (digits == 0) return std::nullopt;
  const bool negative = text.front() == '-';
  double seconds = 0;
  const auto parsed = std::from_chars(number.data(), number.data() + number.size(), seconds);
  // On this error from_chars leaves seconds unchanged, so the size is judged from the text. For a
  // tiny 0.00...01 the first character other than 0 is the point, 1 < 1 fails and the result is 0;
  // for a 1 followed by hundreds of zeros there is no point, 0 < npos holds and the result is
  // infinite.
  if (parsed.ec == std::errc::result_out_of_range) {
    // Beyond a double: a whole part other than zeros is too long a wait, anything else none at all.
    seconds = number.find_first_not_of('0') < number.find('.') ? HUGE_VAL : 0;
  } else if (parsed.ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  const double millis = (negative ? -seconds : seconds) * 1000.0;
  constexpr double kLimit = 9223372036854774784.0;  // the largest double below 2^63
  // Clamped before llround, whose result is unspecified outside the 64-bit range; an infinite wait
  // from above ends here too. In range, "1.5" gives 1500 and "-2" gives -2000, a time before now.
  if (millis >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (millis <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return std::llround(millis);
}

// The path is left out on purpose of the comparison: a redirect to another path on the same server
// still counts as the same origin and keeps the key.
bool sameOrigin(const platform::URL& a, const platform::URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

}  // namespace

// ---- Settings ----

TLMCUploadSettings TLMCUploadSettings::fromEnvironment() {
  TLMCUploadSettings settings;
  // An unset or empty variable leaves the default origins in place.
  if (const char* base = std::getenv(kOriginEnvironment); base && *base) {
    std::string origin = base;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    // Replaces the origin of the targets that already have one and adds none. With a base of "B/"
    // target 7 gets "B/7", to which TLMEndpoints then appends the target's path; the number lets
    // one server tell the targets apart.
    for (auto& [target, value] : settings.origins) value = origin + "/" + std::to_string(target);
  }
  return settings;
}

TLMCUploadSettings TLMCUploadSettings::current() {
  std::lock_guard lock(settingsMutex);
  // The environment is read on first use and then remembered, so later changes to it are not seen.
  // Callers get a copy and can use it without the lock.
  if (!currentSettings) currentSettings = fromEnvironment();
  return *currentSettings;
}

void TLMCUploadSettings::setCurrent(std::optional<TLMCUploadSettings> settings) {
  std::lock_guard lock(settingsMutex);
  // Passing nullopt clears the remembered settings, and the next current() reads the environment
  // again.
  currentSettings = std::move(settings);
}

// ---- Uploader ----

std::shared_ptr<TLMCUploader> TLMCUploader::sharedInstance() {
  static const auto shared =
      std::make_shared<TLMCUploader>(TLMRegistrar::sharedInstance(), TLMApplication::sharedApplication());
  return shared;
}

void TLMCUploader::registerForTargets() {
  static std::once_flag once;
  // However often this is called, the registration runs once. The four targets share one uploader
  // and therefore one operation queue, which is what lets an upload for one target cancel the
  // waiting ones for the others.
  std::call_once(once, [] {
    for (std::int64_t target : {TLMTargetCCT, TLMTargetFLL, TLMTargetCSH, TLMTargetINT}) {
      TLMRegistrar::sharedInstance()->registerUploader(sharedInstance(), target);
    }
  });
}

TLMCUploader::TLMCUploader(std::shared_ptr<TLMRegistrar> registrar, std::shared_ptr<TLMApplication> application)
    : registrar_(std::move(registrar)),
      application_(std::move(application)),
      uploadQueue_(platform::DispatchQueue::serial(kQueueLabel)),
      uploadOperationQueue_(platform::OperationQueue::create(kQueueLabel)) {
  // With one operation at a time, the completion block in uploadTarget can cancel the rest of a
  // pass before a second request goes out.
  uploadOperationQueue_->setMaxConcurrentOperationCount(1);
}

void TLMCUploader::uploadTarget(std::int64_t target, std::int64_t conditions) {
  auto storage = TLMStorageForTarget(*registrar_, target);
  const auto url = serverURLForTarget(target);
  if (!storage || !url) {
    TLMWriteConsoleLog(kTLMCodeUpload, 4, kNoStorage, target);
    return;
  }
  // The operation gets this uploader as a weak metadata provider, so an operation still running
  // does not keep it alive. weak_from_this requires that a shared_ptr owns the uploader.
  auto operation = std::make_shared<TLMCUploadOperation>(target, conditions, *url, uploadQueue_, storage,
                                                         weak_from_this(), application_);
  TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kOperationCreated, operation.get(), target);
  std::weak_ptr<TLMCUploader> weakSelf = weak_from_this();
  std::weak_ptr<TLMCUploadOperation> weakOperation = operation;
  // Set before the operation is queued, so it cannot finish without the block. The captures are
  // weak because the operation holds this block: a strong pointer to the operation would keep it
  // alive through itself.
  operation->setCompletionBlock([weakSelf, weakOperation] {
    auto self = weakSelf.lock();
    auto op = weakOperation.lock();
    if (!self || !op) {
      TLMWriteConsoleLog(kTLMCodeUpload, 4, kUploaderGone);
      return;
    }
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kOperationFinished, op.get(), op->uploadAttempted());
    // One request per pass over the targets: the rest of the pass waits for the next one.
    if (op->uploadAttempted()) self->uploadOperationQueue_->cancelAllOperations();
  });
  uploadOperationQueue_->addOperation(operation);
  TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kOperationScheduled, operation.get(),
                     static_cast<std::int64_t>(uploadOperationQueue_->operationCount()));
}

// Null means that no wait has been recorded for the target, which readyToUpload takes as leave to
// send.
std::shared_ptr<TLMClock> TLMCUploader::nextUploadTimeForTarget(std::int64_t target) {
  platform::MutexLock lock(mutex_);
  auto found = nextUploadTimeByTarget_.find(target);
  return found == nextUploadTimeByTarget_.end() ? nullptr : found->second;
}

void TLMCUploader::setNextUploadTime(std::shared_ptr<TLMClock> time, std::int64_t target) {
  platform::MutexLock lock(mutex_);
  // The latest answer replaces the earlier time even when the new one is sooner.
  nextUploadTimeByTarget_[target] = std::move(time);
}

std::optional<std::string> TLMCUploader::APIKeyForTarget(std::int64_t target) {
  // Three targets share the configured key. CCT is not among them, so its requests are built
  // without one.
  if (target == TLMTargetFLL || target == TLMTargetCSH || target == TLMTargetINT) {
    return TLMCUploadSettings::current().apiKey;
  }
  return std::nullopt;
}

std::optional<platform::URL> TLMCUploader::serverURLForTarget(std::int64_t target) {
  // A test URL takes the place of the endpoint for whatever target is asked for, including one
  // that has no endpoint of its own.
  if (auto test = testServerURL()) return test;
  const auto endpoints = TLMEndpoints(TLMCUploadSettings::current());
  const auto endpoint = endpoints.find(target);
  if (endpoint == endpoints.end()) return std::nullopt;
  return endpoint->second;
}

void TLMCUploader::setTestServerURL(std::optional<platform::URL> url) {
  std::lock_guard lock(settingsMutex);
  testURL = std::move(url);
}

std::optional<platform::URL> TLMCUploader::testServerURL() {
  std::lock_guard lock(settingsMutex);
  return testURL;
}

bool TLMCUploader::waitForUploadFinishedWithTimeout(double seconds) {
  const double step = 0.1;
  // Counts nominal steps, not measured time, and runs the main run loop meanwhile so that work
  // waiting on it can proceed. A timeout of 0.25 makes three passes, at 0, 0.1 and 0.2; one of 0
  // makes none and leaves just the check below.
  for (double waited = 0; waited < seconds; waited += step) {
    if (uploadOperationQueue_->operationCount() == 0) return true;
    platform::RunLoop::main().runUntil([this] { return uploadOperationQueue_->operationCount() == 0; }, step);
  }
  // Catches a queue that emptied during the last step, which the loop no longer looks at.
  if (uploadOperationQueue_->operationCount() == 0) return true;
  TLMWriteConsoleLog(kTLMCodeUpload, 4, kWaitTimedOut, static_cast<std::int64_t>(uploadOperationQueue_->operationCount()));
  return false;
}

// ---- Operation ----

// Rebuilds redirected requests; holds what the redirected request carried.
class TLMCUploadOperation::SessionDelegate final : public platform::URLSessionDelegate {
 public:
  SessionDelegate(platform::URL uploadURL, std::int64_t target, platform::Data body, std::optional<std::string> key)
      : uploadURL_(std::move(uploadURL)), target_(target), body_(std::move(body)), key_(std::move(key)) {}
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse& response,
                                  platform::URLRequest newRequest,
                                  std::function<void(std::optional<platform::URLRequest>)> completion) override {
    // HTTP clients commonly turn a POST into a GET without a body on these two codes, so the
    // request is built anew from the body held here. Other redirects go on as proposed.
    if (response.statusCode() == 301 || response.statusCode() == 302) {
      completion(redirectedRequest(uploadURL_, target_, newRequest, body_, key_));
      return;
    }
    completion(std::move(newRequest));
  }

 private:
  platform::URL uploadURL_;
  std::int64_t target_;
  platform::Data body_;
  std::optional<std::string> key_;
};

TLMCUploadOperation::TLMCUploadOperation(std::int64_t target, std::int64_t conditions, platform::URL uploadURL,
                                         std::shared_ptr<platform::DispatchQueue> queue,
                                         std::shared_ptr<TLMFlatFileStorage> storage,
                                         std::weak_ptr<TLMCUploadMetadataProvider> metadataProvider,
                                         std::shared_ptr<TLMApplication> application)
    : target_(target),
      conditions_(conditions),
      uploadURL_(std::move(uploadURL)),
      queue_(std::move(queue)),
      storage_(std::move(storage)),
      metadataProvider_(std::move(metadataProvider)),
      application_(std::move(application)) {}

TLMStorageEventSelector TLMCUploadOperation::eventSelectorTarget(std::int64_t target, std::int64_t conditions) {
  // High priority wins over the network bits: the selector is made from the target alone, with no
  // tier list from here.
  if (conditions & TLMUploadConditionHighPriority) return TLMStorageEventSelector::eventSelectorForTarget(target);
  std::set<std::int64_t> tiers;
  if (conditions & TLMUploadConditionWifiData) {
    tiers.insert({TLMEventQoSFast, TLMEventQoSWifiOnly, TLMEventQoSDefault, TLMEventQoSTelemetry, TLMEventQoSUnknown});
  }
  // On mobile data alone just the fast and default tiers go out; Wi-Fi-only, telemetry and unknown
  // ones wait for Wi-Fi. If both bits are set, the result is the union, which equals the five
  // Wi-Fi tiers.
  if (conditions & TLMUploadConditionMobileData) tiers.insert({TLMEventQoSFast, TLMEventQoSDefault});
  return {target, std::nullopt, std::nullopt, tiers};
}

std::optional<platform::URLRequest> TLMCUploadOperation::redirectedRequest(
    const platform::URL& uploadURL, std::int64_t target, const platform::URLRequest& newRequest,
    const platform::Data& body, const std::optional<std::string>& apiKey) {
  if (!newRequest.URL()) return std::nullopt;
  const platform::URL& url = *newRequest.URL();
  // The key only ever goes to the origin it was configured for.
  if (sameOrigin(url, uploadURL)) return TLMCConstructRequest(url, target, body, apiKey);
  // Another origin gets the request in the form for CCT, the registered target for which
  // APIKeyForTarget has no key.
  return TLMCConstructRequest(url, TLMTargetCCT, body, std::nullopt);
}

void TLMCUploadOperation::main() {
  TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kOperationStarted, this);
  // The queued steps below capture this strong pointer, which keeps the operation alive until its
  // last callback has run.
  auto self = std::static_pointer_cast<TLMCUploadOperation>(shared_from_this());
  std::weak_ptr<TLMCUploadOperation> weakSelf = self;
  if (application_) {
    // Runs when the system's background time is up. It takes the session and the identifier under
    // the lock and clears the identifier, so that either this handler or finishUpload ends the
    // task, not both; the calls themselves are made after the lock is released.
    const auto task = application_->beginBackgroundTask(kBackgroundTaskName, [weakSelf] {
      auto op = weakSelf.lock();
      if (!op) return;
      std::shared_ptr<platform::URLSession> session;
      platform::BackgroundTaskIdentifier id{};
      {
        platform::MutexLock lock(op->mutex_);
        session = op->session_;
        id = op->backgroundTask_;
        op->backgroundTask_ = {};
      }
      if (session) session->invalidateAndCancel();
      if (id && op->application_) op->application_->endBackgroundTask(id);
    });
    // Stored before the work is queued below, so that finishUpload finds the identifier and can
    // end the task.
    platform::MutexLock lock(mutex_);
    backgroundTask_ = task;
  }
  queue_->async([self] {
    if (!self->readyToUpload()) {
      self->finishUpload();
      return;
    }
    // Batches left over from an earlier run are removed first, with the same false that send
    // passes when events are to be kept, so their events can go into the new batch.
    self->storage_->removeAllBatchesForTarget(self->target_, false)
        ->observe(
            self->queue_, [self](const platform::Value&) {
              self->storage_->hasEventsForTarget(self->target_, [self](bool has) {
                // The storage may answer on another thread; going back to queue_ keeps the steps
                // of the upload in order on one serial queue.
                self->queue_->async([self, has] {
                  // Cancellation is looked at again after each storage answer, since it may arrive
                  // while the operation is waiting for one.
                  if (!has || self->isCancelled()) {
                    self->finishUpload();
                    return;
                  }
                  const auto selector = eventSelectorTarget(self->target_, self->conditions_);
                  const platform::Date expiration{platform::Clock::current()->now() + kBatchLifeSeconds};
                  self->storage_->batchWithEventSelector(
                      selector, expiration,
                      [self](std::optional<std::int64_t> batchID, std::optional<std::vector<std::shared_ptr<TLMEvent>>> events) {
                        self->queue_->async([self, batchID, events] {
                          // A batch made just before a cancellation is left in the storage. The
                          // next operation for this target that is ready to upload clears it in
                          // its first step.
                          if (self->isCancelled() || !batchID || !events || events->empty()) {
                            self->finishUpload();
                            return;
                          }
                          // Set before the request is built, so a send that fails counts as an
                          // attempt too and the uploader still cancels the rest of the pass.
                          self->uploadAttempted_ = true;
                          self->send(*batchID, *events);
                        });
                      });
                });
              });
            },
            [self](const platform::Error&) { self->finishUpload(); });
  });
}

bool TLMCUploadOperation::readyToUpload() {
  bool ready;
  // The order decides: with both the no-network and the high-priority bit set the answer is no,
  // while high priority alone skips the wait the server asked for.
  if (conditions_ & TLMUploadConditionNoNetwork) {
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kNoNetwork);
    ready = false;
  } else if (conditions_ & TLMUploadConditionHighPriority) {
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kHighPriority);
    ready = true;
  } else {
    auto provider = metadataProvider_.lock();
    auto next = provider ? provider->nextUploadTimeForTarget(target_) : nullptr;
    // Ready when no time is recorded, when the uploader is gone, or when the present is strictly
    // after the recorded time.
    ready = !next || TLMClock::snapshot()->isAfter(*next);
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, ready ? kWaitOver : kMustWait, target_);
  }
  if (!ready) {
    // The error is built for its log text only; the caller just gets false.
    platform::Dictionary info;
    info.set(platform::NSLocalizedFailureReasonErrorKey, platform::Value(platform::format(kNotReadyReason, target_, conditions_)));
    const platform::Error error(kNotReadyDomain, -1, std::move(info));
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, "%@", error.description());
  }
  return ready;
}

void TLMCUploadOperation::send(std::int64_t batchID, const TLMCEvents& events) {
  const platform::Data encoded = TLMCConstructRequestProtoWithEvents(events);
  const auto zipped = TLMCCompressionHelper::gzippedData(encoded);
  // Compression is used only when it pays: a 40-byte message that grows to 58 bytes under gzip is
  // sent as it is.
  const platform::Data body = zipped && zipped->size() < encoded.size() ? *zipped : encoded;
  auto provider = metadataProvider_.lock();
  const auto key = provider ? provider->APIKeyForTarget(target_) : std::nullopt;
  auto request = TLMCConstructRequest(uploadURL_, target_, body, key);
  auto self = std::static_pointer_cast<TLMCUploadOperation>(shared_from_this());
  if (!request) {
    // No request could be built. The batch is dissolved but its events stay for a later upload.
    storage_->removeBatchWithID(batchID, false, [self] { self->finishUpload(); });
    return;
  }
  const auto settings = TLMCUploadSettings::current();
  request->setDeadlineInterval(settings.deadline);
  request->setMaximumResponseLength(settings.answerLimit);
  TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kRequestCreated, static_cast<std::int64_t>(events.size()), batchID,
                     target_, uploadURL_.absoluteString());

  auto delegate = std::make_shared<SessionDelegate>(uploadURL_, target_, body, key);
  auto session = platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  {
    // Published before the request starts, so that the expiration handler in main, which may run
    // on another thread, can cancel the transfer.
    platform::MutexLock lock(mutex_);
    session_ = session;
  }
  // Both handlers capture the session, which keeps it alive past the end of send and lets either
  // outcome invalidate it.
  utl_dataTaskPromiseWithRequest(session, std::move(*request))
      ->observe(
          queue_,
          [self, batchID, session](const platform::Value& value) {
            session->finishTasksAndInvalidate();
            auto answer = value.objectAs<UTLURLSessionDataResponse>();
            // Without an HTTP answer there is nothing to judge: the events are kept and the
            // recorded wait stays as it was.
            if (!answer || !answer->HTTPResponse()) {
              self->storage_->removeBatchWithID(batchID, false, [self] { self->finishUpload(); });
              return;
            }
            // Comes before the status is judged, so successes, rejections and server errors alike
            // set the next upload time.
            self->updateNextUploadTime(*answer->HTTPResponse(), answer->HTTPBody());
            const int status = answer->HTTPResponse()->statusCode();
            // Too many requests and server errors are taken as passing: the batch goes but the
            // events stay for another try.
            if (status == 429 || (status >= 500 && status <= 599)) {
              self->storage_->removeBatchWithID(batchID, false, [self] { self->finishUpload(); });
              return;
            }
            // The status picks just the message here. A 200 and a 404 both lead to the removal
            // below, where true deletes the events with the batch, so that a rejected batch is not
            // sent again and again.
            TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, status >= 200 && status <= 300 ? kDelivered : kRejected,
                               batchID);
            self->storage_->removeBatchWithID(batchID, true, [self] { self->finishUpload(); });
          },
          [self, batchID, session](const platform::Error&) {
            // A failed transfer keeps the events and records no new wait, so an earlier recorded
            // time still holds.
            session->finishTasksAndInvalidate();
            self->storage_->removeBatchWithID(batchID, false, [self] { self->finishUpload(); });
          });
}

// Picks the wait from the first source that has one: the response body, then the Retry-After
// header, then the default. A new time is therefore recorded for each HTTP answer as long as the
// uploader exists.
void TLMCUploadOperation::updateNextUploadTime(const platform::HTTPURLResponse& response,
                                               const std::optional<platform::Data>& body) {
  std::shared_ptr<TLMClock> next;
  if (body && !body->empty()) {
    platform::Error error;
    tlmc_UploadResponse decoded = TLMCParseUploadResponse(*body, &error);
    if (error.isSet()) TLMWriteConsoleLog(kTLMCodeUpload, 4, kDecodingError, error.description());
    // Tests whether the field was present, not its value: a wait of 0 makes next the current time,
    // and the header is not read.
    if (decoded.has_next_request_wait_millis) {
      TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kServerWait, decoded.next_request_wait_millis);
      next = clockAfterMillis(decoded.next_request_wait_millis);
    }
    TLMCRelease(decoded);
  }
  if (!next) {
    if (auto retry = response.valueForHTTPHeaderField(kRetryAfterHeader); retry && !retry->empty()) {
      // "120" gives 120000 milliseconds. A date or other text yields no number and leaves next
      // null, so the default below applies.
      if (auto millis = retryAfterMillis(*retry)) next = clockAfterMillis(*millis);
    }
  }
  if (!next) {
    TLMWriteConsoleLog(kTLMCodeUpload, kTLMTraceLevel, kDefaultWait);
    next = clockAfterMillis(kDefaultWaitMillis);
  }
  if (auto provider = metadataProvider_.lock()) provider->setNextUploadTime(next, target_);
}

// Reached from many paths, but only the first call has an effect. The identifier is taken and the
// session dropped under the lock, so an expiration handler running later finds nothing to cancel
// or end.
void TLMCUploadOperation::finishUpload() {
  platform::BackgroundTaskIdentifier task{};
  {
    platform::MutexLock lock(mutex_);
    if (finishedUpload_) return;
    finishedUpload_ = true;
    task = backgroundTask_;
    backgroundTask_ = {};
    session_.reset();
  }
  if (task && application_) application_->endBackgroundTask(task);
  // Comes last and outside the lock: it completes the operation, after which the uploader's
  // completion block can run and the queue can move on.
  finish();
}

}  // namespace services
