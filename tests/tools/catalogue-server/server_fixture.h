#pragma once

#include <gtest/gtest.h>

#include "tests/tools/catalogue-server/signed_client.h"
#include "tools/catalogue-server/catalogue_server.h"

namespace catalogue::testing {

// A server with the sample catalogue on a free loopback port, a client, and one registered user.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : port(server.start()), client(port), user(client.registerUser()) {}

  // The JSON body of a result; null when there is no answer or it is not JSON.
  static nlohmann::json body(const httplib::Result& result) {
    if (!result) return nullptr;
    auto parsed = nlohmann::json::parse(result->body, nullptr, false);
    return parsed.is_discarded() ? nullptr : parsed;
  }

  static nlohmann::json errorAnswer(int code, const std::string& message) {
    return {{"msg", "error"}, {"error", code}, {"message_key", message}};
  }

  CatalogueServer server;
  int port;
  SignedClient client;
  Session user;
};

}  // namespace catalogue::testing
