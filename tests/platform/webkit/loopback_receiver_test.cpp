#include "platform/webkit/loopback_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url.h"
#include "platform/system/system_log.h"
#include "platform/webkit/authentication_session.h"
#include "platform/window/url_opener.h"
#include "tests/support/run_loop_wait.h"

namespace platform {
namespace {

// A plain HTTP client playing the browser: one request, the whole answer, or nullopt when refused.
std::optional<std::string> get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[1024];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (answer.empty()) return std::nullopt;
  return answer;
}

// Stands in for starting xdg-open: records the argument vector; `works` false is a missing program.
struct Spawns {
  std::vector<std::vector<std::string>> argvs;
  bool works = true;
};

TEST(LoopbackReceiver, TakesOneCallbackOnItsPathOnly) {
  auto receiver = LoopbackReceiver::open();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver->redirectURI(), "http://127.0.0.1:" + std::to_string(receiver->port()) + "/oauth2callback");
  std::optional<std::optional<std::string>> received;
  receiver->start([&](std::optional<std::string> url) { received = url; });

  const auto other = get(receiver->port(), "/favicon.ico");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->rfind("HTTP/1.1 404", 0), 0u);
  const auto prefix = get(receiver->port(), "/oauth2callbackX?code=no");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->rfind("HTTP/1.1 404", 0), 0u);

  const auto answer = get(receiver->port(), "/oauth2callback?code=4%2F0abc&state=s1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(answer->find("You can close this tab"), std::string::npos);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return received.has_value(); }));
  EXPECT_EQ(*received, std::optional<std::string>(receiver->redirectURI() + "?code=4%2F0abc&state=s1"));

  // Closed after the one answer: a second request is refused.
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !get(receiver->port(), "/oauth2callback?code=again"); }));
}

// With a judge: requests it does not await are answered with an error page while the receiver waits
// on; the one it takes gets the page of its verdict, goes to the handler and closes the receiver.
TEST(LoopbackReceiver, KeepsWaitingPastAnswersItsJudgeDoesNotAwait) {
  struct Case {
    LoopbackVerdict verdict;
    const char* title;
  };
  for (const Case& c : {Case{LoopbackVerdict::SignedIn, "Signed in"}, Case{LoopbackVerdict::AccessDenied, "Access denied"},
                        Case{LoopbackVerdict::Failed, "Sign-in failed"}}) {
    SCOPED_TRACE(c.title);
    auto receiver = LoopbackReceiver::open();
    ASSERT_TRUE(receiver);
    std::optional<std::optional<std::string>> received;
    std::vector<std::string> judged;
    std::mutex judgedMutex;
    receiver->start([&](std::optional<std::string> url) { received = url; },
                    [&](const std::string& url) {
                      std::lock_guard lock(judgedMutex);
                      judged.push_back(url);
                      return url.ends_with("state=awaited") ? c.verdict : LoopbackVerdict::NotAwaited;
                    });
    for (const char* other : {"/oauth2callback?code=first&state=other", "/oauth2callback?error=access_denied"}) {
      const auto answer = get(receiver->port(), other);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->rfind("HTTP/1.1 400", 0), 0u) << *answer;
      EXPECT_NE(answer->find("<title>Not the sign-in in progress</title>"), std::string::npos) << *answer;
      EXPECT_FALSE(receiver->isClosed());
    }
    EXPECT_EQ(get(receiver->port(), "/favicon.ico")->rfind("HTTP/1.1 404", 0), 0u) << "other paths are not judged";

    const auto answer = get(receiver->port(), "/oauth2callback?code=c&state=awaited");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
    EXPECT_NE(answer->find(std::string("<title>") + c.title + "</title>"), std::string::npos) << *answer;
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return received.has_value(); }));
    EXPECT_EQ(*received, std::optional<std::string>(receiver->redirectURI() + "?code=c&state=awaited"));
    {
      std::lock_guard lock(judgedMutex);
      EXPECT_EQ(judged, (std::vector<std::string>{receiver->redirectURI() + "?code=first&state=other",
                                                  receiver->redirectURI() + "?error=access_denied",
                                                  receiver->redirectURI() + "?code=c&state=awaited"}));
    }
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !get(receiver->port(), "/oauth2callback?state=awaited"); }));
  }
}

TEST(LoopbackReceiver, ClosesAfterTenMinutesOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  Clock::setCurrent(clock);
  auto receiver = LoopbackReceiver::open();
  ASSERT_TRUE(receiver);
  std::optional<std::optional<std::string>> received;
  receiver->start([&](std::optional<std::string> url) { received = url; });
  clock->advance(LoopbackReceiver::kTimeoutSeconds - 1);
  RunLoop::main().runUntil([] { return false; }, 0.05);
  EXPECT_FALSE(received);
  clock->advance(2);
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return received.has_value(); }));
  EXPECT_FALSE(*received);
  EXPECT_TRUE(receiver->isClosed());
  EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return !get(receiver->port(), "/oauth2callback?code=late"); }));
  Clock::setCurrent(nullptr);
}

TEST(DesktopAuthentication, BrowserGetsTheLoopbackURIAndTheReceiverCompletesTheSession) {
  auto spawns = std::make_shared<Spawns>();
  auto browser = std::make_shared<DesktopURLOpener>([spawns](const std::vector<std::string>& argv) {
    spawns->argvs.push_back(argv);
    return spawns->works;
  });
  Application::shared()->setURLOpener(std::make_shared<DesktopAuthenticationBackEnd>(browser));
  const auto redirect = AuthenticationSession::loopbackRedirectURI();
  ASSERT_TRUE(redirect);
  auto components = *URLComponents::componentsWithString("https://accounts.test/o/oauth2/v2/auth");
  components.setQueryItems(std::vector<URLQueryItem>{{"redirect_uri", *redirect}, {"state", "s9"}});
  const std::string authURL = components.url()->absoluteString();

  std::optional<std::string> callback;
  std::optional<Error> error;
  bool done = false;
  auto session = std::make_shared<AuthenticationSession>(authURL, "ignored",
                                                         [&](std::optional<std::string> url, std::optional<Error> e) {
                                                           done = true;
                                                           callback = url;
                                                           error = e;
                                                         });
  ASSERT_TRUE(session->start());
  ASSERT_EQ(spawns->argvs, (std::vector<std::vector<std::string>>{{"xdg-open", authURL}}));
  EXPECT_NE(authURL.find("redirect_uri=http://127.0.0.1:"), std::string::npos) << authURL;
  const auto port = URL::URLWithString(*redirect)->port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(get(*port, "/oauth2callback?code=abc&state=s9"));
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return done; }));
  EXPECT_FALSE(error);
  EXPECT_EQ(callback, std::optional<std::string>(*redirect + "?code=abc&state=s9"));

  // With no browser to start, the session does not start and says why.
  spawns->works = false;
  SystemLog::startCapture();
  ASSERT_TRUE(AuthenticationSession::loopbackRedirectURI());
  auto failing = std::make_shared<AuthenticationSession>(
      "https://accounts.test/auth?redirect_uri=" + *AuthenticationSession::loopbackRedirectURI(), "x",
      [](std::optional<std::string>, std::optional<Error>) {});
  EXPECT_FALSE(failing->start());
  bool logged = false;
  for (const auto& line : SystemLog::capturedLines()) logged |= line.text == kBrowserMissingMessage;
  SystemLog::stopCapture();
  EXPECT_TRUE(logged);
  // Other back-ends have no loopback redirect.
  Application::shared()->setURLOpener(std::make_shared<ScriptedUserAgent>());
  EXPECT_FALSE(AuthenticationSession::loopbackRedirectURI());
  Application::shared()->reset();
}

}  // namespace
}  // namespace platform
