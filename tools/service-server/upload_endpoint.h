#pragma once
// The stand-in event upload endpoint: POSTs of batched upload requests, one route per target under a
// target prefix, so that each target's upload origin can point at this one server:
//   POST /1000/v0cc/log/batch                 POST /1002/v1/direrov/legacy/batchlog
//   POST /1001/v1/direrov/legacy/batchlog     POST /1003/dummy/api/very/long
// It inflates gzip bodies sent with "Content-Encoding: gzip", reads the batch with its own wire reader,
// checks the API key rule (none for 1000, the configured key for 1001-1003), records every upload and
// its events by log source (a body that does not read as a batch of at least one log source request,
// or a log source 1206 event whose payload does not read as a crash report, is answered 400 with a line
// on standard error saying why, and nothing of it is taken), and answers as switched per target: a status, "Retry-After", a response
// with field 1 (the wait in ms), or no body. The key itself is never recorded or printed.
// Threads: public members from any thread; handlers run on the HTTP server's threads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/service-server/crash_reports.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct UploadedEvent {
  std::set<std::uint32_t> fields;  // field numbers present
  std::int64_t eventTimeMs = 0;
  std::string payload;
  std::int64_t eventCode = 0;
  std::int64_t timezoneOffsetSeconds = 0;  // zigzag-decoded
  std::int64_t uptimeMs = 0;
  std::optional<std::int64_t> networkType;
  std::optional<std::uint64_t> mobileSubtype;
};

struct UploadedLogSource {
  std::int64_t logSource = 0;
  std::optional<std::int64_t> clientType;
  std::map<std::uint32_t, std::string> appleClient;  // field number to text, as present
  std::optional<std::int64_t> requestTimeMs;
  std::optional<std::int64_t> requestUptimeMs;
  std::vector<UploadedEvent> events;
};

enum class APIKeyCheck { None, Matching, Wrong };

struct Upload {
  std::int64_t target = 0;
  std::string path;
  std::optional<std::string> userAgent;
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  APIKeyCheck apiKey = APIKeyCheck::None;
  bool decoded = false;
  std::string rejection;  // why a body that arrived was refused (empty when it was read)
  std::vector<UploadedLogSource> logSources;
  int status = 0;
};

struct UploadBehaviour {
  int status = 200;
  std::optional<std::string> retryAfter;  // "Retry-After" header
  std::optional<std::int64_t> waitMillis;  // a response body with field 1; none: no body
  std::size_t paddingBytes = 0;            // an unknown field 15 of this many bytes in the body
  std::optional<std::string> location;     // with a 3xx status: the "Location" header
  std::chrono::milliseconds delay{0};      // waited after reading the request, before answering
};

class UploadEndpoint {
 public:
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  explicit UploadEndpoint(std::string apiKey) : apiKey_(std::move(apiKey)) {}
  void install(httplib::Server& server);

  void setBehaviour(std::int64_t target, UploadBehaviour behaviour);
  void clearBehaviours();
  std::vector<Upload> uploads() const;
  // Every event received for the log source, in arrival order.
  std::vector<UploadedEvent> eventsForLogSource(std::int64_t logSource) const;
  void clear();
  // Requests that reached the upload routes, counted on arrival (before any delay).
  int receivedCount() const { return received_.load(); }
  // The crash reports read from every 1206 event of the uploads taken, in arrival order.
  std::vector<ReceivedCrashReport> crashReports() const;
  // When set, every crash report received is also written there (see writeCrashReport).
  void setCrashReportFolder(std::filesystem::path folder);

 private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void readCrashReports(const std::vector<UploadedLogSource>& sources);

  const std::string apiKey_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, UploadBehaviour> behaviours_;  // guarded by mutex_
  std::vector<Upload> uploads_;                         // guarded by mutex_
  std::vector<ReceivedCrashReport> crashReports_;       // guarded by mutex_
  std::filesystem::path crashReportFolder_;             // guarded by mutex_
  std::atomic<int> received_{0};
};

// The batch upload request read from its bytes; nullopt when malformed.
std::optional<std::vector<UploadedLogSource>> readBatchUploadRequest(const std::string& body);

}  // namespace serviceserver
