// HFSessionUploadFetcher: one upload of any size over the resumable chunked protocol, seen by its
// caller as one fetch (one completion, one progress stream, one stop). A start request announces the
// upload and the server names its location; the content then goes there in chunks, each a fetch of
// its own; after a failure or a pause an offset query asks how much the server holds; a stop sends a
// cancel request.
//
// Shape: the start request runs in a fetcher this object owns (`fetcher()`, configure it there:
// authoriser, callback queue, test block...); chunk, query and cancel requests run in further plain
// fetchers. Ownership: the caller holds the upload; the fetchers in flight hold it until they end.
// Threads: any; the caller's callbacks run on the start fetcher's callback queue. Failures reach the
// completion: -2 of kHFSessionFetcherErrorDomain for content that cannot be read, 501 of
// kHFSessionFetcherStatusDomain for an upload the server ended early, or the failing fetch's error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/fetcher/session_fetcher.h"
#include "net/fetcher/session_fetcher_service.h"

namespace fetcher {

inline constexpr std::string_view kHFSessionFetcherUploadLocationObtainedNotification =
    "kHFSessionFetcherUploadLocationObtainedNotification";
inline constexpr std::string_view kHFSessionFetcherUploadFetcherChunkParentKey = "_uploadFetcherChunkParent";
inline constexpr std::int64_t kHFSessionFetcherErrorChunkUnavailable = -2;
inline constexpr std::int64_t kHFSessionFetcherStatusCodePrematureFailure = 501;
// Chunks read into memory stay below this (plus a tail of at most 2,499 bytes).
inline constexpr std::int64_t kHFSessionUploadFetcherMaximumDemandBufferSize = 10 * 1024 * 1024;
inline constexpr std::int64_t kHFSessionUploadFetcherUnknownFileSize = -1;

// Metadata a chunk fetcher's background session identifier carries about its upload.
inline constexpr std::string_view kHFUploadChunkKey = "_upChunk";
inline constexpr std::string_view kHFUploadFileURLKey = "_upFileURL";
inline constexpr std::string_view kHFUploadFileLengthKey = "_upFileLen";
inline constexpr std::string_view kHFUploadLocationURLKey = "_upLocURL";
inline constexpr std::string_view kHFUploadMIMETypeKey = "_uploadMIME";
inline constexpr std::string_view kHFUploadChunkSizeKey = "_upChSize";
inline constexpr std::string_view kHFUploadCurrentOffsetKey = "_upOffset";
inline constexpr std::string_view kHFUploadAllowsCellularAccessKey = "_upAllowsCellularAccess";

enum class HFUploadStatus { Unknown = 0, Active = 1, Final = 2, Cancelled = 3 };

// An open file the content is read from.
class HFUploadFileHandle {
 public:
  static std::shared_ptr<HFUploadFileHandle> fileHandleForReadingAtPath(const std::string& path);
  ~HFUploadFileHandle();
  std::int64_t endOfFileOffset() const;
  // Up to `length` bytes from `offset` (fewer at the end of the file); nothing on a read error.
  std::optional<platform::Data> readDataAtOffset(std::int64_t offset, std::int64_t length) const;

 private:
  explicit HFUploadFileHandle(int fd) : fd_(fd) {}
  int fd_;
};

// The upload fetcher a chunk, query or cancel fetcher works for, if it is one.
class HFSessionUploadFetcher;
std::shared_ptr<HFSessionUploadFetcher> parentUploadFetcher(const std::shared_ptr<HFSessionFetcher>& fetcher);

class HFSessionUploadFetcher : public std::enable_shared_from_this<HFSessionUploadFetcher> {
 public:
  using Data = platform::Data;
  using Error = platform::Error;
  using CompletionHandler = HFSessionFetcher::CompletionHandler;
  // The provider answers (data, full length or -1 while unknown, error), on any thread.
  using ProviderResponse = std::function<void(std::optional<Data>, std::int64_t, std::optional<Error>)>;
  using UploadDataProvider = std::function<void(std::int64_t offset, std::int64_t length, ProviderResponse)>;
  using CancellationHandler =
      std::function<void(const std::shared_ptr<HFSessionFetcher>&, std::optional<Data>, std::optional<Error>)>;

  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherWithRequest(
      const platform::URLRequest& request, const std::string& uploadMIMEType, std::int64_t chunkSize,
      const std::shared_ptr<HFSessionFetcherService>& fetcherService);
  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherWithLocation(
      const std::optional<platform::URL>& uploadLocationURL, const std::string& uploadMIMEType, std::int64_t chunkSize,
      const std::shared_ptr<HFSessionFetcherService>& fetcherService);
  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherWithLocation(
      const std::optional<platform::URL>& uploadLocationURL, const std::string& uploadMIMEType, std::int64_t chunkSize,
      bool allowsCellularAccess, const std::shared_ptr<HFSessionFetcherService>& fetcherService);
  static HFUploadStatus uploadStatusFromResponseHeaders(const std::optional<platform::HTTPHeaders>& headers);

  // The fetcher of the start request.
  const std::shared_ptr<HFSessionFetcher>& fetcher() const { return fetcher_; }

  // ---- content ----
  void setUploadData(std::optional<Data> data);
  std::optional<Data> uploadData() const;
  void setUploadFileHandle(std::shared_ptr<HFUploadFileHandle> handle);
  void setUploadFileURL(std::optional<platform::URL> url);
  std::optional<platform::URL> uploadFileURL() const;
  void setUploadDataLength(std::int64_t fullLength, UploadDataProvider provider);
  // Only while the length is undetermined, and never to -1.
  void setUploadFileLength(std::int64_t length);
  std::int64_t uploadFileLength() const;
  void setUploadMIMEType(std::string type);
  std::string uploadMIMEType() const;
  std::int64_t fullUploadLength();
  std::int64_t chunkSize() const;

  // ---- settings the chunk fetchers take ----
  void setRetryEnabled(bool enabled);
  void setMaxRetryInterval(double seconds);
  void setRetryBlock(HFSessionFetcher::RetryBlock block);
  void setSendProgressBlock(HFSessionFetcher::SendProgressBlock block);
  void setCancellationHandler(CancellationHandler handler);
  CancellationHandler cancellationHandler() const;

  // ---- control ----
  void beginFetchWithCompletionHandler(CompletionHandler handler);
  // The caller's completion (a rebuilt upload is given one this way).
  void setCompletionHandler(CompletionHandler handler);
  void pauseFetching();
  void resumeFetching();
  bool isPaused() const;
  void stopFetching();
  [[nodiscard]] bool waitForCompletionWithTimeout(double timeoutSeconds);
  bool isFetching() const;
  std::shared_ptr<HFSessionFetcher> activeFetcher() const;
  std::optional<platform::HTTPHeaders> responseHeaders() const;
  int statusCode() const;
  bool isRestartedUpload() const;
  std::optional<platform::URL> uploadLocationURL() const;
  std::int64_t currentOffset() const;
  std::shared_ptr<HFSessionFetcher> chunkFetcher() const;
  std::optional<platform::URLRequest> lastChunkRequest() const;
  std::optional<Data> downloadedData() const;
  // Offset to send from when the upload is taken up (rebuilt uploads).
  void setCurrentOffset(std::int64_t offset);

  // ---- background sessions ----
  // Whether the chunks of a file upload run in background sessions (on for every upload made by the
  // creators above); the upload is listed process-wide while it is on.
  bool useBackgroundSession() const;
  void setUseBackgroundSession(bool use);
  platform::Dictionary uploadSessionIdentifierMetadata();
  // An upload fetcher that goes on from the metadata of a restored chunk fetcher; nothing when the
  // metadata lacks the file or its length, or its offset lies beyond the length.
  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherForSessionIdentifierMetadata(const platform::Dictionary& metadata);
  // The live uploads whose chunks run in background sessions, plus one rebuilt for every restored chunk
  // fetcher that no live upload owns.
  static std::vector<std::shared_ptr<HFSessionUploadFetcher>> uploadFetchersForBackgroundSessions();
  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherForSessionIdentifier(const std::string& identifier);
  static std::vector<std::shared_ptr<HFSessionUploadFetcher>> uploadFetcherPointerArrayForBackgroundSessions();
  static void reconnectFetchersForBackgroundSessionsOnAppLaunch();

 private:
  explicit HFSessionUploadFetcher(std::shared_ptr<HFSessionFetcher> fetcher);
  static std::shared_ptr<HFSessionUploadFetcher> uploadFetcherWithRequest(
      const std::optional<platform::URLRequest>& request, const std::shared_ptr<HFSessionFetcherService>& service);
  void setLocationURL(const std::optional<platform::URL>& location, const std::string& type, std::int64_t chunkSize,
                      bool allowsCellularAccess);
  void setupRequestHeaders();
  void startRequestFinished(std::optional<Data> data, std::optional<Error> error, bool hadTestBlock);
  void beginChunkFetches(const std::optional<Data>& startData);
  std::shared_ptr<HFSessionFetcher> uploadFetcherWithProperties(const std::optional<platform::Dictionary>& properties,
                                                                bool isQueryFetch);
  std::int64_t updateChunkFetcher(const std::shared_ptr<HFSessionFetcher>& chunk, std::int64_t offset);
  void generateChunkSubdata(std::int64_t offset, std::int64_t length, ProviderResponse response);
  void uploadNextChunkWithOffset(std::int64_t offset, const std::optional<platform::Dictionary>& properties);
  void beginChunkFetcher(const std::shared_ptr<HFSessionFetcher>& chunk, std::int64_t offset);
  void chunkFetcherFinished(const std::shared_ptr<HFSessionFetcher>& chunk, std::optional<Data> data,
                            std::optional<Error> error);
  void sendQueryForUploadOffset(const std::optional<platform::Dictionary>& properties);
  void queryFetcherFinished(const std::shared_ptr<HFSessionFetcher>& query, std::optional<Data> data,
                            std::optional<Error> error);
  void sendCancelUpload(const std::optional<platform::Dictionary>& properties);
  void invokeFinalCallback(std::optional<Data> data, std::optional<Error> error, bool shouldInvalidateLocation);
  void destroyChunkFetcher();
  void attachSendProgress(const std::shared_ptr<HFSessionFetcher>& chunk);
  Error prematureFailureError(const std::optional<Data>& data) const;
  bool isFileURLSource() const;

  const std::shared_ptr<HFSessionFetcher> fetcher_;
  mutable std::recursive_mutex mutex_;
  std::shared_ptr<HFSessionFetcher> chunkFetcher_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<HFSessionFetcher> fetcherInFlight_ HF_GUARDED_BY(mutex_);
  CompletionHandler delegateCompletionHandler_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<platform::DispatchQueue> delegateCallbackQueue_ HF_GUARDED_BY(mutex_);
  std::int64_t initialBodyLength_ HF_GUARDED_BY(mutex_) = 0;
  std::int64_t initialBodySent_ HF_GUARDED_BY(mutex_) = 0;
  std::optional<platform::URL> uploadLocationURL_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URL> startURL_ HF_GUARDED_BY(mutex_);
  std::optional<Data> uploadData_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<HFUploadFileHandle> uploadFileHandle_ HF_GUARDED_BY(mutex_);
  std::optional<platform::URL> uploadFileURL_ HF_GUARDED_BY(mutex_);
  UploadDataProvider uploadDataProvider_ HF_GUARDED_BY(mutex_);
  std::int64_t uploadFileLength_ HF_GUARDED_BY(mutex_) = kHFSessionUploadFetcherUnknownFileSize;
  std::string uploadMIMEType_ HF_GUARDED_BY(mutex_);
  std::int64_t chunkSize_ HF_GUARDED_BY(mutex_) = 0;
  std::int64_t uploadGranularity_ HF_GUARDED_BY(mutex_) = 0;
  bool isPaused_ HF_GUARDED_BY(mutex_) = false;
  bool isRestartedUpload_ HF_GUARDED_BY(mutex_) = false;
  bool shouldInitiateOffsetQuery_ HF_GUARDED_BY(mutex_) = false;
  std::int64_t currentOffset_ HF_GUARDED_BY(mutex_) = 0;
  std::optional<platform::HTTPHeaders> recentChunkResponseHeaders_ HF_GUARDED_BY(mutex_);
  int recentChunkStatusCode_ HF_GUARDED_BY(mutex_) = -1;
  bool subdataGenerating_ HF_GUARDED_BY(mutex_) = false;
  bool cancelInFlight_ HF_GUARDED_BY(mutex_) = false;
  bool userStopped_ HF_GUARDED_BY(mutex_) = false;
  CancellationHandler cancellationHandler_ HF_GUARDED_BY(mutex_);
  bool allowsCellularAccess_ HF_GUARDED_BY(mutex_) = true;
  std::optional<platform::URLRequest> lastChunkRequest_ HF_GUARDED_BY(mutex_);
  std::optional<Data> downloadedData_ HF_GUARDED_BY(mutex_);
  bool retryEnabled_ HF_GUARDED_BY(mutex_) = false;
  double maxRetryInterval_ HF_GUARDED_BY(mutex_) = 0;
  HFSessionFetcher::RetryBlock retryBlock_ HF_GUARDED_BY(mutex_);
  HFSessionFetcher::SendProgressBlock sendProgressBlock_ HF_GUARDED_BY(mutex_);
  std::shared_ptr<HFFetcherAuthorizationProtocol> authorizer_ HF_GUARDED_BY(mutex_);
  // Offset queries that found the server where the previous one did: a server that never moves on
  // ends the upload after three.
  std::int64_t lastQueriedOffset_ HF_GUARDED_BY(mutex_) = -1;
  int queriesWithoutProgress_ HF_GUARDED_BY(mutex_) = 0;
  std::optional<platform::HTTPHeaders> startResponseHeaders_ HF_GUARDED_BY(mutex_);
  bool useBackgroundSession_ HF_GUARDED_BY(mutex_) = false;
};

}  // namespace fetcher
