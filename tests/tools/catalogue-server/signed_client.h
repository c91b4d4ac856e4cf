#pragma once

// A tiny catalogue client of the tests' own, independent of the server's code: it encodes the query,
// signs it with MD5 and the key, and sends it with the identification headers.

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace catalogue::testing {

inline constexpr const char* kKey = "Mk4TzR8vQp1LwN6cYx3E";

struct Item {
  std::string name;
  std::optional<std::string> value;
};

struct Session {
  int64_t uid = 0;
  std::string token;
};

// Every byte outside the unreserved set as %XX.
std::string encodeQuery(const std::vector<Item>& items);
// Lower-case hexadecimal MD5 of query followed by key, leading "0" characters removed.
std::string checksum(const std::string& query, const std::string& key = kKey);

// A request ready to send; tests change parts of it to make it wrong.
struct Prepared {
  std::string method = "GET";
  std::string endpoint;
  std::string query;
  httplib::Headers headers;
  std::string body;
};

class SignedClient {
 public:
  explicit SignedClient(int port, std::string key = kKey) : http_("127.0.0.1", port), key_(std::move(key)) {
    http_.set_url_encode(false);  // the target goes out exactly as encoded here
  }

  // Own items, then "timestamp" and, with a session, "user"; signed; headers for the session.
  Prepared prepare(const std::string& endpoint, std::vector<Item> items, const std::optional<Session>& session) const;
  httplib::Result send(const Prepared& request);

  httplib::Result get(const std::string& endpoint, std::vector<Item> items, const std::optional<Session>& session,
                      const httplib::Headers& extra = {});
  httplib::Result post(const std::string& endpoint, const std::string& body, const Session& session,
                       const std::string& contentType = "application/json; charset=UTF-8");
  // GET and the decoded answer; fails the test when there is no JSON answer.
  nlohmann::json getJson(const std::string& endpoint, std::vector<Item> items, const std::optional<Session>& session,
                         const httplib::Headers& extra = {});
  Session registerUser();

  httplib::Client& http() { return http_; }

 private:
  httplib::Client http_;
  std::string key_;
};

// Each element of a list the server text-encodes, decoded.
std::vector<nlohmann::json> decodeTexts(const nlohmann::json& texts);

}  // namespace catalogue::testing
