/*
 * Puts an asset's face on a MediaSource, which does the loading. Loading queues a handler and
 * starts the source; each state change comes back through a listener, and once the source is
 * neither Idle nor Loading the queued handlers go to the global dispatch queue. Status, duration
 * and playability are read from the source's state at each call, so two calls in a row may differ.
 * The asset's own mutex guards the waiting handlers and the cached track, while the process-wide
 * streaming policy sits behind a mutex of its own.
 */
#include "platform/media/url_asset.h"

#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/media/media_error.h"
#include "platform/media/src/media_source.h"

namespace platform {

using media::MediaSource;

namespace {

// A silence this long on a chapter's connection is a stall: the bytes are asked for again.
constexpr double kStreamingRequestTimeoutSeconds = 20;

// An empty `policy` means the standard one, which is built when it is asked for rather than stored
// here.
struct PolicySlot {
  Mutex mutex;
  std::optional<URLAssetStreamingPolicy> policy PL_GUARDED_BY(mutex);
};

PolicySlot& policySlot() {
  static auto* slot = new PolicySlot;  // never destroyed: transfers may start while the process ends
  return *slot;
}

}  // namespace

URLSessionConfiguration URLAssetStreamingPolicy::standardConfiguration() {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.setTimeoutIntervalForRequest(kStreamingRequestTimeoutSeconds);
  return configuration;
}

void URLAsset::setStreamingPolicy(std::optional<URLAssetStreamingPolicy> policy) {
  auto& slot = policySlot();
  MutexLock lock(slot.mutex);
  slot.policy = std::move(policy);
}

// Returns a copy, so the caller works without the lock. The argument of value_or is evaluated even
// when a policy is set, so standardConfiguration runs on each call, with the slot locked.
URLAssetStreamingPolicy URLAsset::streamingPolicy() {
  auto& slot = policySlot();
  MutexLock lock(slot.mutex);
  return slot.policy.value_or(URLAssetStreamingPolicy{});
}

std::shared_ptr<URLAsset> URLAsset::create(URL url) {
  // The source takes its copy of `url` first; the next line moves it away.
  auto source = std::make_shared<MediaSource>(url);
  return make(std::move(url), std::move(source));
}

// The listener is added here and not in the constructor because a weak pointer to the asset exists
// only once a shared_ptr owns it. It captures the weak pointer: a strong one held by the source
// would keep the asset alive through its own source, and the destructor that removes the listener
// would not run.
std::shared_ptr<URLAsset> URLAsset::make(URL url, std::shared_ptr<media::MediaSource> source) {
  std::shared_ptr<URLAsset> asset(new URLAsset(std::move(url), std::move(source)));
  std::weak_ptr<URLAsset> weak = asset;
  asset->listenerToken_ = asset->source_->addListener([weak] {
    if (auto self = weak.lock()) self->onSourceChange();
  });
  return asset;
}

std::shared_ptr<URLAsset> URLAsset::createContinuing(const std::shared_ptr<URLAsset>& earlier) {
  auto kept = earlier->source_->keptBytes();
  if (!kept) return create(earlier->url_);
  return make(earlier->url_, std::make_shared<MediaSource>(earlier->url_, std::move(kept)));
}

URLAsset::URLAsset(URL url, std::shared_ptr<media::MediaSource> source) : url_(std::move(url)), source_(std::move(source)) {}

URLAsset::~URLAsset() { source_->removeListener(listenerToken_); }

void URLAsset::loadValuesAsynchronouslyForKeys(const std::vector<std::string>& /*keys*/, std::function<void()> handler) {
  // Every key comes from the same first look at the bytes, so one load answers them all.
  {
    // Queued before load(), so that a state change during the load already finds the handler. The
    // direct onSourceChange() call after it serves a source that had settled earlier and has no
    // further change to report.
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
  }
  source_->load();
  onSourceChange();
}

// Runs both from the listener and from loadValuesAsynchronouslyForKeys, perhaps at once. Swapping
// the list out under the lock gives each handler to one of the callers, so none runs twice. Failed
// and Cancelled release the handlers just as Ready does.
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
    // Leaves the switch to share the return below, which fills in the reason; a source that failed
    // without an error of its own reports notLoadedError.
    case MediaSource::State::Failed: break;
  }
  if (error) *error = source_->error().value_or(media::notLoadedError());
  return KeyValueStatus::Failed;
}

void URLAsset::cancelLoading() { source_->cancel(); }

bool URLAsset::isPlayable() const { return source_->state() == MediaSource::State::Ready; }

MediaTime URLAsset::duration() const {
  if (source_->state() != MediaSource::State::Ready) return MediaTime::invalid();
  // A Ready source may still not know its length. When it does, 441000 frames at 44100 Hz make 10
  // seconds.
  const auto frames = source_->lengthFrames();
  if (!frames) return MediaTime::indefinite();
  return MediaTime::make(*frames, source_->format().sampleRate);
}

std::vector<std::shared_ptr<AssetTrack>> URLAsset::tracksWithMediaType(std::string_view mediaType) const {
  if (mediaType != AVMediaTypeAudio || source_->state() != MediaSource::State::Ready) return {};
  std::lock_guard lock(mutex_);
  // Built on the first call that finds the source Ready and then kept, so later calls return the
  // same AssetTrack object.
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
