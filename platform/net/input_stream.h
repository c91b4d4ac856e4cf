// A source of body bytes that the URL session reads on its own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

namespace platform {

class InputStream {
 public:
  virtual ~InputStream() = default;

  virtual void open() {}
  virtual void close() {}
  // Reads up to `capacity` bytes into `buffer`: the count read, 0 at the end, -1 on failure
  // (then `streamError` says why).
  virtual std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) = 0;
  virtual std::optional<Error> streamError() const { return std::nullopt; }

  static std::shared_ptr<InputStream> inputStreamWithData(Data data);
  // Nothing when the file cannot be opened.
  static std::shared_ptr<InputStream> inputStreamWithFileAtPath(const std::string& path);
};

}  // namespace platform
