/*
 * Builds signed requests and sends them over HTTP, then decodes the answers for the tests. The
 * items are encoded once into a query string, and that same string is both signed and sent, so the
 * two cannot differ. GET and POST calls both pass through prepare and then send, and a test can
 * call these two itself to alter a request in between. A session from registerUser supplies the
 * user item and the token header of later calls.
 */
#include "tests/tools/catalogue-server/signed_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

namespace catalogue::testing {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 127 can be as plain char.
bool unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Works byte by byte, so a UTF-8 "é" becomes %C3%A9 and a space becomes %20, not "+".
std::string percentEncode(const std::string& text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (unreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the terminating zero.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      encoded += escape;
    }
  }
  return encoded;
}

std::string nowMillis() {
  using namespace std::chrono;
  return std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

std::string encodeQuery(const std::vector<Item>& items) {
  std::string query;
  for (const auto& item : items) {
    if (!query.empty()) query += '&';
    query += percentEncode(item.name);
    // An item without a value is written as its bare name, while an empty text keeps the equals
    // sign: "page" against "page=". The server can tell these apart.
    if (item.value) query += '=' + percentEncode(*item.value);
  }
  return query;
}

std::string checksum(const std::string& query, const std::string& key) {
  std::string input = query + key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  // Strips zeros by character, not by byte: a digest starting 00 0a gives "a" and the rest, so the
  // result can be shorter than 32 characters.
  hex.erase(0, hex.find_first_not_of('0'));
  return hex;
}

Prepared SignedClient::prepare(const std::string& endpoint, std::vector<Item> items,
                               const std::optional<Session>& session) const {
  // Both items are added before encoding, so the checksum covers them. Changing the query
  // afterwards makes the checksum wrong unless it is computed again.
  items.push_back({"timestamp", nowMillis()});
  if (session) items.push_back({"user", std::to_string(session->uid)});
  Prepared request{"GET", endpoint, encodeQuery(items), {}, ""};
  request.headers.emplace("X-CHECKSUM", checksum(request.query, key_));
  if (session) request.headers.emplace("X-USERTOKEN", session->token);
  request.headers.emplace("X-PLATFORM", "ios");
  request.headers.emplace("X-APP-VERSION", "412");
  return request;
}

httplib::Result SignedClient::send(const Prepared& request) {
  std::string target = "/api/" + request.endpoint + (request.query.empty() ? "" : "?" + request.query);
  if (request.method == "POST") {
    httplib::Headers headers = request.headers;
    // The content type is passed to Post as its own argument, so it is taken out of a copy of the
    // headers to avoid giving it twice.
    auto type = headers.find("Content-Type");
    std::string contentType = type == headers.end() ? "" : type->second;
    headers.erase("Content-Type");
    return http_.Post(target, headers, request.body, contentType);
  }
  return http_.Get(target, request.headers);
}

httplib::Result SignedClient::get(const std::string& endpoint, std::vector<Item> items,
                                  const std::optional<Session>& session, const httplib::Headers& extra) {
  Prepared request = prepare(endpoint, std::move(items), session);
  // The headers can hold a name more than once, so an extra header is added beside one of the same
  // name and does not replace it.
  request.headers.insert(extra.begin(), extra.end());
  return send(request);
}

httplib::Result SignedClient::post(const std::string& endpoint, const std::string& body, const Session& session,
                                   const std::string& contentType) {
  // A post has no items of its own; its checksum covers the timestamp and user but not the body.
  Prepared request = prepare(endpoint, {}, session);
  request.method = "POST";
  request.body = body;
  request.headers.emplace("Content-Type", contentType);
  return send(request);
}

nlohmann::json SignedClient::getJson(const std::string& endpoint, std::vector<Item> items,
                                     const std::optional<Session>& session, const httplib::Headers& extra) {
  auto result = get(endpoint, std::move(items), session, extra);
  EXPECT_TRUE(result) << endpoint << ": " << httplib::to_string(result.error());
  if (!result) return nullptr;
  // Parsing without exceptions turns bad JSON into a discarded value, which the next check reports
  // together with the raw body.
  auto answer = nlohmann::json::parse(result->body, nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << endpoint << ": " << result->body;
  return answer;
}

Session SignedClient::registerUser() {
  auto answer = getJson("newuser", {}, std::nullopt);
  EXPECT_EQ(answer.value("msg", ""), "user") << answer;
  // An error answer lacks these keys and gives user 0 with an empty token, after the check above
  // has already failed the test.
  return {answer.value("user_key", int64_t{0}), answer.value("token_key", "")};
}

std::vector<nlohmann::json> decodeTexts(const nlohmann::json& texts) {
  std::vector<nlohmann::json> objects;
  // Throws when an element is not a text or its text is not JSON. A null list gives an empty
  // result.
  for (const auto& text : texts) objects.push_back(nlohmann::json::parse(text.get<std::string>()));
  return objects;
}

}  // namespace catalogue::testing
