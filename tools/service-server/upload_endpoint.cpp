/*
 * Turns POSTs on the upload routes into recorded uploads and into answers that can be switched per
 * target. handle() checks route, key, content type, encoding and decoded batch in that order and
 * stops at the first failure. The read functions descend through nested messages with
 * readWireFields, and a known nested message that cannot be split fails the whole batch. Uploads,
 * crash reports and behaviours share one non-recursive mutex, which is not held during the
 * configured delay.
 */
#include "tools/service-server/upload_endpoint.h"

#include <httplib.h>

#include <iostream>
#include <thread>

#include "tools/service-server/request_body.h"
#include "tools/service-server/wire_reader.h"

namespace serviceserver {
namespace {

// The first group is exactly four digits, so the std::stoll in handle() has no failure case; the
// second is the path compared with kPathByTarget. /1000/dummy/api/very/long matches here and gets
// its 404 from handle(), so it is still counted and recorded.
constexpr const char* kUploadPattern = R"(/(\d{4})(/v0cc/log/batch|/v1/direrov/legacy/batchlog|/dummy/api/very/long))";
constexpr const char* kAPIKeyHeader = "X-Goog-Api-Key";
constexpr const char* kRetryAfterHeader = "Retry-After";
constexpr const char* kProtobuf = "application/x-protobuf";

const std::map<std::int64_t, std::string> kPathByTarget = {
    {1000, "/v0cc/log/batch"},
    {1001, "/v1/direrov/legacy/batchlog"},
    {1002, "/v1/direrov/legacy/batchlog"},
    {1003, "/dummy/api/very/long"},
};

// Unknown field numbers land in event.fields too, since they are noted before the switch. A
// repeated scalar field keeps its last value. Wire types are not compared here: field 6 sent as a
// varint gives an empty payload.
std::optional<UploadedEvent> readEvent(const std::string& bytes) {
  auto fields = readWireFields(bytes);
  if (!fields) return std::nullopt;
  UploadedEvent event;
  for (const auto& f : *fields) {
    event.fields.insert(f.number);
    switch (f.number) {
      case 1: event.eventTimeMs = static_cast<std::int64_t>(f.value); break;
      case 6: event.payload = f.bytes; break;
      // A negative 32-bit value travels as a 64-bit varint; the cast keeps the low half, so
      // 0xFFFFFFFFFFFFFFFF becomes -1.
      case 11: event.eventCode = static_cast<std::int32_t>(f.value); break;
      case 15: event.timezoneOffsetSeconds = zigzagDecode(f.value); break;
      case 17: event.uptimeMs = static_cast<std::int64_t>(f.value); break;
      // Both members are optionals, so a field that was sent as 0 can be told from one that was
      // not sent.
      case 23: {
        auto info = readWireFields(f.bytes);
        if (!info) return std::nullopt;
        for (const auto& i : *info) {
          if (i.number == 1) event.networkType = static_cast<std::int32_t>(i.value);
          if (i.number == 2) event.mobileSubtype = i.value;
        }
        break;
      }
      default: break;
    }
  }
  return event;
}

std::optional<UploadedLogSource> readLogSource(const std::string& bytes) {
  auto fields = readWireFields(bytes);
  if (!fields) return std::nullopt;
  UploadedLogSource source;
  for (const auto& f : *fields) {
    switch (f.number) {
      case 1: {
        auto client = readWireFields(f.bytes);
        if (!client) return std::nullopt;
        for (const auto& c : *client) {
          if (c.number == 1) source.clientType = static_cast<std::int64_t>(c.value);
          if (c.number == 4) {
            auto apple = readWireFields(c.bytes);
            if (!apple) return std::nullopt;
            // Fields that are not length-delimited appear here with empty text, because
            // readWireFields leaves their bytes empty.
            for (const auto& a : *apple) source.appleClient[a.number] = a.bytes;
          }
        }
        break;
      }
      case 2: source.logSource = static_cast<std::int32_t>(f.value); break;
      case 3: {
        auto event = readEvent(f.bytes);
        if (!event) return std::nullopt;
        source.events.push_back(std::move(*event));
        break;
      }
      case 4: source.requestTimeMs = static_cast<std::int64_t>(f.value); break;
      case 8: source.requestUptimeMs = static_cast<std::int64_t>(f.value); break;
      default: break;
    }
  }
  return source;
}

}  // namespace

std::optional<std::vector<UploadedLogSource>> readBatchUploadRequest(const std::string& body) {
  auto fields = readWireFields(body);
  if (!fields) return std::nullopt;
  std::vector<UploadedLogSource> sources;
  for (const auto& f : *fields) {
    // Other top-level fields are skipped, so an empty body gives an empty vector and not nullopt;
    // handle() tests for both.
    if (f.number != 1 || f.wireType != 2) continue;
    auto source = readLogSource(f.bytes);
    if (!source) return std::nullopt;
    sources.push_back(std::move(*source));
  }
  return sources;
}

void UploadEndpoint::install(httplib::Server& server) {
  // The handler keeps a bare pointer to this endpoint, which therefore has to outlive the server's
  // handling of requests.
  server.Post(kUploadPattern, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
}

void UploadEndpoint::setBehaviour(std::int64_t target, UploadBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  // Replaces the target's whole behaviour. A request that has already copied the old one in
  // handle() still answers with it.
  behaviours_[target] = std::move(behaviour);
}

void UploadEndpoint::clearBehaviours() {
  std::lock_guard lock(mutex_);
  behaviours_.clear();
}

std::vector<Upload> UploadEndpoint::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

std::vector<UploadedEvent> UploadEndpoint::eventsForLogSource(std::int64_t logSource) const {
  std::lock_guard lock(mutex_);
  std::vector<UploadedEvent> events;
  for (const auto& upload : uploads_) {
    for (const auto& source : upload.logSources) {
      if (source.logSource == logSource) events.insert(events.end(), source.events.begin(), source.events.end());
    }
  }
  return events;
}

// Leaves received_ and the behaviours alone, so receivedCount() keeps rising across a clear().
void UploadEndpoint::clear() {
  std::lock_guard lock(mutex_);
  uploads_.clear();
  crashReports_.clear();
}

std::vector<ReceivedCrashReport> UploadEndpoint::crashReports() const {
  std::lock_guard lock(mutex_);
  return crashReports_;
}

void UploadEndpoint::setCrashReportFolder(std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  crashReportFolder_ = std::move(folder);
}

void UploadEndpoint::readCrashReports(const std::vector<UploadedLogSource>& sources) {
  for (const auto& source : sources) {
    if (source.logSource != kCrashReportLogSource) continue;
    for (const auto& event : source.events) {
      auto report = readCrashReport(event.payload);
      if (!report) continue;
      // Locked per report, so reports of two simultaneous uploads may interleave. The lock also
      // covers the size read below: the first report is passed on as 1, and two threads cannot get
      // the same number.
      std::lock_guard lock(mutex_);
      crashReports_.push_back(*report);
      if (!crashReportFolder_.empty()) {
        (void)writeCrashReport(*report, crashReportFolder_, static_cast<int>(crashReports_.size()));
      }
    }
  }
}

void UploadEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  ++received_;
  Upload upload;
  upload.target = std::stoll(request.matches[1].str());
  upload.path = request.path;
  upload.userAgent = headerOf(request, "User-Agent");
  upload.contentType = headerOf(request, "Content-Type");
  upload.contentEncoding = headerOf(request, "Content-Encoding");
  const auto key = headerOf(request, kAPIKeyHeader);
  upload.apiKey = !key ? APIKeyCheck::None : (*key == apiKey_ ? APIKeyCheck::Matching : APIKeyCheck::Wrong);

  // Moves upload into the record, so it has to be the last step on a path and run once; what
  // should be recorded must be set before. The record exists before the handler returns, and so
  // before the library sends the answer.
  auto answer = [&](int status, std::string body = {}) {
    upload.status = status;
    if (!upload.rejection.empty()) std::cerr << "service-server: " << upload.path << " answered " << status << ": " << upload.rejection << std::endl;
    response.status = status;
    if (!body.empty()) response.set_content(body, kProtobuf);
    std::lock_guard lock(mutex_);
    uploads_.push_back(std::move(upload));
  };

  const auto path = kPathByTarget.find(upload.target);
  if (path == kPathByTarget.end() || path->second != request.matches[2].str()) return answer(404);
  // Target 1000 takes no key; the others only the configured one.
  const bool keyOK = upload.target == 1000 ? upload.apiKey == APIKeyCheck::None : upload.apiKey == APIKeyCheck::Matching;
  if (!keyOK) return answer(upload.target == 1000 ? 400 : 403);
  if (upload.contentType != kProtobuf) return answer(400);

  // The HTTP layer may already have inflated a gzip body; inflate here when it still is one.
  std::string received = request.body;
  if (upload.contentEncoding == "gzip" && isGzip(received)) {
    auto inflated = gunzip(received, UploadEndpoint::kMaxBodyBytes);
    if (!inflated) return answer(400);
    received = std::move(*inflated);
  }
  // The client never sends an empty batch; an empty body here is one that inflated to nothing.
  auto sources = readBatchUploadRequest(received);
  if (!sources || sources->empty()) {
    upload.rejection = "the body does not read as a batch upload request";
    return answer(400);
  }
  // A crash report event that does not read as a report is refused whole: taking the batch would let
  // the client delete a report that never arrived.
  for (const auto& source : *sources) {
    // All sources are checked before anything is stored, so a bad second event leaves no report
    // from the first one behind.
    if (source.logSource != kCrashReportLogSource) continue;
    for (std::size_t i = 0; i < source.events.size(); ++i) {
      if (!readCrashReport(source.events[i].payload)) {
        upload.rejection = "event " + std::to_string(i) + " of log source 1206 (" +
                           std::to_string(source.events[i].payload.size()) + " bytes) does not read as a crash report";
        return answer(400);
      }
    }
  }
  upload.decoded = true;
  upload.logSources = std::move(*sources);
  // Takes mutex_ itself, so it must be called without the lock.
  readCrashReports(upload.logSources);

  // Copied out so that the sleep below holds no lock. A target without an entry keeps the
  // defaults: status 200, no delay and no body.
  UploadBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    if (auto found = behaviours_.find(upload.target); found != behaviours_.end()) behaviour = found->second;
  }
  if (behaviour.delay.count() > 0) std::this_thread::sleep_for(behaviour.delay);
  if (behaviour.retryAfter) response.set_header(kRetryAfterHeader, *behaviour.retryAfter);
  if (behaviour.location) response.set_header("Location", *behaviour.location);
  // A wait of 300 ms becomes the bytes 08 AC 02: key 1 << 3, then 300 in groups of seven bits, low
  // group first.
  std::string body = behaviour.waitMillis ? encodeVarintField(1, static_cast<std::uint64_t>(*behaviour.waitMillis))
                                         : std::string();
  // For 200 bytes, encodeVarintField(1, 200) gives 08 C8 01; dropping its one-byte key leaves the
  // length C8 01. The key 0x7A is 15 << 3 | 2.
  if (behaviour.paddingBytes) {
    // Field 15, length-delimited: the key byte, the length as a varint, then the filler.
    std::string length = encodeVarintField(1, behaviour.paddingBytes).substr(1);
    body += '\x7a';
    body += length;
    body.append(behaviour.paddingBytes, 'p');
  }
  answer(behaviour.status, body);
}

}  // namespace serviceserver
