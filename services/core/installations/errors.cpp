/*
 * Builds the error values of the installations domain and recognises them again later. Most
 * factories fill in a text and pass through installationsErrorWithCode, which stores the failure
 * reason and an optional underlying error. HTTP answers take a separate path:
 * errorWithHTTPResponse attaches the whole answer as an object to the user information, and
 * fromError takes it out again, so that callers can branch on the status code.
 */
#include "services/core/installations/errors.h"

#include "platform/foundation/format.h"

using promises::PRMPromise;

namespace services {
namespace {

constexpr const char* kUnderlyingErrorFormat = "Underlying error: %@";
constexpr const char* kNotFoundFormat = "Installation for appID %@ appName %@ not found";
constexpr const char* kCorruptedIIDTokenData =
    "IID token data stored in Keychain is corrupted or in an incompatible format.";
constexpr const char* kKeyedArchiverFormat = "NSKeyedArchiver exception with name: %@, reason: %@, userInfo: %@";
constexpr const char* kKeychainFormat = "%@ (%li)";
constexpr const char* kJSONSerialization = "Failed to serialize JSON data.";
constexpr const char* kMissingFieldFormat = "A required response field with name %@ is missing";
constexpr const char* kBackoffWait = "Too many server requests.";

// Copies the bytes unchanged, without checking that they are text; an empty body gives an empty
// string.
std::string bodyText(const platform::Data& data) { return std::string(data.begin(), data.end()); }

}  // namespace

platform::Error ZAZAduzovevudoraHTTPError::errorWithHTTPResponse(const platform::HTTPURLResponse& response,
                                                                 const platform::Data& data) {
  platform::Dictionary info;
  info.set(platform::NSLocalizedFailureReasonErrorKey,
           platform::format(kFailureReasonFormat, response.URL().absoluteString(),
                            static_cast<long>(response.statusCode()), bodyText(data)));
  // The error code is Unknown for every HTTP status, so code that must tell a 401 from a 500 reads
  // the status from this object. Without this entry isAPIError would answer false.
  info.set(kUserInfoKey, platform::Value(std::make_shared<ZAZAduzovevudoraHTTPError>(response, data)));
  return platform::Error(kZAZAduzovevudoraErrorDomain, errorCodeWithHTTPCode(response.statusCode()), std::move(info));
}

std::shared_ptr<ZAZAduzovevudoraHTTPError> ZAZAduzovevudoraHTTPError::fromError(const platform::Error& error) {
  // The domain is tested first, so an entry with the same key in another domain's error is not
  // taken for an HTTP error of this service.
  if (error.domain != kZAZAduzovevudoraErrorDomain) return nullptr;
  return error.userInfo.get(kUserInfoKey).objectAs<ZAZAduzovevudoraHTTPError>();
}

// Gives the status and URL only; the body is left to the failure reason and data().
std::string ZAZAduzovevudoraHTTPError::description() const {
  return platform::format("<ZAZAduzovevudoraHTTPError %ld %@>", static_cast<long>(response_.statusCode()),
                          response_.URL().absoluteString());
}

platform::Error ZAZAduzovevudoraErrorUtil::installationsErrorWithCode(std::int64_t code,
                                                                      const std::optional<std::string>& failureReason,
                                                                      const platform::Error* underlyingError) {
  platform::Dictionary info;
  // The cause is kept even when an explicit failure reason replaces its text below.
  if (underlyingError) info.set(platform::NSUnderlyingErrorKey, platform::Value(*underlyingError));
  // An explicit reason wins. Without one the text comes from the cause, as in "Underlying error:
  // timed out"; with neither, it ends in "(null)", so a failure reason is set in every case.
  std::string reason = failureReason ? *failureReason
                                     : platform::format(kUnderlyingErrorFormat,
                                                        underlyingError ? underlyingError->localizedDescription()
                                                                        : std::string("(null)"));
  info.set(platform::NSLocalizedFailureReasonErrorKey, platform::Value(reason));
  return platform::Error(kZAZAduzovevudoraErrorDomain, code, std::move(info));
}

platform::Error ZAZAduzovevudoraErrorUtil::installationItemNotFoundForAppID(const std::string& appID,
                                                                            const std::string& appName) {
  // The code is Unknown, as for several other factories here, so only the text tells this error
  // apart.
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown, platform::format(kNotFoundFormat, appID, appName),
                                    nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::corruptedIIDTokenData() {
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown, std::string(kCorruptedIIDTokenData), nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::keyedArchiverErrorWithException(const std::string& name,
                                                                           const std::string& reason,
                                                                           const platform::Dictionary& userInfo) {
  // The exception's user information is flattened into the text; its entries cannot be looked up
  // in the error afterwards.
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown,
                                    platform::format(kKeyedArchiverFormat, name, reason, userInfo.description()),
                                    nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::keychainErrorWithFunction(const std::string& function, std::int64_t status) {
  // Status -25300 from SecItemCopyMatching reads "SecItemCopyMatching (-25300)". The cast matches
  // the %li in the format.
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeKeychain,
                                    platform::format(kKeychainFormat, function, static_cast<long>(status)), nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::JSONSerializationError(const platform::Error*) {
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown, std::string(kJSONSerialization), nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::FIDRegistrationErrorWithResponseMissingField(const std::string& field) {
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown, platform::format(kMissingFieldFormat, field),
                                    nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::backoffIntervalWaitError() {
  // Shares the code for an unreachable server although the request is refused locally. It carries
  // no HTTP answer, so fromError finds none, and the refusal is neither counted as another server
  // failure nor taken as a reason to replace the installation.
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeServerUnreachable, std::string(kBackoffWait), nullptr);
}

platform::Error ZAZAduzovevudoraErrorUtil::APIErrorWithHTTPResponse(const platform::HTTPURLResponse& response,
                                                                    const platform::Data& data) {
  return ZAZAduzovevudoraHTTPError::errorWithHTTPResponse(response, data);
}

platform::Error ZAZAduzovevudoraErrorUtil::publicDomainErrorWithError(const platform::Error& error) {
  // An error of this domain passes through unchanged, which keeps its code and any attached HTTP
  // answer and avoids wrapping it twice. Any other error becomes Unknown, with the original as its
  // underlying error.
  if (error.domain == kZAZAduzovevudoraErrorDomain) return error;
  return installationsErrorWithCode(ZAZAduzovevudoraErrorCodeUnknown, std::nullopt, &error);
}

bool ZAZAduzovevudoraErrorUtil::isAPIError(const platform::Error& error, std::int64_t HTTPCode) {
  auto http = ZAZAduzovevudoraHTTPError::fromError(error);
  // The null test comes first: an error without an HTTP answer matches no status.
  return http && http->HTTPResponse().statusCode() == HTTPCode;
}

// The promise is already rejected when returned, so a function that returns promises can report an
// early refusal through the same channel as a late failure.
std::shared_ptr<PRMPromise> ZAZAduzovevudoraErrorUtil::rejectedPromiseWithError(const platform::Error& error) {
  auto promise = PRMPromise::pendingPromise();
  promise->reject(error);
  return promise;
}

}  // namespace services
