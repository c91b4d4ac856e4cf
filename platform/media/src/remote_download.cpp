// Remote assets arrive through the URL-loading layer: one data task streams the body into the asset's
// byte source as it comes.
#include "platform/media/media_error.h"
#include "platform/media/src/media_source.h"
#include "platform/net/url_session.h"

namespace platform::media {
namespace {

constexpr int kFirstFailureStatus = 400;

class DownloadDelegate final : public URLSessionDelegate {
 public:
  DownloadDelegate(std::weak_ptr<ByteSource> bytes, std::string url) : bytes_(std::move(bytes)), url_(std::move(url)) {}

  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const HTTPURLResponse& response,
                          std::function<void(URLSessionResponseDisposition)> completionHandler) override {
    auto bytes = bytes_.lock();
    if (!bytes || response.statusCode() >= kFirstFailureStatus) {
      if (bytes) bytes->finish(httpStatusError(url_, response.statusCode()));
      return completionHandler(URLSessionResponseDisposition::Cancel);
    }
    if (response.expectedContentLength() >= 0) bytes->setExpectedLength(static_cast<std::uint64_t>(response.expectedContentLength()));
    completionHandler(URLSessionResponseDisposition::Allow);
  }

  void didReceiveData(const SessionPtr&, const DataTaskPtr& task, const Data& data) override {
    if (auto bytes = bytes_.lock()) {
      bytes->append(data.data(), data.size());
    } else {
      task->cancel();
    }
  }

  void didCompleteWithError(const SessionPtr& session, const TaskPtr&, const std::optional<Error>& error) override {
    // A source that already failed (an HTTP status) keeps that reason over the cancellation's.
    if (auto bytes = bytes_.lock()) bytes->finish(error);
    session->finishTasksAndInvalidate();
  }

 private:
  std::weak_ptr<ByteSource> bytes_;
  std::string url_;
};

}  // namespace

std::function<void()> startDownload(const URL& url, std::shared_ptr<ByteSource> bytes) {
  auto delegate = std::make_shared<DownloadDelegate>(bytes, url.absoluteString());
  auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), delegate);
  auto task = session->dataTaskWithURL(url);
  task->resume();
  std::weak_ptr<URLSessionDataTask> weakTask = task;
  return [weakTask] {
    if (auto task = weakTask.lock()) task->cancel();
  };
}

}  // namespace platform::media
