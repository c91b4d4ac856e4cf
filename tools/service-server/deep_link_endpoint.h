#pragma once
// The stand-in deferred deep-link endpoint:
//   GET /pagead/conversion/app/deeplink
// It logs each request's raw query and its items in order, and answers the fixture: a JSON object
// (for example {"deeplink": "...", "gclid": "...", "timestamp": ...}) written as JSON. Switches: the
// HTTP status, an empty body, and a malformed (non-JSON) body.
// Threads: public members from any thread; handlers run on the HTTP server's threads.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace serviceserver {

struct ReceivedDeepLinkRequest {
  std::string rawQuery;                                     // as sent, still escaped
  std::vector<std::pair<std::string, std::string>> items;   // unescaped, in order
};

struct DeepLinkBehaviour {
  int status = 200;
  bool emptyBody = false;
  bool malformedBody = false;
};

class DeepLinkEndpoint {
 public:
  static constexpr const char* kPath = "/pagead/conversion/app/deeplink";

  void install(httplib::Server& server);
  // The JSON text of the answer object.
  void setAnswerJSON(std::string json);
  void setBehaviour(DeepLinkBehaviour behaviour);
  std::vector<ReceivedDeepLinkRequest> requests() const;
  void clear();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::string answer_ = "{}";                   // guarded by mutex_
  DeepLinkBehaviour behaviour_;                 // guarded by mutex_
  std::vector<ReceivedDeepLinkRequest> log_;    // guarded by mutex_
};

}  // namespace serviceserver
