// The HTTP client's session core: `HCURLSessionManager` owns one URL session and is its delegate; for
// every task it makes it keeps one `HCURLSessionManagerTaskDelegate` (keyed by task identifier) that
// tracks the task's progress, collects its body, places a finished download, and at the end runs the
// response serialiser and calls the caller's completion handler exactly once.
//
// Threads: every session callback of one manager runs on its serial delegate queue (`operationQueue`),
// one at a time. Bodies are serialised on the shared concurrent processing queue; completion handlers
// run on `completionQueue` (the main queue when none) inside `completionGroup` (a shared group when
// none); task notifications are posted on the main queue. Tasks may be created from any thread.
// `tasks()` and its siblings wait for the session's answer and raise "NSInternalInconsistencyException"
// when called on the manager's own delegate queue, where that answer could never arrive.
//
// Server trust: the default security policy is the platform's full verification (system authorities
// plus the configuration's, host name checked); a task's challenge error (-1202 for a refused trust)
// becomes its completion error.
//
// Ownership: the session holds the manager weakly; destroying the manager cancels its tasks and
// invalidates its session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/httpclient/progress.h"
#include "net/httpclient/reachability_manager.h"
#include "net/httpclient/response_serialization.h"
#include "net/httpclient/security_policy.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/net/url_session.h"
#include "platform/notifications/notification_center.h"

namespace httpclient {

// Task notifications (object: the task).
inline constexpr const char* HCTaskDidResumeNotification = "com.httpclient.networking.task.resume";
inline constexpr const char* HCTaskDidSuspendNotification = "com.httpclient.networking.task.suspend";
inline constexpr const char* HCTaskDidCompleteNotification = "com.httpclient.networking.task.complete";
inline constexpr const char* HCSessionDidInvalidateNotification = "com.httpclient.networking.session.invalidate";
inline constexpr const char* HCDownloadFileMoveDidSucceedNotification =
    "com.httpclient.networking.session.download.file-manager-succeed";
inline constexpr const char* HCDownloadFileMoveDidFailNotification =
    "com.httpclient.networking.session.download.file-manager-error";
// The low-level state notifications every task's resume and suspend post (object: the task).
inline constexpr const char* HCTaskStateResumeNotification = "com.httpclient.networking.nsurlsessiontask.resume";
inline constexpr const char* HCTaskStateSuspendNotification =
    "com.httpclient.networking.nsurlsessiontask.suspend";

// User-information keys of the task-complete notification.
inline constexpr const char* HCTaskCompleteResponseSerializerKey =
    "com.httpclient.networking.task.complete.responseserializer";
inline constexpr const char* HCTaskCompleteSerializedResponseKey =
    "com.httpclient.networking.task.complete.serializedresponse";
inline constexpr const char* HCTaskCompleteResponseDataKey = "com.httpclient.networking.complete.finish.responsedata";
inline constexpr const char* HCTaskCompleteErrorKey = "com.httpclient.networking.task.complete.error";
inline constexpr const char* HCTaskCompleteAssetPathKey = "com.httpclient.networking.task.complete.assetpath";
inline constexpr const char* HCTaskCompleteMetricsKey =
    "com.httpclient.networking.complete.sessiontaskmetrics";

// The platform's code for a body larger than allowed.
inline constexpr std::int64_t NSURLErrorDataLengthExceedsMaximum = -1103;

// Makes every task's resume and suspend post the low-level state notifications above, on the calling
// thread: resume when the task was not running, suspend when it was not suspended. Idempotent; every
// manager installs it.
void HCInstallTaskStateNotifications();

// A credential returned by an authentication challenge handler, inside a value.
class HCCredential final : public platform::Object {
 public:
  explicit HCCredential(platform::URLCredential credential) : credential_(std::move(credential)) {}
  const platform::URLCredential& credential() const { return credential_; }
  std::string description() const override { return "<HCCredential>"; }

 private:
  platform::URLCredential credential_;
};

class HCURLSessionManager;

class HCURLSessionManagerTaskDelegate {
 public:
  using CompletionHandler = std::function<void(const std::optional<platform::HTTPURLResponse>&,
                                               const platform::Value& responseObject,
                                               const std::optional<platform::Error>&)>;
  using ProgressBlock = std::function<void(Progress&)>;
  using DownloadDestination = std::function<std::optional<platform::URL>(
      const std::shared_ptr<platform::URLSession>&, const std::shared_ptr<platform::URLSessionDownloadTask>&,
      const platform::URL& location)>;

  explicit HCURLSessionManagerTaskDelegate(const std::shared_ptr<platform::URLSessionTask>& task);
  ~HCURLSessionManagerTaskDelegate();

  void setManager(std::weak_ptr<HCURLSessionManager> manager) { manager_ = std::move(manager); }
  Progress& uploadProgress() { return *uploadProgress_; }
  Progress& downloadProgress() { return *downloadProgress_; }
  const std::shared_ptr<Progress>& uploadProgressPointer() const { return uploadProgress_; }
  const std::shared_ptr<Progress>& downloadProgressPointer() const { return downloadProgress_; }
  void setUploadProgressBlock(ProgressBlock block);
  void setDownloadProgressBlock(ProgressBlock block);
  void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }
  void setDownloadTaskDidFinishDownloading(DownloadDestination destination) { destination_ = std::move(destination); }
  const std::optional<platform::URL>& downloadFileURL() const { return downloadFileURL_; }
  void setDownloadFileURL(std::optional<platform::URL> url) { downloadFileURL_ = std::move(url); }
  // The error a challenge left for the task; it beats the session's error at completion.
  void setChallengeError(platform::Error error) { challengeError_ = std::move(error); }
  // A body beyond this many bytes cancels the task, which then completes with -1103.
  void setMaximumBodySize(std::optional<std::size_t> bytes) { maximumBodySize_ = bytes; }

  // Session callbacks, forwarded by the manager on its delegate queue.
  void didCompleteWithError(const std::shared_ptr<platform::URLSession>& session,
                            const std::shared_ptr<platform::URLSessionTask>& task, std::optional<platform::Error> error);
  void didReceiveData(const std::shared_ptr<platform::URLSessionDataTask>& task, const platform::Data& data);
  void didSendBodyData(const std::shared_ptr<platform::URLSessionTask>& task);
  void didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);
  void didResumeAtOffset(std::int64_t fileOffset, std::int64_t expectedTotalBytes);
  void didFinishDownloadingToURL(const std::shared_ptr<platform::URLSession>& session,
                                 const std::shared_ptr<platform::URLSessionDownloadTask>& task,
                                 const platform::URL& location);
  // A move the manager made for the task failed: the task completes with this error and no result.
  void setMoveError(platform::Error error) { moveError_ = std::move(error); }

 private:
  std::weak_ptr<HCURLSessionManager> manager_;
  std::shared_ptr<Progress> uploadProgress_;
  std::shared_ptr<Progress> downloadProgress_;
  std::optional<platform::Data> mutableData_;
  std::optional<platform::URL> downloadFileURL_;
  std::optional<platform::Error> challengeError_;
  std::optional<platform::Error> moveError_;
  std::optional<std::size_t> maximumBodySize_;
  bool bodyTooLarge_ = false;
  DownloadDestination destination_;
  CompletionHandler completionHandler_;
};

// Archiving: the platform's session configuration cannot be archived, so a manager archives its
// configuration's background identifier (none for other configurations) and is read back with that
// background configuration or the default one.
class HCURLSessionManager : public platform::URLSessionDelegate,
                            public platform::SecureCoding,
                            public std::enable_shared_from_this<HCURLSessionManager> {
 public:
  static inline const char* const kClassName = "HCURLSessionManager";
  using CompletionHandler = HCURLSessionManagerTaskDelegate::CompletionHandler;
  using ProgressBlock = HCURLSessionManagerTaskDelegate::ProgressBlock;
  using DestinationBlock = std::function<std::optional<platform::URL>(const platform::URL& targetPath,
                                                                      const std::optional<platform::HTTPURLResponse>&)>;
  using SessionPtr = platform::URLSessionDelegate::SessionPtr;
  using TaskPtr = platform::URLSessionDelegate::TaskPtr;
  using DataTaskPtr = platform::URLSessionDelegate::DataTaskPtr;
  using DownloadTaskPtr = platform::URLSessionDelegate::DownloadTaskPtr;

  static constexpr const char* kLockName = "com.httpclient.networking.session.manager.lock";
  static constexpr const char* kProcessingQueueLabel = "com.httpclient.networking.session.manager.processing";

  // With the platform's default configuration when none is given.
  static std::shared_ptr<HCURLSessionManager> initWithSessionConfiguration(
      std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
  ~HCURLSessionManager() override;

  const platform::URLSessionConfiguration& sessionConfiguration() const { return configuration_; }
  const std::shared_ptr<platform::DispatchQueue>& operationQueue() const { return operationQueue_; }
  // Made on first read (again after a reset).
  std::shared_ptr<platform::URLSession> session();
  // "%p" of this manager: marks the tasks it registered.
  const std::string& taskDescriptionForSessionTasks() const { return taskDescription_; }

  std::shared_ptr<HCHTTPResponseSerializer> responseSerializer() const;
  void setResponseSerializer(std::shared_ptr<HCHTTPResponseSerializer> serializer);
  std::shared_ptr<HCSecurityPolicy> securityPolicy() const;
  virtual void setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy);
  std::shared_ptr<HCNetworkReachabilityManager> reachabilityManager() const;
  void setReachabilityManager(std::shared_ptr<HCNetworkReachabilityManager> manager);
  // Null: the main queue / the shared group.
  std::shared_ptr<platform::DispatchQueue> completionQueue() const;
  void setCompletionQueue(std::shared_ptr<platform::DispatchQueue> queue);
  std::shared_ptr<platform::DispatchGroup> completionGroup() const;
  void setCompletionGroup(std::shared_ptr<platform::DispatchGroup> group);
  // Bodies held in memory beyond this size cancel their task with -1103; none by default.
  std::optional<std::size_t> maximumBodySize() const;
  void setMaximumBodySize(std::optional<std::size_t> bytes);

  // Tasks, not resumed.
  std::shared_ptr<platform::URLSessionDataTask> dataTaskWithRequest(const platform::URLRequest& request,
                                                                    ProgressBlock uploadProgress,
                                                                    ProgressBlock downloadProgress,
                                                                    CompletionHandler completionHandler);
  // None when the file cannot be read (nothing registered, no completion).
  std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithRequest(const platform::URLRequest& request,
                                                                        const platform::URL& fromFile,
                                                                        ProgressBlock progress,
                                                                        CompletionHandler completionHandler);
  std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithRequestFromData(const platform::URLRequest& request,
                                                                                platform::Data bodyData,
                                                                                ProgressBlock progress,
                                                                                CompletionHandler completionHandler);
  std::shared_ptr<platform::URLSessionUploadTask> uploadTaskWithStreamedRequest(const platform::URLRequest& request,
                                                                                ProgressBlock progress,
                                                                                CompletionHandler completionHandler);
  std::shared_ptr<platform::URLSessionDownloadTask> downloadTaskWithRequest(const platform::URLRequest& request,
                                                                            ProgressBlock progress,
                                                                            DestinationBlock destination,
                                                                            CompletionHandler completionHandler);
  std::shared_ptr<platform::URLSessionDownloadTask> downloadTaskWithResumeData(const platform::Data& resumeData,
                                                                               ProgressBlock progress,
                                                                               DestinationBlock destination,
                                                                               CompletionHandler completionHandler);

  // The task delegate's progress; null for a task this manager does not know.
  std::shared_ptr<Progress> uploadProgressForTask(const std::shared_ptr<platform::URLSessionTask>& task) const;
  std::shared_ptr<Progress> downloadProgressForTask(const std::shared_ptr<platform::URLSessionTask>& task) const;

  std::vector<std::shared_ptr<platform::URLSessionTask>> tasks();
  std::vector<std::shared_ptr<platform::URLSessionTask>> dataTasks();
  std::vector<std::shared_ptr<platform::URLSessionTask>> uploadTasks();
  std::vector<std::shared_ptr<platform::URLSessionTask>> downloadTasks();

  // Cancelling: invalidateAndCancel, else finishTasksAndInvalidate; a reset makes the next read of
  // session() make a new session.
  void invalidateSessionCancelingTasks(bool cancelPendingTasks, bool resetSession);

  // A new manager of the same configuration (blocks, serialiser, policy and tasks stay behind).
  virtual std::shared_ptr<HCURLSessionManager> copy() const;
  std::string description() const override;

  static bool supportsSecureCoding() { return true; }
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  // The configuration an archive names: background with its identifier, else the default.
  static platform::URLSessionConfiguration configurationFromCoder(platform::KeyedUnarchiver& coder);

  // The blocks that replace or follow the session's delegate decisions.
  void setSessionDidBecomeInvalidBlock(std::function<void(const SessionPtr&, const std::optional<platform::Error>&)> b);
  void setSessionDidReceiveAuthenticationChallengeBlock(
      std::function<platform::URLSessionAuthChallengeDisposition(const SessionPtr&, const platform::URLAuthenticationChallenge&,
                                                                 std::optional<platform::URLCredential>*)> b);
  void setDidFinishEventsForBackgroundURLSessionBlock(std::function<void(const SessionPtr&)> b);
  void setTaskWillPerformHTTPRedirectionBlock(
      std::function<std::optional<platform::URLRequest>(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse&,
                                                        const platform::URLRequest&)> b);
  // Answers nil (the handler took over), an error, an HCCredential or a number; anything else raises.
  void setAuthenticationChallengeHandler(std::function<platform::Value(const SessionPtr&, const TaskPtr&,
                                                                       const platform::URLAuthenticationChallenge&,
                                                                       ChallengeHandler)> b);
  void setTaskNeedNewBodyStreamBlock(std::function<std::shared_ptr<platform::InputStream>(const SessionPtr&, const TaskPtr&)> b);
  void setTaskDidSendBodyDataBlock(std::function<void(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t)> b);
  void setTaskDidCompleteBlock(std::function<void(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&)> b);
  // The platform collects no task metrics: kept for callers, never called.
  void setTaskDidFinishCollectingMetricsBlock(std::function<void(const SessionPtr&, const TaskPtr&, const platform::Value&)> b);
  void setDataTaskDidReceiveResponseBlock(
      std::function<platform::URLSessionResponseDisposition(const SessionPtr&, const DataTaskPtr&, const platform::HTTPURLResponse&)> b);
  void setDataTaskDidBecomeDownloadTaskBlock(std::function<void(const SessionPtr&, const DataTaskPtr&, const DownloadTaskPtr&)> b);
  void setDataTaskDidReceiveDataBlock(std::function<void(const SessionPtr&, const DataTaskPtr&, const platform::Data&)> b);
  // The platform keeps no response cache: kept for callers, never called.
  void setDataTaskWillCacheResponseBlock(std::function<platform::Value(const SessionPtr&, const DataTaskPtr&, const platform::Value&)> b);
  void setDownloadTaskDidFinishDownloadingBlock(
      std::function<std::optional<platform::URL>(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&)> b);
  void setDownloadTaskDidWriteDataBlock(
      std::function<void(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t)> b);
  void setDownloadTaskDidResumeBlock(std::function<void(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t)> b);

  // The session's delegate calls (on operationQueue).
  void didBecomeInvalidWithError(const SessionPtr&, const std::optional<platform::Error>&) override;
  void didFinishEventsForBackgroundURLSession(const SessionPtr&) override;
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&,
                           ChallengeHandler completionHandler) override;
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse&,
                                  platform::URLRequest newRequest,
                                  std::function<void(std::optional<platform::URLRequest>)> completionHandler) override;
  void needNewBodyStream(const SessionPtr&, const TaskPtr&,
                         std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) override;
  void didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t bytesSent, std::int64_t totalBytesSent,
                       std::int64_t totalBytesExpectedToSend) override;
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&) override;
  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const platform::HTTPURLResponse&,
                          std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override;
  void didReceiveData(const SessionPtr&, const DataTaskPtr&, const platform::Data&) override;
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL& location) override;
  void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                    std::int64_t totalBytesExpectedToWrite) override;
  void didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t fileOffset,
                         std::int64_t expectedTotalBytes) override;
  // A data task replaced by a download task: its delegate (progress, blocks, completion) moves over.
  void didBecomeDownloadTask(const SessionPtr&, const DataTaskPtr& dataTask, const DownloadTaskPtr& downloadTask);

  // The task's delegate, or null.
  std::shared_ptr<HCURLSessionManagerTaskDelegate> delegateForTask(const std::shared_ptr<platform::URLSessionTask>& task) const;
  // NSURLErrorDomain -1202 with the platform's text for the host, the trust and the URL.
  static platform::Error serverTrustErrorForServerTrust(const std::shared_ptr<platform::ServerTrust>& trust,
                                                        const std::optional<platform::URL>& url);

 protected:
  explicit HCURLSessionManager(std::optional<platform::URLSessionConfiguration> configuration);
  // After construction, once shared: makes the session and registers the tasks it already has.
  void setUp();

 private:
  class SessionDelegateProxy;

  void setDelegate(std::shared_ptr<HCURLSessionManagerTaskDelegate> delegate, const std::shared_ptr<platform::URLSessionTask>& task);
  void removeDelegateForTask(const std::shared_ptr<platform::URLSessionTask>& task);
  void addDelegateForDataTask(const std::shared_ptr<platform::URLSessionTask>& task, ProgressBlock uploadProgress,
                              ProgressBlock downloadProgress, CompletionHandler completionHandler);
  void addDelegateForUploadTask(const std::shared_ptr<platform::URLSessionTask>& task, ProgressBlock uploadProgress,
                                CompletionHandler completionHandler);
  void addDelegateForDownloadTask(const std::shared_ptr<platform::URLSessionDownloadTask>& task, ProgressBlock downloadProgress,
                                  DestinationBlock destination, CompletionHandler completionHandler);
  void addNotificationObserverForTaskLocked(const std::shared_ptr<platform::URLSessionTask>& task);
  void removeNotificationObserverForTaskLocked(const std::shared_ptr<platform::URLSessionTask>& task);
  void taskDidResume(const platform::Notification& notification);
  void taskDidSuspend(const platform::Notification& notification);
  std::vector<std::shared_ptr<platform::URLSessionTask>> tasksForKeyPath(const std::string& keyPath);
  void failTaskChallenge(const TaskPtr& task, platform::Error error);

  const platform::URLSessionConfiguration configuration_;
  const std::shared_ptr<platform::DispatchQueue> operationQueue_;
  const std::string taskDescription_;

  mutable std::mutex sessionMutex_;
  std::shared_ptr<platform::URLSession> session_;  // guarded by sessionMutex_

  mutable std::mutex lock_;  // the delegate map
  std::map<std::uint64_t, std::shared_ptr<HCURLSessionManagerTaskDelegate>> delegates_;  // guarded by lock_
  std::map<std::uint64_t, std::pair<platform::ObserverToken, platform::ObserverToken>> observers_;  // guarded by lock_

  mutable std::mutex propertiesMutex_;
  std::shared_ptr<HCHTTPResponseSerializer> responseSerializer_;      // guarded by propertiesMutex_
  std::shared_ptr<HCSecurityPolicy> securityPolicy_;                  // guarded by propertiesMutex_
  std::shared_ptr<HCNetworkReachabilityManager> reachabilityManager_;  // guarded by propertiesMutex_
  std::shared_ptr<platform::DispatchQueue> completionQueue_;           // guarded by propertiesMutex_
  std::shared_ptr<platform::DispatchGroup> completionGroup_;           // guarded by propertiesMutex_
  std::optional<std::size_t> maximumBodySize_;                         // guarded by propertiesMutex_

  struct Blocks;
  std::unique_ptr<Blocks> blocks_;  // guarded by propertiesMutex_ (read as copies)

  friend class HCURLSessionManagerTaskDelegate;
};

}  // namespace httpclient
