#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/media/media_time.h"
#include "platform/media/player_item.h"

namespace platform {

namespace media {
class Renderer;
}

// Plays one item at a time. The position moves on the current clock (Clock::current() when the player
// is made; a test installs a ManualClock first) at the player's rate while the item is ready and has the
// data it needs; the sound follows the position. Use from the main thread; time observers are called on
// the queue given to them.
//
// At the end of the item the player pauses (its rate becomes 0) and posts
// AVPlayerItemDidPlayToEndTimeNotification with the item as object, on the main thread.
class Player : public std::enable_shared_from_this<Player> {
 public:
  using TimeObserverToken = std::uint64_t;

  static std::shared_ptr<Player> create(std::shared_ptr<PlayerItem> item = nullptr);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  const std::shared_ptr<PlayerItem>& currentItem() const { return item_; }
  // The new item (or none) takes the old one's place; the rate stays. Raises "NSInvalidArgumentException"
  // for an item that is another player's.
  void replaceCurrentItemWithPlayerItem(std::shared_ptr<PlayerItem> item);

  // 0 pauses; any other rate plays at that speed.
  float rate() const { return rate_; }
  void setRate(float rate);
  void play() { setRate(1.0f); }
  void pause() { setRate(0.0f); }
  float volume() const { return volume_; }
  void setVolume(float volume);

  // The current item's position; invalid without an item.
  MediaTime currentTime() const;
  // Moves to `time` clamped to [0, duration]. `completionHandler` runs on the main queue: finished
  // false when a later seek took its place.
  void seekToTime(MediaTime time, std::function<void(bool finished)> completionHandler = {});

  // `block` runs on `queue` (the main queue when none) each `interval` of the item's time while it
  // plays, and when playback starts or stops and the time jumps.
  TimeObserverToken addPeriodicTimeObserverForInterval(MediaTime interval, std::shared_ptr<DispatchQueue> queue,
                                                       std::function<void(MediaTime)> block);
  // `block` runs on `queue` (the main queue when none) when playback passes one of `times`.
  TimeObserverToken addBoundaryTimeObserverForTimes(std::vector<MediaTime> times, std::shared_ptr<DispatchQueue> queue,
                                                    std::function<void()> block);
  void removeTimeObserver(TimeObserverToken token);

 private:
  friend class PlayerItem;
  struct TimeObserver;

  Player();
  // Brings the position, the buffering state, the sound and the time observers up to date (main thread).
  void update();
  void updateOnce();
  void applyRate();
  void fireAllPeriodic(double position);
  void scheduleNextUpdate(double position);
  void detachItem();

  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PlayerItem> item_;
  float rate_ = 0;
  float volume_ = 1;
  bool playing_ = false;  // the position is moving
  bool updating_ = false;
  bool updateAgain_ = false;
  double lastPosition_ = 0;
  std::uint64_t seekGeneration_ = 0;
  Clock::Deadline deadline_ = 0;
  std::unique_ptr<media::Renderer> renderer_;
  TimeObserverToken nextToken_ = 1;
  std::vector<std::shared_ptr<TimeObserver>> observers_;
};

}  // namespace platform
