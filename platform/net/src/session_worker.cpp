#include "platform/net/src/session_worker.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform/net/http_cookie.h"
#include "platform/net/entity_answer.h"
#include "platform/net/src/exit_gate.h"
#include "platform/net/src/resume_data.h"
#include "platform/net/src/transfer.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

constexpr int kMaximumRedirects = 16;
// Commands wake the worker at once (curl_multi_wakeup). While transfers run, this bounds its sleep so
// that their time-outs are noticed; with none, nothing can time out and it sleeps until a command comes.
constexpr int kBusyPollMilliseconds = 50;
constexpr int kNoBound = std::numeric_limits<int>::max();
constexpr char kThreadName[] = "pl.urlsession";
constexpr std::string_view kDownloadFileTemplate = "URLSessionDownload_XXXXXX.tmp";
constexpr std::string_view kLocation = "Location";

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool sameOrigin(const URL& a, const URL& b) {
  return equalsIgnoringCase(a.scheme(), b.scheme()) && equalsIgnoringCase(a.host(), b.host()) && a.port() == b.port();
}

constexpr int kRangeNotSatisfiable = 416;

void removeFile(const std::string& path) {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove(path, ignored);
}

}  // namespace

SessionWorker::SessionWorker(URLSession& session) : session_(session) {
  // Without curl no transfer starts: each fails when it is added.
  (void)ExitGate::ensureCurl();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(configuration().HTTPMaximumConnectionsPerHost()));
  ExitGate::addMulti(multi_);
}

SessionWorker::~SessionWorker() {
  ExitGate::removeMulti(multi_);
  pendingRedirects_.clear();
  for (auto& [identifier, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
  transfers_.clear();
  for (CURL* handle : idleHandles_) curl_easy_cleanup(handle);
  curl_multi_cleanup(multi_);
}

CURL* SessionWorker::takeHandle() {
  if (idleHandles_.empty()) return curl_easy_init();
  CURL* handle = idleHandles_.back();
  idleHandles_.pop_back();
  curl_easy_reset(handle);
  return handle;
}

void SessionWorker::recycleHandle(CURL* handle) {
  curl_multi_remove_handle(multi_, handle);
  idleHandles_.push_back(handle);
}

void SessionWorker::start(std::shared_ptr<URLSession> session) {
  sessionRef_ = std::move(session);
  std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void SessionWorker::post(std::function<void()> command, bool wake) {
  {
    std::lock_guard lock(mutex_);
    if (exited_) return;  // nothing runs commands any more
    commands_.push_back(std::move(command));
  }
  if (wake) curl_multi_wakeup(multi_);
}

void SessionWorker::run() {
  pthread_setname_np(pthread_self(), kThreadName);
  while (true) {
    ExitGate::Pass pass;
    std::vector<std::function<void()>> commands;
    {
      std::lock_guard lock(mutex_);
      commands.swap(commands_);
    }
    for (auto& command : commands) command();
    if (stopping_) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      if (transfer) finishTransfer(*transfer, message->data.result);
    }
    checkTimeouts();
    if (stopping_) break;
    curl_multi_poll(multi_, nullptr, 0, transfers_.empty() ? kNoBound : kBusyPollMilliseconds, nullptr);
  }
  ExitGate::Pass pass;
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    dropped.swap(commands_);  // they may hold this worker
  }
  dropped.clear();
  pendingRedirects_.clear();
  for (auto& [identifier, transfer] : transfers_) curl_multi_remove_handle(multi_, transfer->easy);
  transfers_.clear();
  sessionRef_.reset();
}

void SessionWorker::deliver(DelegateEvent event) {
  auto delegate = session_.delegate();
  if (!delegate) return;
  session_.delegateQueue()->async([delegate = std::move(delegate), event = std::move(event)] { event(delegate); });
}

void SessionWorker::deliverBlock(std::function<void()> block) { session_.delegateQueue()->async(std::move(block)); }

std::string SessionWorker::temporaryDirectory() const {
  if (store_) return store_->directory();
  return std::filesystem::temp_directory_path().string();
}

// ---- commands ----

void SessionWorker::addTask(std::shared_ptr<URLSessionTask> task) {
  // No hurry: the command that needs the task (resume, cancel, a listing) wakes the worker.
  post([this, task = std::move(task)] { tasks_[task->taskIdentifier()] = task; }, false);
}

void SessionWorker::resumeTask(std::shared_ptr<URLSessionTask> task) {
  post([this, task = std::move(task)] {
    const auto identifier = task->taskIdentifier();
    if (!tasks_.contains(identifier) || pendingRedirects_.contains(identifier)) return;
    if (auto it = transfers_.find(identifier); it != transfers_.end()) {
      it->second->suspended = false;
      it->second->updatePause();
      return;
    }
    startTransfer(task, task->currentRequest().value_or(URLRequest()), 0);
  });
}

void SessionWorker::suspendTask(std::shared_ptr<URLSessionTask> task) {
  post([this, task = std::move(task)] {
    if (auto it = transfers_.find(task->taskIdentifier()); it != transfers_.end()) {
      it->second->suspended = true;
      it->second->updatePause();
    }
  });
}

void SessionWorker::cancelTask(std::shared_ptr<URLSessionTask> task, ResumeDataHandler resumeDataHandler) {
  post([this, task = std::move(task), resumeDataHandler = std::move(resumeDataHandler)] {
    const auto identifier = task->taskIdentifier();
    if (!tasks_.contains(identifier)) {
      if (resumeDataHandler) deliverBlock([resumeDataHandler] { resumeDataHandler(std::nullopt); });
      return;
    }
    std::optional<Data> resumeData;
    if (auto transfer = detach(identifier)) {
      if (transfer->isDownload() && resumeDataHandler) resumeData = keepForResume(*transfer);
      if (transfer->isDownload() && !resumeData) {
        if (transfer->file) std::fclose(std::exchange(transfer->file, nullptr));
        removeFile(transfer->filePath);
      }
    }
    if (resumeDataHandler) deliverBlock([resumeDataHandler, resumeData] { resumeDataHandler(resumeData); });
    auto error = makeURLError(NSURLErrorCancelled, task->currentRequest() ? task->currentRequest()->URL() : std::nullopt);
    if (resumeData) error.userInfo.set(NSURLSessionDownloadTaskResumeData, Value(*resumeData));
    completeTask(task, std::move(error), std::nullopt, std::nullopt);
  });
}

void SessionWorker::invalidate(bool cancelTasks) {
  post([this, cancelTasks] {
    invalidating_ = true;
    if (cancelTasks) {
      for (const auto& [identifier, task] : tasks_) cancelTask(task);
    }
    finishInvalidationIfDone();
  });
}

void SessionWorker::getTasks(std::function<void(std::vector<std::shared_ptr<URLSessionTask>>)> handler) {
  post([this, handler = std::move(handler)] {
    std::vector<std::shared_ptr<URLSessionTask>> tasks;
    for (const auto& [identifier, task] : tasks_) tasks.push_back(task);
    deliverBlock([handler, tasks = std::move(tasks)] { handler(tasks); });
  });
}

// ---- transfers ----

std::unique_ptr<Transfer> SessionWorker::detach(std::uint64_t identifier) {
  std::unique_ptr<Transfer> transfer;
  if (auto it = transfers_.find(identifier); it != transfers_.end()) {
    transfer = std::move(it->second);
    transfers_.erase(it);
  } else if (auto pending = pendingRedirects_.find(identifier); pending != pendingRedirects_.end()) {
    transfer = std::move(pending->second);
    pendingRedirects_.erase(pending);
  }
  if (transfer && transfer->easy) curl_multi_remove_handle(multi_, transfer->easy);
  return transfer;
}

void SessionWorker::startTransfer(const std::shared_ptr<URLSessionTask>& task, URLRequest request, int redirectCount,
                                  std::optional<std::chrono::steady_clock::time_point> started) {
  {
    std::lock_guard lock(task->mutex_);
    task->currentRequest_ = request;
  }
  if (redirectCount == 0 && serveLocalURL(task, request)) return;
  if (redirectCount == 0 && serveCachedResponse(task, request)) return;
  auto transfer = std::make_unique<Transfer>(*this, task, std::move(request));
  prepareCaching(*transfer);
  transfer->redirectCount = redirectCount;
  if (started) transfer->started = *started;
  if (task->kind() == URLSessionTask::Kind::Download) {
    const auto& download = static_cast<URLSessionDownloadTask&>(*task);
    if (download.partialFile_) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(*download.partialFile_, ec);
      transfer->filePath = *download.partialFile_;
      // A part is continued only under a validator that may go into If-Range.
      if (!ec && size > 0 && usableValidator(download.validator_)) {
        transfer->resumeOffset = static_cast<std::int64_t>(size);
        transfer->continuesPart = true;
      }
    }
  }
  if (auto error = transfer->prepare()) {
    failTransfer(std::move(transfer), std::move(*error));
    return;
  }
  recordBackground(*transfer, false);
  curl_multi_add_handle(multi_, transfer->easy);
  transfers_[task->taskIdentifier()] = std::move(transfer);
}

bool SessionWorker::opensDownloadFile(Transfer& t) {
  if (t.resumeOffset > 0 && t.statusCode == 206) {
    t.file = std::fopen(t.filePath.c_str(), "ab");
  } else {
    // An answer that is not the file (an error page) goes to a file of its own: the part it was asked to
    // continue stays as it is, for resume data that names it to be used again.
    if (t.resumeOffset > 0 && (t.statusCode < 200 || t.statusCode > 299)) t.filePath.clear();
    t.resumeOffset = 0;
    if (t.filePath.empty()) {
      std::string path = (std::filesystem::path(temporaryDirectory()) / kDownloadFileTemplate).string();
      const int fd = mkstemps(path.data(), 4);
      if (fd < 0) return false;
      ::close(fd);
      t.filePath = path;
    }
    t.file = std::fopen(t.filePath.c_str(), "wb");
  }
  return t.file != nullptr;
}

bool SessionWorker::transferHeadersComplete(Transfer& t, bool mayRedirect) {
  const URL url = *t.request.URL();
  HTTPURLResponse response(url, t.statusCode, t.headers);
  const auto& configuration = this->configuration();
  if (const auto& storage = configuration.HTTPCookieStorage();
      storage && configuration.HTTPShouldSetCookies() && t.request.HTTPShouldHandleCookies()) {
    auto cookies = HTTPCookie::cookiesWithResponseHeaderFields(response.allHeaderFields(), url);
    if (!cookies.empty()) {
      const auto original = t.task->originalRequest();
      storage->setCookies(cookies, url, original && original->URL() ? original->URL() : url);
    }
  }
  if (mayRedirect && isRedirectStatus(t.statusCode)) {
    const auto location = response.valueForHTTPHeaderField(kLocation);
    if (location && URL::URLWithString(*location, url)) {
      t.redirecting = true;
      t.response = std::move(response);
      return true;
    }
  }
  // Judged here, where the bytes are appended, by the rule a stream follows too: every answer to a
  // resumed download, and every part, the first answer's too (a 206 to a request for the whole). A first
  // whole answer's type, encoding and emptiness are its caller's to judge, by the same rule, once it has
  // arrived: other callers rely on getting such answers.
  const std::string accept = t.request.valueForHTTPHeaderField("Accept").value_or("");
  const bool judged = t.resumeOffset > 0
                          ? (t.statusCode == kRangeNotSatisfiable || t.statusCode == 206 || t.statusCode == 200)
                          : t.statusCode == 206;
  if (t.isDownload() && judged) {
    // A part that does not continue the file exactly (another range, none, one that cannot be read or
    // disagrees with its length, another version of the file) would leave a file of the right length and
    // wrong content, and starts the download again; a 416 that names the part's own length and version
    // ends it with the part as it is (the 416's own body is never written into the part).
    const auto& download = static_cast<const URLSessionDownloadTask&>(*t.task);
    const EntityVersion part{download.validator_, download.entityLength_, std::nullopt,
                             t.continuesPart ? declaredFileLength(*download.partialFile_) : std::nullopt};
    const auto verdict = judgeAnswer(response, t.resumeOffset, part, accept);
    if (verdict.kind == AnswerVerdict::Kind::HeldIsWhole) {
      t.partIsWhole = true;
      {
        std::lock_guard lock(t.task->mutex_);
        t.task->response_ = response;
      }
      t.task->notifyChange();
      t.response = response;
      return false;
    }
    if (t.statusCode == 200 || t.resumeOffset == 0) {
      // The whole (again): taken anew, unless it is not the file or contradicts what the server said of
      // the part's version (the same validator, another length); then a part stays as it is and the try
      // fails. A first answer's part (a 206 to a request for the whole) is taken for what it holds.
      if (verdict.kind == AnswerVerdict::Kind::Fault) {
        t.answerFault = answerFaultError(verdict.fault, url);
        return false;
      }
    } else if (verdict.kind != AnswerVerdict::Kind::Bytes || verdict.first != t.resumeOffset) {
      t.restarting = true;
      return false;
    } else {
      t.rangeLength = response.contentRange()->length();
    }
  }
  {
    std::lock_guard lock(t.task->mutex_);
    t.task->response_ = response;
  }
  t.task->bytesExpectedToReceive_ = response.expectedContentLength();
  t.task->notifyChange();
  t.response = response;
  if (response.expectedContentLength() > 0 && !t.withinLimit(response.expectedContentLength())) return false;
  if (t.isDownload()) {
    const bool resuming = t.resumeOffset > 0;
    if (!opensDownloadFile(t)) {
      t.writeFailed = true;
      return false;
    }
    recordBackground(t, false);
    if (resuming && t.reportsToDelegate()) {
      // A part that continues the file (checked above) says how long the whole file ends.
      const auto expected = t.resumeOffset == 0 ? response.expectedContentLength() : response.contentRange()->end();
      deliver([session = sessionRef_, task = std::static_pointer_cast<URLSessionDownloadTask>(t.task),
               offset = t.resumeOffset, expected](const auto& delegate) {
        delegate->didResumeAtOffset(session, task, offset, expected);
      });
    }
    return true;
  }
  if (t.reportsToDelegate() && session_.delegate()) {
    t.awaitingDisposition = true;
    std::weak_ptr<SessionWorker> weak = weak_from_this();
    deliver([session = sessionRef_, task = std::static_pointer_cast<URLSessionDataTask>(t.task), response,
             weak](const auto& delegate) {
      delegate->didReceiveResponse(session, task, response,
                                   [weak, identifier = task->taskIdentifier()](URLSessionResponseDisposition d) {
                                     if (auto worker = weak.lock()) {
                                       worker->post([worker, identifier, d] { worker->answerDisposition(identifier, d); });
                                     }
                                   });
    });
  }
  return true;
}

void SessionWorker::answerDisposition(std::uint64_t identifier, URLSessionResponseDisposition disposition) {
  auto it = transfers_.find(identifier);
  if (it == transfers_.end() || !it->second->awaitingDisposition) return;
  Transfer& t = *it->second;
  if (disposition == URLSessionResponseDisposition::Cancel) {
    cancelTask(t.task);
    return;
  }
  t.awaitingDisposition = false;
  if (!t.pendingBody.empty()) {
    const Data body = std::exchange(t.pendingBody, {});
    t.receive(body.data(), body.size());
  }
  if (t.finishedWhileAwaiting) {
    finishTransfer(t, *t.finishedWhileAwaiting);
  } else {
    t.updatePause();
  }
}

void SessionWorker::finishTransfer(Transfer& t, CURLcode result) {
  if (result == CURLE_OK && t.redirecting) {
    handleRedirect(detach(t.identifier()));
    return;
  }
  if (t.awaitingDisposition) {
    curl_multi_remove_handle(multi_, t.easy);
    t.finishedWhileAwaiting = result;
    return;
  }
  auto transfer = detach(t.identifier());
  if (transfer->partIsWhole) {
    recordBackground(*transfer, true);
    completeTask(transfer->task, std::nullopt, std::nullopt, transfer->filePath);
    return;
  }
  if (transfer->restarting || (result == CURLE_OK && transfer->rangeLength >= 0 &&
                               transfer->task->bytesReceived_ != transfer->rangeLength)) {
    restartFromStart(std::move(transfer));
    return;
  }
  if (transfer->isDownload()) result = judgeDownloadEnd(*transfer, result);
  if (auto error = errorFor(*transfer, result)) {
    failTransfer(std::move(transfer), std::move(*error));
    return;
  }
  if (transfer->isDownload()) {
    // What the file buffer still held reaches the file here; a disk that filled meanwhile fails it.
    if (transfer->file && std::fclose(std::exchange(transfer->file, nullptr)) != 0) {
      transfer->writeFailed = true;
      transfer->writeErrno = errno;
      Error error = writeError(*transfer, transfer->request.URL());
      failTransfer(std::move(transfer), std::move(error));
      return;
    }
    recordBackground(*transfer, true);
    completeTask(transfer->task, std::nullopt, std::nullopt, transfer->filePath);
  } else {
    storeCachedResponse(*transfer);
    completeTask(transfer->task, std::nullopt, std::move(transfer->collected), std::nullopt);
  }
}

CURLcode SessionWorker::judgeDownloadEnd(Transfer& t, CURLcode result) {
  const bool bodyEnded = result == CURLE_OK || result == CURLE_PARTIAL_FILE;
  if (!bodyEnded || !t.response || t.writeFailed || t.statusCode < 200 || t.statusCode > 299 || !t.file) return result;
  if (std::fflush(t.file) != 0) return result;  // the close that follows tells the write failure
  // By the rule a stream follows too: the length the file's own header declares is the whole's. A body
  // that ends there is whole, whatever longer length the answer announced; one that ends before it is
  // cut, however cleanly the answer ended. So is a part that stops short of the total its range names.
  const std::int64_t size = t.resumeOffset + t.task->bytesReceived_;
  const auto declared = declaredFileLength(t.filePath);
  const auto range = t.statusCode == 206 ? t.response->contentRange() : std::nullopt;
  const auto total = range && range->total ? std::optional<std::int64_t>(*range->total) : std::nullopt;
  // Otherwise the announced length is the transport's to hold the body to.
  if (!declared && !total) return result;
  if (declared && size == *declared) return CURLE_OK;
  if (result != CURLE_OK) return result;
  if (const auto fault = incompleteness(size, total, declared)) {
    t.answerFault = answerFaultError(*fault, t.request.URL());
    return CURLE_RECV_ERROR;
  }
  return result;
}

void SessionWorker::failTransfer(std::unique_ptr<Transfer> transfer, Error error) {
  if (transfer->isDownload()) {
    if (auto resumeData = keepForResume(*transfer)) {
      error.userInfo.set(NSURLSessionDownloadTaskResumeData, Value(*resumeData));
    } else {
      if (transfer->file) std::fclose(std::exchange(transfer->file, nullptr));
      removeFile(transfer->filePath);
    }
  }
  completeTask(transfer->task, std::move(error), std::nullopt, std::nullopt);
}

void SessionWorker::restartFromStart(std::unique_ptr<Transfer> transfer) {
  auto& download = static_cast<URLSessionDownloadTask&>(*transfer->task);
  if (transfer->file) std::fclose(std::exchange(transfer->file, nullptr));
  removeFile(transfer->filePath);
  // Without a validator the next transfer asks for no range; it writes the whole file anew at the same
  // place, so a background record still names it. A wrong answer to that request is not restarted again.
  download.validator_.reset();
  download.entityLength_.reset();
  download.bytesReceived_ = 0;
  download.bytesExpectedToReceive_ = NSURLSessionTransferSizeUnknown;
  startTransfer(transfer->task, transfer->request, transfer->redirectCount, transfer->started);
}

std::optional<Data> SessionWorker::keepForResume(Transfer& t) {
  if (t.file) std::fclose(std::exchange(t.file, nullptr));
  if (t.restarting) return std::nullopt;  // what the file holds past the offset is not the entity's
  // A part that could not be written (a full disk) is not kept holding the room it took: the download
  // is asked for again whole once there is room.
  if (t.writeFailed) return std::nullopt;
  const auto& download = static_cast<const URLSessionDownloadTask&>(*t.task);
  auto request = t.task->originalRequest().value_or(t.request);
  std::error_code ec;
  if (t.continuesPart && (!t.response || t.filePath != *download.partialFile_)) {
    // A try that continued a part and whose answer never wrote into it (none came, however long the
    // network was gone; an error page went to a file of its own): the part is as it was, and the next
    // try continues it, naming the same version.
    if (!t.filePath.empty() && t.filePath != *download.partialFile_) removeFile(t.filePath);
    if (std::filesystem::file_size(*download.partialFile_, ec) == 0 || ec) return std::nullopt;
    return encodeResumeData(request, *download.partialFile_, *download.validator_, download.entityLength_);
  }
  if (!t.response || (t.response->statusCode() != 200 && t.response->statusCode() != 206)) return std::nullopt;
  const bool continued = t.response->statusCode() == 206;
  // A 206 that continued the part is of its version (checked when it came), whether it says so or not.
  auto validator = entityValidator(*t.response);
  if (!validator && continued) validator = download.validator_;
  auto length = entityLength(*t.response);
  if (!length && continued) length = download.entityLength_;
  // The file's own header knows its length better than an answer that announced another.
  if (!t.filePath.empty()) length = wholeLength(length, declaredFileLength(t.filePath));
  if (!validator || t.filePath.empty() || std::filesystem::file_size(t.filePath, ec) == 0 || ec) return std::nullopt;
  return encodeResumeData(request, t.filePath, *validator, length);
}

void SessionWorker::handleRedirect(std::unique_ptr<Transfer> transfer) {
  Transfer& t = *transfer;
  const URL current = *t.request.URL();
  const auto target = URL::URLWithString(*t.response->valueForHTTPHeaderField(kLocation), current);
  if (t.redirectCount + 1 > kMaximumRedirects) {
    failTransfer(std::move(transfer), makeURLError(NSURLErrorHTTPTooManyRedirects, current));
    return;
  }
  URLRequest next = t.request;
  next.setURL(*target);
  const int status = t.statusCode;
  const auto& method = t.request.HTTPMethod();
  if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    next.setHTTPMethod("GET");
    next.setHTTPBody(std::nullopt);
    next.setValue(std::nullopt, "Content-Type");
    next.setValue(std::nullopt, "Content-Length");
  }
  // Credentials meant for one server do not travel to another, and a caller that talks to one origin
  // only gets the redirect response itself as the answer.
  if (!sameOrigin(current, *target)) {
    if (!t.request.followsCrossOriginRedirects()) {
      const auto identifier = t.identifier();
      pendingRedirects_[identifier] = std::move(transfer);
      followRedirect(identifier, std::nullopt);
      return;
    }
    std::vector<std::string> credentials;
    for (const auto& [name, value] : next.allHTTPHeaderFields().fields()) {
      if (next.isCredentialHeaderField(name)) credentials.push_back(name);
    }
    for (const auto& name : credentials) next.setValue(std::nullopt, name);
  }

  const auto identifier = t.identifier();
  auto task = t.task;
  const auto response = *t.response;
  pendingRedirects_[identifier] = std::move(transfer);
  if (!session_.delegate()) {
    followRedirect(identifier, std::move(next));
    return;
  }
  std::weak_ptr<SessionWorker> weak = weak_from_this();
  deliver([session = sessionRef_, task, response, next = std::move(next), weak, identifier](const auto& delegate) {
    delegate->willPerformHTTPRedirection(session, task, response, next, [weak, identifier](std::optional<URLRequest> r) {
      if (auto worker = weak.lock()) {
        worker->post([worker, identifier, r = std::move(r)]() mutable { worker->followRedirect(identifier, std::move(r)); });
      }
    });
  });
}

void SessionWorker::followRedirect(std::uint64_t identifier, std::optional<URLRequest> request) {
  auto it = pendingRedirects_.find(identifier);
  if (it == pendingRedirects_.end()) return;
  auto transfer = std::move(it->second);
  pendingRedirects_.erase(it);
  auto task = transfer->task;
  if (request) {
    const bool needsNewStream = request->HTTPBodyStream() && request->HTTPBodyStream() == transfer->request.HTTPBodyStream();
    const int redirects = transfer->redirectCount + 1;
    const auto started = transfer->started;
    if (!needsNewStream) {
      startTransfer(task, std::move(*request), redirects, started);
      return;
    }
    std::weak_ptr<SessionWorker> weak = weak_from_this();
    pendingRedirects_[identifier] = std::move(transfer);
    deliver([session = sessionRef_, task, weak, identifier, request = std::move(*request), redirects, started](const auto& delegate) {
      delegate->needNewBodyStream(session, task, [weak, identifier, request, redirects, started](std::shared_ptr<InputStream> stream) {
        auto worker = weak.lock();
        if (!worker) return;
        worker->post([worker, identifier, request, redirects, stream, started]() mutable {
          auto pending = worker->detach(identifier);
          if (!pending) return;
          if (!stream) {
            worker->failTransfer(std::move(pending), makeURLError(NSURLErrorRequestBodyStreamExhausted, request.URL()));
            return;
          }
          request.setHTTPBodyStream(stream);
          worker->startTransfer(pending->task, std::move(request), redirects, started);
        });
      });
    });
    return;
  }
  // The delegate stopped the redirect: the redirect response is the answer.
  Transfer& t = *transfer;
  t.redirecting = false;
  transfers_[identifier] = std::move(transfer);
  if (!transferHeadersComplete(t, false)) {
    failTransfer(detach(identifier), makeURLError(NSURLErrorCannotCreateFile, t.request.URL()));
    return;
  }
  Data body = std::exchange(t.redirectBody, {});
  if (t.awaitingDisposition) {
    t.pendingBody = std::move(body);
    t.finishedWhileAwaiting = CURLE_OK;
    return;
  }
  t.receive(body.data(), body.size());
  finishTransfer(t, CURLE_OK);
}

void SessionWorker::checkTimeouts() {
  const auto now = Transfer::Clock::now();
  std::vector<std::uint64_t> expired;
  for (const auto& [identifier, t] : transfers_) {
    if (t->suspended) continue;
    const double age = std::chrono::duration<double>(now - t->started).count();
    if (t->deadline > 0 && age > t->deadline) {
      expired.push_back(identifier);
      continue;
    }
    if (t->isPaused() || t->finishedWhileAwaiting) continue;
    const double idle = std::chrono::duration<double>(now - t->lastActivity).count();
    if ((t->idleTimeout > 0 && idle > t->idleTimeout) || (t->resourceTimeout > 0 && age > t->resourceTimeout)) {
      expired.push_back(identifier);
    }
  }
  for (auto identifier : expired) {
    auto transfer = detach(identifier);
    const auto url = transfer->request.URL();
    failTransfer(std::move(transfer), makeURLError(NSURLErrorTimedOut, url));
  }
}

// ---- completion ----

void SessionWorker::completeTask(const std::shared_ptr<URLSessionTask>& task, std::optional<Error> error,
                                 std::optional<Data> data, std::optional<std::string> downloadedFile) {
  const auto identifier = task->taskIdentifier();
  tasks_.erase(identifier);
  std::optional<HTTPURLResponse> response;
  {
    std::lock_guard lock(task->mutex_);
    task->state_ = URLSessionTaskState::Completed;
    task->error_ = error;
    response = task->response_;
  }
  task->notifyChange();
  auto session = sessionRef_;
  std::weak_ptr<SessionWorker> weak = weak_from_this();
  auto after = [weak, identifier] {
    if (auto worker = weak.lock()) worker->post([worker, identifier] { worker->afterDelivery(identifier); });
  };
  if (task->kind() == URLSessionTask::Kind::Download) {
    auto download = std::static_pointer_cast<URLSessionDownloadTask>(task);
    const std::string file = downloadedFile.value_or("");
    const auto location = file.empty() ? std::nullopt : std::optional(URL::fileURLWithPath(file));
    if (download->completionHandler_) {
      deliverBlock([handler = download->completionHandler_, location, response, error, file, after] {
        handler(location, response, error);
        removeFile(file);
        after();
      });
    } else {
      auto delegate = session_.delegate();
      deliverBlock([delegate, session, download, location, error, file, after] {
        if (delegate && location) delegate->didFinishDownloadingToURL(session, download, *location);
        removeFile(file);
        if (delegate) delegate->didCompleteWithError(session, download, error);
        after();
      });
    }
  } else {
    auto dataTask = std::static_pointer_cast<URLSessionDataTask>(task);
    if (dataTask->completionHandler_) {
      deliverBlock([handler = dataTask->completionHandler_, data = std::move(data), response, error, after] {
        handler(error ? std::nullopt : data, response, error);
        after();
      });
    } else {
      deliver([session, dataTask, error](const auto& delegate) { delegate->didCompleteWithError(session, dataTask, error); });
      after();
    }
  }
  if (store_ && !downloadedFile) {
    if (auto it = records_.find(identifier); it != records_.end() && it->second.kind == kUploadRecordKind) {
      removeFile(it->second.file);
    }
    records_.erase(identifier);
    persist();
  }
  finishInvalidationIfDone();
}

void SessionWorker::afterDelivery(std::uint64_t identifier) {
  if (store_ && records_.erase(identifier)) persist();
  if (std::erase(restoredPending_, identifier) && restoredPending_.empty()) {
    deliver([session = sessionRef_](const auto& delegate) { delegate->didFinishEventsForBackgroundURLSession(session); });
  }
}

void SessionWorker::finishInvalidationIfDone() {
  if (!invalidating_ || stopping_ || !tasks_.empty()) return;
  stopping_ = true;
  auto session = sessionRef_;
  auto delegate = session_.delegate();
  deliverBlock([session, delegate] {
    if (delegate) delegate->didBecomeInvalidWithError(session, std::nullopt);
    session->releaseDelegate();
  });
}

}  // namespace platform
