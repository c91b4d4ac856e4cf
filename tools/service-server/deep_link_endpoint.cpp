/*
 * Answers a GET route with a JSON text set beforehand and keeps a log of what arrived. A request
 * is split into decoded name and value pairs, logged, and then answered according to the current
 * behaviour, so requests met with an empty or malformed body are logged too. Setters, readers and
 * the handler share the answer, the behaviour and the log under one mutex.
 */
#include "tools/service-server/deep_link_endpoint.h"

#include <httplib.h>

#include <cctype>

#include <nlohmann/json.hpp>

namespace serviceserver {

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits are checked before std::stoi runs, so it cannot throw here: %41 gives 65,
    // the letter A. A cut-off escape such as %4 at the end is kept as plain text.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void DeepLinkEndpoint::install(httplib::Server& server) {
  // The handler captures this object, which must therefore outlive the server's use of the route.
  server.Get(kPath, [this](const httplib::Request& q, httplib::Response& r) { handle(q, r); });
}

void DeepLinkEndpoint::setAnswerJSON(std::string json) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(json);
}

void DeepLinkEndpoint::setBehaviour(DeepLinkBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = behaviour;
}

std::vector<ReceivedDeepLinkRequest> DeepLinkEndpoint::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void DeepLinkEndpoint::clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
  behaviour_ = {};
  answer_ = "{}";
}

void DeepLinkEndpoint::handle(const httplib::Request& request, httplib::Response& response) {
  ReceivedDeepLinkRequest received;
  auto question = request.target.find('?');
  if (question != std::string::npos) received.rawQuery = request.target.substr(question + 1);
  std::size_t start = 0;
  // Pieces are cut before unescaping, so a %26 inside a value does not split it. With a=1&b the
  // pairs are (a, 1) and (b, empty); a trailing & adds a pair of empty strings.
  while (!received.rawQuery.empty() && start <= received.rawQuery.size()) {
    auto end = received.rawQuery.find('&', start);
    if (end == std::string::npos) end = received.rawQuery.size();
    std::string piece = received.rawQuery.substr(start, end - start);
    auto eq = piece.find('=');
    received.items.emplace_back(unescape(piece.substr(0, eq)),
                                eq == std::string::npos ? "" : unescape(piece.substr(eq + 1)));
    start = end + 1;
  }
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(received));
  response.status = behaviour_.status;
  if (behaviour_.emptyBody || response.status == 204 || response.status == 304) return;
  if (behaviour_.malformedBody) {
    response.set_content("{\"deeplink\": ", "application/json");
    return;
  }
  // The fixture must be valid JSON: written again so that what goes out is JSON whatever the test gave.
  response.set_content(nlohmann::json::parse(answer_, nullptr, false).dump(), "application/json");
}

}  // namespace serviceserver
