// What the data controller's components need of the catalogue: building a signed request, one
// synchronous GET with its answer imported, and an asynchronous JSON post. The catalogue transport
// implements it; its users hold a reference and must not outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/data/records/pending_changes.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/http_headers.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace app {

class CatalogueCalls {
 public:
  using Completion = std::function<void(std::optional<platform::Error> error)>;

  virtual ~CatalogueCalls() = default;

  // The request for the endpoint with these own items; nothing with `error` set when none can be built.
  [[nodiscard]] virtual std::optional<platform::URLRequest> buildRequest(std::string_view endpoint,
                                                                         std::vector<platform::URLQueryItem> params,
                                                                         platform::Error* error) const = 0;
  // The imported answer, or nil when the request failed (logged by the transport). `headers` go with
  // the signing headers. Blocks the calling thread.
  virtual platform::Value get(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                              const platform::HTTPHeaders& headers) const = 0;
  platform::Value get(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const {
    return get(endpoint, std::move(params), platform::HTTPHeaders());
  }
  // As `get`, telling besides what the answer means for a call that may go again: taken (answered), to be
  // tried again (no answer, a busy server), or refused for good. This plain form knows only yes or no.
  virtual platform::Value getWithOutcome(std::string_view endpoint, std::vector<platform::URLQueryItem> params,
                                         SendOutcome* outcome) const {
    platform::Value answer = get(endpoint, std::move(params));
    if (outcome) *outcome = SendOutcome(!answer.isNil());
    return answer;
  }
  // As `get`, for a call whose answer says nothing but that it was taken: true only when the server
  // answered with a success status and an answer read without error; false for any failure (logged by
  // the transport). Blocks the calling thread.
  [[nodiscard]] virtual bool sendConfirmed(std::string_view endpoint,
                                           std::vector<platform::URLQueryItem> params) const = 0;
  // Posts the JSON body; the completion gets nil or the error, on the URL session's queue.
  virtual void post(platform::Data body, platform::URLRequest request, Completion completion) const = 0;

  // As `sendConfirmed` and `post`, for a change of the device: what the answer means for the change
  // (taken, to be tried again, or refused for good). These plain forms know only yes or no.
  virtual SendOutcome sendChange(std::string_view endpoint, std::vector<platform::URLQueryItem> params) const {
    return SendOutcome(sendConfirmed(endpoint, std::move(params)));
  }
  virtual void postChange(platform::Data body, platform::URLRequest request,
                          std::function<void(SendOutcome)> done) const {
    post(std::move(body), std::move(request),
         [done = std::move(done)](std::optional<platform::Error> error) { done(SendOutcome(!error)); });
  }
};

}  // namespace app
