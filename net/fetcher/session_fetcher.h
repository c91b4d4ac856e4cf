// HFSessionFetcher: one HTTP fetch (one request with its retries) over a platform URL session,
// reported once to a completion callback as (body, error).
//
// Ownership: made by the static creators and held by the caller; while a fetch runs, the session it
// created (or the service's session delegate dispatcher) and the pending callbacks keep it alive.
// Threads: start and stop from any thread. Session callbacks arrive on `sessionDelegateQueue` (the
// main queue unless set) or the service's delegate queue; every caller callback runs on
// `callbackQueue` (the main queue unless set). State is guarded by the fetcher's own recursive lock,
// never held while caller code runs. Notifications are posted on the main thread.
// Credentials: the authoriser's signature belongs to the origin of the first request sent. A redirect
// to another origin drops every credential field ("Authorization", "Proxy-Authorization", "Cookie" and
// those the request marks), and from then on no attempt of the fetch is signed and a 401 is delivered
// as a failure instead of refreshing the credentials.
// Redirects: the follow-up takes the method and body the URL-loading layer proposes; when that changed
// the method (a 303, or a 301/302 after a POST), the body is gone for the retries as well.
// Failures: never thrown. Start failures (codes -1, -5, -6 of kHFSessionFetcherErrorDomain, an
// unreachable body file, an authoriser's or decorator's error) and transfer failures reach the
// completion; an HTTP status outside 200-299 becomes an error of kHFSessionFetcherStatusDomain.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/fetcher/fetcher_lock.h"
#include "net/fetcher/fetcher_protocols.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/foundation/error.h"
#include "platform/net/http_cookie_storage.h"
#include "platform/net/url_session.h"
#include "platform/defaults/user_defaults.h"
#include "platform/system/application.h"

namespace fetcher {

inline constexpr std::string_view kHFSessionFetcherErrorDomain = "com.zuderu.HFSessionFetcher";
inline constexpr std::string_view kHFSessionFetcherStatusDomain = "com.zuderu.HTTPStatus";

// Codes of kHFSessionFetcherErrorDomain.
inline constexpr std::int64_t kHFSessionFetcherErrorDownloadFailed = -1;
inline constexpr std::int64_t kHFSessionFetcherErrorBackgroundFetchFailed = -4;
inline constexpr std::int64_t kHFSessionFetcherErrorInsecureRequest = -5;
inline constexpr std::int64_t kHFSessionFetcherErrorTaskCreationFailed = -6;
// The platform's code for a body above the allowed size.
inline constexpr std::int64_t kURLErrorDataLengthExceedsMaximum = -1103;

inline constexpr std::string_view kHFSessionFetcherStartedNotification = "kHFSessionFetcherStartedNotification";
inline constexpr std::string_view kHFSessionFetcherStoppedNotification = "kHFSessionFetcherStoppedNotification";
inline constexpr std::string_view kHFSessionFetcherRetryDelayStartedNotification =
    "kHFSessionFetcherRetryDelayStartedNotification";
inline constexpr std::string_view kHFSessionFetcherRetryDelayStoppedNotification =
    "kHFSessionFetcherRetryDelayStoppedNotification";
inline constexpr std::string_view kHFSessionFetcherCompletionInvokedNotification =
    "kHFSessionFetcherCompletionInvokedNotification";
inline constexpr std::string_view kHFSessionFetcherCompletionDataKey = "data";
inline constexpr std::string_view kHFSessionFetcherCompletionErrorKey = "error";
// User information of status errors and of errors after retries.
// Background sessions: identifiers, their reserved metadata keys and the defaults key of the running ones.
inline constexpr std::string_view kHFSessionFetcherBackgroundIdentifierPrefix = "com.zuderu.HFSessionFetcher";
inline constexpr std::string_view kHFSessionFetcherPersistedDestinationKey = "_destURL";
inline constexpr std::string_view kHFSessionFetcherPersistedBodyKey = "_bodyURL";
inline constexpr std::string_view kHFSessionFetcherPersistedClientWillReconnectKey = "_clientWillReconnect";
inline constexpr std::string_view kHFSessionFetcherPersistedDownloadsKey = "com.zuderu.HFSessionFetcher.downloads";
inline constexpr std::string_view kHFSessionFetcherStatusDataKey = "data";
inline constexpr std::string_view kHFSessionFetcherStatusDataContentTypeKey = "data_content_type";
inline constexpr std::string_view kHFSessionFetcherElapsedIntervalWithRetriesKey =
    "kHFSessionFetcherElapsedIntervalWithRetriesKey";
inline constexpr std::string_view kHFSessionFetcherNumberOfRetriesDoneKey = "kHFSessionFetcherNumberOfRetriesDoneKey";

// The priority that bypasses the service's admission.
inline constexpr std::int64_t kNSIntegerMin = std::numeric_limits<std::int64_t>::min();

// "data" with the body when not empty, "data_content_type" with the response's "Content-Type".
platform::Dictionary HFErrorUserInfoForResponseData(const std::optional<platform::Data>& data,
                                                    const std::optional<platform::HTTPURLResponse>& response);
// The URL's text with the values of credential-bearing query items ("token", "access_token", ...)
// replaced by "<redacted>", for log lines and descriptions.
std::string HFRedactedURLString(const std::optional<platform::URL>& url);
// Same scheme, host (without letter case) and port, a missing port being the scheme's own; false when
// either is missing.
bool HFIsSameOrigin(const std::optional<platform::URL>& a, const std::optional<platform::URL>& b);

// The application object a fetcher asks for background running time.
class HFSessionFetcherApplication {
 public:
  virtual ~HFSessionFetcherApplication() = default;
  virtual platform::BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                                                 std::function<void()> expirationHandler) = 0;
  virtual void endBackgroundTask(platform::BackgroundTaskIdentifier identifier) = 0;
};

class HFSessionFetcher : public platform::URLSessionDelegate, public std::enable_shared_from_this<HFSessionFetcher> {
 public:
  using Data = platform::Data;
  using Error = platform::Error;
  using URL = platform::URL;
  using URLRequest = platform::URLRequest;
  using CompletionHandler = std::function<void(std::optional<Data>, std::optional<Error>)>;
  using WillRedirectBlock = std::function<void(const platform::HTTPURLResponse& redirectResponse, URLRequest newRequest,
                                               std::function<void(std::optional<URLRequest>)> callback)>;
  using DidReceiveResponseBlock = std::function<void(const platform::HTTPURLResponse& response,
                                                     std::function<void(platform::URLSessionResponseDisposition)>)>;
  using ChallengeBlock = std::function<void(const std::shared_ptr<HFSessionFetcher>&,
                                            const platform::URLAuthenticationChallenge&, ChallengeHandler)>;
  using ResumeDataBlock = std::function<void(const Data&)>;
  using SendProgressBlock = std::function<void(std::int64_t bytesSent, std::int64_t totalBytesSent,
                                               std::int64_t totalBytesExpectedToSend)>;
  using AccumulateDataBlock = std::function<void(const std::optional<Data>& chunk)>;
  using ReceivedProgressBlock = std::function<void(std::int64_t bytesReceived, std::int64_t totalBytesReceived)>;
  using DownloadProgressBlock = std::function<void(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                                   std::int64_t totalBytesExpectedToWrite)>;
  using BodyStreamProvider = std::function<void(std::function<void(std::shared_ptr<platform::InputStream>)>)>;
  using RetryBlock = std::function<void(bool suggestedWillRetry, const std::optional<Error>& error,
                                        std::function<void(bool)> response)>;
  using ConfigurationBlock = std::function<void(const std::shared_ptr<HFSessionFetcher>&,
                                                platform::URLSessionConfiguration&)>;
  // Answers a fetch instead of the network: response, data and error (all nothing: use the network).
  using TestResponse =
      std::function<void(std::optional<platform::HTTPURLResponse>, std::optional<Data>, std::optional<Error>)>;
  using TestBlock = std::function<void(const std::shared_ptr<HFSessionFetcher>&, TestResponse)>;

  // ---- creation ----
  static std::shared_ptr<HFSessionFetcher> fetcherWithRequest(const std::optional<URLRequest>& request);
  static std::shared_ptr<HFSessionFetcher> fetcherWithURL(const std::optional<URL>& url);
  static std::shared_ptr<HFSessionFetcher> fetcherWithURLString(std::string_view string);
  static std::shared_ptr<HFSessionFetcher> fetcherWithDownloadResumeData(const Data& resumeData);
  static std::shared_ptr<HFSessionFetcher> initWithRequest(const std::optional<URLRequest>& request,
                                                           std::optional<platform::URLSessionConfiguration> configuration);
  ~HFSessionFetcher() override;
  HFSessionFetcher(const HFSessionFetcher&) = delete;
  HFSessionFetcher& operator=(const HFSessionFetcher&) = delete;

  // "HFSessionFetcher 0x... (<URL>)" with credential query values redacted.
  std::string description() const;

  // ---- starting and stopping ----
  void beginFetchWithCompletionHandler(CompletionHandler handler);
  // Calls (target->*selector)(fetcher, data, error) at the end.
  template <class T>
  void beginFetchWithDelegate(std::shared_ptr<T> target,
                              void (T::*selector)(const std::shared_ptr<HFSessionFetcher>&, std::optional<Data>,
                                                  std::optional<Error>)) {
    beginFetchWithCompletionHandler(completionHandlerWithTarget(std::move(target), selector));
  }
  template <class T>
  CompletionHandler completionHandlerWithTarget(
      std::shared_ptr<T> target,
      void (T::*selector)(const std::shared_ptr<HFSessionFetcher>&, std::optional<Data>, std::optional<Error>)) {
    std::weak_ptr<HFSessionFetcher> weak = weak_from_this();
    return [target = std::move(target), selector, weak](std::optional<Data> data, std::optional<Error> error) {
      auto self = weak.lock();
      if (target && selector) ((*target).*selector)(self, std::move(data), std::move(error));
    };
  }
  void beginFetchForRetry();
  // The start in its step order; re-entered after signing, after the decorators and by the service.
  void beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate);
  void stopFetching();
  void stopFetchReleasingCallbacks(bool shouldReleaseCallbacks);
  // Runs the run loop (main thread, main callback queue) or sleeps 1 ms at a time until nothing of the
  // fetch is pending; whether that happened within `timeoutSeconds`.
  [[nodiscard]] bool waitForCompletionWithTimeout(double timeoutSeconds);
  bool isFetching() const;

  // ---- request and body ----
  std::optional<URLRequest> request() const;
  void setRequest(const std::optional<URLRequest>& request);  // ignored while fetching
  void setRequestValue(const std::optional<std::string>& value, const std::string& field);  // ignored while fetching
  void updateMutableRequest(const std::optional<URLRequest>& request);
  void updateRequestValue(const std::optional<std::string>& value, const std::string& field);
  std::optional<URLRequest>& mutableRequestForTesting();
  bool useUploadTask() const;
  void setUseUploadTask(bool use);
  std::optional<Data> bodyData() const;
  void setBodyData(std::optional<Data> data);
  std::optional<URL> bodyFileURL() const;
  void setBodyFileURL(std::optional<URL> url);
  BodyStreamProvider bodyStreamProvider() const;
  void setBodyStreamProvider(BodyStreamProvider provider);
  std::int64_t bodyLength();

  // ---- authoriser and service ----
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer() const;
  void setAuthorizer(std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer);  // ignored while fetching
  std::shared_ptr<HFSessionFetcherServiceProtocol> service() const;
  void setService(const std::shared_ptr<HFSessionFetcherServiceProtocol>& service);
  std::optional<std::string> serviceHost() const;
  void setServiceHost(std::optional<std::string> host);
  std::int64_t servicePriority() const;
  void setServicePriority(std::int64_t priority);
  // Signing result of authorizeRequest: the signed request continues the start; an error fails it.
  void authorizerRequestFinishedWithError(const std::shared_ptr<HFFetcherAuthorizationProtocol>& auth,
                                          const URLRequest& request, const std::optional<Error>& error);

  // ---- queues, session, task ----
  std::shared_ptr<platform::DispatchQueue> callbackQueue() const;
  void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue);
  std::shared_ptr<platform::DispatchQueue> sessionDelegateQueue() const;
  void setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue);
  std::optional<platform::URLSessionConfiguration> configuration() const;
  void setConfiguration(std::optional<platform::URLSessionConfiguration> configuration);
  void setConfigurationBlock(ConfigurationBlock block);
  std::shared_ptr<platform::URLSession> session() const;
  void setSession(std::shared_ptr<platform::URLSession> session);
  std::shared_ptr<platform::URLSessionTask> sessionTask() const;
  void setSessionTask(std::shared_ptr<platform::URLSessionTask> task);
  bool canShareSession() const;
  bool useBackgroundSession() const;
  void setUseBackgroundSession(bool use);
  bool isUsingBackgroundSession() const;
  std::optional<std::string> sessionIdentifier() const;
  bool wasCreatedFromBackgroundSession() const;

  // ---- background sessions ----
  // The live fetcher of the identifier, else (for the fetcher's own identifiers) a new one that rejoins
  // the session when started; nothing for other identifiers.
  static std::shared_ptr<HFSessionFetcher> fetcherWithSessionIdentifier(const std::string& identifier);
  // Takes the identifier and the settings its metadata carries; the fetch will use a background session.
  void setSessionIdentifier(const std::string& identifier);
  // "com.zuderu.HFSessionFetcher_<UUID>[_<compact JSON>]": the metadata is the user information, then
  // `extra`, then the destination, body file and reconnect settings (later entries win).
  std::string createSessionIdentifierWithMetadata(const std::optional<platform::Dictionary>& extra);
  std::optional<platform::Dictionary> sessionIdentifierMetadata() const;
  std::optional<platform::Dictionary> sessionUserInfo();
  void setSessionUserInfo(std::optional<platform::Dictionary> info);
  bool clientWillReconnectBackgroundSession() const;
  void setClientWillReconnectBackgroundSession(bool reconnect);
  void addPersistedBackgroundSessionToDefaults();
  void removePersistedBackgroundSessionFromDefaults();
  // The stored identifiers that have a live fetcher; nothing when none.
  static std::optional<std::vector<std::string>> activePersistedBackgroundSessions();
  // A fetcher for every stored identifier; those whose client does not reconnect them are started.
  static std::vector<std::shared_ptr<HFSessionFetcher>> fetchersForBackgroundSessions();
  static std::shared_ptr<platform::UserDefaults> fetcherUserDefaults();
  // Where the list of running background fetches is kept (the standard defaults when not set).
  static void setFetcherUserDefaultsFactory(std::function<std::shared_ptr<platform::UserDefaults>()> factory);
  static std::map<std::string, std::weak_ptr<HFSessionFetcher>> sessionIdentifierToFetcherMap();
  // The application's background-session events: the fetcher of the identifier keeps the handler.
  static void applicationHandleEventsForBackgroundURLSession(const std::string& identifier,
                                                             std::function<void()> completionHandler);
  std::function<void()> systemCompletionHandler() const;
  void setSystemCompletionHandler(std::function<void()> handler);
  static void setSystemCompletionHandlerForSessionIdentifier(std::function<void()> handler,
                                                             const std::optional<std::string>& identifier);
  static std::function<void()> systemCompletionHandlerForSessionIdentifier(const std::string& identifier);
  void forgetSessionIdentifierForFetcher();
  void forgetSessionIdentifierForFetcherWithoutSyncCheck();
  static void reconnectFetchersForBackgroundSessionsOnAppLaunch();
  std::optional<std::string> taskDescription() const;
  void setTaskDescription(std::optional<std::string> description);
  float taskPriority() const;
  void setTaskPriority(float priority);

  // ---- security and cookies ----
  std::vector<std::string> allowedInsecureSchemes() const;
  void setAllowedInsecureSchemes(std::vector<std::string> schemes);
  bool allowLocalhostRequest() const;
  void setAllowLocalhostRequest(bool allow);
  bool allowInvalidServerCertificates() const;
  void setAllowInvalidServerCertificates(bool allow);
  std::shared_ptr<platform::HTTPCookieStorage> cookieStorage() const;
  void setCookieStorage(std::shared_ptr<platform::HTTPCookieStorage> storage);
  // 2: the platform's shared jar; 3: a jar of this fetcher's own; 1: unchanged; else the shared
  // HFSessionCookieStorage at start.
  void setCookieStorageMethod(int method);
  std::optional<platform::URLCredential> credential() const;
  void setCredential(std::optional<platform::URLCredential> credential);
  std::optional<platform::URLCredential> proxyCredential() const;
  void setProxyCredential(std::optional<platform::URLCredential> credential);

  // ---- limits (off by default) ----
  // Above this many body bytes the task is cancelled and the fetch fails with -1103.
  std::optional<std::int64_t> maximumBodySize() const;
  void setMaximumBodySize(std::optional<std::int64_t> bytes);
  // The whole fetch, retries included, fails with -1001 once this many seconds passed since it began.
  std::optional<double> deadlineInterval() const;
  void setDeadlineInterval(std::optional<double> seconds);

  // ---- results ----
  std::optional<URL> destinationFileURL() const;
  void setDestinationFileURL(std::optional<URL> url);
  std::optional<Data> downloadResumeData() const;
  void setDownloadResumeData(std::optional<Data> data);
  std::optional<Data> downloadedData() const;
  void setDownloadedData(std::optional<Data> data);
  std::int64_t downloadedLength() const;
  std::optional<platform::HTTPURLResponse> response() const;
  int statusCode() const;
  std::optional<platform::HTTPHeaders> responseHeaders() const;
  std::optional<double> initialBeginFetchDate() const;

  // ---- caller's data ----
  platform::Value userData() const;
  void setUserData(platform::Value value);
  std::optional<platform::Dictionary> properties() const;
  void setProperties(std::optional<platform::Dictionary> properties);
  void setProperty(const std::string& key, platform::Value value);
  platform::Value propertyForKey(const std::string& key) const;
  void addPropertiesFromDictionary(const platform::Dictionary& dictionary);
  std::optional<std::string> comment() const;
  void setComment(std::optional<std::string> comment);
  void setCommentWithFormat(const char* format, ...);  // does nothing
  std::optional<std::string> log() const;
  void setLog(std::optional<std::string> log);

  // ---- retry ----
  bool isRetryEnabled() const;
  void setRetryEnabled(bool enabled);
  RetryBlock retryBlock() const;
  void setRetryBlock(RetryBlock block);
  double maxRetryInterval() const;
  void setMaxRetryInterval(double seconds);
  double minRetryInterval() const;
  void setMinRetryInterval(double seconds);
  double retryFactor() const;
  void setRetryFactor(double factor);
  std::uint64_t retryCount() const;
  double nextRetryInterval() const;
  std::shared_ptr<platform::DispatchTimer> retryTimer() const;
  static bool isRetryError(const Error& error);

  // ---- background running time ----
  bool skipBackgroundTask() const;
  void setSkipBackgroundTask(bool skip);
  platform::BackgroundTaskIdentifier backgroundTaskIdentifier() const;

  // ---- callbacks ----
  CompletionHandler completionHandler() const;
  void setCompletionHandler(CompletionHandler handler);
  void setWillRedirectBlock(WillRedirectBlock block);
  void setDidReceiveResponseBlock(DidReceiveResponseBlock block);
  void setChallengeBlock(ChallengeBlock block);
  void setResumeDataBlock(ResumeDataBlock block);
  void setSendProgressBlock(SendProgressBlock block);
  void setAccumulateDataBlock(AccumulateDataBlock block);
  void setReceivedProgressBlock(ReceivedProgressBlock block);
  void setDownloadProgressBlock(DownloadProgressBlock block);
  bool shouldReleaseCallbacksUponCompletion() const { return true; }

  // ---- substituted responses (tests) ----
  // The fetcher plays its callbacks as a transfer would, then finishes through the retry decision. A
  // substituted error whose code lies in 200-399 counts as success (a test facility only).
  TestBlock testBlock() const;
  void setTestBlock(TestBlock block);
  std::uint64_t testBlockAccumulateDataChunkCount() const;
  void setTestBlockAccumulateDataChunkCount(std::uint64_t count);
  // Taken by every fetcher without a test block of its own at its start.
  static void setGlobalTestBlock(TestBlock block);

  // ---- class state ----
  // "NSAllowsArbitraryLoads" of the main bundle's "NSAppTransportSecurity", read once.
  static bool appAllowsInsecureRequests();
  // For tests: replaces the answer above (nothing goes back to the bundle's).
  static void setAppAllowsInsecureRequestsForTesting(std::optional<bool> allows);
  static std::shared_ptr<platform::HTTPCookieStorage> staticCookieStorage();
  static std::shared_ptr<HFSessionFetcherApplication> fetcherUIApplication();
  static std::shared_ptr<HFSessionFetcherApplication> substituteUIApplication();
  static void setSubstituteUIApplication(std::shared_ptr<HFSessionFetcherApplication> application);
  static void setLoggingEnabled(bool enabled);  // does nothing
  static bool isLoggingEnabled() { return false; }
  static bool canFetchWithBackgroundSession() { return true; }
  // "http" ↔ "https" as the redirect rule allows (https → http is followed as https).
  static std::optional<URL> redirectURLWithOriginalRequestURL(const std::optional<URL>& originalURL,
                                                              const std::optional<URL>& redirectURL);
  // Whether the chain is trusted: evaluated on a global queue, one evaluation at a time per process.
  static void evaluateServerTrust(const std::shared_ptr<platform::ServerTrust>& trust, const URLRequest& request,
                                  std::function<void(bool trusted)> completionHandler);
  void respondToChallenge(const platform::URLAuthenticationChallenge& challenge, ChallengeHandler handler);

  // ---- session delegate (the fetcher's own sessions; a service's dispatcher forwards) ----
  void didBecomeInvalidWithError(const SessionPtr&, const std::optional<Error>&) override;
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&,
                           ChallengeHandler completionHandler) override;
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse&,
                                  URLRequest newRequest,
                                  std::function<void(std::optional<URLRequest>)> completionHandler) override;
  void needNewBodyStream(const SessionPtr&, const TaskPtr&,
                         std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) override;
  void didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t) override;
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<Error>&) override;
  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const platform::HTTPURLResponse&,
                          std::function<void(platform::URLSessionResponseDisposition)> completionHandler) override;
  void didReceiveData(const SessionPtr&, const DataTaskPtr&, const Data&) override;
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const URL& location) override;
  void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t) override;
  void didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t) override;
  void didFinishEventsForBackgroundURLSession(const SessionPtr&) override;

  // ---- internals the service and retries use ----
  void finishWithError(std::optional<Error> error, bool shouldRetry);
  void shouldRetryNowForStatus(int status, std::optional<Error> error, bool forceAssumeRetry,
                               const std::optional<platform::HTTPURLResponse>& response,
                               std::function<void(bool)> answer);
  void sendStopNotificationIfNeeded();
  void setStopNotificationNeeded(bool needed);
  void releaseCallbacks();
  // Called by a stopped service: the callback group drains and nothing more is delivered unless asked.
  void invokeOnCallbackQueue(const std::shared_ptr<platform::DispatchQueue>& queue, bool afterUserStopped,
                             std::function<void()> block);
  void invokeOnCallbackQueueUnlessStopped(std::function<void()> block);
  void invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, std::function<void()> block);
  bool userStoppedFetching() const;

 protected:
  HFSessionFetcher(const std::optional<URLRequest>& request, std::optional<platform::URLSessionConfiguration> configuration);

 private:
  void failToBeginFetchWithError(std::optional<Error> error);
  Error startError(std::int64_t code) const;
  bool insecureRequestAllowed(const URL& url) const;
  void createSession();
  void authorizeRequest();
  void applyDecoratorsAtRequestWillStart(std::vector<std::shared_ptr<FetcherDecorator>> decorators, std::size_t index);
  void applyDecoratorsAtRequestDidFinish(std::vector<std::shared_ptr<FetcherDecorator>> decorators,
                                         std::optional<Data> data, std::optional<Error> error, std::size_t index,
                                         bool shouldReleaseCallbacks);
  void invokeFetchCallbacksOnCallbackQueue(std::optional<Data> data, std::optional<Error> error, bool mayDecorate,
                                           bool shouldReleaseCallbacks);
  void postNotificationOnMainThread(std::string_view name, platform::Dictionary userInfo, bool requireAsync);
  void recordTask(const TaskPtr& task);
  // Marks the fetch as having left its origin when a redirect goes to `target`.
  void noteRedirectTargetLocked(const std::optional<URL>& target, const std::optional<URL>& currentURL) HF_REQUIRES(mutex_);
  // The request to follow a redirect with: the current request at `followURL` with the proposed
  // request's fields, method and body; no credential field when the redirect leaves the origin.
  URLRequest redirectRequestLocked(const URLRequest& proposed, const std::optional<URL>& followURL,
                                   bool leavesOrigin) const HF_REQUIRES(mutex_);
  // Makes `followed` the fetch's request for this and later attempts; a changed method drops the body.
  void followRedirectLocked(const std::optional<URLRequest>& followed, const std::optional<URL>& currentURL)
      HF_REQUIRES(mutex_);
  void endBackgroundTask();
  void beginRetryTimer();
  void retryTimerFired();
  void destroyRetryTimer();
  void retryFetch();
  double nextRetryIntervalUnlocked() const HF_REQUIRES(mutex_);
  bool hasRetryAfterInterval() const;
  double retryAfterInterval() const;
  Error statusErrorForStatus(int status) const;
  void armDeadline();
  void deadlineFired();
  void exceedBodyLimit();
  std::optional<Error> substitutedError(const std::optional<Error>& error);
  void logLine(const std::string& text) const;
  void simulateFetchForTestBlock();
  void simulateDataCallbacksForTestBlock(std::optional<Data> bodyData, std::optional<platform::HTTPURLResponse> response,
                                         std::optional<Data> responseData, std::optional<Error> error);
  void simulateByteTransferReport(std::int64_t length, std::function<void(std::int64_t, std::int64_t, std::int64_t)> block);
  void simulateByteTransfer(const Data& data, std::function<void(const Data&, std::int64_t, std::int64_t, std::int64_t)> block);

  mutable std::recursive_mutex mutex_;

  // Request and body.
  std::optional<URLRequest> request_ HF_GUARDED_BY(mutex_);
  bool useUploadTask_ HF_GUARDED_BY(mutex_) = false;
  std::optional<Data> bodyData_ HF_GUARDED_BY(mutex_);
  std::optional<URL> bodyFileURL_ HF_GUARDED_BY(mutex_);
  BodyStreamProvider bodyStreamProvider_ HF_GUARDED_BY(mutex_);
  std::int64_t bodyLength_ HF_GUARDED_BY(mutex_) = platform::NSURLSessionTransferSizeUnknown;

  // Peers.
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer_ HF_GUARDED_BY(mutex_);
  // The request object last handed to the authoriser: what a stop withdraws, by identity.
  std::shared_ptr<URLRequest> authorizationRequest_ HF_GUARDED_BY(mutex_);
  // Credentials belong to the origin of the first request sent: once a redirect has left it, no
  // attempt of this fetch is signed and a 401 is not answered with a refresh.
  std::optional<URL> originURL_ HF_GUARDED_BY(mutex_);
  bool redirectedToOtherOrigin_ HF_GUARDED_BY(mutex_) = false;
  std::shared_ptr<HFSessionFetcherServiceProtocol> service_ HF_GUARDED_BY(mutex_);
  std::optional<std::string> serviceHost_ HF_GUARDED_BY(mutex_);
  std::int64_t servicePriority_ HF_GUARDED_BY(mutex_) = 0;

  // Session and task.
  std::shared_ptr<platform::DispatchQueue> callbackQueue_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> sessionDelegateQueue_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URLSessionConfiguration> configuration_ HF_GUARDED_BY(mutex_);
  ConfigurationBlock configurationBlock_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::URLSession> session_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::URLSession> sessionNeedingInvalidation_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::URLSessionTask> sessionTask_ HF_GUARDED_BY(mutex_);
  bool canShareSession_ HF_GUARDED_BY(mutex_) = false;
  bool useBackgroundSession_ HF_GUARDED_BY(mutex_) = false;
  bool usingBackgroundSession_ HF_GUARDED_BY(mutex_) = false;
  std::optional<std::string> sessionIdentifier_ HF_GUARDED_BY(mutex_);
  bool sessionIdentifierMadeHere_ HF_GUARDED_BY(mutex_) = false;
  bool wasCreatedFromBackgroundSession_ HF_GUARDED_BY(mutex_) = false;
  std::optional<std::string> sessionIdentifierUUID_ HF_GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> sessionUserInfo_ HF_GUARDED_BY(mutex_);
  bool clientWillReconnectBackgroundSession_ HF_GUARDED_BY(mutex_) = false;
  std::optional<std::string> taskDescription_ HF_GUARDED_BY(mutex_);
  float taskPriority_ HF_GUARDED_BY(mutex_) = -1.0f;
  bool shouldInvalidateSession_ HF_GUARDED_BY(mutex_) = false;

  // Security and cookies.
  std::vector<std::string> allowedInsecureSchemes_ HF_GUARDED_BY(mutex_);
  bool allowLocalhostRequest_ HF_GUARDED_BY(mutex_) = false;
  bool allowInvalidServerCertificates_ HF_GUARDED_BY(mutex_) = false;
  std::shared_ptr<platform::HTTPCookieStorage> cookieStorage_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URLCredential> credential_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URLCredential> proxyCredential_ HF_GUARDED_BY(mutex_);

  // Limits.
  std::optional<std::int64_t> maximumBodySize_ HF_GUARDED_BY(mutex_);
  std::optional<double> deadlineInterval_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchTimer> deadlineTimer_ HF_GUARDED_BY(mutex_);

  // Results.
  std::optional<URL> destinationFileURL_ HF_GUARDED_BY(mutex_);
  std::optional<Data> downloadResumeData_ HF_GUARDED_BY(mutex_);
  std::optional<Data> downloadedData_ HF_GUARDED_BY(mutex_);
  std::int64_t downloadedLength_ HF_GUARDED_BY(mutex_) = 0;
  std::optional<platform::HTTPURLResponse> response_ HF_GUARDED_BY(mutex_);
  std::optional<double> initialBeginFetchDate_ HF_GUARDED_BY(mutex_);
  std::optional<double> initialRequestDate_ HF_GUARDED_BY(mutex_);
  std::optional<Error> downloadFinishedError_ HF_GUARDED_BY(mutex_);
  std::optional<Data> downloadFailedErrorBody_ HF_GUARDED_BY(mutex_);

  // Caller's data.
  platform::Value userData_ HF_GUARDED_BY(mutex_);
  std::optional<platform::Dictionary> properties_ HF_GUARDED_BY(mutex_);
  std::optional<std::string> comment_ HF_GUARDED_BY(mutex_);
  std::optional<std::string> log_ HF_GUARDED_BY(mutex_);

  // Retry.
  bool retryEnabled_ HF_GUARDED_BY(mutex_) = false;
  RetryBlock retryBlock_ HF_GUARDED_BY(mutex_);
  double maxRetryInterval_ HF_GUARDED_BY(mutex_) = -1;
  double minRetryInterval_ HF_GUARDED_BY(mutex_) = 1;
  double retryFactor_ HF_GUARDED_BY(mutex_) = 0;
  double lastRetryInterval_ HF_GUARDED_BY(mutex_) = 0;
  std::uint64_t retryCount_ HF_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<platform::DispatchTimer> retryTimer_ HF_GUARDED_BY(mutex_);
  bool hasAttemptedAuthRefresh_ HF_GUARDED_BY(mutex_) = false;

  // Background running time.
  bool skipBackgroundTask_ HF_GUARDED_BY(mutex_) = false;
  platform::BackgroundTaskIdentifier backgroundTaskIdentifier_ HF_GUARDED_BY(mutex_) = platform::kBackgroundTaskInvalid;
  std::shared_ptr<HFSessionFetcherApplication> backgroundTaskApplication_ HF_GUARDED_BY(mutex_);

  // Callbacks.
  CompletionHandler completionHandler_ HF_GUARDED_BY(mutex_);
  WillRedirectBlock willRedirectBlock_ HF_GUARDED_BY(mutex_);
  DidReceiveResponseBlock didReceiveResponseBlock_ HF_GUARDED_BY(mutex_);
  ChallengeBlock challengeBlock_ HF_GUARDED_BY(mutex_);
  ResumeDataBlock resumeDataBlock_ HF_GUARDED_BY(mutex_);
  SendProgressBlock sendProgressBlock_ HF_GUARDED_BY(mutex_);
  AccumulateDataBlock accumulateDataBlock_ HF_GUARDED_BY(mutex_);
  ReceivedProgressBlock receivedProgressBlock_ HF_GUARDED_BY(mutex_);
  DownloadProgressBlock downloadProgressBlock_ HF_GUARDED_BY(mutex_);
  TestBlock testBlock_ HF_GUARDED_BY(mutex_);
  std::uint64_t testBlockAccumulateDataChunkCount_ HF_GUARDED_BY(mutex_) = 1;
  bool usingTestBlock_ HF_GUARDED_BY(mutex_) = false;

  // Flags of the running fetch.
  const std::shared_ptr<platform::DispatchGroup> callbackGroup_ = platform::DispatchGroup::create();
  bool stopNotificationNeeded_ HF_GUARDED_BY(mutex_) = false;
  bool isStopped_ HF_GUARDED_BY(mutex_) = false;
  bool userStoppedFetching_ HF_GUARDED_BY(mutex_) = false;
  bool isDataRequest_ HF_GUARDED_BY(mutex_) = false;
  bool bodyLimitExceeded_ HF_GUARDED_BY(mutex_) = false;
  bool deadlineExceeded_ HF_GUARDED_BY(mutex_) = false;
  std::optional<Error> trustRefusal_ HF_GUARDED_BY(mutex_);
  std::optional<URL> refusedRedirectURL_ HF_GUARDED_BY(mutex_);
};

}  // namespace fetcher
