// Getting a chapter ready: the asset's readiness, the item handed to the platform player, the item's
// reports and its failure, with one retry on the chapter's alternative link.
#include <cctype>
#include <cmath>
#include <utility>

#include "app/data/records/crash_log.h"
#include "app/data/records/pl_book.h"
#include "app/data/records/pl_chapter.h"
#include "app/playback/pl_player.h"
#include "app/playback/src/player_support.h"
#include "platform/dispatch/queue.h"
#include "platform/media/media_error.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_error.h"

namespace app {

using platform::MediaTime;
using platform::PlayerItem;
using platform::Value;
using player_support::crashLog;
using player_support::kSeekTimescale;

namespace {

constexpr const char* kPlayableKey = "playable";
constexpr const char* kStatusKeyPath = "status";
constexpr const char* kBufferEmptyKeyPath = "playbackBufferEmpty";
constexpr const char* kLikelyToKeepUpKeyPath = "playbackLikelyToKeepUp";
constexpr const char* kLoadedTimeRangesKeyPath = "loadedTimeRanges";

constexpr const char* kErrorLoadingItem = "Error loading player item: %@";
constexpr const char* kLoadingCanceled = "Loading canceled";
constexpr const char* kUnexpectedKeyStatus = "Unexpected AVKeyValueStatus: %ld";
constexpr const char* kItemFailed = "Item %@ failed";
constexpr const char* kUnexpectedItemStatus = "Unexpected player item status: %ld";
constexpr const char* kChapterChanged = "Chapter %@ changed on the server: starting it again";

}  // namespace

void PLPlayer::playFile(const std::optional<platform::URL>& url, const Value& volume) {
  onBufferingStart();
  // A chapter asked for while another is still loading takes its place; the older transfer stops.
  if (choice_.loadingAsset) choice_.loadingAsset->cancelLoading();
  choice_.loadingAsset.reset();
  choice_.preparing = true;
  if (!url) {
    onPlayerError(std::nullopt);
    return;
  }
  // Played again after it failed, the chapter takes up the bytes it received (asking only for the rest)
  // from the address that gave them. Any other choice lets them go.
  const auto failed = std::exchange(failedAsset_, nullptr);
  const bool continues = failed && failedChapter_ == choice_.chapter && !url->isFileURL();
  failedChapter_.reset();
  auto asset = continues ? platform::URLAsset::createContinuing(failed) : platform::URLAsset::create(*url);
  choice_.loadingAsset = asset;
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  asset->loadValuesAsynchronouslyForKeys({kPlayableKey}, [weak, asset, volume] {
    platform::DispatchQueue::main()->async([weak, asset, volume] {
      if (auto self = weak.lock()) self->onAssetLoaded(asset, volume);
    });
  });
}

void PLPlayer::onAssetLoaded(const std::shared_ptr<platform::URLAsset>& asset, const Value& volume) {
  if (asset != choice_.loadingAsset) return;
  choice_.loadingAsset.reset();
  platform::Error error;
  switch (const auto status = asset->statusOfValueForKey(kPlayableKey, &error)) {
    case platform::KeyValueStatus::Loaded:
      playPlayerItem(PlayerItem::create(asset), volume);
      return;
    case platform::KeyValueStatus::Failed:
      crashLog().logWithFormat(kErrorLoadingItem, error.description());
      // A link that cannot be loaded at all gets the same second chance as one that fails later.
      onPlayerError(asset->url(), error);
      return;
    case platform::KeyValueStatus::Cancelled:
      crashLog().log(kLoadingCanceled);
      choice_.preparing = false;
      return;
    default:
      crashLog().logWithFormat(kUnexpectedKeyStatus, static_cast<long>(status));
      choice_.preparing = false;
      return;
  }
}

void PLPlayer::playPlayerItem(const std::shared_ptr<PlayerItem>& item, const Value& volume) {
  choice_.preparing = false;
  item->setAudioTimePitchAlgorithm(std::string(platform::AVAudioTimePitchAlgorithmTimeDomain));
  setAudioSessionActive(true);
  if (player_) {
    removePlayerItemObservers();
    player_->replaceCurrentItemWithPlayerItem(item);
  } else {
    player_ = platform::Player::create(item);
    std::weak_ptr<PLPlayer> weak = weak_from_this();
    timeObserver_ = player_->addPeriodicTimeObserverForInterval(MediaTime::make(1, 1), platform::DispatchQueue::main(),
                                                                [weak](MediaTime time) {
                                                                  if (auto self = weak.lock())
                                                                    self->onPeriodicTime(time);
                                                                });
  }
  if (choice_.startPosition > 0) {
    seekToTime(MediaTime::makeWithSeconds(choice_.startPosition, kSeekTimescale));
    choice_.startPosition = 0;
  }
  observeItem(item);
  player_->setVolume(volume.isNumber() ? std::pow(10.0f, volume.floatValue() / -1000.0f) : 1.0f);
  // A pause that came while the chapter loaded (the listener's, an interruption, the sleep timer) holds:
  // the item waits, ready, for the next play.
  player_->setRate(choice_.userIsPlaying ? desiredRate_ : 0.0f);
}

void PLPlayer::observeItem(const std::shared_ptr<PlayerItem>& item) {
  std::weak_ptr<PLPlayer> weak = weak_from_this();
  const unsigned options = platform::KeyValueObservingOptionNew | platform::KeyValueObservingOptionInitial;
  for (const char* keyPath : {kStatusKeyPath, kBufferEmptyKeyPath, kLikelyToKeepUpKeyPath, kLoadedTimeRangesKeyPath}) {
    itemObservations_.push_back(item->addObserver(keyPath, options, [weak](const std::string& path) {
      if (auto self = weak.lock()) self->onItemReport(path);
    }));
  }
  itemEndObservation_ = platform::NotificationCenter::defaultCenter().addObserverForName(
      std::string(platform::AVPlayerItemDidPlayToEndTimeNotification), item.get(), nullptr,
      [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->onChapterCompletion();
      });
}

// The reported value is not looked at: the initial reports give a buffering start, a buffering end and
// a data-loaded notification at once.
void PLPlayer::onItemReport(const std::string& keyPath) {
  auto item = currentItem();
  if (!item) return;
  if (keyPath == kStatusKeyPath) {
    onPlayerItemStatusChange(item);
  } else if (keyPath == kBufferEmptyKeyPath) {
    onBufferingStart();
  } else if (keyPath == kLikelyToKeepUpKeyPath) {
    onBufferingEnd();
  } else if (keyPath == kLoadedTimeRangesKeyPath) {
    onDataLoaded();
  }
}

void PLPlayer::onPlayerItemStatusChange(const std::shared_ptr<PlayerItem>& item) {
  switch (item->status()) {
    case PlayerItem::Status::Unknown:
      return;
    case PlayerItem::Status::ReadyToPlay:
      onReadyToPlay();
      return;
    case PlayerItem::Status::Failed:
      logLine(__func__, __LINE__, kItemFailed, item->asset()->url().absoluteString());
      onPlayerError(item->asset()->url(), item->error());
      return;
  }
  logLine(__func__, __LINE__, kUnexpectedItemStatus, static_cast<long>(item->status()));
}

void PLPlayer::onPeriodicTime(MediaTime time) {
  // A report that arrives after the item was taken away (a new choice, a chapter end) speaks of sound
  // that is gone: the place now is where the chosen chapter is to start. Nor is there anything to
  // buffer.
  auto item = currentItem();
  updatePlaybackState(kPLPlayerPosition, std::make_shared<Value>(item ? time.seconds() : currentTime().seconds()));
  if (!item) return;
  if (item->isPlaybackLikelyToKeepUp()) {
    onBufferingEnd();
  } else {
    onBufferingStart();
  }
  keepPlaceWhilePlaying(time.seconds());
}

void PLPlayer::onReadyToPlay() {
  if (rate() > 0) {
    onPlay();
  } else {
    setCommandsForPlayback(false);
  }
  if (choice_.startPosition > 0) {
    seekToTime(MediaTime::makeWithSeconds(choice_.startPosition, kSeekTimescale));
    choice_.startPosition = 0;
  } else {
    onBufferingEnd();
  }
  remoteCommandCenter_.togglePlayPauseCommand().setEnabled(true);
  remoteCommandCenter_.changePlaybackRateCommand().setEnabled(true);
  setPositionCommandsEnabled(true);
  remoteCommandCenter_.nextTrackCommand().setEnabled(hasNext());
  remoteCommandCenter_.previousTrackCommand().setEnabled(hasPrevious());
}

void PLPlayer::onPlayerError(const std::optional<platform::URL>& failedURL, const std::optional<platform::Error>& error) {
  // Where the sound stopped is the listener's place: a play after the failure starts there. Only an
  // item that failed while it played has one (a load that failed never had a place).
  const auto failedItem = currentItem();
  const double place = failedItem ? currentTime().seconds() : 0;
  if (failedItem && failedItem->status() == PlayerItem::Status::Failed) savePosition();
  endListeningStretch();
  onBufferingEnd();
  removeObservers();
  player_.reset();
  setPositionCommandsEnabled(false);
  if (failedURL && error && platform::isRemoteFileChangedError(*error) && choice_.chapter &&
      !choice_.startedAgainForChange) {
    // The chapter changed on its server: the bytes received are of a version that is gone, and nothing
    // of them is kept. It starts again from the new version's first byte, at the listener's place.
    crashLog().logWithFormat(kChapterChanged, failedURL->absoluteString());
    choice_.startedAgainForChange = true;
    if (place > 0) choice_.startPosition = place;
    playFile(failedURL, choice_.chapter->volumeMB());
    return;
  }
  const auto link = choice_.chapter ? choice_.chapter->link() : std::nullopt;
  const auto altLink = choice_.chapter ? choice_.chapter->altLink() : std::nullopt;
  const auto linkURL = link ? platform::URL::URLWithString(*link) : std::nullopt;
  if (failedURL && linkURL && failedURL->absoluteString() == linkURL->absoluteString() && altLink) {
    // The other address goes on from where this one stopped.
    if (place > 0) choice_.startPosition = place;
    playFile(platform::URL::URLWithString(*altLink), choice_.chapter->volumeMB());
    return;
  }
  choice_.preparing = false;
  if (failedItem && failedItem->status() == PlayerItem::Status::Failed) {
    failedAsset_ = failedItem->asset();
    failedChapter_ = choice_.chapter;
  }
  playbackError_ = error;
  updatePlaybackState(kPLPlayerPlaybackError);
}

std::string PLPlayer::playbackFailureReason() const {
  if (!playbackError_) return {};
  const platform::Error& error = *playbackError_;
  // A way to the server that broke or never opened: nothing the server said.
  if (platform::isPassingNetworkError(error) && !platform::isAnswerFaultError(error)) return {};
  std::string reason =
      platform::isAnswerFaultError(error) ? error.localizedDescription() : error.localizedFailureReason();
  if (reason.empty()) reason = error.localizedDescription();
  if (reason.empty()) return {};
  reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
  if (reason.back() != '.') reason += '.';
  return reason;
}

void PLPlayer::removeObservers() {
  if (player_ && timeObserver_) player_->removeTimeObserver(*timeObserver_);
  timeObserver_.reset();
  removePlayerItemObservers();
}

void PLPlayer::removePlayerItemObservers() {
  auto item = currentItem();
  if (!item) return;
  for (const auto token : itemObservations_) item->removeObserver(token);
  itemObservations_.clear();
  platform::NotificationCenter::defaultCenter().removeObserver(itemEndObservation_);
  itemEndObservation_ = 0;
  player_->replaceCurrentItemWithPlayerItem(nullptr);
  setPositionCommandsEnabled(false);
}

}  // namespace app
