// Remote assets arrive through the URL-loading layer: data tasks stream the body into the asset's byte
// source as it comes. Once the server has answered, a transfer that breaks off is taken up again from
// the first byte missing, as URLAssetStreamingPolicy says (url_asset.h); a refusal, an answer of another
// version of the file than the bytes held, or a silence longer than the policy's bound, ends it. The
// silence is counted from the last new byte on the clock, and looked at on a timer of its own: no trickle
// of header lines, or of bytes held already, holds it open, whether or not a request ends.
// Only a strong entity tag or a last-modified date lets the rest be asked for alone (in If-Range): bytes
// held without one are asked for again from the first byte, and the answer's start must be those bytes
// exactly before anything after them is taken. Every answer is judged by the rules a download task
// follows too (platform/net/entity_answer.h): one that does not fit the bytes held is never joined and is
// asked again once (whole, as a download starts again), a 416 naming the held length ends the stream
// whole, and the file's own header gives the whole's length. A wrong answer twice in a row, with no new
// byte between, ends the stream with the fault's words. A busy answer (408, 429, 5xx) to the first
// request is waited out when its Retry-After names a wait of at most a minute; without one it ends the
// stream at once, as nothing says the chapter's address will answer.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/foundation/thread_annotations.h"
#include "platform/media/media_error.h"
#include "platform/media/src/media_source.h"
#include "platform/media/url_asset.h"
#include "platform/net/entity_answer.h"
#include "platform/net/url_error.h"
#include "platform/net/url_session.h"
#include "platform/system/application.h"

namespace platform::media {
namespace {

constexpr int kFirstFailureStatus = 400;
constexpr int kRequestTimeout = 408;
constexpr int kTooManyRequests = 429;
constexpr int kFirstServerErrorStatus = 500;

// Answers that say "not now" rather than "not this".
bool isPassingStatus(int status) {
  return status == kRequestTimeout || status == kTooManyRequests || status >= kFirstServerErrorStatus;
}

constexpr int kRangeNotSatisfiable = 416;
// The longest Retry-After a busy answer is waited out for; one that asks for longer is not honoured.
constexpr double kLongestRetryAfterSeconds = 60;
// Wrong answers in a row (no new byte between them) before the transfer ends: the first is asked again
// whole, as a download that comes back wrong starts again from its first byte once.
constexpr int kMostWrongAnswers = 1;

// One chapter's transfer over as many requests as it takes. Its requests and their events run on its
// session's serial delegate queue; cancel and abandon come from any thread.
class StreamDownload : public std::enable_shared_from_this<StreamDownload> {
 public:
  StreamDownload(URL url, const std::shared_ptr<ByteSource>& bytes)
      : url_(std::move(url)),
        bytes_(bytes),
        policy_(URLAsset::streamingPolicy()),
        clock_(Clock::current()),
        lastArrival_(clock_->monotonic()),
        // Bytes kept from an earlier transfer: the server answered before.
        answered_(bytes->available() > 0) {}

  void start(std::shared_ptr<URLSessionDelegate> delegate) {
    {
      MutexLock lock(mutex_);
      session_ = URLSession::sessionWithConfiguration(policy_.configuration, std::move(delegate));
    }
    std::weak_ptr<StreamDownload> weak = weak_from_this();
    // The end of the process does not wait for a chapter: its transfer stops, and nothing is told.
    termination_ = addTerminationCancellation(TerminationCancel::AtOnce, [weak] {
      if (auto self = weak.lock()) self->stop(std::nullopt, false);
    });
    ask();
    std::shared_ptr<DispatchQueue> queue;
    {
      MutexLock lock(mutex_);
      if (session_) queue = session_->delegateQueue();
    }
    // The silence is looked at on its own timer, on the delegate queue as everything else.
    if (queue) {
      queue->after(policy_.giveUpAfterSilentSeconds, [weak] {
        if (auto self = weak.lock()) self->lookAtSilence();
      });
    }
  }

  ~StreamDownload() { stop(std::nullopt, false); }

  // The asset stopped its load: a reader waiting for bytes learns that none come.
  void cancel() { stop(makeURLError(NSURLErrorCancelled, url_), false); }

  void onResponse(const HTTPURLResponse& response, const std::function<void(URLSessionResponseDisposition)>& answer) {
    auto bytes = bytes_.lock();
    if (!bytes) return answer(URLSessionResponseDisposition::Cancel);
    const int status = response.statusCode();
    if (status >= kFirstFailureStatus && status != kRangeNotSatisfiable) {
      const bool passing = isPassingStatus(status);
      const auto wait = passing ? retryAfterSeconds(response, clock_->now()) : std::nullopt;
      if (passing && (answered_ || (wait && *wait <= kLongestRetryAfterSeconds))) {
        passingReason_ = httpStatusError(url_.absoluteString(), status);
        retryAfter_ = wait ? std::optional(std::min(*wait, kLongestRetryAfterSeconds)) : std::nullopt;
      } else {
        stop(httpStatusError(url_.absoluteString(), status), true);
      }
      return answer(URLSessionResponseDisposition::Cancel);
    }
    const std::uint64_t held = bytes->available();
    auto heldVersion = bytes->version();
    if (heldVersion) heldVersion->declaredLength = declaredByHeld(*bytes);
    // Judged as a download's answer is (entity_answer.h): a part that leaves a gap, disagrees with its
    // length or cannot be read, an encoded or empty file, another version, is never joined.
    const AnswerVerdict verdict = judgeAnswer(response, static_cast<std::int64_t>(held), heldVersion, kAudioAccept);
    switch (verdict.kind) {
      case AnswerVerdict::Kind::HeldIsWhole:
        bytes->setExpectedLength(held);
        stop(std::nullopt, true);
        return answer(URLSessionResponseDisposition::Cancel);
      case AnswerVerdict::Kind::AnotherVersion:
        stop(media::remoteFileChangedError(url_.absoluteString()), true);
        return answer(URLSessionResponseDisposition::Cancel);
      case AnswerVerdict::Kind::Fault:
        // The request ends with the fault as its reason; whether it is asked again is decided there. If
        // so, it asks for the whole, as a download that comes back wrong starts again from its first byte.
        passingReason_ = answerFaultError(verdict.fault, url_);
        askWhole_ = true;
        return answer(URLSessionResponseDisposition::Cancel);
      case AnswerVerdict::Kind::Bytes:
        break;
    }
    EntityVersion version = verdict.version;
    // The file's own header, once read, is the whole's length, whatever this answer announced.
    if (declared_) version.length = declared_;
    const auto first = static_cast<std::uint64_t>(verdict.first);
    skip_ = held - first;
    skipFrom_ = first;
    if (version.length) bytes->setExpectedLength(static_cast<std::uint64_t>(*version.length));
    if (held == 0 || !heldVersion) {
      bytes->setVersion(version);
    } else {
      // What the first answer left unnamed, a later one of the same version may name.
      bytes->setVersion(mergedVersion(*heldVersion, version));
    }
    answered_ = true;
    answer(URLSessionResponseDisposition::Allow);
  }

  void onData(const std::shared_ptr<URLSessionDataTask>& task, const Data& data) {
    auto bytes = bytes_.lock();
    if (!bytes) return task->cancel();
    const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, data.size()));
    if (skipped > 0) {
      // Bytes held already are passed over only when they are the same: an answer that differs there
      // is another version, whatever it named.
      std::string heldBytes(skipped, '\0');
      const std::size_t read = bytes->read(skipFrom_, reinterpret_cast<std::uint8_t*>(heldBytes.data()), skipped);
      if (read != skipped || std::memcmp(heldBytes.data(), data.data(), skipped) != 0) {
        stop(media::remoteFileChangedError(url_.absoluteString()), true);
        return task->cancel();
      }
      skip_ -= skipped;
      skipFrom_ += skipped;
    }
    if (skipped == data.size()) return;
    // Before the bytes are handed on: a decoder that opens on them learns the whole's length already.
    readDeclaredLength(*bytes, data.data() + skipped, data.size() - skipped);
    bytes->append(data.data() + skipped, data.size() - skipped);
    // Only new bytes count: a server that cuts each answer before them stays silent for the bound.
    lastArrival_ = clock_->monotonic();
    retryDelay_ = 0;  // the way is open again: a later break is asked again at once
    wrongAnswers_ = 0;
  }

  void onComplete(const std::shared_ptr<URLSessionTask>& task, const std::optional<Error>& error) {
    {
      MutexLock lock(mutex_);
      if (task != task_ || stopped_) return;
      task_.reset();
    }
    auto bytes = bytes_.lock();
    if (!bytes) return stop(std::nullopt, false);
    std::optional<Error> reason = std::exchange(passingReason_, std::nullopt);
    // Every byte announced is there, whatever broke after the last one.
    if (isWhole(*bytes)) return stop(std::nullopt, true);
    bool passing = reason.has_value();
    if (!reason && error) {
      reason = error;
      passing = isPassingNetworkError(*error);
    } else if (!reason) {
      // The answer ended cleanly: the chapter's end, unless a length known says it was cut.
      const auto expected = bytes->expectedLength();
      const auto fault = incompleteness(static_cast<std::int64_t>(bytes->available()),
                                        expected ? std::optional<std::int64_t>(*expected) : std::nullopt, declared_);
      if (!fault) return stop(std::nullopt, true);
      reason = answerFaultError(*fault, url_);
    }
    if (isAnswerFaultError(*reason)) {
      // The server answered, wrongly: told in its own words. What asking again may mend is asked again
      // once; wrong again, the transfer ends.
      if (!isPassingAnswerFault(*reason) || ++wrongAnswers_ > kMostWrongAnswers) return stop(reason, true);
      return askAgainLater(*reason);
    }
    // Before the server ever answered there is nothing to take up: the chapter's address fails as it is,
    // unless it said when to ask again.
    if ((!answered_ && !retryAfter_) || !passing) return stop(reason, true);
    askAgainLater(*reason);
  }

 private:
  static bool isWhole(const ByteSource& bytes) {
    const auto expected = bytes.expectedLength();
    return expected && bytes.available() >= *expected;
  }

  // The whole's length the first bytes held declare (nothing before there are enough of them).
  static std::optional<std::int64_t> declaredByHeld(ByteSource& bytes) {
    std::string first(kDeclaringBytes, '\0');
    if (bytes.read(0, reinterpret_cast<std::uint8_t*>(first.data()), first.size()) != first.size()) return std::nullopt;
    return declaredFileLength(std::string_view(first));
  }

  // The length the file's first bytes declare, read once they are there (those held and `size` more
  // about to be appended): the whole's, and the held version's, whatever the answers announced.
  void readDeclaredLength(ByteSource& bytes, const std::uint8_t* more, std::size_t size) {
    const std::uint64_t held = bytes.available();
    if (declaredRead_ || held + size < kDeclaringBytes) return;
    declaredRead_ = true;
    std::string first(kDeclaringBytes, '\0');
    const std::size_t fromHeld = bytes.read(0, reinterpret_cast<std::uint8_t*>(first.data()), first.size());
    std::memcpy(first.data() + fromHeld, more, kDeclaringBytes - fromHeld);
    declared_ = declaredFileLength(std::string_view(first));
    if (!declared_) return;
    bytes.setExpectedLength(static_cast<std::uint64_t>(*declared_));
    EntityVersion version = bytes.version().value_or(EntityVersion{});
    version.length = declared_;
    bytes.setVersion(version);
  }

  void ask() {
    auto bytes = bytes_.lock();
    if (!bytes) return stop(std::nullopt, false);
    URLRequest request(url_);
    request.setValue(std::string(kAudioAccept), "Accept");
    const std::uint64_t held = bytes->available();
    // The version the held bytes are: a server that honours it sends the rest only of that version.
    // Without a strong tag or a date nothing can make the range conditional, and a server that sends
    // the rest of another version could not be told: the whole is asked for and checked against them.
    // So is it after a wrong answer, as a download starts again from its first byte.
    const bool whole = std::exchange(askWhole_, false);
    if (const auto version = bytes->version(); !whole && held > 0 && version && version->validator) {
      request.setValue("bytes=" + std::to_string(held) + "-", "Range");
      request.setValue(*version->validator, "If-Range");
    }
    std::shared_ptr<URLSessionDataTask> task;
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      task_ = task = session_->dataTaskWithRequest(std::move(request));
    }
    task->resume();
  }

  void askAgainLater(const Error& reason) {
    const double silent = clock_->monotonic() - lastArrival_;
    if (silent >= policy_.giveUpAfterSilentSeconds) return stop(reason, true);
    lastReason_ = reason;
    // A busy server's Retry-After is waited out, within the silence's bound.
    const double asked = std::exchange(retryAfter_, std::nullopt).value_or(0);
    const double delay = std::min(std::max(retryDelay_, asked), policy_.giveUpAfterSilentSeconds - silent);
    retryDelay_ = retryDelay_ == 0 ? policy_.firstRetryDelaySeconds
                                   : std::min(retryDelay_ * 2, policy_.longestRetryDelaySeconds);
    std::shared_ptr<DispatchQueue> queue;
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      queue = session_->delegateQueue();
    }
    std::weak_ptr<StreamDownload> weak = weak_from_this();
    auto again = [weak] {
      if (auto self = weak.lock()) self->askOrGiveUp();
    };
    if (delay > 0) {
      queue->after(delay, std::move(again));  // delayed work never runs once the process ends
    } else {
      queue->async(std::move(again));
    }
  }

  // The silence's own look: past the bound, the transfer ends with the last reason to ask again (the
  // request under way, if any, is cancelled); else it looks again when the bound would be reached.
  void lookAtSilence() {
    const double silent = clock_->monotonic() - lastArrival_;
    if (silent >= policy_.giveUpAfterSilentSeconds) {
      return stop(lastReason_.value_or(makeURLError(NSURLErrorTimedOut, url_)), true);
    }
    std::shared_ptr<DispatchQueue> queue;
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      queue = session_->delegateQueue();
    }
    std::weak_ptr<StreamDownload> weak = weak_from_this();
    queue->after(policy_.giveUpAfterSilentSeconds - silent, [weak] {
      if (auto self = weak.lock()) self->lookAtSilence();
    });
  }

  void askOrGiveUp() {
    if (clock_->monotonic() - lastArrival_ >= policy_.giveUpAfterSilentSeconds) return stop(lastReason_, true);
    ask();
  }

  // Ends the transfer for good. `finish` hands `error` (or a whole download, without one) to the
  // bytes; without it the bytes are left as they are (the asset is gone, or the process ends), and a
  // cancellation's error finishes them anyway.
  void stop(const std::optional<Error>& error, bool finish) {
    std::shared_ptr<URLSession> session;
    {
      MutexLock lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
      session = std::exchange(session_, nullptr);
      task_.reset();
    }
    removeTerminationCancellation(termination_);
    if (finish || error) {
      if (auto bytes = bytes_.lock()) bytes->finish(error);
    }
    if (session) session->invalidateAndCancel();
  }

  const URL url_;
  const std::weak_ptr<ByteSource> bytes_;
  const URLAssetStreamingPolicy policy_;
  const std::shared_ptr<Clock> clock_;
  std::uint64_t termination_ = 0;  // set before the first request

  Mutex mutex_;
  std::shared_ptr<URLSession> session_ PL_GUARDED_BY(mutex_);
  std::shared_ptr<URLSessionTask> task_ PL_GUARDED_BY(mutex_);  // the request under way
  bool stopped_ PL_GUARDED_BY(mutex_) = false;

  // The session's delegate queue only (and start, before any request).
  double lastArrival_;                // when the last new byte came
  bool answered_;                     // a request was answered with the chapter: breaks are taken up
  double retryDelay_ = 0;             // before the next request after a break; 0: at once
  std::uint64_t skip_ = 0;            // bytes of the answer under way that are held already
  std::uint64_t skipFrom_ = 0;        // the file's offset of the next of them
  std::optional<Error> passingReason_;  // a busy server's answer, the reason its request ends
  std::optional<Error> lastReason_;     // why the bytes are asked again, told when the wait gives up
  std::optional<double> retryAfter_;    // the wait a busy answer's Retry-After asked for (bounded)
  int wrongAnswers_ = 0;                // wrong answers since the last new byte
  bool askWhole_ = false;               // the next request asks for the whole, without a range
  bool declaredRead_ = false;           // the file's first bytes were read for a declared length
  std::optional<std::int64_t> declared_;  // the whole's length the file's own header declares
};

class DownloadDelegate final : public URLSessionDelegate {
 public:
  explicit DownloadDelegate(std::weak_ptr<StreamDownload> download) : download_(std::move(download)) {}

  void didReceiveResponse(const SessionPtr&, const DataTaskPtr&, const HTTPURLResponse& response,
                          std::function<void(URLSessionResponseDisposition)> completionHandler) override {
    if (auto download = download_.lock()) return download->onResponse(response, completionHandler);
    completionHandler(URLSessionResponseDisposition::Cancel);
  }

  void didReceiveData(const SessionPtr&, const DataTaskPtr& task, const Data& data) override {
    if (auto download = download_.lock()) return download->onData(task, data);
    task->cancel();
  }

  void didCompleteWithError(const SessionPtr&, const TaskPtr& task, const std::optional<Error>& error) override {
    if (auto download = download_.lock()) download->onComplete(task, error);
  }

 private:
  std::weak_ptr<StreamDownload> download_;
};

}  // namespace

std::function<void()> startDownload(const URL& url, std::shared_ptr<ByteSource> bytes) {
  auto download = std::make_shared<StreamDownload>(url, bytes);
  download->start(std::make_shared<DownloadDelegate>(download));
  return [download] { download->cancel(); };
}

}  // namespace platform::media
