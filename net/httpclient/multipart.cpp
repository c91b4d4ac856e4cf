/*
 * Builds a multipart form body as a row of parts and plays it back on demand. The append methods
 * turn a field, file or stream into a part with headers, a boundary and a body source; finalising
 * marks the first and last part, adds up the lengths and hands the stream to the request. A read
 * of the stream pulls from the current part, which steps through boundary, headers, body and
 * closing text, then moves on to the next part. The announced length and the sent bytes come from
 * the same text builders, so they must change together.
 */
#include "net/httpclient/multipart.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "net/httpclient/localized.h"
#include "platform/foundation/exception.h"
#include "platform/foundation/format.h"
#include "platform/net/url_error.h"

namespace httpclient {
namespace {

constexpr const char* kCRLF = "\r\n";
constexpr const char* kMIMETypesPath = "/etc/mime.types";
constexpr const char* kDefaultMIMEType = "application/octet-stream";
// This text and the next are also the keys looked up in the string table, so changing the wording
// here loses their translations.
constexpr const char* kNotFileURLReason = "Expected URL to be a file URL";
constexpr const char* kNotReachableReason = "File URL not reachable.";
constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";
constexpr const char* kHeaderLineBreakReason = "Multipart part header %@ holds a line break";
// File-system error codes of the platform (NSCocoaErrorDomain).
constexpr std::int64_t kFileReadUnknownError = 256;

// The file is read once, on first use, and later changes to it are not seen. If it cannot be
// opened the table stays empty and each lookup gives the default type.
const std::map<std::string, std::string>& mimeTypesByExtension() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> types;
    std::ifstream in(kMIMETypesPath);
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, extension;
      if (!(words >> type)) continue;
      // A line "image/jpeg jpeg jpg" yields two entries, jpeg and jpg; a type listed without
      // extensions yields none.
      while (words >> extension) {
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        types.emplace(extension, type);  // the first type listed for an extension wins
      }
    }
    return types;
  }();
  return table;
}

// Field and file names go inside double quotes: escape what would end the quotes or the header line,
// as browsers do.
std::string quotedName(const std::string& name) {
  // A file name a"b becomes a%22b. With line breaks escaped as well, a name cannot trip the line
  // break check in appendPartWithHeaders.
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

std::string contentDisposition(const std::string& name, const std::optional<std::string>& fileName) {
  std::string value = "form-data; name=\"" + quotedName(name) + "\"";
  if (fileName) value += "; filename=\"" + quotedName(*fileName) + "\"";
  return value;
}

platform::Error requestSerializationError(std::int64_t code, const char* reason) {
  return platform::Error(HCURLRequestSerializationErrorDomain, code,
                         {{platform::NSLocalizedFailureReasonErrorKey, platform::Value(HCLocalizedString(reason))}});
}

// The body of a part whose stream cannot be opened: fails on the first read.
class FailedInputStream final : public platform::InputStream {
 public:
  explicit FailedInputStream(platform::Error error) : error_(std::move(error)) {}
  // The -1 travels through HCHTTPBodyPart::read to the body stream, which then asks this object
  // for streamError(). A file that cannot be opened is thus reported in the same way as one that
  // fails halfway.
  std::ptrdiff_t read(std::uint8_t*, std::size_t) override { return -1; }
  std::optional<platform::Error> streamError() const override { return error_; }

 private:
  platform::Error error_;
};

}  // namespace

std::string HCContentTypeForPathExtension(const std::string& extension) {
  std::string key = extension;
  // The table's keys are lower case, so "JPG" has to become "jpg" before the lookup. The cast to
  // unsigned char matters because tolower is undefined for negative values.
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto& table = mimeTypesByExtension();
  auto it = key.empty() ? table.end() : table.find(key);
  return it == table.end() ? kDefaultMIMEType : it->second;
}

std::string HCCreateMultipartFormBoundary() {
  std::uint32_t random[2] = {0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(random), sizeof random) != 1) {
    // The pool has never failed on this system; the boundary only needs to be unlikely in a body.
    random[0] = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    random[1] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&random));
  }
  // Zero padding keeps the boundary at 25 characters: 0x1F is written as 0000001F.
  return platform::format("Boundary+%08X%08X", random[0], random[1]);
}

// ---------------------------------------------------------------------------------------------------
// HCHTTPBodyPart

HCHTTPBodyPart::HCHTTPBodyPart(unsigned long stringEncoding, platform::HTTPHeaders headers, std::string boundary,
                               Body body, std::uint64_t bodyContentLength)
    : stringEncoding_(stringEncoding),
      headers_(std::move(headers)),
      boundary_(std::move(boundary)),
      body_(std::move(body)),
      bodyContentLength_(bodyContentLength) {
  // Leaves the undefined phase through the default branch and lands on the opening boundary. The
  // body is not touched, so adding a part opens no file.
  transitionToNextPhase();
}

HCHTTPBodyPart::~HCHTTPBodyPart() {
  // Covers a part that is dropped before its body was read to the end.
  if (inputStream_) inputStream_->close();
}

const std::shared_ptr<platform::InputStream>& HCHTTPBodyPart::inputStream() {
  // Opening, reading, closing and asking for the error must all reach the same object, so the
  // stream is made once and kept.
  if (!inputStream_) {
    if (const auto* data = std::get_if<platform::Data>(&body_)) {
      inputStream_ = platform::InputStream::inputStreamWithData(*data);
    } else if (const auto* url = std::get_if<platform::URL>(&body_)) {
      inputStream_ = platform::InputStream::inputStreamWithFileAtPath(url->path());
      if (!inputStream_) {
        inputStream_ = std::make_shared<FailedInputStream>(platform::Error(
            platform::NSCocoaErrorDomain, kFileReadUnknownError, {{platform::NSFilePathErrorKey, url->path()}}));
      }
    } else if (const auto* stream = std::get_if<std::shared_ptr<platform::InputStream>>(&body_); stream && *stream) {
      inputStream_ = *stream;
    } else {
      // A null caller stream also ends up here and reads as an empty body.
      inputStream_ = platform::InputStream::inputStreamWithData({});
    }
  }
  return inputStream_;
}

// The line break before a later boundary belongs to the delimiter, not to the preceding body. With
// boundary B the first part opens with the 5 bytes of "--B" CRLF, the others with 7.
std::string HCHTTPBodyPart::openingText() const {
  return hasInitialBoundary_ ? platform::format("--%@%@", boundary_, kCRLF)
                             : platform::format("%@--%@%@", kCRLF, boundary_, kCRLF);
}

std::string HCHTTPBodyPart::closingText() const {
  // Only the last part closes the form; for the others this is empty and the next part's opening
  // text separates the two.
  return hasFinalBoundary_ ? platform::format("%@--%@--%@", kCRLF, boundary_, kCRLF) : std::string();
}

std::string HCHTTPBodyPart::stringForHeaders() const {
  std::string text;
  for (const auto& [name, value] : headers_.fields()) text += platform::format("%@: %@%@", name, value, kCRLF);
  return text + kCRLF;
}

platform::Data HCHTTPBodyPart::encoded(const std::string& text) const {
  // Header texts that the encoding cannot represent are sent as UTF-8 rather than dropped.
  auto bytes = encodeString(text, stringEncoding_);
  // The fallback covers the whole text passed in: one character outside the encoding turns the
  // entire header block into UTF-8, not just that character.
  return bytes ? std::move(*bytes) : platform::Data(text.begin(), text.end());
}

std::uint64_t HCHTTPBodyPart::contentLength() const {
  // Depends on the boundary flags, so they must be set first. A lone field a with the value hi and
  // boundary B counts 5 + 44 + 2 + 9 = 60 bytes. The body's share is the number given at
  // construction; nothing is read to check it.
  return encoded(openingText()).size() + encoded(stringForHeaders()).size() + bodyContentLength_ +
         encoded(closingText()).size();
}

bool HCHTTPBodyPart::hasBytesAvailable() const {
  // The closing text is still due after the body has ended, so bodyAtEnd_ alone would cut it off.
  // Once that text is out the phase wraps round to the first one, and bodyAtEnd_ then marks the
  // part as spent.
  if (phase_ == kFinalBoundaryPhase) return true;
  return !bodyAtEnd_;
}

const platform::Data& HCHTTPBodyPart::phaseText() {
  // Made when the phase is first read: the boundary flags may change until the stream is opened.
  if (!phaseText_) {
    switch (phase_) {
      case kEncapsulationBoundaryPhase: phaseText_ = encoded(openingText()); break;
      case kHeaderPhase: phaseText_ = encoded(stringForHeaders()); break;
      case kFinalBoundaryPhase: phaseText_ = encoded(closingText()); break;
      default: phaseText_.emplace(); break;
    }
  }
  return *phaseText_;
}

std::size_t HCHTTPBodyPart::readData(const platform::Data& data, std::uint8_t* buffer, std::size_t length) {
  // The inner min keeps the unsigned subtraction from wrapping. A 7-byte text read with room for 5
  // gives 5 bytes and leaves the offset at 5; the next call gives the last 2 and changes phase.
  const std::size_t n = std::min(data.size() - std::min(phaseReadOffset_, data.size()), length);
  if (n > 0) std::memcpy(buffer, data.data() + phaseReadOffset_, n);
  phaseReadOffset_ += n;
  // The transition resets phaseText_, which is what data refers to, so data must not be used after
  // this line. An empty text passes straight on to the next phase.
  if (phaseReadOffset_ >= data.size()) transitionToNextPhase();
  return n;
}

std::ptrdiff_t HCHTTPBodyPart::read(std::uint8_t* buffer, std::size_t length) {
  std::size_t total = 0;
  // These are separate tests rather than an else chain because readData may advance phase_: one
  // call can deliver the boundary, the headers and the start of the body.
  if (phase_ == kEncapsulationBoundaryPhase) total += readData(phaseText(), buffer, length);
  if (phase_ == kHeaderPhase) total += readData(phaseText(), buffer + total, length - total);
  // Without room left, the body stream would return 0 for a zero-length read, and that would be
  // mistaken for its end.
  if (phase_ == kBodyPhase && total < length) {
    const std::ptrdiff_t n = inputStream()->read(buffer + total, length - total);
    if (n < 0) return -1;
    total += static_cast<std::size_t>(n);
    // Our streams say "at end" by reading nothing into a buffer with room.
    if (n == 0) {
      bodyAtEnd_ = true;
      transitionToNextPhase();
    }
  }
  // Reached in the same call that finds the body's end. For a part without closing text the result
  // may be 0, which means this part is done, not the whole form.
  if (phase_ == kFinalBoundaryPhase) total += readData(phaseText(), buffer + total, length - total);
  return static_cast<std::ptrdiff_t>(total);
}

void HCHTTPBodyPart::transitionToNextPhase() {
  // Phase changes run on the reading thread: the stream is read synchronously and never scheduled on
  // a run loop, so there is nothing to hand to the main thread (which may itself wait on the upload).
  switch (phase_) {
    case kEncapsulationBoundaryPhase:
      phase_ = kHeaderPhase;
      break;
    case kHeaderPhase:
      phase_ = kBodyPhase;
      if (!bodyOpened_) {
        // Opening waits until the headers are out, so the files of a large form are opened one
        // after another as their turn comes.
        inputStream()->open();
        bodyOpened_ = true;
      }
      break;
    case kBodyPhase:
      phase_ = kFinalBoundaryPhase;
      // Releases the body as soon as it is used up, rather than holding it until the whole form is
      // destroyed.
      inputStream()->close();
      break;
    case kFinalBoundaryPhase:
    default:
      // bodyAtEnd_ stays true here, so a finished part is not sent again although its phase is
      // back at the start.
      phase_ = kEncapsulationBoundaryPhase;
      break;
  }
  // Offset and cached text belong to one phase and are dropped together; a leftover offset would
  // skip the first bytes of the next text.
  phaseReadOffset_ = 0;
  phaseText_.reset();
}

std::unique_ptr<HCHTTPBodyPart> HCHTTPBodyPart::copy() const {
  // The constructor gives the copy its own phase, offset and stream slot. It takes no boundary
  // flags, so those are carried over by hand.
  auto part = std::make_unique<HCHTTPBodyPart>(stringEncoding_, headers_, boundary_, body_, bodyContentLength_);
  part->hasInitialBoundary_ = hasInitialBoundary_;
  part->hasFinalBoundary_ = hasFinalBoundary_;
  return part;
}

// ---------------------------------------------------------------------------------------------------
// HCMultipartBodyStream

HCMultipartBodyStream::HCMultipartBodyStream(unsigned long stringEncoding) : stringEncoding_(stringEncoding) {}

void HCMultipartBodyStream::setInitialAndFinalBoundaries() {
  // Flags from an earlier call are cleared first, since a part that was last may have been
  // followed by another. A lone part gets both flags. Repeating the call does no harm, and
  // finalising, opening and copying each rely on it.
  for (auto& part : parts_) {
    part->setHasInitialBoundary(false);
    part->setHasFinalBoundary(false);
  }
  if (!parts_.empty()) {
    parts_.front()->setHasInitialBoundary(true);
    parts_.back()->setHasFinalBoundary(true);
  }
}

void HCMultipartBodyStream::appendHTTPBodyPart(std::unique_ptr<HCHTTPBodyPart> part) {
  parts_.push_back(std::move(part));
}

std::uint64_t HCMultipartBodyStream::contentLength() const {
  std::uint64_t length = 0;
  // Right only after setInitialAndFinalBoundaries; otherwise the closing text is not counted.
  for (const auto& part : parts_) length += part->contentLength();
  return length;
}

void HCMultipartBodyStream::open() {
  // A second call while open keeps the reading position.
  if (status_ == NSStreamStatus::Open) return;
  status_ = NSStreamStatus::Open;
  setInitialAndFinalBoundaries();
  nextPart_ = 0;
  currentPart_ = nullptr;
  enumerating_ = true;
}

// Only the status changes, which makes later reads return 0. The parts close their own body
// streams at the end of the body or on destruction.
void HCMultipartBodyStream::close() { status_ = NSStreamStatus::Closed; }

std::ptrdiff_t HCMultipartBodyStream::read(std::uint8_t* buffer, std::size_t capacity) {
  if (status_ == NSStreamStatus::Closed) return 0;
  const std::size_t bound =
      static_cast<std::size_t>(std::min<std::uint64_t>(capacity, numberOfBytesInPacket_));
  if (bound == 0) return 0;
  std::size_t delivered = 0;
  // Keeps going across parts until the packet is full. With a bound of 100 and 30 bytes left in
  // the current part, the other 70 come from the parts after it.
  while (delivered < bound) {
    if (!currentPart_ || !currentPart_->hasBytesAvailable()) {
      // Before open() enumerating_ is false, so a read on an unopened stream ends here with 0.
      if (!enumerating_ || nextPart_ >= parts_.size()) break;
      currentPart_ = parts_[nextPart_++].get();
      // Goes back to the loop's test, so the new part is checked before it is read.
      continue;
    }
    const std::ptrdiff_t n = currentPart_->read(buffer + delivered, bound - delivered);
    if (n < 0) {
      streamError_ = currentPart_->inputStream()->streamError();
      // A body stream may fail without giving details; callers tell failure from the end by
      // streamError(), so it must not stay empty.
      if (!streamError_) streamError_ = platform::Error(platform::NSCocoaErrorDomain, kFileReadUnknownError);
      break;
    }
    delivered += static_cast<std::size_t>(n);
    // The pause follows each read of a part, not each packet: a packet that spans two parts waits
    // at least twice. It blocks the reading thread.
    if (delay_ > 0) std::this_thread::sleep_for(std::chrono::duration<double>(delay_));  // the throttle itself
  }
  return static_cast<std::ptrdiff_t>(delivered);
}

std::shared_ptr<HCMultipartBodyStream> HCMultipartBodyStream::copy() const {
  auto stream = std::make_shared<HCMultipartBodyStream>(stringEncoding_);
  // Each part is duplicated because it holds its own reading state; sharing parts would let two
  // readers advance each other.
  for (const auto& part : parts_) stream->appendHTTPBodyPart(part->copy());
  stream->setInitialAndFinalBoundaries();
  return stream;
}

// ---------------------------------------------------------------------------------------------------
// HCStreamingMultipartFormData

HCStreamingMultipartFormData::HCStreamingMultipartFormData(platform::URLRequest request, unsigned long stringEncoding)
    : request_(std::move(request)),
      stringEncoding_(stringEncoding),
      boundary_(HCCreateMultipartFormBoundary()),
      bodyStream_(std::make_shared<HCMultipartBodyStream>(stringEncoding)) {}

void HCStreamingMultipartFormData::appendPart(platform::HTTPHeaders headers, HCHTTPBodyPart::Body body,
                                              std::uint64_t length) {
  // The part takes the boundary as it is at this moment, so the boundary has to be settled before
  // the first part is added.
  bodyStream_->appendHTTPBodyPart(
      std::make_unique<HCHTTPBodyPart>(stringEncoding_, std::move(headers), boundary_, std::move(body), length));
}

bool HCStreamingMultipartFormData::appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                                         platform::Error* error) {
  const std::string fileName = fileURL.lastPathComponent();
  const std::string mimeType = HCContentTypeForPathExtension(fileURL.pathExtension());
  // A URL without an extension gets the default type.
  return appendPartWithFileURL(fileURL, name, fileName, mimeType, error);
}

bool HCStreamingMultipartFormData::appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                                         const std::string& fileName, const std::string& mimeType,
                                                         platform::Error* error) {
  // All checks come before the append, so a failure leaves the form as it was. The error pointer
  // may be null; the result still tells.
  if (!fileURL.isFileURL()) {
    if (error) *error = requestSerializationError(platform::NSURLErrorBadURL, kNotFileURLReason);
    return false;
  }
  const std::string path = fileURL.path();
  std::error_code ec;
  // The overload with an error code does not throw; a check that itself fails counts as not
  // reachable.
  if (!std::filesystem::exists(path, ec)) {
    if (error) *error = requestSerializationError(platform::NSURLErrorBadURL, kNotReachableReason);
    return false;
  }
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (error) {
      *error = platform::Error(platform::NSCocoaErrorDomain, kFileReadUnknownError,
                               {{platform::NSFilePathErrorKey, platform::Value(path)},
                                {platform::NSUnderlyingErrorKey,
                                 platform::Value(platform::Error(platform::NSPOSIXErrorDomain, ec.value()))}});
    }
    return false;
  }
  platform::HTTPHeaders headers;
  headers.set("Content-Disposition", contentDisposition(name, fileName));
  headers.set("Content-Type", mimeType);
  // The size is taken now but the file is opened when its turn comes in the upload, so it must
  // keep this size until then for Content-Length to hold.
  appendPart(std::move(headers), fileURL, size);
  return true;
}

void HCStreamingMultipartFormData::appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream,
                                                             const std::string& name, const std::string& fileName,
                                                             std::int64_t length, const std::string& mimeType) {
  platform::HTTPHeaders headers;
  headers.set("Content-Disposition", contentDisposition(name, fileName));
  headers.set("Content-Type", mimeType);
  // The length is the caller's word and goes into Content-Length unchecked; it has to equal the
  // number of bytes the stream will give.
  appendPart(std::move(headers), std::move(inputStream), static_cast<std::uint64_t>(length));
}

void HCStreamingMultipartFormData::appendPartWithFileData(const platform::Data& data, const std::string& name,
                                                          const std::string& fileName, const std::string& mimeType) {
  platform::HTTPHeaders headers;
  headers.set("Content-Disposition", contentDisposition(name, fileName));
  headers.set("Content-Type", mimeType);
  // Goes through appendPartWithHeaders so that a line break in mimeType raises as well.
  appendPartWithHeaders(headers, data);
}

void HCStreamingMultipartFormData::appendPartWithFormData(const platform::Data& data, const std::string& name) {
  platform::HTTPHeaders headers;
  // A plain field carries neither a file name nor a Content-Type.
  headers.set("Content-Disposition", contentDisposition(name, std::nullopt));
  appendPartWithHeaders(headers, data);
}

void HCStreamingMultipartFormData::appendPartWithHeaders(const platform::HTTPHeaders& headers,
                                                         const platform::Data& body) {
  for (const auto& [field, value] : headers.fields()) {
    const bool breaks = field.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos;
    // Raised before anything is appended. A line break here would end the header early and let the
    // rest pass as further headers or as body.
    if (breaks) platform::raise(kInvalidArgumentException, kHeaderLineBreakReason, field);
  }
  appendPart(headers, body, body.size());
}

void HCStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) {
  // The packet size limits what one read returns and must be above 0 for data to flow; the delay
  // is in seconds. Both act on the shared stream, so they also apply after finalising.
  bodyStream_->setNumberOfBytesInPacket(numberOfBytes);
  bodyStream_->setDelay(delay);
}

platform::URLRequest HCStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
  if (bodyStream_->isEmpty()) return request_;
  // Must come before contentLength() below, which counts the opening and closing texts according
  // to these flags.
  bodyStream_->setInitialAndFinalBoundaries();
  request_.setHTTPBodyStream(bodyStream_);
  // The receiver splits the body by this value, so it has to match the boundary stored in the
  // parts.
  request_.setValue(platform::format("multipart/form-data; boundary=%@", boundary_), "Content-Type");
  request_.setValue(platform::format("%llu", static_cast<unsigned long long>(bodyStream_->contentLength())),
                    "Content-Length");
  return request_;
}

}  // namespace httpclient
