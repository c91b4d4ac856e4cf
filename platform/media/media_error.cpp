/*
 * Builds the errors that the media layer reports, each through one helper that fills in the
 * description and the failure reason. Functions that are given a path or URL add it to userInfo
 * afterwards. Missing files and unsupported addresses go under the URL loading domain, the rest
 * under the AVFoundation domain.
 */
#include "platform/media/media_error.h"

#include "platform/foundation/format.h"

namespace platform::media {
namespace {

Error make(std::string_view domain, std::int64_t code, std::string_view description, std::string_view reason) {
  return Error(domain, code,
               Dictionary{{std::string(NSLocalizedDescriptionKey), Value(description)},
                          {std::string(NSLocalizedFailureReasonErrorKey), Value(reason)}});
}

}  // namespace

Error fileNotFoundError(const std::string& path) {
  Error error = make(NSURLErrorDomain, NSURLErrorFileDoesNotExist, "The requested URL was not found on this server.",
                     "The file does not exist.");
  // The path goes under the file path key, not under the failing URL key that the address-based
  // errors use.
  error.userInfo.set(NSFilePathErrorKey, Value(path));
  return error;
}

Error unsupportedURLError(const std::string& url) {
  Error error = make(NSURLErrorDomain, NSURLErrorUnsupportedURL, "unsupported URL", "Only file, http and https addresses play.");
  error.userInfo.set(NSURLErrorFailingURLStringErrorKey, Value(url));
  return error;
}

Error formatNotRecognizedError(std::string_view reason) {
  return make(AVFoundationErrorDomain, AVErrorFileFormatNotRecognized, "Cannot Open", reason);
}

Error decodeFailedError(std::string_view reason) {
  return make(AVFoundationErrorDomain, AVErrorDecodeFailed, "Cannot Decode", reason);
}

// For status 404 the reason reads "The server answered with HTTP status 404."; the number is kept
// only in that text, while the code is the same for each status.
Error httpStatusError(const std::string& url, long status) {
  Error error = make(AVFoundationErrorDomain, AVErrorServerIncorrectlyConfigured, "Cannot Open",
                     format("The server answered with HTTP status %ld.", status));
  error.userInfo.set(NSURLErrorFailingURLStringErrorKey, Value(url));
  return error;
}

Error notLoadedError() {
  return make(AVFoundationErrorDomain, AVErrorUnknown, "The operation could not be completed",
              "The asset has not finished loading.");
}

Error remoteFileChangedError(const std::string& url) {
  Error error = make(AVFoundationErrorDomain, AVErrorRemoteFileChanged, "Cannot Open",
                     "The file changed on the server while it was being received.");
  error.userInfo.set(NSURLErrorFailingURLStringErrorKey, Value(url));
  return error;
}

}  // namespace platform::media

namespace platform {

// Both parts are compared because a code has meaning only within its domain.
bool isRemoteFileChangedError(const Error& error) {
  return error.domain == AVFoundationErrorDomain && error.code == AVErrorRemoteFileChanged;
}

}  // namespace platform
