#include "signin/core/authentication_session.h"

namespace signin {

std::shared_ptr<SGNAuthenticationSession> SGNAuthenticationSession::initWithURL(const std::string& url,
                                                                             const std::string& callbackURLScheme,
                                                                             CompletionHandler completionHandler) {
  if (!platform::AuthenticationSession::isAvailable()) return nullptr;
  auto session = std::make_shared<platform::AuthenticationSession>(url, callbackURLScheme, std::move(completionHandler));
  return std::shared_ptr<SGNAuthenticationSession>(new SGNAuthenticationSession(std::move(session)));
}

bool SGNAuthenticationSession::start() { return session_->start(); }
void SGNAuthenticationSession::cancel() { session_->cancel(); }

}  // namespace signin
