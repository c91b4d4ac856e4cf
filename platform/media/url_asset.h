#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/asset_track.h"
#include "platform/media/media_time.h"
#include "platform/net/url.h"

namespace platform {

namespace media {
class MediaSource;
}

enum class KeyValueStatus { Unknown, Loading, Loaded, Failed, Cancelled };

// The keys an asset loads asynchronously.
inline constexpr std::string_view AVAssetKeyPlayable = "playable";
inline constexpr std::string_view AVAssetKeyDuration = "duration";
inline constexpr std::string_view AVAssetKeyTracks = "tracks";

// Audio at an address: a "file" URL or an http(s) one. Nothing is read until a value is asked for;
// loading opens the file or starts the download and reads just enough to know the format and the
// duration. The download goes on for the player items made from the asset.
class URLAsset : public std::enable_shared_from_this<URLAsset> {
 public:
  static std::shared_ptr<URLAsset> create(URL url);
  ~URLAsset();

  const URL& url() const { return url_; }

  // Loads the values of `keys` and then calls `handler` once, on a background queue. Keys other than
  // "playable", "duration" and "tracks" fail.
  void loadValuesAsynchronouslyForKeys(const std::vector<std::string>& keys, std::function<void()> handler);
  // The load status of `key`; the reason when it is Failed.
  KeyValueStatus statusOfValueForKey(std::string_view key, Error* error) const;
  // Stops the loading; waiting handlers are called with the keys Cancelled.
  void cancelLoading();

  bool isPlayable() const;
  // Frames at the source's sample rate as timescale; invalid until loaded, indefinite for a stream
  // whose length cannot be known.
  MediaTime duration() const;
  std::vector<std::shared_ptr<AssetTrack>> tracksWithMediaType(std::string_view mediaType) const;

 private:
  friend class PlayerItem;
  friend class AssetReader;

  explicit URLAsset(URL url);
  void onSourceChange();

  const URL url_;
  std::shared_ptr<media::MediaSource> source_;
  std::uint64_t listenerToken_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> handlers_;
  mutable std::shared_ptr<AssetTrack> track_;
};

}  // namespace platform
