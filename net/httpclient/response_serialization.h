// Response serialisers of the HTTP client: they decide whether an HTTP answer is acceptable (status
// code and MIME type), build the error that says why not, and turn the body into an object.
//
// `HCHTTPResponseSerializer` validates and hands back the body data; `HCJSONResponseSerializer`,
// `HCXMLParserResponseSerializer` and `HCPropertyListResponseSerializer` validate then parse (a refused
// status alone still parses, a refused content type never does); `HCCompoundResponseSerializer` tries
// several in order.
//
// Threads: a serialiser is configured first, then called from any number of threads at once (it keeps
// no per-call state). Nothing raises: failures are a nil object and an error in the out-parameter,
// which receives nil when the answer is refused without an error being built (a refused content type
// with an empty body: callers see "no object").
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/httpclient/xml_parser.h"
#include "platform/archive/keyed_archive.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/value.h"
#include "platform/net/http_url_response.h"

namespace httpclient {

inline constexpr const char* HCURLResponseSerializationErrorDomain = "com.httpclient.error.serialization.response";
inline constexpr const char* HCResponseSerializationFailingResponseKey =
    "com.httpclient.serialization.response.error.response";
inline constexpr const char* HCResponseSerializationFailingDataKey =
    "com.httpclient.serialization.response.error.data";

// An HTTP response travelling inside a value (error user information).
class HCURLResponseObject final : public platform::Object {
 public:
  explicit HCURLResponseObject(platform::HTTPURLResponse response) : response_(std::move(response)) {}
  const platform::HTTPURLResponse& response() const { return response_; }
  std::string description() const override;

 private:
  platform::HTTPURLResponse response_;
};

// The underlying error when `error` is nil; `error` itself when there is no underlying error or it
// already has one; else `error` with `underlyingError` under the underlying-error key.
std::optional<platform::Error> HCErrorWithUnderlyingError(const std::optional<platform::Error>& error,
                                                          const std::optional<platform::Error>& underlyingError);
// Whether the error, or one down its chain of underlying errors, is the content-type refusal (-1016 of
// the response-serialisation domain).
bool HCErrorOrUnderlyingErrorHasCode(const std::optional<platform::Error>& error);
// The JSON object without null values (dictionary entries and array elements), recursively.
platform::Value HCStripJSONNulls(const platform::Value& object, unsigned long readingOptions);

using ErrorOut = std::optional<platform::Error>*;

class HCURLResponseSerialization {
 public:
  virtual ~HCURLResponseSerialization() = default;
  // The object of the answer, or nil; `error` (may be null) receives the failure.
  [[nodiscard]] virtual platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                                                  const std::optional<platform::Data>& data,
                                                                  ErrorOut error) const = 0;
};

class HCHTTPResponseSerializer : public platform::SecureCoding, public HCURLResponseSerialization {
 public:
  static inline const char* const kClassName = "HCHTTPResponseSerializer";

  HCHTTPResponseSerializer();
  static std::shared_ptr<HCHTTPResponseSerializer> serializer() { return std::make_shared<HCHTTPResponseSerializer>(); }

  // Nothing means any code / any type passes.
  const std::optional<std::set<int>>& acceptableStatusCodes() const { return acceptableStatusCodes_; }
  void setAcceptableStatusCodes(std::optional<std::set<int>> codes) { acceptableStatusCodes_ = std::move(codes); }
  const std::optional<std::set<std::string>>& acceptableContentTypes() const { return acceptableContentTypes_; }
  void setAcceptableContentTypes(std::optional<std::set<std::string>> types) {
    acceptableContentTypes_ = std::move(types);
  }

  // Whether the answer passes; when not, `error` (may be null) receives the reason (possibly nil).
  [[nodiscard]] bool validateResponse(const std::optional<platform::HTTPURLResponse>& response,
                                      const std::optional<platform::Data>& data, ErrorOut error) const;
  // Validates, then answers the data whatever the outcome.
  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;

  virtual std::shared_ptr<HCHTTPResponseSerializer> copy() const;

  static bool supportsSecureCoding() { return true; }
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
  std::string description() const override;

 protected:
  void copyBaseInto(HCHTTPResponseSerializer& other) const;
  void decodeBase(platform::KeyedUnarchiver& coder);
  // The common start of the parsing serialisers: false when parsing must not go on.
  bool validateForParsing(const std::optional<platform::HTTPURLResponse>& response,
                          const std::optional<platform::Data>& data, ErrorOut error) const;

 private:
  std::optional<std::set<int>> acceptableStatusCodes_;
  std::optional<std::set<std::string>> acceptableContentTypes_;
};

// Reading options of the JSON serialiser, numbered as the platform's.
inline constexpr unsigned long NSJSONReadingMutableContainers = 1;

class HCJSONResponseSerializer final : public HCHTTPResponseSerializer {
 public:
  static inline const char* const kClassName = "HCJSONResponseSerializer";

  HCJSONResponseSerializer();
  static std::shared_ptr<HCJSONResponseSerializer> serializer() { return serializerWithReadingOptions(0); }
  static std::shared_ptr<HCJSONResponseSerializer> serializerWithReadingOptions(unsigned long options);

  unsigned long readingOptions() const { return readingOptions_; }
  void setReadingOptions(unsigned long options) { readingOptions_ = options; }
  bool removesKeysWithNullValues() const { return removesKeysWithNullValues_; }
  void setRemovesKeysWithNullValues(bool on) { removesKeysWithNullValues_ = on; }

  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 private:
  unsigned long readingOptions_ = 0;
  bool removesKeysWithNullValues_ = false;
};

// Answers an unstarted `XMLParser` over the body.
class HCXMLParserResponseSerializer final : public HCHTTPResponseSerializer {
 public:
  static inline const char* const kClassName = "HCXMLParserResponseSerializer";

  HCXMLParserResponseSerializer();
  static std::shared_ptr<HCXMLParserResponseSerializer> serializer() {
    return std::make_shared<HCXMLParserResponseSerializer>();
  }

  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);
};

class HCPropertyListResponseSerializer final : public HCHTTPResponseSerializer {
 public:
  static inline const char* const kClassName = "HCPropertyListResponseSerializer";

  HCPropertyListResponseSerializer();
  static std::shared_ptr<HCPropertyListResponseSerializer> serializer() {
    return serializerWithFormat(platform::PropertyListFormat::XML, 0);
  }
  static std::shared_ptr<HCPropertyListResponseSerializer> serializerWithFormat(platform::PropertyListFormat format,
                                                                                unsigned long readOptions);

  // Only archived and copied: reading takes whatever format the body has.
  platform::PropertyListFormat format() const { return format_; }
  void setFormat(platform::PropertyListFormat format) { format_ = format; }
  unsigned long readOptions() const { return readOptions_; }
  void setReadOptions(unsigned long options) { readOptions_ = options; }

  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 private:
  platform::PropertyListFormat format_ = platform::PropertyListFormat::XML;
  unsigned long readOptions_ = 0;
};

class HCCompoundResponseSerializer final : public HCHTTPResponseSerializer {
 public:
  static inline const char* const kClassName = "HCCompoundResponseSerializer";

  static std::shared_ptr<HCCompoundResponseSerializer> compoundSerializerWithResponseSerializers(
      std::vector<std::shared_ptr<HCHTTPResponseSerializer>> serializers);

  HCCompoundResponseSerializer();
  const std::vector<std::shared_ptr<HCHTTPResponseSerializer>>& responseSerializers() const { return serializers_; }
  void setResponseSerializers(std::vector<std::shared_ptr<HCHTTPResponseSerializer>> serializers) {
    serializers_ = std::move(serializers);
  }

  // The first serialiser's object that is not nil, with its error chained to the caller's previous one;
  // else the base class's answer.
  platform::Value responseObjectForResponse(const std::optional<platform::HTTPURLResponse>& response,
                                            const std::optional<platform::Data>& data,
                                            ErrorOut error) const override;
  std::shared_ptr<HCHTTPResponseSerializer> copy() const override;
  std::string classNameForCoder() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  static std::shared_ptr<platform::SecureCoding> initWithCoder(platform::KeyedUnarchiver& coder);

 private:
  std::vector<std::shared_ptr<HCHTTPResponseSerializer>> serializers_;
};

}  // namespace httpclient
