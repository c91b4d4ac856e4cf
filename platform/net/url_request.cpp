#include "platform/net/url_request.h"

namespace platform {

void URLRequest::setValue(const std::optional<std::string>& value, std::string_view field) {
  if (value) {
    headers_.set(field, *value);
  } else {
    headers_.remove(field);
  }
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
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
