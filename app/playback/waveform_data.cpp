/*
 * Turns a chapter's audio into a strip of average loudness values, about ten for each second, and
 * tells what to draw at a given time. Loading starts on creation: the audio track is decoded to
 * 16-bit samples on a background queue and averaged block by block, and the finished strip is
 * stored on the main queue, followed by the callback. Until then sampleAtTime() answers with
 * made-up heights that stay the same for each bar. cancelLoading() may come during the read: it
 * sets a flag the reading loop checks and stops the reader, which a mutex guards.
 */
#include "app/playback/waveform_data.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/media/asset_reader.h"
#include "platform/system/system_log.h"

namespace app {

namespace {

constexpr std::string_view kLogFacility = "PLWaveData";

// What is left, a partial block or a lone byte, moves to the front, where the next buffer's bytes
// join it.
void dropConsumedBytes(std::vector<std::uint8_t>& pending, std::size_t count) {
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

std::shared_ptr<PLWaveData> PLWaveData::create(std::shared_ptr<platform::PlayerItem> playerItem) {
  std::shared_ptr<PLWaveData> data(new PLWaveData(std::move(playerItem)));
  // Loading calls shared_from_this(), which needs a shared_ptr that already owns the object, so it
  // cannot start in the constructor.
  data->loadWaveAsset();
  return data;
}

void PLWaveData::loadWaveAsset() {
  const auto& asset = playerItem_ ? playerItem_->asset() : nullptr;
  platform::Error error;
  // Only asks for the status and does not wait: the duration must have been loaded before, or
  // there will be no strip.
  const auto status =
      asset ? asset->statusOfValueForKey(platform::AVAssetKeyDuration, &error) : platform::KeyValueStatus::Unknown;
  if (status != platform::KeyValueStatus::Loaded) {
    const std::string reason = status == platform::KeyValueStatus::Failed && !error.localizedDescription().empty()
                                   ? error.localizedDescription()
                                   : std::string(kWaveUnknownError);
    std::printf("%s%s\n", std::string(kWaveAssetNotLoadedLine).c_str(), reason.c_str());
    std::fflush(stdout);
    return;
  }
  // A strong pointer: the object lives until the background read ends, even if its owner lets go
  // of it.
  auto self = shared_from_this();
  platform::DispatchQueue::global(platform::QueuePriority::Background)->async([self, asset] {
    self->loadWaveTrack(asset);
  });
}

void PLWaveData::loadWaveTrack(const std::shared_ptr<platform::URLAsset>& asset) {
  const auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  if (tracks.empty() || !tracks.front()) {
    platform::SystemLog::write(platform::LogLevel::Error, std::string(kLogFacility), std::string(kWaveNoTrackLogLine));
    return;
  }
  const auto& descriptions = tracks.front()->formatDescriptions();
  if (descriptions.empty()) return;
  for (const auto& d : descriptions)
    if (d.mediaType() != platform::AVMediaTypeAudio) return;
  const auto& basic = descriptions.front().streamBasicDescription();
  if (!basic) return;
  const platform::MediaTime duration = asset->duration();
  // A loaded but indefinite duration gives no frame count: no strip.
  if (!duration.isNumeric() || duration.value < 0) return;
  // A duration of 1800/600 (3 s) at 44100 Hz gives 132300 frames.
  const auto totalFrames =
      static_cast<std::int64_t>(basic->sampleRate * static_cast<double>(duration.value) / duration.timescale);
  // Multiplied before dividing, to keep the tenths: 900/600 (1.5 s) gives 15 bars, where dividing
  // first would give 10.
  const std::int64_t targetCount = duration.value * 10 / duration.timescale;
  auto result = readWaveSamples(0, totalFrames, targetCount);
  if (!result) return;
  auto self = shared_from_this();
  // The strip is stored on the main queue, and its maximum with it, before the callback runs, so
  // the callback can already read the new bars.
  platform::DispatchQueue::main()->async([self, strip = std::move(result->first), max = result->second]() mutable {
    self->samples_ = std::move(strip);
    self->sampleMax_ = max;
    if (self->stripStored_) self->stripStored_();
  });
}

std::optional<std::pair<std::vector<double>, double>> PLWaveData::readWaveSamples(std::int64_t startFrame,
                                                                                   std::int64_t endFrame,
                                                                                   std::int64_t targetCount) {
  // A chapter shorter than a tenth of a second has a target of 0, which would be the divisor of
  // the block size below.
  if (isCancelled_ || startFrame == endFrame || targetCount < 1) return std::nullopt;
  const auto& asset = playerItem_->asset();
  auto reader = platform::AssetReader::create(asset, nullptr);
  if (!reader) return std::nullopt;
  const auto tracks = asset->tracksWithMediaType(platform::AVMediaTypeAudio);
  if (tracks.empty() || !tracks.front()) return std::nullopt;
  const auto& track = tracks.front();
  std::int64_t channels = 0;
  double sampleRate = 0;
  for (const auto& d : track->formatDescriptions()) {
    if (d.mediaType() != platform::AVMediaTypeAudio) return std::nullopt;
    const auto& basic = d.streamBasicDescription();
    if (!basic) return std::nullopt;
    channels = basic->channelsPerFrame;
    sampleRate = basic->sampleRate;
  }
  // With the sample rate as timescale, a frame number is itself a time value, and the range needs
  // no conversion.
  const auto timescale = static_cast<std::int32_t>(sampleRate);
  if (timescale <= 0 || channels <= 0) return std::nullopt;
  reader->setTimeRange({platform::MediaTime::make(startFrame, timescale),
                        platform::MediaTime::make(endFrame - startFrame, timescale)});
  platform::Dictionary settings;
  // Interleaved 16-bit little-endian integers: downsampleWaveBuffer() decodes exactly this layout,
  // so the two must change together.
  settings.set(platform::AVFormatIDKey, platform::Value(static_cast<long long>(platform::kAudioFormatLinearPCM)));
  settings.set(platform::AVLinearPCMBitDepthKey, platform::Value(16));
  settings.set(platform::AVLinearPCMIsBigEndianKey, platform::Value(false));
  settings.set(platform::AVLinearPCMIsFloatKey, platform::Value(false));
  settings.set(platform::AVLinearPCMIsNonInterleaved, platform::Value(false));
  auto output = platform::AssetReaderTrackOutput::create(track, settings);
  output->setAlwaysCopiesSampleData(false);
  reader->addOutput(output);
  // Kept where cancelLoading finds it, for as long as this reads; a cancellation that came before finds
  // the flag set below.
  {
    platform::MutexLock lock(readerMutex_);
    reader_ = reader;
  }
  // Clears reader_ on every way out from here, so cancelLoading() does not find a reader whose
  // work is over.
  struct Forget {
    PLWaveData& data;
    ~Forget() {
      platform::MutexLock lock(data.readerMutex_);
      data.reader_.reset();
    }
  } forget{*this};
  if (isCancelled_) return std::nullopt;

  // Counted in values, not frames, so a bar averages all channels together: 2 channels * 132300
  // frames / 30 bars is 8820. The division rounds down, so there may be more bars than the target:
  // 100 values for 30 bars make blocks of 3, which is 33 bars and a rest.
  const std::int64_t blockSize = std::max<std::int64_t>(1, channels * (endFrame - startFrame) / targetCount);
  std::vector<double> strip;
  double max = 0.0;
  std::vector<std::uint8_t> pending;
  if (!reader->startReading()) {
    reader->cancelReading();
    // A cancellation can itself make the start fail; only a failure without one gives an empty
    // strip.
    if (isCancelled_) return std::nullopt;
    return std::make_pair(std::move(strip), max);
  }
  while (reader->status() == platform::AssetReader::Status::Reading) {
    if (isCancelled_) {
      reader->cancelReading();
      return std::nullopt;
    }
    auto buffer = output->copyNextSampleBuffer();
    if (!buffer) break;
    const auto bytes = buffer->dataBuffer();
    if (!bytes.empty()) pending.insert(pending.end(), bytes.begin(), bytes.end());
    buffer->invalidate();
    // Buffers do not end on block borders. With blocks of 8820, 20000 pending bytes hold 10000
    // values: one block is averaged, 17640 bytes go, and 2360 wait for the next buffer.
    const std::int64_t available = static_cast<std::int64_t>(pending.size() / 2);
    const std::int64_t outputs = available / blockSize;
    const std::int64_t values = outputs * blockSize;
    if (values >= 1) {
      downsampleWaveBuffer(std::span(pending.data(), static_cast<std::size_t>(values) * 2), outputs, blockSize, strip, max);
      dropConsumedBytes(pending, static_cast<std::size_t>(values) * 2);
    }
  }
  // Cancelled while it waited for bytes: what was read is no strip of the chapter.
  if (isCancelled_) {
    reader->cancelReading();
    return std::nullopt;
  }
  if (pending.size() >= 2) {
    if (isCancelled_) {
      reader->cancelReading();
      return std::nullopt;
    }
    // The last, shorter block is averaged over its own length; divided by the full block size, the
    // final bar would come out too low.
    const auto rest = static_cast<std::int64_t>(pending.size() / 2);
    downsampleWaveBuffer(std::span(pending.data(), static_cast<std::size_t>(rest) * 2), 1, rest, strip, max);
  }
  reader->cancelReading();
  return std::make_pair(std::move(strip), max);
}

void PLWaveData::downsampleWaveBuffer(std::span<const std::uint8_t> bytes, std::int64_t outputs, std::int64_t blockSize,
                                      std::vector<double>& strip, double& max) {
  // Single-precision values and weights (1/N each), as a decimating filter of N taps; the products are
  // summed in double so that a block of thousands of values keeps single-precision accuracy.
  const float weight = 1.0f / static_cast<float>(blockSize);
  for (std::int64_t k = 0; k < outputs; ++k) {
    double sum = 0.0;
    const std::uint8_t* p = bytes.data() + static_cast<std::size_t>(k * blockSize) * 2;
    for (std::int64_t j = 0; j < blockSize; ++j) {
      // Low byte first, then read as signed: FF FF is 65535 as unsigned and -1 as a sample.
      const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * j] | (p[2 * j + 1] << 8)));
      // Made a float before the absolute value is taken, since 32768, the size of the lowest
      // sample, does not fit 16 bits.
      sum += static_cast<double>(std::fabs(static_cast<float>(v)) * weight);
    }
    const double value = static_cast<float>(sum);
    // The maximum runs on across calls, as the caller passes the same variable for the whole
    // chapter.
    if (value > max) max = value;
    strip.push_back(value);
  }
}

void PLWaveData::cancelLoading() {
  // The flag is set before the reader is looked up, while the reading side stores its reader
  // before checking the flag. Whichever thread is first, either the reader is found here or the
  // flag is seen there.
  isCancelled_ = true;
  std::shared_ptr<platform::AssetReader> reader;
  {
    platform::MutexLock lock(readerMutex_);
    reader = reader_;
  }
  // Called outside the lock, so the reading thread can clear reader_ meanwhile; the local pointer
  // keeps the reader alive.
  if (reader) reader->cancelReading();
}

void PLWaveData::setWaveBookmarks(const std::vector<std::shared_ptr<PLBookmark>>& bookmarks) {
  bookmarkedTimes_.clear();
  for (const auto& bookmark : bookmarks) {
    if (!bookmark) continue;
    const auto position = bookmark->position();
    // A bookmark without a position cannot be keyed.
    if (!position.isNumber()) continue;
    const double seconds = position.doubleValue();
    if (!std::isfinite(seconds)) continue;
    // Keyed by whole seconds: bookmarks at 12.2 and 12.9 share key 12, and the later one in the
    // list stays.
    bookmarkedTimes_[static_cast<std::int64_t>(seconds)] = bookmark;
  }
}

// Counted in bars, not seconds. Before the strip is stored the count is estimated from the item's
// duration, rounded up so that a last partial bar has a place.
std::int64_t PLWaveData::waveDuration() const {
  if (samples_) return static_cast<std::int64_t>(samples_->size());
  const auto duration = playerItem_ ? playerItem_->duration() : platform::MediaTime();
  if (!duration.isNumeric()) return 0;
  return static_cast<std::int64_t>(std::ceil(duration.seconds() * scale));
}

// Scrambles the index into a height from 0 up to but not including 1. It depends on nothing else,
// so a redraw shows the same bars. The unsigned product may wrap, and the mask keeps 20 bits,
// hence the division by 1048576 (2 to the 20th).
double PLWaveData::placeholderVolume(std::int64_t index) {
  const std::uint64_t h = static_cast<std::uint64_t>(index) * 101601701401ULL;
  const std::uint64_t q = h / 10;
  const std::uint32_t low = static_cast<std::uint32_t>(q);
  const std::uint32_t high = static_cast<std::uint32_t>(q >> 20);
  const std::uint32_t v = (low ^ (low >> 10) ^ high) & 0xFFFFFu;
  return static_cast<double>(v) / 1048576.0;
}

PLSample PLWaveData::sampleAtTime(double seconds) const {
  PLSample sample;
  const double scaled = seconds * scale;
  // Times too far out for an index are outside the chapter.
  const bool representable = std::isfinite(scaled) && std::fabs(scaled) < 9.0e18;
  const std::int64_t index = representable ? static_cast<std::int64_t>(scaled) : -1;
  if (representable && index >= 0 && index < waveDuration()) {
    if (samples_) {
      // Scales the bars so that the loudest one is 1.
      const double max = sampleMax_.value_or(1.0);
      // A silent chapter has a maximum of 0: its bars are flat.
      sample.volume = max > 0 ? (*samples_)[static_cast<std::size_t>(index)] / max : 0.0;
    } else {
      sample.volume = placeholderVolume(index);
    }
  }
  // Asked of the player item, apart from the strip: a bar may have its real height before its
  // sound is buffered, or the reverse.
  sample.loaded = representable && bufferedWaveRanges(index);
  if (std::isfinite(seconds) && std::fabs(seconds) < 9.0e18) {
    // Bookmarks are looked up by second, not by bar, so all the bars of one second find the same
    // bookmark.
    const auto it = bookmarkedTimes_.find(static_cast<std::int64_t>(seconds));
    if (it != bookmarkedTimes_.end()) sample.bookmark = it->second;
  }
  return sample;
}

bool PLWaveData::bufferedWaveRanges(std::int64_t index) const {
  if (!playerItem_) return false;
  // Bars are tenths of a second here: index 125 is 12.5 s.
  const auto time = platform::MediaTime::make(index, 10);
  for (const auto& range : playerItem_->loadedTimeRanges())
    if (range.containsTime(time)) return true;
  return false;
}

}  // namespace app
