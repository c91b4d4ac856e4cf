// A resumable-upload server on 127.0.0.1 (plain HTTP) for tests: it keeps the protocol's state (start,
// upload, finalize, query, cancel), checks every chunk against what it holds, logs what each request
// carried, and lets a test script the answer to the next requests.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/recorded.h"

namespace httplib {
class Server;
}

namespace testsupport {

struct UploadRequestRecord {
  std::string method;
  std::string path;
  std::string command;               // "X-Goog-Upload-Command"
  std::optional<long long> offset;   // "X-Goog-Upload-Offset"
  std::optional<std::string> fullLength;  // "X-Goog-Upload-Content-Length"
  std::string userAgent;
  std::optional<std::string> authorization;
  std::size_t bodySize = 0;
};

// One scripted answer, used instead of the protocol's for the next matching request.
struct UploadScript {
  std::string command;  // which command it answers ("upload", "query", ...; empty: any)
  int status = 200;
  std::optional<std::string> uploadStatus;  // "X-Goog-Upload-Status"; nothing: none sent
  std::optional<long long> sizeReceived;    // "X-Goog-Upload-Size-Received"
  std::string body;
  bool dropConnection = false;  // close without an answer
  bool keepBytes = false;       // for an upload: store the chunk even though the answer is scripted
};

class ResumableUploadServer {
 public:
  static std::unique_ptr<ResumableUploadServer> start();
  ~ResumableUploadServer();

  // "http://127.0.0.1:<port>/upload" takes start requests.
  std::string startURL() const;
  std::string baseURL() const;
  // Announced to clients in the start answer (0: none) and the location given (default: the server's own).
  void setGranularity(long long granularity);
  void setLocationOverride(std::optional<std::string> location);
  void setStartUploadStatus(std::string status);  // "active" by default
  void script(UploadScript answer);

  // Reading an entry that was not recorded fails the test (tests/support/recorded.h).
  Recorded<UploadRequestRecord> requests() const;
  Recorded<std::size_t> chunkSizes() const;  // body sizes of the upload/finalize requests, in order
  std::string received() const;                 // the bytes held for the upload
  bool finalized() const;
  bool cancelled() const;

 private:
  ResumableUploadServer();
  void handle(const void* request, void* response);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<UploadRequestRecord> requests_;
  std::deque<UploadScript> scripts_;
  std::string received_;
  bool finalized_ = false;
  bool cancelled_ = false;
  long long granularity_ = 0;
  std::optional<std::string> locationOverride_;
  std::string startStatus_ = "active";
};

}  // namespace testsupport
