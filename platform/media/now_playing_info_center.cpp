/*
 * Keeps one process-wide record of what plays; each access copies or replaces a value under the
 * mutex, so information and state can be read and set from different threads.
 */
#include "platform/media/now_playing_info_center.h"

namespace platform {

NowPlayingInfoCenter& NowPlayingInfoCenter::defaultCenter() {
  static NowPlayingInfoCenter center;
  return center;
}

std::optional<Dictionary> NowPlayingInfoCenter::nowPlayingInfo() const {
  std::lock_guard lock(mutex_);
  return info_;
}

void NowPlayingInfoCenter::setNowPlayingInfo(std::optional<Dictionary> info) {
  std::lock_guard lock(mutex_);
  info_ = std::move(info);
}

NowPlayingPlaybackState NowPlayingInfoCenter::playbackState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void NowPlayingInfoCenter::setPlaybackState(NowPlayingPlaybackState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

}  // namespace platform
