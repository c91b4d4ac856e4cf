// The crash reporter's own HTTP layer (used by the settings download): a client over the platform URL
// session that retries with back-off (`CRSBaseNetworkClient`), a classifier that turns a finished
// request into success, retry or a typed error in the "CRSNetworkError" domain
// (`CRSNetworkResponseHandler`), queue operations around asynchronous work (operations.h) and a
// multipart form encoder (multipart.h).
//
// Completions run on the session's delegate queue (a private serial queue when none is given);
// retries are scheduled on the injected clock and started from the default-priority global queue.
// Every failure reaches the completion as an error; nothing is thrown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"

namespace crash {

inline constexpr const char* kCRSNetworkErrorDomain = "CRSNetworkError";
enum CRSNetworkErrorCode : std::int64_t {
  CRSNetworkErrorRetryable = -1,
  CRSNetworkErrorNoTask = -3,
  CRSNetworkErrorInvalidResponse = -4,
  CRSNetworkErrorClientError = -5,
  CRSNetworkErrorRetryLimit = -6,
};
inline constexpr const char* kCRSNetworkErrorTypeKey = "type";
inline constexpr const char* kCRSNetworkErrorStatusCodeKey = "status_code";
inline constexpr const char* kCRSNetworkErrorRequestIdKey = "request_id";
inline constexpr const char* kCRSNetworkErrorContentTypeKey = "content_type";
inline constexpr const char* kCRSNetworkErrorRetryLimitKey = "retryLimit";

enum CRSNetworkClientResponseType : int {
  CRSNetworkClientResponseSuccess = 0,
  CRSNetworkClientResponseInvalid = 1,
  CRSNetworkClientResponseFailure = 2,
  CRSNetworkClientResponseRetry = 3,
  CRSNetworkClientResponseBackOff = 4,
};

inline constexpr std::uint32_t kCRSNetworkDefaultRetryLimit = 10;
inline constexpr double kCRSNetworkInitialBackOff = 2;
inline constexpr double kCRSNetworkMaximumBackOff = 3600;

class CRSNetworkResponseHandler {
 public:
  using Block = std::function<void(bool retry, std::optional<platform::Error> error)>;

  static void handleCompletedResponse(const std::optional<platform::HTTPURLResponse>& response,
                                      const platform::URLRequest& request,
                                      const std::optional<platform::Error>& error, const Block& block);
  // (class, status); status 0 without an HTTP answer.
  static void clientResponseType(const std::optional<platform::HTTPURLResponse>& response,
                                 const std::function<void(CRSNetworkClientResponseType, int)>& handler);
  static bool contentTypeForResponse(const platform::HTTPURLResponse& response, const platform::URLRequest& request);
  static bool retryableURLError(const platform::Error& error);
  // "Retry-After" in seconds; nullopt when absent or not a finite number.
  static std::optional<double> retryValueForResponse(const std::optional<platform::HTTPURLResponse>& response);
  static std::optional<std::string> headerForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                      const std::string& key);
  static std::string requestIdForResponse(const std::optional<platform::HTTPURLResponse>& response);
  // "type" = the class; code -5 for class 2, -1 for classes 3 and 4, else -4 (class 1, and class 0
  // when the content type does not match the request).
  static platform::Error errorForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                          CRSNetworkClientResponseType type, int status);
  static platform::Error errorForCode(std::int64_t code, platform::Dictionary userInfo);
  // The background-task cancel reason of a cancelled URL error (code -999); else -1.
  static std::int64_t cancelReasonFromURLError(const platform::Error& error);
};

class CRSBaseNetworkClient : public std::enable_shared_from_this<CRSBaseNetworkClient> {
 public:
  using DataCompletion = std::function<void(std::optional<platform::Data>, std::optional<platform::HTTPURLResponse>,
                                            std::optional<platform::Error>)>;
  using DownloadCompletion = std::function<void(std::optional<platform::URL>, std::optional<platform::HTTPURLResponse>,
                                                std::optional<platform::Error>)>;

  // Null when no session results. A null clock reads the current clock.
  static std::shared_ptr<CRSBaseNetworkClient> create(std::shared_ptr<platform::DispatchQueue> queue = nullptr,
                                                      platform::URLSessionConfiguration configuration =
                                                          platform::URLSessionConfiguration::defaultSessionConfiguration(),
                                                      std::shared_ptr<platform::Clock> clock = nullptr);
  ~CRSBaseNetworkClient();

  void startDataTask(const platform::URLRequest& request, std::uint32_t retryLimit, std::uint32_t tries,
                     DataCompletion completion);
  void startDataTask(const platform::URLRequest& request, std::uint32_t retryLimit, DataCompletion completion) {
    startDataTask(request, retryLimit, 0, std::move(completion));
  }
  void startDataTask(const platform::URLRequest& request, DataCompletion completion) {
    startDataTask(request, kCRSNetworkDefaultRetryLimit, 0, std::move(completion));
  }
  void startDownloadTask(const platform::URLRequest& request, std::uint32_t retryLimit, std::uint32_t tries,
                         DownloadCompletion completion);
  void startDownloadTask(const platform::URLRequest& request, std::uint32_t retryLimit, DownloadCompletion completion) {
    startDownloadTask(request, retryLimit, 0, std::move(completion));
  }
  void startDownloadTask(const platform::URLRequest& request, DownloadCompletion completion) {
    startDownloadTask(request, kCRSNetworkDefaultRetryLimit, 0, std::move(completion));
  }
  void invalidateAndCancel();

  // The base delay before the jitter: initial × 2^(count − 1), at most an hour (count = tries, at least
  // 1; initial = "Retry-After" when present and at least 2, else 2). Deliberately not initial to the
  // power count: that grows with the server's own wait, so a "Retry-After" of 120 and three tries would
  // wait 120³ s (twenty days); doubling from the server's wait, capped, keeps every retry within an hour.
  static double baseDelayForResponse(const std::optional<platform::HTTPURLResponse>& response, std::uint32_t tries);
  static double computeDelayForResponse(const std::optional<platform::HTTPURLResponse>& response, std::uint32_t tries);
  void runAfterRetryValueFromResponse(const std::optional<platform::HTTPURLResponse>& response, std::uint32_t attempts,
                                      std::function<void()> block);
  void runAfterRetryValueFromResponse(const std::optional<platform::HTTPURLResponse>& response, std::uint32_t attempts,
                                      std::shared_ptr<platform::DispatchQueue> queue, std::function<void()> block);
  // Uniform in [0.9, 1.1) (single-precision bounds) from the process's 48-bit generator.
  static double generateRandomJitter();
  static double randomDoubleWithMin(double min, double max);

  const std::shared_ptr<platform::URLSession>& session() const { return session_; }

 private:
  CRSBaseNetworkClient() = default;
  platform::Error retryLimitError(const platform::URLRequest& request, std::uint32_t retryLimit) const;

  std::shared_ptr<platform::URLSession> session_;
  std::shared_ptr<platform::Clock> clock_;
};

}  // namespace crash
