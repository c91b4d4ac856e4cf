/*
 * Runs HTTP data and download requests, judges the outcome of each finished one and repeats those
 * worth repeating after a growing, jittered wait. A finished task goes through
 * handleCompletedResponse, which looks at the transport error first, then at the status and
 * content type, and answers with a retry flag and an error. The task's handler then calls the
 * completion or, while the limit is not reached, schedules the same request again through the
 * clock. The attempt number travels in the captured arguments, not in the client, so requests
 * share no counter; the session and clock are set once in create().
 */
#include "services/crash/network/network_client.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/net/url_error.h"

namespace crash {
namespace {

constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kRequestIdHeader = "X-Request-Id";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kAcceptHeader = "Accept";
constexpr const char* kAcceptCharsetHeader = "Accept-Charset";
constexpr std::string_view kCharsetSeparator = "; charset=";
constexpr std::int64_t kURLErrorCancelled = -999;

// URL errors that another attempt cannot mend.
constexpr std::int64_t kNotRetriedURLErrors[] = {-1000, -1002, -1007, -1010, -1012, -1013, -1022, -995,
                                                 -1100, -1101, -1103, -1200, -1201, -1202, -1203, -1204,
                                                 -1205, -1206};

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// keep bytes above 127 from reaching tolower as negative values, which is undefined.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool contains(std::initializer_list<int> list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// ---- response handler ----

void CRSNetworkResponseHandler::handleCompletedResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                        const platform::URLRequest& request,
                                                        const std::optional<platform::Error>& error,
                                                        const Block& block) {
  // A transport error wins over any response that came with it: the status is not looked at and
  // the error is passed on unchanged, without the status_code or request_id details.
  if (error) {
    block(retryableURLError(*error), error);
    return;
  }
  // The handler runs before clientResponseType returns, so capturing by reference is enough here,
  // and the callers that capture their own locals by reference rely on the same.
  clientResponseType(response, [&](CRSNetworkClientResponseType type, int status) {
    switch (type) {
      case CRSNetworkClientResponseSuccess:
        // A mismatched content type keeps the success class in "type"; its code is the invalid one.
        if (response && contentTypeForResponse(*response, request)) {
          // The one path that reports no error at all.
          block(false, std::nullopt);
        } else {
          block(false, errorForResponse(response, type, status));
        }
        return;
      case CRSNetworkClientResponseInvalid:
        block(false, errorForResponse(response, type, status));
        return;
      case CRSNetworkClientResponseFailure:
        block(false, errorForResponse(response, type, status));
        return;
      case CRSNetworkClientResponseRetry:
      case CRSNetworkClientResponseBackOff:
        // Both classes are retried with the same wait; they differ only in the "type" stored in
        // the error, 3 or 4.
        block(true, errorForResponse(response, type, status));
        return;
    }
  });
}

// Sorts by status in a fixed order, and whatever no test claims is invalid. For example 304 counts
// as success, 503 is a retry, 429 a back-off, and 302 falls through to invalid, which is not
// retried.
void CRSNetworkResponseHandler::clientResponseType(
    const std::optional<platform::HTTPURLResponse>& response,
    const std::function<void(CRSNetworkClientResponseType, int)>& handler) {
  if (!response) {
    handler(CRSNetworkClientResponseInvalid, 0);
    return;
  }
  const int status = response->statusCode();
  if (contains({200, 201, 202, 204, 304}, status)) {
    handler(CRSNetworkClientResponseSuccess, status);
  } else if (contains({400, 401, 403, 404, 406, 410, 411, 413, 419, 422, 431}, status)) {
    handler(CRSNetworkClientResponseFailure, status);
  } else if (status == 408 || (status >= 500 && status <= 599)) {
    handler(CRSNetworkClientResponseRetry, status);
  } else if (status == 420 || status == 429) {
    handler(CRSNetworkClientResponseBackOff, status);
  } else {
    handler(CRSNetworkClientResponseInvalid, status);
  }
}

// Checks the answer against what the request asked for. The Accept value is compared as one whole
// string, so a request that sets it has to name a single exact media type. The charset is compared
// only when both sides state one.
bool CRSNetworkResponseHandler::contentTypeForResponse(const platform::HTTPURLResponse& response,
                                                       const platform::URLRequest& request) {
  const auto accept = request.valueForHTTPHeaderField(kAcceptHeader);
  if (!accept) return true;
  // A request with an Accept header needs a typed answer, so a missing Content-Type counts as a
  // mismatch.
  const auto contentType = response.valueForHTTPHeaderField(kContentTypeHeader);
  if (!contentType) return false;
  const std::string_view text(*contentType);
  // For "application/json; charset=utf-8" the separator is found at 16: the first 16 characters
  // are the media type, and what follows the 10-character separator is "utf-8". Without a
  // separator, find gives npos and substr takes the whole text.
  const std::size_t separator = text.find(kCharsetSeparator);
  if (!equalsIgnoringCase(text.substr(0, separator), *accept)) return false;
  const auto acceptCharset = request.valueForHTTPHeaderField(kAcceptCharsetHeader);
  if (acceptCharset && separator != std::string_view::npos) {
    return equalsIgnoringCase(text.substr(separator + kCharsetSeparator.size()), *acceptCharset);
  }
  return true;
}

// Works by exclusion: within the URL error domain a code is retried unless it is listed, so -1001
// gives true and -1200 gives false. Errors from other domains are not retried.
bool CRSNetworkResponseHandler::retryableURLError(const platform::Error& error) {
  if (error.domain != platform::NSURLErrorDomain) return false;
  return std::find(std::begin(kNotRetriedURLErrors), std::end(kNotRetriedURLErrors), error.code) ==
         std::end(kNotRetriedURLErrors);
}

std::optional<std::string> CRSNetworkResponseHandler::headerForResponse(
    const std::optional<platform::HTTPURLResponse>& response, const std::string& key) {
  if (!response) return std::nullopt;
  return response->valueForHTTPHeaderField(key);
}

std::optional<double> CRSNetworkResponseHandler::retryValueForResponse(
    const std::optional<platform::HTTPURLResponse>& response) {
  const auto header = headerForResponse(response, kRetryAfterHeader);
  if (!header) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(header->c_str(), &end);
  // strtod leaves end at the start when no number is found, as with the date form of the header;
  // the back-off then starts from its default. Overflowing text such as "1e999" gives infinity and
  // is dropped here. Negative numbers pass and are raised later by baseDelayForResponse.
  if (end == header->c_str() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string CRSNetworkResponseHandler::requestIdForResponse(const std::optional<platform::HTTPURLResponse>& response) {
  return headerForResponse(response, kRequestIdHeader).value_or("");
}

// Sets all four details even without a response, using empty strings for absent headers, so
// readers find the same keys each time. A 429 gives type 4, status_code 429 and code -1.
platform::Error CRSNetworkResponseHandler::errorForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                            CRSNetworkClientResponseType type, int status) {
  platform::Dictionary info;
  info.set(kCRSNetworkErrorTypeKey, platform::Value(static_cast<std::int64_t>(type)));
  info.set(kCRSNetworkErrorStatusCodeKey, platform::Value(static_cast<std::int64_t>(status)));
  info.set(kCRSNetworkErrorRequestIdKey, platform::Value(requestIdForResponse(response)));
  info.set(kCRSNetworkErrorContentTypeKey, platform::Value(headerForResponse(response, kContentTypeHeader).value_or("")));
  std::int64_t code = CRSNetworkErrorInvalidResponse;
  if (type == CRSNetworkClientResponseFailure) code = CRSNetworkErrorClientError;
  if (type == CRSNetworkClientResponseRetry || type == CRSNetworkClientResponseBackOff) code = CRSNetworkErrorRetryable;
  return errorForCode(code, std::move(info));
}

platform::Error CRSNetworkResponseHandler::errorForCode(std::int64_t code, platform::Dictionary userInfo) {
  return platform::Error(kCRSNetworkErrorDomain, code, std::move(userInfo));
}

std::int64_t CRSNetworkResponseHandler::cancelReasonFromURLError(const platform::Error& error) {
  // The result -1 also covers a cancelled error whose userInfo holds no numeric reason.
  if (error.domain != platform::NSURLErrorDomain || error.code != kURLErrorCancelled) return -1;
  const platform::Value& reason = error.userInfo.get("NSURLErrorBackgroundTaskCancelledReasonKey");
  return reason.isNumber() ? reason.integerValue() : -1;
}

// ---- client ----

std::shared_ptr<CRSBaseNetworkClient> CRSBaseNetworkClient::create(std::shared_ptr<platform::DispatchQueue> queue,
                                                                   platform::URLSessionConfiguration configuration,
                                                                   std::shared_ptr<platform::Clock> clock) {
  // The constructor is private, so make_shared cannot reach it. The client has to live in a
  // shared_ptr because the start methods call weak_from_this.
  std::shared_ptr<CRSBaseNetworkClient> client(new CRSBaseNetworkClient);
  client->session_ = platform::URLSession::sessionWithConfiguration(std::move(configuration), nullptr, std::move(queue));
  // No client leaves here without a session, which is why the other methods use session_ without a
  // check.
  if (!client->session_) return nullptr;
  client->clock_ = std::move(clock);
  return client;
}

CRSBaseNetworkClient::~CRSBaseNetworkClient() {
  // Running tasks may still finish; their handlers then find the client gone and hand over the
  // outcome instead of retrying. The check is for the client that create() drops when it got no
  // session.
  if (session_) session_->finishTasksAndInvalidate();
}

// Requests started after this get no task and complete with the no-task error.
void CRSBaseNetworkClient::invalidateAndCancel() { session_->invalidateAndCancel(); }

platform::Error CRSBaseNetworkClient::retryLimitError(const platform::URLRequest& request,
                                                      std::uint32_t retryLimit) const {
  platform::Dictionary info;
  info.set(kCRSNetworkErrorRetryLimitKey, platform::Value(static_cast<std::uint64_t>(retryLimit)));
  if (request.URL()) {
    info.set(platform::NSURLErrorFailingURLErrorKey, platform::Value(request.URL()->absoluteString()));
  }
  return CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorRetryLimit, std::move(info));
}

// tries counts the attempts made before this one. With a limit of 2 the calls run with tries 0, 1
// and 2, so up to three requests go out, and a retryable outcome of the third gives the limit
// error. A limit of 0 means one request and no retry.
void CRSBaseNetworkClient::startDataTask(const platform::URLRequest& request, std::uint32_t retryLimit,
                                         std::uint32_t tries, DataCompletion completion) {
  // The handler holds the client weakly, so a pending request does not keep the client alive.
  std::weak_ptr<CRSBaseNetworkClient> weak = weak_from_this();
  std::shared_ptr<platform::URLSessionDataTask> task;
  try {
    task = session_->dataTaskWithRequest(
        request, [weak, request, retryLimit, tries, completion](std::optional<platform::Data> data,
                                                               std::optional<platform::HTTPURLResponse> response,
                                                               std::optional<platform::Error> error) {
          // The block is called before handleCompletedResponse returns, so it may refer to and
          // move from the handler's own parameters.
          CRSNetworkResponseHandler::handleCompletedResponse(
              response, request, error, [&](bool retry, std::optional<platform::Error> outcome) {
                auto self = weak.lock();
                if (!retry || !self) {
                  // Data and response are handed over next to an error too, so a caller can still
                  // read the body of a 404.
                  completion(std::move(data), std::move(response), std::move(outcome));
                } else if (tries >= retryLimit) {
                  // The limit error replaces the last outcome: neither the body, the response nor
                  // the error that caused the retries is passed on.
                  completion(std::nullopt, std::nullopt, self->retryLimitError(request, retryLimit));
                } else {
                  self->runAfterRetryValueFromResponse(response, tries, [weak, request, retryLimit, tries, completion] {
                    if (auto client = weak.lock()) client->startDataTask(request, retryLimit, tries + 1, completion);
                  });
                }
              });
        });
  } catch (...) {
    task = nullptr;  // an invalidated session makes no task
  }
  // This completion runs on the calling thread, before startDataTask returns, and not on the
  // session's queue. The call is still possible because the handler captured a copy of the
  // completion.
  if (!task) {
    completion(std::nullopt, std::nullopt, CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask, {}));
    return;
  }
  // Tasks are created suspended; nothing is sent before this call.
  task->resume();
}

// Follows the same path as startDataTask, with the location of the downloaded file in place of the
// bytes. A change to the retry rules in one belongs in the other as well.
void CRSBaseNetworkClient::startDownloadTask(const platform::URLRequest& request, std::uint32_t retryLimit,
                                             std::uint32_t tries, DownloadCompletion completion) {
  std::weak_ptr<CRSBaseNetworkClient> weak = weak_from_this();
  std::shared_ptr<platform::URLSessionDownloadTask> task;
  try {
    task = session_->downloadTaskWithRequest(
        request, [weak, request, retryLimit, tries, completion](std::optional<platform::URL> location,
                                                               std::optional<platform::HTTPURLResponse> response,
                                                               std::optional<platform::Error> error) {
          CRSNetworkResponseHandler::handleCompletedResponse(
              response, request, error, [&](bool retry, std::optional<platform::Error> outcome) {
                auto self = weak.lock();
                if (!retry || !self) {
                  completion(std::move(location), std::move(response), std::move(outcome));
                } else if (tries >= retryLimit) {
                  // As with data tasks, only the limit error is handed over; the last location is
                  // left out.
                  completion(std::nullopt, std::nullopt, self->retryLimitError(request, retryLimit));
                } else {
                  self->runAfterRetryValueFromResponse(response, tries, [weak, request, retryLimit, tries, completion] {
                    if (auto client = weak.lock()) client->startDownloadTask(request, retryLimit, tries + 1, completion);
                  });
                }
              });
        });
  } catch (...) {
    task = nullptr;
  }
  // No retry is tried here: without a task the request ends at once with the no-task error, on the
  // calling thread.
  if (!task) {
    completion(std::nullopt, std::nullopt, CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask, {}));
    return;
  }
  task->resume();
}

// Without a "Retry-After", tries of 0, 1, 2 and 3 give 2, 2, 4 and 8 seconds. With a "Retry-After"
// of 120, three tries give 120 × 4 = 480.
double CRSBaseNetworkClient::baseDelayForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                  std::uint32_t tries) {
  double initial = CRSNetworkResponseHandler::retryValueForResponse(response).value_or(kCRSNetworkInitialBackOff);
  // Lifts zero, negative and very short server waits to 2 seconds, so a retry cannot follow at
  // once.
  initial = std::max(initial, kCRSNetworkInitialBackOff);
  // The first retry comes with tries 0. Without this floor the unsigned count - 1 would wrap to a
  // huge number, be cut to 12 and turn the first wait into a full hour.
  const std::uint32_t count = std::max<std::uint32_t>(tries, 1);
  // Doubling from the first wait; past 12 doublings every start is above the hour anyway.
  const double delay = initial * std::ldexp(1.0, static_cast<int>(std::min<std::uint32_t>(count - 1, 12)));
  // The cap applies to the server's own wait too: a "Retry-After" of 7200 becomes 3600.
  return std::min(delay, kCRSNetworkMaximumBackOff);
}

// The jitter is applied after the cap, so real waits range from about 1.8 to about 3960 seconds.
// It spreads out clients that failed at the same moment.
double CRSBaseNetworkClient::computeDelayForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                     std::uint32_t tries) {
  return baseDelayForResponse(response, tries) * generateRandomJitter();
}

void CRSBaseNetworkClient::runAfterRetryValueFromResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                          std::uint32_t attempts, std::function<void()> block) {
  runAfterRetryValueFromResponse(response, attempts, platform::DispatchQueue::global(), std::move(block));
}

void CRSBaseNetworkClient::runAfterRetryValueFromResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                          std::uint32_t attempts,
                                                          std::shared_ptr<platform::DispatchQueue> queue,
                                                          std::function<void()> block) {
  // Without an injected clock the current one is looked up on each call, not once in create().
  const std::shared_ptr<platform::Clock> clock = clock_ ? clock_ : platform::Clock::current();
  const double delay = computeDelayForResponse(response, attempts);
  // The due time is on the monotonic clock, so changes to the wall clock do not move it. The timer
  // only passes the block to the queue, which must not be null, and the block's work runs there.
  clock->schedule(clock->monotonic() + delay, [queue, block] { queue->async(block); });
}

double CRSBaseNetworkClient::generateRandomJitter() {
  return randomDoubleWithMin(static_cast<double>(0.9f), static_cast<double>(1.1f));
}

double CRSBaseNetworkClient::randomDoubleWithMin(double min, double max) {
  return min + (max - min) * ::drand48();
}

}  // namespace crash
