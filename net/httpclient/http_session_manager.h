// `HCHTTPSessionManager`: a URL-session manager with a base URL for relative paths, a request serialiser
// and one convenience per HTTP method that builds, starts and returns a data task whose outcome goes to
// a success or a failure block (on the completion queue, the main queue by default).
//
// Threads: the conveniences may be called from any thread. A request the serialiser cannot build ends
// in the failure block with no task, asynchronously. A pinning security policy needs an https base URL:
// setting one otherwise raises "Invalid Security Policy".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/httpclient/request_serialization.h"
#include "net/httpclient/url_session_manager.h"

namespace httpclient {

class HCHTTPSessionManager : public HCURLSessionManager {
 public:
  static inline const char* const kClassName = "HCHTTPSessionManager";
  using Success = std::function<void(const std::shared_ptr<platform::URLSessionDataTask>&, const platform::Value&)>;
  using HeadSuccess = std::function<void(const std::shared_ptr<platform::URLSessionDataTask>&)>;
  using Failure = std::function<void(const std::shared_ptr<platform::URLSessionDataTask>&, const platform::Error&)>;
  using Headers = std::vector<std::pair<std::string, std::string>>;

  static std::shared_ptr<HCHTTPSessionManager> manager() { return initWithBaseURL(std::nullopt, std::nullopt); }
  static std::shared_ptr<HCHTTPSessionManager> initWithBaseURL(
      std::optional<platform::URL> baseURL, std::optional<platform::URLSessionConfiguration> configuration = std::nullopt);
  static std::shared_ptr<HCHTTPSessionManager> initWithSessionConfiguration(
      std::optional<platform::URLSessionConfiguration> configuration) {
    return initWithBaseURL(std::nullopt, std::move(configuration));
  }

  // With a trailing "/" when it has a path.
  const std::optional<platform::URL>& baseURL() const { return baseURL_; }
  std::shared_ptr<HCHTTPRequestSerializer> requestSerializer() const;
  void setRequestSerializer(std::shared_ptr<HCHTTPRequestSerializer> serializer);
  // Raises "Invalid Security Policy" for a pinning policy without an https base URL.
  void setSecurityPolicy(std::shared_ptr<HCSecurityPolicy> policy) override;

  std::shared_ptr<platform::URLSessionDataTask> GET(const std::string& URLString, const platform::Value& parameters,
                                                    const Headers& headers, ProgressBlock downloadProgress,
                                                    Success success, Failure failure);
  std::shared_ptr<platform::URLSessionDataTask> HEAD(const std::string& URLString, const platform::Value& parameters,
                                                     const Headers& headers, HeadSuccess success, Failure failure);
  std::shared_ptr<platform::URLSessionDataTask> POST(const std::string& URLString, const platform::Value& parameters,
                                                     const Headers& headers, ProgressBlock uploadProgress,
                                                     Success success, Failure failure);
  // A multipart upload, already started.
  std::shared_ptr<platform::URLSessionDataTask> POST(const std::string& URLString, const platform::Value& parameters,
                                                     const Headers& headers,
                                                     HCHTTPRequestSerializer::ConstructingBodyBlock block,
                                                     ProgressBlock uploadProgress, Success success, Failure failure);
  std::shared_ptr<platform::URLSessionDataTask> PUT(const std::string& URLString, const platform::Value& parameters,
                                                    const Headers& headers, Success success, Failure failure);
  std::shared_ptr<platform::URLSessionDataTask> PATCH(const std::string& URLString, const platform::Value& parameters,
                                                      const Headers& headers, Success success, Failure failure);
  std::shared_ptr<platform::URLSessionDataTask> DELETE(const std::string& URLString, const platform::Value& parameters,
                                                       const Headers& headers, Success success, Failure failure);

  // Not started; none when the serialiser fails (then `failure` hears it).
  std::shared_ptr<platform::URLSessionDataTask> dataTaskWithHTTPMethod(const std::string& method, const std::string& URLString,
                                                                       const platform::Value& parameters,
                                                                       const Headers& headers, ProgressBlock uploadProgress,
                                                                       ProgressBlock downloadProgress, Success success,
                                                                       Failure failure);

  // Same base URL and configuration, copies of the serialisers and the policy.
  std::shared_ptr<HCURLSessionManager> copy() const override;
  std::string description() const override;

  std::string classNameForCoder() const override { return kClassName; }
  // The base class's fields, then "baseURL" (its text), "requestSerializer", "responseSerializer" and
  // "securityPolicy".
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 protected:
  HCHTTPSessionManager(std::optional<platform::URL> baseURL, std::optional<platform::URLSessionConfiguration> configuration);

 private:
  std::optional<std::string> absoluteURLString(const std::string& URLString) const;
  void failLater(Failure failure, platform::Error error);

  std::optional<platform::URL> baseURL_;
  mutable std::mutex serializerMutex_;
  std::shared_ptr<HCHTTPRequestSerializer> requestSerializer_;  // guarded by serializerMutex_
};

// "HCSSLPinningModeNone", "HCSSLPinningModePublicKey", "HCSSLPinningModeCertificate" or
// "Unknown Pinning Mode".
std::string HCSSLPinningModeName(unsigned long mode);

}  // namespace httpclient
