/*
 * Serves encoded bytes from a regular file through pread or from a growing buffer under a mutex. A
 * stream's producer appends and then finishes it; both steps wake threads blocked in waitBeyond()
 * and then call the listeners with the mutex free. A file is finished from the start, so append()
 * and finish() do nothing on it.
 */
#include "platform/media/src/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/media/media_error.h"

namespace platform::media {

std::shared_ptr<ByteSource> ByteSource::openFile(const std::string& path, Error* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  // Opening a directory for reading succeeds too, so the type is checked as well; each of these
  // failures is reported as file not found.
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    if (error) *error = fileNotFoundError(path);
    return nullptr;
  }
  std::shared_ptr<ByteSource> source(new ByteSource());
  source->fd_ = fd;
  source->size_ = static_cast<std::uint64_t>(info.st_size);
  source->expectedLength_ = source->size_;
  source->finished_ = true;
  return source;
}

std::shared_ptr<ByteSource> ByteSource::stream() { return std::shared_ptr<ByteSource>(new ByteSource()); }

std::shared_ptr<ByteSource> ByteSource::streamContinuing(const ByteSource& earlier) {
  std::shared_ptr<ByteSource> source(new ByteSource());
  // The earlier source may still be growing, so its lock is held while bytes, length and version
  // are copied as one state. Its finished flag and error stay behind: the new stream accepts
  // append() even if the earlier transfer failed.
  std::lock_guard lock(earlier.mutex_);
  source->buffer_ = earlier.buffer_;
  source->size_ = source->buffer_.size();
  source->expectedLength_ = earlier.expectedLength_;
  source->version_ = earlier.version_;
  return source;
}

ByteSource::~ByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t ByteSource::read(std::uint64_t offset, std::uint8_t* destination, std::size_t size) const {
  if (fd_ >= 0) {
    // The file never changes size under us, so no lock is needed: pread is safe across threads.
    if (offset >= size_) return 0;
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
    std::size_t done = 0;
    // pread may return less than was asked, so the loop goes on until the clamped size is filled.
    // An error or an early end stops it, and the bytes read so far count.
    while (done < size) {
      const ssize_t n = ::pread(fd_, destination + done, size - done, static_cast<off_t>(offset + done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  std::lock_guard lock(mutex_);
  // Zero means nothing at this offset, either yet or for good; isFinished() tells the two apart.
  if (offset >= size_) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
  std::memcpy(destination, buffer_.data() + offset, size);
  return size;
}

std::uint64_t ByteSource::available() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::optional<std::uint64_t> ByteSource::expectedLength() const {
  std::lock_guard lock(mutex_);
  return expectedLength_;
}

bool ByteSource::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::optional<Error> ByteSource::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void ByteSource::waitBeyond(std::uint64_t offset, const std::function<bool()>& interrupted) const {
  std::unique_lock lock(mutex_);
  // `interrupted` is called with mutex_ held, so it must not call this source's locking methods.
  changed_.wait(lock, [&] { return size_ > offset || finished_ || interrupted(); });
}

void ByteSource::wakeUp() const {
  // Taking the lock orders the caller's flag change before a waiter's next check.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void ByteSource::setExpectedLength(std::uint64_t length) {
  {
    std::lock_guard lock(mutex_);
    // Only a hint from the peer: no memory is set aside on its word.
    expectedLength_ = length;
  }
  notifyListeners();
}

std::optional<EntityVersion> ByteSource::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void ByteSource::setVersion(EntityVersion version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}

void ByteSource::append(const std::uint8_t* bytes, std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    // Data that comes after finish() is dropped, so the size at the end stays final.
    if (finished_) return;
    buffer_.append(reinterpret_cast<const char*>(bytes), size);
    size_ = buffer_.size();
  }
  changed_.notify_all();
  notifyListeners();
}

void ByteSource::finish(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    error_ = std::move(error);
    // After a clean end the true size replaces the announced one; after an error the announced
    // length stays, so progress is still measured against the whole.
    if (!error_) expectedLength_ = size_;
  }
  changed_.notify_all();
  notifyListeners();
}

std::uint64_t ByteSource::addListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(nextToken_, std::move(listener));
  return nextToken_++;
}

void ByteSource::removeListener(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void ByteSource::notifyListeners() {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener();
}

}  // namespace platform::media
