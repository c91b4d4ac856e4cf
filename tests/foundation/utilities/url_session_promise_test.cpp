/*
 * Drives utl_dataTaskPromiseWithRequest over loopback sockets and checks how the promise settles.
 * The fixture's send() issues a POST and runs the main loop until the promise stops pending, so
 * the tests look at a settled promise. An HTTP answer, even a 500, fulfils it with response and
 * body, while a connection that cannot be made rejects it with an error in the URL error domain.
 */
#include "foundation/utilities/url_session_promise.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/net/url_error.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"

using platform::Data;
using platform::URL;
using platform::URLRequest;
using promises::PRMPromise;
using utilities::utl_dataTaskPromiseWithRequest;
using utilities::UTLURLSessionDataResponse;

namespace {
class URLSessionPromiseTest : public ::testing::Test {
 protected:
  // Tasks already started may finish, but an invalidated session takes no new ones, so this
  // belongs after the last send().
  void TearDown() override { session->finishTasksAndInvalidate(); }

  std::shared_ptr<PRMPromise> send(const std::string& url) {
    URLRequest request(URL::URLWithString(url));
    request.setHTTPMethod("POST");
    request.setValue(std::string("promise"), "X-Test");
    request.setHTTPBody(Data{'h', 'i'});
    auto promise = utl_dataTaskPromiseWithRequest(session, std::move(request));
    // EXPECT, because ASSERT cannot be used in a function that returns a value. After a timeout
    // the promise comes back still pending, and the caller's ASSERT on its state stops the test
    // before the value or error is read.
    EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return !promise->isPending(); }));
    return promise;
  }

  static platform::URLSessionConfiguration loopbackConfiguration() {
    auto configuration = platform::URLSessionConfiguration::defaultSessionConfiguration();
    configuration.setAllowsInsecureHTTP(true);  // the loopback server speaks plain HTTP
    return configuration;
  }

  std::shared_ptr<platform::URLSession> session = platform::URLSession::sessionWithConfiguration(loopbackConfiguration());
};
}  // namespace

TEST_F(URLSessionPromiseTest, AnyHTTPAnswerFulfilsWithResponseAndBody) {
  auto server = testsupport::LoopbackServer::startHTTP();
  const std::vector<std::tuple<std::string, int, std::string>> answers = {{"/ok", 200, "fine"},
                                                                          {"/broken", 500, "server trouble"}};
  for (const auto& [path, status, body] : answers) {
    testsupport::Behaviour behaviour;
    behaviour.status = status;
    behaviour.body = body;
    server->route(path, behaviour);
  }
  for (const auto& [path, status, body] : answers) {
    SCOPED_TRACE(path);
    auto promise = send(server->url(path));
    ASSERT_TRUE(promise->isFulfilled()) << promise->description();
    auto answer = promise->value().objectAs<UTLURLSessionDataResponse>();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->HTTPResponse());
    EXPECT_EQ(answer->HTTPResponse()->statusCode(), status);
    EXPECT_EQ(answer->HTTPBody(), Data(body.begin(), body.end()));
  }
  // send() waits for each answer before the next request starts, so the server's record follows
  // the order of the table and index 0 is "/ok".
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ok");
  EXPECT_EQ(requests[0].header("X-Test"), "promise");
  EXPECT_EQ(requests[0].body, "hi");
}

TEST_F(URLSessionPromiseTest, ARefusedConnectionRejectsWithTheTaskError) {
  // A port held by a socket that does not listen: connections to it are refused, and no one else can
  // take it while the test runs.
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero from the initializer, which lets the kernel pick a free one;
  // getsockname() then writes the chosen port back into address.
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // send() returns only after the promise settles or the wait runs out, so the socket can be
  // closed right after it and not before.
  auto promise = send("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/gone");
  ::close(socket);
  ASSERT_TRUE(promise->isRejected());
  EXPECT_EQ(promise->error()->domain, platform::NSURLErrorDomain);
  EXPECT_EQ(promise->error()->code, platform::NSURLErrorCannotConnectToHost);
}
