/*
 * Holds the request's setters and lookups that must keep several fields consistent. Bytes, file
 * and stream share one body slot, and credential names are matched against a fixed list and the
 * request's own.
 */
#include "platform/net/url_request.h"

namespace platform {
namespace {

// Fields that always carry a credential of the origin they were meant for.
constexpr std::string_view kAlwaysCredentials[] = {"Authorization", "Proxy-Authorization", "Cookie"};

}  // namespace

void URLRequest::markCredentialHeaderField(std::string_view field) {
  // Names are compared without regard to case, so marking "X-Key" and then "x-key" keeps one
  // entry, and marking "cookie" adds none.
  if (!isCredentialHeaderField(field)) credentialFields_.emplace_back(field);
}

bool URLRequest::isCredentialHeaderField(std::string_view field) const {
  for (auto name : kAlwaysCredentials) {
    if (equalsIgnoringCase(name, field)) return true;
  }
  for (const auto& name : credentialFields_) {
    if (equalsIgnoringCase(name, field)) return true;
  }
  return false;
}

void URLRequest::setValue(const std::optional<std::string>& value, std::string_view field) {
  if (value) {
    headers_.set(field, *value);
  } else {
    headers_.remove(field);
  }
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
  // Each body setter clears the other two kinds, even when given nothing, so passing an empty
  // optional leaves the request without a body.
  body_ = std::move(body);
  bodyFile_.reset();
  bodyStream_.reset();
}

void URLRequest::setHTTPBodyFile(std::optional<std::string> path) {
  bodyFile_ = std::move(path);
  body_.reset();
  bodyStream_.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  bodyStream_ = std::move(stream);
  body_.reset();
  bodyFile_.reset();
}

}  // namespace platform
