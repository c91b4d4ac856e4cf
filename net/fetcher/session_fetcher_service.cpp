/*
 * Makes network fetchers with a shared set of defaults, limits how many run at once for each host,
 * and lets them share one URL session. A fetcher asks for admission before it starts and is either
 * entered in the host's running list or parked in the delayed list; when a fetcher stops, the
 * freed place goes to a waiting one. The session lives in a dispatcher, which is the session's
 * delegate, passes each task's events to the fetcher that owns the task and starts a timer to
 * discard the session once no task is left. A gate makes sure one fetcher at a time creates the
 * shared session, while later ones wait and then reuse it. The service lock guards settings and
 * lists, and calls that may come back into the service, such as starting or stopping a fetcher,
 * are made after it is released.
 */
#include "net/fetcher/session_fetcher_service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/fetcher/user_agent.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/net/url_error.h"
#include "platform/notifications/notification_center.h"

namespace fetcher {

using platform::URL;
using platform::URLRequest;

namespace {

constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kUserAgentHeader = "User-Agent";
// The .invalid top-level domain is reserved and never resolves, so a request that slipped past the
// test block could not reach a real host.
constexpr std::string_view kMockURL = "http://mock.fetcher.invalid/";
constexpr std::string_view kHTTP = "http";
// Both values bound one round of waitForCompletionOfAllFetchersWithTimeout: up to 0.01 s for a
// stopped fetcher and then 0.001 s for the loop step, so a round takes about 0.011 s at most and
// the timeout can be overrun by roughly that much.
constexpr double kFetcherWaitSeconds = 0.01;
constexpr double kLoopStepSeconds = 0.001;

// Gives the key under which a fetcher is counted. An empty result means there is no request, no
// URL or no host, and callers treat such a fetcher as outside the per-host limit. File URLs have
// no host of their own, so with fileMeansLocalhost they are all counted together under localhost.
std::string hostKey(const std::shared_ptr<HFSessionFetcher>& fetcher, bool fileMeansLocalhost) {
  const auto request = fetcher->request();
  if (!request || !request->URL()) return {};
  const auto& url = *request->URL();
  std::string host = url.host();
  if (host.empty() && fileMeansLocalhost && url.isFileURL()) host = kLocalhost;
  return host;
}

bool contains(const HFSessionFetcherService::FetcherList& list, const std::shared_ptr<HFSessionFetcher>& fetcher) {
  return std::find(list.begin(), list.end(), fetcher) != list.end();
}

// Erases the fetcher by pointer identity and drops the host's entry when its list becomes empty,
// so that a key in the map means at least one fetcher. An unknown host or fetcher changes nothing.
void removeFrom(std::map<std::string, HFSessionFetcherService::FetcherList>& byHost, const std::string& host,
                const std::shared_ptr<HFSessionFetcher>& fetcher) {
  auto it = byHost.find(host);
  if (it == byHost.end()) return;
  std::erase(it->second, fetcher);
  if (it->second.empty()) byHost.erase(it);
}

}  // namespace

std::string URLSessionObject::description() const {
  // With a 64-bit pointer printed as 0x and 16 digits the text takes 31 characters plus the
  // terminator, well within 64. A longer form would be cut by snprintf, not written past the end.
  char text[64];
  std::snprintf(text, sizeof text, "<URLSession %p>", static_cast<const void*>(session.get()));
  return text;
}

// ---- dispatcher ----

HFSessionFetcherSessionDelegateDispatcher::HFSessionFetcherSessionDelegateDispatcher(
    std::weak_ptr<HFSessionFetcherService> service, double discardInterval)
    : parentService_(std::move(service)), discardInterval_(discardInterval) {}

// The dispatcher must be owned by a shared_ptr from the start, because startDiscardTimer relies on
// weak_from_this. The service is held weakly, since the service owns the dispatcher and a strong
// reference back would keep both alive.
std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> HFSessionFetcherSessionDelegateDispatcher::initWithParentService(
    const std::weak_ptr<HFSessionFetcherService>& service, double discardInterval) {
  return std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher>(
      new HFSessionFetcherSessionDelegateDispatcher(service, discardInterval));
}

std::string HFSessionFetcherSessionDelegateDispatcher::description() const {
  // The lock stays held while each fetcher describes itself, so a fetcher's description must not
  // call back into this dispatcher.
  std::lock_guard lock(mutex_);
  char head[96];
  std::snprintf(head, sizeof head, "HFSessionFetcherSessionDelegateDispatcher %p ", static_cast<const void*>(this));
  std::string text = head;
  text += session_ ? URLSessionObject(session_).description() : "<no session>";
  text += " ";
  if (taskToFetcherMap_.empty()) {
    text += "<no tasks>";
  } else {
    text += "{";
    for (const auto& [task, fetcher] : taskToFetcherMap_) {
      text += " " + std::to_string(task->taskIdentifier()) + " = " + fetcher->description() + ";";
    }
    text += " }";
  }
  return text;
}

// Registers the fetcher as receiver of the task's events. A mapped task means the session is in
// use, so a pending discard is cancelled. The lock is released first because destroyDiscardTimer
// takes it itself.
void HFSessionFetcherSessionDelegateDispatcher::setFetcherForTask(const std::shared_ptr<HFSessionFetcher>& fetcher,
                                                                  const TaskPtr& task) {
  if (!fetcher || !task) return;
  {
    std::lock_guard lock(mutex_);
    taskToFetcherMap_[task] = fetcher;
  }
  destroyDiscardTimer();
}

// Removes every task entry of this fetcher and starts the discard countdown if none is left. The
// countdown also starts when the fetcher had no entry any more, which is the usual case after
// didCompleteWithError has already erased its task; without that the idle session would never be
// timed out.
void HFSessionFetcherSessionDelegateDispatcher::removeFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(taskToFetcherMap_, [&](const auto& entry) { return entry.second == fetcher; });
    empty = taskToFetcherMap_.empty();
  }
  if (empty) startDiscardTimer();
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcherSessionDelegateDispatcher::fetcherForTask(const TaskPtr& task) const {
  std::lock_guard lock(mutex_);
  const auto it = taskToFetcherMap_.find(task);
  return it == taskToFetcherMap_.end() ? nullptr : it->second;
}

// Does not start the discard timer, unlike removeFetcher. The fetcher may still be working on its
// result or a retry, and the countdown begins when the service reports it stopped.
void HFSessionFetcherSessionDelegateDispatcher::removeTaskFromMap(const TaskPtr& task) {
  std::lock_guard lock(mutex_);
  taskToFetcherMap_.erase(task);
}

void HFSessionFetcherSessionDelegateDispatcher::startSessionUsage() { destroyDiscardTimer(); }

void HFSessionFetcherSessionDelegateDispatcher::abandon() { destroySessionAndTimer(); }

// Restarts the countdown from the full interval, replacing a timer that is already running. An
// interval of zero or less means the idle session is kept until it is reset or abandoned.
void HFSessionFetcherSessionDelegateDispatcher::startDiscardTimer() {
  std::lock_guard lock(mutex_);
  if (discardTimer_) discardTimer_->cancel();
  discardTimer_.reset();
  if (discardInterval_ <= 0) return;
  // The platform's timers fire on time; the tenth-of-the-interval tolerance needs no setting.
  auto timer = platform::DispatchTimer::create(platform::DispatchQueue::main());
  // The timer holds its handler, so capturing the timer strongly would make it keep itself alive,
  // and capturing the dispatcher strongly would tie its lifetime to the timer. The handler does
  // nothing if either is gone.
  std::weak_ptr<HFSessionFetcherSessionDelegateDispatcher> weak = weak_from_this();
  std::weak_ptr<platform::DispatchTimer> weakTimer = timer;
  timer->setHandler([weak, weakTimer] {
    auto self = weak.lock();
    auto fired = weakTimer.lock();
    if (self && fired) self->discardTimerFired(fired);
  });
  timer->start(discardInterval_);
  // Stored while the lock is still held. discardTimerFired takes the same lock first, so even a
  // very short interval cannot get to the service's comparison before this timer is recorded as
  // the current one.
  discardTimer_ = std::move(timer);
}

void HFSessionFetcherSessionDelegateDispatcher::destroyDiscardTimer() {
  std::lock_guard lock(mutex_);
  if (discardTimer_) discardTimer_->cancel();
  discardTimer_.reset();
}

// Gives up if a task was registered since the timer was started. The lock is released before the
// service is called: the service calls into the dispatcher with its own lock held, so taking the
// two locks in the reverse order here could deadlock. The timer is passed along as proof of which
// countdown ended.
void HFSessionFetcherSessionDelegateDispatcher::discardTimerFired(const std::shared_ptr<platform::DispatchTimer>& timer) {
  {
    std::lock_guard lock(mutex_);
    if (!taskToFetcherMap_.empty()) return;
  }
  if (auto service = parentService_.lock()) service->resetSessionForDispatcherDiscardTimer(timer);
}

// Takes the session out under the lock and invalidates it afterwards, because invalidation leads
// to didBecomeInvalidWithError, which needs the same lock. Tasks already running are allowed to
// finish. A second call finds no session and does nothing more.
void HFSessionFetcherSessionDelegateDispatcher::destroySessionAndTimer() {
  destroyDiscardTimer();
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(mutex_);
    session = std::move(session_);
    session_.reset();
  }
  if (session) session->finishTasksAndInvalidate();
}

std::shared_ptr<platform::URLSession> HFSessionFetcherSessionDelegateDispatcher::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}
void HFSessionFetcherSessionDelegateDispatcher::setSession(std::shared_ptr<platform::URLSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}
std::shared_ptr<platform::DispatchTimer> HFSessionFetcherSessionDelegateDispatcher::discardTimer() const {
  std::lock_guard lock(mutex_);
  return discardTimer_;
}
double HFSessionFetcherSessionDelegateDispatcher::discardInterval() const {
  std::lock_guard lock(mutex_);
  return discardInterval_;
}
// Affects the next countdown. A timer that is already running keeps the interval it was started
// with.
void HFSessionFetcherSessionDelegateDispatcher::setDiscardInterval(double seconds) {
  std::lock_guard lock(mutex_);
  discardInterval_ = seconds;
}

// Ends the tasks that can get no further events from a dead session by giving their fetchers a
// cancelled error, then announces the session's end. The reason passed in is not forwarded. If the
// service is already gone, no notification is posted.
void HFSessionFetcherSessionDelegateDispatcher::didBecomeInvalidWithError(const SessionPtr& session,
                                                                          const std::optional<platform::Error>&) {
  std::map<TaskPtr, std::shared_ptr<HFSessionFetcher>> copy;
  {
    std::lock_guard lock(mutex_);
    // The stored session may already be a newer one, so it is cleared only if it is the session
    // that ended.
    if (session_ == session) session_.reset();
    // The loop works on a copy because didCompleteWithError erases entries from the map, and the
    // fetchers must be called without the lock.
    copy = taskToFetcherMap_;
  }
  for (const auto& [task, fetcher] : copy) {
    // Fetchers attached to a different session still have live tasks and must not be cancelled.
    if (fetcher->session() != session) continue;
    const auto request = task->currentRequest();
    didCompleteWithError(session, task,
                         platform::makeURLError(platform::NSURLErrorCancelled, request ? request->URL() : std::nullopt));
  }
  if (auto service = parentService_.lock()) {
    platform::Dictionary info;
    info.set(kHFSessionFetcherServiceSessionKey, platform::Value(std::make_shared<URLSessionObject>(session)));
    // The block captures the service strongly, so the notification's sender still exists when a
    // post queued from another thread reaches the main queue.
    auto post = [service, info] {
      platform::NotificationCenter::defaultCenter().post(std::string(kHFSessionFetcherServiceSessionBecameInvalidNotification),
                                                         std::static_pointer_cast<void>(service), info);
    };
    if (platform::isMainThread()) {
      post();
    } else {
      platform::DispatchQueue::main()->async(post);
    }
  }
}

// Events of tasks no fetcher owns are answered by refusing, so the session never waits on them.
void HFSessionFetcherSessionDelegateDispatcher::didReceiveChallenge(const SessionPtr& s, const TaskPtr& t,
                                                                    const platform::URLAuthenticationChallenge& c,
                                                                    ChallengeHandler h) {
  if (auto fetcher = fetcherForTask(t)) return fetcher->didReceiveChallenge(s, t, c, std::move(h));
  h(platform::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, std::nullopt);
}
void HFSessionFetcherSessionDelegateDispatcher::willPerformHTTPRedirection(
    const SessionPtr& s, const TaskPtr& t, const platform::HTTPURLResponse& r, platform::URLRequest q,
    std::function<void(std::optional<platform::URLRequest>)> h) {
  if (auto fetcher = fetcherForTask(t)) return fetcher->willPerformHTTPRedirection(s, t, r, std::move(q), std::move(h));
  h(std::nullopt);
}
void HFSessionFetcherSessionDelegateDispatcher::needNewBodyStream(
    const SessionPtr& s, const TaskPtr& t, std::function<void(std::shared_ptr<platform::InputStream>)> h) {
  if (auto fetcher = fetcherForTask(t)) return fetcher->needNewBodyStream(s, t, std::move(h));
  h(nullptr);
}
void HFSessionFetcherSessionDelegateDispatcher::didSendBodyData(const SessionPtr& s, const TaskPtr& t, std::int64_t a,
                                                                std::int64_t b, std::int64_t c) {
  if (auto fetcher = fetcherForTask(t)) fetcher->didSendBodyData(s, t, a, b, c);
}
// The owner is looked up before the entry is erased, since afterwards it could not be found. The
// entry goes before the fetcher is told, so whatever the fetcher does in response, such as
// starting a new task, meets a map without the finished one.
void HFSessionFetcherSessionDelegateDispatcher::didCompleteWithError(const SessionPtr& s, const TaskPtr& t,
                                                                     const std::optional<platform::Error>& e) {
  auto fetcher = fetcherForTask(t);
  removeTaskFromMap(t);
  if (fetcher) fetcher->didCompleteWithError(s, t, e);
}
void HFSessionFetcherSessionDelegateDispatcher::didReceiveResponse(
    const SessionPtr& s, const DataTaskPtr& t, const platform::HTTPURLResponse& r,
    std::function<void(platform::URLSessionResponseDisposition)> h) {
  if (auto fetcher = fetcherForTask(t)) return fetcher->didReceiveResponse(s, t, r, std::move(h));
  h(platform::URLSessionResponseDisposition::Cancel);
}
void HFSessionFetcherSessionDelegateDispatcher::didReceiveData(const SessionPtr& s, const DataTaskPtr& t,
                                                               const platform::Data& d) {
  if (auto fetcher = fetcherForTask(t)) fetcher->didReceiveData(s, t, d);
}
void HFSessionFetcherSessionDelegateDispatcher::didFinishDownloadingToURL(const SessionPtr& s, const DownloadTaskPtr& t,
                                                                          const platform::URL& u) {
  if (auto fetcher = fetcherForTask(t)) fetcher->didFinishDownloadingToURL(s, t, u);
}
void HFSessionFetcherSessionDelegateDispatcher::didWriteData(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t a,
                                                             std::int64_t b, std::int64_t c) {
  if (auto fetcher = fetcherForTask(t)) fetcher->didWriteData(s, t, a, b, c);
}
void HFSessionFetcherSessionDelegateDispatcher::didResumeAtOffset(const SessionPtr& s, const DownloadTaskPtr& t,
                                                                  std::int64_t a, std::int64_t b) {
  if (auto fetcher = fetcherForTask(t)) fetcher->didResumeAtOffset(s, t, a, b);
}

// ---- service ----

HFSessionFetcherService::HFSessionFetcherService()
    : callbackQueue_(platform::DispatchQueue::main()),
      sessionDelegateQueue_(platform::DispatchQueue::serial(std::string(kHFSessionFetcherServiceDelegateQueueName))),
      userAgent_(HFDefaultUserAgent(nullptr)) {}

// The dispatcher cannot be made in the constructor: weak_from_this yields an empty pointer until a
// shared_ptr owns the service, and the dispatcher would then never reach its parent. Services must
// therefore be made through this function.
std::shared_ptr<HFSessionFetcherService> HFSessionFetcherService::create() {
  std::shared_ptr<HFSessionFetcherService> service(new HFSessionFetcherService());
  std::lock_guard lock(service->mutex_);
  service->delegateDispatcher_ = service->makeDispatcherLocked();
  return service;
}

// Both members are moved out under the lock and used after it is released. By now weak references
// to this service have expired, so an authorizer that still reports a live service has been handed
// to another one and is left alone. Abandoning the dispatcher invalidates the shared session,
// which would otherwise outlive its service.
HFSessionFetcherService::~HFSessionFetcherService() {
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> dispatcher;
  {
    std::lock_guard lock(mutex_);
    authorizer = std::move(authorizer_);
    dispatcher = std::move(delegateDispatcher_);
  }
  // The authoriser forgets this service (it answers nothing once the service is gone).
  if (authorizer && !authorizer->fetcherService()) authorizer->setFetcherService({});
  if (dispatcher) dispatcher->abandon();
}

// Call with mutex_ held, as it reads unusedSessionTimeout_. Each new dispatcher starts without a
// session; the next fetcher that asks for one has to create it.
std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> HFSessionFetcherService::makeDispatcherLocked() {
  return HFSessionFetcherSessionDelegateDispatcher::initWithParentService(weak_from_this(), unusedSessionTimeout_);
}

// Copies the service's settings into a new fetcher. The lock is held throughout, so no setter can
// change a value halfway through the copy. The service's setters for these values store them for
// later fetchers and do not touch those already made. The fetcher is not counted as running or
// delayed until it asks to begin.
std::shared_ptr<HFSessionFetcher> HFSessionFetcherService::fetcherWithRequest(const URLRequest& request) {
  std::unique_lock lock(mutex_);
  auto fetcher = HFSessionFetcher::initWithRequest(request, configuration_);
  fetcher->setCallbackQueue(callbackQueue_);
  fetcher->setSessionDelegateQueue(sessionDelegateQueue_);
  fetcher->setChallengeBlock(challengeBlock_);
  fetcher->setCredential(credential_);
  fetcher->setProxyCredential(proxyCredential_);
  fetcher->setAuthorizer(authorizer_);
  fetcher->setCookieStorage(cookieStorage_);
  fetcher->setAllowedInsecureSchemes(allowedInsecureSchemes_);
  fetcher->setAllowLocalhostRequest(allowLocalhostRequest_);
  fetcher->setAllowInvalidServerCertificates(allowInvalidServerCertificates_);
  fetcher->setConfigurationBlock(configurationBlock_);
  fetcher->setRetryEnabled(retryEnabled_);
  fetcher->setRetryBlock(retryBlock_);
  fetcher->setMaxRetryInterval(maxRetryInterval_);
  fetcher->setMinRetryInterval(minRetryInterval_);
  // The platform's tasks report no metrics, so there is no metrics block to hand on.
  fetcher->setProperties(properties_);
  fetcher->setService(shared_from_this());
  // A negative method means none was chosen on the service, and the fetcher keeps its own default.
  if (cookieStorageMethod_ >= 0) fetcher->setCookieStorageMethod(cookieStorageMethod_);
  fetcher->setSkipBackgroundTask(skipBackgroundTask_);
  // A User-Agent set on the request wins over the service's. An empty service value adds no header
  // here.
  if (!userAgent_.empty() && !request.valueForHTTPHeaderField(kUserAgentHeader)) {
    fetcher->setRequestValue(userAgent_, std::string(kUserAgentHeader));
  }
  fetcher->setTestBlock(testBlock_);
  return fetcher;
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcherService::fetcherWithURL(const URL& url) {
  return fetcherWithRequest(URLRequest(url));
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcherService::fetcherWithURLString(std::string_view string) {
  return fetcherWithRequest(URLRequest(URL::URLWithString(string)));
}

// ---- settings ----

std::optional<platform::URLSessionConfiguration> HFSessionFetcherService::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
void HFSessionFetcherService::setConfiguration(std::optional<platform::URLSessionConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}
void HFSessionFetcherService::setConfigurationBlock(HFSessionFetcher::ConfigurationBlock block) {
  std::lock_guard lock(mutex_);
  configurationBlock_ = std::move(block);
}
std::shared_ptr<platform::DispatchQueue> HFSessionFetcherService::callbackQueue() {
  std::lock_guard lock(mutex_);
  return callbackQueue_;
}
// A null queue selects the main queue, so fetchers made later are always handed a usable one.
void HFSessionFetcherService::setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}
std::shared_ptr<platform::DispatchQueue> HFSessionFetcherService::sessionDelegateQueue() const {
  std::lock_guard lock(mutex_);
  return sessionDelegateQueue_;
}
// A null queue selects the main queue, not the serial queue that the constructor set up as the
// default.
void HFSessionFetcherService::setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  sessionDelegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}
void HFSessionFetcherService::setChallengeBlock(HFSessionFetcher::ChallengeBlock block) {
  std::lock_guard lock(mutex_);
  challengeBlock_ = std::move(block);
}
void HFSessionFetcherService::setCredential(std::optional<platform::URLCredential> credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}
void HFSessionFetcherService::setProxyCredential(std::optional<platform::URLCredential> credential) {
  std::lock_guard lock(mutex_);
  proxyCredential_ = std::move(credential);
}
std::shared_ptr<HFFetcherAuthorizationProtocol> HFSessionFetcherService::authorizer() const {
  std::lock_guard lock(mutex_);
  return authorizer_;
}
// The service owns the authorizer, and the authorizer gets a weak reference back, which avoids an
// ownership cycle. Setting the same object again does nothing. The authorizers are called after
// the lock is released, so they may read the service's settings in turn.
void HFSessionFetcherService::setAuthorizer(std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer) {
  std::shared_ptr<HFFetcherAuthorizationProtocol> old;
  {
    std::lock_guard lock(mutex_);
    if (authorizer == authorizer_) return;
    old = std::move(authorizer_);
    authorizer_ = authorizer;
  }
  // The old authorizer may have been given to another service in the meantime; clearing its link
  // then would cut it off from its new owner.
  if (old && old->fetcherService().get() == this) old->setFetcherService({});
  if (authorizer) authorizer->setFetcherService(weak_from_this());
}
std::shared_ptr<platform::HTTPCookieStorage> HFSessionFetcherService::cookieStorage() const {
  std::lock_guard lock(mutex_);
  return cookieStorage_;
}
void HFSessionFetcherService::setCookieStorage(std::shared_ptr<platform::HTTPCookieStorage> storage) {
  std::lock_guard lock(mutex_);
  cookieStorage_ = std::move(storage);
}
// A negative value leaves the choice to each fetcher; see fetcherWithRequest.
void HFSessionFetcherService::setCookieStorageMethod(int method) {
  std::lock_guard lock(mutex_);
  cookieStorageMethod_ = method;
}
std::vector<std::string> HFSessionFetcherService::allowedInsecureSchemes() const {
  std::lock_guard lock(mutex_);
  return allowedInsecureSchemes_;
}
void HFSessionFetcherService::setAllowedInsecureSchemes(std::vector<std::string> schemes) {
  std::lock_guard lock(mutex_);
  allowedInsecureSchemes_ = std::move(schemes);
}
void HFSessionFetcherService::setAllowLocalhostRequest(bool allow) {
  std::lock_guard lock(mutex_);
  allowLocalhostRequest_ = allow;
}
void HFSessionFetcherService::setAllowInvalidServerCertificates(bool allow) {
  std::lock_guard lock(mutex_);
  allowInvalidServerCertificates_ = allow;
}
bool HFSessionFetcherService::isRetryEnabled() const {
  std::lock_guard lock(mutex_);
  return retryEnabled_;
}
void HFSessionFetcherService::setRetryEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  retryEnabled_ = enabled;
}
void HFSessionFetcherService::setRetryBlock(HFSessionFetcher::RetryBlock block) {
  std::lock_guard lock(mutex_);
  retryBlock_ = std::move(block);
}
void HFSessionFetcherService::setMaxRetryInterval(double seconds) {
  std::lock_guard lock(mutex_);
  maxRetryInterval_ = seconds;
}
void HFSessionFetcherService::setMinRetryInterval(double seconds) {
  std::lock_guard lock(mutex_);
  minRetryInterval_ = seconds;
}
void HFSessionFetcherService::setProperties(std::optional<platform::Dictionary> properties) {
  std::lock_guard lock(mutex_);
  properties_ = std::move(properties);
}
void HFSessionFetcherService::setSkipBackgroundTask(bool skip) {
  std::lock_guard lock(mutex_);
  skipBackgroundTask_ = skip;
}
std::string HFSessionFetcherService::userAgent() const {
  std::lock_guard lock(mutex_);
  return userAgent_;
}
void HFSessionFetcherService::setUserAgent(std::string userAgent) {
  std::lock_guard lock(mutex_);
  userAgent_ = std::move(userAgent);
}
void HFSessionFetcherService::setTestBlock(HFSessionFetcher::TestBlock block) {
  std::lock_guard lock(mutex_);
  testBlock_ = std::move(block);
}

// ---- scheduling ----

std::size_t HFSessionFetcherService::maxRunningFetchersPerHost() const {
  std::lock_guard lock(mutex_);
  return maxRunningFetchersPerHost_;
}

// Zero means no limit and starts everything that waits. Other values apply from the next decision
// on: raising the limit from 2 to 5 starts nothing here, but the next stop on a host fills its
// free places, and lowering it stops no running fetcher.
void HFSessionFetcherService::setMaxRunningFetchersPerHost(std::size_t maximum) {
  FetcherList toStart;
  {
    std::lock_guard lock(mutex_);
    maxRunningFetchersPerHost_ = maximum;
    // Without a limit nothing has a reason to wait.
    if (maximum == 0) {
      for (auto& [host, delayed] : delayedFetchersByHost_) {
        auto& running = runningFetchersByHost_[host];
        for (auto& fetcher : delayed) {
          // Entered as running before the start, so the fetcher already counts and would be
          // admitted at once if it asked again.
          running.push_back(fetcher);
          toStart.push_back(fetcher);
        }
      }
      delayedFetchersByHost_.clear();
    }
  }
  // Starting a fetcher can call back into methods that take mutex_, so it happens after the lock
  // is released.
  for (const auto& fetcher : toStart) startFetcher(fetcher);
}

std::map<std::string, HFSessionFetcherService::FetcherList> HFSessionFetcherService::runningFetchersByHost() const {
  std::lock_guard lock(mutex_);
  return runningFetchersByHost_;
}

std::map<std::string, HFSessionFetcherService::FetcherList> HFSessionFetcherService::delayedFetchersByHost() const {
  std::lock_guard lock(mutex_);
  return delayedFetchersByHost_;
}

// Fetchers on a background session stay in the running list but take up none of the host's places.
std::size_t HFSessionFetcherService::numberOfNonBackgroundSessionFetchers(const FetcherList& fetchers) {
  return static_cast<std::size_t>(
      std::count_if(fetchers.begin(), fetchers.end(), [](const auto& f) { return !f->isUsingBackgroundSession(); }));
}

// Decides whether a fetcher may start now; false means it was queued and fetcherDidStop or a
// lifted limit will start it. With a limit of 2 and two ordinary fetchers running on a host, a
// third is queued, while a background one is admitted. A fetcher without a host is admitted
// untracked, so it appears in no list and no count.
bool HFSessionFetcherService::fetcherShouldBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  const std::string host = hostKey(fetcher, true);
  if (host.empty()) return true;
  bool admitted = true;
  {
    std::lock_guard lock(mutex_);
    auto& running = runningFetchersByHost_[host];
    // A fetcher promoted from the delayed list is already here. Admitting it without a second
    // entry keeps it from counting twice against the limit.
    if (contains(running, fetcher)) return true;
    if (!fetcher->isUsingBackgroundSession() && maxRunningFetchersPerHost_ != 0 &&
        numberOfNonBackgroundSessionFetchers(running) >= maxRunningFetchersPerHost_) {
      if (running.empty()) runningFetchersByHost_.erase(host);
      delayedFetchersByHost_[host].push_back(fetcher);
      admitted = false;
    } else {
      running.push_back(fetcher);
    }
  }
  // Remembers the key used for the lists, so that fetcherDidStop finds the same entry even if the
  // request's URL has changed since, for example through a redirect.
  fetcher->setServiceHost(host);
  return admitted;
}

// Goes through the fetcher's own session, not the service's current dispatcher. After a reset, a
// fetcher that began on the old session is thus still matched with the old dispatcher. The result
// is null if there is no session or its delegate is of another type.
std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> HFSessionFetcherService::dispatcherForFetcher(
    const std::shared_ptr<HFSessionFetcher>& fetcher) const {
  const auto session = fetcher->session();
  if (!session) return nullptr;
  return std::dynamic_pointer_cast<HFSessionFetcherSessionDelegateDispatcher>(session->delegate());
}

// The session is stored in the dispatcher before the gate opens. In the opposite order a waiting
// fetcher could pass the gate, find no session and create a second one.
void HFSessionFetcherService::fetcherDidCreateSession(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  if (fetcher->canShareSession()) {
    if (auto dispatcher = dispatcherForFetcher(fetcher)) dispatcher->setSession(fetcher->session());
  }
  // Whatever became of the shared session, the fetcher that was to make it is done with the gate.
  releaseGateIfHeldBy(fetcher.get());
}

void HFSessionFetcherService::fetcherDidBeginFetching(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  auto dispatcher = dispatcherForFetcher(fetcher);
  if (!dispatcher) return;
  const auto session = dispatcher->session();
  const auto task = fetcher->sessionTask();
  // A fetcher with a private session, or one whose shared session has been replaced, is not
  // registered, so the dispatcher maps tasks of its current session.
  if (session && session == fetcher->session() && task) dispatcher->setFetcherForTask(fetcher, task);
}

// Takes a stopped fetcher out of the lists and fills the freed places on its host. Clearing the
// service host at the end makes a repeated call return early, as does a fetcher that was admitted
// without a host.
void HFSessionFetcherService::fetcherDidStop(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  // A fetcher that ends its attempt without making the shared session lets the next one make it.
  releaseGateIfHeldBy(fetcher.get());
  const auto host = fetcher->serviceHost();
  if (!host) return;
  if (auto dispatcher = dispatcherForFetcher(fetcher)) dispatcher->removeFetcher(fetcher);
  FetcherList toStart;
  {
    std::lock_guard lock(mutex_);
    // The list exists while waitForCompletionOfAllFetchersWithTimeout is running; that call then
    // waits for the fetcher's remaining callbacks.
    if (stoppedFetchersToWaitFor_) stoppedFetchersToWaitFor_->push_back(fetcher);
    removeFrom(runningFetchersByHost_, *host, fetcher);
    // The fetcher may have been stopped while still waiting, so the delayed list is cleaned too;
    // otherwise it could be promoted below after its end.
    removeFrom(delayedFetchersByHost_, *host, fetcher);
    auto delayed = delayedFetchersByHost_.find(*host);
    // Promotes waiting fetchers until the limit is reached or none is left. With a limit of 2 and
    // one still running, one is promoted and the next check sees 2 >= 2 and ends the loop. Several
    // can move in one call if the limit was raised earlier or background fetchers are among them.
    while (delayed != delayedFetchersByHost_.end() && !delayed->second.empty()) {
      auto& running = runningFetchersByHost_[*host];
      if (maxRunningFetchersPerHost_ != 0 && numberOfNonBackgroundSessionFetchers(running) >= maxRunningFetchersPerHost_) {
        if (running.empty()) runningFetchersByHost_.erase(*host);
        break;
      }
      auto& list = delayed->second;
      auto best = list.begin();
      for (auto it = list.begin(); it != list.end(); ++it) {
        // The lowest value goes first. The strict comparison keeps the earlier of two equals, so
        // with priorities 0, -1, -1 the second entry is taken and equal ones run in the order they
        // arrived.
        if ((*it)->servicePriority() < (*best)->servicePriority()) best = it;
      }
      // Copied before the erase, which invalidates the iterator.
      auto next = *best;
      list.erase(best);
      running.push_back(next);
      toStart.push_back(next);
    }
    if (delayed != delayedFetchersByHost_.end() && delayed->second.empty()) delayedFetchersByHost_.erase(delayed);
    if (auto running = runningFetchersByHost_.find(*host); running != runningFetchersByHost_.end() && running->second.empty()) {
      runningFetchersByHost_.erase(running);
    }
  }
  for (const auto& next : toStart) startFetcher(next);
  fetcher->setServiceHost(std::nullopt);
}

bool HFSessionFetcherService::isDelayingFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  const std::string host = hostKey(fetcher, false);
  if (host.empty()) return false;
  std::lock_guard lock(mutex_);
  const auto it = delayedFetchersByHost_.find(host);
  return it != delayedFetchersByHost_.end() && contains(it->second, fetcher);
}

// The fetcher is in the running list when this is called, so its place on the host is already
// reserved.
void HFSessionFetcherService::startFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  fetcher->beginFetchMayDelay(false, true, true);
}

void HFSessionFetcherService::stopFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) { fetcher->stopFetching(); }

std::size_t HFSessionFetcherService::numberOfRunningFetchers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [host, list] : runningFetchersByHost_) n += list.size();
  return n;
}

std::size_t HFSessionFetcherService::numberOfDelayedFetchers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [host, list] : delayedFetchersByHost_) n += list.size();
  return n;
}

std::size_t HFSessionFetcherService::numberOfFetchers() const { return numberOfRunningFetchers() + numberOfDelayedFetchers(); }

// Running fetchers come first, then delayed ones, both collected under one lock so that a fetcher
// moving between the lists appears once. No fetchers gives nullopt, not an empty list.
std::optional<HFSessionFetcherService::FetcherList> HFSessionFetcherService::issuedFetchers() const {
  std::lock_guard lock(mutex_);
  FetcherList all;
  for (const auto& [host, list] : runningFetchersByHost_) all.insert(all.end(), list.begin(), list.end());
  for (const auto& [host, list] : delayedFetchersByHost_) all.insert(all.end(), list.begin(), list.end());
  if (all.empty()) return std::nullopt;
  return all;
}

// Compares the full text of the URLs, so a different query or fragment is no match. A URL without
// a host, such as a file URL, gives nullopt at once, even though file fetchers are tracked under
// localhost.
std::optional<HFSessionFetcherService::FetcherList> HFSessionFetcherService::issuedFetchersWithRequestURL(const URL& url) const {
  if (url.host().empty()) return std::nullopt;
  const auto all = issuedFetchers();
  if (!all) return std::nullopt;
  FetcherList matching;
  for (const auto& fetcher : *all) {
    const auto request = fetcher->request();
    if (request && request->URL() && request->URL()->absoluteString() == url.absoluteString()) matching.push_back(fetcher);
  }
  if (matching.empty()) return std::nullopt;
  return matching;
}

// Both maps are emptied before any fetcher is stopped. Otherwise each stopped running fetcher
// would free a place, and fetcherDidStop would start a waiting one that is about to be stopped as
// well.
void HFSessionFetcherService::stopAllFetchers() {
  FetcherList delayed;
  FetcherList running;
  {
    std::lock_guard lock(mutex_);
    stoppedAllFetchersDate_ = platform::Clock::current()->now();
    for (auto& [host, list] : delayedFetchersByHost_) delayed.insert(delayed.end(), list.begin(), list.end());
    delayedFetchersByHost_.clear();
    for (auto& [host, list] : runningFetchersByHost_) running.insert(running.end(), list.begin(), list.end());
    runningFetchersByHost_.clear();
  }
  for (const auto& fetcher : delayed) stopFetcher(fetcher);
  for (const auto& fetcher : running) stopFetcher(fetcher);
}

std::optional<double> HFSessionFetcherService::stoppedAllFetchersDate() {
  std::lock_guard lock(mutex_);
  return stoppedAllFetchersDate_;
}

// Polls until no fetcher is running or delayed and the stopped ones have been waited for, and
// returns false if time runs out first. One wait at a time: the list of stopped fetchers is a
// single member, which each call sets up anew and clears at its end.
bool HFSessionFetcherService::waitForCompletionOfAllFetchersWithTimeout(double timeoutSeconds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  {
    std::lock_guard lock(mutex_);
    stoppedFetchersToWaitFor_ = FetcherList{};
  }
  bool result = false;
  while (true) {
    std::shared_ptr<HFSessionFetcher> stopped;
    {
      std::lock_guard lock(mutex_);
      if (!stoppedFetchersToWaitFor_->empty()) {
        stopped = stoppedFetchersToWaitFor_->front();
        stoppedFetchersToWaitFor_->erase(stoppedFetchersToWaitFor_->begin());
      }
    }
    // Tested before the deadline, so a timeout of zero still returns true when nothing is
    // outstanding.
    if (!stopped && numberOfFetchers() == 0) {
      result = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= giveUp) break;
    if (stopped) (void)stopped->waitForCompletionWithTimeout(kFetcherWaitSeconds);
    if (platform::isMainThread()) {
      // On the main thread the run loop has to turn, since callbacks use the main queue by default
      // and could not run while this thread slept. The condition is constantly false, so the loop
      // runs for the whole step.
      platform::RunLoop::main().runUntil([] { return false; }, kLoopStepSeconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(kLoopStepSeconds));
    }
  }
  std::lock_guard lock(mutex_);
  stoppedFetchersToWaitFor_.reset();
  return result;
}

// ---- the shared session ----

void HFSessionFetcherService::acquireGate(const HFSessionFetcher* holder) {
  std::unique_lock lock(gateMutex_);
  gateChanged_.wait(lock, [this] { return !gateHeld_; });
  gateHeld_ = true;
  gateHolder_ = holder;
}

// Opens the gate whoever holds it, so call it just after a matching acquireGate.
void HFSessionFetcherService::releaseGate() {
  {
    std::lock_guard lock(gateMutex_);
    gateHeld_ = false;
    gateHolder_ = nullptr;
  }
  gateChanged_.notify_all();
}

void HFSessionFetcherService::releaseGateIfHeldBy(const HFSessionFetcher* holder) {
  {
    std::lock_guard lock(gateMutex_);
    // Many fetchers report creation or stopping without holding the gate, and they must not open
    // it for someone else. A null holder is refused as well, so a reset in progress keeps its
    // hold.
    if (!gateHeld_ || gateHolder_ != holder || !holder) return;
    gateHeld_ = false;
    gateHolder_ = nullptr;
  }
  gateChanged_.notify_all();
}

std::shared_ptr<platform::URLSession> HFSessionFetcherService::session() {
  std::lock_guard lock(mutex_);
  return delegateDispatcher_ ? delegateDispatcher_->session() : nullptr;
}

// Returns the shared session, or null if the fetcher must create its own. When null is returned
// after the gate was taken, the gate stays closed and later callers block until this fetcher
// reports through fetcherDidCreateSession or fetcherDidStop. With session reuse off, null is
// returned without touching the gate.
std::shared_ptr<platform::URLSession> HFSessionFetcherService::sessionForFetcherCreation(
    const std::shared_ptr<HFSessionFetcher>& fetcher) {
  {
    std::lock_guard lock(mutex_);
    if (!delegateDispatcher_) return nullptr;
  }
  acquireGate(fetcher.get());
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(mutex_);
    // Checked again, because reuse may have been switched off while this call waited at the gate.
    if (delegateDispatcher_) {
      // Cancels the countdown before the session is handed out; no task is registered yet, so the
      // session would still look idle to the timer.
      delegateDispatcher_->startSessionUsage();
      session = delegateDispatcher_->session();
    }
  }
  // The session already exists and nothing needs to be created, so the next fetcher can go through
  // at once.
  if (session) releaseGate();
  return session;
}

std::shared_ptr<platform::URLSessionDelegate> HFSessionFetcherService::sessionDelegate() {
  std::lock_guard lock(mutex_);
  return delegateDispatcher_;
}

bool HFSessionFetcherService::reuseSession() {
  std::lock_guard lock(mutex_);
  return delegateDispatcher_ != nullptr;
}

// Having a dispatcher is what marks reuse as on. Switching it off abandons the current one, whose
// running tasks may finish, and switching it on begins with an empty dispatcher. Setting the
// present state again keeps the session.
void HFSessionFetcherService::setReuseSession(bool reuse) {
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> old;
  {
    std::lock_guard lock(mutex_);
    if ((delegateDispatcher_ != nullptr) == reuse) return;
    old = std::move(delegateDispatcher_);
    delegateDispatcher_ = reuse ? makeDispatcherLocked() : nullptr;
  }
  if (old) old->abandon();
}

// Swaps in a fresh dispatcher, so the next fetcher creates a new session while tasks on the old
// one finish. The gate is held so that the swap cannot fall between a fetcher's request for a
// session and its report of having created one. Without reuse there is nothing to replace.
void HFSessionFetcherService::resetSession() {
  acquireGate(nullptr);
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> old;
  {
    std::lock_guard lock(mutex_);
    if (delegateDispatcher_) {
      old = std::move(delegateDispatcher_);
      delegateDispatcher_ = makeDispatcherLocked();
    }
  }
  if (old) old->abandon();
  releaseGate();
}

void HFSessionFetcherService::resetSessionForDispatcherDiscardTimer(const std::shared_ptr<platform::DispatchTimer>& timer) {
  acquireGate(nullptr);
  std::shared_ptr<HFSessionFetcherSessionDelegateDispatcher> old;
  {
    std::lock_guard lock(mutex_);
    // The wait at the gate may have let a fetcher take the session. Say timer A fires while a
    // fetcher is inside the gate: startSessionUsage clears the timer, the comparison with A fails,
    // and the session now in use is kept.
    if (delegateDispatcher_ && delegateDispatcher_->discardTimer() == timer) {
      old = std::move(delegateDispatcher_);
      delegateDispatcher_ = makeDispatcherLocked();
    }
  }
  if (old) old->abandon();
  releaseGate();
}

double HFSessionFetcherService::unusedSessionTimeout() const {
  std::lock_guard lock(mutex_);
  return unusedSessionTimeout_;
}

// Used for dispatchers made later and passed to the current one, where it counts from the next
// countdown; one already running is not changed.
void HFSessionFetcherService::setUnusedSessionTimeout(double seconds) {
  std::lock_guard lock(mutex_);
  unusedSessionTimeout_ = seconds;
  if (delegateDispatcher_) delegateDispatcher_->setDiscardInterval(seconds);
}

// ---- decorators ----

void HFSessionFetcherService::addDecorator(const std::shared_ptr<FetcherDecorator>& decorator) {
  std::lock_guard lock(mutex_);
  decorators_.push_back(decorator);
}

// Removes the first matching entry, so a decorator that was added twice has to be removed twice.
void HFSessionFetcherService::removeDecorator(const std::shared_ptr<FetcherDecorator>& decorator) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(decorators_.begin(), decorators_.end(),
                               [&](const auto& weak) { return weak.lock() == decorator; });
  if (it != decorators_.end()) decorators_.erase(it);
}

// Lists the decorators that still exist, in the order they were added. Expired ones are skipped
// but stay stored. The result always holds a list, which may be empty.
std::optional<std::vector<std::shared_ptr<FetcherDecorator>>> HFSessionFetcherService::decorators() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<FetcherDecorator>> live;
  for (const auto& weak : decorators_) {
    if (auto decorator = weak.lock()) live.push_back(std::move(decorator));
  }
  return live;
}

// ---- test services ----

std::shared_ptr<HFSessionFetcherService> HFSessionFetcherService::mockFetcherServiceWithFakedData(
    std::optional<platform::Data> data, std::optional<platform::HTTPURLResponse> response,
    std::optional<platform::Error> error) {
  auto service = create();
  // The fake address uses plain http, which therefore has to be on the list of permitted schemes.
  service->setAllowedInsecureSchemes({std::string(kHTTP)});
  // The answer is captured by value, so every fetcher made by this service gets the same one, and
  // the caller's objects need not outlive this call.
  service->setTestBlock([data, response, error](const std::shared_ptr<HFSessionFetcher>&, HFSessionFetcher::TestResponse answer) {
    answer(response, data, error);
  });
  return service;
}

std::shared_ptr<HFSessionFetcherService> HFSessionFetcherService::mockFetcherServiceWithFakedData(
    std::optional<platform::Data> data, std::optional<platform::Error> error) {
  // Builds a response to match the outcome: 500 if an error is given, otherwise 200, both without
  // headers. The error is tested here, before it is moved into the call below.
  platform::HTTPURLResponse response(*URL::URLWithString(kMockURL), error ? 500 : 200, platform::HTTPHeaders{});
  return mockFetcherServiceWithFakedData(std::move(data), std::move(response), std::move(error));
}

}  // namespace fetcher
