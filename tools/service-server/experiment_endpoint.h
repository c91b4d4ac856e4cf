#pragma once
// The stand-in experiment endpoint:
//   POST /sdk-exp
// It inflates the gzip request (whether or not the HTTP layer already did), reads the experiment request
// with its own wire reader (the app property and every client property with its custom properties) and
// answers, gzip-compressed, one snapshot per requested SDK for which a fixture was given. The fixture can
// also give an SDK a status code; answers then go as SDK responses (with the snapshot inside) instead of
// the plain snapshot list. Switches: the HTTP status, a body that is not gzip (the plain message), raw
// bytes instead of the answer, a delay, and a dropped connection (headers, then the connection closes).
// Threads: public members from any thread; handlers run on the HTTP server's threads.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct ReceivedCustomProperty {
  std::string name;
  std::string value;
};

struct ReceivedClientProperty {
  std::string sdkName;
  std::string diversionID;
  std::optional<std::int64_t> sdkVersion;
  std::optional<std::string> appID;
  std::vector<ReceivedCustomProperty> customProperties;
};

struct ReceivedExperimentRequest {
  std::optional<std::string> contentType;
  std::optional<std::string> contentEncoding;
  bool gzipBody = false;  // the body arrived gzip-compressed (inflated here or by the HTTP layer)
  bool decoded = false;
  // The app property, field number → text (strings) or the varint as text (bool, int64).
  std::map<std::uint32_t, std::string> appProperty;
  std::vector<ReceivedClientProperty> clients;
  int status = 0;
};

using FixtureFlagValue = std::variant<std::int64_t, std::string, double, bool>;
struct FixtureFlag {
  std::string name;
  FixtureFlagValue value;
};
struct FixtureExperiment {
  std::int32_t id = 0;
  std::vector<FixtureFlag> flags;
};
struct FixtureSnapshot {
  std::vector<FixtureExperiment> experiments;
  // With a value, the answer uses SDK responses and this status code.
  std::optional<std::uint32_t> sdkStatus;
};

struct ExperimentBehaviour {
  int status = 200;
  bool plainBody = false;                  // the answer message without gzip
  std::optional<std::string> rawBody;      // exactly these bytes instead of the answer
  std::chrono::milliseconds delay{0};
  bool dropConnection = false;
};

class ExperimentEndpoint {
 public:
  static constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;

  void install(httplib::Server& server);

  void setSnapshot(const std::string& sdkName, FixtureSnapshot snapshot);
  void clearSnapshots();
  void setBehaviour(ExperimentBehaviour behaviour);
  std::vector<ReceivedExperimentRequest> requests() const;
  int requestCount() const;
  void clear();

  // The answer message for the SDKs named (what a 200 carries before compression).
  std::string answerFor(const std::vector<std::string>& sdkNames) const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::map<std::string, FixtureSnapshot> snapshots_;  // guarded by mutex_
  ExperimentBehaviour behaviour_;                     // guarded by mutex_
  std::vector<ReceivedExperimentRequest> log_;        // guarded by mutex_
};

// The request read from its (inflated) bytes; nullopt when malformed.
std::optional<ReceivedExperimentRequest> readExperimentRequest(const std::string& body);

}  // namespace serviceserver
