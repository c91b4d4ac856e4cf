#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/entity_answer.h"

namespace platform::media {

// Which version of a remote file some bytes are: what the first answer that gave them named (with the
// whole's length its own header declares, once read). Bytes of two versions are never joined.
using EntityVersion = platform::EntityVersion;

// The encoded bytes of one asset: a local file (complete from the start) or a download that grows as
// data arrives. Readers and the producer may be on different threads.
class ByteSource {
 public:
  using Listener = std::function<void()>;

  // Nothing (and `error` set) when the file cannot be opened.
  static std::shared_ptr<ByteSource> openFile(const std::string& path, Error* error);
  // Empty and incomplete; fed with append() and closed with finish().
  static std::shared_ptr<ByteSource> stream();
  // A stream that starts with a copy of the bytes `earlier` (a stream) holds, its announced length and
  // the version they are.
  static std::shared_ptr<ByteSource> streamContinuing(const ByteSource& earlier);

  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Copies up to `size` bytes at `offset`; answers how many were there.
  std::size_t read(std::uint64_t offset, std::uint8_t* destination, std::size_t size) const;
  // Bytes readable from the start.
  std::uint64_t available() const;
  // The length announced for the whole, when known.
  std::optional<std::uint64_t> expectedLength() const;
  // Every byte is there, or the transfer ended with an error.
  bool isFinished() const;
  std::optional<Error> error() const;

  // Blocks until more than `offset` bytes are there, the source is finished, or `interrupted` holds
  // (checked again after each wakeUp()).
  void waitBeyond(std::uint64_t offset, const std::function<bool()>& interrupted) const;
  void wakeUp() const;

  void setExpectedLength(std::uint64_t length);
  // The version of the bytes held, as their first answer named it (nothing before any answer).
  std::optional<EntityVersion> version() const;
  void setVersion(EntityVersion version);
  void append(const std::uint8_t* bytes, std::size_t size);
  void finish(std::optional<Error> error);

  // Called on the producer's thread after every append and at finish.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t token);

 private:
  ByteSource() = default;
  void notifyListeners();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int fd_ = -1;  // a file, when not a stream
  std::string buffer_;
  std::uint64_t size_ = 0;
  std::optional<std::uint64_t> expectedLength_;
  std::optional<EntityVersion> version_;
  bool finished_ = false;
  std::optional<Error> error_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace platform::media
