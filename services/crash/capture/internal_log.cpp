/*
 * Formats log messages with plain write calls and opens the log file on first use. A message
 * passes the level and context check, then openLog, then the formatter, which walks the format
 * once and takes one captured argument per known directive. The descriptor and the level live in
 * the shared writable context, and the descriptor doubles as the open state: -1 is not opened yet,
 * other negative values mean the message is dropped.
 */
#include "services/crash/capture/internal_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "services/crash/capture/context.h"
#include "services/crash/capture/safe_io.h"

namespace crash {

namespace {

constexpr const char* kNullText = "(null)";
// The descriptor while one thread opens the file; other writers drop their message meanwhile (a
// once-guard would block, which a signal handler must not).
constexpr int kOpening = -2;

void writeNumber(int fd, std::uint64_t value, unsigned base, bool negative, const char* prefix) {
  char digits[kCRSNumberBufferSize];
  const char* first = CRSFormatUnsigned(value, base, digits);
  // Three extra bytes hold the longest prefix, "0x", and a minus sign. Building the item first
  // keeps a number in a single write.
  char item[kCRSNumberBufferSize + 3];
  std::size_t used = 0;
  for (const char* p = prefix; *p != 0; ++p) item[used++] = *p;
  if (negative) item[used++] = '-';
  for (const char* p = first; *p != 0; ++p) item[used++] = *p;
  (void)CRSSafeWrite(fd, item, used);
}

int openLog(CRSContextWritable* writable, const CRSContextReadOnly* context) {
  int fd = writable->internalLogFd.load();
  if (fd != -1) return fd;
  // Only the thread that swaps -1 for kOpening opens the file. On failure the exchange loads the
  // current value into fd, so a loser returns the finished descriptor or a negative value.
  if (!writable->internalLogFd.compare_exchange_strong(fd, kOpening)) return fd;
  const int opened = ::open(context->logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // -3 differs from -1, so a failed open is not tried again for each later message.
  writable->internalLogFd.store(opened < 0 ? -3 : opened);
  return opened;
}

}  // namespace

void CRSInternalLogFormatArguments(int fd, const char* format, const CRSLogArgument* arguments, std::size_t count) {
  std::size_t next = 0;
  const char* cursor = format;
  while (*cursor != 0) {
    const char* run = cursor;
    while (*cursor != 0 && *cursor != '%') ++cursor;
    if (cursor > run) (void)CRSSafeWrite(fd, run, static_cast<std::size_t>(cursor - run));
    if (*cursor == 0) break;
    const char directive = cursor[1];
    if (directive == 0) {
      (void)CRSSafeWrite(fd, cursor, 1);
      break;
    }
    const bool consumes = directive == 'p' || directive == 's' || directive == 'u' || directive == 'x' || directive == 'd';
    // An unknown directive or one without an argument left is copied as two characters, and next
    // stays put: "%z %d" with one argument still gives that argument to %d.
    if (!consumes || next >= count) {
      (void)CRSSafeWrite(fd, cursor, 2);
      cursor += 2;
      continue;
    }
    const CRSLogArgument& argument = arguments[next++];
    switch (directive) {
      case 'p':
        writeNumber(fd, argument.bits, 16, false, "0x");
        break;
      case 's': {
        const char* text = argument.kind == CRSLogArgument::Kind::String ? argument.text : nullptr;
        if (text == nullptr) text = kNullText;
        (void)CRSSafeWrite(fd, text, CRSStringLength(text));
        break;
      }
      case 'u':
        // Keeps the low 32 bits, so 0x100000005 prints as 5.
        writeNumber(fd, static_cast<std::uint32_t>(argument.bits), 10, false, "");
        break;
      case 'x':
        writeNumber(fd, static_cast<std::uint32_t>(argument.bits), 16, false, "");
        break;
      case 'd': {
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(argument.bits));
        // Widened to 64 bits before negating, because -2147483648 has no positive int32
        // counterpart; this yields 2147483648, and the sign is passed separately.
        const std::uint64_t magnitude =
            value < 0 ? 0 - static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) : static_cast<std::uint64_t>(value);
        writeNumber(fd, magnitude, 10, value < 0, "");
        break;
      }
    }
    cursor += 2;
  }
}

bool CRSInternalLogWouldWrite(int level) {
  const CRSContextReadOnly* context = CRSContextReadOnlyGet();
  CRSContextWritable* writable = CRSContextWritableGet();
  if (context == nullptr || writable == nullptr || context->logPath == nullptr) return false;
  return level >= writable->internalLogLevel.load();
}

void CRSInternalLogWriteArguments(int level, const char* format, const CRSLogArgument* arguments, std::size_t count) {
  // Checked again here because this function can be called without the template that checks first;
  // openLog relies on both contexts and the log path being non-null.
  if (!CRSInternalLogWouldWrite(level)) return;
  const int fd = openLog(CRSContextWritableGet(), CRSContextReadOnlyGet());
  if (fd < 0) return;
  CRSInternalLogFormatArguments(fd, format, arguments, count);
}

int CRSInternalLogLevel() {
  CRSContextWritable* writable = CRSContextWritableGet();
  return writable != nullptr ? writable->internalLogLevel.load() : kCRSLogDebug;
}

void CRSInternalLogSetLevel(int level) {
  if (CRSContextWritable* writable = CRSContextWritableGet()) writable->internalLogLevel.store(level);
}

}  // namespace crash
