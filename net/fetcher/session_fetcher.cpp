/*
 * Carries one HTTP fetch from begin to completion callback: it picks or makes a URL session, has
 * the request signed and decorated, creates the matching task, and turns the session's delegate
 * calls into a result, a retry or an error. beginFetchMayDelay runs again after signing, after
 * decorating and for a retry; didCompleteWithError leads through shouldRetryNowForStatus to
 * finishWithError, which delivers and then stops. Per-fetch state is guarded by mutex_, which
 * calls made under it lock again, and process-wide state by classStateMutex, taken second when
 * both are needed. Fetchers must be owned by a shared_ptr, because these steps call
 * shared_from_this.
 */
#include "net/fetcher/session_fetcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iomanip>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "net/fetcher/cookie_storage.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/run_loop.h"
#include "platform/foundation/json.h"
#include "platform/net/url_error.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/bundle.h"
#include "platform/system/system_log.h"

namespace fetcher {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::URL;
using platform::URLRequest;
using platform::Value;

namespace {

constexpr std::string_view kLogFacility = "HFSessionFetcher";
constexpr std::string_view kMissingURL = "(missing URL)";
// Kept with its siblings: a request without a URL is refused earlier, so this text is not reached.
[[maybe_unused]] constexpr std::string_view kNilRequestURL = "nil request URL";
constexpr std::string_view kResumingDownloadComment = "Resuming download";
constexpr std::string_view kBackgroundTaskName = "HFSessionFetcher";
constexpr std::string_view kMethodOverrideHeader = "X-HTTP-Method-Override";
constexpr std::string_view kAuthorizationHeader = "Authorization";
constexpr std::string_view kContentTypeHeader = "Content-Type";
constexpr std::string_view kContentLengthHeader = "Content-Length";
constexpr std::string_view kRetryAfterHeader = "Retry-After";
constexpr std::string_view kGET = "GET";
constexpr std::string_view kHEAD = "HEAD";
constexpr std::string_view kPOST = "POST";
constexpr std::string_view kHTTP = "http";
constexpr std::string_view kHTTPS = "https";
constexpr std::string_view kDataScheme = "data";
constexpr std::string_view kAppTransportSecurityKey = "NSAppTransportSecurity";
constexpr std::string_view kAllowsArbitraryLoadsKey = "NSAllowsArbitraryLoads";
constexpr std::string_view kAppExtensionSuffix = ".appex";
constexpr std::string_view kRedacted = "<redacted>";
constexpr std::string_view kExceedsMaximumDescription = "resource exceeds maximum size";
constexpr std::string_view kLogBodyFileUnreachable = "Body file is unreachable: %s\n  %s";
constexpr std::string_view kLogInsecureFetch = "Insecure fetch disallowed for %s";
constexpr std::string_view kLogUploadNeedsBody = "Upload task needs body data, %s";
constexpr std::string_view kLogFailedResumeData = "Failed downloadTaskWithResumeData for %s, resume data %lu bytes";
constexpr std::string_view kLogFailedDownload = "Failed downloadTaskWithRequest for %s, %s";
constexpr std::string_view kLogFailedData = "Failed dataTaskWithRequest for %s, %s";
constexpr std::string_view kLogFailedUploadFile = "Failed uploadTaskWithRequest for %s, %s, file %s";
constexpr std::string_view kLogFailedUploadStream = "Failed uploadTaskWithStreamedRequest for %s, %s";
constexpr std::string_view kLogFailedUploadData = "Failed uploadTaskWithRequest for %s, %s, body data %lu bytes";
constexpr std::string_view kLogDestinationChanged =
    "HFSessionFetcher: Destination File URL changed from (%s) to (%s) after session identifier has been created.";
constexpr std::string_view kLogNilIdentifier = "%s with nil identifier";
constexpr std::string_view kSetSystemCompletionHandlerName =
    "+[HFSessionFetcher setSystemCompletionHandler:forSessionIdentifier:]";
constexpr std::string_view kResumingComment = "Resuming %s";
constexpr std::string_view kYes = "YES";
constexpr std::int64_t kFileReadNoSuchFileError = 260;
constexpr std::int64_t kFileWriteUnknownError = 512;
// Upper bound for keeping the body of a failed download in memory. didFinishDownloadingToURL
// copies a body of 1 to 20000 bytes out of the temporary file, so that the status error can carry
// it; a larger one is left out of the error.
constexpr std::int64_t kMaxErrorBodyBytes = 20000;
// Both defaults are seconds and are filled in when a fetch with retry enabled starts without a
// positive maximum. The same value also bounds the total time, since shouldRetryNowForStatus stops
// after three times the maximum: 180 seconds for GET and HEAD, 1800 for other methods.
constexpr double kDefaultMaxRetryIntervalGET = 60.0;
constexpr double kDefaultMaxRetryIntervalOther = 600.0;
constexpr double kDefaultRetryFactor = 2.0;
// Grace period for a rejoined background session that reports no tasks: a delegate call may still
// name the task within this second, and only after it is the fetch reported as failed.
constexpr double kRejoinEmptyDelaySeconds = 1.0;
constexpr double kWaitStepSeconds = 0.001;
// Longest single wait on the callback group in waitForCompletionWithTimeout when it runs off the
// main thread. The deadline is checked between such waits, so a timeout can be noticed up to this
// much late.
constexpr double kGroupDrainSeconds = 0.1;
// Query items whose values are credentials: never printed.
constexpr std::string_view kRedactedQueryNames[] = {"token", "access_token", "refresh_token", "code", "assertion", "verifier"};

// Prints twice: the first pass with no buffer gives the length, the second fills a string one byte
// longer to make room for the terminator, which the final resize cuts off. For "%s_%s" with "ab"
// and "c" the length is 4, the buffer 5 and the result 4 characters. A negative length from
// snprintf yields an empty string. The arguments pass through C varargs, so they must be plain
// types such as const char*, and must match the format exactly.
template <class... Args>
std::string formatText(std::string_view format, Args... args) {
  const int size = std::snprintf(nullptr, 0, std::string(format).c_str(), args...);
  std::string out(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
  std::snprintf(out.data(), out.size(), std::string(format).c_str(), args...);
  out.resize(static_cast<std::size_t>(std::max(size, 0)));
  return out;
}

// The shared time source for begin dates, retry totals and "Retry-After" dates. retryAfterInterval
// subtracts it from a timegm result, so it has to count seconds from the Unix epoch.
double wallNow() { return platform::Clock::current()->now(); }

// Yields a random value from 1.0 to just under 2.0 seconds: a draw of 0 gives 1.0 and a draw of
// 65534 gives about 1.99998. Different fetchers thereby start their backoff at different points,
// so that many failing together do not all retry at the same moment. The generator is shared by
// all threads, hence the lock around each draw.
double randomMinRetryInterval() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return static_cast<double>(std::uniform_int_distribution<int>(0, 65534)(generator)) / 65535.0 + 1.0;
}

// Builds a random version 4 UUID from two 64-bit draws. Both draws happen under one lock because
// the generator's state is shared between threads.
std::string makeUUID() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  {
    std::lock_guard lock(mutex);
    high = generator();
    low = generator();
  }
  // Puts the version into the top four bits of the third group: 0xABCD there becomes 0x4BCD. The
  // next line forces the top two bits of the low half to binary 10, the standard variant, so
  // 0xFFFF in the fourth group becomes 0xBFFF. The other 122 bits stay random.
  high = (high & ~0xF000ULL) | 0x4000ULL;
  low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
  return formatText("%08llX-%04llX-%04llX-%04llX-%012llX", static_cast<unsigned long long>(high >> 32),
                    static_cast<unsigned long long>((high >> 16) & 0xFFFF), static_cast<unsigned long long>(high & 0xFFFF),
                    static_cast<unsigned long long>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
}

// Used for log lines, so the URL goes through HFRedactedURLString first and credentials in its
// query are not printed.
std::string requestDescription(const std::optional<URLRequest>& request) {
  if (!request) return "(null)";
  return "<URLRequest " + request->HTTPMethod() + " " + HFRedactedURLString(request->URL()) + ">";
}

std::string sessionDescription(const std::shared_ptr<platform::URLSession>& session) {
  return formatText("<URLSession %p>", static_cast<const void*>(session.get()));
}

// Takes a copy of the header set, edits it and writes the whole set back to the request.
void removeHeader(URLRequest& request, std::string_view field) {
  auto headers = request.allHTTPHeaderFields();
  headers.remove(field);
  request.setAllHTTPHeaderFields(std::move(headers));
}

// The names of the request's fields that carry a credential of its origin.
std::vector<std::string> credentialFieldsOf(const URLRequest& request) {
  // The names are copied into a list of their own so that a caller can remove the fields
  // afterwards without changing the header set it is walking through.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.allHTTPHeaderFields().fields()) {
    if (request.isCredentialHeaderField(name)) names.push_back(name);
  }
  return names;
}

// The error a refused or failed file operation reports.
Error fileError(std::int64_t code, const std::string& path, const std::string& reason) {
  // The path is stored in the error and the reason only when there is one, so a reader of the user
  // info finds no empty reason text.
  Dictionary info;
  info.set(platform::NSFilePathErrorKey, Value(path));
  if (!reason.empty()) info.set(platform::NSLocalizedFailureReasonErrorKey, Value(reason));
  return Error(platform::NSCocoaErrorDomain, code, std::move(info));
}

// The error's user information with credential-bearing URLs redacted, for notifications.
Error redactedError(const Error& error) {
  // Works on a copy, so the completion handler still gets the full URL while the notification,
  // which any observer in the process can see, gets the redacted one. Only string values are
  // rewritten; a value of another type under these keys is left as it is.
  Error copy = error;
  for (auto key : {platform::NSURLErrorFailingURLErrorKey, platform::NSURLErrorFailingURLStringErrorKey}) {
    if (const auto* value = copy.userInfo.find(key); value && value->isString()) {
      copy.userInfo.set(key, Value(HFRedactedURLString(URL::URLWithString(value->asString()))));
    }
  }
  return copy;
}

// Reads a "Retry-After" HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); nothing when it is not one.
std::optional<double> parseHTTPDate(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  // Day and month names in HTTP dates are English, so the classic locale is set on the stream;
  // with the process's own locale "Nov" might not be recognised.
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%a, %d %b %Y %H:%M:%S");
  if (in.fail()) return std::nullopt;
  std::string zone;
  in >> zone;
  // Only the form with a four-digit year and the zone "GMT" is accepted. Anything else yields
  // nothing, and retryAfterInterval then reads the header as a number of seconds.
  if (zone != "GMT") return std::nullopt;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. "Sun, 06 Nov
  // 1994 08:49:37 GMT" gives 784111777.
  return static_cast<double>(timegm(&tm));
}

// Registry of fetchers by background session identifier, guarded by classStateMutex. It holds weak
// pointers, so being listed does not keep a fetcher alive, and each reader must lock the pointer
// and cope with an expired entry. As a function-local static it exists from its first use, which
// may be as early as static initialisation.
std::map<std::string, std::weak_ptr<HFSessionFetcher>>& sessionIdentifierMap() {
  static std::map<std::string, std::weak_ptr<HFSessionFetcher>> map;
  return map;
}

// Guards both sessionIdentifierMap and classState. Several methods take it while they already hold
// a fetcher's mutex_, so code holding it must not go on to lock a fetcher, or two threads could
// wait for each other.
std::mutex& classStateMutex() {
  static std::mutex mutex;
  return mutex;
}

// Settings shared by all fetchers in the process, read and written under classStateMutex.
// insecureOverride has three states: unset means the bundle's setting decides, while true or false
// replaces it.
struct ClassState {
  std::optional<bool> insecureOverride;
  std::function<std::shared_ptr<platform::UserDefaults>()> userDefaultsFactory;
  std::map<std::string, std::function<void()>> systemCompletionHandlers;
  HFSessionFetcher::TestBlock globalTestBlock;
  std::shared_ptr<HFSessionFetcherApplication> substituteApplication;
};

ClassState& classState() {
  static ClassState state;
  return state;
}

// Forwards background task calls to the real application object. Code that runs without one, or
// that wants to watch the calls, installs another implementation with setSubstituteUIApplication.
class PlatformApplication final : public HFSessionFetcherApplication {
 public:
  platform::BackgroundTaskIdentifier beginBackgroundTask(const std::string& name,
                                                         std::function<void()> expirationHandler) override {
    return platform::Application::shared()->beginBackgroundTask(name, std::move(expirationHandler));
  }
  void endBackgroundTask(platform::BackgroundTaskIdentifier identifier) override {
    platform::Application::shared()->endBackgroundTask(identifier);
  }
};

// A body stream that asks the fetcher's provider for the real stream when the session first reads.
class ProvidedInputStream final : public platform::InputStream {
 public:
  // The first answer wins: a second one, or one that comes after close, is dropped without being
  // opened. The stream is opened before waiting readers wake, so read does not meet an unopened
  // stream. A null stream also counts as an answer and makes read report an error.
  void provide(std::shared_ptr<platform::InputStream> stream) {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
    stream_ = std::move(stream);
    if (stream_) stream_->open();
    changed_.notify_all();
  }
  // Marks the stream as answered even when no real stream has arrived, because a thread blocked in
  // read would otherwise wait for a provider that may not answer any more.
  void close() override {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->close();
    answered_ = true;
    changed_.notify_all();
  }
  // Blocks the reading thread until provide or close has run, which bridges the gap between a
  // provider that answers later and a session that reads at once. The provider must therefore not
  // depend on the thread that is reading. Without a real stream the result is -1, the usual sign
  // of a read error.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return answered_; });
    if (!stream_) return -1;
    return stream_->read(buffer, capacity);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  std::shared_ptr<platform::InputStream> stream_;
};

}  // namespace

// ---- free functions ----

Dictionary HFErrorUserInfoForResponseData(const std::optional<Data>& data,
                                          const std::optional<platform::HTTPURLResponse>& response) {
  // Collects what a server said about a failure, for use as an error's user info. An empty body
  // and a missing content type leave their keys out altogether, so the result can be an empty
  // dictionary.
  Dictionary info;
  if (data && !data->empty()) info.set(kHFSessionFetcherStatusDataKey, Value(*data));
  if (response) {
    if (auto type = response->valueForHTTPHeaderField(kContentTypeHeader)) {
      info.set(kHFSessionFetcherStatusDataContentTypeKey, Value(*type));
    }
  }
  return info;
}

bool HFIsSameOrigin(const std::optional<URL>& a, const std::optional<URL>& b) {
  if (!a || !b) return false;
  auto port = [](const URL& u) {
    if (u.port()) return *u.port();
    return platform::equalsIgnoringCase(u.scheme(), kHTTPS) ? 443 : platform::equalsIgnoringCase(u.scheme(), kHTTP) ? 80 : 0;
  };
  return platform::equalsIgnoringCase(a->scheme(), b->scheme()) && platform::equalsIgnoringCase(a->host(), b->host()) &&
         port(*a) == port(*b);
}

std::string HFRedactedURLString(const std::optional<URL>& url) {
  if (!url) return "(null)";
  const auto& query = url->query();
  if (!query) return url->absoluteString();
  std::string redacted;
  std::size_t start = 0;
  // The loop runs while start is at most the size, not below it, so that the empty item after a
  // trailing '&' is visited and the separator survives: "a=1&" comes out unchanged.
  while (start <= query->size()) {
    auto end = query->find('&', start);
    if (end == std::string::npos) end = query->size();
    std::string item = query->substr(start, end - start);
    const auto equals = item.find('=');
    // Without an equals sign the whole item is the name. Such an item has no value to hide and is
    // kept as it stands.
    const std::string name = item.substr(0, equals);
    const bool secret = std::any_of(std::begin(kRedactedQueryNames), std::end(kRedactedQueryNames),
                                    [&](std::string_view n) { return n == name; });
    if (secret && equals != std::string::npos) item = name + "=" + std::string(kRedacted);
    // Testing start as well as the text so far keeps a leading separator: in "&a=1" the first item
    // is empty, so the text is still empty when the second one is added.
    if (!redacted.empty() || start > 0) redacted += '&';
    redacted += item;
    start = end + 1;
  }
  std::string text = url->absoluteString();
  const auto queryStart = text.find('?');
  const auto fragment = url->fragment() ? "#" + *url->fragment() : std::string();
  // Everything up to and including the '?' comes from the full text, then the rebuilt query, then
  // the fragment, which has to be put back because the cut removed it.
  return text.substr(0, queryStart + 1) + redacted + fragment;
}

// ---- creation ----

HFSessionFetcher::HFSessionFetcher(const std::optional<URLRequest>& request,
                                   std::optional<platform::URLSessionConfiguration> configuration)
    : request_(request),
      callbackQueue_(platform::DispatchQueue::main()),
      sessionDelegateQueue_(platform::DispatchQueue::main()),
      configuration_(std::move(configuration)),
      minRetryInterval_(randomMinRetryInterval()) {
  // A body inside the request has a known size at once. For a body set later as data or as a file,
  // bodyLength() works the size out on first use.
  if (request && request->HTTPBody()) bodyLength_ = static_cast<std::int64_t>(request->HTTPBody()->size());
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcher::initWithRequest(
    const std::optional<URLRequest>& request, std::optional<platform::URLSessionConfiguration> configuration) {
  // The plain new is there because make_shared needs a constructor it can reach, whereas this
  // member function may call the class's own. The result has to be a shared_ptr, as
  // shared_from_this is used from the first begin onwards.
  return std::shared_ptr<HFSessionFetcher>(new HFSessionFetcher(request, std::move(configuration)));
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcher::fetcherWithRequest(const std::optional<URLRequest>& request) {
  return initWithRequest(request, std::nullopt);
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcher::fetcherWithURL(const std::optional<URL>& url) {
  // A missing URL still gives a request object. That matters in beginFetchMayDelay, where a
  // fetcher with a session identifier and no request at all is taken to be rejoining a background
  // session; this one instead fails with the missing URL error.
  return fetcherWithRequest(url ? std::optional(URLRequest(url)) : std::optional<URLRequest>(URLRequest()));
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcher::fetcherWithURLString(std::string_view string) {
  return fetcherWithURL(URL::URLWithString(string));
}

// The fetcher has no request, since the resume data describes the download by itself.
// beginFetchMayDelay accepts resume data in place of a URL and tries it before every other kind of
// task.
std::shared_ptr<HFSessionFetcher> HFSessionFetcher::fetcherWithDownloadResumeData(const Data& resumeData) {
  auto fetcher = fetcherWithRequest(std::nullopt);
  fetcher->setComment(std::string(kResumingDownloadComment));
  fetcher->setDownloadResumeData(resumeData);
  return fetcher;
}

HFSessionFetcher::~HFSessionFetcher() {
  // forgetSessionIdentifierForFetcherWithoutSyncCheck, for an object that is already going.
  if (sessionIdentifier_) {
    // The map entry is removed only if it has expired. A newer fetcher may have registered under
    // the same identifier in the meantime, and its live entry must stay. By the time the
    // destructor runs, weak pointers to this object have already expired.
    std::lock_guard lock(classStateMutex());
    auto& map = sessionIdentifierMap();
    if (auto it = map.find(*sessionIdentifier_); it != map.end() && it->second.expired()) map.erase(it);
  }
}

std::string HFSessionFetcher::description() const {
  std::lock_guard lock(mutex_);
  std::string last;
  if (request_ && request_->URL()) {
    last = HFRedactedURLString(request_->URL());
  } else if (downloadResumeData_) {
    last = "<download resume data>";
  } else if (wasCreatedFromBackgroundSession_) {
    last = "<from bg session>";
  } else {
    last = "<no request>";
  }
  return formatText("HFSessionFetcher %p (%s)", static_cast<const void*>(this), last.c_str());
}

void HFSessionFetcher::logLine(const std::string& text) const {
  platform::SystemLog::write(platform::LogLevel::Notice, std::string(kLogFacility), text);
}

// ---- class state ----

bool HFSessionFetcher::appAllowsInsecureRequests() {
  {
    // The override is read on each call and comes first. The bundle's answer is computed once and
    // then kept, as the property list does not change while the process runs. The lock is released
    // before the bundle is read.
    std::lock_guard lock(classStateMutex());
    if (classState().insecureOverride) return *classState().insecureOverride;
  }
  static const bool allows = [] {
    const auto bundle = platform::Bundle::mainBundle();
    if (!bundle) return false;
    const Value ats = bundle->objectForInfoDictionaryKey(std::string(kAppTransportSecurityKey));
    return ats.isDictionary() && ats[kAllowsArbitraryLoadsKey].boolValue();
  }();
  return allows;
}

void HFSessionFetcher::setAppAllowsInsecureRequestsForTesting(std::optional<bool> allows) {
  std::lock_guard lock(classStateMutex());
  classState().insecureOverride = allows;
}

std::shared_ptr<platform::HTTPCookieStorage> HFSessionFetcher::staticCookieStorage() {
  // One store shared by every fetcher that has not been given its own; beginFetchMayDelay installs
  // it when cookieStorage_ is empty. Such fetchers therefore see each other's cookies.
  static const auto storage = std::make_shared<HFSessionCookieStorage>();
  return storage;
}

std::shared_ptr<HFSessionFetcherApplication> HFSessionFetcher::substituteUIApplication() {
  std::lock_guard lock(classStateMutex());
  return classState().substituteApplication;
}

void HFSessionFetcher::setSubstituteUIApplication(std::shared_ptr<HFSessionFetcherApplication> application) {
  std::lock_guard lock(classStateMutex());
  classState().substituteApplication = std::move(application);
}

std::shared_ptr<HFSessionFetcherApplication> HFSessionFetcher::fetcherUIApplication() {
  // A substitute wins over the real application and is looked up afresh on each call. The real one
  // is decided once: app extensions, recognised by their bundle path, get null because they have
  // no application object to ask, and callers then skip background tasks.
  if (auto substitute = substituteUIApplication()) return substitute;
  static const std::shared_ptr<HFSessionFetcherApplication> application = []() -> std::shared_ptr<HFSessionFetcherApplication> {
    const auto bundle = platform::Bundle::mainBundle();
    if (bundle && bundle->bundlePath().ends_with(kAppExtensionSuffix)) return nullptr;
    return std::make_shared<PlatformApplication>();
  }();
  return application;
}

void HFSessionFetcher::setLoggingEnabled(bool) {}

// ---- starting ----

void HFSessionFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  {
    // Clearing userStoppedFetching_ lets a fetcher that was stopped be started again. The handler
    // is stored before anything can fail, since even an immediate failure is reported through it.
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(handler);
    userStoppedFetching_ = false;
  }
  beginFetchMayDelay(true, true, true);
}

// Runs the full start sequence again, including the service's delay, signing and decorating, but
// leaves userStoppedFetching_ alone. A stop that arrives between the retry timer and this call
// therefore still takes effect.
void HFSessionFetcher::beginFetchForRetry() { beginFetchMayDelay(true, true, true); }

Error HFSessionFetcher::startError(std::int64_t code) const {
  // Errors raised before any task exists carry the URL's text, or a fixed placeholder when the
  // request or its URL is missing, so readers of the user info find a string in either case.
  std::lock_guard lock(mutex_);
  Dictionary info;
  const auto url = request_ ? request_->URL() : std::nullopt;
  info.set(platform::NSURLErrorFailingURLStringErrorKey, Value(url ? url->absoluteString() : std::string(kMissingURL)));
  return Error(kHFSessionFetcherErrorDomain, code, std::move(info));
}

// Decides whether a URL may be loaded by scheme. https passes, then the caller's list of schemes,
// then local addresses if allowed. Once the app as a whole permits insecure loads, the fetcher
// itself must be told which ones are meant.
bool HFSessionFetcher::insecureRequestAllowed(const URL& url) const {
  if (!appAllowsInsecureRequests()) return true;  // the platform's transport security governs
  const std::string& scheme = url.scheme();
  if (platform::equalsIgnoringCase(scheme, kHTTPS)) return true;
  std::lock_guard lock(mutex_);
  for (const auto& allowed : allowedInsecureSchemes_) {
    // An empty scheme is not matched even if the list holds an empty entry.
    if (!scheme.empty() && platform::equalsIgnoringCase(scheme, allowed)) return true;
  }
  if (allowLocalhostRequest_) {
    const std::string host = url.host();
    const bool local = host.empty() ? url.isFileURL() : HFIsLocalhostName(host);
    if (local) return true;
  }
  return false;
}

// Runs one start attempt, and is entered several times for one. Each flag opens a step that may
// finish later: asking the service for a slot, signing, and decorating. Signing re-enters with
// only mayDecorate set and the decorators re-enter with no flag set, so a step is not repeated
// within an attempt. Because of the re-entry, everything before those steps must tolerate running
// twice.
void HFSessionFetcher::beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate) {
  auto self = shared_from_this();
  std::optional<URLRequest> request;
  std::optional<URL> url;
  std::optional<std::string> sessionIdentifier;
  bool hasTask = false;
  bool hasResumeData = false;
  std::optional<URL> bodyFile;
  {
    // Takes a consistent snapshot, so the checks below can run without the lock while they call
    // into the file system, the service or the callbacks.
    std::lock_guard lock(mutex_);
    request = request_;
    url = request ? request->URL() : std::nullopt;
    sessionIdentifier = sessionIdentifier_;
    // The begin date and the deadline are set on the first begin only. Retries and re-entries run
    // on the same clock, so the deadline covers the whole fetch and not a single attempt.
    if (!initialBeginFetchDate_) {
      initialBeginFetchDate_ = wallNow();
      armDeadline();
    }
    isStopped_ = false;
    // Reasons that end a single attempt are cleared here; otherwise substitutedError would blame a
    // new attempt for what stopped the last one. deadlineExceeded_ is left alone, because it
    // applies to the fetch as a whole.
    bodyLimitExceeded_ = false;
    trustRefusal_.reset();
    refusedRedirectURL_.reset();
    hasTask = sessionTask_ != nullptr;
    hasResumeData = downloadResumeData_.has_value();
    bodyFile = bodyFileURL_;
  }
  // A begin while a task exists is ignored for a fetcher with a session identifier, whose task may
  // have been recorded by a delegate call. For any other fetcher it is reported as a failure.
  if (hasTask) {
    if (sessionIdentifier) return;
    failToBeginFetchWithError(startError(kHFSessionFetcherErrorDownloadFailed));
    return;
  }
  // One of three things must say what to load: a URL, resume data, or the identifier of a session
  // to rejoin.
  if (!url && !hasResumeData && !sessionIdentifier) {
    failToBeginFetchWithError(startError(kHFSessionFetcherErrorDownloadFailed));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    usingBackgroundSession_ = useBackgroundSession_ && canFetchWithBackgroundSession();
  }
  // The body file is checked before a session or task is made, so that a missing file is reported
  // as a file error with its path. A directory fails the test too.
  if (bodyFile) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(bodyFile->path(), ec)) {
      const auto error = fileError(kFileReadNoSuchFileError, bodyFile->path(), ec ? ec.message() : "No such file");
      logLine(formatText(kLogBodyFileUnreachable, bodyFile->path().c_str(), error.description().c_str()));
      failToBeginFetchWithError(error);
      return;
    }
  }
  bool isDataRequest = false;
  // A data URL carries its content in itself. It needs no transport check, so it is tested ahead
  // of insecureRequestAllowed, and it gives up any session identifier because a background session
  // has nothing to carry on with. The flag also keeps it from being signed or turned into a
  // download task.
  if (url && url->scheme() == kDataScheme) {
    std::lock_guard lock(mutex_);
    sessionIdentifier_.reset();
    sessionIdentifier.reset();
    usingBackgroundSession_ = false;
    isDataRequest = true;
  } else if (url && !insecureRequestAllowed(*url)) {
    logLine(formatText(kLogInsecureFetch, HFRedactedURLString(url).c_str()));
    failToBeginFetchWithError(startError(kHFSessionFetcherErrorInsecureRequest));
    return;
  }
  std::shared_ptr<HFSessionFetcherServiceProtocol> service;
  bool rejoining = false;
  bool canShare = false;
  {
    std::lock_guard lock(mutex_);
    isDataRequest_ = isDataRequest;
    if (!cookieStorage_) cookieStorage_ = staticCookieStorage();
    service = service_;
    // An identifier without a request means that the session already exists in the system and its
    // task must be found again. The service's common session is ruled out for that case and for
    // background sessions, which are bound to their own identifier.
    rejoining = sessionIdentifier.has_value() && !request.has_value();
    canShareSession_ = service && !rejoining && !usingBackgroundSession_;
    canShare = canShareSession_;
  }
  bool needsSession = false;
  {
    std::lock_guard lock(mutex_);
    needsSession = session_ == nullptr;
  }
  if (needsSession && canShare) {
    // The service is called without mutex_ held, since it receives this fetcher and may query it.
    // A null answer falls through to a session of the fetcher's own.
    auto shared = service->sessionForFetcherCreation(self);
    std::lock_guard lock(mutex_);
    session_ = shared;
    needsSession = session_ == nullptr;
  }
  if (needsSession) createSession();
  {
    // Stopped while the session was being made (from a configuration block, or another thread).
    std::lock_guard lock(mutex_);
    if (userStoppedFetching_) return;
  }

  if (rejoining) {
    std::shared_ptr<platform::URLSession> session;
    {
      std::lock_guard lock(mutex_);
      // A rejoined session belongs to this fetcher alone, so it must be invalidated when the fetch
      // stops.
      shouldInvalidateSession_ = true;
      session = session_;
    }
    if (!session) return;
    // The system reports the session's tasks later. One is taken, with downloads preferred over
    // uploads and uploads over data tasks, and setSessionTask also recovers the request from it.
    // From there the delegate calls drive the fetch as usual, and nothing needs to be resumed
    // here.
    session->getTasksWithCompletionHandler([self](auto dataTasks, auto uploadTasks, auto downloadTasks) {
      if (!downloadTasks.empty()) {
        self->setSessionTask(downloadTasks.front());
      } else if (!uploadTasks.empty()) {
        self->setSessionTask(uploadTasks.front());
      } else if (!dataTasks.empty()) {
        self->setSessionTask(dataTasks.front());
      } else {
        platform::DispatchQueue::main()->after(kRejoinEmptyDelaySeconds, [self] {
          bool stillEmpty = false;
          {
            std::lock_guard lock(self->mutex_);
            // Either a task or a request shows that a delegate call has supplied the task during
            // the wait. If neither is there, the session has nothing left, so its persisted entry
            // is removed before the failure is reported.
            stillEmpty = !self->sessionTask_ && !self->request_;
          }
          if (stillEmpty) {
            self->removePersistedBackgroundSessionFromDefaults();
            self->failToBeginFetchWithError(Error(kHFSessionFetcherErrorDomain, kHFSessionFetcherErrorBackgroundFetchFailed));
          }
        });
      }
    });
    return;
  }

  {
    std::lock_guard lock(mutex_);
    // Bytes from an earlier attempt must not be joined to this one's.
    downloadedData_.reset();
    downloadedLength_ = 0;
  }

  std::int64_t priority = 0;
  {
    std::lock_guard lock(mutex_);
    priority = servicePriority_;
  }
  // A service may hold a fetch back, for instance to limit how many run at once; this method then
  // ends without a task and has to be entered again to go on. The lowest possible priority value
  // skips the question. A shared session is let go meanwhile and asked for again on the next
  // entry.
  if (priority != kNSIntegerMin && mayDelay && service && !service->fetcherShouldBeginFetching(self)) {
    std::lock_guard lock(mutex_);
    if (canShareSession_) session_.reset();
    return;
  }

  // Method and body.
  bool isGET = false;
  bool needsUploadTask = false;
  std::string effectiveMethod;
  {
    std::lock_guard lock(mutex_);
    if (request_) {
      // The override header names the method the server will act on, so it decides whether this
      // counts as a GET for the choice of the retry maximum. An empty method is treated as GET.
      effectiveMethod = request_->valueForHTTPHeaderField(kMethodOverrideHeader).value_or(request_->HTTPMethod());
      isGET = effectiveMethod.empty() || effectiveMethod == kGET;
      needsUploadTask = useUploadTask_ || bodyFileURL_.has_value() || bodyStreamProvider_ != nullptr;
      if (bodyData_ || bodyStreamProvider_ || request_->HTTPBodyStream()) {
        // A GET with a body is sent as a POST. The body is placed in the request only for a data
        // task; an upload task gets it as a separate argument. After this isGET is false, so such
        // a fetch takes the 600 second maximum and not 60.
        if (isGET) request_->setHTTPMethod(std::string(kPOST));
        if (bodyData_ && !needsUploadTask) request_->setHTTPBody(bodyData_);
        isGET = false;
      }
    }
  }

  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  bool leftOrigin = false;
  {
    std::lock_guard lock(mutex_);
    authorizer = authorizer_;
    request = request_;
    leftOrigin = redirectedToOtherOrigin_;
  }
  // Signing is skipped once a redirect has taken the fetch to another origin, so a later attempt
  // does not attach credentials for the first server to the new one. It comes before decorating,
  // which means decorators see the signed request.
  if (mayAuthorize && authorizer && !isDataRequest && request && !leftOrigin && !authorizer->isAuthorizedRequest(*request)) {
    {
      std::lock_guard lock(mutex_);
      // The signing may take long, so the service's session is not held during it. The next entry
      // finds session_ empty and asks the service again.
      if (canShareSession_) session_.reset();
    }
    authorizeRequest();
    return;
  }

  if (mayDecorate && service) {
    if (auto decorators = service->decorators(); decorators && !decorators->empty()) {
      {
        std::lock_guard lock(mutex_);
        if (canShareSession_) session_.reset();
      }
      applyDecoratorsAtRequestWillStart(std::move(*decorators), 0);
      return;
    }
  }

  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(mutex_);
    if (retryEnabled_ && maxRetryInterval_ <= 0) {
      // Filled in this late because the method is only settled now, after a body may have turned a
      // GET into a POST.
      maxRetryInterval_ = (isGET || effectiveMethod == kHEAD) ? kDefaultMaxRetryIntervalGET : kDefaultMaxRetryIntervalOther;
    }
    session = session_;
    request = request_;
  }
  if (!session) {
    // A service's session was dropped while signing or decorating: take one again.
    if (canShare && service) {
      auto shared = service->sessionForFetcherCreation(self);
      std::lock_guard lock(mutex_);
      session_ = shared;
      session = shared;
    }
    if (!session) {
      createSession();
      std::lock_guard lock(mutex_);
      session = session_;
    }
  }

  // The task, first match wins.
  std::shared_ptr<platform::URLSessionTask> task;
  // Copies of the inputs for the choice below. Resume data comes first, then a download for a
  // destination file, then a plain data task, and last the three uploads: from a file, from a
  // stream, from memory. Later sources are ignored if an earlier one matches, so a body file wins
  // over a stream provider.
  std::optional<Data> resumeData;
  std::optional<URL> destination;
  std::optional<Data> bodyData;
  BodyStreamProvider provider;
  {
    std::lock_guard lock(mutex_);
    resumeData = downloadResumeData_;
    destination = destinationFileURL_;
    bodyData = bodyData_;
    bodyFile = bodyFileURL_;
    provider = bodyStreamProvider_;
  }
  std::string failure;
  if (!session) {
    failure = formatText(kLogFailedData, sessionDescription(session).c_str(), requestDescription(request).c_str());
  } else if (resumeData) {
    task = session->downloadTaskWithResumeData(*resumeData);
    if (!task) {
      failure = formatText(kLogFailedResumeData, sessionDescription(session).c_str(),
                           static_cast<unsigned long>(resumeData->size()));
    }
  } else if (destination && !isDataRequest) {
    task = session->downloadTaskWithRequest(*request);
    if (!task) failure = formatText(kLogFailedDownload, sessionDescription(session).c_str(), requestDescription(request).c_str());
  } else if (!needsUploadTask) {
    task = session->dataTaskWithRequest(*request);
    if (!task) failure = formatText(kLogFailedData, sessionDescription(session).c_str(), requestDescription(request).c_str());
  } else if (bodyFile) {
    task = session->uploadTaskWithRequest(*request, *bodyFile);
    if (!task) {
      failure = formatText(kLogFailedUploadFile, sessionDescription(session).c_str(), requestDescription(request).c_str(),
                           bodyFile->path().c_str());
    }
  } else if (provider) {
    // The session wants a stream object now, but the provider answers later on the callback queue.
    // The placeholder goes into a copy of the request, so request_ keeps no one-time stream that a
    // retry would send again. The provider is asked only once the task exists.
    auto stream = std::make_shared<ProvidedInputStream>();
    URLRequest streamed = *request;
    streamed.setHTTPBodyStream(stream);
    task = session->uploadTaskWithStreamedRequest(streamed);
    if (!task) {
      failure = formatText(kLogFailedUploadStream, sessionDescription(session).c_str(), requestDescription(request).c_str());
    } else {
      invokeOnCallbackQueueUnlessStopped([provider, stream] {
        provider([stream](std::shared_ptr<platform::InputStream> s) { stream->provide(std::move(s)); });
      });
    }
  } else {
    // An upload without any body is logged but still sent, with an empty one.
    if (!bodyData) logLine(formatText(kLogUploadNeedsBody, requestDescription(request).c_str()));
    task = session->uploadTaskWithRequest(*request, bodyData.value_or(Data{}));
    if (!task) {
      failure = formatText(kLogFailedUploadData, sessionDescription(session).c_str(), requestDescription(request).c_str(),
                           static_cast<unsigned long>(bodyData ? bodyData->size() : 0));
    }
  }
  if (!task) {
    logLine(failure);
    {
      std::lock_guard lock(mutex_);
      sessionTask_.reset();
    }
    failToBeginFetchWithError(startError(kHFSessionFetcherErrorTaskCreationFailed));
    return;
  }

  bool usingBackground = false;
  bool skipBackgroundTask = false;
  {
    std::lock_guard lock(mutex_);
    // From here response() and stopFetchReleasingCallbacks see the task, so it is recorded before
    // any notification goes out and before resume can cause delegate calls.
    sessionTask_ = task;
    // A download task writes to a file and an accumulate block takes the bytes itself, so neither
    // gets a buffer. In the remaining cases the buffer starts empty but present, ready for
    // didReceiveData.
    if (task->kind() != platform::URLSessionTask::Kind::Download && !accumulateDataBlock_) downloadedData_ = Data{};
    if (taskDescription_) task->setTaskDescription(*taskDescription_);
    if (!testBlock_) {
      // The process-wide test block applies only to a fetcher that has none of its own. The class
      // lock is taken inside mutex_, which is the order to follow wherever both are needed.
      std::lock_guard classLock(classStateMutex());
      testBlock_ = classState().globalTestBlock;
    }
    usingTestBlock_ = testBlock_ != nullptr;
    // The platform's tasks have no priority to set: taskPriority is kept for callers only.
    usingBackground = usingBackgroundSession_;
    skipBackgroundTask = skipBackgroundTask_;
  }

  // Asks the system for extra running time while the app is in the background. A background
  // session does not need it, because the system carries on its transfers without the process.
  if (auto application = fetcherUIApplication(); application && !skipBackgroundTask && !usingBackground) {
    std::weak_ptr<HFSessionFetcher> weak = self;
    // The expiration handler has to end the task by an identifier that exists only after
    // beginBackgroundTask returns, so both share this holder. The handler captures the fetcher and
    // the application weakly and keeps neither alive.
    auto identifierHolder = std::make_shared<std::atomic<platform::BackgroundTaskIdentifier>>(platform::kBackgroundTaskInvalid);
    std::weak_ptr<HFSessionFetcherApplication> weakApplication = application;
    const auto identifier = application->beginBackgroundTask(std::string(kBackgroundTaskName), [weak, identifierHolder,
                                                                                                weakApplication] {
      const auto expiring = identifierHolder->load();
      if (expiring == platform::kBackgroundTaskInvalid) return;
      if (auto fetcher = weak.lock()) {
        std::lock_guard lock(fetcher->mutex_);
        // The field is cleared only if it still names the expiring task. A later attempt may have
        // begun another one, which must stay recorded so that endBackgroundTask can end it.
        if (fetcher->backgroundTaskIdentifier_ == expiring) fetcher->backgroundTaskIdentifier_ = platform::kBackgroundTaskInvalid;
      }
      if (auto app = weakApplication.lock()) app->endBackgroundTask(expiring);
    });
    identifierHolder->store(identifier);
    std::lock_guard lock(mutex_);
    backgroundTaskIdentifier_ = identifier;
    backgroundTaskApplication_ = application;
  }

  {
    std::lock_guard lock(mutex_);
    // Set at the first task and kept through retries. The date is the start for the limit on total
    // retry time, and originURL_ is the origin against which redirects and 401 answers are judged.
    if (!initialRequestDate_) {
      initialRequestDate_ = wallNow();
      originURL_ = request ? request->URL() : std::nullopt;
    }
  }
  // An earlier attempt may still owe its stop notification. It is sent before the new start, so
  // observers see starts and stops in pairs.
  sendStopNotificationIfNeeded();
  // The session identifier is stored before the task runs, so a process that dies during the
  // transfer can find the session again at its next launch.
  addPersistedBackgroundSessionToDefaults();
  setStopNotificationNeeded(true);
  postNotificationOnMainThread(kHFSessionFetcherStartedNotification, {}, false);
  if (service) service->fetcherDidBeginFetching(self);
  bool simulate = false;
  {
    std::lock_guard lock(mutex_);
    simulate = usingTestBlock_;
  }
  if (simulate) {
    // With a test block the task is never resumed; the block's answer is played through the same
    // callbacks instead. The task still exists and may be resumed later if the block declines.
    simulateFetchForTestBlock();
  } else {
    task->resume();
  }
}

// Makes a session from the stored configuration, or from a new one: a background configuration
// when there is an identifier or one is wanted, and an ephemeral one otherwise. The identifier is
// created here when it is needed and missing.
void HFSessionFetcher::createSession() {
  auto self = shared_from_this();
  std::optional<platform::URLSessionConfiguration> configuration;
  ConfigurationBlock configurationBlock;
  std::shared_ptr<HFSessionFetcherServiceProtocol> service;
  std::shared_ptr<platform::DispatchQueue> delegateQueue;
  bool canShare = false;
  {
    std::lock_guard lock(mutex_);
    if (!configuration_) {
      if (sessionIdentifier_ || usingBackgroundSession_) {
        if (!sessionIdentifier_) (void)createSessionIdentifierWithMetadata(std::nullopt);
        {
          std::lock_guard classLock(classStateMutex());
          // Registered before the session exists, so fetcherWithSessionIdentifier finds this
          // fetcher and does not make a second one when the system reports events for the
          // identifier.
          sessionIdentifierMap()[*sessionIdentifier_] = self;
        }
        configuration_ = platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(*sessionIdentifier_);
        usingBackgroundSession_ = true;
        canShareSession_ = false;
      } else {
        configuration_ = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
      }
      // TLS 1.2 is the least the platform's transport negotiates, so nothing needs requiring here.
    }
    configuration_->setHTTPCookieStorage(cookieStorage_);
    configuration_->setServesLocalURLs(true);
    configuration = configuration_;
    configurationBlock = configurationBlock_;
    service = service_;
    delegateQueue = sessionDelegateQueue_;
    canShare = canShareSession_;
  }
  // Runs without mutex_ because it is the caller's code and gets this fetcher to work with. It may
  // even stop the fetch, which is why beginFetchMayDelay looks at userStoppedFetching_ again after
  // this method returns.
  if (configurationBlock) configurationBlock(self, *configuration);
  std::shared_ptr<platform::URLSessionDelegate> delegate;
  // A shared session must report to the service's delegate, which serves many fetchers. A session
  // with this fetcher as its delegate belongs to it, so only that one is marked for invalidation
  // on stop.
  if (service && canShare) delegate = service->sessionDelegate();
  const bool ownDelegate = !delegate;
  if (!delegate) delegate = self;
  auto session = platform::URLSession::sessionWithConfiguration(*configuration, delegate, delegateQueue);
  {
    std::lock_guard lock(mutex_);
    session_ = session;
    if (ownDelegate) shouldInvalidateSession_ = true;
  }
  if (service) service->fetcherDidCreateSession(self);
}

// Common exit for failures before or outside a running task. The deadline is cancelled first so
// that it cannot report a second error. The callbacks are delivered and released, then the service
// is told, and the authorizer is dropped last. Passing no error gives the general download
// failure.
void HFSessionFetcher::failToBeginFetchWithError(std::optional<Error> error) {
  std::shared_ptr<HFSessionFetcherServiceProtocol> service;
  {
    std::lock_guard lock(mutex_);
    isStopped_ = true;
    service = service_;
    if (deadlineTimer_) deadlineTimer_->cancel();
    deadlineTimer_.reset();
  }
  if (!error) error = Error(kHFSessionFetcherErrorDomain, kHFSessionFetcherErrorDownloadFailed);
  invokeFetchCallbacksOnCallbackQueue(std::nullopt, error, true, true);
  if (service) service->fetcherDidStop(shared_from_this());
  std::lock_guard lock(mutex_);
  authorizer_.reset();
}

// ---- authorisation and decorators ----

void HFSessionFetcher::authorizeRequest() {
  auto self = shared_from_this();
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  std::optional<URLRequest> request;
  {
    std::lock_guard lock(mutex_);
    authorizer = authorizer_;
    request = request_;
  }
  // If the authorizer or the request has gone since the caller looked, the start goes on unsigned
  // and does not stall here.
  if (!authorizer || !request) {
    beginFetchMayDelay(false, false, true);
    return;
  }
  // A fresh object per signing: the authoriser knows this attempt by it, and nothing else matches it.
  auto handed = std::make_shared<URLRequest>(*request);
  {
    std::lock_guard lock(mutex_);
    authorizationRequest_ = handed;
  }
  std::weak_ptr<HFFetcherAuthorizationProtocol> weakAuth = authorizer;
  // The completion holds the fetcher strongly, so it stays alive while it waits for its signature,
  // but the authorizer only weakly. A return value of false means that no signing was begun and
  // the completion is not relied on, so the start continues directly.
  const bool signing = authorizer->authorizeRequest(handed, self, [self, weakAuth](URLRequest signedRequest, std::optional<Error> error) {
    self->authorizerRequestFinishedWithError(weakAuth.lock(), signedRequest, error);
  });
  if (!signing) beginFetchMayDelay(false, false, true);
}

void HFSessionFetcher::authorizerRequestFinishedWithError(const std::shared_ptr<HFFetcherAuthorizationProtocol>&,
                                                          const URLRequest& request, const std::optional<Error>& error) {
  {
    std::lock_guard lock(mutex_);
    // A fetch stopped while it waited for its signature stays stopped.
    if (isStopped_) return;
  }
  // A signing error ends the fetch. Otherwise the signed request replaces request_, and the start
  // resumes with delay and signing switched off, which keeps it from signing a second time.
  if (error) {
    failToBeginFetchWithError(error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    request_ = request;
  }
  beginFetchMayDelay(false, false, true);
}

// Calls the decorators one after another. Each may answer later, replace the request or fail the
// fetch, and only its answer starts the next one. Once the index has passed the end, the start
// resumes with all three steps switched off. The list travels by value, so a change to the
// service's decorators midway does not disturb the chain.
void HFSessionFetcher::applyDecoratorsAtRequestWillStart(std::vector<std::shared_ptr<FetcherDecorator>> decorators,
                                                         std::size_t index) {
  if (index >= decorators.size()) {
    beginFetchMayDelay(false, false, false);
    return;
  }
  auto decorator = decorators[index];
  // Captured weakly, so a decorator that keeps its completion for long does not keep the fetcher
  // alive. If the fetcher has gone, the chain simply ends.
  std::weak_ptr<HFSessionFetcher> weak = weak_from_this();
  decorator->fetcherWillStart(shared_from_this(), [weak, decorators, index](std::optional<URLRequest> request,
                                                                           std::optional<Error> error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->isStopped_) return;
    }
    if (error) {
      self->failToBeginFetchWithError(error);
      return;
    }
    // An empty answer means that the decorator leaves the request as it is.
    if (request) {
      std::lock_guard lock(self->mutex_);
      self->request_ = request;
    }
    self->applyDecoratorsAtRequestWillStart(decorators, index + 1);
  });
}

// The counterpart at the end of a fetch: each decorator is shown the result and must call back
// before the next one runs. Data and error are passed on unchanged, so a decorator can delay the
// delivery but not alter it through this call. After the last one the callbacks are delivered with
// decorating switched off, which ends the recursion.
void HFSessionFetcher::applyDecoratorsAtRequestDidFinish(std::vector<std::shared_ptr<FetcherDecorator>> decorators,
                                                         std::optional<Data> data, std::optional<Error> error,
                                                         std::size_t index, bool shouldReleaseCallbacks) {
  if (index >= decorators.size()) {
    invokeFetchCallbacksOnCallbackQueue(std::move(data), std::move(error), false, shouldReleaseCallbacks);
    return;
  }
  std::weak_ptr<HFSessionFetcher> weak = weak_from_this();
  decorators[index]->fetcherDidFinish(shared_from_this(), data, error,
                                      [weak, decorators, data, error, index, shouldReleaseCallbacks] {
                                        if (auto self = weak.lock()) {
                                          self->applyDecoratorsAtRequestDidFinish(decorators, data, error, index + 1,
                                                                                  shouldReleaseCallbacks);
                                        }
                                      });
}

// ---- callback delivery and notifications ----

void HFSessionFetcher::invokeOnCallbackQueue(const std::shared_ptr<platform::DispatchQueue>& queue, bool afterUserStopped,
                                             std::function<void()> block) {
  // The queue is null once releaseCallbacks has run, and work arriving after that is dropped.
  if (!queue) return;
  auto self = shared_from_this();
  auto group = callbackGroup_;
  // The group is entered before the block is queued and left after it has run or been skipped.
  // waitForCompletionWithTimeout waits on this group, so each enter needs its leave on every path.
  group->enter();
  queue->async([self, group, afterUserStopped, block = std::move(block)] {
    bool run = true;
    // Whether the fetch was stopped is tested when the block runs, not when it is queued, so a
    // stop also silences callbacks that are already waiting. Work that has to answer the session
    // passes true and runs regardless.
    if (!afterUserStopped) {
      const auto service = self->service();
      const auto stoppedAll = service ? service->stoppedAllFetchersDate() : std::nullopt;
      std::lock_guard lock(self->mutex_);
      if (self->userStoppedFetching_) run = false;
      // The service can stop all fetches at a moment in time. A fetch begun at or before it is
      // silenced and a later one is not: with a stop at 100.0, a begin at 100.0 is dropped and one
      // at 100.5 runs. A fetch with no begin date is dropped as well.
      if (stoppedAll && (!self->initialBeginFetchDate_ || *self->initialBeginFetchDate_ <= *stoppedAll)) run = false;
    }
    if (run) block();
    group->leave();
  });
}

void HFSessionFetcher::invokeOnCallbackQueueUnlessStopped(std::function<void()> block) {
  invokeOnCallbackQueueAfterUserStopped(false, std::move(block));
}

void HFSessionFetcher::invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, std::function<void()> block) {
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    queue = callbackQueue_;
  }
  invokeOnCallbackQueue(queue, afterUserStopped, std::move(block));
}

void HFSessionFetcher::postNotificationOnMainThread(std::string_view name, Dictionary userInfo, bool requireAsync) {
  auto self = shared_from_this();
  auto post = [self, name = std::string(name), userInfo = std::move(userInfo)] {
    platform::NotificationCenter::defaultCenter().post(name, std::static_pointer_cast<void>(self), userInfo);
  };
  // On the main thread the notification is posted at once, which keeps its order with the
  // surrounding code. From other threads, or when the caller demands it, it is queued. The fetcher
  // is held until the post is done, as it is the notification's sender.
  if (platform::isMainThread() && !requireAsync) {
    post();
  } else {
    platform::DispatchQueue::main()->async(std::move(post));
  }
}

void HFSessionFetcher::sendStopNotificationIfNeeded() {
  bool send = false;
  {
    std::lock_guard lock(mutex_);
    // The flag is read and cleared in one locked step, so two threads stopping the same fetch post
    // one notification between them.
    send = stopNotificationNeeded_;
    stopNotificationNeeded_ = false;
  }
  if (send) postNotificationOnMainThread(kHFSessionFetcherStoppedNotification, {}, false);
}

void HFSessionFetcher::setStopNotificationNeeded(bool needed) {
  std::lock_guard lock(mutex_);
  stopNotificationNeeded_ = needed;
}

// Delivers the result, after the service's decorators if mayDecorate is set and there are any. In
// that case the last step of applyDecoratorsAtRequestDidFinish calls this method again with
// mayDecorate false.
void HFSessionFetcher::invokeFetchCallbacksOnCallbackQueue(std::optional<Data> data, std::optional<Error> error,
                                                           bool mayDecorate, bool shouldReleaseCallbacks) {
  if (mayDecorate) {
    if (auto service = this->service()) {
      if (auto decorators = service->decorators(); decorators && !decorators->empty()) {
        applyDecoratorsAtRequestDidFinish(std::move(*decorators), std::move(data), std::move(error), 0,
                                          shouldReleaseCallbacks);
        return;
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (completionHandler_) {
      auto handler = completionHandler_;
      auto self = shared_from_this();
      // The handler is copied into the queued block, so the releaseCallbacks below can clear the
      // member at once without losing the delivery. The notification follows the handler on the
      // same queue and carries the redacted error.
      invokeOnCallbackQueue(callbackQueue_, false, [self, handler, data, error] {
        handler(data, error);
        Dictionary info;
        if (data) info.set(kHFSessionFetcherCompletionDataKey, Value(*data));
        if (error) info.set(kHFSessionFetcherCompletionErrorKey, Value(redactedError(*error)));
        self->postNotificationOnMainThread(kHFSessionFetcherCompletionInvokedNotification, std::move(info), false);
      });
    }
  }
  if (shouldReleaseCallbacks) releaseCallbacks();
}

// Drops the callbacks together with whatever they captured. Callers often capture the fetcher in
// them, and this breaks that cycle. It also empties callbackQueue_, after which nothing more is
// queued for this fetch. The completion handler being empty is one of the signs
// waitForCompletionWithTimeout looks for.
void HFSessionFetcher::releaseCallbacks() {
  std::shared_ptr<platform::DispatchQueue> oldQueue;
  CompletionHandler oldHandler;
  {
    std::lock_guard lock(mutex_);
    oldQueue = std::move(callbackQueue_);
    callbackQueue_.reset();
    oldHandler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    configurationBlock_ = nullptr;
    didReceiveResponseBlock_ = nullptr;
    challengeBlock_ = nullptr;
    willRedirectBlock_ = nullptr;
    sendProgressBlock_ = nullptr;
    receivedProgressBlock_ = nullptr;
    downloadProgressBlock_ = nullptr;
    accumulateDataBlock_ = nullptr;
    retryBlock_ = nullptr;
    resumeDataBlock_ = nullptr;
    testBlock_ = nullptr;
  }
  // The old queue and handler go here, outside the lock.
}

// ---- stopping ----

void HFSessionFetcher::stopFetching() {
  {
    // The flag is set before the task is cancelled, so callbacks caused by the cancellation
    // already find it and stay silent.
    std::lock_guard lock(mutex_);
    userStoppedFetching_ = true;
    if (deadlineTimer_) deadlineTimer_->cancel();
    deadlineTimer_.reset();
  }
  stopFetchReleasingCallbacks(true);
}

// Ends the current attempt. With false, as after completion or before a retry, the callbacks and
// the authorizer survive for further use. It may run after the task has completed, in which case
// there is nothing to cancel and the session is let go directly.
void HFSessionFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) {
  auto self = shared_from_this();
  removePersistedBackgroundSessionFromDefaults();
  destroyRetryTimer();
  std::shared_ptr<HFSessionFetcherServiceProtocol> service;
  std::shared_ptr<URLRequest> authorizationRequest;
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  std::shared_ptr<platform::URLSession> toInvalidate;
  bool cancelled = false;
  bool awaitingInvalidation = false;
  {
    std::lock_guard lock(mutex_);
    isStopped_ = true;
    service = service_;
    // The object the authoriser may still hold for this fetch; without one, a copy that matches nothing.
    authorizationRequest = authorizationRequest_;
    // Copying the request gives stopAuthorizationForRequest an argument even when no signing was
    // ever begun.
    if (!authorizationRequest && request_) authorizationRequest = std::make_shared<URLRequest>(*request_);
    authorizer = authorizer_;
    if (sessionTask_) {
      // The task is moved out first, so a completion arriving after the stop is no longer taken
      // for the current task's.
      auto task = std::move(sessionTask_);
      sessionTask_.reset();
      if (!usingTestBlock_) {
        // response() reads from the task while there is one. Its last response is saved here, or
        // the status would be lost together with the task.
        if (auto response = task->response()) response_ = response;
      }
      if (task->state() != platform::URLSessionTaskState::Completed) {
        auto download = std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(task);
        // A download with a resume block is cancelled in the way that yields resume data. The
        // block is taken out of its member so that finishWithError does not call it a second time,
        // and the group is held until the data has arrived, so a waiting caller does not return
        // too early.
        if (resumeDataBlock_ && download) {
          auto block = std::move(resumeDataBlock_);
          resumeDataBlock_ = nullptr;
          auto group = callbackGroup_;
          group->enter();
          download->cancelByProducingResumeData([self, block, group](std::optional<Data> resumeData) {
            if (resumeData) self->invokeOnCallbackQueueAfterUserStopped(true, [block, resumeData] { block(*resumeData); });
            group->leave();
          });
        } else {
          task->cancel();
        }
        cancelled = true;
      }
    }
    // While the system waits for this session's events to be handled, the session stays.
    const bool systemWaits = sessionIdentifier_ && systemCompletionHandlerForSessionIdentifier(*sessionIdentifier_);
    // A cancelled task still has its completion to report, so its session is parked and
    // didCompleteWithError invalidates it. With nothing cancelled it can be invalidated right
    // after the lock is released.
    if (shouldInvalidateSession_ && session_ && !systemWaits) {
      shouldInvalidateSession_ = false;
      auto session = std::move(session_);
      session_.reset();
      if (cancelled) {
        sessionNeedingInvalidation_ = std::move(session);
        awaitingInvalidation = true;
      } else {
        toInvalidate = std::move(session);
      }
    }
  }
  if (toInvalidate) toInvalidate->finishTasksAndInvalidate();
  // With a cancelled task the stop notification waits for its completion, which reaches
  // finishWithError or is followed by the next begin; both send it if it is still owed.
  if (!awaitingInvalidation) sendStopNotificationIfNeeded();
  if (authorizer && authorizationRequest) authorizer->stopAuthorizationForRequest(authorizationRequest);
  if (shouldReleaseCallbacks) {
    releaseCallbacks();
    std::lock_guard lock(mutex_);
    authorizer_.reset();
  }
  if (service) service->fetcherDidStop(self);
  endBackgroundTask();
}

// Both the identifier and the application are taken out under the lock, so the task is ended once
// even when a stop and a retry come together. The call into the application happens outside the
// lock.
void HFSessionFetcher::endBackgroundTask() {
  platform::BackgroundTaskIdentifier identifier = platform::kBackgroundTaskInvalid;
  std::shared_ptr<HFSessionFetcherApplication> application;
  {
    std::lock_guard lock(mutex_);
    identifier = std::exchange(backgroundTaskIdentifier_, platform::kBackgroundTaskInvalid);
    application = std::move(backgroundTaskApplication_);
    backgroundTaskApplication_.reset();
  }
  // Ended through the application that began it.
  if (identifier != platform::kBackgroundTaskInvalid && application) application->endBackgroundTask(identifier);
}

// Blocks until the task has completed, the completion handler has been released and all queued
// callbacks have run, or until the timeout, in which case it returns false. It does not stop the
// fetch on a timeout.
bool HFSessionFetcher::waitForCompletionWithTimeout(double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  const bool onMain = platform::isMainThread();
  auto pending = [&] {
    {
      std::lock_guard lock(mutex_);
      if (sessionTask_ && sessionTask_->state() != platform::URLSessionTaskState::Completed) return true;
      if (completionHandler_) return true;
    }
    // On the main thread the group is only polled, since the callbacks it waits for may need that
    // very thread. Elsewhere it is waited on for a tenth of a second at a time.
    return !callbackGroup_->wait(onMain ? 0.0 : kGroupDrainSeconds);
  };
  bool runsLoop = false;
  {
    std::lock_guard lock(mutex_);
    // Callbacks that go to the main queue can run only if a caller on the main thread keeps its
    // run loop turning. If they go to another queue, sleeping is enough.
    runsLoop = onMain && (!callbackQueue_ || callbackQueue_ == platform::DispatchQueue::main());
  }
  while (pending()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (runsLoop) {
      platform::RunLoop::main().runUntil([] { return false; }, kWaitStepSeconds);
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(kWaitStepSeconds));
    }
  }
  return true;
}

bool HFSessionFetcher::isFetching() const {
  std::lock_guard lock(mutex_);
  // Stays true while a retry timer is pending, as the wait does not set isStopped_. The setters
  // that refuse changes during a fetch test the same condition.
  return initialBeginFetchDate_.has_value() && !isStopped_;
}

bool HFSessionFetcher::userStoppedFetching() const {
  std::lock_guard lock(mutex_);
  return userStoppedFetching_;
}

// ---- session callbacks ----

void HFSessionFetcher::recordTask(const TaskPtr& task) {
  std::lock_guard lock(mutex_);
  // Only a fetcher that has no task yet (rejoining its session) takes the one the session names.
  if (!task || isStopped_ || userStoppedFetching_ || sessionTask_) return;
  // For a rejoined background session the first delegate call may be what supplies both the task
  // and the request; this happens when it arrives before the task list does.
  sessionTask_ = task;
  if (!request_) request_ = task->originalRequest();
}

void HFSessionFetcher::noteRedirectTargetLocked(const std::optional<URL>& target, const std::optional<URL>& currentURL) {
  // A fetch that rejoined a background session knows no first request: the hop's own origin stands in.
  const auto& origin = originURL_ ? originURL_ : currentURL;
  // Once set, the mark also holds for later hops and attempts: a chain that goes from A to B and
  // back to A still counts as having left, so its requests are not signed again and a 401 does not
  // lead to a refresh.
  if (!HFIsSameOrigin(origin, target)) redirectedToOtherOrigin_ = true;
}

URLRequest HFSessionFetcher::redirectRequestLocked(const URLRequest& proposed, const std::optional<URL>& followURL,
                                                  bool leavesOrigin) const {
  // Starts from the fetcher's own request and not from the proposal, so that fields and settings
  // the proposal lacks are carried over to the next hop. The caller must hold mutex_.
  URLRequest followed = request_.value_or(proposed);
  followed.setURL(followURL);
  // Fields the URL-loading layer took out stay out: a credential of this origin (it removes them when
  // the redirect leaves the origin) and what described a body it dropped.
  const bool methodChanged = followed.HTTPMethod() != proposed.HTTPMethod();
  std::vector<std::string> dropped;
  for (const auto& [name, value] : followed.allHTTPHeaderFields().fields()) {
    if (proposed.valueForHTTPHeaderField(name)) continue;
    if (followed.isCredentialHeaderField(name) || (methodChanged && (platform::equalsIgnoringCase(name, kContentTypeHeader) ||
                                                                     platform::equalsIgnoringCase(name, kContentLengthHeader)))) {
      dropped.push_back(name);
    }
  }
  // Removal waits until the walk over the header fields is finished, because changing the set
  // during the walk would disturb it. After that the proposal's fields are laid over what is left,
  // so where both have a field the proposal's value wins.
  for (const auto& name : dropped) removeHeader(followed, name);
  for (const auto& [name, value] : proposed.allHTTPHeaderFields().fields()) followed.setValue(value, name);
  // Whatever the layer proposes, no credential of this origin is sent to another one.
  if (leavesOrigin) {
    for (const auto& name : credentialFieldsOf(followed)) removeHeader(followed, name);
  }
  // The method and the body are the layer's: a 303 (or a 301/302 after a POST) is followed as a GET
  // without the body that was meant for the first server.
  followed.setHTTPMethod(proposed.HTTPMethod());
  if (proposed.HTTPBodyStream()) {
    followed.setHTTPBodyStream(proposed.HTTPBodyStream());
  } else if (proposed.HTTPBodyFile()) {
    followed.setHTTPBodyFile(proposed.HTTPBodyFile());
  } else {
    // Only one of the three body forms is taken, with a stream ahead of a file and a file ahead of
    // data. If the proposal has none, this clears the body that was copied from request_.
    followed.setHTTPBody(proposed.HTTPBody());
  }
  return followed;
}

void HFSessionFetcher::followRedirectLocked(const std::optional<URLRequest>& followed,
                                            const std::optional<URL>& currentURL) {
  if (followed && request_ && followed->HTTPMethod() != request_->HTTPMethod()) {
    // A redirect that changed the method dropped the body; later attempts (retries) go without it
    // too, instead of turning the follow-up back into a POST to the new server.
    bodyData_.reset();
    bodyFileURL_.reset();
    bodyStreamProvider_ = nullptr;
    useUploadTask_ = false;
  }
  // An empty answer, by which a redirect block refuses the hop, also empties request_. The
  // cross-origin mark is looked at only when the redirect is followed.
  request_ = followed;
  if (followed) noteRedirectTargetLocked(followed->URL(), currentURL);
}

std::optional<URL> HFSessionFetcher::redirectURLWithOriginalRequestURL(const std::optional<URL>& originalURL,
                                                                       const std::optional<URL>& redirectURL) {
  if (!originalURL || !redirectURL) return redirectURL ? redirectURL : originalURL;
  std::string scheme = originalURL->scheme().empty() ? std::string(kHTTPS) : originalURL->scheme();
  const std::string& redirectScheme = redirectURL->scheme();
  if (platform::equalsIgnoringCase(scheme, kHTTP) && platform::equalsIgnoringCase(redirectScheme, kHTTPS)) {
    scheme = redirectScheme;
  }
  if (platform::equalsIgnoringCase(redirectScheme, scheme)) return redirectURL;
  platform::URLComponents components(*redirectURL);
  components.setScheme(scheme);
  return components.url();
}

void HFSessionFetcher::willPerformHTTPRedirection(const SessionPtr&, const TaskPtr& task,
                                                  const platform::HTTPURLResponse& redirectResponse, URLRequest newRequest,
                                                  std::function<void(std::optional<URLRequest>)> completionHandler) {
  // Handles a redirect in three steps: refuse it if the fetch was stopped or the target is not
  // http(s), build the request for the next hop, then follow it directly or let the redirect block
  // decide. Every path has to call completionHandler, since the task waits for its answer.
  recordTask(task);
  WillRedirectBlock block;
  URLRequest redirectRequest;
  {
    std::lock_guard lock(mutex_);
    if (userStoppedFetching_) {
      completionHandler(std::nullopt);
      return;
    }
    const auto& target = newRequest.URL();
    // Only http(s) targets are followed: a server may not point the fetch at local files or data.
    if (!target || !(platform::equalsIgnoringCase(target->scheme(), kHTTP) ||
                     platform::equalsIgnoringCase(target->scheme(), kHTTPS))) {
      // The refused URL is kept because the task then completes without an error; substitutedError
      // turns it into an unsupported URL error. Without a target, the address of the redirecting
      // response is reported.
      refusedRedirectURL_ = target ? target : std::optional<URL>(redirectResponse.URL());
      completionHandler(std::nullopt);
      return;
    }
    const auto currentURL = redirectResponse.URL();
    const auto followURL = redirectURLWithOriginalRequestURL(currentURL, target);
    redirectRequest = redirectRequestLocked(newRequest, followURL, !HFIsSameOrigin(currentURL, followURL));
    response_ = redirectResponse;
    block = willRedirectBlock_;
    if (!block) followRedirectLocked(redirectRequest, currentURL);
  }
  if (!block) {
    completionHandler(redirectRequest);
    return;
  }
  auto self = shared_from_this();
  // Queued to run even after a user stop, because the task waits for the answer. request_ and the
  // cross-origin mark are updated from what the block decided, not from what was proposed, before
  // the task is told to go on.
  invokeOnCallbackQueueAfterUserStopped(true, [self, block, redirectResponse, redirectRequest, completionHandler] {
    block(redirectResponse, redirectRequest, [self, completionHandler, redirectResponse](std::optional<URLRequest> answer) {
      {
        std::lock_guard lock(self->mutex_);
        self->followRedirectLocked(answer, redirectResponse.URL());
      }
      completionHandler(answer);
    });
  });
}

void HFSessionFetcher::didReceiveResponse(const SessionPtr&, const DataTaskPtr& task,
                                          const platform::HTTPURLResponse& response,
                                          std::function<void(platform::URLSessionResponseDisposition)> completionHandler) {
  recordTask(task);
  auto self = shared_from_this();
  {
    std::lock_guard lock(mutex_);
    // A response that announces too many bytes is cancelled before its body is read: with a
    // maximum of 1000, an announced 1001 sets the flag. Since a response need not state its
    // length, didReceiveData counts the bytes as well.
    if (maximumBodySize_ && response.expectedContentLength() > *maximumBodySize_) bodyLimitExceeded_ = true;
  }
  // The answer to the session passes through this wrapper whether the client's block gives it or
  // the default does. A body limit that was hit turns any answer into a cancel.
  auto wrapped = [self, completionHandler](platform::URLSessionResponseDisposition disposition) {
    AccumulateDataBlock accumulate;
    bool hadBytes = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->bodyLimitExceeded_) disposition = platform::URLSessionResponseDisposition::Cancel;
      hadBytes = self->downloadedLength_ > 0;
      // A task can deliver more than one response, and a new one replaces the bytes of the one
      // before. The buffer is therefore emptied, and an accumulate block that has already had
      // bytes is called with nothing, the sign to throw them away.
      if (self->downloadedData_) self->downloadedData_->clear();
      self->downloadedLength_ = 0;
      accumulate = self->accumulateDataBlock_;
    }
    if (hadBytes && disposition != platform::URLSessionResponseDisposition::Cancel && accumulate) {
      self->invokeOnCallbackQueueUnlessStopped([accumulate] { accumulate(std::nullopt); });
    }
    completionHandler(disposition);
  };
  DidReceiveResponseBlock block;
  {
    std::lock_guard lock(mutex_);
    block = didReceiveResponseBlock_;
  }
  if (block) {
    invokeOnCallbackQueueAfterUserStopped(true, [block, response, wrapped] { block(response, wrapped); });
  } else {
    wrapped(platform::URLSessionResponseDisposition::Allow);
  }
}

void HFSessionFetcher::didReceiveChallenge(const SessionPtr&, const TaskPtr& task,
                                           const platform::URLAuthenticationChallenge& challenge,
                                           ChallengeHandler completionHandler) {
  recordTask(task);
  ChallengeBlock block;
  {
    std::lock_guard lock(mutex_);
    block = challengeBlock_;
  }
  if (block) {
    auto self = shared_from_this();
    // Runs even when the fetch was stopped, so the challenge does not stay unanswered. The
    // client's block then has the whole decision, and respondToChallenge is not used.
    invokeOnCallbackQueueAfterUserStopped(true, [self, block, challenge, completionHandler] {
      block(self, challenge, completionHandler);
    });
    return;
  }
  respondToChallenge(challenge, std::move(completionHandler));
}

void HFSessionFetcher::respondToChallenge(const platform::URLAuthenticationChallenge& challenge, ChallengeHandler handler) {
  using Disposition = platform::URLSessionAuthChallengeDisposition;
  std::optional<platform::URLCredential> credential;
  std::optional<URLRequest> request;
  {
    std::lock_guard lock(mutex_);
    // Counts of 0, 1 and 2 still get an answer; from the third failure on the challenge is
    // cancelled, so credentials the server rejects are not offered without end.
    if (challenge.previousFailureCount > 2) {
      handler(Disposition::CancelAuthenticationChallenge, std::nullopt);
      return;
    }
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod == platform::NSURLAuthenticationMethodServerTrust) {
      if (!space.serverTrust) {
        handler(Disposition::PerformDefaultHandling, std::nullopt);
        return;
      }
      // With this option a server's certificate is accepted without being evaluated, for every
      // host this fetcher talks to.
      if (allowInvalidServerCertificates_) {
        handler(Disposition::UseCredential, platform::URLCredential::credentialForTrust(space.serverTrust));
        return;
      }
      // Filling this optional marks the case that needs a trust evaluation. The evaluation starts
      // below, after the lock has been released.
      request = request_.value_or(URLRequest());
    } else {
      // The platform names proxies' protection spaces by their protocol.
      const bool isProxy = space.protocol.ends_with("-proxy");
      // A proxy uses its own credential when one is set and falls back to the general one
      // otherwise.
      credential = (isProxy && proxyCredential_) ? proxyCredential_ : credential_;
    }
  }
  if (request) {
    auto self = shared_from_this();
    auto trust = challenge.protectionSpace.serverTrust;
    evaluateServerTrust(trust, *request, [self, trust, handler](bool trusted) {
      if (trusted) {
        handler(Disposition::UseCredential, platform::URLCredential::credentialForTrust(trust));
        return;
      }
      {
        std::lock_guard lock(self->mutex_);
        // Cancelling the challenge makes the task end with a plain "cancelled" error. The real
        // reason is stored first, so that substitutedError can put it in its place, together with
        // the trust object for the caller to inspect.
        const auto url = self->request_ ? self->request_->URL() : std::nullopt;
        auto error = platform::makeURLError(
            trust->failureCode() ? trust->failureCode() : platform::NSURLErrorServerCertificateUntrusted, url);
        error.userInfo.set(platform::NSURLErrorFailingURLPeerTrustErrorKey, Value(trust));
        self->trustRefusal_ = std::move(error);
      }
      handler(Disposition::CancelAuthenticationChallenge, std::nullopt);
    });
    return;
  }
  if (credential) {
    handler(Disposition::UseCredential, credential);
  } else {
    handler(Disposition::PerformDefaultHandling, std::nullopt);
  }
}

void HFSessionFetcher::evaluateServerTrust(const std::shared_ptr<platform::ServerTrust>& trust, const URLRequest&,
                                           std::function<void(bool)> completionHandler) {
  // Evaluation can block, for instance on network lookups, so it runs on a global queue and not on
  // the delegate's. The process-wide lock lets one evaluation run at a time and is released before
  // the answer is given.
  platform::DispatchQueue::global(platform::QueuePriority::Default)->async([trust, completionHandler] {
    bool trusted = false;
    {
      std::lock_guard lock(processWideFetcherLock());
      const auto result = trust->evaluate();
      // Proceed means an explicit decision to trust, and Unspecified means that the chain is valid
      // without one. Both count as trusted, and every other result as refused.
      trusted = result == platform::SecTrustResultType::Proceed || result == platform::SecTrustResultType::Unspecified;
    }
    completionHandler(trusted);
  });
}

void HFSessionFetcher::needNewBodyStream(const SessionPtr&, const TaskPtr& task,
                                         std::function<void(std::shared_ptr<platform::InputStream>)> completionHandler) {
  recordTask(task);
  BodyStreamProvider provider;
  {
    std::lock_guard lock(mutex_);
    provider = bodyStreamProvider_;
  }
  // A stream can be read only once, so sending the body again needs a fresh one from the provider.
  // Without a provider the session is told that there is none.
  if (!provider) {
    completionHandler(nullptr);
    return;
  }
  invokeOnCallbackQueueUnlessStopped([provider, completionHandler] { provider(completionHandler); });
}

void HFSessionFetcher::didSendBodyData(const SessionPtr&, const TaskPtr& task, std::int64_t bytesSent,
                                       std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
  recordTask(task);
  bool hasBlock = false;
  {
    std::lock_guard lock(mutex_);
    hasBlock = sendProgressBlock_ != nullptr;
  }
  if (!hasBlock) return;
  auto self = shared_from_this();
  // The block is looked up again at delivery time, so one that was replaced or released after this
  // call was queued is not called.
  invokeOnCallbackQueueUnlessStopped([self, bytesSent, totalBytesSent, totalBytesExpectedToSend] {
    SendProgressBlock block;
    {
      std::lock_guard lock(self->mutex_);
      block = self->sendProgressBlock_;
    }
    if (block) block(bytesSent, totalBytesSent, totalBytesExpectedToSend);
  });
}

// Marks the attempt as over the limit, frees the bytes held so far and cancels the task. The flag
// is set before the cancel because substitutedError uses it to turn the resulting "cancelled"
// error into the size error, and shouldRetryNowForStatus uses it to rule out a retry.
void HFSessionFetcher::exceedBodyLimit() {
  std::shared_ptr<platform::URLSessionTask> task;
  {
    std::lock_guard lock(mutex_);
    bodyLimitExceeded_ = true;
    if (downloadedData_) {
      downloadedData_->clear();
      downloadedData_->shrink_to_fit();
    }
    task = sessionTask_;
  }
  if (task) task->cancel();
}

void HFSessionFetcher::didReceiveData(const SessionPtr&, const DataTaskPtr& task, const Data& data) {
  if (data.empty()) return;
  recordTask(task);
  bool exceeded = false;
  {
    std::lock_guard lock(mutex_);
    // Data already on its way when the limit was hit is ignored, or it would fill the buffer that
    // was just emptied.
    if (bodyLimitExceeded_) return;
    if (accumulateDataBlock_) {
      downloadedLength_ += static_cast<std::int64_t>(data.size());
      exceeded = maximumBodySize_ && downloadedLength_ > *maximumBodySize_;
      if (!exceeded) {
        auto block = accumulateDataBlock_;
        // Queued while the lock is held, so the pieces reach the block in the order in which they
        // arrived. The piece that crosses the limit is not handed over.
        invokeOnCallbackQueueUnlessStopped([block, data] { block(data); });
      }
    } else if (!userStoppedFetching_) {
      if (!downloadedData_) downloadedData_ = Data{};
      downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
      downloadedLength_ = static_cast<std::int64_t>(downloadedData_->size());
      exceeded = maximumBodySize_ && downloadedLength_ > *maximumBodySize_;
      if (!exceeded && receivedProgressBlock_) {
        auto block = receivedProgressBlock_;
        auto self = shared_from_this();
        const auto length = static_cast<std::int64_t>(data.size());
        // The block gets the size of this piece and the total at the time it runs. That total may
        // already include later pieces if the callback queue is behind.
        invokeOnCallbackQueueUnlessStopped([self, block, length] { block(length, self->downloadedLength()); });
      }
    }
  }
  // Called after the lock is released, because cancelling may lead straight into other delegate
  // work. With a maximum of 1000, a total of exactly 1000 still passes and 1001 does not.
  if (exceeded) exceedBodyLimit();
}

void HFSessionFetcher::didWriteData(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t bytesWritten,
                                    std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  recordTask(task);
  DownloadProgressBlock block;
  bool exceeded = false;
  {
    std::lock_guard lock(mutex_);
    exceeded = maximumBodySize_ && totalBytesWritten > *maximumBodySize_;
    block = downloadProgressBlock_;
  }
  if (exceeded) {
    exceedBodyLimit();
    return;
  }
  if (!block) return;
  // More written than expected shows that the announced size was wrong, so it is reported as
  // unknown and a progress display does not go past the end.
  if (totalBytesExpectedToWrite < totalBytesWritten && totalBytesExpectedToWrite != platform::NSURLSessionTransferSizeUnknown) {
    totalBytesExpectedToWrite = platform::NSURLSessionTransferSizeUnknown;
  }
  invokeOnCallbackQueueUnlessStopped([block, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite] {
    block(bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
  });
}

void HFSessionFetcher::didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr& task, std::int64_t, std::int64_t) {
  recordTask(task);
}

// The file at location is temporary and lasts only for the duration of this call, so it must be
// moved or read here. A failed move is stored in downloadFinishedError_, which
// didCompleteWithError then reports in place of a success.
void HFSessionFetcher::didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr& task, const URL& location) {
  recordTask(task);
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(location.path(), ec));
  std::optional<URL> destination;
  {
    std::lock_guard lock(mutex_);
    downloadedLength_ = ec ? 0 : size;
    destination = destinationFileURL_;
  }
  // An older file at the destination goes before the status is looked at, so after a failed
  // download no earlier content can be mistaken for the new one.
  if (destination) std::filesystem::remove(destination->path(), ec);
  const int status = statusCode();
  if (status >= 200 && status <= 399) {
    if (!destination) return;
    const std::filesystem::path target(destination->path());
    std::optional<Error> failure;
    // The destination's folders are created as needed. The rename is tried first, as it neither
    // copies the data nor leaves a half-written file in view.
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      failure = fileError(kFileWriteUnknownError, target.parent_path().string(), ec.message());
    } else {
      std::filesystem::rename(location.path(), target, ec);
      if (ec) {
        // Another file system: copy instead.
        std::error_code copyError;
        std::filesystem::copy_file(location.path(), target, std::filesystem::copy_options::overwrite_existing, copyError);
        if (copyError) failure = fileError(kFileWriteUnknownError, target.string(), copyError.message());
      }
    }
    if (failure) {
      std::lock_guard lock(mutex_);
      downloadFinishedError_ = failure;
    }
  } else if (!ec && size >= 1 && size <= kMaxErrorBodyBytes) {
    std::ifstream in(location.path(), std::ios::binary);
    Data body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::lock_guard lock(mutex_);
    downloadFailedErrorBody_ = std::move(body);
  }
}

// Cancelling is how this class ends a task for its own reasons, so a "cancelled" error is replaced
// by the reason that was recorded. If there are several, the size limit comes before the deadline
// and the deadline before a refused certificate. A real cancel by the user has none of them set
// and passes unchanged.
std::optional<Error> HFSessionFetcher::substitutedError(const std::optional<Error>& error) {
  std::lock_guard lock(mutex_);
  const auto url = request_ ? request_->URL() : std::nullopt;
  if (error && error->domain == platform::NSURLErrorDomain && error->code == platform::NSURLErrorCancelled) {
    if (bodyLimitExceeded_) {
      auto limit = platform::makeURLError(kURLErrorDataLengthExceedsMaximum, url);
      limit.userInfo.set(platform::NSLocalizedDescriptionKey, Value(std::string(kExceedsMaximumDescription)));
      return limit;
    }
    if (deadlineExceeded_) return platform::makeURLError(platform::NSURLErrorTimedOut, url);
    if (trustRefusal_) return trustRefusal_;
  }
  // A refused redirect ends without an error from the session; unreplaced, its 3xx answer would be
  // reported as a mere status failure.
  if (!error && refusedRedirectURL_) return platform::makeURLError(platform::NSURLErrorUnsupportedURL, refusedRedirectURL_);
  return error;
}

void HFSessionFetcher::didCompleteWithError(const SessionPtr&, const TaskPtr& task, const std::optional<Error>& taskError) {
  {
    // A simulated fetch finishes by itself; its never-run task only lets its session go.
    std::unique_lock lock(mutex_);
    if (usingTestBlock_) {
      // The parked session is taken out under the lock and invalidated after unlocking, so mutex_
      // is not held during a call into the session.
      auto session = std::move(sessionNeedingInvalidation_);
      sessionNeedingInvalidation_.reset();
      lock.unlock();
      if (session) session->finishTasksAndInvalidate();
      return;
    }
    // The late completion of a task an earlier attempt cancelled.
    if (sessionTask_ && task && sessionTask_ != task) return;
  }
  recordTask(task);
  const int status = statusCode();
  auto error = substitutedError(taskError);
  {
    std::lock_guard lock(mutex_);
    // A failed move of the downloaded file counts as an error only if the transfer itself brought
    // none.
    if (!error) error = downloadFinishedError_;
  }
  // Status 0 means that there was no HTTP response, as can happen with a local or data URL;
  // without an error that is a success. From 300 upwards the result is a failure that may be
  // retried.
  if (!error && status >= 0 && status <= 299) {
    {
      std::lock_guard lock(mutex_);
      bodyLength_ = task->countOfBytesSent();
    }
    finishWithError(std::nullopt, false);
    return;
  }
  bool forceRetry = false;
  std::shared_ptr<platform::URLSession> toInvalidate;
  const auto response = this->response();
  {
    std::lock_guard lock(mutex_);
    // A background session leaves "Authorization" out when it follows a redirect: send the request
    // again to where it went, but only within the request's own origin.
    const auto requestURL = request_ ? request_->URL() : std::nullopt;
    if (status == 403 && usingBackgroundSession_ && response && requestURL && !(response->URL() == *requestURL) &&
        request_->valueForHTTPHeaderField(kAuthorizationHeader) && HFIsSameOrigin(response->URL(), requestURL)) {
      request_->setURL(response->URL());
      session_.reset();
      forceRetry = true;
    }
    toInvalidate = std::move(sessionNeedingInvalidation_);
    sessionNeedingInvalidation_.reset();
  }
  if (toInvalidate) toInvalidate->finishTasksAndInvalidate();
  auto self = shared_from_this();
  // The decision may come later, through the client's retry block, so the error travels with it
  // and finishWithError runs only once the answer is known.
  shouldRetryNowForStatus(status, error, forceRetry, response, [self, error](bool retry) { self->finishWithError(error, retry); });
}

void HFSessionFetcher::didBecomeInvalidWithError(const SessionPtr& session, const std::optional<Error>&) {
  std::lock_guard lock(mutex_);
  // Compared first, because session_ may already hold a newer session than the one that has become
  // invalid.
  if (session_ == session) session_.reset();
}

// ---- finishing ----

Error HFSessionFetcher::statusErrorForStatus(int status) const {
  std::lock_guard lock(mutex_);
  // The body is taken from memory if any bytes were collected there, and otherwise from the small
  // error file saved by didFinishDownloadingToURL.
  std::optional<Data> body = (downloadedData_ && !downloadedData_->empty()) ? downloadedData_ : downloadFailedErrorBody_;
  return Error(kHFSessionFetcherStatusDomain, status, HFErrorUserInfoForResponseData(body, response()));
}

// Ends an attempt: it either schedules the retry and returns, or works out the final data and
// error, delivers them and stops. On the retry path the callbacks, the deadline and isStopped_ are
// left alone, since the fetch is still going on.
void HFSessionFetcher::finishWithError(std::optional<Error> error, bool shouldRetry) {
  removePersistedBackgroundSessionFromDefaults();
  const int status = statusCode();
  std::optional<Data> deliveredData;
  std::optional<Error> deliveredError = error;
  const bool failed = error.has_value() || status < 0 || status > 299;
  if (failed && shouldRetry) {
    beginRetryTimer();
    sendStopNotificationIfNeeded();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (deadlineTimer_) deadlineTimer_->cancel();
    deadlineTimer_.reset();
    if (failed) {
      if (error) {
        // An error can carry the data needed to resume a download. The block is taken out of its
        // member first, so a later stop cannot call it again. It runs even if the user has stopped
        // the fetch, as the data may be wanted for a new one.
        auto block = std::move(resumeDataBlock_);
        resumeDataBlock_ = nullptr;
        if (const auto* resume = error->userInfo.find(platform::NSURLSessionDownloadTaskResumeData);
            block && resume && resume->isData()) {
          const Data resumeData = resume->asData();
          invokeOnCallbackQueueAfterUserStopped(true, [block, resumeData] { block(resumeData); });
        }
      } else {
        deliveredError = statusErrorForStatus(status);
      }
      // Whatever body arrived is delivered together with the error. The two entries below tell the
      // caller how many retries were made and how many seconds have passed since the first
      // request, and they are added only if there was a retry.
      if (downloadedData_ && !downloadedData_->empty()) deliveredData = downloadedData_;
      if (retryCount_ > 0) {
        const double elapsed = wallNow() - initialRequestDate_.value_or(wallNow());
        deliveredError->userInfo.set(kHFSessionFetcherElapsedIntervalWithRetriesKey, Value(elapsed));
        deliveredError->userInfo.set(kHFSessionFetcherNumberOfRetriesDoneKey, Value(retryCount_));
      }
    } else {
      // Only a fetch that collected its bytes in memory gets here with a destination, such as an
      // upload whose answer is to be stored. A download task has already moved its file and left
      // no bytes.
      if (downloadedData_ && !downloadedData_->empty() && destinationFileURL_) {
        const std::filesystem::path target(destinationFileURL_->path());
        std::error_code ec;
        std::filesystem::remove(target, ec);
        std::filesystem::create_directories(target.parent_path(), ec);
        std::optional<Error> failure;
        if (ec) {
          failure = fileError(kFileWriteUnknownError, target.parent_path().string(), ec.message());
        } else {
          // The bytes go to a neighbouring file that is renamed when complete, so the destination
          // does not show a partial file. The stream is closed before it is tested, because a full
          // disk may show only when the buffer is flushed.
          const std::filesystem::path temporary = target.string() + ".partial";
          std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
          out.write(reinterpret_cast<const char*>(downloadedData_->data()), static_cast<std::streamsize>(downloadedData_->size()));
          out.close();
          if (!out) {
            failure = fileError(kFileWriteUnknownError, target.string(), "write failed");
            std::filesystem::remove(temporary, ec);
          } else {
            std::filesystem::rename(temporary, target, ec);
            if (ec) failure = fileError(kFileWriteUnknownError, target.string(), ec.message());
          }
        }
        if (failure) {
          // If the file cannot be written, the error is delivered along with the bytes, which stay
          // in memory. After a successful write the bytes are dropped and the handler gets no
          // data, only the file.
          downloadFinishedError_ = failure;
          deliveredError = failure;
        } else {
          downloadedData_.reset();
        }
      }
      if (downloadedData_ && !downloadedData_->empty()) deliveredData = downloadedData_;
    }
  }
  sendStopNotificationIfNeeded();
  // The delivery is queued before the stop, which keeps callbackQueue_ because it is called with
  // false. shouldReleaseCallbacksUponCompletion decides whether the handler is kept for another
  // use.
  invokeFetchCallbacksOnCallbackQueue(deliveredData, deliveredError, true, shouldReleaseCallbacksUponCompletion());
  stopFetchReleasingCallbacks(false);
}

// ---- retry ----

bool HFSessionFetcher::isRetryError(const Error& error) {
  if (error.domain == kHFSessionFetcherStatusDomain) {
    return error.code == 408 || error.code == 502 || error.code == 503 || error.code == 504;
  }
  if (error.domain == platform::NSURLErrorDomain) {
    return error.code == platform::NSURLErrorTimedOut || error.code == platform::NSURLErrorNetworkConnectionLost;
  }
  return false;
}

bool HFSessionFetcher::hasRetryAfterInterval() const {
  const auto response = this->response();
  return response && response->valueForHTTPHeaderField(kRetryAfterHeader).has_value();
}

double HFSessionFetcher::retryAfterInterval() const {
  const auto response = this->response();
  if (!response) return 0;
  const auto header = response->valueForHTTPHeaderField(kRetryAfterHeader);
  if (!header) return 0;
  double seconds = 0;
  // Reads either form of the header: "120" gives 120, a date 30 seconds ahead gives about 30, and
  // a date in the past gives 0, as negative waits are cut off at the end.
  if (auto date = parseHTTPDate(*header)) {
    seconds = *date - wallNow();
  } else {
    // Neither a date nor a number counts as 0.
    seconds = static_cast<double>(Value(*header).integerValue());
  }
  return std::max(seconds, 0.0);
}

// Doubles the last wait with the default factor, then applies the maximum and after it the
// minimum. With a minimum of 1.5 and a maximum of 60 the waits are 1.5, 3, 6, 12, 24 and 48, and
// the next would be 96, cut to 60. A 503 with "Retry-After" uses the server's wait and skips these
// bounds. Callers hold mutex_, and statusCode() locks it again.
double HFSessionFetcher::nextRetryIntervalUnlocked() const {
  if (statusCode() == 503 && hasRetryAfterInterval()) return retryAfterInterval();
  double seconds = lastRetryInterval_ * retryFactor_;
  if (maxRetryInterval_ > 0 && seconds >= maxRetryInterval_) seconds = maxRetryInterval_;
  if (seconds < minRetryInterval_) seconds = minRetryInterval_;
  return seconds;
}

double HFSessionFetcher::nextRetryInterval() const {
  std::lock_guard lock(mutex_);
  return nextRetryIntervalUnlocked();
}

// Calls answer with true if another attempt should be made. A hit limit ends the matter first.
// Then a token refresh, a forced retry or the normal retry rules may open the way, and the
// client's retry block has the last word if one is set.
void HFSessionFetcher::shouldRetryNowForStatus(int status, std::optional<Error> error, bool forceAssumeRetry,
                                               const std::optional<platform::HTTPURLResponse>& response,
                                               std::function<void(bool)> answer) {
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  bool attemptedRefresh = false;
  bool limitsReached = false;
  bool leftOrigin = false;
  std::optional<URL> originURL;
  {
    std::lock_guard lock(mutex_);
    authorizer = authorizer_;
    attemptedRefresh = hasAttemptedAuthRefresh_;
    limitsReached = bodyLimitExceeded_ || deadlineExceeded_;
    leftOrigin = redirectedToOtherOrigin_;
    originURL = originURL_ ? originURL_ : (request_ ? request_->URL() : std::nullopt);
  }
  // Neither limit can be cured by a new attempt: the body would be too large again, and the
  // deadline covers the whole fetch.
  if (limitsReached) {
    answer(false);
    return;
  }
  bool refreshRetry = false;
  // One refresh per fetch, and only when the 401 came from the origin the credentials belong to: from
  // another origin it is a plain failure, and nothing there ever receives a token.
  if (authorizer && !attemptedRefresh && status == 401 && response && !leftOrigin && HFIsSameOrigin(response->URL(), originURL)) {
    if (auto primed = authorizer->primeForRefresh(); primed && *primed) {
      std::lock_guard lock(mutex_);
      hasAttemptedAuthRefresh_ = true;
      // With the old field removed, the request is no longer a signed one to look at, so the next
      // start has it signed again with a fresh token. The refresh flag is set first, so a second
      // 401 is not refreshed again.
      if (request_) removeHeader(*request_, kAuthorizationHeader);
      refreshRetry = true;
    }
  }
  bool mayRetry = false;
  RetryBlock block;
  {
    std::lock_guard lock(mutex_);
    const double elapsed = initialRequestDate_ ? wallNow() - *initialRequestDate_ : 0;
    // A "Retry-After" answer chooses the wait, never lifts the bound on the total time.
    const bool withinTotal = maxRetryInterval_ <= 0 || elapsed <= 3 * maxRetryInterval_;
    // The next wait must lie below the maximum, so in the series 1.5, 3, 6, 12, 24, 48 the step
    // that would be cut to 60 ends the retries. A "Retry-After" header skips that test but not the
    // total: with a maximum of 60, nothing is retried once 180 seconds have passed.
    mayRetry = retryEnabled_ && withinTotal && (hasRetryAfterInterval() || nextRetryIntervalUnlocked() < maxRetryInterval_);
    block = retryBlock_;
  }
  if (!refreshRetry && !forceAssumeRetry && !mayRetry) {
    answer(false);
    return;
  }
  const Error statusError = statusErrorForStatus(status);
  if (!error) error = statusError;
  bool suggestion = refreshRetry || forceAssumeRetry;
  // The error and the status are judged separately if they differ, so a broken transfer that had
  // already answered 503 still suggests a retry. When no error was passed in, the two are the same
  // and one test is enough.
  if (!suggestion) suggestion = isRetryError(*error) || (!(*error == statusError) && isRetryError(statusError));
  if (block) {
    // The block gets the suggestion and answers in its own time. If the user stops the fetch first
    // it is not run and no answer comes, which is fine as the stop has already closed the fetch.
    invokeOnCallbackQueueUnlessStopped([block, suggestion, error, answer] { block(suggestion, error, answer); });
  } else {
    answer(suggestion);
  }
}

void HFSessionFetcher::beginRetryTimer() {
  auto self = shared_from_this();
  // The timer is handled on the main thread, so other threads pass the call on. Going through
  // callbackGroup_ makes a waiting caller count the hop as pending work.
  if (!platform::isMainThread()) {
    callbackGroup_->async(platform::DispatchQueue::main(), [self] { self->beginRetryTimer(); });
    return;
  }
  destroyRetryTimer();
  // The extra running time is given back for the length of the wait, and the next start asks for
  // it again.
  endBackgroundTask();
  {
    std::lock_guard lock(mutex_);
    double wait = nextRetryIntervalUnlocked();
    // The maximum is applied here once more because nextRetryIntervalUnlocked returns a
    // "Retry-After" value unbounded: 300 asked by the server with a maximum of 60 becomes 60. The
    // wait is stored as the base for the next doubling.
    if (maxRetryInterval_ > 0) wait = std::min(wait, maxRetryInterval_);
    lastRetryInterval_ = wait;
    retryTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
    // The handler holds the fetcher strongly, so it lives through the wait even if nobody else
    // keeps it. destroyRetryTimer lets go of the timer and with it of that reference.
    retryTimer_->setHandler([self] { self->retryTimerFired(); });
    retryTimer_->start(wait);
  }
  postNotificationOnMainThread(kHFSessionFetcherRetryDelayStartedNotification, {}, false);
}

void HFSessionFetcher::retryTimerFired() {
  // Destroying the timer first clears retryTimer_, which deadlineFired takes as the sign that the
  // fetch is still waiting. The retry itself moves to the session's delegate queue, away from the
  // main thread unless that is the queue.
  destroyRetryTimer();
  std::shared_ptr<platform::DispatchQueue> queue;
  {
    std::lock_guard lock(mutex_);
    ++retryCount_;
    queue = sessionDelegateQueue_ ? sessionDelegateQueue_ : platform::DispatchQueue::main();
  }
  auto self = shared_from_this();
  queue->async([self] { self->retryFetch(); });
}

void HFSessionFetcher::destroyRetryTimer() {
  // The timer is moved out under the lock and cancelled outside it. If there was none, nothing is
  // posted, so a delay-stopped notification answers an actual delay-started one.
  std::shared_ptr<platform::DispatchTimer> timer;
  {
    std::lock_guard lock(mutex_);
    timer = std::move(retryTimer_);
    retryTimer_.reset();
  }
  if (!timer) return;
  timer->cancel();
  postNotificationOnMainThread(kHFSessionFetcherRetryDelayStoppedNotification, {}, false);
}

void HFSessionFetcher::retryFetch() {
  {
    std::lock_guard lock(mutex_);
    if (userStoppedFetching_) return;
  }
  // Clears away the old task and session but keeps the callbacks, which the new attempt needs. It
  // also sets isStopped_, which the following begin clears again.
  stopFetchReleasingCallbacks(false);
  {
    std::lock_guard lock(mutex_);
    // An identifier made by this fetcher is given up with its configuration, so createSession
    // makes a fresh pair and the new session does not meet the old one under the same name. An
    // identifier that came from outside is kept.
    if (sessionIdentifierMadeHere_) {
      forgetSessionIdentifierForFetcher();
      configuration_.reset();
    }
    if (canShareSession_) session_.reset();
  }
  beginFetchForRetry();
}

std::shared_ptr<platform::DispatchTimer> HFSessionFetcher::retryTimer() const {
  std::lock_guard lock(mutex_);
  return retryTimer_;
}

// ---- deadline ----

void HFSessionFetcher::armDeadline() {
  // Called with mutex_ held, on the first begin only. The handler refers to the fetcher weakly, so
  // a long deadline does not keep a finished fetcher alive.
  if (!deadlineInterval_) return;
  std::weak_ptr<HFSessionFetcher> weak = weak_from_this();
  deadlineTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  deadlineTimer_->setHandler([weak] {
    if (auto self = weak.lock()) self->deadlineFired();
  });
  deadlineTimer_->start(*deadlineInterval_);
}

void HFSessionFetcher::deadlineFired() {
  std::shared_ptr<platform::URLSessionTask> task;
  bool waitingToRetry = false;
  std::optional<URL> url;
  {
    std::lock_guard lock(mutex_);
    if (deadlineTimer_) deadlineTimer_->cancel();
    deadlineTimer_.reset();
    // Nothing is left to end if the user has stopped the fetch or if it is over. A pending retry
    // timer means that it is still under way even when marked as stopped.
    if (userStoppedFetching_ || (isStopped_ && !retryTimer_)) return;
    deadlineExceeded_ = true;
    task = sessionTask_;
    waitingToRetry = retryTimer_ != nullptr;
    url = request_ ? request_->URL() : std::nullopt;
  }
  // A running task is cancelled, and its completion reports the timeout by way of
  // substitutedError. During a retry wait there is no completion to come, so the timeout is
  // delivered here. In the remaining case, such as waiting for a signature or for the service, the
  // fetch fails as one that never began.
  if (task && task->state() != platform::URLSessionTaskState::Completed) {
    task->cancel();
  } else if (waitingToRetry) {
    destroyRetryTimer();
    finishWithError(platform::makeURLError(platform::NSURLErrorTimedOut, url), false);
  } else {
    failToBeginFetchWithError(platform::makeURLError(platform::NSURLErrorTimedOut, url));
  }
}

// ---- properties ----

std::optional<URLRequest> HFSessionFetcher::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

void HFSessionFetcher::setRequest(const std::optional<URLRequest>& request) {
  std::lock_guard lock(mutex_);
  // A change during a fetch is ignored without notice, since the running task was made from the
  // old request. updateMutableRequest is the way to replace it regardless.
  if (initialBeginFetchDate_ && !isStopped_) return;
  request_ = request;
}

void HFSessionFetcher::setRequestValue(const std::optional<std::string>& value, const std::string& field) {
  std::lock_guard lock(mutex_);
  if (initialBeginFetchDate_ && !isStopped_) return;
  if (!request_) return;
  if (value) {
    request_->setValue(value, field);
  } else {
    removeHeader(*request_, field);
  }
}

void HFSessionFetcher::updateMutableRequest(const std::optional<URLRequest>& request) {
  // Unlike setRequest this works during a fetch as well. A task that exists already is not
  // affected; the new value counts from the next attempt.
  std::lock_guard lock(mutex_);
  request_ = request;
}

void HFSessionFetcher::updateRequestValue(const std::optional<std::string>& value, const std::string& field) {
  std::lock_guard lock(mutex_);
  if (!request_) return;
  if (value) {
    request_->setValue(value, field);
  } else {
    removeHeader(*request_, field);
  }
}

// Returns a reference to the member without taking the lock, so it must not be used while a fetch
// runs on other threads.
std::optional<URLRequest>& HFSessionFetcher::mutableRequestForTesting() { return request_; }

bool HFSessionFetcher::useUploadTask() const {
  std::lock_guard lock(mutex_);
  return useUploadTask_;
}
void HFSessionFetcher::setUseUploadTask(bool use) {
  std::lock_guard lock(mutex_);
  useUploadTask_ = use;
}
std::optional<Data> HFSessionFetcher::bodyData() const {
  std::lock_guard lock(mutex_);
  return bodyData_;
}
void HFSessionFetcher::setBodyData(std::optional<Data> data) {
  std::lock_guard lock(mutex_);
  bodyData_ = std::move(data);
}
std::optional<URL> HFSessionFetcher::bodyFileURL() const {
  std::lock_guard lock(mutex_);
  return bodyFileURL_;
}
void HFSessionFetcher::setBodyFileURL(std::optional<URL> url) {
  std::lock_guard lock(mutex_);
  bodyFileURL_ = std::move(url);
}
HFSessionFetcher::BodyStreamProvider HFSessionFetcher::bodyStreamProvider() const {
  std::lock_guard lock(mutex_);
  return bodyStreamProvider_;
}
void HFSessionFetcher::setBodyStreamProvider(BodyStreamProvider provider) {
  std::lock_guard lock(mutex_);
  bodyStreamProvider_ = std::move(provider);
}
std::int64_t HFSessionFetcher::bodyLength() {
  std::lock_guard lock(mutex_);
  // The size is worked out on first use and then kept, so a body set after this call does not
  // change the result. A file whose size cannot be read leaves it unknown, and the next call tries
  // again. After a successful fetch it holds the number of bytes actually sent.
  if (bodyLength_ == platform::NSURLSessionTransferSizeUnknown) {
    if (bodyData_) {
      bodyLength_ = static_cast<std::int64_t>(bodyData_->size());
    } else if (bodyFileURL_) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(bodyFileURL_->path(), ec);
      if (!ec) bodyLength_ = static_cast<std::int64_t>(size);
    }
  }
  return bodyLength_;
}

std::shared_ptr<HFFetcherAuthorizationProtocol> HFSessionFetcher::authorizer() const {
  std::lock_guard lock(mutex_);
  return authorizer_;
}
void HFSessionFetcher::setAuthorizer(std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer) {
  std::lock_guard lock(mutex_);
  // Like the request, the authorizer cannot be exchanged while a fetch is under way.
  if (initialBeginFetchDate_ && !isStopped_) return;
  authorizer_ = std::move(authorizer);
}
std::shared_ptr<HFSessionFetcherServiceProtocol> HFSessionFetcher::service() const {
  std::lock_guard lock(mutex_);
  return service_;
}
void HFSessionFetcher::setService(const std::shared_ptr<HFSessionFetcherServiceProtocol>& service) {
  std::lock_guard lock(mutex_);
  service_ = service;
}
std::optional<std::string> HFSessionFetcher::serviceHost() const {
  std::lock_guard lock(mutex_);
  return serviceHost_;
}
void HFSessionFetcher::setServiceHost(std::optional<std::string> host) {
  std::lock_guard lock(mutex_);
  serviceHost_ = std::move(host);
}
std::int64_t HFSessionFetcher::servicePriority() const {
  std::lock_guard lock(mutex_);
  return servicePriority_;
}
void HFSessionFetcher::setServicePriority(std::int64_t priority) {
  std::lock_guard lock(mutex_);
  servicePriority_ = priority;
}

std::shared_ptr<platform::DispatchQueue> HFSessionFetcher::callbackQueue() const {
  std::lock_guard lock(mutex_);
  return callbackQueue_;
}
void HFSessionFetcher::setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  // A null queue means the main queue, so after this call callbackQueue_ is set. It is null only
  // after releaseCallbacks; a fetcher that is to be used again needs its queue set anew for
  // callbacks to arrive.
  callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}
std::shared_ptr<platform::DispatchQueue> HFSessionFetcher::sessionDelegateQueue() const {
  std::lock_guard lock(mutex_);
  return sessionDelegateQueue_;
}
void HFSessionFetcher::setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  if (initialBeginFetchDate_ && !isStopped_) return;
  sessionDelegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}
std::optional<platform::URLSessionConfiguration> HFSessionFetcher::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
void HFSessionFetcher::setConfiguration(std::optional<platform::URLSessionConfiguration> configuration) {
  std::lock_guard lock(mutex_);
  configuration_ = std::move(configuration);
}
void HFSessionFetcher::setConfigurationBlock(ConfigurationBlock block) {
  std::lock_guard lock(mutex_);
  configurationBlock_ = std::move(block);
}
std::shared_ptr<platform::URLSession> HFSessionFetcher::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}
void HFSessionFetcher::setSession(std::shared_ptr<platform::URLSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}
std::shared_ptr<platform::URLSessionTask> HFSessionFetcher::sessionTask() const {
  std::lock_guard lock(mutex_);
  return sessionTask_;
}
void HFSessionFetcher::setSessionTask(std::shared_ptr<platform::URLSessionTask> task) {
  std::lock_guard lock(mutex_);
  // Replaces the task without asking whether there was one, in contrast to recordTask. The request
  // is recovered from the task only if the fetcher has none.
  sessionTask_ = std::move(task);
  if (sessionTask_ && !request_) request_ = sessionTask_->originalRequest();
}
bool HFSessionFetcher::canShareSession() const {
  std::lock_guard lock(mutex_);
  return canShareSession_;
}
bool HFSessionFetcher::useBackgroundSession() const {
  std::lock_guard lock(mutex_);
  return useBackgroundSession_;
}
void HFSessionFetcher::setUseBackgroundSession(bool use) {
  std::lock_guard lock(mutex_);
  // This is just a wish. beginFetchMayDelay combines it with canFetchWithBackgroundSession and
  // stores the outcome in usingBackgroundSession_.
  useBackgroundSession_ = use;
}
bool HFSessionFetcher::isUsingBackgroundSession() const {
  std::lock_guard lock(mutex_);
  return usingBackgroundSession_;
}
std::optional<std::string> HFSessionFetcher::sessionIdentifier() const {
  std::lock_guard lock(mutex_);
  return sessionIdentifier_;
}
bool HFSessionFetcher::wasCreatedFromBackgroundSession() const {
  std::lock_guard lock(mutex_);
  return wasCreatedFromBackgroundSession_;
}
std::optional<std::string> HFSessionFetcher::taskDescription() const {
  std::lock_guard lock(mutex_);
  return taskDescription_;
}
void HFSessionFetcher::setTaskDescription(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  taskDescription_ = std::move(description);
}
float HFSessionFetcher::taskPriority() const {
  std::lock_guard lock(mutex_);
  return taskPriority_;
}
void HFSessionFetcher::setTaskPriority(float priority) {
  std::lock_guard lock(mutex_);
  taskPriority_ = priority;
}

std::vector<std::string> HFSessionFetcher::allowedInsecureSchemes() const {
  std::lock_guard lock(mutex_);
  return allowedInsecureSchemes_;
}
void HFSessionFetcher::setAllowedInsecureSchemes(std::vector<std::string> schemes) {
  std::lock_guard lock(mutex_);
  allowedInsecureSchemes_ = std::move(schemes);
}
bool HFSessionFetcher::allowLocalhostRequest() const {
  std::lock_guard lock(mutex_);
  return allowLocalhostRequest_;
}
void HFSessionFetcher::setAllowLocalhostRequest(bool allow) {
  std::lock_guard lock(mutex_);
  allowLocalhostRequest_ = allow;
}
bool HFSessionFetcher::allowInvalidServerCertificates() const {
  std::lock_guard lock(mutex_);
  return allowInvalidServerCertificates_;
}
void HFSessionFetcher::setAllowInvalidServerCertificates(bool allow) {
  std::lock_guard lock(mutex_);
  allowInvalidServerCertificates_ = allow;
}
std::shared_ptr<platform::HTTPCookieStorage> HFSessionFetcher::cookieStorage() const {
  std::lock_guard lock(mutex_);
  return cookieStorage_;
}
void HFSessionFetcher::setCookieStorage(std::shared_ptr<platform::HTTPCookieStorage> storage) {
  std::lock_guard lock(mutex_);
  cookieStorage_ = std::move(storage);
}
void HFSessionFetcher::setCookieStorageMethod(int method) {
  // The value 1 leaves the current storage in place, 2 takes the one shared by the process and 3
  // makes a new one for this fetcher alone. Any other value clears it, and the next begin then
  // installs the static storage.
  std::lock_guard lock(mutex_);
  switch (method) {
    case 1: break;
    case 2: cookieStorage_ = platform::HTTPCookieStorage::sharedHTTPCookieStorage(); break;
    case 3: cookieStorage_ = std::make_shared<HFSessionCookieStorage>(); break;
    default: cookieStorage_.reset(); break;
  }
}
std::optional<platform::URLCredential> HFSessionFetcher::credential() const {
  std::lock_guard lock(mutex_);
  return credential_;
}
void HFSessionFetcher::setCredential(std::optional<platform::URLCredential> credential) {
  std::lock_guard lock(mutex_);
  credential_ = std::move(credential);
}
std::optional<platform::URLCredential> HFSessionFetcher::proxyCredential() const {
  std::lock_guard lock(mutex_);
  return proxyCredential_;
}
void HFSessionFetcher::setProxyCredential(std::optional<platform::URLCredential> credential) {
  std::lock_guard lock(mutex_);
  proxyCredential_ = std::move(credential);
}

std::optional<std::int64_t> HFSessionFetcher::maximumBodySize() const {
  std::lock_guard lock(mutex_);
  return maximumBodySize_;
}
void HFSessionFetcher::setMaximumBodySize(std::optional<std::int64_t> bytes) {
  std::lock_guard lock(mutex_);
  maximumBodySize_ = bytes;
}
std::optional<double> HFSessionFetcher::deadlineInterval() const {
  std::lock_guard lock(mutex_);
  return deadlineInterval_;
}
void HFSessionFetcher::setDeadlineInterval(std::optional<double> seconds) {
  std::lock_guard lock(mutex_);
  // The timer is armed at the first begin, so a value set after that has no effect on this fetch.
  deadlineInterval_ = seconds;
}

std::optional<URL> HFSessionFetcher::destinationFileURL() const {
  std::lock_guard lock(mutex_);
  return destinationFileURL_;
}
void HFSessionFetcher::setDestinationFileURL(std::optional<URL> url) {
  std::lock_guard lock(mutex_);
  // The destination is part of the identifier's metadata. Once an identifier exists, a change here
  // does not reach it, and a process that rejoins the session would use the old path; hence the
  // log line.
  if (sessionIdentifier_ && !(destinationFileURL_ == url)) {
    logLine(formatText(kLogDestinationChanged, destinationFileURL_ ? destinationFileURL_->absoluteString().c_str() : "(null)",
                       url ? url->absoluteString().c_str() : "(null)"));
  }
  destinationFileURL_ = std::move(url);
}
std::optional<Data> HFSessionFetcher::downloadResumeData() const {
  std::lock_guard lock(mutex_);
  return downloadResumeData_;
}
void HFSessionFetcher::setDownloadResumeData(std::optional<Data> data) {
  std::lock_guard lock(mutex_);
  downloadResumeData_ = std::move(data);
}
std::optional<Data> HFSessionFetcher::downloadedData() const {
  std::lock_guard lock(mutex_);
  return downloadedData_;
}
void HFSessionFetcher::setDownloadedData(std::optional<Data> data) {
  std::lock_guard lock(mutex_);
  downloadedData_ = std::move(data);
}
std::int64_t HFSessionFetcher::downloadedLength() const {
  std::lock_guard lock(mutex_);
  return downloadedLength_;
}
std::optional<platform::HTTPURLResponse> HFSessionFetcher::response() const {
  std::lock_guard lock(mutex_);
  // The task's response is the most recent one, so it comes before the saved copy. With a test
  // block the task never ran, and only response_ has the simulated answer.
  if (sessionTask_ && !usingTestBlock_) {
    if (auto response = sessionTask_->response()) return response;
  }
  return response_;
}
int HFSessionFetcher::statusCode() const {
  const auto response = this->response();
  // Without a response the status is 0, which callers must tell apart from a real status:
  // didCompleteWithError treats it as a success when there is no error.
  return response ? response->statusCode() : 0;
}
std::optional<platform::HTTPHeaders> HFSessionFetcher::responseHeaders() const {
  const auto response = this->response();
  if (!response) return std::nullopt;
  return response->allHeaderFields();
}
std::optional<double> HFSessionFetcher::initialBeginFetchDate() const {
  std::lock_guard lock(mutex_);
  return initialBeginFetchDate_;
}

Value HFSessionFetcher::userData() const {
  std::lock_guard lock(mutex_);
  return userData_;
}
void HFSessionFetcher::setUserData(Value value) {
  std::lock_guard lock(mutex_);
  userData_ = std::move(value);
}
std::optional<Dictionary> HFSessionFetcher::properties() const {
  std::lock_guard lock(mutex_);
  return properties_;
}
void HFSessionFetcher::setProperties(std::optional<Dictionary> properties) {
  std::lock_guard lock(mutex_);
  properties_ = std::move(properties);
}
void HFSessionFetcher::setProperty(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  // A nil value removes the key, so the stored dictionary holds no nil entries, and removing from
  // a fetcher without properties does not create a dictionary.
  if (value.isNil()) {
    if (properties_) properties_->remove(key);
    return;
  }
  if (!properties_) properties_ = Dictionary{};
  properties_->set(key, std::move(value));
}
Value HFSessionFetcher::propertyForKey(const std::string& key) const {
  std::lock_guard lock(mutex_);
  if (!properties_) return Value();
  const auto* value = properties_->find(key);
  return value ? *value : Value();
}
void HFSessionFetcher::addPropertiesFromDictionary(const Dictionary& dictionary) {
  std::lock_guard lock(mutex_);
  if (!properties_) {
    properties_ = dictionary;
    return;
  }
  // New entries win over existing ones with the same key; the others stay.
  for (const auto& [key, value] : dictionary) properties_->set(key, value);
}
std::optional<std::string> HFSessionFetcher::comment() const {
  std::lock_guard lock(mutex_);
  return comment_;
}
void HFSessionFetcher::setComment(std::optional<std::string> comment) {
  std::lock_guard lock(mutex_);
  comment_ = std::move(comment);
}
void HFSessionFetcher::setCommentWithFormat(const char*, ...) {}
std::optional<std::string> HFSessionFetcher::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}
void HFSessionFetcher::setLog(std::optional<std::string> log) {
  std::lock_guard lock(mutex_);
  log_ = std::move(log);
}

bool HFSessionFetcher::isRetryEnabled() const {
  std::lock_guard lock(mutex_);
  return retryEnabled_;
}
void HFSessionFetcher::setRetryEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  // Switching retry on resets the minimum, maximum, factor and last wait, so these have to be set
  // after enabling and not before. Enabling it twice does not reset them again.
  if (enabled && !retryEnabled_) {
    minRetryInterval_ = randomMinRetryInterval();
    maxRetryInterval_ = -1;
    retryFactor_ = kDefaultRetryFactor;
    lastRetryInterval_ = 0;
  }
  retryEnabled_ = enabled;
}
HFSessionFetcher::RetryBlock HFSessionFetcher::retryBlock() const {
  std::lock_guard lock(mutex_);
  return retryBlock_;
}
void HFSessionFetcher::setRetryBlock(RetryBlock block) {
  std::lock_guard lock(mutex_);
  retryBlock_ = std::move(block);
}
double HFSessionFetcher::maxRetryInterval() const {
  std::lock_guard lock(mutex_);
  return maxRetryInterval_;
}
void HFSessionFetcher::setMaxRetryInterval(double seconds) {
  std::lock_guard lock(mutex_);
  // Zero or less is stored as -1, meaning "not set", and the next begin of a fetch with retry
  // enabled replaces it with the default for its method.
  maxRetryInterval_ = seconds > 0 ? seconds : -1;
}
double HFSessionFetcher::minRetryInterval() const {
  std::lock_guard lock(mutex_);
  return minRetryInterval_;
}
void HFSessionFetcher::setMinRetryInterval(double seconds) {
  std::lock_guard lock(mutex_);
  // Zero or less asks for a new random minimum between 1 and 2 seconds, not for no wait at all.
  minRetryInterval_ = seconds > 0 ? seconds : randomMinRetryInterval();
}
double HFSessionFetcher::retryFactor() const {
  std::lock_guard lock(mutex_);
  return retryFactor_;
}
void HFSessionFetcher::setRetryFactor(double factor) {
  std::lock_guard lock(mutex_);
  retryFactor_ = factor;
}
std::uint64_t HFSessionFetcher::retryCount() const {
  std::lock_guard lock(mutex_);
  return retryCount_;
}

bool HFSessionFetcher::skipBackgroundTask() const {
  std::lock_guard lock(mutex_);
  return skipBackgroundTask_;
}
void HFSessionFetcher::setSkipBackgroundTask(bool skip) {
  std::lock_guard lock(mutex_);
  skipBackgroundTask_ = skip;
}
platform::BackgroundTaskIdentifier HFSessionFetcher::backgroundTaskIdentifier() const {
  std::lock_guard lock(mutex_);
  return backgroundTaskIdentifier_;
}

HFSessionFetcher::CompletionHandler HFSessionFetcher::completionHandler() const {
  std::lock_guard lock(mutex_);
  return completionHandler_;
}
void HFSessionFetcher::setCompletionHandler(CompletionHandler handler) {
  std::lock_guard lock(mutex_);
  completionHandler_ = std::move(handler);
}
void HFSessionFetcher::setWillRedirectBlock(WillRedirectBlock block) {
  std::lock_guard lock(mutex_);
  willRedirectBlock_ = std::move(block);
}
void HFSessionFetcher::setDidReceiveResponseBlock(DidReceiveResponseBlock block) {
  std::lock_guard lock(mutex_);
  didReceiveResponseBlock_ = std::move(block);
}
void HFSessionFetcher::setChallengeBlock(ChallengeBlock block) {
  std::lock_guard lock(mutex_);
  challengeBlock_ = std::move(block);
}
void HFSessionFetcher::setResumeDataBlock(ResumeDataBlock block) {
  std::lock_guard lock(mutex_);
  resumeDataBlock_ = std::move(block);
}
void HFSessionFetcher::setSendProgressBlock(SendProgressBlock block) {
  std::lock_guard lock(mutex_);
  sendProgressBlock_ = std::move(block);
}
void HFSessionFetcher::setAccumulateDataBlock(AccumulateDataBlock block) {
  std::lock_guard lock(mutex_);
  // With this block set, bytes from data tasks are handed on and not kept, so the completion
  // handler gets no data for them.
  accumulateDataBlock_ = std::move(block);
}
void HFSessionFetcher::setReceivedProgressBlock(ReceivedProgressBlock block) {
  std::lock_guard lock(mutex_);
  receivedProgressBlock_ = std::move(block);
}
void HFSessionFetcher::setDownloadProgressBlock(DownloadProgressBlock block) {
  std::lock_guard lock(mutex_);
  downloadProgressBlock_ = std::move(block);
}

// ---- background sessions ----

namespace {

// "com.zuderu.HFSessionFetcher", "_", the UUID, "_", the JSON text: each piece non-empty, the JSON
// ending at a line feed or the end.
std::optional<std::pair<std::string, std::string>> splitIdentifier(const std::string& identifier) {
  // Only the first two underscores separate pieces, so the JSON text may contain more of them:
  // "p_U_{"a":"x_y"}" splits into "U" and {"a":"x_y"}. An identifier made without metadata has no
  // second underscore and yields nothing.
  const auto first = identifier.find('_');
  if (first == std::string::npos || first == 0) return std::nullopt;
  const auto second = identifier.find('_', first + 1);
  if (second == std::string::npos || second == first + 1) return std::nullopt;
  std::string json = identifier.substr(second + 1);
  if (const auto newline = json.find('\n'); newline != std::string::npos) json.resize(newline);
  if (json.empty()) return std::nullopt;
  return std::pair{identifier.substr(first + 1, second - first - 1), std::move(json)};
}

// Registered when the library is loaded: background fetches rejoin their sessions at launch.
const bool kObservesLaunch = [] {
  platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
      [](const platform::Notification&) { HFSessionFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(); });
  return true;
}();

}  // namespace

// Makes a new identifier and writes into it what a later process needs to rebuild the fetcher:
// user info, destination, body file and the reconnect flag. The system hands back nothing but the
// identifier, so it doubles as the storage. Later entries overwrite earlier ones with the same
// key, so extra wins over the user info and the fetcher's own keys win over both.
std::string HFSessionFetcher::createSessionIdentifierWithMetadata(const std::optional<Dictionary>& extra) {
  std::lock_guard lock(mutex_);
  const std::string uuid = makeUUID();
  std::string identifier = std::string(kHFSessionFetcherBackgroundIdentifierPrefix) + "_" + uuid;
  Dictionary metadata = sessionUserInfo_.value_or(Dictionary{});
  if (extra) {
    for (const auto& [key, value] : *extra) metadata.set(key, value);
  }
  if (destinationFileURL_) metadata.set(kHFSessionFetcherPersistedDestinationKey, Value(destinationFileURL_->absoluteString()));
  if (bodyFileURL_) metadata.set(kHFSessionFetcherPersistedBodyKey, Value(bodyFileURL_->absoluteString()));
  if (clientWillReconnectBackgroundSession_) metadata.set(kHFSessionFetcherPersistedClientWillReconnectKey, Value(kYes));
  if (!metadata.empty()) {
    if (auto json = platform::writeJSON(Value(metadata)); json && !json->empty()) identifier += "_" + *json;
  }
  sessionIdentifierUUID_ = uuid;
  sessionIdentifier_ = identifier;
  // Tells retryFetch that this identifier may be thrown away and replaced.
  sessionIdentifierMadeHere_ = true;
  return identifier;
}

std::optional<Dictionary> HFSessionFetcher::sessionIdentifierMetadata() const {
  std::optional<std::string> identifier;
  {
    std::lock_guard lock(mutex_);
    identifier = sessionIdentifier_;
  }
  // Reads the metadata back from the identifier's text. Each step can fail, by a missing
  // identifier, missing pieces or text that is not a JSON object, and gives nothing.
  if (!identifier) return std::nullopt;
  const auto pieces = splitIdentifier(*identifier);
  if (!pieces) return std::nullopt;
  const Value parsed = platform::parseJSON(pieces->second);
  if (!parsed.isDictionary()) return std::nullopt;
  return parsed.asDictionary();
}

// Takes over an identifier made earlier, perhaps by another process, and restores the fetcher from
// its metadata. A missing or unreadable value leaves its field as it was. Keys that begin with an
// underscore and are not recognised are left out of the user info.
void HFSessionFetcher::setSessionIdentifier(const std::string& identifier) {
  {
    std::lock_guard lock(mutex_);
    sessionIdentifier_ = identifier;
    usingBackgroundSession_ = true;
    canShareSession_ = false;
    if (auto pieces = splitIdentifier(identifier)) sessionIdentifierUUID_ = pieces->first;
  }
  const auto metadata = sessionIdentifierMetadata();
  if (!metadata) return;
  std::lock_guard lock(mutex_);
  Dictionary userInfo;
  for (const auto& [key, value] : *metadata) {
    if (key == kHFSessionFetcherPersistedDestinationKey) {
      if (auto url = URL::URLWithString(value.stringValue())) destinationFileURL_ = url;
    } else if (key == kHFSessionFetcherPersistedBodyKey) {
      if (auto url = URL::URLWithString(value.stringValue())) bodyFileURL_ = url;
    } else if (key == kHFSessionFetcherPersistedClientWillReconnectKey) {
      clientWillReconnectBackgroundSession_ = value.boolValue();
    } else if (!key.starts_with('_')) {
      userInfo.set(key, value);
    }
  }
  if (!userInfo.empty()) sessionUserInfo_ = std::move(userInfo);
}

std::shared_ptr<HFSessionFetcher> HFSessionFetcher::fetcherWithSessionIdentifier(const std::string& identifier) {
  {
    std::lock_guard lock(classStateMutex());
    auto& map = sessionIdentifierMap();
    // A live fetcher for the identifier is returned as it is, so two fetchers do not serve one
    // session. An expired entry is treated like none and is overwritten below.
    if (auto it = map.find(identifier); it != map.end()) {
      if (auto live = it->second.lock()) return live;
    }
  }
  // The app may have background sessions that do not belong to this class. Their identifiers lack
  // the prefix and give null.
  if (!identifier.starts_with(kHFSessionFetcherBackgroundIdentifierPrefix)) return nullptr;
  auto fetcher = fetcherWithRequest(std::nullopt);
  fetcher->setSessionIdentifier(identifier);
  {
    std::lock_guard lock(classStateMutex());
    sessionIdentifierMap()[identifier] = fetcher;
  }
  std::lock_guard lock(fetcher->mutex_);
  fetcher->wasCreatedFromBackgroundSession_ = true;
  // An identifier without metadata does not split, so no UUID is known and the comment reads
  // "Resuming ?".
  fetcher->comment_ = formatText(kResumingComment, fetcher->sessionIdentifierUUID_.value_or("?").c_str());
  return fetcher;
}

std::optional<Dictionary> HFSessionFetcher::sessionUserInfo() {
  {
    std::lock_guard lock(mutex_);
    // Values set or restored before are used directly. Otherwise they are read from the identifier
    // once and kept. An empty result is reported as nothing and is not kept.
    if (sessionUserInfo_) return sessionUserInfo_;
  }
  const auto metadata = sessionIdentifierMetadata();
  if (!metadata) return std::nullopt;
  Dictionary userInfo;
  for (const auto& [key, value] : *metadata) {
    if (!key.starts_with('_')) userInfo.set(key, value);
  }
  if (userInfo.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  sessionUserInfo_ = userInfo;
  return userInfo;
}

void HFSessionFetcher::setSessionUserInfo(std::optional<Dictionary> info) {
  std::lock_guard lock(mutex_);
  sessionUserInfo_ = std::move(info);
}

bool HFSessionFetcher::clientWillReconnectBackgroundSession() const {
  std::lock_guard lock(mutex_);
  return clientWillReconnectBackgroundSession_;
}

void HFSessionFetcher::setClientWillReconnectBackgroundSession(bool reconnect) {
  std::lock_guard lock(mutex_);
  clientWillReconnectBackgroundSession_ = reconnect;
}

void HFSessionFetcher::setFetcherUserDefaultsFactory(std::function<std::shared_ptr<platform::UserDefaults>()> factory) {
  std::lock_guard lock(classStateMutex());
  classState().userDefaultsFactory = std::move(factory);
}

std::shared_ptr<platform::UserDefaults> HFSessionFetcher::fetcherUserDefaults() {
  std::function<std::shared_ptr<platform::UserDefaults>()> factory;
  {
    std::lock_guard lock(classStateMutex());
    factory = classState().userDefaultsFactory;
  }
  // The factory is the client's code, so it runs after the lock is released. If it gives nothing,
  // the standard defaults are used.
  if (factory) {
    if (auto defaults = factory()) return defaults;
  }
  return platform::UserDefaults::standardUserDefaults();
}

std::map<std::string, std::weak_ptr<HFSessionFetcher>> HFSessionFetcher::sessionIdentifierToFetcherMap() {
  std::lock_guard lock(classStateMutex());
  return sessionIdentifierMap();
}

std::optional<std::vector<std::string>> HFSessionFetcher::activePersistedBackgroundSessions() {
  const auto stored = fetcherUserDefaults()->stringArrayForKey(std::string(kHFSessionFetcherPersistedDownloadsKey));
  if (!stored) return std::nullopt;
  std::vector<std::string> active;
  {
    std::lock_guard lock(classStateMutex());
    const auto& map = sessionIdentifierMap();
    for (const auto& identifier : *stored) {
      // Only identifiers with a live fetcher in this process are returned. Since the two methods
      // that change the stored list start from this result, entries without a fetcher drop out at
      // the next change. fetchersForBackgroundSessions therefore reads the raw list.
      if (auto it = map.find(identifier); it != map.end() && !it->second.expired()) active.push_back(identifier);
    }
  }
  if (active.empty()) return std::nullopt;
  return active;
}

namespace {
// Replaces the whole list, and removes the key when nothing is left, so that a later read finds no
// value instead of an empty list.
void storePersistedList(const std::vector<std::string>& identifiers) {
  auto defaults = HFSessionFetcher::fetcherUserDefaults();
  const std::string key(kHFSessionFetcherPersistedDownloadsKey);
  if (identifiers.empty()) {
    defaults->removeObjectForKey(key);
  } else {
    platform::Array array;
    for (const auto& identifier : identifiers) array.emplace_back(identifier);
    defaults->setObject(Value(std::move(array)), key);
  }
  (void)defaults->synchronize();
}
}  // namespace

void HFSessionFetcher::addPersistedBackgroundSessionToDefaults() {
  const auto identifier = sessionIdentifier();
  if (!identifier) return;
  auto active = activePersistedBackgroundSessions().value_or(std::vector<std::string>{});
  // A retry starts with the same identifier in some cases, and the entry must not appear twice.
  if (std::find(active.begin(), active.end(), *identifier) != active.end()) return;
  active.push_back(*identifier);
  storePersistedList(active);
}

// Called when an attempt ends or is stopped, so the next launch does not look for a session that
// is finished. Without an identifier or an entry the stored list is not touched.
void HFSessionFetcher::removePersistedBackgroundSessionFromDefaults() {
  const auto identifier = sessionIdentifier();
  if (!identifier) return;
  auto active = activePersistedBackgroundSessions();
  if (!active || std::find(active->begin(), active->end(), *identifier) == active->end()) return;
  std::erase(*active, *identifier);
  storePersistedList(*active);
}

// Rebuilds the fetchers for sessions left over from an earlier run. A live fetcher is returned
// untouched. A rebuilt one is begun at once without a handler, unless its metadata says that the
// client will reconnect; then it is only returned, and the client must begin it.
std::vector<std::shared_ptr<HFSessionFetcher>> HFSessionFetcher::fetchersForBackgroundSessions() {
  std::vector<std::shared_ptr<HFSessionFetcher>> fetchers;
  const auto stored = fetcherUserDefaults()->stringArrayForKey(std::string(kHFSessionFetcherPersistedDownloadsKey));
  if (!stored) return fetchers;
  for (const auto& identifier : *stored) {
    std::shared_ptr<HFSessionFetcher> fetcher;
    {
      std::lock_guard lock(classStateMutex());
      if (auto it = sessionIdentifierMap().find(identifier); it != sessionIdentifierMap().end()) fetcher = it->second.lock();
    }
    if (!fetcher) {
      fetcher = fetcherWithSessionIdentifier(identifier);
      if (!fetcher) continue;
      if (!fetcher->clientWillReconnectBackgroundSession()) fetcher->beginFetchWithCompletionHandler(nullptr);
    }
    fetchers.push_back(fetcher);
  }
  return fetchers;
}

void HFSessionFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch() {
  // Queued so that the app's own launch code runs first and can set up what the fetchers will
  // need, such as the factory for the defaults.
  platform::DispatchQueue::main()->async([] { (void)fetchersForBackgroundSessions(); });
}

void HFSessionFetcher::applicationHandleEventsForBackgroundURLSession(const std::string& identifier,
                                                                      std::function<void()> completionHandler) {
  // The system passes a handler that it expects to be called once the session's events are dealt
  // with. It is kept under the identifier, and didFinishEventsForBackgroundURLSession calls it.
  if (auto fetcher = fetcherWithSessionIdentifier(identifier)) fetcher->setSystemCompletionHandler(std::move(completionHandler));
}

void HFSessionFetcher::setSystemCompletionHandlerForSessionIdentifier(std::function<void()> handler,
                                                                      const std::optional<std::string>& identifier) {
  if (!identifier) {
    platform::SystemLog::write(platform::LogLevel::Notice, std::string(kLogFacility),
                               formatText(kLogNilIdentifier, std::string(kSetSystemCompletionHandlerName).c_str()));
    return;
  }
  std::lock_guard lock(classStateMutex());
  auto& handlers = classState().systemCompletionHandlers;
  // An empty handler removes the entry, which is how didFinishEventsForBackgroundURLSession marks
  // it as used.
  if (handler) {
    handlers[*identifier] = std::move(handler);
  } else {
    handlers.erase(*identifier);
  }
}

std::function<void()> HFSessionFetcher::systemCompletionHandlerForSessionIdentifier(const std::string& identifier) {
  std::lock_guard lock(classStateMutex());
  const auto& handlers = classState().systemCompletionHandlers;
  const auto it = handlers.find(identifier);
  // Returns a copy, so the caller can run it without holding the class lock.
  return it == handlers.end() ? nullptr : it->second;
}

std::function<void()> HFSessionFetcher::systemCompletionHandler() const {
  const auto identifier = sessionIdentifier();
  return identifier ? systemCompletionHandlerForSessionIdentifier(*identifier) : nullptr;
}

void HFSessionFetcher::setSystemCompletionHandler(std::function<void()> handler) {
  setSystemCompletionHandlerForSessionIdentifier(std::move(handler), sessionIdentifier());
}

void HFSessionFetcher::didFinishEventsForBackgroundURLSession(const SessionPtr&) {
  removePersistedBackgroundSessionFromDefaults();
  auto handler = systemCompletionHandler();
  if (!handler) return;
  // The handler is removed before it is called, so it cannot run twice even if the call leads back
  // here.
  setSystemCompletionHandler(nullptr);
  handler();
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(mutex_);
    // While a system handler was waiting, stopFetchReleasingCallbacks left the session alone, so
    // it is given up here. It is invalidated only if it belongs to this fetcher.
    session = std::move(session_);
    session_.reset();
    if (!shouldInvalidateSession_) session.reset();
    shouldInvalidateSession_ = false;
  }
  if (session) session->finishTasksAndInvalidate();
}

void HFSessionFetcher::forgetSessionIdentifierForFetcher() { forgetSessionIdentifierForFetcherWithoutSyncCheck(); }

void HFSessionFetcher::forgetSessionIdentifierForFetcherWithoutSyncCheck() {
  std::lock_guard lock(mutex_);
  if (!sessionIdentifier_) return;
  {
    std::lock_guard classLock(classStateMutex());
    // The class lock is taken inside mutex_. The registry entry goes first, while the identifier
    // that names it is still there.
    sessionIdentifierMap().erase(*sessionIdentifier_);
  }
  sessionIdentifier_.reset();
  sessionIdentifierMadeHere_ = false;
}

// ---- substituted responses ----

namespace {
constexpr std::size_t kTestStreamReadBytes = 512;
constexpr std::string_view kHTTPBasicMethod = "NSURLAuthenticationMethodHTTPBasic";
}  // namespace

void HFSessionFetcher::setGlobalTestBlock(TestBlock block) {
  std::lock_guard lock(classStateMutex());
  classState().globalTestBlock = std::move(block);
}

HFSessionFetcher::TestBlock HFSessionFetcher::testBlock() const {
  std::lock_guard lock(mutex_);
  return testBlock_;
}
void HFSessionFetcher::setTestBlock(TestBlock block) {
  std::lock_guard lock(mutex_);
  testBlock_ = std::move(block);
}
std::uint64_t HFSessionFetcher::testBlockAccumulateDataChunkCount() const {
  std::lock_guard lock(mutex_);
  return testBlockAccumulateDataChunkCount_;
}
void HFSessionFetcher::setTestBlockAccumulateDataChunkCount(std::uint64_t count) {
  std::lock_guard lock(mutex_);
  testBlockAccumulateDataChunkCount_ = count;
}

void HFSessionFetcher::simulateFetchForTestBlock() {
  auto self = shared_from_this();
  TestBlock block;
  {
    std::lock_guard lock(mutex_);
    block = testBlock_;
  }
  if (!block) return;
  // The test block receives a responder to be called with the substitute answer. The body is read
  // first, from the provider's stream or the body file, so that upload progress can be reported
  // with its true length. The result is then played back from the main queue.
  block(self, [self](std::optional<platform::HTTPURLResponse> response, std::optional<Data> data, std::optional<Error> error) {
    // Three empty values mean that the block does not want to replace this fetch. The test block
    // is cleared so that delegate calls count as real, and the task created earlier is resumed.
    if (!response && !data && !error) {
      std::shared_ptr<platform::URLSessionTask> task;
      {
        std::lock_guard lock(self->mutex_);
        self->testBlock_ = nullptr;
        self->usingTestBlock_ = false;
        task = self->sessionTask_;
      }
      if (task) task->resume();
      return;
    }
    BodyStreamProvider provider;
    std::optional<URL> bodyFile;
    {
      std::lock_guard lock(self->mutex_);
      provider = self->bodyStreamProvider_;
      bodyFile = self->bodyFileURL_;
    }
    if (provider) {
      provider([self, response, data, error](std::shared_ptr<platform::InputStream> stream) {
        // Reading a stream can block, so it moves to a global queue. A stop that has happened by
        // then ends the simulation without an answer.
        platform::DispatchQueue::global(platform::QueuePriority::High)->async([self, stream, response, data, error] {
          if (self->userStoppedFetching()) return;
          std::optional<Data> body;
          std::optional<Error> streamError;
          if (stream) {
            stream->open();
            Data collected;
            std::uint8_t buffer[kTestStreamReadBytes];
            while (true) {
              // A negative count is an error and 0 is the end of the stream. On an error the part
              // already read is thrown away, and a stream that gives no error of its own is
              // reported with a file error.
              const auto n = stream->read(buffer, sizeof buffer);
              if (n < 0) {
                streamError = stream->streamError().value_or(Error(platform::NSCocoaErrorDomain, kFileReadNoSuchFileError));
                break;
              }
              if (n == 0) break;
              collected.insert(collected.end(), buffer, buffer + n);
            }
            stream->close();
            if (!streamError) body = std::move(collected);
          }
          platform::DispatchQueue::main()->async([self, body, response, data, error, streamError] {
            // An error chosen by the test block comes before one from reading the stream.
            self->simulateDataCallbacksForTestBlock(body, response, data, error ? error : streamError);
          });
        });
      });
      return;
    }
    if (bodyFile) {
      std::ifstream in(bodyFile->path(), std::ios::binary);
      Data contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::lock_guard lock(self->mutex_);
      // The file's content is placed in bodyData_, from which the queued block below takes the
      // body to report on.
      self->bodyData_ = std::move(contents);
    }
    platform::DispatchQueue::main()->async([self, response, data, error] {
      self->simulateDataCallbacksForTestBlock(self->bodyData(), response, data, error);
    });
  });
}

void HFSessionFetcher::simulateByteTransferReport(std::int64_t length,
                                                  std::function<void(std::int64_t, std::int64_t, std::int64_t)> block) {
  if (length <= 0) return;
  // Splits a transfer into at most three reports. A length of 10 gives a chunk of 4 and the
  // reports (4, 4, 10), (4, 8, 10) and (2, 10, 10). The added 1 keeps the chunk above zero for
  // short lengths, and the minimum makes the last report end exactly at the total.
  const std::int64_t chunk = length / 3 + 1;
  for (std::int64_t sent = 0; sent < length;) {
    const std::int64_t n = std::min(chunk, length - sent);
    sent += n;
    invokeOnCallbackQueueUnlessStopped([block, n, sent, length] { block(n, sent, length); });
  }
}

void HFSessionFetcher::simulateByteTransfer(const Data& data,
                                            std::function<void(const Data&, std::int64_t, std::int64_t, std::int64_t)> block) {
  if (data.empty()) return;
  std::uint64_t count = testBlockAccumulateDataChunkCount_;
  if (count == 0) count = 1;
  const auto length = static_cast<std::int64_t>(data.size());
  // The count set by the test is an upper bound: 10 bytes with a count of 3 come as 4, 4 and 2,
  // and with a count of 5 as 3, 3, 3 and 1, one piece fewer. A count of 0 is taken as 1 and sends
  // everything at once.
  const std::int64_t chunk = length / static_cast<std::int64_t>(count) + 1;
  for (std::int64_t sent = 0; sent < length;) {
    const std::int64_t n = std::min(chunk, length - sent);
    Data piece(data.begin() + sent, data.begin() + sent + n);
    sent += n;
    invokeOnCallbackQueueUnlessStopped([block, piece = std::move(piece), n, sent, length] { block(piece, n, sent, length); });
  }
}

void HFSessionFetcher::simulateDataCallbacksForTestBlock(std::optional<Data> bodyData,
                                                         std::optional<platform::HTTPURLResponse> response,
                                                         std::optional<Data> responseData, std::optional<Error> error) {
  // Plays the callbacks of a real fetch in a fixed order: redirect, challenge, response, upload
  // progress, then the download or the data. Everything is only queued while the lock is held, so
  // the blocks run later in this order and may call the fetcher freely.
  auto self = shared_from_this();
  std::shared_ptr<platform::DispatchQueue> delegateQueue;
  {
    std::lock_guard lock(mutex_);
    const auto url = request_ ? request_->URL() : std::nullopt;
    if (willRedirectBlock_ && response) {
      auto block = willRedirectBlock_;
      auto request = request_.value_or(URLRequest());
      // The block is called as in a real fetch, but its answer goes nowhere, since no task is
      // waiting. The challenge and response blocks below are treated the same way.
      invokeOnCallbackQueueAfterUserStopped(true, [block, response, request] { block(*response, request, [](auto) {}); });
    }
    if (challengeBlock_) {
      auto block = challengeBlock_;
      platform::URLAuthenticationChallenge challenge;
      if (url) {
        challenge.protectionSpace.host = url->host();
        challenge.protectionSpace.port = url->port().value_or(0);
        challenge.protectionSpace.protocol = url->scheme();
      }
      challenge.protectionSpace.authenticationMethod = std::string(kHTTPBasicMethod);
      invokeOnCallbackQueueAfterUserStopped(true, [block, self, challenge] { block(self, challenge, [](auto, auto) {}); });
    }
    if (didReceiveResponseBlock_ && response) {
      auto block = didReceiveResponseBlock_;
      invokeOnCallbackQueueAfterUserStopped(true, [block, response] { block(*response, [](auto) {}); });
    }
    if (sendProgressBlock_) {
      auto block = sendProgressBlock_;
      simulateByteTransferReport(bodyData ? static_cast<std::int64_t>(bodyData->size()) : 0,
                                 [block](auto a, auto b, auto c) { block(a, b, c); });
    }
    if (destinationFileURL_) {
      if (downloadProgressBlock_) {
        auto block = downloadProgressBlock_;
        simulateByteTransferReport(responseData ? static_cast<std::int64_t>(responseData->size()) : 0,
                                   [block](auto a, auto b, auto c) { block(a, b, c); });
      }
      const std::filesystem::path target(destinationFileURL_->path());
      const std::filesystem::path temporary = target.string() + ".partial";
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      if (responseData) out.write(reinterpret_cast<const char*>(responseData->data()), static_cast<std::streamsize>(responseData->size()));
      out.close();
      std::error_code ec;
      // As in finishWithError, the data goes to a ".partial" file first and is renamed once it is
      // complete. A failure replaces any error the test block supplied. A missing answer still
      // creates an empty file.
      if (out) std::filesystem::rename(temporary, target, ec);
      if (!out || ec) {
        std::filesystem::remove(temporary, ec);
        error = fileError(kFileWriteUnknownError, target.string(), "write failed");
      }
    } else {
      if ((accumulateDataBlock_ || receivedProgressBlock_) && responseData) {
        auto accumulate = accumulateDataBlock_;
        auto progress = receivedProgressBlock_;
        simulateByteTransfer(*responseData, [accumulate, progress](const Data& chunk, std::int64_t n, std::int64_t sent, std::int64_t) {
          if (accumulate) accumulate(chunk);
          if (progress) progress(n, sent);
        });
      }
      // With an accumulate block the bytes have gone to it, and the completion handler gets none,
      // as in a real fetch.
      if (!accumulateDataBlock_) downloadedData_ = responseData;
    }
    // Stored before the result is judged, because statusCode() reads it from here during a
    // simulated fetch.
    response_ = response;
    delegateQueue = sessionDelegateQueue_ ? sessionDelegateQueue_ : platform::DispatchQueue::main();
  }
  delegateQueue->async([self, error, response] {
    // A simulated error's code is taken as the status, so 404 goes through the retry decision,
    // while a code from 200 to 399 counts as no error. If only a response with status 404 was
    // supplied, finishWithError still reports a status failure, but without a retry.
    if (error && (error->code < 200 || error->code > 399)) {
      self->shouldRetryNowForStatus(static_cast<int>(error->code), error, false, response,
                                    [self, error](bool retry) { self->finishWithError(error, retry); });
    } else {
      self->finishWithError(std::nullopt, false);
    }
  });
}

// One lock for the whole process, used around trust evaluation. It is recursive, so code that
// already holds it can enter again on the same thread without blocking itself.
std::recursive_mutex& processWideFetcherLock() {
  static std::recursive_mutex mutex;
  return mutex;
}

}  // namespace fetcher
