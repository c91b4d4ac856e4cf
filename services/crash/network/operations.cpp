/*
 * Provides asynchronous operations that end by reporting an optional error, the default headers
 * for network requests, and a compound that runs several operations and reports one combined
 * result. The compound wraps each sub-operation's completion to count successes and collect
 * errors, and after each one ends it checks whether all have reported. Its counts, errors and
 * finished flag are touched on one serial counting queue, which stands in for a lock. The
 * developer token and request deadline are process-wide settings behind a mutex and are read as
 * each request is built.
 */
#include "services/crash/network/operations.h"

#include <mutex>

#include "platform/foundation/format.h"
#include "platform/system/device.h"
#include "services/core/app/logger.h"
#include "services/crash/capture/context.h"
#include "services/crash/console/console.h"
#include "services/crash/reports/data_collection.h"

namespace crash {
namespace {

constexpr const char* kInvalidToken = "Skipping network operation with invalid data collection token";
constexpr const char* kCancelledFormat = "%@ cancelled";
constexpr const char* kUserAgentFormat = "%@/%@";

std::mutex settingsMutex;
std::string developerTokenSetting;  // guarded by settingsMutex; empty: the default
double requestDeadlineSetting = kCRSNetworkRequestDeadline;  // guarded by settingsMutex

}  // namespace

void CRSBaseAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  platform::MutexLock lock(lock_);
  asyncCompletion_ = std::move(completion);
}

// Hands out a copy, so finishWithError calls the completion without holding lock_, and the
// completion may itself use the setter.
CRSBaseAsyncOperation::AsyncCompletion CRSBaseAsyncOperation::asyncCompletion() const {
  platform::MutexLock lock(lock_);
  return asyncCompletion_;
}

// The completion runs before the operation is marked done. The compound depends on this order: a
// result must be counted before the check that follows the end of the operation.
void CRSBaseAsyncOperation::finishWithError(std::optional<platform::Error> error) {
  if (auto completion = asyncCompletion()) completion(std::move(error));
  markDone();
}

// On true the operation is already marked done and the caller should just return. The completion
// is not called on this path.
bool CRSBaseAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

// ---- network operation ----

void CRSNetworkOperation::setDeveloperToken(std::string token) {
  std::lock_guard lock(settingsMutex);
  developerTokenSetting = std::move(token);
}

std::string CRSNetworkOperation::developerToken() {
  std::lock_guard lock(settingsMutex);
  // An empty setting brings the default back. The result is a copy, so it stays valid after the
  // lock is released.
  return developerTokenSetting.empty() ? std::string(kCRSDefaultDeveloperToken) : developerTokenSetting;
}

void CRSNetworkOperation::setRequestDeadline(double seconds) {
  std::lock_guard lock(settingsMutex);
  // Zero, negative and NaN values all fail the comparison and restore the default deadline.
  requestDeadlineSetting = seconds > 0 ? seconds : kCRSNetworkRequestDeadline;
}

double CRSNetworkOperation::requestDeadline() {
  std::lock_guard lock(settingsMutex);
  return requestDeadlineSetting;
}

CRSNetworkOperation::CRSNetworkOperation(std::string zuderuAppID) : zuderuAppID_(std::move(zuderuAppID)) {}

// With a missing or invalid token the operation is not started, and the log line is the only sign
// of it: no completion is called from here.
void CRSNetworkOperation::startWithToken(const std::shared_ptr<CRSDataCollectionToken>& token) {
  if (!token || !token->isValid()) {
    CRSLogErrorMessage(kInvalidToken);
    return;
  }
  start();
}

std::string CRSNetworkOperation::userAgentString() {
  return platform::format(kUserAgentFormat, std::string(CRSApplicationSDKIdentifier()), std::string(services::kDZSDKVersion));
}

std::string CRSNetworkOperation::localeIdentifier() { return platform::DeviceInfo::current().localeIdentifier; }

platform::URLRequest CRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const platform::URL& url) const {
  return mutableRequestWithDefaultHTTPHeadersForURL(url, kCRSNetworkRequestTimeout);
}

platform::URLRequest CRSNetworkOperation::mutableRequestWithDefaultHTTPHeadersForURL(const platform::URL& url,
                                                                                    double timeout) const {
  platform::URLRequest request(url, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  // Read for each request, so a changed deadline affects only requests built afterwards. It is set
  // apart from the timeout passed in above.
  request.setDeadlineInterval(requestDeadline());
  // Read once, so both language headers carry the same locale.
  const std::string locale = localeIdentifier();
  request.setValue(userAgentString(), "User-Agent");
  // When a request also sets Accept, the response handler compares the charset of the answer with
  // this value.
  request.setValue(std::string("utf-8"), "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(developerToken(), "X-Vadizeridar-Developer-Token");
  // Has to name the same field as the line above, or the token would go out in a header not marked
  // as a credential.
  request.markCredentialHeaderField("X-Vadizeridar-Developer-Token");
  request.setValue(std::string(CRSApplicationSDKIdentifier()), "X-Vadizeridar-API-Client-Id");
  request.setValue(std::string(services::kDZSDKVersion), "X-Vadizeridar-API-Client-Display-Version");
  request.setValue(zuderuAppID_, "X-Vadizeridar-Zuderu-App-Id");
  return request;
}

// ---- compound operation ----

CRSCompoundOperation::CRSCompoundOperation()
    : compoundQueue_(platform::OperationQueue::create()),
      countingQueue_(platform::DispatchQueue::serial(kCRSCompoundOperationCountingQueue)) {}

// Belongs before the start: the size of this list is the total that attemptCompletion waits for,
// and it is read without a lock.
void CRSCompoundOperation::setOperations(std::vector<std::shared_ptr<CRSBaseAsyncOperation>> operations) {
  operations_ = std::move(operations);
}

// Puts the counting around the operation's own completion, which is kept and still called. The
// compound must be owned by a shared_ptr. It is captured weakly because it owns the operations
// that hold these callbacks, and a strong capture would form a cycle.
void CRSCompoundOperation::wrap(const std::shared_ptr<CRSBaseAsyncOperation>& operation) {
  std::weak_ptr<CRSCompoundOperation> weak = std::static_pointer_cast<CRSCompoundOperation>(shared_from_this());
  auto own = operation->asyncCompletion();
  operation->setAsyncCompletion([weak, own](std::optional<platform::Error> error) {
    auto self = weak.lock();
    if (!self) return;
    // Waits for the count to land, so the check queued by the completion block below sees it. The
    // operation's own completion runs on this serial queue as well and must not sync onto it,
    // which would deadlock.
    self->countingQueue_->sync([&] {
      if (own) own(error);
      if (error) {
        self->errors_.push_back(*error);
      } else {
        ++self->completedOperations_;
      }
    });
  });
  operation->setCompletionBlock([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->countingQueue_->async([self] { self->attemptCompletion(); });
  });
}

void CRSCompoundOperation::main() {
  for (const auto& operation : operations_) {
    // Wrapped before it is queued, since the operation may start and finish as soon as it is
    // added.
    wrap(operation);
    compoundQueue_->addOperation(operation);
  }
}

// Runs on the counting queue. Several checks can be queued for one compound, and finished_ lets
// only the first that ends it report a result.
void CRSCompoundOperation::attemptCompletion() {
  if (finished_) return;
  // Tested before the counts, so a cancelled compound reports cancellation even if all its
  // operations have reported.
  if (isCancelled()) {
    finished_ = true;
    platform::Dictionary info;
    info.set(platform::NSLocalizedDescriptionKey, platform::Value(platform::format(kCancelledFormat, name_)));
    finishWithError(platform::Error(kCRSCompoundOperationErrorDomain, kCRSCompoundOperationErrorCodeCancelled, info));
    setAsyncCompletion(nullptr);
    return;
  }
  // With three operations, two successes and one error add up to 3 and the compound ends; one
  // success and one error leave it waiting. A failure does not stop the others.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  finished_ = true;
  if (errors_.empty()) {
    finishWithError(std::nullopt);
    return;
  }
  platform::Array underlying;
  // The errors are in the order they arrived, not the order of the operations.
  for (const auto& error : errors_) underlying.push_back(platform::Value(error));
  platform::Dictionary info;
  info.set(kCRSCompoundOperationErrorUserInfoKeyUnderlyingErrors, platform::Value(underlying));
  finishWithError(platform::Error(kCRSCompoundOperationErrorDomain, kCRSCompoundOperationErrorCodeSuboperationFailed, info));
}

void CRSCompoundOperation::cancelCompound() {
  // Marked first, so a sub-operation finishing at once already sees the compound cancelled.
  cancel();
  if (compoundQueue_->operationCount() == 0) {
    for (const auto& operation : operations_) {
      // Cancelled before being queued, so the queue receives operations already marked as
      // cancelled. Their completion blocks then lead to attemptCompletion, which ends the
      // compound.
      operation->cancel();
      wrap(operation);
      compoundQueue_->addOperation(operation);
    }
  } else {
    compoundQueue_->cancelAllOperations();
    auto self = std::static_pointer_cast<CRSCompoundOperation>(shared_from_this());
    // Queues a check right away, so the compound reports its cancellation without waiting for
    // running sub-operations to stop. The strong capture keeps it alive until then.
    countingQueue_->async([self] { self->attemptCompletion(); });
  }
}

}  // namespace crash
