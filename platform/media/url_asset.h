#pragma once

#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/media/asset_track.h"
#include "platform/media/media_time.h"
#include "platform/net/url.h"
#include "platform/net/url_session_configuration.h"

namespace platform {

namespace media {
class MediaSource;
}

// How the bytes of a remote asset are asked for. A transfer that breaks off after the server began to
// answer (a connection lost, a silence longer than the configuration's request time-out, a busy server)
// is no failure: what arrived is kept and the rest is asked for again from the first byte missing (a
// range request), at once and then after delays that double from `firstRetryDelaySeconds` up to
// `longestRetryDelaySeconds`. The asset fails when the server refuses the chapter (a 4xx answer other
// than 408 and 429, to the first request or to a later one) or when no byte arrived for
// `giveUpAfterSilentSeconds`. Delays and the silence are measured on Clock::current() at the start of
// the transfer.
struct URLAssetStreamingPolicy {
  // The session each request is made with: its request time-out is how long a silent connection is
  // waited on before the bytes are asked for again.
  URLSessionConfiguration configuration = standardConfiguration();
  double firstRetryDelaySeconds = 1;
  double longestRetryDelaySeconds = 15;
  double giveUpAfterSilentSeconds = 300;

  // The default session configuration with a 20-second request time-out.
  static URLSessionConfiguration standardConfiguration();
};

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
  // An asset of the same address that starts from the bytes `earlier` received (an asset that failed
  // with part of a remote chapter): its load asks only for the bytes missing. An asset with nothing
  // kept (a file, a transfer that never answered, one that finished whole) gives a plain new asset.
  static std::shared_ptr<URLAsset> createContinuing(const std::shared_ptr<URLAsset>& earlier);

  // The policy of the transfers started from now on (process-wide; tests shorten it); nothing restores
  // the standard one, made afresh for each transfer (so it has the transport settings of that moment).
  // Any thread.
  static void setStreamingPolicy(std::optional<URLAssetStreamingPolicy> policy);
  static URLAssetStreamingPolicy streamingPolicy();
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

  URLAsset(URL url, std::shared_ptr<media::MediaSource> source);
  static std::shared_ptr<URLAsset> make(URL url, std::shared_ptr<media::MediaSource> source);
  void onSourceChange();

  const URL url_;
  std::shared_ptr<media::MediaSource> source_;
  std::uint64_t listenerToken_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> handlers_;
  mutable std::shared_ptr<AssetTrack> track_;
};

}  // namespace platform
