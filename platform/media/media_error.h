// Errors of the media layer: loading an asset, decoding it, reading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace platform {

inline constexpr std::string_view AVFoundationErrorDomain = "AVFoundationErrorDomain";

inline constexpr std::int64_t AVErrorUnknown = -11800;
inline constexpr std::int64_t AVErrorDecodeFailed = -11821;
inline constexpr std::int64_t AVErrorFileFormatNotRecognized = -11828;
// A remote server answered with an HTTP failure status.
inline constexpr std::int64_t AVErrorServerIncorrectlyConfigured = -11850;

// Codes of the URL loading domain that the media layer reports itself.
inline constexpr std::int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t NSURLErrorFileDoesNotExist = -1100;

namespace media {

Error fileNotFoundError(const std::string& path);
Error unsupportedURLError(const std::string& url);
Error formatNotRecognizedError(std::string_view reason);
Error decodeFailedError(std::string_view reason);
Error httpStatusError(const std::string& url, long status);
Error notLoadedError();

}  // namespace media
}  // namespace platform
