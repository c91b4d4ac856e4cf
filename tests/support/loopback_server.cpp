/*
 * Turns a table of per-path behaviours into live HTTP or HTTPS answers on the loopback address.
 * The constructor binds a port and runs the library's listen loop on thread_; the library then
 * calls handle() on its own worker threads, which logs the request, copies the path's Behaviour
 * and builds the answer from it. Tests change routes and read the log from their own thread, so
 * mutex_ guards routes_, released_, requests_ and stopping_. The condition variable stopped_ wakes
 * waiting answers both for release() and for shutdown, and the destructor must wake them before it
 * joins the thread.
 */
#include "tests/support/loopback_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "tests/support/run_loop_wait.h"
#include "tests/support/test_certificates.h"

namespace testsupport {
namespace {

constexpr std::string_view kLoopbackAddress = "127.0.0.1";
constexpr std::string_view kAnyPath = ".*";
constexpr std::string_view kETag = "\"etag\"";
constexpr std::size_t kKeepAliveRequests = 1'000'000;
constexpr time_t kKeepAliveSeconds = 1;
// How long the server waits on a client that is slow to send (a TLS handshake, a request) or to take the
// answer: as long as the tests wait for anything, so only a client that really stalls is cut off. The
// library's own 5 s cut loaded clients off mid-handshake.
constexpr time_t kClientWaitSeconds = static_cast<time_t>(kDefaultWaitSeconds);

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b. The casts matter as well: std::tolower is undefined for a negative char.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// A header sent with an empty value gives an empty string, so a test can tell it from one that was
// not sent.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return std::nullopt;
}

std::unique_ptr<LoopbackServer> LoopbackServer::startHTTP() {
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::make_unique<httplib::Server>(), "http"));
}

std::unique_ptr<LoopbackServer> LoopbackServer::startHTTPS(const TestCertificate& certificate) {
  auto server = std::make_unique<httplib::SSLServer>(certificate.certificate(), certificate.key());
  // The library's constructor does not throw on a bad certificate or key; it leaves an invalid
  // server that has to be asked.
  if (!server->is_valid()) throw std::runtime_error("cannot set up the TLS server");
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(server), "https"));
}

LoopbackServer::LoopbackServer(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_max_count(kKeepAliveRequests);
  // An idle keep-alive connection holds the server's shutdown this long, so it stays short; a client
  // that reuses a connection the server has just closed must cope (a fresh connection when it is safe to).
  server_->set_keep_alive_timeout(kKeepAliveSeconds);
  server_->set_read_timeout(kClientWaitSeconds, 0);
  server_->set_write_timeout(kClientWaitSeconds, 0);
  auto handler = [this](const httplib::Request& request, httplib::Response& response) { handle(&request, &response); };
  const std::string any(kAnyPath);
  // One handler serves all the methods, and the pattern matches any path, so the choice by path is
  // left to handle(). The library sends HEAD requests to the GET handlers.
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);
  // Bound and listening from here on: connections wait in the backlog until the thread accepts them.
  port_ = server_->bind_to_any_port(std::string(kLoopbackAddress));
  if (port_ <= 0) throw std::runtime_error("cannot bind the loopback server");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    // Ends the constructor's wait below even when listening fails at once and is_running() never
    // turns true.
    listenEnded_ = true;
  });
  // The server's stop() does nothing until its thread is accepting, so a stop right after start would
  // leave the thread listening forever: hand the server out only once it runs. The wait is a few
  // microseconds.
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
}

LoopbackServer::~LoopbackServer() {
  {
    // Set under the lock so that a handler which has just checked stopping_, but does not sleep
    // yet, cannot miss the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Delayed, held and trickling answers give up now. The listen loop returns only after its
  // workers finish, so an answer still held would block the join.
  stopped_.notify_all();
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::baseURL() const {
  return scheme_ + "://" + std::string(kLoopbackAddress) + ":" + std::to_string(port_);
}

std::string LoopbackServer::url(std::string_view pathAndQuery) const { return baseURL() + std::string(pathAndQuery); }

// Replaces an earlier behaviour of the path; a request already being answered keeps the copy it
// took. handle() looks up the path without its query, so register it without one.
void LoopbackServer::route(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(behaviour);
}

void LoopbackServer::redirect(const std::string& path, int status, const std::string& location) {
  Behaviour behaviour;
  behaviour.status = status;
  behaviour.headers = {{"Location", location}};
  behaviour.body = "redirecting";
  route(path, std::move(behaviour));
}

RecordedRequests LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy, so the caller reads it without the lock and later requests do not show up in it.
  return RecordedRequests(requests_);
}

std::size_t LoopbackServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Empties the log only: routes, released paths and the count of generated bytes stay.
void LoopbackServer::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void LoopbackServer::release(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // The path is never taken out again, so a held behaviour routed to it later answers at once.
    released_.insert(path);
  }
  stopped_.notify_all();
}

// True when the whole time has passed, false when the server is stopping. A release() wakes this
// wait too, but the predicate is still false then, so it sleeps on for the rest of the time.
bool LoopbackServer::waitOrStop(double seconds) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// The pointers are void because the header declares only httplib::Server; they must be the Request
// and Response that the constructor's handler passes.
void LoopbackServer::handle(const void* requestPointer, void* responsePointer) {
  const auto& request = *static_cast<const httplib::Request*>(requestPointer);
  auto& response = *static_cast<httplib::Response*>(responsePointer);
  RecordedRequest recorded{request.method, request.target, {}, request.body, {}};
  for (const auto& [name, part] : request.files) {
    recorded.formParts.push_back({part.name, part.filename, part.content_type, part.content});
  }
  for (const auto& [name, value] : request.headers) {
    // httplib adds these itself; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    recorded.headers.emplace_back(name, value);
  }
  std::optional<Behaviour> found;
  {
    // Logged before any delay or hold, so a test can wait for requestCount() to rise and then call
    // release(). The behaviour is copied out so that the answer is built without the lock.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(recorded));
    if (auto it = routes_.find(request.path); it != routes_.end()) found = it->second;
  }
  if (!found) {
    response.status = 404;
    response.set_content("not found", "text/plain");
    return;
  }
  const Behaviour behaviour = std::move(*found);
  if (behaviour.delaySeconds > 0 && !waitOrStop(behaviour.delaySeconds)) return;
  if (behaviour.held) {
    std::unique_lock lock(mutex_);
    // The wait gives up the mutex while it sleeps, so other requests and release() can proceed. A
    // path released beforehand passes straight through.
    stopped_.wait(lock, [&] { return stopping_ || released_.count(request.path) > 0; });
    if (stopping_) return;
  }
  if (behaviour.rangeAnswer && request.has_header("Range")) {
    const_cast<httplib::Request&>(request).ranges.clear();  // or the library cuts the body again
    response.status = behaviour.rangeAnswer->status;
    for (const auto& [name, value] : behaviour.rangeAnswer->headers) response.set_header(name, value);
    // Shared because the library calls the chunked provider after handle() has returned and its
    // locals are gone.
    auto body = std::make_shared<const std::string>(behaviour.rangeAnswer->body);
    if (!behaviour.rangeAnswer->chunked) {
      response.set_content(*body, behaviour.contentType.c_str());
      return;
    }
    response.set_chunked_content_provider(behaviour.contentType.c_str(), [body](std::size_t offset, httplib::DataSink& sink) {
      // The offset counts the bytes already written: a 10-byte body goes out whole at offset 0,
      // and the next call, at offset 10, ends the chunks. An empty body ends at the first call.
      if (offset < body->size()) return sink.write(body->data() + offset, body->size() - offset);
      sink.done();
      return true;
    });
    return;
  }
  response.status = behaviour.status;
  for (const auto& [name, value] : behaviour.headers) response.set_header(name, value);

  if (behaviour.generatedBytes > 0) {
    static constexpr std::size_t kPiece = 64 * 1024;
    auto filler = std::make_shared<const std::string>(kPiece, 'x');
    // Each answer counts its own progress in sent and reuses one filler block. For 150000 bytes
    // the pieces are 65536, 65536 and 18928; a chunked answer then needs one more call to reach
    // done().
    auto produce = [this, filler, total = behaviour.generatedBytes, sent = std::size_t{0}](
                       std::size_t, httplib::DataSink& sink) mutable {
      if (sent >= total) {
        sink.done();
        return true;
      }
      const std::size_t n = std::min(kPiece, total - sent);
      if (!sink.write(filler->data(), n)) return false;
      sent += n;
      // Counted only after the write succeeded, and summed over all generated answers of this
      // server. Atomic, since tests read it without the lock.
      generatedSent_ += n;
      return true;
    };
    if (behaviour.announceLength) {
      response.set_content_provider(behaviour.generatedBytes, behaviour.contentType.c_str(),
                                    [produce](std::size_t offset, std::size_t, httplib::DataSink& sink) mutable {
                                      return produce(offset, sink);
                                    });
    } else {
      response.set_chunked_content_provider(behaviour.contentType.c_str(),
                                            [produce](std::size_t offset, httplib::DataSink& sink) mutable {
                                              return produce(offset, sink);
                                            });
    }
    return;
  }
  auto body = std::make_shared<const std::string>(behaviour.body);
  if (behaviour.supportsRanges) {
    response.set_header("ETag", std::string(kETag));
    response.set_header("Accept-Ranges", "bytes");
    // An absent If-Range reads as an empty string, which counts as a match below. With another tag
    // the behaviour's own status stays set.
    const auto ifRange = request.get_header_value("If-Range");
    // httplib answers a Range itself (206, Content-Range, the slice) when the status is left unset.
    if (!request.ranges.empty() && (ifRange.empty() || ifRange == kETag)) response.status = -1;
  }
  if (!behaviour.dropAfterBytes && behaviour.trickleBytes == 0) {
    response.set_content(*body, behaviour.contentType.c_str());
    return;
  }
  // A 10-byte body with dropAfterBytes 7 and trickleBytes 3 goes out as 3, 3 and 1 bytes; the call
  // at offset 7 then fails the transfer, although the headers announced 10. Without trickleBytes a
  // piece is the whole body.
  const std::size_t limit = behaviour.dropAfterBytes.value_or(body->size());
  const std::size_t piece = behaviour.trickleBytes ? behaviour.trickleBytes : body->size();
  response.set_content_provider(
      body->size(), behaviour.contentType.c_str(),
      [this, body, limit, piece, interval = behaviour.trickleIntervalSeconds, first = true](
          std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
        if (offset >= limit) return false;  // drop the connection
        // The pause comes before each piece but the first, and a drop does not wait for it. A
        // stopping server ends the transfer here.
        if (!first && interval > 0 && !waitOrStop(interval)) return false;
        first = false;
        sink.write(body->data() + offset, std::min({piece, limit - offset, length}));
        return true;
      });
}

}  // namespace testsupport
