// A URL-session data task as a promise.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "platform/foundation/value.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"

namespace utilities {

// What a finished data task answered: the response and the body.
class UTLURLSessionDataResponse final : public platform::Object {
 public:
  UTLURLSessionDataResponse(std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data> body);

  const std::optional<platform::HTTPURLResponse>& HTTPResponse() const { return response_; }
  const std::optional<platform::Data>& HTTPBody() const { return body_; }
  std::string description() const override;

 private:
  std::optional<platform::HTTPURLResponse> response_;
  std::optional<platform::Data> body_;
};

// Sends `request` as a data task of `session`. The promise fulfils with a UTLURLSessionDataResponse
// whenever an answer came, whatever its HTTP status, and rejects with the task's error otherwise.
std::shared_ptr<promises::PRMPromise> utl_dataTaskPromiseWithRequest(
    const std::shared_ptr<platform::URLSession>& session, platform::URLRequest request);

}  // namespace utilities
