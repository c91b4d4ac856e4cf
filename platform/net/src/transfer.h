// One request of a task on the wire: a curl easy handle, its callbacks and what they have seen.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/net/http_url_response.h"
#include "platform/net/server_trust.h"
#include "platform/net/url_request.h"
#include "platform/net/url_session_task.h"

namespace platform {

class SessionWorker;

struct Transfer {
  using Clock = std::chrono::steady_clock;

  Transfer(SessionWorker& worker, std::shared_ptr<URLSessionTask> task, URLRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Makes the easy handle for `request`; the error when the request cannot be sent.
  std::optional<Error> prepare();
  std::uint64_t identifier() const { return task->taskIdentifier(); }
  bool isDownload() const { return task->kind() == URLSessionTask::Kind::Download; }
  // Whether data events go to the delegate (no completion handler).
  bool reportsToDelegate() const;
  void touch() { lastActivity = Clock::now(); }
  // Pauses or resumes the receiving side as suspension and a pending response decision require.
  void updatePause();
  // Hands received body bytes on (file, delegate or collected body); false when they cannot be stored
  // or pass the request's maximum length.
  bool receive(const std::uint8_t* bytes, std::size_t length);
  // Whether `total` body bytes stay within the request's maximum length; marks the transfer otherwise.
  bool withinLimit(std::int64_t total);
  // Counts body bytes handed to the connection and reports them.
  void sent(std::int64_t count);
  // Starts the body again from its first byte for a resend; false when it cannot be read again.
  bool rewindBody();

  SessionWorker& worker;
  std::shared_ptr<URLSessionTask> task;
  URLRequest request;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;

  std::shared_ptr<InputStream> body;
  std::int64_t bodyLength = NSURLSessionTransferSizeUnknown;
  std::int64_t bodySent = 0;  // body bytes handed to the connection in this sending of the request
  // Whether the request may go out twice (its method is idempotent): curl sends it again on a fresh
  // connection when a reused one was closed before any answer came.
  bool mayResend = false;
  int sendings = 0;            // how often curl began sending the request
  bool resendRefused = false;  // a resend of a request that may not go twice was stopped
  bool bodyFailed = false;
  bool writeFailed = false;
  int writeErrno = 0;  // why, when the system said (ENOSPC: the disk is full)
  bool tooLarge = false;  // the answer passed the request's maximum length

  int statusCode = 0;
  HTTPHeaders headers;
  std::optional<HTTPURLResponse> response;
  bool redirecting = false;
  Data redirectBody;
  int redirectCount = 0;

  bool awaitingDisposition = false;
  std::optional<CURLcode> finishedWhileAwaiting;
  Data pendingBody;  // body received before the delegate allowed the response
  bool suspended = false;
  int pauseMask = CURLPAUSE_CONT;
  bool isPaused() const { return pauseMask != CURLPAUSE_CONT; }
  Data collected;  // the body of a task with a completion handler
  // The body kept for the URL cache while it stays within `cacheLimit` bytes.
  bool cacheable = false;
  std::size_t cacheLimit = 0;
  Data cacheBody;

  std::FILE* file = nullptr;
  std::string filePath;
  std::int64_t resumeOffset = 0;
  // The request asks for the rest of the task's partial file (partialFile_, of version validator_).
  bool continuesPart = false;
  // The bytes an accepted 206 announced for the rest of the file; -1 for any other answer.
  std::int64_t rangeLength = -1;
  // The answer does not continue the partial file: the download starts again from the first byte.
  bool restarting = false;
  // A 416 said the partial file already holds the whole entity: the download ends with it as it is.
  bool partIsWhole = false;
  // The answer's bytes are not the file (judged by entity_answer.h): the transfer fails with this.
  std::optional<Error> answerFault;

  Clock::time_point lastActivity = Clock::now();
  Clock::time_point started = Clock::now();
  double idleTimeout = 60;
  double resourceTimeout = 0;
  double deadline = 0;  // the request's overall deadline, counted from `started` (kept across redirects)

  std::shared_ptr<ServerTrust> rejectedTrust;
  std::int64_t trustFailureCode = 0;
  bool challengeCancelled = false;
};

// A download's file could not be written: NSURLErrorCannotWriteToFile, with the system's reason (such
// as ENOSPC, a full disk) as an NSPOSIXErrorDomain error under NSUnderlyingErrorKey when it said one.
Error writeError(const Transfer& transfer, const std::optional<URL>& url);

}  // namespace platform
