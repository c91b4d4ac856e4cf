// An application run that ends while its background session hands over a finished chapter download:
// `download_child <background directory> <session identifier> <url>`. The next run's download manager,
// made with the same identifier, receives the download again.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/net/url_session.h"

namespace {

constexpr auto kGiveUpAfter = std::chrono::seconds(30);

class EndingDelegate : public platform::URLSessionDelegate {
 public:
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&) override { _exit(0); }
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&) override {
    _exit(3);  // the download failed instead
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto configuration = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(argv[2]);
  configuration.setBackgroundDirectory(argv[1]);
  configuration.setAllowsInsecureHTTP(true);
  auto session = platform::URLSession::sessionWithConfiguration(configuration, std::make_shared<EndingDelegate>());
  session->downloadTaskWithURL(*platform::URL::URLWithString(argv[3]))->resume();
  std::this_thread::sleep_for(kGiveUpAfter);
  return 4;
}
