// A process that ends while its session is in the middle of TLS handshakes, as an application quits
// with a shared session still fetching: `exit_child <https-url> <completions>`. It keeps several
// requests to the server on their way (each one that ends goes again), and returns from main once
// `completions` have ended, so that the process's exit meets the session's thread inside the TLS
// library. Exits 0; 2 for bad arguments, 4 when the requests never ended.
// `exit_child <https-url> challenge` returns from main while the session's thread waits for a trust
// decision the delegate never gives; `exit_child <https-url> body` while it waits on a body stream whose
// bytes never come. Both must still end (the exit does not wait for what cannot end).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"
#include "platform/net/input_stream.h"
#include "platform/net/url_session.h"
#include "platform/net/url_session_delegate.h"

namespace {

constexpr int kOnTheirWay = 6;
constexpr auto kGiveUpAfter = std::chrono::seconds(30);

// The session's threads outlive main's return (that is the point), and still lock and signal these:
// they are never destroyed, so the exit's destructors cannot pull them from under a thread.
std::mutex& mutex = *new std::mutex;
std::condition_variable& ended = *new std::condition_variable;
int completions = 0;

void fetch(const std::shared_ptr<platform::URLSession>& session, const platform::URL& url) {
  session
      ->dataTaskWithURL(url,
                        [session, url](auto&&...) {
                          {
                            std::lock_guard lock(mutex);
                            ++completions;
                          }
                          ended.notify_all();
                          fetch(session, url);
                        })
      ->resume();
}

bool waiting = false;

void nowWaiting() {
  {
    std::lock_guard lock(mutex);
    waiting = true;
  }
  ended.notify_all();
}

// Never answers a trust challenge.
class SilentDelegate : public platform::URLSessionDelegate {
 public:
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&,
                           ChallengeHandler) override {
    nowWaiting();
  }
};

// Trusts whatever the server presents: the body's wait is what is looked at.
class TrustingDelegate : public platform::URLSessionDelegate {
 public:
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge& challenge,
                           ChallengeHandler completionHandler) override {
    completionHandler(platform::URLSessionAuthChallengeDisposition::UseCredential,
                      platform::URLCredential::credentialForTrust(challenge.protectionSpace.serverTrust));
  }
};

// A body whose bytes never come.
class EndlessStream : public platform::InputStream {
 public:
  std::ptrdiff_t read(std::uint8_t*, std::size_t) override {
    nowWaiting();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

// Starts one request that waits for what never comes, and returns once the session's thread waits.
int endWhileWaiting(const platform::URL& url, const std::string& what) {
  const auto queue = platform::DispatchQueue::global(platform::QueuePriority::Default);
  auto configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
  std::shared_ptr<platform::URLSession> session;
  if (what == "challenge") {
    session = platform::URLSession::sessionWithConfiguration(configuration, std::make_shared<SilentDelegate>(), queue);
    session->dataTaskWithURL(url)->resume();
  } else if (what == "body") {
    session = platform::URLSession::sessionWithConfiguration(configuration, std::make_shared<TrustingDelegate>(), queue);
    platform::URLRequest request(url);
    request.setHTTPMethod("POST");
    request.setHTTPBodyStream(std::make_shared<EndlessStream>());
    session
        ->dataTaskWithRequest(request,
                              [](auto&&, auto&&, std::optional<platform::Error> error) {
                                std::fprintf(stderr, "ended: %s\n", error ? error->localizedDescription().c_str() : "ok");
                              })
        ->resume();
  } else {
    return 2;
  }
  std::unique_lock lock(mutex);
  if (!ended.wait_for(lock, kGiveUpAfter, [&] { return waiting; })) return 4;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto url = platform::URL::URLWithString(argv[1]);
  if (url && (std::string(argv[2]) == "challenge" || std::string(argv[2]) == "body")) return endWhileWaiting(*url, argv[2]);
  const int wanted = std::atoi(argv[2]);
  if (!url || wanted <= 0) return 2;
  auto session = platform::URLSession::sessionWithConfiguration(
      platform::URLSessionConfiguration::ephemeralSessionConfiguration(), nullptr,
      platform::DispatchQueue::global(platform::QueuePriority::Default));
  for (int i = 0; i < kOnTheirWay; ++i) fetch(session, *url);
  std::unique_lock lock(mutex);
  if (!ended.wait_for(lock, kGiveUpAfter, [&] { return completions >= wanted; })) return 4;
  return 0;
}
