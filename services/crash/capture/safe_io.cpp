/*
 * Pushes bytes to a descriptor and turns numbers into text using only the caller's memory and
 * `write`.
 */
#include "services/crash/capture/safe_io.h"

#include <unistd.h>

namespace crash {

bool CRSSafeWrite(int fd, const void* bytes, std::size_t length) {
  const char* cursor = static_cast<const char*>(bytes);
  std::size_t remaining = length;
  for (int calls = 0; remaining > 0; ++calls) {
    // Tested only while bytes remain, so a write that finishes on the 50th call still succeeds.
    if (calls >= kCRSSafeWriteMaxCalls) return false;
    const ssize_t written = ::write(fd, cursor, remaining);
    if (written <= 0) return false;
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return true;
}

const char* CRSFormatUnsigned(std::uint64_t value, unsigned base, char (&buffer)[kCRSNumberBufferSize]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (base != 16) base = 10;
  for (char& c : buffer) c = 0;
  std::size_t at = kCRSNumberBufferSize - 1;  // the last byte stays the terminator
  // Runs at least once so 0 yields "0"; 255 in base 16 fills indexes 19 and 18 and returns buffer
  // + 18.
  do {
    buffer[--at] = kDigits[value % base];
    value /= base;
  } while (value != 0 && at > 0);
  return buffer + at;
}

std::size_t CRSStringLength(const char* text) {
  std::size_t n = 0;
  // Null counts as an empty string.
  if (text == nullptr) return 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace crash
