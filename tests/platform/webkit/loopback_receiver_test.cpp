#include "platform/webkit/loopback_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <fstream>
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
#include "platform/uikit/alert.h"
#include "platform/uikit/view_controller.h"
#include "platform/uikit/window.h"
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

// An answer whose outcome is still to come (a code yet to be exchanged) goes to the handler at once, but
// its page waits, the browser's connection open, until the caller says how the sign-in ended: the page
// then says that, never "Signed in" of a sign-in that failed. A word before the answer counts for
// nothing; closed without a word, the page only sends the person back to the app.
TEST(LoopbackReceiver, APendingAnswersPageSaysHowTheSignInEnded) {
  struct Case {
    const char* name;
    std::optional<LoopbackVerdict> outcome;  // none: the receiver is closed instead
    const char* title;
  };
  for (const Case& c : {Case{"signed in", LoopbackVerdict::SignedIn, "Signed in"},
                        Case{"failed after the answer", LoopbackVerdict::Failed, "Sign-in failed"},
                        Case{"closed", std::nullopt, "Answer received"}}) {
    SCOPED_TRACE(c.name);
    auto receiver = LoopbackReceiver::open();
    ASSERT_TRUE(receiver);
    std::optional<std::optional<std::string>> received;
    receiver->start([&](std::optional<std::string> url) { received = url; },
                    [](const std::string&) { return LoopbackVerdict::Pending; });
    receiver->settle(LoopbackVerdict::Failed);  // nothing waits yet: no word on the next answer
    const int port = receiver->port();
    auto page = std::async(std::launch::async, [port] { return get(port, "/oauth2callback?code=c&state=s"); });
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return received.has_value(); }));
    EXPECT_EQ(*received, std::optional<std::string>(receiver->redirectURI() + "?code=c&state=s"));
    testsupport::runMainLoopUntil([] { return false; }, 0.1);
    EXPECT_EQ(page.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the page waits for the outcome";

    if (c.outcome) {
      receiver->settle(*c.outcome);
      receiver->settle(LoopbackVerdict::AccessDenied);  // the first word stands
    } else {
      receiver->close();
    }
    ASSERT_EQ(page.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto answer = page.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->rfind("HTTP/1.1 200", 0), 0u) << *answer;
    EXPECT_NE(answer->find(std::string("<title>") + c.title + "</title>"), std::string::npos) << *answer;
    if (!c.outcome || *c.outcome != LoopbackVerdict::SignedIn) {
      EXPECT_EQ(answer->find("signed in"), std::string::npos) << *answer;
    }
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return !get(receiver->port(), "/oauth2callback?state=s"); }));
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
  auto browser = std::make_shared<DesktopURLOpener>([spawns](const std::vector<std::string>& argv, DesktopURLOpener::Verdict) {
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

// A program in a temporary folder standing in for the desktop's opener (the one found first on PATH): it
// notes the address it is given and its process id, then ends with `status` (when `holds`, only once
// `release` lets it).
class OpenerProgram {
 public:
  explicit OpenerProgram(int status, bool holds = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelloran-opener-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    program_ = folder_ / "xdg-open";
    const auto go = folder_ / "go";
    if (holds) {
      EXPECT_EQ(::mkfifo(go.c_str(), 0600), 0);
    }
    std::ofstream(program_) << "#!/bin/sh\necho $$ > '" << (folder_ / "pid").string() << "'\nprintf '%s\\n' \"$1\" > '"
                            << (folder_ / "opened.tmp").string() << "'\nmv '" << (folder_ / "opened.tmp").string()
                            << "' '" << (folder_ / "opened").string() << "'\n"
                            << (holds ? "read line < '" + go.string() + "'\n" : std::string()) << "exit " << status << "\n";
    std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
  }
  // Lets a holding program end.
  void release() const {
    const int go = ::open((folder_ / "go").c_str(), O_WRONLY);
    ASSERT_GE(go, 0);
    EXPECT_EQ(::write(go, "\n", 1), 1);
    ::close(go);
  }
  ~OpenerProgram() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // The desktop opener with this program in xdg-open's place.
  std::shared_ptr<DesktopURLOpener> opener() const {
    return std::make_shared<DesktopURLOpener>([program = program_.string()](const std::vector<std::string>& argv,
                                                                           DesktopURLOpener::Verdict verdict) {
      std::vector<std::string> replaced = argv;
      replaced[0] = program;
      return DesktopURLOpener::spawnDetached(replaced, std::move(verdict));
    });
  }
  // The address the program was given, once it has noted it.
  std::optional<std::string> opened() const {
    std::ifstream in(folder_ / "opened");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
  }
  // Whether the program ran and was reaped (no zombie left).
  bool reaped() const {
    pid_t pid = 0;
    std::ifstream(folder_ / "pid") >> pid;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

// An opener that starts and then ends with a failure (xdg-open's 3: no way to open the address) ends the
// started session with the browser's failure and its message, shown over the front screen too, and the
// attempt's loopback address stops listening. One that ends with 0 leaves the session waiting for the
// browser's answer, which completes it.
TEST(DesktopAuthentication, AnOpenerEndingWithAFailureEndsTheSessionAndClosesItsAddress) {
  struct Case {
    const char* name;
    int status;
    bool fails;
  };
  for (const Case& c : {Case{"exit 3", 3, true}, Case{"exit 0", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto window = std::make_shared<Window>();
    auto root = ViewController::make();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    OpenerProgram program(c.status);
    Application::shared()->setURLOpener(std::make_shared<DesktopAuthenticationBackEnd>(program.opener()));
    SystemLog::startCapture();

    const auto redirect = AuthenticationSession::loopbackRedirectURI();
    ASSERT_TRUE(redirect);
    const int port = *URL::URLWithString(*redirect)->port();
    const std::string authURL = "https://accounts.test/o/oauth2/v2/auth?redirect_uri=" + *redirect + "&state=s1";
    int completions = 0;
    std::optional<std::string> callback;
    std::optional<Error> error;
    auto session = std::make_shared<AuthenticationSession>(authURL, "ignored",
                                                           [&](std::optional<std::string> url, std::optional<Error> e) {
                                                             ++completions;
                                                             callback = url;
                                                             error = e;
                                                           });
    ASSERT_TRUE(session->start()) << "the opener program started";
    ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return program.opened().has_value() && program.reaped(); }));
    EXPECT_EQ(program.opened(), authURL);

    if (c.fails) {
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completions > 0; }));
      EXPECT_FALSE(callback);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain, kDesktopBrowserErrorDomain);
      EXPECT_EQ(error->code, kDesktopBrowserErrorNotStarted);
      EXPECT_EQ(error->localizedDescription(), kBrowserMissingMessage);
      EXPECT_TRUE(testsupport::runMainLoopUntil([&] { return !get(port, "/oauth2callback?code=late&state=s1"); }))
          << "nobody listens at the attempt's address any more";
      auto alert = std::dynamic_pointer_cast<AlertController>(root->presentedViewController());
      ASSERT_TRUE(alert) << "the person is told";
      EXPECT_EQ(alert->message(), kBrowserMissingMessage);
      EXPECT_TRUE(alert->tapActionWithTitle(kBrowserMissingOKTitle));
      bool logged = false;
      for (const auto& line : SystemLog::capturedLines()) logged |= line.text == kBrowserMissingMessage;
      EXPECT_TRUE(logged);
    } else {
      // The verdict of the ended opener has reached the main queue by now; the session still waits.
      RunLoop::main().runUntil([] { return false; }, 0.05);
      EXPECT_EQ(completions, 0);
      EXPECT_FALSE(root->presentedViewController());
      const auto answer = get(port, "/oauth2callback?code=abc&state=s1");
      ASSERT_TRUE(answer) << "the address still listens";
      ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return completions > 0; }));
      EXPECT_FALSE(error);
      EXPECT_EQ(callback, std::optional<std::string>(*redirect + "?code=abc&state=s1"));
    }
    RunLoop::main().runUntil([] { return false; }, 0.05);
    EXPECT_EQ(completions, 1);
    SystemLog::stopCapture();
    Application::shared()->reset();
  }
}

// An opener that fails only after the person cancelled the session (or a newer sign-in replaced it)
// changes nothing: the session stays cancelled and nobody is told about a browser.
TEST(DesktopAuthentication, AnOpenerFailingAfterTheSessionEndedChangesNothing) {
  auto window = std::make_shared<Window>();
  auto root = ViewController::make();
  window->setRootViewController(root);
  window->makeKeyAndVisible();
  OpenerProgram program(3, true);
  Application::shared()->setURLOpener(std::make_shared<DesktopAuthenticationBackEnd>(program.opener()));
  const auto redirect = AuthenticationSession::loopbackRedirectURI();
  ASSERT_TRUE(redirect);
  int completions = 0;
  std::optional<Error> error;
  auto session = std::make_shared<AuthenticationSession>("https://accounts.test/auth?redirect_uri=" + *redirect, "x",
                                                         [&](std::optional<std::string>, std::optional<Error> e) {
                                                           ++completions;
                                                           error = e;
                                                         });
  ASSERT_TRUE(session->start());
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return program.opened().has_value(); }));
  session->cancel();
  ASSERT_EQ(completions, 1);
  program.release();
  ASSERT_TRUE(testsupport::runMainLoopUntil([&] { return program.reaped(); }));
  RunLoop::main().runUntil([] { return false; }, 0.05);
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kAuthenticationErrorDomain);
  EXPECT_EQ(error->code, kAuthenticationErrorCanceledLogin);
  EXPECT_FALSE(root->presentedViewController());
  Application::shared()->reset();
}

}  // namespace
}  // namespace platform
