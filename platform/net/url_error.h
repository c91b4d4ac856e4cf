// Errors of URL loading, in the platform's URL error domain ("NSURLErrorDomain").
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/net/url.h"

namespace platform {

enum URLErrorCode : std::int64_t {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorResourceUnavailable = -1008,
  NSURLErrorNotConnectedToInternet = -1009,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorUserCancelledAuthentication = -1012,
  NSURLErrorZeroByteResource = -1014,
  NSURLErrorRequestBodyStreamExhausted = -1021,
  NSURLErrorAppTransportSecurityRequiresSecureConnection = -1022,
  NSURLErrorFileDoesNotExist = -1100,
  NSURLErrorDataLengthExceedsMaximum = -1103,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateHasBadDate = -1201,
  NSURLErrorServerCertificateUntrusted = -1202,
  NSURLErrorServerCertificateHasUnknownRoot = -1203,
  NSURLErrorServerCertificateNotYetValid = -1204,
  NSURLErrorCannotCreateFile = -3000,
  NSURLErrorCannotWriteToFile = -3003,
  NSURLErrorCannotMoveFile = -3005,
};

// User-information keys of URL errors.
inline constexpr std::string_view NSURLErrorFailingURLPeerTrustErrorKey = "NSURLErrorFailingURLPeerTrustErrorKey";
inline constexpr std::string_view NSURLSessionDownloadTaskResumeData = "NSURLSessionDownloadTaskResumeData";

// An error of the domain with the platform's description for the code and, when given, the failing
// URL under NSErrorFailingURLKey (as its text) and NSErrorFailingURLStringKey.
Error makeURLError(std::int64_t code, const std::optional<URL>& failingURL = std::nullopt);

// A break of the way to the server (timed out, host not found or refusing, connection lost, no network):
// one that may mend by itself, where any other error would come back the same.
bool isPassingNetworkError(const Error& error);

}  // namespace platform
