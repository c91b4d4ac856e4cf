// A process that begins a file upload whose chunks run in background sessions and dies while the first
// chunk is on its way: `fetcher_upload_child <home> <start-url> <file>`.
#include <unistd.h>

#include "net/fetcher/session_upload_fetcher.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/container.h"

namespace {

constexpr std::int64_t kChunkSize = 1024 * 1024;
constexpr double kGiveUpSeconds = 30;
constexpr const char* kSuite = "fetcher-upload-background-test";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  platform::Container::setRoot(argv[1]);
  platform::URLSessionConfiguration::setDefaultTransportSecurity(true, {});
  fetcher::HFSessionFetcher::setFetcherUserDefaultsFactory([] { return std::make_shared<platform::UserDefaults>(kSuite); });
  platform::URLRequest request(platform::URL::URLWithString(argv[2]));
  auto upload = fetcher::HFSessionUploadFetcher::uploadFetcherWithRequest(request, "audio/mpeg", kChunkSize, nullptr);
  upload->setUploadFileURL(platform::URL::fileURLWithPath(argv[3]));
  std::weak_ptr<fetcher::HFSessionUploadFetcher> weak = upload;
  upload->setSendProgressBlock([weak](std::int64_t, std::int64_t, std::int64_t) {
    if (auto u = weak.lock(); u && u->chunkFetcher()) _exit(0);
  });
  upload->beginFetchWithCompletionHandler([](auto, auto) { _exit(3); });  // meant to die before this
  platform::RunLoop::main().runUntil([] { return false; }, kGiveUpSeconds);
  return 4;
}
