// Application runs for the relaunch tests.
//
// `download_child <background directory> <session identifier> <url>`: a run that ends while its
// background session hands over a finished chapter download; the next run's download manager, made
// with the same identifier, receives the download again.
//
// `download_child --killed <background directory> <session identifier> <url>...`: a run that starts a
// download of each address and is killed as soon as every one has received its first bytes, leaving
// the tasks in the session's records for the next run.
//
// `download_child --killed-after <bytes> <background directory> <session identifier> <url>...`: the
// same, killed once every download has received at least that many bytes in this run (more than the
// file buffer holds, so that a part of each file is on the disk for the next run to go on from).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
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

// Ends the process, as a kill does, once every task has written `bytes` in this run.
class KilledDelegate : public platform::URLSessionDelegate {
 public:
  KilledDelegate(std::size_t tasks, std::int64_t bytes) : tasks_(tasks), bytes_(bytes) {}
  void didWriteData(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t written, std::int64_t, std::int64_t) override {
    std::lock_guard lock(mutex_);
    if ((received_[task->taskIdentifier()] += written) >= bytes_) started_.insert(task->taskIdentifier());
    if (started_.size() == tasks_) _exit(0);
  }
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&) override {
    _exit(5);  // too fast to be killed midway
  }
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&) override {
    _exit(3);
  }

 private:
  const std::size_t tasks_;
  const std::int64_t bytes_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::int64_t> received_;
  std::set<std::uint64_t> started_;
};

std::shared_ptr<platform::URLSession> session(const char* directory, const char* identifier,
                                              std::shared_ptr<platform::URLSessionDelegate> delegate) {
  auto configuration = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier);
  configuration.setBackgroundDirectory(directory);
  configuration.setAllowsInsecureHTTP(true);
  return platform::URLSession::sessionWithConfiguration(configuration, std::move(delegate));
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t killAfter = 0;
  int directory = 0;  // where the killed run's arguments start
  if (argc >= 5 && std::strcmp(argv[1], "--killed") == 0) {
    killAfter = 1;
    directory = 2;
  } else if (argc >= 6 && std::strcmp(argv[1], "--killed-after") == 0) {
    killAfter = std::max<std::int64_t>(std::atoll(argv[2]), 1);
    directory = 3;
  }
  if (killAfter > 0) {
    const int firstURL = directory + 2;
    auto delegate = std::make_shared<KilledDelegate>(static_cast<std::size_t>(argc - firstURL), killAfter);
    auto killed = session(argv[directory], argv[directory + 1], delegate);
    for (int i = firstURL; i < argc; ++i) killed->downloadTaskWithURL(*platform::URL::URLWithString(argv[i]))->resume();
    std::this_thread::sleep_for(kGiveUpAfter);
    return 4;
  }
  if (argc != 4) return 2;
  auto ending = session(argv[1], argv[2], std::make_shared<EndingDelegate>());
  ending->downloadTaskWithURL(*platform::URL::URLWithString(argv[3]))->resume();
  std::this_thread::sleep_for(kGiveUpAfter);
  return 4;
}
