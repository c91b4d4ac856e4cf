// The REST client's request paths against a loopback server that records each request target exactly
// as it arrived: the installation identifier is the server's choice, so it must stay one path segment.

#include <gtest/gtest.h>

#include "tests/services/core/installations/installations_fixture.h"
#include "tests/support/loopback_server.h"

namespace services::testing {
namespace {

using InstallationRequestTest = InstallationsTest;

TEST_F(InstallationRequestTest, ServerChosenIdentifierStaysOnePathSegment) {
  auto recorder = testsupport::LoopbackServer::startHTTP();
  auto session = platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::ephemeralSessionConfiguration());
  sessions_.push_back(session);
  ZAZAduzovevudoraAPIService service(session, kTestAPIKey, kTestProject, recorder->baseURL());
  const std::string installations = std::string("/v1/projects/") + kTestProject + "/installations/";

  struct Case {
    std::string fid;
    std::string segment;
  };
  const Case cases[] = {
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {"..", "%2E%2E"},
      {"x y;z", "x%20y%3Bz"},
      // An identifier the client generates needs no escaping and is sent as it is.
      {"cAbC-_0123456789abcdef", "cAbC-_0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid);
    recorder->clearRequests();
    auto item = std::make_shared<ZAZAduzovevudoraItem>(kGoodAppID, kDIRAziDefaultAppName);
    item->didezidiInstallationID = c.fid;
    item->refreshToken = "refresh-token";
    // The recorder knows no route: both answer 404, which is all this test needs.
    ASSERT_TRUE(settle(service.refreshAuthTokenForInstallation(item)));
    ASSERT_TRUE(settle(service.deleteInstallation(item)));
    const auto requests = recorder->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, installations + c.segment + "/authTokens:generate");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, installations + c.segment + "/");
    EXPECT_EQ(item->didezidiInstallationID, c.fid) << "the item passed in is never changed";
  }
}

}  // namespace
}  // namespace services::testing
