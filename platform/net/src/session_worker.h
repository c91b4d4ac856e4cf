// The thread of one URL session: it owns the curl multi handle and every transfer, and hands each
// event to the session's delegate queue in the order it happened.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/net/src/background_store.h"
#include "platform/net/url_session.h"

namespace platform {

struct Transfer;

// The kind of a background record that is an upload from a file.
inline constexpr std::string_view kUploadRecordKind = "upload";

class SessionWorker : public std::enable_shared_from_this<SessionWorker> {
 public:
  using ResumeDataHandler = std::function<void(std::optional<Data>)>;
  using DelegateEvent = std::function<void(const std::shared_ptr<URLSessionDelegate>&)>;

  explicit SessionWorker(URLSession& session);
  ~SessionWorker();

  // Takes over the tasks a background session left behind; call before start.
  void restoreBackgroundTasks();
  std::uint64_t highestRestoredIdentifier() const { return highestRestoredIdentifier_; }
  // Starts the thread, which keeps the session alive until the session is invalidated.
  void start(std::shared_ptr<URLSession> session);

  // Commands, from any thread; the worker carries them out in order.
  void addTask(std::shared_ptr<URLSessionTask> task);
  void resumeTask(std::shared_ptr<URLSessionTask> task);
  void suspendTask(std::shared_ptr<URLSessionTask> task);
  void cancelTask(std::shared_ptr<URLSessionTask> task, ResumeDataHandler resumeDataHandler = nullptr);
  void invalidate(bool cancelTasks);
  void getTasks(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> handler);
  // A background session's owner-only copy of an upload body in its store; nothing on failure.
  std::optional<std::string> copyBodyIntoStore(const std::string& path) const;

  // Worker-thread services for the transfers.
  const URLSessionConfiguration& configuration() const { return session_.configuration(); }
  std::shared_ptr<URLSession> sessionPointer() const { return sessionRef_; }
  // Queues a delegate call (dropped when the session has no delegate) / a plain block, in order.
  void deliver(DelegateEvent event);
  void deliverBlock(std::function<void()> block);
  // Easy handles are reused: making one costs more than a small request.
  CURL* takeHandle();
  void recycleHandle(CURL* handle);
  // A response's header block ended; false refuses the response (the transfer fails).
  bool transferHeadersComplete(Transfer& transfer, bool mayRedirect);
  // Evaluates the chain a TLS server presented, offering the challenge to the delegate (the worker
  // waits for the answer); whether the connection may go on.
  bool decideServerTrust(Transfer& transfer, std::vector<Data> chain);

 private:
  void post(std::function<void()> command, bool wake = true);
  void run();
  // A redirect's transfer keeps the start of the first one, so the overall deadline spans them all.
  void startTransfer(const std::shared_ptr<URLSessionTask>& task, URLRequest request, int redirectCount,
                     std::optional<std::chrono::steady_clock::time_point> started = std::nullopt);
  // Answers a "data:" or "file:" request in-process when the configuration allows it; false when the
  // request is not one to serve that way.
  bool serveLocalURL(const std::shared_ptr<URLSessionTask>& task, const URLRequest& request);
  // Answers a data task with a body known in-process (local URLs, the URL cache).
  void answerInProcess(const std::shared_ptr<URLSessionTask>& task, const HTTPURLResponse& response, Data body);
  // Answers a GET data task from the configuration's URL cache when its policy allows; fails it at once
  // when the policy forbids loading and nothing is kept. False when the network is to be asked.
  bool serveCachedResponse(const std::shared_ptr<URLSessionTask>& task, const URLRequest& request);
  // Marks a transfer whose answer the URL cache may keep; keeps a finished one's answer.
  void prepareCaching(Transfer& transfer) const;
  void storeCachedResponse(const Transfer& transfer) const;
  void finishTransfer(Transfer& transfer, CURLcode result);
  void handleRedirect(std::unique_ptr<Transfer> transfer);
  void followRedirect(std::uint64_t identifier, std::optional<URLRequest> request);
  void answerDisposition(std::uint64_t identifier, URLSessionResponseDisposition disposition);
  void failTransfer(std::unique_ptr<Transfer> transfer, Error error);
  // Drops a resumed download's partial file and asks for the whole again, without a range.
  void restartFromStart(std::unique_ptr<Transfer> transfer);
  // A download whose body ended (cleanly or cut): whole when the file's own header says so, a fault of
  // the answer when the header says it is cut; `result` otherwise.
  CURLcode judgeDownloadEnd(Transfer& transfer, CURLcode result);
  void completeTask(const std::shared_ptr<URLSessionTask>& task, std::optional<Error> error,
                    std::optional<Data> data, std::optional<std::string> downloadedFile);
  void afterDelivery(std::uint64_t identifier);
  std::unique_ptr<Transfer> detach(std::uint64_t identifier);
  std::optional<Error> errorFor(Transfer& transfer, CURLcode result) const;
  std::optional<Data> keepForResume(Transfer& transfer);
  void checkTimeouts();
  void finishInvalidationIfDone();
  bool opensDownloadFile(Transfer& transfer);
  void recordBackground(const Transfer& transfer, bool finished);
  bool isBackgroundUpload(const Transfer& transfer) const;
  void persist();
  std::string temporaryDirectory() const;

  URLSession& session_;
  std::shared_ptr<URLSession> sessionRef_;  // held while the thread runs
  CURLM* multi_ = nullptr;

  std::mutex mutex_;
  std::vector<std::function<void()>> commands_;
  bool exited_ = false;

  // Worker thread only.
  bool stopping_ = false;
  bool invalidating_ = false;
  std::map<std::uint64_t, std::shared_ptr<URLSessionTask>> tasks_;  // not completed
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> pendingRedirects_;
  std::vector<CURL*> idleHandles_;
  std::optional<BackgroundStore> store_;
  std::map<std::uint64_t, BackgroundTaskRecord> records_;
  std::vector<std::uint64_t> restoredPending_;
  std::uint64_t highestRestoredIdentifier_ = 0;
};

}  // namespace platform
