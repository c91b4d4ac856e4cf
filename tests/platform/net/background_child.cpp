// A process that starts a background download and dies in the middle of it, as an application killed
// by the system would: `background_child <directory> <identifier> <url> <exit-while-writing|exit-when-finished>`.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/net/url_session.h"

namespace {

constexpr std::int64_t kExitAfterBytes = 100'000;
constexpr auto kGiveUpAfter = std::chrono::seconds(30);

class DyingDelegate : public platform::URLSessionDelegate {
 public:
  explicit DyingDelegate(bool whileWriting) : whileWriting_(whileWriting) {}

  void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t total, std::int64_t) override {
    if (whileWriting_ && total >= kExitAfterBytes) _exit(0);
  }
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&) override {
    if (!whileWriting_) _exit(0);
  }
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&) override {
    _exit(3);  // the process was meant to die before this
  }

 private:
  bool whileWriting_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto configuration = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(argv[2]);
  configuration.setBackgroundDirectory(argv[1]);
  configuration.setAllowsInsecureHTTP(true);
  auto session = platform::URLSession::sessionWithConfiguration(
      configuration, std::make_shared<DyingDelegate>(std::string(argv[4]) == "exit-while-writing"));
  auto task = session->downloadTaskWithURL(*platform::URL::URLWithString(argv[3]));
  task->setTaskDescription("chapter 7");
  task->resume();
  std::this_thread::sleep_for(kGiveUpAfter);
  return 4;
}
