/*
 * Builds the errors of URL loading and sorts them into passing and lasting ones. makeURLError
 * looks up a fixed English sentence for the code through descriptionForCode and packs it, with the
 * failing address if there is one, into the error's user information. isPassingNetworkError later
 * reads just the domain and the code, so a changed sentence does not alter its answer.
 */
#include "platform/net/url_error.h"

namespace platform {
namespace {

// The returned view points at a string literal, so it stays valid for the whole run. Codes without
// a case take the default sentence: -1008 (resource unavailable) reads "An unknown error
// occurred." although isPassingNetworkError does recognise it.
std::string_view descriptionForCode(std::int64_t code) {
  switch (code) {
    case NSURLErrorCancelled: return "cancelled";
    case NSURLErrorBadURL: return "unsupported URL";
    case NSURLErrorTimedOut: return "The request timed out.";
    case NSURLErrorUnsupportedURL: return "unsupported URL";
    case NSURLErrorCannotFindHost: return "A server with the specified hostname could not be found.";
    case NSURLErrorCannotConnectToHost: return "Could not connect to the server.";
    case NSURLErrorNetworkConnectionLost: return "The network connection was lost.";
    case NSURLErrorHTTPTooManyRedirects: return "too many HTTP redirects";
    case NSURLErrorNotConnectedToInternet: return "The Internet connection appears to be offline.";
    case NSURLErrorBadServerResponse: return "The server returned an invalid response.";
    case NSURLErrorRequestBodyStreamExhausted: return "The request body stream was exhausted.";
    case NSURLErrorAppTransportSecurityRequiresSecureConnection:
      return "The resource could not be loaded because the transport security policy requires the use of a secure "
             "connection.";
    case NSURLErrorFileDoesNotExist: return "The requested URL was not found on this server.";
    case NSURLErrorDataLengthExceedsMaximum: return "resource exceeds maximum size";
    case NSURLErrorSecureConnectionFailed:
      return "An SSL error has occurred and a secure connection to the server cannot be made.";
    case NSURLErrorServerCertificateHasBadDate: return "The certificate for this server has expired.";
    case NSURLErrorServerCertificateUntrusted: return "The certificate for this server is invalid.";
    case NSURLErrorServerCertificateHasUnknownRoot: return "The certificate for this server was signed by an unknown certifying authority.";
    case NSURLErrorServerCertificateNotYetValid: return "The certificate for this server is not yet valid.";
    case NSURLErrorCannotCreateFile: return "The file could not be created.";
    case NSURLErrorCannotWriteToFile: return "The file could not be written.";
    case NSURLErrorCannotMoveFile: return "The file could not be moved.";
    default: return "An unknown error occurred.";
  }
}

}  // namespace

Error makeURLError(std::int64_t code, const std::optional<URL>& failingURL) {
  Dictionary userInfo;
  userInfo.set(std::string(NSLocalizedDescriptionKey), Value(descriptionForCode(code)));
  // Without an address both keys are left out rather than set to an empty text, so a reader must
  // expect them to be missing. With one, both hold the same absolute string.
  if (failingURL) {
    userInfo.set(std::string(NSURLErrorFailingURLErrorKey), Value(failingURL->absoluteString()));
    userInfo.set(std::string(NSURLErrorFailingURLStringErrorKey), Value(failingURL->absoluteString()));
  }
  return Error(NSURLErrorDomain, code, std::move(userInfo));
}

bool isPassingNetworkError(const Error& error) {
  // The numbers mean something only within their domain: a -1001 from another domain is no
  // time-out here and gives false. Certificate and secure connection failures (-1200 to -1204)
  // fall to the default and count as lasting.
  if (error.domain != NSURLErrorDomain) return false;
  switch (error.code) {
    case NSURLErrorTimedOut:
    case NSURLErrorCannotFindHost:
    case NSURLErrorCannotConnectToHost:
    case NSURLErrorNetworkConnectionLost:
    case NSURLErrorNotConnectedToInternet:
    case NSURLErrorResourceUnavailable:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
