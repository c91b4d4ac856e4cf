// Errors of the media layer: loading an asset, decoding it, reading it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
// The URL loading domain's codes, some of which the media layer reports itself.
#include "platform/net/url_error.h"

namespace platform {

inline constexpr std::string_view AVFoundationErrorDomain = "AVFoundationErrorDomain";

inline constexpr std::int64_t AVErrorUnknown = -11800;
inline constexpr std::int64_t AVErrorDecodeFailed = -11821;
inline constexpr std::int64_t AVErrorFileFormatNotRecognized = -11828;
// A remote server answered with an HTTP failure status.
inline constexpr std::int64_t AVErrorServerIncorrectlyConfigured = -11850;
// A remote file changed on its server while its bytes were being received: another entity tag or
// another length than the bytes already held. Nothing of the new version was joined to them.
inline constexpr std::int64_t AVErrorRemoteFileChanged = -11899;


namespace media {

Error fileNotFoundError(const std::string& path);
Error unsupportedURLError(const std::string& url);
Error formatNotRecognizedError(std::string_view reason);
Error decodeFailedError(std::string_view reason);
Error httpStatusError(const std::string& url, long status);
Error notLoadedError();
Error remoteFileChangedError(const std::string& url);

}  // namespace media

// Whether `error` says the remote file changed on its server (AVErrorRemoteFileChanged).
bool isRemoteFileChangedError(const Error& error);

}  // namespace platform
