// HFSessionFetcherService: makes fetchers that share its settings, admits at most
// `maxRunningFetchersPerHost` of them per host at once (the rest wait and start in priority order),
// and lets them share one URL session whose delegate, the dispatcher, routes each task's events to the
// fetcher that owns the task. The shared session is dropped after `unusedSessionTimeout` seconds
// without use (timed on the current clock).
//
// Ownership: the caller holds the service; each fetcher it made holds it too; the dispatcher holds it
// weakly. Threads: any; the service lock guards its lists and is never held while a fetcher starts or
// stops. Session events arrive on "com.zuderu.HFSessionFetcher.NSURLSessionDelegateQueue" (one at a
// time). Failures: none of its own; an invalidated shared session completes its fetchers with -999.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/fetcher/session_fetcher.h"

namespace fetcher {

// These constants are `inline`, so every translation unit that includes the header shares one
// object. Each view refers to a string literal, which lasts for the whole program, so copies of
// the view can be kept freely.
inline constexpr std::string_view kHFSessionFetcherServiceSessionBecameInvalidNotification =
    "kHFSessionFetcherServiceSessionBecameInvalidNotification";
inline constexpr std::string_view kHFSessionFetcherServiceSessionKey = "kHFSessionFetcherServiceSessionKey";
inline constexpr std::string_view kHFSessionFetcherServiceDelegateQueueName =
    "com.zuderu.HFSessionFetcher.NSURLSessionDelegateQueue";

// Declared ahead because the dispatcher names the service in `weak_ptr` parameters and fields
// before the service is defined; `weak_ptr` accepts an incomplete type there.
class HFSessionFetcherService;

// A URL session as a value of notification user information.
class URLSessionObject final : public platform::Object {
 public:
  // In the initializer the outer `session` is the field and the inner one the parameter. The
  // constructor accepts a null session, so readers of the field can't rely on it being set.
  explicit URLSessionObject(std::shared_ptr<platform::URLSession> session) : session(std::move(session)) {}
  std::string description() const override;
  // Being const, the pointer can be read from any thread without a lock. It is a strong reference,
  // so whoever keeps the notification's user information also keeps the session object alive.
  const std::shared_ptr<platform::URLSession> session;
};

// Callbacks name a task, not a fetcher, so the task map is what turns one session-wide delegate
// into per-fetcher delivery. A task must be in the map before its events arrive, or there is no
// fetcher to find for them.
class HFSessionFetcherSessionDelegateDispatcher : public platform::URLSessionDelegate,
                                                  public std::enable_shared_from_this<HFSessionFetcherSessionDelegateDispatcher> {
 public:
  // The constructor is private, so instances come from here already owned by a `shared_ptr`.
  // `shared_from_this` depends on that: called before such an owner exists, for instance inside
  // the constructor, it throws `bad_weak_ptr`.
  static std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> initWithParentService(
      const std::weak_ptr<HFSessionFetcherService>& service, double discardInterval);
  std::string description() const;

  void setFetcherForTask(const std::shared_ptr<HFSessionFetcher>& fetcher, const TaskPtr& task);
  // The map is keyed by task, so removing by fetcher means looking through the values. Nothing in
  // the map stops one fetcher from standing under several tasks, so the search can't assume a
  // single match.
  void removeFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher);
  // The result is a strong reference, so the fetcher stays alive while an event is delivered even
  // if another thread removes its entry after the lock is released.
  std::shared_ptr<HFSessionFetcher> fetcherForTask(const TaskPtr& task) const;
  void removeTaskFromMap(const TaskPtr& task);
  void startSessionUsage();
  void abandon();
  void startDiscardTimer();
  void destroyDiscardTimer();
  void destroySessionAndTimer();
  std::shared_ptr<platform::URLSession> session() const;
  void setSession(std::shared_ptr<platform::URLSession> session);
  std::shared_ptr<platform::DispatchTimer> discardTimer() const;
  double discardInterval() const;
  // The dispatcher keeps its own copy of the interval, so a new timeout on the service reaches an
  // existing dispatcher through this setter.
  void setDiscardInterval(double seconds);

  void didBecomeInvalidWithError(const SessionPtr&, const std::optional<platform::Error>&) override;
  // The handler is taken by value and can therefore be kept and answered after the callback
  // returns. Under the URL session contract the task waits for that answer, so each path,
  // including the one where no fetcher is found, has to call it.
  void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&,
                           ChallengeHandler) override;
  // In the URL session API, answering with no request refuses the redirect, and the redirect
  // response itself becomes the final response.
  void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const platform::HTTPURLResponse&,
                                  platform::URLRequest, std::function<void(std::optional<platform::URLRequest>)>) override;
  void needNewBodyStream(const SessionPtr&, const TaskPtr&,
                         std::function<void(std::shared_ptr<platform::InputStream>)>) override;
  // The counts are bytes in this call, total so far and total expected. A 100-byte body sent as 60
  // and then 40 gives (60, 60, 100) and (40, 100, 100).
  void didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t) override;
  void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<platform::Error>&) override;
  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const platform::HTTPURLResponse&,
                          std::function<void(platform::URLSessionResponseDisposition)>) override;
  void didReceiveData(const SessionPtr&, const DataTaskPtr&, const platform::Data&) override;
  // The URL session API keeps the downloaded file only until this callback returns, so it must be
  // moved or opened before then, not in work queued for later.
  void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&) override;
  void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t) override;
  void didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t) override;

 private:
  HFSessionFetcherSessionDelegateDispatcher(std::weak_ptr<HFSessionFetcherService> service, double discardInterval);
  // Taking the timer as an argument makes it possible to compare the one that fired with
  // `discardTimer_`, which may have been replaced or cleared in the meantime.
  void discardTimerFired(const std::shared_ptr<platform::DispatchTimer>& timer);

  // Weak because the service owns the dispatcher; a strong pointer back would keep both alive
  // forever. It can expire while session events are still coming in, so the result of `lock()`
  // needs a null check.
  const std::weak_ptr<HFSessionFetcherService> parentService_;
  // Not recursive: a method holding it must not call another method of this class that locks it.
  // It is mutable so that const getters can lock it.
  mutable std::mutex mutex_;
  std::shared_ptr<platform::URLSession> session_ HF_GUARDED_BY(mutex_);
  // Entries are strong, and a fetcher holds its service, which holds this dispatcher. That ring
  // stays closed until the entry is removed, so a finished task left in the map would keep all
  // three alive.
  std::map<TaskPtr, std::shared_ptr<HFSessionFetcher>> taskToFetcherMap_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchTimer> discardTimer_ HF_GUARDED_BY(mutex_);
  double discardInterval_ HF_GUARDED_BY(mutex_) = 0;
};

class HFSessionFetcherService : public HFSessionFetcherServiceProtocol,
                                public std::enable_shared_from_this<HFSessionFetcherService> {
 public:
  using FetcherList = std::vector<std::shared_ptr<HFSessionFetcher>>;

  static std::shared_ptr<HFSessionFetcherService> create();
  // By the time this runs no `shared_ptr` owns the service, so the dispatcher's weak pointer has
  // already expired and `shared_from_this` can't be used here.
  ~HFSessionFetcherService() override;

  // ---- making fetchers ----
  std::shared_ptr<HFSessionFetcher> fetcherWithRequest(const platform::URLRequest& request) override;
  std::shared_ptr<HFSessionFetcher> fetcherWithURL(const platform::URL& url);
  std::shared_ptr<HFSessionFetcher> fetcherWithURLString(std::string_view string);

  // ---- settings copied into each new fetcher ----
  std::optional<platform::URLSessionConfiguration> configuration() const;
  // Fetchers take the settings when they are made, so a change here applies to later ones. The
  // getter returns a copy as well; editing it has no effect until it is set again.
  void setConfiguration(std::optional<platform::URLSessionConfiguration> configuration);
  void setConfigurationBlock(HFSessionFetcher::ConfigurationBlock block);
  std::shared_ptr<platform::DispatchQueue> callbackQueue() override;
  void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) override;
  std::shared_ptr<platform::DispatchQueue> sessionDelegateQueue() const;
  void setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue);
  void setChallengeBlock(HFSessionFetcher::ChallengeBlock block);
  void setCredential(std::optional<platform::URLCredential> credential);
  void setProxyCredential(std::optional<platform::URLCredential> credential);
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer() const;
  void setAuthorizer(std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer);
  std::shared_ptr<platform::HTTPCookieStorage> cookieStorage() const;
  void setCookieStorage(std::shared_ptr<platform::HTTPCookieStorage> storage);
  void setCookieStorageMethod(int method);
  std::vector<std::string> allowedInsecureSchemes() const;
  void setAllowedInsecureSchemes(std::vector<std::string> schemes);
  void setAllowLocalhostRequest(bool allow);
  void setAllowInvalidServerCertificates(bool allow);
  bool isRetryEnabled() const;
  void setRetryEnabled(bool enabled);
  void setRetryBlock(HFSessionFetcher::RetryBlock block);
  void setMaxRetryInterval(double seconds);
  void setMinRetryInterval(double seconds);
  void setProperties(std::optional<platform::Dictionary> properties);
  void setSkipBackgroundTask(bool skip);
  std::string userAgent() const;
  void setUserAgent(std::string userAgent);
  void setTestBlock(HFSessionFetcher::TestBlock block);

  // ---- scheduling ----
  std::size_t maxRunningFetchersPerHost() const;
  // 0 means no limit: fetchers waiting then start at once.
  void setMaxRunningFetchersPerHost(std::size_t maximum);
  // The maps and lists are copies and may be out of date on return, but they point to the live
  // fetchers and keep them alive as long as the caller holds the result.
  std::map<std::string, FetcherList> runningFetchersByHost() const;
  std::map<std::string, FetcherList> delayedFetchersByHost() const;
  // With the default limit of 10, a host with nine running fetchers admits a tenth; the next one
  // gets false and waits in `delayedFetchersByHost_`, while a different host still has its own ten
  // places.
  bool fetcherShouldBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  void fetcherDidCreateSession(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  void fetcherDidBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  // A stop frees a place on the host, so this is where waiting fetchers get their turn. Skipping
  // it would leave the place taken and the queue stuck.
  void fetcherDidStop(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  bool isDelayingFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  // Call without `mutex_` held. A starting fetcher calls back into service methods that lock it,
  // and relocking a `std::mutex` on the same thread is undefined and typically deadlocks.
  void startFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher);
  void stopFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher);
  std::size_t numberOfFetchers() const;
  std::size_t numberOfRunningFetchers() const;
  std::size_t numberOfDelayedFetchers() const;
  // An absent list and an empty one are different values, so test the optional before using it.
  std::optional<FetcherList> issuedFetchers() const;
  std::optional<FetcherList> issuedFetchersWithRequestURL(const platform::URL& url) const;
  void stopAllFetchers();
  std::optional<double> stoppedAllFetchersDate() override;
  // The result is how a caller tells a completed wait from one that ran out of time, hence
  // `nodiscard`.
  [[nodiscard]] bool waitForCompletionOfAllFetchersWithTimeout(double timeoutSeconds);
  // Static and working on the list passed in, so it needs no lock of its own and can be called
  // while `mutex_` is held.
  static std::size_t numberOfNonBackgroundSessionFetchers(const FetcherList& fetchers);

  // ---- the shared session ----
  std::shared_ptr<platform::URLSession> session() override;
  std::shared_ptr<platform::URLSession> sessionForFetcherCreation(const std::shared_ptr<HFSessionFetcher>& fetcher) override;
  std::shared_ptr<platform::URLSessionDelegate> sessionDelegate() override;
  // Null regardless of `setSessionDelegateQueue`; that setting is handed to fetchers and doesn't
  // show up here.
  std::shared_ptr<platform::DispatchQueue> delegateQueue() override { return nullptr; }
  // No separate flag is stored for this among the fields; the sharing state lies in
  // `delegateDispatcher_`.
  bool reuseSession() override;
  void setReuseSession(bool reuse) override;
  void resetSession();
  double unusedSessionTimeout() const;
  void setUnusedSessionTimeout(double seconds);
  void resetSessionForDispatcherDiscardTimer(const std::shared_ptr<platform::DispatchTimer>& timer);

  // ---- decorators (held weakly) ----
  void addDecorator(const std::shared_ptr<FetcherDecorator>& decorator);
  void removeDecorator(const std::shared_ptr<FetcherDecorator>& decorator);
  // Returns strong references, so decorators can't vanish while the caller goes through them.
  // Those that have already expired can't be locked and so can't appear.
  std::optional<std::vector<std::shared_ptr<FetcherDecorator>>> decorators() override;

  // ---- test services ----
  static std::shared_ptr<HFSessionFetcherService> mockFetcherServiceWithFakedData(
      std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response, std::optional<platform::Error> error);
  static std::shared_ptr<HFSessionFetcherService> mockFetcherServiceWithFakedData(std::optional<platform::Data> data,
                                                                                 std::optional<platform::Error> error);

 private:
  HFSessionFetcherService();
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> dispatcherForFetcher(
      const std::shared_ptr<HFSessionFetcher>& fetcher) const;
  // Expects the caller to hold `mutex_`, which guards `delegateDispatcher_`; locking again inside
  // would deadlock.
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> makeDispatcherLocked();
  // The creation gate: one fetcher at a time makes the shared session.
  void acquireGate(const HFSessionFetcher* holder);
  void releaseGate();
  // Lets a fetcher that stops before it has made a session give up the gate, without opening it
  // when a different fetcher is the holder.
  void releaseGateIfHeldBy(const HFSessionFetcher* holder);

  mutable std::mutex mutex_;
  // Settings.
  std::optional<platform::URLSessionConfiguration> configuration_ HF_GUARDED_BY(mutex_);
  HFSessionFetcher::ConfigurationBlock configurationBlock_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> callbackQueue_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> sessionDelegateQueue_ HF_GUARDED_BY(mutex_);
  HFSessionFetcher::ChallengeBlock challengeBlock_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URLCredential> credential_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URLCredential> proxyCredential_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::HTTPCookieStorage> cookieStorage_ HF_GUARDED_BY(mutex_);
  int cookieStorageMethod_ HF_GUARDED_BY(mutex_) = -1;
  std::vector<std::string> allowedInsecureSchemes_ HF_GUARDED_BY(mutex_);
  bool allowLocalhostRequest_ HF_GUARDED_BY(mutex_) = false;
  bool allowInvalidServerCertificates_ HF_GUARDED_BY(mutex_) = false;
  bool retryEnabled_ HF_GUARDED_BY(mutex_) = false;
  HFSessionFetcher::RetryBlock retryBlock_ HF_GUARDED_BY(mutex_);
  double maxRetryInterval_ HF_GUARDED_BY(mutex_) = 0;
  double minRetryInterval_ HF_GUARDED_BY(mutex_) = 0;
  std::optional<platform::Dictionary> properties_ HF_GUARDED_BY(mutex_);
  bool skipBackgroundTask_ HF_GUARDED_BY(mutex_) = false;
  std::string userAgent_ HF_GUARDED_BY(mutex_);
  HFSessionFetcher::TestBlock testBlock_ HF_GUARDED_BY(mutex_);
  // Scheduling.
  std::size_t maxRunningFetchersPerHost_ HF_GUARDED_BY(mutex_) = 10;
  std::map<std::string, FetcherList> runningFetchersByHost_ HF_GUARDED_BY(mutex_);
  std::map<std::string, FetcherList> delayedFetchersByHost_ HF_GUARDED_BY(mutex_);
  std::optional<double> stoppedAllFetchersDate_ HF_GUARDED_BY(mutex_);
  // Strong references, so stopped fetchers can still be waited for after they leave the running
  // and delayed lists.
  std::optional<FetcherList> stoppedFetchersToWaitFor_ HF_GUARDED_BY(mutex_);
  // Session sharing.
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> delegateDispatcher_ HF_GUARDED_BY(mutex_);
  double unusedSessionTimeout_ HF_GUARDED_BY(mutex_) = 60.0;
  std::vector<std::weak_ptr<FetcherDecorator>> decorators_ HF_GUARDED_BY(mutex_);

  // Separate from `mutex_` because the gate stays closed while a fetcher makes the session, and
  // other threads must still be able to use the service's lists and settings meanwhile.
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  // A flag rather than a mutex held throughout, since a `std::mutex` must be unlocked by the
  // thread that locked it, and the gate may be released from another. Waiters must recheck the
  // flag, as condition variables can wake spuriously.
  bool gateHeld_ HF_GUARDED_BY(gateMutex_) = false;
  // Serves for identity and doesn't keep the fetcher alive. It has to be cleared when the gate
  // opens, or a later fetcher allocated at the same address would pass for the holder.
  const HFSessionFetcher* gateHolder_ HF_GUARDED_BY(gateMutex_) = nullptr;
};

}  // namespace fetcher
