// The crash reporter's internal log: "sdk.log" in the run's report directory, written by the capture
// code with a formatter that is safe inside a signal handler (no allocation, no locks, no libc
// formatting). The file is opened once per process on the first message (mode 0600); each literal run
// and each formatted item is one `write` call, so concurrent writers may interleave but never block.
// Callable from any thread and from signal handlers. A message before the context exists, or below the
// current level, is dropped before any work. Failures are silent: the log is the place they would go.
//
// Directives: %p (0x + 64-bit lowercase hex), %s (string, "(null)" for null), %u (32-bit unsigned),
// %x (32-bit lowercase hex), %d (32-bit signed). Any other character after % is written as the two
// characters and consumes no argument ("%zu" prints "%z" then "u"). The arguments are captured by type
// (a variadic template), so a directive that consumes nothing never shifts a read into the wrong type;
// a directive without an argument left is written as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace crash {

inline constexpr const char* kCRSInternalLogFileName = "sdk.log";

// Levels; each message's format starts with the level's prefix ("WARN  [%s:%d] ", the writing
// function's name and the line).
inline constexpr int kCRSLogDebug = 1;
inline constexpr int kCRSLogInfo = 2;
inline constexpr int kCRSLogWarn = 3;
inline constexpr int kCRSLogError = 4;

struct CRSLogArgument {
  enum class Kind { Unsigned, Signed, String, Pointer };
  Kind kind;
  std::uint64_t bits;
  const char* text;
};

template <class T>
constexpr CRSLogArgument CRSMakeLogArgument(const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return {CRSLogArgument::Kind::String, reinterpret_cast<std::uintptr_t>(value), value};
  } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return {CRSLogArgument::Kind::String, 0, nullptr};
  } else if constexpr (std::is_pointer_v<U>) {
    return {CRSLogArgument::Kind::Pointer, reinterpret_cast<std::uintptr_t>(value), nullptr};
  } else if constexpr (std::is_enum_v<U>) {
    return CRSMakeLogArgument(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return {CRSLogArgument::Kind::Signed, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)), nullptr};
  } else {
    static_assert(std::is_integral_v<U>, "the internal log takes integers, pointers and C strings");
    return {CRSLogArgument::Kind::Unsigned, static_cast<std::uint64_t>(value), nullptr};
  }
}

// Formats into `fd` (no level or context check).
void CRSInternalLogFormatArguments(int fd, const char* format, const CRSLogArgument* arguments, std::size_t count);
// The level check, the one-time open and the format.
void CRSInternalLogWriteArguments(int level, const char* format, const CRSLogArgument* arguments, std::size_t count);
// Whether a message of `level` would be written now (context present, log path set, level high enough).
bool CRSInternalLogWouldWrite(int level);

template <class... Args>
void CRSInternalLogFormat(int fd, const char* format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    CRSInternalLogFormatArguments(fd, format, nullptr, 0);
  } else {
    const CRSLogArgument list[] = {CRSMakeLogArgument(args)...};
    CRSInternalLogFormatArguments(fd, format, list, sizeof...(Args));
  }
}

template <class... Args>
void CRSInternalLogWrite(int level, const char* format, const Args&... args) {
  if (!CRSInternalLogWouldWrite(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    CRSInternalLogWriteArguments(level, format, nullptr, 0);
  } else {
    const CRSLogArgument list[] = {CRSMakeLogArgument(args)...};
    CRSInternalLogWriteArguments(level, format, list, sizeof...(Args));
  }
}

// The internal log's current level (1 writes everything); the thread recorder lowers it to 3 while
// it suppresses a deep recursion. Both are no-ops without a context.
int CRSInternalLogLevel();
void CRSInternalLogSetLevel(int level);

}  // namespace crash

// Every message passes the writing function and line for its prefix.
#define CRS_LOG(level, format, ...) \
  ::crash::CRSInternalLogWrite(level, format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define CRS_LOG_DEBUG(format, ...) CRS_LOG(::crash::kCRSLogDebug, format __VA_OPT__(, ) __VA_ARGS__)
#define CRS_LOG_INFO(format, ...) CRS_LOG(::crash::kCRSLogInfo, format __VA_OPT__(, ) __VA_ARGS__)
#define CRS_LOG_WARN(format, ...) CRS_LOG(::crash::kCRSLogWarn, format __VA_OPT__(, ) __VA_ARGS__)
#define CRS_LOG_ERROR(format, ...) CRS_LOG(::crash::kCRSLogError, format __VA_OPT__(, ) __VA_ARGS__)
