// A recoverable failure: a string domain, an integer code and user information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform {

// Domains the platform itself reports in.
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view NSPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view NSOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The usual user-information keys.
inline constexpr std::string_view NSLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr std::string_view NSLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";
inline constexpr std::string_view NSDebugDescriptionErrorKey = "NSDebugDescription";
inline constexpr std::string_view NSUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr std::string_view NSFilePathErrorKey = "NSFilePath";
inline constexpr std::string_view NSURLErrorKey = "NSURL";
inline constexpr std::string_view NSURLErrorFailingURLErrorKey = "NSErrorFailingURLKey";
inline constexpr std::string_view NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";

// Codes of the property-list and JSON readers and writers (domain NSCocoaErrorDomain).
inline constexpr std::int64_t NSPropertyListReadCorruptError = 3840;
inline constexpr std::int64_t NSPropertyListWriteInvalidError = 3852;

struct Error {
  std::string domain;
  std::int64_t code = 0;
  Dictionary userInfo;

  Error() = default;
  Error(std::string_view domain, std::int64_t code, Dictionary userInfo = {})
      : domain(domain), code(code), userInfo(std::move(userInfo)) {}

  // Whether a failure was reported into this error: a default-made error has no domain.
  bool isSet() const noexcept { return !domain.empty(); }

  // The NSLocalizedDescription entry when it is a string; else, with a failure reason,
  // "The operation couldn’t be completed. <reason>"; else
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  // The NSLocalizedFailureReason entry, or empty.
  std::string localizedFailureReason() const;
  // The underlying error stored under NSUnderlyingErrorKey, or null.
  const Error* underlyingError() const noexcept;

  // "Error Domain=<domain> Code=<code> \"<localized description or (null)>\" UserInfo={k=v, ...}",
  // the UserInfo part only when there is user information.
  std::string description() const;

  friend bool operator==(const Error& a, const Error& b) noexcept;
};

}  // namespace platform
