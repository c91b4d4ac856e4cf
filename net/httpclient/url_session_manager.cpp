/*
 * Wraps a platform URL session so that callers get tasks with completion handlers, progress and
 * notifications. The session reports on one serial queue to a small proxy, which passes the event
 * to the manager if it still exists. The manager looks up the task's delegate by task identifier,
 * lets it collect the body, progress and errors, and then calls the block the caller installed for
 * that event. When a task ends, its delegate settles the error, parses the body on a shared
 * concurrent queue and runs the completion handler on the completion queue. A delegate must be
 * registered before its task is resumed, or early events find no delegate.
 */
#include "net/httpclient/url_session_manager.h"

#include <charconv>
#include <filesystem>

#include "platform/dispatch/group.h"
#include "net/httpclient/multipart.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/net/url_error.h"
#include "platform/system/bundle.h"

namespace httpclient {
namespace {

constexpr const char* kInvalidReturnValue = "Invalid Return Value";
constexpr const char* kInvalidReturnValueReason =
    "The return value from the authentication challenge handler must be nil, an NSError, an NSURLCredential or an "
    "NSNumber.";
constexpr const char* kInternalInconsistency = "NSInternalInconsistencyException";
constexpr const char* kTasksOnDelegateQueueReason =
    "The session's tasks cannot be listed on the manager's own delegate queue: the answer would never arrive";
// This key is compared with the looked-up text as well: a string table that lacks an entry answers
// with the key itself, which must not be shown to the user.
constexpr const char* kServerTrustTextKey = "Err-1202.w";
constexpr const char* kServerTrustTextBundle = "com.apple.CFNetwork";
constexpr const char* kServerTrustText =
    "The certificate for this server is invalid. You might be connecting to a server that is pretending to be “%@” "
    "which could put your confidential information at risk.";
constexpr const char* kOperationQueueLabel = "com.httpclient.networking.session.manager.operationqueue";
constexpr const char* kContentLength = "Content-Length";
constexpr const char* kAuthorization = "Authorization";
// Written by encodeWithCoder and read by configurationFromCoder. Changing it makes existing
// archives decode to the default configuration, because the identifier would no longer be found.
constexpr const char* kIdentifierKey = "identifier";
// File-system error of a failed move (NSCocoaErrorDomain).
constexpr std::int64_t kFileWriteUnknownError = 512;

// One concurrent queue serves the task delegates of all managers, so a large body being parsed
// holds up neither the session callbacks nor the parsing of other responses. The function-local
// static makes the first call create it, even when several threads arrive together.
const std::shared_ptr<platform::DispatchQueue>& processingQueue() {
  static const auto queue = platform::DispatchQueue::concurrent(HCURLSessionManager::kProcessingQueueLabel);
  return queue;
}

// Stands in when a manager has no completion group of its own. Managers without one therefore
// share this group, and waiting on it waits for the completion handlers of them all.
const std::shared_ptr<platform::DispatchGroup>& HCSessionCompletionGroupShared() {
  static const auto group = platform::DispatchGroup::create();
  return group;
}

// The address that notification observers use as their object filter. Taking the base class
// pointer matters: download and data tasks are converted to URLSessionTask first, so the same task
// gives the same address wherever it is registered. The pointer does not keep the task alive.
const void* identity(const std::shared_ptr<platform::URLSessionTask>& task) {
  return static_cast<const void*>(task.get());
}

// Moves a finished download; replaces an existing file, copes with another file system.
std::optional<platform::Error> moveFile(const platform::URL& from, const platform::URL& to) {
  // The error_code overloads are used so that a failed move comes back as a value instead of an
  // exception thrown through a session callback.
  std::error_code ec;
  std::filesystem::rename(from.path(), to.path(), ec);
  // A rename cannot cross file systems, so the file is copied and the source removed once the copy
  // has succeeded. copy_file clears ec on success, which is why the cross-device error does not
  // linger and get reported below.
  if (ec == std::errc::cross_device_link) {
    std::filesystem::copy_file(from.path(), to.path(), std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::remove(from.path(), ec);
  }
  if (!ec) return std::nullopt;
  // The Cocoa error names the destination, not the temporary source, and carries the POSIX code as
  // its underlying error, where the actual cause can be read.
  return platform::Error(platform::NSCocoaErrorDomain, kFileWriteUnknownError,
                         {{platform::NSFilePathErrorKey, platform::Value(to.path())},
                          {platform::NSURLErrorKey, platform::Value(to.absoluteString())},
                          {platform::NSUnderlyingErrorKey,
                           platform::Value(platform::Error(platform::NSPOSIXErrorDomain, ec.value()))}});
}

// Scheme, host and port must all agree. A redirect from http to https on one host already counts
// as another origin, because the schemes differ.
bool sameOrigin(const platform::URL& a, const platform::URL& b) {
  return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

}  // namespace

// Turns the platform's raw resume and suspend notifications into this library's own, dropping
// those that changed nothing. call_once keeps a second manager from installing a second pair of
// observers, which would double the reposted notifications. The observers are not removed: they
// serve the whole process.
void HCInstallTaskStateNotifications() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& center = platform::NotificationCenter::defaultCenter();
    auto repost = [](const char* name, platform::URLSessionTaskState unchanged) {
      return [name, unchanged](const platform::Notification& n) {
        // The platform reports the state the task had before the call. Resuming a task that was
        // already Running gives prior == unchanged and posts nothing; resuming a Suspended one is
        // reposted with the same object, so that observers registered for that single task still
        // match.
        const auto prior = static_cast<platform::URLSessionTaskState>(n.userInfo[platform::kURLSessionTaskPriorStateKey].intValue());
        if (prior != unchanged) platform::NotificationCenter::defaultCenter().post(name, n.object);
      };
    };
    center.addObserverForName(platform::kURLSessionTaskDidResumeNotification, nullptr, nullptr,
                              repost(HCTaskStateResumeNotification, platform::URLSessionTaskState::Running));
    center.addObserverForName(platform::kURLSessionTaskDidSuspendNotification, nullptr, nullptr,
                              repost(HCTaskStateSuspendNotification, platform::URLSessionTaskState::Suspended));
  });
}

// ---------------------------------------------------------------------------------------------------
// HCURLSessionManagerTaskDelegate

HCURLSessionManagerTaskDelegate::HCURLSessionManagerTaskDelegate(const std::shared_ptr<platform::URLSessionTask>& task)
    : uploadProgress_(std::make_shared<Progress>()),
      downloadProgress_(std::make_shared<Progress>()),
      mutableData_(platform::Data()) {
  // The progress objects are handed out to callers and can outlive the task. With a strong
  // capture, a kept progress object would also keep its task alive; with the weak one, cancelling,
  // pausing or resuming after the task is gone does nothing.
  std::weak_ptr<platform::URLSessionTask> weakTask = task;
  for (const auto& progress : {uploadProgress_, downloadProgress_}) {
    // Sizes are not known until the first transfer callback, which replaces this marker with the
    // task's own counts.
    progress->setTotalUnitCount(platform::NSURLSessionTransferSizeUnknown);
    progress->setCancellable(true);
    progress->setCancellationHandler([weakTask] {
      if (auto t = weakTask.lock()) t->cancel();
    });
    progress->setPausable(true);
    progress->setPausingHandler([weakTask] {
      if (auto t = weakTask.lock()) t->suspend();
    });
    progress->setResumingHandler([weakTask] {
      if (auto t = weakTask.lock()) t->resume();
    });
  }
}

// A caller may still hold the progress objects obtained through uploadProgressForTask or
// downloadProgressForTask. Detaching the observers ends the calls to the blocks and releases what
// those blocks captured.
HCURLSessionManagerTaskDelegate::~HCURLSessionManagerTaskDelegate() {
  downloadProgress_->setFractionObserver(nullptr);
  uploadProgress_->setFractionObserver(nullptr);
}

void HCURLSessionManagerTaskDelegate::setUploadProgressBlock(ProgressBlock block) {
  uploadProgress_->setFractionObserver(std::move(block));
}

void HCURLSessionManagerTaskDelegate::setDownloadProgressBlock(ProgressBlock block) {
  downloadProgress_->setFractionObserver(std::move(block));
}

void HCURLSessionManagerTaskDelegate::didReceiveData(const std::shared_ptr<platform::URLSessionDataTask>& task,
                                                     const platform::Data& data) {
  // The total is set before the completed count, so that a fraction worked out when the completed
  // count changes already uses the new total. The other progress updates below keep the same
  // order.
  downloadProgress_->setTotalUnitCount(task->countOfBytesExpectedToReceive());
  downloadProgress_->setCompletedUnitCount(task->countOfBytesReceived());
  // Chunks may still arrive between the cancel below and the end of the task. Without this check
  // the next line would create a fresh buffer and start collecting again from the middle of the
  // body.
  if (bodyTooLarge_) return;
  if (!mutableData_) mutableData_.emplace();
  // The limit itself is allowed. With a limit of 10 and 8 bytes held, 2 more give 10 > 10, which
  // is false, and are appended; 3 more give 11 > 10, so the buffer is dropped and the task
  // cancelled. No limit set means that the body grows freely.
  if (maximumBodySize_ && mutableData_->size() + data.size() > *maximumBodySize_) {
    // Stop collecting: the task ends with "too large" instead of filling memory.
    bodyTooLarge_ = true;
    mutableData_.reset();
    task->cancel();
    return;
  }
  mutableData_->insert(mutableData_->end(), data.begin(), data.end());
}

// Reads the counts from the task rather than taking them from the callback. A total that the
// manager derives from a Content-Length header therefore reaches its block but not this progress
// object.
void HCURLSessionManagerTaskDelegate::didSendBodyData(const std::shared_ptr<platform::URLSessionTask>& task) {
  uploadProgress_->setTotalUnitCount(task->countOfBytesExpectedToSend());
  uploadProgress_->setCompletedUnitCount(task->countOfBytesSent());
}

void HCURLSessionManagerTaskDelegate::didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  downloadProgress_->setTotalUnitCount(totalBytesExpectedToWrite);
  downloadProgress_->setCompletedUnitCount(totalBytesWritten);
}

// A resumed download starts with the bytes already on disk. An offset of 300 out of 1000 expected
// shows as 300 completed units at once, before new data arrives.
void HCURLSessionManagerTaskDelegate::didResumeAtOffset(std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
  downloadProgress_->setTotalUnitCount(expectedTotalBytes);
  downloadProgress_->setCompletedUnitCount(fileOffset);
}

// Asks the caller's destination block where the file should go and moves it there before
// returning, since the session's temporary file is not meant to outlast this callback. Without a
// destination nothing is moved and no notification is posted. A failed move is kept in moveError_
// and takes effect in didCompleteWithError, which runs later.
void HCURLSessionManagerTaskDelegate::didFinishDownloadingToURL(const std::shared_ptr<platform::URLSession>& session,
                                                                const std::shared_ptr<platform::URLSessionDownloadTask>& task,
                                                                const platform::URL& location) {
  downloadFileURL_.reset();
  if (destination_) downloadFileURL_ = destination_(session, task, location);
  if (!downloadFileURL_) return;
  auto& center = platform::NotificationCenter::defaultCenter();
  if (auto error = moveFile(location, *downloadFileURL_)) {
    moveError_ = error;
    center.post(HCDownloadFileMoveDidFailNotification, task, error->userInfo);
  } else {
    center.post(HCDownloadFileMoveDidSucceedNotification, task);
  }
}

// Settles the outcome of the task and delivers it once. It picks the error, takes the collected
// body out of the delegate, builds the notification's userInfo and then either finishes at once
// with the error or parses the body first. Serializer, queue and group are read from the manager
// now, so changing them also affects tasks already running, unlike the body limit, which was
// copied when the task was registered.
void HCURLSessionManagerTaskDelegate::didCompleteWithError(const std::shared_ptr<platform::URLSession>&,
                                                           const std::shared_ptr<platform::URLSessionTask>& task,
                                                           std::optional<platform::Error> sessionError) {
  // A refused challenge or an oversized body makes the session report a mere cancellation, which
  // would hide the cause. The order of precedence is: body too large, then the stored challenge
  // error, then the session's own error. A move error counts only if none of these is present.
  std::optional<platform::Error> error = challengeError_ ? challengeError_ : sessionError;
  if (bodyTooLarge_) error = platform::makeURLError(NSURLErrorDataLengthExceedsMaximum, task->currentRequest()
                                                                                         ? task->currentRequest()->URL()
                                                                                         : std::nullopt);
  // A download that could not be put where the caller asked is a failure, not a result.
  if (moveError_) {
    if (!error) error = moveError_;
    downloadFileURL_.reset();
  }
  auto manager = manager_.lock();
  std::shared_ptr<HCHTTPResponseSerializer> serializer = manager ? manager->responseSerializer() : nullptr;
  std::shared_ptr<platform::DispatchQueue> queue = manager ? manager->completionQueue() : nullptr;
  std::shared_ptr<platform::DispatchGroup> group = manager ? manager->completionGroup() : nullptr;
  if (!queue) queue = platform::DispatchQueue::main();
  if (!group) group = HCSessionCompletionGroupShared();

  platform::Dictionary userInfo;
  userInfo.set(HCTaskCompleteResponseSerializerKey,
               serializer ? platform::Value(std::static_pointer_cast<platform::Object>(serializer)) : platform::Value());
  // The body leaves the delegate here, so the memory is owned by the work below and not by the
  // delegate. A download that has a destination reports its path instead of data.
  std::optional<platform::Data> data;
  if (mutableData_) {
    data = std::move(*mutableData_);
    mutableData_.reset();
  }
  if (downloadFileURL_) {
    userInfo.set(HCTaskCompleteAssetPathKey, platform::Value(downloadFileURL_->absoluteString()));
  } else if (data) {
    userInfo.set(HCTaskCompleteResponseDataKey, platform::Value(*data));
  }
  // Taking the handler out of the member means that it cannot run a second time, and that its
  // captures are released together with the work below instead of staying with the delegate.
  auto completion = std::move(completionHandler_);
  completionHandler_ = nullptr;
  const std::optional<platform::HTTPURLResponse> response = task->response();
  // The common last step of both outcomes. The handler runs in the group on the completion queue,
  // and only after it has returned is the notification sent to the main queue, so observers find
  // the handler's work done. The group covers the handler but not the notification, and on success
  // it is joined after parsing, not before.
  auto finish = [queue, group, completion, task, response](platform::Value object, std::optional<platform::Error> e,
                                                          platform::Dictionary info) {
    group->async(queue, [completion, task, response, object, e, info] {
      if (completion) completion(response, object, e);
      platform::DispatchQueue::main()->async([task, info] {
        platform::NotificationCenter::defaultCenter().post(HCTaskDidCompleteNotification, task, info);
      });
    });
  };
  // The serializer is not asked when the transfer failed, so the handler gets a nil object. Body
  // bytes received before the failure can still be read from the notification's userInfo.
  if (error) {
    userInfo.set(HCTaskCompleteErrorKey, platform::Value(*error));
    finish(platform::Value(), error, std::move(userInfo));
    return;
  }
  // Parsing moves off the session's serial queue, where it would delay the callbacks of the
  // manager's other tasks. The lambda captures values and not the delegate, because the manager
  // drops the delegate as soon as didCompleteWithError returns.
  processingQueue()->async([serializer, response, data = std::move(data), fileURL = downloadFileURL_, finish,
                            userInfo = std::move(userInfo)]() mutable {
    std::optional<platform::Error> serializationError;
    platform::Value object;
    if (serializer) object = serializer->responseObjectForResponse(response, data, &serializationError);
    // For a moved download the result is the file's location, whatever the serializer returned. An
    // error from the serializer is kept, so a handler can receive a location and an error together
    // and should check the error first.
    if (fileURL) object = platform::Value(fileURL->absoluteString());
    if (!object.isNil()) userInfo.set(HCTaskCompleteSerializedResponseKey, object);
    if (serializationError) userInfo.set(HCTaskCompleteErrorKey, platform::Value(*serializationError));
    finish(std::move(object), std::move(serializationError), std::move(userInfo));
  });
}

// ---------------------------------------------------------------------------------------------------
// HCURLSessionManager

struct HCURLSessionManager::Blocks {
  // The manager-wide handlers, kept apart from the per-task ones in the delegates. They are read
  // and replaced under propertiesMutex_, and the callbacks below call a copy after the lock is
  // released. An empty function means that the default behaviour applies.
  std::function<void(const SessionPtr&, const std::optional<platform::Error>&)> sessionDidBecomeInvalid;
  // The third argument is an output: the handler stores the credential there that belongs to the
  // disposition it returns.
  std::function<platform::URLSessionAuthChallengeDisposition(const SessionPtr&, const platform::URLAuthenticationChallenge&,
                                                             std::optional<platform::URLCredential>*)>
      sessionDidReceiveAuthenticationChallenge;
  std::function<void(const SessionPtr&)> didFinishEventsForBackgroundURLSession;
  std::function<std::optional<platform::URLRequest>(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse&,
                                                    const platform::URLRequest&)>
      taskWillPerformHTTPRedirection;
  // The return value decides who answers. Nil means that the handler itself will call the
  // ChallengeHandler, now or later; an error, a credential or a disposition number means that the
  // manager answers, and the handler must not call it too, or the challenge would be answered
  // twice.
  std::function<platform::Value(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&,
                                ChallengeHandler)>
      authenticationChallengeHandler;
  std::function<std::shared_ptr<platform::InputStream>(const SessionPtr&, const TaskPtr&)> taskNeedNewBodyStream;
  std::function<void(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)> taskDidSendBodyData;
  std::function<void(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&)> taskDidComplete;
  std::function<void(const SessionPtr&, const TaskPtr&, const platform::Value&)> taskDidFinishCollectingMetrics;
  std::function<platform::URLSessionResponseDisposition(const SessionPtr&, const DataTaskPtr&, const platform::HTTPURLResponse&)>
      dataTaskDidReceiveResponse;
  std::function<void(const SessionPtr&, const DataTaskPtr&, const DownloadTaskPtr&)> dataTaskDidBecomeDownloadTask;
  std::function<void(const SessionPtr&, const DataTaskPtr&, const platform::Data&)> dataTaskDidReceiveData;
  std::function<platform::Value(const SessionPtr&, const DataTaskPtr&, const platform::Value&)> dataTaskWillCacheResponse;
  // Returning nothing leaves the file to the destination given with the task.
  std::function<std::optional<platform::URL>(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&)>
      downloadTaskDidFinishDownloading;
  std::function<void(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t)> downloadTaskDidWriteData;
  std::function<void(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t)> downloadTaskDidResume;
};

// The session's delegate: holds the manager weakly (the session keeps its delegate until invalidated)
// and gives the session's own defaults once the manager is gone.
class HCURLSessionManager::SessionDelegateProxy final : public platform::URLSessionDelegate {
 public:
  explicit SessionDelegateProxy(std::weak_ptr<HCURLSessionManager> manager) : manager_(std::move(manager)) {}

  void didBecomeInvalidWithError(const SessionPtr& s, const std::optional<platform::Error>& e) override {
    // The locked pointer keeps the manager alive until the callback has returned, even if the last
    // outside owner lets go meanwhile. The other forwarders rely on the same thing.
    if (auto m = manager_.lock()) m->didBecomeInvalidWithError(s, e);
  }
  void didFinishEventsForBackgroundURLSession(const SessionPtr& s) override {
    if (auto m = manager_.lock()) m->didFinishEventsForBackgroundURLSession(s);
  }
  void didReceiveChallenge(const SessionPtr& s, const TaskPtr& t, const platform::URLAuthenticationChallenge& c,
                           ChallengeHandler h) override {
    // Callbacks that carry a handler must be answered or the task would wait for a decision.
    // Without a manager they fall through to the base class, while plain events are simply
    // dropped. The return matters: h is moved from in the first branch and must not be used again.
    if (auto m = manager_.lock()) return m->didReceiveChallenge(s, t, c, std::move(h));
    platform::URLSessionDelegate::didReceiveChallenge(s, t, c, std::move(h));
  }
  void willPerformHTTPRedirection(const SessionPtr& s, const TaskPtr& t, const platform::HTTPURLResponse& r,
                                  platform::URLRequest n, std::function<void(std::optional<platform::URLRequest>)> h) override {
    if (auto m = manager_.lock()) return m->willPerformHTTPRedirection(s, t, r, std::move(n), std::move(h));
    platform::URLSessionDelegate::willPerformHTTPRedirection(s, t, r, std::move(n), std::move(h));
  }
  void needNewBodyStream(const SessionPtr& s, const TaskPtr& t,
                         std::function<void(std::shared_ptr<platform::InputStream>)> h) override {
    if (auto m = manager_.lock()) return m->needNewBodyStream(s, t, std::move(h));
    platform::URLSessionDelegate::needNewBodyStream(s, t, std::move(h));
  }
  void didSendBodyData(const SessionPtr& s, const TaskPtr& t, std::int64_t a, std::int64_t b, std::int64_t c) override {
    if (auto m = manager_.lock()) m->didSendBodyData(s, t, a, b, c);
  }
  void didCompleteWithError(const SessionPtr& s, const TaskPtr& t, const std::optional<platform::Error>& e) override {
    if (auto m = manager_.lock()) m->didCompleteWithError(s, t, e);
  }
  void didReceiveResponse(const SessionPtr& s, const DataTaskPtr& t, const platform::HTTPURLResponse& r,
                          std::function<void(platform::URLSessionResponseDisposition)> h) override {
    if (auto m = manager_.lock()) return m->didReceiveResponse(s, t, r, std::move(h));
    platform::URLSessionDelegate::didReceiveResponse(s, t, r, std::move(h));
  }
  void didReceiveData(const SessionPtr& s, const DataTaskPtr& t, const platform::Data& d) override {
    if (auto m = manager_.lock()) m->didReceiveData(s, t, d);
  }
  void didFinishDownloadingToURL(const SessionPtr& s, const DownloadTaskPtr& t, const platform::URL& l) override {
    if (auto m = manager_.lock()) m->didFinishDownloadingToURL(s, t, l);
  }
  void didWriteData(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t a, std::int64_t b, std::int64_t c) override {
    if (auto m = manager_.lock()) m->didWriteData(s, t, a, b, c);
  }
  void didResumeAtOffset(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t a, std::int64_t b) override {
    if (auto m = manager_.lock()) m->didResumeAtOffset(s, t, a, b);
  }

 private:
  std::weak_ptr<HCURLSessionManager> manager_;
};

// Creation takes two steps because weak_from_this is empty while the constructor runs. The
// session's proxy needs a valid weak pointer, so the session is first made in setUp, when a
// shared_ptr already owns the manager.
std::shared_ptr<HCURLSessionManager> HCURLSessionManager::initWithSessionConfiguration(
    std::optional<platform::URLSessionConfiguration> configuration) {
  auto manager = std::shared_ptr<HCURLSessionManager>(new HCURLSessionManager(std::move(configuration)));
  manager->setUp();
  return manager;
}

// The serial operation queue is what lets the task delegates work without locks of their own: the
// session delivers its callbacks there one at a time. The manager's address, formatted as text,
// becomes the description of its tasks and later tells them from the tasks of other managers.
HCURLSessionManager::HCURLSessionManager(std::optional<platform::URLSessionConfiguration> configuration)
    : configuration_(configuration ? std::move(*configuration) : platform::URLSessionConfiguration::defaultSessionConfiguration()),
      operationQueue_(platform::DispatchQueue::serial(kOperationQueueLabel)),
      taskDescription_(platform::format("%p", this)),
      responseSerializer_(HCJSONResponseSerializer::serializer()),
      securityPolicy_(HCSecurityPolicy::defaultPolicy()),
      reachabilityManager_(HCNetworkReachabilityManager::sharedManager()),
      blocks_(std::make_unique<Blocks>()) {
  HCInstallTaskStateNotifications();
}

void HCURLSessionManager::setUp() {
  auto current = session();
  std::weak_ptr<HCURLSessionManager> weak = weak_from_this();
  // Reconnect the tasks a background session carried over from an earlier run.
  current->getTasksWithCompletionHandler([weak](auto dataTasks, auto uploadTasks, auto downloadTasks) {
    auto self = weak.lock();
    if (!self) return;
    for (const auto& task : dataTasks) self->addDelegateForDataTask(task, nullptr, nullptr, nullptr);
    for (const auto& task : uploadTasks) self->addDelegateForUploadTask(task, nullptr, nullptr);
    for (const auto& task : downloadTasks) self->addDelegateForDownloadTask(task, nullptr, nullptr, nullptr);
  });
}

// By now the proxy's weak pointer has expired, so the cancellations triggered below do not come
// back into this object. The delegates go with the manager, and the completion handlers of
// unfinished tasks are not called; a caller that waits for one must keep the manager alive until
// then.
HCURLSessionManager::~HCURLSessionManager() {
  {
    std::lock_guard lock(lock_);
    for (const auto& [identifier, tokens] : observers_) {
      platform::NotificationCenter::defaultCenter().removeObserver(tokens.second);
      platform::NotificationCenter::defaultCenter().removeObserver(tokens.first);
    }
    observers_.clear();
  }
  // The session is taken out under the mutex but invalidated after it is released, so no platform
  // call is made with the lock held. Invalidating is needed because the session holds on to its
  // delegate until then.
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(sessionMutex_);
    session = std::move(session_);
  }
  if (session) session->invalidateAndCancel();
}

// Creates the session on first use and again after it was reset. The check and the creation share
// one lock, so two threads cannot each create a session and split the tasks between them. It must
// not be called from the constructor, where the proxy would get an empty weak pointer.
std::shared_ptr<platform::URLSession> HCURLSessionManager::session() {
  std::lock_guard lock(sessionMutex_);
  if (!session_) {
    session_ = platform::URLSession::sessionWithConfiguration(
        configuration_, std::make_shared<SessionDelegateProxy>(weak_from_this()), operationQueue_);
  }
  return session_;
}

// Three mutexes divide the state: propertiesMutex_ guards the settings and blocks, sessionMutex_
// the session pointer, and lock_ the delegate and observer maps. The getters return copies, so a
// value being used stays valid when another thread replaces the setting.
std::shared_ptr<HCHTTPResponseSerializer> HCURLSessionManager::responseSerializer() const {
  std::lock_guard lock(propertiesMutex_);
  return responseSerializer_;
}
void HCURLSessionManager::setResponseSerializer(std::shared_ptr<HCHTTPResponseSerializer> serializer) {
  std::lock_guard lock(propertiesMutex_);
  responseSerializer_ = std::move(serializer);
}
std::shared_ptr<HCSecurityPolicy> HCURLSessionManager::securityPolicy() const {
  std::lock_guard lock(propertiesMutex_);
  return securityPolicy_;
}
void HCURLSessionManager::setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy) {
  std::lock_guard lock(propertiesMutex_);
  securityPolicy_ = std::move(policy);
}
std::shared_ptr<HCNetworkReachabilityManager> HCURLSessionManager::reachabilityManager() const {
  std::lock_guard lock(propertiesMutex_);
  return reachabilityManager_;
}
void HCURLSessionManager::setReachabilityManager(std::shared_ptr<HCNetworkReachabilityManager> manager) {
  std::lock_guard lock(propertiesMutex_);
  reachabilityManager_ = std::move(manager);
}
// May be null; handlers then run on the main queue.
std::shared_ptr<platform::DispatchQueue> HCURLSessionManager::completionQueue() const {
  std::lock_guard lock(propertiesMutex_);
  return completionQueue_;
}
void HCURLSessionManager::setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(propertiesMutex_);
  completionQueue_ = std::move(queue);
}
std::shared_ptr<platform::DispatchGroup> HCURLSessionManager::completionGroup() const {
  std::lock_guard lock(propertiesMutex_);
  return completionGroup_;
}
void HCURLSessionManager::setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group) {
  std::lock_guard lock(propertiesMutex_);
  completionGroup_ = std::move(group);
}
std::optional<std::size_t> HCURLSessionManager::maximumBodySize() const {
  std::lock_guard lock(propertiesMutex_);
  return maximumBodySize_;
}
// Applies to data and upload tasks registered afterwards, since addDelegateForDataTask copies the
// value into the new delegate. Nothing means no limit.
void HCURLSessionManager::setMaximumBodySize(std::optional<std::size_t> bytes) {
  std::lock_guard lock(propertiesMutex_);
  maximumBodySize_ = bytes;
}

// Generates a setter per block, taking the parameter type from the Blocks member so that the two
// cannot drift apart. Passing an empty function removes a block. A callback that has already
// copied the old block still finishes with it.
#define HC_BLOCK_SETTER(Setter, member)                  \
  void HCURLSessionManager::Setter(decltype(Blocks::member) b) { \
    std::lock_guard lock(propertiesMutex_);              \
    blocks_->member = std::move(b);                      \
  }
HC_BLOCK_SETTER(setSessionDidBecomeInvalidBlock, sessionDidBecomeInvalid)
HC_BLOCK_SETTER(setSessionDidReceiveAuthenticationChallengeBlock, sessionDidReceiveAuthenticationChallenge)
HC_BLOCK_SETTER(setDidFinishEventsForBackgroundURLSessionBlock, didFinishEventsForBackgroundURLSession)
HC_BLOCK_SETTER(setTaskWillPerformHTTPRedirectionBlock, taskWillPerformHTTPRedirection)
HC_BLOCK_SETTER(setAuthenticationChallengeHandler, authenticationChallengeHandler)
HC_BLOCK_SETTER(setTaskNeedNewBodyStreamBlock, taskNeedNewBodyStream)
HC_BLOCK_SETTER(setTaskDidSendBodyDataBlock, taskDidSendBodyData)
HC_BLOCK_SETTER(setTaskDidCompleteBlock, taskDidComplete)
HC_BLOCK_SETTER(setTaskDidFinishCollectingMetricsBlock, taskDidFinishCollectingMetrics)
HC_BLOCK_SETTER(setDataTaskDidReceiveResponseBlock, dataTaskDidReceiveResponse)
HC_BLOCK_SETTER(setDataTaskDidBecomeDownloadTaskBlock, dataTaskDidBecomeDownloadTask)
HC_BLOCK_SETTER(setDataTaskDidReceiveDataBlock, dataTaskDidReceiveData)
HC_BLOCK_SETTER(setDataTaskWillCacheResponseBlock, dataTaskWillCacheResponse)
HC_BLOCK_SETTER(setDownloadTaskDidFinishDownloadingBlock, downloadTaskDidFinishDownloading)
HC_BLOCK_SETTER(setDownloadTaskDidWriteDataBlock, downloadTaskDidWriteData)
HC_BLOCK_SETTER(setDownloadTaskDidResumeBlock, downloadTaskDidResume)
#undef HC_BLOCK_SETTER

// --- the delegate map --------------------------------------------------------------------------------

std::shared_ptr<HCURLSessionManagerTaskDelegate> HCURLSessionManager::delegateForTask(
    const std::shared_ptr<platform::URLSessionTask>& task) const {
  // Challenges that concern the session as a whole can come without a task; they find no delegate,
  // and callers such as failTaskChallenge then do nothing.
  if (!task) return nullptr;
  std::lock_guard lock(lock_);
  auto it = delegates_.find(task->taskIdentifier());
  return it == delegates_.end() ? nullptr : it->second;
}

// Stores the delegate and subscribes to the task's state changes under one lock, so the two maps
// are not seen out of step. Registering a task again replaces its delegate and does not double its
// observers.
void HCURLSessionManager::setDelegate(std::shared_ptr<HCURLSessionManagerTaskDelegate> delegate,
                                      const std::shared_ptr<platform::URLSessionTask>& task) {
  std::lock_guard lock(lock_);
  delegates_[task->taskIdentifier()] = std::move(delegate);
  addNotificationObserverForTaskLocked(task);
}

void HCURLSessionManager::removeDelegateForTask(const std::shared_ptr<platform::URLSessionTask>& task) {
  std::lock_guard lock(lock_);
  removeNotificationObserverForTaskLocked(task);
  delegates_.erase(task->taskIdentifier());
}

// The caller must hold lock_. The observers are limited to this task by its address and capture
// the manager weakly, because the notification center keeps the closures and would otherwise keep
// the manager alive. Old observers are removed first; overwriting the map entry alone would lose
// their tokens and leave them registered.
void HCURLSessionManager::addNotificationObserverForTaskLocked(const std::shared_ptr<platform::URLSessionTask>& task) {
  auto& center = platform::NotificationCenter::defaultCenter();
  std::weak_ptr<HCURLSessionManager> weak = weak_from_this();
  removeNotificationObserverForTaskLocked(task);
  const auto resume = center.addObserverForName(HCTaskStateResumeNotification, identity(task), nullptr,
                                                [weak](const platform::Notification& n) {
                                                  if (auto self = weak.lock()) self->taskDidResume(n);
                                                });
  const auto suspend = center.addObserverForName(HCTaskStateSuspendNotification, identity(task), nullptr,
                                                 [weak](const platform::Notification& n) {
                                                   if (auto self = weak.lock()) self->taskDidSuspend(n);
                                                 });
  // The order of the pair is resume, then suspend; the removal code relies on both tokens being
  // stored here.
  observers_[task->taskIdentifier()] = {resume, suspend};
}

void HCURLSessionManager::removeNotificationObserverForTaskLocked(const std::shared_ptr<platform::URLSessionTask>& task) {
  auto it = observers_.find(task->taskIdentifier());
  if (it == observers_.end()) return;
  platform::NotificationCenter::defaultCenter().removeObserver(it->second.second);
  platform::NotificationCenter::defaultCenter().removeObserver(it->second.first);
  observers_.erase(it);
}

void HCURLSessionManager::taskDidResume(const platform::Notification& notification) {
  auto task = notification.objectAs<platform::URLSessionTask>();
  // The description set at registration shows that the task still belongs to this manager. If
  // other code has overwritten it, the public notification is not posted.
  if (!task || task->taskDescription() != taskDescription_) return;
  // The state change can be reported on whichever thread called resume or suspend, so the public
  // notification is moved to the main queue. The captured pointer keeps the task alive until it is
  // posted.
  platform::DispatchQueue::main()->async([task] {
    platform::NotificationCenter::defaultCenter().post(HCTaskDidResumeNotification, task);
  });
}

void HCURLSessionManager::taskDidSuspend(const platform::Notification& notification) {
  auto task = notification.objectAs<platform::URLSessionTask>();
  if (!task || task->taskDescription() != taskDescription_) return;
  platform::DispatchQueue::main()->async([task] {
    platform::NotificationCenter::defaultCenter().post(HCTaskDidSuspendNotification, task);
  });
}

// Prepares the delegate, tags the task and registers it, but does not resume the task. That is
// left to the caller, so the delegate is in place before the first callback. The tag has to be set
// before a state change, because taskDidResume and taskDidSuspend compare it.
void HCURLSessionManager::addDelegateForDataTask(const std::shared_ptr<platform::URLSessionTask>& task,
                                                 ProgressBlock uploadProgress, ProgressBlock downloadProgress,
                                                 CompletionHandler completionHandler) {
  auto delegate = std::make_shared<HCURLSessionManagerTaskDelegate>(task);
  delegate->setManager(weak_from_this());
  delegate->setCompletionHandler(std::move(completionHandler));
  delegate->setMaximumBodySize(maximumBodySize());
  task->setTaskDescription(taskDescription_);
  setDelegate(delegate, task);
  delegate->setUploadProgressBlock(std::move(uploadProgress));
  delegate->setDownloadProgressBlock(std::move(downloadProgress));
}

void HCURLSessionManager::addDelegateForUploadTask(const std::shared_ptr<platform::URLSessionTask>& task,
                                                   ProgressBlock uploadProgress, CompletionHandler completionHandler) {
  // An upload's response body is collected just as a data task's is, including the body limit.
  // Only download progress has no block, though its progress object still exists and can be
  // fetched.
  addDelegateForDataTask(task, std::move(uploadProgress), nullptr, std::move(completionHandler));
}

// Works like the data variant, but sets no body limit, since a download is written to a file and
// does not pass through the delegate's buffer.
void HCURLSessionManager::addDelegateForDownloadTask(const std::shared_ptr<platform::URLSessionDownloadTask>& task,
                                                     ProgressBlock downloadProgress, DestinationBlock destination,
                                                     CompletionHandler completionHandler) {
  auto delegate = std::make_shared<HCURLSessionManagerTaskDelegate>(task);
  delegate->setManager(weak_from_this());
  delegate->setCompletionHandler(std::move(completionHandler));
  // The caller's destination block wants the location and the response, the delegate's wants
  // session, task and location; this lambda adapts one to the other. Without a destination the
  // delegate leaves the temporary file where it is, and the caller must provide the manager-wide
  // block to keep it.
  if (destination) {
    delegate->setDownloadTaskDidFinishDownloading(
        [destination](const SessionPtr&, const DownloadTaskPtr& t, const platform::URL& location) {
          return destination(location, t->response());
        });
  }
  task->setTaskDescription(taskDescription_);
  setDelegate(delegate, task);
  delegate->setDownloadProgressBlock(std::move(downloadProgress));
}

// --- tasks ------------------------------------------------------------------------------------------

std::shared_ptr<platform::URLSessionDataTask> HCURLSessionManager::dataTaskWithRequest(const platform::URLRequest& request,
                                                                                      ProgressBlock uploadProgress,
                                                                                      ProgressBlock downloadProgress,
                                                                                      CompletionHandler completionHandler) {
  auto task = session()->dataTaskWithRequest(request);
  addDelegateForDataTask(task, std::move(uploadProgress), std::move(downloadProgress), std::move(completionHandler));
  return task;
}

std::shared_ptr<platform::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithRequest(const platform::URLRequest& request,
                                                                                          const platform::URL& fromFile,
                                                                                          ProgressBlock progress,
                                                                                          CompletionHandler completionHandler) {
  auto task = session()->uploadTaskWithRequest(request, fromFile);
  // The session may return no task for this file. The caller then gets null and the completion
  // handler is not called, so the return value has to be checked.
  if (task) addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
  return task;
}

std::shared_ptr<platform::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithRequestFromData(
    const platform::URLRequest& request, platform::Data bodyData, ProgressBlock progress, CompletionHandler completionHandler) {
  auto task = session()->uploadTaskWithRequest(request, std::move(bodyData));
  addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
  return task;
}

std::shared_ptr<platform::URLSessionUploadTask> HCURLSessionManager::uploadTaskWithStreamedRequest(
    const platform::URLRequest& request, ProgressBlock progress, CompletionHandler completionHandler) {
  // The request has no fixed body here: the session asks for the stream through needNewBodyStream,
  // which uses the installed block or copies a multipart stream.
  auto task = session()->uploadTaskWithStreamedRequest(request);
  addDelegateForUploadTask(task, std::move(progress), std::move(completionHandler));
  return task;
}

std::shared_ptr<platform::URLSessionDownloadTask> HCURLSessionManager::downloadTaskWithRequest(
    const platform::URLRequest& request, ProgressBlock progress, DestinationBlock destination,
    CompletionHandler completionHandler) {
  auto task = session()->downloadTaskWithRequest(request);
  addDelegateForDownloadTask(task, std::move(progress), std::move(destination), std::move(completionHandler));
  return task;
}

std::shared_ptr<platform::URLSessionDownloadTask> HCURLSessionManager::downloadTaskWithResumeData(
    const platform::Data& resumeData, ProgressBlock progress, DestinationBlock destination, CompletionHandler completionHandler) {
  auto task = session()->downloadTaskWithResumeData(resumeData);
  // Resume data that the session cannot use yields no task. As with a file upload, null is
  // returned and the handler is dropped.
  if (task) addDelegateForDownloadTask(task, std::move(progress), std::move(destination), std::move(completionHandler));
  return task;
}

// Gives null once the task has completed, because its delegate is then removed. A caller that
// wants to keep watching should hold on to the returned object.
std::shared_ptr<Progress> HCURLSessionManager::uploadProgressForTask(const std::shared_ptr<platform::URLSessionTask>& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->uploadProgressPointer() : nullptr;
}

std::shared_ptr<Progress> HCURLSessionManager::downloadProgressForTask(const std::shared_ptr<platform::URLSessionTask>& task) const {
  auto delegate = delegateForTask(task);
  return delegate ? delegate->downloadProgressPointer() : nullptr;
}

// Turns the session's asynchronous listing into a blocking call. The answer arrives on the
// delegate queue, so waiting there would block the very queue that has to deliver it; hence the
// check first. Capturing result by reference works because this frame waits until the closure has
// filled it. "tasks" joins the lists in the order data, upload, download; an unknown key path
// gives an empty list.
std::vector<std::shared_ptr<platform::URLSessionTask>> HCURLSessionManager::tasksForKeyPath(const std::string& keyPath) {
  if (operationQueue_->isCurrent()) platform::raise(kInternalInconsistency, kTasksOnDelegateQueueReason);
  std::vector<std::shared_ptr<platform::URLSessionTask>> result;
  // Shared: the answering thread may still be inside signal() when this thread wakes and returns.
  auto semaphore = std::make_shared<platform::DispatchSemaphore>(0);
  session()->getTasksWithCompletionHandler([&result, keyPath, semaphore](auto dataTasks, auto uploadTasks, auto downloadTasks) {
    if (keyPath == "dataTasks" || keyPath == "tasks") result.insert(result.end(), dataTasks.begin(), dataTasks.end());
    if (keyPath == "uploadTasks" || keyPath == "tasks") result.insert(result.end(), uploadTasks.begin(), uploadTasks.end());
    if (keyPath == "downloadTasks" || keyPath == "tasks") {
      result.insert(result.end(), downloadTasks.begin(), downloadTasks.end());
    }
    semaphore->signal();
  });
  semaphore->wait();
  return result;
}

std::vector<std::shared_ptr<platform::URLSessionTask>> HCURLSessionManager::tasks() { return tasksForKeyPath("tasks"); }
std::vector<std::shared_ptr<platform::URLSessionTask>> HCURLSessionManager::dataTasks() { return tasksForKeyPath("dataTasks"); }
std::vector<std::shared_ptr<platform::URLSessionTask>> HCURLSessionManager::uploadTasks() {
  return tasksForKeyPath("uploadTasks");
}
std::vector<std::shared_ptr<platform::URLSessionTask>> HCURLSessionManager::downloadTasks() {
  return tasksForKeyPath("downloadTasks");
}

// Either cancels the running tasks or lets them finish, and in both cases the session accepts no
// new ones. With resetSession the next call to session() builds a fresh session from the same
// configuration; without it, session() goes on returning the invalidated one. If no session exists
// yet, one is created just to be invalidated.
void HCURLSessionManager::invalidateSessionCancelingTasks(bool cancelPendingTasks, bool resetSession) {
  auto current = session();
  if (cancelPendingTasks) {
    current->invalidateAndCancel();
  } else {
    current->finishTasksAndInvalidate();
  }
  if (resetSession) {
    std::lock_guard lock(sessionMutex_);
    session_.reset();
  }
}

// Carries over the session configuration and nothing else. Serializer, security policy, blocks,
// queues and body limit start at their defaults and must be set again on the copy, and running
// tasks stay with the original.
std::shared_ptr<HCURLSessionManager> HCURLSessionManager::copy() const {
  return initWithSessionConfiguration(configuration_);
}

// Just the identifier of a background session is archived; it is enough to reconnect to that
// session. Other configuration settings are lost, and a manager without an identifier writes
// nothing.
void HCURLSessionManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
  if (const auto& identifier = configuration_.identifier()) coder.encodeObject(platform::Value(*identifier), kIdentifierKey);
}

platform::URLSessionConfiguration HCURLSessionManager::configurationFromCoder(platform::KeyedUnarchiver& coder) {
  // A missing or mistyped value fails the isString test and leads to the default configuration,
  // not to an error.
  const platform::Value identifier = coder.decodeObjectOfClass(platform::kArchiveClassString, kIdentifierKey);
  return identifier.isString() ? platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(identifier.asString())
                               : platform::URLSessionConfiguration::defaultSessionConfiguration();
}

std::shared_ptr<platform::SecureCoding> HCURLSessionManager::initWithCoder(platform::KeyedUnarchiver& coder) {
  return initWithSessionConfiguration(configurationFromCoder(coder));
}

std::string HCURLSessionManager::description() const {
  std::shared_ptr<platform::URLSession> current;
  {
    // Reads the stored pointer instead of calling session(), so that logging a manager does not
    // create a session as a side effect. Before first use and after a reset, the pointer printed
    // is null.
    std::lock_guard lock(sessionMutex_);
    current = session_;
  }
  return platform::format("<%@: %p, session: %p, operationQueue: %@>", "HCURLSessionManager", this, current.get(),
                          operationQueue_->label());
}

// Builds the error a task reports when its server's certificate was refused. The message comes
// from the platform's string table if the main bundle is the one that holds it, and otherwise from
// the built-in text. Both arguments may be missing: the matching userInfo entries are then left
// out, and the host in the message is empty.
platform::Error HCURLSessionManager::serverTrustErrorForServerTrust(const std::shared_ptr<platform::ServerTrust>& trust,
                                                                   const std::optional<platform::URL>& url) {
  std::string text;
  if (auto bundle = platform::Bundle::bundleWithPath(platform::Bundle::mainBundle()->bundlePath());
      bundle && bundle->bundleIdentifier() == kServerTrustTextBundle) {
    text = bundle->localizedStringForKey(kServerTrustTextKey, "", "");
  }
  if (text.empty() || text == kServerTrustTextKey) text = kServerTrustText;
  // The built-in text has one placeholder, so 1 + 1 < 3 holds and the host is filled in. A
  // localized text with two gives 2 + 1 = 3, fails the test and is used as it stands. The search
  // moves on by 2, the length of the placeholder.
  std::size_t placeholders = 0;
  for (std::size_t at = text.find("%@"); at != std::string::npos; at = text.find("%@", at + 2)) ++placeholders;
  // One placeholder at most: fill in the host; more would read arguments that are not there.
  const std::string description =
      placeholders + 1 < 3 ? platform::format(text, url ? url->host() : std::string()) : text;
  platform::Dictionary info{{platform::NSLocalizedDescriptionKey, platform::Value(description)}};
  if (trust) info.set(platform::NSURLErrorFailingURLPeerTrustErrorKey, platform::Value(trust));
  if (url) {
    info.set(platform::NSURLErrorFailingURLErrorKey, platform::Value(url->absoluteString()));
    info.set(platform::NSURLErrorFailingURLStringErrorKey, platform::Value(url->absoluteString()));
  }
  return platform::Error(platform::NSURLErrorDomain, platform::NSURLErrorServerCertificateUntrusted, std::move(info));
}

// --- session callbacks ------------------------------------------------------------------------------

void HCURLSessionManager::didBecomeInvalidWithError(const SessionPtr& session, const std::optional<platform::Error>& error) {
  // The block is copied under the lock and called without it. A block may therefore call a setter
  // of this manager, which takes the same mutex, and a slow block does not hold up other threads
  // reading settings. The callbacks below follow the same pattern.
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->sessionDidBecomeInvalid;
  }();
  if (block) block(session, error);
  platform::NotificationCenter::defaultCenter().post(HCSessionDidInvalidateNotification, session);
}

void HCURLSessionManager::didFinishEventsForBackgroundURLSession(const SessionPtr& session) {
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->didFinishEventsForBackgroundURLSession;
  }();
  if (block) platform::DispatchQueue::main()->async([block, session] { block(session); });
}

// A challenge can be answered only with a disposition, not with a reason. The reason is therefore
// left with the task's delegate, which puts it in place of the session's cancellation error when
// the task completes.
void HCURLSessionManager::failTaskChallenge(const TaskPtr& task, platform::Error error) {
  if (auto delegate = delegateForTask(task)) delegate->setChallengeError(std::move(error));
}

// Decides in stages: the session-level block for server trust, then the task-level handler, then
// the security policy. A challenge other than server trust that no handler deals with gets the
// platform's default handling.
void HCURLSessionManager::didReceiveChallenge(const SessionPtr& session, const TaskPtr& task,
                                              const platform::URLAuthenticationChallenge& challenge,
                                              ChallengeHandler completionHandler) {
  using Disposition = platform::URLSessionAuthChallengeDisposition;
  // Copies the whole set at once, so both decisions below come from the same moment even if
  // another thread replaces a block meanwhile.
  Blocks blocks;
  {
    std::lock_guard lock(propertiesMutex_);
    blocks = *blocks_;
  }
  const bool serverTrust = challenge.protectionSpace.authenticationMethod == platform::NSURLAuthenticationMethodServerTrust;
  // The session-level decision, which the platform asks first for server trust when it is implemented.
  if (serverTrust && blocks.sessionDidReceiveAuthenticationChallenge) {
    std::optional<platform::URLCredential> credential;
    const Disposition disposition = blocks.sessionDidReceiveAuthenticationChallenge(session, challenge, &credential);
    if (completionHandler) completionHandler(disposition, credential);
    return;
  }
  Disposition disposition = Disposition::PerformDefaultHandling;
  std::optional<platform::URLCredential> credential;
  bool evaluate = serverTrust;
  if (blocks.authenticationChallengeHandler) {
    // The handler gets its own copy of completionHandler, so that it can keep it and answer later,
    // for example after asking the user for a password.
    const platform::Value result = blocks.authenticationChallengeHandler(session, task, challenge, completionHandler);
    evaluate = false;
    if (result.isNil()) return;  // the handler has taken the challenge over
    if (const platform::Error* error = result.asError()) {
      failTaskChallenge(task, *error);
      disposition = Disposition::CancelAuthenticationChallenge;
    } else if (auto object = result.objectAs<HCCredential>()) {
      disposition = Disposition::UseCredential;
      credential = object->credential();
    } else if (result.isNumber() && !result.isBool()) {
      // Booleans are ruled out first, because true or false would otherwise be taken for a
      // disposition. Returning PerformDefaultHandling for a server trust challenge sends it on to
      // the security policy below; another number is passed to the session as it is.
      disposition = static_cast<Disposition>(result.integerValue());
      evaluate = disposition == Disposition::PerformDefaultHandling && serverTrust;
    } else {
      platform::raise(kInvalidReturnValue, kInvalidReturnValueReason);
    }
  }
  if (evaluate) {
    const auto& trust = challenge.protectionSpace.serverTrust;
    auto policy = securityPolicy();
    // A missing trust, a missing policy and a refusal by the policy have the same result: the
    // challenge is cancelled and an error is stored. Setting the security policy to null thus
    // refuses server trust here and does not switch the check off.
    if (trust && policy && policy->evaluateServerTrust(*trust, challenge.protectionSpace.host)) {
      disposition = Disposition::UseCredential;
      credential = platform::URLCredential::credentialForTrust(trust);
    } else {
      const auto request = task ? task->currentRequest() : std::nullopt;
      failTaskChallenge(task, serverTrustErrorForServerTrust(trust, request ? request->URL() : std::nullopt));
      disposition = Disposition::CancelAuthenticationChallenge;
      credential.reset();
    }
  }
  if (completionHandler) completionHandler(disposition, credential);
}

// Lets the block change or refuse the redirect; without a block the proposed request is followed.
// An empty result is passed on and means that the redirect is not followed. The origin check comes
// after the block so that it sees the final URL: going from port 443 to 8443 on the same host
// removes the Authorization header, even one that the block has just set.
void HCURLSessionManager::willPerformHTTPRedirection(const SessionPtr& session, const TaskPtr& task,
                                                     const platform::HTTPURLResponse& response, platform::URLRequest newRequest,
                                                     std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->taskWillPerformHTTPRedirection;
  }();
  std::optional<platform::URLRequest> request = block ? block(session, task, response, newRequest) : std::optional(newRequest);
  // A block may rewrite the request, but credentials for one server never go to another.
  if (request && request->URL() && !sameOrigin(response.URL(), *request->URL())) request->setValue(std::nullopt, kAuthorization);
  if (completionHandler) completionHandler(std::move(request));
}

// Called when the session needs the body from its start, for instance for a streamed upload or
// when a request is sent again. The original stream may already be partly read, so it is not
// handed out a second time. Streams other than multipart ones need the block, or the session gets
// null.
void HCURLSessionManager::needNewBodyStream(const SessionPtr& session, const TaskPtr& task,
                                            std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) {
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->taskNeedNewBodyStream;
  }();
  std::shared_ptr<platform::InputStream> stream;
  if (block) {
    stream = block(session, task);
  } else if (auto original = task->originalRequest()) {
    // Only a body stream that can be copied can be sent again from its start.
    if (auto multipart = std::dynamic_pointer_cast<HCMultipartBodyStream>(original->HTTPBodyStream())) {
      stream = multipart->copy();
    }
  }
  if (completionHandler) completionHandler(std::move(stream));
}

void HCURLSessionManager::didSendBodyData(const SessionPtr& session, const TaskPtr& task, std::int64_t bytesSent,
                                          std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  std::int64_t total = totalBytesExpectedToSend;
  // With a streamed body the session does not know the total. If the original request has a
  // Content-Length of 2048, the block is told 2048; with no such header, or one that does not
  // start with a number, it is told that the size is unknown.
  if (total == platform::NSURLSessionTransferSizeUnknown) {
    if (auto original = task->originalRequest()) {
      if (auto length = original->valueForHTTPHeaderField(kContentLength)) {
        std::int64_t value = 0;
        if (std::from_chars(length->data(), length->data() + length->size(), value).ec == std::errc()) total = value;
      }
    }
  }
  if (auto delegate = delegateForTask(task)) delegate->didSendBodyData(task);
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->taskDidSendBodyData;
  }();
  if (block) block(session, task, bytesSent, totalBytesSent, total);
}

// The delegate is used before it is removed, because it holds the body, errors and handler. The
// block receives the session's own error, not the one the delegate chose: for an oversized body it
// sees the cancellation, while the completion handler sees "too large". The completion handler is
// queued, so it may run before or after this block.
void HCURLSessionManager::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                               const std::optional<platform::Error>& error) {
  if (auto delegate = delegateForTask(task)) {
    delegate->didCompleteWithError(session, task, error);
    removeDelegateForTask(task);
  }
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->taskDidComplete;
  }();
  if (block) block(session, task, error);
}

void HCURLSessionManager::didReceiveResponse(const SessionPtr& session, const DataTaskPtr& task,
                                             const platform::HTTPURLResponse& response,
                                             std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->dataTaskDidReceiveResponse;
  }();
  // Without a block the response is accepted and its body follows through didReceiveData.
  const auto disposition = block ? block(session, task, response) : platform::URLSessionResponseDisposition::Allow;
  if (completionHandler) completionHandler(disposition);
}

void HCURLSessionManager::didBecomeDownloadTask(const SessionPtr& session, const DataTaskPtr& dataTask,
                                                const DownloadTaskPtr& downloadTask) {
  if (auto delegate = delegateForTask(dataTask)) {
    removeDelegateForTask(dataTask);
    downloadTask->setTaskDescription(taskDescription_);
    setDelegate(delegate, downloadTask);
  }
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->dataTaskDidBecomeDownloadTask;
  }();
  if (block) block(session, dataTask, downloadTask);
}

// The block is given the chunks as they arrive, including those that the delegate no longer keeps
// once the limit was exceeded.
void HCURLSessionManager::didReceiveData(const SessionPtr& session, const DataTaskPtr& task, const platform::Data& data) {
  if (auto delegate = delegateForTask(task)) delegate->didReceiveData(task, data);
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->dataTaskDidReceiveData;
  }();
  if (block) block(session, task, data);
}

// The manager-wide block takes precedence over the destination given with the task. If it names a
// place, the file is moved here and the delegate is told the location and a possible move error,
// so that completion reports them as for its own moves. If it names none, the delegate's own
// destination decides.
void HCURLSessionManager::didFinishDownloadingToURL(const SessionPtr& session, const DownloadTaskPtr& task,
                                                    const platform::URL& location) {
  auto delegate = delegateForTask(task);
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->downloadTaskDidFinishDownloading;
  }();
  if (block) {
    if (auto destination = block(session, task, location)) {
      if (delegate) delegate->setDownloadFileURL(destination);
      auto& center = platform::NotificationCenter::defaultCenter();
      if (auto error = moveFile(location, *destination)) {
        if (delegate) delegate->setMoveError(*error);
        center.post(HCDownloadFileMoveDidFailNotification, task, error->userInfo);
      } else {
        center.post(HCDownloadFileMoveDidSucceedNotification, task);
      }
      // The file has already been dealt with. Falling through would have the delegate clear the
      // location just stored and try to move a file that is no longer there.
      return;
    }
  }
  if (delegate) delegate->didFinishDownloadingToURL(session, task, location);
}

void HCURLSessionManager::didWriteData(const SessionPtr& session, const DownloadTaskPtr& task, std::int64_t bytesWritten,
                                       std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  // The delegate takes the running totals, while the block also gets the size of the latest piece.
  if (auto delegate = delegateForTask(task)) delegate->didWriteData(totalBytesWritten, totalBytesExpectedToWrite);
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->downloadTaskDidWriteData;
  }();
  if (block) block(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void HCURLSessionManager::didResumeAtOffset(const SessionPtr& session, const DownloadTaskPtr& task, std::int64_t fileOffset,
                                            std::int64_t expectedTotalBytes) {
  if (auto delegate = delegateForTask(task)) delegate->didResumeAtOffset(fileOffset, expectedTotalBytes);
  auto block = [&] {
    std::lock_guard lock(propertiesMutex_);
    return blocks_->downloadTaskDidResume;
  }();
  if (block) block(session, task, fileOffset, expectedTotalBytes);
}

}  // namespace httpclient
