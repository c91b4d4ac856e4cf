#include "platform/media/player_item.h"

#include <cmath>
#include <limits>

#include "platform/dispatch/queue.h"
#include "platform/media/media_error.h"
#include "platform/media/player.h"
#include "platform/media/src/media_source.h"
#include "platform/media/src/timebase.h"

namespace platform {

using media::MediaSource;

namespace {

constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kBufferEmptyKey = "playbackBufferEmpty";
constexpr std::string_view kLikelyToKeepUpKey = "playbackLikelyToKeepUp";
constexpr std::string_view kLoadedTimeRangesKey = "loadedTimeRanges";
// Playback that waited for data goes on once this much lies ahead of the position.
constexpr double kLikelyToKeepUpSeconds = 2.0;
constexpr std::int32_t kPositionTimescale = 1'000'000'000;
// A position this close to the end of what arrived has heard all of it.
constexpr double kPlayedOutSlackSeconds = 1e-6;

bool sameRanges(const std::vector<TimeRange>& a, const std::vector<TimeRange>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i].start == b[i].start) || !(a[i].duration == b[i].duration)) return false;
  }
  return true;
}

}  // namespace

struct PlayerItem::Registration {
  ObservationToken token;
  std::string keyPath;
  Observer observer;
  bool active = true;
};

std::shared_ptr<PlayerItem> PlayerItem::create(std::shared_ptr<URLAsset> asset) {
  std::shared_ptr<PlayerItem> item(new PlayerItem(std::move(asset)));
  std::weak_ptr<PlayerItem> weak = item;
  item->sourceListener_ = item->asset_->source_->addListener([weak] {
    if (auto self = weak.lock()) self->scheduleRefresh();
  });
  item->asset_->source_->load();
  item->scheduleRefresh();
  return item;
}

void PlayerItem::scheduleRefresh() {
  // Arrivals come on loading threads; one refresh at a time is queued to the main thread.
  if (refreshPending_.exchange(true)) return;
  std::weak_ptr<PlayerItem> weak = weak_from_this();
  DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) {
      self->refreshPending_ = false;
      self->refresh();
    }
  });
}

PlayerItem::PlayerItem(std::shared_ptr<URLAsset> asset)
    : asset_(std::move(asset)), timebase_(std::make_shared<media::Timebase>(Clock::current())) {}

PlayerItem::~PlayerItem() { asset_->source_->removeListener(sourceListener_); }

MediaTime PlayerItem::currentTime() const { return MediaTime::makeWithSeconds(timebase_->position(), kPositionTimescale); }

double PlayerItem::durationSeconds() const {
  return duration_.isNumeric() ? duration_.seconds() : std::numeric_limits<double>::infinity();
}

void PlayerItem::refresh() {
  const MediaSource& source = *asset_->source_;
  const MediaSource::State state = source.state();
  if (status_ == Status::Unknown && state == MediaSource::State::Ready) {
    duration_ = asset_->duration();
    status_ = Status::ReadyToPlay;
    notify(kStatusKey);
  }
  if (status_ == Status::ReadyToPlay && duration_.isNumeric()) {
    const auto loaded = static_cast<std::int64_t>(std::floor(static_cast<double>(duration_.value) * source.loadedFraction()));
    std::vector<TimeRange> ranges;
    if (loaded > 0) ranges.push_back({MediaTime::make(0, duration_.timescale), MediaTime::make(loaded, duration_.timescale)});
    if (!sameRanges(ranges, loadedTimeRanges_)) {
      loadedTimeRanges_ = std::move(ranges);
      notify(kLoadedTimeRangesKey);
    }
  }
  const bool ended = state == MediaSource::State::Failed || state == MediaSource::State::Cancelled;
  // A transfer that broke off for good leaves what arrived to be heard: the item fails once its
  // position has reached the end of it, not before.
  const bool heardOut = status_ != Status::ReadyToPlay || state == MediaSource::State::Cancelled || !hasSoundAhead();
  if (status_ != Status::Failed && ended && heardOut) {
    error_ = source.error().value_or(media::notLoadedError());
    status_ = Status::Failed;
    notify(kStatusKey);
  }
  if (auto player = player_.lock()) {
    player->update();
  } else {
    updateBuffering();
  }
}

double PlayerItem::loadedEnd() const {
  if (asset_->source_->isComplete()) return durationSeconds();
  return loadedTimeRanges_.empty() ? 0.0 : loadedTimeRanges_.back().end().seconds();
}

bool PlayerItem::hasSoundAhead() const {
  return duration_.isNumeric() && loadedEnd() > timebase_->position() + kPlayedOutSlackSeconds;
}

bool PlayerItem::updateBuffering() {
  if (status_ != Status::ReadyToPlay) return true;
  const double loadedEnd = this->loadedEnd();
  // What arrived of a transfer that ended with an error has been heard: the item fails now.
  if (asset_->source_->state() == MediaSource::State::Failed && !hasSoundAhead()) scheduleRefresh();
  // Every byte can be there before the transfer has formally ended.
  const bool complete = loadedEnd >= durationSeconds();
  timebase_->setLimit(loadedEnd);
  const double ahead = loadedEnd - timebase_->position();
  const bool likely = complete || ahead >= kLikelyToKeepUpSeconds;
  const bool empty = !complete && ahead <= 0;
  stalled_ = stalled_ ? !likely : empty;
  if (empty != bufferEmpty_) {
    bufferEmpty_ = empty;
    notify(kBufferEmptyKey);
  }
  if (likely != likelyToKeepUp_) {
    likelyToKeepUp_ = likely;
    notify(kLikelyToKeepUpKey);
  }
  return stalled_;
}

PlayerItem::ObservationToken PlayerItem::addObserver(std::string keyPath, unsigned options, Observer observer) {
  auto registration = std::make_shared<Registration>(Registration{nextToken_++, std::move(keyPath), std::move(observer)});
  registrations_.push_back(registration);
  if (options & KeyValueObservingOptionInitial) registration->observer(registration->keyPath);
  return registration->token;
}

void PlayerItem::removeObserver(ObservationToken token) {
  std::erase_if(registrations_, [token](const auto& registration) {
    if (registration->token != token) return false;
    registration->active = false;
    return true;
  });
}

void PlayerItem::notify(std::string_view keyPath) {
  // A copy, so observers may add and remove observations while they are called.
  const auto registrations = registrations_;
  for (const auto& registration : registrations) {
    if (registration->active && registration->keyPath == keyPath) registration->observer(registration->keyPath);
  }
}

}  // namespace platform
