/*
 * Turns a method, a URL string and parameters into a request through the request serialiser, makes
 * a task from it with the base class, and routes the task's completion to a success or a failure
 * block. The plain verbs share dataTaskWithHTTPMethod and then start the task; the multipart POST
 * follows the same steps with an upload task. The base URL is settled in the constructor and read
 * without a lock, while the request serialiser can be swapped at run time under its mutex. Copying
 * and unarchiving both begin with initWithBaseURL and then replace the default parts.
 */
#include "net/httpclient/http_session_manager.h"

#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/net/url_error.h"

namespace httpclient {
namespace {

constexpr const char* kInvalidSecurityPolicy = "Invalid Security Policy";
// setSecurityPolicy fills the placeholder with the name of the pinning mode.
constexpr const char* kInvalidSecurityPolicyReason =
    "A security policy configured with `%@` can only be applied on a manager with a secure base URL (i.e. https)";

// Archive keys.
constexpr const char* kBaseURLKey = "baseURL";
// encodeWithCoder writes under these keys and initWithCoder looks them up, so changing a string
// cuts off that part of archives already written.
constexpr const char* kRequestSerializerKey = "requestSerializer";
constexpr const char* kResponseSerializerKey = "responseSerializer";
constexpr const char* kSecurityPolicyKey = "securityPolicy";

}  // namespace

std::string HCSSLPinningModeName(unsigned long mode) {
  switch (mode) {
    case HCSSLPinningModeNone: return "HCSSLPinningModeNone";
    case HCSSLPinningModePublicKey: return "HCSSLPinningModePublicKey";
    case HCSSLPinningModeCertificate: return "HCSSLPinningModeCertificate";
    // The parameter is a plain number, so values outside the three modes can arrive; they get a
    // text instead of an error.
    default: return "Unknown Pinning Mode";
  }
}

std::shared_ptr<HCHTTPSessionManager> HCHTTPSessionManager::initWithBaseURL(
    std::optional<platform::URL> baseURL, std::optional<platform::URLSessionConfiguration> configuration) {
  // The constructor is protected, which std::make_shared cannot reach, hence the plain new.
  // setUp() runs after construction has finished, so virtual calls made from it reach the complete
  // object.
  auto manager = std::shared_ptr<HCHTTPSessionManager>(new HCHTTPSessionManager(std::move(baseURL), std::move(configuration)));
  manager->setUp();
  return manager;
}

HCHTTPSessionManager::HCHTTPSessionManager(std::optional<platform::URL> baseURL,
                                           std::optional<platform::URLSessionConfiguration> configuration)
    : HCURLSessionManager(std::move(configuration)), requestSerializer_(HCHTTPRequestSerializer::serializer()) {
  // Relative paths resolve below the base's path only when it ends with "/".
  if (baseURL && !baseURL->percentEncodedPath().empty() && baseURL->absoluteString().back() != '/') {
    // With a base path of "/v1", the relative "users" would resolve to "/users"; with "/v1/" it
    // resolves to "/v1/users". Appending an empty component adds just the slash. A base without a
    // path is left as it is.
    baseURL = baseURL->URLByAppendingPathComponent("");
  }
  baseURL_ = std::move(baseURL);
  // JSON is the starting choice for responses; copy() and initWithCoder() replace it when they
  // have a serialiser to carry over.
  setResponseSerializer(HCJSONResponseSerializer::serializer());
}

std::shared_ptr<HCHTTPRequestSerializer> HCHTTPSessionManager::requestSerializer() const {
  // The caller gets its own shared pointer, so a request being built keeps its serialiser alive
  // even if another thread installs a new one meanwhile.
  std::lock_guard lock(serializerMutex_);
  return requestSerializer_;
}

// The serialiser must not be null: building requests and copy() call through it without a check.
// Requests already built are unaffected by the change.
void HCHTTPSessionManager::setRequestSerializer(std::shared_ptr<HCHTTPRequestSerializer> serializer) {
  std::lock_guard lock(serializerMutex_);
  requestSerializer_ = std::move(serializer);
}

void HCHTTPSessionManager::setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy) {
  // A null policy and one that does not pin pass with any base URL. The check comes before the
  // base class stores anything, so a refused policy leaves the previous one in place.
  if (policy && policy->SSLPinningMode() != HCSSLPinningModeNone && (!baseURL_ || baseURL_->scheme() != "https")) {
    platform::raise(kInvalidSecurityPolicy, kInvalidSecurityPolicyReason, HCSSLPinningModeName(policy->SSLPinningMode()));
  }
  HCURLSessionManager::setSecurityPolicy(std::move(policy));
}

std::optional<std::string> HCHTTPSessionManager::absoluteURLString(const std::string& URLString) const {
  // By the usual URL resolution, a string that is itself absolute ignores the base, and one
  // starting with "/" replaces the base's whole path. The result is flattened to full text because
  // the serialiser takes a string; nothing is returned when the text does not parse.
  auto url = baseURL_ ? platform::URL::URLWithString(URLString, *baseURL_) : platform::URL::URLWithString(URLString);
  if (!url) return std::nullopt;
  return url->absoluteString();
}

// Reports a failure that happened before any task existed, so the block receives a null task.
// Going through the queue keeps the block off the caller's stack, so it cannot run inside the call
// that failed, for example while the caller holds a lock.
void HCHTTPSessionManager::failLater(Failure failure, platform::Error error) {
  if (!failure) return;
  auto queue = completionQueue();
  if (!queue) queue = platform::DispatchQueue::main();
  queue->async([failure, error] { failure(nullptr, error); });
}

// The common path of the plain verbs: resolve the URL, serialise, add headers, create the task,
// attach the completion. The task is returned unstarted so that the handler is in place before
// anything can finish; the caller must resume it.
std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::dataTaskWithHTTPMethod(
    const std::string& method, const std::string& URLString, const platform::Value& parameters, const Headers& headers,
    ProgressBlock uploadProgress, ProgressBlock downloadProgress, Success success, Failure failure) {
  platform::Error error;
  std::optional<platform::URLRequest> request;
  if (auto absolute = absoluteURLString(URLString)) {
    // The serialiser reports its reason through `error`, which is handed to the failure block
    // below when no request comes back.
    request = requestSerializer()->requestWithMethod(method, *absolute, parameters, &error);
  } else {
    error = platform::makeURLError(platform::NSURLErrorBadURL);
  }
  // Catches both an unusable URL and a serialiser failure; either way the caller gets null and the
  // failure block is queued.
  if (!request) {
    failLater(std::move(failure), std::move(error));
    return nullptr;
  }
  // Applied after serialisation, so the caller's headers have the last word over values the
  // serialiser set for the same fields.
  for (const auto& [field, value] : headers) request->setValue(value, field);
  auto task = dataTaskWithRequest(*request, std::move(uploadProgress), std::move(downloadProgress), nullptr);
  // The completion needs the task itself: set it now that the task exists.
  std::weak_ptr<platform::URLSessionDataTask> weak = task;
  // The handler holds the task weakly, so the task is not kept alive by its own completion. The
  // blocks are captured by copy because they outlive this call. If the task has already gone when
  // the handler runs, lock() gives null and the blocks receive a null task.
  if (auto delegate = delegateForTask(task)) {
    delegate->setCompletionHandler([weak, success, failure](const std::optional<platform::HTTPURLResponse>&,
                                                            const platform::Value& object,
                                                            const std::optional<platform::Error>& e) {
      auto t = weak.lock();
      // The error alone decides: when there is one, success is not called, whatever the object
      // holds. A missing block simply means that outcome goes unreported.
      if (e) {
        if (failure) failure(t, *e);
      } else if (success) {
        success(t, object);
      }
    });
  }
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::GET(const std::string& URLString,
                                                                        const platform::Value& parameters,
                                                                        const Headers& headers, ProgressBlock downloadProgress,
                                                                        Success success, Failure failure) {
  auto task = dataTaskWithHTTPMethod("GET", URLString, parameters, headers, nullptr, std::move(downloadProgress),
                                     std::move(success), std::move(failure));
  // A null task means the request could not be built and the failure block, if given, is already
  // queued, so there is nothing to start.
  if (task) task->resume();
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::HEAD(const std::string& URLString,
                                                                         const platform::Value& parameters,
                                                                         const Headers& headers, HeadSuccess success,
                                                                         Failure failure) {
  Success dropObject;
  // Adapts the one-argument block to the shared signature by dropping the response object. The
  // wrapper is made only for a non-empty block: wrapping an empty one would look callable to
  // dataTaskWithHTTPMethod and throw when invoked.
  if (success) dropObject = [success](const std::shared_ptr<platform::URLSessionDataTask>& t, const platform::Value&) { success(t); };
  auto task = dataTaskWithHTTPMethod("HEAD", URLString, parameters, headers, nullptr, nullptr, std::move(dropObject),
                                     std::move(failure));
  if (task) task->resume();
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::POST(const std::string& URLString,
                                                                         const platform::Value& parameters,
                                                                         const Headers& headers, ProgressBlock uploadProgress,
                                                                         Success success, Failure failure) {
  // The progress block goes into the upload slot here and the download slot stays null, the
  // reverse of GET.
  auto task = dataTaskWithHTTPMethod("POST", URLString, parameters, headers, std::move(uploadProgress), nullptr,
                                     std::move(success), std::move(failure));
  if (task) task->resume();
  return task;
}

// Has its own path because the body is assembled through the constructing block and sent as a
// streamed upload. URL resolution, error reporting, headers and completion mirror
// dataTaskWithHTTPMethod, so a change to those steps there normally belongs here too.
std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::POST(
    const std::string& URLString, const platform::Value& parameters, const Headers& headers,
    HCHTTPRequestSerializer::ConstructingBodyBlock block, ProgressBlock uploadProgress, Success success, Failure failure) {
  platform::Error error;
  std::optional<platform::URLRequest> request;
  if (auto absolute = absoluteURLString(URLString)) {
    request = requestSerializer()->multipartFormRequestWithMethod("POST", *absolute, parameters, block, &error);
  } else {
    error = platform::makeURLError(platform::NSURLErrorBadURL);
  }
  if (!request) {
    failLater(std::move(failure), std::move(error));
    return nullptr;
  }
  for (const auto& [field, value] : headers) request->setValue(value, field);
  auto task = uploadTaskWithStreamedRequest(*request, std::move(uploadProgress), nullptr);
  std::weak_ptr<platform::URLSessionDataTask> weak = task;
  // As for the plain verbs, the handler refers to the task weakly and may pass null to the blocks.
  if (auto delegate = delegateForTask(task)) {
    delegate->setCompletionHandler([weak, success, failure](const std::optional<platform::HTTPURLResponse>&,
                                                            const platform::Value& object,
                                                            const std::optional<platform::Error>& e) {
      auto t = weak.lock();
      if (e) {
        if (failure) failure(t, *e);
      } else if (success) {
        success(t, object);
      }
    });
  }
  // Started last, once the handler is attached; a task that finished earlier would have no block
  // to report to.
  task->resume();
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::PUT(const std::string& URLString,
                                                                        const platform::Value& parameters,
                                                                        const Headers& headers, Success success, Failure failure) {
  // The two nulls are the upload and download progress slots; PUT, PATCH and DELETE offer no
  // progress reporting.
  auto task = dataTaskWithHTTPMethod("PUT", URLString, parameters, headers, nullptr, nullptr, std::move(success),
                                     std::move(failure));
  if (task) task->resume();
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::PATCH(const std::string& URLString,
                                                                          const platform::Value& parameters,
                                                                          const Headers& headers, Success success,
                                                                          Failure failure) {
  auto task = dataTaskWithHTTPMethod("PATCH", URLString, parameters, headers, nullptr, nullptr, std::move(success),
                                     std::move(failure));
  if (task) task->resume();
  return task;
}

std::shared_ptr<platform::URLSessionDataTask> HCHTTPSessionManager::DELETE(const std::string& URLString,
                                                                           const platform::Value& parameters,
                                                                           const Headers& headers, Success success,
                                                                           Failure failure) {
  auto task = dataTaskWithHTTPMethod("DELETE", URLString, parameters, headers, nullptr, nullptr, std::move(success),
                                     std::move(failure));
  if (task) task->resume();
  return task;
}

// Builds a new manager from the same base URL and configuration, then gives it separate copies of
// the parts, so that reconfiguring one manager does not reach the other. The base URL already has
// its trailing slash, so the constructor leaves it unchanged.
std::shared_ptr<HCURLSessionManager> HCHTTPSessionManager::copy() const {
  auto other = initWithBaseURL(baseURL_, sessionConfiguration());
  other->setRequestSerializer(requestSerializer()->copy());
  if (auto serializer = responseSerializer()) other->setResponseSerializer(serializer->copy());
  // Names the base class's setter to step around the https check in the override, which could
  // raise here; the policy is carried over to a manager with the same base URL.
  if (auto policy = securityPolicy()) other->HCURLSessionManager::setSecurityPolicy(policy->copy());
  return other;
}

// The request serialiser is written unconditionally, while the base URL, response serialiser and
// policy are left out when absent. initWithCoder copes with the gaps by keeping what the
// constructor set.
void HCHTTPSessionManager::encodeWithCoder(platform::KeyedArchiver& coder) const {
  HCURLSessionManager::encodeWithCoder(coder);
  if (baseURL_) coder.encodeObject(platform::Value(baseURL_->absoluteString()), kBaseURLKey);
  coder.encodeObject(platform::Value(std::static_pointer_cast<platform::SecureCoding>(requestSerializer())), kRequestSerializerKey);
  if (auto serializer = responseSerializer()) {
    coder.encodeObject(platform::Value(std::static_pointer_cast<platform::SecureCoding>(serializer)), kResponseSerializerKey);
  }
  if (auto policy = securityPolicy()) {
    coder.encodeObject(platform::Value(std::static_pointer_cast<platform::SecureCoding>(policy)), kSecurityPolicyKey);
  }
}

std::shared_ptr<platform::SecureCoding> HCHTTPSessionManager::initWithCoder(platform::KeyedUnarchiver& coder) {
  const platform::Value base = coder.decodeObjectOfClass(platform::kArchiveClassString, kBaseURLKey);
  // The manager is created with its base URL first because the policy check further down depends
  // on it. A missing entry, or text that does not parse, gives a manager without a base.
  auto manager = initWithBaseURL(base.isString() ? platform::URL::URLWithString(base.asString()) : std::nullopt,
                                 configurationFromCoder(coder));
  // Secure decoding admits only the classes it is told to expect, so these plain value types are
  // allowed next to the specific classes of each part.
  const std::set<std::string> values = {platform::kArchiveClassDictionary, platform::kArchiveClassArray,
                                        platform::kArchiveClassString, platform::kArchiveClassNumber,
                                        platform::kArchiveClassData};
  // Works on a copy of the plain types, so the classes added for one part are not admitted for the
  // next.
  auto with = [&values](std::initializer_list<const char*> classes) {
    std::set<std::string> all = values;
    all.insert(classes.begin(), classes.end());
    return all;
  };
  // A result of another type leaves the default serialiser in place. A new request serialiser
  // class has to be listed here and registered in HCRegisterArchiveClasses before it can be read
  // back.
  if (auto request = coder
                         .decodeObjectOfClasses(with({HCHTTPRequestSerializer::kClassName, HCJSONRequestSerializer::kClassName,
                                                      HCPropertyListRequestSerializer::kClassName}),
                                                kRequestSerializerKey)
                         .objectAs<HCHTTPRequestSerializer>()) {
    manager->setRequestSerializer(std::move(request));
  }
  // Follows the same pattern; when nothing usable is decoded, the JSON serialiser from the
  // constructor stays.
  if (auto response = coder
                          .decodeObjectOfClasses(with({HCHTTPResponseSerializer::kClassName, HCJSONResponseSerializer::kClassName,
                                                       HCXMLParserResponseSerializer::kClassName,
                                                       HCPropertyListResponseSerializer::kClassName,
                                                       HCCompoundResponseSerializer::kClassName}),
                                                 kResponseSerializerKey)
                          .objectAs<HCHTTPResponseSerializer>()) {
    manager->setResponseSerializer(std::move(response));
  }
  if (auto policy = coder.decodeObjectOfClasses(with({HCSecurityPolicy::kClassName}), kSecurityPolicyKey)
                        .objectAs<HCSecurityPolicy>()) {
    // Unlike copy(), this goes through the checking override, so an archive that combines a
    // pinning policy with a base URL that is not https raises during decoding.
    manager->setSecurityPolicy(std::move(policy));
  }
  return manager;
}

std::string HCHTTPSessionManager::description() const {
  // Without a base URL the text shows "(null)" in its place.
  return platform::format("<%@: %p, baseURL: %@, operationQueue: %@>", "HCHTTPSessionManager", this,
                          baseURL_ ? baseURL_->absoluteString() : std::string("(null)"), operationQueue()->label());
}

}  // namespace httpclient
