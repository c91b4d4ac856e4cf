/*
 * Turns a URL into bytes whose audio format is known. load() queues one job that opens a file or
 * starts an HTTP transfer; both lead to onBytes(), which probes the format and settles the state.
 * Loading ends in Ready, Failed or Cancelled, and Ready still turns to Failed when the download
 * breaks off. mutex_ guards the shared state and is released before listeners or the download's
 * canceller are called.
 */
#include "platform/media/src/media_source.h"

#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/media/media_error.h"

namespace platform::media {

MediaSource::MediaSource(URL url) : url_(std::move(url)) {}

MediaSource::MediaSource(URL url, std::shared_ptr<ByteSource> kept) : url_(std::move(url)), kept_(std::move(kept)) {}

MediaSource::~MediaSource() {
  if (cancelDownload_) cancelDownload_();
}

void MediaSource::load() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle) return;
    state_ = State::Loading;
  }
  notifyListeners();
  // The queued job holds a weak reference, so it does not keep a dropped source alive until it
  // runs.
  std::weak_ptr<MediaSource> weak = weak_from_this();
  DispatchQueue::global()->async([weak] {
    if (auto self = weak.lock()) {
      const std::string& scheme = self->url_.scheme();
      if (self->url_.isFileURL()) {
        self->openFile();
      } else if (scheme == "http" || scheme == "https") {
        self->openRemote();
      } else {
        self->settle(State::Failed, unsupportedURLError(self->url_.absoluteString()));
      }
    }
  });
}

void MediaSource::openFile() {
  Error error;
  auto bytes = ByteSource::openFile(url_.path(), &error);
  if (!bytes) return settle(State::Failed, error);
  {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
  }
  onBytes();
}

void MediaSource::openRemote() {
  auto bytes = kept_ ? std::move(kept_) : ByteSource::stream();
  std::weak_ptr<MediaSource> weak = weak_from_this();
  // The listener is in place before the download starts, so the first arrival is not missed. It
  // holds a weak reference because this object owns the bytes, and a strong one would make a
  // cycle.
  bytes->addListener([weak] {
    if (auto self = weak.lock()) self->onBytes();
  });
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Loading) return;  // cancelled meanwhile
    bytes_ = bytes;
  }
  auto cancelDownload = startDownload(url_, bytes);
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    // Data may arrive and be probed before startDownload() returns, so Ready counts as started
    // too. In the remaining states the canceller is not stored but called at once.
    started = state_ == State::Loading || state_ == State::Ready;
    if (started) cancelDownload_ = std::move(cancelDownload);
  }
  if (!started) {
    cancelDownload();  // cancelled while the transfer was being set up
    return;
  }
  // Bytes kept from an earlier transfer may tell the format before anything new arrives.
  if (bytes->available() > 0) onBytes();
}

// Tries to learn the format from the bytes so far; once it is known, passes every arrival on.
void MediaSource::onBytes() {
  std::shared_ptr<ByteSource> bytes;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Ready && bytes_->error()) {  // the download broke off after the start
      error_ = bytes_->error();
      state_ = State::Failed;
      failedAfterReady_ = true;
    }
    if (state_ == State::Loading) bytes = bytes_;
  }
  if (!bytes) return notifyListeners();
  std::unique_ptr<Decoder> decoder;
  Error error;
  switch (Decoder::open(bytes, decoder, &error)) {
    case Decoder::Probe::NeedMore:
      return;
    case Decoder::Probe::Failed:
      return settle(State::Failed, error);
    case Decoder::Probe::Ready: {
      // Format and length are stored before settle() publishes Ready, so whoever sees Ready finds
      // them set. The block ends the lock first, because settle() takes the same mutex.
      std::lock_guard lock(mutex_);
      format_ = decoder->format();
      lengthFrames_ = decoder->lengthFrames();
    }
      return settle(State::Ready, std::nullopt);
  }
}

void MediaSource::settle(State state, std::optional<Error> error) {
  std::function<void()> cancelDownload;
  {
    std::lock_guard lock(mutex_);
    // The first outcome wins: a probe that ends after cancel() cannot turn Cancelled into Ready.
    if (state_ != State::Loading) return;
    state_ = state;
    error_ = std::move(error);
    // The canceller is taken out under the lock and run after it, so a cancel that calls back into
    // this object does not deadlock.
    if (state != State::Ready) cancelDownload = std::move(cancelDownload_);
  }
  if (cancelDownload) cancelDownload();
  notifyListeners();
}

void MediaSource::cancel() { settle(State::Cancelled, std::nullopt); }

MediaSource::State MediaSource::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<Error> MediaSource::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

PcmFormat MediaSource::format() const {
  std::lock_guard lock(mutex_);
  return format_;
}

std::optional<std::int64_t> MediaSource::lengthFrames() const {
  std::lock_guard lock(mutex_);
  return lengthFrames_;
}

std::shared_ptr<ByteSource> MediaSource::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

double MediaSource::loadedFraction() const {
  auto bytes = this->bytes();
  if (!bytes) return 0;
  if (bytes->isFinished() && !bytes->error()) return 1;
  const auto expected = bytes->expectedLength();
  if (!expected || *expected == 0) return 0;
  // A broken transfer is measured here too: 1,000,000 of 4,000,000 announced bytes give 0.25. The
  // cap covers a peer that sends more than it announced.
  return std::min(1.0, static_cast<double>(bytes->available()) / static_cast<double>(*expected));
}

bool MediaSource::isComplete() const {
  auto bytes = this->bytes();
  return bytes && bytes->isFinished() && !bytes->error();
}

std::shared_ptr<ByteSource> MediaSource::keptBytes() const {
  auto bytes = this->bytes();
  // Only a partial download is kept: a local file, an empty stream and a complete one give null.
  // The copy is unfinished, so another transfer can append to it.
  if (url_.isFileURL() || !bytes || bytes->available() == 0 || (bytes->isFinished() && !bytes->error())) return nullptr;
  return ByteSource::streamContinuing(*bytes);
}

std::unique_ptr<Decoder> MediaSource::openDecoder(Error* error) const {
  auto bytes = this->bytes();
  std::unique_ptr<Decoder> decoder;
  // A source whose transfer failed after it was ready still reads what arrived.
  const bool readable = state() == State::Ready || (state() == State::Failed && wasReady());
  if (!readable || !bytes || Decoder::open(bytes, decoder, error) != Decoder::Probe::Ready) {
    if (error && !readable) *error = this->error().value_or(notLoadedError());
    return nullptr;
  }
  return decoder;
}

bool MediaSource::wasReady() const {
  std::lock_guard lock(mutex_);
  // True only after a Ready source lost its transfer; while the state is still Ready this is
  // false.
  return failedAfterReady_;
}

std::uint64_t MediaSource::addListener(Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(nextToken_, std::move(listener));
  return nextToken_++;
}

void MediaSource::removeListener(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void MediaSource::notifyListeners() {
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener();
}

}  // namespace platform::media
