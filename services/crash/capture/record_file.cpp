/*
 * Writes crash records as JSON text, one section per line, and reads them back. The writers build
 * no tree: between calls they keep only needComma and collectionDepth in the CRSFile, so calls
 * must be ordered and nested as the JSON itself is. Their output ends up in CRSFileWriteBytes,
 * which goes to the descriptor directly or through a buffer. The reading half uses the heap,
 * splits the text at newlines and drops lines that do not parse, so a record cut short still
 * yields its complete sections. Hex and digest helpers follow at the end.
 */
#include "services/crash/capture/record_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "services/crash/capture/console.h"
#include "services/crash/capture/internal_log.h"
#include "services/crash/capture/safe_io.h"

namespace crash {

namespace {

constexpr const char* kCRSFileInitMallocFailure = "Unable to malloc in CRSFileInit";
constexpr const char* kCRSHexDecodeMallocFailure = "Unable to malloc in CRSFileHexDecodeString";
constexpr char kHexDigits[] = "0123456789abcdef";

// Stack room for one short token: comma, quotes, up to 12 bytes, colon.
constexpr std::size_t kTokenBufferSize = 32;

// Returns false for a CRSFile without an open descriptor, so the writers above it can run on one
// without writing anything.
bool writeRaw(CRSFile* file, const char* bytes, std::size_t length) {
  return CRSFileWriteBytes(file, bytes, length);
}

// Length of the valid UTF-8 sequence at `text` (0 when the bytes there are not one).
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t available) {
  // `available` must be at least 1, as the lead byte is read before any length test.
  const unsigned char lead = text[0];
  std::size_t length;
  std::uint32_t minimum;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (length > available) return 0;
  // Strips the length marker from the lead byte. For C3 A9 the mask is 0x7F >> 2 = 0x1F, leaving
  // 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t point = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
    point = (point << 6) | (text[i] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and points
  // above 0x10FFFF are not valid UTF-8 either.
  if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

bool needsEscaping(const char* text, std::size_t length) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length; ++i) {
    if (bytes[i] == '"' || bytes[i] == '\\' || bytes[i] < 0x20 || bytes[i] >= 0x80) {
      // Below 0x80 only a quote, backslash or control byte gets this far.
      if (bytes[i] < 0x80) return true;
      const std::size_t sequence = utf8SequenceLength(bytes + i, length - i);
      if (sequence == 0) return true;
      // The loop's own ++i adds the last step, so a three-byte sequence moves on by two here.
      i += sequence - 1;
    }
  }
  return false;
}

// The body of a JSON string: quote, backslash and control bytes escaped, bytes that are not UTF-8
// replaced by U+FFFD, so the line always parses. Written through a small stack buffer.
bool writeEscapedBody(CRSFile* file, const char* text, std::size_t length) {
  char chunk[64];
  std::size_t used = 0;
  bool ok = true;
  auto put = [&](const char* piece, std::size_t pieceLength) {
    // No piece is longer than 6 bytes, so an emptied chunk always has room and no escape or
    // character is split between two chunks.
    if (used + pieceLength > sizeof(chunk)) {
      // The write stands before && so that it still runs after an earlier failure, while `ok`
      // remembers that failure.
      ok = writeRaw(file, chunk, used) && ok;
      used = 0;
    }
    std::memcpy(chunk + used, piece, pieceLength);
    used += pieceLength;
  };
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  for (std::size_t i = 0; i < length;) {
    const unsigned char c = bytes[i];
    if (c == '"') {
      put("\\\"", 2);
      ++i;
    } else if (c == '\\') {
      put("\\\\", 2);
      ++i;
    } else if (c == '\n') {
      put("\\n", 2);
      ++i;
    } else if (c == '\r') {
      put("\\r", 2);
      ++i;
    } else if (c == '\t') {
      put("\\t", 2);
      ++i;
    } else if (c < 0x20) {
      const char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      put(escape, sizeof(escape));
      ++i;
    } else if (c < 0x80) {
      put(reinterpret_cast<const char*>(bytes + i), 1);
      ++i;
    } else {
      const std::size_t sequence = utf8SequenceLength(bytes + i, length - i);
      if (sequence == 0) {
        put("\\ufffd", 6);
        ++i;
      } else {
        put(reinterpret_cast<const char*>(bytes + i), sequence);
        i += sequence;
      }
    }
  }
  if (used > 0) ok = writeRaw(file, chunk, used) && ok;
  return ok;
}

// [comma]"text"[suffix]: one write when short and plain, else opening, body, closing.
void writeQuoted(CRSFile* file, bool comma, const char* text, std::size_t length, const char* suffix,
                 std::size_t shortLimit) {
  const std::size_t suffixLength = CRSStringLength(suffix);
  // Both forms give the same text; this one needs a single write. `shortLimit` must keep the text,
  // the comma, two quotes and the suffix within the 32-byte token.
  if (length < shortLimit && !needsEscaping(text, length)) {
    char token[kTokenBufferSize];
    std::size_t used = 0;
    if (comma) token[used++] = ',';
    token[used++] = '"';
    std::memcpy(token + used, text, length);
    used += length;
    token[used++] = '"';
    std::memcpy(token + used, suffix, suffixLength);
    used += suffixLength;
    (void)writeRaw(file, token, used);
    return;
  }
  char opening[2];
  std::size_t openingLength = 0;
  if (comma) opening[openingLength++] = ',';
  opening[openingLength++] = '"';
  if (!writeRaw(file, opening, openingLength)) return;
  if (!writeEscapedBody(file, text, length)) return;
  // Holds the quote and up to three suffix bytes; callers pass ":" or an empty suffix.
  char closing[4] = {'"'};
  std::memcpy(closing + 1, suffix, suffixLength);
  (void)writeRaw(file, closing, 1 + suffixLength);
}

void writeCommaIfNeeded(CRSFile* file) {
  if (file->needComma) (void)writeRaw(file, ",", 1);
}

// Takes sign and magnitude apart, so the full unsigned range and the lowest signed value share one
// path.
void writeNumber(CRSFile* file, bool comma, std::uint64_t magnitude, bool negative) {
  char digits[kCRSNumberBufferSize];
  const char* first = CRSFormatUnsigned(magnitude, 10, digits);
  // Two extra bytes for the comma and the minus sign.
  char token[kCRSNumberBufferSize + 2];
  std::size_t used = 0;
  if (comma) token[used++] = ',';
  if (negative) token[used++] = '-';
  const std::size_t length = CRSStringLength(first);
  std::memcpy(token + used, first, length);
  used += length;
  (void)writeRaw(file, token, used);
}

void writeHexBody(CRSFile* file, bool comma, const void* bytes, std::size_t length) {
  char opening[2];
  std::size_t openingLength = 0;
  if (comma) opening[openingLength++] = ',';
  opening[openingLength++] = '"';
  if (!writeRaw(file, opening, openingLength)) return;
  const auto* input = static_cast<const unsigned char*>(bytes);
  char chunk[kCRSFileHexChunk];
  std::size_t used = 0;
  for (std::size_t i = 0; i < length; ++i) {
    chunk[used++] = kHexDigits[input[i] >> 4];
    chunk[used++] = kHexDigits[input[i] & 0xF];
    // Digits are added in pairs and the test is for equality, so kCRSFileHexChunk has to be even;
    // with an odd size the test would be stepped over.
    if (used == kCRSFileHexChunk) {
      if (!writeRaw(file, chunk, used)) return;
      used = 0;
    }
  }
  if (used > 0 && !writeRaw(file, chunk, used)) return;
  (void)writeRaw(file, "\"", 1);
}

// The comma belongs to the element before this one. After the bracket needComma is cleared,
// because the first member must not have a comma in front.
void openCollection(CRSFile* file, char bracket) {
  char token[2];
  std::size_t used = 0;
  if (file->needComma) token[used++] = ',';
  token[used++] = bracket;
  (void)writeRaw(file, token, used);
  ++file->collectionDepth;
  file->needComma = false;
}

void closeCollection(CRSFile* file, const char* closing, std::size_t length) {
  (void)writeRaw(file, closing, length);
  // The guard keeps a surplus close from taking the depth below zero.
  if (file->collectionDepth > 0) --file->collectionDepth;
  // Inside an outer collection the next sibling needs a comma. At depth 0 the next section starts
  // a line of its own and must not have one.
  file->needComma = file->collectionDepth > 0;
}

// Frees and closes nothing, so the owner has to release the buffer and descriptor first.
// writtenLength is left alone and can still be read after a close.
void resetFile(CRSFile* file) {
  file->fd = -1;
  file->collectionDepth = 0;
  file->needComma = false;
  file->bufferWrites = false;
  file->writeBuffer = nullptr;
  file->writeBufferLength = 0;
}

}  // namespace

bool CRSFileInitWithPathMode(CRSFile* file, const char* path, bool append, bool bufferWrites) {
  if (file == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: file is null\n");
    return false;
  }
  // Append keeps earlier sections and adds after them; otherwise the file is emptied on opening.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  const int fd = path != nullptr ? ::open(path, flags, kCRSFileMode) : -1;
  if (fd < 0) {
    // strerrorname_np is a table lookup (strerror may translate and allocate): the crash path opens too.
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to open file %s\n", ::strerrorname_np(errno));
    CRS_LOG_WARN("WARN  [%s:%d] Error: file descriptor invalid\n");
    return false;
  }
  // On failure the descriptor has already been closed by the callee, so there is nothing to
  // release here.
  if (!CRSFileInitWithDescriptor(file, fd, bufferWrites)) return false;
  if (append) {
    struct stat status {};
    // Counting starts from the bytes already there, so the length reported at close is an offset
    // in the whole file and not just what this session added.
    if (::fstat(fd, &status) == 0) file->writtenLength = static_cast<std::uint64_t>(status.st_size);
  }
  return true;
}

// Takes over `fd`: it is closed here if the buffer cannot be allocated, and by CRSFileClose
// otherwise. Buffered mode calls calloc, which must not run in a signal handler, so such a file
// has to be opened beforehand.
bool CRSFileInitWithDescriptor(CRSFile* file, int fd, bool bufferWrites) {
  if (file == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: file is null\n");
    return false;
  }
  resetFile(file);
  file->writtenLength = 0;
  if (bufferWrites) {
    file->writeBuffer = static_cast<char*>(std::calloc(kCRSFileWriteBufferSize, 1));
    if (file->writeBuffer == nullptr) {
      CRSConsoleError(kCRSFileInitMallocFailure);
      ::close(fd);
      return false;
    }
    file->bufferWrites = true;
  }
  // Set last, so the file counts as valid only once its buffer is in place.
  file->fd = fd;
  return true;
}

bool CRSFileOpenPath(CRSFile* file, const char* path, bool bufferWrites) {
  return CRSFileInitWithPathMode(file, path, true, bufferWrites);
}

bool CRSFileIsValid(const CRSFile* file) { return file != nullptr && file->fd >= 0; }

bool CRSFileFlushWriteBuffer(CRSFile* file) {
  // An unbuffered file never holds bytes here, so flushing it succeeds and does nothing.
  if (file->writeBufferLength == 0) return true;
  const bool ok = CRSSafeWrite(file->fd, file->writeBuffer, file->writeBufferLength);
  if (ok) file->writtenLength += file->writeBufferLength;
  // The buffer is emptied even when the write failed. Those bytes are not tried again, and
  // writtenLength does not count them.
  std::memset(file->writeBuffer, 0, kCRSFileWriteBufferSize);
  file->writeBufferLength = 0;
  return ok;
}

bool CRSFileWriteBytes(CRSFile* file, const void* bytes, std::size_t length) {
  if (!CRSFileIsValid(file)) return false;
  const char* cursor = static_cast<const char*>(bytes);
  if (!file->bufferWrites) {
    if (!CRSSafeWrite(file->fd, cursor, length)) return false;
    file->writtenLength += length;
    return true;
  }
  bool ok = true;
  std::size_t remaining = length;
  while (remaining > 0) {
    // Strictly less, so a write that exactly reaches the fill mark takes the path below and is
    // flushed at once. Between calls the buffer therefore always holds less than the mark.
    if (file->writeBufferLength + remaining < kCRSFileWriteBufferFill) {
      std::memcpy(file->writeBuffer + file->writeBufferLength, cursor, remaining);
      file->writeBufferLength += remaining;
      break;
    }
    // With 10 bytes of room left, a write of 25 fills those 10, flushes, and goes round again for
    // the remaining 15.
    const std::size_t room = kCRSFileWriteBufferFill - file->writeBufferLength;
    std::memcpy(file->writeBuffer + file->writeBufferLength, cursor, room);
    file->writeBufferLength += room;
    cursor += room;
    remaining -= room;
    // The flush comes first in the expression so that it runs even after an earlier one failed.
    ok = CRSFileFlushWriteBuffer(file) && ok;
  }
  return ok;
}

bool CRSFileCloseWithOffset(CRSFile* file, std::uint64_t* outWrittenLength) {
  if (file == nullptr) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: file is null\n");
    return false;
  }
  // A file that is already closed, or never opened, ends here, so a second close cannot reach a
  // descriptor number that has been reused.
  if (file->fd < 0) return false;
  if (file->bufferWrites && file->writeBuffer != nullptr) {
    (void)CRSFileFlushWriteBuffer(file);
    std::free(file->writeBuffer);
  }
  // Read after the flush, which is what adds the last buffered bytes to the count.
  if (outWrittenLength != nullptr) *outWrittenLength = file->writtenLength;
  const int result = ::close(file->fd);
  // Done even when close reports an error, since Linux has given up the descriptor by then and it
  // must not be closed twice.
  resetFile(file);
  if (result != 0) {
    CRS_LOG_WARN("WARN  [%s:%d] Error: Unable to close file %s\n", ::strerrorname_np(errno));
    return false;
  }
  return true;
}

bool CRSFileClose(CRSFile* file) { return CRSFileCloseWithOffset(file, nullptr); }

// A section is an object with a single key. The caller writes exactly one value next and then
// calls CRSFileEndSection, giving for example {"threads":[...]} and a newline.
void CRSFileBeginSection(CRSFile* file, const char* name) {
  CRSFileBeginObject(file);
  CRSFileWriteKey(file, name);
}

// The newline goes out together with the closing brace. It is the separator CRSFileParseSections
// splits on, and JSON escaping keeps any other newline out of the line.
void CRSFileEndSection(CRSFile* file) { closeCollection(file, "}\n", 2); }

void CRSFileBeginObject(CRSFile* file) { openCollection(file, '{'); }
void CRSFileEndObject(CRSFile* file) { closeCollection(file, "}", 1); }
void CRSFileBeginArray(CRSFile* file) { openCollection(file, '['); }
void CRSFileEndArray(CRSFile* file) { closeCollection(file, "]", 1); }

void CRSFileWriteKey(CRSFile* file, const char* key) {
  writeQuoted(file, file->needComma, key, CRSStringLength(key), ":", kCRSFileShortKeyLength);
  // The value follows the colon directly, so no comma may come between them. The value writers set
  // the flag again when they are done.
  file->needComma = false;
}

void CRSFileWriteKeyUnsigned(CRSFile* file, const char* key, std::uint64_t value) {
  CRSFileWriteKey(file, key);
  writeNumber(file, false, value, false);
  file->needComma = true;
}

void CRSFileWriteKeySigned(CRSFile* file, const char* key, std::int64_t value) {
  CRSFileWriteKey(file, key);
  const bool negative = value < 0;
  // Negates in unsigned arithmetic: -5 becomes 2^64 - 5, and 0 minus that is 5. The lowest int64
  // value gives 2^63 this way, where a signed negation would overflow.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  writeNumber(file, false, magnitude, negative);
  file->needComma = true;
}

void CRSFileWriteKeyBool(CRSFile* file, const char* key, bool value) {
  CRSFileWriteKey(file, key);
  (void)(value ? writeRaw(file, "true", 4) : writeRaw(file, "false", 5));
  file->needComma = true;
}

void CRSFileWriteKeyNull(CRSFile* file, const char* key) {
  CRSFileWriteKey(file, key);
  (void)writeRaw(file, "null", 4);
  file->needComma = true;
}

// A null value is written as JSON null, which a reader can tell from an empty string.
void CRSFileWriteKeyString(CRSFile* file, const char* key, const char* value) {
  if (value == nullptr) {
    CRSFileWriteKeyNull(file, key);
    return;
  }
  CRSFileWriteKeyStringWithLength(file, key, value, CRSStringLength(value));
}

void CRSFileWriteKeyStringWithLength(CRSFile* file, const char* key, const char* value, std::size_t length) {
  CRSFileWriteKey(file, key);
  writeQuoted(file, false, value, length, "", kCRSFileShortValueLength);
  file->needComma = true;
}

// Hex output needs no escaping and keeps bytes that are not UTF-8, which the plain string writer
// would replace. CRSFileHexDecodeString reverses it for valid UTF-8.
void CRSFileWriteKeyHexString(CRSFile* file, const char* key, const char* value) {
  if (value == nullptr) {
    CRSFileWriteKeyNull(file, key);
    return;
  }
  CRSFileWriteKeyHexBytes(file, key, value, CRSStringLength(value));
}

void CRSFileWriteKeyHexBytes(CRSFile* file, const char* key, const void* bytes, std::size_t length) {
  CRSFileWriteKey(file, key);
  writeHexBody(file, false, bytes, length);
  file->needComma = true;
}

// An empty value leaves the key out altogether, so a reader has to accept its absence.
void CRSFileWriteKeyStringIfNotEmpty(CRSFile* file, const char* key, std::string_view value) {
  if (value.empty()) return;
  CRSFileWriteKeyStringWithLength(file, key, value.data(), value.size());
}

void CRSFileWriteArrayUnsigned(CRSFile* file, std::uint64_t value) {
  writeNumber(file, file->needComma, value, false);
  file->needComma = true;
}

void CRSFileWriteArrayString(CRSFile* file, const char* value) {
  if (value == nullptr) {
    // The literal null does not pass through the quoting helper, which otherwise adds the comma
    // itself.
    writeCommaIfNeeded(file);
    (void)writeRaw(file, "null", 4);
  } else {
    writeQuoted(file, file->needComma, value, CRSStringLength(value), "", kCRSFileShortValueLength);
  }
  file->needComma = true;
}

void CRSFileWriteArrayHexString(CRSFile* file, const char* value) {
  if (value == nullptr) {
    writeCommaIfNeeded(file);
    (void)writeRaw(file, "null", 4);
    file->needComma = true;
    return;
  }
  CRSFileWriteArrayHexBytes(file, value, CRSStringLength(value));
}

void CRSFileWriteArrayHexBytes(CRSFile* file, const void* bytes, std::size_t length) {
  writeHexBody(file, file->needComma, bytes, length);
  file->needComma = true;
}

// Returns the sections in file order. `map` may change a section or drop it by returning nothing;
// an empty function keeps them all.
std::vector<nlohmann::json> CRSFileParseSections(std::string_view text, const CRSFileSectionMap& map) {
  std::vector<nlohmann::json> sections;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    // A line that is cut off, or holds bytes that are not UTF-8, does not parse and is skipped.
    nlohmann::json object = nlohmann::json::parse(text.substr(at, end - at), nullptr, false);
    at = end + 1;
    // The parser runs without exceptions and marks bad input as discarded instead. Blank lines end
    // here too, as do valid values that are not objects.
    if (object.is_discarded() || !object.is_object()) continue;
    if (map) {
      std::optional<nlohmann::json> mapped = map(std::move(object));
      if (!mapped) continue;
      object = std::move(*mapped);
    }
    sections.push_back(std::move(object));
  }
  return sections;
}

// An empty file gives an empty list, while nullopt means that the file could not be read to its
// end.
std::optional<std::vector<nlohmann::json>> CRSFileReadSections(const char* path, bool deleteOnFailure,
                                                               const CRSFileSectionMap& map) {
  if (path == nullptr) {
    CRS_LOG_ERROR("ERROR [%s:%d] Error: input path is invalid\n");
    return std::nullopt;
  }
  std::string text;
  bool readable = false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only a clean end of file counts. After a read error the text gathered so far is thrown
        // away, not parsed in part.
        readable = n == 0;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (!readable) {
    // Also tried when the open failed, not just after a failed read.
    if (deleteOnFailure) ::unlink(path);
    CRS_LOG_WARN("WARN  [%s:%d] Unable to read file %s\n", path);
    return std::nullopt;
  }
  return CRSFileParseSections(text, map);
}

// Decodes the longest run of valid digit pairs from the start, then accepts the result only if all
// of it is UTF-8.
std::optional<std::string> CRSFileHexDecodeString(const char* hex) {
  if (hex == nullptr) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  try {
    bytes.reserve(CRSStringLength(hex) / 2);
  } catch (const std::bad_alloc&) {
    CRSConsoleError(kCRSHexDecodeMallocFailure);
    return std::nullopt;
  }
  // The first character is tested before the second, so nothing past the terminator is read. An
  // odd last digit is ignored: "48697" gives "Hi".
  for (const char* cursor = hex; cursor[0] != 0 && cursor[1] != 0; cursor += 2) {
    const int high = digit(cursor[0]);
    const int low = digit(cursor[1]);
    // Stops at the first bad pair and keeps what came before: "4869zz" also gives "Hi".
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t sequence = utf8SequenceLength(data + i, bytes.size() - i);
    if (sequence == 0) return std::nullopt;
    i += sequence;
  }
  return bytes;
}

// `out` needs 2 * length + 1 bytes, the last for the terminator. Digits are lowercase with the
// high half first, so 0xAF becomes "af".
void CRSBytesToHex(const void* bytes, std::size_t length, char* out) {
  const auto* input = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = kHexDigits[input[i] >> 4];
    out[2 * i + 1] = kHexDigits[input[i] & 0xF];
  }
  out[2 * length] = 0;
}

std::string CRSDataHex(std::string_view data) {
  // One character more than the digits, because CRSBytesToHex also writes a terminator; it is
  // removed again below.
  std::string out(data.size() * 2 + 1, '\0');
  CRSBytesToHex(data.data(), data.size(), out.data());
  out.pop_back();
  return out;
}

namespace {
std::string digestHex(const EVP_MD* type, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty result means that the digest failed. Empty input still has a digest, so the two
  // cannot be confused.
  if (EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr) != 1) return {};
  return CRSDataHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}
}  // namespace

std::string CRSDataSHA1Hex(std::string_view data) { return digestHex(EVP_sha1(), data); }
std::string CRSDataSHA256Hex(std::string_view data) { return digestHex(EVP_sha256(), data); }

// Writes 32 digits without dashes plus a terminator, so `out` must hold 33 bytes.
void CRSUUIDBytesToHex(const std::uint8_t* uuid, char* out) { CRSBytesToHex(uuid, 16, out); }

// The data is one contiguous piece, so `block` runs exactly once, before this returns, even for
// empty data.
void CRSDataEnumerateRanges(std::string_view data, const std::function<void(std::string_view)>& block) {
  block(data);
}

}  // namespace crash
