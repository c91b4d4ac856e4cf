// The process-wide console logger every service component writes its diagnostics through.
//
// A line is "<version> - <service>[<code>] <message>" at one of the system log's levels (3 error,
// 4 warning, 5 notice, 6 info, 7 debug). Lines above the maximum level (5 at start) are dropped before
// any formatting unless forced or in debug mode. Formatting happens on the caller's thread; the lines go
// to the platform's system log (facility "com.zuderu.utilities.logger") from one serial queue, so lines
// from one thread keep their order. There the client's filter mask (levels 0 to the level last set)
// drops the other lines outside it; a forced line, and every line while debug mode is on, is written
// whatever the level. Levels the system log lacks (outside 0 to 7) are never written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/foundation/format.h"

namespace utilities {

using UTLLoggerArguments = std::span<const platform::FormatArg>;

// Set-up on first use, once per process; every other function runs it first.
void UTLLoggerSetUpOnce();
// Lines are also written to standard error from now on, once each.
void UTLLoggerAddStderr();
// Every level is written from now on, whatever level is set later (the maximum level and the client's
// filter go to 7); does nothing in an App Store installation. Nothing turns it off again.
void UTLLoggerEnableDebugMode();
// Levels 3 to 7; any other value logs "Invalid logger level" and changes nothing. An App Store
// installation accepts only 3 and 4.
void UTLLoggerSetLevel(std::int64_t level);
bool UTLLoggerLevelIsLoggable(std::int64_t level);
void UTLLoggerSetVersion(std::string version);
// The client's filter: levels 0 to the maximum level as a bit mask, as the last level change left it.
// Waits for the changes already queued.
std::int64_t UTLLoggerFilterMask();

// Writes one line. Without `arguments` the format is the message as it is; with them (even none) it is
// expanded.
void UTLLoggerWrite(std::int64_t level, std::string_view service, bool force, std::string_view code,
                    std::string_view format, std::optional<UTLLoggerArguments> arguments);

namespace utl_logger_detail {
template <class... Args>
void write(std::int64_t level, std::string_view service, bool force, std::string_view code, std::string_view format,
           const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    UTLLoggerWrite(level, service, force, code, format, UTLLoggerArguments{});
  } else {
    const platform::FormatArg list[] = {platform::FormatArg(args)...};
    UTLLoggerWrite(level, service, force, code, format, UTLLoggerArguments(list));
  }
}
}  // namespace utl_logger_detail

template <class... Args>
void UTLLoggerWriteError(std::string_view service, bool force, std::string_view code, std::string_view format,
                         const Args&... args) {
  utl_logger_detail::write(3, service, force, code, format, args...);
}

template <class... Args>
void UTLLoggerWriteWarning(std::string_view service, bool force, std::string_view code, std::string_view format,
                           const Args&... args) {
  utl_logger_detail::write(4, service, force, code, format, args...);
}

template <class... Args>
void UTLLoggerWriteNotice(std::string_view service, bool force, std::string_view code, std::string_view format,
                          const Args&... args) {
  utl_logger_detail::write(5, service, force, code, format, args...);
}

template <class... Args>
void UTLLoggerWriteInfo(std::string_view service, bool force, std::string_view code, std::string_view format,
                        const Args&... args) {
  utl_logger_detail::write(6, service, force, code, format, args...);
}

template <class... Args>
void UTLLoggerWriteDebug(std::string_view service, bool force, std::string_view code, std::string_view format,
                         const Args&... args) {
  utl_logger_detail::write(7, service, force, code, format, args...);
}

class UTLLoggerWrapper {
 public:
  // `UTLLoggerWrite` without forcing.
  static void logWithLevel(std::int64_t level, std::string_view service, std::string_view code,
                           std::string_view message, std::optional<UTLLoggerArguments> arguments);
};

}  // namespace utilities
