// The installations service's errors: the domain "com.didezidi.installations", its codes, the factory
// that builds every error the service reports, and the HTTP error of a server answer outside 2xx.
// Callers of the public face see only errors of this domain (`publicDomainErrorWithError`).
// Threads: plain functions of values; any thread. Nothing here throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/promises/promise.h"
#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"

namespace services {

inline constexpr const char* kZAZAduzovevudoraErrorDomain = "com.didezidi.installations";
inline constexpr const char* kZAZAduzovevudoraExceptionName = "com.didezidi.installations";
inline constexpr const char* kZAZAduzovevudoraService = "[Didezidi/Installations]";

enum ZAZAduzovevudoraErrorCode : std::int64_t {
  ZAZAduzovevudoraErrorCodeUnknown = 0,
  ZAZAduzovevudoraErrorCodeKeychain = 1,
  ZAZAduzovevudoraErrorCodeServerUnreachable = 2,
};

// A server answer outside 200-299: the response and its body travel with the error (user information
// "ZAZAduzovevudoraHTTPError"), beside the one failure reason the callers read.
class ZAZAduzovevudoraHTTPError final : public platform::Object {
 public:
  static constexpr const char* kUserInfoKey = "ZAZAduzovevudoraHTTPError";
  static constexpr const char* kFailureReasonFormat =
      "The server responded with an error: \n - URL: %@ \n - HTTP status code: %ld \n - Response body: %@";

  // The error value of this answer (code `errorCodeWithHTTPCode`, always 0).
  static platform::Error errorWithHTTPResponse(const platform::HTTPURLResponse& response, const platform::Data& data);
  static std::int64_t errorCodeWithHTTPCode(std::int64_t) { return ZAZAduzovevudoraErrorCodeUnknown; }
  // The HTTP error carried by `error`, or null when it is no HTTP error of this service.
  static std::shared_ptr<ZAZAduzovevudoraHTTPError> fromError(const platform::Error& error);

  ZAZAduzovevudoraHTTPError(platform::HTTPURLResponse response, platform::Data data)
      : response_(std::move(response)), data_(std::move(data)) {}
  const platform::HTTPURLResponse& HTTPResponse() const { return response_; }
  const platform::Data& data() const { return data_; }
  std::string description() const override;

 private:
  platform::HTTPURLResponse response_;
  platform::Data data_;
};

class ZAZAduzovevudoraErrorUtil {
 public:
  static platform::Error installationsErrorWithCode(std::int64_t code, const std::optional<std::string>& failureReason,
                                                    const platform::Error* underlyingError);
  static platform::Error installationItemNotFoundForAppID(const std::string& appID, const std::string& appName);
  static platform::Error corruptedIIDTokenData();
  static platform::Error keyedArchiverErrorWithException(const std::string& name, const std::string& reason,
                                                         const platform::Dictionary& userInfo);
  static platform::Error keychainErrorWithFunction(const std::string& function, std::int64_t status);
  static platform::Error JSONSerializationError(const platform::Error* underlying);
  static platform::Error FIDRegistrationErrorWithResponseMissingField(const std::string& field);
  static platform::Error backoffIntervalWaitError();
  static platform::Error APIErrorWithHTTPResponse(const platform::HTTPURLResponse& response, const platform::Data& data);
  static platform::Error publicDomainErrorWithError(const platform::Error& error);
  static bool isAPIError(const platform::Error& error, std::int64_t HTTPCode);
  static std::shared_ptr<promises::PRMPromise> rejectedPromiseWithError(const platform::Error& error);
};

}  // namespace services
