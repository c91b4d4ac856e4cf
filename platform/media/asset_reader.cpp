/*
 * Turns a time range of a loaded asset into a run of 16-bit PCM buffers. An output is attached
 * first, then `startReading` opens a decoder and converts the range into a window of frames, and
 * each `copyNextSampleBuffer` call decodes the next chunk of that window through `nextBuffer`. The
 * reader's mutex guards its status, which moves from Unknown to Reading and then to one final
 * state. A process-wide registry holds the running readers weakly, so that the end of the process
 * can cancel them.
 */
#include "platform/media/asset_reader.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <vector>

#include "platform/foundation/exception.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/media/media_error.h"
#include "platform/media/src/media_source.h"
#include "platform/system/application.h"

namespace platform {

using media::Decoder;

namespace {

constexpr std::string_view kInvalidArgumentException = "NSInvalidArgumentException";
// The most frames one buffer holds: at 44100 frames a second, about 186 ms of sound.
constexpr std::int64_t kChunkFrames = 8192;
// The end frame when the range has no numeric duration. If the decoder knows no length either,
// only its End status stops the reading.
constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// The frame at `time` for a source of `sampleRate` frames a second, rounded down.
std::int64_t frameAt(const MediaTime& time, int sampleRate) {
  // The product can pass 64 bits, hence the wider type. A value of 1 at timescale 1000 and 44100
  // frames a second gives 44100 / 1000, so frame 44. Callers check `isNumeric` before they ask.
  const __int128 scaled = static_cast<__int128>(time.value) * sampleRate;
  return static_cast<std::int64_t>(scaled / time.timescale);
}

// A key that is absent passes whatever `valid` says, since callers work out `valid` from the
// lookup before presence is known.
void requireSetting(const Dictionary& settings, std::string_view key, bool valid) {
  if (settings.contains(key) && !valid) {
    raise(kInvalidArgumentException, "Unsupported output setting %@: only interleaved 16-bit little-endian integer PCM is read",
          Value(key));
  }
}

// The readers that are reading. A read of a download waits for bytes that may take long to come (a slow
// network, a held answer), and nothing else would end that wait: the end of the process cancels every
// read at once, as it cancels calls on the network, and no read starts after that.
struct Readings {
  Mutex mutex;
  bool ended PL_GUARDED_BY(mutex) = false;
  std::map<const AssetReader*, std::weak_ptr<AssetReader>> readers PL_GUARDED_BY(mutex);

  void endAll() {
    // Declared outside the locked block so that the strong references are dropped after the lock
    // is released: dropping the last one runs the reader's destructor, which takes this same
    // mutex.
    std::vector<std::shared_ptr<AssetReader>> reading;
    {
      MutexLock lock(mutex);
      // Set under the same lock that collects the readers, so a reader starting now is either in
      // the list or refused by `beginReading`.
      ended = true;
      for (const auto& [key, weak] : readers) {
        if (auto reader = weak.lock()) reading.push_back(std::move(reader));
      }
      readers.clear();
    }
    // Outside the lock: a cancellation removes its reader.
    for (const auto& reader : reading) reader->cancelReading();
  }
};

Readings& readings() {
  // Never destroyed: the process ends without running destructors.
  static Readings* const registry = [] {
    auto* made = new Readings;
    // Runs once, inside the static's initialisation, so a single handler is registered however
    // many readers there are.
    addTerminationCancellation(TerminationCancel::AtOnce, [made] { made->endAll(); });
    return made;
  }();
  return *registry;
}

// False once the process is ending: the reader may not start.
bool beginReading(const std::shared_ptr<AssetReader>& reader) {
  auto& registry = readings();
  MutexLock lock(registry.mutex);
  if (registry.ended) return false;
  registry.readers[reader.get()] = reader;
  return true;
}

// Erasing a reader that is not registered does nothing, so failure, cancellation, completion and
// the destructor can each call this without checking.
void endReading(const AssetReader* reader) {
  auto& registry = readings();
  MutexLock lock(registry.mutex);
  registry.readers.erase(reader);
}

}  // namespace

std::shared_ptr<AssetReaderTrackOutput> AssetReaderTrackOutput::create(std::shared_ptr<AssetTrack> track,
                                                                       const Dictionary& outputSettings) {
  requireSetting(outputSettings, AVFormatIDKey, outputSettings[AVFormatIDKey].unsignedLongLongValue() == kAudioFormatLinearPCM);
  requireSetting(outputSettings, AVLinearPCMBitDepthKey, outputSettings[AVLinearPCMBitDepthKey].integerValue() == 16);
  requireSetting(outputSettings, AVLinearPCMIsFloatKey, !outputSettings[AVLinearPCMIsFloatKey].boolValue());
  requireSetting(outputSettings, AVLinearPCMIsBigEndianKey, !outputSettings[AVLinearPCMIsBigEndianKey].boolValue());
  requireSetting(outputSettings, AVLinearPCMIsNonInterleaved, !outputSettings[AVLinearPCMIsNonInterleaved].boolValue());
  return std::shared_ptr<AssetReaderTrackOutput>(new AssetReaderTrackOutput(std::move(track)));
}

std::shared_ptr<SampleBuffer> AssetReaderTrackOutput::copyNextSampleBuffer() {
  // The reader owns the output, so the output points back weakly to avoid a cycle. Once the reader
  // is gone there are no more buffers.
  auto reader = reader_.lock();
  return reader ? reader->nextBuffer() : nullptr;
}

std::shared_ptr<AssetReader> AssetReader::create(std::shared_ptr<URLAsset> asset, Error* error) {
  if (asset->source_->state() != media::MediaSource::State::Ready) {
    if (error) *error = asset->source_->error().value_or(media::notLoadedError());
    return nullptr;
  }
  return std::shared_ptr<AssetReader>(new AssetReader(std::move(asset)));
}

AssetReader::AssetReader(std::shared_ptr<URLAsset> asset) : asset_(std::move(asset)) {}

AssetReader::~AssetReader() { endReading(this); }

AssetReader::Status AssetReader::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<Error> AssetReader::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

TimeRange AssetReader::timeRange() const {
  std::lock_guard lock(mutex_);
  // With no range set this reports the asset's duration, while `startReading` uses an infinite
  // duration instead and lets the decoder decide the end.
  return timeRange_.value_or(TimeRange{MediaTime::zero(), asset_->duration()});
}

void AssetReader::setTimeRange(TimeRange range) {
  std::lock_guard lock(mutex_);
  if (status_ != Status::Unknown) raise(kInvalidArgumentException, "The time range cannot change once reading started");
  timeRange_ = range;
}

bool AssetReader::canAddOutput(const std::shared_ptr<AssetReaderTrackOutput>& output) const {
  std::lock_guard lock(mutex_);
  return status_ == Status::Unknown && !output_ && output && output->track() && output->track()->asset() == asset_;
}

void AssetReader::addOutput(std::shared_ptr<AssetReaderTrackOutput> output) {
  // Checked before locking because `canAddOutput` takes the same mutex, which is not recursive.
  if (!canAddOutput(output)) raise(kInvalidArgumentException, "This output cannot be added to this reader");
  std::lock_guard lock(mutex_);
  output->reader_ = weak_from_this();
  output_ = std::move(output);
}

bool AssetReader::startReading() {
  std::unique_lock lock(mutex_);
  if (status_ != Status::Unknown) return false;
  Error error;
  if (!output_) {
    // `fail` locks the mutex itself, so each failure path here must release it first.
    lock.unlock();
    fail(Error(AVFoundationErrorDomain, AVErrorUnknown, Dictionary{{std::string(NSLocalizedDescriptionKey), Value("The reader has no output.")}}));
    return false;
  }
  decoder_ = asset_->source_->openDecoder(&error);
  if (!decoder_) {
    lock.unlock();
    fail(error);
    return false;
  }
  const int sampleRate = decoder_->format().sampleRate;
  const TimeRange range = timeRange_.value_or(TimeRange{MediaTime::zero(), MediaTime::positiveInfinity()});
  // For a start of 2 s and a duration of 3 s at 44100 frames a second, the window is 88200 to
  // 220500. A decoder length of 200000 frames would cut the end to 200000.
  nextFrame_ = range.start.isNumeric() ? std::max<std::int64_t>(0, frameAt(range.start, sampleRate)) : 0;
  endFrame_ = range.duration.isNumeric() ? nextFrame_ + frameAt(range.duration, sampleRate) : kUnbounded;
  if (auto length = decoder_->lengthFrames()) endFrame_ = std::min(endFrame_, *length);
  if (nextFrame_ > 0 && !decoder_->seek(nextFrame_)) {
    lock.unlock();
    fail(media::decodeFailedError("The reader could not move to the start of its time range."));
    return false;
  }
  status_ = Status::Reading;
  lock.unlock();
  // A quit that came first (or comes now) finds the reader: it is cancelled, and its wait for bytes ends.
  if (!beginReading(shared_from_this())) {
    cancelReading();
    return false;
  }
  return true;
}

void AssetReader::cancelReading() {
  {
    std::lock_guard lock(mutex_);
    // A reader that has completed or failed keeps that status. One that has not started yet can be
    // cancelled, and then `startReading` refuses it.
    if (status_ != Status::Reading && status_ != Status::Unknown) return;
    status_ = Status::Cancelled;
  }
  endReading(this);
  // Comes after the status change, so a woken read finds the reader cancelled and gives up instead
  // of waiting again.
  if (auto bytes = asset_->source_->bytes()) bytes->wakeUp();
}

void AssetReader::fail(Error error) {
  {
    std::lock_guard lock(mutex_);
    // Cancellation wins: a decoding error that arrives after it is dropped, and `error` stays
    // unset.
    if (status_ == Status::Cancelled) return;
    status_ = Status::Failed;
    error_ = std::move(error);
  }
  endReading(this);
}

// Decoding happens outside the lock: only the thread that reads touches the decoder, and cancellation
// only changes the status and wakes a wait for bytes.
std::shared_ptr<SampleBuffer> AssetReader::nextBuffer() {
  if (status() != Status::Reading) return nullptr;
  const auto channels = static_cast<std::size_t>(decoder_->format().channels);
  const std::int64_t start = nextFrame_;
  // A window with 11800 frames left gives chunks of 8192 and 3608, then 0. It is negative when the
  // start lies past the decoder's length, so the size below is clamped to 0.
  const std::int64_t wanted = std::min(kChunkFrames, endFrame_ - start);
  auto bytes = asset_->source_->bytes();
  Data data(static_cast<std::size_t>(std::max<std::int64_t>(wanted, 0)) * channels * sizeof(std::int16_t));
  auto* samples = reinterpret_cast<std::int16_t*>(data.data());
  std::size_t got = 0;
  bool ended = wanted <= 0;
  while (!ended && got < static_cast<std::size_t>(wanted)) {
    // Taken before the read, so bytes that arrive between a short read and the wait still count as
    // new.
    const std::uint64_t available = bytes->available();
    const Decoder::Read read = decoder_->read(samples + got * channels, static_cast<std::size_t>(wanted) - got);
    // Counted before the status is looked at, which keeps frames that come together with End or
    // NeedMore.
    got += read.frames;
    switch (read.status) {
      case Decoder::Status::Ok: break;
      case Decoder::Status::End: ended = true; break;
      case Decoder::Status::Failed: fail(media::decodeFailedError(decoder_->failure())); return nullptr;
      case Decoder::Status::NeedMore:
        bytes->waitBeyond(available, [this] { return status() != Status::Reading; });
        if (status() != Status::Reading) return nullptr;
        break;
    }
  }
  nextFrame_ += static_cast<std::int64_t>(got);
  // Pulls the end in to where the decoder stopped, so the next call wants 0 frames and completes
  // without reading again.
  if (ended) endFrame_ = nextFrame_;
  if (got == 0) {
    {
      std::lock_guard lock(mutex_);
      // A cancellation that came in the meantime must not be overwritten.
      if (status_ == Status::Reading) status_ = Status::Completed;
    }
    endReading(this);
    return nullptr;
  }
  // A short chunk gives up its unused tail: 3608 stereo frames keep 14432 bytes.
  data.resize(got * channels * sizeof(std::int16_t));
  // The samples were written as native integers, and the output is promised as little-endian.
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) std::swap(data[i], data[i + 1]);
  }
  // The time counts from the start of the asset, not of the range: a chunk starting at frame 96392
  // is stamped 96392/44100, about 2.19 s.
  return std::make_shared<SampleBuffer>(std::move(data), MediaTime::make(start, decoder_->format().sampleRate),
                                        static_cast<std::int64_t>(got));
}

}  // namespace platform
