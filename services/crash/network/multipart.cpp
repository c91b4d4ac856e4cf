/*
 * Encodes form fields and files as a multipart/form-data body, passing each piece to a stream
 * callback and counting the bytes it accepts. Parts must be added from within the block given to
 * the encode method, which writes the opening line before it and the closing delimiter after it.
 * The content length is final only once that method has returned. The request helper runs this
 * whole sequence against a string in memory.
 */
#include "services/crash/network/multipart.h"

#include "platform/foundation/format.h"
#include "platform/system/files.h"
#include "services/crash/capture/utilities.h"
#include "services/crash/console/console.h"

namespace crash {
namespace {

constexpr const char* kMimeVersion = "MIME-Version: 1.0\r\n";
constexpr const char* kClosingFormat = "--%@--\r\n";
constexpr const char* kValueHeaderFormat = "--%@\r\nContent-Disposition: form-data; name=\"%@\"\r\n";
constexpr const char* kTextPlain = "Content-Type: text/plain\r\n\r\n";
constexpr const char* kValueFormat = "%@\r\n";
constexpr const char* kFileHeaderFormat = "--%@\r\nContent-Disposition: form-data; name=\"%@\"; filename=\"%@\"\r\n";
constexpr const char* kFileTypeFormat = "Content-Type: %@\r\n";
constexpr const char* kBinaryEncoding = "Content-Transfer-Encoding: binary\r\n\r\n";
constexpr const char* kOctetStream = "Content-Type: application/octet-stream\r\n\r\n";
constexpr const char* kLineEnd = "\r\n";
constexpr const char* kInvalidValue = "name (%@) or value (%@) is invalid";
constexpr const char* kEmptyData = "Unable to MIME encode data with zero length (%@)";
constexpr const char* kInvalidFileNames = "name (%@) or fieldname (%@) is invalid";
constexpr const char* kDataWriteFailed = "Failed to write data to stream";
constexpr const char* kBytesWriteFailed = "Failed to write bytes to stream";
constexpr const char* kMultipartContentType = "multipart/form-data; boundary=%@";
// Upper limit for one call to the stream: 150,000 bytes go out as 65,536, 65,536 and 18,928.
constexpr std::size_t kWriteRange = 64 * 1024;

}  // namespace

CRSMultipartMimeStreamEncoder::CRSMultipartMimeStreamEncoder(Stream stream, std::optional<std::string> boundary)
    : stream_(std::move(stream)), boundary_(boundary ? std::move(*boundary) : generateBoundary()) {}

std::string CRSMultipartMimeStreamEncoder::generateBoundary() { return CRSNewUUIDString(); }

std::string CRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary) {
  return platform::format(kMultipartContentType, boundary);
}

std::string CRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValue() const {
  return contentTypeHTTPHeaderValueWithBoundary(boundary_);
}

std::string CRSMultipartMimeStreamEncoder::contentLengthHTTPHeaderValue() const {
  return platform::format("%lu", static_cast<std::uint64_t>(length_));
}

bool CRSMultipartMimeStreamEncoder::writeString(std::string_view text) {
  const std::size_t written = stream_(text);
  // Accepted bytes count even when the write falls short, so the length matches what the stream
  // reports having taken.
  length_ += written;
  if (written != text.size()) {
    CRSLogErrorMessage(kBytesWriteFailed);
    return false;
  }
  return true;
}

bool CRSMultipartMimeStreamEncoder::writeData(const platform::Data& data) {
  for (std::size_t offset = 0; offset < data.size(); offset += kWriteRange) {
    const std::size_t size = std::min(kWriteRange, data.size() - offset);
    const std::string_view range(reinterpret_cast<const char*>(data.data()) + offset, size);
    const std::size_t written = stream_(range);
    length_ += written;
    if (written != size) {
      CRSLogErrorMessage(kDataWriteFailed);
      return false;
    }
  }
  return true;
}

void CRSMultipartMimeStreamEncoder::encode(const std::function<void()>& block) {
  writeString(kMimeVersion);
  // A null block still yields a framed body, with no parts in it.
  if (block) block();
  writeString(platform::format(kClosingFormat, boundary_));
}

void CRSMultipartMimeStreamEncoder::addValue(const platform::Value& value, const std::string& fieldName) {
  // Checked before anything is written, so a rejected value leaves no half-finished part in the
  // body.
  if (fieldName.empty() || value.isNil() || value.isNullObject()) {
    CRSLogErrorMessage(kInvalidValue, fieldName, value);
    return;
  }
  // A short write ends the part here instead of sending later pieces after a gap. With boundary B,
  // field id and value 7, the part is the line --B, the disposition and type headers, a blank line
  // and 7.
  if (!writeString(platform::format(kValueHeaderFormat, boundary_, fieldName))) return;
  if (!writeString(kTextPlain)) return;
  writeString(platform::format(kValueFormat, value));
}

void CRSMultipartMimeStreamEncoder::addFileData(const platform::Data& data, const std::string& fileName,
                                                const std::optional<std::string>& mimeType,
                                                const std::string& fieldName) {
  if (data.empty()) {
    CRSLogErrorMessage(kEmptyData, fileName);
    return;
  }
  if (fileName.empty() || fieldName.empty()) {
    CRSLogErrorMessage(kInvalidFileNames, fileName, fieldName);
    return;
  }
  if (!writeString(platform::format(kFileHeaderFormat, boundary_, fieldName, fileName))) return;
  // The type header ends in a single line break; the blank line that closes the headers comes from
  // the encoding line, so that one must follow it. Without a type, the octet-stream text brings
  // its own blank line.
  if (mimeType) {
    if (!writeString(platform::format(kFileTypeFormat, *mimeType))) return;
    if (!writeString(kBinaryEncoding)) return;
  } else if (!writeString(kOctetStream)) {
    return;
  }
  if (!writeData(data)) return;
  // This line break separates the data from the next delimiter, which has to start on a line of
  // its own.
  writeString(kLineEnd);
}

void CRSMultipartMimeStreamEncoder::addFile(const std::string& path, const std::string& fileName,
                                            const std::optional<std::string>& mimeType, const std::string& fieldName) {
  const auto data = platform::files::read(path);
  // A file that cannot be read becomes empty data, which the callee logs and rejects, so no part
  // is added for it.
  addFileData(data.value_or(platform::Data{}), fileName, mimeType, fieldName);
}

void CRSMultipartMimeStreamEncoder::populateRequest(platform::URLRequest& request,
                                                    const std::function<void(CRSMultipartMimeStreamEncoder&)>& block) {
  std::string body;
  CRSMultipartMimeStreamEncoder encoder(
      [&body](std::string_view bytes) {
        body.append(bytes);
        // Reports every byte as taken, so no write through this stream counts as short.
        return bytes.size();
      },
      std::nullopt);
  encoder.encode([&] {
    if (block) block(encoder);
  });
  // The headers are set after encoding because the length is known only then. The boundary comes
  // from the same encoder, so header and body agree.
  request.setValue(encoder.contentTypeHTTPHeaderValue(), "Content-Type");
  request.setValue(encoder.contentLengthHTTPHeaderValue(), "Content-Length");
  request.setHTTPBody(platform::Data(body.begin(), body.end()));
}

}  // namespace crash
