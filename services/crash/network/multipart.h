// A multipart form ("multipart/form-data") written to a byte sink: value parts and file parts between
// boundary lines, with the byte count for "Content-Length". A utility of the reporter's network layer.
// One encoder per thread at a time. Refused parts are logged and left out; a short write to the sink
// stops the rest of that part's bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

namespace crash {

class CRSMultipartMimeStreamEncoder {
 public:
  // Writes the bytes; answers how many went out.
  using Stream = std::function<std::size_t(std::string_view bytes)>;

  // Encodes into memory with a fresh boundary and sets Content-Type, Content-Length and the body.
  static void populateRequest(platform::URLRequest& request,
                              const std::function<void(CRSMultipartMimeStreamEncoder&)>& block);
  static std::string generateBoundary();
  static std::string contentTypeHTTPHeaderValueWithBoundary(const std::string& boundary);

  // A missing boundary gets a generated one.
  CRSMultipartMimeStreamEncoder(Stream stream, std::optional<std::string> boundary);

  void encode(const std::function<void()>& block);
  void addFileData(const platform::Data& data, const std::string& fileName, const std::optional<std::string>& mimeType,
                   const std::string& fieldName);
  // Reads the file and adds it.
  void addFile(const std::string& path, const std::string& fileName, const std::optional<std::string>& mimeType,
               const std::string& fieldName);
  void addValue(const platform::Value& value, const std::string& fieldName);
  std::string contentTypeHTTPHeaderValue() const;
  std::string contentLengthHTTPHeaderValue() const;
  const std::string& boundary() const { return boundary_; }
  std::uint64_t length() const { return length_; }

 private:
  bool writeString(std::string_view text);
  bool writeData(const platform::Data& data);

  Stream stream_;
  std::string boundary_;
  std::uint64_t length_ = 0;
};

}  // namespace crash
