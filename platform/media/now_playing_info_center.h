/*
 * Defines the dictionary keys and the shared store through which the application tells the
 * system's displays what plays. The application fills a Dictionary under these keys and sets it
 * whole; the playback state travels separately, so neither setter touches the other value. The
 * store does not look into the dictionary or check its keys.
 */
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/foundation/value.h"

namespace platform {

// Keys of the now-playing information.
inline constexpr std::string_view MPMediaItemPropertyAlbumArtist = "albumArtist";
inline constexpr std::string_view MPMediaItemPropertyAlbumPersistentID = "albumPID";
inline constexpr std::string_view MPMediaItemPropertyAlbumTitle = "albumTitle";
inline constexpr std::string_view MPMediaItemPropertyAlbumTrackCount = "albumTrackCount";
inline constexpr std::string_view MPMediaItemPropertyAlbumTrackNumber = "albumTrackNumber";
inline constexpr std::string_view MPMediaItemPropertyArtist = "artist";
inline constexpr std::string_view MPMediaItemPropertyArtwork = "artwork";
inline constexpr std::string_view MPMediaItemPropertyGenre = "genre";
inline constexpr std::string_view MPMediaItemPropertyPersistentID = "persistentID";
inline constexpr std::string_view MPMediaItemPropertyPlaybackDuration = "playbackDuration";
inline constexpr std::string_view MPMediaItemPropertyRating = "rating";
inline constexpr std::string_view MPMediaItemPropertyTitle = "title";
// From here on a key's text repeats the constant's name, unlike the short texts above; lookups go
// by the text, so writers and readers both have to use the constants.
inline constexpr std::string_view MPNowPlayingInfoCollectionIdentifier = "MPNowPlayingInfoCollectionIdentifier";
inline constexpr std::string_view MPNowPlayingInfoPropertyChapterCount = "MPNowPlayingInfoPropertyChapterCount";
inline constexpr std::string_view MPNowPlayingInfoPropertyChapterNumber = "MPNowPlayingInfoPropertyChapterNumber";
inline constexpr std::string_view MPNowPlayingInfoPropertyElapsedPlaybackTime = "MPNowPlayingInfoPropertyElapsedPlaybackTime";
inline constexpr std::string_view MPNowPlayingInfoPropertyMediaType = "MPNowPlayingInfoPropertyMediaType";
inline constexpr std::string_view MPNowPlayingInfoPropertyPlaybackProgress = "MPNowPlayingInfoPropertyPlaybackProgress";
inline constexpr std::string_view MPNowPlayingInfoPropertyPlaybackQueueCount = "MPNowPlayingInfoPropertyPlaybackQueueCount";
inline constexpr std::string_view MPNowPlayingInfoPropertyPlaybackQueueIndex = "MPNowPlayingInfoPropertyPlaybackQueueIndex";
inline constexpr std::string_view MPNowPlayingInfoPropertyPlaybackRate = "MPNowPlayingInfoPropertyPlaybackRate";

// Values of MPNowPlayingInfoPropertyMediaType.
enum NowPlayingInfoMediaType : unsigned { NowPlayingInfoMediaTypeNone = 0, NowPlayingInfoMediaTypeAudio = 1, NowPlayingInfoMediaTypeVideo = 2 };

// Set on its own by setPlaybackState; it is not worked out from the playback rate key.
enum class NowPlayingPlaybackState { Unknown = 0, Playing = 1, Paused = 2, Stopped = 3, Interrupted = 4 };

// What the system's media displays (lock screen, car, headset) show about what plays.
class NowPlayingInfoCenter {
 public:
  static NowPlayingInfoCenter& defaultCenter();

  // Returns a copy, so changing it has no effect until it is set again. Reading and setting lock
  // separately: two threads that each read, edit and set can lose one of the edits.
  std::optional<Dictionary> nowPlayingInfo() const;
  // Replaces the whole information; nothing clears it.
  void setNowPlayingInfo(std::optional<Dictionary> info);
  NowPlayingPlaybackState playbackState() const;
  void setPlaybackState(NowPlayingPlaybackState state);

 private:
  NowPlayingInfoCenter() = default;

  // Mutable so that the const getters can lock it; guards both fields below.
  mutable std::mutex mutex_;
  // Empty until the first set, which differs from a dictionary without entries.
  std::optional<Dictionary> info_;
  NowPlayingPlaybackState state_ = NowPlayingPlaybackState::Unknown;
};

}  // namespace platform
