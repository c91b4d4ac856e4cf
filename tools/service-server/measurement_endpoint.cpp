/*
 * Receives measurement uploads and serves configurations per app ID, recording both. An upload is
 * collected in chunks, inflated if still gzip, decoded into bundles and events, then given a
 * status and logged. A configuration request is parsed, matched against the stored fixture and
 * behaviour, and answered with an encoded message or a bare status. One mutex guards the queued
 * statuses, fixtures, behaviour and logs; handlers copy what they need under it and do their
 * parsing and encoding outside it. Both routes capture the endpoint, so it must outlive the
 * server's use of them.
 */
#include "tools/service-server/measurement_endpoint.h"

#include <httplib.h>

#include <regex>

#include "tools/service-server/request_body.h"
#include "tools/service-server/wire_reader.h"

namespace serviceserver {
namespace {

constexpr const char* kUploadPath = "/a";
constexpr const char* kConfigPattern = R"(/config/app/([^/?]+))";
constexpr const char* kProtobufType = "application/x-protobuf";

// Bundle field numbers this server treats specially.
constexpr std::uint32_t kBundleEvents = 2, kBundleUserAttributes = 3, kBundleAudienceResults = 29,
                        kBundleExperimentIDs = 45;

std::optional<ReceivedMeasurementEvent> readEvent(const std::string& bytes) {
  auto fields = readWireFields(bytes);
  if (!fields) return std::nullopt;
  ReceivedMeasurementEvent event;
  // A field whose number or wire type does not fit is ignored, while a parameter that cannot be
  // read rejects the event.
  for (const auto& f : *fields) {
    if (f.number == 2 && f.wireType == 2) event.name = f.bytes;
    if (f.number == 3 && f.wireType == 0) event.timestampMillis = static_cast<std::int64_t>(f.value);
    if (f.number == 4 && f.wireType == 0) event.previousTimestampMillis = static_cast<std::int64_t>(f.value);
    if (f.number == 1 && f.wireType == 2) {
      auto param = readWireFields(f.bytes);
      if (!param) return std::nullopt;
      std::string name;
      std::optional<std::int64_t> intValue;
      std::optional<std::string> stringValue;
      for (const auto& p : *param) {
        if (p.number == 1 && p.wireType == 2) name = p.bytes;
        if (p.number == 2 && p.wireType == 2) stringValue = p.bytes;
        if (p.number == 3 && p.wireType == 0) intValue = static_cast<std::int64_t>(p.value);
      }
      // Values are stored after the loop because the name may come after them. A parameter with
      // both kinds of value lands in both maps, one with neither is dropped, and a repeated name
      // keeps the last value of its kind.
      if (intValue) event.intParams[name] = *intValue;
      if (stringValue) event.stringParams[name] = *stringValue;
    }
  }
  return event;
}

// Protocol-buffer writer for the configuration answer.
void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putVarintField(std::string& out, std::uint32_t number, std::uint64_t v) {
  putVarint(out, (static_cast<std::uint64_t>(number) << 3) | 0);
  putVarint(out, v);
}
void putBytesField(std::string& out, std::uint32_t number, const std::string& bytes) {
  putVarint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  putVarint(out, bytes.size());
  out += bytes;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A malformed or cut-off escape is copied through unchanged; %2F becomes 2 * 16 + 15 = 47, the
    // slash.
    if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> ReceivedMeasurementBundle::int64Field(std::uint32_t number) const {
  auto it = varints.find(number);
  if (it == varints.end()) return std::nullopt;
  // The varint holds the two's complement bits, so a field sent as -1 comes back as -1 and not as
  // 18446744073709551615.
  return static_cast<std::int64_t>(it->second);
}

std::optional<std::string> ReceivedMeasurementBundle::stringField(std::uint32_t number) const {
  auto it = strings.find(number);
  if (it == strings.end()) return std::nullopt;
  return it->second;
}

// Decoding is all or nothing: one bad bundle, event or parameter, or a top-level field other than
// number 1 with wire type 2, makes the whole batch unreadable.
std::optional<std::vector<ReceivedMeasurementBundle>> readMeasurementBatch(const std::string& body) {
  auto fields = readWireFields(body);
  if (!fields) return std::nullopt;
  std::vector<ReceivedMeasurementBundle> bundles;
  for (const auto& f : *fields) {
    if (f.number != 1 || f.wireType != 2) return std::nullopt;
    auto bundleFields = readWireFields(f.bytes);
    if (!bundleFields) return std::nullopt;
    ReceivedMeasurementBundle bundle;
    bundle.bytes = f.bytes;
    for (const auto& b : *bundleFields) {
      // The special numbers are matched together with their wire type. On a mismatch the field
      // falls through to the general maps, so field 45 sent length-delimited is found in strings
      // and not in experimentIDs.
      if (b.number == kBundleEvents && b.wireType == 2) {
        auto event = readEvent(b.bytes);
        if (!event) return std::nullopt;
        bundle.events.push_back(std::move(*event));
      } else if (b.number == kBundleUserAttributes && b.wireType == 2) {
        ++bundle.userAttributeCount;
      } else if (b.number == kBundleAudienceResults && b.wireType == 2) {
        ++bundle.audienceResultCount;
      } else if (b.number == kBundleExperimentIDs && b.wireType == 0) {
        bundle.experimentIDs.push_back(b.value);
      } else if (b.wireType == 0 || b.wireType == 1 || b.wireType == 5) {
        bundle.varints[b.number] = b.value;
      } else if (b.wireType == 2) {
        bundle.strings[b.number] = b.bytes;
      }
    }
    bundles.push_back(std::move(bundle));
  }
  return bundles;
}

std::string MeasurementEndpoint::writeConfig(const std::string& appID, const ConfigFixture& fixture) {
  std::string out;
  putVarintField(out, 1, static_cast<std::uint64_t>(fixture.version));
  putBytesField(out, 2, appID);
  for (const auto& s : fixture.settings) {
    // A nested message is built in its own string first, because its length goes out before its
    // bytes.
    std::string setting;
    putBytesField(setting, 1, s.name);
    putBytesField(setting, 2, s.value);
    putBytesField(out, 4, setting);
  }
  for (const auto& e : fixture.eventConfigs) {
    std::string config;
    putBytesField(config, 1, e.name);
    // Presence matters here: an unset optional writes no field, while false writes an explicit 0.
    if (e.blocklisted) putVarintField(config, 2, *e.blocklisted ? 1 : 0);
    if (e.customConversion) putVarintField(config, 3, *e.customConversion ? 1 : 0);
    // Widening to 64 bits with the sign kept makes a negative rate a ten-byte varint, the standard
    // form of a negative int32.
    if (e.samplingRate) putVarintField(config, 4, static_cast<std::uint64_t>(static_cast<std::int64_t>(*e.samplingRate)));
    putBytesField(out, 5, config);
  }
  for (const auto& a : fixture.audiences) putBytesField(out, 6, a);
  for (const auto& p : fixture.programs) putBytesField(out, 9, p);
  return out;
}

void MeasurementEndpoint::install(httplib::Server& server) {
  // The body is read here rather than by the HTTP layer, which refuses form-encoded bodies above 8 KiB
  // (a batch is sent with that content type and may reach the batch-size limit and beyond).
  server.Post(kUploadPath, [this](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& read) {
    std::string body;
    bool withinLimit = true;
    read([&](const char* data, std::size_t length) {
      // Checking before appending keeps the buffer at or below the limit; a body of exactly
      // kMaxBodyBytes passes. Returning false stops the reader.
      if (body.size() + length > kMaxBodyBytes) {
        withinLimit = false;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (!withinLimit) {
      // An oversized upload ends here, so it is neither logged nor takes a queued status.
      r.status = 413;
      r.set_content("measurement upload too large", "text/plain");
      return;
    }
    handleUpload(q, std::move(body), r);
  });
  server.Get(kConfigPattern, [this](const httplib::Request& q, httplib::Response& r) { handleConfig(q, r); });
}

void MeasurementEndpoint::setUploadStatus(int status) {
  std::lock_guard lock(mutex_);
  uploadStatus_ = status;
}

void MeasurementEndpoint::queueUploadStatuses(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  // New statuses go behind those still waiting. With 500 and 503 queued and 204 as the default,
  // three readable uploads get 500, 503 and 204.
  queuedStatuses_.insert(queuedStatuses_.end(), statuses.begin(), statuses.end());
}

std::vector<ReceivedMeasurementBatch> MeasurementEndpoint::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t MeasurementEndpoint::batchCount() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

void MeasurementEndpoint::setConfig(const std::string& appID, ConfigFixture fixture) {
  std::lock_guard lock(mutex_);
  configs_[appID] = std::move(fixture);
}

void MeasurementEndpoint::setConfigBehaviour(ConfigBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  configBehaviour_ = std::move(behaviour);
}

std::vector<ReceivedConfigRequest> MeasurementEndpoint::configRequests() const {
  std::lock_guard lock(mutex_);
  return configRequests_;
}

void MeasurementEndpoint::clear() {
  std::lock_guard lock(mutex_);
  // Back to the initial state, configurations included: an app ID needs setConfig again or its
  // requests get 404.
  uploadStatus_ = 204;
  queuedStatuses_.clear();
  batches_.clear();
  configs_.clear();
  configBehaviour_ = {};
  configRequests_.clear();
}

void MeasurementEndpoint::handleUpload(const httplib::Request& request, std::string body, httplib::Response& response) {
  ReceivedMeasurementBatch received;
  received.contentType = headerOf(request, "Content-Type");
  received.contentEncoding = headerOf(request, "Content-Encoding");
  received.gzipBody = received.contentEncoding == "gzip";
  bool readable = true;
  // The HTTP layer may already have inflated the body; inflate here when it still is gzip.
  if (isGzip(body)) {
    auto inflated = gunzip(body, MeasurementEndpoint::kMaxBodyBytes);
    // After a failed inflation the batch is still logged, with no bundles and status 400.
    readable = inflated.has_value();
    if (inflated) body = std::move(*inflated);
  }
  if (readable) {
    if (auto bundles = readMeasurementBatch(body)) {
      received.bundles = std::move(*bundles);
      received.decoded = true;
    }
  }
  int status = 400;
  {
    std::lock_guard lock(mutex_);
    // An unreadable upload keeps 400 and leaves the queue alone. Choosing the status and logging
    // under one lock makes the log order match the order in which queued statuses were used.
    if (received.decoded) {
      status = uploadStatus_;
      if (!queuedStatuses_.empty()) {
        status = queuedStatuses_.front();
        queuedStatuses_.pop_front();
      }
    }
    received.status = status;
    batches_.push_back(received);
  }
  if (status == kDropConnection) {
    // The log holds -1 while the client sees the start of a 200 answer: sixteen bytes are
    // announced and the provider returns false before writing any.
    response.status = 200;
    response.set_content_provider(16, kProtobufType, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  response.status = status;
  // A body on errors, so the server's generic not-found handling leaves the answer alone.
  if (status >= 400) response.set_content("measurement upload refused", "text/plain");
}

void MeasurementEndpoint::handleConfig(const httplib::Request& request, httplib::Response& response) {
  ReceivedConfigRequest received;
  received.appID = request.matches.size() > 1 ? std::string(request.matches[1]) : std::string();
  received.ifModifiedSince = headerOf(request, "If-Modified-Since");
  // The query in the order sent (the HTTP layer's parameter map is sorted).
  const std::string target = request.target;
  if (auto q = target.find('?'); q != std::string::npos) {
    received.rawQuery = target.substr(q + 1);
    std::size_t start = 0;
    // Items are cut before decoding, so an escaped & stays inside its value. For a=1&&b the empty
    // piece is skipped and the pairs are (a, 1) and (b, empty).
    while (start <= received.rawQuery.size()) {
      auto end = received.rawQuery.find('&', start);
      if (end == std::string::npos) end = received.rawQuery.size();
      std::string item = received.rawQuery.substr(start, end - start);
      if (!item.empty()) {
        auto eq = item.find('=');
        received.query.emplace_back(percentDecode(item.substr(0, eq)),
                                    eq == std::string::npos ? std::string() : percentDecode(item.substr(eq + 1)));
      }
      start = end + 1;
    }
  }
  std::optional<ConfigFixture> fixture;
  ConfigBehaviour behaviour;
  {
    std::lock_guard lock(mutex_);
    behaviour = configBehaviour_;
    if (auto it = configs_.find(received.appID); it != configs_.end()) fixture = it->second;
  }
  int status = 200;
  std::string body;
  // The order of the tests sets the priority: a forced status beats raw bytes, and both apply even
  // to an app ID without a fixture. A forced 200 carries an empty body.
  if (behaviour.status != 0) {
    status = behaviour.status;
  } else if (behaviour.rawBody) {
    body = *behaviour.rawBody;
  } else if (!fixture) {
    status = 404;
  } else if (received.ifModifiedSince && *received.ifModifiedSince == fixture->lastModified) {
    status = 304;
    response.set_header("Last-Modified", fixture->lastModified);
  } else {
    body = writeConfig(behaviour.foreignAppID.value_or(received.appID), *fixture);
    response.set_header("Last-Modified", fixture->lastModified);
  }
  received.status = status;
  {
    std::lock_guard lock(mutex_);
    configRequests_.push_back(received);
  }
  response.status = status;
  // A 304 meets neither condition, so it goes out with headers alone.
  if (status == 200) response.set_content(body, kProtobufType);
  if (status >= 400) response.set_content("configuration unavailable", "text/plain");
}

}  // namespace serviceserver
