// Signal-safe byte output shared by the record writer and the internal log: the bounded write loop
// and the digit converter. No allocation, no locks, no libc formatting; callable from signal handlers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crash {

// Most `write` calls one safe write makes before it gives up.
inline constexpr int kCRSSafeWriteMaxCalls = 50;
// Digits of the largest 64-bit number plus the terminating zero.
inline constexpr std::size_t kCRSNumberBufferSize = 21;

// Writes all `length` bytes: a short write continues with the rest, a zero or negative result (also
// EINTR) fails, and after kCRSSafeWriteMaxCalls calls the write fails. True when every byte went out.
[[nodiscard]] bool CRSSafeWrite(int fd, const void* bytes, std::size_t length);

// Writes `value` in base 10 or 16 (lowercase) backwards into `buffer` (kCRSNumberBufferSize bytes,
// zeroed first) and returns the first digit; never empty ("0").
const char* CRSFormatUnsigned(std::uint64_t value, unsigned base, char (&buffer)[kCRSNumberBufferSize]);

// strlen without libc (signal-safe on any libc).
std::size_t CRSStringLength(const char* text);

}  // namespace crash
