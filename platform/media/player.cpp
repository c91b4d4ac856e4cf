/*
 * Drives one item's timebase and reports its progress to time observers. A new rate, item or seek
 * ends in update(), which refreshes buffering, applies the rate, queues the observers that are due
 * and sets one clock deadline for the next moment of interest. That deadline calls update() again
 * on the main queue, so playback advances from event to event instead of by polling. rate_ is what
 * was asked for, while playing_ says whether the position really moves.
 */
#include "platform/media/player.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "platform/foundation/exception.h"
#include "platform/media/src/renderer.h"
#include "platform/media/src/timebase.h"
#include "platform/notifications/notification_center.h"

namespace platform {
namespace {

constexpr std::string_view kInvalidArgumentException = "NSInvalidArgumentException";
// Slack that lets an update arriving a hair early still count as having reached its target: in
// gridAfter, position 0.9999999999 with interval 1 gives 2, not 1 again.
constexpr double kEpsilon = 1e-6;
constexpr std::int32_t kTimescale = 1'000'000'000;

// The first multiple of `interval` after `position`.
double gridAfter(double position, double interval) { return (std::floor(position / interval + kEpsilon) + 1) * interval; }

}  // namespace

// One registered observer, periodic or boundary. Its block is copied into each queued call
// together with the shared flag, so the observer itself may be gone by the time the call runs.
struct Player::TimeObserver {
  TimeObserverToken token = 0;
  std::shared_ptr<DispatchQueue> queue;
  double interval = 0;  // periodic observers only
  double nextDue = 0;
  std::vector<double> times;  // boundary observers only
  std::function<void(MediaTime)> periodic;
  std::function<void()> boundary;
  // Cleared on removal, so blocks already queued do not run any more.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);

  void fire(double position) const {
    auto blockActive = active;
    if (periodic) {
      queue->async([blockActive, block = periodic, time = MediaTime::makeWithSeconds(position, kTimescale)] {
        if (*blockActive) block(time);
      });
    } else {
      queue->async([blockActive, block = boundary] {
        if (*blockActive) block();
      });
    }
  }
};

std::shared_ptr<Player> Player::create(std::shared_ptr<PlayerItem> item) {
  std::shared_ptr<Player> player(new Player());
  // Done here rather than in the constructor, as weak_from_this() yields nothing until a
  // shared_ptr owns the player.
  if (item) player->replaceCurrentItemWithPlayerItem(std::move(item));
  return player;
}

Player::Player() : clock_(Clock::current()) {}

Player::~Player() {
  if (deadline_) clock_->cancel(deadline_);
  detachItem();
}

void Player::detachItem() {
  renderer_.reset();
  if (!item_) return;
  item_->timebase_->setRate(0);
  item_->player_.reset();
  item_ = nullptr;
}

void Player::replaceCurrentItemWithPlayerItem(std::shared_ptr<PlayerItem> item) {
  if (item == item_) return;
  // Checked before anything is detached, so a refused item leaves the current one in place.
  if (item && !item->player_.expired()) raise(kInvalidArgumentException, "An item plays in one player only");
  detachItem();
  item_ = std::move(item);
  playing_ = false;
  lastPosition_ = 0;
  if (item_) {
    item_->player_ = weak_from_this();
    item_->timebase_->setClock(clock_);
    lastPosition_ = item_->timebase_->position();
  }
  fireAllPeriodic(lastPosition_);
  update();
}

void Player::setRate(float rate) {
  if (rate == rate_) return;
  rate_ = rate;
  update();
}

void Player::setVolume(float volume) {
  volume_ = volume;
  if (renderer_) renderer_->setVolume(volume);
}

MediaTime Player::currentTime() const {
  return item_ ? MediaTime::makeWithSeconds(item_->timebase_->position(), kTimescale) : MediaTime::invalid();
}

void Player::seekToTime(MediaTime time, std::function<void(bool)> completionHandler) {
  // Each seek counts, even an impossible one, so it also turns an earlier pending completion into
  // unfinished.
  const std::uint64_t generation = ++seekGeneration_;
  const bool possible = item_ && time.isNumeric();
  if (possible) {
    double target = std::max(0.0, time.seconds());
    if (item_->duration_.isNumeric()) target = std::min(target, item_->duration_.seconds());
    item_->timebase_->set(target, item_->timebase_->rate());
    // Boundary times jumped over stay silent: after a seek from 10 to 60, a time of 30 lies before
    // lastPosition_.
    lastPosition_ = item_->timebase_->position();
    fireAllPeriodic(lastPosition_);
    update();
  }
  if (!completionHandler) return;
  std::weak_ptr<Player> weak = weak_from_this();
  DispatchQueue::main()->async([weak, generation, possible, completionHandler = std::move(completionHandler)] {
    auto self = weak.lock();
    // Compared on delivery, so of two seeks in a row the first reports false; a player destroyed
    // meanwhile also gives false.
    completionHandler(possible && self && self->seekGeneration_ == generation);
  });
}

Player::TimeObserverToken Player::addPeriodicTimeObserverForInterval(MediaTime interval, std::shared_ptr<DispatchQueue> queue,
                                                                     std::function<void(MediaTime)> block) {
  auto observer = std::make_shared<TimeObserver>();
  observer->token = nextToken_++;
  observer->queue = queue ? std::move(queue) : DispatchQueue::main();
  observer->interval = interval.isNumeric() && interval.seconds() > 0 ? interval.seconds() : 1.0;
  // Ticks lie on multiples of the interval and are not counted from now: at 2.3 with interval 0.5
  // the first is 2.5.
  observer->nextDue = gridAfter(item_ ? item_->timebase_->position() : 0, observer->interval);
  observer->periodic = std::move(block);
  observers_.push_back(observer);
  scheduleNextUpdate(lastPosition_);
  return observer->token;
}

Player::TimeObserverToken Player::addBoundaryTimeObserverForTimes(std::vector<MediaTime> times, std::shared_ptr<DispatchQueue> queue,
                                                                  std::function<void()> block) {
  auto observer = std::make_shared<TimeObserver>();
  observer->token = nextToken_++;
  observer->queue = queue ? std::move(queue) : DispatchQueue::main();
  for (const MediaTime& time : times) {
    if (time.isNumeric()) observer->times.push_back(time.seconds());
  }
  observer->boundary = std::move(block);
  observers_.push_back(observer);
  scheduleNextUpdate(lastPosition_);
  return observer->token;
}

void Player::removeTimeObserver(TimeObserverToken token) {
  std::erase_if(observers_, [token](const auto& observer) {
    if (observer->token != token) return false;
    *observer->active = false;
    return true;
  });
}

void Player::update() {
  // Observers called from inside an update (key-value reports, the end notification) may change the
  // player again; their changes are taken in by another pass instead of a nested one.
  if (updating_) {
    updateAgain_ = true;
    return;
  }
  updating_ = true;
  do {
    // Cleared before the pass, so a request made during it survives until the loop's test.
    updateAgain_ = false;
    updateOnce();
  } while (updateAgain_);
  updating_ = false;
}

void Player::updateOnce() {
  if (!item_) {
    if (deadline_) clock_->cancel(deadline_);
    deadline_ = 0;
    renderer_.reset();
    playing_ = false;
    return;
  }
  item_->updateBuffering();
  applyRate();
  const double position = item_->timebase_->position();
  if (playing_) {
    for (const auto& observer : observers_) {
      if (observer->periodic && position + kEpsilon >= observer->nextDue) {
        observer->fire(position);
        // Missed ticks are not made up: at 3.2 with interval 1 and tick 1 due, one call is queued
        // and 4 comes next.
        observer->nextDue = gridAfter(position, observer->interval);
      }
      for (double time : observer->times) {
        // The block is queued for each time crossed: moving from 4 to 6 with times 5 and 5.5
        // queues it twice.
        if (lastPosition_ < time && time <= position + kEpsilon) observer->fire(position);
      }
    }
    lastPosition_ = position;
    if (position + kEpsilon >= item_->durationSeconds()) {
      // Stopping before the post lets its observers find a paused player and start it again; their
      // calls to update() then ask for another pass.
      rate_ = 0;
      applyRate();
      scheduleNextUpdate(position);
      auto item = item_;  // observers of the end may replace the item
      NotificationCenter::defaultCenter().post(std::string(AVPlayerItemDidPlayToEndTimeNotification), item);
      // An observer may have sought or replaced the item, so the old position must not overwrite
      // lastPosition_ below.
      return;
    }
  }
  lastPosition_ = position;
  scheduleNextUpdate(position);
}

void Player::applyRate() {
  const bool ready = item_ && item_->status_ == PlayerItem::Status::ReadyToPlay;
  const bool moving = ready && rate_ > 0 && !item_->stalled_;
  if (item_) item_->timebase_->setRate(moving ? rate_ : 0);
  // Starting and stopping, stalls included, call the periodic observers; going from rate 1 to 2
  // does not.
  if (moving != playing_ && item_) {
    playing_ = moving;
    fireAllPeriodic(item_->timebase_->position());
  }
  // Goes by the requested rate rather than by moving, so a stall keeps the renderer while a pause
  // drops it.
  if (ready && rate_ > 0) {
    if (!renderer_) renderer_ = std::make_unique<media::Renderer>(item_->source(), item_->timebase_, volume_);
  } else {
    renderer_.reset();
  }
}

void Player::fireAllPeriodic(double position) {
  for (const auto& observer : observers_) {
    if (!observer->periodic) continue;
    observer->fire(position);
    // Realigns the tick after a jump, also a backward one: at 7.3 with interval 5 the next is 10.
    observer->nextDue = gridAfter(position, observer->interval);
  }
}

void Player::scheduleNextUpdate(double position) {
  if (deadline_) clock_->cancel(deadline_);
  deadline_ = 0;
  if (!playing_ || !item_) return;
  double next = std::min(item_->durationSeconds(), item_->timebase_->limit());
  for (const auto& observer : observers_) {
    if (observer->periodic) next = std::min(next, observer->nextDue);
    for (double time : observer->times) {
      if (time > position + kEpsilon) next = std::min(next, time);
    }
  }
  // With nothing finite to wait for, no deadline is set and some other call has to bring on the
  // next update.
  if (!std::isfinite(next)) return;
  // Item time becomes clock time: 1 s ahead at rate 2 is a delay of 0.5 s, and a moment already
  // past is due at once.
  const double delay = std::max(0.0, (next - position) / rate_);
  std::weak_ptr<Player> weak = weak_from_this();
  deadline_ = clock_->schedule(clock_->monotonic() + delay, [weak] {
    DispatchQueue::main()->async([weak] {
      if (auto self = weak.lock()) self->update();
    });
  });
}

}  // namespace platform
