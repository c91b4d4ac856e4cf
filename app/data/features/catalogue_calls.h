// What the data controller's components need of its transport: building a signed request, one
// synchronous GET with its answer imported, and an asynchronous JSON post.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace app {

struct CatalogueCalls {
  using Completion = std::function<void(std::optional<platform::Error> error)>;

  // The request for the endpoint with these own items; nothing with `error` set when none can be built.
  std::function<std::optional<platform::URLRequest>(std::string_view endpoint,
                                                    std::vector<platform::URLQueryItem> params, platform::Error* error)>
      buildRequest;
  // The imported answer, or nil when the request failed (logged by the transport).
  std::function<platform::Value(std::string_view endpoint, std::vector<platform::URLQueryItem> params)> get;
  // Posts the JSON body; the completion gets nil or the error, on the URL session's queue.
  std::function<void(platform::Data body, platform::URLRequest request, Completion completion)> post;
};

}  // namespace app
