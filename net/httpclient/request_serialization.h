// Request serialisers of the HTTP client: they build URL requests from a method, a URL string and
// parameters, with default header fields (language, user agent, authorisation, the caller's) and the
// request properties the caller changed.
//
// `HCHTTPRequestSerializer` puts parameters into the query for "GET", "HEAD" and "DELETE" and into a
// form-encoded body otherwise, and builds streamed multipart requests. `HCJSONRequestSerializer` and
// `HCPropertyListRequestSerializer` send body parameters as JSON or as a property list instead.
//
// Threads: header fields may be read and written from any thread (a reader/writer lock guards them);
// the other properties are set while the serialiser is configured and only read afterwards. Requests
// may be built on any thread. Failures come back as nothing plus an error; nothing raises.
//
// Basic credentials (`setAuthorizationHeaderFieldWithUsername`) go on every request this serialiser
// builds, plain http included; nothing in the system sets them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "net/httpclient/localized.h"
#include "net/httpclient/multipart.h"
#include "platform/archive/keyed_archive.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

namespace httpclient {

class HCURLRequestSerialization {
 public:
  virtual ~HCURLRequestSerialization() = default;
  // A new request: `request` with the parameters and default headers applied; nothing on failure,
  // with `error` (may be null) set.
  [[nodiscard]] virtual std::optional<platform::URLRequest> requestBySerializingRequest(
      const platform::URLRequest& request, const platform::Value& parameters, platform::Error* error) const = 0;
};

enum HCHTTPRequestQueryStringSerializationStyle : unsigned long { HCHTTPRequestQueryStringDefaultStyle = 0 };

class HCHTTPRequestSerializer : public platform::SecureCoding, public HCURLRequestSerialization {
 public:
  using QueryStringSerialization =
      std::function<std::optional<std::string>(const platform::URLRequest&, const platform::Value&, platform::Error*)>;
  using ConstructingBodyBlock = std::function<void(HCMultipartFormData&)>;

  static inline const char* const kClassName = "HCHTTPRequestSerializer";

  HCHTTPRequestSerializer();
  static std::shared_ptr<HCHTTPRequestSerializer> serializer();

  unsigned long stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(unsigned long encoding) { stringEncoding_ = encoding; }

  // Request properties: copied into new requests only once set (even to the value they hold).
  bool allowsCellularAccess() const { return allowsCellularAccess_; }
  void setAllowsCellularAccess(bool v);
  platform::URLRequestCachePolicy cachePolicy() const { return cachePolicy_; }
  void setCachePolicy(platform::URLRequestCachePolicy v);
  bool HTTPShouldHandleCookies() const { return HTTPShouldHandleCookies_; }
  void setHTTPShouldHandleCookies(bool v);
  bool HTTPShouldUsePipelining() const { return HTTPShouldUsePipelining_; }
  void setHTTPShouldUsePipelining(bool v);
  std::uint64_t networkServiceType() const { return networkServiceType_; }
  void setNetworkServiceType(std::uint64_t v);
  double timeoutInterval() const { return timeoutInterval_; }
  void setTimeoutInterval(double v);
  // The names of the properties set so far.
  std::set<std::string> changedRequestProperties() const { return changedKeyPaths_; }

  // A snapshot of the default header fields.
  platform::HTTPHeaders HTTPRequestHeaders() const;
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  // Nothing removes the field.
  void setValue(const std::optional<std::string>& value, const std::string& field);
  void setAuthorizationHeaderFieldWithUsername(const std::string& username, const std::string& password);
  void clearAuthorizationHeader();

  const std::set<std::string>& HTTPMethodsEncodingParametersInURI() const { return methodsInURI_; }
  void setHTTPMethodsEncodingParametersInURI(std::set<std::string> methods) { methodsInURI_ = std::move(methods); }

  unsigned long queryStringSerializationStyle() const { return queryStringStyle_; }
  // Sets the style and drops the block.
  void setQueryStringSerializationWithStyle(unsigned long style);
  void setQueryStringSerializationWithBlock(QueryStringSerialization block) { queryStringBlock_ = std::move(block); }

  // A request for the method and URL with the changed properties and the parameters (nil: none).
  [[nodiscard]] std::optional<platform::URLRequest> requestWithMethod(const std::string& method,
                                                                      const std::string& URLString,
                                                                      const platform::Value& parameters,
                                                                      platform::Error* error) const;
  // A request whose body streams the flattened parameters as form fields, then what `block` adds.
  [[nodiscard]] std::optional<platform::URLRequest> multipartFormRequestWithMethod(
      const std::string& method, const std::string& URLString, const platform::Value& parameters,
      const ConstructingBodyBlock& block, platform::Error* error) const;
  // A copy of the request without its body stream, answered at once, while the stream is written to the
  // file on a global queue; `completionHandler` hears the outcome on the main queue.
  platform::URLRequest requestWithMultipartFormRequest(const platform::URLRequest& request, const platform::URL& fileURL,
                                                       std::function<void(std::optional<platform::Error>)> completionHandler) const;

  std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                  const platform::Value& parameters,
                                                                  platform::Error* error) const override;

  // A new serialiser of the same class with the header fields, the style and the block; the request
  // properties, encoding and URI methods are those of a new one.
  virtual std::shared_ptr<HCHTTPRequestSerializer> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;

 protected:
  // For copy and decoding: the parts of this class.
  void copyBaseInto(HCHTTPRequestSerializer& other) const;
  void decodeBase(platform::KeyedUnarchiver& coder);
  // The request with every default header field it does not have yet.
  platform::URLRequest withDefaultHeaders(const platform::URLRequest& request) const;
  static std::string upper(const std::string& text);

 private:
  void markChanged(const char* name) { changedKeyPaths_.insert(name); }

  unsigned long stringEncoding_ = NSUTF8StringEncoding;
  bool allowsCellularAccess_ = false;
  platform::URLRequestCachePolicy cachePolicy_ = platform::URLRequestCachePolicy::UseProtocolCachePolicy;
  bool HTTPShouldHandleCookies_ = false;
  bool HTTPShouldUsePipelining_ = false;
  std::uint64_t networkServiceType_ = 0;
  double timeoutInterval_ = 0;
  std::set<std::string> changedKeyPaths_;
  std::set<std::string> methodsInURI_ = {"GET", "HEAD", "DELETE"};
  unsigned long queryStringStyle_ = HCHTTPRequestQueryStringDefaultStyle;
  QueryStringSerialization queryStringBlock_;

  mutable std::shared_mutex headersMutex_;
  platform::HTTPHeaders headers_;  // guarded by headersMutex_
};

class HCJSONRequestSerializer final : public HCHTTPRequestSerializer {
 public:
  static inline const char* const kClassName = "HCJSONRequestSerializer";

  static std::shared_ptr<HCJSONRequestSerializer> serializer() { return serializerWithWritingOptions(0); }
  static std::shared_ptr<HCJSONRequestSerializer> serializerWithWritingOptions(unsigned long options);

  unsigned long writingOptions() const { return writingOptions_; }
  void setWritingOptions(unsigned long options) { writingOptions_ = options; }

  std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                  const platform::Value& parameters,
                                                                  platform::Error* error) const override;
  std::shared_ptr<HCHTTPRequestSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 private:
  unsigned long writingOptions_ = 0;
};

class HCPropertyListRequestSerializer final : public HCHTTPRequestSerializer {
 public:
  static inline const char* const kClassName = "HCPropertyListRequestSerializer";

  static std::shared_ptr<HCPropertyListRequestSerializer> serializer() {
    return serializerWithFormat(platform::PropertyListFormat::XML, 0);
  }
  static std::shared_ptr<HCPropertyListRequestSerializer> serializerWithFormat(platform::PropertyListFormat format,
                                                                               unsigned long writeOptions);

  platform::PropertyListFormat format() const { return format_; }
  void setFormat(platform::PropertyListFormat format) { format_ = format; }
  unsigned long writeOptions() const { return writeOptions_; }
  void setWriteOptions(unsigned long options) { writeOptions_ = options; }

  std::optional<platform::URLRequest> requestBySerializingRequest(const platform::URLRequest& request,
                                                                  const platform::Value& parameters,
                                                                  platform::Error* error) const override;
  std::shared_ptr<HCHTTPRequestSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 private:
  platform::PropertyListFormat format_ = platform::PropertyListFormat::XML;
  unsigned long writeOptions_ = 0;
};

}  // namespace httpclient
