#pragma once

// The endpoint table of the catalogue server: for each name, its method, the items the client must send
// and the work that makes the answer from the state.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/catalogue-server/catalogue_server.h"

namespace catalogue {

struct EndpointCall {
  CatalogueState& state;
  const LoggedRequest& request;
  const std::optional<User>& caller;  // absent only for "newuser"
  const std::string& baseUrl;
};

struct EndpointAnswer {
  int status = 200;
  nlohmann::json body;
};

struct Endpoint {
  std::string_view name;
  std::string_view method;
  std::vector<std::string_view> requiredItems;
  EndpointAnswer (*answer)(const EndpointCall& call);
};

const Endpoint* findEndpoint(std::string_view name);

// Checks the method and the required items, then answers; a request the endpoint cannot read gets an
// "error" answer naming the problem.
EndpointAnswer answerCall(const Endpoint& endpoint, const EndpointCall& call);

}  // namespace catalogue
