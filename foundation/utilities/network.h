// A small HTTP client for fire-and-forget uploads and downloads: `UTLNetwork` posts gzip-compressed
// payloads and gets resources, each through a one-request wrapper `UTLNetworkURLSession` over the
// platform's URL session. With the background flag an upload's body goes through a temporary file
// (Application Support/UTL/Network/UTLNetworkTemporaryDirectory, owner-only, excluded from backup) and a
// background configuration; files older than an hour are swept. Redirects 300/301/302/307 are refused,
// others followed (credential headers the caller marked are dropped when a redirect leaves the origin);
// server trust is evaluated here and only Proceed and Unspecified pass; answers are capped
// (`maximumResponseBytes`, 4 MiB) and the time-out bounds the whole request. Every step is reported as
// an "I-NET" line to the logger delegate, or to the console logger.
// Ownership: the client keeps each wrapper until its completion was delivered; a wrapper is kept by its
// URL session while the task runs and listed weakly in a process-wide map by session ID.
// Threads: the client may be called from any thread; URL-session callbacks run on the main queue;
// completions reach the caller on its queue (main when none). Failures come back as errors of domain
// "com.utl.network.ErrorDomain" (codes 1-5) or the platform's URL errors, never as exceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/utilities/mutable_dictionary.h"
#include "foundation/utilities/reachability_checker.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session.h"

namespace utilities {

inline constexpr const char* kUTLNetworkErrorDomain = "com.utl.network.ErrorDomain";
inline constexpr const char* kUTLNetworkErrorContextKey = "Context";
inline constexpr const char* kUTLNetworkBackgroundSessionPrefix = "com.utl.network.background-upload";

enum class UTLNetworkErrorCode : std::int64_t {
  InvalidURL = 1,
  InvalidSession = 2,
  InvalidPayload = 3,
  InvalidRequest = 4,
  EmptyResponse = 5,
};

// Levels of the console logger: 3 error, 4 warning, 6 info, 7 debug.
enum class UTLNetworkLogLevel : std::int64_t { Error = 3, Warning = 4, Info = 6, Debug = 7 };

class UTLNetworkLoggerDelegate {
 public:
  virtual ~UTLNetworkLoggerDelegate() = default;
  virtual void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                                       const platform::Array& contexts) = 0;
  virtual void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                                       const platform::Value& context) = 0;
  virtual void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode,
                                       const std::string& message) = 0;
};

class UTLNetworkReachabilityDelegate {
 public:
  virtual ~UTLNetworkReachabilityDelegate() = default;
  virtual void reachabilityDidChange() = 0;
};

using UTLNetworkCompletionHandler = std::function<void(
    std::optional<platform::HTTPURLResponse>, std::optional<platform::Data>, std::optional<platform::Error>)>;
using UTLNetworkURLSessionCompletionHandler =
    std::function<void(std::optional<platform::HTTPURLResponse>, std::optional<platform::Data>,
                       const std::string& sessionID, std::optional<platform::Error>)>;

class UTLNetworkURLSession final : public platform::Object,
                                   public platform::URLSessionDelegate,
                                   public std::enable_shared_from_this<UTLNetworkURLSession> {
 public:
  static constexpr double kTemporaryFileExpiry = 3600;
  static constexpr std::size_t kDefaultMaximumResponseBytes = 4 * 1024 * 1024;

  explicit UTLNetworkURLSession(std::weak_ptr<UTLNetworkLoggerDelegate> loggerDelegate);
  ~UTLNetworkURLSession() override;

  // The session ID, or empty when the session or task cannot be made (the completion then hears code
  // 2 unless `reportFailure` is off; see UTLNetwork).
  std::string sessionIDFromAsyncPOSTRequest(const platform::URLRequest& request,
                                            UTLNetworkURLSessionCompletionHandler completionHandler);
  std::string sessionIDFromAsyncGETRequest(const platform::URLRequest& request,
                                           UTLNetworkURLSessionCompletionHandler completionHandler);

  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID, std::function<void()> completion);
  static std::shared_ptr<UTLNetworkURLSession> fetcherWithSessionIdentifier(const std::string& sessionID);
  static void setSessionInFetcherMap(const std::shared_ptr<UTLNetworkURLSession>& session, const std::string& sessionID);
  static std::shared_ptr<UTLNetworkURLSession> sessionFromFetcherMapForSessionID(const std::string& sessionID);
  void addSystemCompletionHandler(std::function<void()> handler, const std::string& identifier);
  void callSystemCompletionHandler(const std::string& identifier);
  // Whether a system closure waits for this identifier (for tests and the wake-up path).
  static bool hasSystemCompletionHandler(const std::string& identifier);

  const std::string& sessionID() const { return sessionID_; }
  void setSessionID(std::string sessionID) { sessionID_ = std::move(sessionID); }
  platform::URLSessionConfiguration backgroundSessionConfigWithSessionID(const std::string& sessionID) const;
  void maybeRemoveTempFilesAtURL(const std::string& directory, double expiringTime);
  void removeTempItemAtURL(const std::string& path);
  std::string temporaryFilePathWithSessionID(const std::string& sessionID) const;
  bool ensureTemporaryDirectoryExists();
  void excludeFromBackupForURL(const std::string& path);
  void populateSessionConfig(platform::URLSessionConfiguration& config, const platform::URLRequest& request) const;
  void callCompletionHandler(UTLNetworkURLSessionCompletionHandler handler,
                             std::optional<platform::HTTPURLResponse> response, std::optional<platform::Data> data,
                             std::optional<platform::Error> error);

  bool isBackgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
  void setBackgroundNetworkEnabled(bool enabled) { backgroundNetworkEnabled_ = enabled; }
  const std::string& networkDirectory() const { return networkDirectory_; }
  void setMaximumResponseBytes(std::size_t bytes) { maximumResponseBytes_ = bytes; }
  void setCredentialHeaderFields(std::set<std::string> names) { credentialHeaderFields_ = std::move(names); }
  // Whether a failure to make the session is reported through the completion (the client reports its
  // own code 4 instead and turns this off).
  void setReportsCreationFailure(bool reports) { reportsCreationFailure_ = reports; }

  std::string description() const override;

  // URL-session delegate callbacks (main queue).
  void didReceiveData(const SessionPtr&, const DataTaskPtr&, const platform::Data& data) override;
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL& location) override;
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse& response,
                                  platform::URLRequest newRequest,
                                  std::function<void(std::optional<platform::URLRequest>)> completionHandler) override;
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge& challenge,
                           ChallengeHandler completionHandler) override;
  void didFinishEventsForBackgroundURLSession(const SessionPtr& session) override;
  void didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                            const std::optional<platform::Error>& error) override;

 private:
  std::string startTask(const std::shared_ptr<platform::URLSession>& session,
                        const std::shared_ptr<platform::URLSessionTask>& task, const platform::URLRequest& request,
                        UTLNetworkURLSessionCompletionHandler completionHandler);
  void log(UTLNetworkLogLevel level, std::int64_t code, const std::string& message, platform::Array contexts = {});

  std::mutex mutex_;
  UTLNetworkURLSessionCompletionHandler completionHandler_;  // guarded by mutex_
  std::optional<platform::Data> downloadedData_;             // guarded by mutex_
  bool overLimit_ = false;                                   // guarded by mutex_
  std::string sessionID_;
  std::optional<platform::URLSessionConfiguration> sessionConfig_;
  std::weak_ptr<platform::URLSession> URLSession_;
  std::string networkDirectory_;
  std::string uploadingFile_;
  std::optional<platform::URLRequest> request_;
  bool backgroundNetworkEnabled_ = false;
  bool reportsCreationFailure_ = true;
  std::size_t maximumResponseBytes_ = kDefaultMaximumResponseBytes;
  std::set<std::string> credentialHeaderFields_;
  std::weak_ptr<UTLNetworkLoggerDelegate> loggerDelegate_;
};

class UTLNetwork final : public UTLReachabilityDelegate,
                         public UTLNetworkLoggerDelegate,
                         public std::enable_shared_from_this<UTLNetwork> {
 public:
  static constexpr double kDefaultTimeout = 60;

  // Null when the reachability checker cannot start.
  static std::shared_ptr<UTLNetwork> create(const std::string& reachabilityHost);
  ~UTLNetwork() override;

  // The session ID, or empty on failure (the completion then hears the error on `queue`).
  std::string postURL(const std::string& url, const platform::Data& payload,
                      std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                      UTLNetworkCompletionHandler completionHandler);
  std::string getURL(const std::string& url, const platform::HTTPHeaders& headers,
                     std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                     UTLNetworkCompletionHandler completionHandler);
  static void handleEventsForBackgroundURLSessionID(const std::string& sessionID, std::function<void()> completion);

  void reachability(UTLReachabilityChecker& checker, UTLReachabilityStatus status) override;

  // Null is refused with a console line and leaves the delegate as it was.
  void setLoggerDelegate(const std::shared_ptr<UTLNetworkLoggerDelegate>& delegate);
  void setReachabilityDelegate(const std::shared_ptr<UTLNetworkReachabilityDelegate>& delegate);

  bool isNetworkConnected() const;
  bool hasUploadInProgress() const { return requests_.count() > 0; }
  bool isDebugModeEnabled() const;
  void setDebugModeEnabled(bool enabled);
  double timeoutInterval() const;
  void setTimeoutInterval(double seconds);
  std::size_t maximumResponseBytes() const;
  void setMaximumResponseBytes(std::size_t bytes);
  // Request headers that carry credentials: dropped when a redirect goes to another origin.
  void setCredentialHeaderFields(std::set<std::string> names);

  void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const platform::Array& contexts) override;
  void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode, const std::string& message,
                               const platform::Value& context) override;
  void UTLNetwork_logWithLevel(UTLNetworkLogLevel level, std::int64_t messageCode,
                               const std::string& message) override;

 private:
  UTLNetwork() = default;
  std::optional<platform::URLRequest> makeRequest(const std::string& url, std::int64_t& failureCode) const;
  std::string start(const std::shared_ptr<UTLNetworkURLSession>& wrapper, const platform::URLRequest& request,
                    bool post, std::shared_ptr<platform::DispatchQueue> queue, UTLNetworkCompletionHandler completion);
  void handleRequestFailure(std::int64_t code, std::shared_ptr<platform::DispatchQueue> queue,
                            UTLNetworkCompletionHandler completion);
  std::shared_ptr<UTLNetworkLoggerDelegate> loggerDelegate() const;

  std::shared_ptr<UTLReachabilityChecker> reachability_;
  UTLMutableDictionary requests_;
  mutable std::mutex mutex_;
  bool networkConnected_ = false;                                  // guarded by mutex_
  bool debugModeEnabled_ = false;                                  // guarded by mutex_
  double timeoutInterval_ = kDefaultTimeout;                       // guarded by mutex_
  std::size_t maximumResponseBytes_ = UTLNetworkURLSession::kDefaultMaximumResponseBytes;  // guarded by mutex_
  std::set<std::string> credentialHeaderFields_{"Authorization", "Proxy-Authorization", "Cookie"};  // guarded by mutex_
  std::weak_ptr<UTLNetworkReachabilityDelegate> reachabilityDelegate_;  // guarded by mutex_
  std::weak_ptr<UTLNetworkLoggerDelegate> loggerDelegate_;              // guarded by mutex_
};

}  // namespace utilities
