// Whole-buffer gzip compression and inflation over zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace utilities {

inline constexpr std::string_view UTLNSDataZlibErrorDomain = "com.zuderu.UTLNSDataZlibErrorDomain";
// The zlib status of a failure, as a number.
inline constexpr std::string_view UTLNSDataZlibErrorKey = "UTLNSDataZlibErrorKey";
// How many input bytes follow the end of the compressed stream, as an unsigned number.
inline constexpr std::string_view UTLNSDataZlibRemainingBytesKey = "UTLNSDataZlibRemainingBytesKey";

enum UTLNSDataZlibError : std::int64_t {
  UTLNSDataZlibErrorInputTooLarge = 1024,
  UTLNSDataZlibErrorZlibFailure = 1025,
  UTLNSDataZlibErrorDataRemaining = 1026,
  UTLNSDataZlibErrorOutputTooLarge = 1027,
};

// The bytes as a gzip stream (default level, 32 KB window). Empty input gives none without an error;
// a failure gives none and, when `error` is given, stores the reason there.
std::optional<platform::Data> utl_dataByGzippingData(const platform::Data& data, platform::Error* error);

// The bytes of a gzip- or zlib-wrapped stream (the wrapper is detected). Empty input gives none without
// an error; a failure, or bytes left after the end of the stream, gives none and the reason in `error`.
std::optional<platform::Data> utl_dataByInflatingGzippedData(const platform::Data& data, platform::Error* error);

// As above for bytes from outside: inflation stops with code 1027 (and gives none) as soon as the output
// would pass `maxOutputBytes`, so a small answer cannot expand without bound.
std::optional<platform::Data> utl_dataByInflatingGzippedData(const platform::Data& data, std::size_t maxOutputBytes,
                                                             platform::Error* error);

}  // namespace utilities
