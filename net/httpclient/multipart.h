// Multipart form bodies ("multipart/form-data") that are streamed, never built in memory.
//
// `HCStreamingMultipartFormData` collects parts (form fields, in-memory files, files on disk, caller
// streams) for one request and, when finalised, sets an `HCMultipartBodyStream` as the request's body
// stream with the matching "Content-Type" and "Content-Length". The stream produces the body part by
// part for whichever thread reads it (the URL session's worker); a form must not be changed while its
// stream is read. Copies of a stream read from the first byte again (for a session that needs a fresh
// body). Only boundaries and header texts are held in memory; files and caller streams are read as the
// stream is read.
//
// Failures: appending a file that is not a readable file reports an error and adds nothing; a read
// error of a part's body stops the body stream, which then reports it through `streamError()` while
// `read` returns the bytes delivered so far. Names that would break out of their quotes are escaped;
// a caller's header holding a line break raises "NSInvalidArgumentException".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/net/http_headers.h"
#include "platform/net/input_stream.h"
#include "platform/net/url.h"
#include "platform/net/url_request.h"

namespace httpclient {

inline constexpr const char* HCURLRequestSerializationErrorDomain = "com.httpclient.error.serialization.request";

// Statuses of a stream, numbered as the platform numbers them.
enum class NSStreamStatus { NotOpen = 0, Opening = 1, Open = 2, Reading = 3, Writing = 4, AtEnd = 5, Closed = 6, Error = 7 };

// The MIME type registered for a file name extension (/etc/mime.types, letter case ignored), or
// "application/octet-stream".
std::string HCContentTypeForPathExtension(const std::string& extension);

class HCHTTPBodyPart {
 public:
  using Body = std::variant<platform::Data, platform::URL, std::shared_ptr<platform::InputStream>>;
  enum Phase { kUndefinedPhase = 0, kEncapsulationBoundaryPhase = 1, kHeaderPhase = 2, kBodyPhase = 3, kFinalBoundaryPhase = 4 };

  HCHTTPBodyPart(unsigned long stringEncoding, platform::HTTPHeaders headers, std::string boundary, Body body,
                 std::uint64_t bodyContentLength);
  ~HCHTTPBodyPart();

  unsigned long stringEncoding() const { return stringEncoding_; }
  const platform::HTTPHeaders& headers() const { return headers_; }
  const std::string& boundary() const { return boundary_; }
  const Body& body() const { return body_; }
  std::uint64_t bodyContentLength() const { return bodyContentLength_; }
  bool hasInitialBoundary() const { return hasInitialBoundary_; }
  bool hasFinalBoundary() const { return hasFinalBoundary_; }
  void setHasInitialBoundary(bool v) { hasInitialBoundary_ = v; }
  void setHasFinalBoundary(bool v) { hasFinalBoundary_ = v; }
  Phase phase() const { return phase_; }

  // The stream over the body, made on first use.
  const std::shared_ptr<platform::InputStream>& inputStream();
  // Each header "name: value" CRLF, in order, then CRLF.
  std::string stringForHeaders() const;
  // Opening boundary, headers, body and closing text, in bytes.
  std::uint64_t contentLength() const;
  bool hasBytesAvailable() const;
  // Up to `length` bytes of this part from where the last read ended; -1 when the body stream fails.
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t length);
  // A fresh part with the same encoding, headers, boundary, body and length, reading from the start.
  std::unique_ptr<HCHTTPBodyPart> copy() const;

 private:
  std::string openingText() const;
  std::string closingText() const;
  platform::Data encoded(const std::string& text) const;
  const platform::Data& phaseText();
  std::size_t readData(const platform::Data& data, std::uint8_t* buffer, std::size_t length);
  void transitionToNextPhase();

  unsigned long stringEncoding_;
  platform::HTTPHeaders headers_;
  std::string boundary_;
  Body body_;
  std::uint64_t bodyContentLength_;
  std::shared_ptr<platform::InputStream> inputStream_;
  bool hasInitialBoundary_ = false;
  bool hasFinalBoundary_ = false;
  Phase phase_ = kUndefinedPhase;
  std::size_t phaseReadOffset_ = 0;
  bool bodyAtEnd_ = false;
  bool bodyOpened_ = false;
  // The encoded text of the phase being read (boundary, headers or closing), made on its first read.
  std::optional<platform::Data> phaseText_;
};

class HCMultipartBodyStream final : public platform::InputStream {
 public:
  explicit HCMultipartBodyStream(unsigned long stringEncoding);

  unsigned long stringEncoding() const { return stringEncoding_; }
  std::uint64_t numberOfBytesInPacket() const { return numberOfBytesInPacket_; }
  void setNumberOfBytesInPacket(std::uint64_t n) { numberOfBytesInPacket_ = n; }
  double delay() const { return delay_; }
  void setDelay(double seconds) { delay_ = seconds; }
  NSStreamStatus streamStatus() const { return status_; }

  void setInitialAndFinalBoundaries();
  void appendHTTPBodyPart(std::unique_ptr<HCHTTPBodyPart> part);
  bool isEmpty() const { return parts_.empty(); }
  std::size_t partCount() const { return parts_.size(); }
  const HCHTTPBodyPart& part(std::size_t index) const { return *parts_.at(index); }
  std::uint64_t contentLength() const;
  // Whether the stream is open.
  bool hasBytesAvailable() const { return status_ == NSStreamStatus::Open; }

  void open() override;
  void close() override;
  // At most min(capacity, numberOfBytesInPacket) bytes; 0 when closed or done. Never -1: a part's read
  // error stops the read and is kept in streamError().
  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override;
  std::optional<platform::Error> streamError() const override { return streamError_; }

  // A new stream with the same encoding and copies of every part, reading from the start; the packet
  // size and delay are not copied.
  std::shared_ptr<HCMultipartBodyStream> copy() const;

 private:
  unsigned long stringEncoding_;
  std::vector<std::unique_ptr<HCHTTPBodyPart>> parts_;
  std::size_t nextPart_ = 0;
  HCHTTPBodyPart* currentPart_ = nullptr;
  bool enumerating_ = false;
  std::uint64_t numberOfBytesInPacket_ = static_cast<std::uint64_t>(INT64_MAX);
  double delay_ = 0;
  NSStreamStatus status_ = NSStreamStatus::NotOpen;
  std::optional<platform::Error> streamError_;
};

// What a caller's form-building block may add to a multipart request.
class HCMultipartFormData {
 public:
  virtual ~HCMultipartFormData() = default;
  [[nodiscard]] virtual bool appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                                   platform::Error* error) = 0;
  [[nodiscard]] virtual bool appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                                   const std::string& fileName, const std::string& mimeType,
                                                   platform::Error* error) = 0;
  virtual void appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream, const std::string& name,
                                         const std::string& fileName, std::int64_t length,
                                         const std::string& mimeType) = 0;
  virtual void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                                      const std::string& mimeType) = 0;
  virtual void appendPartWithFormData(const platform::Data& data, const std::string& name) = 0;
  virtual void appendPartWithHeaders(const platform::HTTPHeaders& headers, const platform::Data& body) = 0;
  virtual void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

class HCStreamingMultipartFormData final : public HCMultipartFormData {
 public:
  HCStreamingMultipartFormData(platform::URLRequest request, unsigned long stringEncoding);

  const platform::URLRequest& request() const { return request_; }
  void setRequest(platform::URLRequest request) { request_ = std::move(request); }
  unsigned long stringEncoding() const { return stringEncoding_; }
  const std::string& boundary() const { return boundary_; }
  // For tests that need exact bytes; every part added later takes this boundary.
  void setBoundary(std::string boundary) { boundary_ = std::move(boundary); }
  const std::shared_ptr<HCMultipartBodyStream>& bodyStream() const { return bodyStream_; }

  // The file name is the URL's last path component; the MIME type comes from its extension.
  [[nodiscard]] bool appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                           platform::Error* error) override;
  [[nodiscard]] bool appendPartWithFileURL(const platform::URL& fileURL, const std::string& name,
                                           const std::string& fileName, const std::string& mimeType,
                                           platform::Error* error) override;
  void appendPartWithInputStream(std::shared_ptr<platform::InputStream> inputStream, const std::string& name,
                                 const std::string& fileName, std::int64_t length,
                                 const std::string& mimeType) override;
  void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                              const std::string& mimeType) override;
  void appendPartWithFormData(const platform::Data& data, const std::string& name) override;
  // Raises "NSInvalidArgumentException" when a header name or value holds CR or LF.
  void appendPartWithHeaders(const platform::HTTPHeaders& headers, const platform::Data& body) override;
  void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) override;

  // The request with the body stream, "Content-Type" and "Content-Length"; unchanged without parts.
  platform::URLRequest requestByFinalizingMultipartFormData();

 private:
  void appendPart(platform::HTTPHeaders headers, HCHTTPBodyPart::Body body, std::uint64_t length);

  platform::URLRequest request_;
  unsigned long stringEncoding_;
  std::string boundary_;
  std::shared_ptr<HCMultipartBodyStream> bodyStream_;
};

// "Boundary+" and two random 32-bit numbers in upper-case hex.
std::string HCCreateMultipartFormBoundary();

}  // namespace httpclient
