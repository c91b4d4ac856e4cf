/*
 * Serves protobuf-encoded experiment snapshots over POST. The handler inflates the body if it is
 * still gzip, decodes it into the SDK names asked for, logs the request, waits out any configured
 * delay and then builds the answer from the stored snapshots. Snapshots, behaviour and log share
 * one non-recursive mutex; the handler takes it in short stretches, because answerFor locks it
 * again and the sleep must not block other threads.
 */
#include "tools/service-server/experiment_endpoint.h"

#include <httplib.h>

#include <cstring>
#include <thread>

#include "tools/service-server/request_body.h"
#include "tools/service-server/wire_reader.h"

namespace serviceserver {
namespace {

constexpr const char* kPath = "/sdk-exp";
constexpr const char* kAnswerType = "application/x-protobuf";

// ---- writing ----

void putVarint(std::string& out, std::uint64_t v) {
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
  // 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}
// The key packs the field number above three bits of wire type, so field 2 with wire type 2 is
// 0x12.
void putKey(std::string& out, std::uint32_t number, int wireType) { putVarint(out, (std::uint64_t(number) << 3) | wireType); }
void putBytes(std::string& out, std::uint32_t number, const std::string& bytes) {
  putKey(out, number, 2);
  putVarint(out, bytes.size());
  out += bytes;
}
void putInt(std::string& out, std::uint32_t number, std::int64_t value) {
  putKey(out, number, 0);
  // A negative value turns into a large unsigned one here and takes ten bytes; -1 is nine 0xFF
  // bytes and 0x01.
  putVarint(out, static_cast<std::uint64_t>(value));
}
void putDouble(std::string& out, std::uint32_t number, double value) {
  putKey(out, number, 1);
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((bits >> (8 * i)) & 0xFF);
}

std::string encodeSnapshot(const std::string& sdkName, const FixtureSnapshot& snapshot) {
  std::string out;
  putBytes(out, 1, sdkName);
  for (const auto& experiment : snapshot.experiments) {
    std::string e;
    putInt(e, 1, experiment.id);
    for (const auto& flag : experiment.flags) {
      std::string f;
      putBytes(f, 1, flag.name);
      // The variant holds one alternative, so one of these four tests matches, and a zero or false
      // value is still written.
      if (auto i = std::get_if<std::int64_t>(&flag.value)) putInt(f, 2, *i);
      if (auto s = std::get_if<std::string>(&flag.value)) putBytes(f, 3, *s);
      if (auto d = std::get_if<double>(&flag.value)) putDouble(f, 4, *d);
      if (auto b = std::get_if<bool>(&flag.value)) putInt(f, 5, *b ? 1 : 0);
      putBytes(e, 2, f);
    }
    putBytes(out, 2, e);
  }
  return out;
}

// ---- reading ----

std::optional<ReceivedClientProperty> readClient(const std::string& bytes) {
  auto fields = readWireFields(bytes);
  if (!fields) return std::nullopt;
  ReceivedClientProperty client;
  // Scalar fields that repeat keep the last value, custom properties accumulate in order, and
  // unknown numbers are skipped. One unreadable custom property rejects the whole client.
  for (const auto& f : *fields) {
    switch (f.number) {
      case 1: client.sdkName = f.bytes; break;
      case 2: client.diversionID = f.bytes; break;
      case 3: client.sdkVersion = static_cast<std::int64_t>(f.value); break;
      case 4: client.appID = f.bytes; break;
      case 5: {
        auto custom = readWireFields(f.bytes);
        if (!custom) return std::nullopt;
        ReceivedCustomProperty property;
        for (const auto& c : *custom) {
          if (c.number == 1) property.name = c.bytes;
          if (c.number == 2) property.value = c.bytes;
        }
        client.customProperties.push_back(std::move(property));
        break;
      }
      default: break;
    }
  }
  return client;
}

}  // namespace

std::optional<ReceivedExperimentRequest> readExperimentRequest(const std::string& body) {
  auto fields = readWireFields(body);
  if (!fields) return std::nullopt;
  ReceivedExperimentRequest request;
  for (const auto& f : *fields) {
    if (f.number == 1 && f.wireType == 2) {
      auto app = readWireFields(f.bytes);
      if (!app) return std::nullopt;
      for (const auto& a : *app) {
        // Length-delimited values are kept as they are; others become signed decimal text, so a
        // varint with all 64 bits set is stored as -1. A repeated field number overwrites the
        // earlier entry.
        request.appProperty[a.number] = a.wireType == 2 ? a.bytes : std::to_string(static_cast<std::int64_t>(a.value));
      }
    } else if (f.number == 2 && f.wireType == 2) {
      auto client = readClient(f.bytes);
      if (!client) return std::nullopt;
      request.clients.push_back(std::move(*client));
    }
  }
  request.decoded = true;
  return request;
}

void ExperimentEndpoint::install(httplib::Server& server) {
  server.Post(kPath, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
}

void ExperimentEndpoint::setSnapshot(const std::string& sdkName, FixtureSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  snapshots_[sdkName] = std::move(snapshot);
}

void ExperimentEndpoint::clearSnapshots() {
  std::lock_guard lock(mutex_);
  snapshots_.clear();
}

void ExperimentEndpoint::setBehaviour(ExperimentBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

std::vector<ReceivedExperimentRequest> ExperimentEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int ExperimentEndpoint::requestCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(log_.size());
}

void ExperimentEndpoint::clear() {
  std::lock_guard lock(mutex_);
  // Snapshots and behaviour stay in force; the log alone is emptied.
  log_.clear();
}

std::string ExperimentEndpoint::answerFor(const std::vector<std::string>& sdkNames) const {
  std::lock_guard lock(mutex_);
  std::string direct, responses;
  for (const auto& name : sdkNames) {
    auto found = snapshots_.find(name);
    // A name without a snapshot is left out of the answer, and a name asked for twice is answered
    // twice.
    if (found == snapshots_.end()) continue;
    std::string snapshot = encodeSnapshot(name, found->second);
    if (found->second.sdkStatus) {
      std::string r;
      putBytes(r, 1, name);
      putInt(r, 2, *found->second.sdkStatus);
      putBytes(r, 3, snapshot);
      putBytes(responses, 2, r);
    } else {
      putBytes(direct, 1, snapshot);
    }
  }
  // Plain snapshots are field 1 and SDK responses field 2, so a mixed request gets both kinds,
  // with the field 1 entries first.
  return direct + responses;
}

void ExperimentEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  ReceivedExperimentRequest received;
  std::string body = request.body;
  received.contentType = headerOf(request, "Content-Type");
  received.contentEncoding = headerOf(request, "Content-Encoding");
  // The HTTP layer may already have inflated a gzip body; inflate here when it still is one.
  received.gzipBody = received.contentEncoding == "gzip";
  bool readable = true;
  if (isGzip(body)) {
    auto inflated = gunzip(body, ExperimentEndpoint::kMaxBodyBytes);
    if (inflated) {
      body = std::move(*inflated);
    } else {
      readable = false;
    }
  }
  if (readable) {
    if (auto decoded = readExperimentRequest(body)) {
      // The decoder returns a fresh record without transport details, so these are copied over
      // before it replaces the received one.
      decoded->contentType = received.contentType;
      decoded->contentEncoding = received.contentEncoding;
      decoded->gzipBody = received.gzipBody;
      received = std::move(*decoded);
    }
  }
  ExperimentBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    // The behaviour is copied so that a change made during the delay does not affect this request;
    // the snapshots are read after the delay and can still change.
    behaviour = behaviour_;
  }
  received.status = received.decoded ? behaviour.status : 400;
  std::vector<std::string> names;
  for (const auto& client : received.clients) names.push_back(client.sdkName);
  {
    std::lock_guard lock(mutex_);
    // Logging comes before the delay and the answer, so a caller can see the request while its
    // client is still waiting.
    log_.push_back(received);
  }
  if (behaviour.delay.count() > 0) std::this_thread::sleep_for(behaviour.delay);
  response.status = received.status;
  if (!received.decoded) {
    response.set_content("unreadable experiment request", "text/plain");
    return;
  }
  std::string answer = answerFor(names);
  std::string sent = behaviour.rawBody ? *behaviour.rawBody : behaviour.plainBody ? answer : gzip(answer);
  if (behaviour.dropConnection) {
    // The extra byte keeps the announced length above zero for an empty body; the provider then
    // returns false without writing anything, which ends the transfer early.
    const std::size_t length = sent.size() + 1;
    response.set_content_provider(length, kAnswerType,
                                  [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.set_content(sent, kAnswerType);
}

}  // namespace serviceserver
