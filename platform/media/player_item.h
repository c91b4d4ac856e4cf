#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/media_time.h"
#include "platform/media/url_asset.h"

namespace platform {

namespace media {
class MediaSource;
class Timebase;
}
class Player;

inline constexpr std::string_view AVPlayerItemDidPlayToEndTimeNotification = "AVPlayerItemDidPlayToEndTimeNotification";
// The pitch-keeping algorithm used at rates other than 1 (short grains of the source, in the time domain).
inline constexpr std::string_view AVAudioTimePitchAlgorithmTimeDomain = "TimeDomain";

// Options of key-value observation: report the value at registration, report changes.
enum KeyValueObservingOptions : unsigned { KeyValueObservingOptionNew = 0x01, KeyValueObservingOptionInitial = 0x04 };

// One presentation of an asset: its readiness, what of it has arrived and its playback position. It
// starts loading its asset when made; its observable values change on the main thread, where the
// observers of the key paths "status", "playbackBufferEmpty", "playbackLikelyToKeepUp" and
// "loadedTimeRanges" are called at once. A ready item whose transfer fails (a refusal, a cut given up,
// a file that changed on its server) stays ready while arrived sound lies ahead of its position: it
// fails once the position reaches the end of what arrived.
class PlayerItem : public std::enable_shared_from_this<PlayerItem> {
 public:
  enum class Status { Unknown, ReadyToPlay, Failed };
  using Observer = std::function<void(const std::string& keyPath)>;
  using ObservationToken = std::uint64_t;

  static std::shared_ptr<PlayerItem> create(std::shared_ptr<URLAsset> asset);
  ~PlayerItem();

  const std::shared_ptr<URLAsset>& asset() const { return asset_; }
  Status status() const { return status_; }
  // Why the item failed.
  const std::optional<Error>& error() const { return error_; }
  // Indefinite until the item is ready.
  MediaTime duration() const { return duration_; }
  const std::vector<TimeRange>& loadedTimeRanges() const { return loadedTimeRanges_; }
  bool isPlaybackBufferEmpty() const { return bufferEmpty_; }
  bool isPlaybackLikelyToKeepUp() const { return likelyToKeepUp_; }
  MediaTime currentTime() const;
  const std::string& audioTimePitchAlgorithm() const { return audioTimePitchAlgorithm_; }
  void setAudioTimePitchAlgorithm(std::string algorithm) { audioTimePitchAlgorithm_ = std::move(algorithm); }

  // Calls `observer` whenever the value at `keyPath` changes, and once at once with
  // KeyValueObservingOptionInitial.
  ObservationToken addObserver(std::string keyPath, unsigned options, Observer observer);
  void removeObserver(ObservationToken token);

 private:
  friend class Player;
  struct Registration;

  explicit PlayerItem(std::shared_ptr<URLAsset> asset);
  // Takes in what the asset's loading reported (main thread).
  void refresh();
  // Queues one refresh to the main thread, unless one is queued already. Any thread.
  void scheduleRefresh();
  // Recomputes the buffer flags for the current position; whether playback has to wait for data.
  bool updateBuffering();
  // Seconds of the item that arrived (all of it once the transfer is whole).
  double loadedEnd() const;
  // Arrived sound lies ahead of the position.
  bool hasSoundAhead() const;
  double durationSeconds() const;
  const std::shared_ptr<media::MediaSource>& source() const { return asset_->source_; }
  void notify(std::string_view keyPath);

  const std::shared_ptr<URLAsset> asset_;
  const std::shared_ptr<media::Timebase> timebase_;
  std::weak_ptr<Player> player_;
  std::uint64_t sourceListener_ = 0;
  std::atomic<bool> refreshPending_{false};
  Status status_ = Status::Unknown;
  std::optional<Error> error_;
  MediaTime duration_ = MediaTime::indefinite();
  std::vector<TimeRange> loadedTimeRanges_;
  bool bufferEmpty_ = true;
  bool likelyToKeepUp_ = false;
  bool stalled_ = false;
  std::string audioTimePitchAlgorithm_{AVAudioTimePitchAlgorithmTimeDomain};
  ObservationToken nextToken_ = 1;
  std::vector<std::shared_ptr<Registration>> registrations_;
};

}  // namespace platform
