/*
 * Plays the server side of a resumable upload, choosing its answer by the X-Goog-Upload-Command
 * header. A start hands out the session URL, uploads append to received_, a query reports how much
 * is held, and a finalize or cancel sets its flag. Scripts queued by the test take the place of
 * the regular answer when their command matches. The library runs handle() on its worker threads,
 * so it shares the settings, the script queue and the upload's state with the test's thread under
 * mutex_.
 */
#include "tests/support/resumable_upload_server.h"

#include <httplib.h>

#include <stdexcept>

#include "tests/support/run_loop_wait.h"

namespace testsupport {
namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
// Used only to build the URL that a start answers with; handle() does not check the path of a
// request.
constexpr const char* kSessionPath = "/upload/session";

// Keeps an absent header apart from an empty one, since get_header_value() gives an empty string
// for both.
std::optional<std::string> headerOf(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

}  // namespace

ResumableUploadServer::ResumableUploadServer() : server_(std::make_unique<httplib::Server>()) {}

std::unique_ptr<ResumableUploadServer> ResumableUploadServer::start() {
  std::unique_ptr<ResumableUploadServer> server(new ResumableUploadServer());
  // The handler and the thread keep this plain pointer. It stays valid when the unique_ptr is
  // returned, because the object itself does not move, and the destructor joins the thread before
  // the object goes.
  auto* self = server.get();
  auto handler = [self](const httplib::Request& request, httplib::Response& response) { self->handle(&request, &response); };
  // An answer's headers and body are two writes: without this the body waits for a delayed ACK.
  server->server_->set_tcp_nodelay(true);
  // Requests by other methods do not reach handle() and so leave no record.
  server->server_->Post(".*", handler);
  server->server_->Put(".*", handler);
  // Short: an idle kept-alive connection holds the server's stop this long.
  server->server_->set_keep_alive_timeout(1);
  // A loaded client slow to send its chunk or to read the answer is waited for as long as tests wait.
  server->server_->set_read_timeout(static_cast<time_t>(kDefaultWaitSeconds), 0);
  server->server_->set_write_timeout(static_cast<time_t>(kDefaultWaitSeconds), 0);
  server->port_ = server->server_->bind_to_any_port(kLoopbackAddress);
  if (server->port_ <= 0) throw std::runtime_error("cannot bind the upload server");
  server->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  while (!server->server_->is_running()) std::this_thread::yield();
  return server;
}

ResumableUploadServer::~ResumableUploadServer() {
  // Makes listen_after_bind() return, which the join waits for. handle() never sleeps for a test's
  // signal, so nothing has to be woken first.
  server_->stop();
  thread_.join();
}

std::string ResumableUploadServer::baseURL() const { return "http://" + std::string(kLoopbackAddress) + ":" + std::to_string(port_); }
std::string ResumableUploadServer::startURL() const { return baseURL() + "/upload"; }

// Sent with later regular start and query answers; zero or less leaves the header out.
void ResumableUploadServer::setGranularity(long long granularity) {
  std::lock_guard lock(mutex_);
  granularity_ = granularity;
}
// With nullopt, start answers give the server's own session URL again.
void ResumableUploadServer::setLocationOverride(std::optional<std::string> location) {
  std::lock_guard lock(mutex_);
  locationOverride_ = std::move(location);
}
void ResumableUploadServer::setStartUploadStatus(std::string status) {
  std::lock_guard lock(mutex_);
  startStatus_ = std::move(status);
}
// Scripts are used in order, and only the front one is looked at. With "query" queued before
// "upload", an upload that comes first gets the regular answer and both scripts stay.
void ResumableUploadServer::script(UploadScript answer) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(answer));
}

Recorded<UploadRequestRecord> ResumableUploadServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}
Recorded<std::size_t> ResumableUploadServer::chunkSizes() const {
  std::lock_guard lock(mutex_);
  Recorded<std::size_t> sizes;
  for (const auto& r : requests_) {
    // Counts what was sent, not what was kept: chunks that were refused or answered by a script
    // are listed too, and a finalize without a body adds 0.
    if (r.command == "upload" || r.command == "upload, finalize" || r.command == "finalize") sizes.push_back(r.bodySize);
  }
  return sizes;
}
std::string ResumableUploadServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
bool ResumableUploadServer::finalized() const {
  std::lock_guard lock(mutex_);
  return finalized_;
}
bool ResumableUploadServer::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void ResumableUploadServer::handle(const void* requestPointer, void* responsePointer) {
  const auto& request = *static_cast<const httplib::Request*>(requestPointer);
  auto& response = *static_cast<httplib::Response*>(responsePointer);
  UploadRequestRecord record;
  record.method = request.method;
  record.path = request.path;
  record.command = headerOf(request, "X-Goog-Upload-Command").value_or("");
  if (auto offset = headerOf(request, "X-Goog-Upload-Offset")) record.offset = std::stoll(*offset);
  record.fullLength = headerOf(request, "X-Goog-Upload-Content-Length");
  record.userAgent = headerOf(request, "User-Agent").value_or("");
  record.authorization = headerOf(request, "Authorization");
  record.bodySize = request.body.size();

  // Held to the end, so recording a request, taking its script and changing the upload's state are
  // one step. Code below must read the members directly, as the getters lock mutex_ themselves;
  // baseURL() does not.
  std::lock_guard lock(mutex_);
  requests_.push_back(record);
  std::optional<UploadScript> scripted;
  // A script with an empty command fits any request.
  if (!scripts_.empty() && (scripts_.front().command.empty() || scripts_.front().command == record.command)) {
    scripted = scripts_.front();
    scripts_.pop_front();
  }
  const bool isUpload = record.command == "upload" || record.command == "upload, finalize" || record.command == "finalize";
  if (scripted) {
    // Lets the server keep bytes whose answer fails. With 100 bytes held, a 50-byte chunk at
    // offset 100 and a dropped connection, the next regular query reports 150. A chunk at any
    // other offset is not kept, and a scripted finalize does not set finalized_.
    if (scripted->keepBytes && isUpload && record.offset && *record.offset == static_cast<long long>(received_.size())) {
      received_ += request.body;
    }
    if (scripted->dropConnection) {
      // Headers promise a body that never comes: the connection ends in the middle of the answer.
      response.set_header("X-Goog-Upload-Status", "active");
      response.set_content_provider(100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    response.status = scripted->status;
    if (scripted->uploadStatus) response.set_header("X-Goog-Upload-Status", *scripted->uploadStatus);
    if (scripted->sizeReceived) response.set_header("X-Goog-Upload-Size-Received", std::to_string(*scripted->sizeReceived));
    response.set_content(scripted->body, "text/plain");
    return;
  }
  // Leaves received_ and the flags as they are, so one server object stands for one upload.
  if (record.command == "start") {
    response.set_header("X-Goog-Upload-Status", startStatus_);
    response.set_header("X-Goog-Upload-URL", locationOverride_.value_or(baseURL() + kSessionPath));
    if (granularity_ > 0) response.set_header("X-Goog-Upload-Chunk-Granularity", std::to_string(granularity_));
    response.set_content("", "text/plain");
    return;
  }
  if (record.command == "query") {
    // Finalized is tested first, so an upload with both flags set reports "final".
    response.set_header("X-Goog-Upload-Status", finalized_ ? "final" : cancelled_ ? "cancelled" : "active");
    response.set_header("X-Goog-Upload-Size-Received", std::to_string(received_.size()));
    if (granularity_ > 0) response.set_header("X-Goog-Upload-Chunk-Granularity", std::to_string(granularity_));
    return;
  }
  if (record.command == "cancel") {
    cancelled_ = true;
    response.set_header("X-Goog-Upload-Status", "cancelled");
    return;
  }
  if (isUpload) {
    // A chunk must start where the held bytes end.
    if (!record.offset || *record.offset != static_cast<long long>(received_.size())) {
      // With 100 bytes held, a chunk at offset 80, or one without an offset, is refused whole. The
      // status stays "active", so the client can query the size and resume.
      response.status = 400;
      response.set_header("X-Goog-Upload-Status", "active");
      response.set_content("offset mismatch", "text/plain");
      return;
    }
    received_ += request.body;
    // Both "upload, finalize" and a plain "finalize" end the upload, after their own bytes, if
    // any, were added above.
    if (record.command != "upload") {
      finalized_ = true;
      response.set_header("X-Goog-Upload-Status", "final");
      response.set_content("uploaded " + std::to_string(received_.size()), "text/plain");
    } else {
      response.set_header("X-Goog-Upload-Status", "active");
    }
    return;
  }
  // Reached with a missing or unknown command; the request has been recorded all the same.
  response.status = 400;
}

}  // namespace testsupport
