/*
 * Runs a browser screen against a loopback HTTPS server and plays a person who taps a
 * custom-scheme link and then Done. The link must travel from the page to the application delegate
 * without a second request, and closing must reach the screen's own delegate once. The test sets
 * the shared application's delegate and the default transport security, and puts both back at its
 * end.
 */
#include "platform/webkit/safari_view_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/net/url_session_configuration.h"
#include "platform/system/application.h"
#include "platform/uikit/person.h"
#include "platform/uikit/window.h"
#include "platform/webkit/authentication_session.h"
#include "tests/support/loopback_server.h"
#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

namespace platform {
namespace {

struct AppDelegate : ApplicationDelegate {
  std::vector<std::pair<std::string, std::string>> opened;
  bool openURL(Application&, const std::string& url, const Dictionary& options) override {
    const Value* source = options.find(kApplicationOpenURLOptionsSourceApplicationKey);
    // A missing source option is stored as empty text, so the check on the second member fails
    // without a null access.
    opened.emplace_back(url, source ? source->stringValue() : std::string());
    return true;
  }
};

struct FinishRecorder : SafariViewControllerDelegate {
  int finished = 0;
  void safariViewControllerDidFinish(SafariViewController&) override { ++finished; }
};

TEST(SafariViewController, HandsCallbackSchemesToTheAppAndTellsWhenDone) {
  testsupport::TestCertificateAuthority authority;
  auto certificate = authority.issueServerCertificate();
  // The server's certificate comes from this authority, so its root has to be set before the page
  // is loaded.
  URLSessionConfiguration::setDefaultTransportSecurity(false, {authority.certificate().der()});
  auto server = testsupport::LoopbackServer::startHTTPS(*certificate);
  server->route("/page", {.body = "<title>Account</title><p>Signed in.</p><a href=\"myapp:/done?ok=1\">Back to the app</a>",
                          .contentType = "text/html"});
  auto app = std::make_shared<AppDelegate>();
  Application::shared()->setDelegate(app);

  auto window = std::make_shared<Window>();
  auto root = ViewController::make();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  Person person(window);

  auto browser = std::make_shared<SafariViewController>(server->url("/page"));
  auto recorder = std::make_shared<FinishRecorder>();
  browser->setDelegate(recorder);
  root->presentViewController(browser, false);
  // The page loads on the main loop, so the link can be tapped only once it has been drawn.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return person.findByTitle("Back to the app") != nullptr; }));
  EXPECT_EQ(browser->webView()->title(), "Account");

  ASSERT_TRUE(person.tapTitle("Back to the app"));
  ASSERT_EQ(app->opened.size(), 1u);
  EXPECT_EQ(app->opened[0].first, "myapp:/done?ok=1");
  EXPECT_EQ(app->opened[0].second, "com.apple.SafariViewService");
  EXPECT_EQ(browser->webView()->title(), "Account");  // not loaded in the browser
  // The one request is for the page itself; following the link sent nothing.
  EXPECT_EQ(server->requestCount(), 1u);

  ASSERT_TRUE(person.tapTitle("Done"));
  // Waits for both effects, the delegate call and the removal from the presenting controller.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return recorder->finished == 1 && !root->presentedViewController(); }));
  browser->done();  // a second Done tells nobody again
  EXPECT_EQ(recorder->finished, 1);

  Application::shared()->reset();
  URLSessionConfiguration::setDefaultTransportSecurity(false, {});
}

}  // namespace
}  // namespace platform
