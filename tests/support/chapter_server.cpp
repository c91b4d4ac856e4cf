/*
 * Serves one in-memory file over loopback HTTP and spoils the answers in the way the test has set.
 * The library calls `handle` on its own threads; it copies the settings under `mutex_`, records
 * the request, and leaves a callback that sends the body piece by piece after `handle` has
 * returned. A request that is held waits on `changed_` until the generation differs from the one
 * it started with, or the server is ending. Held requests must therefore be woken before
 * `stopListening`, which joins the serving thread.
 */
#include "tests/support/chapter_server.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {
namespace {

constexpr std::size_t kPiece = 16 * 1024;

// The first byte of "bytes=<n>-"; nothing for any other range.
std::optional<std::size_t> rangeStart(const std::string& range) {
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
  try {
    // The prefix has 6 characters and the dash is one more: "bytes=100-" has 10, so 3 are taken
    // from position 6, giving 100. "bytes=-" leaves an empty string, on which stoul throws, so it
    // counts as no range.
    return std::stoul(range.substr(6, range.size() - 7));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ChapterServer::ChapterServer(Version version, std::string path) : path_(std::move(path)), version_(std::move(version)) {
  listen();
}

ChapterServer::~ChapterServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a waiter cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  stopListening();
}

void ChapterServer::listen() {
  server_ = std::make_unique<httplib::Server>();
  server_->set_keep_alive_timeout(1);
  server_->set_tcp_nodelay(true);  // each piece goes out at once
  server_->Get(path_, [this](const httplib::Request& request, httplib::Response& response) { handle(request, response); });
  // The first call takes a free port and keeps it; later calls bind the same one, so `url()` stays
  // valid across an outage.
  if (port_ == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else if (!server_->bind_to_port("127.0.0.1", port_)) {
    throw std::runtime_error("the chapter server's port is taken");
  }
  // The thread gets the plain pointer, so it does not read `server_` itself. The wait that follows
  // keeps a prompt stop from coming before the accept loop runs.
  thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void ChapterServer::stopListening() {
  if (!server_) return;
  server_->stop();
  // The join comes before the reset because the thread still uses the server object.
  thread_.join();
  server_.reset();
}

std::string ChapterServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + path_; }

void ChapterServer::setVersion(Version version) {
  std::lock_guard lock(mutex_);
  // The generation stays as it is: held requests remain held, and transfers under way go on with
  // their own copy of the old bytes.
  version_ = std::move(version);
}

void ChapterServer::setAnswer(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    answer_ = answer;
    ++generation_;
  }
  changed_.notify_all();
}

void ChapterServer::release() {
  {
    std::lock_guard lock(mutex_);
    // `answer_` is kept, so a later request stalls or stays silent again under the same setting.
    ++generation_;
  }
  changed_.notify_all();
}

void ChapterServer::setReachable(bool reachable) {
  if (reachable) {
    if (!server_) listen();
    return;
  }
  release();  // the held answers end, so the server can stop
  stopListening();
}

std::vector<ChapterServer::Request> ChapterServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ChapterServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ChapterServer::waitForChange(std::unique_lock<std::mutex>& lock, std::uint64_t generation) {
  // The comparison is with the generation the request began with, so a release that came before
  // this wait is noticed: begun at 3, now 4, it returns at once. The mutex is free while waiting.
  changed_.wait(lock, [&] { return stopping_ || generation_ != generation; });
}

void ChapterServer::handle(const httplib::Request& request, httplib::Response& response) {
  Request recorded;
  if (request.has_header("Range")) recorded.range = request.get_header_value("Range");
  if (request.has_header("If-Range")) recorded.ifRange = request.get_header_value("If-Range");
  // The answer is made here, whole: the library must not cut the body to the range again.
  const_cast<httplib::Request&>(request).ranges.clear();

  std::unique_lock lock(mutex_);
  const Version version = version_;
  const Answer answer = answer_;
  const std::uint64_t generation = generation_;
  recorded.entityTag = version.entityTag;
  if (answer.silent) {
    // Recorded before the wait, so a test can see the request while it is still held. Silence is
    // tested first and wins over a refusal.
    requests_.push_back(recorded);
    waitForChange(lock, generation);
    response.status = 503;  // to nobody: the client has gone
    return;
  }
  if (answer.refusal) {
    recorded.status = *answer.refusal;
    requests_.push_back(recorded);
    response.status = *answer.refusal;
    response.set_content("refused", "text/plain");
    return;
  }
  // The first byte asked for, or none (the whole file): a plain value, which the optimiser reads cleanly.
  const std::optional<std::size_t> asked = recorded.range ? rangeStart(*recorded.range) : std::nullopt;
  const bool ranged = asked.has_value();
  const std::size_t start = asked.value_or(0);
  // If-Range compares strongly: a weak tag never names the version a range may continue.
  const bool sameVersion =
      !recorded.ifRange || (!recorded.ifRange->starts_with("W/") && *recorded.ifRange == version.entityTag);
  const std::size_t total = version.body.size();
  std::size_t from = 0;
  // With 1000 bytes, "bytes=400-" gives "bytes 400-999/1000"; skipping 50 ahead starts at 450, and
  // a huge skip stops at 999. A start at or past the end gets the whole file with 200, which also
  // keeps `total - 1` from wrapping on an empty file.
  if (ranged && start < total && (sameVersion || answer.ignoresIfRange)) {
    from = std::min(start + answer.skipsAhead, total - 1);
    response.status = 206;
    response.set_header("Content-Range",
                        "bytes " + std::to_string(from) + "-" + std::to_string(total - 1) + "/" + std::to_string(total));
  } else {
    response.status = 200;
  }
  recorded.status = response.status;
  recorded.from = from;
  requests_.push_back(recorded);
  lock.unlock();

  response.set_header("ETag", version.entityTag);
  response.set_header("Accept-Ranges", "bytes");
  // The callback outlives this call, so it shares ownership of the bytes.
  auto body = std::make_shared<const std::string>(version.body);
  response.set_content_provider(
      total - from, "audio/wav",
      [this, body, from, answer, generation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // `offset` counts from the start of this body, whereas the cut and stall points are
        // offsets in the file.
        const std::size_t at = from + offset;
        if (answer.cutAt && at >= *answer.cutAt) return false;  // the connection closes
        if (answer.stallAt && at >= *answer.stallAt) {
          std::unique_lock lock(mutex_);
          waitForChange(lock, generation);
          return false;
        }
        // A piece ends at the nearest limit. For a whole file cut at 20000, the writes are at most
        // 16384 and then 3616 bytes, and the next call finds the cut reached.
        std::size_t end = std::min(at + std::min(length, kPiece), body->size());
        if (answer.cutAt) end = std::min(end, *answer.cutAt);
        if (answer.stallAt) end = std::min(end, *answer.stallAt);
        return sink.write(body->data() + at, end - at);
      });
}

}  // namespace testsupport
