// Loudness strip of a chapter for the waveform: ten mean absolute amplitudes per second of audio, read
// once from the player item's asset on a global background queue and stored on the main queue. Until the
// strip is there, `sampleAtTime` answers fixed pseudo-random placeholder heights so the waveform is never
// empty. Also keeps the chapter's bookmarks by whole second and tells whether a moment is buffered.
// Owned through std::shared_ptr (the background read holds a reference until it ends). Creation and
// every public call: main thread. A read that fails leaves the placeholders in place; the only reports
// are a console line (duration not loaded) and a system-log line (no audio track). The read of a chapter
// still arriving waits for its bytes: `cancelLoading` (a replaced strip) and the end of the process end
// that wait, and such a read stores nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/data/records/pl_bookmark.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/media/player_item.h"

namespace platform {
class AssetReader;
}

namespace app {

inline constexpr std::string_view kWaveAssetNotLoadedLine = "Could not load asset: ";
inline constexpr std::string_view kWaveUnknownError = "Unknown error";
inline constexpr std::string_view kWaveNoTrackLogLine = "Failed to load AVAssetTrack";

// What one bar shows.
struct PLSample {
  double volume = 0;  // 0...1 (or a placeholder height)
  bool loaded = false;
  std::shared_ptr<PLBookmark> bookmark;
};

class PLWaveData : public std::enable_shared_from_this<PLWaveData> {
 public:
  static constexpr double scale = 10.0;

  // Starts the background read (`loadWaveAsset`).
  static std::shared_ptr<PLWaveData> create(std::shared_ptr<platform::PlayerItem> playerItem);

  const std::shared_ptr<platform::PlayerItem>& playerItem() const { return playerItem_; }

  // Stops the background read, also while it waits for bytes of a chapter still arriving: the strip
  // stays as it is (placeholders until one was stored).
  void cancelLoading();

  void setWaveBookmarks(const std::vector<std::shared_ptr<PLBookmark>>& bookmarks);
  std::int64_t waveDuration() const;
  PLSample sampleAtTime(double seconds) const;
  bool bufferedWaveRanges(std::int64_t index) const;

  bool hasSamples() const { return samples_.has_value(); }
  // Called on the main queue right after the strip is stored (what `sampleAtTime` answers changed from
  // the placeholders); replaces the one set before, an empty one clears it.
  void setStripStoredHandler(std::function<void()> handler) { stripStored_ = std::move(handler); }
  const std::optional<std::vector<double>>& samples() const { return samples_; }
  std::optional<double> sampleMax() const { return sampleMax_; }

  // The placeholder height of a strip index.
  static double placeholderVolume(std::int64_t index);

  // The reduction of one run of interleaved 16-bit values (`downsampleWaveBuffer`): D = values ÷ N outputs,
  // each the single-precision mean of |value| over its N values, appended to `strip` with `max` kept.
  static void downsampleWaveBuffer(std::span<const std::uint8_t> littleEndianValues, std::int64_t outputs,
                                   std::int64_t blockSize, std::vector<double>& strip, double& max);

 private:
  explicit PLWaveData(std::shared_ptr<platform::PlayerItem> playerItem) : playerItem_(std::move(playerItem)) {}
  void loadWaveAsset();
  void loadWaveTrack(const std::shared_ptr<platform::URLAsset>& asset);
  std::optional<std::pair<std::vector<double>, double>> readWaveSamples(std::int64_t startFrame, std::int64_t endFrame,
                                                                        std::int64_t targetCount);

  const std::shared_ptr<platform::PlayerItem> playerItem_;
  std::unordered_map<std::int64_t, std::shared_ptr<PLBookmark>> bookmarkedTimes_;
  // Stops the background read when set (cancelLoading).
  std::atomic<bool> isCancelled_{false};
  // The reader of the background read while it reads, so that a cancellation reaches its wait for bytes.
  platform::Mutex readerMutex_;
  std::shared_ptr<platform::AssetReader> reader_ PL_GUARDED_BY(readerMutex_);
  std::optional<std::vector<double>> samples_;
  std::optional<double> sampleMax_;
  std::function<void()> stripStored_;
};

}  // namespace app
