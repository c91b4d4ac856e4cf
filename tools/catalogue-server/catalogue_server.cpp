#include "tools/catalogue-server/catalogue_server.h"
#include "tools/catalogue-server/pictures.h"

#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "tools/catalogue-server/src/answers.h"
#include "tools/catalogue-server/src/endpoints.h"
#include "tools/catalogue-server/src/signature.h"

namespace catalogue {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr const char* kNotJsonBody = "<html><body><h1>502 Bad Gateway</h1></body></html>";
constexpr const char* kNewUserEndpoint = "newuser";

struct ByteRange {
  size_t first = 0;
  size_t last = 0;  // inclusive
  bool satisfiable = true;
};

// A single "bytes=" range of a file of this size; nothing when the header asks for something else
// (several ranges, or text that is no range), and the whole file is sent then.
std::optional<ByteRange> parseRange(const std::string& header, size_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit) || header.find(',') != std::string::npos) return std::nullopt;
  std::string bounds = header.substr(kUnit.size());
  size_t dash = bounds.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string from = bounds.substr(0, dash);
  std::string to = bounds.substr(dash + 1);
  auto digits = [](const std::string& text) {
    return !text.empty() && text.size() < 19 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  };
  constexpr ByteRange kUnsatisfiable{0, 0, false};
  if (from.empty()) {  // the last n bytes
    if (!digits(to)) return std::nullopt;
    size_t count = std::min<size_t>(std::stoull(to), size);
    if (count == 0) return kUnsatisfiable;
    return ByteRange{size - count, size - 1};
  }
  if (!digits(from) || (!to.empty() && !digits(to))) return std::nullopt;
  size_t first = std::stoull(from);
  if (first >= size) return kUnsatisfiable;
  size_t last = to.empty() ? size - 1 : std::min<size_t>(std::stoull(to), size - 1);
  if (first > last) return std::nullopt;  // a range written backwards is ignored
  return ByteRange{first, last};
}

// The headers as the client sent them, without the ones the library adds for the peer's address.
std::vector<std::pair<std::string, std::string>> sentHeaders(const httplib::Request& request) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT") {
      headers.emplace_back(name, value);
    }
  }
  return headers;
}

// Announces the whole body, sends its first half and then closes the connection.
void sendHalf(httplib::Response& response, std::string body, const std::string& contentType) {
  auto bytes = std::make_shared<std::string>(std::move(body));
  response.set_content_provider(bytes->size(), contentType,
                                [bytes, sent = false](size_t, size_t, httplib::DataSink& sink) mutable {
                                  if (sent) return false;
                                  sent = true;
                                  sink.write(bytes->data(), bytes->size() / 2);
                                  return true;
                                });
}

// Sends the first half without announcing any length, then ends the body by closing the connection: to
// the client the answer looks complete.
void sendHalfUnannounced(httplib::Response& response, std::string body, const std::string& contentType) {
  auto bytes = std::make_shared<std::string>(std::move(body));
  response.set_content_provider(contentType, [bytes](size_t offset, httplib::DataSink& sink) {
    if (offset >= bytes->size() / 2) {
      sink.done();
      return true;
    }
    sink.write(bytes->data() + offset, bytes->size() / 2 - offset);
    return true;
  });
}

}  // namespace

std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

CatalogueServer::CatalogueServer(std::shared_ptr<CatalogueState> state, ServerOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

CatalogueServer::~CatalogueServer() { stop(); }

int CatalogueServer::start() {
  server_ = std::make_unique<httplib::Server>();
  // A client's idle keep-alive connection holds stop() for this long; keep it short.
  server_->set_keep_alive_timeout(1);
  // An answer goes out as two writes (headers, then body); with Nagle's algorithm the second waits for
  // the client's delayed acknowledgement, about 40 ms on loopback. Accepted sockets inherit the option.
  server_->set_tcp_nodelay(options_.tcpNoDelay);
  auto api = [this](const httplib::Request& request, httplib::Response& response) { handleApi(request, response); };
  server_->Get(R"(/api/([A-Za-z0-9]+))", api);
  server_->Post(R"(/api/([A-Za-z0-9]+))", api);
  server_->Get(R"(/(files|slow|drop|cut)/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    handleFile(request, response, request.matches[1]);
  });
  server_->Get(R"(/pictures/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
    handlePicture(request, response);
  });
  // Every answer sent, also the library's own for a path no route takes.
  if (options_.accessLog) {
    server_->set_logger([log = options_.accessLog](const httplib::Request& request, const httplib::Response& response) {
      log(request.method, request.path, response.status);
    });
  }
  // Address reuse only: the library's default also shares the port with another listener, which would
  // let a second server start on a port in use and split the requests with the first.
  server_->set_socket_options([](int socket) {
    int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  errno = 0;
  port_ = options_.port == 0 ? server_->bind_to_any_port(options_.host)
                             : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) {
    const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
    throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port) + reason);
  }
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    listenEnded_ = true;
  });
  // The server's stop() does nothing until its thread is accepting, so a stop right after start would
  // leave the thread listening forever: hand the server out only once it runs. The wait is a few
  // microseconds.
  while (!server_->is_running() && !listenEnded_) std::this_thread::yield();
  return port_;
}

void CatalogueServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  stopping_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CatalogueServer::baseUrl() const { return "http://" + options_.host + ":" + std::to_string(port_); }

void CatalogueServer::setBehaviour(const std::string& endpoint, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviours_[endpoint] = std::move(behaviour);
  behaviourCounts_[endpoint] = 0;
}

void CatalogueServer::clearBehaviours() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
  behaviourCounts_.clear();
  released_.clear();
}

void CatalogueServer::release(const std::string& endpoint) {
  {
    std::lock_guard lock(mutex_);
    released_.insert(endpoint);
  }
  stopping_.notify_all();
}

void CatalogueServer::setFile(const std::string& path, std::string bytes, std::string contentType) {
  // The tag names this version of the file, so that a resumed download of an older one is sent whole.
  char tag[24];
  std::snprintf(tag, sizeof tag, "\"%016zx\"", std::hash<std::string>{}(bytes));
  std::lock_guard lock(mutex_);
  files_[path] = File{std::move(bytes), std::move(contentType), tag};
}

std::vector<LoggedRequest> CatalogueServer::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> all;
  all.reserve(log_.size());
  for (const auto& entry : log_) all.push_back(*entry);
  return all;
}

std::vector<LoggedRequest> CatalogueServer::requests(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<LoggedRequest> matching;
  for (const auto& entry : log_) {
    if (entry->endpoint == endpoint) matching.push_back(*entry);
  }
  return matching;
}

void CatalogueServer::clearRequests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::shared_ptr<LoggedRequest> CatalogueServer::record(LoggedRequest entry) {
  auto logged = std::make_shared<LoggedRequest>(std::move(entry));
  std::lock_guard lock(mutex_);
  log_.push_back(logged);
  logged_.notify_all();
  return logged;
}

bool CatalogueServer::waitForRequests(const std::string& endpoint, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(log_.begin(), log_.end(), [&](const auto& logged) {
             return logged->endpoint == endpoint;
           })) >= count;
  });
}

void CatalogueServer::answered(const std::shared_ptr<LoggedRequest>& logged, int status) {
  std::lock_guard lock(mutex_);
  logged->status = status;
}

std::optional<Behaviour> CatalogueServer::takeBehaviour(const std::string& endpoint) {
  std::lock_guard lock(mutex_);
  auto found = behaviours_.find(endpoint);
  if (found == behaviours_.end()) return std::nullopt;
  const Behaviour& behaviour = found->second;
  int seen = behaviourCounts_[endpoint]++;
  if (seen < behaviour.skip) return std::nullopt;
  if (behaviour.times >= 0 && seen >= behaviour.skip + behaviour.times) return std::nullopt;
  return behaviour;
}

bool CatalogueServer::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, delay, [this] { return stopped_; });
}

std::string CatalogueServer::checkRequest(const LoggedRequest& request, std::optional<User>& caller) const {
  for (const char* header : {"X-PLATFORM", "X-APP-VERSION", "X-CHECKSUM"}) {
    if (!request.header(header)) return std::string("Missing header ") + header;
  }
  const QueryItem* timestamp = request.item("timestamp");
  if (!timestamp || !timestamp->value || timestamp->value->empty()) return "Missing timestamp";
  if (*request.header("X-CHECKSUM") != requestChecksum(request.rawQuery, options_.signingKey)) {
    return "Invalid checksum";
  }
  if (request.endpoint == kNewUserEndpoint) return "";
  const QueryItem* user = request.item("user");
  if (!user || !user->value) return "Missing user";
  int64_t uid = std::strtoll(user->value->c_str(), nullptr, 10);
  caller = state_->authenticate(uid, request.header("X-USERTOKEN").value_or(""));
  return caller ? "" : "Unknown user or session token";
}

void CatalogueServer::handleApi(const httplib::Request& request, httplib::Response& response) {
  LoggedRequest entry;
  entry.method = request.method;
  entry.path = request.path;
  entry.endpoint = request.matches[1];
  size_t question = request.target.find('?');
  entry.rawQuery = question == std::string::npos ? "" : request.target.substr(question + 1);
  entry.headers = sentHeaders(request);
  entry.body = request.body;

  // Set when the request is answered with an error before its endpoint runs.
  std::optional<EndpointAnswer> refused;
  std::optional<User> caller;
  const Endpoint* endpoint = findEndpoint(entry.endpoint);
  auto items = decodeQuery(entry.rawQuery);
  if (!endpoint) {
    refused = {404, answers::error(404, "Unknown endpoint " + entry.endpoint)};
  } else if (!items) {
    refused = {400, answers::error(400, "Malformed query")};
  } else {
    entry.items = *items;
    entry.refusal = checkRequest(entry, caller);
    if (!entry.refusal.empty()) refused = {401, answers::error(401, entry.refusal)};
  }

  // A call held back by a delay is logged as it arrives (status 0), so a test can act while its answer
  // waits; any other is logged once answered, with what the endpoint made of it already in the state.
  std::shared_ptr<LoggedRequest> logged;
  auto behaviour = takeBehaviour(entry.endpoint);
  std::optional<EndpointAnswer> madeEarly;
  if (behaviour && behaviour->heldAnswer && behaviour->failure == Failure::none) {
    madeEarly = refused ? *refused : answerCall(*endpoint, {*state_, entry, caller, baseUrl()});
  }
  if (behaviour && (behaviour->delay.count() > 0 || behaviour->held || behaviour->heldAnswer)) {
    logged = record(entry);
    pause(behaviour->delay);
    if (behaviour->held || behaviour->heldAnswer) {
      std::unique_lock lock(mutex_);
      stopping_.wait(lock, [&] { return stopped_ || released_.contains(entry.endpoint); });
    }
  }
  switch (behaviour ? behaviour->failure : Failure::none) {
    case Failure::none: {
      EndpointAnswer answer =
          madeEarly ? *madeEarly : refused ? *refused : answerCall(*endpoint, {*state_, entry, caller, baseUrl()});
      response.status = answer.status;
      response.set_content(answer.body.dump(), kJsonType);
      break;
    }
    case Failure::drop:
      response.status = 200;
      sendHalf(response, answers::error(behaviour->errorCode, behaviour->errorMessage).dump(), kJsonType);
      break;
    case Failure::http500:
      response.status = behaviour->httpStatus;
      response.set_content(answers::error(behaviour->errorCode, behaviour->errorMessage).dump(), kJsonType);
      break;
    case Failure::notJson:
      response.status = 200;
      response.set_content(kNotJsonBody, "text/html");
      break;
    case Failure::badGateway:
      response.status = 502;
      response.set_content(kNotJsonBody, "text/html");
      break;
    case Failure::errorAnswer:
      response.status = 200;
      response.set_content(answers::error(behaviour->errorCode, behaviour->errorMessage).dump(), kJsonType);
      break;
    case Failure::rawBody:
      response.status = 200;
      response.set_content(behaviour->rawBody, kJsonType);
      break;
  }
  if (logged) {
    answered(logged, response.status);
  } else {
    entry.status = response.status;
    record(std::move(entry));
  }
}

void CatalogueServer::handleFile(const httplib::Request& request, httplib::Response& response,
                                 const std::string& route) {
  LoggedRequest entry;
  entry.method = request.method;
  entry.path = request.path;
  entry.headers = sentHeaders(request);
  // The library would cut ranged answers again on its own, writing a wrong Content-Range for a range that
  // runs past the end; ranges are answered here instead.
  const_cast<httplib::Request&>(request).ranges.clear();
  std::optional<File> file;
  {
    std::lock_guard lock(mutex_);
    auto found = files_.find(request.matches[2]);
    if (found != files_.end()) file = found->second;
  }
  if (!file) {
    response.status = 404;
    response.set_content("Not found", "text/plain");
  } else if (route == "files" || route == "slow") {
    auto bytes = std::make_shared<std::string>(std::move(file->bytes));
    response.set_header("Accept-Ranges", "bytes");
    response.set_header("ETag", file->entityTag);
    // Assigned only when asked for: the conditional form trips GCC 12's uninitialised-use check at -O3.
    // A range asked "If-Range" another version is answered with the whole file.
    std::optional<ByteRange> range;
    if (request.has_header("Range") &&
        (!request.has_header("If-Range") || request.get_header_value("If-Range") == file->entityTag)) {
      range = parseRange(request.get_header_value("Range"), bytes->size());
    }
    if (range && !range->satisfiable) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(bytes->size()));
    } else {
      if (range) {
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                 std::to_string(range->last) + "/" + std::to_string(bytes->size()));
        *bytes = bytes->substr(range->first, range->last - range->first + 1);
      } else {
        response.status = 200;
      }
      if (route == "files") {
        response.set_content(*bytes, file->contentType);
      } else {
        response.set_content_provider(bytes->size(), file->contentType,
                                      [this, bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                                        if (offset > 0 && !pause(options_.slowChunkPause)) return false;
                                        sink.write(bytes->data() + offset, std::min(length, options_.slowChunkBytes));
                                        return true;
                                      });
      }
    }
  } else if (route == "cut") {
    response.status = 200;
    sendHalfUnannounced(response, std::move(file->bytes), file->contentType);
  } else {
    response.status = 200;
    sendHalf(response, std::move(file->bytes), file->contentType);
  }
  entry.status = response.status;
  record(std::move(entry));
}

void CatalogueServer::handlePicture(const httplib::Request& request, httplib::Response& response) {
  LoggedRequest entry;
  entry.method = request.method;
  entry.path = request.path;
  entry.headers = sentHeaders(request);
  PictureAnswer answer = answerPicture(request.matches[1]);
  response.status = answer.status;
  response.set_content(std::move(answer.bytes), answer.contentType);
  entry.status = response.status;
  record(std::move(entry));
}

}  // namespace catalogue
