#include "platform/media/url_asset.h"

#include "platform/dispatch/queue.h"
#include "platform/media/media_error.h"
#include "platform/media/src/media_source.h"

namespace platform {

using media::MediaSource;

std::shared_ptr<URLAsset> URLAsset::create(URL url) {
  std::shared_ptr<URLAsset> asset(new URLAsset(std::move(url)));
  std::weak_ptr<URLAsset> weak = asset;
  asset->listenerToken_ = asset->source_->addListener([weak] {
    if (auto self = weak.lock()) self->onSourceChange();
  });
  return asset;
}

URLAsset::URLAsset(URL url) : url_(std::move(url)), source_(std::make_shared<MediaSource>(url_)) {}

URLAsset::~URLAsset() { source_->removeListener(listenerToken_); }

void URLAsset::loadValuesAsynchronouslyForKeys(const std::vector<std::string>& /*keys*/, std::function<void()> handler) {
  // Every key comes from the same first look at the bytes, so one load answers them all.
  {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  source_->load();
  onSourceChange();
}

void URLAsset::onSourceChange() {
  const MediaSource::State state = source_->state();
  if (state == MediaSource::State::Idle || state == MediaSource::State::Loading) return;
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(handlers_);
  }
  for (auto& handler : handlers) DispatchQueue::global()->async(std::move(handler));
}

KeyValueStatus URLAsset::statusOfValueForKey(std::string_view key, Error* error) const {
  if (key != AVAssetKeyPlayable && key != AVAssetKeyDuration && key != AVAssetKeyTracks) {
    if (error) *error = Error(AVFoundationErrorDomain, AVErrorUnknown,
                              Dictionary{{std::string(NSLocalizedDescriptionKey), Value("unknown asset key " + std::string(key))}});
    return KeyValueStatus::Failed;
  }
  switch (source_->state()) {
    case MediaSource::State::Idle: return KeyValueStatus::Unknown;
    case MediaSource::State::Loading: return KeyValueStatus::Loading;
    case MediaSource::State::Ready: return KeyValueStatus::Loaded;
    case MediaSource::State::Cancelled: return KeyValueStatus::Cancelled;
    case MediaSource::State::Failed: break;
  }
  if (error) *error = source_->error().value_or(media::notLoadedError());
  return KeyValueStatus::Failed;
}

void URLAsset::cancelLoading() { source_->cancel(); }

bool URLAsset::isPlayable() const { return source_->state() == MediaSource::State::Ready; }

MediaTime URLAsset::duration() const {
  if (source_->state() != MediaSource::State::Ready) return MediaTime::invalid();
  const auto frames = source_->lengthFrames();
  if (!frames) return MediaTime::indefinite();
  return MediaTime::make(*frames, source_->format().sampleRate);
}

std::vector<std::shared_ptr<AssetTrack>> URLAsset::tracksWithMediaType(std::string_view mediaType) const {
  if (mediaType != AVMediaTypeAudio || source_->state() != MediaSource::State::Ready) return {};
  std::lock_guard lock(mutex_);
  if (!track_) {
    const media::PcmFormat format = source_->format();
    const AudioStreamBasicDescription description{static_cast<double>(format.sampleRate), format.encodedFormatID,
                                                  static_cast<std::uint32_t>(format.channels)};
    auto self = std::const_pointer_cast<URLAsset>(shared_from_this());
    track_ = std::make_shared<AssetTrack>(self, std::string(AVMediaTypeAudio),
                                          std::vector<FormatDescription>{{std::string(AVMediaTypeAudio), description}});
  }
  return {track_};
}

}  // namespace platform
