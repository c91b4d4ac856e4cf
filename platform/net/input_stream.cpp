/*
 * Supplies request bodies from memory or from a file behind the one InputStream interface. Both
 * classes are private to this file, so callers obtain them from the two factory functions and call
 * read until it gives 0 or -1. Neither overrides open or close: the file is opened by its factory
 * and closed by the destructor.
 */
#include "platform/net/input_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

class DataInputStream final : public InputStream {
 public:
  explicit DataInputStream(Data data) : data_(std::move(data)) {}

  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override {
    // `offset_` never passes the size, so the subtraction cannot wrap; at the end it gives 0.
    const std::size_t n = std::min(capacity, data_.size() - offset_);
    if (n > 0) std::memcpy(buffer, data_.data() + offset_, n);
    offset_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }

 private:
  Data data_;
  std::size_t offset_ = 0;
};

class FileInputStream final : public InputStream {
 public:
  // Takes ownership of `file`, which must not be null because the destructor closes it
  // unconditionally.
  explicit FileInputStream(std::FILE* file) : file_(file) {}
  ~FileInputStream() override { std::fclose(file_); }

  std::ptrdiff_t read(std::uint8_t* buffer, std::size_t capacity) override {
    const std::size_t n = std::fread(buffer, 1, capacity, file_);
    // Bytes that arrived before an error are still returned; -1 is given only when a call read
    // nothing.
    if (n == 0 && std::ferror(file_)) {
      error_ = Error(NSPOSIXErrorDomain, errno);
      return -1;
    }
    return static_cast<std::ptrdiff_t>(n);
  }
  std::optional<Error> streamError() const override { return error_; }

 private:
  std::FILE* file_;
  std::optional<Error> error_;
};

}  // namespace

std::shared_ptr<InputStream> InputStream::inputStreamWithData(Data data) {
  return std::make_shared<DataInputStream>(std::move(data));
}

std::shared_ptr<InputStream> InputStream::inputStreamWithFileAtPath(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return nullptr;
  return std::make_shared<FileInputStream>(file);
}

}  // namespace platform
