/*
 * Uploads content over HTTP in a resumable session: a start request obtains an upload address,
 * then the content goes there in chunks, one after another. generateChunkSubdata produces a
 * chunk's bytes, beginChunkFetcher sends them, and chunkFetcherFinished moves on, asks the server
 * how much it holds, or ends through invokeFinalCallback. An upload created with an address skips
 * the start request and begins with that offset query. State is shared under mutex_, which is
 * released before calling methods that lock it themselves. File uploads can use background
 * sessions, whose metadata lets an upload be rebuilt around a restored chunk.
 */
#include "net/fetcher/session_upload_fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <random>
#include <thread>

#include "net/fetcher/user_agent.h"
#include "platform/dispatch/run_loop.h"
#include "platform/notifications/notification_center.h"
#include "platform/system/container.h"

namespace fetcher {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::URL;
using platform::URLRequest;
using platform::Value;

namespace {

// Of the header names here, status, address, received size and granularity are read from the
// server's answers, and the rest are written to requests. The command header is also read back
// from a finished fetcher's own request, to tell a query from a chunk.
constexpr std::string_view kProtocolHeader = "X-Goog-Upload-Protocol";
constexpr std::string_view kCommandHeader = "X-Goog-Upload-Command";
constexpr std::string_view kContentTypeHeader = "X-Goog-Upload-Content-Type";
constexpr std::string_view kContentLengthHeader = "X-Goog-Upload-Content-Length";
constexpr std::string_view kOffsetHeader = "X-Goog-Upload-Offset";
constexpr std::string_view kURLHeader = "X-Goog-Upload-URL";
constexpr std::string_view kStatusHeader = "X-Goog-Upload-Status";
constexpr std::string_view kSizeReceivedHeader = "X-Goog-Upload-Size-Received";
constexpr std::string_view kGranularityHeader = "X-Goog-Upload-Chunk-Granularity";
constexpr std::string_view kPlainContentLength = "Content-Length";
constexpr std::string_view kUserAgentHeader = "User-Agent";
constexpr std::string_view kResumable = "resumable";
constexpr std::string_view kCommandStart = "start";
constexpr std::string_view kCommandUpload = "upload";
// Carries the last bytes and closes the upload in one request; kCommandFinalize is for the case
// where no bytes remain.
constexpr std::string_view kCommandUploadFinalize = "upload, finalize";
constexpr std::string_view kCommandFinalize = "finalize";
constexpr std::string_view kCommandQuery = "query";
constexpr std::string_view kCommandCancel = "cancel";
constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusFinal = "final";
constexpr std::string_view kStatusCancelled = "cancelled";
// setupRequestHeaders looks for this exact text before appending it, so repeated calls add it
// once.
constexpr std::string_view kUploaderTag = "(HFSUF/1)";
constexpr std::string_view kPUT = "PUT";
constexpr std::string_view kPOST = "POST";
constexpr std::string_view kGET = "GET";
constexpr std::string_view kHTTPS = "https";
constexpr std::string_view kHTTP = "http";
constexpr std::string_view kDescriptionKey = "description";
// The %lld placeholders need long long arguments, which is why callers cast their std::int64_t
// values before formatting.
constexpr std::string_view kRangeInvalid = "Range invalid for upload data.  offset: %lld\tlength: %lld\tdataLength: %lld";
constexpr std::string_view kRangeInvalidFile =
    "Range invalid for upload data.  offset: %lld\tlength: %lld\tdataLength: %lld\texpected UploadLength: %lld";
constexpr std::string_view kChunkDataNil = "chunkData is nil";
constexpr std::string_view kProviderMismatch = "provider answered %lld bytes for a chunk of %lld";
constexpr std::string_view kNoProgress = "the server holds no more after repeated offset queries";
constexpr std::string_view kTemporaryChunkPrefix = "HFUpload_temp_";
// Slack that keeps a tiny last chunk from travelling by itself: a remainder shorter than the chunk
// size plus this many bytes goes out whole.
constexpr std::int64_t kTailBytes = 2500;
// Limit on successive queries that report the same offset. Reaching it ends the upload instead of
// sending the same bytes again and again.
constexpr int kMaxQueriesWithoutProgress = 3;
constexpr double kWaitStepSeconds = 0.001;

// The arguments reach snprintf unchecked, so their types must match the format. Text beyond 511
// characters is cut off. The format is copied into a std::string because a string_view need not
// end in a null character.
template <class... Args>
std::string formatText(std::string_view format, Args... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, std::string(format).c_str(), args...);
  return buffer;
}

Error chunkUnavailable(const std::string& description) {
  Dictionary info;
  info.set(kDescriptionKey, Value(description));
  return Error(kHFSessionFetcherErrorDomain, kHFSessionFetcherErrorChunkUnavailable, std::move(info));
}

// Absent, non-numeric or out-of-range text gives the fallback. Parsing stops at the first
// character that is not a digit, so "12abc" gives 12, while a leading space or plus sign gives the
// fallback.
std::int64_t parseInteger(const std::optional<std::string>& text, std::int64_t fallback) {
  if (!text) return fallback;
  std::int64_t value = fallback;
  const auto result = std::from_chars(text->data(), text->data() + text->size(), value);
  return result.ec == std::errc() ? value : fallback;
}

// Decides whether the authorizer may be attached to a chunk. A missing URL matches nothing, not
// even another missing URL, so credentials are withheld when either address is unknown.
bool sameOrigin(const std::optional<URL>& a, const std::optional<URL>& b) {
  if (!a || !b) return false;
  return platform::equalsIgnoringCase(a->scheme(), b->scheme()) && platform::equalsIgnoringCase(a->host(), b->host()) &&
         a->port() == b->port();
}

// Joins two 64-bit random numbers into 32 hexadecimal digits. The lock is needed because the
// shared generator changes its state on each draw and is not thread-safe by itself.
std::string newUUID() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  return formatText("%016llX%016llX", static_cast<unsigned long long>(generator()), static_cast<unsigned long long>(generator()));
}

// A chunk's bytes in a new owner-only file of the container's temporary folder; nothing on failure.
std::optional<std::string> writeTemporaryChunk(const Data& data) {
  const std::filesystem::path path =
      std::filesystem::path(platform::Container::temporaryDirectory()) / (std::string(kTemporaryChunkPrefix) + newUUID());
  // O_EXCL makes the call fail if the name already exists, so a file belonging to another chunk is
  // not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  // write may accept fewer bytes than asked, so the loop continues from where it stopped. An error
  // leaves written short, and the partial file is then removed rather than handed on as a chunk.
  while (written < data.size()) {
    const auto n = ::write(fd, data.data() + written, data.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (written != data.size()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return path.string();
}

// What a chunk, query or cancel fetcher keeps of its upload: a reference that does not hold it.
class UploadParentReference final : public platform::Object {
 public:
  explicit UploadParentReference(std::weak_ptr<HFSessionUploadFetcher> parent) : parent(std::move(parent)) {}
  std::string description() const override { return "<upload fetcher>"; }
  // Weak because the upload owns its chunk fetcher and the fetcher's properties own this object; a
  // strong pointer here would close a cycle and keep both alive.
  const std::weak_ptr<HFSessionUploadFetcher> parent;
};

}  // namespace

// ---- file handle ----

std::shared_ptr<HFUploadFileHandle> HFUploadFileHandle::fileHandleForReadingAtPath(const std::string& path) {
  // The returned object owns the descriptor and closes it in its destructor. A path that cannot be
  // opened gives null, which generateChunkSubdata turns into an error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<HFUploadFileHandle>(new HFUploadFileHandle(fd));
}

HFUploadFileHandle::~HFUploadFileHandle() { ::close(fd_); }

// A failed fstat yields 0, which callers cannot tell from an empty file.
std::int64_t HFUploadFileHandle::endOfFileOffset() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

// Uses pread, which leaves the descriptor's file position alone, so reads at different offsets do
// not disturb one another. Reaching the end of the file is not an error: asking for 100 bytes at
// offset 950 of a 1000-byte file returns 50. A negative length is treated as 0, and a read error
// gives nothing.
std::optional<Data> HFUploadFileHandle::readDataAtOffset(std::int64_t offset, std::int64_t length) const {
  Data data(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  std::size_t read = 0;
  while (read < data.size()) {
    const auto n = ::pread(fd_, data.data() + read, data.size() - read, static_cast<off_t>(offset) + static_cast<off_t>(read));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    read += static_cast<std::size_t>(n);
  }
  data.resize(read);
  return data;
}

// Finds the upload behind a chunk, query or cancel fetcher. Null means that the fetcher carries no
// parent reference or that the upload has already been destroyed.
std::shared_ptr<HFSessionUploadFetcher> parentUploadFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher) {
  if (!fetcher) return nullptr;
  const auto reference = fetcher->propertyForKey(std::string(kHFSessionFetcherUploadFetcherChunkParentKey))
                             .objectAs<UploadParentReference>();
  return reference ? reference->parent.lock() : nullptr;
}

// ---- creation ----

HFSessionUploadFetcher::HFSessionUploadFetcher(std::shared_ptr<HFSessionFetcher> fetcher) : fetcher_(std::move(fetcher)) {}

std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherWithRequest(
    const std::optional<URLRequest>& request, const std::shared_ptr<HFSessionFetcherService>& service) {
  auto fetcher = service && request ? service->fetcherWithRequest(*request) : HFSessionFetcher::fetcherWithRequest(request);
  auto upload = std::shared_ptr<HFSessionUploadFetcher>(new HFSessionUploadFetcher(std::move(fetcher)));
  // Must follow the construction of the shared_ptr: registering in the background list uses
  // weak_from_this, which is empty until a shared_ptr owns the object.
  upload->setUseBackgroundSession(true);
  return upload;
}

std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherWithRequest(
    const URLRequest& request, const std::string& uploadMIMEType, std::int64_t chunkSize,
    const std::shared_ptr<HFSessionFetcherService>& fetcherService) {
  auto upload = uploadFetcherWithRequest(std::optional(request), fetcherService);
  // Passing no location marks this as a fresh upload, so beginning it sends the start request.
  upload->setLocationURL(std::nullopt, uploadMIMEType, chunkSize, request.allowsCellularAccess());
  return upload;
}

std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherWithLocation(
    const std::optional<URL>& uploadLocationURL, const std::string& uploadMIMEType, std::int64_t chunkSize,
    const std::shared_ptr<HFSessionFetcherService>& fetcherService) {
  return uploadFetcherWithLocation(uploadLocationURL, uploadMIMEType, chunkSize, true, fetcherService);
}

std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherWithLocation(
    const std::optional<URL>& uploadLocationURL, const std::string& uploadMIMEType, std::int64_t chunkSize,
    bool allowsCellularAccess, const std::shared_ptr<HFSessionFetcherService>& fetcherService) {
  auto upload = uploadFetcherWithRequest(std::optional<URLRequest>(), fetcherService);
  upload->setLocationURL(uploadLocationURL, uploadMIMEType, chunkSize, allowsCellularAccess);
  return upload;
}

// Resets the length to unknown, so the content or its length has to be set after this call.
// Whether a location is given decides isRestartedUpload_, and with it whether
// beginFetchWithCompletionHandler sends a start request or an offset query.
void HFSessionUploadFetcher::setLocationURL(const std::optional<URL>& location, const std::string& type,
                                            std::int64_t chunkSize, bool allowsCellularAccess) {
  std::lock_guard lock(mutex_);
  allowsCellularAccess_ = allowsCellularAccess;
  uploadLocationURL_ = location;
  uploadMIMEType_ = type;
  chunkSize_ = chunkSize;
  uploadFileLength_ = kHFSessionUploadFetcherUnknownFileSize;
  recentChunkStatusCode_ = -1;
  isRestartedUpload_ = location.has_value();
}

// A missing header and an unrecognized value both give Unknown, which callers treat as neither
// finished nor cancelled. The comparison is case-sensitive.
HFUploadStatus HFSessionUploadFetcher::uploadStatusFromResponseHeaders(const std::optional<platform::HTTPHeaders>& headers) {
  const auto status = headers ? headers->value(kStatusHeader) : std::nullopt;
  if (!status) return HFUploadStatus::Unknown;
  if (*status == kStatusActive) return HFUploadStatus::Active;
  if (*status == kStatusFinal) return HFUploadStatus::Final;
  if (*status == kStatusCancelled) return HFUploadStatus::Cancelled;
  return HFUploadStatus::Unknown;
}

// ---- content ----

void HFSessionUploadFetcher::setUploadData(std::optional<Data> data) {
  {
    std::lock_guard lock(mutex_);
    if (uploadData_ == data) return;
    uploadData_ = std::move(data);
  }
  // Called after the lock is released, because setupRequestHeaders reads the length and MIME type
  // through methods that lock mutex_ themselves.
  setupRequestHeaders();
}
std::optional<Data> HFSessionUploadFetcher::uploadData() const {
  std::lock_guard lock(mutex_);
  return uploadData_;
}
void HFSessionUploadFetcher::setUploadFileHandle(std::shared_ptr<HFUploadFileHandle> handle) {
  {
    std::lock_guard lock(mutex_);
    if (uploadFileHandle_ == handle) return;
    uploadFileHandle_ = std::move(handle);
  }
  setupRequestHeaders();
}
void HFSessionUploadFetcher::setUploadFileURL(std::optional<URL> url) {
  {
    std::lock_guard lock(mutex_);
    if (uploadFileURL_ == url) return;
    uploadFileURL_ = std::move(url);
  }
  setupRequestHeaders();
}
std::optional<URL> HFSessionUploadFetcher::uploadFileURL() const {
  std::lock_guard lock(mutex_);
  return uploadFileURL_;
}
// The provider is asked for bytes chunk by chunk. fullLength may be the unknown-size constant; the
// provider can then report the real length along with a chunk, and setUploadFileLength records it.
void HFSessionUploadFetcher::setUploadDataLength(std::int64_t fullLength, UploadDataProvider provider) {
  {
    std::lock_guard lock(mutex_);
    uploadDataProvider_ = std::move(provider);
    uploadFileLength_ = fullLength;
  }
  setupRequestHeaders();
}
// Fills in a length that is still unknown and ignores later values, so the total announced to the
// server does not change partway through an upload.
void HFSessionUploadFetcher::setUploadFileLength(std::int64_t length) {
  std::lock_guard lock(mutex_);
  if (uploadFileLength_ == kHFSessionUploadFetcherUnknownFileSize && length != kHFSessionUploadFetcherUnknownFileSize) {
    uploadFileLength_ = length;
  }
}
std::int64_t HFSessionUploadFetcher::uploadFileLength() const {
  std::lock_guard lock(mutex_);
  return uploadFileLength_;
}
void HFSessionUploadFetcher::setUploadMIMEType(std::string type) {
  std::lock_guard lock(mutex_);
  uploadMIMEType_ = std::move(type);
}
std::string HFSessionUploadFetcher::uploadMIMEType() const {
  std::lock_guard lock(mutex_);
  return uploadMIMEType_;
}
std::int64_t HFSessionUploadFetcher::chunkSize() const {
  std::lock_guard lock(mutex_);
  return chunkSize_;
}

// In-memory data is measured on each call and leaves uploadFileLength_ untouched. A handle or file
// is measured once and the result is kept, so later chunks work with the same total even if the
// file grows meanwhile. A provider that has not reported its length leaves the size unknown, even
// when a file URL is also set.
std::int64_t HFSessionUploadFetcher::fullUploadLength() {
  std::lock_guard lock(mutex_);
  if (uploadData_) return static_cast<std::int64_t>(uploadData_->size());
  if (uploadFileLength_ != kHFSessionUploadFetcherUnknownFileSize) return uploadFileLength_;
  if (uploadFileHandle_) {
    uploadFileLength_ = uploadFileHandle_->endOfFileOffset();
    return uploadFileLength_;
  }
  if (!uploadDataProvider_ && uploadFileURL_) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(uploadFileURL_->path(), ec);
    uploadFileLength_ = ec ? 0 : static_cast<std::int64_t>(size);
    return uploadFileLength_;
  }
  return kHFSessionUploadFetcherUnknownFileSize;
}

// True when the bytes come from uploadFileURL_, with no provider or data taking precedence. This
// decides whether a chunk may use a background session and whether its body is passed as a file.
bool HFSessionUploadFetcher::isFileURLSource() const {
  std::lock_guard lock(mutex_);
  return !uploadDataProvider_ && !uploadData_ && uploadFileURL_.has_value();
}

// Turns the caller's request into the session's start request. It runs again whenever the content
// changes and once more when fetching begins, so each step must tolerate repetition. Without a
// request, as can be the case for an upload created from a location, there is nothing to prepare.
void HFSessionUploadFetcher::setupRequestHeaders() {
  auto request = fetcher_->request();
  if (!request) return;
  const std::int64_t full = fullUploadLength();
  request->setValue(std::string(kResumable), kProtocolHeader);
  request->setValue(std::string(kCommandStart), kCommandHeader);
  request->setValue(uploadMIMEType(), kContentTypeHeader);
  request->setValue(std::to_string(full), kContentLengthHeader);
  const std::string method = request->HTTPMethod();
  // The start request announces content and may carry a body, so an empty method or GET becomes
  // POST; a different method chosen by the caller is kept.
  if (method.empty() || platform::equalsIgnoringCase(method, kGET)) request->setHTTPMethod(std::string(kPOST));
  std::string userAgent = request->valueForHTTPHeaderField(kUserAgentHeader).value_or("");
  if (userAgent.empty()) userAgent = HFDefaultUserAgent(nullptr);
  if (userAgent.find(kUploaderTag) == std::string::npos) {
    userAgent += ' ';
    userAgent += kUploaderTag;
  }
  request->setValue(userAgent, kUserAgentHeader);
  fetcher_->updateMutableRequest(request);
}

// ---- settings ----

void HFSessionUploadFetcher::setRetryEnabled(bool enabled) {
  // Retry settings are both forwarded and stored: the start fetcher uses them directly, while
  // chunk fetchers do not exist yet and take the stored copies in uploadFetcherWithProperties.
  fetcher_->setRetryEnabled(enabled);
  std::lock_guard lock(mutex_);
  retryEnabled_ = enabled;
}
void HFSessionUploadFetcher::setMaxRetryInterval(double seconds) {
  fetcher_->setMaxRetryInterval(seconds);
  std::lock_guard lock(mutex_);
  maxRetryInterval_ = seconds;
}
void HFSessionUploadFetcher::setRetryBlock(HFSessionFetcher::RetryBlock block) {
  fetcher_->setRetryBlock(block);
  std::lock_guard lock(mutex_);
  retryBlock_ = std::move(block);
}
void HFSessionUploadFetcher::setSendProgressBlock(HFSessionFetcher::SendProgressBlock block) {
  // Not forwarded to fetcher_, because beginFetchWithCompletionHandler installs its own block
  // there to add the full content length to the expected total.
  std::lock_guard lock(mutex_);
  sendProgressBlock_ = std::move(block);
}
void HFSessionUploadFetcher::setCancellationHandler(CancellationHandler handler) {
  std::lock_guard lock(mutex_);
  cancellationHandler_ = std::move(handler);
}
HFSessionUploadFetcher::CancellationHandler HFSessionUploadFetcher::cancellationHandler() const {
  std::lock_guard lock(mutex_);
  return cancellationHandler_;
}

// ---- beginning ----

void HFSessionUploadFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
  auto self = shared_from_this();
  bool restarted = false;
  bool paused = false;
  {
    std::lock_guard lock(mutex_);
    // A negative body length counts as 0, since the value is later added to progress totals.
    initialBodyLength_ = fetcher_->bodyLength() < 0 ? 0 : fetcher_->bodyLength();
    delegateCallbackQueue_ = fetcher_->callbackQueue();
    delegateCompletionHandler_ = std::move(handler);
    authorizer_ = fetcher_->authorizer();
    startURL_ = fetcher_->request() ? fetcher_->request()->URL() : std::nullopt;
    // Clears an earlier stop; otherwise uploadNextChunkWithOffset and invokeFinalCallback would go
    // on suppressing chunks and the completion handler.
    userStopped_ = false;
    restarted = isRestartedUpload_;
    paused = isPaused_;
  }
  if (restarted) {
    // The server may already hold part of the content, so it is asked for the offset first. While
    // paused nothing is sent, and resumeFetching issues the same query later.
    if (!paused) sendQueryForUploadOffset(fetcher_->properties());
    return;
  }
  // Repeated here because setUploadMIMEType and setUploadFileLength do not refresh the headers
  // themselves.
  setupRequestHeaders();
  {
    std::lock_guard lock(mutex_);
    fetcherInFlight_ = fetcher_;
  }
  // Progress of the start request: (sent, total sent, full length + the start body).
  std::weak_ptr<HFSessionUploadFetcher> weak = self;
  // The block is stored in fetcher_, which the upload owns, so it holds the upload weakly to avoid
  // a cycle. With 5000 bytes of content and a start body of 100, the expected total is 5100.
  fetcher_->setSendProgressBlock([weak](std::int64_t sent, std::int64_t total, std::int64_t expected) {
    auto upload = weak.lock();
    if (!upload) return;
    HFSessionFetcher::SendProgressBlock block;
    {
      std::lock_guard lock(upload->mutex_);
      block = upload->sendProgressBlock_;
    }
    if (block) block(sent, total, upload->fullUploadLength() + expected);
  });
  const bool hadTestBlock = fetcher_->testBlock() != nullptr;
  // Capturing self strongly keeps the upload alive until the start request answers, even if the
  // caller drops its own reference.
  fetcher_->beginFetchWithCompletionHandler([self, hadTestBlock](std::optional<Data> data, std::optional<Error> error) {
    self->startRequestFinished(std::move(data), std::move(error), hadTestBlock);
  });
}

void HFSessionUploadFetcher::startRequestFinished(std::optional<Data> data, std::optional<Error> error, bool hadTestBlock) {
  {
    std::lock_guard lock(mutex_);
    if (fetcherInFlight_ == fetcher_) fetcherInFlight_.reset();
    startResponseHeaders_ = fetcher_->responseHeaders();
  }
  if (hadTestBlock) {
    // A substituted start answer: the content is produced once, as a transfer would read it.
    auto self = shared_from_this();
    {
      std::lock_guard lock(mutex_);
      subdataGenerating_ = true;
    }
    // The bytes produced here are discarded; the final callback receives the substituted answer.
    // subdataGenerating_ stays set until the source responds, so waitForCompletionWithTimeout does
    // not return early.
    generateChunkSubdata(0, fullUploadLength(), [self, data, error](std::optional<Data>, std::int64_t, std::optional<Error>) {
      {
        std::lock_guard lock(self->mutex_);
        self->subdataGenerating_ = false;
      }
      self->invokeFinalCallback(data, error, true);
    });
    return;
  }
  if (error) {
    invokeFinalCallback(std::nullopt, error, true);
    return;
  }
  beginChunkFetches(data);
}

Error HFSessionUploadFetcher::prematureFailureError(const std::optional<Data>& data) const {
  Dictionary info;
  if (data && !data->empty()) info.set(kHFSessionFetcherStatusDataKey, Value(*data));
  return Error(kHFSessionFetcherStatusDomain, kHFSessionFetcherStatusCodePrematureFailure, std::move(info));
}

// Turns the start answer into an upload address and sends the first chunk. An answer that already
// reports the session as final or cancelled, or has no usable address, ends the upload before
// content is sent.
void HFSessionUploadFetcher::beginChunkFetches(const std::optional<Data>& startData) {
  std::optional<platform::HTTPHeaders> headers;
  {
    std::lock_guard lock(mutex_);
    headers = startResponseHeaders_;
  }
  const auto status = uploadStatusFromResponseHeaders(headers);
  const auto locationText = headers ? headers->value(kURLHeader) : std::nullopt;
  std::optional<URL> location = locationText ? URL::URLWithString(*locationText) : std::nullopt;
  // The server names where the content goes: only an absolute https address (http only where plain
  // http is allowed at all), so an answer cannot send the content somewhere unexpected.
  if (location) {
    const bool https = platform::equalsIgnoringCase(location->scheme(), kHTTPS);
    const bool http = platform::equalsIgnoringCase(location->scheme(), kHTTP) &&
                      platform::URLSessionConfiguration::ephemeralSessionConfiguration().allowsInsecureHTTP();
    if ((!https && !http) || location->host().empty()) location.reset();
  }
  if (status == HFUploadStatus::Final || status == HFUploadStatus::Cancelled || !location) {
    invokeFinalCallback(std::nullopt, prematureFailureError(startData), true);
    return;
  }
  bool paused = false;
  {
    std::lock_guard lock(mutex_);
    // headers can be dereferenced here because a location could not have been obtained without it.
    // A granularity of 0 means that chunk sizes need no rounding.
    uploadGranularity_ = parseInteger(headers->value(kGranularityHeader), 0);
    uploadLocationURL_ = location;
    // From here on chunk progress counts the start body as already sent.
    initialBodySent_ = initialBodyLength_;
    paused = isPaused_;
  }
  auto self = shared_from_this();
  auto post = [self] {
    platform::NotificationCenter::defaultCenter().post(std::string(kHFSessionFetcherUploadLocationObtainedNotification),
                                                       std::static_pointer_cast<void>(self));
  };
  // Observers are called on the main thread. When already there they run before the first chunk is
  // prepared; from another thread the notification is queued and may arrive later.
  if (platform::isMainThread()) {
    post();
  } else {
    platform::DispatchQueue::main()->async(post);
  }
  // A pause during the start request does not stop that request. The address is still recorded
  // above, and resumeFetching continues from it with an offset query.
  if (!paused) uploadNextChunkWithOffset(0, fetcher_->properties());
}

// ---- chunks ----

std::shared_ptr<HFSessionFetcher> HFSessionUploadFetcher::uploadFetcherWithProperties(
    const std::optional<Dictionary>& properties, bool isQueryFetch) {
  // Builds the fetcher for a chunk, an offset query or a cancel; the last two pass isQueryFetch as
  // true. Settings are copied under the lock first, and the fetcher is then configured without
  // holding it, since isFileURLSource and similar methods lock mutex_ again. The caller still has
  // to set the command and the body.
  std::optional<URL> location;
  bool cellular = true;
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer;
  std::optional<URL> startURL;
  bool retry = false;
  double maxRetry = 0;
  HFSessionFetcher::RetryBlock uploadRetryBlock;
  {
    std::lock_guard lock(mutex_);
    location = uploadLocationURL_;
    cellular = allowsCellularAccess_;
    authorizer = authorizer_;
    startURL = startURL_;
    retry = retryEnabled_;
    maxRetry = maxRetryInterval_;
    uploadRetryBlock = retryBlock_;
  }
  URLRequest request(location);
  request.setHTTPMethod(std::string(kPUT));
  request.setValue(std::string(kResumable), kProtocolHeader);
  // Cellular access, timeout and user agent follow the start request when there is one. An upload
  // created from a location may have none, and then the cellular setting remembered at creation
  // applies.
  if (const auto start = fetcher_->request()) {
    request.setAllowsCellularAccess(start->allowsCellularAccess());
    request.setTimeoutInterval(start->timeoutInterval());
    if (auto agent = start->valueForHTTPHeaderField(kUserAgentHeader); agent && !agent->empty()) {
      request.setValue(*agent, kUserAgentHeader);
    }
  } else {
    request.setAllowsCellularAccess(cellular);
  }
  auto chunk = HFSessionFetcher::fetcherWithRequest(request);
  chunk->setCallbackQueue(fetcher_->callbackQueue() ? fetcher_->callbackQueue() : platform::DispatchQueue::main());
  chunk->setSessionUserInfo(fetcher_->sessionUserInfo());
  chunk->setAllowedInsecureSchemes(fetcher_->allowedInsecureSchemes());
  chunk->setAllowLocalhostRequest(fetcher_->allowLocalhostRequest());
  chunk->setAllowInvalidServerCertificates(fetcher_->allowInvalidServerCertificates());
  chunk->setSkipBackgroundTask(fetcher_->skipBackgroundTask());
  chunk->setUseUploadTask(!isQueryFetch);
  // Background transfer is limited to file sources, whose body can be passed as a file and whose
  // URL can be stored in the session metadata for rebuilding the upload.
  if (!isQueryFetch && isFileURLSource() && useBackgroundSession()) {
    chunk->setUseBackgroundSession(true);
    (void)chunk->createSessionIdentifierWithMetadata(uploadSessionIdentifierMetadata());
  }
  // The start request's credentials go only where the start request went.
  if (authorizer && sameOrigin(location, startURL)) chunk->setAuthorizer(authorizer);
  Dictionary chunkProperties = properties.value_or(Dictionary{});
  // Set after the caller's properties are copied in, so a property of the same name cannot replace
  // the reference that parentUploadFetcher relies on.
  chunkProperties.set(kHFSessionFetcherUploadFetcherChunkParentKey,
                      Value(std::make_shared<UploadParentReference>(weak_from_this())));
  chunk->setProperties(std::move(chunkProperties));
  chunk->setRetryEnabled(retry);
  chunk->setMaxRetryInterval(maxRetry);
  if (retry) {
    std::weak_ptr<HFSessionUploadFetcher> weak = weak_from_this();
    chunk->setRetryBlock([weak, uploadRetryBlock, isQueryFetch](bool suggested, const std::optional<Error>& error,
                                                               std::function<void(bool)> answer) {
      auto decide = [weak, isQueryFetch, answer](bool shouldRetry) {
        if (auto upload = weak.lock(); upload && shouldRetry) {
          std::lock_guard lock(upload->mutex_);
          // Read by chunkFetcherFinished once the failure arrives there. A query does not set it,
          // so a failed query ends the upload instead of starting another query.
          if (!isQueryFetch) upload->shouldInitiateOffsetQuery_ = true;
          // How much of the failed chunk reached the server is unknown. The real offset comes from
          // the query's answer and is stored again by beginChunkFetcher.
          upload->currentOffset_ = 0;
        }
        // The chunk itself never retries: its failure becomes an offset query.
        answer(false);
      };
      if (uploadRetryBlock) {
        uploadRetryBlock(suggested, error, decide);
      } else {
        decide(suggested);
      }
    });
  }
  return chunk;
}

// Chooses a chunk's length, writes the matching command, length and offset headers, and returns
// the length so that the body can be checked against it. It may run twice for one chunk:
// uploadNextChunkWithOffset repeats it when a provider reveals the total length along with the
// bytes.
std::int64_t HFSessionUploadFetcher::updateChunkFetcher(const std::shared_ptr<HFSessionFetcher>& chunk, std::int64_t offset) {
  std::int64_t chunkSize = 0;
  std::int64_t granularity = 0;
  std::int64_t knownFileLength = kHFSessionUploadFetcherUnknownFileSize;
  {
    std::lock_guard lock(mutex_);
    chunkSize = chunkSize_;
    granularity = uploadGranularity_;
  }
  // Has to come before uploadFileLength_ is read, because this call may measure the file and store
  // the result there.
  const std::int64_t full = fullUploadLength();
  {
    std::lock_guard lock(mutex_);
    knownFileLength = uploadFileLength_;
  }
  // False only for a file sent whole from offset 0, where the transfer reads the file itself. In
  // the other cases the chunk passes through memory, so its size is capped.
  const bool readsIntoMemory = !isFileURLSource() || offset != 0 || full < 0 || chunkSize < full;
  if (chunkSize > kHFSessionUploadFetcherMaximumDemandBufferSize && readsIntoMemory) {
    chunkSize = kHFSessionUploadFetcherMaximumDemandBufferSize;
  }
  std::int64_t headerOffset = offset;
  if (granularity >= 1) {
    // Rounds down to a multiple of the granularity, but not below one unit: with a granularity of
    // 256, a chunk size of 1000 becomes 768 and a size of 100 becomes 256. The memory cap comes
    // first, so it cannot undo the rounding.
    chunkSize = chunkSize < granularity ? granularity : chunkSize - chunkSize % granularity;
    headerOffset = offset - offset % granularity;
  }
  const std::int64_t remaining = full - offset;
  std::int64_t length = 0;
  std::string_view command;
  // With a chunk size of 1000, a remainder of 3500 sends 1000 bytes and leaves at least 2500 for
  // later, while a remainder of 3499 goes out whole and finalizes. A negative full length means
  // that the end is not known, so a plain upload command is sent.
  if (full < 0 || remaining >= chunkSize + kTailBytes) {
    length = chunkSize;
    command = kCommandUpload;
  } else {
    length = remaining;
    // When nothing remains, a request without content is still needed to close the session.
    command = remaining > 0 ? kCommandUploadFinalize : kCommandFinalize;
  }
  chunk->updateRequestValue(std::string(command), std::string(kCommandHeader));
  chunk->updateRequestValue(std::to_string(length), std::string(kPlainContentLength));
  chunk->updateRequestValue(std::to_string(headerOffset), std::string(kOffsetHeader));
  // In-memory data does not set uploadFileLength_, so such chunks go without the total-length
  // header.
  if (knownFileLength != kHFSessionUploadFetcherUnknownFileSize) {
    chunk->updateRequestValue(std::to_string(full), std::string(kContentLengthHeader));
  }
  return length;
}

// Produces the bytes of one range from the first source present: provider, then data, then file or
// handle. The response may run before this method returns, on a global queue for files, or
// wherever the provider calls it, so callers must not hold mutex_ or assume a thread.
void HFSessionUploadFetcher::generateChunkSubdata(std::int64_t offset, std::int64_t length, ProviderResponse response) {
  UploadDataProvider provider;
  std::optional<Data> data;
  std::optional<URL> fileURL;
  std::shared_ptr<HFUploadFileHandle> handle;
  {
    std::lock_guard lock(mutex_);
    provider = uploadDataProvider_;
    data = uploadData_;
    fileURL = uploadFileURL_;
    handle = uploadFileHandle_;
  }
  if (provider) {
    provider(offset, length, std::move(response));
    return;
  }
  if (data) {
    const auto size = static_cast<std::int64_t>(data->size());
    // A request for the complete data is passed on as it is, without cutting out a range.
    if (offset == 0 && length == size) {
      response(data, kHFSessionUploadFetcherUnknownFileSize, std::nullopt);
    } else if (offset < 0 || length < 0 || offset + length > size) {
      response(std::nullopt, kHFSessionUploadFetcherUnknownFileSize,
               chunkUnavailable(formatText(kRangeInvalid, static_cast<long long>(offset), static_cast<long long>(length),
                                           static_cast<long long>(size))));
    } else {
      response(Data(data->begin() + offset, data->begin() + offset + length), kHFSessionUploadFetcherUnknownFileSize,
               std::nullopt);
    }
    return;
  }
  if (fileURL || handle) {
    // Measured before the work is queued and used there just for the error text; the range check
    // compares with the size found when the file is read.
    const std::int64_t full = fullUploadLength();
    platform::DispatchQueue::global()->async([fileURL, handle, offset, length, full, response] {
      // Only the chunk's range is read: memory stays bounded by the chunk.
      auto source = handle;
      // A file URL wins over a handle when both are set. The file is opened anew for each chunk,
      // and its handle closes when the work ends.
      if (fileURL) source = HFUploadFileHandle::fileHandleForReadingAtPath(fileURL->path());
      if (!source) {
        Dictionary info;
        info.set(platform::NSFilePathErrorKey, Value(fileURL ? fileURL->path() : std::string()));
        response(std::nullopt, kHFSessionUploadFetcherUnknownFileSize, Error(platform::NSCocoaErrorDomain, 260, std::move(info)));
        return;
      }
      const std::int64_t available = source->endOfFileOffset();
      // Catches a file that has shrunk since it was measured. A handle is not checked here: it may
      // return fewer bytes, and the length comparison in uploadNextChunkWithOffset then rejects
      // the chunk.
      if (fileURL && (offset < 0 || offset + length > available)) {
        response(std::nullopt, kHFSessionUploadFetcherUnknownFileSize,
                 chunkUnavailable(formatText(kRangeInvalidFile, static_cast<long long>(offset), static_cast<long long>(length),
                                             static_cast<long long>(available), static_cast<long long>(full))));
        return;
      }
      auto bytes = source->readDataAtOffset(offset, length);
      if (!bytes) {
        response(std::nullopt, kHFSessionUploadFetcherUnknownFileSize, chunkUnavailable("read failed"));
        return;
      }
      response(std::move(bytes), kHFSessionUploadFetcherUnknownFileSize, std::nullopt);
    });
    return;
  }
  // With no source at all both data and error are empty, and the caller substitutes its own error
  // for the missing data.
  response(std::nullopt, kHFSessionUploadFetcherUnknownFileSize, std::nullopt);
}

// Translates one chunk's progress into progress of the whole upload. With a start body of 100,
// content of 5000 and a chunk at offset 2000 that has sent 300 bytes, the caller sees 2400 of
// 5100.
void HFSessionUploadFetcher::attachSendProgress(const std::shared_ptr<HFSessionFetcher>& chunk) {
  std::weak_ptr<HFSessionUploadFetcher> weak = weak_from_this();
  chunk->setSendProgressBlock([weak](std::int64_t sent, std::int64_t totalSent, std::int64_t) {
    auto upload = weak.lock();
    if (!upload) return;
    HFSessionFetcher::SendProgressBlock block;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::int64_t initial = 0;
    std::int64_t offset = 0;
    {
      std::lock_guard lock(upload->mutex_);
      block = upload->sendProgressBlock_;
      queue = upload->delegateCallbackQueue_;
      initial = upload->initialBodySent_;
      offset = upload->currentOffset_;
    }
    // invokeFinalCallback clears both block and queue, so reports arriving after the end are
    // dropped here.
    if (!block || !queue) return;
    const std::int64_t full = upload->fullUploadLength();
    queue->async([block, sent, total = initial + totalSent + offset, expected = full + initial] { block(sent, total, expected); });
  });
}

// Prepares the chunk starting at offset and sends it once its bytes are there. The fetcher and its
// headers are made first because updateChunkFetcher decides how many bytes to request from the
// source.
void HFSessionUploadFetcher::uploadNextChunkWithOffset(std::int64_t offset, const std::optional<Dictionary>& properties) {
  {
    // Nothing more goes out once the caller stopped the upload.
    std::lock_guard lock(mutex_);
    if (userStopped_) return;
  }
  auto self = shared_from_this();
  auto chunk = uploadFetcherWithProperties(properties, false);
  attachSendProgress(chunk);
  const std::int64_t length = updateChunkFetcher(chunk, offset);
  const std::int64_t full = fullUploadLength();
  // Bypasses generateChunkSubdata, so no temporary copy is made. For example, a file of 8000 bytes
  // with a chunk size of 10000 gets a length of 8000 and takes this path.
  if (offset == 0 && full >= 0 && full <= length && isFileURLSource()) {
    chunk->setBodyFileURL(uploadFileURL());  // the whole file in one chunk, sent from the file itself
    beginChunkFetcher(chunk, offset);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // No fetcher is in flight while the bytes are being produced. This flag tells
    // waitForCompletionWithTimeout that the upload is still working.
    subdataGenerating_ = true;
  }
  generateChunkSubdata(offset, length, [self, chunk, offset, length](std::optional<Data> data, std::int64_t fullLength,
                                                                    std::optional<Error> error) {
    // Sources answer on different threads; continuing on the main queue keeps the remaining steps
    // for a chunk in one place.
    platform::DispatchQueue::main()->async([self, chunk, offset, length, data = std::move(data), fullLength, error] {
      std::int64_t chunkLength = length;
      bool fromProvider = false;
      {
        std::lock_guard lock(self->mutex_);
        self->subdataGenerating_ = false;
        fromProvider = self->uploadDataProvider_ != nullptr;
      }
      if (fromProvider && fullLength >= 1) {
        self->setUploadFileLength(fullLength);
        // The headers were written before the total was known. With a chunk size of 1000, an
        // offset of 2000 and a provider now reporting 2300, the chunk is recomputed as 300 bytes
        // and its command changes to finalize.
        if (offset + length >= fullLength) {
          chunkLength = self->updateChunkFetcher(chunk, offset);
          // The content ended exactly at the previous chunk, so an empty finalizing request is
          // sent and whatever data the provider passed is ignored.
          if (chunkLength == 0) {
            chunk->setBodyData(Data{});
            self->beginChunkFetcher(chunk, offset);
            return;
          }
        }
      }
      if (!data) {
        self->invokeFinalCallback(std::nullopt, error ? error : chunkUnavailable(std::string(kChunkDataNil)), true);
        return;
      }
      // A chunk must be exactly as long as its headers say.
      if (static_cast<std::int64_t>(data->size()) != chunkLength) {
        self->invokeFinalCallback(std::nullopt,
                                  chunkUnavailable(formatText(kProviderMismatch, static_cast<long long>(data->size()),
                                                              static_cast<long long>(chunkLength))),
                                  true);
        return;
      }
      if (self->isFileURLSource()) {
        // Writes the range to a temporary file so that the body can be passed as a file, and falls
        // back to memory if that fails. Whoever retires the chunk deletes the file:
        // destroyChunkFetcher, or beginChunkFetcher when the upload was stopped.
        if (auto path = writeTemporaryChunk(*data)) {
          chunk->setBodyFileURL(URL::fileURLWithPath(*path));
        } else {
          chunk->setBodyData(*data);
        }
      } else {
        chunk->setBodyData(*data);
      }
      self->beginChunkFetcher(chunk, offset);
    });
  });
}

// Makes the chunk current and starts it. currentOffset_ has to be set before the transfer begins,
// since progress reports and the step to the next offset both build on it.
void HFSessionUploadFetcher::beginChunkFetcher(const std::shared_ptr<HFSessionFetcher>& chunk, std::int64_t offset) {
  {
    std::lock_guard lock(mutex_);
    // The caller may have stopped the upload while bytes were being generated. The chunk is not
    // yet in chunkFetcher_, so destroyChunkFetcher would not find it and its temporary file is
    // removed here. The comparison keeps the caller's own file from being deleted.
    if (userStopped_) {
      if (const auto body = chunk->bodyFileURL(); body && !(uploadFileURL_ && *uploadFileURL_ == *body)) {
        std::error_code ec;
        std::filesystem::remove(body->path(), ec);
      }
      return;
    }
    currentOffset_ = offset;
    chunkFetcher_ = chunk;
    fetcherInFlight_ = chunk;
    lastChunkRequest_ = chunk->request();
  }
  auto self = shared_from_this();
  // Weak because the fetcher stores this handler, and holding itself through it would form a
  // cycle. The upload is captured strongly, so it lives until the chunk answers.
  std::weak_ptr<HFSessionFetcher> weakChunk = chunk;
  chunk->beginFetchWithCompletionHandler([self, weakChunk](std::optional<Data> data, std::optional<Error> error) {
    if (auto finished = weakChunk.lock()) self->chunkFetcherFinished(finished, std::move(data), std::move(error));
  });
}

// Decides what follows a finished chunk: query the offset, send the next chunk, or end the upload.
// queryFetcherFinished also passes its failures and final answers through here, so the fetcher may
// be a query, for which this code sets no length header and chunkLength is normally 0.
void HFSessionUploadFetcher::chunkFetcherFinished(const std::shared_ptr<HFSessionFetcher>& chunk, std::optional<Data> data,
                                                  std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    if (fetcherInFlight_ == chunk) fetcherInFlight_.reset();
  }
  const auto headers = chunk->responseHeaders();
  const auto status = uploadStatusFromResponseHeaders(headers);
  const auto request = chunk->request();
  const bool isQuery = request && request->valueForHTTPHeaderField(kCommandHeader) == kCommandQuery;
  const auto lengthHeader = request ? request->valueForHTTPHeaderField(kPlainContentLength) : std::nullopt;
  const std::int64_t chunkLength = parseInteger(lengthHeader, 0);
  // Without a length header it is not known how far the chunk would advance the offset, so the
  // server has to be asked, unless the session is already over.
  const bool needsQuery = !lengthHeader && status != HFUploadStatus::Final && status != HFUploadStatus::Cancelled;
  // Copied now because destroyChunkFetcher strips the chunk's properties down to the parent
  // reference.
  const auto properties = chunk->properties();

  if (error || (needsQuery && !isQuery)) {
    bool shouldQuery = false;
    {
      std::lock_guard lock(mutex_);
      shouldQuery = shouldInitiateOffsetQuery_;
    }
    // A client error while the server still calls the session active suggests a disagreement over
    // the offset, so it is worth asking. A 400 for a chunk of 1000 bytes leads to a query; a 404,
    // or the same error for an empty request, ends the upload.
    const bool clientError = error && error->domain == kHFSessionFetcherStatusDomain && error->code >= 400 &&
                             error->code <= 499 && error->code != 404 && status == HFUploadStatus::Active && chunkLength >= 1;
    if (shouldQuery || (needsQuery && !isQuery) || clientError) {
      {
        std::lock_guard lock(mutex_);
        // Cleared before the query goes out; left set, it would turn a failure of that query into
        // yet another query.
        shouldInitiateOffsetQuery_ = false;
      }
      destroyChunkFetcher();
      sendQueryForUploadOffset(properties);
      return;
    }
    // Passing false keeps uploadLocationURL_, so it can still be read after the failure. A later
    // stopFetching would then also send a cancel to that address.
    invokeFinalCallback(data, error, false);
    destroyChunkFetcher();
    return;
  }
  bool moreToSend = false;
  {
    std::lock_guard lock(mutex_);
    // In-memory data leaves uploadFileLength_ unknown, which is why uploadData_ is tested
    // separately. A known length of 0 without data means that nothing can follow.
    moreToSend = status != HFUploadStatus::Final && status != HFUploadStatus::Cancelled &&
                 (uploadData_ || uploadFileLength_ != 0) && (currentOffset_ <= uploadFileLength_ || uploadFileLength_ < 1);
  }
  if (moreToSend) {
    std::int64_t next = 0;
    {
      std::lock_guard lock(mutex_);
      currentOffset_ += chunkLength;
      next = currentOffset_;
      // An accepted chunk is progress, so the count of fruitless queries starts over.
      queriesWithoutProgress_ = 0;
      lastQueriedOffset_ = -1;
    }
    destroyChunkFetcher();
    uploadNextChunkWithOffset(next, properties);
    return;
  }
  if (status == HFUploadStatus::Cancelled) {
    invokeFinalCallback(std::nullopt, prematureFailureError(data), true);
  } else {
    {
      std::lock_guard lock(mutex_);
      downloadedData_ = data;
      recentChunkStatusCode_ = chunk->statusCode();
    }
    invokeFinalCallback(data, std::nullopt, true);
  }
  destroyChunkFetcher();
}

// Asks the server how many bytes it holds. The query goes into fetcherInFlight_ but not into
// chunkFetcher_, so destroyChunkFetcher does not stop it. If the upload is stopped meanwhile, its
// answer can lead to uploadNextChunkWithOffset, which then returns without sending.
void HFSessionUploadFetcher::sendQueryForUploadOffset(const std::optional<Dictionary>& properties) {
  auto query = uploadFetcherWithProperties(properties, true);
  query->updateRequestValue(std::string(kCommandQuery), std::string(kCommandHeader));
  query->setBodyData(Data{});
  {
    std::lock_guard lock(mutex_);
    fetcherInFlight_ = query;
  }
  auto self = shared_from_this();
  std::weak_ptr<HFSessionFetcher> weakQuery = query;
  query->beginFetchWithCompletionHandler([self, weakQuery](std::optional<Data> data, std::optional<Error> error) {
    if (auto finished = weakQuery.lock()) self->queryFetcherFinished(finished, std::move(data), std::move(error));
  });
}

void HFSessionUploadFetcher::queryFetcherFinished(const std::shared_ptr<HFSessionFetcher>& query, std::optional<Data> data,
                                                  std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    if (fetcherInFlight_ == query) fetcherInFlight_.reset();
  }
  if (error) {
    chunkFetcherFinished(query, data, error);
    return;
  }
  const auto headers = query->responseHeaders();
  const auto status = uploadStatusFromResponseHeaders(headers);
  const auto received = headers ? headers->value(kSizeReceivedHeader) : std::nullopt;
  // An active session that does not say how much it has received gives no offset to continue from,
  // so this counts as a failure.
  if (status == HFUploadStatus::Cancelled || (status == HFUploadStatus::Active && !received)) {
    chunkFetcherFinished(query, std::nullopt, prematureFailureError(data));
    return;
  }
  if (status == HFUploadStatus::Final) {
    chunkFetcherFinished(query, data, std::nullopt);
    return;
  }
  const std::int64_t offset = parseInteger(received, 0);
  const std::int64_t full = fullUploadLength();
  if (full >= 0 && offset >= full) {
    chunkFetcherFinished(query, data, std::nullopt);
    return;
  }
  bool stuck = false;
  {
    std::lock_guard lock(mutex_);
    // Starting from the reset value of -1, three answers of 4096 in a row give counts of 1, 2 and
    // 3, and the third ends the upload. A different offset sets the count back to 1.
    queriesWithoutProgress_ = offset == lastQueriedOffset_ ? queriesWithoutProgress_ + 1 : 1;
    lastQueriedOffset_ = offset;
    stuck = queriesWithoutProgress_ >= kMaxQueriesWithoutProgress;
    // The rebuilt or restarted upload had no start answer to take this from, so the query's answer
    // supplies it.
    uploadGranularity_ = parseInteger(headers ? headers->value(kGranularityHeader) : std::nullopt, 0);
  }
  if (stuck) {
    // The location stays, so the caller can take the upload up again later.
    Dictionary info = HFErrorUserInfoForResponseData(data, query->response());
    info.set(kDescriptionKey, Value(std::string(kNoProgress)));
    invokeFinalCallback(data, Error(kHFSessionFetcherStatusDomain, query->statusCode(), std::move(info)), false);
    return;
  }
  // Continues from the offset the server reported, whatever currentOffset_ was before;
  // beginChunkFetcher then stores the new value.
  uploadNextChunkWithOffset(offset, fetcher_->properties());
}

// ---- ending ----

void HFSessionUploadFetcher::invokeFinalCallback(std::optional<Data> data, std::optional<Error> error,
                                                 bool shouldInvalidateLocation) {
  // Ends the upload toward the caller. Handler and queue are moved out under the lock, so a second
  // call finds them empty and the completion handler is not run twice. Dropping the provider and
  // the blocks also releases whatever they captured.
  std::shared_ptr<platform::DispatchQueue> queue;
  CompletionHandler handler;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    if (shouldInvalidateLocation) uploadLocationURL_.reset();
    queue = std::move(delegateCallbackQueue_);
    delegateCallbackQueue_.reset();
    handler = std::move(delegateCompletionHandler_);
    delegateCompletionHandler_ = nullptr;
    uploadDataProvider_ = nullptr;
    stopped = userStopped_;
    // After a stop the handler is kept, because stopFetching or the cancel request still has to
    // call it.
    if (!stopped) cancellationHandler_ = nullptr;
    sendProgressBlock_ = nullptr;
    retryBlock_ = nullptr;
  }
  if (queue && handler && !stopped) {
    auto self = shared_from_this();
    queue->async([self, handler, data, error] {
      bool stoppedNow = false;
      {
        std::lock_guard lock(self->mutex_);
        // Checked again because the caller may stop the upload after this block was queued but
        // before it runs.
        stoppedNow = self->userStopped_;
      }
      if (!stoppedNow) handler(data, error);
    });
  }
}

// Retires the current chunk. The pointer is taken out under the lock, so concurrent or repeated
// calls find nothing left to do; stopping and cleanup then happen outside the lock.
void HFSessionUploadFetcher::destroyChunkFetcher() {
  std::shared_ptr<HFSessionFetcher> chunk;
  std::optional<URL> uploadFile;
  {
    std::lock_guard lock(mutex_);
    chunk = std::move(chunkFetcher_);
    chunkFetcher_.reset();
    if (!chunk) return;
    if (fetcherInFlight_ == chunk) fetcherInFlight_.reset();
    uploadFile = uploadFileURL_;
    // Saved so that responseHeaders can still answer once the chunk is gone.
    recentChunkResponseHeaders_ = chunk->responseHeaders();
  }
  chunk->stopFetching();
  // A body file other than the caller's own is a temporary chunk and is deleted. Without the
  // comparison, the end of a single-chunk upload would delete the file the caller asked to send.
  if (const auto body = chunk->bodyFileURL(); body && !(uploadFile && *uploadFile == *body)) {
    std::error_code ec;
    std::filesystem::remove(body->path(), ec);
  }
  const auto parent = chunk->propertyForKey(std::string(kHFSessionFetcherUploadFetcherChunkParentKey));
  // Releases the caller's properties but keeps the parent reference, so parentUploadFetcher still
  // works for someone holding the finished chunk.
  chunk->setProperties(Dictionary{{kHFSessionFetcherUploadFetcherChunkParentKey, parent}});
  chunk->setRetryBlock(nullptr);
  chunk->setSendProgressBlock(nullptr);
}

// Stops the chunk, then tells the server or, with no session to cancel, only the caller.
// userStopped_ must be set before the rest, as it blocks chunks whose bytes are still being
// generated and suppresses the completion handler.
void HFSessionUploadFetcher::stopFetching() {
  destroyChunkFetcher();
  std::optional<URL> location;
  bool cancelling = false;
  std::shared_ptr<platform::DispatchQueue> queue;
  CancellationHandler handler;
  {
    std::lock_guard lock(mutex_);
    userStopped_ = true;
    location = uploadLocationURL_;
    cancelling = cancelInFlight_;
    queue = fetcher_->callbackQueue() ? fetcher_->callbackQueue() : platform::DispatchQueue::main();
    handler = cancellationHandler_;
  }
  if (location) {
    // Sent before the location is cleared, because uploadFetcherWithProperties takes the request's
    // address from it. Clearing it afterwards prevents a second stop from sending another cancel.
    sendCancelUpload(fetcher_->properties());
    std::lock_guard lock(mutex_);
    uploadLocationURL_.reset();
  } else if (!cancelling && handler) {
    auto self = shared_from_this();
    queue->async([self, handler] {
      handler(nullptr, std::nullopt, std::nullopt);
      std::lock_guard lock(self->mutex_);
      self->cancellationHandler_ = nullptr;
    });
  }
  {
    std::lock_guard lock(mutex_);
    if (fetcherInFlight_ == fetcher_) fetcherInFlight_.reset();
  }
  fetcher_->stopFetching();
}

void HFSessionUploadFetcher::sendCancelUpload(const std::optional<Dictionary>& properties) {
  auto cancel = uploadFetcherWithProperties(properties, true);
  cancel->updateRequestValue(std::string(kCommandCancel), std::string(kCommandHeader));
  cancel->setBodyData(Data{});
  {
    std::lock_guard lock(mutex_);
    cancelInFlight_ = true;
    fetcherInFlight_ = cancel;
  }
  auto self = shared_from_this();
  std::weak_ptr<HFSessionFetcher> weakCancel = cancel;
  cancel->beginFetchWithCompletionHandler([self, weakCancel](std::optional<Data> data, std::optional<Error> error) {
    auto finished = weakCancel.lock();
    CancellationHandler handler;
    {
      std::lock_guard lock(self->mutex_);
      if (self->fetcherInFlight_ == finished) self->fetcherInFlight_.reset();
      // Moved out under the lock and called after it is released, so the handler can use the
      // upload's methods. cancelInFlight_ is cleared after that, so a stop made from inside the
      // handler does not count as a fresh cancellation.
      handler = std::move(self->cancellationHandler_);
      self->cancellationHandler_ = nullptr;
    }
    if (handler) handler(finished, data, error);
    std::lock_guard lock(self->mutex_);
    self->cancelInFlight_ = false;
  });
}

// Stops the current chunk without asking what the server kept of it. The location remains, and
// resumeFetching queries the offset instead of trusting currentOffset_.
void HFSessionUploadFetcher::pauseFetching() {
  {
    std::lock_guard lock(mutex_);
    isPaused_ = true;
  }
  destroyChunkFetcher();
}

void HFSessionUploadFetcher::resumeFetching() {
  {
    std::lock_guard lock(mutex_);
    // Resuming an upload that is not paused would send a query alongside a running chunk.
    if (!isPaused_) return;
    isPaused_ = false;
  }
  sendQueryForUploadOffset(fetcher_->properties());
}

bool HFSessionUploadFetcher::isPaused() const {
  std::lock_guard lock(mutex_);
  return isPaused_;
}

// An upload passes through several fetchers, so this waits for one after another within a single
// deadline. It returns true when no fetcher is in flight and no bytes are being generated, and
// false once the time is used up.
bool HFSessionUploadFetcher::waitForCompletionWithTimeout(double timeoutSeconds) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (true) {
    std::shared_ptr<HFSessionFetcher> inFlight;
    bool generating = false;
    {
      std::lock_guard lock(mutex_);
      inFlight = fetcherInFlight_;
      generating = subdataGenerating_;
    }
    if (!inFlight && !generating) return true;
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    if (generating || !inFlight) {
      // Generated chunks continue on the main queue, so a plain sleep on the main thread would
      // block the very work being waited for. Running the loop briefly lets it proceed.
      if (platform::isMainThread()) {
        platform::RunLoop::main().runUntil([] { return false; }, kWaitStepSeconds);
      } else {
        std::this_thread::sleep_for(std::chrono::duration<double>(kWaitStepSeconds));
      }
      continue;
    }
    // Passes on just the time that is left, so several chunks together cannot exceed the caller's
    // timeout.
    const double left = std::chrono::duration<double>(giveUp - std::chrono::steady_clock::now()).count();
    if (!inFlight->waitForCompletionWithTimeout(std::max(left, 0.0))) return false;
    // The next fetcher of the upload may have begun meanwhile: look again.
    if (platform::isMainThread()) platform::RunLoop::main().runUntil([] { return false; }, kWaitStepSeconds);
  }
}

bool HFSessionUploadFetcher::isFetching() const {
  std::lock_guard lock(mutex_);
  if (fetcherInFlight_) return true;
  return fetcher_->isFetching();
}

std::shared_ptr<HFSessionFetcher> HFSessionUploadFetcher::activeFetcher() const {
  std::lock_guard lock(mutex_);
  return fetcherInFlight_ ? fetcherInFlight_ : fetcher_;
}

// Prefers the chunk now in progress, then the last retired one, and uses the start answer when no
// chunk has left headers behind.
std::optional<platform::HTTPHeaders> HFSessionUploadFetcher::responseHeaders() const {
  std::lock_guard lock(mutex_);
  if (chunkFetcher_) return chunkFetcher_->responseHeaders();
  if (recentChunkResponseHeaders_) return recentChunkResponseHeaders_;
  return fetcher_->responseHeaders();
}

int HFSessionUploadFetcher::statusCode() const {
  std::lock_guard lock(mutex_);
  // The value -1 means that no chunk has completed the upload yet, so the start request's code is
  // reported until then.
  return recentChunkStatusCode_ != -1 ? recentChunkStatusCode_ : fetcher_->statusCode();
}

bool HFSessionUploadFetcher::isRestartedUpload() const {
  std::lock_guard lock(mutex_);
  return isRestartedUpload_;
}
std::optional<URL> HFSessionUploadFetcher::uploadLocationURL() const {
  std::lock_guard lock(mutex_);
  return uploadLocationURL_;
}
std::int64_t HFSessionUploadFetcher::currentOffset() const {
  std::lock_guard lock(mutex_);
  return currentOffset_;
}
std::shared_ptr<HFSessionFetcher> HFSessionUploadFetcher::chunkFetcher() const {
  std::lock_guard lock(mutex_);
  return chunkFetcher_;
}
std::optional<URLRequest> HFSessionUploadFetcher::lastChunkRequest() const {
  std::lock_guard lock(mutex_);
  return lastChunkRequest_;
}
std::optional<Data> HFSessionUploadFetcher::downloadedData() const {
  std::lock_guard lock(mutex_);
  return downloadedData_;
}

// ---- background sessions ----

namespace {

// A function-local static is created on first use, so the list and its mutex are ready even if
// they are needed during static initialization.
std::mutex& backgroundListMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::weak_ptr<HFSessionUploadFetcher>>& backgroundList() {
  static std::vector<std::weak_ptr<HFSessionUploadFetcher>> list;
  return list;
}

// The initializer exists for its side effect: it registers the launch observer during static
// initialization, so that the observer is in place before the notification is posted.
const bool kObservesLaunch = [] {
  platform::NotificationCenter::defaultCenter().addObserverForName(
      platform::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
      [](const platform::Notification&) { HFSessionUploadFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch(); });
  return true;
}();

}  // namespace

void HFSessionUploadFetcher::setCompletionHandler(CompletionHandler handler) {
  std::lock_guard lock(mutex_);
  delegateCompletionHandler_ = std::move(handler);
  // A queue that was already set is kept. Without one, invokeFinalCallback would drop the result
  // even though a handler is present.
  if (!delegateCallbackQueue_) delegateCallbackQueue_ = fetcher_->callbackQueue();
}

void HFSessionUploadFetcher::setCurrentOffset(std::int64_t offset) {
  std::lock_guard lock(mutex_);
  currentOffset_ = offset;
}

bool HFSessionUploadFetcher::useBackgroundSession() const {
  std::lock_guard lock(mutex_);
  return useBackgroundSession_;
}

// Adds the upload to or removes it from the process-wide list. The early return prevents duplicate
// entries, and the list holds weak pointers, so being listed does not keep an upload alive.
void HFSessionUploadFetcher::setUseBackgroundSession(bool use) {
  std::lock_guard lock(mutex_);
  if (useBackgroundSession_ == use) return;
  useBackgroundSession_ = use;
  std::lock_guard listLock(backgroundListMutex());
  auto& list = backgroundList();
  if (use) {
    list.push_back(weak_from_this());
  } else {
    const auto it = std::find_if(list.begin(), list.end(), [this](const auto& weak) { return weak.lock().get() == this; });
    if (it != list.end()) list.erase(it);
  }
}

Dictionary HFSessionUploadFetcher::uploadSessionIdentifierMetadata() {
  // Called before locking, since fullUploadLength takes mutex_ itself.
  const std::int64_t full = fullUploadLength();
  std::lock_guard lock(mutex_);
  Dictionary metadata;
  // Marks the session as belonging to an upload; uploadFetchersForBackgroundSessions skips
  // restored sessions without it.
  metadata.set(kHFUploadChunkKey, Value(true));
  if (uploadFileURL_) metadata.set(kHFUploadFileURLKey, Value(uploadFileURL_->absoluteString()));
  metadata.set(kHFUploadFileLengthKey, Value(full));
  if (uploadLocationURL_) metadata.set(kHFUploadLocationURLKey, Value(uploadLocationURL_->absoluteString()));
  if (!uploadMIMEType_.empty()) metadata.set(kHFUploadMIMETypeKey, Value(uploadMIMEType_));
  metadata.set(kHFUploadChunkSizeKey, Value(chunkSize_));
  metadata.set(kHFUploadCurrentOffsetKey, Value(currentOffset_));
  const auto request = fetcher_->request();
  metadata.set(kHFUploadAllowsCellularAccessKey, Value(request ? request->allowsCellularAccess() : allowsCellularAccess_));
  return metadata;
}

// The inverse of uploadSessionIdentifierMetadata. File URL and length are required, because
// without them the content could not be read again. It gives null if either is missing, if the URL
// cannot be parsed, or if the offset lies beyond the length.
std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherForSessionIdentifierMetadata(
    const Dictionary& metadata) {
  const Value* length = metadata.find(kHFUploadFileLengthKey);
  const Value* file = metadata.find(kHFUploadFileURLKey);
  if (!length || !file) return nullptr;
  const auto fileURL = URL::URLWithString(file->stringValue());
  if (!fileURL) return nullptr;
  std::optional<URL> location;
  if (const Value* loc = metadata.find(kHFUploadLocationURLKey)) location = URL::URLWithString(loc->stringValue());
  const std::string type = metadata[kHFUploadMIMETypeKey].stringValue();
  std::int64_t chunkSize = metadata[kHFUploadChunkSizeKey].integerValue();
  if (chunkSize < 1) chunkSize = std::numeric_limits<std::int64_t>::max();
  const std::int64_t offset = metadata[kHFUploadCurrentOffsetKey].integerValue();
  const Value* cellular = metadata.find(kHFUploadAllowsCellularAccessKey);
  const bool allowsCellular = cellular ? cellular->boolValue() : true;
  const std::int64_t fileLength = length->integerValue();
  if (offset > fileLength) return nullptr;
  auto upload = uploadFetcherWithLocation(location, type, chunkSize, allowsCellular, nullptr);
  // Set before the file URL: setUploadFileLength fills only an unknown length, so once the file
  // has been measured the recorded value would be ignored.
  upload->setUploadFileLength(fileLength);
  upload->setUploadFileURL(fileURL);
  upload->fetcher()->setSessionUserInfo(metadata);
  upload->setUseBackgroundSession(true);
  upload->setCurrentOffset(offset);
  std::lock_guard lock(upload->mutex_);
  // Gives the rebuilt upload a queue although beginFetchWithCompletionHandler does not run for it.
  // Both progress reports and the final callback are dropped without one.
  upload->delegateCallbackQueue_ = upload->fetcher_->callbackQueue();
  // A rebuilt upload keeps the transport rules of any other: no plain-http allowance is added.
  return upload;
}

std::vector<std::shared_ptr<HFSessionUploadFetcher>> HFSessionUploadFetcher::uploadFetcherPointerArrayForBackgroundSessions() {
  std::lock_guard lock(backgroundListMutex());
  std::vector<std::shared_ptr<HFSessionUploadFetcher>> live;
  for (const auto& weak : backgroundList()) {
    if (auto upload = weak.lock()) live.push_back(std::move(upload));
  }
  return live;
}

// Returns the live uploads whose chunk has a background session, plus uploads rebuilt for restored
// sessions that none of them owns. Session identifiers collected in the first pass keep an upload
// from being built twice. The list lock is released before rebuilding, because rebuilding adds to
// the same list.
std::vector<std::shared_ptr<HFSessionUploadFetcher>> HFSessionUploadFetcher::uploadFetchersForBackgroundSessions() {
  std::vector<std::shared_ptr<HFSessionUploadFetcher>> result;
  std::vector<std::string> known;
  {
    std::lock_guard lock(backgroundListMutex());
    auto& list = backgroundList();
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : list) {
      auto upload = weak.lock();
      if (!upload) continue;
      const auto chunk = upload->chunkFetcher();
      if (const auto identifier = chunk ? chunk->sessionIdentifier() : std::nullopt) {
        known.push_back(*identifier);
        result.push_back(upload);
      }
    }
  }
  for (const auto& restored : HFSessionFetcher::fetchersForBackgroundSessions()) {
    const auto identifier = restored->sessionIdentifier();
    if (!identifier || std::find(known.begin(), known.end(), *identifier) != known.end()) continue;
    const auto metadata = restored->sessionIdentifierMetadata();
    if (!metadata || !(*metadata)[kHFUploadChunkKey].boolValue()) continue;
    auto upload = uploadFetcherForSessionIdentifierMetadata(*metadata);
    if (!upload) {
      // Without usable metadata there would be no upload to handle this transfer's result, so it
      // is stopped.
      restored->stopFetching();
      continue;
    }
    {
      std::lock_guard lock(upload->mutex_);
      // Makes the restored fetcher the current chunk, so that finishing, stopping and waiting
      // treat it like one started here.
      upload->chunkFetcher_ = restored;
      upload->fetcherInFlight_ = restored;
    }
    upload->attachSendProgress(restored);
    std::weak_ptr<HFSessionUploadFetcher> weak = upload;
    std::weak_ptr<HFSessionFetcher> weakChunk = restored;
    // Both pointers are weak, so the result is handled only while someone still holds the rebuilt
    // upload. The caller has to keep the returned pointer for the transfer to continue with
    // further chunks.
    restored->setCompletionHandler([weak, weakChunk](std::optional<Data> data, std::optional<Error> error) {
      auto owner = weak.lock();
      auto chunk = weakChunk.lock();
      if (owner && chunk) owner->chunkFetcherFinished(chunk, std::move(data), std::move(error));
    });
    known.push_back(*identifier);
    result.push_back(std::move(upload));
  }
  return result;
}

// Searches by way of uploadFetchersForBackgroundSessions, so a lookup can itself rebuild uploads
// from restored sessions. It gives null when no current chunk uses the identifier.
std::shared_ptr<HFSessionUploadFetcher> HFSessionUploadFetcher::uploadFetcherForSessionIdentifier(const std::string& identifier) {
  for (const auto& upload : uploadFetchersForBackgroundSessions()) {
    const auto chunk = upload->chunkFetcher();
    if (chunk && chunk->sessionIdentifier() == identifier) return upload;
  }
  return nullptr;
}

void HFSessionUploadFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch() {
  // Queued rather than run at once, so the rebuilding happens after the launch notification has
  // been delivered when that takes place on the main thread.
  platform::DispatchQueue::main()->async([] { (void)uploadFetchersForBackgroundSessions(); });
}

}  // namespace fetcher
