// A second service server on a port in use: start() fails with the reason instead of sharing the port
// with the first (which would split the requests between them).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace serviceserver
