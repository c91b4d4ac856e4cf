#include "app/data/wire/catalogue_transport.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/data/records/crash_log.h"
#include "app/data/records/pending_changes.h"
#include "app/data/wire/catalogue_endpoints.h"
#include "app/data/wire/request_builder.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/foundation/json.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "platform/system/application.h"
#include "platform/system/device.h"
#include "services/crash/vadizeridar.h"

namespace app {

namespace {

// The operation the log lines of a synchronous call name, whichever way it was made.
constexpr const char* kTransactionName = "processTransaction";
constexpr const char* kRequestFailed = "Request failed with error: %@";
constexpr const char* kReceivedErrorFromServer = "Received error from server: %@";
constexpr const char* kContentTypeHeader = "Content-Type";
constexpr const char* kJSONContentType = "application/json; charset=UTF-8";
constexpr const char* kPostMethod = "POST";

constexpr const char* kSessionRefused =
    "The catalogue server refused the stored session (status 401) for %@: it no longer knows it";
constexpr const char* kIdentityTokenRefused =
    "The catalogue server refused the identity token (status 401) for %@; the stored session stays";
constexpr const char* kRefusalUntold =
    "The catalogue server refused %@ (status 401); whether the session or the identity token could not be told, "
    "so the stored session stays";
constexpr int kUnauthorized = 401;
// A call is sent at most this often: a stale refusal sends it again with the current session, which
// may in turn be refused and renewed once.
constexpr int kMostSends = 3;

constexpr const char* kLocationHeader = "Location";
constexpr const char* kRedirectRefused = "The catalogue redirected the request to another server; it was not followed";
constexpr const char* kNotJSON = "The answer is not JSON";
constexpr std::size_t kShownAnswerBytes = 64;

// What came back, for a person reading the log: status, type, length and the first bytes, with
// anything but printable ASCII escaped (the bytes are the server's, not ours to print raw).
std::string describeAnswer(const std::optional<platform::HTTPURLResponse>& response, const platform::Data& data) {
  std::string text;
  if (response) {
    text += "status " + std::to_string(response->statusCode()) + ", type ";
    text += response->valueForHTTPHeaderField(kContentTypeHeader).value_or("(none)");
    text += ", ";
  }
  text += std::to_string(data.size()) + " bytes";
  if (data.empty()) return text;
  text += ": \"";
  const std::size_t shown = std::min(data.size(), kShownAnswerBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto c = data[i];
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      text += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  text += shown < data.size() ? "\"…" : "\"";
  return text;
}

// The answer bytes decoded as JSON (no options), then parsed; nil with the decoder's or the parser's
// error. A decoding error says what came back instead of the decoder's bare code.
platform::Value readAnswer(const CatalogueTransport::AnswerParser& parser, const platform::Data& data,
                           const std::optional<platform::HTTPURLResponse>& response, platform::Error* error) {
  platform::Error decodingError;
  platform::Value answer = platform::parseJSON(data, 0, &decodingError);
  if (decodingError.isSet()) {
    decodingError.userInfo.set(platform::NSLocalizedFailureReasonErrorKey,
                               platform::Value(std::string(kNotJSON) + " (" + describeAnswer(response, data) + ")."));
    if (error) *error = decodingError;
    return {};
  }
  return parser(answer, error);
}

void showNetworkActivity(bool visible) {
  platform::DispatchQueue::main()->async(
      [visible] { platform::Application::shared()->setNetworkActivityIndicatorVisible(visible); });
}

// A redirect the session did not follow (it led to another origin): the call fails, nothing is read.
std::optional<platform::Error> refusedRedirect(const std::optional<platform::HTTPURLResponse>& response,
                                               const platform::Data& data) {
  if (!response || response->statusCode() < 300 || response->statusCode() >= 400 ||
      !response->valueForHTTPHeaderField(kLocationHeader)) {
    return std::nullopt;
  }
  return platform::Error(platform::NSURLErrorDomain, platform::NSURLErrorBadServerResponse,
                         {{platform::NSLocalizedDescriptionKey,
                           platform::Value(std::string(kRedirectRefused) + " (" + describeAnswer(response, data) + ").")}});
}

bool isUnauthorized(const std::optional<platform::HTTPURLResponse>& response) {
  return response && response->statusCode() == kUnauthorized;
}

bool isSuccess(const std::optional<platform::HTTPURLResponse>& response) {
  return response && response->statusCode() >= 200 && response->statusCode() < 300;
}

// What an answer means for a change of the device: its status decides; a success status whose answer
// could not be read is tried again.
SendOutcome changeOutcome(const std::optional<platform::HTTPURLResponse>& response, bool unread) {
  if (!response) return SendOutcome(false);
  const int status = static_cast<int>(response->statusCode());
  SendOutcome outcome = SendOutcome::forStatus(status);
  if (outcome.taken() && unread) return {SendOutcome::Kind::Busy, status};
  return outcome;
}

// The token exchanges present an identity token (in their extra header) besides the session: their
// 401 refuses that token, and says nothing of the session.
bool exchangesIdentityToken(std::string_view endpoint) {
  return std::any_of(endpoints::all.begin(), endpoints::all.end(), [&](const CatalogueEndpoint& known) {
    return known.name == endpoint && !known.extraHeader.empty();
  });
}

}  // namespace

// The synchronous calls waiting for their answers. A call ends with its answer or with its cancellation,
// whichever comes first; the waiting thread then goes on at once.
struct CatalogueTransport::CallsOnTheirWay {
  struct Call {
    explicit Call(Kept kept) : kept(kept) {}
    const Kept kept;
    std::weak_ptr<platform::URLSessionDataTask> task;
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<platform::Data> data;
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::Error> error;

    void end(std::optional<platform::Data> answer, std::optional<platform::HTTPURLResponse> answered,
             std::optional<platform::Error> failure) {
      std::lock_guard lock(mutex);
      if (done) return;
      done = true;
      data = std::move(answer);
      response = std::move(answered);
      error = std::move(failure);
      ended.notify_all();
    }
  };

  platform::Mutex mutex;
  std::set<std::shared_ptr<Call>> calls PL_GUARDED_BY(mutex);
  bool keptCancelled PL_GUARDED_BY(mutex) = false;
  bool allCancelled PL_GUARDED_BY(mutex) = false;

  bool cancelled(Kept kept) const PL_REQUIRES(mutex) { return allCancelled || (kept == Kept::yes && keptCancelled); }
};

CatalogueTransport::CatalogueTransport(const RequestBuilder& requests, AnswerParser parser)
    : requests_(requests), parser_(std::move(parser)), onTheirWay_(std::make_shared<CallsOnTheirWay>()) {
  // A quit does not wait for the server: what the pending changes keep goes again at the next launch,
  // and any other call is given a moment to end with what it saves before it is cut.
  cancelAtOnce_ = platform::addTerminationCancellation(platform::TerminationCancel::AtOnce,
                                                       [calls = onTheirWay_] { cancel(*calls, true); });
  cancelAfterGrace_ = platform::addTerminationCancellation(platform::TerminationCancel::AfterGrace,
                                                           [calls = onTheirWay_] { cancel(*calls, false); });
}

CatalogueTransport::~CatalogueTransport() {
  platform::removeTerminationCancellation(cancelAtOnce_);
  platform::removeTerminationCancellation(cancelAfterGrace_);
}

void CatalogueTransport::cancelCalls(bool keptOnly) const { cancel(*onTheirWay_, keptOnly); }

void CatalogueTransport::cancel(CallsOnTheirWay& onTheirWay, bool keptOnly) {
  std::vector<std::shared_ptr<CallsOnTheirWay::Call>> due;
  {
    platform::MutexLock lock(onTheirWay.mutex);
    (keptOnly ? onTheirWay.keptCancelled : onTheirWay.allCancelled) = true;
    for (const auto& call : onTheirWay.calls) {
      if (!keptOnly || call->kept == Kept::yes) due.push_back(call);
    }
  }
  for (const auto& call : due) {
    const auto task = call->task.lock();
    call->end(std::nullopt, std::nullopt,
              platform::makeURLError(platform::NSURLErrorCancelled,
                                     task && task->originalRequest() ? task->originalRequest()->URL() : std::nullopt));
    if (task) task->cancel();
  }
}

// Sends the request and waits for its answer, with the network-activity indicator shown meanwhile. A
// redirect the session did not follow fails like a connection. Nil with `error` set on failure.
std::optional<platform::Data> CatalogueTransport::send(const platform::URLRequest& request, Kept kept,
                                                       std::optional<platform::HTTPURLResponse>& response,
                                                       platform::Error& error) const {
  platform::assertMayBlock("CatalogueTransport::send");
  auto call = std::make_shared<CallsOnTheirWay::Call>(kept);
  auto task = platform::URLSession::sharedSession()->dataTaskWithRequest(
      request, [call](std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> answered,
                      std::optional<platform::Error> failure) {
        call->end(std::move(data), std::move(answered), std::move(failure));
      });
  call->task = task;
  {
    platform::MutexLock lock(onTheirWay_->mutex);
    if (onTheirWay_->cancelled(kept)) {
      error = platform::makeURLError(platform::NSURLErrorCancelled, request.URL());
      return std::nullopt;
    }
    onTheirWay_->calls.insert(call);
  }
  showNetworkActivity(true);
  task->resume();
  {
    std::unique_lock lock(call->mutex);
    call->ended.wait(lock, [&] { return call->done; });
  }
  {
    platform::MutexLock lock(onTheirWay_->mutex);
    onTheirWay_->calls.erase(call);
  }
  showNetworkActivity(false);
  response = std::move(call->response);
  if (call->error) error = std::move(*call->error);
  std::optional<platform::Data> answer = std::move(call->data);
  if (call->error) answer.reset();
  if (answer) {
    if (auto refused = refusedRedirect(response, *answer)) {
      error = std::move(*refused);
      answer.reset();
    }
  }
  return answer;
}

platform::Value CatalogueTransport::processTransaction(std::string_view endpoint,
                                                       std::vector<platform::URLQueryItem> params,
                                                       const platform::HTTPHeaders& headers, bool* taken) const {
  return transact(endpoint, std::move(params), headers, taken, Kept::no);
}

platform::Value CatalogueTransport::transact(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                             const platform::HTTPHeaders& headers, bool* taken, Kept kept,
                                             SendOutcome* outcome) const {
  if (outcome) *outcome = SendOutcome(false);
  platform::assertMayBlock("CatalogueTransport::processTransaction");
  if (taken) *taken = false;
  const bool exchange = exchangesIdentityToken(endpoint);
  // The registration carries no session: its refusal is an answer like any other.
  const bool carriesSession = endpoint != endpoints::newuser.name;
  for (int sends = 1;; ++sends) {
    platform::Error error;
    // A copy for each send: the builder takes the items over.
    auto request = requests_.getPelloranRequest(endpoint, params, &error);
    if (!request) {
      logLine(kTransactionName, __LINE__, kRequestFailed, error.localizedDescription());
      return {};
    }
    for (const auto& [name, value] : headers.fields()) request->addValue(value, name);

    // The answer speaks for the device's changes as they were when it was asked.
    const std::int64_t askedAt = PendingChanges::currentGeneration();
    std::optional<platform::HTTPURLResponse> response;
    std::optional<platform::Data> answer = send(*request, kept, response, error);
    if (!answer) {
      logLine(kTransactionName, __LINE__, kRequestFailed, error.localizedDescription());
      return {};
    }
    if (isUnauthorized(response) && exchange) {
      // The refusal names neither the identity token nor the session the exchange carried: a call that
      // carries the session alone tells which. What the refusal says is not imported.
      switch (checkSession(*request)) {
        case SessionCheck::Known:
          // The sign-in ends here, failed; the stored user and its session stay as they are.
          logLine(kTransactionName, __LINE__, kIdentityTokenRefused, std::string(endpoint));
          return {};
        case SessionCheck::Untold:
          logLine(kTransactionName, __LINE__, kRefusalUntold, std::string(endpoint));
          return {};
        case SessionCheck::Forgotten:
          logLine(kTransactionName, __LINE__, kSessionRefused, std::string(endpoint));
          return {};
        case SessionCheck::SendAgain:
          // As any call whose session the server forgot: sent again with the renewed one.
          logLine(kTransactionName, __LINE__, kSessionRefused, std::string(endpoint));
          if (sends < kMostSends) continue;
          return {};
      }
    }
    if (isUnauthorized(response) && carriesSession) {
      // Not a connection's failure and not the answer's: the server no longer knows the session this
      // call carried. The user source decides (a renewal once per refused session, or nothing when the
      // refusal is of an older session than the stored one) whether the call goes again.
      logLine(kTransactionName, __LINE__, kSessionRefused, std::string(endpoint));
      if (requests_.sessionRefused(*request) && sends < kMostSends) continue;
      return {};
    }
    if (carriesSession && isSuccess(response)) requests_.sessionAccepted(*request);

    platform::Error answerError;
    platform::Value result;
    {
      // Told whom it speaks for: an answer that comes after its user left changes nothing of the next.
      PendingChanges::AnswerScope scope(askedAt, requests_.ownerOf(*request));
      result = readAnswer(parser_, *answer, response, &answerError);
    }
    if (outcome) *outcome = changeOutcome(response, answerError.isSet());
    if (answerError.isSet()) {
      logLine(kTransactionName, __LINE__, kReceivedErrorFromServer, answerError.localizedDescription());
      return {};
    }
    if (taken) *taken = isSuccess(response);
    return result;
  }
}

CatalogueTransport::SessionCheck CatalogueTransport::checkSession(const platform::URLRequest& exchange) const {
  // The genre listing, as the genre screen asks for it: a plain read that carries the session and
  // nothing else, and changes nothing on the server. Only its status is read; its answer is not imported.
  const auto languages = platform::DeviceInfo::current().preferredLanguages;
  std::vector<platform::URLQueryItem> items{
      {std::string(endpoints::getgenres.ownItems[0]),
       languages.empty() ? std::nullopt : std::optional<std::string>(languages.front())}};
  platform::Error error;
  auto request = requests_.getPelloranRequest(endpoints::getgenres.name, std::move(items), &error);
  if (!request) {
    logLine(__func__, __LINE__, kRequestFailed, error.localizedDescription());
    return SessionCheck::Untold;
  }
  std::optional<platform::HTTPURLResponse> response;
  if (!send(*request, Kept::no, response, error)) {
    logLine(__func__, __LINE__, kRequestFailed, error.localizedDescription());
    return SessionCheck::Untold;
  }
  if (isUnauthorized(response)) {
    // Forgotten like any other call's session: renewed once, or not when the renewal itself was refused.
    return requests_.sessionRefused(*request) ? SessionCheck::SendAgain : SessionCheck::Forgotten;
  }
  if (!isSuccess(response)) return SessionCheck::Untold;
  requests_.sessionAccepted(*request);
  // Known, but another session than the exchange carried (stored meanwhile): the exchange goes again
  // with it, as after a refusal of an older session.
  return RequestBuilder::sessionOf(*request) == RequestBuilder::sessionOf(exchange) ? SessionCheck::Known
                                                                                      : SessionCheck::SendAgain;
}

std::optional<platform::URLRequest> CatalogueTransport::buildRequest(std::string_view endpoint,
                                                                    std::vector<platform::URLQueryItem> params,
                                                                    platform::Error* error) const {
  return requests_.getPelloranRequest(endpoint, std::move(params), error);
}

platform::Value CatalogueTransport::processResponse(const platform::Data& data, platform::Error* error) const {
  return readAnswer(parser_, data, std::nullopt, error);
}

void CatalogueTransport::postData(platform::Data body, platform::URLRequest request, Completion completion) const {
  postWithStatus(std::move(body), std::move(request),
                 [completion = std::move(completion)](std::optional<platform::Error> error, int) {
                   if (completion) completion(std::move(error));
                 });
}

void CatalogueTransport::postChange(platform::Data body, platform::URLRequest request,
                                    std::function<void(SendOutcome)> done) const {
  postWithStatus(std::move(body), std::move(request),
                 [done = std::move(done)](std::optional<platform::Error> error, int status) {
                   if (!error) {
                     done(SendOutcome(true));
                   } else if (status == 0) {
                     done(SendOutcome(false));
                   } else {
                     SendOutcome outcome = SendOutcome::forStatus(status);
                     // Answered with success but unread (not JSON, an error message, a failed save).
                     done(outcome.taken() ? SendOutcome(SendOutcome::Kind::Busy, status) : outcome);
                   }
                 });
}

void CatalogueTransport::postWithStatus(platform::Data body, platform::URLRequest request,
                                        StatusCompletion completion) const {
  request.setValue(std::string(kJSONContentType), kContentTypeHeader);
  request.setHTTPMethod(kPostMethod);
  request.setHTTPBody(std::move(body));
  // The parser, not the transport, travels with the task: the answer may come after this object is gone.
  auto finish = [parser = parser_, completion = std::move(completion), askedAt = PendingChanges::currentGeneration(),
                 askedFor = requests_.ownerOf(request)](
                    std::optional<platform::Data> answer, std::optional<platform::HTTPURLResponse> response,
                    std::optional<platform::Error> error) {
    const int status = response && !error ? static_cast<int>(response->statusCode()) : 0;
    if (!error && isUnauthorized(response)) {
      // Told as what it is; the next catalogue call renews the session (this answer may come after the
      // builder is gone, so it is not asked here).
      error = platform::Error(kSessionRefusedDomain, kUnauthorized,
                              {{platform::NSLocalizedDescriptionKey, platform::Value(std::string(kSessionRefusedText))}});
    }
    if (!error) error = refusedRedirect(response, answer.value_or(platform::Data()));
    if (!error) {
      platform::Error answerError;
      PendingChanges::AnswerScope scope(askedAt, askedFor);
      readAnswer(parser, answer.value_or(platform::Data()), response, &answerError);
      if (answerError.isSet()) error = std::move(answerError);
    }
    if (completion) completion(std::move(error), status);
  };
  platform::URLSession::sharedSession()->dataTaskWithRequest(std::move(request), std::move(finish))->resume();
}

}  // namespace app
