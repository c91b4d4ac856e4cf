#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/media/asset_track.h"
#include "platform/media/media_time.h"
#include "platform/media/url_asset.h"

namespace platform {

namespace media {
class Decoder;
}

// Output settings of a track output. The reader delivers linear PCM: signed 16-bit integers,
// interleaved, little-endian, at the track's own sample rate and channel count.
inline constexpr std::string_view AVFormatIDKey = "AVFormatIDKey";
inline constexpr std::string_view AVLinearPCMBitDepthKey = "AVLinearPCMBitDepthKey";
inline constexpr std::string_view AVLinearPCMIsBigEndianKey = "AVLinearPCMIsBigEndianKey";
inline constexpr std::string_view AVLinearPCMIsFloatKey = "AVLinearPCMIsFloatKey";
inline constexpr std::string_view AVLinearPCMIsNonInterleaved = "AVLinearPCMIsNonInterleaved";
inline constexpr std::uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

// One chunk of decoded audio.
class SampleBuffer {
 public:
  SampleBuffer(Data bytes, MediaTime presentationTimeStamp, std::int64_t numSamples)
      : bytes_(std::move(bytes)), presentationTimeStamp_(presentationTimeStamp), numSamples_(numSamples) {}

  // The samples' bytes; empty once invalidated.
  std::span<const std::uint8_t> dataBuffer() const { return bytes_; }
  MediaTime presentationTimeStamp() const { return presentationTimeStamp_; }
  // Frames in the buffer.
  std::int64_t numSamples() const { return numSamples_; }
  // Releases the samples.
  void invalidate() { Data().swap(bytes_); }

 private:
  Data bytes_;
  MediaTime presentationTimeStamp_;
  std::int64_t numSamples_;
};

class AssetReader;

// Decoded samples of one track. Raises "NSInvalidArgumentException" for settings other than 16-bit
// interleaved little-endian integer PCM.
class AssetReaderTrackOutput {
 public:
  static std::shared_ptr<AssetReaderTrackOutput> create(std::shared_ptr<AssetTrack> track, const Dictionary& outputSettings);

  const std::shared_ptr<AssetTrack>& track() const { return track_; }
  // Samples are decoded straight into the buffers handed out, so they are never copied either way.
  bool alwaysCopiesSampleData() const { return alwaysCopiesSampleData_; }
  void setAlwaysCopiesSampleData(bool copies) { alwaysCopiesSampleData_ = copies; }

  // The next chunk of the reader's time range; nothing at the end, after a failure or cancellation.
  // Waits for a download to bring the bytes it needs.
  std::shared_ptr<SampleBuffer> copyNextSampleBuffer();

 private:
  friend class AssetReader;
  explicit AssetReaderTrackOutput(std::shared_ptr<AssetTrack> track) : track_(std::move(track)) {}

  std::shared_ptr<AssetTrack> track_;
  bool alwaysCopiesSampleData_ = true;
  std::weak_ptr<AssetReader> reader_;
};

// Reads a time range of a loaded asset as decoded samples, from any thread. A read of a download that is
// still arriving waits for its bytes; `cancelReading` (any thread) ends that wait. The end of the process
// (platform/system/application.h) cancels every reader that reads at once, with the network calls a
// quit does not wait for, and a reader asked to start after that is cancelled instead (`startReading`
// answers false, status Cancelled).
class AssetReader : public std::enable_shared_from_this<AssetReader> {
 public:
  enum class Status { Unknown, Reading, Completed, Failed, Cancelled };

  // Nothing (and `error` set) when the asset has not loaded or failed to.
  static std::shared_ptr<AssetReader> create(std::shared_ptr<URLAsset> asset, Error* error);
  ~AssetReader();

  const std::shared_ptr<URLAsset>& asset() const { return asset_; }
  Status status() const;
  std::optional<Error> error() const;
  // The whole asset unless set before reading starts.
  TimeRange timeRange() const;
  void setTimeRange(TimeRange range);

  bool canAddOutput(const std::shared_ptr<AssetReaderTrackOutput>& output) const;
  void addOutput(std::shared_ptr<AssetReaderTrackOutput> output);
  bool startReading();
  void cancelReading();

 private:
  friend class AssetReaderTrackOutput;
  explicit AssetReader(std::shared_ptr<URLAsset> asset);
  std::shared_ptr<SampleBuffer> nextBuffer();
  void fail(Error error);

  const std::shared_ptr<URLAsset> asset_;
  mutable std::mutex mutex_;
  Status status_ = Status::Unknown;
  std::optional<Error> error_;
  std::optional<TimeRange> timeRange_;
  std::shared_ptr<AssetReaderTrackOutput> output_;
  std::unique_ptr<media::Decoder> decoder_;
  std::int64_t nextFrame_ = 0;
  std::int64_t endFrame_ = 0;
};

}  // namespace platform
