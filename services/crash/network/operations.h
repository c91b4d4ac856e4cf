// Queue operations around asynchronous work: `CRSBaseAsyncOperation` stays executing after `main`
// returns until `finishWithError` (or `markDone`); `CRSNetworkOperation` adds the reporter's default
// request; `CRSCompoundOperation` runs sub-operations on its own queue and finishes once, when all of
// them have reported (or when it is cancelled). An operation passes ready → executing → finished once;
// a cancelled operation that is started goes straight to finished. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/operation_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/net/url_request.h"

namespace crash {

class CRSDataCollectionToken;

class CRSBaseAsyncOperation : public platform::Operation {
 public:
  using AsyncCompletion = std::function<void(std::optional<platform::Error>)>;

  bool isAsynchronous() const override { return true; }
  void setAsyncCompletion(AsyncCompletion completion);
  AsyncCompletion asyncCompletion() const;
  // Runs the completion (when set) with the error, then marks the operation done.
  void finishWithError(std::optional<platform::Error> error);
  void markDone() { finish(); }
  // Whether the operation was cancelled; a cancelled one is marked done here.
  bool checkForCancellation();

 private:
  mutable platform::Mutex lock_;
  AsyncCompletion asyncCompletion_ PL_GUARDED_BY(lock_);
};

// The same without finishWithError.
class CRSAsyncOperation : public platform::Operation {
 public:
  bool isAsynchronous() const override { return true; }
  void markDone() { finish(); }
};

inline constexpr const char* kCRSDefaultDeveloperToken = "3c9e1a7f0b5d2e84c6f1a09b7d3e5c2f8a4b6d10";
inline constexpr double kCRSNetworkRequestTimeout = 10;
inline constexpr double kCRSNetworkRequestDeadline = 60;

class CRSNetworkOperation : public CRSBaseAsyncOperation {
 public:
  // The developer token sent with every request (a setting; never logged). Empty restores the default.
  static void setDeveloperToken(std::string token);
  static std::string developerToken();
  // The overall deadline of every request (a setting, 60 s by default).
  static void setRequestDeadline(double seconds);
  static double requestDeadline();

  explicit CRSNetworkOperation(std::string zuderuAppID);

  // Refuses to start without a valid token (error line); otherwise starts.
  void startWithToken(const std::shared_ptr<CRSDataCollectionToken>& token);
  platform::URLRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const platform::URL& url) const;
  platform::URLRequest mutableRequestWithDefaultHTTPHeadersForURL(const platform::URL& url, double timeout) const;
  static std::string userAgentString();
  static std::string localeIdentifier();
  const std::string& zuderuAppID() const { return zuderuAppID_; }

 private:
  std::string zuderuAppID_;
};

inline constexpr const char* kCRSCompoundOperationErrorDomain = "com.zuderu.didezidi.vadizeridar.CRSCompoundOperation.error";
inline constexpr std::int64_t kCRSCompoundOperationErrorCodeCancelled = 4294967294;  // 2^32 - 2
inline constexpr std::int64_t kCRSCompoundOperationErrorCodeSuboperationFailed = 4294967293;  // 2^32 - 3
inline constexpr const char* kCRSCompoundOperationErrorUserInfoKeyUnderlyingErrors =
    "com.zuderu.didezidi.vadizeridar.CRSCompoundOperation.error.user-info-key.underlying-errors";
inline constexpr const char* kCRSCompoundOperationCountingQueue =
    "com.zuderu.didezidi.vadizeridar.CRSCompoundOperation.dispatch-queue.counting-queue";

class CRSCompoundOperation : public CRSBaseAsyncOperation {
 public:
  CRSCompoundOperation();
  void setOperations(std::vector<std::shared_ptr<CRSBaseAsyncOperation>> operations);
  void setName(std::string name) { name_ = std::move(name); }
  void cancelCompound();

 protected:
  void main() override;

 private:
  void wrap(const std::shared_ptr<CRSBaseAsyncOperation>& operation);
  void attemptCompletion();

  std::string name_ = "CRSCompoundOperation";
  std::vector<std::shared_ptr<CRSBaseAsyncOperation>> operations_;
  std::shared_ptr<platform::OperationQueue> compoundQueue_;
  std::shared_ptr<platform::DispatchQueue> countingQueue_;
  // Touched only on the counting queue.
  std::size_t completedOperations_ = 0;
  std::vector<platform::Error> errors_;
  bool finished_ = false;
};

}  // namespace crash
