#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/error.h"
#include "platform/media/src/byte_source.h"
#include "platform/media/src/decoder.h"
#include "platform/net/url.h"

namespace platform::media {

// The loaded form of one asset, shared by the asset, its player items and its readers: the bytes (a
// file, or a download through the URL-loading layer) and what the first bytes told about the audio.
class MediaSource : public std::enable_shared_from_this<MediaSource> {
 public:
  enum class State { Idle, Loading, Ready, Failed, Cancelled };
  using Listener = std::function<void()>;

  explicit MediaSource(URL url);
  // A remote source that starts from `kept` (see keptBytes) and asks only for the bytes after them.
  MediaSource(URL url, std::shared_ptr<ByteSource> kept);
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Starts opening the address; later calls do nothing.
  void load();
  // Stops a load in progress (a download is cancelled); a finished load stays as it is.
  void cancel();

  State state() const;
  std::optional<Error> error() const;
  PcmFormat format() const;
  std::optional<std::int64_t> lengthFrames() const;
  std::shared_ptr<ByteSource> bytes() const;
  // Fraction of the encoded bytes that are there (1 for a file or a finished download).
  double loadedFraction() const;
  bool isComplete() const;
  // What a new source of the same address may start from: a copy of the bytes of a remote transfer
  // that arrived in part and did not end whole; nothing otherwise.
  std::shared_ptr<ByteSource> keptBytes() const;

  // The source was Ready before its transfer failed: what arrived can be read.
  bool wasReady() const;
  // A decoder of its own for one reader of the audio; only once Ready (or Failed after it was).
  std::unique_ptr<Decoder> openDecoder(Error* error) const;

  // Called on any thread whenever the state changes or more bytes arrive.
  std::uint64_t addListener(Listener listener);
  void removeListener(std::uint64_t token);

 private:
  void openFile();
  void openRemote();
  void onBytes();
  void settle(State state, std::optional<Error> error);
  void notifyListeners();

  const URL url_;
  mutable std::mutex mutex_;
  State state_ = State::Idle;
  std::optional<Error> error_;
  bool failedAfterReady_ = false;
  std::shared_ptr<ByteSource> bytes_;
  std::shared_ptr<ByteSource> kept_;  // what a remote load starts from
  PcmFormat format_;
  std::optional<std::int64_t> lengthFrames_;
  std::function<void()> cancelDownload_;
  std::uint64_t nextToken_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

// Downloads `url` into `bytes` through the URL-loading layer from the first byte `bytes` lacks, asking
// again as URLAssetStreamingPolicy says, and finishes `bytes` with the outcome; answers a function that
// cancels the transfer.
std::function<void()> startDownload(const URL& url, std::shared_ptr<ByteSource> bytes);

}  // namespace platform::media
