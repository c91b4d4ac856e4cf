// Whether the bytes a server answers are one whole version of a file: the one set of checks that both a
// stream (the media layer's remote asset) and a download task apply, so the two never differ on what
// they join, keep, or take as whole.
//
// - The version: a strong entity tag or a last-modified date names it and may make a range conditional
//   (If-Range); a weak tag (W/"...") never does, but two different weak tags still name two versions.
//   The whole file's length is part of the version.
// - An answer to "Range: bytes=<held>-" (or to a request for the whole, held = 0) is judged before any
//   of its body is taken: a type the request did not accept (a web page where audio was asked for); a
//   206 whose Content-Range cannot be read, starts after the bytes held (a gap), or whose Content-Length
//   disagrees with its range; a 416 that names a length other than the bytes held or than the length
//   the held version declares; an encoded body (gzip) whose bytes are not the file's; an empty file; an
//   answer of another version. A 206 that starts at or before the bytes held and stops short of the
//   file's end gives what it holds: the rest is asked for after it, as after a cut.
// - A busy answer (408, 429, 5xx) is passing; its Retry-After, when it names a wait, says how long to
//   wait before asking again.
// - The file's own header: a RIFF file says its own length in its first 12 bytes. That length is the
//   whole's, whatever length an answer announced; a body that ends there is whole, one that ends before
//   is cut.
//
// Faults are told in words that say what the server answered. A fault that asking again may mend is
// "passing"; the caller asks again (the whole, once, like a restarted download) and gives up after a
// bound. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"

namespace platform {

// Which version of a file some bytes are: what the answer that gave them named.
struct EntityVersion {
  std::optional<std::string> validator;  // a strong entity tag, else the last-modified date
  std::optional<std::int64_t> length;    // the whole file's length
  std::optional<std::string> weakTag;    // W/"...": tells two versions apart, never goes into If-Range
  // Of bytes held only: the whole's length their own first bytes declare (declaredFileLength), read from
  // them rather than from any answer. An answer that says they are whole must agree with it.
  std::optional<std::int64_t> declaredLength;

  bool operator==(const EntityVersion&) const = default;
};

inline bool isWeakEntityTag(const std::string& tag) { return tag.starts_with("W/"); }

// A validator kept from an earlier run or resume data, as long as it may still go into If-Range.
std::optional<std::string> usableValidator(const std::optional<std::string>& validator);
// The answer's strong entity tag, else its last-modified date.
std::optional<std::string> entityValidator(const HTTPURLResponse& response);
// The whole file's length as an answer tells it: a 206's total, a 200's body length; nothing for an
// encoded body (its length is the encoding's).
std::optional<std::int64_t> entityLength(const HTTPURLResponse& response);
// The version an answer names.
EntityVersion entityVersion(const HTTPURLResponse& response);
// Whether `answer` names another version than `held`. What either leaves unnamed tells nothing, nor
// does an entity tag (quoted) against a date.
bool isAnotherVersion(const EntityVersion& held, const EntityVersion& answer);
// `held` with what it left unnamed taken from `answer` (an answer of the same version).
EntityVersion mergedVersion(const EntityVersion& held, const EntityVersion& answer);

// How many first bytes of a file declaredFileLength needs.
inline constexpr std::size_t kDeclaringBytes = 12;
// The whole file's length its own first bytes declare (a RIFF file's header); nothing for other
// formats, for fewer than kDeclaringBytes bytes, and for the "unknown" sizes streaming writers put there.
std::optional<std::int64_t> declaredFileLength(std::string_view firstBytes);
// The same, read from the start of the file at `path`.
std::optional<std::int64_t> declaredFileLength(const std::string& path);

// The Accept field of a request for a chapter's audio, and what judgeAnswer then takes as the file.
inline constexpr const char* kAudioAccept = "audio/*, application/octet-stream";

// Whether a body of `type` (a Content-Type, parameters allowed) is what `accept` (an Accept field)
// asks for; an empty `accept` asks for anything.
bool isAcceptedType(const std::optional<std::string>& type, std::string_view accept);
// The wait a busy answer's Retry-After asks for, in seconds (delta-seconds; an HTTP date against
// `now`, seconds since 1970); nothing when it names none or cannot be read.
std::optional<double> retryAfterSeconds(const HTTPURLResponse& response, double now);

// A fault of an answer, in words.
struct AnswerFault {
  std::string reason;    // what the server answered, said so a listener understands why
  bool passing = false;  // asking again may mend it
};

// What an answer gives the bytes held.
struct AnswerVerdict {
  enum class Kind {
    Bytes,           // body bytes of the file from `first` on (first <= held)
    HeldIsWhole,     // a 416 that says the bytes held are the whole file
    AnotherVersion,  // of another version than the bytes held: never joined to them
    Fault,           // not to be taken: `fault` says why
  };
  Kind kind = Kind::Fault;
  std::int64_t first = 0;  // Bytes: the file's offset of the body's first byte
  EntityVersion version;   // what the answer names
  AnswerFault fault;       // Fault
};

// Judges an HTTP answer to a request for a file's bytes from `held` on, given the version of the bytes
// held (nothing when none are, or their first answer named nothing; its length is the one its own header
// declares once read) and the request's Accept field (empty: any type is the file's). The stream and the
// download judge every answer by it, the first as every later one.
[[nodiscard]] AnswerVerdict judgeAnswer(const HTTPURLResponse& response, std::int64_t held,
                                        const std::optional<EntityVersion>& heldVersion, std::string_view accept = {});

// The whole file's length: what its own header declares, else what the answers announced.
std::optional<std::int64_t> wholeLength(std::optional<std::int64_t> announced, std::optional<std::int64_t> declared);
// Why `received` bytes from the file's start, after the last answer ended (cleanly or not), are not the
// whole file; nothing when they are. Without any length known, the answer's end is the file's.
std::optional<AnswerFault> incompleteness(std::int64_t received, std::optional<std::int64_t> announced,
                                          std::optional<std::int64_t> declared);

// The error a fault ends a transfer with: NSURLErrorBadServerResponse, whose localized description is
// the fault's reason; NSURLErrorZeroByteResource for an empty file.
Error answerFaultError(const AnswerFault& fault, const std::optional<URL>& url);
// Whether `error` came from answerFaultError: the server answered, wrongly.
bool isAnswerFaultError(const Error& error);
// Whether that fault is one asking again may mend.
bool isPassingAnswerFault(const Error& error);

}  // namespace platform
