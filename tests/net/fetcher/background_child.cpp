// A process that starts a background download through a fetcher and dies in the middle of it, as an
// application killed by the system would: `fetcher_background_child <home> <url> <destination>`.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "net/fetcher/session_fetcher.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/container.h"

namespace {

constexpr std::int64_t kExitAfterBytes = 100'000;
constexpr double kGiveUpSeconds = 30;
constexpr const char* kSuite = "fetcher-background-test";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  platform::Container::setRoot(argv[1]);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  fetcher::HFSessionFetcher::setFetcherUserDefaultsFactory([] { return std::make_shared<platform::UserDefaults>(kSuite); });
  auto fetcher = fetcher::HFSessionFetcher::fetcherWithURLString(argv[2]);
  fetcher->setDestinationFileURL(platform::URL::fileURLWithPath(argv[3]));
  fetcher->setUseBackgroundSession(true);
  fetcher->setClientWillReconnectBackgroundSession(true);
  fetcher->setSessionUserInfo(platform::Dictionary{{"book", "7"}});
  fetcher->setDownloadProgressBlock([](std::int64_t, std::int64_t total, std::int64_t) {
    if (total >= kExitAfterBytes) _exit(0);
  });
  fetcher->beginFetchWithCompletionHandler([](auto, auto) { _exit(3); });  // meant to die before this
  platform::RunLoop::main().runUntil([] { return false; }, kGiveUpSeconds);
  return 4;
}
