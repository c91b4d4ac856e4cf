// A process that ends while its session is in the middle of TLS handshakes, as an application quits
// with a shared session still fetching: `exit_child <https-url> <completions>`. It keeps several
// requests to the server on their way (each one that ends goes again), and returns from main once
// `completions` have ended, so that the process's exit meets the session's thread inside the TLS
// library. Exits 0; 2 for bad arguments, 4 when the requests never ended.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/net/url_session.h"

namespace {

constexpr int kOnTheirWay = 6;
constexpr auto kGiveUpAfter = std::chrono::seconds(30);

std::mutex mutex;
std::condition_variable ended;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const auto url = platform::URL::URLWithString(argv[1]);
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
