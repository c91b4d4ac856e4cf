// A second service server on a port in use: start() fails with the reason instead of sharing the port
// with the first (which would split the requests between them).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <httplib.h>

#include <vector>

#include "tests/support/socket_probe.h"
#include "tools/service-server/service_server.h"

namespace serviceserver {
namespace {

TEST(ServiceServerPortTest, APortInUseIsRefusedWithTheReason) {
  ServiceServer first;
  const int port = first.start();
  ASSERT_GT(port, 0);
  ServerOptions same;
  same.port = port;
  ServiceServer second(same);
  try {
    second.start();
    ADD_FAILURE() << "the second server started on port " << port;
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  }
  second.stop();
  first.stop();
}

// An answer's headers and body are two writes; with Nagle's algorithm on, the body waits for the
// client's delayed acknowledgement (about 40 ms a request on loopback).
TEST(ServiceServerPortTest, AcceptedConnectionsSendWithoutDelay) {
  ServiceServer server;
  const int port = server.start();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  ASSERT_TRUE(client.Get("/no-such-route"));
  EXPECT_EQ(testsupport::serverSideNoDelay(port), std::vector<bool>{true});
  client.stop();
  server.stop();
}

}  // namespace
}  // namespace serviceserver
