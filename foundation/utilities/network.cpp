/*
 * Sends HTTP requests, one wrapper object per request, and hands the result to the caller's queue.
 * UTLNetwork builds the request, records the wrapper and starts it; UTLNetworkURLSession picks a
 * background or in-memory session, gathers the answer in the session's delegate callbacks and
 * finishes in didCompleteWithError. The handler then hops from the main queue to the caller's
 * queue, where the record is dropped. Process-wide maps lead from a session ID to its wrapper and
 * to the system's completion closure, so that background events find both.
 */
#include "foundation/utilities/network.h"

#include <cmath>
#include <cstdio>
#include <map>

#include "foundation/utilities/app_delegate_swizzler.h"
#include "foundation/utilities/console_logger.h"
#include "foundation/utilities/gzip.h"
#include "platform/dispatch/clock.h"
#include "platform/net/url_session_configuration.h"
#include "platform/system/container.h"
#include "platform/system/files.h"
#include "platform/system/system_log.h"

namespace utilities {

namespace {

using platform::Array;
using platform::Data;
using platform::Error;
using platform::Value;
using Level = UTLNetworkLogLevel;

constexpr const char* kService = "[UTLNetwork]";
constexpr const char* kLogPrefix = "Zuderu/Utilities/Network";
constexpr const char* kDeviceLogFacility = "UTLNetwork";
constexpr const char* kContextFailedRequest = "Failed to create network request";
constexpr const char* kContextNoSession = "Cannot create network session";
constexpr const char* kContextEmptyResponse = "Network Error: Empty network response";
constexpr const char* kTemporaryDirectoryPath = "UTL/Network/UTLNetworkTemporaryDirectory";
constexpr const char* kUploadFilePrefix = "UTLUpload_temp_";

constexpr const char* kMessageUploading = "Uploading data. Host";
constexpr const char* kMessageDownloading = "Downloading data. Host";
constexpr const char* kMessageFailedRequest = "Failed to create network request. Code, error";
constexpr const char* kMessageBadLogger =
    "Cannot set the network logger delegate: delegate does not conform to the network logger protocol.";
constexpr const char* kMessageNoBackgroundSession =
    "Failed to retrieve background session with ID %@ after app is relaunched.";
constexpr const char* kMessageWriteFailed = "Failed to write request data to file";
constexpr const char* kMessageEmptyTempPath = "Unable to read downloaded data from empty temp path";
constexpr const char* kMessageCannotRead = "Cannot read the content of downloaded data";
constexpr const char* kMessageBackgroundFinished = "Background session finished";
constexpr const char* kMessageEmptyTrust = "Received empty server trust for host. Host";
[[maybe_unused]] constexpr const char* kMessageNoCredential = "Unable to verify server identity. Host";
constexpr const char* kMessageChallenge = "Received SSL challenge for host. Host";
constexpr const char* kMessageCancelChallenge = "Cancelling authentication challenge for host. Host";
constexpr const char* kMessageTrustFailed = "Cannot evaluate server trust. Error, host";
constexpr const char* kMessageNilHandler = "Cannot store nil system completion handler in network";
constexpr const char* kMessageEmptyIdentifier =
    "Cannot store system completion handler with empty network session identifier";
constexpr const char* kMessageMultipleHandlers = "Got multiple system handlers for a single session ID";
constexpr const char* kMessageCannotList = "Cannot get files from the temporary network folder. Error";
constexpr const char* kMessageCannotRemove = "Failed to remove temporary uploading data file. Error";
constexpr const char* kMessageCannotAccess = "Error while trying to access Network temp folder. Error";
constexpr const char* kMessageCannotCreateDirectory = "Cannot create temporary directory. Error";
constexpr const char* kMessageCannotExclude = "Cannot exclude temporary folder from iTunes backup";
constexpr const char* kMessageNetworkError = "Encounter network error. Code, error";
constexpr const char* kMessageDiscarding = "Discarding session: %@";

// Pads the code to six digits: 42 becomes "I-NET000042" and 901000 becomes "I-NET901000". snprintf
// cuts a longer number to the buffer instead of running past it.
std::string netCode(std::int64_t code) {
  char text[20];
  std::snprintf(text, sizeof text, "I-NET%06lld", static_cast<long long>(code));
  return text;
}

Error networkError(std::int64_t code, const char* context) {
  return Error(kUTLNetworkErrorDomain, code, platform::Dictionary{{kUTLNetworkErrorContextKey, Value(context)}});
}

// The origin (scheme, host, port) of a URL, to tell whether a redirect leaves it.
std::string originOf(const std::optional<platform::URL>& url) {
  if (!url) return "";
  const std::string& text = url->absoluteString();
  size_t schemeEnd = text.find("://");
  // Text without a scheme separator has no origin to cut out, so the whole text is compared and
  // two such URLs match only when they are identical.
  if (schemeEnd == std::string::npos) return text;
  // The search starts after the three characters of "://", as its slashes would otherwise be taken
  // for the start of the path. Without a path, query or fragment the end is npos and substr keeps
  // everything.
  size_t hostEnd = text.find_first_of("/?#", schemeEnd + 3);
  std::string origin = text.substr(0, hostEnd);
  // Scheme and host ignore case, so they are lowered before the comparison. A default port is not
  // filled in: the same host with and without an explicit 443 counts as two origins, and the
  // credentials are then dropped.
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

// Process-wide state of the wrappers.
struct FetcherMap {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<UTLNetworkURLSession>> map;  // guarded by mutex
};

FetcherMap& fetcherMap() {
  // Allocated once and never freed, so a callback that runs while the process is exiting still
  // finds the map and its mutex.
  static auto* map = new FetcherMap();
  return *map;
}

// Session ID -> the system's background completion closure, kept as an object value.
class SystemHandler final : public platform::Object {
 public:
  explicit SystemHandler(std::function<void()> handler) : handler(std::move(handler)) {}
  std::string description() const override { return "<SystemCompletionHandler>"; }
  std::function<void()> handler;
};

UTLMutableDictionary& systemCompletionHandlers() {
  static auto* handlers = new UTLMutableDictionary();
  return *handlers;
}

std::mutex& trustEvaluationLock() {
  static auto* lock = new std::mutex();
  return *lock;
}

std::string levelName(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warning: return "WARNING";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  // Reached only for a level outside the four enumerators, such as one cast from a number.
  return "";
}

// The console form of a line when there is no logger delegate.
void writeToConsole(Level level, std::int64_t code, const std::string& message, const Array& contexts) {
  std::string text = message.empty() ? "(Message was empty)" : message;
  // Appended piece by piece: GCC 12 misreads a literal + temporary text at -O3.
  std::string line = "<";
  line += kLogPrefix;
  line += '/';
  line += levelName(level);
  line += "> ";
  line += text;
  if (!contexts.empty()) {
    line += ": ";
    for (size_t i = 0; i < contexts.size(); ++i) {
      if (i) line += ", ";
      // Nil and the null object look the same here. Contexts of 7 and nil are appended to the
      // message as ": 7, (nil)".
      line += contexts[i].isNil() || contexts[i].isNullObject() ? "(nil)" : platform::format("%@", contexts[i]);
    }
  }
  // The level is passed on by its number, so the values of UTLNetworkLogLevel must stay in step
  // with those of platform::LogLevel. The same finished line goes to the system log and to the
  // console logger.
  platform::SystemLog::write(static_cast<platform::LogLevel>(level), kDeviceLogFacility, line);
  UTLLoggerWrite(static_cast<std::int64_t>(level), kService, false, netCode(code), line, std::nullopt);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// UTLNetworkURLSession

UTLNetworkURLSession::UTLNetworkURLSession(std::weak_ptr<UTLNetworkLoggerDelegate> loggerDelegate)
    : sessionID_(std::string(kUTLNetworkBackgroundSessionPrefix) + "-" + UTLAppDelegateSwizzler::newUUIDString()),
      networkDirectory_(platform::Container::applicationSupportDirectory() + "/" + kTemporaryDirectoryPath),
      loggerDelegate_(std::move(loggerDelegate)) {}

UTLNetworkURLSession::~UTLNetworkURLSession() = default;

std::string UTLNetworkURLSession::description() const { return "<UTLNetworkURLSession: " + sessionID_ + ">"; }

void UTLNetworkURLSession::log(Level level, std::int64_t code, const std::string& message, Array contexts) {
  // The delegate is held weakly; without a living one the line is dropped, which is the case for
  // wrappers made by fetcherWithSessionIdentifier.
  if (auto delegate = loggerDelegate_.lock()) delegate->UTLNetwork_logWithLevel(level, code, message, contexts);
}

std::string UTLNetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
  // The session ID in the name gives each wrapper its own upload file, so parallel uploads do not
  // overwrite each other.
  return networkDirectory_ + "/" + kUploadFilePrefix + sessionID;
}

platform::URLSessionConfiguration UTLNetworkURLSession::backgroundSessionConfigWithSessionID(
    const std::string& sessionID) const {
  return platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID);
}

void UTLNetworkURLSession::populateSessionConfig(platform::URLSessionConfiguration& config,
                                                 const platform::URLRequest& request) const {
  // Credential headers travel on the request only: the session would add its headers to a redirect to
  // another origin as well.
  platform::HTTPHeaders headers = request.allHTTPHeaderFields();
  for (const std::string& name : credentialHeaderFields_) headers.remove(name);
  config.setHTTPAdditionalHeaders(headers);
  config.setTimeoutIntervalForRequest(request.timeoutInterval());
  // The resource timeout bounds the whole transfer, while the request timeout bounds the wait for
  // more data. With both at the same value, a slow answer that keeps trickling in is still ended
  // after that time.
  config.setTimeoutIntervalForResource(request.timeoutInterval());
  config.setRequestCachePolicy(request.cachePolicy());
}

// Uploads from a file when background work is on, because a background session takes its upload
// body from a file, and from memory otherwise. Any failure to prepare the file falls back to the
// in-memory session, so the request is still sent.
std::string UTLNetworkURLSession::sessionIDFromAsyncPOSTRequest(const platform::URLRequest& request,
                                                                UTLNetworkURLSessionCompletionHandler completionHandler) {
  // Set before anything can fail, so that didCompleteWithError can remove the file. In the
  // in-memory case no file exists at this path, which removeTempItemAtURL accepts silently.
  uploadingFile_ = temporaryFilePathWithSessionID(sessionID_);
  // Files left behind by earlier runs are swept here, before this request adds its own.
  maybeRemoveTempFilesAtURL(networkDirectory_, kTemporaryFileExpiry);
  std::shared_ptr<platform::URLSession> session;
  std::shared_ptr<platform::URLSessionTask> task;
  bool wroteFile = false;
  if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
    Error error;
    // The conditional yields a temporary copy of the body, and binding it to the const reference
    // keeps it alive to the end of this block.
    const Data& body = request.HTTPBody() ? *request.HTTPBody() : Data{};
    wroteFile = platform::files::writeAtomically(uploadingFile_, body, &error);
    if (!wroteFile) {
      log(Level::Error, 901000, kMessageWriteFailed, {Value(error)});
    } else {
      excludeFromBackupForURL(uploadingFile_);
      auto config = backgroundSessionConfigWithSessionID(sessionID_);
      populateSessionConfig(config, request);
      sessionConfig_ = config;
      // The main queue is given for the delegate callbacks. Passing shared_from_this means the
      // wrapper must already be owned by a shared pointer when a request starts.
      session = platform::URLSession::sessionWithConfiguration(config, shared_from_this(),
                                                              platform::DispatchQueue::main());
      task = session->uploadTaskWithRequest(request, platform::URL::fileURLWithPath(uploadingFile_));
    }
  }
  if (!wroteFile) {
    // In memory: background off, no directory, or the body could not be written.
    auto config = platform::URLSessionConfiguration::defaultSessionConfiguration();
    populateSessionConfig(config, request);
    sessionConfig_ = config;
    session = platform::URLSession::sessionWithConfiguration(config, shared_from_this(),
                                                            platform::DispatchQueue::main());
    task = session->uploadTaskWithRequest(request, request.HTTPBody() ? *request.HTTPBody() : Data{});
  }
  return startTask(session, task, request, std::move(completionHandler));
}

std::string UTLNetworkURLSession::sessionIDFromAsyncGETRequest(const platform::URLRequest& request,
                                                               UTLNetworkURLSessionCompletionHandler completionHandler) {
  auto config = backgroundNetworkEnabled_ ? backgroundSessionConfigWithSessionID(sessionID_)
                                          : platform::URLSessionConfiguration::defaultSessionConfiguration();
  populateSessionConfig(config, request);
  sessionConfig_ = config;
  auto session =
      platform::URLSession::sessionWithConfiguration(config, shared_from_this(), platform::DispatchQueue::main());
  // A download task delivers its body as a file through didFinishDownloadingToURL, unlike the
  // upload tasks of a POST, whose answer arrives in pieces through didReceiveData.
  std::shared_ptr<platform::URLSessionTask> task = session->downloadTaskWithRequest(request);
  return startTask(session, task, request, std::move(completionHandler));
}

// Common end of the POST and GET paths. It returns the session ID once the task is running, or an
// empty string when no session or task could be made.
std::string UTLNetworkURLSession::startTask(const std::shared_ptr<platform::URLSession>& session,
                                            const std::shared_ptr<platform::URLSessionTask>& task,
                                            const platform::URLRequest& request,
                                            UTLNetworkURLSessionCompletionHandler completionHandler) {
  if (!session || !task) {
    // A session without a task would never complete, so it is cancelled here instead of in
    // didCompleteWithError.
    if (session) session->invalidateAndCancel();
    // The client reports its own failure to the caller; one report is enough.
    if (reportsCreationFailure_) {
      callCompletionHandler(std::move(completionHandler), std::nullopt, std::nullopt,
                            networkError(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidSession), kContextNoSession));
    } else {
      log(Level::Error, 901017, kMessageNetworkError,
          {Value(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidSession)),
           Value(networkError(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidSession), kContextNoSession))});
    }
    return "";
  }
  URLSession_ = session;
  // Map entry, request and handler are all in place before resume, because callbacks can come as
  // soon as the task runs. A handler stored later could be missed by didCompleteWithError, and the
  // caller would never hear of the result.
  setSessionInFetcherMap(shared_from_this(), sessionID_);
  request_ = request;
  {
    std::lock_guard lock(mutex_);
    completionHandler_ = std::move(completionHandler);
  }
  task->resume();
  return sessionID_;
}

void UTLNetworkURLSession::didReceiveData(const SessionPtr&, const DataTaskPtr& task, const Data& data) {
  std::lock_guard lock(mutex_);
  // Pieces may still arrive between the cancel and the completion; they must not start a new
  // buffer.
  if (overLimit_) return;
  if (!downloadedData_) downloadedData_ = Data{};
  // An answer of exactly the maximum is kept. With a maximum of 1000 and 900 bytes gathered, a
  // piece of 100 fits, while one of 101 drops the whole buffer.
  if (downloadedData_->size() + data.size() > maximumResponseBytes_) {
    // An answer past the cap is not kept: the task is cancelled and completes with that error.
    overLimit_ = true;
    downloadedData_.reset();
    if (task) task->cancel();
    return;
  }
  downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

void UTLNetworkURLSession::didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr& task,
                                                     const platform::URL& location) {
  std::string path = location.path();
  if (path.empty()) {
    log(Level::Error, 901001, kMessageEmptyTempPath);
    std::lock_guard lock(mutex_);
    downloadedData_.reset();
    return;
  }
  // The size is taken from the file's attributes, so an answer past the cap is never loaded into
  // memory. The download has already ended here, so there is nothing to cancel; overLimit_ makes
  // the completion report an error.
  auto attributes = platform::files::attributes(path);
  if (attributes && attributes->size > maximumResponseBytes_) {
    std::lock_guard lock(mutex_);
    overLimit_ = true;
    downloadedData_.reset();
    (void)task;
    return;
  }
  Error error;
  auto bytes = platform::files::read(path, &error);
  if (!bytes) log(Level::Error, 901002, kMessageCannotRead, {Value(error)});
  // Locked only after the reading and logging are done. When the read failed, the assignment
  // leaves no data.
  std::lock_guard lock(mutex_);
  downloadedData_ = std::move(bytes);
}

void UTLNetworkURLSession::willPerformHTTPRedirection(
    const SessionPtr&, const TaskPtr& task, const platform::HTTPURLResponse& response, platform::URLRequest newRequest,
    std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  int status = response.statusCode();
  // Refusing a redirect makes the 3xx answer itself the result, so the caller sees its status and
  // headers. Other redirects, such as 303 and 308, are followed below.
  if (status == 300 || status == 301 || status == 302 || status == 307) {
    completionHandler(std::nullopt);
    return;
  }
  auto previous = task ? task->currentRequest() : std::nullopt;
  // The comparison is with the task's current request. When the origin differs, setting a
  // credential header to none takes it off the new request, so it does not reach another host.
  if (previous && originOf(previous->URL()) != originOf(newRequest.URL())) {
    for (const std::string& name : credentialHeaderFields_) newRequest.setValue(std::nullopt, name);
  }
  completionHandler(std::move(newRequest));
}

void UTLNetworkURLSession::didReceiveChallenge(const SessionPtr&, const TaskPtr& task,
                                               const platform::URLAuthenticationChallenge& challenge,
                                               ChallengeHandler completionHandler) {
  using Disposition = platform::URLSessionAuthChallengeDisposition;
  // Only server trust is judged here; other methods, such as a password prompt, are left to the
  // system's own handling.
  if (challenge.protectionSpace.authenticationMethod != platform::NSURLAuthenticationMethodServerTrust) {
    completionHandler(Disposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  // Used for the log lines only. The host stands in when the task or its request has no URL.
  std::string url = task && task->currentRequest() && task->currentRequest()->URL()
                        ? task->currentRequest()->URL()->absoluteString()
                        : challenge.protectionSpace.host;
  auto trust = challenge.protectionSpace.serverTrust;
  if (!trust) {
    log(Level::Debug, 901004, kMessageEmptyTrust, {Value(url)});
    completionHandler(Disposition::PerformDefaultHandling, std::nullopt);
    return;
  }
  auto credential = platform::URLCredential::credentialForTrust(trust);
  log(Level::Debug, 901006, kMessageChallenge, {Value(url)});
  // The shared pointer keeps the wrapper alive until the evaluation on the other queue has
  // finished.
  auto self = shared_from_this();
  // Evaluation may take a while (chain building): never on the main queue, one at a time.
  platform::DispatchQueue::global()->async([self, trust, credential, url, completionHandler] {
    // Starts as a refusal, so a result that is not explicitly accepted below ends in cancelling
    // the challenge.
    bool allow = false;
    {
      std::lock_guard lock(trustEvaluationLock());
      platform::SecTrustResultType result = trust->evaluate();
      if (result == platform::SecTrustResultType::FatalTrustFailure ||
          result == platform::SecTrustResultType::Invalid || result == platform::SecTrustResultType::OtherError) {
        self->log(Level::Error, 901008, kMessageTrustFailed, {Value(static_cast<std::int64_t>(result)), Value(url)});
      } else {
        // Proceed is an explicit acceptance and Unspecified means the chain is valid without a
        // user setting. Results such as Deny or RecoverableTrustFailure are refused without an
        // error line.
        allow = result == platform::SecTrustResultType::Proceed || result == platform::SecTrustResultType::Unspecified;
      }
    }
    // The handler is called after the lock is released, so the next evaluation does not wait for
    // whatever the handler does.
    if (allow) {
      completionHandler(Disposition::UseCredential, credential);
    } else {
      self->log(Level::Debug, 901007, kMessageCancelChallenge, {Value(url)});
      completionHandler(Disposition::CancelAuthenticationChallenge, std::nullopt);
    }
  });
}

void UTLNetworkURLSession::didFinishEventsForBackgroundURLSession(const SessionPtr& session) {
  // A session without an identifier gives an empty string, for which no closure is found, as
  // addSystemCompletionHandler refuses empty identifiers.
  std::string identifier = session ? session->configuration().identifier().value_or("") : "";
  log(Level::Debug, 901003, kMessageBackgroundFinished, {Value(identifier)});
  callSystemCompletionHandler(identifier);
}

// Last step of each request: it settles the result, passes it on, and then clears the temporary
// file, the session and the map entries.
void UTLNetworkURLSession::didCompleteWithError(const SessionPtr& session, const TaskPtr& task,
                                                const std::optional<Error>& taskError) {
  UTLNetworkURLSessionCompletionHandler handler;
  std::optional<Data> data;
  {
    std::lock_guard lock(mutex_);
    // The handler is taken out under the lock, so a second completion finds none. The explicit
    // null is needed because a moved-from std::function has no defined content.
    handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    data = downloadedData_;
  }
  auto response = task ? task->response() : std::nullopt;
  std::optional<Error> error = taskError;
  // Three outcomes are told apart. A response without a task error is a success whatever its
  // status, so a 404 arrives with no error. A response with a task error loses the response. With
  // neither, or past the size cap without a task error, the error is EmptyResponse.
  if (response && !overLimit_ && !taskError) {
    error.reset();  // any whole answer is a success here; the caller judges the status
  } else if (response && taskError) {
    // The connection broke after the headers: a cut-off body is no answer.
    response.reset();
  } else if (!error) {
    error = networkError(static_cast<std::int64_t>(UTLNetworkErrorCode::EmptyResponse), kContextEmptyResponse);
  }
  // Needed for the size cap when there is no task error: the branch above only sets the error, and
  // the response would otherwise go out beside it.
  if (overLimit_) response.reset();
  callCompletionHandler(std::move(handler), response, data, error);
  removeTempItemAtURL(uploadingFile_);
  maybeRemoveTempFilesAtURL(networkDirectory_, kTemporaryFileExpiry);
  if (session) {
    // Invalidating lets the session release its delegate, which is this wrapper.
    session->finishTasksAndInvalidate();
    // This lock lives in the inner block and is released before the next one is taken. The mutex
    // is not recursive, so widening the block would deadlock. Both IDs are erased because the
    // session's identifier and sessionID_ are set separately.
    if (auto identifier = session->configuration().identifier()) {
      std::lock_guard lock(fetcherMap().mutex);
      fetcherMap().map.erase(*identifier);
    }
  }
  std::lock_guard lock(fetcherMap().mutex);
  fetcherMap().map.erase(sessionID_);
}

void UTLNetworkURLSession::callCompletionHandler(UTLNetworkURLSessionCompletionHandler handler,
                                                 std::optional<platform::HTTPURLResponse> response,
                                                 std::optional<Data> data, std::optional<Error> error) {
  // The error is logged even when there is no handler to receive it.
  if (error) log(Level::Error, 901017, kMessageNetworkError, {Value(error->code), Value(*error)});
  if (!handler) return;
  // The closure captures the session ID by value and not the wrapper, so the wrapper may be gone
  // when the handler runs.
  platform::DispatchQueue::main()->async(
      [handler = std::move(handler), response = std::move(response), data = std::move(data), sessionID = sessionID_,
       error = std::move(error)] { handler(response, data, sessionID, error); });
}

void UTLNetworkURLSession::maybeRemoveTempFilesAtURL(const std::string& directory, double expiringTime) {
  if (directory.empty()) return;
  Error error;
  auto entries = platform::files::contentsOfDirectory(directory, &error);
  if (!entries) {
    // A missing folder is normal before the first background upload and is not logged.
    if (error.code != platform::files::NSFileReadNoSuchFileError) log(Level::Debug, 901012, kMessageCannotList, {Value(error)});
    return;
  }
  double now = platform::Clock::current()->now();
  for (const std::string& name : *entries) {
    std::string path = directory + "/" + name;
    auto attributes = platform::files::attributes(path);
    // The entry may have vanished since the listing, for instance removed by a request that has
    // just completed.
    if (!attributes) continue;
    // The absolute difference also catches files dated in the future, as after the clock was set
    // back. With an expiry of 100 seconds and now at 1000, files created at 850 and at 1150 both
    // go, while one from 950 stays.
    if (std::fabs(now - attributes->creationDate.secondsSince1970) > expiringTime) removeTempItemAtURL(path);
  }
}

void UTLNetworkURLSession::removeTempItemAtURL(const std::string& path) {
  // A GET has no upload file, so its completion comes here with an empty path.
  if (path.empty()) return;
  Error error;
  if (!platform::files::removeItem(path, &error) && error.code != platform::files::NSFileNoSuchFileError) {
    log(Level::Error, 901013, kMessageCannotRemove, {Value(error.localizedDescription())});
  }
}

bool UTLNetworkURLSession::ensureTemporaryDirectoryExists() {
  Error error;
  auto attributes = platform::files::attributes(networkDirectory_, &error);
  if (attributes && attributes->isDirectory) return true;
  // Not finding the folder is the expected first-use case. Another read error is only a warning,
  // as creating the folder is still tried and decides the result.
  if (!attributes && error.code != platform::files::NSFileReadNoSuchFileError &&
      error.code != platform::files::NSFileNoSuchFileError) {
    log(Level::Warning, 901014, kMessageCannotAccess, {Value(error)});
  }
  Error createError;
  if (!platform::files::createDirectory(networkDirectory_, true, &createError)) {
    log(Level::Error, 901015, kMessageCannotCreateDirectory, {Value(createError)});
    return false;
  }
  // Reached only when the folder was not there before, so the backup flag is set once and not for
  // each upload.
  excludeFromBackupForURL(networkDirectory_);
  return true;
}

void UTLNetworkURLSession::excludeFromBackupForURL(const std::string& path) {
  if (path.empty()) return;
  if (!platform::files::setExcludedFromBackup(path, true)) log(Level::Error, 901016, kMessageCannotExclude);
}

// Registers a wrapper for an ID, or removes the entry when the wrapper is null. Another living
// wrapper under the same ID is displaced and its session told to finish.
void UTLNetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<UTLNetworkURLSession>& session,
                                                  const std::string& sessionID) {
  std::shared_ptr<UTLNetworkURLSession> old;
  {
    std::lock_guard lock(fetcherMap().mutex);
    auto found = fetcherMap().map.find(sessionID);
    if (found != fetcherMap().map.end()) old = found->second.lock();
    if (session) {
      fetcherMap().map[sessionID] = session;
    } else {
      fetcherMap().map.erase(sessionID);
    }
  }
  // Logging and invalidating happen after the map's mutex is released, so a logger delegate that
  // leads back into the map does not block on it. Registering the same wrapper again changes
  // nothing.
  if (old && old != session) {
    if (session) {
      old->log(Level::Info, 901019, platform::format(kMessageDiscarding, old->description()));
    }
    // The displaced session's running tasks may still finish; it only takes no new ones.
    if (auto oldSession = old->URLSession_.lock()) oldSession->finishTasksAndInvalidate();
  }
}

std::shared_ptr<UTLNetworkURLSession> UTLNetworkURLSession::sessionFromFetcherMapForSessionID(
    const std::string& sessionID) {
  std::lock_guard lock(fetcherMap().mutex);
  auto found = fetcherMap().map.find(sessionID);
  // The map holds weak pointers, so an entry whose wrapper has been destroyed gives null, just
  // like an unknown ID.
  return found == fetcherMap().map.end() ? nullptr : found->second.lock();
}

std::shared_ptr<UTLNetworkURLSession> UTLNetworkURLSession::fetcherWithSessionIdentifier(const std::string& sessionID) {
  if (auto existing = sessionFromFetcherMapForSessionID(sessionID)) return existing;
  // Only IDs with the prefix that the constructor puts in front of its own can be recreated;
  // others belong to someone else.
  if (!sessionID.starts_with(kUTLNetworkBackgroundSessionPrefix)) return nullptr;
  auto fresh = std::make_shared<UTLNetworkURLSession>(std::weak_ptr<UTLNetworkLoggerDelegate>());
  // Replaces the ID generated by the constructor. The map does not own the new wrapper, so it
  // lives only as long as somebody keeps the returned pointer.
  fresh->setSessionID(sessionID);
  setSessionInFetcherMap(fresh, sessionID);
  return fresh;
}

void UTLNetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                                 std::function<void()> completion) {
  // An ID of a foreign session is ignored and its closure is not called, so whoever owns that
  // session has to do it.
  if (!sessionID.starts_with(kUTLNetworkBackgroundSessionPrefix)) return;
  auto fetcher = fetcherWithSessionIdentifier(sessionID);
  if (!fetcher) {
    UTLLoggerWriteError(kService, false, netCode(900003), kMessageNoBackgroundSession, sessionID);
    return;
  }
  // The closure is stored, not run: didFinishEventsForBackgroundURLSession runs it when the
  // session reports its events as done.
  fetcher->addSystemCompletionHandler(std::move(completion), sessionID);
}

void UTLNetworkURLSession::addSystemCompletionHandler(std::function<void()> handler, const std::string& identifier) {
  if (!handler) {
    log(Level::Error, 901009, kMessageNilHandler);
    return;
  }
  if (identifier.empty()) {
    log(Level::Error, 901010, kMessageEmptyIdentifier);
    return;
  }
  // There is one slot per ID. A second closure brings a warning and then replaces the first, which
  // is not called.
  if (systemCompletionHandlers().objectForKey(identifier)) {
    log(Level::Warning, 901011, kMessageMultipleHandlers, {Value(identifier)});
  }
  systemCompletionHandlers().setObjectForKey(std::make_shared<SystemHandler>(std::move(handler)), identifier);
}

void UTLNetworkURLSession::callSystemCompletionHandler(const std::string& identifier) {
  auto stored = systemCompletionHandlers().objectForKey(identifier).objectAs<SystemHandler>();
  if (!stored) return;
  // Removed before the closure is queued, so a later call for the same ID finds nothing and does
  // not run it again. The captured pointer keeps it alive until the main queue gets to it.
  systemCompletionHandlers().removeObjectForKey(identifier);
  platform::DispatchQueue::main()->async([stored] { stored->handler(); });
}

bool UTLNetworkURLSession::hasSystemCompletionHandler(const std::string& identifier) {
  return static_cast<bool>(systemCompletionHandlers().objectForKey(identifier));
}

// ---------------------------------------------------------------------------------------------------------
// UTLNetwork

std::shared_ptr<UTLNetwork> UTLNetwork::create(const std::string& reachabilityHost) {
  std::shared_ptr<UTLNetwork> network(new UTLNetwork());
  // The checker takes the network as its delegate, which needs a shared pointer and so cannot be
  // done in the constructor.
  network->reachability_ = UTLReachabilityChecker::create(network, reachabilityHost);
  // Without a running checker the connection state would never be updated, so no network object is
  // given at all.
  if (!network->reachability_ || !network->reachability_->start()) return nullptr;
  return network;
}

UTLNetwork::~UTLNetwork() {
  if (reachability_) {
    // The delegate is cleared before the checker is stopped, so a late status change has no
    // half-destroyed network to call.
    reachability_->setReachabilityDelegate({});
    reachability_->stop();
  }
}

void UTLNetwork::reachability(UTLReachabilityChecker&, UTLReachabilityStatus status) {
  std::shared_ptr<UTLNetworkReachabilityDelegate> delegate;
  {
    std::lock_guard lock(mutex_);
    networkConnected_ =
        status == UTLReachabilityStatus::ReachableViaWiFi || status == UTLReachabilityStatus::ReachableViaCellular;
    delegate = reachabilityDelegate_.lock();
  }
  // Called after the lock is released, because the delegate is likely to ask isNetworkConnected,
  // which takes the same lock. The state is already updated by then.
  if (delegate) delegate->reachabilityDidChange();
}

void UTLNetwork::setLoggerDelegate(const std::shared_ptr<UTLNetworkLoggerDelegate>& delegate) {
  // A null delegate is refused, so an earlier one stays in place and cannot be unset this way.
  if (!delegate) {
    UTLLoggerWriteError(kService, false, netCode(900002), kMessageBadLogger);
    return;
  }
  std::lock_guard lock(mutex_);
  loggerDelegate_ = delegate;
}

std::shared_ptr<UTLNetworkLoggerDelegate> UTLNetwork::loggerDelegate() const {
  std::lock_guard lock(mutex_);
  return loggerDelegate_.lock();
}

void UTLNetwork::setReachabilityDelegate(const std::shared_ptr<UTLNetworkReachabilityDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  reachabilityDelegate_ = delegate;
}

bool UTLNetwork::isNetworkConnected() const {
  std::lock_guard lock(mutex_);
  return networkConnected_;
}

bool UTLNetwork::isDebugModeEnabled() const {
  std::lock_guard lock(mutex_);
  return debugModeEnabled_;
}

void UTLNetwork::setDebugModeEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  debugModeEnabled_ = enabled;
}

double UTLNetwork::timeoutInterval() const {
  std::lock_guard lock(mutex_);
  return timeoutInterval_;
}

void UTLNetwork::setTimeoutInterval(double seconds) {
  std::lock_guard lock(mutex_);
  timeoutInterval_ = seconds;
}

std::size_t UTLNetwork::maximumResponseBytes() const {
  std::lock_guard lock(mutex_);
  return maximumResponseBytes_;
}

void UTLNetwork::setMaximumResponseBytes(std::size_t bytes) {
  // Applies to requests made from now on: postURL and getURL copy the value into each wrapper.
  std::lock_guard lock(mutex_);
  maximumResponseBytes_ = bytes;
}

void UTLNetwork::setCredentialHeaderFields(std::set<std::string> names) {
  std::lock_guard lock(mutex_);
  credentialHeaderFields_ = std::move(names);
}

// Builds the common part of both request kinds; failureCode is written only when the URL cannot be
// parsed. Local caches are bypassed, so each request goes to the network.
std::optional<platform::URLRequest> UTLNetwork::makeRequest(const std::string& url, std::int64_t& failureCode) const {
  auto parsed = platform::URL::URLWithString(url);
  if (!parsed) {
    failureCode = static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidRequest);
    return std::nullopt;
  }
  // Read through the accessor, which takes the lock. A timeout of 0 stands for kDefaultTimeout,
  // while 5 stays 5 seconds.
  double timeout = timeoutInterval();
  platform::URLRequest request(*parsed, platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData,
                               timeout == 0 ? kDefaultTimeout : timeout);
  return request;
}

void UTLNetwork::handleRequestFailure(std::int64_t code, std::shared_ptr<platform::DispatchQueue> queue,
                                      UTLNetworkCompletionHandler completion) {
  Error error = networkError(code, kContextFailedRequest);
  UTLNetwork_logWithLevel(Level::Warning, 900002, kMessageFailedRequest, Array{Value(code), Value(error)});
  if (!completion) return;
  if (!queue) queue = platform::DispatchQueue::main();
  // The completion is queued even for an immediate failure, so the caller meets it in the same way
  // as a real answer.
  queue->async([completion = std::move(completion), error] { completion(std::nullopt, std::nullopt, error); });
}

std::string UTLNetwork::start(const std::shared_ptr<UTLNetworkURLSession>& wrapper, const platform::URLRequest& request,
                              bool post, std::shared_ptr<platform::DispatchQueue> queue,
                              UTLNetworkCompletionHandler completion) {
  // A weak pointer, so a request under way does not keep the network alive. If the network is gone
  // when the answer comes, the caller's completion is not called.
  std::weak_ptr<UTLNetwork> weakSelf = shared_from_this();
  auto callerQueue = queue ? queue : platform::DispatchQueue::main();
  UTLNetworkURLSessionCompletionHandler done = [weakSelf, callerQueue, completion](
                                                   std::optional<platform::HTTPURLResponse> response,
                                                   std::optional<Data> data, const std::string& sessionID,
                                                   std::optional<Error> error) {
    auto self = weakSelf.lock();
    if (!self) return;
    // The strong pointer carries the network across the hop to the caller's queue. The record is
    // dropped there, just before the completion runs.
    callerQueue->async([self, completion, response, data, sessionID, error] {
      if (!sessionID.empty()) self->requests_.removeObjectForKey(sessionID);
      if (completion) completion(response, data, error);
    });
  };
  // Recorded before the request starts: its completion, on the caller's queue, may run before this
  // thread goes on, and must find the record to remove it.
  const std::string recorded = wrapper->sessionID();
  // The record also holds the wrapper, to which the fetcher map has only a weak pointer.
  requests_.setObjectForKey(wrapper, recorded);
  std::string sessionID = post ? wrapper->sessionIDFromAsyncPOSTRequest(request, std::move(done))
                               : wrapper->sessionIDFromAsyncGETRequest(request, std::move(done));
  // An empty ID means the wrapper could not start and reported nothing to the completion, as
  // reportsCreationFailure_ is off. The record is taken back and the failure told from here, so
  // the caller hears of it once.
  if (sessionID.empty()) {
    requests_.removeObjectForKey(recorded);
    handleRequestFailure(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidRequest), queue, std::move(completion));
    return "";
  }
  UTLNetwork_logWithLevel(Level::Debug, post ? 900000 : 900001, post ? kMessageUploading : kMessageDownloading,
                          Value(request.URL() ? request.URL()->absoluteString() : ""));
  return sessionID;
}

// Sends the payload gzip-compressed. Problems with the URL, the request or the compression are
// reported through the completion, and the empty return value marks them too.
std::string UTLNetwork::postURL(const std::string& url, const Data& payload,
                                std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                UTLNetworkCompletionHandler completionHandler) {
  if (url.empty()) {
    handleRequestFailure(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidURL), queue, std::move(completionHandler));
    return "";
  }
  std::int64_t failure = 0;
  auto request = makeRequest(url, failure);
  if (!request) {
    handleRequestFailure(failure, queue, std::move(completionHandler));
    return "";
  }
  Error gzipError;
  auto compressed = utl_dataByGzippingData(payload, &gzipError);
  Data body;
  if (!compressed || gzipError.isSet()) {
    // Compression gives none without an error for an empty payload, which is valid and is sent as
    // an empty body. None for a payload with content, or an error, is a failure.
    if (gzipError.isSet() || !payload.empty()) {
      handleRequestFailure(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidPayload), queue,
                           std::move(completionHandler));
      return "";
    }
  } else {
    body = std::move(*compressed);
  }
  // The length is that of the compressed body, not of the payload.
  request->setValue(std::to_string(body.size()), "Content-Length");
  request->setHTTPBody(body);
  request->setHTTPMethod("POST");
  request->setValue("application/x-www-form-urlencoded", "Content-Type");
  request->setValue("gzip", "Content-Encoding");
  auto wrapper = std::make_shared<UTLNetworkURLSession>(weak_from_this());
  wrapper->setBackgroundNetworkEnabled(usingBackgroundSession);
  wrapper->setReportsCreationFailure(false);
  {
    // Both limits are copied under one lock. It must end before start, which logs through
    // loggerDelegate() and would take the same lock again.
    std::lock_guard lock(mutex_);
    wrapper->setMaximumResponseBytes(maximumResponseBytes_);
    wrapper->setCredentialHeaderFields(credentialHeaderFields_);
  }
  return start(wrapper, *request, true, std::move(queue), std::move(completionHandler));
}

std::string UTLNetwork::getURL(const std::string& url, const platform::HTTPHeaders& headers,
                               std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                               UTLNetworkCompletionHandler completionHandler) {
  if (url.empty()) {
    handleRequestFailure(static_cast<std::int64_t>(UTLNetworkErrorCode::InvalidURL), queue, std::move(completionHandler));
    return "";
  }
  std::int64_t failure = 0;
  auto request = makeRequest(url, failure);
  if (!request) {
    handleRequestFailure(failure, queue, std::move(completionHandler));
    return "";
  }
  request->setHTTPMethod("GET");
  // The caller's headers may include credentials; populateSessionConfig later keeps the registered
  // names out of the session's own headers.
  request->setAllHTTPHeaderFields(headers);
  auto wrapper = std::make_shared<UTLNetworkURLSession>(weak_from_this());
  wrapper->setBackgroundNetworkEnabled(usingBackgroundSession);
  wrapper->setReportsCreationFailure(false);
  {
    std::lock_guard lock(mutex_);
    wrapper->setMaximumResponseBytes(maximumResponseBytes_);
    wrapper->setCredentialHeaderFields(credentialHeaderFields_);
  }
  return start(wrapper, *request, false, std::move(queue), std::move(completionHandler));
}

void UTLNetwork::handleEventsForBackgroundURLSessionID(const std::string& sessionID, std::function<void()> completion) {
  UTLNetworkURLSession::handleEventsForBackgroundURLSessionID(sessionID, std::move(completion));
}

void UTLNetwork::UTLNetwork_logWithLevel(Level level, std::int64_t messageCode, const std::string& message,
                                         const Array& contexts) {
  // A delegate gets lines of all levels and decides for itself; the filter below applies only to
  // the console.
  if (auto delegate = loggerDelegate()) {
    delegate->UTLNetwork_logWithLevel(level, messageCode, message, contexts);
    return;
  }
  // In effect only Debug lines are held back, unless debug mode is on.
  if (!isDebugModeEnabled() && level != Level::Error && level != Level::Warning && level != Level::Info) return;
  writeToConsole(level, messageCode, message, contexts);
}

void UTLNetwork::UTLNetwork_logWithLevel(Level level, std::int64_t messageCode, const std::string& message,
                                         const Value& context) {
  if (auto delegate = loggerDelegate()) {
    delegate->UTLNetwork_logWithLevel(level, messageCode, message, context);
    return;
  }
  // A nil context becomes an empty list, so the console line ends after the message instead of
  // showing "(nil)".
  UTLNetwork_logWithLevel(level, messageCode, message, context.isNil() ? Array{} : Array{context});
}

void UTLNetwork::UTLNetwork_logWithLevel(Level level, std::int64_t messageCode, const std::string& message) {
  if (auto delegate = loggerDelegate()) {
    delegate->UTLNetwork_logWithLevel(level, messageCode, message);
    return;
  }
  UTLNetwork_logWithLevel(level, messageCode, message, Array{});
}

}  // namespace utilities
