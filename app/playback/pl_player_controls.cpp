// The listener's controls of the player: speeds, seeks, the sleep timer and the remote commands.
#include <cmath>

#include "app/playback/pl_player.h"
#include "app/playback/src/player_support.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace app {

using platform::MediaTime;
using platform::RemoteCommandEvent;
using platform::RemoteCommandHandlerStatus;
using player_support::kPlaybackSpeedKey;

namespace {

// Serves as both the first delay and the repeat. Each tick takes 1 off the remaining seconds, so
// the countdown keeps real time only while this stays one second.
constexpr double kSleepTimerInterval = 1.0;
// Microseconds: a requested position of 12.5 s becomes 12500000/1000000.
constexpr std::int32_t kPositionEventTimescale = 1000000;
// Skip intervals offered to the system, in seconds.
constexpr double kShortSkip = 15;
constexpr double kLongSkip = 60;

}  // namespace

// Speeds.

const std::vector<float>& PLPlayer::staticPlaybackSpeeds() {
  // Ascending order matters: nextPlaybackSpeed() steps through it by index, so a value out of
  // place would make the speed jump back and forth. The system gets the same list as its supported
  // rates.
  static const std::vector<float> speeds{0.5f, 0.75f, 0.85f, 1.0f, 1.25f, 1.5f, 2.0f};
  return speeds;
}

// Gives an index into staticPlaybackSpeeds(), not a speed. The current speed need not be in the
// list: 1.1 is 0.1 from 1.0 and 0.15 from 1.25, so it gives index 3.
std::int32_t PLPlayer::closestStaticSpeed() const {
  // Paused, the platform's rate is 0: the listener's own speed is the one to step from.
  const float current = isPlaying() ? rate() : desiredRate_;
  const auto& speeds = staticPlaybackSpeeds();
  std::int32_t closest = 0;
  float best = 10000.0f;
  for (std::size_t i = 0; i < speeds.size(); ++i) {
    const float distance = std::fabs(speeds[i] - current);
    // Strictly less, so a tie keeps the slower speed: 1.75 is 0.25 from both 1.5 and 2.0, and
    // index 5 (1.5) stays.
    if (distance < best) {
      best = distance;
      closest = static_cast<std::int32_t>(i);
    }
  }
  return closest;
}

void PLPlayer::nextPlaybackSpeed() {
  const auto& speeds = staticPlaybackSpeeds();
  // The remainder wraps the fastest speed to the slowest: from 2.0, index 6, (6 + 1) % 7 is 0,
  // which is 0.5.
  setPlaybackSpeed(speeds[static_cast<std::size_t>(closestStaticSpeed() + 1) % speeds.size()]);
}

void PLPlayer::setPlaybackSpeed(float speed) {
  // A rate of 0 means paused. Kept as the desired rate, it would make the next chapter start
  // without moving.
  if (speed == 0) return;
  desiredRate_ = speed;
  // A speed chosen while paused waits for the next play.
  if (isPlaying()) player_->setRate(speed);
  services_.defaults->setFloat(speed, kPlaybackSpeedKey);
  services_.defaults->synchronize();
}

// Seeks.

void PLPlayer::seekToTime(MediaTime time) {
  // Nothing to seek in (before the first item, after an error or a chapter end that stopped): no
  // buffering mark, which nothing would ever clear.
  if (!currentItem()) return;
  // The listener's seek moves the place here (the seek to where a chapter starts does not).
  if (!(choice_.startPosition > 0)) soughtSinceWrite_ = true;
  onBufferingStart();
  const MediaTime duration = currentChapterDuration();
  // A skip back near the start asks for a negative time and lands on 0. A time past the end lands
  // on the duration, but only when the duration is known and above 0; otherwise it goes to the
  // player as asked.
  if (time.isNumeric() && time.value < 0) time = MediaTime::make(0, time.timescale);
  if (time.isNumeric() && duration.isNumeric() && duration.value > 0 && duration < time) time = duration;
  player_->seekToTime(time);
}

// Leaves the limits to seekToTime(): at 10 s, a skip of -15 asks for -5 s and ends at 0.
void PLPlayer::seekRelative(float seconds) {
  const MediaTime current = currentTime();
  seekToTime(MediaTime::makeWithSeconds(current.seconds() + seconds, current.timescale));
}

// The event's interval carries no direction; the sign is given here.
void PLPlayer::skipBackwardEvent(const RemoteCommandEvent& event) { seekRelative(-static_cast<float>(event.interval)); }

void PLPlayer::skipForwardEvent(const RemoteCommandEvent& event) { seekRelative(static_cast<float>(event.interval)); }

void PLPlayer::changePlaybackPosition(const RemoteCommandEvent& event) {
  seekToTime(MediaTime::makeWithSeconds(event.positionTime, kPositionEventTimescale));
}

// Sleep timer.

void PLPlayer::sleepTimerStart(std::int64_t seconds) {
  sleepTimerSecondsRemaining_ = seconds;
  // A restart replaces the running timer. Two left ticking would take two seconds off the count
  // every second.
  if (sleepTimer_) sleepTimer_->cancel();
  sleepTimer_ = platform::DispatchTimer::create(platform::DispatchQueue::main());
  // The player owns the timer and the timer owns its handler, so a strong pointer here would keep
  // the player alive in a cycle.
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  sleepTimer_->setHandler([weak] {
    if (auto self = weak.lock()) self->sleepTimerUpdate();
  });
  sleepTimer_->start(kSleepTimerInterval, kSleepTimerInterval);
  // The first tick is a second away, so the full count is announced now.
  updatePlaybackState(kPLSleepUpdate, std::make_shared<platform::Value>(sleepTimerStatus()));
}

// Started with 2, it announces 1, then 0, and pauses on that second tick. The count is announced
// before the pause, so observers see the 0 first.
void PLPlayer::sleepTimerUpdate() {
  sleepTimerSecondsRemaining_ -= 1;
  updatePlaybackState(kPLSleepUpdate, std::make_shared<platform::Value>(sleepTimerStatus()));
  // Below 1 rather than equal to 0, so that a timer started with 0 or less still ends at its first
  // tick.
  if (sleepTimerSecondsRemaining_ < 1) {
    pause();
    if (sleepTimer_) sleepTimer_->cancel();
    sleepTimer_.reset();
  }
}

void PLPlayer::cancelSleepTimer() {
  if (sleepTimer_) sleepTimer_->cancel();
  sleepTimer_.reset();
  // Cleared before autoPlay(), whose update reads the count: observers are then told 0, no timer.
  sleepTimerSecondsRemaining_ = 0;
  autoPlay(true);
}

void PLPlayer::autoPlay(bool flag) {
  autoPlay_ = flag;
  updatePlaybackState(kPLSleepUpdate, std::make_shared<platform::Value>(sleepTimerStatus()));
}

// With autoplay off the chapter-end value hides the seconds, even while a countdown is running.
std::int64_t PLPlayer::sleepTimerStatus() const {
  return autoPlay_ ? sleepTimerSecondsRemaining_ : kPLSleepAtChapterEnd;
}

// Remote commands.

void PLPlayer::addCommand(platform::RemoteCommand& command, platform::RemoteCommand::Handler handler) {
  // Adding a command also enables it, so registerRemoteCommands() has to switch the position
  // commands off after adding them, not before.
  command.setEnabled(true);
  // The command's address is kept beside its target token, so the command must outlive this entry.
  commandTargets_.emplace_back(&command, command.addTargetWithHandler(std::move(handler)));
}

void PLPlayer::registerRemoteCommands() {
  // The handlers hold the player weakly: registering does not keep it alive, and a command that
  // comes after it is gone does nothing.
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  // Each handler reports success whatever the player could do.
  auto handler = [weak](void (PLPlayer::*action)()) {
    return [weak, action](const RemoteCommandEvent&) {
      if (auto self = weak.lock()) ((*self).*action)();
      return RemoteCommandHandlerStatus::Success;
    };
  };
  auto eventHandler = [weak](void (PLPlayer::*action)(const RemoteCommandEvent&)) {
    return [weak, action](const RemoteCommandEvent& event) {
      if (auto self = weak.lock()) ((*self).*action)(event);
      return RemoteCommandHandlerStatus::Success;
    };
  };
  auto& center = remoteCommandCenter_;
  addCommand(center.playCommand(), handler(&PLPlayer::play));
  addCommand(center.pauseCommand(), handler(&PLPlayer::pause));
  // Stop only pauses, so the item and the listener's place remain for the next play.
  addCommand(center.stopCommand(), handler(&PLPlayer::pause));
  addCommand(center.togglePlayPauseCommand(), handler(&PLPlayer::playPause));
  addCommand(center.nextTrackCommand(), handler(&PLPlayer::next));
  addCommand(center.previousTrackCommand(), handler(&PLPlayer::previous));
  center.changePlaybackRateCommand().setSupportedPlaybackRates(staticPlaybackSpeeds());
  addCommand(center.changePlaybackRateCommand(), handler(&PLPlayer::nextPlaybackSpeed));
  center.skipBackwardCommand().setPreferredIntervals({kShortSkip, kLongSkip});
  addCommand(center.skipBackwardCommand(), eventHandler(&PLPlayer::skipBackwardEvent));
  center.skipForwardCommand().setPreferredIntervals({kShortSkip, kLongSkip});
  addCommand(center.skipForwardCommand(), eventHandler(&PLPlayer::skipForwardEvent));
  addCommand(center.changePlaybackPositionCommand(), eventHandler(&PLPlayer::changePlaybackPosition));
  // No item yet: nothing to move in until one is ready.
  setPositionCommandsEnabled(false);
}

// These three need an item to move in: they go on when an item is ready and off when it is removed
// or fails.
void PLPlayer::setPositionCommandsEnabled(bool enabled) {
  remoteCommandCenter_.skipBackwardCommand().setEnabled(enabled);
  remoteCommandCenter_.skipForwardCommand().setEnabled(enabled);
  remoteCommandCenter_.changePlaybackPositionCommand().setEnabled(enabled);
}

}  // namespace app
