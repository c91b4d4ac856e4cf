/*
 * Judges what an HTTP answer is worth to a download that may already hold the first bytes of a
 * file. judgeAnswer weighs status, media type, coding, range and version, and says whether the
 * body can be used, the held bytes are already the whole file, the file is another version, or the
 * answer is a fault. Each fault records whether it is passing, that is, whether asking again may
 * help. After a transfer ends, incompleteness checks the byte count against the length declared or
 * announced. answerFaultError packs a fault into an Error, from which the predicates at the end
 * read it back.
 */
#include "platform/net/entity_answer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>

#include "platform/foundation/format.h"
#include "platform/net/url_error.h"

namespace platform {
namespace {

constexpr int kPartialContent = 206;
constexpr int kNoContent = 204;
constexpr int kRangeNotSatisfiable = 416;
constexpr int kRequestTimeout = 408;
constexpr int kTooManyRequests = 429;
constexpr int kFirstServerErrorStatus = 500;
// RIFF writers that do not know the length yet put these there.
constexpr std::uint32_t kUnknownRiffSizes[] = {0, 0xffffffffu};
// Marks an error made by answerFaultError.
constexpr std::string_view kAnswerFaultKey = "PLAnswerFault";
// Also the mark by which answerFaultError picks its error code, so empty-file faults must use this
// constant and not a text of their own.
constexpr const char* kEmptyFile = "the server answered an empty file";

std::string lowercase(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The content coding of the body, when it is not the file's own bytes.
std::optional<std::string> bodyEncoding(const HTTPURLResponse& response) {
  auto coding = response.valueForHTTPHeaderField("Content-Encoding");
  if (!coding) return std::nullopt;
  auto lowered = lowercase(*coding);
  if (lowered.empty() || lowered == "identity") return std::nullopt;
  return lowered;
}

// A passing fault is one that may be gone at the next request; any other is final.
AnswerVerdict makeFault(std::string reason, bool passing, EntityVersion version = {}) {
  AnswerVerdict verdict;
  verdict.kind = AnswerVerdict::Kind::Fault;
  verdict.fault = {std::move(reason), passing};
  verdict.version = std::move(version);
  return verdict;
}

// For the %lld conversions: std::int64_t is plain long on some platforms.
long long ll(std::int64_t value) { return static_cast<long long>(value); }

// The result points into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The media type alone, lowercased: "text/html; charset=utf-8" is "text/html".
std::string mediaType(std::string_view value) {
  return lowercase(std::string(trimmed(value.substr(0, value.find(';')))));
}

}  // namespace

bool isAcceptedType(const std::optional<std::string>& type, std::string_view accept) {
  if (trimmed(accept).empty()) return true;
  if (!type) return false;
  const std::string answered = mediaType(*type);
  const auto slash = answered.find('/');
  if (slash == std::string::npos) return false;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const std::string range = mediaType(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (range == "*/*" || range == answered) return true;
    if (range.ends_with("/*") && answered.compare(0, slash + 1, range, 0, range.size() - 1) == 0) return true;
  }
  return false;
}

// The field holds either a number of seconds or a date; both become seconds from `now`, which must
// count from the Unix epoch to match timegm. A date already past gives 0, a negative number or
// unreadable text gives nothing.
std::optional<double> retryAfterSeconds(const HTTPURLResponse& response, double now) {
  const auto field = response.valueForHTTPHeaderField("Retry-After");
  if (!field) return std::nullopt;
  const std::string_view text = trimmed(*field);
  long long seconds = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text. Anything else, an overflowing number included, goes on to
  // the date parser, which turns it down unless it is a date.
  if (failure == std::errc() && end == text.data() + text.size()) {
    return seconds >= 0 ? std::optional<double>(static_cast<double>(seconds)) : std::nullopt;
  }
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise. The zone name after
  // the time is not read; timegm takes the fields as UTC.
  const std::string copy(text);
  if (!strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm)) return std::nullopt;
  return std::max(0.0, static_cast<double>(timegm(&tm)) - now);
}

// A weak tag does not promise identical bytes, so it cannot vouch for joining a later part to the
// bytes held.
std::optional<std::string> usableValidator(const std::optional<std::string>& validator) {
  if (!validator || validator->empty() || isWeakEntityTag(*validator)) return std::nullopt;
  return validator;
}

std::optional<std::string> entityValidator(const HTTPURLResponse& response) {
  // With a weak tag, Last-Modified stands in as the validator; entityVersion keeps the weak tag
  // separately.
  if (auto tag = response.valueForHTTPHeaderField("ETag"); tag && !isWeakEntityTag(*tag)) return tag;
  return response.valueForHTTPHeaderField("Last-Modified");
}

// The length of the whole file, not of the body. For "bytes 500-999/1000" it is 1000 although the
// body has 500 bytes, and a total given as "*" leaves it unknown. With a content coding the
// announced length counts encoded bytes, so it is of no use here.
std::optional<std::int64_t> entityLength(const HTTPURLResponse& response) {
  if (response.statusCode() == kPartialContent) {
    const auto range = response.contentRange();
    return range && range->total ? std::optional<std::int64_t>(*range->total) : std::nullopt;
  }
  if (bodyEncoding(response)) return std::nullopt;
  const auto length = response.expectedContentLength();
  return length >= 0 ? std::optional(length) : std::nullopt;
}

EntityVersion entityVersion(const HTTPURLResponse& response) {
  EntityVersion version;
  if (auto tag = response.valueForHTTPHeaderField("ETag"); tag && isWeakEntityTag(*tag)) version.weakTag = tag;
  version.validator = entityValidator(response);
  version.length = entityLength(response);
  return version;
}

// Compares just what both sides know; a field missing on either side is no sign of change.
bool isAnotherVersion(const EntityVersion& held, const EntityVersion& answer) {
  // A strong entity tag starts with a quote and a date does not. Without this check a server that
  // sends a tag once and only a date the next time would seem to have changed the file.
  const bool comparable =
      held.validator && answer.validator && held.validator->starts_with('"') == answer.validator->starts_with('"');
  return (comparable && *held.validator != *answer.validator) ||
         (held.weakTag && answer.weakTag && *held.weakTag != *answer.weakTag) ||
         (held.length && answer.length && *held.length != *answer.length);
}

// What is held wins and the answer fills the gaps. The declared length comes from the held side
// alone, since an answer's headers do not carry it. The values are positional and must follow the
// field order of EntityVersion.
EntityVersion mergedVersion(const EntityVersion& held, const EntityVersion& answer) {
  return {held.validator ? held.validator : answer.validator, held.length ? held.length : answer.length,
          held.weakTag ? held.weakTag : answer.weakTag, held.declaredLength};
}

// The size field follows "RIFF", lowest byte first, and leaves out the 8 bytes up to its own end.
// Bytes 24 08 00 00 (hex) read as 2084, so the file is 2092 bytes long. kDeclaringBytes must be at
// least 8, because byte(7) is read.
std::optional<std::int64_t> declaredFileLength(std::string_view firstBytes) {
  if (firstBytes.size() < kDeclaringBytes || !firstBytes.starts_with("RIFF")) return std::nullopt;
  // Goes through unsigned char, as a negative char would be sign-extended and spill ones into the
  // higher bytes.
  const auto byte = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(firstBytes[i])}; };
  const std::uint32_t size = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
  if (std::find(std::begin(kUnknownRiffSizes), std::end(kUnknownRiffSizes), size) != std::end(kUnknownRiffSizes)) {
    return std::nullopt;
  }
  // Widened before adding, so a size close to 4 GiB does not wrap around.
  return std::int64_t{size} + 8;
}

std::optional<std::int64_t> declaredFileLength(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::array<char, kDeclaringBytes> header{};
  // A file that cannot be opened or is shorter than the header declares nothing.
  if (!file.read(header.data(), header.size())) return std::nullopt;
  return declaredFileLength(std::string_view(header.data(), header.size()));
}

// `held` counts the bytes already there from the start of the file, 0 for a fresh download. The
// order of the checks matters: 416 comes before the general status test, which would make it a
// final fault, and the version is compared last, once the answer is known to carry usable bytes.
AnswerVerdict judgeAnswer(const HTTPURLResponse& response, std::int64_t held,
                          const std::optional<EntityVersion>& heldVersion, std::string_view accept) {
  const int status = response.statusCode();
  EntityVersion version = entityVersion(response);
  const std::string contentRange = response.valueForHTTPHeaderField("Content-Range").value_or("");
  if (status == kRangeNotSatisfiable) {
    // Nothing past the bytes held: a transfer that got the last byte ended before its end was seen. They
    // are the file when the length the server names is theirs, the length their version declares (the
    // file's own header, once read) if any, and the version it names, if any, theirs too.
    const auto named = entityValidator(response);
    const auto heldValidator = heldVersion ? heldVersion->validator : std::nullopt;
    // -1: the held bytes declare no length.
    const std::int64_t declared = heldVersion && heldVersion->declaredLength ? *heldVersion->declaredLength : -1;
    const auto unsatisfied = response.unsatisfiedRangeLength();
    if (held > 0 && unsatisfied == held && (declared < 0 || declared == held) &&
        (!named || named == heldValidator)) {
      AnswerVerdict verdict;
      verdict.kind = AnswerVerdict::Kind::HeldIsWhole;
      verdict.first = held;
      verdict.version = version;
      // entityLength may have taken this answer's own Content-Length, which measures the body of
      // the refusal, so the held count replaces it.
      verdict.version.length = held;
      return verdict;
    }
    if (held > 0 && unsatisfied == held && declared >= 0) {
      return makeFault(format("the server says the file ends at byte %lld, where the %lld bytes held stop, though "
                              "the file is %lld bytes long",
                              ll(held), ll(held), ll(declared)),
                       true, version);
    }
    return makeFault(
        format("the server refused the bytes from %lld on (416, Content-Range \"%@\")", ll(held), contentRange), true,
        version);
  }
  if (status < 200 || status > 299) {
    // So 408, 429 and 503 are worth another request, while 404, or a redirect status that ends up
    // here, is final.
    const bool passing = status == kRequestTimeout || status == kTooManyRequests || status >= kFirstServerErrorStatus;
    return makeFault(
        format("the server answered %d (%@)", status, HTTPURLResponse::localizedStringForStatusCode(status)), passing,
        version);
  }
  if (!isAcceptedType(response.MIMEType(), accept)) {
    const std::string type = response.MIMEType() ? mediaType(*response.MIMEType()) : std::string();
    const std::string wanted = accept == kAudioAccept ? std::string("audio") : mediaType(accept);
    // A captive portal's page, say, which may be gone once the network is: asked again.
    return makeFault(format("the server sent %@, not %@", type.empty() ? std::string("no type") : type, wanted), true,
                     version);
  }
  if (const auto coding = bodyEncoding(response)) {
    // Offsets into an encoded body do not match offsets into the file, so such bytes could not be
    // joined to those held.
    return makeFault(format("the server sent the audio %@-encoded, not as the file's own bytes", *coding), false,
                     version);
  }
  AnswerVerdict verdict;
  // Provisional: the checks below may still return a fault or turn this into AnotherVersion.
  verdict.kind = AnswerVerdict::Kind::Bytes;
  verdict.version = version;
  const std::int64_t length = response.expectedContentLength();
  if (status == kPartialContent) {
    const auto range = response.contentRange();
    if (!range) {
      return makeFault(contentRange.empty() ? std::string("the server's partial answer has no Content-Range")
                                            : format("the server's Content-Range \"%@\" cannot be read", contentRange),
                       true, version);
    }
    // A part may start before the end of the held bytes, since `first` tells where it belongs:
    // with 1000 held, a part from 900 overlaps by 100. One starting at 1001 would leave a hole.
    if (range->first > held) {
      return makeFault(
          format("the server's part starts at byte %lld, after the %lld bytes held", ll(range->first), ll(held)), true,
          version);
    }
    // A range of 500-999 needs a Content-Length of 500. When the header is missing there is
    // nothing to compare.
    if (length != HTTPURLResponse::kUnknownLength && length != range->length()) {
      return makeFault(format("the server's Content-Length %lld disagrees with its range %lld-%lld (%lld bytes)",
                              ll(length), ll(range->first), ll(range->last), ll(range->length())),
                       true, version);
    }
    verdict.first = range->first;
  } else if (status == kNoContent || length == 0) {
    return makeFault(kEmptyFile, false, version);
  }
  if (held > 0 && heldVersion && isAnotherVersion(*heldVersion, version)) {
    // The whole again under the same strong validator with another length: the server contradicts
    // itself about one file (a Content-Length cut short), it did not change it.
    if (status != kPartialContent && heldVersion->validator && heldVersion->validator == version.validator &&
        heldVersion->length && version.length) {
      return makeFault(format("the server's answer announces %lld bytes for the %lld-byte file", ll(*version.length),
                              ll(*heldVersion->length)),
                       true, version);
    }
    verdict.kind = AnswerVerdict::Kind::AnotherVersion;
  }
  return verdict;
}

// The length in the file's own header outranks the server's: announced 600 and declared 1000 gives
// 1000.
std::optional<std::int64_t> wholeLength(std::optional<std::int64_t> announced, std::optional<std::int64_t> declared) {
  return declared ? declared : announced;
}

// Nothing received is an empty file, and final, when the expected length is 0 or unknown; with
// 1000 bytes expected it is a transfer cut short, which is passing. If no length is known, any
// bytes at all count as complete, and so do more bytes than expected.
std::optional<AnswerFault> incompleteness(std::int64_t received, std::optional<std::int64_t> announced,
                                          std::optional<std::int64_t> declared) {
  const auto whole = wholeLength(announced, declared);
  if (received == 0 && whole.value_or(0) == 0) return AnswerFault{kEmptyFile, false};
  if (!whole || received >= *whole) return std::nullopt;
  return AnswerFault{format("the server's answer ended at byte %lld of the %lld %@", ll(received), ll(*whole),
                            declared ? std::string("the file's own header declares") : std::string("it announced")),
                     true};
}

// An empty file gets an error code of its own; other faults share NSURLErrorBadServerResponse. The
// description is the reason as a sentence, while the failure reason keeps the bare text.
Error answerFaultError(const AnswerFault& fault, const std::optional<URL>& url) {
  const bool empty = fault.reason == kEmptyFile;
  Error error = makeURLError(empty ? NSURLErrorZeroByteResource : NSURLErrorBadServerResponse, url);
  // Capitalised as a sentence of its own.
  std::string sentence = fault.reason;
  if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
  error.userInfo.set(NSLocalizedDescriptionKey, Value(sentence + "."));
  error.userInfo.set(NSLocalizedFailureReasonErrorKey, Value(fault.reason));
  // Does two jobs: the key's presence marks the error as an answer fault, and its value says
  // whether the fault is passing.
  error.userInfo.set(kAnswerFaultKey, Value(fault.passing));
  return error;
}

// The domain alone is not enough, since other URL errors share it without carrying the key.
bool isAnswerFaultError(const Error& error) {
  return error.domain == NSURLErrorDomain && error.userInfo.contains(kAnswerFaultKey);
}

}  // namespace platform

namespace platform {

// The check on the first line must stay ahead of the lookup: it guarantees that the key is there,
// so `passing` is not null when dereferenced. Errors of other origin give false, which here means
// "not an answer fault" and not "final".
bool isPassingAnswerFault(const Error& error) {
  if (!isAnswerFaultError(error)) return false;
  const Value* passing = error.userInfo.find(kAnswerFaultKey);
  return passing->boolValue();
}

}  // namespace platform
