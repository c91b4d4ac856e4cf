// What a URL session tells its delegate, on the session's delegate queue, in the order things happen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"
#include "platform/net/server_trust.h"
#include "platform/net/url_request.h"

namespace platform {

class URLSession;
class URLSessionTask;
class URLSessionDataTask;
class URLSessionDownloadTask;

inline constexpr std::string_view NSURLAuthenticationMethodServerTrust = "NSURLAuthenticationMethodServerTrust";

enum class URLSessionAuthChallengeDisposition {
  UseCredential = 0,
  PerformDefaultHandling = 1,
  CancelAuthenticationChallenge = 2,
  RejectProtectionSpace = 3,
};

enum class URLSessionResponseDisposition { Cancel = 0, Allow = 1 };

struct URLProtectionSpace {
  std::string host;
  int port = 0;
  std::string protocol;
  std::string authenticationMethod;
  std::shared_ptr<ServerTrust> serverTrust;
};

// What answers a challenge: for a server-trust challenge, the trust the delegate accepts.
struct URLCredential {
  std::shared_ptr<ServerTrust> trust;
  static URLCredential credentialForTrust(std::shared_ptr<ServerTrust> trust) { return {std::move(trust)}; }
};

struct URLAuthenticationChallenge {
  URLProtectionSpace protectionSpace;
  int previousFailureCount = 0;
};

// Every operation has a default: an unimplemented decision gets the session's own default answer.
class URLSessionDelegate {
 public:
  using SessionPtr = std::shared_ptr<URLSession>;
  using TaskPtr = std::shared_ptr<URLSessionTask>;
  using DataTaskPtr = std::shared_ptr<URLSessionDataTask>;
  using DownloadTaskPtr = std::shared_ptr<URLSessionDownloadTask>;
  using ChallengeHandler = std::function<void(URLSessionAuthChallengeDisposition, std::optional<URLCredential>)>;

  virtual ~URLSessionDelegate() = default;

  // Session events.
  virtual void didBecomeInvalidWithError(const SessionPtr&, const std::optional<Error>&) {}
  // A background session delivered every event of the tasks it took over.
  virtual void didFinishEventsForBackgroundURLSession(const SessionPtr&) {}

  // Task events. The server-trust challenge carries the chain the server presented; the default
  // handling accepts it only when it verifies against the system's and the configuration's anchors.
  virtual void didReceiveChallenge(const SessionPtr&, const TaskPtr&, const URLAuthenticationChallenge&,
                                   ChallengeHandler completionHandler) {
    completionHandler(URLSessionAuthChallengeDisposition::PerformDefaultHandling, std::nullopt);
  }
  // Answer the request to follow, or nothing to stop: the task then completes with the redirect response.
  virtual void willPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const HTTPURLResponse&,
                                          URLRequest newRequest,
                                          std::function<void(std::optional<URLRequest>)> completionHandler) {
    completionHandler(std::move(newRequest));
  }
  // A streamed body must be sent again (after a redirect that keeps the body).
  virtual void needNewBodyStream(const SessionPtr&, const TaskPtr&,
                                 std::function<void(std::shared_ptr<InputStream>)> completionHandler) {
    completionHandler(nullptr);
  }
  virtual void didSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t) {}
  virtual void didCompleteWithError(const SessionPtr&, const TaskPtr&, const std::optional<Error>&) {}

  // Data task events (not sent for tasks made with a completion handler).
  virtual void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const HTTPURLResponse&,
                                  std::function<void(URLSessionResponseDisposition)> completionHandler) {
    completionHandler(URLSessionResponseDisposition::Allow);
  }
  virtual void didReceiveData(const SessionPtr&, const DataTaskPtr&, const Data&) {}

  // Download task events. The file at `location` is removed when this call returns.
  virtual void didFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const URL& /*location*/) {}
  virtual void didWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t /*bytesWritten*/,
                            std::int64_t /*totalBytesWritten*/, std::int64_t /*totalBytesExpectedToWrite*/) {}
  virtual void didResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t /*fileOffset*/,
                                 std::int64_t /*expectedTotalBytes*/) {}
};

}  // namespace platform
