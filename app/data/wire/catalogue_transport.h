// Sends signed catalogue requests and reads the JSON answer through the answer parser: GET requests
// synchronously, every failure ending here in one breadcrumb line and a nil result; POST requests
// asynchronously, every failure handed to the completion unlogged.
//
// The requests come from the request builder with the catalogue's limits: its secret headers marked
// as credentials, no redirect to another origin followed (such an answer fails here, unread), a
// largest answer and an overall deadline. An answer that is not JSON fails with its status, type and
// first bytes in the error's text, so the log line says what came back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/data/wire/catalogue_calls.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http_headers.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace app {

class RequestBuilder;

// The error a post's completion hears when the server refused the stored session (401).
inline constexpr const char* kSessionRefusedDomain = "PelloranSessionDomain";
inline constexpr const char* kSessionRefusedText = "The catalogue server no longer knows this session.";

class CatalogueTransport final : public CatalogueCalls {
 public:
  // Turns a decoded answer into its result; sets the error for an "error" answer or an unknown message.
  // It travels with each post, whose answer may come after the transport is gone.
  using AnswerParser = std::function<platform::Value(const platform::Value& answer, platform::Error* error)>;

  CatalogueTransport(const RequestBuilder& requests, AnswerParser parser);
  ~CatalogueTransport() override;
  CatalogueTransport(const CatalogueTransport&) = delete;
  CatalogueTransport& operator=(const CatalogueTransport&) = delete;

  // The synchronous calls still waiting for an answer end at once, failed with NSURLErrorCancelled, and
  // later ones fail without being sent: those whose change the pending changes keep (`sendConfirmed`)
  // with `keptOnly`, else every one. The end of the process does this, the kept ones at once and the
  // others after a short grace (platform::addTerminationCancellation), so that a quit never waits for a
  // server that does not answer. Any thread.
  void cancelCalls(bool keptOnly) const;

  // Builds the request for `endpoint` with the caller's own items (`params`), adds `headers` to the
  // signing headers, sends it and blocks until the answer is read. Nil on any failure. A 401 to a call
  // signed for a user refuses the session it carried, logged as such: the request builder's user source
  // says whether the call goes again (after renewing that session, or because the stored session is
  // newer than the refused one), and it is built and sent again, at most twice. A 401 to a token
  // exchange may refuse its identity token or its session: a call that carries the session alone
  // ("getgenres") tells which. Known, the identity token was refused: the exchange fails and the stored
  // session is not touched. Refused too, the session is renewed (or not) as above and the exchange sent
  // again. When that call fails otherwise, nothing can be told: the exchange fails, the session stays.
  // An answer with a success status tells the user source that the session was accepted. `taken`, when
  // given, is set to whether the server took the call: a success status and an answer read without error.
  // Never on the main thread (asserted in debug builds): it may wait for the network and a registration.
  platform::Value processTransaction(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                     const platform::HTTPHeaders& headers = {}, bool* taken = nullptr) const;

  // Decodes the answer bytes as JSON and parses them. Nil with `error` set when either fails.
  platform::Value processResponse(const platform::Data& data, platform::Error* error) const;

  // Posts `body` as JSON with `request` (built for a POST endpoint) on the shared URL session and returns
  // at once. The completion runs on the session's queue with the connection's error, else the error of
  // reading the answer (not JSON, an "error" answer, an unknown message, a failed save), else nothing;
  // the answer's result is dropped. A 401 completes with kSessionRefusedDomain (the next catalogue call
  // renews the session); the post is not sent again.
  void postData(platform::Data body, platform::URLRequest request, Completion completion) const;

  // The calls as the data controller's components make them.
  [[nodiscard]] std::optional<platform::URLRequest> buildRequest(std::string_view endpoint,
                                                                 std::vector<platform::URLQueryItem> params,
                                                                 platform::Error* error) const override;
  using CatalogueCalls::get;
  platform::Value get(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                      const platform::HTTPHeaders& headers) const override {
    return processTransaction(endpoint, std::move(params), headers);
  }
  platform::Value getWithOutcome(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                 SendOutcome* outcome) const override {
    return transact(endpoint, std::move(params), {}, nullptr, Kept::no, outcome);
  }
  [[nodiscard]] bool sendConfirmed(std::string_view endpoint,
                                   std::vector<platform::URLQueryItem> params) const override {
    bool taken = false;
    transact(endpoint, std::move(params), {}, &taken, Kept::yes);
    return taken;
  }
  void post(platform::Data body, platform::URLRequest request, Completion completion) const override {
    postData(std::move(body), std::move(request), std::move(completion));
  }
  // As `sendConfirmed` and `post`, telling what the answer means for a change of the device.
  SendOutcome sendChange(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const override {
    SendOutcome outcome(false);
    transact(endpoint, std::move(params), {}, nullptr, Kept::yes, &outcome);
    return outcome;
  }
  void postChange(platform::Data body, platform::URLRequest request,
                  std::function<void(SendOutcome)> done) const override;

 private:
  // What a call carrying the session alone says after a token exchange was refused.
  enum class SessionCheck {
    Known,      // the server knows the session the exchange carried: it refused the identity token
    SendAgain,  // that session is forgotten and was renewed, or another stored session is known: send again
    Forgotten,  // the session is forgotten and may not be renewed again
    Untold,     // the call failed: nothing can be told
  };
  SessionCheck checkSession(const platform::URLRequest& exchange) const;

  // Whether the change a call carries is kept on the device until the server took it.
  enum class Kept { no, yes };
  // `outcome`, when given, is set to what the answer means for a change of the device.
  platform::Value transact(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                           const platform::HTTPHeaders& headers, bool* taken, Kept kept,
                           SendOutcome* outcome = nullptr) const;
  // As postData, with the answer's status besides (0 without one).
  using StatusCompletion = std::function<void(std::optional<platform::Error> error, int status)>;
  void postWithStatus(platform::Data body, platform::URLRequest request, StatusCompletion completion) const;
  // Sends the request and waits for its answer, or for its cancellation (cancelCalls).
  std::optional<platform::Data> send(const platform::URLRequest& request, Kept kept,
                                     std::optional<platform::HTTPURLResponse>& response, platform::Error& error) const;

  struct CallsOnTheirWay;
  static void cancel(CallsOnTheirWay& onTheirWay, bool keptOnly);
  const RequestBuilder& requests_;
  AnswerParser parser_;
  std::shared_ptr<CallsOnTheirWay> onTheirWay_;
  std::uint64_t cancelAtOnce_ = 0;
  std::uint64_t cancelAfterGrace_ = 0;
};

}  // namespace app
