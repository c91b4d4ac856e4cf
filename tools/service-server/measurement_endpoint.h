#pragma once
// The stand-in measurement service:
//   POST /a                  a gzip-compressed measurement batch; every bundle and event is read with
//                            this server's own wire reader and recorded; answered with the switched
//                            status (204 by default: 200, 500, 503, 429, ...) or a dropped connection.
//   GET  /config/app/<id>    the measurement configuration of the fixture for <id>, written by this
//                            server's own writer, with "Last-Modified"; 304 when "If-Modified-Since"
//                            equals it; switches for another status (404, 503, 500, 429), a body for a
//                            foreign app ID and raw bytes instead of the configuration.
// Threads: public members from any thread; handlers run on the HTTP server's threads.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct ReceivedMeasurementEvent {
  std::string name;
  std::optional<std::int64_t> timestampMillis;
  std::optional<std::int64_t> previousTimestampMillis;
  std::map<std::string, std::int64_t> intParams;
  std::map<std::string, std::string> stringParams;
};

struct ReceivedMeasurementBundle {
  std::string bytes;                              // the bundle's encoded bytes as received
  std::map<std::uint32_t, std::uint64_t> varints;  // non-repeated varint fields (last value wins)
  std::map<std::uint32_t, std::string> strings;    // non-repeated length-delimited fields other than 2, 3, 29
  std::vector<std::uint64_t> experimentIDs;        // field 45
  std::vector<ReceivedMeasurementEvent> events;    // field 2
  std::size_t userAttributeCount = 0;              // field 3
  std::size_t audienceResultCount = 0;             // field 29

  std::optional<std::int64_t> int64Field(std::uint32_t number) const;
  std::optional<std::string> stringField(std::uint32_t number) const;
};

struct ReceivedMeasurementBatch {
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  bool gzipBody = false;
  bool decoded = false;
  std::vector<ReceivedMeasurementBundle> bundles;
  int status = 0;
};

struct ConfigSetting {
  std::string name;
  std::string value;
};
struct ConfigEventConfig {
  std::string name;
  std::optional<bool> blocklisted;
  std::optional<bool> customConversion;
  std::optional<std::int32_t> samplingRate;
};
// A configuration fixture: what the server writes for one app ID.
struct ConfigFixture {
  std::int64_t version = 1;
  std::vector<ConfigSetting> settings;
  std::vector<ConfigEventConfig> eventConfigs;
  std::vector<std::string> audiences;  // each an encoded Audience message, sent as it is
  std::vector<std::string> programs;   // each an encoded Program message, sent as it is
  std::string lastModified = "Sun, 13 Dec 2026 03:00:00 GMT";
};

struct ConfigBehaviour {
  int status = 0;                          // not 0: answer this status (no configuration)
  std::optional<std::string> foreignAppID;  // the body names this app ID instead
  std::optional<std::string> rawBody;      // exactly these bytes as a 200 body
};

struct ReceivedConfigRequest {
  std::string appID;
  std::vector<std::pair<std::string, std::string>> query;  // in the order sent, decoded
  std::string rawQuery;
  std::optional<std::string> ifModifiedSince;
  int status = 0;
};

class MeasurementEndpoint {
 public:
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  void install(httplib::Server& server);

  // Upload answers: the queued statuses first, one per request, then the default.
  void setUploadStatus(int status);
  void queueUploadStatuses(std::vector<int> statuses);
  // -1 in a status position drops the connection instead of answering.
  static constexpr int kDropConnection = -1;
  std::vector<ReceivedMeasurementBatch> batches() const;
  std::size_t batchCount() const;

  void setConfig(const std::string& appID, ConfigFixture fixture);
  void setConfigBehaviour(ConfigBehaviour behaviour);
  std::vector<ReceivedConfigRequest> configRequests() const;

  void clear();

  // The configuration message this server writes for the fixture and app ID.
  static std::string writeConfig(const std::string& appID, const ConfigFixture& fixture);

 private:
  void handleUpload(const httplib::Request& request, std::string body, httplib::Response& response);
  void handleConfig(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  int uploadStatus_ = 204;                      // guarded by mutex_
  std::deque<int> queuedStatuses_;              // guarded by mutex_
  std::vector<ReceivedMeasurementBatch> batches_;  // guarded by mutex_
  std::map<std::string, ConfigFixture> configs_;   // guarded by mutex_
  ConfigBehaviour configBehaviour_;                // guarded by mutex_
  std::vector<ReceivedConfigRequest> configRequests_;  // guarded by mutex_
};

// A batch read from its (inflated) bytes; nullopt when malformed.
std::optional<std::vector<ReceivedMeasurementBundle>> readMeasurementBatch(const std::string& body);

}  // namespace serviceserver
